// Common sensor handlers: the pixel format with its packing code and the
// colour-filter phase under mirroring, the increments and ranges of the
// region of interest, its validation and forced correction, the crop and
// depadding registers and the stream image size.
#include <algorithm>
#include <iterator>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/sal_common_format_tables.gen.h"

using sal_common::ArgumentZero;
using sal_common::CallSlot;
using sal_common::CtxZero;
using sal_common::Expect;
using sal_common::Write;
using sal_common::WriteMember;

namespace {

// One row shape serves both tables below: the pixel format is the key, and the value is either a
// packing code or a pixel granule.
struct FormatValue {
  uint32_t format;
  uint32_t value;
};

// The generated row lists call this macro once per row, which turns each row into an initialiser.
// It is undefined right after the two tables so that it cannot leak into later code.
#define SAL_COMMON_FORMAT_ROW(format, value) {format, value},
constexpr FormatValue kPackingCodes[] = {SAL_COMMON_PACKING_CODE_ROWS(SAL_COMMON_FORMAT_ROW)};
constexpr FormatValue kGranules[] = {SAL_COMMON_PIXEL_GRANULE_ROWS(SAL_COMMON_FORMAT_ROW)};
#undef SAL_COMMON_FORMAT_ROW

// The rows the camera logic defines, each "xx" phase byte counted five times.
static_assert(SAL_COMMON_PACKING_CODE_ROW_COUNT == 253 && std::size(kPackingCodes) == 253);
// Both the generated count and the real array size are tested, so a regenerated table that gains
// or loses a row stops the build until the number here is changed too.
static_assert(SAL_COMMON_PIXEL_GRANULE_ROW_COUNT == 255 && std::size(kGranules) == 255);

// A linear search in which the first matching row wins. The result pointer may be null when only
// the presence of a format matters, and on a miss the target is left untouched, so callers must
// test the returned flag and not the value.
[[nodiscard]] bool FindValue(const FormatValue* table, size_t count, uint32_t format, uint32_t* value) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].format == format) {
      if (value != nullptr) *value = table[i].value;
      return true;
    }
  }
  return false;
}

// ---- colour-filter phases and mirroring ----

enum class Phase { kRG, kGR, kGB, kBG, kNone };

// Rows RG, GR, GB, BG; columns ReverseX only, ReverseY only, both.
constexpr Phase kMirrored[4][3] = {
    {Phase::kGR, Phase::kGB, Phase::kBG},
    {Phase::kRG, Phase::kBG, Phase::kGB},
    {Phase::kBG, Phase::kRG, Phase::kGR},
    {Phase::kGB, Phase::kGR, Phase::kRG},
};

// Gives the colour phase seen at the image origin once the readout is flipped. A row that reads R
// G R G becomes G R G R under ReverseX, so kRG turns into kGR, while flipping both axes turns kRG
// into kBG. The early return for kNone also keeps the lookup inside the four rows of the table.
[[nodiscard]] Phase Mirror(Phase phase, bool reverse_x, bool reverse_y) {
  if (phase == Phase::kNone || (!reverse_x && !reverse_y)) return phase;
  const int column = reverse_x && reverse_y ? 2 : (reverse_x ? 0 : 1);
  return kMirrored[static_cast<int>(phase)][column];
}

// Colour-filter types of the pixel-format table.
[[nodiscard]] Phase PhaseOfCfaType(uint32_t cfa) {
  switch (cfa) {
    case KV_PF_CFA_RGGB: return Phase::kRG;
    case KV_PF_CFA_GRBG: return Phase::kGR;
    case KV_PF_CFA_GBRG: return Phase::kGB;
    case KV_PF_CFA_BGGR: return Phase::kBG;
    default: return Phase::kNone;
  }
}

// Both kBG and kNone end in the default branch, so callers must rule out kNone first; otherwise a
// format without a colour phase would be turned into a BGGR one.
[[nodiscard]] uint32_t CfaTypeOfPhase(Phase phase) {
  switch (phase) {
    case Phase::kRG: return KV_PF_CFA_RGGB;
    case Phase::kGR: return KV_PF_CFA_GRBG;
    case Phase::kGB: return KV_PF_CFA_GBRG;
    default: return KV_PF_CFA_BGGR;
  }
}

// PixelColorFilter values: 1 none, 2 RG, 3 BG, 4 GR, 5 GB.
[[nodiscard]] Phase PhaseOfColorFilter(uint32_t filter) {
  // The numbering differs from the order of the Phase enum (3 is BG, 4 is GR), so a cast cannot
  // replace this switch.
  switch (filter) {
    case 2: return Phase::kRG;
    case 3: return Phase::kBG;
    case 4: return Phase::kGR;
    case 5: return Phase::kGB;
    default: return Phase::kNone;
  }
}

// Bits 8..11 of the own codes.
constexpr uint32_t kOwnFormatBit = 0x80000000u;
constexpr uint32_t kOwnPhaseMask = 0xF00u;
// As in CfaTypeOfPhase, the default branch also catches kNone, so the caller tests for it
// beforehand. The result lies wholly inside kOwnPhaseMask and can be ORed in once those bits are
// cleared.
[[nodiscard]] uint32_t OwnPhaseBits(Phase phase) {
  switch (phase) {
    case Phase::kBG: return 0x100;
    case Phase::kGB: return 0x200;
    case Phase::kGR: return 0x300;
    default: return 0x400;
  }
}

// Exactly 1 counts as mirrored; another value reads as not mirrored.
[[nodiscard]] bool ReverseX(const SAL_Context* ctx) { return ctx->definition.ReverseX.value == 1; }
[[nodiscard]] bool ReverseY(const SAL_Context* ctx) { return ctx->definition.ReverseY.value == 1; }

// ---- increments and ranges ----

// Device model ids whose width does not step by whole data-path words, and
// those with a 512-bit data path.
constexpr uint32_t kModelsWithoutPathAlignment[] = {701,  703,  900,  901,  1050, 1119, 1290,
                                                    1291, 1298, 1438, 1961, 1975, 1980};
// The two lists differ only in 1961, which skips the path alignment of the width but still gets
// its data-path size from the interface type. A new model id therefore has to be considered for
// each list separately.
constexpr uint32_t kModelsWith512BitPath[] = {701,  703,  900,  901,  1050, 1119,
                                              1290, 1291, 1298, 1438, 1975, 1980};

template <size_t N>
[[nodiscard]] bool Contains(const uint32_t (&list)[N], uint32_t value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Without a DAL context the id is 0, which is in neither model list, so the general rules apply.
[[nodiscard]] uint32_t ModelId(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
}

// x truncated down to a multiple of inc; 0 when inc is 0.
[[nodiscard]] uint32_t Truncate(uint32_t x, uint32_t inc) { return inc == 0 ? 0 : x - x % inc; }

// The divisibility test of the validation: an increment of 0 divides only 0.
[[nodiscard]] bool NotDivisible(uint32_t x, uint32_t inc) { return inc == 0 ? x != 0 : x % inc != 0; }

constexpr uint32_t kFrameBufferUnitBits512 = 512;
constexpr uint32_t kFrameBufferUnitBits256 = 256;

// The frame-buffer type of register 74 (1, 2 or 3; anything else 0).
[[nodiscard]] int32_t ReadFrameBufferType(SAL_Context* ctx, uint32_t* type, const char* function) {
  return Expect(SAL_Common_GetFrameBufferType(ctx, type), function);
}

// Frame-buffer alignment applies only if all three selector slots are filled and accept these
// values. A refusal here is not an error for the caller, which just skips that alignment.
[[nodiscard]] bool FrameBufferSelectorsSettable(SAL_Context* ctx) {
  const SAL_Handlers& h = ctx->handlers;
  if (h.IsDPUnitSelector_Settable == nullptr || h.IsDPProcSelector_Settable == nullptr ||
      h.IsDPParamSelector_Settable == nullptr) {
    return false;
  }
  return h.IsDPUnitSelector_Settable(ctx, 1) == GC_ERR_SUCCESS &&
         h.IsDPProcSelector_Settable(ctx, 5) == GC_ERR_SUCCESS &&
         h.IsDPParamSelector_Settable(ctx, 6) == GC_ERR_SUCCESS;
}

// Value clamped to [min, max], then truncated down to the increment.
[[nodiscard]] uint32_t Forced(const SAL_FeatureRangeU32& feature) {
  // The maximum is applied last, so it wins if the minimum should exceed it. With value 1000,
  // minimum 64, maximum 970 and increment 64, the clamp gives 970 and the truncation 960. An
  // increment of 0 forces the result to 0.
  const uint32_t clamped = std::min(std::max(feature.value, feature.min), feature.max);
  return Truncate(clamped, feature.inc);
}

}  // namespace

// The false result is how callers recognise a format that has no packing code; SetPixelFormat
// relies on it before it changes anything.
bool SAL_Common_PackingCode(uint32_t format, uint32_t* code) {
  return FindValue(kPackingCodes, std::size(kPackingCodes), format, code);
}

bool SAL_Common_PixelGranule(uint32_t format, uint32_t* granule) {
  return FindValue(kGranules, std::size(kGranules), format, granule);
}

// ---- pixel format ----

int32_t SAL_Common_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  static const char* const kFn = "SAL_Common_IsPixelFormat_Settable";
  if (ctx == nullptr) return CtxZero(kFn);
  // The option list holds the formats for the unmirrored sensor. Instead of undoing the flip on
  // the requested format, the loop below flips each option and compares the result, so with
  // ReverseX on, an RG option admits the matching GR format and no longer RG itself.
  const SAL_FeatureEnum& pixel_format = ctx->definition.PixelFormat;
  if (pixel_format.available == 0) {
    KV_LOG(KV_DL_WARNING,
           "SAL_Common_IsPixelFormat_Settable - Error: feature not available on this camera\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  KV_LOG(KV_DL_TRACE, "SAL_Common_IsPixelFormat_Settable enum value: %d\n",
         static_cast<int>(format));
  const bool reverse_x = ReverseX(ctx);
  const bool reverse_y = ReverseY(ctx);
  const bool mirroring = reverse_x || reverse_y;
  // A missing list counts as empty, so the loop is skipped and the format is refused.
  const uint32_t count = pixel_format.list != nullptr ? pixel_format.count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t option = pixel_format.list[i];
    uint32_t candidate = option;
    // The requested format picks the method, not the option: formats without the own-code bit go
    // through the pixel info, where the colour-filter type can be exchanged and the format
    // rebuilt.
    if (mirroring && (format & kOwnFormatBit) == 0) {
      pixel_format_info_t info{};
      int32_t r = ImageBuffer::GetPixelInfoFromFormat(option, &info);
      // One option that cannot be translated ends the whole search with its error, even if a later
      // option would have matched.
      if (r != 0) return Expect(r, kFn);
      const Phase phase = PhaseOfCfaType(info.cfa_type);
      if (phase != Phase::kNone) info.cfa_type = CfaTypeOfPhase(Mirror(phase, reverse_x, reverse_y));
      r = ImageBuffer::GetFormatFromPixelInfo(info, &candidate);
      if (r != 0) return Expect(r, kFn);
    } else if (mirroring) {
      // For the own codes the phase comes from the sensor's PixelColorFilter, not from the
      // option's bits. With filter 2 (RG) and ReverseX, an option 0x80000112 loses its phase bits
      // and gains 0x300, which gives 0x80000312. Without a filter phase the option is compared as
      // it stands.
      const Phase phase = PhaseOfColorFilter(ctx->definition.PixelColorFilter.value);
      if (phase != Phase::kNone) {
        candidate = (option & ~kOwnPhaseMask) | OwnPhaseBits(Mirror(phase, reverse_x, reverse_y));
      }
    }
    if (candidate == format) return GC_ERR_SUCCESS;
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

// Checks everything that can be checked before it changes state, then stores the format, writes
// the packing register and brings the dependent values up to date: increments, region, stream size
// and header data. Each later step reads the stored format, so the store cannot be moved behind
// them.
int32_t SAL_Common_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  static const char* const kFn = "SAL_Common_SetPixelFormat";
  if (ctx == nullptr) return CtxZero(kFn);
  // Going through the slot lets a model replace the check without replacing this setter.
  int32_t r = CallSlot(ctx->handlers.IsPixelFormat_Settable, kFn, ctx, format);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetPixelFormat ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const SAL_CameraDefinition& d = ctx->definition;
  // The check recalculates the increments with the format still stored at this point; the new
  // format takes part only through its granule.
  r = SAL_Common_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value, d.OffsetY.value,
                            format);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  // The format is stored only once its packing code is known, so the stored
  // format and register 44 never disagree.
  uint32_t code = 0;
  if (!SAL_Common_PackingCode(format, &code)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetPixelFormat ERROR: unsupported packed pixel format: %x\n",
           static_cast<unsigned>(format));
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t previous = ctx->definition.PixelFormat.value;
  ctx->definition.PixelFormat.value = format;
  r = Write(ctx, SAL_REG_PACKING, code, kFn);
  if (r != GC_ERR_SUCCESS) {
    ctx->definition.PixelFormat.value = previous;  // the camera packs as before
    return r;
  }
  // The new format may have other bits per pixel, and the increments follow from them. The current
  // region may not fit the new steps, which is why the forced correction comes next.
  r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_ForceValidROI(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Has to follow the forced correction, because the size is computed from the final width and
  // height as well as from the new format.
  r = Expect(SAL_Common_UpdateStreamImageSize(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn);
}

// Answers the format that matches the present mirroring, without storing it. The phase is derived
// from the sensor's colour filter and not from the stored format, so repeated calls do not flip it
// again. If the filter has no phase, the pixel info goes back unaltered.
int32_t SAL_Common_GetNewPixelFormat(SAL_Context* ctx, uint32_t* format) {
  static const char* const kFn = "SAL_Common_GetNewPixelFormat";
  if (ctx == nullptr) return CtxZero(kFn);
  if (format == nullptr) return ArgumentZero("pixel_format", kFn);
  pixel_format_info_t info{};
  int32_t r = ImageBuffer::GetPixelInfoFromFormat(ctx->definition.PixelFormat.value, &info);
  if (r != 0) return Expect(r, kFn);
  const Phase phase = PhaseOfColorFilter(ctx->definition.PixelColorFilter.value);
  if (phase != Phase::kNone) {
    info.cfa_type = CfaTypeOfPhase(Mirror(phase, ReverseX(ctx), ReverseY(ctx)));
  }
  return Expect(ImageBuffer::GetFormatFromPixelInfo(info, format), kFn);
}

// ---- increments and ranges ----

int32_t SAL_Common_FindIncrements(SAL_Context* ctx, uint32_t a, uint32_t b, uint32_t count,
                                  uint32_t* inc) {
  static const char* const kFn = "SAL_Common_FindIncrements";
  if (ctx == nullptr) return CtxZero(kFn);
  if (inc == nullptr) return ArgumentZero("inc", kFn);
  // Finds the smallest factor i for which i * a is a multiple of b, so a * i is their least common
  // multiple: a = 48 and b = 32 give 2, since 96 = 3 * 32. A divisor of 0 is taken as 1 and sets
  // no condition, and a = 0 gives 1.
  const uint32_t divisor = b == 0 ? 1 : b;
  for (uint32_t i = 1;; ++i) {
    if ((i * a) % divisor == 0) {
      *inc = i;
      return GC_ERR_SUCCESS;
    }
    // The bound is tested after the first attempt, so a factor of 1 is tried even when count is 0.
    if (i >= count) break;
  }
  KV_LOG(KV_DL_FATAL, "SAL_Common_FindIncrements ERROR: invalid value\n");
  return GC_ERR_INVALID_VALUE;
}

// Builds the width and height steps in local variables by widening them for one constraint after
// another: packing, data path, sensor and frame buffer. The definition is written only at the end,
// so an earlier error leaves the old increments and ranges in place. The steps depend on the
// current width, height and format, so this must run again after a change to one of them.
int32_t SAL_Common_UpdateDimensionsIncrementsAndRanges(SAL_Context* ctx) {
  static const char* const kFn = "SAL_Common_UpdateDimensionsIncrementsAndRanges";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_UpdateDimensionsIncrementsAndRanges\n");
  SAL_CameraDefinition& d = ctx->definition;

  // Data-path alignment in pixels.
  const uint32_t interface_type = DAL_GetAttrInterfaceType(ctx->DAL_context);
  const uint32_t sensor_type = DAL_GetAttrSensorType(ctx->DAL_context);
  uint32_t align = 0;
  switch (interface_type) {
    case 2:
    case 9:
      align = 32;
      break;
    case 8:
      // Here the alignment depends on the sensor as well: types 46 to 48 and 69 step by 8 pixels,
      // others by 32.
      align = (sensor_type >= 46 && sensor_type <= 48) || sensor_type == 69 ? 8 : 32;
      break;
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: {
      const bool halving_sensor =
          (sensor_type >= 52 && sensor_type <= 54) || (sensor_type >= 63 && sensor_type <= 68);
      const bool by_two = d.BinningHorizontal.value == 2 || d.DecimationHorizontal.value == 2;
      // These sensors need only half the alignment when binning or decimation halves the line;
      // either of the two is enough.
      align = halving_sensor && by_two ? 4 : 8;
      break;
    }
    default:
      KV_LOG(KV_DL_FATAL,
             "SAL_Common_UpdateDimensionsIncrementsAndRanges ERROR: unknown interface type: %x\n",
             static_cast<unsigned>(interface_type));
      return Expect(GC_ERR_INVALID_VALUE, kFn);
  }

  // Granule of whole packing groups.
  const uint32_t bpp = ImageBuffer::GetStorageBitsPerPixel(d.PixelFormat.value);
  uint32_t granule = 0;
  // Packed pixels fill whole bytes only in groups: four 10-bit pixels take 5 bytes and two 12-bit
  // pixels take 3. With an alignment of 8 the granule is therefore 32 pixels for 10 bits and 16
  // for 12 bits. A storage size not listed is refused.
  switch (bpp) {
    case 8: case 16: case 20: case 22: case 24: case 32: case 40: case 48: case 64:
      granule = align;
      break;
    case 9: case 11:
      granule = 8 * align;
      break;
    case 10: case 14: case 30:
      granule = 4 * align;
      break;
    case 12: case 36:
      granule = 2 * align;
      break;
    default:
      KV_LOG(KV_DL_FATAL, "SAL_Common_UpdateDimensionsIncrementsAndRanges ERROR: invalid packing\n");
      return Expect(GC_ERR_INVALID_VALUE, kFn);
  }

  // Each dimension's increment keeps width x height a multiple of the
  // granule for the other dimension's current value.
  uint32_t h_inc = 0;
  uint32_t w_inc = 0;
  uint32_t factor = 0;
  // Note the crossing: the current width decides the height step, and the height decides the width
  // step. For width 1000 and granule 32 the remainder is 8, so the height must step by 4. Taking
  // the remainder first keeps the products small without changing the answer.
  int32_t r = SAL_Common_FindIncrements(ctx, d.Width.value % granule, granule, d.Height.max, &h_inc);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  r = SAL_Common_FindIncrements(ctx, d.Height.value % granule, granule, d.Width.max, &w_inc);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);

  // Widens the width step to a multiple of the alignment: a step of 4 with alignment 8 gets factor
  // 2 and becomes 8. The result still meets the packing rule, because it is a multiple of the
  // earlier step.
  if (!Contains(kModelsWithoutPathAlignment, ModelId(ctx))) {
    r = SAL_Common_FindIncrements(ctx, w_inc, align, d.Width.max, &factor);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    w_inc *= factor;
  }

  uint32_t sensor_width_inc = 0;
  uint32_t sensor_height_inc = 0;
  r = CallSlot(ctx->handlers.GetSensorWidth_Inc, kFn, ctx, &sensor_width_inc);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.GetSensorHeight_Inc, kFn, ctx, &sensor_height_inc);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor's own steps are merged in the same way: a width step of 8 and a sensor step of 12
  // give factor 3 and a final step of 24.
  r = SAL_Common_FindIncrements(ctx, w_inc, sensor_width_inc, d.Width.max, &factor);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  w_inc *= factor;
  r = SAL_Common_FindIncrements(ctx, h_inc, sensor_height_inc, d.Height.max, &factor);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  h_inc *= factor;

  // Frame-buffer alignment.
  if (FrameBufferSelectorsSettable(ctx)) {
    uint32_t type = 0;
    r = ReadFrameBufferType(ctx, &type, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // Only types 2 and 3 bring an alignment rule; for other types the unit stays 0 and the steps
    // are left alone.
    const uint32_t unit =
        type == 2 ? kFrameBufferUnitBits512 : (type == 3 ? kFrameBufferUnitBits256 : 0);
    if (unit != 0) {
      const uint32_t total = d.Height.max * d.Width.max * bpp;
      // The bits added by one height step must fill whole frame-buffer units. Width 1000, step 4
      // and 8 bits make 32000 bits, which is 62.5 units of 512, so the factor is 2 and the step
      // becomes 8. The product may wrap at 32 bits without harm to the remainder, since both units
      // are powers of two.
      r = SAL_Common_FindIncrements(ctx, d.Width.value * h_inc * bpp, unit, total, &factor);
      if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
      h_inc *= factor;
      r = SAL_Common_FindIncrements(ctx, d.Height.value * w_inc * bpp, unit, total, &factor);
      if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
      w_inc *= factor;
    }
  }

  uint32_t sensor_width_min = 0;
  uint32_t sensor_height_min = 0;
  r = CallSlot(ctx->handlers.GetSensorHeight_Min, kFn, ctx, &sensor_height_min);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.GetSensorWidth_Min, kFn, ctx, &sensor_width_min);
  if (r != GC_ERR_SUCCESS) return r;
  // The new increments must be stored before the call below, which truncates the maxima to them.
  // The minimum is at least one step.
  d.Width.inc = w_inc;
  d.Height.inc = h_inc;
  d.Width.min = std::max(w_inc, sensor_width_min);
  d.Height.min = std::max(h_inc, sensor_height_min);
  return Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn);
}

// Size and offset share the sensor area, so each maximum is what the other one leaves free. With
// WidthMax 1920, width 1280 and offset increment 16, OffsetX may reach 640; with OffsetX 100 and
// width increment 32, the 1820 free pixels truncate to a maximum width of 1792. The differences
// are unsigned, so the stored region must already lie within WidthMax and HeightMax.
int32_t SAL_Common_UpdateDimensionsMAxRanges(SAL_Context* ctx) {
  static const char* const kFn = "SAL_Common_UpdateDimensionsMAxRanges";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_UpdateDimensionsMAxRanges\n");
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t height = d.Height.value;
  // With region selection available, the height of the selected region limits OffsetY instead of
  // the common height. The index is tested before the array is read.
  if (d.RegionSelector.available != 0 && d.RegionSelector.value < SAL_REGION_COUNT) {
    height = ctx->regions[d.RegionSelector.value].height;
  }
  d.OffsetX.max = Truncate(d.WidthMax.value - d.Width.value, d.OffsetX.inc);
  d.OffsetY.max = Truncate(d.HeightMax.value - height, d.OffsetY.inc);
  d.Width.max = Truncate(d.WidthMax.value - d.OffsetX.value, d.Width.inc);
  d.Height.max = Truncate(d.HeightMax.value - d.OffsetY.value, d.Height.inc);
  return GC_ERR_SUCCESS;
}

// ---- region of interest ----

namespace {

// The refusals of one axis of the ROI checks. Each message takes the
// calling function first; the step messages then the value and the
// increment, the range messages the value, the minimum and the maximum.
struct RoiAxisMessages {
  const char* size_step;
  const char* offset_step;
  const char* size_range;
  const char* offset_range;
};

constexpr RoiAxisMessages kRoiHorizontal = {
    "%s error: width is not divisible by width increment (w:%d,inc:%d)\n",
    "%s error: offset_x is not divisible by offset_x increment (w:%d,inc:%d)\n",
    "%s error: width out of range %d (%d,%d)\n",
    "%s error: offset_x out of range %d (%d,%d)\n",
};

constexpr RoiAxisMessages kRoiVertical = {
    "%s error: height is not divisible by height increment (h:%d,inc:%d)\n",
    "%s error: offset_y is not divisible by offset_y increment (offset_y:%d,inc:%d)\n",
    "%s error: height out of range %d (%d,%d)\n",
    "%s error: offset_y out of range %d (%d,%d)\n",
};

// Tests steps before ranges and the size before the offset; the first failure decides which
// message is logged. The returned code is the same for each refusal, so callers cannot tell the
// reason from it. A feature with increment 0 accepts only the value 0 in the step tests.
[[nodiscard]] int32_t CheckRoiAxis(uint32_t size, const SAL_FeatureRangeU32& size_feature, uint32_t offset,
                     const SAL_FeatureRangeU32& offset_feature, const RoiAxisMessages& messages,
                     KV_DEBUG_LEVEL severity, const char* function) {
  auto refuse_step = [&](const char* message, uint32_t value, uint32_t inc) {
    KV_LOG(severity, message, function, static_cast<int>(value), static_cast<int>(inc));
    return GC_ERR_INVALID_VALUE;
  };
  auto refuse_range = [&](const char* message, uint32_t value,
                          const SAL_FeatureRangeU32& feature) {
    KV_LOG(severity, message, function, static_cast<int>(value), static_cast<int>(feature.min),
           static_cast<int>(feature.max));
    return GC_ERR_INVALID_VALUE;
  };
  if (NotDivisible(size, size_feature.inc)) {
    return refuse_step(messages.size_step, size, size_feature.inc);
  }
  if (NotDivisible(offset, offset_feature.inc)) {
    return refuse_step(messages.offset_step, offset, offset_feature.inc);
  }
  if (size < size_feature.min || size > size_feature.max) {
    return refuse_range(messages.size_range, size, size_feature);
  }
  if (offset < offset_feature.min || offset > offset_feature.max) {
    return refuse_range(messages.offset_range, offset, offset_feature);
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Only compares against the ranges it is handed and does not refresh them, so they must be
// current. The caller chooses the log level, which allows a check where a refusal is not a fatal
// event. The horizontal axis is tested first and hides a vertical failure.
int32_t sal_common::CheckRoiGeometry(const SAL_CameraDefinition& d, uint32_t width,
                                     uint32_t height, uint32_t offset_x, uint32_t offset_y,
                                     KV_DEBUG_LEVEL severity, const char* function) {
  const int32_t r =
      CheckRoiAxis(width, d.Width, offset_x, d.OffsetX, kRoiHorizontal, severity, function);
  if (r != GC_ERR_SUCCESS) return r;
  return CheckRoiAxis(height, d.Height, offset_y, d.OffsetY, kRoiVertical, severity, function);
}

// Although it reads like a plain query, this rewrites the increments and ranges in the context
// before it tests. They are worked out from the stored region and not from the arguments, so a
// candidate that differs from the stored region in one value at a time is judged as expected.
int32_t SAL_Common_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                              uint32_t offset_x, uint32_t offset_y, uint32_t format) {
  static const char* const kFn = "SAL_Common_IsROIValid";
  if (ctx == nullptr) return CtxZero(kFn);
  int32_t r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  r = sal_common::CheckRoiGeometry(ctx->definition, width, height, offset_x, offset_y,
                                   KV_DL_FATAL, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t granule = 0;
  if (!SAL_Common_PixelGranule(format, &granule)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_IsROIValid ERROR: unsupported packed pixel format: %x\n",
           static_cast<unsigned>(format));
    return GC_ERR_INVALID_VALUE;
  }
  // The pixel count of the whole image must fill complete packing groups, not each line. With a
  // granule of 4, 1002 x 2 passes although 1002 alone is not divisible, and 1002 x 3 is refused.
  if ((width * height) % granule != 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_Common_IsROIValid error: pixel format incompatible with current ROI "
           "(w:%d,h%d,format:%x)\n",
           static_cast<int>(width), static_cast<int>(height), static_cast<unsigned>(format));
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

// Puts the candidate width into the otherwise stored region, so the answer holds only for the
// present height, offsets and pixel format.
int32_t SAL_Common_IsWidth_Settable(SAL_Context* ctx, uint32_t width) {
  if (ctx == nullptr) return CtxZero("SAL_Common_IsWidth_Settable");
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_Common_IsROIValid(ctx, width, d.Height.value, d.OffsetX.value, d.OffsetY.value,
                               d.PixelFormat.value);
}

int32_t SAL_Common_IsOffsetX_Settable(SAL_Context* ctx, uint32_t offset_x) {
  if (ctx == nullptr) return CtxZero("SAL_Common_IsOffsetX_Settable");
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_Common_IsROIValid(ctx, d.Width.value, d.Height.value, offset_x, d.OffsetY.value,
                               d.PixelFormat.value);
}

// The width is stored before the crop is written and taken back if that write fails, so the
// definition and the camera stay in step. Refreshing the increments comes after, because the
// height step and the maximum of OffsetX both depend on the new width.
int32_t SAL_Common_SetWidth(SAL_Context* ctx, uint32_t width) {
  static const char* const kFn = "SAL_Common_SetWidth";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetWidth %d\n", static_cast<int>(width));
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetWidth ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  int32_t r = CallSlot(ctx->handlers.IsWidth_Settable, kFn, ctx, width);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t previous = d.Width.value;
  d.Width.value = width;
  // Cropping counts in units of 8 pixels: OffsetX 64, width 1280 and WidthMax 1920 give start 8,
  // end 168 and total 240.
  r = Expect(SAL_Common_SetCropping(ctx, d.OffsetX.value >> 3, (width + d.OffsetX.value) >> 3,
                                    d.WidthMax.value >> 3),
             kFn);
  if (r != GC_ERR_SUCCESS) {
    d.Width.value = previous;  // the camera crops as before
    return r;
  }
  r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_UpdateStreamImageSize(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn);
}

// Follows SetWidth with fewer updates: the increments do not depend on the offsets, so only the
// maxima are refreshed, and the stream size stays as it is because width and height do not change.
int32_t SAL_Common_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  static const char* const kFn = "SAL_Common_SetOffsetX";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetOffsetX %d\n", static_cast<int>(offset_x));
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetOffsetX ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  int32_t r = CallSlot(ctx->handlers.IsOffsetX_Settable, kFn, ctx, offset_x);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t previous = d.OffsetX.value;
  d.OffsetX.value = offset_x;
  r = Expect(SAL_Common_SetCropping(ctx, offset_x >> 3, (offset_x + d.Width.value) >> 3,
                                    d.WidthMax.value >> 3),
             kFn);
  if (r != GC_ERR_SUCCESS) {
    d.OffsetX.value = previous;  // the camera crops as before
    return r;
  }
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn);
}

// Moves the stored region to permitted values, the vertical axis first and then the horizontal one
// against recalculated steps. The setters are called only if something changed, so a region that
// already fits causes no register writes from here.
int32_t SAL_Common_ForceValidROI(SAL_Context* ctx) {
  static const char* const kFn = "SAL_Common_ForceValidROI";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  bool forced = false;
  // Both vertical values are worked out before either is stored, so they are judged against the
  // same set of ranges.
  const uint32_t height = Forced(d.Height);
  const uint32_t offset_y = Forced(d.OffsetY);
  if (height != d.Height.value) {
    KV_LOG(KV_DL_TRACE, "SAL_Common_ForceValidROI INFO: forced Height\n");
    d.Height.value = height;
    forced = true;
  }
  if (offset_y != d.OffsetY.value) {
    KV_LOG(KV_DL_TRACE, "SAL_Common_ForceValidROI INFO: forced OffsetY\n");
    d.OffsetY.value = offset_y;
    forced = true;
  }

  // The width increment depends on the height.
  r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // These use the ranges of the second pass; the ones from the first pass may belong to a height
  // that has just been replaced.
  const uint32_t width = Forced(d.Width);
  const uint32_t offset_x = Forced(d.OffsetX);
  if (width != d.Width.value) {
    KV_LOG(KV_DL_TRACE, "SAL_Common_ForceValidROI INFO: forced width\n");
    d.Width.value = width;
    forced = true;
  }
  if (offset_x != d.OffsetX.value) {
    KV_LOG(KV_DL_TRACE, "SAL_Common_ForceValidROI INFO: forced OffsetX\n");
    d.OffsetX.value = offset_x;
    forced = true;
  }

  // The camera logic and the sensor follow the forced region.
  if (forced) {
    // All four values are already in the definition at this point, so when a setter checks its own
    // value against the others it sees the complete forced region and not a mixture with the old
    // one. The first setter that fails ends the sequence.
    r = CallSlot(ctx->handlers.SetWidth, kFn, ctx, width);
    if (r != GC_ERR_SUCCESS) return r;
    r = CallSlot(ctx->handlers.SetOffsetX, kFn, ctx, offset_x);
    if (r != GC_ERR_SUCCESS) return r;
    r = CallSlot(ctx->handlers.SetHeight, kFn, ctx, height);
    if (r != GC_ERR_SUCCESS) return r;
    r = CallSlot(ctx->handlers.SetOffsetY, kFn, ctx, offset_y);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The setters have changed the values the ranges depend on, so the definition is brought up to
  // date once more before returning.
  r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn);
}

// ---- camera-logic registers of the image format ----

int32_t SAL_Common_SetCropping(SAL_Context* ctx, uint32_t start, uint32_t end, uint32_t total) {
  static const char* const kFn = "SAL_Common_SetCropping";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetCropping ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // The end is exclusive: an empty crop with start equal to end is refused, while an end equal to
  // the total reaches the last unit of the line.
  if (!(start < end && end <= total)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetCropping Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The end goes into the upper 16 bits and the start into the lower 16, so start 8 and end 168
  // give 0x00A80008.
  const int32_t r = Write(ctx, SAL_REG_CROP, (end << 16) | (start & 0xFFFFu), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, SAL_REG_LINE_LENGTH, total & 0xFFFFu, kFn);
}

// Three values share one register, and bits 16 and up of each word tell which one is meant, so p1
// = 0x20 is sent as 0x1010020. The parameters are ORed in unmasked and must fit in the lower 16
// bits, or they would alter that selection. Value 0 is written last.
int32_t SAL_Common_SetDepadding(SAL_Context* ctx, uint32_t p0, uint32_t p1, uint32_t p2) {
  static const char* const kFn = "SAL_Common_SetDepadding";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetDepadding\n");
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetDepadding ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  int32_t r = WriteMember(ctx, SAL_REG_DEPADDING, 0x1010000u | p1, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteMember(ctx, SAL_REG_DEPADDING, 0x1020000u | p2, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteMember(ctx, SAL_REG_DEPADDING, 0x1000000u | p0, kFn);
}

int32_t SAL_Common_GetDataPipeSizeBits(SAL_Context* ctx, uint32_t* data_pipe_bits) {
  static const char* const kFn = "SAL_Common_GetDataPipeSizeBits";
  if (ctx == nullptr) return CtxZero(kFn);
  if (data_pipe_bits == nullptr) return ArgumentZero("data_pipe_bits", kFn);
  const uint32_t interface_type = DAL_GetAttrInterfaceType(ctx->DAL_context);
  // Checked before the model list, so an unknown interface type is an error even for a model whose
  // path width is fixed.
  if (interface_type < 1 || interface_type > 9) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_UpdateStreamImageSize ERROR: unknown interface type: %x\n",
           static_cast<unsigned>(interface_type));
    return GC_ERR_INVALID_VALUE;
  }
  // The model list takes precedence over the interface type.
  if (Contains(kModelsWith512BitPath, ModelId(ctx))) {
    *data_pipe_bits = 512;
  } else if (interface_type == 2 || interface_type == 8 || interface_type == 9) {
    *data_pipe_bits = 256;
  } else {
    *data_pipe_bits = 64;
  }
  return GC_ERR_SUCCESS;
}

// Tells the camera logic and the DAL how much data one image takes. Both must get the same figure,
// so it is computed once, from the stored size and format, and has to be refreshed after either
// changes.
int32_t SAL_Common_UpdateStreamImageSize(SAL_Context* ctx) {
  static const char* const kFn = "SAL_Common_UpdateStreamImageSize";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_UpdateStreamImageSize ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t bpp = ImageBuffer::GetStorageBitsPerPixel(d.PixelFormat.value);
  uint32_t pipe_bits = 0;
  int32_t r = SAL_Common_GetDataPipeSizeBits(ctx, &pipe_bits);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  const uint32_t bits = d.Width.value * d.Height.value * bpp;
  // Rounds up to whole data-path words and then counts in units of 64 bits. An image of 1288 x 3
  // at 8 bits has 30912 bits; on a 256-bit path that becomes 121 words or 30976 bits, and 484 is
  // written.
  const uint32_t words = ((bits + pipe_bits - 1) / pipe_bits * pipe_bits) / 64;
  r = Write(ctx, SAL_REG_IMAGE_SIZE, words, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.SetActualImageSize == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, kFn);
  // The DAL takes bytes, hence 8 per 64-bit word: 484 words become 3872 bytes, including the
  // padding of the last data-path word.
  return Expect(dal->handlers.SetActualImageSize(dal, static_cast<int32_t>(words * 8)), kFn);
}
