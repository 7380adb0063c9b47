// Model definitions kept as data.
//
// The definitions of the camera models are composed from the data files in
// camera_models/definitions (common content, the usual content that some
// data sets take over it, group tables, colour and mono twins, content of
// single definitions) by tools/gen_model_definitions.py
// into one record per definition: the stores of the definition fill, one
// per member it writes, in record order. SAL_ApplyModelDefinition performs
// them; each SAL_FillCameraDefinition_<n> applies the record of definition n
// (n = the lowest model id it serves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "Layers/SAL/B/SAL_Context.h"
#include "camera_models/sal_model_definition_list.gen.h"

// What one store writes into its member (each sets available = 1).
enum SAL_DefinitionStoreKind : uint8_t {
  SAL_STORE_AVAILABLE,  // the flag alone
  SAL_STORE_TEXT,       // text (bounded copy)
  SAL_STORE_RANGE_U32,  // value, min, max, inc from words
  SAL_STORE_RANGE_U64,  // value, min, max, inc from words
  SAL_STORE_RANGE_F32,  // value, min, max from floats; the fourth word 1
  SAL_STORE_ENUM,       // value from words[0], list and count
};

// One store of a definition fill.
struct SAL_DefinitionStore {
  uint32_t block;  // SAL_DefinitionBlock of the member
  SAL_DefinitionStoreKind kind;
  const char* text = nullptr;
  uint64_t words[4] = {};
  float floats[3] = {};
  const uint32_t* list = nullptr;
  uint32_t count = 0;
};

// One definition: its stores in record order, each member at most once.
struct SAL_ModelDefinition {
  uint32_t id;     // the lowest model id the definition serves
  uint32_t group;  // index into SAL_ModelDefinitionGroups()
  uint8_t mono;    // 1: a mono definition, 0: a colour one
  const SAL_DefinitionStore* stores;
  uint32_t store_count;
  const char* family = "";  // DeviceFamilyName text
  const char* link = "";    // link designation of the model name, "" for none
  // The model ids it serves: SAL_ModelDefinitionModels()[first_model] and
  // the model_count - 1 after it.
  uint32_t first_model = 0;
  uint32_t model_count = 0;
};

// A group: the definitions of one sensor on one board, next to each other
// in SAL_ModelDefinitionRecords().
struct SAL_ModelDefinitionGroup {
  const char* data_set;  // the data set (camera line) of the group
  const char* name;
  const char* sensor_file;  // handler set of the group's selects
  uint32_t first_definition;
  uint32_t definition_count;
};

// A model id that a definition serves, with the device attributes of its
// row in the camera device definition table as the definition data state
// them.
struct SAL_ModelDefinitionModel {
  uint32_t model_id;
  uint32_t definition;  // id of the definition that serves it
  uint32_t sensor_type;
  uint32_t interface_type;
  uint32_t digital_lines_type;
};

// Performs the stores of a definition on the context's definition record.
// A null context is ignored.
void SAL_ApplyModelDefinition(SAL_Context* ctx, const SAL_ModelDefinition& definition);

// All definitions, the groups they form and the model ids they serve.
std::span<const SAL_ModelDefinition> SAL_ModelDefinitionRecords();
std::span<const SAL_ModelDefinitionGroup> SAL_ModelDefinitionGroups();
std::span<const SAL_ModelDefinitionModel> SAL_ModelDefinitionModels();
// The definitions of a group, and the model ids of a definition.
std::span<const SAL_ModelDefinition> SAL_GroupDefinitions(const SAL_ModelDefinitionGroup& group);
std::span<const SAL_ModelDefinitionModel> SAL_DefinitionModels(
    const SAL_ModelDefinition& definition);
// The definition with the given id, or null.
const SAL_ModelDefinition* SAL_FindModelDefinition(uint32_t definition_id);

// The definition fills, one per definition.
#define SAL_DECLARE_DEFINITION_FILL(n) void SAL_FillCameraDefinition_##n(SAL_Context* ctx);
KV_MODEL_DEFINITIONS(SAL_DECLARE_DEFINITION_FILL)
#undef SAL_DECLARE_DEFINITION_FILL

namespace sal_detail {
struct ModelDefinitionRoute {
  uint32_t model_id;
  uint32_t definition_id;
  SAL_FillFn fill;
};
inline constexpr ModelDefinitionRoute kModelDefinitionRoutes[] = {
#define SAL_DEFINITION_ROUTE(model_id, n) {model_id, n, &SAL_FillCameraDefinition_##n},
    KV_MODEL_DEFINITION_ROUTES(SAL_DEFINITION_ROUTE)
#undef SAL_DEFINITION_ROUTE
};
static_assert(std::size(kModelDefinitionRoutes) == KV_MODEL_DEFINITION_ROUTE_COUNT);
}  // namespace sal_detail

// The id of the definition that serves a model id, or 0 when no definition
// built here serves it.
[[nodiscard]] constexpr uint32_t SAL_DefinitionIdForModel(uint32_t model_id) {
  for (const auto& route : sal_detail::kModelDefinitionRoutes) {
    if (route.model_id == model_id) return route.definition_id;
  }
  return 0;
}

// The definition fill that serves a model id, or null when no definition
// built here serves it.
constexpr SAL_FillFn SAL_DefinitionFillForModel(uint32_t model_id) {
  for (const auto& route : sal_detail::kModelDefinitionRoutes) {
    if (route.model_id == model_id) return route.fill;
  }
  return nullptr;
}
