// Result codes of the zip archive wrapper (zip_archive.h).
//
// Every operation of the wrapper answers 0 or a count on success and one of
// these negative codes on failure; zip_error_text() gives each code's text.
// The codes live in a header of their own so that the libzip adapter, which
// must not see the wrapper's declarations, answers in the same codes.
//
// -7, -9, -12 and -13 name steps of writing an entry's headers and
// compressing its data as it arrives; libzip takes those steps when the
// archive is closed, where a failure answers -25, so these four codes keep
// their texts but are not answered. -26, -27 and -29 likewise name steps of
// deleting entries in place, which libzip does by rewriting the archive at
// the close; -29 is still answered when writing extracted data fails.
#pragma once

namespace zip_code {

inline constexpr int kNotInitialized = -1;
inline constexpr int kInvalidEntryName = -2;
inline constexpr int kEntryNotFound = -3;
inline constexpr int kInvalidMode = -4;
inline constexpr int kInvalidLevel = -5;
inline constexpr int kNoZip64 = -6;
inline constexpr int kMemsetError = -7;
inline constexpr int kCannotWriteEntryData = -8;
inline constexpr int kCannotInitCompressor = -9;
inline constexpr int kInvalidIndex = -10;
inline constexpr int kHeaderNotFound = -11;
inline constexpr int kCannotFlushCompressor = -12;
inline constexpr int kCannotWriteEntryHeader = -13;
inline constexpr int kCannotCreateEntryHeader = -14;
inline constexpr int kCannotWriteCentralDir = -15;
inline constexpr int kCannotOpenFile = -16;
inline constexpr int kInvalidEntryType = -17;
inline constexpr int kNoAllocationExtract = -18;
inline constexpr int kFileNotFound = -19;
inline constexpr int kNoPermission = -20;
inline constexpr int kOutOfMemory = -21;
inline constexpr int kInvalidArchiveName = -22;
inline constexpr int kMakeDirError = -23;
inline constexpr int kSymlinkError = -24;
inline constexpr int kCloseArchiveError = -25;
inline constexpr int kCapacityTooSmall = -26;
inline constexpr int kSeekError = -27;
inline constexpr int kReadError = -28;
inline constexpr int kWriteError = -29;

// The lowest code; every code from this to -1 has a text.
inline constexpr int kLowest = kWriteError;

}  // namespace zip_code
