// The VITA1300 handlers (see the header). FPGA and sensor registers are
// 16 bits wide; every wait goes through Sleep, so a test thread's virtual
// clock makes the DLL, PLL and training polls instant.
#include "USB30/sensors/SAL_ZK_VITA1300.h"

#include <algorithm>

#include "USB30/sensors/SAL_ZK_Access.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/sensors/legacy_vita1300_programs.gen.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// The address rows and the value words are generated as separate arrays, so both are held to the
// same count; a row without its word would upload a wrong value.
static_assert(sizeof(VITA1300_Enable_rows) / sizeof(VITA1300_Enable_rows[0]) ==
                  kVitaEnableProgramWrites,
              "the enable program has 86 writes");
static_assert(sizeof(VITA1300_Enable_words) / sizeof(VITA1300_Enable_words[0]) ==
                  kVitaEnableProgramWrites,
              "one value per write");

namespace {

using sal_zk::ReadFpga;
using sal_zk::ReadSensor;
using sal_zk::WriteFpga;

constexpr int32_t kOk = SAL_RET_OK;
constexpr int32_t kInvalidArg = SAL_RET_INVALID_ARG;
// As a rule kSensorError reports a failed sensor register access and kFpgaError a failed FPGA
// register access or a lock or training that did not come.
constexpr int32_t kSensorError = SAL_RET_WRITE_ERROR;
constexpr int32_t kFpgaError = SAL_RET_IO_ERROR;
constexpr int32_t kBusy = SAL_RET_NOT_READY;

// FPGA register 2 (data path).
constexpr uint16_t kDataPathStart = 0x5B;
constexpr uint16_t kDataPathHalt = 3;
// FPGA register 3 (trigger control).
constexpr uint16_t kTriggerKeep = 0x1FFF;
// kTriggerKeep clears bits 13 to 15, so ApplyTriggerMode can simply add one of these modes: bit 13
// alone, or bits 13 and 15. Bit 14 is set on top for an inverted trigger.
constexpr uint16_t kTriggerEdge = 0x2000;
constexpr uint16_t kTriggerLevel = 0xA000;
constexpr uint16_t kTriggerNegative = 0x4000;
constexpr uint16_t kFrameBusy = 0x0100;
// FPGA register 4 (acquisition).
constexpr uint16_t kAcqStop = 0;
constexpr uint16_t kAcqOneFrame = 1;
constexpr uint16_t kAcqContinuous = 2;
// FPGA register 96 (sensor reset).
constexpr uint16_t kResetHeld = 0x11;
constexpr uint16_t kResetReleased = 0;
constexpr uint16_t kResetDisabled = 1;
// FPGA register 98 (sequencer).
constexpr uint16_t kSequencerKeep = 0x0FFF;
// Running differs from stopped by bit 15. StartSensor can OR its value in, but StopSensor has to
// clear the top four bits first, or bit 15 would survive.
constexpr uint16_t kSequencerStopped = 0x2000;
constexpr uint16_t kSequencerRunning = 0xA000;
constexpr uint16_t kExposureByPulse = 0x0100;
// FPGA register 104 (trigger path and skipping mode).
constexpr uint16_t kTriggerPathOn = 0x0001;
constexpr uint16_t kSkipModeBits = 0x0030;
constexpr uint16_t kSkipColour = 0x0030;
constexpr uint16_t kSkipMono = 0x0020;
// FPGA registers 33, 34, 105 and 106.
constexpr uint16_t kClockGenerator2Value = 0xF0;
constexpr uint16_t kDllLockMask = 0x000F;
// The low four bits must match exactly: bits 1 to 3 set and bit 0 clear, so a status of 0x000F
// does not count as locked.
constexpr uint16_t kDllLocked = 0x000E;
constexpr uint16_t kTrainingPrepare = 8;
constexpr uint16_t kTrainingGo = 1;
constexpr uint16_t kTrainingDone = 0x00F0;

// Sensor register 192 (sequencer control).
constexpr uint16_t kSeqOn = 0x0001;
constexpr uint16_t kSeqTriggered = 0x0010;
constexpr uint16_t kSeqBase = 0x0840;
constexpr uint16_t kSeqRunning = 0x0841;
constexpr uint16_t kSeqPulse = 0x0870;
constexpr uint16_t kSeqSubsample = 0x0080;
// The complement of 0x0841. Masking with this and then setting kSeqBase leaves bit 0 as the net
// loss, which stops the sequencer and keeps the mode bits.
constexpr uint16_t kSeqHaltKeep = 0xF7BE;
// Sensor register 206 (update control).
constexpr uint16_t kHoldExposure = 0x0008;
constexpr uint16_t kHoldGain = 0x0010;
// Both values have the two hold bits set and differ in bit 10. SetExposure and SetGain clear their
// own hold bit for the length of a change and then write the old word back.
constexpr uint16_t kUpdateTriggered = 0x073F;
constexpr uint16_t kUpdateFreeRun = 0x033F;

// Trigger selectors.
constexpr int32_t kSelectorExposureActive = 1;
constexpr int32_t kSelectorBurstStart = 2;
constexpr int32_t kSelectorBurstActive = 3;

// GetHDRSettings positions.
constexpr int kHdrSlopes = 0;
// The times and knees are percentages; SetExposure turns them into counts and 4-bit levels.
constexpr int kHdrT1 = 1;
constexpr int kHdrKnee1 = 2;
constexpr int kHdrT2 = 3;
constexpr int kHdrKnee2 = 4;

// Folds any failure into kSensorError, so callers can compare with kOk and return the result as it
// is.
[[nodiscard]] int32_t Sensor(SAL_w5API_Sensor* s, uint32_t reg, uint16_t value) {
  return sal_zk::SetSensorChecked(s, reg, value) != 0 ? kSensorError : kOk;
}

// The skipping factor: the larger of the two units (at least 1).
[[nodiscard]] uint32_t Skip(SAL_w5API_Sensor* s) { return std::max({GetHUnit(s), GetVUnit(s), 1u}); }

// Frame-rate mode is not covered here: a free-running camera paced by the period timer counts as
// untriggered, and StartSensor then sets it to continuous acquisition.
[[nodiscard]] bool Triggered(SAL_w5API_Sensor* s) {
  const int32_t kind = GetTriggerKind(s);
  return kind == kSalTriggerHardware || kind == kSalTriggerSoftware;
}

// The clock generator's setting for a sensor clock of clock MHz.
[[nodiscard]] uint16_t ClockGeneratorValue(uint32_t clock) {
  // The high byte is the clock minus 1 and the low byte is fixed: 40 MHz gives 39 = 0x27, so
  // 0x2763. The two fixed results follow the same form, for 62 MHz here and 25 MHz at the end.
  if (clock > kVitaMaxClock) return 0x3D63;
  if (clock >= kVitaMinClock) return static_cast<uint16_t>(((clock - 1) << 8) | 0x63);
  // Too low a clock is logged but not refused; the enable goes on with the lowest setting.
  KV_LOG(KV_DL_FATAL, "SAL_ZK_VITA1300_EnableSensor Error:Minimum freq reached");
  return 0x1863;
}

// Sensor register 256: the first and the last 8-pixel column block of the
// window [first, end) in sensor pixels.
[[nodiscard]] uint16_t ColumnWindow(uint32_t first, uint32_t end) {
  // The end is exclusive, hence the minus 1 for the last block. A window from 16 to 656 gives
  // blocks 2 and 81, so 0x5102.
  return static_cast<uint16_t>((((end >> 3) - 1) << 8) | ((first >> 3) & 0xFF));
}

// `checked` is the value whose sensor pixels must be a multiple of 16 (the
// one the caller changes).
[[nodiscard]] int32_t WriteColumns(SAL_w5API_Sensor* s, uint32_t offset, uint32_t width, uint32_t checked) {
  // Offset, width and the limit are in output pixels; the factor d turns them into sensor pixels
  // just for the multiple-of-16 test and the register. A width of 8 passes with d = 2 and is
  // refused with d = 1.
  const uint32_t d = Skip(s);
  if ((checked * d) % 16 != 0 || offset + width > GetMaxWidth(s)) return kInvalidArg;
  return Sensor(s, kVitaColumnWindow, ColumnWindow(offset * d, (offset + width) * d));
}

// The range is tested before the first write, so a refused window leaves both row registers as
// they were. The last row is inclusive: offset 0 and height 1024 without skipping give rows 0 and
// 1023.
[[nodiscard]] int32_t WriteRows(SAL_w5API_Sensor* s, uint32_t offset, uint32_t height) {
  const uint32_t d = Skip(s);
  if (offset + height > GetMaxHeight(s)) return kInvalidArg;
  if (Sensor(s, kVitaFirstRow, static_cast<uint16_t>((offset * d) & 0x3FF)) != kOk) {
    return kSensorError;
  }
  return Sensor(s, kVitaLastRow, static_cast<uint16_t>(((offset + height) * d - 1) & 0x3FF));
}

// The divisor is the gain credited to the analog code; the digital gain supplies the rest. The
// table must stay in ascending order, because SetGain takes the last band whose start is not above
// the requested gain.
struct GainBand {
  float from;
  uint16_t analog;
  float divisor;
};
// Analog code and divisor of the digital gain, by the band the linear gain
// falls into (each band up to the next one's start).
constexpr GainBand kGainBands[] = {
    {0.66f, 0x1E3, 0.66f},  {0.7524f, 0xE3, 0.7524f}, {0.8778f, 0x63, 0.8778f},
    {1.0f, 0x1E2, 1.0f},    {1.14f, 0xE2, 1.14f},     {1.33f, 0x62, 1.33f},
    {1.6f, 0xA2, 1.6f},     {2.0f, 0x22, 2.0f},       {2.29f, 0xE1, 2.29f},
    {2.67f, 0x61, 2.67f},   {3.2f, 0xA1, 3.2f},       {4.0f, 0x21, 4.0f},
    {5.33f, 0xC1, 5.33f},   {8.0f, 0x41, 8.0f},
};

}  // namespace

const SAL_KitProgram* SAL_ZK_VITA1300_EnableProgram() { return &VITA1300_Enable; }

extern "C" {

// Slots not assigned here keep their contents, so the common handlers have to be filled in before
// this call; afterwards they would replace these.
void SAL_w5API_InitVITA1300Handlers(SAL_w5API_Handlers* h) {
  if (h == nullptr) return;
  h->Reserved = SAL_ZK_VITA1300_Reserved;
  h->EnableSensor = SAL_ZK_VITA1300_EnableSensor;
  h->DisableDevice = SAL_ZK_VITA1300_DisableDevice;
  h->DisableSensor = SAL_ZK_VITA1300_DisableSensor;
  h->StartStream = SAL_ZK_VITA1300_StartStream;
  h->StopStream = SAL_ZK_VITA1300_StopStream;
  h->StartSensor = SAL_ZK_VITA1300_StartSensor;
  h->StopSensor = SAL_ZK_VITA1300_StopSensor;
  h->ApplyTriggerMode = SAL_ZK_VITA1300_ApplyTriggerMode;
  h->SetExposure = SAL_ZK_VITA1300_SetExposure;
  h->SetGain = SAL_ZK_VITA1300_SetGain;
  h->SetDataRate = SAL_ZK_VITA1300_SetDataRate;
  h->SetSoftwareTrigger = SAL_ZK_VITA1300_SetSoftwareTrigger;
  h->SetOffsetX = SAL_ZK_VITA1300_SetOffsetX;
  h->SetOffsetY = SAL_ZK_VITA1300_SetOffsetY;
  h->SetWidth = SAL_ZK_VITA1300_SetWidth;
  h->SetHeight = SAL_ZK_VITA1300_SetHeight;
  h->GetMaxROIIndex = SAL_ZK_VITA1300_GetMaxROIIndex;
  h->ApplyCalibration = SAL_ZK_VITA1300_ApplyCalibration;
  h->ApplyMirror = SAL_ZK_VITA1300_ApplyMirror;
  h->SetBinning = SAL_ZK_VITA1300_SetBinning;
  h->SetBitDepth = SAL_ZK_VITA1300_SetBitDepth;
  h->GetFrameRateLimits = SAL_ZK_VITA1300_GetFrameRateLimits;
}

// These four slots need no hardware access for this sensor and just report success.
int32_t SAL_ZK_VITA1300_Reserved(SAL_w5API_Sensor*) { return kOk; }
int32_t SAL_ZK_VITA1300_GetMaxROIIndex(SAL_w5API_Sensor*) { return kOk; }
int32_t SAL_ZK_VITA1300_ApplyCalibration(SAL_w5API_Sensor*) { return kOk; }
int32_t SAL_ZK_VITA1300_ApplyMirror(SAL_w5API_Sensor*) { return kOk; }

// Brings the sensor up in a fixed order: clock, DLL lock, reset release, power-up registers, PLL
// check, register program, data-path training. A failed write or an exhausted poll returns at once
// and leaves the earlier steps in place. Streaming and the start of the sequencer are left to
// StartStream and StartSensor, and window, exposure and gain have to be written again afterwards.
int32_t SAL_ZK_VITA1300_EnableSensor(SAL_w5API_Sensor* s) {
  // Capabilities from the FPGA's design: 7 from register 2, 8-10 from 63.
  uint16_t design = 0;
  (void)ReadFpga(s, kVitaFpgaDataPath, &design);
  ClearCapabilities(s);
  if ((design & 0x8000) != 0) SetCapability(s, 7);
  uint16_t features = 0;
  (void)ReadFpga(s, kVitaFpgaFeatures, &features);
  if ((features & 0x01) != 0) SetCapability(s, 8);
  if ((features & 0x02) != 0) SetCapability(s, 9);
  if ((features & 0x10) != 0) SetCapability(s, 10);
  KV_LOG(KV_DL_TRACE, "SAL_ZK_VITA1300_EnableSensor ENABLE SENSOR\n");

  // The sensor is held in reset while its clock is set up, and is released below once the DLL has
  // locked.
  if (WriteFpga(s, kVitaFpgaSensorReset, kResetHeld) != kOk) return kFpgaError;
  const uint16_t generator = ClockGeneratorValue(GetSensorClock(s));
  if (WriteFpga(s, kVitaFpgaClockGenerator, generator) != kOk ||
      WriteFpga(s, kVitaFpgaClockGenerator2, kClockGenerator2Value) != kOk) {
    return kFpgaError;
  }

  // The DLL and the training polls share one budget.
  uint32_t budget = kVitaPollBudget;
  bool dll_read_failed = false;
  for (;;) {
    Sleep(50);
    uint16_t status = 0;
    // Holds the result of the latest poll, so an earlier failed read is forgotten once a later one
    // succeeds.
    dll_read_failed = ReadFpga(s, kVitaFpgaDllStatus, &status) != 0;
    KV_LOG(KV_DL_TRACE, "SAL_ZK_VITA1300_EnableSensor FB status %04X\n", status);
    Sleep(5);
    --budget;
    // The budget is tested before the status, so a lock seen on the very last poll still fails.
    // This also keeps the counter from entering the training loop at 0, where the decrement would
    // wrap to the largest unsigned value.
    if (budget == 0) {
      KV_LOG(KV_DL_FATAL, "SAL_ZK_VITA1300_EnableSensor Error: Couldn't lock DLL\n");
      return kFpgaError;
    }
    if ((status & kDllLockMask) == kDllLocked) break;
  }

  Sleep(1);
  if (WriteFpga(s, kVitaFpgaSensorReset, kResetReleased) != kOk) return kFpgaError;
  Sleep(1);

  // Written in this order; the first entry tells the sensor whether it is the colour or the mono
  // type.
  const uint16_t power_up[][2] = {
      {2, static_cast<uint16_t>(IsColor(s) != 0 ? 1 : 0)},
      {32, 0x2004}, {20, 0}, {17, 0x2113}, {26, 0x2280}, {27, 0x3D2D}, {8, 0}, {16, 3},
  };
  for (const auto& w : power_up) {
    if (Sensor(s, w[0], w[1]) != kOk) return kSensorError;
  }
  Sleep(10);

  uint16_t pll = 0;
  const bool pll_read_failed = ReadSensor(s, kVitaPllLock, &pll) != 0;
  // The lock is read once, not polled, so the 10 ms above are all the time the PLL gets. Any
  // nonzero value counts as locked.
  if (pll == 0) {
    KV_LOG(KV_DL_FATAL, "SAL_ZK_VITA1300_EnableSensor Error:PLLLOCK %d", 0);
    return kFpgaError;
  }

  const SAL_KitProgram& program = VITA1300_Enable;
  // Uploads column 0 of the program in row order and stops at the first write that fails.
  for (uint32_t row = 0; row < program.row_count; ++row) {
    if (Sensor(s, program.rows[row].address,
               static_cast<uint16_t>(SAL_Kit_ProgramWord(&program, row, 0))) != kOk) {
      return kSensorError;
    }
  }

  Sleep(10);
  if (WriteFpga(s, kVitaFpgaTrainingStart, kTrainingPrepare) != kOk) return kFpgaError;
  Sleep(1);
  if (WriteFpga(s, kVitaFpgaTrainingStart, kTrainingGo) != kOk) return kFpgaError;

  // Training runs on what the DLL polls left of the budget, so a slow lock shortens the time
  // allowed here.
  for (;;) {
    uint16_t status = 0;
    (void)ReadFpga(s, kVitaFpgaTrainingStatus, &status);
    KV_LOG(KV_DL_TRACE, "FB status %04X\n", status);
    --budget;
    Sleep(2);
    if (budget == 0) {
      KV_LOG(KV_DL_FATAL, "SAL_ZK_VITA1300_EnableSensor Error:Couldn't train data path %04X\n",
             status);
      return kFpgaError;
    }
    // All four bits 4 to 7 must be set: 0x00F3 ends the wait, 0x0070 does not.
    if ((status & kTrainingDone) == kTrainingDone) break;
  }

  if (Sensor(s, 128, 0x430A) != kOk) return kSensorError;
  uint16_t seq = 0;
  (void)ReadSensor(s, kVitaSequencerControl, &seq);
  if (Sensor(s, kVitaSequencerControl, seq | kSeqBase) != kOk) return kSensorError;
  // A failed status read that did not stop the bring-up is reported here, after the sensor has
  // been fully enabled.
  return dll_read_failed || pll_read_failed ? kSensorError : kOk;
}

// Works from the sensor outwards: the sequencer is halted first, then the sensor registers are
// cleared, and last the FPGA data path is shut and the reset set. If a sensor write fails, the
// function returns before the FPGA is touched.
int32_t SAL_ZK_VITA1300_DisableDevice(SAL_w5API_Sensor* s) {
  KV_LOG(KV_DL_TRACE, "DISABLE SENSOR\n");
  uint16_t seq = 0;
  (void)ReadSensor(s, kVitaSequencerControl, &seq);
  if (Sensor(s, kVitaSequencerControl, (seq & kSeqHaltKeep) | kSeqBase) != kOk) {
    return kSensorError;
  }
  for (uint32_t reg : {112u, 48u, 40u, 72u, 64u}) {
    if (Sensor(s, reg, 0) != kOk) return kSensorError;
  }
  if (Sensor(s, 10, 0x999) != kOk) return kSensorError;
  if (WriteFpga(s, kVitaFpgaDataPath, kDataPathHalt) != kOk ||
      WriteFpga(s, kVitaFpgaDataPath, 0) != kOk ||
      WriteFpga(s, kVitaFpgaSensorReset, kResetDisabled) != kOk) {
    return kFpgaError;
  }
  return kOk;
}

// Sets the FPGA's reset register alone, without any access to the sensor's own registers.
int32_t SAL_ZK_VITA1300_DisableSensor(SAL_w5API_Sensor* s) {
  return WriteFpga(s, kVitaFpgaSensorReset, kResetDisabled);
}

int32_t SAL_ZK_VITA1300_StartStream(SAL_w5API_Sensor* s) { return sal_zk::StartDataPath(s); }

int32_t SAL_ZK_VITA1300_StopStream(SAL_w5API_Sensor* s) { return sal_zk::StopDataPath(s); }

// Starts the sensor's sequencer first, then the FPGA's, and acquisition last, so the receiving
// side is not asked for frames before the source runs. The read-modify-write keeps the trigger and
// skipping bits that ApplyTriggerMode and SetBinning have set.
int32_t SAL_ZK_VITA1300_StartSensor(SAL_w5API_Sensor* s) {
  uint16_t seq = 0;
  (void)ReadSensor(s, kVitaSequencerControl, &seq);
  if (Sensor(s, kVitaSequencerControl, seq | kSeqRunning) != kOk) return kSensorError;
  uint16_t sequencer = 0;
  (void)ReadFpga(s, kVitaFpgaSequencer, &sequencer);
  // In a triggered mode acquisition stays at stop; for the software trigger, SetSoftwareTrigger
  // later writes the one-frame or continuous value.
  if (WriteFpga(s, kVitaFpgaSequencer, sequencer | kSequencerRunning) != kOk ||
      WriteFpga(s, kVitaFpgaStart, 0x100) != kOk ||
      WriteFpga(s, kVitaFpgaAcquisition, Triggered(s) ? kAcqStop : kAcqContinuous) != kOk) {
    return kFpgaError;
  }
  return kOk;
}

// Undoes StartSensor in reverse: acquisition, FPGA sequencer, sensor sequencer.
int32_t SAL_ZK_VITA1300_StopSensor(SAL_w5API_Sensor* s, int32_t) {
  if (WriteFpga(s, kVitaFpgaAcquisition, kAcqStop) != kOk) return kFpgaError;
  uint16_t sequencer = 0;
  (void)ReadFpga(s, kVitaFpgaSequencer, &sequencer);
  // Example: 0xA100 becomes 0x2100, which drops the running bit and keeps exposure by pulse.
  if (WriteFpga(s, kVitaFpgaSequencer, (sequencer & kSequencerKeep) | kSequencerStopped) != kOk) {
    return kFpgaError;
  }
  uint16_t seq = 0;
  (void)ReadSensor(s, kVitaSequencerControl, &seq);
  return Sensor(s, kVitaSequencerControl, (seq & 0xFFFE) | kSeqBase);
}

// Chooses who paces the frames. Frame-rate mode is tested first and wins over the selector; it and
// the two burst selectors run the FPGA's period timer, while the other cases switch it off.
int32_t SAL_ZK_VITA1300_ApplyFrameTiming(SAL_w5API_Sensor* s) {
  uint16_t v = 0;
  const int32_t read = ReadFpga(s, kVitaFpgaSequencer, &v);
  // Every path writes the sequencer word back: unread, it is not known.
  if (read != kOk) return read;
  // The period goes out in units of 10 ns, split into 16 low and 11 high bits. 16666666 ns give
  // 1666666 units, written as 0x6E6A and 0x19. The 27 bits reach about 1.34 s.
  auto write_period = [&]() {
    const uint32_t period = GetFramePeriodNs(s) / 10;
    return WriteFpga(s, kVitaFpgaPeriodLow, static_cast<uint16_t>(period)) == kOk &&
           WriteFpga(s, kVitaFpgaPeriodHigh, static_cast<uint16_t>((period >> 16) & 0x7FF)) == kOk;
  };
  const int32_t selector = GetTriggerSelector(s);
  if (IsFrameRateMode(s)) {
    if (!write_period() || WriteFpga(s, kVitaFpgaPeriodTimer, 1) != kOk) return kFpgaError;
  } else if (selector == kSelectorExposureActive) {
    // Here the trigger pulse sets the exposure, so the timer is off and no burst is counted. This
    // case returns early because the common path below clears the exposure-by-pulse bit.
    if (WriteFpga(s, kVitaFpgaPeriodTimer, 0) != kOk ||
        WriteFpga(s, kVitaFpgaSequencer, v | kExposureByPulse) != kOk ||
        WriteFpga(s, kVitaFpgaBurst, 0) != kOk) {
      return kFpgaError;
    }
    return read;
  } else if (selector == kSelectorBurstStart || selector == kSelectorBurstActive) {
    if (!write_period() || WriteFpga(s, kVitaFpgaPeriodTimer, 1) != kOk) return kFpgaError;
  } else {
    if (WriteFpga(s, kVitaFpgaPeriodTimer, 0) != kOk) return kFpgaError;
  }
  if (WriteFpga(s, kVitaFpgaSequencer, static_cast<uint16_t>(v & ~kExposureByPulse)) != kOk) {
    return kFpgaError;
  }
  uint16_t burst = 0;
  // The count is written for burst start; the other selectors that get here write 0, which removes
  // a count left by an earlier mode.
  if (selector == kSelectorBurstStart) {
    const uint32_t count = GetBurstCount(s);
    // The refusal comes after the period, timer and sequencer writes, and those stay in effect.
    if (count > 4095) return kInvalidArg;
    burst = static_cast<uint16_t>(count);
  }
  if (WriteFpga(s, kVitaFpgaBurst, burst) != kOk) return kFpgaError;
  return read;
}

// Halts the sensor's sequencer, switches the trigger path, update control and frame timing, then
// writes the sequencer word back. The halt does not alter the saved word, so a sequencer that was
// running starts again with the last write.
int32_t SAL_ZK_VITA1300_ApplyTriggerMode(SAL_w5API_Sensor* s) {
  uint16_t trigger = 0;
  if (ReadFpga(s, kVitaFpgaTrigger, &trigger) != 0) return kSensorError;
  uint16_t seq = 0;
  (void)ReadSensor(s, kVitaSequencerControl, &seq);
  if (Sensor(s, kVitaSequencerControl, (seq & kSeqHaltKeep) | kSeqBase) != kOk) {
    return kSensorError;
  }
  uint16_t path = 0;
  (void)ReadFpga(s, kVitaFpgaTriggerPath, &path);
  uint16_t t = trigger & kTriggerKeep;
  const int32_t kind = GetTriggerKind(s);
  if (kind == kSalTriggerHardware) {
    const int32_t selector = GetTriggerSelector(s);
    // The selectors for exposure active and burst active add 0x2000, the others 0xA000. With
    // selector 2 and an inverted trigger the mode bits come to 0xE000.
    const bool edge = selector == kSelectorExposureActive || selector == kSelectorBurstActive;
    t = static_cast<uint16_t>(t + (edge ? kTriggerEdge : kTriggerLevel));
    if (IsTriggerInverted(s)) t |= kTriggerNegative;
    if (WriteFpga(s, kVitaFpgaTrigger, t) != kOk ||
        WriteFpga(s, kVitaFpgaTriggerPath, path | kTriggerPathOn) != kOk) {
      return kFpgaError;
    }
  } else if (kind == kSalTriggerSoftware) {
    // The mode bits stay cleared and acquisition is stopped, so no frame is taken until
    // SetSoftwareTrigger asks for one.
    if (WriteFpga(s, kVitaFpgaTrigger, t) != kOk ||
        WriteFpga(s, kVitaFpgaTriggerPath, path | kTriggerPathOn) != kOk ||
        WriteFpga(s, kVitaFpgaAcquisition, kAcqStop) != kOk) {
      return kFpgaError;
    }
  } else {
    if (WriteFpga(s, kVitaFpgaTriggerPath, static_cast<uint16_t>(path & ~kTriggerPathOn)) != kOk ||
        WriteFpga(s, kVitaFpgaTrigger, t) != kOk) {
      return kFpgaError;
    }
  }
  // Frame-rate mode needs the triggered setting even in free run, because the FPGA's period timer
  // then starts the frames instead of the sensor.
  if (IsFrameRateMode(s) || kind != kSalTriggerFreeRun) {
    if (Sensor(s, kVitaUpdateControl, kUpdateTriggered) != kOk) return kSensorError;
    seq |= kSeqTriggered;
  } else {
    if (Sensor(s, kVitaUpdateControl, kUpdateFreeRun) != kOk) return kSensorError;
    seq = static_cast<uint16_t>(seq & ~kSeqTriggered);
  }
  // The result is kept until the sequencer has been written back; returning here on a failure
  // would leave the sensor halted.
  const int32_t timing = SAL_ZK_VITA1300_ApplyFrameTiming(s);
  if (Sensor(s, kVitaSequencerControl, seq | kSeqBase) != kOk) return kSensorError;
  return timing;
}

// Splits the requested time into a fixed part k and a counted part m, both in microseconds. At 62
// MHz k is 76, so 1000 us give m = 925; a request shorter than k uses the minimum count of 1.
int32_t SAL_ZK_VITA1300_SetExposure(SAL_w5API_Sensor* s, uint32_t t) {
  const uint32_t clock = GetSensorClock(s);
  if (clock == 0) return kInvalidArg;
  const auto k = static_cast<uint32_t>(4712.0f / static_cast<float>(clock));
  const uint32_t m = t >= k ? t - k + 1 : 1;

  // Bit 3 of register 206 holds the sensor's updates while the exposure
  // registers change; every way out after this write puts u back, except
  // the exposure-by-pulse one, which leaves the hold as the sequencer wants.
  // A failed read ends the change before a value built on it is written;
  // a failed write gives the hold back, so that a retry starts from the
  // hold the sensor had.
  uint16_t u = 0;
  if (ReadSensor(s, kVitaUpdateControl, &u) != 0) return kSensorError;
  if (Sensor(s, kVitaUpdateControl, static_cast<uint16_t>(u & ~kHoldExposure)) != kOk) {
    return kSensorError;
  }
  auto refuse = [&](int32_t code) {
    return Sensor(s, kVitaUpdateControl, u) == kOk ? code : kSensorError;
  };
  uint16_t seq = 0;
  if (ReadSensor(s, kVitaSequencerControl, &seq) != 0) return refuse(kSensorError);
  if (GetTriggerSelector(s) == kSelectorExposureActive) {
    // The pulse length decides the exposure, so t is neither checked nor written in this mode.
    return Sensor(s, kVitaSequencerControl, seq | kSeqPulse) == kOk ? kOk : refuse(kSensorError);
  }
  if (Sensor(s, kVitaSequencerControl, seq | kSeqBase) != kOk) return refuse(kSensorError);
  if (t > kVitaMaxExposureUs) return refuse(kInvalidArg);

  uint16_t xsm = 0;
  if (ReadSensor(s, kVitaXsmDelay, &xsm) != 0) return refuse(kSensorError);
  const uint32_t x = xsm >> 8;
  const uint32_t d = Skip(s);
  const uint32_t w = GetWidth(s);
  const uint32_t h = GetHeight(s);
  // The readout time of the frame in microseconds: clocks per line times lines, divided by MHz,
  // plus 45. For 1280 x 1024 at 62 MHz without skipping or line delay that is 6477.
  const auto f = static_cast<uint16_t>(static_cast<int64_t>(
      ((w / 4) / d + 68.3 + x) * (h / d + 3) / clock + 45));

  // r is the length of one count in microseconds. The limits keep m / r at 65534 or less, so it
  // fits the 16-bit register: m = 100000 is counted as 25000 steps of 4.
  uint32_t r = 1;
  int64_t c = 0;
  if (m < f) {
    // An exposure shorter than the readout is topped up to it: m = 925 against f = 6477 gives an
    // extension of 5552.
    c = f - m;
  } else if (m <= 65534) {
    r = 1;
  } else if (m <= 262139) {
    r = 4;
  } else if (m <= 1048559) {
    r = 16;
  } else {
    return refuse(kInvalidArg);
  }
  if (Sensor(s, kVitaPrescaler, static_cast<uint16_t>(r * clock)) != kOk) {
    return refuse(kSensorError);
  }

  if (!IsHDR(s)) {
    if (Sensor(s, kVitaHdrMode, 0) != kOk) return refuse(kSensorError);
  } else {
    uint32_t hdr[5] = {};
    GetHDRSettings(s, hdr);
    // Each knee percentage becomes a 4-bit level that falls as the percentage rises: 40 and 80
    // give 9 and 3, so 0x1B93.
    const uint16_t knees =
        static_cast<uint16_t>(0x1B00 | ((15 - 15 * hdr[kHdrKnee1] / 100) & 0xF) << 4 |
                              ((15 - 15 * hdr[kHdrKnee2] / 100) & 0xF));
    // The knee count is the share of m left after the given percentage: 75 % of m = 1000 gives
    // 250.
    const auto knee1 =
        static_cast<uint16_t>(static_cast<int64_t>((1.0 - hdr[kHdrT1] / 100.0) * m));
    const auto knee2 =
        static_cast<uint16_t>(static_cast<int64_t>((1.0 - hdr[kHdrT2] / 100.0) * m));
    if (Sensor(s, kVitaHdrMode, hdr[kHdrSlopes] <= 1 ? 9 : 11) != kOk ||
        Sensor(s, 41, knees) != kOk || Sensor(s, kVitaKnee1Count, knee1) != kOk ||
        Sensor(s, kVitaKnee2Count, knee2) != kOk) {
      return refuse(kSensorError);
    }
    // With HDR the extension found above is replaced, because the readout time is compared with
    // the part of the exposure after the second knee count, not with all of m.
    c = static_cast<int64_t>(f) > static_cast<int64_t>(m) - knee2
            ? static_cast<int64_t>(knee2) + f - static_cast<int64_t>(t)
            : 0;
  }
  if (Sensor(s, kVitaExposureCount, static_cast<uint16_t>(m / r)) != kOk ||
      Sensor(s, kVitaExtension, static_cast<uint16_t>(c)) != kOk) {
    return refuse(kSensorError);
  }
  // Releasing the hold completes the change; a failed release that lands
  // when given back as a refusal gives it leaves the whole change in the
  // sensor.
  if (Sensor(s, kVitaUpdateControl, u) != kOk && refuse(kOk) != kOk) return kSensorError;
  // Reports the exposure really set, since m / r rounds down. At 62 MHz a request of 100077 us
  // gives m = 100002, 25000 steps of 4, and so 100075 us.
  SetExposureInfo(s, k - 1 + r * (m / r), k, 1000000);
  SetRowTime(s, r);
  return kOk;
}

int32_t SAL_ZK_VITA1300_SetGain(SAL_w5API_Sensor* s, float g) {
  // Written as a negated comparison so that a NaN is refused along with gains below the first
  // band.
  if (!(g >= kGainBands[0].from)) return kInvalidArg;
  const GainBand* band = &kGainBands[0];
  for (const GainBand& b : kGainBands) {
    if (g >= b.from) band = &b;
  }
  // 128 stands for a digital gain of 1.0. A gain of 3.0 falls into the 2.67 band and gives 143.
  // Above 8.0 the analog code stays the same and the digital part grows alone.
  const auto digital = static_cast<uint16_t>(static_cast<int32_t>(g / band->divisor * 128.0f));
  uint16_t u = 0;
  (void)ReadSensor(s, kVitaUpdateControl, &u);
  if (Sensor(s, kVitaUpdateControl, static_cast<uint16_t>(u & ~kHoldGain)) != kOk ||
      Sensor(s, kVitaAnalogGain, band->analog) != kOk ||
      Sensor(s, kVitaDigitalGain, digital) != kOk || Sensor(s, kVitaUpdateControl, u) != kOk) {
    return kSensorError;
  }
  return kOk;
}

// Fits the sensor's output to a data rate in two steps: the lowest whole clock that exceeds the
// line rate needed, then a line delay that takes the surplus away again. A changed clock costs a
// full disable and enable of the sensor.
int32_t SAL_ZK_VITA1300_SetDataRate(SAL_w5API_Sensor* s, int32_t limit_on,
                                    uint32_t bytes_per_second) {
  // Converts to Mbit/s in 64 bits, since the product with 8 can exceed 32 bits: 300000000 bytes/s
  // give 2400.
  uint32_t q = static_cast<uint32_t>(static_cast<uint64_t>(bytes_per_second) * 8 / 1000000);
  if (limit_on == 0 || q > kVitaMaxDataRateMbps) q = kVitaMaxDataRateMbps;
  const uint32_t w = GetWidth(s);
  const uint32_t h = GetHeight(s);
  const uint32_t d = Skip(s);
  uint32_t b = static_cast<uint32_t>(GetTransportBits(s));
  // With packing the link carries the sensor's own bit depth instead of the padded transport size.
  if (TestCapability(s, 3) && IsDataPacking(s) && b != 8) b = GetSensorBitDepth(s);

  const float columns = static_cast<float>((w / 4) / d);
  const float rows = static_cast<float>(h) / static_cast<float>(d) + 3.0f;
  // The lowest rate the sensor can reach: 25 MHz, the largest line delay of 255 and the frame
  // overhead of 284 us, which is 7100 / 25. For 1280 x 1024 at 8 bits this is 388 Mbit/s, and a
  // smaller limit is refused before anything changes.
  const auto slowest = static_cast<uint32_t>(static_cast<float>(w) * h * b /
                                             ((columns + 74.4f + 255.0f) * rows / 25.0f + 284.0f));
  if (q < slowest) return kInvalidArg;

  const float t = columns + 74.4f;
  const uint32_t line_bits = b * w / d;
  if (line_bits == 0 || q == 0) return kInvalidArg;
  // Example: 1200 Mbit/s with 1280 columns of 8 bits needs 46.2 MHz, so the clock becomes 47.
  uint32_t clock =
      static_cast<uint16_t>(static_cast<int64_t>(static_cast<float>(q) * t / line_bits)) + 1u;
  if (clock <= 24) clock = kVitaMinClock;
  if (clock > 61) clock = kVitaMaxClock;
  const uint32_t previous = GetSensorClock(s);
  // Has to be stored before the restart below, because EnableSensor and the exposure calculation
  // both read the clock back from the sensor object.
  SetSensorClock(s, clock);

  // Continues the example: 47 MHz leaves room for 19 extra clocks per line, aiming 3 % below the
  // limit. The clamp keeps the delay within the one byte the register has for it.
  const float excess =
      static_cast<float>(static_cast<int64_t>(b * w * clock)) / (0.97f * q) - t;
  const int64_t xsm = std::clamp<int64_t>(static_cast<int64_t>(excess), 0, 255);

  int32_t result = kOk;
  if (clock != previous) {
    // A new clock takes a disable and an enable; streaming and acquisition
    // come back as they were.
    uint16_t acquisition = 0;
    uint16_t data_path = 0;
    (void)ReadFpga(s, kVitaFpgaAcquisition, &acquisition);
    (void)ReadFpga(s, kVitaFpgaDataPath, &data_path);
    (void)SAL_ZK_VITA1300_DisableDevice(s);
    (void)SAL_ZK_VITA1300_EnableSensor(s);
    // The settings go in before the data path and acquisition are restored, so no frames run with
    // the old window. A failure here is returned at the end, after the line delay has been
    // written.
    result = SAL_ZK_VITA1300_ReapplySettings(s);
    if (WriteFpga(s, kVitaFpgaDataPath, data_path) != kOk ||
        WriteFpga(s, kVitaFpgaAcquisition, acquisition) != kOk) {
      return kFpgaError;
    }
  }
  // Written after the restart, so that the enable program cannot overwrite it.
  if (Sensor(s, kVitaXsmDelay, static_cast<uint16_t>(xsm << 8)) != kOk) return kSensorError;
  KV_LOG(KV_DL_FATAL, "SetDataRate bandwidth %d; real band %d; Freq %d; XSM %0X\n",
         static_cast<int>(q), static_cast<int>(q), static_cast<int>(clock),
         static_cast<unsigned>(xsm));
  return result;
}

// For selectors 1 and 3 under software trigger the flag works as a gate: nonzero runs acquisition
// and zero stops it. Otherwise a nonzero flag asks for one frame and zero does nothing.
int32_t SAL_ZK_VITA1300_SetSoftwareTrigger(SAL_w5API_Sensor* s, int32_t flag) {
  const int32_t selector = GetTriggerSelector(s);
  if ((selector == kSelectorExposureActive || selector == kSelectorBurstActive) &&
      GetTriggerKind(s) == kSalTriggerSoftware) {
    return WriteFpga(s, kVitaFpgaAcquisition, flag != 0 ? kAcqContinuous : kAcqStop);
  }
  if (flag == 0) return kOk;
  uint16_t trigger = 0;
  if (ReadFpga(s, kVitaFpgaTrigger, &trigger) != 0) return kFpgaError;
  // A frame still in progress is reported as busy instead of being queued; the caller has to ask
  // again.
  if ((trigger & kFrameBusy) != 0) return kBusy;
  return WriteFpga(s, kVitaFpgaAcquisition, kAcqOneFrame);
}

// The new offset is tested against the stored width, and SetWidth tests against the stored offset.
// Neither stores the new value, so when both change, the order matters: going from 0/1280 to
// 640/640 on a 1280-pixel sensor takes the width first.
int32_t SAL_ZK_VITA1300_SetOffsetX(SAL_w5API_Sensor* s, uint32_t offset, uint32_t) {
  return WriteColumns(s, offset, GetWidth(s), offset);
}

int32_t SAL_ZK_VITA1300_SetWidth(SAL_w5API_Sensor* s, uint32_t width) {
  return WriteColumns(s, GetOffsetX(s), width, width);
}

int32_t SAL_ZK_VITA1300_SetOffsetY(SAL_w5API_Sensor* s, uint32_t offset, uint32_t) {
  return WriteRows(s, offset, GetHeight(s));
}

int32_t SAL_ZK_VITA1300_SetHeight(SAL_w5API_Sensor* s, uint32_t height, uint32_t) {
  return WriteRows(s, GetOffsetY(s), height);
}

// Accepts two settings: all factors 1, or 2 in both of the last two entries, which are the
// skipping factors. Other combinations are refused before anything is written.
int32_t SAL_ZK_VITA1300_SetBinning(SAL_w5API_Sensor* s, const uint8_t* factors) {
  if (factors == nullptr) return kInvalidArg;
  uint16_t seq = 0;
  uint16_t path = 0;
  if (ReadSensor(s, kVitaSequencerControl, &seq) != 0 ||
      ReadFpga(s, kVitaFpgaTriggerPath, &path) != 0) {
    return kFpgaError;
  }
  // Both mode bits are cleared first because the mono value sets just one of them; the other could
  // remain from the colour value.
  path = static_cast<uint16_t>(path & ~kSkipModeBits);
  const bool plain = factors[0] == 1 && factors[1] == 1 && factors[2] == 1 && factors[3] == 1;
  if (plain) {
    if (WriteFpga(s, kVitaFpgaTriggerPath, path) != kOk) return kFpgaError;
    return Sensor(s, kVitaSequencerControl, static_cast<uint16_t>(seq & ~kSeqSubsample));
  }
  if (factors[2] == 2 && factors[3] == 2) {
    seq |= kSeqSubsample;
    if (WriteFpga(s, kVitaFpgaTriggerPath, path | (IsColor(s) != 0 ? kSkipColour : kSkipMono)) !=
        kOk) {
      return kFpgaError;
    }
    return Sensor(s, kVitaSequencerControl, seq);
  }
  return kInvalidArg;
}

int32_t SAL_ZK_VITA1300_SetBitDepth(SAL_w5API_Sensor* s, uint32_t bits) {
  switch (bits) {
    case 8:
      return WriteFpga(s, kVitaFpgaOutputFormat, 0x11);
    case 10:
      return WriteFpga(s, kVitaFpgaOutputFormat, 2);
    case 12:
      return WriteFpga(s, kVitaFpgaOutputFormat, 3);
    default:
      return kInvalidArg;
  }
}

// The limit comes from readout plus overhead, and the current rate drops below it once the
// exposure is longer than the readout. For 1280 x 1024 at 62 MHz without line delay the limit is
// about 150.4 frames/s; an exposure of 10000 us lowers the rate to about 98.9.
int32_t SAL_ZK_VITA1300_GetFrameRateLimits(SAL_w5API_Sensor* s, float* rate, float* max_rate) {
  const uint32_t clock = GetSensorClock(s);
  // The zero clock is refused because it divides both times below.
  if (rate == nullptr || max_rate == nullptr || clock == 0) return kInvalidArg;
  uint16_t xsm = 0;
  (void)ReadSensor(s, kVitaXsmDelay, &xsm);
  const float x = static_cast<float>(xsm >> 8);
  const uint32_t d = Skip(s);
  const float f = static_cast<float>(clock);
  const float readout = (static_cast<float>((GetWidth(s) / 4) / d) + 74.4f + x) *
                        (static_cast<float>(GetHeight(s)) / d + 3.0f) / f;
  const float overhead = 7100.0f / f;
  const float exposure = static_cast<float>(GetExposureUs(s));
  *max_rate = 1e6f / (readout + overhead);
  *rate = readout < exposure ? 1e6f / (overhead + exposure) : *max_rate;
  return kOk;
}

// Writes the stored settings back after a restart and stops at the first failure, so the settings
// after it are not written. Stored units other than 1/1 or 2/2 already end it at the binning step.
int32_t SAL_ZK_VITA1300_ReapplySettings(SAL_w5API_Sensor* s) {
  const uint8_t factors[4] = {1, 1, static_cast<uint8_t>(GetHUnit(s)),
                              static_cast<uint8_t>(GetVUnit(s))};
  int32_t r = SAL_ZK_VITA1300_SetBinning(s, factors);
  if (r == kOk) r = SAL_ZK_VITA1300_SetWidth(s, GetWidth(s));
  if (r == kOk) r = SAL_ZK_VITA1300_SetHeight(s, GetHeight(s), 0);
  if (r == kOk) r = SAL_ZK_VITA1300_SetExposure(s, GetExposureUs(s));
  if (r == kOk) r = SAL_ZK_VITA1300_SetGain(s, GetGainLinear(s));
  return r;
}

}  // extern "C"
