// The kit's lens on the IMX4xx boards: its byte channel on register 89 and
// its supplies behind the lens power port on register 69.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lens_channel_model.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_lens_channel_model_test {
namespace {

using fakehw::Board;
using fakehw::LensChannelModel;
using fakehw::LensPowerController;

constexpr uint32_t kUnit = 0;

// Only the body: Frame() adds the start byte 30 and the end byte. The lens knows this body and
// answers it with six bytes.
const std::vector<uint8_t> kFirstSetupBody = {132, 1, 229, 126};

struct Word {
  uint32_t count;
  uint8_t byte;
  bool busy;
};

// Bit 31 is busy, bits 24 to 30 the count and bits 16 to 23 the byte. The mask keeps the busy bit
// out of the count: 0x861E0000 is busy, count 6, byte 30.
Word Decode(uint32_t word) {
  return {(word >> 24) & 0x7F, static_cast<uint8_t>(word >> 16), (word >> 31) != 0};
}

class LensRig {
 public:
  explicit LensRig(const LensChannelModel::Options& options = {}) {
    board_.AttachClock(&clock_);
    lens_ = fakehw::InstallLensChannel(board_, kUnit, options);
  }
  // The clock is detached while board and clock both still exist. Members go in reverse order of
  // declaration, so clock_ also outlives board_ and lens_.
  ~LensRig() { board_.DetachClock(); }

  // One command, then the reads that see it through (none after receive
  // enable, which is taken at once).
  void Command(uint8_t code, uint8_t data) {
    ASSERT_TRUE(board_.WriteReg(kUnit, fakehw::kRegLensChannel,
                                0x80000000u | uint32_t{code} << 8 | uint32_t{data} << 16));
    // With receive enable on, a read takes a byte from the lens. Polling for busy after code 9
    // would therefore lose the first bytes of an answer.
    if (code == 9) return;
    // The limit of eight reads lets a channel that stays busy end the loop instead of hanging the
    // test.
    for (int i = 0; i < 8 && Read().busy; ++i) {
    }
  }
  // start | body | end, each byte with its pause unless told otherwise.
  void Frame(const std::vector<uint8_t>& body, uint8_t end, bool pauses = true) {
    // Each pair is a command code and its data: code 1 sends the start byte, 2 a body byte and 3
    // the end byte. Code 7, sent after each of them, is the pause.
    std::vector<std::pair<uint8_t, uint8_t>> bytes = {{1, 30}};
    for (uint8_t b : body) bytes.push_back({2, b});
    bytes.push_back({3, end});
    for (const auto& [code, data] : bytes) {
      Command(code, data);
      if (pauses) Command(7, 0);
    }
  }
  Word Read() {
    // If the read fails, the zero word decodes as not busy with nothing left, so the loops in
    // Command and Drain still end.
    uint32_t word = 0;
    EXPECT_TRUE(board_.Read(kUnit, fakehw::kRegLensChannel, &word));
    return Decode(word);
  }
  // Receive enable on, reads until a read reports none left, enable off.
  std::vector<uint8_t> Drain(int max_reads = 256) {
    std::vector<uint8_t> got;
    Command(9, 1);
    for (int i = 0; i < max_reads; ++i) {
      const Word w = Read();
      // The byte is kept before the count is checked, because the count in a taking read leaves
      // out the byte it delivers: six waiting bytes read as 5, 4, 3, 2, 1, 0. The result therefore
      // has at least one byte even when nothing was waiting. max_reads is what stops a lens that
      // never runs dry.
      got.push_back(w.byte);
      if (w.count == 0) break;
    }
    Command(9, 0);
    return got;
  }

  Board& board() { return board_; }
  fakehw::VirtualClock& clock() { return clock_; }
  LensChannelModel& lens() { return *lens_; }
  std::shared_ptr<LensChannelModel> lens_ptr() { return lens_; }

 private:
  fakehw::VirtualClock clock_;
  Board board_;
  std::shared_ptr<LensChannelModel> lens_;
};

// ---- frames and answers ----

TEST(LensChannelFrames, AKnownFrameIsAnsweredWithItsBytesAndRecorded) {
  LensRig rig;
  rig.Frame(kFirstSetupBody, 35);
  rig.Command(5, 0);
  // The data of code 6 is recorded as the frame's awaited count, checked below.
  rig.Command(6, 6);

  const std::vector<LensChannelModel::Frame> frames = rig.lens().frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, (std::vector<uint8_t>{30, 132, 1, 229, 126, 35}));
  EXPECT_TRUE(frames[0].paused);
  EXPECT_EQ(frames[0].awaited, 6);
  EXPECT_EQ(frames[0].answered, 6u);

  // Without receive enable a read shows the next byte and takes nothing.
  const Word peek = rig.Read();
  EXPECT_EQ(peek.count, 6u);
  EXPECT_EQ(peek.byte, 30);
  EXPECT_EQ(rig.lens().bytes_taken(), 0u);

  const std::vector<uint8_t> expected = {30, 127, 128, 129, 130, 131};
  EXPECT_EQ(LensChannelModel::Answer(kFirstSetupBody), expected);
  // The answer opens with the start byte 30 too. Drain takes all six bytes and turns receive
  // enable off again, which the next two checks confirm.
  EXPECT_EQ(rig.Drain(), expected);
  EXPECT_EQ(rig.lens().waiting(), 0u);
  EXPECT_FALSE(rig.lens().receive_enabled());
}

// A length of 0 is a frame the lens knows but does not answer, while nullopt is one it does not
// know. Both accepted focus bodies end in their fourth byte XOR 0x29: 0x29 gives 0x00 and 0x10
// gives 0x39.
TEST(LensChannelFrames, AnswerLengthsByBody) {
  struct Case {
    std::vector<uint8_t> body;
    std::optional<size_t> length;  // nullopt: not a frame the lens knows
  };
  const Case cases[] = {
      {{132, 1, 243, 104}, 22},
      {{132, 2, 247, 0, 111}, 0},  // taken without an answer
      {{132, 5, 177, 0, 0, 0, 0, 46}, 10},
      {{132, 6, 49, 17, 0, 255, 0, 74, 9}, 18},
      {{40, 3, 28, 0x29, 0, 0x00}, 7},   // focus with its check byte
      {{40, 3, 28, 0x10, 0, 0x39}, 7},
      {{40, 3, 28, 0x10, 0, 0x10}, std::nullopt},  // wrong check byte
      {{132, 1, 229}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto answer = LensChannelModel::Answer(c.body);
    ASSERT_EQ(answer.has_value(), c.length.has_value()) << testing::PrintToString(c.body);
    if (answer.has_value()) {
      EXPECT_EQ(answer->size(), *c.length) << testing::PrintToString(c.body);
    }
  }
}

TEST(LensChannelFrames, UnknownFramesAndMissingPausesAreRecorded) {
  LensRig rig;
  rig.Frame({1, 2, 3}, 4);                 // unknown
  rig.Frame(kFirstSetupBody, 109, false);  // no pauses
  rig.Command(1, 30);                      // a frame that never ends...
  rig.Frame(kFirstSetupBody, 35);          // ...before a whole one

  const auto frames = rig.lens().frames();
  // Four frames were begun but three are listed: the one cut off by a new start byte is not
  // recorded here, though it does count as unknown.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].answered, 0u);
  EXPECT_FALSE(frames[1].paused);
  EXPECT_EQ(frames[1].answered, 6u);
  // The cut-off start was sent without a pause, and that does not carry over to the frame that
  // follows it.
  EXPECT_TRUE(frames[2].paused);
  EXPECT_EQ(rig.lens().unknown_frames(), 2u);
  // The two known frames left six bytes each. Missing pauses are recorded but do not stop the
  // answer.
  EXPECT_EQ(rig.lens().waiting(), 12u);
}

TEST(LensChannelFrames, BusyBitForTheGivenReadsAndForEverWhenStuck) {
  struct Case {
    int busy_reads;
    bool stuck;
    std::vector<bool> busy;  // reads after one command
  };
  const Case cases[] = {
      {1, false, {true, false, false}},
      {3, false, {true, true, true, false}},
      {0, false, {false}},
      {1, true, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    LensRig rig({.busy_reads = c.busy_reads, .stuck_busy = c.stuck});
    // Written straight to the register, as Command() would use up the busy reads that are counted
    // here. The word is code 5 with data 0.
    ASSERT_TRUE(rig.board().WriteReg(kUnit, fakehw::kRegLensChannel, 0x80000500u));
    for (size_t i = 0; i < c.busy.size(); ++i) {
      EXPECT_EQ(rig.Read().busy, c.busy[i]) << c.busy_reads << "/" << c.stuck << " read " << i;
    }
    ASSERT_EQ(rig.lens().commands().size(), 1u);
    EXPECT_EQ(rig.lens().commands()[0].code, 5);
  }
}

// The delay runs on the virtual clock from the end of the frame. The pause commands do not move
// that clock, so 29 ms is still too early and 30 ms is enough.
TEST(LensChannelFrames, AnswerArrivesAfterItsDelay) {
  LensRig rig({.answer_delay_ms = 30});
  rig.Frame(kFirstSetupBody, 35);
  EXPECT_EQ(rig.Read().count, 0u);
  rig.clock().Advance(29);
  EXPECT_EQ(rig.Read().count, 0u);
  rig.clock().Advance(1);
  EXPECT_EQ(rig.Read().count, 6u);
}

// ---- how the lens talks ----

TEST(LensChannelTalk, SilentLensAnswersNothing) {
  LensRig rig({.talk = LensChannelModel::Talk::kSilent});
  rig.Frame(kFirstSetupBody, 35);
  EXPECT_EQ(rig.Read().count, 0u);
  ASSERT_EQ(rig.lens().frames().size(), 1u);
  EXPECT_EQ(rig.lens().frames()[0].answered, 0u);
  // A silent lens still recognises the frame, so it is not counted as unknown. A lens without
  // power does count it, see FramesAreAnsweredOnlyWhileTheLensIsUp.
  EXPECT_EQ(rig.lens().unknown_frames(), 0u);
}

TEST(LensChannelTalk, EndlessTalkerNeverRunsDry) {
  LensRig rig({.talk = LensChannelModel::Talk::kEndless});
  rig.lens().StartTalking();
  EXPECT_EQ(rig.Read().count, 127u);
  // The count stays at 127 and never reaches 0, so only the limit of 1000 reads ends this drain.
  const std::vector<uint8_t> got = rig.Drain(1000);
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(rig.Read().count, 127u);
  EXPECT_EQ(rig.lens().bytes_taken(), 1000u);
  // The bytes keep counting on.
  for (size_t i = 1; i < got.size(); ++i) {
    // The cast lets the sequence wrap from 255 to 0, which happens several times in 1000 bytes.
    ASSERT_EQ(got[i], static_cast<uint8_t>(got[i - 1] + 1)) << i;
  }
}

TEST(LensChannelTalk, CountShowsAtMost127) {
  LensRig rig;
  rig.lens().Deliver(std::vector<uint8_t>(200, 0x5A));
  // The count is capped, not cut to its seven bits: 200 & 0x7F would show 72.
  EXPECT_EQ(rig.Read().count, 127u);
  EXPECT_EQ(rig.lens().waiting(), 200u);
}

// ---- supplies behind the lens power port ----

class PoweredLens : public LensRig {
 public:
  explicit PoweredLens(const LensChannelModel::Options& options = {},
                       bool with_main_supply = false)
      : LensRig(options) {
    port_ = std::make_shared<LensPowerController>(LensPowerController::Options{.busy_reads = 1});
    if (with_main_supply) {
      // main_ stays null unless with_main_supply is set, so main() may only be called on a rig
      // built with it. ConnectLensPower gets the null pointer in the other case.
      main_ = fakehw::InstallLensPowerController(board(), kUnit, {.busy_reads = 1});
    }
    fakehw::ConnectLensPower(board(), kUnit, lens_ptr(), port_, main_);
  }
  void PortWrite(uint8_t reg, uint8_t value) {
    ASSERT_TRUE(board().WriteReg(kUnit, fakehw::kRegLensPowerPort,
                                 0x80000070u | uint32_t{reg} << 8 | uint32_t{value} << 16));
  }
  uint8_t PortRead(uint8_t reg) {
    // The low byte 0x71 asks for a read, where PortWrite sends 0x70. The answer comes back in bits
    // 16 to 23 of the same register.
    EXPECT_TRUE(board().WriteReg(kUnit, fakehw::kRegLensPowerPort, 0x80000071u | reg << 8));
    // Starting with the busy bit set makes the loop read at least once. It stops at the first word
    // that is not busy, or after four reads, when the check below fails.
    uint32_t word = 0x80000000u;
    for (int i = 0; i < 4 && (word >> 31) != 0; ++i) {
      EXPECT_TRUE(board().Read(kUnit, fakehw::kRegLensPowerPort, &word));
    }
    EXPECT_EQ(word >> 31, 0u);
    return static_cast<uint8_t>(word >> 16);
  }
  // The port's power-up: outputs 0 and 1 made outputs and switched on.
  void SuppliesOn() {
    // 252 is 0xFC: bits 0 and 1 are clear, and a clear bit makes the pin an output. The 3 below
    // then switches both on.
    PortWrite(LensPowerController::kDirectionPort, 252);
    PortWrite(LensPowerController::kOutputPort, 3);
  }
  LensPowerController& port() { return *port_; }
  LensPowerController& main() { return *main_; }

 private:
  std::shared_ptr<LensPowerController> port_;
  std::shared_ptr<LensPowerController> main_;
};

TEST(LensChannelPower, InputBit2GoesLowUpMsAfterBothSuppliesComeOn) {
  PoweredLens rig({.up_ms = 20});
  EXPECT_EQ(rig.PortRead(0), 0xFF);
  rig.PortWrite(LensPowerController::kDirectionPort, 252);
  rig.PortWrite(LensPowerController::kOutputPort, 2);  // one supply only
  rig.clock().Advance(100);
  EXPECT_EQ(rig.PortRead(0), 0xFF);
  EXPECT_FALSE(rig.lens().lens_up());

  rig.PortWrite(LensPowerController::kOutputPort, 3);
  rig.clock().Advance(19);
  EXPECT_EQ(rig.PortRead(0) & 0x04, 0x04);
  rig.clock().Advance(1);
  // Input bit 2 is active low, so the idle 0xFF becomes 0xFB when the lens is up.
  EXPECT_EQ(rig.PortRead(0), 0xFB);
  EXPECT_TRUE(rig.lens().lens_up());

  // A supply off puts the lens down at once; a new power-up waits again.
  rig.PortWrite(LensPowerController::kOutputPort, 1);
  EXPECT_EQ(rig.PortRead(0), 0xFF);
  rig.PortWrite(LensPowerController::kOutputPort, 3);
  EXPECT_EQ(rig.PortRead(0), 0xFF);
  rig.clock().Advance(20);
  EXPECT_EQ(rig.PortRead(0), 0xFB);
  // The port keeps its controller dialect: what was written reads back.
  EXPECT_EQ(rig.PortRead(LensPowerController::kDirectionPort), 252);
}

// On at 0 ms, off at 10, on again at 15. At 25 ms a power-up left over from the first start, due
// at 20, would already show, while the second is due only at 35.
TEST(LensChannelPower, SupplyCutBeforeTheLensIsUpCancelsThePowerUp) {
  PoweredLens rig({.up_ms = 20});
  rig.SuppliesOn();
  rig.clock().Advance(10);
  rig.PortWrite(LensPowerController::kOutputPort, 0);
  rig.clock().Advance(5);
  rig.PortWrite(LensPowerController::kOutputPort, 3);
  rig.clock().Advance(10);  // 20 ms after the first power-up, 10 after the second
  EXPECT_EQ(rig.PortRead(0), 0xFF);
  rig.clock().Advance(10);
  EXPECT_EQ(rig.PortRead(0), 0xFB);
}

TEST(LensChannelPower, NeverUpAndTheMainSupply) {
  {
    PoweredLens rig({.never_up = true});
    rig.SuppliesOn();
    rig.clock().Advance(1000);
    EXPECT_EQ(rig.PortRead(0), 0xFF);
  }
  {
    PoweredLens rig({.up_ms = 0}, /*with_main_supply=*/true);
    rig.SuppliesOn();
    EXPECT_EQ(rig.PortRead(0), 0xFF);  // output 7 of the main controller is off
    // Setting the main controller's output 7 does not raise the lens by itself: its state is
    // worked out when the port's outputs change. SuppliesOn repeats the values the port already
    // holds, and the writes of 0 and then 3 make a real change. With up_ms at 0 the lens is up
    // without the clock moving.
    rig.main().SetPort(LensPowerController::kOutputPort, 0x80);
    rig.SuppliesOn();  // looked at again when the port's outputs change
    rig.PortWrite(LensPowerController::kOutputPort, 0);
    rig.PortWrite(LensPowerController::kOutputPort, 3);
    EXPECT_EQ(rig.PortRead(0), 0xFB);
  }
}

TEST(LensChannelPower, FramesAreAnsweredOnlyWhileTheLensIsUp) {
  PoweredLens rig({.up_ms = 20});
  rig.Frame(kFirstSetupBody, 35);
  EXPECT_EQ(rig.Read().count, 0u);
  rig.SuppliesOn();
  rig.clock().Advance(20);
  rig.Frame(kFirstSetupBody, 35);
  // Six and not twelve: the frame sent before power-up is not answered later. It stays in frames()
  // with no answer and counts as unknown, although its body is a known one.
  EXPECT_EQ(rig.Read().count, 6u);
  const auto frames = rig.lens().frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].answered, 0u);
  EXPECT_EQ(frames[1].answered, 6u);
  EXPECT_EQ(rig.lens().unknown_frames(), 1u);
}

}  // namespace
}  // namespace test_lens_channel_model_test
