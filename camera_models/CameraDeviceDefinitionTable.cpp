// The camera device definition table, its search and the model selects.
#include "camera_models/CameraDeviceDefinitionTable.h"

#include <iterator>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"

namespace {

// Stand-in build of a model select: the select's steps that exist so far,
// in its order. Every select of the table is a PCIe camera's: after the
// default fill and the model's definition it runs the common handlers
// (SAL_Common_Fill_Handlers, which also sets the bandwidth limit of the
// frame rate in the definition), stores itself in the FillSalHandlers slot
// (not the selects of models 154 and 155) and runs the PCIe common handlers
// (SAL_PCIe_Common_Fill_Handlers; the GCINE4349 and HYDRA 3DP selects reach
// them through their sensor fill, at the same place). What a stand-in still
// lacks is the sensor file's part: the family and sensor handler fills and
// the per-model overrides, and with them the sensor's Initialize (also the
// one that the selects of models 154 and 155 install), so the Initialize
// slot keeps its default.
void SAL_RunStandInSelect(SAL_Context* ctx, SAL_FillFn definition_fill, SAL_FillFn self) {
  SAL_ModelSelectSteps steps{};
  steps.definition_fill = definition_fill;
  steps.common_fill = &SAL_Common_Fill_Handlers;
  steps.select = self;
  steps.interface_fill = &SAL_PCIe_Common_Fill_Handlers;
  SAL_BuildModelSelect(ctx, steps);
}

// The lowest model id of each select, for the checks below.
#define CAMERA_SELECT_MODEL(id, model_id, stores_itself) \
  [[maybe_unused]] constexpr uint32_t kSelectModel_##id = model_id;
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

#define CAMERA_DEFINE_MODEL_SELECT(id, model_id, stores_itself)                            \
  void SAL_StandIn_##id##_FillSalHandlers(SAL_Context* ctx) {                              \
    constexpr SAL_FillFn kDefinition = SAL_DefinitionFillForModel(model_id);               \
    SAL_RunStandInSelect(ctx, kDefinition,                                                 \
                         (stores_itself) ? &SAL_StandIn_##id##_FillSalHandlers : nullptr); \
  }
KV_CAMERA_MODEL_SELECTS(CAMERA_DEFINE_MODEL_SELECT)
#undef CAMERA_DEFINE_MODEL_SELECT

const CameraDeviceDefinition CameraDeviceDefinitionTable[CAMERA_DEVICE_DEFINITION_COUNT] = {
#define CAMERA_DEVICE_ROW(model, sensor, lines, iface, tal, controller, select, lens, flash) \
  {{model, sensor, lines, iface, tal, controller},                                           \
   &SAL_StandIn_##select##_FillSalHandlers,                                                  \
   lens,                                                                                     \
   flash},
    KV_CAMERA_DEVICE_ROWS(CAMERA_DEVICE_ROW)
#undef CAMERA_DEVICE_ROW
};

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
