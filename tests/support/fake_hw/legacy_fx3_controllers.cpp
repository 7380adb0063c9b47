// The FX3 boot loader and the second controllers of the kit's legacy USB 3.0
// camera (see the header).
#include "tests/support/fake_hw/legacy_fx3_controllers.h"

#include <algorithm>
#include <cstring>

#include "tests/support/fake_hw/legacy_usb3_wire.h"

namespace fakehw {

namespace {

using usb3wire::Get16;
using usb3wire::Get32;

// A configuration with one interface and no endpoints.
std::vector<uint8_t> ControlOnlyConfiguration() {
  // The total length 18 covers the two 9-byte descriptors here, so it must grow with any
  // descriptor added.
  return {9, LIBUSB_DT_CONFIG, 18, 0, 1, 1, 0, 0x80, 50,
          9, LIBUSB_DT_INTERFACE, 0, 0, 0, 0xFF, 0, 0, 0};
}

// STM32F4xx sectors: four of 16 KiB, one of 64 KiB, seven of 128 KiB.
bool Stm32Sector(uint32_t sector, uint32_t* offset, uint32_t* size) {
  // The sectors lie end to end: sector 5 starts at 0x20000, and sector 11 at 0x20000 + 6 * 0x20000
  // = 0xE0000, ending at 0x100000, which is kStm32Size.
  if (sector < 4) {
    *offset = sector * 0x4000;
    *size = 0x4000;
  } else if (sector == 4) {
    *offset = 0x10000;
    *size = 0x10000;
  } else if (sector < 12) {
    *offset = 0x20000 + (sector - 5) * 0x20000;
    *size = 0x20000;
  } else {
    // Both outputs stay untouched for a sector past 11.
    return false;
  }
  return true;
}

// The erase unit of the C8051 flash, and the granularity of the page_erased_in_write_ flags.
constexpr uint32_t kC51Page = 512;

}  // namespace

// ---- the boot loader ----

Fx3BootLoader::Fx3BootLoader(UsbBus* bus, Options options)
    : bus_(bus), options_(std::move(options)) {
  device_ = bus_->Add(options_.bus, options_.address, kVendor, kProduct, options_.ports);
  device_->speed = LIBUSB_SPEED_HIGH;
  device_->configurations[0] = ControlOnlyConfiguration();
  // The handler captures this, so the boot loader must outlive the transfers made to its device.
  device_->OnControl([this](uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t* data, uint16_t length) {
    return OnControl(type, request, value, index, data, length);
  });
}

// Bus number in the high byte, device address in the low one: bus 1, address 5 gives 0x0105. It
// takes the bus lock rather than lock_ because the fields read belong to the bus's device.
uint16_t Fx3BootLoader::bus_address() const {
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  return static_cast<uint16_t>(device_->bus << 8 | device_->address);
}

std::vector<Fx3BootLoader::RamWrite> Fx3BootLoader::writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

std::vector<uint32_t> Fx3BootLoader::starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return starts_;
}

// The RAM is a sparse map of single bytes, so a range may span written and unwritten cells; the
// latter keep the 0 that out was filled with.
std::vector<uint8_t> Fx3BootLoader::Ram(uint32_t address, size_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out(length, 0);
  for (size_t i = 0; i < length; ++i) {
    auto it = ram_.find(static_cast<uint32_t>(address + i));
    if (it != ram_.end()) out[i] = it->second;
  }
  return out;
}

// The boot loader keeps ownership; the pointer is good only as long as this object lives.
LegacyUsb3Camera* Fx3BootLoader::camera() const {
  std::lock_guard<std::mutex> guard(lock_);
  return camera_.get();
}

// Reads ram_ without locking: OnControl calls it with lock_ held, and that mutex is not recursive.
bool Fx3BootLoader::ImageInRam(uint32_t entry) const {
  return usb3wire::ImageInRam(options_.expected_image, ram_, entry);
}

int Fx3BootLoader::OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                             uint8_t* data, uint16_t length) {
  uint32_t address = 0;
  if (!usb3wire::RamRequest(type, request, value, index, &address)) return LIBUSB_ERROR_PIPE;
  std::lock_guard<std::mutex> guard(lock_);
  // Once the camera is up the boot loader has left the bus, so a late request gets the error of a
  // vanished device.
  if (camera_ != nullptr) return LIBUSB_ERROR_NO_DEVICE;
  // Only requests with data count. With fail_write 3, writes 1 and 2 are stored, the third fails
  // and leaves neither RAM nor log changed, and a fourth would pass again. With 0 nothing fails,
  // since the count is already 1 at the first comparison.
  if (length > 0 && ++write_count_ == options_.fail_write) {
    if (!options_.remove_at_failure) return LIBUSB_ERROR_PIPE;
    bus_->Remove(device_);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  if (length > 0) {
    writes_.push_back({address, std::vector<uint8_t>(data, data + length)});
    for (uint16_t i = 0; i < length; ++i) ram_[address + i] = data[i];
    return length;
  }
  // Each start is logged, also one whose address or RAM contents do not bring up the camera; that
  // one still returns success below.
  starts_.push_back(address);
  if (ImageInRam(address)) {
    // The firmware runs: the boot loader leaves and the camera arrives.
    bus_->Remove(device_);
    LegacyUsb3Camera::Options camera = options_.camera;
    camera.bus = options_.bus;
    // Keeps the new address within 1 to 250: 1 becomes 2, 249 becomes 250, and 250 wraps to 1. The
    // bus and address set in options_.camera are overridden.
    camera.address = static_cast<uint8_t>(options_.address % 250 + 1);
    camera_ = std::make_unique<LegacyUsb3Camera>(bus_, camera);
  }
  return 0;
}

// ---- the second controllers ----

Fx3Controllers::Fx3Controllers(UsbBus* bus, LegacyUsb3Camera* camera, Options options)
    : bus_(bus), camera_(camera), options_(options) {
  // Erased flash reads 0xFF, so all memories start blank and can be programmed at once.
  stm32_.assign(kStm32Size, 0xFF);
  c51_flash_.assign(kC51FlashSize, 0xFF);
  c51_eeprom_.assign(kC51EepromSize, 0xFF);
  // One flag for each page: 0x10000 / 512 = 128.
  page_erased_in_write_.assign(kC51FlashSize / kC51Page, false);
  // Attaching comes last, because from here on the camera may call Apply, which needs the memories
  // sized.
  camera_->AttachControllers(this);
}

// Detaches so that the camera does not call into a destroyed object.
Fx3Controllers::~Fx3Controllers() { camera_->AttachControllers(nullptr); }

// FailAt(3, 2) lets two requests pass, fails the third and fourth, and passes the fifth. A
// negative count is never used up, so failures go on until the next FailAt.
void Fx3Controllers::FailAt(int nth, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  fail_at_ = nth;
  fail_count_ = nth > 0 ? count : 0;
}

void Fx3Controllers::RemoveAt(int nth) {
  std::lock_guard<std::mutex> guard(lock_);
  remove_at_ = nth;
}

// Takes an absolute address: the whole range must lie within 0x08000000 to 0x080FFFFF, and
// 0x08004000 reads from offset 0x4000.
std::vector<uint8_t> Fx3Controllers::Stm32(uint32_t address, size_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t at = address - kStm32Base;
  return std::vector<uint8_t>(stm32_.begin() + at, stm32_.begin() + at + length);
}

// Sets the contents directly: the need for an erased cell, the cursor and the logs are all
// bypassed. The range must fit in the memory.
void Fx3Controllers::PutStm32(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  std::copy(bytes.begin(), bytes.end(), stm32_.begin() + (address - kStm32Base));
}

std::vector<uint8_t> Fx3Controllers::C51Flash(uint32_t address, size_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<uint8_t>(c51_flash_.begin() + address, c51_flash_.begin() + address + length);
}

// Like PutStm32 it ignores the programming rules, but the address is the plain offset into the
// flash.
void Fx3Controllers::PutC51Flash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  std::copy(bytes.begin(), bytes.end(), c51_flash_.begin() + address);
}

std::vector<uint8_t> Fx3Controllers::C51Eeprom(uint32_t address, size_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<uint8_t>(c51_eeprom_.begin() + address,
                              c51_eeprom_.begin() + address + length);
}

void Fx3Controllers::PutC51Eeprom(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  std::copy(bytes.begin(), bytes.end(), c51_eeprom_.begin() + address);
}

// The memories, the logs, the planned faults and the recorded reset levels are kept. An unfinished
// two-packet send and unread answer bytes are lost, and the host must send 0xEA again before it
// programs.
void Fx3Controllers::PowerOn() {
  std::lock_guard<std::mutex> guard(lock_);
  interface_started_ = false;
  cursor_ = 0;
  header_address_ = 0;
  first_part_.clear();
  first_pending_ = false;
  answer_queue_.clear();
  silent_ = false;
  written_since_end_ = 0;
  std::fill(page_erased_in_write_.begin(), page_erased_in_write_.end(), false);
}

std::vector<uint8_t> Fx3Controllers::reset_levels() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reset_levels_;
}

std::vector<Fx3Controllers::ChannelPacket> Fx3Controllers::packets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return packets_;
}

std::vector<Fx3Controllers::LoaderRequest> Fx3Controllers::loader_requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::vector<uint32_t> Fx3Controllers::erased_sectors() const {
  std::lock_guard<std::mutex> guard(lock_);
  return erased_;
}

std::vector<std::string> Fx3Controllers::violations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return violations_;
}

// The result counts as success or failure only with handled true; true with handled false passes
// the request on to the camera. Both fault countdowns run before the request is looked at, so
// requests meant for the camera count too.
bool Fx3Controllers::Apply(const LegacyUsb3Camera::Command& c, std::vector<uint8_t>* answer,
                           bool* handled, bool* silent) {
  std::lock_guard<std::mutex> guard(lock_);
  *handled = false;
  // Removal is checked before failure: when both fall on the same request, the camera leaves the
  // bus.
  if (remove_at_ > 0 && --remove_at_ == 0) {
    bus_->Remove(camera_->device());
    *handled = true;
    *silent = true;
    return true;
  }
  // Counts down to 1, where the failures begin; fail_at_ then stays at 1 until fail_count_ runs
  // out.
  if (fail_at_ > 1) {
    --fail_at_;
  } else if (fail_at_ == 1 && fail_count_ != 0) {
    if (fail_count_ > 0 && --fail_count_ == 0) fail_at_ = 0;
    *handled = true;
    return false;
  }
  switch (c.request) {
    case 0xEA:
    case 0xEB:
    case 0xEC:
    case 0xEE:
    case 0xF3:
      if (options_.second == Second::kNone) return true;  // left to the camera
      *handled = true;
      return Program(c, answer);
    case 0xE4:
      // The camera keeps its own copy of the header as well.
      if (options_.second != Second::kNone && c.data.size() == 8) {
        header_address_ = Get32(c.data.data());
        cursor_ = header_address_;
      }
      return true;
    case 0x91:
      if (options_.loader == Loader::kNone) return true;
      *handled = true;
      return Channel(c, answer);
    default:
      return true;
  }
}

void Fx3Controllers::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  s["fx3c:stm32:digest"] = usb3wire::Digest(stm32_);
  s["fx3c:c51_flash:digest"] = usb3wire::Digest(c51_flash_);
  s["fx3c:c51_eeprom:digest"] = usb3wire::Digest(c51_eeprom_);
  s["fx3c:interface_started"] = interface_started_ ? 1 : 0;
  s["fx3c:address"] = cursor_;
  s["fx3c:header_address"] = header_address_;
  // The value 0 stands both for a reset line set to 0 and for one never set.
  s["fx3c:stm32_reset"] = reset_levels_.empty() ? 0 : reset_levels_.back();
  // first_part_ keeps its old bytes after the second packet has used them, so the flag decides
  // whether they still count as state.
  s["fx3c:first_part_latch"] = first_pending_ ? usb3wire::Digest(first_part_) : 0;
  s["fx3c:answer_latch"] = usb3wire::Digest(answer_queue_);
  s["fx3c:silent"] = silent_ ? 1 : 0;
  s["fx3c:written_since_end"] = written_since_end_;
}

// An STM32 address below the base wraps to a huge offset (0 gives 0xF8000000), which the range
// check in Program then refuses.
uint32_t Fx3Controllers::Offset(uint32_t address) const {
  return options_.second == Second::kStm32 ? address - kStm32Base : address;
}

// Any choice but the STM32 yields the C8051 flash; Apply has already turned away Second::kNone.
std::vector<uint8_t>* Fx3Controllers::Memory() {
  return options_.second == Second::kStm32 ? &stm32_ : &c51_flash_;
}

// Serves 0xEA, 0xEB, 0xEC, 0xEE and 0xF3. The order of the checks matters: the interface start and
// the reset line work at any time, all others need the start first.
bool Fx3Controllers::Program(const LegacyUsb3Camera::Command& c, std::vector<uint8_t>* answer) {
  // Direction 1 is a transfer to the host, whose length is the number of bytes to answer.
  const size_t asked = c.direction == 1 ? c.data_length : 0;
  if (c.request == 0xEA) {
    interface_started_ = true;
    answer->assign(asked, 0);
    return true;
  }
  if (c.request == 0xF3) {
    if (options_.second != Second::kStm32 || c.data.size() != 1) return false;
    reset_levels_.push_back(c.data[0]);
    return true;
  }
  if (!interface_started_) {
    violations_.push_back("programming request before the interface start");
    return false;
  }
  std::vector<uint8_t>& memory = *Memory();
  // The erase target comes from the last 0xE4 header, not from the cursor, so reads and writes in
  // between do not shift it.
  if (c.request == 0xEE) {
    uint32_t offset = 0;
    uint32_t size = 0;
    // For the STM32 the header holds a sector number from 0 to 11. For the C8051 it holds a byte
    // address that must be a multiple of 512: 0x0600 erases 0x0600 to 0x07FF.
    if (options_.second == Second::kStm32) {
      if (!Stm32Sector(header_address_, &offset, &size)) return false;
    } else {
      if (header_address_ % kC51Page != 0 || header_address_ >= memory.size()) return false;
      offset = header_address_;
      size = kC51Page;
    }
    std::fill(memory.begin() + offset, memory.begin() + offset + size, 0xFF);
    erased_.push_back(header_address_);
    return true;
  }
  const uint32_t at = Offset(cursor_);
  const size_t n = c.request == 0xEB ? c.data.size() : asked;
  // Comparing n with the room left, instead of adding it to the offset, cannot overflow.
  if (at > memory.size() || n > memory.size() - at) return false;
  if (c.request == 0xEC) {
    answer->assign(memory.begin() + at, memory.begin() + at + n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      // Programming only clears bits.
      if ((c.data[i] & ~memory[at + i]) != 0) {
        violations_.push_back("programming over a cell that is not erased");
        return false;
      }
    }
    // Stored only after every byte passed, so a refused write changes nothing and leaves the
    // cursor where it was.
    for (size_t i = 0; i < n; ++i) memory[at + i] = c.data[i];
  }
  // Reads and writes share the cursor, so a long transfer can continue over several requests after
  // a single 0xE4.
  cursor_ += static_cast<uint32_t>(n);
  return true;
}

// Keeps the length field and the size of the data really received apart; Channel checks both and
// takes the field as the number of bytes a read asks for.
Fx3Controllers::ChannelPacket Fx3Controllers::ParseChannelPacket(const std::vector<uint8_t>& d) {
  ChannelPacket p;
  p.command = Get16(&d[0]);
  p.phase = Get16(&d[2]);
  p.length = Get16(&d[4]);
  p.data_size = d.size() - 6;
  return p;
}

// Bytes 1 to 3 are skipped here; LoaderRequestDone compares them itself.
Fx3Controllers::LoaderRequest Fx3Controllers::ParseLoaderRequest(
    const std::vector<uint8_t>& payload) {
  LoaderRequest r;
  r.op = payload[0];
  r.length = Get16(&payload[4]);
  r.address = Get16(&payload[6]);
  r.data.assign(payload.begin() + 8, payload.end());
  return r;
}

// A send ends in LoaderRequestDone, which fills answer_queue_; a read, which is a separate packet,
// takes bytes from that queue.
bool Fx3Controllers::Channel(const LegacyUsb3Camera::Command& c, std::vector<uint8_t>* answer) {
  const std::vector<uint8_t>& d = c.data;
  if (d.size() < 6) {
    violations_.push_back("channel packet shorter than its header");
    return false;
  }
  const ChannelPacket p = ParseChannelPacket(d);
  packets_.push_back(p);
  const size_t part = camera_->device()->speed == LIBUSB_SPEED_SUPER ? 944 : 432;
  // Recorded as a violation, but the packet is still processed; so is an empty send below.
  if (p.data_size > part || p.length > part) violations_.push_back("channel packet over a part");
  if (p.phase != 1 && p.phase != 2 && p.phase != 3) {
    violations_.push_back("unknown channel phase");
    return false;
  }
  if (p.command == 0) {
    if (p.phase != 3 && p.data_size == 0) violations_.push_back("send without data");
    if (p.phase == 1) {
      // Held until phase 2 arrives; another phase 1 replaces it.
      first_part_.assign(d.begin() + 6, d.end());
      first_pending_ = true;
      return true;
    }
    std::vector<uint8_t> payload;
    // A 512-byte flash write has a payload of 520 bytes with its header. It fits one packet at
    // SuperSpeed, but at lower speeds it goes as 432 and 88 bytes, joined here.
    if (p.phase == 2) {
      if (!first_pending_) {
        violations_.push_back("second packet without a first");
        return false;
      }
      payload = first_part_;
      first_pending_ = false;
    }
    payload.insert(payload.end(), d.begin() + 6, d.end());
    return LoaderRequestDone(payload);
  }
  if (p.command != 1) return false;
  if (silent_) return false;
  // A read may return less than asked, and the rest waits: of 512 queued bytes, two reads of 432
  // get 432 and then 80. An empty queue gives an empty answer and still succeeds.
  const size_t n = std::min<size_t>(p.length, answer_queue_.size());
  answer->assign(answer_queue_.begin(), answer_queue_.begin() + static_cast<long>(n));
  answer_queue_.erase(answer_queue_.begin(), answer_queue_.begin() + static_cast<long>(n));
  return true;
}

bool Fx3Controllers::LoaderRequestDone(const std::vector<uint8_t>& payload) {
  // A new request drops what the host did not read.
  answer_queue_.clear();
  // Ends the silence after a probe, even when the new request turns out malformed.
  silent_ = false;
  if (payload.size() < 8) {
    violations_.push_back("boot-loader request shorter than its header");
    return false;
  }
  const LoaderRequest r = ParseLoaderRequest(payload);
  requests_.push_back(r);
  // Checked for the flash erase and the flash write only; the other requests ignore these bytes.
  const bool keyed = payload[1] == 0xA5 && payload[2] == 0xF1;
  switch (r.op) {
    case 0xFD:
      // The send itself succeeds with either loader; the old one shows only when the following
      // read fails.
      if (options_.loader == Loader::kOld) {
        silent_ = true;
      } else {
        answer_queue_.assign(16, 0x5A);
      }
      return true;
    case 0xF0:
      if (!keyed || payload[3] != 0x03 || r.data.size() != 3 || r.data[0] != 0x02) {
        violations_.push_back("malformed erase");
        return false;
      }
      std::fill(c51_flash_.begin(), c51_flash_.end(), 0xFF);
      answer_queue_.assign(1, 0);
      return true;
    case 0xF1: {
      if (!keyed || payload[3] != 0x01) {
        violations_.push_back("malformed flash write");
        return false;
      }
      // The end of a flash write. After 1000 bytes written, the queue gets 1000 bytes, or 100 with
      // end_answer_limit 100. The count and the page flags then start over, so the next write
      // erases its pages again.
      if (r.length == 0 && r.address == 0) {
        const uint32_t limit = options_.end_answer_limit < 0
                                   ? written_since_end_
                                   : std::min<uint32_t>(written_since_end_,
                                                        static_cast<uint32_t>(options_.end_answer_limit));
        answer_queue_.assign(limit, 0xA5);
        written_since_end_ = 0;
        std::fill(page_erased_in_write_.begin(), page_erased_in_write_.end(), false);
        return true;
      }
      // The sum is taken as size_t, so a 16-bit address near the top cannot wrap past the check.
      if (r.length != r.data.size() || r.length > 512 ||
          static_cast<size_t>(r.address) + r.length > c51_flash_.size()) {
        violations_.push_back("flash write of a wrong length");
        return false;
      }
      if (options_.loader == Loader::kNew) {
        // Subtracting 1 finds the page of the last byte: 32 bytes at 0x01F0 end at 0x020F and
        // touch pages 0 and 1, while 512 bytes at 0 touch page 0 only. The flags keep a later
        // write to the same page from wiping the earlier one. With the old loader the host must
        // erase first.
        for (uint32_t page = r.address / kC51Page; page <= (r.address + r.length - 1u) / kC51Page;
             ++page) {
          if (page_erased_in_write_[page]) continue;
          page_erased_in_write_[page] = true;
          std::fill(c51_flash_.begin() + page * kC51Page,
                    c51_flash_.begin() + (page + 1) * kC51Page, 0xFF);
        }
      }
      // Checks and stores byte by byte, so bytes before a refused one stay written, though
      // written_since_end_ is not raised.
      for (size_t i = 0; i < r.length; ++i) {
        if ((r.data[i] & ~c51_flash_[r.address + i]) != 0) {
          violations_.push_back("flash written over a cell that is not erased");
          return false;
        }
        c51_flash_[r.address + i] = r.data[i];
      }
      written_since_end_ += r.length;
      answer_queue_.assign(1, 0);
      return true;
    }
    case 0xF2:
    case 0xE0: {
      // Both reads share one path and differ only in the memory; the data waits in the queue for
      // the host's read packets.
      const std::vector<uint8_t>& memory = r.op == 0xF2 ? c51_flash_ : c51_eeprom_;
      if (r.length > 512 || static_cast<size_t>(r.address) + r.length > memory.size()) return false;
      answer_queue_.assign(memory.begin() + r.address, memory.begin() + r.address + r.length);
      return true;
    }
    case 0xE1:
      if (r.length != r.data.size() || r.length > 512 ||
          static_cast<size_t>(r.address) + r.length > c51_eeprom_.size()) {
        violations_.push_back("EEPROM write of a wrong length");
        return false;
      }
      // The EEPROM is simply overwritten: no erase is needed, and the bytes do not count towards
      // the flash write's end answer.
      std::copy(r.data.begin(), r.data.end(), c51_eeprom_.begin() + r.address);
      answer_queue_.assign(1, 0);
      return true;
    default:
      violations_.push_back("unknown boot-loader request");
      return false;
  }
}

}  // namespace fakehw
