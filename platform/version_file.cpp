/*
 * Reads the first word of a version file, checks its prefix and hands back the rest in dotted
 * form.
 */
#include "platform/version_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace {
constexpr char kVersionPrefix[] = "LINUX_SP_V";
}  // namespace

bool GetInstalledPackageVersion(char* buffer, size_t size, const char* path) {
  if (buffer == nullptr || size == 0 || path == nullptr) {
    return false;
  }
  std::ifstream file(path);
  if (!file) {
    return false;
  }
  std::string word;
  if (!(file >> word) || word.rfind(kVersionPrefix, 0) != 0) {
    return false;
  }
  std::string version = word.substr(sizeof(kVersionPrefix) - 1);
  std::replace(version.begin(), version.end(), '_', '.');
  // A longer version is cut without an error: with size 5, "4.33.28" is stored as "4.33" and the
  // result is still true.
  const size_t length = std::min(version.size(), size - 1);
  std::memcpy(buffer, version.data(), length);
  buffer[length] = '\0';
  return true;
}
