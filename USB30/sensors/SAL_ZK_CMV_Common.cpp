// The window, column, flip and output handling of the CMV sensor types (see
// the header). FPGA registers are 16 bits wide, sensor registers 8 bits.
#include "USB30/sensors/SAL_ZK_CMV_Common.h"

#include <initializer_list>

#include "USB30/sensors/SAL_ZK_Access.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"

namespace {

using sal_zk::ReadFpga;
using sal_zk::ReadSensor;
using sal_zk::WriteFpga;
using sal_zk::WriteSensor;
using sal_zk::WriteSensorBytes;

using Sensor = SAL_w5API_Sensor;

constexpr int32_t kOk = SAL_RET_OK;
constexpr int32_t kInvalidArg = SAL_RET_INVALID_ARG;
constexpr int32_t kWriteError = SAL_RET_IO_ERROR;
constexpr int32_t kNotSupported = SAL_RET_NOT_SUPPORTED;
constexpr int32_t kNoBinning = SAL_RET_BINNING_NOT_SUPPORTED;

// FPGA registers.
constexpr uint32_t kFpgaDataPath = 2;
constexpr uint32_t kFpgaAcquisition = 4;
constexpr uint32_t kFpgaOutputFormat = 9;
constexpr uint32_t kFpgaFirstColumn = 50;
constexpr uint32_t kFpgaLastColumn = 51;
constexpr uint32_t kFpgaSensorReset = 96;
constexpr uint32_t kFpgaChannelControl = 104;
// Sensor registers.
constexpr uint32_t kTotalLines = 1;
constexpr uint32_t kWindowStart = 3;
constexpr uint32_t kWindowLines = 19;
constexpr uint32_t kFlip = 40;

constexpr uint16_t kAcqStop = 0;
constexpr uint16_t kResetHeld = 1;
// FPGA register 51: 11 column bits, bit 15 marks the column valid.
constexpr uint16_t kColumnMask = 0x7FF;
constexpr uint16_t kLastColumnValid = 0x8000;
// FPGA register 104 bit 12, sensor register 40 bits 0 and 1.
constexpr uint16_t kFpgaVerticalFlip = 0x1000;
constexpr uint16_t kFlipVertical = 0x01;
constexpr uint16_t kFlipHorizontal = 0x02;
// FPGA register 9 (output format).
constexpr uint16_t kOutput8Bit = 0x11;
constexpr uint16_t kOutput10Bit = 2;

// Capabilities: windowing of the columns, the FPGA's vertical flip.
constexpr uint32_t kCapWindowing = 2;
constexpr uint32_t kCapFpgaVerticalFlip = 11;

constexpr uint32_t kMaxRoiIndex = kSalRoiWindowCount - 1;

[[nodiscard]] bool Cap(Sensor* s, uint32_t bit) { return TestCapability(s, bit) != 0; }

}  // namespace

// Makes no range check of its own; SAL_ZK_CMV_SetOffsetX checks offset plus width before it calls
// here. For a maximum width of 648, x = 8 and w = 640 give a last column of 647 (0x287), written
// to register 51 as 0x8287 with the valid bit.
int32_t SAL_ZK_CMV_WriteColumns(Sensor* s, uint32_t x, uint32_t w) {
  uint32_t last = x + w - 1;
  if (last >= GetMaxWidth(s)) last = x + w - 2;
  if (WriteFpga(s, kFpgaFirstColumn, static_cast<uint16_t>(x & kColumnMask)) != kOk) {
    return kWriteError;
  }
  return WriteFpga(s, kFpgaLastColumn,
                   static_cast<uint16_t>((last & kColumnMask) | kLastColumnValid));
}

// Nine steps: n = 3 zeroes registers 3, 4, 19 and 20, and n = 19 zeroes 19 and 20 again together
// with 35 and 36. The first failed write ends the loop, leaving the later registers as they were.
int32_t SAL_ZK_CMV_ClearWindows(Sensor* s) {
  // Four writes per step, as the sensor takes them.
  for (uint32_t n = kWindowStart; n <= kWindowLines; n += 2) {
    for (uint32_t reg : {n, n + 1, n + 16, n + 17}) {
      if (WriteSensor(s, reg, 0) != kOk) return kWriteError;
    }
  }
  return kOk;
}

// The clearing comes before the range check, so an SAL_RET_INVALID_ARG answer leaves all windows
// zeroed. The height goes to the total line count only; window 0's own line count at register 19
// stays 0, unlike in SAL_ZK_CMV_SetMultiROI.
int32_t SAL_ZK_CMV_WriteRows(Sensor* s, uint32_t offset, uint32_t height) {
  if (SAL_ZK_CMV_ClearWindows(s) != kOk) return kWriteError;
  // Added in 64 bits: in 32 bits an offset of 0xFFFFFFFF plus a height of 2 would wrap to 1 and
  // pass.
  if (uint64_t{offset} + height > GetMaxHeight(s)) return kInvalidArg;
  if (WriteSensorBytes(s, kWindowStart, offset, 2) != kOk) return kWriteError;
  return WriteSensorBytes(s, kTotalLines, height, 2);
}

int32_t SAL_ZK_CMV_ChangeClock(Sensor* s, uint32_t clock, uint16_t channels_before,
                               int32_t (*change)(Sensor*)) {
  const uint32_t clock_before = GetSensorClock(s);
  SetSensorClock(s, clock);
  const int32_t result = change(s);
  // Only the stored clock and channel count go back; registers that `change` wrote before it
  // failed keep their new values.
  if (result != kOk) {
    SetSensorClock(s, clock_before);
    SetOutputChannels(s, channels_before);
  }
  return result;
}

// Counterpart of the check in SAL_ZK_CMV_SetOffsetX: here the new width is tested against the
// stored offset, there the new offset against the stored width. With a maximum of 648 and offset X
// at 8, a width of 640 passes, while 644 ends at 652 and is refused.
int32_t SAL_ZK_CMV_CheckWidth(Sensor* s, uint32_t width) {
  const uint32_t max_width = GetMaxWidth(s);
  if ((width != max_width && !Cap(s, kCapWindowing)) ||
      uint64_t{GetOffsetX(s)} + width > max_width || width % 4 != 0) {
    return kInvalidArg;
  }
  return kOk;
}

int32_t SAL_ZK_CMV_SetHorizontalFlip(Sensor* s, bool set_when_flipped) {
  uint16_t flip = 0;
  const int32_t read = ReadSensor(s, kFlip, &flip);
  if (read != 0) return read;
  // Equality covers both polarities: with set_when_flipped false, the bit is set while the image
  // is not flipped and cleared while it is.
  const bool set = (IsHorizontalFlip(s) != 0) == set_when_flipped;
  flip = set ? static_cast<uint16_t>(flip | kFlipHorizontal)
             : static_cast<uint16_t>(flip & ~kFlipHorizontal);
  return WriteSensor(s, kFlip, flip);
}

int32_t SAL_ZK_CMV_SetVerticalFlip(Sensor* s) {
  const bool on = IsVerticalFlip(s) != 0;
  // Only turning the flip on needs the capability; turning it off goes ahead without it.
  if (on && !Cap(s, kCapFpgaVerticalFlip)) return kNotSupported;
  uint16_t flip = 0;
  uint16_t control = 0;
  // Both registers are read before either is written, so a failed read changes nothing and their
  // other bits are kept.
  int32_t read = ReadSensor(s, kFlip, &flip);
  if (read == 0) read = ReadFpga(s, kFpgaChannelControl, &control);
  if (read != 0) return read;
  if (on) {
    flip |= kFlipVertical;
    control |= kFpgaVerticalFlip;
  } else {
    flip = static_cast<uint16_t>(flip & ~kFlipVertical);
    control = static_cast<uint16_t>(control & ~kFpgaVerticalFlip);
  }
  // The sensor is written first; if the FPGA write then fails, the sensor already holds the new
  // flip bit.
  if (WriteSensor(s, kFlip, flip) != kOk || WriteFpga(s, kFpgaChannelControl, control) != kOk) {
    return kWriteError;
  }
  return kOk;
}

extern "C" {

// Writes in order and stops at the first failure, so the sensor reset is written only after
// acquisition and data path have both been cleared.
int32_t SAL_ZK_CMV_DisableDevice(Sensor* s) {
  if (WriteFpga(s, kFpgaAcquisition, kAcqStop) != kOk || WriteFpga(s, kFpgaDataPath, 0) != kOk ||
      WriteFpga(s, kFpgaSensorReset, kResetHeld) != kOk) {
    return kWriteError;
  }
  return kOk;
}

int32_t SAL_ZK_CMV_DisableSensor(Sensor* s) { return WriteFpga(s, kFpgaSensorReset, kResetHeld); }

int32_t SAL_ZK_CMV_SetOffsetX(Sensor* s, uint32_t offset, uint32_t) {
  const uint32_t width = GetWidth(s);
  if ((offset != 0 && !Cap(s, kCapWindowing)) || uint64_t{offset} + width > GetMaxWidth(s) ||
      offset % 4 != 0) {
    return kInvalidArg;
  }
  return SAL_ZK_CMV_WriteColumns(s, offset, width);
}

int32_t SAL_ZK_CMV_SetMultiROI(Sensor* s) {
  // Geometry (offset X, width, offset Y, height) and enable of every window,
  // the cursor left as it was.
  struct Window {
    bool enabled;
    uint64_t offset_x;
    uint64_t width;
    uint64_t offset_y;
    uint64_t height;
  };
  Window windows[kSalRoiWindowCount] = {};
  const uint16_t cursor = GetCursorROI(s);
  // SelectROIWindow moves the cursor that the window getters read through, so the cursor saved
  // above must be selected again after this loop.
  for (uint32_t i = 0; i < kSalRoiWindowCount; ++i) {
    (void)SelectROIWindow(s, i);
    uint64_t g[4] = {};
    GetROIWindow(s, g);
    windows[i] = {IsROIWindowEnabled(s) != 0, g[0], g[1], g[2], g[3]};
  }
  (void)SelectROIWindow(s, cursor);

  // Every enabled window at least two lines high and starting at or after
  // the end of the enabled one before it; window 0 gives the columns.
  uint64_t previous_end = 0;
  for (const Window& w : windows) {
    if (!w.enabled) continue;
    if (w.height < 2 || w.offset_y < previous_end) return kInvalidArg;
    previous_end = w.offset_y + w.height;
  }
  // All checks end here, before the first register write, so a refused layout leaves the registers
  // untouched.
  if (windows[0].offset_x % 4 != 0) return kInvalidArg;

  if (SAL_ZK_CMV_WriteColumns(s, static_cast<uint32_t>(windows[0].offset_x),
                              static_cast<uint32_t>(windows[0].width)) != kOk ||
      SAL_ZK_CMV_ClearWindows(s) != kOk) {
    return kWriteError;
  }
  // k counts enabled windows only, so they fill the register slots without gaps: with windows 0
  // and 3 enabled, window 3 goes to registers 5 and 21.
  uint32_t k = 0;
  uint32_t lines = 0;
  for (const Window& w : windows) {
    if (!w.enabled) continue;
    const auto start = static_cast<uint32_t>(w.offset_y);
    const auto height = static_cast<uint32_t>(w.height);
    if (WriteSensorBytes(s, kWindowStart + 2 * k, start, 2) != kOk ||
        WriteSensorBytes(s, kWindowLines + 2 * k, height, 2) != kOk) {
      return kWriteError;
    }
    lines += height;
    ++k;
  }
  // The total is the sum of the window heights without the gaps between them: heights of 100 and
  // 50 give 150. It is stored as the height only after every write has succeeded.
  if (WriteSensorBytes(s, kTotalLines, lines, 2) != kOk) return kWriteError;
  StoreHeight(s, lines);
  return kOk;
}

int32_t SAL_ZK_CMV_GetMaxROIIndex(Sensor*) { return kMaxRoiIndex; }

// Writes nothing to the hardware: four factors of 1 are accepted, and any other value, 0 included,
// is refused.
int32_t SAL_ZK_CMV_SetBinning(Sensor*, const uint8_t* factors) {
  if (factors == nullptr) return kInvalidArg;
  const bool plain = factors[0] == 1 && factors[1] == 1 && factors[2] == 1 && factors[3] == 1;
  return plain ? kOk : kNoBinning;
}

int32_t SAL_ZK_CMV_SetBitDepth(Sensor* s, uint32_t bits) {
  switch (bits) {
    case 8:
      return WriteFpga(s, kFpgaOutputFormat, kOutput8Bit);
    case 10:
      return WriteFpga(s, kFpgaOutputFormat, kOutput10Bit);
    default:
      return kInvalidArg;
  }
}

}  // extern "C"
