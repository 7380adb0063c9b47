// The generic USB back end over the kit's USB model with the maker's camera
// personality: a command round trip (request, acknowledge), and the frame
// cycle (queue, the camera's frame, completions on the event thread, wait,
// take) for 1, 8 and 32 MiB frames in 1 MiB transfers, each beside a memcpy
// of the same size measured in the same run. The model copies every packet
// into its transfer as a host controller's DMA would, so the frame figures
// hold one copy of the frame plus the back end's own cost per frame
// (submissions, one event wait per sub-transfer, the event post); read them
// as frames/s (items) and GB/s (bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Layers/DAL/DAL_USB.h"
#include "tests/Layers/DAL/usb_test_camera.h"

namespace {

constexpr uint32_t kTransfer = 1 << 20;

void BM_UsbCommandRoundTrip(benchmark::State& state) {
  usbtest::UsbTestCamera cam;
  cam.responder().SetAnswer(231, {1, 2, 3, 4});
  uint32_t value = 0;
  for (auto _ : state) {
    USB_SendRequest(cam.ctx(), 231, nullptr, 0, &value, sizeof(value), nullptr);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UsbCommandRoundTrip);

void BM_UsbFrame(benchmark::State& state) {
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  usbtest::UsbTestCamera cam;
  cam.SetLayout(bytes, kTransfer);
  cam.source().SetPatternFill(false);
  DS_HANDLE stream = nullptr;
  cam.h().DevOpenDataStream(cam.ctx(), "Stream0", &stream);
  EVENT_HANDLE event = nullptr;
  cam.h().RegisterEvent(cam.ctx(), 1, &event);
  std::unique_ptr<uint8_t[]> memory(new uint8_t[bytes]);
  BUFFER_HANDLE buffer = nullptr;
  if (cam.h().AnnounceBuffer(cam.ctx(), memory.get(), bytes, nullptr, &buffer) != GC_ERR_SUCCESS) {
    state.SkipWithError("announce refused");
    return;
  }
  cam.StartEvents();
  cam.h().DataStreamStartAcquisition(cam.ctx(), 0, 0);
  uint8_t data[16];
  for (auto _ : state) {
    cam.h().QueueBuffer(cam.ctx(), buffer);
    cam.source().SendFrame();
    if (cam.h().WaitForEvent(cam.ctx(), 5000) != GC_ERR_SUCCESS) {
      state.SkipWithError("no frame");
      break;
    }
    size_t size = sizeof(data);
    if (cam.h().EventGetData(cam.ctx(), event, data, &size, 0) != GC_ERR_SUCCESS) {
      state.SkipWithError("no event");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  cam.h().DataStreamStopAcquisition(cam.ctx(), 0);
  cam.h().FlushQueue(cam.ctx(), ACQ_QUEUE_ALL_DISCARD);
  cam.h().RevokeBuffer(cam.ctx(), buffer, nullptr, nullptr);
}
// Completions run on the event thread: wall time is the figure.
BENCHMARK(BM_UsbFrame)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Arg(32 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Baseline: copying a frame of the same size once.
void BM_MemcpyFrame(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyFrame)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
