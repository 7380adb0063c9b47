// The camera's lens controller behind register 69, with an EF or RF lens
// behind it, and the lens power controller behind register 84: behaviours
// installed on a Board.
//
// Register 69. A write with bit 8 set starts one transfer: bits 0-7 the
// byte for the lens, bit 9 the supply flag, bits 10-12 three further flags,
// bits 13 and up the clock value. Bit 8 reads busy for busy_ms on the
// board's clock; then bits 0-7 hold the byte the lens answered. Bits 28-31
// always read the status bits (bit 31 an RF adapter, bits 30 and 29 its
// ready bits, bit 28 an RF lens on it).
//
// The supply: a transfer with the flag clear cuts it, a transfer with the
// flag set while it is off switches it on; neither reaches the lens. Every
// other transfer clocks its byte into the lens and the lens's answer out.
// Power-up clears the lens's protocol state (a lens that went silent after
// StopAnsweringAt answers again).
//
// The lens speaks the byte protocol as the lens layer's command list gives
// it: a command byte is followed by its argument bytes, and its answer comes
// out from the next position on (the echo of a command one position after
// it, 0xAA one position after each 0x0A). EF lenses answer the EF command
// set, RF lenses the RF set; the rest is recorded as unknown.
//
// Register 84, the power controller: 0x80000070 | data << 16 | reg << 8
// writes a port register, 0x80000071 | reg << 8 reads one; bit 31 reads busy
// for busy_ms (for ever when stuck), then a read answers in bits 16-23.
// With the option bit30, bit 30 of every read is 1 (on the QRL board the
// sensor bring-up reads the controller's registers only then); otherwise
// reads show the stored word. With busy_reads above 0, bit 31 reads 1 for
// that many reads of register 84 after a command and then clears, instead
// of after busy_ms (the sensor boards poll without a pause, so only reads
// move the transfer on).
//
// The same controller switches the supplies of the IMX4xx sensor boards
// (PowerSequenceController): register 1 is the output port, register 3 the
// direction register (a 1 bit makes the pin an input); a supply is on while
// its output bit is 1 and its direction bit 0 (Rails()). The IMX661 board
// carries the 16-pin kind (Layout::kDualPort): output ports 2 (supplies 0-7)
// and 3 (supplies 8-15), direction registers 6 and 7. Every port access is
// logged with the board's clock (virtual milliseconds when a VirtualClock
// drives the board), and so is every change of the rails.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

inline constexpr uint32_t kRegLensController = 69;
inline constexpr uint32_t kRegLensPowerController = 84;

// Status bits of register 69.
inline constexpr uint32_t kLensStatusAdapter = 1u << 31;
inline constexpr uint32_t kLensStatusReadyA = 1u << 30;
inline constexpr uint32_t kLensStatusReadyB = 1u << 29;
inline constexpr uint32_t kLensStatusRf = 1u << 28;
// An RF lens on a ready adapter.
inline constexpr uint32_t kLensStatusRfReady =
    kLensStatusAdapter | kLensStatusReadyA | kLensStatusReadyB | kLensStatusRf;

class LensControllerModel : public std::enable_shared_from_this<LensControllerModel> {
 public:
  enum class Mount { kEF, kRF };

  // What the lens reports, as it puts it on the wire.
  struct Lens {
    Mount mount = Mount::kEF;
    uint8_t ef_type = 0x81;  // EF lens type byte
    uint16_t focal_min = 50;  // millimetres, reported at switch-on
    uint16_t focal_max = 50;
    uint8_t focal_high = 0x00;  // the current focal length answer
    uint8_t focal_low = 50;
    // Aperture range: EF range bytes (position + 8), RF counts (position x 32).
    uint8_t ef_range_min = 24;
    uint8_t ef_range_max = 80;
    uint16_t rf_avef = 0x0100;
    uint16_t rf_avo = 16 * 32;
    uint16_t rf_avmax = 72 * 32;
    uint16_t rf_avod = 0x0123;
    // RF capabilities.
    bool rf_extended = true;           // answer of 0x80, byte 8 bit 7
    bool rf_name_supported = true;     // answer of 0x81, byte 1 bit 3
    bool rf_serial_supported = true;   // byte 2 bit 7
    bool rf_power_info = false;        // byte 4 bit 7: the 0x86 query follows
    bool rf_extra_setup = false;       // byte 4 bit 3: 0xFB 0x1B follows
    bool rf_power_down_required = false;  // answer of 0x86, byte 3 bit 2
    std::string name = "KV 50mm";      // RF model name
    bool name_terminated = true;       // false: the name never sends a zero
    uint8_t serial_bcd[5] = {0x12, 0x34, 0x56, 0x78, 0x90};
    // Focus positions 0 (macro limit) to focus_far (infinity limit).
    int32_t focus_far = 5000;
    int32_t focus_start = 2500;
    bool motorised_focus = true;       // focus switch on motorised focus
    bool stabiliser_switch = false;    // the lens's stabiliser switch
    bool focus_distance_range = true;  // the focus distance range answer
  };

  struct Options {
    Lens lens;
    uint32_t status_bits = 0;  // bits 28-31 of register 69
    uint32_t busy_ms = 1;
  };

  enum class Kind { kSupplyOn, kSupplyOff, kByte };
  struct Transfer {
    Kind kind;
    uint32_t time;   // board clock at the write
    uint8_t out;     // byte sent
    uint8_t in;      // byte answered
    uint32_t flags;  // bits 10-12 of the command word
    uint32_t clock;  // bits 13 and up
  };

  explicit LensControllerModel(const Options& options);

  // ---- what happened ----
  std::vector<Transfer> transfers() const;
  // Bytes clocked into the lens, in order.
  std::vector<uint8_t> sent() const;
  // Bytes clocked in from transfer index `from` on.
  std::vector<uint8_t> SentSince(size_t from) const;
  size_t transfer_count() const;
  // Command bytes outside the lens's command set.
  std::vector<uint8_t> unknown_commands() const;
  // Supply cuts of an RF lens that wanted its power-down first, made without
  // one or sooner than 1500 ms after it.
  int unsafe_cuts() const;

  // ---- the lens's state ----
  bool supply_on() const;
  int32_t aperture_position() const;
  int32_t focus_position() const;
  bool stabiliser_enabled() const;
  bool powered_down() const;  // the RF power-down command arrived

  // Adds the controller's and the lens's state to a snapshot under "lens:":
  // "supply", "busy", "rx_latch" (the byte bits 0-7 read), the protocol
  // state ("command", "args_left", "pending_answers", "name_index",
  // "silent"), "powered_down", the mechanics ("aperture", "focus" as 32-bit
  // words, "stabiliser") and the counter "unsafe_cuts". The transfer log
  // and what the test set (the lens, answering) are left out. Takes the
  // model's mutex only; InstallLensController adds it as a state source of
  // the board.
  void AddState(DeviceState* state) const;

  // ---- changes by the test ----
  Lens& lens();  // change before the switch-on that should see it
  // The lens answers nothing (0x00 for every byte) until answering is set
  // again.
  void SetAnswering(bool answering);
  // At the count-th arrival of the command byte the lens stops answering,
  // until its supply is cut and restored.
  void StopAnsweringAt(uint8_t command, int count = 1);

  // Behaviour internals.
  void OnWrite(Board& board, uint32_t value);
  uint32_t OnRead(uint32_t stored);

 private:
  void PowerUpLocked();
  uint8_t ClockByteLocked(uint8_t byte, uint32_t now);
  void StartCommandLocked(uint8_t command, uint32_t now);
  void ArgumentLocked(uint8_t value);
  void CompleteCommandLocked(uint32_t now);
  void Schedule(size_t offset, uint8_t value);
  uint8_t NameChar(size_t index) const;
  void ApertureLimits(int32_t* min, int32_t* max) const;
  bool AtFocusLimit() const;

  mutable std::mutex lock_;
  Options options_;
  std::vector<Transfer> log_;
  std::vector<uint8_t> unknown_;
  bool supply_ = false;
  bool busy_ = false;
  uint8_t rx_ = 0;
  // Protocol state.
  std::deque<uint8_t> pending_;  // answers for the next positions
  uint8_t command_ = 0;
  int args_left_ = 0;
  std::vector<uint8_t> args_;
  size_t name_index_ = 0;
  bool muted_ = false;   // SetAnswering(false)
  bool silent_ = false;  // StopAnsweringAt reached
  uint8_t stop_command_ = 0;
  int stop_count_ = 0;
  bool powered_down_ = false;
  uint32_t powered_down_time_ = 0;
  int unsafe_cuts_ = 0;
  // Mechanics.
  int32_t aperture_ = 0;
  int32_t focus_ = 0;
  bool stabiliser_ = false;
};

std::shared_ptr<LensControllerModel> InstallLensController(
    Board& board, uint32_t unit, const LensControllerModel::Options& options);

class LensPowerController {
 public:
  // Which registers hold the outputs and their directions.
  enum class Layout {
    kSinglePort,  // 8 pins: output port 1, direction register 3
    kDualPort,    // 16 pins: output ports 2 and 3, direction registers 6 and 7
  };
  struct Options {
    uint32_t busy_ms = 1;
    bool stuck_busy = false;  // bit 31 never clears
    bool bit30 = false;       // bit 30 of register 84 reads 1
    // Above 0: bit 31 reads 1 for this many reads of register 84 after a
    // command, then clears (busy_ms does not apply).
    int busy_reads = 0;
    Layout layout = Layout::kSinglePort;
  };
  // One port access: the value written, or -1 for a read.
  struct Event {
    uint32_t time_ms;
    uint8_t reg;
    int value;
    bool operator==(const Event& o) const {
      return time_ms == o.time_ms && reg == o.reg && value == o.value;
    }
  };
  // The supplies switched on (Rails()) from time_ms on.
  struct RailChange {
    uint32_t time_ms;
    uint16_t rails;
    bool operator==(const RailChange& o) const {
      return time_ms == o.time_ms && rails == o.rails;
    }
  };
  static constexpr uint8_t kOutputPort = 1;
  static constexpr uint8_t kDirectionPort = 3;
  // kDualPort: the outputs of supplies 0-7 and 8-15 and their directions.
  static constexpr uint8_t kDualOutputLow = 2;
  static constexpr uint8_t kDualOutputHigh = 3;
  static constexpr uint8_t kDualDirectionLow = 6;
  static constexpr uint8_t kDualDirectionHigh = 7;

  explicit LensPowerController(const Options& options) : options_(options) {}

  uint8_t Port(uint8_t reg) const;
  void SetPort(uint8_t reg, uint8_t value);
  // Port writes and reads in order: (reg, value written) or (reg, -1).
  std::vector<std::pair<uint8_t, int>> accesses() const;
  // The values written to one port register, in order (the output port's
  // history: PortWrites(kOutputPort)).
  std::vector<uint8_t> PortWrites(uint8_t reg) const;
  // The same accesses with the board's clock at each command.
  std::vector<Event> events() const;
  Layout layout() const { return options_.layout; }
  // The supplies on now: output port bits whose direction bit is 0
  // (kDualPort: supplies 8-15 in the high byte).
  uint16_t Rails() const;
  // Every change of Rails() made by a port write, in order (they start at 0).
  std::vector<RailChange> rail_log() const;
  // Clears accesses(), events() and rail_log().
  void ClearLog();

  // Adds the controller's state to a snapshot under "pwrctl:": each port
  // register as "port<reg>" (decimal), and the answer of a command moved on
  // by reads: "answer_pending", "busy_reads_left" and "answer_latch" (the
  // word a read shows once they are done). AddStateAs puts the same pieces
  // under another prefix (a lens power port under its lens). Takes the
  // controller's mutex only; InstallLensPowerController adds it as a state
  // source of the board.
  void AddState(DeviceState* state) const;
  void AddStateAs(const std::string& prefix, DeviceState* state) const;

  void OnWrite(Board& board, uint32_t unit, uint32_t value);
  uint32_t OnRead(uint32_t stored) const;

 private:
  uint16_t RailsLocked() const;

  mutable std::mutex lock_;
  Options options_;
  std::map<uint8_t, uint8_t> ports_;
  std::vector<std::pair<uint8_t, int>> accesses_;
  std::vector<Event> events_;
  std::vector<RailChange> rail_log_;
  // busy_reads: the word reads answer once the transfer is done, and the
  // reads still to show busy.
  mutable bool read_counted_ = false;
  mutable int reads_left_ = 0;
  uint32_t done_word_ = 0;
};

// The controller under the name the sensor boards give it.
using PowerSequenceController = LensPowerController;

std::shared_ptr<LensPowerController> InstallLensPowerController(
    Board& board, uint32_t unit, const LensPowerController::Options& options);

// The supplies a power-on stopped part-way left on: the controller's output
// port holds outputs and its direction port 0 (every pin an output), as the
// bring-up finds them at its next start. A 16-pin controller (kDualPort)
// takes supplies 0-7 in port 2 and 8-15 in port 3, directions 6 and 7 0; an
// 8-pin one takes the low byte in port 1, direction 3 0.
void PresetSuppliesOn(LensPowerController& controller, uint16_t outputs);

}  // namespace fakehw
