// Helpers of the flash file manager's data-system tests: a formatted volume
// on the NOR chip with its tables set up as a mount leaves them, files
// created and written the way the stream interface does it, a reader that
// follows a file's chain, a reader of the fragment headers by the rules a
// mount applies to them, and the mount's own block scan run on its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_flt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_ost.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pcm.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "zt40/src/os_api.h"

namespace kvtest {

constexpr uint8_t kNewFileStream = MFM_STREAM_NEW | MFM_STREAM_WRITE;            // 0x50
constexpr uint8_t kExistingFileStream = MFM_STREAM_EXISTING | MFM_STREAM_WRITE;  // 0x30

// ---- what a mount reads from the flash ----

// One header slot of a block as the mount's header pass reads it.
struct ScannedRecord {
  uint16_t slot;
  bool complete;  // false: incomplete (state bits 11), no data area
  uint8_t type;   // state bits cleared
  uint32_t file_id;
  uint32_t edit_num;
  uint32_t size;
  uint32_t offset;
  uint32_t data_addr;  // partition address of the data area (complete records)
};

// The header list of a block: slots up to the first all-0xFF one; data
// areas placed downward from the block end by the complete records.
inline std::vector<ScannedRecord> ScanBlock(const NorFlash& flash, uint64_t partition_base,
                                            const MFM_Geometry& g, uint16_t block) {
  std::vector<ScannedRecord> records;
  const uint64_t start = uint64_t{block} << g.block_shift;
  uint64_t data_end = start + g.MFM_BlockSize;
  for (uint16_t slot = 0;; ++slot) {
    const uint64_t at = start + g.first_header_offset + uint64_t{slot} * g.header_size;
    if (at + MFM_FRAG_HEADER_SIZE > data_end) break;
    const std::vector<uint8_t> bytes = flash.Bytes(partition_base + at, MFM_FRAG_HEADER_SIZE);
    if (MFM_FragSlotIsErased(bytes.data())) break;
    MFM_FragHeader h;
    MFM_DecodeFragHeader(bytes.data(), &h);
    const uint8_t type = MFM_FragTypeOf(h.type_size);
    ScannedRecord r{slot,
                    MFM_FragWriteStateOf(type) != MFM_FRAG_INCOMPLETE,
                    MFM_FragTypeWritten(type),
                    h.file_id,
                    h.edit_num,
                    MFM_FragSizeOf(h.type_size),
                    h.offset_word,
                    0};
    if (r.complete) {
      data_end -= MFM_Align(r.size, g.page_size);
      r.data_addr = static_cast<uint32_t>(data_end);
    }
    records.push_back(r);
  }
  return records;
}

// What the mount's block scan made of a partition.
struct MountBlockScan {
  uint32_t status = MFM_ERR_NO_CONTEXT;
  uint16_t spare = MFM_NO_BLOCK;
  uint16_t finish = MFM_NO_BLOCK;  // a copy-complete block left to finish
  // The mount goes on past the scan (to finish a reclaim cut short when the
  // status asks for it); any other status refuses the volume.
  bool mounts() const { return status == MFM_OK || status == MFM_ERR_FINISH_RECLAIM; }
};

// Runs the product's block scan (INT_BlockInit) over the partition `name`
// on a fresh context, set up as MFM_Init sets it up before the scan
// (mutexes, geometry, reclaim buffers, link table, system-file map, block
// table, the recovery bitmap), and releases all of it again. Only reads
// the flash; leaves the partition closed.
inline MountBlockScan ScanBlocksAsMount(FFS_Instance* instance, const char* name = "mmf1") {
  MountBlockScan result;
  auto c = std::make_unique<MFM_Context>();
  HANDLE* locks[] = {&c->pbt_lock,  &c->dlt_lock,  &c->ost_lock,
                     &c->flt_lock,  &c->data_lock, &c->reclaim_lock};
  for (HANDLE* slot : locks) OS_Mutex_Create(slot, 0, nullptr);
  c->mounting = 1;
  result.status = INT_GeometryInit(instance, c.get(), name);
  if (result.status == MFM_OK) {
    INT_RECL_Init(c.get());
    INT_DLT_Init(c.get());
    PCM_Init(c.get());
    INT_PBT_Init(c.get());
    std::vector<uint32_t> bitmap(c->geometry.MFM_BlockCount / 32u + 1u, 0);
    result.status = INT_BlockInit(instance, c.get(), bitmap.data(), &result.finish);
    result.spare = c->spare_block;
    INT_PBT_Clear(c.get());
    PCM_Clear(c.get());
    INT_DLT_Clear(c.get());
    INT_RECL_Clear(c.get());
    FlashDevClose(instance, c->geometry.partition);
  }
  for (HANDLE* slot : locks) OS_Mutex_Destroy(slot);
  return result;
}

// ---- devices of other geometries ----

// A chip and an instance whose first partition ("mmf1", at address 0) spans
// `blocks` blocks of the instance's block size; the chip's own erase blocks
// are `chip_block` bytes.
struct PartitionDevice {
  std::unique_ptr<NorFlash> flash;
  FFS_Instance instance{};
  PartitionDevice(uint32_t block_size, uint32_t chip_block, uint64_t blocks) {
    const uint64_t size = uint64_t{block_size} * blocks;
    const uint64_t chip =
        std::max<uint64_t>((size + chip_block - 1) / chip_block * chip_block, chip_block);
    flash = std::make_unique<NorFlash>(chip, chip_block);
    AttachNorFlash(&instance, flash.get());
    instance.block_size = block_size;
    SetPartition(&instance, 0, "mmf1", 0, size);
    SetPartition(&instance, 1, "mmf2", size, 0);
  }
  ~PartitionDevice() { FlashDevClose(&instance, 0); }
  PartitionDevice(const PartitionDevice&) = delete;
  PartitionDevice& operator=(const PartitionDevice&) = delete;
};

// ---- a mounted volume ----

// A volume on the NOR chip of a bench, formatted and set up as a mount
// leaves it: geometry, the six locks, the block table with the last block
// as the spare and the reservations placed, an empty link table, an empty
// lookup table and three open stream records.
class Volume {
 public:
  explicit Volume(FlashBench* bench, const char* name = "mmf1")
      : bench_(bench), context_(std::make_unique<MFM_Context>()) {
    MFM_Context* c = context_.get();
    format_status_ = INT_FormatVolume(&bench->instance, c, name);
    for (HANDLE* slot : Locks()) OS_Mutex_Create(slot, 0, nullptr);
    c->mounting = 1;
    geometry_status_ = INT_GeometryInit(&bench->instance, c, name);
    INT_DLT_Init(c);
    INT_PBT_Init(c);
    INT_PBT_SetLastValidBlock(c);
    c->spare_block = static_cast<uint16_t>(c->geometry.MFM_BlockCount - 1);
    INT_PBT_CalcAllBlocks(c);
    c->mounting = 0;
    INT_PBT_SetResrvdFileInfoCommitBlock(c);
    // Mounted with its tables built, as after the mount scan: later data
    // initialisations have nothing to do.
    c->state = MFM_STATE_READY | MFM_STATE_MOUNTED | MFM_STATE_HEADERS_SCANNED |
               MFM_STATE_USER_LINKS_BUILT | MFM_STATE_SYSTEM_LINKS_BUILT;
    c->max_streams = 3;
    INT_OST_Init(c, c->max_streams);
    INT_RECL_Init(c);  // the reclaim buffers, as the mount allocates them
    partition_base_ = bench->instance.partitions[c->geometry.partition].base;
  }
  ~Volume() {
    MFM_Context* c = context_.get();
    INT_OST_Clear(&bench_->instance, c);
    INT_RECL_Clear(c);
    INT_FLT_Clear(c);
    INT_DLT_Clear(c);
    INT_PBT_Clear(c);
    for (HANDLE* slot : Locks()) OS_Mutex_Destroy(slot);
    FlashDevClose(&bench_->instance, c->geometry.partition);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Both must be 0 for the volume to be usable.
  uint32_t format_status() const { return format_status_; }
  uint32_t geometry_status() const { return geometry_status_; }

  MFM_Context* get() const { return context_.get(); }
  MFM_Context* operator->() const { return context_.get(); }
  FFS_Instance* instance() const { return &bench_->instance; }
  NorFlash& flash() const { return bench_->flash; }
  uint64_t partition_base() const { return partition_base_; }
  MFM_PBT_ENTRY& block(uint16_t b) const { return context_->pbt.blocks[b]; }
  MFM_PBT_NOR_ENTRY& nor(uint16_t b) const { return context_->pbt.nor_blocks[b]; }

  std::vector<ScannedRecord> Scan(uint16_t b) const {
    return ScanBlock(bench_->flash, partition_base_, context_->geometry, b);
  }
  // The header at a block's slot, as on flash.
  MFM_FragHeader HeaderAt(uint16_t b, uint16_t slot) const {
    const MFM_Geometry& g = context_->geometry;
    const uint64_t at =
        (uint64_t{b} << g.block_shift) + g.first_header_offset + uint64_t{slot} * g.header_size;
    MFM_FragHeader h;
    MFM_DecodeFragHeader(bench_->flash.Bytes(partition_base_ + at, 16).data(), &h);
    return h;
  }
  std::vector<uint8_t> Bytes(uint32_t address, uint32_t length) const {
    return bench_->flash.Bytes(partition_base_ + address, length);
  }

  // A file created as an open with create does it: a claimed entry with the
  // next file id, its information record written valid (a new file's
  // stream) and its size 48. The entry, or none.
  MFM_DLT_ENTRY* CreateFile(const char* name, uint32_t parent = MFM_ROOT_DIR_ID,
                            uint16_t attributes = 0, uint16_t* dlt_id_out = nullptr) {
    MFM_Context* c = context_.get();
    uint16_t dlt_id = MFM_DLT_NO_ID;
    MFM_DLT_ENTRY* entry = nullptr;
    if (INT_DLT_FindUnusedDLTId(c, &dlt_id, &entry) != MFM_OK) return nullptr;
    entry->head_link = MFM_DLT_CLAIMED();
    entry->file_info_cnt = 0;
    entry->file_id = c->next_file_id++;
    MFM_FileInfo info;
    if (!MFM_MakeFileInfo(&info, 0x5F000000, parent, attributes, name)) return nullptr;
    uint8_t bytes[MFM_FILE_INFO_SIZE];
    MFM_EncodeFileInfo(&info, bytes);
    MFM_LINK* link = nullptr;
    uint32_t written = 0;
    if (INT_AllocateFlash(instance(), c, &link, &written, bytes, 0, MFM_FILE_INFO_SIZE, entry,
                          kNewFileStream, mFRAG_INFO) != MFM_OK ||
        written != MFM_FILE_INFO_SIZE) {
      return nullptr;
    }
    link->flags = static_cast<uint8_t>((link->flags & ~0x03) | mFRAG_VALID);
    entry->total_size = MFM_FILE_INFO_SIZE;
    if (dlt_id_out != nullptr) *dlt_id_out = dlt_id;
    return entry;
  }

  // A write as the stream interface makes it at internal `offset`: the
  // fragments, then (an existing file's stream) the commit record or (a new
  // file's) the first link made valid, then the chain rebuilt unless the
  // write only appended. `written` receives the bytes placed.
  uint32_t Write(MFM_DLT_ENTRY* entry, uint8_t mode, uint32_t offset,
                 const std::vector<uint8_t>& data, uint32_t* written = nullptr,
                 MFM_LINK** first = nullptr) {
    MFM_Context* c = context_.get();
    MFM_LINK* link = nullptr;
    uint32_t n = 0;
    const uint32_t total = entry->total_size;
    const uint32_t status =
        INT_AllocateFlash(instance(), c, &link, &n, data.empty() ? nullptr : data.data(), offset,
                          static_cast<uint32_t>(data.size()), entry, mode, mFRAG_DATA);
    if (written != nullptr) *written = n;
    if (first != nullptr) *first = link;
    if ((status != MFM_OK && status != MFM_ERR_VOLUME_FULL) || link == nullptr) return status;
    if ((mode & MFM_STREAM_EXISTING) != 0) {
      const uint32_t committed = Commit(entry, link);
      if (committed != MFM_OK) return committed;
    } else {
      link->flags = static_cast<uint8_t>((link->flags & ~0x03) | mFRAG_VALID);
    }
    if (offset == total) {
      entry->total_size = offset + n;
    } else {
      const uint32_t built = INT_DLT_BuildLinks(instance(), c, entry, MFM_NO_BLOCK, 0);
      if (built != MFM_OK) return built;
      entry->total_size = std::max(offset + n, total);
    }
    return status;
  }

  // The commit record of the edit whose first link is `link`, and the link
  // made valid.
  uint32_t Commit(MFM_DLT_ENTRY* entry, MFM_LINK* link) {
    MFM_Context* c = context_.get();
    MFM_LockHold data(&c->data_lock);
    const uint32_t status = INT_AllocateFlashHdr(instance(), c, link, entry->file_id, mFRAG_COMMIT);
    if (status != MFM_OK) return status;
    const bool floating = (link->flags & mFRAG_FLOAT) != 0;
    link->flags |= mFRAG_COMMIT_REQ | mFRAG_VALID;
    if (floating) INT_DLT_ValidateFloatingCommitLink(c, entry->file_id, link->edit_num);
    INT_PBT_CommitSpace(c, mMFM_BLOCK_OF(c, link->data_addr), link->flags);
    return MFM_OK;
  }

  // `count` bytes of the file at internal `offset`, read through its chain
  // from the link that holds the offset; empty when the read fails.
  std::vector<uint8_t> Read(MFM_DLT_ENTRY* entry, uint32_t offset, uint32_t count,
                            uint32_t* status_out = nullptr) {
    std::vector<uint8_t> out(count);
    MFM_LINK* cursor = MFM_DLT_FirstLink(entry);
    uint32_t start = 0;
    while (cursor != nullptr && cursor->next != nullptr && start + cursor->size < offset) {
      start += cursor->size;
      cursor = cursor->next;
    }
    uint32_t read = 0;
    const uint32_t status =
        INT_ReadData(instance(), context_.get(), out.data(), &cursor, &start, &read, count, offset);
    if (status_out != nullptr) *status_out = status;
    if (status != MFM_OK) return {};
    out.resize(read);
    return out;
  }

 private:
  std::vector<HANDLE*> Locks() const {
    MFM_Context* c = context_.get();
    return {&c->pbt_lock, &c->dlt_lock,  &c->ost_lock,
            &c->flt_lock, &c->data_lock, &c->reclaim_lock};
  }

  FlashBench* bench_;
  std::unique_ptr<MFM_Context> context_;
  uint64_t partition_base_ = 0;
  uint32_t format_status_ = 0;
  uint32_t geometry_status_ = 0;
};

// Every link of every file lies where a mount would find it: a complete
// header of the same file and edit at the link's slot, its data area (for
// data and information records) at the fragment's address.
inline ::testing::AssertionResult ChainsMatchFlash(const Volume& v) {
  MFM_Context* c = v.get();
  for (MFM_DLT_PAGE* page = &c->dlt.first_page; page != nullptr; page = page->next) {
    for (MFM_DLT_ENTRY& entry : page->entries) {
      std::vector<const MFM_LINK*> links;
      for (const MFM_LINK* l = MFM_DLT_FirstLink(&entry); l != nullptr; l = l->next)
        links.push_back(l);
      for (const MFM_LINK* l = entry.trunc_link; l != nullptr; l = l->next) links.push_back(l);
      for (const MFM_LINK* l : links) {
        const uint16_t b = mMFM_BLOCK_OF(c, l->frag_addr);
        const std::vector<ScannedRecord> records = v.Scan(b);
        if (l->hdr_index >= records.size()) {
          return ::testing::AssertionFailure()
                 << "file " << entry.file_id << " edit " << l->edit_num << ": slot " << l->hdr_index
                 << " of block " << b << " is beyond the header list a mount reads";
        }
        const ScannedRecord& r = records[l->hdr_index];
        const uint8_t kind = MFM_FragKindOf(l->flags);
        const bool with_data = kind == mFRAG_DATA || kind == mFRAG_INFO;
        if (!r.complete || r.file_id != entry.file_id || r.edit_num != l->edit_num ||
            MFM_FragKindOf(r.type) != kind || (with_data && r.data_addr != l->frag_addr)) {
          return ::testing::AssertionFailure()
                 << "file " << entry.file_id << " edit " << l->edit_num << " slot " << l->hdr_index
                 << " of block " << b << ": a mount reads file " << r.file_id << " edit "
                 << r.edit_num << " type " << int{r.type} << " data at " << r.data_addr
                 << (r.complete ? "" : " (incomplete)") << ", the table has data at "
                 << l->frag_addr;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kvtest
