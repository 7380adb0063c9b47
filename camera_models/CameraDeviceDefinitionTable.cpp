// The camera device definition table, its search and the model selects.
#include "camera_models/CameraDeviceDefinitionTable.h"

#include <iterator>

#include "camera_models/CameraModelSelectBuild.h"
#include "camera_models/SAL_ModelDefinitions.h"

namespace {

// The lowest model id of each select, for the checks below.
#define CAMERA_SELECT_MODEL(id, model_id, stores_itself, interface_step, sensor_step, \
                            override_step)                                          \
  [[maybe_unused]] constexpr uint32_t kSelectModel_##id = model_id;
// Each entry becomes a constant kSelectModel_<id>, which the row checks below look up by a row's
// select name.
KV_CAMERA_MODEL_SELECTS(CAMERA_SELECT_MODEL)
#undef CAMERA_SELECT_MODEL

// Rows that share a select share one definition.
#define CAMERA_CHECK_ROW_DEFINITION(model, sensor, lines, iface, tal, controller, select, lens, \
                                    flash)                                                      \
  static_assert(                                                                                \
      SAL_DefinitionIdForModel(model) == SAL_DefinitionIdForModel(kSelectModel_##select),       \
      "model " #model " and its select " #select " reach different definitions");
KV_CAMERA_DEVICE_ROWS(CAMERA_CHECK_ROW_DEFINITION)
#undef CAMERA_CHECK_ROW_DEFINITION

}  // namespace

// These stand outside the unnamed namespace because the header declares the selects with external
// linkage, and before the pointer constants that take their addresses.
KV_CAMERA_MODEL_SELECTS(CAMERA_MODEL_SELECT_DEFINE)

namespace {

KV_CAMERA_MODEL_SELECTS(CAMERA_MODEL_SELECT_POINTER)

}  // namespace

// Each row names a kCameraModelSelect_<id> constant, so the pointer expansion has to come first.
// Row order matters: the search and the fallback both go by position.
const CameraDeviceDefinition CameraDeviceDefinitionTable[CAMERA_DEVICE_DEFINITION_COUNT] = {
    KV_CAMERA_DEVICE_ROWS(CAMERA_MODEL_SELECT_ROW)};

// Linear scan in which the first match wins if an id is repeated. It covers indexes 0 to 232, so
// an id held only by row 233 gives null. The result points into the constant table and is not to
// be freed.
const CameraDeviceDefinition* FindCameraDeviceDefinition(uint32_t model_id) {
  for (size_t i = 0; i < CAMERA_DEVICE_SEARCHED_ROWS; ++i) {
    if (CameraDeviceDefinitionTable[i].attributes.model_id == model_id) {
      return &CameraDeviceDefinitionTable[i];
    }
  }
  return nullptr;
}

const CameraDeviceDefinition& CameraDeviceFallbackDefinition() {
  return CameraDeviceDefinitionTable[CAMERA_DEVICE_DEFINITION_COUNT - 1];
}
