/*
 * Answers the camera's USB requests from register maps and an EEPROM image held in memory. Attach
 * installs the request handlers. FPGA requests go through WriteFpgaLocked and ReadFpgaLocked,
 * which add the side effects and the live bits, while I2C requests work on the device maps
 * directly. Tests reach the same state through the setters and getters, which skip the USB path
 * and its write logs. One mutex, lock_, guards that state, and the two Locked methods expect their
 * caller to hold it. A slow drain has to be set before the stream stop that starts it.
 */
#include "tests/support/fake_hw/ar1820hs_personality.h"

#include <cstdio>
#include <string>

#include "platform/os_layer.h"

namespace fakehw {

namespace {
using Reply = UsbCommandResponder::Reply;

constexpr uint32_t kClockFactorShift = 24;
// The unsigned 0xFF matters: shifted by 24 it gives 0xFF000000, which a signed int could not hold.
constexpr uint32_t kClockFactorMask = 0xFFu << kClockFactorShift;


}  // namespace

// The table is built on the first call and shared afterwards. Its entries have to agree with each
// other: rows 0 to 3683 make the 3684 lines of the output height, and columns 0 to 4911 the 4912
// pixels of the width.
const std::vector<std::pair<uint16_t, uint16_t>>& Ar1820hsPersonality::SensorPowerUpValues() {
  static const std::vector<std::pair<uint16_t, uint16_t>> values = {
      {0x0000, 0x0A82},  // chip id
      {0x0003, 0x0011},  // revision
      // The clock tree before the host programs it.
      {0x0300, 4},   // video pixel clock divider
      {0x0302, 1},   // video system clock divider
      {0x0304, 2},   // pre-PLL divider
      {0x0306, 64},  // PLL multiplier
      {0x0308, 10},  // output pixel clock divider
      {0x030A, 1},   // output system clock divider
      {0x0340, 3745},    // frame length in lines
      {0x034C, 4912},    // output width
      {0x034E, 3684},    // output height
      {0x1146, 32760},   // largest line length
      {0x1148, 208},     // smallest line blanking
      {0x114A, 61},      // frame blanking lines
      {0x3002, 0},       // first row
      {0x3004, 0},       // first column
      {0x3006, 3683},    // last row
      {0x3008, 4911},    // last column
      {0x300C, 5120},    // line length in pixel clocks
      {0x3012, 16},      // integration rows
      {0x3016, 0x0111},  // bits 8-10: 1
      {0x301A, 0x0058},  // streaming (bit 2) off
      {0x3040, 0x0041},  // row and column increment 1
      {0x3064, 0x1802},  // bit 6 clear
      {0x3180, 0x8000},  // bit 14 (long exposure) clear
  };
  return values;
}

bool Ar1820hsPersonality::Drain::Busy(uint32_t now) const {
  // Checked before since, so a part set to kNever is busy at once, without waiting for a stream
  // stop.
  if (ms == kNever) return true;
  if (!since) return false;
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 0x20,
  // or 32 ms. With ms at 0 the comparison is false at any tick.
  return now - *since < ms;
}

// Fills the maps directly, so the power-up values do not show up in the write logs. The streamer's
// idle bit has to be stored here because a read can only clear it, not set it.
Ar1820hsPersonality::Ar1820hsPersonality() : eeprom_(kEepromSize, 0xFF) {
  for (const auto& [reg, value] : SensorPowerUpValues()) i2c_[kSensor][reg] = value;
  fpga_[kFirmwareRegister] = kFirmwareVersion;
  fpga_[kStreamerStatusRegister] = kStreamerIdleBit;
  fpga_[kSequencingRegister] = static_cast<uint32_t>(kClockFactor) << kClockFactorShift;
}

// Builds the answer from the stored value without changing it. A register that was never written
// reads 0.
uint32_t Ar1820hsPersonality::ReadFpgaLocked(uint32_t reg) const {
  auto it = fpga_.find(reg);
  uint32_t v = it == fpga_.end() ? 0 : it->second;
  if (reg == kFirmwareRegister && dead_) return 0;
  // The levels replace bits 7-18 at read time: levels 0x003 appear as 0x180, and the other bits
  // stay as stored.
  if (reg == kLineRegister) v = (v & ~kLineLevelMask) | (line_levels_ << kLineLevelShift);
  const uint32_t now = GetTickCount();
  if (reg == kPackerStatusRegister && packer_.Busy(now)) v |= kPackerBusyBits;
  // The two status bits have opposite senses: a busy packer adds bits, while a busy streamer loses
  // its idle bit.
  if (reg == kStreamerStatusRegister && streamer_.Busy(now)) v &= ~kStreamerIdleBit;
  return v;
}

void Ar1820hsPersonality::WriteFpgaLocked(uint32_t reg, uint32_t value) {
  if (reg == kSequencingRegister) {
    // The clock factor is the logic's own: writes leave it.
    value = (value & ~kClockFactorMask) | (fpga_[reg] & kClockFactorMask);
  }
  // Logged after the clock factor is put back but before the line and reset bits are masked.
  // Writing 0x80 to register 101 logs 0x80 and stores 0; writing 0 to register 66 with the factor
  // at 104 logs 0x68000000.
  fpga_writes_.push_back({reg, value});
  if (reg == kLineRegister) value &= ~kLineLevelMask;  // the levels are read-only
  if (reg == kTimestampResetRegister && (value & kTimestampResetNowBit) != 0) {
    timestamp_ = 0;
    ++timestamp_resets_;
    value &= ~kTimestampResetNowBit;
  }
  fpga_[reg] = value;
  // The word goes to whatever address register 36 holds at this moment, so the host must write 36
  // before 37.
  if (reg == kHeaderDataRegister) header_words_[fpga_[kHeaderAddressRegister]] = value;
  if (reg == kTimestampLowRegister && (value & kTimestampLatchBit) != 0) {
    // Has to follow the store above, since it replaces the written latch command with the
    // counter's low word. A counter of 0x100000005 gives 5 in register 14 and 1 in register 15.
    fpga_[kTimestampLowRegister] = static_cast<uint32_t>(timestamp_);
    fpga_[kTimestampHighRegister] = static_cast<uint32_t>(timestamp_ >> 32);
  }
  if (reg == kStreamControlRegister && (value & kStreamEnableBit) == 0) {
    const uint32_t now = GetTickCount();
    for (Drain* d : {&packer_, &streamer_}) {
      // Only the first stop after the busy time was set starts the drain; later stops do not
      // restart it.
      if (d->ms != 0 && !d->since) d->since = now;
    }
  }
}

// The handlers capture this object and the flash pointer, so both must stay alive for as long as
// the responder can call them.
void Ar1820hsPersonality::Attach(UsbCommandResponder* responder, UsbSpiFlash* flash) {
  // The camera's firmware refuses a request it does not serve.
  responder->RefuseUnserved();
  responder->SetHandler(227, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!fpga_answers_) return UsbCommandResponder::Failed();
    if (c.data.size() != 5 || (c.data[0] & 0x80) == 0) return UsbCommandResponder::Failed();
    // The low seven bits name the register, so this request reaches registers 0 to 127. The bytes
    // 82 00 00 00 08 write 8 to register 2.
    const uint32_t reg = c.data[0] & 0x7Fu;
    // Tested after the format checks and before the write, so a malformed request does not reach
    // the armed failure and a failed write is neither stored nor logged.
    if (TakeArmedFailure(&fpga_write_failures_, reg)) return UsbCommandResponder::Failed();
    const uint32_t value = (static_cast<uint32_t>(c.data[1]) << 24) |
                           (static_cast<uint32_t>(c.data[2]) << 16) |
                           (static_cast<uint32_t>(c.data[3]) << 8) | c.data[4];
    WriteFpgaLocked(reg, value);
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(228, [this, flash](const UsbCommandResponder::Command& c) {
    // A flash set-up is passed on before lock_ is taken and whatever fpga_answers_ says, so a
    // silent FPGA does not stop flash traffic.
    if (flash != nullptr && !IsFpgaSelect(c)) return ServeSpiFlash(flash, c);
    std::lock_guard<std::mutex> guard(lock_);
    if (!fpga_answers_) return UsbCommandResponder::Failed();
    if (c.data.size() != 8 || c.data[4] != 8) return UsbCommandResponder::Failed();
    // The selection stays until the next select, so repeated 231 requests read the same register
    // again.
    selected_ = c.data[3];
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(231, [this](const UsbCommandResponder::Command&) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!fpga_answers_) return UsbCommandResponder::Failed();
    const uint32_t v = ReadFpgaLocked(selected_);
    // Counts only reads answered over USB; a refused read returned earlier, and Fpga() does not
    // come through here.
    ++fpga_reads_[selected_];
    return UsbCommandResponder::Done({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v >> 16),
                                      static_cast<uint8_t>(v >> 24)});
  });
  responder->SetHandler(kControllerVersionRequest, [this](const UsbCommandResponder::Command&) {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t v = controller_version_;
    return UsbCommandResponder::Done({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v >> 16),
                                      static_cast<uint8_t>(v >> 24)});
  });
  responder->SetHandler(180, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    // The value field carries the device in its high byte and 2 in its low byte: 0x6E02 is the
    // sensor.
    if ((c.value & 0xFF) != 2) return UsbCommandResponder::Failed();
    const auto device = static_cast<uint8_t>(c.value >> 8);
    if (device == kEeprom) {
      // An EEPROM write is taken whole or not at all: 4 bytes at 254 would end at 258, past 256,
      // and change nothing.
      if (c.index + c.data.size() > eeprom_.size()) return UsbCommandResponder::Failed();
      for (size_t i = 0; i < c.data.size(); ++i) eeprom_[c.index + i] = c.data[i];
      return UsbCommandResponder::Done();
    }
    if ((device != kSensor && device != kSecond) || c.data.size() != 2) {
      return UsbCommandResponder::Failed();
    }
    if (device == kSensor && (!sensor_answers_ || dead_)) return UsbCommandResponder::Failed();
    // Refused before the store and the log, so the register keeps its earlier value.
    if (device == kSensor && failing_sensor_writes_.count(c.index) != 0) {
      return UsbCommandResponder::Failed();
    }
    const auto value = static_cast<uint16_t>((c.data[0] << 8) | c.data[1]);
    i2c_[device][c.index] = value;
    if (device == kSensor) sensor_writes_.push_back({c.index, value});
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
    if (device == kSensor && (!sensor_answers_ || dead_)) return UsbCommandResponder::Failed();
    auto pin = pinned_.find({device, c.index});
    // A pin hides the stored value only here. Writes still reach i2c_, so after UnpinI2c a read
    // returns the last value written.
    const uint16_t v = pin != pinned_.end() ? pin->second : i2c_[device][c.index];
    return UsbCommandResponder::Done({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  });
}

std::optional<uint32_t> Ar1820hsPersonality::HeaderWord(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = header_words_.find(address);
  if (found == header_words_.end()) return std::nullopt;
  return found->second;
}

void Ar1820hsPersonality::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Takes the stored values and not ReadFpgaLocked, so the state does not shift with the clock
  // while a part drains.
  for (const auto& [reg, value] : fpga_) PutState(state, StateKey("ar1820:fpga:", reg, 2), value);
  PutState(state, "ar1820:fpga:selected", selected_);
  for (const auto& [device, regs] : i2c_) {
    char prefix[24];
    std::snprintf(prefix, sizeof(prefix), "ar1820:i2c:%02X:", static_cast<unsigned>(device));
    for (const auto& [reg, value] : regs) PutState(state, StateKey(prefix, reg, 4), value);
  }
  for (size_t at = 0; at < eeprom_.size(); at += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4 && at + k < eeprom_.size(); ++k) {
      word |= static_cast<uint32_t>(eeprom_[at + k]) << (8 * k);
    }
    PutState(state, StateKey("ar1820:eeprom:", at, 2), word);
  }
  PutState(state, "ar1820:line_levels", line_levels_);
  PutState(state, "ar1820:controller_version", controller_version_);
  // Stays 1 after the busy time has run out, until SetPackerBusyMs replaces the drain. It says
  // that a stop came, not that the packer is still busy.
  PutState(state, "ar1820:packer_draining", packer_.since ? 1 : 0);
  PutState(state, "ar1820:streamer_draining", streamer_.since ? 1 : 0);
  PutState(state, "ar1820:timestamp_counter", timestamp_);
  PutState(state, "ar1820:timestamp_resets", timestamp_resets_);
  for (const auto& [reg, count] : fpga_reads_) {
    PutState(state, StateKey("ar1820:fpga:reads:", reg, 2), count);
  }
}

// Stores the value as given: no log entry, no latch, reset or drain, and no protection of register
// 66's clock factor.
void Ar1820hsPersonality::SetFpga(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  fpga_[reg] = value;
}
uint32_t Ar1820hsPersonality::Fpga(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  return ReadFpgaLocked(reg);
}
bool Ar1820hsPersonality::SensorStarted() const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto sensor = [this](uint16_t reg) -> uint16_t {
    const auto device = i2c_.find(kSensor);
    if (device == i2c_.end()) return 0;
    const auto it = device->second.find(reg);
    return it == device->second.end() ? 0 : it->second;
  };
  // All four bits are needed. At power-up sensor 0x301A holds 0x0058, with bit 2 clear, and 0x30B4
  // is absent and reads 0. Pinned values are not consulted.
  return (ReadFpgaLocked(kStreamControlRegister) & kStreamEnableBit) != 0 &&
         (ReadFpgaLocked(kAcquisitionGateRegister) & 1u) != 0 && (sensor(0x301A) & 0x4u) != 0 &&
         (sensor(0x30B4) & 0x10u) != 0;
}
std::vector<std::pair<uint32_t, uint32_t>> Ar1820hsPersonality::fpga_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fpga_writes_;
}
std::vector<uint32_t> Ar1820hsPersonality::FpgaWritesTo(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> out;
  for (const auto& [r, v] : fpga_writes_) {
    if (r == reg) out.push_back(v);
  }
  return out;
}
size_t Ar1820hsPersonality::FpgaReads(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = fpga_reads_.find(reg);
  return it == fpga_reads_.end() ? 0 : it->second;
}
void Ar1820hsPersonality::SetI2c(uint8_t device, uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  i2c_[device][reg] = value;
}
// Returns the stored value even when the register is pinned, so it can differ from what the host
// reads.
uint16_t Ar1820hsPersonality::I2c(uint8_t device, uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto d = i2c_.find(device);
  if (d == i2c_.end()) return 0;
  auto it = d->second.find(reg);
  return it == d->second.end() ? 0 : it->second;
}
void Ar1820hsPersonality::PinI2c(uint8_t device, uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  pinned_[{device, reg}] = value;
}
void Ar1820hsPersonality::UnpinI2c(uint8_t device, uint16_t reg) {
  std::lock_guard<std::mutex> guard(lock_);
  pinned_.erase({device, reg});
}
std::vector<std::pair<uint16_t, uint16_t>> Ar1820hsPersonality::sensor_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sensor_writes_;
}
void Ar1820hsPersonality::ClearLogs() {
  std::lock_guard<std::mutex> guard(lock_);
  fpga_writes_.clear();
  fpga_reads_.clear();
  sensor_writes_.clear();
}
void Ar1820hsPersonality::FailSensorWritesTo(uint16_t reg, bool fail) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fail) {
    failing_sensor_writes_.insert(reg);
  } else {
    failing_sensor_writes_.erase(reg);
  }
}
void Ar1820hsPersonality::SetLineLevels(uint32_t levels) {
  std::lock_guard<std::mutex> guard(lock_);
  // Keeps the twelve line bits, so 0x1001 becomes 0x001 and cannot spill into the other bits of
  // register 27.
  line_levels_ = levels & (kLineLevelMask >> kLineLevelShift);
}
uint32_t Ar1820hsPersonality::LineLevels() const {
  std::lock_guard<std::mutex> guard(lock_);
  return line_levels_;
}
void Ar1820hsPersonality::SetTimestampCounter(uint64_t ticks) {
  std::lock_guard<std::mutex> guard(lock_);
  timestamp_ = ticks;
}
uint64_t Ar1820hsPersonality::TimestampCounter() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timestamp_;
}
size_t Ar1820hsPersonality::TimestampResets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timestamp_resets_;
}
void Ar1820hsPersonality::SetControllerVersion(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  controller_version_ = word;
}
// The caller must keep address + length within the 256 bytes, since the range is not checked here.
std::vector<uint8_t> Ar1820hsPersonality::Eeprom(size_t address, size_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<uint8_t>(eeprom_.begin() + address, eeprom_.begin() + address + length);
}
void Ar1820hsPersonality::SetEeprom(size_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < bytes.size(); ++i) eeprom_[address + i] = bytes[i];
}
void Ar1820hsPersonality::SetSensorAnswers(bool answers) {
  std::lock_guard<std::mutex> guard(lock_);
  sensor_answers_ = answers;
}
void Ar1820hsPersonality::FailFpgaWrite(uint32_t reg, uint32_t skip) {
  std::lock_guard<std::mutex> guard(lock_);
  // A second call for the same register replaces the number of writes still to be let through.
  fpga_write_failures_[reg] = skip;
}

void Ar1820hsPersonality::SetFpgaAnswers(bool answers) {
  std::lock_guard<std::mutex> guard(lock_);
  fpga_answers_ = answers;
}
void Ar1820hsPersonality::SetDead(bool dead) {
  std::lock_guard<std::mutex> guard(lock_);
  // Stored registers are left alone, so clearing the flag brings back the firmware version and the
  // sensor's values.
  dead_ = dead;
}
void Ar1820hsPersonality::SetClockFactor(uint8_t k) {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t& v = fpga_[kSequencingRegister];
  // Edits the stored register directly, because WriteFpgaLocked would keep the old factor. The low
  // 24 bits are preserved.
  v = (v & ~kClockFactorMask) | (static_cast<uint32_t>(k) << kClockFactorShift);
}
void Ar1820hsPersonality::SetPackerBusyMs(uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // The empty start tick drops a drain already running and waits for the next stop. With 50 ms and
  // a stop at tick 1000, the packer is busy up to tick 1049 and idle at 1050.
  packer_ = Drain{ms, std::nullopt};
}
void Ar1820hsPersonality::SetStreamerBusyMs(uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  streamer_ = Drain{ms, std::nullopt};
}

}  // namespace fakehw
