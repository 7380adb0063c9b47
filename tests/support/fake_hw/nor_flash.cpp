/*
 * Models the chip's cells in memory and decides what each program or erase does to them. Both take
 * the same path: checks first, then TakePower, which lets the operation through whole, torn or not
 * at all, then a TearBits filter that picks the changing bits that land. Since the store holds
 * complements, a program sets stored bits and an erase clears them. Rule violations are noted as
 * text under the lock and reported once it is released. Put, FlipBit and LoadImage change cells
 * without passing through the power logic or the counters.
 */
#include "tests/support/fake_hw/nor_flash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

namespace kvtest {

namespace {

// Decides, bit by bit, which changing bits of a torn operation land.
class TearBits {
 public:
  // Unsigned arithmetic wraps, so every seed is usable (seed 0 starts from state 1), and equal
  // seeds give equal tears, which lets a test repeat one.
  explicit TearBits(const NorTear& tear) : tear_(tear), state_(tear.seed * 2654435761u + 1) {}

  // The bits of `changing` (those the operation would change in the byte at
  // index i of the operation) that land.
  uint8_t Landing(uint64_t index, uint8_t changing) {
    // What lands is a subset of `changing`: with changing 0xF0 and mask 0x3C, only 0x30 lands.
    switch (tear_.kind) {
      case NorTear::kNone:
        return changing;
      case NorTear::kPrefix:
        return index < tear_.prefix_bytes ? changing : 0;
      case NorTear::kBitMask:
        return changing & tear_.mask;
      case NorTear::kRandomBits:
        // The state moves on once for each byte, even when nothing in it changes, so the draw for
        // a byte depends on its index and the seed, not on the cells before it.
        state_ = state_ * 1664525u + 1013904223u;
        return changing & static_cast<uint8_t>(state_ >> 24);
    }
    return changing;
  }

 private:
  NorTear tear_;
  uint32_t state_;
};

// Images move through this much memory at a time.
constexpr uint64_t kImageChunk = 64 * 1024;

// Copies length cells out of the inverted store.
void CopyOut(const uint8_t* stored, uint8_t* out, uint64_t length) {
  // The complement is computed as an int, hence the cast back: stored 0x0F reads as cell 0xF0.
  for (uint64_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(~stored[i]);
}

}  // namespace

// The store comes from calloc, so it must go back through free and not delete[].
void NorFlash::FreeStore::operator()(uint8_t* memory) const { std::free(memory); }

NorFlash::Store NorFlash::ErasedStore(uint64_t size) {
  // calloc may answer null for zero bytes, which would look like exhausted memory, so an empty
  // chip still gets one byte.
  void* memory = std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1);
  if (memory == nullptr) throw std::bad_alloc();
  return Store(static_cast<uint8_t*>(memory));
}

// A block size of 0 becomes 1, which keeps the divisions and remainders by block_size_ defined.
NorFlash::NorFlash(uint64_t size, uint32_t block_size)
    : size_(size), stored_(ErasedStore(size)), block_size_(block_size == 0 ? 1 : block_size) {
  erase_counts_.assign(size_ / block_size_, 0);
  // ADD_FAILURE marks the test failed but lets it run on.
  violation_handler_ = [](const std::string& message) {
    ADD_FAILURE() << "NOR flash: " << message;
  };
}

bool NorFlash::InRange(uint64_t address, uint64_t length) const {
  // Compares against the remaining space because address + length could wrap. With size 0x1000,
  // address 0xFFF and length 2 the test is 2 <= 1, so it is refused; length 0 at address 0x1000 is
  // accepted.
  return address <= size_ && length <= size_ - address;
}

// Needs lock_ held and is called once for each operation that passed its checks, since a call
// moves the countdowns. It answers true for a torn operation too: the caller must still apply the
// part that lands.
bool NorFlash::TakePower(bool* torn_now, NorTear* tear) {
  *torn_now = false;
  *tear = NorTear{};
  if (!powered_) {
    ++refused_;
    refuse_armed_ = false;
    refuse_more_ = 0;
    return false;
  }
  if (cut_armed_) {
    // CutPowerAfter(2) lets one operation pass (2 to 1) and cuts on the next. Without a tear that
    // operation still completes and answers true. The early return makes the cut win over a
    // refusal due on the same operation.
    if (--cut_countdown_ == 0) {
      cut_armed_ = false;
      powered_ = false;
      refuse_armed_ = false;
      refuse_more_ = 0;
      *torn_now = tear_.kind != NorTear::kNone;
      *tear = tear_;
      return true;
    }
  }
  if (refuse_armed_ && --refuse_countdown_ == 0) {
    // Re-arms with a countdown of 1 while refusals remain. RefuseAfter(3, tear, 2) passes two
    // operations, refuses the third and re-arms, then refuses the fourth and disarms.
    refuse_armed_ = refuse_more_ != 0;
    if (refuse_armed_) {
      refuse_more_ -= 1;
      refuse_countdown_ = 1;
    }
    ++refused_with_power_;
    *torn_now = true;
    *tear = refuse_tear_;
  }
  return true;
}

// Call it without lock_, which is not recursive. The handler is copied and run after the lock is
// released, so it may call the chip itself.
void NorFlash::Violation(const std::string& message) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++violations_;
    handler = violation_handler_;
  }
  if (handler) handler(message);
}

bool NorFlash::Read(uint64_t address, void* out, uint64_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  // Counted before the range check, so refused reads are included.
  ++reads_;
  if (!InRange(address, length) || (out == nullptr && length != 0)) return false;
  if (length != 0) CopyOut(stored_.get() + address, static_cast<uint8_t*>(out), length);
  return true;
}

void NorFlash::RefuseNextPrograms(uint32_t n) {
  std::lock_guard<std::mutex> hold(lock_);
  refuse_programs_ = n;
}

bool NorFlash::Program(uint64_t address, const void* data, uint64_t length) {
  std::string fault;
  bool result = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!InRange(address, length) || (data == nullptr && length != 0)) return false;
    // These refusals come before TakePower, so they move neither countdown and show in no counter.
    if (refuse_programs_ > 0) {
      --refuse_programs_;
      return false;
    }
    bool torn = false;
    NorTear how;
    if (!TakePower(&torn, &how)) return false;
    ++programs_;
    const auto* bytes = static_cast<const uint8_t*>(data);
    TearBits tear(torn ? how : NorTear{});
    uint8_t* stored = stored_.get() + address;
    for (uint64_t i = 0; i < length; ++i) {
      const uint8_t cell = static_cast<uint8_t>(~stored[i]);
      // A byte asks for a raised bit when data has a 1 where the cell has a 0: cell 0x0F with data
      // 0x1F gives 0x10. Only the first such byte is described, so one program makes at most one
      // violation.
      if ((bytes[i] & ~cell) != 0 && fault.empty()) {
        char text[128];
        std::snprintf(text, sizeof(text),
                      "program would raise bits at 0x%llx (cell 0x%02X, data 0x%02X)",
                      static_cast<unsigned long long>(address + i), cell, bytes[i]);
        fault = text;
      }
      // Cell 0xF0 with data 0x3C clears 0xC0. Stored 0x0F then becomes 0xCF, which reads as 0x30,
      // the AND of both.
      const uint8_t clearing = cell & static_cast<uint8_t>(~bytes[i]);
      // A cleared cell bit is a raised stored bit.
      const uint8_t landing = tear.Landing(i, clearing);
      if (landing != 0) stored[i] |= landing;
    }
    // Only a tear makes the answer false; a program that tried to raise bits still answers true.
    result = !torn;
  }
  if (!fault.empty()) Violation(fault);
  return result;
}

bool NorFlash::Erase(uint64_t address, uint64_t length) {
  std::string fault;
  bool result = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!InRange(address, length)) return false;
    // Checked before TakePower, so a misaligned erase moves no countdown and is reported even with
    // the power off.
    if (address % block_size_ != 0 || length % block_size_ != 0) {
      char text[128];
      std::snprintf(text, sizeof(text), "erase of 0x%llx bytes at 0x%llx is not block aligned",
                    static_cast<unsigned long long>(length),
                    static_cast<unsigned long long>(address));
      fault = text;
      result = false;
    } else {
      bool torn = false;
      NorTear how;
      if (!TakePower(&torn, &how)) return false;
      ++erases_;
      TearBits tear(torn ? how : NorTear{});
      // The cleared cell bits are the raised stored bits; an erased cell is
      // left untouched so that erasing fresh cells writes no memory.
      uint8_t* stored = stored_.get() + address;
      for (uint64_t i = 0; i < length; ++i) {
        const uint8_t landing = tear.Landing(i, stored[i]);
        if (landing != 0) stored[i] &= static_cast<uint8_t>(~landing);
      }
      // A torn erase counts for each block it names. With 0x1000-byte blocks, erasing 0x2000 bytes
      // at 0x1000 counts blocks 1 and 2.
      for (uint64_t block = address / block_size_; block < (address + length) / block_size_;
           ++block) {
        ++erase_counts_[block];
      }
      result = !torn;
    }
  }
  if (!fault.empty()) Violation(fault);
  return result;
}

uint64_t NorFlash::operations() const {
  std::lock_guard<std::mutex> hold(lock_);
  return programs_ + erases_;
}

uint64_t NorFlash::programs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return programs_;
}

uint64_t NorFlash::erases() const {
  std::lock_guard<std::mutex> hold(lock_);
  return erases_;
}

uint64_t NorFlash::reads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return reads_;
}

uint32_t NorFlash::erase_count(uint32_t block) const {
  std::lock_guard<std::mutex> hold(lock_);
  return block < erase_counts_.size() ? erase_counts_[block] : 0;
}

uint64_t NorFlash::refused_without_power() const {
  std::lock_guard<std::mutex> hold(lock_);
  return refused_;
}

uint32_t NorFlash::violations() const {
  std::lock_guard<std::mutex> hold(lock_);
  return violations_;
}

void NorFlash::CutPowerAfter(uint64_t n, NorTear tear) {
  std::lock_guard<std::mutex> hold(lock_);
  tear_ = tear;
  if (n == 0) {
    cut_armed_ = false;
    powered_ = false;
  } else {
    cut_armed_ = true;
    cut_countdown_ = n;
  }
}

void NorFlash::RefuseAfter(uint64_t n, NorTear tear, uint64_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  refuse_armed_ = n != 0 && count != 0;
  refuse_countdown_ = n;
  // The armed refusal is the first of `count`, so one fewer remains.
  refuse_more_ = refuse_armed_ ? count - 1 : 0;
  refuse_tear_ = tear;
}

bool NorFlash::refusal_pending() const {
  std::lock_guard<std::mutex> hold(lock_);
  return refuse_armed_;
}

uint64_t NorFlash::refused_with_power() const {
  std::lock_guard<std::mutex> hold(lock_);
  return refused_with_power_;
}

bool NorFlash::powered() const {
  std::lock_guard<std::mutex> hold(lock_);
  return powered_;
}

void NorFlash::PowerOn() {
  std::lock_guard<std::mutex> hold(lock_);
  powered_ = true;
  // A cut still counting down does not carry over into the next boot.
  cut_armed_ = false;
}

std::vector<uint8_t> NorFlash::Bytes(uint64_t address, uint64_t length) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!InRange(address, length)) return {};
  std::vector<uint8_t> bytes(length);
  CopyOut(stored_.get() + address, bytes.data(), length);
  return bytes;
}

uint8_t NorFlash::At(uint64_t address) const {
  std::lock_guard<std::mutex> hold(lock_);
  // An address off the chip reads like an erased cell.
  return address < size_ ? static_cast<uint8_t>(~stored_[address]) : 0xFF;
}

void NorFlash::Put(uint64_t address, const void* data, uint64_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!InRange(address, length) || length == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t* stored = stored_.get() + address;
  for (uint64_t i = 0; i < length; ++i) stored[i] = static_cast<uint8_t>(~bytes[i]);
}

void NorFlash::FlipBit(uint64_t address, unsigned bit) {
  std::lock_guard<std::mutex> hold(lock_);
  // Flipping a stored bit flips the same cell bit, so no conversion is needed: cell 0xF0 is stored
  // as 0x0F, bit 0 makes it 0x0E, and the cell reads 0xF1.
  if (address < size_ && bit < 8) stored_[address] ^= static_cast<uint8_t>(1u << bit);
}

bool NorFlash::SaveImage(const std::string& path) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(size_, kImageChunk)));
  for (uint64_t at = 0; at < size_ && out; at += chunk.size()) {
    const uint64_t length = std::min<uint64_t>(chunk.size(), size_ - at);
    CopyOut(stored_.get() + at, chunk.data(), length);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(length));
  }
  return static_cast<bool>(out);
}

// Fills a separate store and swaps it in under the lock at the end, so a failed load leaves the
// cells as they were.
bool NorFlash::LoadImage(const std::string& path, uint64_t* loaded) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Cells beyond the file stay erased (0 in the fresh store).
  Store image = ErasedStore(size_);
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(size_, kImageChunk)));
  uint64_t taken = 0;
  while (taken < size_) {
    const uint64_t want = std::min<uint64_t>(chunk.size(), size_ - taken);
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(want));
    const uint64_t got = static_cast<uint64_t>(in.gcount());
    for (uint64_t i = 0; i < got; ++i) image[taken + i] = static_cast<uint8_t>(~chunk[i]);
    taken += got;
    // A short read means the file ended or failed; the bad() check below tells the two apart.
    if (got < want) break;
  }
  if (in.bad()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  stored_.swap(image);
  if (loaded != nullptr) *loaded = taken;
  return true;
}

bool NorFlash::TruncateFile(const std::string& path, uint64_t size) {
  std::error_code error;
  // The error_code form reports a missing file through the answer instead of throwing.
  std::filesystem::resize_file(path, size, error);
  return !error;
}

void NorFlash::SetViolationHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> hold(lock_);
  // With an empty handler, violations are counted but not reported.
  violation_handler_ = std::move(handler);
}

}  // namespace kvtest
