// The AR1820HS USB back end on the kit's USB device model with the camera's
// personality: the unit encodings with their byte orders, the user id in
// the I2C EEPROM, stream start and stop (the grabbing flag safe to poll from
// the image thread meanwhile), and the stalled-stream recovery.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::Ar1820hsPersonality;
using fakehw::UsbCommandResponder;
using Bytes = std::vector<uint8_t>;

// Runs the AR1820HS handlers against a simulated camera and checks a call from three sides: the
// code it returns, the requests the responder recorded, and the register, I2C or EEPROM content
// the camera ends up with. The fixture fills the handler table, answers the two streaming requests
// itself and attaches the personality, which serves the register and memory requests. Recorded
// commands pile up within a test, so checks count from a remembered position or look at the last
// entry. The stalled-stream tests do without the fixture and build their own cameras, since they
// need their own register states and start or stop answers.
class UsbAr1820hsTest : public ::testing::Test {
 protected:
  UsbAr1820hsTest() {
    DAL_USB_ZA_AR1820HS_Fill_Handlers(ctx());
    // The streaming requests get a bare success: they show up in the command list but change no
    // camera state, so tests judge streaming by the requests and the stream control register.
    cam_.responder().SetHandler(AR1820HS_START_STREAMING_REQUEST,
                                [](const UsbCommandResponder::Command&) {
                                  return UsbCommandResponder::Done();
                                });
    cam_.responder().SetHandler(AR1820HS_STOP_STREAMING_REQUEST,
                                [](const UsbCommandResponder::Command&) {
                                  return UsbCommandResponder::Done();
                                });
    camera_.Attach(&cam_.responder());
  }
  DAL_Context* ctx() { return cam_.ctx(); }
  DAL_Handlers& h() { return cam_.h(); }
  // Hands out a copy, so a list kept by a test does not grow with later exchanges. Take an element
  // of the temporary by value, as a reference from Sent().back() would dangle.
  std::vector<UsbCommandResponder::Command> Sent() { return cam_.responder().commands(); }
  std::vector<uint16_t> Requests() {
    std::vector<uint16_t> out;
    for (const auto& c : Sent()) out.push_back(c.request);
    return out;
  }
  size_t SentCount() { return Sent().size(); }

  // Declared ahead of camera_, so the responder exists before the personality attaches to it and
  // is destroyed after it.
  usbtest::UsbTestCamera cam_;
  Ar1820hsPersonality camera_;
};

// ---- unit encodings ----

TEST_F(UsbAr1820hsTest, SetRegEncodesEachUnitWithItsRequestAndByteOrder) {
  // unit, reg and value are the arguments of SetReg; the remaining fields are what the recorded
  // command must then carry.
  struct Case {
    const char* what;
    uint32_t unit, reg, value;
    uint16_t request, value_field, index;
    Bytes data;
  };
  // The FPGA row sends the register with bit 0x80 set, then the value high byte first: 0x75
  // becomes 0xF5, followed by 11 22 33 44. The two I2C units share request 180, tell the device by
  // the value field, put the register in the index and send 16 bits high byte first, so 0xABCD1234
  // leaves as 12 34. The CPU unit sends its value low byte first, 44 33 22 11, and has no register
  // field because the address is the request itself.
  const Case cases[] = {
      {"FPGA", 4, 2, 0x33, 227, 0, 0, {0x82, 0x00, 0x00, 0x00, 0x33}},
      {"FPGA, all bytes", 4, 0x75, 0x11223344, 227, 0, 0, {0xF5, 0x11, 0x22, 0x33, 0x44}},
      {"sensor", 6, 16, 0x0102, 180, 0x6E02, 16, {0x01, 0x02}},
      {"sensor keeps the low 16 bits", 6, 0x3000, 0xABCD1234, 180, 0x6E02, 0x3000, {0x12, 0x34}},
      {"second device", 8, 5, 0xBEEF, 180, 0x9202, 5, {0xBE, 0xEF}},
      {"CPU: request is the address", 1, 0x40, 0x11223344, 0x40, 0, 0, {0x44, 0x33, 0x22, 0x11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rows have left their commands in the list, so the row is judged by growth: one
    // SetReg must add exactly one exchange.
    const size_t before = SentCount();
    // With unit 1 the register address serves as the request number, so the responder needs an
    // answer for 0x40, which the fixture does not register.
    if (c.unit == 1) {
      cam_.responder().SetHandler(c.request, [](const UsbCommandResponder::Command&) {
        return UsbCommandResponder::Done();
      });
    }
    ASSERT_EQ(h().SetReg(ctx(), c.unit, c.reg, c.value), GC_ERR_SUCCESS);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), before + 1);
    const auto& cmd = sent.back();
    EXPECT_EQ(cmd.request, c.request);
    EXPECT_EQ(cmd.value, c.value_field);
    EXPECT_EQ(cmd.index, c.index);
    EXPECT_EQ(cmd.data, c.data);
  }
  // Checks the encodings from the receiving end: the camera must have decoded the bytes back to
  // the value written. A row with matching but misread bytes would show up here.
  EXPECT_EQ(camera_.Fpga(0x75), 0x11223344u);
  EXPECT_EQ(camera_.I2c(Ar1820hsPersonality::kSensor, 16), 0x0102);
  EXPECT_EQ(camera_.I2c(Ar1820hsPersonality::kSecond, 5), 0xBEEF);
}

TEST_F(UsbAr1820hsTest, GetRegReadsBackWhatTheCameraHolds) {
  camera_.SetFpga(113, 0xA1B2C3D4);
  camera_.SetI2c(Ar1820hsPersonality::kSensor, 0x3000, 0x1234);
  camera_.SetI2c(Ar1820hsPersonality::kSecond, 7, 0xFEDC);
  uint32_t value = 0;
  // An FPGA read takes two exchanges: 228 selects the register and 231 fetches its four bytes.
  ASSERT_EQ(h().GetReg(ctx(), 4, 113, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xA1B2C3D4u);
  // The FPGA read selects with two little-endian words, register << 24 and 8.
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request, 228);
  // For register 113 the first word is 113 << 24, or 0x71000000, which puts 113 in the fourth byte
  // when sent low byte first.
  EXPECT_EQ(sent[0].data, (Bytes{0, 0, 0, 113, 8, 0, 0, 0}));
  EXPECT_EQ(sent[1].request, 231);
  EXPECT_EQ(sent[1].data_length, 4);

  // value still holds 0xA1B2C3D4 from the FPGA read, so a 16-bit read that filled just the low
  // half would leave 0xA1B2 on top and fail here.
  ASSERT_EQ(h().GetReg(ctx(), 6, 0x3000, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x1234u);
  ASSERT_EQ(h().GetReg(ctx(), 8, 7, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xFEDCu);
  // The last command is the read of the second device: the same request as for the sensor, told
  // apart by 0x9202 in the value field.
  const auto i2c = Sent().back();
  EXPECT_EQ(i2c.request, 181);
  EXPECT_EQ(i2c.value, 0x9202);
  EXPECT_EQ(i2c.index, 7);
  // A 16-bit read gives a 16-bit host value.
  uint16_t narrow = 0;
  ASSERT_EQ(h().ReadData(ctx(), 6, 0x3000, &narrow, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(narrow, 0x1234);
}

TEST_F(UsbAr1820hsTest, SensorInitDisabledSkipsOnlyTheSensor) {
  // With this flag set, accesses to unit 6 report success without an exchange, while unit 8 still
  // reaches the camera although it uses the same I2C requests.
  ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(h().SetReg(ctx(), 6, 16, 0x0102), GC_ERR_SUCCESS);
  EXPECT_EQ(SentCount(), 0u);
  // A skipped read does not write its output. The caller sees success and its own old value, so it
  // must preset the variable if it is going to use it.
  uint32_t untouched = 0x5A5A5A5A;
  ASSERT_EQ(h().GetReg(ctx(), 6, 16, &untouched), GC_ERR_SUCCESS);
  EXPECT_EQ(untouched, 0x5A5A5A5Au);
  EXPECT_EQ(SentCount(), 0u);
  ASSERT_EQ(h().SetReg(ctx(), 8, 16, 0x0102), GC_ERR_SUCCESS);
  EXPECT_EQ(SentCount(), 1u);
  EXPECT_EQ(camera_.I2c(Ar1820hsPersonality::kSecond, 16), 0x0102);
}

TEST_F(UsbAr1820hsTest, UnitsWithoutEncodingAreAcceptedSilently) {
  for (uint32_t unit : {2u, 3u, 14u, 99u}) {
    SCOPED_TRACE(unit);
    // The preset 77 must survive: for these units GetReg reports success without filling the
    // output, so the return code alone does not tell that a value was read.
    uint32_t value = 77;
    EXPECT_EQ(h().SetReg(ctx(), unit, 1, 5), GC_ERR_SUCCESS);
    EXPECT_EQ(h().GetReg(ctx(), unit, 1, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 77u);
  }
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(UsbAr1820hsTest, AFailedExchangeIsReturnedWithTheFixedForm) {
  // The scripted reply takes the place of the personality's answer for the next command, so the
  // failure comes from the camera's acknowledge and not from a bad argument.
  cam_.responder().Script({UsbCommandResponder::Failed()});
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { r = h().SetReg(ctx(), 4, 2, 1); });
  EXPECT_NE(r, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/DAL/DAL_USB_ZA_AR1820HS "
                     "DAL_USB_ZA_AR1820HS_WriteData"),
            std::string::npos)
      << log;
}

// ---- user id ----

TEST_F(UsbAr1820hsTest, UserIdOfAnErasedEepromReadsAsZeros) {
  char id[32];
  // The buffer starts as 'x' throughout, so the zeros checked below can only have been written by
  // the call.
  std::memset(id, 'x', sizeof(id));
  ASSERT_EQ(DAL_USB_ZA_AR1820HS_ReadUserId(ctx(), id, sizeof(id)), GC_ERR_SUCCESS);
  // Compared with an explicit length, because a plain C string comparison would stop at the first
  // zero and miss the other 31 bytes.
  EXPECT_EQ(std::string(id, sizeof(id)), std::string(32, '\0'));
  const auto cmd = Sent().back();
  EXPECT_EQ(cmd.request, 181);
  EXPECT_EQ(cmd.value, 0xA002);
  EXPECT_EQ(cmd.index, 64);
  EXPECT_EQ(cmd.data_length, 32);
}

TEST_F(UsbAr1820hsTest, UserIdIsStoredAsThirtyTwoBytesAtAddress64) {
  struct Case {
    std::string text;
    std::string stored;  // 32 bytes
  };
  // Forty characters, eight more than the field holds: the stored part ends after "012345", with
  // no terminating zero.
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  const Case cases[] = {
      {forty, forty.substr(0, 32)},
      {"cam-7", std::string("cam-7") + std::string(27, '\0')},
      {"", std::string(32, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fills addresses 60 to 99 with 0xEE. The id occupies 64 to 95, which leaves four guard bytes
    // on each side, and a short id must overwrite the rest of its field with zeros to pass.
    camera_.SetEeprom(60, Bytes(40, 0xEE));
    ASSERT_EQ(DAL_USB_ZA_AR1820HS_WriteUserId(ctx(), c.text.c_str()), GC_ERR_SUCCESS);
    const Bytes area = camera_.Eeprom(60, 40);
    // Nothing outside the 32 bytes is touched.
    EXPECT_EQ(Bytes(area.begin(), area.begin() + 4), Bytes(4, 0xEE));
    EXPECT_EQ(Bytes(area.begin() + 36, area.end()), Bytes(4, 0xEE));
    // Offset 4 in the area is address 64 and offset 36 is address 96, just past the id.
    EXPECT_EQ(std::string(area.begin() + 4, area.begin() + 36), c.stored);
    // One byte more than is read, preset to zero, so an id that fills its 32 bytes still ends as a
    // C string.
    char back[33] = {};
    ASSERT_EQ(DAL_USB_ZA_AR1820HS_ReadUserId(ctx(), back, 32), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(back), c.stored.c_str());
  }
}

TEST_F(UsbAr1820hsTest, UserIdBytesOfValue0xFFAreZeroedEvenAfterAFailedRead) {
  camera_.SetEeprom(64, Bytes{'a', 0xFF, 'b'});
  char id[3] = {};
  ASSERT_EQ(DAL_USB_ZA_AR1820HS_ReadUserId(ctx(), id, 3), GC_ERR_SUCCESS);
  EXPECT_EQ(Bytes(id, id + 3), (Bytes{'a', 0, 'b'}));
  // The zeroing runs on the caller's buffer even when the read fails: FF 01 FF 02 turns into 00 01
  // 00 02. After an error the buffer is therefore neither valid data nor the caller's old content.
  uint8_t stale[4] = {0xFF, 1, 0xFF, 2};
  cam_.responder().Script({UsbCommandResponder::Failed()});
  KvLogQuietScope quiet;
  EXPECT_NE(DAL_USB_ZA_AR1820HS_ReadUserId(ctx(), stale, 4), GC_ERR_SUCCESS);
  EXPECT_EQ(Bytes(stale, stale + 4), (Bytes{0, 1, 0, 2}));
}

// ---- stream start and stop ----

TEST_F(UsbAr1820hsTest, StartWritesTheLayoutThenStartsStreamingAndTheFpga) {
  // The four sizes differ from one another, so two swapped layout registers would be noticed. They
  // end up in registers 116 to 119, while 114 and 115 get values that do not come from these
  // fields.
  ctx()->payload_transfer_size = 1048576;
  ctx()->payload_transfer_count = 3;
  ctx()->payload_ftransfer1_size = 4096;
  ctx()->payload_ftransfer2_size = 512;
  ASSERT_EQ(h().DataStreamStartAcquisition(ctx(), 0, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(camera_.fpga_writes(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                       {114, 152},
                                       {115, 32},
                                       {116, 1048576},
                                       {117, 3},
                                       {118, 4096},
                                       {119, 512},
                                       {2, 0x33}}));
  // Six layout writes come first, then the start request 208, and the write to stream control
  // register 2 last, so the FPGA is switched on when layout and camera are ready.
  EXPECT_EQ(Requests(), (std::vector<uint16_t>{227, 227, 227, 227, 227, 227, 208, 227}));
  EXPECT_EQ(ctx()->is_grabbing, 1);

  ASSERT_EQ(h().DataStreamStopAcquisition(ctx(), 0), GC_ERR_SUCCESS);
  const auto requests = Requests();
  // The start made eight requests, so the stop begins at index 8. It goes the reverse way: the
  // FPGA is switched off first, then 209 stops the camera.
  EXPECT_EQ(std::vector<uint16_t>(requests.begin() + 8, requests.end()),
            (std::vector<uint16_t>{227, 209}));
  EXPECT_EQ(camera_.Fpga(2), 0x10u);
  EXPECT_EQ(ctx()->is_grabbing, 0);
}

// The image thread polls the grabbing flag (WaitForEvent) while the
// application thread stops the stream: the stop's write of the flag is one
// the poller may read at any moment (the thread sanitizer build sees a
// plain write race with the poll).
TEST_F(UsbAr1820hsTest, StopWritesTheGrabbingFlagTheImageThreadPolls) {
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::atomic<int> other{0};
  std::thread poller([&] {
    // The second condition guarantees at least one poll, even if the stops are finished before
    // this thread first runs.
    while (!done.load() || polls.load() == 0) {
      const GC_ERROR r = h().WaitForEvent(ctx(), 0);
      polls.fetch_add(1);
      if (r != GC_ERR_NOT_INITIALIZED) other.fetch_add(1);
    }
  });
  // No stream was started, so this also shows that a stop on an idle stream succeeds and can be
  // repeated.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(h().DataStreamStopAcquisition(ctx(), 0), GC_ERR_SUCCESS);
  }
  done.store(true);
  poller.join();
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(other.load(), 0);  // never grabbing: every poll answers so
}

TEST_F(UsbAr1820hsTest, AFailingStartStepLeavesTheRestUndone) {
  // The third layout write fails.
  cam_.responder().Script({UsbCommandResponder::Done()});
  cam_.responder().Script({UsbCommandResponder::Done()});
  cam_.responder().Script({UsbCommandResponder::Failed()});
  KvLogQuietScope quiet;
  EXPECT_NE(h().DataStreamStartAcquisition(ctx(), 0, 0), GC_ERR_SUCCESS);
  // The list ends with the refused write: no further layout register, no start request and no
  // stream control write follow it, and the stream does not count as grabbing.
  EXPECT_EQ(Requests(), (std::vector<uint16_t>{227, 227, 227}));
  EXPECT_EQ(ctx()->is_grabbing, 0);
}

// ---- stalled stream ----

// One camera per case (the kit has one current bus at a time).
TEST(UsbAr1820hsCheckTimeout, RestartsOnlyAStalledStreamWithCommittedTransfers) {
  struct Case {
    const char* what;
    uint32_t status;
    uint32_t committed;
    bool restarts;
  };
  // A stall means bit 0x0200 set and bit 0x0100 clear in register 113, and it is acted on when at
  // least one transfer is committed. 0x12F3 has 0x0200 set and 0x0100 clear, so it restarts in
  // spite of its other bits; 0x0300 has both and is left alone.
  const Case cases[] = {
      {"stalled with transfers", 0x0200, 2, true},
      {"stalled, other bits set", 0x12F3 & ~0x100u, 1, true},
      {"stalled, nothing committed", 0x0200, 0, false},
      {"both bits", 0x0300, 2, false},
      {"running", 0x0100, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usbtest::UsbTestCamera cam;
    Ar1820hsPersonality camera;
    DAL_USB_ZA_AR1820HS_Fill_Handlers(cam.ctx());
    for (uint16_t r : {AR1820HS_START_STREAMING_REQUEST, AR1820HS_STOP_STREAMING_REQUEST}) {
      cam.responder().SetHandler(r, [](const UsbCommandResponder::Command&) {
        return UsbCommandResponder::Done();
      });
    }
    camera.Attach(&cam.responder());
    camera.SetFpga(113, c.status);
    // A value other than the 0x33 that a normal start writes, so the test can tell a restored
    // control value from a freshly written one.
    camera.SetFpga(2, 0x37);
    cam.ctx()->committed_count = c.committed;
    KvLogQuietScope quiet;
    ASSERT_EQ(cam.h().Low_CheckTimeout(cam.ctx()), GC_ERR_SUCCESS);
    std::vector<uint16_t> requests;
    for (const auto& cmd : cam.responder().commands()) requests.push_back(cmd.request);
    if (c.restarts) {
      // In order: 228 and 231 read the status, the second pair reads the stream control to save
      // it, 227 writes 0x10, 209 stops, 208 starts, and the last 227 puts 0x37 back.
      EXPECT_EQ(requests,
                (std::vector<uint16_t>{228, 231, 228, 231, 227, 209, 208, 227}));
      EXPECT_EQ(camera.fpga_writes(),
                (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0x10}, {2, 0x37}}));
      EXPECT_EQ(cam.ctx()->frames_incomplete, 1u);
    } else {
      // Without a restart the status read is the whole exchange, also when nothing is committed.
      EXPECT_EQ(requests, (std::vector<uint16_t>{228, 231}));
      EXPECT_EQ(cam.ctx()->frames_incomplete, 0u);
    }
  }
}

// A recovery that fails after parking the stream control at "off" gives the
// camera its control value and its streaming back; otherwise the next
// recovery would save the parked "off" and restore it, answering success
// over a stream that never runs again.
TEST(UsbAr1820hsCheckTimeout, AFailedRecoveryGivesBackTheStreamControlAndTheNextOneRestores) {
  struct Case {
    const char* what;
    uint16_t failing;  // the request that fails once
  };
  const Case cases[] = {{"stop streaming refused", AR1820HS_STOP_STREAMING_REQUEST},
                        {"start streaming refused", AR1820HS_START_STREAMING_REQUEST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usbtest::UsbTestCamera cam;
    Ar1820hsPersonality camera;
    DAL_USB_ZA_AR1820HS_Fill_Handlers(cam.ctx());
    // One refusal per case: the request under test fails at its first use and is accepted from
    // then on.
    int failures_left = 1;
    int starts = 0;
    int stops = 0;
    for (uint16_t r : {AR1820HS_START_STREAMING_REQUEST, AR1820HS_STOP_STREAMING_REQUEST}) {
      cam.responder().SetHandler(r, [&, r](const UsbCommandResponder::Command&) {
        if (r == c.failing && failures_left > 0) {
          --failures_left;
          return UsbCommandResponder::Failed();
        }
        (r == AR1820HS_START_STREAMING_REQUEST ? starts : stops) += 1;
        return UsbCommandResponder::Done();
      });
    }
    camera.Attach(&cam.responder());
    camera.SetFpga(113, 0x0200);
    camera.SetFpga(2, 0x37);
    cam.ctx()->committed_count = 2;
    KvLogQuietScope quiet;
    // The recovery reports its failure even though it brings the camera back. With the start
    // refused, the stop counts once and a second start must get through for the counts to match.
    EXPECT_NE(cam.h().Low_CheckTimeout(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Fpga(2), 0x37u);
    EXPECT_EQ(starts, stops);  // the camera streams again as before
    EXPECT_EQ(cam.ctx()->frames_incomplete, 0u);

    // Register 113 still shows the stall, so this call goes through the whole recovery again, now
    // without a refusal. Only this one raises frames_incomplete.
    ASSERT_EQ(cam.h().Low_CheckTimeout(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Fpga(2), 0x37u);
    EXPECT_EQ(starts, stops);
    EXPECT_EQ(cam.ctx()->frames_incomplete, 1u);
  }
}

// When the camera refuses the recovery's start request and its second try
// too, its stream stays stopped: the stream no longer counts as grabbing, so
// that the waits end instead of timing out over a stream that never runs.
TEST(UsbAr1820hsCheckTimeout, ARecoveryThatCannotStartTheStreamAgainEndsGrabbing) {
  usbtest::UsbTestCamera cam;
  Ar1820hsPersonality camera;
  DAL_USB_ZA_AR1820HS_Fill_Handlers(cam.ctx());
  int starts_refused = 0;
  int stops = 0;
  cam.responder().SetHandler(AR1820HS_START_STREAMING_REQUEST,
                             [&](const UsbCommandResponder::Command&) {
                               ++starts_refused;
                               return UsbCommandResponder::Failed();
                             });
  cam.responder().SetHandler(AR1820HS_STOP_STREAMING_REQUEST,
                             [&](const UsbCommandResponder::Command&) {
                               ++stops;
                               return UsbCommandResponder::Done();
                             });
  camera.Attach(&cam.responder());
  camera.SetFpga(113, 0x0200);
  camera.SetFpga(2, 0x37);
  cam.ctx()->committed_count = 2;
  // Set by hand because no acquisition was started here; without it the check for 0 at the end
  // would prove nothing.
  cam.ctx()->is_grabbing = 1;
  KvLogQuietScope quiet;
  EXPECT_NE(cam.h().Low_CheckTimeout(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(stops, 1);
  // One start from the recovery itself and one further try while undoing it; there is no endless
  // retry.
  EXPECT_EQ(starts_refused, 2);
  EXPECT_EQ(cam.ctx()->is_grabbing, 0);
  EXPECT_EQ(cam.ctx()->frames_incomplete, 0u);
}

TEST_F(UsbAr1820hsTest, InitializeSetsTheEndpointsAndTransferSize) {
  // Preset to values that differ from the expected ones, so Initialize has to overwrite them and
  // cannot pass by leaving them as they are.
  cam_.record().command_out_endpoint = 0x01;
  cam_.record().streaming_in_endpoint = 0x83;
  ASSERT_EQ(h().Initialize(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.record().command_out_endpoint, 0x02);
  EXPECT_EQ(cam_.record().command_in_endpoint, 0x82);
  EXPECT_EQ(cam_.record().streaming_in_endpoint, 0x81);
  EXPECT_EQ(ctx()->usb_streaming_endpoint, 0x81);
  EXPECT_EQ(ctx()->configured_transfer_size, 1048576u);
}

}  // namespace
