/*
 * Plays a lens on a byte channel: register writes become commands, commands build a frame, and a
 * finished frame is looked up and its answer put into a queue that register reads empty. OnWrite
 * tracks the frame and passes a complete one to EndFrameLocked, which queues the answer at once or
 * through the board's timer; OnRead drains the queue once the busy reads are used up.
 * UpdateLensLocked derives from the power ports whether the lens is up. Methods ending in Locked
 * expect the caller to hold lock_. Delayed work refers to the lens weakly, so the model has to be
 * owned by a shared_ptr.
 */
#include "tests/support/fake_hw/lens_channel_model.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace fakehw {

namespace {

constexpr uint32_t kChannelStart = 1u << 31;
// Seven bits, so the count shifted up by 24 ends at bit 30 and cannot reach the busy flag in bit
// 31: 127 << 24 is 0x7F000000.
constexpr uint32_t kCountMax = 127;
constexpr uint8_t kFrameStart = 30;

constexpr uint8_t kCodeStart = 1;
constexpr uint8_t kCodeBody = 2;
constexpr uint8_t kCodeEnd = 3;
constexpr uint8_t kCodeAwait = 6;
constexpr uint8_t kCodePause = 7;
constexpr uint8_t kCodeReceive = 9;

// Input port register of the power port, and its bit the lens pulls low.
constexpr uint8_t kInputPort = 0;
constexpr uint8_t kLensUpBit = 0x04;
constexpr uint8_t kInputsDown = 0xFF;
constexpr uint8_t kLensSupplies = 0x03;    // outputs 0 and 1 of the port
constexpr uint8_t kMainLensSupply = 0x80;  // output 7 of the main controller

// The frames the lens knows, by body, with the length of its answer (0: it
// takes the frame without answering).
struct KnownFrame {
  std::vector<uint8_t> body;
  size_t answer;
};

// Built at the first call and shared by later ones. Answer() compares whole bodies, so a body that
// differs from an entry in a single byte is unknown.
const std::vector<KnownFrame>& KnownFrames() {
  static const std::vector<KnownFrame> frames = {
      // Set-up.
      {{132, 1, 229, 126}, 6},
      {{132, 1, 243, 104}, 22},
      {{132, 1, 53, 174}, 9},
      {{132, 2, 247, 2, 109}, 6},
      {{132, 2, 247, 0, 111}, 0},
      {{132, 5, 177, 0, 0, 0, 0, 46}, 10},
      {{132, 6, 51, 2, 60, 255, 0, 79, 33}, 8},
      {{132, 6, 49, 25, 48, 255, 0, 79, 52}, 8},
      {{132, 6, 49, 24, 48, 255, 0, 79, 53}, 8},
      {{132, 6, 49, 23, 48, 255, 0, 79, 58}, 8},
      // Aperture.
      {{132, 6, 51, 1, 60, 255, 0, 79, 34}, 8},
      {{132, 6, 51, 0, 120, 255, 0, 79, 103}, 8},
      // Lens shutter.
      {{132, 6, 49, 18, 66, 255, 0, 78, 76, 12}, 8},
      {{132, 6, 49, 21, 255, 255, 0, 77, 245}, 8},
      {{132, 6, 49, 17, 0, 255, 0, 74, 9}, 18},
      {{132, 6, 49, 19, 0, 255, 0, 74, 11}, 8},
      {{132, 6, 49, 18, 0, 255, 0, 76, 12}, 8},
  };
  return frames;
}

constexpr size_t kFocusAnswer = 7;

// Focus bodies carry a variable byte and so are matched by rule instead of by table: with body[3]
// = 0x10 the last byte has to be 0x10 ^ 0x29 = 0x39.
bool IsFocus(const std::vector<uint8_t>& body) {
  return body.size() == 6 && body[0] == 40 && body[1] == 3 && body[2] == 28 && body[4] == 0 &&
         body[5] == static_cast<uint8_t>(body[3] ^ 0x29);
}

// The leading kFrameStart counts towards the length: a focus body ending in 0x39 with length 7
// gives 30 and then 0x3A to 0x3F. Length 0 gives an empty answer, which callers must tell apart
// from the nullopt of an unknown body.
std::vector<uint8_t> AnswerOfLength(const std::vector<uint8_t>& body, size_t length) {
  std::vector<uint8_t> answer;
  if (length == 0) return answer;
  answer.push_back(kFrameStart);
  const uint8_t seed = body.empty() ? 0 : body.back();
  for (size_t k = 1; k < length; ++k) answer.push_back(static_cast<uint8_t>(seed + k));
  return answer;
}

}  // namespace

LensChannelModel::LensChannelModel(const Options& options) : options_(options) {}

std::optional<std::vector<uint8_t>> LensChannelModel::Answer(const std::vector<uint8_t>& body) {
  if (IsFocus(body)) return AnswerOfLength(body, kFocusAnswer);
  for (const KnownFrame& known : KnownFrames()) {
    if (known.body == body) return AnswerOfLength(body, known.answer);
  }
  return std::nullopt;
}

std::vector<LensChannelModel::Command> LensChannelModel::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

std::vector<LensChannelModel::Command> LensChannelModel::CommandsWith(uint8_t code) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Command> out;
  std::copy_if(commands_.begin(), commands_.end(), std::back_inserter(out),
               [code](const Command& c) { return c.code == code; });
  return out;
}

std::vector<LensChannelModel::Frame> LensChannelModel::frames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_;
}

size_t LensChannelModel::unknown_frames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return unknown_;
}

int LensChannelModel::reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reads_;
}

size_t LensChannelModel::bytes_taken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return taken_;
}

size_t LensChannelModel::waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

bool LensChannelModel::receive_enabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return receive_;
}

bool LensChannelModel::lens_up() const {
  std::lock_guard<std::mutex> guard(lock_);
  return up_;
}

void LensChannelModel::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Every piece is written, 0 too: a lens installed again over this one
  // adds its state after it and so overrides these.
  DeviceState& s = *state;
  s["lensch:receive"] = receive_ ? 1 : 0;
  s["lensch:busy"] = busy_ ? 1 : 0;
  // Clamped before the cast: a stuck channel stays busy even with a count of 0 or below, and a
  // negative int would turn into a huge unsigned value.
  s["lensch:busy_reads_left"] = static_cast<uint64_t>(busy_ && busy_left_ > 0 ? busy_left_ : 0);
  s["lensch:in_frame"] = in_frame_ ? 1 : 0;
  s["lensch:frame_bytes"] = in_frame_ ? building_.size() : 0;
  s["lensch:expect_pause"] = expect_pause_ ? 1 : 0;
  s["lensch:waiting"] = queue_.size();
  s["lensch:talking"] = talking_ ? 1 : 0;
  s["lensch:talk_next"] = talk_next_;
  s["lensch:supplied"] = supplied_ ? 1 : 0;
  s["lensch:up"] = up_ ? 1 : 0;
  s["lensch:power_changes"] = power_epoch_;
  s["lensch:reads"] = static_cast<uint64_t>(reads_);
  s["lensch:bytes_taken"] = taken_;
  s["lensch:unknown_frames"] = unknown_;
  // The port's lock under the lens's, as the supply watch takes them.
  if (port_ != nullptr) port_->AddStateAs("lenspwr", state);
}

void LensChannelModel::Deliver(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  QueueLocked(bytes);
}

void LensChannelModel::StartTalking() {
  std::lock_guard<std::mutex> guard(lock_);
  if (options_.talk != Talk::kEndless) return;
  talking_ = true;
  while (queue_.size() < kCountMax) queue_.push_back(talk_next_++);
}

void LensChannelModel::QueueLocked(const std::vector<uint8_t>& bytes) {
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  // An empty answer must not start the talker: OnRead adds a new byte only in place of one it
  // takes, so a talker with an empty queue would stay quiet.
  if (options_.talk == Talk::kEndless && !bytes.empty()) talking_ = true;
}

// Compared with the whole mask because both port outputs are needed: rails of 0x01 alone do not
// supply the lens. Without a main supply controller only the port decides.
bool LensChannelModel::SuppliedLocked() const {
  if (port_ == nullptr) return true;
  const bool port_on = (port_->Rails() & kLensSupplies) == kLensSupplies;
  const bool main_on = main_supply_ == nullptr || (main_supply_->Rails() & kMainLensSupply) != 0;
  return port_on && main_on;
}

// Closes the frame under way, logs it in frames_ whatever its outcome, and queues or schedules the
// answer. The caller holds lock_ and has already appended the end byte.
void LensChannelModel::EndFrameLocked(Board& board) {
  in_frame_ = false;
  Frame frame;
  frame.time_ms = frame_time_;
  frame.bytes = std::move(building_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  building_.clear();
  frame.paused = building_paused_;
  std::optional<std::vector<uint8_t>> answer;
  // Needs a start and an end byte, or the two iterators below would cross. A frame of just these
  // two has an empty body, which Answer() does not know.
  if (frame.bytes.size() >= 2 && frame.bytes.front() == kFrameStart) {
    answer = Answer(std::vector<uint8_t>(frame.bytes.begin() + 1, frame.bytes.end() - 1));
  }
  // Tested before the talk mode, so a silent lens still counts the frames it does not know. A
  // known frame that comes too early is logged with answered at 0.
  if (!answer.has_value() || !up_) {
    ++unknown_;
    frames_.push_back(std::move(frame));
    return;
  }
  if (options_.talk == Talk::kSilent) answer->clear();
  // Set at the end byte, even when answer_delay_ms keeps the bytes out of the queue until later.
  frame.answered = answer->size();
  frames_.push_back(std::move(frame));
  if (answer->empty()) return;
  if (options_.answer_delay_ms == 0) {
    QueueLocked(*answer);
    return;
  }
  std::weak_ptr<LensChannelModel> weak = weak_from_this();
  // The action owns the bytes but not the lens: an answer that falls due after the lens is gone is
  // dropped.
  board.After(options_.answer_delay_ms, [weak, bytes = std::move(*answer)](Board&) {
    if (auto lens = weak.lock()) lens->Deliver(bytes);
  });
}

void LensChannelModel::OnWrite(Board& board, uint32_t value) {
  if ((value & kChannelStart) == 0) return;
  const uint8_t code = static_cast<uint8_t>(value >> 8);
  const uint8_t data = static_cast<uint8_t>(value >> 16);
  std::lock_guard<std::recursive_mutex> board_guard(board.lock());  // the board's lock first
  std::lock_guard<std::mutex> guard(lock_);
  commands_.push_back({board.Now(), code, data});
  if (code != kCodeReceive) {
    // Receive enable is taken at once: nobody waits for it.
    busy_ = true;
    busy_left_ = options_.busy_reads;
    // Without this a busy_reads of 0 would still show bit 31 once, since OnRead tests busy_ before
    // it counts down.
    if (busy_left_ <= 0 && !options_.stuck_busy) busy_ = false;
  }

  // Placed after the logging and busy handling, so a pause is logged and makes the channel busy
  // like other commands. A pause with data other than 0 falls through and counts as missing.
  if (code == kCodePause && data == 0) {
    expect_pause_ = false;
    return;
  }
  if (expect_pause_) {
    // The byte before went out without its pause.
    if (in_frame_) {
      building_paused_ = false;
    } else if (!frames_.empty()) {
      frames_.back().paused = false;
    }
    expect_pause_ = false;
  }
  switch (code) {
    case kCodeStart:
      // The unfinished bytes are overwritten below and do not reach frames_; apart from the
      // command log this count is their only trace.
      if (in_frame_) ++unknown_;  // a frame that never ended
      in_frame_ = true;
      frame_time_ = board.Now();
      building_.assign(1, data);
      building_paused_ = true;
      expect_pause_ = true;
      break;
    case kCodeBody:
      if (in_frame_) building_.push_back(data);
      // A body byte outside a frame is dropped and therefore expects no pause.
      expect_pause_ = in_frame_;
      break;
    case kCodeEnd:
      if (!in_frame_) break;
      building_.push_back(data);
      EndFrameLocked(board);
      // The frame is already in frames_ here, so if the next command is not a pause, the check
      // above marks frames_.back() as unpaused.
      expect_pause_ = true;
      break;
    case kCodeAwait:
      // The first length after a frame is kept; -1 marks a frame that has none yet.
      if (!frames_.empty() && frames_.back().awaited < 0) frames_.back().awaited = data;
      break;
    case kCodeReceive:
      receive_ = (data & 1) != 0;
      break;
    default:
      break;
  }
}

uint32_t LensChannelModel::OnRead() {
  std::lock_guard<std::mutex> guard(lock_);
  ++reads_;
  if (busy_) {
    // The read that uses up the count still reports busy: with busy_reads at 2, two reads show bit
    // 31 and the third carries data. A busy read takes no byte from the queue.
    if (!options_.stuck_busy && --busy_left_ <= 0) busy_ = false;
    const uint32_t shown = static_cast<uint32_t>(std::min<size_t>(queue_.size(), kCountMax));
    return kChannelStart | shown << 24;
  }
  uint8_t byte = 0;
  if (!queue_.empty()) {
    byte = queue_.front();
    if (receive_) {
      queue_.pop_front();
      ++taken_;
      // Refilled before the count is worked out below: 127 bytes drop to 126 and are back at 127.
      // talk_next_ wraps from 255 to 0.
      if (talking_) queue_.push_back(talk_next_++);
    }
  }
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(queue_.size(), kCountMax));
  return count << 24 | static_cast<uint32_t>(byte) << 16;
}

// Compares the supplies with the last known state and, on a change, takes the lens down and starts
// its way up if they are on. The caller holds the board's lock and lock_, and port_ must be set.
void LensChannelModel::UpdateLensLocked(Board& board) {
  const bool supplied = SuppliedLocked();
  // A port write that leaves the supplies as they were must not restart the up timer.
  if (supplied == supplied_) return;
  supplied_ = supplied;
  // Lets a timer find out that it is outdated. From epoch 1, supplies going on, off and on again
  // give 2, 3 and 4: the first timer carries 2, finds 4 and does nothing, so the lens comes up
  // up_ms after the last change.
  const uint64_t epoch = ++power_epoch_;
  up_ = false;
  port_->SetPort(kInputPort, kInputsDown);
  if (!supplied || options_.never_up) return;
  if (options_.up_ms == 0) {
    up_ = true;
    port_->SetPort(kInputPort, static_cast<uint8_t>(kInputsDown & ~kLensUpBit));
    return;
  }
  std::weak_ptr<LensChannelModel> weak = weak_from_this();
  board.After(options_.up_ms, [weak, epoch](Board&) {
    auto lens = weak.lock();
    if (lens == nullptr) return;
    std::lock_guard<std::mutex> guard(lens->lock_);
    if (lens->power_epoch_ != epoch) return;
    lens->up_ = true;
    lens->port_->SetPort(kInputPort, static_cast<uint8_t>(kInputsDown & ~kLensUpBit));
  });
}

void LensChannelModel::OnPowerWrite(Board& board, uint32_t unit, uint32_t value) {
  // The port takes the write first, so that Rails() already reflects it when UpdateLensLocked
  // looks.
  port_->OnWrite(board, unit, value);
  std::lock_guard<std::recursive_mutex> board_guard(board.lock());  // the board's lock first
  std::lock_guard<std::mutex> guard(lock_);
  UpdateLensLocked(board);
}

uint32_t LensChannelModel::OnPowerRead(uint32_t stored) { return port_->OnRead(stored); }

void LensChannelModel::Connect(Board& board, std::shared_ptr<LensPowerController> port,
                               std::shared_ptr<LensPowerController> main_supply) {
  // The board's lock first: the lens schedules on the board, and the board's
  // due actions take the lens's lock under the board's.
  std::lock_guard<std::recursive_mutex> board_guard(board.lock());
  std::lock_guard<std::mutex> guard(lock_);
  port_ = std::move(port);
  main_supply_ = std::move(main_supply);
  // Forgetting the old state makes UpdateLensLocked treat supplies that are already on as a
  // change, so the lens also comes up when it is connected to a powered port.
  supplied_ = false;
  up_ = false;
  // Outdates any up timer started under a previous connection.
  ++power_epoch_;
  // Needed here because UpdateLensLocked returns early when the supplies are off and would leave
  // the input port untouched.
  port_->SetPort(kInputPort, kInputsDown);
  UpdateLensLocked(board);
}

std::shared_ptr<LensChannelModel> InstallLensChannel(Board& board, uint32_t unit,
                                                     const LensChannelModel::Options& options) {
  auto lens = std::make_shared<LensChannelModel>(options);
  // The board's behaviours hold the lens weakly, so the caller has to keep the returned pointer.
  // Once it is gone, writes do nothing and reads give the stored value.
  std::weak_ptr<LensChannelModel> weak = lens;
  board.OnWrite(unit, kRegLensChannel, [weak](Board& b, uint32_t value) {
    if (auto l = weak.lock()) l->OnWrite(b, value);
  });
  board.OnRead(unit, kRegLensChannel, [weak](Board&, uint32_t stored) {
    auto l = weak.lock();
    return l ? l->OnRead() : stored;
  });
  board.AddStateSource([weak](DeviceState* state) {
    if (auto l = weak.lock()) l->AddState(state);
  });
  return lens;
}

void ConnectLensPower(Board& board, uint32_t unit, const std::shared_ptr<LensChannelModel>& lens,
                      std::shared_ptr<LensPowerController> port,
                      std::shared_ptr<LensPowerController> main_supply) {
  // Both lens and port have to be non-null, since Connect() is called on the one and uses the
  // other at once; main_supply may be null.
  std::weak_ptr<LensChannelModel> weak = lens;
  board.OnWrite(unit, kRegLensPowerPort, [weak, unit](Board& b, uint32_t value) {
    if (auto l = weak.lock()) l->OnPowerWrite(b, unit, value);
  });
  board.OnRead(unit, kRegLensPowerPort, [weak](Board&, uint32_t stored) {
    auto l = weak.lock();
    return l ? l->OnPowerRead(stored) : stored;
  });
  lens->Connect(board, std::move(port), std::move(main_supply));
}

}  // namespace fakehw
