// The PCIe back end over the kit's driver model: a register round trip, and
// the frame cycle (queue, DMA step, wait, take) for 1, 8 and 32 MiB frames,
// each beside a memcpy of the same size measured in the same run. The model
// writes the header only, so the frame figures are the back end's own cost
// per frame (page-list syncs, queue command, notification, event post),
// read as frames/s (items) and GB/s (bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Layers/DAL/DAL_PCIe.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace {

void BM_PcieRegisterRoundTrip(benchmark::State& state) {
  fakehw::PcieDriverModel model;
  pcietest::PcieCamera cam(&model);
  uint32_t value = 0;
  for (auto _ : state) {
    cam.h().SetReg(cam.ctx(), DAL_UNIT_CAMERA_REG, 50, ++value);
    uint32_t read = 0;
    cam.h().GetReg(cam.ctx(), DAL_UNIT_CAMERA_REG, 50, &read);
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PcieRegisterRoundTrip);

void BM_PcieFrame(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  fakehw::PcieDriverModel model;
  pcietest::PcieCamera cam(&model);
  cam.camera()->fill_data = false;
  if (cam.Open() != GC_ERR_SUCCESS) {
    state.SkipWithError("stream did not open");
    return;
  }
  EVENT_HANDLE event = nullptr;
  cam.h().RegisterEvent(cam.ctx(), 1, &event);
  pcietest::PcieMemory memory(bytes);
  BUFFER_HANDLE buffer = nullptr;
  if (cam.h().AnnounceBuffer(cam.ctx(), memory.data, bytes, nullptr, &buffer) != GC_ERR_SUCCESS) {
    state.SkipWithError("announce refused");
    return;
  }
  uint8_t data[16];
  for (auto _ : state) {
    cam.h().QueueBuffer(cam.ctx(), buffer);
    model.StepDma(0);
    cam.h().WaitForEvent(cam.ctx(), 1000);
    size_t size = sizeof(data);
    if (cam.h().EventGetData(cam.ctx(), event, data, &size, 0) != GC_ERR_SUCCESS) {
      state.SkipWithError("no frame");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  cam.h().FlushQueue(cam.ctx(), ACQ_QUEUE_ALL_DISCARD);
  cam.h().RevokeBuffer(cam.ctx(), buffer, nullptr, nullptr);
}
BENCHMARK(BM_PcieFrame)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMicrosecond);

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
