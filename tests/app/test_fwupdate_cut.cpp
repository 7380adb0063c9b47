// Power cuts of the simulated camera's flash during a forced FPGA1 update:
// a cut at every changing flash operation of the run, then a second run.
// Every cut leaves the partition table readable and the files no update
// touches byte-identical, except a cut inside the table's own rewrite (the
// file-access layer keeps one copy of the table); after every other cut the
// second run programs the new image.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/app/fwupdate_test_support.h"
#include "tests/support/soak.h"

namespace {

using kvapptest::RunJob;
using kvfwtest::Bytes;
using kvfwtest::SimulatedCameraUpdate;

constexpr size_t kImageSize = 0x2000;

bool InTable(const SimulFlashOperation& op) { return op.address < kvfwtest::kTableSize; }

bool In(const SimulFlashOperation& op, const kvfwtest::FlashPartition& p) {
  return op.address >= p.base && op.address < uint64_t{p.base} + p.maximum;
}

// Where an operation lands: 0 the table, 1 the FPGA1 file, 2 the log, 3
// anything else.
int RegionOf(const SimulFlashOperation& op) {
  if (InTable(op)) return 0;
  if (In(op, kvfwtest::kFpga1)) return 1;
  if (In(op, kvfwtest::kLog)) return 2;
  return 3;
}

// The phase of the run an operation belongs to: 0 the log lines before the
// image is programmed, 1 the programming (up to the next log write), 2 the
// log lines after it.
std::vector<int> PhasesOf(const std::vector<SimulFlashOperation>& operations) {
  std::vector<int> phases;
  int phase = 0;
  for (const SimulFlashOperation& op : operations) {
    const int region = RegionOf(op);
    if (phase == 0 && region == 1) phase = 1;
    if (phase == 1 && region == 2) phase = 2;
    phases.push_back(phase);
  }
  return phases;
}

// The cuts of the campaign. Under CTest: the first cut of every kind (an
// erase or a write, of the table, the FPGA1 file or the log) and the first
// cut of every phase of the run; soaking, every operation of the run.
std::vector<size_t> CampaignCuts(const std::vector<SimulFlashOperation>& operations) {
  std::vector<size_t> cuts;
  if (kvtest::Soaking()) {
    for (size_t cut = 0; cut < operations.size(); ++cut) cuts.push_back(cut);
    return cuts;
  }
  const std::vector<int> phases = PhasesOf(operations);
  std::set<std::pair<int, bool>> kinds;
  std::set<int> phases_met;
  for (size_t cut = 0; cut < operations.size(); ++cut) {
    const bool new_kind = kinds.insert({RegionOf(operations[cut]), operations[cut].erase}).second;
    const bool new_phase = phases_met.insert(phases[cut]).second;
    if (new_kind || new_phase) cuts.push_back(cut);
  }
  return cuts;
}

// The campaign is split into shards (the nth cut of the campaign belongs to
// shard n % kShards) so that each test stays short: under CTest the run's 20
// operations give seven cuts, one a shard.
constexpr size_t kShards = 7;

class FwUpdateCut : public SimulatedCameraUpdate {
 protected:
  void SetUp() override {
    file_ = GoodFile(plain_);
    // The camera scan of each run skips the bandwidth measurement: seconds
    // of streaming per run that write nothing to the flash (the update tests
    // of the simulated camera run one full scan).
    words_ = {"-offline", "-disable_bw", "-fw-prog-force", "FPGA1", "-fw-file", "FPGA1", file_};
    // The operations of an uncut run are the same for every test of the
    // process: the first test to need them runs the update once to learn
    // them.
    static std::vector<SimulFlashOperation> learned;
    if (learned.empty()) {
      Simul_File_TraceOperations();
      std::string output;
      const int code = RunJob(words_, &output);
      std::vector<SimulFlashOperation> traced = Simul_File_TracedOperations();
      Simul_File_StopTrace();
      ASSERT_EQ(0, code) << output;
      learned = std::move(traced);
      WriteFlash(Fresh());
    }
    operations_ = learned;
    ASSERT_FALSE(operations_.empty());
    size_t on_table = 0;
    for (const SimulFlashOperation& op : operations_) on_table += InTable(op) ? 1 : 0;
    ASSERT_GT(on_table, 0u) << "the run rewrites the table";
    ASSERT_LT(on_table, operations_.size());
  }

  // The image every cut run starts from (made once).
  static const std::string& Fresh() {
    static const std::string fresh = kvfwtest::FreshFlashImage();
    return fresh;
  }

  // Runs the update with the cut at the operation; true when the cut was
  // met.
  bool RunWithCut(size_t cut) {
    WriteFlash(Fresh());
    Simul_File_CutAt(cut);
    std::string output;
    RunJob(words_, &output);
    const std::vector<SimulFlashOperation> trace = Simul_File_TracedOperations();
    Simul_File_StopTrace();
    return trace.size() > cut && trace[cut].cut;
  }

  const Bytes plain_ = fwtest::Pattern(kImageSize, 61);
  std::string file_;
  std::vector<std::string> words_;
  std::vector<SimulFlashOperation> operations_;
};

class FwUpdateCutShard : public FwUpdateCut, public ::testing::WithParamInterface<size_t> {};

TEST_P(FwUpdateCutShard, EveryCutLeavesTheOtherFilesAndASecondRunProgramsTheImage) {
  const std::vector<size_t> cuts = CampaignCuts(operations_);
  // The run erases and writes the table, the FPGA1 file and the log, in
  // three phases, so the short campaign cuts each of those once.
  const std::vector<int> phases = PhasesOf(operations_);
  std::set<std::pair<int, bool>> kinds;
  for (const SimulFlashOperation& op : operations_) kinds.insert({RegionOf(op), op.erase});
  ASSERT_EQ(6u, kinds.size());
  ASSERT_EQ(2, phases.back()) << "the run writes the log after the programming";
  for (size_t n = GetParam(); n < cuts.size(); n += kShards) {
    const size_t cut = cuts[n];
    SCOPED_TRACE("cut at operation " + std::to_string(cut) + " of " +
                 std::to_string(operations_.size()));
    EXPECT_TRUE(RunWithCut(cut)) << "the cut was not met: the run changed its steps";

    const std::string image = Flash();
    if (!kvfwtest::TableIntact(image)) {
      EXPECT_TRUE(InTable(operations_[cut])) << "a cut outside the table's rewrite lost it";
      continue;
    }
    for (const kvfwtest::FlashPartition& p : {kvfwtest::kCpu1, kvfwtest::kUser}) {
      EXPECT_EQ(kvfwtest::PartitionBytes(Fresh(), p, p.maximum), kvfwtest::PartitionBytes(image, p, p.maximum))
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
      EXPECT_EQ(kvfwtest::PartitionBytes(Fresh(), p, p.maximum), kvfwtest::PartitionBytes(after, p, p.maximum))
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
