// An image sensor chip behind the sensor bank of the kit's LegacyUsb3Camera
// (attached with LegacyUsb3Camera::AttachSensorChip): it sees every FPGA and
// sensor register write the camera accepts and may answer FPGA and sensor
// register reads itself (the status registers it models); the reads it does
// not answer come from the camera's register file and sensor bank.
#pragma once

#include <cstdint>

namespace fakehw {

class LegacySensorChip {
 public:
  virtual ~LegacySensorChip() = default;
  virtual void OnFpgaWrite(uint8_t reg, uint16_t value) = 0;
  // True when the chip answers the read (into value).
  virtual bool OnFpgaRead(uint8_t reg, uint16_t* value) = 0;
  virtual void OnSensorWrite(uint16_t reg, uint16_t value) = 0;
  virtual bool OnSensorRead(uint16_t reg, uint16_t* value) = 0;
};

}  // namespace fakehw
