// A legacy USB 3.0 camera on the kit's USB device model: an FX3 controller
// in front of an FPGA, answering vendor requests either as bulk commands and
// acknowledges on endpoints 0x02 and 0x82 or, when its configuration has no
// such endpoints, as USB control transfers.
//
// What the camera models:
// - the command packet with its direction field (reads carry no data), the
//   16-bit request id echoed in each acknowledge, and the acknowledges in
//   virtual time: each becomes readable a scripted delay after the one before
//   (or after the command); a read waits on the calling thread's clock (a
//   VirtualClock makes the wait instant) up to its time-out;
// - 0xFF resets the camera without an acknowledge; it returns on the bus
//   at a new address, one no other device on the bus holds (with
//   reset_boots_from_flash, as after a power cycle: its firmware or its
//   boot loader by the flash's first two bytes); 0xB6 (the probe) is
//   acknowledged after a set delay; the ready flag 0xC1 rises a set time
//   after the probe (or never); 0xC0 answers the firmware version; on a
//   link slower than SuperSpeed an acknowledge longer than 512 bytes is a
//   violation;
// - an FPGA register file (7-bit addresses) written with 0xE3 frames and
//   read with 0xE4 + 0xE7 or over the register bus 0xBC/0xB0/0xB1/0xBB;
//   sensor register banks per serial format written with 0xE2 and read with
//   0xE4 + 0xE5 or over the sensor bus 0xBE/0xB0/0xB1/0xBD. Both buses clock
//   out a register's bytes in the same order as 0xE7 (low byte first);
// - 0xEF frames decoded into the timing generator and cooler model
//   (legacy_tg_model.h: the byte space with the control byte and program
//   slots, the pair space with the sequence player, the analog front end),
//   0xE9 reading the model's status byte after a status header;
// - protocol checks: a command sent by one thread while another thread's
//   acknowledge is unread, an acknowledge read by another thread than the
//   one that sent the command, a bus select or serial header interrupted by
//   another thread's request, or a malformed packet are recorded as
//   violations;
// - the SPI NOR flash behind the FX3 (the kit's relay and NOR chip, 64 KiB
//   sectors): chip-select frames 0xBA/0xB0/0xB1/0xB9 with the commands 06,
//   04, 05, 02, 03 and D8, and from firmware 2.7 the serial header 0xE4
//   (02 or 03 and the address) with 0xE6 (read) and 0xE8 (program); the
//   partition descriptor at 0x40000 and the device-information record at
//   0x50000 are fixture content put into the cells;
// - the I2C EEPROM at device 0xA0 with 2-byte register addresses (0xB4
//   writes, 0xB5 reads; no other device answers but the temperature sensor
//   below);
// - the microcontroller command interpreter on request 0x90: packets with
//   the prefix 0xF30C, commands 0 (version), 2, 3, 9, 10 (logged with their
//   parameter word) and 16 (unique id); the answer's status, prefix and
//   request id can be scripted; other commands answer a scripted word at
//   answer byte 8 (the power readings 12 and 13, for example); without a
//   scripted word, command 18 with the sensor code 48104 (chip) or 44008
//   (housing) answers the conversion of that Pt1000 sensor at the thermal
//   model's temperature (McuConversion), or of the resistance a test fixed
//   for the sensor; with a second parameter word the conversion runs in
//   phases: 0 starts it, 1 polls it (the answer word turns negative once it
//   is ready, after a settable number of polls, or never), 2 reads the
//   result; commands 21 and 22 read and write the microcontroller's 8-bit
//   registers (the answer word of 21 is the value); 19 and 20 are recorded;
// - an I2C temperature sensor at device 0x92 (1-byte register address):
//   register 0 reads 2 bytes, big-endian, the housing temperature in 12-bit
//   two's complement at 0.0625 degree per count in bits 4-15;
// - the control-point loopback of the speed measurement: 0xE0 stores the
//   bytes it carries, 0xE1 reads them back, each read costing a set number of
//   milliseconds on the calling thread's clock;
// - power: a cut at the nth flash-changing request (SPI flash programs and
//   sector erases that reach the chip, the second controllers' programs and
//   erases, the C8051 boot loader's erase and writes); that request lands
//   nothing and gets no answer, and the camera leaves the bus. Power back
//   on, it re-enumerates at a new address: it boots its firmware when the
//   first two bytes of its SPI flash are not both 0xFF, else it comes up as
//   the FX3 boot loader (0x04B4:0x00F3, control transfers only), where a RAM
//   image started with vendor request 0xA0 brings the firmware up at a new
//   address with the flash untouched.
//
// The camera's failure point (SetFailurePoint, access_failure_point.h):
// every request the host sends enters the camera there as one legacy
// request: a bulk command on 0x02, a control transfer of the firmware (the
// camera without bulk endpoints) or of the boot loader. The FPGA, sensor,
// timing-generator, AFE, I2C, microcontroller and flash work behind a request
// is inside it; an acknowledge read on 0x82 is the second half of its
// command and does not count. A request the point fails is recorded and
// checked as any other (a refused select or serial header opens no
// transaction), runs nothing, and is answered as the camera refuses a
// request on its wire: a bulk command with the failed acknowledge (status
// 138, no data), a control transfer with a stall (LIBUSB_ERROR_PIPE).
//
// Its state (AddState, under "lusb3:"): "fpga:0x<r>" (the FPGA register
// file; of the first context word, register 8, its bits 0-7, and its bits
// 8-15, the tag the frames carry, as "context_tag"), "sensor:<format>:0x<r>" (the sensor banks), "sensor_format",
// "eeprom:0x<a>" (each 4-byte group of the I2C EEPROM that is not erased, as
// 1 << 32 | its little-endian word, so that a group of zeros shows too),
// "mcu:reg:0x<r>" (the microcontroller's registers), "streaming", "probed",
// "running" (0 firmware, 1 boot loader, 2 off), "power_failed", "ram:digest"
// (the boot loader's RAM, while it holds any), the latches "header_latch"
// (the last serial header's 8 bytes, little-endian), "bus_address_latch" and
// "loopback_latch" (a digest of the loopback bytes), the counters "resets",
// "flash:changes", "boot_loader:starts", "loopback:reads" and
// "loopback:writes", and "mcu:<sensor>:conversion_reads_left" (the polls a
// started phased conversion answers "not ready" still); then the state of
// the flash relay with the cells it wrote (UsbSpiFlash::AddState, "spi:"),
// of the timing generator and cooler (LegacyTgModel::AddState, "ltg:",
// "peltier:"), of the attached sensor chip (its AddState) and of the attached
// second controllers (Fx3Controllers::AddState, "fx3c:"). The logs, the
// scripted answers and the planned faults are left out.
#pragma once

#include <atomic>
#include <cstdint>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/legacy_frame_source.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/usb_spi_flash.h"
#include "tests/support/fake_hw/za_camera_stream.h"

namespace fakehw {

class Fx3Controllers;
class LegacySensorChip;

class LegacyUsb3Camera {
 public:
  static constexpr uint32_t kNeverReady = 0xFFFFFFFFu;
  static constexpr uint16_t kVendor = 0x3A5C;
  static constexpr uint16_t kProduct = 0x3001;
  // The FPGA register of the first context word (the frames' tag in bits 8-15).
  static constexpr uint8_t kContextWordRegister = 0x08;

  struct Options {
    uint8_t bus = 1;
    uint8_t address = 1;
    std::vector<uint8_t> ports = {1};
    // Endpoints 0x02 and 0x82 in alternate setting 0 (else control mode).
    bool bulk_endpoints = true;
    int speed = LIBUSB_SPEED_SUPER;
    uint8_t firmware_minor = 7;
    uint8_t firmware_major = 2;
    // Milliseconds from the probe until the ready flag rises.
    uint32_t ready_after_ms = 0;
    // Milliseconds from the probe command to its acknowledge.
    uint32_t probe_ack_delay_ms = 0;
    // The serial format of the sensor registers (0 to 3).
    uint32_t sensor_format = 0;
    // The SPI NOR flash behind the FX3 (a multiple of 64 KiB).
    uint32_t flash_size = 4u << 20;
    // The image (FX3 boot format) whose start in the boot loader brings the
    // firmware up; empty: any start does.
    std::vector<uint8_t> ram_image;
    // The reset request (0xFF) reboots the camera as a power cycle does: it
    // comes back at a new address as its firmware, or as the FX3 boot
    // loader when the flash's first two bytes are both 0xFF. When false it
    // comes back as its firmware at a new address whatever the flash holds.
    bool reset_boots_from_flash = false;
  };
  // What the camera runs.
  enum class Running { kFirmware, kBootLoader, kOff };

  // The partition descriptor at 0x40000 (little-endian words).
  static constexpr uint32_t kDescriptorAddress = 0x40000;
  static constexpr uint32_t kDeviceInfoAddress = 0x50000;
  static constexpr uint32_t kSector = 0x10000;
  struct Descriptor {
    uint32_t size_word = 96;
    uint32_t flash_size = 4u << 20;
    uint32_t cpu_address = 0, cpu_size = 0;
    uint32_t factory_address = 0x60000, factory_size = 0x10000;
    uint32_t fpga_address = 0x80000, fpga_size = 0x80000;
    uint32_t ffs_address = 0x200000, ffs_size = 0x100000;
    uint32_t manifest_address = 0, manifest_size = 0;
  };
  // The device-information record at 0x50000.
  struct DeviceInfo {
    uint32_t version = 3;
    uint32_t size = 304;
    uint32_t model_code = 0;     // the legacy serial code
    uint32_t serial = 0;
    uint32_t hardware = 0;
    std::string text;            // up to 256 bytes at offset 24
    uint16_t word_286 = 0;
    std::array<uint8_t, 8> packed_serial{};  // offset 292
  };

  // The microcontroller's answers.
  struct McuAnswer {
    uint16_t prefix = 0xF30C;
    uint16_t status = 0;
    int request_id = -1;         // -1 echoes the command's
    uint16_t version = 0x0123;   // command 0: the word at answer byte 8
    std::vector<uint8_t> unique_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool fail_request = false;   // the bulk request itself fails
    // Commands other than 0 and 16: the word at answer byte 8 by command.
    std::map<uint16_t, uint16_t> words;
  };
  // One microcontroller packet as received (fields 0 for a packet shorter
  // than its header).
  struct McuCommand {
    uint16_t prefix = 0;
    uint16_t length = 0;
    uint16_t reserved = 0;
    uint16_t code = 0;
    uint16_t request_id = 0;
    std::vector<uint8_t> parameters;  // bytes from offset 10
    // The parameter word at offset 10, or -1 when the packet has none.
    int parameter() const {
      return parameters.size() >= 2 ? parameters[0] | parameters[1] << 8 : -1;
    }
  };

  struct Reply {
    // kRaw: data is the whole acknowledge transfer as it goes out, header
    // included (for hostile answers).
    enum Kind { kDone, kPending, kFailed, kWrongId, kSilence, kRaw };
    Kind kind = kDone;
    uint16_t wait_ms = 0;          // pending: the wait the camera asks for
    std::vector<uint8_t> data;     // answer bytes
    int length_field = -1;         // when >= 0, sent instead of the data size
    uint32_t delay_ms = 0;         // after the previous acknowledge
  };
  static Reply Done(std::vector<uint8_t> data = {}, uint32_t delay_ms = 0) {
    return {Reply::kDone, 0, std::move(data), -1, delay_ms};
  }
  static Reply Pending(uint16_t wait_ms, uint32_t delay_ms = 0) {
    return {Reply::kPending, wait_ms, {}, -1, delay_ms};
  }
  static Reply Failed() { return {Reply::kFailed, 0, {}, -1, 0}; }
  static Reply WrongId() { return {Reply::kWrongId, 0, {}, -1, 0}; }
  static Reply Silence() { return {Reply::kSilence, 0, {}, -1, 0}; }
  static Reply Raw(std::vector<uint8_t> transfer, uint32_t delay_ms = 0) {
    return {Reply::kRaw, 0, std::move(transfer), -1, delay_ms};
  }

  // One request as the camera received it (bulk command or control transfer).
  struct Command {
    bool control = false;
    size_t packet_size = 0;
    uint16_t length = 0;
    uint16_t request_id = 0;
    uint16_t direction = 0;  // control: 0 out, 1 in
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t data_length = 0;
    std::vector<uint8_t> data;  // the bytes carried after the 22-byte header
    std::vector<uint8_t> raw;   // the whole packet
    std::thread::id thread;
  };

  using TgPair = ::fakehw::TgPair;
  // The microcontroller's temperature conversion command and sensor codes.
  static constexpr uint16_t kMcuConvert = 18;
  static constexpr uint16_t kMcuChipSensor = 48104;
  static constexpr uint16_t kMcuHousingSensor = 44008;
  static constexpr uint8_t kI2cTemperatureDevice = 0x92;
  static constexpr uint16_t kMcuCoolerSwitch = 19;
  static constexpr uint16_t kMcuCoolerApply = 20;
  static constexpr uint16_t kMcuReadRegister = 21;
  static constexpr uint16_t kMcuWriteRegister = 22;
  // The conversion result of a Pt1000 sensor at that temperature (the
  // inverse of the ze family's formula).
  static int16_t McuConversion(double celsius);
  // The conversion result of a sensor of that resistance in ohms.
  static int16_t McuConversionOfResistance(double ohms);
  // The I2C temperature sensor's 2 bytes at that temperature.
  static std::array<uint8_t, 2> I2cTemperature(double celsius);

  LegacyUsb3Camera(UsbBus* bus, Options options);
  LegacyUsb3Camera(const LegacyUsb3Camera&) = delete;
  LegacyUsb3Camera& operator=(const LegacyUsb3Camera&) = delete;

  UsbDevice* device() const { return device_; }
  uint16_t bus_address() const;

  // The replies to the next bulk command (its effects on the camera are
  // skipped).
  void Script(std::vector<Reply> replies);
  // The camera leaves the bus when it receives this request (no answer).
  void RemoveOnRequest(uint8_t request);

  void SetFpga(uint8_t reg, uint32_t value);
  uint32_t Fpga(uint8_t reg) const;
  // Every 16-bit value written to the register, frame by frame.
  std::vector<uint16_t> FpgaValues(uint8_t reg) const;
  void SetSensor(uint32_t format, uint16_t reg, uint16_t value);
  uint16_t Sensor(uint32_t format, uint16_t reg) const;
  bool HasSensor(uint32_t format, uint16_t reg) const;
  void SetSensorFormat(uint32_t format);
  // Forces the timing generator's status byte (the model's own byte comes
  // back with tg_model().ReleaseStatusByte()).
  void SetTgStatus(uint8_t status);
  void SetFirmware(uint8_t minor, uint8_t major);
  // The link speed the camera runs at from now on (LIBUSB_SPEED_HIGH: a USB
  // 2.0 link); an open after the change sees it.
  void SetSpeed(int speed);
  // Timing-generator memory by field and word address; false when unwritten.
  bool TgByte(uint32_t field, uint32_t word, uint8_t* out) const;
  bool TgPairAt(uint32_t field, uint32_t word, TgPair* out) const;
  bool Afe(uint32_t reg, uint8_t* out) const;
  // The timing generator and cooler model behind the raw frames; shared
  // with a direct TG port (legacy_direct_port.h) that reaches the same
  // camera.
  LegacyTgModel& tg_model() { return *tg_model_; }
  std::shared_ptr<LegacyTgModel> shared_tg_model() { return tg_model_; }

  // The SPI NOR flash: its cells and the relay in front of them.
  kvtest::NorFlash& flash() { return *flash_; }
  UsbSpiFlash& spi() { return *spi_; }
  void PutDescriptor(const Descriptor& d);
  void PutDeviceInfo(const DeviceInfo& info);
  // The I2C EEPROM at 0xA0 (64 KiB).
  void PutEeprom(uint16_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> Eeprom(uint16_t address, size_t length) const;
  // A user id block at EEPROM 512: the tag, 4 bytes, the text (at most 56).
  void PutUserId(const std::string& text, uint32_t tag = 67549);
  // Microcontroller answers from now on, and the packets received.
  void SetMcuAnswer(const McuAnswer& answer);
  std::vector<McuCommand> mcu_commands() const;
  // The parameter word of every packet with that command code, in order (-1
  // for a packet without one).
  std::vector<int> McuParameters(uint16_t code) const;
  // The microcontroller's 8-bit registers (0 until written), and every value
  // command 22 wrote to one, in order.
  void SetMcuRegister(uint8_t reg, uint8_t value);
  uint8_t McuRegister(uint8_t reg) const;
  std::vector<uint8_t> McuRegisterWrites(uint8_t reg) const;
  // Polls of a phased conversion that answer "not ready" before the one
  // that answers ready (kNeverReady: no poll ever does). 0 at first.
  void SetMcuConversionPolls(uint32_t polls);
  // A fixed resistance (ohms) of the sensor with that code: its conversions
  // answer it instead of the thermal model's temperature; nullopt returns to
  // the model.
  void SetMcuSensorResistance(uint16_t sensor, std::optional<double> ohms);
  // Milliseconds each loopback read (0xE1) sleeps on the caller's clock.
  void SetLoopbackCost(uint32_t ms);
  // Loopback reads (0xE1) and writes (0xE0) served.
  int loopback_reads() const;
  int loopback_writes() const;

  std::vector<Command> commands() const;
  // Forgets the commands, violations, acknowledge read sizes,
  // microcontroller packets and register writes recorded so far (for long
  // runs).
  void ForgetHistory();
  // The data of every command with that request code, in order.
  std::vector<std::vector<uint8_t>> DataOf(uint8_t request) const;
  std::vector<std::string> violations() const;
  // Acknowledge reads on 0x82 and the buffer size of each.
  std::vector<int> ack_read_sizes() const;
  int reset_requests() const;
  bool streaming() const;
  // The second controllers and the C8051 channel (legacy_fx3_controllers),
  // asked first for each request; null detaches them.
  void AttachControllers(Fx3Controllers* controllers);

  // The power fails at the nth flash-changing request from now (n >= 1; 0
  // disarms).
  void CutPowerAtFlashChange(int nth);
  // Flash-changing requests that reached a memory so far.
  int flash_changes() const;
  // What each of them was, one letter each in order (the nth change is
  // letter n - 1): 'E' an erase (SPI sector, second-controller sector or
  // page, C8051 flash), 'P' a program of one of those memories, 'W' a
  // C8051 EEPROM write. Power cuts and ForgetHistory keep it.
  std::string flash_change_kinds() const;
  // Power back on (also a power cycle of a running camera): a new address,
  // the firmware or the boot loader by the flash's first two bytes, and a
  // fresh relay in front of the flash (spi() logs start empty); attached
  // second controllers restart too (their memories stay).
  void PowerOn();
  Running running() const;
  // RAM images started in the boot loader personality.
  int boot_loader_starts() const;
  // A RAM image started in the boot loader never comes up (a broken image):
  // the boot loader leaves the bus and nothing takes its place until
  // PowerOn.
  void LoseRamStarts(bool lose);

  // The image stream on endpoint 0x81 (made at the first call; its stall raises bit 9 of FPGA register 10).
  LegacyFrameSource& frame_source();

  // The window a sensor's registers make (in pixels of the frame).
  struct SensorWindow {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  // Reads the window from the FPGA register file and the sensor bank in
  // force; false when the registers make none.
  using WindowDecoder = std::function<bool(const std::map<uint8_t, uint32_t>& fpga,
                                           const std::map<uint16_t, uint16_t>& sensor,
                                           SensorWindow* window)>;
  // The camera streams by itself, as a camera does when the host starts its
  // acquisition: from the host's start of the data path (FPGA register 2
  // written 0x5B) until it halts it (register 2 written any other value) or
  // sends the sensor-stream stop 0xD1, frame after frame goes out on 0x81,
  // `per_second` transfers a second of real time (one dropped when the host
  // has no transfer waiting for it), in the zk line's frame layout
  // (za_camera_stream.h: the zk header, the payload, the 0xFFF0 marker, the
  // frame's last transfer padded). A transfer is whole 1024-byte packets of
  // the length of the host's transfers waiting on 0x81 when the stream's
  // first transfer goes out (the camera's transfer block is the host's). A
  // frame's shape is what the
  // camera was programmed to when the data path started: the window the
  // decoder reads from the registers, the depth (8, 10 or 12 bits) and the
  // packing (bit 4) of the first context word's low byte and, as the frame's
  // timing-set index, its tag (bits 8-15). A start whose registers make no
  // window or no depth sends nothing. Takes over frame_source() (its gate,
  // its formatter, its start): a test that drives the frame source itself
  // leaves this off (the default). A null decoder or a rate of 0 is refused.
  void StreamOnAcquisition(WindowDecoder decoder, uint32_t per_second);
  // Data-path starts that began a stream, and the frame shape of the last.
  int acquisition_streams() const;
  ZaStreamFrame acquisition_frame() const;

  // Scripted FPGA register failures (the sensor handlers' error paths): the
  // nth register write frame (0xE3) to reg from now fails and lands nothing
  // (0 disarms); reads of reg (0xE7, or the register bus) fail while set.
  void FailFpgaWriteAt(uint8_t reg, int nth);
  void FailFpgaReads(uint8_t reg, bool fail);
  // The nth raw timing-generator write request (0xEF: TG bytes, pairs,
  // control bytes, AFE words) from now fails and lands nothing (0 disarms).
  void FailTgWriteAt(int nth);

  // The point every request of the host enters the camera through (see
  // the top); null (the default) counts and fails nothing.
  void SetFailurePoint(AccessFailurePoint* point);
  // What the camera holds now (see the top). Takes the camera's lock, then
  // the locks of the parts behind it, in the order a request takes them.
  void AddState(DeviceState* state) const;

  // Any sensor chip (legacy_sensor_chip.h) behind the sensor bank of the
  // given serial format (0 to 3), which the sensor registers switch to; the
  // chip sees the accepted FPGA and sensor writes and may answer reads. Null
  // detaches.
  void AttachSensorChip(LegacySensorChip* chip, uint32_t format);

 private:
  struct QueuedAck {
    std::vector<uint8_t> bytes;
    uint32_t ready_at;
    std::thread::id owner;
  };
  // A select/release pair or a serial header and its data request.
  struct Transaction {
    enum Kind { kNone, kRegisterBus, kSensorBus, kFlashBus, kHeader } kind = kNone;
    std::thread::id owner;
  };

  int OnCommand(const uint8_t* data, int length, int* transferred);
  int OnAckIn(uint8_t* data, int length, int* transferred);
  int OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length);
  // Applies a request; answers false when the camera fails it, and the
  // answer bytes of a read (asked bytes long).
  bool Apply(const Command& c, std::vector<uint8_t>* answer, bool* silent);
  // Checks the request against the open transaction and opens or closes
  // one; a refused request opens none (it still closes the one it ends).
  void CheckTransaction(const Command& c, bool refused = false);
  void DecodeRaw(const std::vector<uint8_t>& frame);
  std::vector<uint8_t> Ack(uint16_t status, uint16_t length_field, uint16_t id,
                           const std::vector<uint8_t>& data) const;
  void Violation(std::string text);
  uint32_t Now() const;

  UsbBus* bus_;
  UsbDevice* device_;
  Options options_;
  mutable std::mutex lock_;
  std::deque<std::vector<Reply>> scripts_;
  std::deque<QueuedAck> acks_;
  std::vector<Command> commands_;
  std::vector<std::string> violations_;
  std::vector<int> ack_read_sizes_;
  Transaction transaction_;
  std::map<uint8_t, uint32_t> fpga_;
  std::map<uint8_t, std::vector<uint16_t>> fpga_values_;
  std::map<uint32_t, std::map<uint16_t, uint16_t>> sensor_;
  std::shared_ptr<LegacyTgModel> tg_model_ = std::make_shared<LegacyTgModel>();
  std::vector<uint8_t> header_;            // last 0xE4 header
  uint8_t bus_address_byte_ = 0;           // last 0xB0 byte
  bool probed_ = false;
  uint32_t probe_time_ = 0;
  int reset_requests_ = 0;
  bool streaming_ = false;
  int remove_on_ = -1;
  std::unique_ptr<kvtest::NorFlash> flash_;
  std::unique_ptr<UsbSpiFlash> spi_;
  std::vector<uint8_t> eeprom_ = std::vector<uint8_t>(0x10000, 0xFF);
  McuAnswer mcu_answer_;
  std::vector<McuCommand> mcu_commands_;
  std::map<uint8_t, uint8_t> mcu_registers_;
  std::map<uint8_t, std::vector<uint8_t>> mcu_register_writes_;
  uint32_t mcu_conversion_polls_ = 0;
  // Polls left before ready, by sensor code, for conversions started.
  std::map<uint16_t, uint32_t> mcu_polls_left_;
  std::map<uint16_t, double> mcu_resistances_;
  // The conversion result for a sensor code (under lock_).
  int16_t SensorConversionLocked(uint16_t sensor);
  std::vector<uint8_t> loopback_;
  uint32_t loopback_cost_ms_ = 0;
  int loopback_reads_ = 0;
  int loopback_writes_ = 0;
  Fx3Controllers* controllers_ = nullptr;
  LegacySensorChip* chip_ = nullptr;
  // Serves a flash request through the relay.
  bool Flash(const Command& c, std::vector<uint8_t>* answer);
  bool Mcu(const Command& c, std::vector<uint8_t>* answer);
  // Puts the camera on the bus at the address as its firmware or as the FX3
  // boot loader.
  void AddDevice(uint8_t address, bool boot_loader);
  int OnBootLoaderControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint8_t* data, uint16_t length);
  bool RamImageStarted(uint32_t entry) const;
  // Counts a request of the second controllers that changes their memory;
  // true when the power fails with it.
  bool ControllerChangeCutsPower(const Command& c);
  void PowerFails();
  // Leaves the bus and comes back at the next address as the firmware or
  // the boot loader by the flash's first two bytes (both locks held).
  void Reboot();
  // The next address after the present one that no other device on the bus
  // holds (a re-enumeration's).
  uint8_t NextAddress() const;
  bool lose_ram_starts_ = false;
  int cut_left_ = 0;
  int flash_changes_ = 0;
  std::string flash_change_kinds_;
  bool power_failed_ = false;
  Running running_ = Running::kFirmware;
  std::map<uint32_t, uint8_t> ram_;
  int boot_loader_starts_ = 0;
  // FailFpgaWriteAt: writes to go before the failing one, by register;
  // FailFpgaReads: registers whose reads fail.
  std::map<uint8_t, int> fpga_write_failure_countdown_;
  std::map<uint8_t, bool> fpga_read_failures_;
  int tg_write_failure_countdown_ = 0;
  // Under lock_: counts a write frame to reg down, true when it must fail.
  bool FpgaWriteFails(uint8_t reg);
  bool FpgaReadFails(uint8_t reg) const;
  std::atomic<AccessFailurePoint*> failure_point_{nullptr};
  // StreamOnAcquisition: the decoder and the starts (under lock_), the
  // shape of the next stream and the stream of the running acquisition
  // (under acquisition_lock_, which the producer's formatter takes) and
  // whether it sends.
  // Starts a stream of the shape the registers make (under lock_).
  void StartAcquisitionStream();
  // The stream of the running acquisition, made at its first transfer
  // (under acquisition_lock_).
  std::shared_ptr<ZaCameraStream> AcquisitionStream();
  WindowDecoder window_decoder_;
  // Set by StreamOnAcquisition: starts a stream at the host's data-path start.
  std::function<void()> acquisition_start_;
  int acquisition_streams_ = 0;
  ZaStreamFrame acquisition_frame_{};
  mutable std::mutex acquisition_lock_;
  std::optional<ZaStreamFrame> acquisition_next_;
  std::shared_ptr<ZaCameraStream> acquisition_stream_;
  std::atomic<bool> acquisition_sending_{false};
  // Declared last: its producer stops before the rest of the camera goes.
  std::unique_ptr<LegacyFrameSource> frame_source_;
};

}  // namespace fakehw
