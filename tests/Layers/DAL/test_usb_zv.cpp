// The family ZV USB back end on the kit's USB device model: the
// microcontroller personality behind request-145 mailbox blocks and the
// FPGA registers behind requests 227, 228 and 231.
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::McuPersonality;
using fakehw::UsbCommandResponder;

// Reads a little-endian 16-bit value: bytes 0x34, 0x12 at the given offset give 0x1234. There is
// no bounds check, so both the byte at the offset and the one after it must exist.
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint16_t>(v[at] | (v[at + 1] << 8));
}

using ZvFpga = fakehw::ZvFpgaRegisters;

// Each test gets a fresh camera, microcontroller model and FPGA model, so registers, recorded
// requests and cached context values do not carry over between tests. Within one test they do,
// which is why the table-driven tests below clear or reset them per case.
class UsbZvTest : public ::testing::Test {
 protected:
  UsbZvTest() {
    ctx()->attributes.interface_type = SL_INTERFACE_TYPE_ZV;
    // An unnamed mutex with no initial owner, so the first exchange can take it from whichever
    // thread runs it.
    ctx()->resource_lock = CreateMutex(nullptr, 0, nullptr);
    DAL_USB_ZV_Fill_Handlers(ctx());
    // Mailbox requests are answered by the microcontroller model, and the FPGA model attaches
    // itself to the same responder. Both kinds of traffic therefore end up in one command list,
    // which Sent() filters by request code.
    cam_.responder().SetHandler(USB_ZV_MAILBOX_REQUEST, mcu_.UsbHandler());
    fpga_.Attach(&cam_.responder());
  }
  // The context belongs to cam_, and a destructor body runs before the members are destroyed, so
  // the handle can still be reached here.
  ~UsbZvTest() override { CloseHandle(ctx()->resource_lock); }
  DAL_Context* ctx() { return cam_.ctx(); }
  // Requests of one code sent so far.
  std::vector<UsbCommandResponder::Command> Sent(uint16_t request) {
    std::vector<UsbCommandResponder::Command> out;
    for (const auto& c : cam_.responder().commands()) {
      if (c.request == request) out.push_back(c);
    }
    return out;
  }
  // The length field of every read block (direction 1) sent so far.
  std::vector<uint16_t> ReadAsks() {
    std::vector<uint16_t> out;
    for (const auto& block : mcu_.usb_blocks()) {
      // A block starts with three little-endian words: direction at byte 0, part at byte 2 and
      // length at byte 4. For a read block the length is what the host asks for, not what the
      // answer delivers.
      if (Get16(block, 0) == 1) out.push_back(Get16(block, 4));
    }
    return out;
  }

  // Declared first, so it is built before the two models and destroyed after them.
  usbtest::UsbTestCamera cam_;
  McuPersonality mcu_;
  ZvFpga fpga_;
};

// ---- mailbox blocks ----

TEST_F(UsbZvTest, LongMessageOnASlowLinkGoesAsTwoBlocks) {
  struct Case {
    uint8_t slow;
    std::vector<std::pair<uint16_t, uint16_t>> blocks;  // part, length
  };
  // The 592 data bytes travel behind an 8-byte header, 600 bytes in all. The slow link splits them
  // as 420 + 180, marked part 1 and part 2; otherwise a single block of 600 carries part 3.
  const Case cases[] = {{1, {{1, 420}, {2, 180}}}, {0, {{3, 600}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.slow));
    ctx()->link_not_superspeed = c.slow;
    // The second case compares the complete list of write blocks, so the blocks recorded by the
    // first case have to be gone as well.
    mcu_.ClearRequests();
    std::vector<uint8_t> data(592);
    // The factor 7 is odd, so the pattern repeats only after 256 bytes. A piece that is dropped,
    // doubled or joined at the wrong offset then shows up in the comparison of the whole frame.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(USB_ZV_WriteMcuMemory(ctx(), 0x1234, 592, data.data(), 0x81), GC_ERR_SUCCESS);
    std::vector<std::pair<uint16_t, uint16_t>> writes;
    for (const auto& block : mcu_.usb_blocks()) {
      // Only direction 0, host to camera, is of interest; the blocks that fetch the answer are
      // skipped.
      if (Get16(block, 0) != 0) continue;
      writes.push_back({Get16(block, 2), Get16(block, 4)});
      // The length field counts the bytes after the 6-byte block header, so the first slow block
      // is 426 bytes long on the wire.
      EXPECT_EQ(block.size(), 6u + Get16(block, 4));
    }
    EXPECT_EQ(writes, c.blocks);
    // The microcontroller got the whole frame back together.
    const std::vector<uint8_t> frame = mcu_.requests().at(0);
    ASSERT_EQ(frame.size(), 600u);
    EXPECT_EQ(frame[0], 0xEA);
    EXPECT_EQ(frame[3], 0x81);
    // Frame layout: command in byte 0, a further code in byte 3, the data length in bytes 4 and 5,
    // the address in bytes 6 and 7, both little-endian, and the data from byte 8.
    EXPECT_EQ(Get16(frame, 4), 592);
    EXPECT_EQ(Get16(frame, 6), 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 8, frame.end()), data);
  }
}

TEST_F(UsbZvTest, MessagesOverTheLimitAreRefused) {
  std::vector<uint8_t> data(997);
  EXPECT_EQ(USB_ZV_SendCommand(ctx(), 0, data.data(), 997, nullptr, 0, nullptr),
            GC_ERR_INVALID_PARAMETER);
  // The refusal must come before the first block. A message given up halfway would leave the
  // microcontroller with a part 1 that has no end.
  EXPECT_TRUE(Sent(USB_ZV_MAILBOX_REQUEST).empty());
}

TEST_F(UsbZvTest, AFullPieceIsFollowedByAnotherAShortOneEndsIt) {
  struct Case {
    uint32_t answer;
    std::vector<uint16_t> asks;
  };
  // A read asks for 768 bytes, and only a piece shorter than that ends the answer. 767 ends at
  // once; exactly 768 needs a second ask that brings nothing; 868 is 768 + 100; 1600 is 768 + 768
  // + 64.
  const Case cases[] = {
      {767, {768}},
      {768, {768, 768}},
      {868, {768, 768}},
      {1600, {768, 768, 768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    mcu_.SetForcedAnswerLength(c.answer);
    mcu_.ClearRequests();
    std::vector<uint8_t> out(4096, 0);
    const uint8_t frame[8] = {0x77};
    ASSERT_EQ(USB_ZV_TxRx(ctx(), frame, out.data(), 8, 4096, 3), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadAsks(), c.asks);
    for (uint32_t i = 0; i < c.answer; ++i) ASSERT_EQ(out[i], 0x5A) << i;
    // The buffer was zeroed and the model fills its answer with 0x5A, so a zero right behind the
    // answer shows that the host stored no more than it received.
    EXPECT_EQ(out[c.answer], 0);
  }
}

TEST_F(UsbZvTest, AnswerIsNeverWrittenPastTheCapacity) {
  mcu_.SetForcedAnswerLength(3000);
  const uint8_t frame[8] = {0x77};
  // Room for one full piece and 232 bytes: the second piece asks only for those.
  std::vector<uint8_t> out(1100, 0xEE);
  // The capacity passed is 1000 although the vector holds 1100, which leaves 100 guard bytes. The
  // 232-byte piece is shorter than 768 and so ends the exchange with success, even though the
  // model had 3000 bytes to give.
  ASSERT_EQ(USB_ZV_TxRx(ctx(), frame, out.data(), 8, 1000, 3), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadAsks(), (std::vector<uint16_t>{768, 232}));
  for (size_t i = 1000; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;

  // Room for exactly two full pieces: the camera still says more follows.
  mcu_.ClearRequests();
  std::vector<uint8_t> two(1700, 0xEE);
  kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // 1536 is 2 * 768, so the second piece is still a full one and more is expected, but no room
    // is left. That is reported as an error, and the read list below shows that no third ask is
    // sent.
    EXPECT_EQ(USB_ZV_TxRx(ctx(), frame, two.data(), 8, 1536, 3), GC_ERR_BUFFER_TOO_SMALL);
  });
  EXPECT_EQ(ReadAsks(), (std::vector<uint16_t>{768, 768}));
  for (size_t i = 1536; i < two.size(); ++i) ASSERT_EQ(two[i], 0xEE) << i;
  // The lock was released: the next exchange goes through.
  mcu_.SetForcedAnswerLength(0);
  uint16_t word = 0;
  EXPECT_EQ(USB_ZV_ReadMcuStatusWord(ctx(), &word), GC_ERR_SUCCESS);
}

TEST_F(UsbZvTest, DataMailboxGoesThroughTheBlocksOnInterfaceType5) {
  uint8_t in[16], out[16] = {};
  for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(40 + i);
  ASSERT_EQ(USB_MailBoxTest(ctx(), in, out, 16), GC_ERR_SUCCESS);
  // The model returns every byte plus one, so a buffer that was merely copied from input to output
  // could not pass.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], in[i] + 1);
  const std::vector<uint8_t> frame = mcu_.requests().at(0);
  // 8 header bytes plus the 16 bytes of data.
  EXPECT_EQ(frame.size(), 24u);
  EXPECT_EQ(frame[0], SL_CMD_LOOPBACK);
  EXPECT_TRUE(Sent(227).empty());  // no mailbox registers on this family
}

TEST_F(UsbZvTest, DeviceGoneDuringAnExchangeGivesNotAvailableAndReleasesTheLock) {
  cam_.bus().Remove(cam_.device());
  uint16_t word = 0;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(USB_ZV_ReadMcuStatusWord(ctx(), &word), GC_ERR_NOT_AVAILABLE);
  });
  EXPECT_NE(log.find("USB_ZV_TxRx  device doesn't response\r\n"), std::string::npos);
  // Released: another thread obtains it at once.
  std::thread other([&] {
    // The check needs a second thread because a mutex can be taken again by the thread that
    // already owns it: a lock leaked by this thread would go unnoticed here. The zero timeout
    // makes a held lock fail at once instead of hanging the test.
    EXPECT_EQ(WaitForSingleObject(ctx()->resource_lock, 0), 0u);
    ReleaseMutex(ctx()->resource_lock);
  });
  other.join();
}

TEST_F(UsbZvTest, ResourceLockIsTakenBeforeTheCommunicationMutex) {
  struct Case {
    const char* name;
    std::function<GC_ERROR()> run;
  };
  uint16_t word = 0;
  uint32_t value = 0;
  // One case for each path to the camera, the mailbox and the FPGA requests, since both have to
  // take the two locks in the same order. Two threads taking them in opposite orders could block
  // each other for good.
  const Case cases[] = {
      {"microcontroller exchange", [&] { return USB_ZV_ReadMcuStatusWord(ctx(), &word); }},
      {"FPGA register read",
       [&] { return ctx()->handlers.GetReg(ctx(), DAL_UNIT_CAMERA_REG, 4, &value); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> held{false}, release{false}, started{false};
    std::thread holder([&] {
      // A mutex belongs to the thread that took it, so the holder must also be the one to release
      // it. It keeps the lock until the main thread sets the release flag.
      WaitForSingleObject(ctx()->resource_lock, INFINITE);
      held = true;
      while (!release) Sleep(1);
      ReleaseMutex(ctx()->resource_lock);
    });
    while (!held) Sleep(1);
    // Counted only once the holder has the lock, so that whatever is added later comes from the
    // worker.
    const size_t sent_before = cam_.responder().commands().size();
    GC_ERROR result = GC_ERR_ERROR;
    std::thread worker([&] {
      started = true;
      result = c.run();
    });
    while (!started) Sleep(1);
    // If the worker is slower than this and has not reached the lock yet, the checks below still
    // pass, because it has sent nothing. A slow machine weakens the test but does not make it
    // fail.
    Sleep(50);  // the worker is now waiting for the resource lock
    // While it waits it holds nothing: the communication mutex is free and
    // nothing went to the camera.
    EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(ctx()->comm_mutex), 0), 0u);
    // Must be given back before the worker is let go, otherwise the worker would wait for it
    // forever and the join below would not return.
    ReleaseMutex(static_cast<HANDLE>(ctx()->comm_mutex));
    EXPECT_EQ(cam_.responder().commands().size(), sent_before);
    release = true;
    holder.join();
    worker.join();
    // The result is a plain variable written by the worker, so it may be read only after the join.
    EXPECT_EQ(result, GC_ERR_SUCCESS);
    EXPECT_GT(cam_.responder().commands().size(), sent_before);
  }
}

// ---- microcontroller commands ----

TEST_F(UsbZvTest, CommandFrames) {
  struct Case {
    const char* name;
    std::function<GC_ERROR()> run;
    std::vector<uint8_t> header;
  };
  // Values go out little-endian in bytes 6 and 7. The temperature is sent in hundredths: 12.5
  // becomes 1250, 0x04E2. The fan value is multiplied by 100: 30 becomes 3000, 0x0BB8. An offset
  // is a memory write instead: length 2, address 0x002C for index 2, and the value as data behind
  // the header.
  const Case cases[] = {
      {"trigger on", [&] { return USB_ZV_SetMcuTriggerMode(ctx(), 1); },
       {0xDF, 0, 0, 0x80, 0, 0, 0, 0}},
      {"bandwidth", [&] { return USB_ZV_SetMcuBandwidth(ctx(), 0x1234); },
       {0xFE, 0, 0, 0, 0, 0, 0x34, 0x12}},
      {"tec target", [&] { return USB_ZV_SetTecTargetTemperature(ctx(), 12.5f); },
       {0x02, 0, 0, 0, 0, 0, 0xE2, 0x04}},
      {"tec mode", [&] { return USB_ZV_SetTecMode(ctx(), 3); }, {0x01, 0, 0, 0, 0, 0, 3, 0}},
      {"fan", [&] { return USB_ZV_SetFanRPM(ctx(), 30); }, {0x03, 0, 0, 0, 0, 0, 0xB8, 0x0B}},
      {"offset 2", [&] { return USB_ZV_WriteOffset(ctx(), 2, 0xABCD); },
       {0xEA, 0, 0, 0x81, 2, 0, 0x2C, 0x00, 0xCD, 0xAB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcu_.ClearRequests();
    ASSERT_EQ(c.run(), GC_ERR_SUCCESS);
    EXPECT_EQ(mcu_.LastRequest(), c.header);
  }
  // The bandwidth and the offset are also cached in the context once the camera has taken them.
  EXPECT_EQ(ctx()->mcu_bandwidth, 0x1234u);
  EXPECT_EQ(ctx()->zv_offsets[2], 0xABCDu);
  mcu_.ClearRequests();
  // Index 5 is answered with success, yet nothing is sent. A caller cannot tell from the return
  // code that the write was skipped.
  EXPECT_EQ(USB_ZV_WriteOffset(ctx(), 5, 7), GC_ERR_SUCCESS);
  EXPECT_TRUE(mcu_.requests().empty());
}

// A correction or offset write the microcontroller does not take leaves the
// cached values as the camera holds them; the retry writes.
TEST_F(UsbZvTest, ACorrectionOrOffsetTheCameraRefusedIsNotKept) {
  ctx()->zv_leader_template[16] = 0x10;
  ctx()->zv_leader_template[17] = 0x08;
  ctx()->zv_offsets[1] = 0x55;
  fakehw::VirtualClock clock{1000};  // the host's retries wait on it
  // All three setters below write through command 0xEA, so this one failure hits each of them.
  mcu_.FailCommand(0xEA);
  KvLogQuietScope quiet;
  EXPECT_NE(USB_ZV_SetRowCorrection(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_NE(USB_ZV_SetColumnCorrection(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_NE(USB_ZV_WriteOffset(ctx(), 1, 0x1234), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->zv_leader_template[16], 0x10);
  EXPECT_EQ(ctx()->zv_leader_template[17], 0x08);
  EXPECT_EQ(ctx()->zv_offsets[1], 0x55u);
  // Starts at 1 so that the 0 expected below must have been written by the getter.
  uint32_t on = 1;
  USB_ZV_GetRowCorrection(ctx(), &on);
  EXPECT_EQ(on, 0u);

  mcu_.ClearFailures();
  mcu_.ClearRequests();
  // Row correction on turns byte 16 from 0x10 into 0x08. Byte 17 already holds 0x08 and is sent
  // along unchanged, so the write carries two bytes to address 0x4008.
  ASSERT_EQ(USB_ZV_SetRowCorrection(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu_.LastRequest(), (std::vector<uint8_t>{0xEA, 0, 0, 0x81, 2, 0, 0x08, 0x40, 0x08,
                                                      0x08}));
  ASSERT_EQ(USB_ZV_WriteOffset(ctx(), 1, 0x1234), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->zv_offsets[1], 0x1234u);
}

TEST_F(UsbZvTest, CorrectionBitsEditTheTemplateAndWriteBytes16And17) {
  ctx()->zv_leader_template[16] = 0x10;
  ctx()->zv_leader_template[17] = 0x08;
  ASSERT_EQ(USB_ZV_SetRowCorrection(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu_.LastRequest(), (std::vector<uint8_t>{0xEA, 0, 0, 0x81, 2, 0, 0x08, 0x40, 0x08,
                                                      0x08}));
  uint32_t on = 0;
  USB_ZV_GetRowCorrection(ctx(), &on);
  EXPECT_EQ(on, 1u);
  ASSERT_EQ(USB_ZV_SetColumnCorrection(ctx(), 0), GC_ERR_SUCCESS);
  // Switching the column correction off replaces 0x08 by 0x40 in byte 17 rather than clearing it
  // to zero. The getter reads its answer from the cached template.
  EXPECT_EQ(ctx()->zv_leader_template[17], 0x40);
  USB_ZV_GetColumnCorrection(ctx(), &on);
  EXPECT_EQ(on, 0u);
  ASSERT_EQ(USB_ZV_SetColumnCorrection(ctx(), 1), GC_ERR_SUCCESS);
  USB_ZV_GetColumnCorrection(ctx(), &on);
  EXPECT_EQ(on, 1u);
}

// ---- registers ----

TEST_F(UsbZvTest, FpgaRegistersByRequests) {
  ASSERT_EQ(ctx()->handlers.SetReg(ctx(), DAL_UNIT_CAMERA_REG, 0x15, 0xBEEF), GC_ERR_SUCCESS);
  const auto writes = Sent(227);
  ASSERT_EQ(writes.size(), 1u);
  // A register write is three bytes: the register number with bit 0x80 set, then the value with
  // its high byte first. 0x15 | 0x80 is 0x95, and 0xBEEF follows as 0xBE, 0xEF, the opposite order
  // to the mailbox frames.
  EXPECT_EQ(writes[0].data, (std::vector<uint8_t>{0x95, 0xBE, 0xEF}));
  uint32_t value = 0;
  ASSERT_EQ(ctx()->handlers.GetReg(ctx(), DAL_UNIT_CAMERA_REG, 0x15, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xBEEFu);
  const auto selects = Sent(228);
  ASSERT_EQ(selects.size(), 1u);
  // A register read takes two requests: 228 names the register in byte 3, without the 0x80 bit,
  // and 231 then fetches the value.
  EXPECT_EQ(selects[0].data, (std::vector<uint8_t>{0, 0, 0, 0x15, 8, 0, 0, 0}));
  EXPECT_EQ(Sent(231).size(), 1u);

  const size_t before = cam_.responder().commands().size();
  // A write to this unit reports success but sends nothing, while a read from the sensor unit
  // below is refused.
  EXPECT_EQ(ctx()->handlers.SetReg(ctx(), DAL_UNIT_CPU, 3, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.responder().commands().size(), before);
  kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(ctx()->handlers.GetReg(ctx(), DAL_UNIT_SENSOR_I2C, 3, &value),
              GC_ERR_NOT_IMPLEMENTED);
  });
  mcu_.SetWord(0x30, 0x4321);
  ASSERT_EQ(ctx()->handlers.GetReg(ctx(), DAL_UNIT_MCU, 0x30, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x4321u);
  // The same GetReg handler goes through the mailbox for the microcontroller unit: length 2 in
  // bytes 4 and 5, register number in bytes 6 and 7.
  EXPECT_EQ(mcu_.LastRequest(), (std::vector<uint8_t>{0xF2, 0, 0, 0, 2, 0, 0x30, 0}));
}

// A microcontroller whose answer to a fixed-size read comes short: the read
// fails and its output keeps what it held, instead of a value made of the
// bytes that never came. With whole answers the same reads succeed.
TEST_F(UsbZvTest, AShortAnswerToAFixedSizeReadIsRefused) {
  // The status word comes from address 0x40. The values differ from each other and from the 0xAA
  // filling, so a read from the wrong address would be noticed.
  mcu_.SetWord(0x40, 0x1234);
  mcu_.SetWord(0x41, 0x5678);
  mcu_.SetWord(0x30, 0x4321);
  mcu_.SetLeaders({McuPersonality::MakeLeader(4, 64, 32)});
  uint16_t word = 0xAAAA;
  uint32_t value = 0xAAAAAAAA;
  std::vector<uint8_t> leader(128, 0xEE);
  struct Case {
    const char* what;
    // The number of bytes the model is made to answer with: 1 instead of the 2 of a word, or 100
    // instead of the 128 of a template.
    uint32_t short_length;
    std::function<GC_ERROR()> read;
    std::function<bool()> untouched;
    std::function<bool()> whole;
  };
  const Case cases[] = {
      {"status word", 1, [&] { return USB_ZV_ReadMcuStatusWord(ctx(), &word); },
       [&] { return word == 0xAAAA; }, [&] { return word == 0x1234; }},
      {"word 0x41", 1, [&] { return USB_ZV_ReadMcuWord(ctx(), 0x41, &word); },
       [&] { return word == 0xAAAA; }, [&] { return word == 0x5678; }},
      {"microcontroller register", 1,
       [&] { return ctx()->handlers.GetReg(ctx(), DAL_UNIT_MCU, 0x30, &value); },
       [&] { return value == 0xAAAAAAAAu; }, [&] { return value == 0x4321u; }},
      {"template", 100, [&] { return USB_ZV_ReadLDR(ctx(), leader.data()); },
       [&] { return leader == std::vector<uint8_t>(128, 0xEE); },
       [&] { return leader == McuPersonality::MakeLeader(4, 64, 32); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mcu_.SetForcedAnswerLength(c.short_length);
    {
      KvLogQuietScope quiet;
      EXPECT_EQ(c.read(), GC_ERR_IO);
    }
    EXPECT_TRUE(c.untouched());
    mcu_.SetForcedAnswerLength(0);
    EXPECT_EQ(c.read(), GC_ERR_SUCCESS);
    EXPECT_TRUE(c.whole());
    // The whole answer has overwritten the fill values. They are put back because the cases share
    // these variables, and the next one must again be able to see whether its output was touched.
    word = 0xAAAA;
    value = 0xAAAAAAAA;
    std::fill(leader.begin(), leader.end(), 0xEE);
  }
}

TEST_F(UsbZvTest, ReadinessFromRegister4) {
  struct Case {
    uint32_t reg4;
    GC_ERROR code;
  };
  // The camera counts as busy only when bit 0x08 is set while bit 0x80 is clear. With both set,
  // 0x88, or with neither, it is ready.
  for (const Case c : {Case{0x08, GC_ERR_RESOURCE_IN_USE}, Case{0x88, GC_ERR_SUCCESS},
                       Case{0x00, GC_ERR_SUCCESS}}) {
    fpga_.Set(4, c.reg4);
    kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(USB_ZV_GetIsReady(ctx(), 1), c.code); });
  }
  fpga_.Set(4, 0x40);
  ASSERT_EQ(USB_ZV_SetPing(ctx()), GC_ERR_SUCCESS);
  // The ping sets bit 0 and keeps the other bits: 0x40 becomes 0x41.
  EXPECT_EQ(fpga_.Get(4), 0x41u);
}

// ---- leader template ----

TEST(UsbZvLeaderCompare, Byte8DifferenceSkipsBytes9To15) {
  struct Case {
    std::vector<size_t> differ;
    bool equal;
  };
  // A difference in byte 8 excuses bytes 9 to 15 only. A change in byte 9 alone counts, and so
  // does one in byte 16 even when byte 8 differs too.
  const Case cases[] = {{{}, true},       {{8}, true},   {{8, 9, 15}, true},
                        {{9}, false},     {{8, 16}, false}, {{0}, false},
                        {{127}, false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> a = McuPersonality::MakeLeader(4, 10, 10), b = a;
    for (size_t i : c.differ) b[i] ^= 0xFF;
    EXPECT_EQ(USB_ZV_LeadersAgree(a.data(), b.data()), c.equal) << c.differ.size();
  }
}

TEST_F(UsbZvTest, TemplateIsReadUntilTwoReadsAgree) {
  std::vector<uint8_t> a = McuPersonality::MakeLeader(4, 64, 32);
  std::vector<uint8_t> b = a;
  b[9] = 0x99;  // differs from a in byte 9 only
  std::vector<uint8_t> c = b;
  c[8] = 0x01;
  c[10] = 0x77;  // differs from b in byte 8 and 10: equal
  // Reads one and two differ in byte 9 while byte 8 is equal, so they do not agree. Reads two and
  // three differ in byte 8, so byte 10 is not looked at and they agree. The later read is the one
  // handed out.
  mcu_.SetLeaders({a, b, c});
  uint8_t out[128] = {};
  ASSERT_EQ(USB_ZV_ReadLDR(ctx(), out), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu_.leader_reads(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 128), c);

  // These reads all agree with each other but lack the "U3VL" mark, so agreement alone is not
  // enough. The host gives up after 11 reads; the read counter runs on from the 3 above.
  std::vector<uint8_t> no_magic(128, 3);
  mcu_.SetLeaders({no_magic});
  EXPECT_EQ(USB_ZV_ReadLDR(ctx(), out), GC_ERR_TIMEOUT);
  EXPECT_EQ(mcu_.leader_reads(), 3u + 11u);
}

TEST_F(UsbZvTest, PayloadSizeFromTheFormatCode) {
  struct Case {
    uint8_t byte31;
    uint32_t payload;
  };
  // 100 * 60 gives 6000 pixels. Codes 4, 5 and 6 take two bytes a pixel, 0 and 2 take one and a
  // half. 0x11 and 0x21 share the low half-byte but take one and one and a half, so the upper half
  // counts there. Code 3 leaves the payload as it was.
  const Case cases[] = {{4, 2 * 6000}, {5, 2 * 6000}, {6, 2 * 6000}, {0, 9000},
                        {2, 9000},     {0x11, 6000},  {0x21, 9000},  {3, 777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte31));
    std::vector<uint8_t> leader = McuPersonality::MakeLeader(0, 100, 60);
    leader[31] = c.byte31;
    mcu_.SetLeaders({leader});
    // Set anew for each case, so that a payload left alone can be told from one computed by the
    // case before.
    ctx()->payload_size = 777;
    ASSERT_EQ(USB_ZV_UpdatePayloadSize(ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx()->payload_size, c.payload);
  }
}

// A template whose size gives a payload of 4 GiB or more is refused; the
// payload size in force stays, instead of a wrapped 32-bit size.
TEST_F(UsbZvTest, APayloadBeyond32BitsIsRefusedNotWrapped) {
  struct Case {
    uint8_t byte31;
    uint16_t width;
    uint16_t height;
    int32_t result;
    uint32_t payload;
  };
  // The product needs more than 32 bits while it is worked out: 5,000,000,000 cut to 32 bits would
  // be 705,032,704, which looks like a usable size. The last two cases lie just under the limit of
  // 4,294,967,296 and must still be accepted.
  const Case cases[] = {
      {4, 50000, 50000, GC_ERR_INVALID_PARAMETER, 777},   // 5,000,000,000 bytes
      {0, 60000, 50000, GC_ERR_INVALID_PARAMETER, 777},   // 4,500,000,000 bytes
      {0x21, 60000, 50000, GC_ERR_INVALID_PARAMETER, 777},
      {4, 46340, 46340, GC_ERR_SUCCESS, 4294791200u},     // just below 4 GiB
      {0x11, 65535, 65535, GC_ERR_SUCCESS, 4294836225u},  // one byte a pixel
  };
  KvLogQuietScope quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte31));
    SCOPED_TRACE(c.width);
    std::vector<uint8_t> leader = McuPersonality::MakeLeader(0, c.width, c.height);
    leader[31] = c.byte31;
    mcu_.SetLeaders({leader});
    ctx()->payload_size = 777;
    EXPECT_EQ(USB_ZV_UpdatePayloadSize(ctx()), c.result);
    EXPECT_EQ(ctx()->payload_size, c.payload);
  }
}

TEST_F(UsbZvTest, TemplateIsCopiedIntoTheFpga) {
  // The temporary vector lives until the end of this statement, so its data is valid for the copy.
  std::memcpy(ctx()->zv_leader_template, McuPersonality::MakeLeader(4, 0x1234, 8).data(), 128);
  fpga_.ClearWrites();
  ASSERT_EQ(USB_ZV_UpdateLeaderInFPGA(ctx()), GC_ERR_SUCCESS);
  const auto writes = fpga_.writes();
  // The 128 bytes go over as 32 words of four bytes with three writes each: the byte offset to
  // register 11, the low half to 12 and the high half to 13. Write 24 therefore opens word 8 at
  // offset 32, where the width is stored.
  ASSERT_EQ(writes.size(), 96u);
  EXPECT_EQ(writes[0], std::make_pair(11u, 0u));
  EXPECT_EQ(writes[1], std::make_pair(12u, 0x3355u));  // "U3"
  EXPECT_EQ(writes[2], std::make_pair(13u, 0x4C56u));  // "VL"
  EXPECT_EQ(writes[24], std::make_pair(11u, 32u));
  EXPECT_EQ(writes[25], std::make_pair(12u, 0x1234u));
}

TEST_F(UsbZvTest, WithSensorInitDisabledNothingGoesToTheCamera) {
  ctx()->sensor_init_disabled = 1;
  ctx()->sensor_width = 320;
  ctx()->sensor_height = 200;
  const size_t before = cam_.responder().commands().size();
  uint8_t out[128] = {};
  EXPECT_EQ(USB_ZV_ReadLDR(ctx(), out), GC_ERR_SUCCESS);
  EXPECT_EQ(USB_ZV_GP_ReadLDR(ctx(), out), GC_ERR_SUCCESS);
  EXPECT_EQ(USB_ZV_SetMcuBandwidth(ctx(), 5), GC_ERR_SUCCESS);
  EXPECT_EQ(USB_ZV_SetRowCorrection(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(USB_ZV_SetColumnCorrection(ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(ctx()->handlers.Initialize(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.responder().commands().size(), before);
  // The setter answered success but did not cache the 5 either, so the context does not claim a
  // bandwidth the camera never received.
  EXPECT_EQ(ctx()->mcu_bandwidth, 0u);
  // With no camera to ask, Initialize builds the template itself: the mark, size 128 in byte 6,
  // format code 4, and the sensor's width and height from the context at bytes 32 and 36.
  const uint8_t* t = ctx()->zv_leader_template;
  EXPECT_EQ(std::memcmp(t, "U3VL", 4), 0);
  EXPECT_EQ(t[6], 128);
  EXPECT_EQ(t[31] & 0x0F, 4);
  EXPECT_EQ(t[32] | (t[33] << 8), 320);
  EXPECT_EQ(t[36] | (t[37] << 8), 200);
}

TEST_F(UsbZvTest, InitializeReadsTheTemplateFromTheMicrocontroller) {
  mcu_.SetLeaders({McuPersonality::MakeLeader(1, 80, 40)});
  ASSERT_EQ(ctx()->handlers.Initialize(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->zv_leader_template[31], 1);
  EXPECT_EQ(ctx()->leader_size, 128u);
  EXPECT_EQ(ctx()->trailer_size, 32u);
  const auto requests = mcu_.requests();
  // Only the order of the first two commands is fixed here; how many follow is left open.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0][0], 0xE4);
  EXPECT_EQ(requests[1][0], 0xE9);
}

// ---- streaming ----

TEST_F(UsbZvTest, StartAndStopWriteTheStreamRegisters) {
  ctx()->leader_size = 128;
  ctx()->trailer_size = 32;
  ctx()->payload_transfer_size = 0x00100000;
  ctx()->payload_transfer_count = 3;
  ctx()->payload_ftransfer1_size = 0x12345;
  ctx()->payload_ftransfer2_size = 0x400;
  fpga_.Set(2, 0x100);
  fpga_.ClearWrites();
  ASSERT_EQ(ctx()->handlers.DataStreamStartAcquisition(ctx(), 0, 0), GC_ERR_SUCCESS);
  // Values of 32 bits are split over two registers, high half first: 0x12345 goes out as 1 to
  // register 21 and 0x2345 to 20. The control register 2 is written last, when all sizes are in
  // place, and keeps the 0x100 it held: 0x100 | 0x13 is 0x113.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {14, 128}, {15, 32}, {17, 0x10}, {16, 0}, {19, 0}, {18, 3}, {21, 1}, {20, 0x2345},
      {23, 0},   {22, 0x400}, {8, 2}, {2, 0x113}};
  EXPECT_EQ(fpga_.writes(), expected);
  EXPECT_EQ(ctx()->is_grabbing, 1);
  ASSERT_EQ(ctx()->handlers.DataStreamStopAcquisition(ctx(), 0), GC_ERR_SUCCESS);
  // Stopping does not bring the old control value back: of 0x113 only 0x10 remains.
  EXPECT_EQ(fpga_.Get(2), 0x10u);
  EXPECT_EQ(ctx()->is_grabbing, 0);
}

TEST_F(UsbZvTest, CheckTimeoutRestartsOnlyAStalledStreamWithCommittedTransfers) {
  struct Case {
    uint32_t reg10;
    uint32_t committed;
    bool restart;
  };
  // A restart needs register 10 to show 0x200 without 0x100, and at least one committed transfer.
  // Each of the other rows breaks one of these conditions.
  const Case cases[] = {{0x200, 2, true}, {0x300, 2, false}, {0x200, 0, false},
                        {0x100, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.reg10 << " " << c.committed);
    fpga_.Set(10, c.reg10);
    fpga_.Set(2, 0x13);
    fpga_.ClearWrites();
    ctx()->committed_count = c.committed;
    ctx()->frames_incomplete = 0;
    // The command list grows over the cases, so the stop requests are compared with the count
    // before the call.
    const size_t stops = Sent(209).size();
    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(ctx()->handlers.CheckTimeout(ctx()), GC_ERR_SUCCESS);
    });
    if (c.restart) {
      // Register 98 is changed first and restored last, and the control value 0x13 is put back
      // after a pause at 0.
      const std::vector<std::pair<uint32_t, uint32_t>> expected = {
          {98, 0x2000}, {2, 0}, {2, 0x13}, {98, 0xA000}};
      EXPECT_EQ(fpga_.writes(), expected);
      EXPECT_EQ(Sent(209).size(), stops + 1);
      EXPECT_EQ(Sent(208).size(), 1u);
      EXPECT_EQ(ctx()->frames_incomplete, 1u);
    } else {
      EXPECT_TRUE(fpga_.writes().empty());
      EXPECT_EQ(Sent(209).size(), stops);
      EXPECT_EQ(ctx()->frames_incomplete, 0u);
    }
  }
  ctx()->committed_count = 0;
}

// A recovery that fails after parking the stream control at 0 gives the
// camera its control value, register 98 and its streaming back; otherwise
// the next recovery would save the parked 0 and restore it, answering
// success over a stream that never runs again.
TEST_F(UsbZvTest, AFailedRecoveryGivesBackTheStreamControlAndTheNextOneRestores) {
  for (uint16_t failing : {uint16_t{209}, uint16_t{208}}) {
    SCOPED_TRACE(failing == 209 ? "stop streaming refused" : "start streaming refused");
    int failures_left = 1;
    int starts = 0;
    int stops = 0;
    for (uint16_t r : {uint16_t{208}, uint16_t{209}}) {
      // The request code is captured by value because it is a loop variable that is gone when the
      // handler runs. The counters are shared by reference, and only accepted requests are
      // counted.
      cam_.responder().SetHandler(r, [&, r](const UsbCommandResponder::Command&) {
        if (r == failing && failures_left > 0) {
          --failures_left;
          return UsbCommandResponder::Failed();
        }
        (r == 208 ? starts : stops) += 1;
        return UsbCommandResponder::Done();
      });
    }
    fpga_.Set(10, 0x200);
    fpga_.Set(2, 0x13);
    // The value a running stream leaves in this register, set here so that the check after the
    // failure can see it return.
    fpga_.Set(98, 0xA000);
    ctx()->committed_count = 2;
    ctx()->frames_incomplete = 0;
    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_NE(ctx()->handlers.CheckTimeout(ctx()), GC_ERR_SUCCESS);
    });
    EXPECT_EQ(fpga_.Get(2), 0x13u);
    EXPECT_EQ(fpga_.Get(98), 0xA000u);
    // When the start is refused once, the stop has already been accepted, so the recovery must try
    // the start again to even out the counts.
    EXPECT_EQ(starts, stops);  // the camera streams again as before
    // Only a completed recovery counts as an incomplete frame; the failed one adds nothing, and
    // the second call below adds the one.
    EXPECT_EQ(ctx()->frames_incomplete, 0u);

    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      ASSERT_EQ(ctx()->handlers.CheckTimeout(ctx()), GC_ERR_SUCCESS);
    });
    EXPECT_EQ(fpga_.Get(2), 0x13u);
    EXPECT_EQ(fpga_.Get(98), 0xA000u);
    EXPECT_EQ(starts, stops);
    EXPECT_EQ(ctx()->frames_incomplete, 1u);
  }
  ctx()->committed_count = 0;
}

// When the camera refuses the recovery's start request and its second try
// too, its stream stays stopped: the stream no longer counts as grabbing.
TEST_F(UsbZvTest, ARecoveryThatCannotStartTheStreamAgainEndsGrabbing) {
  int starts_refused = 0;
  int stops = 0;
  cam_.responder().SetHandler(208, [&](const UsbCommandResponder::Command&) {
    ++starts_refused;
    return UsbCommandResponder::Failed();
  });
  cam_.responder().SetHandler(209, [&](const UsbCommandResponder::Command&) {
    ++stops;
    return UsbCommandResponder::Done();
  });
  fpga_.Set(10, 0x200);
  fpga_.Set(2, 0x13);
  ctx()->committed_count = 2;
  ctx()->is_grabbing = 1;
  kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_NE(ctx()->handlers.CheckTimeout(ctx()), GC_ERR_SUCCESS);
  });
  EXPECT_EQ(stops, 1);
  // The start of the recovery plus one more try. After that no further start is sent, and the
  // grabbing flag is cleared so that the context matches the stopped camera.
  EXPECT_EQ(starts_refused, 2);
  EXPECT_EQ(ctx()->is_grabbing, 0);
  EXPECT_EQ(ctx()->frames_incomplete, 0u);
  ctx()->committed_count = 0;
}

TEST_F(UsbZvTest, BufferInformationReadsTheFamilyLeader) {
  // Larger than the 128-byte template, because one of the answers, id 1006, is read from byte 128,
  // just behind it.
  std::vector<uint8_t> leader(USB_BLOCK_AREA, 0);
  std::memcpy(leader.data(), McuPersonality::MakeLeader(5, 640, 480).data(), 128);
  leader[40] = 8;
  leader[44] = 4;
  leader[56] = 0x78;
  leader[57] = 0x56;
  leader[122] = 0x22;
  leader[123] = 0x11;
  leader[128] = 0x09;
  ACQ_BUFFER_USB buffer{};
  buffer.leader = leader.data();
  buffer.received_payload = 1234;
  ctx()->frames_delivered = 77;
  ctx()->device_mode_id = 6;
  ctx()->mcu_word_41 = 0x100;
  auto query = [&](uint32_t id, int32_t* type) {
    // Zeroed and 64 bits wide, so an answer that fills only the lower four bytes still compares
    // correctly on a little-endian host.
    uint64_t value = 0;
    size_t size = sizeof(value);
    const GC_ERROR r = ctx()->handlers.GetBufferInfo(ctx(), &buffer, id, type, &value, &size);
    EXPECT_EQ(r, GC_ERR_SUCCESS) << id;
    return value;
  };
  struct Case {
    uint32_t id;
    uint64_t value;
    int32_t type;
  };
  // Ids 10 to 13 come from the leader's size and offset fields, 1003 from bytes 56 and 57, 1036
  // from bytes 122 and 123. Ids 9, 16 and 1001 come from the buffer and the context. Id 1002 is 0
  // here because format code 5 yields nothing from word 0x41.
  const Case cases[] = {
      {9, 1234, INFO_DATATYPE_SIZET},       {10, 640, INFO_DATATYPE_SIZET},
      {11, 480, INFO_DATATYPE_SIZET},       {12, 8, INFO_DATATYPE_SIZET},
      {13, 4, INFO_DATATYPE_SIZET},         {16, 77, INFO_DATATYPE_UINT64},
      {20, 0x80310010, INFO_DATATYPE_UINT32}, {21, 1, INFO_DATATYPE_UINT64},
      {1001, 6, INFO_DATATYPE_UINT32},      {1002, 0, INFO_DATATYPE_UINT32},
      {1003, 0x5678, INFO_DATATYPE_UINT32}, {1005, 0xFFFF, INFO_DATATYPE_UINT32},
      {1006, 9, INFO_DATATYPE_UINT32},      {1035, 7, INFO_DATATYPE_UINT32},
      {1036, 0x1122, INFO_DATATYPE_UINT32},
  };
  for (const Case& c : cases) {
    int32_t type = 0;
    EXPECT_EQ(query(c.id, &type), c.value) << c.id;
    EXPECT_EQ(type, c.type) << c.id;
  }
  int32_t type = 0;
  uint64_t value = 0;
  size_t size = sizeof(value);
  for (uint32_t id : {1004u, 1030u, 1034u, 1041u, 1045u}) {
    EXPECT_EQ(ctx()->handlers.GetBufferInfo(ctx(), &buffer, id, &type, &value, &size),
              GC_ERR_NOT_IMPLEMENTED)
        << id;
  }
  // 1002 scales word 0x41 by the format code.
  leader[31] = 0;
  // With format code 0 the word is divided by 16: 0x100 becomes 0x10.
  EXPECT_EQ(query(1002, &type), 0x10u);
}

// While the host's stream fills a buffer, its leader belongs to the stream:
// the answers that do not come from the leader (the received payload, the
// paddings and the image offset, the frame id, the namespace, the mode id
// and the fixed ones) never read it. Under the address sanitizer a read of
// the leader here ends the program.
TEST_F(UsbZvTest, BufferInformationNotFromTheLeaderLeavesTheLeaderAlone) {
  std::vector<uint8_t> leader(USB_BLOCK_AREA, 0);
  ACQ_BUFFER_USB buffer{};
  buffer.leader = leader.data();
  buffer.received_payload = 99;
  ctx()->frames_delivered = 5;
  ctx()->device_mode_id = 3;
  struct Case {
    uint32_t id;
    uint64_t value;
  };
  const Case cases[] = {{9, 99},  {14, 0},     {15, 0},   {18, 0},     {1038, 0},
                        {16, 5},  {21, 1},     {1001, 3}, {1005, 0xFFFF}, {1035, 7}};
  ASAN_POISON_MEMORY_REGION(leader.data(), leader.size());
  for (const Case& c : cases) {
    int32_t type = 0;
    uint64_t value = 0;
    size_t size = sizeof(value);
    // An EXPECT rather than an ASSERT matters here: leaving the test early would skip the
    // unpoisoning below.
    EXPECT_EQ(ctx()->handlers.GetBufferInfo(ctx(), &buffer, c.id, &type, &value, &size),
              GC_ERR_SUCCESS)
        << c.id;
    EXPECT_EQ(value, c.value) << c.id;
  }
  // Has to happen before the vector is destroyed, because its memory goes back to the allocator
  // and may be used again.
  ASAN_UNPOISON_MEMORY_REGION(leader.data(), leader.size());
}

TEST(UsbZvPixelFormat, ByFormatCodeAndModelGroup) {
  DAL_Context ctx{};
  struct Case {
    uint32_t model;
    uint32_t f;
    uint32_t value;
  };
  // Codes 3 and 7 have no format and give 0. Model 888 shares its value for code 1 with model 902
  // but its value for code 5 with model 800, so the two codes do not divide the models in the same
  // way.
  const Case cases[] = {
      {800, 0, 0x010C0047}, {800, 1, 0x8131000C}, {800, 2, 0x8100100C}, {800, 3, 0},
      {800, 4, 0x01100007}, {800, 5, 0x80310010}, {800, 6, 0x80004010}, {800, 7, 0},
      {888, 1, 0x8132000C}, {888, 5, 0x80310010},  // sensor type 39
      {902, 1, 0x8132000C}, {902, 5, 0x80320010},  // sensor type 34
  };
  for (const Case& c : cases) {
    ctx.attributes.model_id = c.model;
    EXPECT_EQ(USB_ZV_PixelFormat(&ctx, c.f), c.value) << c.model << " F=" << c.f;
  }
}

}  // namespace
