/*
 * Maps a camera's model id to one of a fixed set of temperature forms and copies that form into
 * the context. The forms and the model rows are constant tables built from included lists, and
 * static assertions check them against each other while compiling. At run time
 * TAL_ConfigureForModel takes the model id from the device-access attributes, finds the row, then
 * the form by its letter, and applies it. A model without a row leaves the context as it was.
 */
#include "Layers/TAL/TAL_ModelConfig.h"

#include <iterator>

#include "Layers/DAL/DAL_Context.h"

namespace {

// The selector list stands in parentheses in the form list so that its commas do not split it into
// several macro arguments; this takes the parentheses off again.
#define TAL_UNPAREN(...) __VA_ARGS__
#define TAL_ELEM_KEEP false, 0u, false, 0.0f
// Each of these groups must give exactly as many values, in the same order, as the struct fields
// it fills: four for the element, two for the target, three for the bounds, four for the minimum.
// The suffix is pasted on, so sel has to be a plain integer literal.
#define TAL_ELEM(sel) true, sel##u, false, 0.0f
#define TAL_ELEM_VALUE(sel, value) true, sel##u, true, value
#define TAL_TARGET_KEEP false, 0.0f
#define TAL_TARGET(t) true, t
#define TAL_BOUNDS_KEEP false, 0.0f, 0.0f
#define TAL_BOUNDS(lo, hi) true, lo, hi
#define TAL_TMIN_KEEP false, 0.0f, 0.0f, 0.0f
#define TAL_TMIN(v, lo, hi) true, v, lo, hi

// Selector tables, one per form.
#define TAL_FORM(name, sel, table, elem, target, bounds, tmin, models) \
  constexpr int32_t kSelectors_##name[] = {TAL_UNPAREN table};
#include "Layers/TAL/TAL_TemperatureForms.def"
#undef TAL_FORM

constexpr TAL_TemperatureForm kForms[] = {
#define TAL_FORM(name, sel, table, elem, target, bounds, tmin, models)              \
  {#name[0], sel, kSelectors_##name,                                                \
   static_cast<uint32_t>(std::size(kSelectors_##name)), elem, target, bounds, tmin, \
   models},
#include "Layers/TAL/TAL_TemperatureForms.def"
#undef TAL_FORM
};

// A form added to or removed from the list needs TAL_FORM_COUNT changed with it.
static_assert(std::size(kForms) == TAL_FORM_COUNT, "21 temperature forms");

[[nodiscard]] constexpr uint32_t CountedModels() {
  uint32_t sum = 0;
  for (const TAL_TemperatureForm& f : kForms) sum += f.model_count;
  return sum;
}
static_assert(CountedModels() == TAL_CONFIGURED_MODEL_COUNT, "389 configured models");

[[nodiscard]] constexpr bool FormsInOrder() {
  for (uint32_t i = 0; i < TAL_FORM_COUNT; ++i) {
    // The letter follows from the position: index 0 must be A and index 20 must be U.
    if (kForms[i].name != static_cast<char>('A' + i)) return false;
    if (kForms[i].selector_count < 1 || kForms[i].selector_count > 4) return false;
  }
  return true;
}
static_assert(FormsInOrder(), "forms A to U with 1 to 4 selectors each");

// The model table, ended by a row of model id 0: the form of each model as
// tools/gen_tal_model_forms.py derives it from the camera model definitions,
// with the rows of TAL_ModelForms.def in place of the derived ones.
constexpr TAL_ModelFormRow kModelRows[] = {
#define TAL_DERIVED_MODEL_FORM(model, form) {model, #form[0]},
#include "tal_model_forms.gen.h"
#undef TAL_DERIVED_MODEL_FORM
    {0, 0},
};
// The extra one is the closing row of model id 0.
static_assert(std::size(kModelRows) == TAL_DERIVED_MODEL_FORM_ROWS + 1);

[[nodiscard]] constexpr uint32_t RowsOfForm(char name) {
  uint32_t n = 0;
  for (const TAL_ModelFormRow& row : kModelRows) n += row.form == name ? 1u : 0u;
  return n;
}

[[nodiscard]] constexpr bool SameTable(const TAL_TemperatureForm& a, const TAL_TemperatureForm& b) {
  if (a.selector_count != b.selector_count) return false;
  for (uint32_t i = 0; i < a.selector_count; ++i) {
    if (a.selector_table[i] != b.selector_table[i]) return false;
  }
  return true;
}

// Forms with the same selector table differ only in the control limits of
// one camera line, which the model definitions do not give: the models of
// one table never outnumber the counts of its forms together.
[[nodiscard]] constexpr bool ModelsWithinTheFormCounts() {
  uint32_t rows = 0;
  for (const TAL_TemperatureForm& f : kForms) {
    uint32_t used = 0;
    uint32_t allowed = 0;
    for (const TAL_TemperatureForm& g : kForms) {
      // The form f matches itself here, so a form with a table of its own is simply held to its
      // own count. Two forms sharing a table with counts 10 and 5 may have 15 rows between them,
      // however split.
      if (!SameTable(f, g)) continue;
      used += RowsOfForm(g.name);
      allowed += g.model_count;
    }
    if (used > allowed) return false;
    rows += RowsOfForm(f.name);
  }
  // The sum reaches the row total only if each row names an existing form, so a wrong letter in
  // the model list stops the build.
  return rows == TAL_DERIVED_MODEL_FORM_ROWS && rows <= TAL_CONFIGURED_MODEL_COUNT;
}
static_assert(ModelsWithinTheFormCounts(), "more models of a selector table than its forms count");

}  // namespace

const TAL_TemperatureForm* TAL_TemperatureForms() { return kForms; }

const TAL_TemperatureForm* TAL_FindTemperatureFormByName(char name) {
  for (const TAL_TemperatureForm& f : kForms) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const TAL_ModelFormRow* TAL_ModelFormRows(uint32_t* count) {
  // The closing row is not counted, so a search over count rows never reaches it.
  if (count != nullptr) *count = static_cast<uint32_t>(std::size(kModelRows) - 1);
  return kModelRows;
}

const TAL_TemperatureForm* TAL_FindModelForm(const TAL_ModelFormRow* rows, uint32_t count,
                                             uint32_t model_id) {
  if (rows == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (rows[i].model_id == model_id) return TAL_FindTemperatureFormByName(rows[i].form);
  }
  return nullptr;
}

void TAL_ApplyTemperatureForm(TAL_Context* ctx, const TAL_TemperatureForm* form) {
  if (ctx == nullptr || form == nullptr) return;
  ctx->temperature_selector = form->selector;
  // The context only borrows the table, which has static storage and must not be freed.
  ctx->selector_table = form->selector_table;
  ctx->selector_count = form->selector_count;
  // Without these flags the zero placeholders of the KEEP macros would overwrite values set
  // earlier, such as the default target bounds.
  if (form->sets_element_selector) ctx->element_selector = form->element_selector;
  if (form->sets_element_value) ctx->element_value = form->element_value;
  if (form->sets_control_target) ctx->control_target = form->control_target;
  if (form->sets_target_bounds) {
    ctx->control_target_min_bound = form->control_target_min_bound;
    ctx->control_target_max_bound = form->control_target_max_bound;
  }
  if (form->sets_target_minimum) {
    ctx->target_minimum = form->target_minimum;
    ctx->target_minimum_lower_limit = form->target_minimum_lower_limit;
    ctx->target_minimum_upper_limit = form->target_minimum_upper_limit;
  }
}

void TAL_ConfigureForModel(TAL_Context* ctx) {
  if (ctx == nullptr || ctx->dal_ctx == nullptr) return;
  uint32_t count = 0;
  const TAL_ModelFormRow* rows = TAL_ModelFormRows(&count);
  // An unknown model gives a null form here, which the call ignores.
  TAL_ApplyTemperatureForm(ctx, TAL_FindModelForm(rows, count, ctx->dal_ctx->attributes.model_id));
}
