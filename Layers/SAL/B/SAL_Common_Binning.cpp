// Common sensor handlers: binning and decimation in the sensor and in the
// camera logic. Each place has a table of allowed modes; a factor or pattern
// change searches the table in three passes of loosening strictness, applies
// the entry found and lets the sensor file reprogram its place. The camera
// logic's bin module is programmed through register 106.
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"

#include <array>
#include <cstddef>

using sal_common::ArgumentZero;
using sal_common::CallSlot;
using sal_common::CtxZero;
using sal_common::Expect;
using sal_common::WriteMember;

namespace {

// The values a binning or decimation selector may hold. The setters and getters below refuse any
// other value with GC_ERR_INVALID_PARAMETER, while the selector setters leave the range to the
// settable check.
constexpr uint32_t kSelectorSensor = 0;
constexpr uint32_t kSelectorFpga = 1;

// A mode as the search compares it.
struct Mode {
  uint32_t binning_vertical;
  uint32_t binning_horizontal;
  // One pattern per kind covers both directions, so an entry cannot pair different horizontal and
  // vertical patterns.
  uint32_t binning_pattern;
  uint32_t decimation_vertical;
  uint32_t decimation_horizontal;
  uint32_t decimation_pattern;
};

// The values are taken by position, so their order must follow the declaration of Mode. All six
// share one type there, and a swapped pair would still compile and make the passes compare the
// wrong fields.
Mode ModeOf(const BinDecEntry& e) {
  return {e.binning_vertical,    e.binning_horizontal,    e.binning_pattern,
          e.decimation_vertical, e.decimation_horizontal, e.decimation_pattern};
}

// A wanted pattern of 0 matches any.
[[nodiscard]] bool PatternMatches(uint32_t wanted, uint32_t entry) { return wanted == 0 || wanted == entry; }

// The wildcard sits on the wanted side only: an entry whose pattern is 0 does not fit a wanted
// pattern of 1.
[[nodiscard]] bool PatternsMatch(const Mode& wanted, const Mode& e) {
  return PatternMatches(wanted.binning_pattern, e.binning_pattern) &&
         PatternMatches(wanted.decimation_pattern, e.decimation_pattern);
}

// Pass 1: all six fields must be equal. A wanted pattern of 0 is no wildcard here and fits only an
// entry that holds 0 itself, so such an entry wins over the wildcard hits of the later passes.
[[nodiscard]] bool ExactMatch(const Mode& w, const Mode& e) {
  return w.binning_vertical == e.binning_vertical &&
         w.binning_horizontal == e.binning_horizontal && w.binning_pattern == e.binning_pattern &&
         w.decimation_vertical == e.decimation_vertical &&
         w.decimation_horizontal == e.decimation_horizontal &&
         w.decimation_pattern == e.decimation_pattern;
}

// Pass 2: the other factor of the changed kind may follow the entry.
[[nodiscard]] bool RelaxedMatch(const Mode& w, const Mode& e, uint32_t change) {
  // A vertical change frees the horizontal factor and the other way round; the factor being
  // changed must still equal the new value. Both decimation factors stay binding on a binning
  // change. A pattern change frees nothing here, so all four factors must then match.
  const bool bv = change == SAL_BINDEC_BINNING_HORIZONTAL || w.binning_vertical == e.binning_vertical;
  const bool bh = change == SAL_BINDEC_BINNING_VERTICAL || w.binning_horizontal == e.binning_horizontal;
  const bool dv =
      change == SAL_BINDEC_DECIMATION_HORIZONTAL || w.decimation_vertical == e.decimation_vertical;
  const bool dh =
      change == SAL_BINDEC_DECIMATION_VERTICAL || w.decimation_horizontal == e.decimation_horizontal;
  return bv && bh && dv && dh && PatternsMatch(w, e);
}

// Pass 3: only the changed factor and the patterns.
[[nodiscard]] bool LooseMatch(const Mode& w, const Mode& e, uint32_t change) {
  if (!PatternsMatch(w, e)) return false;
  // With wanted vertical binning 2 while decimation 2x2 is in force, an entry with binning 2x2 and
  // decimation 1x1 fails pass 2 on decimation but fits here, provided the patterns match. Applying
  // it then drops the decimation to 1x1.
  switch (change) {
    case SAL_BINDEC_BINNING_VERTICAL: return w.binning_vertical == e.binning_vertical;
    case SAL_BINDEC_BINNING_HORIZONTAL: return w.binning_horizontal == e.binning_horizontal;
    case SAL_BINDEC_DECIMATION_VERTICAL: return w.decimation_vertical == e.decimation_vertical;
    case SAL_BINDEC_DECIMATION_HORIZONTAL:
      return w.decimation_horizontal == e.decimation_horizontal;
    // For a pattern change no factor has to match, so the first entry with fitting patterns is
    // taken, whatever its factors.
    default: return true;
  }
}

// The index of the entry that fits the mode in force with one field
// changed; -1 when none does.
[[nodiscard]] int64_t Search(const BinDecEntry* table, uint32_t size, Mode wanted, uint32_t change,
               uint32_t value) {
  // The mode is passed by value, so writing the requested field alters only the search's own copy;
  // the context is untouched until the caller applies an entry.
  switch (change) {
    case SAL_BINDEC_BINNING_VERTICAL: wanted.binning_vertical = value; break;
    case SAL_BINDEC_BINNING_HORIZONTAL: wanted.binning_horizontal = value; break;
    case SAL_BINDEC_BINNING_PATTERN: wanted.binning_pattern = value; break;
    case SAL_BINDEC_DECIMATION_VERTICAL: wanted.decimation_vertical = value; break;
    case SAL_BINDEC_DECIMATION_HORIZONTAL: wanted.decimation_horizontal = value; break;
    case SAL_BINDEC_DECIMATION_PATTERN: wanted.decimation_pattern = value; break;
    default: break;  // the mode in force itself
  }
  // Each pass scans the whole table before the next begins, so a strict match late in the table
  // beats a loose one early in it. Within a pass the lowest index wins, which makes the table
  // order a priority order.
  for (uint32_t i = 0; i < size; ++i) {
    if (ExactMatch(wanted, ModeOf(table[i]))) return i;
  }
  // Example: 1x1 binning is in force and vertical binning 2 is asked for, so 2 vertical by 1
  // horizontal is wanted. If the table offers only 1x1 and 2x2, pass 1 finds nothing; here the
  // horizontal factor is free, 2x2 fits, and the horizontal factor becomes 2 as well.
  for (uint32_t i = 0; i < size; ++i) {
    if (RelaxedMatch(wanted, ModeOf(table[i]), change)) return i;
  }
  for (uint32_t i = 0; i < size; ++i) {
    if (LooseMatch(wanted, ModeOf(table[i]), change)) return i;
  }
  // The signed 64-bit result holds any 32-bit index next to -1, so callers must test for a
  // negative value before they narrow it.
  return -1;
}

// Both the searches and the getters come through here before they index a table, so a place
// without a table ends in an error and not in a null access.
[[nodiscard]] int32_t CheckTable(const BinDecEntry* table, uint32_t size, const char* function) {
  if (table == nullptr) return ArgumentZero("bin_dec_table", function);
  if (size == 0) return ArgumentZero("table_size", function);
  return GC_ERR_SUCCESS;
}

// The entry in force of a place, for the getters.
[[nodiscard]] int32_t EntryInForce(SAL_Context* ctx, uint32_t selector, const BinDecEntry** entry,
                     const char* function) {
  const BinDecEntry* table = nullptr;
  uint32_t size = 0;
  uint32_t index = 0;
  // Anything but the sensor value falls to the camera logic, so the caller has to check the
  // selector first, as GetField does.
  if (selector == kSelectorSensor) {
    table = ctx->sensor_mode_table;
    size = ctx->sensor_mode_count;
    index = ctx->sensor_mode_index;
  } else {
    table = ctx->fpga_bin_mode_table;
    size = ctx->fpga_bin_mode_count;
    index = ctx->fpga_bin_mode_index;
  }
  const int32_t r = CheckTable(table, size, function);
  if (r != GC_ERR_SUCCESS) return r;
  // The index is kept apart from the table and its count, so it is checked again before use. On
  // failure the caller's entry pointer is left unwritten; on success it points into the table
  // itself, not at a copy.
  if (index >= size) return GC_ERR_INVALID_PARAMETER;
  *entry = &table[index];
  return GC_ERR_SUCCESS;
}

enum class Kind { kBinning, kDecimation };

// One getter of a table field by the selector of its kind.
template <typename Field>
[[nodiscard]] int32_t GetField(SAL_Context* ctx, uint32_t* val, Kind kind, const char* function,
                 const char* invalid_selector_message, Field field) {
  // The output is written only at the very end, so a caller's variable keeps its old value on any
  // error. The result comes from the table entry in force, not from the factors and patterns
  // stored in the context.
  if (ctx == nullptr) return CtxZero(function);
  if (val == nullptr) return ArgumentZero("val", function);
  // Binning and decimation have separate selectors, so at the same moment a binning getter may
  // read the sensor's table and a decimation getter the camera logic's.
  const uint32_t selector = kind == Kind::kBinning ? ctx->definition.BinningSelector.value
                                                   : ctx->definition.DecimationSelector.value;
  if (selector != kSelectorSensor && selector != kSelectorFpga) {
    KV_LOG(KV_DL_FATAL, "%s", invalid_selector_message);
    return GC_ERR_INVALID_PARAMETER;
  }
  const BinDecEntry* entry = nullptr;
  const int32_t r = EntryInForce(ctx, selector, &entry, function);
  if (r != GC_ERR_SUCCESS) return r;
  *val = field(*entry);
  return GC_ERR_SUCCESS;
}

// What a mode search or a mode setter changes in the sensor and the camera
// logic, kept to be brought back when the program of the new mode fails.
constexpr size_t kPlaceFields = 24;

// SavePlace and RestorePlace both walk this list, so a value is brought back only if it is named
// here. A field newly changed by a search or mode setter must be added and kPlaceFields raised
// with it. A count above the number of pointers would leave null ones at the end, which the save
// would then read through.
std::array<uint32_t*, kPlaceFields> PlaceFields(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  return {&ctx->sensor_mode_index,
          &ctx->fpga_bin_mode_index,
          &d.BinningVertical.value,
          &d.BinningHorizontal.value,
          &d.BinningHorizontalPattern.value,
          &d.BinningVerticalPattern.value,
          &d.DecimationVertical.value,
          &d.DecimationHorizontal.value,
          &d.DecimationHorizontalPattern.value,
          &d.DecimationVerticalPattern.value,
          &d.BinningSelector.value,
          &d.DecimationSelector.value,
          &d.BinningHorizontalMode.value,
          &d.BinningVerticalMode.value,
          &ctx->fpga_binning_vertical,
          &ctx->fpga_binning_horizontal,
          &ctx->fpga_binning_vertical_pattern,
          &ctx->fpga_binning_horizontal_pattern,
          &ctx->fpga_binning_vertical_mode,
          &ctx->fpga_binning_horizontal_mode,
          &ctx->fpga_decimation_vertical,
          &ctx->fpga_decimation_horizontal,
          &ctx->fpga_decimation_vertical_pattern,
          &ctx->fpga_decimation_horizontal_pattern};
}

using PlaceState = std::array<uint32_t, kPlaceFields>;

// Must be taken before the search or mode setter writes to the context, or the new values would be
// saved as the old ones. Both places are saved whichever is selected.
PlaceState SavePlace(SAL_Context* ctx) {
  PlaceState s{};
  const auto fields = PlaceFields(ctx);
  for (size_t i = 0; i < kPlaceFields; ++i) s[i] = *fields[i];
  return s;
}

// Brings back only the values in the context; nothing is written to the sensor or the camera logic
// here.
void RestorePlace(SAL_Context* ctx, const PlaceState& s) {
  const auto fields = PlaceFields(ctx);
  for (size_t i = 0; i < kPlaceFields; ++i) *fields[i] = s[i];
}

// One factor or pattern setter: optional settable check, the search of the
// selected place, then its update slot.
[[nodiscard]] int32_t SetByChange(SAL_Context* ctx, uint32_t value, Kind kind, uint32_t change,
                    SAL_IsSettableU32Fn settable, bool check_settable, const char* function,
                    const char* invalid_selector_message) {
  if (ctx == nullptr) return CtxZero(function);
  KV_LOG(KV_DL_TRACE, "%s: %d\n", function, static_cast<int>(value));
  // The pattern setters pass false along with a null check function, so for them the table search
  // alone decides whether the value is accepted.
  if (check_settable) {
    const int32_t r = CallSlot(settable, function, ctx, value);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t selector = kind == Kind::kBinning ? ctx->definition.BinningSelector.value
                                                   : ctx->definition.DecimationSelector.value;
  // Tested before anything is saved or searched, so a bad selector leaves the mode in force as it
  // was.
  if (selector != kSelectorSensor && selector != kSelectorFpga) {
    KV_LOG(KV_DL_FATAL, "%s", invalid_selector_message);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The entry found is in force only once its place is programmed: a failed
  // program brings the previous entry back, so the getters keep telling what
  // the camera runs and a retry programs again.
  const PlaceState before = SavePlace(ctx);
  int32_t r = GC_ERR_SUCCESS;
  if (selector == kSelectorSensor) {
    // A failed search needs no restore, because it writes to the context only after an entry is
    // found. Its own reason, such as a running acquisition or no fitting entry, is replaced by
    // GC_ERR_ERROR for the caller.
    if (SAL_Common_SetSensorMode(ctx, change, value) != GC_ERR_SUCCESS) return GC_ERR_ERROR;
    // The update slot receives the context but neither the change nor the value, so the entry
    // found has to be applied to the context before this call.
    r = CallSlot(ctx->handlers.UpdateSensorMode, function, ctx);
  } else {
    if (SAL_Common_SetFPGABinningMode(ctx, change, value) != GC_ERR_SUCCESS) return GC_ERR_ERROR;
    r = CallSlot(ctx->handlers.UpdateFPGABinMode, function, ctx);
  }
  if (r != GC_ERR_SUCCESS) RestorePlace(ctx, before);
  return r;
}

// The largest value of the 12-bit line length field in the bin module word.
constexpr uint32_t kLineLengthMax = 4095;
// Both words are written to the same register, and each carries its own flag bit.
constexpr uint32_t kBlackLevelWordFlag = 1u << 30;
constexpr uint32_t kBinModuleWordFlag = 1u << 26;

}  // namespace

// ---- selectors ----

int32_t SAL_SetBinningSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_SetBinningSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = CallSlot(ctx->handlers.IsBinningSelector_Settable, kFn, ctx, selector);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the choice of place is stored and no mode is programmed. From here on the binning
  // setters, getters and mode functions work on the newly selected place.
  ctx->definition.BinningSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_SetDecimationSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_SetDecimationSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = CallSlot(ctx->handlers.IsDecimationSelector_Settable, kFn, ctx, selector);
  if (r != GC_ERR_SUCCESS) return r;
  // Independent of the binning selector, but a successful sensor mode search sets both back to the
  // sensor.
  ctx->definition.DecimationSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// ---- factor and pattern setters ----

int32_t SAL_SetBinningVertical(SAL_Context* ctx, uint32_t factor) {
  // The check function is read from the context while the arguments are built, before SetByChange
  // can test for null; the conditional keeps a null context from being dereferenced here. The
  // other factor setters do the same.
  return SetByChange(ctx, factor, Kind::kBinning, SAL_BINDEC_BINNING_VERTICAL,
                     ctx != nullptr ? ctx->handlers.IsBinningVertical_Settable : nullptr, true,
                     "SAL_SetBinningVertical",
                     "SAL_SetBinningVertical Error: Invalid binning selector\n");
}

int32_t SAL_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor) {
  return SetByChange(ctx, factor, Kind::kBinning, SAL_BINDEC_BINNING_HORIZONTAL,
                     ctx != nullptr ? ctx->handlers.IsBinningHorizontal_Settable : nullptr, true,
                     "SAL_SetBinningHorizontal",
                     "SAL_SetBinningHorizontal Error: Invalid binning selector\n");
}

int32_t SAL_SetDecimationVertical(SAL_Context* ctx, uint32_t factor) {
  return SetByChange(ctx, factor, Kind::kDecimation, SAL_BINDEC_DECIMATION_VERTICAL,
                     ctx != nullptr ? ctx->handlers.IsDecimationVertical_Settable : nullptr, true,
                     "SAL_SetDecimationVertical",
                     "SAL_SetDecimationVertical Error: Invalid decimation selector\n");
}

int32_t SAL_SetDecimationHorizontal(SAL_Context* ctx, uint32_t factor) {
  return SetByChange(ctx, factor, Kind::kDecimation, SAL_BINDEC_DECIMATION_HORIZONTAL,
                     ctx != nullptr ? ctx->handlers.IsDecimationHorizontal_Settable : nullptr,
                     true, "SAL_SetDecimationHorizontal",
                     "SAL_SetDecimationHorizontal Error: Invalid decimation selector\n");
}

int32_t SAL_SetBinningHorizontalPattern(SAL_Context* ctx, uint32_t pattern) {
  // Horizontal and vertical pattern setters send the same change, since an entry has one binning
  // pattern. Setting either direction therefore changes both. A value of 0 leaves the pattern open
  // in passes 2 and 3, and the entry found then supplies it.
  return SetByChange(ctx, pattern, Kind::kBinning, SAL_BINDEC_BINNING_PATTERN, nullptr, false,
                     "SAL_SetBinningHorizontalPattern",
                     "SAL_SetBinningHorizontalPattern Error: Invalid binning selector\n");
}

int32_t SAL_SetBinningVerticalPattern(SAL_Context* ctx, uint32_t pattern) {
  return SetByChange(ctx, pattern, Kind::kBinning, SAL_BINDEC_BINNING_PATTERN, nullptr, false,
                     "SAL_SetBinningVerticalPattern",
                     "SAL_SetBinningVerticalPattern Error: Invalid binning selector\n");
}

int32_t SAL_SetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t pattern) {
  // As with binning, one decimation pattern serves both directions, so this call and its vertical
  // twin have the same effect.
  return SetByChange(ctx, pattern, Kind::kDecimation, SAL_BINDEC_DECIMATION_PATTERN, nullptr,
                     false, "SAL_SetDecimationHorizontalPattern",
                     "SAL_SetDecimationHorizontalPattern Error: Invalid decimation selector\n");
}

int32_t SAL_SetDecimationVerticalPattern(SAL_Context* ctx, uint32_t pattern) {
  return SetByChange(ctx, pattern, Kind::kDecimation, SAL_BINDEC_DECIMATION_PATTERN, nullptr,
                     false, "SAL_SetDecimationVerticalPattern",
                     "SAL_SetDecimationVerticalPattern Error: Invalid decimation selector\n");
}

// ---- getters ----

int32_t SAL_GetBinningVertical(SAL_Context* ctx, uint32_t* val) {
  // After a relaxed or loose match this tells the factor of the entry actually taken, so a getter
  // can show a change in a factor the caller never set.
  return GetField(ctx, val, Kind::kBinning, "SAL_GetBinningVertical",
                  "SAL_GetBinningVertical Error: Invalid binning selector\n",
                  [](const BinDecEntry& e) -> uint32_t { return e.binning_vertical; });
}

int32_t SAL_GetBinningHorizontal(SAL_Context* ctx, uint32_t* val) {
  return GetField(ctx, val, Kind::kBinning, "SAL_GetBinningHorizontal",
                  "SAL_GetBinningHorizontal Error: Invalid binning selector\n",
                  [](const BinDecEntry& e) -> uint32_t { return e.binning_horizontal; });
}

int32_t SAL_GetDecimationVertical(SAL_Context* ctx, uint32_t* val) {
  return GetField(ctx, val, Kind::kDecimation, "SAL_GetDecimationVertical",
                  "SAL_GetDecimationVertical Error: Invalid decimation selector\n",
                  [](const BinDecEntry& e) -> uint32_t { return e.decimation_vertical; });
}

int32_t SAL_GetDecimationHorizontal(SAL_Context* ctx, uint32_t* val) {
  return GetField(ctx, val, Kind::kDecimation, "SAL_GetDecimationHorizontal",
                  "SAL_GetDecimationHorizontal Error: Invalid decimation selector\n",
                  [](const BinDecEntry& e) -> uint32_t { return e.decimation_horizontal; });
}

int32_t SAL_GetBinningHorizontalPattern(SAL_Context* ctx, uint32_t* val) {
  // Reads the same table field as the vertical pattern getter, so the two agree as long as the
  // selector and the entry in force stay the same.
  return GetField(ctx, val, Kind::kBinning, "SAL_GetBinningHorizontalPattern",
                  "SAL_GetBinningHorizontalPattern Error: Invalid binning selector\n",
                  [](const BinDecEntry& e) { return e.binning_pattern; });
}

int32_t SAL_GetBinningVerticalPattern(SAL_Context* ctx, uint32_t* val) {
  return GetField(ctx, val, Kind::kBinning, "SAL_GetBinningVerticalPattern",
                  "SAL_GetBinningVerticalPattern Error: Invalid binning selector\n",
                  [](const BinDecEntry& e) { return e.binning_pattern; });
}

int32_t SAL_GetDecimationHorizontalPattern(SAL_Context* ctx, uint32_t* val) {
  return GetField(ctx, val, Kind::kDecimation, "SAL_GetDecimationHorizontalPattern",
                  "SAL_GetDecimationHorizontalPattern Error: Invalid decimation selector\n",
                  [](const BinDecEntry& e) { return e.decimation_pattern; });
}

int32_t SAL_GetDecimationVerticalPattern(SAL_Context* ctx, uint32_t* val) {
  return GetField(ctx, val, Kind::kDecimation, "SAL_GetDecimationVerticalPattern",
                  "SAL_GetDecimationVerticalPattern Error: Invalid decimation selector\n",
                  [](const BinDecEntry& e) { return e.decimation_pattern; });
}

// ---- binning modes ----

namespace {

[[nodiscard]] int32_t SetBinningMode(SAL_Context* ctx, uint32_t mode, bool horizontal) {
  const char* const fn =
      horizontal ? "SAL_Common_SetBinningHorizontalMode" : "SAL_Common_SetBinningVerticalMode";
  if (ctx == nullptr) return CtxZero(fn);
  KV_LOG(KV_DL_TRACE, "%s\n", fn);
  SAL_IsSettableU32Fn settable = horizontal ? ctx->handlers.IsBinningHorizontalMode_Settable
                                            : ctx->handlers.IsBinningVerticalMode_Settable;
  // Only a refusal of the mode counts; any other answer of the check is
  // passed over.
  if (settable != nullptr && settable(ctx, mode) == KVGC_ERR_PARAM_NOT_SETTABLE) {
    KV_LOG(KV_DL_ERROR, "%s Error: unsupported mode\n", fn);
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t selector = ctx->definition.BinningSelector.value;
  // For the sensor the mode is only stored; no update slot is called, so nothing can fail and
  // nothing needs restoring.
  if (selector == kSelectorSensor) {
    (horizontal ? ctx->definition.BinningHorizontalMode : ctx->definition.BinningVerticalMode)
        .value = mode;
    return GC_ERR_SUCCESS;
  }
  if (selector == kSelectorFpga) {
    // The camera logic is reprogrammed at once, so the old mode is saved first and comes back if
    // the update fails.
    const PlaceState before = SavePlace(ctx);
    (horizontal ? ctx->fpga_binning_horizontal_mode : ctx->fpga_binning_vertical_mode) = mode;
    const int32_t r = CallSlot(ctx->handlers.UpdateFPGABinMode, fn, ctx);
    if (r != GC_ERR_SUCCESS) RestorePlace(ctx, before);
    return r;
  }
  if (horizontal) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetBinningHorizontalMode Error: Invalid binning selector\n");
  }
  return GC_ERR_INVALID_PARAMETER;
}

[[nodiscard]] int32_t GetBinningMode(SAL_Context* ctx, uint32_t* val, bool horizontal) {
  const char* const fn = horizontal ? "SAL_GetBinningHorizontalMode" : "SAL_GetBinningVerticalMode";
  if (ctx == nullptr) return CtxZero(fn);
  if (val == nullptr) return ArgumentZero("val", fn);
  const uint32_t selector = ctx->definition.BinningSelector.value;
  // The modes are not part of the table entries, so they are read from the context and need
  // neither a table nor a valid index.
  if (selector == kSelectorSensor) {
    *val = (horizontal ? ctx->definition.BinningHorizontalMode : ctx->definition.BinningVerticalMode)
               .value;
    return GC_ERR_SUCCESS;
  }
  if (selector == kSelectorFpga) {
    *val = horizontal ? ctx->fpga_binning_horizontal_mode : ctx->fpga_binning_vertical_mode;
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "%s Error: Invalid binning selector\n", fn);
  return GC_ERR_INVALID_PARAMETER;
}

}  // namespace

int32_t SAL_Common_SetBinningHorizontalMode(SAL_Context* ctx, uint32_t mode) {
  return SetBinningMode(ctx, mode, true);
}

int32_t SAL_Common_SetBinningVerticalMode(SAL_Context* ctx, uint32_t mode) {
  return SetBinningMode(ctx, mode, false);
}

int32_t SAL_GetBinningHorizontalMode(SAL_Context* ctx, uint32_t* val) {
  return GetBinningMode(ctx, val, true);
}

int32_t SAL_GetBinningVerticalMode(SAL_Context* ctx, uint32_t* val) {
  return GetBinningMode(ctx, val, false);
}

// ---- mode searches ----

int32_t SAL_Common_SetSensorMode(SAL_Context* ctx, uint32_t change, uint32_t value) {
  static const char* const kFn = "SAL_Common_SetSensorMode";
  if (ctx == nullptr) return CtxZero(kFn);
  // Refused before the table is looked at, so the mode in force cannot change under a running
  // acquisition.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetSensorMode ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const int32_t r = CheckTable(ctx->sensor_mode_table, ctx->sensor_mode_count, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The sensor's patterns in force are the horizontal ones.
  const Mode current = {d.BinningVertical.value,     d.BinningHorizontal.value,
                        d.BinningHorizontalPattern.value, d.DecimationVertical.value,
                        d.DecimationHorizontal.value, d.DecimationHorizontalPattern.value};
  const int64_t found = Search(ctx->sensor_mode_table, ctx->sensor_mode_count, current, change, value);
  if (found < 0) return GC_ERR_INVALID_PARAMETER;
  // All factors and patterns are taken from the entry and not from the request, since passes 2 and
  // 3 may pick one that differs in other fields. This keeps the context equal to the entry that
  // the index names.
  const BinDecEntry& e = ctx->sensor_mode_table[found];
  ctx->sensor_mode_index = static_cast<uint32_t>(found);
  d.BinningVertical.value = e.binning_vertical;
  d.BinningHorizontal.value = e.binning_horizontal;
  d.BinningHorizontalPattern.value = e.binning_pattern;
  d.BinningVerticalPattern.value = e.binning_pattern;
  d.DecimationVertical.value = e.decimation_vertical;
  d.DecimationHorizontal.value = e.decimation_horizontal;
  d.DecimationHorizontalPattern.value = e.decimation_pattern;
  d.DecimationVerticalPattern.value = e.decimation_pattern;
  // Both selectors move to the sensor, even when only one kind was changed. They are therefore
  // part of the saved state, so a failed update also brings back the caller's selection.
  d.BinningSelector.value = kSelectorSensor;
  d.DecimationSelector.value = kSelectorSensor;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_SetFPGABinningMode(SAL_Context* ctx, uint32_t change, uint32_t value) {
  static const char* const kFn = "SAL_Common_SetFPGABinningMode";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetFPGABinningMode ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const int32_t r = CheckTable(ctx->fpga_bin_mode_table, ctx->fpga_bin_mode_count, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The camera logic's patterns in force are the vertical ones.
  const Mode current = {ctx->fpga_binning_vertical,       ctx->fpga_binning_horizontal,
                        ctx->fpga_binning_vertical_pattern, ctx->fpga_decimation_vertical,
                        ctx->fpga_decimation_horizontal,  ctx->fpga_decimation_vertical_pattern};
  const int64_t found =
      Search(ctx->fpga_bin_mode_table, ctx->fpga_bin_mode_count, current, change, value);
  if (found < 0) return GC_ERR_INVALID_PARAMETER;
  const BinDecEntry& e = ctx->fpga_bin_mode_table[found];
  // Written only after a hit, as in the sensor search, but the two selectors are left as they are.
  ctx->fpga_bin_mode_index = static_cast<uint32_t>(found);
  ctx->fpga_binning_vertical = e.binning_vertical;
  ctx->fpga_binning_horizontal = e.binning_horizontal;
  ctx->fpga_binning_vertical_pattern = e.binning_pattern;
  ctx->fpga_binning_horizontal_pattern = e.binning_pattern;
  ctx->fpga_decimation_vertical = e.decimation_vertical;
  ctx->fpga_decimation_horizontal = e.decimation_horizontal;
  ctx->fpga_decimation_vertical_pattern = e.decimation_pattern;
  ctx->fpga_decimation_horizontal_pattern = e.decimation_pattern;
  return GC_ERR_SUCCESS;
}

// ---- the camera logic's bin module ----

int32_t SAL_Common_SetFPGABinModule(SAL_Context* ctx) {
  static const char* const kFn = "SAL_Common_SetFPGABinModule";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_UpdateFPGABinModule\n");
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t h = ctx->fpga_binning_horizontal;
  const uint32_t v = ctx->fpga_binning_vertical;
  // Binning in one direction is enough to set the enable bit; factors of 0 and 1 both count as no
  // binning.
  const bool active = h > 1 || v > 1;
  uint32_t line_length = 1;
  // The line length is computed only for vertical binning; otherwise it stays 1. Example:
  // horizontal factor 2 and width 1920 give 3840, and the shift by 5 divides by 32, so 120.
  // Horizontal pattern 2 doubles that to 240.
  if (v > 1) {
    line_length = (h * d.Width.value) >> 5;
    if (ctx->fpga_binning_horizontal_pattern == 2) line_length *= 2;
  }
  if (line_length > kLineLengthMax) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetFPGABinModule Error: Line length is out of range (%d) > %d\n",
           static_cast<int>(line_length), static_cast<int>(kLineLengthMax));
  }
  // The black level scaled to 16 bits (bit depths above 16 are not scaled).
  const uint32_t depth = d.SensorBitDepth.value;
  // A 12-bit sensor gives a shift of 4, so an offset of 60 becomes 960. Without the test a depth
  // above 16 would wrap the unsigned subtraction to a huge shift count.
  const uint32_t shift = depth <= 16 ? 16 - depth : 0;
  const uint32_t black_word =
      kBlackLevelWordFlag | ((d.SensorBlackLevelOffsetRaw.value << shift) & 0xFFFFu);
  // Example: factors 2x2, line length 120, no pattern of 2 and no mode of 1 give bit 26, the
  // enable bit, 2 at bit 1, 2 at bit 5 and 120 at bit 10, together 0x0401E045.
  uint32_t bin_word = kBinModuleWordFlag;
  if (active) bin_word |= 1u;
  bin_word |= (h & 15u) << 1;
  bin_word |= (v & 15u) << 5;
  if (ctx->fpga_binning_vertical_pattern == 2) bin_word |= 1u << 9;
  bin_word |= (line_length & 0xFFFu) << 10;
  // The mode bits are set only for a factor of exactly 2. With a factor of 4, mode 1 stays stored
  // in the context but leaves its bit clear.
  if (ctx->fpga_binning_vertical_mode == 1 && v == 2) bin_word |= 1u << 22;
  if (ctx->fpga_binning_horizontal_mode == 1 && h == 2) bin_word |= 1u << 24;

  // The black level word goes out first, and if that write fails the bin module word is not sent.
  const int32_t r = WriteMember(ctx, SAL_REG_BIN_MODULE, black_word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteMember(ctx, SAL_REG_BIN_MODULE, bin_word, kFn);
}

// Overwrites these slots without looking at what they hold, so a sensor file that wants its own
// handler in one of them must set it after this call. The settable checks, the update slots and
// the binning mode handlers are not filled here.
void SAL_Common_Fill_BinningDecimation(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.SetBinningSelector = &SAL_SetBinningSelector;
  s.SetDecimationSelector = &SAL_SetDecimationSelector;
  s.SetBinningVertical = &SAL_SetBinningVertical;
  s.SetBinningHorizontal = &SAL_SetBinningHorizontal;
  s.SetDecimationVertical = &SAL_SetDecimationVertical;
  s.SetDecimationHorizontal = &SAL_SetDecimationHorizontal;
  s.SetBinningHorizontalPattern = &SAL_SetBinningHorizontalPattern;
  s.SetBinningVerticalPattern = &SAL_SetBinningVerticalPattern;
  s.SetDecimationHorizontalPattern = &SAL_SetDecimationHorizontalPattern;
  s.SetDecimationVerticalPattern = &SAL_SetDecimationVerticalPattern;
  s.GetBinningVertical = &SAL_GetBinningVertical;
  s.GetBinningHorizontal = &SAL_GetBinningHorizontal;
  s.GetDecimationVertical = &SAL_GetDecimationVertical;
  s.GetDecimationHorizontal = &SAL_GetDecimationHorizontal;
  s.GetBinningHorizontalPattern = &SAL_GetBinningHorizontalPattern;
  s.GetBinningVerticalPattern = &SAL_GetBinningVerticalPattern;
  s.GetDecimationHorizontalPattern = &SAL_GetDecimationHorizontalPattern;
  s.GetDecimationVerticalPattern = &SAL_GetDecimationVerticalPattern;
}
