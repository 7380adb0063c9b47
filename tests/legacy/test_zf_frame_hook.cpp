// The zf packet store (zf_WorkerFrameHook) and the kit's packing of the zf
// packet stream it reads.
//
// The store needs nothing of the camera but the chunk size, so it is driven
// directly with a zeroed scratch context (chunk size set) and a field buffer
// built here: a field header, then exactly the pixels the field holds (64-byte
// aligned, no slack), so that AddressSanitizer catches any write past the
// field. The packets come from the kit's packer (tests/support/fake_hw/
// zf_packets.h), whose format is checked against the library's unpacking.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zfFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "tests/support/fake_hw/zf_packets.h"

namespace zf_frame_hook_test {

using fakehw::ZfMakePacket;
using fakehw::ZfPackPixels;
using fakehw::ZfPacketCount;
using fakehw::ZfPacketFields;

constexpr uint32_t kCodes[] = {8, 10, 12, 14};
constexpr uint32_t kGroupPixels = 16;
constexpr size_t kPixelOffset = 1344;  // the first 64-byte boundary past the 1328-byte header

uint32_t GroupBytes(uint32_t code) { return 2 * code; }

std::vector<uint16_t> RandomPixels(uint32_t code, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> value(0, (1u << code) - 1);
  std::vector<uint16_t> pixels(count);
  for (uint16_t& p : pixels) p = static_cast<uint16_t>(value(rng));
  return pixels;
}

// ---- the kit's packing ------------------------------------------------------------------

TEST(ZfPackets, LibraryUnpackingReproducesPackedPixels) {
  for (uint32_t code : kCodes) {
    SCOPED_TRACE("code " + std::to_string(code));
    const std::vector<uint16_t> source = RandomPixels(code, 16 * 37, 7 + code);
    const std::vector<uint8_t> packed = ZfPackPixels(code, source);
    ASSERT_EQ(packed.size(), 37u * GroupBytes(code));
    std::vector<uint16_t> out(source.size(), 0xFFFF);
    com_UnpackPixelGroups(code, packed.data(), packed.size(), out.data(), out.size());
    EXPECT_EQ(out, source);
  }
}

// A 12-bit group worked out by hand: the high bytes first, then the low
// nibbles two to a byte (the even pixel in the low nibble).
TEST(ZfPackets, TwelveBitGroupLayout) {
  std::vector<uint16_t> pixels(16, 0);
  pixels[0] = 0xABC;
  pixels[1] = 0x123;
  pixels[15] = 0xFE7;
  const std::vector<uint8_t> packed = ZfPackPixels(12, pixels);
  ASSERT_EQ(packed.size(), 24u);
  EXPECT_EQ(packed[0], 0xAB);
  EXPECT_EQ(packed[1], 0x12);
  EXPECT_EQ(packed[15], 0xFE);
  EXPECT_EQ(packed[16], 0x3C);
  EXPECT_EQ(packed[23], 0x70);
  for (int i = 2; i < 15; ++i) EXPECT_EQ(packed[i], 0) << i;
  for (int i = 17; i < 23; ++i) EXPECT_EQ(packed[i], 0) << i;
}

// Values above the code's bits are cut; a last group that is not whole is
// padded with zero pixels.
TEST(ZfPackets, CutsHighBitsAndPadsTheLastGroup) {
  for (uint32_t code : kCodes) {
    SCOPED_TRACE("code " + std::to_string(code));
    std::vector<uint16_t> source(17, 0xFFFF);
    const std::vector<uint8_t> packed = ZfPackPixels(code, source);
    ASSERT_EQ(packed.size(), 2u * GroupBytes(code));
    std::vector<uint16_t> out(32, 0x5555);
    com_UnpackPixelGroups(code, packed.data(), packed.size(), out.data(), out.size());
    const uint16_t top = static_cast<uint16_t>((1u << code) - 1);
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(out[i], top) << i;
    for (size_t i = 17; i < 32; ++i) EXPECT_EQ(out[i], 0) << i;
  }
  EXPECT_TRUE(ZfPackPixels(9, std::vector<uint16_t>(16, 1)).empty());
}

TEST(ZfPackets, PacketHeaderAndPayloadSlice) {
  std::vector<uint8_t> packed(50);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i + 1);
  ZfPacketFields fields;
  fields.index = 2;
  fields.time_word = 0x01020304;
  fields.code = 10;
  fields.flags_high = 0x8;
  fields.ring_slot = 5;
  fields.field_number = -3;
  const std::vector<uint8_t> packet = ZfMakePacket(fields, packed, 20);
  ASSERT_EQ(packet.size(), 36u);
  ZfPacketHeader header;
  std::memcpy(&header, packet.data(), sizeof(header));
  EXPECT_EQ(header.index, 2u);
  EXPECT_EQ(header.time_word, 0x01020304u);
  EXPECT_EQ(header.flags, 0x8A);
  EXPECT_EQ(header.ring_slot, 5);
  EXPECT_EQ(header.reserved[0], 0);
  EXPECT_EQ(header.reserved[1], 0);
  EXPECT_EQ(header.field_number, -3);
  // Bytes 40..49 of the packed data, then zeros past its end.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(packet[16 + i], 41 + i) << i;
  for (size_t i = 10; i < 20; ++i) EXPECT_EQ(packet[16 + i], 0) << i;
  EXPECT_EQ(ZfPacketCount(50, 20), 3u);
  EXPECT_EQ(ZfPacketCount(60, 20), 3u);
}

// ---- the packet store -------------------------------------------------------------------

// A zeroed scratch context holding the chunk size.
class ScratchCamera {
 public:
  explicit ScratchCamera(uint32_t payload)
      : camera_(static_cast<_CAMERA*>(std::calloc(1, sizeof(_CAMERA)))) {
    *ztctx::packet_size(camera_) = kZfPacketHeaderSize + payload;
  }
  ~ScratchCamera() { std::free(camera_); }
  ScratchCamera(const ScratchCamera&) = delete;
  ScratchCamera& operator=(const ScratchCamera&) = delete;
  _CAMERA* get() const { return camera_; }

 private:
  _CAMERA* camera_;
};

// A field buffer: the header, then exactly `htotal` x `lines` pixels and
// `slack` further bytes (filled with a guard pattern), nothing else.
class FieldBuffer {
 public:
  static constexpr uint8_t kGuard = 0xA5;

  FieldBuffer(int32_t htotal, uint32_t lines, size_t slack = 0, bool record_size = true)
      : pixels_(static_cast<size_t>(htotal) * lines),
        size_(kPixelOffset + pixels_ * 2 + slack),
        block_(static_cast<uint8_t*>(::operator new(size_, std::align_val_t(64)))) {
    std::memset(block_, 0, kPixelOffset + pixels_ * 2);
    std::memset(block_ + kPixelOffset + pixels_ * 2, kGuard, slack);
    ZtFieldRecord* h = header();
    h->unpacked = pixels();
    h->data = block_ + kPixelOffset;
    h->descriptor.row.Htotal = htotal;
    h->descriptor.lines_per_field = lines;
    if (record_size) h->allocated_size = static_cast<uint32_t>(size_);
  }
  ~FieldBuffer() { ::operator delete(block_, std::align_val_t(64)); }
  FieldBuffer(const FieldBuffer&) = delete;
  FieldBuffer& operator=(const FieldBuffer&) = delete;

  ZtFieldRecord* header() { return reinterpret_cast<ZtFieldRecord*>(block_); }
  uint16_t* pixels() { return reinterpret_cast<uint16_t*>(block_ + kPixelOffset); }
  std::vector<uint16_t> Image() { return {pixels(), pixels() + pixels_}; }
  bool GuardIntact() const {
    return std::all_of(block_ + kPixelOffset + pixels_ * 2, block_ + size_,
                       [](uint8_t b) { return b == kGuard; });
  }

 private:
  size_t pixels_;
  size_t size_;
  uint8_t* block_;
};

// The packets of one field of `source`.
std::vector<std::vector<uint8_t>> FieldPackets(uint32_t code, const std::vector<uint16_t>& source,
                                               uint32_t payload, int32_t field_number = 1) {
  const std::vector<uint8_t> packed = ZfPackPixels(code, source);
  std::vector<std::vector<uint8_t>> packets;
  const uint32_t count = ZfPacketCount(packed.size(), payload);
  for (uint32_t i = 0; i < count; ++i) {
    ZfPacketFields fields;
    fields.index = i;
    fields.time_word = 1000 + i;
    fields.code = static_cast<uint8_t>(code);
    fields.flags_high = i == 0 ? 0x8 : 0;
    fields.field_number = field_number;
    packets.push_back(ZfMakePacket(fields, packed, payload));
  }
  return packets;
}

// The source with every group whose packed bytes touch packet `lost` zeroed:
// what a store that drops the groups cut by a lost packet leaves.
std::vector<uint16_t> WithoutLostGroups(uint32_t code, std::vector<uint16_t> source,
                                        uint32_t payload, uint32_t lost) {
  const uint64_t g = GroupBytes(code);
  const uint64_t lost_begin = static_cast<uint64_t>(lost) * payload;
  const uint64_t lost_end = lost_begin + payload;
  for (size_t group = 0; group * kGroupPixels < source.size(); ++group) {
    const uint64_t begin = group * g;
    const uint64_t end = begin + g;
    if (begin < lost_end && lost_begin < end) {
      const size_t last = std::min(source.size(), (group + 1) * kGroupPixels);
      std::fill(source.begin() + group * kGroupPixels, source.begin() + last, 0);
    }
  }
  return source;
}

// Every payload size from 16 to 16 + one group: the packet boundaries fall
// at every offset within a group, and groups run across two or three packets.
TEST(ZfFrameHook, InOrderPacketsReproduceTheFieldForEverySplit) {
  // 40 x 7 = 280 pixels: the field ends half way through its last group.
  constexpr int32_t kHtotal = 40;
  constexpr uint32_t kLines = 7;
  for (uint32_t code : kCodes) {
    const std::vector<uint16_t> source = RandomPixels(code, kHtotal * kLines, code);
    for (uint32_t payload = 16; payload <= 16 + GroupBytes(code); ++payload) {
      SCOPED_TRACE("code " + std::to_string(code) + " payload " + std::to_string(payload));
      ScratchCamera camera(payload);
      FieldBuffer field(kHtotal, kLines);
      const auto packets = FieldPackets(code, source, payload);
      for (size_t i = 0; i < packets.size(); ++i) {
        std::vector<uint8_t> packet = packets[i];
        const int32_t result = zf_WorkerFrameHook(camera.get(), field.header(), packet.data());
        EXPECT_EQ(result, i + 1 == packets.size() ? 1 : 0) << "packet " << i;
        EXPECT_EQ(packet, packets[i]) << "the packet itself is never written";
      }
      EXPECT_EQ(field.Image(), source);
      EXPECT_EQ(field.header()->packets_received, packets.size());
      EXPECT_EQ(field.header()->packets_lost, 0u);
    }
  }
}

// One packet missing (the first, the second, one in the middle, the last):
// one loss is counted when the next packet shows it, storing resumes at the
// next whole group, and exactly the groups whose bytes the missing packet
// carried stay 0. Without its last packet the field is never complete.
TEST(ZfFrameHook, LostPacketLeavesOnlyItsGroupsUntouched) {
  constexpr int32_t kHtotal = 48;
  constexpr uint32_t kLines = 5;
  for (uint32_t code : kCodes) {
    const std::vector<uint16_t> source = RandomPixels(code, kHtotal * kLines, 100 + code);
    for (uint32_t payload = 16; payload <= 16 + GroupBytes(code); ++payload) {
      const auto packets = FieldPackets(code, source, payload);
      const uint32_t count = static_cast<uint32_t>(packets.size());
      for (uint32_t lost : {0u, 1u, count / 2, count - 1}) {
        SCOPED_TRACE("code " + std::to_string(code) + " payload " + std::to_string(payload) +
                     " lost " + std::to_string(lost));
        ScratchCamera camera(payload);
        FieldBuffer field(kHtotal, kLines);
        int32_t completions = 0;
        for (uint32_t i = 0; i < count; ++i) {
          if (i == lost) continue;
          std::vector<uint8_t> packet = packets[i];
          const int32_t result = zf_WorkerFrameHook(camera.get(), field.header(), packet.data());
          EXPECT_EQ(result, i + 1 == count ? 1 : 0) << "packet " << i;
          completions += result;
        }
        const bool last_lost = lost == count - 1;
        EXPECT_EQ(completions, last_lost ? 0 : 1);
        EXPECT_EQ(field.header()->packets_lost, last_lost ? 0u : 1u);
        EXPECT_EQ(field.header()->packets_received, count - 1);
        EXPECT_EQ(field.Image(), WithoutLostGroups(code, source, payload, lost));
      }
    }
  }
}

// A packet sent twice counts as a loss and restarts the group alignment: the
// bytes it left open the first time are not put in front of its second copy,
// so the field still comes out exactly right.
TEST(ZfFrameHook, RepeatedPacketCountsALossAndRealigns) {
  constexpr int32_t kHtotal = 32;
  constexpr uint32_t kLines = 6;
  for (uint32_t code : kCodes) {
    const std::vector<uint16_t> source = RandomPixels(code, kHtotal * kLines, 200 + code);
    for (uint32_t payload : {16u, 16u + code + 1, 3 * GroupBytes(code) + 5}) {
      SCOPED_TRACE("code " + std::to_string(code) + " payload " + std::to_string(payload));
      const auto packets = FieldPackets(code, source, payload);
      const uint32_t repeated = static_cast<uint32_t>(packets.size()) / 2;
      ScratchCamera camera(payload);
      FieldBuffer field(kHtotal, kLines);
      std::vector<uint32_t> order;
      for (uint32_t i = 0; i < packets.size(); ++i) {
        order.push_back(i);
        if (i == repeated) order.push_back(i);
      }
      int32_t last_result = -1;
      for (uint32_t i : order) {
        std::vector<uint8_t> packet = packets[i];
        last_result = zf_WorkerFrameHook(camera.get(), field.header(), packet.data());
      }
      EXPECT_EQ(last_result, 1);
      EXPECT_EQ(field.header()->packets_lost, 1u);
      EXPECT_EQ(field.Image(), source);
    }
  }
}

// The camera sends more than the field holds (here the packed pixels of 9
// lines for a field of 7): the packet crossing the end writes only up to it
// and completes the field; packets past the end store nothing. The field's
// buffer ends with its pixels (AddressSanitizer) or with a guard area that
// must stay as it was.
TEST(ZfFrameHook, PacketCrossingTheFieldEndWritesNothingPastIt) {
  constexpr int32_t kHtotal = 40;
  constexpr uint32_t kLines = 7;
  constexpr size_t kFieldPixels = kHtotal * kLines;
  for (uint32_t code : kCodes) {
    const std::vector<uint16_t> sent = RandomPixels(code, kHtotal * 9, 300 + code);
    const std::vector<uint16_t> expected(sent.begin(), sent.begin() + kFieldPixels);
    for (uint32_t payload : {16u, 16u + 3, 2 * GroupBytes(code) + 7, 7 * GroupBytes(code)}) {
      for (size_t slack : {size_t{0}, size_t{256}}) {
        for (bool record_size : {true, false}) {
          SCOPED_TRACE("code " + std::to_string(code) + " payload " + std::to_string(payload) +
                       " slack " + std::to_string(slack) + " size " + std::to_string(record_size));
          ScratchCamera camera(payload);
          FieldBuffer field(kHtotal, kLines, slack, record_size);
          const auto packets = FieldPackets(code, sent, payload);
          // The packet holding the field's last packed byte completes it.
          const uint64_t field_bytes =
              (kFieldPixels + kGroupPixels - 1) / kGroupPixels * GroupBytes(code);
          const uint32_t completing = static_cast<uint32_t>((field_bytes - 1) / payload);
          for (uint32_t i = 0; i < packets.size(); ++i) {
            std::vector<uint8_t> packet = packets[i];
            const int32_t result = zf_WorkerFrameHook(camera.get(), field.header(), packet.data());
            EXPECT_EQ(result, i >= completing ? 1 : 0) << "packet " << i;
          }
          EXPECT_EQ(field.Image(), expected);
          EXPECT_TRUE(field.GuardIntact());
          // Packets starting past the end are not stored (nor counted).
          EXPECT_EQ(field.header()->packets_received, completing + 1);
          EXPECT_LT(completing + 1, packets.size());
        }
      }
    }
  }
}

// Index 0 starts the field over: after a loss it is not counted as another
// one, the bytes left open are dropped, and the field is stored anew.
TEST(ZfFrameHook, IndexZeroAfterALossIsNotCounted) {
  constexpr int32_t kHtotal = 32;
  constexpr uint32_t kLines = 4;
  for (uint32_t code : kCodes) {
    SCOPED_TRACE("code " + std::to_string(code));
    const uint32_t payload = GroupBytes(code) + 5;
    const std::vector<uint16_t> source = RandomPixels(code, kHtotal * kLines, 400 + code);
    const auto packets = FieldPackets(code, source, payload);
    ScratchCamera camera(payload);
    FieldBuffer field(kHtotal, kLines);
    for (uint32_t i : {0u, 1u, 3u}) {  // 2 lost
      std::vector<uint8_t> packet = packets[i];
      EXPECT_EQ(zf_WorkerFrameHook(camera.get(), field.header(), packet.data()), 0);
    }
    EXPECT_EQ(field.header()->packets_lost, 1u);
    int32_t last_result = -1;
    for (const auto& original : packets) {
      std::vector<uint8_t> packet = original;
      last_result = zf_WorkerFrameHook(camera.get(), field.header(), packet.data());
    }
    EXPECT_EQ(last_result, 1);
    EXPECT_EQ(field.header()->packets_lost, 1u);
    EXPECT_EQ(field.Image(), source);
  }
}

// What the store cannot place answers 0 and writes nothing: a packet without
// a pixel code or with an unknown one, no field or packet, a field whose mode
// has no line width or no lines, a context without a chunk size.
TEST(ZfFrameHook, UnplaceablePacketsAreIgnored) {
  constexpr int32_t kHtotal = 32;
  constexpr uint32_t kLines = 2;
  const std::vector<uint16_t> source = RandomPixels(12, kHtotal * kLines, 500);
  struct Case {
    const char* name;
    uint8_t code;
    int32_t htotal;
    uint32_t lines;
    uint32_t payload_in_context;
    bool null_field;
    bool null_packet;
  };
  const Case cases[] = {
      {"code 0", 0, kHtotal, kLines, 24, false, false},
      {"code 9", 9, kHtotal, kLines, 24, false, false},
      {"code 15", 15, kHtotal, kLines, 24, false, false},
      {"Htotal 0", 12, 0, kLines, 24, false, false},
      {"no lines", 12, kHtotal, 0, 24, false, false},
      {"no chunk size", 12, kHtotal, kLines, 0, false, false},
      {"no field", 12, kHtotal, kLines, 24, true, false},
      {"no packet", 12, kHtotal, kLines, 24, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchCamera camera(24);
    if (c.payload_in_context == 0) *ztctx::packet_size(camera.get()) = 0;
    // A field of the right size whatever the descriptor says.
    FieldBuffer field(kHtotal, kLines);
    field.header()->descriptor.row.Htotal = c.htotal;
    field.header()->descriptor.lines_per_field = c.lines;
    auto packets = FieldPackets(12, source, 24);
    for (auto& packet : packets) packet[8] = c.code;
    for (auto& packet : packets) {
      EXPECT_EQ(zf_WorkerFrameHook(camera.get(), c.null_field ? nullptr : field.header(),
                                   c.null_packet ? nullptr : packet.data()),
                0);
    }
    EXPECT_EQ(field.Image(), std::vector<uint16_t>(source.size(), 0));
    EXPECT_EQ(field.header()->packets_received, 0u);
    EXPECT_EQ(field.header()->packets_lost, 0u);
    EXPECT_EQ(field.header()->carry_bytes, 0u);
  }
  EXPECT_EQ(zf_WorkerFrameHook(nullptr, nullptr, nullptr), 0);
}

}  // namespace zf_frame_hook_test
