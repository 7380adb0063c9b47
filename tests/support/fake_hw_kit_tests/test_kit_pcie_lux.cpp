// The kit's LUX FPGA (configuration word, interface control, program memory,
// channel delays and alignment, test image, frame buffer) and the LUX330 I2C
// bus with its rail DAC, on a bare board, and the kit's PCIe cameras of the
// LUX models that carry them with the power stage, the clock manager and the
// stream status, reached through the PCIe back end's own register slots.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lux_chip.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_lux_test {
namespace {

using fakehw::Board;
using fakehw::Lux330Bus;
using fakehw::LuxChip;
using fakehw_kit_tests::CheckFamilyRows;
using fakehw_kit_tests::ExpectClockManagerAndStreamStatus;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::PollUntilClear;
using Line = LuxChip::ProgramLine;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// A model on unit 0 of a board of its own.
template <typename Model>
class ModelBoard {
 public:
  template <typename Options, typename Install>
  ModelBoard(const Options& options, Install install) : model_(install(board_, 0, options)) {}
  Model& model() { return *model_; }
  void Write(uint32_t reg, uint32_t value) { ASSERT_TRUE(board_.WriteReg(0, reg, value)); }
  uint32_t Read(uint32_t reg) {
    uint32_t value = 0;
    EXPECT_TRUE(board_.Read(0, reg, &value)) << "register " << reg;
    return value;
  }
  // Reads until the bits clear (limit reads at the most); answers the reads
  // that still showed them.
  int ReadsWhile(uint32_t reg, uint32_t bits, int limit = 50) {
    int set = 0;
    while (set < limit && (Read(reg) & bits) != 0) ++set;
    return set;
  }

 private:
  Board board_;
  std::shared_ptr<Model> model_;
};

class ChipBoard : public ModelBoard<LuxChip> {
 public:
  explicit ChipBoard(const LuxChip::Options& options = {})
      : ModelBoard(options, fakehw::InstallLuxChip) {}
  LuxChip& chip() { return model(); }
  // Loads delay d into the channels of the four strobe words (82, 83, 84,
  // 85), each followed by 0 as the sensor layer does.
  void LoadDelay(uint32_t d, uint32_t w82, uint32_t w83, uint32_t w84, uint32_t w85) {
    Write(LuxChip::kDelayCommand, LuxChip::DelayWord(d));
    const std::pair<uint32_t, uint32_t> words[] = {{82, w82}, {83, w83}, {84, w84}, {85, w85}};
    for (const auto& [reg, word] : words) Write(reg, word);
    for (const auto& [reg, word] : words) Write(reg, 0);
  }
  void LoadDelayEverywhere(uint32_t d) { LoadDelay(d, kAllOnes, kAllOnes, kAllOnes, kAllOnes); }
  // Alignment step k strobing the chosen groups; answers 66 after it.
  uint32_t AlignStep(uint32_t k, bool high_group, bool low_group) {
    Write(LuxChip::kDelayCommand, LuxChip::AlignWord(k));
    if (high_group) {
      for (uint32_t reg : {82u, 83u}) Write(reg, kAllOnes);
    }
    if (low_group) {
      for (uint32_t reg : {84u, 85u}) Write(reg, kAllOnes);
    }
    for (uint32_t reg : {82u, 83u, 84u, 85u}) Write(reg, 0);
    return Read(LuxChip::kTraining);
  }
  // A capture (86 = 1, then 3); answers the word once bit 0 clears, and the
  // busy reads in *busy.
  uint32_t Capture(int* busy = nullptr) {
    Write(LuxChip::kTestImage, 1);
    Write(LuxChip::kTestImage, LuxChip::kCapture);
    const int set = ReadsWhile(LuxChip::kTestImage, LuxChip::kImageBusy);
    if (busy != nullptr) *busy = set;
    return Read(LuxChip::kTestImage);
  }
  // A program row as the timing generator writes it: 77 = address, 78 =
  // word.
  void ProgramWrite(uint32_t address, uint32_t word) {
    Write(LuxChip::kProgramAddress, address);
    Write(LuxChip::kProgramData, word);
  }
};

class BusBoard : public ModelBoard<Lux330Bus> {
 public:
  explicit BusBoard(const Lux330Bus::Options& options = {})
      : ModelBoard(options, fakehw::InstallLux330Bus) {}
  Lux330Bus& bus() { return model(); }
  // A write transfer as the LUX330 file sends it: the start word, then each
  // byte (stop on the last), waiting for bit 0 to clear after every word.
  void Send(uint32_t address, const std::vector<uint8_t>& bytes) {
    Write(Lux330Bus::kBus, Lux330Bus::StartWord(address, false));
    ReadsWhile(Lux330Bus::kBus, Lux330Bus::kBusy);
    for (size_t i = 0; i < bytes.size(); ++i) {
      Write(Lux330Bus::kBus, Lux330Bus::DataWord(bytes[i], i + 1 == bytes.size()));
      ReadsWhile(Lux330Bus::kBus, Lux330Bus::kBusy);
    }
  }
};

// ---- the configuration word and register 65 ----

TEST(LuxChip, TheConfigurationWordReadsBusyForItsReadsOrForEver) {
  struct Case {
    int busy_reads;
    bool stuck;
    int expected;  // reads showing bit 31, out of 50 at the most
  };
  const Case cases[] = {{0, false, 0}, {3, false, 3}, {0, true, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy_reads);
    SCOPED_TRACE(c.stuck);
    LuxChip::Options options;
    options.config_busy_reads = c.busy_reads;
    options.config_stuck_busy = c.stuck;
    ChipBoard b(options);
    b.Write(LuxChip::kConfig, 0x20C2 | LuxChip::kTestPatternBit);
    EXPECT_EQ(c.expected, b.ReadsWhile(LuxChip::kConfig, LuxChip::kConfigBusy));
    // The word itself shows beside the busy bit.
    EXPECT_EQ(0x20C2u | LuxChip::kTestPatternBit, b.Read(LuxChip::kConfig) & ~LuxChip::kConfigBusy);
    // Each word starts its busy reads again.
    b.Write(LuxChip::kConfig, 0x2002);
    EXPECT_EQ(c.expected, b.ReadsWhile(LuxChip::kConfig, LuxChip::kConfigBusy));
    EXPECT_EQ((std::vector<uint32_t>{0x20C2 | LuxChip::kTestPatternBit, 0x2002}),
              b.chip().config_words());
    EXPECT_EQ(0x2002u, b.chip().last_config_word());
  }
}

TEST(LuxChip, AStuckConfigurationWordClearsOnlyWhenFreed) {
  ChipBoard b;
  b.chip().SetConfigStuckBusy(true);
  b.Write(LuxChip::kConfig, 0x2002);
  EXPECT_EQ(20, b.ReadsWhile(LuxChip::kConfig, LuxChip::kConfigBusy, 20));
  b.chip().SetConfigStuckBusy(false);
  EXPECT_EQ(0x2002u, b.Read(LuxChip::kConfig));
  EXPECT_EQ(21, b.chip().config_reads());
}

TEST(LuxChip, Register65ReadsBackOnlyOnFirmwareThatHasIt) {
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable);
    LuxChip::Options options;
    options.reg65_readable = readable;
    ChipBoard b(options);
    EXPECT_EQ(0u, b.Read(LuxChip::kInterface));
    b.Write(LuxChip::kInterface, 4);
    EXPECT_EQ(readable ? 4u : 0u, b.Read(LuxChip::kInterface));
    b.Write(LuxChip::kInterface, (10u << 12) + (10u << 7) + 51);
    EXPECT_EQ(readable ? 0xA533u : 0u, b.Read(LuxChip::kInterface));
    EXPECT_EQ((std::vector<uint32_t>{4, 0xA533}), b.chip().interface_words());
  }
}

// ---- the timing generator's program memory ----

// The three words of a program row, written here from the row's form.
void WriteLine(ChipBoard& b, uint32_t line, uint32_t row, uint32_t code, uint32_t row_wait) {
  b.ProgramWrite(3 * line, 0x3F000 + row);
  b.ProgramWrite(3 * line + 1, 0x40000 + row + (code << 12));
  b.ProgramWrite(3 * line + 2, (row_wait << 16) + 0xF000 + row);
}

TEST(LuxChip, ProgramRowsDecodeIntoRowCodeAndRowWait) {
  ChipBoard b;
  // A cleared memory, then a header, two body rows and a tail at offset 5.
  for (uint32_t a = 0; a < LuxChip::kProgramRows; ++a) b.ProgramWrite(a, 0);
  EXPECT_TRUE(b.chip().ProgramRows().empty());
  EXPECT_TRUE(b.chip().ProgramLines().empty());
  b.ProgramWrite(0, 0x4D005);  // deliberately before row 0's first word
  b.ProgramWrite(0, 0x3F005);
  b.ProgramWrite(1, 0x4D005);
  b.ProgramWrite(2, (134u << 16) + 0xF005);
  b.ProgramWrite(3, 0x3F006);
  b.ProgramWrite(4, 0x4E006);
  b.ProgramWrite(5, (134u << 16) + 0xF006);
  WriteLine(b, 2, 7, 0x5, 134);
  WriteLine(b, 3, 8, 0xA, 134);
  WriteLine(b, 4, 9, 0x7, 134);
  WriteLine(b, 5, 9, 0xB, 134);
  const std::vector<Line> lines = b.chip().ProgramLines();
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{5, 0xD}, {6, 0xE}, {7, 0x5},
                                                          {8, 0xA}, {9, 0x7}, {9, 0xB}};
  ASSERT_EQ(want.size(), lines.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(lines[i].well_formed);
    EXPECT_EQ(want[i].first, lines[i].row);
    EXPECT_EQ(want[i].second, lines[i].code);
    EXPECT_EQ(134u, lines[i].row_wait);
  }
  EXPECT_EQ(18u, b.chip().ProgramRows().size());
  EXPECT_EQ(0x3F005u, b.chip().ProgramRow(0));
  EXPECT_EQ(uint64_t{LuxChip::kProgramRows} + 19, b.chip().program_writes());
}

TEST(LuxChip, ARowOfTheWrongFormIsNotWellFormed) {
  struct Case {
    uint32_t first, second, third;
  };
  // Row 7: a second word off the code grid, a third word off the row-wait
  // grid, a first word below its base, a second word of another row.
  const Case cases[] = {{0x3F007, 0x45008, 0x50F007},
                        {0x3F007, 0x45007, 0x50F107},
                        {0x1007, 0x45007, 0x50F007},
                        {0x3F007, 0x45009, 0x50F007}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    ChipBoard b;
    b.ProgramWrite(0, c.first);
    b.ProgramWrite(1, c.second);
    b.ProgramWrite(2, c.third);
    const std::vector<Line> lines = b.chip().ProgramLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_FALSE(lines[0].well_formed);
  }
}

TEST(LuxChip, WritesBeyondTheProgramMemoryStoreNothing) {
  ChipBoard b;
  b.ProgramWrite(LuxChip::kProgramRows - 1, 0x3F123);
  b.ProgramWrite(LuxChip::kProgramRows, 0x3F124);
  b.ProgramWrite(0xFFFFFFFFu, 0x3F125);
  EXPECT_EQ(3u, b.chip().program_writes());
  EXPECT_EQ(2u, b.chip().program_overruns());
  EXPECT_EQ((std::map<uint32_t, uint32_t>{{LuxChip::kProgramRows - 1, 0x3F123}}),
            b.chip().ProgramRows());
}

// ---- channel delays, the delay scan and alignment ----

TEST(LuxChip, StrobeBitsLoadTheDelayIntoTheirChannels) {
  struct Case {
    uint32_t reg;
    uint32_t bit;
    std::optional<uint32_t> channel;  // none: the bit reaches no channel
  };
  const Case cases[] = {{84, 0, std::nullopt}, {84, 1, 0},  {84, 31, 30}, {85, 0, 31},
                        {85, 8, 39},           {85, 9, std::nullopt},     {82, 0, std::nullopt},
                        {82, 1, 40},           {82, 31, 70}, {83, 0, 71}, {83, 8, 79},
                        {83, 31, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg);
    SCOPED_TRACE(c.bit);
    ChipBoard b;
    const uint32_t word = 1u << c.bit;
    b.LoadDelay(23, c.reg == 82 ? word : 0, c.reg == 83 ? word : 0, c.reg == 84 ? word : 0,
                c.reg == 85 ? word : 0);
    int loaded = 0;
    for (uint32_t ch = 0; ch < LuxChip::kChannels; ++ch) {
      if (!b.chip().channel_delay(ch)) continue;
      ++loaded;
      EXPECT_EQ(c.channel, std::optional<uint32_t>(ch));
      EXPECT_EQ(23u, *b.chip().channel_delay(ch));
    }
    EXPECT_EQ(c.channel ? 1 : 0, loaded);
  }
}

TEST(LuxChip, OnlyADelayCommandLoadsAndALaterLoadReplacesIt) {
  ChipBoard b;
  // Strobes before any command and after an alignment step load nothing.
  b.Write(84, kAllOnes);
  b.AlignStep(0, true, true);
  EXPECT_FALSE(b.chip().channel_delay(0));
  EXPECT_FALSE(b.chip().channel_delay(79));
  b.LoadDelayEverywhere(22);
  b.LoadDelay(25, 0, 0, 0x6, 0);  // channels 0 and 1
  EXPECT_EQ(25u, b.chip().channel_delay(0));
  EXPECT_EQ(25u, b.chip().channel_delay(1));
  EXPECT_EQ(22u, b.chip().channel_delay(2));
  EXPECT_EQ(22u, b.chip().channel_delay(79));
  EXPECT_FALSE(b.chip().channel_delay(80));
  EXPECT_EQ((std::vector<uint32_t>{LuxChip::AlignWord(0), 22 * 8 + 2, 25 * 8 + 2}),
            b.chip().delay_commands());
  const std::vector<LuxChip::Strobe> strobes = b.chip().strobes();
  ASSERT_FALSE(strobes.empty());
  EXPECT_EQ((LuxChip::Strobe{84, kAllOnes}), strobes.front());
  EXPECT_EQ((LuxChip::Strobe{85, 0}), strobes.back());
}

// The scan as the older bring-up reads it: 66 after each delay's load.
std::vector<uint32_t> Scan(ChipBoard& b) {
  std::vector<uint32_t> words;
  for (uint32_t d = 0; d <= LuxChip::kMaxDelay; ++d) {
    b.LoadDelayEverywhere(d);
    words.push_back(b.Read(LuxChip::kTraining));
  }
  return words;
}

// The first longest run of equal words: (first delay, last delay).
std::pair<uint32_t, uint32_t> LongestRun(const std::vector<uint32_t>& words) {
  std::pair<uint32_t, uint32_t> best{0, 0};
  uint32_t start = 0;
  for (uint32_t d = 1; d <= words.size(); ++d) {
    if (d < words.size() && words[d] == words[start]) continue;
    if (d - 1 - start > best.second - best.first) best = {start, d - 1};
    start = d;
  }
  return best;
}

TEST(LuxChip, TheDelayScanShowsTheGoodWordOnlyInsideTheWindow) {
  struct Case {
    uint32_t first, last;
    std::vector<LuxChip::Run> runs;
    std::pair<uint32_t, uint32_t> longest;
  };
  const Case cases[] = {
      {14, 30, {}, {14, 30}},             // the default window
      {0, 5, {}, {0, 5}},                 // at the start of the scan
      {9, 12, {{20, 27, 0x55}}, {20, 27}},  // a longer run of another word
      {20, 23, {{2, 5, 0x55}}, {2, 5}},   // an equal run earlier wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    LuxChip::Options options;
    options.good_first = c.first;
    options.good_last = c.last;
    options.runs = c.runs;
    ChipBoard b(options);
    const std::vector<uint32_t> words = Scan(b);
    std::set<uint32_t> others;
    for (uint32_t d = 0; d <= LuxChip::kMaxDelay; ++d) {
      const bool good = d >= c.first && d <= c.last;
      EXPECT_EQ(good, words[d] == LuxChip::kGoodWord) << d;
      EXPECT_EQ(words[d], b.chip().ScanWord(d));
      bool in_run = false;
      for (const LuxChip::Run& r : c.runs) in_run = in_run || (d >= r.first && d <= r.last);
      if (!good && !in_run) others.insert(words[d]);
    }
    // Outside the window and the runs no two delays answer the same word.
    const size_t run_delays = [&c] {
      size_t n = 0;
      for (const LuxChip::Run& r : c.runs) n += r.last - r.first + 1;
      return n;
    }();
    EXPECT_EQ(32 - (c.last - c.first + 1) - run_delays, others.size());
    EXPECT_EQ(c.longest, LongestRun(words));
  }
}

TEST(LuxChip, AlignmentStepsAlignTheGroupsTheyStrobe) {
  struct Case {
    int align_strobes;
    bool never;
    bool high, low;                 // the groups strobed in each step
    std::vector<uint32_t> status;   // 66 after steps 0-3
  };
  const Case cases[] = {
      {1, false, true, true, {0x33, 0x33, 0x33, 0x33}},
      {2, false, true, true, {0x00, 0x33, 0x33, 0x33}},
      {1, false, true, false, {0x03, 0x03, 0x03, 0x03}},
      {1, false, false, true, {0x30, 0x30, 0x30, 0x30}},
      {1, true, true, true, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.align_strobes);
    SCOPED_TRACE(c.never);
    SCOPED_TRACE(c.high);
    LuxChip::Options options;
    options.align_strobes = c.align_strobes;
    options.never_aligns = c.never;
    ChipBoard b(options);
    b.Write(LuxChip::kDelayCommand, 1);
    b.Write(LuxChip::kDelayCommand, 0);
    b.LoadDelayEverywhere(22);
    std::vector<uint32_t> status;
    for (uint32_t k = 0; k < 4; ++k) status.push_back(b.AlignStep(k, c.high, c.low));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(4, b.chip().alignment_steps());
    EXPECT_EQ(c.status.back() & 0xFu ? true : false, b.chip().high_group_aligned());
    EXPECT_EQ(c.status.back() & 0xF0u ? true : false, b.chip().low_group_aligned());
  }
}

TEST(LuxChip, StartingTheLinkOverUnalignsBothGroups) {
  LuxChip::Options options;
  options.align_strobes = 2;
  ChipBoard b(options);
  b.AlignStep(0, true, true);
  // Strobing one group twice in one step counts as one step.
  b.Write(LuxChip::kDelayCommand, LuxChip::AlignWord(1));
  b.Write(82, kAllOnes);
  b.Write(83, kAllOnes);
  b.Write(82, kAllOnes);
  EXPECT_EQ(0x03u, b.Read(LuxChip::kTraining));
  b.Write(LuxChip::kDelayCommand, 1);
  EXPECT_FALSE(b.chip().high_group_aligned());
  EXPECT_EQ(0x00u, b.AlignStep(0, true, true));
  EXPECT_EQ(0x33u, b.AlignStep(1, true, true));
}

// ---- the test image ----

TEST(LuxChip, TheTestImageIsRightOnlyWithThePatternOnAndEveryChannelInTheWindow) {
  const uint32_t good = LuxChip::CaptureWord(0, 1023);
  const uint32_t bad = LuxChip::CaptureWord(LuxChip::kBadPixel0, LuxChip::kBadPixel1);
  EXPECT_EQ(0x3FF000u, good);
  struct Case {
    const char* what;
    uint32_t config;
    uint32_t delay;                       // loaded into every channel
    std::optional<uint32_t> odd_channel;  // then loaded with delay 5 (outside)
    bool skip_load;
    bool never;
    uint32_t expected;
  };
  const Case cases[] = {
      {"pattern on, in the window", 0x20C2 | 0x8000, 22, std::nullopt, false, false, good},
      {"window edges", 0x20C2 | 0x8000, 14, std::nullopt, false, false, good},
      {"pattern off", 0x20C2, 22, std::nullopt, false, false, bad},
      {"outside the window", 0x20C2 | 0x8000, 31, std::nullopt, false, false, bad},
      {"channel 0 outside", 0x20C2 | 0x8000, 22, 0, false, false, bad},
      {"channel 79 outside", 0x20C2 | 0x8000, 22, 79, false, false, bad},
      {"no delay loaded", 0x20C2 | 0x8000, 22, std::nullopt, true, false, bad},
      {"never matches", 0x20C2 | 0x8000, 22, std::nullopt, false, true, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LuxChip::Options options;
    options.image_never_matches = c.never;
    ChipBoard b(options);
    if (!c.skip_load) b.LoadDelayEverywhere(c.delay);
    if (c.odd_channel == 0u) b.LoadDelay(5, 0, 0, 0x2, 0);
    if (c.odd_channel == 79u) b.LoadDelay(5, 0, 0x100, 0, 0);
    b.Write(LuxChip::kConfig, c.config);
    EXPECT_EQ(c.expected, b.Capture());
    EXPECT_EQ(1, b.chip().captures());
    for (uint32_t reg = LuxChip::kCaptureFirst; reg <= LuxChip::kCaptureLast; ++reg) {
      EXPECT_EQ(c.expected, b.Read(reg)) << reg;
    }
  }
}

TEST(LuxChip, ACaptureReadsBusyForItsReadsOrForEver) {
  struct Case {
    int busy_reads;
    bool stuck;
    int expected;
  };
  for (const Case& c : {Case{0, false, 0}, Case{4, false, 4}, Case{0, true, 50}}) {
    SCOPED_TRACE(c.busy_reads);
    LuxChip::Options options;
    options.image_busy_reads = c.busy_reads;
    options.image_stuck_busy = c.stuck;
    ChipBoard b(options);
    b.LoadDelayEverywhere(22);
    b.Write(LuxChip::kConfig, 0x20C2 | LuxChip::kTestPatternBit);
    int busy = -1;
    const uint32_t word = b.Capture(&busy);
    EXPECT_EQ(c.expected, busy);
    // Busy or not, the capture's pixels are in place.
    EXPECT_EQ(LuxChip::CaptureWord(0, 1023), word & ~LuxChip::kImageBusy);
    b.Write(LuxChip::kTestImage, 0);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 0}), b.chip().test_image_words());
  }
}

TEST(LuxChip, AChangeOfOptionTurnsTheNextCaptureWrong) {
  ChipBoard b;
  b.LoadDelayEverywhere(20);
  b.Write(LuxChip::kConfig, 0x20C2 | LuxChip::kTestPatternBit);
  EXPECT_EQ(LuxChip::CaptureWord(0, 1023), b.Capture());
  b.chip().SetImageNeverMatches(true);
  EXPECT_NE(LuxChip::CaptureWord(0, 1023), b.Capture());
}

// ---- the frame buffer and register 87 ----

TEST(LuxChip, TheFrameBufferReadsItsKindAndIsReadyAfterItsEnableWord) {
  struct Case {
    uint32_t kind;
    int ready_reads;
    bool never;
    int expected;  // reads with bits 0-1 not both set, out of 20 at the most
  };
  const Case cases[] = {{1, 1, false, 1}, {2, 3, false, 3}, {1, 0, false, 0}, {1, 1, true, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SCOPED_TRACE(c.ready_reads);
    SCOPED_TRACE(c.never);
    LuxChip::Options options;
    options.frame_buffer_kind = c.kind;
    options.frame_buffer_ready_reads = c.ready_reads;
    options.frame_buffer_never_ready = c.never;
    ChipBoard b(options);
    EXPECT_EQ(c.kind, b.Read(LuxChip::kFrameBuffer) >> 29);
    b.Write(LuxChip::kFrameBuffer, 0x238E39);
    int not_ready = 0;
    while (not_ready < 20 && (b.Read(LuxChip::kFrameBuffer) & 3u) != 3u) ++not_ready;
    EXPECT_EQ(c.expected, not_ready);
    const uint32_t word = b.Read(LuxChip::kFrameBuffer);
    EXPECT_EQ(c.kind, word >> 29);
    EXPECT_EQ(0x238E38u, word & 0x1FFFFFFCu);
  }
}

TEST(LuxChip, ADisabledWordReadsBackAndRegister87IsRecorded) {
  for (uint32_t kind : {0u, 3u, 7u}) {
    SCOPED_TRACE(kind);
    LuxChip::Options options;
    options.frame_buffer_kind = kind;
    ChipBoard b(options);
    b.Write(LuxChip::kFrameBuffer, 0x2C71C6);
    EXPECT_EQ(0x2C71C6u | (kind << 29), b.Read(LuxChip::kFrameBuffer));
    b.Write(LuxChip::kRegister87, 35);
    EXPECT_EQ((std::vector<uint32_t>{0x2C71C6}), b.chip().frame_buffer_words());
    EXPECT_EQ((std::vector<uint32_t>{35}), b.chip().reg87_words());
    b.chip().ClearLog();
    EXPECT_TRUE(b.chip().frame_buffer_words().empty());
    EXPECT_TRUE(b.chip().reg87_words().empty());
  }
}

// ---- the LUX330 bus and its rail DAC ----

TEST(Lux330Bus, StartAndDataWordsCarryTheirFields) {
  EXPECT_EQ(0x9C45AEu, Lux330Bus::StartWord(0x57, false));
  EXPECT_EQ(0x9C45AFu, Lux330Bus::StartWord(0x57, true));
  EXPECT_EQ(0x9C4430u, Lux330Bus::DataWord(0x30, false));
  EXPECT_EQ(0x9C46F0u, Lux330Bus::DataWord(0xF0, true));
  EXPECT_EQ(0x9C4E00u, Lux330Bus::DataWord(0, true, true));
  EXPECT_EQ((std::vector<uint8_t>{0x30, 0xD6, 0xF0}), Lux330Bus::RailBytes(0, 3439));
}

TEST(Lux330Bus, ThreeByteWritesToTheDacSetRailCodesInOrder) {
  BusBoard b;
  // The LUX330's start-up rails: rail, volts, code.
  struct Rail {
    uint32_t rail;
    double volts;
    uint32_t code;
  };
  const Rail rails[] = {{7, 0.3, 491},  {1, 0.7, 1146}, {0, 3.3, 3439}, {6, 2.7, 2457},
                        {3, 3.6, 3931}, {2, 1.5, 491},  {5, 2.0, 1310}, {4, 2.5, 2129}};
  std::vector<Lux330Bus::RailWrite> want;
  for (const Rail& r : rails) {
    b.Send(0x57, {0x80, 0x00, 0x01});
    b.Send(0x57, Lux330Bus::RailBytes(r.rail, r.code));
    want.push_back({r.rail, r.code});
  }
  EXPECT_EQ(want, b.bus().rail_writes());
  EXPECT_EQ(8, b.bus().dac_setups());
  for (const Rail& r : rails) {
    SCOPED_TRACE(r.rail);
    EXPECT_EQ(r.code, b.bus().rail_code(r.rail));
    // Each code is the one just below the wanted volts.
    EXPECT_LE(Lux330Bus::RailVolts(r.rail, r.code), r.volts + 1e-9);
    EXPECT_GT(Lux330Bus::RailVolts(r.rail, r.code + 1), r.volts - 1e-9);
  }
  EXPECT_TRUE(b.bus().ignored_words().empty());
  EXPECT_TRUE(b.bus().dac_other_writes().empty());
  EXPECT_EQ(16u, b.bus().transfers().size());
  EXPECT_EQ(16u * 4, b.bus().words().size());
}

TEST(Lux330Bus, OnlyClosedWritesToTheDacOfItsFormsSetAnything) {
  BusBoard b;
  b.Send(0x56, Lux330Bus::RailBytes(0, 100));      // another address
  b.Send(0x57, {0x38, 0x10, 0x00});                // rail 8: no rail
  b.Send(0x57, {0x31, 0x10});                      // two bytes
  // A rail write left open, then a new start: the first stays unstopped.
  b.Write(Lux330Bus::kBus, Lux330Bus::StartWord(0x57, false));
  for (uint8_t byte : Lux330Bus::RailBytes(2, 200)) {
    b.Write(Lux330Bus::kBus, Lux330Bus::DataWord(byte, false));
  }
  b.Send(0x57, Lux330Bus::RailBytes(3, 300));
  EXPECT_EQ((std::vector<Lux330Bus::RailWrite>{{3, 300}}), b.bus().rail_writes());
  EXPECT_FALSE(b.bus().rail_code(0));
  EXPECT_FALSE(b.bus().rail_code(2));
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{0x38, 0x10, 0x00}, {0x31, 0x10}}),
            b.bus().dac_other_writes());
  const std::vector<Lux330Bus::Transfer> t = b.bus().transfers();
  ASSERT_EQ(5u, t.size());
  EXPECT_EQ((Lux330Bus::Transfer{0x56, false, {0x30, 0x06, 0x40}, true}), t[0]);
  EXPECT_EQ((Lux330Bus::Transfer{0x57, false, {0x32, 0x0C, 0x80}, false}), t[3]);
  EXPECT_TRUE(t[4].stopped);
}

TEST(Lux330Bus, WordsOfNoFormOrWithoutAStartAreNotExecuted) {
  BusBoard b;
  const uint32_t words[] = {
      Lux330Bus::DataWord(0x30, true),              // data without a start
      0x9C4000u | 0xAE,                             // bit 10 clear
      0x8C45AEu,                                    // another constant
      Lux330Bus::StartWord(0x57, false) | 0x200u,   // a start with stop
      0x19C45AEu,                                   // bits above 23
  };
  for (uint32_t w : words) b.Write(Lux330Bus::kBus, w);
  EXPECT_EQ(std::vector<uint32_t>(std::begin(words), std::end(words)), b.bus().ignored_words());
  EXPECT_TRUE(b.bus().transfers().empty());
  // A read transfer keeps its flag; its bytes read as 0.
  b.Write(Lux330Bus::kBus, Lux330Bus::StartWord(0x57, true));
  b.Write(Lux330Bus::kBus, Lux330Bus::DataWord(0x5A, true, true));
  EXPECT_EQ((std::vector<Lux330Bus::Transfer>{{0x57, true, {0}, true}}), b.bus().transfers());
  EXPECT_EQ(0, b.bus().dac_setups());
}

TEST(Lux330Bus, EachWordKeepsTheBusBusyForItsReadsAndAStuckBusNeverFrees) {
  Lux330Bus::Options options;
  options.busy_reads = 2;
  BusBoard b(options);
  b.Write(Lux330Bus::kBus, Lux330Bus::StartWord(0x57, false));
  // A word before the busy reads are over is not executed.
  b.Write(Lux330Bus::kBus, Lux330Bus::DataWord(0x80, false));
  EXPECT_EQ((std::vector<uint32_t>{Lux330Bus::DataWord(0x80, false)}), b.bus().ignored_words());
  EXPECT_EQ(2, b.ReadsWhile(Lux330Bus::kBus, Lux330Bus::kBusy));
  EXPECT_EQ(0u, b.Read(Lux330Bus::kBus));
  b.bus().SetStuckBusy(true);
  b.Write(Lux330Bus::kBus, Lux330Bus::DataWord(0x80, false));
  EXPECT_EQ(50, b.ReadsWhile(Lux330Bus::kBus, Lux330Bus::kBusy));
  b.bus().SetStuckBusy(false);
  EXPECT_EQ(0u, b.Read(Lux330Bus::kBus));
  // Register 65 beside the bus.
  b.Write(Lux330Bus::kControl, 1);
  b.Write(Lux330Bus::kControl, 7);
  EXPECT_EQ((std::vector<uint32_t>{1, 7}), b.bus().control_words());

  Lux330Bus::Options stuck;
  stuck.stuck_busy = true;
  BusBoard s(stuck);
  EXPECT_EQ(50, s.ReadsWhile(Lux330Bus::kBus, Lux330Bus::kBusy));
}

// ---- the kit's LUX cameras ----

// The parts of the kit camera of a model: a LUX chip with the power stage on
// the LUX13HS, LUX19HS and LUX160 models, the bus on the LUX330 models.
void ExpectLuxParts(uint32_t model_id) {
  SCOPED_TRACE(model_id);
  fakehw::PcieModelData data;
  ASSERT_TRUE(fakehw::FindPcieModelData(model_id, &data, nullptr));
  const bool lux = fakehw::IsPcieLuxModel(data);
  fakehw::PcieKitCamera camera(data);
  EXPECT_EQ(lux, camera.lux_chip() != nullptr);
  EXPECT_EQ(fakehw::IsPcieLux330Model(data), camera.lux330_bus() != nullptr);
  if (lux) {
    EXPECT_NE(nullptr, camera.power_dac());
  }
}

TEST(KitPcieLux, TheLuxModelsCarryTheirFpgaAndOthersDoNot) {
  // Every LUX row answers its sensor's predicate (194: CMV4000, 706:
  // GMAX0505 answer none).
  const auto none = [](bool, const fakehw::PcieModelData&) {};
  CheckFamilyRows({{155, true}, {154, true}, {201, false}}, fakehw::IsPcieLux330Model, 13, none);
  CheckFamilyRows({{201, true}, {202, true}, {908, true}, {909, true}, {155, false}},
                  fakehw::IsPcieLux13HsModel, 14, none);
  CheckFamilyRows({{228, true}, {229, true}, {910, true}, {911, true}, {194, false}},
                  fakehw::IsPcieLux19HsModel, 15, none);
  CheckFamilyRows({{230, true}, {231, true}, {912, true}, {913, true}, {706, false}},
                  fakehw::IsPcieLux160Model, 16, none);
  for (uint32_t model : {154u, 201u, 228u, 230u, 194u}) {
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(model, &data, nullptr));
    EXPECT_EQ(model != 154 && model != 194, fakehw::IsPcieLuxModel(data)) << model;
  }
  // The cameras of one model of each sensor (the parts are installed by
  // sensor type) and of another sensor.
  for (uint32_t model : {155u, 201u, 228u, 230u, 194u}) ExpectLuxParts(model);
  // Both kinds of LUX camera carry the stream status and the clock manager.
  ExpectClockManagerAndStreamStatus(155);
  ExpectClockManagerAndStreamStatus(228);
}

TEST(KitPcieLux, TheCameraAsTheMatrixPresentsItHoldsTheBus) {
  std::unique_ptr<fakehw::KitCamera> kit = fakehw::PresentPcieCamera(155);
  ASSERT_NE(nullptr, kit);
  auto* camera = dynamic_cast<fakehw::PcieKitCamera*>(kit.get());
  ASSERT_NE(nullptr, camera);
  EXPECT_NE(nullptr, camera->lux330_bus());
}

uint32_t DalRead(DAL_Context* ctx, uint32_t reg) {
  uint32_t word = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, reg, &word));
  return word;
}

void DalWrite(DAL_Context* ctx, uint32_t reg, uint32_t word) {
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, reg, word));
}

TEST(KitPcieLux, TheBusOf155SetsARailThroughTheCameraRegistersOfTheDal) {
  fakehw::PcieKitOptions options;
  options.lux330_bus = Lux330Bus::Options{};
  options.lux330_bus->busy_reads = 2;
  KitDalCamera camera(155, options);
  ASSERT_TRUE(camera.ready());
  Lux330Bus* bus = camera.kit().lux330_bus();
  ASSERT_NE(nullptr, bus);
  DAL_Context* ctx = camera.ctx();
  DalWrite(ctx, 65, 1);
  DalWrite(ctx, 64, Lux330Bus::StartWord(0x57, false));
  EXPECT_EQ(2, PollUntilClear(ctx, kUnit, 64, Lux330Bus::kBusy));
  const std::vector<uint8_t> bytes = Lux330Bus::RailBytes(0, 3439);
  for (size_t i = 0; i < bytes.size(); ++i) {
    DalWrite(ctx, 64, Lux330Bus::DataWord(bytes[i], i + 1 == bytes.size()));
    EXPECT_EQ(2, PollUntilClear(ctx, kUnit, 64, Lux330Bus::kBusy));
  }
  EXPECT_EQ(3439u, bus->rail_code(0));
  EXPECT_EQ((std::vector<uint32_t>{1}), bus->control_words());
  // A stuck bus stays busy through the DAL.
  bus->SetStuckBusy(true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(1u, DalRead(ctx, 64) & 1u);
}

TEST(KitPcieLux, TheChipOfEachTypeAnswersThroughTheCameraRegistersOfTheDal) {
  struct Case {
    uint32_t model_id;
    uint32_t sensor_type;
    uint32_t config;
  };
  const Case cases[] = {{201, 14, 0x2002}, {228, 15, 0x20C2 | 0x8000}, {230, 16, 0x20C2 | 0x8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(c.model_id, &data, nullptr));
    fakehw::PcieKitOptions options;
    options.lux_chip = fakehw::PcieKitLuxOptions(data);
    options.lux_chip->config_busy_reads = 2;
    KitDalCamera camera(c.model_id, options);
    ASSERT_TRUE(camera.ready());
    LuxChip* chip = camera.kit().lux_chip();
    ASSERT_NE(nullptr, chip);
    DAL_Context* ctx = camera.ctx();

    // The configuration word with its busy reads.
    DalWrite(ctx, 64, c.config);
    EXPECT_EQ(2, PollUntilClear(ctx, kUnit, 64, LuxChip::kConfigBusy));
    EXPECT_EQ((std::vector<uint32_t>{c.config}), chip->config_words());
    // Register 65 reads back: the current bring-up.
    DalWrite(ctx, 65, 4);
    EXPECT_EQ(4u, DalRead(ctx, 65));
    // A program row through 77/78.
    DalWrite(ctx, 77, 0);
    DalWrite(ctx, 78, 0x3F000);
    EXPECT_EQ(0x3F000u, chip->ProgramRow(0));
    // The default window holds the bring-ups' delays: the scan word of 22
    // is good, and the test image comes right once every channel holds it.
    DalWrite(ctx, 81, LuxChip::DelayWord(22));
    for (uint32_t reg : {82u, 83u, 84u, 85u}) DalWrite(ctx, reg, kAllOnes);
    EXPECT_EQ(LuxChip::kGoodWord, DalRead(ctx, 66));
    DalWrite(ctx, 64, 0x20C2 | 0x8000);
    DalWrite(ctx, 86, 1);
    DalWrite(ctx, 86, 3);
    EXPECT_EQ(LuxChip::CaptureWord(0, 1023), DalRead(ctx, 86));
    // The frame buffer of kind 1, ready after its enable word.
    EXPECT_EQ(1u, DalRead(ctx, 74) >> 29);
    DalWrite(ctx, 74, 0x2C71C7);
    DalRead(ctx, 74);
    EXPECT_EQ(3u, DalRead(ctx, 74) & 3u);
    // The power stage's busy bit clears after a DAC write.
    DalWrite(ctx, 76, 0x40010005u);
    PollUntilClear(ctx, kUnit, 76, 1u);
    EXPECT_EQ((std::vector<uint32_t>{0x40010005u}), camera.kit().power_dac()->words());
  }
}

TEST(KitPcieLux, ChosenOptionsReplaceTheModelDefaults) {
  fakehw::PcieKitOptions options;
  LuxChip::Options chip;
  chip.sensor_type = 15;
  chip.reg65_readable = false;
  chip.frame_buffer_kind = 5;
  options.lux_chip = chip;
  KitDalCamera camera(201, options);
  ASSERT_TRUE(camera.ready());
  DAL_Context* ctx = camera.ctx();
  DalWrite(ctx, 65, 4);
  EXPECT_EQ(0u, DalRead(ctx, 65));
  EXPECT_EQ(5u, DalRead(ctx, 74) >> 29);
}

}  // namespace
}  // namespace test_kit_pcie_lux_test
