// The CMV2000/CMV4000 handlers (see the header). FPGA registers are 16 bits
// wide, sensor registers 8 bits; every wait goes through Sleep, so a test
// thread's virtual clock makes the DLL and training polls instant.
#include "USB30/sensors/SAL_ZK_CMV2000.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "USB30/sensors/SAL_ZK_Access.h"
#include "USB30/sensors/SAL_ZK_CMV_Common.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/sensors/legacy_cmv2000_programs.gen.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

static_assert(std::size(CMV2000_EnableHead_rows) == 3, "the head block has 3 writes");
static_assert(std::size(CMV2000_ClockBands_rows) == 2, "registers 114 and 116");
static_assert(std::size(CMV2000_ChannelMode_rows) == 4, "registers 72, 80, 81 and 82");
static_assert(std::size(CMV2000_EnableTail_rows) == 18, "the tail block has 18 writes");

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
// FPGA register 104 (channel control).
constexpr uint16_t kDataOutputOn = 0x0001;
constexpr uint16_t kChannelModeKeep = 0xFCFF;
// FPGA registers 32, 33, 34, 105 and 106.
constexpr uint16_t kClockGeneratorOutOfRange = 0x418;
constexpr uint16_t kClockGenerator2Value = 0xF0;
constexpr uint16_t kDllLockMask = 0x000F;
constexpr uint16_t kDllLocked = 0x000E;
constexpr uint16_t kTrainingPrepare = 8;
constexpr uint16_t kTrainingGo = 1;
constexpr uint16_t kTrainingDone = 0x00F0;
constexpr uint16_t kTrainingClean = 0x8000;
constexpr uint32_t kTrainingStatusPolls = 5;

// Sensor register values.
constexpr uint16_t kChipIdWithOverhead = 0x43;
constexpr uint16_t kExposureInternal = 4;
constexpr uint16_t kExposureByPulse = 5;
constexpr uint16_t kShortExposure = 4;

// Clocks (MHz).
constexpr uint32_t kMinClock = 5;
constexpr uint32_t kMaxClock = 48;
constexpr uint32_t kChannelClockFloor = 24;
// ADC range outside the calibrated or nominal clock range; the black level
// without a calibration row.
constexpr uint16_t kAdcRangeFallback = 57;
constexpr uint32_t kBlackLevelDefault = 0x3FC0;
constexpr uint32_t kBlackLevelMargin = 20;

// Capabilities (bits of the capability mask).
constexpr uint32_t kCapWidthClockLimit = 5;
constexpr uint32_t kCapChannels = 6;
constexpr uint32_t kCapFpgaVerticalFlip = 11;

constexpr int32_t kSelectorExposureActive = 1;
constexpr int32_t kSelectorBurstActive = 3;

// GetHDRSettings positions.
constexpr int kHdrSlopes = 0;
constexpr int kHdrT1 = 1;
constexpr int kHdrKnee1 = 2;
constexpr int kHdrT2 = 3;
constexpr int kHdrKnee2 = 4;

// Calibration header words.
constexpr int kFreqMin = 0;
constexpr int kFreqMax = 1;
constexpr int kFreqStep = 3;
constexpr uint32_t kCalibRowWords = 3;

[[nodiscard]] int32_t RunProgram(Sensor* s, const SAL_KitProgram& program, uint32_t column) {
  for (uint32_t row = 0; row < program.row_count; ++row) {
    const auto value = static_cast<uint16_t>(SAL_Kit_ProgramWord(&program, row, column));
    if (WriteSensor(s, program.rows[row].address, value) != kOk) return kWriteError;
  }
  return kOk;
}

[[nodiscard]] bool Cap(Sensor* s, uint32_t bit) { return TestCapability(s, bit) != 0; }

// The calibration row of the clock, or null when the camera has no table or
// the clock lies outside it.
const uint16_t* CalibRow(Sensor* s, uint32_t clock) {
  const uint16_t* table = GetCalibTable(s);
  const uint16_t* header = GetCalibHeader(s);
  if (table == nullptr || header == nullptr) return nullptr;
  if (clock < header[kFreqMin] || clock > header[kFreqMax]) return nullptr;
  const uint32_t step = header[kFreqStep];
  const uint32_t row = step == 0 ? 0 : (clock - header[kFreqMin]) / step;
  return table + row * kCalibRowWords;
}

[[nodiscard]] uint16_t AdcRange(Sensor* s, uint32_t clock) {
  if (GetCalibTable(s) != nullptr) {
    const uint16_t* row = CalibRow(s, clock);
    if (row == nullptr) return kAdcRangeFallback;
    const auto adc = static_cast<uint16_t>(row[2] & 0xFF);
    KV_LOG(KV_DL_FATAL, "Calib data: Freq %04X BL %04X ADC %04X bData %02X\n", row[0], row[1],
           row[2], adc);
    return adc;
  }
  if (clock < kMinClock || clock > kMaxClock) return kAdcRangeFallback;
  return static_cast<uint16_t>(63.85 - 0.367 * clock);
}

// Tap value of a 4-bit group of a training result word.
[[nodiscard]] uint32_t Tap(uint16_t word, uint32_t group) {
  const uint32_t g = (word >> (4 * group)) & 0xF;
  return (g & 7) + 5 * ((g >> 3) & 1);
}

// Channel mode of FPGA 104 bits 8-9 from the capabilities and the output
// channel count (an unknown count becomes 8).
[[nodiscard]] uint16_t ChannelMode(Sensor* s) {
  if (!Cap(s, kCapChannels)) return 0;
  switch (GetOutputChannels(s)) {
    case 4:
      return 1;
    case 8:
      return 0;
    case 2:
      return 2;
    default:
      SetOutputChannels(s, 8);
      return 0;
  }
}

// Exposure step in line times by the output channel count.
[[nodiscard]] uint32_t ExposureStep(Sensor* s) {
  switch (GetOutputChannels(s)) {
    case 2:
      return 8;
    case 4:
      return 4;
    default:
      return 2;
  }
}

// The height of ROI window `index`; the cursor is left as it was.
[[nodiscard]] uint32_t RoiWindowHeight(Sensor* s, uint32_t index) {
  const uint16_t cursor = GetCursorROI(s);
  (void)SelectROIWindow(s, index);
  uint64_t g[4] = {};
  GetROIWindow(s, g);
  (void)SelectROIWindow(s, cursor);
  return static_cast<uint32_t>(g[3]);
}

// max(1, integer part of v) with v taken to single precision first.
[[nodiscard]] uint32_t AtLeastOne(double v) {
  const float f = static_cast<float>(v);
  return f < 1.0f ? 1u : static_cast<uint32_t>(f);
}

}  // namespace

const SAL_KitProgram* SAL_ZK_CMV4000_EnableHeadProgram() { return &CMV2000_EnableHead; }
const SAL_KitProgram* SAL_ZK_CMV4000_ClockBandProgram() { return &CMV2000_ClockBands; }
const SAL_KitProgram* SAL_ZK_CMV4000_ChannelModeProgram() { return &CMV2000_ChannelMode; }
const SAL_KitProgram* SAL_ZK_CMV4000_EnableTailProgram() { return &CMV2000_EnableTail; }

uint32_t SAL_ZK_CMV4000_ClockBand(uint32_t clock) {
  if (clock >= 30 && clock <= 48) return 0;
  if (clock >= 20 && clock <= 29) return 1;
  if (clock >= 15 && clock <= 19) return 2;
  if (clock >= 10 && clock <= 14) return 3;
  if (clock >= 8 && clock <= 9) return 4;
  if (clock >= 5 && clock <= 7) return 5;
  return 6;
}

uint32_t SAL_ZK_CMV4000_TrainingErrors(uint32_t channel_mode, uint16_t a, uint16_t b,
                                       uint16_t status) {
  if ((status & kTrainingClean) != 0) return 0;
  const bool low_bits_clear = (a & 3) == 0 || (b & 3) == 0;
  if (channel_mode == 0) {
    uint32_t taps[8];
    for (uint32_t g = 0; g < 4; ++g) {
      taps[g] = Tap(a, g);
      taps[g + 4] = Tap(b, g);
    }
    uint32_t errors = 0;
    for (uint32_t i = 0; i + 1 < 8; ++i) errors += taps[i] != taps[i + 1] ? 1 : 0;
    if (((a >> 12) & 3) == 0) ++errors;
    return errors;
  }
  if (channel_mode == 1) {
    const uint32_t taps[4] = {Tap(a, 0), Tap(a, 2), Tap(b, 0), Tap(b, 2)};
    uint32_t errors = 0;
    for (uint32_t i = 0; i + 1 < 4; ++i) errors += taps[i] != taps[i + 1] ? 1 : 0;
    return errors + (low_bits_clear ? 10 : 0);
  }
  const int32_t diff = static_cast<int32_t>(Tap(b, 0)) - static_cast<int32_t>(Tap(a, 0));
  return static_cast<uint32_t>(std::abs(diff)) + (low_bits_clear ? 10 : 0);
}

extern "C" {

void SAL_w5API_InitCMV4000Handlers(SAL_w5API_Handlers* h) {
  if (h == nullptr) return;
  h->Reserved = SAL_ZK_CMV4000_Reserved;
  h->EnableSensor = SAL_ZK_CMV4000_EnableSensor;
  h->DisableDevice = SAL_ZK_CMV4000_DisableDevice;
  h->DisableSensor = SAL_ZK_CMV4000_DisableSensor;
  h->StartStream = SAL_ZK_CMV4000_StartStream;
  h->StopStream = SAL_ZK_CMV4000_StopStream;
  h->StartSensor = SAL_ZK_CMV4000_StartSensor;
  h->StopSensor = SAL_ZK_CMV4000_StopSensor;
  h->SetExposure = SAL_ZK_CMV4000_SetExposure;
  h->SetGain = SAL_ZK_CMV4000_SetGain;
  h->SetDataRate = SAL_ZK_CMV4000_SetDataRate;
  h->SetSoftwareTrigger = SAL_ZK_CMV4000_SetSoftwareTrigger;
  h->SetOffsetX = SAL_ZK_CMV4000_SetOffsetX;
  h->SetOffsetY = SAL_ZK_CMV4000_SetOffsetY;
  h->SetWidth = SAL_ZK_CMV4000_SetWidth;
  h->SetHeight = SAL_ZK_CMV4000_SetHeight;
  h->SetMultiROI = SAL_ZK_CMV4000_SetMultiROI;
  h->GetMaxROIIndex = SAL_ZK_CMV4000_GetMaxROIIndex;
  h->ApplyCalibration = SAL_ZK_CMV4000_ApplyCalibration;
  h->ApplyMirror = SAL_ZK_CMV4000_ApplyMirror;
  h->SetBinning = SAL_ZK_CMV4000_SetBinning;
  h->SetBitDepth = SAL_ZK_CMV4000_SetBitDepth;
  h->GetFrameRateLimits = SAL_ZK_CMV4000_GetFrameRateLimits;
}

int32_t SAL_ZK_CMV4000_Reserved(Sensor*) { return kOk; }
int32_t SAL_ZK_CMV4000_GetMaxROIIndex(Sensor* s) { return SAL_ZK_CMV_GetMaxROIIndex(s); }
int32_t SAL_ZK_CMV4000_ApplyCalibration(Sensor*) { return kOk; }

int32_t SAL_ZK_CMV4000_EnableSensor(Sensor* s) {
  const uint16_t* header = GetCalibHeader(s);
  const uint32_t clock = GetSensorClock(s);

  // Capabilities: 2-7 (and 11 with 6) from FPGA 2 bits 10-15, 8-10 from
  // FPGA 63 bits 0, 1 and 4.
  uint16_t design = 0;
  (void)ReadFpga(s, kCmvFpgaDataPath, &design);
  ClearCapabilities(s);
  for (uint32_t bit = 10; bit <= 15; ++bit) {
    if ((design & (1u << bit)) == 0) continue;
    SetCapability(s, bit - 8);
    if (bit == 14) SetCapability(s, kCapFpgaVerticalFlip);
  }
  uint16_t features = 0;
  (void)ReadFpga(s, kCmvFpgaFeatures, &features);
  if ((features & 0x01) != 0) SetCapability(s, 8);
  if ((features & 0x02) != 0) SetCapability(s, 9);
  if ((features & 0x10) != 0) SetCapability(s, 10);

  const uint16_t mode = ChannelMode(s);

  if (WriteFpga(s, kCmvFpgaDataPath, 0) != kOk ||
      WriteFpga(s, kCmvFpgaAcquisition, kAcqStop) != kOk) {
    return kWriteError;
  }
  uint16_t trigger = 0;
  const int32_t read = ReadFpga(s, kCmvFpgaTrigger, &trigger);
  if (read != 0) return read;
  if (WriteFpga(s, kCmvFpgaTrigger, static_cast<uint16_t>(trigger & ~kTriggerBit13)) != kOk) {
    return kWriteError;
  }

  Sleep(20);
  if (WriteFpga(s, kCmvFpgaSensorReset, kResetHeld) != kOk) return kWriteError;

  // Clock generator: the calibrated range when the camera has one, else 5 to
  // 48 MHz.
  const bool acceptable = header[kFreqMax] == 0
                              ? clock >= kMinClock && clock <= kMaxClock
                              : clock >= header[kFreqMin] && clock <= header[kFreqMax];
  const uint16_t generator = acceptable ? static_cast<uint16_t>(((clock - 1) << 8) | 0x63)
                                        : kClockGeneratorOutOfRange;
  if (WriteFpga(s, kCmvFpgaClockGenerator, generator) != kOk ||
      WriteFpga(s, kCmvFpgaClockGenerator2, kClockGenerator2Value) != kOk) {
    return kWriteError;
  }

  // DLL lock: a lock is accepted within the first 99 reads; the 100th read
  // only ends the wait.
  int32_t count = kCmvDllPolls;
  for (;;) {
    Sleep(20);
    uint16_t status = 0;
    (void)ReadFpga(s, kCmvFpgaDllStatus, &status);
    KV_LOG(KV_DL_TRACE, "FB status %04X cnt=%d\n", status, count);
    --count;
    if ((status & kDllLockMask) == kDllLocked && count != 0) break;
    if (count == 0) {
      KV_LOG(KV_DL_FATAL, "Couldn't lock DLL\n");
      return kWriteError;
    }
  }

  Sleep(5);
  bool timed_out = false;
  uint32_t attempt = 0;
  for (; attempt < kCmvTrainingAttempts; ++attempt) {
    if (WriteFpga(s, kCmvFpgaSensorReset, kResetReleased) != kOk) return kWriteError;
    uint16_t chip = 0;
    (void)ReadSensor(s, kCmvChipId, &chip);
    if ((chip & 0xFF) == kChipIdWithOverhead) {
      if (WriteSensor(s, kCmvFrameOverhead, static_cast<uint16_t>(std::min(clock + 1, 20u))) !=
          kOk) {
        return kWriteError;
      }
    }
    if (RunProgram(s, CMV2000_EnableHead, 0) != kOk ||
        RunProgram(s, CMV2000_ClockBands, SAL_ZK_CMV4000_ClockBand(clock)) != kOk) {
      return kWriteError;
    }
    Sleep(10);
    if (RunProgram(s, CMV2000_ChannelMode, mode) != kOk) return kWriteError;
    if (WriteSensor(s, kCmvAdcRange, AdcRange(s, clock)) != kOk ||
        RunProgram(s, CMV2000_EnableTail, 0) != kOk) {
      return kWriteError;
    }

    // Rewritten from its read: a failed read ends the start-up before a
    // value built on it wipes the register's other bits.
    uint16_t control = 0;
    const int32_t control_read = ReadFpga(s, kCmvFpgaChannelControl, &control);
    if (control_read != 0) return control_read;
    if (WriteFpga(s, kCmvFpgaChannelControl,
             static_cast<uint16_t>((control & kChannelModeKeep) | (mode << 8))) != kOk ||
        WriteFpga(s, kCmvFpgaTrainingStart, kTrainingPrepare) != kOk ||
        WriteFpga(s, kCmvFpgaTrainingStart, kTrainingGo) != kOk) {
      return kWriteError;
    }

    // Training status: the fifth read is logged but not tested.
    uint16_t status = 0;
    timed_out = true;
    for (uint32_t passes = kTrainingStatusPolls; passes != 0;) {
      status = 0;
      (void)ReadFpga(s, kCmvFpgaTrainingStatus, &status);
      KV_LOG(KV_DL_TRACE, "FB status %04X\n", status);
      Sleep(1);
      --passes;
      if (passes == 0) break;
      if ((status & kTrainingDone) == kTrainingDone) {
        timed_out = false;
        break;
      }
    }

    uint16_t word_a = 0;
    uint16_t word_b = 0;
    (void)ReadFpga(s, kCmvFpgaTrainingWordA, &word_a);
    (void)ReadFpga(s, kCmvFpgaTrainingWordB, &word_b);
    const uint32_t errors = SAL_ZK_CMV4000_TrainingErrors(mode, word_a, word_b, status);
    if (errors <= 2 && !timed_out) {
      KV_LOG(KV_DL_FATAL, "OK retrains %d\n", static_cast<int>(attempt));
      break;
    }
    if (WriteFpga(s, kCmvFpgaSensorReset, kResetHeld) != kOk) return kWriteError;
    Sleep(5);
  }
  // Ten failed attempts: only a time-out of the last one fails the enable;
  // when only the error count was too high the enable goes on as if the
  // data path were trained (the sensor is left as the last attempt left it).
  if (attempt == kCmvTrainingAttempts && timed_out) {
    KV_LOG(KV_DL_FATAL, "-------Training not succesfull after %d retrains\n",
           static_cast<int>(kCmvTrainingAttempts));
    return kWriteError;
  }

  if (WriteSensor(s, kCmvTrainingDone1, 1) != kOk || WriteSensor(s, kCmvTrainingDone2, 0) != kOk) {
    return kWriteError;
  }

  const uint16_t* row = CalibRow(s, clock);
  const uint32_t black = (row != nullptr ? row[1] : kBlackLevelDefault) - kBlackLevelMargin;
  if (WriteSensor(s, kCmvBlackLevelLow, static_cast<uint16_t>(black & 0xFF)) != kOk ||
      WriteSensor(s, kCmvBlackLevelHigh, static_cast<uint16_t>((black & 0x3FFF) >> 8)) != kOk) {
    return kWriteError;
  }

  uint16_t control = 0;
  const int32_t control_read = ReadFpga(s, kCmvFpgaChannelControl, &control);
  if (WriteFpga(s, kCmvFpgaChannelControl, static_cast<uint16_t>(control | kDataOutputOn)) != kOk) {
    return kWriteError;
  }
  return control_read;
}

int32_t SAL_ZK_CMV4000_DisableDevice(Sensor* s) { return SAL_ZK_CMV_DisableDevice(s); }

int32_t SAL_ZK_CMV4000_DisableSensor(Sensor* s) { return SAL_ZK_CMV_DisableSensor(s); }

int32_t SAL_ZK_CMV4000_StartStream(Sensor* s) {
  // The data path starts even when the request failed.
  const int32_t request = RequestStreamStart(s);
  if (WriteFpga(s, kCmvFpgaDataPath, kDataPathStart) != kOk) return kWriteError;
  return request;
}

int32_t SAL_ZK_CMV4000_StopStream(Sensor* s) {
  if (WriteFpga(s, kCmvFpgaDataPath, kDataPathHalt) != kOk ||
      WriteFpga(s, kCmvFpgaDataPath, 0) != kOk) {
    return kWriteError;
  }
  return RequestStreamStop(s);
}

int32_t SAL_ZK_CMV4000_StartSensor(Sensor* s) {
  // The sequencer register is rewritten from its read: a failed read writes
  // nothing (a value built on it would wipe bits 0-11) and is the answer.
  uint16_t sequencer = 0;
  const int32_t read = ReadFpga(s, kCmvFpgaSequencer, &sequencer);
  if (read != 0) return read;
  const int32_t kind = GetTriggerKind(s);
  const bool triggered = kind == kSalTriggerHardware || kind == kSalTriggerSoftware;
  if (WriteFpga(s, kCmvFpgaSequencer, static_cast<uint16_t>(sequencer | kSequencerRunning)) !=
          kOk ||
      WriteFpga(s, kCmvFpgaAcquisition, triggered ? kAcqStop : kAcqContinuous) != kOk ||
      WriteFpga(s, kCmvFpgaStart, 0x100) != kOk) {
    return kWriteError;
  }
  return kOk;
}

int32_t SAL_ZK_CMV4000_StopSensor(Sensor* s, int32_t) {
  if (WriteFpga(s, kCmvFpgaAcquisition, kAcqStop) != kOk) return kWriteError;
  uint16_t sequencer = 0;
  (void)ReadFpga(s, kCmvFpgaSequencer, &sequencer);
  return WriteFpga(s, kCmvFpgaSequencer,
              static_cast<uint16_t>((sequencer & kSequencerKeep) | kSequencerStopped));
}

int32_t SAL_ZK_CMV4000_SetExposure(Sensor* s, uint32_t exposure_us) {
  if (exposure_us > kCmvMaxExposureUs) return kInvalidArg;
  const uint64_t t = exposure_us;
  const uint32_t clock = GetSensorClock(s);
  if (clock == 0) return kInvalidArg;
  // The count is fitted to the frame overhead: without it the exposure the
  // sensor would take is not the one asked for, so a failed read ends the
  // change before anything is written (the camera keeps its exposure).
  uint16_t overhead = 0;
  const int32_t read = ReadSensor(s, kCmvFrameOverhead, &overhead);
  if (read != 0) return read;
  const double r = static_cast<double>(overhead & 0xFF);
  KV_LOG(KV_DL_TRACE, "reg73=%02X\n", static_cast<unsigned>(overhead & 0xFF));

  const uint64_t lines = t * clock / kCmvLineClocks;
  uint32_t x = 0;
  if (IsHDR(s) == 0) {
    uint16_t mode = kExposureInternal;
    if (GetTriggerSelector(s) == kSelectorExposureActive) {
      x = 1;
      mode = kExposureByPulse;
    } else {
      const double v = static_cast<double>(lines) - 0.43 * r + 0.75;
      x = v < 1.0 ? 1u : static_cast<uint32_t>(v);
    }
    if (WriteSensor(s, kCmvExposureMode, mode) != kOk || WriteSensor(s, kCmvSlopes, 1) != kOk) {
      return kWriteError;
    }
  } else {
    uint32_t hdr[5] = {};
    GetHDRSettings(s, hdr);
    const double scaled = static_cast<double>(t) * clock / kCmvLineClocks;
    const uint32_t k1 = AtLeastOne((1.0 - hdr[kHdrT2] / 100.0) * scaled - 0.43 * r + 0.75);
    const uint32_t k2 = AtLeastOne((1.0 - hdr[kHdrT1] / 100.0) * scaled - 0.43 * r + 0.75);
    if (WriteSensorBytes(s, kCmvKnee1Count, k1, 3) != kOk ||
        WriteSensorBytes(s, kCmvKnee2Count, k2, 3) != kOk ||
        WriteSensor(s, kCmvKneeLevel1,
                    static_cast<uint16_t>((63 - hdr[kHdrKnee1] * 63 / 100) | 0x40)) != kOk ||
        WriteSensor(s, kCmvKneeLevel2,
                    static_cast<uint16_t>((63 - hdr[kHdrKnee2] * 63 / 100) | 0x40)) != kOk) {
      return kWriteError;
    }
    x = AtLeastOne(static_cast<double>(lines) - 0.43 * r + 0.75);
    if (WriteSensor(s, kCmvSlopes, static_cast<uint16_t>(hdr[kHdrSlopes])) != kOk)
      return kWriteError;
  }

  KV_LOG(KV_DL_WARNING, "Sensor SetExposure freq=%dMHz exp=%dus regexp=x%X\n",
         static_cast<int>(clock), static_cast<int>(exposure_us), x);
  if (WriteSensorBytes(s, kCmvExposureCount, x, 3) != kOk) return kWriteError;

  // The sensor counts the exposure in steps of u line times.
  const uint32_t u = ExposureStep(s);
  if (x % u != 0) x += u - x % u;
  SetExposureInfo(s, static_cast<uint32_t>((x + 0.43 * r) * kCmvLineClocks / clock),
                  static_cast<uint32_t>((u + 0.43 * r) * kCmvLineClocks / clock),
                  kCmvMaxExposureUs);
  SetRowTime(s, u * kCmvLineClocks / clock);

  const uint64_t frame = static_cast<uint64_t>(GetHeight(s)) * 258 / clock;
  if (WriteSensor(s, kCmvShortExposure, t <= frame ? kShortExposure : 0) != kOk) return kWriteError;
  return kOk;
}

int32_t SAL_ZK_CMV4000_SetGain(Sensor* s, float linear_gain) {
  // The band limits are taken at the gain's own precision, so that a gain of
  // exactly a limit (1.0715 as a float lies below 1.0715) opens its band.
  const double g = linear_gain;
  uint16_t a = 0;
  uint16_t b = 0;
  if (g <= static_cast<double>(0.917f)) {
    a = 0;
  } else if (g < static_cast<double>(1.0715f)) {
    a = 1;
  } else if (g < static_cast<double>(1.259f)) {
    a = 2;
  } else if (g < static_cast<double>(1.496f)) {
    a = 3;
  } else if (g < static_cast<double>(1.8197f)) {
    a = 0;
    b = 1;
  } else {
    a = 1;
    b = 1;
  }
  if (WriteSensor(s, kCmvGainA, a) != kOk || WriteSensor(s, kCmvGainB, b) != kOk)
    return kWriteError;
  return kOk;
}

namespace {

// The highest data rate (Mbit/s) with the frame overhead r (sensor 73).
[[nodiscard]] uint32_t MaxDataRateWith(Sensor* s, uint32_t bits, uint32_t r) {
  const uint32_t w = GetWidth(s);
  const uint32_t h = GetHeight(s);
  const uint32_t k = bits == 10 ? 38 : bits == 12 ? 32 : 24;
  uint32_t m = 0;
  if (bits == 8) {
    m = kMaxClock;
  } else if (Cap(s, kCapWidthClockLimit)) {
    m = w == 0 ? kMaxClock
               : std::min<uint32_t>(kMaxClock, static_cast<uint32_t>(2048.0 / w * k));
  } else {
    m = k;
  }
  if (m == 0) return 10;
  const double frame_us = (static_cast<double>(h) * 258 + (r + 4.0) * kCmvLineClocks) / m;
  return 10 + static_cast<uint32_t>(static_cast<double>(w) * h * bits / frame_us);
}

}  // namespace

uint32_t SAL_ZK_CMV4000_GetMaxDataRate(Sensor* s, uint32_t bits) {
  uint16_t overhead = 0;
  uint32_t r = 20;
  if (ReadSensor(s, kCmvFrameOverhead, &overhead) == 0) r = overhead & 0xFF;
  return MaxDataRateWith(s, bits, r);
}

namespace {

// The clock change of SetDataRate with the context's clock and channel
// count: the acquisition and the data path stopped, the enable and the
// settings again, then both restored. The first failing step is the answer.
[[nodiscard]] int32_t ChangeClock(Sensor* s) {
  uint16_t acquisition = 0;
  int32_t result = ReadFpga(s, kCmvFpgaAcquisition, &acquisition);
  if (result != 0) return result;
  if (WriteFpga(s, kCmvFpgaAcquisition, kAcqStop) != kOk) return kWriteError;
  uint16_t data_path = 0;
  result = ReadFpga(s, kCmvFpgaDataPath, &data_path);
  if (result != 0) return result;
  result = SAL_ZK_CMV4000_EnableSensor(s);
  if (result != kOk) return result;
  result = SAL_ZK_CMV4000_ReapplySettings(s);
  if (result != kOk) return result;
  if (WriteFpga(s, kCmvFpgaDataPath, data_path) != kOk ||
      WriteFpga(s, kCmvFpgaAcquisition, acquisition) != kOk) {
    return kWriteError;
  }
  return kOk;
}

}  // namespace

int32_t SAL_ZK_CMV4000_SetDataRate(Sensor* s, int32_t limit_on, uint32_t bytes_per_second) {
  uint16_t overhead = 0;
  const int32_t read = ReadSensor(s, kCmvFrameOverhead, &overhead);
  if (read != 0) return read;
  const uint32_t r = overhead & 0xFF;
  const bool packing = IsDataPacking(s) != 0;
  uint32_t b = static_cast<uint32_t>(GetTransportBits(s));
  if (packing && b != 8) b = GetSensorBitDepth(s);

  const uint64_t q = static_cast<uint64_t>(bytes_per_second) * 8 / 1000000;
  // The highest rate with the overhead read again: a failed read is the
  // answer (the clock of a guessed overhead is not the one asked for).
  overhead = 0;
  const int32_t again = ReadSensor(s, kCmvFrameOverhead, &overhead);
  if (again != 0) return again;
  const uint32_t m = MaxDataRateWith(s, b, overhead & 0xFF);
  const uint64_t rate = limit_on != 0 && q <= m ? q : m;

  const uint32_t w = GetWidth(s);
  const uint32_t h = GetHeight(s);
  const float per_frame = static_cast<float>(rate) * 1e6f /
                          (static_cast<float>(w) * static_cast<float>(h) * static_cast<float>(b));
  const float period = 1e6f / per_frame;

  // Eight channels, or fewer while the clock would not exceed 24 MHz.
  const uint16_t channels_before = GetOutputChannels(s);
  auto clock_for = [&](uint32_t lines) {
    const float f = static_cast<float>(lines) * kCmvLineClocks / period;
    return f < 0.0f ? 0u : static_cast<uint32_t>(f);
  };
  uint32_t f = clock_for((r + 2 * h) + 4);
  uint16_t c = 8;
  if (Cap(s, kCapChannels)) {
    if (f <= kChannelClockFloor) {
      f = clock_for(r + 8 + 4 * h);
      c = 4;
      if (f <= kChannelClockFloor) {
        f = clock_for(r + 16 + 8 * h);
        c = 2;
      }
    }
    SetOutputChannels(s, c);
  }

  const uint16_t* header = GetCalibHeader(s);
  if (header[kFreqMax] != 0) {
    f = std::clamp<uint32_t>(f, header[kFreqMin], std::max(header[kFreqMin], header[kFreqMax]));
  }
  if (Cap(s, kCapWidthClockLimit)) {
    f = std::clamp(f, kMinClock, kMaxClock);
  } else {
    f = std::min(f, kMaxClock);
    if (packing && b == 10 && c == 8 && f > 38) {
      f = 38;
    } else if ((b == 12 || b == 16) && c == 8 && f > 24) {
      f = 24;
    } else {
      f = std::max(f, kMinClock);
    }
  }

  // The count held before this call is the one the sensor runs with.
  if (f == GetSensorClock(s) && c == channels_before) return kOk;

  const int32_t result = SAL_ZK_CMV_ChangeClock(s, f, channels_before, ChangeClock);
  if (result != kOk) return result;
  SetWidthChanged(s, 1);
  return kOk;
}

int32_t SAL_ZK_CMV4000_SetSoftwareTrigger(Sensor* s, int32_t flag) {
  const int32_t selector = GetTriggerSelector(s);
  if ((selector == kSelectorExposureActive || selector == kSelectorBurstActive) &&
      GetTriggerKind(s) == kSalTriggerSoftware) {
    return WriteFpga(s, kCmvFpgaAcquisition, flag != 0 ? kAcqContinuous : kAcqStop);
  }
  if (flag == 0) return kOk;
  uint16_t trigger = 0;
  const int32_t read = ReadFpga(s, kCmvFpgaTrigger, &trigger);
  if (read != 0) return read;
  if ((trigger & kFrameBusy) != 0) return kBusy;
  return WriteFpga(s, kCmvFpgaAcquisition, kAcqOneFrame);
}

int32_t SAL_ZK_CMV4000_SetOffsetX(Sensor* s, uint32_t offset, uint32_t ring) {
  return SAL_ZK_CMV_SetOffsetX(s, offset, ring);
}

int32_t SAL_ZK_CMV4000_SetWidth(Sensor* s, uint32_t width) {
  const uint32_t offset = GetOffsetX(s);
  const int32_t check = SAL_ZK_CMV_CheckWidth(s, width);
  if (check != kOk) return check;
  // The highest clock depends on the width: choose it again. A failed
  // change does not stop the column change, and is the answer when the
  // columns were taken.
  const int32_t rate = Cap(s, kCapWidthClockLimit) ? SAL_ZK_CMV4000_SetDataRate(s, 1, GetDataRate(s))
                                                   : kOk;
  const int32_t columns = SAL_ZK_CMV_WriteColumns(s, offset, width);
  return columns != kOk ? columns : rate;
}

int32_t SAL_ZK_CMV4000_SetOffsetY(Sensor* s, uint32_t offset, uint32_t) {
  if (IsMultiROI(s) != 0) return SAL_ZK_CMV4000_SetMultiROI(s);
  const uint16_t selected = GetSelectedROI(s);
  if (selected == 0) return SAL_ZK_CMV_WriteRows(s, offset, GetHeight(s));
  // Another window is selected: its lines are programmed by SetMultiROI.
  if (SAL_ZK_CMV_ClearWindows(s) != kOk) return kWriteError;
  return uint64_t{offset} + RoiWindowHeight(s, selected) > GetMaxHeight(s) ? kInvalidArg : kOk;
}

int32_t SAL_ZK_CMV4000_SetHeight(Sensor* s, uint32_t height, uint32_t) {
  if (IsMultiROI(s) != 0) return SAL_ZK_CMV4000_SetMultiROI(s);
  return SAL_ZK_CMV_WriteRows(s, GetOffsetY(s), height);
}

int32_t SAL_ZK_CMV4000_SetMultiROI(Sensor* s) { return SAL_ZK_CMV_SetMultiROI(s); }

// Bit 1 of sensor register 40 set reads the lines mirrored as the sensor
// delivers them, so it is cleared while flipped.
int32_t SAL_ZK_CMV4000_SetHorizontalFlip(Sensor* s) {
  return SAL_ZK_CMV_SetHorizontalFlip(s, false);
}

int32_t SAL_ZK_CMV4000_SetVerticalFlip(Sensor* s) { return SAL_ZK_CMV_SetVerticalFlip(s); }

int32_t SAL_ZK_CMV4000_ApplyMirror(Sensor* s) {
  const int32_t r = SAL_ZK_CMV4000_SetHorizontalFlip(s);
  if (r != kOk) return r;
  return SAL_ZK_CMV4000_SetVerticalFlip(s);
}

int32_t SAL_ZK_CMV4000_SetBinning(Sensor* s, const uint8_t* factors) {
  return SAL_ZK_CMV_SetBinning(s, factors);
}

int32_t SAL_ZK_CMV4000_SetBitDepth(Sensor* s, uint32_t bits) {
  return SAL_ZK_CMV_SetBitDepth(s, bits);
}

int32_t SAL_ZK_CMV4000_GetFrameRateLimits(Sensor* s, float* rate, float* max_rate) {
  if (rate == nullptr || max_rate == nullptr) return kInvalidArg;
  if (GetOutputChannels(s) == 0) SetOutputChannels(s, 8);
  uint16_t overhead = 0;
  const int32_t read = ReadSensor(s, kCmvFrameOverhead, &overhead);
  if (read != 0) return read;
  const uint32_t channels = GetOutputChannels(s);
  const float period = 1.0f / (static_cast<float>(GetSensorClock(s)) * 1e6f);
  const float readout = static_cast<float>((16 / channels) * kCmvLineClocks) * period *
                        static_cast<float>(GetHeight(s));
  const float frame_overhead = (static_cast<float>(overhead & 0xFF) +
                                32.0f / static_cast<float>(channels)) *
                               kCmvLineClocks * period;
  const float exposure = static_cast<float>(GetExposureUs(s)) / 1e6f;
  *max_rate = 1.0f / (frame_overhead + readout);
  *rate = exposure > readout ? 1.0f / (exposure + frame_overhead) : *max_rate;
  return kOk;
}

int32_t SAL_ZK_CMV4000_ReapplySettings(Sensor* s) {
  int32_t r = SAL_ZK_CMV4000_SetHeight(s, GetHeight(s), 0);
  if (r == kOk) r = SAL_ZK_CMV4000_SetOffsetY(s, GetOffsetY(s), 0);
  if (r == kOk) r = SAL_ZK_CMV4000_SetExposure(s, GetExposureUs(s));
  if (r == kOk) r = SAL_ZK_CMV4000_SetGain(s, GetGainLinear(s));
  return r;
}

}  // extern "C"
