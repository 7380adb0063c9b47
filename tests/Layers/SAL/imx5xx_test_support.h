// Pieces of the IMX5xx family tests: an IMX5xx camera on a kit board with
// the kit's sensor chip behind the register-66 mailbox, an operation timer
// armed on a virtual clock, the board file's members that the family
// handlers call installed as small recording slots, and the stream's image
// size accepted by the device layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace imx5xx_test {

// Model ids of the device table with a definition, by board and sensor.
inline constexpr uint32_t kModelX4G3Type46 = 1285;
inline constexpr uint32_t kModelX4G3Type47 = 1283;
inline constexpr uint32_t kModelX4G3Type48 = 1281;
inline constexpr uint32_t kModelType41 = 944;
inline constexpr uint32_t kModelType52 = 1373;
inline constexpr uint32_t kModelType63 = 1628;
inline constexpr uint32_t kModelType66 = 1778;

inline constexpr uint32_t kInterfaceX4G3 = 8;
inline constexpr uint32_t kInterfaceOther = 7;

// What a camera is built from. model_id 0 builds no model definition (the
// record stays as the default and common fills leave it).
struct Options {
  uint32_t model_id = 0;
  uint32_t sensor_type = 47;
  uint32_t lines_type = 1;
  uint32_t interface_type = kInterfaceX4G3;
  fakehw::SensorChip::Options chip{};  // standard dialect on register 66
  bool dual_adc_fill = true;           // run the dual-ADC fill after the family fill
};

// What the board file's members answered and saw.
struct BoardSlots {
  // GetSensorSpecificValues (selector 0) answers these.
  uint32_t gmrwt = 12;
  uint32_t gmtwt = 28;
  uint32_t gsdly = 3;
  int32_t specific_values_result = GC_ERR_SUCCESS;
  int32_t training_result = GC_ERR_SUCCESS;
  std::vector<uint32_t> specific_selectors;
  int trainings = 0;
  int transports = 0;
  // Camera register 65 when each training ran (the bracket restores it
  // afterwards).
  std::vector<uint32_t> reg65_at_training;
  std::vector<float> exposures;
  std::vector<uint32_t> widths;
  // SetOffsetX stores the offset as well.
  std::vector<uint32_t> offsets_x;
  int sensor_mode_updates = 0;
};

// What the sensor-mode update leaves, like a board's: a width of the new
// mode at offset 0 and the spare region records cleared.
inline constexpr uint32_t kModeWidth = 2048;
inline constexpr SAL_RegionRow kClearedRegion = {16, 0, 0};

class Imx5xxCamera;

inline std::map<const SAL_Context*, Imx5xxCamera*>& Cameras() {
  static std::map<const SAL_Context*, Imx5xxCamera*> cameras;
  return cameras;
}

class Imx5xxCamera {
 public:
  explicit Imx5xxCamera(const Options& options)
      : cam_(sal_common_test::Attributes{options.sensor_type, options.lines_type,
                                         options.interface_type}) {
    cam_.board().AttachClock(&clock_);
    DAL_CameraAttributes attrs{};
    attrs.model_id = options.model_id;
    attrs.sensor_type = options.sensor_type;
    attrs.digital_lines_type = options.lines_type;
    attrs.interface_type = options.interface_type;
    EXPECT_EQ(DAL_SetAttributes(cam_.dal(), &attrs), 1);
    chip_ = fakehw::InstallSensorChip(cam_.board(), sal_common_test::kUnit, options.chip);
    Cameras()[ctx()] = this;

    SAL_Context* c = ctx();
    if (options.model_id != 0) {
      const SAL_FillFn fill = SAL_DefinitionFillForModel(options.model_id);
      EXPECT_NE(fill, nullptr) << "no definition serves model " << options.model_id;
      if (fill != nullptr) fill(c);
    }
    SAL_Common_Fill_Handlers(c);
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX5xx_Common_Fill_Handlers(c);
    if (options.dual_adc_fill) SAL_IMX53x_DualADC_Fill_Handlers(c);
    InstallBoardSlots();

    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
  }
  ~Imx5xxCamera() {
    Cameras().erase(ctx());
    cam_.board().DetachClock();
  }
  Imx5xxCamera(const Imx5xxCamera&) = delete;
  Imx5xxCamera& operator=(const Imx5xxCamera&) = delete;

  // The board file's members as recording slots (there is no board file
  // here); a test may replace any of them afterwards.
  void InstallBoardSlots() {
    SAL_Handlers& h = ctx()->handlers;
    h.GetSensorSpecificValues = &SpecificValues;
    h.ExecuteSensorTraining = &Training;
    h.UpdateSensorTransport = &Transport;
    h.SetExposureTime = &Exposure;
    h.SetWidth = &Width;
    h.SetOffsetX = &OffsetX;
    h.UpdateSensorMode = &SensorModeUpdate;
    // The region update ends with the stream's image size.
    cam_.dal()->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
  }

  // After a sensor file's fill: keeps the file's handlers but for the
  // named members (pointers to SAL_Handlers members), which become the
  // recording slots again. Answers the recording slots as installed over
  // the file's handlers, for a test that puts another one back later.
  template <typename... Slots>
  SAL_Handlers KeepRecordingSlots(Slots SAL_Handlers::*... kept) {
    SAL_Handlers& h = ctx()->handlers;
    const SAL_Handlers filled = h;
    InstallBoardSlots();
    const SAL_Handlers recording = h;
    h = filled;
    ((h.*kept = recording.*kept), ...);
    return recording;
  }

  // Sensor-register writes since the last ClearLogs, in order.
  std::vector<fakehw::SensorChip::WriteRecord> SensorWrites() const { return chip_->writes(); }
  // Values written to one sensor register, in order.
  std::vector<uint8_t> SensorWritesTo(uint32_t address) const {
    std::vector<uint8_t> values;
    for (const auto& w : chip_->writes()) {
      if (w.address == address) values.push_back(w.value);
    }
    return values;
  }
  // Forgets the sensor and board write logs.
  void ClearLogs() {
    chip_->ClearWrites();
    cam_.board().ClearLog();
  }
  // Camera-register writes (unit 4) to one register, in order.
  std::vector<uint32_t> CameraWritesTo(uint32_t address) const {
    return cam_.WritesTo(address);
  }
  uint32_t CameraReg(uint32_t address) const { return cam_.Reg(address); }
  void SetCameraReg(uint32_t address, uint32_t value) { cam_.SetReg(address, value); }

  // The operation timer: re-armed for ms, or disarmed (the handlers then
  // bound their polls to 5000 ms).
  void ArmTimer(uint32_t ms) { TimeoutTimer_Start(&timer_, ms); }
  void DisarmTimer() { TimeoutTimer_Disarm(&timer_); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return *chip_; }
  fakehw::VirtualClock& clock() { return clock_; }
  TimeoutTimer& timer() { return timer_; }
  BoardSlots& board_slots() { return slots_; }

 private:
  static Imx5xxCamera* Of(const SAL_Context* ctx) {
    auto it = Cameras().find(ctx);
    return it != Cameras().end() ? it->second : nullptr;
  }
  static int32_t SpecificValues(SAL_Context* ctx, uint32_t selector, uint32_t* gmrwt,
                                uint32_t* gmtwt, uint32_t* gsdly) {
    Imx5xxCamera* cam = Of(ctx);
    if (cam == nullptr) return GC_ERR_INVALID_PARAMETER;
    BoardSlots& s = cam->slots_;
    s.specific_selectors.push_back(selector);
    if (s.specific_values_result != GC_ERR_SUCCESS) return s.specific_values_result;
    if (gmrwt != nullptr) *gmrwt = s.gmrwt;
    if (gmtwt != nullptr) *gmtwt = s.gmtwt;
    if (gsdly != nullptr) *gsdly = s.gsdly;
    return GC_ERR_SUCCESS;
  }
  static int32_t Training(SAL_Context* ctx) {
    Imx5xxCamera* cam = Of(ctx);
    if (cam == nullptr) return GC_ERR_INVALID_PARAMETER;
    ++cam->slots_.trainings;
    cam->slots_.reg65_at_training.push_back(cam->CameraReg(65));
    return cam->slots_.training_result;
  }
  static int32_t Transport(SAL_Context* ctx) {
    Imx5xxCamera* cam = Of(ctx);
    if (cam == nullptr) return GC_ERR_INVALID_PARAMETER;
    ++cam->slots_.transports;
    return GC_ERR_SUCCESS;
  }
  static int32_t Exposure(SAL_Context* ctx, float us) {
    Imx5xxCamera* cam = Of(ctx);
    if (cam == nullptr) return GC_ERR_INVALID_PARAMETER;
    cam->slots_.exposures.push_back(us);
    return GC_ERR_SUCCESS;
  }
  static int32_t Width(SAL_Context* ctx, uint32_t width) {
    Imx5xxCamera* cam = Of(ctx);
    if (cam == nullptr) return GC_ERR_INVALID_PARAMETER;
    cam->slots_.widths.push_back(width);
    return GC_ERR_SUCCESS;
  }
  static int32_t OffsetX(SAL_Context* ctx, uint32_t offset) {
    Imx5xxCamera* cam = Of(ctx);
    if (cam == nullptr) return GC_ERR_INVALID_PARAMETER;
    cam->slots_.offsets_x.push_back(offset);
    ctx->definition.OffsetX.value = offset;
    return GC_ERR_SUCCESS;
  }
  static int32_t SensorModeUpdate(SAL_Context* ctx) {
    Imx5xxCamera* cam = Of(ctx);
    if (cam == nullptr) return GC_ERR_INVALID_PARAMETER;
    ++cam->slots_.sensor_mode_updates;
    ctx->definition.Width.value = kModeWidth;
    ctx->definition.OffsetX.value = 0;
    for (uint32_t i = 1; i < SAL_REGIONS_IN_USE; ++i) ctx->regions[i] = kClearedRegion;
    return GC_ERR_SUCCESS;
  }

  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::SensorChip> chip_;
  TimeoutTimer timer_{};
  BoardSlots slots_;
};

// The plain exposure state: full resolution, the dual ADC off, the common
// exposure time without zone divider or short-interval shutter, rows in
// sensor order.
inline void PlainExposureState(SAL_CameraDefinition& d) {
  d.BinningHorizontal.value = 1;
  d.BinningVertical.value = 1;
  d.DecimationHorizontal.value = 1;
  d.DecimationVertical.value = 1;
  d.DualADCMode.value = 0;
  d.ExposureTimeSelector.value = 0;
  d.DualTriggerExposureZoneDividerPosition.value = 0;
  d.ShortIntervalShutterMode.value = 0;
  d.ReverseY.value = 0;
}

// Exposure with any value from 0 to max_us let through, the line period
// line_us and a window of 1000 rows.
inline void OpenExposure(SAL_Context* ctx, float line_us, float max_us) {
  SAL_CameraDefinition& d = ctx->definition;
  ctx->handlers.IsExposureTime_Settable = [](SAL_Context*, float) -> int32_t {
    return GC_ERR_SUCCESS;
  };
  d.ExposureTime.min = 0.0f;
  d.ExposureTime.max = max_us;
  d.SensorLinePeriod.value = line_us;
  d.Height.value = 1000;
}

// Keeps the logger at its lowest level while it lives.
class Quiet {
 public:
  Quiet() : saved_(TraceLevel) { TraceLevel = 5; }
  ~Quiet() { TraceLevel = saved_; }

 private:
  uint8_t saved_;
};

}  // namespace imx5xx_test
