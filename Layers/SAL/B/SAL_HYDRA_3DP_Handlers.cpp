// The HYDRA3D time-of-flight sensor: its serial interface behind camera
// registers 65 and 66, the enable with link training on register 64, CDS
// and OB, exposure, line period, burst, region, decimation, VCSEL supply,
// Initialize and the fill.
#include "Layers/SAL/B/SAL_HYDRA_3DP_Handlers.h"

#include <cmath>
#include <cstdint>
#include <iterator>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/sal_hydra3dp_registers.gen.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Returns a reference to the one table, so its address can be handed on without a copy. WriteTable
// runs it during the enable, one kind at a time.
const SAL_KitProgram& SAL_HYDRA3DP_RegisterProgram() { return SAL_HYDRA3DP_RegisterTable; }

namespace {

// Passed to the kit's guards and waits together with a function name and one of the kLine numbers,
// so that a failure can be traced to its step here.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_HYDRA_3DP_Handlers"};
SAL_KIT_CHECKED_STEPS(kFile);

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineWidthCtx = 512;
constexpr int kLineWidthSettable = 514;
constexpr int kLineOffsetXCtx = 524;
constexpr int kLineOffsetXSettable = 526;
constexpr int kLineSetRegisterCtx = 247;
constexpr int kLineSetRegisterWait = 251;
constexpr int kLineSetRegisterData = 253;
constexpr int kLineSetRegisterAccess = 257;
constexpr int kLineGetRegisterCtx = 262;
constexpr int kLineGetRegisterValue = 262;
constexpr int kLineGetRegisterWait = 265;
constexpr int kLineGetRegisterData = 267;
constexpr int kLineGetRegisterAccess = 269;
constexpr int kLineGetRegisterDone = 271;
constexpr int kLineGetRegisterRead = 274;
constexpr int kLineCommandCtx = 282;
constexpr int kLineCommandWait = 294;
constexpr int kLineCommandWrite = 297;
constexpr int kLineCdsCtx = 305;
constexpr int kLineCdsBit = 311;
constexpr int kLineCdsWords = 313;
constexpr int kLineObCtx = 320;
constexpr int kLineObWords = 326;
constexpr int kLineObApply = 329;
constexpr int kLineTrainStart = 344;
constexpr int kLineTrainWait = 347;
constexpr int kLineEnableCtx = 376;
constexpr int kLineEnableOff = 380;
constexpr int kLineEnableClock = 385;
constexpr int kLineEnableOn = 388;
constexpr int kLineEnableStartUp = 393;
constexpr int kLineEnableReady = 396;
constexpr int kLineEnableBeforeLink = 402;
constexpr int kLineEnableLinkCommand = 403;
constexpr int kLineEnableLinkWait = 405;
constexpr int kLineEnableTable = 410;
constexpr int kLineEnableAfterTable = 411;
constexpr int kLineEnableModify = 413;
constexpr int kLineEnableLinkSetUp = 415;
constexpr int kLineEnableAfterTraining = 422;
constexpr int kLineEnableApply = 423;
constexpr int kLineEnableRun = 425;
constexpr int kLineEnableOb = 427;
constexpr int kLineEnableCds = 428;
constexpr int kLineEnableReadout = 429;
constexpr int kLineDisableCtx = 441;
constexpr int kLineDisableOff = 442;
constexpr int kLineExposureCtx = 451;
constexpr int kLineExposureLow = 466;
constexpr int kLineExposureHigh = 468;
constexpr int kLineBurstCtx = 478;
constexpr int kLineBurstWrite = 485;
constexpr int kLineLinePeriodCtx = 493;
constexpr int kLineLinePeriodSettable = 496;
constexpr int kLineLinePeriodWrite = 500;
constexpr int kLineLinePeriodApply = 501;
constexpr int kLineWidthCrop = 517;
constexpr int kLineWidthUpdate = 519;
constexpr int kLineOffsetXCrop = 529;
constexpr int kLineOffsetXUpdate = 531;
constexpr int kLineHeightCtx = 536;
constexpr int kLineHeightSettable = 537;
constexpr int kLineHeightRows = 542;
constexpr int kLineHeightUpdate = 545;
constexpr int kLineOffsetYCtx = 550;
constexpr int kLineOffsetYSettable = 551;
constexpr int kLineOffsetYRows = 556;
constexpr int kLineOffsetYUpdate = 559;
constexpr int kLineIsHeightCtx = 563;
constexpr int kLineIsOffsetYCtx = 570;
constexpr int kLineIsDecimationCtx = 597;
constexpr int kLineModeCtx = 606;
constexpr int kLineModeInForce = 615;
constexpr int kLineModeCode = 617;
constexpr int kLineModeCodeB = 618;
constexpr int kLineModeRanges = 624;
constexpr int kLineModeOffsetY = 625;
constexpr int kLineModeHeight = 626;
constexpr int kLineVcselCtx = 635;
constexpr int kLineVcselSettable = 637;
constexpr int kLineVcselSupply = 647;
constexpr int kLineBitDepthCtx = 656;
constexpr int kLineBitDepthSettable = 658;
constexpr int kLineBitDepthIdle = 660;
constexpr int kLineInitCtx = 669;
constexpr int kLineInitCommon = 680;
constexpr int kLineInitEnable = 684;
constexpr int kLineInitBitDepth = 687;
constexpr int kLineInitOffsetX = 689;
constexpr int kLineInitOffsetY = 690;
constexpr int kLineInitWidth = 691;
constexpr int kLineInitHeight = 692;
constexpr int kLineInitExposure = 693;
constexpr int kLineInitLinePeriod = 694;
constexpr int kLineInitVcsel = 696;
constexpr int kLineInitExposureMode = 700;
constexpr int kLineInitPixelFormat = 702;

// Every wait reads, tests the bound (the operation timer, or 5000 ms of its
// own when the timer is not armed), then looks at the value; they differ in
// the pause between reads.
constexpr KvPollRule kInterfaceRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};
constexpr KvPollRule kStatusRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};
constexpr KvPollRule kLinkRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_YIELD, 0, 1};
constexpr KvPollRule kTrainingRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_1MS, 0, 1};

// Register 66 reads non-zero while the interface is busy.
constexpr uint32_t kInterfaceBusy = 0xFFFFFFFFu;
// Writes put the sensor word in bits 16 to 31 of the data register, while reads find it in bits 0
// to 15, which is why a read masks and does not shift. SetExposureTime uses the same shift and
// mask to split its count over two registers.
constexpr uint32_t kDataShift = 16;
constexpr uint32_t kDataMask = 0xFFFFu;
// The exposure count: 16 bits in register 4116 and 5 in register 4117.
constexpr uint32_t kExposureCountMax = (1u << 21) - 1;

// The enable's clocks (MHz) and fixed waits (ms).
constexpr float kSensorClockMhz = 9.75f;
constexpr float kLinkClockMhz = 195.0f;
constexpr uint32_t kPowerWaitMs = 20;
constexpr uint32_t kOnWaitMs = 1;

// Sensor register words of the enable, in order.
struct SensorWrite {
  uint32_t address;
  uint32_t value;
};
// Sent in array order after the control register is switched on and before the wait for the ready
// bits. Register 6 gets 17 here and is changed again by kBeforeLink.
constexpr SensorWrite kStartUp[] = {{3, 0x120E}, {4, 0x1210}, {6, 17}};
// Replaces the 17 that kStartUp put into register 6, so it has to stay after the ready wait and
// before the link command.
constexpr SensorWrite kBeforeLink = {6, 123};
// Written after the register table, so these words win if the table also sets one of the same
// addresses.
constexpr SensorWrite kAfterTable[] = {{51, 15}, {50, 1}, {568, 3}};
// Register 554 is written twice on purpose, 0 and then 33; merging the two entries would lose the
// first write. Register 564 gets 5 for the training and is changed by kAfterTraining.
constexpr SensorWrite kLinkSetUp[] = {{554, 0}, {554, 33}, {564, 5}};
// Takes register 564 from 5 to 1 once TrainLink has succeeded; the apply command follows it
// directly.
constexpr SensorWrite kAfterTraining = {564, 1};
// The last sensor words of the enable, sent after the OB and CDS modes are set.
constexpr SensorWrite kReadout[] = {{11, 0}, {78, 960}};

// The read-modify-writes of the link set-up: register 550 bit 13 off,
// register 16 bit 9 on, register 548 bits 9-14 := 36, 550 bit 13 on again.
struct SensorModify {
  uint32_t address;
  uint32_t mask;
  // The bits must lie inside the mask: ModifySensor ORs them in as they are, so a bit outside the
  // mask would be set in a part of the register that is meant to be kept.
  uint32_t bits;
};
// The order matters, since register 550 appears at both ends: its bit 13 is off while registers 16
// and 548 change, and goes on again last. For register 548 the field value 36 is shifted to bit 9:
// 36 * 512 = 18432 = 0x4800.
constexpr SensorModify kLinkModify[] = {
    {550, 1u << 13, 0},
    {16, 1u << 9, 1u << 9},
    {548, 0x7E00, 0x4800},
    {550, 1u << 13, 1u << 13},
};

// CDS registers: bit 8 of register 16, then the CDS words of mode 0 and 1.
constexpr uint32_t kCdsBit = 1u << 8;
// Column i of kCdsValues belongs to address i here. A new address needs a value in both rows,
// because a short row would be filled with zeros without a compile error.
constexpr uint32_t kCdsAddresses[] = {688, 689, 690, 691, 732, 733, 738, 739};
// The row index is the mode. Between the two rows 1536 moves from register 733 to 689, and 30
// moves from register 739 to the low bits of 691 (0xC01E = 0xC000 + 30); the other columns are
// equal.
constexpr uint32_t kCdsValues[2][std::size(kCdsAddresses)] = {
    {0, 0, 3, 0xC000, 0, 1536, 0, 30},
    {0, 1536, 3, 0xC01E, 0, 0, 0, 0},
};

// OB registers in their order, and the words of modes 0 to 2.
constexpr uint32_t kObAddresses[] = {514, 526, 887, 888, 513};
// The row index is the mode and the columns follow kObAddresses, so register 514 is written first
// and 513 last. In mode 2, for example, 514 gets 6 and 513 gets 198.
constexpr uint32_t kObValues[3][std::size(kObAddresses)] = {
    {0, 3, 321, 320, 193},
    {0, 0, 0, 0, 0},
    {6, 3, 388, 387, 198},
};
// The modes EnableSensor selects at its end: row 0 of kObValues and row 1 of kCdsValues. A change
// of row order in either table must be matched here.
constexpr uint32_t kObModeRun = 0;
constexpr uint32_t kCdsModeRun = 1;

// No binning; vertical decimation 1, 2, 4 and 8 (codes 0 to 3 of
// registers 476 and 497).
constexpr BinDecEntry kSensorModes[SAL_HYDRA3DP_SENSOR_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1},
    {1, 1, 1, 2, 1, 1},
    {1, 1, 1, 4, 1, 1},
    {1, 1, 1, 8, 1, 1},
};

const char* const kInvalidDecimation =
    "SAL_HYDRA3DP_UpdateSensorMode Error: Invalid vertical decimation\n";

// Both ends belong to the window. SAL_HYDRA3DP_Initialize sets the upper end before the sensor is
// enabled; reads and writes are both tested against it.
[[nodiscard]] bool AddressInWindow(const SAL_Context* ctx, uint32_t address) {
  return address >= ctx->sensor_register_addr_min && address <= ctx->sensor_register_addr_max;
}

// Tested for writes alone; a value read back is masked to 16 bits instead. Both ends belong to the
// window.
[[nodiscard]] bool ValueInWindow(const SAL_Context* ctx, uint32_t value) {
  return value >= ctx->sensor_register_value_min && value <= ctx->sensor_register_value_max;
}

// The mask covers all 32 bits, so one set bit anywhere in the access register counts as busy.
// Reads, writes and commands call this before they touch the interface, and a read calls it a
// second time to await its answer.
[[nodiscard]] int32_t WaitInterface(SAL_Context* ctx, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_HYDRA3DP_REG_ACCESS, kInterfaceBusy,
                               kInterfaceRule, nullptr, function, line);
}

// Reads with read(&word) until ready(word), under the rule; the last word
// read into *last (may be null). A failed read ends the wait with its code.
template <typename Read, typename Ready>
[[nodiscard]] int32_t WaitUntil(SAL_Context* ctx, const KvPollRule& rule, uint32_t* last, const char* function,
                  int line, Read&& read, Ready&& ready) {
  // Kept outside the callback so that the last word read survives the polling and can be handed
  // out below.
  uint32_t word = 0;
  const int32_t r = KvHardwareWait_Poll(ctx->op_timer, function, rule, [&](bool* done) -> int32_t {
    const int32_t rr = read(&word);
    // The error leaves before ready is asked, so a word from a failed read is not judged.
    if (rr != GC_ERR_SUCCESS) return rr;
    *done = ready(word);
    return GC_ERR_SUCCESS;
  });
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line);
  // Written after a successful wait alone: on a timeout or a failed read the caller's variable
  // keeps what it had.
  if (last != nullptr) *last = word;
  return GC_ERR_SUCCESS;
}

// A camera register until ready(word).
template <typename Ready>
[[nodiscard]] int32_t WaitCamera(SAL_Context* ctx, uint32_t reg, const KvPollRule& rule, uint32_t* last,
                   const char* function, int line, Ready&& ready) {
  // Both wait helpers share one polling loop; this one merely supplies a read of a camera
  // register. A sensor register needs a read through the serial interface instead, as in the ready
  // wait of EnableSensor.
  return WaitUntil(
      ctx, rule, last, function, line,
      [&](uint32_t* word) { return SAL_Common_ReadReg(ctx, reg, word); }, ready);
}

[[nodiscard]] int32_t WriteSensorWord(SAL_Context* ctx, const SensorWrite& w, const char* function, int line) {
  return WriteSensor(ctx, w.address, w.value, function, line);
}

template <size_t N>
[[nodiscard]] int32_t WriteSensorWords(SAL_Context* ctx, const SensorWrite (&words)[N], const char* function,
                         int line) {
  // Stops at the first failure, and the words sent before it stay in the sensor. All words of a
  // list report the same line number, so a log names the list and not the entry.
  for (const SensorWrite& w : words) {
    const int32_t r = WriteSensorWord(ctx, w, function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// One 16-bit sensor register, whole.
[[nodiscard]] int32_t ReadSensor16(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function,
                     int line) {
  // The word comes through the serial interface, so this is a complete transfer and not a plain
  // camera register read.
  return Expect(SAL_Kit_ReadSensorWord(ctx, address, value), function, line);
}

// Replaces the masked field and keeps the other bits. With {548, 0x7E00, 0x4800} and an old value
// of 0x0203, the mask leaves 0x0003 and the result written is 0x4803. The read must succeed first;
// otherwise nothing is written.
[[nodiscard]] int32_t ModifySensor(SAL_Context* ctx, const SensorModify& m, const char* function, int line) {
  uint32_t value = 0;
  const int32_t r = ReadSensor16(ctx, m.address, &value, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, m.address, (value & ~m.mask) | m.bits, function, line);
}

// Passes on the caller's function and line, so a failed command is reported at the step that
// needed it.
[[nodiscard]] int32_t Command(SAL_Context* ctx, uint32_t command, const char* function, int line) {
  return Expect(SAL_HYDRA3DP_SendCommand(ctx, command), function, line);
}

// The frames per image group of the device-access context.
[[nodiscard]] uint32_t FramesPerGroup(const SAL_Context* ctx) {
  // EnableSensor stores this number as its last act; exposure and burst count depend on it.
  // DAL_context must not be null here.
  return ctx->DAL_context->buffer_info_value_b;
}

[[nodiscard]] bool CroppableFormat(uint32_t format) {
  // A linear search through the formats that the cropping setup below can serve; a format outside
  // the list makes SetWidth and SetOffsetX refuse.
  for (uint32_t f : SAL_HYDRA3DP_CROP_FORMATS) {
    if (f == format) return true;
  }
  return false;
}

// The entry of the width and offset-X setters: the context, the
// acquisition, the settable slot, then the pixel format.
[[nodiscard]] int32_t GuardColumns(SAL_Context* ctx, SAL_IsSettableU32Fn settable, uint32_t value,
                     const char* function, int line_ctx, int line_settable,
                     const char* acquiring_message, const char* format_message) {
  // This guard has to run first, because it answers for a null context; the settable test and the
  // pixel format below both need a valid one.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, function, line_ctx, acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(settable, ctx, value, function, line_settable);
  if (r != GC_ERR_SUCCESS) return r;
  // Tested last, and answered with access denied rather than an invalid value: the requested
  // column may be fine, but not with the current pixel format.
  if (!CroppableFormat(ctx->definition.PixelFormat.value)) {
    KV_LOG(KV_DL_FATAL, "%s", format_message);
    return GC_ERR_ACCESS_DENIED;
  }
  return GC_ERR_SUCCESS;
}

// The cropper from OffsetX, Width and WidthMax, with column (OffsetX or
// Width) := value: three components a pixel, in units of 8. The column is
// kept once the cropper took it; a refused one gets the value in force back.
[[nodiscard]] int32_t ApplyCropping(SAL_Context* ctx, uint32_t& column, uint32_t value, const char* function,
                      int line) {
  // The old value must be taken before the store below, since column refers to the field in the
  // definition itself.
  const uint32_t previous = column;
  // The column is d.OffsetX.value or d.Width.value, so storing first lets the lines below read the
  // new region from the definition without knowing which of the two changed.
  column = value;
  const SAL_CameraDefinition& d = ctx->definition;
  // Example: OffsetX 16, Width 640 and WidthMax 800 give 48, 1920 and 2400 components. In units of
  // 8 the cropper is handed start 6, end (1920 + 48) / 8 = 246 and total 300. The divisions drop a
  // remainder, so a start that is no multiple of 8 is rounded down.
  const uint32_t start = d.OffsetX.value * SAL_HYDRA3DP_CROP_COMPONENTS;
  const uint32_t size = d.Width.value * SAL_HYDRA3DP_CROP_COMPONENTS;
  const uint32_t total = d.WidthMax.value * SAL_HYDRA3DP_CROP_COMPONENTS;
  const int32_t r = Expect(SAL_Common_SetCropping(ctx, start / SAL_HYDRA3DP_CROP_UNIT,
                                                  (size + start) / SAL_HYDRA3DP_CROP_UNIT,
                                                  total / SAL_HYDRA3DP_CROP_UNIT),
                           function, line);
  if (r != GC_ERR_SUCCESS) column = previous;
  return r;
}

// The image size, stream and header after a new width or height.
[[nodiscard]] int32_t UpdateImage(SAL_Context* ctx, const char* function, int line) {
  // The increments and ranges come first, then the stream size, then the header; a failure skips
  // the rest. All three steps share one line number in the log.
  int32_t r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, function, line);
}

// The ranges and header after a new offset.
[[nodiscard]] int32_t UpdateOffset(SAL_Context* ctx, const char* function, int line) {
  // An offset moves the region without changing its size, so the stream image size needs no update
  // here, unlike in UpdateImage.
  int32_t r = SAL_Common_UpdateDimensionsMAxRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, function, line);
}

// The same value into both sensor row registers, then command 33. The
// registers wait for the next command 33: when a step fails they get the
// value in force (previous) back (whatever that answers), so a later
// command does not apply rows the caller was told failed.
[[nodiscard]] int32_t WriteRows(SAL_Context* ctx, uint32_t address_a, uint32_t address_b, uint32_t value,
                  uint32_t previous, const char* function, int line) {
  int32_t r = WriteSensor(ctx, address_a, value, function, line);
  // The first register has not been accepted at this point, so there is nothing to put back. From
  // the next step on, a failure restores both registers.
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, address_b, value, function, line);
  // The command goes out after both registers took the value, so that it does not apply a pair
  // with one old and one new row.
  if (r == GC_ERR_SUCCESS) r = Command(ctx, SAL_HYDRA3DP_COMMAND_APPLY, function, line);
  if (r != GC_ERR_SUCCESS) {
    (void)SAL_Kit_WriteSensorRegister(ctx, address_a, previous);
    (void)SAL_Kit_WriteSensorRegister(ctx, address_b, previous);
  }
  return r;
}

// The line-period count in force: the stored period is a whole number of
// counts.
[[nodiscard]] uint32_t LinePeriodCount(const SAL_Context* ctx) {
  // The stored period is a float and may sit slightly below its exact multiple, so the quotient is
  // rounded to the nearest count; plain truncation could give one count too few.
  const double counts =
      static_cast<double>(ctx->definition.SensorLinePeriod.value) / SAL_HYDRA3DP_LINE_COUNT_US;
  // The upper limit of 65535.5 keeps the rounded count within 16 bits. Zero means there is no
  // usable count, and SetSensorLinePeriod then writes nothing back. A NaN fails both comparisons
  // and also ends as 0.
  return counts > 0.0 && counts < 65535.5 ? static_cast<uint32_t>(std::lround(counts)) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The serial interface

int32_t SAL_HYDRA3DP_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static const char* const kFn = "SAL_HYDRA3DP_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetRegisterCtx);
  // Both windows are tested before the interface is touched, so a refused call leaves a running
  // transfer and the data register alone.
  if (!AddressInWindow(ctx, address) || !ValueInWindow(ctx, value)) {
    return GC_ERR_INVALID_PARAMETER;
  }
  // An earlier write or command may still be under way, because neither waits for its own end.
  // Without this wait the data register could be overwritten during that transfer.
  int32_t r = WaitInterface(ctx, kFn, kLineSetRegisterWait);
  if (r != GC_ERR_SUCCESS) return r;
  // The data must be in place first: it is the write of the access register that starts the
  // transfer.
  r = WriteCamera(ctx, SAL_HYDRA3DP_REG_DATA, value << kDataShift, kFn, kLineSetRegisterData);
  if (r != GC_ERR_SUCCESS) return r;
  // The write is not awaited: the next access waits for it first.
  return WriteCamera(ctx, SAL_HYDRA3DP_REG_ACCESS, address | SAL_HYDRA3DP_ACCESS_WRITE, kFn,
                     kLineSetRegisterAccess);
}

int32_t SAL_HYDRA3DP_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static const char* const kFn = "SAL_HYDRA3DP_GetSensorRegister";
  const int32_t guard =
      SAL_Kit_GuardOutput(kFile, ctx, value, kFn, kLineGetRegisterCtx, kLineGetRegisterValue);
  if (guard != GC_ERR_SUCCESS) return guard;
  // Refused before the interface is used. On this and the other failures below, *value is not
  // written.
  if (!AddressInWindow(ctx, address)) return GC_ERR_INVALID_PARAMETER;
  int32_t r = WaitInterface(ctx, kFn, kLineGetRegisterWait);
  if (r != GC_ERR_SUCCESS) return r;
  // Clears the data register before the read is started, so that the word of an earlier write does
  // not linger there.
  r = WriteCamera(ctx, SAL_HYDRA3DP_REG_DATA, 0, kFn, kLineGetRegisterData);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_HYDRA3DP_REG_ACCESS, address | SAL_HYDRA3DP_ACCESS_READ, kFn,
                  kLineGetRegisterAccess);
  if (r != GC_ERR_SUCCESS) return r;
  // Unlike a write, a read has to await its own end: the data register is fetched next, and before
  // the interface is idle it need not hold the answer yet.
  r = WaitInterface(ctx, kFn, kLineGetRegisterDone);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = ReadCamera(ctx, SAL_HYDRA3DP_REG_DATA, &word, kFn, kLineGetRegisterRead);
  if (r != GC_ERR_SUCCESS) return r;
  *value = word & kDataMask;
  return GC_ERR_SUCCESS;
}

int32_t SAL_HYDRA3DP_SendCommand(SAL_Context* ctx, uint32_t command) {
  static const char* const kFn = "SAL_HYDRA3DP_SendCommand";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCommandCtx);
  // A fixed list of accepted commands. Anything else is refused before the interface is touched,
  // so a new command must be added here before a caller can send it.
  switch (command) {
    case SAL_HYDRA3DP_COMMAND_3:
    case SAL_HYDRA3DP_COMMAND_9:
    case SAL_HYDRA3DP_COMMAND_LINK:
    case SAL_HYDRA3DP_COMMAND_APPLY:
      break;
    default:
      KV_LOG(KV_DL_ERROR, "SAL_HYDRA3DP_SendCommand Error: invalid command:%d\n",
             static_cast<int>(command));
      return GC_ERR_INVALID_VALUE;
  }
  // A sensor write directly before the command may still be running; the wait makes sure it has
  // ended, so the command acts on registers that are complete.
  const int32_t r = WaitInterface(ctx, kFn, kLineCommandWait);
  if (r != GC_ERR_SUCCESS) return r;
  // A command needs neither address nor data, so one write of the access register is enough. Its
  // end is not awaited; the next access does that.
  return WriteCamera(ctx, SAL_HYDRA3DP_REG_ACCESS, command << SAL_HYDRA3DP_COMMAND_SHIFT, kFn,
                     kLineCommandWrite);
}

// ---------------------------------------------------------------------------
// CDS and OB

int32_t SAL_HYDRA3DP_SetCDSMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_HYDRA3DP_SetCDSMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCdsCtx);
  // The bound is the number of rows in the table, so the index used in the loop below cannot leave
  // it.
  if (mode >= std::size(kCdsValues)) {
    KV_LOG(KV_DL_ERROR, "SAL_HYDRA3DP_SetCDSMode Error\n");
    return GC_ERR_INVALID_VALUE;
  }
  // The same register also carries bit 9, which the link set-up switches on, so this bit is
  // changed by read-modify-write; a plain write would clear the other bits.
  int32_t r = ModifySensor(ctx, {SAL_HYDRA3DP_SREG_CDS, kCdsBit, mode != 0 ? kCdsBit : 0}, kFn,
                           kLineCdsBit);
  // The loop condition carries the result, so a failed bit change writes none of the words and a
  // failed word ends the list. No apply command follows here, in contrast to SetOBMode.
  for (size_t i = 0; r == GC_ERR_SUCCESS && i < std::size(kCdsAddresses); ++i) {
    r = WriteSensor(ctx, kCdsAddresses[i], kCdsValues[mode][i], kFn, kLineCdsWords);
  }
  return r;
}

int32_t SAL_HYDRA3DP_SetOBMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_HYDRA3DP_SetOBMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineObCtx);
  // Checked against the table's rows before a register is written, so a bad mode leaves the sensor
  // unchanged.
  if (mode >= std::size(kObValues)) {
    KV_LOG(KV_DL_ERROR, "SAL_HYDRA3DP_SetOBMode Error\n");
    return GC_ERR_INVALID_VALUE;
  }
  for (size_t i = 0; i < std::size(kObAddresses); ++i) {
    const int32_t r = WriteSensor(ctx, kObAddresses[i], kObValues[mode][i], kFn, kLineObWords);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Sent after all the words went out. A failure in the loop returns earlier, so a half-written
  // mode is not applied by this call.
  return Command(ctx, SAL_HYDRA3DP_COMMAND_APPLY, kFn, kLineObApply);
}

// ---------------------------------------------------------------------------
// Enable and disable

namespace {

// Up to ten trainings of the link: register 64 := 3, then register 64
// until bit 16 (1 ms between reads); a result with every lane good ends
// it.
[[nodiscard]] int32_t TrainLink(SAL_Context* ctx, const char* function) {
  // Lives outside the loop so that the error message at the end can show the result of the last
  // attempt.
  uint32_t result = 0;
  for (uint32_t attempt = 0; attempt < SAL_HYDRA3DP_TRAINING_ATTEMPTS; ++attempt) {
    int32_t r = WriteCamera(ctx, SAL_HYDRA3DP_REG_CONTROL, SAL_HYDRA3DP_CONTROL_TRAIN, function,
                            kLineTrainStart);
    if (r != GC_ERR_SUCCESS) return r;
    uint32_t word = 0;
    r = WaitCamera(ctx, SAL_HYDRA3DP_REG_CONTROL, kTrainingRule, &word, function, kLineTrainWait,
                   [](uint32_t w) { return (w & SAL_HYDRA3DP_TRAINING_DONE) != 0; });
    // A failed write or a timeout ends the training at once. What gets another attempt is a
    // training that finished with a bad result.
    if (r != GC_ERR_SUCCESS) return r;
    // The lane bits are moved down and masked; equality with the full mask on the next line means
    // that no lane bit is 0.
    result = (word >> SAL_HYDRA3DP_TRAINING_SHIFT) & SAL_HYDRA3DP_TRAINING_MASK;
    if (result == SAL_HYDRA3DP_TRAINING_MASK) return GC_ERR_SUCCESS;
    // The last attempt logs no retry, because none follows; the error below reports it instead.
    if (attempt + 1 < SAL_HYDRA3DP_TRAINING_ATTEMPTS) {
      KV_LOG(KV_DL_TRACE, "SAL_HYDRA3DP_EnableSensor - Retry training: %d, (0x%x)\n",
             static_cast<int>(attempt), result);
    }
  }
  KV_LOG(KV_DL_ERROR, "SAL_HYDRA3DP_EnableSensor Error - training failed 0x%x\n", result);
  return GC_ERR_ERROR;
}

// The register table, kind by kind (kinds above 2 are none of the table's).
[[nodiscard]] int32_t WriteTable(SAL_Context* ctx, const char* function, int line) {
  // The kinds run in ascending order, one call for each, and a failure leaves out the kinds after
  // it.
  for (uint32_t kind = 0; kind < SAL_HYDRA3DP_TABLE_KINDS; ++kind) {
    const int32_t r =
        Expect(SAL_Kit_RunProgram(ctx, &SAL_HYDRA3DP_RegisterProgram(), kind, 0), function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Brings the sensor up in a fixed order: off, clocks, on, start-up words, ready, link, table,
// training, run, OB and CDS, readout. Later stages rely on earlier ones, so a failure returns at
// once and leaves the sensor at the stage it reached; nothing is switched off here. The image
// group values are stored last and so appear after a complete enable alone.
int32_t SAL_HYDRA3DP_EnableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_HYDRA3DP_EnableSensor";
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn, .line_ctx = kLineEnableCtx, .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;

  // Power and clocks.
  r = WriteCamera(ctx, SAL_HYDRA3DP_REG_CONTROL, SAL_HYDRA3DP_CONTROL_OFF, kFn, kLineEnableOff);
  if (r != GC_ERR_SUCCESS) return r;
  // The clock call takes addresses, hence the variables in place of the constants. The third clock
  // is given as 0.
  float clock_0 = kSensorClockMhz;
  float clock_1 = kLinkClockMhz;
  float clock_2 = 0.0f;
  r = Expect(SAL_Common_SetClock(ctx, &clock_0, &clock_1, &clock_2), kFn, kLineEnableClock);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(kPowerWaitMs);  // A pause: the wait always answers success
  // Switched on after the clocks are set and the 20 ms pause has passed; moving this write up
  // would start the sensor before its clocks had that time.
  r = WriteCamera(ctx, SAL_HYDRA3DP_REG_CONTROL, SAL_HYDRA3DP_CONTROL_ON, kFn, kLineEnableOn);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(kOnWaitMs);  // A pause: the wait always answers success

  // Start-up registers, then the sensor's ready bits.
  r = WriteSensorWords(ctx, kStartUp, kFn, kLineEnableStartUp);
  if (r != GC_ERR_SUCCESS) return r;
  // All ready bits must be set together, so the word is compared with the mask and not with 0: one
  // set bit out of several is not enough. The status is a sensor register, and each poll is
  // therefore a whole serial read.
  r = WaitUntil(
      ctx, kStatusRule, nullptr, kFn, kLineEnableReady,
      [&](uint32_t* word) { return SAL_Kit_ReadSensorWord(ctx, SAL_HYDRA3DP_SREG_STATUS, word); },
      [](uint32_t w) { return (w & SAL_HYDRA3DP_STATUS_READY) == SAL_HYDRA3DP_STATUS_READY; });
  if (r != GC_ERR_SUCCESS) return r;

  // The link up.
  r = WriteSensorWord(ctx, kBeforeLink, kFn, kLineEnableBeforeLink);
  // Sent once register 6 holds its new word; the wait below then watches for the effect of this
  // command.
  if (r == GC_ERR_SUCCESS) r = Command(ctx, SAL_HYDRA3DP_COMMAND_LINK, kFn, kLineEnableLinkCommand);
  if (r != GC_ERR_SUCCESS) return r;
  // This status is a camera register, read directly. One set link bit is enough here, unlike the
  // ready test above.
  r = WaitCamera(ctx, SAL_HYDRA3DP_REG_STATUS, kLinkRule, nullptr, kFn, kLineEnableLinkWait,
                 [](uint32_t w) { return (w & SAL_HYDRA3DP_STATUS_LINK) != 0; });
  if (r != GC_ERR_SUCCESS) return r;

  // The register table and the link set-up.
  r = WriteTable(ctx, kFn, kLineEnableTable);
  if (r == GC_ERR_SUCCESS) r = WriteSensorWords(ctx, kAfterTable, kFn, kLineEnableAfterTable);
  // After a failure the loop still runs through its entries but writes nothing, since the test
  // inside skips them; the first error is kept.
  for (const SensorModify& m : kLinkModify) {
    if (r == GC_ERR_SUCCESS) r = ModifySensor(ctx, m, kFn, kLineEnableModify);
  }
  if (r == GC_ERR_SUCCESS) r = WriteSensorWords(ctx, kLinkSetUp, kFn, kLineEnableLinkSetUp);
  if (r != GC_ERR_SUCCESS) return r;

  // Needs the table and the link set-up in place, register 564 holding 5 among them. Everything
  // below assumes a trained link.
  r = TrainLink(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // Run.
  r = WriteSensorWord(ctx, kAfterTraining, kFn, kLineEnableAfterTraining);
  if (r == GC_ERR_SUCCESS) r = Command(ctx, SAL_HYDRA3DP_COMMAND_APPLY, kFn, kLineEnableApply);
  // The control register goes to its run value after the apply command was accepted; TrainLink had
  // left its training value there.
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_HYDRA3DP_REG_CONTROL, SAL_HYDRA3DP_CONTROL_RUN, kFn, kLineEnableRun);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_HYDRA3DP_SetOBMode(ctx, kObModeRun), kFn, kLineEnableOb);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_HYDRA3DP_SetCDSMode(ctx, kCdsModeRun), kFn, kLineEnableCds);
  }
  // These words follow the OB and CDS modes. A failure at this point still returns before the
  // group values below are stored.
  if (r == GC_ERR_SUCCESS) r = WriteSensorWords(ctx, kReadout, kFn, kLineEnableReadout);
  if (r != GC_ERR_SUCCESS) return r;

  // FramesPerGroup reads the second value, so exposure and burst settings behave differently
  // before and after this point. Callers that set either one should do it after the enable.
  DAL_Context* dal = ctx->DAL_context;
  dal->buffer_info_value_a = SAL_HYDRA3DP_GROUP_A;
  dal->buffer_info_value_b = SAL_HYDRA3DP_GROUP_FRAMES;
  dal->buffer_info_value_c = SAL_HYDRA3DP_GROUP_C;
  return GC_ERR_SUCCESS;
}

int32_t SAL_HYDRA3DP_DisableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_HYDRA3DP_DisableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDisableCtx);
  // One write of the control register is all it takes; no sensor register is touched, so this
  // needs no working serial interface. The group values stored by the enable stay as they are.
  return WriteCamera(ctx, SAL_HYDRA3DP_REG_CONTROL, SAL_HYDRA3DP_CONTROL_OFF, kFn, kLineDisableOff);
}

// ---------------------------------------------------------------------------
// Exposure, burst and line period

int32_t SAL_HYDRA3DP_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFn = "SAL_HYDRA3DP_SetExposureTime";
  int32_t r = SAL_Kit_Guard(
      kFile, ctx, {.function = kFn, .line_ctx = kLineExposureCtx, .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& e = ctx->definition.ExposureTime;
  // A request that is not a number is raised to the minimum like a short
  // one.
  float t = exposure_us;
  if (!(t >= e.min)) t = e.min;
  // The test for the upper limit runs on a real number, since a NaN was already replaced by the
  // minimum above.
  if (t > e.max) t = e.max;
  // Applied after the maximum, so the floor wins if the configured range lies below it.
  if (!(t >= SAL_HYDRA3DP_EXPOSURE_FLOOR_US)) t = SAL_HYDRA3DP_EXPOSURE_FLOOR_US;
  // While frames are grouped the sensor keeps its exposure; only the value
  // is kept.
  if (FramesPerGroup(ctx) > SAL_HYDRA3DP_GROUP_EXPOSURE_LIMIT) {
    // Here the limited request is stored as it is, not rounded to a whole count as on the normal
    // path below.
    e.value = t;
    return GC_ERR_SUCCESS;
  }
  // The count is held to the 21 bits of registers 4116 and 4117 (a maximum
  // above the sensor's own must not wrap it).
  const double counts = static_cast<double>(t) / SAL_HYDRA3DP_EXPOSURE_COUNT_US + 0.5;
  // The 0.5 added above turns the truncating cast into rounding to the nearest count. The
  // comparison is made in double, before the cast, because a number too large for 32 bits must not
  // reach the cast; it becomes 2097151 instead.
  const uint32_t count = counts < static_cast<double>(kExposureCountMax)
                             ? static_cast<uint32_t>(counts)
                             : kExposureCountMax;
  // The low 16 bits go first, then the rest. A count of 70000 is 1 * 65536 + 4464, so the low
  // register gets 4464 and the high one gets 1.
  r = WriteSensor(ctx, SAL_HYDRA3DP_SREG_EXPOSURE_LOW, count & kDataMask, kFn, kLineExposureLow);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, SAL_HYDRA3DP_SREG_EXPOSURE_HIGH, count >> kDataShift, kFn,
                    kLineExposureHigh);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Stores the time that the written count stands for, which can differ slightly from the request,
  // so that a reader sees what the sensor was given.
  e.value = static_cast<float>(count * SAL_HYDRA3DP_EXPOSURE_COUNT_US);
  return GC_ERR_SUCCESS;
}

int32_t SAL_HYDRA3DP_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t count) {
  static const char* const kFn = "SAL_HYDRA3DP_SetAcquisitionBurstFrameCount";
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn, .line_ctx = kLineBurstCtx, .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  // Refused before the register is written; the count in force stays.
  if (count == 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_HYDRA3DP_SetAcquisitionBurstFrameCount ERROR: burst count can't be zero\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The frames of the burst must fit the 32-bit register: a count whose
  // product would wrap is refused like a zero one.
  const uint64_t frames = static_cast<uint64_t>(count) * FramesPerGroup(ctx);
  if (frames > UINT32_MAX) {
    KV_LOG(KV_DL_FATAL,
           "SAL_HYDRA3DP_SetAcquisitionBurstFrameCount ERROR: burst count %u is out of range\n",
           count);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The register counts frames while the definition counts groups: with 4 frames in a group, a
  // burst count of 3 writes 12 here and stores 3 below.
  r = WriteCamera(ctx, SAL_HYDRA3DP_REG_BURST, static_cast<uint32_t>(frames), kFn, kLineBurstWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionBurstFrameCount.value = count;
  return GC_ERR_SUCCESS;
}

int32_t SAL_HYDRA3DP_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFn = "SAL_HYDRA3DP_SetSensorLinePeriod";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineLinePeriodCtx,
                                "SAL_HYDRA3DP_SetSensorLinePeriod ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsSensorLinePeriod_Settable, ctx, period_us, kFn,
                    kLineLinePeriodSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Rounds up, so the line period is not shorter than requested: a request worth 10.2 counts
  // becomes 11. The settable test above must stay ahead of the cast, since it is what turns away
  // periods that are out of range.
  const uint32_t count =
      static_cast<uint32_t>(std::ceil(static_cast<double>(period_us) / SAL_HYDRA3DP_LINE_COUNT_US));
  r = WriteSensor(ctx, SAL_HYDRA3DP_SREG_LINE_PERIOD, count, kFn, kLineLinePeriodWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = Command(ctx, SAL_HYDRA3DP_COMMAND_APPLY, kFn, kLineLinePeriodApply);
  if (r != GC_ERR_SUCCESS) {
    // Register 33 waits for the next command 33: it gets the count in force
    // back (whatever that answers), so a later command does not apply the
    // period the caller was told failed.
    const uint32_t previous = LinePeriodCount(ctx);
    // A count of 0 means that the stored period gives nothing usable, and register 33 is then left
    // alone.
    if (previous != 0) {
      (void)SAL_Kit_WriteSensorRegister(ctx, SAL_HYDRA3DP_SREG_LINE_PERIOD, previous);
    }
    return r;
  }
  // Stored after the command was accepted, as the exact multiple of the count. LinePeriodCount
  // depends on this when it recovers the count for a later restore.
  ctx->definition.SensorLinePeriod.value = static_cast<float>(count * SAL_HYDRA3DP_LINE_COUNT_US);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Region

int32_t SAL_HYDRA3DP_SetWidth(SAL_Context* ctx, uint32_t width) {
  static const char* const kFn = "SAL_HYDRA3DP_SetWidth";
  // The argument is evaluated before GuardColumns can test the context, so the null check has to
  // be made here as well. The null slot passed in that case is not reached, because the guard
  // returns first.
  int32_t r = GuardColumns(ctx, ctx != nullptr ? ctx->handlers.IsWidth_Settable : nullptr, width,
                           kFn, kLineWidthCtx, kLineWidthSettable,
                           "SAL_HYDRA3DP_SetWidth ERROR: acquisition is running\n",
                           "SAL_HYDRA3DP_SetWidth ERROR: unsupported pixel format\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = ApplyCropping(ctx, ctx->definition.Width.value, width, kFn, kLineWidthCrop);
  if (r != GC_ERR_SUCCESS) return r;
  // By now the cropper has taken the width and the definition holds it. An error from here
  // concerns the updates that follow and does not bring the old width back.
  return UpdateImage(ctx, kFn, kLineWidthUpdate);
}

int32_t SAL_HYDRA3DP_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  static const char* const kFn = "SAL_HYDRA3DP_SetOffsetX";
  // As in SetWidth, the slot may be read from a valid context only, and GuardColumns reports the
  // null one.
  int32_t r = GuardColumns(ctx, ctx != nullptr ? ctx->handlers.IsOffsetX_Settable : nullptr,
                           offset_x, kFn, kLineOffsetXCtx, kLineOffsetXSettable,
                           "SAL_HYDRA3DP_SetOffsetX ERROR: acquisition is running\n",
                           "SAL_HYDRA3DP_SetOffsetX ERROR: unsupported pixel format\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The offset field itself is passed by reference, so ApplyCropping stores the new offset and
  // puts the old one back if the cropper refuses it.
  r = ApplyCropping(ctx, ctx->definition.OffsetX.value, offset_x, kFn, kLineOffsetXCrop);
  if (r != GC_ERR_SUCCESS) return r;
  return UpdateOffset(ctx, kFn, kLineOffsetXUpdate);
}

int32_t SAL_HYDRA3DP_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFn = "SAL_HYDRA3DP_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineHeightCtx);
  // The test goes through the handler slot, so another function placed there changes what this
  // setter accepts. It sees the new height before anything is stored.
  int32_t r = CheckSettable(ctx->handlers.IsHeight_Settable, ctx, height, kFn, kLineHeightSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The height is kept once the sensor took its last row.
  const uint32_t end = height * d.DecimationVertical.value - 1;
  // Row numbers count the rows before decimation and start at 0: a height of 240 at factor 2 ends
  // at row 240 * 2 - 1 = 479. The definition still holds the old height, which supplies the row to
  // restore on failure.
  r = WriteRows(ctx, SAL_HYDRA3DP_SREG_ROW_END, SAL_HYDRA3DP_SREG_ROW_END_B, end,
                d.Height.value * d.DecimationVertical.value - 1, kFn, kLineHeightRows);
  if (r != GC_ERR_SUCCESS) return r;
  d.Height.value = height;
  return UpdateImage(ctx, kFn, kLineHeightUpdate);
}

int32_t SAL_HYDRA3DP_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFn = "SAL_HYDRA3DP_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineOffsetYCtx);
  int32_t r =
      CheckSettable(ctx->handlers.IsOffsetY_Settable, ctx, offset_y, kFn, kLineOffsetYSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The offset is kept once the sensor took its first row.
  r = WriteRows(ctx, SAL_HYDRA3DP_SREG_ROW_START, SAL_HYDRA3DP_SREG_ROW_START_B,
                offset_y * d.DecimationVertical.value, d.OffsetY.value * d.DecimationVertical.value,
                kFn, kLineOffsetYRows);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored after WriteRows, whose restore value is computed from the old offset.
  d.OffsetY.value = offset_y;
  return UpdateOffset(ctx, kFn, kLineOffsetYUpdate);
}

// The height is judged together with the stored width, offsets and pixel format, as one region. A
// height that is fine alone can therefore fail with the current offset.
int32_t SAL_HYDRA3DP_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_HYDRA3DP_IsHeight_Settable", kLineIsHeightCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_Common_IsROIValid(ctx, d.Width.value, height, d.OffsetX.value, d.OffsetY.value,
                               d.PixelFormat.value);
}

// The counterpart for the offset: the candidate replaces the stored OffsetY while the rest of the
// region comes from the definition. UpdateSensorMode stores its new height beforehand, so the test
// then sees the new size.
int32_t SAL_HYDRA3DP_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_HYDRA3DP_IsOffsetY_Settable", kLineIsOffsetYCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_Common_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value, offset_y,
                               d.PixelFormat.value);
}

// ---------------------------------------------------------------------------
// Vertical decimation

namespace {

// The code of registers 476 and 497 for a decimation factor; false for a
// factor the sensor lacks.
[[nodiscard]] bool DecimationCode(uint32_t factor, uint32_t* code) {
  // The code is the power of two of the factor, so factor 4 gives 2. It is also the index of the
  // matching entry in kSensorModes, which GiveModeBack uses to get from code to factor; the two
  // must change together. On false, *code is left as it was.
  switch (factor) {
    case 1: *code = 0; return true;
    case 2: *code = 1; return true;
    case 4: *code = 2; return true;
    case 8: *code = 3; return true;
    default: return false;
  }
}

// What a decimation change replaces: the code the sensor ran and the rows
// and sizes of the factor in force.
struct ModeInForce {
  // The code read back from the sensor, not one derived from the definition, which already holds
  // the new factor when this is filled.
  uint32_t code;
  // The sizes are kept as whole ranges, so limits come back along with the values.
  SAL_FeatureRangeU32 offset_y;
  SAL_FeatureRangeU32 height;
  SAL_FeatureRangeU32 height_max;
};

// A failed decimation change gives the sensor and the sizes back what was in
// force: both code registers, the first and last rows of the stored region
// counted with the factor of that code, and command 33 for what an earlier
// command of the change already applied; then the stored sizes, their ranges
// and the header. Each step is tried (the change's own failure is the
// answer).
void GiveModeBack(SAL_Context* ctx, const ModeInForce& before) {
  (void)SAL_Kit_WriteSensorRegister(ctx, SAL_HYDRA3DP_SREG_DECIMATION, before.code);
  (void)SAL_Kit_WriteSensorRegister(ctx, SAL_HYDRA3DP_SREG_DECIMATION_B, before.code);
  // The code comes from a register read and may lie outside the mode table, so it is checked
  // before it is used as an index. A height of 0 would make the last row wrap round, so the rows
  // are then left alone.
  if (before.code < SAL_HYDRA3DP_SENSOR_MODE_COUNT && before.height.value > 0) {
    // The factor must come from the old code: DecimationVertical in the definition already holds
    // the new one and would give wrong rows.
    const uint32_t factor = kSensorModes[before.code].decimation_vertical;
    // Example: code 1 means factor 2, so a stored offset of 10 and height of 200 give start row 20
    // and end row 399.
    const uint32_t start = before.offset_y.value * factor;
    const uint32_t end = before.height.value * factor - 1;
    (void)SAL_Kit_WriteSensorRegister(ctx, SAL_HYDRA3DP_SREG_ROW_START, start);
    (void)SAL_Kit_WriteSensorRegister(ctx, SAL_HYDRA3DP_SREG_ROW_START_B, start);
    (void)SAL_Kit_WriteSensorRegister(ctx, SAL_HYDRA3DP_SREG_ROW_END, end);
    (void)SAL_Kit_WriteSensorRegister(ctx, SAL_HYDRA3DP_SREG_ROW_END_B, end);
  }
  (void)SAL_HYDRA3DP_SendCommand(ctx, SAL_HYDRA3DP_COMMAND_APPLY);
  // The fields go back before the two updates below, which work from the definition.
  // DecimationVertical is not touched here, as it was stored by the caller and not by this change.
  SAL_CameraDefinition& d = ctx->definition;
  d.OffsetY = before.offset_y;
  d.Height = before.height;
  d.HeightMax = before.height_max;
  (void)SAL_Common_UpdateDimensionsMAxRanges(ctx);
  (void)SAL_Common_UpdateAPIHeaderDat(ctx);
}

}  // namespace

// Asks the same function that UpdateSensorMode uses, so a factor accepted here also has a code
// there. The code itself is not needed and is dropped.
int32_t SAL_HYDRA3DP_IsDecimationVertical_Settable(SAL_Context* ctx, uint32_t factor) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_HYDRA3DP_IsDecimationVertical_Settable",
                           kLineIsDecimationCtx);
  }
  uint32_t code = 0;
  if (DecimationCode(factor, &code)) return GC_ERR_SUCCESS;
  return KV_PARAM_NOT_SETTABLE;
}

int32_t SAL_HYDRA3DP_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFn = "SAL_HYDRA3DP_UpdateSensorMode";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineModeCtx,
                                "SAL_HYDRA3DP_UpdateSensorMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t code = 0;
  // Checked before the sensor is read or written. It also keeps a factor of 0 away from the
  // division further down.
  if (!DecimationCode(d.DecimationVertical.value, &code)) {
    KV_LOG(KV_DL_FATAL, "%s", kInvalidDecimation);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The caller has already stored the new factor; the code the sensor runs
  // tells the factor in force, which a failed change gives back.
  uint32_t code_in_force = 0;
  // Must happen before the first code register is overwritten below, because this is the one place
  // where the old factor can still be found.
  r = ReadSensor16(ctx, SAL_HYDRA3DP_SREG_DECIMATION, &code_in_force, kFn, kLineModeInForce);
  if (r != GC_ERR_SUCCESS) return r;
  // The sizes of the decimated sensor are kept once the sensor took the
  // code and the rows of the new sizes.
  const uint32_t height = d.SensorHeight.max / d.DecimationVertical.value;
  r = WriteSensor(ctx, SAL_HYDRA3DP_SREG_DECIMATION, code, kFn, kLineModeCode);
  // No restore on this path: the sizes are still the old ones and the second code register has not
  // been written.
  if (r != GC_ERR_SUCCESS) return r;
  // Taken before the sizes are replaced below; a later copy would hold the new sizes and restore
  // nothing.
  const ModeInForce before = {code_in_force, d.OffsetY, d.Height, d.HeightMax};
  r = WriteSensor(ctx, SAL_HYDRA3DP_SREG_DECIMATION_B, code, kFn, kLineModeCodeB);
  if (r != GC_ERR_SUCCESS) {
    GiveModeBack(ctx, before);
    return r;
  }
  // The new region covers the full decimated height from row 0: a sensor height of 480 at factor 4
  // gives 120. These fields have to be set before the slots are called, since the offset and
  // height tests read them.
  d.OffsetY.value = 0;
  d.Height.value = height;
  d.HeightMax.value = height;
  // Minimum and maximum both equal the value, so HeightMax has a single allowed number for this
  // factor.
  d.HeightMax.min = height;
  d.HeightMax.max = height;
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineModeRanges);
  if (r == GC_ERR_SUCCESS) {
    // Called through the slots so that their tests and row writes run with the new factor. The
    // offset goes first, then the height, and each sends the apply command with its rows.
    r = CallSlot(ctx->handlers.SetOffsetY, ctx, d.OffsetY.value, kFn, kLineModeOffsetY);
  }
  if (r == GC_ERR_SUCCESS) {
    r = CallSlot(ctx->handlers.SetHeight, ctx, d.Height.value, kFn, kLineModeHeight);
  }
  // The row restore inside the setters is not enough here: it computes its previous rows from the
  // definition, which already holds the new sizes and factor. The saved state is needed to get the
  // old rows back.
  if (r != GC_ERR_SUCCESS) GiveModeBack(ctx, before);
  return r;
}

// ---------------------------------------------------------------------------
// VCSEL supply and bit depth

int32_t SAL_HYDRA3DP_SetTofVCSELVoltageMV(SAL_Context* ctx, uint32_t millivolts) {
  static const char* const kFn = "SAL_HYDRA3DP_SetTofVCSELVoltageMV";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineVcselCtx);
  // The request is tested as the caller gave it; the limit below acts on a value that has already
  // passed.
  int32_t r = CheckSettable(ctx->handlers.IsTofVCSELVoltageMV_Settable, ctx, millivolts, kFn,
                            kLineVcselSettable);
  if (r != GC_ERR_SUCCESS) return r;
  if (millivolts > SAL_HYDRA3DP_VCSEL_MAX_MV) {
    KV_LOG(KV_DL_WARNING,
           "SAL_HYDRA3DP_SetTofVCSELVoltageMV Info: The value is limited by max: %d mV\n",
           static_cast<int>(SAL_HYDRA3DP_VCSEL_MAX_MV));
    // The parameter itself is lowered, so the supply and the stored value both get the limit. The
    // call then succeeds, and the warning is the sign that less was set.
    millivolts = SAL_HYDRA3DP_VCSEL_MAX_MV;
  }
  // The power stage takes volts. Dividing by 1000.0 keeps the fraction, so 3300 mV becomes 3.3; an
  // integer division would give 3.
  r = Expect(SAL_CMV_PowerStageSet(ctx, SAL_HYDRA3DP_VCSEL_DAC_SELECT, 0, 0,
                                   SAL_HYDRA3DP_VCSEL_CALCULATOR, 1, 0, millivolts / 1000.0),
             kFn, kLineVcselSupply);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored once the power stage accepted it, so after a failure the definition still shows the
  // earlier voltage.
  ctx->definition.TofVCSELVoltageMV.value = millivolts;
  return GC_ERR_SUCCESS;
}

int32_t SAL_HYDRA3DP_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  // The depth is checked, not applied: the sensor reads out at one depth.
  static const char* const kFn = "SAL_HYDRA3DP_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBitDepthCtx);
  // An unsupported depth is reported ahead of a running acquisition. When both tests pass, the
  // call succeeds without a register write and without changing the stored depth.
  const int32_t r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFn,
                                  kLineBitDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineBitDepthIdle,
                           "SAL_HYDRA3DP_SetSensorBitDepth ERROR: acquisition is running\n");
}

// ---------------------------------------------------------------------------
// Initialize and the fill

int32_t SAL_HYDRA3DP_Initialize(SAL_Context* ctx) {
  static const char* const kFn = "SAL_HYDRA3DP_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  // The sensor's limits, register window and mode table are filled in before the common
  // initialization runs, so they are in place for it and for the setters after it.
  SAL_CameraDefinition& d = ctx->definition;
  d.ExposureTime.max = SAL_HYDRA3DP_EXPOSURE_MAX_US;
  d.SensorLinePeriod.value = SAL_HYDRA3DP_LINE_PERIOD_MIN_US;
  d.SensorLinePeriod.min = SAL_HYDRA3DP_LINE_PERIOD_MIN_US;
  d.SensorLinePeriod.max = SAL_HYDRA3DP_LINE_PERIOD_MAX_US;
  // SetSensorRegister and GetSensorRegister refuse what lies above these limits, so they have to
  // be set before EnableSensor makes its first sensor access.
  ctx->sensor_register_addr_max = SAL_HYDRA3DP_REGISTER_MAX;
  ctx->sensor_register_value_max = SAL_HYDRA3DP_REGISTER_MAX;
  // The context keeps a pointer, not a copy. The table has static storage, so the pointer stays
  // valid as long as the program runs.
  ctx->sensor_mode_table = kSensorModes;
  ctx->sensor_mode_count = SAL_HYDRA3DP_SENSOR_MODE_COUNT;

  int32_t r = Expect(SAL_Common_Initialize(ctx), kFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  // A reference to the handler table in the context, so the calls below use what the slots hold at
  // that moment, after the common initialization.
  const SAL_Handlers& h = ctx->handlers;
  // A non-zero flag leaves out the enable and all settings that go to the sensor; the exposure
  // mode and pixel format below are still applied.
  if (ctx->sensor_init_disabled == 0) {
    // An empty enable slot counts as a failure, because the settings below need a running sensor.
    r = h.EnableSensor != nullptr ? Expect(h.EnableSensor(ctx), kFn, kLineInitEnable)
                                  : GC_ERR_NOT_IMPLEMENTED;
    // From here the values already in the definition are sent to the sensor through their setters.
    // Each step runs if the one before it succeeded, and the first error is the answer.
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetSensorBitDepth, ctx, d.SensorBitDepth.value, kFn, kLineInitBitDepth);
    }
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetOffsetX, ctx, d.OffsetX.value, kFn, kLineInitOffsetX);
    }
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetOffsetY, ctx, d.OffsetY.value, kFn, kLineInitOffsetY);
    }
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetWidth, ctx, d.Width.value, kFn, kLineInitWidth);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetHeight, ctx, d.Height.value, kFn, kLineInitHeight);
    // Has to come after the enable: SetExposureTime looks at the frames per group, which
    // EnableSensor stores at its end.
    if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, kLineInitExposure);
    if (r == GC_ERR_SUCCESS) r = ApplyLinePeriod(ctx, kFn, kLineInitLinePeriod);
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetTofVCSELVoltageMV, ctx, d.TofVCSELVoltageMV.value, kFn, kLineInitVcsel);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Done with or without a sensor enable, as it stands outside the block above.
  r = CallSlot(h.SetExposureMode, ctx, d.ExposureMode.value, kFn, kLineInitExposureMode);
  if (r != GC_ERR_SUCCESS) return r;
  return CallSlot(h.SetPixelFormat, ctx, d.PixelFormat.value, kFn, kLineInitPixelFormat);
}

void SAL_HYDRA3DP_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The common handlers go in first and the assignments below replace some of them. With the order
  // reversed, the common fill could overwrite this sensor's own functions.
  SAL_PCIe_Common_Fill_Handlers(ctx);
  SAL_Handlers& s = ctx->handlers;
  s.Initialize = &SAL_HYDRA3DP_Initialize;
  s.EnableSensor = &SAL_HYDRA3DP_EnableSensor;
  s.DisableSensor = &SAL_HYDRA3DP_DisableSensor;
  s.SetSensorRegister = &SAL_HYDRA3DP_SetSensorRegister;
  s.GetSensorRegister = &SAL_HYDRA3DP_GetSensorRegister;
  // This function calls the SetOffsetY and SetHeight slots in its turn, so replacing either of
  // those also changes what a decimation change does.
  s.UpdateSensorMode = &SAL_HYDRA3DP_UpdateSensorMode;
  s.SetExposureTime = &SAL_HYDRA3DP_SetExposureTime;
  s.SetAcquisitionBurstFrameCount = &SAL_HYDRA3DP_SetAcquisitionBurstFrameCount;
  s.SetSensorLinePeriod = &SAL_HYDRA3DP_SetSensorLinePeriod;
  s.SetSensorBitDepth = &SAL_HYDRA3DP_SetSensorBitDepth;
  s.SetTofVCSELVoltageMV = &SAL_HYDRA3DP_SetTofVCSELVoltageMV;
  s.SetWidth = &SAL_HYDRA3DP_SetWidth;
  s.SetOffsetX = &SAL_HYDRA3DP_SetOffsetX;
  s.SetHeight = &SAL_HYDRA3DP_SetHeight;
  // SetHeight, SetOffsetY and the column setters reach their tests through the slots. The tests
  // for width and OffsetX are not assigned here, so those slots keep what the common fill left in
  // them.
  s.IsHeight_Settable = &SAL_HYDRA3DP_IsHeight_Settable;
  s.SetOffsetY = &SAL_HYDRA3DP_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_HYDRA3DP_IsOffsetY_Settable;
  s.IsDecimationVertical_Settable = &SAL_HYDRA3DP_IsDecimationVertical_Settable;
  // The binning functions are shared ones; every entry of kSensorModes has binning factors of 1,
  // so the modes of this sensor differ in vertical decimation alone.
  s.SetBinningSelector = &SAL_SetBinningSelector;
  s.SetBinningHorizontal = &SAL_SetBinningHorizontal;
  s.SetBinningVertical = &SAL_SetBinningVertical;
  s.GetBinningHorizontal = &SAL_GetBinningHorizontal;
  s.GetBinningVertical = &SAL_GetBinningVertical;
  s.SetBinningHorizontalPattern = &SAL_SetBinningHorizontalPattern;
  s.SetBinningVerticalPattern = &SAL_SetBinningVerticalPattern;
  s.GetBinningHorizontalPattern = &SAL_GetBinningHorizontalPattern;
  s.GetBinningVerticalPattern = &SAL_GetBinningVerticalPattern;
  s.SetBinningHorizontalMode = &SAL_Common_SetBinningHorizontalMode;
  s.SetBinningVerticalMode = &SAL_Common_SetBinningVerticalMode;
  s.SetDecimationSelector = &SAL_SetDecimationSelector;
  s.SetDecimationHorizontal = &SAL_SetDecimationHorizontal;
  // UpdateSensorMode expects the new factor to be in the definition before it is called, so a
  // replacement for this setter has to keep that order.
  s.SetDecimationVertical = &SAL_SetDecimationVertical;
  s.GetDecimationHorizontal = &SAL_GetDecimationHorizontal;
  s.GetDecimationVertical = &SAL_GetDecimationVertical;
  s.SetDecimationHorizontalPattern = &SAL_SetDecimationHorizontalPattern;
  s.SetDecimationVerticalPattern = &SAL_SetDecimationVerticalPattern;
  s.GetDecimationHorizontalPattern = &SAL_GetDecimationHorizontalPattern;
  s.GetDecimationVerticalPattern = &SAL_GetDecimationVerticalPattern;
}
