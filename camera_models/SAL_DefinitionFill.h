// Model definition fills and the build of a camera's sensor-layer context.
//
// A definition fill (SAL_FillCameraDefinition_<n>) is a straight sequence of
// stores of one camera model's constants into the SAL_CameraDefinition of the
// context it is given; the helpers below are those stores, one per member
// kind. Whatever a fill writes, it makes available: a fill never writes a
// flag of 0 and never writes components without the flag.
//
// A model select (the FillSalHandlers function of a model) builds the whole
// context, in this order, each step overwriting what the earlier ones wrote:
// the default handlers, the model's definition, the common handlers, its own
// address in the FillSalHandlers slot (so that DeviceInitToDefaults can run
// the build again), the interface's common handlers, the family and sensor
// handlers, and per-model overrides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Text of the text features whose real content only the camera knows.
inline constexpr char SAL_DEFINITION_PLACEHOLDER[] = "used";

// ---------------------------------------------------------------------------
// Stores of a definition fill.

// Bounded copy of the text into the 30-character field, the rest of the
// field zero; a text of 30 characters or more is cut to 29 so that the
// field stays terminated. available = 1.
void SAL_DefineText(SAL_TextFeature& feature, const char* text);
// The placeholder text "used", available = 1.
void SAL_DefinePlaceholder(SAL_TextFeature& feature);

// value, min, max and inc, available = 1.
void SAL_DefineRange(SAL_FeatureRangeU32& feature, uint32_t value, uint32_t min, uint32_t max,
                     uint32_t inc);
void SAL_DefineRange(SAL_FeatureRangeU64& feature, uint64_t value, uint64_t min, uint64_t max,
                     uint64_t inc);
// value, min and max; the fourth word (no increment) is set to 1.
void SAL_DefineRange(SAL_FeatureRangeF32& feature, float value, float min, float max);

// value, the definition's own constant list and its length, available = 1.
void SAL_DefineEnumList(SAL_FeatureEnum& feature, uint32_t value, const uint32_t* list,
                        uint32_t count);
template <size_t N>
void SAL_DefineEnum(SAL_FeatureEnum& feature, uint32_t value, const uint32_t (&list)[N]) {
  static_assert(N > 0, "an option list holds at least one code");
  SAL_DefineEnumList(feature, value, list, static_cast<uint32_t>(N));
}

// The feature exists; its components are produced by its handlers (or it
// is a command). Any member kind.
template <typename Block>
void SAL_DefineAvailable(Block& feature) {
  feature.available = 1;
}

// ---------------------------------------------------------------------------
// The build of a sensor-layer context.

// The steps of a model select after the default fill; a null step is left
// out. select is the select itself: it goes into the FillSalHandlers slot,
// and a null select keeps the do-nothing entry there, so that the definition
// is applied once per open.
struct SAL_ModelSelectSteps {
  SAL_FillFn definition_fill;  // the model's SAL_FillCameraDefinition_<n>
  SAL_FillFn common_fill;      // the common handlers
  SAL_FillFn select;           // stored in the FillSalHandlers slot
  SAL_FillFn interface_fill;   // the interface's common handlers
  SAL_FillFn sensor_fill;      // the family and sensor handlers
  SAL_FillFn overrides;        // per-model single-slot overrides
};

// Runs the default fill and then the steps in their order. A null context
// is ignored.
void SAL_BuildModelSelect(SAL_Context* ctx, const SAL_ModelSelectSteps& steps);

// One definition that a route fill may choose by model id.
struct SAL_DefinitionRoute {
  uint32_t model_id;
  SAL_FillFn definition_fill;
};

// The first half of a route fill (USB and simulated cameras): the default
// fill, then the definition listed for the model id, if any; no common
// handlers and nothing in the FillSalHandlers slot. Answers whether a
// definition was applied; an unlisted id leaves the definition as the
// default fill left it.
[[nodiscard]] bool SAL_BuildRouteDefinition(SAL_Context* ctx, uint32_t model_id,
                              const SAL_DefinitionRoute* routes, size_t route_count);
