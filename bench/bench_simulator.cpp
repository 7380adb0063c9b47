// Cost of a store into the simulated flash against the baselines measured
// in the same run: a memcpy of the same bytes, and a rewrite of the whole
// 16 MiB file (what every store would cost if it wrote the full image).
// A byte write of n bytes should cost in proportion to n, not to 16 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/MAL/MAL_Context.h"

namespace {

// A private folder for the flash file of this run.
class FlashFolder {
 public:
  FlashFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("bench_simflash_" + std::to_string(getpid()) + "_XXXXXX"))
            .string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    Simul_File_SetPath(path_ + "/" + SIMUL_FLASH_DEFAULT_FILE);
    Simul_File_Read();
  }
  ~FlashFolder() {
    Simul_File_SetPath(SIMUL_FLASH_DEFAULT_FILE);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

FlashFolder& Folder() {
  static FlashFolder folder;
  return folder;
}

void BM_SimulatedFlashWrite(benchmark::State& state) {
  Folder();
  MAL_Context ctx{};
  const auto length = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> data(length, 0x5A);
  uint8_t fill = 0;
  for (auto _ : state) {
    data[0] = ++fill;  // every store changes the flash
    benchmark::DoNotOptimize(Simul_File_Flash_Write(&ctx, 0x100000, data.data(), length));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_SimulatedFlashWrite)->Arg(4)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_SimulatedFlashSectorErase(benchmark::State& state) {
  Folder();
  MAL_Context ctx{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Simul_File_Flash_Sector_Erase(&ctx, 0x200000));
  }
}
BENCHMARK(BM_SimulatedFlashSectorErase)->Unit(benchmark::kMicrosecond);

// Baseline: the same bytes copied in memory.
void BM_BaselineMemcpy(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(length, 0x5A), to(length);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_BaselineMemcpy)->Arg(4)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Baseline: one rewrite of the whole 16 MiB image file.
void BM_BaselineWholeFileRewrite(benchmark::State& state) {
  const std::string file = Folder().path() + "/whole.bin";
  std::vector<uint8_t> image(SIMUL_FLASH_SIZE, 0xFF);
  for (auto _ : state) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t done = 0;
    while (fd >= 0 && done < image.size()) {
      const ssize_t n = write(fd, image.data() + done, image.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIMUL_FLASH_SIZE));
}
BENCHMARK(BM_BaselineWholeFileRewrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
