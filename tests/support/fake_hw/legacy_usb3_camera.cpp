// The legacy USB 3.0 camera personality (see the header).
#include "tests/support/fake_hw/legacy_usb3_camera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/os_layer.h"
#include "tests/support/fake_hw/legacy_fx3_controllers.h"
#include "tests/support/fake_hw/legacy_sensor_chip.h"
#include "tests/support/fake_hw/legacy_usb3_wire.h"

namespace fakehw {

namespace {

// Travels low byte first, as 70 56 33 55. OnCommand demands it at the start of each command
// packet, and Ack puts it at the start of each acknowledge.
constexpr uint32_t kPrefix = 0x55335670u;
constexpr uint8_t kCommandOut = 0x02;
constexpr uint8_t kAckIn = 0x82;
constexpr uint8_t kStreamIn = 0x81;
// FPGA register 10, bit 9: the stream stalled.
constexpr uint8_t kStallRegister = 10;
// The data path (FPGA register 2) and its running value.
constexpr uint8_t kDataPathRegister = 2;
// Compared with the whole value of register 2: this value starts the camera's own stream, and a
// write of another value stops it.
constexpr uint32_t kDataPathRunning = 0x5B;
constexpr uint32_t kStallBit = 0x200;
constexpr uint16_t kBootLoaderVendor = 0x04B4;
constexpr uint16_t kBootLoaderProduct = 0x00F3;

using usb3wire::Digest;
using usb3wire::Get16;
using usb3wire::Get32;
// Stores v low byte first. The vector must already reach at + 2 bytes, as nothing is grown here.
void Put16(std::vector<uint8_t>* out, size_t at, uint16_t v) {
  (*out)[at] = static_cast<uint8_t>(v);
  (*out)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Mirrors the bit order of a byte: bit i moves to bit 7 - i, so 0x06 becomes 0x60. Applying it
// twice gives the byte back, so the same function serves for decoding raw frames and for encoding
// the status byte.
uint8_t Rev(uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (x & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
  }
  return r;
}
// The 4-bit value of a timing-generator field byte.
uint32_t Dec(uint8_t x) { return (Rev(x) >> 1) & 0xF; }

// Gives value as n bytes, low byte first, for a read of n bytes: 0x1234 with n = 6 gives 34 12 00
// 00 00 00. The test i < 4 supplies the zero padding and also keeps the shift below the 32 bits of
// value. With n = 0 the answer is empty.
std::vector<uint8_t> Bytes(uint32_t value, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i < 4 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
  return out;
}

// Builds the raw descriptor bytes that the host parses. The total length must match the bytes that
// follow: 9 + 9 + 3 * 7 = 39 with the bulk command endpoints, 9 + 9 + 7 = 25 with the stream
// endpoint alone. The packet size bytes 0x00, 0x04 stand for 1024.
std::vector<uint8_t> ConfigurationDescriptor(bool bulk_endpoints) {
  std::vector<uint8_t> endpoints;
  auto endpoint = [&](uint8_t address) {
    const uint8_t e[7] = {7, LIBUSB_DT_ENDPOINT, address, LIBUSB_TRANSFER_TYPE_BULK, 0x00, 0x04, 0};
    endpoints.insert(endpoints.end(), e, e + 7);
  };
  uint8_t count = 1;
  if (bulk_endpoints) {
    endpoint(kCommandOut);
    endpoint(kAckIn);
    count = 3;
  }
  endpoint(kStreamIn);
  const uint16_t total = static_cast<uint16_t>(9 + 9 + endpoints.size());
  std::vector<uint8_t> d = {9, LIBUSB_DT_CONFIG, static_cast<uint8_t>(total),
                            static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50,
                            9, LIBUSB_DT_INTERFACE, 0, 0, count, 0xFF, 0, 0, 0};
  d.insert(d.end(), endpoints.begin(), endpoints.end());
  // A second alternate setting whose endpoints do not count.
  const uint8_t alt[9] = {9, LIBUSB_DT_INTERFACE, 0, 1, 1, 0xFF, 0, 0, 0};
  const uint8_t extra[7] = {7, LIBUSB_DT_ENDPOINT, kCommandOut, LIBUSB_TRANSFER_TYPE_BULK, 0, 4, 0};
  // Only the camera without bulk commands gets this setting. A host that looked beyond alternate
  // setting 0 would find a command endpoint here and pick the wrong transport.
  if (!bulk_endpoints) {
    d.insert(d.end(), alt, alt + 9);
    d.insert(d.end(), extra, extra + 7);
    // The total was computed before these 16 bytes were added, so it is written again: 25 + 16 =
    // 41.
    Put16(&d, 2, static_cast<uint16_t>(d.size()));
  }
  return d;
}

}  // namespace

// The flash and its relay must exist before the device appears on the bus, as its handlers reach
// them. The camera starts as running firmware whatever the flash holds; only Reboot looks at the
// flash to choose between firmware and boot loader.
LegacyUsb3Camera::LegacyUsb3Camera(UsbBus* bus, Options options)
    : bus_(bus), options_(std::move(options)) {
  flash_ = std::make_unique<kvtest::NorFlash>(options_.flash_size, kSector);
  spi_ = std::make_unique<UsbSpiFlash>(flash_.get());
  spi_->SetReadDataLimit(1024);
  AddDevice(options_.address, false);
}

// Puts a new device on the bus and makes it device_; the caller must have removed the previous
// one. The boot loader has control requests only, at high speed. The firmware takes control
// requests in both transports and adds the command and acknowledge handlers when the options ask
// for bulk endpoints.
void LegacyUsb3Camera::AddDevice(uint8_t address, bool boot_loader) {
  if (boot_loader) {
    device_ = bus_->Add(options_.bus, address, kBootLoaderVendor, kBootLoaderProduct,
                        options_.ports);
    device_->speed = LIBUSB_SPEED_HIGH;
    device_->instant_in_timeouts = true;
    // One interface and no endpoints.
    device_->configurations[0] = {9, LIBUSB_DT_CONFIG, 18, 0, 1, 1, 0, 0x80, 50,
                                  9, LIBUSB_DT_INTERFACE, 0, 0, 0, 0xFF, 0, 0, 0};
    device_->OnControl([this](uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                              uint8_t* data, uint16_t length) {
      return OnBootLoaderControl(type, request, value, index, data, length);
    });
    return;
  }
  device_ = bus_->Add(options_.bus, address, kVendor, kProduct, options_.ports);
  device_->speed = options_.speed;
  device_->instant_in_timeouts = true;  // the camera's own clock decides waits
  device_->configurations[0] = ConfigurationDescriptor(options_.bulk_endpoints);
  if (options_.bulk_endpoints) {
    device_->OnBulkOut(kCommandOut, [this](const uint8_t* data, int length, int* transferred) {
      return OnCommand(data, length, transferred);
    });
    device_->OnBulkIn(kAckIn, [this](uint8_t* data, int length, int* transferred) {
      return OnAckIn(data, length, transferred);
    });
  }
  device_->OnControl([this](uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t* data, uint16_t length) {
    return OnControl(type, request, value, index, data, length);
  });
}

// ---- power and boot ----

void LegacyUsb3Camera::CutPowerAtFlashChange(int nth) {
  std::lock_guard<std::mutex> guard(lock_);
  // Counted down by Flash and ControllerChangeCutsPower together, so flash and controller changes
  // share one count. With nth = 1 the next change meets the cut; 0 or a negative number cancels a
  // planned one.
  cut_left_ = nth > 0 ? nth : 0;
}

int LegacyUsb3Camera::flash_changes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return flash_changes_;
}

std::string LegacyUsb3Camera::flash_change_kinds() const {
  std::lock_guard<std::mutex> guard(lock_);
  return flash_change_kinds_;
}

LegacyUsb3Camera::Running LegacyUsb3Camera::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

int LegacyUsb3Camera::boot_loader_starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return boot_loader_starts_;
}

// Runs with lock_ held, from inside the request that meets the cut. The power_failed_ flag tells
// the caller not to answer: OnCommand queues no acknowledge and OnControl returns
// LIBUSB_ERROR_NO_DEVICE. The flag stays until PowerOn.
void LegacyUsb3Camera::PowerFails() {
  power_failed_ = true;
  running_ = Running::kOff;
  acks_.clear();
  transaction_ = {};
  bus_->Remove(device_);
}

void LegacyUsb3Camera::PowerOn() {
  // The bus lock comes before the camera's. Transfers arrive with the bus lock held and then take
  // lock_, so the opposite order here could deadlock with one. Reboot takes the bus lock again
  // through NextAddress, which works because that mutex is recursive.
  std::lock_guard<std::recursive_mutex> bus_guard(bus_->lock());
  std::lock_guard<std::mutex> guard(lock_);
  flash_->PowerOn();
  // The relay in front of the chip starts afresh (its logs too).
  spi_ = std::make_unique<UsbSpiFlash>(flash_.get());
  // The limit belongs to the relay object, so the fresh relay needs it set again, as in the
  // constructor.
  spi_->SetReadDataLimit(1024);
  cut_left_ = 0;
  power_failed_ = false;
  // The second controllers restart with the board.
  if (controllers_ != nullptr) controllers_->PowerOn();
  Reboot();
}

// The caller holds lock_. Drops what a restart loses on the way to the host (unread acknowledges,
// the open transaction, the serial header, the probe, the RAM image) and enumerates again. The
// FPGA, sensor and EEPROM values are left as they are. After a power failure the device has
// already left the bus, hence the test before Remove.
void LegacyUsb3Camera::Reboot() {
  if (!device_->removed) bus_->Remove(device_);
  acks_.clear();
  transaction_ = {};
  header_.clear();
  probed_ = false;
  ram_.clear();
  // An erased NOR flash reads 0xFF, so two such bytes at the start mean there is no firmware image
  // to boot and the boot loader comes up instead.
  const bool boot_loader = flash_->At(0) == 0xFF && flash_->At(1) == 0xFF;
  running_ = boot_loader ? Running::kBootLoader : Running::kFirmware;
  AddDevice(NextAddress(), boot_loader);
}

// Steps on from the address of the current device_, which may already be removed, until it meets
// one that no other present device on the same bus holds. The result stays within 1 to 250: 5 goes
// to 6, and 250 goes to 250 % 250 + 1 = 1. The camera's own entry is not counted as a holder.
uint8_t LegacyUsb3Camera::NextAddress() const {
  // The host never gives an address that another device on the bus holds.
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  uint8_t address = device_->address;
  for (int tries = 0; tries < 250; ++tries) {
    address = static_cast<uint8_t>(address % 250 + 1);
    bool taken = false;
    for (const auto& d : bus_->devices()) {
      if (!d->removed && d.get() != device_ && d->bus == device_->bus && d->address == address) {
        taken = true;
      }
    }
    if (!taken) break;
  }
  return address;
}

void LegacyUsb3Camera::LoseRamStarts(bool lose) {
  std::lock_guard<std::mutex> guard(lock_);
  lose_ram_starts_ = lose;
}

// Looks at a controller request before it runs. Returning true means the power failed on it, and
// the caller must then not pass it on. Otherwise a change is counted and its kind added to the
// log: E for an erase, W for op 0xE1, P for programming. Requests that change nothing return false
// uncounted.
bool LegacyUsb3Camera::ControllerChangeCutsPower(const Command& c) {
  const std::vector<uint8_t>& d = c.data;
  bool change = c.request == 0xEB || c.request == 0xEE;
  char kind = c.request == 0xEE ? 'E' : 'P';
  // A C8051 boot-loader request starts in a send packet of phase 3 or 1:
  // channel header (6 bytes), then the request (op, key, length, address).
  if (c.request == 0x91 && d.size() >= 14) {
    const Fx3Controllers::ChannelPacket packet = Fx3Controllers::ParseChannelPacket(d);
    if (packet.command == 0 && (packet.phase == 3 || packet.phase == 1)) {
      const Fx3Controllers::LoaderRequest r =
          Fx3Controllers::ParseLoaderRequest(std::vector<uint8_t>(d.begin() + 6, d.end()));
      // A write request with length 0 and address 0 carries nothing to program; it must not use up
      // the countdown or appear as a change.
      const bool end_of_write = r.op == 0xF1 && r.length == 0 && r.address == 0;
      change = r.op == 0xF0 || r.op == 0xE1 || (r.op == 0xF1 && !end_of_write);
      kind = r.op == 0xF0 ? 'E' : r.op == 0xE1 ? 'W' : 'P';
    }
  }
  if (!change) return false;
  // With cut_left_ at 2 the first change brings it to 1 and is counted; the second brings it to 0
  // and fails the power, so it is neither counted nor logged.
  if (cut_left_ > 0 && --cut_left_ == 0) {
    PowerFails();
    return true;
  }
  ++flash_changes_;
  flash_change_kinds_ += kind;
  return false;
}

// Without an image in the options any start request counts as a good start. Otherwise the uploaded
// RAM contents and the entry address must match that image.
bool LegacyUsb3Camera::RamImageStarted(uint32_t entry) const {
  const std::vector<uint8_t>& image = options_.ram_image;
  if (image.empty()) return true;
  return usb3wire::ImageInRam(image, ram_, entry);
}

// A request with data stores it in RAM at the decoded address and answers with its length. A
// request without data is the start, and its address is the entry point. If the image does not
// match, the start still answers 0 but the boot loader stays on the bus, so the host sees no new
// camera.
int LegacyUsb3Camera::OnBootLoaderControl(uint8_t type, uint8_t request, uint16_t value,
                                          uint16_t index, uint8_t* data, uint16_t length) {
  const AccessFailurePoint::Access access(failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  uint32_t address = 0;
  if (access.fails()) return LIBUSB_ERROR_PIPE;
  if (!usb3wire::RamRequest(type, request, value, index, &address)) return LIBUSB_ERROR_PIPE;
  std::lock_guard<std::mutex> guard(lock_);
  if (length > 0) {
    for (uint16_t i = 0; i < length; ++i) ram_[address + i] = data[i];
    return length;
  }
  // Counts each start request that gets this far, also one that is then lost or whose image does
  // not match.
  ++boot_loader_starts_;
  if (lose_ram_starts_) {
    // The boot loader jumps into the image, which never enumerates.
    bus_->Remove(device_);
    running_ = Running::kOff;
    return 0;
  }
  if (RamImageStarted(address)) {
    // The firmware runs from RAM: the boot loader leaves, the camera comes.
    bus_->Remove(device_);
    running_ = Running::kFirmware;
    probed_ = false;
    AddDevice(NextAddress(), false);
  }
  return 0;
}

uint16_t LegacyUsb3Camera::bus_address() const {
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  // The bus number goes in the high byte: bus 1, address 5 gives 0x0105.
  return static_cast<uint16_t>(device_->bus << 8 | device_->address);
}

uint32_t LegacyUsb3Camera::Now() const { return GetTickCount(); }

void LegacyUsb3Camera::Script(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> guard(lock_);
  // One list answers one bulk command. That command is checked and logged but never reaches Apply,
  // so it changes no register. Control requests do not use the scripts.
  scripts_.push_back(std::move(replies));
}

void LegacyUsb3Camera::RemoveOnRequest(uint8_t request) {
  std::lock_guard<std::mutex> guard(lock_);
  // Tested in OnCommand ahead of the scripts, so only bulk commands trigger it. The device leaves
  // the bus and the command gets no acknowledge.
  remove_on_ = request;
}

void LegacyUsb3Camera::SetFpga(uint8_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // A plain store: unlike a host's write it is not logged, does not reach the sensor chip and does
  // not start or stop the stream. Requests mask the register with 0x7F, so only registers up to
  // 0x7F can be read back by the host.
  fpga_[reg] = value;
}
uint32_t LegacyUsb3Camera::Fpga(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = fpga_.find(reg);
  return it == fpga_.end() ? 0 : it->second;
}
void LegacyUsb3Camera::FailFpgaWriteAt(uint8_t reg, int nth) {
  std::lock_guard<std::mutex> guard(lock_);
  if (nth <= 0) {
    fpga_write_failure_countdown_.erase(reg & 0x7F);
  } else {
    fpga_write_failure_countdown_[reg & 0x7F] = nth;
  }
}

void LegacyUsb3Camera::FailTgWriteAt(int nth) {
  std::lock_guard<std::mutex> guard(lock_);
  // Counts 0xEF requests, not the groups inside them: a frame with many sequence groups is one
  // write.
  tg_write_failure_countdown_ = nth > 0 ? nth : 0;
}

void LegacyUsb3Camera::FailFpgaReads(uint8_t reg, bool fail) {
  std::lock_guard<std::mutex> guard(lock_);
  // Holds until it is turned off again, unlike the write failures, which count down and strike
  // once.
  fpga_read_failures_[reg & 0x7F] = fail;
}


void LegacyUsb3Camera::SetFailurePoint(AccessFailurePoint* point) { failure_point_.store(point); }

// Takes the camera's lock and then those of the parts, the same order in which requests take them.
// The histories, the queued acknowledges and the planned faults are left out.
void LegacyUsb3Camera::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  char key[64];
  for (const auto& [reg, value] : fpga_) {
    if (reg == kContextWordRegister) {
      // The first context word: the tag the frames carry (bits 8-15) apart
      // from the format the word selects.
      s[StateKey("lusb3:fpga:", reg, 2)] = value & 0xFF;
      // A word of 0x071C is reported as 0x1C under its register and 7 as the tag, so two states
      // that differ only in the tag differ in this one key.
      s["lusb3:context_tag"] = (value >> 8) & 0xFF;
      continue;
    }
    s[StateKey("lusb3:fpga:", reg, 2)] = value;
  }
  for (const auto& [format, bank] : sensor_) {
    for (const auto& [reg, value] : bank) {
      std::snprintf(key, sizeof(key), "lusb3:sensor:%u:0x%04X", format, static_cast<unsigned>(reg));
      s[key] = value;
    }
  }
  s["lusb3:sensor_format"] = options_.sensor_format;
  PutEepromWords(&s, "lusb3:eeprom:", eeprom_);
  for (const auto& [reg, value] : mcu_registers_) {
    s[StateKey("lusb3:mcu:reg:", reg, 2)] = value;
  }
  for (const auto& [sensor, left] : mcu_polls_left_) {
    std::snprintf(key, sizeof(key), "lusb3:mcu:%u:conversion_reads_left",
                  static_cast<unsigned>(sensor));
    s[key] = left;
  }
  s["lusb3:streaming"] = streaming_ ? 1 : 0;
  s["lusb3:probed"] = probed_ ? 1 : 0;
  s["lusb3:running"] = static_cast<uint64_t>(running_);
  s["lusb3:power_failed"] = power_failed_ ? 1 : 0;
  s["lusb3:ram:digest"] = Digest(ram_);
  uint64_t header = 0;
  // Packs the latched header into one number, first byte lowest. No header gives 0.
  for (size_t i = 0; i < header_.size() && i < 8; ++i) header |= uint64_t{header_[i]} << (8 * i);
  s["lusb3:header_latch"] = header;
  s["lusb3:bus_address_latch"] = bus_address_byte_;
  s["lusb3:loopback_latch"] = Digest(loopback_);
  s["lusb3:resets"] = static_cast<uint64_t>(reset_requests_);
  s["lusb3:flash:changes"] = static_cast<uint64_t>(flash_changes_);
  s["lusb3:boot_loader:starts"] = static_cast<uint64_t>(boot_loader_starts_);
  s["lusb3:loopback:reads"] = static_cast<uint64_t>(loopback_reads_);
  s["lusb3:loopback:writes"] = static_cast<uint64_t>(loopback_writes_);
  // The parts behind the camera, each under its own lock (taken inside the
  // camera's as a request takes them).
  spi_->AddState(state);
  tg_model_->AddState(state);
  if (chip_ != nullptr) chip_->AddState(state);
  if (controllers_ != nullptr) controllers_->AddState(state);
}

void LegacyUsb3Camera::AttachSensorChip(LegacySensorChip* chip, uint32_t format) {
  std::lock_guard<std::mutex> guard(lock_);
  chip_ = chip;
  // Detaching with null keeps the format chosen earlier. The chip is held by plain pointer, so it
  // must live as long as it is attached.
  if (chip != nullptr) options_.sensor_format = format & 3;
}

// Expects a register already masked to 7 bits. With a countdown of 3 the first two writes lower it
// to 2 and 1 and pass; the third reaches 0, removes the entry and fails, so later writes pass
// again.
bool LegacyUsb3Camera::FpgaWriteFails(uint8_t reg) {
  auto it = fpga_write_failure_countdown_.find(reg);
  if (it == fpga_write_failure_countdown_.end()) return false;
  if (--it->second > 0) return false;
  fpga_write_failure_countdown_.erase(it);
  return true;
}

bool LegacyUsb3Camera::FpgaReadFails(uint8_t reg) const {
  auto it = fpga_read_failures_.find(reg);
  return it != fpga_read_failures_.end() && it->second;
}

std::vector<uint16_t> LegacyUsb3Camera::FpgaValues(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = fpga_values_.find(reg);
  return it == fpga_values_.end() ? std::vector<uint16_t>{} : it->second;
}
void LegacyUsb3Camera::SetSensor(uint32_t format, uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  sensor_[format][reg] = value;
}
uint16_t LegacyUsb3Camera::Sensor(uint32_t format, uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto bank = sensor_.find(format);
  if (bank == sensor_.end()) return 0;
  auto it = bank->second.find(reg);
  return it == bank->second.end() ? 0 : it->second;
}
bool LegacyUsb3Camera::HasSensor(uint32_t format, uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto bank = sensor_.find(format);
  return bank != sensor_.end() && bank->second.count(reg) != 0;
}
void LegacyUsb3Camera::SetSensorFormat(uint32_t format) {
  std::lock_guard<std::mutex> guard(lock_);
  // The format chooses both how a sensor write is decoded and which bank serves reads. The values
  // of the other banks stay where they are.
  options_.sensor_format = format;
}
void LegacyUsb3Camera::SetTgStatus(uint8_t status) { tg_model_->ForceStatusByte(status); }
void LegacyUsb3Camera::SetFirmware(uint8_t minor, uint8_t major) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.firmware_minor = minor;
  options_.firmware_major = major;
}
void LegacyUsb3Camera::SetSpeed(int speed) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.speed = speed;
  // The boot loader keeps its high speed. The stored option takes effect when the firmware next
  // enumerates through AddDevice.
  if (running_ == Running::kFirmware && device_ != nullptr) device_->speed = speed;
}
bool LegacyUsb3Camera::TgByte(uint32_t field, uint32_t word, uint8_t* out) const {
  return tg_model_->Byte(field, word, out);
}
bool LegacyUsb3Camera::TgPairAt(uint32_t field, uint32_t word, TgPair* out) const {
  return tg_model_->Pair(field, word, out);
}
bool LegacyUsb3Camera::Afe(uint32_t reg, uint8_t* out) const { return tg_model_->Afe(reg, out); }

int16_t LegacyUsb3Camera::McuConversion(double celsius) {
  return McuConversionOfResistance(PeltierModel::Pt1000(celsius));
}

int16_t LegacyUsb3Camera::McuConversionOfResistance(double ohms) {
  // The ze family reads q = (1 + a) / (1 - a) x 1.1 with a = 0.256 r / 32768
  // as the sensor's resistance in kiloohms.
  const double k = ohms / 1100.0;
  // Solves that formula for r. With k = (1 + a) / (1 - a), a = (k - 1) / (k + 1) and r = a * 32768
  // / 0.256 = a * 128000. 1100 ohms gives k = 1 and r = 0; 1000 ohms gives a = -100 / 2100 and r =
  // -6095.
  const double r = std::round((k - 1.0) / (k + 1.0) * 32768.0 / 0.256);
  // Resistances beyond the converter's range saturate instead of wrapping to the opposite sign in
  // the cast.
  return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// A 12-bit two's complement count of 1/16 degree, left-aligned in 16 bits and sent high byte
// first. 25 degrees is 400 = 0x190, giving 19 00; -0.5 degrees is -8 = 0xFF8, giving FF 80. The
// clamp keeps the count within 12 bits, -128 to 127.9375 degrees.
std::array<uint8_t, 2> LegacyUsb3Camera::I2cTemperature(double celsius) {
  const double counts = std::clamp(std::round(celsius / 0.0625), -2048.0, 2047.0);
  const auto word = static_cast<uint16_t>((static_cast<int32_t>(counts) & 0xFFF) << 4);
  return {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}
std::vector<LegacyUsb3Camera::Command> LegacyUsb3Camera::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}
// Empties the logs only. Register values, the FPGA value log, the counters and acknowledges still
// queued stay, so a test can call it in the middle of a session.
void LegacyUsb3Camera::ForgetHistory() {
  std::lock_guard<std::mutex> guard(lock_);
  commands_.clear();
  violations_.clear();
  ack_read_sizes_.clear();
  mcu_commands_.clear();
  mcu_register_writes_.clear();
}
std::vector<std::vector<uint8_t>> LegacyUsb3Camera::DataOf(uint8_t request) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::vector<uint8_t>> out;
  for (const Command& c : commands_) {
    if (c.request == request) out.push_back(c.data);
  }
  return out;
}
std::vector<std::string> LegacyUsb3Camera::violations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return violations_;
}
std::vector<int> LegacyUsb3Camera::ack_read_sizes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ack_read_sizes_;
}
int LegacyUsb3Camera::reset_requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reset_requests_;
}
bool LegacyUsb3Camera::streaming() const {
  std::lock_guard<std::mutex> guard(lock_);
  return streaming_;
}

void LegacyUsb3Camera::AttachControllers(Fx3Controllers* controllers) {
  std::lock_guard<std::mutex> guard(lock_);
  controllers_ = controllers;
}

// Needs lock_ held. It only records the text; whether the request is also refused is up to the
// caller.
void LegacyUsb3Camera::Violation(std::string text) { violations_.push_back(std::move(text)); }

// Builds the 12-byte header (prefix, status, the constant 63, length field, request id, low bytes
// first) and appends the data. The length field is passed apart from the data because a pending
// acknowledge carries its waiting time there and a scripted reply may give a length that does not
// match.
std::vector<uint8_t> LegacyUsb3Camera::Ack(uint16_t status, uint16_t length_field, uint16_t id,
                                           const std::vector<uint8_t>& data) const {
  std::vector<uint8_t> ack(12 + data.size());
  for (int i = 0; i < 4; ++i) ack[i] = static_cast<uint8_t>(kPrefix >> (8 * i));
  Put16(&ack, 4, status);
  Put16(&ack, 6, 63);
  Put16(&ack, 8, length_field);
  Put16(&ack, 10, id);
  if (!data.empty()) std::memcpy(ack.data() + 12, data.data(), data.size());
  return ack;
}

// Follows the select, transfer and release requests, and the serial header with its data read, as
// one transaction owned by one thread. Breaches are recorded but do not stop the request. It must
// run before Apply, which looks at transaction_ to tell which bus a transfer belongs to.
void LegacyUsb3Camera::CheckTransaction(const Command& c, bool refused) {
  const auto tid = c.thread;
  const bool open = transaction_.kind != Transaction::kNone;
  if (open && transaction_.owner != tid) {
    Violation("request " + std::to_string(c.request) + " inside another thread's transaction");
  }
  auto start = [&](Transaction::Kind kind) {
    if (open) Violation("transaction started inside a transaction");
    // A refused select or header opens nothing: the host starts again.
    if (!refused) transaction_ = {kind, tid};
  };
  // A release clears the transaction even when it does not match or is refused, so one mistake
  // does not taint the requests that follow.
  auto end = [&](Transaction::Kind kind) {
    if (!open || transaction_.kind != kind) Violation("release without its select");
    transaction_ = {};
  };
  switch (c.request) {
    case 0xBC: start(Transaction::kRegisterBus); break;
    case 0xBE: start(Transaction::kSensorBus); break;
    case 0xBA: start(Transaction::kFlashBus); break;
    case 0xBB: end(Transaction::kRegisterBus); break;
    case 0xBD: end(Transaction::kSensorBus); break;
    case 0xB9: end(Transaction::kFlashBus); break;
    // These are valid under a register, sensor or flash select. A pending serial header is not a
    // select, so a bus transfer after it is recorded as a violation too.
    case 0xB0:
    case 0xB1:
      if (!open || transaction_.kind == Transaction::kHeader) {
        Violation("bus transfer outside a select");
      }
      break;
    case 0xE4: start(Transaction::kHeader); break;
    case 0xE5:
    case 0xE6:
    case 0xE7:
    case 0xE8:
      if (!open || transaction_.kind != Transaction::kHeader) {
        Violation("data read without its serial header");
      }
      // One header serves one data read; a second read without a new header is recorded.
      transaction_ = {};
      break;
    case 0xE9:
      // The status read may come with or without a header, so a missing one is no violation here,
      // while a pending one is used up.
      if (open && transaction_.kind == Transaction::kHeader) transaction_ = {};
      break;
    case 0xEB:
    case 0xEC:
    case 0xEE:
      // The programming interface's data follows its header.
      if (open && transaction_.kind == Transaction::kHeader) transaction_ = {};
      break;
    // Another request between a header and its read is a violation and drops the header. Between a
    // select and its release it is allowed, and the select stays open.
    default:
      if (open && transaction_.kind == Transaction::kHeader) {
        Violation("serial header not followed by its data read");
        transaction_ = {};
      }
      break;
  }
}

void LegacyUsb3Camera::DecodeRaw(const std::vector<uint8_t>& f) {
  // Timing-generator frames start 00 xx 00; anything else is an AFE frame of
  // (register, value) pairs.
  const bool tg = f.size() >= 6 && f[0] == 0 && f[2] == 0;
  // A six-byte frame is one byte-space write: word high byte at 1, low byte at 3, field at 4,
  // value at 5, each with its bits mirrored. A field byte of 0x60 mirrors to 0x06 and shifts down
  // to 3, the field of the control byte.
  if (tg && f.size() == 6) {
    const uint32_t word = static_cast<uint32_t>(Rev(f[1])) << 8 | Rev(f[3]);
    tg_model_->WriteByte(Dec(f[4]), word, Rev(f[5]));
    return;
  }
  // Longer frames carry 8-byte groups, each with its own word address, so a whole sequence can
  // come in one request.
  if (tg && f.size() % 8 == 0) {
    for (size_t at = 0; at < f.size(); at += 8) {
      const uint32_t word = static_cast<uint32_t>(Rev(f[at + 1])) << 8 | Rev(f[at + 3]);
      const uint32_t bits = Dec(f[at + 4]);
      TgPair pair;
      pair.b0 = Rev(f[at + 5]);
      pair.b1 = Rev(f[at + 7]);
      // Both field bytes of a group carry a flag in their lowest bit; the first becomes flag bit
      // 0, the second flag bit 1. That bit is no part of the field: a decoded 9 means field 8 with
      // flag bit 0 set, hence the mask 0xE below.
      pair.flags = static_cast<uint8_t>((bits & 1) | ((Dec(f[at + 6]) & 1) << 1));
      tg_model_->WritePair(bits & 0xE, word, pair);
    }
    return;
  }
  if (f.size() % 2 != 0) {
    Violation("raw frame of odd length");
    return;
  }
  std::vector<std::pair<uint8_t, uint8_t>> pairs;
  for (size_t at = 0; at < f.size(); at += 2) {
    // The register is the upper seven bits of the mirrored byte: 0x38 mirrors to 0x1C and shifts
    // down to register 0x0E.
    pairs.emplace_back(static_cast<uint8_t>(Rev(f[at]) >> 1), Rev(f[at + 1]));
  }
  tg_model_->WriteAfePairs(pairs);
}

// Carries out one request for both transports, with lock_ held and after CheckTransaction. False
// means refused: a failed acknowledge on the bulk pipe, a stall on the control pipe. Setting
// silent means no acknowledge is sent at all. The flash is tried first, then the attached
// controllers, then the camera's own requests.
bool LegacyUsb3Camera::Apply(const Command& c, std::vector<uint8_t>* answer, bool* silent) {
  const size_t asked = c.direction == 1 ? c.data_length : 0;
  const std::vector<uint8_t>& d = c.data;
  // The flash: its chip select and what goes on under it, its serial header
  // (02 or 03 with a 32-bit count) and the data phases.
  const bool flash_bus = transaction_.kind == Transaction::kFlashBus &&
                         (c.request == 0xB0 || c.request == 0xB1 || c.request == 0xBA);
  const bool flash_header = c.request == 0xE4 && d.size() == 8 && (d[0] == 0x02 || d[0] == 0x03) &&
                            Get32(&d[4]) == 32;
  // The deselect 0xB9 is named by itself because CheckTransaction has already closed the
  // transaction by now, so flash_bus is false for it. A select 0xBA has just opened one and is
  // caught by flash_bus.
  if (flash_bus || c.request == 0xB9 || c.request == 0xE6 || c.request == 0xE8 || flash_header) {
    if (flash_header) header_ = d;
    return Flash(c, answer);
  }
  // Asked before the controllers see the request, so the one on which the power fails leaves them
  // unchanged.
  if (controllers_ != nullptr && ControllerChangeCutsPower(c)) {
    *silent = true;
    return false;
  }
  if (controllers_ != nullptr) {
    bool handled = false;
    const bool ok = controllers_->Apply(c, answer, &handled, silent);
    if (handled) return ok;
  }
  switch (c.request) {
    case 0x90:
      return Mcu(c, answer);
    case 0xB4: {
      if ((c.value >> 8) != 0xA0) return false;
      if ((c.value & 0xFF) != 2) {
        Violation("EEPROM addressed without a 2-byte register");
        return false;
      }
      // The index is the start address, and it wraps at 64 KiB: two bytes at 0xFFFF land in 0xFFFF
      // and 0.
      for (size_t i = 0; i < d.size(); ++i) eeprom_[(c.index + i) & 0xFFFF] = d[i];
      return true;
    }
    case 0xB5: {
      // The temperature sensor shares this request with the EEPROM and is told apart by its device
      // address and one-byte register size. Register 0 gives the housing temperature of the
      // thermal model; other registers read 0.
      if ((c.value >> 8) == kI2cTemperatureDevice && (c.value & 0xFF) == 1) {
        const std::array<uint8_t, 2> t = I2cTemperature(tg_model_->housing_c());
        answer->assign(asked, 0);
        for (size_t i = 0; i < asked && i < 2 && c.index == 0; ++i) (*answer)[i] = t[i];
        return true;
      }
      if ((c.value >> 8) != 0xA0) return false;
      if ((c.value & 0xFF) != 2) {
        Violation("EEPROM addressed without a 2-byte register");
        return false;
      }
      answer->resize(asked);
      for (size_t i = 0; i < asked; ++i) (*answer)[i] = eeprom_[(c.index + i) & 0xFFFF];
      return true;
    }
    case 0xB6:
      probed_ = true;
      probe_time_ = Now();
      return true;
    case 0xC1: {
      // Ready only after a probe and once the configured time has passed. The unsigned difference
      // stays right when the tick count wraps: a probe at 0xFFFFFFF0 read at 0x10 gives 32 ms.
      const bool ready = probed_ && options_.ready_after_ms != kNeverReady &&
                         Now() - probe_time_ >= options_.ready_after_ms;
      *answer = Bytes(ready ? 1 : 0, asked);
      return true;
    }
    case 0xC0:
      *answer = {options_.firmware_minor, options_.firmware_major};
      answer->resize(std::min<size_t>(2, asked));
      return true;
    case 0xFF: {
      *silent = true;
      ++reset_requests_;
      acks_.clear();
      transaction_ = {};
      std::lock_guard<std::recursive_mutex> guard(bus_->lock());
      // A reset gets no acknowledge. It either boots again from flash, which may end in the boot
      // loader, or keeps the same device and only moves it to a new address; the FPGA and sensor
      // values survive both.
      if (options_.reset_boots_from_flash) {
        Reboot();
      } else {
        device_->address = NextAddress();
      }
      return true;
    }
    case 0xE0:
      loopback_ = d;
      ++loopback_writes_;
      return true;
    case 0xE1:
      *answer = loopback_;
      // Cuts the stored data to the length asked for, or pads it with zeros.
      answer->resize(asked);
      ++loopback_reads_;
      // Sleeps with lock_ held, so the cost holds up other threads' requests as well.
      if (loopback_cost_ms_ != 0) Sleep(loopback_cost_ms_);
      return true;
    case 0xD2: streaming_ = true; return true;
    case 0xD3: streaming_ = false; return true;
    // The sensor stream's start and stop requests (no data) are taken; the
    // stop ends the camera's own stream.
    case 0xD0:
      return true;
    case 0xD1:
      acquisition_sending_ = false;
      return true;
    case 0xE3: {
      if (d.empty() || (d.size() % 2) == 0) return false;
      const uint8_t reg = d[0] & 0x7F;
      if (FpgaWriteFails(reg)) return false;
      uint32_t whole = 0;
      for (size_t i = 1; i < d.size(); i += 2) {
        // Each 16-bit value, high byte first, is logged and passed to the chip in order, so
        // several values for one register in one request all arrive; the register keeps the last.
        const auto v = static_cast<uint16_t>(d[i] << 8 | d[i + 1]);
        fpga_values_[reg].push_back(v);
        if (chip_ != nullptr) chip_->OnFpgaWrite(reg, v);
        whole = v;
      }
      // Exactly two values form one 32-bit register value: 02 00 00 00 5B logs 0 and 0x5B and
      // stores 0x0000005B.
      if (d.size() == 5) whole = static_cast<uint32_t>(d[1]) << 24 | d[2] << 16 | d[3] << 8 | d[4];
      fpga_[reg] = whole;
      // Comes after the store because the stream's start reads the window and format from fpga_.
      // The hook runs under lock_ and so must not take it. It is empty until StreamOnAcquisition
      // has been called.
      if (reg == kDataPathRegister && acquisition_start_) {
        if (whole == kDataPathRunning) {
          acquisition_start_();
        } else {
          acquisition_sending_ = false;
        }
      }
      return true;
    }
    case 0xE2: {
      const uint32_t format = options_.sensor_format;
      if (format == 2) {
        // Format 2 has a 15-bit register above a low bit that must be 1 for a write: 60 15 12 34
        // gives 0x60 << 7 | 0x15 >> 1 = register 0x300A, value 0x1234. Format 0 has a 7-bit
        // register with a 16-bit value, the others a 7-bit register with one byte.
        if (d.size() != 4 || (d[1] & 1) == 0) return false;
        const auto reg = static_cast<uint16_t>(d[0] << 7 | d[1] >> 1);
        const auto value = static_cast<uint16_t>(d[2] << 8 | d[3]);
        sensor_[2][reg] = value;
        if (chip_ != nullptr) chip_->OnSensorWrite(reg, value);
      } else if (format == 0) {
        if (d.size() != 3) return false;
        const auto value = static_cast<uint16_t>(d[1] << 8 | d[2]);
        sensor_[0][d[0] & 0x7F] = value;
        if (chip_ != nullptr) chip_->OnSensorWrite(d[0] & 0x7F, value);
      } else {
        if (d.size() != 2) return false;
        sensor_[format][d[0] & 0x7F] = d[1];
        if (chip_ != nullptr) chip_->OnSensorWrite(d[0] & 0x7F, d[1]);
      }
      return true;
    }
    case 0xE4:
      if (d.size() != 8) return false;
      header_ = d;
      return true;
    case 0xE7: {
      if (header_.size() != 8) return false;
      if (FpgaReadFails(header_[3] & 0x7F)) return false;
      uint16_t chip_value = 0;
      // An attached chip is asked first and may decline a register; the stored value answers then.
      if (chip_ != nullptr && chip_->OnFpgaRead(header_[3] & 0x7F, &chip_value)) {
        *answer = Bytes(chip_value, asked);
        return true;
      }
      auto it = fpga_.find(header_[3] & 0x7F);
      *answer = Bytes(it == fpga_.end() ? 0 : it->second, asked);
      return true;
    }
    case 0xE5: {
      if (header_.size() != 8) return false;
      const uint32_t format = options_.sensor_format;
      const uint16_t reg = format == 2 ? static_cast<uint16_t>(header_[2] << 7 | header_[3] >> 1)
                                       : header_[3];
      uint16_t chip_value = 0;
      if (chip_ != nullptr && chip_->OnSensorRead(reg, &chip_value)) {
        *answer = Bytes(chip_value, asked);
        return true;
      }
      *answer = Bytes(sensor_[format][reg], asked);
      return true;
    }
    case 0xEF:
      // Counted before decoding, so the failing frame leaves the timing generator untouched.
      if (tg_write_failure_countdown_ > 0 && --tg_write_failure_countdown_ == 0) return false;
      DecodeRaw(d);
      return true;
    case 0xE9: {
      // Only a header that starts with 0x22 and has a count of 1 reads the status; otherwise zeros
      // come back. The byte travels mirrored like the raw frames: two ready bits and one waiting
      // sequence, 0x51, go out as 0x8A.
      const bool status = header_.size() == 8 && header_[0] == 0x22 && Get32(&header_[4]) == 1;
      header_.clear();
      *answer = Bytes(status ? Rev(tg_model_->StatusByte()) : 0, asked);
      return true;
    }
    case 0xBC:
    case 0xBE:
    case 0xBA:
    case 0xBB:
    case 0xBD:
    case 0xB9:
      return true;
    case 0xB0:
      if (d.size() != 1) return false;
      // Latched for the 0xB1 read that follows, which carries no register of its own.
      bus_address_byte_ = d[0];
      return true;
    case 0xB1: {
      // The open select decides whether the latched address means a sensor or an FPGA register.
      // Reads under the flash select were already sent to Flash above.
      if (transaction_.kind == Transaction::kSensorBus) {
        uint16_t chip_value = 0;
        if (chip_ != nullptr && chip_->OnSensorRead(bus_address_byte_ & 0x7F, &chip_value)) {
          *answer = Bytes(chip_value, asked);
          return true;
        }
        *answer = Bytes(sensor_[options_.sensor_format][bus_address_byte_ & 0x7F], asked);
      } else {
        if (FpgaReadFails(bus_address_byte_ & 0x7F)) return false;
        uint16_t chip_value = 0;
        const uint8_t reg = bus_address_byte_ & 0x7F;
        if (chip_ != nullptr && chip_->OnFpgaRead(reg, &chip_value)) {
          *answer = Bytes(chip_value, asked);
          return true;
        }
        auto it = fpga_.find(bus_address_byte_ & 0x7F);
        *answer = Bytes(it == fpga_.end() ? 0 : it->second, asked);
      }
      return true;
    }
    default: {
      // A request the firmware does not serve: refused.
      char text[96];
      std::snprintf(text, sizeof(text), "request 0x%02X (value 0x%X, index 0x%X) not served",
                    static_cast<unsigned>(c.request), static_cast<unsigned>(c.value),
                    static_cast<unsigned>(c.index));
      Violation(text);
      return false;
    }
  }
}

bool LegacyUsb3Camera::Flash(const Command& c, std::vector<uint8_t>* answer) {
  UsbSpiFlash::Request request;
  request.code = c.request;
  request.value = c.value;
  if (c.direction == 1) {
    request.asked = c.data_length;
  } else {
    request.data = c.data;
  }
  bool silent = false;
  // Only a deselect and a program-data request make the relay program or
  // erase the chip; the one the power fails with lands nothing.
  const bool may_change = c.request == UsbSpiFlash::kDeselect ||
                          c.request == UsbSpiFlash::kProgramData;
  const uint64_t before = flash_->operations();
  const uint64_t erases_before = flash_->erases();
  // The cut has to be armed before the request, because the relay may program or erase inside
  // Handle. It is armed only when the next change is the chosen one.
  if (may_change && cut_left_ == 1) flash_->CutPowerAfter(1, kvtest::NorTear::Prefix(0));
  // The relay has its own lock; the camera's is held by the caller.
  const bool ok = spi_->Handle(request, answer, &silent);
  // The operation count tells whether the chip really changed. A deselect that merely ends a read
  // leaves it alone, so it is not counted and does not use up the countdown.
  if (may_change && flash_->operations() > before) {
    if (cut_left_ > 0 && --cut_left_ == 0) {
      PowerFails();
      return false;
    }
    ++flash_changes_;
    flash_change_kinds_ += flash_->erases() > erases_before ? 'E' : 'P';
  } else if (may_change && cut_left_ == 1) {
    flash_->PowerOn();  // nothing reached the chip: the cut stays ahead
  }
  // A request the relay leaves unanswered becomes a refusal, so the host gets a failed acknowledge
  // and not a time-out.
  return ok && !silent;
}

void LegacyUsb3Camera::SetLoopbackCost(uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  loopback_cost_ms_ = ms;
}
int LegacyUsb3Camera::loopback_reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return loopback_reads_;
}
int LegacyUsb3Camera::loopback_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return loopback_writes_;
}

// Decodes five 16-bit words, low byte first, and takes the rest as parameters, then answers with
// an 8-byte header and, for most codes, one result word. A packet under 10 bytes keeps the default
// fields. The command is logged even if the scripted answer then refuses it.
bool LegacyUsb3Camera::Mcu(const Command& c, std::vector<uint8_t>* answer) {
  const std::vector<uint8_t>& d = c.data;
  McuCommand m;
  if (d.size() >= 10) {
    m.prefix = Get16(&d[0]);
    m.length = Get16(&d[2]);
    m.reserved = Get16(&d[4]);
    m.code = Get16(&d[6]);
    m.request_id = Get16(&d[8]);
    m.parameters.assign(d.begin() + 10, d.end());
  }
  // Packets are logged as they came (the request also carries other data);
  // tests check their header fields.
  mcu_commands_.push_back(m);
  if (mcu_answer_.fail_request) return false;
  std::vector<uint8_t> out(8, 0);
  Put16(&out, 0, mcu_answer_.prefix);
  Put16(&out, 2, 0);
  Put16(&out, 4, mcu_answer_.status);
  Put16(&out, 6, mcu_answer_.request_id >= 0 ? static_cast<uint16_t>(mcu_answer_.request_id)
                                             : m.request_id);
  if (m.code == 0) {
    out.resize(10);
    Put16(&out, 8, mcu_answer_.version);
  } else if (m.code == 16) {
    out.insert(out.end(), mcu_answer_.unique_id.begin(), mcu_answer_.unique_id.end());
  } else if (auto word = mcu_answer_.words.find(m.code); word != mcu_answer_.words.end()) {
    out.resize(10);
    Put16(&out, 8, word->second);
  } else if (m.code == kMcuConvert && m.parameters.size() >= 4) {
    // A phased conversion: {sensor, phase}.
    const auto sensor = static_cast<uint16_t>(m.parameter());
    const uint16_t phase = Get16(&m.parameters[2]);
    out.resize(10);
    // Phase 0 starts a conversion, phase 1 polls it, phase 2 fetches the result. With a setting of
    // 2 the first two polls answer 0 and the third 0x8000. A sensor that was never started never
    // becomes ready. Phase 2 does not check for readiness.
    if (phase == 0) {
      mcu_polls_left_[sensor] = mcu_conversion_polls_;
    } else if (phase == 1) {
      auto left = mcu_polls_left_.find(sensor);
      bool ready = false;
      if (left != mcu_polls_left_.end() && left->second != kNeverReady) {
        if (left->second == 0) {
          ready = true;
        } else {
          --left->second;
        }
      }
      Put16(&out, 8, ready ? 0x8000 : 0);
    } else if (phase == 2) {
      Put16(&out, 8, static_cast<uint16_t>(SensorConversionLocked(sensor)));
    }
  } else if (m.code == kMcuConvert &&
             (m.parameter() == kMcuChipSensor || m.parameter() == kMcuHousingSensor)) {
    out.resize(10);
    const auto sensor = static_cast<uint16_t>(m.parameter());
    Put16(&out, 8, static_cast<uint16_t>(SensorConversionLocked(sensor)));
  } else if (m.code == kMcuReadRegister && m.parameters.size() >= 2) {
    out.resize(10);
    const auto reg = static_cast<uint8_t>(m.parameter());
    const auto value = mcu_registers_.find(reg);
    Put16(&out, 8, value != mcu_registers_.end() ? value->second : 0);
  } else if (m.code == kMcuWriteRegister && m.parameters.size() >= 4) {
    const auto reg = static_cast<uint8_t>(m.parameter());
    const auto value = static_cast<uint8_t>(Get16(&m.parameters[2]));
    mcu_registers_[reg] = value;
    mcu_register_writes_[reg].push_back(value);
  }
  *answer = std::move(out);
  return true;
}

// Fills a 96-byte block with 32-bit words, low byte first, and puts it straight into the flash,
// past the relay. Offsets without a field stay 0.
void LegacyUsb3Camera::PutDescriptor(const Descriptor& d) {
  std::vector<uint8_t> bytes(96, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(4, d.size_word);
  put(12, d.flash_size);
  put(16, d.cpu_address);
  put(20, d.cpu_size);
  put(32, d.factory_address);
  put(36, d.factory_size);
  put(40, d.fpga_address);
  put(44, d.fpga_size);
  put(48, d.ffs_address);
  put(52, d.ffs_size);
  put(56, d.manifest_address);
  put(60, d.manifest_size);
  flash_->Put(kDescriptorAddress, bytes.data(), bytes.size());
}

void LegacyUsb3Camera::PutDeviceInfo(const DeviceInfo& info) {
  std::vector<uint8_t> bytes(304, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, info.version);
  put(4, info.size);
  put(8, info.model_code);
  put(12, info.serial);
  put(16, info.hardware);
  // At most 256 bytes of text, which end at offset 280, clear of the word at 286.
  std::memcpy(bytes.data() + 24, info.text.data(), std::min<size_t>(info.text.size(), 256));
  bytes[286] = static_cast<uint8_t>(info.word_286);
  bytes[287] = static_cast<uint8_t>(info.word_286 >> 8);
  // The block ends at 304, so the packed serial may have at most 12 bytes.
  std::memcpy(bytes.data() + 292, info.packed_serial.data(), info.packed_serial.size());
  flash_->Put(kDeviceInfoAddress, bytes.data(), bytes.size());
}

void LegacyUsb3Camera::PutEeprom(uint16_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < bytes.size(); ++i) eeprom_[(address + i) & 0xFFFF] = bytes[i];
}

std::vector<uint8_t> LegacyUsb3Camera::Eeprom(uint16_t address, size_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = eeprom_[(address + i) & 0xFFFF];
  return out;
}

// A 64-byte block at EEPROM address 512: the tag low byte first, four zero bytes, then up to 56
// bytes of text. A text of 56 bytes or more leaves no terminating zero.
void LegacyUsb3Camera::PutUserId(const std::string& text, uint32_t tag) {
  std::vector<uint8_t> block(64, 0);
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(tag >> (8 * i));
  std::memcpy(block.data() + 8, text.data(), std::min<size_t>(text.size(), 56));
  PutEeprom(512, block);
}

void LegacyUsb3Camera::SetMcuAnswer(const McuAnswer& answer) {
  std::lock_guard<std::mutex> guard(lock_);
  mcu_answer_ = answer;
}

std::vector<LegacyUsb3Camera::McuCommand> LegacyUsb3Camera::mcu_commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mcu_commands_;
}

std::vector<int> LegacyUsb3Camera::McuParameters(uint16_t code) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<int> out;
  for (const McuCommand& m : mcu_commands_) {
    if (m.code == code) out.push_back(m.parameter());
  }
  return out;
}

void LegacyUsb3Camera::SetMcuRegister(uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  mcu_registers_[reg] = value;
}

uint8_t LegacyUsb3Camera::McuRegister(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto value = mcu_registers_.find(reg);
  return value != mcu_registers_.end() ? value->second : 0;
}

std::vector<uint8_t> LegacyUsb3Camera::McuRegisterWrites(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto writes = mcu_register_writes_.find(reg);
  return writes != mcu_register_writes_.end() ? writes->second : std::vector<uint8_t>{};
}

void LegacyUsb3Camera::SetMcuConversionPolls(uint32_t polls) {
  std::lock_guard<std::mutex> guard(lock_);
  mcu_conversion_polls_ = polls;
}

void LegacyUsb3Camera::SetMcuSensorResistance(uint16_t sensor, std::optional<double> ohms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ohms.has_value()) {
    mcu_resistances_[sensor] = *ohms;
  } else {
    mcu_resistances_.erase(sensor);
  }
}

// A resistance fixed by the test wins over the thermal model. Without one the chip sensor reads
// the chip, and any other sensor number reads the housing.
int16_t LegacyUsb3Camera::SensorConversionLocked(uint16_t sensor) {
  if (const auto fixed = mcu_resistances_.find(sensor); fixed != mcu_resistances_.end()) {
    return McuConversionOfResistance(fixed->second);
  }
  const double t = sensor == kMcuChipSensor ? tg_model_->chip_c() : tg_model_->housing_c();
  return McuConversion(t);
}

// Takes one command packet, checks it, decides on its replies and queues them for OnAckIn. It
// returns 0 even for a refused command, because the refusal is told in the acknowledge and the
// bulk transfer itself succeeded.
int LegacyUsb3Camera::OnCommand(const uint8_t* data, int length, int* transferred) {
  // The request enters the camera here; what it runs inside is part of it.
  const AccessFailurePoint::Access access(failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  *transferred = length;
  Command c;
  c.thread = std::this_thread::get_id();
  c.packet_size = static_cast<size_t>(length);
  c.raw.assign(data, data + length);
  std::lock_guard<std::mutex> guard(lock_);
  // The header takes 22 bytes. A malformed packet is logged but gets no acknowledge.
  if (length < 22 || Get32(data) != kPrefix || Get16(data + 6) != 63) {
    Violation("malformed command packet");
    commands_.push_back(c);
    return 0;
  }
  c.length = Get16(data + 8);
  c.request_id = Get16(data + 10);
  c.direction = Get16(data + 12);
  c.request = static_cast<uint8_t>(Get16(data + 14));
  c.value = Get16(data + 16);
  c.index = Get16(data + 18);
  c.data_length = Get16(data + 20);
  c.data.assign(data + 22, data + length);
  const size_t carried = c.data.size();
  if (c.direction > 2) Violation("unknown direction");
  if (c.direction == 1 && carried != 0) Violation("a read carries data");
  if (c.direction != 1 && carried != c.data_length) Violation("data length differs from data");
  // The length field counts from the direction word at offset 12 to the end: 10 header bytes plus
  // the data, so 4 data bytes give 14. A mismatch is only recorded; the command still runs.
  if (c.length != 10 + carried) Violation("length field differs from the packet");
  for (const QueuedAck& a : acks_) {
    if (a.owner != c.thread) {
      Violation("command sent while another thread's acknowledge is unread");
      break;
    }
  }
  acks_.clear();  // a new command drops what the host did not read
  commands_.push_back(c);
  const bool was_open = transaction_.kind != Transaction::kNone;
  CheckTransaction(c, access.fails());
  // Remembers whether this very command opened the transaction, so that a failed reply below
  // undoes only its own select and not one that was open before.
  const bool opened = !was_open && transaction_.kind != Transaction::kNone;

  std::vector<Reply> replies;
  if (access.fails()) {
    // Refused: nothing of it runs, the failed acknowledge answers it.
    replies.push_back(Failed());
  } else if (remove_on_ == c.request) {
    bus_->Remove(device_);
    return 0;
  } else if (!scripts_.empty()) {
    replies = std::move(scripts_.front());
    scripts_.pop_front();
  } else {
    std::vector<uint8_t> answer;
    bool silent = false;
    const bool ok = Apply(c, &answer, &silent);
    if (silent || power_failed_) return 0;
    Reply r = ok ? Done(std::move(answer)) : Failed();
    if (c.request == 0xB6) r.delay_ms = options_.probe_ack_delay_ms;
    replies.push_back(std::move(r));
  }
  // A select or header the camera refused opens nothing, whatever refused
  // it (a planned fault, a scripted failed acknowledge): the host starts
  // again.
  if (opened && !replies.empty() && replies.front().kind == Reply::kFailed) transaction_ = {};
  uint32_t at = Now();
  for (const Reply& r : replies) {
    // Delays add up along the list: replies with 10 and 20 ms become ready 10 and 30 ms from now.
    // A silent entry queues nothing, but its delay still counts for those after it.
    at += r.delay_ms;
    std::vector<uint8_t> bytes;
    const auto size = static_cast<uint16_t>(r.data.size());
    const uint16_t field = r.length_field >= 0 ? static_cast<uint16_t>(r.length_field) : size;
    switch (r.kind) {
      case Reply::kDone: bytes = Ack(0, field, c.request_id, r.data); break;
      case Reply::kPending: bytes = Ack(136, r.wait_ms, c.request_id, {}); break;
      case Reply::kFailed: bytes = Ack(138, field, c.request_id, r.data); break;
      case Reply::kWrongId:
        bytes = Ack(0, 0, static_cast<uint16_t>(c.request_id + 7), {});
        break;
      case Reply::kSilence: continue;
      case Reply::kRaw: bytes = r.data; break;
    }
    acks_.push_back({std::move(bytes), at, c.thread});
  }
  return 0;
}

int LegacyUsb3Camera::OnAckIn(uint8_t* data, int length, int* transferred) {
  *transferred = 0;
  // Called under the bus lock, after the bus noted this transfer's time-out.
  const uint32_t timeout = device_->bulk_timeouts[kAckIn];
  uint32_t wait = timeout;
  bool deliver = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ack_read_sizes_.push_back(length);
    const uint32_t now = Now();
    if (!acks_.empty()) {
      // Signed 64-bit arithmetic lets an acknowledge whose time has passed come out negative,
      // which then means no wait.
      const int64_t until = static_cast<int64_t>(acks_.front().ready_at) - now;
      if (until <= static_cast<int64_t>(timeout)) {
        deliver = true;
        wait = until > 0 ? static_cast<uint32_t>(until) : 0;
      }
    }
  }
  // Sleeps without lock_ so that other threads can go on. With a time-out of 100 ms, an
  // acknowledge due in 30 ms is delivered after 30; one due in 150 ms costs the full 100, reports
  // a time-out and stays queued for a later read.
  if (wait > 0) Sleep(wait);
  if (!deliver) return LIBUSB_ERROR_TIMEOUT;
  std::lock_guard<std::mutex> guard(lock_);
  // The queue may have been emptied during the sleep, for instance by a new command, so it is
  // looked at again.
  if (acks_.empty()) return LIBUSB_ERROR_TIMEOUT;
  QueuedAck ack = std::move(acks_.front());
  acks_.pop_front();
  if (ack.owner != std::this_thread::get_id()) {
    Violation("acknowledge read by another thread than its command's");
  }
  if (options_.speed != LIBUSB_SPEED_SUPER && ack.bytes.size() > 512) {
    Violation("acknowledge over 512 bytes on a high-speed link");
  }
  const int n = std::min<int>(length, static_cast<int>(ack.bytes.size()));
  if (n > 0) std::memcpy(data, ack.bytes.data(), static_cast<size_t>(n));
  *transferred = n;
  // An acknowledge longer than the buffer is cut, and the rest is lost because it has left the
  // queue: 20 bytes into a buffer of 16 copies 16 and reports an overflow.
  return static_cast<int>(ack.bytes.size()) > length ? LIBUSB_ERROR_OVERFLOW : 0;
}

// The control-pipe way into the same checks and the same Apply as OnCommand, with the outcome
// returned directly instead of being queued. Only vendor requests are served, and a refusal is a
// stall.
int LegacyUsb3Camera::OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                uint8_t* data, uint16_t length) {
  const AccessFailurePoint::Access access(failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  if ((type & 0x60) != LIBUSB_REQUEST_TYPE_VENDOR) return LIBUSB_ERROR_PIPE;
  Command c;
  c.control = true;
  c.thread = std::this_thread::get_id();
  c.direction = (type & LIBUSB_ENDPOINT_IN) ? 1 : 0;
  c.request = request;
  c.value = value;
  c.index = index;
  c.data_length = length;
  if (c.direction == 0) c.data.assign(data, data + length);
  std::lock_guard<std::mutex> guard(lock_);
  commands_.push_back(c);
  CheckTransaction(c, access.fails());
  // Refused: nothing of it runs, the request stalls.
  if (access.fails()) return LIBUSB_ERROR_PIPE;
  std::vector<uint8_t> answer;
  bool silent = false;
  const bool ok = Apply(c, &answer, &silent);
  if (power_failed_) return LIBUSB_ERROR_NO_DEVICE;
  if (!ok) return LIBUSB_ERROR_PIPE;
  if (c.direction == 0) return length;
  // A short answer is a short transfer: the host gets the number of bytes really copied, at most
  // the length it asked for.
  const size_t n = std::min<size_t>(answer.size(), length);
  if (n > 0) std::memcpy(data, answer.data(), n);
  return static_cast<int>(n);
}

int LegacyUsb3Camera::acquisition_streams() const {
  std::lock_guard<std::mutex> guard(lock_);
  return acquisition_streams_;
}

ZaStreamFrame LegacyUsb3Camera::acquisition_frame() const {
  std::lock_guard<std::mutex> guard(lock_);
  return acquisition_frame_;
}

// Creates the source on first use and hands out the same one afterwards. It takes lock_, so
// callers must not hold it.
LegacyFrameSource& LegacyUsb3Camera::frame_source() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!frame_source_) {
    frame_source_ = std::make_unique<LegacyFrameSource>(bus_, device_, kStreamIn);
    frame_source_->OnStall([this] {
      std::lock_guard<std::mutex> hold(lock_);
      // The stall handler takes lock_ itself and sets only the stall bit, keeping the other bits
      // of the register. The host finds the stall by reading register 10.
      fpga_[kStallRegister] |= kStallBit;
    });
  }
  return *frame_source_;
}

}  // namespace fakehw
