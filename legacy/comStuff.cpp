// Configuration reader and text-line routines shared by the legacy families.
#include "legacy/comStuff.h"

#include <atomic>
#include <string>

#include "platform/os_layer.h"

namespace {

std::atomic<const char*> g_install_directory{kLegacyInstallDirectory};

bool LineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

const char* com_InstallDirectory() { return g_install_directory.load(); }

const char* com_SetInstallDirectory(const char* directory) {
  return g_install_directory.exchange(directory != nullptr ? directory
                                                           : kLegacyInstallDirectory);
}

extern "C" {

int32_t com_GetConfigInt(const char* section, const char* key,
                         int32_t default_value, int32_t /*first_read*/) {
  const std::string path =
      std::string(com_InstallDirectory()) + kLegacyConfigFileName;
  return GetPrivateProfileInt(section, key, default_value, path.c_str());
}

const char* com_ReadLine(const char* text, char* line, size_t size) {
  if (text == nullptr) return nullptr;
  while (LineEnd(*text)) ++text;
  if (*text == '\0') return nullptr;
  size_t kept = 0;
  while (*text != '\0' && !LineEnd(*text)) {
    if (line != nullptr && kept + 1 < size) line[kept++] = *text;
    ++text;
  }
  if (line != nullptr && size > 0) line[kept] = '\0';
  while (LineEnd(*text)) ++text;
  return text;
}

const char* com_SkipSpaces(const char* text) {
  if (text == nullptr) return nullptr;
  while (*text == ' ' || *text == '\t') ++text;
  return *text == '\0' ? nullptr : text;
}

}  // extern "C"
