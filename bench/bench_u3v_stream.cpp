// USB3 Vision frames through the device-access layer over the kit's USB3
// Vision camera model: 5,000,000-byte frames in 1 MiB transfers through the
// GenTL-style client calls (announce once, then per frame: the camera sends,
// the event wait completes the frame on the caller's thread, the buffer is
// queued again), beside a memcpy of the same bytes measured in the same run.
//
// With its pattern fill off the model builds each payload packet as one
// copy of a constant block, and the transfer read copies the packet into
// the caller's memory as a host controller's DMA would: the frame figure
// holds those copies plus the back end's own cost per frame (submissions,
// one event wait per transfer, the post), so the memcpy figure bounds it.
// Read both as MB/s (bytes) and frames/s (items).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "Layers/SAL/B/SAL_U3V.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

constexpr uint32_t kPayload = 5000000;
constexpr int32_t kTransfer = 1048576;
constexpr int kBuffers = 3;

std::string Register(const char* name, uint32_t address) {
  return std::string("<IntReg Name=\"") + name + "Reg\"><Address>0x" +
         [](uint32_t a) {
           char text[16];
           std::snprintf(text, sizeof(text), "%x", a);
           return std::string(text);
         }(address) +
         "</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>\n";
}

std::string Description() {
  std::string features;
  std::string registers;
  const struct {
    const char* name;
    uint32_t address;
  } commands[] = {{"AcquisitionStart", FGenTL_FID_AcquisitionStart},
                  {"AcquisitionStop", FGenTL_FID_AcquisitionStop},
                  {"DeviceInitToDefaults", FGenTL_FID_DeviceInitToDefaults}};
  for (const auto& c : commands) {
    features += std::string("<Command Name=\"") + c.name + "\"><pValue>" + c.name +
                "Reg</pValue><CommandValue>1</CommandValue></Command>\n";
    registers += Register(c.name, c.address);
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<RegisterDescription ModelName=\"U3VBench\" VendorName=\"Kavri\" "
         "SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\" "
         "MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\">\n<Group>\n" +
         features + registers +
         "</Group>\n<Port Name=\"Device\" NameSpace=\"Standard\"/>\n</RegisterDescription>\n";
}

// One USB3 Vision camera opened through the CAL harness the way the
// enumerator opens one, with the producer's part started.
class Camera {
 public:
  Camera() : camera_(&bus_, &regs_, 3, 5) {}
  ~Camera() { harness_.Close(); }

  bool Open() {
    camera_.SetRequiredPayload(kPayload);
    camera_.SetPatternFill(false);
    regs_.SetDeviceDescription(Description());
    fakehw::CalSetup setup;
    setup.attributes = {800, 30, 3, 2, 0, 0};
    setup.fill_sal = SAL_U3V_FillSalHandlers;
    setup.fill_dal = DAL_U3V_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    setup.open_usb = true;
    setup.usb_bus_address = camera_.bus_address();
    setup.usb_filter = [](uint16_t vendor, uint16_t product) {
      return vendor == fakehw::U3vUsbCamera::kVendorId &&
             product == fakehw::U3vUsbCamera::kProductId;
    };
    setup.producer = true;
    setup.before_check = [this](CAL_Context* cal) -> int32_t {
      DAL_Context& dal = cal->DAL_ctx;
      record_.handle = static_cast<libusb_device_handle*>(dal.os_driver_handle);
      record_.descriptor = camera_.usb()->descriptor;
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
    if (harness_.Open(setup) != 0 || harness_.handle() == nullptr) return false;
    DAL_Context* dal = &harness_.cal()->DAL_ctx;
    return dal->handlers.SetAcquisitionTransportBufferSize(dal, kTransfer) == 0;
  }

  fgentl_context_t* h() { return harness_.handle(); }
  fakehw::U3vUsbCamera& camera() { return camera_; }

 private:
  fakehw::UsbBus bus_;
  fakehw::U3vDevice regs_;
  fakehw::U3vUsbCamera camera_;
  fakehw::CalHarness harness_;
  USB_DeviceHandle record_{};
};

int32_t WritePort(fgentl_context_t* h, uint32_t address, uint32_t value) {
  size_t size = sizeof(value);
  return FGTL_WritePort(h, address, &value, &size);
}

void BM_U3vFrame(benchmark::State& state) {
  Camera cam;
  if (!cam.Open()) {
    state.SkipWithError("camera open failed");
    return;
  }
  fgentl_context_t* h = cam.h();
  std::vector<std::vector<uint8_t>> memory(kBuffers, std::vector<uint8_t>(kPayload));
  std::vector<BUFFER_HANDLE> buffers(kBuffers, nullptr);
  for (int i = 0; i < kBuffers; ++i) {
    if (FGTL_AnnounceBuffer(h, memory[i].data(), kPayload, nullptr, &buffers[i]) != 0 ||
        FGTL_QueueBuffer(h, buffers[i]) != 0) {
      state.SkipWithError("announce or queue refused");
      return;
    }
  }
  EVENT_HANDLE event = nullptr;
  FGTL_RegisterEvent(h, EVENT_NEW_BUFFER, &event);
  FGTL_DSStartAcquisition(h, 0, ~0ull);
  WritePort(h, FGenTL_FID_AcquisitionStart, 1);
  for (auto _ : state) {
    cam.camera().SendFrames(1);
    Cam_Simulator_Delivery delivery{};
    size_t size = sizeof(delivery);
    if (FGTL_EventGetData(event, &delivery, &size, 5000) != 0) {
      state.SkipWithError("no frame");
      break;
    }
    FGTL_QueueBuffer(h, delivery.buffer);
  }
  WritePort(h, FGenTL_FID_AcquisitionStop, 1);
  FGTL_DSStopAcquisition(h, 1);
  FGTL_FlushQueue(h, ACQ_QUEUE_ALL_DISCARD);
  for (BUFFER_HANDLE b : buffers) FGTL_RevokeBuffer(h, b, nullptr, nullptr);
  FGTL_UnregisterEvent(h, EVENT_NEW_BUFFER);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_U3vFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_U3vMemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> from(kPayload, 0x5A);
  std::vector<uint8_t> to(kPayload);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kPayload);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_U3vMemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
