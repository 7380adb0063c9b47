// Supported-parameter table and its index (see the header).
#include "kvApi/kv3SupportedParams.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvApi/kvApiEntry.h"

namespace {

// The generated header is a list of KV3_SUPPORTED_PARAM uses; the macro, defined just for this
// include, turns them into table rows.
const Kv3SupportedParamRow kRows[] = {
#define KV3_SUPPORTED_PARAM(model, name, kind, value) {model, name, kind, value},
#include "kv3SupportedParams.gen.h"
#undef KV3_SUPPORTED_PARAM
};
const Kv3SupportedParamTable kBuiltIn = {kRows, sizeof(kRows) / sizeof(kRows[0])};

// The name is a view that does not own its text, so a table's strings must outlive the index built
// from it.
struct Key {
  uint32_t model_id;
  std::string_view name;
  bool operator==(const Key& other) const {
    return model_id == other.model_id && name == other.name;
  }
};

// Multiplying by a large odd constant spreads small, neighbouring model ids over the whole word
// before they are mixed with the name's hash.
struct KeyHash {
  size_t operator()(const Key& key) const {
    const size_t name_hash = std::hash<std::string_view>()(key.name);
    return name_hash ^ (static_cast<size_t>(key.model_id) * 0x9E3779B97F4A7C15ull);
  }
};

// What the rows of one (model, name) pair allow.
struct Entry {
  bool any_value = false;        // a row of another kind than 3
  std::vector<int32_t> values;   // sorted values of the kind-3 rows
};

struct Index {
  const Kv3SupportedParamTable* table = nullptr;
  std::unordered_map<Key, Entry, KeyHash> entries;
};

// Merges all rows of a (model, name) pair into one entry. Enumerated rows with the values 2, 0 and
// 2 give the list 0, 2; a single row of another kind makes the entry accept every value.
std::shared_ptr<const Index> BuildIndex(const Kv3SupportedParamTable* table) {
  auto index = std::make_shared<Index>();
  index->table = table;
  index->entries.reserve(table->count);
  for (size_t i = 0; i < table->count; ++i) {
    const Kv3SupportedParamRow& row = table->rows[i];
    // A string_view must not be made from a null pointer, so rows without a name are left out.
    if (row.name == nullptr) continue;
    Entry& entry = index->entries[Key{row.model_id, row.name}];
    if (row.kind != kvTypeEnum) {
      entry.any_value = true;
    } else {
      entry.values.push_back(row.value);
    }
  }
  for (auto& [key, entry] : index->entries) {
    // Sorting comes first because unique drops only adjacent duplicates and the lookup's binary
    // search needs ascending order.
    std::sort(entry.values.begin(), entry.values.end());
    entry.values.erase(std::unique(entry.values.begin(), entry.values.end()),
                       entry.values.end());
  }
  return index;
}

// Null until the first use. Readers hold their own shared_ptr, so an index that is replaced during
// a lookup lives until that lookup ends.
std::atomic<std::shared_ptr<const Index>> g_index;

// The built-in table's index, built once and kept: putting the built-in
// table back in force costs nothing.
const std::shared_ptr<const Index>& BuiltInIndex() {
  static const std::shared_ptr<const Index> index = BuildIndex(&kBuiltIn);
  return index;
}

std::shared_ptr<const Index> CurrentIndex() {
  std::shared_ptr<const Index> current = g_index.load();
  if (current != nullptr) return current;
  std::shared_ptr<const Index> expected;
  // Installs the built-in index only if none is set yet, so a table set meanwhile by another
  // thread is kept; the load afterwards answers whichever won.
  g_index.compare_exchange_strong(expected, BuiltInIndex());
  return g_index.load();
}

// Model ids served by the third-generation API, as inclusive ranges.
constexpr uint32_t kLegacyModelRanges[][2] = {
    {49, 56},     {58, 60},     {66, 73},     {76, 78},     {122, 122},
    {126, 131},   {134, 136},   {139, 141},   {143, 147},   {156, 157},
    {215, 215},   {227, 227},   {919, 919},   {1005, 1009}, {1027, 1034},
    {1201, 1201}, {1441, 1446}, {1491, 1510}, {1513, 1537}, {1543, 1545},
    {1547, 1551}, {1784, 1786}};

[[nodiscard]] constexpr uint32_t CountLegacyIds() {
  uint32_t total = 0;
  for (const auto& range : kLegacyModelRanges) total += range[1] - range[0] + 1;
  return total;
}
static_assert(sizeof(kLegacyModelRanges) / sizeof(kLegacyModelRanges[0]) == 22);
static_assert(CountLegacyIds() == 121);

}  // namespace

const Kv3SupportedParamTable* kv3API_SupportedParamTable() { return &kBuiltIn; }

const Kv3SupportedParamTable* kv3API_SetSupportedParamTable(
    const Kv3SupportedParamTable* table) {
  // Going through CurrentIndex makes the very first call answer the built-in table rather than
  // null.
  const std::shared_ptr<const Index> previous = CurrentIndex();
  g_index.store(table == nullptr || table == &kBuiltIn ? BuiltInIndex() : BuildIndex(table));
  return previous->table;
}

bool kv3API_IsLegacyModelId(uint32_t model_id) {
  for (const auto& range : kLegacyModelRanges) {
    if (model_id >= range[0] && model_id <= range[1]) return true;
  }
  return false;
}

extern "C" int32_t kv3API_IsParamSupported(uint32_t model_id, const char* name,
                                           int32_t value) {
  if (name == nullptr) return KV_PARAM_NOT_SETTABLE;
  const std::shared_ptr<const Index> index = CurrentIndex();
  const auto found = index->entries.find(Key{model_id, name});
  if (found == index->entries.end()) return KV_PARAM_NOT_SETTABLE;
  const Entry& entry = found->second;
  // For an entry with any_value the caller's value plays no part in the answer.
  if (entry.any_value ||
      std::binary_search(entry.values.begin(), entry.values.end(), value)) {
    return KV_OK;
  }
  return KV_PARAM_NOT_SETTABLE;
}
