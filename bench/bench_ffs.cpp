// The flash file system over two devices: the NOR chip of the test kit in
// RAM, and the file-backed simulated flash of the simulated cameras. For
// each device the same run measures the raw device (erase, program and read
// in 64 KiB calls) next to the file system: sequential write and read of a
// 4 MiB file in 64 KiB calls, write amplification (device bytes programmed
// and erased per file byte), mount time with 10, 100 and 1000 files, and
// small files created per second with the device calls each one makes.
// Raw and file system passes alternate, each started the same settling
// time after its preparation (see Settle).
//
// Usage: bench_ffs [folder for the simulated flash file] (default: a new
// folder under the system's temporary folder).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/nor_flash_ffs.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/src/os_api.h"

namespace {

constexpr uint32_t kBlock = 0x10000;
constexpr uint64_t kVolumeBlocks = 96;  // "mmf1": 6 MiB
constexpr uint64_t kVolume = kVolumeBlocks * kBlock;
constexpr uint32_t kFileSize = 4u << 20;
constexpr uint32_t kCall = 64u << 10;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A device: the three callbacks of an instance, counted.
struct Device {
  const char* name;
  void* owner;
  FFS_FlashWrite_fn write;
  FFS_FlashRead_fn read;
  FFS_FlashErase_fn erase;
  uint64_t programmed = 0;
  uint64_t erased = 0;
  uint64_t program_calls = 0;
  uint64_t read_calls = 0;
  uint64_t read_bytes = 0;
  uint64_t erase_calls = 0;

  static uint32_t Write(void* self, uint64_t a, uint32_t n, const uint8_t* s) {
    auto* d = static_cast<Device*>(self);
    d->programmed += n;
    d->program_calls += 1;
    return d->write(d->owner, a, n, s);
  }
  static uint32_t Read(void* self, uint64_t a, uint32_t n, uint8_t* out) {
    auto* d = static_cast<Device*>(self);
    d->read_calls += 1;
    d->read_bytes += n;
    return d->read(d->owner, a, n, out);
  }
  static uint32_t Erase(void* self, uint64_t a, uint32_t n) {
    auto* d = static_cast<Device*>(self);
    d->erased += n;
    d->erase_calls += 1;
    return d->erase(d->owner, a, n);
  }
};

// ---- the simulated flash as a NOR part: a program only clears bits ----

uint8_t g_mal_context_stand_in;  // the simulated flash only checks for a context
MAL_Context* Mal() { return reinterpret_cast<MAL_Context*>(&g_mal_context_stand_in); }

uint32_t SimWrite(void*, uint64_t address, uint32_t length, const uint8_t* source) {
  // One buffer for all calls: a fresh one each call would put an allocation
  // and the clearing of its bytes into every program.
  static std::vector<uint8_t> cells;
  if (cells.size() < length) cells.resize(length);
  uint8_t* const c = cells.data();
  if (Simul_File_Flash_Read(Mal(), address, c, length) != 0) return 0x8901;
  for (uint32_t i = 0; i < length; ++i) c[i] &= source[i];
  return Simul_File_Flash_Write(Mal(), address, c, length) == 0 ? 0 : 0x8901;
}
uint32_t SimRead(void*, uint64_t address, uint32_t length, uint8_t* destination) {
  return Simul_File_Flash_Read(Mal(), address, destination, length) == 0 ? 0 : 0x8900;
}
uint32_t SimErase(void*, uint64_t address, uint32_t length) {
  for (uint64_t at = address; at < address + length; at += SIMUL_FLASH_SECTOR_SIZE) {
    if (Simul_File_Flash_Sector_Erase(Mal(), at) != 0) return 0x8900;
  }
  return 0;
}

FFS_Instance* NewInstance(Device* device) {
  auto* instance = static_cast<FFS_Instance*>(OS_Malloc(sizeof(FFS_Instance)));
  std::memset(static_cast<void*>(instance), 0, sizeof(*instance));
  instance->owner = device;
  instance->block_size = kBlock;
  instance->flash_write = Device::Write;
  instance->flash_read = Device::Read;
  instance->flash_erase = Device::Erase;
  auto set = [&](uint32_t i, const char* name, uint64_t base, uint64_t size) {
    FFS_Partition& p = instance->partitions[i];
    p.name = name;
    p.base = base;
    p.size = size;
    p.reserved_byte_1 = 8;
  };
  set(0, "mmf1", 0, kVolume);
  set(1, "mmf2", kVolume, 2 * kBlock);
  if (mmfsInitVolumes(device, instance) != 0) return nullptr;
  return instance;
}

struct Figures {
  double raw_write_mbs = 0, raw_read_mbs = 0, fs_write_mbs = 0, fs_read_mbs = 0;
  double amplification = 0;
  double mount_ms[3] = {};
  double small_per_second = 0;
  uint64_t program_calls = 0;  // of the file system's 4 MiB write
  uint64_t read_calls = 0;
  uint64_t read_bytes = 0;
  // Device calls per small file (of the 1000-file run).
  double small_programs = 0, small_program_bytes = 0, small_erases = 0;
};

double MiBps(uint64_t bytes, double seconds) { return bytes / 1048576.0 / seconds; }

// Each throughput is the best of kRepeats runs (the figures are single
// passes over 4 MiB, and a busy machine slows some of them). Every repeat
// measures the raw device and then the file system, so that both sides
// meet the same state of the machine.
constexpr int kRepeats = 15;

// Before either side starts its clock, its preparation (erasing blocks,
// formatting the volume) is left to settle for the same time. A 4 MiB pass
// over the simulated flash lasts a few tenths of a millisecond, and the
// caches its preparation warmed cool down within about as much: a raw pass
// started at once after its erases, next to a file system pass started
// after the format's erases, its block headers and its mount, would compare
// a warm device with a cooled one rather than the two sides.
constexpr std::chrono::microseconds kSettle{2000};
void Settle() {
  const auto until = Clock::now() + kSettle;
  while (Clock::now() < until) {
  }
}

bool Measure(Device* d, Figures* f) {
  std::vector<uint8_t> chunk(kCall);
  for (uint32_t i = 0; i < kCall; ++i) chunk[i] = static_cast<uint8_t>(i * 31 + 7);
  std::vector<uint8_t> back(kCall);
  FFS_Instance* in = NewInstance(d);
  if (in == nullptr) return false;
  for (int r = 0; r < kRepeats; ++r) {
    // Raw device: program and read 4 MiB in 64 KiB calls into blocks erased
    // beforehand (a formatted volume's free blocks are erased too; the
    // erases a reclaim makes count in the amplification).
    for (uint32_t at = 0; at < kFileSize; at += kBlock) {
      if (d->erase(d->owner, at, kBlock) != 0) return false;
    }
    Settle();
    auto t = Clock::now();
    for (uint32_t at = 0; at < kFileSize; at += kCall) {
      if (d->write(d->owner, at, kCall, chunk.data()) != 0) return false;
    }
    f->raw_write_mbs = std::max(f->raw_write_mbs, MiBps(kFileSize, Seconds(t)));
    Settle();
    t = Clock::now();
    for (uint32_t at = 0; at < kFileSize; at += kCall) {
      if (d->read(d->owner, at, kCall, back.data()) != 0) return false;
    }
    f->raw_read_mbs = std::max(f->raw_read_mbs, MiBps(kFileSize, Seconds(t)));

    // The file system: one 4 MiB file in 64 KiB calls on a fresh volume.
    if (mfsFormat(in, "mmf1") != 0) return false;
    d->programmed = d->erased = d->program_calls = d->read_calls = d->read_bytes = 0;
    Settle();
    t = Clock::now();
    FFS_File* file = ffs_open(in, "/mmf1/big", FFS_O_WRITE | FFS_O_CREATE, 0);
    if (file == nullptr) return false;
    for (uint32_t at = 0; at < kFileSize; at += kCall) {
      if (ffs_write(in, file, chunk.data(), kCall) != static_cast<int32_t>(kCall)) return false;
    }
    if (ffs_close(in, file) != 0) return false;
    f->fs_write_mbs = std::max(f->fs_write_mbs, MiBps(kFileSize, Seconds(t)));
    f->amplification = static_cast<double>(d->programmed + d->erased) / kFileSize;
    f->program_calls = d->program_calls;
    f->read_calls = d->read_calls;
    f->read_bytes = d->read_bytes;
    Settle();
    t = Clock::now();
    file = ffs_open(in, "/mmf1/big", FFS_O_READ, 0);
    if (file == nullptr) return false;
    uint64_t total = 0;
    for (;;) {
      const int32_t n = ffs_read(in, file, back.data(), kCall);
      if (n <= 0) break;
      total += static_cast<uint32_t>(n);
    }
    ffs_close(in, file);
    f->fs_read_mbs = std::max(f->fs_read_mbs, MiBps(total, Seconds(t)));
    if (total != kFileSize || std::memcmp(back.data(), chunk.data(), kCall) != 0) return false;
  }

  // Mount time with 10, 100 and 1000 small files; small files per second.
  const uint32_t counts[3] = {10, 100, 1000};
  for (int k = 0; k < 3; ++k) {
    if (mfsFormat(in, "mmf1") != 0) return false;
    d->programmed = d->erased = d->program_calls = d->erase_calls = 0;
    auto t = Clock::now();
    for (uint32_t i = 0; i < counts[k]; ++i) {
      const std::string path = "/mmf1/s" + std::to_string(i);
      FFS_File* s = ffs_open(in, path.c_str(), FFS_O_WRITE | FFS_O_CREATE, 0);
      if (s == nullptr || ffs_write(in, s, chunk.data(), 100) != 100 || ffs_close(in, s) != 0) {
        std::printf("  small file %u of %u failed, error %u\n", i, counts[k], FFS_GetLastError());
        return false;
      }
    }
    if (k == 2) {
      f->small_per_second = counts[k] / Seconds(t);
      f->small_programs = static_cast<double>(d->program_calls) / counts[k];
      f->small_program_bytes = static_cast<double>(d->programmed) / counts[k];
      f->small_erases = static_cast<double>(d->erase_calls) / counts[k];
    }
    if (mfsUnmount(in, "mmf1") != 0) return false;
    t = Clock::now();
    if (mfsMount(in, "mmf1") != 0) return false;
    f->mount_ms[k] = Seconds(t) * 1000.0;
  }
  return mfsClose(in) == 0;
}

void Print(const char* name, const Figures& f) {
  std::printf("%s\n", name);
  std::printf("  sequential write 4 MiB in 64 KiB calls: raw %8.1f MiB/s  file system %8.1f MiB/s"
              "  (%.2fx of raw)\n",
              f.raw_write_mbs, f.fs_write_mbs, f.fs_write_mbs / f.raw_write_mbs);
  std::printf("  sequential read  4 MiB in 64 KiB calls: raw %8.1f MiB/s  file system %8.1f MiB/s"
              "  (%.2fx of raw)\n",
              f.raw_read_mbs, f.fs_read_mbs, f.fs_read_mbs / f.raw_read_mbs);
  std::printf("  write amplification (device bytes programmed + erased per file byte): %.3f\n",
              f.amplification);
  std::printf("  device calls of the 4 MiB write: %llu programs, %llu reads of %llu bytes\n",
              static_cast<unsigned long long>(f.program_calls),
              static_cast<unsigned long long>(f.read_calls),
              static_cast<unsigned long long>(f.read_bytes));
  std::printf("  mount: %.2f ms with 10 files, %.2f ms with 100, %.2f ms with 1000\n",
              f.mount_ms[0], f.mount_ms[1], f.mount_ms[2]);
  std::printf("  small files (100 bytes) created: %.0f per second\n", f.small_per_second);
  std::printf("  device calls per small file: %.1f programs of %.0f bytes in all, %.2f erases\n",
              f.small_programs, f.small_program_bytes, f.small_erases);
  const double write_ratio = f.fs_write_mbs / f.raw_write_mbs;
  const double read_ratio = f.fs_read_mbs / f.raw_read_mbs;
  if (write_ratio < 0.5 || read_ratio < 0.5) {
    std::printf("  note: beyond 2x of raw. The raw write makes %u program calls, the file system"
                " %llu: every fragment's header is programmed twice (its state bits set, then"
                " cleared) before its data, and a 64 KiB call spans two blocks. Where each"
                " program call has a fixed cost, those calls, not the bytes, set the figure.\n",
                kFileSize / kCall, static_cast<unsigned long long>(f.program_calls));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int result = 0;
  {
    kvtest::NorFlash chip(kVolume + 2 * kBlock, kBlock);
    Device d{"NOR chip in RAM", &chip, kvtest::NorFfsWrite, kvtest::NorFfsRead,
             kvtest::NorFfsErase};
    Figures f;
    if (Measure(&d, &f)) {
      Print(d.name, f);
    } else {
      std::printf("%s: the run failed (error %u)\n", d.name, FFS_GetLastError());
      result = 1;
    }
  }
  {
    const std::filesystem::path folder =
        argc > 1 ? std::filesystem::path(argv[1])
                 : std::filesystem::temp_directory_path() / "kvadm_bench_ffs";
    std::filesystem::create_directories(folder);
    Simul_File_SetPath((folder / "flash_content.bin").string());
    Simul_File_Read();
    Device d{"simulated flash (file-backed)", nullptr, SimWrite, SimRead, SimErase};
    Figures f;
    if (Measure(&d, &f)) {
      Print(d.name, f);
    } else {
      std::printf("%s: the run failed (error %u)\n", d.name, FFS_GetLastError());
      result = 1;
    }
    std::filesystem::remove(folder / "flash_content.bin");
  }
  return result;
}
