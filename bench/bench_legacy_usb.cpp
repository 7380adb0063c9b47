// Image streaming of a legacy USB 3.0 camera over the kit's USB model:
// N = 126 buffers of S = 1 MiB with M = 46 transfers in flight, each
// iteration one transfer waited for and handed out through the streaming
// primitives while the kit's frame source fills the next ones as fast as
// the host has transfers waiting; beside it a memcpy of the same bytes in
// the same run. The model writes each transfer's bytes once when it makes
// it and copies them into the transfer buffer as a host controller's DMA
// would, so read the stream figure as transfers/s (items) and GB/s (bytes)
// against the copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Stream.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/w5api.h"
#include "legacy/ztStreaming.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"

namespace {

constexpr uint32_t kRingN = 126;
constexpr uint32_t kRingM = 46;
constexpr uint32_t kPackets = 1024;  // 1024-byte packets: S = 1 MiB
constexpr uint32_t kSize = 1 << 20;

int32_t StartVideo(ZTDEVICEHANDLE* handle, _CAMERA*) {
  return static_cast<int32_t>(VrReqUSB30(handle, kVrStartStream, 0, 0, nullptr, 0, 1, 1));
}
int32_t StopVideo(ZTDEVICEHANDLE* handle) {
  return static_cast<int32_t>(VrReqUSB30(handle, kVrStopStream, 0, 0, nullptr, 0, 1, 1));
}

void BM_LegacyUsb30Stream(benchmark::State& state) {
  fakehw::UsbBus bus;
  fakehw::LegacyUsb3Camera::Options options;
  options.bus = 0xB3;
  fakehw::LegacyUsb3Camera camera(&bus, options);
  ZTUSBDEVICE* record = OpenDeviceUSB30(camera.bus_address());
  if (record == nullptr || record == kUsb30OpenFailed) {
    state.SkipWithError("the camera did not open");
    return;
  }
  record->device_functions[kUsb30DevStartVideoStreamPlace] = reinterpret_cast<void*>(&StartVideo);
  record->device_functions[kUsb30DevStopVideoStreamPlace] = reinterpret_cast<void*>(&StopVideo);
  auto* h = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
  h->device = record;
  h->signature = kZtHandleSignature;
  h->resource_mutex = record->resource_mutex;
  h->device_kind = ZT_DEVICE_KIND_USB30;
  std::snprintf(h->instance_path, kZtPathSize, "%s", record->instance_path);
  FillTransportUSB30(h);
  if (ztCreateCameraContext(h, record->bus_address, "") != KV_OK) {
    state.SkipWithError("no context");
  } else {
    CameraContextTable[h->table_index].handle_count += 1;
    h->camera->stream_buffer_count = kRingN;
    h->camera->stream_in_flight_count = kRingM;
    if (ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10) != KV_OK) {
      state.SkipWithError("streaming did not start");
    } else {
      camera.frame_source().Start(kSize, 0, ~uint64_t{0});
      for (auto _ : state) {
        void* buffer = nullptr;
        if (ztWaitForImage(h, h->camera, 5000) != KV_OK ||
            ztAcquireFirstImage(h, h->camera, &buffer) != KV_OK) {
          state.SkipWithError("no transfer");
          break;
        }
        benchmark::DoNotOptimize(buffer);
      }
      camera.frame_source().Stop();
      ztStopImageStreaming(h, h->camera);
    }
    CameraContextTable[h->table_index].handle_count -= 1;
    ztCleanupCameraContext(h);
  }
  h->transport.Close(h, h->device);
  free(h);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_LegacyUsb30Stream)->UseRealTime();

void BM_MemcpyTransfer(benchmark::State& state) {
  std::vector<uint8_t> from(kSize, 0x5A);
  std::vector<uint8_t> to(kSize);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kSize);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_MemcpyTransfer);

}  // namespace

BENCHMARK_MAIN();
