// The command and status window of a ZLS-family camera CPU behind its FPGA,
// for tests of the host side: register 64 takes an operation code and reads
// it back for busy_reads reads before it reads 0 (finished); operation 16
// fetches the four status words (read one at a time: index into register
// 67, word from register 68), 32 carries out the command in register 70
// with the argument in register 71, 64 answers the command's value in
// register 71. Command 0 switches the camera's cooling (0 off, else on),
// command 1 sets its target in signed hundredths of a degree; each status
// word holds a temperature in signed hundredths in its low 16 bits.
// Register 86 answers the interface-board reading once 0x40000000 is
// written to it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace fakehw {

class Board;

class ZlsWindow {
 public:
  struct Options {
    int busy_reads = 1;
    bool never_finishes = false;
    uint32_t interface_reading = 0;  // register 86 after a request
  };
  struct Command {
    uint32_t command;
    uint32_t argument;
  };

  explicit ZlsWindow(const Options& options) : options_(options) {}

  void SetStatusTemperature(uint32_t index, double celsius);
  bool cooling_on() const;
  double target_c() const;
  std::vector<Command> commands() const;
  std::vector<uint32_t> operations() const;

  // Behaviour internals.
  void OnOperation(Board& board, uint32_t unit, uint32_t code);
  uint32_t ReadOperation();
  uint32_t StatusValue(uint32_t index) const;

 private:
  mutable std::mutex lock_;
  Options options_;
  int16_t status_[4] = {0, 0, 0, 0};
  int16_t fetched_[4] = {0, 0, 0, 0};
  bool cooling_ = false;
  int32_t target_ = 0;
  uint32_t pending_ = 0;
  int busy_left_ = 0;
  std::vector<Command> commands_;
  std::vector<uint32_t> operations_;
};

// Installs the window on registers 64, 67, 68, 70, 71 and 86 of the unit (0
// behind the PCIe driver model).
std::shared_ptr<ZlsWindow> InstallZlsWindow(Board& board, uint32_t unit,
                                            const ZlsWindow::Options& options);

}  // namespace fakehw
