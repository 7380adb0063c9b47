// The camera functions of legacy USB 3.0 cameras whose sensor is driven
// through the sensor layer: LED, timestamp reset, triggers, GPIO, look-up
// table and the three extension hooks. The zk and ze initialisers write
// them into the camera's CameraFtbl when the context's sensor-layer flag is
// set; they reach the sensor through the context's sensor handler table.
#pragma once

#include <cstdint>

#include "legacy/ztCameraFtbl.h"

// The bridge's entries at their CameraFtbl positions; every other entry is
// empty. The initialisers use this set unless another is installed as
// kEntrySetSalBridge.
const CameraFtbl* ztSalBridgeEntrySet();

// Sensor-layer LED mode for LED `led` and camera LED mode `mode`; false when
// the pair is not accepted.
[[nodiscard]] bool ztSalLedModeOf(uint32_t led, uint32_t mode, uint32_t* sal_mode);

extern "C" {

[[nodiscard]] int32_t SAL_w5API_DevSetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t led,
                            uint32_t mode);
[[nodiscard]] int32_t SAL_w5API_DevSetTS_RST(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t source,
                               uint32_t input_source, uint32_t edge, uint32_t gpi);
[[nodiscard]] int32_t SAL_w5API_DevPingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t SAL_w5API_DevSetSWTriggerValue(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                       uint32_t value);
[[nodiscard]] int32_t SAL_w5API_DevSetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t line,
                             uint32_t mode);
[[nodiscard]] int32_t SAL_w5API_DevGetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t line,
                             uint32_t* mode, uint32_t* level);
[[nodiscard]] int32_t SAL_w5API_DevSetLUTpoint(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint16_t index,
                                 uint16_t value);
[[nodiscard]] int32_t SAL_w5API_DevSetLUTenable(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t flag);
[[nodiscard]] int32_t SAL_w5API_DevExtentionHook1(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value,
                                    uint32_t selector);
[[nodiscard]] int32_t SAL_w5API_DevExtentionHook2(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value,
                                    uint32_t selector);
[[nodiscard]] int32_t SAL_w5API_DevExtentionHook3(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value,
                                    uint32_t selector);

}  // extern "C"
