// The command and status window of a ZLS-family camera CPU behind its FPGA,
// for tests of the host side: register 64 takes an operation code and reads
// it back for busy_reads reads before it reads 0 (finished); operation 16
// fetches the four status words (read one at a time: index into register
// 67, word from register 68), 32 carries out the command in register 70
// with the argument in register 71, 64 answers the command's value in
// register 71. Command 0 switches the camera's cooling (0 off, else on),
// command 1 sets its target in signed hundredths of a degree, get command 2
// answers the camera CPU's firmware version and get command 3 its feature
// flags; each status word holds a temperature in signed hundredths in its
// low 16 bits.
// Register 86 answers the interface-board reading once 0x40000000 is
// written to it; register 80 holds the FPGA's feature word (a plain
// register, set at installation).
//
// The same window reaches the camera CPU's leader registers (numbered 32-bit
// parameters): operation 1 opens the leader window; registers 65 (index) and
// 66 (value) store what is written; operation 2 then commits leader[65] :=
// 66, and operation 4 fetches the leaders for reading: from then on until
// the next operation, each write of 65 := n makes 66 read leader n. A commit
// or fetch that does not follow an open does nothing (operations of the
// status and command channel close the window too). A committed 9999 in
// leader 0 (width) or 1 (height) stores the full sensor size instead (over
// the binning in force, where the options say the sensor bins). With
// a sensor clock and a line length given, leaders 19 and 20 hold them and
// each committed exposure (leader 2, microseconds) sets leader 21 to the
// exposure in whole lines. An operation's effect takes place when it is
// written; stall_operation only keeps register 64 from reading 0. A commit
// can be made to fail (FailLeaderCommit): the write of operation 2 to
// register 64 is refused as a failed register access, so the host's write
// answers an error and nothing is stored or logged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

class ZlsWindow {
 public:
  struct Options {
    int busy_reads = 1;
    bool never_finishes = false;
    uint32_t interface_reading = 0;  // register 86 after a request
    uint32_t cpu_firmware_version = 0x0102;  // what get command 2 answers
    uint32_t feature_flags = 0;              // what get command 3 answers
    // Stored in register 80 of the unit by InstallZlsWindow when nonzero.
    uint32_t fpga_features = 0;
    // A committed 9999 in leader 0 / 1 stores these instead.
    uint32_t full_width = 6144, full_height = 6144;
    // The sensor bins as its binning leaders say (GSENSE6060, GMAX4651): a
    // committed 9999 then stores the full size divided by the factor in
    // force, across by leader 6 and down by leader 8 (binning or
    // decimation), or, while leader 22 is 1, by the fractional factor
    // (leaders 23 and 24, times 2048).
    bool size_follows_binning = false;
    // Initial leader register values (index to value).
    std::map<uint32_t, uint32_t> leaders;
    // This operation code (1, 2, 4, 16, 32, 64) never finishes: register 64
    // keeps reading it. 0: none.
    uint32_t stall_operation = 0;
    // Nonzero: leader 19 := the clock, leader 20 := the line clocks (over
    // the initial leaders), and with both each committed leader 2 (exposure,
    // us) sets leader 21 := us * sensor_clock_khz / 1000 / line_clocks.
    uint32_t sensor_clock_khz = 0, line_clocks = 0;
  };
  struct Command {
    uint32_t command;
    uint32_t argument;
  };
  struct LeaderWrite {
    uint32_t index;
    uint32_t value;
    bool operator==(const LeaderWrite&) const = default;
  };

  explicit ZlsWindow(const Options& options);

  void SetStatusTemperature(uint32_t index, double celsius);
  bool cooling_on() const;
  double target_c() const;
  std::vector<Command> commands() const;
  std::vector<uint32_t> operations() const;

  // A leader register's content (0 when never set); SetLeader stores a
  // value as the camera's own (not logged, no size or line rules).
  uint32_t Leader(uint32_t index) const;
  void SetLeader(uint32_t index, uint32_t value);
  // Committed writes (operation 2) in order, as written (a 9999 stays 9999).
  std::vector<LeaderWrite> leader_writes() const;
  // The values committed to one leader, in order.
  std::vector<uint32_t> LeaderWritesTo(uint32_t index) const;
  // Indices written to register 65 after a fetch (operation 4), in order.
  std::vector<uint32_t> leader_reads() const;
  void ClearLeaderLog();

  // What get command 3 answers from now on.
  void SetFeatureFlags(uint32_t flags);
  // The commit after skip more commits of the leader (of any leader with
  // kAnyLeader) fails as a register access; once.
  static constexpr uint32_t kAnyLeader = 0xFFFFFFFFu;
  void FailLeaderCommit(uint32_t skip, uint32_t index = kAnyLeader);

  // Adds what the camera CPU holds to a snapshot under "zls:": each leader
  // register as "leader<index>" (decimal), "cooling", "target" (signed
  // hundredths as a 32-bit word), "feature_flags", the leader window
  // ("window_open", "leaders_fetched", "index_selected", "selected"), the
  // operation under way ("operation", "busy_reads_left"), the status words
  // fetched by the last operation 16 ("status<i>_latch") and the
  // temperatures they are fetched from ("status<i>_temperature"), all
  // 16-bit words. The command and leader logs and injected failures are
  // left out. Takes the window's mutex only; InstallZlsWindow adds it as a
  // state source of the board.
  void AddState(DeviceState* state) const;

  // Behaviour internals.
  void OnOperation(Board& board, uint32_t unit, uint32_t code);
  uint32_t ReadOperation();
  uint32_t StatusValue(uint32_t index) const;
  void OnLeaderIndex(uint32_t index);
  uint32_t LeaderValue(uint32_t stored) const;
  // Whether the commit of the leader now in register 65 is taken.
  bool AcceptCommit(uint32_t index);

 private:
  // Stores a committed leader write with the size and line rules.
  void CommitLocked(uint32_t index, uint32_t value);
  // What a committed 9999 stores on one axis.
  uint32_t FullSizeLocked(uint32_t full, uint32_t factor_leader, uint32_t fraction_leader) const;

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
  std::map<uint32_t, uint32_t> leaders_;
  bool window_open_ = false;      // operation 1 was the last operation
  bool leaders_fetched_ = false;  // operation 4 after an open was the last one
  bool index_selected_ = false;   // and 65 was written since
  uint32_t selected_ = 0;
  std::vector<LeaderWrite> leader_writes_;
  std::vector<uint32_t> leader_reads_;
  int64_t fail_commit_after_ = -1;  // commits still to pass; -1: none to fail
  uint32_t fail_commit_index_ = kAnyLeader;
};

// Installs the window on registers 64, 65, 66, 67, 68, 70, 71 and 86 of the
// unit (0 behind the PCIe driver model), and the feature word in 80.
std::shared_ptr<ZlsWindow> InstallZlsWindow(Board& board, uint32_t unit,
                                            const ZlsWindow::Options& options);

}  // namespace fakehw
