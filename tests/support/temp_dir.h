// A private temporary folder for the files of one test, removed afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kvtest {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kvtest") {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           (prefix + "_" + std::to_string(getpid()) + "_XXXXXX"))
                              .string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Full path of a file in the folder (the file need not exist).
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  // Writes content into a file of the folder and returns its full path.
  std::string File(const std::string& name, const std::string& content) const {
    std::string file = Path(name);
    std::ofstream out(file, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path`, or "<none>" when it cannot be opened.
inline std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kvtest
