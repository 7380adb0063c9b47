// The IMX675 start-up, sensor mode and register program, feature replay,
// line period, embedded leader, bridge timing and the line period a link
// bandwidth allows. See SAL_IMX675_Handlers.h.
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_IMX675_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "platform/kv_log.h"
#include "Layers/SAL/B/sal_imx675_program.gen.h"

// ---- data ----

namespace {

// One row says, for a bit depth, a binning class and a dual state, how few counts a line may have
// and how long they last. A row's key is the first three fields together, and the rest is what
// SAL_IMX675_LineTimingFor turns into a factor and a minimum.
struct LineTimingRow {
  uint32_t bit_depth;
  uint32_t binning_class;  // 0 any, 1 binning 1, 2 another binning
  uint32_t dual;           // 0 off, 1 mode 2
  uint32_t min_count;
  uint32_t factor_per_binning;
  float count_span_us;     // m / 74.25
};

// The macro passes the .def columns on in the field order of LineTimingRow, so the two must change
// together. The lookup takes the first row that matches, which makes row order matter if two rows
// ever overlap.
constexpr LineTimingRow kLineTiming[] = {
#define IMX675_LINE_TIMING_ROW(depth, binning, dual, m, f, us) {depth, binning, dual, m, f, us},
#include "Layers/SAL/B/sal_imx675_line_timing.def"
#undef IMX675_LINE_TIMING_ROW
};
static_assert(std::size(kLineTiming) == 6, "sal_imx675_line_timing.def must hold the 6 rows");

// Class 0 matches at once; otherwise the class and the binning must agree on whether they mean 1.
// With binning 2, class 1 gives true == false and fails, while class 2 gives false == false and
// matches, as it also does for binning 3 or 4.
[[nodiscard]] constexpr bool BinningMatches(uint32_t binning_class, uint32_t binning_vertical) {
  return binning_class == 0 || (binning_class == 1) == (binning_vertical == 1);
}

}  // namespace

// The same .def file is expanded twice, here with the mono filter and below with the colour one,
// so both tables hold the same binning and decimation rows in the same order. The filter id is
// filled in on the binning side and the decimation side of each entry.
#define IMX675_BIN_DEC_ROW(bv, bh, dv, dh) {bv, bh, SAL_IMX675_FILTER_MONO, dv, dh, SAL_IMX675_FILTER_MONO},
const BinDecEntry SAL_IMX675_BinDecMono[SAL_IMX675_BIN_DEC_ROWS] = {
#include "Layers/SAL/B/sal_imx675_bin_dec.def"
};
#undef IMX675_BIN_DEC_ROW
#define IMX675_BIN_DEC_ROW(bv, bh, dv, dh) \
  {bv, bh, SAL_IMX675_FILTER_COLOUR, dv, dh, SAL_IMX675_FILTER_COLOUR},
const BinDecEntry SAL_IMX675_BinDecColour[SAL_IMX675_BIN_DEC_ROWS] = {
#include "Layers/SAL/B/sal_imx675_bin_dec.def"
};
#undef IMX675_BIN_DEC_ROW

const SAL_KitProgram* SAL_IMX675_StartProgram() { return &IMX675_StartProgram; }
// Ties the row count of the generated program to the constant in the header, so a regenerated
// program of another length stops the build until both agree.
static_assert(std::size(IMX675_StartProgram_rows) == SAL_IMX675_PROGRAM_ROWS);

// Finds the timing for the current sensor settings by walking kLineTiming. It touches no context
// or register, so it can be called before anything is written to the sensor.
int32_t SAL_IMX675_LineTimingFor(uint32_t bit_depth, uint32_t binning_vertical, bool dual,
                                 SAL_IMX675_LineTiming* out) {
  if (out == nullptr) return GC_ERR_INVALID_PARAMETER;
  // A vertical binning of 0 is treated as 1, which keeps the factor below from becoming 0 and
  // later being used as a divisor.
  const uint32_t bv = binning_vertical != 0 ? binning_vertical : 1;
  for (const LineTimingRow& row : kLineTiming) {
    if (row.bit_depth != bit_depth || !BinningMatches(row.binning_class, bv) ||
        row.dual != (dual ? 1u : 0u)) {
      continue;
    }
    // The factor grows with the binning, and the minimum period grows with it. For illustration, a
    // row with min_count 297 spans 297 / 74.25 = 4 us; with factor_per_binning 1 and binning 2 the
    // factor is 2 and the minimum 8 us, while min_count stays 297.
    const uint32_t factor = row.factor_per_binning * bv;
    *out = {row.min_count, factor, static_cast<float>(factor) * row.count_span_us};
    return GC_ERR_SUCCESS;
  }
  // No row fits this combination; *out keeps whatever the caller had in it.
  return GC_ERR_INVALID_VALUE;
}

// ---- helpers ----

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX675_FILE;

// Ties the kit's result check to this file, so that the helpers and handlers below only pass the
// function name and line.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// A template because the slots take different value types, such as float, uint32_t or a float
// pointer; one form then covers the handler calls that take a single value.
template <typename Slot, typename Value>
[[nodiscard]] int32_t CallSlot(Slot slot, SAL_Context* ctx, Value value, const char* function, int line) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function, line);
}

// The guard of a handler that talks to the bridge or the sensor.
[[nodiscard]] int32_t GuardRegisters(SAL_Context* ctx, const char* function, int line) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = line, .needs_registers = true});
}

// One bridge request of one data byte.
[[nodiscard]] int32_t BridgeByte(SAL_Context* ctx, uint32_t request, uint8_t value, const char* function,
                   int line) {
  // The context and its DAL context are used without a test here, so the caller must have passed
  // GuardRegisters first.
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.WriteData == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The data pointer is the address of this function's own parameter, so the byte exists only
  // until the call returns.
  return Expect(dal->handlers.WriteData(dal, SAL_IMX675_UNIT_BRIDGE, request, &value, 1),
                function, line);
}

// One bridge request of a u32 (four bytes, low byte first).
[[nodiscard]] int32_t BridgeWord(SAL_Context* ctx, uint32_t request, uint32_t value, const char* function,
                   int line) {
  DAL_Context* dal = ctx->DAL_context;
  return Expect(dal->handlers.SetReg(dal, SAL_IMX675_UNIT_BRIDGE, request, value), function,
                line);
}

// Sends one register write through the SetSensorRegister slot rather than straight to the bridge,
// so a replaced slot takes effect here too. Values wider than a register have to be split by the
// caller, as the line period setter does.
[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function,
                    int line) {
  if (ctx->handlers.SetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return Expect(ctx->handlers.SetSensorRegister(ctx, address, value), function, line);
}

// The current format's table row, read through the GetPixelFormat slot; an
// id the table does not hold leaves every field 0.
[[nodiscard]] int32_t CurrentFormat(SAL_Context* ctx, pixel_format_info_t* info, const char* function,
                      int line) {
  *info = {};
  uint32_t format = 0;
  if (ctx->handlers.GetPixelFormat == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  const int32_t r = Expect(ctx->handlers.GetPixelFormat(ctx, &format), function, line);
  // The info was cleared before the slot was called, so a caller sees zeros, not old data, on this
  // return as well.
  if (r != GC_ERR_SUCCESS) return r;
  (void)ImageBuffer::GetPixelInfoFromFormat(format, info);
  return GC_ERR_SUCCESS;
}

// The device record of the bridge's back end; null on another back end.
USB_CX3_Device* BridgeDevice(SAL_Context* ctx) { return USB_CX3_DeviceOf(ctx->DAL_context); }

}  // namespace

// ---- start-up ----

int32_t SAL_IMX675_InitializeSpecificContext(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX675_InitializeSpecificContext";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_SpecContext& block = ctx->spec_contexts.spec_context4;
  // A rerun reuses the table it allocated before, zeroed again, so no line
  // or trigger setting survives a re-initialisation.
  if (block.ptr == nullptr || block.size < SAL_IMX675_LINE_TABLE_BYTES) {
    // The block is either null, which free accepts, or too small for the table; in both cases the
    // old memory is released before the pointer is replaced.
    std::free(block.ptr);
    // The size is stored as 0 until the allocation has been checked. If calloc fails, the block is
    // left as null with size 0, and the next run tries again instead of using a stale pointer.
    block = {std::calloc(1, SAL_IMX675_LINE_TABLE_BYTES), 0};
    if (block.ptr == nullptr) {
      KV_LOG(KV_DL_FATAL, "SAL_IMX675_InitializeAllCameraLines Error: Mempory allocation\n");
      return GC_ERR_OUT_OF_MEMORY;
    }
  } else {
    std::memset(block.ptr, 0, SAL_IMX675_LINE_TABLE_BYTES);
  }
  block.size = SAL_IMX675_LINE_TABLE_BYTES;
  return GC_ERR_SUCCESS;
}

// Brings up the camera in a fixed order: line table, I2C settings, bridge, a stopped sensor,
// limits and mode table, sensor program with feature replay, then lines and triggers. The first
// error ends the run, and steps already done are not undone.
int32_t SAL_IMX675_Initialize(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX675_Initialize";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_Initialize\n");
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  DAL_Context* dal = ctx->DAL_context;

  r = Expect(SAL_IMX675_InitializeSpecificContext(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // The sensor's I2C path, then the bridge's back end.
  dal->cx3_sensor_byte_swap = SAL_IMX675_I2C_BYTE_SWAP;
  dal->cx3_sensor_device_address = SAL_IMX675_I2C_DEVICE;
  dal->cx3_sensor_format = SAL_IMX675_I2C_ADDRESS_WIDTH;
  dal->cx3_sensor_data_width = SAL_IMX675_I2C_DATA_WIDTH;
  // The four I2C fields above are stored before this call, so the back end starts with the
  // sensor's address and widths in place.
  if (dal->handlers.Initialize == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  r = Expect(dal->handlers.Initialize(dal), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_MIPI_CX3_InitializeCommon(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // Sensor in standby with its master timing stopped, stream stopped.
  r = Expect(h.AcquisitionStop != nullptr ? h.AcquisitionStop(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn,
             __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  if (dal->handlers.DataStreamStopAcquisition == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  r = Expect(dal->handlers.DataStreamStopAcquisition(dal, 0), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // The value and the lower limit start out equal. They must be set before
  // SAL_IMX675_InitSensorMode, which passes this value to the line period setter; the setter then
  // replaces the lower limit with the one for the current depth, binning and dual state.
  d.SensorLinePeriod.value = SAL_IMX675_LINE_PERIOD_START_US;
  d.SensorLinePeriod.min = SAL_IMX675_LINE_PERIOD_START_US;
  d.SensorLinePeriod.max = SAL_IMX675_LINE_PERIOD_MAX_US;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = SAL_IMX675_BLACK_LEVEL_MAX;
  ctx->sensor_mode_count = SAL_IMX675_BIN_DEC_ROWS;
  // Both tables have the same number of rows, so the count above holds for either choice. A filter
  // value other than mono selects the colour table.
  ctx->sensor_mode_table = d.PixelColorFilter.value == SAL_IMX675_FILTER_MONO
                               ? SAL_IMX675_BinDecMono
                               : SAL_IMX675_BinDecColour;

  d.AcquisitionTimingMode.value = 0;
  r = CallSlot(h.SetAcquisitionTimingMode, ctx, 0u, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(h.SetAcquisitionMode, ctx, 2u, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // A nonzero flag skips the register program and the feature replay only; the line, trigger and
  // bridge steps after this block still run.
  if (ctx->sensor_init_disabled == 0) {
    r = Expect(SAL_IMX675_InitSensorMode(ctx, 0), kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_IMX675_SetFeaturesDefault(ctx), kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }

  r = Expect(SAL_IMX675_InitializeAllCameraLines(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The trigger set-up runs for 0 and then for 2; nothing is done for 1 here.
  r = Expect(SAL_IMX_MIPI_Common_InitializeTrigger(ctx, 0), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX_MIPI_Common_InitializeTrigger(ctx, 2), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = BridgeWord(ctx, SAL_IMX675_REQ_88, SAL_IMX675_REQ_88_VALUE, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  KV_LOG(KV_DL_TRACE, "SAL_IMX675_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---- sensor mode ----

int32_t SAL_IMX675_InitSensorMode(SAL_Context* ctx, uint32_t mode) {
  // Programs the bridge first, then the sensor, then the line period. The handler calls that
  // follow depend on the register program having run, so the order should be kept.
  static constexpr const char* kFn = "SAL_IMX675_InitSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_InitSensorMode: %d\n", static_cast<int>(mode));
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // The set-up request is sent with 0 first and with 1 last, so the lane and slave settings are
  // changed between the two. Keep new bridge settings inside that pair.
  const struct {
    uint32_t request;
    uint8_t value;
  } bridge_steps[] = {
      {SAL_IMX675_REQ_MIPI_SETUP, 0},
      {SAL_IMX675_REQ_MIPI_LANES, SAL_IMX675_MIPI_LANES_WORD},
      {SAL_IMX675_REQ_MIPI_81, 1},
      {SAL_IMX675_REQ_SLAVE_MODE, static_cast<uint8_t>(mode == 1 ? 1 : 0)},
      {SAL_IMX675_REQ_MIPI_SETUP, 1},
  };
  for (const auto& step : bridge_steps) {
    r = BridgeByte(ctx, step.request, step.value, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }

  r = Expect(SAL_Kit_RunProgram(ctx, SAL_IMX675_StartProgram(), 0, 0), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor gets 15 for any nonzero mode, whereas the bridge step above sends 1 for mode 1
  // alone. Mode 2 would thus give 0 on the bridge and 15 on the sensor.
  r = WriteSensor(ctx, SAL_IMX675_REG_SLAVE, mode != 0 ? 15 : 0, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // Runs after the program, so the line length registers end up with the period kept in the
  // definition, and the exposure, leader size and bridge timing are worked out again from it.
  r = CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, ctx->definition.SensorLinePeriod.value,
               kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // Recorded last, so a failure in an earlier step leaves the previous mode in the context.
  ctx->sensor_operating_mode = mode;
  return GC_ERR_SUCCESS;
}

// ---- feature replay ----

int32_t SAL_IMX675_SetFeaturesDefault(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX675_SetFeaturesDefault";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  // These four are read before the replay and written back after it, so the final fit starts from
  // the size and offsets on entry, whatever the handlers stored in between.
  const uint32_t width = d.Width.value;
  const uint32_t height = d.Height.value;
  const uint32_t offset_x = d.OffsetX.value;
  const uint32_t offset_y = d.OffsetY.value;

  // Each feature again with its stored value, in this order; a handler
  // reads the stored value when it is called, so earlier steps shape later
  // ones.
  int32_t r = GC_ERR_SUCCESS;
  // After the first failure the remaining steps do nothing and r keeps that first error, so one
  // test after the list is enough. The value is read from the definition when its step is reached,
  // not when the list starts.
  const auto step = [&](auto slot, auto value, int line) {
    if (r == GC_ERR_SUCCESS) r = CallSlot(slot, ctx, value, kFn, line);
  };
  step(h.SetExposureTime, d.ExposureTime.value, __LINE__);
  step(h.SetSensorLinePeriod, d.SensorLinePeriod.value, __LINE__);
  step(h.SetSensorBitDepth, d.SensorBitDepth.value, __LINE__);
  step(h.SetOffsetX, d.OffsetX.value, __LINE__);
  step(h.SetOffsetY, d.OffsetY.value, __LINE__);
  step(h.SetTestPattern, d.TestPattern.value, __LINE__);
  step(h.SetGain, d.Gain.value, __LINE__);
  step(h.SetReverseX, d.ReverseX.value, __LINE__);
  step(h.SetReverseY, d.ReverseY.value, __LINE__);
  step(h.SetBinningSelector, d.BinningSelector.value, __LINE__);
  step(h.SetBinningHorizontalPattern, d.BinningHorizontalPattern.value, __LINE__);
  step(h.SetBinningVerticalPattern, d.BinningVerticalPattern.value, __LINE__);
  step(h.SetBinningVertical, d.BinningVertical.value, __LINE__);
  step(h.SetBinningHorizontal, d.BinningHorizontal.value, __LINE__);
  step(h.SetDualADCMode, d.DualADCMode.value, __LINE__);
  step(h.SetDualADCGainRatio, d.DualADCGainRatio.value, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  d.Width.value = width;
  d.Height.value = height;
  d.OffsetX.value = offset_x;
  d.OffsetY.value = offset_y;
  // The fit comes after the binning and dual ADC steps, so it works with their final settings; the
  // size is sent and the payload updated only once it has succeeded.
  r = Expect(SAL_IMX675_FitImageResolution(ctx, d.Width.value, d.Height.value), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX675_SetWidthAndHeight(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The offsets were already applied near the top of the list, but before binning and the final
  // size were set. They are sent again with the values saved on entry, and r is still a success
  // here, so both steps can run.
  step(h.SetOffsetX, offset_x, __LINE__);
  step(h.SetOffsetY, offset_y, __LINE__);
  return r;
}

// ---- line period ----

int32_t SAL_IMX675_SetSensorLinePeriod(SAL_Context* ctx, float line_period_us) {
  // Turns the requested period into a whole number of counts, writes that to the sensor, and then
  // updates what depends on it: exposure, leader size and bridge timing. The period that results
  // is usually not exactly the one asked for.
  static constexpr const char* kFn = "SAL_IMX675_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX675_SetSensorLinePeriod: %f\n", line_period_us);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  pixel_format_info_t info;
  int32_t r = CurrentFormat(ctx, &info, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  float x = line_period_us;
  // This compares with the limit stored by an earlier call or by start-up; the limit for the
  // present settings is looked up further down.
  if (x < d.SensorLinePeriod.min) {
    x = d.SensorLinePeriod.min;
    KV_LOG(KV_DL_WARNING, "SAL_IMX675_SetSensorLinePeriod Warning: line period limited by min %f\n",
           x);
  }
  // The check sees the raised value, not the caller's original one.
  r = CallSlot(h.IsSensorLinePeriod_Settable, ctx, x, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  SAL_IMX675_LineTiming timing{};
  if (SAL_IMX675_LineTimingFor(d.SensorBitDepth.value, d.BinningVertical.value,
                               SAL_IMX675_IsDual(ctx), &timing) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_SetSensorLinePeriod ERROR: unsupported sensor bit depth: %d\n",
           static_cast<int>(d.SensorBitDepth.value));
    return GC_ERR_INVALID_VALUE;
  }
  d.SensorLinePeriod.min = timing.minimum_us;
  const float factor = static_cast<float>(timing.factor);
  // The cast drops the fraction: a quotient of 1000.7 gives 1000 counts, so the period is rounded
  // down. At or below the minimum the row's own count is taken directly, which avoids a division
  // that could come out one count short.
  const uint32_t count = x > timing.minimum_us
                             ? static_cast<uint32_t>(x / (factor * SAL_IMX675_COUNT_US))
                             : timing.min_count;
  // Computed back from the whole count, so the definition holds the period the sensor is given
  // instead of the request.
  const float period = static_cast<float>(count) * SAL_IMX675_COUNT_US * factor;
  d.SensorLinePeriod.value = period;
  d.PreciseLinePeriod.value = period;

  // The count goes out low byte first over two neighbouring registers: 750 is 0x02EE, so 0xEE goes
  // here and 0x02 to the next address. Bits above the sixteenth are not sent.
  r = WriteSensor(ctx, SAL_IMX675_REG_HMAX, count & 0xFF, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX675_REG_HMAX + 1, (count >> 8) & 0xFF, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // The exposure limits follow the line period; the exposure is re-applied
  // within them.
  float bound = 0.0f;
  r = CallSlot(h.GetExposureTime_Min, ctx, &bound, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(h.GetExposureTime_Max, ctx, &bound, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // A shorter line period can lower the longest exposure, so the stored exposure is cut to the
  // maximum before it is sent again. Only the upper end is handled here.
  if (d.ExposureTime.value > d.ExposureTime.max) d.ExposureTime.value = d.ExposureTime.max;
  r = CallSlot(h.SetExposureTime, ctx, d.ExposureTime.value, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  r = Expect(SAL_IMX675_UpdateEmbeddedLeaderSize(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // Comes last because it reads the line period stored above.
  return Expect(SAL_IMX675_Update_MIPI_Configuration(ctx), kFn, __LINE__);
}

// ---- embedded leader and bridge timing ----

int32_t SAL_IMX675_UpdateEmbeddedLeaderSize(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX675_UpdateEmbeddedLeaderSize";
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  pixel_format_info_t info;
  r = CurrentFormat(ctx, &info, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  USB_CX3_Device* dev = BridgeDevice(ctx);
  // On a back end other than this bridge there is no device record to fill. The error also ends
  // SAL_IMX675_SetSensorLinePeriod, which calls this after its register writes.
  if (dev == nullptr) return GC_ERR_NOT_IMPLEMENTED;

  const bool dual = SAL_IMX675_IsDual(ctx);
  // Dual mode adds 16 pixels to each row. The same number goes into the device record, the header
  // size and the DAL context, and these must stay equal.
  const uint32_t extra = dual ? 16u : 0u;
  dev->extra_pixels_per_row = extra;
  // Two pixels' worth of data bits: 24 for a 12-bit format, and 0 when dual mode is off.
  dev->imx675_embedded_offset = dual ? 2u * info.data_bits : 0u;
  // Multiplies out the bits of all embedded lines before dividing by 8, so packed formats lose
  // nothing per pixel. With width 1920, dual on, 12 storage bits and one embedded line this is
  // 1936 * 12 / 8 = 2904 bytes.
  dev->header_bytes = (ctx->definition.Width.value + extra) * info.storage_bits *
                      SAL_IMX675_EmbeddedLines(ctx) / 8;
  ctx->DAL_context->cx3_imx675_line_adjustment = extra;
  return GC_ERR_SUCCESS;
}

// Collects the timing the bridge needs from three places: the sensor's registers, the image width
// and format, and the stored line period. Changing any of these calls for another run.
int32_t SAL_IMX675_Update_MIPI_Configuration(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX675_Update_MIPI_Configuration";
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  pixel_format_info_t info;
  r = CurrentFormat(ctx, &info, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->handlers.GetSensorRegister == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // Both timing values are read back from the sensor, so the bridge set-up follows what the
  // registers hold at this moment.
  uint32_t timing_a = 0;
  r = Expect(ctx->handlers.GetSensorRegister(ctx, SAL_IMX675_REG_MIPI_TIMING_A, &timing_a), kFn,
             __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t timing_b = 0;
  r = Expect(ctx->handlers.GetSensorRegister(ctx, SAL_IMX675_REG_MIPI_TIMING_B, &timing_b), kFn,
             __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t extra = SAL_IMX675_ExtraPixels(ctx);
  // How long one row takes on the link. It uses data_bits, the bits a pixel really carries,
  // whereas the leader size above uses storage_bits.
  const float mipi_line_us = static_cast<float>((d.Width.value + extra) * info.data_bits /
                                                SAL_IMX675_MIPI_BITS_PER_US);
  // In dual mode the bridge is given half the stored period, so 20 us becomes 10 us; the
  // definition itself is not changed.
  const float line_us =
      SAL_IMX675_IsDual(ctx) ? d.SensorLinePeriod.value / 2.0f : d.SensorLinePeriod.value;
  // The constant 1000000.0 makes the product a double; as a 32-bit integer it would overflow from
  // 4295 clocks on.
  const auto to_us = [](uint32_t clocks) {
    return static_cast<float>(clocks * 1000000.0 / SAL_IMX675_MIPI_TIMING_CLOCK_KHZ);
  };
  return Expect(SAL_MIPI_CX3_Configuration(ctx, SAL_IMX675_MIPI_CLOCK_HZ, SAL_IMX675_MIPI_LANES,
                                           mipi_line_us, line_us, to_us(timing_a),
                                           to_us(timing_b)),
                kFn, __LINE__);
}

// ---- line period from a link bandwidth ----

int32_t SAL_IMX675_Calculate_line_period_from_bandwidth_bps(SAL_Context* ctx,
                                                            float* line_period_us,
                                                            uint64_t bytes_per_second) {
  // Works out the line period at which a full frame just fits the given bandwidth. Despite the
  // ending of the name, the rate is in bytes per second, which is why the frame size is turned
  // from bits into bytes.
  static constexpr const char* kFn = "SAL_IMX675_Calculate_line_period_from_bandwidth_bps";
  const int32_t r = SAL_Kit_Guard(kFile, ctx,
                                  {.function = kFn,
                                   .line_ctx = __LINE__,
                                   .output_name = "calculated_line_period_us",
                                   .output = line_period_us,
                                   .line_output = __LINE__,
                                   .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  // The format comes from the definition here, not from the GetPixelFormat slot. If the id is not
  // in the table, the cleared info gives 0 bits and the result is 0.
  pixel_format_info_t info{};
  (void)ImageBuffer::GetPixelInfoFromFormat(d.PixelFormat.value, &info);
  // Embedded lines take up bandwidth like image lines, so they count both in the frame size and in
  // the division at the end.
  const uint32_t lines = d.Height.value + SAL_IMX675_EmbeddedLines(ctx);
  // The product is formed in 32 bits, so a frame must stay below 2^32 bits, which is 512 MiB.
  const uint32_t frame_bits = d.Width.value * info.storage_bits * lines;
  // Single precision at every step, in this order.
  float period = static_cast<float>(frame_bits * 0.125);
  // Scales seconds to microseconds before the rate is divided out. As an example, 1920 pixels of
  // 16 bits make 3840 bytes a line; at 384,000,000 bytes per second the result is 10 us, whatever
  // the number of lines.
  period = period * 1000000.0f;
  period = period / static_cast<float>(bytes_per_second);
  period = period / static_cast<float>(lines);
  *line_period_us = period;
  // The result is only handed back: it is neither held to the SensorLinePeriod limits nor stored,
  // so the caller still has to pass it to the setter.
  return GC_ERR_SUCCESS;
}
