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

// Closes a stream (its number is the open stream record's index + 1),
// writing the commit record of a newly created file.
// STAND-IN until the stream interface is built: answers MFM_ERR_BAD_STREAM
// and changes nothing.
uint32_t MFM_Close(FFS_Instance* instance, MFM_Context* context, uint16_t stream);

// ---- engine locks ----

// Takes one of the context's mutexes, waiting without end. A slot without a
// mutex means the volume is not mounted (its mutexes are created at mount and
// destroyed at unmount): the call must fail with MFM_ERR_NOT_MOUNTED instead
// of running unlocked.
uint32_t MFM_Lock(HANDLE* lock);
// Releases a mutex taken with MFM_Lock; MFM_ERR_NOT_MOUNTED for an empty slot.
uint32_t MFM_Unlock(HANDLE* lock);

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

  bool held() const { return status_ == MFM_OK && !released_; }
  // MFM_OK once taken, else MFM_Lock's failure.
  uint32_t status() const { return status_; }
  void Release() {
    if (held()) MFM_Unlock(lock_);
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
uint32_t MFM_Init(FFS_Instance* instance, MFM_Context* context, const MFM_MountRecord* record);
// Formats the partition of that name; 0x8907 unless the volume is unmounted
// with its state clear.
uint32_t MFM_Format(FFS_Instance* instance, MFM_Context* context, const char* name);
// Unmounts: under all six volume locks closes every stream, clears the
// tables and closes the partition; then destroys the volume mutexes. An
// unmounted volume only loses the mutexes a failed mount left. Always 0
// once the context exists.
uint32_t MFM_Terminate(FFS_Instance* instance, MFM_Context* context);
// Reclaims the block with the most reclaimable room, if any. 0xF01A when
// the volume is not mounted.
uint32_t MFM_Reclaim(FFS_Instance* instance, MFM_Context* context);
// Free, dirty and used bytes of the volume, net of the reserved
// file-information and commit room. 0xF01A when not mounted; 0xFF02 after
// "More used bytes than dirty" or "Volume size is bigger than used.".
uint32_t MFM_Statistics(MFM_Context* context, uint64_t* free_bytes, uint64_t* dirty_bytes,
                        uint64_t* used_bytes);
