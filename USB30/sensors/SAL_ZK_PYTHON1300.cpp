// The PYTHON1300 sensor handlers (see the header).
#include "USB30/sensors/SAL_ZK_PYTHON1300.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "USB30/sensors/SAL_ZK_Access.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/sensors/legacy_python1300_programs.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// The fixed programs as the sensor takes them.
static_assert(std::size(PYTHON1300_EnableUpload_rows) == 50, "the enable upload has 50 writes");
// These row counts tie the code to the generated tables: a table with a row more or fewer stops
// the build instead of reaching the sensor half right.
static_assert(std::size(PYTHON1300_SequencerNormal_rows) == 54,
              "the normal sequencer program has 54 writes");
static_assert(std::size(PYTHON1300_SequencerHdr_rows) == 71,
              "the HDR sequencer program has 71 writes");
static_assert(std::size(PYTHON1300_LineNormal_rows) == 54, "the normal line program has 54 writes");
static_assert(std::size(PYTHON1300_LineZeroRot_rows) == 49,
              "the zero-ROT line program has 49 writes");

namespace {

using sal_zk::ReadFpga;
using sal_zk::ReadSensor;

using Sensor = SAL_w5API_Sensor;

// FPGA registers.
constexpr uint32_t kFpgaDataPath = 2;
constexpr uint32_t kFpgaTrigger = 3;
constexpr uint32_t kFpgaAcquisition = 4;
constexpr uint32_t kFpgaOutputFormat = 9;
constexpr uint32_t kFpgaStartFlags = 10;
constexpr uint32_t kFpgaClockGenerator = 32;
constexpr uint32_t kFpgaClockControl = 33;
constexpr uint32_t kFpgaDllStatus = 34;
constexpr uint32_t kFpgaFeatures = 63;
constexpr uint32_t kFpgaSensorReset = 96;
constexpr uint32_t kFpgaSequencer = 98;
constexpr uint32_t kFpgaPeriodTimer = 99;
// The frame period is kept in units of 10 ns and split over two registers: the low 16 bits here,
// the next 11 bits in register 101. Together they carry 27 bits, about 1.34 s.
constexpr uint32_t kFpgaPeriodLow = 100;
constexpr uint32_t kFpgaPeriodHigh = 101;
constexpr uint32_t kFpgaBurst = 102;
constexpr uint32_t kFpgaTriggerPath = 104;
constexpr uint32_t kFpgaTrainingStart = 105;
constexpr uint32_t kFpgaTrainingStatus = 106;

// Sensor registers outside the programs.
constexpr uint32_t kSenColor = 2;
constexpr uint32_t kSenPllLock = 24;
constexpr uint32_t kSenKneeMode = 41;
constexpr uint32_t kSenGainFixed = 65;
constexpr uint32_t kSenSequencer = 192;
// The delay sits in the high byte of this register, so the users of it shift the line delay left
// by 8.
constexpr uint32_t kSenLineDelay = 193;
constexpr uint32_t kSenExposureMode = 194;
constexpr uint32_t kSenPrescaler = 199;
constexpr uint32_t kSenExtension = 200;
constexpr uint32_t kSenExposure = 201;
constexpr uint32_t kSenKnee2 = 202;
constexpr uint32_t kSenKnee1 = 203;
constexpr uint32_t kSenAnalogGain = 204;
constexpr uint32_t kSenDigitalGain = 205;
// ApplyTriggerMode writes this word as a whole; SetExposure and SetGain clear one hold bit in it,
// write their registers and then put the word back as read.
constexpr uint32_t kSenUpdate = 206;
constexpr uint32_t kSenColumns = 256;
constexpr uint32_t kSenFirstRow = 257;
constexpr uint32_t kSenLastRow = 258;
// LoadSequencer keeps its own record here of which main and line program are in the sensor, so
// that a later call can leave out an upload.
constexpr uint32_t kSenSignature = 510;

// Register 192 bits; 206 update holds.
constexpr uint16_t kSeqRunning = 0x0001;
constexpr uint16_t kSeqTriggered = 0x0010;
constexpr uint16_t kSeqPulseExposure = 0x0020;
constexpr uint16_t kSeqSubsampling = 0x0080;
constexpr uint16_t kSeqBaseZeroRot = 0x080C;
constexpr uint16_t kSeqBase = 0x0800;
constexpr uint16_t kHoldExposure = 0x0008;
constexpr uint16_t kHoldGain = 0x0010;

// A whole sensor row in pixels. The timing model divides it by the skip factor to get the row
// length in output columns.
constexpr uint32_t kFullColumns = 1280;
constexpr uint32_t kMaxExposureUs = 1000000;
// The delay has to fit in the one byte that register 193 gives it.
constexpr uint32_t kMaxLineDelay = 255;
constexpr uint32_t kClockSearchSteps = 20;

// Register access: 0 or the adapter's code.
[[nodiscard]] int32_t SetFpga(Sensor* s, uint32_t reg, uint16_t value) {
  return SAL_SetFPGARegister(s, reg, value);
}
// Sensor writes go through the checked access, FPGA writes through the plain register call; both
// give 0 on success, so the two can be chained in one condition.
[[nodiscard]] int32_t SetSen(Sensor* s, uint32_t reg, uint16_t value) {
  return sal_zk::SetSensorChecked(s, reg, value);
}

// Writes the pairs in order; 4 at the first failure.
struct Write {
  uint32_t reg;
  uint16_t value;
};
template <size_t N>
[[nodiscard]] int32_t WriteSensorList(Sensor* s, const Write (&writes)[N]) {
  for (const Write& w : writes) {
    if (SetSen(s, w.reg, w.value) != 0) return SAL_RET_IO_ERROR;
  }
  return SAL_RET_OK;
}

// Writes a program's rows in table order with the column's values; 4 at
// the first failure.
[[nodiscard]] int32_t RunProgram(Sensor* s, const SAL_KitProgram& program, uint32_t column) {
  // The column chooses among the value sets of a program with one address list. EnableSensor uses
  // column 1 for zero-ROT, while the sequencer and line programs are run with column 0.
  for (uint32_t row = 0; row < program.row_count; ++row) {
    const auto value = static_cast<uint16_t>(SAL_Kit_ProgramWord(&program, row, column));
    if (SetSen(s, program.rows[row].address, value) != 0) return SAL_RET_IO_ERROR;
  }
  return SAL_RET_OK;
}

// Zero-ROT is decided by the auxiliary word of the sensor record. The timing, the gain codes and
// the choice of line program all depend on it, so they have to be renewed together when it
// changes.
[[nodiscard]] bool ZeroRot(Sensor* s) { return GetAuxWord(s) != 0; }
// The larger of the two skip units stands for both directions. The floor of 1 matters because the
// timing model divides by the result.
[[nodiscard]] uint32_t Skip(Sensor* s) { return std::max<uint32_t>({GetHUnit(s), GetVUnit(s), 1}); }
float Clock(Sensor* s) { return static_cast<float>(GetSensorClock(s)); }
[[nodiscard]] bool TriggerMode(Sensor* s) {
  const int32_t kind = GetTriggerKind(s);
  return kind == kSalTriggerHardware || kind == kSalTriggerSoftware;
}

// Main program and line program as the signature shows them.
[[nodiscard]] bool InSignatureRange(uint16_t signature) {
  // The low byte of a signature holds the program bits; the range test keeps an unrelated register
  // value from being read as such bits.
  return signature >= kPython1300SignatureBase && signature <= (kPython1300SignatureBase | 0xFF);
}
// A main program counts as loaded when the signature is in range and the bit of the other main
// program is clear. The test looks for the absence of the opposite, not for the program's own bit.
[[nodiscard]] bool MainProgramLoaded(uint16_t signature, bool hdr) {
  const uint16_t other = hdr ? kPython1300SignatureNormal : kPython1300SignatureHdr;
  return InSignatureRange(signature) && (signature & other) == 0;
}
[[nodiscard]] bool LineProgramLoaded(uint16_t signature, bool zero_rot) {
  const uint16_t other = zero_rot ? kPython1300SignatureNormalLine : kPython1300SignatureZeroRot;
  return InSignatureRange(signature) && (signature & other) == 0;
}

// The analog gain bands: lower edge of x, the codes without and with
// zero-ROT, and the divisor of the digital gain x / divisor x 128 (128 =
// 1.0; the divisors 2 and 4 are the bands' halving and quartering).
struct GainBand {
  float from;
  uint16_t code;
  uint16_t code_zero_rot;
  float divisor;
};
// The bands run from high to low and SetGain takes the first whose edge x reaches, so the order
// must be kept. For x = 2.5 that is the 2.29 band, with code 0xE1 (0xE4 with zero-ROT) and digital
// gain 2.5 / 2.29 x 128 = 139.
constexpr GainBand kGainBands[] = {
    {7.258f, 0x41, 0x44, 7.258f}, {5.08f, 0xC1, 0xC4, 5.08f}, {4.0f, 0x21, 0x24, 4.0f},
    {3.2f, 0xA1, 0xA4, 3.2f},     {2.67f, 0x61, 0x64, 2.67f}, {2.29f, 0xE1, 0xE4, 2.29f},
    {2.0f, 0x23, 0x21, 2.0f},     {1.6f, 0xA3, 0xA1, 1.6f},   {1.33f, 0x63, 0x61, 1.33f},
    {1.14f, 0xE3, 0xE1, 1.14f},   {1.0f, 0x1E3, 0x1E1, 1.0f},
};

}  // namespace

const SAL_KitProgram& SAL_ZK_PYTHON1300_Program(Python1300Program which) {
  // A value outside the enumeration gets the enable upload, so the returned reference is valid for
  // every argument.
  switch (which) {
    case Python1300Program::kSequencerNormal:
      return PYTHON1300_SequencerNormal;
    case Python1300Program::kSequencerHdr:
      return PYTHON1300_SequencerHdr;
    case Python1300Program::kLineNormal:
      return PYTHON1300_LineNormal;
    case Python1300Program::kLineZeroRot:
      return PYTHON1300_LineZeroRot;
    case Python1300Program::kEnableUpload:
    default:
      return PYTHON1300_EnableUpload;
  }
}

// ---- the timing model --------------------------------------------------------------

float SAL_ZK_PYTHON1300_LineTime(uint32_t columns, float clock, uint32_t delay, bool zero_rot) {
  // The result is in microseconds, as the clock is in MHz, and a line is counted in groups of four
  // columns. 1280 columns at 72 MHz without delay take (320 + 87) / 72 = 5.65 µs.
  const uint32_t u = columns / 4;
  if (!zero_rot) return static_cast<float>(u + delay + 87) / clock;
  // With zero-ROT a line takes at least 83 clocks. Both branches give 83 when delay + u is 80, so
  // the line time has no jump there. At 72 MHz, 1280 columns take 323 / 72 = 4.49 µs, and 160
  // columns the minimum of 1.15 µs.
  if (delay + u >= 80) return static_cast<float>(delay + u + 3) / clock;
  return 83.0f / clock;
}

float SAL_ZK_PYTHON1300_FrameOverhead(uint32_t width, uint32_t skip, float clock, uint32_t delay,
                                      bool zero_rot) {
  // Width is in output columns, so the full row is brought to the same scale first. The cost grows
  // as the window gets narrower than the full row. Full width at 72 MHz without skip, delay or
  // zero-ROT gives 6 x 5.65 + 2940 / 72 = 74.8 µs.
  const float full = static_cast<float>(kFullColumns) / static_cast<float>(skip);
  const float line = SAL_ZK_PYTHON1300_LineTime(width, clock, delay, zero_rot);
  const float full_line =
      SAL_ZK_PYTHON1300_LineTime(kFullColumns / skip, clock, delay, zero_rot);
  if (zero_rot) {
    return 4.0f * line + 3.0f * full_line + (full - static_cast<float>(width) + 2620.0f) / clock;
  }
  return 3.0f * line + 3.0f * full_line +
         (0.75f * (full - static_cast<float>(width)) + 2940.0f) / clock;
}

float SAL_ZK_PYTHON1300_FrameTime(uint32_t width, uint32_t height, uint32_t skip, float clock,
                                  uint32_t delay, bool zero_rot) {
  // A frame is 14.6 full-width lines, the window's own lines and the overhead. 1280 x 1024 at 72
  // MHz without delay or zero-ROT gives 82.5 + 5788.4 + 74.8 = 5945.7 µs. GetMaxDataRate takes the
  // overhead off again, so both functions must use the same terms.
  return 14.6f * SAL_ZK_PYTHON1300_LineTime(kFullColumns / skip, clock, delay, zero_rot) +
         static_cast<float>(height) * SAL_ZK_PYTHON1300_LineTime(width, clock, delay, zero_rot) +
         SAL_ZK_PYTHON1300_FrameOverhead(width, skip, clock, delay, zero_rot);
}

extern "C" {

// ---- enable and disable ---------------------------------------------------------------

int32_t SAL_ZK_PYTHON1300_Reserved(SAL_w5API_Sensor*) { return SAL_RET_OK; }

// Brings the sensor from reset to a loaded but idle state: clock generator first, then DLL lock,
// release of reset, PLL lock and register upload. The clock comes from the sensor record, so
// SetDataRate stores a new clock there before it calls this.
int32_t SAL_ZK_PYTHON1300_EnableSensor(SAL_w5API_Sensor* s) {
  // Capabilities from the FPGA's data-path and feature registers.
  uint16_t path = 0;
  (void)ReadFpga(s, kFpgaDataPath, &path);
  // The old set is cleared first, so a bit from an earlier enable does not outlive a register that
  // no longer shows it.
  ClearCapabilities(s);
  if ((path & 0x8000) != 0) SetCapability(s, 7);
  if ((path & 0x0800) != 0) SetCapability(s, 3);
  uint16_t features = 0;
  (void)ReadFpga(s, kFpgaFeatures, &features);
  if ((features & 0x01) != 0) SetCapability(s, 8);
  if ((features & 0x02) != 0) SetCapability(s, 9);
  if ((features & 0x10) != 0) SetCapability(s, 10);

  if (SetFpga(s, kFpgaDataPath, 0) != 0 || SetFpga(s, kFpgaAcquisition, 0) != 0) {
    return SAL_RET_IO_ERROR;
  }
  KV_LOG(KV_DL_FATAL, "ENABLE SENSOR\n");
  // The sensor stays in reset while its clock is set up; the write of 0 to this register after the
  // DLL lock lets it go.
  if (SetFpga(s, kFpgaSensorReset, 0x11) != 0) return SAL_RET_IO_ERROR;

  // Clock generator: (F - 1) in the high byte, within 25 to 72 MHz.
  const uint32_t f = GetSensorClock(s);
  // The preset is the 72 MHz word (0x47 = 71) and holds for a clock above the maximum, while 24
  // and below get 25 MHz (0x18 = 24). A clock of 48 gives 0x2F63.
  uint16_t generator = 0x4763;
  if (f <= 24) {
    KV_LOG(KV_DL_FATAL, "Minimum req reached");
    generator = 0x1863;
  } else if (f <= kPython1300MaxClock) {
    generator = static_cast<uint16_t>(((f - 1) << 8) | 0x63);
  }
  if (SetFpga(s, kFpgaClockGenerator, generator) != 0 ||
      SetFpga(s, kFpgaClockControl, 0xF0) != 0) {
    return SAL_RET_IO_ERROR;
  }

  // DLL lock: a lock seen on the last poll comes too late.
  bool locked = false;
  for (uint32_t poll = 1; poll <= kPython1300DllPolls && !locked; ++poll) {
    Sleep(kPython1300DllPollMs);
    // The status starts at 0 on each poll, so a read that delivers nothing counts as not locked.
    uint16_t status = 0;
    (void)ReadFpga(s, kFpgaDllStatus, &status);
    KV_LOG(KV_DL_TRACE, "FB status %04X\n", status);
    locked = (status & 0xF) == 0xE && poll < kPython1300DllPolls;
  }
  if (!locked) {
    KV_LOG(KV_DL_FATAL, "Couldn't lock DLL\n");
    return SAL_RET_IO_ERROR;
  }

  // Reset is released only after the lock, with a pause on both sides, so the register writes that
  // follow meet a sensor whose clock is already running.
  Sleep(1);
  if (SetFpga(s, kFpgaSensorReset, 0) != 0) return SAL_RET_IO_ERROR;
  Sleep(1);
  // The list is written in this order, and the PLL check after it relies on these writes. Its
  // first entry tells the sensor whether it is a color or a monochrome one.
  const Write wake[] = {{kSenColor, static_cast<uint16_t>(IsColor(s) ? 1 : 0)},
                        {32, 0x2004},
                        {20, 0},
                        {17, 0x2113},
                        {26, 0x2280},
                        {27, 0x3D2D},
                        {8, 0},
                        {16, 3}};
  if (WriteSensorList(s, wake) != 0) return SAL_RET_IO_ERROR;
  Sleep(1);

  uint16_t pll = 0;
  // The PLL counts as locked when the value is not 0. The read's own code is kept and becomes the
  // return value once the rest of the enable has succeeded.
  const int32_t pll_read = ReadSensor(s, kSenPllLock, &pll);
  if (pll == 0) {
    KV_LOG(KV_DL_FATAL, "PLLLOCK %d", 0);
    return SAL_RET_IO_ERROR;
  }

  if (RunProgram(s, PYTHON1300_EnableUpload, ZeroRot(s) ? 1 : 0) != 0) return SAL_RET_IO_ERROR;

  uint16_t sequencer = 0;
  (void)ReadSensor(s, kSenSequencer, &sequencer);
  // The bits are added to what the upload left in register 192. The running bit is not set here;
  // StartSensor does that.
  if (SetSen(s, kSenSequencer, sequencer | 0x840) != 0) return SAL_RET_IO_ERROR;
  return pll_read;
}

// The way down runs opposite to EnableSensor: the sequencer is stopped first, then the sensor
// blocks are switched off by register writes, and last the FPGA shuts the data path and puts the
// sensor in reset. After this only a full EnableSensor makes the sensor usable again.
int32_t SAL_ZK_PYTHON1300_DisableDevice(SAL_w5API_Sensor* s) {
  KV_LOG(KV_DL_FATAL, "DISABLE SENSOR\n");
  uint16_t sequencer = 0;
  (void)ReadSensor(s, kSenSequencer, &sequencer);
  if (SetSen(s, kSenSequencer, sequencer & ~kSeqRunning) != 0) return SAL_RET_IO_ERROR;
  const Write off[] = {{112, 0}, {48, 0},     {40, 0},      {72, 0x200}, {64, 0},
                       {10, 0x999}, {34, 0}, {32, 0x2004}, {9, 9}};
  if (WriteSensorList(s, off) != 0) return SAL_RET_IO_ERROR;
  if (SetFpga(s, kFpgaDataPath, 3) != 0 || SetFpga(s, kFpgaDataPath, 0) != 0 ||
      SetFpga(s, kFpgaSensorReset, 1) != 0) {
    return SAL_RET_IO_ERROR;
  }
  return SAL_RET_OK;
}

int32_t SAL_ZK_PYTHON1300_DisableSensor(SAL_w5API_Sensor* s) {
  // This only asserts reset and writes no sensor register. EnableSensor is the handler that
  // releases reset.
  return SetFpga(s, kFpgaSensorReset, 1) == 0 ? SAL_RET_OK : SAL_RET_IO_ERROR;
}

// ---- streaming and acquisition ---------------------------------------------------------

int32_t SAL_ZK_PYTHON1300_StartStream(SAL_w5API_Sensor* s) { return sal_zk::StartDataPath(s); }

int32_t SAL_ZK_PYTHON1300_StopStream(SAL_w5API_Sensor* s) { return sal_zk::StopDataPath(s); }

int32_t SAL_ZK_PYTHON1300_Standby(SAL_w5API_Sensor* s) {
  // Each register written here gets its working value back from the list in PowerUp; a register
  // added to one list needs its counterpart in the other.
  const Write standby[] = {{112, 0}, {48, 0},      {40, 0},      {72, 0x10},
                           {64, 0},  {10, 0x999}, {32, 0x7006}, {42, 0x4110}};
  return WriteSensorList(s, standby);
}

int32_t SAL_ZK_PYTHON1300_StopSensor(SAL_w5API_Sensor* s, int32_t) {
  // Acquisition in the FPGA ends before the sensor's sequencer does, so the FPGA is no longer
  // collecting frames when the sensor stops.
  if (SetFpga(s, kFpgaAcquisition, 0) != 0) return SAL_RET_IO_ERROR;
  uint16_t sequencer = 0;
  // The top four bits are replaced by 2 and the rest kept, so 0xA100 becomes 0x2100. StartSensor
  // sets 0xA000 again.
  if (ReadFpga(s, kFpgaSequencer, &sequencer) != 0 ||
      SetFpga(s, kFpgaSequencer, static_cast<uint16_t>((sequencer & 0x0FFF) | 0x2000)) != 0) {
    return SAL_RET_IO_ERROR;
  }
  uint16_t control = 0;
  // Both reads must succeed here, because the words are written back with only some bits changed.
  // Once the running bit is cleared the stop counts as done, whatever the standby writes return.
  if (ReadSensor(s, kSenSequencer, &control) != 0 ||
      SetSen(s, kSenSequencer, control & ~kSeqRunning) != 0) {
    return SAL_RET_IO_ERROR;
  }
  (void)SAL_ZK_PYTHON1300_Standby(s);
  return SAL_RET_OK;
}

int32_t SAL_ZK_PYTHON1300_PowerUp(SAL_w5API_Sensor* s) {
  // The counterpart of Standby: the blocks are switched on again, then the sequencer programs are
  // checked, the FPGA is trained on the data lines and the line delay is restored.
  const Write wake[] = {{32, 0x7007}, {10, 0},      {64, 1},      {72, 0x17},   {42, 0x4103},
                        {40, 3},      {48, 1},      {112, 7},     {128, 0x4714}, {250, 0x2081}};
  if (WriteSensorList(s, wake) != 0) return SAL_RET_IO_ERROR;
  const bool zero_rot = ZeroRot(s);
  uint16_t control = 0;
  (void)ReadSensor(s, kSenSequencer, &control);
  (void)SAL_ZK_PYTHON1300_LoadSequencer(s, IsHDR(s), zero_rot ? 1 : 0);
  const uint16_t base = zero_rot ? kSeqBaseZeroRot : kSeqBase;
  // The sequencer stays stopped here, as StartSensor sets the running bit later. Register 72 gets
  // 0x17 a second time because LoadSequencer leaves 0x10 in it.
  if (SetSen(s, kSenSequencer, static_cast<uint16_t>((control & ~kSeqRunning) | base)) != 0 ||
      SetSen(s, 72, 0x17) != 0) {
    return SAL_RET_IO_ERROR;
  }
  Sleep(3);
  // Training takes two writes, 8 and then 1, with a pause after each, before the status is polled.
  if (SetFpga(s, kFpgaTrainingStart, 8) != 0) return SAL_RET_IO_ERROR;
  Sleep(1);
  if (SetFpga(s, kFpgaTrainingStart, 1) != 0) return SAL_RET_IO_ERROR;

  // Training: a done status on the last read comes too late.
  bool trained = false;
  uint16_t status = 0;
  for (uint32_t read = 1; read <= kPython1300TrainingReads && !trained; ++read) {
    status = 0;
    (void)ReadFpga(s, kFpgaTrainingStatus, &status);
    KV_LOG(KV_DL_TRACE, "FB status %04X\n", status);
    Sleep(1);
    // All four bits of the upper nibble must be set. The last status is kept outside the loop for
    // the log message of a failure.
    trained = (status & 0xF0) == 0xF0 && read < kPython1300TrainingReads;
  }
  if (!trained) {
    KV_LOG(KV_DL_FATAL, "Couldn't train data path %04X\n", status);
    return SAL_RET_IO_ERROR;
  }
  // SetDataRate keeps the delay in the record as the row extension. It is written again at each
  // power-up, so a delay of 12 becomes 0x0C00.
  const auto delay = static_cast<uint16_t>(GetRowExtension(s) << 8);
  return SetSen(s, kSenLineDelay, delay) == 0 ? SAL_RET_OK : SAL_RET_IO_ERROR;
}

int32_t SAL_ZK_PYTHON1300_StartSensor(SAL_w5API_Sensor* s) {
  (void)SAL_ZK_PYTHON1300_PowerUp(s);
  (void)SAL_ZK_PYTHON1300_ApplyTriggerMode(s);
  const int32_t reapplied = SAL_ZK_PYTHON1300_ReapplySettings(s);
  if (reapplied != SAL_RET_OK) return reapplied;
  uint16_t sequencer = 0;
  (void)ReadFpga(s, kFpgaSequencer, &sequencer);
  if (SetFpga(s, kFpgaSequencer, sequencer | 0xA000) != 0) return SAL_RET_IO_ERROR;
  uint16_t control = 0;
  const int32_t control_read = ReadSensor(s, kSenSequencer, &control);
  // Free run starts acquisition at once with 2. In a trigger mode it stays 0, and for software
  // triggers SetSoftwareTrigger writes the register later.
  if (SetSen(s, kSenSequencer, control | kSeqRunning) != 0 ||
      SetFpga(s, kFpgaAcquisition, TriggerMode(s) ? 0 : 2) != 0 ||
      SetFpga(s, kFpgaStartFlags, 0x100) != 0) {
    return SAL_RET_IO_ERROR;
  }
  return control_read;
}

// ---- trigger and frame timing ----------------------------------------------------------

int32_t SAL_ZK_PYTHON1300_ApplyFrameTiming(SAL_w5API_Sensor* s) {
  uint16_t sequencer = 0;
  const int32_t sequencer_read = ReadFpga(s, kFpgaSequencer, &sequencer);
  // Every path writes the sequencer word back: unread, it is not known.
  if (sequencer_read != 0) return sequencer_read;
  // The timer counts in steps of 10 ns. A period of 20 ms gives 2000000 = 0x1E8480, written as
  // 0x8480 to the low register and 0x1E to the high one.
  const uint32_t period = GetFramePeriodNs(s) / 10;
  auto write_period = [&] {
    return SetFpga(s, kFpgaPeriodLow, static_cast<uint16_t>(period)) == 0 &&
           SetFpga(s, kFpgaPeriodHigh, static_cast<uint16_t>((period >> 16) & 0x7FF)) == 0;
  };
  const int32_t selector = GetTriggerSelector(s);
  bool ok = true;
  // Frame-rate mode comes before the trigger selector: the FPGA timer paces the frames whatever
  // the selector says.
  if (IsFrameRateMode(s)) {
    ok = write_period() && SetFpga(s, kFpgaPeriodTimer, 1) == 0;
  } else if (selector == 1) {
    // With selector 1 the trigger pulse sets the exposure, so the timer is off and bit 0x100 of
    // the sequencer word is set. The other paths clear that bit, so a change of selector cannot
    // leave it behind.
    if (SetFpga(s, kFpgaPeriodTimer, 0) != 0 ||
        SetFpga(s, kFpgaSequencer, sequencer | 0x100) != 0 || SetFpga(s, kFpgaBurst, 0) != 0) {
      return SAL_RET_IO_ERROR;
    }
    return sequencer_read;
  } else if (selector == 2 || selector == 3) {
    // Selectors 2 and 3 also run on the period timer; only selector 2 takes a burst count besides.
    ok = write_period() && SetFpga(s, kFpgaPeriodTimer, 1) == 0;
  } else {
    ok = SetFpga(s, kFpgaPeriodTimer, 0) == 0;
  }
  if (!ok || SetFpga(s, kFpgaSequencer, sequencer & ~0x100) != 0) return SAL_RET_IO_ERROR;
  uint32_t burst = 0;
  if (selector == 2) {
    burst = GetBurstCount(s);
    // The count has 12 bits. A larger one is refused instead of being cut to a different number of
    // frames.
    if (burst > 4095) return SAL_RET_INVALID_ARG;
  }
  if (SetFpga(s, kFpgaBurst, static_cast<uint16_t>(burst)) != 0) return SAL_RET_IO_ERROR;
  return sequencer_read;
}

int32_t SAL_ZK_PYTHON1300_ApplyTriggerMode(SAL_w5API_Sensor* s) {
  uint16_t trigger = 0;
  if (ReadFpga(s, kFpgaTrigger, &trigger) != 0) return SAL_RET_WRITE_ERROR;
  uint16_t control = 0;
  (void)ReadSensor(s, kSenSequencer, &control);
  // The mask and the OR together clear the running bit and make sure of bits 0x840, so the
  // sequencer stands still during the change. The variable control keeps the value as read, so the
  // last write can set the sequencer running again if it was.
  if (SetSen(s, kSenSequencer, static_cast<uint16_t>((control & 0xF7BE) | 0x840)) != 0) {
    return SAL_RET_IO_ERROR;
  }
  uint16_t path = 0;
  (void)ReadFpga(s, kFpgaTriggerPath, &path);
  // Bits 13 to 15 are cleared first, which lets the hardware branch add its value like an OR.
  // Selector 0 with an inverted trigger gives 0xE000 plus the kept low bits.
  auto t = static_cast<uint16_t>(trigger & 0x1FFF);
  const int32_t kind = GetTriggerKind(s);
  bool ok = true;
  if (kind == kSalTriggerHardware) {
    const int32_t selector = GetTriggerSelector(s);
    t = static_cast<uint16_t>(t + (selector == 1 || selector == 3 ? 0x2000 : 0xA000));
    if (IsTriggerInverted(s)) t |= 0x4000;
    ok = SetFpga(s, kFpgaTrigger, t) == 0 && SetFpga(s, kFpgaTriggerPath, path | 1) == 0;
  } else if (kind == kSalTriggerSoftware) {
    // Acquisition is set to 0 so that nothing is taken until SetSoftwareTrigger asks for it.
    ok = SetFpga(s, kFpgaTrigger, t) == 0 && SetFpga(s, kFpgaTriggerPath, path | 1) == 0 &&
         SetFpga(s, kFpgaAcquisition, 0) == 0;
  } else {
    ok = SetFpga(s, kFpgaTriggerPath, path & ~1) == 0 && SetFpga(s, kFpgaTrigger, t) == 0;
  }
  if (!ok) return SAL_RET_IO_ERROR;
  // Frame-rate mode uses the sensor's triggered mode even in free run, because the FPGA timer then
  // starts each frame. Both words written to register 206 have the exposure and gain holds 0x08
  // and 0x10 set, the state SetExposure and SetGain put back.
  if (IsFrameRateMode(s) || kind != kSalTriggerFreeRun) {
    if (SetSen(s, kSenUpdate, 0x73F) != 0) return SAL_RET_IO_ERROR;
    control |= kSeqTriggered;
  } else {
    if (SetSen(s, kSenUpdate, 0x33F) != 0) return SAL_RET_IO_ERROR;
    control &= ~kSeqTriggered;
  }
  // The result is held until register 192 is written, so a failed timing setup does not leave a
  // running sensor stopped.
  const int32_t timing = SAL_ZK_PYTHON1300_ApplyFrameTiming(s);
  if (SetSen(s, kSenSequencer, control | 0x840) != 0) return SAL_RET_IO_ERROR;
  return timing;
}

int32_t SAL_ZK_PYTHON1300_SetSoftwareTrigger(SAL_w5API_Sensor* s, int32_t flag) {
  const int32_t selector = GetTriggerSelector(s);
  // For selectors 1 and 3 a software trigger is a level: a nonzero flag switches acquisition on
  // and 0 switches it off. Otherwise it is a single pulse, and the call with flag 0 has nothing to
  // do.
  if ((selector == 1 || selector == 3) && GetTriggerKind(s) == kSalTriggerSoftware) {
    return SetFpga(s, kFpgaAcquisition, flag ? 2 : 0) == 0 ? SAL_RET_OK : SAL_RET_IO_ERROR;
  }
  if (!flag) return SAL_RET_OK;
  uint16_t trigger = 0;
  if (ReadFpga(s, kFpgaTrigger, &trigger) != 0) return SAL_RET_IO_ERROR;
  // Bit 0x100 of the trigger register means that no trigger can be taken now; the caller gets a
  // distinct code and may try again.
  if ((trigger & 0x100) != 0) return SAL_RET_NOT_READY;
  return SetFpga(s, kFpgaAcquisition, 1) == 0 ? SAL_RET_OK : SAL_RET_IO_ERROR;
}

// ---- the sequencer programs ------------------------------------------------------------

int32_t SAL_ZK_PYTHON1300_LoadSequencer(SAL_w5API_Sensor* s, int32_t hdr_on,
                                        int32_t zero_rot_on) {
  const bool hdr = hdr_on != 0;
  const bool zero_rot = zero_rot_on != 0;
  uint16_t signature = 0;
  (void)ReadSensor(s, kSenSignature, &signature);
  uint16_t gain_fixed = 0;
  if (hdr) {
    gain_fixed = zero_rot ? 0x582B : 0x588B;
  } else {
    gain_fixed = zero_rot ? 0x382B : 0x388B;
  }
  // These writes are made even when both programs are already loaded, because SetExposure changes
  // registers 194 and 41. They also return the analog gain to the code of 1.0, so a gain set
  // before has to be written again, as ReapplySettings does after the exposure.
  const Write fixed[] = {{kSenExposureMode, static_cast<uint16_t>(hdr ? 0x227 : 0x224)},
                         {42, 0x4103},
                         {43, 8},
                         {72, 0x10},
                         {215, 0x111F},
                         {kSenKneeMode, static_cast<uint16_t>(hdr ? 0x8BF : 0x85F)},
                         {kSenAnalogGain, static_cast<uint16_t>(zero_rot ? 0x1E1 : 0x1E3)},
                         {kSenGainFixed, gain_fixed}};
  if (WriteSensorList(s, fixed) != 0) return SAL_RET_IO_ERROR;
  // The two uploads are decided separately, so a change of HDR alone leaves the line program in
  // place. SetExposure calls this only with the sequencer stopped when the main program has to be
  // swapped.
  if (!MainProgramLoaded(signature, hdr) &&
      RunProgram(s, hdr ? PYTHON1300_SequencerHdr : PYTHON1300_SequencerNormal, 0) != 0) {
    return SAL_RET_IO_ERROR;
  }
  if (!LineProgramLoaded(signature, zero_rot) &&
      RunProgram(s, zero_rot ? PYTHON1300_LineZeroRot : PYTHON1300_LineNormal, 0) != 0) {
    return SAL_RET_IO_ERROR;
  }
  const Write tail_normal[] = {{219, 0x20}, {221, 0x286C}, {222, 0x286C}, {217, 0x3B3B}};
  const Write tail_hdr[] = {{219, 0x0D}, {221, 0x626C}, {222, 0x626C}, {217, 0x3215}};
  if (WriteSensorList(s, hdr ? tail_hdr : tail_normal) != 0) return SAL_RET_IO_ERROR;
  // The signature is written last. When an upload breaks off, the old one stays and still names
  // the other program, so a retry uploads again.
  const auto loaded = static_cast<uint16_t>(
      kPython1300SignatureBase | (hdr ? kPython1300SignatureHdr : kPython1300SignatureNormal) |
      (zero_rot ? kPython1300SignatureZeroRot : kPython1300SignatureNormalLine));
  return SetSen(s, kSenSignature, loaded) == 0 ? SAL_RET_OK : SAL_RET_IO_ERROR;
}

// ---- exposure and gain -----------------------------------------------------------------

namespace {

// The knee count of a slope whose time is `percent` % of the exposure from
// its end: the integer part of (1 - percent / 100) x m; a time beyond the
// whole exposure (the stored byte goes up to 255) puts the knee at 0.
[[nodiscard]] uint32_t KneeCount(float percent, uint32_t m) {
  // With 25 % and m = 10000 the knee is 0.75 x 10000 = 7500; with 150 % the product is negative
  // and the knee is 0. The sign is tested before the cast because a negative float has no defined
  // unsigned value.
  const float count = (1.0f - percent / 100.0f) * static_cast<float>(m);
  return count > 0.0f ? static_cast<uint32_t>(count) : 0;
}

}  // namespace

int32_t SAL_ZK_PYTHON1300_SetExposure(SAL_w5API_Sensor* s, uint32_t t) {
  const float f = Clock(s);
  // b is the shortest exposure, 2088 clocks in whole microseconds, which is 29 at 72 MHz. A
  // request of 10000 µs gives m = 10000 - 29 + 1 = 9972; anything shorter than b gets m = 1.
  const auto b = static_cast<uint32_t>(2088.0f / f);
  const uint32_t m = t >= b ? t - b + 1 : 1;
  const bool zero_rot = ZeroRot(s);

  // The update hold is put back from its read: a failed read ends the
  // change before anything is written.
  uint16_t update = 0;
  if (ReadSensor(s, kSenUpdate, &update) != 0) return SAL_RET_IO_ERROR;
  if (SetSen(s, kSenUpdate, update & ~kHoldExposure) != 0) return SAL_RET_IO_ERROR;
  // A refusal or a failed transfer gives the sensor its register updates
  // back, so that a retry starts from the hold the sensor had.
  auto refuse = [&](int32_t code) {
    // The caller's code is returned only when the hold could be put back; if that write fails as
    // well, the I/O error takes its place.
    return SetSen(s, kSenUpdate, update) == 0 ? code : SAL_RET_IO_ERROR;
  };
  uint16_t control = 0;
  uint16_t signature = 0;
  uint16_t running = 0;
  if (ReadSensor(s, kSenSequencer, &control) != 0 ||
      ReadSensor(s, kSenSignature, &signature) != 0 ||
      ReadSensor(s, kSenSequencer, &running) != 0) {
    return refuse(SAL_RET_IO_ERROR);
  }
  // Both flags can be false when the signature names neither main program. In that case this
  // handler swaps none.
  const bool hdr_loaded = (signature & kPython1300SignatureHdr) != 0;
  const bool normal_loaded = (signature & kPython1300SignatureNormal) != 0;
  const bool sequencer_runs = (running & kSeqRunning) != 0;
  const bool hdr = IsHDR(s) != 0;

  // Exposure by trigger pulse: normal program only; the update hold stays
  // on until the next exposure.
  if (GetTriggerSelector(s) == 1) {
    if (hdr) return refuse(SAL_RET_NOT_SUPPORTED);
    if (hdr_loaded) {
      // A program is swapped only while the sequencer stands still. If it runs, the caller is told
      // to stop the sensor first.
      if (sequencer_runs) return refuse(SAL_RET_NOT_READY);
      (void)SAL_ZK_PYTHON1300_LoadSequencer(s, 0, zero_rot);
    }
    return SetSen(s, kSenSequencer, control | kSeqTriggered | kSeqPulseExposure) == 0
               ? SAL_RET_OK
               : refuse(SAL_RET_IO_ERROR);
  }

  if (SetSen(s, kSenSequencer, control & ~kSeqPulseExposure) != 0) return refuse(SAL_RET_IO_ERROR);
  const uint32_t d = Skip(s);
  const uint32_t delay = GetRowExtension(s);
  const uint32_t width = GetWidth(s);
  const float frame =
      SAL_ZK_PYTHON1300_FrameTime(width, GetHeight(s), d, f, delay, zero_rot);
  const float full_line = SAL_ZK_PYTHON1300_LineTime(kFullColumns / d, f, delay, zero_rot);
  uint32_t p = 1;
  // The exposure register takes at most 65534 counts, so a longer time is counted in steps of 4 or
  // 16 µs. The limits are 4 x 65534 + 3 and 16 x 65534 + 15, the largest m whose quotient still
  // fits.
  if (m <= 65534) {
    p = 1;
  } else if (m <= 262139) {
    p = 4;
  } else if (m <= 1048559) {
    p = 16;
  } else {
    return refuse(SAL_RET_INVALID_ARG);
  }
  // The clock in MHz times p is the number of clocks in p µs, so one count lasts p µs: 72 x 4 =
  // 288 clocks make 4 µs.
  if (SetSen(s, kSenPrescaler, static_cast<uint16_t>(GetSensorClock(s) * p)) != 0) {
    return refuse(SAL_RET_IO_ERROR);
  }
  const float overhead_lines = full_line * 14.6f * 0.75f;
  // j is the frame time left after three quarters of the 14.6 full-width lines. For 1280 x 1024 at
  // 72 MHz without delay or zero-ROT it is 5945 - 61 = 5884 µs.
  const auto j = static_cast<uint16_t>(static_cast<int32_t>(frame) -
                                       static_cast<int32_t>(overhead_lines));
  uint32_t e = 0;
  if (!hdr) {
    if (hdr_loaded) {
      if (sequencer_runs) return refuse(SAL_RET_NOT_READY);
      (void)SAL_ZK_PYTHON1300_LoadSequencer(s, 0, zero_rot);
    }
    if (SetSen(s, kSenKneeMode, 0x85F) != 0 || SetSen(s, kSenExposureMode, 0x220) != 0) {
      return refuse(SAL_RET_IO_ERROR);
    }
    // The extension fills a short exposure up to the readout time, so the frame length does not
    // fall below it. With j = 5884 and m = 1000 it is 4884; from m = j on it is 0.
    e = m < j ? j - m : 0;
  } else {
    if (normal_loaded) {
      if (sequencer_runs) return refuse(SAL_RET_NOT_READY);
      (void)SAL_ZK_PYTHON1300_LoadSequencer(s, 1, zero_rot);
    }
    // slopes, hdr_t1, hdr_kneepoint1, hdr_t2, hdr_kneepoint2
    uint32_t knees[5] = {};
    GetHDRSettings(s, knees);
    const uint32_t slopes = knees[0];
    const float t1 = static_cast<float>(knees[1]);
    const float kp1 = static_cast<float>(knees[2]);
    const float t2 = static_cast<float>(knees[3]);
    const float kp2 = static_cast<float>(knees[4]);
    // The knee level is inverted onto 4 bits: 40 % gives 15 - 6 = 9 and 80 % gives 15 - 12 = 3, so
    // the register word is 0x893.
    const auto level1 = static_cast<uint32_t>(15 - static_cast<int32_t>(15.0f * kp1 / 100.0f));
    const auto level2 = static_cast<uint32_t>(15 - static_cast<int32_t>(15.0f * kp2 / 100.0f));
    const auto knee_mode = static_cast<uint16_t>(0x800 | (level1 & 0xF) << 4 | (level2 & 0xF));
    const uint32_t knee2 = KneeCount(t2, m);
    if (SetSen(s, kSenExposureMode, slopes < 2 ? 0x221 : 0x223) != 0 ||
        SetSen(s, kSenKneeMode, knee_mode) != 0 ||
        SetSen(s, kSenKnee2, static_cast<uint16_t>(knee2)) != 0) {
      return refuse(SAL_RET_IO_ERROR);
    }
    // With HDR only the time after the second knee counts against the readout. For m = 10000,
    // knee2 = 7500 and j = 5884 the rest is 2500 and the extension 3384. The signed 64-bit type
    // keeps the difference from wrapping.
    const int64_t rest = static_cast<int64_t>(m) - knee2;
    e = rest < j ? static_cast<uint32_t>(j + static_cast<int64_t>(knee2) - m) : 0;
    const uint32_t knee1 = KneeCount(t1, m);
    if (SetSen(s, kSenKnee1, static_cast<uint16_t>(knee1)) != 0) return refuse(SAL_RET_IO_ERROR);
  }
  // Exposure and extension are both in counts of p µs, so both are divided and the fraction is
  // dropped.
  if (SetSen(s, kSenExposure, static_cast<uint16_t>(m / p)) != 0 ||
      SetSen(s, kSenExtension, static_cast<uint16_t>(e / p)) != 0) {
    return refuse(SAL_RET_IO_ERROR);
  }
  // Releasing the hold completes the change. A failed release is given
  // back as a refusal would give it: when that lands, every register of
  // the change is in the sensor and the change is done.
  if (SetSen(s, kSenUpdate, update) != 0 && refuse(SAL_RET_OK) != SAL_RET_OK) {
    return SAL_RET_IO_ERROR;
  }
  // The record gets the exposure the sensor really makes, not the request. 100002 µs at 72 MHz
  // gives m = 99974 and p = 4, so 24993 counts and 29 + 99972 - 1 = 100000 µs.
  SetExposureInfo(s, b + p * (m / p) - 1, b, kMaxExposureUs);
  SetRowTime(s, p);
  return SAL_RET_OK;
}

int32_t SAL_ZK_PYTHON1300_SetGain(SAL_w5API_Sensor* s, float g) {
  // The request is scaled by 1.06 before a band is chosen, so gains below about 0.925 are refused.
  // A gain of 1.0 gives x = 1.06 and digital gain 135.
  const float x = 1.06f * g;
  if (x < 0.98f) return SAL_RET_INVALID_ARG;
  const bool zero_rot = ZeroRot(s);
  // These defaults stand for x from 0.98 up to 1.0, which lies below the lowest band: analog 1.0
  // and digital 1.0.
  uint16_t code = zero_rot ? 0x1E1 : 0x1E3;
  uint32_t digital = 128;
  for (const GainBand& band : kGainBands) {
    if (x >= band.from) {
      code = zero_rot ? band.code_zero_rot : band.code;
      digital = static_cast<uint32_t>(x / band.divisor * 128.0f);
      break;
    }
  }
  KV_LOG(KV_DL_FATAL, "Set gain %f ADC %04X DIGIT %04X\n", static_cast<double>(std::max(1.0f, x)),
         code, digital);
  uint16_t update = 0;
  (void)ReadSensor(s, kSenUpdate, &update);
  // The analog and digital parts belong together: one without the other would give a wrong
  // brightness. The hold bit is cleared before both are written and put back after them.
  if (SetSen(s, kSenUpdate, update & ~kHoldGain) != 0 || SetSen(s, kSenAnalogGain, code) != 0 ||
      SetSen(s, kSenDigitalGain, static_cast<uint16_t>(digital)) != 0 ||
      SetSen(s, kSenUpdate, update) != 0) {
    return SAL_RET_IO_ERROR;
  }
  return SAL_RET_OK;
}

// ---- data rate and frame rate ----------------------------------------------------------

uint32_t SAL_ZK_PYTHON1300_GetMaxDataRate(SAL_w5API_Sensor* s, uint32_t width, uint32_t height,
                                          uint32_t skip, uint32_t clock, uint32_t delay,
                                          uint32_t bits) {
  const float c = static_cast<float>(std::clamp(clock, kPython1300MinClock, kPython1300MaxClock));
  const bool zero_rot = ZeroRot(s);
  const uint32_t d = std::max<uint32_t>(skip, 1);
  // The readout is the frame time without its overhead, so the result is the rate while lines are
  // being sent, not the average over a frame. Bits per microsecond are Mbit/s: 1280 x 1024 at 8
  // bits, 72 MHz, no delay or zero-ROT gives 10485760 / 5871 = 1786.
  const float readout = SAL_ZK_PYTHON1300_FrameTime(width, height, d, c, delay, zero_rot) -
                        SAL_ZK_PYTHON1300_FrameOverhead(width, d, c, delay, zero_rot);
  return static_cast<uint32_t>(static_cast<float>(width) * static_cast<float>(height) *
                               static_cast<float>(bits) / readout);
}

int32_t SAL_ZK_PYTHON1300_SetDataRate(SAL_w5API_Sensor* s, int32_t enable,
                                      uint32_t bytes_per_second) {
  // The product is made in 64 bits because bytes per second times 8 can exceed 32 bits. 250000000
  // bytes/s become 2000 Mbit/s. With the limit switched off the sensor's own maximum applies.
  uint32_t q = static_cast<uint32_t>(uint64_t{bytes_per_second} * 8 / 1000000);
  if (!enable || q > kPython1300MaxRateMbps) q = kPython1300MaxRateMbps;
  auto bits = static_cast<uint32_t>(GetTransportBits(s));
  // With packing the pixels cross the link at the sensor's bit depth, so the same rate carries
  // more of them than the unpacked transport width would allow.
  if (TestCapability(s, 3) && IsDataPacking(s) && bits != 8) bits = GetSensorBitDepth(s);
  const uint32_t width = GetWidth(s);
  const uint32_t height = GetHeight(s);
  const uint32_t d = Skip(s);
  // The slowest setting is the lowest clock with the longest delay. If even that produces more
  // than q, no clock can meet the limit, and the call ends before the record is changed.
  if (q < SAL_ZK_PYTHON1300_GetMaxDataRate(s, width, height, d, kPython1300MinClock,
                                           kMaxLineDelay, bits)) {
    return SAL_RET_INVALID_ARG;
  }
  const bool zero_rot = ZeroRot(s);
  // This is the rate in groups of four pixels per microsecond, the unit in which the line model
  // counts columns. 1600 Mbit/s at 8 bits are 200 pixels, so 50 groups.
  const float needed =
      std::min(static_cast<float>(kPython1300MaxClock),
               static_cast<float>(q) / static_cast<float>(bits) * 0.25f);
  const uint32_t u = width / 4;
  const float uf = static_cast<float>(u);

  // Clock search from 72 MHz down: the first clock whose slowest line (the
  // longest delay) still carries the needed pixel rate.
  uint32_t w = kPython1300MaxClock;
  bool found = false;
  for (uint32_t step = 0; step < kClockSearchSteps; ++step) {
    const float clock = static_cast<float>(w);
    // The slowest rate is the one with delay 255 and the fastest the one without delay; 342 is 255
    // + 87, the fixed part of a line without zero-ROT.
    const float slowest = zero_rot ? clock * uf / (uf + 255.0f) : clock * uf / (uf + 342.0f);
    const float fastest = zero_rot ? clock * uf / std::max(uf, 83.0f) : clock * uf / (uf + 87.0f);
    if (needed >= slowest) {
      found = true;
      break;
    }
    if (w == kPython1300MinClock) return SAL_RET_INVALID_ARG;
    // The next clock is the present one scaled halfway toward the ratio of slowest to fastest,
    // rounded up. For u = 320 without zero-ROT and a needed rate of 20 the search goes 72, 59, 48,
    // 39 and stops there, as 39 x 320 / 662 = 18.9.
    uint32_t next = static_cast<uint16_t>(
                        static_cast<uint32_t>((slowest / fastest + 1.0f) * clock * 0.5f)) +
                    1u;
    // The rounding up can give the same clock again; a step of about a tenth then keeps the search
    // going down.
    if (next >= w) next = static_cast<uint32_t>(clock * 0.9f) + 1;
    w = std::max(next, kPython1300MinClock);
  }
  if (!found) {
    // When the steps run out, the clock is left as it was and the delay is set to 0.
    SetRowExtension(s, 0);
    return SetSen(s, kSenLineDelay, 0) == 0 ? SAL_RET_OK : SAL_RET_IO_ERROR;
  }

  const float clock = static_cast<float>(w);
  float delay = 0;
  if (zero_rot) {
    delay = u > 83 ? clock * uf / needed - uf - 3.0f : 83.0f * clock / needed - 83.0f - 3.0f;
  } else {
    // This solves the line time for the delay. With clock 72, u = 320 and a needed rate of 50 it
    // is 460.8 - 407 = 53.8, so 53.
    delay = clock * uf / needed - uf - 87.0f;
  }
  const int32_t whole = static_cast<int32_t>(delay);
  // A negative delay means that the needed rate is above what this clock gives even without delay,
  // so 0 is the best it can do.
  const auto line_delay = static_cast<uint16_t>(std::clamp<int32_t>(whole, 0, kMaxLineDelay));
  const uint32_t previous = GetSensorClock(s);
  // The record is changed before the sensor is enabled again, because EnableSensor and the timing
  // model read the clock and the delay from it.
  SetSensorClock(s, w);
  SetRowExtension(s, line_delay);

  if (w != previous) {
    // A new clock needs the sensor enabled again; the stream and the
    // acquisition go back to what they were.
    uint16_t acquisition = 0;
    uint16_t path = 0;
    (void)ReadFpga(s, kFpgaAcquisition, &acquisition);
    (void)ReadFpga(s, kFpgaDataPath, &path);
    // The two FPGA words had to be read before this, as EnableSensor writes 0 to both. They are
    // restored only after all settings are in the sensor again.
    int32_t r = SAL_ZK_PYTHON1300_DisableDevice(s);
    if (r == SAL_RET_OK) r = SAL_ZK_PYTHON1300_EnableSensor(s);
    if (r == SAL_RET_OK) r = SAL_ZK_PYTHON1300_ReapplySettings(s);
    if (r != SAL_RET_OK) return r;
    if (SetFpga(s, kFpgaDataPath, path) != 0 || SetFpga(s, kFpgaAcquisition, acquisition) != 0) {
      return SAL_RET_IO_ERROR;
    }
  }
  // A new enable uploads registers afresh, so the delay is written last to hold in both cases.
  return SetSen(s, kSenLineDelay, static_cast<uint16_t>(line_delay << 8)) == 0 ? SAL_RET_OK
                                                                                 : SAL_RET_IO_ERROR;
}

int32_t SAL_ZK_PYTHON1300_GetFrameRateLimits(SAL_w5API_Sensor* s, float* rate, float* max_rate) {
  const uint32_t d = Skip(s);
  const float f = Clock(s);
  const uint32_t delay = GetRowExtension(s);
  const bool zero_rot = ZeroRot(s);
  const uint32_t width = GetWidth(s);
  // The 10 µs are added only for the frame rate, not for the exposure. 1280 x 1024 at 72 MHz
  // without delay or zero-ROT gives 1000000 / 5955.7 = 167.9 frames per second.
  const float frame = SAL_ZK_PYTHON1300_FrameTime(width, GetHeight(s), d, f, delay, zero_rot) +
                      10.0f;
  const float overhead = SAL_ZK_PYTHON1300_FrameOverhead(width, d, f, delay, zero_rot);
  const auto exposure = static_cast<float>(GetExposureUs(s));
  float maximum = 1e6f / frame;
  // An exposure longer than the frame sets the pace together with the overhead. With 20000 µs the
  // same window runs at 1000000 / 20074.8 = 49.8 frames per second, while the maximum stays the
  // same.
  float current = frame < exposure ? 1e6f / (overhead + exposure) : maximum;
  // With skipping both figures are lowered by 3 %. Either output pointer may be null when the
  // caller wants only the other.
  if (d >= 2) {
    maximum *= 0.97f;
    current *= 0.97f;
  }
  if (rate != nullptr) *rate = current;
  if (max_rate != nullptr) *max_rate = maximum;
  return SAL_RET_OK;
}

// ---- geometry, binning, bit depth ------------------------------------------------------

namespace {

[[nodiscard]] int32_t WriteColumns(Sensor* s, uint32_t first, uint32_t end, uint32_t d) {
  // High byte: the last 8-pixel column block; low byte: the first.
  const uint32_t last_block = ((end * d) >> 3) - 1;
  const auto value = static_cast<uint16_t>(last_block << 8 | (((first * d) >> 3) & 0xFF));
  return SetSen(s, kSenColumns, value) == 0 ? SAL_RET_OK : SAL_RET_IO_ERROR;
}

[[nodiscard]] int32_t WriteRows(Sensor* s, uint32_t first, uint32_t end, uint32_t d) {
  // The last row is inclusive, hence the - 1, and both rows have 10 bits. 512 output rows from row
  // 0 with d = 2 end at row 1023.
  if (SetSen(s, kSenFirstRow, static_cast<uint16_t>((first * d) & 0x3FF)) != 0 ||
      SetSen(s, kSenLastRow, static_cast<uint16_t>((end * d - 1) & 0x3FF)) != 0) {
    return SAL_RET_IO_ERROR;
  }
  return SAL_RET_OK;
}

// The exposure fitted to the window the settings record holds. It runs
// before the window is written: a failed fit leaves the camera's window as
// it was, so a geometry handler answers a failure only when the camera did
// not take the new window (the window write is its last step).
[[nodiscard]] int32_t FitExposure(Sensor* s) {
  return SAL_ZK_PYTHON1300_SetExposure(s, GetExposureUs(s));
}

}  // namespace

int32_t SAL_ZK_PYTHON1300_SetOffsetX(SAL_w5API_Sensor* s, uint32_t x, uint32_t) {
  const uint32_t d = Skip(s);
  const uint32_t width = GetWidth(s);
  // The step is 16 sensor pixels, so with d = 2 an offset of 8 is accepted and with d = 1 it is
  // not. The sum is tested against the maximum width in output pixels.
  if ((x * d) % 16 != 0 || x + width > GetMaxWidth(s)) return SAL_RET_INVALID_ARG;
  const int32_t fitted = FitExposure(s);
  return fitted != SAL_RET_OK ? fitted : WriteColumns(s, x, x + width, d);
}

int32_t SAL_ZK_PYTHON1300_SetWidth(SAL_w5API_Sensor* s, uint32_t w) {
  const uint32_t d = Skip(s);
  const uint32_t x = GetOffsetX(s);
  // Only the width is new here; the offset comes from the record. The register holds both edges,
  // so it is written as a whole by either handler.
  if ((w * d) % 16 != 0 || x + w > GetMaxWidth(s)) return SAL_RET_INVALID_ARG;
  const int32_t fitted = FitExposure(s);
  return fitted != SAL_RET_OK ? fitted : WriteColumns(s, x, x + w, d);
}

int32_t SAL_ZK_PYTHON1300_SetOffsetY(SAL_w5API_Sensor* s, uint32_t y, uint32_t) {
  const uint32_t height = GetHeight(s);
  if (y + height > GetMaxHeight(s)) return SAL_RET_INVALID_ARG;
  const int32_t fitted = FitExposure(s);
  return fitted != SAL_RET_OK ? fitted : WriteRows(s, y, y + height, Skip(s));
}

int32_t SAL_ZK_PYTHON1300_SetHeight(SAL_w5API_Sensor* s, uint32_t h, uint32_t) {
  const uint32_t y = GetOffsetY(s);
  // Rows have no step rule, only the limit of the maximum height. The offset is taken from the
  // record, so the height may have to be lowered before the offset is raised.
  if (y + h > GetMaxHeight(s)) return SAL_RET_INVALID_ARG;
  const int32_t fitted = FitExposure(s);
  return fitted != SAL_RET_OK ? fitted : WriteRows(s, y, y + h, Skip(s));
}

int32_t SAL_ZK_PYTHON1300_GetMaxROIIndex(SAL_w5API_Sensor*) { return 0; }
// Calibration and mirroring need no register here, so their handlers report success and let a
// common sequence of calls go on.
int32_t SAL_ZK_PYTHON1300_ApplyCalibration(SAL_w5API_Sensor*) { return SAL_RET_OK; }
int32_t SAL_ZK_PYTHON1300_ApplyMirror(SAL_w5API_Sensor*) { return SAL_RET_OK; }

int32_t SAL_ZK_PYTHON1300_SetBinning(SAL_w5API_Sensor* s, const uint8_t* factors) {
  uint16_t control = 0;
  uint16_t path = 0;
  if (factors == nullptr) return SAL_RET_INVALID_ARG;
  // Both words are read before either is written, so a failed read leaves the sensor and the FPGA
  // in agreement.
  if (ReadSensor(s, kSenSequencer, &control) != 0 || ReadFpga(s, kFpgaTriggerPath, &path) != 0) {
    return SAL_RET_IO_ERROR;
  }
  path &= ~0x30;
  // The registers know only on or off: one factor other than 1 switches subsampling on. The factor
  // itself takes effect in the geometry handlers, which multiply the window by Skip.
  if (factors[0] == 1 && factors[1] == 1 && factors[2] == 1 && factors[3] == 1) {
    control &= ~kSeqSubsampling;
  } else {
    control |= kSeqSubsampling;
    // The FPGA has to know whether pixels are skipped in the color pattern or singly, so color
    // gets both bits and monochrome only 0x20.
    path |= IsColor(s) ? 0x30 : 0x20;
  }
  if (SetFpga(s, kFpgaTriggerPath, path) != 0 || SetSen(s, kSenSequencer, control) != 0) {
    return SAL_RET_IO_ERROR;
  }
  return SAL_RET_OK;
}

int32_t SAL_ZK_PYTHON1300_SetBitDepth(SAL_w5API_Sensor* s, uint32_t bits) {
  uint16_t format = 0;
  // An unknown depth is refused before the FPGA is touched, so the old format stays in force.
  switch (bits) {
    case 8:
      format = 0x11;
      break;
    case 10:
      format = 2;
      break;
    case 12:
      format = 3;
      break;
    default:
      return SAL_RET_INVALID_ARG;
  }
  return SetFpga(s, kFpgaOutputFormat, format) == 0 ? SAL_RET_OK : SAL_RET_IO_ERROR;
}

int32_t SAL_ZK_PYTHON1300_ReapplySettings(SAL_w5API_Sensor* s) {
  // Binning is fixed at 1, as only the skip units are kept in the record.
  const uint8_t factors[4] = {1, 1, static_cast<uint8_t>(GetHUnit(s)),
                              static_cast<uint8_t>(GetVUnit(s))};
  int32_t r = SAL_ZK_PYTHON1300_SetBinning(s, factors);
  // The width write also restores the horizontal offset and the height write the vertical one, so
  // no offset handler is called. Gain comes last because the exposure may load a program, which
  // sets the analog gain back to 1.0. The first failure ends the sequence.
  if (r == SAL_RET_OK) r = SAL_ZK_PYTHON1300_SetWidth(s, GetWidth(s));
  if (r == SAL_RET_OK) r = SAL_ZK_PYTHON1300_SetHeight(s, GetHeight(s), 0);
  if (r == SAL_RET_OK) r = SAL_ZK_PYTHON1300_SetExposure(s, GetExposureUs(s));
  if (r == SAL_RET_OK) r = SAL_ZK_PYTHON1300_SetGain(s, GetGainLinear(s));
  return r;
}

// ---- the table ---------------------------------------------------------------------------

void SAL_w5API_InitPYTHON1300Handlers(SAL_w5API_Handlers* h) {
  // A null table is ignored. Entries not assigned below keep what the caller put there.
  if (h == nullptr) return;
  h->Reserved = SAL_ZK_PYTHON1300_Reserved;
  h->EnableSensor = SAL_ZK_PYTHON1300_EnableSensor;
  h->DisableDevice = SAL_ZK_PYTHON1300_DisableDevice;
  h->DisableSensor = SAL_ZK_PYTHON1300_DisableSensor;
  h->StartStream = SAL_ZK_PYTHON1300_StartStream;
  h->StopStream = SAL_ZK_PYTHON1300_StopStream;
  h->StartSensor = SAL_ZK_PYTHON1300_StartSensor;
  h->StopSensor = SAL_ZK_PYTHON1300_StopSensor;
  h->ApplyTriggerMode = SAL_ZK_PYTHON1300_ApplyTriggerMode;
  h->SetExposure = SAL_ZK_PYTHON1300_SetExposure;
  h->SetGain = SAL_ZK_PYTHON1300_SetGain;
  h->SetDataRate = SAL_ZK_PYTHON1300_SetDataRate;
  h->SetSoftwareTrigger = SAL_ZK_PYTHON1300_SetSoftwareTrigger;
  h->SetOffsetX = SAL_ZK_PYTHON1300_SetOffsetX;
  h->SetOffsetY = SAL_ZK_PYTHON1300_SetOffsetY;
  h->SetWidth = SAL_ZK_PYTHON1300_SetWidth;
  h->SetHeight = SAL_ZK_PYTHON1300_SetHeight;
  h->GetMaxROIIndex = SAL_ZK_PYTHON1300_GetMaxROIIndex;
  h->ApplyCalibration = SAL_ZK_PYTHON1300_ApplyCalibration;
  h->ApplyMirror = SAL_ZK_PYTHON1300_ApplyMirror;
  h->SetBinning = SAL_ZK_PYTHON1300_SetBinning;
  h->SetBitDepth = SAL_ZK_PYTHON1300_SetBitDepth;
  h->GetFrameRateLimits = SAL_ZK_PYTHON1300_GetFrameRateLimits;
}

}  // extern "C"
