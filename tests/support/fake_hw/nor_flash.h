// A NOR flash chip for tests: cells that erase to 0xFF by whole blocks and
// that a program can only clear. It keeps its own checks (a program that
// would raise a bit fails the running test), counts every operation and
// every erase per block, and can lose power after a chosen operation,
// optionally tearing that operation, after which programs and erases fail and
// reads see the frozen cells. It can also refuse one chosen program or erase
// with the power kept on (a cell that does not take its program, a block
// whose erase does not verify), after which the chip works on. Images can be saved, loaded, bit-flipped and
// truncated. Thread-safe: every operation is atomic.
//
// A fresh chip costs nothing until its cells are touched: the cells are kept
// inverted (erased = 0) in zero-filled memory that the system hands out
// untouched, so a large chip that a test barely uses stays cheap.
//
// Adapters put the chip behind a flash file system instance
// (nor_flash_ffs.h) or a memory-layer context (nor_flash_mal.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvtest {

// How the operation during which power fails lands on the cells.
struct NorTear {
  enum Kind : uint8_t {
    kNone,        // the operation completes
    kPrefix,      // only the first prefix_bytes bytes are programmed or erased
    kBitMask,     // of every byte only the bits in mask change
    kRandomBits,  // every changing bit changes or not, drawn from seed
  };
  Kind kind = kNone;
  uint64_t prefix_bytes = 0;
  uint8_t mask = 0;
  uint32_t seed = 0;

  static NorTear Prefix(uint64_t bytes) { return {kPrefix, bytes, 0, 0}; }
  static NorTear Bits(uint8_t mask) { return {kBitMask, 0, mask, 0}; }
  static NorTear Random(uint32_t seed) { return {kRandomBits, 0, 0, seed}; }
};

class NorFlash {
 public:
  // A chip of size bytes in blocks of block_size bytes (size a multiple of
  // it), erased.
  NorFlash(uint64_t size, uint32_t block_size);

  uint64_t size() const { return size_; }
  uint32_t block_size() const { return block_size_; }
  uint32_t block_count() const { return static_cast<uint32_t>(size_ / block_size_); }

  // ---- chip operations; false when refused ----

  // Refused only out of range; works without power too (the frozen cells).
  bool Read(uint64_t address, void* out, uint64_t length);
  // Clears bits: a cell becomes cell AND data. A byte that would need a bit
  // raised is a fault of the caller, reported through the violation handler
  // (the cells still take cell AND data, as the part does). Refused out of
  // range and without power.
  bool Program(uint64_t address, const void* data, uint64_t length);
  // Erases the whole blocks of [address, address + length): address and
  // length must be block multiples (else a violation, refused). Refused out
  // of range and without power.
  bool Erase(uint64_t address, uint64_t length);

  // ---- counters ----

  // Programs and erases that reached the cells (a torn one included).
  uint64_t operations() const;
  uint64_t programs() const;
  uint64_t erases() const;
  uint64_t reads() const;
  uint32_t erase_count(uint32_t block) const;
  // Programs and erases refused because the power was off.
  uint64_t refused_without_power() const;
  // Programs and erases refused by RefuseAfter.
  uint64_t refused_with_power() const;
  // Faults reported through the violation handler.
  uint32_t violations() const;

  // ---- power ----

  // The power fails with the n-th program or erase from now (n >= 1): that
  // operation completes, or lands as tear says and answers false; every later
  // program or erase is refused. n = 0 cuts the power at once.
  void CutPowerAfter(uint64_t n, NorTear tear = {});
  // The next n programs are refused (nothing lands, the power stays on), as
  // a chip does that reports a program error.
  void RefuseNextPrograms(uint32_t n);
  bool powered() const;

  // ---- one refused operation ----

  // The n-th program or erase from now (n >= 1) is refused with the power
  // kept on: it lands as tear says (by default not at all) and answers
  // false; the operations before and after it work. With count above 1 the
  // count - 1 operations right after it are refused as well (each landing
  // as tear says), as a chip does whose program and erase fail for a while.
  // Cancelled by n = 0 and by a power cut taking effect first.
  void RefuseAfter(uint64_t n, NorTear tear = NorTear::Prefix(0), uint64_t count = 1);
  // Whether an armed refusal has not happened yet (with a count: not all).
  bool refusal_pending() const;
  // Power back on (the next boot); the cells stay as they were frozen.
  void PowerOn();

  // ---- cells and images ----

  std::vector<uint8_t> Bytes(uint64_t address, uint64_t length) const;
  uint8_t At(uint64_t address) const;
  // Sets cells directly (a prepared image); no rule, no counter.
  void Put(uint64_t address, const void* data, uint64_t length);
  void FlipBit(uint64_t address, unsigned bit);

  // Writes every cell to a file.
  bool SaveImage(const std::string& path) const;
  // Reads a file into the cells from address 0; cells beyond a shorter file
  // read erased (0xFF), bytes beyond the chip's size are ignored. The bytes
  // taken are reported through loaded. False when the file cannot be read.
  bool LoadImage(const std::string& path, uint64_t* loaded = nullptr);
  // Cuts a file to size bytes.
  static bool TruncateFile(const std::string& path, uint64_t size);

  // Replaces what a violation does (default: the running test fails with the
  // message).
  void SetViolationHandler(std::function<void(const std::string&)> handler);

 private:
  bool InRange(uint64_t address, uint64_t length) const;
  // Counts one program or erase against the power cut and the refusal; false
  // when the power is already off. Sets *torn_now for the operation that the
  // power cut or the refusal hits (it lands as *tear says and answers false).
  bool TakePower(bool* torn_now, NorTear* tear);
  void Violation(const std::string& message);

  struct FreeStore {
    void operator()(uint8_t* memory) const;
  };
  using Store = std::unique_ptr<uint8_t[], FreeStore>;
  // Memory for size cells, all erased (stored as 0), from calloc: large
  // blocks come as fresh zero pages that cost nothing until written.
  static Store ErasedStore(uint64_t size);

  mutable std::mutex lock_;
  uint64_t size_;
  // Every cell inverted: stored byte = ~cell, so an erased cell is 0.
  Store stored_;
  uint32_t block_size_;
  std::vector<uint32_t> erase_counts_;
  uint64_t programs_ = 0;
  uint32_t refuse_programs_ = 0;
  uint64_t erases_ = 0;
  mutable uint64_t reads_ = 0;
  uint64_t refused_ = 0;
  uint32_t violations_ = 0;
  bool powered_ = true;
  bool cut_armed_ = false;
  uint64_t cut_countdown_ = 0;
  NorTear tear_;
  bool refuse_armed_ = false;
  uint64_t refuse_more_ = 0;  // refusals left after the armed one
  uint64_t refuse_countdown_ = 0;
  NorTear refuse_tear_;
  uint64_t refused_with_power_ = 0;
  std::function<void(const std::string&)> violation_handler_;
};

}  // namespace kvtest
