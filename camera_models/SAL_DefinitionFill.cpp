// Stores of the model definition fills and the build order of a
// sensor-layer context.
#include "camera_models/SAL_DefinitionFill.h"

#include <cstring>

#include "Layers/SAL/B/SAL_Default_Handlers.h"

// Stores at most one character less than the field holds: in a 30-character field, a 35-character
// text keeps its first 29. A null text gives an empty but available feature. The text must not
// point into the feature's own field, which is cleared before the copy.
void SAL_DefineText(SAL_TextFeature& feature, const char* text) {
  constexpr size_t kField = sizeof(feature.text);
  const size_t length = text != nullptr ? strnlen(text, kField - 1) : 0;
  std::memset(feature.text, 0, kField);
  if (length != 0) {
    std::memcpy(feature.text, text, length);
  }
  feature.available = 1;
}

void SAL_DefinePlaceholder(SAL_TextFeature& feature) {
  SAL_DefineText(feature, SAL_DEFINITION_PLACEHOLDER);
}

void SAL_DefineRange(SAL_FeatureRangeU32& feature, uint32_t value, uint32_t min, uint32_t max,
                     uint32_t inc) {
  feature.value = value;
  feature.min = min;
  feature.max = max;
  feature.inc = inc;
  feature.available = 1;
}

void SAL_DefineRange(SAL_FeatureRangeU64& feature, uint64_t value, uint64_t min, uint64_t max,
                     uint64_t inc) {
  feature.value = value;
  feature.min = min;
  feature.max = max;
  feature.inc = inc;
  feature.available = 1;
}

// The constant 1 is the fourth word that the form check accepts for float ranges.
void SAL_DefineRange(SAL_FeatureRangeF32& feature, float value, float min, float max) {
  feature.value = value;
  feature.min = min;
  feature.max = max;
  feature.inc = 1;
  feature.available = 1;
}

// Keeps the pointer and does not copy the list, so the array must outlive the definition. A null
// list forces the count to 0, while the value is still stored.
void SAL_DefineEnumList(SAL_FeatureEnum& feature, uint32_t value, const uint32_t* list,
                        uint32_t count) {
  feature.value = value;
  feature.list = list;
  feature.count = list != nullptr ? count : 0;
  feature.available = 1;
}

void SAL_BuildModelSelect(SAL_Context* ctx, const SAL_ModelSelectSteps& steps) {
  if (ctx == nullptr) {
    return;
  }
  // Has to run first, because the default fill would overwrite whatever the other steps had
  // stored.
  SAL_Default_Fill_Handlers(ctx);
  if (steps.definition_fill != nullptr) steps.definition_fill(ctx);
  if (steps.common_fill != nullptr) steps.common_fill(ctx);
  if (steps.select != nullptr) ctx->handlers.FillSalHandlers = steps.select;
  if (steps.interface_fill != nullptr) steps.interface_fill(ctx);
  if (steps.sensor_fill != nullptr) steps.sensor_fill(ctx);
  if (steps.overrides != nullptr) steps.overrides(ctx);
}

bool SAL_BuildRouteDefinition(SAL_Context* ctx, uint32_t model_id,
                              const SAL_DefinitionRoute* routes, size_t route_count) {
  if (ctx == nullptr) {
    return false;
  }
  // Runs before the search, so even an unlisted id or a null route table leaves a default-filled
  // context behind the false answer.
  SAL_Default_Fill_Handlers(ctx);
  for (size_t i = 0; routes != nullptr && i < route_count; ++i) {
    // An entry with a null fill is passed over and the search goes on, so a later entry with the
    // same id can still match.
    if (routes[i].model_id == model_id && routes[i].definition_fill != nullptr) {
      routes[i].definition_fill(ctx);
      return true;
    }
  }
  return false;
}
