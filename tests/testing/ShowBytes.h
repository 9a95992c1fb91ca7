// Renders bytes for a failure message: printable ASCII as is, the rest as \xNN.
#ifndef DIDIROVU_TESTS_TESTING_SHOWBYTES_H_
#define DIDIROVU_TESTS_TESTING_SHOWBYTES_H_

#include <string>

inline std::string Show(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

#endif  // DIDIROVU_TESTS_TESTING_SHOWBYTES_H_
