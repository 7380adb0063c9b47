// The common legacy sensor handlers: read-modify-write of the shared FPGA
// design's 16-bit registers and block uploads through its data ports.
#include "USB30/sensors/SAL_w5API_Common.h"

#include <cmath>

#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"

namespace {

constexpr int32_t kOk = SAL_RET_OK;
constexpr int32_t kInvalidArg = SAL_RET_INVALID_ARG;
constexpr int32_t kWriteError = SAL_RET_WRITE_ERROR;
constexpr int32_t kIoError = SAL_RET_IO_ERROR;
constexpr int32_t kNotSupported = SAL_RET_NOT_SUPPORTED;
constexpr int32_t kNotReady = SAL_RET_NOT_READY;

// Register 3.
constexpr uint16_t kIoKeepBits = 0x1FFF;  // everything but the trigger mode
// The three trigger bits sit above kIoKeepBits, so ApplyTriggerMode can clear them together and
// add back what the mode needs. A hardware trigger on frame start with inversion gives 0xE000, and
// one on exposure active without inversion gives 0x2000.
constexpr uint16_t kTriggerHardware = 0x2000;
constexpr uint16_t kTriggerInverted = 0x4000;
constexpr uint16_t kTriggerFrameStart = 0x8000;
constexpr uint16_t kGpiLevelShift = 11;
constexpr uint16_t kPortControlBit = 0x1000;
constexpr uint16_t kGpoLevelBit = 0x0080;
constexpr uint16_t kGpoInvertBit = 0x0040;
// Bits 0, 4 and 5, which do not adjoin. SetGPOSource therefore maps each source through a switch
// instead of shifting its number into place.
constexpr uint16_t kGpoSourceBits = 0x0031;

// Register 5 and 6.
constexpr uint16_t kDebounceEnableBit = 0x8000;
constexpr uint16_t kDebouncePolarityBit = 0x4000;
// The upper three bits hold settings, and the 13 below them take the debounce time.
// SetDebounceTime must carry the upper ones over from its read, or it would reset enable and
// polarity.
constexpr uint16_t kDebounceKeepBits = 0xE000;

// Register 7.
constexpr uint16_t kLed1Bits = 0x0017;
constexpr uint16_t kLed1Colour = 0x0007;
constexpr uint16_t kLed1On = 0x0010;
constexpr uint16_t kLed2Bits = 0x1700;
constexpr uint16_t kLed2Colour = 0x0700;
constexpr uint16_t kLed2On = 0x1000;
constexpr uint16_t kLed3Off = 0x8000;

// Register 59.
constexpr uint16_t kTsEdgeRising = 0x4000;
constexpr uint16_t kTsEdgeFalling = 0x8000;
constexpr uint16_t kTsFlag = 0x1000;

// Register 65, 67 and 98.
constexpr uint16_t kLutAddressReset = 0x8000;
constexpr uint16_t kFpnColumnAddress = 0x8000;
constexpr uint16_t kFpnRowAddress = 0xC000;
constexpr uint16_t kTimerExposureModes = 0x0300;
constexpr uint16_t kTimerExposureActive = 0x0100;
constexpr uint16_t kTimerMultipleExposures = 0x0200;
// Register 99.
constexpr uint16_t kTimerFreeRun = 0;
constexpr uint16_t kTimerFrameRate = 1;
constexpr uint16_t kTimerBurst = 17;

// Trigger selectors of the sensor object.
constexpr int32_t kSelectorFrameStart = 0;
constexpr int32_t kSelectorExposureActive = 1;
constexpr int32_t kSelectorBurstStart = 2;
constexpr int32_t kSelectorBurstActive = 3;
constexpr int32_t kSelectorMultipleExposures = 4;

// EnableLUT uploads zeros for indices above this one instead of asking for a staged entry.
constexpr uint32_t kLutMaxIndex = 4095;

// Whether the type's timer has a mode for the selector: exposure active on
// SAL types 0, 1, 5 and 6, multiple exposures on type 4; the other
// selectors on every type.
[[nodiscard]] bool TimerSelectorFitsType(int32_t selector, uint32_t type) {
  if (selector == kSelectorExposureActive) return type == 0 || type == 1 || type == 5 || type == 6;
  if (selector == kSelectorMultipleExposures) return type == 4;
  return true;
}

// Answers the transfer's own code, 0 on success. Some callers pass that code on and others turn it
// into kIoError or kWriteError, so compare the handlers' results with 0 unless the exact code is
// known.
[[nodiscard]] int32_t Read(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t* value) {
  return SAL_GetFPGARegister(sensor, reg, value);
}
[[nodiscard]] int32_t Write(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t value) {
  return SAL_SetFPGARegister(sensor, reg, value);
}

// Read register reg, put value into the bits of mask and write it back:
// 0, or 4 when either transfer fails.
[[nodiscard]] int32_t ModifyBits(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t mask, bool set) {
  uint16_t value = 0;
  // A failed read ends here, because writing back a value built on 0 would wipe the register's
  // other bits.
  if (Read(sensor, reg, &value) != 0) return kIoError;
  value = static_cast<uint16_t>(set ? (value | mask) : (value & ~mask));
  return Write(sensor, reg, value) != 0 ? kIoError : kOk;
}

// Flag set clears the bypass bit (correction active), flag clear sets it: a
// failed read answers its code, else the write's result.
[[nodiscard]] int32_t SetBypass(SAL_w5API_Sensor* sensor, uint16_t bypass, int32_t flag) {
  uint16_t value = 0;
  const int32_t read = Read(sensor, kSalRegCorrection, &value);
  if (read != 0) return read;
  value = static_cast<uint16_t>(flag != 0 ? (value & ~bypass) : (value | bypass));
  return Write(sensor, kSalRegCorrection, value);
}

// Shared by the column and row correctors, which differ in bypass bit and reload register. The
// index counts from 1 and the register from 0, so 1 is written as 0 and 641 as 640; index 0 is
// also written as 0. The result is cut to 12 bits.
[[nodiscard]] int32_t SetReloadIndex(SAL_w5API_Sensor* sensor, uint16_t bypass, uint32_t reg,
                       uint16_t index) {
  if (!TestCapability(sensor, kSalCapFpn)) return kNotSupported;
  uint16_t value = 0;
  if (Read(sensor, kSalRegCorrection, &value) != 0) return kIoError;
  // A clear bypass bit means the correction is active, and the reload index may change only while
  // it is bypassed. The caller has to switch the correction off first.
  if ((value & bypass) == 0) return kNotReady;
  // The limit of both correctors is twice the mode's full width.
  if (index > 2u * GetMaxWidth(sensor)) return kInvalidArg;
  const uint16_t reload = index != 0 ? static_cast<uint16_t>((index - 1) & 0xFFF) : 0;
  return Write(sensor, reg, reload) != 0 ? kIoError : kOk;
}

// Collects coefficient words and sends them through the FPN data port in
// blocks of 28. A failing block does not stop the load; the first failure
// is the load's answer.
class FpnUpload {
 public:
  explicit FpnUpload(SAL_w5API_Sensor* sensor) : sensor_(sensor) {}

  // Each pair adds two words and the block size is even, so testing for a full block after both
  // words cannot step past the end of words_.
  void Add(const SAL_FpnCoefPair& pair) {
    const SAL_FpnWords w = SAL_w5API_Common_FpnWords(pair.offset, pair.gain);
    words_[count_++] = w.word0;
    words_[count_++] = w.word1;
    if (count_ == kSalFpnBlockWords) Send();
  }

  // Must follow the last Add: a partly filled block is sent only here, and there is no destructor
  // to do it. With nothing added it sends nothing and answers 0.
  [[nodiscard]] int32_t Finish() {
    if (count_ != 0) Send();
    return first_failure_;
  }

 private:
  void Send() {
    const int32_t r = SAL_SetSensorRegisterBlock(sensor_, kSalRegFpnData, words_, count_);
    if (r != 0 && first_failure_ == 0) first_failure_ = r;
    // Emptied after a failed send too, since the next Add would otherwise write beyond the buffer.
    count_ = 0;
  }

  SAL_w5API_Sensor* sensor_;
  uint16_t words_[kSalFpnBlockWords] = {};
  uint32_t count_ = 0;
  int32_t first_failure_ = 0;
};

// Coefficients are loaded only while the correction is bypassed: 5 without
// the capability, 6 while active; else writes the start address.
[[nodiscard]] int32_t PrepareFpnLoad(SAL_w5API_Sensor* sensor, uint16_t bypass, uint16_t address,
                       int32_t* address_result) {
  if (!TestCapability(sensor, kSalCapFpn)) return kNotSupported;
  // The initial 0 has the bypass bit clear, so a read that leaves the value untouched ends in
  // kNotReady and no address is written.
  uint16_t value = 0;
  (void)Read(sensor, kSalRegCorrection, &value);
  if ((value & bypass) == 0) return kNotReady;
  *address_result = Write(sensor, kSalRegFpnAddress, address);
  // kOk only says that loading may go ahead. The outcome of the address write travels separately
  // in address_result, which the loaders return when there are no coefficients to send.
  return kOk;
}

}  // namespace

// Packs one coefficient pair into two words. word0 holds the offset magnitude in bits 0 to 4, its
// sign in bit 5 and the low 10 bits of the gain code in bits 6 to 15; word1 holds the rest of the
// gain code. Offset -3.7 with gain 1.0 gives magnitude 3, sign 32 and code 8192, hence word0 35
// and word1 8.
SAL_FpnWords SAL_w5API_Common_FpnWords(float offset, float gain) {
  // Gain code in 1/8192 steps, clamped to 6144..10047.
  const float scaled = gain * 8192.0f;
  uint32_t code = 0;
  // Converting a float outside the uint32_t range is undefined in C++, so large values are caught
  // before the cast. Negative and NaN gains fail both comparisons, leave code at 0 and end at the
  // lower clamp.
  if (scaled >= 4294967295.0f) {
    code = 0xFFFFFFFFu;
  } else if (scaled > 0.0f) {
    code = static_cast<uint32_t>(scaled);
  }
  uint16_t high = 0;
  uint16_t low = 0;
  if (code > 10047) {
    // The upper limit already split up: 10047 is 9 * 1024 + 831, and 831 * 64 is 0xCFC0. It
    // corresponds to a gain of about 1.226.
    high = 9;
    low = 0xCFC0;
  } else if (code >= 6144) {
    // The multiplication by 64 moves the low 10 bits of the code above the six offset bits, and
    // the mask drops what word1 already carries. Code 9000 gives high 8 and low 808 * 64 = 0xCA00.
    high = static_cast<uint16_t>(code >> 10);
    low = static_cast<uint16_t>((code * 64) & 0xFFFF);
  } else {
    // The lower limit, 6144 = 6 * 1024, which is a gain of 0.75.
    high = 6;
    low = 0;
  }
  const float magnitude = std::fabs(offset);
  uint32_t m = 0;
  // The offset is cut to whole units and limited to the five bits it has, so 3.9 becomes 3 and 40
  // becomes 31.
  if (magnitude >= 31.0f) {
    m = 31;
  } else if (magnitude > 0.0f) {
    m = static_cast<uint32_t>(magnitude);
  }
  // The sign comes from the untruncated offset, so -0.5 gives magnitude 0 with the sign bit set.
  const uint16_t sign = offset < 0.0f ? 32 : 0;
  return SAL_FpnWords{static_cast<uint16_t>(m | sign | low), high};
}

extern "C" {

// Programs the FPGA timer for the current trigger settings. Frame-rate mode takes precedence over
// the selector for the timer mode, but the selector still decides the burst count written at the
// end. ApplyTriggerMode calls this after register 3 has been written.
int32_t SAL_w5API_Common_ProgramTriggerTimer(SAL_w5API_Sensor* sensor) {
  const int32_t selector = GetTriggerSelector(sensor);
  const uint32_t type = sensor->sal_type;
  const bool frame_rate = IsFrameRateMode(sensor) != 0;
  // A selector the type has no timer mode for is refused before anything
  // is written.
  if (!frame_rate && !TimerSelectorFitsType(selector, type)) return kInvalidArg;
  // Register 98 is rewritten from its read: a failed read writes nothing (a
  // value built on it would wipe the bits other than the exposure modes)
  // and is the answer.
  uint16_t value = 0;
  const int32_t r98 = Read(sensor, kSalRegTimerControl, &value);
  if (r98 != 0) return r98;
  // Both exposure modes are cleared first, so that one left from an earlier selector does not stay
  // on; the branches below add back at most one.
  value = static_cast<uint16_t>(value & ~kTimerExposureModes);
  int32_t result = 0;

  if (frame_rate) {
    // Frame period in 10 ns units: 16 bits in 100, the next 11 in 101. The
    // first failure ends the programming, so that the timer is not switched
    // to a period that did not land.
    const uint32_t ticks = GetFramePeriodNs(sensor) / 10;
    // A period of 33,333,333 ns gives 3,333,333 ticks, or 0x32DCD5: 0xDCD5 goes to the low
    // register and 0x32 to the high one.
    result = Write(sensor, kSalRegPeriodLow, static_cast<uint16_t>(ticks & 0xFFFF));
    if (result == 0) {
      // Together the registers hold 27 bits, up to 134,217,727 ticks or about 1.34 s. Higher bits
      // of a longer period are dropped.
      result = Write(sensor, kSalRegPeriodHigh, static_cast<uint16_t>((ticks >> 16) & 0x7FF));
    }
    if (result == 0) result = Write(sensor, kSalRegTimerMode, kTimerFrameRate);
    if (result == 0) result = Write(sensor, kSalRegTimerControl, value);
    // Also skips the burst register, so after a failed write it keeps its earlier count.
    if (result != 0) return result;
  } else if (selector == kSelectorExposureActive) {
    // Outside frame-rate mode the second write is attempted even if the first fails. The codes are
    // ORed together, so a nonzero result means failure but need not equal either code.
    result = Write(sensor, kSalRegTimerMode, kTimerFreeRun);
    result |= Write(sensor, kSalRegTimerControl, static_cast<uint16_t>(value | kTimerExposureActive));
  } else if (selector == kSelectorMultipleExposures) {
    result = Write(sensor, kSalRegTimerMode, kTimerFreeRun);
    result |=
        Write(sensor, kSalRegTimerControl, static_cast<uint16_t>(value | kTimerMultipleExposures));
  } else if (selector == kSelectorBurstStart || selector == kSelectorBurstActive) {
    // Burst start and burst active share this timer mode. What tells them apart is register 102,
    // which gets the burst count for the former and 0 for the latter.
    result = Write(sensor, kSalRegTimerMode, kTimerBurst);
    result |= Write(sensor, kSalRegTimerControl, value);
  } else {
    result = Write(sensor, kSalRegTimerMode, kTimerFreeRun);
    result |= Write(sensor, kSalRegTimerControl, static_cast<uint16_t>(value & ~kTimerExposureActive));
  }

  if (selector == kSelectorBurstStart) {
    const uint32_t count = GetBurstCount(sensor);
    // Checked after the timer registers have been written; only the burst register is left as it
    // was.
    if (count > kSalMaxBurstCount) return result | kInvalidArg;
    result |= Write(sensor, kSalRegBurst, static_cast<uint16_t>(count));
  } else {
    // Every other selector writes 0, so that a count from an earlier burst setup does not remain
    // in force.
    result |= Write(sensor, kSalRegBurst, 0);
  }
  return result;
}

// Sets the trigger bits of register 3 and then programs the timer to match. Free run and software
// trigger leave all three bits clear, so register 3 does not tell them apart.
int32_t SAL_w5API_Common_ApplyTriggerMode(SAL_w5API_Sensor* sensor) {
  const bool inverted = IsTriggerInverted(sensor) != 0;
  const int32_t selector = GetTriggerSelector(sensor);
  const int32_t kind = GetTriggerKind(sensor);
  // A selector the type has no timer mode for is refused before register 3
  // is touched (outside frame-rate mode, which takes no selector, the same
  // holds for exposure active).
  if (selector == kSelectorMultipleExposures && sensor->sal_type != 4) return kInvalidArg;
  if (IsFrameRateMode(sensor) == 0 && !TimerSelectorFitsType(selector, sensor->sal_type)) {
    return kInvalidArg;
  }

  uint16_t value = 0;
  if (Read(sensor, kSalRegIoControl, &value) != 0) return kWriteError;
  value &= kIoKeepBits;
  if (kind == kSalTriggerHardware) {
    if (selector == kSelectorFrameStart || selector == kSelectorBurstStart) {
      value |= kTriggerHardware | kTriggerFrameStart;
    } else {
      value |= kTriggerHardware;
    }
    if (inverted) value |= kTriggerInverted;
  } else if (kind != kSalTriggerFreeRun && kind != kSalTriggerSoftware) {
    return kInvalidArg;
  }
  if (Write(sensor, kSalRegIoControl, value) != 0) return kWriteError;
  return SAL_w5API_Common_ProgramTriggerTimer(sensor);
}

// The level and the error code share the return value: 0 or 1 is the level of bit 11, and kIoError
// reports a failed read. The port argument is ignored.
int32_t SAL_w5API_Common_GetGPILevel(SAL_w5API_Sensor* sensor, uint32_t) {
  uint16_t value = 0;
  if (Read(sensor, kSalRegIoControl, &value) != 0) return kIoError;
  return (value >> kGpiLevelShift) & 1;
}

int32_t SAL_w5API_Common_SetPortControlBit(SAL_w5API_Sensor* sensor, uint32_t, int32_t flag) {
  return ModifyBits(sensor, kSalRegIoControl, kPortControlBit, flag != 0);
}

// Accepts every request and touches no register.
int32_t SAL_w5API_Common_SetGPIMode(SAL_w5API_Sensor*, uint32_t, int32_t) { return kOk; }

int32_t SAL_w5API_Common_SetGPOLevel(SAL_w5API_Sensor* sensor, uint32_t, int32_t level) {
  return ModifyBits(sensor, kSalRegIoControl, kGpoLevelBit, level != 0);
}

int32_t SAL_w5API_Common_SetGPOInvert(SAL_w5API_Sensor* sensor, uint32_t, int32_t invert) {
  return ModifyBits(sensor, kSalRegIoControl, kGpoInvertBit, invert != 0);
}

// Replaces only the source bits; level (0x0080) and inversion (0x0040) survive. With 0x00F1 in the
// register, source 4 leaves 0x00C0 and writes 0x00C1. Sources 3 and 7 select the same setting,
// while 6 and anything above 7 are refused before the write.
int32_t SAL_w5API_Common_SetGPOSource(SAL_w5API_Sensor* sensor, uint32_t, uint32_t source) {
  uint16_t value = 0;
  if (Read(sensor, kSalRegIoControl, &value) != 0) return kIoError;
  value = static_cast<uint16_t>(value & ~kGpoSourceBits);
  switch (source) {
    case 0: break;
    case 1: value |= 0x0010; break;
    case 2: value |= 0x0020; break;
    case 3:
    case 7: value |= 0x0030; break;
    case 4: value |= 0x0001; break;
    case 5: value |= 0x0021; break;
    default: return kInvalidArg;
  }
  return Write(sensor, kSalRegIoControl, value) != 0 ? kIoError : kOk;
}

int32_t SAL_w5API_Common_SetLED(SAL_w5API_Sensor* sensor, uint32_t led, uint32_t mode) {
  uint16_t value = 0;
  if (Read(sensor, kSalRegLed, &value) != 0) return kIoError;
  if (led == 1 || led == 2) {
    // LED 2 is LED 1's bits moved up by 8, except that its colour modes
    // keep the on bit as it was.
    const int shift = led == 1 ? 0 : 8;
    const uint16_t all = led == 1 ? kLed1Bits : kLed2Bits;
    const uint16_t colour = led == 1 ? kLed1Colour : kLed2Colour;
    const uint16_t on = led == 1 ? kLed1On : kLed2On;
    // With 0x1700 in the register, colour mode 3 on LED 2 clears only 0x0700 and writes 0x1100.
    // The same mode on LED 1 drops the on bit as well.
    const uint16_t colour_clear = led == 1 ? all : colour;
    switch (mode) {
      case 0: value = static_cast<uint16_t>(value & ~all); break;
      case 1: value = static_cast<uint16_t>((value & ~all) | on); break;
      case 2: value = static_cast<uint16_t>((value & ~colour_clear) | (3u << shift)); break;
      case 3: value = static_cast<uint16_t>((value & ~colour_clear) | (1u << shift)); break;
      case 4: value = static_cast<uint16_t>((value & ~colour_clear) | (2u << shift)); break;
      // Mode 5 only adds the three colour bits, so here the on bit stays as it was for LED 1 too.
      case 5: value = static_cast<uint16_t>(value | colour); break;
      default: return kInvalidArg;
    }
  } else if (led == 3) {
    // LED 3 has a single bit with reversed sense, set for off, and takes modes 0 and 1 only.
    if (mode == 0) {
      value |= kLed3Off;
    } else if (mode == 1) {
      value = static_cast<uint16_t>(value & ~kLed3Off);
    } else {
      return kInvalidArg;
    }
  } else {
    return kInvalidArg;
  }
  return Write(sensor, kSalRegLed, value) != 0 ? kIoError : kOk;
}

int32_t SAL_w5API_Common_GetLED(SAL_w5API_Sensor* sensor, uint32_t led, int32_t* mode) {
  uint16_t value = 0;
  if (Read(sensor, kSalRegLed, &value) != 0) return kIoError;
  int32_t found = 0;
  if (led == 1 || led == 2) {
    // LED 2's bits are moved down by 8 so that one table decodes both. Only exact patterns match;
    // any other mix, such as 0x11, is reported as mode 0.
    const uint16_t bits = static_cast<uint16_t>(led == 1 ? (value & kLed1Bits)
                                                         : ((value & kLed2Bits) >> 8));
    switch (bits) {
      case 0x01: found = 3; break;
      case 0x02: found = 4; break;
      case 0x03: found = 2; break;
      case 0x07: found = 5; break;
      case 0x10: found = 1; break;
      default: found = 0; break;
    }
  } else if (led == 3) {
    found = (value & kLed3Off) == 0 ? 1 : 0;
  } else {
    return kInvalidArg;
  }
  // The caller may pass null, for instance to test only whether the register can be read.
  if (mode != nullptr) *mode = found;
  return kOk;
}

// Builds the whole register word without touching the device. Source 2 on the first port with edge
// 0 and the flag set gives 0x4000 | 0x1000 | 0x0010 = 0x5010. On a bad source or edge the output
// word is not written.
int32_t SAL_w5API_TimestampResetWord(uint32_t source, uint32_t edge, int32_t flag,
                                     bool second_port, uint16_t* word) {
  uint16_t base = edge == 0 ? kTsEdgeRising : kTsEdgeFalling;
  // Only the low byte of the flag counts, so 0x100 is treated as clear.
  if ((flag & 0xFF) != 0) base |= kTsFlag;
  uint16_t value = 0;
  switch (source) {
    // Source 0 gives a word of 0 whatever the flag, which selects no source; an edge above 1 is
    // still refused below.
    case 0: value = 0; break;
    case 1: value = base | (second_port ? 0x0002 : 0x0001); break;
    case 2: value = base | (second_port ? 0x0020 : 0x0010); break;
    case 3: value = base | 0x0100; break;
    case 4: value = base | 0x0800; break;
    case 5: value = base | 0x0200; break;
    case 6: value = base | 0x0400; break;
    default: return kInvalidArg;
  }
  if (edge > 1) return kInvalidArg;
  *word = value;
  return kOk;
}

int32_t SAL_w5API_Common_SetTimestampReset(SAL_w5API_Sensor* sensor, uint32_t source,
                                           uint32_t edge, uint32_t, int32_t flag) {
  if (!TestCapability(sensor, kSalCapTimestampReset)) return kNotSupported;
  uint16_t value = 0;
  const int32_t built = SAL_w5API_TimestampResetWord(source, edge, flag, false, &value);
  if (built != kOk) return built;
  // The word replaces the entire register, so no read comes first. This handler uses the first
  // port's bits throughout.
  return Write(sensor, kSalRegTimestampReset, value);
}

// Sets or clears the masked bits and keeps the others. Unlike ModifyBits, it hands back the
// transfer's own code.
int32_t SAL_w5API_Common_SetDebounceBits(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t mask,
                                         uint16_t on) {
  uint16_t value = 0;
  const int32_t read = Read(sensor, reg, &value);
  if (read != 0) return read;
  value = static_cast<uint16_t>(on != 0 ? (value | mask) : (value & ~mask));
  return Write(sensor, reg, value);
}

// Works on the first debounce register; the last argument is ignored here and in
// SetDebouncePolarity, while SetDebounceTime uses it to pick the register.
int32_t SAL_w5API_Common_SetDebounceEnable(SAL_w5API_Sensor* sensor, uint16_t enable, uint16_t) {
  return SAL_w5API_Common_SetDebounceBits(sensor, kSalRegDebounce0, kDebounceEnableBit, enable);
}

int32_t SAL_w5API_Common_SetDebouncePolarity(SAL_w5API_Sensor* sensor, uint16_t polarity,
                                             uint16_t) {
  return SAL_w5API_Common_SetDebounceBits(sensor, kSalRegDebounce0, kDebouncePolarityBit,
                                          polarity);
}

int32_t SAL_w5API_Common_SetDebounceTime(SAL_w5API_Sensor* sensor, uint16_t time10,
                                         uint16_t channel) {
  const uint32_t reg = channel != 0 ? kSalRegDebounce1 : kSalRegDebounce0;
  uint16_t value = 0;
  const int32_t read = Read(sensor, reg, &value);
  if (read != 0) return read;
  // The division drops the remainder, so 1239 is stored as 123 and values below 10 as 0. The
  // largest input gives 6553, which fits in the 13 bits below the kept ones, so the OR cannot
  // disturb them.
  value = static_cast<uint16_t>((value & kDebounceKeepBits) | (time10 / 10));
  return Write(sensor, reg, value);
}

// Changes only the staged copy. The table reaches the device at the next EnableLUT call with the
// flag set, which uploads it because of the dirty mark.
int32_t SAL_w5API_Common_SetLUTValue(SAL_w5API_Sensor* sensor, uint16_t index, uint16_t value) {
  if (!TestCapability(sensor, kSalCapLut)) return kNotSupported;
  if (index > GetLUTSize(sensor)) return kInvalidArg;
  // Entries are 12 bits wide on type 6 and 10 bits on the other types.
  const uint16_t largest = sensor->sal_type == 6 ? 4095 : 1023;
  if (value > largest) return kInvalidArg;
  const int32_t staged = SetLUTStaged(sensor, index, value);
  SetLUTDirty(sensor, 1);
  return staged;
}

// Enabling uploads the staged table first if it has changed, and then clears the bypass bit.
// Disabling only sets that bit, so staged changes stay dirty until the next enable.
int32_t SAL_w5API_Common_EnableLUT(SAL_w5API_Sensor* sensor, int32_t flag) {
  if (!TestCapability(sensor, kSalCapLut)) return kNotSupported;
  if (flag != 0 && IsLUTDirty(sensor)) {
    // Bypass the table while it is rewritten from address 0.
    uint16_t value = 0;
    const int32_t read = Read(sensor, kSalRegCorrection, &value);
    if (read != 0) return read;
    const int32_t bypassed = Write(sensor, kSalRegCorrection, value | kSalLutBypass);
    if (bypassed != 0) return bypassed;
    (void)Write(sensor, kSalRegLutAddress, kLutAddressReset);
    const uint32_t size = GetLUTSize(sensor);
    // Whole blocks are always sent, so the last one can run past the table size; this relies on
    // the data port taking consecutive words after the address reset.
    for (uint32_t offset = 0; offset < size; offset += kSalLutBlockWords) {
      uint16_t block[kSalLutBlockWords];
      for (uint32_t i = 0; i < kSalLutBlockWords; ++i) {
        const uint32_t index = offset + i;
        block[i] = index <= kLutMaxIndex
                       ? GetLUTStaged(sensor, index)
                       : 0;
      }
      const int32_t sent = SAL_SetSensorRegisterBlock(sensor, kSalRegLutData, block,
                                                      kSalLutBlockWords);
      // The table stays bypassed and dirty after a failed block, so a half-written table is not
      // used and the next enable starts over from address 0.
      if (sent != 0) return sent;
    }
    // Cleared only once every block has been sent.
    SetLUTDirty(sensor, 0);
  }
  return SetBypass(sensor, kSalLutBypass, flag);
}

int32_t SAL_w5API_Common_EnableColFpnCorrection(SAL_w5API_Sensor* sensor, int32_t flag) {
  if (!TestCapability(sensor, kSalCapFpn)) return kNotSupported;
  return SetBypass(sensor, kSalColFpnBypass, flag);
}

int32_t SAL_w5API_Common_SetColFpnCorrectionReloadIndex(SAL_w5API_Sensor* sensor,
                                                        uint16_t index) {
  return SetReloadIndex(sensor, kSalColFpnBypass, kSalRegColReload, index);
}

int32_t SAL_w5API_Common_LoadColFpnCorrectionData(SAL_w5API_Sensor* sensor, uint16_t start,
                                                  uint16_t count,
                                                  const SAL_FpnCoefPair* pairs) {
  int32_t address_result = 0;
  // The top bit selects column data and the low 12 bits give the first column, so start 5 is
  // written as 0x8005.
  const int32_t ready = PrepareFpnLoad(
      sensor, kSalColFpnBypass, static_cast<uint16_t>((start & 0xFFF) | kFpnColumnAddress),
      &address_result);
  if (ready != kOk) return ready;
  // A count of 0 only sets the start address, and the pairs pointer is then not looked at.
  if (count == 0) return address_result;
  if (pairs == nullptr) return kInvalidArg;
  FpnUpload upload(sensor);
  // 30 pairs make 60 words: two full blocks go out from Add, and the remaining 4 words from
  // Finish.
  for (uint32_t i = 0; i < count; ++i) upload.Add(pairs[i]);
  return upload.Finish();
}

int32_t SAL_w5API_Common_EnableRowFpnCorrection(SAL_w5API_Sensor* sensor, int32_t flag) {
  if (!TestCapability(sensor, kSalCapFpn)) return kNotSupported;
  return SetBypass(sensor, kSalRowFpnBypass, flag);
}

int32_t SAL_w5API_Common_SetRowFpnCorrectionReloadIndex(SAL_w5API_Sensor* sensor,
                                                        uint16_t index) {
  return SetReloadIndex(sensor, kSalRowFpnBypass, kSalRegRowReload, index);
}

int32_t SAL_w5API_Common_LoadRowFpnCorrectionData(SAL_w5API_Sensor* sensor, uint16_t start,
                                                  uint16_t count,
                                                  const SAL_FpnCoefPair* even_pairs,
                                                  const SAL_FpnCoefPair* odd_pairs) {
  int32_t address_result = 0;
  // Each row takes two coefficient pairs, hence the doubled start: row 3 is written as 0xC000 | 6
  // = 0xC006. The mask keeps the doubled value clear of the two selection bits.
  const int32_t ready = PrepareFpnLoad(
      sensor, kSalRowFpnBypass, static_cast<uint16_t>(kFpnRowAddress | ((start & 0x7FF) * 2)),
      &address_result);
  if (ready != kOk) return ready;
  if (count == 0) return address_result;
  if (even_pairs == nullptr || odd_pairs == nullptr) return kInvalidArg;
  // Four words per row: the even line's pair, then the odd line's; seven
  // rows fill a block.
  FpnUpload upload(sensor);
  for (uint32_t i = 0; i < count; ++i) {
    // The order matters, since the words carry no row number. Ten rows make 40 words, sent as
    // blocks of 28 and 12.
    upload.Add(even_pairs[i]);
    upload.Add(odd_pairs[i]);
  }
  return upload.Finish();
}

// Fills only the entries listed and leaves the rest of the table alone. A type's own setup, such
// as SAL_w5API_InitVITA1300Handlers, writes over these entries, so it has to run after this one or
// its handlers would be replaced.
void SAL_w5API_InitCommonHandlers(SAL_w5API_Handlers* handlers) {
  if (handlers == nullptr) return;
  handlers->ApplyTriggerMode = SAL_w5API_Common_ApplyTriggerMode;
  handlers->GetGPILevel = SAL_w5API_Common_GetGPILevel;
  handlers->SetPortControlBit = SAL_w5API_Common_SetPortControlBit;
  handlers->SetGPIMode = SAL_w5API_Common_SetGPIMode;
  handlers->SetGPOLevel = SAL_w5API_Common_SetGPOLevel;
  handlers->SetGPOInvert = SAL_w5API_Common_SetGPOInvert;
  handlers->SetGPOSource = SAL_w5API_Common_SetGPOSource;
  handlers->SetLED = SAL_w5API_Common_SetLED;
  handlers->GetLED = SAL_w5API_Common_GetLED;
  handlers->SetTimestampReset = SAL_w5API_Common_SetTimestampReset;
  handlers->SetDebounceEnable = SAL_w5API_Common_SetDebounceEnable;
  handlers->SetDebouncePolarity = SAL_w5API_Common_SetDebouncePolarity;
  handlers->SetDebounceTime = SAL_w5API_Common_SetDebounceTime;
  handlers->SetLUTValue = SAL_w5API_Common_SetLUTValue;
  handlers->EnableLUT = SAL_w5API_Common_EnableLUT;
  handlers->EnableColFpnCorrection = SAL_w5API_Common_EnableColFpnCorrection;
  handlers->SetColFpnCorrectionReloadIndex = SAL_w5API_Common_SetColFpnCorrectionReloadIndex;
  handlers->LoadColFpnCorrectionData = SAL_w5API_Common_LoadColFpnCorrectionData;
  handlers->EnableRowFpnCorrection = SAL_w5API_Common_EnableRowFpnCorrection;
  handlers->SetRowFpnCorrectionReloadIndex = SAL_w5API_Common_SetRowFpnCorrectionReloadIndex;
  handlers->LoadRowFpnCorrectionData = SAL_w5API_Common_LoadRowFpnCorrectionData;
}

}  // extern "C"
