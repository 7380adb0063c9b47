// The IMX4xx boards' lens: its byte channel behind register 89 and, when
// connected, its supplies behind the lens power port on register 69.
//
// Register 89, written: bit 31 starts a command, bits 8-15 the command code,
// bits 16-23 the data byte. Codes: 0 (alone, just before a frame start), 1
// the start byte of a frame, 2 a body byte, 3 the end byte, 5 before a
// response wait, 6 the length of the response awaited, 7 the pause after
// every byte, 9 receive enable (data bit 0), 10 the channel set-up. Every
// command is logged with the board's clock; bit 31 then reads 1 for
// busy_reads reads of register 89 (for ever when stuck_busy), except after
// receive enable, which is taken at once.
//
// Register 89, read: bits 24-30 the number of received bytes waiting (at
// most 127), bits 16-23 the next one. While receive enable is off a read
// only shows the next byte; while it is on a read takes it, so the count
// it shows is the one left after the byte it carries.
//
// The lens answers a frame (start 30 | body | end) at its end byte, or
// answer_delay_ms later: Answer() gives the answer of every frame the lens
// knows (by its body; the end byte is not checked), empty for the one it
// takes without answering. A frame it does not know, or one that arrives
// before the lens is up, gets no answer and is counted in
// unknown_frames(). A silent lens takes its frames and answers none; an
// endless talker never runs dry once it has started talking (at its first
// answer, at Deliver() or at StartTalking(), which fills the queue to 127):
// every byte taken is replaced at once, so the count read stays where it
// was.
//
// Supplies. Without a power port the lens is always up. ConnectLensPower puts
// register 69's behaviour in the model's hands: the LensPowerController
// given keeps answering the controller dialect there (0x80000070 | reg << 8
// | value << 16 writes a port register, 0x80000071 | reg << 8 reads one),
// and the lens watches its ports: up_ms after the outputs 0 and 1 are both
// on (Rails() & 3 == 3; and, with a main supply given, that controller's
// output 7 on too) the lens pulls input bit 2 (port register 0) low; it
// reads 1 again at once when either goes off. Port register 0 reads 0xFF
// while the lens is down. With never_up the lens never pulls the bit low.
// The main supply is looked at when the port's outputs change. The
// connection installs register 69's behaviours (replacing any there) over
// the controller given, which needs no install of its own; it must move on
// by reads (busy_reads above 0), since its timed path completes on register
// 84.
//
// Lock order: the board's lock before the lens's. Every call that reaches
// the board (OnWrite, OnPowerWrite, Connect) takes the board's lock first,
// as the board's behaviours and due actions already hold it when they call
// into the lens; the power port's lock comes last.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lens_controller_model.h"

namespace fakehw {

inline constexpr uint32_t kRegLensChannel = 89;
inline constexpr uint32_t kRegLensPowerPort = 69;

class LensChannelModel : public std::enable_shared_from_this<LensChannelModel> {
 public:
  enum class Talk {
    kAnswers,   // answers each frame it knows
    kSilent,    // answers nothing
    kEndless,   // answers, then never stops talking
  };

  struct Options {
    Talk talk = Talk::kAnswers;
    int busy_reads = 1;           // reads of 89 showing bit 31 after a command
    bool stuck_busy = false;      // bit 31 never clears
    uint32_t answer_delay_ms = 0;  // from the end byte to the answer
    uint32_t up_ms = 20;          // from supplies on to input bit 2 low
    bool never_up = false;        // input bit 2 stays 1
  };

  struct Command {
    uint32_t time_ms;  // board clock at the write
    uint8_t code;
    uint8_t data;
    bool operator==(const Command& o) const {
      return time_ms == o.time_ms && code == o.code && data == o.data;
    }
  };

  struct Frame {
    uint32_t time_ms;            // at the start byte
    std::vector<uint8_t> bytes;  // start, body and end, as sent
    // Every byte was followed by a pause command (7, data 0) before the next
    // command.
    bool paused = true;
    // The answer length awaited (command 6) after this frame and before the
    // next; -1 when none was.
    int awaited = -1;
    size_t answered = 0;         // bytes the lens answered
  };

  explicit LensChannelModel(const Options& options);

  // The answer of the lens to a frame body (the bytes between start and end
  // byte), or nullopt for a body it does not know. Known: the twelve set-up
  // frames, focus (40 3 28 p 0 p^0x29: answered only with that check byte),
  // the two aperture, the two lens-shutter and the three automatic
  // lens-shutter frames. An answer of n bytes is 30 followed by n-1 bytes
  // counting up from the body's last byte (low 8 bits).
  static std::optional<std::vector<uint8_t>> Answer(const std::vector<uint8_t>& body);

  // ---- what happened ----
  std::vector<Command> commands() const;
  // Commands with the given code, in order.
  std::vector<Command> CommandsWith(uint8_t code) const;
  std::vector<Frame> frames() const;  // complete frames, in order
  size_t unknown_frames() const;
  int reads() const;          // reads of register 89
  size_t bytes_taken() const;  // bytes taken out by reads under receive enable
  size_t waiting() const;     // bytes waiting now (the real count, not capped)
  bool receive_enabled() const;
  bool lens_up() const;       // input bit 2 reads 0

  // Adds the channel's and the lens's state to a snapshot under "lensch:":
  // "receive", "busy", "busy_reads_left", the frame under way ("in_frame",
  // "frame_bytes", "expect_pause"), the receive queue ("waiting",
  // "talking", "talk_next"), the supplies ("supplied", "up",
  // "power_changes") and the counters "reads", "bytes_taken" and
  // "unknown_frames"; once connected, the lens power port's state under
  // "lenspwr:" (LensPowerController::AddStateAs), since that port has no
  // install of its own. The command and frame logs are left out. Takes the
  // lens's mutex, then the port's; InstallLensChannel adds it as a state
  // source of the board.
  void AddState(DeviceState* state) const;

  // ---- changes by the test ----
  // Puts bytes into the receive queue as if the lens had sent them.
  void Deliver(const std::vector<uint8_t>& bytes);
  // An endless talker starts talking now.
  void StartTalking();

  // Behaviour internals.
  void OnWrite(Board& board, uint32_t value);
  uint32_t OnRead();
  void OnPowerWrite(Board& board, uint32_t unit, uint32_t value);
  uint32_t OnPowerRead(uint32_t stored);
  void Connect(Board& board, std::shared_ptr<LensPowerController> port,
               std::shared_ptr<LensPowerController> main_supply);

 private:
  void EndFrameLocked(Board& board);
  void QueueLocked(const std::vector<uint8_t>& bytes);
  bool SuppliedLocked() const;
  void UpdateLensLocked(Board& board);

  mutable std::mutex lock_;
  Options options_;
  std::vector<Command> commands_;
  std::vector<Frame> frames_;
  std::vector<uint8_t> building_;  // frame under way (from its start byte)
  uint32_t frame_time_ = 0;
  bool building_paused_ = true;
  bool in_frame_ = false;
  bool expect_pause_ = false;  // a byte went out; the next command must be 7
  size_t unknown_ = 0;
  std::deque<uint8_t> queue_;
  bool receive_ = false;
  bool talking_ = false;  // an endless talker has started
  uint8_t talk_next_ = 0;
  int reads_ = 0;
  size_t taken_ = 0;
  int busy_left_ = 0;
  bool busy_ = false;
  // Supplies.
  std::shared_ptr<LensPowerController> port_;
  std::shared_ptr<LensPowerController> main_supply_;
  bool up_ = true;
  uint64_t power_epoch_ = 0;  // bumped whenever the supplies change
  bool supplied_ = false;
};

std::shared_ptr<LensChannelModel> InstallLensChannel(Board& board, uint32_t unit,
                                                     const LensChannelModel::Options& options);

// Hands register 69 of the unit to the lens (see above): port is the
// LensPowerController installed there; main_supply, when given, the board's
// power-sequence controller on register 84, whose output 7 feeds the lens
// too.
void ConnectLensPower(Board& board, uint32_t unit, const std::shared_ptr<LensChannelModel>& lens,
                      std::shared_ptr<LensPowerController> port,
                      std::shared_ptr<LensPowerController> main_supply = nullptr);

}  // namespace fakehw
