// The USB camera with the AR1820HS sensor, as its USB requests see it: the
// 32-bit FPGA registers (227 writes register | 0x80 and the value most
// significant byte first; 228 selects a register, 231 answers it in 4
// little-endian bytes), the camera's I2C bus behind requests 180 (write)
// and 181 (read) with the value field naming the device (bus address * 256
// + 2): the sensor at 0x6E and a second device at 0x92 with 16-bit
// registers sent most significant byte first, and a 256-byte EEPROM at
// 0xA0, erased (0xFF) at the start. An unknown I2C device answers failed.
//
// Request 228 is the camera controller's transfer set-up, which the
// firmware flash's read set-up (0xE4) shares: given the flash relay, a
// set-up whose second word is not 8 goes to the flash, as on the camera.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_spi_flash.h"

namespace fakehw {

class Ar1820hsPersonality {
 public:
  static constexpr uint8_t kSensor = 0x6E;
  static constexpr uint8_t kSecond = 0x92;
  static constexpr uint8_t kEeprom = 0xA0;
  static constexpr size_t kEepromSize = 256;

  Ar1820hsPersonality();
  // Installs the handlers of requests 180, 181, 227, 228 and 231.
  void Attach(UsbCommandResponder* responder, UsbSpiFlash* flash = nullptr);

  void SetFpga(uint32_t reg, uint32_t value);
  uint32_t Fpga(uint32_t reg) const;
  // FPGA register writes in order.
  std::vector<std::pair<uint32_t, uint32_t>> fpga_writes() const;
  // 16-bit registers of an I2C device (kSensor or kSecond).
  void SetI2c(uint8_t device, uint16_t reg, uint16_t value);
  uint16_t I2c(uint8_t device, uint16_t reg) const;
  std::vector<uint8_t> Eeprom(size_t address, size_t length) const;
  void SetEeprom(size_t address, const std::vector<uint8_t>& bytes);

 private:
  mutable std::mutex lock_;
  std::map<uint32_t, uint32_t> fpga_;
  uint32_t selected_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> fpga_writes_;
  std::map<uint8_t, std::map<uint16_t, uint16_t>> i2c_;
  std::vector<uint8_t> eeprom_;
};

}  // namespace fakehw
