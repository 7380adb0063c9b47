// The replaced-space ledger of the flash file system against the flash
// itself: the replaced bytes the block table holds should be the bytes the
// flash really holds that no file reads any more, counted here from the
// block and fragment headers alone (the rules a mount applies: the newest
// edit of a file wins a byte, a truncate record cuts older edits, a delete
// record ends the file, bases tile the file), audited after every step of a
// random churn and after a mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zt40/src/ffs_campaign_support.h"
#include "tests/zt40/src/ffs_volume_support.h"

namespace test_ffs_ledger_test {

namespace {

using kvtest::ScanBlock;
using kvtest::ScannedRecord;
using kvtest::campaign::Geometry;
using kvtest::campaign::Rig;
using kvtest::campaign::Step;
using kvtest::campaign::Workload;
using kvtest::campaign::ChurnOptions;

constexpr Geometry kGeo{4096, 8};

uint8_t Kind(uint8_t type) { return type & MFM_FRAG_KIND_MASK; }

struct Placed {
  uint16_t block;
  ScannedRecord record;
};

// Replaced bytes per block as the flash shows them: for every data or
// information record of which a file still reads at least one byte, or
// that is the base of an extent (see below; with `empty_bases` only), the
// bytes of its extent that the file no longer reads (a truncate record ends
// the extent of every older record at the cut: the pages past it are dead
// space, not replaced bytes); and the header of a floating commit record,
// charged to the block of the live record it commits (that record's copy
// must exist before the commit may go).
std::vector<uint64_t> StaleOnFlash(Rig& rig, bool empty_bases) {
  const MFM_Context* c = rig.context();
  const MFM_Geometry& g = c->geometry;
  std::vector<Placed> all;
  for (uint16_t b = 0; b < g.MFM_BlockCount; ++b) {
    if (b == c->spare_block) continue;
    for (const ScannedRecord& r : ScanBlock(rig.flash(), 0, g, b)) {
      if (r.complete) all.push_back({b, r});
    }
  }
  std::map<uint32_t, std::vector<const Placed*>> files;
  for (const Placed& p : all) files[p.record.file_id].push_back(&p);

  std::vector<uint64_t> stale(g.MFM_BlockCount, 0);
  for (const auto& [file, records] : files) {
    bool deleted = false;
    std::vector<std::pair<uint32_t, uint32_t>> commits;  // edit
    std::vector<std::pair<uint32_t, uint32_t>> cuts;     // (edit, offset)
    for (const Placed* p : records) {
      const uint8_t kind = Kind(p->record.type);
      if (kind == mFRAG_DELETE) deleted = true;
      if (kind == mFRAG_COMMIT) commits.push_back({p->record.edit_num, 0});
      if (kind == mFRAG_TRUNCATE) cuts.push_back({p->record.edit_num, p->record.offset});
      if (kind == mFRAG_RESET) cuts.push_back({p->record.edit_num, 0});
    }
    // Without an information record (nor a delete record left) the file
    // is gone: what remains of it is dead.
    const bool described = std::any_of(records.begin(), records.end(), [](const Placed* p) {
      return Kind(p->record.type) == mFRAG_INFO;
    });
    if (deleted || !described) continue;
    auto committed = [&](uint32_t edit) {
      return std::any_of(commits.begin(), commits.end(),
                         [&](const auto& c) { return c.first == edit; });
    };
    std::vector<const Placed*> data;
    uint64_t end = 0;
    for (const Placed* p : records) {
      const ScannedRecord& r = p->record;
      const uint8_t kind = Kind(r.type);
      if (kind != mFRAG_DATA && kind != mFRAG_INFO) continue;
      const bool valid = (r.type & mFRAG_VALID) != 0 ||
                         ((r.type & mFRAG_COMMIT_REQ) != 0 && committed(r.edit_num));
      if (!valid) continue;
      data.push_back(p);
      end = std::max<uint64_t>(end, uint64_t{r.offset} + r.size);
    }
    // The newest record that reaches each byte of the file owns it.
    std::vector<int64_t> owner(end, -1);
    std::vector<uint64_t> extent(data.size(), 0);
    for (size_t i = 0; i < data.size(); ++i) {
      const ScannedRecord& r = data[i]->record;
      uint64_t reach = uint64_t{r.offset} + r.size;
      for (const auto& [edit, cut] : cuts) {
        if (edit > r.edit_num) reach = std::min<uint64_t>(reach, std::max(cut, r.offset));
      }
      extent[i] = reach - r.offset;
      for (uint64_t o = r.offset; o < reach; ++o) {
        if (owner[o] < 0 || data[owner[o]]->record.edit_num < r.edit_num) {
          owner[o] = static_cast<int64_t>(i);
        }
      }
    }
    std::vector<uint64_t> live(data.size(), 0);
    for (int64_t o : owner) {
      if (o >= 0) live[o] += 1;
    }
    // The bases: the records whose extents tile the file, each starting
    // where the one before ends (the widest there, the newest of equals).
    // A base of which the file reads nothing still stands for its extent.
    // The bytes of a base past the start of a newer record that reaches
    // beyond it are out of its extent (whole pages of them dead space).
    std::vector<bool> base(data.size(), false);
    for (uint64_t at = 0;;) {
      int64_t pick = -1;
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i]->record.offset != at || extent[i] == 0) continue;
        if (pick < 0 || extent[i] > extent[pick] ||
            (extent[i] == extent[pick] &&
             data[i]->record.edit_num > data[pick]->record.edit_num)) {
          pick = static_cast<int64_t>(i);
        }
      }
      if (pick < 0) break;
      base[pick] = true;
      // A newer record that starts inside the base's extent and reaches
      // past its end is the next base: the extent ends where it starts.
      uint64_t end = at + extent[pick];
      for (size_t i = 0; i < data.size(); ++i) {
        const ScannedRecord& r = data[i]->record;
        if (r.edit_num > data[pick]->record.edit_num && r.offset > at && r.offset < end &&
            r.offset + extent[i] > end) {
          end = r.offset;
        }
      }
      extent[pick] = end - at;
      at = end;
    }
    for (size_t i = 0; i < data.size(); ++i) {
      if (live[i] == 0 && (!base[i] || !empty_bases)) continue;
      const ScannedRecord& r = data[i]->record;
      stale[data[i]->block] += extent[i] - live[i];
      const uint8_t floating = mFRAG_COMMIT_REQ | mFRAG_FLOAT;
      if ((r.type & (floating | mFRAG_VALID)) == floating) stale[data[i]->block] += g.header_size;
    }
  }
  return stale;
}

// The bytes of the fragments the link table keeps as bases of their
// extents although the file reads none of their bytes (zero-size links
// only).
uint64_t EmptyBasesInTable(Rig& rig) {
  MFM_Context* c = rig.context();
  uint64_t total = 0;
  for (MFM_DLT_PAGE* page = &c->dlt.first_page; page != nullptr; page = page->next) {
    for (const MFM_DLT_ENTRY& e : page->entries) {
      if (MFM_DLT_EntryIsFree(&e)) continue;
      std::map<uint32_t, std::pair<uint32_t, uint64_t>> fragments;  // orig, live
      for (const MFM_LINK* l = MFM_DLT_FirstLink(&e); l != nullptr; l = l->next) {
        const uint8_t kind = Kind(l->flags);
        if (kind != mFRAG_DATA && kind != mFRAG_INFO) continue;
        fragments[l->frag_addr].first = l->orig_size;
        fragments[l->frag_addr].second += l->size;
      }
      for (const auto& [address, f] : fragments) {
        if (f.second == 0) total += f.first;
      }
    }
  }
  return total;
}

std::vector<uint64_t> Ledger(Rig& rig) {
  const MFM_Context* c = rig.context();
  std::vector<uint64_t> replaced(c->geometry.MFM_BlockCount, 0);
  for (uint16_t b = 0; b < c->geometry.MFM_BlockCount; ++b) {
    replaced[b] = c->pbt.blocks[b].replaced_data_space;
  }
  return replaced;
}

std::string Show(const std::vector<uint64_t>& v) {
  std::ostringstream out;
  for (uint64_t x : v) out << " " << x;
  return out.str();
}

std::string Dump(Rig& rig) {
  MFM_Context* c = rig.context();
  std::ostringstream out;
  for (uint16_t b = 0; b < c->geometry.MFM_BlockCount; ++b) {
    if (b == c->spare_block) continue;
    for (const ScannedRecord& r : ScanBlock(rig.flash(), 0, c->geometry, b)) {
      out << "blk " << b << " slot " << r.slot << " file " << r.file_id << " edit " << r.edit_num
          << " type " << std::hex << int(r.type) << std::dec << " off " << r.offset << " size "
          << r.size << "\n";
    }
  }
  for (MFM_DLT_PAGE* page = &c->dlt.first_page; page != nullptr; page = page->next) {
    for (const MFM_DLT_ENTRY& e : page->entries) {
      if (MFM_DLT_EntryIsFree(&e)) continue;
      out << "file " << e.file_id << ":";
      for (const MFM_LINK* l = MFM_DLT_FirstLink(&e); l != nullptr; l = l->next) {
        out << " [" << l->offset << "+" << l->size << " orig " << l->orig_size << " edit "
            << l->edit_num << " blk " << mMFM_BLOCK_OF(c, l->frag_addr) << " fo "
            << (l->data_addr - l->frag_addr) << " f " << std::hex << int(l->flags) << std::dec
            << "]";
      }
      out << "\n";
    }
  }
  return out.str();
}

uint64_t Sum(const std::vector<uint64_t>& v) {
  uint64_t total = 0;
  for (uint64_t x : v) total += x;
  return total;
}

// Runs the churn and checks the ledger against the flash after each step.
// With `empty_bases` the fragments the file reads nothing of but that stand
// as bases of their extents count on both sides as the flash shows them;
// without, they are left out on both sides.
void ChurnAndAudit(uint32_t seed, uint32_t steps, bool empty_bases, bool mounts_only = false) {
  Rig rig(kGeo);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  Workload w(&rig, seed, ChurnOptions());
  for (uint32_t i = 0; i < steps; ++i) {
    const Step s = w.Next();
    ASSERT_TRUE(s.ok) << "seed " << seed << " step " << i << " " << s.what << ": " << s.failure;
    if (mounts_only) {
      if (i % 50 != 49) continue;
      ASSERT_TRUE(rig.Boot());
    }
    const std::vector<uint64_t> flash = StaleOnFlash(rig, empty_bases);
    const std::vector<uint64_t> ledger = Ledger(rig);
    const uint64_t left_out = empty_bases ? 0 : EmptyBasesInTable(rig);
    ASSERT_EQ(Sum(ledger) - left_out, Sum(flash))
        << "seed " << seed << " step " << i << " " << s.what << "\n ledger:" << Show(ledger)
        << " (less " << left_out << ")\n flash: " << Show(flash) << "\n" << Dump(rig);
  }
}

// Random churn (creates, overwrites in place, appends, truncations,
// renames, deletes, remounts) on a small-block volume: after each step the
// ledger's replaced bytes add up to the stale bytes on flash, the fragments
// of which the file reads nothing left out on both sides. A reclaim carries
// a truncate record older than the newest on while it still cuts a record
// on flash (dropped, the cut bytes would go back to that record in a
// mount's view). 1000 steps per seed (20000 with KV_FFS_SOAK).
TEST(FfsLedger, ReplacedBytesMatchTheStaleBytesOnFlashAfterEveryStep) {
  const uint32_t steps = static_cast<uint32_t>(kvtest::SoakCount(1000, 20000, "KV_FFS_SOAK"));
  for (uint32_t seed : {3u, 4u, 11u}) ChurnAndAudit(seed, steps, false);
}

// The same churn with the volume mounted anew every 50 steps: right after
// each mount the ledger it builds from the flash is the stale bytes the
// flash holds, empty bases included (the mount applies every truncate
// record, not only the newest, to the records older than it). 2000 steps
// per seed (20000 with KV_FFS_SOAK).
TEST(FfsLedger, AMountBuildsTheReplacedBytesTheFlashHolds) {
  const uint32_t steps = static_cast<uint32_t>(kvtest::SoakCount(2000, 20000, "KV_FFS_SOAK"));
  for (uint32_t seed : {3u, 4u, 11u}) ChurnAndAudit(seed, steps, true, true);
}

// The same churn with the fragments of which the file reads nothing that
// stand as bases of their extents counted on both sides: the link table
// keeps as bases the records a mount would take from the flash (a reclaim
// copies a base whole while older records at its offset may still lie on
// flash). 1000 steps per seed (20000 with KV_FFS_SOAK).
TEST(FfsLedger, EmptyBasesAreKeptAtRunTimeAsAMountWouldKeepThem) {
  const uint32_t steps = static_cast<uint32_t>(kvtest::SoakCount(1000, 20000, "KV_FFS_SOAK"));
  for (uint32_t seed : {3u, 4u, 11u}) ChurnAndAudit(seed, steps, true);
}


using Bytes = std::vector<uint8_t>;

Bytes Pattern(uint32_t size, uint32_t seed) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed * 57 + (i >> 8));
  return b;
}

// ---- truncations read back at mount ----

// Opens `path` with `flags`, seeks to `at` (unless negative), writes `size`
// pattern bytes and closes it.
void WriteFile(FFS_Instance* in, const char* path, uint32_t flags, int32_t at, uint32_t size,
               uint32_t seed) {
  FFS_File* f = ffs_open(in, path, flags, 0);
  ASSERT_NE(f, nullptr);
  if (at >= 0) {
    ASSERT_EQ(ffs_lseek(in, f, at, 0), at);
  }
  const Bytes data = Pattern(size, seed);
  ASSERT_EQ(ffs_write(in, f, data.data(), size), static_cast<int32_t>(size));
  ASSERT_EQ(ffs_close(in, f), 0);
}

// Cuts `path` to `to` bytes.
void CutFile(FFS_Instance* in, const char* path, uint32_t to) {
  FFS_File* f = ffs_open(in, path, FFS_O_WRITE, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_ftruncate(in, f, to), 0);
  ASSERT_EQ(ffs_close(in, f), 0);
}


// A file cut short, written on past the cut, cut again further on: each
// truncation ends the fragments older than it, so the first fragment ends
// at the first cut, and a mount finds the same replaced bytes as the volume
// had before (and as the flash holds): the mount applies every truncate
// record to the records older than it, oldest first, not only the newest.
TEST(FfsLedgerMount, AMountCutsFragmentsAtEveryTruncationNewerThanThem) {
  Rig rig(kGeo);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  FFS_Instance* in = rig.instance();
  auto write = [&](uint32_t flags, int32_t at, uint32_t size, uint32_t seed) {
    WriteFile(in, "/mmf1/f", flags, at, size, seed);
  };
  auto cut = [&](uint32_t to) { CutFile(in, "/mmf1/f", to); };
  write(FFS_O_WRITE | FFS_O_CREATE, -1, 600, 1);
  cut(40);
  write(FFS_O_WRITE | FFS_O_APPEND, -1, 300, 2);
  write(FFS_O_WRITE, 20, 100, 3);  // an overlay across the first cut
  cut(200);
  const uint64_t before = Sum(Ledger(rig));
  EXPECT_EQ(before, Sum(StaleOnFlash(rig, true)));
  ASSERT_TRUE(rig.Boot());
  in = rig.instance();
  EXPECT_EQ(Sum(Ledger(rig)), before);
  EXPECT_EQ(Sum(StaleOnFlash(rig, true)), before);
}


// ---- what a file reads after its truncations are replayed by a mount ----

// One operation on "/mmf1/f": a write of `size` bytes at `at` (-1: append),
// or a cut to `size` bytes (at == kCut).
constexpr int32_t kCut = -2;
struct Op {
  int32_t at;
  uint32_t size;
};

Bytes ReadAll(FFS_Instance* in, const char* path = "/mmf1/f") {
  FFS_File* f = ffs_open(in, path, FFS_O_READ, 0);
  if (f == nullptr) return {};
  Bytes all;
  uint8_t chunk[256];
  for (;;) {
    const int32_t got = ffs_read(in, f, chunk, sizeof chunk);
    if (got <= 0) break;
    all.insert(all.end(), chunk, chunk + got);
  }
  ffs_close(in, f);
  return all;
}

// The file's bytes as the operations define them: bytes a file grows by
// without being written (a cut beyond the end, a write at a seek past it)
// lie in erased data areas and read 0xFF.
Bytes Expected(const std::vector<Op>& ops) {
  Bytes file;
  uint32_t seed = 0;
  for (const Op& op : ops) {
    ++seed;
    if (op.at == kCut) {
      file.resize(op.size, 0xFF);
      continue;
    }
    const size_t at = op.at < 0 ? file.size() : static_cast<size_t>(op.at);
    const Bytes data = Pattern(op.size, seed);
    if (file.size() < at + op.size) file.resize(at + op.size, 0xFF);
    std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return file;
}

// A file cut several times, with writes between the cuts (shorter than the
// old end, past it, at a seek beyond the cut), reads back the same bytes
// after a remount as before it, and the ledger a mount builds matches the
// stale bytes the flash holds.
TEST(FfsLedgerMount, AFileCutSeveralTimesReadsBackTheSameAfterARemount) {
  const std::vector<std::vector<Op>> cases = {
      // cut, append less than the old end, overlay across the cut, cut
      {{-1, 600}, {kCut, 40}, {-1, 300}, {20, 100}, {kCut, 200}},
      // cut, a write at a seek beyond the cut, cut further on
      {{-1, 600}, {kCut, 40}, {100, 10}, {kCut, 300}},
      {{-1, 600}, {kCut, 40}, {100, 10}, {kCut, 90}},
      // cut, short append, cut again within the append, append past it
      {{-1, 600}, {kCut, 100}, {-1, 50}, {kCut, 120}, {-1, 400}},
      // three cuts, each beyond the last but inside the first write
      {{-1, 900}, {kCut, 100}, {-1, 20}, {kCut, 300}, {-1, 10}, {kCut, 500}},
      // cuts that grow a file whose data ends before them
      {{-1, 300}, {kCut, 50}, {kCut, 200}, {-1, 30}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    Rig rig(kGeo);
    rig.Boot();
    ASSERT_TRUE(rig.Format());
    FFS_Instance* in = rig.instance();
    uint32_t seed = 0;
    for (const Op& op : cases[n]) {
      ++seed;
      const uint32_t flags = FFS_O_WRITE | (seed == 1 ? FFS_O_CREATE : 0) |
                             (op.at == -1 ? FFS_O_APPEND : 0);
      FFS_File* f = ffs_open(in, "/mmf1/f", flags, 0);
      ASSERT_NE(f, nullptr);
      if (op.at == kCut) {
        ASSERT_EQ(ffs_ftruncate(in, f, op.size), 0);
      } else {
        if (op.at >= 0) {
          ASSERT_EQ(ffs_lseek(in, f, op.at, 0), op.at);
        }
        const Bytes data = Pattern(op.size, seed);
        ASSERT_EQ(ffs_write(in, f, data.data(), op.size), static_cast<int32_t>(op.size));
      }
      ASSERT_EQ(ffs_close(in, f), 0);
    }
    const Bytes before = ReadAll(in);
    const uint64_t ledger = Sum(Ledger(rig));
    EXPECT_EQ(ledger, Sum(StaleOnFlash(rig, true))) << Dump(rig);
    ASSERT_TRUE(rig.Boot());
    in = rig.instance();
    EXPECT_EQ(ReadAll(in), before) << Dump(rig);
    EXPECT_EQ(Sum(Ledger(rig)), ledger) << Dump(rig);
    EXPECT_EQ(Sum(Ledger(rig)), Sum(StaleOnFlash(rig, true))) << Dump(rig);
    EXPECT_EQ(before, Expected(cases[n]));
  }
}

// ---- older truncate records kept while they still cut ----

// The block of the first complete record of `file` of `kind` whose offset
// is `offset` (kNone: none).
constexpr uint16_t kNone = 0xFFFF;
uint16_t BlockOfRecord(Rig& rig, uint8_t kind, uint32_t offset, uint32_t size) {
  const MFM_Context* c = rig.context();
  for (uint16_t b = 0; b < c->geometry.MFM_BlockCount; ++b) {
    if (b == c->spare_block) continue;
    for (const ScannedRecord& r : ScanBlock(rig.flash(), 0, c->geometry, b)) {
      if (r.complete && Kind(r.type) == kind && r.offset == offset && r.size == size) return b;
    }
  }
  return kNone;
}

// A file cut short, appended to, then cut again further out: the first
// cut still ends the first write's record on flash (its bytes between the
// two cuts are dead space, not bytes the append replaced). A reclaim of the
// block that holds the first truncate record, while the first write's
// record lies in another block, must keep that record: else a mount sees
// the first write reach the second cut, and the ledger it builds (and the
// flash) differs from the one the volume had.
TEST(FfsLedgerMount, AReclaimKeepsAnOlderCutWhileTheWriteItCutIsOnFlash) {
  Rig rig(kGeo);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  FFS_Instance* in = rig.instance();
  auto write = [&](const char* path, uint32_t flags, int32_t at, uint32_t size, uint32_t seed) {
    WriteFile(in, path, flags, at, size, seed);
  };
  auto cut = [&](uint32_t to) { CutFile(in, "/mmf1/f", to); };
  // Ops as Expected() numbers them: 1 write, 2 cut, 3 append, 4 cut.
  const std::vector<Op> ops = {{-1, 600}, {kCut, 40}, {-1, 100}, {kCut, 120}};
  // Another file fills the first block's data area: the first write lands
  // in the next block, its cut's header in the first.
  write("/mmf1/g", FFS_O_WRITE | FFS_O_CREATE, -1, 3160, 9);
  write("/mmf1/f", FFS_O_WRITE | FFS_O_CREATE, -1, 600, 1);
  cut(40);
  write("/mmf1/f", FFS_O_WRITE | FFS_O_APPEND, -1, 100, 3);
  cut(120);
  ASSERT_EQ(ffs_unlink(in, "/mmf1/g"), 0);  // room for a reclaim of the first block
  const uint32_t header = 48;  // an information record heads a user file
  const uint16_t first_write = BlockOfRecord(rig, mFRAG_DATA, header, 600);
  const uint16_t first_cut = BlockOfRecord(rig, mFRAG_TRUNCATE, header + 40, 0);
  ASSERT_NE(first_write, kNone);
  ASSERT_NE(first_cut, kNone);
  ASSERT_NE(first_write, first_cut) << Dump(rig);
  const Bytes before = ReadAll(in);
  EXPECT_EQ(before, Expected(ops));

  const uint64_t ledger = Sum(Ledger(rig));
  ASSERT_EQ(INT_RECL_ReclaimBlock(in, rig.context(), first_cut, 0), 0u);
  ASSERT_NE(BlockOfRecord(rig, mFRAG_DATA, header, 600), kNone) << Dump(rig);
  EXPECT_NE(BlockOfRecord(rig, mFRAG_TRUNCATE, header + 40, 0), kNone) << Dump(rig);
  EXPECT_EQ(Sum(Ledger(rig)), Sum(StaleOnFlash(rig, true))) << Dump(rig);
  EXPECT_EQ(ReadAll(in), before);
  ASSERT_TRUE(rig.Boot());
  in = rig.instance();
  EXPECT_EQ(ReadAll(in), before) << Dump(rig);
  EXPECT_EQ(Sum(Ledger(rig)), ledger) << Dump(rig);
  EXPECT_EQ(Sum(Ledger(rig)), Sum(StaleOnFlash(rig, true))) << Dump(rig);
}

// ---- a base left with nothing the file reads ----

// A file written whole twice (the second write the base, the first dead but
// still on flash in another block), then overwritten in two halves: the
// second write is a base the file reads nothing of. A reclaim of its block
// must copy it whole while the first write's record, as wide, still lies on
// flash: dropping it (no byte of it is read) would let the first write stand
// as the base there to a mount, and the ledger would no longer be the one a
// mount builds.
TEST(FfsLedgerMount, AReclaimKeepsABaseTheFileReadsNothingOfWhileAnOlderOneIsOnFlash) {
  Rig rig(kGeo);
  rig.Boot();
  ASSERT_TRUE(rig.Format());
  FFS_Instance* in = rig.instance();
  auto write = [&](const char* path, uint32_t flags, int32_t at, uint32_t size, uint32_t seed) {
    WriteFile(in, path, flags, at, size, seed);
  };
  write("/mmf1/f", FFS_O_WRITE | FFS_O_CREATE, -1, 600, 1);
  write("/mmf1/g", FFS_O_WRITE | FFS_O_CREATE, -1, 3000, 2);  // on into the next block
  write("/mmf1/f", FFS_O_WRITE, 0, 600, 3);
  write("/mmf1/h", FFS_O_WRITE | FFS_O_CREATE, -1, 3000, 4);  // on into the next block
  write("/mmf1/f", FFS_O_WRITE, 0, 300, 5);
  write("/mmf1/f", FFS_O_WRITE, 300, 300, 6);
  // The blocks of the two whole writes, in edit order.
  const MFM_Context* c = rig.context();
  std::map<uint32_t, uint16_t> whole;  // edit -> block
  for (uint16_t b = 0; b < c->geometry.MFM_BlockCount; ++b) {
    if (b == c->spare_block) continue;
    for (const ScannedRecord& r : ScanBlock(rig.flash(), 0, c->geometry, b)) {
      if (r.complete && Kind(r.type) == mFRAG_DATA && r.offset == 48 && r.size == 600) {
        whole[r.edit_num] = b;
      }
    }
  }
  ASSERT_EQ(whole.size(), 2u) << Dump(rig);
  const uint16_t older = whole.begin()->second;
  const uint16_t base = whole.rbegin()->second;
  ASSERT_NE(older, base) << Dump(rig);
  ASSERT_NE(BlockOfRecord(rig, mFRAG_DATA, 48, 300), base) << Dump(rig);
  const Bytes before = ReadAll(in, "/mmf1/f");
  const uint64_t ledger = Sum(Ledger(rig));
  ASSERT_EQ(ledger, Sum(StaleOnFlash(rig, true))) << Dump(rig);

  ASSERT_EQ(INT_RECL_ReclaimBlock(in, rig.context(), base, 0), 0u);
  EXPECT_EQ(Sum(Ledger(rig)), Sum(StaleOnFlash(rig, true))) << Dump(rig);
  EXPECT_EQ(ReadAll(in, "/mmf1/f"), before);
  ASSERT_TRUE(rig.Boot());
  in = rig.instance();
  EXPECT_EQ(ReadAll(in, "/mmf1/f"), before);
  EXPECT_EQ(Sum(Ledger(rig)), Sum(StaleOnFlash(rig, true))) << Dump(rig);
}

}  // namespace

}  // namespace test_ffs_ledger_test
