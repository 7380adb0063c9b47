// The zt acquisition: the kit's zt packet stream (ZtCameraStream) and the
// whole path through the zt acquisition API on the kit USB 3.0 camera with
// the real zt family: the profile parse, a 2-field mode, the worker sending
// the mode's sequence through the status poll, sorting the camera's packets
// into field buffers on the field ring, the frame weave and the stop.
#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "legacy/comStatusThread.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/bitmap_file.h"
#include "tests/support/fake_hw/zf_packets.h"
#include "tests/support/fake_hw/zt_camera_stream.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zt_profile.h"
#include "tests/support/temp_dir.h"

namespace zt_acquisition_test {

// A source image whose values differ between neighbouring columns, lines
// and frames (12 bits).
uint16_t SourceValue(uint32_t x, uint32_t y, uint64_t frame) {
  return static_cast<uint16_t>((x * 37 + y * 101 + frame * 577 + (x * y) % 13) & 0xFFF);
}

struct Header {
  uint32_t index;
  uint16_t field_number;
  uint8_t flags;
};

Header HeaderAt(const std::vector<uint8_t>& bytes, size_t at) {
  Header h{};
  std::memcpy(&h.index, bytes.data() + at, 4);
  std::memcpy(&h.field_number, bytes.data() + at + 4, 2);
  h.flags = bytes[at + 6];
  return h;
}

// ---- the kit's zt packet stream -------------------------------------------------------

constexpr uint32_t kPacket = fakehw::ZtCameraStream::kPacketSize;
// 64 x 100 values of 12 bits: 9600 bytes, two whole packets and a third
// that carries 384 of its 4608 payload bytes.
constexpr fakehw::ZtStreamMode kSmallMode{64, 100, 2};

TEST(ZtCameraStream, FieldsRunOnAcrossTransfersInTheCamerasColumnOrder) {
  fakehw::ZtCameraStream stream(kSmallMode, SourceValue);
  ASSERT_EQ(3u, stream.packets_per_field());
  // Two packets and a half a transfer: the half stays zeros, the packets go
  // on in the next transfer.
  std::vector<Header> headers;
  std::vector<uint8_t> payloads;
  for (int t = 0; t < 3; ++t) {
    const std::vector<uint8_t> bytes = stream.NextTransfer(kPacket * 5 / 2);
    ASSERT_EQ(kPacket * 5 / 2, bytes.size());
    EXPECT_TRUE(std::all_of(bytes.begin() + 2 * kPacket, bytes.end(),
                            [](uint8_t b) { return b == 0; }));
    for (int p = 0; p < 2; ++p) {
      const size_t at = size_t{static_cast<uint32_t>(p)} * kPacket;
      headers.push_back(HeaderAt(bytes, at));
      EXPECT_TRUE(std::all_of(bytes.begin() + at + 7, bytes.begin() + at + 32,
                              [](uint8_t b) { return b == 0; }));
      payloads.insert(payloads.end(), bytes.begin() + at + 32, bytes.begin() + at + kPacket);
    }
  }
  ASSERT_EQ(6u, headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(i % 3, headers[i].index) << i;
    EXPECT_EQ(i / 3, headers[i].field_number) << i;
    EXPECT_EQ(0x80, headers[i].flags) << "parity 1 by default, packet " << i;
  }
  EXPECT_EQ(2, stream.fields_sent());
  // Field f holds lines f mod 2, f mod 2 + 2, ... of frame f / 2, each line
  // its even columns then its odd ones.
  for (int field = 0; field < 2; ++field) {
    std::vector<uint16_t> pixels(size_t{3} * fakehw::ZtCameraStream::kPayload * 8 / 12, 0);
    com_UnpackPixelGroups(12, payloads.data() + size_t{static_cast<uint32_t>(field)} * 3 *
                                                    fakehw::ZtCameraStream::kPayload,
                          3 * fakehw::ZtCameraStream::kPayload, pixels.data(), pixels.size());
    for (uint32_t line = 0; line < 100; ++line) {
      for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t column = i < 32 ? 2 * i : 2 * (i - 32) + 1;
        ASSERT_EQ(SourceValue(column, static_cast<uint32_t>(field) + 2 * line, 0),
                  pixels[size_t{line} * 64 + i])
            << "field " << field << " line " << line << " value " << i;
      }
    }
    // What follows the field in its last packet is zeros.
    EXPECT_TRUE(std::all_of(pixels.begin() + 6400, pixels.end(), [](uint16_t v) { return v == 0; }));
  }
}

TEST(ZtCameraStream, DropsExtraPacketsRepeatsAndParityAsRequested) {
  struct Case {
    const char* name;
    std::function<void(fakehw::ZtCameraStream&)> request;
    // (field, index, flags) of the packets sent, in order.
    std::vector<std::vector<int>> packets;
  };
  const Case cases[] = {
      {"drop", [](fakehw::ZtCameraStream& s) { s.DropPacket(0, 1); },
       {{0, 0, 0x80}, {0, 2, 0x80}, {1, 0, 0x80}, {1, 1, 0x80}, {1, 2, 0x80}, {2, 0, 0x80}}},
      {"beyond", [](fakehw::ZtCameraStream& s) { s.AddPacketAfterField(0, 7); },
       {{0, 0, 0x80}, {0, 1, 0x80}, {0, 2, 0x80}, {0, 7, 0x80}, {1, 0, 0x80}, {1, 1, 0x80}}},
      {"repeat", [](fakehw::ZtCameraStream& s) { s.RepeatFirstPacket(0, 1); },
       {{0, 0, 0x80}, {0, 1, 0x80}, {0, 0, 0x80}, {0, 2, 0x80}, {1, 0, 0x80}, {1, 1, 0x80}}},
      {"parity", [](fakehw::ZtCameraStream& s) { s.SetParity(0); },
       {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 0, 0}, {1, 1, 0}, {1, 2, 0}}},
      {"whole field", [](fakehw::ZtCameraStream& s) {
         for (uint32_t i = 0; i < 3; ++i) s.DropPacket(1, i);
       },
       {{0, 0, 0x80}, {0, 1, 0x80}, {0, 2, 0x80}, {2, 0, 0x80}, {2, 1, 0x80}, {2, 2, 0x80}}},
  };
  for (const Case& c : cases) {
    fakehw::ZtCameraStream stream(kSmallMode, SourceValue);
    c.request(stream);
    const std::vector<uint8_t> bytes = stream.NextTransfer(kPacket * 6);
    ASSERT_EQ(c.packets.size() * kPacket, bytes.size()) << c.name;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const Header h = HeaderAt(bytes, i * kPacket);
      EXPECT_EQ(c.packets[i][0], h.field_number) << c.name << " packet " << i;
      EXPECT_EQ(static_cast<uint32_t>(c.packets[i][1]), h.index) << c.name << " packet " << i;
      EXPECT_EQ(c.packets[i][2], h.flags) << c.name << " packet " << i;
    }
  }
}

// ---- the acquisition through the zt API on the kit camera -------------------------------

constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';
constexpr uint32_t kExposureUs = 2000;
// The USB 3.0 link's transfer: 100 packets of 1024 bytes hold 22 zt packets.
constexpr uint32_t kPacketsPerTransfer = 22;
constexpr uint32_t kPacketsPerField = 11;

// A sensor whose 2-field mode reads fields of 64 lines of 528 values
// (11 packets: a transfer holds the two fields of a frame), or with a taller
// frame fields of 66 lines (the last of 12 packets only partly used). The
// recorded window is 32 x 120 pixels.
kvtest::ZtTestGeometry Geometry(int32_t vtotal) {
  kvtest::ZtTestGeometry g;
  g.htotal = 528;
  g.vtotal = vtotal;
  g.hrecord = 32;
  g.vrecord = 60;
  return g;
}
constexpr int32_t kWholePackets = 66;
constexpr int32_t kPartLastPacket = 68;

class ZtAcquisition : public ::testing::Test {
 protected:
  void Open(int32_t vtotal) {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode);
    port_ = &harness_->UseZtFamily(kvtest::ZtProfileText(Geometry(vtotal)));
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    ASSERT_EQ(&zt_WorkerThread, camera_->camera_ftbl.WorkerThread);
    camera_->stream_buffer_count = kvtest::LegacyCameraHarness::kKitRingBuffers;
    camera_->stream_in_flight_count = kvtest::LegacyCameraHarness::kKitInFlight;
    // The 2-field mode (mode 1): the sequence and its field description.
    const uint32_t inactive = *ztctx::field_description_index(camera_) == 0 ? 1 : 0;
    ASSERT_EQ(KV_OK, ztSetMode(handle_, kExposureUs, 1, 0, 0, 0, 0));
    description_ = *ztFieldDescription(camera_, inactive);
    // The camera's status thread sends the sequence to the stopped TG (it
    // reaches the TG on its own handle): the stream starts after that, as
    // the kit's stream plays the one mode from its first field on.
    ASSERT_TRUE(SequenceSent()) << "the status thread did not send the sequence";
    ASSERT_EQ(528u, description_.line_length);
    ASSERT_EQ(2u, description_.fields);
    ASSERT_EQ(32u, description_.width);
    ASSERT_EQ(120u, description_.height);
  }

  // Wakes the status thread until no sequence is pending (real time: the
  // thread runs on the real clock); false when one still is after 5 s.
  bool SequenceSent() {
    for (int look = 0; look < 1000; ++look) {
      if (ztLoadFlag(*ztctx::tg_pending_switch(camera_)) == 0) return true;
      com_WakeStatusThread(camera_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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

  // Starts the acquisition and the camera's stream; the camera sends while
  // the field of its next packet is below what `gate` gives.
  void Start(std::function<int32_t()> gate) {
    fakehw::ZtStreamMode mode;
    mode.htotal = description_.line_length;
    mode.lines_per_field = description_.lines_per_field;
    mode.fields_per_frame = 2;
    stream_ = std::make_unique<fakehw::ZtCameraStream>(mode, SourceValue);
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
    ASSERT_EQ(kPacketsPerTransfer,
              static_cast<uint32_t>(camera_->stream_max_buffer_size) / kPacket);
    fakehw::LegacyFrameSource& source = harness_->kit_camera()->frame_source();
    source.SetPacketFormatter(stream_->Formatter());
    fakehw::ZtCameraStream* stream = stream_.get();
    source.SetGate([stream, gate] { return stream->next_field() < gate(); });
    source.Start(static_cast<uint32_t>(camera_->stream_max_buffer_size), 0, 1u << 20);
  }
  // A camera that starts a transfer only while the field after the one
  // taken last is not all sent: a transfer of 22 packets then ends at most
  // two fields further on, and the ring never comes round to the buffer
  // being read. The field after `lost_after`, when it never completes, is
  // let past once `lost_after` was taken.
  void StartInStep(int32_t lost_after = -1) {
    Start([this, lost_after] {
      const int32_t t = taken_.load();
      return t + 2 + (lost_after >= 0 && t >= lost_after ? 1 : 0);
    });
  }

  ZtFieldRecord* NextField() {
    const int32_t waited = ztWaitForField(handle_, 2000);
    EXPECT_EQ(KV_OK, waited);
    if (waited != KV_OK) return nullptr;
    ZtFieldRecord* field = nullptr;
    EXPECT_EQ(KV_OK, ztAcquireField(handle_, &field));
    if (field != nullptr) taken_ = static_cast<int32_t>(field->field_counter);
    return field;
  }

  uint32_t FrameCounter() {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztFieldQueueMutex(camera_), 1000));
    const uint32_t count = *ztctx::frame_counter(camera_);
    ReleaseMutex(ztFieldQueueMutex(camera_));
    return count;
  }

  // Mismatching values of a field buffer against the field's lines as the
  // camera sent them.
  int FieldMismatches(const ZtFieldRecord* field, std::string* first) {
    const auto* pixels = reinterpret_cast<const uint16_t*>(field->data);
    const uint32_t l = description_.line_length;
    int bad = 0;
    for (uint32_t line = 0; line < description_.lines_per_field; ++line) {
      for (uint32_t i = 0; i < l; ++i) {
        const uint16_t want =
            stream_->LineValue(static_cast<int32_t>(field->field_counter), line, i);
        const uint16_t got = pixels[size_t{line} * l + i];
        if (got != want && bad++ == 0 && first != nullptr) {
          *first = "line " + std::to_string(line) + " value " + std::to_string(i) + ": " +
                   std::to_string(got) + " != " + std::to_string(want);
        }
      }
    }
    return bad;
  }

  // Mismatching recorded pixels of the woven frame (read with ztGetRawPixel)
  // against frame `frame` of the source, by the layout of a frame line.
  int FrameMismatches(uint64_t frame, std::string* first) {
    const uint32_t l = description_.line_length;
    const uint64_t shift = static_cast<uint64_t>(*ztctx::horigin(camera_)) +
                           *ztctx::hdummy(camera_) + description_.offset_x +
                           *ztctx::hblack_right(camera_);
    int bad = 0;
    for (uint32_t y = 0; y < description_.height; ++y) {
      for (uint32_t x = 0; x < description_.width; ++x) {
        const uint64_t at = ztztPixelIndex(x, y, l, x + shift, description_.bin_x,
                                           description_.h_divisor);
        const uint32_t i = static_cast<uint32_t>(at - uint64_t{y} * l);
        const uint32_t column = i < l / 2 ? 2 * i : 2 * (i - l / 2) + 1;
        const uint16_t want = SourceValue(column, y, frame);
        uint16_t got = 0;
        const int32_t read = ztGetRawPixel(handle_, x, y, &got);
        if ((read != KV_OK || got != want) && bad++ == 0 && first != nullptr) {
          *first = "x " + std::to_string(x) + " y " + std::to_string(y) + ": answer " +
                   std::to_string(read) + ", " + std::to_string(got) +
                   " != " + std::to_string(want);
        }
      }
    }
    return bad;
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  fakehw::LegacyDirectTgPort* port_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ZtFieldDescription description_{};
  std::unique_ptr<fakehw::ZtCameraStream> stream_;
  std::atomic<int32_t> taken_{-1};
};

TEST_F(ZtAcquisition, HundredFieldsWeaveIntoFramesEqualToTheSource) {
  ASSERT_NO_FATAL_FAILURE(Open(kWholePackets));
  ASSERT_EQ(64u, description_.lines_per_field);
  ASSERT_NO_FATAL_FAILURE(StartInStep());
  for (int32_t n = 0; n < 100; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field) << "field " << n;
    ASSERT_EQ(static_cast<uint32_t>(n), field->field_counter);
    EXPECT_EQ(static_cast<uint32_t>(n), field->header_word);
    EXPECT_EQ(0x80u, field->header_nibble);
    EXPECT_EQ(12u, field->format);
    EXPECT_EQ(kPacketsPerField, field->packets_received);
    EXPECT_EQ(static_cast<uint32_t>(n), ztztFieldDescription(field)->field_number);
    EXPECT_EQ(64u, ztztFieldDescription(field)->lines_per_field);
    std::string first;
    // Whole field buffers now and then (the frames below check every
    // field's recorded window).
    if (n % 10 < 2) {
      ASSERT_EQ(0, FieldMismatches(field, &first)) << "field " << n << ", first at " << first;
    }
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field)) << "field " << n;
    if (n % 2 == 1) {
      ASSERT_EQ(0, FrameMismatches(static_cast<uint64_t>(n / 2), &first))
          << "frame " << n / 2 << ", first at " << first;
    }
  }
  // The recorded window ends the pixels ztGetRawPixel gives.
  uint16_t value = 0;
  EXPECT_EQ(KV_INVALID_ARG, ztGetRawPixel(handle_, description_.width, 0, &value));
  EXPECT_EQ(KV_INVALID_ARG, ztGetRawPixel(handle_, 0, description_.height, &value));
  // A pixel inside the window whose place lies past the record (a column
  // origin beyond the line) is refused, not read.
  int32_t* horigin = ztctx::horigin(camera_);
  const int32_t kept = *horigin;
  *horigin = static_cast<int32_t>(description_.line_length * 2 * description_.lines_per_field * 2);
  value = 0x5A5A;
  EXPECT_EQ(KV_INVALID_ARG,
            ztGetRawPixel(handle_, description_.width - 1, description_.height - 1, &value));
  EXPECT_EQ(0x5A5A, value);
  *horigin = kept;
  EXPECT_GE(FrameCounter(), 100u);
  // A status poll (the camera's status thread's, before the stream) sent
  // the mode's sequence to the TG.
  const std::vector<fakehw::LegacyDirectTgPort::TgAccess> tg = port_->tg_accesses();
  EXPECT_TRUE(std::any_of(tg.begin(), tg.end(),
                          [](const fakehw::LegacyDirectTgPort::TgAccess& a) {
                            return a.write && a.address == kZtRegStepTable;
                          }))
      << "no step table written";
}

// A woven frame goes through ztProcessFrame and ztRetrieveBitmapAdv: the
// whole-area 8-bit bitmap holds the frame's columns in their natural order
// (the top 8 of the 12 data bits), and written as a file it is a bitmap to
// the system's `file` tool, with the frame's size.
TEST_F(ZtAcquisition, AWovenFrameBecomesABitmapFileThroughTheApi) {
  ASSERT_NO_FATAL_FAILURE(Open(kWholePackets));
  ASSERT_NO_FATAL_FAILURE(StartInStep());
  for (int32_t n = 0; n < 2; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field));
  }
  ZtFilterRecord filter{};
  filter.output_format = 3;
  filter.output_bits = 8;
  ASSERT_EQ(KV_OK, ztSetupFilter(handle_, &filter));
  ASSERT_EQ(KV_OK, ztProcessFrame(handle_));
  ZTGETBITMAP bitmap{};
  ZTGETBITMAPOPT whole_area{{1, 0, 0, 0}};
  ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &bitmap, &whole_area));
  ASSERT_NE(nullptr, bitmap.data);
  const uint32_t l = description_.line_length;
  const uint32_t lines = description_.lines_per_field * 2;
  ASSERT_EQ(l, bitmap.width);
  ASSERT_EQ(lines, bitmap.rows);
  ASSERT_EQ(1u, bitmap.bytes_per_pixel);
  const auto* pixels = static_cast<const uint8_t*>(bitmap.data);
  int bad = 0;
  for (uint32_t y = 0; y < lines; ++y) {
    for (uint32_t c = 0; c < l; ++c) {
      bad += pixels[size_t{y} * bitmap.pitch + c] != SourceValue(c, y, 0) >> 4 ? 1 : 0;
    }
  }
  EXPECT_EQ(0, bad);

  const std::vector<uint8_t> file =
      kvtest::BitmapFile(pixels, bitmap.pitch, bitmap.width, bitmap.rows, 1);
  EXPECT_EQ(KV_OK, ztFreeBitmap(handle_, &bitmap.data));
  kvtest::TempDir directory("zt_bitmap");
  const std::string path = directory.Path("frame.bmp");
  ASSERT_TRUE(kvtest::WriteFileBytes(path, file));
  const std::string kind = kvtest::RunCommand("file -b " + path);
  EXPECT_NE(std::string::npos, kind.find("PC bitmap")) << kind;
  EXPECT_NE(std::string::npos, kind.find(std::to_string(l) + " x " + std::to_string(lines) + " x 8"))
      << kind;
}

TEST_F(ZtAcquisition, PacketsBeyondAFieldAreIgnoredAndNeverCompleteIt) {
  ASSERT_NO_FATAL_FAILURE(Open(kWholePackets));
  ASSERT_NO_FATAL_FAILURE(StartInStep(2));
  // Field 3 loses its last packet and gets one past its end instead; the
  // whole field 5 gets one past its end after it completed.
  stream_->DropPacket(3, kPacketsPerField - 1);
  stream_->AddPacketAfterField(3, kPacketsPerField);
  stream_->AddPacketAfterField(5, kPacketsPerField + 3);
  std::vector<uint32_t> numbers;
  for (int32_t n = 0; n < 6; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field);
    numbers.push_back(field->field_counter);
    std::string first;
    EXPECT_EQ(0, FieldMismatches(field, &first)) << "field " << field->field_counter << ", "
                                                  << first;
  }
  const std::vector<uint32_t> expected = {0, 1, 2, 4, 5, 6};
  EXPECT_EQ(expected, numbers);
}

TEST_F(ZtAcquisition, TheLastPacketOfAFieldStoresOnlyWhatTheFieldHolds) {
  ASSERT_NO_FATAL_FAILURE(Open(kPartLastPacket));
  ASSERT_EQ(66u, description_.lines_per_field);
  ASSERT_NO_FATAL_FAILURE(StartInStep());
  ASSERT_EQ(12u, stream_->packets_per_field());
  for (int32_t n = 0; n < 4; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field);
    EXPECT_EQ(static_cast<uint32_t>(n), field->field_counter);
    EXPECT_EQ(12u, field->packets_received);
    std::string first;
    EXPECT_EQ(0, FieldMismatches(field, &first)) << "field " << n << ", " << first;
  }
}

TEST_F(ZtAcquisition, AFirstPacketSentAgainDoesNotStartTheFieldOver) {
  ASSERT_NO_FATAL_FAILURE(Open(kWholePackets));
  ASSERT_NO_FATAL_FAILURE(StartInStep());
  stream_->RepeatFirstPacket(2, 5);
  for (int32_t n = 0; n < 5; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(static_cast<uint32_t>(n), field->field_counter);
    // All packets of the field, the repeated one too, went into one buffer.
    EXPECT_EQ(kPacketsPerField + (n == 2 ? 1 : 0), field->packets_received) << "field " << n;
    std::string first;
    EXPECT_EQ(0, FieldMismatches(field, &first)) << "field " << n << ", " << first;
  }
  // Field 2 was queued once: the field after the five is field 5 (the
  // camera may already have sent it).
  ZtFieldRecord* next = NextField();
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(5u, next->field_counter) << "field 2 was queued once";
}

TEST_F(ZtAcquisition, AReaderTakingNothingLeavesTheRingOneShortOfFullWithTheNewestLast) {
  ASSERT_NO_FATAL_FAILURE(Open(kWholePackets));
  ASSERT_NO_FATAL_FAILURE(Start([] { return 8; }));
  for (int i = 0; i < 1000 && FrameCounter() < 8; ++i) Sleep(2);
  ASSERT_EQ(8u, FrameCounter());
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztFieldQueueMutex(camera_), 1000));
  EXPECT_EQ(4u, state->field_buffer_count);
  EXPECT_EQ(3u, state->write_index);
  EXPECT_EQ(0u, state->read_index);
  // Fields 3 to 7 went one after the other into the buffer at the write
  // index.
  const uint32_t newest = state->field_records[3]->field_counter;
  ReleaseMutex(ztFieldQueueMutex(camera_));
  EXPECT_EQ(7u, newest);
  for (uint32_t n = 0; n < 3; ++n) {
    ZtFieldRecord* field = nullptr;
    ASSERT_EQ(KV_OK, ztAcquireField(handle_, &field));
    EXPECT_EQ(n, field->field_counter);
    std::string first;
    EXPECT_EQ(0, FieldMismatches(field, &first)) << first;
  }
  ZtFieldRecord* field = nullptr;
  EXPECT_EQ(KV_NO_IMAGE, ztAcquireField(handle_, &field));
}

TEST_F(ZtAcquisition, StopEndsTheWorkerAndFreesWhatItHeld) {
  ASSERT_NO_FATAL_FAILURE(Open(kWholePackets));
  ASSERT_NO_FATAL_FAILURE(StartInStep());
  for (int32_t n = 0; n < 2; ++n) {
    ZtFieldRecord* field = NextField();
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, field));
  }
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  ASSERT_NE(nullptr, state->current_frame);
  // A shading buffer the worker must free (the leak check sees it if not).
  *ztctx::shading_buffer(camera_) = std::malloc(64);
  ASSERT_EQ(KV_OK, ztStopAcquisition(handle_));
  EXPECT_EQ(0u, ztIsAcquisition(handle_));
  EXPECT_EQ(nullptr, state->field_records);
  EXPECT_EQ(nullptr, state->current_frame);
  EXPECT_EQ(nullptr, state->bitmap_context);
  EXPECT_EQ(nullptr, state->plane_buffer);
  EXPECT_EQ(nullptr, *ztctx::shading_buffer(camera_));
  EXPECT_EQ(KV_ACQUISITION_STOPED, ztWaitForField(handle_, 10));
}

TEST_F(ZtAcquisition, AStreamThatCannotStartIsTheStartsAnswerAndNoWorkerRuns) {
  ASSERT_NO_FATAL_FAILURE(Open(kWholePackets));
  // The worker polls the status on the acquisition's handle; the camera's
  // status thread polls on a handle of its own.
  const auto on_handle = [this] {
    size_t count = 0;
    for (const fakehw::LegacyDirectTgPort::TgAccess& access : port_->tg_accesses()) {
      if (access.handle == handle_) ++count;
    }
    return count;
  };
  const size_t tg_before = on_handle();
  const ZTTRANSPORT saved = handle_->transport;
  handle_->transport.CalculateResources = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztStartAcquisition(handle_));
  EXPECT_EQ(0u, ztIsAcquisition(handle_));
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera_);
  EXPECT_EQ(static_cast<uint32_t>(KV_NOT_SUPPORTED), ztLoadFlag(state->start_status));
  // The stop waits for the worker's end (the transport goes back after it).
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
  handle_->transport = saved;
  EXPECT_EQ(nullptr, state->field_records);
  // The worker ended before its loop: it never polled the status.
  EXPECT_EQ(tg_before, on_handle());
}

}  // namespace zt_acquisition_test
