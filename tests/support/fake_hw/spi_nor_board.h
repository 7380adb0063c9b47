// The FPGA of a PCIe camera in front of its SPI NOR firmware flash, behind
// registers 31, 32 and 95 of a Board unit (4 when a test routes the camera
// registers itself, 0 behind the PCIe driver model). The cells are the kit's
// one NOR chip model (nor_flash.h): erased 0xFF, programming only clears
// bits, 64 or 256 KiB sectors as the chip is built.
//
// Register 31 takes command words: 0xD8 erase the sector holding the
// address, 0x02 program the word last written to register 32, 0x03 read a
// word into register 32 (address bits 0-23 in bits 0-23, bits 24-31 from
// the last high byte written to register 95 when the FPGA has high
// addressing); any other word is 0x05000000 plus an address: it reads the
// flash status into register 32 (0 idle, 1 busy) and, when a page count
// word follows in register 95, starts a bulk program at that full address.
// Reads of 31 show bit 31 (SPI engine busy) for spi_busy_reads reads after
// each command. Words through 32 carry the first byte in bits 24-31.
//
// Register 95: a write below 256 is the high address byte; a write of 256 or
// more right after a start word is the page count (bits 8 and up) plus the
// address's high byte in bits 0-7, which opens the bulk program: each
// following write to 32 is one data byte (bits 0-7) into the 1000-byte
// FIFO. Every read of 95 first passes up to fifo_drain_per_read bytes from
// the FIFO to the cells, then answers the level in bits 0-10 and, with
// capability, bits 30 and 31. Busy times and FIFO levels move per status
// read, never on the clock. Protocol faults are recorded, never thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/register_cut.h"

namespace fakehw {

inline constexpr uint32_t kRegSpiCommand = 31;
inline constexpr uint32_t kRegSpiData = 32;
inline constexpr uint32_t kRegSpiBulk = 95;

class SpiNorBoard {
 public:
  struct Options {
    bool capability = true;            // bulk FIFO and high address byte
    int spi_busy_reads = 0;            // reads of 31 busy after each command
    int program_busy_polls = 1;        // status commands busy after a program
    int erase_busy_polls = 2;          // ... after an erase
    uint32_t fifo_drain_per_read = 1000;
    // Stuck parts, for the waits' bounds.
    bool stuck_spi_busy = false;
    bool stuck_flash_busy = false;     // busy for ever after a program or erase
    bool stuck_fifo = false;           // the FIFO never drains
    bool trace = false;                // record every access
  };

  SpiNorBoard(kvtest::NorFlash* flash, const Options& options) : flash_(flash), options_(options) {}

  kvtest::NorFlash& flash() { return *flash_; }

  // Observations.
  std::vector<std::string> faults() const;
  std::vector<RegisterAccess> trace() const;
  void ClearTrace();
  int bulk_programs() const;      // bulk programs opened
  uint64_t accesses() const;

  // Cuts at the n-th access from the start (see RegisterCut).
  void CutAt(uint64_t n, RegisterCut::Kind kind, uint32_t reg = kRegSpiCommand);

  // Behaviour internals.
  void Attach(Board* board, uint32_t unit);
  void OnCommand(uint32_t word);
  uint32_t ReadCommand(uint32_t stored);
  void OnData(uint32_t value);
  uint32_t ReadData(uint32_t stored);
  void OnBulk(uint32_t value);
  uint32_t ReadBulk(uint32_t stored);

 private:
  void Fault(const std::string& text);
  void Record(bool write, uint32_t address, uint32_t value);
  uint64_t WordAddress(uint32_t word) const;
  void Drain(uint32_t limit);

  mutable std::mutex lock_;
  Board* board_ = nullptr;
  uint32_t unit_ = 0;
  kvtest::NorFlash* flash_;
  Options options_;
  RegisterCut cut_;
  std::vector<std::string> faults_;
  std::vector<RegisterAccess> trace_;

  int spi_busy_left_ = 0;
  int flash_busy_left_ = 0;
  bool flash_stuck_ = false;
  uint32_t high_byte_ = 0;
  uint32_t data_word_ = 0xFFFFFFFFu;
  uint32_t result_ = 0;
  bool start_pending_ = false;
  uint64_t start_address_ = 0;
  // Bulk program.
  bool bulk_open_ = false;
  uint64_t bulk_next_ = 0;     // next cell the FIFO programs
  uint64_t bulk_left_ = 0;     // bytes announced and not yet received
  uint64_t bulk_unprogrammed_ = 0;
  std::vector<uint8_t> fifo_;
  size_t fifo_head_ = 0;

  int bulk_programs_ = 0;
};

std::shared_ptr<SpiNorBoard> InstallSpiNorBoard(Board& board, uint32_t unit,
                                                kvtest::NorFlash* flash,
                                                const SpiNorBoard::Options& options);

}  // namespace fakehw
