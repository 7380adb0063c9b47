// The IMX568 cameras' image window and flips, pixel-format check, digital
// lines, trigger with its two sensor modes, metadata sampling pin, standby
// and acquisition start and stop, on a camera of the kit's USB model with
// the CX3 personality behind the real CX3 back end.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "tests/Layers/SAL/imx568_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx568_lines_test {
namespace {

using imx568_test::Command;
using imx568_test::Imx568Camera;
using imx568_test::kColour;
using imx568_test::kMono;
using Word = std::array<uint8_t, 4>;

constexpr int32_t kOk = GC_ERR_SUCCESS;
constexpr int32_t kInvalid = GC_ERR_INVALID_PARAMETER;        // -1009
constexpr int32_t kNotSettable = KVGC_ERR_PARAM_NOT_SETTABLE;  // -10003
constexpr int32_t kBusy = GC_ERR_ACCESS_DENIED;                // -1005

// Pixel formats: PFNC Bayer 8-bit codes by phase, and the packed own codes
// (phase nibble 1 BG, 2 GB, 3 GR, 4 RG; 0 mono).
constexpr uint32_t kBayerBG8 = 0x0108000B;
constexpr uint32_t kBayerGB8 = 0x0108000A;
constexpr uint32_t kBayerGR8 = 0x01080008;
constexpr uint32_t kBayerRG8 = 0x01080009;
constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono12 = 0x01100005;  // not in the models' lists
// The phase sits in bits 8 to 11 and the bit depth in the low byte: Packed(3, 12) is 0x84000000 |
// 0x300 | 0x0C = 0x8400030C.
constexpr uint32_t Packed(uint32_t phase, uint32_t bits) { return 0x84000000u | phase << 8 | bits; }

constexpr uint16_t kReqLine = CX3_BRIDGE_LINE_WORD;             // 120
constexpr uint16_t kReqTrigger = CX3_BRIDGE_TRIGGER_WORD;       // 118
constexpr uint16_t kReqBurst = CX3_BRIDGE_BURST_FRAME_COUNT;    // 116
constexpr uint16_t kReqSampling = CX3_BRIDGE_METADATA_SAMPLING; // 138
constexpr uint16_t kReqPin = SAL_IMX568_REQ_METADATA_PIN;       // 140
constexpr uint16_t kReqPinEnable = SAL_IMX568_REQ_METADATA_ENABLE;  // 141
constexpr uint16_t kReqProgramGroup = SAL_IMX568_REQ_83;        // 83: around the program start
constexpr uint16_t kReqParameterIndex = SAL_IMX568_REQ_PARAMETER_INDEX;  // 106
constexpr uint16_t kReqParameterValue = SAL_IMX568_REQ_PARAMETER_VALUE;  // 107

// Views a request's payload as four bytes. A shorter payload is padded with zeros and a longer one
// is cut, so comparing the result with a Word does not prove the payload's length.
Word BytesOf(const Command& c) {
  Word w{};
  std::memcpy(w.data(), c.data.data(), std::min(c.data.size(), w.size()));
  return w;
}

// Whether `expected` appears in `codes` in that order (not necessarily
// next to each other).
bool InOrder(const std::vector<uint16_t>& codes, const std::vector<uint16_t>& expected) {
  // Greedy subsequence match: `at` counts the expected codes found so far. With codes {120, 83,
  // 80} and expected {120, 80} it goes to 1, stays there for 83, then reaches 2, the full length.
  // A code listed twice in `expected` needs two separate occurrences.
  size_t at = 0;
  for (uint16_t code : codes) {
    // The bound is tested first because codes may go on after the last expected one was found,
    // when expected[at] would read past the end.
    if (at < expected.size() && code == expected[at]) ++at;
  }
  return at == expected.size();
}

// The values a register received from `from` on, in order.
std::vector<uint8_t> ValuesWritten(const Imx568Camera& cam, uint16_t address, size_t from) {
  std::vector<uint8_t> out;
  for (const auto& w : cam.WritesFrom(from)) {
    if (w.address == address) out.push_back(w.value);
  }
  return out;
}

// ASSERT_EQ returns from the enclosing function, which must be void, so a refused selector ends
// this helper but not the test that called it. The test is still marked as failed.
void Select(Imx568Camera& cam, uint32_t line) {
  ASSERT_EQ(kOk, cam.slots().SetLineSelector(cam.ctx(), line));
}

// Trigger values as the feature values say them (the sensor program is not
// switched).
void SetPlainTriggerValues(Imx568Camera& cam, bool plain) {
  // Plain means trigger mode on with fast trigger off. The false case gives free run, not fast
  // trigger, so tests that need fast trigger set it in another way. Writing the values directly
  // sends nothing to the bridge or the sensor.
  cam.def().TriggerMode.value = plain ? 1 : 0;
  cam.def().FastTriggerMode.value = 0;
}

// A camera after its Initialize: free run, fast trigger on, lines inputs.
class Initialized : public ::testing::Test {
 protected:
  explicit Initialized(uint32_t model = kMono) : cam_(model) {}
  // A fatal failure in SetUp keeps the test body from running, so the tests on this fixture can
  // rely on the line table and the sensor program being in place.
  void SetUp() override { ASSERT_EQ(kOk, cam_.slots().Initialize(cam_.ctx())); }

  Imx568Camera cam_;
};

// ---- window and flips ----

TEST(Imx568Window, OffsetCountsFromTheFarEdgeUnlessTheImageIsFlipped) {
  struct Row {
    bool vertical;
    uint32_t reverse;
    uint32_t size;
    uint32_t offset;
    uint32_t expected;
  };
  const Row rows[] = {
      {false, 0, 2040, 16, 416},  // 2472 - 2040 - 16
      {false, 1, 2040, 16, 16},
      {true, 0, 2000, 8, 56},     // 2064 - 2000 - 8
      {true, 1, 2000, 8, 8},
  };
  Imx568Camera cam(kMono);
  // The expected register values below are worked out from these two maxima, so a model with
  // another sensor size has to stop here rather than fail in the rows.
  ASSERT_EQ(2472u, cam.def().WidthMax.value);
  ASSERT_EQ(2064u, cam.def().HeightMax.value);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.vertical ? "Y" : "X") << " reverse " << row.reverse);
    SAL_CameraDefinition& d = cam.def();
    (row.vertical ? d.ReverseY : d.ReverseX).value = row.reverse;
    (row.vertical ? d.Height : d.Width).value = row.size;
    // The flip and the size were written straight into the definition, past the setters, so the
    // offset ranges still belong to the old size. They have to be recomputed before the offset
    // setter is called.
    ASSERT_EQ(kOk, SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(cam.ctx()));  // offset ranges
    const auto set = row.vertical ? cam.slots().SetOffsetY : cam.slots().SetOffsetX;
    ASSERT_EQ(kOk, set(cam.ctx(), row.offset));
    const uint16_t reg = row.vertical ? SAL_IMX568_REG_OFFSET_Y : SAL_IMX568_REG_OFFSET_X;
    // Reads the two byte registers as one number. Unflipped, the sensor gets maximum - size -
    // offset; flipped, it gets the offset as given.
    EXPECT_EQ(row.expected, cam.Registers(reg, 2));
    // The feature keeps the offset the caller gave, even where the register holds the mirrored
    // one.
    EXPECT_EQ(row.offset, (row.vertical ? d.OffsetY : d.OffsetX).value);
  }
}

TEST(Imx568Window, OffsetRegisterLowAndHighBytes) {
  Imx568Camera cam(kMono);
  // 2048 is off this camera's 24-pixel width grid: the window check is not
  // what this test is about.
  cam.slots().IsOffsetX_Settable = nullptr;
  cam.def().Width.value = 2048;
  // The mirrored offset is 2472 - 2048 - 16 = 408, which is 0x0198. Its two bytes are non-zero and
  // differ, so swapped bytes or a lost high byte would show below.
  ASSERT_EQ(kOk, cam.slots().SetOffsetX(cam.ctx(), 16));  // 408
  EXPECT_EQ(0x98, cam.Register(0x3120));
  EXPECT_EQ(0x01, cam.Register(0x3121));
}

// With both flips off the register holds 3. Reverse X clears the bit of value 2 and reverse Y the
// bit of value 1, so X alone leaves 1, Y alone leaves 2 and both together leave 0.
TEST(Imx568Window, FlipsSetTheSensorFlipTheBayerPhaseAndTheMirroredOffset) {
  struct Row {
    uint32_t reverse_x;
    uint32_t reverse_y;
    int flip_register;
    uint32_t format;
    uint32_t offset_register;
  };
  // The sensor's own flip bits are set while the image flips are off; the
  // readout's BG phase moves as the flips move it.
  const Row rows[] = {
      {1, 0, 1, kBayerGB8, 16},
      {1, 1, 0, kBayerRG8, 16},
      {0, 1, 2, kBayerGR8, 416},
      {0, 0, 3, kBayerBG8, 416},
  };
  Imx568Camera cam(kColour);
  ASSERT_EQ(kBayerBG8, cam.def().PixelFormat.value);
  cam.def().Width.value = 2040;
  // The offset is set once, before the loop. The later register values therefore come from the
  // flip setters, which have to write the offset again: 2472 - 2040 - 16 = 416 without reverse X,
  // 16 with it.
  ASSERT_EQ(kOk, cam.slots().SetOffsetX(cam.ctx(), 16));
  // The rows are steps of one sequence on the same camera. Starting from no flip, one axis changes
  // at a time until the image is unflipped again, so clearing a flip is covered as well as setting
  // it.
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "reverse " << row.reverse_x << row.reverse_y);
    ASSERT_EQ(kOk, cam.slots().SetReverseX(cam.ctx(), row.reverse_x));
    ASSERT_EQ(kOk, cam.slots().SetReverseY(cam.ctx(), row.reverse_y));
    EXPECT_EQ(row.flip_register, cam.Register(SAL_IMX568_REG_FLIP));
    EXPECT_EQ(row.format, cam.def().PixelFormat.value);
    EXPECT_EQ(row.offset_register, cam.Registers(SAL_IMX568_REG_OFFSET_X, 2));
    // The caller's offset must survive the flips unchanged; what moves is the register value
    // alone.
    EXPECT_EQ(16u, cam.def().OffsetX.value);
  }
}

TEST(Imx568Window, FlipsAreRefusedWhileAcquiring) {
  for (const bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "Y" : "X");
    Imx568Camera cam(kMono);
    // Sets the state flag alone, without starting an acquisition, so the refusal can be tied to
    // this flag and the command count starts from an idle camera.
    cam.ctx()->acquisition_running = 1;
    const size_t before = cam.CommandCount();
    const auto set = vertical ? cam.slots().SetReverseY : cam.slots().SetReverseX;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = set(cam.ctx(), 1); });
    EXPECT_EQ(kBusy, r);
    EXPECT_NE(std::string::npos,
              log.find(vertical ? "SAL_IMX568_SetReverseY ERROR: acquisition is running\n"
                                : "SAL_IMX568_SetReverseX ERROR: acquisition is running\n"));
    EXPECT_EQ(0u, (vertical ? cam.def().ReverseY : cam.def().ReverseX).value);
    // The refusal has to come before any transfer. A flip written to the sensor while the feature
    // stays 0 would leave the two disagreeing.
    EXPECT_EQ(before, cam.CommandCount());
  }
}

// ---- pixel-format check ----

TEST(Imx568PixelFormat, ColourFormatsFollowTheReadoutPhaseAndTheFlips) {
  struct Row {
    uint32_t decimation;
    uint32_t reverse_x;
    uint32_t reverse_y;
    uint32_t bayer8;
    uint32_t phase;  // nibble of the packed own codes
  };
  // The readout is BG at full width and GR with horizontal decimation; a
  // flip moves it as the PFNC Bayer phases move.
  const Row rows[] = {
      {1, 0, 0, kBayerBG8, 1}, {1, 1, 0, kBayerGB8, 2}, {1, 0, 1, kBayerGR8, 3},
      {1, 1, 1, kBayerRG8, 4}, {2, 0, 0, kBayerGR8, 3}, {2, 1, 0, kBayerRG8, 4},
      {2, 0, 1, kBayerBG8, 1}, {2, 1, 1, kBayerGB8, 2},
  };
  const uint32_t all8[] = {kBayerBG8, kBayerGB8, kBayerGR8, kBayerRG8};
  Imx568Camera cam(kColour);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "decimation " << row.decimation << " reverse "
                                    << row.reverse_x << row.reverse_y);
    // The values go straight into the definition because the check is a question about the present
    // state: it gets the candidate format as an argument, and no format is set here.
    cam.def().DecimationHorizontal.value = row.decimation;
    cam.def().ReverseX.value = row.reverse_x;
    cam.def().ReverseY.value = row.reverse_y;
    const auto check = [&](uint32_t f) { return cam.slots().IsPixelFormat_Settable(cam.ctx(), f); };
    // Of the four 8-bit Bayer codes exactly one passes in each row. With decimation 2 and reverse
    // X, for instance, the GR readout turns into RG, so BG, GB and GR are refused.
    for (uint32_t f : all8) EXPECT_EQ(f == row.bayer8 ? kOk : kNotSettable, check(f)) << std::hex << f;
    EXPECT_EQ(kOk, check(Packed(row.phase, 10)));
    EXPECT_EQ(kOk, check(Packed(row.phase, 12)));
    // phase % 4 + 1 gives the next phase and wraps round: 1 becomes 2 and 4 becomes 1. It never
    // equals the row's own phase, so this is a well-formed packed code that must still be refused.
    EXPECT_EQ(kNotSettable, check(Packed(row.phase % 4 + 1, 12)));
    EXPECT_EQ(kNotSettable, check(kMono8));
  }
}

TEST(Imx568PixelFormat, MonochromeAcceptsExactlyItsListUnderEveryFlip) {
  Imx568Camera cam(kMono);
  // Bit 0 of the counter is reverse X and bit 1 reverse Y, so 0 to 3 cover the four combinations;
  // 2 means Y alone.
  for (uint32_t flips = 0; flips < 4; ++flips) {
    SCOPED_TRACE(testing::Message() << "flips " << flips);
    cam.def().ReverseX.value = flips & 1;
    cam.def().ReverseY.value = flips >> 1;
    const auto check = [&](uint32_t f) { return cam.slots().IsPixelFormat_Settable(cam.ctx(), f); };
    EXPECT_EQ(kOk, check(kMono8));
    EXPECT_EQ(kOk, check(Packed(0, 10)));
    EXPECT_EQ(kOk, check(Packed(0, 12)));
    // A valid 12-bit mono code is still refused when it is not in the model's list, although the
    // packed 12-bit code above is accepted.
    EXPECT_EQ(kNotSettable, check(kMono12));
    EXPECT_EQ(kNotSettable, check(kBayerBG8));
  }
}

// ---- digital lines ----

TEST(Imx568Lines, SourceRulesPerLineAndOperation) {
  struct Row {
    uint32_t line;
    bool plain;
    uint32_t source;
    int32_t expected;
    const char* message;
  };
  const Row rows[] = {
      {0, false, 0, kOk, nullptr},
      {0, false, 1, kOk, nullptr},
      {0, false, 4, kOk, nullptr},
      {0, false, 10, kOk, nullptr},
      {0, true, 4, kOk, nullptr},
      {0, false, 2, kNotSettable, "SAL_IMX568_IsLineSource_Settable Error: Invalid Line Source (2)\n"},
      {1, false, 10, kOk, nullptr},
      {2, false, 4, kNotSettable, "SAL_IMX568_IsLineSource_Settable Error: Invalid Line Source (4)\n"},
      {2, true, 4, kOk, nullptr},
      {3, true, 5, kNotSettable, "SAL_IMX568_IsLineSource_Settable Error: Invalid Line Source (5)\n"},
      {4, false, 0, kInvalid, "SAL_IMX568_IsLineSource_Settable Error: Invalid Line Selector (4)\n"},
  };
  Imx568Camera cam(kMono);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "line " << row.line << " source " << row.source
                                    << (row.plain ? " plain trigger" : " free run"));
    // Each row sets its own operation and selector, so the rows do not depend on their order and
    // can share one camera.
    SetPlainTriggerValues(cam, row.plain);
    cam.def().LineSelector.value = row.line;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { r = cam.slots().IsLineSource_Settable(cam.ctx(), row.source); });
    EXPECT_EQ(row.expected, r);
    if (row.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(row.message)) << log;
    }
  }
}

TEST(Imx568Lines, ModeAndInverterRules) {
  struct ModeRow {
    uint32_t line;
    uint32_t mode;
    int32_t expected;
    const char* message;
  };
  const ModeRow mode_rows[] = {
      {1, 1, kOk, nullptr},
      {1, 2, kNotSettable, "SAL_IMX568_IsLineMode_Settable Error: Invalid Line Mode (2)\n"},
      {4, 0, kNotSettable, "SAL_IMX568_IsLineMode_Settable Error: Invalid Line Selector (4)\n"},
  };
  // Only line 0 with the sensor's metadata output (source 4, outside plain
  // trigger) is inverted, and it must be.
  struct InverterRow {
    uint32_t line;
    bool plain;
    uint32_t source;
    uint32_t inverter;
    int32_t expected;
  };
  const InverterRow inverter_rows[] = {
      {0, false, 4, 0, kNotSettable}, {0, false, 4, 1, kOk},         {0, true, 4, 1, kNotSettable},
      {0, true, 4, 0, kOk},           {0, false, 0, 1, kNotSettable}, {1, false, 4, 1, kNotSettable},
      {1, false, 4, 0, kOk},          {4, false, 0, 0, kNotSettable},
  };
  Imx568Camera cam(kMono);
  for (const ModeRow& row : mode_rows) {
    SCOPED_TRACE(testing::Message() << "line " << row.line << " mode " << row.mode);
    cam.def().LineSelector.value = row.line;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(4, [&] { r = cam.slots().IsLineMode_Settable(cam.ctx(), row.mode); });
    EXPECT_EQ(row.expected, r);
    if (row.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(row.message)) << log;
    }
  }
  for (const InverterRow& row : inverter_rows) {
    SCOPED_TRACE(testing::Message() << "line " << row.line << " source " << row.source
                                    << " inverter " << row.inverter
                                    << (row.plain ? " plain trigger" : " free run"));
    SetPlainTriggerValues(cam, row.plain);
    cam.def().LineSelector.value = row.line;
    cam.def().LineSource.value = row.source;
    EXPECT_EQ(row.expected, cam.slots().IsLineInverter_Settable(cam.ctx(), row.inverter));
  }
}

TEST(Imx568Lines, LineZeroCarriesTheSensorMetadataOutputOutsidePlainTrigger) {
  Imx568Camera cam(kMono);
  ASSERT_EQ(kOk, SAL_IMX568_InitializeAllCameraLines(cam.ctx()));
  Select(cam, 0);
  ASSERT_EQ(kOk, cam.slots().SetLineMode(cam.ctx(), 1));
  // Taken after the mode was set, so the single line word expected below belongs to the source
  // setter alone.
  const size_t mark = cam.CommandCount();
  ASSERT_EQ(kOk, cam.slots().SetLineSource(cam.ctx(), 4));
  // The sensor drives the pin; the bridge's line 0 is set all zero.
  EXPECT_EQ(1, cam.Register(SAL_IMX568_REG_METADATA_OUT));
  const auto words = cam.RequestsOf(kReqLine, mark);
  ASSERT_EQ(1u, words.size());
  EXPECT_EQ((Word{0, 0, 0, 0}), BytesOf(words[0]));
  // Starting from 9, which neither getter should return, shows that the getters really wrote their
  // results. They report mode 1 and source 4 although the bridge was just sent zeros, so the
  // read-back follows the line table and not the last word.
  uint32_t mode = 9, source = 9;
  ASSERT_EQ(kOk, cam.slots().GetLineMode(cam.ctx(), &mode));
  ASSERT_EQ(kOk, cam.slots().GetLineSource(cam.ctx(), &source));
  EXPECT_EQ(1u, mode);
  EXPECT_EQ(4u, source);
  EXPECT_EQ(kNotSettable, cam.slots().SetLineInverter(cam.ctx(), 0));
  EXPECT_EQ(kOk, cam.slots().SetLineInverter(cam.ctx(), 1));
  uint32_t inverter = 0;
  ASSERT_EQ(kOk, cam.slots().GetLineInverter(cam.ctx(), &inverter));
  EXPECT_EQ(1u, inverter);

  // In plain triggered operation the bridge drives line 0 itself.
  SetPlainTriggerValues(cam, true);
  // Changing the trigger values moves nothing by itself. The same source has to be set again for
  // the line to be routed anew, hence the new mark and the repeated call.
  const size_t plain_mark = cam.CommandCount();
  ASSERT_EQ(kOk, cam.slots().SetLineSource(cam.ctx(), 4));
  EXPECT_EQ(0, cam.Register(SAL_IMX568_REG_METADATA_OUT));
  const auto plain_words = cam.RequestsOf(kReqLine, plain_mark);
  ASSERT_EQ(1u, plain_words.size());
  // The first three bytes are line, mode and source. Here the bridge gets the real mode 1 and
  // source 4, where the same call in free run sent zeros.
  EXPECT_EQ((Word{0, 1, 4, 0}), BytesOf(plain_words[0]));
}

// A refused bridge request leaves the table with what the bridge has, and
// the feature and the read-back with it.
TEST(Imx568Lines, AFailedLineWordKeepsNeitherTheTableByteNorTheFeature) {
  Imx568Camera cam(kMono);
  ASSERT_EQ(kOk, SAL_IMX568_InitializeAllCameraLines(cam.ctx()));
  Select(cam, 2);
  uint32_t before = 9;
  ASSERT_EQ(kOk, cam.slots().GetLineMode(cam.ctx(), &before));
  // Guards the test itself: if the line were already an output, a failed change to 1 could not be
  // told from a successful one.
  ASSERT_NE(1u, before);
  cam.bridge().FailRequest(kReqLine);
  // The setter has to pass the bridge's failure on to its caller. The captured log is not looked
  // at.
  kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_NE(kOk, cam.slots().SetLineMode(cam.ctx(), 1)); });
  uint32_t mode = 9;
  ASSERT_EQ(kOk, cam.slots().GetLineMode(cam.ctx(), &mode));
  EXPECT_EQ(before, mode);
  EXPECT_NE(1u, cam.def().LineMode.value);
}

TEST(Imx568Lines, OtherLinesGoToTheBridgeOnly) {
  Imx568Camera cam(kMono);
  ASSERT_EQ(kOk, SAL_IMX568_InitializeAllCameraLines(cam.ctx()));
  Select(cam, 2);
  const size_t mark = cam.CommandCount();
  ASSERT_EQ(kOk, cam.slots().SetLineMode(cam.ctx(), 1));
  ASSERT_EQ(kOk, cam.slots().SetLineSource(cam.ctx(), 10));
  const auto words = cam.RequestsOf(kReqLine, mark);
  ASSERT_EQ(2u, words.size());
  // Each setter sends the whole state of the line, not just the changed part: the first word has
  // the new mode with source 0, the second has the new source together with the mode set before.
  EXPECT_EQ((Word{2, 1, 0, 0}), BytesOf(words[0]));
  EXPECT_EQ((Word{2, 1, 10, 0}), BytesOf(words[1]));
  EXPECT_TRUE(cam.WritesFrom(mark).empty());
  EXPECT_EQ(1u, cam.def().LineMode.value);
  EXPECT_EQ(10u, cam.def().LineSource.value);

  // A refused source changes nothing.
  EXPECT_EQ(kNotSettable, cam.slots().SetLineSource(cam.ctx(), 4));
  uint32_t source = 0;
  ASSERT_EQ(kOk, cam.slots().GetLineSource(cam.ctx(), &source));
  EXPECT_EQ(10u, source);
  // Still the two words from the successful calls: the refused source was stopped before it
  // reached the bridge.
  EXPECT_EQ(2u, cam.RequestsOf(kReqLine, mark).size());
}

TEST(Imx568Lines, InitialisingTheLinesAgainReusesTheTableZeroed) {
  Imx568Camera cam(kMono);
  ASSERT_EQ(kOk, SAL_IMX568_InitializeAllCameraLines(cam.ctx()));
  // The pointer is kept so that it can be compared after the second set-up. An equal address shows
  // that the table is reused, which matters to code still holding a pointer to an entry.
  SAL_IMX568_LineEntry* table = SAL_IMX568_LineTable(cam.ctx());
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(SAL_IMX568_LINE_TABLE_BYTES, cam.ctx()->spec_contexts.spec_context4.size);
  // Bytes no line set-up writes: inverters and the trigger bytes.
  table[0].line_inverter = 1;
  table[3].trigger_selector = 2;
  table[4].trigger_mode = 1;
  table[4].trigger_activation = 3;
  table[1].line_source = 10;

  const size_t mark = cam.CommandCount();
  ASSERT_EQ(kOk, SAL_IMX568_InitializeAllCameraLines(cam.ctx()));
  EXPECT_EQ(table, SAL_IMX568_LineTable(cam.ctx()));
  const std::array<uint8_t, SAL_IMX568_LINE_TABLE_BYTES> zero{};
  // Compares the whole table, so entry 4, which holds trigger bytes but gets no line word below,
  // has to be cleared as well.
  EXPECT_EQ(0, std::memcmp(zero.data(), table, zero.size()));
  std::vector<Word> words;
  for (const Command& c : cam.RequestsOf(kReqLine, mark)) words.push_back(BytesOf(c));
  // Every line is set to input, then to source 0, in order.
  const std::vector<Word> inputs = {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0},
                                    {2, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {3, 0, 0, 0}};
  EXPECT_EQ(inputs, words);
}

TEST(Imx568Lines, AbsentTableOrIndexPastItsEntriesAnswers1009) {
  using Call = int32_t (*)(Imx568Camera&);
  struct Row {
    const char* name;
    Call call;
    // Expected answer once the table exists. It is not the same for all calls because a setter's
    // own settable check may answer before the table is looked at.
    int32_t past_entries;  // with LineSelector 4 and TriggerSource 5
  };
  // Static so that the lambdas below can use it without a capture. A lambda that captures does not
  // convert to the plain function pointer type Call.
  static uint32_t out = 0;
  // The line setters' own checks refuse a selector past line 3 first.
  const Row rows[] = {
      {"SetLineMode", [](Imx568Camera& c) { return c.slots().SetLineMode(c.ctx(), 0); },
       kNotSettable},
      {"SetLineSource", [](Imx568Camera& c) { return c.slots().SetLineSource(c.ctx(), 0); },
       kInvalid},
      {"SetLineInverter", [](Imx568Camera& c) { return c.slots().SetLineInverter(c.ctx(), 0); },
       kNotSettable},
      {"GetLineMode", [](Imx568Camera& c) { return c.slots().GetLineMode(c.ctx(), &out); },
       kInvalid},
      {"GetLineSource", [](Imx568Camera& c) { return c.slots().GetLineSource(c.ctx(), &out); },
       kInvalid},
      {"GetLineInverter", [](Imx568Camera& c) { return c.slots().GetLineInverter(c.ctx(), &out); },
       kInvalid},
      {"SetTriggerMode", [](Imx568Camera& c) { return c.slots().SetTriggerMode(c.ctx(), 1); },
       kInvalid},
      {"SetTriggerSelector",
       [](Imx568Camera& c) { return c.slots().SetTriggerSelector(c.ctx(), 1); }, kInvalid},
      {"SetTriggerActivation",
       [](Imx568Camera& c) { return c.slots().SetTriggerActivation(c.ctx(), 1); }, kInvalid},
  };
  // Before Initialize made the table.
  {
    // A camera that was only constructed has no line table. The inner scope ends it before the
    // second half builds a camera with one.
    Imx568Camera cam(kMono);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const size_t before = cam.CommandCount();
      int32_t r = 0;
      const std::string log = kvtest::LoggedAt(4, [&] { r = row.call(cam); });
      EXPECT_EQ(kInvalid, r);
      EXPECT_NE(std::string::npos, log.find("gt is zero")) << log;
      // A call without a table must stop before the bridge is told anything, or the bridge would
      // hold a state that the table cannot report.
      EXPECT_EQ(before, cam.CommandCount());
    }
    EXPECT_EQ(kInvalid, SAL_IMX568_FindLinesWithTargetLineConfigurationAndSetAsInput(cam.ctx(), 4, 1));
    EXPECT_EQ(0u, cam.def().TriggerMode.value);
  }
  // With the table: LineSelector 4 and TriggerSource 5 have no entry.
  Imx568Camera cam(kMono);
  ASSERT_EQ(kOk, SAL_IMX568_InitializeAllCameraLines(cam.ctx()));
  // Both are written directly to get past the selector setters' checks. The line functions refuse
  // selector 4 although entry 4 of the table is in use for trigger bytes, so the trigger calls
  // need source 5 to run past the entries.
  cam.def().LineSelector.value = 4;
  cam.def().TriggerSource.value = 5;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = cam.CommandCount();
    EXPECT_EQ(row.past_entries, row.call(cam));
    EXPECT_EQ(before, cam.CommandCount());
  }
  EXPECT_EQ(kInvalid, cam.slots().GetLineFormat(cam.ctx(), &out));
  EXPECT_EQ(0u, cam.def().TriggerMode.value);
  const std::array<uint8_t, SAL_IMX568_LINE_TABLE_BYTES> zero{};
  // The trigger setters were called with 1, so a value stored in some entry before the index was
  // refused would show up here.
  EXPECT_EQ(0, std::memcmp(zero.data(), SAL_IMX568_LineTable(cam.ctx()), zero.size()));
}

TEST(Imx568Lines, LineFormatIsOneForEachLine) {
  Imx568Camera cam(kMono);
  for (uint32_t line = 0; line < 4; ++line) {
    cam.def().LineSelector.value = line;
    uint32_t format = 0;
    ASSERT_EQ(kOk, cam.slots().GetLineFormat(cam.ctx(), &format));
    EXPECT_EQ(1u, format);
  }
}

// ---- trigger ----

using Imx568Trigger = Initialized;

TEST_F(Imx568Trigger, FreeRunAndFastTriggerOnlyRewriteTheTriggerRegister) {
  ASSERT_EQ(0u, cam_.ctx()->sensor_operating_mode);
  ASSERT_EQ(1u, cam_.def().FastTriggerMode.value);
  struct Row {
    uint32_t mode;
    uint8_t bridge_pattern;
    int trigger_register;
    uint32_t skip_frames;
  };
  // The drop count is 1 only for free run with the sensor's own image. The third row sets mode 0 a
  // second time, so a call that does not change the mode still has to send the trigger word and
  // work out the drop count again.
  const Row rows[] = {
      {1, 0, 10, 0},
      {0, 0, 0, 1},
      {0, 1, 0, 0},  // the bridge's own image needs no dropped frame
      {1, 0, 10, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " pattern " << int(row.bridge_pattern));
    cam_.dal()->cx3_test_pattern_on = row.bridge_pattern;
    const size_t mark = cam_.CommandCount();
    ASSERT_EQ(kOk, cam_.slots().SetTriggerMode(cam_.ctx(), row.mode));
    // Free run and fast trigger share sensor mode 0, so no program request may appear when
    // switching between them.
    EXPECT_TRUE(cam_.RequestsOf(kReqProgramGroup, mark).empty());
    EXPECT_EQ(0u, cam_.ctx()->sensor_operating_mode);
    EXPECT_EQ(row.trigger_register, cam_.Register(SAL_IMX568_REG_TRIGGER_MODE));
    const auto words = cam_.RequestsOf(kReqTrigger, mark);
    ASSERT_EQ(1u, words.size());
    const Word word = BytesOf(words[0]);  // {source, activation, selector, mode}
    EXPECT_EQ(row.mode, word[3]);
    EXPECT_EQ(cam_.def().TriggerSelector.value, word[2]);
    EXPECT_EQ(row.skip_frames, cam_.dal()->cx3_drop_count);
    EXPECT_EQ(1000u, cam_.def().AcquisitionBurstFrameCount.max);
    EXPECT_TRUE(cam_.RequestsOf(kReqBurst, mark).empty());
    // The mode is also kept in the table entry of the current trigger source, and has to agree
    // with the word sent to the bridge.
    EXPECT_EQ(row.mode, SAL_IMX568_LineEntryAt(cam_.ctx(), cam_.def().TriggerSource.value)->trigger_mode);
  }
}

TEST_F(Imx568Trigger, PlainTriggerReprogramsTheSensorAndReappliesTheSettings) {
  SAL_Handlers& h = cam_.slots();
  SAL_Context* c = cam_.ctx();
  // Settings the sensor program overwrites or that depend on it.
  ASSERT_EQ(kOk, h.SetSensorBitDepth(c, 12));
  ASSERT_EQ(kOk, h.SetGain(c, 5.75f));
  ASSERT_EQ(kOk, h.SetWidth(c, 1032));
  // Read back from the feature instead of repeating 1032, so the checks after the reprogramming
  // compare with what the setter really stored.
  const uint32_t width = cam_.def().Width.value;
  // Line 0 as the sensor's inverted metadata output.
  Select(cam_, 0);
  ASSERT_EQ(kOk, h.SetLineMode(c, 1));
  ASSERT_EQ(kOk, h.SetLineSource(c, 4));
  ASSERT_EQ(kOk, h.SetLineInverter(c, 1));
  ASSERT_EQ(kOk, h.SetTriggerMode(c, 1));  // fast trigger: sensor mode 0
  ASSERT_EQ(0u, c->sensor_operating_mode);

  const size_t mark = cam_.CommandCount();
  // Trigger mode is already 1 here, so turning fast trigger off is what makes the operation a
  // plain trigger. The sensor mode can thus change through this setter as well as through
  // SetTriggerMode.
  ASSERT_EQ(kOk, h.SetFastTriggerMode(c, 0));
  EXPECT_EQ(1u, c->sensor_operating_mode);
  // Line 0 back to input before the program, the program, the trigger word,
  // the burst count, the exposure.
  EXPECT_TRUE(InOrder(cam_.BridgeCodesFrom(mark),
                      {kReqLine, kReqProgramGroup, 80, 81, 82, kReqProgramGroup, kReqTrigger,
                       kReqBurst, SAL_IMX568_REQ_EXPOSURE}));
  const auto request82 = cam_.RequestsOf(82, mark);
  ASSERT_FALSE(request82.empty());
  EXPECT_EQ(1u, request82[0].data.at(0));
  // Three values tell the operations apart: 0 in free run, 10 in fast trigger and 9 in plain
  // trigger.
  EXPECT_EQ(9, cam_.Register(SAL_IMX568_REG_TRIGGER_MODE));
  Select(cam_, 0);
  uint32_t mode = 9, source = 9;
  ASSERT_EQ(kOk, h.GetLineMode(c, &mode));
  ASSERT_EQ(kOk, h.GetLineSource(c, &source));
  EXPECT_EQ(0u, mode);
  EXPECT_EQ(0u, source);
  EXPECT_EQ(0, cam_.Register(SAL_IMX568_REG_METADATA_OUT));
  // The program writes its 8-bit column; the bit depth comes back after it.
  const std::vector<uint8_t> depth_row = ValuesWritten(cam_, 0x3200, mark);
  // Two writes are needed for the next checks to mean anything: with a single write, front and
  // back would be the same value. 0x25 comes from the program and 0x15 from the 12-bit depth set
  // again after it.
  ASSERT_GE(depth_row.size(), 2u);
  EXPECT_EQ(0x25, depth_row.front());
  EXPECT_EQ(0x15, depth_row.back());
  // Gain 5.75 is held as 57, that is 57.5 tenths without the half, and has to be there again after
  // the program.
  EXPECT_EQ(57, cam_.Register(SAL_IMX568_REG_GAIN));
  EXPECT_EQ(width, cam_.def().Width.value);
  EXPECT_EQ(width, cam_.Registers(SAL_IMX568_REG_WINDOW_WIDTH, 2));
  // The trigger word with mode 1, no dropped frame, bursts of one.
  const auto words = cam_.RequestsOf(kReqTrigger, mark);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(1u, BytesOf(words.back())[3]);
  EXPECT_EQ(0u, cam_.dal()->cx3_drop_count);
  EXPECT_EQ(1u, cam_.def().AcquisitionBurstFrameCount.max);
  const auto bursts = cam_.RequestsOf(kReqBurst, mark);
  // The maximum has dropped from 1000 to 1, so the bridge is told once to use bursts of one frame.
  ASSERT_EQ(1u, bursts.size());
  EXPECT_EQ(1u, imx568_test::WordOf(bursts[0]));
}

TEST_F(Imx568Trigger, LeavingPlainTriggerTurnsItsSensorLinesIntoInputs) {
  SAL_Handlers& h = cam_.slots();
  SAL_Context* c = cam_.ctx();
  // Fast trigger goes off first, while the camera still runs free, and the sensor mode changes
  // only with the trigger mode in the next call.
  ASSERT_EQ(kOk, h.SetFastTriggerMode(c, 0));
  ASSERT_EQ(kOk, h.SetTriggerMode(c, 1));
  ASSERT_EQ(1u, c->sensor_operating_mode);
  Select(cam_, 2);
  ASSERT_EQ(kOk, h.SetLineMode(c, 1));
  ASSERT_EQ(kOk, h.SetLineSource(c, 4));  // only in plain triggered operation

  const size_t mark = cam_.CommandCount();
  ASSERT_EQ(kOk, h.SetTriggerMode(c, 0));
  EXPECT_EQ(0u, c->sensor_operating_mode);
  EXPECT_TRUE(InOrder(cam_.BridgeCodesFrom(mark),
                      {kReqLine, kReqLine, kReqProgramGroup, kReqProgramGroup, kReqTrigger}));
  const auto words = cam_.RequestsOf(kReqLine, mark);
  ASSERT_EQ(2u, words.size());
  // The line becomes an input first, still with source 4, and the second word then clears the
  // source. It therefore stops being an output before its source changes. Exactly two words also
  // means that the other lines are left alone.
  EXPECT_EQ((Word{2, 0, 4, 0}), BytesOf(words[0]));
  EXPECT_EQ((Word{2, 0, 0, 0}), BytesOf(words[1]));
  EXPECT_EQ(0, cam_.Register(SAL_IMX568_REG_TRIGGER_MODE));
  EXPECT_EQ(1000u, cam_.def().AcquisitionBurstFrameCount.max);
  // Back in free run with the sensor's own image, one frame is dropped again, as after any such
  // change to mode 0.
  EXPECT_EQ(1u, cam_.dal()->cx3_drop_count);
  EXPECT_TRUE(cam_.RequestsOf(kReqBurst, mark).empty());
}

TEST_F(Imx568Trigger, ASensorModeSwitchKeepsTheWindowWhereItWas) {
  SAL_Handlers& h = cam_.slots();
  SAL_Context* c = cam_.ctx();
  ASSERT_EQ(kOk, h.SetWidth(c, 2040));
  ASSERT_EQ(kOk, h.SetHeight(c, 2000));
  ASSERT_EQ(kOk, h.SetOffsetX(c, 16));
  ASSERT_EQ(kOk, h.SetOffsetY(c, 8));
  ASSERT_EQ(kOk, h.SetTriggerMode(c, 1));  // fast trigger: sensor mode 0
  // The offsets count from the far edge: 2472 - 2040 - 16 and
  // 2064 - 2000 - 8.
  ASSERT_EQ(416u, cam_.Registers(SAL_IMX568_REG_OFFSET_X, 2));
  ASSERT_EQ(56u, cam_.Registers(SAL_IMX568_REG_OFFSET_Y, 2));

  struct Step {
    const char* name;
    int32_t (*run)(SAL_Handlers&, SAL_Context*);
    uint32_t sensor_mode;
  };
  const Step steps[] = {
      {"into plain trigger", [](SAL_Handlers& s, SAL_Context* x) { return s.SetFastTriggerMode(x, 0); },
       1},
      {"back to free run", [](SAL_Handlers& s, SAL_Context* x) { return s.SetTriggerMode(x, 0); },
       0},
  };
  // The second step starts from the state the first one leaves, so the order matters: sensor mode
  // 0 to 1 by turning fast trigger off, then 1 to 0 by turning the trigger off.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t mark = cam_.CommandCount();
    ASSERT_EQ(kOk, step.run(h, c));
    ASSERT_EQ(step.sensor_mode, c->sensor_operating_mode);
    // Without a new program the window registers would simply keep their values, and the checks
    // below would prove nothing.
    ASSERT_FALSE(cam_.RequestsOf(kReqProgramGroup, mark).empty()) << "the sensor was reprogrammed";
    EXPECT_EQ(2040u, cam_.Registers(SAL_IMX568_REG_WINDOW_WIDTH, 2));
    EXPECT_EQ(2000u, cam_.Registers(SAL_IMX568_REG_WINDOW_HEIGHT, 2));
    EXPECT_EQ(416u, cam_.Registers(SAL_IMX568_REG_OFFSET_X, 2));
    EXPECT_EQ(56u, cam_.Registers(SAL_IMX568_REG_OFFSET_Y, 2));
    // The feature offsets must stay as the caller gave them. If the mirrored 416 were taken over
    // as the offset, the next write would compute 2472 - 2040 - 416 = 16 and the window would jump
    // to the other side.
    EXPECT_EQ(16u, cam_.def().OffsetX.value);
    EXPECT_EQ(8u, cam_.def().OffsetY.value);
    EXPECT_EQ(2040u, cam_.def().Width.value);
    EXPECT_EQ(2000u, cam_.def().Height.value);
  }
}

TEST_F(Imx568Trigger, AModeSwitchThatFailedAfterTheProgramRunsInFullOnTheRetry) {
  SAL_Handlers& h = cam_.slots();
  SAL_Context* c = cam_.ctx();
  ASSERT_EQ(kOk, h.SetSensorBitDepth(c, 12));
  ASSERT_EQ(0x15, cam_.Register(0x3200));
  ASSERT_EQ(kOk, h.SetTriggerMode(c, 1));  // fast trigger: sensor mode 0

  // While acquiring, the settings after the program are refused: the
  // sensor is left with the program's 8-bit column.
  c->acquisition_running = 1;
  size_t mark = cam_.CommandCount();
  // The call has to report the failure even though the sensor program itself was sent, since the
  // settings that follow it were not applied.
  EXPECT_NE(kOk, h.SetFastTriggerMode(c, 0));
  ASSERT_FALSE(cam_.RequestsOf(kReqProgramGroup, mark).empty());
  ASSERT_EQ(0x25, cam_.Register(0x3200));

  c->acquisition_running = 0;
  mark = cam_.CommandCount();
  // The trigger mode is 1 already, so this call changes no value. It has to notice that the
  // earlier switch was not completed. Had the failed call recorded sensor mode 1 as reached, the
  // program would be skipped and the sensor would stay at 8 bits.
  ASSERT_EQ(kOk, h.SetTriggerMode(c, 1));
  EXPECT_FALSE(cam_.RequestsOf(kReqProgramGroup, mark).empty()) << "the program runs again";
  EXPECT_EQ(1u, c->sensor_operating_mode);
  EXPECT_EQ(9, cam_.Register(SAL_IMX568_REG_TRIGGER_MODE));
  EXPECT_EQ(0x15, cam_.Register(0x3200)) << "the 12-bit depth is back";
}

TEST_F(Imx568Trigger, SamplingModeFollowsTheTriggerOnlyWithTheBridgeMetadataBit) {
  for (const bool metadata_bit : {false, true}) {
    SCOPED_TRACE(metadata_bit ? "with bit 2" : "without bit 2");
    uint32_t& flags = cam_.dal()->cx3_feature_flags;
    // Changes this one bit and keeps the other feature flags, which the rest of the trigger path
    // may read.
    flags = metadata_bit ? (flags | CX3_FLAG_DMA_BUFFER_MODE) : (flags & ~CX3_FLAG_DMA_BUFFER_MODE);
    const size_t mark = cam_.CommandCount();
    // The first pass switches the trigger on and the second switches it off again, so both passes
    // make a real change.
    ASSERT_EQ(kOk, cam_.slots().SetTriggerMode(cam_.ctx(), metadata_bit ? 0 : 1));
    const std::vector<uint16_t> codes = cam_.BridgeCodesFrom(mark);
    EXPECT_EQ(metadata_bit, !cam_.RequestsOf(kReqSampling, mark).empty());
    if (metadata_bit) {
      // The sampling mode has to be the last request, after the trigger word, so that it matches
      // the trigger state just set.
      EXPECT_EQ(kReqSampling, codes.back());
    }
  }
}

TEST_F(Imx568Trigger, OverlapIsStoredAndTheTriggerSentAgain) {
  const size_t mark = cam_.CommandCount();
  ASSERT_EQ(kOk, cam_.slots().SetTriggerOverlap(cam_.ctx(), 2));
  EXPECT_EQ(2u, cam_.def().TriggerOverlap.value);
  EXPECT_EQ(1u, cam_.RequestsOf(kReqTrigger, mark).size());
}

TEST_F(Imx568Trigger, SelectorAndActivationAreKeptPerTriggerSource) {
  SAL_Handlers& h = cam_.slots();
  SAL_Context* c = cam_.ctx();
  // Source 3 is chosen so that its table entry differs from entry 0. Values stored under a fixed
  // index would then be caught.
  cam_.def().TriggerSource.value = 3;
  const size_t mark = cam_.CommandCount();
  // The selector has to start at a value other than 0, or storing 0 below would not be visible in
  // the feature.
  ASSERT_EQ(2u, cam_.def().TriggerSelector.value);
  ASSERT_EQ(kOk, h.SetTriggerSelector(c, 0));
  ASSERT_EQ(kOk, h.SetTriggerActivation(c, 5));
  const SAL_IMX568_LineEntry* entry = SAL_IMX568_LineEntryAt(c, 3);
  EXPECT_EQ(0u, entry->trigger_selector);
  EXPECT_EQ(5u, entry->trigger_activation);
  EXPECT_EQ(0u, SAL_IMX568_LineEntryAt(c, 0)->trigger_activation);
  const auto words = cam_.RequestsOf(kReqTrigger, mark);
  ASSERT_EQ(2u, words.size());
  // The bytes are source, activation, selector and mode. Setting the selector sends activation 0,
  // and the second word adds activation 5 while keeping the selector.
  EXPECT_EQ((Word{3, 0, 0, 0}), BytesOf(words[0]));
  EXPECT_EQ((Word{3, 5, 0, 0}), BytesOf(words[1]));
  EXPECT_EQ(0u, cam_.def().TriggerSelector.value);
  EXPECT_EQ(5u, cam_.def().TriggerActivation.value);
}

// ---- metadata sampling ----

using Imx568Metadata = Initialized;

TEST_F(Imx568Metadata, PinOnLineZeroOutsidePlainTrigger) {
  SAL_Handlers& h = cam_.slots();
  SAL_Context* c = cam_.ctx();
  size_t mark = cam_.CommandCount();
  ASSERT_EQ(kOk, h.SetMetadataSamplingMode(c, 2));
  // Line 0 an output, then driven by the sensor; the pin; the sampling point.
  EXPECT_EQ(std::vector<uint16_t>({kReqLine, kReqLine, kReqPinEnable, kReqPin, kReqSampling}),
            cam_.BridgeCodesFrom(mark));
  EXPECT_EQ((Word{0, 1, 0, 0}), BytesOf(cam_.RequestsOf(kReqLine, mark).at(0)));
  EXPECT_EQ((Word{0, 0, 0, 0}), BytesOf(cam_.RequestsOf(kReqLine, mark).at(1)));
  const Command enable = cam_.RequestsOf(kReqPinEnable, mark).at(0);
  EXPECT_EQ(std::vector<uint8_t>({1}), enable.data);
  EXPECT_EQ(25u, imx568_test::WordOf(cam_.RequestsOf(kReqPin, mark).at(0)));
  EXPECT_EQ(1, cam_.Register(SAL_IMX568_REG_METADATA_OUT));
  EXPECT_EQ(2u, cam_.def().MetadataSamplingMode.value);

  mark = cam_.CommandCount();
  ASSERT_EQ(kOk, h.SetMetadataSamplingMode(c, 0));
  EXPECT_EQ(std::vector<uint16_t>({kReqSampling, kReqLine}), cam_.BridgeCodesFrom(mark));
  // Just the mode goes back to input. Source 4 stays stored for the line and is sent along with
  // it.
  EXPECT_EQ((Word{0, 0, 4, 0}), BytesOf(cam_.RequestsOf(kReqLine, mark).at(0)));
  EXPECT_EQ(0, cam_.Register(SAL_IMX568_REG_METADATA_OUT));
  EXPECT_EQ(0u, cam_.def().MetadataSamplingMode.value);
  Select(cam_, 0);
  uint32_t mode = 9;
  ASSERT_EQ(kOk, h.GetLineMode(c, &mode));
  EXPECT_EQ(0u, mode);
}

TEST_F(Imx568Metadata, LineZeroSetElsewhereSwitchesTheSamplingOff) {
  SAL_Handlers& h = cam_.slots();
  SAL_Context* c = cam_.ctx();
  ASSERT_EQ(kOk, h.SetMetadataSamplingMode(c, 3));
  Select(cam_, 0);
  ASSERT_EQ(kOk, h.SetLineSource(c, 1));
  EXPECT_EQ(0u, cam_.def().MetadataSamplingMode.value);
  EXPECT_EQ(0, cam_.Register(SAL_IMX568_REG_METADATA_OUT));
}

TEST(Imx568MetadataPlain, PlainTriggerLeavesThePinOff) {
  Imx568Camera cam(kMono);
  SetPlainTriggerValues(cam, true);
  const size_t mark = cam.CommandCount();
  ASSERT_EQ(kOk, cam.slots().SetMetadataSamplingMode(cam.ctx(), 2));
  EXPECT_EQ(std::vector<uint16_t>({kReqSampling, kReqPin, kReqSampling}), cam.BridgeCodesFrom(mark));
  // The sampling request comes twice, with the pin request between: it is first set to 0, then pin
  // 0 is sent, then the wanted sampling point. No line word is sent, so this works on a camera
  // without a line table.
  const auto sampling = cam.RequestsOf(kReqSampling, mark);
  EXPECT_EQ(0u, imx568_test::WordOf(sampling.at(0)));
  // The test asks only that some sampling point is set again, not for its exact number on the
  // bridge.
  EXPECT_NE(0u, imx568_test::WordOf(sampling.at(1)));
  EXPECT_EQ(0u, imx568_test::WordOf(cam.RequestsOf(kReqPin, mark).at(0)));
  EXPECT_EQ(2u, cam.def().MetadataSamplingMode.value);
}

TEST(Imx568MetadataPlain, InvalidPointAndPinAreRefused) {
  Imx568Camera cam(kMono);
  const size_t mark = cam.CommandCount();
  int32_t r = 0;
  std::string log = kvtest::LoggedAt(4, [&] { r = cam.slots().SetMetadataSamplingMode(cam.ctx(), 5); });
  EXPECT_EQ(kInvalid, r);
  EXPECT_NE(std::string::npos,
            log.find("SAL_IMX568_SetMetadataSamplingMode Error: Invalid metadata sampling point (5)\n"));
  // Pin 24 is refused, while the normal path uses 25. This refusal is checked for having no error
  // text in the captured log, unlike the invalid sampling point above.
  log = kvtest::LoggedAt(1, [&] { r = SAL_IMX568_SetupMetadataSamplingPin(cam.ctx(), 24, true); });
  EXPECT_EQ(kInvalid, r);
  EXPECT_EQ(std::string::npos, log.find("Error"));
  // Covers both refusals, as the mark was taken before the first of them.
  EXPECT_EQ(mark, cam.CommandCount());
}

// ---- standby and acquisition ----

TEST(Imx568Standby, WaitsAndTellsTheBridgeInPlainTrigger) {
  struct Row {
    bool plain;
    uint32_t standby;
    uint32_t wait_ms;  // the wait ends once more than this has passed
    // The value is the opposite of the standby flag: entering standby sends 0 and leaving it sends
    // 1. In free run the bridge is not told at all.
    int parameter;     // timing parameter 2, -1: not sent
  };
  const Row rows[] = {
      {false, 1, 1, -1},
      {false, 0, 7, -1},
      {true, 1, 1, 0},
      {true, 0, 7, 1},
  };
  Imx568Camera cam(kMono);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "standby " << row.standby << (row.plain ? " plain" : ""));
    SetPlainTriggerValues(cam, row.plain);
    const size_t mark = cam.CommandCount();
    const uint32_t start = cam.clock().Now();
    ASSERT_EQ(kOk, SAL_IMX568_SetSensorStandby(cam.ctx(), row.standby));
    const uint32_t waited = cam.clock().Now() - start;
    EXPECT_GT(waited, row.wait_ms);
    // Together with the check above this allows two values: 2 or 3 ms for a wait of 1, and 8 or 9
    // ms for a wait of 7. The upper limit catches a wait that is needlessly long.
    EXPECT_LT(waited, row.wait_ms + 3);
    EXPECT_EQ(static_cast<int>(row.standby), cam.Register(SAL_IMX568_REG_STANDBY));
    if (row.parameter < 0) {
      // The standby register itself was written, so this list does not count sensor register
      // writes, only the bridge's own requests.
      EXPECT_TRUE(cam.BridgeCodesFrom(mark).empty());
    } else {
      EXPECT_EQ(std::vector<uint16_t>({kReqParameterIndex, kReqParameterValue}),
                cam.BridgeCodesFrom(mark));
      // The index has to be sent before the value, as the list above requires, because the value
      // request does not itself name a parameter.
      EXPECT_EQ(2u, imx568_test::WordOf(cam.RequestsOf(kReqParameterIndex, mark).at(0)));
      EXPECT_EQ(static_cast<uint32_t>(row.parameter),
                imx568_test::WordOf(cam.RequestsOf(kReqParameterValue, mark).at(0)));
    }
  }
}

TEST(Imx568Acquisition, MasterRegisterWrittenOnlyWhenItDiffers) {
  struct Row {
    bool start;
    bool plain;
    uint8_t master;    // what 0x3010 reads before
    int written;       // what is written to it, -1: nothing
  };
  // In free run a start wants 0 in the register and a stop wants 1, and a write happens only if
  // the register reads otherwise. In plain trigger it is left alone even where free run would
  // write: start with 1 and stop with 0.
  const Row rows[] = {
      {true, false, 1, 0},  {true, false, 0, -1}, {false, false, 0, 1},
      {false, false, 1, -1}, {true, true, 1, -1},  {false, true, 0, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.start ? "start" : "stop") << " master "
                                    << int(row.master) << (row.plain ? " plain" : ""));
    // A new camera for each row, because a register value remembered from an earlier row could
    // hide the read that decides whether to write.
    Imx568Camera cam(kMono);  // nothing of 0x3010 cached yet
    SetPlainTriggerValues(cam, row.plain);
    cam.SetRegister(SAL_IMX568_REG_MASTER_STOP, row.master);
    // Puts the camera in the state opposite to the one the call should reach, so the final check
    // on this flag shows a real change.
    cam.ctx()->acquisition_running = row.start ? 0 : 1;
    const size_t mark = cam.CommandCount();
    const auto op = row.start ? cam.slots().AcquisitionStart : cam.slots().AcquisitionStop;
    ASSERT_EQ(kOk, op(cam.ctx()));
    const std::vector<uint8_t> written = ValuesWritten(cam, SAL_IMX568_REG_MASTER_STOP, mark);
    if (row.written < 0) {
      EXPECT_TRUE(written.empty());
    } else {
      EXPECT_EQ(std::vector<uint8_t>({static_cast<uint8_t>(row.written)}), written);
    }
    // Standby is left on start and entered on stop in each row, whether or not the master register
    // had to be written.
    EXPECT_EQ(row.start ? 0 : 1, cam.Register(SAL_IMX568_REG_STANDBY));
    EXPECT_EQ(row.start ? 1 : 0, cam.ctx()->acquisition_running);
  }
}

}  // namespace
}  // namespace test_imx568_lines_test
