// The zk acquisition: the frame walk of the shared field worker with the zk
// rules on a ring of the test's own (header test, frame counting, the queue
// with and without recent-frame mode, packed payloads, broken frames, the
// frame-complete place, the wrap copy's bound), the bus-speed formula, the
// acquisition buffer size, the black-level place, and the whole path through
// the zt acquisition API on the kit USB 3.0 camera with the real zk family:
// 8-bit and 12-bit packed frames across the transfer ring's wrap, counters,
// the stop, a reader on its own thread and the bus-speed measurement.
#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/ZtUsbDevice.h"
#include "legacy/comFieldWorker.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/za_camera_stream.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/legacy_za_profile.h"

namespace zk_worker_test {

// ---- shared helpers -------------------------------------------------------------------

// A source image whose values differ between neighbouring columns, lines
// and frames.
uint16_t SourceValue(uint32_t x, uint32_t y, uint32_t frame) {
  return static_cast<uint16_t>(x * 37 + y * 101 + frame * 577 + (x * y) % 13);
}

// The pixels of a zk payload: 8 bits one byte a pixel, packed 10/12 bits in
// 16-pixel groups, otherwise one little-endian word a pixel.
std::vector<uint16_t> Unpacked(const uint8_t* payload, size_t bytes, uint32_t format,
                               size_t pixels) {
  std::vector<uint16_t> out(pixels, 0);
  const uint32_t bits = format & 0x0F;
  if (bits == 8) {
    for (size_t i = 0; i < pixels && i < bytes; ++i) out[i] = payload[i];
  } else if ((format & kZkFormatPacked) != 0) {
    com_UnpackPixelGroups(bits, payload, bytes, out.data(), pixels);
  } else {
    for (size_t i = 0; i < pixels && 2 * i + 1 < bytes; ++i) {
      out[i] = static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    }
  }
  return out;
}

// The timestamp a zk header carries for frame f (bits 0-39).
uint64_t ZkStampOf(uint32_t frame) {
  return fakehw::ZaCameraStream::TimestampOf(frame) & 0xFFFFFFFFFFull;
}

// ---- the expected payload -------------------------------------------------------------

TEST(ZkWorkerPayload, PackedDepthsShrinkThePayloadAndRoundUpToWholeGroups) {
  struct Case {
    uint32_t width, height, set_bits;
    uint8_t format;
    uint32_t bytes;
  };
  const Case cases[] = {
      {1280, 1024, 12, 12 | kZkFormatPacked, 1966080},
      {1280, 1024, 10, 10 | kZkFormatPacked, 1638400},
      {1280, 1024, 14, 14 | kZkFormatPacked, 2293760},
      {1280, 1024, 12, 12, 2621440},  // unpacked: a word a pixel
      {1280, 1024, 8, 8, 1310720},    // an 8-bit set: a byte a pixel
      {10, 1, 12, 12 | kZkFormatPacked, 24},  // 15 bytes raised to a group of 24
      {10, 1, 10, 10 | kZkFormatPacked, 20},  // 12 bytes raised to a group of 20
  };
  for (const Case& c : cases) {
    TGModeDescriptor set{};
    set.width = c.width;
    set.height = c.height;
    set.effective_bits = c.set_bits;
    EXPECT_EQ(c.bytes, zkExpectedPayload(&set, c.format))
        << c.width << "x" << c.height << " format " << int{c.format};
  }
}

// ---- the frame walk with the zk rules on a ring of the test's own ---------------------------

constexpr uint8_t kSet = 3;
constexpr int kFrameCompleteDrops = 0;

std::atomic<int> g_frame_complete_calls{0};
int32_t FrameCompleteAnswersZero(ZTDEVICEHANDLE*, _CAMERA*) {
  ++g_frame_complete_calls;
  return kFrameCompleteDrops;
}

class ZkWorkerWalk : public ::testing::Test {
 public:  // the table's set-up functions reach the fixture
  void SetUp() override {
    camera_ = std::make_unique<_CAMERA>();
    std::memset(static_cast<void*>(camera_.get()), 0, sizeof(_CAMERA));
    // A zk context's queue mutex, field-ready and new-mode events.
    camera()->model_family = 5;
    camera()->mutex_359512 = CreateMutex(nullptr, FALSE, nullptr);
    camera()->event_359528 = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    camera()->event_63896 = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, ztFieldQueueMutex(camera()));
    ASSERT_NE(nullptr, ztFieldReadyEvent(camera()));
    ASSERT_NE(nullptr, ztNewModeEvent(camera()));
    *ztctx::packet_header_size(camera()) = 16;
    state()->field_buffer_count = 4;
    state()->field_records = records_;
    handle_ = std::make_unique<ZTDEVICEHANDLE>();
    std::memset(static_cast<void*>(handle_.get()), 0, sizeof(ZTDEVICEHANDLE));
    device_ = std::make_unique<ZTUSBDEVICE>();
    handle_->device = device_.get();
  }
  void TearDown() override {
    CloseHandle(camera()->mutex_359512);
    CloseHandle(camera()->event_359528);
    CloseHandle(camera()->event_63896);
    for (ZtFieldRecord* r : records_) {
      if (r != nullptr) std::free(r->unpacked);
      std::free(r);
    }
  }
  _CAMERA* camera() { return camera_.get(); }
  ZtAcquisitionState* state() { return ztAcquisitionStateOf(camera()); }

  void PrepareSet(uint32_t width, uint32_t height, uint32_t bits) {
    TGModeDescriptor* set = tgRingDescriptor(camera(), kSet);
    set->ring_slot = kSet;
    set->sequence = 1;
    set->width = width;
    set->height = height;
    set->effective_bits = bits;
    set->row.dwBinX = 1;
    set->row.dwBinY = 1;
  }

  // A ring of `slots` transfers of `transfer` bytes, `reserve` bytes behind
  // it for the wrap copies (the ring's end for the walker) and a guard.
  void MakeRing(uint32_t slots, uint32_t transfer, uint32_t reserve) {
    slots_ = slots;
    transfer_ = transfer;
    reserve_ = reserve;
    ring_.assign(size_t{slots} * transfer + reserve + kGuard, 0xA5);
  }
  uint8_t* slots_end() { return ring_.data() + size_t{slots_} * transfer_; }
  uint8_t* ring_end() { return slots_end() + reserve_; }

  // Feeds `count` transfers of the stream into the ring from slot `slot_`
  // on (wrapping at the ring's last slot) and walks each.
  void Feed(fakehw::ZaCameraStream& stream, uint32_t count, ComFieldWalker& walker) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* block = ring_.data() + size_t{slot_} * transfer_;
      const std::vector<uint8_t> bytes = stream.NextTransfer(transfer_);
      std::memcpy(block, bytes.data(), transfer_);
      ASSERT_EQ(KV_OK, walker.Walk(block));
      slot_ = (slot_ + 1) % slots_;
    }
  }

  // The frame the queue holds at `index` equals frame `frame` of the source.
  bool FrameEquals(uint32_t index, fakehw::ZaCameraStream& stream, uint32_t frame) {
    const ZtFieldRecord* field = records_[index];
    if (field == nullptr) return false;
    const std::vector<uint8_t> payload = stream.PlainPayload(frame);
    return field->payload_bytes == payload.size() + 16 &&
           std::memcmp(field->data, payload.data(), payload.size()) == 0;
  }

  static constexpr uint32_t kGuard = 4096;
  std::unique_ptr<_CAMERA> camera_;
  std::unique_ptr<ZTDEVICEHANDLE> handle_;
  std::unique_ptr<ZTUSBDEVICE> device_;
  ZtFieldRecord* records_[4] = {};
  std::vector<uint8_t> ring_;
  uint32_t slots_ = 0;
  uint32_t transfer_ = 0;
  uint32_t reserve_ = 0;
  uint32_t slot_ = 0;
};

// Each case: a stream, a set-up, `before` frames fed first (their counters
// are the base), then `after` frames; what the later frames did to the
// queue and the counters.
TEST_F(ZkWorkerWalk, TransfersFedWithTheZkRulesMakeTheQueueAndTheCounters) {
  using Stream = fakehw::ZaCameraStream;
  using Self = ZkWorkerWalk;
  struct Case {
    const char* name;
    uint32_t width, height;
    uint8_t bits;
    bool packed;
    uint32_t transfer;  // bytes
    std::function<void(Stream&, Self&)> prepare;
    uint32_t before;    // frames fed first
    std::function<void(Self&)> between;
    uint32_t after;     // frames fed then
    uint32_t published;  // frames the later ones published (w moved)
    uint32_t skipped, transferred, completed;  // counter growth over the later frames
    uint32_t w, r;       // queue indexes at the end
    uint32_t check_slot, check_frame;  // a queued frame equal to the source (check_frame ~0: none)
  };
  const uint32_t none = ~0u;
  auto nothing = [](Stream&, Self&) {};
  auto no_change = [](Self&) {};
  const Case cases[] = {
      {"10 -> 15 adds 5", 32, 16, 8, false, 1024,
       [](Stream& s, Self&) {
         s.JumpFrameNumbers(0, 10);
         s.JumpFrameNumbers(1, 4);
       },
       1, no_change, 1, 1, 0, 5, 1, 2, 0, 1, 1},
      {"1000 -> 3 adds 3", 32, 16, 8, false, 1024,
       [](Stream& s, Self&) {
         s.JumpFrameNumbers(0, 1000);
         s.JumpFrameNumbers(1, static_cast<uint32_t>(-998));
       },
       1, no_change, 1, 1, 0, 3, 1, 2, 0, 1, 1},
      {"no reader: the fifth frame moves r one ahead", 32, 16, 8, false, 1024, nothing, 4,
       no_change, 1, 1, 1, 0, 1, 1, 2, 0, 4},
      {"recent-frame mode: r trails w, skipped grows by the distance", 32, 16, 8, false, 1024,
       nothing, 2, [](Self& f) { *ztctx::za_recent_frame(f.camera()) = 1; }, 1, 1, 2, 0, 1, 3,
       2, 2, 2},
      {"recent-frame mode on a full ring", 32, 16, 8, false, 1024, nothing, 3,
       [](Self& f) { *ztctx::za_recent_frame(f.camera()) = 1; }, 1, 1, 3, 0, 1, 0, 3, 3, 3},
      {"12-bit packed 1280 x 1024", 1280, 1024, 12, true, 65536, nothing, 1, no_change, 1, 1, 0,
       0, 1, 2, 0, 1, 1},
      {"10-bit packed 1280 x 1024", 1280, 1024, 10, true, 65536, nothing, 1, no_change, 1, 1, 0,
       0, 1, 2, 0, 1, 1},
      {"wrong marker: not published, the next frame is", 96, 48, 12, true, 2048,
       [](Stream& s, Self&) { s.BreakMarker(1); }, 1, no_change, 2, 1, 0, 1, 1, 2, 0, 1, 2},
      {"wrong version with capability bit 4: no header", 32, 16, 8, false, 1024,
       [](Stream& s, Self& f) {
         s.SetVersion(1, 0x1234);
         *ztctx::CapabilityMask(f.camera()) = kZkCapabilityHeaderVersion;
       },
       1, no_change, 2, 1, 0, 2, 1, 2, 0, 1, 2},
      {"wrong version without capability bit 4: a header", 32, 16, 8, false, 1024,
       [](Stream& s, Self&) { s.SetVersion(1, 0x1234); }, 1, no_change, 1, 1, 0, 0, 1, 2, 0, 1,
       1},
      {"the alternate magic is a header", 32, 16, 8, false, 1024,
       [](Stream& s, Self&) { s.SetMagic(1, kZkMagicAlternate); }, 1, no_change, 1, 1, 0, 0, 1,
       2, 0, 1, 1},
      {"another magic is no header", 32, 16, 8, false, 1024,
       [](Stream& s, Self&) { s.SetMagic(1, 0xBEEF); }, 1, no_change, 2, 1, 0, 2, 1, 2, 0, 1, 2},
      {"a depth nibble of 14 is no header", 32, 16, 14, true, 1024, nothing, 0, no_change, 3, 0,
       0, 0, 0, 0, 0, 0, none},
      {"the frame-complete place answering 0 drops the frame", 32, 16, 8, false, 1024,
       [](Stream&, Self& f) {
         f.device_->device_functions[kDeviceSalIsSensorReady] =
             reinterpret_cast<void*>(&FrameCompleteAnswersZero);
       },
       0, no_change, 2, 0, 0, 0, 2, 0, 0, 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::memset(records_, 0, sizeof(records_));
    SetUp();
    slot_ = 0;
    PrepareSet(c.width, c.height, c.bits);
    Stream stream(c.transfer, 1, fakehw::ZkStreamFrame(c.width, c.height, c.bits, kSet, c.packed),
                  SourceValue);
    MakeRing(6 * stream.transfers_per_frame() + 1, c.transfer, 8 * c.transfer);
    c.prepare(stream, *this);
    g_frame_complete_calls = 0;
    ComFieldWalker walker(handle_.get(), camera(), zkWorkerRules(), state(), c.transfer,
                          kZkPacketLarge, ring_end());
    const uint32_t per = stream.transfers_per_frame();
    ASSERT_NO_FATAL_FAILURE(Feed(stream, c.before * per, walker));
    const uint32_t w0 = state()->write_index;
    const uint32_t base[3] = {state()->counters[0], state()->counters[1], state()->counters[2]};
    c.between(*this);
    ASSERT_NO_FATAL_FAILURE(Feed(stream, c.after * per, walker));
    EXPECT_EQ(c.published, (state()->write_index + 4 - w0) % 4);
    EXPECT_EQ(c.skipped, state()->counters[0] - base[0]);
    EXPECT_EQ(c.transferred, state()->counters[1] - base[1]);
    EXPECT_EQ(c.completed, state()->counters[2] - base[2]);
    EXPECT_EQ(c.w, state()->write_index);
    EXPECT_EQ(c.r, state()->read_index);
    if (c.check_frame != none) {
      EXPECT_TRUE(FrameEquals(c.check_slot, stream, c.check_frame));
      EXPECT_EQ(stream.FrameNumberOf(c.check_frame), records_[c.check_slot]->field_counter);
    }
    if (device_->device_functions[kDeviceSalIsSensorReady] != nullptr) {
      EXPECT_EQ(static_cast<int>(c.completed), g_frame_complete_calls.load());
    }
  }
}

// A header that repeats the last frame's number and set is data of that
// frame, never a frame of its own; after a complete frame it has no frame
// to belong to and is passed over (nothing is queued in a field record that
// was never prepared for it).
TEST_F(ZkWorkerWalk, RepeatedNumberAndSetAfterACompleteFrameIsNoNewFrame) {
  PrepareSet(32, 16, 8);
  fakehw::ZaCameraStream stream(1024, 1, fakehw::ZkStreamFrame(32, 16, 8, kSet, false),
                                SourceValue);
  stream.JumpFrameNumbers(1, ~0u);  // frame 1 carries number 0 again
  MakeRing(8, 1024, 8192);
  ComFieldWalker walker(handle_.get(), camera(), zkWorkerRules(), state(), 1024,
                        kZkPacketLarge, ring_end());
  ASSERT_NO_FATAL_FAILURE(Feed(stream, 2, walker));
  EXPECT_EQ(1u, state()->write_index) << "only frame 0 is queued";
  EXPECT_EQ(1u, state()->counters[1]) << "the repeated number counts once";
  EXPECT_EQ(1u, state()->counters[2]);
}

// A header of the newest timing set (its sequence one below the bridge's
// mode counter) sets the new-mode event; a header of an older set does not.
TEST_F(ZkWorkerWalk, FrameOfTheNewestSetSetsTheNewModeEvent) {
  PrepareSet(32, 16, 8);  // sequence 1
  for (const uint32_t counter : {2u, 3u}) {
    SCOPED_TRACE(counter);
    ResetEvent(ztNewModeEvent(camera()));
    ztSalStateOf(camera())->mode_counter = counter;
    fakehw::ZaCameraStream stream(1024, 1, fakehw::ZkStreamFrame(32, 16, 8, kSet, false),
                                  SourceValue);
    MakeRing(8, 1024, 8192);
    ComFieldWalker walker(handle_.get(), camera(), zkWorkerRules(), state(), 1024,
                          kZkPacketLarge, ring_end());
    ASSERT_NO_FATAL_FAILURE(Feed(stream, 1, walker));
    EXPECT_EQ(counter == 2, WaitForSingleObject(ztNewModeEvent(camera()), 0) == WAIT_OBJECT_0);
  }
}

// A frame of a set without binning starts no frame: nothing of it is
// queued, its field record is not prepared, and the next frame is queued
// where it would have gone.
TEST_F(ZkWorkerWalk, FrameOfASetWithoutBinningIsPassedOver) {
  constexpr uint8_t kUnbinnedSet = 4;
  PrepareSet(32, 16, 8);
  TGModeDescriptor* unbinned = tgRingDescriptor(camera(), kUnbinnedSet);
  *unbinned = *tgRingDescriptor(camera(), kSet);
  unbinned->ring_slot = kUnbinnedSet;
  unbinned->row.dwBinX = 0;
  fakehw::ZaCameraStream stream(1024, 1, fakehw::ZkStreamFrame(32, 16, 8, kSet, false),
                                SourceValue);
  stream.ChangeTimingSet(1, kUnbinnedSet);
  stream.ChangeTimingSet(2, kSet);
  MakeRing(8, 1024, 8192);
  ComFieldWalker walker(handle_.get(), camera(), zkWorkerRules(), state(), 1024,
                        kZkPacketLarge, ring_end());
  ASSERT_NO_FATAL_FAILURE(Feed(stream, 2, walker));
  EXPECT_EQ(1u, state()->write_index);
  EXPECT_EQ(nullptr, records_[1]) << "no record was prepared for the frame without binning";
  ASSERT_NO_FATAL_FAILURE(Feed(stream, 1, walker));
  EXPECT_EQ(2u, state()->write_index);
  EXPECT_TRUE(FrameEquals(1, stream, 2));
  EXPECT_TRUE(FrameEquals(0, stream, 0));
}

// A frame that goes on after the ring's wrap is copied behind the ring, at
// most packet x 24000 bytes of it: with a packet of one byte the copies stop
// after 24000 bytes, the rest of the reserve stays untouched and the walk
// goes on with the next frame.
TEST_F(ZkWorkerWalk, WrapCopiesStopAtTwentyFourThousandPacketsOfBytes) {
  constexpr uint32_t kTransfer = 2048;
  PrepareSet(96, 320, 8);  // 30720 payload bytes: 16 transfers a frame
  fakehw::ZaCameraStream stream(kTransfer, 1, fakehw::ZkStreamFrame(96, 320, 8, kSet, false),
                                SourceValue);
  ASSERT_EQ(16u, stream.transfers_per_frame());
  MakeRing(20, kTransfer, 32768);
  ComFieldWalker walker(handle_.get(), camera(), zkWorkerRules(), state(), kTransfer,
                        /*packet=*/1, ring_end());
  // Frame 0 in slots 0-15; frame 1 starts in slot 16 and goes on after the
  // wrap for 12 transfers (24576 bytes, over the bound).
  ASSERT_NO_FATAL_FAILURE(Feed(stream, 32, walker));
  EXPECT_EQ(0xA5, slots_end()[24000]) << "copied past the bound";
  EXPECT_NE(0xA5, slots_end()[23999]);
  EXPECT_TRUE(std::all_of(slots_end() + 24000, ring_.data() + ring_.size(),
                          [](uint8_t b) { return b == 0xA5; }));
  // Frame 1's payload and marker lie within the first 24000 bytes after the
  // wrap: it arrived whole.
  EXPECT_TRUE(FrameEquals(1, stream, 1));
  EXPECT_EQ(2u, state()->counters[2]);
  // The next frame is whole.
  ASSERT_NO_FATAL_FAILURE(Feed(stream, 16, walker));
  EXPECT_TRUE(FrameEquals(2, stream, 2));
  EXPECT_EQ(2u, records_[2]->field_counter);
}

// ---- the field-record preparation ---------------------------------------------------------

TEST_F(ZkWorkerWalk, FieldRecordCarriesTheSetPackingTimestampAndNibble) {
  PrepareSet(40, 20, 10);
  struct Case {
    bool packed;
    uint64_t capability;
    uint64_t stamp;
    uint32_t unpack_size;
  };
  const Case cases[] = {
      {true, kZkCapabilityHeaderVersion, 0xAB12345678ull, 128 + 40 * 20 * 2},
      {true, 0, 0x12345678ull, 128 + 40 * 20 * 2},
      {false, kZkCapabilityHeaderVersion, 0xAB12345678ull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packed);
    *ztctx::CapabilityMask(camera()) = c.capability;
    uint8_t header[32] = {};
    ZkFrameHeader h{};
    h.version = kZkHeaderVersion;
    h.nibble = 0x5A;  // only the low four bits are the field
    h.time_high = 0xAB;
    h.time_low = 0x12345678;
    h.format = static_cast<uint8_t>(10 | (c.packed ? kZkFormatPacked : 0));
    h.timing_set = kSet;
    h.magic = kZkMagicFrame;
    h.frame_number = 77;
    std::memcpy(header, &h, sizeof(h));
    ZtFieldRecord* field = nullptr;
    ASSERT_EQ(KV_OK, zk_PrepareFrameSlot(camera(), &field, header));
    ASSERT_NE(nullptr, field);
    EXPECT_GE(field->allocated_size, 1456u);
    EXPECT_EQ(header + 16, field->data);
    EXPECT_EQ(77u, field->field_counter);
    EXPECT_EQ(h.format, field->format);
    EXPECT_EQ(0xAB5AFE01u, field->header_word);
    EXPECT_EQ(0xAu, field->header_nibble);
    EXPECT_EQ(c.stamp, field->timestamp_us);
    EXPECT_EQ(kSet, field->descriptor.ring_slot);
    EXPECT_EQ(c.packed ? 1u : 0u, field->descriptor.packed_data);
    EXPECT_EQ(40u, field->image_width);
    EXPECT_EQ(20u, field->image_height);
    const uint32_t payload = c.packed ? 1000 : 1600;
    EXPECT_EQ(payload, field->data_bytes);
    EXPECT_EQ(payload + 16, field->payload_bytes);
    EXPECT_EQ(c.unpack_size, field->unpack_size);
    EXPECT_EQ(c.packed, field->unpacked != nullptr);
    std::free(field->unpacked);
    std::free(field);
  }
}

// ---- bus speed, buffer size and the black-level place --------------------------------------

TEST(ZkBusSpeed, FormulaOnGivenTicksUsesSixtyFourBitIntegers) {
  struct Case {
    uint64_t transfer, count;
    uint32_t ms, mbits;
  };
  const Case cases[] = {
      {uint64_t{1} << 20, 100, 250, 3355},  // 838860800 bits in 250 ms
      {uint64_t{1} << 20, 100000, 250000, 3355},  // 32-bit products would overflow
      {1024, 1, 1, 8},
      {1024, 1, 0, 0},  // no time passed: nothing measured
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mbits, zkBusSpeedMbits(c.transfer, c.count, c.ms)) << c.count << " " << c.ms;
  }
}

constexpr uint32_t kZkCode = 0x5A4B3032;  // "ZK02"

std::string ZkProfile(int32_t width, int32_t height, int32_t bits) {
  kvtest::ZaTestMode mode;
  mode.width = width;
  mode.height = height;
  mode.bits = bits;
  return kvtest::ZaProfile({mode}, "-Sensor = CMV\n");
}

// The kit USB 3.0 camera with the zk family and one mode, opened and
// initialised with the PPTB given.
class ZkKitCamera {
 public:
  ZkKitCamera(const std::string& profile, uint32_t pptb, int speed = LIBUSB_SPEED_SUPER)
      : harness_(kvtest::LegacyHarnessCamera::kKitUsb3, kZkCode),
        sensor_(kvtest::LegacyCameraHarness::kKitSalType) {
    harness_.UseZkFamily(profile);
    harness_.AddFile(kLegacyConfigFileName, std::string("[") + kLegacyConfigSection +
                                                "]\nPPTB=" + std::to_string(pptb) + "\n");
    harness_.kit_camera()->SetSpeed(speed);
  }
  ~ZkKitCamera() {
    if (handle_ != nullptr) {
      ztStopAcquisition(handle_);
      ztStopBusSpeed(handle_);
      harness_.kit_camera()->frame_source().Stop();
      ztUninitialize(handle_);
    }
  }
  // Opens and initialises: null on failure.
  ZTDEVICEHANDLE* Open() {
    handle_ = harness_.Open();
    if (handle_ == nullptr || ztInitializeHardware(handle_) != KV_OK) return nullptr;
    return handle_;
  }
  fakehw::LegacyUsb3Camera& kit() { return *harness_.kit_camera(); }

 private:
  kvtest::LegacyCameraHarness harness_;
  kvtest::RecordingSensorType sensor_;
  ZTDEVICEHANDLE* handle_ = nullptr;
};

TEST(ZkBufferSize, TransfersBetweenTheMinimumAndTwoThousandFortyEightAreTaken) {
  constexpr uint32_t kMiB = 1u << 20;
  ZkKitCamera zk(ZkProfile(64, 48, 12), 1024);
  ZTDEVICEHANDLE* handle = zk.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  ASSERT_EQ(&zk_SetAcquisitionBufferSize, camera->camera_ftbl.SetAcquisitionBufferSize);
  ASSERT_EQ(46u, *ztctx::transfer_in_flight(camera));
  struct Case {
    uint32_t bytes;
    int32_t answer;
    uint32_t transfers;  // the count kept after the call
  };
  const Case cases[] = {
      {46 * kMiB, KV_OK, 46},
      {2048u * kMiB, KV_OK, 2048},
      {100 * kMiB + 5, KV_OK, 100},
      {46 * kMiB - 1, KV_INVALID_ARG, 100},
      {2048u * kMiB + 1, KV_INVALID_ARG, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer, zk_SetAcquisitionBufferSize(handle, camera, c.bytes)) << c.bytes;
    EXPECT_EQ(c.transfers, *ztctx::transfer_count(camera)) << c.bytes;
    EXPECT_EQ(1024u, *ztctx::packet_size(camera));
  }
}

TEST(ZkBufferSize, UsbTwoLinkHasPacketsOfFiveHundredTwelveBytes) {
  constexpr uint32_t kMiB = 1u << 20;
  ZkKitCamera zk(ZkProfile(64, 48, 12), 1024, LIBUSB_SPEED_HIGH);
  ZTDEVICEHANDLE* handle = zk.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  EXPECT_EQ(kZkPacketSmall, zkPacketSize(handle));
  // Transfers of 512 KiB: 23 MiB is 46 of them, 46 MiB - 1 byte 91.
  EXPECT_EQ(KV_OK, zk_SetAcquisitionBufferSize(handle, camera, 23 * kMiB));
  EXPECT_EQ(512u, *ztctx::packet_size(camera));
  EXPECT_EQ(46u, *ztctx::transfer_count(camera));
  EXPECT_EQ(KV_INVALID_ARG, zk_SetAcquisitionBufferSize(handle, camera, 23 * kMiB - 1));
  EXPECT_EQ(KV_OK, zk_SetAcquisitionBufferSize(handle, camera, 1024u * kMiB));
  EXPECT_EQ(2048u, *ztctx::transfer_count(camera));
  EXPECT_EQ(KV_INVALID_ARG, zk_SetAcquisitionBufferSize(handle, camera, 1024u * kMiB + 1));
}

int32_t BlackLevelSeven(ZTDEVICEHANDLE*, _CAMERA*, ZtFrameRecord* frame) {
  frame->black_level = 7.0;
  return 9;
}

TEST_F(ZkWorkerWalk, BlackLevelCallsTheDevicePlaceWhenFilled) {
  ZtFrameRecord frame{};
  EXPECT_EQ(KV_OK, zk_CalculateBlackLevel(handle_.get(), camera(), &frame));
  EXPECT_EQ(0.0, frame.black_level);
  EXPECT_EQ(KV_OK, zk_CalculateBlackLevel(nullptr, camera(), &frame));
  device_->device_functions[kDeviceSalFrameBlackLevel] = reinterpret_cast<void*>(&BlackLevelSeven);
  EXPECT_EQ(9, zk_CalculateBlackLevel(handle_.get(), camera(), &frame));
  EXPECT_EQ(7.0, frame.black_level);
}

// ---- the acquisition through the zt API on the kit USB 3.0 camera ------------------------

constexpr uint32_t kKitPptb = 4;  // 4096-byte transfers
constexpr uint32_t kKitRing = 61;  // transfers of the ring: frames straddle its end

class ZkAcquisition : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  void Init(int32_t width, int32_t height, int32_t bits) {
    zk_ = std::make_unique<ZkKitCamera>(ZkProfile(width, height, bits), kKitPptb);
    handle_ = zk_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ASSERT_EQ(&zk_WorkerThread, camera_->camera_ftbl.WorkerThread);
    ASSERT_EQ(kKitPptb, *ztctx::pptb(camera_));
    set_ = ztSalStateOf(camera_)->current;
    ASSERT_EQ(static_cast<uint32_t>(bits), set_.effective_bits);
    ASSERT_EQ(static_cast<uint32_t>(width), zkFrameWidth(&set_));
    ASSERT_EQ(static_cast<uint32_t>(height), zkFrameHeight(&set_));
    *ztctx::CapabilityMask(camera_) |= kZkCapabilityHeaderVersion;
    *ztctx::transfer_count(camera_) = kKitRing;
  }

  // Starts the acquisition and the camera's stream of `count` transfers; the
  // camera stays at most `lead_` frames ahead of those taken.
  void Start(bool packed, uint64_t count = 1u << 20) {
    stream_ = std::make_unique<fakehw::ZaCameraStream>(
        1024, kKitPptb,
        fakehw::ZkStreamFrame(zkFrameWidth(&set_), zkFrameHeight(&set_),
                              static_cast<uint8_t>(set_.effective_bits),
                              static_cast<uint8_t>(set_.ring_slot), packed),
        SourceValue);
    if (prepare_stream_) prepare_stream_(*stream_);
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
    ASSERT_EQ(kKitRing, camera_->stream_buffer_count);
    stream_->StreamOn(zk_->kit().frame_source(), count, &taken_, lead_);
  }

  ZtFieldRecord* Next() { return kvtest::NextLegacyField(handle_, 3000); }

  // Mismatching pixels of a received frame against frame `frame` of the
  // source (unpacked as the format says).
  int Mismatches(const ZtFieldRecord* field, uint32_t frame) {
    const std::vector<uint16_t> want = stream_->Pixels(frame);
    const std::vector<uint16_t> got =
        Unpacked(field->data, field->payload_bytes - 16, field->format, want.size());
    int bad = 0;
    for (size_t i = 0; i < want.size(); ++i) bad += got[i] != want[i] ? 1 : 0;
    return bad;
  }

  void Close() {
    if (handle_ != nullptr) {
      ztStopAcquisition(handle_);
      zk_->kit().frame_source().Stop();
    }
    zk_.reset();
    handle_ = nullptr;
    stream_.reset();
  }

  std::unique_ptr<ZkKitCamera> zk_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  TGModeDescriptor set_{};
  std::unique_ptr<fakehw::ZaCameraStream> stream_;
  std::function<void(fakehw::ZaCameraStream&)> prepare_stream_;
  std::atomic<int64_t> taken_{-1};
  int64_t lead_ = 2;
};

// Five hundred frames of each kind over a ring of 61 transfers: the frames
// of four or five transfers run over the ring's end again and again; the
// injected gap and broken frame show in the counters; the stop frees every
// record.
TEST_F(ZkAcquisition, FiveHundredFramesOfEightBitAndTwelveBitPackedDataArriveWhole) {
  struct Case {
    int32_t bits;
    bool packed;
  };
  for (const Case& c : {Case{8, false}, Case{12, true}}) {
    SCOPED_TRACE(c.bits);
    // 8 bits: 12288 bytes, four transfers; 12 bits packed: 18432, five.
    ASSERT_NO_FATAL_FAILURE(Init(128, 96, c.bits));
    taken_ = -1;
    prepare_stream_ = [](fakehw::ZaCameraStream& s) {
      s.JumpFrameNumbers(100, 7);  // numbers 0 .. 99 then 107 ...
      s.BreakMarker(200);          // not queued
    };
    ASSERT_NO_FATAL_FAILURE(Start(c.packed));
    const uint8_t* ring_start = camera_->stream_area_start;
    const size_t ring_bytes = size_t{kKitRing} * stream_->transfer_bytes();
    int wrapped = 0;
    for (uint32_t n = 0; n < 500; ++n) {
      if (n == 200) continue;
      ZtFieldRecord* field = Next();
      ASSERT_NE(nullptr, field) << "frame " << n;
      ASSERT_EQ(stream_->FrameNumberOf(n), field->field_counter);
      EXPECT_EQ(static_cast<uint32_t>(c.bits) | (c.packed ? kZkFormatPacked : 0), field->format);
      EXPECT_EQ(ZkStampOf(n), field->timestamp_us);
      EXPECT_EQ(set_.ring_slot, field->descriptor.ring_slot);
      const size_t at = static_cast<size_t>(field->data - ring_start);
      if (at + field->payload_bytes - 16 > ring_bytes) ++wrapped;
      ASSERT_EQ(0, Mismatches(field, n)) << "frame " << n;
      taken_ = n;
    }
    EXPECT_GT(wrapped, 10) << "frames that ran over the ring's end";
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
    // 99 -> 107 adds 8, the broken frame 1.
    EXPECT_EQ(9u, ztLoadFlag(state->counters[1]));
    EXPECT_GE(ztLoadFlag(state->counters[2]), 499u);
    EXPECT_EQ(0u, ztLoadFlag(state->counters[0]));
    ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
    EXPECT_EQ(0u, ztLoadFlag(state->running));
    EXPECT_EQ(nullptr, state->field_records);
    EXPECT_EQ(nullptr, state->current_frame);
    EXPECT_EQ(0u, *ztctx::zk_worker_result(camera_));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztFieldReadyEvent(camera_), 0));
    EXPECT_EQ(KV_ACQUISITION_STOPED, ztWaitForField(handle_, 0));
    Close();
  }
}

// A reader on its own thread takes frames while the worker queues them; the
// stop comes while it may be waiting and wakes it.
// The frames the worker queues go on through the zt frame API: the frame
// update places the source's lines, the timestamp is the frame's, and the
// processing unpacks the frame through the camera's own processors.
TEST_F(ZkAcquisition, QueuedFramesUpdateStampAndProcessThroughTheZtApi) {
  ASSERT_NO_FATAL_FAILURE(Init(64, 32, 12));
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const uint32_t width = zkFrameWidth(&set_);
  const uint32_t height = zkFrameHeight(&set_);
  for (uint32_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    ZtFieldRecord* field = Next();
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(n, field->field_counter);
    const std::vector<uint16_t> want = stream_->Pixels(n);

    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field));
    const ZtFrameRecord* frame = ztAcquisitionStateOf(camera_)->current_frame;
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(width, frame->width);
    ASSERT_EQ(height, frame->height);
    int bad = 0;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        bad += frame->data[size_t{y} * frame->line_pitch / 2 + x] != want[size_t{y} * width + x];
      }
    }
    EXPECT_EQ(0, bad) << "updated lines";
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    ASSERT_EQ(KV_OK, ztGetTimestamp(handle_, &seconds, &microseconds));
    EXPECT_EQ(ZkStampOf(n), uint64_t{seconds} * 1000000 + microseconds);

    ZtProcessRequest request{};
    request.flags = kZtProcessNoFinish;
    ASSERT_EQ(KV_OK, ztProcess(handle_, field, &request));
    const auto* unpacked = static_cast<const uint16_t*>(request.second_data);
    ASSERT_NE(nullptr, unpacked);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), unpacked)) << "processed frame";
    taken_ = n;
  }
}

TEST_F(ZkAcquisition, ReaderThreadTakesFramesWhileTheWorkerRunsAndTheStopWakesIt) {
  ASSERT_NO_FATAL_FAILURE(Init(64, 32, 12));
  ASSERT_NO_FATAL_FAILURE(Start(true));
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  std::atomic<int32_t> last_wait{KV_OK};
  std::thread reader([&] {
    for (;;) {
      const int32_t waited = ztWaitForField(handle_, 3000);
      if (waited != KV_OK) {
        last_wait = waited;
        return;
      }
      ZtFieldRecord* field = nullptr;
      if (ztAcquireField(handle_, &field) != KV_OK || field == nullptr) continue;
      const uint32_t n = field->field_counter;
      (Mismatches(field, n) == 0 ? good : bad)++;
      taken_ = n;
    }
  });
  for (int i = 0; i < 400 && good.load() < 40; ++i) Sleep(5);
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
  reader.join();
  EXPECT_GE(good.load(), 40);
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(KV_ACQUISITION_STOPED, last_wait.load());
  EXPECT_EQ(nullptr, ztAcquisitionStateOf(camera_)->field_records);
}

// The bus-speed measurement on the camera's counted transfers: a speed no
// faster than the camera sent, and no errors.
TEST_F(ZkAcquisition, BusSpeedMeasuresTheCountedTransfers) {
  ASSERT_NO_FATAL_FAILURE(Init(64, 32, 12));
  ASSERT_EQ(&zk_BusSpeedThread, camera_->camera_ftbl.BusSpeedThread);
  ASSERT_EQ(KV_OK, ztStartBusSpeed(handle_));
  const uint32_t transfer = static_cast<uint32_t>(camera_->stream_max_buffer_size);
  ASSERT_EQ(1024u * kKitPptb, transfer);
  fakehw::LegacyFrameSource& source = zk_->kit().frame_source();
  source.SetPacketFormatter(nullptr);
  // 2000 transfers a second of 4096 bytes: 65.5 Mbit/s.
  source.Start(transfer, 2000, 200);
  EXPECT_TRUE(source.WaitDone(10000));
  Sleep(50);
  EXPECT_EQ(KV_OK, ztStopBusSpeed(handle_));
  uint32_t speed = 0;
  uint32_t errors = 1;
  EXPECT_EQ(KV_OK, ztGetAvailableBusSpeed(handle_, &speed, &errors));
  EXPECT_GT(speed, 0u);
  EXPECT_LE(speed, 70u);
  EXPECT_EQ(0u, errors);
}

// A measurement that receives nothing answers no speed, not the speed of
// the measurement before it, so that the tuning resets the camera.
TEST_F(ZkAcquisition, MeasurementThatReceivesNothingAnswersZeroAndTheTuningResetsTheCamera) {
  ASSERT_NO_FATAL_FAILURE(Init(64, 32, 12));
  ASSERT_EQ(KV_OK, ztStartBusSpeed(handle_));
  fakehw::LegacyFrameSource& source = zk_->kit().frame_source();
  source.SetPacketFormatter(nullptr);
  source.Start(1024u * kKitPptb, 2000, 100);
  EXPECT_TRUE(source.WaitDone(10000));
  Sleep(50);
  EXPECT_EQ(KV_OK, ztStopBusSpeed(handle_));
  uint32_t speed = 0;
  uint32_t errors = 1;
  ASSERT_EQ(KV_OK, ztGetAvailableBusSpeed(handle_, &speed, &errors));
  ASSERT_GT(speed, 0u);
  const size_t commands = zk_->kit().commands().size();
  // The camera sends nothing now.
  EXPECT_EQ(KV_OK, ztTuneBusSpeed(handle_, &speed, &errors, 50));
  EXPECT_EQ(0u, speed);
  EXPECT_EQ(0u, errors);
  bool reset = false;
  const auto sent = zk_->kit().commands();
  for (size_t i = commands; i < sent.size(); ++i) reset = reset || sent[i].request == kVrReset;
  EXPECT_TRUE(reset) << "the tuning resets a camera that sent nothing";
}

// The acquisition buffer size is the ring of the next stream: while a stream
// runs its ring keeps its slots and the size is refused.
TEST_F(ZkAcquisition, BufferSizeIsRefusedWhileTheStreamRunsAndTakenAfterItsStop) {
  ASSERT_NO_FATAL_FAILURE(Init(64, 32, 12));
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const uint32_t bytes = 1024u * kKitPptb * 2 * kKitRing;
  ASSERT_NE(nullptr, Next());
  taken_ = 0;
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, zk_SetAcquisitionBufferSize(handle_, camera_, bytes));
  EXPECT_EQ(kKitRing, *ztctx::transfer_count(camera_));
  for (uint32_t n = 1; n < 4; ++n) {
    ZtFieldRecord* field = Next();
    ASSERT_NE(nullptr, field) << n;
    taken_ = n;
  }
  ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
  EXPECT_EQ(KV_OK, zk_SetAcquisitionBufferSize(handle_, camera_, bytes));
  EXPECT_EQ(2 * kKitRing, *ztctx::transfer_count(camera_));
}

}  // namespace zk_worker_test
