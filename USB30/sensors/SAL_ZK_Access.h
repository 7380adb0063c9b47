// Register access of the sensor type handlers of legacy USB 3.0 cameras:
// FPGA registers and sensor registers behind the camera's register adapter.
// Reads answer the adapter's own code; these writes answer
// SAL_RET_IO_ERROR when the adapter refuses them (handlers that answer the
// adapter's code for a failed write call it directly).
#pragma once

#include <cstdint>

#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "legacy/w5api.h"

namespace sal_zk {

inline int32_t ReadFpga(SAL_w5API_Sensor* s, uint32_t reg, uint16_t* value) {
  return SAL_GetFPGARegister(s, reg, value);
}
inline int32_t ReadSensor(SAL_w5API_Sensor* s, uint32_t reg, uint16_t* value) {
  return SAL_GetSensorRegister(s, reg, value);
}
inline int32_t WriteFpga(SAL_w5API_Sensor* s, uint32_t reg, uint16_t value) {
  return SAL_SetFPGARegister(s, reg, value) != 0 ? SAL_RET_IO_ERROR : SAL_RET_OK;
}
inline int32_t WriteSensor(SAL_w5API_Sensor* s, uint32_t reg, uint16_t value) {
  return SAL_SetSensorRegister(s, reg, value) != 0 ? SAL_RET_IO_ERROR : SAL_RET_OK;
}
// A value into consecutive byte registers, low byte first.
inline int32_t WriteSensorBytes(SAL_w5API_Sensor* s, uint32_t reg, uint32_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) {
    if (WriteSensor(s, reg + i, static_cast<uint16_t>((value >> (8 * i)) & 0xFF)) != SAL_RET_OK) {
      return SAL_RET_IO_ERROR;
    }
  }
  return SAL_RET_OK;
}

}  // namespace sal_zk
