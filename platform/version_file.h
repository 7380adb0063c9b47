// Version of the installed software package, read from its version file.
// The file's first white-space-delimited word is "LINUX_SP_V" followed by the
// version with "_" between its parts, e.g. LINUX_SP_V4_33_28 for 4.33.28.
#pragma once

#include <cstddef>

inline constexpr const char* kInstalledPackageVersionFile = "/opt/KAVRI/version_LINUX_SP.txt";

// Copies the dotted version into buffer (at most size - 1 characters and a
// terminator) and returns true. Returns false and leaves the buffer untouched
// when the file cannot be opened, its first word lacks the prefix, or there is
// no room for even the terminator (null buffer or size 0).
[[nodiscard]] bool GetInstalledPackageVersion(char* buffer, size_t size,
                                const char* path = kInstalledPackageVersionFile);
