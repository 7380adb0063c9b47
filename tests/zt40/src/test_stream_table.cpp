// The open stream table: its records, its clearing at unmount, and the
// cursors of the streams of a file after its chain changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "tests/zt40/src/ffs_volume_support.h"

namespace stream_table_test {

namespace {

using kvtest::FfsLogOf;
using kvtest::FlashBench;
using kvtest::IsErrorLine;
using kvtest::NoLockHeld;
using kvtest::Volume;

constexpr uint32_t kInfo = MFM_FILE_INFO_SIZE;

TEST(FfsStreamTable, InitCreatesZeroedRecordsAndClearFreesThem) {
  FlashBench bench;
  Volume v(&bench);
  ASSERT_NE(v->ost, nullptr);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v->ost[i].mode, 0);
    EXPECT_EQ(v->ost[i].curr_link, nullptr);
    EXPECT_EQ(v->ost[i].position, 0u);
  }
  // A stream still open for writing is closed (its close's outcome is not
  // examined) and the table goes.
  v->ost[2].mode = kvtest::kNewFileStream;
  INT_OST_Clear(v.instance(), v.get());
  EXPECT_EQ(v->ost, nullptr);
  ASSERT_EQ(INT_OST_Init(v.get(), 5), 0u);
  ASSERT_NE(v->ost, nullptr);
  EXPECT_TRUE(NoLockHeld(v.get()));

  kvtest::ScopedOsHooks hooks;
  g_OS_Hooks.allocate = [](uint32_t) -> void* { return nullptr; };
  EXPECT_EQ(INT_OST_Init(v.get(), 3), MFM_ERR_NO_MEMORY);
  EXPECT_EQ(v->ost, nullptr);
}

TEST(FfsStreamTable, ABusyRecordStopsTheClearAndKeepsTheTable) {
  FlashBench bench;
  Volume v(&bench);
  v->ost[1].mode = MFM_STREAM_BUSY | MFM_STREAM_READ;
  const std::string log = FfsLogOf([&] { INT_OST_Clear(v.instance(), v.get()); });
  EXPECT_TRUE(
      IsErrorLine(log, MFM_INT_OST_SOURCE, "INT_OST_Clear", "MFM_OpenStreamTable call failed."));
  EXPECT_NE(v->ost, nullptr);
  v->ost[1].mode = 0;
}

TEST(FfsStreamTable, WithoutAContext) {
  std::string log = FfsLogOf([] { EXPECT_EQ(INT_OST_Init(nullptr, 3), MFM_ERR_NO_CONTEXT); });
  EXPECT_TRUE(IsErrorLine(log, MFM_INT_OST_SOURCE, "INT_OST_Init", "MFM_Context is NULL."));
  log = FfsLogOf([] { INT_OST_Clear(nullptr, nullptr); });
  EXPECT_TRUE(IsErrorLine(log, MFM_INT_OST_SOURCE, "INT_OST_Clear", "MFM_Context is NULL."));
}

// A file of [0, 48) information, [48, 1048) and [1048, 1548): each stream
// open for reading or writing the file gets the link that holds its
// position and that link's start; streams of other files and records not
// open yet keep their cursors.
TEST(FfsStreamTable, ResyncGivesEachOpenStreamTheLinkHoldingItsPosition) {
  FlashBench bench;
  Volume v(&bench);
  uint16_t id = 0;
  MFM_DLT_ENTRY* entry = v.CreateFile("f", MFM_ROOT_DIR_ID, 0, &id);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(v.Write(entry, kvtest::kNewFileStream, kInfo, std::vector<uint8_t>(1000, 1)), 0u);
  ASSERT_EQ(v.Write(entry, kvtest::kNewFileStream, 1048, std::vector<uint8_t>(500, 2)), 0u);
  const std::vector<MFM_LINK*> links = kvtest::Links(entry->head_link);
  ASSERT_EQ(links.size(), 3u);
  MFM_LINK stale{};

  struct Case {
    const char* name;
    uint8_t mode;
    uint16_t dlt_id;
    uint32_t position;
    MFM_LINK* link;
    uint32_t link_offset;
  };
  const std::vector<Case> cases = {
      {"inside the file information", MFM_STREAM_READ, id, 10, links[0], 0},
      {"at the start of the data", MFM_STREAM_READ | MFM_STREAM_WRITE, id, 48, links[1], 48},
      {"inside the second fragment", MFM_STREAM_READ, id, 1300, links[2], 1048},
      {"at the end of file", MFM_STREAM_READ, id, 1548, nullptr, 1548},
      {"beyond the end of file", MFM_STREAM_READ, id, 4000, nullptr, 1548},
      {"open for writing only", kvtest::kExistingFileStream, id, 1300, links[2], 1048},
      {"a new file open for writing", kvtest::kNewFileStream, id, 100, links[1], 48},
      {"an open in progress", MFM_STREAM_RESERVED, id, 1300, &stale, 7},
      {"another file's", MFM_STREAM_READ, static_cast<uint16_t>(id + 1), 1300, &stale, 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MFM_OST_ENTRY& stream = v->ost[0];
    stream = MFM_OST_ENTRY{};
    stream.mode = k.mode;
    stream.dlt_id = k.dlt_id;
    stream.position = k.position;
    stream.curr_link = &stale;
    stream.curr_link_offset = 7;
    INT_OST_ResyncStreams(v.get(), id, entry);
    EXPECT_EQ(stream.curr_link, k.link);
    EXPECT_EQ(stream.curr_link_offset, k.link_offset);
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
  v->ost[0] = MFM_OST_ENTRY{};

  // A file without links: no cursor link, offset 0 for a stream inside it.
  MFM_DLT_ENTRY empty{};
  empty.total_size = 48;
  v->ost[1].mode = MFM_STREAM_READ;
  v->ost[1].dlt_id = 9;
  v->ost[1].position = 5;
  v->ost[1].curr_link = &stale;
  INT_OST_ResyncStreams(v.get(), 9, &empty);
  EXPECT_EQ(v->ost[1].curr_link, nullptr);
  EXPECT_EQ(v->ost[1].curr_link_offset, 0u);
  v->ost[1] = MFM_OST_ENTRY{};
}

}  // namespace

}  // namespace stream_table_test
