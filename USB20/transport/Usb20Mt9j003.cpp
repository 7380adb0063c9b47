// The MT9J003 calculator set: sensor registers on I2C device 16 with 16-bit
// register addresses, camera registers through WriteRegUSB20.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "USB20/transport/Usb20Calculators.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

using usb20calc::FloatWord;
using usb20calc::IntegerPart;
using usb20calc::Register16;

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();

// Camera registers.
constexpr uint8_t kCamControl = 1;
constexpr uint8_t kCamRingSlot = 7;
constexpr uint8_t kCamTriggerInput = 8;
constexpr uint8_t kCamLineClock = 15;

// Sensor registers.
constexpr uint16_t kPllVtPixDiv = 0x300;
constexpr uint16_t kPllVtSysDiv = 0x302;
constexpr uint16_t kPllPreDiv = 0x304;
constexpr uint16_t kPllMultiplier = 0x306;
constexpr uint16_t kPllOpPixDiv = 0x308;
constexpr uint16_t kPllOpSysDiv = 0x30A;
constexpr uint16_t kXStart = 0x344;
constexpr uint16_t kYStart = 0x346;
constexpr uint16_t kXEnd = 0x348;
constexpr uint16_t kYEnd = 0x34A;
constexpr uint16_t kXOutputSize = 0x34C;
constexpr uint16_t kYOutputSize = 0x34E;
constexpr uint16_t kHorizontalBlank = 0x1148;
constexpr uint16_t kVerticalBlank = 0x114A;
constexpr uint16_t kFrameLength = 0x300A;
constexpr uint16_t kLineLength = 0x300C;
constexpr uint16_t kReadTiming = 0x3010;
constexpr uint16_t kCoarseIntegration = 0x3012;
constexpr uint16_t kFineIntegration = 0x3014;
constexpr uint16_t kLockControl = 0x3016;
constexpr uint16_t kResetRegister = 0x301A;
constexpr uint16_t kDataPedestal = 0x301E;
constexpr uint16_t kGroupedHold = 0x3022;
constexpr uint16_t kGpiConfig = 0x3026;
constexpr uint16_t kReadMode = 0x3040;
constexpr uint16_t kFlashControl = 0x3046;
constexpr uint16_t kFlashCount = 0x3048;
constexpr uint16_t kGlobalGain = 0x305E;
constexpr uint16_t kAnalogControl = 0x3064;
constexpr uint16_t kSerialFormat = 0x31AE;
constexpr uint16_t kStrobeBase = 0x3160;
constexpr uint16_t kStrobeSelect = 0x315E;
constexpr uint16_t kStrobeLow = 0x3166;
constexpr uint16_t kStrobeHigh = 0x3168;
constexpr uint16_t kDacControl = 0x316C;
constexpr uint16_t kCompanding = 0x3174;
constexpr uint16_t kReadback = 0x3ED8;

constexpr uint16_t kStreamOn = 4572;
constexpr uint16_t kStreamOff = 4552;
constexpr uint16_t kStandby = 4112;

constexpr int64_t kMinVerticalBlank = 143;
constexpr int64_t kMaxWord = 0xFFFF;

// Sensor register writes of the initialisation after the first pause, in
// order.
struct RegisterValue {
  uint16_t reg;
  uint16_t value;
};
constexpr RegisterValue kInitialFirst[] = {
    {kResetRegister, 0x11D9}, {kResetRegister, 0x11D8}, {kGpiConfig, 0x23F0},
    {kPllVtPixDiv, 6},        {kPllVtSysDiv, 2},        {kPllPreDiv, 2},
    {kPllOpSysDiv, 2},        {kPllOpPixDiv, 12},       {kPllMultiplier, 64},
    {kLockControl, 0x111},    {kAnalogControl, 0x805},  {kDataPedestal, 0xA8},
    {kSerialFormat, 0x301},
};
constexpr RegisterValue kInitialSecond[] = {
    {kDacControl, 0x429}, {kCompanding, 0x8000}, {0x3E40, 0xDC05}, {0x3E42, 0x6E22},
    {0x3E44, 0xDC22},     {0x3E46, 0xFF00},      {0x3ED4, 0xF998}, {0x3ED6, 0x9789},
    {0x3EDE, 0xE438},     {0x3EE0, 0xA43F},      {0x3EE2, 0xA4B7}, {0x3EEC, 0x1C2C},
};

[[nodiscard]] uint8_t Sensor(ZTDEVICEHANDLE* handle, uint16_t reg, int64_t value) {
  return WriteI2CWordUSB20(handle, kMt9j003Device, reg, Register16(value));
}
[[nodiscard]] uint16_t ReadSensor(ZTDEVICEHANDLE* handle, uint16_t reg) {
  return ReadI2CWordUSB20(handle, kMt9j003Device, reg);
}
[[nodiscard]] uint8_t Camera(ZTDEVICEHANDLE* handle, uint8_t reg, int64_t value) {
  return WriteRegUSB20(handle, reg, Register16(value));
}

[[nodiscard]] int64_t Whole(double value) { return IntegerPart(value, kInt64Min / 2, kInt64Max / 2); }

// a / b in single precision; a zero divisor gives an infinity of a's sign.
float FloatRatio(double a, double b) {
  if (b != 0) return static_cast<float>(a / b);
  if (a == 0) return std::numeric_limits<float>::quiet_NaN();
  return a > 0 ? kFloatInfinity : -kFloatInfinity;
}

// The gain code of the part of the gain inside one step of 32.
[[nodiscard]] int64_t GainStepCode(double gain) {
  auto code = [](double product) { return std::min<int64_t>(Whole(product), 0x7F); };
  if (gain >= 16) return 0xDC0 | code(gain * 4);
  if (gain >= 8) return 0xCC0 | code(gain * 8);
  if (gain >= 4) return 0xC40 | code(gain * 16);
  if (gain >= 2) return 0x840 | code(gain * 32);
  if (gain >= 1) return 0x40 | code(gain * 64);
  return 0x40;
}

}  // namespace

extern "C" {

int32_t MT9J003_Start(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr) return 1;
  return Sensor(handle, kResetRegister, kStreamOn) != 0 ? KV_WRITEREG : 0;
}

int32_t MT9J003_Stop(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr) return 1;
  return Sensor(handle, kResetRegister, kStreamOff) != 0 ? KV_WRITEREG : 0;
}

int32_t MT9J003_Initialise(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr) return 1;
  // The whole list is sent; a refused write is answered at the end.
  uint8_t failed = 0;
  failed |= Camera(handle, kCamLineClock, 10000);
  failed |= Camera(handle, kCamControl, 7);
  failed |= Camera(handle, kCamControl, 3);
  Sleep(1);
  // The read only wakes the sensor's register interface; its value is unused.
  (void)ReadSensor(handle, kReadback);
  for (const RegisterValue& write : kInitialFirst) failed |= Sensor(handle, write.reg, write.value);
  Sleep(1);
  for (const RegisterValue& write : kInitialSecond) failed |= Sensor(handle, write.reg, write.value);
  return failed != 0 ? KV_WRITEREG : 0;
}

int32_t MT9J003_StopAtClose(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  // The close goes on whatever the sensor does: nothing is left to undo when
  // the standby write is refused, and the answer is 1 either way.
  if (handle != nullptr && camera != nullptr) (void)Sensor(handle, kResetRegister, kStandby);
  return 1;
}

int32_t MT9J003_BlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame) {
  if (handle == nullptr || camera == nullptr) return 1;
  if (frame == nullptr) return KV_INVALID_ARG;
  const uint16_t pedestal = ReadSensor(handle, kDataPedestal);
  const uint32_t width = frame->format & 0xF;
  uint32_t level = pedestal;
  if (width == 8) level = pedestal >> 4;
  if (width == 10) level = pedestal >> 2;
  usb20calc::StoreBlackLevel(frame, level);
  return 0;
}

int32_t MT9J003_ModeTiming(ZTDEVICEHANDLE* handle, _CAMERA* camera, TGModeDescriptor* record) {
  if (handle == nullptr || camera == nullptr) return 1;
  if (record == nullptr) return KV_INVALID_ARG;
  // Every write is sent, so the hold of step 1 is released whatever the
  // sensor refused; a refused write is answered at the end.
  uint8_t failed = 0;
  ZtSettingsState* settings = ztSettingsStateOf(camera);
  const auto [keep, bin_x, bin_y, skip_x, skip_y_word, x, width, y, height] =
      usb20calc::ReadModeWindow(record);
  const uint32_t frequency = ztRowWord(tgRowBytes(record), ztrow::Frequency);
  const double clock_hz = (frequency == 0 ? 64.0 : 2.0 * frequency) * 1e6;
  // An exposure of 0 (or no valid exposure) sets no limit: the frame runs
  // as fast as the sensor can, with the shortest integration.
  const double exposure =
      record->exposure_seconds > 0 && std::isfinite(record->exposure_seconds)
          ? record->exposure_seconds
          : 0;
  const uint32_t trigger = record->trigger_mode;
  const bool unbinned = bin_x == 1 && skip_x == 1;

  // 1. Hold the camera and group the sensor's register changes.
  failed |= Camera(handle, kReg20Sensor, 1);
  failed |= Camera(handle, kCamControl, 3);
  const uint16_t reset_value = ReadSensor(handle, kResetRegister);
  failed |= Sensor(handle, kGroupedHold, 1);

  // 2. Line constants (keep-geometry keeps the sensor's unbinned read-out).
  const bool full = unbinned || keep;
  const int64_t min_blank = full ? 3968 : 2040;
  const int64_t min_line = full ? 1648 : 3264;
  const int64_t margin = full ? 638 : 1294;
  const int64_t min_fine = full ? 1010 : 1970;

  // 3. Read-out and window.
  if (!keep) {
    failed |= Sensor(handle, kReadTiming, unbinned ? 156 : 308);
    int64_t read_mode =
        unbinned ? 0x41 : (((2 * bin_x - 1) * 64) | (2 * bin_y - 1) | 0x400) & 0xFFFF;
    if (*ztctx::VerticalFlip(camera) != 0) read_mode |= 0x8000;
    if (*ztctx::HorizontalFlip(camera) != 0) read_mode |= 0x4000;
    failed |= Sensor(handle, kReadMode, read_mode);
    failed |= Sensor(handle, kXStart, x);
    failed |= Sensor(handle, kXEnd, x + width - 2 * skip_x + 1);
    failed |= Sensor(handle, kXOutputSize, skip_x == 0 ? 0 : width / skip_x);
    failed |= Sensor(handle, kYStart, y);
    failed |= Sensor(handle, kYEnd, y + height - 2 * skip_y_word + 1);
    failed |= Sensor(handle, kYOutputSize, skip_y_word == 0 ? 0 : height / skip_y_word);
  }

  // 4. Strobe and trigger input; the exposure in pixel clocks.
  const double exposure_clocks = clock_hz * exposure;
  // The trigger input and the input configuration are the trigger's words,
  // each recorded: the camera runs the new trigger once it holds both.
  usb20calc::BeginTriggerWords(handle);
  const auto trigger_word = [&](uint32_t slot, int64_t value, uint8_t refused) {
    return usb20calc::NoteTriggerWord(handle, slot, value, refused);
  };
  if (trigger == 1 || trigger == 4) {
    const uint16_t base = ReadSensor(handle, kStrobeBase);
    const int64_t strobe = IntegerPart(base + exposure_clocks / 128, 0, 0xFFFFFFFFLL);
    failed |= Sensor(handle, kStrobeSelect, 0x20);
    failed |= Sensor(handle, kStrobeLow, strobe & 0xFFFF);
    failed |= Sensor(handle, kStrobeHigh, strobe >> 16);
    failed |= Sensor(handle, kFlashControl, 0x600);
    const int64_t input = trigger == 4 ? 2 : record->trigger_negative != 0 ? 8 : 0;
    failed |= trigger_word(0, input, Camera(handle, kCamTriggerInput, input));
    failed |= Sensor(handle, kFlashCount, Whole(exposure_clocks / 512));
    failed |= trigger_word(1, 0x2170, Sensor(handle, kGpiConfig, 0x2170));
  } else {
    failed |= trigger_word(0, 1, Camera(handle, kCamTriggerInput, 1));
    failed |= Sensor(handle, kFlashControl, 0x600);
    failed |= trigger_word(1, 0x23F0, Sensor(handle, kGpiConfig, 0x23F0));
  }

  // 5. Frame timing. A "dwSkpY" of 0 counts as 1 for the columns and rows.
  const int64_t skip_y = skip_y_word == 0 ? 1 : skip_y_word;
  const int64_t columns = 2 * ((width + 2 * skip_y - 1) / (2 * skip_y));
  const int64_t rows = 2 * ((height + 2 * skip_y - 1) / (2 * skip_y));
  const int64_t active_lines = skip_y_word == 0 ? 0 : height / skip_y_word;
  const int64_t lines = active_lines + 143;

  // The line the bus bandwidth allows: the frames per second the bus carries
  // and the pixel clocks per such frame, each quotient in single precision;
  // the whole clocks are shared out over the lines (integer division).
  const uint32_t depth_word = *ztctx::output_bit_depth(camera);
  const double depth = depth_word == 14 ? 12 : depth_word;
  const float bus_rate =
      FloatRatio(static_cast<double>(ztAcquisitionStateOf(camera)->bus_speed_setting) * 1e6,
                 depth * static_cast<double>((rows + 143) * columns));
  const float bus_clocks = FloatRatio(clock_hz, bus_rate);
  const int64_t bus_line = Whole(bus_clocks) / lines;
  const int64_t first_blank =
      std::min(kMaxWord, std::max(min_blank, std::max(bus_line, columns) - columns));
  const int64_t first_line = std::max(min_line, first_blank + columns);

  float rate = static_cast<float>(
      1 / (static_cast<double>(first_line) / clock_hz * static_cast<double>(lines)));
  const uint32_t fastest_word = FloatWord(1 / rate);
  settings->mode_timing[0] = fastest_word;
  settings->mode_timing[2] = fastest_word;
  if (exposure > 0 && 1 / exposure < rate) rate = static_cast<float>(1 / exposure);
  settings->mode_timing[3] = FloatWord(1 / rate);

  // A rate the caller stored caps the frame rate until a record resets the
  // limit; a stored rate of 0 (or none valid) sets no limit.
  const float stored = settings->requested_fps;
  float frame_rate = rate;
  if (record->limit_reset == 0 && stored > 0 && std::isfinite(stored)) {
    rate = std::min(rate, stored);
    frame_rate = stored;
  } else {
    settings->requested_fps = rate;
    record->limit_reset = 0;
  }

  const int64_t blank = std::min(
      kMaxWord, std::max(min_blank, Whole(FloatRatio(clock_hz, rate)) / lines - columns));
  const int64_t line_length = std::max(min_line, blank + columns);
  const double row_time = static_cast<double>(line_length) / clock_hz;

  int64_t vertical_blank = kMinVerticalBlank;
  if (1 / (static_cast<double>(lines) * row_time) > frame_rate) {
    // The window's lines as a real quotient ("dwSkpY" 0 counts as 1).
    const double window_lines = static_cast<double>(height) / static_cast<double>(skip_y);
    vertical_blank = std::clamp<int64_t>(
        Whole(static_cast<double>(Whole(1 / (frame_rate * row_time))) - window_lines),
        kMinVerticalBlank, kMaxWord);
  }
  KV_LOG(KV_DL_TRACE, "Vblanking %d tFr %f tVb %f\n", static_cast<int>(vertical_blank),
         exposure + static_cast<double>(vertical_blank) * row_time,
         static_cast<double>(vertical_blank) * row_time);

  const int64_t longest_line = std::max(min_line, columns + kMaxWord);
  const uint32_t longest_word = FloatWord(static_cast<float>(
      static_cast<double>(active_lines + kMaxWord) * static_cast<double>(longest_line) / clock_hz));
  settings->mode_timing_max[2] = longest_word;
  settings->mode_timing_max[3] = longest_word;
  KV_LOG(KV_DL_TRACE, "exp %f tRow %f tRowM %f\n", exposure, row_time,
         static_cast<double>(longest_line) / clock_hz);
  settings->mode_timing[1] = settings->mode_timing[3];
  settings->mode_timing_max[0] = settings->mode_timing_max[2];
  settings->mode_timing_max[1] = settings->mode_timing_max[3];

  failed |= Sensor(handle, kFrameLength, active_lines + vertical_blank);
  failed |= Sensor(handle, kLineLength, line_length);
  failed |= Sensor(handle, kHorizontalBlank, blank);
  failed |= Sensor(handle, kVerticalBlank, vertical_blank);

  // 6. Integration: whole rows and the rest of a row in pixel clocks.
  const double exposure_rows = exposure / row_time;
  const int64_t coarse = Whole(exposure_rows);
  double fine = (exposure_rows - static_cast<double>(coarse)) * static_cast<double>(line_length);
  fine = std::max(fine, static_cast<double>(min_fine));
  fine = std::min(fine, static_cast<double>(line_length - margin));
  KV_LOG(KV_DL_TRACE, "exp c %d exp f %f\n", static_cast<int>(std::min<int64_t>(coarse, INT32_MAX)),
         fine);
  failed |= Sensor(handle, kCoarseIntegration, coarse);
  failed |= Sensor(handle, kFineIntegration, Whole(fine));

  // 7. Gain: one base step for every 32 of the linear gain.
  const double gain = std::pow(10.0, record->gain_db / 20);
  const int64_t steps = IntegerPart(gain / 32, 0, 0xFFFF);
  const uint64_t base = static_cast<uint64_t>(steps + 1) * 4096;
  const uint64_t code =
      base | static_cast<uint64_t>(GainStepCode(gain - static_cast<double>(steps)));
  failed |= Sensor(handle, kGlobalGain, static_cast<int64_t>(code & 0xFFFF));

  // 8. Output width, ring slot, and the sensor streams again.
  failed |= usb20calc::WriteOutputWidth(handle, depth_word);
  failed |= Camera(handle, kCamRingSlot, record->ring_slot);
  failed |= Sensor(handle, kResetRegister, reset_value | 2);
  failed |= Sensor(handle, kGroupedHold, 0);
  failed |= Camera(handle, kCamControl, 3);
  failed |= Camera(handle, kReg20Sensor, 0);
  return failed != 0 ? KV_WRITEREG : 0;
}

}  // extern "C"
