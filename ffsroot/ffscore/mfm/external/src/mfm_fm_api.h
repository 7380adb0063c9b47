// Flash file manager (MFM) interface: the per-volume context, the status
// codes that every interface call shares and the engine's lock helper.
//
// The context is one zeroed block per volume, allocated by the instance
// builder and zeroed again by the driver's volume-init operation. Its members
// are grouped by the table that uses them; each table adds its own members
// to its group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt_types.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_flt_types.h"
#include "platform/os_layer.h"

// ---- MFM statuses (0 = success) ----

constexpr uint32_t MFM_OK = 0;
// Missing buffer, record or path; bad whence; position before the start.
constexpr uint32_t MFM_ERR_ARGUMENT = 2;
constexpr uint32_t MFM_ERR_NAME_TOO_LONG = 10;
constexpr uint32_t MFM_ERR_COMPONENT_TOO_LONG = 11;
constexpr uint32_t MFM_ERR_FORMAT_REFUSED = 0x8907;
constexpr uint32_t MFM_ERR_NO_MEMORY = 0x8911;
// Volume full: no block has room and there is nothing left to reclaim.
constexpr uint32_t MFM_ERR_VOLUME_FULL = 0xBA02;
// No block is worth reclaiming.
constexpr uint32_t MFM_ERR_NO_RECLAIM = 0xEF00;
constexpr uint32_t MFM_ERR_NOT_FOUND = 0xEF02;
// The file lookup table holds 0xFFFF entries.
constexpr uint32_t MFM_ERR_TABLE_FULL = 0xEF06;
// Fewer blocks than the volume needs could be prepared, or the device's
// geometry cannot hold a volume: reported as a corrupted or unformatted
// volume.
constexpr uint32_t MFM_ERR_NOT_PREPARED = 0xEF0A;
constexpr uint32_t MFM_ERR_DIR_NOT_EMPTY = 0xF001;
constexpr uint32_t MFM_ERR_EXISTS = 0xF004;
constexpr uint32_t MFM_ERR_NO_DIRECTORY = 0xF005;
constexpr uint32_t MFM_ERR_FILE_OPEN = 0xF007;
constexpr uint32_t MFM_ERR_BAD_NAME = 0xF00A;
constexpr uint32_t MFM_ERR_BAD_STREAM = 0xF00B;
constexpr uint32_t MFM_ERR_KIND_MISMATCH = 0xF012;
constexpr uint32_t MFM_ERR_MUTEX = 0xF014;
constexpr uint32_t MFM_ERR_NOT_MOUNTED = 0xF01A;
constexpr uint32_t MFM_ERR_NO_STREAM = 0xF01C;
constexpr uint32_t MFM_ERR_NO_CONTEXT = 0xFF00;
constexpr uint32_t MFM_ERR_MISSING = 0xFF01;
constexpr uint32_t MFM_ERR_CONSISTENCY = 0xFF02;

// Source file named by this interface's error-log lines.
inline constexpr const char* MFM_FM_API_SOURCE = "ffsroot/ffscore/mfm/external/src/mfm_fm_api";

// ---- context state bits ----

constexpr uint16_t MFM_STATE_READY = 0x01;  // set together with MFM_STATE_MOUNTED
constexpr uint16_t MFM_STATE_MOUNTED = 0x02;
constexpr uint16_t MFM_STATE_HEADERS_SCANNED = 0x08;
constexpr uint16_t MFM_STATE_USER_LINKS_BUILT = 0x10;
constexpr uint16_t MFM_STATE_SYSTEM_LINKS_BUILT = 0x20;

// A block number that names no block.
constexpr uint16_t MFM_NO_BLOCK = 0xFFFF;
// System file ids 0 .. MFM_SYSTEM_FILE_COUNT - 1.
constexpr uint32_t MFM_SYSTEM_FILE_COUNT = 1000;

// Records of the tables, defined with their tables (the data link table's in
// mfm_int_dlt_types.h, since its first page is held here).
struct MFM_OST_ENTRY;
struct MFM_PBT_ENTRY;
struct MFM_PBT_NOR_ENTRY;
struct MFM_RECL_FILE_ID;

// Volume geometry, filled from the partition device at mount and format.
struct MFM_Geometry {
  uint32_t partition;  // the device's partition number, 0 or 1
  uint32_t MFM_BlockSize;
  uint16_t MFM_BlockCount;
  uint16_t page_size;
  uint16_t MFM_GoodBlockCount;
  uint16_t header_size;
  uint16_t first_header_offset;
  uint16_t nand_size_1;
  uint16_t nand_size_2;
  uint8_t flash_kind;  // 0 NOR, 1 NAND
  uint8_t page_shift;
  uint8_t block_shift;
};

// Data link table.
struct MFM_DltTable {
  MFM_DLT_PAGE first_page;        // entries 0 .. 99; further pages hang from its next
  MFM_COMMIT_LINK* commit_links;  // sorted by (file id, edit number)
  MFM_PLR_WIP* wip_list;          // power-loss work in progress, sorted by (file id, edit)
};
static_assert(offsetof(MFM_DltTable, first_page) == 0);

// File lookup table.
struct MFM_FltTable {
  MFM_FLT_PAGE first_page;  // entries 0 .. 99; further pages hang from its next
  uint16_t entry_count;
};
static_assert(offsetof(MFM_FltTable, first_page) == 0);

// Search record of a directory listing: MFM_FindFirst fills it, MFM_FindNext
// continues it; the volume driver keeps one per listing and may copy it
// whole.
struct MFM_SearchRecord {
  uint32_t dir_id;      // file id of the directory being listed
  uint16_t last_index;  // lookup-table index of the last match
  uint16_t next_index;  // lookup-table index to continue from
  char pattern[33];     // the name pattern, NUL-terminated
};
static_assert(sizeof(MFM_SearchRecord) == 44);

// Physical block table: one record per erase block in each array.
struct MFM_PbtTable {
  MFM_PBT_ENTRY* blocks;
  MFM_PBT_NOR_ENTRY* nor_blocks;
};

// State of a running reclaim.
struct MFM_ReclaimState {
  uint32_t* header_bitmap;      // one bit per header slot of the victim
  uint16_t header_bitmap_size;  // bytes
  uint8_t* page_buffer;         // one page
  MFM_RECL_FILE_ID* file_ids;   // links written into the spare, per file
  uint16_t file_id_count;
  uint32_t victim_data_addr;
  uint32_t Spare_Blk_Data_Addr;
  uint16_t spare_header_slot;
  uint16_t spare_block;
  uint16_t victim_block;
  uint16_t victim_header_index;
};

// System-file link map.
constexpr uint32_t MFM_PCM_BITMAP_BITS = 1024;
struct MFM_PcmTable {
  HANDLE bitmap_lock;
  uint32_t* lock_bitmap;  // MFM_PCM_BITMAP_BITS bits; bit i set while system file i is locked
  HANDLE link_lock;
  MFM_DLT_ENTRY* links[MFM_SYSTEM_FILE_COUNT];
};

struct MFM_Context {
  uint8_t option;        // from the mount parameters; not used by the engine
  uint32_t last_status;  // of the last failing MFM_Open, MFM_Seek or MFM_Tell
  uint16_t max_streams;
  HANDLE data_lock;
  MFM_Geometry geometry;
  MFM_DltTable dlt;
  HANDLE dlt_lock;
  uint32_t next_file_id;
  HANDLE flt_lock;
  MFM_FltTable flt;
  HANDLE ost_lock;
  MFM_OST_ENTRY* ost;  // max_streams records
  uint16_t reserved_file_info_block;
  uint16_t commit_block;
  uint16_t spare_block;
  uint16_t last_valid_block;
  HANDLE pbt_lock;
  MFM_PbtTable pbt;
  HANDLE reclaim_lock;
  MFM_ReclaimState reclaim;
  uint16_t state;    // MFM_STATE_* bits
  uint8_t mounting;  // 1 while MFM_Init runs
  MFM_PcmTable pcm;
};
static_assert(std::is_standard_layout_v<MFM_Context>);
static_assert(std::is_trivially_copyable_v<MFM_Context>);
static_assert(offsetof(MFM_Context, option) == 0);
static_assert(offsetof(MFM_Context, last_status) < offsetof(MFM_Context, max_streams));
static_assert(offsetof(MFM_Context, max_streams) < offsetof(MFM_Context, data_lock));
static_assert(offsetof(MFM_Context, data_lock) < offsetof(MFM_Context, geometry));
static_assert(offsetof(MFM_Context, geometry) < offsetof(MFM_Context, dlt));
static_assert(offsetof(MFM_Context, dlt) < offsetof(MFM_Context, dlt_lock));
static_assert(offsetof(MFM_Context, dlt_lock) < offsetof(MFM_Context, next_file_id));
static_assert(offsetof(MFM_Context, next_file_id) < offsetof(MFM_Context, flt_lock));
static_assert(offsetof(MFM_Context, flt_lock) < offsetof(MFM_Context, flt));
static_assert(offsetof(MFM_Context, flt) < offsetof(MFM_Context, ost_lock));
static_assert(offsetof(MFM_Context, ost_lock) < offsetof(MFM_Context, ost));
static_assert(offsetof(MFM_Context, ost) < offsetof(MFM_Context, reserved_file_info_block));
static_assert(offsetof(MFM_Context, last_valid_block) < offsetof(MFM_Context, pbt_lock));
static_assert(offsetof(MFM_Context, pbt_lock) < offsetof(MFM_Context, pbt));
static_assert(offsetof(MFM_Context, pbt) < offsetof(MFM_Context, reclaim_lock));
static_assert(offsetof(MFM_Context, reclaim_lock) < offsetof(MFM_Context, reclaim));
static_assert(offsetof(MFM_Context, reclaim) < offsetof(MFM_Context, state));
static_assert(offsetof(MFM_Context, state) < offsetof(MFM_Context, mounting));
static_assert(offsetof(MFM_Context, mounting) < offsetof(MFM_Context, pcm));

// ---- open streams ----

struct FFS_Instance;

// Open flags (bits): read 0x01, write 0x02, read and write 0x04, append
// 0x08, create 0x10, exclusive 0x20, truncate 0x40; a directory is created
// with MFM_OPEN_DIRECTORY alone. Only the combinations of the open table
// are accepted.
constexpr uint32_t MFM_OPEN_DIRECTORY = 0x80000000u;

// What MFM_Stat and MFM_FileStat report of a file.
struct MFM_FileStatus {
  uint32_t size;  // data size (internal size less the file information)
  uint32_t time;  // seconds since 1970, from the file information
  uint32_t parent_id;
  uint16_t attributes;  // bit 0x0200: directory
  uint8_t info_byte;    // byte 10 of the file information
};

// Opens or creates the file (or creates the directory) of `path` as
// `flags` say. The stream number (an open stream record's index + 1); 1
// for a created directory; 0 on failure with the status in last_status.
// A file has at most one writer; readers are not limited. A new file gets
// its single commit at close: until then a power loss drops it whole.
[[nodiscard]] uint16_t MFM_Open(FFS_Instance* instance, MFM_Context* context, const char* path, uint32_t flags,
                  uint16_t mode);
// Closes a stream, writing the commit record of a newly created file (the
// stream is freed also when that write fails).
[[nodiscard]] uint32_t MFM_Close(FFS_Instance* instance, MFM_Context* context, uint16_t stream);
// Reads up to `length` bytes at the stream's position; `count` receives the
// bytes read, 0 at or beyond the end of file.
[[nodiscard]] uint32_t MFM_Read(FFS_Instance* instance, MFM_Context* context, uint8_t* buffer, uint32_t* count,
                  uint32_t length, uint16_t stream);
// Writes at the stream's position. An existing file's write is committed
// at once (all or nothing across a power loss). A full volume answers
// 0xBA02 with `written` set to the bytes that fitted. 2 when the write
// would end beyond the 32-bit internal offsets.
[[nodiscard]] uint32_t MFM_Write(FFS_Instance* instance, MFM_Context* context, const uint8_t* buffer,
                   uint32_t* written, uint32_t length, uint16_t stream);
// Moves the stream's position (whence 0 start, 1 current, 2 end); positions
// past the end are allowed. The new user position, or -1 with the status in
// last_status (2 for a bad whence or a position before the start or beyond
// the 32-bit internal offsets).
[[nodiscard]] int32_t MFM_Seek(MFM_Context* context, uint16_t stream, int32_t offset, uint32_t whence);
// The stream's user position, or -1 with the status in last_status.
[[nodiscard]] int32_t MFM_Tell(MFM_Context* context, uint16_t stream);
// Status of the file open in the stream.
[[nodiscard]] uint32_t MFM_FileStat(MFM_Context* context, uint16_t stream, MFM_FileStatus* out);
// Sets the size of the file open for writing in the stream: shrinking
// writes a truncate record, growing appends bytes that read as 0xFF.
[[nodiscard]] uint32_t MFM_Truncate(FFS_Instance* instance, MFM_Context* context, uint16_t stream,
                      uint32_t length);

// ---- names and directories ----

// Paths are components separated by '/', from the root directory (file id
// 1000); empty components are skipped. Names hold at most 32 characters and
// no '?', '*' or '/'.

// 0; 2 without a name; 0xF00A for an empty one or one with '?', '*' or '/';
// 10 for more than 32 characters.
[[nodiscard]] uint32_t check_file_name(const char* name);
// The text after the path's last '/' (the whole path without one).
const char* MFM_PathName(const char* path);
// The file id of the directory that holds the path's last component. Every
// component but the last must be a directory (0xEF02 for a file, the
// lookup's status for a missing one); 11 for any component of more than 32
// characters. The caller holds the FLT lock.
[[nodiscard]] uint32_t walk_to_parent(FFS_Instance* instance, MFM_Context* context, const char* path,
                        uint32_t* directory_id);
// 1 when the whole name matches the pattern ('?' one character, '*' any run
// including none), else 0. Case-sensitive.
[[nodiscard]] int match_pattern(const char* name, const char* pattern);
// Writes `information` as the file's new file-information record and
// commits it at once; the chain is rebuilt around it. The caller holds no
// data, DLT or PBT lock.
[[nodiscard]] uint32_t write_file_info(FFS_Instance* instance, MFM_Context* context, const uint8_t* information,
                         MFM_DLT_ENTRY* entry);

// Status of the file or directory of `path`.
[[nodiscard]] uint32_t MFM_Stat(FFS_Instance* instance, MFM_Context* context, const char* path,
                  MFM_FileStatus* out);
// Rewrites the file information of `path` (48 bytes; a different name in
// it renames the file in its directory). The parent id and the directory
// bit are kept. 0xF004 when the new name exists, 0xF007 while the file is
// open, 0xF005 when the directory cannot be walked.
[[nodiscard]] uint32_t MFM_UpdateInfo(FFS_Instance* instance, MFM_Context* context, const char* path,
                        const uint8_t* information);
// Deletes the file (directory 0) or the empty directory (directory 1) of
// `path`. 0xEF02 when there is no such file of that kind, 0xF001 for a
// directory that is not empty, 0xF007 while the file is open.
[[nodiscard]] uint32_t MFM_Delete(FFS_Instance* instance, MFM_Context* context, const char* path,
                    uint8_t directory);
// Moves or renames a file or directory. An existing empty directory at the
// new path is replaced by a directory; 0xF004 for an existing file (or a
// directory that is not empty), 0xF012 when the kinds differ, 2 when a
// directory would move into itself or below itself. A moved file gets a
// fresh time stamp.
[[nodiscard]] uint32_t MFM_Move(FFS_Instance* instance, MFM_Context* context, const char* old_path,
                  const char* new_path);
// The first file or directory of the path's directory whose name matches
// the path's last component (a pattern): its information into the 48-byte
// buffer and its data size. 0xEF02 when nothing matches.
[[nodiscard]] uint32_t MFM_FindFirst(FFS_Instance* instance, MFM_Context* context, const char* path,
                       uint8_t* information, MFM_SearchRecord* search, uint32_t* size);
// The next match of a listing begun by MFM_FindFirst; 0xEF02 at the end.
[[nodiscard]] uint32_t MFM_FindNext(FFS_Instance* instance, MFM_Context* context, uint8_t* information,
                      MFM_SearchRecord* search, uint32_t* size);

// ---- engine locks ----

// Takes one of the context's mutexes, waiting without end. A slot without a
// mutex means the volume is not mounted (its mutexes are created at mount and
// destroyed at unmount): the call must fail with MFM_ERR_NOT_MOUNTED instead
// of running unlocked.
[[nodiscard]] uint32_t MFM_Lock(HANDLE* lock);
// Releases a mutex taken with MFM_Lock; MFM_ERR_NOT_MOUNTED for an empty slot.
[[nodiscard]] uint32_t MFM_Unlock(HANDLE* lock);

// Holds one of the context's mutexes for a scope: taken with MFM_Lock at
// construction, released at the end of the scope (or by Release) only when
// it was taken. Every return of an operation thereby gives back the locks it
// took.
class MFM_LockHold {
 public:
  explicit MFM_LockHold(HANDLE* lock) : lock_(lock), status_(MFM_Lock(lock)) {}
  ~MFM_LockHold() { Release(); }
  MFM_LockHold(const MFM_LockHold&) = delete;
  MFM_LockHold& operator=(const MFM_LockHold&) = delete;

  [[nodiscard]] bool held() const { return status_ == MFM_OK && !released_; }
  // MFM_OK once taken, else MFM_Lock's failure.
  [[nodiscard]] uint32_t status() const { return status_; }
  void Release() {
    // Releasing a mutex this scope holds cannot fail.
    if (held()) (void)MFM_Unlock(lock_);
    released_ = true;
  }

 private:
  HANDLE* lock_;
  uint32_t status_;
  bool released_ = false;
};

// ---- volume operations ----

// Mount parameters of a volume (the driver's mount record carries them).
struct MFM_MountParams {
  uint16_t max_open_files;
  uint8_t option;
};
struct MFM_MountRecord {
  const char* volume_name;
  const MFM_MountParams* params;
};

// Mounts the volume: creates the six volume mutexes still missing, opens the
// partition, reads the block headers and every fragment header into the
// tables and builds the lookup and open stream tables. A mounted volume
// answers 0 at once. 2 without mount parameters or with max_open_files 0
// (before any mutex exists); 0xF014 when a mutex cannot be created; the
// scan's and tables' statuses otherwise. A failed mount clears what it built
// and closes the partition; the mutexes stay for the next attempt.
[[nodiscard]] uint32_t MFM_Init(FFS_Instance* instance, MFM_Context* context, const MFM_MountRecord* record);
// Formats the partition of that name; 0x8907 unless the volume is unmounted
// with its state clear.
[[nodiscard]] uint32_t MFM_Format(FFS_Instance* instance, MFM_Context* context, const char* name);
// Unmounts: under all six volume locks closes every stream, clears the
// tables and closes the partition; then destroys the volume mutexes. An
// unmounted volume only loses the mutexes a failed mount left. Always 0
// once the context exists.
[[nodiscard]] uint32_t MFM_Terminate(FFS_Instance* instance, MFM_Context* context);
// Reclaims the block with the most reclaimable room, if any. 0xF01A when
// the volume is not mounted.
[[nodiscard]] uint32_t MFM_Reclaim(FFS_Instance* instance, MFM_Context* context);
// Free, dirty and used bytes of the volume, net of the reserved
// file-information and commit room. 0xF01A when not mounted; 0xFF02 after
// "More used bytes than dirty" or "Volume size is bigger than used.".
[[nodiscard]] uint32_t MFM_Statistics(MFM_Context* context, uint64_t* free_bytes, uint64_t* dirty_bytes,
                        uint64_t* used_bytes);
