// What the fuzz targets share: how a broken expectation ends the run.
//
// A target checks its oracles itself and aborts on the first that fails, so
// that libFuzzer keeps the input as a crash and a corpus replay fails.
#ifndef DIDIROVU_FUZZ_FUZZ_CHECK_H_
#define DIDIROVU_FUZZ_FUZZ_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

#include <string>

// Reports `what` (and `detail`, when given) on stderr and aborts.
[[noreturn]] inline void FuzzFail(const char* what, const std::string& detail = std::string()) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) fprintf(stderr, "%s\n", detail.c_str());
  fflush(stderr);
  abort();
}

#define FUZZ_CHECK(condition, what)   \
  do {                                \
    if (!(condition)) FuzzFail(what); \
  } while (0)

// Printable form of bytes: ASCII as is, the rest as \xNN; at most `limit`
// bytes, then the length.
inline std::string FuzzShow(const std::string& bytes, size_t limit = 400) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

#endif  // DIDIROVU_FUZZ_FUZZ_CHECK_H_
