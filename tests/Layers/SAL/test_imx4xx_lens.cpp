// The lens driver of the IMX4xx boards on a kit board: the kit's lens on
// the byte channel (register 89) and behind the lens power port (register
// 69), the power-sequence controller on register 84.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/support/fake_hw/lens_channel_model.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_lens_test {
namespace {

using fakehw::LensChannelModel;
using fakehw::LensPowerController;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUnit = sal_common_test::kUnit;

// An IMX455 camera on the X4G3 board with the lens attached, its supplies
// off, or on and the lens up (powered).
class LensCamera {
 public:
  // The port is preset before it is connected, so a powered rig starts in the state the driver's
  // own power-up ends in: direction 252, then outputs 3. Both models exist before ConnectLensPower
  // links them, and an unpowered rig leaves the power-up to the driver.
  explicit LensCamera(const LensChannelModel::Options& lens = {}, bool powered = false) {
    fakehw::Board& b = cam_.board();
    controller_ = fakehw::InstallLensPowerController(b, kUnit, {.busy_reads = 1});
    port_ = std::make_shared<LensPowerController>(LensPowerController::Options{.busy_reads = 1});
    if (powered) {
      port_->SetPort(LensPowerController::kDirectionPort, 252);
      port_->SetPort(LensPowerController::kOutputPort, 3);
    }
    lens_ = fakehw::InstallLensChannel(b, kUnit, lens);
    fakehw::ConnectLensPower(b, kUnit, lens_, port_);
    if (powered) {
      // The clock first passes the lens's start-up time and only then is the timer armed, so the
      // test gets the full 5000 ms. The longest operation here, the automatic lens shutter with
      // its 3500 ms of pauses, has to fit into it.
      cam_.clock().Advance(lens.up_ms);
      cam_.ArmTimer(5000);
    }
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::VirtualClock& clock() { return cam_.clock(); }
  imx4xx_test::Imx4xxCamera& cam() { return cam_; }
  LensChannelModel& lens() { return *lens_; }
  // Port and controller are two instances of the same register model. This one switches the lens
  // supplies (register 69), the other is the board's power-sequence controller (register 84), so
  // accesses to each are checked separately.
  LensPowerController& port() { return *port_; }
  LensPowerController& controller() { return *controller_; }

  // Codes of the channel commands so far, in order.
  std::vector<uint8_t> CommandCodes() const {
    std::vector<uint8_t> codes;
    for (const auto& c : lens_->commands()) codes.push_back(c.code);
    return codes;
  }

 private:
  // Members are built in this order and destroyed in reverse, so quiet_ is in place before the
  // camera is built and stays until the camera is gone.
  imx4xx_test::Quiet quiet_;
  imx4xx_test::Imx4xxCamera cam_;
  std::shared_ptr<LensPowerController> controller_;
  std::shared_ptr<LensPowerController> port_;
  std::shared_ptr<LensChannelModel> lens_;
};

// A whole frame as the lens receives it.
Bytes Frame(const Bytes& body, uint8_t end) {
  // The start byte 30 also counts in the check byte that closes a body, which is the XOR of
  // everything before it. For the body 132, 1, 229 that is 30 ^ 132 ^ 1 ^ 229 = 126.
  Bytes bytes = {30};
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.push_back(end);
  return bytes;
}

// ---- lens power-up and the set-up frames ----

struct SetupFrame {
  Bytes body;
  // The closing byte follows the check byte and is not covered by it. Which of the two is expected
  // depends on the flag given to the init call.
  uint8_t end_flag_set;
  uint8_t end_flag_clear;
  int awaited;  // -1: no response wait
};
// In a body the second byte counts the bytes between itself and the check byte: 132, 2, 247, 2,
// 109 has two (247 and 2) and then the check 109. Rows with two equal closing bytes do not depend
// on the flag. The order of the rows is the order of sending.
const SetupFrame kSetupFrames[] = {
    {{132, 1, 229, 126}, 35, 109, 6},
    {{132, 1, 243, 104}, 35, 109, 22},
    {{132, 1, 53, 174}, 35, 109, 9},
    {{132, 2, 247, 2, 109}, 10, 47, 6},
    {{132, 2, 247, 0, 111}, 47, 47, -1},
    {{132, 5, 177, 0, 0, 0, 0, 46}, 0, 0, 10},
    {{132, 6, 51, 2, 60, 255, 0, 79, 33}, 0, 0, 8},
    {{132, 6, 49, 25, 48, 255, 0, 79, 52}, 0, 0, 8},
    {{132, 6, 49, 24, 48, 255, 0, 79, 53}, 0, 0, 8},
    {{132, 5, 177, 0, 0, 0, 0, 46}, 53, 53, 10},
    {{132, 6, 49, 23, 48, 255, 0, 79, 58}, 0, 0, 8},
    {{132, 1, 53, 174}, 16, 16, 9},
};

TEST(LensInit, SendsTheTwelveFramesInOrderAndReadsEveryResponseButTheFifth) {
  for (const uint32_t flag : {1u, 0u}) {
    SCOPED_TRACE(flag);
    // A new rig for each flag value, so the second pass also starts with the supplies off and with
    // an empty frame list.
    LensCamera rig;
    ASSERT_EQ(SAL_IMX4xx_HasselbladLensInit(rig.ctx(), flag), GC_ERR_SUCCESS);

    const auto frames = rig.lens().frames();
    ASSERT_EQ(frames.size(), std::size(kSetupFrames));
    size_t answered = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const SetupFrame& want = kSetupFrames[i];
      EXPECT_EQ(frames[i].bytes, Frame(want.body, flag ? want.end_flag_set : want.end_flag_clear))
          << "frame " << i + 1;
      EXPECT_TRUE(frames[i].paused) << "frame " << i + 1;
      EXPECT_EQ(frames[i].awaited, want.awaited) << "frame " << i + 1;
      // Adds up what the lens really answered, so the check after the loop compares bytes produced
      // with bytes taken and does not rest on the table's lengths.
      answered += frames[i].answered;
    }
    // Every answer was read out, none left behind.
    EXPECT_EQ(rig.lens().bytes_taken(), answered);
    EXPECT_EQ(rig.lens().waiting(), 0u);
    EXPECT_EQ(rig.lens().unknown_frames(), 0u);
    EXPECT_FALSE(rig.lens().receive_enabled());
  }
}

TEST(LensInit, PowersTheLensUpBeforeTheFirstFrame) {
  LensCamera rig;
  // The presets show that the driver changes bits and keeps the rest: 0xFF & 0x40 gives 0x40 for
  // the direction, and 0x05 | 0x80 gives 0x85 for the output, with bits 0 and 2 still set. SetPort
  // itself does not show up in the access list.
  rig.controller().SetPort(LensPowerController::kDirectionPort, 0xFF);
  rig.controller().SetPort(LensPowerController::kOutputPort, 0x05);
  const uint32_t t0 = rig.clock().Now();
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensInit(rig.ctx(), 1), GC_ERR_SUCCESS);

  // Power-sequence controller: direction keeps pin 6 only, lens supply on.
  const std::vector<std::pair<uint8_t, int>> controller = {{3, -1}, {3, 0x40}, {1, -1}, {1, 0x85}};
  EXPECT_EQ(rig.controller().accesses(), controller);

  // The channel set-up comes 100 ms later, before the port's power-up.
  const auto commands = rig.lens().commands();
  ASSERT_GE(commands.size(), 4u);
  // Pairs of command code and data. Only the first four commands are compared, as the frames
  // follow on the same channel.
  const std::vector<std::pair<uint8_t, uint8_t>> setup = {{5, 0}, {6, 0}, {10, 1}, {10, 0}};
  for (size_t i = 0; i < setup.size(); ++i) {
    EXPECT_EQ(commands[i].code, setup[i].first) << i;
    EXPECT_EQ(commands[i].data, setup[i].second) << i;
  }
  EXPECT_GE(commands[0].time_ms, t0 + 100);

  // Lens power port: writes with their pauses, reads of the input until
  // bit 2 is low, and pin 2 made an output around the fourth response.
  std::vector<LensPowerController::Event> writes;
  int input_reads = 0;
  for (const auto& e : rig.port().events()) {
    // An event with a negative value is a read. The reads of register 0 are counted apart because
    // their number depends on how soon the lens comes up, while the number of writes is fixed at
    // six.
    if (e.value >= 0) writes.push_back(e);
    if (e.value < 0 && e.reg == 0) ++input_reads;
  }
  ASSERT_EQ(writes.size(), 6u);
  const uint32_t p0 = writes[0].time_ms;
  // Each event is time, register, value. Measured from the first write, outputs go off at 0 ms,
  // the direction follows at 10, output pin 1 goes on at 210 and pin 0 joins it at 260. The first
  // frame may come no sooner than 50 ms after that, at 310.
  const std::vector<LensPowerController::Event> power_up = {
      {p0, 1, 0}, {p0 + 10, 3, 252}, {p0 + 210, 1, 2}, {p0 + 260, 1, 3}};
  EXPECT_EQ(std::vector<LensPowerController::Event>(writes.begin(), writes.begin() + 4), power_up);
  // In the direction register a 0 bit makes a pin an output. 252 (binary 11111100) opens pins 0
  // and 1, and 248 (11111000) adds pin 2.
  EXPECT_EQ(writes[4].reg, 3);
  EXPECT_EQ(writes[4].value, 248);
  EXPECT_EQ(writes[5].reg, 3);
  EXPECT_EQ(writes[5].value, 252);
  EXPECT_GE(input_reads, 1);
  const auto frames = rig.lens().frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(frames[0].time_ms, p0 + 310);
  // The switch to 248 must fall after the fourth frame and the way back to 252 before the fifth,
  // so pin 2 is an output for that one response only.
  EXPECT_LT(frames[3].time_ms, writes[4].time_ms);
  EXPECT_LT(writes[5].time_ms, frames[4].time_ms);
}

TEST(LensInit, WaitsInTenMillisecondStepsForALensThatComesUpLate) {
  LensCamera rig({.up_ms = 95});
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensInit(rig.ctx(), 1), GC_ERR_SUCCESS);
  std::vector<uint32_t> reads;
  for (const auto& e : rig.port().events()) {
    if (e.value < 0 && e.reg == 0) reads.push_back(e.time_ms);
  }
  // Up 95 ms after the supplies, the reads start 50 ms after them: 50, 61,
  // 72, 83, 94 see it down (each read takes its 1 ms pause), 105 sees it up.
  ASSERT_EQ(reads.size(), 6u);
  // A step is the 10 ms wait plus the 1 ms the read itself takes, hence 11.
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i] - reads[i - 1], 11u) << i;
}

TEST(LensInit, FailuresEndItWithoutRepeatingAFrame) {
  struct Case {
    const char* name;
    LensChannelModel::Options lens;
    // A lens that never comes up and a stuck channel both fail before any frame. A silent lens
    // gets the first frame, and the wait for its response then runs out. A retry would show as a
    // higher count.
    size_t frames_sent;  // before the failure
  };
  const Case cases[] = {
      {"lens never up", {.never_up = true}, 0},
      {"silent lens", {.talk = LensChannelModel::Talk::kSilent}, 1},
      {"channel stuck busy", {.stuck_busy = true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LensCamera rig(c.lens);
    rig.board().SetAccessCost(1);  // pause-free polls move time on
    const std::string log = kvtest::LoggedAt(1, [&] {
      EXPECT_EQ(SAL_IMX4xx_HasselbladLensInit(rig.ctx(), 1), GC_ERR_TIMEOUT);
    });
    EXPECT_EQ(rig.lens().frames().size(), c.frames_sent);
    // The expired timer shows that the operation's own time limit ended each case, and not some
    // other error.
    EXPECT_TRUE(TimeoutTimer_IsExpired(&rig.cam().timer()));
    EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos);
    EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX4xx_Common_Handlers "
                       "SAL_IMX4xx_HasselbladLensInit"),
              std::string::npos);
  }
}

// Pin 2 of the lens port is an output (direction 248) only around the
// fourth frame's response: when that response cannot be waited for, the
// port gets direction 252 back before the failure is answered.
TEST(LensInit, AFailedFourthResponseGivesThePortItsDirectionBack) {
  LensCamera rig;
  // The wait for the fourth frame's 6 bytes is the second command 6 with 6.
  constexpr uint32_t kAwaitSix = 0x80060600u;
  int waits = 0;
  // The hook refuses a word by returning false. The || counts only words equal to kAwaitSix: the
  // first belongs to frame 1, the second to frame 4, as frames 2 and 3 wait for 22 and 9 bytes.
  // Later words pass again, so the driver is free to carry on if it wanted to.
  rig.board().OnWriteCheck(kUnit, fakehw::kRegLensChannel, [&](fakehw::Board&, uint32_t word) {
    return word != kAwaitSix || ++waits != 2;
  });
  int32_t r = GC_ERR_SUCCESS;
  (void)kvtest::LoggedAt(4, [&] { r = SAL_IMX4xx_HasselbladLensInit(rig.ctx(), 1); });
  EXPECT_EQ(r, GC_ERR_IO);
  // The fourth frame was sent in full before its wait failed, and the fifth must not follow.
  EXPECT_EQ(rig.lens().frames().size(), 4u);
  EXPECT_EQ(rig.port().Port(LensPowerController::kDirectionPort), 252);
  std::vector<LensPowerController::Event> directions;
  for (const auto& e : rig.port().events()) {
    if (e.value >= 0 && e.reg == LensPowerController::kDirectionPort) directions.push_back(e);
  }
  // The first direction write is the 252 of the power-up. The other two are the switch to 248 and
  // the return to 252 on the failure path.
  ASSERT_EQ(directions.size(), 3u);
  EXPECT_EQ(directions[1].value, 248);
  EXPECT_EQ(directions[2].value, 252);
}

// ---- receive and response waits ----

TEST(LensReceive, ReadsUpTo127BytesAndRefuses128) {
  struct Case {
    uint32_t length;
    int32_t code;
  };
  // 127 is the largest length accepted and 128 the first one refused. Length 1 shows that the
  // drain does not depend on the length asked for: all 127 waiting bytes leave the channel and one
  // reaches the caller.
  const Case cases[] = {{127, GC_ERR_SUCCESS}, {128, GC_ERR_INVALID_VALUE}, {1, GC_ERR_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    LensCamera rig;
    Bytes sent(127);
    // The values run from 1 to 127, so neither a zeroed buffer nor the 0xEE fill can pass for
    // received data.
    std::iota(sent.begin(), sent.end(), uint8_t{1});
    rig.lens().Deliver(sent);
    std::array<uint8_t, 200> buffer;
    buffer.fill(0xEE);
    std::string log = kvtest::LoggedAt(3, [&] {
      EXPECT_EQ(SAL_IMX4xx_HasselbladLensReadDataAll(rig.ctx(), buffer.data(), c.length), c.code);
    });
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_NE(log.find("SAL_IMX4xx_HasselbladLensReadDataAll Error: Requested size is >127 bytes"),
                std::string::npos);
      // The length is checked before the channel is touched, so the waiting bytes are still there
      // for a later call.
      EXPECT_EQ(rig.lens().reads(), 0);
      EXPECT_EQ(rig.lens().waiting(), sent.size());
      continue;
    }
    // Everything waiting is read out; the caller gets its length of it.
    EXPECT_EQ(rig.lens().waiting(), 0u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + c.length, buffer.begin()));
    // The byte just past the requested length still holds the fill value, so nothing was written
    // beyond it.
    EXPECT_EQ(buffer[c.length], 0xEE);
    // Command 9 switches the receiver. It is sent once before the drain and once after it, and the
    // receiver ends up off.
    EXPECT_EQ(rig.CommandCodes(), (std::vector<uint8_t>{9, 9}));
    EXPECT_FALSE(rig.lens().receive_enabled());
  }
}

TEST(LensReceive, NothingWaitingLeavesTheBufferZeroedAndReceiveOff) {
  LensCamera rig;
  std::array<uint8_t, 16> buffer;
  buffer.fill(0xEE);
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensReadDataAll(rig.ctx(), buffer.data(), 16), GC_ERR_SUCCESS);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
  // One read of the channel is enough to see that nothing waits. The receiver is then never
  // switched on, so there is no command to switch it off either.
  EXPECT_TRUE(rig.lens().commands().empty());
  EXPECT_EQ(rig.lens().reads(), 1);
}

TEST(LensReceive, ALensReportingMoreThanTheBufferFillsItAndNoMore) {
  LensCamera rig;
  Bytes sent(300);
  // 300 values wrap around at 256, so the sequence is 0 to 255 and then 0 to 43. The buffer must
  // hold the first 127, that is 0 to 126, while the other 173 bytes are taken from the channel and
  // dropped.
  std::iota(sent.begin(), sent.end(), uint8_t{0});
  rig.lens().Deliver(sent);
  std::array<uint8_t, 127> buffer{};
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensReadDataAll(rig.ctx(), buffer.data(), 127), GC_ERR_SUCCESS);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), sent.begin()));
  EXPECT_EQ(rig.lens().bytes_taken(), sent.size());
}

TEST(LensReceive, AnEndlessTalkerEndsTheDrainAfter5000Ms) {
  LensCamera rig({.talk = LensChannelModel::Talk::kEndless});
  rig.lens().StartTalking();
  rig.board().SetAccessCost(1);  // a read without pause takes a millisecond
  rig.cam().ArmTimer(60000);     // the drain's own bound ends it, not op_timer
  std::array<uint8_t, 127> buffer{};
  const uint32_t start = rig.clock().Now();
  const std::string log = kvtest::LoggedAt(1, [&] {
    EXPECT_EQ(SAL_IMX4xx_HasselbladLensReadDataAll(rig.ctx(), buffer.data(), 127), GC_ERR_TIMEOUT);
  });
  const uint32_t elapsed = rig.clock().Now() - start;
  EXPECT_GE(elapsed, 5000u);
  // The 10 ms allow for the accesses around the drain, at 1 ms each.
  EXPECT_LE(elapsed, 5010u);
  // At 1 ms an access there is room for about 5000 reads, so more than 4000 bytes means that
  // nearly all of the time went into taking data.
  EXPECT_GT(rig.lens().bytes_taken(), 4000u);
  // The receiver is switched off on the timeout path as well.
  EXPECT_FALSE(rig.lens().receive_enabled());
  EXPECT_NE(log.find("kvFGenTL Error Timeout after"), std::string::npos);
}

TEST(LensResponse, WaitsForTheLengthThenReadsIt) {
  LensCamera rig({.answer_delay_ms = 25}, /*powered=*/true);
  const Bytes body = {132, 1, 243, 104};
  // A frame is sent by hand here: command 1 carries the start byte, command 2 each byte of the
  // body and command 3 the closing byte. It is the second set-up frame, whose answer has 22 bytes.
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensSendDataDelay(rig.ctx(), 1, 30), GC_ERR_SUCCESS);
  for (uint8_t b : body) {
    ASSERT_EQ(SAL_IMX4xx_HasselbladLensSendDataDelay(rig.ctx(), 2, b), GC_ERR_SUCCESS);
  }
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensSendDataDelay(rig.ctx(), 3, 35), GC_ERR_SUCCESS);
  std::array<uint8_t, 22> buffer{};
  const uint32_t start = rig.clock().Now();
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensWaitForResponse(rig.ctx(), buffer.data(), 22), GC_ERR_SUCCESS);
  EXPECT_GE(rig.clock().Now() - start, 25u);
  const auto answer = LensChannelModel::Answer(body);
  ASSERT_TRUE(answer.has_value());
  // With both ends given, std::equal also compares the lengths, so an answer of any size but 22
  // fails.
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), answer->begin(), answer->end()));
  ASSERT_EQ(rig.lens().frames().size(), 1u);
  EXPECT_EQ(rig.lens().frames()[0].bytes, Frame(body, 35));
  EXPECT_EQ(rig.lens().frames()[0].awaited, 22);
}

TEST(LensResponse, AZeroLengthWaitReadsNothing) {
  LensCamera rig;
  rig.lens().Deliver({1, 2, 3});
  std::array<uint8_t, 4> buffer{};
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensWaitForResponse(rig.ctx(), buffer.data(), 0), GC_ERR_SUCCESS);
  const auto commands = rig.lens().commands();
  // Commands 5 and 6 go out even for length 0, with the length as the data of command 6. No
  // receive command follows, and the three delivered bytes stay in the channel.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].code, 5);
  EXPECT_EQ(commands[0].data, 0);
  EXPECT_EQ(commands[1].code, 6);
  EXPECT_EQ(commands[1].data, 0);
  EXPECT_EQ(rig.lens().bytes_taken(), 0u);
  EXPECT_EQ(rig.lens().waiting(), 3u);
}

TEST(LensResponse, ALengthThatNeverArrivesTimesOutOnTheOperationTimer) {
  LensCamera rig;
  rig.lens().Deliver({1, 2, 3});
  // Three bytes never satisfy a wait for eight, so only this timer can end it. The upper limit of
  // 302 ms leaves room for the last polling step.
  rig.cam().ArmTimer(300);
  std::array<uint8_t, 8> buffer{};
  const uint32_t start = rig.clock().Now();
  EXPECT_EQ(SAL_IMX4xx_HasselbladLensWaitForResponse(rig.ctx(), buffer.data(), 8), GC_ERR_TIMEOUT);
  EXPECT_GE(rig.clock().Now() - start, 300u);
  EXPECT_LE(rig.clock().Now() - start, 302u);
  // The bytes that did arrive are not read out when the wait fails.
  EXPECT_EQ(rig.lens().bytes_taken(), 0u);
}

// ---- channel and port words ----

TEST(LensChannel, CommandWords) {
  struct Case {
    uint32_t command;
    uint32_t data;
    std::vector<uint32_t> words;
  };
  // A word is 0x80 in the top byte, then the data, then the command code, then 0: command 6 with
  // 22 (0x16) gives 0x80160600. Command 1 is the exception, as the bare word 0x80000000 goes ahead
  // of it.
  const Case cases[] = {
      {1, 30, {0x80000000u, 0x801E0100u}},
      {2, 0x1FF, {0x80FF0200u}},  // cut to 8 bits
      {6, 22, {0x80160600u}},
      {7, 0, {0x80000700u}},
  };
  for (const Case& c : cases) {
    LensCamera rig;
    ASSERT_EQ(SAL_IMX4xx_HasselbladLensSendData(rig.ctx(), c.command, c.data), GC_ERR_SUCCESS);
    EXPECT_EQ(rig.board().WritesTo(kUnit, fakehw::kRegLensChannel), c.words) << c.command;
  }
  LensCamera rig;
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensSendDataDelay(rig.ctx(), 3, 0x41), GC_ERR_SUCCESS);
  // Switching on the receiver takes two words, command 7 with 0 and then command 9 with 1. The
  // argument 3 is not passed on as data in either.
  ASSERT_EQ(SAL_IMX4xx_HasselbladLensReadDataEnable(rig.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(rig.board().WritesTo(kUnit, fakehw::kRegLensChannel),
            (std::vector<uint32_t>{0x80410300u, 0x80000700u, 0x80010900u}));
}

TEST(LensChannel, PowerPortTakesTheControllerWords) {
  LensCamera rig;
  // Register and value are both cut to 8 bits: 0x103 becomes 3 and 0x1F0 becomes 0xF0. The word
  // holds the value, then the register, then 0x70 for a write or 0x71 for a read.
  ASSERT_EQ(SAL_IMX4xx_HasselbladPowerSendData(rig.ctx(), 0x103, 0x1F0), GC_ERR_SUCCESS);
  uint32_t value = 0;
  ASSERT_EQ(SAL_IMX4xx_HasselbladPowerReadData(rig.ctx(), 3, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xF0u);
  EXPECT_EQ(rig.board().WritesTo(kUnit, fakehw::kRegLensPowerPort),
            (std::vector<uint32_t>{0x80F00370u, 0x80000371u}));
  EXPECT_EQ(SAL_IMX4xx_HasselbladPowerReadData(rig.ctx(), 3, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_IMX4xx_HasselbladPowerSendData(nullptr, 1, 1), GC_ERR_INVALID_PARAMETER);
  // Still two words: the calls with a null pointer were refused before they reached the port.
  EXPECT_EQ(rig.board().WritesTo(kUnit, fakehw::kRegLensPowerPort).size(), 2u);
}

// ---- focus, aperture, lens shutter ----

TEST(LensCommands, FocusSendsThePositionWithItsCheckByte) {
  struct Case {
    uint32_t position;
    uint8_t sent;
    uint8_t check;
  };
  // The fixed bytes give 30 ^ 40 ^ 3 ^ 28 = 0x29, and the check byte is that XOR the position. So
  // 0x29 cancels to 0, 0x10 gives 0x39, and 0x1FF is first cut to 0xFF and gives 0xD6.
  const Case cases[] = {{0x29, 0x29, 0x00}, {0x10, 0x10, 0x39}, {0x1FF, 0xFF, 0xD6}, {0, 0, 0x29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    LensCamera rig({}, /*powered=*/true);
    const uint32_t start = rig.clock().Now();
    ASSERT_EQ(SAL_IMX4xx_HasselbladLensFocus(rig.ctx(), c.position), GC_ERR_SUCCESS);
    const auto frames = rig.lens().frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, Frame({40, 3, 28, c.sent, 0, c.check}, 65));
    EXPECT_EQ(frames[0].awaited, 7);
    EXPECT_EQ(frames[0].answered, 7u);  // the lens answers only a right check byte
    EXPECT_EQ(rig.lens().bytes_taken(), 7u);
    // The call returns only after a pause of at least 50 ms.
    EXPECT_GE(rig.clock().Now() - start, 50u);
  }
}

TEST(LensCommands, ApertureAndLensShutterFrames) {
  struct Sent {
    Bytes body;
    uint8_t end;
    int awaited;
  };
  struct Case {
    const char* name;
    std::function<int32_t(SAL_Context*)> run;
    std::vector<Sent> frames;
    uint32_t pauses_ms;  // the pauses after the responses
  };
  const Case cases[] = {
      {"aperture 1",
       [](SAL_Context* c) { return SAL_IMX4xx_HasselbladLensAperture(c, 1); },
       {{{132, 6, 51, 1, 60, 255, 0, 79, 34}, 32, 8}},
       50},
      {"aperture other",
       [](SAL_Context* c) { return SAL_IMX4xx_HasselbladLensAperture(c, 7); },
       {{{132, 6, 51, 0, 120, 255, 0, 79, 103}, 32, 8}},
       50},
      {"shutter 1",
       [](SAL_Context* c) { return SAL_IMX4xx_HasselbladLensLS(c, 1); },
       {{{132, 6, 49, 18, 66, 255, 0, 78, 76, 12}, 1, 8}},
       50},
      {"shutter other",
       [](SAL_Context* c) { return SAL_IMX4xx_HasselbladLensLS(c, 0); },
       {{{132, 6, 49, 21, 255, 255, 0, 77, 245}, 32, 8}},
       100},
      {"shutter auto",
       [](SAL_Context* c) { return SAL_IMX4xx_HasselbladLensLS_auto(c); },
       {{{132, 6, 49, 17, 0, 255, 0, 74, 9}, 32, 18},
        {{132, 6, 49, 19, 0, 255, 0, 74, 11}, 32, 8},
        {{132, 6, 49, 18, 0, 255, 0, 76, 12}, 1, 8}},
       3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new powered rig per case keeps the frame list and the byte count to one operation.
    LensCamera rig({}, /*powered=*/true);
    const uint32_t start = rig.clock().Now();
    ASSERT_EQ(c.run(rig.ctx()), GC_ERR_SUCCESS);
    const auto frames = rig.lens().frames();
    ASSERT_EQ(frames.size(), c.frames.size());
    size_t awaited = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].bytes, Frame(c.frames[i].body, c.frames[i].end)) << i;
      EXPECT_EQ(frames[i].awaited, c.frames[i].awaited) << i;
      EXPECT_EQ(frames[i].answered, static_cast<size_t>(c.frames[i].awaited)) << i;
      awaited += static_cast<size_t>(c.frames[i].awaited);
    }
    EXPECT_EQ(rig.lens().bytes_taken(), awaited);
    const uint32_t elapsed = rig.clock().Now() - start;
    EXPECT_GE(elapsed, c.pauses_ms);
    // The upper limit catches an extra or longer pause. The 10 ms are for the channel traffic
    // itself.
    EXPECT_LT(elapsed, c.pauses_ms + 10);
  }
}

TEST(LensCommands, AFailingChannelEndsTheOperationWithItsCode) {
  LensCamera rig;
  // The channel refuses the first word: nothing is sent after it.
  rig.board().FailNext(kUnit, fakehw::kRegLensChannel, fakehw::Board::Access::kWrite, 1);
  EXPECT_EQ(SAL_IMX4xx_HasselbladLensAperture(rig.ctx(), 1), GC_ERR_IO);
  EXPECT_TRUE(rig.lens().commands().empty());
  EXPECT_TRUE(rig.lens().frames().empty());
  EXPECT_EQ(SAL_IMX4xx_HasselbladLensLS_auto(nullptr), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace test_imx4xx_lens_test
