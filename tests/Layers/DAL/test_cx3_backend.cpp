// The CX3 bridge back end on the kit's USB device model with the CX3
// personality, its operations called directly: the unit encodings with the
// sensor-register cache, Initialize, the payload layout and the transport
// ring, the frame-start tests per sensor type, the frame end, the copy into
// the caller's buffer with the metadata block in the image, start and stop.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "USB30/UsbBackend.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::Cx3Camera;
using fakehw::Cx3Personality;
using fakehw::UsbCommandResponder;
using Bytes = std::vector<uint8_t>;

bool Contains(const std::vector<uint16_t>& list, uint16_t value) {
  for (uint16_t v : list) {
    if (v == value) return true;
  }
  return false;
}

// A buffer announced on the camera, with its own memory.
struct Announced {
  std::unique_ptr<uint8_t[]> memory;
  ACQ_BUFFER_USB* buffer = nullptr;
};

// Announces through the handler table and hands back the driver's own buffer record, so tests can
// look at its leader and trailer. The failure check is an EXPECT because a gtest ASSERT can only
// be used in a function returning void.
Announced Announce(Cx3Camera& cam, size_t size) {
  Announced a;
  a.memory = std::make_unique<uint8_t[]>(size);
  BUFFER_HANDLE h = nullptr;
  EXPECT_EQ(GC_ERR_SUCCESS,
            cam.ctx()->handlers.AnnounceBuffer(cam.ctx(), a.memory.get(), size, nullptr, &h));
  a.buffer = static_cast<ACQ_BUFFER_USB*>(h);
  return a;
}

// Fills ring entry i as if its transfer had brought these bytes.
void FillEntry(USB_CX3_Device* d, uint32_t i, const Bytes& bytes) {
  // Guards the copy into the ring. A failed ASSERT returns from this helper only; the calling test
  // goes on.
  ASSERT_LE(bytes.size(), d->ring[i].size);
  std::memcpy(d->ring[i].data, bytes.data(), bytes.size());
  // The received count, not the entry size, tells the frame-start tests how far they may read, so
  // it has to follow every change of the data.
  d->ring[i].received = static_cast<uint32_t>(bytes.size());
}

// Builds a zeroed entry with one word in host byte order: on a little-endian host 0x0055AA0A lies
// in memory as 0A AA 55 00. The caller keeps at + 4 within size; nothing here checks it.
Bytes WordAt(size_t size, size_t at, uint32_t word) {
  Bytes b(size, 0);
  std::memcpy(b.data() + at, &word, 4);
  return b;
}

// These readers use memcpy because the fields they fetch sit at arbitrary byte offsets, where a
// cast pointer could be misaligned.
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// ---- Initialize and the unit encodings ----

TEST(Cx3Initialize, CreatesTheCacheReadsTheSpeedAndSetsTheBridgeEndpoints) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  EXPECT_EQ(1, ctx->sensor_regs_cache.is_initialized);
  EXPECT_EQ(65536u, ctx->sensor_regs_cache.size);
  EXPECT_EQ(2, ctx->cx3_usb_speed);
  // The transfer size that the later layout and ring figures are worked out from.
  EXPECT_EQ(1032192u, ctx->configured_transfer_size);
  EXPECT_EQ(0x81, ctx->usb_streaming_endpoint);
  ASSERT_TRUE(Contains(cam.Requests(), CX3_REQUEST_USB_SPEED));
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.DeInitialize(ctx));
  EXPECT_EQ(0, ctx->sensor_regs_cache.is_initialized) << "DeInitialize releases the cache";
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.DeInitialize(ctx)) << "a second one finds none";
}

TEST(Cx3Units, WriteDataEncodesEachUnit) {
  // unit, address, data, swap and width are the input; request, value, index and sent are what the
  // bridge must receive.
  struct Case {
    const char* what;
    uint32_t unit, address;
    Bytes data;
    uint8_t swap;
    uint32_t width;
    uint16_t request, value, index;
    Bytes sent;
  };
  // For unit 6 the value joins the device address and the format set below: 0x34 and 2 give
  // 0x3402, and the register address goes into the index. Unit 8 sends 0x92 in the high byte
  // although the context still says 0x34, so its address does not come from the sensor set-up. The
  // width decides how many of the four bytes offered are sent.
  const Case cases[] = {
      {"CPU: the address is the request", 1, 89, {1, 2, 3, 4}, 0, 1, 89, 0, 0, {1, 2, 3, 4}},
      {"sensor, width 1", 6, 0x3000, {0x11, 0x22, 0x33, 0x44}, 0, 1, 180, 0x3402, 0x3000, {0x11}},
      {"sensor, width 2", 6, 0x3002, {0x11, 0x22, 0x33, 0x44}, 0, 2, 180, 0x3402, 0x3002,
       {0x11, 0x22}},
      {"sensor, width 2 swapped", 6, 0x3004, {0x11, 0x22, 0x33, 0x44}, 1, 2, 180, 0x3402, 0x3004,
       {0x22, 0x11}},
      {"second device: MSB first", 8, 0x0010, {0x34, 0x12}, 0, 1, 180, 0x9202, 0x0010,
       {0x12, 0x34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cx3Camera cam(59);
    DAL_Context* ctx = cam.ctx();
    ctx->cx3_sensor_device_address = 0x34;
    ctx->cx3_sensor_format = 2;
    ctx->cx3_sensor_data_width = c.width;
    ctx->cx3_sensor_byte_swap = c.swap;
    // Opening the camera has already sent commands, so only the growth from here belongs to the
    // case: one write must give exactly one command.
    const size_t before = cam.responder().commands().size();
    ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, c.unit, c.address, c.data.data(),
                                                       static_cast<uint32_t>(c.data.size())));
    const auto sent = cam.responder().commands();
    ASSERT_EQ(before + 1, sent.size());
    EXPECT_EQ(c.request, sent.back().request);
    EXPECT_EQ(c.value, sent.back().value);
    EXPECT_EQ(c.index, sent.back().index);
    EXPECT_EQ(c.sent, sent.back().data);
  }
}

TEST(Cx3Units, PreparedTransferUsesTheSetUpAndOtherUnitsAreRefused) {
  Cx3Camera cam(32);
  DAL_Context* ctx = cam.ctx();
  // Unit 14 takes everything from these fields; the call itself passes address 0, no data and
  // length 0.
  ctx->cx3_i2c_device_address = 0x50;
  ctx->cx3_i2c_format = 1;
  ctx->cx3_i2c_register = 0x0102;
  ctx->cx3_i2c_length = 3;
  ctx->cx3_i2c_data[0] = 7;
  ctx->cx3_i2c_data[1] = 8;
  ctx->cx3_i2c_data[2] = 9;
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 14, 0, nullptr, 0));
  EXPECT_EQ((Bytes{7, 8, 9}), cam.bridge().I2c(0x50, 0x0102));
  cam.bridge().SetI2c(0x50, 0x0102, {0xA1, 0xA2, 0xA3});
  // Cleared so that the 0xA1 and 0xA3 found afterwards can only have come from the read, not from
  // the bytes written before.
  std::memset(ctx->cx3_i2c_data, 0, sizeof(ctx->cx3_i2c_data));
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_ReadData(ctx, 14, 0, nullptr, 0));
  EXPECT_EQ(0xA1, ctx->cx3_i2c_data[0]);
  EXPECT_EQ(0xA3, ctx->cx3_i2c_data[2]);
  uint32_t v = 0;
  // Units are refused per direction: 4 is tried as a write and 2 as a read. A null context is
  // reported as a bad parameter instead.
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, DAL_USB_ZA_CX3_WriteData(ctx, 4, 1, &v, 4));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, DAL_USB_ZA_CX3_ReadData(ctx, 2, 1, &v, 4));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, DAL_USB_ZA_CX3_WriteData(nullptr, 1, 1, &v, 4));
}

TEST(Cx3Units, ReadDataDecodesEachUnit) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  ctx->cx3_sensor_device_address = 0x34;
  ctx->cx3_sensor_format = 2;
  ctx->cx3_sensor_data_width = 2;
  ctx->cx3_sensor_byte_swap = 1;
  // The sensor sends 0x12 first. Stored unswapped on a little-endian host the pair would read
  // 0x3412; the swap set above makes it 0x1234.
  cam.bridge().SetI2c(0x34, 0x3008, {0x12, 0x34});
  uint16_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_ReadData(ctx, 6, 0x3008, &word, 2));
  EXPECT_EQ(0x1234, word) << "the swapped pair as a host value";
  cam.bridge().SetI2c(0x92, 0x0010, {0xAB, 0xCD});
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_ReadData(ctx, 8, 0x0010, &word, 2));
  EXPECT_EQ(0xABCD, word) << "most significant byte first";
  cam.bridge().SetValue(192, 0x0142);
  uint32_t version = 0;
  // The register path reaches the same unit code: with unit 1 the address 192 is itself the
  // request number.
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, 1, 192, &version));
  EXPECT_EQ(0x0142u, version);
}

TEST(Cx3Units, CachedSensorWriteOfTheSameValueSendsNothing) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  ctx->cx3_sensor_device_address = 0x1A;
  ctx->cx3_sensor_data_width = 1;
  // Counts the sensor write requests seen by the bridge since it was opened, so the figures
  // expected below are running totals.
  auto writes = [&] { return cam.bridge().WritesOf(180).size(); };
  // Off (the zeroed mode): every write goes out.
  uint32_t value = 0x55;
  // A length of four bytes is what takes the cached path. With a data width of 1 only the first
  // byte travels, but the length given still decides about the cache.
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  EXPECT_EQ(2u, writes());
  ASSERT_EQ(GC_ERR_SUCCESS, SRVC_SetMode(&ctx->sensor_regs_cache, SRVC_MODE_ACTIVE));
  // Off mode recorded nothing: the first active write goes out and is cached.
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  EXPECT_EQ(3u, writes());
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  EXPECT_EQ(3u, writes()) << "already cached";
  // A changed value has to go out and replace the cached one; 0x56 is what the cache holds from
  // here on.
  value = 0x56;
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  EXPECT_EQ(4u, writes());
  // Two-byte writes bypass the cache.
  uint16_t small = 0x56;
  // The value equals the cached 0x56, so the extra request can only come from the length of two,
  // not from a changed value.
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &small, 2));
  EXPECT_EQ(5u, writes());
  // An address past the cache is the cache's refusal.
  EXPECT_EQ(GC_ERR_ERROR, DAL_USB_ZA_CX3_WriteData(ctx, 6, 70000, &value, 4));
  EXPECT_EQ(5u, writes());
  // Sensor initialisation disabled: nothing, and success.
  ctx->sensor_init_disabled = 1;
  // 0x99 is not in the cache, so it is the disable flag and not a cache hit that keeps this write
  // off the bus.
  value = 0x99;
  EXPECT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  EXPECT_EQ(5u, writes());
}

// The cache may keep a value only once the sensor has taken it. If a failed write stayed recorded,
// the retry with the same value would be swallowed and the sensor would keep its old setting.
TEST(Cx3Units, ACachedSensorWriteThatFailedIsSentAgain) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  ctx->cx3_sensor_device_address = 0x1A;
  ctx->cx3_sensor_data_width = 1;
  auto writes = [&] { return cam.bridge().WritesOf(180).size(); };
  // The cache must be active here: in off mode every write goes out, and the retry would prove
  // nothing.
  ASSERT_EQ(GC_ERR_SUCCESS, SRVC_SetMode(&ctx->sensor_regs_cache, SRVC_MODE_ACTIVE));
  uint32_t value = 0x55;
  cam.bridge().FailRequest(180);
  {
    KvLogQuietScope quiet;
    EXPECT_NE(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  }
  // The base is taken after the failure, so the test does not depend on whether the bridge lists
  // the failed request among its writes.
  const size_t after_failure = writes();
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  EXPECT_EQ(after_failure + 1, writes()) << "the retry reaches the sensor";
  ASSERT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_CX3_WriteData(ctx, 6, 0x3010, &value, 4));
  EXPECT_EQ(after_failure + 1, writes()) << "now cached";
}

// ---- layout and ring ----

TEST(Cx3Ring, ThreeMebibytePayloadGivesFourTransfersAndTheRing130Entries) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  // 3 MiB is 3,145,728 bytes. Three transfers of 1,032,192 carry 3,096,576, which leaves 49,152
  // bytes for a fourth.
  ctx->payload_size = 3 * 1024 * 1024;
  Bytes tiny(16);
  BUFFER_HANDLE h = nullptr;
  // A refused announce must not leave a ring behind, since the ring is released by the revoke of
  // an announced buffer.
  EXPECT_EQ(GC_ERR_BUFFER_TOO_SMALL,
            ctx->handlers.AnnounceBuffer(ctx, tiny.data(), tiny.size(), nullptr, &h));
  EXPECT_EQ(nullptr, cam.dev()->ring) << "no ring for a refused buffer";

  Announced a = Announce(cam, ctx->payload_size);
  ASSERT_NE(nullptr, a.buffer);
  EXPECT_EQ(4u, ctx->payload_transfer_count);
  EXPECT_EQ(1032192u, ctx->payload_transfer_size);
  EXPECT_EQ(3145728u, ctx->required_payload_size) << "no 1024-byte alignment";
  // 128 MiB divided by 1,032,192 is 130.03, rounded down to 130 entries. The figure follows from
  // the transfer size and not from the payload.
  EXPECT_EQ(130u, cam.dev()->ring_size);
  const int transfers = cam.bus().counts().live_transfers;
  EXPECT_EQ(130, transfers);
  Announced b = Announce(cam, ctx->payload_size);
  EXPECT_EQ(130, cam.bus().counts().live_transfers) << "one ring for all buffers";

  // The ring is shared: the first accepted announce creates it and the revoke of the last buffer
  // frees it, together with its transfers.
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.RevokeBuffer(ctx, a.buffer, nullptr, nullptr));
  EXPECT_NE(nullptr, cam.dev()->ring) << "kept while a buffer is announced";
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.RevokeBuffer(ctx, b.buffer, nullptr, nullptr));
  EXPECT_EQ(nullptr, cam.dev()->ring);
  EXPECT_EQ(0, cam.bus().counts().live_transfers);
}

TEST(Cx3Ring, QueueCommitsUpToTheDataLimitAndFlushCancelsTheRing) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  ctx->payload_size = 8192;
  Announced a = Announce(cam, 8192);
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.QueueBuffer(ctx, a.buffer));
  // 46 MiB of 1,032,192-byte entries.
  const uint32_t in_flight = 48234496u / 1032192u;
  // The division rounds down to 46. A 47th entry would bring the total to 48,513,024 bytes, past
  // the limit.
  EXPECT_EQ(in_flight, ctx->committed_count);
  EXPECT_EQ(in_flight, cam.bus().pending_on(cam.bus().devices()[0].get(), 0x81));
  // The ring starts at entry 0, so after 46 submissions the next entry to submit is 46.
  EXPECT_EQ(in_flight, cam.dev()->commit_index);
  // Events run only around the flush, so the counts checked above are taken before any completion
  // can change them.
  cam.StartEvents();
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD));
  cam.StopEvents();
  EXPECT_EQ(0u, ctx->committed_count);
  EXPECT_EQ(0u, cam.bus().pending_transfers());
}

TEST(Cx3Ring, QueueingIntoAnEmptyQueueKeepsCountingWhatIsInFlight) {
  // The ring runs whether buffers are queued or not: a buffer queued after
  // the queue ran empty must not restart the counters from zero while the
  // ring's transfers are still submitted (the ring would be submitted twice
  // over and the counters would wrap below zero).
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  ctx->payload_size = 8192;
  Announced a = Announce(cam, 8192);
  Announced b = Announce(cam, 8192);
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.QueueBuffer(ctx, a.buffer));
  const uint32_t in_flight = ctx->committed_count;
  // Without transfers in flight the comparison after the second queueing would hold for a counter
  // wrongly reset to zero as well.
  ASSERT_GT(in_flight, 0u);
  // The client took the only queued buffer.
  ASSERT_TRUE(DAL_COMMON_Device_InputQueueRemove(ctx->device_ctx, &a.buffer->common));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.QueueBuffer(ctx, b.buffer));
  // The counter and the bus are both checked. A reset followed by a second round of submissions
  // could leave the counter at the right figure while the bus held twice as many.
  EXPECT_EQ(in_flight, ctx->committed_count);
  EXPECT_EQ(in_flight, cam.bus().pending_on(cam.bus().devices()[0].get(), 0x81));
  cam.StartEvents();
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD));
  cam.StopEvents();
}

// ---- frame-start tests ----

class Cx3FrameStart : public ::testing::Test {
 protected:
  // Opens a camera of the type; the cases of one type in a row share it
  // (every open and announce costs the bridge's 128 MiB ring).
  void Open(uint32_t type) {
    if (cam_ != nullptr && DAL_GetAttrSensorType(cam_->ctx()) == type) return;
    // The order matters: the camera goes first, and only then is the memory of its announced
    // buffer freed by the assignment below.
    cam_.reset();  // one USB model at a time
    a_ = Announced{};
    cam_ = std::make_unique<Cx3Camera>(type);
    // Set before the announce, which checks the buffer against the payload size and builds the
    // ring.
    cam_->ctx()->payload_size = 4096;
    a_ = Announce(*cam_, 4096);
  }
  // Looks up the test function for the open sensor type and runs it on one ring entry. The
  // function judges the entry's data and received count, and may write frame information into the
  // buffer's leader.
  bool Test(uint32_t entry) {
    return USB_CX3_FrameStartTestFor(DAL_GetAttrSensorType(cam_->ctx()))(cam_->ctx(), entry,
                                                                          a_.buffer);
  }
  std::unique_ptr<Cx3Camera> cam_;
  Announced a_;
};

TEST_F(Cx3FrameStart, SignaturesOfEachSensorType) {
  // at is the byte offset of the word within the entry; start is the expected answer. The same
  // word can be a start in one place and not in another: for type 59, 0x00000400 counts at 0 but
  // not at 64, and for type 60, 0x07070707 counts at 136 but not at 132.
  struct Case {
    uint32_t type;
    size_t at;
    uint32_t word;
    bool start;
  };
  // Grouped by type, each type ending with its fall-back to the test pattern.
  const Case cases[] = {
      {32, 0, 0xA500AA0A, true},  {32, 0, 0x0055AA0A, true},  {32, 0, 0x0055AA0B, false},
      {32, 0, 0x55CCBBAA, true},
      {59, 0, 0x00000400, true},  {59, 0, 0x00200400, true},  {59, 0, 0x00550400, true},
      {59, 0, 0x07075507, true},  {59, 0, 0x20550400, true},  {59, 0, 0x55070755, true},
      {59, 64, 0x08550400, true}, {59, 64, 0x28550400, true}, {59, 64, 0x00000400, false},
      {59, 0, 0x12345678, false}, {59, 0, 0x55CCBBAA, true},
      {60, 0, 0x80558000, true},  {60, 0, 0xC8808000, true},
      {60, 136, 0x07070707, true}, {60, 136, 0x07075507, true}, {60, 132, 0x07070707, false},
      {60, 0, 0x55CCBBAA, true},
      {61, 0, 0x55CCBBAA, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " word at " << c.at << " 0x"
                                    << std::hex << c.word);
    Open(c.type);
    // Gives type 59 its second place to look, the offset 64 used in the table. Both fields are
    // written for each case because Open makes a new device when the type changes.
    cam_->dev()->imx675_embedded_offset = 64;
    cam_->dev()->footer_bytes = 512;
    // Each case replaces all 512 bytes, so no word of the case before is left in the shared ring
    // entry.
    FillEntry(cam_->dev(), 3, WordAt(512, c.at, c.word));
    EXPECT_EQ(c.start, Test(3));
  }
}

TEST_F(Cx3FrameStart, ShortEntryIsNeverReadPastItsReceivedBytes) {
  Open(60);
  // The signature word would lie at 136, beyond the 100 received bytes.
  Bytes bytes = WordAt(140, 136, 0x07070707);
  FillEntry(cam_->dev(), 0, bytes);
  // All 140 bytes, signature included, are in the entry's memory; only the count is cut. A test
  // that ignored the count would find the signature and answer true.
  cam_->dev()->ring[0].received = 100;
  EXPECT_FALSE(Test(0));
}

TEST_F(Cx3FrameStart, TestPatternTakesCounterAndTimestamp) {
  Open(59);
  Bytes bytes = WordAt(64, 0, 0x55CCBBAA);
  const uint32_t counter = 77;
  const uint64_t stamp = 123456;
  // In the test pattern the counter is the 32-bit word at byte 8 and the timestamp the 64-bit one
  // at byte 12. The timestamp is stored times 1000: 123456 becomes 123456000.
  std::memcpy(bytes.data() + 8, &counter, 4);
  std::memcpy(bytes.data() + 12, &stamp, 8);
  FillEntry(cam_->dev(), 0, bytes);
  ASSERT_TRUE(Test(0));
  EXPECT_EQ(77u, cam_->ctx()->cx3_last_frame_counter);
  EXPECT_EQ(123456000u, Read64(a_.buffer->leader + cx3_meta::kTimestamp));
}

TEST_F(Cx3FrameStart, Ar2020CounterGapsCountAsIncompleteFrames) {
  // added is the full difference between the counters, not the number of counters missed: 10 to 13
  // adds 3. The sensor counts 1 to 254 and never sends 0 after the wrap, so 250 to 2 gives 2 - 250
  // + 254 = 6, and 254 to 1 is simply the next frame.
  struct Case {
    uint32_t last, counter, added;
  };
  const Case cases[] = {
      {10, 13, 3},   // c - last
      {10, 11, 0},   // the next one
      {250, 2, 6},   // went round: c - last + 254
      {254, 1, 0},   // the wrap the sensor makes
      {254, 4, 4},   // after the wrap, frames lost
      {0, 1, 0},     // the first frame after a start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.last << " -> " << c.counter);
    Open(32);
    DAL_Context* ctx = cam_->ctx();
    ctx->cx3_frame_counter_offset = 20;
    // The camera is shared by all cases, so the last counter and the total are set afresh each
    // time; otherwise the result of one case would run into the next.
    ctx->cx3_last_frame_counter = c.last;
    ctx->frames_incomplete = 0;
    Bytes bytes = WordAt(64, 0, 0x0055AA0A);
    // The counter is a single byte, at the offset given to the context above.
    bytes[20] = static_cast<uint8_t>(c.counter);
    FillEntry(cam_->dev(), 5, bytes);
    ASSERT_TRUE(Test(5));
    EXPECT_EQ(c.added, ctx->frames_incomplete);
    EXPECT_EQ(c.counter, ctx->cx3_last_frame_counter);
  }
}

// Builds a footer with its three marker bytes, the value at byte 87, and the counter and one more
// value placed relative to the middle. For 512 bytes these lie at 391 and 400. The footer must be
// at least 289 bytes long, or the last write falls outside the vector.
Bytes Imx556Footer(uint32_t footer, uint8_t counter) {
  Bytes f(footer, 0);
  f[0] = '\n';
  f[2] = 'U';
  f[5] = 'U';
  f[87] = 42;
  f[footer / 2 + 135] = counter;
  f[footer / 2 + 144] = 6;
  return f;
}

TEST_F(Cx3FrameStart, Imx556FooterInTheEntryOrAcrossTheEntryBefore) {
  Open(61);
  USB_CX3_Device* d = cam_->dev();
  DAL_Context* ctx = cam_->ctx();
  d->footer_bytes = 512;
  // With 255 as the last counter, a first frame numbered 0 is no gap. The same value is set when
  // this sensor type starts.
  ctx->cx3_last_frame_counter = 255;
  // Inside one entry: image bytes, then the footer.
  Bytes entry(1000, 0x11);
  const Bytes footer = Imx556Footer(512, 0);
  // The footer is found by counting back from the end of the received bytes, so it has to be the
  // last thing in the entry: here bytes 488 to 999.
  std::copy(footer.begin(), footer.end(), entry.end() - 512);
  FillEntry(d, 7, entry);
  ASSERT_TRUE(Test(7));
  EXPECT_EQ(42u, ctx->cx3_imx556_value_1006);
  // The footer carries 6 at its byte 400 and the context is expected to hold 7.
  EXPECT_EQ(7u, ctx->frame_value_1051);
  EXPECT_EQ(0u, ctx->frames_incomplete) << "255 -> 0 is the next counter";

  // The footer split over a full entry and the next one; counter jumps 0 -> 3.
  const Bytes next = Imx556Footer(512, 3);
  Bytes full(d->ring[8].size, 0x22);
  // 200 footer bytes end entry 8 and the other 312 are all that entry 9 holds. The test on entry 9
  // has to join the two pieces to see the markers, which are in the first.
  std::copy(next.begin(), next.begin() + 200, full.end() - 200);
  FillEntry(d, 8, full);
  FillEntry(d, 9, Bytes(next.begin() + 200, next.end()));
  ASSERT_TRUE(Test(9));
  EXPECT_EQ(3u, ctx->frames_incomplete);
  EXPECT_EQ(3u, ctx->cx3_last_frame_counter);

  // The entry before was not full: no start.
  d->ring[8].received = d->ring[8].size - 1;
  EXPECT_FALSE(Test(9));
}

// ---- frame end ----

TEST(Cx3FrameEnd, CompletenessByCollectedBytes) {
  // The answers are 1 for still collecting, 2 for complete, 3 for ended too early and 4 for too
  // long. collected_after shows what the check leaves in the device: the full frame size on
  // success, zero when the frame is given up.
  struct Case {
    const char* what;
    uint32_t type;
    uint64_t collected;
    bool short_entry;
    uint32_t answer;
    uint64_t collected_after;
  };
  // header 100 + payload 4000 + footer 0; IMX675 line adjustment 64.
  const Case cases[] = {
      {"short entry, exact", 59, 4100, true, 2, 4100},
      {"IMX675 short by half the line adjustment", 59, 4068, true, 2, 4100},
      {"AR2020CS short by the same", 32, 4068, true, 3, 0},
      {"short entry, too few", 59, 4000, true, 3, 0},
      {"full entry, still collecting", 60, 4100, false, 1, 4100},
      {"full entry, too long", 60, 4101, false, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cx3Camera cam(c.type);
    DAL_Context* ctx = cam.ctx();
    ctx->payload_size = 4000;
    // Half of this, 32 bytes, may be missing from a type 59 frame: 4068 + 32 = 4100 is accepted
    // and the count is raised to 4100. 4000 is 100 short and fails. The value is set for the other
    // types too, to show that type 32 gets no such allowance.
    ctx->cx3_imx675_line_adjustment = 64;
    Announced a = Announce(cam, 4000);
    USB_CX3_Device* d = cam.dev();
    d->header_bytes = 100;
    d->collected = c.collected;
    // An entry that is not full ends the frame; a full one means that more may follow. That is why
    // 4100 bytes are complete in the first case and still collecting in the fifth.
    const uint32_t received = c.short_entry ? 10 : d->ring[0].size;
    EXPECT_EQ(c.answer, USB_CX3_CheckFrameIsComplete(ctx, 0, received));
    EXPECT_EQ(c.collected_after, d->collected);
    EXPECT_EQ(c.answer >= 3 ? 1u : 0u, ctx->frames_incomplete) << "early or late ends count";
  }
}

TEST(Cx3FrameEnd, NextStateAndStartStates) {
  // init is the state after a start; complete and incomplete are the states that follow a finished
  // and a failed frame. Only type 61 with a footer leaves the common 2 and 0 for states of its
  // own, 3 and 4.
  struct Case {
    uint32_t type, footer, init, complete, incomplete;
  };
  const Case cases[] = {
      {32, 0, 0, 2, 0}, {59, 0, 0, 2, 0}, {60, 0, 0, 2, 0}, {61, 0, 1, 2, 0}, {61, 512, 1, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " footer " << c.footer);
    Cx3Camera cam(c.type);
    cam.dev()->footer_bytes = c.footer;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.ctx()->handlers.DataStreamStartAcquisition(cam.ctx(), 0, 0));
    EXPECT_EQ(c.init, cam.dev()->state);
    EXPECT_EQ(c.init, USB_CX3_GetPoolStateInit(cam.ctx()));
    // Answer 1 means the frame goes on, so the current state passed last, 5 here, comes back
    // unchanged.
    EXPECT_EQ(5u, USB_CX3_NextState(cam.ctx(), 1, 5));
    EXPECT_EQ(c.complete, USB_CX3_NextState(cam.ctx(), 2, 1));
    EXPECT_EQ(c.incomplete, USB_CX3_NextState(cam.ctx(), 3, 1));
    EXPECT_EQ(c.incomplete, USB_CX3_NextState(cam.ctx(), 4, 1));
    // Type 61 counts through 0, so it starts from 255 to make 0 the next counter; the other types
    // start from 0.
    EXPECT_EQ(c.type == 61 ? 255u : 0u, cam.ctx()->cx3_last_frame_counter);
    ASSERT_EQ(GC_ERR_SUCCESS, cam.ctx()->handlers.DataStreamStopAcquisition(cam.ctx(), 0));
  }
}

// ---- copy and metadata ----

class Cx3Copy : public ::testing::Test {
 protected:
  // The payload size must be in place before the announce. Header and footer are set afterwards,
  // directly in the device.
  Cx3Copy() : cam_(59) {
    ctx()->payload_size = kImage;
    a_ = Announce(cam_, kImage);
    d()->header_bytes = kHeader;
    d()->footer_bytes = kFooter;
  }
  DAL_Context* ctx() { return cam_.ctx(); }
  USB_CX3_Device* d() { return cam_.dev(); }
  // A frame of header, image (byte k = k & 0xFF) and footer in entries 2 and
  // 3, the image with a metadata block at `block_at`.
  Bytes Frame(uint32_t block_at, uint32_t flags) {
    // Header and footer are filled with 0xEE, so a copy that starts too early or is shifted breaks
    // the counting pattern of the image.
    Bytes frame(kHeader + kImage + kFooter, 0xEE);
    for (uint32_t k = 0; k < kImage; ++k) frame[kHeader + k] = static_cast<uint8_t>(k);
    // A position where the 40 bytes do not fit leaves the block out; callers pass 5000 to get a
    // plain image.
    if (block_at + 40 <= kImage) {
      uint8_t* b = frame.data() + kHeader + block_at;
      b[0] = 0x55;
      b[1] = 0xAA;
      // After the flags come 0xABCD at byte 12, 3 at 16, 1000 at 20 and 0xBEEF at 32. The 3 and
      // the 1000 form the timestamp: (1000 + 34 * 3) * 1000 / 201.6 gives 5466 ns after
      // truncation.
      const uint32_t words[] = {flags, 0xABCD, 3, 1000, 0, 0, 0xBEEF};  // bytes 8 .. 35
      std::memcpy(b + 8, words, sizeof(words));
      b[36] = 0x12;
      b[37] = 0x34;
      b[38] = 0x56;
      b[39] = 0x78;
    }
    return frame;
  }
  // Splits the frame over entries 2 and 3 after first_part bytes and runs the copy. The 4 passed
  // to it is the index after the last entry, so the range is frame_first_index up to but not
  // including 4.
  void Deliver(const Bytes& frame, uint32_t first_part) {
    FillEntry(d(), 2, Bytes(frame.begin(), frame.begin() + first_part));
    FillEntry(d(), 3, Bytes(frame.begin() + first_part, frame.end()));
    d()->frame_first_index = 2;
    USB_CX3_CopyReceivedData(ctx(), 4, a_.buffer);
  }
  const uint8_t* image() { return a_.memory.get(); }
  const uint8_t* meta() { return a_.buffer->leader; }

  static constexpr uint32_t kHeader = 256;
  static constexpr uint32_t kImage = 4096;
  static constexpr uint32_t kFooter = 64;
  Cx3Camera cam_;
  Announced a_;
};

TEST_F(Cx3Copy, DropsHeaderAndFooterAcrossEntries) {
  Deliver(Frame(5000, 0), 100);  // the header ends inside the second entry
  for (uint32_t k = 0; k < kImage; ++k) ASSERT_EQ(static_cast<uint8_t>(k), image()[k]) << k;
  EXPECT_EQ(kHeader, ctx()->skipped_header_bytes);
}

TEST_F(Cx3Copy, MetadataBlockDecodedIntoTheBufferInformation) {
  ctx()->metadata_in_image = 1;
  ctx()->metadata_offset = kHeader + 1024;  // counted from the frame start
  ctx()->metadata_length = 64;
  // The set bits choose which parts of the block are taken over. Bits 6 and 9 each stand without
  // their partner, so only one byte of each 16-bit value may arrive.
  const uint32_t flags = (1u << 0) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 9);
  Deliver(Frame(1024, flags), 1000);
  EXPECT_EQ(0xBEEFu, Read32(meta() + cx3_meta::kValue1006));
  EXPECT_EQ(0xABCDu, Read64(meta() + cx3_meta::kValue72));
  // (1000 + 34 * 3) ticks of 201.6 per microsecond, in ns.
  EXPECT_EQ(static_cast<uint64_t>((1000.0 + 102.0) * 1000.0 / 201.6),
            Read64(meta() + cx3_meta::kTimestamp));
  // The block holds 0x12 0x34 for this value and 0x56 0x78 for the next. The unselected halves,
  // 0x34 and 0x56, must come out as zero.
  EXPECT_EQ(0x1200, Read16(meta() + cx3_meta::kValue1036A)) << "bit 6 only: the high byte";
  EXPECT_EQ(0x0078, Read16(meta() + cx3_meta::kValue1036B)) << "bit 9 only: the low byte";
}

TEST_F(Cx3Copy, ReplacementCopyCoversTheBlock) {
  ctx()->metadata_in_image = 1;
  ctx()->metadata_offset = kHeader + 2048;
  ctx()->metadata_length = 64;
  // The source lies 512 bytes before the block. As that is a multiple of 256, the bytes copied
  // from it are what the pattern would have held at 2048 without the block, so the repaired image
  // shows no seam.
  ctx()->metadata_replacement_offset = kHeader + 2048 - 512;
  Deliver(Frame(2048, 0), 3000);
  for (uint32_t k = 0; k < 64; ++k) {
    ASSERT_EQ(static_cast<uint8_t>(2048 - 512 + k), image()[2048 + k]) << k;
  }
}

TEST_F(Cx3Copy, WrongMagicLeavesTheMetadataAlone) {
  ctx()->metadata_in_image = 1;
  // Image bytes 100 and 101 are 0x64 and 0x65, which read as a little-endian word give the 0x6564
  // of the warning.
  ctx()->metadata_offset = kHeader + 100;  // the image's own bytes there
  ctx()->metadata_length = 64;
  // A mark put there beforehand: had the rejected block been decoded, image bytes would have
  // replaced the 9.
  a_.buffer->leader[cx3_meta::kValue1006] = 9;
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { Deliver(Frame(5000, 0), 10); });
  EXPECT_NE(std::string::npos, log.find("DAL HandleMetadataInImage unexpected magic: x6564"));
  EXPECT_EQ(9u, Read32(meta() + cx3_meta::kValue1006));
}

TEST_F(Cx3Copy, BlockOrSourcePastTheImageEndLeavesTheImageIntact) {
  struct Case {
    const char* what;
    uint32_t offset, length, replacement;
  };
  // Offsets are counted from the frame start, header included. The first two cases place the block
  // beyond the image, the third a valid block whose 64 source bytes would start 16 before the
  // image end, and the last lies before the image begins.
  const Case cases[] = {
      {"block past the end", kHeader + kImage - 8, 64, kHeader + 16},
      {"block far past the end", kHeader + 1000000, 64, kHeader + 16},
      {"source past the end", kHeader + 512, 64, kHeader + kImage - 16},
      {"offset inside the header", 16, 64, kHeader + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx()->metadata_in_image = 1;
    ctx()->metadata_offset = c.offset;
    ctx()->metadata_length = c.length;
    ctx()->metadata_replacement_offset = c.replacement;
    // For offset 16 the unsigned subtraction wraps to a huge number, so the comparison fails and
    // the frame is built without a block, just as for the offset far past the end.
    Deliver(Frame(c.offset - kHeader < kImage ? c.offset - kHeader : 5000, 1u << 5), 700);
    bool intact = true;
    for (uint32_t k = 0; k < kImage && intact; ++k) {
      // The 40 bytes at the block position are left out, since they may hold the block itself.
      // Every other image byte must still follow the pattern.
      const bool in_block = c.offset >= kHeader && k >= c.offset - kHeader &&
                            k < c.offset - kHeader + 40;
      if (!in_block) intact = image()[k] == static_cast<uint8_t>(k);
    }
    EXPECT_TRUE(intact);
  }
}

TEST(Cx3CopyBounds, FrameLongerThanTheBufferStopsAtItsEnd) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  ctx->payload_size = 1000;
  // The caller's memory is exactly the announced size: ASan sees any byte past it.
  auto memory = std::make_unique<uint8_t[]>(1000);
  BUFFER_HANDLE h = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.AnnounceBuffer(ctx, memory.get(), 1000, nullptr, &h));
  auto* b = static_cast<ACQ_BUFFER_USB*>(h);
  USB_CX3_Device* d = cam.dev();
  // The first entry alone is 1,032,192 bytes against a buffer of 1000, and a second one follows.
  // The copy has to stop inside the first and take nothing from the next.
  FillEntry(d, 0, Bytes(d->ring[0].size, 0x5A));
  FillEntry(d, 1, Bytes(4000, 0x5B));
  d->frame_first_index = 0;
  USB_CX3_CopyReceivedData(ctx, 2, b);
  // The last byte must be written too, so that stopping early does not pass for respecting the
  // limit.
  EXPECT_EQ(0x5A, memory[999]);
}

// ---- start and stop ----

TEST(Cx3Start, GpioFailureBitRefusesTheStartBeforeAnyStartRequest) {
  Cx3Camera cam(59);
  // Bit 14 of the status word is the failure bit this start has to notice.
  cam.bridge().SetValue(CX3_REQUEST_STATUS, 0x4000);
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(GC_ERR_NOT_AVAILABLE,
              cam.ctx()->handlers.DataStreamStartAcquisition(cam.ctx(), 0, 0));
  });
  EXPECT_NE(std::string::npos, log.find("Firmware initialization of GPIO failed"));
  const auto requests = cam.Requests();
  EXPECT_TRUE(Contains(requests, CX3_REQUEST_STATUS));
  // Neither the layout writes, 112 and 113, nor either of the two start requests, 208 and 210, may
  // have gone out: the status is read before anything is changed on the bridge.
  for (uint16_t r : {112, 113, 208, 210}) EXPECT_FALSE(Contains(requests, r)) << r;
  EXPECT_EQ(0, cam.ctx()->is_grabbing);
  EXPECT_FALSE(cam.bridge().streaming());
}

TEST(Cx3Start, UnknownSensorTypeIsRefused) {
  // 33 is not among the types with a frame-start test, so the start must fail before the bridge is
  // told to stream.
  Cx3Camera cam(33);
  EXPECT_EQ(GC_ERR_NOT_AVAILABLE, cam.ctx()->handlers.DataStreamStartAcquisition(cam.ctx(), 0, 0));
  EXPECT_FALSE(Contains(cam.Requests(), 208));
}

TEST(Cx3Start, StartWritesTheLayoutThenTheStartRequestStopTheStopRequest) {
  struct Case {
    uint8_t test_pattern;
    uint16_t start, stop;
  };
  for (const Case& c : {Case{0, 208, 209}, Case{1, 210, 211}}) {
    SCOPED_TRACE(static_cast<int>(c.test_pattern));
    Cx3Camera cam(60);
    DAL_Context* ctx = cam.ctx();
    ctx->payload_size = 3 * 1024 * 1024;
    ctx->cx3_test_pattern_on = c.test_pattern;
    // The start copies this setting into the running count of frames to drop, so it is set
    // beforehand.
    ctx->cx3_drop_count = 2;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.DataStreamStartAcquisition(ctx, 0, 0));
    EXPECT_EQ(1, ctx->is_grabbing);
    EXPECT_EQ(2u, ctx->cx3_frames_to_drop);
    EXPECT_EQ(1032192u, cam.bridge().Value(112));
    const auto count = cam.bridge().WritesOf(113);
    ASSERT_EQ(1u, count.size());
    // The transfer count for 3 MiB is 4, sent as two bytes with the low one first.
    EXPECT_EQ((Bytes{4, 0}), count[0]) << "16 bits";
    const auto requests = cam.Requests();
    // Size and count must reach the bridge before it starts, so the three requests are compared in
    // order as the last ones sent.
    std::vector<uint16_t> tail(requests.end() - 3, requests.end());
    EXPECT_EQ((std::vector<uint16_t>{112, 113, c.start}), tail);
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.DataStreamStopAcquisition(ctx, 0));
    EXPECT_EQ(0, ctx->is_grabbing);
    EXPECT_EQ(c.stop, cam.Requests().back());
    // After a stop, waiting fails at once with a state error, not with a timeout as on a running
    // stream without frames.
    EXPECT_EQ(GC_ERR_NOT_INITIALIZED, ctx->handlers.WaitForEvent(ctx, 10));
  }
}

TEST(Cx3Metadata, UpdateWritesGeometryIntoEveryAnnouncedBuffer) {
  Cx3Camera cam(32);
  DAL_Context* ctx = cam.ctx();
  ctx->payload_size = 64;
  Announced a = Announce(cam, 64);
  Announced b = Announce(cam, 64);
  // After the width, height and pixel format, 12 becomes the frame counter offset in the context
  // and 5 the value 1002 in each buffer's leader.
  ASSERT_EQ(GC_ERR_SUCCESS, USB_CX3_UpdateAcqBufferMetadata(ctx, 640, 480, 0x01080001, 12, 5));
  for (const Announced* x : {&a, &b}) {
    EXPECT_EQ(640u, Read32(x->buffer->leader + cx3_meta::kWidth));
    EXPECT_EQ(480u, Read32(x->buffer->leader + cx3_meta::kHeight));
    EXPECT_EQ(0x01080001u, Read32(x->buffer->leader + cx3_meta::kPixelFormat));
    EXPECT_EQ(5u, Read32(x->buffer->leader + cx3_meta::kValue1002));
  }
  EXPECT_EQ(640u, ctx->fallback_width);
  EXPECT_EQ(480u, ctx->fallback_height);
  EXPECT_EQ(12u, ctx->cx3_frame_counter_offset);
}

// ---- the stream through the ring ----

class Cx3Stream : public ::testing::Test {
 protected:
  // Driver and simulated bridge must be given the same layout: the driver counts header, image and
  // footer bytes to find the frame end, and a mismatch would make every frame too short or too
  // long. Buffers are queued before the start, and events run last, once everything is in place.
  void Open(const Cx3Personality::Layout& layout) {
    cam_ = std::make_unique<Cx3Camera>(layout.sensor_type);
    DAL_Context* ctx = cam_->ctx();
    ctx->payload_size = layout.image_bytes;
    cam_->dev()->header_bytes = layout.header_bytes;
    cam_->dev()->footer_bytes = layout.footer_bytes;
    ctx->cx3_frame_counter_offset = layout.counter_offset;
    cam_->bridge().Configure(layout);
    cam_->bridge().SetFrameMemory(64);
    for (int i = 0; i < 4; ++i) {
      buffers_.push_back(Announce(*cam_, layout.image_bytes));
      ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.QueueBuffer(ctx, buffers_.back().buffer));
    }
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.DataStreamStartAcquisition(ctx, 0, 0));
    cam_->StartEvents();
  }
  // The next delivered buffer (queued again), or null.
  ACQ_BUFFER_USB* Next() {
    // No event is registered: the delivered buffer is the head of the
    // input queue, taken off it.
    DAL_Context* ctx = cam_->ctx();
    // The head is noted before waiting, because the wait itself takes the delivered buffer off the
    // queue.
    DAL_BufferNode* head = ctx->device_ctx->input_queue.head;
    if (head == nullptr) return nullptr;
    auto* b = reinterpret_cast<ACQ_BUFFER_USB*>(head->buffer);
    if (ctx->handlers.WaitForEvent(ctx, 2000) != GC_ERR_SUCCESS) return nullptr;
    // Confirms that the noted head really was the buffer delivered. If it were still queued, the
    // test would be looking at memory the driver may yet fill.
    EXPECT_FALSE(DAL_BufferList_Contains(&ctx->device_ctx->input_queue, &b->common));
    return b;
  }
  void Requeue(ACQ_BUFFER_USB* b) {
    ASSERT_EQ(GC_ERR_SUCCESS, cam_->ctx()->handlers.QueueBuffer(cam_->ctx(), b));
  }
  // Stops and then flushes while events still run, so that the ring's transfers are cancelled
  // before the camera is destroyed. The results are ignored, as a test may have failed at any
  // point.
  void TearDown() override {
    if (cam_ != nullptr) {
      cam_->ctx()->handlers.DataStreamStopAcquisition(cam_->ctx(), 0);
      cam_->ctx()->handlers.FlushQueue(cam_->ctx(), ACQ_QUEUE_ALL_DISCARD);
    }
  }
  std::unique_ptr<Cx3Camera> cam_;
  std::vector<Announced> buffers_;
};

TEST_F(Cx3Stream, Imx675FrameShortByHalfTheLineAdjustmentCompletes) {
  Cx3Personality::Layout layout;
  layout.sensor_type = 59;
  layout.header_bytes = 256;
  layout.image_bytes = 8192;
  Open(layout);
  cam_->ctx()->cx3_imx675_line_adjustment = 128;
  // Half of the adjustment of 128 is 64, so a frame of 8448 - 64 = 8384 bytes is the shortest that
  // still counts as complete.
  cam_->bridge().ShortenNextFrame(64);
  cam_->bridge().SendFrame();
  ACQ_BUFFER_USB* b = Next();
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, b->common.incomplete);
  EXPECT_EQ(8192u, Read64(b->trailer + usb_block::kTrailerValidPayload));
  // A frame short by more is incomplete.
  Requeue(b);
  // One byte beyond the allowance. The full frame sent after it is the one that reaches the
  // client.
  cam_->bridge().ShortenNextFrame(65);
  cam_->bridge().SendFrame();
  cam_->bridge().SendFrame();
  b = Next();
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1u, cam_->ctx()->frames_incomplete) << "the short frame was dropped";
  // Next returned only two buffers, yet the counter reads 3: the frame given up as short is
  // included in it.
  EXPECT_EQ(3u, cam_->ctx()->frames_delivered);
  for (uint32_t k = 0; k < 8192; k += 97) {
    // The first argument is the frame number: the buffer must hold the third frame, with nothing
    // left of the short second one.
    ASSERT_EQ(Cx3Personality::ImageByte(3, k), static_cast<uint8_t*>(b->common.memory)[k]) << k;
  }
}

TEST_F(Cx3Stream, Ar2020CounterJumpAddsItsGapToTheIncompleteCount) {
  Cx3Personality::Layout layout;
  layout.sensor_type = 32;
  layout.header_bytes = 128;
  layout.image_bytes = 4096;
  layout.counter_offset = 20;
  Open(layout);
  // Three frames in sequence, counters 1 to 3, show first that regular counting adds nothing.
  for (int i = 0; i < 3; ++i) {
    cam_->bridge().SendFrame();
    ACQ_BUFFER_USB* b = Next();
    ASSERT_NE(nullptr, b) << i;
    Requeue(b);
  }
  EXPECT_EQ(0u, cam_->ctx()->frames_incomplete);
  cam_->bridge().SkipCounter(2);  // the counter goes 3 -> 6
  cam_->bridge().SendFrame();
  ASSERT_NE(nullptr, Next());
  // The gap is the whole difference, 6 - 3 = 3, although two counters were skipped.
  EXPECT_EQ(3u, cam_->ctx()->frames_incomplete);
  EXPECT_EQ(6u, cam_->ctx()->cx3_last_frame_counter);
}

TEST_F(Cx3Stream, DroppedFramesAfterStartAndWaitWithoutFrameTimesOut) {
  Cx3Personality::Layout layout;
  layout.sensor_type = 60;
  layout.header_bytes = 256;
  layout.image_bytes = 2048;
  Open(layout);
  DAL_Context* ctx = cam_->ctx();
  // Buffers are queued and the stream runs, but no frame was sent, so the wait has to end by its
  // time limit.
  EXPECT_EQ(GC_ERR_TIMEOUT, ctx->handlers.WaitForEvent(ctx, 50));
  // Drop two frames after the next start.
  ctx->handlers.DataStreamStopAcquisition(ctx, 0);
  // The flush takes the buffers off the queue, so all of them are queued again before the restart.
  ctx->handlers.FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD);
  for (auto& a : buffers_) ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.QueueBuffer(ctx, a.buffer));
  ctx->cx3_drop_count = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.DataStreamStartAcquisition(ctx, 0, 0));
  for (int i = 0; i < 3; ++i) cam_->bridge().SendFrame();
  ACQ_BUFFER_USB* b = Next();
  ASSERT_NE(nullptr, b);
  // Three frames were sent and two dropped on purpose. Unlike a short frame, those do not enter
  // this counter.
  EXPECT_EQ(1u, ctx->frames_delivered);
  EXPECT_EQ(Cx3Personality::ImageByte(3, 5), static_cast<uint8_t*>(b->common.memory)[5])
      << "the third frame is the first delivered";
}

}  // namespace

namespace {

constexpr uint64_t kClockNowUs = 10000000000ull;  // 2.8 hours after boot
// Stands in for the microsecond clock, so the elapsed time is exact and the test need not wait.
uint64_t FixedClock() { return kClockNowUs; }

TEST_F(Cx3Stream, FrameTimestampSinceOpenDoesNotWrapAfter72Minutes) {
  Cx3Personality::Layout layout;
  layout.sensor_type = 59;
  layout.header_bytes = 256;
  layout.image_bytes = 2048;
  Open(layout);
  // 72 minutes: more microseconds than 32 bits hold.
  const uint64_t elapsed_us = 72ull * 60ull * 1000000ull;
  // 4,320,000,000 against a 32-bit maximum of 4,294,967,295. Kept in 32 bits, the elapsed time
  // would wrap to 25,032,704 microseconds, about 25 seconds.
  ASSERT_GT(elapsed_us, 0xFFFFFFFFull);
  uint64_t open_time = kClockNowUs - elapsed_us;
  cam_->ctx()->cx3_open_time_us = &open_time;
  const USB_CX3_ClockFn previous = USB_CX3_SetMicrosecondClock(FixedClock);
  cam_->bridge().SendFrame();
  ACQ_BUFFER_USB* b = Next();
  // The real clock is put back before the first ASSERT after the swap; a failure there leaves the
  // test at once and would otherwise hand the fixed clock to later tests.
  USB_CX3_SetMicrosecondClock(previous);
  ASSERT_NE(nullptr, b);
  // Microseconds since the open time, converted to nanoseconds: 4,320,000,000,000.
  EXPECT_EQ(elapsed_us * 1000u, Read64(b->leader + cx3_meta::kTimestamp));
}

}  // namespace
