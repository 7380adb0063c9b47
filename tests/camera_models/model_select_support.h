// The model selects the device table's generated list names
// (KV_CAMERA_MODEL_SELECTS): whether a pointer is one of them and which.
#pragma once

#include <string_view>

#include "Layers/SAL/B/SAL_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"

namespace model_select_test {

// The select id of the generated select `select` is, or empty when it is
// none of them (null, a default handler, any other fill).
inline std::string_view ModelSelectId(SAL_FillFn select) {
  if (select == nullptr) return {};
#define MODEL_SELECT_MATCH(id, model_id, stores_itself, interface_step, sensor_step, \
                           override_step)                                          \
  if (select == &SAL_##id##_FillSalHandlers) return #id;
  KV_CAMERA_MODEL_SELECTS(MODEL_SELECT_MATCH)
#undef MODEL_SELECT_MATCH
  return {};
}

inline bool IsModelSelect(SAL_FillFn select) { return !ModelSelectId(select).empty(); }

}  // namespace model_select_test
