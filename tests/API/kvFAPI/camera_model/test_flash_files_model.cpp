// Camera flash files through the parameter model over a fake camera with
// files: the file table, the present-file list and its ids, selection by
// name and id, sizes and partition figures, whole-file reads and writes.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "model_fixture.h"

namespace {

using modeltest::ModelFixture;

// Short names for the fake's own constants, so tests and fake cannot disagree about the features.
constexpr uint32_t kFileSelector = FakeCameraFiles::kFileSelector;
constexpr uint32_t kFileSize = FakeCameraFiles::kFileSize;
// Target of ffs_file_offset, checked in the last test.
constexpr uint32_t kFileAccessOffset = 0x273590;

// Failures in the file access code carry a different source name from other model errors, so these
// tests build the expected line here. The operation is the method that reports the failure.
std::string FileAccessLine(const std::string& operation) {
  return "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/kg_model_file_access " +
         operation + "/Line:0\n";
}

// Byte i is first + 7 * i, cut to eight bits: Bytes(4, 1) gives 1, 8, 15, 22. As 7 is odd, the
// pattern repeats only after 256 bytes, so shifted or swapped content shows up in a comparison.
std::vector<uint8_t> Bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}

// An online model over a camera with files. A test adds files by selector, then drives the named
// parameters and looks at the selector writes to see what the model asked of the camera.
class FlashFiles : public ModelFixture {
 protected:
  FlashFiles() { GoOnline(); }

  // The size is the number of bytes the model may read, and the text need not be terminated.
  int32_t SetText(const char* name, const void* bytes, uint32_t size) {
    return KvParamModel_SetParam(model_.get(), &invalid_handle_, name, bytes, &size,
                                 kvTypeString);
  }
  // The terminator is counted in, so "FileSN" goes out as seven bytes. Tests of exact sizes call
  // SetText instead.
  int32_t SetName(const std::string& name) {
    return SetText("ffs_file_name", name.c_str(), static_cast<uint32_t>(name.size() + 1));
  }
  // The buffer starts zeroed, so the returned string ends properly even if a failing read writes
  // nothing.
  std::string Name() {
    char text[kKvParamTextSize] = {};
    uint64_t size = sizeof(text);
    EXPECT_EQ(KV_OK, KvParamModel_GetParam(model_.get(), &invalid_handle_, "ffs_file_name",
                                           text, &size, kvTypeString));
    return text;
  }
  // Asking for the maximum has a side effect the tests rely on: it builds the present-file list
  // when there is none.
  uint32_t IdMax() {
    uint32_t value = 0;
    EXPECT_EQ(KV_OK, Get("ffs_file_id:max", &value, kvTypeInteger));
    return value;
  }
  std::vector<uint32_t> SelectorWrites() const { return WritesTo(kFileSelector); }

  // Members are initialised after the base class and before the constructor body, so the fake is
  // attached to the base's port before the model goes online.
  FakeCameraFiles files_{port_};
};

// ---- the file table ----

TEST(FlashFileTable, NamesFindTheFirstRowsSelectorExactly) {
  // The match is on the whole name: a different case, a trailing space, a mere prefix and the
  // empty string are all refused.
  const struct {
    const char* name;
    int32_t code;
    uint32_t selector;
  } cases[] = {
      {"UserSetDefault", KV_OK, 0},      {"File_EEPROM1_SensDefects", KV_OK, 302},
      {"FileSN", KV_OK, 501},            {"Partition_Table", KV_OK, 0xEEDDCC},
      {"FullFlashContent", KV_OK, 0xEEDDC4}, {"factory-set.xml", KV_OK, 4},
      {"user_sets.xml", KV_OK, 5},       {"FwOperationLog.zip", KV_OK, 703},
      {"filesn", KV_INVALID_ARG, 0},     {"FileSN ", KV_INVALID_ARG, 0},
      {"", KV_INVALID_ARG, 0},           {"File", KV_INVALID_ARG, 0},
  };
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    for (const auto& c : cases) {
      // UserSetDefault has selector 0, so starting from 0 could not tell a found selector from an
      // untouched variable.
      uint32_t selector = 0xDEAD;
      EXPECT_EQ(c.code,
                KvApiToGentlParamModel::GetFGentlFileSelectorFromKvFFSFileName(c.name, &selector))
          << c.name;
      if (c.code == KV_OK) {
        EXPECT_EQ(c.selector, selector) << c.name;
      }
    }
  });
  // The loop ran with the log off, so the message for an unknown name is checked separately here.
  const std::string log = kvtest::LoggedAt(0, [] {
    uint32_t selector = 0;
    KvApiToGentlParamModel::GetFGentlFileSelectorFromKvFFSFileName("nope", &selector);
  });
  EXPECT_NE(std::string::npos,
            log.find("GetFGentlFileSelectorFromKvFFSFileName error: unknown filename "
                     "selected:nope\n"));
}

// Row numbers matter beyond this test, because the present-file ids are stored per row. Moving a
// row changes which id a file gets.
TEST(FlashFileTable, HoldsTheThirtyEightFilesWithTerminatedNames) {
  ASSERT_EQ(38u, KvApiToGentlParamModel::kFFSFileCount);
  const auto& table = KvApiToGentlParamModel::FFSFileSelectorTable;
  for (const auto& row : table) {
    // strnlen returns the full array size when it meets no terminator, so a strictly smaller
    // result proves the name ends inside its array.
    EXPECT_LT(strnlen(row.name, sizeof(row.name)), sizeof(row.name)) << row.name;
  }
  EXPECT_STREQ("UserSetDefault", table[0].name);
  EXPECT_STREQ("UserSetFactory", table[20].name);
  EXPECT_STREQ("factory-set.xml", table[34].name);
  // Rows 34 and 35 are second names for the files of rows 20 and 21. A lookup from selector to
  // name therefore has two candidates.
  EXPECT_EQ(table[20].selector, table[34].selector);
  EXPECT_EQ(table[21].selector, table[35].selector);
  EXPECT_STREQ("FwOperationLog.zip", table[37].name);
}

// ---- the present-file list ----

TEST_F(FlashFiles, RowsZeroFourAndTenPresentGetIdsZeroToTwo) {
  // Selectors 0, 101 and 301 belong to rows 0, 4 and 10. Present files are numbered in table order
  // without gaps, and 0xFF marks an absent row.
  files_.Add(0, Bytes(10, 1));
  files_.Add(101, Bytes(20, 2));
  files_.Add(301, Bytes(5, 3));
  EXPECT_EQ(2u, IdMax());
  ASSERT_EQ(3u, model_->ffs_present_count);
  for (uint32_t row = 0; row < KvApiToGentlParamModel::kFFSFileCount; ++row) {
    const uint8_t expected = row == 0 ? 0 : row == 4 ? 1 : row == 10 ? 2 : 0xFF;
    EXPECT_EQ(expected, model_->ffs_present_ids[row]) << "row " << row;
  }

  // With three files the ids run from 0 to 2, so 3 is the first one outside.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("ffs_file_id", 3));
  port_.ClearWrites();
  EXPECT_EQ(KV_OK, SetInt("ffs_file_id", 1));
  // A single write means that the id was resolved from the existing list; a rebuild would have
  // probed every row again.
  EXPECT_EQ(std::vector<uint32_t>{101}, SelectorWrites());
  EXPECT_EQ("File_FW_CPU1", Name());
  int32_t id = -1;
  EXPECT_EQ(KV_OK, GetInt("ffs_file_id", &id));
  EXPECT_EQ(1, id);
  EXPECT_EQ(KV_OK, SetInt("ffs_file_id", 2));
  EXPECT_EQ("File_EEPROM1", Name());
}

TEST_F(FlashFiles, AFileWhoseSelectorIsAcceptedButIsEmptyIsAbsent) {
  files_.Add(0, Bytes(10, 1));
  // The camera accepts this selector but reports size 0. Presence needs both an accepted selector
  // and a non-zero size.
  files_.Add(501, {});
  EXPECT_EQ(0u, IdMax());
  EXPECT_EQ(0, model_->ffs_present_ids[0]);
  EXPECT_EQ(0xFF, model_->ffs_present_ids[14]);
}

// The maximum is the count minus one, which for zero files is 0xFFFFFFFF in 32 bits. A caller must
// not take it for a usable id.
TEST_F(FlashFiles, WithoutFilesTheMaximumIsAllOnesAndEveryIdIsRefused) {
  EXPECT_EQ(0xFFFFFFFFu, IdMax());
  // All three ids lie inside the 0 to 100 that the message prints, so the refusal comes from the
  // empty list and not from those bounds.
  for (int32_t id : {0, 1, 37}) {
    std::string log;
    log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("ffs_file_id", id)); });
    EXPECT_NE(std::string::npos,
              log.find("kvSetParam Error: parameter ffs_file_id value " + std::to_string(id) +
                       " is out of range (0:100)\n"))
        << log;
  }
  // The refused ids must not stick: the cached id is still 0, while the -1 shows that the read did
  // fill the variable.
  int32_t cached = -1;
  EXPECT_EQ(KV_OK, GetInt("ffs_file_id", &cached));
  EXPECT_EQ(0, cached);
}

TEST_F(FlashFiles, TheIdOfRowThirtyFourStoresTheFirstNameOfItsSelector) {
  // Selector 4 serves rows 20 and 34: both are present.
  files_.Add(4, Bytes(3, 9));
  // One file gives two ids, because both rows of selector 4 find it when they are probed.
  EXPECT_EQ(1u, IdMax());
  EXPECT_EQ(0, model_->ffs_present_ids[20]);
  EXPECT_EQ(1, model_->ffs_present_ids[34]);
  port_.ClearWrites();
  EXPECT_EQ(KV_OK, SetInt("ffs_file_id", 1));
  EXPECT_EQ(std::vector<uint32_t>{4}, SelectorWrites());
  // Id 1 stands for row 34, but the name is looked up by selector and the search ends at row 20.
  // The stored name thus differs from the row chosen.
  EXPECT_EQ("UserSetFactory", Name());
}

// No maximum is read beforehand, so the count goes from 0 to 2 through the id set alone.
TEST_F(FlashFiles, TheFirstIdSetBuildsTheListWhenItIsEmpty) {
  files_.Add(1, Bytes(4, 1));
  files_.Add(2, Bytes(4, 2));
  ASSERT_EQ(0u, model_->ffs_present_count);
  EXPECT_EQ(KV_OK, SetInt("ffs_file_id", 1));
  EXPECT_EQ(2u, model_->ffs_present_count);
  EXPECT_EQ("UserSet2", Name());
}

TEST_F(FlashFiles, ARebuildGivesTheCameraItsSelectionBack) {
  files_.Add(0, Bytes(4, 1));
  files_.Add(501, Bytes(8, 2));
  files_.Select(501);
  EXPECT_EQ(1u, IdMax());
  const std::vector<uint32_t> writes = SelectorWrites();
  // A rebuild writes the selector once for each of the 38 rows and once more to restore the old
  // selection, 39 writes in all.
  ASSERT_EQ(KvApiToGentlParamModel::kFFSFileCount + 1, writes.size());
  EXPECT_EQ(501u, writes.back());
  uint32_t selected = 0;
  // Reading the register directly confirms the camera's own state, not just the last write that
  // was sent.
  EXPECT_EQ(KV_OK, model_->gentl_.GetReg(kFileSelector, &selected));
  EXPECT_EQ(501u, selected);
}

// File 0 is present, but its size cannot be read. The rebuild must end with an empty list instead
// of a partial one, and still give the camera its selection back.
TEST_F(FlashFiles, AFailingSizeReadEndsTheRebuildWithTheSelectionRestored) {
  files_.Add(0, Bytes(4, 1));
  files_.Add(501, Bytes(8, 2));
  files_.Select(501);
  port_.Fail(kFileSize, GC_ERR_IO);
  std::string log;
  int32_t result = KV_OK;
  log = Logged([&] { result = model_->UpdateFilesListId(); });
  EXPECT_NE(KV_OK, result);
  EXPECT_EQ(0u, model_->ffs_present_count);
  EXPECT_EQ(0xFF, model_->ffs_present_ids[0]);
  ASSERT_FALSE(SelectorWrites().empty());
  EXPECT_EQ(501u, SelectorWrites().back());
  EXPECT_NE(std::string::npos, log.find(FileAccessLine("GetFFSFileSize"))) << log;
}

// A list that could not be built is not a list of no files: the maximum
// and the first id set answer the camera's failure, not "no file" (all
// ones) or "out of range".
TEST_F(FlashFiles, ARebuildThatFailsOnTheCameraAnswersItsFailure) {
  // The expected result is the camera's code after translation, the same for both parameters.
  const int32_t io = GenTLCodeToKvApi(GC_ERR_IO);
  // The two cases fail at different stages: reading the current selection, before any probe, and
  // reading a size during the probes. The operation in the log tells them apart.
  const struct {
    const char* what;
    uint32_t failing;
    const char* operation;
  } cases[] = {
      {"the selection cannot be read", kFileSelector, "UpdateFilesListId"},
      {"a file size cannot be read", kFileSize, "GetFFSFileSize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files_.Add(0, Bytes(4, 1));
    files_.Add(501, Bytes(8, 2));
    // The first case ends with a complete list. Emptying it makes the calls of the second case
    // build one again and meet the failure.
    model_->ffs_present_count = 0;
    port_.Fail(c.failing, GC_ERR_IO);

    uint32_t max = 0x1234;
    std::string log = Logged([&] { EXPECT_EQ(io, Get("ffs_file_id:max", &max, kvTypeInteger)); });
    EXPECT_NE(std::string::npos, log.find(FileAccessLine(c.operation))) << log;
    EXPECT_EQ(0u, model_->ffs_present_count);

    // A known id is set here, so that the check after the failed set can show it was kept.
    model_->ffs_file_id.value = 0;
    log = Logged([&] { EXPECT_EQ(io, SetInt("ffs_file_id", 1)); });
    EXPECT_EQ(std::string::npos, log.find("out of range")) << log;
    EXPECT_NE(std::string::npos, log.find(FileAccessLine(c.operation))) << log;
    EXPECT_EQ(0, model_->ffs_file_id.value);

    // Once the camera answers again, the same calls find the files.
    port_.ClearFailures();
    // The failed attempts must leave nothing behind that blocks a later one. File 501 is the
    // second present file, hence id 1 and the name FileSN.
    EXPECT_EQ(1u, IdMax());
    EXPECT_EQ(KV_OK, SetInt("ffs_file_id", 1));
    EXPECT_EQ("FileSN", Name());
  }
  // Offline there is no camera to read: an empty list, as without files.
  model_->online = 0;
  model_->ffs_present_count = 0;
  port_.Fail(kFileSelector, GC_ERR_IO);
  uint32_t max = 0;
  // The selector still fails here, but the offline calls do not report it: the maximum succeeds
  // with the value for no files, and even id 0 is refused.
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(KV_OK, Get("ffs_file_id:max", &max, kvTypeInteger));
    EXPECT_EQ(KV_INVALID_ARG, SetInt("ffs_file_id", 0));
  });
  EXPECT_EQ(0xFFFFFFFFu, max);
}

// The id is put straight into the record, past the range check of the set. With one file, 2 is too
// high and becomes 0; with two files, 1 is valid and a rebuild keeps it.
TEST_F(FlashFiles, AnIdNoLongerPresentFallsBackToZero) {
  files_.Add(0, Bytes(4, 1));
  files_.Select(0);
  model_->ffs_file_id.value = 2;
  EXPECT_EQ(KV_OK, model_->UpdateFilesListId());
  EXPECT_EQ(0, model_->ffs_file_id.value);
  model_->ffs_file_id.value = 0;
  files_.Add(1, Bytes(4, 1));
  model_->ffs_file_id.value = 1;
  EXPECT_EQ(KV_OK, model_->UpdateFilesListId());
  EXPECT_EQ(1, model_->ffs_file_id.value);
}

// The probes silence only the probing thread: another thread's message
// gets through, and a trace level it sets meanwhile stays. The camera has
// only file 0; its first probe logs from both threads.
class FlashFileProbes : public ModelFixture {
 protected:
  // No fake file store is attached in this fixture, which leaves the selector's write handler free
  // for the test's own.
  FlashFileProbes() { GoOnline(); }
};

TEST_F(FlashFileProbes, ProbesSilenceOnlyTheirOwnThread) {
  uint8_t level_in_probe = 0xEE;
  uint8_t probe_quiet = 0;
  // Selector 0 is written twice, by the first probe and by the restoring write at the end. The
  // flag limits the messages and the extra thread to the first.
  bool first = true;
  // The handler runs inside the model's own write, on the probing thread, so it sees the logging
  // state exactly as it is during a probe.
  port_.OnWrite(kFileSelector, [&](const uint8_t* bytes, size_t) -> GC_ERROR {
    uint32_t selector = 0;
    std::memcpy(&selector, bytes, sizeof(selector));
    if (first && selector == 0) {
      first = false;
      // The level must still read as trace here: the silence comes from a flag of the thread, not
      // from lowering the level that all threads share.
      level_in_probe = TraceLevel;
      probe_quiet = kvAPI_LogIsQuiet();
      KV_LOG(KV_DL_FATAL, "message of the probing thread\n");
      // Joining inside the handler guarantees that the other thread logs and changes the level
      // while the first one is still quiet.
      std::thread other([] {
        KV_LOG(KV_DL_FATAL, "message of another thread\n");
        SetTraceLevel(KV_DL_ERROR);
      });
      other.join();
    }
    // Every other selector is refused, so row 0 is the only file found.
    return selector == 0 ? GC_ERR_SUCCESS : GC_ERR_INVALID_ID;
  });
  // A non-zero size makes file 0 count as present, and selection 0 is what the rebuild later
  // restores.
  port_.Set<uint32_t>(kFileSize, 4);
  port_.Set<uint32_t>(kFileSelector, 0);
  uint8_t level_after = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(KV_OK, model_->UpdateFilesListId());
    level_after = TraceLevel;
    KV_LOG(KV_DL_FATAL, "message after the probes\n");
  });
  EXPECT_EQ(KV_DL_TRACE, level_in_probe);
  EXPECT_EQ(1, probe_quiet);
  // The rebuild began at trace level. Saving the level and putting it back afterwards would undo
  // the other thread's change and show trace here.
  EXPECT_EQ(KV_DL_ERROR, level_after);
  EXPECT_EQ(std::string::npos, log.find("message of the probing thread")) << log;
  EXPECT_NE(std::string::npos, log.find("message of another thread")) << log;
  EXPECT_NE(std::string::npos, log.find("message after the probes")) << log;
  // The quiet flag has to be cleared after the probes, or this thread would stay silent for the
  // rest of the process.
  EXPECT_EQ(0, kvAPI_LogIsQuiet());
}

// ---- selection by name ----

TEST_F(FlashFiles, OnlineANameSelectsItsFileAndAWrongCaseKeepsTheOldName) {
  files_.Add(501, Bytes(8, 2));
  files_.Add(0xEEDDCC, Bytes(8, 2));
  EXPECT_EQ(KV_OK, SetName("FileSN"));
  EXPECT_EQ(std::vector<uint32_t>{501}, SelectorWrites());
  EXPECT_EQ("FileSN", Name());

  port_.ClearWrites();
  EXPECT_EQ(KV_INVALID_ARG, SetName("filesn"));
  // The table lookup refuses the name first, so the camera never hears of it.
  EXPECT_TRUE(SelectorWrites().empty());
  EXPECT_EQ("FileSN", Name());

  // A table name the camera has no file for: the selector write's code.
  EXPECT_NE(KV_OK, SetName("UserSet3"));
  // The name is replaced only once the selector write has succeeded, so the stored name and the
  // camera's selection stay in step.
  EXPECT_EQ("FileSN", Name());

  EXPECT_EQ(KV_OK, SetName("Partition_Table"));
  EXPECT_EQ(0xEEDDCCu, SelectorWrites().back());
  EXPECT_EQ("Partition_Table", Name());
}

// Offline neither the table nor the camera is consulted: a name found in neither is stored as
// given.
TEST_F(FlashFiles, OfflineAnyNameIsStoredWithoutTheCamera) {
  model_->online = 0;
  EXPECT_EQ(KV_OK, SetName("no such file"));
  EXPECT_EQ("no such file", Name());
  EXPECT_TRUE(SelectorWrites().empty());
}

TEST_F(FlashFiles, ANameIsReadOnlyUpToTheCallersSize) {
  files_.Add(501, Bytes(8, 2));
  // Exactly the six bytes of the name, no terminator after them.
  const std::vector<char> unterminated = {'F', 'i', 'l', 'e', 'S', 'N'};
  // A heap block of exactly six bytes lets a memory checker catch a read of the seventh. It is
  // freed before the name is read back, so the model must hold its own copy.
  auto* heap = new char[unterminated.size()];
  std::memcpy(heap, unterminated.data(), unterminated.size());
  EXPECT_EQ(KV_OK, SetText("ffs_file_name", heap, 6));
  delete[] heap;
  EXPECT_EQ("FileSN", Name());
  EXPECT_EQ(501u, SelectorWrites().back());

  const char longer[] = "FileSNextra";
  // The size cuts the text, not a terminator: six bytes of "FileSNextra" are "FileSN", which is a
  // table name.
  EXPECT_EQ(KV_OK, SetText("ffs_file_name", longer, 6));
  EXPECT_EQ("FileSN", Name());
}

TEST_F(FlashFiles, NullArgumentsAnswerInvalidArgument) {
  std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, model_->SetFFSFileName(nullptr, 4)); });
  EXPECT_NE(std::string::npos,
            log.find("kvAPI error: variable:filename_selected is null  "
                     "in:../API/kvFAPI/camera_model/kg_model_file_access SetFFSFileName/Line:0\n"))
      << log;
  uint64_t length = 8;
  // The other three methods must refuse null as well; for the read, both the buffer and the size
  // are null.
  EXPECT_EQ(KV_INVALID_ARG, model_->GetFFSFileName(nullptr, &length));
  EXPECT_EQ(KV_INVALID_ARG, model_->GetReadFileFFS(nullptr, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, model_->GetWriteFileFFS(nullptr));
}

TEST_F(FlashFiles, TheNameReadPadsAndAnswersItsLength) {
  model_->online = 0;
  ASSERT_EQ(KV_OK, SetName("User2"));
  char buffer[12];
  // Filling with 'x' makes untouched bytes visible. After the call all 12 bytes are accounted for:
  // five of the name and seven zeros, while the length counts just the five.
  std::memset(buffer, 'x', sizeof(buffer));
  uint64_t length = sizeof(buffer);
  EXPECT_EQ(KV_OK, model_->GetFFSFileName(buffer, &length));
  EXPECT_EQ(5u, length);
  EXPECT_EQ(0, std::memcmp(buffer, "User2\0\0\0\0\0\0\0", sizeof(buffer)));
}

// ---- sizes and partitions ----

TEST_F(FlashFiles, TheSizeIsTheCamerasOnlineAndTheCacheOffline) {
  files_.Add(501, Bytes(1234, 2));
  ASSERT_EQ(KV_OK, SetName("FileSN"));
  int32_t size = 0;
  EXPECT_EQ(KV_OK, GetInt("ffs_file_size", &size));
  EXPECT_EQ(1234, size);
  // Online the size belongs to the camera, so a set is refused. Offline the same set goes into the
  // cache.
  EXPECT_EQ(KV_READ_ONLY_PARAM, SetInt("ffs_file_size", 77));

  model_->online = 0;
  EXPECT_EQ(KV_OK, SetInt("ffs_file_size", 77));
  EXPECT_EQ(KV_OK, GetInt("ffs_file_size", &size));
  EXPECT_EQ(77, size);
}

TEST_F(FlashFiles, TheSizeMaximumIsThePartitionWhenItFitsThirtyTwoBits) {
  // The third case needs 33 bits, one step past the second. Instead of a cut-off number the getter
  // then answers the cached maximum of 100, logs a warning and still succeeds.
  const struct {
    uint64_t partition;
    uint32_t expected;
    bool warned;
  } cases[] = {
      {0x10000, 0x10000, false},
      {0xFFFFFFFFull, 0xFFFFFFFFu, false},
      {0x100000000ull, 100, true},  // the cached maximum
      {0x2000000000ull, 100, true},
  };
  for (const auto& c : cases) {
    FakeCameraFiles& files = files_;
    // Adding selector 402 again gives the same file the partition size of this case.
    files.Add(402, Bytes(16, 1), c.partition);
    files.Select(402);
    uint32_t maximum = 0;
    const std::string log = Logged(
        [&] { EXPECT_EQ(KV_OK, Get("ffs_file_size:max", &maximum, kvTypeInteger)); });
    EXPECT_EQ(c.expected, maximum) << c.partition;
    EXPECT_EQ(c.warned,
              log.find("GetFFSFileSize_Max: Partition size is bigger then 32bits of parameter "
                       "value\n") != std::string::npos)
        << log;
  }
  port_.Fail(FakeCameraFiles::kPartitionSize, GC_ERR_IO);
  uint32_t maximum = 0;
  // A partition size that cannot be read is an error, unlike one that is too large; the cached
  // maximum does not stand in for it.
  EXPECT_NE(KV_OK, Get("ffs_file_size:max", &maximum, kvTypeInteger));
}

TEST_F(FlashFiles, PartitionFreeAndUsedAreTheCamerasOnlineAndTheCacheOffline) {
  files_.Add(1001, Bytes(0x300, 1), 0x1000);
  files_.Select(1001);
  int64_t free_bytes = 0;
  int64_t used_bytes = 0;
  EXPECT_EQ(KV_OK, Get("free_ffs_size", &free_bytes, kvTypeInteger64));
  EXPECT_EQ(KV_OK, Get("used_ffs_size", &used_bytes, kvTypeInteger64));
  // Free space is the partition less the file: 0x1000 - 0x300 = 0xD00.
  EXPECT_EQ(0xD00, free_bytes);
  EXPECT_EQ(0x300, used_bytes);

  model_->online = 0;
  // These values differ from the camera's figures, so the reads below can get them only from the
  // cache.
  model_->free_ffs_size.value = 11;
  model_->used_ffs_size.value = 22;
  EXPECT_EQ(KV_OK, Get("free_ffs_size", &free_bytes, kvTypeInteger64));
  EXPECT_EQ(KV_OK, Get("used_ffs_size", &used_bytes, kvTypeInteger64));
  EXPECT_EQ(11, free_bytes);
  EXPECT_EQ(22, used_bytes);
}

// ---- whole-file reads and writes ----

TEST_F(FlashFiles, AReadAnswersTheFileAndItsSize) {
  const std::vector<uint8_t> content = Bytes(300, 5);
  files_.Add(2001, content);
  ASSERT_EQ(KV_OK, SetName("SensCalib"));

  // The :req_buf_size form lets a caller learn the file's size before providing a buffer.
  uint32_t needed = 0;
  uint64_t size = sizeof(needed);
  ASSERT_EQ(KV_OK, KvParamModel_GetParam(model_.get(), &invalid_handle_,
                                         "read_file_ffs:req_buf_size", &needed, &size,
                                         kvTypeString));
  EXPECT_EQ(300u, needed);

  // The size goes in as the buffer's capacity and comes back as the bytes read. The 0xAA at index
  // 300 shows that nothing is written past the end of the file.
  std::vector<uint8_t> buffer(1000, 0xAA);
  size = buffer.size();
  ASSERT_EQ(KV_OK, KvParamModel_GetParam(model_.get(), &invalid_handle_, "read_file_ffs",
                                         buffer.data(), &size, kvTypeString));
  EXPECT_EQ(300u, size);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer.begin()));
  EXPECT_EQ(0xAA, buffer[300]);

  // A shorter buffer gets the beginning of the file.
  std::vector<uint8_t> part(100);
  size = part.size();
  ASSERT_EQ(KV_OK, model_->GetReadFileFFS(part.data(), &size));
  // A short buffer is not an error: the call succeeds with the 100 bytes that fit, and the caller
  // must compare with the required size to notice the rest.
  EXPECT_EQ(100u, size);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), content.begin()));
}

TEST_F(FlashFiles, AWriteThatCreatesAFileRaisesTheIdMaximum) {
  files_.Add(0, Bytes(4, 1));
  // The camera knows this file but it is empty, so it has no id until something is written to it.
  files_.Add(501, {});
  EXPECT_EQ(0u, IdMax());
  // The write parameter carries only content; the name set before it decides which file receives
  // it.
  ASSERT_EQ(KV_OK, SetName("FileSN"));
  const std::vector<uint8_t> serial = Bytes(12, 40);
  EXPECT_EQ(KV_OK, SetText("write_file_ffs", serial.data(), static_cast<uint32_t>(serial.size())));
  EXPECT_EQ(serial, files_.Content(501));
  // The write rebuilt the list.
  EXPECT_EQ(2u, model_->ffs_present_count);
  // The count was checked before this call, so the new file comes from the write itself and not
  // from a rebuild made for the maximum.
  EXPECT_EQ(1u, IdMax());
}

TEST_F(FlashFiles, ARefusedWriteAnswersItsCodeAndRebuildsNothing) {
  // The partition holds 16 bytes, so the 17 written below are one too many.
  files_.Add(402, Bytes(4, 1), 16);
  ASSERT_EQ(KV_OK, SetName("FileUserSpace"));
  // Setting the name wrote the selector. Clearing that write lets the empty list at the end prove
  // that no rebuild followed the refusal.
  port_.ClearWrites();
  const std::vector<uint8_t> too_long = Bytes(17, 1);
  std::string log;
  int32_t result = KV_OK;
  log = Logged([&] {
    result = SetText("write_file_ffs", too_long.data(), static_cast<uint32_t>(too_long.size()));
  });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_INVALID_VALUE), result);
  EXPECT_NE(std::string::npos, log.find(FileAccessLine("SetWriteFileFFS"))) << log;
  EXPECT_EQ(Bytes(4, 1), files_.Content(402));
  EXPECT_TRUE(SelectorWrites().empty());
}

// A read of the write parameter gets a distinct code and its own message, though name, buffer and
// size are all valid.
TEST_F(FlashFiles, ReadingTheWriteParameterIsNotSupported) {
  char buffer[16] = {};
  uint64_t size = sizeof(buffer);
  std::string log = Logged([&] {
    EXPECT_EQ(KV_NOT_SUPPORTED, KvParamModel_GetParam(model_.get(), &invalid_handle_,
                                                      "write_file_ffs", buffer, &size,
                                                      kvTypeString));
  });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetWriteFileFFS Error: Using Get WriteFileFFS not "
                     "supported\n"))
      << log;
}

// The offset and the key of file accesses go to their features online and
// are cached; offline the cache answers.
TEST_F(FlashFiles, OffsetAndKeyGoToTheirFeatures) {
  const struct {
    const char* name;
    uint32_t feature;
  } cases[] = {{"ffs_file_offset", kFileAccessOffset}, {"ffs_access_key", FGenTL_FID_FileAccessKey}};
  for (const auto& c : cases) {
    // Each pass ends offline, so the second parameter has to be brought online again.
    model_->online = 1;
    EXPECT_EQ(KV_OK, SetInt(c.name, 64)) << c.name;
    ASSERT_FALSE(WritesTo(c.feature).empty()) << c.name;
    EXPECT_EQ(64u, WritesTo(c.feature).back()) << c.name;
    // The camera's value is changed behind the model's back. Reading 96 online therefore proves
    // that the camera was asked and not the cache, which holds 64.
    port_.Set<int32_t>(c.feature, 96);
    int32_t value = 0;
    EXPECT_EQ(KV_OK, GetInt(c.name, &value));
    EXPECT_EQ(96, value) << c.name;
    model_->online = 0;
    EXPECT_EQ(KV_OK, GetInt(c.name, &value));
    // The cache still holds the 64 that was set: the online read of 96 did not replace it.
    EXPECT_EQ(64, value) << c.name;
  }
}

}  // namespace
