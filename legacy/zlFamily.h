// The zl family: the zf family with a cooler that regulates itself in the
// camera. The driver hands the camera two sets of eleven regulation words
// and the target, switches the cooler on or off and reads back its
// temperature sensors; the regulation words and the sensors' offsets come
// from the model's cooler settings file (or its built-in copy), loaded at
// every profile parse of the zf line, with a copy kept in the camera's flash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/w5api.h"
#include "legacy/ztCameraFtbl.h"

// The cooler status block: 20 bytes at the TG status address, signed 16-bit
// values in hundredths of a degree (0: the sensor is absent).
constexpr uint32_t kZlCoolerStatusSize = 20;
constexpr uint32_t kZlCoolerSet1Address = 0xFF003E;
constexpr uint32_t kZlCoolerSet2Address = 0xFF803E;
constexpr uint32_t kZlRegulationWords = 11;

// The zl family's entries over the zf family's (SetExtention, GetExtention,
// PollCooler, GetTemperatureEx).
const CameraFtbl* zlFamilyEntrySet();

// The models whose cooler settings zl_LoadCoolerSettings loads (rows of
// legacy/zlCoolerModels.def): the four-character model code and the resource
// id of the built-in copy of its settings (0: the model has none).
struct ZlCoolerModelRow {
  uint32_t model_code;
  uint32_t resource_id;
};

struct ZlCoolerModelTable {
  const ZlCoolerModelRow* rows;
  size_t count;
};

// Replaces the table (null restores the built-in one) and answers the
// previous; for tests and tools.
const ZlCoolerModelTable* zlSetCoolerModels(const ZlCoolerModelTable* table);

extern "C" {

// ---- extensions, cooler poll, temperatures (zlCooler.cpp) ------------------------------
[[nodiscard]] int32_t zl_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value);
[[nodiscard]] int32_t zl_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value);
[[nodiscard]] int32_t zl_PollCooler(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zl_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip);

// ---- the cooler settings (zlCoolerSettings.cpp) -----------------------------------------
// 0 (also for a model without cooler settings), 21 (a settings file of
// another camera, or no file and no built-in copy), 15 (no memory).
[[nodiscard]] int32_t zl_LoadCoolerSettings(ZTDEVICEHANDLE* handle, _CAMERA* camera);

}  // extern "C"
