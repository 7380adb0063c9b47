// Register access of the sensor type handlers of legacy USB 3.0 cameras:
// FPGA registers and sensor registers behind the camera's register adapter.
// Reads answer the adapter's own code; these writes answer
// SAL_RET_IO_ERROR when the adapter refuses them (handlers that answer the
// adapter's code for a failed write call it directly); a refused sensor
// write whose register reads back the value counts as done.
#pragma once

#include <cstdint>

#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "legacy/w5api.h"

namespace sal_zk {

[[nodiscard]] inline int32_t ReadFpga(SAL_w5API_Sensor* s, uint32_t reg, uint16_t* value) {
  return SAL_GetFPGARegister(s, reg, value);
}
[[nodiscard]] inline int32_t ReadSensor(SAL_w5API_Sensor* s, uint32_t reg, uint16_t* value) {
  return SAL_GetSensorRegister(s, reg, value);
}
[[nodiscard]] inline int32_t WriteFpga(SAL_w5API_Sensor* s, uint32_t reg, uint16_t value) {
  return SAL_SetFPGARegister(s, reg, value) != 0 ? SAL_RET_IO_ERROR : SAL_RET_OK;
}
// A sensor register write the adapter reports failed is read back: when
// the register holds the value (the write landed, or the value was there
// already), the camera has taken it and the write counts as done. A
// handler so answers a failure only when the sensor does not hold what it
// was given.
[[nodiscard]] inline int32_t SetSensorChecked(SAL_w5API_Sensor* s, uint32_t reg, uint16_t value) {
  const int32_t written = SAL_SetSensorRegister(s, reg, value);
  if (written == 0) return 0;
  uint16_t held = 0;
  return SAL_GetSensorRegister(s, reg, &held) == 0 && held == value ? 0 : written;
}
[[nodiscard]] inline int32_t WriteSensor(SAL_w5API_Sensor* s, uint32_t reg, uint16_t value) {
  return SetSensorChecked(s, reg, value) != 0 ? SAL_RET_IO_ERROR : SAL_RET_OK;
}
// A value into consecutive byte registers, low byte first.
[[nodiscard]] inline int32_t WriteSensorBytes(SAL_w5API_Sensor* s, uint32_t reg, uint32_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) {
    if (WriteSensor(s, reg + i, static_cast<uint16_t>((value >> (8 * i)) & 0xFF)) != SAL_RET_OK) {
      return SAL_RET_IO_ERROR;
    }
  }
  return SAL_RET_OK;
}

// Stream start and stop of the sensor types whose data path is FPGA
// register 2 (0x5B running; 3, then 0, halted) around the camera's stream
// requests: a failed stream request answers SAL_RET_WRITE_ERROR, a failed
// data-path write SAL_RET_IO_ERROR.
constexpr uint32_t kFpgaDataPath = 2;
[[nodiscard]] inline int32_t StartDataPath(SAL_w5API_Sensor* s) {
  if (RequestStreamStart(s) != 0) return SAL_RET_WRITE_ERROR;
  return WriteFpga(s, kFpgaDataPath, 0x5B);
}
[[nodiscard]] inline int32_t StopDataPath(SAL_w5API_Sensor* s) {
  if (WriteFpga(s, kFpgaDataPath, 3) != SAL_RET_OK || WriteFpga(s, kFpgaDataPath, 0) != SAL_RET_OK) {
    return SAL_RET_IO_ERROR;
  }
  return RequestStreamStop(s) != 0 ? SAL_RET_WRITE_ERROR : SAL_RET_OK;
}

}  // namespace sal_zk
