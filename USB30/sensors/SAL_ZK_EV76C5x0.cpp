// The EV76C560 and EV76C570 handlers (see the header). One implementation
// serves both types; where the EV76C570 differs the code asks the type.
// FPGA and sensor registers are 16 bits wide; every wait goes through
// Sleep, so a test thread's virtual clock makes the DLL and busy polls
// instant.
#include "USB30/sensors/SAL_ZK_EV76C5x0.h"

#include <algorithm>
#include <iterator>

#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "USB30/sensors/SAL_ZK_Access.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/sensors/legacy_ev76c5x0_programs.gen.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Runs two related image sensors through one set of functions that write FPGA and sensor registers
// and take the sensor type as a parameter. A macro near the end wraps them in exported handlers
// per type, and InitHandlers puts the main ones into the caller's table. Settings such as clock,
// width and exposure live in the sensor object, and the functions derive register values from
// them. Line time links them: it follows from clock and columns, and exposure, data rate and frame
// rate are computed from it. A change of clock or width must therefore be stored before the line
// time is recomputed and the exposure written again. The assertions below check that the upload
// tables match the declared sizes.
static_assert(std::size(EV76C560_Enable_rows) == kEv76C560EnableWrites,
              "the EV76C560 upload has 26 writes");
// RunBlock picks one of the two values by column, so a table generated with a single column stops
// the build here.
static_assert(std::size(EV76C560_Enable_words) == 2 * kEv76C560EnableWrites,
              "a standard and a variant-72 value per write");
// EnableSensor asks for the blocks by the fixed keys 0, 1 and 2, with other writes in between, so
// a change in the number of blocks has to be followed there.
static_assert(std::size(EV76C560_Enable_keys) == std::size(kEv76C560EnableBlockWrites),
              "the EV76C560 upload has three blocks");
static_assert(std::size(EV76C570_Enable_rows) == kEv76C570EnableWrites,
              "the EV76C570 upload has 52 writes");
static_assert(std::size(EV76C570_Enable_words) == kEv76C570EnableWrites, "one value per write");
// The EV76C570 upload is played as keys 0 and 1 with a pause between them.
static_assert(std::size(EV76C570_Enable_keys) == std::size(kEv76C570EnableBlockWrites),
              "the EV76C570 upload has two blocks");

namespace {

using sal_zk::ReadFpga;
using sal_zk::ReadSensor;

using Sensor = SAL_w5API_Sensor;

constexpr int32_t kOk = SAL_RET_OK;
constexpr int32_t kInvalidArg = SAL_RET_INVALID_ARG;
// Besides failed register access, this code also reports a clock out of range, a DLL that did not
// lock and a readout that stayed busy.
constexpr int32_t kFpgaError = SAL_RET_IO_ERROR;
constexpr int32_t kBusy = SAL_RET_NOT_READY;

// The two sensors.
enum class Type { k560, k570 };

// FPGA register values.
constexpr uint16_t kDataPathStart = 0x5B;
// Bit 8 of the data path register. RebuildCapabilities turns the same bit into capability 0, and
// EnableSensor chooses the control word by it.
constexpr uint16_t kDataPathEightBitControl = 0x0100;
constexpr uint16_t kFrameBusy = 0x0100;
constexpr uint16_t kAcqStop = 0;
constexpr uint16_t kAcqOneFrame = 1;
constexpr uint16_t kAcqContinuous = 2;
constexpr uint16_t kSensorStartValue = 0x100;
constexpr uint16_t kResetHeld = 1;
constexpr uint16_t kResetReleased = 0;
constexpr uint16_t kDllStart = 0xF0;
constexpr uint16_t kGeneratorReset = 0xAA;
constexpr uint16_t kDllLockMask = 0x000F;
constexpr uint16_t kDllLocked = 0x000E;

// Sensor register values.
constexpr uint16_t kClockModeNormal = 0x5C21;
// Differs from the normal mode in bits 8 and 9. Only the EV76C560 uses it, at its maximum clock or
// when there is no programmable generator.
constexpr uint16_t kClockModeTop = 0x5F21;
constexpr uint16_t kReadoutFreeRun = 0x144;
constexpr uint16_t kReadoutSingle = 0x140;
constexpr uint16_t kReadoutBurstFrameRate = 0x170;
constexpr uint16_t kReadoutBurst = 0x174;
// The complement of 0x144, so it clears the bits that either EV76C560 start value sets and keeps
// the others.
constexpr uint16_t kStopMask560 = 0xFEBB;
// The complement of 0x174, which covers the two burst values as well as 0x140 and 0x144.
constexpr uint16_t kStopMask570 = 0xFE8B;
constexpr uint16_t kStatusBusy = 0x0040;
constexpr uint16_t kMirrorBase = 0xA00;
// This bit and the next have inverted sense: they are set when the flip is off.
constexpr uint16_t kMirrorNoHorizontalFlip = 0x40;
constexpr uint16_t kMirrorNoVerticalFlip = 0x80;
constexpr uint16_t kMirrorColour = 0x400;
constexpr uint16_t kSubsampled = 0x201;
// The highest coarse code, 0x600, together with a fine part of 0xFF.
constexpr uint16_t kGainTop = 0x6FF;
constexpr uint16_t kLineLengthFlag560 = 0x8000;
constexpr uint16_t kLineLengthFlag570 = 0x8800;

// Trigger selectors.
constexpr int32_t kSelectorExposureActive = 1;
constexpr int32_t kSelectorBurstActive = 3;
constexpr int32_t kSelectorBurst = 4;

// The lines a frame has beyond its rows.
constexpr uint32_t kFrameExtraLines = 12;

[[nodiscard]] int32_t Fpga(Sensor* s, uint32_t reg, uint16_t value) { return SAL_SetFPGARegister(s, reg, value); }
[[nodiscard]] int32_t Write(Sensor* s, uint32_t reg, uint16_t value) {
  return SAL_SetSensorRegister(s, reg, value);
}

// Kinds other than hardware and software count as free running.
[[nodiscard]] bool Triggered(Sensor* s) {
  const int32_t kind = GetTriggerKind(s);
  return kind == kSalTriggerHardware || kind == kSalTriggerSoftware;
}

// Sensor columns per output column. Widths and offsets are kept in output units and multiplied by
// this before they reach a register or the line formula. VSkip does the same for rows.
[[nodiscard]] uint32_t HSkip(Sensor* s) { return GetHUnit(s); }
[[nodiscard]] uint32_t VSkip(Sensor* s) { return GetVUnit(s); }

// ---- line time and data rate ----

struct LineTiming {
  uint32_t length;  // Lc, in units of 8 clock periods
  uint32_t time;    // LT, in sixteenths of a microsecond
};

// The line of a row of `columns` sensor columns at `clock` MHz.
LineTiming Line(Type type, uint32_t clock, uint32_t columns) {
  // A clock of 0 would divide by zero. The zero line time it yields is what callers test for.
  if (clock == 0) return {0, 0};
  if (type == Type::k560) {
    // With 1280 columns at 100 MHz, 1280 * 57 / 100 + 20 is 749, so the minimum of 886 applies.
    // The length is 2 + 110 = 112, and the time is (112 * 256 + 57) / 114 = 252 sixteenths, or
    // 15.75 microseconds.
    const uint32_t n = std::max<uint32_t>(columns * 57 / clock + 20, 886);
    const uint32_t length = 200 / clock + (n >> 3);
    // ((Lc << 7) + 28.5) / 57, kept in integers.
    return {length, ((length << 7) * 2 + 57) / 114};
  }
  // With 1600 columns at 100 MHz, n is 1120 + 20 = 1140. The length is 1 + 142 + 2 = 145, and the
  // time is (145 * 128 + 35) / 70 = 265 sixteenths. Adding 35, half the divisor, rounds to the
  // nearest.
  const uint32_t n = std::max<uint32_t>(columns * 70 / clock + 20, 922);
  const uint32_t length = 100 / clock + (n >> 3) + 2;
  return {length, ((length << 7) + 35) / 70};
}

// The columns the line time is computed from: the EV76C560's maximum
// width, the EV76C570's current one (sensor columns).
[[nodiscard]] uint32_t LineColumns(Type type, Sensor* s) {
  return (type == Type::k560 ? GetMaxWidth(s) : GetWidth(s)) * HSkip(s);
}

// Computes the line time from the stored clock and width, and on request also programs the line
// length. The caller gets the time even if that write fails, because its result is dropped.
[[nodiscard]] uint32_t LineTime(Type type, Sensor* s, bool write) {
  const LineTiming line = Line(type, GetSensorClock(s), LineColumns(type, s));
  if (write) {
    // The length has eleven bits and the flag lies above them: a length of 112 is written as
    // 0x8070 on the EV76C560, and 145 as 0x8891 on the EV76C570.
    const uint16_t flag = type == Type::k560 ? kLineLengthFlag560 : kLineLengthFlag570;
    (void)Write(s, kEv76LineLength, static_cast<uint16_t>((line.length & 0x7FF) | flag));
  }
  return line.time;
}

// Returns megabits per second for a window given in sensor columns and rows. The clock is a
// parameter, so FindClock can try values without changing the stored one.
[[nodiscard]] uint32_t DataRate(Type type, Sensor* s, uint32_t clock, uint32_t columns, uint32_t rows,
                  uint32_t bits) {
  // The EV76C560's line time always spans its maximum width; the
  // EV76C570's only the window.
  const uint32_t line_columns = type == Type::k560 ? GetMaxWidth(s) * HSkip(s) : columns;
  const uint64_t frame = uint64_t{rows + kFrameExtraLines} * Line(type, clock, line_columns).time;
  // The frame time is zero when the clock is 0, and the division below must not see that.
  if (frame == 0) return 0;
  // Bits per sixteenth of a microsecond times 16 are bits per microsecond, which is Mbit/s. For
  // 1280 x 1024 at 8 bits and a line time of 252, the frame is 1036 * 252 = 261072 and the rate is
  // 642. The product is formed in 64 bits because a large window would overflow 32.
  return static_cast<uint32_t>(uint64_t{columns} * 16 * rows * bits / frame);
}

// Finds the highest clock whose data rate stays within mbps, by halving the clock range. It only
// computes; SetDataRate does the storing and programming.
[[nodiscard]] uint32_t FindClock(Type type, Sensor* s, uint32_t mbps, uint32_t bits) {
  const bool c560 = type == Type::k560;
  const uint32_t low = c560 ? kEv76C560MinClock : kEv76C570MinClock;
  const uint32_t top = c560 ? kEv76C560MaxClock : kEv76C570MaxClock;
  const uint32_t full_columns = GetMaxWidth(s) * HSkip(s);
  const uint32_t full_rows = GetMaxHeight(s) * VSkip(s);
  // This test uses the full sensor area, not the current window: if even that cannot reach the
  // limit at the top clock, no search is needed.
  if (DataRate(type, s, top, full_columns, full_rows, bits) < mbps) {
    return c560 ? kEv76C560SearchTop : kEv76C570MaxClock;
  }
  const uint32_t columns = GetWidth(s) * HSkip(s);
  const uint32_t rows = GetHeight(s) * VSkip(s);
  // Even the lowest clock exceeds the limit, so the lowest is the best that can be offered. Past
  // this point the rate at low is known to be within the limit.
  if (mbps < DataRate(type, s, low, columns, rows, bits)) return low;

  uint32_t lo = low;
  uint32_t hi = c560 ? kEv76C560SearchTop : kEv76C570MaxClock;
  uint32_t mid = (lo + hi) / 2;
  // The rate at lo stays within mbps, while hi is either the untested upper end or a clock that
  // was too fast. Once they are neighbours, mid rounds down to lo. Halving ends long before 100
  // steps.
  for (int step = 0; step < 100 && hi - lo > 1; ++step) {
    const uint32_t rate = DataRate(type, s, mid, columns, rows, bits);
    if (!c560) {
      KV_LOG(KV_DL_FATAL, "Frequency %d bandw %d av %d\n", static_cast<int>(mid),
             static_cast<int>(rate), static_cast<int>(mbps));
    }
    if (mbps < rate) {
      hi = mid;
    } else {
      lo = mid;
    }
    mid = (lo + hi) / 2;
  }
  // The EV76C560 search starts from its own upper end, so the result is brought back into the
  // range SetClock accepts.
  return std::clamp(mid, low, top);
}

// ---- clock generator and DLL ----

// One DLL calibration at the programmed clock: true when it locked within
// the first 99 of 100 polls; *failed is the failed read's code, if any.
[[nodiscard]] bool DllLocks(Type type, Sensor* s, uint16_t* status, int32_t* failed) {
  for (uint32_t poll = 1; poll <= kEv76DllPolls; ++poll) {
    // The EV76C560 waits before each read and the EV76C570 after it, so on the latter a lock seen
    // at the first poll still costs one wait.
    if (type == Type::k560) Sleep(20);
    const int32_t read = ReadFpga(s, kEv76FpgaDllStatus, status);
    if (read != 0) {
      *failed = read;
      return false;
    }
    if (type == Type::k570) Sleep(10);
    // All four low bits count: a status ending in E is locked, one ending in F is not. A lock
    // first seen at the last poll is treated as a failure.
    if (poll < kEv76DllPolls && (*status & kDllLockMask) == kDllLocked) return true;
  }
  return false;
}

// Programs the clock mode, the generator and the DLL, in that order. It does not store the clock,
// so callers keep the sensor object in step themselves.
[[nodiscard]] int32_t SetClock(Type type, Sensor* s, int32_t on, uint32_t clock) {
  // Callers pass 0 when the camera has no programmable generator, and then no register is touched.
  if (on == 0) return kOk;
  const bool c560 = type == Type::k560;
  if (!c560) KV_LOG(KV_DL_FATAL, "Frequency %d\n", static_cast<int>(clock));
  const uint16_t mode = c560 && clock == kEv76C560MaxClock ? kClockModeTop : kClockModeNormal;
  // The mode goes out before the range check, so a refused clock has already changed this
  // register.
  if (const int32_t r = Write(s, kEv76ClockMode, mode); r != 0) return r;
  const uint32_t low = c560 ? kEv76C560MinClock : kEv76C570MinClock;
  const uint32_t top = c560 ? kEv76C560MaxClock : kEv76C570MaxClock;
  if (clock < low || clock > top) return kFpgaError;

  // The EV76C560 resets the generator and tries again, three times in all;
  // the EV76C570 tries once and carries on whatever the DLL did.
  const uint32_t attempts = c560 ? kEv76C560DllAttempts : 1;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // The high byte holds the clock less one: 80 MHz gives 79, or 0x4F, and the word 0x4F63. The
    // range check above must come first because of the subtraction and the byte-wide field.
    if (const int32_t r =
            Fpga(s, kEv76FpgaClockGenerator, static_cast<uint16_t>(((clock - 1) << 8) | 0x63));
        r != 0) {
      return r;
    }
    if (const int32_t r = Fpga(s, kEv76FpgaDllControl, kDllStart); r != 0) return r;
    uint16_t status = 0;
    int32_t failed = 0;
    if (DllLocks(type, s, &status, &failed)) return kOk;
    if (failed != 0) return failed;
    KV_LOG(KV_DL_FATAL, "Couldn't calibrate DLL %04X reset generator\n",
           static_cast<unsigned>(status));
    // The reset also follows the last attempt, so an EV76C570 that did not lock carries on after a
    // generator reset.
    if (const int32_t r = Fpga(s, kEv76FpgaDllControl, kGeneratorReset); r != 0) return r;
    Sleep(10);
  }
  return c560 ? kFpgaError : kOk;
}

// ---- exposure ----

[[nodiscard]] int32_t WriteExposure(Type type, Sensor* s, uint32_t t) {
  const uint32_t lt = LineTime(type, s, false);
  // Happens with a stored clock of 0, and protects the divisions below.
  if (lt == 0) return kInvalidArg;
  const uint64_t wanted = uint64_t{16} * t;
  // An exposure shorter than a line is raised to just over one line time, so that the count does
  // not round to 0. For a line time of 252 that is 15 * 16 + 16 = 256.
  uint64_t c = wanted >= lt ? wanted : uint64_t{lt / 16} * 16 + 16;
  c += lt / 2;
  // Half a line was added, so this rounds to the nearest. For 1000 microseconds and a line time of
  // 252, (16000 + 126) / 252 gives 63 lines, which last 992 microseconds.
  const uint64_t lines = c / lt;
  if (lines > kEv76MaxExposureLines) return kInvalidArg;
  if (const int32_t r = Write(s, kEv76Exposure, static_cast<uint16_t>(lines)); r != 0) return r;
  KV_LOG(KV_DL_TRACE, "Set Exposure: %d lines\n", static_cast<int>(lines));
  // Recorded only after the register write succeeded, so a failed write leaves the old figures.
  // The values are the real exposure and the line time in whole microseconds, followed by a figure
  // for 0x7FFF lines.
  SetExposureInfo(s, static_cast<uint32_t>((lines * lt) >> 4), lt >> 4,
                  static_cast<uint32_t>(((uint64_t{lt} * 0x7FFF) >> 3) & 0xFFFFFFF));
  if (type == Type::k560) SetRowTime(s, lt / 16);
  return kOk;
}

// The stored exposure again (after a change of the line time).
[[nodiscard]] int32_t ReapplyExposure(Type type, Sensor* s) {
  const uint32_t t = GetExposureUs(s);
  if (t > kEv76MaxExposureUs) return kInvalidArg;
  return WriteExposure(type, s, t);
}

[[nodiscard]] int32_t SetExposure(Type type, Sensor* s, uint32_t t) {
  if (t > kEv76MaxExposureUs) return kInvalidArg;
  return WriteExposure(type, s, t);
}

// ---- gain ----

struct CoarseStep {
  float from;
  uint16_t code;
  uint8_t minimum_fine;  // EV76C560 only
  float divisor;
};
// Ordered from the largest threshold down, because SetGain takes the first step that x reaches.
// Sorted otherwise, a high gain would stop at a small step.
constexpr CoarseStep kCoarseSteps[] = {
    {8.0f, 0x600, 22, 8.0f}, {6.0f, 0x500, 22, 6.0f}, {4.0f, 0x400, 10, 4.0f},
    {3.0f, 0x300, 6, 3.0f},  {2.0f, 0x200, 0, 2.0f},  {1.5f, 0x100, 0, 1.5f},
};

// integer part of (x / d - 1) x 64, 0 when negative.
[[nodiscard]] uint16_t FineOf(float x, float d) {
  const auto f = static_cast<int32_t>((x / d - 1.0f) * 64.0f);
  return static_cast<uint16_t>(f < 0 ? 0 : f);
}

// Splits the gain into a coarse step and a fine part and writes both as one word. On the EV76C570
// a gain of 5 takes coarse 0x400, leaving 1.25 and a fine part of 16, so 0x410 is written.
[[nodiscard]] int32_t SetGain(Type type, Sensor* s, float g) {
  const bool c560 = type == Type::k560;
  // The EV76C560 gain is first mapped to the scale of the step table: 4.0 becomes about 3.256.
  float x = c560 ? g / 1.337f + 0.264f : g;
  if (x > 127.0f) return Write(s, kEv76Gain, kGainTop);

  uint16_t coarse = 0;
  uint16_t minimum = 0;
  for (const CoarseStep& step : kCoarseSteps) {
    if (x >= step.from) {
      coarse = step.code;
      minimum = c560 ? step.minimum_fine : 0;
      x /= step.divisor;
      break;
    }
  }
  // The EV76C570 takes its fine thresholds slightly below the powers of two.
  const float eight = c560 ? 8.0f : 7.95f;
  const float four = c560 ? 4.0f : 3.98f;
  const float two = c560 ? 2.0f : 1.99f;
  uint16_t fine = 0;
  if (x > 15.875f) {
    fine = 0xFF;
  } else if (x >= eight) {
    fine = FineOf(x, 8.0f) | 0xC0;
  } else if (x >= four) {
    fine = FineOf(x, 4.0f) | 0x80;
  } else if (x >= two) {
    fine = FineOf(x, 2.0f) | 0x40;
  } else if (x >= 1.0f) {
    fine = static_cast<uint16_t>(static_cast<int32_t>((x - 1.0f) * 64.0f));
    // The minimum is merged bit by bit. For an EV76C560 gain of 4.0 the remainder is 1.085 and the
    // fine part 5; merged with the minimum 6 it becomes 7, and the word is 0x307.
    if (fine < minimum) fine |= minimum;
  } else {
    // Reached only if no coarse step was taken, since a step leaves at least 1. The minimum is
    // then 0, so a gain this low writes 0.
    fine = minimum;
  }
  return Write(s, kEv76Gain, static_cast<uint16_t>(coarse | (fine & 0xFF)));
}

// ---- enable ----

void RebuildCapabilities(Sensor* s) {
  uint16_t design = 0;
  (void)ReadFpga(s, kEv76FpgaDataPath, &design);
  // Cleared first so that capabilities found by an earlier enable do not linger.
  ClearCapabilities(s);
  if ((design & 0x0100) != 0) SetCapability(s, 0);
  if ((design & 0x0200) != 0) SetCapability(s, 1);
  if ((design & 0x1000) != 0) SetCapability(s, 4);
  if ((design & 0x8000) != 0) SetCapability(s, 7);
  uint16_t features = 0;
  (void)ReadFpga(s, kEv76FpgaFeatures, &features);
  if ((features & 0x01) != 0) SetCapability(s, 8);
  if ((features & 0x02) != 0) SetCapability(s, 9);
}

// Writes the rows of one block of an upload with the column's values.
[[nodiscard]] int32_t RunBlock(Sensor* s, const SAL_KitProgram& program, uint32_t key, uint32_t column) {
  for (uint32_t row = 0; row < program.row_count; ++row) {
    if (program.rows[row].key != key) continue;
    const auto value = static_cast<uint16_t>(SAL_Kit_ProgramWord(&program, row, column));
    if (const int32_t r = Write(s, program.rows[row].address, value); r != 0) return r;
  }
  return kOk;
}

// Brings the sensor up: reset released, clock set, control word written, then the upload block by
// block. Any later failure returns at once and leaves the sensor partly programmed.
[[nodiscard]] int32_t EnableSensor(Type type, Sensor* s) {
  const bool c560 = type == Type::k560;
  RebuildCapabilities(s);
  (void)Fpga(s, kEv76FpgaSensorReset, kResetReleased);
  uint16_t generator = 0;
  if (const int32_t r = ReadFpga(s, kEv76FpgaDllStatus, &generator); r != 0) return r;
  const uint32_t clock = GetSensorClock(s);
  // A DLL status of zero is taken to mean a fixed clock, and SetClock then does nothing.
  if (const int32_t r = SetClock(type, s, generator != 0, clock); r != 0) return r;

  uint16_t data_path = 0;
  if (ReadFpga(s, kEv76FpgaDataPath, &data_path) != 0) return SAL_RET_WRITE_ERROR;
  const bool eight_bit_control = (data_path & kDataPathEightBitControl) != 0;
  const uint16_t control = eight_bit_control ? (c560 ? 0x6348 : 0x6359) : 0x634B;
  if (const int32_t r = Write(s, kEv76Control, control); r != 0) return r;

  // The EV76C570 needs no further writes between its blocks, only the pause.
  if (!c560) {
    if (const int32_t r = RunBlock(s, EV76C570_Enable, 0, 0); r != 0) return r;
    Sleep(10);
    return RunBlock(s, EV76C570_Enable, 1, 0);
  }

  const uint32_t column = IsSensorVariant72(s) ? kEv76C560Variant72Column : kEv76C560StandardColumn;
  if (const int32_t r = RunBlock(s, EV76C560_Enable, 0, column); r != 0) return r;
  // The black-level pair: the default unless only some calibration values
  // are set.
  uint16_t r65 = 0x9730;
  uint16_t r70 = 0x300;
  if (AnyCalibValueSet(s) && !AllCalibValuesSet(s)) {
    r65 = 0x9703;
    r70 = IsSensorVariant72(s) || GetHardwareInfoWord(s) < 5 ? 0x300 : 0x200;
  }
  // These two writes and the clock mode further down sit between particular blocks, so they cannot
  // be moved in front of the upload or behind it without changing the sequence.
  if (const int32_t r = Write(s, 65, r65); r != 0) return r;
  if (const int32_t r = Write(s, 70, r70); r != 0) return r;
  if (const int32_t r = RunBlock(s, EV76C560_Enable, 1, column); r != 0) return r;
  // A camera with a fixed clock runs at the top clock, so it gets the top mode whatever clock is
  // stored.
  const uint16_t mode =
      generator != 0 && clock != kEv76C560MaxClock ? kClockModeNormal : kClockModeTop;
  if (const int32_t r = Write(s, kEv76ClockMode, mode); r != 0) return r;
  Sleep(10);
  return RunBlock(s, EV76C560_Enable, 2, column);
}

// ---- sensor and stream control ----

[[nodiscard]] int32_t StartStream(Sensor* s) {
  (void)RequestStreamStart(s);
  // The stream is requested before the FPGA starts sending; StopStream goes the opposite way. The
  // result here is that of the FPGA write alone, and a failed request is not reported.
  return Fpga(s, kEv76FpgaDataPath, kDataPathStart);
}

[[nodiscard]] int32_t StopStream(Sensor* s) {
  (void)Fpga(s, kEv76FpgaDataPath, 0);
  // The request is made even if the FPGA write failed, and its result is the one returned.
  return RequestStreamStop(s);
}

// Chooses the readout value and the FPGA acquisition mode from the trigger settings. The sequencer
// is written last, after the FPGA has been set up.
[[nodiscard]] int32_t StartSensor(Type type, Sensor* s) {
  if (type == Type::k560) {
    uint16_t data_path = 0;
    // The value read is not used. The read only makes the start fail before anything has been
    // written if the FPGA does not answer.
    if (const int32_t r = ReadFpga(s, kEv76FpgaDataPath, &data_path); r != 0) return r;
  }
  const bool frame_rate = IsFrameRateMode(s) != 0;
  const int32_t selector = GetTriggerSelector(s);
  uint16_t value = 0;
  uint16_t acquisition = 0;
  if (Triggered(s)) {
    if (type == Type::k570 && selector == kSelectorBurst) {
      // The burst readout's own timing.
      constexpr uint16_t kBurstSetup[][2] = {{71, 0x76F}, {72, 0xEFED}, {78, 0}};
      for (const auto& w : kBurstSetup) {
        if (const int32_t r = Write(s, w[0], w[1]); r != 0) return r;
      }
      value = frame_rate ? kReadoutBurstFrameRate : kReadoutBurst;
    } else {
      // The frame rate mode and selector 0 take the single readout. Without a trigger, the frame
      // rate mode alone decides.
      value = !frame_rate && selector != 0 ? kReadoutFreeRun : kReadoutSingle;
    }
    // A triggered camera starts with acquisition off; SetSoftwareTrigger turns it on later, for
    // one frame or continuously.
    acquisition = kAcqStop;
  } else {
    value = frame_rate ? kReadoutSingle : kReadoutFreeRun;
    acquisition = kAcqContinuous;
  }
  if (const int32_t r = Fpga(s, kEv76FpgaAcquisition, acquisition); r != 0) return r;
  if (const int32_t r = Fpga(s, kEv76FpgaStart, kSensorStartValue); r != 0) return r;
  return Write(s, kEv76Sequencer, value);
}

// Ends acquisition first so that no new frame begins, then takes the readout bits out of the
// sequencer and waits for the frame in progress.
[[nodiscard]] int32_t StopSensor(Type type, Sensor* s) {
  (void)Fpga(s, kEv76FpgaAcquisition, kAcqStop);
  uint16_t sequencer = 0;
  if (const int32_t r = ReadSensor(s, kEv76Sequencer, &sequencer); r != 0) return r;
  const uint16_t mask = type == Type::k560 ? kStopMask560 : kStopMask570;
  // Read, masked and written back so that unrelated sequencer bits survive: 0x144 alone becomes 0.
  if (const int32_t r = Write(s, kEv76Sequencer, sequencer & mask); r != 0) return r;
  // The readout stops at the end of the frame it is in: wait for the busy
  // bit to clear. The last poll's answer is not taken.
  bool idle = false;
  for (uint32_t poll = 1; poll <= kEv76BusyPolls; ++poll) {
    uint16_t status = 0;
    if (const int32_t r = ReadSensor(s, kEv76Status, &status); r != 0) return r;
    Sleep(10);
    if (poll < kEv76BusyPolls && (status & kStatusBusy) == 0) {
      idle = true;
      break;
    }
  }
  // A timeout returns here, before the EV76C570 registers below are put back.
  if (!idle) return kFpgaError;
  // Done after any EV76C570 stop that reached idle, whether or not a burst was running. Failures
  // of these writes do not fail the stop.
  if (type == Type::k570) {
    // Back to the values the burst start changed.
    (void)Write(s, 70, 0x4300);
    (void)Write(s, 71, 0x36F);
    (void)Write(s, 72, 0xFFFD);
    (void)Write(s, 78, 0xA0B9);
  }
  return kOk;
}

[[nodiscard]] int32_t SetSoftwareTrigger(Type type, Sensor* s, int32_t flag) {
  const int32_t selector = GetTriggerSelector(s);
  const bool continuous = selector == kSelectorExposureActive || selector == kSelectorBurstActive ||
                          (type == Type::k570 && selector == kSelectorBurst);
  // The flag acts as a level here: nonzero runs acquisition until a call with 0 stops it. The same
  // selectors with another trigger kind fall through to the single frame below.
  if (continuous && GetTriggerKind(s) == kSalTriggerSoftware) {
    const uint16_t acquisition = flag != 0 ? kAcqContinuous : kAcqStop;
    return Fpga(s, kEv76FpgaAcquisition, acquisition) != 0 ? kFpgaError : kOk;
  }
  // For single frames only the call with a nonzero flag counts; releasing the trigger has nothing
  // to undo.
  if (flag == 0) return kOk;
  uint16_t trigger = 0;
  if (ReadFpga(s, kEv76FpgaTrigger, &trigger) != 0) return kFpgaError;
  // The request is refused, not queued, so the caller has to ask again once the frame is over.
  if ((trigger & kFrameBusy) != 0) return kBusy;
  return Fpga(s, kEv76FpgaAcquisition, kAcqOneFrame) != 0 ? kFpgaError : kOk;
}

// ---- data rate ----

[[nodiscard]] int32_t SetDataRate(Type type, Sensor* s, int32_t limit_on, uint32_t bytes_per_second) {
  const bool c560 = type == Type::k560;
  const uint32_t current = GetSensorClock(s);
  if (c560) {
    KV_LOG(KV_DL_FATAL, "Frequency %d %x\n", static_cast<int>(current),
           static_cast<unsigned>(current - 1));
    KV_LOG(KV_DL_FATAL, "Enabled %d bandwidth %d\n", static_cast<int>(limit_on),
           static_cast<int>(bytes_per_second));
  }
  const uint32_t top = c560 ? kEv76C560MaxClock : kEv76C570MaxClock;
  // 125000 bytes per second are 1 Mbit/s, so a limit of 100000000 bytes per second becomes 800.
  const uint32_t target = limit_on != 0 ? FindClock(type, s, bytes_per_second / 125000,
                                                    static_cast<uint32_t>(GetTransportBits(s)))
                                        : top;
  // No register is touched, so a repeated call with the same outcome costs nothing and does not
  // disturb a running camera.
  if (target == current) return kOk;
  // Preset to 1 because the read error is ignored; a read that leaves it alone counts as a
  // programmable clock.
  uint16_t generator = 1;
  (void)ReadFpga(s, kEv76FpgaDllStatus, &generator);
  if (!c560) {
    if (generator == 0) {
      // A fixed clock: the camera runs at the top clock whatever is asked.
      SetSensorClock(s, top);
      return kOk;
    }
    SetSensorClock(s, target);
    // The EV76C570 path ends here and reports the result of SetClock, without writing line length
    // or exposure.
    return SetClock(type, s, 1, target);
  }
  if (generator != 0) {
    // Stored before LineTime and ReapplyExposure run, because both read the clock from the sensor
    // object. They run even when SetClock fails.
    SetSensorClock(s, target);
    (void)SetClock(type, s, 1, target);
  } else {
    SetSensorClock(s, top);
  }
  (void)LineTime(type, s, true);
  return ReapplyExposure(type, s);
}

// ---- geometry ----

[[nodiscard]] int32_t SetOffsetX(Type type, Sensor* s, uint32_t x) {
  // Added in 64 bits, so a huge x cannot wrap around and pass the check.
  if (uint64_t{x} + GetWidth(s) > GetMaxWidth(s)) return kInvalidArg;
  if (type == Type::k560) {
    if (const int32_t r = Write(s, kEv76ColumnCount, static_cast<uint16_t>(GetWidth(s) * HSkip(s)));
        r != 0) {
      return r;
    }
  }
  // The start column is in sensor columns and x in output columns: a start of 16, a skip of 2 and
  // x = 10 give column 36.
  return Write(s, kEv76FirstColumn, static_cast<uint16_t>(GetHStart(s) + HSkip(s) * x));
}

[[nodiscard]] int32_t SetOffsetY(Type type, Sensor* s, uint32_t y) {
  if (uint64_t{y} + GetHeight(s) > GetMaxHeight(s)) return kInvalidArg;
  if (type == Type::k560) {
    if (const int32_t r = Write(s, kEv76RowCount, static_cast<uint16_t>(GetHeight(s) * VSkip(s)));
        r != 0) {
      return r;
    }
  }
  return Write(s, kEv76FirstRow, static_cast<uint16_t>(GetVStart(s) + VSkip(s) * y));
}

// A new width changes the line length, and with it the number of lines that make up the stored
// exposure, so both are written again.
[[nodiscard]] int32_t SetWidth(Type type, Sensor* s, uint32_t w) {
  if (uint64_t{GetOffsetX(s)} + w > GetMaxWidth(s)) return kInvalidArg;
  if (const int32_t r = Write(s, kEv76ColumnCount, static_cast<uint16_t>(HSkip(s) * w)); r != 0) {
    return r;
  }
  if (type == Type::k560) {
    if (const int32_t r = Write(s, kEv76FirstColumn,
                                static_cast<uint16_t>(GetHStart(s) + GetOffsetX(s) * HSkip(s)));
        r != 0) {
      return r;
    }
  }
  // Must come before LineTime, which uses the current width on the EV76C570. A failed write above
  // leaves the old width stored.
  StoreWidth(s, w);
  (void)LineTime(type, s, true);
  return ReapplyExposure(type, s);
}

// Line time does not depend on the height, so unlike SetWidth this does not write the line length.
[[nodiscard]] int32_t SetHeight(Type type, Sensor* s, uint32_t h) {
  if (uint64_t{GetOffsetY(s)} + h > GetMaxHeight(s)) return kInvalidArg;
  if (const int32_t r = Write(s, kEv76RowCount, static_cast<uint16_t>(VSkip(s) * h)); r != 0) {
    return r;
  }
  if (type == Type::k560) {
    if (const int32_t r =
            Write(s, kEv76FirstRow, static_cast<uint16_t>(GetVStart(s) + GetOffsetY(s) * VSkip(s)));
        r != 0) {
      return r;
    }
  }
  StoreHeight(s, h);
  return ReapplyExposure(type, s);
}

// ---- the rest ----

[[nodiscard]] int32_t ApplyCalibration(Sensor* s) {
  const uint32_t k = GetBlackLevelBase(s);
  // The base must not exceed 127, since 127 - k is unsigned. With a base of 27 and half a second
  // the offset is 27 + 50 = 77, and 77 * 256 = 0x4D00 is written.
  const uint64_t offset = k + uint64_t{127 - k} * GetExposureUs(s) / 1000000;
  return Write(s, kEv76BlackOffset, static_cast<uint16_t>(offset * 256));
}

// Rebuilds the whole readout word from the stored settings, so it has to run after one of them
// changes. A colour sensor without flips and with option 0 gets 0xEC0.
[[nodiscard]] int32_t ApplyMirror(Sensor* s) {
  uint16_t mode = kMirrorBase | (GetReadoutOption(s) & 0xF);
  if (IsHorizontalFlip(s) == 0) mode |= kMirrorNoHorizontalFlip;
  if (IsVerticalFlip(s) == 0) mode |= kMirrorNoVerticalFlip;
  if (IsColor(s) != 0) mode |= kMirrorColour;
  return Write(s, kEv76ReadoutMode, mode);
}

[[nodiscard]] int32_t SetBinning(Sensor* s, const uint8_t* factors) {
  if (factors == nullptr) return kInvalidArg;
  // Expects four factors. If one of them differs from 1 the same subsampled value is written,
  // whatever the factor is.
  const bool plain = factors[0] == 1 && factors[1] == 1 && factors[2] == 1 && factors[3] == 1;
  return Write(s, kEv76Subsampling, plain ? 0 : kSubsampled);
}

[[nodiscard]] int32_t SetBitDepth(Sensor* s, uint32_t bits) {
  switch (bits) {
    case 8:
      return Fpga(s, kEv76FpgaOutputFormat, 0x11);
    case 10:
      return Fpga(s, kEv76FpgaOutputFormat, 2);
    // Other depths are refused before anything is written.
    default:
      return kInvalidArg;
  }
}

// Works out the frame rates and, despite reading like a query, also programs the frame length. It
// should run again after exposure, height or trigger settings change.
[[nodiscard]] int32_t GetFrameRateLimits(Type type, Sensor* s, float* rate, float* max_rate) {
  const uint32_t lt = LineTime(type, s, false);
  const uint32_t e = lt == 0 ? 0 : static_cast<uint32_t>(uint64_t{GetExposureUs(s)} * 16 / lt);
  const uint32_t n = GetHeight(s) + kFrameExtraLines;
  const bool triggered = Triggered(s);
  uint32_t frame_lines = 0;
  if (triggered) {
    // With a trigger, exposure and readout follow one another, so their lines add up.
    frame_lines = e + n;
  } else {
    // In free run they overlap, so the longer one decides. With 1024 rows n is 1036, and an
    // exposure of 634 lines leaves the frame at 1036.
    frame_lines = e + 1 >= n ? e + 1 : n;
  }
  const int32_t written = Write(s, kEv76FrameLength, static_cast<uint16_t>(frame_lines));

  const float t = static_cast<float>(lt);
  // 1.6e7 is one second in sixteenths of a microsecond. For n = 1036 and a line time of 252 the
  // maximum is about 61.3 frames per second.
  const float maximum = lt == 0 ? 0.0f : 1.6e7f / (static_cast<float>(n) * t);
  float current = maximum;
  if (IsFrameRateMode(s) != 0 || (triggered && GetTriggerSelector(s) == 0)) {
    // Exposure and readout in sequence, plus a fixed 13 microseconds (208 sixteenths). With 634
    // exposure lines in the example above, the rate falls to about 38.
    current = 1.6e7f / (t * static_cast<float>(e + n) + 208.0f);
  } else if (n < e) {
    current = 1.6e7f / (t * static_cast<float>(e));
  }
  // Either pointer may be null, and both rates are delivered even when the frame length write
  // failed.
  if (rate != nullptr) *rate = current;
  if (max_rate != nullptr) *max_rate = maximum;
  // A frame length the camera refused leaves the frame of the limits before:
  // answered on both types.
  return written;
}

// Declared ahead because the exported initialisers call it, while its body needs the handlers that
// the macro below generates.
void InitHandlers(SAL_w5API_Handlers* h, Type type);

}  // namespace

// Hands out the same table that EnableSensor plays, not a copy, so the caller must not free it.
const SAL_KitProgram* SAL_ZK_EV76C560_EnableProgram() { return &EV76C560_Enable; }
const SAL_KitProgram* SAL_ZK_EV76C570_EnableProgram() { return &EV76C570_Enable; }

extern "C" {

void SAL_w5API_InitEV76C560Handlers(SAL_w5API_Handlers* h) { InitHandlers(h, Type::k560); }
void SAL_w5API_InitEV76C570Handlers(SAL_w5API_Handlers* h) { InitHandlers(h, Type::k570); }

// The exported handlers of one type: each hands its type to the shared
// implementation.
#define EV76_TYPE_HANDLERS(NAME, TYPE) \
int32_t SAL_ZK_##NAME##_Reserved(SAL_w5API_Sensor*) { return kOk; } \
int32_t SAL_ZK_##NAME##_GetMaxROIIndex(SAL_w5API_Sensor*) { return kOk; } \
int32_t SAL_ZK_##NAME##_EnableSensor(SAL_w5API_Sensor* s) { return EnableSensor(Type::TYPE, s); } \
int32_t SAL_ZK_##NAME##_DisableDevice(SAL_w5API_Sensor* s) { \
  return Fpga(s, kEv76FpgaSensorReset, kResetHeld); \
} \
int32_t SAL_ZK_##NAME##_DisableSensor(SAL_w5API_Sensor* s) { \
  return Fpga(s, kEv76FpgaSensorReset, kResetHeld); \
} \
int32_t SAL_ZK_##NAME##_StartStream(SAL_w5API_Sensor* s) { return StartStream(s); } \
int32_t SAL_ZK_##NAME##_StopStream(SAL_w5API_Sensor* s) { return StopStream(s); } \
int32_t SAL_ZK_##NAME##_StartSensor(SAL_w5API_Sensor* s) { return StartSensor(Type::TYPE, s); } \
int32_t SAL_ZK_##NAME##_StopSensor(SAL_w5API_Sensor* s, int32_t) { \
  return StopSensor(Type::TYPE, s); \
} \
int32_t SAL_ZK_##NAME##_SetExposure(SAL_w5API_Sensor* s, uint32_t t) { \
  return SetExposure(Type::TYPE, s, t); \
} \
int32_t SAL_ZK_##NAME##_SetGain(SAL_w5API_Sensor* s, float g) { return SetGain(Type::TYPE, s, g); } \
int32_t SAL_ZK_##NAME##_SetDataRate(SAL_w5API_Sensor* s, int32_t limit_on, uint32_t bandwidth) { \
  return SetDataRate(Type::TYPE, s, limit_on, bandwidth); \
} \
int32_t SAL_ZK_##NAME##_SetSoftwareTrigger(SAL_w5API_Sensor* s, int32_t flag) { \
  return SetSoftwareTrigger(Type::TYPE, s, flag); \
} \
int32_t SAL_ZK_##NAME##_SetOffsetX(SAL_w5API_Sensor* s, uint32_t x, uint32_t) { \
  return SetOffsetX(Type::TYPE, s, x); \
} \
int32_t SAL_ZK_##NAME##_SetOffsetY(SAL_w5API_Sensor* s, uint32_t y, uint32_t) { \
  return SetOffsetY(Type::TYPE, s, y); \
} \
int32_t SAL_ZK_##NAME##_SetWidth(SAL_w5API_Sensor* s, uint32_t w) { \
  return SetWidth(Type::TYPE, s, w); \
} \
int32_t SAL_ZK_##NAME##_SetHeight(SAL_w5API_Sensor* s, uint32_t h, uint32_t) { \
  return SetHeight(Type::TYPE, s, h); \
} \
int32_t SAL_ZK_##NAME##_ApplyCalibration(SAL_w5API_Sensor* s) { return ApplyCalibration(s); } \
int32_t SAL_ZK_##NAME##_ApplyMirror(SAL_w5API_Sensor* s) { return ApplyMirror(s); } \
int32_t SAL_ZK_##NAME##_SetBinning(SAL_w5API_Sensor* s, const uint8_t* factors) { \
  return SetBinning(s, factors); \
} \
int32_t SAL_ZK_##NAME##_SetBitDepth(SAL_w5API_Sensor* s, uint32_t bits) { \
  return SetBitDepth(s, bits); \
} \
int32_t SAL_ZK_##NAME##_GetFrameRateLimits(SAL_w5API_Sensor* s, float* rate, float* max_rate) { \
  return GetFrameRateLimits(Type::TYPE, s, rate, max_rate); \
} \
uint32_t SAL_ZK_##NAME##_GetLineTime(SAL_w5API_Sensor* s, int32_t write) { \
  return LineTime(Type::TYPE, s, write != 0); \
} \
int32_t SAL_ZK_##NAME##_WriteExposure(SAL_w5API_Sensor* s, uint32_t t) { \
  return WriteExposure(Type::TYPE, s, t); \
} \
int32_t SAL_ZK_##NAME##_SetClock(SAL_w5API_Sensor* s, int32_t on, uint32_t clock) { \
  return SetClock(Type::TYPE, s, on, clock); \
} \
uint32_t SAL_ZK_##NAME##_GetDataRate(SAL_w5API_Sensor* s, uint32_t clock, uint32_t columns, \
                                     uint32_t rows, uint32_t bits) { \
  return DataRate(Type::TYPE, s, clock, columns, rows, bits); \
} \
uint32_t SAL_ZK_##NAME##_FindClock(SAL_w5API_Sensor* s, uint32_t mbps, uint32_t bits) { \
  return FindClock(Type::TYPE, s, mbps, bits); \
}

// Each expansion defines the full set of exported functions for one type. The last five, from
// GetLineTime to FindClock, are reached by name only, as InitHandlers does not enter them in the
// table.
EV76_TYPE_HANDLERS(EV76C560, k560)  // type 2
EV76_TYPE_HANDLERS(EV76C570, k570)  // type 4
#undef EV76_TYPE_HANDLERS

}  // extern "C"

namespace {

// Fills the caller's table with one type's handlers; a null table is ignored. A new handler has to
// be added to the macro and to both lists below, or one type keeps whatever its entry held before.
void InitHandlers(SAL_w5API_Handlers* h, Type type) {
  if (h == nullptr) return;
  if (type == Type::k560) {
    h->Reserved = SAL_ZK_EV76C560_Reserved;
    h->EnableSensor = SAL_ZK_EV76C560_EnableSensor;
    h->DisableDevice = SAL_ZK_EV76C560_DisableDevice;
    h->DisableSensor = SAL_ZK_EV76C560_DisableSensor;
    h->StartStream = SAL_ZK_EV76C560_StartStream;
    h->StopStream = SAL_ZK_EV76C560_StopStream;
    h->StartSensor = SAL_ZK_EV76C560_StartSensor;
    h->StopSensor = SAL_ZK_EV76C560_StopSensor;
    h->SetExposure = SAL_ZK_EV76C560_SetExposure;
    h->SetGain = SAL_ZK_EV76C560_SetGain;
    h->SetDataRate = SAL_ZK_EV76C560_SetDataRate;
    h->SetSoftwareTrigger = SAL_ZK_EV76C560_SetSoftwareTrigger;
    h->SetOffsetX = SAL_ZK_EV76C560_SetOffsetX;
    h->SetOffsetY = SAL_ZK_EV76C560_SetOffsetY;
    h->SetWidth = SAL_ZK_EV76C560_SetWidth;
    h->SetHeight = SAL_ZK_EV76C560_SetHeight;
    h->GetMaxROIIndex = SAL_ZK_EV76C560_GetMaxROIIndex;
    h->ApplyCalibration = SAL_ZK_EV76C560_ApplyCalibration;
    h->ApplyMirror = SAL_ZK_EV76C560_ApplyMirror;
    h->SetBinning = SAL_ZK_EV76C560_SetBinning;
    h->SetBitDepth = SAL_ZK_EV76C560_SetBitDepth;
    h->GetFrameRateLimits = SAL_ZK_EV76C560_GetFrameRateLimits;
    return;
  }
  h->Reserved = SAL_ZK_EV76C570_Reserved;
  h->EnableSensor = SAL_ZK_EV76C570_EnableSensor;
  h->DisableDevice = SAL_ZK_EV76C570_DisableDevice;
  h->DisableSensor = SAL_ZK_EV76C570_DisableSensor;
  h->StartStream = SAL_ZK_EV76C570_StartStream;
  h->StopStream = SAL_ZK_EV76C570_StopStream;
  h->StartSensor = SAL_ZK_EV76C570_StartSensor;
  h->StopSensor = SAL_ZK_EV76C570_StopSensor;
  h->SetExposure = SAL_ZK_EV76C570_SetExposure;
  h->SetGain = SAL_ZK_EV76C570_SetGain;
  h->SetDataRate = SAL_ZK_EV76C570_SetDataRate;
  h->SetSoftwareTrigger = SAL_ZK_EV76C570_SetSoftwareTrigger;
  h->SetOffsetX = SAL_ZK_EV76C570_SetOffsetX;
  h->SetOffsetY = SAL_ZK_EV76C570_SetOffsetY;
  h->SetWidth = SAL_ZK_EV76C570_SetWidth;
  h->SetHeight = SAL_ZK_EV76C570_SetHeight;
  h->GetMaxROIIndex = SAL_ZK_EV76C570_GetMaxROIIndex;
  h->ApplyCalibration = SAL_ZK_EV76C570_ApplyCalibration;
  h->ApplyMirror = SAL_ZK_EV76C570_ApplyMirror;
  h->SetBinning = SAL_ZK_EV76C570_SetBinning;
  h->SetBitDepth = SAL_ZK_EV76C570_SetBitDepth;
  h->GetFrameRateLimits = SAL_ZK_EV76C570_GetFrameRateLimits;
}

}  // namespace
