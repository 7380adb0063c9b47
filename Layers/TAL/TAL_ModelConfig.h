// The per-model temperature configuration: which temperature sources a
// camera has, the selector chosen after opening and the limits of its
// temperature control.
#pragma once

#include <cstdint>

#include "Layers/TAL/TAL_Context.h"

// One configuration. The fields a form does not set are left as they are.
struct TAL_TemperatureForm {
  char name;  // 'A' to 'U'
  uint32_t selector;
  const int32_t* selector_table;
  uint32_t selector_count;
  bool sets_element_selector;
  uint32_t element_selector;
  bool sets_element_value;
  float element_value;
  bool sets_control_target;
  float control_target;
  bool sets_target_bounds;
  float control_target_min_bound;
  float control_target_max_bound;
  bool sets_target_minimum;
  float target_minimum;
  float target_minimum_lower_limit;
  float target_minimum_upper_limit;
  uint32_t model_count;  // number of camera models with this form
};

struct TAL_ModelFormRow {
  uint32_t model_id;
  char form;
};

inline constexpr uint32_t TAL_FORM_COUNT = 21;
inline constexpr uint32_t TAL_CONFIGURED_MODEL_COUNT = 389;

// The 21 forms in order A to U.
const TAL_TemperatureForm* TAL_TemperatureForms();
// The form of that name, or null.
const TAL_TemperatureForm* TAL_FindTemperatureFormByName(char name);

// The model table: rows and their number.
const TAL_ModelFormRow* TAL_ModelFormRows(uint32_t* count);
// The form that the rows give the model, or null.
const TAL_TemperatureForm* TAL_FindModelForm(const TAL_ModelFormRow* rows, uint32_t count,
                                             uint32_t model_id);

// Writes the fields that the form sets; a null context or form is ignored.
void TAL_ApplyTemperatureForm(TAL_Context* ctx, const TAL_TemperatureForm* form);
// Applies the configuration of the camera's model (from the device-access
// attributes) when the model has one; otherwise changes nothing.
void TAL_ConfigureForModel(TAL_Context* ctx);
