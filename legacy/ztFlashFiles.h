// Files in the flash of a legacy camera: eight operations on the camera's
// flash volume "mmf1", each of which creates a flash file system instance
// for the camera, mounts the volume, does its one piece of work, unmounts
// the volume and frees the instance again. Nothing is kept between calls.
//
// The write and the read refuse a file name longer than 32 characters with
// 11 before the flash is touched; the size query and the index search
// refuse, the same way, a name that does not fit the path buffer. Writing
// to the name "FFS_Partition" formats the whole volume.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZTDEVICEHANDLE;
struct FFS_Instance;

// The volume the files live on, and its listing pattern.
inline constexpr char kZtFlashVolume[] = "mmf1";
inline constexpr char kZtFlashListing[] = "mmf1/*";
// The name whose write formats the volume.
inline constexpr char kZtFlashPartitionName[] = "FFS_Partition";
// Longest file name (characters); a caller's name buffer holds it and a
// terminator.
constexpr size_t kZtFlashNameMax = 32;
constexpr size_t kZtFlashNameBufferSize = kZtFlashNameMax + 1;
// Room for "<volume>/<name>" and its terminator.
constexpr size_t kZtFlashPathSize = 4096;

// Writes `length` bytes as the named file (created, or replaced only once
// the new content is on the flash in full). Length 0 deletes the file. 0; 11 name too long (or missing); 33 the file system
// cannot be made or the volume not mounted (a write after a failed mount
// still answers 33); 40 format, create, write or delete failed.
[[nodiscard]] int32_t kvWriteFileFFS(ZTDEVICEHANDLE* handle, const char* file_name, const void* data,
                       uint32_t length);

// Puts `length` bytes in place of the file `path` of a mounted volume. The
// data goes to a file of its own first and takes the name only once it is
// on the flash in full, so a failed write leaves the previous file whole.
// kNotCreated: the new file could not be made or put in place; kNotWritten:
// not all of the data reached the flash (logged "Write failed req:%d,
// ret:%d\n"). A file of the two passing names, "kvapi_write.new" and
// "kvapi_write.old", is written in place.
enum class ZtFlashWrite { kDone, kNotCreated, kNotWritten };
[[nodiscard]] ZtFlashWrite ztReplaceFlashFile(FFS_Instance* instance, const char* path, const void* data,
                                uint32_t length);

// Reads the named file into `buffer`, whose capacity `*size` gives; on 0
// `*size` holds the file size. A null buffer asks for the size only (0 and
// the size). 11 name too long or no size word; 33; 58 buffer too small
// (`*size` then holds the size needed); 113 file missing.
[[nodiscard]] int32_t kvReadFileFFS(ZTDEVICEHANDLE* handle, const char* file_name, char* buffer,
                      uint32_t* size);

// The size of the named file: 0; 11 name too long for the path buffer or no
// output; 33; 113.
[[nodiscard]] int32_t kvReadFileSizeFFS(ZTDEVICEHANDLE* handle, const char* file_name, uint32_t* size);

// The listing operations count files only (entries with the directory
// attribute are skipped), from 0 in listing order. 0; 11 no output (or a
// name too long for the path buffer); 33; 61 the listing cannot be made.
//
// `*index` is written only when the file exists.
[[nodiscard]] int32_t kvFindFileIndexFFS(ZTDEVICEHANDLE* handle, const char* file_name, uint32_t* index);
// Copies the name of file `index` (at most 32 characters and a terminator)
// into `name`, which holds kZtFlashNameBufferSize bytes; written only when
// the index exists.
[[nodiscard]] int32_t kvGetFileNameByIndexFFS(ZTDEVICEHANDLE* handle, char* name, uint32_t index);
// The number of files (0 also when the listing cannot be made).
[[nodiscard]] int32_t kvGetFileCountFFS(ZTDEVICEHANDLE* handle, uint32_t* count);

// Free and used bytes of the volume: 0; 11 no output; 33.
[[nodiscard]] int32_t kvGetFreeSizeFFS(ZTDEVICEHANDLE* handle, uint32_t* size);
[[nodiscard]] int32_t kvGetUsedSizeFFS(ZTDEVICEHANDLE* handle, uint32_t* size);

// Readers of camera files that tests serve from memory: an installed source
// answers kvReadFileFFS in place of the flash (null restores the flash);
// answers the previous source.
typedef int32_t (*KvReadFileFFSFn)(ZTDEVICEHANDLE* handle, const char* file_name,
                                   char* buffer, uint32_t* size) __attribute__((warn_unused_result));
KvReadFileFFSFn kvSetReadFileFFSSource(KvReadFileFFSFn source);
