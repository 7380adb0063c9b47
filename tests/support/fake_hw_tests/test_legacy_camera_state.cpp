// The kit's legacy cameras' failure point and device state, as a host
// reaches them through the USB seam: every request enters the camera once
// on the arming thread (its acknowledge and the work behind it are part of
// it), a request the point fails is answered with the wire's refusal (the
// failed acknowledge on the bulk wire, a stall on the control wire) and
// leaves every piece of state as it was, and a clean one shows under the
// key of the part it set. Beside them the direct TG and quadlet port, which
// takes the same point.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbBackend.h"
#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/legacy_cmv_chip.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_ev76_chip.h"
#include "tests/support/fake_hw/legacy_fx2_camera.h"
#include "tests/support/fake_hw/legacy_sensor_chip.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/legacy_vita_chip.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/device_state_checks.h"

namespace test_legacy_camera_state_test {
namespace {

using fakehw::AccessFailurePoint;
using fakehw::DeviceState;
using fakehw::LegacyFx2Camera;
using fakehw::LegacyUsb3Camera;
using fakehw::StateDifferences;
using Bytes = std::vector<uint8_t>;

// Checks simulated legacy cameras by comparing snapshots of their device state around single
// requests. A host object puts a camera on its own simulated bus, hands it a failure point and
// opens it through the libusb-style function table, so requests take the path a real host's would.
// The usual round is a snapshot, FailAt(1), the request refused with no state difference, then
// Count(), the same request taken, and a look at the one state key it should set. The arming call
// and the request share a thread unless a test is about threads, because by default the point
// ignores other threads.
constexpr uint8_t kBus = 3;
constexpr uint8_t kAddress = 9;
// Status word in bytes 4 and 5 of a bulk acknowledge that Usb3Host::Bulk takes as the refusal; any
// other non-zero status is neither taken nor refused.
constexpr uint16_t kFailedStatus = 138;

const UsbBackend* Usb() { return GetUsbBackend(); }



// Gives the failure messages one line to show; the empty check is needed because front() on an
// empty vector is undefined.
std::string First(const std::vector<std::string>& lines) {
  return lines.empty() ? std::string() : lines.front();
}

// An open handle on the device at an address of the test bus.
class Handle {
 public:
  // The bus number is in the high byte and the device address in the low one, so bus 3, address 9
  // is 0x0309. The device must be on the bus before this runs, since the list is read just once.
  // Checks here are EXPECT, as gtest's ASSERT macros cannot be used in a constructor; when nothing
  // matches, handle_ stays null and the last check reports it.
  explicit Handle(uint16_t bus_address) {
    EXPECT_EQ(0, Usb()->init(&context_));
    libusb_device** list = nullptr;
    const ssize_t count = Usb()->get_device_list(context_, &list);
    // A negative count, libusb's way of reporting an error, runs the loop zero times and ends in
    // the null-handle check below.
    for (ssize_t i = 0; i < count; ++i) {
      if (Usb()->get_bus_number(list[i]) == (bus_address >> 8) &&
          Usb()->get_device_address(list[i]) == (bus_address & 0xFF)) {
        EXPECT_EQ(0, Usb()->open(list[i], &handle_));
      }
    }
    // The 1 also drops the list's device references; the opened handle holds its own reference, so
    // it outlives the list.
    Usb()->free_device_list(list, 1);
    EXPECT_NE(nullptr, handle_);
  }
  // The handle goes before the context, as libusb wants devices closed before exit. Either may be
  // null when the constructor's calls failed.
  ~Handle() {
    if (handle_ != nullptr) Usb()->close(handle_);
    if (context_ != nullptr) Usb()->exit(context_);
  }
  // A copy would close the same handle and leave the same context twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  libusb_device_handle* get() const { return handle_; }

 private:
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

// ---- the legacy USB 3.0 camera ----

enum class Wire { kBulk, kControl };
const char* WireName(Wire wire) { return wire == Wire::kBulk ? "bulk" : "control"; }

// What a request got back: taken (a done acknowledge, or a control transfer
// that went through) or refused the way the wire refuses (the failed
// acknowledge, or a stall), with the bytes of a read.
struct Answer {
  // Both flags stay false for a third outcome, such as a missing acknowledge, another status or a
  // different libusb error, so a test that expects a refusal does not pass on just any failure.
  bool taken = false;
  bool refused = false;
  Bytes data;
};

// A legacy USB 3.0 camera with its failure point, reached through the seam
// as the product's USB 3.0 transport reaches it: a bulk command on 0x02 and
// its acknowledge on 0x82, or a vendor control transfer.
class Usb3Host {
 public:
  // The camera has to exist before the Handle, which searches the bus for its address. The failure
  // point is set but not armed here, so opening the device is not counted in a test's numbers.
  explicit Usb3Host(Wire wire) : wire_(wire) {
    LegacyUsb3Camera::Options options;
    options.bus = kBus;
    options.address = kAddress;
    // The camera offers its bulk endpoints only when the case talks over them; the control cases
    // run against a camera without them.
    options.bulk_endpoints = wire == Wire::kBulk;
    camera_ = std::make_unique<LegacyUsb3Camera>(&bus_, options);
    camera_->SetFailurePoint(&point_);
    handle_ = std::make_unique<Handle>(camera_->bus_address());
  }

  // A non-zero asked makes the request a read of that many bytes; zero makes it a write of data,
  // which may be empty.
  Answer Send(uint8_t request, uint16_t value, uint16_t index, const Bytes& data,
              uint16_t asked = 0) {
    return wire_ == Wire::kBulk ? Bulk(request, value, index, data, asked)
                                : Control(request, value, index, data, asked);
  }
  DeviceState State() const {
    DeviceState state;
    camera_->AddState(&state);
    return state;
  }
  LegacyUsb3Camera& camera() { return *camera_; }
  AccessFailurePoint& point() { return point_; }

 private:
  // Builds a 22-byte header of little-endian 16-bit fields, appends the data, sends it and then
  // reads one acknowledge. The acknowledge carries its status at byte 4, the echoed request number
  // at byte 10 and its data from byte 12 on.
  Answer Bulk(uint8_t request, uint16_t value, uint16_t index, const Bytes& data, uint16_t asked) {
    Bytes packet(22);
    const auto put16 = [&packet](size_t at, uint16_t v) {
      packet[at] = static_cast<uint8_t>(v);
      packet[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(0, 0x5670);
    put16(2, 0x5533);
    put16(6, 63);
    // Counts the bytes after the first 12: the remaining 10 of the header plus the data. Three
    // data bytes give 13, for a packet of 25.
    put16(8, static_cast<uint16_t>(10 + data.size()));
    // Each request gets a new number, starting at 1, so an acknowledge left over from an earlier
    // request fails the echo check below.
    put16(10, ++id_);
    put16(12, asked != 0 ? 1 : 0);
    put16(14, request);
    put16(16, value);
    put16(18, index);
    // For a read this field is the number of bytes wanted, for a write the number of bytes that
    // follow the header.
    put16(20, asked != 0 ? asked : static_cast<uint16_t>(data.size()));
    packet.insert(packet.end(), data.begin(), data.end());
    int sent = 0;
    EXPECT_EQ(0, Usb()->bulk_transfer(handle_->get(), 0x02, packet.data(),
                                      static_cast<int>(packet.size()), &sent, 100));
    // Room for the 12-byte header and the data asked for, with 64 bytes to spare, so an answer
    // somewhat longer than asked still arrives and its extra bytes land in answer.data.
    Bytes ack(12 + asked + 64);
    int got = 0;
    // Without a whole header there is no status to read, so the answer is neither taken nor
    // refused.
    if (Usb()->bulk_transfer(handle_->get(), 0x82, ack.data(), static_cast<int>(ack.size()), &got,
                             100) != 0 ||
        got < 12) {
      return {};
    }
    const auto status = static_cast<uint16_t>(ack[4] | ack[5] << 8);
    const auto echoed = static_cast<uint16_t>(ack[10] | ack[11] << 8);
    EXPECT_EQ(id_, echoed);
    Answer answer;
    answer.taken = status == 0;
    // A refusal has to be the bare header: the failed status with data behind it does not count as
    // one.
    answer.refused = status == kFailedStatus && got == 12;
    answer.data.assign(ack.begin() + 12, ack.begin() + got);
    return answer;
  }
  // Sends the same request as a vendor control transfer, where the transfer's own result takes the
  // place of the acknowledge.
  Answer Control(uint8_t request, uint16_t value, uint16_t index, const Bytes& data,
                 uint16_t asked) {
    // A read gets a zeroed buffer of the size asked for; a write gets a copy of the data, because
    // the transfer call takes a pointer to mutable bytes.
    Bytes buffer = asked != 0 ? Bytes(asked) : data;
    const uint8_t type = LIBUSB_REQUEST_TYPE_VENDOR | (asked != 0 ? LIBUSB_ENDPOINT_IN : 0);
    const int r = Usb()->control_transfer(handle_->get(), type, request, value, index,
                                          buffer.data(), static_cast<uint16_t>(buffer.size()), 100);
    Answer answer;
    // The result is a byte count, so 0 is success for a request without data. Only a stall counts
    // as refused; a timeout or a lost device sets neither flag.
    answer.taken = r >= 0;
    answer.refused = r == LIBUSB_ERROR_PIPE;
    // Keeps just the bytes that arrived, so a short read shows as a short answer.
    if (r > 0 && asked != 0) answer.data.assign(buffer.begin(), buffer.begin() + r);
    return answer;
  }

  // Declaration order matters: the camera holds pointers to point_ and bus_, and the handle is
  // open on the camera. Members are destroyed in reverse, so the handle closes first, then the
  // camera goes, and the bus and the point outlive both.
  Wire wire_;
  AccessFailurePoint point_;
  fakehw::UsbBus bus_;
  std::unique_ptr<LegacyUsb3Camera> camera_;
  std::unique_ptr<Handle> handle_;
  uint16_t id_ = 0;
};

// Reverses the bit order of a byte, so 0x85 becomes 0xA1. The raw frames below carry their bytes
// this way round.
uint8_t Rev(uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if ((x & (1u << i)) != 0) r = static_cast<uint8_t>(r | (0x80u >> i));
  }
  return r;
}

// A raw timing-generator frame (request 0xEF) writing one byte of the byte
// space.
Bytes TgByteFrame(uint8_t field, uint16_t word, uint8_t value) {
  // Field 6, word 0x81, value 0x3C gives {0, 0, 0, 0x81, 0x30, 0x3C}: 6 shifted left is 0x0C,
  // which reverses to 0x30, while 0x81 and 0x3C read the same both ways.
  return {0,
          Rev(static_cast<uint8_t>(word >> 8)),
          0,
          Rev(static_cast<uint8_t>(word)),
          Rev(static_cast<uint8_t>(field << 1)),
          Rev(value)};
}

// A raw AFE frame (request 0xEF) of (register, value) pairs.
Bytes AfeFrame(const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  // Two bytes go out per pair, in the order given. {0x1C, 0xAB} becomes 0x1C, 0xD5: the register
  // shifted left is 0x38, which reverses to 0x1C again. The shift drops the top bit, so registers
  // above 0x7F cannot be expressed.
  Bytes frame;
  for (const auto& [reg, value] : pairs) {
    frame.push_back(Rev(static_cast<uint8_t>(reg << 1)));
    frame.push_back(Rev(value));
  }
  return frame;
}

// A microcontroller packet (request 0x90) of a command and its parameter
// words.
Bytes McuPacket(uint16_t code, const std::vector<uint16_t>& words) {
  // Five 16-bit header words, then the parameters, low byte first throughout.
  Bytes packet;
  const auto put16 = [&packet](uint16_t v) {
    packet.push_back(static_cast<uint8_t>(v));
    packet.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(0xF30C);
  // The length covers the whole packet, header included: two parameter words make 10 + 4 = 14
  // bytes.
  put16(static_cast<uint16_t>(10 + 2 * words.size()));
  put16(0);
  put16(code);
  put16(7);
  for (const uint16_t w : words) put16(w);
  return packet;
}

// The sensor chip a case attaches, kept for the camera's life.
using Attach = std::function<std::shared_ptr<fakehw::LegacySensorChip>(LegacyUsb3Camera&)>;

// Returns a function rather than a chip, so each run makes a fresh one and no chip state passes
// from one wire or case to the next. The camera is given only a raw pointer, so the caller must
// hold the returned shared_ptr while requests can reach the chip.
template <typename Chip>
Attach ChipAt(uint32_t format) {
  return [format](LegacyUsb3Camera& camera) {
    auto chip = std::make_shared<Chip>();
    camera.AttachSensorChip(chip.get(), format);
    return chip;
  };
}

// Each case runs on both wires with a new host. The refused and the clean request go to the same
// camera, and one snapshot taken before both serves both comparisons, which works only because the
// refused one leaves no trace.
TEST(LegacyUsb3CameraState, ARequestEntersOnceAFailedOneChangesNothingACleanOneShows) {
  struct Case {
    const char* what;
    uint8_t request;
    uint16_t value, index;
    Bytes data;
    // The state key the request should change, and its value after the clean request.
    std::string key;
    uint64_t expected;
    // Null for the cases that need no sensor chip.
    Attach attach;
  };
  // FPGA and sensor writes carry the value high byte first, so {0x05, 0x12, 0x34} sets register 5
  // to 0x1234. EEPROM words show low byte first with bit 32 set on top, which is why a written
  // word of zeros appears as 1 << 32 and still differs from one not written. The context word is
  // sent in two cases because one request sets two keys, the format from its low byte and the tag
  // from its high one. The serial header's eight bytes show as one little-endian number.
  const Case cases[] = {
      {"FPGA register", 0xE3, 0, 0, {0x05, 0x12, 0x34}, "lusb3:fpga:0x05", 0x1234, nullptr},
      {"context word's format", 0xE3, 0, 0, {0x08, 0x07, 0x0A}, "lusb3:fpga:0x08", 0x0A, nullptr},
      {"context word's tag", 0xE3, 0, 0, {0x08, 0x07, 0x0A}, "lusb3:context_tag", 0x07, nullptr},
      {"sensor register", 0xE2, 0, 0, {0x10, 0xAB, 0xCD}, "lusb3:sensor:0:0x0010", 0xABCD,
       nullptr},
      {"timing-generator control bit", 0xEF, 0, 0, TgByteFrame(3, 0, 0x85), "ltg:control_bit:5",
       1, nullptr},
      {"timing-generator program byte", 0xEF, 0, 0, TgByteFrame(6, 0x81, 0x3C),
       "ltg:byte:6:0x0081", 0x3C, nullptr},
      {"AFE word", 0xEF, 0, 0, AfeFrame({{0x1C, 0xAB}, {0x1D, 0xCD}}), "ltg:afe:0x1D", 0xCD,
       nullptr},
      {"EEPROM over I2C", 0xB4, 0xA002, 0x0200, {1, 2, 3, 4}, "lusb3:eeprom:0x0200",
       uint64_t{1} << 32 | 0x04030201, nullptr},
      {"EEPROM word of zeros", 0xB4, 0xA002, 0x0010, {0, 0, 0, 0}, "lusb3:eeprom:0x0010",
       uint64_t{1} << 32, nullptr},
      {"microcontroller register", 0x90, 0, 0, McuPacket(22, {0x07, 0x5A}), "lusb3:mcu:reg:0x07",
       0x5A, nullptr},
      {"stream switch", 0xD2, 0, 0, {}, "lusb3:streaming", 1, nullptr},
      {"flash chip select", 0xBA, 0, 0, {}, "spi:selected", 1, nullptr},
      {"serial header", 0xE4, 0, 0, {0x22, 0, 0, 0x05, 1, 0, 0, 0}, "lusb3:header_latch",
       0x0000000105000022ull, nullptr},
      {"CMV chip's clock", 0xE3, 0, 0, {32, 0x00, 0x2A}, "lcmv:clock", 0x2A,
       ChipAt<fakehw::LegacyCmvChip>(1)},
      {"VITA chip's training", 0xE3, 0, 0, {105, 0x00, 0x01}, "lvita:training_started", 1,
       ChipAt<fakehw::LegacyVitaChip>(2)},
      {"EV76 chip's DLL start", 0xE3, 0, 0, {33, 0x00, 0xF0}, "lev76:dll:starts", 1,
       ChipAt<fakehw::LegacyEv76Chip>(fakehw::LegacyEv76Chip::kFormat)},
  };
  for (const Wire wire : {Wire::kBulk, Wire::kControl}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(WireName(wire)) + ": " + c.what);
      Usb3Host host(wire);
      // The chip is attached before the first snapshot, so its own keys are not mistaken for an
      // effect of the request.
      const std::shared_ptr<fakehw::LegacySensorChip> chip =
          c.attach ? c.attach(host.camera()) : nullptr;
      const DeviceState before = host.State();
      // Taking a snapshot must not change the camera, or the later differences would be blamed on
      // the request.
      EXPECT_TRUE(StateDifferences(before, host.State()).empty()) << "a second look is the same";

      host.point().FailAt(1);
      const Answer failed = host.Send(c.request, c.value, c.index, c.data);
      EXPECT_TRUE(failed.refused) << "the wire's refusal";
      EXPECT_TRUE(host.point().failed());
      EXPECT_EQ(AccessFailurePoint::Kind::kLegacyRequest, host.point().failed_kind());
      const std::vector<std::string> after_failure = StateDifferences(before, host.State());
      EXPECT_TRUE(after_failure.empty()) << First(after_failure);

      // Arms the point again with its count back at zero and no failure planned; without this the
      // counted() check below would include the refused request.
      host.point().Count();
      EXPECT_TRUE(host.Send(c.request, c.value, c.index, c.data).taken);
      EXPECT_EQ(1u, host.point().counted()) << "the request and its acknowledge count once";
      const DeviceState after = host.State();
      EXPECT_EQ(c.expected, kvtest::StateValue(after, c.key)) << c.key;
      // The value alone could have been there before the request, so the key must also be among
      // the differences.
      EXPECT_TRUE(kvtest::StateDiffers(StateDifferences(before, after), c.key)) << c.key;
      EXPECT_TRUE(StateDifferences(after, host.State()).empty());
      host.point().Disarm();
      // A refused request followed by the same one again must not look like a protocol break, for
      // example selecting the flash chip twice.
      EXPECT_TRUE(host.camera().violations().empty()) << First(host.camera().violations());
    }
  }
}

// FailAt(k) fails the k-th request only, a read as well as a write: the
// others run, and the failed one changes nothing.
TEST(LegacyUsb3CameraState, FailAtFailsExactlyTheKthRequest) {
  // One request of the sequence: a non-zero asked makes it a read.
  struct Step {
    uint8_t request;
    Bytes data;
    uint16_t asked;
  };
  // The third step is a read, so k = 3 checks a refused read while the other values of k check
  // refused writes.
  const Step steps[] = {
      {0xE3, {0x01, 0x00, 0x11}, 0},
      {0xE3, {0x02, 0x00, 0x22}, 0},
      {0xC0, {}, 2},  // the firmware version
      {0xE3, {0x03, 0x00, 0x33}, 0},
  };
  for (const Wire wire : {Wire::kBulk, Wire::kControl}) {
    for (uint64_t k = 1; k <= 4; ++k) {
      SCOPED_TRACE(std::string(WireName(wire)) + ", request " + std::to_string(k));
      Usb3Host host(wire);
      host.point().FailAt(k);
      for (uint64_t n = 1; n <= 4; ++n) {
        const Step& step = steps[n - 1];
        // Taken anew for each step, so the comparison covers the failing request alone and not the
        // ones that ran before it.
        const DeviceState before = host.State();
        const Answer answer = host.Send(step.request, 0, 0, step.data, step.asked);
        if (n == k) {
          EXPECT_TRUE(answer.refused) << n;
          EXPECT_TRUE(answer.data.empty()) << "a refused read answers no data";
          const std::vector<std::string> changed = StateDifferences(before, host.State());
          EXPECT_TRUE(changed.empty()) << First(changed);
        } else {
          EXPECT_TRUE(answer.taken) << n;
        }
      }
      // The refused request is counted too, and counting goes on after the failure.
      EXPECT_EQ(4u, host.point().counted());
      EXPECT_TRUE(host.point().failed());
      // Register 3 is written by the fourth step, hence k == 4 in its line. With k = 2, registers
      // 1 and 3 hold 0x11 and 0x33 while register 2 stays 0; with k = 3 only the read is lost and
      // the three registers are set.
      EXPECT_EQ(k == 1 ? 0u : 0x11u, host.camera().Fpga(1));
      EXPECT_EQ(k == 2 ? 0u : 0x22u, host.camera().Fpga(2));
      EXPECT_EQ(k == 4 ? 0u : 0x33u, host.camera().Fpga(3));
    }
  }
}

// Only the arming thread's requests count: another thread's run as ever,
// count nothing and never take the failure.
TEST(LegacyUsb3CameraState, AnotherThreadsRequestsDoNotCount) {
  // The point is armed on the test's thread, and each helper thread is joined at once, so requests
  // never overlap and other can be read without a lock.
  Usb3Host host(Wire::kBulk);
  host.point().Count();
  Answer other;
  std::thread([&] { other = host.Send(0xE3, 0, 0, {0x04, 0x00, 0x44}); }).join();
  EXPECT_TRUE(other.taken);
  EXPECT_EQ(0u, host.point().counted());
  // The uncounted request still did its work.
  EXPECT_EQ(0x44u, kvtest::StateValue(host.State(), "lusb3:fpga:0x04"));

  // The helper's request comes first but does not use up the failure; the test thread's next
  // request is number 1 and takes it.
  host.point().FailAt(1);
  std::thread([&] { other = host.Send(0xE3, 0, 0, {0x05, 0x00, 0x55}); }).join();
  EXPECT_TRUE(other.taken);
  EXPECT_FALSE(host.point().failed());
  EXPECT_TRUE(host.Send(0xE3, 0, 0, {0x06, 0x00, 0x66}).refused);
  EXPECT_TRUE(host.point().failed());
  EXPECT_EQ(1u, host.point().counted());
  EXPECT_EQ(0x55u, host.camera().Fpga(5));
  EXPECT_EQ(0u, host.camera().Fpga(6));
}

// Counting every thread: another thread's requests count while the point is
// armed, in the order they come, and may take the failure; the option stays
// over re-arming, and a disarmed point counts nobody's.
TEST(LegacyUsb3CameraState, EveryThreadsRequestsCountWhenAsked) {
  // Both threads' requests share one count here, and the joins fix the order in which they arrive.
  Usb3Host host(Wire::kBulk);
  host.point().CountEveryThread(true);
  host.point().Count();
  Answer other;
  std::thread([&] { other = host.Send(0xE3, 0, 0, {0x04, 0x00, 0x44}); }).join();
  EXPECT_TRUE(other.taken);
  EXPECT_TRUE(host.Send(0xE3, 0, 0, {0x05, 0x00, 0x55}).taken);
  EXPECT_EQ(2u, host.point().counted());

  // Re-arming starts the count again but keeps the every-thread option: the test thread's request
  // is number 1 and passes, the helper's is number 2 and is refused.
  host.point().FailAt(2);
  EXPECT_TRUE(host.Send(0xE3, 0, 0, {0x06, 0x00, 0x66}).taken);
  std::thread([&] { other = host.Send(0xE3, 0, 0, {0x07, 0x00, 0x77}); }).join();
  EXPECT_TRUE(other.refused);
  EXPECT_TRUE(host.point().failed());
  EXPECT_EQ(AccessFailurePoint::Kind::kLegacyRequest, host.point().failed_kind());
  EXPECT_EQ(0x66u, host.camera().Fpga(6));
  EXPECT_EQ(0u, host.camera().Fpga(7)) << "the failed request changes nothing";

  host.point().Disarm();
  std::thread([&] { other = host.Send(0xE3, 0, 0, {0x07, 0x00, 0x77}); }).join();
  EXPECT_TRUE(other.taken);
  // The last count stays readable after Disarm, so it is still 2 and not 3.
  EXPECT_EQ(2u, host.point().counted()) << "a disarmed point counts nothing";

  host.point().CountEveryThread(false);
  host.point().Count();
  std::thread([&] { other = host.Send(0xE3, 0, 0, {0x08, 0x00, 0x88}); }).join();
  EXPECT_EQ(0u, host.point().counted()) << "back to the arming thread's only";
}

// A refused select opens no transaction: the host's next select is no
// protocol violation.
TEST(LegacyUsb3CameraState, ARefusedSelectOpensNoTransaction) {
  // Had the refused 0xBC opened a transaction, the second 0xBC would be a select inside an open
  // one and would appear among the violations.
  Usb3Host host(Wire::kBulk);
  host.point().FailAt(1);
  EXPECT_TRUE(host.Send(0xBC, 0, 0, {}).refused);
  host.point().Disarm();
  EXPECT_TRUE(host.Send(0xBC, 0, 0, {}).taken);
  EXPECT_TRUE(host.Send(0xBB, 0, 0, {}).taken);
  EXPECT_TRUE(host.camera().violations().empty()) << First(host.camera().violations());
}

// The camera as the FX3 boot loader takes the point for its RAM requests.
TEST(LegacyUsb3CameraState, TheBootLoadersRamRequestsEnterThroughThePoint) {
  fakehw::UsbBus bus;
  LegacyUsb3Camera::Options options;
  options.bus = kBus;
  options.address = kAddress;
  LegacyUsb3Camera camera(&bus, options);
  AccessFailurePoint point;
  camera.SetFailurePoint(&point);
  // Powered on before the handle is opened, so the host finds the device in its boot loader form.
  camera.PowerOn();  // an erased flash: the boot loader comes up
  // ASSERT rather than EXPECT: the RAM requests below mean nothing if something else is running.
  ASSERT_EQ(LegacyUsb3Camera::Running::kBootLoader, camera.running());
  Handle handle(camera.bus_address());
  const auto state = [&camera] {
    DeviceState s;
    camera.AddState(&s);
    return s;
  };
  EXPECT_EQ(1u, kvtest::StateValue(state(), "lusb3:running"));
  Bytes words = {1, 2, 3, 4};
  const DeviceState before = state();
  point.FailAt(1);
  // Request 0xA0 carries the RAM address, 0x0100, in its value field. The refused transfer gives
  // the stall error, and the same one repeated gives 4, the bytes written.
  EXPECT_EQ(LIBUSB_ERROR_PIPE,
            Usb()->control_transfer(handle.get(), LIBUSB_REQUEST_TYPE_VENDOR, 0xA0, 0x0100, 0,
                                    words.data(), 4, 100));
  EXPECT_TRUE(StateDifferences(before, state()).empty());
  point.Count();
  EXPECT_EQ(4, Usb()->control_transfer(handle.get(), LIBUSB_REQUEST_TYPE_VENDOR, 0xA0, 0x0100, 0,
                                       words.data(), 4, 100));
  EXPECT_EQ(1u, point.counted());
  // Only checks that the RAM contents show in the state at all; the digest's exact value is not
  // pinned.
  EXPECT_NE(0u, kvtest::StateValue(state(), "lusb3:ram:digest"));
}

// ---- the legacy USB 2.0 camera ----

class Fx2Host {
 public:
  // Claims interface 0 because libusb requires it before bulk transfers on the interface's
  // endpoints. This happens before a test arms the point, so it does not enter the counts.
  Fx2Host() {
    LegacyFx2Camera::Options options;
    options.bus = kBus;
    options.address = kAddress;
    // Larger than the 16 bytes the bulk case sends, so that load remains a partial one.
    options.bitstream_bytes = 64;
    camera_ = std::make_unique<LegacyFx2Camera>(&bus_, options);
    camera_->SetFailurePoint(&point_);
    handle_ = std::make_unique<Handle>(camera_->bus_address());
    EXPECT_EQ(0, Usb()->claim_interface(handle_->get(), 0));
  }
  // Answers the byte count or a negative libusb error. The data is a copy, so for a read the
  // caller learns how many bytes came but not what they were.
  int Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, Bytes data) {
    return Usb()->control_transfer(handle_->get(), type, request, value, index, data.data(),
                                   static_cast<uint16_t>(data.size()), 100);
  }
  int Load(Bytes data, int* sent) {
    return Usb()->bulk_transfer(handle_->get(), 0x02, data.data(), static_cast<int>(data.size()),
                                sent, 100);
  }
  DeviceState State() const {
    DeviceState state;
    camera_->AddState(&state);
    return state;
  }
  LegacyFx2Camera& camera() { return *camera_; }
  AccessFailurePoint& point() { return point_; }

 private:
  // Same order rule as in Usb3Host: the handle is destroyed first and the point and bus last.
  AccessFailurePoint point_;
  fakehw::UsbBus bus_;
  std::unique_ptr<LegacyFx2Camera> camera_;
  std::unique_ptr<Handle> handle_;
};

constexpr uint8_t kOut = LIBUSB_REQUEST_TYPE_VENDOR;
constexpr uint8_t kIn = kOut | uint8_t{LIBUSB_ENDPOINT_IN};
// The standard type and the OUT direction are both zero bits, so the recipient alone makes the
// request type that SET_INTERFACE needs.
constexpr uint8_t kInterfaceOut = LIBUSB_RECIPIENT_INTERFACE;

// Both pipes refuse alike on this camera: a refused bulk load gives the same stall error as a
// control request, with no acknowledge to read. Each case has a fresh host, as the CPU hold and
// the alternate setting would otherwise carry over.
TEST(LegacyFx2CameraState, ARequestEntersOnceAFailedOneStallsAndChangesNothing) {
  struct Case {
    const char* what;
    // Sends the request: a negative answer is an error.
    std::function<int(Fx2Host&)> send;
    std::string key;
    uint64_t expected;
  };
  // The I2C and EEPROM writes put the register or address in the first data byte. The I2C word
  // follows high byte first, 0x12 0x34 for 0x1234, while the EEPROM word shows low byte first with
  // bit 32 set.
  const Case cases[] = {
      {"camera register", [](Fx2Host& h) { return h.Control(kOut, 0xB3, 5, 0x1234, {}); },
       "lfx2:reg:0x05", 0x1234},
      {"I2C word", [](Fx2Host& h) { return h.Control(kOut, 0xB0, 0x48, 0, {0x03, 0x12, 0x34}); },
       "lfx2:i2c:48:0x0003", 0x1234},
      {"EEPROM", [](Fx2Host& h) { return h.Control(kOut, 0xB0, 0x50, 0x10, {0x10, 1, 2, 3, 4}); },
       "lfx2:eeprom:0x0010", uint64_t{1} << 32 | 0x04030201},
      {"alternate setting",
       [](Fx2Host& h) {
         // For SET_INTERFACE the value field is the alternate setting, 3, and the index field is
         // the interface, 0.
         return h.Control(kInterfaceOut, LIBUSB_REQUEST_SET_INTERFACE, 3, 0, {});
       },
       "lfx2:alt_setting", 3},
      {"CPU held", [](Fx2Host& h) { return h.Control(kOut, 0xA0, 0xE600, 0, {1}); },
       "lfx2:cpu_held", 1},
      {"FPGA load on the bulk endpoint",
       [](Fx2Host& h) {
         // Starts negative so that a transfer which reports success without filling in the count
         // is not taken for a good one.
         int sent = -1;
         const int r = h.Load(Bytes(16, 0x5A), &sent);
         return r == 0 ? sent : r;
       },
       "lfx2:fpga:loaded_bytes", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fx2Host host;
    const DeviceState before = host.State();
    EXPECT_TRUE(StateDifferences(before, host.State()).empty());

    host.point().FailAt(1);
    EXPECT_EQ(LIBUSB_ERROR_PIPE, c.send(host));
    EXPECT_TRUE(host.point().failed());
    EXPECT_EQ(AccessFailurePoint::Kind::kLegacyRequest, host.point().failed_kind());
    const std::vector<std::string> after_failure = StateDifferences(before, host.State());
    EXPECT_TRUE(after_failure.empty()) << First(after_failure);

    host.point().Count();
    // A control write without data succeeds with 0, so success is any result that is not negative.
    EXPECT_LE(0, c.send(host));
    EXPECT_EQ(1u, host.point().counted());
    const DeviceState after = host.State();
    EXPECT_EQ(c.expected, kvtest::StateValue(after, c.key)) << c.key;
    EXPECT_TRUE(kvtest::StateDiffers(StateDifferences(before, after), c.key)) << c.key;
    host.point().Disarm();
  }
}

// The test thread sends two writes and a read, with the second write refused, and a helper thread
// sends a third write. The count is 3 because the refused request counts and the helper's does
// not.
TEST(LegacyFx2CameraState, EachRequestOfTheArmingThreadCountsAndTheKthFails) {
  Fx2Host host;
  host.point().FailAt(2);
  EXPECT_EQ(0, host.Control(kOut, 0xB3, 1, 0x11, {}));
  EXPECT_EQ(LIBUSB_ERROR_PIPE, host.Control(kOut, 0xB3, 2, 0x22, {}));
  EXPECT_EQ(2, host.Control(kIn, 0xB4, 1, 0, Bytes(2)));
  int other = -1;
  std::thread([&] { other = host.Control(kOut, 0xB3, 3, 0x33, {}); }).join();
  EXPECT_EQ(0, other);
  EXPECT_EQ(3u, host.point().counted()) << "another thread's request does not count";
  EXPECT_EQ(0x11u, host.camera().Register(1));
  EXPECT_EQ(0u, host.camera().Register(2));
  EXPECT_EQ(0x33u, host.camera().Register(3));
  // Three writes of request 0xB3 reached the camera, the refused one and the helper thread's
  // included; the read went out as 0xB4 and is not among them.
  EXPECT_EQ(3u, host.camera().RequestsOf(0xB3).size()) << "the refused one is recorded";
}

// ---- the direct TG and quadlet port ----

TEST(LegacyDirectPortState, EachSlotCallEntersThePointAndAFailedOneLandsNothing) {
  auto model = std::make_shared<fakehw::LegacyTgModel>();
  fakehw::LegacyDirectTgPort port(model);
  auto handle = std::make_unique<ZTDEVICEHANDLE>();
  // The slot functions are static and get only the handle, so the handle has to be tied to this
  // port before the first call.
  port.Install(handle.get());
  AccessFailurePoint point;
  port.SetFailurePoint(&point);
  // Merges the port's own keys with the model's, so a failed call is checked against both.
  const auto state = [&] {
    DeviceState s;
    port.AddState(&s);
    model->AddState(&s);
    return s;
  };
  const uint32_t indirect = fakehw::LegacyTgModel::kZtIndirectAddress;
  // The low byte is the register number and the upper 24 bits are its value: 0x12345621 puts
  // 0x123456 in register 0x21.
  const DWORD value = 0x123456u << 8 | 0x21;
  // The same byte as in the raw-frame control bit case above, here passed without the bit
  // reversal.
  const uint8_t byte = 0x85;
  struct Case {
    const char* what;
    std::function<DWORD()> call;
    std::string key;
    uint64_t expected;
  };
  const Case cases[] = {
      {"quadlet write",
       [&] { return fakehw::LegacyDirectTgPort::WriteQlet(handle.get(), indirect, value); },
       "ltg:zt:reg:0x21", 0x123456},
      {"TG write",
       [&] {
         return fakehw::LegacyDirectTgPort::WriteTGMemory(
             handle.get(), 0, fakehw::LegacyTgModel::kControlAddress, 1, &byte);
       },
       "ltg:control_bit:5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases share one port and model, so the snapshot is taken again for each.
    const DeviceState before = state();
    point.FailAt(1);
    EXPECT_EQ(fakehw::LegacyDirectTgPort::kFailed, c.call());
    EXPECT_TRUE(point.failed());
    EXPECT_TRUE(StateDifferences(before, state()).empty());
    point.Count();
    EXPECT_EQ(0u, c.call());
    EXPECT_EQ(1u, point.counted());
    EXPECT_EQ(c.expected, kvtest::StateValue(state(), c.key)) << c.key;
  }
  // The port also keeps the quadlet as it was written, 0x12345621 with the register number still
  // in it, and the TG write that followed did not disturb it.
  EXPECT_EQ(value, kvtest::StateValue(state(), "ldport:qlet:0x48C4"));
  point.Disarm();
}

}  // namespace
}  // namespace test_legacy_camera_state_test
