// The CMV300 handlers (see the header). FPGA registers are 16 bits wide,
// sensor registers 8 bits; every wait goes through Sleep, so a test
// thread's virtual clock makes the DLL and training polls instant.
#include "USB30/sensors/SAL_ZK_CMV300.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "USB30/sensors/SAL_ZK_Access.h"
#include "USB30/sensors/SAL_ZK_CMV_Common.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/sensors/legacy_cmv300_programs.gen.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

static_assert(sizeof(CMV300_Training_rows) / sizeof(CMV300_Training_rows[0]) ==
                  kCmv300TrainingProgramWrites,
              "a training attempt writes four sensor registers");
static_assert(sizeof(CMV300_Enable_rows) / sizeof(CMV300_Enable_rows[0]) ==
                  kCmv300EnableProgramWrites,
              "the set-up after the training has 14 writes");

namespace {

using sal_zk::ReadFpga;
using sal_zk::WriteFpga;
using sal_zk::WriteSensor;
using sal_zk::WriteSensorBytes;

constexpr int32_t kOk = SAL_RET_OK;
constexpr int32_t kInvalidArg = SAL_RET_INVALID_ARG;
constexpr int32_t kReadFailed = SAL_RET_WRITE_ERROR;  // 3, as the adapter answers
constexpr int32_t kWriteFailed = SAL_RET_IO_ERROR;    // 4
constexpr int32_t kBusy = SAL_RET_NOT_READY;

// FPGA register 2 (data path).
constexpr uint16_t kDataPathStart = 0x5B;
constexpr uint16_t kDataPathHalt = 3;
// FPGA register 3 (trigger control).
constexpr uint16_t kTriggerBit13 = 0x2000;
constexpr uint16_t kFrameBusy = 0x0100;
// FPGA register 4 (acquisition).
constexpr uint16_t kAcqStop = 0;
constexpr uint16_t kAcqOneFrame = 1;
constexpr uint16_t kAcqContinuous = 2;
// FPGA register 96 (sensor reset).
constexpr uint16_t kResetHeld = 1;
constexpr uint16_t kResetReleased = 0;
// FPGA register 98 (sequencer bits 12-15).
constexpr uint16_t kSequencerKeep = 0x0FFF;
constexpr uint16_t kSequencerStopped = 0x2000;
constexpr uint16_t kSequencerRunning = 0xA000;
// FPGA registers 33, 34, 105 and 106.
constexpr uint16_t kClockGenerator2Value = 0xF0;
constexpr uint16_t kDllLockMask = 0x000F;
constexpr uint16_t kDllLocked = 0x000E;
constexpr uint16_t kTrainingPrepare = 8;
constexpr uint16_t kTrainingGo = 1;
constexpr uint16_t kTrainingDone = 0x00F0;
// Kneepoint levels carry bit 6.
constexpr uint32_t kKneeLevelFlag = 0x40;

// Capabilities: FPGA register 2 bits 10, 11, 12, 14, 15 and FPGA
// register 63 bits 0, 1, 4.
constexpr uint32_t kCapHorizontalWindow = 2;
constexpr uint32_t kCapVerticalFlip = 11;
struct CapabilityBit {
  uint16_t mask;
  uint32_t capability;
};
constexpr CapabilityBit kDesignBits[] = {
    {0x0400, kCapHorizontalWindow}, {0x0800, 3}, {0x1000, 4}, {0x4000, kCapVerticalFlip},
    {0x8000, 7}};
constexpr CapabilityBit kFeatureBits[] = {{0x0001, 8}, {0x0002, 9}, {0x0010, 10}};

// The training set-up of the FPGA: pattern, the skip-counter window and
// the control word before the 10 ms settle, then the control word after it.
constexpr uint16_t kTrainingSetup[][2] = {
    {kCmv300FpgaTrainingPattern, 0x14},
    {kCmv300FpgaSkipCounters, 0x114},
    {kCmv300FpgaTrainingWindow, 0x114},
    {kCmv300FpgaTrainingControl, 0x1000},
};
constexpr uint16_t kTrainingControlRun = 0xF0;
// Status reads of one attempt (the last one only ends the wait).
constexpr uint32_t kTrainingStatusReads = 4;

// Trigger selectors.
constexpr int32_t kSelectorExposureActive = 1;
constexpr int32_t kSelectorBurstActive = 3;

// GetHDRSettings positions.
constexpr int kHdrSlopes = 0;
constexpr int kHdrT1 = 1;
constexpr int kHdrKnee1 = 2;
constexpr int kHdrT2 = 3;
constexpr int kHdrKnee2 = 4;


[[nodiscard]] int32_t RunProgram(SAL_w5API_Sensor* s, const SAL_KitProgram& program) {
  for (uint32_t row = 0; row < program.row_count; ++row) {
    const uint32_t reg = program.rows[row].address;
    const uint32_t value = SAL_Kit_ProgramWord(&program, row, 0);
    if (reg == kCmv300PllValue) KV_LOG(KV_DL_FATAL, "CMV300_PLL value %02X \n", value);
    if (WriteSensor(s, reg, value) != kOk) return kWriteFailed;
  }
  return kOk;
}

[[nodiscard]] bool Triggered(SAL_w5API_Sensor* s) {
  const int32_t kind = GetTriggerKind(s);
  return kind == kSalTriggerHardware || kind == kSalTriggerSoftware;
}

// The calibration header: freq_min, freq_max, freq_max_16bit, freq_step.
struct CalibHeader {
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t max_16bit = 0;
  uint32_t step = 0;
};
CalibHeader Header(SAL_w5API_Sensor* s) {
  CalibHeader h;
  const uint16_t* words = GetCalibHeader(s);
  if (words != nullptr) {
    h.min = words[0];
    h.max = words[1];
    h.max_16bit = words[2];
    h.step = words[3];
  }
  return h;
}

// One row of the second calibration table.
struct CalibRow {
  uint16_t frequency;
  uint16_t value_b;  // sensor registers 97-98
  uint16_t value_a;  // sensor registers 59-60
  uint16_t adc;      // sensor register 100 (low byte)
};
// The row for clock f: false without a table or when f lies outside
// freq_min ... freq_max.
[[nodiscard]] bool FindCalibRow(SAL_w5API_Sensor* s, uint32_t f, CalibRow* row) {
  const uint8_t* table = GetCalibTable2(s);
  if (table == nullptr) return false;
  const CalibHeader h = Header(s);
  if (f < h.min || f > h.max) return false;
  const uint32_t index = h.step != 0 ? (f - h.min) / h.step : 0;
  std::memcpy(row, table + size_t{index} * sizeof(CalibRow), sizeof(CalibRow));
  return true;
}

// The clock EnableSensor runs at: the calibrated range first, then
// 34-42 MHz; without a calibrated range a clock outside 34-42 MHz becomes
// 40.
[[nodiscard]] uint32_t LimitClock(const CalibHeader& h, uint32_t f) {
  if (h.max == 0) {
    return f < kCmv300MinClock || f > kCmv300MaxClock ? kCmv300DefaultClock : f;
  }
  if (f > h.max) f = h.max;
  if (f < h.min) f = h.min;
  if (f > kCmv300MaxClock) f = kCmv300MaxClock;
  if (f < kCmv300MinClock) f = kCmv300MinClock;
  return f;
}

// An exposure or kneepoint count from the clocks it lasts beyond the
// overhead clocks before the count starts, rounded up by a half.
[[nodiscard]] uint32_t CountOf(double net_clocks) {
  const double count = net_clocks / kCmv300LinePairClocks + 1.5;
  return count < 1.0 ? 1u : static_cast<uint32_t>(count);
}

// The DLL lock: a lock seen on one of the first 299 polls.
[[nodiscard]] int32_t WaitForDll(SAL_w5API_Sensor* s) {
  for (uint32_t poll = 1; poll <= kCmv300DllPolls; ++poll) {
    uint16_t status = 0;
    const int32_t read = ReadFpga(s, kCmv300FpgaDllStatus, &status);
    if (read != 0) return read;
    KV_LOG(KV_DL_TRACE, "FB status %04X\n", status);
    Sleep(5);
    if (poll < kCmv300DllPolls && (status & kDllLockMask) == kDllLocked) return kOk;
  }
  KV_LOG(KV_DL_FATAL, "!!!! Couldn't calibrate DLL\n");
  return kWriteFailed;
}

// One training attempt: the sensor's writes, the FPGA's set-up and start,
// then the status polls. *trained tells the outcome, *status the last
// status read.
[[nodiscard]] int32_t TrainOnce(SAL_w5API_Sensor* s, bool* trained, uint16_t* status) {
  *trained = false;
  if (WriteFpga(s, kCmv300FpgaSensorReset, kResetReleased) != kOk) return kWriteFailed;
  if (RunProgram(s, CMV300_Training) != kOk) return kWriteFailed;
  Sleep(1);
  for (const auto& w : kTrainingSetup) {
    if (WriteFpga(s, w[0], w[1]) != kOk) return kWriteFailed;
  }
  Sleep(10);
  if (WriteFpga(s, kCmv300FpgaTrainingControl, kTrainingControlRun) != kOk ||
      WriteFpga(s, kCmv300FpgaTrainingStart, kTrainingPrepare) != kOk) {
    return kWriteFailed;
  }
  Sleep(20);
  int32_t read = ReadFpga(s, kCmv300FpgaTrainingStatus, status);
  if (read != 0) return read;
  if (WriteFpga(s, kCmv300FpgaTrainingStart, kTrainingGo) != kOk) return kWriteFailed;
  for (uint32_t i = 1; i <= kTrainingStatusReads; ++i) {
    read = ReadFpga(s, kCmv300FpgaTrainingStatus, status);
    if (read != 0) return read;
    Sleep(5);
    if (i < kTrainingStatusReads && (*status & kTrainingDone) == kTrainingDone) {
      *trained = true;
      break;
    }
  }
  return kOk;
}

// The clock change of SetDataRate at the context's clock: enable again and
// re-apply the settings with the data path as it was. The acquisition stays
// stopped (FPGA 4 at 0) until the next StartSensor: the mode application
// that calls this handler stops the sensor before and starts it again
// afterwards while streaming. The first failing step is the answer.
[[nodiscard]] int32_t ChangeCmv300Clock(SAL_w5API_Sensor* s) {
  if (WriteFpga(s, kCmv300FpgaAcquisition, kAcqStop) != kOk) return kWriteFailed;
  uint16_t data_path = 0;
  const int32_t read = ReadFpga(s, kCmv300FpgaDataPath, &data_path);
  if (read != 0) return read;
  if (SAL_ZK_CMV300_EnableSensor(s) != kOk) return kWriteFailed;
  const int32_t reapplied = SAL_ZK_CMV300_ReapplySettings(s);
  if (reapplied != kOk) return reapplied;
  return WriteFpga(s, kCmv300FpgaDataPath, data_path);
}

}  // namespace

const SAL_KitProgram* SAL_ZK_CMV300_TrainingProgram() { return &CMV300_Training; }
const SAL_KitProgram* SAL_ZK_CMV300_EnableProgram() { return &CMV300_Enable; }

extern "C" {

void SAL_w5API_InitCMV300Handlers(SAL_w5API_Handlers* h) {
  if (h == nullptr) return;
  h->Reserved = SAL_ZK_CMV300_Reserved;
  h->EnableSensor = SAL_ZK_CMV300_EnableSensor;
  h->DisableDevice = SAL_ZK_CMV300_DisableDevice;
  h->DisableSensor = SAL_ZK_CMV300_DisableSensor;
  h->StartStream = SAL_ZK_CMV300_StartStream;
  h->StopStream = SAL_ZK_CMV300_StopStream;
  h->StartSensor = SAL_ZK_CMV300_StartSensor;
  h->StopSensor = SAL_ZK_CMV300_StopSensor;
  h->SetExposure = SAL_ZK_CMV300_SetExposure;
  h->SetGain = SAL_ZK_CMV300_SetGain;
  h->SetDataRate = SAL_ZK_CMV300_SetDataRate;
  h->SetSoftwareTrigger = SAL_ZK_CMV300_SetSoftwareTrigger;
  h->SetOffsetX = SAL_ZK_CMV300_SetOffsetX;
  h->SetOffsetY = SAL_ZK_CMV300_SetOffsetY;
  h->SetWidth = SAL_ZK_CMV300_SetWidth;
  h->SetHeight = SAL_ZK_CMV300_SetHeight;
  h->SetMultiROI = SAL_ZK_CMV300_SetMultiROI;
  h->GetMaxROIIndex = SAL_ZK_CMV300_GetMaxROIIndex;
  h->ApplyCalibration = SAL_ZK_CMV300_ApplyCalibration;
  h->ApplyMirror = SAL_ZK_CMV300_ApplyMirror;
  h->SetBinning = SAL_ZK_CMV300_SetBinning;
  h->SetBitDepth = SAL_ZK_CMV300_SetBitDepth;
  h->GetFrameRateLimits = SAL_ZK_CMV300_GetFrameRateLimits;
}

int32_t SAL_ZK_CMV300_Reserved(SAL_w5API_Sensor*) { return kOk; }
int32_t SAL_ZK_CMV300_GetMaxROIIndex(SAL_w5API_Sensor* s) { return SAL_ZK_CMV_GetMaxROIIndex(s); }

int32_t SAL_ZK_CMV300_EnableSensor(SAL_w5API_Sensor* s) {
  // 1. Capabilities from the FPGA's design (register 2) and features (63).
  uint16_t design = 0;
  int32_t read = ReadFpga(s, kCmv300FpgaDataPath, &design);
  if (read != 0) return read;
  ClearCapabilities(s);
  for (const CapabilityBit& b : kDesignBits) {
    if ((design & b.mask) != 0) SetCapability(s, b.capability);
  }
  uint16_t features = 0;
  read = ReadFpga(s, kCmv300FpgaFeatures, &features);
  if (read != 0) return read;
  for (const CapabilityBit& b : kFeatureBits) {
    if ((features & b.mask) != 0) SetCapability(s, b.capability);
  }

  // 2. Data path and acquisition off, the trigger's bit 13 cleared, the
  // sensor held in reset.
  if (WriteFpga(s, kCmv300FpgaDataPath, 0) != kOk ||
      WriteFpga(s, kCmv300FpgaAcquisition, kAcqStop) != kOk) {
    return kWriteFailed;
  }
  uint16_t trigger = 0;
  read = ReadFpga(s, kCmv300FpgaTrigger, &trigger);
  if (read != 0) return read;
  if (WriteFpga(s, kCmv300FpgaTrigger, static_cast<uint16_t>(trigger & ~kTriggerBit13)) != kOk) {
    return kWriteFailed;
  }
  Sleep(20);
  if (WriteFpga(s, kCmv300FpgaSensorReset, kResetHeld) != kOk) return kWriteFailed;

  // 3. The clock, limited and stored when it changed.
  const uint32_t requested = GetSensorClock(s);
  const uint32_t f = LimitClock(Header(s), requested);
  if (f != requested) SetSensorClock(s, f);
  if (WriteFpga(s, kCmv300FpgaClockGenerator, static_cast<uint16_t>(((f - 1) << 8) | 0x63)) !=
          kOk ||
      WriteFpga(s, kCmv300FpgaClockGenerator2, kClockGenerator2Value) != kOk) {
    return kWriteFailed;
  }

  // 4. The DLL.
  const int32_t dll = WaitForDll(s);
  if (dll != kOk) return dll;

  // 5. The LVDS training: six attempts, the skip counters logged after
  // each.
  Sleep(5);
  for (int32_t c = kCmv300TrainingAttempts - 1;; --c) {
    bool trained = false;
    uint16_t status = 0;
    const int32_t attempt = TrainOnce(s, &trained, &status);
    if (attempt != kOk) return attempt;
    uint16_t skips = 0;
    if (trained) {
      read = ReadFpga(s, kCmv300FpgaSkipCounters, &skips);
      if (read != 0) return read;
      KV_LOG(KV_DL_FATAL, "Skip counters %04X  cnt = %d\n", skips, 0);
      break;
    }
    if (c == 0) {
      KV_LOG(KV_DL_FATAL, "Couldn't train %08X\n", static_cast<uint32_t>(status));
      read = ReadFpga(s, kCmv300FpgaSkipCounters, &skips);
      if (read != 0) return read;
      KV_LOG(KV_DL_FATAL, "Skip counters %04X\n", skips);
      return kWriteFailed;
    }
    read = ReadFpga(s, kCmv300FpgaSkipCounters, &skips);
    if (read != 0) return read;
    if (WriteFpga(s, kCmv300FpgaSensorReset, kResetHeld) != kOk) return kWriteFailed;
    Sleep(50);
    read = ReadFpga(s, kCmv300FpgaSkipCounters, &skips);
    if (read != 0) return read;
    KV_LOG(KV_DL_FATAL, "Skip counters %04X  cnt = %d\n", skips, c);
  }

  // 6. The set-up of the trained sensor.
  if (RunProgram(s, CMV300_Enable) != kOk) return kWriteFailed;

  // 7. The ADC value of the calibration row, or the defaults.
  CalibRow row{};
  uint16_t adc = kCmv300AdcDefault;
  if (FindCalibRow(s, f, &row)) {
    adc = row.adc & 0xFF;
  } else if (GetCalibTable2(s) != nullptr) {
    adc = kCmv300AdcOutOfRange;
  }
  return WriteSensor(s, kCmv300AdcValue, adc);
}

int32_t SAL_ZK_CMV300_DisableDevice(SAL_w5API_Sensor* s) { return SAL_ZK_CMV_DisableDevice(s); }

int32_t SAL_ZK_CMV300_DisableSensor(SAL_w5API_Sensor* s) { return SAL_ZK_CMV_DisableSensor(s); }

int32_t SAL_ZK_CMV300_StartStream(SAL_w5API_Sensor* s) { return sal_zk::StartDataPath(s); }

int32_t SAL_ZK_CMV300_StopStream(SAL_w5API_Sensor* s) { return sal_zk::StopDataPath(s); }

int32_t SAL_ZK_CMV300_StartSensor(SAL_w5API_Sensor* s) {
  uint16_t sequencer = 0;
  const int32_t read = ReadFpga(s, kCmv300FpgaSequencer, &sequencer);
  if (read != 0) return read;
  if (WriteFpga(s, kCmv300FpgaSequencer, sequencer | kSequencerRunning) != kOk ||
      WriteFpga(s, kCmv300FpgaAcquisition, Triggered(s) ? kAcqStop : kAcqContinuous) != kOk ||
      WriteFpga(s, kCmv300FpgaStart, 0x100) != kOk) {
    return kWriteFailed;
  }
  return kOk;
}

int32_t SAL_ZK_CMV300_StopSensor(SAL_w5API_Sensor* s, int32_t) {
  if (WriteFpga(s, kCmv300FpgaAcquisition, kAcqStop) != kOk) return kWriteFailed;
  uint16_t sequencer = 0;
  const int32_t read = ReadFpga(s, kCmv300FpgaSequencer, &sequencer);
  if (read != 0) return read;
  return WriteFpga(s, kCmv300FpgaSequencer,
              static_cast<uint16_t>((sequencer & kSequencerKeep) | kSequencerStopped));
}

int32_t SAL_ZK_CMV300_SetExposure(SAL_w5API_Sensor* s, uint32_t t) {
  if (t > kCmv300MaxExposureUs) return kInvalidArg;
  const uint32_t f = GetSensorClock(s);
  // EnableSensor keeps the clock at 34 MHz or more; a context that was never
  // enabled has no timing to compute.
  if (f == 0) return kInvalidArg;

  uint32_t x = 1;
  uint32_t slopes = 1;
  if (IsHDR(s) == 0) {
    const bool pulse = GetTriggerSelector(s) == kSelectorExposureActive;
    if (WriteSensor(s, kCmv300ExposureMode, pulse ? 1 : 0) != kOk) return kWriteFailed;
    if (!pulse) {
      // The product and the subtraction in single precision.
      const float net = static_cast<float>(t) * static_cast<float>(f) -
                        static_cast<float>(kCmv300ExposureOffsetClocks);
      x = CountOf(net);
    }
  } else {
    uint32_t hdr[5] = {};
    GetHDRSettings(s, hdr);
    const double clocks = static_cast<double>(t) * f;
    const uint32_t knee1 =
        CountOf((1.0 - hdr[kHdrT2] / 100.0) * clocks - kCmv300ExposureOffsetClocks);
    const uint32_t knee2 =
        CountOf((1.0 - hdr[kHdrT1] / 100.0) * clocks - kCmv300ExposureOffsetClocks);
    const uint32_t level1 = (63 - hdr[kHdrKnee1] * 63 / 100) | kKneeLevelFlag;
    const uint32_t level2 = (63 - hdr[kHdrKnee2] * 63 / 100) | kKneeLevelFlag;
    if (WriteSensorBytes(s, kCmv300Knee1Count, knee1, 3) != kOk ||
        WriteSensorBytes(s, kCmv300Knee2Count, knee2, 3) != kOk ||
        WriteSensor(s, kCmv300Knee1Level, level1) != kOk ||
        WriteSensor(s, kCmv300Knee2Level, level2) != kOk) {
      return kWriteFailed;
    }
    x = static_cast<uint32_t>(uint64_t{t} * f / kCmv300LinePairClocks) + 1;
    slopes = hdr[kHdrSlopes];
  }
  if (WriteSensor(s, kCmv300Slopes, slopes) != kOk ||
      WriteSensorBytes(s, kCmv300ExposureCount, x, 3) != kOk) {
    return kWriteFailed;
  }
  const auto applied = static_cast<uint32_t>(
      (uint64_t{kCmv300LinePairClocks} * x + (kCmv300FrameOverheadClocks -
                                             kCmv300ExposureOffsetClocks)) / f);
  SetExposureInfo(s, applied, (kCmv300ExposureOffsetClocks / f) & 0xFFF, kCmv300MaxExposureUs);
  SetRowTime(s, (kCmv300LinePairClocks / f) & 0x1FF);
  return kOk;
}

int32_t SAL_ZK_CMV300_SetGain(SAL_w5API_Sensor* s, float linear_gain) {
  // Upper ends of steps 1 to 6 (each band up to, not including, its end);
  // 0.75 and below is step 0, 2.16 and above step 7.
  static constexpr double kStepEnds[] = {0.92, 1.08, 1.25, 1.5, 1.8, 2.16};
  const double g = linear_gain;
  uint32_t step = 0;
  if (g > 0.75) {
    step = 7;
    for (uint32_t i = 0; i < std::size(kStepEnds); ++i) {
      if (g < kStepEnds[i]) {
        step = i + 1;
        break;
      }
    }
  }
  return WriteSensor(s, kCmv300Gain, step);
}

int32_t SAL_ZK_CMV300_SetDataRate(SAL_w5API_Sensor* s, int32_t limit_on,
                                  uint32_t bytes_per_second) {
  // 1. The frame in bits and in clock periods.
  const uint32_t w = GetWidth(s);
  const uint32_t h = GetHeight(s);
  const auto b = static_cast<uint32_t>(GetTransportBits(s));
  const auto q = static_cast<uint32_t>(uint64_t{bytes_per_second} * 8 / 1000000);
  const uint32_t pair_clocks = (h / 2) * kCmv300LinePairClocks;
  const uint32_t frame_clocks = pair_clocks + kCmv300FrameOverheadClocks;
  const auto frame_bits = static_cast<float>(uint64_t{w} * h * b);

  // 2. The rate at 42 MHz (Mbit/s), and the rate used.
  const float fastest = frame_bits / (static_cast<float>(pair_clocks) / 42.0f + 100.59524f);
  const uint32_t top = static_cast<uint32_t>(fastest) + 11;
  const uint32_t rate = limit_on != 0 && q <= top ? q : top;

  // 3. The clock that gives the rate.
  const float period = 1.0f / (static_cast<float>(rate) * 1e6f / frame_bits);
  const float clock = static_cast<float>(frame_clocks) / (period * 1e6f);
  uint32_t f = clock < 4294967040.0f ? static_cast<uint32_t>(clock) : 0xFFFFFF00u;

  // 4 and 5. The calibrated range, then 34-42 MHz.
  const CalibHeader header = Header(s);
  if (header.max != 0) {
    const uint32_t highest = b == 8 ? header.max : header.max_16bit;
    if (f > highest) f = highest;
    if (f < header.min) f = header.min;
  }
  bool unreachable = false;
  if (f > kCmv300MaxClock) f = kCmv300MaxClock;
  if (f < kCmv300MinClock) {
    f = kCmv300MinClock;
    unreachable = true;
  }

  // 6. Nothing to change.
  if (f == GetSensorClock(s)) return unreachable ? kInvalidArg : kOk;

  // 7. A new clock (ChangeCmv300Clock); a failed change keeps the clock in force.
  return SAL_ZK_CMV_ChangeClock(s, f, GetOutputChannels(s), ChangeCmv300Clock);
}

int32_t SAL_ZK_CMV300_SetSoftwareTrigger(SAL_w5API_Sensor* s, int32_t flag) {
  const int32_t selector = GetTriggerSelector(s);
  if ((selector == kSelectorExposureActive || selector == kSelectorBurstActive) &&
      GetTriggerKind(s) == kSalTriggerSoftware) {
    return SAL_SetFPGARegister(s, kCmv300FpgaAcquisition, flag != 0 ? kAcqContinuous : kAcqStop);
  }
  if (flag == 0) return kOk;
  uint16_t trigger = 0;
  const int32_t read = ReadFpga(s, kCmv300FpgaTrigger, &trigger);
  if (read != 0) return read;
  if ((trigger & kFrameBusy) != 0) return kBusy;
  return SAL_SetFPGARegister(s, kCmv300FpgaAcquisition, kAcqOneFrame);
}

int32_t SAL_ZK_CMV300_SetOffsetX(SAL_w5API_Sensor* s, uint32_t offset, uint32_t ring) {
  return SAL_ZK_CMV_SetOffsetX(s, offset, ring);
}

int32_t SAL_ZK_CMV300_SetWidth(SAL_w5API_Sensor* s, uint32_t width) {
  const uint32_t offset = GetOffsetX(s);
  const int32_t check = SAL_ZK_CMV_CheckWidth(s, width);
  if (check != kOk) return check;
  return SAL_ZK_CMV_WriteColumns(s, offset, width);
}

int32_t SAL_ZK_CMV300_SetOffsetY(SAL_w5API_Sensor* s, uint32_t offset, uint32_t) {
  if (IsMultiROI(s) != 0) return SAL_ZK_CMV300_SetMultiROI(s);
  return SAL_ZK_CMV_WriteRows(s, offset, GetHeight(s));
}

int32_t SAL_ZK_CMV300_SetHeight(SAL_w5API_Sensor* s, uint32_t height, uint32_t) {
  if (IsMultiROI(s) != 0) return SAL_ZK_CMV300_SetMultiROI(s);
  return SAL_ZK_CMV_WriteRows(s, GetOffsetY(s), height);
}

int32_t SAL_ZK_CMV300_SetMultiROI(SAL_w5API_Sensor* s) { return SAL_ZK_CMV_SetMultiROI(s); }

int32_t SAL_ZK_CMV300_ApplyCalibration(SAL_w5API_Sensor* s) {
  uint32_t a = kCmv300CalibDefault;
  uint32_t b = kCmv300CalibDefault;
  CalibRow row{};
  if (FindCalibRow(s, GetSensorClock(s), &row)) {
    a = row.value_a;
    b = row.value_b;
  }
  if (WriteSensorBytes(s, kCmv300ValueA, a, 2) != kOk ||
      WriteSensorBytes(s, kCmv300ValueB, b, 2) != kOk) {
    return kWriteFailed;
  }
  return kOk;
}

int32_t SAL_ZK_CMV300_ApplyMirror(SAL_w5API_Sensor* s) {
  // Bit 1 of sensor register 40 is set while flipped horizontally.
  const int32_t r = SAL_ZK_CMV_SetHorizontalFlip(s, true);
  if (r != kOk) return r;
  return SAL_ZK_CMV_SetVerticalFlip(s);
}

int32_t SAL_ZK_CMV300_SetBinning(SAL_w5API_Sensor* s, const uint8_t* factors) {
  return SAL_ZK_CMV_SetBinning(s, factors);
}

int32_t SAL_ZK_CMV300_SetBitDepth(SAL_w5API_Sensor* s, uint32_t bits) {
  return SAL_ZK_CMV_SetBitDepth(s, bits);
}

int32_t SAL_ZK_CMV300_GetFrameRateLimits(SAL_w5API_Sensor* s, float* rate, float* max_rate) {
  const uint32_t f = GetSensorClock(s);
  if (rate == nullptr || max_rate == nullptr || f == 0) return kInvalidArg;
  const double period = 1.0 / (f * 1e6);
  const double readout = period * kCmv300LinePairClocks * GetHeight(s) * 0.5;
  const double overhead = period * kCmv300FrameOverheadClocks;
  const double exposure = GetExposureUs(s) / 1e6;
  *max_rate = static_cast<float>(1.0 / (overhead + readout));
  *rate = exposure > readout ? static_cast<float>(1.0 / (exposure + overhead)) : *max_rate;
  return kOk;
}

int32_t SAL_ZK_CMV300_ReapplySettings(SAL_w5API_Sensor* s) {
  int32_t r = SAL_ZK_CMV300_ApplyCalibration(s);
  if (r == kOk) r = SAL_ZK_CMV300_SetHeight(s, GetHeight(s), 0);
  if (r == kOk) r = SAL_ZK_CMV300_SetOffsetY(s, GetOffsetY(s), 0);
  if (r == kOk) r = SAL_ZK_CMV300_SetExposure(s, GetExposureUs(s));
  if (r == kOk) r = SAL_ZK_CMV300_SetGain(s, GetGainLinear(s));
  return r;
}

}  // extern "C"
