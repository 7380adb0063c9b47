/*
 * Simulates an FX2-based camera in memory by answering the USB transfers a host sends it. Attach
 * puts a device on the bus and routes its control transfers to OnControl, which passes vendor
 * requests on to Vendor, and its bulk data to OnBulkOut. Both entry points and the accessors share
 * one non-recursive mutex. Vendor and Violation rely on the caller holding it, while StartCpu,
 * ComeBack and Attach take it themselves and must be called without it. Releasing a held CPU after
 * a RAM upload runs StartCpu, which removes the device, and then, if the options allow, ComeBack,
 * which attaches a new one.
 */
#include "tests/support/fake_hw/legacy_fx2_camera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tests/support/fake_hw/virtual_clock.h"

namespace fakehw {

namespace {

// In a request type byte, bit 7 is the direction, bits 5 and 6 the kind and the low five bits the
// recipient: 0xC0 is a vendor read from the device, 0x81 a standard read from an interface.
constexpr uint8_t kTypeOut = 0x40;
constexpr uint8_t kTypeIn = 0xC0;
constexpr uint8_t kTypeInterfaceIn = 0x81;
constexpr uint8_t kTypeInterfaceOut = 0x01;
constexpr uint16_t kCpuControl = 0xE600;
constexpr uint16_t kEepromConfig = 0xE678;
constexpr uint32_t kLargeEeprom = 16384;

// The I2C devices the EEPROM answers as: the small one's eight 256-byte
// blocks, or the large one at the second of them.
bool IsEepromDevice(uint8_t device) { return device >= 0x50 && device <= 0x57; }

// The format may use one or both numbers, each as an unsigned conversion; printf ignores a surplus
// argument. Text beyond 95 characters is cut.
std::string Hex(const char* format, unsigned a, unsigned b = 0) {
  char text[96];
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

// The interface number is fixed at 0, so each call adds another alternate setting of the same
// interface. The caller must append exactly the announced number of endpoint descriptors next.
void PutInterface(std::vector<uint8_t>* out, uint8_t alt, uint8_t endpoints) {
  const uint8_t bytes[] = {9, LIBUSB_DT_INTERFACE, 0, alt, endpoints, 0xFF, 0, 0, 0};
  out->insert(out->end(), bytes, bytes + sizeof(bytes));
}

// The packet size goes out low byte first, as USB descriptors require: 512 (0x0200) becomes 00 02.
// The closing 1 is the polling interval.
void PutEndpoint(std::vector<uint8_t>* out, uint8_t address, uint8_t attributes,
                 uint16_t packet) {
  const uint8_t bytes[] = {7,          LIBUSB_DT_ENDPOINT,
                           address,    attributes,
                           static_cast<uint8_t>(packet & 0xFF),
                           static_cast<uint8_t>(packet >> 8), 1};
  out->insert(out->end(), bytes, bytes + sizeof(bytes));
}

}  // namespace

LegacyFx2Camera::LegacyFx2Camera(UsbBus* bus, Options options)
    : bus_(bus), options_(std::move(options)), ram_(kRamSize, 0) {
  // The state is filled in before Attach, because a device on the bus can be sent requests that
  // read it.
  fpga_configured_ = options_.fpga_configured;
  alt_ = options_.alt_setting;
  // An erased EEPROM reads 0xFF, so bytes that were never set look erased.
  eeprom_.assign(options_.eeprom_size, 0xFF);
  if (options_.firmware) {
    Attach(options_.address, kCameraVendor, kCameraProduct, options_.bcd_device);
  } else {
    Attach(options_.address, kFx2Vendor, kFx2Product, options_.bcd_device);
  }
}

LegacyFx2Camera::~LegacyFx2Camera() {
  // The clock's listener holds a pointer to this camera, so it must go before the camera does. An
  // id of 0 means none was registered.
  if (listener_ != 0 && options_.clock != nullptr) options_.clock->RemoveListener(listener_);
}

// Runs once at construction and again when the camera comes back. The handlers capture this, so no
// transfer may reach the device once the camera is destroyed.
void LegacyFx2Camera::Attach(uint8_t address, uint16_t vendor, uint16_t product, uint16_t bcd) {
  UsbDevice* d = bus_->Add(options_.bus, address, vendor, product, options_.ports);
  d->descriptor.bcdUSB = 0x0200;
  d->descriptor.bcdDevice = bcd;
  d->speed = LIBUSB_SPEED_HIGH;
  if (options_.configuration_descriptor) d->configurations[0] = ConfigurationDescriptor();
  d->OnControl([this](uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                      uint8_t* data, uint16_t length) {
    return OnControl(type, request, value, index, data, length);
  });
  for (const Endpoint& e : options_.load_endpoints) {
    // IN endpoints of the load setting appear in the descriptor but get no handler here. With the
    // default list, 0x02 is served and 0x86 is skipped.
    if ((e.address & LIBUSB_ENDPOINT_IN) != 0) continue;
    const uint8_t endpoint = e.address;
    d->OnBulkOut(endpoint, [this, endpoint](const uint8_t* data, int length, int* transferred) {
      return OnBulkOut(endpoint, data, length, transferred);
    });
  }
  std::lock_guard<std::mutex> guard(lock_);
  device_ = d;
}

std::vector<uint8_t> LegacyFx2Camera::ConfigurationDescriptor() const {
  // Bytes 2 and 3 hold the total length, which is known only after everything is appended and is
  // patched in at the end. With the two default load endpoints it is 9 + (9 + 14) + (9 + 7) + (9 +
  // 7) = 64, stored as 40 00 in hex.
  std::vector<uint8_t> out = {9, LIBUSB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 50};
  PutInterface(&out, 0, static_cast<uint8_t>(options_.load_endpoints.size()));
  for (const Endpoint& e : options_.load_endpoints) PutEndpoint(&out, e.address, e.attributes, 512);
  PutInterface(&out, 3, 1);
  PutEndpoint(&out, 0x82, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, 1024);
  PutInterface(&out, 4, 1);
  PutEndpoint(&out, 0x82, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, 512);
  out[2] = static_cast<uint8_t>(out.size() & 0xFF);
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}

int LegacyFx2Camera::OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                               uint8_t* data, uint16_t length) {
  // The request enters the camera here; a CPU start it causes is inside it.
  const AccessFailurePoint::Access access(failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  bool start_cpu = false;
  int result = LIBUSB_ERROR_PIPE;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Request r;
    r.type = type;
    r.request = request;
    r.value = value;
    r.index = index;
    r.length = length;
    if (options_.clock != nullptr) r.at_ms = options_.clock->Now();
    // Only a host-to-device request brings data with it; for a read the buffer is still to be
    // filled by the answer.
    if ((type & LIBUSB_ENDPOINT_IN) == 0 && data != nullptr) r.data.assign(data, data + length);
    // Logging comes before every check, so stalled requests show up in the log as well.
    requests_.push_back(r);
    if (access.fails()) return LIBUSB_ERROR_PIPE;
    // The predicates run with lock_ held, so they must judge by the request alone: calling one of
    // the camera's locking accessors from here would deadlock.
    for (const auto& fails : failures_) {
      if (fails(r)) return LIBUSB_ERROR_PIPE;
    }
    if (type == kTypeInterfaceIn && request == LIBUSB_REQUEST_GET_INTERFACE) {
      // wIndex names the interface, and only interface 0 exists.
      if (index != 0 || length < 1) return LIBUSB_ERROR_PIPE;
      data[0] = alt_;
      return 1;
    }
    if (type == kTypeInterfaceOut && request == LIBUSB_REQUEST_SET_INTERFACE) {
      // A refused selection leaves the current setting alone and is not added to alt_selections_;
      // an accepted one is added even when it repeats the current setting.
      if (index != 0 || (value != 0 && value != 3 && value != 4)) return LIBUSB_ERROR_PIPE;
      alt_ = static_cast<uint8_t>(value);
      alt_selections_.push_back(alt_);
      return 0;
    }
    // Other standard requests (a descriptor it does not offer) stall.
    if ((type & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD) return LIBUSB_ERROR_PIPE;
    if (type != kTypeOut && type != kTypeIn) {
      Violation(Hex("unknown request type %02X request %02X", type, request));
      return LIBUSB_ERROR_PIPE;
    }
    // The CPU control register must be caught before Vendor, where 0xE600 would be taken for a RAM
    // address past the end. A data byte other than 0 or 1 succeeds and changes nothing.
    if (request == 0xA0 && type == kTypeOut && value == kCpuControl && length >= 1) {
      if (data[0] == 1) {
        cpu_held_ = true;
      } else if (data[0] == 0) {
        // A start needs a preceding hold, some RAM content and a controller not yet running
        // firmware. Hold, write, release starts it; a release alone does not. The hold must be
        // read before the next line clears it.
        start_cpu = cpu_held_ && ram_written_ && !options_.firmware;
        cpu_held_ = false;
      }
      result = 0;
    } else {
      result = Vendor(r, data, length);
    }
  }
  // StartCpu locks the mutex again through device(), so it has to run after the block above has
  // released it.
  if (start_cpu) StartCpu();
  return result;
}

// Returns the number of bytes moved or a libusb error. A break leads to the violation at the end,
// which covers unknown codes as well as known ones with the wrong direction or too short a buffer;
// direct returns bypass it.
int LegacyFx2Camera::Vendor(const Request& r, uint8_t* data, uint16_t length) {
  // Any size other than 16384 bytes gets the small EEPROM's addressing.
  const bool large = eeprom_.size() == kLargeEeprom;
  const bool out = r.type == kTypeOut;
  switch (r.request) {
    case 0xA0:
      if (!out) break;
      // The write is noted as a violation but still carried out.
      if (!cpu_held_) Violation(Hex("RAM write at %04X while the CPU runs", r.value));
      // A write may end exactly at the last byte: one byte at 0x3FFF fits, two do not.
      if (r.value + static_cast<size_t>(length) > kRamSize) {
        Violation(Hex("RAM write past the end at %04X", r.value));
        return LIBUSB_ERROR_PIPE;
      }
      std::copy(data, data + length, ram_.begin() + r.value);
      ram_written_ = true;
      return length;
    case 0xB0: {
      if (!out) break;
      const uint8_t dev = static_cast<uint8_t>(r.value);
      if (IsEepromDevice(dev)) {
        // The large EEPROM takes writes only as device 0x51 with two address
        // bytes; the small one at any of its blocks with one.
        if (large && dev != 0x51) {
          Violation(Hex("EEPROM write as device %02X to a %u-byte EEPROM", dev,
                        static_cast<unsigned>(eeprom_.size())));
          return LIBUSB_ERROR_PIPE;
        }
        const size_t skip = large ? 2 : 1;
        if (length < skip) return LIBUSB_ERROR_PIPE;
        // For the small EEPROM, device 0x52 with wIndex 0x10 gives 2 x 256 + 16 = 528. For the
        // large one, leading data bytes 01 20 give 0x0120.
        const size_t address =
            large ? (data[0] << 8 | data[1]) : (dev - 0x50) * 256u + r.index;
        // The length check above keeps length - skip from wrapping below zero. This bound keeps
        // the copy inside eeprom_.
        if (address + (length - skip) > eeprom_.size()) {
          Violation(Hex("EEPROM write past the end at %04X", static_cast<unsigned>(address)));
          return LIBUSB_ERROR_PIPE;
        }
        std::copy(data + skip, data + length, eeprom_.begin() + static_cast<long>(address));
        return length;
      }
      // Device 0x10 has 16-bit register addresses, the others 8-bit ones, and a two-byte value
      // must follow. For device 0x10 the data 12 34 AB CD stores 0xABCD under the key 0x00101234.
      // Any other length stalls without a violation.
      const size_t skip = dev == 0x10 ? 2 : 1;
      if (length != skip + 2) return LIBUSB_ERROR_PIPE;
      const uint16_t reg = skip == 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : data[0];
      i2c_words_[static_cast<uint32_t>(dev) << 16 | reg] =
          static_cast<uint16_t>(data[skip] << 8 | data[skip + 1]);
      return length;
    }
    case 0xB1:
    case 0xB9: {
      if (out) break;
      const uint8_t dev = static_cast<uint8_t>(r.value);
      const bool wide_request = r.request == 0xB9;
      // 0xB9 carries the address high byte first, so a wIndex of 0x3412 means 0x1234; 0xB1 uses
      // wIndex unchanged.
      const uint16_t index =
          wide_request ? static_cast<uint16_t>(r.index << 8 | r.index >> 8) : r.index;
      if (IsEepromDevice(dev)) {
        // The large EEPROM answers only as device 0x51 with two address
        // bytes; the small one at any of its blocks with one.
        if ((large && dev != 0x51) || wide_request != large) {
          Violation(Hex("EEPROM read %02X as device %02X", r.request, dev));
          return LIBUSB_ERROR_PIPE;
        }
        // On the small EEPROM the index may run past its block: device 0x50 with index 0x0210
        // reaches byte 528, the same as device 0x52 with index 0x10.
        const size_t address = large ? index : (dev - 0x50) * 256u + index;
        if (address + static_cast<size_t>(length) > eeprom_.size()) {
          Violation(Hex("EEPROM read past the end at %04X", static_cast<unsigned>(address)));
          return LIBUSB_ERROR_PIPE;
        }
        std::copy(eeprom_.begin() + static_cast<long>(address),
                  eeprom_.begin() + static_cast<long>(address + length), data);
        return length;
      }
      // Device 0x10 must be read with 0xB9 and the others with 0xB1, matching the width of their
      // register addresses.
      if ((dev == 0x10) != wide_request) {
        Violation(Hex("I2C read %02X of device %02X", r.request, dev));
        return LIBUSB_ERROR_PIPE;
      }
      if (length != 2) return LIBUSB_ERROR_PIPE;
      // Looking up with find adds no entry, so reading an unset word gives 0 without changing what
      // AddState reports.
      auto it = i2c_words_.find(static_cast<uint32_t>(dev) << 16 | index);
      const uint16_t word = it == i2c_words_.end() ? 0 : it->second;
      data[0] = static_cast<uint8_t>(word >> 8);
      data[1] = static_cast<uint8_t>(word);
      return 2;
    }
    case 0xB3:
      if (!out) break;
      registers_[static_cast<uint8_t>(r.value)] = r.index;
      // Dropping the sequence lets the next read return the value just written.
      sequences_.erase(static_cast<uint8_t>(r.value));
      return 0;
    case 0xB4: {
      if (out || length < 2) break;
      // Register 0 is answered from the FPGA's state, so a value stored under 0 does not show in
      // this read.
      if (r.value == 0) {
        data[0] = fpga_configured_ ? options_.fpga_id[0] : 0;
        data[1] = fpga_configured_ ? options_.fpga_id[1] : 0;
      } else {
        uint16_t v = registers_[static_cast<uint8_t>(r.value)];
        auto sequence = sequences_.find(static_cast<uint8_t>(r.value));
        if (sequence != sequences_.end()) {
          Sequence& q = sequence->second;
          v = q.values[q.next];
          // The place stops at the last value: the sequence 1, 1, 0 reads as 1, 1, 0, 0 and so on.
          // Indexing is valid because SetRegisterSequence never stores an empty list.
          if (q.next + 1 < q.values.size()) ++q.next;
        }
        // Camera registers go low byte first, unlike the I2C words: 0x1234 is sent as 34 12.
        data[0] = static_cast<uint8_t>(v);
        data[1] = static_cast<uint8_t>(v >> 8);
      }
      return 2;
    }
    // These writes are acknowledged without being stored; they can be seen only in the request
    // log.
    case 0xB5:
    case 0xB7:
      if (!out) break;
      return 0;
    case 0xB6:
      if (out || length < 1) break;
      data[0] = r.value == kEepromConfig && large ? 0x10 : 0x00;
      return 1;
    case 0xFF:
      // The firmware's reset: the controller resets at once, so the request
      // never completes (the host's transfer ends in an error). The kit
      // counts it; the camera comes back as it was.
      if (!out) break;
      ++resets_;
      return LIBUSB_ERROR_IO;
    default:
      break;
  }
  Violation(Hex("unknown request %02X (type %02X)", r.request, r.type));
  return LIBUSB_ERROR_PIPE;
}

int LegacyFx2Camera::OnBulkOut(uint8_t endpoint, const uint8_t* data, int length,
                               int* transferred) {
  const AccessFailurePoint::Access access(failure_point_.load(),
                                          AccessFailurePoint::Kind::kLegacyRequest);
  std::lock_guard<std::mutex> guard(lock_);
  if (access.fails()) {
    *transferred = 0;
    return LIBUSB_ERROR_PIPE;
  }
  // Data sent in another alternate setting is neither kept nor counted towards the bitstream.
  if (alt_ != 0) {
    Violation(Hex("bulk data on %02X in alternate setting %u", endpoint, alt_));
    return LIBUSB_ERROR_IO;
  }
  blocks_.emplace_back(data, data + length);
  load_endpoint_used_ = endpoint;
  loaded_bytes_ += static_cast<size_t>(length);
  // The count adds up over transfers: with a bitstream of 1000 bytes, the second block of 512
  // brings it to 1024 and configures the FPGA.
  if (options_.bitstream_bytes != 0 && loaded_bytes_ >= options_.bitstream_bytes) {
    fpga_configured_ = true;
  }
  *transferred = length;
  return 0;
}

void LegacyFx2Camera::StartCpu() {
  UsbDevice* gone = device();
  bus_->Remove(gone);
  {
    std::lock_guard<std::mutex> guard(lock_);
    left_bus_ = true;
  }
  // Without a return the camera stays off the bus for good.
  if (!options_.returns) return;
  if (options_.clock == nullptr) {
    ComeBack();
    return;
  }
  // The due time is fixed when the CPU starts: at 1000 ms with a delay of 250 it is 1250.
  const uint32_t at = options_.clock->Now() + options_.returns_after_ms;
  listener_ = options_.clock->AddListener([this, at](uint32_t now) {
    // The listener stays registered until the destructor, and the time test holds on every later
    // tick, so came_back() is what keeps the camera from attaching again.
    if (now >= at && !came_back()) ComeBack();
  });
}

// The new state is set before Attach so that the first request to the new device already meets a
// running firmware, an unconfigured FPGA and alternate setting 0. Setting firmware also rules out
// a second CPU start. Registers, I2C words and the EEPROM keep their contents.
void LegacyFx2Camera::ComeBack() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    came_back_ = true;
    options_.firmware = true;
    fpga_configured_ = false;
    alt_ = 0;
  }
  Attach(static_cast<uint8_t>(options_.address + 1), kCameraVendor, kCameraProduct,
         options_.bcd_after_upload);
}

void LegacyFx2Camera::Violation(std::string text) { violations_.push_back(std::move(text)); }

UsbDevice* LegacyFx2Camera::device() const {
  std::lock_guard<std::mutex> guard(lock_);
  return device_;
}

uint16_t LegacyFx2Camera::bus_address() const {
  UsbDevice* d = device();
  // Packs both numbers into one value: bus 1, address 2 gives 0x0102.
  return static_cast<uint16_t>(d->bus << 8 | d->address);
}

bool LegacyFx2Camera::left_bus() const {
  std::lock_guard<std::mutex> guard(lock_);
  return left_bus_;
}

bool LegacyFx2Camera::came_back() const {
  std::lock_guard<std::mutex> guard(lock_);
  return came_back_;
}

int LegacyFx2Camera::resets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return resets_;
}

// Predicates add up; a request stalls as soon as one of them matches.
void LegacyFx2Camera::FailWhen(std::function<bool(const Request&)> predicate) {
  std::lock_guard<std::mutex> guard(lock_);
  failures_.push_back(std::move(predicate));
}

void LegacyFx2Camera::ClearFailures() {
  std::lock_guard<std::mutex> guard(lock_);
  failures_.clear();
}

std::vector<LegacyFx2Camera::Request> LegacyFx2Camera::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

size_t LegacyFx2Camera::request_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_.size();
}

// Works on a copy of the log, so the lock is not held while the list is built. The log does not
// keep outcomes, so stalled requests count as traffic too. A start index past the end gives an
// empty list.
std::vector<LegacyFx2Camera::TrafficEntry> LegacyFx2Camera::Traffic(size_t from) const {
  std::vector<TrafficEntry> out;
  const std::vector<Request> all = requests();
  bool any = false;
  uint32_t last_ms = 0;
  for (size_t i = from; i < all.size(); ++i) {
    const Request& r = all[i];
    const bool out_type = r.type == kTypeOut;
    if (!out_type && r.type != kTypeIn) continue;
    const uint8_t device = static_cast<uint8_t>(r.value);
    TrafficEntry entry;
    if (r.request == 0xB3 && out_type) {
      entry = TrafficEntry::CameraWrite(device, r.index);
    } else if (r.request == 0xB4 && !out_type) {
      entry = TrafficEntry::CameraRead(device);
    } else if (r.request == 0xB0 && out_type && !IsEepromDevice(device)) {
      const size_t skip = device == 0x10 ? 2 : 1;
      // A write of the wrong length is logged as well; skipping it keeps the indexing below inside
      // the data.
      if (r.data.size() != skip + 2) continue;
      const uint16_t reg =
          skip == 2 ? static_cast<uint16_t>(r.data[0] << 8 | r.data[1]) : r.data[0];
      entry = TrafficEntry::SensorWrite(
          device, reg, static_cast<uint16_t>(r.data[skip] << 8 | r.data[skip + 1]));
    } else if ((r.request == 0xB1 || r.request == 0xB9) && !out_type &&
               !IsEepromDevice(device)) {
      // Undoes the byte order of 0xB9 just as Vendor does, so an entry names the register that was
      // addressed.
      const uint16_t reg =
          r.request == 0xB9 ? static_cast<uint16_t>(r.index << 8 | r.index >> 8) : r.index;
      entry = TrafficEntry::SensorRead(device, reg);
    } else {
      continue;
    }
    // Requests left out above do not move last_ms, so a pause spans them: writes at 10 and 15 ms
    // with an EEPROM read at 12 give a single wait of 5 ms.
    if (options_.clock != nullptr && any && r.at_ms != last_ms) {
      out.push_back(TrafficEntry::Wait(r.at_ms - last_ms));
    }
    any = true;
    last_ms = r.at_ms;
    out.push_back(entry);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const LegacyFx2Camera::TrafficEntry& entry) {
  using Entry = LegacyFx2Camera::TrafficEntry;
  // Formatting into a local buffer leaves the stream's own number base and fill unchanged.
  char text[80];
  switch (entry.kind) {
    case Entry::kCameraWrite:
      std::snprintf(text, sizeof(text), "camera write %u <- 0x%X", entry.reg, entry.value);
      break;
    case Entry::kCameraRead:
      std::snprintf(text, sizeof(text), "camera read %u", entry.reg);
      break;
    case Entry::kSensorWrite:
      std::snprintf(text, sizeof(text), "sensor %02X write 0x%X <- 0x%X", entry.device, entry.reg,
                    entry.value);
      break;
    case Entry::kSensorRead:
      std::snprintf(text, sizeof(text), "sensor %02X read 0x%X", entry.device, entry.reg);
      break;
    case Entry::kWait:
      std::snprintf(text, sizeof(text), "wait %u ms", entry.value);
      break;
  }
  return out << text;
}

std::vector<LegacyFx2Camera::Request> LegacyFx2Camera::RequestsOf(uint8_t request) const {
  std::vector<Request> out;
  for (const Request& r : requests()) {
    // The type test keeps out standard interface requests, whose codes belong to a different set
    // from the vendor ones.
    if (r.request == request && (r.type == kTypeOut || r.type == kTypeIn)) out.push_back(r);
  }
  return out;
}

std::vector<std::vector<uint8_t>> LegacyFx2Camera::load_blocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return blocks_;
}

uint8_t LegacyFx2Camera::load_endpoint_used() const {
  std::lock_guard<std::mutex> guard(lock_);
  return load_endpoint_used_;
}

std::vector<uint8_t> LegacyFx2Camera::ram() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ram_;
}

bool LegacyFx2Camera::fpga_configured() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fpga_configured_;
}

uint8_t LegacyFx2Camera::alt_setting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return alt_;
}

std::vector<uint8_t> LegacyFx2Camera::alt_selections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return alt_selections_;
}

// Unlike a 0xB3 write, this leaves a running sequence in place, and 0xB4 reads go on answering
// from it.
void LegacyFx2Camera::SetRegister(uint8_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  registers_[reg] = value;
}

// Gives the stored value only: it neither looks at a sequence nor advances one, and for register 0
// it does not give the FPGA's identification.
uint16_t LegacyFx2Camera::Register(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registers_.find(reg);
  return it == registers_.end() ? 0 : it->second;
}

// The sequence lies over the stored register value, which stays as it was and is read again once
// the sequence ends. Setting a new list starts from its first value.
void LegacyFx2Camera::SetRegisterSequence(uint8_t reg, std::vector<uint16_t> values) {
  std::lock_guard<std::mutex> guard(lock_);
  if (values.empty()) {
    sequences_.erase(reg);
  } else {
    sequences_[reg] = Sequence{std::move(values), 0};
  }
}

void LegacyFx2Camera::SetTemperature(double celsius) {
  // 25.5 degrees is 408 sixteenths (0x198), stored as 0x1980; -10 is -160, masked to 0xF60 and
  // stored as 0xF600. The clamp limits the range to -128 through 127.9375, since 128 would
  // otherwise wrap round to -128.
  const long sixteenths = std::clamp(std::lround(celsius * 16.0), -2048L, 2047L);
  const uint16_t word = static_cast<uint16_t>((sixteenths & 0xFFF) << 4);
  std::lock_guard<std::mutex> guard(lock_);
  i2c_words_[static_cast<uint32_t>(kTemperatureDevice) << 16 | 0] = word;
  i2c_words_[static_cast<uint32_t>(kTemperatureDevice) << 16 | 1] = 0x1026;
}

void LegacyFx2Camera::SetEeprom(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // Bytes that would fall past the end are dropped without a violation.
  for (size_t i = 0; i < bytes.size() && address + i < eeprom_.size(); ++i) {
    eeprom_[address + i] = bytes[i];
  }
}

// Returns fewer than count bytes when the range runs past the end, and none when it starts there.
std::vector<uint8_t> LegacyFx2Camera::Eeprom(uint32_t address, size_t count) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count && address + i < eeprom_.size(); ++i) out.push_back(eeprom_[address + i]);
  return out;
}

void LegacyFx2Camera::SetI2cWord(uint8_t device, uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  i2c_words_[static_cast<uint32_t>(device) << 16 | reg] = value;
}

uint16_t LegacyFx2Camera::I2cWord(uint8_t device, uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = i2c_words_.find(static_cast<uint32_t>(device) << 16 | reg);
  return it == i2c_words_.end() ? 0 : it->second;
}

std::vector<std::string> LegacyFx2Camera::violations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return violations_;
}

// Each request loads the pointer before taking lock_, hence the atomic. The camera does not own
// the point, which must outlive its use here.
void LegacyFx2Camera::SetFailurePoint(AccessFailurePoint* point) { failure_point_.store(point); }

void LegacyFx2Camera::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  char key[48];
  for (const auto& [reg, value] : registers_) {
    s[StateKey("lfx2:reg:", reg, 2)] = value;
  }
  for (const auto& [reg, sequence] : sequences_) {
    std::snprintf(key, sizeof(key), "lfx2:reg:0x%02X:reads", static_cast<unsigned>(reg));
    // This is the index of the next answer, which stays on the last value once reached: for three
    // values it never exceeds 2.
    s[key] = sequence.next;
  }
  for (const auto& [at, value] : i2c_words_) {
    // Splits the map key again: 0x00490000 is register 0 of device 0x49.
    const unsigned device = at >> 16;
    const unsigned reg = at & 0xFFFF;
    if (device == kTemperatureDevice && reg == 0) {
      std::snprintf(key, sizeof(key), "lfx2:i2c:%02X:temperature", device);
    } else {
      std::snprintf(key, sizeof(key), "lfx2:i2c:%02X:0x%04X", device, reg);
    }
    s[key] = value;
  }
  PutEepromWords(&s, "lfx2:eeprom:", eeprom_);
  s["lfx2:alt_setting"] = alt_;
  s["lfx2:fpga_configured"] = fpga_configured_ ? 1 : 0;
  s["lfx2:fpga:loaded_bytes"] = loaded_bytes_;
  if (ram_written_) {
    // FNV-1a over the RAM.
    uint64_t h = 0xCBF29CE484222325ull;
    for (const uint8_t b : ram_) {
      h ^= b;
      h *= 0x100000001B3ull;
    }
    s["lfx2:ram:digest"] = h;
  }
  s["lfx2:ram_written"] = ram_written_ ? 1 : 0;
  s["lfx2:cpu_held"] = cpu_held_ ? 1 : 0;
  // ComeBack changes this option, so it tells whether firmware runs now, not how the camera was
  // built.
  s["lfx2:firmware"] = options_.firmware ? 1 : 0;
  s["lfx2:left_bus"] = left_bus_ ? 1 : 0;
  s["lfx2:came_back"] = came_back_ ? 1 : 0;
  s["lfx2:resets"] = static_cast<uint64_t>(resets_);
}

// The source stays tied to the device present at the first call. When a firmware upload is
// planned, make that call after the camera has come back.
LegacyFrameSource& LegacyFx2Camera::frame_source() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!frame_source_) frame_source_ = std::make_unique<LegacyFrameSource>(bus_, device_, 0x82);
  return *frame_source_;
}

}  // namespace fakehw
