// Zip archives in files or in memory, one archive and one open entry at a
// time.
//
// An archive is opened from a file or from memory with a compression level
// and a mode; entries are opened by name (or by index when reading), read
// whole into a new buffer, or written piece by piece and finished; the
// archive is then closed (a memory archive hands out a copy of its bytes
// first). Every operation answers an integer: 0 or a count on success, a
// negative code of zip_codes.h on failure (zip_error_text gives its text). A
// null handle answers -1 everywhere (null for texts, 0 for sizes).
//
// Writing a file archive:
//   zip_t* zip = zip_archive_open("log.zip", 6, 'w');
//   zip_entry_open(zip, "log.txt");
//   zip_entry_put_data(zip, text, length);
//   zip_entry_finish(zip);
//   zip_archive_close(zip);
//
// Reading a memory archive:
//   zip_t* zip = zip_memory_open(bytes, size, 0, 'r');
//   zip_entry_open(zip, "log.txt");
//   void* data; size_t n;
//   if (zip_entry_read_to_heap(zip, &data, &n) > 0) { use data; free(data); }
//   zip_entry_finish(zip);
//   zip_archive_close(zip);
//
// Levels: a negative level means 6; the low 4 bits give 0 (stored) or 1 to 10
// (deflate; 10 is written as deflate level 9), a level whose low 4 bits are
// above 10 refuses the open; of the bits above, 0x400 (compressed data
// supplied by the caller) is not supported and refuses new entries with -5.
// Modes: 'r' reads, 'w' writes a new archive, 'a' adds entries to an
// existing archive file, 'd' adds and deletes entries; memory archives know
// 'r' and 'w'. New entries are regular files with mode 644 (external
// attributes 0x81A40000, made on Unix) stamped with the time their entry was
// opened; a backslash in an entry name is stored and looked up as '/'. The
// archive is never zip64: 65535 entries, or an archive that would reach
// 4 GiB - 1 bytes, refuse a new entry with -6.
//
// Built on libzip, which writes an archive only when it is closed: a new
// entry's data is held until zip_entry_finish hands the whole entry to
// libzip, and zip_memory_take_copy closes the libzip archive and copies its
// bytes. libzip's own header declares a zip_t and zip_-prefixed functions as
// well, so this header and <zip.h> must never be included into one
// translation unit: every libzip call sits in libzip_adapter.cpp, behind
// names of its own. The functions here have C++ linkage, so their symbols
// cannot clash with libzip's C symbols either.
//
// libzip's failures map onto the codes as follows:
//   archive cannot be opened (missing, not an archive,
//     not writable)                                   -> null handle
//   archive cannot be written at its close            -> -25
//   entry name already in the archive (libzip keeps
//     names unique)                                   -> -14
//   entry refused by libzip                           -> -15
//   entry's compression, time or attributes refused   -> -14
//   buffer for a new entry's data not allocated       -> -21
//   entry record unreadable                           -> -3 (-11 for its name)
//   entry data damaged (bad deflate stream, CRC-32 or
//     size mismatch, cut data): zip_entry_read_to_heap and
//     zip_entry_read_to_buffer answer 0 and hand out
//     nothing; the extracting operations answer       -> -28
//
// Damaged archives: an entry is only ever handed out whole, after its CRC-32
// and size were checked at the end of its data, and a deflate stream must end
// exactly where the entry's stored bytes end (libzip's own inflating would
// take a stream cut after its last data byte as complete, so deflated entries
// are inflated by the adapter from libzip's raw bytes). A memory archive is
// never read past its size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/zip/src/zip/zip_codes.h"

typedef struct zip_t zip_t;

// Opens an archive file with mode 'r', 'w', 'a' or 'd'. Null for a null or
// empty path, a bad level or mode, or an archive that cannot be opened.
zip_t* zip_archive_open(const char* path, int level, char mode);
// Opens size bytes at data for reading (mode 'r'; the bytes are not copied
// and must outlive the handle), or, with no data and size 0, starts a new
// archive in memory (mode 'w'). Null for any other combination.
zip_t* zip_memory_open(const void* data, size_t size, int level, char mode);
// Writes the archive (an entry not finished is left out) and releases the
// handle: 0, or -25 when the archive could not be written.
[[nodiscard]] int zip_archive_close(zip_t* zip);
// Finishes a memory archive (once; later calls copy the same bytes) and hands
// out a new zeroed buffer, freed by the caller, holding a copy of its bytes:
// the size, -4 for a file archive, -25 when the archive could not be
// written, -21 when the buffer could not be allocated, -1 for a null handle
// or null out pointers. A memory archive
// being read hands out a copy of the bytes it reads. After the finish only
// another copy and zip_memory_close are of use.
[[nodiscard]] int64_t zip_memory_take_copy(zip_t* zip, void** buffer, size_t* size);
// Releases the handle without writing anything (for a file archive opened
// with 'w' the file stays empty).
[[nodiscard]] int zip_memory_close(zip_t* zip);

// Number of entries (added ones included, deleted ones not), or -1.
[[nodiscard]] int64_t zip_entry_count(zip_t* zip);
// Reading: opens the entry of that name (-2 for a null or empty name, -3
// when there is none); an entry already open is replaced. Writing: starts a
// new entry of that name (-2, -5, -6 as above, -14 when the archive has an
// entry of that name); an entry begun and not finished is dropped.
[[nodiscard]] int zip_entry_open(zip_t* zip, const char* name);
// Opens the entry at that index (reading only, else -4): -10 for an index
// outside the entries.
[[nodiscard]] int zip_entry_open_by_index(zip_t* zip, int64_t index);
// The open entry's name, or null; valid until the entry is closed.
const char* zip_entry_get_name(zip_t* zip);
// The open entry's uncompressed size (so far, while writing); 0 without one.
[[nodiscard]] uint64_t zip_entry_get_size(zip_t* zip);
// Reads the whole open entry into a new buffer that the caller frees and
// answers its size. -3 when not reading or no entry is open, -17 for a
// folder, -21 when the buffer cannot be allocated, -1 for null out pointers.
// A damaged entry answers 0 and hands out no buffer; an intact empty entry
// answers 0 and hands out a 1-byte buffer.
[[nodiscard]] int64_t zip_entry_read_to_heap(zip_t* zip, void** buffer, size_t* size);
// Appends data to the entry being written: 0 (also for no data or length 0),
// -4 when reading, -3 without an open entry, -21 when the data cannot be held.
[[nodiscard]] int zip_entry_put_data(zip_t* zip, const void* data, size_t length);
// Closes the open entry. Reading: 0. Writing: hands the entry to the archive
// (-3 without an open entry, -6 when it would need zip64, and libzip's
// codes above); the entry is released in every case.
[[nodiscard]] int zip_entry_finish(zip_t* zip);
// The text of a code from -1 to -29; null for any other value.
const char* zip_error_text(int code);

// Further operations.

// 1 when the archive uses zip64, 0 when not, -1 for a null handle.
[[nodiscard]] int zip_archive_is_zip64(zip_t* zip);
// Index of the open entry (-3 without one).
[[nodiscard]] int64_t zip_entry_get_index(zip_t* zip);
// 1 when the open entry is a folder, 0 when not (-3 without an entry).
[[nodiscard]] int zip_entry_is_directory(zip_t* zip);
// CRC-32 of the open entry's data (so far, while writing); 0 without one.
[[nodiscard]] uint32_t zip_entry_get_crc32(zip_t* zip);
// Appends a file's data to the entry being written (read in blocks of
// 64 KiB) and gives the entry the file's permission bits: 0, -3 for a missing
// file, -16 for one that cannot be opened, -28 when it cannot be read, and
// the codes of zip_entry_put_data.
[[nodiscard]] int zip_entry_put_file(zip_t* zip, const char* path);
// Reads the whole open entry into the caller's buffer and answers its size:
// -18 when it does not fit, -3 and -17 as for zip_entry_read_to_heap. A
// damaged entry answers 0 and leaves the buffer's first size bytes zero.
[[nodiscard]] int64_t zip_entry_read_to_buffer(zip_t* zip, void* buffer, size_t capacity);
// Writes the open entry into a file (created or replaced) and gives it the
// entry's permission bits when the entry was made on Unix: 0, -19 when the
// file cannot be written, -20 when the permission bits cannot be set, -28
// for damaged data, -29 when writing fails. On failure no file is left.
[[nodiscard]] int zip_entry_extract_to_file(zip_t* zip, const char* path);

// Receives the open entry's data piece by piece, offset first; answers the
// number of bytes it took (anything less than size stops the extraction).
typedef size_t (*zip_entry_data_callback)(void* context, uint64_t offset, const void* data, size_t size);
// Hands the open entry's data to the callback and answers the number of
// bytes: -29 when the callback stops, -28 for damaged data (found at the
// latest at the end of the data, so pieces may have been handed over
// already), -1 without a callback, -3 and -17 as above.
[[nodiscard]] int64_t zip_entry_extract_with_callback(zip_t* zip, zip_entry_data_callback on_data, void* context);

// Deletes every entry with one of the names (mode 'd' only, else -4): the
// number of entries deleted, -2 for a null or empty name. The archive is
// rewritten without them at the close.
[[nodiscard]] int64_t zip_entries_delete(zip_t* zip, const char* const names[], size_t count);

// Told the path of each extracted file, folder or link; a non-zero answer
// stops the extraction.
typedef int (*zip_extract_callback)(const char* path, void* context) __attribute__((warn_unused_result));
// Extracts every entry of an archive file, or of an archive in memory, into
// a folder (created with its parents, mode 755): folders get mode 755, files
// the permission bits of entries made on Unix, and links made on Unix are
// restored. "." parts of names are dropped. Nothing is ever written outside
// the folder: an archive with an absolute name or a ".." part is refused
// whole, before anything is written (-2); a link that is absolute or leads
// out of the folder (-24) is refused, and nothing is written through a link.
// Answers 0 (also when the callback stopped), -16 when the archive cannot be
// opened, -19 for a file that cannot be written, -20, -23 for a folder that
// cannot be made, -24, -28, -29, or -25 when the archive cannot be closed.
[[nodiscard]] int zip_extract_archive_file(const char* archive_path, const char* folder, zip_extract_callback on_extract,
                             void* context);
[[nodiscard]] int zip_extract_archive_memory(const void* data, size_t size, const char* folder, zip_extract_callback on_extract,
                               void* context);
// Writes a new archive file at level 6 with one entry per file, named by the
// file's last path part: 0, -22 for a missing archive name, -16 when the
// archive cannot be created, -19 for a file that cannot be added, -25 when
// the archive cannot be written. On failure no archive is left.
[[nodiscard]] int zip_create_archive_file(const char* archive_path, const char* const files[], size_t count);
