// Helpers shared by the fuzz targets: a private scratch folder per process
// for readers that take a file path, and the input written as such a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

namespace kvfuzz {

// A folder of this process under the temporary folder, removed at exit.
class Scratch {
 public:
  Scratch() {
    path_ = (std::filesystem::temp_directory_path() / "kvfuzz_XXXXXX").string();
    if (mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline const std::string& ScratchFolder() {
  static const Scratch scratch;
  return scratch.path();
}

inline std::string ScratchPath(std::string_view name) {
  return ScratchFolder() + "/" + std::string(name);
}

// Writes the bytes as the file `name` of the scratch folder and answers its
// path.
inline std::string WriteScratchFile(std::string_view name, const uint8_t* data, size_t size) {
  const std::string path = ScratchPath(name);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  return path;
}

// The input as a NUL-terminated text (bytes after an inner NUL stay, as a
// reader of the file would see them).
inline std::string AsText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Silences a reader's printed lines for the length of a scope (libFuzzer's
// own output goes to standard error).
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      dup2(fileno(null), 1);
      std::fclose(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace kvfuzz
