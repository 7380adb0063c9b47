// The trigger, timer and input/output handlers of CCD cameras (see the
// header). Registers are 16 bits wide; the read-modify-writes answer 4 when
// either transfer fails, the debounce and timestamp-reset writes answer the
// adapter's own code as the common handlers do.
#include "USB30/sensors/SAL_ZE_ICX_IO.h"

#include "USB30/sensors/SAL_ZK_Access.h"
#include "USB30/sensors/SAL_w5API_Common.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"

namespace {

using sal_zk::ReadFpga;
using sal_zk::WriteFpga;

constexpr int32_t kOk = SAL_RET_OK;
constexpr int32_t kInvalidArg = SAL_RET_INVALID_ARG;
constexpr int32_t kIoError = SAL_RET_IO_ERROR;
constexpr int32_t kNotSupported = SAL_RET_NOT_SUPPORTED;

// Register 4.
constexpr uint16_t kTriggerKeepBits = 0x1FFF;
constexpr uint16_t kTriggerHardware = 0x2000;
constexpr uint16_t kTriggerInverted = 0x4000;
constexpr uint16_t kTriggerFrameStart = 0x8000;
constexpr uint16_t kTimerEnable = 0x0002;
constexpr uint32_t kGpiLevelPort0Bit = 8;
constexpr uint32_t kGpiLevelPort1Bit = 9;

// Register 3.
constexpr uint32_t kGpoLevelPort0Bit = 8;
constexpr uint32_t kGpoLevelPort1Bit = 9;
constexpr uint32_t kPortControlPort0Bit = 10;
constexpr uint32_t kPortControlPort1Bit = 11;
constexpr uint32_t kGpiModePort0Bit = 12;
constexpr uint32_t kGpiModePort1Bit = 13;
constexpr uint32_t kGpoPortBits = 4;      // bits per output port
constexpr uint32_t kGpoInvertOffset = 3;  // within a port's bits
constexpr uint32_t kGpoSourceMask = 0x7;

// Register 98: the sensor is running.
constexpr uint16_t kSensorRunning = 0x8000;
// Register 99.
constexpr uint16_t kTimerOff = 0;
constexpr uint16_t kTimerFrameRate = 1;

// Registers 5 and 6.
constexpr uint16_t kDebounceEnableBit = 0x8000;
constexpr uint16_t kDebouncePolarityBit = 0x4000;

// Trigger selectors of the sensor object.
constexpr int32_t kSelectorFrameStart = 0;
constexpr int32_t kSelectorBurstStart = 2;
constexpr int32_t kSelectorBurstActive = 3;

constexpr uint32_t kMaxBurstCount = 4095;
constexpr uint32_t kTriggerDelayHighMask = 3;

// The 16-bit mask of a register bit; bits past 15 give no mask (a port
// number that reaches past the register changes nothing).
[[nodiscard]] uint16_t Bit(uint32_t bit) { return bit < 16 ? static_cast<uint16_t>(1u << bit) : 0; }

// Read register reg, replace the bits of mask by those of bits and write it
// back: 0, or 4 when either transfer fails.
[[nodiscard]] int32_t ModifyField(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t mask, uint16_t bits) {
  uint16_t value = 0;
  if (ReadFpga(sensor, reg, &value) != 0) return kIoError;
  value = static_cast<uint16_t>((value & ~mask) | (bits & mask));
  return WriteFpga(sensor, reg, value);
}

[[nodiscard]] int32_t ModifyBit(SAL_w5API_Sensor* sensor, uint32_t reg, uint32_t bit, bool set) {
  const uint16_t mask = Bit(bit);
  return ModifyField(sensor, reg, mask, set ? mask : 0);
}

// The debounce bits of register 6 for a nonzero selector, else register 5.
[[nodiscard]] int32_t DebounceBit(SAL_w5API_Sensor* sensor, uint16_t selector, uint16_t mask, uint16_t on) {
  const uint32_t reg = selector != 0 ? kIcxIoRegDebounce1 : kIcxIoRegDebounce0;
  return SAL_w5API_Common_SetDebounceBits(sensor, reg, mask, on);
}

}  // namespace

uint16_t SAL_ZE_ICX_GpoSourceCode(uint32_t source) {
  // The CCD FPGA numbers two of the sources the other way round: sources 5
  // and 6 swap their codes.
  static constexpr uint16_t kCodes[8] = {0, 1, 2, 3, 4, 6, 5, 7};
  return source < 8 ? kCodes[source] : 0;
}

extern "C" {

int32_t SAL_ZE_ICX_ProgramTriggerTimer(SAL_w5API_Sensor* sensor) {
  const int32_t selector = GetTriggerSelector(sensor);
  const int32_t kind = GetTriggerKind(sensor);

  if (!IsFrameRateMode(sensor)) {
    if (WriteFpga(sensor, kIcxIoRegTimerMode, kTimerOff) != kOk) return kIoError;
    return selector != kSelectorFrameStart ? kNotSupported : kOk;
  }

  // The FPGA adds its own ticks to the period: take them off, borrowing from
  // the high word when the low word is too small; a period too short for
  // that runs at the shortest the timer takes.
  uint32_t high = 0;
  uint32_t low = 100;
  GetFramePeriodTicks(sensor, &high, &low);
  if (low >= kIcxIoTimerOverheadTicks) {
    low -= kIcxIoTimerOverheadTicks;
  } else if (high != 0) {
    low -= kIcxIoTimerOverheadTicks;  // wraps modulo 2^32
    high -= 1;
  } else {
    low = 1;
  }
  if (WriteFpga(sensor, kIcxIoRegPeriodLow, static_cast<uint16_t>(low & 0xFFFF)) != kOk ||
      WriteFpga(sensor, kIcxIoRegPeriodMid, static_cast<uint16_t>(low >> 16)) != kOk ||
      WriteFpga(sensor, kIcxIoRegPeriodHigh, static_cast<uint16_t>(high & 0xFF)) != kOk ||
      WriteFpga(sensor, kIcxIoRegTimerMode, kTimerFrameRate) != kOk) {
    return kIoError;
  }

  uint16_t burst = 0;
  if (selector == kSelectorBurstStart) {
    const uint32_t count = GetBurstCount(sensor);
    if (count > kMaxBurstCount) return kInvalidArg;
    burst = static_cast<uint16_t>(count);
  }
  if (WriteFpga(sensor, kIcxIoRegBurst, burst) != kOk) return kIoError;

  // The timer runs free only for free-running frame starts, and then only
  // while the sensor runs.
  bool enable = false;
  if (selector == kSelectorFrameStart && kind == kSalTriggerFreeRun) {
    uint16_t hold = 0;
    if (ReadFpga(sensor, kIcxIoRegSensorHold, &hold) != 0) return kIoError;
    enable = (hold & kSensorRunning) != 0;
  }
  return ModifyField(sensor, kIcxIoRegTrigger, kTimerEnable, enable ? kTimerEnable : 0);
}

}  // extern "C"

namespace {

// The trigger bits, the delay and the timer, with the sensor held.
[[nodiscard]] int32_t ProgramTrigger(SAL_w5API_Sensor* sensor) {
  const bool inverted = IsTriggerInverted(sensor) != 0;
  const bool frame_rate = IsFrameRateMode(sensor) != 0;
  const int32_t selector = GetTriggerSelector(sensor);
  const int32_t kind = GetTriggerKind(sensor);
  const uint32_t delay = GetTriggerDelay(sensor);
  if (!frame_rate && selector != kSelectorFrameStart) return kNotSupported;

  uint16_t value = 0;
  if (ReadFpga(sensor, kIcxIoRegTrigger, &value) != 0) return kIoError;
  value &= kTriggerKeepBits;
  if (kind == kSalTriggerHardware) {
    value |= selector == kSelectorBurstActive ? kTriggerHardware
                                              : (kTriggerHardware | kTriggerFrameStart);
    if (inverted) value |= kTriggerInverted;
  } else if (kind != kSalTriggerFreeRun && kind != kSalTriggerSoftware) {
    return kInvalidArg;
  }
  if (WriteFpga(sensor, kIcxIoRegTrigger, value) != kOk) return kIoError;

  // The delay register counts one more than the delay, in 18 bits.
  const uint32_t counted = delay != 0 ? delay + 1 : 0;
  if (WriteFpga(sensor, kIcxIoRegDelayLow, static_cast<uint16_t>(counted & 0xFFFF)) != kOk ||
      WriteFpga(sensor, kIcxIoRegDelayHigh,
                static_cast<uint16_t>((counted >> 16) & kTriggerDelayHighMask)) != kOk) {
    return kIoError;
  }
  return SAL_ZE_ICX_ProgramTriggerTimer(sensor);
}

}  // namespace

extern "C" {

int32_t SAL_ZE_ICX_ApplyTriggerMode(SAL_w5API_Sensor* sensor) {
  // Register 98 holds the sensor while the trigger changes. Once held, it
  // is released on every path, a refusal or a failed step included, so that
  // a refused setting never leaves the sensor stopped.
  if (WriteFpga(sensor, kIcxIoRegSensorHold, 1) != kOk) return kIoError;
  const int32_t r = ProgramTrigger(sensor);
  if (WriteFpga(sensor, kIcxIoRegSensorHold, 0) != kOk) return kIoError;
  return r;
}

int32_t SAL_ZE_ICX_GetGPILevel(SAL_w5API_Sensor* sensor, uint32_t port) {
  uint16_t value = 0;
  if (ReadFpga(sensor, kIcxIoRegTrigger, &value) != 0) return kIoError;
  return (value >> (port == 0 ? kGpiLevelPort0Bit : kGpiLevelPort1Bit)) & 1;
}

int32_t SAL_ZE_ICX_SetPortControlBit(SAL_w5API_Sensor* sensor, uint32_t port, int32_t flag) {
  return ModifyBit(sensor, kIcxIoRegIoControl,
                   port == 0 ? kPortControlPort0Bit : kPortControlPort1Bit, flag != 0);
}

int32_t SAL_ZE_ICX_SetGPIMode(SAL_w5API_Sensor* sensor, uint32_t port, int32_t flag) {
  if (port > 1) return kInvalidArg;
  return ModifyBit(sensor, kIcxIoRegIoControl, port == 0 ? kGpiModePort0Bit : kGpiModePort1Bit,
                   flag != 0);
}

int32_t SAL_ZE_ICX_SetGPOLevel(SAL_w5API_Sensor* sensor, uint32_t port, int32_t level) {
  return ModifyBit(sensor, kIcxIoRegIoControl,
                   port == 0 ? kGpoLevelPort0Bit : kGpoLevelPort1Bit, level != 0);
}

int32_t SAL_ZE_ICX_SetGPOInvert(SAL_w5API_Sensor* sensor, uint32_t port, int32_t invert) {
  return ModifyBit(sensor, kIcxIoRegIoControl, (port & 7) * kGpoPortBits + kGpoInvertOffset,
                   invert != 0);
}

int32_t SAL_ZE_ICX_SetGPOSource(SAL_w5API_Sensor* sensor, uint32_t port, uint32_t source) {
  if (source > 7) return kInvalidArg;
  // Ports 4-7 name fields past the register's 16 bits: the register is
  // written back unchanged.
  const uint32_t shift = (port & 7) * kGpoPortBits;
  const uint32_t mask = shift < 16 ? kGpoSourceMask << shift : 0;
  const uint32_t code = shift < 16 ? uint32_t{SAL_ZE_ICX_GpoSourceCode(source)} << shift : 0;
  return ModifyField(sensor, kIcxIoRegIoControl, static_cast<uint16_t>(mask),
                     static_cast<uint16_t>(code));
}

int32_t SAL_ZE_ICX_SetLED(SAL_w5API_Sensor* sensor, uint32_t led, uint32_t mode) {
  uint16_t value = 0;
  if (ReadFpga(sensor, kIcxIoRegLed, &value) != 0) return kIoError;
  if (led == 1 || led == 2) return SAL_w5API_Common_SetLED(sensor, led, mode);
  if (led != 3) return kInvalidArg;
  if (mode > 1) return kInvalidArg;
  // The transfer fills header words 0-4; the mode is the last word.
  uint16_t header[kIcxIoMcuLedHeaderBytes / 2] = {};
  header[kIcxIoMcuLedHeaderBytes / 2 - 1] = static_cast<uint16_t>(mode);
  uint8_t reply[kIcxIoMcuLedReplyBytes] = {};
  return SAL_FX3_MCU_Transfer(sensor, kIcxIoMcuLedCommand, reply, sizeof reply, header,
                              kIcxIoMcuLedHeaderBytes);
}

int32_t SAL_ZE_ICX_SetTimestampReset(SAL_w5API_Sensor* sensor, uint32_t source, uint32_t edge,
                                     uint32_t port, int32_t flag) {
  if (!TestCapability(sensor, kSalCapTimestampReset)) return kNotSupported;
  uint16_t value = 0;
  const int32_t built = SAL_w5API_TimestampResetWord(source, edge, flag, port == 1, &value);
  if (built != kOk) return built;
  return SAL_SetFPGARegister(sensor, kIcxIoRegTimestampReset, value);
}

int32_t SAL_ZE_ICX_SetDebounceEnable(SAL_w5API_Sensor* sensor, uint16_t enable,
                                     uint16_t selector) {
  return DebounceBit(sensor, selector, kDebounceEnableBit, enable);
}

int32_t SAL_ZE_ICX_SetDebouncePolarity(SAL_w5API_Sensor* sensor, uint16_t polarity,
                                       uint16_t selector) {
  return DebounceBit(sensor, selector, kDebouncePolarityBit, polarity);
}

int32_t SAL_ZE_ICX_SetDebounceTime(SAL_w5API_Sensor* sensor, uint16_t time10, uint16_t channel) {
  return SAL_w5API_Common_SetDebounceTime(sensor, time10, channel);
}

void SAL_w5API_InitICXIOHandlers(SAL_w5API_Handlers* handlers) {
  if (handlers == nullptr) return;
  handlers->ApplyTriggerMode = SAL_ZE_ICX_ApplyTriggerMode;
  handlers->GetGPILevel = SAL_ZE_ICX_GetGPILevel;
  handlers->SetPortControlBit = SAL_ZE_ICX_SetPortControlBit;
  handlers->SetGPIMode = SAL_ZE_ICX_SetGPIMode;
  handlers->SetGPOLevel = SAL_ZE_ICX_SetGPOLevel;
  handlers->SetGPOInvert = SAL_ZE_ICX_SetGPOInvert;
  handlers->SetGPOSource = SAL_ZE_ICX_SetGPOSource;
  handlers->SetLED = SAL_ZE_ICX_SetLED;
  handlers->SetTimestampReset = SAL_ZE_ICX_SetTimestampReset;
  handlers->SetDebounceEnable = SAL_ZE_ICX_SetDebounceEnable;
  handlers->SetDebouncePolarity = SAL_ZE_ICX_SetDebouncePolarity;
  handlers->SetDebounceTime = SAL_ZE_ICX_SetDebounceTime;
}

}  // extern "C"
