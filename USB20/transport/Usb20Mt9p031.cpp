// The MT9P031 calculator set: sensor registers on I2C device 72 (8-bit
// register addresses), camera registers through WriteRegUSB20.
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

// Camera registers.
constexpr uint8_t kCamControl = 1;
constexpr uint8_t kCamRingSlot = 7;
constexpr uint8_t kCamTriggerInput = 8;
constexpr uint8_t kCamLineClock = 15;
constexpr uint8_t kCamTriggerControl = 17;
constexpr uint8_t kCamRowTime = 18;
constexpr uint8_t kCamTriggerDelay = 19;
constexpr uint8_t kCamTriggerRows = 20;
constexpr uint8_t kCamStrobe = 21;

// Sensor registers.
constexpr uint8_t kRowStart = 1;
constexpr uint8_t kColumnStart = 2;
constexpr uint8_t kRowSize = 3;
constexpr uint8_t kColumnSize = 4;
constexpr uint8_t kHorizontalBlank = 5;
constexpr uint8_t kVerticalBlank = 6;
constexpr uint8_t kOutputControl = 7;
constexpr uint8_t kShutterUpper = 8;
constexpr uint8_t kShutterLower = 9;
constexpr uint8_t kReset = 10;
constexpr uint8_t kRestart = 11;
constexpr uint8_t kFrameRestart = 13;
constexpr uint8_t kPllControl = 16;
constexpr uint8_t kPllConfig1 = 17;
constexpr uint8_t kPllConfig2 = 18;
constexpr uint8_t kReadMode1 = 30;
constexpr uint8_t kReadMode2 = 32;
constexpr uint8_t kRowAddressMode = 34;
constexpr uint8_t kColumnAddressMode = 35;
constexpr uint8_t kTriggerOutput = 48;
constexpr uint8_t kGlobalGain = 53;

// Minimum horizontal blank by "dwBinX" / 2 (row) and "dwBinY" / 2 (column).
constexpr int64_t kMinimumBlank[3][3] = {{450, 430, 420}, {796, 776, 766}, {1488, 1468, 1458}};

// Largest horizontal blank and vertical blank the sensor takes.
constexpr int64_t kMaxHorizontalBlank = 4095;
constexpr int64_t kMaxVerticalBlank = 2047;
constexpr int64_t kMinVerticalBlank = 8;
constexpr double kMaxExposureUs = 10000000;

[[nodiscard]] uint8_t Sensor(ZTDEVICEHANDLE* handle, uint8_t reg, int64_t value) {
  return WriteI2CWordUSB20(handle, kMt9p031Device, reg, Register16(value));
}
[[nodiscard]] uint8_t Camera(ZTDEVICEHANDLE* handle, uint8_t reg, int64_t value) {
  return WriteRegUSB20(handle, reg, Register16(value));
}

// A camera register's value (two bytes, low first); false when the read
// fails.
[[nodiscard]] bool ReadCamera(ZTDEVICEHANDLE* handle, uint8_t reg, uint16_t* value) {
  uint8_t bytes[2] = {0, 0};
  if (ReadRegUSB20(handle, reg, bytes) != 0) return false;
  *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return true;
}

// The pixel clock in MHz of the mode's "Frequency". With the record's clock
// mode 0 the sensor runs one clock step below the mode's frequency.
[[nodiscard]] uint32_t PixelClockMhz(uint32_t frequency, uint32_t clock_mode) {
  if (clock_mode != 0) return frequency == 0 ? 48 : frequency;
  switch (frequency) {
    case 0: return 40;
    case 40: return 32;
    case 48: return 40;
    case 56: return 48;
    case 64: return 56;
    case 72: return 64;
    case 80: return 72;
    case 88: return 80;
    case 96: return 88;
    default: return frequency;
  }
}

struct PllPair {
  uint16_t first;
  uint16_t second;
};
PllPair PllOf(uint32_t clock_mhz) {
  switch (clock_mhz) {
    case 32: return {0x4007, 5};
    case 40: return {0x5007, 5};
    case 56: return {0x1C02, 3};
    case 64: return {0x2002, 3};
    case 72: return {0x1801, 3};
    case 80: return {0x2802, 3};
    case 88: return {0x2C02, 3};
    case 96: return {0x2003, 1};
    default: return {0x1001, 3};
  }
}

// The gain register's code of a linear gain; false for gains outside
// 1..128, which write nothing.
[[nodiscard]] bool GainCode(double gain, int64_t* code) {
  auto whole = [](double value) { return IntegerPart(value, kInt64Min, kInt64Max); };
  if (gain >= 1 && gain <= 4) {
    *code = whole(gain * 8) & 0x7F;
  } else if (gain > 4 && gain < 4.25) {
    *code = 32;
  } else if (gain >= 4.25 && gain <= 8) {
    *code = (whole(gain * 0.5 * 8) & 0x3F) | 0x40;
  } else if (gain > 8 && gain < 9) {
    *code = 96;
  } else if (gain >= 9 && gain <= 128) {
    *code = (whole(gain - 8) & 0x7F) * 256 + 96;
  } else {
    return false;
  }
  return true;
}

// a / b, with a zero divisor giving an infinity of a's sign (NaN for 0 / 0)
// instead of a division the sanitizers report.
double Ratio(double a, double b) {
  if (b != 0) return a / b;
  if (a == 0) return std::numeric_limits<double>::quiet_NaN();
  return a > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
}

[[nodiscard]] int64_t CeilHalf(int64_t size, int64_t skip) {
  return (size + 2 * skip - 1) / (2 * skip);
}

}  // namespace

extern "C" {

int32_t MT9P031_Start(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr) return 1;
  // The whole list is sent; a refused write is answered at the end.
  uint8_t failed = 0;
  failed |= Sensor(handle, kReset, 0x8000);
  failed |= Sensor(handle, kReadMode2, 8256);
  failed |= Sensor(handle, kOutputControl, 8066);
  failed |= Sensor(handle, kPllControl, 81);
  Sleep(2);
  failed |= Sensor(handle, kPllControl, 83);
  failed |= Camera(handle, kCamStrobe, 1);
  failed |= Sensor(handle, kRestart, 1);
  return failed != 0 ? KV_WRITEREG : 0;
}

int32_t MT9P031_Stop(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr) return 1;
  // The whole list is sent; a refused write is answered at the end.
  uint8_t failed = 0;
  failed |= Sensor(handle, kFrameRestart, 1);
  failed |= Sensor(handle, kFrameRestart, 0);
  failed |= Sensor(handle, kOutputControl, 0);
  failed |= Camera(handle, kCamStrobe, 0);
  return failed != 0 ? KV_WRITEREG : 0;
}

int32_t MT9P031_Initialise(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle == nullptr || camera == nullptr) return 1;
  // The whole list is sent; a refused write is answered at the end.
  uint8_t failed = 0;
  failed |= Camera(handle, kCamLineClock, 40000);
  failed |= Camera(handle, kCamControl, 5);
  failed |= Camera(handle, kCamControl, 1);
  failed |= Sensor(handle, kOutputControl, 8066);
  return failed != 0 ? KV_WRITEREG : 0;
}

int32_t MT9P031_StopAtClose(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  // The close goes on whatever the sensor does: nothing is left to undo when
  // the write is refused, and the answer is 1 either way.
  if (handle != nullptr && camera != nullptr) (void)Sensor(handle, kOutputControl, 8064);
  return 1;
}

int32_t MT9P031_BlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame) {
  if (handle == nullptr || camera == nullptr) return 1;
  if (frame == nullptr || frame->data == nullptr || frame->width == 0 || frame->height == 0) {
    return KV_INVALID_ARG;
  }
  uint64_t row_sum = 0;
  for (uint32_t i = 0; i < frame->width; ++i) row_sum += frame->data[i];
  uint64_t column_sum = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame->data);
  for (uint32_t line = 0; line < frame->height; ++line) {
    column_sum += *reinterpret_cast<const uint16_t*>(
        bytes + static_cast<size_t>(line) * frame->line_pitch);
  }
  const uint64_t row_mean = row_sum / frame->width;
  const uint64_t column_mean = column_sum / frame->height;
  usb20calc::StoreBlackLevel(frame, static_cast<double>(std::min(row_mean, column_mean)));
  return 0;
}

int32_t MT9P031_ModeTiming(ZTDEVICEHANDLE* handle, _CAMERA* camera, TGModeDescriptor* record) {
  if (handle == nullptr || camera == nullptr) return 1;
  if (record == nullptr) return KV_INVALID_ARG;
  // Every write is sent, so the hold of step 1 is released whatever the
  // sensor refused; a refused write is answered at the end.
  uint8_t failed = 0;
  ZtSettingsState* settings = ztSettingsStateOf(camera);
  const auto [keep, bin_x, bin_y, skip_x, skip_y_word, x, width, y, height] =
      usb20calc::ReadModeWindow(record);
  const double exposure = record->exposure_seconds;
  // An exposure of 0 (or no valid exposure) sets no limit: the frame runs
  // as fast as the sensor can.
  const bool exposure_limits = exposure > 0 && std::isfinite(exposure);
  const uint32_t trigger = record->trigger_mode;
  const bool trigger_with_strobe = trigger == 1 || trigger == 4;

  // 1. Hold the camera while the sensor restarts. The value put back at the
  // end is read first: without it nothing is written (a guess would be
  // left in the camera). A hold an earlier timing could not release is
  // still in the register: the value that timing kept is put back instead.
  ZTUSBDEVICE* const device = handle->device != kUsb20OpenFailed ? handle->device : nullptr;
  uint16_t saved_sensor = 0;
  if (device != nullptr && device->usb20_sensor_hold_left != 0) {
    saved_sensor = device->usb20_sensor_released;
  } else if (!ReadCamera(handle, kReg20Sensor, &saved_sensor)) {
    return KV_READREG;
  }
  failed |= Camera(handle, kReg20Sensor, 1);
  failed |= Camera(handle, kCamControl, 1);
  failed |= Sensor(handle, kRestart, 3);

  // 2. Trigger input, address modes and window.
  if (!keep) {
    // The trigger input and output words, recorded with those of step 8:
    // the camera runs the new trigger once it holds all of them. (The read
    // mode written here is written again in step 8.)
    const int64_t input = trigger_with_strobe
                              ? (trigger == 4 ? 2 : record->trigger_negative != 0 ? 8 : 0)
                              : 1;
    const int64_t output = trigger_with_strobe ? 1 : 0;
    const int64_t read_mode =
        trigger_with_strobe ? (settings->shutter_type == 1 ? 16658 : 16790) : 16387;
    usb20calc::BeginTriggerWords(handle);
    failed |= usb20calc::NoteTriggerWord(handle, 0, input, Camera(handle, kCamTriggerInput, input));
    failed |= usb20calc::NoteTriggerWord(handle, 1, output, Sensor(handle, kTriggerOutput, output));
    failed |= Sensor(handle, kReadMode1, read_mode);
    const uint8_t window_registers[6] = {kColumnAddressMode, kRowAddressMode, kColumnStart,
                                         kColumnSize,        kRowStart,       kRowSize};
    const uint16_t window_words[6] = {
        Register16(bin_x == 1 && skip_x == 1 ? 0 : (skip_x - 1) | (bin_x - 1) * 16),
        Register16(bin_y == 1 && skip_y_word == 1 ? 0 : (skip_y_word - 1) | (bin_y - 1) * 16),
        Register16(x), Register16(width - 1), Register16(y), Register16(height - 1)};
    // A refused word leaves the camera's: the window still is the computed
    // one where the camera held the same word already.
    bool window_taken = true;
    for (int i = 0; i < 6; ++i) {
      const uint8_t refused = Sensor(handle, window_registers[i], window_words[i]);
      failed |= refused;
      if (device == nullptr) continue;
      if (refused == 0) {
        device->usb20_window_words[i] = window_words[i];
        device->usb20_window_known |= 1u << i;
      }
      window_taken = window_taken && (device->usb20_window_known & (1u << i)) != 0 &&
                     device->usb20_window_words[i] == window_words[i];
    }
    if (device != nullptr) device->usb20_window_taken = window_taken ? 1 : 0;
  } else if (device != nullptr) {
    device->usb20_window_taken = 1;
  }

  // 3. Pixel clock.
  const uint32_t clock_mode = device != nullptr ? device->usb20_clock_mode : 0;
  const uint32_t clock_mhz =
      PixelClockMhz(ztRowWord(tgRowBytes(record), ztrow::Frequency), clock_mode);
  settings->pixel_clock_mhz = clock_mhz;
  const double clock_hz = static_cast<double>(clock_mhz) * 1e6;
  const double pair_period = 2 / clock_hz;

  // Frame timing. A "dwSkpY" of 0 counts as 1 (no skipping).
  const int64_t skip_y = skip_y_word == 0 ? 1 : skip_y_word;
  const int64_t columns = 2 * CeilHalf(width, skip_y);
  const int64_t rows = 2 * CeilHalf(height, skip_y);
  const int64_t pairs = columns / 2;
  const int64_t active_lines = height / skip_y;
  const int64_t lines = active_lines + 8;
  // Binning beyond the table takes its last row or column.
  const int64_t min_blank = kMinimumBlank[std::min<int64_t>(bin_x / 2, 2)]
                                         [std::min<int64_t>(bin_y / 2, 2)];
  const int64_t min_line = bin_y == 0 ? 486 : 346 * bin_y + 140;
  auto line_time = [&](int64_t blank) {
    return static_cast<double>(std::max(min_line, pairs + std::max(min_blank, blank))) *
           pair_period;
  };

  // The line the bus bandwidth allows: pixel clocks per line at the frame
  // rate the bus carries (a bandwidth of 0 carries none: the longest blank).
  const double bus_bits =
      static_cast<double>(ztAcquisitionStateOf(camera)->bus_speed_setting) * 1e6;
  const uint32_t depth_word = *ztctx::output_bit_depth(camera);
  const double depth = depth_word == 14 ? 12 : depth_word;
  const double bus_rate = Ratio(bus_bits, depth * static_cast<double>((rows + 8) * columns));
  const double bus_line = Ratio(clock_hz, bus_rate) / static_cast<double>(lines);
  const int64_t first_blank = std::min<int64_t>(
      kMaxHorizontalBlank,
      IntegerPart((std::max(bus_line, static_cast<double>(columns)) - columns) / 2, 0,
                  kMaxHorizontalBlank));

  double rate = 1 / (line_time(first_blank + 1) * static_cast<double>(lines));
  const uint32_t fastest_word = FloatWord(static_cast<float>(1 / rate));
  settings->mode_timing[0] = fastest_word;
  settings->mode_timing[2] = fastest_word;
  if (exposure_limits && 1 / exposure < rate) rate = 1 / exposure;
  settings->mode_timing[3] = FloatWord(static_cast<float>(1 / rate));

  // This sensor's requested rate is always the one computed here: a rate a
  // caller stored is replaced.
  settings->requested_fps = static_cast<float>(rate);
  record->limit_reset = 0;
  const double requested = settings->requested_fps;

  const int64_t clocks_per_line =
      IntegerPart(clock_hz / rate / static_cast<double>(lines), kInt64Min, kInt64Max / 2);
  const int64_t blank =
      std::clamp<int64_t>((clocks_per_line - columns) / 2, 0, kMaxHorizontalBlank);
  failed |= Sensor(handle, kHorizontalBlank, blank);
  const double row_time = line_time(blank + 1);
  failed |= Camera(handle, kCamRowTime, std::min<int64_t>(0x3FFF, IntegerPart(row_time * 48e6, 0, 0x3FFF)));

  int64_t vertical_blank = kMinVerticalBlank;
  if (1 / (static_cast<double>(lines) * row_time) > requested) {
    vertical_blank = std::clamp<int64_t>(
        IntegerPart(1 / (requested * row_time), kInt64Min / 2, kInt64Max / 2) - active_lines,
        kMinVerticalBlank, kMaxVerticalBlank);
  }
  failed |= Sensor(handle, kVerticalBlank, vertical_blank);
  const double exposure_shown = exposure_limits ? exposure : 0;
  KV_LOG(KV_DL_TRACE, "Vblanking %d tFr %f tVb %f\n", static_cast<int>(vertical_blank),
         exposure_shown + static_cast<double>(vertical_blank) * row_time,
         static_cast<double>(vertical_blank) * row_time);

  const double longest_row = line_time(4096);
  const uint32_t longest_word = FloatWord(
      static_cast<float>(static_cast<double>(active_lines + kMaxVerticalBlank) * longest_row));
  settings->mode_timing_max[2] = longest_word;
  settings->mode_timing_max[3] = longest_word;
  KV_LOG(KV_DL_TRACE, "exp %f tRow %f tRowM %f\n", exposure_shown, row_time, longest_row);
  settings->mode_timing[1] = settings->mode_timing[3];
  settings->mode_timing_max[0] = settings->mode_timing_max[2];
  settings->mode_timing_max[1] = settings->mode_timing_max[3];

  // Shutter: the rows of the exposure, then the exposure those rows give in
  // whole microseconds. The rows fill sensor registers 8 and 9 (32 bits).
  const int64_t k = 208 * bin_y + 5;
  const double b_clocks = bin_y == 0 ? 426 : static_cast<double>(2 * k);
  const double a_clocks = bin_y == 0 ? 42600 : static_cast<double>(200 * k);
  const double offset = b_clocks / clock_hz;
  const int64_t shutter_rows = IntegerPart((offset + exposure_shown) / row_time, 0, 0xFFFFFFFFLL);
  const int64_t row_hundredths = IntegerPart(row_time * 1e8, 0, 0xFFFFFFFFLL);
  const int64_t row_us = IntegerPart(row_time * 1e6, 0, 0xFFFFFFFFLL);
  int64_t m = 0;
  if (__builtin_mul_overflow(row_hundredths, shutter_rows, &m)) m = kInt64Max;
  m -= IntegerPart(a_clocks / static_cast<double>(clock_mhz), 0, 0xFFFFFFFFLL);
  // The search needs at most a row time's microseconds and two more steps.
  const int64_t e = usb20calc::ShutterSearch(m, shutter_rows, offset, row_time, row_us + 2);
  settings->exposure = static_cast<uint32_t>(
      std::clamp<int64_t>(std::max(e, row_hundredths / 100), 0, 0xFFFFFFFFLL));
  settings->exposure_step_us = static_cast<uint32_t>(row_us);
  settings->max_exposure = static_cast<uint32_t>(kMaxExposureUs);
  const uint16_t shutter_words[2] = {Register16(shutter_rows >> 16), Register16(shutter_rows & 0xFFFF)};
  const uint8_t shutter_failed[2] = {Sensor(handle, kShutterUpper, shutter_words[0]),
                                     Sensor(handle, kShutterLower, shutter_words[1])};
  failed |= shutter_failed[0] | shutter_failed[1];
  if (device != nullptr) {
    // A refused word leaves the camera's: the rows still are the computed
    // ones where it held the same word already.
    bool taken = true;
    for (int i = 0; i < 2; ++i) {
      if (shutter_failed[i] == 0) {
        device->usb20_shutter_words[i] = shutter_words[i];
        device->usb20_shutter_known |= 1u << i;
      }
      taken = taken && (device->usb20_shutter_known & (1u << i)) != 0 &&
              device->usb20_shutter_words[i] == shutter_words[i];
    }
    device->usb20_shutter_refused = taken ? 0 : 1;
  }

  // 4. Gain.
  int64_t gain_code = 0;
  if (GainCode(std::pow(10.0, record->gain_db / 20), &gain_code)) {
    failed |= Sensor(handle, kGlobalGain, gain_code);
  }

  // 5. Output width.
  failed |= usb20calc::WriteOutputWidth(handle, depth_word);

  // 6. Line clock, PLL and read mode.
  if (!keep) {
    failed |= Camera(handle, kCamLineClock,
           IntegerPart(2 / clock_hz * 2004 * 16 * 1.1 * 24 * 1000000, 0, 0xFFFF));
    const PllPair pll = PllOf(clock_mhz);
    for (int pass = 0; pass < 2; ++pass) {
      failed |= Sensor(handle, kPllConfig1, pll.first);
      failed |= Sensor(handle, kPllConfig2, pll.second);
    }
    int64_t read_mode = 0x2040;
    if (*ztctx::HorizontalFlip(camera) != 0) read_mode += 0x4000;
    if (*ztctx::VerticalFlip(camera) != 0) read_mode += 0x8000;
    failed |= Sensor(handle, kReadMode2, read_mode);
  }

  // 7. Ring slot.
  failed |= Camera(handle, kCamRingSlot, record->ring_slot);
  uint32_t* ring_index = ztctx::descriptor_ring_index(camera);
  *ring_index = (*ring_index + 1) & 0xFF;
  failed |= Sensor(handle, kRestart, 1);

  // 8. Trigger output. Step 8 names the rows of the window: the computed
  // rows (the window height rounded up to whole row pairs).
  // Each write is one of the trigger's words (see step 2).
  const auto read_mode_word = [&](int64_t word) {
    return usb20calc::NoteTriggerWord(handle, 2, word, Sensor(handle, kReadMode1, word));
  };
  const auto trigger_rows_word = [&](int64_t word) {
    return usb20calc::NoteTriggerWord(handle, 3, word, Camera(handle, kCamTriggerRows, word));
  };
  int64_t control = 0;
  if (trigger == 3) {
    failed |= read_mode_word(0x4032);
    failed |= trigger_rows_word(rows & 0xFFF);
    control = 0x89;
  } else if (trigger_with_strobe) {
    if (settings->shutter_type == 1) {
      failed |= read_mode_word(0x4132);
      failed |= trigger_rows_word((rows - 8) & 0xFFF);
      control = 0x8B;
    } else {
      failed |= read_mode_word(0x41B2);
      failed |= trigger_rows_word(8);
      control = 2;
    }
    failed |= usb20calc::NoteTriggerWord(handle, 4, 0, Camera(handle, kCamTriggerDelay, 0));
  } else {
    failed |= read_mode_word(keep ? 0 : 16387);
  }
  if (!keep) {
    failed |= usb20calc::NoteTriggerWord(handle, 5, control,
                                         Camera(handle, kCamTriggerControl, control));
  }

  // The release closes the hold of step 1; a refused one leaves the hold in
  // the camera, and the next timing puts back the value kept here.
  const uint8_t released = Camera(handle, kReg20Sensor, saved_sensor);
  failed |= released;
  if (device != nullptr) {
    device->usb20_sensor_hold_left = released != 0 ? 1 : 0;
    device->usb20_sensor_released = saved_sensor;
  }
  return failed != 0 ? KV_WRITEREG : 0;
}

}  // extern "C"
