// The command channel of the generic USB back end against the kit's
// command responder: the packet, the acknowledge outcomes, recovery, the
// request counter, the camera identity and the link check.
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_USB.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::UsbCommandResponder;
using Reply = UsbCommandResponder::Reply;

// Sends commands through the generic USB command channel to a simulated device and checks the
// packet, the copied answer, the return code and the device's own records of reads, status queries
// and resets. An exchange is a bulk write to endpoint 0x02 followed by acknowledge reads on 0x82,
// until a final answer arrives or ten reads are used up. Replies are scripted ahead of the call,
// and the two helpers here build the longer sequences for the outcome table. Each test makes its
// own camera, so scripts and logs do not leak between tests. The last tests use the identity and
// connection handlers instead.
std::vector<Reply> Repeat(const Reply& r, int n) { return std::vector<Reply>(n, r); }
std::vector<Reply> Then(std::vector<Reply> first, const Reply& last) {
  first.push_back(last);
  return first;
}

TEST(UsbCommandPacket, ReadRequestCarriesCapacityAndTheCountedId) {
  usbtest::UsbTestCamera cam;
  cam.responder().SetAnswer(87, {1, 2, 3, 4});
  uint8_t answer[4] = {};
  uint32_t got = 0;
  // The counter is read first because it may have any value by now. The packet carries its low 16
  // bits, so after 65535 the expected id is 0.
  const uint32_t before = USB_RequestCounter();
  ASSERT_EQ(GC_ERR_SUCCESS, USB_SendCommand(cam.ctx(), 87, 0x1122, 0x3344, nullptr, 0, answer,
                                            sizeof(answer), &got));
  const auto commands = cam.responder().commands();
  ASSERT_EQ(1u, commands.size());
  const auto& c = commands[0];
  // The length field is the packet size less 12: 26 gives 14 here, and 1024 gives 1012 in the
  // write test below.
  EXPECT_EQ(26u, c.packet_size);
  EXPECT_EQ(0x55335670u, c.prefix);
  EXPECT_EQ(63, c.command);
  EXPECT_EQ(14, c.length);
  // Nothing is sent along, so this field carries the room in the answer buffer.
  EXPECT_EQ(4, c.data_length);
  EXPECT_EQ(2, c.kind);
  EXPECT_EQ(87, c.request);
  EXPECT_EQ(0x1122, c.value);
  EXPECT_EQ(0x3344, c.index);
  EXPECT_EQ(static_cast<uint16_t>(before + 1), c.request_id);
  EXPECT_EQ(4u, got);
  EXPECT_EQ(0, std::memcmp(answer, "\x01\x02\x03\x04", 4));
}

TEST(UsbCommandPacket, WriteSizes) {
  usbtest::UsbTestCamera cam;
  // One byte more than may be sent: 1002 data bytes and 22 bytes of framing fill a 1024-byte
  // packet exactly, and 1003 would need 1025.
  std::vector<uint8_t> data(1003, 0xA5);
  ASSERT_EQ(GC_ERR_SUCCESS,
            USB_SendRequest(cam.ctx(), 227, data.data(), 1002, nullptr, 0, nullptr));
  auto commands = cam.responder().commands();
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(1024u, commands[0].packet_size);
  EXPECT_EQ(1012, commands[0].length);
  EXPECT_EQ(std::vector<uint8_t>(1002, 0xA5), commands[0].data);

  // Too long: refused before the mutex, which another thread holds.
  HANDLE mutex = static_cast<HANDLE>(cam.ctx()->comm_mutex);
  // held makes sure the other thread owns the mutex before the calls below. If the length were
  // checked after taking the mutex, they would end in a time-out instead of a parameter error.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    WaitForSingleObject(mutex, INFINITE);
    held = true;
    while (!release) std::this_thread::yield();
    // A mutex belongs to the thread that took it, so the holder has to release it itself.
    ReleaseMutex(mutex);
  });
  while (!held) std::this_thread::yield();
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            USB_SendRequest(cam.ctx(), 227, data.data(), 1003, nullptr, 0, nullptr));
  uint8_t big[1003];
  // The same limit applies to the answer buffer: a capacity of 1003 is refused too.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            USB_SendRequest(cam.ctx(), 231, nullptr, 0, big, sizeof(big), nullptr));
  release = true;
  holder.join();
  EXPECT_EQ(1u, cam.responder().commands().size()) << "nothing sent";
}

// The outcomes of the acknowledge reads.
struct AckCase {
  const char* name;
  std::vector<Reply> replies;
  // The size passed to the call, which may be less than the 16 bytes the test really provides.
  uint32_t capacity;
  GC_ERROR result;
  uint32_t copied;  // the received length, 99 when left untouched
  size_t reads;     // acknowledge reads made
  bool recovery;    // endpoints and device reset
};

class UsbAckOutcomes : public ::testing::TestWithParam<AckCase> {};

TEST_P(UsbAckOutcomes, ResultCopyReadsAndRecovery) {
  const AckCase& c = GetParam();
  usbtest::UsbTestCamera cam;
  cam.device()->halted.insert(0x81);  // a stalled stream shows the endpoint reset
  cam.responder().Script(c.replies);
  uint8_t answer[16] = {};
  // 99 is no possible answer length here, so it shows whether the call wrote the length at all.
  uint32_t copied = 99;
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(c.result, USB_SendRequest(cam.ctx(), 231, nullptr, 0, answer, c.capacity, &copied));
  });
  EXPECT_EQ(c.copied, copied);
  // The device logs a time-out for each bulk read, so the log's size for 0x82 is the number of
  // acknowledge reads.
  EXPECT_EQ(c.reads, cam.device()->bulk_timeout_log[0x82].size());
  if (c.recovery) {
    // Recovery asks the state of the stream, command and acknowledge endpoints in this order,
    // clears the one found halted and then resets the device once.
    EXPECT_EQ((std::vector<uint16_t>{0x81, 0x02, 0x82}), cam.device()->status_queries);
    EXPECT_EQ(1, cam.device()->clear_halts) << "the halted stream endpoint";
    EXPECT_EQ(1, cam.device()->resets);
    EXPECT_NE(std::string::npos, log.find("All endpoints have been reset"));
  } else {
    EXPECT_TRUE(cam.device()->status_queries.empty());
    EXPECT_EQ(0, cam.device()->resets);
  }
  // The mutex is free again: the next exchange goes through.
  EXPECT_EQ(GC_ERR_SUCCESS, USB_SendRequest(cam.ctx(), 208, nullptr, 0, nullptr, 0, nullptr));
}

// Stale ids and pendings use up the same ten reads: nine pendings and a Done just fit, ten
// pendings end as a time-out, and ten stale ids as an error. An eight-byte answer is cut to the
// capacity of 4 and still succeeds. A failed answer hands over its two bytes, while an empty one
// leaves the length at 99. Silence is the one row with a recovery, because in the others the
// camera did answer.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbAckOutcomes,
    ::testing::Values(
        AckCase{"AnswerLongerThanCapacity", {UsbCommandResponder::Done({1, 2, 3, 4, 5, 6, 7, 8})},
                4, GC_ERR_SUCCESS, 4, 1, false},
        AckCase{"EmptyAnswerLeavesLength", {UsbCommandResponder::Done()}, 4, GC_ERR_SUCCESS, 99,
                1, false},
        AckCase{"TenStaleIds", Repeat(UsbCommandResponder::WrongId(), 10), 4, GC_ERR_ERROR, 99,
                10, false},
        AckCase{"NinePendingsThenDone",
                Then(Repeat(UsbCommandResponder::Pending(1), 9), UsbCommandResponder::Done({7})),
                4, GC_ERR_SUCCESS, 1, 10, false},
        AckCase{"TenPendingsAreATimeOut", Repeat(UsbCommandResponder::Pending(1), 10), 4,
                GC_ERR_TIMEOUT, 99, 10, false},
        AckCase{"FailedCopiesItsBytes", {UsbCommandResponder::Failed({0xEE, 0xFF})}, 4,
                GC_ERR_ERROR, 2, 1, false},
        AckCase{"StaleThenDone", {UsbCommandResponder::WrongId(), UsbCommandResponder::Done({9})},
                4, GC_ERR_SUCCESS, 1, 2, false},
        AckCase{"SilenceResetsEverything", {UsbCommandResponder::Silence()}, 4, GC_ERR_TIMEOUT,
                99, 10, true}),
    [](const ::testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

TEST(UsbCommandAck, FailedAnswerBytesLandInTheBuffer) {
  usbtest::UsbTestCamera cam;
  cam.responder().Script({UsbCommandResponder::Failed({0xEE, 0xFF})});
  uint8_t answer[4] = {};
  EXPECT_EQ(GC_ERR_ERROR, USB_SendRequest(cam.ctx(), 231, nullptr, 0, answer, 4, nullptr));
  EXPECT_EQ(0xEE, answer[0]);
  EXPECT_EQ(0xFF, answer[1]);
  // Bytes beyond the received two keep their old content; the rest of the buffer is not cleared.
  EXPECT_EQ(0, answer[2]);
}

TEST(UsbCommandAck, AnAcknowledgeClaimingMoreThanItCarriesGivesOnlyItsBytes) {
  usbtest::UsbTestCamera cam;
  // The acknowledge claims eight bytes but carries two. The length reported to the caller follows
  // what arrived, so stale packet memory is not passed on as answer data.
  cam.responder().Script({UsbCommandResponder::Short({0x11, 0x22}, 8)});
  uint8_t answer[8];
  // A fill pattern, so that a write beyond the two received bytes would be visible.
  std::memset(answer, 0xAA, sizeof(answer));
  uint32_t length = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, USB_SendRequest(cam.ctx(), 231, nullptr, 0, answer, 8, &length));
  EXPECT_EQ(2u, length);
  EXPECT_EQ(0x11, answer[0]);
  EXPECT_EQ(0x22, answer[1]);
  for (size_t i = 2; i < sizeof(answer); ++i) EXPECT_EQ(0xAA, answer[i]) << i;
}

TEST(UsbCommandAck, PendingWaitIsTheCamerasAndZeroIsBounded) {
  usbtest::UsbTestCamera cam;
  cam.responder().Script({UsbCommandResponder::Pending(50), UsbCommandResponder::Done()});
  ASSERT_EQ(GC_ERR_SUCCESS, USB_SendRequest(cam.ctx(), 208, nullptr, 0, nullptr, 0, nullptr));
  // The first read uses the default of 1000 ms; the one after a pending answer uses the 50 ms that
  // the camera asked for.
  EXPECT_EQ((std::vector<unsigned>{1000, 50}), cam.device()->bulk_timeout_log[0x82]);

  // The log collects across exchanges and has to be emptied before the second sequence is
  // compared.
  cam.device()->bulk_timeout_log.clear();
  // libusb takes a time-out of 0 as waiting without limit, so a camera that asks for 0 must get
  // the default, or a lost answer would block the caller while it holds the mutex.
  cam.responder().Script({UsbCommandResponder::Pending(0), UsbCommandResponder::Done()});
  ASSERT_EQ(GC_ERR_SUCCESS, USB_SendRequest(cam.ctx(), 208, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ((std::vector<unsigned>{1000, 1000}), cam.device()->bulk_timeout_log[0x82])
      << "never a read without time-out";
}

TEST(UsbCommandAck, TransferFailuresRecoverWithIoError) {
  {
    usbtest::UsbTestCamera cam;
    // Replaces the responder on the command endpoint, so the write itself fails and no command
    // reaches the camera.
    cam.device()->OnBulkOut(0x02, [](const uint8_t*, int, int* n) {
      *n = 0;
      return static_cast<int>(LIBUSB_ERROR_IO);
    });
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      EXPECT_EQ(GC_ERR_IO, USB_SendRequest(cam.ctx(), 208, nullptr, 0, nullptr, 0, nullptr));
    });
    EXPECT_NE(std::string::npos, log.find("couldn't write command"));
    // A failed write ends the exchange at once: no acknowledge can be expected, and the recovery
    // starts without waiting for one.
    EXPECT_TRUE(cam.device()->bulk_timeout_log[0x82].empty()) << "no acknowledge read";
    EXPECT_EQ(1, cam.device()->resets);
  }
  {
    usbtest::UsbTestCamera cam;
    cam.device()->halted.insert(0x82);  // the acknowledge read stalls
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      EXPECT_EQ(GC_ERR_IO, USB_SendRequest(cam.ctx(), 208, nullptr, 0, nullptr, 0, nullptr));
    });
    EXPECT_NE(std::string::npos, log.find("coudn't read ack"));
    // A stall differs from silence: the first failed read leads straight to the recovery instead
    // of using up the ten attempts.
    EXPECT_EQ(1u, cam.device()->bulk_timeout_log[0x82].size()) << "recovery at once";
    EXPECT_TRUE(cam.device()->halted.empty()) << "the halt was cleared";
    EXPECT_EQ(1, cam.device()->resets);
  }
}

TEST(UsbCommandAck, MutexHeldElsewhereTimesOut) {
  usbtest::UsbTestCamera cam;
  HANDLE mutex = static_cast<HANDLE>(cam.ctx()->comm_mutex);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    WaitForSingleObject(mutex, INFINITE);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ReleaseMutex(mutex);
  });
  while (!held) std::this_thread::yield();
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // The same code as for a silent camera, so the log text and the empty command list below tell
    // the two apart.
    EXPECT_EQ(GC_ERR_TIMEOUT, USB_SendRequest(cam.ctx(), 208, nullptr, 0, nullptr, 0, nullptr));
  });
  // Released after the call has returned, so the mutex is held for its whole waiting time.
  release = true;
  holder.join();
  EXPECT_NE(std::string::npos, log.find("communication mutex Timeout"));
  EXPECT_TRUE(cam.responder().commands().empty());
}

TEST(UsbCommandBoard, CpuRegistersOnTheBoard) {
  usbtest::UsbTestCamera cam;
  fakehw::Board board;
  board.Set(UsbCommandResponder::kBoardUnit, 0x40, 0x11223344);
  cam.responder().AttachBoard(&board);
  // The flag gives the direction: 0x40 answers with the board register's value, 0x41 stores what
  // the command brings.
  cam.responder().MapToBoard(0x40, false);
  cam.responder().MapToBoard(0x41, true);
  uint32_t value = 0;
  uint32_t got = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, USB_SendRequest(cam.ctx(), 0x40, nullptr, 0, &value, 4, &got));
  EXPECT_EQ(0x11223344u, value);
  EXPECT_EQ(4u, got);
  const uint32_t written = 0xCAFE0001;
  ASSERT_EQ(GC_ERR_SUCCESS, USB_SendRequest(cam.ctx(), 0x41, &written, 4, nullptr, 0, nullptr));
  EXPECT_EQ(written, board.Get(UsbCommandResponder::kBoardUnit, 0x41));
  // A camera that fails the access answers failed: -1001, no recovery.
  board.FailNext(UsbCommandResponder::kBoardUnit, 0x40, fakehw::Board::Access::kRead);
  EXPECT_EQ(GC_ERR_ERROR, USB_SendRequest(cam.ctx(), 0x40, nullptr, 0, &value, 4, nullptr));
  EXPECT_EQ(0, cam.device()->resets);
}

TEST(UsbRequestCounter, IdsAreUniqueAcrossThreads) {
  usbtest::UsbTestCamera a;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Both threads use the same camera, so their exchanges compete for its mutex and for the
    // request counter.
    threads.emplace_back([&a] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_EQ(GC_ERR_SUCCESS, USB_SendRequest(a.ctx(), 208, nullptr, 0, nullptr, 0, nullptr));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint16_t> ids;
  for (const auto& c : a.responder().commands()) ids.insert(c.request_id);
  // The set drops duplicates, so 400 entries mean that no id was given twice. 400 consecutive ids
  // stay distinct even if the 16-bit id wraps in between.
  EXPECT_EQ(2u * kPerThread, ids.size());
}

TEST(UsbIdentity, SerialNumberStringsAndUserId) {
  usbtest::UsbTestCamera cam;
  // The number is read as hexadecimal digits up to the dash, giving 0x12345678, while the text
  // form returns the whole string with its suffix.
  cam.device()->strings[usbtest::kSerialIndex] = "12345678-A";
  cam.device()->strings[11] = "line 4";
  uint32_t sn = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.h().GetCameraSN(cam.ctx(), &sn, nullptr));
  EXPECT_EQ(0x12345678u, sn);
  char text[64] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, cam.h().GetCameraSNE(cam.ctx(), text, sizeof(text)));
  EXPECT_STREQ("12345678-A", text);
  ASSERT_EQ(GC_ERR_SUCCESS, cam.h().GetCameraUserId(cam.ctx(), text, sizeof(text)));
  EXPECT_STREQ("line 4", text);

  EXPECT_EQ(0x20191231u, USB_SerialNumberFromText("20191231"));
  char formatted[16];
  // Reading decimal-looking digits as hexadecimal keeps them printable: "07654321" becomes
  // 0x07654321, and %08X brings back the same text with its leading zero.
  std::snprintf(formatted, sizeof(formatted), "%08X", USB_SerialNumberFromText("07654321"));
  EXPECT_STREQ("07654321", formatted);
}

TEST(UsbIdentity, UnreadableStringsAndNullOutputs) {
  usbtest::UsbTestCamera cam;  // no strings at all
  // Must still be 7 at the end: neither the failed read nor the refused null call may write the
  // number.
  uint32_t sn = 7;
  char text[16];
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(GC_ERR_ERROR, cam.h().GetCameraSN(cam.ctx(), &sn, nullptr));
    EXPECT_EQ(GC_ERR_ERROR, cam.h().GetCameraSNE(cam.ctx(), text, sizeof(text)));
    EXPECT_EQ(GC_ERR_ERROR, cam.h().GetCameraUserId(cam.ctx(), text, sizeof(text)));
    // A null output is a parameter error, unlike the unreadable strings above, which give the
    // general error.
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam.h().GetCameraSN(cam.ctx(), nullptr, nullptr));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam.h().GetCameraSNE(cam.ctx(), nullptr, 16));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam.h().GetCameraUserId(cam.ctx(), nullptr, 16));
  });
  EXPECT_EQ(7u, sn);
  EXPECT_NE(std::string::npos, log.find("USB_GetCameraSN: DeviceIoControl: IOCTL_GET_STRING_DESCRIPTOR"));
  EXPECT_NE(std::string::npos, log.find("camera_sne is NULL in:../Layers/DAL/DAL_USB"));
  EXPECT_NE(std::string::npos, log.find("camera user id is NULL"));
}

struct SpeedCase {
  int speed;
  uint8_t not_superspeed;
};

TEST(UsbConnection, SpeedDecidesTheLinkFlag) {
  // Plain SuperSpeed is the one speed here that clears the flag; the faster SuperSpeed Plus sets
  // it just as the slower ones do.
  for (const SpeedCase c : {SpeedCase{LIBUSB_SPEED_SUPER, 0}, SpeedCase{LIBUSB_SPEED_HIGH, 1},
                            SpeedCase{LIBUSB_SPEED_SUPER_PLUS, 1}, SpeedCase{LIBUSB_SPEED_FULL, 1}}) {
    usbtest::UsbTestCamera cam;
    cam.device()->speed = c.speed;
    // Preset to 7, which is neither result, so the handler has to write the field in both
    // directions.
    cam.ctx()->link_not_superspeed = 7;
    int32_t flag = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.h().GetDeviceConnectionStatus(cam.ctx(), &flag)) << c.speed;
    // The answer tells whether the device is connected and stays 1 at the lower speeds; the speed
    // is reported through the context field alone.
    EXPECT_EQ(1, flag);
    EXPECT_EQ(c.not_superspeed, cam.ctx()->link_not_superspeed) << c.speed;
  }
}

TEST(UsbConnection, OtherConfigurationOrRemovedIsAnIoError) {
  usbtest::UsbTestCamera cam;
  cam.device()->configuration = 2;
  // Starts as connected, so the 0 checked below must come from the failing call.
  int32_t flag = 1;
  EXPECT_EQ(GC_ERR_IO, cam.h().GetDeviceConnectionStatus(cam.ctx(), &flag));
  EXPECT_EQ(0, flag);
  // Back to the accepted configuration, so the errors that follow come from the removal alone.
  cam.device()->configuration = 1;
  cam.bus().Remove(cam.device());
  flag = 1;
  // Initialization fails on the removed device but has already stored the streaming endpoint, so
  // that field does not tell whether the call succeeded.
  EXPECT_EQ(GC_ERR_IO, USB_Initialize(cam.ctx()));
  EXPECT_EQ(GC_ERR_IO, cam.h().GetDeviceConnectionStatus(cam.ctx(), &flag));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(0x81, cam.ctx()->usb_streaming_endpoint) << "recorded before the check";
}

}  // namespace
