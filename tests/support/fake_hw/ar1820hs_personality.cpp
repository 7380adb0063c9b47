#include "tests/support/fake_hw/ar1820hs_personality.h"

namespace fakehw {

namespace {
using Reply = UsbCommandResponder::Reply;
}  // namespace

Ar1820hsPersonality::Ar1820hsPersonality() : eeprom_(kEepromSize, 0xFF) {}

void Ar1820hsPersonality::Attach(UsbCommandResponder* responder, UsbSpiFlash* flash) {
  responder->SetHandler(227, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (c.data.size() != 5 || (c.data[0] & 0x80) == 0) return UsbCommandResponder::Failed();
    const uint32_t reg = c.data[0] & 0x7Fu;
    const uint32_t value = (static_cast<uint32_t>(c.data[1]) << 24) |
                           (static_cast<uint32_t>(c.data[2]) << 16) |
                           (static_cast<uint32_t>(c.data[3]) << 8) | c.data[4];
    fpga_[reg] = value;
    fpga_writes_.push_back({reg, value});
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(228, [this, flash](const UsbCommandResponder::Command& c) {
    if (flash != nullptr && !IsFpgaSelect(c)) return ServeSpiFlash(flash, c);
    std::lock_guard<std::mutex> guard(lock_);
    if (c.data.size() != 8 || c.data[4] != 8) return UsbCommandResponder::Failed();
    selected_ = c.data[3];
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(231, [this](const UsbCommandResponder::Command&) {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t v = fpga_[selected_];
    return UsbCommandResponder::Done({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v >> 16),
                                      static_cast<uint8_t>(v >> 24)});
  });
  responder->SetHandler(180, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if ((c.value & 0xFF) != 2) return UsbCommandResponder::Failed();
    const auto device = static_cast<uint8_t>(c.value >> 8);
    if (device == kEeprom) {
      if (c.index + c.data.size() > eeprom_.size()) return UsbCommandResponder::Failed();
      for (size_t i = 0; i < c.data.size(); ++i) eeprom_[c.index + i] = c.data[i];
      return UsbCommandResponder::Done();
    }
    if ((device != kSensor && device != kSecond) || c.data.size() != 2) {
      return UsbCommandResponder::Failed();
    }
    i2c_[device][c.index] = static_cast<uint16_t>((c.data[0] << 8) | c.data[1]);
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(181, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if ((c.value & 0xFF) != 2) return UsbCommandResponder::Failed();
    const auto device = static_cast<uint8_t>(c.value >> 8);
    if (device == kEeprom) {
      // A read command's data length is the number of bytes asked for.
      const size_t end = c.index + c.data_length < eeprom_.size() ? c.index + c.data_length
                                                                   : eeprom_.size();
      return UsbCommandResponder::Done(
          std::vector<uint8_t>(eeprom_.begin() + c.index, eeprom_.begin() + end));
    }
    if (device != kSensor && device != kSecond) return UsbCommandResponder::Failed();
    const uint16_t v = i2c_[device][c.index];
    return UsbCommandResponder::Done({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  });
}

void Ar1820hsPersonality::SetFpga(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  fpga_[reg] = value;
}
uint32_t Ar1820hsPersonality::Fpga(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = fpga_.find(reg);
  return it == fpga_.end() ? 0 : it->second;
}
std::vector<std::pair<uint32_t, uint32_t>> Ar1820hsPersonality::fpga_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fpga_writes_;
}
void Ar1820hsPersonality::SetI2c(uint8_t device, uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  i2c_[device][reg] = value;
}
uint16_t Ar1820hsPersonality::I2c(uint8_t device, uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto d = i2c_.find(device);
  if (d == i2c_.end()) return 0;
  auto it = d->second.find(reg);
  return it == d->second.end() ? 0 : it->second;
}
std::vector<uint8_t> Ar1820hsPersonality::Eeprom(size_t address, size_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<uint8_t>(eeprom_.begin() + address, eeprom_.begin() + address + length);
}
void Ar1820hsPersonality::SetEeprom(size_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < bytes.size(); ++i) eeprom_[address + i] = bytes[i];
}

}  // namespace fakehw
