// USB3 Vision stream blocks as the device-access back end takes them from a
// camera's stream endpoint: the leader, payload pieces and trailer of each
// frame are transfers of the input's making on the kit's USB3 Vision camera.
// They are completed into announced buffers and read in the client's event
// wait (framing check, leader and trailer trace, trailer status); a delivered
// frame's buffer information (the leader and trailer words) is read and the
// buffer queued again.
//
// One camera is opened for the whole run, streaming with three buffers of
// one frame each: a 64-byte leader, one payload transfer of 32768 bytes, a
// final transfer of 256 bytes and a 64-byte trailer (alignment 64).
//
// Input: packets, each a 16-bit little-endian length and its bytes (cut to
// the input's end and to the transfer it completes, as a longer packet
// would end the transfer with an overflow error); every four packets are one
// frame's transfers, at most six frames.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"
#include "tests/Layers/DAL/DAL_U3V/u3v_camera_fixture.h"

namespace {

constexpr uint64_t kPayload = 33000;
constexpr uint32_t kTransfer = 32768;
constexpr uint32_t kAlignmentExponent = 6;
constexpr uint32_t kBuffers = 3;
constexpr size_t kTransfersPerFrame = 4;
constexpr size_t kMaxFrames = 6;
constexpr uint32_t kWaitMs = 2000;
// Bus 0x65, address 0x65: no other test of the tree uses it.
constexpr uint8_t kBus = 0x65;
constexpr uint8_t kAddress = 0x65;

// Buffer information read from a delivered frame: the leader and trailer
// words and the values derived from them.
constexpr uint32_t kInfoIds[] = {1,    3,    7,    9,    10,   11,   12,   13,   16,   20,   22,
                                 28,   1001, 1002, 1003, 1006, 1030, 1031, 1032, 1033, 1034, 1036};

std::string Description() {
  return u3vcam::DescriptionBuilder()
      .Integer("PayloadSize", FGenTL_FID_PayloadSize)
      .Integer("DeviceStatus", FGenTL_FID_DeviceStatus)
      .Command("AcquisitionStart", FGenTL_FID_AcquisitionStart)
      .Command("AcquisitionStop", FGenTL_FID_AcquisitionStop)
      .Command("AcquisitionAbort", FGenTL_FID_AcquisitionAbort)
      .Command("DeviceInitToDefaults", FGenTL_FID_DeviceInitToDefaults)
      .Text();
}

class StreamRig {
 public:
  StreamRig() { camera_ = std::make_unique<fakehw::U3vUsbCamera>(&bus_, &regs_, kBus, kAddress); }
  StreamRig(const StreamRig&) = delete;
  StreamRig& operator=(const StreamRig&) = delete;

  // Opens the camera and starts the stream; false on any failure.
  bool Start() {
    camera_->SetRequiredPayload(kPayload);
    camera_->SetSirmInfo(kAlignmentExponent << 24);
    regs_.SetDeviceDescription(Description());
    fakehw::CalSetup setup;
    setup.attributes = {800, 30, 3, 2, 0, 0};
    setup.fill_sal = SAL_U3V_FillSalHandlers;
    setup.fill_dal = DAL_U3V_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    setup.open_usb = true;
    setup.usb_bus_address = camera_->bus_address();
    setup.usb_filter = u3vcam::AcceptCamera;
    setup.producer = true;
    setup.before_check = [this](CAL_Context* cal) -> int32_t {
      DAL_Context& dal = cal->DAL_ctx;
      record_.handle = static_cast<libusb_device_handle*>(dal.os_driver_handle);
      record_.descriptor = camera_->usb()->descriptor;
      dal.os_driver_handle = &record_;
      dal.comm_mutex = harness_.communication_mutex();
      return 0;
    };
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      return cal->SAL_ctx.handlers.Initialize(&cal->SAL_ctx);
    };
    setup.at_release = [](CAL_Context* cal, bool) {
      delete cal->DAL_ctx.u3v_handlers;
      cal->DAL_ctx.u3v_handlers = nullptr;
      DAL_COMMON_Device_Cleanup(cal->DAL_ctx.device_ctx);
    };
    if (harness_.Open(setup) != 0) return false;
    h_ = harness_.handle();
    DAL_Context* dal = &harness_.cal()->DAL_ctx;
    if (h_ == nullptr || dal->handlers.SetAcquisitionTransportBufferSize(dal, kTransfer) != 0) {
      return false;
    }
    for (uint32_t i = 0; i < kBuffers; ++i) {
      memory_.emplace_back(kPayload + 1024, 0);
      BUFFER_HANDLE b = nullptr;
      if (FGTL_AnnounceBuffer(h_, memory_.back().data(), memory_.back().size(), nullptr, &b) != 0 ||
          FGTL_QueueBuffer(h_, b) != 0) {
        return false;
      }
      buffers_.push_back(b);
    }
    sizes_[0] = dal->maximum_leader_size;
    sizes_[1] = dal->payload_transfer_size;
    sizes_[2] = dal->payload_ftransfer1_size;
    sizes_[3] = dal->maximum_trailer_size;
    if (dal->payload_transfer_count != 1 || dal->payload_ftransfer1_size == 0 ||
        dal->payload_ftransfer2_size != 0) {
      return false;
    }
    if (FGTL_RegisterEvent(h_, EVENT_NEW_BUFFER, &event_) != 0 ||
        FGTL_DSStartAcquisition(h_, 0, ~0ull) != 0) {
      return false;
    }
    uint32_t one = 1;
    size_t size = sizeof(one);
    return FGTL_WritePort(h_, FGenTL_FID_AcquisitionStart, &one, &size) == 0 && camera_->streaming();
  }

  void Stop() {
    if (h_ != nullptr) {
      uint32_t one = 1;
      size_t size = sizeof(one);
      FGTL_WritePort(h_, FGenTL_FID_AcquisitionStop, &one, &size);
      FGTL_DSStopAcquisition(h_, 1);
      FGTL_FlushQueue(h_, ACQ_QUEUE_ALL_DISCARD);
      for (BUFFER_HANDLE b : buffers_) FGTL_RevokeBuffer(h_, b, nullptr, nullptr);
      buffers_.clear();
      FGTL_UnregisterEvent(h_, EVENT_NEW_BUFFER);
      h_ = nullptr;
    }
    harness_.Close();
  }

  // Hands one frame's transfers to the stream and takes what the event wait
  // makes of them.
  void Frame(const std::vector<std::vector<uint8_t>>& packets) {
    if (!camera_->SendRawPackets(packets)) std::abort();
    // Every transfer of the head buffer is in flight: the packets complete
    // them before the wait looks at any, so that a broken frame leaves
    // nothing behind for the next buffer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (camera_->usb()->queued_in(fakehw::U3vUsbCamera::kStreamIn) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    Cam_Simulator_Delivery delivery{};
    size_t size = sizeof(delivery);
    const int32_t code = FGTL_EventGetData(event_, &delivery, &size, kWaitMs);
    if (code != 0 || delivery.buffer == nullptr) {
      ++refused_;
    } else {
      ++delivered_;
      for (uint32_t id : kInfoIds) {
        uint64_t value = 0;
        int32_t type = 0;
        size_t value_size = sizeof(value);
        FGTL_GetBufferInfo(h_, delivery.buffer, id, &type, &value, &value_size);
      }
      if (FGTL_QueueBuffer(h_, delivery.buffer) != 0) std::abort();
    }
    camera_->usb()->ClearIn(fakehw::U3vUsbCamera::kStreamIn);
  }

  uint32_t transfer_size(size_t place) const { return sizes_[place]; }
  uint64_t delivered() const { return delivered_; }
  uint64_t refused() const { return refused_; }

 private:
  fakehw::UsbBus bus_;
  fakehw::U3vDevice regs_;
  std::unique_ptr<fakehw::U3vUsbCamera> camera_;
  fakehw::CalHarness harness_;
  USB_DeviceHandle record_{};
  fgentl_context_t* h_ = nullptr;
  EVENT_HANDLE event_ = nullptr;
  std::vector<std::vector<uint8_t>> memory_;
  std::vector<BUFFER_HANDLE> buffers_;
  uint32_t sizes_[kTransfersPerFrame] = {};
  uint64_t delivered_ = 0;
  uint64_t refused_ = 0;
};

StreamRig* g_rig = nullptr;

void StopRig() {
  if (g_rig == nullptr) return;
  // What the frames came to, as a sign that the inputs reach the reader.
  std::fprintf(stderr, "u3v_leader_trailer: %llu frames delivered, %llu refused\n",
               static_cast<unsigned long long>(g_rig->delivered()),
               static_cast<unsigned long long>(g_rig->refused()));
  const bool reached = g_rig->delivered() != 0 && g_rig->refused() != 0;
  g_rig->Stop();
  delete g_rig;
  g_rig = nullptr;
  // The seed replay asks for proof that its frames reach the reader: some
  // delivered, some refused.
  if (std::getenv("KV_FUZZ_EXPECT_REACH") != nullptr && !reached) {
    std::fprintf(stderr, "u3v_leader_trailer: the seeds did not reach the frame reader\n");
    std::_Exit(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every trace line's arguments are evaluated (the leader and trailer
  // words among them); nothing is printed.
  kvAPI_LogDisable();
  TraceLevel = KV_DL_TRACE;
  g_rig = new StreamRig();
  if (!g_rig->Start()) {
    std::fprintf(stderr, "the USB3 Vision camera did not start streaming\n");
    std::abort();
  }
  std::atexit(StopRig);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  for (size_t frame = 0; frame < kMaxFrames; ++frame) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t place = 0; place < kTransfersPerFrame; ++place) {
      if (size - at < 2) return 0;
      size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
      at += 2;
      if (length > size - at) length = size - at;
      const size_t taken = length;
      if (length > g_rig->transfer_size(place)) length = g_rig->transfer_size(place);
      packets.emplace_back(data + at, data + at + length);
      at += taken;
    }
    g_rig->Frame(packets);
  }
  return 0;
}
