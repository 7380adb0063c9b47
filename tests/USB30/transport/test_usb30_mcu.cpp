// Microcontroller commands of legacy USB 3.0 cameras and the ze family's
// power-up and pixel-clock set-up against the kit's camera.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/transport/Usb30Mcu.h"
#include "tests/USB30/transport/usb30_flash_fixture.h"
#include "tests/support/log_capture.h"

namespace usb30_mcu_test {

namespace {

using usb30test::Camera;
using Bytes = std::vector<uint8_t>;

// The context comes from calloc, so it has to be released with free and not with the default
// delete.
struct FreeContext {
  void operator()(_CAMERA* c) const { free(c); }
};

// The fixture owns the sensor's context, while the sensor object itself lives in the handle and
// only points to it. Tests that loop over a table call CloseAll at the end of each row and open a
// new camera for the next.
class Usb30Mcu : public usb30test::Usb30FlashCamera {
 protected:
  // A camera with a sensor object over a zeroed context of its own.
  ZTDEVICEHANDLE* OpenZe(uint32_t clock_hz, uint32_t max_hz) {
    // Every opening takes the next slot, so each row of a table gets a camera of its own.
    ZTDEVICEHANDLE* h = OpenCamera(At(34, 4, slot_++));
    if (h == nullptr) return nullptr;
    // Resetting frees the context of the previous opening, so the sensor of an earlier handle must
    // not be used after this.
    context_.reset(static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA))));
    context_->ze_pixel_clock_hz = clock_hz;
    context_->ze_max_pixel_clock_hz = max_hz;
    h->sensor = SAL_w5API_Sensor{h, context_.get(), 7};
    return h;
  }
  // The analog front end frame of a 5-byte word at registers 0x1C and 0x1D.
  static Bytes AfeFrame(const Bytes& word) {
    // Each byte of the word becomes a pair, the register number shifted left by one and then the
    // value, both passed through TgRev. Five bytes make a ten-byte frame in which the first four
    // go to 0x1C (0x38 after the shift) and the last to 0x1D (0x3A).
    Bytes frame;
    for (size_t i = 0; i < word.size(); ++i) {
      const uint8_t reg = i + 1 == word.size() ? 0x1D : 0x1C;
      frame.push_back(TgRev(static_cast<uint8_t>(reg << 1)));
      frame.push_back(TgRev(word[i]));
    }
    return frame;
  }
  std::unique_ptr<_CAMERA, FreeContext> context_;
  uint8_t slot_ = 0;
};

// ---- one command ----

TEST_F(Usb30Mcu, TheHeaderIsWrittenAndTheAnswerChecked) {
  struct Row {
    const char* name;
    Camera::McuAnswer answer;
    DWORD result;
    const char* message;
  };
  Camera::McuAnswer ok;
  Camera::McuAnswer status2 = ok;
  status2.status = 2;
  Camera::McuAnswer status1 = ok;
  status1.status = 1;
  Camera::McuAnswer status6 = ok;
  status6.status = 6;
  Camera::McuAnswer prefix = ok;
  prefix.prefix = 0xF30D;
  Camera::McuAnswer id = ok;
  id.request_id = 5;
  Camera::McuAnswer failed = ok;
  failed.fail_request = true;
  // Each bad answer differs from the good one in a single field, so the message names the check
  // that refused it. Every failure gives the same result, 3, which is why the log text is compared
  // as well.
  const Row rows[] = {
      {"acknowledged", ok, 0, nullptr},
      {"status 2 is accepted", status2, 0, nullptr},
      {"status 1", status1, 3, "SAL_FX3_MCU_SendCommand: ack error\n"},
      {"status 6", status6, 3, "SAL_FX3_MCU_SendCommand: ack error\n"},
      {"wrong prefix", prefix, 3, "SAL_FX3_MCU_SendCommand: ack Prefix\n"},
      {"wrong request id", id, 3, "SAL_FX3_MCU_SendCommand: ack req_id\n"},
      {"failed request", failed, 3, "SAL_FX3_MCU_SendCommand: operation error\n"},
  };
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    camera_->SetMcuAnswer(row.answer);
    // The caller's packet with garbage in the header and a parameter word.
    uint8_t packet[14] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                          0x34, 0x12, 0x78, 0x56};
    uint8_t answer[4096] = {};
    DWORD r = 99;
    // The camera keeps its commands across rows, so each row checks that exactly one was added,
    // even when the answer is bad.
    const size_t before = camera_->mcu_commands().size();
    const std::string log = kvtest::LoggedAt(3, [&] {
      r = SAL_FX3_MCU_SendCommand(h, 9, answer, sizeof answer, packet, sizeof packet);
    });
    EXPECT_EQ(row.result, r);
    if (row.message != nullptr) EXPECT_NE(std::string::npos, log.find(row.message)) << log;
    // A successful command must log nothing at level 3.
    if (row.message == nullptr) EXPECT_EQ("", log);
    const auto sent = camera_->mcu_commands();
    ASSERT_EQ(before + 1, sent.size());
    const Camera::McuCommand& c = sent.back();
    EXPECT_EQ(0xF30C, c.prefix);
    // The length covers the whole packet: 10 bytes of header and 4 of parameters. The header is
    // five 16-bit words, and the call overwrites all of the caller's 0xEE bytes there.
    EXPECT_EQ(14, c.length);
    EXPECT_EQ(0, c.reserved);
    EXPECT_EQ(9, c.code);
    EXPECT_EQ(0, c.request_id);
    EXPECT_EQ((Bytes{0x34, 0x12, 0x78, 0x56}), c.parameters);
  }
  const auto raw = camera_->commands().back();
  EXPECT_EQ(kVrFx3Packet, raw.request);
  EXPECT_EQ(2, raw.direction);
}

// ---- the ze family's set-up ----

TEST_F(Usb30Mcu, ThePixelClockSetsRegister97TheCommandsAndTheAfeWord) {
  struct Row {
    uint32_t clock_hz;
    uint16_t reg97;
    int parameter;
    Bytes afe;
  };
  // The three rates give three different register values, but only 65 MHz switches the parameter
  // to 1 and only 40 MHz changes the second byte of the word to 0x10. All rows use a maximum of 80
  // MHz.
  const Row rows[] = {
      {65000000, 3, 1, {0x0D, 0x00, 0x00, 0x00, 0x00}},
      {40000000, 0, 0, {0x0D, 0x10, 0x00, 0x00, 0x00}},
      {50000000, 1, 0, {0x0D, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clock_hz);
    ZTDEVICEHANDLE* h = OpenZe(row.clock_hz, 80000000);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, SAL_ZE_SetFrequency(&h->sensor));
    EXPECT_EQ((std::vector<uint16_t>{row.reg97}), camera_->FpgaValues(97));
    const auto mcu = camera_->mcu_commands();
    ASSERT_EQ(2u, mcu.size());
    EXPECT_EQ(9, mcu[0].code);
    EXPECT_EQ(10, mcu[1].code);
    EXPECT_EQ(row.parameter, mcu[0].parameter());
    EXPECT_EQ(row.parameter, mcu[1].parameter());
    // Ten bytes of header and one 16-bit parameter.
    EXPECT_EQ(12, mcu[0].length);
    const auto raw = camera_->DataOf(kVrRawFpgaWrite);
    ASSERT_EQ(1u, raw.size());
    EXPECT_EQ(AfeFrame(row.afe), raw[0]);
    uint8_t value = 0;
    ASSERT_TRUE(camera_->Afe(0x1D, &value));
    // The camera decodes the frame itself, so this checks the byte order independently of
    // AfeFrame: the last byte of the word must end up in register 0x1D.
    EXPECT_EQ(row.afe[4], value);
    // The order: register, commands, then the analog front end.
    std::vector<uint8_t> order;
    for (const auto& c : camera_->commands()) {
      // Only the three kinds of write count for the order; other requests in between are ignored.
      if (c.request == kVrFpgaWrite || c.request == kVrFx3Packet || c.request == kVrRawFpgaWrite) {
        order.push_back(c.request);
      }
    }
    EXPECT_EQ((std::vector<uint8_t>{kVrFpgaWrite, kVrFx3Packet, kVrFx3Packet, kVrRawFpgaWrite}),
              order);
    CloseAll();
  }
}

TEST_F(Usb30Mcu, TheSetUpStopsAtTheFirstFailingStep) {
  struct Row {
    const char* name;
    uint8_t failing_request;  // scripted to fail at its first occurrence
    bool fail_mcu;
    int32_t result;
    size_t mcu_commands;
    size_t afe_frames;
    const char* message;
  };
  // The two counts show how far the set-up got. A failing first command leaves one packet and no
  // second one, while a failing analog front end comes after both commands.
  const Row rows[] = {
      {"register write", kVrFpgaWrite, false, 3, 0, 0,
       "SAL_ZE_SetFrequency: SAL_SetFPGARegister 3\n"},
      {"first command", 0, true, 3, 1, 0, nullptr},
      {"analog front end", kVrRawFpgaWrite, false, 3, 2, 0, "SAL_ZE_SetFrequency: SAL_SetAFE 3\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZTDEVICEHANDLE* h = OpenZe(50000000, 80000000);
    ASSERT_NE(nullptr, h);
    if (row.fail_mcu) {
      Camera::McuAnswer answer;
      answer.status = 1;
      camera_->SetMcuAnswer(answer);
    }
    // Fail the request of that code: every request before it answers
    // normally, so it is scripted when it is next.
    int32_t r = 99;
    std::string log;
    // The register write is the first request of the set-up, so the reply queued here meets it.
    if (row.failing_request == kVrFpgaWrite) camera_->Script({Camera::Failed()});
    if (row.failing_request == kVrRawFpgaWrite) {
      // The register write and both commands go through; the analog front
      // end's timing-generator write fails.
      h->transport.WriteTGMemory = [](ZTDEVICEHANDLE*, int32_t, DWORD, DWORD, const void*) -> DWORD {
        return 3;
      };
    }
    log = kvtest::LoggedAt(3, [&] { r = SAL_ZE_SetFrequency(&h->sensor); });
    EXPECT_EQ(row.result, r);
    EXPECT_EQ(row.mcu_commands, camera_->mcu_commands().size());
    EXPECT_EQ(row.afe_frames, camera_->DataOf(kVrRawFpgaWrite).size());
    if (row.message != nullptr) EXPECT_NE(std::string::npos, log.find(row.message)) << log;
    CloseAll();
  }
}

TEST_F(Usb30Mcu, PowerUpSendsCommands3And2ThenSetsTheClock) {
  ZTDEVICEHANDLE* h = OpenZe(65000000, 80000000);
  ASSERT_NE(nullptr, h);
  const uint32_t start = clock_.Now();
  ZE_McuPowerUp(&h->sensor);
  // Power-up returns no result, so its work is judged by the elapsed time and the traffic. The
  // wait of 100 ms lies between commands 3 and 2.
  EXPECT_GE(clock_.Now() - start, 100u);
  const auto mcu = camera_->mcu_commands();
  std::vector<int> codes;
  std::vector<int> parameters;
  for (const auto& c : mcu) {
    codes.push_back(c.code);
    parameters.push_back(c.parameter());
  }
  // The power commands have to come before the clock commands 9 and 10. At 65 MHz these carry
  // parameter 1 and register 97 gets 3, as in the pixel-clock table.
  EXPECT_EQ((std::vector<int>{3, 2, 9, 10}), codes);
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), parameters);
  EXPECT_EQ((std::vector<uint16_t>{3}), camera_->FpgaValues(97));
}

TEST_F(Usb30Mcu, AFailedPowerStepEndsThePowerUp) {
  struct Row {
    int fail_at;  // the command that fails: 1 the first, 2 the second
    std::vector<int> codes;
  };
  const Row rows[] = {{1, {3}}, {2, {3, 2}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fail_at);
    ZTDEVICEHANDLE* h = OpenZe(65000000, 80000000);
    ASSERT_NE(nullptr, h);
    Camera::McuAnswer bad;
    bad.status = 1;
    if (row.fail_at == 1) {
      camera_->SetMcuAnswer(bad);
    } else {
      // The first command answers well, the second not.
      camera_->Script({Camera::Done({0x0C, 0xF3, 0, 0, 0, 0, 0, 0})});
      // This reply differs from the one before only in its fifth byte, which is enough to make the
      // command fail. Scripted replies are used up in order, so the good one must be queued first.
      camera_->Script({Camera::Done({0x0C, 0xF3, 0, 0, 1, 0, 0, 0})});
    }
    const uint32_t start = clock_.Now();
    ZE_McuPowerUp(&h->sensor);
    // The wait follows a successful first command: if that one fails no time passes, and if the
    // second fails the 100 ms have already gone by.
    EXPECT_EQ(row.fail_at == 1 ? 0u : 100u, clock_.Now() - start);
    std::vector<int> codes;
    for (const auto& c : camera_->mcu_commands()) codes.push_back(c.code);
    if (row.fail_at == 2) {
      // Scripted replies skip the camera's own handling: count the packets.
      EXPECT_EQ(2u, camera_->DataOf(kVrFx3Packet).size());
    } else {
      EXPECT_EQ(row.codes, codes);
    }
    EXPECT_TRUE(camera_->FpgaValues(97).empty()) << "no clock set-up";
    CloseAll();
  }
}

// ---- the register adapter entries ----

TEST_F(Usb30Mcu, TheAdapterWritesAnFpgaRegisterAndTheAfeWord) {
  ZTDEVICEHANDLE* h = OpenZe(0, 0);
  ASSERT_NE(nullptr, h);
  const size_t before = Sent();
  EXPECT_EQ(0, SAL_SetFPGARegister(&h->sensor, 97, 0xBEEF));
  // The register number has its top bit set, 0x80 | 97 = 0xE1, and the value follows high byte
  // first.
  EXPECT_EQ((Bytes{0x80 | 97, 0xBE, 0xEF}), DataFrom(before, kVrFpgaWrite).at(0));
  // 128 no longer fits the seven bits left beside the top bit, so it is refused with 3.
  EXPECT_EQ(3, SAL_SetFPGARegister(&h->sensor, 128, 1));
  EXPECT_EQ(before + 1, Sent()) << "a register past 127 is refused without traffic";
  const Bytes word = {1, 2, 3, 4, 5};
  EXPECT_EQ(0, SAL_SetAFE(&h->sensor, word.data()));
  EXPECT_EQ(AfeFrame(word), DataFrom(before, kVrRawFpgaWrite).at(0));
  camera_->Script({Camera::Failed()});
  EXPECT_EQ(3, SAL_SetFPGARegister(&h->sensor, 97, 1));
  camera_->Script({Camera::Failed()});
  EXPECT_EQ(3, SAL_SetAFE(&h->sensor, word.data()));
  // A transport without this entry must give the same result 3 and not a call through null.
  h->transport.WriteTGMemory = nullptr;
  EXPECT_EQ(3, SAL_SetAFE(&h->sensor, word.data()));
}

}  // namespace

}  // namespace usb30_mcu_test
