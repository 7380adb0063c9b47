// Power cuts of the simulated camera's flash during a forced FPGA1 update:
// a cut at every changing flash operation of the run, then a second run.
// Every cut leaves the partition table readable and the files no update
// touches byte-identical, except a cut inside the table's own rewrite (the
// file-access layer keeps one copy of the table); after every other cut the
// second run programs the new image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/fwupdate_test_support.h"

namespace {

using kvapptest::RunJob;
using kvfwtest::Bytes;
using kvfwtest::SimulatedCameraUpdate;

constexpr size_t kImageSize = 0x2000;

bool InTable(const SimulFlashOperation& op) { return op.address < kvfwtest::kTableSize; }

// The campaign is split into shards (cut n belongs to shard n % kShards) so
// that each test stays short; every shard first runs the update once
// without a cut to learn the operations.
constexpr size_t kShards = 4;

class FwUpdateCut : public SimulatedCameraUpdate {
 protected:
  void SetUp() override {
    file_ = GoodFile(plain_);
    words_ = {"-offline", "-fw-prog-force", "FPGA1", "-fw-file", "FPGA1", file_};
    Simul_File_TraceOperations();
    std::string output;
    ASSERT_EQ(0, RunJob(words_, &output)) << output;
    operations_ = Simul_File_TracedOperations();
    Simul_File_StopTrace();
    ASSERT_FALSE(operations_.empty());
    size_t on_table = 0;
    for (const SimulFlashOperation& op : operations_) on_table += InTable(op) ? 1 : 0;
    ASSERT_GT(on_table, 0u) << "the run rewrites the table";
    ASSERT_LT(on_table, operations_.size());
  }

  // Runs the update with the cut at the operation; true when the cut was
  // met.
  bool RunWithCut(size_t cut) {
    WriteFlash(fresh_);
    Simul_File_CutAt(cut);
    std::string output;
    RunJob(words_, &output);
    const std::vector<SimulFlashOperation> trace = Simul_File_TracedOperations();
    Simul_File_StopTrace();
    return trace.size() > cut && trace[cut].cut;
  }

  const Bytes plain_ = fwtest::Pattern(kImageSize, 61);
  const std::string fresh_ = kvfwtest::FreshFlashImage();
  std::string file_;
  std::vector<std::string> words_;
  std::vector<SimulFlashOperation> operations_;
};

class FwUpdateCutShard : public FwUpdateCut, public ::testing::WithParamInterface<size_t> {};

TEST_P(FwUpdateCutShard, EveryCutLeavesTheOtherFilesAndASecondRunProgramsTheImage) {
  for (size_t cut = GetParam(); cut < operations_.size(); cut += kShards) {
    SCOPED_TRACE("cut at operation " + std::to_string(cut) + " of " +
                 std::to_string(operations_.size()));
    EXPECT_TRUE(RunWithCut(cut)) << "the cut was not met: the run changed its steps";

    const std::string image = Flash();
    if (!kvfwtest::TableIntact(image)) {
      EXPECT_TRUE(InTable(operations_[cut])) << "a cut outside the table's rewrite lost it";
      continue;
    }
    for (const kvfwtest::FlashPartition& p : {kvfwtest::kCpu1, kvfwtest::kUser}) {
      EXPECT_EQ(kvfwtest::PartitionBytes(fresh_, p, p.maximum), kvfwtest::PartitionBytes(image, p, p.maximum))
          << p.name;
      EXPECT_EQ(static_cast<int64_t>(p.saved), kvfwtest::SavedSize(image, p.id)) << p.name;
    }

    // Power again, and the same update once more.
    std::string second;
    EXPECT_EQ(0, RunJob(words_, &second)) << second;
    const std::string after = Flash();
    EXPECT_EQ(static_cast<int64_t>(kImageSize), kvfwtest::SavedSize(after, kvfwtest::kFpga1.id));
    EXPECT_TRUE(fwtest::AsText(plain_) == kvfwtest::PartitionBytes(after, kvfwtest::kFpga1, kImageSize))
        << "the second run did not program the image";
    for (const kvfwtest::FlashPartition& p : {kvfwtest::kCpu1, kvfwtest::kUser}) {
      EXPECT_EQ(kvfwtest::PartitionBytes(fresh_, p, p.maximum), kvfwtest::PartitionBytes(after, p, p.maximum))
          << p.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FwUpdateCutShard, ::testing::Range<size_t>(0, kShards));

// The one-copy table has a window: a cut in the middle of writing its text
// loses it (the table's erase met by the cut erases nothing and keeps it).
TEST_F(FwUpdateCut, ACutWhileTheTableTextIsWrittenLosesTheTable) {
  size_t table_write = operations_.size();
  size_t table_erase = operations_.size();
  for (size_t i = 0; i < operations_.size(); ++i) {
    if (!InTable(operations_[i])) continue;
    if (operations_[i].erase && table_erase == operations_.size()) table_erase = i;
    if (!operations_[i].erase && operations_[i].length > 8) {
      table_write = i;
      break;
    }
  }
  ASSERT_LT(table_erase, operations_.size());
  ASSERT_LT(table_write, operations_.size());
  ASSERT_TRUE(RunWithCut(table_write));
  EXPECT_FALSE(kvfwtest::TableIntact(Flash()));
  ASSERT_TRUE(RunWithCut(table_erase));
  EXPECT_TRUE(kvfwtest::TableIntact(Flash()));
}

}  // namespace
