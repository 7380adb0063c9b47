// Sensor modes, LUT and bandwidth of the third-generation API (see the
// header).
#include "kvApi/kv3Modes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kvApi/kvSetParam.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztSettings.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// ---------------------------------------------------------------------------
// The mode table as data.

enum class Group : uint8_t {
// The enumerators and the rows of kGroups expand from the same KV3_MODE_GROUP lines, so a Group
// value is also its index into kGroups.
#define KV3_MODE_GROUP(group, rule, binning_max, skipping_max, tap_rows) group,
#include "kvApi/kv3ModesTable.def"
  kCount
};

// Limits that FillFromTable copies into the state block. A group with the Descriptors rule takes
// its limits from FillFromDescriptors instead.
struct GroupRow {
  Kv3ModeRule rule;
  uint8_t binning_max;
  uint8_t skipping_max;
  uint8_t tap_rows;
};
constexpr GroupRow kGroups[] = {
#define KV3_MODE_GROUP(group, rule, binning_max, skipping_max, tap_rows) \
  {Kv3ModeRule::rule, binning_max, skipping_max, tap_rows},
#include "kvApi/kv3ModesTable.def"
};
static_assert(std::size(kGroups) == static_cast<size_t>(Group::kCount));

// Both ends are inclusive, and a group may own several ranges. The ids are compared with ModelId,
// not with ModelCode, which selects the LUT size.
struct IdRange {
  Group group;
  uint32_t first;
  uint32_t last;
};
constexpr IdRange kIdRanges[] = {
#define KV3_MODE_IDS(group, first, last) {Group::group, first, last},
#include "kvApi/kv3ModesTable.def"
};

// One cell of DownsampleTable for one group: row and factor address the cell, mode is the byte
// stored there. Variant 1 replaces variant 0 as a whole when the group's rule asks for it, so the
// two sets are not merged.
struct Entry {
  Group group;
  uint8_t variant;
  uint8_t row;
  uint8_t factor;
  uint8_t mode;
};
constexpr Entry kEntries[] = {
#define KV3_MODE_ENTRY(group, variant, row, factor, mode) \
  {Group::group, variant, kRow_##row, factor, mode},
#include "kvApi/kv3ModesTable.def"
};

// Names a BayerKeptTable cell to clear. Cells of tap rows 1 to 4 without such a line keep the 1
// that UpdateDownsampleTable writes beforehand.
struct MosaicLost {
  Group group;
  uint8_t tap_row;
  uint8_t factor;
};
constexpr MosaicLost kMosaicLost[] = {
#define KV3_MODE_MOSAIC_LOST(group, tap_row, factor) {Group::group, tap_row, factor},
#include "kvApi/kv3ModesTable.def"
};

// The index is the position in SensorClocks, so it must stay within that array; the highest one of
// a group becomes SensorClockMaxIndex.
struct Clock {
  Group group;
  uint8_t index;
  uint32_t hz;
};
constexpr Clock kClocks[] = {
#define KV3_MODE_CLOCK(group, index, hz) {Group::group, index, hz},
#include "kvApi/kv3ModesTable.def"
};

// Compares each pair of ranges once. Inclusive ranges overlap when each starts no later than the
// other ends: 51-56 and 56-60 share 56 and fail, while 51-56 and 57-60 pass. A reversed range is
// refused first, because no id could match it.
[[nodiscard]] constexpr bool NoIdInTwoRows() {
  for (size_t i = 0; i < std::size(kIdRanges); ++i) {
    if (kIdRanges[i].first > kIdRanges[i].last) return false;
    for (size_t j = i + 1; j < std::size(kIdRanges); ++j) {
      if (kIdRanges[i].first <= kIdRanges[j].last &&
          kIdRanges[j].first <= kIdRanges[i].last) {
        return false;
      }
    }
  }
  return true;
}
static_assert(NoIdInTwoRows(), "a model id stands in two rows of the mode table");

// Group G as the third-generation API treats it: these ranges, in order.
constexpr uint32_t kGroupG[][2] = {
    {51, 56},     {58, 60},     {66, 69},     {73, 73},     {78, 78},
    {134, 136},   {141, 141},   {143, 147},   {227, 227},   {919, 919},
    {1005, 1009}, {1027, 1034}, {1201, 1201}, {1441, 1446}, {1491, 1510},
    {1513, 1513}, {1547, 1551}, {1784, 1786}};

// Walks the table's G ranges in step with kGroupG, so splitting, merging or reordering ranges
// breaks the build even if the same ids remain covered. An edit to group G has to be made in both
// places.
[[nodiscard]] constexpr bool GroupGAsListed() {
  size_t next = 0;
  for (const IdRange& range : kIdRanges) {
    if (range.group != Group::G) continue;
    // The bound is tested first, so a surplus G range in the table ends in false instead of an
    // index past the list.
    if (next >= std::size(kGroupG) || range.first != kGroupG[next][0] ||
        range.last != kGroupG[next][1]) {
      return false;
    }
    ++next;
  }
  // Catches the opposite case, where the table ran out of G ranges before the list did.
  return next == std::size(kGroupG);
}
static_assert(GroupGAsListed(), "group G of the mode table differs from its list");

// Runs at compile time, which is why FillFromTable can write through Cell without checking row or
// factor.
[[nodiscard]] constexpr bool EntriesWellFormed() {
  for (const Entry& entry : kEntries) {
    const GroupRow& group = kGroups[static_cast<size_t>(entry.group)];
    if (entry.row >= kKv3ModeRowCount) return false;
    if (entry.factor < 1 || entry.factor > kKv3MaxFactor) return false;
    if (entry.mode == kKv3NoMode || entry.variant > 1) return false;
    // Variant 1 is selected under just these two rules; in another group such an entry would never
    // be read. Mode 0xFF is refused because it marks an empty cell.
    if (entry.variant == 1 && group.rule != Kv3ModeRule::SensorFeature &&
        group.rule != Kv3ModeRule::NewProcessChain) {
      return false;
    }
    // Groups with this rule are filled from the camera's descriptors, so table entries for them
    // would have no effect.
    if (group.rule == Kv3ModeRule::Descriptors) return false;
  }
  for (const MosaicLost& lost : kMosaicLost) {
    if (lost.tap_row < 1 || lost.tap_row > 4 || lost.factor > kKv3MaxFactor) return false;
  }
  return true;
}
static_assert(EntriesWellFormed(), "a mode-table entry is out of its range");

// Largest mode list a group yields (tap rows 1..tap_rows; binning at every
// factor, skipping from factor 2).
[[nodiscard]] constexpr size_t ListLength(Group group, uint8_t variant) {
  // Repeats the selection made by kv3API_BuildModeList, so the two must be changed together. With
  // tap_rows 2, rows kRow_B1 and kRow_B2 count, while the any-tap row and tap row 0 do not, since
  // the list leaves them out.
  const GroupRow& row = kGroups[static_cast<size_t>(group)];
  size_t count = 0;
  for (const Entry& entry : kEntries) {
    if (entry.group != group || entry.variant != variant) continue;
    const bool binning = entry.row >= kRow_B1 && entry.row <= kRow_B0 + row.tap_rows;
    const bool skipping = entry.row >= kRow_S1 && entry.row <= kRow_S0 + row.tap_rows &&
                          entry.factor >= 2;
    if (binning || skipping) ++count;
  }
  return count;
}
// Without this check a longer list would be cut silently, as append in kv3API_BuildModeList drops
// entries beyond the capacity. Descriptor groups need no check: they fill one listed binning row,
// which gives at most 8 entries.
[[nodiscard]] constexpr bool ListsFit() {
  for (size_t g = 0; g < std::size(kGroups); ++g) {
    for (uint8_t variant = 0; variant <= 1; ++variant) {
      if (ListLength(static_cast<Group>(g), variant) > kKv3ModeListCapacity) return false;
    }
  }
  return true;
}
static_assert(ListsFit(), "a model's mode list would exceed 16 entries");

// The first hit is the only possible one, because NoIdInTwoRows has ruled out overlaps. Null means
// the model id is not in the table.
const IdRange* FindModel(uint32_t model_id) {
  for (const IdRange& range : kIdRanges) {
    if (model_id >= range.first && model_id <= range.last) return &range;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Product data: the model codes with a 4096-entry LUT.

constexpr uint32_t kShippedLargeLutModels[] = {
#define KV3_LARGE_LUT_MODEL(code) code,
#include "kvApi/kv3ModesLargeLut.def"
#undef KV3_LARGE_LUT_MODEL
    0};  // end mark, not a model
// The end mark keeps the array from being empty when the .def lists no code. It is subtracted from
// each count, so it is not compared as a model code.
static_assert(std::size(kShippedLargeLutModels) - 1 <= 1,
              "at most one model code takes the 4096-entry LUT");

// Pointer and count belong together and are replaced together by kv3API_SetLargeLutModelCodes. A
// replacement array is borrowed, not copied.
const uint32_t* g_large_lut_models = kShippedLargeLutModels;
size_t g_large_lut_count = std::size(kShippedLargeLutModels) - 1;

[[nodiscard]] bool HasLargeLut(uint32_t model_code) {
  for (size_t i = 0; i < g_large_lut_count; ++i) {
    if (g_large_lut_models[i] == model_code) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

constexpr uint32_t kExtOutputReduction = 1046;
constexpr uint32_t kExtLutOn = 1009;
constexpr uint32_t kExtModesFromDescriptors = 1101;
constexpr uint32_t kExtReducedUsb3Bandwidth = 1103;
constexpr uint32_t kExtBandwidthVariant = 1104;
constexpr uint32_t kExtBandwidthVariantG = 1341;
constexpr uint32_t kExtModeChangeSwitch = 1116;
constexpr uint32_t kExtModeChangeSwitchOn = 1117;
// 1001 polls with a 1 ms sleep between them make 1000 sleeps, so the wait for a mode lasts at
// least about a second before it is given up.
constexpr uint32_t kModeCompletePolls = 1001;
constexpr uint32_t kTuneDurationMs = 1000;

// Does no range check: callers must pass a row below kKv3ModeRowCount and a factor from 1 to
// kKv3MaxFactor.
uint8_t& Cell(kv3API_State* state, uint32_t row, uint32_t factor) {
  return state->DownsampleTable[row][factor];
}

// Expects tables already reset to kKv3NoMode. If the camera does not answer the extension query,
// nothing is filled and UpdateDownsampleTable fails too.
[[nodiscard]] bool FillFromDescriptors(ZTDEVICEHANDLE* handle, kv3API_State* state) {
  uint32_t listed = 0;
  if (ztGetExtention(handle, kExtModesFromDescriptors, &listed) != KV_OK) return false;
  // Fixed layout for a camera that reports 0: modes 0 and 1 are the any-tap entries for factors 1
  // and 2, modes 2 and 3 those of tap row 1. With one tap and factor 2, KV_RAW8 thus leads to mode
  // 1 and KV_RAW16 to mode 3.
  if (listed == 0) {
    Cell(state, kRow_B_ANY, 1) = 0;
    Cell(state, kRow_B_ANY, 2) = 1;
    Cell(state, kRow_B1, 1) = 2;
    Cell(state, kRow_B1, 2) = 3;
    // Lets a request for skipping at factor 1 resolve to mode 0. The mode list does not show it,
    // as skipping is listed from factor 2.
    Cell(state, kRow_S1, 1) = 0;
    state->BinningMax = 2;
    state->SkippingMax = 1;
    return true;
  }
  // Starting at 1 keeps BinningMax above 0, which UpdateDownsampleTable requires for success.
  uint32_t largest = 1;
  // Mode indexes are kept in bytes, 0xFF meaning none.
  for (uint32_t mode = 0; mode < kKv3NoMode; ++mode) {
    ZtModeDescriptor descriptor{};
    // The first mode that cannot be read ends the scan, so modes are expected to be numbered
    // without gaps.
    if (ztGetModeDescriptor(handle, mode, &descriptor) != KV_OK) break;
    const uint32_t factor = descriptor.bin_x;
    if (factor < 1 || factor > kKv3MaxFactor) continue;  // no column for it
    // An 8-bit mode with bin_x 2 goes to the any-tap row, column 2, and a deeper one to tap row 1.
    // If two modes share depth and factor, the later one overwrites the earlier.
    const uint32_t row = (descriptor.flags & kZtModeFlag8Bit) != 0 ? kRow_B_ANY : kRow_B1;
    Cell(state, row, factor) = static_cast<uint8_t>(mode);
    largest = std::max(largest, factor);
  }
  Cell(state, kRow_S1, 1) = 0;
  state->BinningMax = largest;
  state->SkippingMax = 1;
  return true;
}

void FillFromTable(kv3API_State* state, Group group) {
  const GroupRow& row = kGroups[static_cast<size_t>(group)];
  // Both switches are read at this moment, so changing either later has no effect until the tables
  // are filled again. SensorFeatureValue must therefore be set before UpdateDownsampleTable.
  const bool alternate =
      (row.rule == Kv3ModeRule::SensorFeature && state->SensorFeatureValue != 0) ||
      (row.rule == Kv3ModeRule::NewProcessChain && kv3API_NewProcessChainEnable != 0);
  const uint8_t variant = alternate ? 1 : 0;
  for (const Entry& entry : kEntries) {
    if (entry.group == group && entry.variant == variant) {
      Cell(state, entry.row, entry.factor) = entry.mode;
    }
  }
  // Applies to both variants, as these lines carry no variant.
  for (const MosaicLost& lost : kMosaicLost) {
    if (lost.group == group) state->BayerKeptTable[lost.tap_row][lost.factor] = 0;
  }
  for (const Clock& clock : kClocks) {
    if (clock.group != group) continue;
    state->SensorClocks[clock.index] = clock.hz;
    // The clock lines may come in any order: indexes 0, 2, 1 still give a maximum of 2.
    state->SensorClockMaxIndex = std::max<uint32_t>(state->SensorClockMaxIndex, clock.index);
  }
  state->BinningMax = row.binning_max;
  state->SkippingMax = row.skipping_max;
  state->TapRows = row.tap_rows;
}

[[nodiscard]] bool IsEightBitFormat(uint32_t format) {
  return format == KV_MONO8 || format == KV_RGB24 || format == KV_RGB32 ||
         format == KV_RGB_PLANAR || format == KV_RAW8;
}

// The mode the format rule picks from the any-tap entry a and the tap-row
// entry t.
[[nodiscard]] uint8_t ChooseMode(const kv3API_State* state, uint8_t a, uint8_t t, uint32_t bits) {
  // May return kKv3NoMode when the tap-row entry is empty, even though the any-tap entry exists,
  // so the caller has to test the result.
  const uint32_t format = state->ImageFormat;
  if (format == KV_FRM_TRANSPORT_DATA) {
    return state->OutputBitDepth == 8 && a != kKv3NoMode ? a : t;
  }
  if (a == kKv3NoMode) return t;
  const bool eight_bit_rgb_or_mono =
      format == KV_MONO8 || format == KV_RGB24 || format == KV_RGB32 ||
      format == KV_RGB_PLANAR;
  // KV_RAW8 takes the any-tap entry whatever the bits are, and so does KV_MONO8 on a monochrome
  // camera. On a colour camera KV_MONO8 at 12 bits takes the tap-row entry, and at 8 bits the
  // any-tap one.
  if (format == KV_RAW8 || (format == KV_MONO8 && state->IsColor == 0) ||
      (bits == 8 && eight_bit_rgb_or_mono)) {
    return a;
  }
  return t;
}

void SetImageBitDepth(kv3API_State* state, uint32_t bits) {
  const uint32_t format = state->ImageFormat;
  uint8_t depth = 0;
  if (IsEightBitFormat(format)) {
    depth = 8;
  } else if (format == KV_MONO16 || format == KV_RAW16 || format == KV_FRM_TRANSPORT_DATA) {
    // These formats carry the requested depth, so KV_MONO16 at 12 bits records 12, whereas the
    // 16-bit RGB formats below record 16 whatever was asked.
    depth = static_cast<uint8_t>(bits);
  } else if (format == KV_RGB48 || format == KV_RGB64 || format == KV_RGB16_PLANAR) {
    depth = 16;
  } else {
    // An unlisted format leaves the previously recorded depths in place.
    return;
  }
  std::memset(state->ImageDataBitDepth, depth, sizeof(state->ImageDataBitDepth));
}

}  // namespace

// Returns a view into the state block, not a copy: writes through it change the state, and the
// pointer is valid only as long as that block.
Kv3LutRecord* kv3API_LutRecordOf(kv3API_State* state) {
  return reinterpret_cast<Kv3LutRecord*>(reinterpret_cast<uint8_t*>(state) +
                                         kKv3LutRecordOffset);
}

bool kv3API_IsGroupG(uint32_t model_id) {
  const IdRange* range = FindModel(model_id);
  return range != nullptr && range->group == Group::G;
}

// Returns the full number of ids even if fewer were written, so a call with null ids gives the
// size to allocate, and a result above capacity means the output was cut.
size_t kv3API_ModeTableIds(uint32_t* ids, size_t capacity) {
  size_t count = 0;
  for (const IdRange& range : kIdRanges) {
    for (uint32_t id = range.first; id <= range.last; ++id) {
      if (ids != nullptr && count < capacity) ids[count] = id;
      ++count;
    }
  }
  return count;
}

void kv3API_SetLargeLutModelCodes(const uint32_t* codes, size_t count) {
  // With null the count is ignored. A non-null list with count 0 leaves no model with the large
  // LUT.
  if (codes == nullptr) {
    g_large_lut_models = kShippedLargeLutModels;
    g_large_lut_count = std::size(kShippedLargeLutModels) - 1;
  } else {
    g_large_lut_models = codes;
    g_large_lut_count = count;
  }
}

bool kv3API_WaitForMode(ZTDEVICEHANDLE* handle) {
  for (uint32_t poll = 0; poll < kModeCompletePolls; ++poll) {
    // Only the answer 1 counts as complete; other values, error codes included, lead to another
    // poll.
    if (ztIsSetModeComplete(handle) == 1) return true;
    if (poll + 1 < kModeCompletePolls) Sleep(1);
  }
  return false;
}

// Changes the state alone. The camera receives the region with the ztSetMode call that follows in
// kv3API_ApplyDownsampling.
void kv3API_TakeModeRegion(kv3API_State* state, const ZtModeDescriptor& descriptor) {
  state->OffsetX = 0;
  state->OffsetY = 0;
  state->Width = descriptor.width;
  state->Height = descriptor.height;
  state->AeRoiX = 0;
  state->AeRoiY = 0;
  state->AeRoiWidth = descriptor.width;
  state->AeRoiHeight = descriptor.height;
  // The length is that of the state's field, so ZtModeDescriptor must not be smaller than it.
  std::memcpy(state->ModeDescriptor, &descriptor, sizeof(state->ModeDescriptor));
}

bool UpdateDownsampleTable(ZTDEVICEHANDLE* handle, kv3API_State* state) {
  // The reset comes before the model lookup, so an unknown model ends with empty tables rather
  // than those of an earlier one. The mode list is rebuilt only on success.
  std::memset(state->DownsampleTable, kKv3NoMode, sizeof(state->DownsampleTable));
  state->BinningMax = 0;
  state->SkippingMax = 0;
  state->TapRows = 1;
  state->SensorClockIndex = 0;
  state->SensorClockMaxIndex = 0;
  for (uint32_t tap_row = 1; tap_row <= 4; ++tap_row) {
    for (uint32_t factor = 1; factor <= kKv3MaxFactor; ++factor) {
      state->BayerKeptTable[tap_row][factor] = 1;
    }
  }
  const IdRange* range = FindModel(state->ModelId);
  if (range == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "kvAPI:UpdateDownsampleTable Error: camera model not supported (modelid:%d)\n",
           static_cast<int>(state->ModelId));
    return false;
  }
  if (kGroups[static_cast<size_t>(range->group)].rule == Kv3ModeRule::Descriptors) {
    if (!FillFromDescriptors(handle, state)) return false;
  } else {
    FillFromTable(state, range->group);
  }
  if (state->BinningMax == 0 && state->SkippingMax == 0) return false;
  kv3API_BuildModeList(state);
  return true;
}

extern "C" {

// Lists modes by tap row, then by factor, binning before skipping, each as factor, type, tap row
// and mode. If tap row 1 has binning at 1 and 2 and skipping at 2, the entries begin 1/0/1, 2/0/1
// and 2/1/1.
void kv3API_BuildModeList(kv3API_State* state) {
  std::memset(state->ModeList, 0, sizeof(state->ModeList));
  uint32_t count = 0;
  bool skipping = false;
  bool binning_above_one = false;
  auto append = [&](uint32_t factor, uint32_t type, uint32_t tap_row, uint8_t mode) {
    if (count >= kKv3ModeListCapacity) return;
    state->ModeList[count][0] = factor;
    state->ModeList[count][1] = type;
    state->ModeList[count][2] = tap_row;
    state->ModeList[count][3] = mode;
    ++count;
  };
  // Capped at 4 because a fifth row after kRow_B0 would already be kRow_S_ANY.
  const uint32_t tap_rows = std::min<uint32_t>(state->TapRows, 4);
  for (uint32_t t = 1; t <= tap_rows; ++t) {
    for (uint32_t f = 1; f <= kKv3MaxFactor; ++f) {
      const uint8_t b = Cell(state, kRow_B0 + t, f);
      if (b != kKv3NoMode) {
        append(f, 0, t, b);
        if (f >= 2) binning_above_one = true;
      }
      if (f < 2) continue;
      const uint8_t s = Cell(state, kRow_S0 + t, f);
      if (s != kKv3NoMode) {
        append(f, 1, t, s);
        skipping = true;
      }
    }
  }
  state->ModeListCount = count;
  // When skipping is the sole way to go above factor 1, it becomes the current type and sets the
  // maximum. Otherwise both fields keep their values.
  if (skipping && !binning_above_one) {
    state->DownsamplingType = 1;
    state->DownsamplingMax = state->SkippingMax;
  }
}

int32_t kv3API_ApplyDownsampling(ZTDEVICEHANDLE* handle, uint32_t factor,
                                 uint32_t type, uint32_t bits) {
  kv3API_State* state = kv3API_GetState(handle);
  if (state == nullptr) return KV_ERRORCAMCONTEXT;
  if (factor < 1 || factor > kKv3MaxFactor || type > 1) return KV_INVALID_ARG;
  const uint32_t any_row = type == 0 ? kRow_B_ANY : kRow_S_ANY;
  const uint8_t a = Cell(state, any_row, factor);
  // The row after the any-tap row is tap row 0, so skipping with 2 taps reads 6 + 1 + 2 = 9, which
  // is kRow_S2. More than 4 taps have no row.
  const uint8_t t = state->Taps <= 4 ? Cell(state, any_row + 1 + state->Taps, factor)
                                     : kKv3NoMode;
  if (a == kKv3NoMode && t == kKv3NoMode) return KV_INVALID_ARG;
  const uint8_t mode = ChooseMode(state, a, t, bits);
  // The format rule may pick a tap row without a mode: there is no mode,
  // hence no region, to set.
  if (mode == kKv3NoMode) return KV_INVALID_ARG;
  // A new mode takes its region from its descriptor: a mode the camera
  // does not describe is refused before anything is changed.
  const bool new_region = mode != state->SensorMode || state->ModeResetPending != 0;
  ZtModeDescriptor descriptor{};
  if (new_region && ztGetModeDescriptor(handle, mode, &descriptor) != KV_OK) {
    return KV_INVALID_ARG;
  }
  // Must precede kv3API_ConfigureLUT, which reads the descriptor of state->SensorMode to choose
  // the data path.
  state->SensorMode = mode;
  SetImageBitDepth(state, bits);
  kv3API_ConfigureLUT(handle, state);

  if (new_region) {
    if (state->Family == 5 && kv3API_IsExtensionSet(handle, kExtModeChangeSwitchOn)) {
      // best effort: the mode set below answers for the camera
      (void)ztSetExtention(handle, kExtModeChangeSwitch, 0);
    }
    kv3API_TakeModeRegion(state, descriptor);
  }
  // The list holds tap-row modes only. A mode found just in an any-tap row has no match, and
  // ModeListIndex stays as it was.
  for (uint32_t i = 0; i < state->ModeListCount && i < kKv3ModeListCapacity; ++i) {
    if (state->ModeList[i][3] == mode) {
      state->ModeListIndex = i;
      break;
    }
  }
  // Cleared before the outcome is known, so after a failed set a retry of the same mode reuses the
  // region already stored in the state.
  state->ModeResetPending = 0;
  const int32_t set = ztSetMode(handle, state->Exposure, mode, state->OffsetX,
                                             state->OffsetY, state->Width, state->Height);
  if (set != KV_OK) return set;

  if (!kv3API_WaitForMode(handle)) return KV_TIMEOUT;

  // Read back because the exposure in effect after a mode change may differ from the one passed
  // in.
  state->Exposure = ztGetExposure(handle);
  float minimum = 0;
  float maximum = 0;
  uint32_t steps = 0;
  uint32_t base = 0;
  if (ztGetGainInfo(handle, &minimum, &maximum, &steps, &base) == KV_OK) {
    // The automatic gain ceiling is lowered but not raised again: 24 becomes 18 in a mode with
    // maximum 18, and remains 18 when a later mode allows 24.
    if (state->AgMaxGain > maximum) state->AgMaxGain = maximum;
    state->GainMin = minimum;
    state->GainMax = maximum;
  }
  // Recorded only now, so after a failure these two still describe the last downsampling that
  // succeeded.
  state->Downsampling = factor;
  state->DownsamplingType = type;
  return KV_OK;
}

void kv3API_ConfigureLUT(ZTDEVICEHANDLE* handle, kv3API_State* state) {
  // The output reduction and LUT switches are extensions a family may lack
  // (it refuses them and has no such stage); the LUT record stays in the
  // state block. A mode without a descriptor reads as no flags, in both
  // branches.
  ZtModeDescriptor descriptor{};
  if (kv3API_IsRgbOutput(state)) {
    (void)ztSetExtention(handle, kExtOutputReduction, 0);
    (void)ztSetExtention(handle, kExtLutOn, 0);
    (void)ztGetModeDescriptor(handle, state->SensorMode, &descriptor);
  } else {
    (void)ztSetExtention(handle, kExtOutputReduction, 1);
    // Cleared flags select the path without a LUT here and 2 units for the minimum bandwidth
    // below.
    if (ztGetModeDescriptor(handle, state->SensorMode, &descriptor) != KV_OK) {
      descriptor = ZtModeDescriptor{};
    }
    const bool lut_path = (descriptor.flags & kKv3ModeFlagLut) != 0;
    const bool eight_bit = (descriptor.flags & kZtModeFlag8Bit) != 0;
    if (!lut_path) {
      (void)ztSetExtention(handle, kExtOutputReduction, 0);
      (void)ztSetExtention(handle, kExtLutOn, 0);
    } else if (eight_bit) {
      // Only the record's header fields are written here; its value table is sent as it stands in
      // the state. With the LUT disabled the record is marked as identity, and first_index and
      // entries keep their old contents.
      Kv3LutRecord* record = kv3API_LutRecordOf(state);
      record->count = 1;
      record->size = static_cast<uint16_t>(kKv3LutRecordSize);
      if (state->LutEnable == 0) {
        record->identity = 1;
      } else {
        record->first_index = 0;
        record->identity = 0;
        record->entries = static_cast<uint16_t>(kKv3LutValueCount);
      }
      (void)ztSetLUT(handle, record);
      (void)ztSetExtention(handle, kExtLutOn, 1);
    } else {
      (void)ztSetExtention(handle, kExtLutOn, 0);
    }
  }
  // For other families this function leaves BandwidthMin and the 16-bit table untouched.
  if (state->Family != 5) return;
  kv3API_SetMinBandwidth(handle, state, (descriptor.flags & kZtModeFlag8Bit) != 0 ? 1 : 2);
  uint8_t* block = reinterpret_cast<uint8_t*>(state);
  const uint16_t size = HasLargeLut(state->ModelCode) ? 4096 : 1024;
  // Size and values lie at fixed byte offsets in the state block, hence the copies by memcpy.
  std::memcpy(block + kKv3LutLargeSizeOffset, &size, sizeof(size));
  // Writes an identity ramp, value i at offset 4466 + 2 * i, the last at 12656. All 4096 values
  // are written even when the size field says 1024, and each call overwrites what was there.
  for (uint32_t i = 0; i < kKv3LutValueCount; ++i) {
    const uint16_t value = static_cast<uint16_t>(i);
    std::memcpy(block + kKv3LutValuesOffset + 2 * i, &value, sizeof(value));
  }
}

// Only stores the figure; nothing is sent to the camera. Model 70 with 2 units gets 408 * 2 = 816,
// while a model outside the ranges gets a flat 200 that units do not scale.
void kv3API_SetMinBandwidth(ZTDEVICEHANDLE* handle, kv3API_State* state,
                            uint32_t units) {
  const uint32_t id = state->ModelId;
  const auto in = [id](uint32_t first, uint32_t last) { return id >= first && id <= last; };
  uint32_t minimum = 200;
  if (in(49, 50) || id == 72 || in(1520, 1537) || in(1543, 1545)) {
    minimum = 80 * units;
  } else if (in(51, 52)) {
    minimum = 1032 * units;
  } else if (in(70, 71)) {
    minimum = 408 * units;
  } else if (in(76, 77)) {
    minimum = 128 * units;
  } else if (in(156, 157) || id == 215 || in(1514, 1519)) {
    minimum = (kv3API_IsExtensionSet(handle, kExtBandwidthVariant) ? 448 : 408) * units;
  } else if (kv3API_IsGroupG(id)) {
    minimum = (kv3API_IsExtensionSet(handle, kExtBandwidthVariantG) ? 80 : 320) * units;
  }
  state->BandwidthMin = minimum;
}

}  // extern "C"

// The margin must not exceed 100, since 100u - margin is unsigned. For families 5 and 6
// BandwidthMin is not set here, so it must already be in the state; kv3API_ConfigureLUT sets it
// for family 5.
int32_t AutoSetBandwidth(ZTDEVICEHANDLE* handle, kv3API_State* state,
                         uint32_t margin) {
  uint32_t bandwidth = 0;
  if (state->Family == 2) {
    bandwidth = 392;
    state->BandwidthMax = 392;
    state->BandwidthMin = 150;
  } else if (state->Family == 5 || state->Family == 6) {
    bandwidth = 3600;
    // A failed query counts as not reduced and keeps 3600.
    uint32_t reduced = 0;
    if (ztGetExtention(handle, kExtReducedUsb3Bandwidth, &reduced) == KV_OK && reduced != 0) {
      bandwidth = 392;
    }
    state->BandwidthMax = bandwidth;
  } else {
    KV_LOG(KV_DL_FATAL, "AutoSetBandwidth unsupported camera family\n");
  }
  if (kv3API_AutoBandwidthCalculation != 0) {
    KV_LOG(KV_DL_FATAL, "AutoSetBandwidth measurement\n");
    uint32_t second = 0;
    // A measurement that fails leaves the bandwidth as configured.
    (void)ztTuneBusSpeed(handle, &bandwidth, &second, kTuneDurationMs);
    KV_LOG(KV_DL_FATAL, "AutoSetBandwidth measured %dMbps. Safe margin %d%% will be used.\n",
           static_cast<int>(bandwidth), static_cast<int>(margin));
  }
  // The measured figure comes from the camera: the product is taken in 64
  // bits, so a large figure stays large instead of wrapping into the range.
  const uint64_t wide_limit = uint64_t{100u - margin} * bandwidth / 100u;
  const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(wide_limit, UINT32_MAX));
  // Stored before the range check and the parameter set, so these fields hold the new figures even
  // if the camera's limit is not changed.
  state->BandwidthMeasured = bandwidth;
  state->BandwidthAvailable = bandwidth;
  state->BandwidthLimit = limit;
  // Out of range is a warning, not an error: the call returns KV_OK without setting
  // limit_bandwidth. For family 5 with margin 20, the nominal 3600 gives 2880 and passes the upper
  // bound, while a measured 5000 gives 4000 and does not.
  if (limit < state->BandwidthMin || limit > state->BandwidthMax) {
    KV_LOG(KV_DL_WARNING,
           "Warning: Bandwidth is out of range for this camera set:%dMbps "
           "(min:%dMbps,max:%dMbps)\n",
           static_cast<int>(limit), static_cast<int>(state->BandwidthMin),
           static_cast<int>(state->BandwidthMax));
    return KV_OK;
  }
  KV_LOG(KV_DL_FATAL, "Current bandwidth limit auto-set to %d Mbps (min:%dMbps,max:%dMbps)\n",
         static_cast<int>(limit), static_cast<int>(state->BandwidthMin),
         static_cast<int>(bandwidth));
  const int32_t value = static_cast<int32_t>(limit);
  const int32_t result =
      kv3API_SetParam(handle, "limit_bandwidth", &value, sizeof(value), kvTypeInteger);
  if (result != KV_OK) {
    KV_LOG(KV_DL_FATAL, "Error: Bandwidth set is too low for this camera set:%dMbps (min:%dMbps)\n",
           static_cast<int>(limit), static_cast<int>(state->BandwidthMin));
    return result;
  }
  return KV_OK;
}
