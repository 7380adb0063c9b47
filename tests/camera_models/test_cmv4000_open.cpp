// A CMV4000 camera of the kit (model 194) opened through the public camera
// API: the product's select, its Initialize on the sensor chip behind the
// camera's serial interface, with and without sensor initialisation, an
// open that a failing camera access ends, an open without the model's
// supported-parameter rows, and the sensor features (bit depth, exposure,
// gain, black level) set and read through kvSetParam/kvGetParam. The
// program reaches the product only through libkvapi.so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace test_cmv4000_open_test {
namespace {

using cmv_open_test::GetFloat;
using cmv_open_test::GetInt;
using cmv_open_test::OpenGlobals;
using cmv_open_test::SetFloat;
using cmv_open_test::SetInt;
using cmv_open_test::Writes;
using fakehw::CmvChip;
using fakehw::FindWrites;

constexpr uint32_t kModel = 194;
// The model's bit depth and output channels (its definition): 10 bits, 16
// channels, so the init table's 10-bit rows and its 16-channel column.
const Writes kRows10Bit16Channels = {
    {77, 0},   {84, 4},   {85, 1},   {87, 12},  {88, 64},  {91, 64}, {94, 101}, {95, 106},
    {40, 1},   {74, 8},   {78, 0},   {79, 2},   {82, 7},   {83, 4},  {102, 1},  {113, 0},
    {115, 1},  {118, 4},  {123, 98}, {111, 1},  {112, 0},  {116, 9}, {117, 8},  {72, 0},
    {80, 255}, {81, 255}, {41, 5}};
const CmvChip::RegWrite kType8Setup = {86, 14};

using ModelRows = cmv_open_test::ModelRows<kModel>;

// The kit's camera of model 194; frame_overhead: the sensor's register 73
// instead of the kit's default.
std::unique_ptr<fakehw::PcieKitCamera> Cmv4000Camera(std::optional<uint32_t> frame_overhead) {
  return cmv_open_test::KitCameraOfModel(kModel, [&](const fakehw::PcieModelData& data) {
    fakehw::PcieKitOptions options;
    if (frame_overhead.has_value()) {
      options.cmv_chip = fakehw::PcieKitCmvOptions(data);
      options.cmv_chip->registers[73] = *frame_overhead;
    }
    return options;
  });
}

// The kit's camera of model 194, presented for the life of the object, with
// the working files the product reads.
class Cmv4000Kit : public cmv_open_test::CmvKit {
 public:
  explicit Cmv4000Kit(std::optional<uint32_t> frame_overhead = std::nullopt)
      : CmvKit(Cmv4000Camera(frame_overhead)) {}
};

// Without the model's supported-parameter rows the sensor layer's
// Initialize runs whole (the rows of the channel column and register 86,
// three trainings, the camera left running at 10 bits and trained), then the
// camera API's own parameter set-up refuses the image format: the open
// answers 114 and gives no handle.
TEST(Cmv4000Open, WithoutTheModelsSupportedRowsStopsAfterInitialize) {
  OpenGlobals globals(false);
  kvtest::SupportedParamRows rows;
  rows.RemoveModel(kModel);
  ASSERT_EQ(kv3API_IsParamSupported(kModel, "imgdataformat", 0), KV_PARAM_NOT_SETTABLE);
  Cmv4000Kit kit;
  ASSERT_TRUE(kit.ready());
  KVHANDLE h = nullptr;
  EXPECT_EQ(kit.Open(&h), KV_PARAM_NOT_SETTABLE);
  EXPECT_EQ(h, nullptr);
  Writes first = kRows10Bit16Channels;
  first.push_back(kType8Setup);
  EXPECT_EQ(FindWrites(kit.chip().writes(), first), 0u);
  EXPECT_EQ(kit.chip().trainings(), 3);
  const std::vector<uint32_t> config = kit.chip().config_words();
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config.back(), 1u + 4 * 1 + 16);  // running, 10 bits, trained
  if (h != nullptr) kvCloseDevice(h);
}

// With the rows the open succeeds. Initialize programs the rows of the
// camera's channel column and register 86, trains, then applies gain,
// black level, region and exposure in that order, and the bit depth after
// them programs the rows again and trains for it.
TEST(Cmv4000Open, ProgramsTrainsAndAppliesTheFeaturesInOrder) {
  OpenGlobals globals(false);
  ModelRows rows;
  Cmv4000Kit kit;
  ASSERT_TRUE(kit.ready());
  KVHANDLE h = nullptr;
  ASSERT_EQ(kit.Open(&h), KV_OK);
  ASSERT_NE(h, nullptr);
  const Writes writes = kit.chip().writes();

  Writes first = kRows10Bit16Channels;
  first.push_back(kType8Setup);
  ASSERT_EQ(FindWrites(writes, first), 0u);
  // After the first training's restore (registers 1 to 127): analog gain
  // step 1 (0 dB), black level 20 (16334), the first line and the lines.
  size_t restored = FindWrites(writes, {{127, kit.chip().Reg(127)}}, first.size());
  ASSERT_NE(restored, std::string::npos);
  const Writes features = {{102, 1}, {121, 0}, {100, 16334 & 0xFF}, {101, 16334 >> 8},
                           {3, 0},   {4, 0},   {1, 2048 & 0xFF},    {2, 2048 >> 8}};
  const size_t applied = FindWrites(writes, features, restored);
  ASSERT_NE(applied, std::string::npos);
  // The bit depth after them: the rows again, and the camera trained for it
  // (the camera API's parameter set-up sets the bit depth once more).
  EXPECT_NE(FindWrites(writes, first, applied + features.size()), std::string::npos);
  EXPECT_GE(kit.chip().trainings(), 3);
  const std::vector<uint32_t> config = kit.chip().config_words();
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config.back(), 1u + 4 * 1 + 16);  // running, 10 bits, trained

  // The exposure words (camera registers 79 and 80) follow the line count
  // on the camera's bus.
  const std::vector<fakehw::Board::Write> bus = kit.board().write_log();
  const uint32_t line_count_word = CmvChip::WriteWord(8, 1, 2048 & 0xFF);
  size_t line_count_at = bus.size();
  size_t exposure_at = bus.size();
  for (size_t i = 0; i < bus.size(); ++i) {
    if (bus[i].unit != 0) continue;
    if (bus[i].address == CmvChip::kCommand && bus[i].value == line_count_word &&
        line_count_at == bus.size()) {
      line_count_at = i;
    }
    if (bus[i].address == 79 && exposure_at == bus.size()) exposure_at = i;
  }
  ASSERT_LT(line_count_at, bus.size());
  ASSERT_LT(exposure_at, bus.size());
  EXPECT_GT(exposure_at, line_count_at);
  EXPECT_GE(kit.board().Get(0, 79), 255u);
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
}

// With sensor initialisation disabled the open still runs the interface,
// writes the rows and register 86, but trains nothing and applies no
// feature to the sensor in Initialize; the camera API's own set-up then sets
// the sensor bit depth of the default image format, and each such set
// programs the rows and register 86 again, still without a training.
TEST(Cmv4000Open, WithInitDisabledWritesTheRowsOnly) {
  OpenGlobals globals(true);
  Cmv4000Kit kit;
  ASSERT_TRUE(kit.ready());
  KVHANDLE h = nullptr;
  ASSERT_EQ(kit.Open(&h), KV_OK);
  Writes pass = kRows10Bit16Channels;
  pass.push_back(kType8Setup);
  const Writes writes = kit.chip().writes();
  ASSERT_GE(writes.size(), 2 * pass.size());
  ASSERT_EQ(0u, writes.size() % pass.size());
  for (size_t at = 0; at < writes.size(); at += pass.size()) {
    EXPECT_EQ(Writes(writes.begin() + static_cast<std::ptrdiff_t>(at),
                     writes.begin() + static_cast<std::ptrdiff_t>(at + pass.size())),
              pass)
        << "pass at write " << at;
  }
  EXPECT_EQ(kit.chip().trainings(), 0);
  EXPECT_EQ(kit.chip().config_words(), std::vector<uint32_t>{1u + 4 * 1});
  EXPECT_EQ(kvCloseDevice(h), KV_OK);
}

// A camera access that fails during Initialize ends the open with its code;
// the sensor sees nothing after it.
TEST(Cmv4000Open, AFailingAccessDuringInitializeEndsTheOpen) {
  OpenGlobals globals(false);
  Cmv4000Kit kit;
  ASSERT_TRUE(kit.ready());
  kit.chip().FailNextSensorWrite(95);  // the eighth row
  KVHANDLE h = nullptr;
  // The sensor layer's failure fails the device's initialisation.
  EXPECT_EQ(kit.Open(&h), KV_NOT_INITIALIZED);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(kit.chip().writes(),
            Writes(kRows10Bit16Channels.begin(), kRows10Bit16Channels.begin() + 7));
  EXPECT_EQ(kit.chip().trainings(), 0);
  if (h != nullptr) kvCloseDevice(h);
}

// ---- sensor features through kvSetParam/kvGetParam ----

// The kit's camera of model 194 with the model's rows (before the camera,
// kept until it is gone).
class Cmv4000KitWithRows : private ModelRows, public Cmv4000Kit {
 public:
  explicit Cmv4000KitWithRows(std::optional<uint32_t> frame_overhead)
      : Cmv4000Kit(frame_overhead) {}
};

// An open camera with the model's rows and its globals for the life of the
// object; closed (and the close checked) at the end.
class OpenCmv4000 : public cmv_open_test::OpenCmv<Cmv4000KitWithRows> {
 public:
  explicit OpenCmv4000(std::optional<uint32_t> frame_overhead = std::nullopt)
      : OpenCmv(false, frame_overhead) {}
};

// The camera's exposure words: 79 the exposure, 80 the rest of the frame,
// both in 1/250 us, from the sensor clock in MHz (clock / bit depth), the
// line time of the output channels, the frame overhead h (sensor register
// 73) and the height; the exposure time below the minimum is raised to it.
struct ExposureWords {
  float time_us;  // the time the camera takes
  uint32_t exposure;
  uint32_t rest;
};

ExposureWords ExpectedWords(float t, float clock_hz, uint32_t depth, uint32_t channels,
                            uint32_t h, uint32_t height) {
  const float clk = clock_hz / static_cast<float>(depth) / 1000000.0f;
  const float minimum = 1109.4f / clk + 1.0f;
  if (t < minimum) t = minimum;
  const uint32_t n = 16 / channels;
  const float fot = static_cast<float>((h + 2 * n) * 129) / clk;
  const float line = static_cast<float>(n * 129) / clk;
  const double e = (t - static_cast<float>(h * 0.43 * 129 / clk)) * 1000 * 0.25;
  const uint32_t exposure = e < 255.0 ? 255u : static_cast<uint32_t>(e);
  const uint32_t frame =
      static_cast<uint32_t>((line * static_cast<float>(height) + fot) * 1000 * 0.25);
  return {t, exposure, frame < exposure ? 0u : frame - exposure};
}

// The words the open camera should hold for an exposure time, its state read
// through the public interface and the sensor's register 73.
ExposureWords ExpectedNow(OpenCmv4000& cam, float t) {
  const KVHANDLE h = cam.handle();
  return ExpectedWords(t, GetFloat(h, "sensor_clock_freq_hz"),
                       static_cast<uint32_t>(GetInt(h, "sensor_bit_depth")),
                       static_cast<uint32_t>(GetInt(h, "sensor_output_channel_count")),
                       cam.chip().Reg(73), static_cast<uint32_t>(GetInt(h, "height")));
}

struct ExposureCase {
  float clock_hz;
  float time_us;
};

void CheckExposures(OpenCmv4000& cam, const std::vector<ExposureCase>& cases) {
  const KVHANDLE h = cam.handle();
  for (const ExposureCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clock_hz << " Hz, " << c.time_us << " us");
    if (GetFloat(h, "sensor_clock_freq_hz") != c.clock_hz) {
      ASSERT_EQ(SetFloat(h, "sensor_clock_freq_hz", c.clock_hz), KV_OK);
    }
    ASSERT_EQ(SetFloat(h, "exposure", c.time_us), KV_OK);
    const ExposureWords want = ExpectedNow(cam, c.time_us);
    EXPECT_EQ(cam.board().Get(0, 79), want.exposure);
    EXPECT_EQ(cam.board().Get(0, 80), want.rest);
    EXPECT_FLOAT_EQ(GetFloat(h, "exposure"), want.time_us);
  }
}

// The words over exposure times at the model's clock and at a lower one:
// inside the range, the minimum raised, long times; a clock change applies
// the present exposure again at the new clock; a time above the maximum is
// refused and leaves the words.
TEST(Cmv4000Features, ExposureWordsFollowTheClockAndTheExposureTime) {
  OpenCmv4000 cam;
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  ASSERT_EQ(GetInt(h, "sensor_bit_depth"), 10);
  ASSERT_EQ(GetInt(h, "sensor_output_channel_count"), 16);
  ASSERT_EQ(GetInt(h, "height"), 2048);
  CheckExposures(cam, {{480000000.0f, 10.0f},  // below the minimum (24.11 us)
                       {480000000.0f, 30.0f},
                       {480000000.0f, 5000.0f},
                       {480000000.0f, 1000000.0f},
                       {240000000.0f, 30.0f},  // below the minimum (47.23 us)
                       {240000000.0f, 5000.0f},
                       {240000000.0f, 16000000.0f}});

  // A clock change writes the words of the present exposure anew.
  ASSERT_EQ(SetFloat(h, "exposure", 2500.0f), KV_OK);
  ASSERT_EQ(SetFloat(h, "sensor_clock_freq_hz", 360000000.0f), KV_OK);
  const ExposureWords at_new_clock = ExpectedNow(cam, 2500.0f);
  EXPECT_EQ(cam.board().Get(0, 79), at_new_clock.exposure);
  EXPECT_EQ(cam.board().Get(0, 80), at_new_clock.rest);

  // Above the maximum (17 s): refused, the words stay.
  cam.board().ClearLog();
  EXPECT_NE(SetFloat(h, "exposure", 18000000.0f), KV_OK);
  EXPECT_TRUE(cam.board().WritesTo(0, 79).empty());
  EXPECT_TRUE(cam.board().WritesTo(0, 80).empty());
  EXPECT_EQ(cam.board().Get(0, 79), at_new_clock.exposure);
  EXPECT_FLOAT_EQ(GetFloat(h, "exposure"), 2500.0f);
}

// A frame overhead whose share of the exposure exceeds the exposure time
// gives the least exposure word, 255.
TEST(Cmv4000Features, ExposureWordIsAtLeast255) {
  constexpr uint32_t kLargeOverhead = 100;  // 115.6 us at 48 MHz
  OpenCmv4000 cam(kLargeOverhead);
  ASSERT_TRUE(cam.ready());
  ASSERT_EQ(cam.chip().Reg(73), kLargeOverhead);
  CheckExposures(cam, {{480000000.0f, 100.0f}, {480000000.0f, 30.0f}});
  EXPECT_EQ(cam.board().Get(0, 79), 255u);
  CheckExposures(cam, {{480000000.0f, 200.0f}});
  EXPECT_GT(cam.board().Get(0, 79), 255u);
}

// The analog gain's eight steps: bits 0-1 of the step in sensor register
// 102, bit 2 in register 121; the gain read back is the step's gain over
// the reference 1.2. A gain above the maximum takes the highest step.
TEST(Cmv4000Features, GainSelectsTheAnalogStep) {
  OpenCmv4000 cam;
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  struct Case {
    float db;
    uint32_t r102, r121;
    double linear;  // the step's gain
  };
  const Case cases[] = {
      {8.52f, 3, 1, 3.2},  // step 7 (above the maximum 8.519 dB: clamped)
      {0.0f, 1, 0, 1.2},   // step 1
      {3.0f, 3, 0, 1.6},   // step 3: 1.695
      {6.0f, 1, 1, 2.4},   // step 5: 2.394
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.db << " dB");
    cam.chip().ClearLog();
    ASSERT_EQ(SetFloat(h, "gain", c.db), KV_OK);
    EXPECT_EQ(cam.chip().writes(), (Writes{{102, c.r102}, {121, c.r121}}));
    EXPECT_EQ(cam.chip().Reg(102) & 3, c.r102);
    EXPECT_EQ(cam.chip().Reg(121) & 1, c.r121);
    EXPECT_NEAR(GetFloat(h, "gain"), 20.0 * std::log10(c.linear / 1.2), 1e-3);
  }
}

// The raw black level offset (sensor feature 6): a fourteen-bit two's
// complement around 70 in sensor registers 100 (low byte) and 101; read back
// from the sensor. The public range of the feature is 0 to 1.
TEST(Cmv4000Features, BlackLevelOffsetWritesAndReadsTheSensor) {
  OpenCmv4000 cam;
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  ASSERT_EQ(SetInt(h, "sensor_feature_selector", 6), KV_OK);
  struct Case {
    int32_t value;
    uint32_t r100, r101;  // value - 70 + 16384
  };
  for (const Case& c : {Case{1, 187, 63}, Case{0, 186, 63}}) {
    SCOPED_TRACE(c.value);
    cam.chip().ClearLog();
    ASSERT_EQ(SetInt(h, "sensor_feature_value", c.value), KV_OK);
    EXPECT_EQ(cam.chip().writes(), (Writes{{100, c.r100}, {101, c.r101}}));
    EXPECT_EQ(GetInt(h, "sensor_feature_value"), c.value);
  }
  // The value read is the sensor's: 30 (positive) and 16284 (negative).
  cam.chip().SetReg(100, 30);
  cam.chip().SetReg(101, 0);
  EXPECT_EQ(GetInt(h, "sensor_feature_value"), 100);
  cam.chip().SetReg(100, 16284 & 0xFF);
  cam.chip().SetReg(101, 16284 >> 8);
  EXPECT_EQ(GetInt(h, "sensor_feature_value"), -30);

  cam.chip().ClearLog();
  EXPECT_NE(SetInt(h, "sensor_feature_value", 2), KV_OK);
  EXPECT_TRUE(cam.chip().writes().empty());
}

// The model's bit depth range is 10 to 10: 12 bits (and with it 4 output
// channels) is refused before the camera changes. Setting 10 programs the
// 10-bit rows of the 16-channel column again, sets the channel code 2 in
// FPGA register 73 (bits 4-6), trains and writes the exposure words anew.
TEST(Cmv4000Features, BitDepthStaysInTheModelsRange) {
  OpenCmv4000 cam;
  ASSERT_TRUE(cam.ready());
  const KVHANDLE h = cam.handle();
  const uint32_t fpga73 = cam.board().Get(0, 73);
  EXPECT_EQ((fpga73 >> 4) & 7, 2u);

  cam.chip().ClearLog();
  cam.board().ClearLog();
  const int trainings = cam.chip().trainings();
  EXPECT_NE(SetInt(h, "sensor_bit_depth", 12), KV_OK);
  EXPECT_NE(SetInt(h, "sensor_output_channel_count", 4), KV_OK);
  EXPECT_TRUE(cam.chip().writes().empty());
  EXPECT_EQ(cam.chip().trainings(), trainings);
  EXPECT_TRUE(cam.board().WritesTo(0, 73).empty());
  EXPECT_EQ(GetInt(h, "sensor_bit_depth"), 10);
  EXPECT_EQ(GetInt(h, "sensor_output_channel_count"), 16);

  ASSERT_EQ(SetFloat(h, "exposure", 5000.0f), KV_OK);
  cam.board().Set(0, 79, 0);
  cam.board().Set(0, 80, 0);
  cam.chip().ClearLog();
  ASSERT_EQ(SetInt(h, "sensor_bit_depth", 10), KV_OK);
  Writes rows = kRows10Bit16Channels;
  rows.push_back(kType8Setup);
  EXPECT_EQ(FindWrites(cam.chip().writes(), rows), 0u);
  EXPECT_GT(cam.chip().trainings(), trainings);
  EXPECT_EQ((cam.board().Get(0, 73) >> 4) & 7, 2u);
  const ExposureWords want = ExpectedNow(cam, 5000.0f);
  EXPECT_EQ(cam.board().Get(0, 79), want.exposure);
  EXPECT_EQ(cam.board().Get(0, 80), want.rest);
}

}  // namespace
}  // namespace test_cmv4000_open_test
