// Third-generation parameter names read through the settings API, on a fake
// legacy USB 3.0 camera with the recording test family.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztProducts.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_float_word.h"
#include "tests/support/legacy_settings_family.h"
#include "tests/support/log_capture.h"

namespace settings_params_test {

namespace {

using kvtest::FloatWord;
using kvtest::SettingsCamera;
using kvtest::SettingsFamily;

// Keeps the status of one read next to its first four bytes, seen both as an integer and as a
// float. The two views share their bits, so a test must look at the one that fits the type it
// asked for.
struct Answer {
  int32_t result = -1;
  int32_t i = 0;
  float f = 0;
};

constexpr uint32_t kZkFlipExtensionModel = 0x5A4B4631;  // the groups of the tests
constexpr uint32_t kZkFlipModel = 0x5A4B4632;
constexpr uint32_t kZkFeatureModel = 0x5A4B4633;
// Has no row in kZkRows on purpose: it stands for a model that belongs to no group.
constexpr uint32_t kZkPlainModel = 0x5A4B4634;
// The two flip models sit in different groups: the first reports its flips on condition of an
// extension, the second without one. Only the first also carries the channel count.
const Kv3ZkModelRow kZkRows[] = {
    {kZkFlipExtensionModel, kKv3ZkRoiExtension | kKv3ZkChannelCount | kKv3ZkFlipExtension},
    {kZkFlipModel, kKv3ZkFlip},
    {kZkFeatureModel, kKv3ZkStep16 | kKv3ZkSensorFeature},
};
// The 3 is the number of rows in kZkRows and must change with it. The empty name list means that
// no zy name is listed for the 4096-entry table.
const Kv3ModelGroups kGroups = {kZkRows, 3, nullptr, 0};

// Gives each test a fake camera of its own and puts kGroups in force. The model groups and
// kv3API_NewProcessChainEnable live outside the fixture, so they are saved before a test and put
// back after it.
class SettingsParams : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_under_test_ = std::make_unique<SettingsCamera>();
    handle_ = camera_under_test_->handle();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    state_ = kv3API_GetState(handle_);
    ASSERT_NE(nullptr, state_);
    // The setter returns the groups that were in force, which TearDown needs to put them back.
    previous_groups_ = kv3API_SetModelGroups(&kGroups);
    new_chain_ = kv3API_NewProcessChainEnable;
  }
  void TearDown() override {
    kv3API_SetModelGroups(previous_groups_);
    kv3API_NewProcessChainEnable = new_chain_;
    camera_under_test_.reset();
  }
  // Reads one parameter through the public call. The buffer starts as zeros, so a call that writes
  // nothing leaves i and f at 0. The size goes in as the room available, 16 bytes, and the type is
  // a local copy, so the call cannot change the caller's variable through the pointer.
  Answer Get(const char* name, uint32_t type = kvTypeInteger) {
    uint8_t bytes[16] = {};
    uint32_t size = sizeof(bytes);
    Answer a;
    a.result = kv3API_GetParam(handle_, name, bytes, &size, &type);
    std::memcpy(&a.i, bytes, 4);
    std::memcpy(&a.f, bytes, 4);
    return a;
  }
  // Writes the family to both the API state and the camera, so that the two cannot disagree.
  // Leaving out the model code sets it to 0, which also clears the model of an earlier call.
  void Family(uint32_t family, uint32_t model_code = 0) {
    state_->Family = family;
    state_->ModelCode = model_code;
    camera_->model_family = family;
  }

  std::unique_ptr<SettingsCamera> camera_under_test_;
  // This pointer and the next two are borrowed from camera_under_test_, so they must not be used
  // after TearDown resets it.
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  kv3API_State* state_ = nullptr;
  const Kv3ModelGroups* previous_groups_ = nullptr;
  int32_t new_chain_ = 0;
};

// Each temperature source holds a different value (31.5, -12.25, 44 and 38), so an answer taken
// from the wrong source shows at once.
TEST_F(SettingsParams, TemperaturesBySelectorAndByName) {
  kvtest::SettingsFamilyRecord& family = SettingsFamily();
  family.temperature_first = 31.5f;
  family.temperature_second = -12.25f;
  family.sensor_temperature_raw = 44.0f;
  camera_->camera_ftbl.GetImageSensorTemperature = [](ZtH, void* out) {
    *static_cast<float*>(out) = 38.0f;
    return 0;
  };
  // Selector 0 gives the raw sensor value, 1 the function table's value and 2 the second
  // temperature. The other names have fixed sources: chip_temp answers -12.25 under selector 0,
  // where temp gives 44. The :min suffix on temp returns the reading itself, while chip_temp
  // refuses it as unknown.
  struct Case {
    uint32_t selector;
    const char* name;
    int32_t result;
    float value;
  } cases[] = {
      {0, "temp", KV_OK, 44.0f},          {1, "temp", KV_OK, 38.0f},
      {2, "temp", KV_OK, -12.25f},        {2, "temp:min", KV_OK, -12.25f},
      {0, "chip_temp", KV_OK, -12.25f},   {0, "sensor_board_temp", KV_OK, -12.25f},
      {0, "hous_temp", KV_OK, 31.5f},     {0, "hous_back_side_temp", KV_OK, 31.5f},
      {0, "chip_temp:min", KV_UNKNOWN_PARAM, 0},
      {0, "hous_temp:max", KV_UNKNOWN_PARAM, 0},
  };
  for (const Case& c : cases) {
    state_->TemperatureSelector = c.selector;
    const Answer a = Get(c.name, kvTypeFloat);
    EXPECT_EQ(c.result, a.result) << c.name << " " << c.selector;
    if (c.result == KV_OK) {
      EXPECT_FLOAT_EQ(c.value, a.f) << c.name << " " << c.selector;
    }
  }
  // The loop ended on other names, so temp is read once more to give LastTemperature a known
  // source.
  state_->TemperatureSelector = 1;
  Get("temp", kvTypeFloat);
  EXPECT_FLOAT_EQ(38.0f, state_->LastTemperature);

  state_->TemperatureSelector = 3;
  // Filled from inside the lambda, because LoggedAt returns the log text and not the answer.
  Answer unsupported;
  const std::string log =
      kvtest::LoggedAt(3, [&] { unsupported = Get("temp", kvTypeFloat); });
  EXPECT_EQ(KV_NOT_SUPPORTED, unsupported.result);
  EXPECT_NE(std::string::npos, log.find("kvGetParam unsupported temperature selector\n")) << log;
  // A failing read passes its code on.
  state_->TemperatureSelector = 0;
  camera_->camera_ftbl.GetImageSensorTemperatureRaw = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, Get("temp", kvTypeFloat).result);
}

// Rates are the inverse of frame times in seconds: 1 / 0.02 = 50 is the maximum and 1 / 0.5 = 2
// the minimum. The requested 25 lies between them and is reported as it stands.
TEST_F(SettingsParams, FrameRateAndLinePeriodFromTheModeTiming) {
  Family(2);
  ZtSettingsState* s = ztSettingsStateOf(camera_);
  s->mode_timing[3] = FloatWord(0.02f);     // 50 frames per second at most
  s->mode_timing_max[3] = FloatWord(0.5f);  // 2 at least
  s->requested_fps = 25.0f;
  // With OffsetY at 10 this leaves 1010 - 10 = 1000 lines. At 25 frames per second a frame lasts
  // 40000 microseconds, so the line period is 40000 / 1000 = 40.
  state_->ModeDescriptor[1] = 1010;
  state_->OffsetY = 10;
  struct Case {
    const char* name;
    float value;
  } cases[] = {{"framerate", 25.0f},        {"framerate:min", 2.0f},
               {"framerate:max", 50.0f},    {"framerate:inc", 0.1f},
               {"sensor_line_period", 40.0f}, {"sensor_line_period:max", 40.0f}};
  for (const Case& c : cases) {
    const Answer a = Get(c.name, kvTypeFloat);
    ASSERT_EQ(KV_OK, a.result) << c.name;
    EXPECT_FLOAT_EQ(c.value, a.f) << c.name;
  }
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO, Get("framerate:bogus", kvTypeFloat).result);
  // Families without a rate setting run at the fastest rate.
  Family(1);
  // requested_fps is still 25 here, so the answer of 50 shows that family 1 ignores it.
  EXPECT_FLOAT_EQ(50.0f, Get("framerate", kvTypeFloat).f);
  // The offset now equals the descriptor's 1010, which leaves no lines to divide the frame time
  // by, so the line period is refused.
  state_->OffsetY = 1010;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("sensor_line_period", kvTypeFloat).result);
  // Back to 1000 lines, so that the next two refusals come from the zero frame time and not from
  // the offset.
  state_->OffsetY = 10;
  s->mode_timing_max[3] = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("framerate", kvTypeFloat).result);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("sensor_line_period", kvTypeFloat).result);
}

// A frame time in force longer than the longest frame time of the timing
// (the za timing's frame time is the exposure when that is longer): the
// range is the rate the camera runs, never a minimum above the maximum.
TEST_F(SettingsParams, FrameRateRangeHoldsAFrameLongerThanTheLongest) {
  Family(2);
  ZtSettingsState* s = ztSettingsStateOf(camera_);
  s->mode_timing[3] = FloatWord(4.0f);      // 0.25 frames per second in force
  s->mode_timing_max[3] = FloatWord(0.5f);  // 2 by the blanking
  s->requested_fps = 25.0f;
  state_->ModeDescriptor[1] = 1010;
  state_->OffsetY = 10;
  // The frame time of 4 seconds gives 1 / 4 = 0.25 for the rate and for both limits, although 25
  // was requested and the longest time alone would give a minimum of 2. The line period follows
  // the same frame: 4000000 microseconds / 1000 lines = 4000.
  struct Case {
    const char* name;
    float value;
  } cases[] = {{"framerate", 0.25f},          {"framerate:min", 0.25f},
               {"framerate:max", 0.25f},      {"sensor_line_period", 4000.0f}};
  for (const Case& c : cases) {
    const Answer a = Get(c.name, kvTypeFloat);
    ASSERT_EQ(KV_OK, a.result) << c.name;
    EXPECT_FLOAT_EQ(c.value, a.f) << c.name;
  }
}

// The selector runs against the order of the stored counters: 0 reads counters[2], 1 reads
// counters[1] plus CounterOffset (8 + 100 = 108), and 2 reads counters[0].
TEST_F(SettingsParams, CounterValueBySelector) {
  ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera_);
  acquisition->counters[0] = 7;
  acquisition->counters[1] = 8;
  camera_->camera_ftbl.FramesCounters = nullptr;
  acquisition->counters[2] = 9;
  state_->CounterOffset = 100;
  // Selector 3 has no counter, so its value is refused, yet the limits and the step still answer
  // because they do not depend on the selector. An unknown suffix fails even with a valid
  // selector.
  struct Case {
    uint32_t selector;
    const char* name;
    int32_t result;
    int32_t value;
  } cases[] = {{0, "counter_value", KV_OK, 9},         {1, "counter_value", KV_OK, 108},
               {2, "counter_value", KV_OK, 7},         {3, "counter_value", KV_INVALID_ARG, 0},
               {3, "counter_value:min", KV_OK, 0},     {3, "counter_value:max", KV_OK, 0},
               {3, "counter_value:inc", KV_OK, 1},
               {0, "counter_value:bogus", KV_UNKNOWN_PARAM, 0}};
  for (const Case& c : cases) {
    state_->CounterSelector = c.selector;
    const Answer a = Get(c.name);
    EXPECT_EQ(c.result, a.result) << c.name << " " << c.selector;
    if (c.result == KV_OK) {
      EXPECT_EQ(c.value, a.i) << c.name << " " << c.selector;
    }
  }
}

TEST_F(SettingsParams, InputAndOutputModesFromTheGpioWords) {
  // Input modes come from the upper 16 bits of the word and output modes from the lower 16:
  // 0xFFFF0007 is read as 7 and gives output mode 5. The same kind of word maps differently by
  // family, and a word without a mode gives 0, as 20 does for family 5. The maximum does not clamp
  // the value: family 5 answers 10 for word 13 beside a maximum of 9.
  struct Case {
    uint32_t family;
    const char* name;
    uint32_t mode_word;
    uint32_t level;
    int32_t result;
    int32_t value;
    int32_t maximum;
  } cases[] = {
      {2, "gpi_mode", 2u << 16, 0, KV_OK, 2, 2},
      {5, "gpi_mode", 4u << 16, 0, KV_OK, 1, 1},
      {1, "gpi_mode", 3u << 16, 0, KV_OK, 0, 2},
      {5, "gpi_mode", 20u << 16, 0, KV_OK, 0, 1},
      {0, "gpi_mode", 2u << 16, 0, KV_NOT_SUPPORTED_PARAM, 0, 0},
      {2, "gpi_level", 0, 1, KV_OK, 1, 1},
      {1, "gpi_level", 0, 1, KV_NOT_SUPPORTED_PARAM, 0, 0},
      {2, "gpo_mode", 0xFFFF0007, 0, KV_OK, 5, 11},
      {5, "gpo_mode", 13, 0, KV_OK, 10, 9},
      {3, "gpo_mode", 15, 0, KV_OK, 0, 5},
      {6, "gpo_mode", 40, 0, KV_OK, 0, 11},
      {0, "gpo_mode", 1, 0, KV_NOT_SUPPORTED_PARAM, 0, 0},
  };
  state_->GpiSelector = 2;
  state_->GpoSelector = 3;
  for (const Case& c : cases) {
    Family(c.family);
    SettingsFamily().gpio[2] = {c.mode_word, c.level};
    SettingsFamily().gpio[3] = {c.mode_word, c.level};
    const Answer a = Get(c.name);
    EXPECT_EQ(c.result, a.result) << c.name << " family " << c.family;
    if (c.result != KV_OK) continue;
    EXPECT_EQ(c.value, a.i) << c.name << " family " << c.family;
    EXPECT_EQ(c.maximum, Get((std::string(c.name) + ":max").c_str()).i) << c.name;
    // The mode read is kept for its selector.
    const std::string name(c.name);
    if (name == "gpi_mode") {
      EXPECT_EQ(c.value, static_cast<int32_t>(state_->GpiModes[2]));
    }
    if (name == "gpo_mode") {
      EXPECT_EQ(c.value, static_cast<int32_t>(state_->GpoModes[3]));
    }
  }
  // A failing read passes its code on.
  Family(2);
  SettingsFamily().gpio.clear();
  EXPECT_EQ(KV_INVALID_ARG, Get("gpi_mode").result);
}

TEST_F(SettingsParams, ContextValuesUnderTheLock) {
  ZtSettingsState* s = ztSettingsStateOf(camera_);
  s->shutter_type = 2;
  s->rgb32_alpha = 200;
  ztCameraIdentityOf(camera_)->cooled = 1;
  SettingsFamily().current.base.color_filter = 4;
  // The stored shutter type stays 2 throughout. Family 2 reports it with trigger source 1 but
  // answers 1 with source 0, and family 5 answers 0. The shutter maximum moves along with these
  // answers, while the other names have fixed maxima.
  struct Case {
    uint32_t family;
    uint32_t trigger_source;
    const char* name;
    int32_t value;
    int32_t maximum;
  } cases[] = {
      {2, 1, "shutter_type", 2, 2}, {2, 0, "shutter_type", 1, 1}, {5, 1, "shutter_type", 0, 0},
      {1, 0, "imgdataformatrgb32alpha", 200, 255}, {1, 0, "iscooled", 1, 1},
      {1, 0, "cfa", 4, 6},
  };
  for (const Case& c : cases) {
    Family(c.family);
    state_->TriggerSource = c.trigger_source;
    const Answer a = Get(c.name);
    ASSERT_EQ(KV_OK, a.result) << c.name;
    EXPECT_EQ(c.value, a.i) << c.name << " family " << c.family;
    EXPECT_EQ(c.maximum, Get((std::string(c.name) + ":max").c_str()).i) << c.name;
  }
  SettingsFamily().current_answer = KV_NOT_SUPPORTED;
  EXPECT_EQ(KV_NOT_SUPPORTED, Get("cfa").result);
  EXPECT_EQ(KV_OK, Get("cfa:max").result) << "the limits need no descriptor";
  // Checked after a failed cfa read as well, since an early return must not leave the count
  // raised.
  EXPECT_EQ(0u, camera_->open_count);
}

// Family 6 answers from its clock list: the current index gives the value, entry 0 the minimum and
// the maximum index the maximum. Family 2 has one clock, so 40 MHz becomes 40000000 for both value
// and minimum, with a step of 1.
TEST_F(SettingsParams, SensorClockOfTheZeListOrThePixelClock) {
  Family(6);
  state_->SensorClocks[0] = 24000000;
  state_->SensorClocks[1] = 48000000;
  state_->SensorClocks[2] = 96000000;
  state_->SensorClockIndex = 1;
  state_->SensorClockMaxIndex = 2;
  EXPECT_EQ(48000000, Get("sensor_clock_freq_hz").i);
  EXPECT_EQ(24000000, Get("sensor_clock_freq_hz:min").i);
  EXPECT_EQ(96000000, Get("sensor_clock_freq_hz:max").i);
  EXPECT_EQ(1000000, Get("sensor_clock_freq_hz:inc").i);
  Family(2);
  ztSettingsStateOf(camera_)->pixel_clock_mhz = 40;
  EXPECT_EQ(40000000, Get("sensor_clock_freq_hz").i);
  EXPECT_EQ(40000000, Get("sensor_clock_freq_hz:min").i);
  EXPECT_EQ(1, Get("sensor_clock_freq_hz:inc").i);
}

TEST_F(SettingsParams, LookUpTableIndexAndValue) {
  // The camera's name (from its product row) is one of the two zy names
  // with 4096 entries.
  ZTPRODUCTINFO product{};
  // The row must carry the camera's masked serial, or the name lookup would not find it.
  product.legacy_code = SettingsCamera::kSerial & kLegacySerialMask;
  product.model_name = "ZySettingsModel";
  product.life_cycle = "active";
  const ZtProductTables products = {&product, 1, nullptr, 0};
  // The tables set here are locals of this test, so the earlier ones are kept and put back before
  // it ends.
  const ZtProductTables* previous_products = ztSetProductTables(&products);
  // The camera's name comes second, so the search has to go past the first entry to find it.
  const char* const names[] = {"OtherLargeLut", "ZySettingsModel"};
  const Kv3ModelGroups large_lut = {kZkRows, 3, names, 2};
  kv3API_SetModelGroups(&large_lut);
  state_->LutIndex = 5;
  // The two families keep their tables in different places. Family 3 reads this byte, 0x34, and
  // family 5 reads the 16-bit entry written below, 0x1234. The differing values show which store
  // answered.
  kv3API_LutRecordOf(state_)->values[5] = 0x34;
  const uint16_t wide = 0x1234;
  // Entries are two bytes wide, so entry 5 starts 10 bytes into the table. Copying the bytes
  // avoids writing through a pointer of another type.
  std::memcpy(reinterpret_cast<uint8_t*>(state_) + kKv3LutValuesOffset + 2 * 5, &wide, 2);
  // Twelve bits allow values up to 2^12 - 1 = 4095, the maximum family 5 reports for LUTValue. The
  // byte entries of family 3 end at 255.
  state_->SensorBitDepth[2] = 12;
  struct Case {
    uint32_t family;
    const char* name;
    int32_t value;
    int32_t maximum;
  } cases[] = {{3, "LUTIndex", 5, 4095}, {3, "LUTValue", 0x34, 255},
               {5, "LUTIndex", 5, 4095}, {5, "LUTValue", 0x1234, 4095}};
  for (const Case& c : cases) {
    Family(c.family);
    EXPECT_EQ(c.value, Get(c.name).i) << c.name << " family " << c.family;
    EXPECT_EQ(c.maximum, Get((std::string(c.name) + ":max").c_str()).i) << c.name;
  }
  // Also takes the local large_lut out of use before it goes out of scope.
  kv3API_SetModelGroups(&kGroups);
  // A zy camera whose name is not listed takes 1024 entries.
  Family(3);
  EXPECT_EQ(1023, Get("LUTIndex:max").i);
  // Without a name the zy index passes the name's failure on.
  ztSetProductTables(previous_products);
  // The index itself was readable before, so this shows that even the plain value needs the
  // camera's name, not just its maximum.
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, Get("LUTIndex").result);
  Family(2);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("LUTIndex").result);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("LUTValue").result);
}

TEST_F(SettingsParams, FlipsByModelGroupAndExtension) {
  auto& extensions = SettingsFamily().extensions;
  kv3API_NewProcessChainEnable = 1;
  // Extension 1014 answers the horizontal flip and 1013 the vertical one. They hold 1 and 0 so
  // that a mix-up of the two would show.
  extensions[1014] = 1;
  extensions[1013] = 0;
  // A model in the flip-extension group needs extension 1403 to be non-zero, else the answer is
  // KV_NOT_IMPLEMENTED. A model in the flip group answers without it. Neither the extension alone,
  // on the plain model, nor the group alone, on family 2, is enough.
  struct Case {
    uint32_t family;
    uint32_t model;
    bool flip_extension;  // extension 1403 reads non-zero
    const char* name;
    int32_t result;
    int32_t value;
  } cases[] = {
      {5, kZkFlipExtensionModel, true, "horizontal_flip", KV_OK, 1},
      {5, kZkFlipExtensionModel, true, "vertical_flip", KV_OK, 0},
      {5, kZkFlipExtensionModel, false, "vertical_flip", KV_NOT_IMPLEMENTED, 0},
      {5, kZkFlipModel, false, "horizontal_flip", KV_OK, 1},
      {5, kZkPlainModel, true, "horizontal_flip", KV_NOT_SUPPORTED_PARAM, 0},
      {2, kZkFlipModel, true, "vertical_flip", KV_NOT_SUPPORTED_PARAM, 0},
  };
  for (const Case& c : cases) {
    Family(c.family, c.model);
    extensions[1403] = c.flip_extension ? 1 : 0;
    const Answer a = Get(c.name);
    EXPECT_EQ(c.result, a.result) << c.name << " " << std::hex << c.model;
    if (c.result == KV_OK) {
      EXPECT_EQ(c.value, a.i) << c.name;
    }
  }
  Family(5, kZkFlipModel);
  // A missing extension turns into KV_NOT_SUPPORTED_PARAM_INFO here, whereas the sensor feature
  // read hands on the code it got.
  extensions.erase(1013);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO, Get("vertical_flip").result);
  // Without the new process chain the flips are refused even for a model whose horizontal flip was
  // just readable.
  kv3API_NewProcessChainEnable = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("horizontal_flip").result);
}

TEST_F(SettingsParams, ChannelCountAndSensorFeatures) {
  ZtSettingsState* s = ztSettingsStateOf(camera_);
  s->output_channel_count = 8;
  s->ze_feature_value = 700;
  s->ze_feature_switch = 1;
  SettingsFamily().extensions[1104] = 1;
  Family(5, kZkFlipExtensionModel);
  EXPECT_EQ(8, Get("sensor_output_channel_count").i);
  EXPECT_EQ(16, Get("sensor_output_channel_count:max").i);
  EXPECT_EQ(2, Get("sensor_output_channel_count:inc").i);
  Family(5, kZkFlipModel);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Get("sensor_output_channel_count").result);

  // The selector's maximum depends on the family: 4 for family 1, 0 for family 5 and 2 for family
  // 6. The value's source depends on the selector too: in family 6, selector 1 reads
  // ze_feature_value (700 of 1024) and selector 2 the switch (1 of 1). Selectors without a feature
  // are refused.
  struct Case {
    uint32_t family;
    uint32_t model;
    uint32_t selector;
    const char* name;
    int32_t result;
    int32_t value;
    int32_t maximum;
  } cases[] = {
      {1, 0, 4, "sensor_feature_selector", KV_OK, 4, 4},
      {5, kZkFeatureModel, 0, "sensor_feature_selector", KV_OK, 0, 0},
      {5, kZkFlipModel, 0, "sensor_feature_selector", KV_NOT_SUPPORTED_PARAM, 0, 0},
      {6, 0, 1, "sensor_feature_selector", KV_OK, 1, 2},
      {2, 0, 0, "sensor_feature_selector", KV_NOT_SUPPORTED_PARAM, 0, 0},
      {1, 0, 4, "sensor_feature_value", KV_OK, 1, 1},
      {1, 0, 3, "sensor_feature_value", KV_NOT_SUPPORTED_PARAM, 0, 0},
      {5, kZkFeatureModel, 0, "sensor_feature_value", KV_OK, 1, 1},
      {6, 0, 1, "sensor_feature_value", KV_OK, 700, 1024},
      {6, 0, 2, "sensor_feature_value", KV_OK, 1, 1},
      {6, 0, 3, "sensor_feature_value", KV_NOT_SUPPORTED_PARAM, 0, 0},
  };
  // Family 1 answers its feature value from this state field, while family 5 reads an extension.
  state_->SensorFeatureValue = 1;
  for (const Case& c : cases) {
    Family(c.family, c.model);
    state_->SensorFeatureSelector = c.selector;
    const Answer a = Get(c.name);
    EXPECT_EQ(c.result, a.result) << c.name << " family " << c.family << " " << c.selector;
    if (c.result != KV_OK) continue;
    EXPECT_EQ(c.value, a.i) << c.name << " family " << c.family;
    EXPECT_EQ(c.maximum, Get((std::string(c.name) + ":max").c_str()).i) << c.name;
  }
  // The zk feature read passes its failure on.
  Family(5, kZkFeatureModel);
  state_->SensorFeatureSelector = 0;
  SettingsFamily().extensions.clear();
  EXPECT_EQ(KV_NOT_SUPPORTED, Get("sensor_feature_value").result);
  EXPECT_EQ(0u, camera_->open_count);
}

}  // namespace

namespace {

// The model groups an installation adds must keep the relations the names
// rely on: a complete table, variants that break one relation each.
TEST(SettingsModelGroups, AnInstallationsGroupsKeepTheirForm) {
  EXPECT_TRUE(kv3API_ModelGroupsHaveCompleteForm(kv3API_BuiltInModelGroups()));
  EXPECT_FALSE(kv3API_ModelGroupsHaveCompleteForm(nullptr));
  constexpr uint32_t kRoi = kKv3ZkRoiExtension;
  // The three groups are combined because a channel-count model must also be in the ROI and
  // flip-extension groups.
  constexpr uint32_t kChannels = kKv3ZkRoiExtension | kKv3ZkChannelCount | kKv3ZkFlipExtension;
  constexpr uint32_t kNoOneFour = kKv3ZkTriggerNoOneFour;
  // The counts matter as well as the combinations. Rows 0 to 5 are the six ROI models, rows 0 to 3
  // the four with the flip extension, and rows 8 to 10 the three flip models, one of them with
  // four triggers. The edits below address rows by index, so inserting or moving a row changes
  // what they test.
  const std::vector<Kv3ZkModelRow> complete = {
      {0x5A4B5231, kChannels | kKv3ZkTimingLocked}, {0x5A4B5232, kChannels | kKv3ZkTimingLocked},
      {0x5A4B5233, kChannels},
      {0x5A4B5234, kRoi | kKv3ZkFlipExtension},
      {0x5A4B5235, kRoi},      {0x5A4B5236, kRoi},
      {0x5A4B5331, kKv3ZkStep16 | kKv3ZkSensorFeature}, {0x5A4B5332, kKv3ZkStep16},
      {0x5A4B4631, kKv3ZkFlip | kKv3ZkFourTrigger}, {0x5A4B4632, kKv3ZkFlip | kNoOneFour},
      {0x5A4B4633, kKv3ZkFlip | kNoOneFour},
  };
  const char* const names[] = {"ZyLarge1", "ZyLarge2"};
  const Kv3ModelGroups whole = {complete.data(), complete.size(), names, 2};
  EXPECT_TRUE(kv3API_ModelGroupsHaveCompleteForm(&whole));

  // Each variant changes one or two rows so that only its relation breaks.
  struct Edit {
    size_t row;
    uint32_t groups;
    uint32_t model_code;  // 0: kept
  };
  // Several variants edit a second row to make up for the first. Moving the sensor feature from
  // row 6 to row 5, for example, leaves one such model and two 16-pixel models, so a check that
  // merely counts would still pass.
  struct Broken {
    const char* what;
    std::vector<Edit> edits;
  } broken[] = {
      {"a channel-count model without the flip extension",
       {{0, kRoi | kKv3ZkFlipExtension, 0}, {4, kRoi | kKv3ZkChannelCount, 0}}},
      {"a fifth flip-extension model", {{4, kRoi | kKv3ZkFlipExtension, 0}}},
      {"a flip-extension model outside the ROI group",
       {{3, kKv3ZkFlipExtension, 0}, {7, kKv3ZkStep16 | kRoi, 0}}},
      {"a flip model that also needs the extension",
       {{3, kRoi | kKv3ZkFlipExtension | kKv3ZkFlip, 0}, {10, kNoOneFour, 0}}},
      {"a sensor feature without the 16-pixel step",
       {{6, kKv3ZkStep16, 0}, {5, kRoi | kKv3ZkSensorFeature, 0}}},
      {"a second four-trigger model", {{10, kKv3ZkFlip | kKv3ZkFourTrigger, 0}}},
      {"five ROI-extension models", {{5, 0, 0}}},
      {"a model code twice", {{10, kKv3ZkFlip | kNoOneFour, 0x5A4B4632}}},
  };
  for (const Broken& b : broken) {
    // A fresh copy for every variant keeps the edits of one from carrying over into the next.
    std::vector<Kv3ZkModelRow> rows = complete;
    for (const Edit& e : b.edits) {
      rows[e.row].groups = e.groups;
      // The duplicate-code variant needs this: row 10 takes the code of row 9 while its groups
      // stay as they were.
      if (e.model_code != 0) rows[e.row].model_code = e.model_code;
    }
    const Kv3ModelGroups groups = {rows.data(), rows.size(), names, 2};
    EXPECT_FALSE(kv3API_ModelGroupsHaveCompleteForm(&groups)) << b.what;
  }
  // The rows are the complete ones, so the refusal comes from the name count of 1 instead of 2.
  const Kv3ModelGroups one_name = {complete.data(), complete.size(), names, 1};
  EXPECT_FALSE(kv3API_ModelGroupsHaveCompleteForm(&one_name));
  // A table without rows is accepted as long as both names are there, so the counts required of
  // the rows do not apply to an empty list.
  const Kv3ModelGroups names_only = {nullptr, 0, names, 2};
  EXPECT_TRUE(kv3API_ModelGroupsHaveCompleteForm(&names_only));
}

}  // namespace

}  // namespace settings_params_test
