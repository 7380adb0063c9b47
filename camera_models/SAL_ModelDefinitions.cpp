// The model definition records and the routine that applies them.
#include "camera_models/SAL_ModelDefinitions.h"

#include <iterator>
#include <type_traits>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/sal_model_definitions.gen.h"

namespace {

using kv_model_definition_data::kDefinitions;
using kv_model_definition_data::kGroups;
using kv_model_definition_data::kModels;

// Turns the generated definition tables into stores on a context's definition record and gives
// read-only views of those tables. Groups, definitions and models point at each other by start
// index and count, and the static_asserts prove at compile time that these line up and that each
// store suits its member. The run-time path relies on that and does not check again: a fill has
// its record picked by id at compile time, SAL_ApplyModelDefinition walks the stores, and
// VisitBlock hands over the member each store names.
static_assert(std::size(kDefinitions) == KV_MODEL_DEFINITION_COUNT);
static_assert(std::size(kGroups) == KV_MODEL_DEFINITION_GROUP_COUNT);
static_assert(std::size(kModels) == KV_MODEL_DEFINITION_ROUTE_COUNT);

// The groups cover the records in order, each with at least one definition;
// the definitions cover the served models in order, each model naming its
// definition and routed to it.
[[nodiscard]] constexpr bool IndexesAreWellFormed() {
  // Marks where the next group has to start, so a gap or an overlap fails. Groups of 2 and 3
  // definitions must start at 0 and 2 and leave the mark at 5.
  uint32_t next_definition = 0;
  for (uint32_t g = 0; g < std::size(kGroups); ++g) {
    if (kGroups[g].first_definition != next_definition || kGroups[g].definition_count == 0) {
      return false;
    }
    for (uint32_t i = 0; i < kGroups[g].definition_count; ++i) {
      if (kDefinitions[next_definition + i].group != g) return false;
    }
    next_definition += kGroups[g].definition_count;
  }
  uint32_t next_model = 0;
  for (const SAL_ModelDefinition& definition : kDefinitions) {
    if (definition.first_model != next_model || definition.model_count == 0) return false;
    // Starts at the maximum so that the first model replaces it. For models 1591, 1659 and 1859 it
    // ends at 1591, which must be the definition's id.
    uint32_t lowest = UINT32_MAX;
    for (uint32_t i = 0; i < definition.model_count; ++i) {
      const SAL_ModelDefinitionModel& model = kModels[next_model + i];
      if (model.definition != definition.id) return false;
      // Ties the route list of the header to kModels, so the fill chosen for a model id is the one
      // whose record lists that model.
      if (SAL_DefinitionIdForModel(model.model_id) != definition.id) return false;
      lowest = model.model_id < lowest ? model.model_id : lowest;
    }
    if (lowest != definition.id) return false;
    next_model += definition.model_count;
  }
  // Both marks must reach the table ends, or trailing entries would belong to no group or
  // definition.
  return next_definition == std::size(kDefinitions) && next_model == std::size(kModels);
}
static_assert(IndexesAreWellFormed(), "groups, definitions and models out of step");

// The store kinds each member kind accepts.
template <typename Block>
[[nodiscard]] constexpr bool StoreFits(SAL_DefinitionStoreKind kind) {
  if (kind == SAL_STORE_AVAILABLE) return true;
  if constexpr (std::is_same_v<Block, SAL_TextFeature>) return kind == SAL_STORE_TEXT;
  if constexpr (std::is_same_v<Block, SAL_FeatureRangeU32>) return kind == SAL_STORE_RANGE_U32;
  if constexpr (std::is_same_v<Block, SAL_FeatureRangeU64>) return kind == SAL_STORE_RANGE_U64;
  if constexpr (std::is_same_v<Block, SAL_FeatureRangeF32>) return kind == SAL_STORE_RANGE_F32;
  if constexpr (std::is_same_v<Block, SAL_FeatureEnum>) return kind == SAL_STORE_ENUM;
  // A member of another type takes the flag store alone; ApplyStore has no branch that would write
  // more to it.
  return false;
}

[[nodiscard]] constexpr bool StoreFitsBlock(uint32_t block, SAL_DefinitionStoreKind kind) {
  // Expands the same block list as VisitBlock, so the type checked here is the type written at run
  // time.
  switch (block) {
#define SAL_FITS_CASE(name, type) \
  case SAL_BLOCK_##name:          \
    return StoreFits<type>(kind);
    SAL_DEFINITION_BLOCKS(SAL_FITS_CASE)
#undef SAL_FITS_CASE
  }
  return false;
}

// Every store fits its member, the members ascend in record order (so each
// is written once), every list holds its value, and the ranges of 32-bit
// members fit 32 bits.
[[nodiscard]] constexpr bool RecordsAreWellFormed() {
  for (const SAL_ModelDefinition& definition : kDefinitions) {
    uint32_t previous = 0;
    for (uint32_t i = 0; i < definition.store_count; ++i) {
      const SAL_DefinitionStore& store = definition.stores[i];
      if (store.block >= SAL_BLOCK_COUNT || !StoreFitsBlock(store.block, store.kind)) return false;
      // The first store is exempt because block 0 is valid and previous also starts at 0. Blocks
      // 0, 3, 7 pass; 0, 3, 3 fail.
      if (i != 0 && store.block <= previous) return false;
      previous = store.block;
      if (store.kind == SAL_STORE_RANGE_U32) {
        // ApplyStore casts these words to 32 bits, where 4294967296 would silently become 0.
        for (uint64_t word : store.words) {
          if (word > UINT32_MAX) return false;
        }
      }
      if (store.kind == SAL_STORE_ENUM) {
        bool listed = false;
        for (uint32_t k = 0; k < store.count; ++k) {
          // The codes are 32-bit and the comparison is 64-bit, so a match also proves that the
          // value survives the cast in ApplyStore. An empty list fails.
          listed = listed || store.list[k] == store.words[0];
        }
        if (!listed) return false;
      }
    }
  }
  return true;
}
static_assert(RecordsAreWellFormed(), "a definition store does not fit its member");

// Calls fn with the member of the given block.
template <typename Fn>
void VisitBlock(SAL_CameraDefinition& d, uint32_t block, Fn&& fn) {
  switch (block) {
#define SAL_VISIT_CASE(name, type) \
  case SAL_BLOCK_##name:           \
    fn(d.name);                    \
    return;
    SAL_DEFINITION_BLOCKS(SAL_VISIT_CASE)
#undef SAL_VISIT_CASE
  }
}

void ApplyStore(SAL_CameraDefinition& d, const SAL_DefinitionStore& store) {
  // The lambda is instantiated per member type, so the type selects the write and only the flag
  // kind is tested at run time. A mismatched kind would read fields its store never set, which
  // StoreFits rules out.
  VisitBlock(d, store.block, [&store](auto& member) {
    using Block = std::remove_reference_t<decltype(member)>;
    if (store.kind == SAL_STORE_AVAILABLE) {
      SAL_DefineAvailable(member);
    } else if constexpr (std::is_same_v<Block, SAL_TextFeature>) {
      SAL_DefineText(member, store.text);
    } else if constexpr (std::is_same_v<Block, SAL_FeatureRangeU32>) {
      SAL_DefineRange(member, static_cast<uint32_t>(store.words[0]),
                      static_cast<uint32_t>(store.words[1]), static_cast<uint32_t>(store.words[2]),
                      static_cast<uint32_t>(store.words[3]));
    } else if constexpr (std::is_same_v<Block, SAL_FeatureRangeU64>) {
      SAL_DefineRange(member, store.words[0], store.words[1], store.words[2], store.words[3]);
    } else if constexpr (std::is_same_v<Block, SAL_FeatureRangeF32>) {
      SAL_DefineRange(member, store.floats[0], store.floats[1], store.floats[2]);
    } else if constexpr (std::is_same_v<Block, SAL_FeatureEnum>) {
      SAL_DefineEnumList(member, static_cast<uint32_t>(store.words[0]), store.list, store.count);
    }
  });
}

// Returns the table size for an unknown id, which the fills' static_assert turns into a build
// error.
[[nodiscard]] constexpr size_t DefinitionIndex(uint32_t id) {
  for (size_t i = 0; i < std::size(kDefinitions); ++i) {
    if (kDefinitions[i].id == id) return i;
  }
  return std::size(kDefinitions);
}

}  // namespace

// Members without a store keep what the context already held, so defaults must be laid down before
// this runs.
void SAL_ApplyModelDefinition(SAL_Context* ctx, const SAL_ModelDefinition& definition) {
  if (ctx == nullptr) return;
  for (uint32_t i = 0; i < definition.store_count; ++i) {
    ApplyStore(ctx->definition, definition.stores[i]);
  }
}

std::span<const SAL_ModelDefinition> SAL_ModelDefinitionRecords() { return kDefinitions; }

std::span<const SAL_ModelDefinitionGroup> SAL_ModelDefinitionGroups() { return kGroups; }

std::span<const SAL_ModelDefinitionModel> SAL_ModelDefinitionModels() { return kModels; }

// The subspan is not range-checked: pass a group taken from SAL_ModelDefinitionGroups().
std::span<const SAL_ModelDefinition> SAL_GroupDefinitions(const SAL_ModelDefinitionGroup& group) {
  return std::span<const SAL_ModelDefinition>(kDefinitions)
      .subspan(group.first_definition, group.definition_count);
}

std::span<const SAL_ModelDefinitionModel> SAL_DefinitionModels(
    const SAL_ModelDefinition& definition) {
  return std::span<const SAL_ModelDefinitionModel>(kModels).subspan(definition.first_model,
                                                                    definition.model_count);
}

// Expects a definition id. A served model id that is not the lowest of its definition must first
// go through SAL_DefinitionIdForModel.
const SAL_ModelDefinition* SAL_FindModelDefinition(uint32_t definition_id) {
  for (const SAL_ModelDefinition& definition : kDefinitions) {
    if (definition.id == definition_id) return &definition;
  }
  return nullptr;
}

// The index is a compile-time constant, so a fill does no search when called.
#define SAL_DEFINE_DEFINITION_FILL(n)                    \
  void SAL_FillCameraDefinition_##n(SAL_Context* ctx) {  \
    constexpr size_t kIndex = DefinitionIndex(n);        \
    static_assert(kIndex < std::size(kDefinitions));     \
    SAL_ApplyModelDefinition(ctx, kDefinitions[kIndex]); \
  }
KV_MODEL_DEFINITIONS(SAL_DEFINE_DEFINITION_FILL)
#undef SAL_DEFINE_DEFINITION_FILL
