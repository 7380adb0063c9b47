// The get and set tables are written apart; where both name a parameter they
// must agree on the camera register and on the cached record they use.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"

namespace {

std::map<std::string, const KvGetEntry*> GetEntriesByName() {
  std::map<std::string, const KvGetEntry*> by_name;
  for (const KvGetEntry& entry : kKvGetEntries) by_name[entry.name] = &entry;
  return by_name;
}

TEST(GetSetTables, FeatureParametersUseTheSameRegisterBothWays) {
  const auto gets = GetEntriesByName();
  int compared = 0;
  for (const KvSetEntry& set : kKvSetEntries) {
    if (set.route != KV_SET_ROUTE_FEATURE) continue;
    auto found = gets.find(set.name);
    if (found == gets.end() || found->second->route != KV_GET_ROUTE_FEATURE) continue;
    EXPECT_EQ(set.feature, found->second->feature) << set.name;
    ++compared;
  }
  // Most writable camera features are also read from the camera.
  EXPECT_GT(compared, 50);
}

TEST(GetSetTables, StoredParametersUseTheSameRecordBothWays) {
  const auto gets = GetEntriesByName();
  int compared = 0;
  for (const KvSetEntry& set : kKvSetEntries) {
    if (set.record_kind == KV_SET_RECORD_NONE) continue;
    auto found = gets.find(set.name);
    if (found == gets.end()) continue;
    const KvGetEntry& get = *found->second;
    if (get.route != KV_GET_ROUTE_FEATURE && get.route != KV_GET_ROUTE_CACHE &&
        get.route != KV_GET_ROUTE_CACHE_HANDLER) {
      continue;
    }
    EXPECT_EQ(set.record_offset, get.record_offset) << set.name;
    ++compared;
  }
  EXPECT_GT(compared, 50);
}

TEST(GetSetTables, EveryWritableNumericParameterIsAlsoReadable) {
  const auto gets = GetEntriesByName();
  for (const KvSetEntry& set : kKvSetEntries) {
    if (set.route == KV_SET_ROUTE_NOT_IMPLEMENTED) continue;
    EXPECT_TRUE(gets.count(set.name) == 1) << set.name << " can be set but not read";
  }
}

}  // namespace
