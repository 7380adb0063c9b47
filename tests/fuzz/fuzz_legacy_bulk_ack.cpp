// Acknowledges of the legacy USB 3.0 bulk-command protocol as the transport
// reads them from endpoint 0x82: one request (u3VrReq reading or writing, or
// u3VrReqBulkBid) goes to the kit's legacy USB 3.0 camera, whose answers are
// the input's raw acknowledge transfers, on the thread's virtual clock (the
// waits they ask for cost no time).
//
// Input: a mode byte (bits 0-1 the call: read, write, command with answer,
// command with answer and its length; bit 2 the camera on a high-speed
// link; bit 3 the lock flag; bits 4-7 the request code from a table), a
// 16-bit little-endian length (the bytes read or written, or the answer
// room; up to 1039, so past the protocol's limits too), a byte of command
// length, then up to ten acknowledges: a flags byte (bit 0 puts the
// command's request id at bytes 10-11, bit 1 the protocol's prefix at 0-3
// and command 63 at 6-7, bit 2 sends nothing; bits 3-7 the delay after the
// one before in 100 ms steps), a 16-bit length and the bytes.
//
// Checks beside the sanitizers': no acknowledge read is asked to wait
// without a limit (a time-out of 0 is an endless wait in libusb), and the
// answer's length stays within the room given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/w5api.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace {

using Camera = fakehw::LegacyUsb3Camera;

// Bus 0x66: no other test of the tree uses it.
constexpr uint8_t kBus = 0x66;
constexpr uint8_t kSuperSpeedAddress = 0x66;
constexpr uint8_t kHighSpeedAddress = 0x67;
constexpr uint8_t kRequests[16] = {0xC0, 0xB6, 0x90, 0xE7, 0xE6, 0xB5, 0xC1, 0xE5,
                                   0xE1, 0xB1, 0xE9, 0x91, 0xD2, 0xE3, 0xFF, 0xA0};
constexpr size_t kMaxReplies = 10;
constexpr uint32_t kMaxLength = 1040;
constexpr size_t kMaxAck = 1100;

struct Link {
  Camera* camera = nullptr;
  ZTDEVICEHANDLE* handle = nullptr;
};

class AckRig {
 public:
  AckRig() {
    bus_ = std::make_unique<fakehw::UsbBus>();
    links_[0] = Open(kSuperSpeedAddress, LIBUSB_SPEED_SUPER);
    links_[1] = Open(kHighSpeedAddress, LIBUSB_SPEED_HIGH);
  }
  AckRig(const AckRig&) = delete;
  AckRig& operator=(const AckRig&) = delete;
  ~AckRig() {
    for (Link& link : links_) {
      if (link.handle != nullptr) {
        link.handle->transport.Close(link.handle, link.handle->device);
        std::free(link.handle);
      }
    }
    cameras_.clear();
    bus_.reset();
  }

  bool ready() const { return links_[0].handle != nullptr && links_[1].handle != nullptr; }
  const Link& link(bool high_speed) const { return links_[high_speed ? 1 : 0]; }

  // Forgets what the cameras and the bus recorded (the run is long).
  void Forget() {
    for (auto& camera : cameras_) {
      camera->ForgetHistory();
      std::lock_guard<std::recursive_mutex> guard(bus_->lock());
      fakehw::UsbDevice* usb = camera->device();
      usb->bulk_timeout_log.clear();
      usb->bulk_timeouts.clear();
      usb->status_queries.clear();
    }
  }

  // The time-outs of the acknowledge reads since the last Forget.
  std::vector<unsigned int> AckTimeouts(const Camera* camera) {
    std::lock_guard<std::recursive_mutex> guard(bus_->lock());
    return camera->device()->bulk_timeout_log[kU3AckIn];
  }

 private:
  Link Open(uint8_t address, int speed) {
    Camera::Options options;
    options.bus = kBus;
    options.address = address;
    options.speed = speed;
    cameras_.push_back(std::make_unique<Camera>(bus_.get(), options));
    Link link;
    link.camera = cameras_.back().get();
    ZTUSBDEVICE* record = OpenDeviceUSB30(link.camera->bus_address());
    if (record == nullptr || record == kUsb30OpenFailed) return link;
    auto* handle = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
    handle->device = record;
    handle->signature = kZtHandleSignature;
    handle->resource_mutex = record->resource_mutex;
    handle->device_kind = 16;
    FillTransportUSB30(handle);
    link.handle = handle;
    return link;
  }

  std::unique_ptr<fakehw::UsbBus> bus_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  Link links_[2];
};

fakehw::VirtualClock* g_clock = nullptr;
AckRig* g_rig = nullptr;
uint64_t g_succeeded = 0;
uint64_t g_failed = 0;

void StopRig() {
  // What the requests came to, as a sign that the inputs reach the reader.
  std::fprintf(stderr, "legacy_bulk_ack: %llu requests succeeded, %llu failed\n",
               static_cast<unsigned long long>(g_succeeded),
               static_cast<unsigned long long>(g_failed));
  delete g_rig;
  g_rig = nullptr;
  delete g_clock;
  g_clock = nullptr;
  // The seed replay asks for proof that its acknowledges reach the reader:
  // some requests succeeded, some failed.
  if (std::getenv("KV_FUZZ_EXPECT_REACH") != nullptr && (g_succeeded == 0 || g_failed == 0)) {
    std::fprintf(stderr, "legacy_bulk_ack: the seeds did not reach the acknowledge reader\n");
    std::_Exit(1);
  }
}

uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

void Put16(std::vector<uint8_t>* bytes, size_t at, uint16_t value) {
  if (bytes->size() < at + 2) return;
  (*bytes)[at] = static_cast<uint8_t>(value);
  (*bytes)[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvAPI_LogDisable();
  TraceLevel = KV_DL_TRACE;
  // The clock belongs to this thread, which runs every input.
  g_clock = new fakehw::VirtualClock();
  g_rig = new AckRig();
  if (!g_rig->ready()) {
    std::fprintf(stderr, "the legacy USB 3.0 cameras did not open\n");
    std::abort();
  }
  std::atexit(StopRig);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t mode = data[0];
  const uint32_t call = mode & 3;
  const bool high_speed = (mode & 4) != 0;
  const int32_t lock = (mode & 8) != 0 ? 1 : 0;
  const uint8_t request = kRequests[mode >> 4];
  const uint32_t length = Le16(data + 1) % kMaxLength;
  const uint32_t command_length = data[3];
  const Link& link = g_rig->link(high_speed);
  const uint16_t id = Usb30CurrentRequestId();

  std::vector<Camera::Reply> replies;
  size_t at = 4;
  while (replies.size() < kMaxReplies && size - at >= 3) {
    const uint8_t flags = data[at];
    size_t ack_length = Le16(data + at + 1);
    at += 3;
    ack_length = std::min({ack_length, size - at, kMaxAck});
    const uint32_t delay_ms = static_cast<uint32_t>(flags >> 3) * 100;
    if ((flags & 4) != 0) {
      replies.push_back(Camera::Silence());
      replies.back().delay_ms = delay_ms;
    } else {
      std::vector<uint8_t> ack(data + at, data + at + ack_length);
      if ((flags & 2) != 0 && ack.size() >= 8) {
        Put16(&ack, 0, static_cast<uint16_t>(kU3Prefix));
        Put16(&ack, 2, static_cast<uint16_t>(kU3Prefix >> 16));
        Put16(&ack, 6, kU3Command);
      }
      if ((flags & 1) != 0) Put16(&ack, 10, id);
      replies.push_back(Camera::Raw(std::move(ack), delay_ms));
    }
    at += ack_length;
  }

  // The camera takes the script with the command; a request refused before
  // any traffic gets none, so that no script is left for the next input.
  const bool sent = call <= 1 ? length <= (high_speed ? kU3ReqLimitUsb2 : kU3ReqLimit)
                              : command_length <= (high_speed ? kU3BidLimitUsb2 : kU3BidLimit);
  if (sent) link.camera->Script(std::move(replies));

  // Buffers of exactly the sizes given, so that a copy past them is seen.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[length + 1]);
  std::fill(buffer.get(), buffer.get() + length, 0x5A);
  std::unique_ptr<uint8_t[]> command(new uint8_t[command_length + 1]);
  std::fill(command.get(), command.get() + command_length, 0xC3);
  uint32_t received = 0xFFFFFFFFu;
  DWORD result = 1;
  switch (call) {
    case 0:
      result = u3VrReq(link.handle, request, 0x1234, 0x0056, buffer.get(), length, 0, lock);
      break;
    case 1:
      result = u3VrReq(link.handle, request, 0x1234, 0x0056, buffer.get(), length, 1, lock);
      break;
    case 2:
      result = u3VrReqBulkBidNoData(link.handle, request, 0x0001, 0x0002, command.get(),
                                    command_length, buffer.get(), length, lock);
      break;
    default:
      result = u3VrReqBulkBid(link.handle, request, 0x0001, 0x0002, command.get(), command_length,
                              buffer.get(), length, &received, lock);
      if (result == 0 && received > length) {
        std::fprintf(stderr, "answer length %u past the room of %u bytes\n", received, length);
        __builtin_trap();
      }
      break;
  }
  ++(result == 0 ? g_succeeded : g_failed);
  if (sent && link.camera->commands().empty()) {
    std::fprintf(stderr, "the request sent no command: its script would be left over\n");
    std::abort();
  }
  for (unsigned int timeout : g_rig->AckTimeouts(link.camera)) {
    if (timeout == 0) {
      std::fprintf(stderr, "an acknowledge read without a time-out (an endless wait)\n");
      __builtin_trap();
    }
  }
  g_rig->Forget();
  return 0;
}
