// Rules over the camera definition record shared by the sensor handlers.
#include "Layers/SAL/B/SAL_DefinitionRules.h"

#include <algorithm>
#include <limits>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"

// ---------------------------------------------------------------------------
// Settable checks

int32_t SAL_CheckResultCode(SAL_CheckResult result) {
  switch (result) {
    case SAL_CHECK_OK:
      return GC_ERR_SUCCESS;
    case SAL_CHECK_OUT_OF_RANGE:
    case SAL_CHECK_OUT_OF_INCREMENT:
      return GC_ERR_INVALID_VALUE;
    // Both results share the return after the switch, and so does a value outside the enumeration,
    // so the function has an answer for any input.
    case SAL_CHECK_NOT_AVAILABLE:
    case SAL_CHECK_NOT_IN_LIST:
      break;
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

SAL_CheckResult SAL_CheckRangeU32(const SAL_FeatureRangeU32& feature, uint32_t value) {
  if (feature.available == 0) {
    return SAL_CHECK_NOT_AVAILABLE;
  }
  if (value < feature.min || value > feature.max) {
    return SAL_CHECK_OUT_OF_RANGE;
  }
  // The range test above guarantees value >= min, so the subtraction cannot wrap, and testing inc
  // for 0 first keeps the modulo from dividing by zero. With min 16 and inc 8, value 36 leaves (36
  // - 16) % 8 = 4 and is refused, while 40 passes.
  if (feature.inc != 0 && (value - feature.min) % feature.inc != 0) {
    return SAL_CHECK_OUT_OF_INCREMENT;
  }
  return SAL_CHECK_OK;
}

SAL_CheckResult SAL_CheckRangeF32(const SAL_FeatureRangeF32& feature, float value) {
  if (feature.available == 0) {
    return SAL_CHECK_NOT_AVAILABLE;
  }
  // Written as the accepting test because comparisons with NaN are false. The reversed form, value
  // < min || value > max, would let NaN through.
  if (feature.min <= value && value <= feature.max) {
    return SAL_CHECK_OK;
  }
  return SAL_CHECK_OUT_OF_RANGE;
}

SAL_CheckResult SAL_CheckEnum(const SAL_FeatureEnum& feature, uint32_t code) {
  if (feature.available == 0) {
    return SAL_CHECK_NOT_AVAILABLE;
  }
  // A missing list is handled before the loop, so a nonzero count beside a null list is never used
  // to index it.
  if (feature.list == nullptr) {
    return SAL_CHECK_NOT_IN_LIST;
  }
  for (uint32_t i = 0; i < feature.count; ++i) {
    if (feature.list[i] == code) {
      return SAL_CHECK_OK;
    }
  }
  return SAL_CHECK_NOT_IN_LIST;
}

SAL_CheckResult SAL_CheckValueOnly(const SAL_FeatureRangeU32& feature) {
  return feature.available != 0 ? SAL_CHECK_OK : SAL_CHECK_NOT_AVAILABLE;
}

// ---------------------------------------------------------------------------
// Window maxima

namespace {

// Plain unsigned subtraction would wrap to a huge maximum when the window is larger than the area;
// this stops at 0 instead.
[[nodiscard]] uint32_t SaturatingSub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

// Each maximum depends on the current value of its partner: the offset limits follow the size and
// the size limits follow the offset. They go stale as soon as either value or an increment
// changes. With WidthMax 4096, Width 1000 and an OffsetX increment of 16, the room left is 3096,
// which rounds down to 3088.
SAL_WindowMaxima SAL_ComputeWindowMaxima(const SAL_CameraDefinition& def,
                                         const SAL_RegionRow* selected_region) {
  // This height enters the OffsetY maximum alone; the Height maximum below depends on HeightMax
  // and OffsetY whether or not a region is selected.
  uint32_t height_used = def.Height.value;
  if (def.RegionSelector.available != 0 && selected_region != nullptr) {
    height_used = selected_region->height;
  }
  SAL_WindowMaxima m;
  m.offset_x_max =
      SAL_RoundDown(SaturatingSub(def.WidthMax.value, def.Width.value), def.OffsetX.inc);
  m.offset_y_max = SAL_RoundDown(SaturatingSub(def.HeightMax.value, height_used), def.OffsetY.inc);
  m.width_max = SAL_RoundDown(SaturatingSub(def.WidthMax.value, def.OffsetX.value), def.Width.inc);
  m.height_max =
      SAL_RoundDown(SaturatingSub(def.HeightMax.value, def.OffsetY.value), def.Height.inc);
  return m;
}

// Only the maxima are stored. Current values are not clamped, so a value above its new maximum
// stays as it is until a caller changes it.
void SAL_ApplyWindowMaxima(SAL_CameraDefinition& def, const SAL_RegionRow* selected_region) {
  const SAL_WindowMaxima m = SAL_ComputeWindowMaxima(def, selected_region);
  def.OffsetX.max = m.offset_x_max;
  def.OffsetY.max = m.offset_y_max;
  def.Width.max = m.width_max;
  def.Height.max = m.height_max;
}

const SAL_RegionRow* SAL_SelectedRegion(const SAL_Context& ctx) {
  const SAL_FeatureEnum& selector = ctx.definition.RegionSelector;
  // The bounds test must come before the indexing below, since the selector value is used directly
  // as the row number.
  if (selector.available == 0 || selector.value >= SAL_REGION_COUNT) {
    return nullptr;
  }
  return &ctx.regions[selector.value];
}

// ---------------------------------------------------------------------------
// Increments

int32_t SAL_TransferAlignment(uint32_t interface_type, uint32_t sensor_type,
                              uint32_t binning_horizontal, uint32_t decimation_horizontal,
                              uint32_t* alignment) {
  if (alignment == nullptr) {
    return GC_ERR_INVALID_PARAMETER;
  }
  switch (interface_type) {
    case 2:
    case 9:
      *alignment = 32;
      return GC_ERR_SUCCESS;
    case 8: {
      // For this interface type the sensor type alone decides; binning and decimation play no
      // part.
      const bool narrow = (sensor_type >= 46 && sensor_type <= 48) || sensor_type == 69;
      *alignment = narrow ? 8 : 32;
      return GC_ERR_SUCCESS;
    }
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: {
      // Both conditions are needed for the step of 4: a sensor type in these ranges and a
      // horizontal factor of exactly 2. Sensor type 52 with horizontal binning 2 gives 4, while
      // the same sensor with both factors at 1 gives 8.
      const bool half_sensor = (sensor_type >= 52 && sensor_type <= 54) ||
                               (sensor_type >= 63 && sensor_type <= 68);
      const bool halved = binning_horizontal == 2 || decimation_horizontal == 2;
      *alignment = (half_sensor && halved) ? 4 : 8;
      return GC_ERR_SUCCESS;
    }
    default:
      // The output is left unwritten here, so callers must test the return code before using the
      // alignment.
      return GC_ERR_INVALID_VALUE;
  }
}

// The factor multiplies the transfer alignment in SAL_ComputeWindowIncrements. Two 12-bit pixels
// make 24 bits and four 10-bit pixels make 40, both whole bytes, so an alignment of 32 pixels
// becomes 64 and 128 respectively.
uint32_t SAL_PackingFactor(uint32_t storage_bits) {
  switch (storage_bits) {
    case 8:
    case 16:
    case 20:
    case 22:
    case 24:
    case 32:
    case 40:
    case 48:
    case 64:
      return 1;
    case 12:
    case 36:
      return 2;
    case 10:
    case 14:
    case 30:
      return 4;
    case 9:
    case 11:
      return 8;
    default:
      return 0;
  }
}

// The result equals the divisor divided by its greatest common divisor with a. For a = 12 and b =
// 32 the search stops at 8, because 8 x 12 = 96 is 3 x 32; with a count of 5 the same input fails.
// An a of 0 gives 1 at once.
int32_t SAL_FindMultiplier(uint64_t a, uint32_t b, uint64_t count, uint32_t* multiplier) {
  if (multiplier == nullptr) {
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint64_t divisor = b == 0 ? 1 : b;
  // i = divisor always fits, so the search never runs past it.
  const uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(count, 1), divisor);
  for (uint64_t i = 1; i <= limit; ++i) {
    // Reducing a first keeps both operands within 32 bits, so their product cannot overflow 64
    // bits even for the large bit counts passed in for frame alignment.
    if ((i * (a % divisor)) % divisor == 0) {
      *multiplier = static_cast<uint32_t>(i);
      return GC_ERR_SUCCESS;
    }
  }
  // Reached only when count ends the search before the divisor is tried; the multiplier is then
  // left unwritten.
  return GC_ERR_INVALID_VALUE;
}

int32_t SAL_ComputeWindowIncrements(const SAL_CameraDefinition& def,
                                    const SAL_IncrementInputs& in, SAL_Increments* out) {
  if (out == nullptr) {
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t a = 0;
  int32_t rc = SAL_TransferAlignment(in.interface_type, in.sensor_type,
                                     def.BinningHorizontal.value, def.DecimationHorizontal.value,
                                     &a);
  // An unknown interface type must stop here, because a would still be 0 and the modulo by c
  // further down would divide by zero.
  if (rc != GC_ERR_SUCCESS) {
    return rc;
  }
  const uint32_t packing = SAL_PackingFactor(in.storage_bits);
  if (packing == 0) {
    return GC_ERR_INVALID_VALUE;
  }
  // Both factors are nonzero at this point, so c can be used as a divisor. The largest case is 32
  // x 8 = 256 pixels.
  const uint32_t c = a * packing;
  // The search bounds are the maxima already in the record. SAL_ApplyWindowIncrements refreshes
  // them only after this function returns, so the outcome here depends on the previous maxima.
  const uint64_t width_max = def.Width.max;
  const uint64_t height_max = def.Height.max;

  // Worked case with a = 32 and 12-bit storage, so c = 64: Width 1000 leaves 40, which needs a
  // height step of 8 (8000 = 125 x 64). Height 750 leaves 46, which needs a width step of 32
  // (24000 = 375 x 64).
  uint32_t h_inc = 0;
  uint32_t w_inc = 0;
  uint32_t factor = 0;
  // Each dimension's step keeps width x height a whole number of c-pixel
  // units for the other dimension's current value.
  if ((rc = SAL_FindMultiplier(def.Width.value % c, c, height_max, &h_inc)) != 0) return rc;
  if ((rc = SAL_FindMultiplier(def.Height.value % c, c, width_max, &w_inc)) != 0) return rc;
  // This makes the width step itself a multiple of a, whatever the height is. Here and below a
  // step is only ever multiplied, never replaced, so the divisibility gained by the earlier steps
  // is kept.
  if (in.align_width) {
    if ((rc = SAL_FindMultiplier(w_inc, a, width_max, &factor)) != 0) return rc;
    w_inc *= factor;
  }
  // Raises the step to the smallest common multiple with the sensor's own increment: a step of 32
  // and a sensor increment of 48 give factor 3 and a step of 96. A sensor increment of 0 is taken
  // as 1 and changes nothing.
  if ((rc = SAL_FindMultiplier(w_inc, in.sensor_width_inc, width_max, &factor)) != 0) return rc;
  w_inc *= factor;
  if ((rc = SAL_FindMultiplier(h_inc, in.sensor_height_inc, height_max, &factor)) != 0) return rc;
  h_inc *= factor;

  // Runs last because it measures the bits added by one finished step at the other dimension's
  // current value. Width 1000, height step 8 and 12 bits give 96000 bits, or 187.5 units of 512,
  // so the factor is 2 and the height step becomes 16.
  if (in.frame_buffer_type == SAL_FRAME_BUFFER_ALIGN_512 ||
      in.frame_buffer_type == SAL_FRAME_BUFFER_ALIGN_256) {
    const uint32_t unit = in.frame_buffer_type == SAL_FRAME_BUFFER_ALIGN_512 ? 512 : 256;
    const uint64_t bpp = in.storage_bits;
    // Serves only as the search bound. A frame of at least one unit cannot cut the search short,
    // since the multiplier equal to the unit always fits.
    const uint64_t frame_bits = height_max * width_max * bpp;
    rc = SAL_FindMultiplier(uint64_t{def.Width.value} * h_inc * bpp, unit, frame_bits, &factor);
    if (rc != 0) return rc;
    h_inc *= factor;
    rc = SAL_FindMultiplier(uint64_t{def.Height.value} * w_inc * bpp, unit, frame_bits, &factor);
    if (rc != 0) return rc;
    w_inc *= factor;
  }

  // The output is written only after every search has succeeded, so a failure leaves it untouched.
  // Taking the larger value below keeps each minimum at one full step or more, even when the
  // sensor reports a smaller one.
  out->width_inc = w_inc;
  out->height_inc = h_inc;
  out->width_min = std::max(w_inc, in.sensor_width_min);
  out->height_min = std::max(h_inc, in.sensor_height_min);
  return GC_ERR_SUCCESS;
}

int32_t SAL_ApplyWindowIncrements(SAL_CameraDefinition& def, const SAL_IncrementInputs& in,
                                  const SAL_RegionRow* selected_region) {
  SAL_Increments inc{};
  const int32_t rc = SAL_ComputeWindowIncrements(def, in, &inc);
  if (rc != GC_ERR_SUCCESS) {
    return rc;
  }
  def.Width.inc = inc.width_inc;
  def.Height.inc = inc.height_inc;
  def.Width.min = inc.width_min;
  def.Height.min = inc.height_min;
  // Must follow the increment stores, because the maxima are rounded down to the new Width and
  // Height increments.
  SAL_ApplyWindowMaxima(def, selected_region);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Mirroring

uint32_t SAL_MirrorColorFilter(uint32_t color_filter, bool reverse_x, bool reverse_y) {
  // A Bayer cell [a b; c d]: mirroring swaps the columns, flipping the rows.
  struct Cell {
    uint32_t code;
    uint32_t mirrored_x;
    uint32_t flipped_y;
  };
  static constexpr Cell kCells[] = {
      {SAL_PCF_RGGB, SAL_PCF_GRBG, SAL_PCF_GBRG},
      {SAL_PCF_BGGR, SAL_PCF_GBRG, SAL_PCF_GRBG},
      {SAL_PCF_GRBG, SAL_PCF_RGGB, SAL_PCF_BGGR},
      {SAL_PCF_GBRG, SAL_PCF_BGGR, SAL_PCF_RGGB},
  };
  uint32_t code = color_filter;
  // Step 0 applies the column swap and step 1 the row flip to its result. RGGB with both becomes
  // GRBG and then BGGR; the opposite order would end at the same phase.
  for (int step = 0; step < 2; ++step) {
    const bool apply = step == 0 ? reverse_x : reverse_y;
    if (!apply) continue;
    for (const Cell& cell : kCells) {
      if (cell.code == code) {
        code = step == 0 ? cell.mirrored_x : cell.flipped_y;
        // Needed for correctness, not just speed: after RGGB has become GRBG, continuing the scan
        // would meet the GRBG row and turn it back into RGGB.
        break;
      }
    }
  }
  return code;
}

uint32_t SAL_OwnPhaseOfColorFilter(uint32_t color_filter) {
  switch (color_filter) {
    case SAL_PCF_RGGB:
      return SAL_OWN_PHASE_RGGB;
    case SAL_PCF_BGGR:
      return SAL_OWN_PHASE_BGGR;
    case SAL_PCF_GRBG:
      return SAL_OWN_PHASE_GRBG;
    case SAL_PCF_GBRG:
      return SAL_OWN_PHASE_GBRG;
    default:
      return SAL_OWN_PHASE_NONE;
  }
}

namespace {

// One Bayer format in its four phases, indexed RGGB, BGGR, GRBG, GBRG.
struct BayerFamily {
  uint32_t rggb, bggr, grbg, gbrg;
};

constexpr BayerFamily kBayerFamilies[] = {
    {SAL_PFNC_BayerRG8, SAL_PFNC_BayerBG8, SAL_PFNC_BayerGR8, SAL_PFNC_BayerGB8},
    {SAL_PFNC_BayerRG10, SAL_PFNC_BayerBG10, SAL_PFNC_BayerGR10, SAL_PFNC_BayerGB10},
    {SAL_PFNC_BayerRG10p, SAL_PFNC_BayerBG10p, SAL_PFNC_BayerGR10p, SAL_PFNC_BayerGB10p},
    {SAL_PFNC_BayerRG12, SAL_PFNC_BayerBG12, SAL_PFNC_BayerGR12, SAL_PFNC_BayerGB12},
    {SAL_PFNC_BayerRG12p, SAL_PFNC_BayerBG12p, SAL_PFNC_BayerGR12p, SAL_PFNC_BayerGB12p},
    {SAL_PFNC_BayerRG14, SAL_PFNC_BayerBG14, SAL_PFNC_BayerGR14, SAL_PFNC_BayerGB14},
    {SAL_PFNC_BayerRG14p, SAL_PFNC_BayerBG14p, SAL_PFNC_BayerGR14p, SAL_PFNC_BayerGB14p},
    {SAL_PFNC_BayerRG16, SAL_PFNC_BayerBG16, SAL_PFNC_BayerGR16, SAL_PFNC_BayerGB16},
};

// Formats without a Bayer phase, which mirroring leaves as they are. A PFNC format must appear
// here or in the Bayer table, or SAL_MirrorPfncCode refuses it and it cannot be matched while the
// image is mirrored.
constexpr uint32_t kPlainPfnc[] = {
    SAL_PFNC_Mono8,  SAL_PFNC_Mono10,  SAL_PFNC_Mono10p, SAL_PFNC_Mono12, SAL_PFNC_Mono12p,
    SAL_PFNC_Mono14, SAL_PFNC_Mono14p, SAL_PFNC_Mono16,  SAL_PFNC_BGR8,   SAL_PFNC_BGRa8,
};

// The default branch answers GBRG for any other filter code, so callers must pass one of the four
// phases. SAL_MirrorPfncCode does, and mirroring a phase yields another phase.
[[nodiscard]] uint32_t FamilyCode(const BayerFamily& family, uint32_t color_filter) {
  switch (color_filter) {
    case SAL_PCF_RGGB:
      return family.rggb;
    case SAL_PCF_BGGR:
      return family.bggr;
    case SAL_PCF_GRBG:
      return family.grbg;
    default:
      return family.gbrg;
  }
}

}  // namespace

// The present phase is read from the code itself, not from the camera's colour filter. The result
// comes from the same table row, so bit depth and packing are kept: BayerRG8 mirrored in x becomes
// BayerGR8. Applying the same mirroring again restores the original code.
bool SAL_MirrorPfncCode(uint32_t code, bool reverse_x, bool reverse_y, uint32_t* mirrored) {
  if (mirrored == nullptr) {
    return false;
  }
  for (const BayerFamily& family : kBayerFamilies) {
    const uint32_t phases[] = {SAL_PCF_RGGB, SAL_PCF_BGGR, SAL_PCF_GRBG, SAL_PCF_GBRG};
    for (uint32_t phase : phases) {
      if (FamilyCode(family, phase) == code) {
        *mirrored = FamilyCode(family, SAL_MirrorColorFilter(phase, reverse_x, reverse_y));
        return true;
      }
    }
  }
  for (uint32_t plain : kPlainPfnc) {
    if (plain == code) {
      *mirrored = code;
      return true;
    }
  }
  return false;
}

// The new phase is derived from the colour filter and overwrites whatever phase the code held.
// Repeating the call with the same arguments therefore gives the same code, unlike
// SAL_MirrorPfncCode, where a repeat undoes the move.
uint32_t SAL_MirrorOwnCode(uint32_t code, uint32_t color_filter, bool reverse_x, bool reverse_y) {
  if (color_filter < SAL_PCF_RGGB || color_filter > SAL_PCF_GBRG) {
    return code;
  }
  const uint32_t phase =
      SAL_OwnPhaseOfColorFilter(SAL_MirrorColorFilter(color_filter, reverse_x, reverse_y));
  return (code & ~SAL_PIXEL_FORMAT_PHASE_MASK) | (phase << SAL_PIXEL_FORMAT_PHASE_SHIFT);
}

bool SAL_MirrorPixelFormat(uint32_t code, uint32_t color_filter, bool reverse_x, bool reverse_y,
                           uint32_t* mirrored) {
  if (mirrored == nullptr) {
    return false;
  }
  if ((code & SAL_PIXEL_FORMAT_OWN) != 0) {
    *mirrored = SAL_MirrorOwnCode(code, color_filter, reverse_x, reverse_y);
    return true;
  }
  return SAL_MirrorPfncCode(code, reverse_x, reverse_y, mirrored);
}

bool SAL_IsPixelFormatListed(const SAL_FeatureEnum& pixel_format, uint32_t color_filter,
                             bool reverse_x, bool reverse_y, uint32_t request) {
  if (pixel_format.list == nullptr) {
    return false;
  }
  const bool mirrored = reverse_x || reverse_y;
  for (uint32_t i = 0; i < pixel_format.count; ++i) {
    const uint32_t listed = pixel_format.list[i];
    // The unmirrored case compares codes directly, so a listed code that the PFNC tables do not
    // hold can still match and an own code keeps its listed phase.
    if (!mirrored) {
      if (listed == request) return true;
      continue;
    }
    uint32_t moved = 0;
    // The kind of the request, not that of the listed code, chooses the mapping applied to the
    // list.
    if ((request & SAL_PIXEL_FORMAT_OWN) != 0) {
      moved = SAL_MirrorOwnCode(listed, color_filter, reverse_x, reverse_y);
    } else if (!SAL_MirrorPfncCode(listed, reverse_x, reverse_y, &moved)) {
      // A listed code that cannot be mirrored is passed over; later entries may still match.
      continue;
    }
    if (moved == request) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Binning and decimation mode search

namespace {

// The initialiser is positional, so its order must follow the member order of SAL_BinDecMode. The
// two mode-in-force readers below depend on the same order.
SAL_BinDecMode ModeOfEntry(const BinDecEntry& e) {
  return {e.binning_vertical, e.binning_horizontal,    e.binning_pattern,
          e.decimation_vertical, e.decimation_horizontal, e.decimation_pattern};
}

// The wildcard works one way: a wanted pattern of 0 accepts any row once relaxed, but a row whose
// pattern is 0 does not accept every request.
[[nodiscard]] bool PatternMatches(uint32_t wanted, uint32_t entry, bool relaxed) {
  return wanted == entry || (relaxed && wanted == 0);
}

[[nodiscard]] bool Matches(const SAL_BinDecMode& w, const SAL_BinDecMode& e, uint32_t change, int pass) {
  const bool relaxed = pass > 1;
  if (!PatternMatches(w.binning_pattern, e.binning_pattern, relaxed) ||
      !PatternMatches(w.decimation_pattern, e.decimation_pattern, relaxed)) {
    return false;
  }
  // The last pass ignores the factors that were not changed. For a pattern change no factor is
  // compared at all, so the first row with fitting patterns wins.
  if (pass == 3) {
    switch (change) {
      case SAL_CHANGE_BINNING_VERTICAL:
        return w.binning_vertical == e.binning_vertical;
      case SAL_CHANGE_BINNING_HORIZONTAL:
        return w.binning_horizontal == e.binning_horizontal;
      case SAL_CHANGE_DECIMATION_VERTICAL:
        return w.decimation_vertical == e.decimation_vertical;
      case SAL_CHANGE_DECIMATION_HORIZONTAL:
        return w.decimation_horizontal == e.decimation_horizontal;
      default:
        return true;  // patterns only
    }
  }
  // Pass 2 frees the opposite direction of the same kind: changing vertical binning lets
  // horizontal binning differ, while both decimation factors must still match. A pattern change
  // frees no factor.
  const bool free_bv = pass == 2 && change == SAL_CHANGE_BINNING_HORIZONTAL;
  const bool free_bh = pass == 2 && change == SAL_CHANGE_BINNING_VERTICAL;
  const bool free_dv = pass == 2 && change == SAL_CHANGE_DECIMATION_HORIZONTAL;
  const bool free_dh = pass == 2 && change == SAL_CHANGE_DECIMATION_VERTICAL;
  return (free_bv || w.binning_vertical == e.binning_vertical) &&
         (free_bh || w.binning_horizontal == e.binning_horizontal) &&
         (free_dv || w.decimation_vertical == e.decimation_vertical) &&
         (free_dh || w.decimation_horizontal == e.decimation_horizontal);
}

}  // namespace

// Earlier passes win over later ones, and within a pass the lowest row wins, so table order
// decides ties. If 1x1 binning is in force and vertical binning 2 is requested from a table
// holding just 1x1 and 2x2, pass 1 finds nothing and pass 2 picks the 2x2 row, provided patterns
// and decimation fit.
int32_t SAL_FindBinDecEntry(const BinDecEntry* table, uint32_t count,
                            const SAL_BinDecMode& in_force, uint32_t change, uint32_t value,
                            uint32_t* index) {
  if (table == nullptr || count == 0 || index == nullptr) {
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_BinDecMode wanted = in_force;
  switch (change) {
    case SAL_CHANGE_BINNING_VERTICAL:
      wanted.binning_vertical = value;
      break;
    case SAL_CHANGE_BINNING_HORIZONTAL:
      wanted.binning_horizontal = value;
      break;
    case SAL_CHANGE_BINNING_PATTERN:
      wanted.binning_pattern = value;
      break;
    case SAL_CHANGE_DECIMATION_VERTICAL:
      wanted.decimation_vertical = value;
      break;
    case SAL_CHANGE_DECIMATION_HORIZONTAL:
      wanted.decimation_horizontal = value;
      break;
    case SAL_CHANGE_DECIMATION_PATTERN:
      wanted.decimation_pattern = value;
      break;
    default:
      break;  // look for the mode in force itself
  }
  for (int pass = 1; pass <= 3; ++pass) {
    for (uint32_t i = 0; i < count; ++i) {
      if (Matches(wanted, ModeOfEntry(table[i]), change, pass)) {
        *index = i;
        return GC_ERR_SUCCESS;
      }
    }
  }
  return GC_ERR_INVALID_PARAMETER;
}

// Reading one direction's pattern is enough, because SAL_ApplySensorMode stores the same row
// pattern in both.
SAL_BinDecMode SAL_SensorModeInForce(const SAL_CameraDefinition& def) {
  return {def.BinningVertical.value,     def.BinningHorizontal.value,
          def.BinningHorizontalPattern.value, def.DecimationVertical.value,
          def.DecimationHorizontal.value, def.DecimationHorizontalPattern.value};
}

SAL_BinDecMode SAL_LogicModeInForce(const SAL_Context& ctx) {
  return {ctx.fpga_binning_vertical,   ctx.fpga_binning_horizontal,
          ctx.fpga_binning_vertical_pattern, ctx.fpga_decimation_vertical,
          ctx.fpga_decimation_horizontal, ctx.fpga_decimation_vertical_pattern};
}

int32_t SAL_ApplySensorMode(SAL_Context& ctx, uint32_t index) {
  if (ctx.sensor_mode_table == nullptr || index >= ctx.sensor_mode_count) {
    return GC_ERR_INVALID_PARAMETER;
  }
  const BinDecEntry& e = ctx.sensor_mode_table[index];
  SAL_CameraDefinition& def = ctx.definition;
  def.BinningHorizontal.value = e.binning_horizontal;
  def.BinningVertical.value = e.binning_vertical;
  def.BinningHorizontalPattern.value = e.binning_pattern;
  def.BinningVerticalPattern.value = e.binning_pattern;
  def.DecimationHorizontal.value = e.decimation_horizontal;
  def.DecimationVertical.value = e.decimation_vertical;
  def.DecimationHorizontalPattern.value = e.decimation_pattern;
  def.DecimationVerticalPattern.value = e.decimation_pattern;
  // The record now shows the sensor's factors, so both selectors are set to the sensor unit to
  // agree with them.
  def.BinningSelector.value = SAL_UNIT_SENSOR;
  def.DecimationSelector.value = SAL_UNIT_SENSOR;
  // The window increments are not recomputed here, although SAL_TransferAlignment reads the
  // horizontal factors just stored.
  ctx.sensor_mode_index = index;
  return GC_ERR_SUCCESS;
}

int32_t SAL_ApplyLogicMode(SAL_Context& ctx, uint32_t index) {
  if (ctx.fpga_bin_mode_table == nullptr || index >= ctx.fpga_bin_mode_count) {
    return GC_ERR_INVALID_PARAMETER;
  }
  const BinDecEntry& e = ctx.fpga_bin_mode_table[index];
  // The copies written from here on are the ones SAL_LogicModeInForce reads back, so the next
  // search starts from this row.
  ctx.fpga_bin_mode_index = index;
  ctx.fpga_binning_vertical = e.binning_vertical;
  ctx.fpga_binning_horizontal = e.binning_horizontal;
  ctx.fpga_binning_vertical_pattern = e.binning_pattern;
  ctx.fpga_binning_horizontal_pattern = e.binning_pattern;
  ctx.fpga_decimation_vertical = e.decimation_vertical;
  ctx.fpga_decimation_horizontal = e.decimation_horizontal;
  ctx.fpga_decimation_vertical_pattern = e.decimation_pattern;
  ctx.fpga_decimation_horizontal_pattern = e.decimation_pattern;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Counter test pattern

uint32_t SAL_CounterPatternHeightFactor(uint32_t width_max, uint32_t height_max) {
  // Widened before multiplying, since the product of two 32-bit sizes may not fit in 32 bits.
  const uint64_t area = uint64_t{width_max} * height_max;
  if (area >= SAL_COUNTER_PATTERN_MIN_PIXELS) {
    return 0;
  }
  // Keeps the division below from dividing by zero.
  if (area == 0) {
    return 1;
  }
  // Adding 1 to the truncated quotient puts the enlarged area above the minimum. For 1920 x 1080
  // the quotient is 9, so the factor is 10 and the area 20736000 pixels.
  return static_cast<uint32_t>(SAL_COUNTER_PATTERN_MIN_PIXELS / area + 1);
}

void SAL_ApplyTestPatternFrameHeight(SAL_CameraDefinition& def, uint32_t pattern,
                                     const SAL_RegionRow* selected_region) {
  if (pattern == SAL_TEST_PATTERN_LOGIC_COUNTER) {
    // The factor comes from HeightMax's current value but is applied to its max, which this
    // function never changes. With both at 1080 and a width of 1920 the value becomes 10800;
    // selecting the pattern again then finds enough pixels, gets 0 and leaves the height alone.
    const uint32_t t = SAL_CounterPatternHeightFactor(def.WidthMax.value, def.HeightMax.value);
    if (t == 0) {
      return;
    }
    // Computed in 64 bits and capped below, so an oversized product saturates instead of wrapping
    // to a small height.
    const uint64_t raised = uint64_t{t} * def.HeightMax.max;
    const uint32_t height = static_cast<uint32_t>(
        std::min<uint64_t>(raised, std::numeric_limits<uint32_t>::max()));
    def.HeightMax.value = height;
    def.Height.max = height;
  } else if (pattern == SAL_TEST_PATTERN_OFF) {
    def.HeightMax.value = def.HeightMax.max;
    def.Height.max = def.HeightMax.max;
    // Must come after HeightMax's value is restored, because the maxima are derived from that
    // value. Height's max then ends up reduced by OffsetY and rounded to its increment.
    SAL_ApplyWindowMaxima(def, selected_region);
  }
}

// ---------------------------------------------------------------------------
// Digital lines

namespace {

struct LineLayout {
  uint32_t type;
  const char* roles;    // per line 0..18: O output only, I input only, B both, - absent
  const char* formats;  // per line: LineFormat code, - none
};

constexpr LineLayout kLineLayouts[] = {
    {1, "OOOOIIOOBBBB-------", "222200001111-------"},
    {2, "OOOOIOBB-----------", "22220011-----------"},
    {3, "OOOOIO-------------", "222200-------------"},
    {5, "OOOOOIIIOOOBBBBBBBB", "2222200000011111111"},
    {6, "OOOOOIIIOOOBBBBBBBB", "2222200000011111111"},
    {7, "OOOOBBO------------", "222211-------------"},
    {8, "OOOOOOBB-----------", "22223311-----------"},
    {9, "OOOIO--------------", "22200--------------"},
};

[[nodiscard]] constexpr uint32_t Length(const char* text) {
  uint32_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Checked at build time, so a row of the wrong length fails to compile. The lookups rely on this:
// they test the line against SAL_LINE_MAX and then index the strings without checking their
// length.
[[nodiscard]] constexpr bool LayoutsWellFormed() {
  for (const LineLayout& layout : kLineLayouts) {
    if (Length(layout.roles) != SAL_LINE_MAX + 1 || Length(layout.formats) != SAL_LINE_MAX + 1) {
      return false;
    }
  }
  return true;
}
static_assert(LayoutsWellFormed());

const LineLayout* FindLayout(uint32_t type) {
  for (const LineLayout& layout : kLineLayouts) {
    if (layout.type == type) return &layout;
  }
  return nullptr;
}

}  // namespace

bool SAL_IsKnownDigitalLinesType(uint32_t digital_lines_type) {
  return FindLayout(digital_lines_type) != nullptr;
}

SAL_LineRole SAL_GetLineRole(uint32_t digital_lines_type, uint32_t line) {
  const LineLayout* layout = FindLayout(digital_lines_type);
  if (layout == nullptr || line > SAL_LINE_MAX) {
    return SAL_LINE_ABSENT;
  }
  switch (layout->roles[line]) {
    case 'O':
      return SAL_LINE_OUTPUT_ONLY;
    case 'I':
      return SAL_LINE_INPUT_ONLY;
    case 'B':
      return SAL_LINE_INPUT_OUTPUT;
    default:
      return SAL_LINE_ABSENT;
  }
}

bool SAL_GetLineFormat(uint32_t digital_lines_type, uint32_t line, uint32_t* format) {
  const LineLayout* layout = FindLayout(digital_lines_type);
  if (layout == nullptr || line > SAL_LINE_MAX || format == nullptr) {
    return false;
  }
  const char f = layout->formats[line];
  // The dash for an absent line falls outside the digits. Format 0 is a genuine answer, so callers
  // must go by the returned bool and not by a zero format.
  if (f < '0' || f > '9') {
    return false;
  }
  *format = static_cast<uint32_t>(f - '0');
  return true;
}

namespace {

// LineSource code <-> camera signal number: the fixed pairs, then the runs
// of codes that map by offset (codes 20 to 31, 32 to 39 and 100 to 107).
struct SourceSignal {
  uint32_t code;
  uint32_t signal;
};
// Across this table and the runs below, no code and no signal occurs twice. That is what allows
// lookup from either side, and a new pair has to keep it so.
constexpr SourceSignal kFixedSources[] = {
    {0, 0},  {1, 1},  {2, 6},  {4, 4},   {8, 44},  {11, 2},  {12, 3},
    {13, 7}, {14, 8}, {15, 5}, {16, 9}, {17, 10}, {18, 11},
};

struct SourceSignalRun {
  SourceSignal first;
  uint32_t count;
};
// Each run starts at its first pair and both numbers advance together: code 103 is 3 past 100 and
// maps to signal 24 + 3 = 27.
constexpr SourceSignalRun kSourceRuns[] = {
    {{20, 12}, 12},
    {{32, 32}, 8},
    {{100, 24}, 8},
};

// Looks `from` up on the side `key` of the pairs and writes the other side
// (`value`) to *to; false, *to untouched, for a number with no pair.
[[nodiscard]] bool MapSourceSignal(uint32_t from, uint32_t SourceSignal::*key, uint32_t SourceSignal::*value,
                     uint32_t* to) {
  if (to == nullptr) {
    return false;
  }
  for (const SourceSignal& s : kFixedSources) {
    if (s.*key == from) {
      *to = s.*value;
      return true;
    }
  }
  for (const SourceSignalRun& run : kSourceRuns) {
    // The lower bound is tested first so that the unsigned difference cannot wrap and pass as a
    // small offset. Looking up signal 27 misses the first two runs, lies 3 into the third and
    // gives code 103.
    if (from >= run.first.*key && from - run.first.*key < run.count) {
      *to = run.first.*value + (from - run.first.*key);
      return true;
    }
  }
  return false;
}

}  // namespace

bool SAL_LineSourceToSignal(uint32_t code, uint32_t* signal) {
  return MapSourceSignal(code, &SourceSignal::code, &SourceSignal::signal, signal);
}

// Swapping the two member pointers reverses the lookup over the same tables, so the two directions
// cannot drift apart: code 8 gives signal 44, and signal 44 gives code 8.
bool SAL_SignalToLineSource(uint32_t signal, uint32_t* code) {
  return MapSourceSignal(signal, &SourceSignal::signal, &SourceSignal::code, code);
}
