// Code tables of the definition record: pixel formats, digital-line
// layouts, line sources and the codes the common setters accept.
#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_DefinitionRules.h"
#include "Layers/SAL/B/SAL_FrameTiming.h"

// Pins the numbers behind the definition record by comparing code lists and small rule functions
// with literals written out here. The tests share no state and can run in any order. The pixel
// format lists are folded into sets, so a repeated entry cannot stand in for a lost one, and the
// bits of each code are then checked. The line tests ask for role, format and signal by number,
// gaps included, and the last test probes the edges of the ranges the setters take.
TEST(DefinitionCodes, ListedPixelFormats) {
  const std::set<uint32_t> pfnc(std::begin(SAL_ListedPfncCodes), std::end(SAL_ListedPfncCodes));
  EXPECT_EQ(pfnc.size(), 38u);
  for (uint32_t code : pfnc) {
    EXPECT_EQ(code & SAL_PIXEL_FORMAT_OWN, 0u) << std::hex << code;
  }
  const std::set<uint32_t> own(std::begin(SAL_ListedOwnPixelFormatCodes),
                               std::end(SAL_ListedOwnPixelFormatCodes));
  EXPECT_EQ(own.size(), 116u);
  // Counts the codes whose phase bits hold something larger than the last phase. The exact total
  // is checked after the loop, so a malformed ordinary code cannot pass as one more exception.
  int phase_field_of_its_own = 0;
  for (uint32_t code : own) {
    const uint32_t bits = code & SAL_PIXEL_FORMAT_DATA_BITS_MASK;
    const uint32_t phase = (code & SAL_PIXEL_FORMAT_PHASE_MASK) >> SAL_PIXEL_FORMAT_PHASE_SHIFT;
    EXPECT_NE(code & SAL_PIXEL_FORMAT_OWN, 0u) << std::hex << code;
    EXPECT_GE(bits, 8u) << std::hex << code;
    EXPECT_LE(bits, 16u) << std::hex << code;
    if (phase > SAL_OWN_PHASE_FILTER8) {
      // The five 0xA0-0xAB layouts use bits 8 to 11 for a field of their own.
      const uint32_t layout = (code & SAL_PIXEL_FORMAT_LAYOUT_MASK) >> SAL_PIXEL_FORMAT_LAYOUT_SHIFT;
      EXPECT_GE(layout, 0xA0u) << std::hex << code;
      ++phase_field_of_its_own;
    }
  }
  EXPECT_EQ(phase_field_of_its_own, 5);
}

// The PFNC identifiers by name against the values the GenICam Pixel Format
// Naming Convention publishes: every name the definitions use, the four
// Bayer phases of each size included.
TEST(DefinitionCodes, PfncCodesCarryThePublishedValues) {
  // The published column holds plain literals, so a constant that is edited by mistake is compared
  // with a number that does not move with it. The name is there only to label a failure.
  const struct {
    const char* name;
    uint32_t code;
    uint32_t published;
  } cases[] = {
      {"Mono8", SAL_PFNC_Mono8, 0x01080001},
      {"Mono10", SAL_PFNC_Mono10, 0x01100003},
      {"Mono10p", SAL_PFNC_Mono10p, 0x010A0046},
      {"Mono12", SAL_PFNC_Mono12, 0x01100005},
      {"Mono12p", SAL_PFNC_Mono12p, 0x010C0047},
      {"Mono14", SAL_PFNC_Mono14, 0x01100025},
      {"Mono14p", SAL_PFNC_Mono14p, 0x010E0104},
      {"Mono16", SAL_PFNC_Mono16, 0x01100007},
      {"BayerGR8", SAL_PFNC_BayerGR8, 0x01080008},
      {"BayerRG8", SAL_PFNC_BayerRG8, 0x01080009},
      {"BayerGB8", SAL_PFNC_BayerGB8, 0x0108000A},
      {"BayerBG8", SAL_PFNC_BayerBG8, 0x0108000B},
      {"BayerGR10", SAL_PFNC_BayerGR10, 0x0110000C},
      {"BayerRG10", SAL_PFNC_BayerRG10, 0x0110000D},
      {"BayerGB10", SAL_PFNC_BayerGB10, 0x0110000E},
      {"BayerBG10", SAL_PFNC_BayerBG10, 0x0110000F},
      {"BayerGR12", SAL_PFNC_BayerGR12, 0x01100010},
      {"BayerRG12", SAL_PFNC_BayerRG12, 0x01100011},
      {"BayerGB12", SAL_PFNC_BayerGB12, 0x01100012},
      {"BayerBG12", SAL_PFNC_BayerBG12, 0x01100013},
      {"BayerGR14", SAL_PFNC_BayerGR14, 0x01100109},
      {"BayerRG14", SAL_PFNC_BayerRG14, 0x0110010A},
      {"BayerGB14", SAL_PFNC_BayerGB14, 0x0110010B},
      {"BayerBG14", SAL_PFNC_BayerBG14, 0x0110010C},
      {"BayerGR16", SAL_PFNC_BayerGR16, 0x0110002E},
      {"BayerRG16", SAL_PFNC_BayerRG16, 0x0110002F},
      {"BayerGB16", SAL_PFNC_BayerGB16, 0x01100030},
      {"BayerBG16", SAL_PFNC_BayerBG16, 0x01100031},
      {"BayerBG10p", SAL_PFNC_BayerBG10p, 0x010A0052},
      {"BayerGB10p", SAL_PFNC_BayerGB10p, 0x010A0054},
      {"BayerGR10p", SAL_PFNC_BayerGR10p, 0x010A0056},
      {"BayerRG10p", SAL_PFNC_BayerRG10p, 0x010A0058},
      {"BayerBG12p", SAL_PFNC_BayerBG12p, 0x010C0053},
      {"BayerGB12p", SAL_PFNC_BayerGB12p, 0x010C0055},
      {"BayerGR12p", SAL_PFNC_BayerGR12p, 0x010C0057},
      {"BayerRG12p", SAL_PFNC_BayerRG12p, 0x010C0059},
      {"BayerGR14p", SAL_PFNC_BayerGR14p, 0x010E0105},
      {"BayerRG14p", SAL_PFNC_BayerRG14p, 0x010E0106},
      {"BayerGB14p", SAL_PFNC_BayerGB14p, 0x010E0107},
      {"BayerBG14p", SAL_PFNC_BayerBG14p, 0x010E0108},
      {"BGR8", SAL_PFNC_BGR8, 0x02180015},
      {"BGRa8", SAL_PFNC_BGRa8, 0x02200017},
  };
  // Collects the codes for the reverse check below. The table has 42 rows against 38 distinct
  // listed codes, so the check runs one way: a listed code must be named here, but a named code
  // need not be listed.
  std::set<uint32_t> named;
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, c.published) << c.name;
    named.insert(c.code);
  }
  // Every code the definition lists may hold is among them.
  for (uint32_t code : SAL_ListedPfncCodes) {
    EXPECT_TRUE(named.count(code)) << std::hex << code;
  }
}

TEST(DefinitionCodes, IeeeBitPatterns) {
  // Comparing the bits ties the constant to one exact float. 0x4CBEBC20 is 100000000.0f, and
  // floats of this size lie 8 apart, so even the nearest neighbour would fail.
  EXPECT_EQ(std::bit_cast<uint32_t>(SAL_BANDWIDTH_CEILING_MAX), 0x4CBEBC20u);
}

TEST(DefinitionCodes, DigitalLineLayouts) {
  struct Case {
    uint32_t type, line;
    SAL_LineRole role;
    int format;  // -1: none
  };
  const Case cases[] = {
      {1, 0, SAL_LINE_OUTPUT_ONLY, 2},  {1, 4, SAL_LINE_INPUT_ONLY, 0},
      {1, 7, SAL_LINE_OUTPUT_ONLY, 0},  {1, 11, SAL_LINE_INPUT_OUTPUT, 1},
      {1, 12, SAL_LINE_ABSENT, -1},     {2, 4, SAL_LINE_INPUT_ONLY, 0},
      {2, 5, SAL_LINE_OUTPUT_ONLY, 0},  {2, 6, SAL_LINE_INPUT_OUTPUT, 1},
      {3, 6, SAL_LINE_ABSENT, -1},      {3, 5, SAL_LINE_OUTPUT_ONLY, 0},
      {5, 4, SAL_LINE_OUTPUT_ONLY, 2},  {5, 7, SAL_LINE_INPUT_ONLY, 0},
      {6, 10, SAL_LINE_OUTPUT_ONLY, 0}, {6, 18, SAL_LINE_INPUT_OUTPUT, 1},
      {7, 4, SAL_LINE_INPUT_OUTPUT, 1}, {7, 6, SAL_LINE_OUTPUT_ONLY, -1},
      {8, 4, SAL_LINE_OUTPUT_ONLY, 3},  {8, 7, SAL_LINE_INPUT_OUTPUT, 1},
      {9, 3, SAL_LINE_INPUT_ONLY, 0},   {9, 4, SAL_LINE_OUTPUT_ONLY, 0},
      {9, 5, SAL_LINE_ABSENT, -1},      {4, 0, SAL_LINE_ABSENT, -1},
      {0, 0, SAL_LINE_ABSENT, -1},      {1, 19, SAL_LINE_ABSENT, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SAL_GetLineRole(c.type, c.line), c.role) << c.type << "/" << c.line;
    // The start value 99 is outside the expected formats 0 to 3, so a call that reports success
    // without writing the output fails the comparison below.
    uint32_t format = 99;
    const bool has = SAL_GetLineFormat(c.type, c.line, &format);
    EXPECT_EQ(has, c.format >= 0) << c.type << "/" << c.line;
    if (has) {
      EXPECT_EQ(format, static_cast<uint32_t>(c.format)) << c.type << "/" << c.line;
    }
  }
  EXPECT_FALSE(SAL_IsKnownDigitalLinesType(4));
  EXPECT_TRUE(SAL_IsKnownDigitalLinesType(6));
  EXPECT_FALSE(SAL_GetLineFormat(1, 0, nullptr));
}

TEST(DefinitionCodes, LineSourceSignals) {
  struct Case {
    uint32_t code, signal;
  };
  // Codes and signals are numbered independently, so each row is checked in both directions: code
  // 2 gives signal 6, and signal 6 must give code 2 again. A new pair has to be added to both
  // mappings.
  const Case cases[] = {{0, 0},   {1, 1},   {2, 6},   {4, 4},   {8, 44},  {11, 2},
                        {12, 3},  {13, 7},  {14, 8},  {15, 5},  {16, 9},  {17, 10},
                        {18, 11}, {20, 12}, {31, 23}, {32, 32}, {39, 39}, {100, 24},
                        {107, 31}};
  for (const Case& c : cases) {
    uint32_t signal = 0, code = 0;
    ASSERT_TRUE(SAL_LineSourceToSignal(c.code, &signal)) << c.code;
    EXPECT_EQ(signal, c.signal) << c.code;
    ASSERT_TRUE(SAL_SignalToLineSource(c.signal, &code)) << c.signal;
    EXPECT_EQ(code, c.code) << c.signal;
  }
  // These codes lie in the gaps between accepted ones. For instance 19 falls between 18 and 20,
  // while 99 and 108 enclose the run from 100 to 107.
  for (uint32_t refused : {3u, 5u, 6u, 7u, 9u, 10u, 19u, 40u, 99u, 108u}) {
    uint32_t signal = 0;
    EXPECT_FALSE(SAL_LineSourceToSignal(refused, &signal)) << refused;
  }
  uint32_t code = 0;
  // Signals have a gap as well: 39 and 44 are accepted above, while 40 and 45, one past each of
  // them, must be refused.
  EXPECT_FALSE(SAL_SignalToLineSource(40, &code));
  EXPECT_FALSE(SAL_SignalToLineSource(45, &code));
}

// Tries accepted codes next to refused ones, so a limit that moves by one is noticed: trigger
// source 19 passes and 20 does not. The timestamp reset codes are no single range, since 17, 19
// and 20 pass while 18 and 21 are refused.
TEST(DefinitionCodes, CodesTheCommonSettersAccept) {
  EXPECT_FALSE(SAL_IsCommonTriggerSelector(3));
  EXPECT_TRUE(SAL_IsCommonTriggerSelector(6));
  EXPECT_FALSE(SAL_IsCommonTriggerSelector(7));
  EXPECT_TRUE(SAL_IsCommonTriggerSource(19));
  EXPECT_FALSE(SAL_IsCommonTriggerSource(20));
  EXPECT_TRUE(SAL_IsCommonAcquisitionTimingMode(2));
  EXPECT_FALSE(SAL_IsCommonAcquisitionTimingMode(1));
  EXPECT_FALSE(SAL_IsCommonUserOutputSelector(0));
  EXPECT_TRUE(SAL_IsCommonUserOutputSelector(4));
  for (uint32_t code : {0u, 17u, 19u, 20u, 22u, 28u, 46u}) {
    EXPECT_TRUE(SAL_IsCommonTimestampResetSource(code)) << code;
  }
  for (uint32_t code : {1u, 8u, 18u, 21u, 23u, 27u, 47u}) {
    EXPECT_FALSE(SAL_IsCommonTimestampResetSource(code)) << code;
  }
  // The size is two bytes for each entry from 0 to the highest index: (4095 + 1) * 2 = 8192.
  EXPECT_EQ(SAL_LutShadowBytes(4095), 8192u);
  // The largest index needs 64-bit arithmetic. In 32 bits, 0xFFFFFFFF + 1 would wrap to 0, while
  // the right result is 2^32 * 2 = 0x200000000.
  EXPECT_EQ(SAL_LutShadowBytes(0xFFFFFFFFu), 0x200000000ull);
}
