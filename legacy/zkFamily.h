// The zk family's driver (legacy USB 3.0 cameras with an FPGA and a CMOS
// sensor driven by the legacy sensor handlers): hardware set-up from the
// timing profile, the camera-memory calibration profile, the settings
// handlers and the extension values. The family's acquisition slots come
// with its worker; the entry set that puts these handlers into a camera's
// table is legacy/zkEntrySet.h.
//
// The calibration the legacy sensor handlers read lives in the context's
// sensor-object places (legacy/ztFamilyContext.def): the frequency range
// CalibHeader[4] (freq_min, freq_max, freq_max_16bit, freq_step), table A
// CalibTable (three u16 per frequency step) and table B CalibTable2 (four
// u16 per step), both owned by the context; bl_1p, bl_2p_990ms, kpe and xms
// in CalibExtValues[4]; the two-point offs in BlackLevelBase.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/w5api.h"
#include "legacy/ztCameraFtbl.h"

struct ZtModeEx;

// ---- the FPGA ------------------------------------------------------------------------------
constexpr uint32_t kZkFpgaRegisterUnit = 1;
constexpr uint32_t kZkFpgaSubUnit = 255;
constexpr uint32_t kZkSensorRegisterUnit = 2;
constexpr uint16_t kZkRegDeviceState = 2;
constexpr uint16_t kZkRegTrigger = 4;
constexpr uint16_t kZkRegLed = 7;
constexpr uint16_t kZkRegFrameCounter = 44;
constexpr uint16_t kZkRegFpgaType = 127;
constexpr uint16_t kZkFpgaTypeZk = 0x5A4B;
constexpr uint16_t kZkFpgaTypeCl = 0x434C;

// ---- the camera-memory profile area ------------------------------------------------------
constexpr uint32_t kZkSectorAddress = 0x50000;  // flash sector 5
constexpr uint32_t kZkSectorSize = 0x10000;
constexpr uint32_t kZkSectorNumber = 5;
constexpr uint32_t kZkProfileArea = 0x51000;
constexpr uint32_t kZkProfileAreaEnd = 0x2FFF;  // last offset a record may reach
constexpr uint16_t kZkRecordEnd = 0xFFFF;

// ---- the user id and the temperature sensor -----------------------------------------------
constexpr uint8_t kZkUserIdDevice = 160;
constexpr uint16_t kZkUserIdOffset = 512;
constexpr uint32_t kZkUserIdRecordSize = 64;
constexpr uint32_t kZkUserIdMaxText = 56;
constexpr uint32_t kZkUserIdValidWord = 67549;  // tag 2013 and 1
constexpr uint8_t kZkTemperatureDevice = 0x92;

extern "C" {

// ---- hardware set-up and the FPN geometry (zkProfile.cpp) ----------------------------------
// The ParseProfile slot of the zk family.
int32_t ParseProfileNFFS(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);

// ---- the camera-memory profile (zkCameraProfile.cpp) ---------------------------------------
int32_t zk_ParseProfileNFFS(ZTDEVICEHANDLE* handle, const char* text);
int32_t zk_SaveCameraProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text);

}  // extern "C"

// The entries of tables A and B for the stored frequency range: (freq_max -
// freq_min + freq_step) / freq_step when freq_step is not 0 and freq_max lies
// above freq_min, else 0.
uint32_t zkCalibrationEntries(_CAMERA* camera);
// Frees table A or B (the context owns them) and, with `entries` > 0,
// allocates it again zero-filled for that many entries; every table records
// its entry count (ztctx::zk_table_entries). False when the allocation failed
// (the table is then absent).
bool zkReplaceCalibrationTable(_CAMERA* camera, bool table_b, uint32_t entries);
// Frees a table whose recorded entry count is not the stored range's (the
// range changed after it was allocated), so that no reader indexing it by the
// range runs past its end.
void zkDropTablesOutsideRange(_CAMERA* camera);

extern "C" {

// ---- settings, registers, user id, factory texts, temperatures (zkSettings.cpp) ------------
int32_t zk_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure, uint32_t mode,
                   ZtModeDescriptor* descriptor, uint32_t offset_x, uint32_t offset_y,
                   uint32_t width, uint32_t height);
int32_t zk_SetExposure(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
int32_t zk_SetOffsetX(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
int32_t zk_SetOffsetY(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
int32_t zk_SetWidth(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
int32_t zk_SetHeight(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
int32_t zk_SetGain(ZTDEVICEHANDLE* handle, _CAMERA* camera, float gain);
int32_t zk_SetModeEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtModeEx* mode);
int32_t zk_IsSetModeComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera);
int32_t zk_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t led, uint32_t mode);
int32_t zk_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera);
int32_t zk_SetSWTriggerValue(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t on);
int32_t zk_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* camera);
int32_t zk_FramesCounters(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* out);
int32_t zk_ReadRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                     uint8_t* out);
int32_t zk_WriteRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                      uint32_t value);
int32_t zk_SetLUTpoint(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint16_t index, uint16_t value);
int32_t zk_SetLUTenable(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t enable);
int32_t zk_GetDeviceUserID(ZTDEVICEHANDLE* handle, char* text, uint32_t* size);
int32_t zk_SetDeviceUserID(ZTDEVICEHANDLE* handle, const char* text);
int32_t zk_GetFactoryInfo(ZTDEVICEHANDLE* handle, char* a, char* b, char* c, char* d,
                          uint32_t* value);
int32_t zk_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip);
int32_t zk_GetImageSensorTemperatureRaw(ZTDEVICEHANDLE* handle, float* out);
int32_t zk_WorkerFrameHook(_CAMERA* camera, void* field, void* packet);
// The sub-unit of the image-sensor registers for a sensor model id (255 for
// an id of no bus).
uint32_t zk_SensorRegisterBus(uint32_t sensor_model_id);

// ---- extension values (zkExtensions.cpp) -------------------------------------------------
int32_t zk_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value);
int32_t zk_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value);
int32_t zk_SetExtentionDouble(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, double value);
int32_t zk_GetExtentionDouble(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id,
                              double* value);

}  // extern "C"
