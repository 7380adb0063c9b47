// The camera device definition table: the PCIe camera models that the
// camera stack can open, one row per model id, with the device attributes
// that the device-access context keeps for an open camera, the model select
// that builds the sensor-layer context, whether the camera has a lens
// controller and its firmware-flash geometry.
//
// The rows are project data (camera_models/camera_device_definitions.csv),
// checked and turned into code by tools/gen_camera_device_table.py, with the
// model selects of camera_models/camera_model_selects.csv.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "camera_models/camera_device_definitions.gen.h"

// lens_type.
inline constexpr uint32_t CAMERA_LENS_NONE = 1;        // no lens controller
inline constexpr uint32_t CAMERA_LENS_CONTROLLER = 2;  // the lens layer is filled at open

// flash_model: firmware-flash geometry (flash size, sector size).
inline constexpr uint32_t CAMERA_FLASH_16M_64K = 1;
inline constexpr uint32_t CAMERA_FLASH_32M_64K = 2;
inline constexpr uint32_t CAMERA_FLASH_64M_256K = 3;

struct CameraDeviceDefinition {
  // The model's device attributes, copied whole into the device-access
  // context at open. The record's fifth word carries the temperature-layer
  // type (CameraDeviceDefinition_TalType).
  DAL_CameraAttributes attributes;
  // The model select: builds the sensor-layer handler table and writes the
  // model's definition. Rows that share a select share one definition.
  SAL_FillFn FillSalHandlers;
  uint32_t lens_type;
  uint32_t flash_model;
};

inline constexpr size_t CAMERA_DEVICE_DEFINITION_COUNT = KV_CAMERA_DEVICE_ROW_COUNT;
inline constexpr size_t CAMERA_DEVICE_SEARCHED_ROWS = KV_CAMERA_DEVICE_SEARCHED_ROWS;
static_assert(CAMERA_DEVICE_DEFINITION_COUNT == 234 && CAMERA_DEVICE_SEARCHED_ROWS == 233);

// The rows in search order; the last row is the fallback row.
extern const CameraDeviceDefinition CameraDeviceDefinitionTable[CAMERA_DEVICE_DEFINITION_COUNT];

// The first of the first 233 rows whose model id equals model_id, or null.
// The fallback row is never returned.
const CameraDeviceDefinition* FindCameraDeviceDefinition(uint32_t model_id);

// The fallback row (the last row): the model of a camera whose serial
// number names no known model, opened while sensor initialisation is
// disabled. Taken directly, never through the search.
const CameraDeviceDefinition& CameraDeviceFallbackDefinition();

// The row's temperature-layer type.
[[nodiscard]] inline uint32_t CameraDeviceDefinition_TalType(const CameraDeviceDefinition& row) {
  return static_cast<uint32_t>(row.attributes.extra);
}

// The model selects, one per select id of the table, each listed in
// camera_models/camera_model_selects.csv: SAL_<select id>_FillSalHandlers
// runs the default handlers, the model's definition, the common handlers,
// stores its own address in the FillSalHandlers slot (except the selects of
// models 154 and 155), then the interface fill, the sensor fills and the
// per-model overrides of its row there (see CameraModelSelectBuild.h).
#define CAMERA_DECLARE_MODEL_SELECT(id, model_id, stores_itself, interface_step, sensor_step, \
                                    override_step)                                          \
  void SAL_##id##_FillSalHandlers(SAL_Context* ctx);
KV_CAMERA_MODEL_SELECTS(CAMERA_DECLARE_MODEL_SELECT)
#undef CAMERA_DECLARE_MODEL_SELECT
