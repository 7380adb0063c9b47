// Helpers of the flash file system tests: a file-system instance over a NOR
// chip of the fake hardware kit, flash callbacks that record (and can hold)
// the calls, and a guard that restores the port's hooks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/nor_flash_ffs.h"
#include "zt40/src/mfm_low_zt40.h"
#include "zt40/src/os_api.h"

namespace kvtest {

// Restores every hook of the port when the scope ends, so that a test may
// replace single slots (allocation or mutex failures).
class ScopedOsHooks {
 public:
  ScopedOsHooks() : saved_(g_OS_Hooks) {}
  ~ScopedOsHooks() { g_OS_Hooks = saved_; }
  ScopedOsHooks(const ScopedOsHooks&) = delete;
  ScopedOsHooks& operator=(const ScopedOsHooks&) = delete;

 private:
  OS_Hooks saved_;
};

// The usual geometry: a 1 MiB chip of 64 KiB blocks; "mmf1" is 4 blocks at
// 0x20000, "mmf2" 2 blocks at 0x60000.
constexpr uint32_t kBlock = 0x10000;
constexpr uint64_t kChipSize = 0x100000;
constexpr uint64_t kMmf1Base = 0x20000;
constexpr uint64_t kMmf1Size = 0x40000;
constexpr uint64_t kMmf2Base = 0x60000;
constexpr uint64_t kMmf2Size = 0x20000;

inline void SetPartition(FFS_Instance* instance, uint32_t index, const char* name, uint64_t base,
                         uint64_t size) {
  FFS_Partition& p = instance->partitions[index];
  p.name = name;
  p.reserved_word_1 = 0;
  p.base = base;
  p.size = size;
  p.reserved_word_2 = 0;
  p.reserved_byte_1 = 8;
  p.reserved_byte_2 = 0;
}

// A zeroed instance over a NOR chip with both partitions set as the
// builders set them; closes whatever is still open at the end.
struct FlashBench {
  NorFlash flash{kChipSize, kBlock};
  FFS_Instance instance{};

  FlashBench() {
    AttachNorFlash(&instance, &flash);
    SetPartition(&instance, 0, "mmf1", kMmf1Base, kMmf1Size);
    SetPartition(&instance, 1, "mmf2", kMmf2Base, kMmf2Size);
  }
  ~FlashBench() {
    FlashDevClose(&instance, 0);
    FlashDevClose(&instance, 1);
  }
  FlashBench(const FlashBench&) = delete;
  FlashBench& operator=(const FlashBench&) = delete;
};

struct FlashCall {
  char kind;  // 'r', 'w' or 'e'
  uint64_t address;
  uint32_t length;
  bool operator==(const FlashCall&) const = default;
};

// Flash callbacks that record each call and then pass it to a NOR chip. An
// erase can be held inside its callback until the test releases it.
class RecordingFlash {
 public:
  explicit RecordingFlash(NorFlash* flash) : flash_(flash) {}

  void Attach(FFS_Instance* instance) {
    instance->owner = this;
    instance->flash_write = Write;
    instance->flash_read = Read;
    instance->flash_erase = Erase;
  }

  std::vector<FlashCall> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

  // The next erases wait inside the callback until ReleaseErases.
  void HoldErases() {
    std::lock_guard<std::mutex> hold(lock_);
    holding_ = true;
  }
  void WaitUntilEraseHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return erase_held_; });
  }
  void ReleaseErases() {
    std::lock_guard<std::mutex> hold(lock_);
    holding_ = false;
    changed_.notify_all();
  }

 private:
  static RecordingFlash* Of(void* owner) { return static_cast<RecordingFlash*>(owner); }

  void Record(char kind, uint64_t address, uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back({kind, address, length});
  }

  static uint32_t Write(void* owner, uint64_t address, uint32_t length, const uint8_t* source) {
    RecordingFlash* self = Of(owner);
    self->Record('w', address, length);
    return NorFfsWrite(self->flash_, address, length, source);
  }
  static uint32_t Read(void* owner, uint64_t address, uint32_t length, uint8_t* destination) {
    RecordingFlash* self = Of(owner);
    self->Record('r', address, length);
    return NorFfsRead(self->flash_, address, length, destination);
  }
  static uint32_t Erase(void* owner, uint64_t address, uint32_t length) {
    RecordingFlash* self = Of(owner);
    self->Record('e', address, length);
    {
      std::unique_lock<std::mutex> hold(self->lock_);
      if (self->holding_) {
        self->erase_held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(hold, [self] { return !self->holding_; });
        self->erase_held_ = false;
      }
    }
    return NorFfsErase(self->flash_, address, length);
  }

  NorFlash* flash_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<FlashCall> calls_;
  bool holding_ = false;
  bool erase_held_ = false;
};

// Hex fixtures: one record per line, "name: hex bytes"; blanks between the
// bytes are ignored, '#' starts a comment line.
inline std::map<std::string, std::vector<uint8_t>> LoadHexFixtures(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, std::vector<uint8_t>> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("malformed fixture line: " + line);
    std::string digits;
    for (char c : line.substr(colon + 1)) {
      if (c != ' ' && c != '\t') digits += c;
    }
    if (digits.size() % 2 != 0) throw std::runtime_error("odd hex digits: " + line);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    records[line.substr(0, colon)] = bytes;
  }
  return records;
}

}  // namespace kvtest
