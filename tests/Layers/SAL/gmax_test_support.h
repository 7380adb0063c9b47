// A camera for the GMAX family tests: a board camera of sensor type 37 (or
// 38) with the kit's GMAX chip on the camera register unit, on a virtual
// clock, with the family's register slots and a small register table whose
// register 17 carries the channel mode per output-channel column (the chip
// locks its link only when register 17 holds the configuration word's
// channel mode) and whose other rows the chip ignores.
//
// The slots the start-up and the settings push call (height, line-period
// limits, gain, region, test pattern, pixel format) are recorders: each
// stores its value in the camera definition and appends a line to the
// camera's step log, which also holds every sensor register write that
// passes the SetSensorRegister slot ("W<address>=<value>"), so a test sees
// the order of sensor writes and slot calls in one list. The recording
// SetHeight also writes FPGA register 70 := height + 14, as the camera's
// own handler does, and the chip aligns its words only when register 70
// held 24 (Height 10) when the alignment frame opened.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace gmax_test {

using sal_common_test::kUnit;

inline constexpr uint32_t kLinesRegister = 70;
inline constexpr uint32_t kLinesOffset = 14;
inline constexpr uint32_t kAlignHeight = 10;
inline constexpr uint32_t kChannelModeRegister = 17;
inline constexpr float kLinePeriodMin = 1.2917f;
inline constexpr float kLinePeriodMax = 10.625f;

// Register 17 holds the channel mode of the column (48, 24, 16 channels;
// 12 bits always 16); register 0 is the same at every depth.
inline constexpr SAL_RegisterInitRow kInitRows[] = {
    {1001, 1001, 0, {3, 3, 3, 3, 3, 3}},
    {2, 1001, kChannelModeRegister, {2, 2, 2, 2, 2, 2}},
    {1, 1001, kChannelModeRegister, {0, 1, 2, 2, 2, 2}},
};
inline constexpr uint32_t kModeParams[15] = {};

// The names the recording slots log.
inline constexpr char kSetHeight[] = "SetHeight";
inline constexpr char kSetGainSelector[] = "SetGainSelector";
inline constexpr char kSetOffsetX[] = "SetOffsetX";
inline constexpr char kSetOffsetY[] = "SetOffsetY";
inline constexpr char kSetWidth[] = "SetWidth";
inline constexpr char kSetTestPatternGeneratorSelector[] = "SetTestPatternGeneratorSelector";
inline constexpr char kSetTestPattern[] = "SetTestPattern";

struct CameraSetup {
  uint32_t sensor_type = SAL_GMAX_SENSOR_TYPE_0505;
  uint32_t bit_depth = 10;
  uint32_t channels = 48;
  fakehw::GmaxChip::Options chip = DefaultChip();

  static fakehw::GmaxChip::Options DefaultChip() {
    fakehw::GmaxChip::Options o;
    o.channel_mode_register = kChannelModeRegister;
    o.align_lines = kAlignHeight + kLinesOffset;
    return o;
  }
};

class GmaxCamera;
// The camera whose slots record; one at a time.
inline GmaxCamera* g_camera = nullptr;

class GmaxCamera {
 public:
  explicit GmaxCamera(const CameraSetup& setup = {}) : cam_(Attributes(setup.sensor_type)) {
    cam_.board().AttachClock(&clock_);
    chip_ = fakehw::InstallGmaxChip(cam_.board(), kUnit, setup.chip);
    SAL_Context* c = ctx();
    c->sensor_register_addr_min = 0;
    c->sensor_register_addr_max = 255;
    c->sensor_register_value_min = 0;
    c->sensor_register_value_max = 0xFFFFFFFFu;
    c->sensor_register_value_bits = 8;
    c->sensor_register_init_table = kInitRows;
    c->sensor_register_init_table_size = sizeof(kInitRows);
    c->sensor_mode_params = kModeParams;
    c->sensor_mode_index = 0;
    SAL_CameraDefinition& d = def();
    d.SensorBitDepth.value = setup.bit_depth;
    d.SensorOutputChannelCount.value = setup.channels;
    d.DecimationVertical.value = 1;
    d.DecimationVerticalPattern.value = 1;
    d.SensorWidth.value = 2464;
    d.SensorHeight.value = 2056;
    d.Width.value = 2464;
    d.Height.value = 2056;
    d.GainSelector.value = 2;
    d.TestPatternGeneratorSelector.value = 1;
    c->analog_gain_db = 3.5f;
    SAL_Handlers& h = c->handlers;
    h.SetSensorRegister = RecordSensorWrite;
    h.GetSensorRegister = SAL_GMAX_GetSensorRegister;
    using D = SAL_CameraDefinition;
    h.GetHeight = Answer<&D::Height>;
    h.SetHeight = RecordHeight;
    h.GetSensorLinePeriod_Min = AnswerFixed<kLinePeriodMin>;
    h.GetSensorLinePeriod_Max = AnswerFixed<kLinePeriodMax>;
    h.GetGainSelector = Answer<&D::GainSelector>;
    h.SetGainSelector = Record<&D::GainSelector, kSetGainSelector>;
    h.SetGain = RecordGain;
    h.SetOffsetX = Record<&D::OffsetX, kSetOffsetX>;
    h.SetOffsetY = Record<&D::OffsetY, kSetOffsetY>;
    h.SetWidth = Record<&D::Width, kSetWidth>;
    h.GetTestPatternGeneratorSelector = Answer<&D::TestPatternGeneratorSelector>;
    h.SetTestPatternGeneratorSelector =
        Record<&D::TestPatternGeneratorSelector, kSetTestPatternGeneratorSelector>;
    h.SetTestPattern = Record<&D::TestPattern, kSetTestPattern>;
    h.SetPixelFormat = RecordPixelFormat;
    ctx()->op_timer = &timer_;  // never armed: the waits use their own bound
    g_camera = this;
  }
  ~GmaxCamera() {
    g_camera = nullptr;
    cam_.board().DetachClock();
  }
  GmaxCamera(const GmaxCamera&) = delete;
  GmaxCamera& operator=(const GmaxCamera&) = delete;

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::GmaxChip& chip() { return *chip_; }
  fakehw::VirtualClock& clock() { return clock_; }
  const std::vector<std::string>& steps() const { return steps_; }
  void ClearSteps() { steps_.clear(); }
  // The configuration words written to register 81, as fields.
  std::vector<fakehw::GmaxChip::Config> Configs() const {
    std::vector<fakehw::GmaxChip::Config> out;
    for (uint32_t word : chip_->config_words()) out.push_back(fakehw::GmaxChip::Config::Of(word));
    return out;
  }

 private:
  static sal_common_test::Attributes Attributes(uint32_t sensor_type) {
    sal_common_test::Attributes a;
    a.sensor_type = sensor_type;
    return a;
  }
  // A setter slot that records "<name> <value>" and stores the value.
  template <auto Feature, const char* Name>
  static int32_t Record(SAL_Context* c, uint32_t value) {
    g_camera->steps_.push_back(std::string(Name) + " " + std::to_string(value));
    (c->definition.*Feature).value = value;
    return GC_ERR_SUCCESS;
  }
  // A getter slot that answers the stored value.
  template <auto Feature>
  static int32_t Answer(SAL_Context* c, uint32_t* out) {
    *out = (c->definition.*Feature).value;
    return GC_ERR_SUCCESS;
  }
  static int32_t RecordSensorWrite(SAL_Context* c, uint32_t address, uint32_t value) {
    g_camera->steps_.push_back("W" + std::to_string(address) + "=" + std::to_string(value));
    return SAL_GMAX_SetSensorRegister(c, address, value);
  }
  static int32_t RecordHeight(SAL_Context* c, uint32_t value) {
    const int32_t r = Record<&SAL_CameraDefinition::Height, kSetHeight>(c, value);
    if (r != GC_ERR_SUCCESS) return r;
    return SAL_Common_WriteReg(c, kLinesRegister, value + kLinesOffset);
  }
  // A getter slot that answers a fixed value.
  template <float Value>
  static int32_t AnswerFixed(SAL_Context*, float* out) {
    *out = Value;
    return GC_ERR_SUCCESS;
  }
  static int32_t RecordGain(SAL_Context* c, float value) {
    char line[64];
    std::snprintf(line, sizeof(line), "SetGain %.2f", value);
    g_camera->steps_.push_back(line);
    c->definition.Gain.value = value;
    return GC_ERR_SUCCESS;
  }
  static int32_t RecordPixelFormat(SAL_Context* c, uint32_t value) {
    char line[64];
    std::snprintf(line, sizeof(line), "SetPixelFormat 0x%08X", value);
    g_camera->steps_.push_back(line);
    c->definition.PixelFormat.value = value;
    return GC_ERR_SUCCESS;
  }

  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::GmaxChip> chip_;
  TimeoutTimer timer_{};
  std::vector<std::string> steps_;
};

}  // namespace gmax_test
