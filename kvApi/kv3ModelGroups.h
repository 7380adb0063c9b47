// Model groups of the third-generation parameters: which zk model codes have
// an adjustable region only with an extension, a 16-pixel step, a sensor
// output channel count, flips (always or with an extension), five trigger
// selectors (all but selector 1 settable), a sensor feature, a fixed timing
// mode without frame bursts, or trigger selectors without 1 and 4, and which
// zy device names take a 4096-entry look-up table. The rows are product data (kvApi/kv3ModelGroups.def).
#pragma once

#include <cstddef>
#include <cstdint>

enum Kv3ZkGroup : uint32_t {
  kKv3ZkRoiExtension = 1u << 0,
  kKv3ZkStep16 = 1u << 1,
  kKv3ZkChannelCount = 1u << 2,
  kKv3ZkFlipExtension = 1u << 3,
  kKv3ZkFlip = 1u << 4,
  kKv3ZkFourTrigger = 1u << 5,
  kKv3ZkSensorFeature = 1u << 6,
  kKv3ZkTimingLocked = 1u << 7,
  kKv3ZkTriggerNoOneFour = 1u << 8,
};

struct Kv3ZkModelRow {
  uint32_t model_code;
  uint32_t groups;  // Kv3ZkGroup bits
};

struct Kv3ModelGroups {
  const Kv3ZkModelRow* zk_rows;
  size_t zk_count;
  const char* const* zy_large_lut_names;
  size_t zy_count;
};

const Kv3ModelGroups* kv3API_BuiltInModelGroups();
// Replaces the groups (null restores the built-in ones) and answers the
// previous; for tests and tools.
const Kv3ModelGroups* kv3API_SetModelGroups(const Kv3ModelGroups* groups);

// True when the zk rows are none or have the complete table's form (6
// ROI-extension models; 2 with a 16-pixel step; 3 channel-count models, all
// flip-extension models; 4 flip-extension models, all ROI-extension models;
// 3 flip models apart from them, one of which has four triggers; one
// sensor-feature model with a 16-pixel step; 2 timing-locked models, both
// ROI-extension models; 2 models without trigger selectors 1 and 4, outside
// the ROI-extension, 16-pixel-step and four-trigger groups; no model code
// twice) and the zy names are none or two.
[[nodiscard]] bool kv3API_ModelGroupsHaveCompleteForm(const Kv3ModelGroups* groups);

// True when the zk model code belongs to every group of `groups`.
[[nodiscard]] bool kv3API_IsZkModelIn(uint32_t model_code, uint32_t groups);
// True for the zy device names with a 4096-entry look-up table.
[[nodiscard]] bool kv3API_IsZyLargeLutName(const char* name);
