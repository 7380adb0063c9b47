// IMX4xx base: shared steps, sensor register access, the mode register and
// mode index, register programs, XHS and XVS timing, the line period, the
// exposure mode, window checks, trigger mode, lanes, height and vertical
// offset and the two fills. Exposure, bit depth, shutter, parallel ADC and
// the mode changes are in SAL_IMX4xx_Common_Handlers_Exposure.cpp; gains,
// black level, test pattern and binning in
// SAL_IMX4xx_Common_Handlers_Gain.cpp; the bring-up in
// SAL_IMX4xx_BringUp.cpp.
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/sal_imx4xx_tables.gen.h"
#include "platform/kv_log.h"

namespace sal_imx4xx {

// A null context is caught before acquisition_running is read, so callers can use Entry as their
// first access to the context. Setters that must not disturb a running stream pass true and get
// GC_ERR_ACCESS_DENIED. SAL_IMX4xx_SetTriggerMode passes false, so it stays usable during
// acquisition.
int32_t Entry(SAL_Context* ctx, const char* function, int line, bool refuse_while_acquiring) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, line);
  if (refuse_while_acquiring && ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_ERROR, "%s ERROR: acquisition is running\n", function);
    return GC_ERR_ACCESS_DENIED;
  }
  return GC_ERR_SUCCESS;
}

// The caller hands in its own function name and line, so Expect receives the place of the calling
// step and not this helper. The other register helpers here work the same way.
int32_t WriteCamera(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function,
                    int line) {
  return Expect(SAL_Common_WriteReg(ctx, reg, value), function, line);
}

int32_t ReadCamera(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function,
                   int line) {
  return Expect(SAL_Common_ReadReg(ctx, reg, value), function, line);
}

// Read-modify-write of a camera register: the bits in clear are dropped first, then set is OR-ed
// in, so a bit given in both ends up as 1. With 0x5A read, clear 0x0F and set 0x03 the value
// written is 0x53. A failed read returns before the write, so the register is not overwritten with
// a value built on 0.
int32_t ModifyCamera(SAL_Context* ctx, uint32_t reg, uint32_t clear, uint32_t set,
                     const char* function, int line) {
  uint32_t value = 0;
  const int32_t r = ReadCamera(ctx, reg, &value, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteCamera(ctx, reg, (value & ~clear) | set, function, line);
}

// Goes through the SensorKit access layer and not straight to SAL_IMX4xx_SetSensorRegister, which
// carries the address check of this family.
int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function,
                    int line) {
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function, line);
}

int32_t ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function,
                   int line) {
  return Expect(SAL_Kit_ReadSensorRegister(ctx, address, value), function, line);
}

// Applies the stored line period again through the handler slot, so a sensor that installs its own
// setter gets that one called. The base setter, SAL_IMX4xx_SetSensorLinePeriod, refuses while
// acquisition runs and applies the exposure again itself.
int32_t ApplyLinePeriod(SAL_Context* ctx, const char* function, int line) {
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx,
                                 ctx->definition.SensorLinePeriod.value),
                function, line);
}

// Sends the stored exposure time through the slot again. Needed after a change of the line period
// or the trigger mode, where the requested time stays the same but the timing around it does not.
int32_t ApplyExposure(SAL_Context* ctx, const char* function, int line) {
  return Expect(
      SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value),
      function, line);
}

int32_t ApplyGainSelector(SAL_Context* ctx, const char* function, int line) {
  return Expect(
      SAL_Kit_CallSlot(ctx->handlers.SetGainSelector, ctx, ctx->definition.GainSelector.value),
      function, line);
}

// Called for its side effect: the base handler SAL_IMX4xx_GetExposureTime_Min recomputes
// ExposureTime.min from the line period and stores it in the definition. The local copy is dropped
// on purpose. Run it after the line period is final and before the exposure is applied.
int32_t RefreshExposureMinimum(SAL_Context* ctx, const char* function, int line) {
  float minimum = 0.0f;
  return Expect(SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &minimum), function,
                line);
}

// An empty slot means that the sensor sets no restriction, so the value is accepted. A setter
// still has to refuse values it cannot encode, as SAL_IMX4xx_SetSensorOutputChannelCount does.
int32_t CheckSettable(SAL_IsSettableU32Fn slot, SAL_Context* ctx, uint32_t value,
                      const char* function, int line) {
  if (slot == nullptr) return GC_ERR_SUCCESS;
  return Expect(slot(ctx, value), function, line);
}

int32_t CheckSettable(SAL_IsSettableF32Fn slot, SAL_Context* ctx, float value,
                      const char* function, int line) {
  if (slot == nullptr) return GC_ERR_SUCCESS;
  return Expect(slot(ctx, value), function, line);
}

// For the IMX411, IMX455 and IMX461 this goes through the sensor's mode register, so call it after
// any step that changes the mode and do not keep an index across such a change.
int32_t SelectedMode(SAL_Context* ctx, uint32_t* mode_index, const char* function, int line) {
  return Expect(SAL_IMX4xx_GetSelectedSensorMode(ctx, mode_index), function, line);
}

}  // namespace sal_imx4xx

using namespace sal_imx4xx;

namespace {

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSetRegCtx = 301;
constexpr int kLineSetRegPort = 312;
constexpr int kLineGetRegCtx = 321;
constexpr int kLineGetRegValue = 324;
constexpr int kLineGetRegPort = 333;
constexpr int kLineModeRegCtx = 345;
constexpr int kLineModeRegRead = 353;
constexpr int kLineSelectedCtx = 362;
constexpr int kLineSelectedRead = 375;
constexpr int kLineInitRegsCtx = 401;
constexpr int kLineInitRegsWrite = 420;
constexpr int kLineXhsCtx = 431;
constexpr int kLineXhsWrite = 468;
constexpr int kLineXvsCtx = 477;
constexpr int kLineXvsSlots = 510;
constexpr int kLineSetXvsCtx = 521;
constexpr int kLineSetXvsStep = 526;
constexpr int kLineLinePeriodCtx = 540;
constexpr int kLineLinePeriodSteps = 556;
constexpr int kLineLinePeriodGetCtx = 570;
constexpr int kLineLinePeriodGetOut = 571;
constexpr int kLineExposureModeCtx = 590;
constexpr int kLineExposureModeWrite = 596;
constexpr int kLineRoiCtx = 605;
constexpr int kLineTriggerCtx = 620;
constexpr int kLineTriggerStep = 626;
constexpr int kLineLanesCtx = 640;
constexpr int kLineLanesStep = 655;
constexpr int kLineHeightCtx = 670;
constexpr int kLineHeightSteps = 705;
constexpr int kLineOffsetYCtx = 720;
constexpr int kLineOffsetYSteps = 740;
constexpr int kLineExposureLimitsCtx = 752;
constexpr int kLineExposureLimitsOut = 753;

// Bits 0-4 of the mode register: the mode number.
constexpr uint32_t kModeNumberMask = 0x1F;
// Register 23 bits 1-3: the exposure mode.
constexpr uint32_t kExposureModeShift = 1;
constexpr uint32_t kExposureModeMask = 0x7;
// Register 72 keeps 24 bits.
constexpr uint32_t kXvsMask = 0xFFFFFF;
// The lane codes of the SLVS-EC receiver for 2 and 8 lanes.
constexpr uint32_t kLaneCode2 = 1;
constexpr uint32_t kLaneCode8 = 3;
// Height and offset registers keep 6 high bits.
constexpr uint32_t kHighBitsMask = 0x3F;

// The limit is inclusive: callers refuse an address above it and accept the limit itself. A type
// other than IMX661 and IMX811 shares the family limit.
[[nodiscard]] uint32_t AddressLimit(uint32_t sensor_type) {
  if (sensor_type == SAL_IMX4XX_TYPE_IMX661) return SAL_IMX661_ADDR_MAX;
  if (sensor_type == SAL_IMX4XX_TYPE_IMX811) return SAL_IMX811_ADDR_MAX;
  return SAL_IMX4XX_ADDR_MAX;
}

// Register-program column of a bit depth (16, 14, 12, 11); false for another.
[[nodiscard]] bool ProgramColumn(uint32_t bit_depth, uint32_t* column) {
  // The column is written only on success; on false the caller's variable keeps its old value. 10
  // bits has no column here, so SAL_IMX4xx_InitRegisters refuses that depth.
  switch (bit_depth) {
    case 16: *column = 0; return true;
    case 14: *column = 1; return true;
    case 12: *column = 2; return true;
    case 11: *column = 3; return true;
    default: return false;
  }
}

// XHS and XVS column of a bit depth (16, 14, 12, 10 and 11 share one).
[[nodiscard]] bool TimingColumn(uint32_t bit_depth, uint32_t* column) {
  // 10 is handled before ProgramColumn because that function rejects it. It lands on column 3, the
  // same as 11 bits, so both depths get the same minimum line and frame timing.
  if (bit_depth == 10) {
    *column = 3;
    return true;
  }
  return ProgramColumn(bit_depth, column);
}

// Keys of IMX4xx_XHSTable and IMX4xx_XVSTable.
enum TimingTable : uint32_t {
  kTableImx411 = 0,
  kTableImx455 = 1,
  kTableImx461 = 2,
  kTableImx811X4G3 = 3,  // XVS: every IMX811
  kTableImx811Other = 4,
};

// Gives the row key for the minimum line period. Of the types listed, the IMX811 alone depends on
// the board too: OnX4G3 chooses between key 3 and key 4. Another type gives false and leaves the
// output unset.
[[nodiscard]] bool XhsTableOf(const SAL_Context* ctx, uint32_t* table) {
  switch (SensorType(ctx)) {
    case SAL_IMX4XX_TYPE_IMX411: *table = kTableImx411; return true;
    case SAL_IMX4XX_TYPE_IMX455: *table = kTableImx455; return true;
    case SAL_IMX4XX_TYPE_IMX461: *table = kTableImx461; return true;
    case SAL_IMX4XX_TYPE_IMX811:
      *table = OnX4G3(ctx) ? kTableImx811X4G3 : kTableImx811Other;
      return true;
    default: return false;
  }
}

// The IMX811 is caught first so that the board does not matter for the frame period: it takes key
// 3 even where XhsTableOf would give key 4. The remaining types use the same key in both tables.
[[nodiscard]] bool XvsTableOf(const SAL_Context* ctx, uint32_t* table) {
  if (SensorType(ctx) == SAL_IMX4XX_TYPE_IMX811) {
    *table = kTableImx811X4G3;
    return true;
  }
  return XhsTableOf(ctx, table);
}

// The entry of the last row of the table for the mode index; 0 without one.
[[nodiscard]] uint32_t TimingEntry(const SAL_KitProgram* program, uint32_t table, uint32_t mode_index,
                     uint32_t column) {
  uint32_t entry = 0;
  for (uint32_t row = 0; row < program->row_count; ++row) {
    // The timing tables reuse the register program layout: key holds the timing table number and
    // address holds the mode index, not a sensor register. The loop does not stop at a match, so a
    // later row for the same pair replaces an earlier one.
    if (program->rows[row].key != table || program->rows[row].address != mode_index) continue;
    entry = SAL_Kit_ProgramWord(program, row, column);
  }
  return entry;
}

// A type without a program, the IMX811 among them, gives nullptr, which SAL_IMX4xx_InitRegisters
// turns into GC_ERR_INVALID_VALUE.
const SAL_KitProgram* ProgramOf(uint32_t sensor_type) {
  switch (sensor_type) {
    case SAL_IMX4XX_TYPE_IMX411: return &IMX411_RegisterProgram;
    case SAL_IMX4XX_TYPE_IMX455: return &IMX455_RegisterProgram;
    case SAL_IMX4XX_TYPE_IMX461: return &IMX461_RegisterProgram;
    default: return nullptr;
  }
}

// The mode register maps of the IMX411 and IMX461, and of the IMX455: the
// mode index of each mode number.
struct ModeMapRow {
  uint32_t mode_number;
  uint32_t mode_index;
};
constexpr ModeMapRow kModeMap411And461[] = {{0, 1}, {1, 2}, {4, 3}, {5, 4}};
// The same mode number can mean different indexes on different sensors: 5 is index 3 here but
// index 4 on the IMX411 and IMX461. Number 9 maps to index 6, and no mode number gives index 5.
constexpr ModeMapRow kModeMap455[] = {{0, 1}, {1, 2}, {5, 3}, {6, 4}, {9, 6}};

template <size_t N>
[[nodiscard]] bool MapMode(const ModeMapRow (&map)[N], uint32_t mode_number, uint32_t* mode_index) {
  for (const ModeMapRow& row : map) {
    // Mode numbers have gaps, so the map is searched and not indexed. Without a match the output
    // stays untouched and the caller reports the unsupported mode.
    if (row.mode_number != mode_number) continue;
    *mode_index = row.mode_index;
    return true;
  }
  return false;
}

// Used for the log text of SAL_IMX4xx_GetSelectedSensorMode, which has by then narrowed the type
// to IMX411, IMX455 or IMX461. The default case therefore stands for the IMX411 there.
const char* SensorName(uint32_t sensor_type) {
  switch (sensor_type) {
    case SAL_IMX4XX_TYPE_IMX455: return "IMX455";
    case SAL_IMX4XX_TYPE_IMX461: return "IMX461";
    default: return "IMX411";
  }
}

// The IMX811 reads no register: the mode follows its ADC and binning.
[[nodiscard]] uint32_t Imx811ModeIndex(const SAL_CameraDefinition& d) {
  // The order of the tests is the priority: a MultipleADC of 4 or 2 decides the mode before
  // binning is looked at. With another MultipleADC value, horizontal binning 2 gives 6 for pattern
  // 1 and 5 for other patterns; the rest gives 2.
  if (d.MultipleADC.value == 4) return 4;
  if (d.MultipleADC.value == 2) return 3;
  if (d.BinningHorizontal.value == 2) return d.BinningHorizontalPattern.value == 1 ? 6 : 5;
  return 2;
}

// Sensor rows below the image by vertical binning 1, 2, 3 (SetHeight) and
// above it by horizontal binning other than 3 and 3 (SetOffsetY).
struct WindowRows {
  uint32_t sensor_type;
  // Indexed by vertical binning minus 1, so SAL_IMX4xx_SetHeight must check that the binning is 1
  // to 3 before it uses this array.
  uint32_t height_offset[3];
  // Entry 0 serves horizontal binning other than 3, entry 1 serves horizontal binning 3.
  uint32_t offset_y[2];
};
// A type without a row, such as the IMX461 or IMX811, cannot use the base SetHeight and SetOffsetY
// for its sensor window: both end with GC_ERR_INVALID_VALUE when the lookup fails.
constexpr WindowRows kWindowRows[] = {
    {SAL_IMX4XX_TYPE_IMX411, {92, 46, 29}, {81, 85}},
    {SAL_IMX4XX_TYPE_IMX455, {34, 16, 10}, {25, 27}},
};

const WindowRows* WindowRowsOf(uint32_t sensor_type) {
  for (const WindowRows& rows : kWindowRows) {
    if (rows.sensor_type == sensor_type) return &rows;
  }
  return nullptr;
}

}  // namespace

// ---- sensor register access ----

int32_t SAL_IMX4xx_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetRegCtx);
  if (address > AddressLimit(SensorType(ctx))) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetSensorRegister Error: Address %x is out of range\n",
           address);
    return GC_ERR_INVALID_PARAMETER;
  }
  return SAL_Kit_SensorPortWrite(kFile, ctx, SAL_KIT_PORT_IMX4XX, address, value & 0xFFu, kFn,
                                 kLineSetRegPort);
}

int32_t SAL_IMX4xx_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static constexpr const char* kFn = "SAL_IMX4xx_GetSensorRegister";
  const int32_t r = SAL_Kit_GuardOutput(kFile, ctx, value, kFn, kLineGetRegCtx, kLineGetRegValue);
  if (r != GC_ERR_SUCCESS) return r;
  // Checked after the guard, because the type that selects the limit is read from the context. An
  // address out of range leaves the output to whatever the guard did with it and does not reach
  // the port.
  if (address > AddressLimit(SensorType(ctx))) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_GetSensorRegister Error: Address %x is out of range\n",
           address);
    return GC_ERR_INVALID_PARAMETER;
  }
  return SAL_Kit_SensorPortRead(kFile, ctx, SAL_KIT_PORT_IMX4XX, address, value, kFn,
                                kLineGetRegPort);
}

// ---- mode register, mode index, register programs ----

int32_t SAL_IMX4xx_ReadModeRegister(const SAL_SensorFile& file, SAL_Context* ctx,
                                    uint32_t address, uint32_t mask, uint32_t* value,
                                    const SAL_KitGetter& getter, int line_read) {
  int32_t r = SAL_Kit_GuardGetter(file, ctx, value, getter);
  if (r != GC_ERR_SUCCESS) return r;
  // With sensor access off the answer is mode 0 and success, not an error. Both mode maps turn
  // number 0 into index 1, so SAL_IMX4xx_GetSelectedSensorMode then reports index 1 for the
  // IMX411, IMX455 and IMX461 and the timing steps can still run.
  if (SensorAccessOff(ctx)) {
    *value = 0;
    return GC_ERR_SUCCESS;
  }
  uint32_t mode = 0;
  // Read into a local so that the caller's output changes only after a successful read, and then
  // holds just the masked bits.
  r = SAL_Kit_Expect(file, SAL_Kit_ReadSensorRegister(ctx, address, &mode), getter.function,
                     line_read);
  if (r != GC_ERR_SUCCESS) return r;
  *value = mode & mask;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_GetSensorModeRegister(SAL_Context* ctx, uint32_t* value) {
  // Without a context there is no type to read: the guard logs that form.
  const uint32_t address = ctx != nullptr && SensorType(ctx) == SAL_IMX4XX_TYPE_IMX811
                               ? SAL_IMX811_SENSOR_MODE
                               : SAL_IMX4XX_SENSOR_MODE;
  return SAL_IMX4xx_ReadModeRegister(kFile, ctx, address, kModeNumberMask, value,
                                     {"SAL_IMX4xx_GetSensorModeRegister", kLineModeRegCtx,
                                      kLineModeRegCtx},
                                     kLineModeRegRead);
}

// Turns the sensor state into the mode index that keys the register programs and the timing
// tables. The IMX811 is answered from the definition; the other three types read their mode
// register and translate its number through their map. On the IMX455, mode number 6 gives index 4.
int32_t SAL_IMX4xx_GetSelectedSensorMode(SAL_Context* ctx, uint32_t* mode_index) {
  static constexpr const char* kFn = "SAL_IMX4xx_GetSelectedSensorMode";
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, mode_index, kFn, kLineSelectedCtx, kLineSelectedCtx);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t type = SensorType(ctx);
  if (type == SAL_IMX4XX_TYPE_IMX811) {
    *mode_index = Imx811ModeIndex(ctx->definition);
    return GC_ERR_SUCCESS;
  }
  // Refuses a foreign type before the register access, since there is no map to read its mode
  // number with.
  if (type != SAL_IMX4XX_TYPE_IMX411 && type != SAL_IMX4XX_TYPE_IMX455 &&
      type != SAL_IMX4XX_TYPE_IMX461) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_GetSelectedSensorMode ERROR: unsupported sensor type:%d\n",
           static_cast<int>(type));
    return GC_ERR_INVALID_VALUE;
  }
  uint32_t mode_number = 0;
  r = Expect(SAL_IMX4xx_GetSensorModeRegister(ctx, &mode_number), kFn, kLineSelectedRead);
  if (r != GC_ERR_SUCCESS) return r;
  const bool known = type == SAL_IMX4XX_TYPE_IMX455
                         ? MapMode(kModeMap455, mode_number, mode_index)
                         : MapMode(kModeMap411And461, mode_number, mode_index);
  if (!known) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_GetSelectedSensorMode %s ERROR: unsupported mode:x%x\n",
           SensorName(type), mode_number);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return GC_ERR_SUCCESS;
}

// Writes the register program of the sensor for one mode and bit depth. The mode index picks the
// part of the program and the bit depth picks the value column, so 12 bits uses column 2
// throughout. Bit depth and sensor type are both checked before the first write.
int32_t SAL_IMX4xx_InitRegisters(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX4xx_InitRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitRegsCtx);
  uint32_t column = 0;
  if (!ProgramColumn(bit_depth, &column)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_InitRegisters ERROR: unsupported SensorBitDepth %d\n",
           static_cast<int>(bit_depth));
    return GC_ERR_ERROR;
  }
  const SAL_KitProgram* program = ProgramOf(SensorType(ctx));
  if (program == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_InitRegisters ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  // A mode index the program has no part for writes nothing.
  if (SAL_Kit_FindProgramKey(program, mode_index) == nullptr) return GC_ERR_SUCCESS;
  return Expect(SAL_Kit_RunProgram(ctx, program, mode_index, column), kFn, kLineInitRegsWrite);
}

// ---- the power-sequence controller ----

int32_t SAL_IMX4xx_PowerSequenceModifyData(const SAL_SensorFile& file, SAL_Context* ctx,
                                           uint32_t reg, uint32_t clear, uint32_t set,
                                           const char* function, int line) {
  // The power-sequence counterpart of ModifyCamera: clear is applied before set, and the result is
  // cut to 8 bits before it is sent. With 0xF0 read, clear 0x30 and set 0x01 it sends 0xC1. The
  // file parameter lets other sensor sources report under their own name.
  uint32_t value = 0;
  const int32_t r =
      SAL_Kit_Expect(file, SAL_IMX4xx_PowerSequenceReadData(ctx, reg, &value), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Expect(
      file, SAL_IMX4xx_PowerSequenceSendData(ctx, reg, ((value & ~clear) | set) & 0xFFu),
      function, line);
}

// ---- line and frame timing ----

int32_t SAL_IMX4xx_SetXHSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetXHSPeriod";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineXhsCtx);
  uint32_t column = 0;
  if (!TimingColumn(bit_depth, &column)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetXHSPeriod ERROR: unsupported SensorBitDepth %d\n",
           static_cast<int>(bit_depth));
    return GC_ERR_ERROR;
  }
  uint32_t table = 0;
  if (!XhsTableOf(ctx, &table)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetXHSPeriod ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  // The count is 0 when the table has no row for this mode. The minimum then becomes 0 as well,
  // and a positive requested period is used as it stands.
  const uint32_t minimum_count = TimingEntry(&IMX4xx_XHSTable, table, mode_index, column);
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  period.min = static_cast<float>(minimum_count) / static_cast<float>(SAL_IMX4XX_XHS_PER_US);
  uint32_t count = minimum_count;
  // Written as a negated comparison so that an equal, a smaller and a NaN period all take the
  // minimum. The stored value is replaced too, so later readers see the period in use and not the
  // shorter one requested.
  if (!(period.min < period.value)) {
    period.value =
        static_cast<float>(minimum_count) * (1.0f / static_cast<float>(SAL_IMX4XX_XHS_PER_US));
  } else {
    // Adding 1 before the floor makes the count larger than the exact product, so the line is
    // never shorter than requested. The next step makes it even. A product of 100.4 gives 101 and
    // then 102; exactly 100 also ends at 102; 101.5 gives 102 and stays.
    count = static_cast<uint32_t>(
        std::floor(static_cast<double>(period.value) * SAL_IMX4XX_XHS_PER_US + 1.0));
    if ((count & 1u) != 0) ++count;
  }
  ctx->definition.PreciseLinePeriod.value = period.value;
  // A count of 0 (no table row and no period) leaves the register at 0.
  const uint32_t limited = std::min(count, SAL_IMX4XX_XHS_COUNT_MAX);
  // The register holds the count minus one: a count of 102 is written as 101.
  return WriteCamera(ctx, SAL_IMX4XX_REG_XHS, limited > 0 ? limited - 1 : 0, kFn,
                     kLineXhsWrite);
}

// Computes the shortest frame in lines without writing a register. It starts from the table value
// for the mode and, in one timing setup, stretches it to the requested frame rate.
// SAL_IMX4xx_SetXVSPeriod writes the result, so Height, HeightMax and the line period must be up
// to date before either is called.
int32_t SAL_IMX4xx_GetMinimalXVSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth,
                                       uint32_t* lines) {
  static constexpr const char* kFn = "SAL_IMX4xx_GetMinimalXVSPeriod";
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, lines, kFn, kLineXvsCtx, kLineXvsCtx);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t column = 0;
  if (!TimingColumn(bit_depth, &column)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_GetMinimalXVSPeriod ERROR: unsupported SensorBitDepth %d\n",
           static_cast<int>(bit_depth));
    return GC_ERR_ERROR;
  }
  uint32_t table = 0;
  if (!XvsTableOf(ctx, &table)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_GetMinimalXVSPeriod ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  const SAL_CameraDefinition& d = ctx->definition;
  // The table value belongs to the full height, and each line cut from the image shortens the
  // frame by one. An entry of 1000 with Height 600 and HeightMax 800 gives 800 lines.
  uint32_t result =
      TimingEntry(&IMX4xx_XVSTable, table, mode_index, column) + d.Height.value - d.HeightMax.value;
  // The frame rate counts only for this pair of settings and a trigger mode other than 1.
  // Otherwise the minimum from the table stands and neither slot result affects it.
  if (d.AcquisitionTimingMode.value == 2 && d.SensorShutterMode.value == 1) {
    uint32_t trigger_mode = 0;
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetTriggerMode, ctx, &trigger_mode), kFn,
               kLineXvsSlots);
    if (r != GC_ERR_SUCCESS) return r;
    if (trigger_mode != 1) {
      float fps = 0.0f;
      r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetAcquisitionFrameRate, ctx, &fps), kFn,
                 kLineXvsSlots);
      if (r != GC_ERR_SUCCESS) return r;
      const float line_period = d.SensorLinePeriod.value;
      // A frame rate of 0 sets no limit (nor does a line period of 0).
      if (fps > 0.0f && line_period > 0.0f) {
        // Microseconds per frame divided by microseconds per line, rounded up so that the frame is
        // not faster than requested. At 10 frames per second and 20 us per line this is 5000
        // lines.
        const double frame_lines = std::ceil(1000000.0f / fps / line_period);
        // The frame rate can lengthen the frame but not push it below what the sensor needs. The
        // cap at 4294967295 keeps the conversion to uint32_t in range, since a very low frame rate
        // can give a larger number and converting that would be undefined.
        if (frame_lines > static_cast<double>(result)) {
          result = static_cast<uint32_t>(std::min(frame_lines, 4294967295.0));
        }
      }
    }
  }
  *lines = result;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_SetXVSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetXVSPeriod";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetXvsCtx);
  uint32_t lines = 0;
  const int32_t r =
      Expect(SAL_IMX4xx_GetMinimalXVSPeriod(ctx, mode_index, bit_depth, &lines), kFn,
             kLineSetXvsStep);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t kept = lines & kXvsMask;
  // Like the line register, this one holds the count minus one, so 5000 lines are written as 4999.
  // The test for 0 keeps the subtraction from wrapping.
  return WriteCamera(ctx, SAL_IMX4XX_REG_XVS, kept > 0 ? kept - 1 : 0, kFn, kLineSetXvsStep);
}

// Changing the line period sets off a fixed chain: store the period, program the line length for
// the current mode, renew the exposure minimum, then apply the exposure again. A period above the
// maximum is refused, while one below the minimum is accepted and raised by
// SAL_IMX4xx_SetXHSPeriod.
int32_t SAL_IMX4xx_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetSensorLinePeriod %f\n", static_cast<double>(period_us));
  int32_t r = Entry(ctx, kFn, kLineLinePeriodCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (period_us > ctx->definition.SensorLinePeriod.max) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetSensorLinePeriod ERROR: line period out of range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Stored before the register step because SAL_IMX4xx_SetXHSPeriod takes the requested period
  // from the definition and not as an argument.
  ctx->definition.SensorLinePeriod.value = period_us;
  uint32_t mode_index = 0;
  r = SelectedMode(ctx, &mode_index, kFn, kLineLinePeriodSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXHSPeriod(ctx, mode_index, ctx->definition.SensorBitDepth.value), kFn,
               kLineLinePeriodSteps);
  }
  // Must follow SAL_IMX4xx_SetXHSPeriod, which may have raised the period; the minimum would
  // otherwise be based on a line that is not in use. The exposure comes last so that it is applied
  // with the new line length and limit.
  if (r == GC_ERR_SUCCESS) r = RefreshExposureMinimum(ctx, kFn, kLineLinePeriodSteps);
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, kLineLinePeriodSteps);
  return r;
}

int32_t SAL_IMX4xx_GetSensorLinePeriod(SAL_Context* ctx, float* period_us) {
  return SAL_Kit_Answer(kFile, ctx, period_us,
                        {"SAL_IMX4xx_GetSensorLinePeriod", kLineLinePeriodGetCtx,
                         kLineLinePeriodGetOut, "period_us"},
                        [](const SAL_Context& c) { return c.definition.SensorLinePeriod.value; });
}

// SAL_IMX4xx_SetXHSPeriod rewrites this limit for the mode and bit depth it is given, so a value
// read earlier can be out of date after either has changed.
int32_t SAL_IMX4xx_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us) {
  return SAL_Kit_Answer(kFile, ctx, period_us,
                        {"SAL_IMX4xx_GetSensorLinePeriod_Min", kLineLinePeriodGetCtx,
                         kLineLinePeriodGetOut, "period_us"},
                        [](const SAL_Context& c) { return c.definition.SensorLinePeriod.min; });
}

// The limit that SAL_IMX4xx_SetSensorLinePeriod enforces; a period equal to it is still accepted.
int32_t SAL_IMX4xx_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us) {
  return SAL_Kit_Answer(kFile, ctx, period_us,
                        {"SAL_IMX4xx_GetSensorLinePeriod_Max", kLineLinePeriodGetCtx,
                         kLineLinePeriodGetOut, "period_us"},
                        [](const SAL_Context& c) { return c.definition.SensorLinePeriod.max; });
}

// Unlike the plain getters this one changes the context, which is why it does not use
// SAL_Kit_Answer with its const context. RefreshExposureMinimum relies on that store.
int32_t SAL_IMX4xx_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min) {
  static constexpr const char* kFn = "SAL_IMX4xx_GetExposureTime_Min";
  const int32_t r = SAL_Kit_Guard(kFile, ctx,
                                  {.function = kFn,
                                   .line_ctx = kLineExposureLimitsCtx,
                                   .output_name = "exposure_us_min",
                                   .output = exposure_us_min,
                                   .line_output = kLineExposureLimitsOut});
  if (r != GC_ERR_SUCCESS) return r;
  // The shortest exposure is two lines, so a line period of 20 us gives 40 us.
  ctx->definition.ExposureTime.min = 2.0f * ctx->definition.SensorLinePeriod.value;
  *exposure_us_min = ctx->definition.ExposureTime.min;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us_max) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us_max,
                        {"SAL_IMX4xx_GetExposureTime_Max", kLineExposureLimitsCtx,
                         kLineExposureLimitsOut, "exposure_us_max"},
                        [](const SAL_Context& c) { return c.definition.ExposureTime.max; });
}

// ---- exposure mode, window checks, trigger mode, lanes ----

int32_t SAL_IMX4xx_SetExposureMode(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetExposureMode";
  int32_t r = Entry(ctx, kFn, kLineExposureModeCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  // Only bits 1 to 3 change and the rest of the register keeps its content. A value of 5 is
  // written as 0x0A under the mask 0x0E. The definition takes the new mode only after the write
  // has succeeded.
  r = ModifyCamera(ctx, SAL_IMX4XX_REG_EXPOSURE_MODE, kExposureModeMask << kExposureModeShift,
                   (value & kExposureModeMask) << kExposureModeShift, kFn,
                   kLineExposureModeWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureMode.value = value;
  return GC_ERR_SUCCESS;
}

// Tests the proposed height together with the width, offsets and pixel format now in the
// definition, so the answer for the same height can change when one of those does. Nothing is
// stored.
int32_t SAL_IMX4xx_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_IMX4xx_IsHeight_Settable", kLineRoiCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_Common_IsROIValid(ctx, d.Width.value, height, d.OffsetX.value, d.OffsetY.value,
                               d.PixelFormat.value);
}

// The same window check with the roles swapped: the offset is the proposed value and the height is
// the one now in the definition.
int32_t SAL_IMX4xx_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_IMX4xx_IsOffsetY_Settable", kLineRoiCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_Common_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value, offset_y,
                               d.PixelFormat.value);
}

namespace {

// The exposure follows the trigger mode.
[[nodiscard]] int32_t FollowTriggerMode(SAL_Context* ctx, uint32_t) {
  // With sensor access off the exposure is not applied and the change of trigger mode still counts
  // as a success.
  if (SensorAccessOff(ctx)) return GC_ERR_SUCCESS;
  return ApplyExposure(ctx, "SAL_IMX4xx_SetTriggerMode", kLineTriggerStep);
}

}  // namespace

int32_t SAL_IMX4xx_SetTriggerMode(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetTriggerMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetTriggerMode %d\n", static_cast<int>(value));
  const int32_t r = Entry(ctx, kFn, kLineTriggerCtx, false);
  if (r != GC_ERR_SUCCESS) return r;
  // The shared setter receives FollowTriggerMode as a callback, which applies the stored exposure
  // again for the new mode.
  return Expect(SAL_Common_SetTriggerModeAndFollow(ctx, value, FollowTriggerMode), kFn,
                kLineTriggerStep);
}

int32_t SAL_IMX4xx_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetSensorOutputChannelCount";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetSensorOutputChannelCount %d\n", static_cast<int>(value));
  // This setter makes its own null check because the slot below is read from the context before
  // Entry is called.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineLanesCtx);
  int32_t r = CheckSettable(ctx->handlers.IsSensorOutputChannelCount_Settable, ctx, value, kFn,
                            kLineLanesStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Entry(ctx, kFn, kLineLanesCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t lane_code = 0;
  // Only 2 and 8 lanes have a receiver code, 1 and 3. Another count is refused here even if the
  // settable check let it through, and the definition then keeps its old count.
  if (value == 2) {
    lane_code = kLaneCode2;
  } else if (value == 8) {
    lane_code = kLaneCode8;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetSensorOutputChannelCount Error: invalid value:%d\n",
           static_cast<int>(value));
    return GC_ERR_INVALID_VALUE;
  }
  ctx->definition.SensorOutputChannelCount.value = value;
  return Expect(SAL_IMX_SLVS_EC_SetNumLanes(ctx, lane_code), kFn, kLineLanesStep);
}

// ---- height and vertical offset ----

int32_t SAL_IMX4xx_SetHeight(SAL_Context* ctx, uint32_t height) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetHeight";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetHeight %d\n", static_cast<int>(height));
  int32_t r = Entry(ctx, kFn, kLineHeightCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsHeight_Settable, ctx, height, kFn, kLineHeightSteps);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Stored this early because SAL_IMX4xx_SetXVSPeriod further down computes the frame length from
  // Height in the definition, not from the argument.
  d.Height.value = height;
  // With sensor access off only the stored height changes: no register is written and
  // SAL_IMX4xx_FollowHeight is not run.
  if (SensorAccessOff(ctx)) return GC_ERR_SUCCESS;
  const WindowRows* rows = WindowRowsOf(SensorType(ctx));
  if (rows == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetHeight ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t binning = d.BinningVertical.value;
  if (binning < 1 || binning > 3) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetHeight ERROR: unsupported BinningVertical\n");
    return GC_ERR_INVALID_VALUE;
  }
  // The sensor gets the height less the rows for this binning, split over an 8-bit and a 6-bit
  // register. On the IMX411 with vertical binning 2, a height of 3000 gives 2954, or 0xB8A: 0x8A
  // goes to the low and 0x0B to the high register.
  const uint32_t lines = height - rows->height_offset[binning - 1];
  r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_HEIGHT_LATCH, 1, kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_HEIGHT_LOW, lines & 0xFFu, kFn, kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_HEIGHT_HIGH, (lines >> 8) & kHighBitsMask, kFn,
                    kLineHeightSteps);
  }
  uint32_t mode_index = 0;
  if (r == GC_ERR_SUCCESS) r = SelectedMode(ctx, &mode_index, kFn, kLineHeightSteps);
  if (r == GC_ERR_SUCCESS) {
    // The frame length depends on the height, so it is written again here with the new value and
    // the mode just read.
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, mode_index, d.SensorBitDepth.value), kFn,
               kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    // The camera register takes the full image height, without the rows subtracted for the sensor.
    r = WriteCamera(ctx, SAL_IMX4XX_REG_HEIGHT, height, kFn, kLineHeightSteps);
  }
  if (r == GC_ERR_SUCCESS) r = SAL_IMX4xx_FollowHeight(kFile, ctx, kFn, kLineHeightSteps);
  return r;
}

// Brings the derived state in line with a new height: ranges and increments, the stream image
// size, the exposure and last the API header data. It reads the definition, so the new height must
// be stored there first. One Expect at the end reports for all four steps, with the file, function
// and line of the caller.
int32_t SAL_IMX4xx_FollowHeight(const SAL_SensorFile& file, SAL_Context* ctx,
                                const char* function, int line) {
  int32_t r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value);
  }
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return SAL_Kit_Expect(file, r, function, line);
}

int32_t SAL_IMX4xx_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetOffsetY";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetOffsetY %d\n", static_cast<int>(offset_y));
  int32_t r = Entry(ctx, kFn, kLineOffsetYCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsOffsetY_Settable, ctx, offset_y, kFn, kLineOffsetYSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const WindowRows* rows = WindowRowsOf(SensorType(ctx));
  if (rows == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetOffsetY ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  // The first sensor row is the offset plus the rows above the image. On the IMX455 without
  // horizontal binning, offset 1000 gives 1025, or 0x401, written as 0x01 low and 0x04 high; with
  // horizontal binning 3 it is 1027.
  const uint32_t first =
      offset_y + rows->offset_y[ctx->definition.BinningHorizontal.value == 3 ? 1 : 0];
  r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_OFFSET_LOW, first & 0xFFu, kFn, kLineOffsetYSteps);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_OFFSET_HIGH, (first >> 8) & kHighBitsMask, kFn,
                    kLineOffsetYSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Stored only once both register writes have succeeded, so after a failed write the definition
  // keeps the previous offset. It has to come before the two updates below, which get nothing but
  // the context.
  ctx->definition.OffsetY.value = offset_y;
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineOffsetYSteps);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineOffsetYSteps);
  return r;
}

// ---- the fills ----

void SAL_IMX4xx_Common_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // Runs first so that the assignments below win wherever both set the same slot.
  SAL_Common_Fill_BinningDecimation(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.SetTriggerMode = &SAL_IMX4xx_SetTriggerMode;
  h.SetSensorOutputChannelCount = &SAL_IMX4xx_SetSensorOutputChannelCount;
  h.GetSensorLinePeriod = &SAL_IMX4xx_GetSensorLinePeriod;
  h.GetSensorLinePeriod_Min = &SAL_IMX4xx_GetSensorLinePeriod_Min;
  h.GetSensorLinePeriod_Max = &SAL_IMX4xx_GetSensorLinePeriod_Max;
  h.SetExposureMode = &SAL_IMX4xx_SetExposureMode;
  h.IsHeight_Settable = &SAL_IMX4xx_IsHeight_Settable;
  h.IsOffsetY_Settable = &SAL_IMX4xx_IsOffsetY_Settable;
  h.SetSensorLinePeriod = &SAL_IMX4xx_SetSensorLinePeriod;
  h.SetGainSelector = &SAL_IMX4xx_SetGainSelector;
  h.SetGain = &SAL_IMX4xx_SetGain;
  h.SetBinningSelector = &SAL_IMX4xx_SetBinningSelector;
  h.IsBinningHorizontalPattern_Settable = &SAL_IMX4xx_IsBinningHorizontalPattern_Settable;
  h.IsBinningVerticalPattern_Settable = &SAL_IMX4xx_IsBinningVerticalPattern_Settable;
  // One check serves the horizontal and the vertical binning mode, so a change to it affects both.
  h.IsBinningHorizontalMode_Settable = &SAL_IMX4xx_IsBinningMode_Settable;
  h.IsBinningVerticalMode_Settable = &SAL_IMX4xx_IsBinningMode_Settable;
  h.SetSensorRegister = &SAL_IMX4xx_SetSensorRegister;
  h.GetSensorRegister = &SAL_IMX4xx_GetSensorRegister;
  h.UpdateFPGABinMode = &SAL_IMX4xx_UpdateFPGABinMode;
  h.SetBinningHorizontalMode = &SAL_Common_SetBinningHorizontalMode;
  h.SetBinningVerticalMode = &SAL_Common_SetBinningVerticalMode;
  h.GetBinningHorizontalMode = &SAL_GetBinningHorizontalMode;
  h.GetBinningVerticalMode = &SAL_GetBinningVerticalMode;
  h.SetTestPatternGeneratorSelector = &SAL_Common_SetTestPatternGeneratorSelector;
}

// The complete set for sensors that use the base as it is: the shared handlers first, then those a
// sensor may need to replace. A sensor with its own versions has to assign them after this call,
// or they are overwritten.
void SAL_IMX4xx_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_IMX4xx_Common_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.SetHeight = &SAL_IMX4xx_SetHeight;
  h.SetOffsetY = &SAL_IMX4xx_SetOffsetY;
  // This slot has to hold a getter that also stores ExposureTime.min, because
  // RefreshExposureMinimum calls it for that effect after a change of the line period.
  h.GetExposureTime_Min = &SAL_IMX4xx_GetExposureTime_Min;
  h.GetExposureTime_Max = &SAL_IMX4xx_GetExposureTime_Max;
  h.SetExposureTime = &SAL_IMX4xx_SetExposureTime;
  h.GetGain = &SAL_IMX4xx_GetGain;
  h.SetParallelADC = &SAL_IMX4xx_SetParallelADC;
  h.SetSensorBlackLevelOffsetRaw = &SAL_IMX4xx_SetBlackLevelOffset;
  h.GetSensorBlackLevelOffsetRaw = &SAL_IMX4xx_GetBlackLevelOffset;
  h.SetTestPattern = &SAL_IMX4xx_SetTestPattern;
  h.SetSensorBitDepth = &SAL_IMX4xx_SetSensorBitDepth;
  h.SetSensorShutterMode = &SAL_IMX4xx_SetSensorShutterMode;
  h.Initialize = &SAL_IMX4xx_Initialize;
  h.EnableSensor = &SAL_IMX4xx_EnableSensor;
  h.DisableSensor = &SAL_IMX4xx_DisableSensor;
}
