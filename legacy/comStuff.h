// What the legacy camera families share: the reader of the legacy library's
// "config.ini" and the text-line routines of the profile and list parsers.
#pragma once

#include <cstddef>
#include <cstdint>

// The legacy library's install directory (with its trailing '/'): the folder
// of "config.ini" and of the timing profile files.
inline constexpr char kLegacyInstallDirectory[] = "/opt/KAVRI/";
inline constexpr char kLegacyConfigFileName[] = "config.ini";
// The one section of "config.ini" that the library reads.
inline constexpr char kLegacyConfigSection[] = "TrelNova\\zt40api";
// Default that every caller passes; read back, it means the key is missing.
constexpr int32_t kLegacyConfigMissing = 1234;

// The install directory in use (kLegacyInstallDirectory unless replaced).
const char* com_InstallDirectory();
// Replaces the install directory (null restores the built-in one) and
// answers the previous; for tests and tools. The text must outlive its use.
const char* com_SetInstallDirectory(const char* directory);

extern "C" {

// Integer of section:key in "config.ini" of the install directory, matched
// without regard to case; default_value when the file or the key is missing.
// first_read is ignored.
int32_t com_GetConfigInt(const char* section, const char* key,
                         int32_t default_value, int32_t first_read);

// Skips CR and LF, then copies the line up to the next CR, LF or end of text
// into line (at most size - 1 characters, the rest of a longer line is
// skipped), terminates it, skips the CR and LF that follow and answers the
// position after them; null at the end of the text.
const char* com_ReadLine(const char* text, char* line, size_t size);
// The first character after blanks and tabs; null when the text ends first.
const char* com_SkipSpaces(const char* text);

}  // extern "C"
