// An eMMC card behind the eMMC controller of a PCIe camera's FPGA:
// registers 92 and 93 of a Board unit (4 when a test routes the camera
// registers itself, 0 behind the PCIe driver model).
//
// Register 93 takes the controller commands: 0 reset, 0x10000000 back to
// idle (ends a block read's stream), 0x20000000 + block a multi-block write,
// 0x30000000 + block a multi-block read, 0x60000023 / 0x60000024 / 0x60000026
// the erase commands 35, 36 and 38 with their argument from register 92 (the
// end block is the first block after the range). Erases take whole erase
// groups. A status read answers the FIFO count in bits 0-8 (write FIFO while
// writing, read FIFO while reading), bit 15 when idle after init_reads
// reads following the idle command, bit 16 busy while a write settles or
// after commands 35 and 36, bit 17 while an erase runs.
//
// Register 92: while writing, every write is a data word (four bytes
// inverted, the first in bits 24-31) into the 500-word FIFO; while reading,
// every read takes a word (inverted, the first byte in bits 0-7) from the
// read FIFO. The card fills the read FIFO (up to 511 words) and passes the
// write FIFO to its cells per status read, never on the clock; a read
// streams on past the asked-for blocks until the idle command. Blocks are
// 512 bytes. Protocol faults are recorded, never thrown.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/register_cut.h"

namespace fakehw {

inline constexpr uint32_t kRegEmmcData = 92;
inline constexpr uint32_t kRegEmmcControl = 93;

class EmmcModel {
 public:
  struct Options {
    uint64_t card_bytes = 64ull << 20;
    uint32_t erase_group_blocks = 1;
    uint8_t erased_byte = 0xFF;
    int init_reads = 2;                    // status reads after idle before it shows
    uint32_t write_drain_per_read = 500;   // words passed to the cells per status read
    uint32_t read_fill_per_read = 511;     // words streamed into the read FIFO per status read
    int write_busy_reads = 1;              // reads busy after the write FIFO empties
    int command_busy_reads = 1;            // reads busy after an erase command
    uint64_t stream_limit_words = 0;       // a read's stream stops after so many words; 0 never
    // Stuck parts, for the waits' bounds.
    bool stuck_init = false;               // idle never shows
    bool stuck_busy = false;               // busy never clears once set
    bool stuck_write_fifo = false;         // the write FIFO never drains
    bool stuck_read_fifo = false;          // nothing is ever streamed
    bool trace = false;
  };
  struct Erase {
    uint32_t start_block;
    uint32_t end_block;
    bool operator==(const Erase&) const = default;
  };

  explicit EmmcModel(const Options& options);

  // Card cells.
  std::vector<uint8_t> Bytes(uint64_t address, uint64_t length) const;
  void Put(uint64_t address, const std::vector<uint8_t>& data);

  // Observations.
  std::vector<std::string> faults() const;
  std::vector<RegisterAccess> trace() const;
  void ClearTrace();
  std::vector<Erase> erases() const;
  std::vector<uint32_t> write_starts() const;  // blocks of the write commands
  std::vector<uint32_t> read_starts() const;
  uint64_t accesses() const;

  void CutAt(uint64_t n, RegisterCut::Kind kind, uint32_t reg = kRegEmmcControl);

  // Behaviour internals.
  void Attach(Board* board, uint32_t unit);
  void OnControl(uint32_t word);
  uint32_t Status(uint32_t stored);
  void OnData(uint32_t word);
  uint32_t ReadData(uint32_t stored);

 private:
  enum class Mode { kReset, kIdle, kWriting, kReading };
  void Fault(const std::string& text);
  void Record(bool write, uint32_t address, uint32_t value);
  void DrainWrites(uint32_t limit);
  void FillReads(uint32_t limit);

  mutable std::mutex lock_;
  Board* board_ = nullptr;
  uint32_t unit_ = 0;
  Options options_;
  RegisterCut cut_;
  std::vector<uint8_t> cells_;
  std::vector<std::string> faults_;
  std::vector<RegisterAccess> trace_;
  std::vector<Erase> erases_;
  std::vector<uint32_t> write_starts_;
  std::vector<uint32_t> read_starts_;

  Mode mode_ = Mode::kReset;
  int init_left_ = 0;
  int busy_left_ = 0;
  uint32_t busy_bit_ = 0;
  bool busy_stuck_ = false;
  uint32_t argument_ = 0;
  uint32_t erase_start_ = 0;
  uint32_t erase_end_ = 0;
  uint64_t position_ = 0;  // next card byte written or streamed
  uint64_t streamed_words_ = 0;
  std::deque<uint32_t> fifo_;
};

std::shared_ptr<EmmcModel> InstallEmmcModel(Board& board, uint32_t unit,
                                            const EmmcModel::Options& options);

}  // namespace fakehw
