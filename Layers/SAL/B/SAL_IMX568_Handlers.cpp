// The IMX568 sensor file, first half: its tables (the register program in
// sal_imx568_registers.csv, generated into sal_imx568_tables.gen.h; the
// minimum lines per frame, the minimum line lengths, the specific values
// and the binning and decimation rows below), the checked steps the other
// IMX568 sources share, Initialize, the two sensor modes, binning and
// decimation, bit depth, line period, the bandwidth calculator, the
// embedded leader and the bridge's MIPI timing.
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"

#include <cstring>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/sal_imx568_tables.gen.h"
#include "platform/kv_log.h"

using sal_imx568::CallSlot;
using sal_imx568::CheckSettable;
using sal_imx568::Expect;

namespace {

// Each guard and null-argument report below passes this record, so it stands at the head of the
// file.
constexpr const SAL_SensorFile& kFile = SAL_IMX568_FILE;

// ---- timing tables (sensor type, horizontal factor, bit depth) ----

struct LinesRow {
  // One row is picked by sensor type, horizontal factor and bit depth together. Mono and colour
  // share the row here because only their line counts differ.
  uint32_t sensor_type, factor, bits, mono, colour;
};
// The two models differ only at factor 2. For example, type 60 at factor 2 and 8 bits needs 1156
// lines on mono but 1144 on colour, while at factor 1 both need 2186.
constexpr LinesRow kMinLinesPerFrame[] = {
    {60, 1, 8, 2186, 2186}, {60, 1, 10, 2180, 2180}, {60, 1, 12, 2176, 2176},
    {60, 2, 8, 1156, 1144}, {60, 2, 10, 1144, 1134}, {60, 2, 12, 1132, 1126},
};

// The length is in line-period counts, not microseconds. SetSensorLinePeriod multiplies it by
// SAL_IMX568_COUNT_US to get the shortest period.
struct LengthRow {
  uint32_t sensor_type, factor, bits, counts;
};
// A deeper pixel needs a longer line and factor 2 a shorter one: 682 counts at factor 1 and 8
// bits, 989 at 12 bits, and 374 at factor 2 and 8 bits. This is why changes of bit depth and of
// binning both end by applying the line period again.
constexpr LengthRow kMinLineLength[] = {
    {60, 1, 8, 682}, {60, 1, 10, 835}, {60, 1, 12, 989},
    {60, 2, 8, 374}, {60, 2, 10, 450}, {60, 2, 12, 527},
};

// The whole triple is kept in a row so that one lookup gives three values that belong together.
// They end up in three sensor registers through WriteSpecificValues.
struct SpecificRow {
  uint32_t sensor_type, factor, bits;
  SAL_IMX568_Specific values;
};
// Mono and colour have separate tables, yet they differ only at factor 2 with 8 or 10 bits, such
// as 8, 40, 20 on mono against 6, 38, 18 on colour. A change to a shared row has to be made in
// both.
constexpr SpecificRow kSpecificMono[] = {
    {60, 1, 8, {4, 22, 10}}, {60, 1, 10, {4, 18, 8}},  {60, 1, 12, {2, 16, 8}},
    {60, 2, 8, {8, 40, 20}}, {60, 2, 10, {8, 32, 16}}, {60, 2, 12, {4, 28, 12}},
};
constexpr SpecificRow kSpecificColour[] = {
    {60, 1, 8, {4, 22, 10}}, {60, 1, 10, {4, 18, 8}},  {60, 1, 12, {2, 16, 8}},
    {60, 2, 8, {6, 38, 18}}, {60, 2, 10, {6, 32, 14}}, {60, 2, 12, {4, 28, 12}},
};

// The row of the camera's sensor type, the current factor and bit depth;
// null when none matches (the whole table is walked, the last match wins).
template <typename Row, size_t N>
const Row* FindRow(SAL_Context* ctx, const Row (&table)[N]) {
  // The key comes from live state: the type from the device layer, the factor and depth from the
  // context. A caller that changes the bit depth must store it in the definition before looking up
  // a row, or it gets the row of the old depth.
  const uint32_t type = DAL_GetAttrSensorType(ctx->DAL_context);
  const uint32_t factor = SAL_IMX568_HorizontalFactor(ctx);
  const uint32_t bits = ctx->definition.SensorBitDepth.value;
  const Row* found = nullptr;
  for (const Row& row : table) {
    if (row.sensor_type == type && row.factor == factor && row.bits == bits) found = &row;
  }
  return found;
}

// ---- checked steps ----

[[nodiscard]] int32_t GuardBridge(SAL_Context* ctx, const char* function, int line) {
  // The public functions that talk to the bridge call this first and dereference the context only
  // after it succeeds. The line is that of the caller, so a report points at the calling function
  // and not here.
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = line, .needs_registers = true});
}

// The common path for bridge requests of any width. A missing device context or an empty write
// slot gives the not-implemented code instead of a call through null.
[[nodiscard]] int32_t BridgeWrite(SAL_Context* ctx, uint32_t request, const void* data, uint32_t size,
                    const char* function, int line) {
  DAL_Context* dal = ctx->DAL_context;
  if (dal == nullptr || dal->handlers.WriteData == nullptr)
    return Expect(GC_ERR_NOT_IMPLEMENTED, function, line);
  return Expect(dal->handlers.WriteData(dal, DAL_UNIT_CPU, request, data, size), function, line);
}

// A slot that takes only the context, checked; an empty slot -1003.
template <typename Slot>
[[nodiscard]] int32_t CallPlain(Slot slot, SAL_Context* ctx, const char* function, int line) {
  return Expect(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, function, line);
}

// A getter slot into a float, checked.
template <typename Slot>
[[nodiscard]] int32_t CallGetter(Slot slot, SAL_Context* ctx, float* out, const char* function, int line) {
  return Expect(slot != nullptr ? slot(ctx, out) : GC_ERR_NOT_IMPLEMENTED, function, line);
}

// The table row of a format in a cleared record.
pixel_format_info_t FormatInfo(uint32_t format) {
  pixel_format_info_t info{};
  (void)ImageBuffer::GetPixelInfoFromFormat(format, &info);
  return info;
}

// The specific values through the slot into 0x30E2, 0x30E3 and 0x30E6.
[[nodiscard]] int32_t WriteSpecificValues(SAL_Context* ctx, const char* function) {
  // The values are fetched through the slot, so a replaced getter takes effect here too. The
  // writes stop at the first failure, which can leave the earlier registers of the three already
  // changed.
  uint32_t gmrwt = 0, gmtwt = 0, gsdly = 0;
  const auto slot = ctx->handlers.GetSensorSpecificValues;
  int32_t r =
      Expect(slot != nullptr ? slot(ctx, 0, &gmrwt, &gmtwt, &gsdly) : GC_ERR_NOT_IMPLEMENTED,
             function, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_GMRWT, gmrwt, function, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_GMTWT, gmtwt, function, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_GSDLY, gsdly, function, __LINE__);
  return r;
}

}  // namespace

// ---- tables ----

const SAL_KitProgram* SAL_IMX568_Program() { return &IMX568_ModeRegisterTable; }

// The declared row count fixes the array size and is also handed to the context by Initialize.
// Change the constant with the rows: too few rows would leave zeroed entries at the end, and too
// many would not compile.
const BinDecEntry SAL_IMX568_BinDecMono[SAL_IMX568_BIN_DEC_ROWS_MONO] = {
    {1, 1, 1, 1, 1, 1},
    {2, 2, 1, 1, 1, 1},
    {1, 1, 1, 2, 2, 1},
};
// The colour model has its own, shorter list. Initialize must pair it with the colour row count,
// never with the mono one.
const BinDecEntry SAL_IMX568_BinDecColour[SAL_IMX568_BIN_DEC_ROWS_COLOUR] = {
    {1, 1, 2, 1, 1, 2},
    {1, 1, 2, 2, 2, 2},
};

// Returns 0, not an error code, when no row fits the current type, factor and depth, so a caller
// has to treat 0 as no known minimum.
uint32_t SAL_IMX568_MinLinesPerFrame(SAL_Context* ctx) {
  const LinesRow* row = FindRow(ctx, kMinLinesPerFrame);
  if (row == nullptr) return 0;
  return SAL_IMX568_IsColour(ctx) ? row->colour : row->mono;
}

// The result changes with the binning, decimation and bit depth held in the context, so it must be
// fetched anew and not cached. It is 0 when no row fits.
uint32_t SAL_IMX568_MinLineLength(SAL_Context* ctx) {
  const LengthRow* row = FindRow(ctx, kMinLineLength);
  return row != nullptr ? row->counts : 0;
}

// On a miss the output record is left untouched and false is returned, so callers clear the record
// themselves beforehand.
bool SAL_IMX568_FindSpecific(SAL_Context* ctx, SAL_IMX568_Specific* out) {
  const SpecificRow* row =
      SAL_IMX568_IsColour(ctx) ? FindRow(ctx, kSpecificColour) : FindRow(ctx, kSpecificMono);
  if (row == nullptr) return false;
  *out = row->values;
  return true;
}

// ---- checked steps ----

int32_t SAL_IMX568_WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value,
                               const char* function, int line) {
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function, line);
}

int32_t SAL_IMX568_ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value,
                              const char* function, int line) {
  *value = 0;
  return Expect(SAL_Kit_ReadSensorRegister(ctx, address, value), function, line);
}

// Spreads a value over consecutive registers, lowest byte at the lowest address, with the mask
// cutting off bits the field does not own. For example, 989 is 0x3DD, so with two bytes and mask
// 0xFFFF, 0xDD goes to the address and 0x03 to the next one. The count must not exceed 4, as a
// shift of a 32-bit value by 32 is undefined.
int32_t SAL_IMX568_WriteSensorBytes(SAL_Context* ctx, uint32_t address, uint32_t value,
                                    uint32_t bytes, uint32_t mask, const char* function, int line) {
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t byte = (value >> (8 * i)) & (mask >> (8 * i)) & 0xFFu;
    const int32_t r = SAL_IMX568_WriteSensor(ctx, address + i, byte, function, line);
    // A failure ends the loop at once, and bytes sent before it stay written.
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// Sends exactly one byte. The payload size is taken from the parameter type, so widening the
// parameter would change what goes out to the bridge.
int32_t SAL_IMX568_BridgeByte(SAL_Context* ctx, uint32_t request, uint8_t value,
                              const char* function, int line) {
  return BridgeWrite(ctx, request, &value, sizeof(value), function, line);
}

// Sends four bytes in the host's memory order, with no swapping here.
int32_t SAL_IMX568_BridgeWord(SAL_Context* ctx, uint32_t request, uint32_t value,
                              const char* function, int line) {
  return BridgeWrite(ctx, request, &value, sizeof(value), function, line);
}

// Sends the raw bytes of the float, not a converted integer.
int32_t SAL_IMX568_BridgeFloat(SAL_Context* ctx, uint32_t request, float value,
                               const char* function, int line) {
  return BridgeWrite(ctx, request, &value, sizeof(value), function, line);
}

// The value request does not say which parameter it is for, so the index has to be sent first. If
// the index write fails, the value is not sent, because it could land on a previously selected
// parameter.
int32_t SAL_IMX568_SetTimingParameter(SAL_Context* ctx, uint32_t index, uint32_t value,
                                      const char* function, int line) {
  const int32_t r =
      SAL_IMX568_BridgeWord(ctx, SAL_IMX568_REQ_PARAMETER_INDEX, index, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_IMX568_BridgeWord(ctx, SAL_IMX568_REQ_PARAMETER_VALUE, value, function, line);
}

int32_t SAL_IMX568_ReadFirmwareVersion(SAL_Context* ctx, uint32_t* version, const char* function,
                                       int line) {
  DAL_Context* dal = ctx->DAL_context;
  *version = 0;
  // The version has been cleared by now, so a caller sees 0 when the read slot is missing.
  if (dal == nullptr || dal->handlers.GetReg == nullptr)
    return Expect(GC_ERR_NOT_IMPLEMENTED, function, line);
  return Expect(dal->handlers.GetReg(dal, DAL_UNIT_CPU, SAL_IMX568_REQ_FIRMWARE, version), function,
                line);
}

// Sends the stored period through its slot once more. This is how a change of mode or depth is
// brought into line, since the setter works out the limits afresh and corrects the stored value.
int32_t SAL_IMX568_ApplyLinePeriod(SAL_Context* ctx, const char* function, int line) {
  return CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, ctx->definition.SensorLinePeriod.value,
                  function, line);
}

// Sends the stored exposure again after something it depends on has moved, mainly the line period
// or its limits.
int32_t SAL_IMX568_ApplyExposure(SAL_Context* ctx, const char* function, int line) {
  return CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value, function,
                  line);
}

// The leader lines are passed beside the image height, so callers give the bare image size and
// must not add those lines themselves.
int32_t SAL_IMX568_FindResolution(SAL_Context* ctx, uint32_t width, uint32_t height,
                                  const char* function, int line) {
  return Expect(
      SAL_MIPI_CX3_FindImageResolution(ctx, width, height, SAL_IMX568_LeaderLines(ctx), 0),
      function, line);
}

// ---- specific values ----

int32_t SAL_IMX568_GetSensorSpecificValues(SAL_Context* ctx, uint32_t /*selector*/,
                                           uint32_t* gmrwt_value, uint32_t* gmtwt_value,
                                           uint32_t* gsdly_value) {
  static constexpr char kFn[] = "SAL_IMX568_GetSensorSpecificValues";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_GetSensorSpecificValues\n");
  // The three outputs are checked before the lookup, so a null pointer is reported by name and
  // nothing has been written by then.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  if (gmrwt_value == nullptr) return SAL_Kit_ArgumentZero(kFile, "gmrwt_value", kFn, __LINE__);
  if (gmtwt_value == nullptr) return SAL_Kit_ArgumentZero(kFile, "gmtwt_value", kFn, __LINE__);
  if (gsdly_value == nullptr) return SAL_Kit_ArgumentZero(kFile, "gsdly_value", kFn, __LINE__);
  SAL_IMX568_Specific values{};
  // Without a matching row the outputs keep what the caller had in them. Mono and colour are told
  // apart inside the lookup, and the selector argument plays no part.
  if (!SAL_IMX568_FindSpecific(ctx, &values)) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX568_GetSensorSpecificValues Error: Specific values are not implemented.\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  *gmrwt_value = values.gmrwt;
  *gmtwt_value = values.gmtwt;
  *gsdly_value = values.gsdly;
  return GC_ERR_SUCCESS;
}

// ---- bring-up ----

int32_t SAL_IMX568_Initialize(SAL_Context* ctx) {
  // Runs in four stages: back end and bridge, limits and tables in the definition, the sensor
  // itself, then lines and triggers. The stages build on each other, and the first failing step
  // ends the bring-up with its code.
  static constexpr char kFn[] = "SAL_IMX568_Initialize";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_Initialize\n");
  int32_t r = GuardBridge(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  SAL_CameraDefinition& d = ctx->definition;
  SAL_Handlers& h = ctx->handlers;

  // The sensor's I2C path on the bridge, then the back end and the bridge.
  dal->cx3_sensor_byte_swap = SAL_IMX568_I2C_BYTE_SWAP;
  dal->cx3_sensor_device_address = SAL_IMX568_I2C_DEVICE;
  dal->cx3_sensor_format = SAL_IMX568_I2C_ADDRESS_WIDTH;
  dal->cx3_sensor_data_width = SAL_IMX568_I2C_DATA_WIDTH;
  r = Expect(
      dal->handlers.Initialize != nullptr ? dal->handlers.Initialize(dal) : GC_ERR_NOT_IMPLEMENTED,
      kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_MIPI_CX3_InitializeCommon(ctx), kFn, __LINE__);
  // Sensor and stream are both stopped before setup goes on. SetSensorBitDepth, called further
  // down, refuses to work while acquisition is marked as running.
  if (r == GC_ERR_SUCCESS) r = CallPlain(h.AcquisitionStop, ctx, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(dal->handlers.DataStreamStopAcquisition != nullptr
                   ? dal->handlers.DataStreamStopAcquisition(dal, 0)
                   : GC_ERR_NOT_IMPLEMENTED,
               kFn, __LINE__);
  }
  if (r != GC_ERR_SUCCESS) return r;

  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = SAL_IMX568_BLACK_LEVEL_MAX;
  d.SensorLinePeriod.max = SAL_IMX568_LINE_PERIOD_MAX_US;
  // Value and minimum start out equal as a provisional setting. The line period setter clamps
  // against this minimum on its first run and then replaces it with one worked out from the length
  // table.
  d.SensorLinePeriod.value = SAL_IMX568_LINE_PERIOD_START_US;
  d.SensorLinePeriod.min = SAL_IMX568_LINE_PERIOD_START_US;
  // The context only borrows a pointer to a static table, so there is nothing to free. Table and
  // row count have to be switched together.
  if (SAL_IMX568_IsColour(ctx)) {
    ctx->sensor_mode_table = SAL_IMX568_BinDecColour;
    ctx->sensor_mode_count = SAL_IMX568_BIN_DEC_ROWS_COLOUR;
  } else {
    ctx->sensor_mode_table = SAL_IMX568_BinDecMono;
    ctx->sensor_mode_count = SAL_IMX568_BIN_DEC_ROWS_MONO;
  }

  d.AcquisitionTimingMode.value = 0;
  r = CallSlot(h.SetAcquisitionTimingMode, ctx, 0u, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetAcquisitionMode, ctx, 2u, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // With sensor setup disabled, the whole register stage is skipped, but the lines and triggers
  // below are still set up.
  if (ctx->sensor_init_disabled == 0) {
    // The sensor mode must come first because it loads the full register program with the 8-bit
    // column. The bit depth step after it then puts in the rows for the depth that is really
    // wanted.
    r = Expect(SAL_IMX568_InitSensorMode(ctx, 0), kFn, __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = CallSlot(h.SetSensorBitDepth, ctx, d.SensorBitDepth.value, kFn, __LINE__);
    // The exposure is sent before the line period, and the line period setter finishes by sending
    // it again with fresh limits. The exposure that stays in force therefore matches the final
    // period.
    if (r == GC_ERR_SUCCESS) r = SAL_IMX568_ApplyExposure(ctx, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = SAL_IMX568_ApplyLinePeriod(ctx, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetReverseX, ctx, d.ReverseX.value, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetReverseY, ctx, d.ReverseY.value, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetX, ctx, d.OffsetX.value, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetY, ctx, d.OffsetY.value, kFn, __LINE__);
    // Uses the maximum size, so the bridge is matched to the full window before the size registers
    // are written.
    if (r == GC_ERR_SUCCESS)
      r = SAL_IMX568_FindResolution(ctx, d.WidthMax.value, d.HeightMax.value, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX568_SetWidthAndHeight(ctx), kFn, __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = CallSlot(h.SetTestPattern, ctx, d.TestPattern.value, kFn, __LINE__);
    // The selector goes ahead of the patterns and factors, as in the GenICam model it chooses
    // which binning engine those settings address.
    if (r == GC_ERR_SUCCESS)
      r = CallSlot(h.SetBinningSelector, ctx, d.BinningSelector.value, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = CallSlot(h.SetBinningHorizontalPattern, ctx, d.BinningHorizontalPattern.value, kFn,
                   __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = CallSlot(h.SetBinningVerticalPattern, ctx, d.BinningVerticalPattern.value, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = CallSlot(h.SetBinningVertical, ctx, d.BinningVertical.value, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = CallSlot(h.SetBinningHorizontal, ctx, d.BinningHorizontal.value, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The lines (the table zeroed again when there is one), trigger selectors
  // 0 and 2, fast trigger.
  r = Expect(SAL_IMX568_InitializeAllCameraLines(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_Common_InitializeTrigger(ctx, 0), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_Common_InitializeTrigger(ctx, 2), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetFastTriggerMode, ctx, 1u, kFn, __LINE__);
  // Metadata sampling is set only when the bridge reports DMA buffer mode. Otherwise the slot is
  // not called.
  if (r == GC_ERR_SUCCESS && (dal->cx3_feature_flags & CX3_FLAG_DMA_BUFFER_MODE) != 0)
    r = CallSlot(h.SetMetadataSamplingMode, ctx, 0u, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---- sensor modes ----

int32_t SAL_IMX568_InitSensorMode(SAL_Context* ctx, uint32_t mode) {
  // Mode 1 is the triggered mode, and any other number takes the second branch. The order is
  // bridge start, register program, trigger registers, fixed registers and line period.
  static constexpr char kFn[] = "SAL_IMX568_InitSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_InitSensorMode: %d\n", mode);
  int32_t r = GuardBridge(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const bool triggered_mode = mode == 1;
  const uint32_t plain = SAL_IMX568_IsPlainTriggered(ctx) ? 1 : 0;

  // The bridge's MIPI receiver around the start request.
  const struct {
    uint32_t request;
    uint8_t value;
  } start[] = {{SAL_IMX568_REQ_83, 0},
               {SAL_IMX568_REQ_80, SAL_IMX568_REQ_80_START},
               {SAL_IMX568_REQ_81, 1},
               {SAL_IMX568_REQ_82, static_cast<uint8_t>(triggered_mode ? 1 : 0)},
               {SAL_IMX568_REQ_83, 1}};
  // Request 83 is set to 0 first and back to 1 last, so the three settings between are made while
  // it is 0. Reordering the list would lose that bracket.
  for (const auto& s : start) {
    r = SAL_IMX568_BridgeByte(ctx, s.request, s.value, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The whole program in table order (the bit-depth rows come first) with
  // the 8-bit column; SetSensorBitDepth writes the current depth's later.
  r = Expect(
      SAL_Kit_RunProgram(ctx, SAL_IMX568_Program(), SAL_IMX568_KEY_BIT_DEPTH, SAL_IMX568_COLUMN_8),
      kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(
        SAL_Kit_RunProgram(ctx, SAL_IMX568_Program(), SAL_IMX568_KEY_COMMON, SAL_IMX568_COLUMN_8),
        kFn, __LINE__);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // Both branches run after the register program, so their trigger values have the last word over
  // whatever the program wrote.
  if (triggered_mode) {
    r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_TRIGGER_MODE, 9, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_343C, 3, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = SAL_IMX568_BridgeByte(ctx, SAL_IMX568_REQ_80, SAL_IMX568_REQ_80_MODE, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = SAL_IMX568_BridgeByte(ctx, SAL_IMX568_REQ_81, 1, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = SAL_IMX568_BridgeByte(ctx, SAL_IMX568_REQ_82, 1, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = SAL_IMX568_SetTimingParameter(ctx, SAL_IMX568_PARAMETER_TRIGGERED, plain, kFn, __LINE__);
  } else {
    // The trigger register thus takes one of three values: 9 in mode 1, 10 in the other mode with
    // TriggerMode at 1, and 0 in the other mode with it off.
    const uint32_t trigger = ctx->definition.TriggerMode.value == 1 ? 10 : 0;
    uint32_t firmware = 0;
    r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_TRIGGER_MODE, trigger, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_343C, 0, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS)
      r = SAL_IMX568_BridgeByte(ctx, SAL_IMX568_REQ_80, SAL_IMX568_REQ_80_MODE, kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = SAL_IMX568_BridgeByte(ctx, SAL_IMX568_REQ_81, 0, kFn, __LINE__);
    // A failed version read aborts the mode change. It is not taken as old firmware, although the
    // version would read as 0.
    if (r == GC_ERR_SUCCESS) r = SAL_IMX568_ReadFirmwareVersion(ctx, &firmware, kFn, __LINE__);
    // Older bridge firmware knows neither timing parameter.
    if (r == GC_ERR_SUCCESS && firmware >= SAL_IMX568_FIRMWARE_TIMING_PARAMETERS) {
      r = SAL_IMX568_SetTimingParameter(ctx, SAL_IMX568_PARAMETER_TRIGGERED, plain, kFn, __LINE__);
      if (r == GC_ERR_SUCCESS)
        r = SAL_IMX568_SetTimingParameter(ctx, SAL_IMX568_PARAMETER_RUNNING, 0, kFn, __LINE__);
    }
  }
  if (r != GC_ERR_SUCCESS) return r;

  // Written on the colour model only. On mono the register keeps what the program left there.
  if (SAL_IMX568_IsColour(ctx)) {
    r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_COLOUR, 32, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const struct {
    uint32_t address;
    uint32_t value;
  } both[] = {{SAL_IMX568_REG_3942, 3},
              {SAL_IMX568_REG_3480, 32},
              {SAL_IMX568_REG_323D, 0},
              {SAL_IMX568_REG_3104, 3}};
  // These four are the same for both modes and both models, and they come after the program so
  // that they override it.
  for (const auto& w : both) {
    r = SAL_IMX568_WriteSensor(ctx, w.address, w.value, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Bringing the stored period back in also refreshes the exposure, the leader size and the bridge
  // timing, because the period setter does all of that at its end.
  r = SAL_IMX568_ApplyLinePeriod(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The mode is recorded only once all steps have succeeded, so after a failure the context still
  // names the previous one.
  ctx->sensor_operating_mode = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX568_UpdateSensorMode(SAL_Context* ctx) {
  // Works from the binning and decimation factors already stored in the definition, so a setter
  // has to store its factor before calling this. It rewrites the mode registers, the window, the
  // format and the timing to fit them.
  static constexpr char kFn[] = "SAL_IMX568_UpdateSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_UpdateSensorMode\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_CameraDefinition& d = ctx->definition;
  // Starts again from the full sensor size because the maxima are divided further down. Without
  // this a second call at factor 2 would halve the already halved window.
  d.WidthMax.value = d.SensorWidth.max;
  d.HeightMax.value = d.SensorHeight.max;

  // Limiting the factors to 1 and 2 also keeps zero out of the divisions that work out the window.
  auto one_or_two = [](uint32_t v) { return v == 1 || v == 2; };
  if (!one_or_two(d.DecimationHorizontal.value) || !one_or_two(d.BinningHorizontal.value)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX568_UpdateSensorMode Error: Invalid horizontal binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!one_or_two(d.DecimationVertical.value) || !one_or_two(d.BinningVertical.value)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX568_UpdateSensorMode Error: Invalid vertical binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }

  const bool colour = SAL_IMX568_IsColour(ctx);
  const bool factor2 = SAL_IMX568_HorizontalFactor(ctx) == 2;
  // Vertical binning wins over vertical decimation when both are 2: the register gets 16 for
  // binning, 8 for decimation alone and 0 for neither.
  const uint32_t vertical =
      d.BinningVertical.value == 2 ? 16 : (d.DecimationVertical.value == 2 ? 8 : 0);
  int32_t r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_VERTICAL_MODE, vertical, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    // Only mono at factor 2 gets 4. Colour keeps 2 at both factors.
    r = SAL_IMX568_WriteSensor(ctx, SAL_IMX568_REG_HORIZONTAL_MODE, factor2 && !colour ? 4 : 2, kFn,
                               __LINE__);
  }
  // The specific values depend on the horizontal factor, so they are looked up again for the new
  // one.
  if (r == GC_ERR_SUCCESS) r = WriteSpecificValues(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The first register gets 2 * 8 + 1 = 17 on colour with horizontal decimation 2, and 2 * 12 + 1
  // = 25 otherwise. At factor 2 the second gets 4 * 8 + 3 = 35 on colour or 4 * 10 + 3 = 43 on
  // mono, and at factor 1 it gets 51 on both.
  const uint32_t a = colour && d.DecimationHorizontal.value == 2 ? 8 : 12;
  const uint32_t b = colour ? 8 : 10;
  const struct {
    uint32_t address;
    uint32_t value;
  } writes[] = {{SAL_IMX568_REG_323C, 2 * a + 1},
                {SAL_IMX568_REG_323E, factor2 ? 4 * b + 3 : 51},
                {SAL_IMX568_REG_3521, factor2 ? 121u : 237u},
                {SAL_IMX568_REG_3546, factor2 ? 30u : 59u}};
  for (const auto& w : writes) {
    r = SAL_IMX568_WriteSensor(ctx, w.address, w.value, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The full binned window.
  d.OffsetX.value = 0;
  // The old offsets were counted in the previous window and might not fit the new one, so both go
  // back to the corner. They reach the sensor in the last steps.
  d.OffsetY.value = 0;
  // Binning and decimation multiply: a sensor 2000 pixels wide with binning 2 and decimation 1
  // gives 1000.
  const uint32_t width =
      d.WidthMax.value / (d.BinningHorizontal.value * d.DecimationHorizontal.value);
  const uint32_t height =
      d.HeightMax.value / (d.BinningVertical.value * d.DecimationVertical.value);
  // Value, minimum and maximum are all set to the binned size, so the maximum cannot be varied by
  // itself. The sensor's own size stays untouched as the source for the next call.
  d.Width.value = d.WidthMax.value = d.WidthMax.min = d.WidthMax.max = width;
  d.Height.value = d.HeightMax.value = d.HeightMax.min = d.HeightMax.max = height;
  r = Expect(SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = SAL_IMX568_FindResolution(ctx, d.Width.value, d.Height.value, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // The colour model's Bayer phase follows the horizontal decimation.
  if (colour) {
    // The filter is stored before the format is asked for, so that the new format can reflect it.
    // Binning is not considered here, only decimation.
    d.PixelColorFilter.value =
        d.DecimationHorizontal.value == 1 ? SAL_IMX568_FILTER_BAYER_BG : SAL_IMX568_FILTER_BAYER_GR;
    uint32_t format = 0;
    r = Expect(SAL_Common_GetNewPixelFormat(ctx, &format), kFn, __LINE__);
    if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetPixelFormat, ctx, format, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The shortest line depends on the factor. Going from factor 2 back to 1 at 8 bits raises it
  // from 374 to 682 counts, and a shorter stored period is lengthened here.
  r = SAL_IMX568_ApplyLinePeriod(ctx, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX568_SetWidthAndHeight(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = CallSlot(ctx->handlers.SetOffsetX, ctx, d.OffsetX.value, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = CallSlot(ctx->handlers.SetOffsetY, ctx, d.OffsetY.value, kFn, __LINE__);
  return r;
}

// ---- bit depth ----

int32_t SAL_IMX568_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits) {
  // Changes the registers first, then the stored depth, then what follows from it: specific
  // values, pixel format, width steps, bridge resolution and line period.
  static constexpr char kFn[] = "SAL_IMX568_SetSensorBitDepth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetSensorBitDepth\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_CameraDefinition& d = ctx->definition;
  // The settable check keeps unsupported depths out before anything is written. The shift for the
  // black level below needs a depth of at least 8.
  int32_t r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bits, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->acquisition_running) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX568_SetSensorBitDepth ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }

  r = Expect(SAL_Kit_RunProgram(ctx, SAL_IMX568_Program(), SAL_IMX568_KEY_BIT_DEPTH,
                                SAL_IMX568_Column(bits)),
             kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) {
    // Keeps the black level at the same share of full scale: 15 at 8 bits, 60 at 10 bits and 240
    // at 12 bits.
    r = CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx, 15u << (bits - 8), kFn, __LINE__);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Must stand between the register program and the specific values: the depth is stored only
  // after its registers were accepted, and the table lookup next matches on this field.
  d.SensorBitDepth.value = bits;
  r = WriteSpecificValues(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // The current format at the new depth, its colour filter kept.
  pixel_format_info_t info = FormatInfo(d.PixelFormat.value);
  // Only the size fields are replaced. The rest of the record, including the colour filter, comes
  // from the current format, so the search finds the same kind of format at the new depth.
  info.data_bits = static_cast<uint16_t>(bits);
  info.storage_bits = static_cast<uint16_t>(bits);
  info.bytes_per_pixel = bits == 8 ? 1 : 0;
  // A packing group is the smallest run of whole bytes: four 10-bit pixels fill 40 bits and two
  // 12-bit pixels fill 24. At 8 bits each pixel is a byte of its own, so there is no group.
  info.packing_group_bits = bits == 8 ? 0 : (bits == 10 ? 40 : 24);
  info.packed = bits == 8 ? 0 : 1;
  uint32_t format = 0;
  r = Expect(ImageBuffer::GetFormatFromPixelInfo(info, &format), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  d.PixelFormat.value = format;
  r = CallSlot(ctx->handlers.SetPixelFormat, ctx, format, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = Expect(SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(ctx), kFn, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = SAL_IMX568_FindResolution(ctx, d.Width.value, d.Height.value, kFn, __LINE__);
  // A deeper pixel raises the shortest line, at factor 1 from 682 counts at 8 bits to 989 at 12
  // bits, so a period that was allowed before may have to grow.
  if (r == GC_ERR_SUCCESS) r = SAL_IMX568_ApplyLinePeriod(ctx, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetWidth, ctx, d.Width.value, kFn, __LINE__);
  return r;
}

// ---- line period ----

int32_t SAL_IMX568_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  // Turns the wanted period into a whole number of counts, stores the period that really results,
  // writes the register, and then updates what depends on it.
  static constexpr char kFn[] = "SAL_IMX568_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetSensorLinePeriod: %f\n", period_us);
  int32_t r = GuardBridge(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const bool plain = SAL_IMX568_IsPlainTriggered(ctx);

  float p = period_us;
  // This minimum is the one left by the previous call or by Initialize. The one that fits the
  // current mode is worked out further down and stored for the next call.
  if (p < d.SensorLinePeriod.min) {
    p = d.SensorLinePeriod.min;
    KV_LOG(KV_DL_WARNING, "SAL_IMX568_SetSensorLinePeriod Warning: line period limited by min %f\n",
           p);
  }
  // The upper limit differs in plain triggered operation, so it is chosen anew on each call before
  // the comparison.
  d.SensorLinePeriod.max =
      plain ? SAL_IMX568_LINE_PERIOD_MAX_TRIGGERED_US : SAL_IMX568_LINE_PERIOD_MAX_US;
  if (p > d.SensorLinePeriod.max) {
    p = d.SensorLinePeriod.max;
    KV_LOG(KV_DL_WARNING, "SAL_IMX568_SetSensorLinePeriod Warning: line period limited by max %f\n",
           p);
  }
  // The check sees the clamped period, so a request outside the limits is corrected with a warning
  // and not refused for that reason.
  r = CheckSettable(ctx->handlers.IsSensorLinePeriod_Settable, ctx, p, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // Whole counts, at least the minimum line length (two counts more in plain
  // triggered operation, which the register does not hold).
  uint32_t n = SAL_IMX568_MinLineLength(ctx);
  // For example, at factor 1 and 8 bits the shortest line becomes 684 counts, of which 682 go into
  // the register.
  if (plain) n += SAL_IMX568_TRIGGERED_EXTRA_COUNTS;
  const float minimum = static_cast<float>(n) * SAL_IMX568_COUNT_US;
  d.SensorLinePeriod.min = minimum;
  float period = minimum;
  if (p > minimum) {
    // The cast drops the fraction, so a request worth 700.6 counts becomes 700.
    n = static_cast<uint32_t>(p / SAL_IMX568_COUNT_US);
    period = static_cast<float>(n) * SAL_IMX568_COUNT_US;
  }
  // Readers get the period the sensor really runs at, which can differ from the one asked for. The
  // bridge timing below also uses this value.
  d.SensorLinePeriod.value = period;
  d.PreciseLinePeriod.value = period;
  // Takes the extra counts off again: a period of 700 counts in plain triggered operation is
  // written as 698.
  const uint32_t h = plain ? n - SAL_IMX568_TRIGGERED_EXTRA_COUNTS : n;
  r = SAL_IMX568_WriteSensorBytes(ctx, SAL_IMX568_REG_LINE_LENGTH, h, 2, 0xFFFF, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // The exposure limits and the exposure follow the new line period.
  r = CallGetter(ctx->handlers.GetExposureTime_Min, ctx, &d.ExposureTime.min, kFn, __LINE__);
  // Both limits are renewed before the exposure is applied, so that its setter works against the
  // limits of the new period.
  if (r == GC_ERR_SUCCESS)
    r = CallGetter(ctx->handlers.GetExposureTime_Max, ctx, &d.ExposureTime.max, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS) r = SAL_IMX568_ApplyExposure(ctx, kFn, __LINE__);
  // Has to come after the period is stored, because the bridge configuration reads it from the
  // definition.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX568_UpdateEmbeddedLeaderSize(ctx), kFn, __LINE__);
  return r;
}

// ---- bandwidth ----

int32_t SAL_IMX568_Calculate_line_period_from_bandwidth_bps(SAL_Context* ctx, float* period_us,
                                                            uint64_t bandwidth) {
  // Only calculates a period and does not apply it. It does update LinesPerFrame in the definition
  // as a side effect.
  static constexpr char kFn[] = "SAL_IMX568_Calculate_line_period_from_bandwidth_bps";
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn,
                             .line_ctx = __LINE__,
                             .output_name = "calculated_line_period_us",
                             .output = period_us,
                             .line_output = __LINE__,
                             .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t s = FormatInfo(d.PixelFormat.value).storage_bits;
  // The leader lines travel with the image, so they take their share of the bandwidth.
  const uint32_t lines = d.Height.value + SAL_IMX568_LeaderLines(ctx);
  d.LinesPerFrame.value = lines;
  // Single precision in this order; the frame length cancels out except
  // for rounding.
  const uint32_t bits = s * d.Width.value * lines;
  // The bandwidth is divided into bytes, so it counts as bytes per second here. With 8 bits, 2000
  // pixels and 1000 lines, the frame is 2,000,000 bytes; at 400,000,000 that takes 5000 us, or 5
  // us per line.
  const float bytes = static_cast<float>(static_cast<double>(bits) * 0.125);
  *period_us = bytes * 1000000.0f / static_cast<float>(bandwidth) / static_cast<float>(lines);
  return GC_ERR_SUCCESS;
}

// ---- embedded leader and bridge timing ----

int32_t SAL_IMX568_UpdateEmbeddedLeaderSize(SAL_Context* ctx) {
  // Sets the leader size the device side expects and the bridge's MIPI timing. Both depend on
  // width and format, and the timing also on the line period, so it must run again when one of
  // these changes.
  static constexpr char kFn[] = "SAL_IMX568_UpdateEmbeddedLeaderSize";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_UpdateEmbeddedLeaderSize\n");
  int32_t r = GuardBridge(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  USB_CX3_Device* dev = USB_CX3_DeviceOf(ctx->DAL_context);
  if (dev == nullptr) return SAL_Kit_ArgumentZero(kFile, "device_ctx", kFn, __LINE__);
  SAL_CameraDefinition& d = ctx->definition;

  // The stored format is only a starting value, and the getter slot may replace it with the one in
  // force.
  uint32_t format = d.PixelFormat.value;
  r = CallSlot(ctx->handlers.GetPixelFormat, ctx, &format, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const pixel_format_info_t info = FormatInfo(format);
  // Uses the storage bits because the leader takes up memory like image rows do. One leader line
  // of 2000 pixels at 12 bits is 24,000 bits, or 3000 bytes.
  dev->header_bytes = (info.storage_bits * d.Width.value * SAL_IMX568_LeaderLines(ctx)) >> 3;

  // Both timing values are read back from the sensor, so they follow what the register program set
  // for the current bit depth.
  uint32_t a = 0, c = 0;
  r = SAL_IMX568_ReadSensor(ctx, SAL_IMX568_REG_MIPI_TIMING_A, &a, kFn, __LINE__);
  if (r == GC_ERR_SUCCESS)
    r = SAL_IMX568_ReadSensor(ctx, SAL_IMX568_REG_MIPI_TIMING_C, &c, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The time one row occupies the link, from the data bits and not the storage bits.
  const float row_us =
      static_cast<float>(info.data_bits * d.Width.value) / SAL_IMX568_MIPI_BITS_PER_US;
  // Converts clock counts to microseconds. The product is formed in 32 bits before the conversion
  // to float, so readings up to 4294 fit.
  const float t_a = static_cast<float>(a * 1000000u) / SAL_IMX568_MIPI_TIMING_CLOCK;
  const float t_c = static_cast<float>(c * 1000000u) / SAL_IMX568_MIPI_TIMING_CLOCK;
  return Expect(SAL_MIPI_CX3_Configuration(ctx, SAL_IMX568_MIPI_CLOCK_HZ, SAL_IMX568_MIPI_LANES,
                                           row_us, d.SensorLinePeriod.value, t_a, t_c),
                kFn, __LINE__);
}
