// Open streams while a reclaim moves their file: the cursor of every stream
// of the file, writers included, follows the chain the reclaim rebuilt, so
// that a writer goes on at the position it had and the file reads back as
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"
#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/test_mfm_files_support.h"

namespace test_ffs_stream_moves_test {

namespace {

using kvtest::FileBytes;
using kvtest::kOpenCreate;
using kvtest::kOpenCreateUpdate;
using kvtest::kOpenUpdate;
using kvtest::kOpenWrite;
using kvtest::LedgerHolds;
using kvtest::MountedVolume;
using kvtest::Pattern;

MFM_DLT_ENTRY* EntryOfStream(MFM_Context* context, uint16_t stream) {
  MFM_DLT_ENTRY* entry = nullptr;
  if (INT_DLT_FindDLTId(context, context->ost[stream - 1].dlt_id, &entry) != MFM_OK) {
    return nullptr;
  }
  return entry;
}

size_t LinkCount(const MFM_DLT_ENTRY* entry) {
  return kvtest::Links(MFM_DLT_FirstLink(entry)).size();
}

// The stream's cursor is the link of its file's chain that holds its
// position, with that link's start; at or beyond the end of file, no link
// and the file's size. The chain is walked from its head and the cursor is
// only compared, never followed, so a cursor naming a freed link fails
// here rather than inside the engine.
::testing::AssertionResult CursorFollowsChain(MFM_Context* context, uint16_t stream) {
  const MFM_OST_ENTRY& r = context->ost[stream - 1];
  MFM_DLT_ENTRY* entry = EntryOfStream(context, stream);
  if (entry == nullptr) return ::testing::AssertionFailure() << "no entry for the stream";
  MFM_LINK* holder = nullptr;
  uint32_t start = 0;
  if (r.position < entry->total_size) {
    for (MFM_LINK* link : kvtest::Links(MFM_DLT_FirstLink(entry))) {
      if (r.position < start + link->size) {
        holder = link;
        break;
      }
      start += link->size;
    }
  } else {
    start = entry->total_size;
  }
  if (r.curr_link != holder || r.curr_link_offset != start) {
    return ::testing::AssertionFailure()
           << "position " << r.position << ": cursor " << r.curr_link << " at "
           << r.curr_link_offset << ", the chain holds it in " << holder << " at " << start;
  }
  return ::testing::AssertionSuccess();
}

void Overwrite(FileBytes* model, uint32_t at, const FileBytes& data) {
  if (model->size() < at + data.size()) model->resize(at + data.size());
  std::copy(data.begin(), data.end(), model->begin() + at);
}

// A file written in small appends has one fragment per append; reclaiming
// their block merges them into one record, so every link that a cursor
// could name is replaced. The writer (write-only or read-write, of a file
// it created or of one that existed, at the end of file or moved into the
// middle by a seek) then seeks relative to where it is, overwrites, appends
// and closes: the file holds exactly what it was given, also after a
// remount.
TEST(FfsStreamMoves, AWriterGoesOnWhereItWasAfterAReclaimMergedItsFragments) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool creates;     // the stream under test writes the file's first bytes
    int32_t seek_to;  // user offset the writer seeks to before the reclaim; -1: stays at end
  };
  const Case cases[] = {
      {"write-only, new file, at end", kOpenCreate, true, -1},
      {"write-only, new file, mid-file", kOpenCreate, true, 700},
      {"write-only, existing file, mid-file", kOpenWrite, false, 1150},
      {"read-write, new file, mid-file", kOpenCreateUpdate, true, 450},
      {"read-write, existing file, mid-file", kOpenUpdate, false, 10},
      {"read-write, existing file, at end", kOpenUpdate, false, -1},
  };
  constexpr int kAppends = 10;
  constexpr uint32_t kAppendSize = 200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MountedVolume v;
    ASSERT_EQ(v.mount_status(), 0u);
    // Room for the reclaim to gain: a file that is deleted once the writer
    // has its fragments in the same block.
    ASSERT_EQ(v.MakeFile("/scratch", Pattern(3000, 9)), 0u);

    FileBytes model;
    uint16_t s = 0;
    auto append_pieces = [&](uint16_t stream) {
      for (int i = 0; i < kAppends; ++i) {
        const FileBytes piece = Pattern(kAppendSize, 20 + i);
        ASSERT_EQ(v.Write(stream, piece), 0u);
        model.insert(model.end(), piece.begin(), piece.end());
      }
    };
    if (k.creates) {
      s = v.Open("/f", k.flags);
      ASSERT_NE(s, 0);
      append_pieces(s);
    } else {
      const uint16_t maker = v.Open("/f", kOpenCreate);
      ASSERT_NE(maker, 0);
      append_pieces(maker);
      ASSERT_EQ(v.Close(maker), 0u);
      s = v.Open("/f", k.flags);
      ASSERT_NE(s, 0);
      ASSERT_EQ(v.Seek(s, 0, 2), static_cast<int32_t>(model.size()));
    }
    if (HasFatalFailure()) return;
    if (k.seek_to >= 0) {
      ASSERT_EQ(v.Seek(s, k.seek_to, 0), k.seek_to);
    }
    const int32_t before = MFM_Tell(v.get(), s);

    ASSERT_EQ(v.Delete("/scratch", 0), 0u);
    const size_t links_before = LinkCount(EntryOfStream(v.get(), s));
    ASSERT_GE(links_before, static_cast<size_t>(kAppends));
    const uint16_t block = mMFM_BLOCK_OF(
        v.get(), MFM_DLT_FirstLink(EntryOfStream(v.get(), s))->next->data_addr);
    ASSERT_EQ(INT_RECL_ReclaimBlock(v.instance(), v.get(), block, 0), 0u);
    ASSERT_LT(LinkCount(EntryOfStream(v.get(), s)), links_before) << "nothing was merged";
    EXPECT_EQ(v->spare_block, block) << "the writer's block was not the one reclaimed";

    EXPECT_TRUE(CursorFollowsChain(v.get(), s));
    EXPECT_EQ(MFM_Tell(v.get(), s), before);

    // Back 150 bytes when the writer stayed at the end, forward 40 (a
    // reader reads 30 more), then a write across the bytes already there.
    uint32_t at = static_cast<uint32_t>(before);
    if (k.seek_to < 0) {
      ASSERT_EQ(v.Seek(s, -150, 1), before - 150);
      at -= 150;
    }
    ASSERT_EQ(v.Seek(s, 40, 1), static_cast<int32_t>(at + 40));
    at += 40;
    if ((k.flags & kOpenUpdate) != 0) {
      const FileBytes got = v.Read(s, 30);
      ASSERT_EQ(got, FileBytes(model.begin() + at, model.begin() + at + 30));
      at += 30;
    }
    const FileBytes patch = Pattern(300, 50);
    ASSERT_EQ(v.Write(s, patch), 0u);
    Overwrite(&model, at, patch);
    EXPECT_TRUE(CursorFollowsChain(v.get(), s));
    const FileBytes tail = Pattern(500, 51);
    ASSERT_EQ(v.Seek(s, 0, 2), static_cast<int32_t>(model.size()));
    ASSERT_EQ(v.Write(s, tail), 0u);
    model.insert(model.end(), tail.begin(), tail.end());
    ASSERT_EQ(v.Close(s), 0u);

    EXPECT_EQ(v.Slurp("/f"), model);
    EXPECT_TRUE(LedgerHolds(v.get()));
    ASSERT_EQ(v.Remount(), 0u);
    EXPECT_EQ(v.Slurp("/f"), model);
  }
}

// A writer that keeps rewriting the middle of its file on a small volume
// makes its own writes reclaim, again and again, the blocks that hold its
// fragments. After every write the cursors of the writer and of a reader
// opened beside it still follow the chain; the writer steps back by a
// relative seek and the reader reads along from its own cursor; the file
// reads back as written.
TEST(FfsStreamMoves, AWriterWhoseOwnWritesReclaimItsBlocksKeepsItsPlace) {
  for (const uint32_t flags : {kOpenWrite, kOpenUpdate}) {
    SCOPED_TRACE(flags == kOpenWrite ? "write-only" : "read-write");
    MountedVolume v(3);
    ASSERT_EQ(v.mount_status(), 0u);
    FileBytes model = Pattern(20000, 1);
    ASSERT_EQ(v.MakeFile("/f", model), 0u);
    const uint16_t s = v.Open("/f", flags);
    ASSERT_NE(s, 0);
    const uint16_t reader = v.Open("/f", kvtest::kOpenRead);
    ASSERT_NE(reader, 0);

    // 30 rounds of 3 x 1.5 KiB rewrites pass 135 KiB through a volume of
    // two data blocks: the writes reclaim many times.
    constexpr uint32_t kPiece = 1536;
    uint64_t written_total = 0;
    uint32_t at = 5000;
    ASSERT_EQ(v.Seek(s, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
    ASSERT_EQ(v.Seek(reader, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
    for (uint32_t round = 0; round < 30; ++round) {
      SCOPED_TRACE(round);
      for (uint32_t i = 0; i < 3; ++i) {
        const FileBytes piece = Pattern(kPiece, 100 + round * 3 + i);
        uint32_t n = 0;
        ASSERT_EQ(v.Write(s, piece, &n), 0u);
        ASSERT_EQ(n, kPiece);
        Overwrite(&model, at, piece);
        at += kPiece;
        written_total += kPiece;
        ASSERT_TRUE(CursorFollowsChain(v.get(), s));
        ASSERT_TRUE(CursorFollowsChain(v.get(), reader));
      }
      // Back over two of the three pieces, relative to the cursor.
      ASSERT_EQ(v.Seek(s, -static_cast<int32_t>(2 * kPiece), 1),
                static_cast<int32_t>(at - 2 * kPiece));
      at -= 2 * kPiece;
      const int32_t r = MFM_Tell(v.get(), reader);
      ASSERT_EQ(v.Read(reader, 256), FileBytes(model.begin() + r, model.begin() + r + 256));
    }
    ASSERT_GT(written_total, 2u * kvtest::kBlock);
    EXPECT_EQ(MFM_Tell(v.get(), s), static_cast<int32_t>(at));
    ASSERT_EQ(v.Close(s), 0u);
    ASSERT_EQ(v.Close(reader), 0u);
    EXPECT_EQ(v.Slurp("/f"), model);
    EXPECT_TRUE(LedgerHolds(v.get()));
    ASSERT_EQ(v.Remount(), 0u);
    EXPECT_EQ(v.Slurp("/f"), model);
  }
}

}  // namespace

}  // namespace test_ffs_stream_moves_test
