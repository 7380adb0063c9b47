// The zf acquisition: the kit's zf packet stream (ZfCameraStream), the field
// buffer preparation of the worker (zf_PrepareFrameRecord) and the whole path
// through the zt acquisition API on the kit USB 3.0 camera with the real zf
// family: the profile parse, the first mode loaded by the status thread, the
// worker sorting the camera's packets into fields, the field ring, the frame
// weave and the stop.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zfEntrySet.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/zf_camera_stream.h"
#include "tests/support/fake_hw/zf_packets.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zf_profile.h"

namespace zf_acquisition_test {

// ---- shared helpers -------------------------------------------------------------------

// The camera time word of `seconds` (whole seconds, below 32768): the
// seconds sit in bits 17 and up, and the camera sends its three low bytes in
// reverse order.
uint32_t TimeWordOf(uint32_t seconds) {
  const uint32_t t = seconds << 17;
  return ((t >> 16) & 0xFF) | (t & 0xFF00) | ((t & 0xFF) << 16) | (t & 0xFF000000u);
}

// A source image whose values differ between neighbouring columns, lines
// and frames (12 bits).
uint16_t SourceValue(uint32_t x, uint32_t y, uint64_t frame) {
  return static_cast<uint16_t>((x * 37 + y * 101 + frame * 577 + (x * y) % 13) & 0xFFF);
}

struct Header {
  uint32_t index;
  uint32_t time_word;
  uint8_t flags;
  uint8_t ring_slot;
  int32_t field_number;
};

Header HeaderAt(const std::vector<uint8_t>& bytes, size_t at) {
  Header h{};
  std::memcpy(&h.index, bytes.data() + at, 4);
  std::memcpy(&h.time_word, bytes.data() + at + 4, 4);
  h.flags = bytes[at + 8];
  h.ring_slot = bytes[at + 9];
  std::memcpy(&h.field_number, bytes.data() + at + 12, 4);
  return h;
}

// ---- the kit's zf packet stream -------------------------------------------------------

constexpr uint32_t kStreamChunk = 80;  // 64 payload bytes: a 12-bit group is 24
constexpr fakehw::ZfStreamMode kSmallMode{20, 6, 2, 12, 3};

// The packets of `transfers` transfers of a stream, in order.
std::vector<Header> Headers(fakehw::ZfCameraStream& stream, uint32_t transfers,
                            std::vector<std::vector<uint8_t>>* payloads = nullptr) {
  std::vector<Header> out;
  for (uint32_t t = 0; t < transfers; ++t) {
    const std::vector<uint8_t> bytes = stream.NextTransfer(stream.transfer_bytes());
    EXPECT_EQ(stream.transfer_bytes(), bytes.size());
    for (uint32_t p = 0; p < stream.packets_per_transfer(); ++p) {
      const size_t at = size_t{p} * stream.chunk();
      out.push_back(HeaderAt(bytes, at));
      if (payloads != nullptr) {
        payloads->emplace_back(bytes.begin() + at + 16, bytes.begin() + at + stream.chunk());
      }
    }
  }
  return out;
}

TEST(ZfCameraStream, FieldsRunOnAcrossTransfersWithLinesOfTheirFrame) {
  fakehw::ZfCameraStream stream(kStreamChunk, 3, kSmallMode, SourceValue);
  stream.SetTimeWord(0x12345678);
  // 20 x 6 pixels of 12 bits: 180 bytes, three packets of 64 payload bytes.
  ASSERT_EQ(3u, stream.packets_per_field());
  std::vector<std::vector<uint8_t>> payloads;
  const std::vector<Header> headers = Headers(stream, 4, &payloads);
  ASSERT_EQ(12u, headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    const int32_t field = static_cast<int32_t>(i / 3);
    EXPECT_EQ(i % 3, headers[i].index) << i;
    EXPECT_EQ(field, headers[i].field_number) << i;
    EXPECT_EQ(12, headers[i].flags) << i;
    EXPECT_EQ(3, headers[i].ring_slot) << i;
    EXPECT_EQ(0x12345678u, headers[i].time_word) << i;
  }
  // Field f holds lines f mod 2, f mod 2 + 2, ... of frame f / 2, packed.
  for (int32_t field = 0; field < 4; ++field) {
    std::vector<uint16_t> pixels;
    for (uint32_t line = 0; line < 6; ++line) {
      for (uint32_t x = 0; x < 20; ++x) {
        pixels.push_back(SourceValue(x, static_cast<uint32_t>(field % 2) + 2 * line,
                                     static_cast<uint64_t>(field / 2)));
      }
    }
    std::vector<uint8_t> packed = fakehw::ZfPackPixels(12, pixels);
    packed.resize(3 * 64, 0);
    std::vector<uint8_t> sent;
    for (int p = 0; p < 3; ++p) {
      const auto& payload = payloads[static_cast<size_t>(field) * 3 + p];
      sent.insert(sent.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(packed, sent) << "field " << field;
  }
}

TEST(ZfCameraStream, DropsRepeatsAndSlotChangesAsRequested) {
  struct Case {
    const char* name;
    std::function<void(fakehw::ZfCameraStream&)> request;
    // (field, index, slot) of the packets sent, in order.
    std::vector<std::vector<int>> packets;
  };
  const Case cases[] = {
      {"drop", [](fakehw::ZfCameraStream& s) { s.DropPacket(1, 1); },
       {{0, 0, 3}, {0, 1, 3}, {0, 2, 3}, {1, 0, 3}, {1, 2, 3}, {2, 0, 3}}},
      {"repeat", [](fakehw::ZfCameraStream& s) { s.RepeatPacket(0, 2); },
       {{0, 0, 3}, {0, 1, 3}, {0, 2, 3}, {0, 2, 3}, {1, 0, 3}, {1, 1, 3}}},
      {"slot", [](fakehw::ZfCameraStream& s) { s.ChangeRingSlot(1, 9); },
       {{0, 0, 3}, {0, 1, 3}, {0, 2, 3}, {1, 0, 9}, {1, 1, 9}, {1, 2, 9}}},
      {"whole field", [](fakehw::ZfCameraStream& s) {
         for (uint32_t i = 0; i < 3; ++i) s.DropPacket(1, i);
       },
       {{0, 0, 3}, {0, 1, 3}, {0, 2, 3}, {2, 0, 3}, {2, 1, 3}, {2, 2, 3}}},
  };
  for (const Case& c : cases) {
    fakehw::ZfCameraStream stream(kStreamChunk, 2, kSmallMode, SourceValue);
    c.request(stream);
    const std::vector<Header> headers = Headers(stream, 3);
    ASSERT_EQ(c.packets.size(), headers.size()) << c.name;
    for (size_t i = 0; i < headers.size(); ++i) {
      EXPECT_EQ(c.packets[i][0], headers[i].field_number) << c.name << " packet " << i;
      EXPECT_EQ(static_cast<uint32_t>(c.packets[i][1]), headers[i].index)
          << c.name << " packet " << i;
      EXPECT_EQ(c.packets[i][2], headers[i].ring_slot) << c.name << " packet " << i;
    }
  }
}

TEST(ZfCameraStream, TransferShorterThanItsPacketsCarriesWholePacketsOnly) {
  fakehw::ZfCameraStream stream(kStreamChunk, 4, kSmallMode, SourceValue);
  // Room for two and a half packets: two go, the rest is zeros, and the
  // stream goes on with the third packet next time.
  const std::vector<uint8_t> bytes = stream.NextTransfer(kStreamChunk * 5 / 2);
  ASSERT_EQ(kStreamChunk * 5 / 2, bytes.size());
  EXPECT_EQ(1u, HeaderAt(bytes, kStreamChunk).index);
  EXPECT_TRUE(std::all_of(bytes.begin() + 2 * kStreamChunk, bytes.end(),
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(2u, HeaderAt(stream.NextTransfer(stream.transfer_bytes()), 0).index);
}

// ---- the field buffer preparation ------------------------------------------------------

class ZfWorkerPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<_CAMERA>();
    std::memset(static_cast<void*>(camera_.get()), 0, sizeof(_CAMERA));
    comStateOf(camera())->Hfield = 40;
    comStateOf(camera())->Vfield = 10;
    TGModeDescriptor* slot = tgRingDescriptor(camera(), 7);
    slot->ring_slot = 7;
    slot->sequence = 5;
    slot->row.Htotal = 40;
    slot->lines_per_field = 10;
  }
  void TearDown() override { std::free(entry_); }
  _CAMERA* camera() { return camera_.get(); }

  std::vector<uint8_t> Packet(uint32_t time_word, int32_t field = 11) {
    fakehw::ZfPacketFields fields;
    fields.index = 0;
    fields.time_word = time_word;
    fields.code = 12;
    fields.flags_high = 8;
    fields.ring_slot = 7;
    fields.field_number = field;
    return fakehw::ZfMakePacket(fields, {}, 64);
  }

  std::unique_ptr<_CAMERA> camera_;
  ZtFieldRecord* entry_ = nullptr;
};

TEST_F(ZfWorkerPrepare, NewBufferHoldsHeaderAlignedPixelsAndThePacketsMode) {
  *ztctx::timestamp_offset(camera()) = com_NowSeconds() - 100.0;
  const std::vector<uint8_t> packet = Packet(TimeWordOf(60));
  ASSERT_EQ(KV_OK, zf_PrepareFrameRecord(camera(), &entry_, packet.data()));
  ASSERT_NE(nullptr, entry_);
  EXPECT_EQ(40u * 10 * 2 + kZfFieldExtraBytes, entry_->allocated_size);
  const auto start = reinterpret_cast<uintptr_t>(entry_);
  const auto pixels = reinterpret_cast<uintptr_t>(entry_->unpacked);
  EXPECT_EQ(0u, pixels % 64);
  EXPECT_GE(pixels, start + kZfFieldDataOffset);
  EXPECT_LT(pixels, start + kZfFieldDataOffset + 64);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(entry_->unpacked), entry_->data);
  // The whole field fits behind the header.
  EXPECT_LE(pixels + 40 * 10 * 2, start + entry_->allocated_size);
  EXPECT_EQ(11u, entry_->field_counter);
  EXPECT_EQ(0x8Cu, entry_->format);
  EXPECT_EQ(5, entry_->descriptor.sequence);
  EXPECT_EQ(40, entry_->descriptor.row.Htotal);
  EXPECT_EQ(-16, entry_->last_packet_index);
  EXPECT_EQ(0u, entry_->packets_received);
  EXPECT_EQ(0u, entry_->packets_lost);
  EXPECT_EQ(0u, entry_->carry_bytes);
  EXPECT_NEAR(*ztctx::timestamp_offset(camera()) + 60.0, entry_->host_time, 1e-6);
}

TEST_F(ZfWorkerPrepare, ReusedBufferRestartsItsStateAndGrowsWhenTheSensorGrows) {
  const std::vector<uint8_t> packet = Packet(0);
  ASSERT_EQ(KV_OK, zf_PrepareFrameRecord(camera(), &entry_, packet.data()));
  ZtFieldRecord* first = entry_;
  first->packets_received = 9;
  first->packets_lost = 2;
  first->last_packet_index = 40;
  first->carry_bytes = 5;
  ASSERT_EQ(KV_OK, zf_PrepareFrameRecord(camera(), &entry_, Packet(0, 12).data()));
  EXPECT_EQ(first, entry_) << "a buffer big enough is kept";
  EXPECT_EQ(12u, entry_->field_counter);
  EXPECT_EQ(0u, entry_->packets_received);
  EXPECT_EQ(0u, entry_->packets_lost);
  EXPECT_EQ(-16, entry_->last_packet_index);
  EXPECT_EQ(0u, entry_->carry_bytes);

  comStateOf(camera())->Vfield = 30;
  ASSERT_EQ(KV_OK, zf_PrepareFrameRecord(camera(), &entry_, packet.data()));
  EXPECT_EQ(40u * 30 * 2 + kZfFieldExtraBytes, entry_->allocated_size);
  // ASan: the whole new field is writable.
  std::memset(entry_->unpacked, 0xAB, 40 * 30 * 2);
}

TEST_F(ZfWorkerPrepare, HostTimeTakesTheCameraClockWrapIntoAccount) {
  struct Case {
    const char* name;
    double host_lag;  // how far the offset + camera time lies behind now (s)
    uint32_t camera_seconds;
    double added;
  };
  const Case cases[] = {
      {"recent", 10.0, 100, 0.0},
      {"wrapped", 31000.0, 100, 32768.0},
      {"far behind, camera late in its span", 31000.0, 20000, 0.0},
      {"camera early, host close", 29000.0, 100, 0.0},
  };
  for (const Case& c : cases) {
    *ztctx::timestamp_offset(camera()) = com_NowSeconds() - c.host_lag - c.camera_seconds;
    ASSERT_EQ(KV_OK,
              zf_PrepareFrameRecord(camera(), &entry_, Packet(TimeWordOf(c.camera_seconds)).data()))
        << c.name;
    EXPECT_NEAR(*ztctx::timestamp_offset(camera()) + c.camera_seconds + c.added,
                entry_->host_time, 1e-3)
        << c.name;
  }
}

// ---- the acquisition through the zt API on the kit camera -------------------------------

constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';
constexpr uint32_t kPptb = 5;
constexpr uint32_t kRing = 16;

// One 2-field mode of 64 lines of 100 pixels, no top or bottom gap in the
// frame, 12 bits.
std::string ProfileText() {
  kvtest::ZfTestMode mode;
  mode.cx = 100;
  mode.cy = 64;
  mode.fields = 2;
  mode.vgap_top = 1;
  mode.vgap_bottom = 1;
  mode.scalars = "-NCR = 1\n-Hfield = 100\n-Vfield = 300\n-MinGain = 6\n-MaxGain = 45\n"
                 "-kVsub = 20\n-MinGap = 0\n";
  return kvtest::ZfOneModeProfile(mode);
}

class ZfAcquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZfCode);
    const ZtModelRow row{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone};
    harness_->UseRealFamily(row);
    harness_->UseLibraryEntrySet(kEntrySetCommon);
    harness_->AddFile("ZF01.TM", ProfileText());
    harness_->AddFile(kLegacyConfigFileName, std::string("[") + kLegacyConfigSection +
                                                 "]\nPPTB=" + std::to_string(kPptb) + "\n");
    harness_->UseDirectPort();
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(&zf_WorkerThread, camera_->camera_ftbl.WorkerThread);
    ASSERT_TRUE(WaitModeLoaded());
    ASSERT_EQ(kPptb, *ztctx::pptb(camera_));
    // The transfer ring of the kit camera's transport, as a driver sets it.
    camera_->stream_buffer_count = kvtest::LegacyCameraHarness::kKitRingBuffers;
    camera_->stream_in_flight_count = kvtest::LegacyCameraHarness::kKitInFlight;
    ASSERT_EQ(KV_OK, ztSetNumberFieldBuffers(handle_, kRing));
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      ztStopAcquisition(handle_);
      harness_->kit_camera()->frame_source().Stop();
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    stream_.reset();
    harness_.reset();
  }

  bool WaitModeLoaded() {
    for (int i = 0; i < 50; ++i) {
      if (ztIsSetModeComplete(handle_) == 1) return true;
    }
    return false;
  }

  // The descriptor the loader put into the ring last (under the TG lock).
  TGModeDescriptor LoadedDescriptor() {
    TGModeDescriptor d{};
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztTgLoadLock(camera_), 5000));
    const uint32_t slot = (*ztctx::descriptor_ring_index(camera_) + 255) & 0xFF;
    d = *tgRingDescriptor(camera_, slot);
    ReleaseMutex(ztTgLoadLock(camera_));
    return d;
  }

  // Starts the acquisition and a camera stream in the loaded mode; the
  // camera stays at most a few fields ahead of the fields taken.
  void Start() {
    const TGModeDescriptor d = LoadedDescriptor();
    mode_ = d;
    ASSERT_EQ(100, d.row.Htotal);
    ASSERT_EQ(2, d.row.dwFields);
    ASSERT_GT(d.lines_per_field, 0u);
    ASSERT_GE(d.frame_lines, d.lines_per_field);
    fakehw::ZfStreamMode mode;
    mode.htotal = static_cast<uint32_t>(d.row.Htotal);
    mode.lines_per_field = d.lines_per_field;
    mode.fields_per_frame = 2;
    mode.code = 12;
    mode.ring_slot = d.ring_slot;
    const uint32_t chunk = *ztctx::packet_size(camera_);
    ASSERT_GT(chunk, 16u);
    stream_ = std::make_unique<fakehw::ZfCameraStream>(chunk, kPptb, mode, SourceValue);
    stream_->SetTimeWord(TimeWordOf(1000));
    if (numbers_) stream_->SetFieldNumbers(numbers_);
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
    fakehw::LegacyFrameSource& source = harness_->kit_camera()->frame_source();
    source.SetPacketFormatter(stream_->Formatter());
    fakehw::ZfCameraStream* stream = stream_.get();
    source.SetGate([this, stream] { return stream->next_field() < taken_.load() + lead_; });
    source.Start(stream_->transfer_bytes(), 0, 1u << 20);
  }

  // Waits for the next field and takes it (null on failure).
  ZtFieldRecord* NextField() {
    const int32_t waited = ztWaitForField(handle_, 2000);
    EXPECT_EQ(KV_OK, waited);
    if (waited != KV_OK) return nullptr;
    ZtFieldRecord* field = nullptr;
    EXPECT_EQ(KV_OK, ztAcquireField(handle_, &field));
    if (field != nullptr) taken_ = static_cast<int32_t>(field->field_counter);
    return field;
  }

  // Mismatching pixels of a field's buffer against its lines of the source
  // (natural column order).
  int FieldMismatches(const ZtFieldRecord* field, std::string* first) {
    const uint32_t fields = 2;
    const uint64_t frame = field->field_counter / fields;
    const uint32_t s = field->field_counter % fields;
    int bad = 0;
    for (uint32_t j = 0; j < mode_.lines_per_field; ++j) {
      for (uint32_t x = 0; x < 100; ++x) {
        const uint16_t got = field->unpacked[size_t{j} * 100 + x];
        const uint16_t want = SourceValue(x, s + j * fields, frame);
        if (got != want && bad++ == 0 && first != nullptr) {
          *first = "x " + std::to_string(x) + " line " + std::to_string(j) + ": " +
                   std::to_string(got) + " != " + std::to_string(want);
        }
      }
    }
    return bad;
  }

  // Mismatching pixels of the woven frame against frame `frame` of the
  // source (the split layout: even columns in the first half of a line).
  int FrameMismatches(uint64_t frame, std::string* first) {
    ZTGETFRAMEEX request{};
    EXPECT_EQ(KV_OK, ztRetrieveFrameEx(handle_, &request));
    const ZtFrameRecord* record = ztAcquisitionStateOf(camera_)->current_frame;
    if (record == nullptr || request.data == nullptr) return -1;
    EXPECT_EQ(static_cast<const void*>(record->data), request.data);
    const auto* pixels = static_cast<const uint16_t*>(request.data);
    const uint32_t pitch = record->line_pitch;
    const uint32_t lines = std::min(mode_.frame_lines, 2 * mode_.lines_per_field);
    int bad = 0;
    for (uint32_t y = 0; y < lines; ++y) {
      for (uint32_t x = 0; x < 100; ++x) {
        const size_t at = size_t{y} * pitch / 2 + x / 2 + ((x & 1) != 0 ? pitch / 4 : 0);
        const uint16_t want = SourceValue(x, y, frame);
        if (pixels[at] != want) {
          if (bad++ == 0 && first != nullptr) {
            *first = "x " + std::to_string(x) + " y " + std::to_string(y) + ": " +
                     std::to_string(pixels[at]) + " != " + std::to_string(want);
          }
        }
      }
    }
    return bad;
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  std::unique_ptr<fakehw::ZfCameraStream> stream_;
  TGModeDescriptor mode_{};
  std::atomic<int32_t> taken_{-1};
  int32_t lead_ = 6;  // fields the camera may run ahead of the last one taken
  // The field numbers the camera sends (none: the field's place in the stream).
  std::function<int32_t(int32_t)> numbers_;
};

TEST_F(ZfAcquisition, TwoHundredFieldsArriveInOrderAndEachWovenFrameIsTheSource) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int32_t n = 0; n < 200; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field) << "field " << n;
    ASSERT_EQ(static_cast<uint32_t>(n), field->field_counter);
    EXPECT_EQ(0u, field->packets_lost) << "field " << n;
    EXPECT_EQ(12u, field->format & 0xF);
    EXPECT_EQ(mode_.ring_slot, field->descriptor.ring_slot);
    std::string first;
    ASSERT_EQ(0, FieldMismatches(field, &first)) << "field " << n << ", first at " << first;
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field)) << "field " << n;
    if (n % 2 == 1) {
      const ZtFrameRecord* record = ztAcquisitionStateOf(camera_)->current_frame;
      ASSERT_NE(nullptr, record);
      ASSERT_EQ(100u, record->width);
      ASSERT_EQ(mode_.frame_lines, record->height);
      ASSERT_EQ(256u, record->line_pitch);
      ASSERT_EQ(0, FrameMismatches(static_cast<uint64_t>(n / 2), &first))
          << "frame " << n / 2 << ", first at " << first;
      EXPECT_EQ(1, ztIsBufferOK(handle_));
    }
  }
  // The field's host time: the camera time of its packets on the host clock.
  ZtFieldRecord* field = NextField();
  ASSERT_NE(nullptr, field);
  EXPECT_NEAR(*ztctx::timestamp_offset(camera_) + 1000.0, field->host_time, 1e-3);
  uint32_t queued = 0, overruns = 0, lost = 0;
  ASSERT_EQ(KV_OK, ztFramesCounters(handle_, &queued, &overruns, &lost));
  EXPECT_GE(queued, 201u);
  EXPECT_EQ(0u, overruns);
  EXPECT_EQ(0u, lost);
}

TEST_F(ZfAcquisition, LostPacketsAreCountedAndAFieldWithoutItsEndIsNotQueued) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t per_field = stream_->packets_per_field();
  ASSERT_GE(per_field, 3u);
  stream_->DropPacket(5, 1);              // inside the field: stored, counted
  stream_->RepeatPacket(7, 1);            // twice in a row: counted, pixels kept
  stream_->DropPacket(9, per_field - 1);  // its end: the field never completes
  for (uint32_t i = 0; i < per_field; ++i) stream_->DropPacket(13, i);  // a lost field

  std::vector<uint32_t> numbers;
  for (int32_t n = 0; n < 16; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field);
    numbers.push_back(field->field_counter);
    const uint32_t k = field->field_counter;
    EXPECT_EQ(k == 5 || k == 7 ? 1u : 0u, field->packets_lost) << "field " << k;
    std::string at;
    if (k == 5) {
      EXPECT_GT(FieldMismatches(field, &at), 0) << "the dropped packet's pixels never came";
    } else {
      EXPECT_EQ(0, FieldMismatches(field, &at)) << "field " << k << ", first at " << at;
    }
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field));
    if (k == 5) {
      EXPECT_EQ(0, ztIsBufferOK(handle_)) << "the frame of field 5";
    }
    if (k == 7) {
      EXPECT_EQ(0, ztIsBufferOK(handle_)) << "the frame of field 7";
      std::string first;
      EXPECT_EQ(0, FrameMismatches(3, &first)) << "a repeated packet keeps the pixels, " << first;
    }
    if (k == 11) {
      EXPECT_EQ(1, ztIsBufferOK(handle_)) << "a whole frame after the losses";
      std::string first;
      EXPECT_EQ(0, FrameMismatches(5, &first)) << first;
    }
  }
  const std::vector<uint32_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 14, 15, 16, 17};
  EXPECT_EQ(expected, numbers);
  ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
  uint32_t queued = 0, overruns = 0, lost = 0;
  ASSERT_EQ(KV_OK, ztFramesCounters(handle_, &queued, &overruns, &lost));
  EXPECT_EQ(1u, lost) << "field 13 never came";
  EXPECT_EQ(0u, overruns);
}

TEST_F(ZfAcquisition, AReaderTwoFieldsBehindCountsOverrunsAndKeepsItsQueuedFields) {
  ASSERT_EQ(KV_OK, ztSetNumberFieldBuffers(handle_, 4));
  lead_ = 10;  // fields 0 to 8, one transfer each, with nobody taking them
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(kPptb, stream_->packets_per_field());
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  uint32_t completed = 0, overruns = 0;
  for (int i = 0; i < 400 && completed < 9; ++i) {
    Sleep(5);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztFieldQueueMutex(camera_), 1000));
    completed = state->counters[0];
    overruns = state->counters[1];
    ReleaseMutex(ztFieldQueueMutex(camera_));
  }
  ASSERT_EQ(9u, completed);
  // Two fields wait in the ring of four; the one being filled and the one
  // the reader holds take the others, so fields 2 to 8 went over each other.
  EXPECT_EQ(7u, overruns);
  for (uint32_t n = 0; n < 2; ++n) {
    ZtFieldRecord* field = nullptr;
    ASSERT_EQ(KV_OK, ztAcquireField(handle_, &field));
    EXPECT_EQ(n, field->field_counter);
    std::string at;
    EXPECT_EQ(0, FieldMismatches(field, &at)) << at;
  }
  ZtFieldRecord* field = nullptr;
  EXPECT_EQ(KV_NO_IMAGE, ztAcquireField(handle_, &field));
  // Taking them lets the camera go on: the next field queued is new.
  taken_ = 1;
  field = NextField();
  ASSERT_NE(nullptr, field);
  EXPECT_GE(field->field_counter, 9u);
  EXPECT_EQ(0, FieldMismatches(field, nullptr));
}

TEST_F(ZfAcquisition, ARingSlotChangeToTheNewModeSignalsTheModeChange) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int32_t n = 0; n < 4; ++n) ASSERT_NE(nullptr, NextField());
  // A new mode: the request clears the mode-change event, the status thread
  // loads it into the next ring slot.
  ASSERT_EQ(KV_OK, ztSetMode(handle_, 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(WaitModeLoaded());
  const TGModeDescriptor next = LoadedDescriptor();
  ASSERT_NE(mode_.ring_slot, next.ring_slot);
  // Fields of the old slot go on arriving without a mode change.
  for (int32_t n = 0; n < 4; ++n) ASSERT_NE(nullptr, NextField());
  EXPECT_EQ(KV_TIMEOUT, ztWaitForNewMode(handle_, 50));

  const int32_t from = stream_->next_field() + 1;
  stream_->ChangeRingSlot(from, next.ring_slot);
  int32_t expected = taken_.load() + 1;
  bool changed = false;
  for (int32_t n = 0; n < 12; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field);
    EXPECT_EQ(static_cast<uint32_t>(expected++), field->field_counter);
    const bool new_slot = static_cast<int32_t>(field->field_counter) >= from;
    EXPECT_EQ(new_slot ? next.ring_slot : mode_.ring_slot, field->descriptor.ring_slot)
        << "field " << field->field_counter;
    changed = changed || new_slot;
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(KV_OK, ztWaitForNewMode(handle_, 2000));
}

// Field numbers are the camera's: a jump to the largest an int32 holds and
// one back from there each start a new field. The jump forward counts the
// fields in between as lost; the step back counts none.
TEST_F(ZfAcquisition, FieldNumbersJumpingToTheLargestAndBackStartNewFields) {
  constexpr int32_t kLargest = 0x7FFFFFFF;
  numbers_ = [](int32_t field) { return field == 2 ? kLargest : field; };
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<uint32_t> numbers;
  for (int32_t n = 0; n < 5; ++n) {
    ASSERT_EQ(KV_OK, ztWaitForField(handle_, 2000)) << "field " << n;
    ZtFieldRecord* field = nullptr;
    ASSERT_EQ(KV_OK, ztAcquireField(handle_, &field));
    ASSERT_NE(nullptr, field);
    // The gate follows the fields' places in the stream, not their numbers.
    taken_ = n;
    numbers.push_back(field->field_counter);
    EXPECT_EQ(0u, field->packets_lost) << "field " << n;
  }
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 0x7FFFFFFFu, 3, 4}), numbers);
  ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
  uint32_t queued = 0, overruns = 0, lost = 0;
  ASSERT_EQ(KV_OK, ztFramesCounters(handle_, &queued, &overruns, &lost));
  EXPECT_EQ(0x7FFFFFFFu - 2, lost);
}

TEST_F(ZfAcquisition, StopEndsTheWorkerAndFreesItsBuffers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int32_t n = 0; n < 6; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field));
  }
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  ASSERT_NE(nullptr, state->current_frame);
  ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
  EXPECT_EQ(0u, ztIsAcquisition(handle_));
  EXPECT_EQ(nullptr, state->field_records);
  EXPECT_EQ(nullptr, state->current_frame);
  EXPECT_EQ(nullptr, state->bitmap_context);
  EXPECT_EQ(nullptr, state->plane_buffer);
  EXPECT_EQ(KV_ACQUISITION_STOPED, ztWaitForField(handle_, 10));
  // A second acquisition starts on the same camera, whose stream starts
  // over: what it had queued for the stopped stream is gone.
  fakehw::LegacyFrameSource& source = harness_->kit_camera()->frame_source();
  source.Stop();
  harness_->kit_camera()->device()->ClearIn(source.endpoint());
  taken_ = -1;
  ASSERT_NO_FATAL_FAILURE(Start());
  ZtFieldRecord* field = NextField();
  ASSERT_NE(nullptr, field);
  EXPECT_EQ(0u, field->field_counter);
}

}  // namespace zf_acquisition_test
