// Runs a fuzz target over stored inputs, without libFuzzer: the corpus
// replay of the ordinary test runs, and the way to rerun one saved input.
//
// Usage: replay PATH...   Each PATH is an input file or a directory whose
// regular files are all inputs (not recursively, in name order). Each input
// is handed to the target from a heap block of exactly its size. A broken
// expectation aborts inside the target; a path that holds no input at all
// fails the run, so a corpus that went missing cannot pass unnoticed.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool ReadFile(const fs::path& path, std::vector<char>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool Replay(const fs::path& path) {
  std::vector<char> bytes;
  if (!ReadFile(path, &bytes)) {
    fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return false;
  }
  fprintf(stderr, "%s (%zu bytes)\n", path.string().c_str(), bytes.size());
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PATH...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const fs::path path(argv[i]);
    std::error_code error;
    std::vector<fs::path> inputs;
    if (fs::is_directory(path, error)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
        if (entry.is_regular_file(error)) inputs.push_back(entry.path());
      }
      std::sort(inputs.begin(), inputs.end());
    } else if (fs::is_regular_file(path, error)) {
      inputs.push_back(path);
    }
    if (inputs.empty()) {
      fprintf(stderr, "no input in %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& input : inputs) {
      if (!Replay(input)) return 1;
    }
    printf("%zu inputs replayed from %s\n", inputs.size(), argv[i]);
  }
  return 0;
}
