// The black-level offset and ADC gain corrector over a recording sensor
// layer: the register encodings and clamps of each sensor type, the
// read-modify-writes that keep foreign bits, the built-in document A of
// sensor type 7, the texts of refused values and failed lookups, and the
// sensor-register values written last.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_BL_offset_ADC_gain.h"
#include "tests/Layers/SCM/scm_recording_sensor.h"
#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using scmtest::Const;
using scmtest::Doc;
using scmtest::Mode;

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// The corrector's message follows the colon directly, so the tests append their text without a
// space.
constexpr const char* kUpdateError = "ScmCorrectorBLOffsetADCGain::Update corr:ScmCorrectorBLOffsetADCGain - Error:";

// Use() must run before Update() or Written(), since it creates the layer and the corrector. Tests
// with several cases call it once per case, which keeps journals and registers of earlier cases
// out of the next one.
class BLOffsetAdcGain : public ::testing::Test {
 protected:
  // The clock is given in Hz while the expected values are worked out in MHz, so the default
  // stands for x = 300. A failed parse ends this helper but not the test that called it.
  void Use(uint32_t sensor_type, const std::string& document, float clock_hz = 300e6f) {
    layer_ = std::make_unique<scmrec::SensorLayer>(sensor_type);
    layer_->definition().DeviceClockFrequency.value = clock_hz;
    corrector_ = std::make_unique<ScmCorrectorBLOffsetADCGain>();
    corrector_->sal_ = layer_->sal();
    ASSERT_EQ(corrector_->ParseConfigurationData(document.data(), static_cast<uint32_t>(document.size())),
              GC_ERR_SUCCESS);
    // Enabling must not touch the sensor by itself: the tests compare the whole list of writes,
    // and the disabled case expects an empty journal after this call.
    corrector_->SetValue(SCM_VALUE_ENABLE, 1.0);
  }
  // Update with the log captured.
  int32_t Update(std::string* log = nullptr) {
    // The captured text replaces the caller's string instead of being appended, so one log
    // variable can serve several updates in a test.
    int32_t result = 0;
    const std::string text = kvtest::LoggedAt(0, [&] { result = corrector_->Update(0x201800); });
    if (log != nullptr) *log = text;
    return result;
  }
  // Register writes in order: {address, value}.
  Writes Written() {
    // Addresses and values are decimal in this journal. Entries of another form, such as the read
    // "r 211", do not yield two numbers and are skipped, so reads never disturb the comparison.
    Writes writes;
    for (const std::string& entry : layer_->rec.journal) {
      unsigned address = 0, value = 0;
      if (std::sscanf(entry.c_str(), "w %u=%u", &address, &value) == 2) writes.push_back({address, value});
    }
    return writes;
  }

  std::unique_ptr<scmrec::SensorLayer> layer_;
  std::unique_ptr<ScmCorrectorBLOffsetADCGain> corrector_;
};

// ---- sensor types 6, 8 and 9 ----

TEST_F(BLOffsetAdcGain, GainAndSplitOffsetOfTypes6To9) {
  // The offset is stored relative to a base, 1296 for type 6 and 70 for types 8 and 9. A negative
  // difference wraps once by the register width, 4096 or 16384, and the result is split into a low
  // byte and the bits above it. For type 9, 326 - 70 = 256 gives low 0 and high 1.
  const struct {
    uint32_t type;
    const char* adc_gain;
    const char* bl_offset;
    Writes expected;
    bool clamped;
  } kCases[] = {
      // r = 1200 - 1296 + 4096 = 4000 = 0xFA0: low 160, high 15
      {6, "20", "1200", {{126, 20}, {88, 160}, {89, 15}}, false},
      {6, "19.5", "1296", {{126, 20}, {88, 0}, {89, 0}}, false},       // rounded; r = 0
      {6, "70", "5391", {{126, 63}, {88, 255}, {89, 15}}, true},       // r = 4095; gain held at 63
      {8, "3.4", "69", {{103, 3}, {100, 255}, {101, 63}}, false},      // r = -1 + 16384
      {9, "63", "16453", {{103, 63}, {100, 255}, {101, 63}}, false},   // r = 16383
      {9, "0", "326", {{103, 0}, {100, 0}, {101, 1}}, false},          // r = 256
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.bl_offset);
    Use(c.type, Doc(Mode("", Const("adc_gain", c.adc_gain) + Const("bl_offset", c.bl_offset))));
    std::string log;
    ASSERT_EQ(Update(&log), GC_ERR_SUCCESS) << log;
    // Comparing the full list also fixes the order: gain, low part, high part.
    EXPECT_EQ(Written(), c.expected);
    // The message must appear exactly when the gain was held. Type 9 with gain 63 expects none, so
    // the maximum itself is a legal value.
    EXPECT_EQ(log.find("Calculated value of ADC_GAIN higher than maximum allowed (setting maximum 63") !=
                  std::string::npos,
              c.clamped);
  }
}

TEST_F(BLOffsetAdcGain, OffsetOutsideTheRegisterWidthIsRefused) {
  // These offsets lie just past the ends of the range. For type 6 the difference 5391 - 1296 =
  // 4095 still fits, while 5392 gives 4096. At the lower end the single wrap is not enough: -2801
  // - 1296 + 4096 = -1.
  const struct {
    uint32_t type;
    const char* bl_offset;
    int r;
  } kCases[] = {
      {6, "5392", 4096},     // 1296 + 4096
      {6, "-2802", -1},      // rounded -2801 (-2802 + 0.5 toward zero); - 1296 + 4096
      {8, "16454", 16384},   // 70 + 16384
      {9, "-16316", -1},     // rounded -16315; - 70 + 16384
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.bl_offset);
    Use(c.type, Doc(Mode("", Const("adc_gain", "10") + Const("bl_offset", c.bl_offset))));
    std::string log;
    EXPECT_EQ(Update(&log), GC_ERR_ERROR);
    EXPECT_NE(log.find(" Error offset out of range :" + std::to_string(c.r)), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(kUpdateError) + "Invalid value of BL offset"), std::string::npos);
    // The gain of 10 is valid and would be written first, so an empty list shows that the offset
    // is checked before any register is touched.
    EXPECT_TRUE(Written().empty());
  }
}

// ---- sensor type 7 ----

// The modeled values of document A at x MHz: its polynomials with the
// coefficients read as floats, rounded as the corrector rounds.
uint32_t Rounded(double v) { return v + 0.5 <= 0 ? 0u : static_cast<uint32_t>(v + 0.5); }
double Polynomial(const std::vector<double>& c, float x) {
  // The rounding steps matter. Each coefficient is narrowed to float, the sum runs in double, and
  // the result is narrowed again. At 8 bits and 400 MHz, 320.351 - 0.20671 * 400 is about 237.667,
  // which Rounded() turns into 238.
  double sum = 0, power = 1;
  for (double coefficient : c) {
    sum += static_cast<double>(static_cast<float>(coefficient)) * power;
    power *= x;
  }
  return static_cast<float>(sum);
}

// One clock range of a bit depth, limits in MHz and inclusive. Coefficients run from the constant
// term upwards. mult1 ends up above the low byte of register 116, mult2 in register 100.
struct AdcMode {
  double low_mhz, high_mhz;
  std::vector<double> adc_val;
  uint32_t mult1, mult2;
};
// The ADC values depend on depth and clock range, whereas the even and odd offsets use one cubic
// per depth over the whole clock range.
struct DepthModels {
  uint32_t depth;
  std::vector<AdcMode> adc;
  std::vector<double> blo_even, blo_odd;
};
// Document A's modes.
const DepthModels kDocumentA[] = {
    {8,
     {{316.147944, 480, {320.351, -0.20671}, 0, 0},
      {152.740063, 316.147936, {321.7827, -0.437231}, 1, 0},
      {120, 152.740064, {330.9643, -0.9571429}, 3, 0}},
     {517.1534, -0.2694861, 0.001850932, -1.778629e-06},
     {517.6159, -0.258571, 0.001761936, -1.690242e-06}},
    {10,
     {{496.262798, 600, {304.1233, -0.09898649}, 0, 0},
      {236.410029, 496.262784, {318.4417, -0.2683547}, 1, 0},
      {120, 236.410032, {322.6042, -0.5784108}, 3, 0}},
     {575.4834, -0.3813994, 0.001749571, -1.351653e-06},
     {575.4834, -0.3813994, 0.001749571, -1.351653e-06}},
    {12,
     {{464.414354, 600, {317.3889, -0.134339}, 3, 0},
      {229.270373, 464.414368, {320.2725, -0.2846965}, 3, 1},
      {120, 229.270368, {323.0, -0.6}, 3, 3}},
     {2021.085, -1.535479, 0.004545421, -3.454547e-06},
     {2023.257, -1.548478, 0.004457744, -3.318691e-06}},
};

// Register 107 by the table of the ADC range: m + 128 * trunc(slope * x + intercept).
uint32_t Register107(uint32_t depth, float x, bool binned) {
  // Binning changes the low part at 10 bits and nowhere else. The other depths switch lines at a
  // clock limit that belongs to the upper line, so 12 bits at exactly 300 MHz uses slope 0.013333.
  float slope = 0, intercept = 0;
  uint32_t m = 94;
  if (depth == 10) {
    m = binned ? 86 : 94;
    slope = 0.02f, intercept = 78.0f;
  } else if (depth == 12) {
    x < 300.0f ? (slope = 0.02f, intercept = 76.0f) : (slope = 0.013333f, intercept = 78.0f);
  } else {
    x < 250.0f ? (slope = 0.03f, intercept = 75.5f) : (slope = 0.02f, intercept = 78.0f);
  }
  // Single precision is part of the expected result, because the sum is truncated. At 400 MHz,
  // 0.02f * 400 rounds to 8 in float and gives 86; in double the product stays just below 8 and
  // would truncate to 85.
  const float u = slope * x + intercept;
  return m + 128u * static_cast<uint32_t>(u);
}

// The cases reach each of the three clock ranges at every depth. At 12 bits, 250 and 350 MHz share
// a range but lie on either side of the 300 MHz switch in register 107.
TEST_F(BLOffsetAdcGain, DocumentAProgramsSensorType7) {
  uint32_t length = 0;
  const char* text = SCM_GetBuiltinDocument(ScmBuiltinDocument::kA, &length);
  // The string is built from pointer and length, so nothing here depends on a terminator.
  const std::string document(text, length);
  const struct {
    uint32_t depth;
    float mhz;
    bool binned;
  } kCases[] = {
      {8, 140, false}, {8, 200, false}, {8, 400, false},
      {10, 150, false}, {10, 300, false}, {10, 550, false}, {10, 400, true},
      {12, 150, false}, {12, 250, false}, {12, 350, false}, {12, 500, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.depth) + " bits at " + std::to_string(c.mhz) + " MHz" +
                 (c.binned ? " binned" : ""));
    Use(7, document, c.mhz * 1e6f);
    // Depth and binning are set after Use(), which builds a new layer and would discard earlier
    // settings, and before Update(), which reads them.
    layer_->definition().SensorBitDepth.value = c.depth;
    layer_->definition().BinningHorizontal.value = c.binned ? 2 : 1;
    const DepthModels* models = nullptr;
    for (const DepthModels& m : kDocumentA) {
      if (m.depth == c.depth) models = &m;
    }
    ASSERT_NE(models, nullptr);
    const AdcMode* mode = nullptr;
    for (const AdcMode& m : models->adc) {
      // The first match wins, since neighbouring ranges can overlap by a sliver: at 8 bits one
      // starts at 152.740063 and the next ends at 152.740064. The order of the table entries
      // therefore matters.
      if (mode == nullptr && c.mhz >= m.low_mhz && c.mhz <= m.high_mhz) mode = &m;
    }
    ASSERT_NE(mode, nullptr);
    const uint32_t adc_val = Rounded(Polynomial(mode->adc_val, c.mhz));
    // The expected values below are computed without clamping, so they hold only while the models
    // stay within the register maxima. The two checks on the offsets serve the same purpose.
    ASSERT_LE(adc_val, SCM_ADC_VAL_MAX) << "document A stays below the clamps";
    const uint32_t even = Rounded(Polynomial(models->blo_even, c.mhz));
    const uint32_t odd = Rounded(Polynomial(models->blo_odd, c.mhz));
    ASSERT_LE(even, SCM_BLO_EVEN_ODD_MAX);
    ASSERT_LE(odd, SCM_BLO_EVEN_ODD_MAX);

    std::string log;
    ASSERT_EQ(Update(&log), GC_ERR_SUCCESS) << log;
    // Register 116 carries two values. At 8 bits and 200 MHz the polynomial gives about 234.34,
    // rounded to 234, and mult1 is 1, so 234 + 256 = 490 is expected.
    const Writes expected = {{107, Register107(c.depth, c.mhz, c.binned)},
                             {116, adc_val + 256 * mode->mult1},
                             {100, mode->mult2},
                             {87, even},
                             {88, odd}};
    EXPECT_EQ(Written(), expected);
    EXPECT_EQ(log.find("higher than maximum allowed"), std::string::npos);
  }
}

TEST_F(BLOffsetAdcGain, Register107At400MHzBinnedIsTheEdgeValue) {
  uint32_t length = 0;
  const char* text = SCM_GetBuiltinDocument(ScmBuiltinDocument::kA, &length);
  Use(7, std::string(text, length), 400e6f);
  layer_->definition().SensorBitDepth.value = 10;
  // Only the vertical factor is set here, while the document A test sets the horizontal one. The
  // low part of 86 shows that either of them counts as binning.
  layer_->definition().BinningVertical.value = 2;
  ASSERT_EQ(Update(), GC_ERR_SUCCESS);
  ASSERT_FALSE(Written().empty());
  EXPECT_EQ(Written()[0], std::make_pair(107u, 11094u));  // 86 + 128 * 86
}

TEST_F(BLOffsetAdcGain, Type7ValuesAboveTheRegistersAreHeldAtTheirMaximum) {
  // No depth is set, so the expected register 107 relies on the recording layer starting at 12
  // bits. The clock is the default 300 MHz: 0.013333 * 300 + 78 falls just short of 82, truncates
  // to 81 and gives 94 + 128 * 81 = 10462.
  Use(7, Doc(Mode("", Const("adc_val", "300") + Const("adc_mult1", "1") + Const("adc_mult2", "2") +
                          Const("blo_even", "3000") + Const("blo_odd", "2500.4"))));
  std::string log;
  ASSERT_EQ(Update(&log), GC_ERR_SUCCESS);
  // Holding is not a failure: the update succeeds and warns. The 300 is held at 255 before mult1
  // is added on top, giving 511, so the excess cannot spill into the bits of mult1.
  const Writes expected = {{107, Register107(12, 300, false)}, {116, 255 + 256}, {100, 2}, {87, 2046}, {88, 2046}};
  EXPECT_EQ(Written(), expected);
  for (const char* name : {"ADC_VAL", "BLO_EVEN", "BLO_ODD"}) {
    EXPECT_NE(log.find(std::string("ScmCorrectorBLOffsetADCGain::Update Calculated value of ") + name +
                       " higher than maximum allowed (setting maximum"),
              std::string::npos)
        << name;
  }
  EXPECT_NE(log.find("(setting maximum 255"), std::string::npos);
  EXPECT_NE(log.find("(setting maximum 2046"), std::string::npos);
}

TEST_F(BLOffsetAdcGain, Type7RefusesAnotherBitDepth) {
  // The document has adc_val alone, so the depth message also shows that the depth is checked
  // before the remaining models are looked up.
  Use(7, Doc(Mode("", Const("adc_val", "1"))));
  layer_->definition().SensorBitDepth.value = 14;
  std::string log;
  EXPECT_EQ(Update(&log), GC_ERR_ERROR);
  EXPECT_NE(log.find(std::string(kUpdateError) + "Invalid SensorBitdepth"), std::string::npos);
  EXPECT_TRUE(Written().empty());
}

// ---- sensor types 37 and 38 ----

TEST_F(BLOffsetAdcGain, EvenOddOffsetsOfType37KeepForeignBits) {
  const struct {
    const char* even;
    const char* odd;
    uint32_t e, o;
  } kCases[] = {
      {"-1", "-1", 16383, 16383},      // negative values wrap at 2^14
      {"5000.9", "0.9", 5000, 0},      // truncated, not rounded
      {"0", "16383", 0, 16383},
      {"12345", "6789", 12345, 6789},
  };
  // The fixed seed makes every run use the same register contents.
  std::mt19937 random(108);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.even) + "/" + c.odd);
    Use(37, Doc(Mode("", Const("blo_even", c.even) + Const("blo_odd", c.odd))));
    std::map<uint32_t, uint32_t> before;
    // The registers start with arbitrary bits, and a copy is kept, so that a write that clobbers
    // or wrongly clears a foreign bit shows up.
    for (uint32_t reg = 211; reg <= 214; ++reg) before[reg] = layer_->rec.registers[reg] = random();
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    const std::map<uint32_t, uint32_t>& after = layer_->rec.registers;
    struct Field {
      uint32_t reg, mask, bits;
    };
    // The two 14-bit values are packed across four registers, with 212 shared. For 12345 and 6789:
    // 211 takes 57 << 1 = 114, 212 takes 96 from the even value plus 128 for the lowest odd bit,
    // 213 takes 66 and 214 takes 13.
    const Field kFields[] = {
        {211, 0xFEu, (c.e & 0x7Fu) << 1},
        {212, 0xFFu, ((c.e >> 7) & 0x7Fu) | ((c.o & 1u) << 7)},
        {213, 0xFFFFFFFFu, (c.o >> 1) & 0xFFu},
        {214, 0x11Fu, (c.o >> 9) & 0x1Fu},  // bit 8 cleared
    };
    for (const Field& f : kFields) {
      SCOPED_TRACE(f.reg);
      EXPECT_EQ(after.at(f.reg) & ~f.mask, before[f.reg] & ~f.mask) << "foreign bits kept";
      EXPECT_EQ(after.at(f.reg) & f.mask, f.bits);
    }
    // Register 212 is read twice because the even and the odd offset each do their own
    // read-modify-write on it. The second read must come after the even write, or the even bits
    // would be lost.
    const std::vector<std::string> order = {"r 211", "r 212", "r 212", "r 214"};
    std::vector<std::string> reads;
    for (const std::string& entry : layer_->rec.journal) {
      if (entry[0] == 'r') reads.push_back(entry);
    }
    EXPECT_EQ(reads, order) << "213 is written whole";
  }
}

// The low six bits of the offset sit in bits 2 to 7 of register 215, the rest fill register 216,
// which is replaced whole. For 1000.99, truncated to 1000, that is 40 << 2 = 160 and 15.
TEST_F(BLOffsetAdcGain, OffsetOfType38KeepsForeignBits) {
  std::mt19937 random(38);
  for (const auto& [model, o] : std::vector<std::pair<std::string, uint32_t>>{
           {"-1", 16383}, {"64", 64}, {"1000.99", 1000}}) {
    SCOPED_TRACE(model);
    Use(38, Doc(Mode("", Const("bl_offset", model))));
    const uint32_t r215 = layer_->rec.registers[215] = random();
    layer_->rec.registers[216] = random();
    ASSERT_EQ(Update(), GC_ERR_SUCCESS);
    EXPECT_EQ(layer_->rec.registers[215], (r215 & ~0xFCu) | ((o & 0x3Fu) << 2));
    EXPECT_EQ(layer_->rec.registers[216], o >> 6);
  }
}

TEST_F(BLOffsetAdcGain, OffsetsOutside14BitsAreRefused) {
  // 16384 is 2^14, the first value too large for the field. Type 37 finishes the even offset
  // before it checks the odd one, so a refused odd value leaves the writes to 211 and 212 in
  // place.
  const struct {
    uint32_t type;
    std::string values;
    const char* text;
    size_t writes;  // registers written before the refusal
  } kCases[] = {
      {37, Const("blo_even", "16384") + Const("blo_odd", "0"), "Invalid value of blo_even", 0},
      {37, Const("blo_even", "-16385") + Const("blo_odd", "0"), "Invalid value of blo_even", 0},
      {37, Const("blo_even", "7") + Const("blo_odd", "20000"), "Invalid value of blo_odd", 2},
      {38, Const("bl_offset", "16384"), "Invalid value in black level offset", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Use(c.type, Doc(Mode("", c.values)));
    std::string log;
    EXPECT_EQ(Update(&log), GC_ERR_ERROR);
    EXPECT_NE(log.find(std::string(kUpdateError) + c.text), std::string::npos) << log;
    EXPECT_EQ(Written().size(), c.writes);
  }
}

// ---- failures ----

TEST_F(BLOffsetAdcGain, MissingValueNamesItsModel) {
  const std::string type7 = Const("adc_val", "1") + Const("adc_mult1", "1") + Const("adc_mult2", "1") +
                            Const("blo_even", "1") + Const("blo_odd", "1");
  const struct {
    uint32_t type;
    const char* missing;
    std::string values;
    const char* text;
  } kCases[] = {
      {6, "adc_gain", Const("adc_gain", "1") + Const("bl_offset", "1296"), "SCMXT_MODE_VAL_NAME_CMV20000_ADC_GAIN"},
      {8, "bl_offset", Const("adc_gain", "1") + Const("bl_offset", "70"), "SCMXT_MODE_VAL_NAME_CMV20000_BL_OFFSET"},
      {7, "adc_val", type7, "SCMXT_MODE_VAL_NAME_CMV12000_ADC_VAL"},
      {7, "adc_mult1", type7, "SCMXT_MODE_VAL_NAME_CMV12000_ADC_MULT1"},
      {7, "adc_mult2", type7, "SCMXT_MODE_VAL_NAME_CMV12000_ADC_MULT2"},
      {7, "blo_even", type7, "SCMXT_MODE_VAL_NAME_CMV12000_BLO_EVEN"},
      {7, "blo_odd", type7, "SCMXT_MODE_VAL_NAME_CMV12000_BLO_ODD"},
      {37, "blo_even", Const("blo_even", "1") + Const("blo_odd", "1"), "SCMXT_MODE_VAL_NAME_BLO_EVEN"},
      {37, "blo_odd", Const("blo_even", "1") + Const("blo_odd", "1"), "SCMXT_MODE_VAL_NAME_BLO_ODD"},
      {38, "bl_offset", Const("bl_offset", "1"), "SCMXT_MODE_VAL_NAME_BL_OFFSET"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.missing);
    std::string values = c.values;
    const std::string tag = "<name>" + std::string(c.missing) + "</name>";
    // The value is renamed instead of removed, so the document keeps its shape and still parses.
    // The name in missing must occur in values: otherwise find() gives npos and replace() throws.
    values.replace(values.find(tag), tag.size(), "<name>renamed</name>");
    Use(c.type, Doc(Mode("", values)));
    std::string log;
    EXPECT_EQ(Update(&log), GC_ERR_ERROR);
    // The line break at the end makes the model name match in full, so a longer name with the same
    // beginning would not pass.
    EXPECT_NE(log.find(std::string(kUpdateError) + "Error getting value for " + c.text + "\n"),
              std::string::npos)
        << log;
    // Type 7 has written register 107 before its lookups, type 37 its even
    // offset before the odd one is looked up; nothing else is written.
    for (const auto& [address, value] : Written()) {
      const bool before_lookup = (c.type == 7 && address == 107) ||
                                 (c.type == 37 && std::string(c.missing) == "blo_odd" &&
                                  (address == 211 || address == 212));
      EXPECT_TRUE(before_lookup) << address;
      (void)value;
    }
  }
}

TEST_F(BLOffsetAdcGain, FailedRegisterWriteStopsAtOnceWithItsCode) {
  // Registers are written in the order 107, 116, 100, 87, 88 and then the SensReg values. Failing
  // 87 splits that list: the first three must be there, the last three must not.
  Use(7, Doc(Mode("", Const("adc_val", "10") + Const("adc_mult1", "1") + Const("adc_mult2", "2") +
                          Const("blo_even", "30") + Const("blo_odd", "40") + Const("SensReg_83", "5"))));
  layer_->rec.fail["SetSensorRegister:87"] = GC_ERR_IO;
  std::string log;
  EXPECT_EQ(Update(&log), GC_ERR_IO);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SCM/correctors/SCMC_BL_offset_ADC_gain Update"),
            std::string::npos);
  EXPECT_EQ(layer_->rec.registers.count(107), 1u);
  EXPECT_EQ(layer_->rec.registers[116], 10u + 256u);
  EXPECT_EQ(layer_->rec.registers[100], 2u);
  // count() is used because operator[] would insert the register it asks about.
  EXPECT_EQ(layer_->rec.registers.count(87), 0u);
  EXPECT_EQ(layer_->rec.registers.count(88), 0u);
  EXPECT_EQ(layer_->rec.registers.count(83), 0u);

  // A failed read of a read-modify-write stops the same way.
  Use(38, Doc(Mode("", Const("bl_offset", "100"))));
  // Register 215 is read before anything is written for type 38, so this failure must leave no
  // write at all.
  layer_->rec.fail["GetSensorRegister:215"] = GC_ERR_TIMEOUT;
  EXPECT_EQ(Update(), GC_ERR_TIMEOUT);
  EXPECT_TRUE(Written().empty());
}

TEST_F(BLOffsetAdcGain, SensorRegisterValuesAreWrittenLastForEveryType) {
  // The number in the value's name is the register address, and the value is truncated, so
  // SensReg_83 with 17.9 writes 17 to register 83.
  const std::string registers = Const("SensReg_83", "17.9");
  // Type 38 writes its offset first; an unlisted type only logs.
  Use(38, Doc(Mode("", Const("bl_offset", "64") + registers)));
  ASSERT_EQ(Update(), GC_ERR_SUCCESS);
  EXPECT_EQ(Written(), (Writes{{215, 0}, {216, 1}, {83, 17}}));

  Use(99, Doc(Mode("", registers)));
  std::string log;
  // A sensor type without an encoding of its own is not an error: the update logs it, succeeds and
  // still writes the SensReg values.
  ASSERT_EQ(Update(&log), GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SCM BLO ADC Error: not implemented for this sensor model"), std::string::npos);
  EXPECT_EQ(Written(), (Writes{{83, 17}}));

  Use(99, Doc(Mode("", registers)));
  layer_->rec.fail["SetSensorRegister:83"] = GC_ERR_IO;
  // A failure in this last stage is answered with the general GC_ERR_ERROR, not with the sensor's
  // GC_ERR_IO as for the registers written earlier.
  EXPECT_EQ(Update(&log), GC_ERR_ERROR);
  EXPECT_NE(log.find(std::string(kUpdateError) + "Error in SetRegisterModelValues "), std::string::npos);
}

TEST_F(BLOffsetAdcGain, DisabledOrWithoutSensorLayer) {
  Use(6, Doc(Mode("", Const("adc_gain", "1") + Const("bl_offset", "1296"))));
  corrector_->SetValue(SCM_VALUE_ENABLE, 0.0);
  EXPECT_EQ(Update(), GC_ERR_SUCCESS);
  // The journal records reads as well, so an empty one means that a disabled corrector does not
  // even query the sensor.
  EXPECT_TRUE(layer_->rec.journal.empty());
  // The corrector is still disabled here, yet the call fails, so the sensor layer pointer is
  // checked before the enable state.
  corrector_->sal_ = nullptr;
  std::string log;
  EXPECT_EQ(Update(&log), GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("kvFGenTL Fatal error: sal_ is zero in:../Layers/SCM/correctors/SCMC_BL_offset_ADC_gain Update"),
            std::string::npos);
}

}  // namespace
