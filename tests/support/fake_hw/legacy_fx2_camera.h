// A legacy USB 2.0 camera on the kit's USB device model: an FX2 USB
// controller in front of an FPGA, answering vendor control requests.
//
// What the camera models:
// - without its firmware it is an FX2 (0x04B4:0x8613, an even bcdDevice or
//   0xA001) whose RAM is written with 0xA0; the CPU control register 0xE600
//   holds the CPU (1) or runs it (0). When the CPU starts with firmware in
//   its RAM the device drops off the bus and comes back on the same port
//   with a new address as a camera (0x3A5C:0xA003) with an odd bcdDevice:
//   at once, or after a delay on a virtual clock, or never;
// - camera registers (0xB3 writes, 0xB4 reads of two bytes, low byte
//   first); register 0 reads the FPGA's identification bytes (0xDA, 0xDE
//   unless told otherwise) once the FPGA is configured, else 0, 0. The FPGA
//   becomes configured when the whole bitstream (a set number of bytes) has
//   arrived on the bulk OUT endpoint while alternate setting 0 is selected;
// - FX2 registers (0xB5, 0xB6: 0xE678 bit 4 tells a 16384-byte EEPROM) and
//   special-function registers (0xB7), recorded;
// - I2C: the configuration EEPROM of 2048 bytes (eight blocks of 256 bytes
//   at devices 0x50..0x57, one address byte: byte (device - 0x50) x 256 +
//   wIndex; device 0x50 also takes the whole address in wIndex) or 16384
//   bytes (device 0x51, two address bytes high first, read with 0xB9 and
//   wIndex high byte first), and 16-bit words of the other devices (0x10,
//   0x48, the temperature sensor 0x49), read two bytes high first;
// - the firmware's reset request (0xFF out): the controller resets at once
//   and the request never completes (an error for the host); the camera is
//   as it was afterwards;
// - interface 0 with alternate settings 0, 3 and 4, answered to the standard
//   GET_INTERFACE and SET_INTERFACE requests; alternate setting 0 holds the
//   endpoints of the load (a bulk OUT endpoint by default).
// Every request is recorded (with the clock's time when the camera has a
// clock); Traffic() reads the camera register and I2C word requests among
// them as a list of writes, reads and pauses.
// Requests the camera does not know, or that break its rules (the small
// EEPROM addressed as the large one and the other way round, an EEPROM
// access past its end, bulk data outside alternate setting 0), stall and
// are recorded as violations.
//
// The camera's failure point (SetFailurePoint, access_failure_point.h):
// every request the host sends enters the camera there as one legacy
// request: a control transfer (vendor requests, GET_INTERFACE and the
// selection of an alternate setting, the FX2's RAM and CPU requests) or a
// bulk transfer on the load endpoint. A request the point fails is recorded
// as any other, runs nothing and stalls (LIBUSB_ERROR_PIPE; a bulk transfer
// takes no byte).
//
// Its state (AddState, under "lfx2:"): "reg:0x<r>" (the camera registers),
// "reg:0x<r>:reads" (the place the reads reached in a register's value
// sequence), "i2c:<device>:0x<r>" (the I2C words; the temperature sensor's
// register 0 as "i2c:49:temperature"), "eeprom:0x<a>" (each 4-byte group
// that is not erased, as 1 << 32 | its little-endian word, so that a group
// of zeros shows too), "alt_setting", "fpga_configured", "fpga:loaded_bytes"
// (the load so far), "ram:digest" (the FX2's RAM, once written),
// "ram_written", "cpu_held", "firmware" (it runs its firmware), "left_bus",
// "came_back" and "resets" (the reset requests taken). The request log, the
// load blocks and the planned failures are left out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/legacy_frame_source.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

class VirtualClock;

class LegacyFx2Camera {
 public:
  static constexpr uint16_t kCameraVendor = 0x3A5C;
  static constexpr uint16_t kCameraProduct = 0xA003;
  static constexpr uint16_t kFx2Vendor = 0x04B4;
  static constexpr uint16_t kFx2Product = 0x8613;
  static constexpr size_t kRamSize = 16384;
  static constexpr uint8_t kTemperatureDevice = 0x49;

  struct Endpoint {
    uint8_t address;
    uint8_t attributes;  // low two bits: the transfer type
  };

  struct Options {
    uint8_t bus = 1;
    uint8_t address = 1;
    std::vector<uint8_t> ports = {1};
    // Runs its firmware (a camera); else a bare FX2 waiting for it.
    bool firmware = true;
    uint16_t bcd_device = 0x0003;
    // The identity with which it comes back after a firmware upload.
    uint16_t bcd_after_upload = 0x0003;
    // Comes back after the upload: never, at once (no clock), or this long
    // after the CPU starts on the clock.
    bool returns = true;
    VirtualClock* clock = nullptr;
    uint32_t returns_after_ms = 0;
    bool fpga_configured = false;
    std::array<uint8_t, 2> fpga_id = {0xDA, 0xDE};
    // Bytes on the load endpoint that configure the FPGA (0: never).
    size_t bitstream_bytes = 0;
    uint32_t eeprom_size = 2048;
    // Endpoints of alternate setting 0 (3 and 4 have one isochronous IN).
    std::vector<Endpoint> load_endpoints = {{0x02, LIBUSB_TRANSFER_TYPE_BULK},
                                            {0x86, LIBUSB_TRANSFER_TYPE_BULK}};
    uint8_t alt_setting = 0;
    // A configuration descriptor is offered.
    bool configuration_descriptor = true;
  };

  // One vendor or interface request as the camera received it.
  struct Request {
    uint8_t type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;  // the bytes sent (host to device)
    uint32_t at_ms = 0;         // the clock's time when it arrived (0 without a clock)
  };

  // One step of the register traffic: a camera register write or read, a
  // 16-bit I2C word written to or read from a device other than the EEPROM
  // (register addresses of device 0x10 are 16 bits), or a pause: the time the
  // clock moved on between two of these requests.
  struct TrafficEntry {
    enum Kind : uint8_t { kCameraWrite, kCameraRead, kSensorWrite, kSensorRead, kWait };
    Kind kind = kCameraWrite;
    uint8_t device = 0;  // sensor entries
    uint16_t reg = 0;
    uint32_t value = 0;  // writes: the value; waits: milliseconds
    bool operator==(const TrafficEntry&) const = default;

    static TrafficEntry CameraWrite(uint8_t reg, uint16_t value) {
      return {kCameraWrite, 0, reg, value};
    }
    static TrafficEntry CameraRead(uint8_t reg) { return {kCameraRead, 0, reg, 0}; }
    static TrafficEntry SensorWrite(uint8_t device, uint16_t reg, uint16_t value) {
      return {kSensorWrite, device, reg, value};
    }
    static TrafficEntry SensorRead(uint8_t device, uint16_t reg) {
      return {kSensorRead, device, reg, 0};
    }
    static TrafficEntry Wait(uint32_t ms) { return {kWait, 0, 0, ms}; }
  };

  LegacyFx2Camera(UsbBus* bus, Options options);
  ~LegacyFx2Camera();
  LegacyFx2Camera(const LegacyFx2Camera&) = delete;
  LegacyFx2Camera& operator=(const LegacyFx2Camera&) = delete;

  // The device now on the bus (a new one after the renumeration).
  UsbDevice* device() const;
  uint16_t bus_address() const;
  // The device left the bus after its firmware started, and came back.
  bool left_bus() const;
  bool came_back() const;
  // Reset requests (0xFF out) the camera took.
  int resets() const;

  // Matching requests stall (the request is still recorded).
  void FailWhen(std::function<bool(const Request&)> predicate);
  // Requests stall no more: every FailWhen before is forgotten.
  void ClearFailures();

  std::vector<Request> requests() const;
  size_t request_count() const;
  // The register traffic of the requests from index `from` on, in order
  // (pauses only when the camera has a clock).
  std::vector<TrafficEntry> Traffic(size_t from = 0) const;
  // The requests with that code, in order.
  std::vector<Request> RequestsOf(uint8_t request) const;
  // Every bulk transfer on the load endpoint, in order.
  std::vector<std::vector<uint8_t>> load_blocks() const;
  uint8_t load_endpoint_used() const;
  std::vector<uint8_t> ram() const;
  bool fpga_configured() const;
  uint8_t alt_setting() const;
  // SET_INTERFACE values, in order.
  std::vector<uint8_t> alt_selections() const;

  void SetRegister(uint8_t reg, uint16_t value);
  uint16_t Register(uint8_t reg) const;
  // Successive 0xB4 reads of the register answer these values in turn, the
  // last one repeating (a busy bit that clears after some reads, or never);
  // a 0xB3 write to the register ends the sequence. An empty list ends it.
  void SetRegisterSequence(uint8_t reg, std::vector<uint16_t> values);
  // The temperature sensor at device 0x49: register 0 holds the temperature
  // in 1/16 degC as 12-bit two's complement, left-aligned (value << 4);
  // register 1 (its identification) reads 0x1026.
  void SetTemperature(double celsius);
  void SetEeprom(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> Eeprom(uint32_t address, size_t count) const;
  void SetI2cWord(uint8_t device, uint16_t reg, uint16_t value);
  uint16_t I2cWord(uint8_t device, uint16_t reg) const;
  std::vector<std::string> violations() const;

  // The point every request of the host enters the camera through (see
  // the top); null (the default) counts and fails nothing.
  void SetFailurePoint(AccessFailurePoint* point);
  // What the camera holds now (see the top), under the camera's lock.
  void AddState(DeviceState* state) const;

  // The image stream on endpoint 0x82 (made at the first call; on the device now on the bus).
  LegacyFrameSource& frame_source();

 private:
  void Attach(uint8_t address, uint16_t vendor, uint16_t product, uint16_t bcd);
  int OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length);
  int OnBulkOut(uint8_t endpoint, const uint8_t* data, int length, int* transferred);
  int Vendor(const Request& r, uint8_t* data, uint16_t length);
  void StartCpu();
  void ComeBack();
  void Violation(std::string text);
  std::vector<uint8_t> ConfigurationDescriptor() const;

  UsbBus* bus_;
  Options options_;
  UsbDevice* device_ = nullptr;
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::vector<std::function<bool(const Request&)>> failures_;
  std::vector<std::vector<uint8_t>> blocks_;
  uint8_t load_endpoint_used_ = 0;
  size_t loaded_bytes_ = 0;
  std::vector<uint8_t> ram_;
  bool ram_written_ = false;
  bool cpu_held_ = false;
  bool fpga_configured_ = false;
  uint8_t alt_ = 0;
  std::vector<uint8_t> alt_selections_;
  std::map<uint8_t, uint16_t> registers_;
  struct Sequence {
    std::vector<uint16_t> values;
    size_t next = 0;
  };
  std::map<uint8_t, Sequence> sequences_;
  std::vector<uint8_t> eeprom_;
  std::map<uint32_t, uint16_t> i2c_words_;  // device << 16 | register
  std::vector<std::string> violations_;
  bool left_bus_ = false;
  bool came_back_ = false;
  int resets_ = 0;
  int listener_ = 0;
  std::atomic<AccessFailurePoint*> failure_point_{nullptr};
  // Declared last: its producer stops before the rest of the camera goes.
  std::unique_ptr<LegacyFrameSource> frame_source_;
};

// Readable test failure messages.
std::ostream& operator<<(std::ostream& out, const LegacyFx2Camera::TrafficEntry& entry);

}  // namespace fakehw
