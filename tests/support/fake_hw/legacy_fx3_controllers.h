// The controllers of a legacy USB 3.0 camera besides its FPGA, for the kit's
// legacy USB 3.0 camera, and the FX3 boot loader that such a camera is
// before its firmware runs.
//
// Fx3BootLoader: a device 0x04B4:0x00F3 with control transfers only. Vendor
// request 0xA0 out writes its data to RAM at wIndex << 16 | wValue; with no
// data it starts the FX3 at that address. When the RAM then holds every
// data record of the expected image and the address is its entry, the boot
// loader leaves the bus and a LegacyUsb3Camera comes in its place (at the
// next address); any other start leaves it a boot loader.
//
// Fx3Controllers, attached to a LegacyUsb3Camera:
// - the second controller's flash behind the programming interface: 0xEA
//   starts it (every other programming request fails before), 0xE4 sets the
//   address (8 bytes: address, word), 0xEB programs (only 1 to 0 bits; a
//   write that needs an erased cell fails), 0xEC reads, 0xEE erases: for an
//   STM32F4xx the sector named by the header (sectors 0-3 of 16 KiB, 4 of
//   64 KiB, 5-11 of 128 KiB from 0x08000000), for a C8051 through C2 the
//   512-byte page at the header's address; 0xF3 sets the STM32 reset line;
// - the C8051 boot loader behind the packet channel 0x91 (16-bit command 0
//   send or 1 read, phase 3 single or 1/2 first/second of two, length, then
//   data): flash erase, write (the end payload, length 0 and address 0,
//   answers the number of bytes written since the last end, in the read
//   queue), read, EEPROM write and read, and the probe. The old boot loader
//   is silent to the probe (its reads fail until the next send); the new
//   one answers it and erases each page the first time a write touches it.
// - fault injection: requests from the Nth from now fail, or the camera
//   leaves the bus at the Nth.
// The microcontroller command relay on 0x90 is the camera's own (command 16
// answers the 12-byte unique id). The requests reach the controllers inside
// the camera's own (its failure point counts them there).
//
// Fx3Controllers' state (AddState, under "fx3c:"; the camera adds it to its
// own): the digests of the memories "stm32:digest", "c51_flash:digest" and
// "c51_eeprom:digest", "interface_started", "address" (the programming
// cursor), "header_address", "stm32_reset" (the last level set), and the
// latches of the boot loader's channel "first_part_latch" (a digest of a
// first packet waiting for its second), "answer_latch" (a digest of the
// answer bytes waiting to be read), "silent" and "written_since_end". The
// logs and the planned faults are left out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

class Fx3BootLoader {
 public:
  static constexpr uint16_t kVendor = 0x04B4;
  static constexpr uint16_t kProduct = 0x00F3;

  struct Options {
    uint8_t bus = 1;
    uint8_t address = 1;
    std::vector<uint8_t> ports = {1};
    // The image whose start brings up the camera (FX3 boot format); empty:
    // no start does.
    std::vector<uint8_t> expected_image;
    // The camera that comes up (its address is the boot loader's next).
    LegacyUsb3Camera::Options camera;
    // The nth RAM write (1 the first) fails, or with remove_at_failure the
    // boot loader leaves the bus there.
    int fail_write = 0;
    bool remove_at_failure = false;
  };
  struct RamWrite {
    uint32_t address = 0;
    std::vector<uint8_t> data;
  };

  Fx3BootLoader(UsbBus* bus, Options options);
  Fx3BootLoader(const Fx3BootLoader&) = delete;
  Fx3BootLoader& operator=(const Fx3BootLoader&) = delete;

  UsbDevice* device() const { return device_; }
  uint16_t bus_address() const;
  std::vector<RamWrite> writes() const;
  std::vector<uint32_t> starts() const;
  // RAM bytes (0 where never written).
  std::vector<uint8_t> Ram(uint32_t address, size_t length) const;
  // The camera after a valid start, else null.
  LegacyUsb3Camera* camera() const;

 private:
  int OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length);
  bool ImageInRam(uint32_t entry) const;

  UsbBus* bus_;
  UsbDevice* device_;
  Options options_;
  mutable std::mutex lock_;
  std::map<uint32_t, uint8_t> ram_;
  std::vector<RamWrite> writes_;
  std::vector<uint32_t> starts_;
  int write_count_ = 0;
  std::unique_ptr<LegacyUsb3Camera> camera_;
};

class Fx3Controllers {
 public:
  enum class Second { kNone, kStm32, kC2 };
  enum class Loader { kNone, kOld, kNew };
  struct Options {
    Second second = Second::kNone;
    Loader loader = Loader::kNone;
    // Bytes the end of a flash write answers at most (-1: all written).
    int end_answer_limit = -1;
  };
  static constexpr uint32_t kStm32Base = 0x08000000;
  static constexpr uint32_t kStm32Size = 0x100000;
  static constexpr uint32_t kC51FlashSize = 0x10000;
  static constexpr uint32_t kC51EepromSize = 0x10000;

  // One channel packet as received.
  struct ChannelPacket {
    uint16_t command = 0;
    uint16_t phase = 0;
    uint16_t length = 0;
    size_t data_size = 0;
  };
  // One boot-loader request (a whole command-0 payload).
  struct LoaderRequest {
    uint8_t op = 0;
    uint16_t length = 0;
    uint16_t address = 0;
    std::vector<uint8_t> data;  // bytes after the 8-byte header
  };
  // The header of a channel packet of at least 6 bytes, and the request in
  // a command-0 payload of at least 8 bytes.
  static ChannelPacket ParseChannelPacket(const std::vector<uint8_t>& packet);
  static LoaderRequest ParseLoaderRequest(const std::vector<uint8_t>& payload);

  // Attaches itself to the camera on that bus (both must outlive it).
  Fx3Controllers(UsbBus* bus, LegacyUsb3Camera* camera, Options options);
  ~Fx3Controllers();
  Fx3Controllers(const Fx3Controllers&) = delete;
  Fx3Controllers& operator=(const Fx3Controllers&) = delete;

  // Called by the camera with its lock held: handled false leaves the
  // request to the camera.
  bool Apply(const LegacyUsb3Camera::Command& c, std::vector<uint8_t>* answer, bool* handled,
             bool* silent);

  // From the nth request from now (1 the next) count requests fail (-1:
  // every later one); 0 clears.
  void FailAt(int nth, int count = 1);
  // The camera leaves the bus at the nth request from now (no answer).
  void RemoveAt(int nth);

  std::vector<uint8_t> Stm32(uint32_t address, size_t length) const;
  void PutStm32(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> C51Flash(uint32_t address, size_t length) const;
  void PutC51Flash(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> C51Eeprom(uint32_t address, size_t length) const;
  void PutC51Eeprom(uint32_t address, const std::vector<uint8_t>& bytes);
  // The state (see the top), under the controllers' lock only.
  void AddState(DeviceState* state) const;
  // Power back on (called by the camera's PowerOn): the memories stay; the
  // programming interface, the boot loader's channel and its counters start
  // afresh.
  void PowerOn();
  std::vector<uint8_t> reset_levels() const;
  std::vector<ChannelPacket> packets() const;
  std::vector<LoaderRequest> loader_requests() const;
  std::vector<uint32_t> erased_sectors() const;
  std::vector<std::string> violations() const;

 private:
  bool Program(const LegacyUsb3Camera::Command& c, std::vector<uint8_t>* answer);
  bool Channel(const LegacyUsb3Camera::Command& c, std::vector<uint8_t>* answer);
  bool LoaderRequestDone(const std::vector<uint8_t>& payload);
  std::vector<uint8_t>* Memory();
  uint32_t Offset(uint32_t address) const;

  UsbBus* bus_;
  LegacyUsb3Camera* camera_;
  Options options_;
  mutable std::mutex lock_;
  int fail_at_ = 0;
  int fail_count_ = 0;
  int remove_at_ = 0;
  bool interface_started_ = false;
  uint32_t cursor_ = 0;
  uint32_t header_address_ = 0;
  std::vector<uint8_t> stm32_;
  std::vector<uint8_t> c51_flash_;
  std::vector<uint8_t> c51_eeprom_;
  std::vector<uint8_t> reset_levels_;
  std::vector<uint32_t> erased_;
  std::vector<ChannelPacket> packets_;
  std::vector<LoaderRequest> requests_;
  std::vector<std::string> violations_;
  std::vector<uint8_t> first_part_;  // phase 1 of a two-packet send
  bool first_pending_ = false;
  std::vector<uint8_t> answer_queue_;
  bool silent_ = false;
  uint32_t written_since_end_ = 0;
  std::vector<bool> page_erased_in_write_;
};

}  // namespace fakehw
