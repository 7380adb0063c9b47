// The family ZW USB back end on the kit's USB device model with the ZW
// camera personality: register access by unit with the FPGA limits, the
// payload layout and the start and stop sequences in the camera's register
// log, the stream information word, and frames with and without leader,
// trailer and magic words, judged by the trailer status.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZW.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/support/fake_hw/zw_personality.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::UsbCommandResponder;
using fakehw::ZwPersonality;
using W = ZwPersonality::Write;
using Bytes = std::vector<uint8_t>;

// Registers are addressed by unit and number. In the CPU unit the register number is itself the
// USB request; in the FPGA unit it travels as the index of requests 227 (write) and 231 (read).
constexpr uint32_t kCpu = DAL_UNIT_CPU;
constexpr uint32_t kFpga = DAL_UNIT_CAMERA_REG;

// Fixture that calls the back end through its handler table, with no client layer above. The
// responder logs the raw commands and the personality logs the register writes they amount to, so
// a test can check either level.
class UsbZwTest : public ::testing::Test {
 protected:
  UsbZwTest() {
    ctx()->attributes.controller_type = USB_ZW_CONTROLLER;
    DAL_USB_ZW_Fill_Handlers(ctx());
    zw_.Attach(&cam_.responder());
  }
  DAL_Context* ctx() { return cam_.ctx(); }
  DAL_Handlers& h() { return cam_.h(); }
  // Returns a copy of the log. Keep it in a named variable before taking references into it, as a
  // reference into the temporary would dangle after the statement.
  std::vector<UsbCommandResponder::Command> Sent() { return cam_.responder().commands(); }

  // Memory first: the camera's close releases transfers into it.
  std::vector<std::unique_ptr<uint8_t[]>> memory_;
  usbtest::UsbTestCamera cam_;
  ZwPersonality zw_;
};

// ---- register access ----

TEST_F(UsbZwTest, FpgaAccessIsLimitedToAddress127AndFourBytes) {
  struct Case {
    uint32_t address;
    uint32_t size;
    GC_ERROR expected;
  };
  // Both limits are tested at the edge and one past it: address 127 passes and 128 fails, four
  // bytes pass and five fail.
  const Case cases[] = {{127, 4, GC_ERR_SUCCESS},
                        {0, 1, GC_ERR_SUCCESS},
                        {128, 4, GC_ERR_INVALID_PARAMETER},
                        {127, 5, GC_ERR_INVALID_PARAMETER},
                        {1000, 1, GC_ERR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << "/" << c.size);
    // The log grows over the loop, so only the difference counts: two commands for an accepted
    // write and read, none for a refused pair, which must fail before anything reaches the bus.
    const size_t before = Sent().size();
    uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    KvLogQuietScope quiet;
    EXPECT_EQ(h().WriteData(ctx(), kFpga, c.address, data, c.size), c.expected);
    // The read lands in the same array the write came from. The later comparison of the logged
    // write with this array therefore also proves that the read returned the bytes written.
    EXPECT_EQ(h().ReadData(ctx(), kFpga, c.address, data, c.size), c.expected);
    const size_t sent = Sent().size() - before;
    EXPECT_EQ(sent, c.expected == GC_ERR_SUCCESS ? 2u : 0u);
    if (c.expected == GC_ERR_SUCCESS) {
      const auto cmds = Sent();
      const auto& write = cmds[cmds.size() - 2];
      EXPECT_EQ(write.request, 227);
      EXPECT_EQ(write.value, 0);
      EXPECT_EQ(write.index, c.address);
      EXPECT_EQ(write.data, Bytes(data, data + c.size));
      EXPECT_EQ(cmds.back().request, 231);
      EXPECT_EQ(cmds.back().index, c.address);
      EXPECT_EQ(cmds.back().data_length, c.size);
    }
  }
  // The first case stored bytes 11 22 33 44, low byte first. The value still stands at the end, so
  // the refused five-byte write to the same address changed nothing.
  EXPECT_EQ(zw_.Get(kFpga, 127), 0x44332211u);
}

TEST_F(UsbZwTest, CpuRegistersAreRequestsAndOtherUnitsAreNotImplemented) {
  // A CPU write sends the register number as the request, 1 as the value field, and the data low
  // byte first, so 0x01020304 goes out as 4, 3, 2, 1.
  ASSERT_EQ(h().SetReg(ctx(), kCpu, 21, 0x01020304), GC_ERR_SUCCESS);
  const auto cmd = Sent().back();
  EXPECT_EQ(cmd.request, 21);
  EXPECT_EQ(cmd.value, 1);
  EXPECT_EQ(cmd.index, 0);
  EXPECT_EQ(cmd.data, (Bytes{4, 3, 2, 1}));
  // The value is put straight into the camera model, so GetReg can only return it by asking the
  // camera.
  zw_.Set(kCpu, 74, 777);
  uint32_t value = 0;
  ASSERT_EQ(h().GetReg(ctx(), kCpu, 74, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 777u);
  // The value field tells the direction of a CPU access: 0 here for a read, 1 above for a write.
  EXPECT_EQ(Sent().back().value, 0);
  zw_.Set(kFpga, 9, 0xCAFE);
  ASSERT_EQ(h().GetReg(ctx(), kFpga, 9, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xCAFEu);

  const size_t before = Sent().size();
  KvLogQuietScope quiet;
  for (uint32_t unit : {2u, 6u, 12u}) {
    EXPECT_EQ(h().SetReg(ctx(), unit, 1, 1), GC_ERR_NOT_IMPLEMENTED) << unit;
    EXPECT_EQ(h().GetReg(ctx(), unit, 1, &value), GC_ERR_NOT_IMPLEMENTED) << unit;
  }
  // An unknown unit is refused on the host; neither its reads nor its writes send a command.
  EXPECT_EQ(Sent().size(), before);
}

// ---- sequences ----

TEST_F(UsbZwTest, StartWritesSizesAndEnablesTheFpgaStepByStep) {
  struct Case {
    uint8_t keep;
  };
  // With keep 0 the start first writes the transfer size to CPU register 74; with keep 1 it leaves
  // that register alone. All other writes are the same.
  for (const Case& c : {Case{0}, Case{1}}) {
    SCOPED_TRACE(static_cast<int>(c.keep));
    // Drops the writes of the pass before, since the whole log is compared below.
    zw_.ClearWrites();
    zw_.Set(kFpga, 7, 0x40);  // a bit of its own that the steps keep
    ctx()->keep_camera_transfer_size = c.keep;
    ctx()->leader_size = 128;
    ctx()->payload_size = 5000;
    ctx()->trailer_size = 128;
    // The counters start above zero so that their reset by the start can be seen.
    ctx()->frames_delivered = 5;
    ctx()->frames_incomplete = 2;
    ASSERT_EQ(h().DataStreamStartAcquisition(ctx(), 0, 0), GC_ERR_SUCCESS);
    std::vector<W> expected;
    if (!c.keep) expected.push_back({kCpu, 74, 1048576});
    // The sizes go to the CPU (67, 65, 73) and again to the FPGA (112 to 114) before CPU register
    // 21 switches streaming on. FPGA register 7 comes last: a plain 1, which replaces whatever it
    // held, then bits 8, 2 and 4 added one at a time, giving 9, 11 and 15.
    const std::vector<W> rest = {{kCpu, 67, 128},   {kCpu, 65, 5000},  {kCpu, 73, 128},
                                 {kCpu, 22, 0},     {kFpga, 112, 128}, {kFpga, 113, 5000},
                                 {kFpga, 114, 128}, {kCpu, 21, 1},     {kFpga, 7, 1},
                                 {kFpga, 7, 9},     {kFpga, 7, 11},    {kFpga, 7, 15}};
    expected.insert(expected.end(), rest.begin(), rest.end());
    // Comparing the full list fixes the order and also rules out extra writes.
    EXPECT_EQ(zw_.writes(), expected);
    EXPECT_EQ(ctx()->is_grabbing, 1);
    EXPECT_EQ(ctx()->frames_delivered, 0u);
    EXPECT_EQ(ctx()->frames_incomplete, 0u);
  }
}

TEST_F(UsbZwTest, StopDisablesInReverseThenResets) {
  // 0x4F is the running state 15 plus a foreign bit 0x40. The stop clears 4, 2 and 8 in turn
  // (0x4B, 0x49, 0x41), the foreign bit surviving until the final plain 1. CPU register 21 is
  // switched off only after that.
  zw_.Set(kFpga, 7, 0x4F);
  ctx()->is_grabbing = 1;
  ASSERT_EQ(h().DataStreamStopAcquisition(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(zw_.writes(), (std::vector<W>{{kFpga, 7, 0x4B},
                                          {kFpga, 7, 0x49},
                                          {kFpga, 7, 0x41},
                                          {kFpga, 7, 1},
                                          {kCpu, 21, 0}}));
  EXPECT_EQ(ctx()->is_grabbing, 0);
}

TEST_F(UsbZwTest, AFailingStartStepStopsTheSequence) {
  // The FPGA write of the leader size (the sixth command) fails.
  for (int i = 0; i < 5; ++i) cam_.responder().Script({UsbCommandResponder::Done()});
  // The five successes cover CPU registers 74, 67, 65, 73 and 22, so this failure falls on FPGA
  // register 112. The count depends on register 74 being written, that is, on
  // keep_camera_transfer_size being 0.
  cam_.responder().Script({UsbCommandResponder::Failed()});
  KvLogQuietScope quiet;
  EXPECT_NE(h().DataStreamStartAcquisition(ctx(), 0, 0), GC_ERR_SUCCESS);
  // Nothing follows the failed command: the start neither goes on nor sends any undo writes.
  EXPECT_EQ(Sent().size(), 6u);
  EXPECT_EQ(ctx()->is_grabbing, 0);
}

// A stream restart that cannot switch the camera on again leaves it
// streaming no more: the stream no longer counts as grabbing.
TEST_F(UsbZwTest, ARestartThatCannotSwitchTheCameraOnAgainEndsGrabbing) {
  // A restart that works comes first, to show that it leaves the grabbing flag set and that the
  // later 0 comes from the failure.
  ctx()->is_grabbing = 1;
  ASSERT_EQ(DAL_USB_ZW_RestartStream(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->is_grabbing, 1);

  // CPU register 21 takes the switch-off (0) and refuses the switch-on (1).
  cam_.responder().SetHandler(21, [](const UsbCommandResponder::Command& c) {
    // The register value arrives low byte first, so byte 0 tells on from off. The test for empty
    // data must come before the indexing.
    return !c.data.empty() && c.data[0] == 1 ? UsbCommandResponder::Failed()
                                             : UsbCommandResponder::Done();
  });
  KvLogQuietScope quiet;
  EXPECT_NE(DAL_USB_ZW_RestartStream(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->is_grabbing, 0);
}

TEST_F(UsbZwTest, InitializeStopsTheCameraThenWritesRegister18) {
  ASSERT_EQ(h().Initialize(ctx()), GC_ERR_SUCCESS);
  const auto writes = zw_.writes();
  ASSERT_FALSE(writes.empty());
  // Only the last two writes are pinned down: streaming off through register 21, then 1 to
  // register 18. Earlier writes may vary.
  EXPECT_EQ(writes.back(), (W{kCpu, 18, 1}));
  EXPECT_EQ(writes[writes.size() - 2], (W{kCpu, 21, 0}));
  EXPECT_EQ(ctx()->maximum_leader_size, 1024u);
  EXPECT_EQ(ctx()->maximum_trailer_size, 1024u);
  // The endpoint must be the same in the transport's device record and in the context.
  EXPECT_EQ(cam_.record().streaming_in_endpoint, 0x81);
  EXPECT_EQ(ctx()->usb_streaming_endpoint, 0x81);
}

TEST_F(UsbZwTest, ImageSizeFeedsThePayloadUnlessOverridden) {
  ASSERT_EQ(h().SetActualImageSize(ctx(), 640 * 480), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->actual_image_size, 640 * 480);
  EXPECT_EQ(ctx()->usb_image_size, 640u * 480u);
  // With this flag set, usb_image_size belongs to the caller: it stays 4096 while
  // actual_image_size still follows the call.
  ctx()->custom_payload_size = 1;
  ctx()->usb_image_size = 4096;
  ASSERT_EQ(h().SetActualImageSize(ctx(), 1000), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->actual_image_size, 1000);
  EXPECT_EQ(ctx()->usb_image_size, 4096u);
}

TEST_F(UsbZwTest, AnnounceWritesTheLayoutRegisters) {
  // Two full transfers of 1048576 bytes leave 1000 bytes over, which are rounded up to 1024.
  // Register 64 therefore gets 2098176, 69 the count 2, 70 the 1024 left over and 71 a 0, as no
  // second remainder is needed.
  ASSERT_EQ(h().SetActualImageSize(ctx(), 2 * 1048576 + 1000), GC_ERR_SUCCESS);
  memory_.push_back(std::make_unique<uint8_t[]>(3 * 1048576));
  BUFFER_HANDLE b = nullptr;
  ASSERT_EQ(h().AnnounceBuffer(ctx(), memory_.back().get(), 3 * 1048576, nullptr, &b),
            GC_ERR_SUCCESS);
  EXPECT_EQ(zw_.writes(), (std::vector<W>{{kCpu, 64, 2 * 1048576 + 1024},
                                          {kCpu, 66, 1024},
                                          {kCpu, 68, 1048576},
                                          {kCpu, 69, 2},
                                          {kCpu, 70, 1024},
                                          {kCpu, 71, 0},
                                          {kCpu, 72, 1024}}));
}

TEST_F(UsbZwTest, StreamInformation1007ReadsFpgaRegister63) {
  zw_.SetStreamInfo(0x1234);
  uint32_t value = 0;
  int32_t type = 0;
  size_t size = sizeof(value);
  ASSERT_EQ(h().DataStreamGetInfo(ctx(), 1007, &type, &value, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(type, INFO_DATATYPE_UINT32);
  // The query is more than a read: it also writes 2 to register 63, and that is its only write.
  EXPECT_EQ(zw_.writes(), (std::vector<W>{{kFpga, 63, 2}}));
  // Others go to the generic stream information.
  uint8_t grabbing = 9;
  // The answer is a single byte, so the size must be set again. The 9 put there before shows that
  // the 0 was really written.
  size = 1;
  ASSERT_EQ(h().DataStreamGetInfo(ctx(), 8, &type, &grabbing, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(grabbing, 0);
}

// ---- frames ----

class UsbZwFrames : public UsbZwTest {
 protected:
  // Streaming as the family's open leaves it, with one buffer queued.
  BUFFER_HANDLE Stream(uint32_t payload) {
    // The image size must be set before the announce, which derives the transfer layout from it.
    // The checks in this helper are EXPECT because gtest's ASSERT macros need a function returning
    // void.
    EXPECT_EQ(h().SetActualImageSize(ctx(), static_cast<int32_t>(payload)), GC_ERR_SUCCESS);
    DS_HANDLE stream = nullptr;
    EXPECT_EQ(GC_ERR_SUCCESS, h().DevOpenDataStream(ctx(), "Stream0", &stream));
    EVENT_HANDLE event = nullptr;
    EXPECT_EQ(GC_ERR_SUCCESS, h().RegisterEvent(ctx(), 1, &event));
    // The 1024 spare bytes leave room for the rounding up of the last payload transfer.
    memory_.push_back(std::make_unique<uint8_t[]>(payload + 1024));
    BUFFER_HANDLE b = nullptr;
    EXPECT_EQ(h().AnnounceBuffer(ctx(), memory_.back().get(), payload + 1024, nullptr, &b),
              GC_ERR_SUCCESS);
    EXPECT_EQ(h().QueueBuffer(ctx(), b), GC_ERR_SUCCESS);
    cam_.StartEvents();
    EXPECT_EQ(h().DataStreamStartAcquisition(ctx(), 0, 0), GC_ERR_SUCCESS);
    return b;
  }
  uint8_t Incomplete(BUFFER_HANDLE b) {
    uint8_t value = 0;
    int32_t type = 0;
    size_t size = 1;
    EXPECT_EQ(GC_ERR_SUCCESS, h().GetBufferInfo(ctx(), b, 7, &type, &value, &size));
    return value;
  }
  // Takes the finished buffer straight from the device's output queue, or null if there is none.
  // The lock is needed because completing frames add to the same queue.
  BUFFER_HANDLE PopOutput() {
    DAL_COMMON_Device* dev = ctx()->device_ctx;
    DAL_COMMON_Device_Lock(dev);
    DAL_COMMON_Buffer* b = DAL_BufferList_PopFront(&dev->output_queue);
    DAL_COMMON_Device_Unlock(dev);
    return b;
  }
  // Reads the stream's running count of incomplete frames, which grows over the whole test rather
  // than per frame.
  uint32_t Incompletes() {
    uint32_t value = 0;
    int32_t type = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(GC_ERR_SUCCESS, h().DataStreamGetInfo(ctx(), 1002, &type, &value, &size));
    return value;
  }
};

TEST_F(UsbZwFrames, TrailerStatusDecidesCompleteness) {
  struct Case {
    uint16_t status;
    uint8_t incomplete;
  };
  // A nonzero status alone does not make a frame incomplete: 0xA100 and 0xA101 do, 0xA102 does
  // not. The count thus runs 0, 1, 2, 2.
  const Case cases[] = {{0x0000, 0}, {0xA101, 1}, {0xA100, 1}, {0xA102, 0}};
  // The one buffer goes round through all cases, so each pass must queue it again before the next
  // frame is sent.
  BUFFER_HANDLE b = Stream(4096);
  uint32_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ZwPersonality::Frame f;
    f.payload_size = 4096;
    f.status = c.status;
    ASSERT_TRUE(zw_.SendFrame(&cam_.bus(), cam_.device(), f));
    ASSERT_EQ(h().WaitForEvent(ctx(), 2000), GC_ERR_SUCCESS);
    ASSERT_EQ(PopOutput(), b);
    // Every payload byte arrived either way.
    EXPECT_EQ(static_cast<ACQ_BUFFER_USB*>(b)->received_payload, 4096u);
    EXPECT_EQ(Incomplete(b), c.incomplete);
    counted += c.incomplete;
    EXPECT_EQ(Incompletes(), counted);
    ASSERT_EQ(h().QueueBuffer(ctx(), b), GC_ERR_SUCCESS);
  }
}

// A trailer too short to reach its status word says nothing of the frame;
// the trailer block past it still holds the status of the frame before,
// which must not decide: the frame is judged as one without trailer
// (complete).
TEST_F(UsbZwFrames, ATrailerWithoutItsStatusWordIsNotJudgedByTheFrameBefore) {
  BUFFER_HANDLE b = Stream(4096);
  uint32_t counted = 0;
  for (uint16_t earlier : {uint16_t{0xA100}, uint16_t{0xA101}, uint16_t{0x0000}}) {
    SCOPED_TRACE(earlier);
    ZwPersonality::Frame whole;
    whole.payload_size = 4096;
    whole.status = earlier;
    ASSERT_TRUE(zw_.SendFrame(&cam_.bus(), cam_.device(), whole));
    ASSERT_EQ(h().WaitForEvent(ctx(), 2000), GC_ERR_SUCCESS);
    ASSERT_EQ(PopOutput(), b);
    // Nonzero is a sufficient test only for the values in this list; a status such as 0xA102 would
    // count as complete.
    EXPECT_EQ(Incomplete(b), earlier != 0 ? 1 : 0);
    counted += earlier != 0;
    ASSERT_EQ(h().QueueBuffer(ctx(), b), GC_ERR_SUCCESS);

    ZwPersonality::Frame cut = whole;
    // The status word takes bytes 16 and 17 of the trailer, so 17 bytes end in the middle of it.
    cut.trailer_size = 17;  // one byte of the status word
    ASSERT_TRUE(zw_.SendFrame(&cam_.bus(), cam_.device(), cut));
    ASSERT_EQ(h().WaitForEvent(ctx(), 2000), GC_ERR_SUCCESS);
    ASSERT_EQ(PopOutput(), b);
    EXPECT_EQ(static_cast<ACQ_BUFFER_USB*>(b)->received_payload, 4096u);
    EXPECT_EQ(Incomplete(b), 0);
    // The cut frame adds nothing to the count, even right after a frame that did.
    EXPECT_EQ(Incompletes(), counted);
    ASSERT_EQ(h().QueueBuffer(ctx(), b), GC_ERR_SUCCESS);
  }
}

TEST_F(UsbZwFrames, WithoutLeaderAFrameCompletesOnItsTrailer) {
  // The flag makes the leader size of 0 stand as a chosen value. Both must be set before Stream,
  // which announces the buffer and starts the camera with them.
  ctx()->custom_leader_size = 1;
  ctx()->leader_size = 0;
  BUFFER_HANDLE b = Stream(3000);
  EXPECT_EQ(ctx()->maximum_leader_size, 0u);
  for (int frame = 0; frame < 3; ++frame) {
    ZwPersonality::Frame f;
    f.payload_size = 3000;
    f.leader = false;
    ASSERT_TRUE(zw_.SendFrame(&cam_.bus(), cam_.device(), f)) << frame;
    ASSERT_EQ(h().WaitForEvent(ctx(), 2000), GC_ERR_SUCCESS) << frame;
    ASSERT_EQ(PopOutput(), b);
    EXPECT_EQ(Incomplete(b), 0);
    // The count starts again with each frame.
    EXPECT_EQ(static_cast<ACQ_BUFFER_USB*>(b)->received_payload, 3000u);
    ASSERT_EQ(h().QueueBuffer(ctx(), b), GC_ERR_SUCCESS);
  }
}

TEST_F(UsbZwFrames, IgnoringMagicAFrameWithoutTrailerCompletesOnItsLastBlock) {
  // With neither a trailer nor magic words to recognise, only the position of the last payload
  // block can end the frame. These settings too must be in place before Stream.
  ctx()->ignore_marker_magic = 1;
  ctx()->custom_trailer_size = 1;
  ctx()->trailer_size = 0;
  BUFFER_HANDLE b = Stream(2048);
  EXPECT_EQ(ctx()->maximum_trailer_size, 0u);
  ZwPersonality::Frame f;
  f.payload_size = 2048;
  f.trailer = false;
  f.magic = false;
  ASSERT_TRUE(zw_.SendFrame(&cam_.bus(), cam_.device(), f));
  ASSERT_EQ(h().WaitForEvent(ctx(), 2000), GC_ERR_SUCCESS);
  ASSERT_EQ(PopOutput(), b);
  EXPECT_EQ(Incomplete(b), 0);
  EXPECT_EQ(static_cast<ACQ_BUFFER_USB*>(b)->received_payload, 2048u);
}

TEST_F(UsbZwFrames, BlocksWithoutMagicAreRefusedUnlessIgnored) {
  BUFFER_HANDLE b = Stream(1024);
  ZwPersonality::Frame f;
  f.payload_size = 1024;
  f.magic = false;
  // The send itself succeeds, so the timeout below means that the host refused the blocks, not
  // that none arrived.
  ASSERT_TRUE(zw_.SendFrame(&cam_.bus(), cam_.device(), f));
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(h().WaitForEvent(ctx(), 200), GC_ERR_TIMEOUT);
  }
  EXPECT_EQ(PopOutput(), nullptr);
  (void)b;
}

// The camera sends frames only between the back end's start and stop, laid
// out as the start told its formatter (leader, payload in pieces of the
// camera transfer size, trailer), its leader carrying the header words the
// host set.
TEST_F(UsbZwFrames, TheCameraStreamsTheStartsLayoutUntilTheStop) {
  constexpr uint32_t kPayload = 1048576 + 5000;  // two pieces of CPU 74
  EXPECT_FALSE(zw_.SendStreamFrame(&cam_.bus(), cam_.device())) << "before the start";
  struct Word {
    uint32_t word, value;
  };
  // Register 36 selects the header word and 37 takes its value, so each pair must be written in
  // this order. The size 1000 by 1105 does not match the payload, which shows that the values
  // reported later come from the leader.
  for (const Word& w : {Word{7, 0x01080001}, Word{8, 1000}, Word{9, 1105}}) {
    ASSERT_EQ(h().SetReg(ctx(), kFpga, 36, w.word), GC_ERR_SUCCESS);
    ASSERT_EQ(h().SetReg(ctx(), kFpga, 37, w.value), GC_ERR_SUCCESS);
  }
  BUFFER_HANDLE b = Stream(kPayload);
  ASSERT_TRUE(zw_.Streaming());
  ASSERT_TRUE(zw_.SendStreamFrame(&cam_.bus(), cam_.device()));
  ASSERT_EQ(h().WaitForEvent(ctx(), 2000), GC_ERR_SUCCESS);
  ASSERT_EQ(PopOutput(), b);
  EXPECT_EQ(Incomplete(b), 0);
  EXPECT_EQ(static_cast<ACQ_BUFFER_USB*>(b)->received_payload, kPayload);
  // The payload of block 1 runs on across the pieces.
  const uint8_t* data = memory_.back().get();
  // Checks both ends of the payload and both sides of the seam between the pieces. The pattern is
  // 13 + k cut to a byte: 12 at k = 1048575 and 13 at 1048576, so a lost or repeated byte would
  // show.
  for (uint32_t k : {0u, 1048575u, 1048576u, kPayload - 1}) {
    EXPECT_EQ(data[k], static_cast<uint8_t>(13 + k)) << k;
  }
  struct Info {
    uint32_t id;
    uint64_t value;
  };
  for (const Info& i : {Info{10, 1000}, Info{11, 1105}, Info{20, 0x01080001}}) {
    // Starts at zero and is 64 bits wide, so that a narrower answer still compares correctly on a
    // little-endian host.
    uint64_t value = 0;
    int32_t type = 0;
    size_t size = sizeof(value);
    ASSERT_EQ(GC_ERR_SUCCESS, h().GetBufferInfo(ctx(), b, i.id, &type, &value, &size)) << i.id;
    EXPECT_EQ(value, i.value) << i.id;
  }

  // Queues the buffer again so that the stop has waiting transfers to withdraw; none may be left
  // on the streaming endpoint afterwards.
  ASSERT_EQ(h().QueueBuffer(ctx(), b), GC_ERR_SUCCESS);
  ASSERT_EQ(h().DataStreamStopAcquisition(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_FALSE(zw_.Streaming());
  EXPECT_FALSE(zw_.SendStreamFrame(&cam_.bus(), cam_.device())) << "after the stop";
  EXPECT_EQ(cam_.device()->queued_in(ZwPersonality::kStreamIn), 0u);
}

TEST(UsbZwLayout, LastSubTransferCountsOnlyTheBlocksThatExist) {
  struct Case {
    uint32_t count, final1, final2, leader, trailer;
    uint32_t last;
  };
  // The result is the zero-based index of the last block. A leader, two full transfers, one
  // remainder and a trailer make five blocks, hence 4; leaving out the leader or the trailer gives
  // 3, and two bare transfers give 1.
  const Case cases[] = {{2, 1024, 0, 1024, 1024, 4}, {2, 1024, 0, 0, 1024, 3},
                        {2, 1024, 0, 1024, 0, 3},    {2, 0, 0, 0, 0, 1},
                        {0, 4096, 0, 1024, 1024, 2}, {1, 1, 1, 1, 1, 4}};
  for (const Case& c : cases) {
    // The zeroed context needs no device, since the result follows from these five fields alone.
    DAL_Context ctx{};
    ctx.payload_transfer_count = c.count;
    ctx.payload_ftransfer1_size = c.final1;
    ctx.payload_ftransfer2_size = c.final2;
    ctx.maximum_leader_size = c.leader;
    ctx.maximum_trailer_size = c.trailer;
    EXPECT_EQ(DAL_USB_ZW_LastSubTransfer(&ctx), c.last);
  }
}

}  // namespace
