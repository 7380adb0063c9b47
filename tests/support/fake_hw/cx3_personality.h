// A camera whose sensor sits behind the CX3 MIPI bridge, on the kit's USB
// device model: the bridge's requests through the command responder, and a
// raw stream on 0x81 without leader or trailer.
//
// Bridge values (unit 1): the request number is the value's address. Every
// request the camera receives reaches the bridge (it is the responder's
// fall-back) and is kept in the request log, in order, with its value,
// index and data, refused ones too. A request that only reads (85, 119,
// 135, 136, 192, 241, 244, and any other that carries no data but asks for
// some) answers the stored value, little-endian, in the asked size; every
// other request stores its data bytes (up to four, little-endian) and
// answers success, whatever its code: the sensor files' parameter requests
// (80 to 83, 88, 97, 99, 106, 107, 140, 141, ...) have no further effect.
// 208 and 210 start the stream (210 the test pattern), 209 and 211 stop it.
// The bridge's firmware version (192) and feature flags (85) are set with
// SetFirmware.
//
// The sensor's I2C registers sit behind 180 (write) and 181 (read): the
// request value names the device (address << 8 | format), the index the
// register; the bytes are kept as written and a read answers them. A device
// with a chip attached (mipi_imx_chip.h) is the chip instead: a write stores
// its first byte in the chip's register (or is refused when the chip fails
// it), a read answers the chip's register. A device can be made silent
// (it does not answer): every transfer to it is answered failed and changes
// nothing.
//
// The AR2020CS cameras (sensor type 32) carry the sensor's register bank
// (ar2020cs_bank.h) at its device instead: 16-bit registers, two bytes a
// transfer, high byte first; a refused transfer is answered failed. A
// layout of sensor type 32 attaches a bank when none is attached yet.
//
// The ToF cameras carry a VCSEL illumination board on the same bus at
// device 0x90 (request value 0x9001, index = its one-byte register, two
// data bytes): the drive voltage code at 0x21 (the 16-bit big-endian value
// code x 16) and the board's configuration word at 0xD1. The bank keeps its
// writes like any other device's.
//
// A request can be set to fail: the n-th request of a code from then on is
// answered with the acknowledge's failed status, without data, and changes
// nothing (the bridge refused it).
//
// The stream: each frame is the sensor's header (embedded data with its
// signature and frame counter), the image and a footer, sent as bulk
// packets of the host's transfer size, the last one short (a zero-length
// packet when the frame fills its last packet). A frame is sent only when
// the host has submitted transfers for all its packets; otherwise it waits
// in the camera's frame memory while there is room, or is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/ar2020cs_bank.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

// What the bridge's firmware reports (requests 192, 85, 135 and 136).
// SAL_MIPI_CX3_InitializeCommon sets flag bit 0 itself for versions 310 to
// 326 and takes request 85's word as it is above 326.
struct Cx3BridgeOptions {
  uint32_t firmware_version = 0;
  uint32_t feature_flags = 0;
  uint32_t dma_buffer_size = 0;  // 135: read when flag bit 2 is set
  uint32_t metadata_length = 0;  // 136: likewise
};
// A firmware of that version: flag bit 0 above version 309, bit 2 (the
// metadata and DMA-buffer bit) when asked.
Cx3BridgeOptions Cx3Firmware(uint32_t version, bool metadata_bit = false);

// The image a CX3 camera's sensor sends with the set-up the host gives it at
// open (the model's full image in its power-up format), and the embedded
// data that travels with it.
struct Cx3SensorImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixel_format = 0;
  uint32_t storage_bits = 8;    // bits a pixel takes on the wire
  uint32_t header_lines = 0;    // embedded-data lines ahead of the image
  uint32_t footer_lines = 0;    // after it
  uint32_t counter_offset = 0;  // AR2020CS: the frame counter's byte in the first line
};
// By sensor type; a colour model (its enumerator's format is not a
// monochrome one) sends the colour format of its sensor:
//   - 32 AR2020CS: 5112 x 3840, BayerGB8 (0x0108000A) or Mono8, two embedded
//     lines ahead with the frame counter at byte 8 (the data bits) of the
//     first;
//   - 59 IMX675: 2592 x 1960, 10-bit grouped (0x8400040A colour, 0x8400000A
//     mono), 21 embedded lines ahead;
//   - 60 IMX568: 2472 x 2064, BayerBG8 or Mono8, 65 embedded lines ahead;
//   - 61 IMX556: 640 x 480 read A only (0x84A20F0C, 12 bits a pixel), two
//     embedded lines after the image;
// any other: 640 x 480 in the enumerator's format, no embedded data.
Cx3SensorImage Cx3PowerUpImage(uint32_t sensor_type, uint32_t enumerator_format);
// The image the sensor sends now: the power-up image, with what the host
// has set in the sensor's registers where they decide the format: the
// IMX675's output bit depth (0x3023 bit 0: 12 bits, 0x8400xx0C; else 10),
// the IMX556's readout mode (0x0828: 2 A only, 3 B only, 0 A minus B, 1 A
// plus B, 12 bits a pixel; 4 A and B, 24 bits), and the AR2020CS's
// output size (0x034C width, 0x034E height, which the host sets after every
// window, binning or decimation change). A register never written keeps
// the power-up image's value.
Cx3SensorImage Cx3ImageNow(uint32_t sensor_type, const Cx3SensorImage& power_up,
                           const MipiImxChip* chip, const Ar2020csBank* bank = nullptr);

class Cx3Personality {
 public:
  static constexpr uint8_t kStreamIn = 0x81;

  // The frame layout of one sensor type.
  struct Layout {
    uint32_t sensor_type = 59;
    uint32_t header_bytes = 0;
    uint32_t image_bytes = 0;
    uint32_t footer_bytes = 0;
    uint32_t counter_offset = 0;  // AR2020CS: the counter byte in the first embedded line
    uint32_t transfer_size = 1032192;
  };
  // The 0xAA55 metadata block the sensor writes into the image.
  struct MetadataBlock {
    uint32_t image_offset = 0;  // in the image (after the header)
    uint32_t flags = 0;         // word at 8
    uint32_t value_72 = 0;      // word at 12 (bit 0)
    uint32_t rows = 0;          // word at 16 (bit 2)
    uint32_t ticks = 0;         // word at 20 (bit 2)
    uint32_t value_1006 = 0;    // word at 32 (bit 5)
    uint8_t bytes_1036[4] = {}; // bytes 36 to 39 (bits 6 to 9)
  };

  Cx3Personality(UsbBus* bus, UsbDevice* device);
  ~Cx3Personality();
  Cx3Personality(const Cx3Personality&) = delete;
  Cx3Personality& operator=(const Cx3Personality&) = delete;

  // One request as the bridge received it.
  struct Request {
    uint16_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    std::vector<uint8_t> data;  // a write's bytes (none for a read)
    bool read = false;
    bool refused = false;       // answered failed (set to fail, or the chip refused it)
    // The data, little-endian, up to four bytes.
    uint32_t Word() const;
  };

  // Installs the handlers of the bridge's requests.
  void Attach(UsbCommandResponder* responder);
  // The sensor chip answers the I2C requests of its device from now on.
  void AttachChip(std::shared_ptr<MipiImxChip> chip);
  MipiImxChip* chip() const { return chip_.get(); }
  // The AR2020CS register bank answers the I2C requests of its device.
  void AttachAr2020cs(std::shared_ptr<Ar2020csBank> bank);
  Ar2020csBank* ar2020cs() const;
  void SetFirmware(const Cx3BridgeOptions& firmware);
  // The nth request with that code from now on (1: the next one) fails.
  // Any code can fail, also one the bridge does not serve otherwise.
  void FailRequest(uint16_t request, uint32_t nth = 1);

  void SetValue(uint16_t request, uint32_t value);
  uint32_t Value(uint16_t request) const;
  // The requests refused because the bridge's firmware does not serve
  // their code, with code, value, index and data length.
  std::vector<std::string> faults() const;
  // Every request received, in order.
  std::vector<Request> Log() const;
  void ClearLog();
  // Every accepted write other than the sensor I2C requests (controller
  // data such as 100, 101, 132 and the configuration requests), in order.
  std::vector<Request> ControllerWrites() const;
  // Data of every write of that request, in order.
  std::vector<std::vector<uint8_t>> WritesOf(uint16_t request) const;
  // Bytes of an I2C register of a device (bus address).
  std::vector<uint8_t> I2c(uint8_t device, uint16_t reg) const;
  void SetI2c(uint8_t device, uint16_t reg, std::vector<uint8_t> bytes);
  bool streaming() const { return streaming_.load(); }
  // Whether the sensor behind the bridge outputs frames: the chip out of
  // standby with its own timing running (master operation) or its
  // streaming register set, where it has them; the AR2020CS bank with its
  // streaming byte set; true without a sensor model.
  bool SensorOutputs() const;
  // Every accepted write to a register of a device without a chip (the
  // bytes on the wire), in order.
  std::vector<std::vector<uint8_t>> I2cWrites(uint8_t device, uint16_t reg) const;
  // A device that does not answer refuses every 180 and 181 from now on
  // (all devices answer at first).
  void SetI2cDeviceAnswers(uint8_t device, bool answers);

  // ---- the VCSEL board ----
  static constexpr uint8_t kVcselDevice = 0x90;
  static constexpr uint16_t kVcselVoltageRegister = 0x21;
  static constexpr uint16_t kVcselConfigurationRegister = 0xD1;
  // The drive code of the last accepted voltage write; none before the
  // first.
  std::optional<uint32_t> VcselCode() const;

  // ---- the stream ----
  void Configure(const Layout& layout);
  // The layout of frames of that image.
  static Layout LayoutOf(uint32_t sensor_type, const Cx3SensorImage& image);
  // The camera's power-up image: from now on every start of the stream
  // (208, 210) lays frames out as the image the sensor sends then
  // (Cx3ImageNow), over the layout configured before.
  void SetPowerUpImage(const Cx3SensorImage& image);
  // The image the sensor sends now (the power-up image's until set).
  Cx3SensorImage ImageNow() const;
  // The metadata block of every later frame (none by default).
  void SetMetadata(const MetadataBlock& block);
  // The counter of the next frame jumps by `frames` (lost frames).
  void SkipCounter(uint32_t frames);
  // The next frame's last packet is `bytes` shorter.
  void ShortenNextFrame(uint32_t bytes);
  // The middle packet of the next frame never leaves the camera: the frame
  // reaches the host one transfer short, its end in place.
  void LoseNextFramePacket();
  void SetFrameMemory(size_t frames);
  // Makes one frame (counter + 1) and sends what the host has transfers for.
  bool SendFrame();
  void Pump();
  // Sends count frames, one every period_ms, on a thread of its own.
  void Start(uint32_t period_ms, uint32_t count);
  void Stop();
  void Join();
  uint64_t sent() const { return sent_.load(); }
  uint64_t dropped() const { return dropped_.load(); }

  // The embedded-data counter of frame n (the first frame is 1), as the
  // sensor type counts (AR2020CS wraps after 254, IMX556 after 255).
  uint32_t CounterOf(uint64_t frame) const;
  // Byte k of the image of frame n.
  static uint8_t ImageByte(uint64_t frame, size_t k) {
    return static_cast<uint8_t>((frame * 13u + k * 5u + (k >> 9)) & 0xFFu);
  }
  // ---- device state ----
  // What the bridge and the sensor behind it hold, under "cx3:" keys (0
  // left out): the bridge's values ("cx3:value:<request>", the request code
  // in decimal), the bytes kept for each I2C register of a device without a
  // chip or bank ("cx3:i2c:<device>:<register>", up to eight bytes in wire
  // order, the first the most significant; "+8", "+16", ... for the bytes
  // after), whether the stream runs ("cx3:streaming") and with the test
  // pattern ("cx3:test_pattern"), the frame layout in force
  // ("cx3:layout:sensor_type", "...:header_bytes", "...:image_bytes",
  // "...:footer_bytes", "...:counter_offset", "...:transfer_size") and, as
  // counters, the frames made ("cx3:frames"), the sensor's frame count
  // ("cx3:counter"), the frames held in the frame memory ("cx3:held_frames")
  // and the requests received of each code ("cx3:received:<request>").
  // The attached chip and AR2020CS bank add their own state (their AddState)
  // beside it. The request and write logs, the faults and the test's own
  // settings (failures, silent devices, cuts) are left out.
  void AddState(DeviceState* state) const;

  // The whole frame (header, image, footer) with that counter value.
  std::vector<uint8_t> BuildFrame(uint64_t frame, uint32_t counter) const;
  // The same, written over what bytes holds.
  void BuildFrameInto(uint64_t frame, uint32_t counter, std::vector<uint8_t>* bytes) const;

 private:
  bool PumpLocked();
  UsbCommandResponder::Reply OnRequest(const UsbCommandResponder::Command& c);
  UsbCommandResponder::Reply Answer(const UsbCommandResponder::Command& c, bool read);
  bool IsChip(uint16_t value) const {
    return chip_ != nullptr && static_cast<uint8_t>(value >> 8) == chip_->options().device;
  }
  bool IsBank(uint8_t device) const {
    return bank_ != nullptr && device == bank_->options().device;
  }

  UsbBus* bus_;
  UsbDevice* device_;
  UsbCommandResponder* responder_ = nullptr;
  mutable std::mutex lock_;
  // Requests received per code, and the counts at which a request fails.
  std::map<uint16_t, uint32_t> received_;
  std::map<uint16_t, std::set<uint32_t>> fail_at_;
  std::map<uint16_t, uint32_t> values_;
  std::map<uint16_t, std::vector<std::vector<uint8_t>>> writes_;
  std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> i2c_;
  std::map<std::pair<uint8_t, uint16_t>, std::vector<std::vector<uint8_t>>> i2c_writes_;
  std::set<uint8_t> silent_;  // I2C devices that do not answer
  std::shared_ptr<MipiImxChip> chip_;
  std::shared_ptr<Ar2020csBank> bank_;
  std::vector<Request> log_;
  std::vector<std::string> faults_;
  std::atomic<bool> streaming_{false};
  bool test_pattern_ = false;
  Layout layout_;
  std::optional<Cx3SensorImage> power_up_;
  bool has_metadata_ = false;
  MetadataBlock metadata_;
  uint32_t skip_ = 0;
  uint32_t shorten_ = 0;
  bool lose_packet_ = false;
  uint64_t frame_ = 0;
  uint64_t counter_ = 0;  // frames counted, lost ones included
  size_t frame_memory_ = 0;
  std::deque<std::vector<UsbInPacket>> held_;
  UsbFrameMemory memory_;  // under lock_ and the bus lock
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread pacer_;
};

}  // namespace fakehw
