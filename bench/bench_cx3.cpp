// The CX3 bridge back end's frame assembly: a frame that lies in the
// transport ring (header, image and footer over one or more 1,032,192-byte
// entries) copied into the caller's buffer without its header and footer,
// for 1, 3 and 12 MiB images, each beside a memcpy of the same image size
// measured in the same run. Read them as frames/s (items) and GB/s (bytes of
// image); the assembly costs one copy of the image plus its walk over the
// ring entries.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "tests/support/fake_hw/cx3_camera.h"

namespace {

constexpr uint32_t kHeader = 256;
constexpr uint32_t kFooter = 64;

void BM_Cx3RingToBuffer(benchmark::State& state) {
  const uint32_t image = static_cast<uint32_t>(state.range(0));
  fakehw::Cx3Camera cam(CX3_SENSOR_IMX675);
  DAL_Context* ctx = cam.ctx();
  ctx->payload_size = image;
  auto memory = std::make_unique<uint8_t[]>(image);
  BUFFER_HANDLE h = nullptr;
  if (ctx->handlers.AnnounceBuffer(ctx, memory.get(), image, nullptr, &h) != GC_ERR_SUCCESS) {
    state.SkipWithError("announce failed");
    return;
  }
  USB_CX3_Device* d = cam.dev();
  d->header_bytes = kHeader;
  d->footer_bytes = kFooter;
  // The frame as the ring holds it: full entries, the last one short.
  uint64_t left = static_cast<uint64_t>(kHeader) + image + kFooter;
  uint32_t entries = 0;
  for (; left > 0; ++entries) {
    const uint32_t n = static_cast<uint32_t>(left < d->ring_entry_size ? left : d->ring_entry_size);
    std::memset(d->ring[entries].data, static_cast<int>(entries + 1), n);
    d->ring[entries].received = n;
    left -= n;
  }
  d->frame_first_index = 0;
  auto* buffer = static_cast<ACQ_BUFFER_USB*>(h);
  for (auto _ : state) {
    USB_CX3_CopyReceivedData(ctx, entries, buffer);
    benchmark::DoNotOptimize(memory[image - 1]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * image);
}
BENCHMARK(BM_Cx3RingToBuffer)->Arg(1 << 20)->Arg(3 << 20)->Arg(12 << 20)->UseRealTime();

void BM_MemcpySameImage(benchmark::State& state) {
  const size_t image = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(image, 7);
  std::vector<uint8_t> to(image);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), image);
    benchmark::DoNotOptimize(to[image - 1]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image));
}
BENCHMARK(BM_MemcpySameImage)->Arg(1 << 20)->Arg(3 << 20)->Arg(12 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
