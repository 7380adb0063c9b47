// The za acquisition: the kit's za streams (ZaCameraStream, ZaBusPattern),
// the field-record preparation (za_PrepareFrameSlot), the frame walk of the
// shared field worker on a ring of the test's own (the wrap copy's bound),
// and the whole path through the zt acquisition API on the kit USB 2.0
// camera with the real za family: frames of 8, 10 and 12 bits, the snapshot
// magics, the ring's wrap, the counters, broken frames, the queue without a
// reader and the bus-speed measurement.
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

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFieldWorker.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zaFamily.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/za_camera_stream.h"
#include "tests/support/fake_hw/zf_packets.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"

namespace za_worker_test {

// ---- shared helpers -------------------------------------------------------------------

// A source image whose values differ between neighbouring columns, lines
// and frames.
uint16_t SourceValue(uint32_t x, uint32_t y, uint32_t frame) {
  return static_cast<uint16_t>(x * 37 + y * 101 + frame * 577 + (x * y) % 13);
}

// The payload of `bytes` bytes at `data` as the host sees it once the
// scrambling of each USB packet of `packet` bytes is removed.
std::vector<uint8_t> Descrambled(const uint8_t* data, uint32_t bytes, uint32_t packet,
                                 bool scrambled) {
  std::vector<uint8_t> out(data, data + bytes);
  if (!scrambled) return out;
  const size_t first = std::min<size_t>((packet - kZaHeaderSize) & ~size_t{1}, bytes);
  zaDescrambleSegment(out.data(), first);
  for (size_t at = first; at < bytes; at += packet) {
    zaDescrambleSegment(out.data() + at, std::min<size_t>(packet, bytes - at));
  }
  return out;
}

// The pixels of a plain payload of `bits` bits.
std::vector<uint16_t> Unpacked(const std::vector<uint8_t>& payload, uint32_t bits,
                               size_t pixels) {
  std::vector<uint16_t> out(pixels, 0);
  if (bits == 8) {
    for (size_t i = 0; i < pixels && i < payload.size(); ++i) out[i] = payload[i];
  } else if (bits == 10 || bits == 12) {
    com_UnpackPixelGroups(bits, payload.data(), payload.size(), out.data(), pixels);
  } else {
    for (size_t i = 0; i < pixels && 2 * i + 1 < payload.size(); ++i) {
      out[i] = static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    }
  }
  return out;
}

struct HeaderView {
  uint16_t time_high;
  uint32_t time_low;
  uint8_t format;
  uint8_t timing_set;
  uint16_t magic;
  uint32_t frame_number;
};

HeaderView HeaderAt(const uint8_t* at) {
  ZaFrameHeader h;
  std::memcpy(&h, at, sizeof(h));
  return HeaderView{h.time_high, h.time_low, h.format, h.timing_set, h.magic, h.frame_number};
}

uint16_t WordAt(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// ---- the kit's za frame stream ----------------------------------------------------------

constexpr uint32_t kKitPacket = 512;
constexpr uint32_t kKitPptb = 4;  // 2048-byte transfers

std::vector<uint8_t> Transfers(fakehw::ZaCameraStream& stream, uint32_t count) {
  std::vector<uint8_t> bytes;
  for (uint32_t t = 0; t < count; ++t) {
    const std::vector<uint8_t> one = stream.NextTransfer(stream.transfer_bytes());
    EXPECT_EQ(stream.transfer_bytes(), one.size());
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

TEST(ZaCameraStream, FramesCarryHeaderScrambledPayloadAndMarkerInWholeTransfers) {
  struct Case {
    uint8_t bits;
    uint32_t payload;  // 40 x 30 pixels
  };
  const Case cases[] = {{8, 1202}, {10, 1500}, {12, 1800}};
  for (const Case& c : cases) {
    fakehw::ZaStreamFrame frame{40, 30, c.bits, 7, true};
    fakehw::ZaCameraStream stream(kKitPacket, kKitPptb, frame, SourceValue);
    ASSERT_EQ(c.payload, stream.payload_bytes()) << int{c.bits};
    ASSERT_EQ(1u, stream.transfers_per_frame());
    const std::vector<uint8_t> bytes = Transfers(stream, 2);
    for (uint32_t f = 0; f < 2; ++f) {
      const uint8_t* at = bytes.data() + size_t{f} * stream.transfer_bytes();
      const HeaderView h = HeaderAt(at);
      EXPECT_EQ(c.bits | kZaFormatPacked, h.format);
      EXPECT_EQ(7, h.timing_set);
      EXPECT_EQ(kZaMagicFrame, h.magic);
      EXPECT_EQ(f, h.frame_number);
      const uint64_t stamp = fakehw::ZaCameraStream::TimestampOf(f);
      EXPECT_EQ(static_cast<uint32_t>(stamp), h.time_low);
      EXPECT_EQ(static_cast<uint16_t>(stamp >> 32), h.time_high);
      // Scrambled: the bytes as sent are not the plain payload, the bytes
      // descrambled per packet are, and they unpack to the source.
      const std::vector<uint8_t> plain = stream.PlainPayload(f);
      const std::vector<uint8_t> sent(at + 16, at + 16 + c.payload);
      EXPECT_NE(plain, sent) << int{c.bits};
      EXPECT_EQ(plain, Descrambled(at + 16, c.payload, kKitPacket, true)) << int{c.bits};
      EXPECT_EQ(stream.Pixels(f), Unpacked(plain, c.bits, 1200)) << int{c.bits};
      std::vector<uint8_t> frame_bytes(at, at + stream.transfer_bytes());
      EXPECT_EQ(kZaEndMarker, WordAt(frame_bytes, 16 + c.payload)) << int{c.bits};
      EXPECT_TRUE(std::all_of(frame_bytes.begin() + 18 + c.payload, frame_bytes.end(),
                              [](uint8_t b) { return b == 0; }));
    }
  }
}

TEST(ZaCameraStream, LargeFramesRunOverSeveralTransfersAndUnscrambledFramesStayPlain) {
  fakehw::ZaStreamFrame frame{64, 48, 12, 3, false};
  fakehw::ZaCameraStream stream(kKitPacket, kKitPptb, frame, SourceValue);
  // 4608 payload bytes + header + marker: three transfers of 2048.
  ASSERT_EQ(3u, stream.transfers_per_frame());
  const std::vector<uint8_t> bytes = Transfers(stream, 4);
  EXPECT_EQ(12, HeaderAt(bytes.data()).format);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 16 + 4608),
            stream.PlainPayload(0));
  EXPECT_EQ(kZaEndMarker, WordAt(bytes, 16 + 4608));
  EXPECT_EQ(1u, HeaderAt(bytes.data() + 3 * 2048).frame_number);
  EXPECT_EQ(1u, stream.frames_sent());
}

TEST(ZaCameraStream, RequestsChangeMagicMarkerLengthAndNumbers) {
  fakehw::ZaStreamFrame frame{40, 30, 12, 0, true};
  fakehw::ZaCameraStream stream(kKitPacket, kKitPptb, frame, SourceValue);
  stream.SetMagic(1, kZaMagicSnapshotPositive);
  stream.BreakMarker(2);
  stream.CutFrame(3, 100);
  stream.JumpFrameNumbers(4, 5);
  stream.ChangeTimingSet(5, 9);
  const std::vector<uint8_t> bytes = Transfers(stream, 6);
  auto at = [&bytes](uint32_t f) { return bytes.data() + size_t{f} * 2048; };
  EXPECT_EQ(kZaMagicFrame, HeaderAt(at(0)).magic);
  EXPECT_EQ(kZaMagicSnapshotPositive, HeaderAt(at(1)).magic);
  const std::vector<uint8_t> two(at(2), at(2) + 2048);
  EXPECT_NE(kZaEndMarker, WordAt(two, 16 + 1800));
  // The cut frame ends after 100 payload bytes; the rest of its transfer is
  // padding and the next frame starts in the next transfer.
  const std::vector<uint8_t> three(at(3), at(3) + 2048);
  EXPECT_TRUE(std::all_of(three.begin() + 116, three.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(9u, HeaderAt(at(4)).frame_number);
  EXPECT_EQ(9u, stream.FrameNumberOf(4));
  EXPECT_EQ(0, HeaderAt(at(4)).timing_set);
  EXPECT_EQ(9, HeaderAt(at(5)).timing_set);
}

// ---- the kit's bus-speed pattern ------------------------------------------------------------

// Checks a pattern transfer the way the camera makes it: word 0 of each
// packet counts packets, words 1.. the values XORed with T[k - 1].
TEST(ZaBusPattern, PacketsCountAndValuesRunUpOrDownUnderTheSequence) {
  uint16_t t[512];
  zaBuildScramblerSequence(kZaScramblerSeed, t);
  fakehw::ZaBusPattern pattern(kKitPacket, 2);
  pattern.SetDirections({true, false});
  pattern.SetDownStart(0x8000);
  pattern.SetPatternStart(1);
  const std::vector<uint8_t> zeros = pattern.NextTransfer(pattern.transfer_bytes());
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](uint8_t b) { return b == 0; }));
  const std::vector<uint8_t> up = pattern.NextTransfer(pattern.transfer_bytes());
  const std::vector<uint8_t> down = pattern.NextTransfer(pattern.transfer_bytes());
  uint16_t value = 0;
  uint16_t down_value = 0x8000;
  for (uint32_t p = 0; p < 2; ++p) {
    EXPECT_EQ(p, WordAt(up, p * kKitPacket));
    EXPECT_EQ(p, WordAt(down, p * kKitPacket));
    for (uint32_t k = 1; k < kKitPacket / 2; ++k) {
      ASSERT_EQ(value++, WordAt(up, p * kKitPacket + 2 * k) ^ t[k - 1]) << p << " " << k;
      ASSERT_EQ(down_value--, WordAt(down, p * kKitPacket + 2 * k) ^ t[k - 1]) << p << " " << k;
    }
  }
  // An injected error skips one value: exactly one place where the run
  // does not go on by one.
  fakehw::ZaBusPattern skipped(kKitPacket, 2);
  skipped.InjectErrors(0, 1);
  const std::vector<uint8_t> bytes = skipped.NextTransfer(skipped.transfer_bytes());
  int breaks = 0;
  uint16_t expected = 0;
  for (uint32_t p = 0; p < 2; ++p) {
    for (uint32_t k = 1; k < kKitPacket / 2; ++k) {
      const uint16_t x = static_cast<uint16_t>(WordAt(bytes, p * kKitPacket + 2 * k) ^ t[k - 1]);
      if (x != expected) ++breaks;
      expected = static_cast<uint16_t>(x + 1);
    }
  }
  EXPECT_EQ(1, breaks);
}

// ---- the field-record preparation --------------------------------------------------------

class ZaPrepareFrameSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<_CAMERA>();
    std::memset(static_cast<void*>(camera_.get()), 0, sizeof(_CAMERA));
    ztctx::za_sensor_max(camera())[0] = 100;
    ztctx::za_sensor_max(camera())[1] = 60;
    TGModeDescriptor* set = tgRingDescriptor(camera(), 5);
    set->ring_slot = 5;
    set->sequence = 2;
    set->columns = 80;
    set->rows = 40;
    set->effective_bits = 10;
    set->row.dwSkpY = 2;  // decimation 2: a 40 x 20 frame
    set->row.dwBinX = 1;
    set->row.dwBinY = 1;
  }
  void TearDown() override {
    if (entry_ != nullptr) std::free(entry_->unpacked);
    std::free(entry_);
  }
  _CAMERA* camera() { return camera_.get(); }

  std::vector<uint8_t> Header(uint32_t frame, uint64_t stamp, uint8_t set = 5) {
    std::vector<uint8_t> h(64, 0);
    ZaFrameHeader header{};
    header.time_high = static_cast<uint16_t>(stamp >> 32);
    header.time_low = static_cast<uint32_t>(stamp);
    header.format = 10 | kZaFormatPacked;
    header.timing_set = set;
    header.magic = kZaMagicFrame;
    header.frame_number = frame;
    std::memcpy(h.data(), &header, sizeof(header));
    return h;
  }

  std::unique_ptr<_CAMERA> camera_;
  ZtFieldRecord* entry_ = nullptr;
};

TEST_F(ZaPrepareFrameSlot, NewRecordPointsAtThePayloadAndCarriesTheFramesSet) {
  const uint64_t stamp = 0x0000ABCD12345678ull;
  const std::vector<uint8_t> header = Header(77, stamp);
  ASSERT_EQ(KV_OK, za_PrepareFrameSlot(camera(), &entry_, header.data()));
  ASSERT_NE(nullptr, entry_);
  EXPECT_EQ(100u * 60 * 2 + 1456, entry_->allocated_size);
  EXPECT_EQ(header.data() + 16, entry_->data);
  EXPECT_EQ(77u, entry_->field_counter);
  EXPECT_EQ(10u | kZaFormatPacked, entry_->format);
  EXPECT_EQ(stamp, entry_->timestamp_us);
  EXPECT_EQ(5, entry_->descriptor.ring_slot);
  EXPECT_EQ(80u, entry_->descriptor.columns);
  EXPECT_EQ(40u, entry_->image_width);
  EXPECT_EQ(20u, entry_->image_height);
  // 800 pixels of 10 bits: 1000 bytes, a multiple of 20.
  EXPECT_EQ(1000u, entry_->data_bytes);
  EXPECT_EQ(1016u, entry_->payload_bytes);
  ASSERT_NE(nullptr, entry_->unpacked);
  EXPECT_EQ(128u + 40 * 20 * 2, entry_->unpack_size);
}

TEST_F(ZaPrepareFrameSlot, ReusedRecordKeepsItsBlocksUntilTheSensorOrFrameGrows) {
  const std::vector<uint8_t> first = Header(1, 10);
  ASSERT_EQ(KV_OK, za_PrepareFrameSlot(camera(), &entry_, first.data()));
  ZtFieldRecord* record = entry_;
  uint16_t* unpacked = entry_->unpacked;
  const std::vector<uint8_t> second = Header(2, 20);
  ASSERT_EQ(KV_OK, za_PrepareFrameSlot(camera(), &entry_, second.data()));
  EXPECT_EQ(record, entry_);
  EXPECT_EQ(unpacked, entry_->unpacked);
  EXPECT_EQ(2u, entry_->field_counter);
  EXPECT_EQ(20u, entry_->timestamp_us);
  // A larger frame needs a larger unpack buffer; a larger sensor a larger
  // record.
  tgRingDescriptor(camera(), 5)->row.dwSkpY = 1;
  ztctx::za_sensor_max(camera())[0] = 200;
  ASSERT_EQ(KV_OK, za_PrepareFrameSlot(camera(), &entry_, second.data()));
  EXPECT_EQ(200u * 60 * 2 + 1456, entry_->allocated_size);
  EXPECT_EQ(128u + 80 * 40 * 2, entry_->unpack_size);
  EXPECT_EQ(80u, entry_->image_width);
}

// ---- the frame walk on a ring of the test's own ----------------------------------------------

// The za frame rules over a ring the test lays out: a header is a block whose
// magic is the plain frame magic; the payload is the set's.
bool TestIsHeader(_CAMERA* camera, const uint8_t* block) {
  const HeaderView h = HeaderAt(block);
  return h.magic == kZaMagicFrame && (h.format & 0x0F) != 0 &&
         tgRingDescriptor(camera, h.timing_set)->sequence != -1;
}
uint32_t TestPayload(_CAMERA*, const ZtFieldRecord* field) {
  return zaExpectedPayload(&field->descriptor);
}
uint32_t TestPacket(_CAMERA*) { return kKitPacket; }

const ComFieldWorkerRules kTestRules = {
    "wait", "up\n", 1, "down\n", 1, false, true, TestIsHeader, TestPayload, kZaEndMarker,
    kZaWrapCopyPackets, nullptr, false, za_PrepareFrameSlot, nullptr, TestPacket, nullptr,
};

class ZaFrameWalk : public ::testing::Test {
 protected:
  static constexpr uint32_t kTransfer = kKitPacket * kKitPptb;
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kReserve = 5 * kTransfer;
  static constexpr uint32_t kGuard = 4 * kTransfer;

  void SetUp() override {
    camera_ = std::make_unique<_CAMERA>();
    std::memset(static_cast<void*>(camera_.get()), 0, sizeof(_CAMERA));
    // A za context's queue mutex and field-ready event.
    camera()->model_family = 2;
    camera()->mutex_359512 = CreateMutex(nullptr, FALSE, nullptr);
    camera()->event_359528 = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, ztFieldQueueMutex(camera()));
    ASSERT_NE(nullptr, ztFieldReadyEvent(camera()));
    *ztctx::packet_header_size(camera()) = 16;
    ztctx::za_sensor_max(camera())[0] = 256;
    ztctx::za_sensor_max(camera())[1] = 256;
    state()->field_buffer_count = 4;
    state()->field_records = records_;
    ring_.assign(size_t{kSlots} * kTransfer + kReserve + kGuard, 0xA5);
  }
  void TearDown() override {
    CloseHandle(camera()->mutex_359512);
    CloseHandle(camera()->event_359528);
    for (ZtFieldRecord* r : records_) {
      if (r != nullptr) std::free(r->unpacked);
      std::free(r);
    }
  }
  _CAMERA* camera() { return camera_.get(); }
  ZtAcquisitionState* state() { return ztAcquisitionStateOf(camera()); }
  uint8_t* ring_end() { return ring_.data() + size_t{kSlots} * kTransfer + kReserve; }

  // A timing set at `index` whose 12-bit frame is `width` x `height`.
  void PrepareSet(uint8_t index, uint32_t width, uint32_t height) {
    TGModeDescriptor* set = tgRingDescriptor(camera(), index);
    set->ring_slot = index;
    set->sequence = 1;
    set->columns = width;
    set->rows = height;
    set->effective_bits = 12;
    set->row.dwBinX = 1;
    set->row.dwBinY = 1;
  }

  // Feeds the stream's transfers into the ring slot by slot from `slot` on
  // (wrapping at the ring's last slot) and walks each.
  void Feed(fakehw::ZaCameraStream& stream, uint32_t count, ComFieldWalker& walker,
            uint32_t* slot) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* block = ring_.data() + size_t{*slot} * kTransfer;
      const std::vector<uint8_t> bytes = stream.NextTransfer(kTransfer);
      std::memcpy(block, bytes.data(), kTransfer);
      ASSERT_EQ(KV_OK, walker.Walk(block));
      *slot = (*slot + 1) % kSlots;
    }
  }

  bool GuardIntact() {
    return std::all_of(ring_end(), ring_.data() + ring_.size(),
                       [](uint8_t b) { return b == 0xA5; });
  }

  std::unique_ptr<_CAMERA> camera_;
  ZtFieldRecord* records_[4] = {};
  std::vector<uint8_t> ring_;
};

TEST_F(ZaFrameWalk, FrameAcrossTheWrapIsCopiedBehindTheRingAndStaysWhole) {
  // 64 x 48 pixels of 12 bits: three transfers a frame; the third frame
  // starts in slot 6 and goes on after the wrap in slots 0 and 1.
  PrepareSet(0, 64, 48);
  fakehw::ZaStreamFrame frame{64, 48, 12, 0, true};
  fakehw::ZaCameraStream stream(kKitPacket, kKitPptb, frame, SourceValue);
  ComFieldWalker walker(nullptr, camera(), kTestRules, state(), kTransfer, kKitPacket,
                        ring_end());
  uint32_t slot = 0;
  ASSERT_NO_FATAL_FAILURE(Feed(stream, 9, walker, &slot));
  EXPECT_EQ(3u, state()->counters[2]);
  ZtFieldRecord* third = records_[2];
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(2u, third->field_counter);
  EXPECT_EQ(ring_.data() + 6 * kTransfer + 16, third->data);
  EXPECT_EQ(stream.PlainPayload(2), Descrambled(third->data, 4608, kKitPacket, true));
  EXPECT_TRUE(GuardIntact());
}

TEST_F(ZaFrameWalk, CopyThatWouldPassTheRingsEndDropsTheFrameAndTheNextOneArrives) {
  // A frame of 7 transfers starting in the ring's last slot: six transfers
  // after the wrap, but only five fit behind the ring. The copy bound
  // (packet x 20000 bytes) is far larger than what is left.
  PrepareSet(0, 128, 64);  // 12288 payload bytes
  fakehw::ZaStreamFrame frame{128, 64, 12, 0, true};
  fakehw::ZaCameraStream stream(kKitPacket, kKitPptb, frame, SourceValue);
  ASSERT_EQ(7u, stream.transfers_per_frame());
  ComFieldWalker walker(nullptr, camera(), kTestRules, state(), kTransfer, kKitPacket,
                        ring_end());
  uint32_t slot = kSlots - 1;
  ASSERT_NO_FATAL_FAILURE(Feed(stream, 7, walker, &slot));
  EXPECT_EQ(0u, state()->counters[2]) << "the frame that does not fit is dropped";
  EXPECT_FALSE(walker.in_frame());
  EXPECT_TRUE(GuardIntact()) << "a copy wrote past the ring's end";
  // The next frame starts in slot 6 and has five transfers after the wrap:
  // they fit exactly.
  ASSERT_NO_FATAL_FAILURE(Feed(stream, 7, walker, &slot));
  EXPECT_EQ(1u, state()->counters[2]);
  ZtFieldRecord* next = records_[0];
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(1u, next->field_counter);
  EXPECT_EQ(stream.PlainPayload(1), Descrambled(next->data, 12288, kKitPacket, true));
  EXPECT_TRUE(GuardIntact());
}

// ---- the acquisition through the zt API on the kit USB 2.0 camera ------------------------

class ZaAcquisition : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  // Opens and initialises the kit camera with the za family and one mode,
  // then makes the mode's timing set with `bits` bits the current one.
  void Init(const kvtest::ZaTestMode& mode, uint32_t pptb) {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb2, kvtest::LegacyCameraHarness::kKitUsb2ModelCode);
    harness_->UseZaFamily(kvtest::ZaOneModeProfile(mode));
    harness_->AddFile(kLegacyConfigFileName, std::string("[") + kLegacyConfigSection +
                                                 "]\nPPTB=" + std::to_string(pptb) + "\n");
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(&za_WorkerThread, camera_->camera_ftbl.WorkerThread);
    ASSERT_EQ(pptb, *ztctx::pptb(camera_));
    ASSERT_EQ(kKitPacket, *ztctx::packet_size(camera_));
    if (static_cast<uint32_t>(mode.bits) != *ztctx::output_bit_depth(camera_)) {
      ASSERT_EQ(KV_OK, camera_->camera_ftbl.SetExtention(handle_, camera_, 1005,
                                                         static_cast<uint32_t>(mode.bits)));
      ASSERT_EQ(KV_OK,
                camera_->camera_ftbl.SetMode(handle_, camera_, 1000, 0, nullptr, 0, 0, 0, 0));
    }
    // The set the mode was loaded with: the calculator moved the index on.
    const uint32_t loaded = (*ztctx::descriptor_ring_index(camera_) + 255) & 0xFF;
    set_ = *tgRingDescriptor(camera_, loaded);
    ASSERT_EQ(*ztctx::set_mode_counter(camera_) - 1, set_.sequence);
    ASSERT_EQ(static_cast<uint32_t>(mode.bits), set_.effective_bits);
    ASSERT_EQ(static_cast<uint32_t>(mode.width), zaFrameWidth(&set_));
    ASSERT_EQ(static_cast<uint32_t>(mode.height), zaFrameHeight(&set_));
  }

  fakehw::ZaStreamFrame FrameOfSet() const {
    return fakehw::ZaStreamFrame{zaFrameWidth(&set_), zaFrameHeight(&set_),
                                 static_cast<uint8_t>(set_.effective_bits), set_.ring_slot, true};
  }

  // Starts the acquisition and the camera's stream of `count` transfers;
  // gated, the camera stays at most `lead_` frames ahead of those taken.
  void Start(bool gated, uint64_t count = 1u << 20) {
    stream_ = std::make_unique<fakehw::ZaCameraStream>(kKitPacket, *ztctx::pptb(camera_),
                                                       FrameOfSet(), SourceValue);
    if (prepare_stream_) prepare_stream_(*stream_);
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
    stream_->StreamOn(harness_->fx2_camera()->frame_source(), count, gated ? &taken_ : nullptr,
                      lead_);
  }

  // Waits for the next frame and takes it (null on failure).
  ZtFieldRecord* Next() { return kvtest::NextLegacyField(handle_, 3000); }

  // Mismatching pixels of a received frame against frame `frame` of the
  // source.
  int Mismatches(const ZtFieldRecord* field, uint32_t frame) {
    const uint32_t payload = field->payload_bytes - 16;
    const std::vector<uint8_t> plain =
        Descrambled(field->data, payload, kKitPacket, (field->format & kZaFormatPacked) != 0);
    const std::vector<uint16_t> got =
        Unpacked(plain, field->format & 0x0F, size_t{zaFrameWidth(&set_)} * zaFrameHeight(&set_));
    const std::vector<uint16_t> want = stream_->Pixels(frame);
    int bad = 0;
    for (size_t i = 0; i < want.size(); ++i) bad += got[i] != want[i] ? 1 : 0;
    return bad;
  }

  // Mismatching pixels of the context's frame record (after ztUpdateFrame)
  // against frame `frame` of the source.
  int FrameMismatches(uint32_t frame) {
    const ZtFrameRecord* record = ztAcquisitionStateOf(camera_)->current_frame;
    if (record == nullptr || record->data == nullptr) return -1;
    const uint32_t width = zaFrameWidth(&set_);
    const uint32_t height = zaFrameHeight(&set_);
    if (record->width != width || record->height != height) return -2;
    const std::vector<uint16_t> want = stream_->Pixels(frame);
    int bad = 0;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint16_t got = record->data[size_t{y} * record->line_pitch / 2 + x];
        bad += got != want[size_t{y} * width + x] ? 1 : 0;
      }
    }
    return bad;
  }

  void Close() {
    if (handle_ != nullptr) {
      ztStopAcquisition(handle_);
      harness_->fx2_camera()->frame_source().Stop();
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    stream_.reset();
    harness_.reset();
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  TGModeDescriptor set_{};
  std::unique_ptr<fakehw::ZaCameraStream> stream_;
  std::function<void(fakehw::ZaCameraStream&)> prepare_stream_;
  std::atomic<int64_t> taken_{-1};
  int64_t lead_ = 2;
};

TEST_F(ZaAcquisition, ThreeHundredFramesOfEachDepthArriveEqualToTheSource) {
  for (int32_t bits : {8, 10, 12}) {
    SCOPED_TRACE(bits);
    kvtest::ZaTestMode mode;
    mode.width = 64;
    mode.height = 48;
    mode.bits = bits;
    ASSERT_NO_FATAL_FAILURE(Init(mode, kKitPptb));
    taken_ = -1;
    ASSERT_NO_FATAL_FAILURE(Start(true));
    for (uint32_t n = 0; n < 300; ++n) {
      ZtFieldRecord* field = Next();
      ASSERT_NE(nullptr, field) << "frame " << n;
      ASSERT_EQ(n, field->field_counter);
      EXPECT_EQ(static_cast<uint32_t>(bits) | kZaFormatPacked, field->format);
      EXPECT_EQ(fakehw::ZaCameraStream::TimestampOf(n), field->timestamp_us);
      EXPECT_EQ(set_.ring_slot, field->descriptor.ring_slot);
      ASSERT_EQ(0, Mismatches(field, n)) << "frame " << n;
      // The product's own descrambling and unpacking give the same frame.
      ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field)) << "frame " << n;
      ASSERT_EQ(0, FrameMismatches(n)) << "frame " << n;
      taken_ = n;
    }
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
    EXPECT_GE(ztLoadFlag(state->counters[2]), 300u);
    EXPECT_EQ(0u, ztLoadFlag(state->counters[0]));
    Close();
  }
}

TEST_F(ZaAcquisition, FramesAcrossTheRingsWrapAreWholeAndCounted) {
  // Three transfers a frame over a ring of 256: the frames that start in
  // the ring's last one or two slots go on at its start.
  kvtest::ZaTestMode mode;
  mode.width = 64;
  mode.height = 48;
  ASSERT_NO_FATAL_FAILURE(Init(mode, kKitPptb));
  ASSERT_EQ(256u, camera_->stream_buffer_count);
  ASSERT_NO_FATAL_FAILURE(Start(true));
  ASSERT_EQ(3u, stream_->transfers_per_frame());
  int wrapped = 0;
  for (uint32_t n = 0; n < 300; ++n) {
    ZtFieldRecord* field = Next();
    ASSERT_NE(nullptr, field) << "frame " << n;
    ASSERT_EQ(n, field->field_counter);
    const uint8_t* start = camera_->stream_area_start;
    const size_t ring = size_t{camera_->stream_buffer_count} * stream_->transfer_bytes();
    const size_t at = static_cast<size_t>(field->data - start);
    if (at + (field->payload_bytes - 16) + 2 > ring) ++wrapped;
    ASSERT_LT(field->data + field->payload_bytes, camera_->stream_area_end);
    ASSERT_EQ(0, Mismatches(field, n)) << "frame " << n;
    taken_ = n;
  }
  // Frames start at slots 3k mod 256: those of slots 255 and 254 wrap.
  EXPECT_EQ(2, wrapped) << "frames that ran over the ring's end";
  EXPECT_GE(ztLoadFlag(ztAcquisitionStateOf(camera_)->counters[2]), 300u);
}

TEST_F(ZaAcquisition, SnapshotMagicsSetTheirEventsAndTheOverflowMagicLogs) {
  kvtest::ZaTestMode mode;
  mode.width = 32;
  mode.height = 16;
  ASSERT_NO_FATAL_FAILURE(Init(mode, kKitPptb));
  lead_ = 0;  // the camera sends a frame only once the one before was taken
  prepare_stream_ = [](fakehw::ZaCameraStream& s) {
    s.SetMagic(2, kZaMagicSnapshotPositive);
    s.SetMagic(4, kZaMagicSnapshotNegative);
    s.SetMagic(6, kZaMagicFifoOverflow);
  };
  // The overflow line is logged at the fatal level, which every trace level
  // lets through.
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(Start(true));
  // The start reset both snapshot events; each is set by its frame.
  bool positive_at_1 = true;
  for (uint32_t n = 0; n < 8; ++n) {
    ZtFieldRecord* field = Next();
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(n, field->field_counter) << "every magic is taken as a frame header";
    if (n == 1) positive_at_1 = WaitForSingleObject(ztSnapshotPositiveEvent(camera_), 0) == 0;
    if (n == 2) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztSnapshotPositiveEvent(camera_), 0));
      EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(ztSnapshotNegativeEvent(camera_), 0));
    }
    if (n == 4) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztSnapshotNegativeEvent(camera_), 0));
    }
    EXPECT_EQ(0, Mismatches(field, n));
    taken_ = n;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(positive_at_1);
  EXPECT_NE(std::string::npos, log.find("Frame# 6 pkt ")) << log;
  EXPECT_NE(std::string::npos, log.find("Camera fifo overflow\n"));
}

TEST_F(ZaAcquisition, CountersFollowFrameNumbersAndBrokenFramesAreNotQueued) {
  kvtest::ZaTestMode mode;
  mode.width = 64;
  mode.height = 48;  // 12 bits: three transfers a frame
  ASSERT_NO_FATAL_FAILURE(Init(mode, kKitPptb));
  prepare_stream_ = [](fakehw::ZaCameraStream& s) {
    s.JumpFrameNumbers(3, 5);  // numbers 0 1 2 8 9 ...
    s.BreakMarker(5);          // frame 10
    s.CutFrame(7, 100);        // frame 12: its one transfer, then frame 13
  };
  // Frames 0 to 13: eight of three transfers and the cut one.
  ASSERT_NO_FATAL_FAILURE(Start(true, 8 * 3 + 1));
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 7; ++i) {
    ZtFieldRecord* field = Next();
    ASSERT_NE(nullptr, field);
    numbers.push_back(field->field_counter);
    const uint32_t frame = field->field_counter >= 8 ? field->field_counter - 5
                                                      : field->field_counter;
    EXPECT_EQ(0, Mismatches(field, frame)) << field->field_counter;
    taken_ = frame;
  }
  // Frame 10 (a wrong marker) is not queued, nor frame 12 (cut short: the
  // header of frame 13 comes where its data should be and starts frame 13).
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 8, 9, 11, 13}), numbers);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  // Transferred: the jump 2 -> 8 adds 6, the broken frame 1.
  EXPECT_EQ(7u, ztLoadFlag(state->counters[1]));
  EXPECT_EQ(7u, ztLoadFlag(state->counters[2]));
  EXPECT_EQ(0u, ztLoadFlag(state->counters[0]));
}

TEST_F(ZaAcquisition, QueueOfFourWithoutAReaderSkipsTheOldestFrames) {
  kvtest::ZaTestMode mode;
  mode.width = 32;
  mode.height = 16;
  ASSERT_NO_FATAL_FAILURE(Init(mode, kKitPptb));
  ASSERT_NO_FATAL_FAILURE(Start(false, 10));
  ASSERT_TRUE(harness_->fx2_camera()->frame_source().WaitDone(5000));
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  for (int i = 0; i < 200 && ztLoadFlag(state->counters[2]) < 10; ++i) Sleep(5);
  ASSERT_EQ(10u, ztLoadFlag(state->counters[2]));
  // Ten frames into a queue of four: the newest three are kept.
  std::vector<uint32_t> numbers;
  ZtFieldRecord* field = nullptr;
  while (ztAcquireField(handle_, &field) == KV_OK) numbers.push_back(field->field_counter);
  EXPECT_EQ((std::vector<uint32_t>{7, 8, 9}), numbers);
  EXPECT_EQ(7u, ztLoadFlag(state->counters[0]));
}

TEST_F(ZaAcquisition, StopEndsTheWorkerSetsTheEventsAndFreesTheFieldRecords) {
  kvtest::ZaTestMode mode;
  mode.width = 32;
  mode.height = 16;
  ASSERT_NO_FATAL_FAILURE(Init(mode, kKitPptb));
  ASSERT_NO_FATAL_FAILURE(Start(true));
  ASSERT_NE(nullptr, Next());
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  ASSERT_NE(nullptr, state->field_records);
  ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
  EXPECT_EQ(0u, ztLoadFlag(state->running));
  EXPECT_EQ(nullptr, state->field_records);
  EXPECT_EQ(nullptr, state->current_frame);
  // Waiters wake up: all four events are set.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztFieldReadyEvent(camera_), 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztNewModeEvent(camera_), 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztSnapshotPositiveEvent(camera_), 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztSnapshotNegativeEvent(camera_), 0));
  // The streaming was stopped: the transfer ring is gone.
  EXPECT_EQ(nullptr, camera_->stream_area_end);
  EXPECT_EQ(KV_ACQUISITION_STOPED, ztWaitForField(handle_, 0));
}

// The worker and the bus-speed thread wait for the starter to store their
// thread HANDLE: about a second at most.
TEST(ZaThreadHandleWait, WaitsForTheStoredHandleAndGivesUpAfterAboutASecond) {
  HANDLE slot = reinterpret_cast<HANDLE>(~uintptr_t{0});
  const DWORD start = GetTickCount();
  EXPECT_FALSE(comWaitForThreadHandle(&slot));
  const DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 900u);
  EXPECT_LT(waited, 5000u);

  std::atomic<bool> stored{false};
  std::thread starter([&] {
    Sleep(20);
    std::atomic_ref<HANDLE>(slot).store(reinterpret_cast<HANDLE>(uintptr_t{0x1234}));
    stored = true;
  });
  EXPECT_TRUE(comWaitForThreadHandle(&slot));
  starter.join();
  EXPECT_TRUE(stored.load());
}

// ---- the bus-speed measurement -------------------------------------------------------------

// The acquisition buffer size is the ring of the next stream: while a stream
// runs its ring keeps its slots and the size is refused.
TEST_F(ZaAcquisition, BufferSizeIsRefusedWhileTheStreamRunsAndTakenAfterItsStop) {
  kvtest::ZaTestMode mode;
  ASSERT_NO_FATAL_FAILURE(Init(mode, 8));
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const uint32_t transfers = *ztctx::transfer_count(camera_);
  const uint32_t bytes = kKitPacket * 8 * (transfers + 10);
  ASSERT_NE(nullptr, Next());
  taken_ = 0;
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, za_SetAcquisitionBufferSize(handle_, camera_, bytes));
  EXPECT_EQ(transfers, *ztctx::transfer_count(camera_));
  for (uint32_t n = 1; n < 4; ++n) {
    ASSERT_NE(nullptr, Next()) << n;
    taken_ = n;
  }
  ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
  EXPECT_EQ(KV_OK, za_SetAcquisitionBufferSize(handle_, camera_, bytes));
  EXPECT_EQ(transfers + 10, *ztctx::transfer_count(camera_));
}

class ZaBusSpeed : public ZaAcquisition {
 protected:
  // Measures a pattern stream of `transfers` transfers after the eight the
  // thread discards; answers {speed, errors}.
  std::vector<uint32_t> Measure(const std::function<void(fakehw::ZaBusPattern&)>& prepare,
                                uint32_t transfers) {
    pattern_ = std::make_unique<fakehw::ZaBusPattern>(kKitPacket, *ztctx::pptb(camera_));
    pattern_->SetPatternStart(8);
    prepare(*pattern_);
    EXPECT_EQ(KV_OK, ztStartBusSpeed(handle_));
    fakehw::LegacyFrameSource& source = harness_->fx2_camera()->frame_source();
    source.SetPacketFormatter(pattern_->Formatter());
    // Paced, so that the measurement spans some milliseconds.
    source.Start(pattern_->transfer_bytes(), 2000, 8 + transfers);
    EXPECT_TRUE(source.WaitDone(10000));
    Sleep(100);
    EXPECT_EQ(KV_OK, ztStopBusSpeed(handle_));
    uint32_t speed = 0;
    uint32_t errors = 0;
    EXPECT_EQ(KV_OK, ztGetAvailableBusSpeed(handle_, &speed, &errors));
    EXPECT_EQ(0u, source.dropped());
    return {speed, errors};
  }
  std::unique_ptr<fakehw::ZaBusPattern> pattern_;
};

TEST_F(ZaBusSpeed, PatternErrorsBelowFiveAreNotReportedAndTheSpeedIsMeasured) {
  struct Case {
    const char* name;
    std::function<void(fakehw::ZaBusPattern&)> prepare;
    uint32_t errors;
  };
  const Case cases[] = {
      {"clean", [](fakehw::ZaBusPattern&) {}, 0},
      {"four errors", [](fakehw::ZaBusPattern& p) { p.InjectErrors(3, 4); }, 0},
      {"seven errors", [](fakehw::ZaBusPattern& p) { p.InjectErrors(5, 7); }, 7},
      // Once at five the count is kept and grows.
      {"errors in two transfers", [](fakehw::ZaBusPattern& p) {
         p.InjectErrors(2, 5);
         p.InjectErrors(9, 2);
       }, 7},
      // Counting down from 0x8000: one resynchronisation (the expected value
      // starts at 0), every other value right only when the transfer is
      // recognised as counting down.
      {"down", [](fakehw::ZaBusPattern& p) {
         p.SetDirections({false});
         p.SetDownStart(0x8000);
       }, 0},
  };
  kvtest::ZaTestMode mode;
  ASSERT_NO_FATAL_FAILURE(Init(mode, 8));
  for (const Case& c : cases) {
    const std::vector<uint32_t> result = Measure(c.prepare, 40);
    EXPECT_EQ(c.errors, result[1]) << c.name;
    EXPECT_GT(result[0], 0u) << c.name;
  }
}

// The transport's take, answering a failure at the eighth call (the last
// transfer the measurement discards) after the transport took it.
std::atomic<int> g_takes{0};
ZtContextFn g_transport_take = nullptr;
DWORD EighthTakeFails(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  const DWORD answer = g_transport_take(handle, camera);
  return ++g_takes == 8 ? 13 : answer;
}

TEST_F(ZaBusSpeed, EighthDiscardedTakeFailingEndsTheMeasurementWith38) {
  kvtest::ZaTestMode mode;
  ASSERT_NO_FATAL_FAILURE(Init(mode, 8));
  g_takes = 0;
  g_transport_take = handle_->transport.IsochAcquireFirstImage;
  handle_->transport.IsochAcquireFirstImage = EighthTakeFails;
  fakehw::ZaBusPattern pattern(kKitPacket, 8);
  const int32_t started = ztStartBusSpeed(handle_);
  EXPECT_TRUE(started == KV_OK || started == KV_INVALID_DATA) << started;
  fakehw::LegacyFrameSource& source = harness_->fx2_camera()->frame_source();
  source.SetPacketFormatter(pattern.Formatter());
  source.Start(pattern.transfer_bytes(), 2000, 20);
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  for (int i = 0; i < 600 && ztLoadFlag(state->bus_running) != 0; ++i) Sleep(5);
  EXPECT_EQ(0u, ztLoadFlag(state->bus_running)) << "the thread ended by itself";
  EXPECT_EQ(static_cast<uint32_t>(KV_INVALID_DATA), ztLoadFlag(state->bus_start_status));
  EXPECT_EQ(8, g_takes.load()) << "nothing is measured after the failed take";
  EXPECT_EQ(KV_OK, ztStopBusSpeed(handle_));
  source.Stop();
  handle_->transport.IsochAcquireFirstImage = g_transport_take;
}

}  // namespace za_worker_test
