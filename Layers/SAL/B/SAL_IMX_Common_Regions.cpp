// The vertical window of the IMX common handlers: the single-region height
// and offset, and the multi-region form (RegionSelector available) with its
// region table in ctx->regions[0..7], written whole into the sensor's region
// slots by SAL_IMX_Common_UpdateROIs.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"

namespace {

// Identity that the failure forms below are given with each function name and quoted line.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX_Common"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineIsOffsetCtx = 171;
constexpr int kLineIsOffsetStep = 181;
constexpr int kLineIsHeightCtx = 186;
constexpr int kLineIsHeightStep = 196;
constexpr int kLineOffsetCtx = 201;
constexpr int kLineOffsetSettable = 204;
// Quoted both for the overlap check and for the table rewrite in SAL_IMX_Common_SetOffsetY, so a
// failure carrying it can come from either step. kLineHeightRegion serves SetHeight the same way.
constexpr int kLineOffsetRegion = 216;
constexpr int kLineOffsetWrite = 130;
constexpr int kLineOffsetUpdate = 136;
constexpr int kLineHeightCtx = 224;
constexpr int kLineHeightSettable = 227;
constexpr int kLineHeightRegion = 239;
constexpr int kLineHeightWrite = 146;
constexpr int kLineHeightUpdate = 154;
constexpr int kLineHeightExposure = 162;
constexpr int kLineValidCtx = 252;
constexpr int kLineUpdateCtx = 277;
constexpr int kLineUpdateClear = 284;
constexpr int kLineUpdateSlot = 306;
constexpr int kLineUpdateEnable = 311;
constexpr int kLineUpdateHeight = 326;
constexpr int kLineUpdateDimensions = 329;
constexpr int kLineSelectorCtx = 344;
constexpr int kLineModeCtx = 359;
constexpr int kLineModeValid = 371;
constexpr int kLineModeUpdate = 392;
constexpr int kLineGetHeightCtx = 399;
constexpr int kLineGetHeightOut = 400;
constexpr int kLineGetOffsetCtx = 410;
constexpr int kLineGetOffsetOut = 412;
constexpr int kLineGetModeCtx = 423;
constexpr int kLineGetModeOut = 425;
constexpr int kLineTotalCtx = 436;
constexpr int kLineTotalOut = 437;

// Region slots and regions of the multi-region form.
constexpr uint32_t kRegions = 8;
constexpr uint32_t kSlotStride = 8;       // slot k's registers at +8k
constexpr uint32_t kSlotsPerEnable = 4;   // slots 0-3 in type 9, 4-7 in type 10
// Active regions that the short interval shutter takes.
constexpr uint32_t kShortIntervalRegions = 4;
// The image height of the X4G3 board's camera logic.
constexpr uint32_t kInterfaceX4G3 = 8;
constexpr uint32_t kRegImageHeight = 121;
// DualADCMode value at which UpdateROIs writes the image height to the camera register shifted
// left by one.
constexpr uint32_t kDualAdcStacked = 2;

// Hands a step's result to SAL_Kit_Expect with the handler's name and quoted line. Callers compare
// what comes back with GC_ERR_SUCCESS and leave at the first other code, so the order of the steps
// decides what has been written by then.
[[nodiscard]] int32_t Step(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Chooses between the two forms by whether the selector feature is available, not by how many
// regions are active. A camera with only region 0 switched on still goes through the region table.
[[nodiscard]] bool MultiRegion(const SAL_Context& ctx) { return ctx.definition.RegionSelector.available != 0; }

// Availability alone decides whether the short-interval copies are written. Whether their enable
// bits are set also depends on ShortIntervalShutterMode.value, see UpdateROIs.
[[nodiscard]] bool ShortIntervalAvailable(const SAL_Context& ctx) {
  return ctx.definition.ShortIntervalShutterMode.available != 0;
}

// The region that RegionSelector selects; null past the eighth.
SAL_RegionRow* SelectedRegion(SAL_Context* ctx) {
  // The bound keeps the index inside ctx->regions whatever the definition holds. Callers must test
  // for null, and the handlers here answer it with GC_ERR_INVALID_VALUE.
  const uint32_t sel = ctx->definition.RegionSelector.value;
  return sel < kRegions ? &ctx->regions[sel] : nullptr;
}

// The sensor's first row of a window of height h that starts at image row y:
// rows count from the bottom unless the readout is reversed vertically.
[[nodiscard]] uint32_t SensorRow(const SAL_Context& ctx, uint32_t h, uint32_t y) {
  // With HeightMax 3000, a window of 1000 rows at image row 200 starts at sensor row 3000 - 1000 -
  // 200 = 1800, or at 200 when ReverseY is 1. The subtraction is unsigned, so h + y must not
  // exceed HeightMax or the row wraps to a huge value.
  const SAL_CameraDefinition& d = ctx.definition;
  return d.ReverseY.value == 1 ? y : d.HeightMax.value - h - y;
}

// One sensor register of the table's value type, slot k.
[[nodiscard]] int32_t WriteSlot(SAL_Context* ctx, uint32_t type, uint32_t k, uint32_t value) {
  // The table holds the address for slot 0 only. Slot 2, for example, lies 16 above it.
  return SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, type) + kSlotStride * k, value);
}

// Sets bit in the sensor register of the table's value type.
[[nodiscard]] int32_t SetSensorBit(SAL_Context* ctx, uint32_t type, uint32_t bit) {
  // Read-modify-write, because several slots share one enable register and the bits set for
  // earlier slots have to survive. Stale bits survive too, which is why UpdateROIs zeroes the
  // enable registers before the first call.
  const uint32_t address = GetSSV(ctx, type);
  uint32_t value = 0;
  const int32_t r = SAL_Kit_ReadSensorRegister(ctx, address, &value);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_WriteSensorRegister(ctx, address, (value | bit) & 0xFF);
}

// Slot k := height and sensor row of one region, the short-interval copies
// too where the sensor has them.
[[nodiscard]] int32_t WriteRegionSlot(SAL_Context* ctx, uint32_t k, uint32_t h, uint32_t row) {
  // Height and row are each split into a low byte and five high bits, 13 bits together, so 8191 is
  // the largest value that fits. A height of 1500 (0x5DC) becomes 0xDC and 0x05.
  const uint32_t values[4] = {h & 0xFF, (h >> 8) & 0x1F, row & 0xFF, (row >> 8) & 0x1F};
  for (uint32_t i = 0; i < 4; ++i) {
    // Adding i to the value type relies on the enum listing height low, height high, offset low
    // and offset high consecutively, in the order of values[]. The short-interval types repeat
    // that order from IMX_SSV_SIS_HEIGHT_LOW.
    const int32_t r = WriteSlot(ctx, IMX_SSV_REGION_HEIGHT_LOW + i, k, values[i]);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The copies follow the main slot even while the short interval shutter is switched off.
  if (!ShortIntervalAvailable(*ctx)) return GC_ERR_SUCCESS;
  for (uint32_t i = 0; i < 4; ++i) {
    const int32_t r = WriteSlot(ctx, IMX_SSV_SIS_HEIGHT_LOW + i, k, values[i]);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// Sends the stored exposure time through the installed SetExposureTime handler once more. It is
// the last step of both forms of SetHeight, when the new height is already stored and written.
[[nodiscard]] int32_t SetExposureAgain(SAL_Context* ctx) {
  return SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value);
}

// Single-region form: the window's registers from OffsetY and Height.
[[nodiscard]] int32_t SetSingleOffsetY(SAL_Context* ctx, uint32_t offset, const char* fn) {
  SAL_CameraDefinition& d = ctx->definition;
  // Stored before the register writes, so a failed write leaves the new offset in the definition.
  d.OffsetY.value = offset;
  // Uses the stored height, so SetSingleHeight has to store its new value before it gets here.
  // With HeightMax 3000, Height 1000 and offset 300 the row is 1700 (0x6A4), written as 0xA4 and
  // 0x06.
  const uint32_t row = SensorRow(*ctx, d.Height.value, offset);
  int32_t r = Step(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_REGION_OFFSET_LOW),
                                               row & 0xFF),
                   fn, kLineOffsetWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_REGION_OFFSET_HIGH),
                                       (row >> 8) & 0x0F),
           fn, kLineOffsetWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // Moving the window does not change the image size, so unlike SetSingleHeight this form leaves
  // the stream image size alone.
  r = Step(SAL_Common_UpdateDimensionsMAxRanges(ctx), fn, kLineOffsetUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(SAL_Common_UpdateAPIHeaderDat(ctx), fn, kLineOffsetUpdate);
}

[[nodiscard]] int32_t SetSingleHeight(SAL_Context* ctx, uint32_t height, const char* fn) {
  SAL_CameraDefinition& d = ctx->definition;
  // Has to precede the SetOffsetY call below: the common handlers take the height from the
  // definition, both to check the window and to mirror the row. With HeightMax 3000 and offset
  // 200, shrinking the height from 1000 to 800 moves the sensor row from 1800 to 2000 although the
  // offset stays the same.
  d.Height.value = height;
  int32_t r = Step(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_REGION_HEIGHT_LOW),
                                               height & 0xFF),
                   fn, kLineHeightWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_REGION_HEIGHT_HIGH),
                                       (height >> 8) & 0x1F),
           fn, kLineHeightWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // The mirrored offset depends on the height.
  r = Step(SAL_Kit_CallSlot(ctx->handlers.SetOffsetY, ctx, d.OffsetY.value), fn,
           kLineHeightUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  // The derived values are refreshed only after the height and the offset registers have both been
  // written.
  r = Step(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), fn, kLineHeightUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_Common_UpdateStreamImageSize(ctx), fn, kLineHeightUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_Common_UpdateAPIHeaderDat(ctx), fn, kLineHeightUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(SetExposureAgain(ctx), fn, kLineHeightExposure);
}

}  // namespace

// ---- single region and the settable checks ----

int32_t SAL_IMX_Common_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset) {
  static const char* const kFunc = "SAL_IMX_Common_IsOffsetY_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineIsOffsetCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  // In the multi-region form Height.value is the sum of the active regions, so the selected
  // region's own height is the one to check against the new offset.
  uint32_t height = d.Height.value;
  if (MultiRegion(*ctx)) {
    const SAL_RegionRow* region = SelectedRegion(ctx);
    if (region == nullptr) return GC_ERR_INVALID_VALUE;
    height = region->height;
  }
  return Step(SAL_Common_IsROIValid(ctx, d.Width.value, height, d.OffsetX.value, offset,
                                    d.PixelFormat.value),
              kFunc, kLineIsOffsetStep);
}

// Counterpart of the offset check: the new height is paired with the offset it will be used with.
// In the multi-region form OffsetY.value belongs to region 0, so the selected region's offset
// replaces it.
int32_t SAL_IMX_Common_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  static const char* const kFunc = "SAL_IMX_Common_IsHeight_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineIsHeightCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t offset = d.OffsetY.value;
  if (MultiRegion(*ctx)) {
    const SAL_RegionRow* region = SelectedRegion(ctx);
    if (region == nullptr) return GC_ERR_INVALID_VALUE;
    offset = region->offset_y;
  }
  return Step(SAL_Common_IsROIValid(ctx, d.Width.value, height, d.OffsetX.value, offset,
                                    d.PixelFormat.value),
              kFunc, kLineIsHeightStep);
}

int32_t SAL_IMX_Common_SetOffsetY(SAL_Context* ctx, uint32_t offset) {
  static const char* const kFunc = "SAL_IMX_Common_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineOffsetCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_SetOffsetY %d\n", static_cast<int>(offset));
  // The check goes through the handler slot, so a sensor file that installs its own rule has it
  // applied here as well.
  int32_t r = Step(SAL_Kit_CallSlot(ctx->handlers.IsOffsetY_Settable, ctx, offset), kFunc,
                   kLineOffsetSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // The single-region form leaves here, before the acquisition check, so that check applies to the
  // region table only.
  if (!MultiRegion(*ctx)) return SetSingleOffsetY(ctx, offset, kFunc);

  // UpdateROIs clears all slots and enable bits before it fills them again, so the table is not
  // rewritten during acquisition.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common_SetOffsetY ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  // Checked with the candidate offset while the table still holds the old one, so a refused
  // overlap changes nothing. An inactive region passes whatever its position, and is checked when
  // SetRegionMode switches it on.
  r = Step(SAL_IMX_Common_AreMultipleROIs_Valid(ctx, ctx->definition.RegionSelector.value,
                                                region->height, offset, region->mode),
           kFunc, kLineOffsetRegion);
  if (r != GC_ERR_SUCCESS) return r;
  region->offset_y = offset;
  // Rewrites the whole table even if the selected region is inactive. In that case the active
  // slots receive the same values again.
  return Step(SAL_IMX_Common_UpdateROIs(ctx), kFunc, kLineOffsetRegion);
}

// Same course as SetOffsetY: settable check, then either the single window or the selected region
// with its overlap check and table rewrite. A height change additionally re-applies the exposure
// at the end.
int32_t SAL_IMX_Common_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFunc = "SAL_IMX_Common_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHeightCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_SetHeight %d\n", static_cast<int>(height));
  int32_t r = Step(SAL_Kit_CallSlot(ctx->handlers.IsHeight_Settable, ctx, height), kFunc,
                   kLineHeightSettable);
  if (r != GC_ERR_SUCCESS) return r;
  if (!MultiRegion(*ctx)) return SetSingleHeight(ctx, height, kFunc);

  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common_SetHeight ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  // The new height is tested against the region's stored offset and enters the table only on
  // success.
  r = Step(SAL_IMX_Common_AreMultipleROIs_Valid(ctx, ctx->definition.RegionSelector.value, height,
                                                region->offset_y, region->mode),
           kFunc, kLineHeightRegion);
  if (r != GC_ERR_SUCCESS) return r;
  region->height = height;
  r = Step(SAL_IMX_Common_UpdateROIs(ctx), kFunc, kLineHeightRegion);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(SetExposureAgain(ctx), kFunc, kLineHeightExposure);
}

// ---- the region table ----

int32_t SAL_IMX_Common_AreMultipleROIs_Valid(SAL_Context* ctx, uint32_t region, uint32_t height,
                                             uint32_t offset_y, uint8_t region_mode) {
  static const char* const kFunc = "SAL_IMX_Common_AreMultipleROIs_Valid";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineValidCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_AreMultipleROIs_Valid\n");
  // Inactive regions take up no rows, so they may hold positions that overlap others.
  if (region_mode == 0) return GC_ERR_SUCCESS;
  // Active regions stack top to bottom in index order; they may touch.
  const uint64_t start = offset_y;
  // Formed in 64 bits, so a large offset plus height cannot wrap around and pass as a small end
  // row.
  const uint64_t end = start + height;
  for (uint32_t i = 0; i < kRegions; ++i) {
    const SAL_RegionRow& other = ctx->regions[i];
    // The region's own row is skipped because the arguments replace it. Its old position must not
    // count against the new one.
    if (i == region || other.mode == 0) continue;
    // Lower indices must end at or before the start, higher ones must begin at or after the end.
    // For region 1 at offset 1000 with height 500, a region 0 ending at 1000 fits, a region 2
    // starting at 1500 fits, and one starting at 1499 is refused. Regions that do not overlap but
    // stand in the wrong index order are refused too.
    const bool fits = i < region
                          ? start >= static_cast<uint64_t>(other.offset_y) + other.height
                          : end <= other.offset_y;
    if (!fits) {
      KV_LOG(KV_DL_FATAL,
             "SAL_IMX_Common_AreMultipleROIs_Valid ERROR: current region %d overlaps with "
             "region %d\n",
             static_cast<int>(region), static_cast<int>(i));
      return GC_ERR_ACCESS_DENIED;
    }
  }
  return GC_ERR_SUCCESS;
}

// Rebuilds the sensor's slots from ctx->regions and then derives the overall image height and
// offset from the active rows. Callers change the table first and call this afterwards. A failure
// part way leaves the sensor with the slots written so far.
int32_t SAL_IMX_Common_UpdateROIs(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX_Common_UpdateROIs";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineUpdateCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_UpdateROIs\n");
  SAL_CameraDefinition& d = ctx->definition;
  const bool short_interval = ShortIntervalAvailable(*ctx);

  // Every slot and enable bit cleared first.
  for (uint32_t k = 0; k < kRegions; ++k) {
    // Active regions are packed into the lowest slots, so after a region is switched off the last
    // slot used before would otherwise keep its old window.
    int32_t r = Step(WriteRegionSlot(ctx, k, 0, 0), kFunc, kLineUpdateClear);
    if (r != GC_ERR_SUCCESS) return r;
  }
  int32_t r = Step(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_REGION_ENABLE_LOW), 0),
                   kFunc, kLineUpdateClear);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_REGION_ENABLE_HIGH), 0), kFunc,
           kLineUpdateClear);
  if (r != GC_ERR_SUCCESS) return r;
  if (short_interval) {
    r = Step(SAL_Kit_WriteSensorRegister(ctx, GetSSV(ctx, IMX_SSV_SIS_ENABLE), 0), kFunc,
             kLineUpdateClear);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The active region with the highest index takes slot 0.
  uint32_t slot = 0;
  // The slot number counts active regions only and is independent of the region index. With
  // regions 0, 2 and 5 active, region 5 takes slot 0, region 2 slot 1 and region 0 slot 2.
  uint32_t total = 0;
  // The decrement inside the test lets the unsigned index run from 7 down to 0 and stop there.
  for (uint32_t i = kRegions; i-- > 0;) {
    const SAL_RegionRow& region = ctx->regions[i];
    if (region.mode == 0) continue;
    // Without vertical reversal the region lowest in the image has the smallest sensor row, so
    // going down the indices fills the slots in ascending row order. With HeightMax 3000, region 1
    // at offset 1000 and height 500 gets row 1500 in slot 0, and region 0 at offset 0 and height
    // 1000 gets row 2000 in slot 1.
    const uint32_t row = SensorRow(*ctx, region.height, region.offset_y);
    r = Step(WriteRegionSlot(ctx, slot, region.height, row), kFunc, kLineUpdateSlot);
    if (r != GC_ERR_SUCCESS) return r;
    // Each slot owns the odd bit of a two-bit pair: slots 0 to 3 give 0x02, 0x08, 0x20 and 0x80.
    // The mask starts over for slot 4, which gives 0x02 again in the second enable register.
    const uint32_t bit = 1u << ((2 * slot + 1) & 7);
    const uint32_t enable =
        slot < kSlotsPerEnable ? IMX_SSV_REGION_ENABLE_LOW : IMX_SSV_REGION_ENABLE_HIGH;
    r = Step(SetSensorBit(ctx, enable, bit), kFunc, kLineUpdateEnable);
    if (r != GC_ERR_SUCCESS) return r;
    // There is only one short-interval enable register, so a fifth slot would fall on the bit of
    // slot 0. SetRegionMode therefore limits the active regions to four while this mode is on.
    if (short_interval && d.ShortIntervalShutterMode.value == 1) {
      r = Step(SetSensorBit(ctx, IMX_SSV_SIS_ENABLE, bit), kFunc, kLineUpdateEnable);
      if (r != GC_ERR_SUCCESS) return r;
    }
    total += region.height;
    ++slot;
  }

  // The regions are output as one image, so its height is the sum of the active heights: 1000 and
  // 500 rows give 1500, whatever gap lies between them.
  d.Height.value = total;
  d.OffsetY.value = ctx->regions[0].offset_y;
  if (DAL_GetAttrInterfaceType(ctx->DAL_context) == kInterfaceX4G3) {
    // Masking to 15 bits before the shift keeps the doubled height within 16 bits. A total of 1500
    // is written as 3000 in that mode and as 1500 otherwise.
    const uint32_t word = d.DualADCMode.value == kDualAdcStacked ? (d.Height.value & 0x7FFF) << 1
                                                                 : d.Height.value & 0xFFFF;
    r = Step(SAL_Kit_WriteCameraRegister(ctx, kRegImageHeight, word), kFunc, kLineUpdateHeight);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Step(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFunc, kLineUpdateDimensions);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_Common_UpdateStreamImageSize(ctx), kFunc, kLineUpdateDimensions);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_Common_UpdateAPIHeaderDat(ctx), kFunc, kLineUpdateDimensions);
  if (r != GC_ERR_SUCCESS) return r;
  // The combined window is checked last, with the sensor and the definition already updated. An
  // error here reports the result but does not restore the previous table.
  return Step(SAL_Common_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value,
                                    d.OffsetY.value, d.PixelFormat.value),
              kFunc, kLineUpdateDimensions);
}

// ---- region selection and switching ----

int32_t SAL_IMX_Common_SetRegionSelector(SAL_Context* ctx, uint32_t value) {
  static const char* const kFunc = "SAL_IMX_Common_SetRegionSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSelectorCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_SetRegionSelector\n");
  if (value >= kRegions) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX_Common_SetRegionSelector Error: Invalid region selected (expected value: "
           "0-%d, received value: %d)\n",
           static_cast<int>(kRegions - 1), static_cast<int>(value));
    return GC_ERR_INVALID_VALUE;
  }
  // Only the selection changes and no register is written. The height, offset and mode handlers of
  // the multi-region form act on this region from now on.
  ctx->definition.RegionSelector.value = value;
  return GC_ERR_SUCCESS;
}

// Switches the selected region on or off and rewrites the sensor table. The height and offset
// stored for a region are kept while it is off, so switching it on again brings back the same
// window if it still fits.
int32_t SAL_IMX_Common_SetRegionMode(SAL_Context* ctx, uint32_t on) {
  static const char* const kFunc = "SAL_IMX_Common_SetRegionMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineModeCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_SetRegionMode\n");
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common_SetRegionMode ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  const uint32_t sel = ctx->definition.RegionSelector.value;
  if (on != 0) {
    // Mode 1 is passed instead of the stored mode, since the check accepts an inactive region
    // without looking at its position.
    const int32_t r = SAL_IMX_Common_AreMultipleROIs_Valid(ctx, sel, region->height,
                                                           region->offset_y, 1);
    if (r != GC_ERR_SUCCESS) return Step(r, kFunc, kLineModeValid);
    // Set before the count so that the region being switched on is included. The limit check below
    // takes it back when there are too many.
    region->mode = 1;
    uint32_t active = 0;
    for (uint32_t i = 0; i < kRegions; ++i) active += ctx->regions[i].mode != 0 ? 1 : 0;
    if (ctx->definition.ShortIntervalShutterMode.value == 1 && active > kShortIntervalRegions) {
      region->mode = 0;
      KV_LOG(KV_DL_FATAL,
             "SAL_IMX_Common_SetRegionMode ERROR: Short Interval Shutter supports maximum of %d "
             "active regions\n",
             static_cast<int>(kShortIntervalRegions));
      return KVGC_ERR_NOT_SUPPORTED;
    }
  } else {
    // Region 0 supplies the overall OffsetY in UpdateROIs, and keeping it on means the table has
    // at least one active row.
    if (sel == 0) {
      KV_LOG(KV_DL_FATAL,
             "SAL_IMX_Common_SetRegionMode ERROR: unable to disable region 0. It has to be "
             "always active.\n");
      return GC_ERR_ACCESS_DENIED;
    }
    region->mode = 0;
  }
  return Step(SAL_IMX_Common_UpdateROIs(ctx), kFunc, kLineModeUpdate);
}

// ---- getters of the selected region ----

int32_t SAL_IMX_Common_GetHeight(SAL_Context* ctx, uint32_t* height) {
  static const char* const kFunc = "SAL_IMX_Common_GetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGetHeightCtx);
  if (height == nullptr) return SAL_Kit_ArgumentZero(kFile, "height", kFunc, kLineGetHeightOut);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_GetHeight\n");
  const SAL_RegionRow* region = SelectedRegion(ctx);
  // The value comes from the table and not from the sensor, and it is reported for an inactive
  // region as well.
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  *height = region->height;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX_Common_GetOffsetY(SAL_Context* ctx, uint32_t* offset_y) {
  static const char* const kFunc = "SAL_IMX_Common_GetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGetOffsetCtx);
  if (offset_y == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "offset_y", kFunc, kLineGetOffsetOut);
  }
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_GetOffsetY\n");
  // Gives the offset in image rows as the caller set it, not the mirrored sensor row that was
  // written to the slot.
  const SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  *offset_y = region->offset_y;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX_Common_GetRegionMode(SAL_Context* ctx, uint32_t* region_mode) {
  static const char* const kFunc = "SAL_IMX_Common_GetRegionMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGetModeCtx);
  if (region_mode == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "region_mode", kFunc, kLineGetModeOut);
  }
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_GetRegionMode\n");
  const SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  *region_mode = region->mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX_Common_GetHeightTotal(SAL_Context* ctx, uint32_t* height) {
  static const char* const kFunc = "SAL_IMX_Common_GetHeightTotal";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineTotalCtx);
  if (height == nullptr) return SAL_Kit_ArgumentZero(kFile, "height", kFunc, kLineTotalOut);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_Common_GetHeightTotal\n");
  // Added up from the table on each call, by the same rule with which UpdateROIs sets
  // Height.value. The selected region plays no part, and the total is 0 when no region is active.
  uint32_t total = 0;
  for (uint32_t i = 0; i < kRegions; ++i) {
    if (ctx->regions[i].mode != 0) total += ctx->regions[i].height;
  }
  *height = total;
  return GC_ERR_SUCCESS;
}
