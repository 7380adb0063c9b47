// Files that the firmware update library writes under names made from
// camera texts (camera name, serial number, model, versions): the texts are
// reduced to a safe set of characters, the files are placed in one chosen
// folder (FwUpdateSettings::backup_folder), created 0600 under a temporary
// name that no existing link can redirect, synced, and renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The text with every character outside [A-Za-z0-9._-] replaced by '_'.
std::string FwSafeNamePart(const char* text);

// The chosen folder and the name joined with '/'.
std::string FwOutputPath(const std::string& name);

// Writes the bytes to a new temporary file beside path (mode 0600, created
// exclusively, so a link planted there is never followed), syncs it and
// renames it over path; a link at path itself is replaced, not followed.
// Throws FW_Exception(error_text) on any failure, leaving path as it was.
void FwWriteFileReplacing(const std::string& path, const void* data, size_t size,
                          const char* error_text);


// Reads a regular file whole without following a link at its name; false
// when it cannot be opened or read.
[[nodiscard]] bool FwReadRegularFile(const std::string& path, std::vector<uint8_t>& data);
