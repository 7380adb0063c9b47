// Sensor modes of the third-generation API: the downsample tables by model
// id, the mode list, the mode application with its format rule, region and
// completion wait, the LUT set-up, the minimum bandwidth and the automatic
// bandwidth limit. The camera is a legacy context on the fake USB bus with
// the recording test family in its function table.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3Modes.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace {

using kvtest::RecordingFamily;

// Table rows by meaning: binning of any tap row, binning of tap row n at
// 1 + n, skipping of any tap row at 6, skipping of tap row n at 7 + n.
constexpr uint8_t kBAny = 0, kB1 = 2, kB2 = 3, kB4 = 5;
// Tap row 3 has no constant: 1 + 3 = 4 and 7 + 3 = 10 are rows that stay at kNone in each expected
// grid below, as do rows 1 and 7, which would belong to a tap row 0.
constexpr uint8_t kSAny = 6, kS1 = 8, kS2 = 9, kS4 = 11;
constexpr uint8_t kNone = 0xFF;

// Opens one fake camera per test and keeps three views of it: the handle, the state block the mode
// code fills, and the camera whose function table is replaced by the recording family. Tests
// usually overwrite the state block with FreshState, call one function directly, then compare the
// block and the recorded calls.
class Kv3Modes : public ::testing::Test {
 protected:
  static constexpr uint32_t kSerial = 0x00C0DE18;

  void SetUp() override {
    // The camera has to be on the fake bus before the open, which looks it up by this serial
    // number.
    scope_.Add(kSerial, fake_usb::Scope::kKnownModel);
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle_));
    state_ = kv3API_GetState(handle_);
    ASSERT_NE(nullptr, state_);
    camera_ = handle_->camera;
    kvtest::InstallRecordingFamily(camera_);
    // Both switches are process-wide globals that tests change, so their values are saved before
    // being zeroed and put back in TearDown. Without that, one test's setting would alter the
    // tables or bandwidth of the next.
    new_chain_ = kv3API_NewProcessChainEnable;
    auto_bandwidth_ = kv3API_AutoBandwidthCalculation;
    kv3API_NewProcessChainEnable = 0;
    kv3API_AutoBandwidthCalculation = 0;
  }
  void TearDown() override {
    kv3API_NewProcessChainEnable = new_chain_;
    kv3API_AutoBandwidthCalculation = auto_bandwidth_;
    // Drops the model codes that the family 5 LUT test registers, since that list also outlives
    // the handle.
    kv3API_SetLargeLutModelCodes(nullptr, 0);
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  }

  // A block as the open leaves it before the mode set-up.
  void FreshState(uint32_t model_id) {
    // Zeroing the whole block also clears the switches, region, gains and earlier results, so a
    // test must set its own fields after this call. Calling it again in a loop keeps one case from
    // leaking into the next.
    std::memset(state_, 0, sizeof(*state_));
    state_->ModelId = model_id;
    state_->Taps = 1;
  }

  // Members are destroyed after TearDown has run, so the fake bus still exists while
  // ztUninitialize closes the handle.
  fake_usb::Scope scope_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  kv3API_State* state_ = nullptr;
  _CAMERA* camera_ = nullptr;
  int32_t new_chain_ = 0;
  int32_t auto_bandwidth_ = 0;
};

// ---------------------------------------------------------------------------
// The model-id table.

struct Cell {
  // One expected table entry: DownsampleTable[row][factor] must equal mode. Rows run from 0 to 11
  // and factors from 1 to 8, with column 0 unused.
  uint8_t row;
  uint8_t factor;
  uint8_t mode;
};

// Names what selects a row's alternate modes: SensorFeatureValue in the state block, or the global
// kv3API_NewProcessChainEnable. Rows with kNone are run once, with no alternate.
enum class Switch { kNone, kSensorFeature, kNewProcessChain };

// Expected outcome for a group of models that share one table row. Entries that neither cell list
// names are expected to be kNone, so an extra mode fails the test as surely as a missing one.
struct ModelRow {
  // Ranges of model ids with both ends included; {3, 3} is a single model and {83, 84} is two.
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  std::vector<Cell> cells;
  std::vector<Cell> alternate;  // while the row's switch is on
  Switch on;
  // Stated separately because it can't be derived from the cells: model 6 has binning modes for
  // factors 1 to 4, yet its maximum is 3.
  uint32_t binning_max;
  uint32_t skipping_max;
  // Left at 1 except in the last row, whose cells use tap rows 1, 2 and 4 and whose expected value
  // is 4. In the row of model 70 the closing 2 is skipping_max, not this field.
  uint32_t tap_rows = 1;
};

// Modes m, m+1, ... of one row from factor `first` on.
std::vector<Cell> Run(uint8_t row, uint8_t first, std::vector<uint8_t> modes) {
  std::vector<Cell> cells;
  // The factor steps by one per mode while the modes are free: Run(kB1, 1, {1, 2, 3, 13}) gives
  // factor 1 mode 1, factor 2 mode 2, factor 3 mode 3 and factor 4 mode 13.
  for (uint8_t m : modes) cells.push_back({row, first++, m});
  return cells;
}

// Concatenates cell lists so that runs and single cells can be mixed in one row. Order has no
// effect unless two cells share a row and factor, in which case the later one wins when the grid
// is filled.
std::vector<Cell> Join(std::vector<std::vector<Cell>> parts) {
  std::vector<Cell> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Written out by hand as the expectation, independent of the table under test, and built once on
// first use. Models whose modes are read from the camera are kept apart in kDescriptorModels
// because they have no fixed cells to compare.
const std::vector<ModelRow>& ModelRows() {
  static const std::vector<ModelRow> rows = {
      {{{1, 1}}, Join({Run(kB1, 1, {1, 2, 3}), {{kS1, 1, 1}}}), {}, Switch::kNone, 3, 1},
      {{{2, 2}, {10, 10}, {75, 75}, {88, 88}, {112, 112}, {922, 922}},
       Join({Run(kB1, 1, {0, 1, 2, 3}), {{kS1, 1, 1}}}),
       Join({Run(kB1, 1, {4, 5, 6, 7}), {{kS1, 1, 1}}}), Switch::kSensorFeature, 4, 1},
      {{{3, 3}, {13, 13}, {83, 84}, {93, 93}, {96, 96}},
       {{kB1, 1, 14}, {kB1, 2, 16}, {kB1, 4, 3}, {kB1, 6, 4}, {kS1, 1, 1}}, {}, Switch::kNone, 6, 1},
      {{{4, 4}}, Join({Run(kB1, 1, {9, 10, 11}), {{kS1, 1, 1}}}), {}, Switch::kNone, 3, 1},
      {{{5, 5}, {92, 92}}, {{kB1, 1, 1}, {kB1, 2, 2}, {kB1, 4, 3}, {kS1, 1, 1}}, {}, Switch::kNone,
       4, 1},
      {{{6, 6}, {14, 14}, {81, 81}, {90, 90}, {100, 101}},
       Join({Run(kB1, 1, {1, 2, 3, 13}), {{kS1, 1, 1}}}), {}, Switch::kNone, 3, 1},
      {{{7, 7}, {114, 116}}, Join({Run(kB1, 1, {0, 1, 2, 3}), {{kS1, 1, 1}}}), {}, Switch::kNone,
       4, 1},
      {{{9, 9}, {12, 12}}, {{kB1, 1, 1}, {kB1, 2, 2}, {kS1, 1, 1}}, {}, Switch::kNone, 2, 1},
      {{{11, 11}}, {{kB1, 1, 5}, {kS1, 1, 1}}, {}, Switch::kNone, 1, 1},
      {{{15, 18}, {79, 80}, {85, 86}, {91, 91}, {102, 108}},
       {{kB1, 1, 1}, {kB1, 2, 2}, {kB1, 4, 3}, {kB1, 8, 4}, {kS1, 1, 1}}, {}, Switch::kNone, 8, 1},
      {{{20, 20}, {22, 24}, {62, 62}},
       {{kB1, 1, 0}, {kB1, 2, 1}, {kB1, 4, 2}, {kS1, 1, 0}, {kS1, 2, 3}, {kS1, 4, 4}, {kS1, 6, 5},
        {kS1, 7, 6}},
       {}, Switch::kNone, 4, 7},
      {{{21, 21}, {110, 110}}, {{kB1, 1, 0}, {kS1, 1, 1}}, {}, Switch::kNone, 1, 1},
      {{{51, 56}, {58, 60}, {66, 69}, {73, 73}, {78, 78}, {134, 136}, {141, 141}, {143, 147},
        {227, 227}, {919, 919}, {1005, 1009}, {1027, 1034}, {1201, 1201}, {1441, 1446},
        {1491, 1510}, {1513, 1513}, {1547, 1551}, {1784, 1786}},
       {{kBAny, 1, 0}, {kB1, 1, 1}, {kSAny, 1, 0}, {kS1, 1, 0}},
       {{kBAny, 1, 2}, {kB1, 1, 3}, {kSAny, 1, 2}, {kS1, 1, 2}}, Switch::kNewProcessChain, 1, 1},
      {{{61, 61}}, {{kBAny, 1, 0}}, {}, Switch::kNone, 1, 1},
      {{{70, 71}, {156, 157}, {215, 215}, {1514, 1519}},
       {{kBAny, 1, 0}, {kB1, 1, 1}, {kSAny, 1, 0}, {kS1, 1, 1}, {kSAny, 2, 2}, {kS1, 2, 3}},
       {{kBAny, 1, 4}, {kB1, 1, 5}, {kSAny, 1, 4}, {kS1, 1, 5}, {kSAny, 2, 6}, {kS1, 2, 7}},
       Switch::kNewProcessChain, 1, 2},
      {{{82, 82}, {87, 87}, {109, 109}, {168, 168}},
       Join({Run(kB1, 1, {0, 1, 2, 3}), {{kB1, 8, 11}, {kS1, 1, 1}}}),
       Join({Run(kB1, 1, {4, 5, 6, 7}), {{kB1, 8, 15}, {kS1, 1, 1}}}), Switch::kSensorFeature, 8,
       1},
      {{{111, 111}, {113, 113}}, Join({Run(kB1, 1, {8, 9, 10, 11}), {{kS1, 1, 1}}}), {},
       Switch::kNone, 4, 1},
      {{{117, 118}}, {{kB1, 1, 0}, {kB1, 2, 1}, {kB1, 4, 2}, {kS1, 1, 0}}, {}, Switch::kNone, 4, 1},
      {{{122, 122}, {126, 131}, {139, 140}},
       Join({Run(kB1, 1, {0, 1, 2, 3, 4}), Run(kB2, 1, {5, 6, 7, 8, 9}),
             Run(kB4, 1, {10, 11, 12, 13, 14}), {{kS1, 1, 0}, {kS2, 1, 5}, {kS4, 1, 10}}}),
       {}, Switch::kNone, 5, 1, 4},
  };
  return rows;
}

// Inclusive ranges again. These ids count towards the complete model list, but their contents
// depend on extension 1101 and the camera's descriptors.
const std::vector<std::pair<uint32_t, uint32_t>> kDescriptorModels = {
    {49, 50}, {72, 72}, {76, 77}, {1520, 1537}, {1543, 1545}};

// Builds the table for every listed model, and twice for models with a switch, then compares the
// whole 12 by 9 grid instead of just the named cells. The maxima, tap rows, mosaic flags and
// sensor clocks are checked on the same pass.
TEST_F(Kv3Modes, EveryTableRowFillsItsEntriesMaximaAndTapRows) {
  for (const ModelRow& row : ModelRows()) {
    const bool tapped = row.tap_rows == 4;
    for (const auto& [first, last] : row.ids) {
      for (uint32_t id = first; id <= last; ++id) {
        for (bool on : {false, true}) {
          if (on && row.on == Switch::kNone) continue;
          FreshState(id);
          // 0x55 is neither 0 nor 1, so entries that the update leaves untouched can be told from
          // entries it writes.
          std::memset(state_->BayerKeptTable, 0x55, sizeof(state_->BayerKeptTable));
          // Has to follow FreshState, which zeroes this field.
          if (row.on == Switch::kSensorFeature) state_->SensorFeatureValue = on ? 1 : 0;
          // Assigned on every pass, so a row without this switch also turns off what the previous
          // row left on.
          kv3API_NewProcessChainEnable = row.on == Switch::kNewProcessChain && on ? 1 : 0;
          ASSERT_TRUE(UpdateDownsampleTable(handle_, state_)) << id;

          uint8_t expected[12][9];
          std::memset(expected, kNone, sizeof(expected));
          // Starting from a grid of kNone, the chosen cells are laid in. For model 2 with its
          // switch on, [kB1][1] to [kB1][4] become 4 to 7 and [kS1][1] stays 1.
          for (const Cell& c : on ? row.alternate : row.cells) expected[c.row][c.factor] = c.mode;
          EXPECT_EQ(0, std::memcmp(expected, state_->DownsampleTable, sizeof(expected)))
              << "model " << id << (on ? " (switch on)" : "");
          EXPECT_EQ(row.binning_max, state_->BinningMax) << id;
          EXPECT_EQ(row.skipping_max, state_->SkippingMax) << id;
          EXPECT_EQ(row.tap_rows, state_->TapRows) << id;
          // Sixteen is the upper bound on list entries; the longest list checked in this suite,
          // for model 126, has 15.
          EXPECT_LE(state_->ModeListCount, 16u) << id;
          // Colour mosaic kept everywhere but in the binned modes of the
          // tapped rows at factors 2 and 4; row 0 and factor 0 untouched.
          for (uint32_t tap = 0; tap < 5; ++tap) {
            for (uint32_t f = 0; f < 9; ++f) {
              uint8_t kept = 1;
              if (tap == 0 || f == 0) kept = 0x55;
              // On a tapped model, tap row 2 at factor 4 expects 0, while tap row 3 at factor 4
              // and tap row 2 at factor 3 expect 1.
              if (tapped && (tap == 1 || tap == 2 || tap == 4) && (f == 2 || f == 4)) kept = 0;
              EXPECT_EQ(kept, state_->BayerKeptTable[tap][f]) << id << " " << tap << "/" << f;
            }
          }
          EXPECT_EQ(0u, state_->SensorClockIndex);
          if (tapped) {
            // The highest valid index, not a count: 2 goes with the three clocks checked below.
            EXPECT_EQ(2u, state_->SensorClockMaxIndex);
            EXPECT_EQ(52000000u, state_->SensorClocks[0]);
            EXPECT_EQ(26000000u, state_->SensorClocks[1]);
            EXPECT_EQ(65000000u, state_->SensorClocks[2]);
          } else {
            EXPECT_EQ(0u, state_->SensorClockMaxIndex) << id;
          }
        }
      }
    }
  }
}

// Compares the set of ids in both directions, so a model added to the table without an expected
// row here fails, and so does one that is dropped.
TEST_F(Kv3Modes, TheTableListsExactlyTheseModels) {
  std::set<uint32_t> expected;
  for (const ModelRow& row : ModelRows()) {
    for (const auto& [first, last] : row.ids) {
      // insert reports false for an id already present, which catches ranges that overlap in the
      // expectations themselves.
      for (uint32_t id = first; id <= last; ++id) EXPECT_TRUE(expected.insert(id).second) << id;
    }
  }
  for (const auto& [first, last] : kDescriptorModels) {
    for (uint32_t id = first; id <= last; ++id) EXPECT_TRUE(expected.insert(id).second) << id;
  }
  // Called with no buffer, the function gives the number of ids, which sizes the vector for the
  // second call that fills it.
  std::vector<uint32_t> ids(kv3API_ModeTableIds(nullptr, 0));
  ASSERT_EQ(ids.size(), kv3API_ModeTableIds(ids.data(), ids.size()));
  EXPECT_EQ(expected, std::set<uint32_t>(ids.begin(), ids.end()));
  // The set comparison alone would hide an id listed twice in the table; the raw count exposes it.
  EXPECT_EQ(expected.size(), ids.size());
  // Members at the edges of group G's ranges, followed by near misses: 57, 1512 and 1546 fall in
  // gaps between ranges, while 1514 and 61 belong to other rows.
  for (uint32_t id : {51u, 1513u, 1786u}) EXPECT_TRUE(kv3API_IsGroupG(id)) << id;
  for (uint32_t id : {57u, 1512u, 1514u, 1546u, 61u}) EXPECT_FALSE(kv3API_IsGroupG(id)) << id;
}

// Mirrors one entry of ModeList in column order. Type 0 is binning and 1 is skipping.
struct ListEntry {
  uint32_t factor, type, tap_row, mode;
  // The defaulted comparison lets whole vectors of entries be compared in one expectation.
  bool operator==(const ListEntry&) const = default;
};

// Copies just the counted entries, so leftovers past ModeListCount have to be checked on the block
// itself.
std::vector<ListEntry> ModeList(const kv3API_State* state) {
  std::vector<ListEntry> list;
  for (uint32_t i = 0; i < state->ModeListCount; ++i) {
    list.push_back({state->ModeList[i][0], state->ModeList[i][1], state->ModeList[i][2],
                    state->ModeList[i][3]});
  }
  return list;
}

// Checks how the flat list is derived from the grid. Any-tap entries and skipping by 1 are left
// out even when the grid has them, and within a tap row the entries go by factor, with binning
// ahead of skipping at the same factor.
TEST_F(Kv3Modes, ModeListsOfTheTable) {
  // Binning 1, 2, 4 and skipping 2, 4, 6, 7.
  for (uint32_t id : {20u, 22u, 23u, 24u, 62u}) {
    FreshState(id);
    ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
    const std::vector<ListEntry> expected = {{1, 0, 1, 0}, {2, 0, 1, 1}, {2, 1, 1, 3},
                                             {4, 0, 1, 2}, {4, 1, 1, 4}, {6, 1, 1, 5},
                                             {7, 1, 1, 6}};
    EXPECT_EQ(expected, ModeList(state_)) << id;
    EXPECT_EQ(0u, state_->DownsamplingType) << "binning above 1 keeps binning";
  }
  // Group G: one binning mode, 1 without and 3 with the new processing chain.
  FreshState(53);
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  EXPECT_EQ((std::vector<ListEntry>{{1, 0, 1, 1}}), ModeList(state_));
  // The block is deliberately not cleared here: the switch is read on each update, so the same
  // model must yield the other modes when the table is rebuilt.
  kv3API_NewProcessChainEnable = 1;
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  EXPECT_EQ((std::vector<ListEntry>{{1, 0, 1, 3}}), ModeList(state_));
  EXPECT_EQ(2u, state_->DownsampleTable[kBAny][1]);
  // Skipping without binning above 1 makes skipping the downsampling type.
  kv3API_NewProcessChainEnable = 0;
  FreshState(70);
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  EXPECT_EQ((std::vector<ListEntry>{{1, 0, 1, 1}, {2, 1, 1, 3}}), ModeList(state_));
  EXPECT_EQ(1u, state_->DownsamplingType);
  EXPECT_EQ(2u, state_->DownsamplingMax);
  // Four tap rows: 15 entries, tap row 3 empty.
  FreshState(126);
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  const std::vector<ListEntry> list = ModeList(state_);
  ASSERT_EQ(15u, list.size());
  // Tap rows come first in the ordering: tap row 1 fills indexes 0 to 4, tap row 2 starts at 5 and
  // tap row 4 ends at 14, giving 3 x 5 = 15.
  EXPECT_EQ((ListEntry{1, 0, 2, 5}), list[5]);
  EXPECT_EQ((ListEntry{5, 0, 4, 14}), list[14]);
  // A list rebuilt for a model with fewer modes holds no stale entries.
  FreshState(126);
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  state_->ModelId = 11;
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  EXPECT_EQ((std::vector<ListEntry>{{1, 0, 1, 5}}), ModeList(state_));
  // Index 1 held binning 2 with mode 1 for model 126, so a zero here shows that entries beyond the
  // new count were cleared too.
  EXPECT_EQ(0u, state_->ModeList[1][3]);
}

TEST_F(Kv3Modes, UnknownModelIsRefusedWithItsMessage) {
  for (uint32_t id : {0u, 8u, 19u, 57u, 1512u, 99999u}) {
    FreshState(id);
    bool known = true;
    // The error must still be written at level 4, although the bandwidth tests show that a warning
    // is already silent at level 3.
    const std::string log =
        kvtest::LoggedAt(4, [&] { known = UpdateDownsampleTable(handle_, state_); });
    EXPECT_FALSE(known) << id;
    EXPECT_NE(std::string::npos,
              log.find("kvAPI:UpdateDownsampleTable Error: camera model not supported (modelid:" +
                       std::to_string(id) + ")\n"))
        << log;
    uint8_t none[12][9];
    std::memset(none, kNone, sizeof(none));
    // A refusal still resets the grid to kNone, so a caller that ignores the false result finds no
    // mode to select.
    EXPECT_EQ(0, std::memcmp(none, state_->DownsampleTable, sizeof(none)));
    EXPECT_EQ(0u, state_->BinningMax);
    EXPECT_EQ(0u, state_->SkippingMax);
    EXPECT_EQ(0u, state_->ModeListCount);
  }
}

// Builds a descriptor with the same factor on both axes and all other fields zero. Its position in
// the family's descriptors list is the mode number it describes.
ZtModeDescriptor Descriptor(uint32_t width, uint32_t height, uint32_t factor, uint32_t flags) {
  ZtModeDescriptor d{};
  d.width = width;
  d.height = height;
  d.fields = 1;
  d.bin_x = factor;
  d.bin_y = factor;
  d.flags = flags;
  return d;
}

// Follows three paths for models without fixed cells: the read of extension 1101 fails, it gives 0
// and a built-in set is used, or it gives 1 and the camera's descriptors are walked.
TEST_F(Kv3Modes, DescriptorModelsReadTheCamerasModes) {
  // A failing read of extension 1101: false, no message, nothing filled.
  FreshState(1530);
  RecordingFamily().failing_reads = {1101};
  bool known = true;
  // Captured at level 0 so that a message of any level would show; a failed read must not be
  // reported as an unsupported model.
  std::string log = kvtest::LoggedAt(0, [&] { known = UpdateDownsampleTable(handle_, state_); });
  EXPECT_FALSE(known);
  EXPECT_EQ(std::string::npos, log.find("UpdateDownsampleTable")) << log;
  EXPECT_EQ(0u, state_->BinningMax);

  // Extension 1101 at 0: the fixed four modes.
  RecordingFamily().failing_reads.clear();
  RecordingFamily().extensions[1101] = 0;
  FreshState(49);
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  EXPECT_EQ(0, state_->DownsampleTable[kBAny][1]);
  EXPECT_EQ(1, state_->DownsampleTable[kBAny][2]);
  EXPECT_EQ(2, state_->DownsampleTable[kB1][1]);
  EXPECT_EQ(3, state_->DownsampleTable[kB1][2]);
  EXPECT_EQ(0, state_->DownsampleTable[kS1][1]);
  EXPECT_EQ(2u, state_->BinningMax);
  EXPECT_EQ(1u, state_->SkippingMax);

  // Extension 1101 set: every mode the camera describes, 8-bit modes in
  // the any-tap row; a factor without a column is passed over.
  RecordingFamily().extensions[1101] = 1;
  // Modes 0 and 2 carry the 8-bit flag and go to the any-tap row, and modes 1 and 3 go to tap row
  // 1. Mode 4 has factor 9, but the columns end at 8, so it must not be written or raise
  // BinningMax above 4.
  RecordingFamily().descriptors = {Descriptor(2048, 1536, 1, kZtModeFlag8Bit),
                                   Descriptor(2048, 1536, 1, 0),
                                   Descriptor(1024, 768, 2, kZtModeFlag8Bit),
                                   Descriptor(512, 384, 4, 0x10),
                                   Descriptor(200, 100, 9, 0)};
  FreshState(77);
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  uint8_t expected[12][9];
  std::memset(expected, kNone, sizeof(expected));
  expected[kBAny][1] = 0;
  expected[kB1][1] = 1;
  expected[kBAny][2] = 2;
  expected[kB1][4] = 3;
  expected[kS1][1] = 0;
  EXPECT_EQ(0, std::memcmp(expected, state_->DownsampleTable, sizeof(expected)));
  EXPECT_EQ(4u, state_->BinningMax);
  EXPECT_EQ(1u, state_->SkippingMax);
  // Factor 2 exists only as an 8-bit mode in the any-tap row, so it is missing from the list.
  EXPECT_EQ((std::vector<ListEntry>{{1, 0, 1, 1}, {4, 0, 1, 3}}), ModeList(state_));
}

// ---------------------------------------------------------------------------
// Applying a mode.

class Kv3Apply : public Kv3Modes {
 protected:
  void SetUp() override {
    Kv3Modes::SetUp();
    // An ASSERT in the base SetUp returns from that function alone, so without this check the
    // lines below could use a null state block.
    if (HasFatalFailure()) return;
    FreshState(51);  // group G: B*[1] = 0, B1[1] = 1
    ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
    state_->Family = 2;
    state_->ImageFormat = KV_MONO8;
    state_->OutputBitDepth = 12;
    // Mode 7, factor 3 and type 1 match none of the successful requests in these tests, so it is
    // visible whether a call replaced them or left them alone. The gain of 30 likewise lies above
    // the family's maximum of 24.
    state_->SensorMode = 7;
    state_->Downsampling = 3;
    state_->DownsamplingType = 1;
    state_->Exposure = 4000;
    state_->AgMaxGain = 30;
    RecordingFamily().descriptors = {Descriptor(2048, 1536, 1, kZtModeFlag8Bit),
                                     Descriptor(1024, 768, 1, 0x10)};
    RecordingFamily().gain_minimum = 1;
    RecordingFamily().gain_maximum = 24;
  }
  uint32_t LastSetMode() const {
    // 999 stands for no mode set at all, which keeps that case distinct from mode 0.
    return RecordingFamily().set_modes.empty() ? 999 : RecordingFamily().set_modes.back().mode;
  }
};

// In these cases 16-bit formats take the tap row's mode 1 and 8-bit formats take the any-tap mode
// 0. The exception is KV_MONO8 or KV_RGB24 on a colour camera read at 12 bits, which takes mode 1.
// Transport data goes by the output depth instead: 8 gives mode 0 and 12 gives mode 1.
TEST_F(Kv3Apply, FormatRuleChoosesBetweenTheAnyTapAndTheTapRowMode) {
  struct Case {
    uint32_t format;
    uint32_t color;
    uint32_t bits;
    // Varied only for the transport format, where it decides the mode; the image depth there still
    // follows the requested bits.
    uint8_t output_depth;
    uint32_t mode;
    uint8_t image_depth;
  } cases[] = {
      {KV_MONO8, 0, 8, 12, 0, 8},     {KV_MONO16, 0, 12, 12, 1, 12},
      {KV_MONO8, 0, 12, 12, 0, 8},    {KV_MONO8, 1, 12, 12, 1, 8},
      {KV_MONO8, 1, 8, 12, 0, 8},     {KV_RAW8, 1, 12, 12, 0, 8},
      {KV_RGB24, 1, 12, 12, 1, 8},    {KV_RGB32, 1, 8, 12, 0, 8},
      {KV_MONO16, 0, 8, 12, 1, 8},    {KV_RAW16, 1, 10, 12, 1, 10},
      {KV_RGB48, 1, 8, 12, 1, 16},    {KV_FRM_TRANSPORT_DATA, 0, 12, 8, 0, 12},
      {KV_FRM_TRANSPORT_DATA, 0, 10, 12, 1, 10},
  };
  for (const Case& c : cases) {
    state_->ImageFormat = c.format;
    state_->IsColor = c.color;
    state_->OutputBitDepth = c.output_depth;
    // A successful apply clears this flag, so it is set again to make each case a full set-up even
    // when the mode repeats.
    state_->ModeResetPending = 1;
    EXPECT_EQ(KV_OK, kv3API_ApplyDownsampling(handle_, 1, 0, c.bits))
        << c.format << "/" << c.bits;
    EXPECT_EQ(c.mode, state_->SensorMode) << c.format << "/" << c.bits;
    EXPECT_EQ(c.mode, LastSetMode());
    for (uint8_t depth : state_->ImageDataBitDepth) EXPECT_EQ(c.image_depth, depth) << c.format;
  }
}

// KV_MONO16 selects mode 1, so all the sizes come from the second descriptor. The factor and type
// are replaced only on this path, after the camera has accepted and completed the mode.
TEST_F(Kv3Apply, SuccessSetsTheModeRegionGainAndFactor) {
  state_->ImageFormat = KV_MONO16;
  ASSERT_EQ(KV_OK, kv3API_ApplyDownsampling(handle_, 1, 0, 12));
  ASSERT_EQ(1u, RecordingFamily().set_modes.size());
  const kvtest::RecordedSetMode set = RecordingFamily().set_modes[0];
  EXPECT_EQ(4000u, set.exposure);
  EXPECT_EQ(1u, set.mode);
  EXPECT_EQ(0u, set.offset_x);
  EXPECT_EQ(0u, set.offset_y);
  EXPECT_EQ(1024u, set.width);
  EXPECT_EQ(768u, set.height);
  EXPECT_EQ(1024u, state_->AeRoiWidth);
  EXPECT_EQ(768u, state_->AeRoiHeight);
  EXPECT_EQ(1024u, state_->ModeDescriptor[0]);
  EXPECT_EQ(0x10u, state_->ModeDescriptor[6]);
  EXPECT_EQ(0u, state_->ModeListIndex);  // the list's only entry is mode 1
  EXPECT_EQ(1u, state_->Downsampling);
  EXPECT_EQ(0u, state_->DownsamplingType);
  EXPECT_EQ(1.0f, state_->GainMin);
  EXPECT_EQ(24.0f, state_->GainMax);
  EXPECT_EQ(24.0f, state_->AgMaxGain);  // lowered to the new maximum
  EXPECT_EQ(1u, RecordingFamily().polls);
}

// A region chosen by the user must survive an apply that ends in the current mode. The pending
// flag overrides this: the region goes back to the full 1024 x 768 at offset 0, and the flag is
// cleared.
TEST_F(Kv3Apply, SameModeKeepsTheRegionUnlessAResetIsPending) {
  state_->ImageFormat = KV_MONO16;
  ASSERT_EQ(KV_OK, kv3API_ApplyDownsampling(handle_, 1, 0, 12));
  state_->OffsetX = 16;
  state_->OffsetY = 8;
  state_->Width = 640;
  state_->Height = 480;
  ASSERT_EQ(KV_OK, kv3API_ApplyDownsampling(handle_, 1, 0, 12));
  ASSERT_EQ(2u, RecordingFamily().set_modes.size());  // the mode is still set
  const kvtest::RecordedSetMode kept = RecordingFamily().set_modes[1];
  EXPECT_EQ(16u, kept.offset_x);
  EXPECT_EQ(8u, kept.offset_y);
  EXPECT_EQ(640u, kept.width);
  EXPECT_EQ(480u, kept.height);
  EXPECT_EQ(640u, state_->Width);

  state_->ModeResetPending = 1;
  ASSERT_EQ(KV_OK, kv3API_ApplyDownsampling(handle_, 1, 0, 12));
  const kvtest::RecordedSetMode reset = RecordingFamily().set_modes[2];
  EXPECT_EQ(0u, reset.offset_x);
  EXPECT_EQ(1024u, reset.width);
  EXPECT_EQ(768u, reset.height);
  EXPECT_EQ(0u, state_->OffsetX);
  EXPECT_EQ(0u, state_->ModeResetPending);
}

// The mode, depth and region are already in the block when the camera's answer arrives and are not
// rolled back, while the factor and type wait for success. The error is returned at once, without
// polling for completion.
TEST_F(Kv3Apply, ModeSetErrorKeepsTheNewModeAndTheOldFactor) {
  RecordingFamily().set_mode_answer = KV_RESOURCE_OR_FUNCTION_LOCKED;
  state_->ImageFormat = KV_MONO16;
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, kv3API_ApplyDownsampling(handle_, 1, 0, 10));
  EXPECT_EQ(1u, state_->SensorMode);
  EXPECT_EQ(10, state_->ImageDataBitDepth[0]);
  EXPECT_EQ(1024u, state_->Width);
  EXPECT_EQ(3u, state_->Downsampling);
  EXPECT_EQ(1u, state_->DownsamplingType);
  EXPECT_EQ(0u, RecordingFamily().polls);
}

TEST_F(Kv3Apply, ModeThatNeverCompletesTimesOut) {
  RecordingFamily().incomplete_polls = -1;
  state_->ImageFormat = KV_MONO16;
  fakehw::VirtualClock clock;
  EXPECT_EQ(KV_TIMEOUT, kv3API_ApplyDownsampling(handle_, 1, 0, 12));
  // One poll at the start and one after each of the 1000 slept milliseconds make 1001.
  EXPECT_EQ(1001u, RecordingFamily().polls);
  EXPECT_EQ(1000u, clock.slept_ms());
  // As after a failed mode set: new mode and region, old factor and gains.
  EXPECT_EQ(1u, state_->SensorMode);
  EXPECT_EQ(768u, state_->Height);
  EXPECT_EQ(3u, state_->Downsampling);
  EXPECT_EQ(1u, state_->DownsamplingType);
  EXPECT_EQ(30.0f, state_->AgMaxGain);
}

TEST_F(Kv3Apply, ModeCompletingLateIsAccepted) {
  // A thousand polls answer incomplete and the 1001st succeeds, the last one made before the
  // time-out.
  RecordingFamily().incomplete_polls = 1000;  // complete at the last poll
  state_->ImageFormat = KV_MONO16;
  fakehw::VirtualClock clock;
  EXPECT_EQ(KV_OK, kv3API_ApplyDownsampling(handle_, 1, 0, 12));
  EXPECT_EQ(1001u, RecordingFamily().polls);
  EXPECT_EQ(1u, state_->Downsampling);
}

// Extension 1116 is written with 0 only when the family is 5 and extension 1117 reads as on; the
// other two cases each break one of these conditions.
TEST_F(Kv3Apply, ModeChangeSwitchOfFamily5) {
  struct Case {
    uint32_t family;
    uint32_t switch_on;
    bool cleared;
  } cases[] = {{5, 1, true}, {5, 0, false}, {2, 1, false}};
  for (const Case& c : cases) {
    // Recorded writes accumulate, so a write from the first case would otherwise count for the
    // later ones.
    RecordingFamily().extension_writes.clear();
    RecordingFamily().extensions[1117] = c.switch_on;
    state_->Family = c.family;
    state_->ModeResetPending = 1;
    ASSERT_EQ(KV_OK, kv3API_ApplyDownsampling(handle_, 1, 0, 8));
    bool cleared = false;
    for (const auto& [id, value] : RecordingFamily().extension_writes) {
      if (id == 1116) cleared = value == 0;
    }
    EXPECT_EQ(c.cleared, cleared) << c.family << "/" << c.switch_on;
  }
}

TEST_F(Kv3Apply, NoModeForTheRequestLeavesEverythingAlone) {
  // Factor 2 has no mode on group G; type 2 does not exist.
  for (uint32_t factor : {2u, 0u, 9u}) {
    EXPECT_EQ(KV_INVALID_ARG, kv3API_ApplyDownsampling(handle_, factor, 0, 8)) << factor;
  }
  EXPECT_EQ(KV_INVALID_ARG, kv3API_ApplyDownsampling(handle_, 1, 2, 8));
  // Model 61 has only the any-tap mode; 16-bit output asks for the tap
  // row's mode, which does not exist.
  FreshState(61);
  ASSERT_TRUE(UpdateDownsampleTable(handle_, state_));
  state_->ImageFormat = KV_MONO16;
  state_->SensorMode = 7;
  state_->Width = 640;
  state_->ImageDataBitDepth[0] = 12;
  EXPECT_EQ(KV_INVALID_ARG, kv3API_ApplyDownsampling(handle_, 1, 0, 12));
  EXPECT_EQ(7u, state_->SensorMode);
  EXPECT_EQ(640u, state_->Width);
  EXPECT_EQ(12, state_->ImageDataBitDepth[0]);
  // Nothing has cleared the recording since SetUp, so these two checks also cover the refused
  // requests above.
  EXPECT_TRUE(RecordingFamily().set_modes.empty());
  EXPECT_TRUE(RecordingFamily().extension_writes.empty());
  // 8-bit output takes the any-tap mode there.
  state_->ImageFormat = KV_MONO8;
  EXPECT_EQ(KV_OK, kv3API_ApplyDownsampling(handle_, 1, 0, 8));
  EXPECT_EQ(0u, LastSetMode());
}

// The table's mode for the request is one the camera does not describe
// (its descriptors end before it): refused before the mode, the image depth,
// the region or the LUT switches change, on a new mode and on a reset of
// the same one.
TEST_F(Kv3Apply, AModeTheCameraDoesNotDescribeLeavesEverythingAlone) {
  RecordingFamily().descriptors = {Descriptor(2048, 1536, 1, kZtModeFlag8Bit)};
  state_->ImageFormat = KV_MONO16;  // the tap row's mode 1
  state_->Width = 640;
  state_->ImageDataBitDepth[0] = 12;
  // Starting from 7 the request is a mode change; starting from 1 it is the current mode, with the
  // reset as the sole reason to touch the region.
  for (uint32_t previous : {7u, 1u}) {
    state_->SensorMode = previous;
    state_->ModeResetPending = 1;
    EXPECT_EQ(KV_INVALID_ARG, kv3API_ApplyDownsampling(handle_, 1, 0, 10)) << previous;
    EXPECT_EQ(previous, state_->SensorMode);
    EXPECT_EQ(640u, state_->Width) << previous;
    EXPECT_EQ(12, state_->ImageDataBitDepth[0]) << previous;
    // The reset stays pending after a refusal, so the next apply that succeeds still carries it
    // out.
    EXPECT_EQ(1u, state_->ModeResetPending) << previous;
    EXPECT_EQ(3u, state_->Downsampling) << previous;
    EXPECT_TRUE(RecordingFamily().set_modes.empty()) << previous;
    EXPECT_TRUE(RecordingFamily().extension_writes.empty()) << previous;
  }
}

TEST_F(Kv3Apply, NoStateBlockAnswers20) {
  EXPECT_EQ(KV_ERRORCAMCONTEXT, kv3API_ApplyDownsampling(nullptr, 1, 0, 8));
}

// ---------------------------------------------------------------------------
// LUT set-up.

class Kv3Lut : public Kv3Apply {
 protected:
  void SetUp() override {
    Kv3Apply::SetUp();
    if (HasFatalFailure()) return;
    // Mode 0 is the current mode, so the tests steer the set-up by editing descriptors[0].
    state_->SensorMode = 0;
    uint8_t* block = reinterpret_cast<uint8_t*>(state_);
    // The LUT record takes 4108 bytes from offset 352 of the state block, so its last byte is at
    // 4459. The fill value makes each written byte stand out.
    std::memset(block + 352, 0xAA, 4108);
  }
  std::vector<std::pair<uint32_t, uint32_t>>& Writes() {
    return RecordingFamily().extension_writes;
  }
  const uint8_t* Record() const { return reinterpret_cast<const uint8_t*>(state_) + 352; }
  // Offsets count from the start of the state block, not of the record. Copying the bytes avoids
  // reading through a misaligned or wrongly typed pointer.
  uint32_t U16(size_t offset) const {
    uint16_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(state_) + offset, 2);
    return v;
  }
  uint32_t U32(size_t offset) const {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(state_) + offset, 4);
    return v;
  }
  // The record bytes that differ from the 0xAA fill.
  std::vector<size_t> Changed() const {
    // Collects block offsets, so the results can be compared directly with those passed to U16 and
    // U32. A byte rewritten as 0xAA would go unnoticed; none of the expected values contains one.
    std::vector<size_t> changed;
    for (size_t i = 0; i < 4108; ++i) {
      if (Record()[i] != 0xAA) changed.push_back(352 + i);
    }
    return changed;
  }
};

using WriteList = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(Kv3Lut, EightBitLutModeWritesTheRecord) {
  RecordingFamily().descriptors[0].flags = 0x10 | kZtModeFlag8Bit;
  state_->LutEnable = 0;
  kv3API_ConfigureLUT(handle_, state_);
  EXPECT_EQ((WriteList{{1046, 1}, {1009, 1}}), Writes());
  EXPECT_EQ(1u, U16(352));
  // The record stores its own size at its third byte.
  EXPECT_EQ(4108u, U16(354));
  // The last four bytes hold the inverse of LutEnable: 1 while it is 0, and 0 once it is 1.
  EXPECT_EQ(1u, U32(4456));
  EXPECT_EQ((std::vector<size_t>{352, 353, 354, 355, 4456, 4457, 4458, 4459}), Changed());
  ASSERT_EQ(1u, RecordingFamily().luts.size());
  // The camera gets all 4108 bytes, including those the set-up did not write.
  EXPECT_EQ(0, std::memcmp(Record(), RecordingFamily().luts[0].data(), 4108));

  std::memset(reinterpret_cast<uint8_t*>(state_) + 352, 0xAA, 4108);
  Writes().clear();
  state_->LutEnable = 1;
  kv3API_ConfigureLUT(handle_, state_);
  EXPECT_EQ((WriteList{{1046, 1}, {1009, 1}}), Writes());
  EXPECT_EQ(0u, U16(4452));
  EXPECT_EQ(4096u, U16(4454));
  EXPECT_EQ(0u, U32(4456));
  // Four header bytes and eight at the end; the table between them is left as the caller filled
  // it.
  EXPECT_EQ(12u, Changed().size());  // 352-355 and 4452-4459
  EXPECT_EQ(2u, RecordingFamily().luts.size());
}

// Each case misses something the 8-bit LUT path needs: one of the two descriptor flags, or a
// monochrome camera. All end with extension 1009 at 0, no record written and no LUT sent. The
// order of writes is compared as well, such as 1046 going to 1 and then back to 0.
TEST_F(Kv3Lut, OtherModesLeaveTheRecordAlone) {
  struct Case {
    uint32_t flags;
    uint32_t format;
    uint32_t color;
    WriteList writes;
  } cases[] = {
      {0x10, KV_MONO16, 0, {{1046, 1}, {1009, 0}}},
      {kZtModeFlag8Bit, KV_MONO16, 0, {{1046, 1}, {1046, 0}, {1009, 0}}},
      {0x10 | kZtModeFlag8Bit, KV_RGB24, 1, {{1046, 0}, {1009, 0}}},
      {0x10 | kZtModeFlag8Bit, KV_MONO8, 1, {{1046, 0}, {1009, 0}}},
  };
  for (const Case& c : cases) {
    Writes().clear();
    RecordingFamily().descriptors[0].flags = c.flags;
    state_->ImageFormat = c.format;
    state_->IsColor = c.color;
    kv3API_ConfigureLUT(handle_, state_);
    EXPECT_EQ(c.writes, Writes()) << c.flags << "/" << c.format;
    EXPECT_TRUE(Changed().empty());
    EXPECT_TRUE(RecordingFamily().luts.empty());
  }
}

TEST_F(Kv3Lut, Family5SetsItsMinimumBandwidthAndLut) {
  state_->Family = 5;
  state_->ModelCode = 0x5A4B3031;
  for (uint32_t flags : {0x10u | kZtModeFlag8Bit, 0x10u}) {
    RecordingFamily().descriptors[0].flags = flags;
    kv3API_ConfigureLUT(handle_, state_);
    // A mode without the 8-bit flag needs twice the bandwidth: 2 x 1032 = 2064.
    EXPECT_EQ((flags & kZtModeFlag8Bit) != 0 ? 1032u : 2064u, state_->BandwidthMin);
    EXPECT_EQ(1024u, U16(4464));
    // The identity table is filled up to entry 4095 even though the size stored in front of it
    // says 1024.
    for (uint32_t i : {0u, 1u, 1023u, 4095u}) EXPECT_EQ(i, U16(4466 + 2 * i)) << i;
  }
  const uint32_t large[] = {0x5A4B3031};
  // Registering this state's model code raises the stored size to 4096; TearDown clears the list
  // again.
  kv3API_SetLargeLutModelCodes(large, 1);
  kv3API_ConfigureLUT(handle_, state_);
  EXPECT_EQ(4096u, U16(4464));
  // Other families keep their minimum and LUT.
  state_->Family = 2;
  state_->BandwidthMin = 7;
  kv3API_ConfigureLUT(handle_, state_);
  EXPECT_EQ(7u, state_->BandwidthMin);
}

// ---------------------------------------------------------------------------
// Bandwidth.

TEST_F(Kv3Modes, MinimumBandwidthByModel) {
  struct Case {
    uint32_t model;
    uint32_t units;
    uint32_t ext1104;
    uint32_t ext1341;
    uint32_t minimum;
  } cases[] = {
      {49, 1, 0, 0, 80},    {1545, 2, 0, 0, 160},  {72, 1, 1, 1, 80},
      {51, 1, 0, 1, 1032},  {52, 2, 0, 0, 2064},   {70, 1, 0, 0, 408},
      {77, 2, 0, 0, 256},   {156, 1, 0, 0, 408},   {1519, 2, 1, 0, 896},
      {215, 1, 1, 0, 448},  {53, 1, 0, 0, 320},    {1786, 2, 0, 1, 160},
      {1513, 2, 0, 0, 640}, {2, 2, 1, 1, 200},     {0, 1, 0, 0, 200},
  };
  for (const Case& c : cases) {
    FreshState(c.model);
    RecordingFamily().extensions[1104] = c.ext1104;
    RecordingFamily().extensions[1341] = c.ext1341;
    kv3API_SetMinBandwidth(handle_, state_, c.units);
    EXPECT_EQ(c.minimum, state_->BandwidthMin) << c.model << " x" << c.units;
  }
  // A failing read counts as 0.
  FreshState(157);
  RecordingFamily().failing_reads = {1104};
  kv3API_SetMinBandwidth(handle_, state_, 1);
  EXPECT_EQ(408u, state_->BandwidthMin);
}

class Kv3Bandwidth : public Kv3Modes {
 protected:
  // The bus-speed tune of the context's family reports the setting: the
  // camera "measures" it.
  void Measures(uint32_t mbps) {
    ASSERT_EQ(KV_OK, ztSetBusSpeed(handle_, mbps));
    // Without this switch AutoSetBandwidth takes its defaults and ignores the bus speed set above.
    kv3API_AutoBandwidthCalculation = 1;
  }
  int32_t Run(uint32_t margin, std::string* log) {
    // Runs at level 1 so that progress lines and warnings are both captured.
    int32_t result = -1;
    *log = kvtest::LoggedAt(1, [&] { result = AutoSetBandwidth(handle_, state_, margin); });
    return result;
  }
};

TEST_F(Kv3Bandwidth, MeasuredBandwidthLessTheMarginIsTheLimit) {
  FreshState(51);
  state_->Family = 5;
  state_->BandwidthMin = 80;
  Measures(100);
  std::string log;
  const int32_t result = Run(10, &log);
  EXPECT_EQ(100u, state_->BandwidthMeasured);
  EXPECT_EQ(100u, state_->BandwidthAvailable);
  // The margin is a percentage taken off the measured figure: 100 x (100 - 10) / 100 = 90.
  // BandwidthMax is still the family's 3600, although the log line gives the measured 100 as its
  // maximum.
  EXPECT_EQ(90u, state_->BandwidthLimit);
  EXPECT_EQ(3600u, state_->BandwidthMax);
  EXPECT_NE(std::string::npos, log.find("AutoSetBandwidth measurement\n")) << log;
  EXPECT_NE(std::string::npos,
            log.find("AutoSetBandwidth measured 100Mbps. Safe margin 10% will be used.\n"));
  EXPECT_NE(std::string::npos,
            log.find("Current bandwidth limit auto-set to 90 Mbps (min:80Mbps,max:100Mbps)\n"));
  // The limit goes through the parameter set, whose answer is the result.
  EXPECT_NE(std::string::npos, log.find("kvSetParam Started (limit_bandwidth):90\n")) << log;
  const int32_t value = 90;
  const int32_t set = kv3API_SetParam(handle_, "limit_bandwidth", &value, 4, kvTypeInteger);
  // The expected result is obtained by making the same parameter call directly, so the test holds
  // whether that call accepts or rejects 90.
  EXPECT_EQ(set, result);
  if (set != KV_OK) {
    EXPECT_NE(std::string::npos,
              log.find("Error: Bandwidth set is too low for this camera set:90Mbps (min:80Mbps)\n"));
  }
}

// The limit of 90 lies below family 2's minimum of 150. It is stored and reported, but not passed
// to the parameter set, and the result is still KV_OK.
TEST_F(Kv3Bandwidth, LimitOutsideTheRangeIsOnlyWarned) {
  FreshState(0);
  state_->Family = 2;
  Measures(100);
  std::string log;
  EXPECT_EQ(KV_OK, Run(10, &log));
  EXPECT_EQ(150u, state_->BandwidthMin);
  EXPECT_EQ(392u, state_->BandwidthMax);
  EXPECT_EQ(90u, state_->BandwidthLimit);
  EXPECT_NE(std::string::npos,
            log.find("Warning: Bandwidth is out of range for this camera set:90Mbps "
                     "(min:150Mbps,max:392Mbps)\n"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("limit_bandwidth")) << log;
  // At level 3 the warning is not written.
  const std::string quiet =
      kvtest::LoggedAt(3, [&] { AutoSetBandwidth(handle_, state_, 10); });
  EXPECT_EQ(std::string::npos, quiet.find("Warning")) << quiet;
}

// A measured figure whose limit passes 32 bits is out of range: it must not
// wrap to a small limit that the camera is then given.
TEST_F(Kv3Bandwidth, HugeMeasurementDoesNotWrapIntoTheRange) {
  FreshState(0);
  state_->Family = 2;
  // In 32 bits the product would wrap to 19994, and 19994 / 100 = 199 would fall inside 150 to 392
  // and be applied. Computed in full, the limit is 42949872 and gets the warning.
  Measures(47722081);  // 90 x this is 2^32 + 19994
  std::string log;
  EXPECT_EQ(KV_OK, Run(10, &log));
  EXPECT_EQ(47722081u, state_->BandwidthMeasured);
  EXPECT_EQ(42949872u, state_->BandwidthLimit);
  EXPECT_NE(std::string::npos, log.find("Warning: Bandwidth is out of range")) << log;
  EXPECT_EQ(std::string::npos, log.find("limit_bandwidth")) << log;
}

TEST_F(Kv3Bandwidth, DefaultsWithoutMeasurement) {
  struct Case {
    uint32_t family;
    bool reduced;  // extension 1103
    uint32_t margin;
    uint32_t bandwidth;
    uint32_t maximum;
    uint32_t limit;
  } cases[] = {
      {5, true, 10, 392, 392, 352},    {6, true, 5, 392, 392, 372},
      {5, false, 10, 3600, 3600, 3240}, {6, false, 0, 3600, 3600, 3600},
      {2, true, 5, 392, 392, 372},
  };
  for (const Case& c : cases) {
    FreshState(0);
    state_->Family = c.family;
    RecordingFamily().extensions[1103] = c.reduced ? 1 : 0;
    std::string log;
    Run(c.margin, &log);
    EXPECT_EQ(c.bandwidth, state_->BandwidthMeasured) << c.family;
    EXPECT_EQ(c.maximum, state_->BandwidthMax) << c.family;
    EXPECT_EQ(c.limit, state_->BandwidthLimit) << c.family;
    EXPECT_EQ(std::string::npos, log.find("measurement")) << log;
  }
  // A failing read of extension 1103 keeps the USB 3.0 default.
  FreshState(0);
  state_->Family = 5;
  // The last case left extension 1103 at 1, which would give 392, so 3600 shows that the failed
  // read is treated as not reduced.
  RecordingFamily().failing_reads = {1103};
  std::string log;
  Run(10, &log);
  EXPECT_EQ(3600u, state_->BandwidthMax);
}

// For family 1 the function returns KV_OK after logging, before it computes a limit or replaces
// the range. The equal values of 400 match none of the defaults, so an overwrite would show.
TEST_F(Kv3Bandwidth, UnsupportedFamilyKeepsItsRange) {
  FreshState(0);
  state_->Family = 1;
  state_->BandwidthMin = 400;
  state_->BandwidthMax = 400;
  std::string log;
  EXPECT_EQ(KV_OK, Run(10, &log));
  EXPECT_NE(std::string::npos, log.find("AutoSetBandwidth unsupported camera family\n")) << log;
  EXPECT_EQ(400u, state_->BandwidthMin);
  EXPECT_EQ(400u, state_->BandwidthMax);
  EXPECT_EQ(0u, state_->BandwidthLimit);
}

}  // namespace
