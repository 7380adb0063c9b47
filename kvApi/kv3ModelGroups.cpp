// Model groups of the third-generation parameters (see the header).
#include "kvApi/kv3ModelGroups.h"

#include <atomic>
#include <cstring>

namespace {

// The form of a complete zk table (see the header); no rows is the other
// accepted form.
[[nodiscard]] constexpr bool HasCompleteForm(const Kv3ZkModelRow* rows, size_t count) {
  // An empty table passes at once, because the exact member counts below would reject it.
  if (count == 0) return true;
  const struct {
    uint32_t group;
    uint32_t within;   // the group every member also belongs to, or 0
    size_t count;
    uint32_t outside;  // groups no member belongs to
  } kForm[] = {
      {kKv3ZkRoiExtension, 0, 6, 0},
      {kKv3ZkStep16, 0, 2, 0},
      {kKv3ZkChannelCount, kKv3ZkFlipExtension, 3, 0},
      {kKv3ZkFlipExtension, kKv3ZkRoiExtension, 4, 0},
      {kKv3ZkFlip, 0, 3, 0},
      {kKv3ZkFourTrigger, kKv3ZkFlip, 1, 0},
      {kKv3ZkSensorFeature, kKv3ZkStep16, 1, 0},
      {kKv3ZkTimingLocked, kKv3ZkRoiExtension, 2, 0},
      {kKv3ZkTriggerNoOneFour, 0, 2, kKv3ZkRoiExtension | kKv3ZkStep16 | kKv3ZkFourTrigger},
  };
  // Each rule needs its exact number of rows. For kKv3ZkChannelCount, three rows must carry the
  // group and also kKv3ZkFlipExtension, whose own rule demands kKv3ZkRoiExtension, so those three
  // belong to all of them. A zero in within or outside switches that test off.
  for (const auto& form : kForm) {
    size_t members = 0;
    for (size_t i = 0; i < count; ++i) {
      if ((rows[i].groups & form.group) == 0) continue;
      if (form.within != 0 && (rows[i].groups & form.within) == 0) return false;
      if ((rows[i].groups & form.outside) != 0) return false;
      members += 1;
    }
    if (members != form.count) return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if ((rows[i].groups & kKv3ZkFlip) != 0 && (rows[i].groups & kKv3ZkFlipExtension) != 0) {
      return false;
    }
    for (size_t j = i + 1; j < count; ++j) {
      // Model codes must be unique because the lookup stops at the first match, so a second row
      // would never be read.
      if (rows[j].model_code == rows[i].model_code) return false;
    }
  }
  return true;
}

// The closing zero row keeps the array from being empty when the .def file supplies no rows;
// kBuiltIn subtracts it from the count. The name macro expands to nothing here, so one .def file
// can feed both arrays.
constexpr Kv3ZkModelRow kZkRows[] = {
#define KV3_ZK_MODEL(code, groups) {code, groups},
#define KV3_ZY_LARGE_LUT_NAME(name)
#include "kvApi/kv3ModelGroups.def"
#undef KV3_ZY_LARGE_LUT_NAME
#undef KV3_ZK_MODEL
    {0, 0}};

const char* const kZyNames[] = {
#define KV3_ZK_MODEL(code, groups)
#define KV3_ZY_LARGE_LUT_NAME(name) name,
#include "kvApi/kv3ModelGroups.def"
#undef KV3_ZY_LARGE_LUT_NAME
#undef KV3_ZK_MODEL
    nullptr};

const Kv3ModelGroups kBuiltIn = {kZkRows, sizeof(kZkRows) / sizeof(kZkRows[0]) - 1, kZyNames,
                                 sizeof(kZyNames) / sizeof(kZyNames[0]) - 1};
static_assert(HasCompleteForm(kZkRows, sizeof(kZkRows) / sizeof(kZkRows[0]) - 1),
              "the zk model groups are none or the complete table");
static_assert(sizeof(kZyNames) / sizeof(kZyNames[0]) - 1 == 0 ||
                  sizeof(kZyNames) / sizeof(kZyNames[0]) - 1 == 2,
              "the zy names are none or both");

// Holds a borrowed pointer: a table that is set must stay alive for as long as lookups may use it.
std::atomic<const Kv3ModelGroups*> g_groups{&kBuiltIn};

}  // namespace

const Kv3ModelGroups* kv3API_BuiltInModelGroups() { return &kBuiltIn; }

const Kv3ModelGroups* kv3API_SetModelGroups(const Kv3ModelGroups* groups) {
  return g_groups.exchange(groups != nullptr ? groups : &kBuiltIn);
}

// Checks how many names there are, not what they say.
bool kv3API_ModelGroupsHaveCompleteForm(const Kv3ModelGroups* groups) {
  return groups != nullptr && HasCompleteForm(groups->zk_rows, groups->zk_count) &&
         (groups->zy_count == 0 || groups->zy_count == 2);
}

bool kv3API_IsZkModelIn(uint32_t model_code, uint32_t groups) {
  // The pointer is loaded once, so the whole search uses one table even if another is set
  // meanwhile.
  const Kv3ModelGroups* table = g_groups.load();
  for (size_t i = 0; i < table->zk_count; ++i) {
    const Kv3ZkModelRow& row = table->zk_rows[i];
    // All requested bits must be present: asking for two groups fails on a row with only one of
    // them. With groups 0, each listed model answers true.
    if (row.model_code == model_code) return (row.groups & groups) == groups;
  }
  return false;
}

bool kv3API_IsZyLargeLutName(const char* name) {
  if (name == nullptr) return false;
  const Kv3ModelGroups* table = g_groups.load();
  for (size_t i = 0; i < table->zy_count; ++i) {
    // The whole name must match, including upper and lower case.
    if (std::strcmp(table->zy_large_lut_names[i], name) == 0) return true;
  }
  return false;
}
