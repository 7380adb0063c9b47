// The lens transport and switching: the byte exchange over register 69, the
// acknowledge and the command echo, switching on with the EF and RF
// dialogues, switching off with the RF power-down, the power controller of
// register 84, and failed switch-ons that start over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Layers/LAL/LAL_EF.h"
#include "tests/Layers/LAL/lal_test_rig.h"
#include "tests/support/log_capture.h"

namespace {

using laltest::Bytes;
using laltest::Cat;
using laltest::EfOptions;
using laltest::Find;
using laltest::kEfAck;
using laltest::kRfAck;
using laltest::RfOptions;
using laltest::Rig;
using laltest::Zeros;
using Kind = fakehw::LensControllerModel::Kind;

// Both constants go into each expected register word below. Their bits do not overlap the data
// byte or the 0x100 and 0x200 flags, so plain addition gives the same result as OR.
constexpr uint32_t kFixedFlags = 0x400 | 0x800 | 0x1000;
constexpr uint32_t kClockBits = 1562u << 13;

// ---- the byte exchange ----

TEST(LensTransfer, EachByteIsOneControllerWordWithItsFlagsClockAndPause) {
  // The value goes in as the last argument of the transfer: 0 must give a pause of about 2 ms
  // between bytes, 1 about 10 ms.
  for (const uint8_t slow : {0, 1}) {
    Rig rig(EfOptions());
    uint32_t on[1] = {0x00};
    // The same array serves as send and receive buffer, so its contents are replaced by the
    // answer. This exchange also leaves one entry in the transfer list, which the count of 4
    // further down includes.
    ASSERT_EQ(GC_ERR_SUCCESS, LC_SPI_Transfer_String(rig.ctx(), on, on, 1, 0));  // supply on
    // Clears the register log only, so the word list below holds just the three test bytes. The
    // lens model keeps its own transfer list.
    rig.board().ClearLog();
    uint32_t bytes[3] = {0x0A, 0x00, 0x5A};
    ASSERT_EQ(GC_ERR_SUCCESS, LC_SPI_Transfer_String(rig.ctx(), bytes, bytes, 3, slow));

    const std::vector<uint32_t> words = rig.board().WritesTo(0, fakehw::kRegLensController);
    ASSERT_EQ(3u, words.size());
    for (size_t i = 0; i < 3; ++i) {
      // The expected bytes are spelled out again because the transfer has already overwritten the
      // array with the answers.
      const uint32_t sent = i == 0 ? 0x0A : i == 1 ? 0x00 : 0x5A;
      // Worked out for 0x0A: 0x0A + 0x300 + 0x1C00 + 0xC34000 = 0xC35F0A.
      EXPECT_EQ(sent + 0x100 + 0x200 + kFixedFlags + kClockBits, words[i]) << i;
    }
    // The received bytes replace the sent ones: 0xAA one position after 0x0A.
    EXPECT_EQ(0x00u, bytes[0]);
    EXPECT_EQ(0xAAu, bytes[1]);
    EXPECT_EQ(0x00u, bytes[2]);

    const auto t = rig.lens().transfers();
    ASSERT_EQ(4u, t.size());
    const uint32_t pause = slow ? 10 : 2;
    // Entry 0 is the supply exchange and entries 1 to 3 are the bytes, so starting at 2 measures
    // only the two gaps inside the string. The upper bound of pause + 5 keeps the fast mode from
    // passing with the slow pause.
    for (size_t i = 2; i < 4; ++i) {
      const uint32_t gap = t[i].time - t[i - 1].time;
      EXPECT_GE(gap, pause) << "slow " << int(slow);
      EXPECT_LT(gap, pause + 5) << "slow " << int(slow);
    }
  }
}

TEST(LensTransfer, RefusesMissingArgumentsAndRegisterAccess) {
  Rig rig(EfOptions());
  uint32_t bytes[2] = {};
  // Each row breaks exactly one argument, so the logged message shows which check refused the
  // call.
  struct Case {
    const char* name;
    const uint32_t* sent;
    uint32_t* received;
    uint32_t count;
    const char* message;
  } cases[] = {
      {"null send array", nullptr, bytes, 2, "wr_dat is zero"},
      {"null receive array", bytes, nullptr, 2, "rd_dat is zero"},
      {"count 0", bytes, bytes, 0, "size is zero"},
  };
  for (const Case& c : cases) {
    GC_ERROR r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = LC_SPI_Transfer_String(rig.ctx(), c.sent, c.received, c.count, 0);
    });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r) << c.name;
    EXPECT_NE(std::string::npos, log.find(c.message)) << c.name << ": " << log;
  }
  // No exchange may have reached the lens: the arguments have to be checked before the first
  // register access.
  EXPECT_EQ(0u, rig.lens().transfer_count());

  // Removing the read handler alone is enough to be refused, both for a direct transfer and for
  // the whole switch-on. The check must come before the first exchange, as the count of 0 shows.
  rig.dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, LC_SPI_Transfer_String(rig.ctx(), bytes, bytes, 2, 0));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, rig.SwitchOn());
  EXPECT_EQ(0u, rig.lens().transfer_count());
}

TEST(LensTransfer, AFailedTransferEndsTheString) {
  Rig rig(EfOptions());
  uint32_t bytes[4] = {0x00, 0x01, 0x02, 0x03};
  // One good exchange first, so the final count of 1 can be told apart from a transfer that never
  // worked at all.
  ASSERT_EQ(GC_ERR_SUCCESS, LC_SPI_Transfer_String(rig.ctx(), bytes, bytes, 1, 0));
  // Arms a single write failure, which hits the first of the three bytes that follow. If the loop
  // went on after the error, 0x22 and 0x33 would still go out and raise the count.
  rig.board().FailNext(0, fakehw::kRegLensController, fakehw::Board::Access::kWrite);
  uint32_t more[3] = {0x11, 0x22, 0x33};
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = LC_SPI_Transfer_String(rig.ctx(), more, more, 3, 0);
  });
  EXPECT_NE(GC_ERR_SUCCESS, r);
  EXPECT_NE(std::string::npos, log.find("Expected GC_ERR_SUCCESS")) << log;
  EXPECT_EQ(1u, rig.lens().transfer_count()) << "no byte after the failed one goes out";
}

// ---- acknowledge and command echo ----

TEST(LensCommand, EchoAndAcknowledgeDecideTheAnswer) {
  Rig rig(RfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());

  // The lens echoes 0x13 one position later.
  uint32_t step[3] = {0x13, 0x02, 0x00};
  // The fourth argument is the echo to expect. Because answers lag by one position, the echo of
  // byte 0 arrives while byte 1 is sent and so lands in step[1].
  EXPECT_EQ(GC_ERR_SUCCESS, LAL_SendCommand(rig.ctx(), step, 3, 0x13, "test", 0));
  EXPECT_EQ(0x13u, step[1]);

  // The focal length command answers data, not 0x3A.
  uint32_t focal[3] = {0xA0, 0x00, 0x00};
  GC_ERROR r = GC_ERR_SUCCESS;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    r = LAL_SendCommand(rig.ctx(), focal, 3, 0x3A, "EchoCaller", 0);
  });
  EXPECT_EQ(GC_ERR_IO, r);
  EXPECT_NE(std::string::npos,
            log.find("LAL_CheckLensResponse - Error: Lens response received for EchoCaller "
                     "caller is not valid\n"))
      << log;

  // A lens that gives no acknowledge.
  rig.lens().SetAnswering(false);
  // A fresh array is needed because the first call replaced the contents of step with the lens's
  // answers.
  uint32_t again[3] = {0x13, 0x02, 0x00};
  log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    r = LAL_SendCommand(rig.ctx(), again, 3, 0x13, "test", 0);
  });
  EXPECT_EQ(GC_ERR_IO, r);
  // The name in the message is that of the acknowledge function, not the "test" passed in, which
  // tells a missing acknowledge from a wrong echo.
  EXPECT_NE(std::string::npos,
            log.find("Lens response received for LAL_EF_GetAcknowledge caller is not valid"))
      << log;
}

TEST(LensCommand, EfAcknowledgeNamesTheCaller) {
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  // Leaves the switch-on dialogue out of the comparison, so that the call has to send exactly the
  // acknowledge bytes and nothing more.
  rig.Mark();
  EXPECT_EQ(GC_ERR_SUCCESS, LAL_EF_GetAcknowledge(rig.ctx(), "X"));
  EXPECT_EQ(kEfAck, rig.SentSinceMark());
  rig.lens().SetAnswering(false);
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_ERROR, [&] { r = LAL_EF_GetAcknowledge(rig.ctx(), "SomeCall"); });
  EXPECT_EQ(GC_ERR_IO, r);
  EXPECT_NE(std::string::npos,
            log.find("LAL_EF_GetAcknowledge - lens acknowledge failed during SomeCall call\n"))
      << log;
}

// The context exists but SwitchOn has not run. The command must then be refused before any
// exchange, since a lens that has not been through its set-up dialogue may not even have supply.
TEST(LensCommand, ALensNotSwitchedOnRefusesCommands) {
  Rig rig(RfOptions());
  uint32_t bytes[3] = {0x13, 0x02, 0x00};
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = LAL_SendCommand(rig.ctx(), bytes, 3, 0x13, "test", 0);
  });
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, r);
  EXPECT_NE(std::string::npos, log.find("kvFGenTL Fatal error: Lens are not initialized."))
      << log;
  EXPECT_EQ(0u, rig.lens().transfer_count());
}

// ---- switching on ----

TEST(LensSwitchOn, StatusWordDecidesTheMount) {
  using fakehw::kLensStatusAdapter;
  using fakehw::kLensStatusReadyA;
  using fakehw::kLensStatusReadyB;
  using fakehw::kLensStatusRf;
  // The status word is read as a decision chain: the adapter bit first, and only if it is set do
  // the two ready bits and the RF bit count. The rows with a clear ready bit must fail even though
  // a lens is attached.
  struct Case {
    const char* name;
    uint32_t status;
    laltest::Mount lens;
    GC_ERROR result;
    uint32_t mount;
    bool supply;
  } cases[] = {
      {"EF lens, no adapter", 0, laltest::Mount::kEF, GC_ERR_SUCCESS, LAL_MOUNT_EF, true},
      {"no adapter: bits 28-30 not looked at", kLensStatusRf | kLensStatusReadyA,
       laltest::Mount::kEF, GC_ERR_SUCCESS, LAL_MOUNT_EF, true},
      {"RF lens on a ready adapter", fakehw::kLensStatusRfReady, laltest::Mount::kRF,
       GC_ERR_SUCCESS, LAL_MOUNT_RF, true},
      {"EF lens on a ready adapter", kLensStatusAdapter | kLensStatusReadyA | kLensStatusReadyB,
       laltest::Mount::kEF, GC_ERR_SUCCESS, LAL_MOUNT_EF, true},
      {"adapter, bit 29 clear", kLensStatusAdapter | kLensStatusReadyA | kLensStatusRf,
       laltest::Mount::kRF, GC_ERR_IO, LAL_MOUNT_RF, false},
      {"adapter, bit 30 clear", kLensStatusAdapter | kLensStatusReadyB, laltest::Mount::kRF,
       GC_ERR_IO, LAL_MOUNT_RF, false},
  };
  for (const Case& c : cases) {
    fakehw::LensControllerModel::Options options;
    options.lens.mount = c.lens;
    options.status_bits = c.status;
    Rig rig(options);
    EXPECT_EQ(c.result, rig.SwitchOn()) << c.name;
    // The last row expects LAL_MOUNT_RF although its status has no RF bit, so after a failed
    // switch-on the mount field does not tell what the status word reported.
    EXPECT_EQ(c.mount, rig.ctx()->mount_type) << c.name;
    EXPECT_EQ(c.supply, rig.lens().supply_on()) << c.name;
    EXPECT_EQ(c.result == GC_ERR_SUCCESS ? 1 : 0, rig.ctx()->initialized) << c.name;
    EXPECT_TRUE(rig.lens().unknown_commands().empty()) << c.name;
    // A failure of the adapter is decided from the status alone: no dialogue byte may go out, and
    // the supply ends up off.
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_TRUE(rig.lens().sent().empty()) << c.name;
    }
  }
}

TEST(LensSwitchOn, EfDialogueIsExactlyThePowerCycleInitAndThreeStrings) {
  auto options = EfOptions();
  options.lens.ef_type = 0x91;
  options.lens.focal_min = 24;
  options.lens.focal_max = 105;
  // The lens reports its aperture range with an offset of 8, so raw 40 and 88 must arrive in the
  // context as indexes 32 and 80.
  options.lens.ef_range_min = 8 + 32;
  options.lens.ef_range_max = 8 + 80;
  Rig rig(options);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());

  // The whole stream is compared, so one byte too many or too few fails. After eight zeros and the
  // acknowledge come strings of 20, 17 and 8 bytes: the set-up, the 0xB0 query and the 0x13 0x80
  // aperture move.
  const Bytes expected = Cat({Zeros(8), kEfAck,
                              Cat({Zeros(4), {0x80, 0x0A, 0x30, 0x94}, Zeros(12)}),
                              Cat({Zeros(12), {0xB0}, Zeros(4)}), Cat({{0x13, 0x80}, Zeros(6)})});
  EXPECT_EQ(expected, rig.lens().sent());

  // Supply off, 100 ms, on, 100 ms, then the first byte.
  const auto t = rig.lens().transfers();
  // Stops here if the list is too short, as the lines below index entries 0 to 2.
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(Kind::kSupplyOff, t[0].kind);
  EXPECT_EQ(Kind::kSupplyOn, t[1].kind);
  EXPECT_GE(t[1].time - t[0].time, 100u);
  EXPECT_GE(t[2].time - t[1].time, 100u);

  const LAL_Context* c = rig.ctx();
  EXPECT_EQ(1, c->initialized);
  EXPECT_EQ(1, c->zoom_supported);
  EXPECT_EQ(24.0f, c->focal_length_min);
  EXPECT_EQ(105.0f, c->focal_length_max);
  EXPECT_EQ(32u, c->aperture_index_min);
  EXPECT_EQ(80u, c->aperture_index_max);
  // The current index starts at the minimum, and the model's aperture really stands there. If the
  // two differed, later moves would be computed from a wrong position.
  EXPECT_EQ(32u, c->aperture_index_current);
  EXPECT_EQ(32, rig.lens().aperture_position());
  EXPECT_TRUE(rig.lens().unknown_commands().empty());
}

// The type byte read in the dialogue selects one of three outcomes: a lens without zoom, a zoom
// lens (0x91) or a refusal (0x42). The refusal is GC_ERR_ERROR, not the GC_ERR_IO of a lens that
// does not answer.
TEST(LensSwitchOn, EfLensTypeDecidesZoomOrRefuses) {
  struct Case {
    uint8_t type;
    GC_ERROR result;
    uint8_t zoom;
  } cases[] = {
      {0x00, GC_ERR_SUCCESS, 0}, {0x81, GC_ERR_SUCCESS, 0}, {0x89, GC_ERR_SUCCESS, 0},
      {0xFE, GC_ERR_SUCCESS, 0}, {0x91, GC_ERR_SUCCESS, 1}, {0x42, GC_ERR_ERROR, 0},
  };
  for (const Case& c : cases) {
    auto options = EfOptions();
    options.lens.ef_type = c.type;
    Rig rig(options);
    GC_ERROR r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { r = rig.SwitchOn(); });
    EXPECT_EQ(c.result, r) << std::hex << int(c.type);
    EXPECT_EQ(c.zoom, rig.ctx()->zoom_supported) << std::hex << int(c.type);
    if (c.result == GC_ERR_ERROR) {
      EXPECT_NE(std::string::npos,
                log.find("FuncLCSetEnable - Warning: lens initialization failed. Unknown lens "
                         "type 0x42\n"))
          << log;
      EXPECT_EQ(0, rig.ctx()->initialized);
      // A caller therefore cannot conclude from a failed switch-on that the supply is off. With a
      // missing first acknowledge it is off, with a later failure it stays on.
      EXPECT_TRUE(rig.lens().supply_on()) << "a failing dialogue step leaves the supply on";
    }
  }
}

TEST(LensSwitchOn, SecondSwitchOnExchangesNothing) {
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  const size_t count = rig.lens().transfer_count();
  const uint32_t now = rig.clock().Now();
  EXPECT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  EXPECT_EQ(count, rig.lens().transfer_count());
  // An unchanged clock shows that the repeated call does not run the power-cycle waits either,
  // which the transfer count alone would not prove.
  EXPECT_EQ(now, rig.clock().Now());
  // Starts from a value that is neither 0 nor 1, so the 1 checked below can only have been written
  // by GetLensMode.
  uint32_t mode = 7;
  EXPECT_EQ(GC_ERR_SUCCESS, rig.h().GetLensMode(rig.ctx(), &mode));
  EXPECT_EQ(1u, mode);
}

TEST(LensSwitchOn, RfDialogueReadsRangeNameSerialAndOpensTheAperture) {
  auto options = RfOptions();
  options.lens.focal_min = 0x0018;
  options.lens.focal_max = 0x0069;
  // Aperture counts become indexes by dividing by 32: 0x0200 is 512, giving 16. The maximum 0x0E00
  // is 3584, giving 112, and is then cut to 88.
  options.lens.rf_avo = 0x0200;
  options.lens.rf_avmax = 0x0E00;  // 112, limited to 88
  options.lens.rf_power_info = true;
  options.lens.rf_power_down_required = true;
  options.lens.rf_extra_setup = true;
  options.lens.name = "RF 24-105mm F4";
  Rig rig(options);
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = rig.SwitchOn(); });
  ASSERT_EQ(GC_ERR_SUCCESS, r);

  const LAL_Context* c = rig.ctx();
  EXPECT_EQ(24.0f, c->focal_length_min);
  EXPECT_EQ(105.0f, c->focal_length_max);
  EXPECT_EQ(1, c->zoom_supported);
  EXPECT_EQ(16u, c->aperture_index_min);
  EXPECT_EQ(88u, c->aperture_index_max);
  EXPECT_EQ(16u, c->aperture_index_current);
  EXPECT_EQ(1, c->rf_power_down_required);
  EXPECT_EQ(1, c->model_name_supported);
  EXPECT_EQ(1, c->serial_number_supported);
  EXPECT_STREQ("1234567890", c->serial_number_text);
  EXPECT_STREQ("RF 24-105mm F4", c->model_name);
  EXPECT_EQ(0, c->image_stabilization_enabled);
  EXPECT_NE(std::string::npos, log.find("Apperture counts AVEF = 256   AVO = 512   AVMAX = "
                                        "3584  AVOD = 291\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Loaded lens serial number - text = 1234567890\n"));
  EXPECT_NE(std::string::npos, log.find("Loaded lens model name = RF 24-105mm F4\n"));

  // The commands in their order, each followed by the RF acknowledge.
  const Bytes sent = rig.lens().sent();
  // Order matters here, because the loop below walks this table and the sent bytes side by side.
  // The table holds the first 0x83 only, as the number of repeats depends on the length of the
  // name.
  const Bytes commands[] = {
      Cat({{0x80, 0x0A, 0x30, 0x04}, Zeros(5), kRfAck}),
      Cat({{0x81, 0x00, 0x25, 0x00, 0x00}, kRfAck}),
      Cat({{0x86, 0xC0, 0x00, 0x00, 0x00}, kRfAck}),
      Cat({{0x85}, Zeros(5), kRfAck}),
      Cat({{0x2A, 0x0F, 0xC6, 0x00}, kRfAck}),
      Cat({{0xFB, 0x1B, 0x00}, kRfAck}),
      Cat({{0x3A, 0x0A, 0x07}, kRfAck}),
      Cat({{0x3F, 0x3C, 0x00, 0x00}, kRfAck}),
      Cat({{0x3F, 0x25}, Zeros(8), kRfAck}),
      Cat({{0x82, 0x00}, kRfAck}),
      Cat({{0x83, 0x00}, kRfAck}),
      Cat({{0x13, 0x80, 0x00}, kRfAck}),
  };
  // Skips the opening of eight zeros and the RF acknowledge, which the next line checks
  // separately.
  long at = static_cast<long>(Cat({Zeros(8), kRfAck}).size());
  EXPECT_EQ(Cat({Zeros(8), kRfAck}), Bytes(sent.begin(), sent.begin() + at));
  for (const Bytes& command : commands) {
    // Searching from the current position and demanding a hit exactly there rules out stray bytes
    // between commands. It has to be an ASSERT, since a miss would make the next position
    // meaningless.
    const long found = Find(sent, command, static_cast<size_t>(at));
    ASSERT_EQ(at, found) << "command 0x" << std::hex << int(command[0]);
    at = found + static_cast<long>(command.size());
    if (command[0] == 0x83) {
      // The rest of the name follows, one 0x83 per character until the zero.
      while (Find(sent, command, static_cast<size_t>(at)) == at) {
        at += static_cast<long>(command.size());
      }
    }
  }
  // The walk must end at the last sent byte, so nothing may follow the 0x13 command.
  EXPECT_EQ(static_cast<long>(sent.size()), at);
  EXPECT_EQ(16, rig.lens().aperture_position());
  EXPECT_TRUE(rig.lens().unknown_commands().empty());
}

// Without the extended information the 0x81 and 0x85 queries must be absent, while the 0x2A set-up
// still goes out. Find returns -1 when the sequence does not occur.
TEST(LensSwitchOn, RfLensWithoutExtendedInformationSendsTheSetUpOnly) {
  auto options = RfOptions();
  options.lens.rf_extended = false;
  Rig rig(options);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  const Bytes sent = rig.lens().sent();
  EXPECT_EQ(-1, Find(sent, {0x81, 0x00, 0x25}));
  EXPECT_EQ(-1, Find(sent, {0x85, 0x00}));
  EXPECT_NE(-1, Find(sent, {0x2A, 0x0F, 0xC6, 0x00}));
  EXPECT_EQ(0, rig.ctx()->serial_number_supported);
  EXPECT_EQ(0, rig.ctx()->model_name_supported);
}

TEST(LensSwitchOn, ModelNameEndsAtItsZeroOrAfter63Characters) {
  // The rows cover both ways the reading loop can end: at the zero the lens sends, or at the
  // limit. In the last row the lens repeats its ten digits without end, so the text is cut after
  // six full rounds plus "012", 63 characters, and the warning is logged.
  struct Case {
    const char* name;
    std::string lens_name;
    bool terminated;
    std::string expected;
    bool warned;
  } cases[] = {
      {"short name", "RF 50mm", true, "RF 50mm", false},
      {"62 characters", std::string(62, 'n'), true, std::string(62, 'n'), false},
      {"never a zero", "0123456789", false,
       "012345678901234567890123456789012345678901234567890123456789012", true},
  };
  for (const Case& c : cases) {
    auto options = RfOptions();
    options.lens.name = c.lens_name;
    options.lens.name_terminated = c.terminated;
    Rig rig(options);
    GC_ERROR r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = rig.SwitchOn(); });
    ASSERT_EQ(GC_ERR_SUCCESS, r) << c.name;
    // Building a string from the field reads up to a zero byte, so the 63-character row also
    // proves that the cut name is terminated.
    EXPECT_EQ(c.expected, std::string(rig.ctx()->model_name)) << c.name;
    EXPECT_EQ(c.warned,
              log.find("LAL_LoadLensModelName - Lens model name should not be longer than 63 "
                       "bytes\n") != std::string::npos)
        << c.name;
  }
}

TEST(LensSwitchOn, SerialNumberDigitsAreBcdHighNibbleFirst) {
  auto options = RfOptions();
  // Each byte gives two digits, high nibble first: 0x01 gives "01", 0x20 gives "20", and so on to
  // "0120098765". Leading zeros are kept; with the nibbles swapped the text would begin "1002".
  const uint8_t bcd[5] = {0x01, 0x20, 0x09, 0x87, 0x65};
  std::memcpy(options.lens.serial_bcd, bcd, 5);
  Rig rig(options);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  EXPECT_STREQ("0120098765", rig.ctx()->serial_number_text);
}

// ---- switching off ----

TEST(LensSwitchOff, RfPowerDownComesOneAndAHalfSecondsBeforeTheSupplyGoes) {
  // Both rounds report power information and differ only in whether the lens asks for a
  // power-down, so that flag alone decides if the command is sent.
  for (const bool required : {true, false}) {
    auto options = RfOptions();
    options.lens.rf_power_info = true;
    options.lens.rf_power_down_required = required;
    Rig rig(options);
    ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
    rig.Mark();
    ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOff());
    EXPECT_FALSE(rig.lens().supply_on());
    EXPECT_EQ(0, rig.ctx()->initialized);
    EXPECT_EQ(0, rig.lens().unsafe_cuts());
    const Bytes sent = rig.SentSinceMark();
    // A lens that does not ask for the power-down gets no bytes at all, only the supply cut.
    if (!required) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_EQ(Cat({{0x3A, 0x00, 0x00}, kRfAck}), sent);
    EXPECT_TRUE(rig.lens().powered_down());
    const auto t = rig.lens().transfers();
    const auto& cut = t.back();
    ASSERT_EQ(Kind::kSupplyOff, cut.kind);
    // The entry just before the cut is the last byte of the acknowledge, so the wait is measured
    // from the end of the whole power-down exchange and not from its first byte. The references
    // stay valid because t is a local copy.
    const auto& last_byte = t[t.size() - 2];
    EXPECT_GE(cut.time - last_byte.time, 1500u);
  }
}

TEST(LensSwitchOff, EfLensCutsTheSupplyAndNextSwitchOnRunsAgain) {
  Rig rig(EfOptions());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOff());
  EXPECT_FALSE(rig.lens().supply_on());
  const size_t before = rig.lens().transfer_count();
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  // A full EF dialogue has 53 bytes besides the acknowledge and the two supply entries, so more
  // than 40 new entries means that it ran again and was not skipped as already done.
  EXPECT_GT(rig.lens().transfer_count(), before + 40);
  EXPECT_TRUE(rig.lens().supply_on());
}

// ---- failed switch-ons ----

TEST(LensSwitchOnFailure, MissingAcknowledgeLeavesTheSupplyOffAndStartsOverNextTime) {
  Rig rig(EfOptions());
  // The lens is silent from the very first acknowledge, so the failure comes before any set-up
  // string. In this case the supply must be taken away again.
  rig.lens().SetAnswering(false);
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { r = rig.SwitchOn(); });
  EXPECT_EQ(GC_ERR_IO, r);
  EXPECT_NE(std::string::npos,
            log.find("FuncLCSetEnable - Warning: lens initialization failed.\n"))
      << log;
  EXPECT_FALSE(rig.lens().supply_on());
  EXPECT_EQ(0, rig.ctx()->initialized);
  uint32_t mode = 7;
  ASSERT_EQ(GC_ERR_SUCCESS, rig.h().GetLensMode(rig.ctx(), &mode));
  EXPECT_EQ(0u, mode);

  rig.lens().SetAnswering(true);
  rig.Mark();
  // Position of the first entry the retry will add. The entries at mark and mark + 1 must be
  // supply off and supply on, which shows that the retry begins with a power cycle even though the
  // supply was already off.
  const size_t mark = rig.lens().transfer_count();
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  const auto t = rig.lens().transfers();
  ASSERT_GT(t.size(), mark + 2);
  EXPECT_EQ(Kind::kSupplyOff, t[mark].kind);
  EXPECT_EQ(Kind::kSupplyOn, t[mark + 1].kind);
  EXPECT_EQ(1, rig.ctx()->initialized);
}

TEST(LensSwitchOnFailure, LensSilentMidwayLeavesTheSupplyOnAndTheRetryPowerCycles) {
  Rig rig(RfOptions());
  // The acknowledge and the commands before 0x3F still succeed, so the dialogue breaks off in the
  // middle with the supply on and initialized still 0.
  rig.lens().StopAnsweringAt(0x3F);
  EXPECT_EQ(GC_ERR_IO, rig.SwitchOn());
  EXPECT_TRUE(rig.lens().supply_on());
  EXPECT_EQ(0, rig.ctx()->initialized);

  const size_t mark = rig.lens().transfer_count();
  // Answering is not turned back on by the test, so success here depends on the retry's power
  // cycle bringing the lens back. Sending on from the point of failure would not pass.
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  const auto t = rig.lens().transfers();
  ASSERT_GT(t.size(), mark + 2);
  EXPECT_EQ(Kind::kSupplyOff, t[mark].kind);
  EXPECT_EQ(Kind::kSupplyOn, t[mark + 1].kind);
  EXPECT_EQ(1, rig.ctx()->initialized);
  EXPECT_STREQ("KV 50mm", rig.ctx()->model_name);
}

// ---- the power controller of register 84 ----

TEST(LensPowerController, ModeFollowsBit7OfRegister2) {
  Rig rig(EfOptions());
  auto controller = rig.AddPowerController();
  // Only bit 7 may change: 0x15 | 0x80 = 0x95 when switching on, and back to 0x15 when switching
  // off. The other set bits in the start value reveal a write that does not preserve them.
  controller->SetPort(2, 0x15);
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  EXPECT_EQ(0x95, controller->Port(2));
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOff());
  EXPECT_EQ(0x15, controller->Port(2));
  // Pairs of register and data, where -1 marks a read. Each switch is a read followed by a write,
  // so the new value is built from what the register holds at that moment.
  const std::vector<std::pair<uint8_t, int>> expected = {{2, -1}, {2, 0x95}, {2, -1}, {2, 0x15}};
  EXPECT_EQ(expected, controller->accesses());
  // The write word: 0x80000070 + data x 0x10000 + register x 0x100.
  const auto words = rig.board().WritesTo(0, fakehw::kRegLensPowerController);
  ASSERT_EQ(4u, words.size());
  // The read word is the same base plus 0x200 for register 2, with bit 0 set to mark a read. The
  // write word adds 0x95 x 0x10000 and leaves bit 0 clear.
  EXPECT_EQ(0x80000271u, words[0]);
  EXPECT_EQ(0x80950270u, words[1]);
}

TEST(LensPowerController, OtherModelsLeaveRegister84Alone) {
  Rig rig(EfOptions());
  // Installed straight on the board instead of through AddPowerController, so a controller is
  // there to record accesses but the switch-on must make none.
  auto controller = fakehw::InstallLensPowerController(rig.board(), 0, {});
  ASSERT_EQ(GC_ERR_SUCCESS, rig.SwitchOn());
  EXPECT_TRUE(controller->accesses().empty());
}

TEST(LensPowerController, AControllerThatStaysBusyEndsAfter5000Ms) {
  Rig rig(EfOptions());
  fakehw::LensPowerController::Options options;
  options.stuck_busy = true;
  auto controller = rig.AddPowerController(options);
  // Taken before the switch-on so that the whole wait counts. The window of 5000 to 5100 ms allows
  // some polling overrun but not a second full timeout.
  const uint32_t start = rig.clock().Now();
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = rig.SwitchOn(); });
  EXPECT_EQ(GC_ERR_TIMEOUT, r);
  // The first access is a read, so the timeout is reported from the read function.
  EXPECT_NE(std::string::npos,
            log.find("ms in fn:LAL_EF_PowerSequenceReadData"))
      << log;
  const uint32_t waited = rig.clock().Now() - start;
  EXPECT_GE(waited, 5000u);
  EXPECT_LT(waited, 5100u);
  EXPECT_EQ(0, rig.ctx()->initialized);
  // The dialogue may not start when the power controller fails, so no byte reaches the lens.
  EXPECT_TRUE(rig.lens().sent().empty());
}

}  // namespace
