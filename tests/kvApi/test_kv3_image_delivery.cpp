// Image delivery building blocks of the third-generation API: the PFNC codes
// written to an image record, the significant bits of a code, the line copy
// into a caller's buffer, the list of buffers the API allocates for callers
// and the delivery into a caller's buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "kvApi/kv3ImageDelivery.h"
#include "kvApi/kv3State.h"

namespace test_kv3_image_delivery_test {
namespace {

// GenICam PFNC values, as the standard lists them.
constexpr uint32_t kMono8 = 0x01080001, kMono10 = 0x01100003, kMono12 = 0x01100005,
                   kMono14 = 0x01100025;
// Declared in the order of the colour filter numbers 1, 4, 5, 6 used in kCfaCases, not in code
// order. By value each depth runs GR, RG, GB, BG: 0x08 to 0x0B at 8 bits, 0x0C to 0x0F at 10, 0x10
// to 0x13 at 12 and 0x109 to 0x10C at 14.
constexpr uint32_t kBayerRG8 = 0x01080009, kBayerRG10 = 0x0110000D, kBayerRG12 = 0x01100011,
                   kBayerRG14 = 0x0110010A;
constexpr uint32_t kBayerBG8 = 0x0108000B, kBayerBG10 = 0x0110000F, kBayerBG12 = 0x01100013,
                   kBayerBG14 = 0x0110010C;
constexpr uint32_t kBayerGR8 = 0x01080008, kBayerGR10 = 0x0110000C, kBayerGR12 = 0x01100010,
                   kBayerGR14 = 0x01100109;
constexpr uint32_t kBayerGB8 = 0x0108000A, kBayerGB10 = 0x0110000E, kBayerGB12 = 0x01100012,
                   kBayerGB14 = 0x0110010B;

// One cell of the code table: a colour filter and a depth, with the code expected for camera
// family 2 kept apart from the code for the rest.
struct CfaCase {
  uint32_t cfa;
  uint32_t bits;
  uint32_t other_family;  // any family but 2
  uint32_t family2;       // family 2
};

// The two code columns differ in three rows: filter 4 at 8, 10 and 12 bits, where family 2 gets GR
// instead of BG. At 14 bits filter 4 stays BG for family 2 as well, so the swap must not be
// widened to the whole filter.
const CfaCase kCfaCases[] = {
    {0, 8, kMono8, kMono8},           {0, 10, kMono10, kMono10},
    {0, 12, kMono12, kMono12},        {0, 14, kMono14, kMono14},
    {1, 8, kBayerRG8, kBayerRG8},     {1, 10, kBayerRG10, kBayerRG10},
    {1, 12, kBayerRG12, kBayerRG12},  {1, 14, kBayerRG14, kBayerRG14},
    {4, 8, kBayerBG8, kBayerGR8},     {4, 10, kBayerBG10, kBayerGR10},
    {4, 12, kBayerBG12, kBayerGR12},  {4, 14, kBayerBG14, kBayerBG14},
    {5, 8, kBayerGR8, kBayerGR8},     {5, 10, kBayerGR10, kBayerGR10},
    {5, 12, kBayerGR12, kBayerGR12},  {5, 14, kBayerGR14, kBayerGR14},
    {6, 8, kBayerGB8, kBayerGB8},     {6, 10, kBayerGB10, kBayerGB10},
    {6, 12, kBayerGB12, kBayerGB12},  {6, 14, kBayerGB14, kBayerGB14},
};

TEST(Kv3ImagePfnc, EveryColourFilterAndDepthHasItsStandardCode) {
  for (const CfaCase& c : kCfaCases) {
    SCOPED_TRACE(testing::Message() << "cfa " << c.cfa << " bits " << c.bits);
    // Families 1, 3, 5 and 6 share one expectation; family 2 is checked after the loop because of
    // its own column.
    for (uint32_t family : {1u, 3u, 5u, 6u}) {
      EXPECT_EQ(kv3API_PfncOfCfa(c.cfa, c.bits, family), c.other_family) << family;
      // The caller's previous value is replaced by the table's code.
      EXPECT_EQ(kv3API_LegacyImagePfnc(0xABCD, c.cfa, c.bits, family), c.other_family);
    }
    EXPECT_EQ(kv3API_PfncOfCfa(c.cfa, c.bits, 2), c.family2);
    // 0xABCD is none of the codes in the table, so a call that kept the previous value would show
    // up as a mismatch.
    EXPECT_EQ(kv3API_LegacyImagePfnc(0xABCD, c.cfa, c.bits, 2), c.family2);
  }
}

// Two layers are checked. kv3API_PfncOfCfa reports a missing table entry as 0, and
// kv3API_LegacyImagePfnc must take that 0 as "keep the previous code" instead of writing it to the
// record.
TEST(Kv3ImagePfnc, FilterOrDepthOutsideTheTableKeepsTheCallersFormat) {
  struct Outside {
    uint32_t cfa;
    uint32_t bits;
  };
  // CMYG, RGR, polarisation and an unknown code; depths without a column.
  const Outside cases[] = {{2, 8}, {3, 8}, {3, 12}, {7, 8}, {99, 8},
                           {0, 16}, {1, 9}, {4, 16}, {5, 0}, {6, 11}};
  for (const Outside& c : cases) {
    SCOPED_TRACE(testing::Message() << "cfa " << c.cfa << " bits " << c.bits);
    EXPECT_EQ(kv3API_PfncOfCfa(c.cfa, c.bits, 1), 0u);
    EXPECT_EQ(kv3API_PfncOfCfa(c.cfa, c.bits, 2), 0u);
    EXPECT_EQ(kv3API_LegacyImagePfnc(kMono12, c.cfa, c.bits, 1), kMono12);
    // A BGGR code left in the record survives for family 1; the rewrite to GRBG belongs to family
    // 2.
    EXPECT_EQ(kv3API_LegacyImagePfnc(kBayerBG8, c.cfa, c.bits, 1), kBayerBG8);
  }
}

// The GRBG swap also applies to a previous value that is merely kept. With filter 2 at 8 bits no
// table code exists, so kBayerBG8 stays as the format and is then turned into kBayerGR8, while
// kBayerBG14, GB, mono and 0 pass through unchanged.
TEST(Kv3ImagePfnc, FamilyTwoTurnsABggrFormatLeftInTheRecordIntoGrbg) {
  struct Kept {
    uint32_t previous;
    uint32_t family2;
  };
  const Kept cases[] = {{kBayerBG8, kBayerGR8},   {kBayerBG10, kBayerGR10},
                        {kBayerBG12, kBayerGR12}, {kBayerBG14, kBayerBG14},
                        {kBayerGB8, kBayerGB8},   {kMono8, kMono8},
                        {0, 0}};
  for (const Kept& c : cases) {
    EXPECT_EQ(kv3API_LegacyImagePfnc(c.previous, 2, 8, 2), c.family2) << std::hex << c.previous;
    // Filter 4 is in the table but 16 bits is not, so a missing depth must lead to the same result
    // as the unknown filter above.
    EXPECT_EQ(kv3API_LegacyImagePfnc(c.previous, 4, 16, 2), c.family2) << std::hex << c.previous;
  }
}

TEST(Kv3ImagePfnc, RgbFormatsHaveTheirCodes) {
  struct Rgb {
    uint32_t image_format;
    uint32_t code;
  };
  // Formats that are not RGB yield 0. In the codes, the second byte is the storage size of a pixel
  // in bits: 0x18 is 24 for the 3-byte formats, 0x30 is 48 for the 6-byte ones.
  const Rgb cases[] = {{KV_RGB24, 0x02180015},        {KV_RGB32, 0x02200017},
                       {KV_RGB_PLANAR, 0x02180021},   {KV_RGB48, 0x0230004B},
                       {KV_RGB64, 0x02400051},        {KV_RGB16_PLANAR, 0x02300024},
                       {KV_MONO8, 0},                 {KV_RAW16, 0},
                       {KV_FRM_TRANSPORT_DATA, 0},    {KV_RAW8X3, 0}};
  for (const Rgb& c : cases) {
    EXPECT_EQ(kv3API_PfncOfRgbFormat(c.image_format), c.code) << c.image_format;
  }
}

TEST(Kv3ImagePfnc, SignificantBitsOfEveryListedCodeAndZeroForOthers) {
  struct Bits {
    uint32_t code;
    uint32_t bits;
  };
  // The significant bits cannot be computed from the size byte of a code. kMono10 (0x01100003) has
  // 0x10, 16 stored bits, but 10 significant ones, and 0x010C0006 has 0x0C, 12, yet must give 0
  // because it is not listed. A new code therefore needs an entry of its own.
  const Bits cases[] = {
      // 8 bits: Mono8, the four Bayer codes, RGB8, BGR8, RGB8_Planar, BGRa8.
      {kMono8, 8}, {kBayerGR8, 8}, {kBayerRG8, 8}, {kBayerGB8, 8}, {kBayerBG8, 8},
      {0x02180014, 8}, {0x02180015, 8}, {0x02180021, 8}, {0x02200017, 8},
      // 10 bits: Mono10, the Bayer codes, Mono10p and the packed Bayer codes.
      {kMono10, 10}, {kBayerGR10, 10}, {kBayerRG10, 10}, {kBayerGB10, 10}, {kBayerBG10, 10},
      {0x010A0046, 10}, {0x010A0052, 10}, {0x010A0054, 10}, {0x010A0056, 10},
      {0x010A0058, 10},
      // 12 bits.
      {kMono12, 12}, {0x010C0047, 12}, {kBayerGR12, 12}, {kBayerRG12, 12}, {kBayerGB12, 12},
      {kBayerBG12, 12}, {0x010C0053, 12}, {0x010C0055, 12}, {0x010C0057, 12},
      {0x010C0059, 12},
      // 14 bits.
      {kMono14, 14}, {kBayerGR14, 14}, {kBayerRG14, 14}, {kBayerGB14, 14}, {kBayerBG14, 14},
      {0x010E0104, 14}, {0x010E0105, 14}, {0x010E0106, 14}, {0x010E0107, 14},
      {0x010E0108, 14},
      // Others: Mono16, BayerBG16, RGB16_Planar, RGB48, Mono12Packed, the
      // system's own multi-tap and packed codes, neighbours of listed codes.
      {0x01100007, 0}, {0x01100031, 0}, {0x02300024, 0}, {0x0230004B, 0}, {0x010C0006, 0},
      {0x8201000A, 0}, {0x8200010C, 0}, {0x01080007, 0}, {0x0108000C, 0}, {0x0110010D, 0},
      {0x010E0109, 0}, {0x010A0057, 0}, {0, 0}, {0xFFFFFFFF, 0}};
  for (const Bits& c : cases) {
    EXPECT_EQ(kv3API_BitsOfPixelFormat(c.code), c.bits) << std::hex << c.code;
  }
}

// ---- line copy ----

// Bytes 1, 2, 3, ... so that every source byte is told apart.
std::vector<uint8_t> Numbered(size_t count) {
  std::vector<uint8_t> bytes(count);
  // The value wraps at 256: index 254 holds 255, index 255 holds 0, and the pattern then repeats.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

TEST(Kv3ImageLines, PaddingIsSkippedAndTheDestinationIsPacked) {
  // Two lines of two 3-byte pixels, each followed by 3 bytes of padding.
  const std::vector<uint8_t> source = Numbered(18);
  // Two packed lines of 6 bytes make 12; the 13th byte is a guard that must keep 0xEE.
  std::vector<uint8_t> destination(13, 0xEE);
  kv3API_CopyImageLines(source.data(), destination.data(), 2, 2, 3, 3);
  const std::vector<uint8_t> expected = {1,  2,  3,  4,  5,  6,  10, 11, 12,
                                         13, 14, 15, 0xEE};
  EXPECT_EQ(destination, expected);
}

TEST(Kv3ImageLines, SourceStrideForEachPadding) {
  struct Case {
    uint32_t width, height;
    int32_t padding;
    uint32_t bpp;
    size_t source_stride;  // bytes from one source line to the next
  };
  // Padding is given in bytes but skipped in whole pixels, so the stride is (width + padding /
  // bpp) * bpp with integer division. For {4, 3, 5, 2}: 5 / 2 = 2 pixels, (4 + 2) * 2 = 12. For
  // {3, 2, 8, 3}: 8 / 3 = 2, (3 + 2) * 3 = 15. A negative padding counts as none.
  const Case cases[] = {
      {5, 3, 0, 1, 5},      // contiguous
      {5, 3, -7, 2, 10},    // negative: contiguous too
      {4, 3, 4, 2, 12},     // padding of whole pixels
      {4, 3, 5, 2, 12},     // a partial pixel of padding is not skipped
      {3, 2, 8, 3, 15},     // 8 bytes = 2 whole 3-byte pixels
      {2, 4, 2, 3, 6},      // padding below one pixel: none skipped
      {64, 2, 128, 8, 640}, // wide pixels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " padding " << c.padding
                                    << " bpp " << c.bpp);
    const size_t line = static_cast<size_t>(c.width) * c.bpp;
    const std::vector<uint8_t> source = Numbered(c.source_stride * c.height);
    // One byte more than the packed image, as a guard against writing past the last line.
    std::vector<uint8_t> destination(line * c.height + 1, 0xEE);
    kv3API_CopyImageLines(source.data(), destination.data(), c.width, c.height, c.padding,
                          c.bpp);
    for (uint32_t row = 0; row < c.height; ++row) {
      ASSERT_EQ(0, std::memcmp(destination.data() + row * line,
                               source.data() + row * c.source_stride, line))
          << "row " << row;
    }
    EXPECT_EQ(destination.back(), 0xEE) << "written beyond the image";
  }
}

// ---- caller-buffer list ----

// The node layout of the list: {previous, data, next}.
struct NodeView {
  // The tests read the API's nodes through this struct, so its field order must change together
  // with the real node.
  NodeView* previous;
  void* data;
  NodeView* next;
};

class Kv3CallerBuffers : public testing::Test {
 protected:
  // Frees what the test left in the list while state_ still exists; the fixture's members are
  // destroyed after TearDown. Kv3Delivery inherits this, so its tests need not free the buffers
  // they are given.
  void TearDown() override { kv3API_FreeCallerBuffers(state_.get()); }

  NodeView* Head() const {
    NodeView* head = nullptr;
    // The list head is stored as a pointer at the start of the CallerBuffers array, whose elements
    // are integers; copying the bytes reads it without casting the array to another type.
    std::memcpy(&head, state_->CallerBuffers, sizeof(head));
    return head;
  }

  // The data of every node from the head, checking the backward links.
  std::vector<void*> Listed() const {
    std::vector<void*> data;
    NodeView* previous = nullptr;
    for (NodeView* node = Head(); node != nullptr; node = node->next) {
      // The head must have a null previous link and each later node must point to the one before
      // it. EXPECT is used because ASSERT macros need a function returning void.
      EXPECT_EQ(node->previous, previous);
      data.push_back(node->data);
      previous = node;
    }
    return data;
  }

  // Google Test builds a new fixture for each test, so no list is carried over from one test to
  // the next.
  std::unique_ptr<kv3API_State> state_ = std::make_unique<kv3API_State>();
};

// True for a size of 0, since no byte is then looked at.
bool AllZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST_F(Kv3CallerBuffers, BuffersAreZeroedAndAppendedAtTheTail) {
  void* a = kv3API_AllocCallerBuffer(100, state_.get());
  std::memset(a, 0x55, 100);
  void* b = kv3API_AllocCallerBuffer(37, state_.get());
  void* c = kv3API_AllocCallerBuffer(4096, state_.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(AllZero(b, 37));
  EXPECT_TRUE(AllZero(c, 4096));
  // Allocation order equals list order, which shows that new nodes go to the tail and not to the
  // head.
  EXPECT_EQ(Listed(), (std::vector<void*>{a, b, c}));
  for (void* data : {a, b, c}) EXPECT_TRUE(kv3API_IsCallerBuffer(state_.get(), data));
  uint8_t own[16];
  EXPECT_FALSE(kv3API_IsCallerBuffer(state_.get(), own));
  // A null pointer is not a listed buffer. Deliver relies on this distinction: a record with null
  // data is passed as not ours.
  EXPECT_FALSE(kv3API_IsCallerBuffer(state_.get(), nullptr));
}

// The middle of three nodes is used so that both neighbours' links are checked after the exchange.
TEST_F(Kv3CallerBuffers, ReallocationReplacesTheBufferInItsNode) {
  void* a = kv3API_AllocCallerBuffer(16, state_.get());
  void* b = kv3API_AllocCallerBuffer(16, state_.get());
  void* c = kv3API_AllocCallerBuffer(16, state_.get());
  std::memset(b, 0x77, 16);
  void* grown = kv3API_ReallocCallerBuffer(b, 1000, state_.get());
  ASSERT_NE(grown, nullptr);
  // The old buffer was filled with 0x77, so an all-zero result proves that reallocation does not
  // carry the old contents over. Whoever needs them must copy them first.
  EXPECT_TRUE(AllZero(grown, 1000));
  EXPECT_EQ(Listed(), (std::vector<void*>{a, grown, c}));
  EXPECT_FALSE(kv3API_IsCallerBuffer(state_.get(), b));
}

// A pointer the list does not hold gives null and adds no node, so the call cannot serve as a
// plain allocation.
TEST_F(Kv3CallerBuffers, ABufferNotListedIsNotReallocated) {
  void* a = kv3API_AllocCallerBuffer(16, state_.get());
  uint8_t own[16] = {};
  EXPECT_EQ(kv3API_ReallocCallerBuffer(own, 64, state_.get()), nullptr);
  EXPECT_EQ(Listed(), (std::vector<void*>{a}));
}

TEST_F(Kv3CallerBuffers, FreeingEmptiesTheListAndItCanGrowAgain) {
  // The returned pointers can be dropped here because the list keeps them for freeing.
  for (size_t size : {8, 64, 512}) kv3API_AllocCallerBuffer(size, state_.get());
  kv3API_FreeCallerBuffers(state_.get());
  // Both elements must be back at zero before the list is used again below.
  EXPECT_EQ(state_->CallerBuffers[0], 0u);
  EXPECT_EQ(state_->CallerBuffers[1], 0u);
  kv3API_FreeCallerBuffers(state_.get());  // an empty list
  void* again = kv3API_AllocCallerBuffer(32, state_.get());
  EXPECT_EQ(Listed(), (std::vector<void*>{again}));
}

// ---- delivery into the caller's buffer ----

class Kv3Delivery : public Kv3CallerBuffers {
 protected:
  void SetUp() override {
    // One byte per pixel, so in tests that keep this format the image size is simply width *
    // height.
    state_->ImageFormat = KV_MONO8;
    state_->BufferPolicy = 1;
    img_.size = sizeof(KV_IMG);
  }

  // Delivers into the fixture's one record, which keeps its pointer and size between calls. The
  // source length is not passed on, so the vector must hold every line with its padding. The flag
  // ours tells whether image_data came from the API's list.
  int32_t Deliver(bool ours, const std::vector<uint8_t>& source, uint32_t width,
                  uint32_t height, int32_t padding = 0) {
    return kv3API_DeliverToCallerBuffer(ours, &img_, source.data(), width, height, padding,
                                        state_.get());
  }

  KV_IMG img_{};
};

TEST_F(Kv3Delivery, NullDataGetsAListedBufferOfTheImageSizeThatGrowsLater) {
  const std::vector<uint8_t> small = Numbered(64 * 32);
  ASSERT_EQ(Deliver(false, small, 64, 32), KV_OK);
  ASSERT_NE(img_.image_data, nullptr);
  EXPECT_EQ(img_.image_data_size, 64u * 32u);
  EXPECT_EQ(0, std::memcmp(img_.image_data, small.data(), small.size()));
  EXPECT_EQ(Listed(), (std::vector<void*>{img_.image_data}));

  // The record comes back with the API's buffer: a larger image replaces it
  // in its node instead of adding one.
  const std::vector<uint8_t> large = Numbered(96 * 40);
  // The record now holds 2048 bytes and the new image needs 3840. Because the buffer is listed it
  // is replaced; with a caller's own buffer the same shortage is an error, as the next test shows.
  ASSERT_EQ(Deliver(kv3API_IsCallerBuffer(state_.get(), img_.image_data), large, 96, 40),
            KV_OK);
  EXPECT_EQ(img_.image_data_size, 96u * 40u);
  EXPECT_EQ(0, std::memcmp(img_.image_data, large.data(), large.size()));
  EXPECT_EQ(Listed(), (std::vector<void*>{img_.image_data}));
}

TEST_F(Kv3Delivery, CallersOwnBufferIsFilledOrRefusedWhenShort) {
  std::vector<uint8_t> own(64 * 32, 0xEE);
  img_.image_data = own.data();
  // One byte short of the 2048 needed, the closest case that must be refused. Pointer, size and
  // contents must all stay as they were.
  img_.image_data_size = static_cast<uint32_t>(own.size()) - 1;
  const std::vector<uint8_t> image = Numbered(64 * 32);
  EXPECT_EQ(Deliver(false, image, 64, 32), KV_BUFFER_TOO_SMALL);
  EXPECT_EQ(img_.image_data, own.data());
  EXPECT_EQ(img_.image_data_size, own.size() - 1);
  EXPECT_EQ(own.front(), 0xEE);

  // Large enough: filled in place; the size becomes the image's.
  img_.image_data_size = static_cast<uint32_t>(own.size());
  ASSERT_EQ(Deliver(false, image, 32, 16), KV_OK);
  EXPECT_EQ(img_.image_data, own.data());
  // image_data_size is the capacity on entry and the image size on return. Here 2048 becomes 512,
  // so a caller who reuses the buffer for a larger image has to set the capacity again.
  EXPECT_EQ(img_.image_data_size, 32u * 16u);
  EXPECT_EQ(0, std::memcmp(own.data(), image.data(), 32 * 16));
  // The first byte after the 512 delivered must be untouched, although the buffer has room for
  // more.
  EXPECT_EQ(own[32 * 16], 0xEE);
  EXPECT_TRUE(Listed().empty());
}

TEST_F(Kv3Delivery, ImageSizeFollowsTheFormatsBytesPerPixel) {
  struct Case {
    uint32_t image_format;
    uint32_t bytes_per_pixel;  // 0: no pixel size, refused with 108
  };
  const Case cases[] = {
      {KV_MONO8, 1},       {KV_RAW8, 1},           {KV_MONO16, 2},
      {KV_RAW16, 2},       {KV_RGB24, 3},          {KV_RGB_PLANAR, 3},
      {KV_RGB32, 4},       {KV_RGB48, 6},          {KV_RGB16_PLANAR, 6},
      {KV_RGB64, 8},       {KV_FRM_TRANSPORT_DATA, 0}, {KV_RAW8X2, 0},
      {KV_RAW16X3, 0},     {100, 0},
  };
  // Sized for the widest format in the table, 8 bytes per pixel: 8 * 5 * 8 = 320 bytes.
  const std::vector<uint8_t> source = Numbered(8 * 5 * 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.image_format);
    state_->ImageFormat = c.image_format;
    // Resetting the record makes each format start from a null pointer and get a new buffer; the
    // earlier ones stay listed until TearDown.
    img_.image_data = nullptr;
    img_.image_data_size = 0;
    const int32_t rc = Deliver(false, source, 8, 5);
    if (c.bytes_per_pixel == 0) {
      EXPECT_EQ(rc, KV_NOT_SUPPORTED_DATA_FORMAT);
      EXPECT_EQ(img_.image_data, nullptr);
      continue;
    }
    ASSERT_EQ(rc, KV_OK);
    EXPECT_EQ(img_.image_data_size, 8u * 5u * c.bytes_per_pixel);
    EXPECT_EQ(0, std::memcmp(img_.image_data, source.data(), img_.image_data_size));
  }
}

TEST_F(Kv3Delivery, SourcePaddingIsRemoved) {
  state_->ImageFormat = KV_MONO16;
  // 4 lines of 6 two-byte pixels, each followed by 4 bytes of padding.
  const std::vector<uint8_t> source = Numbered(4 * 16);
  // 4 bytes of padding are two whole 2-byte pixels, so the source stride is (6 + 2) * 2 = 16 while
  // the delivered lines are 12 bytes each.
  ASSERT_EQ(Deliver(false, source, 6, 4, 4), KV_OK);
  ASSERT_EQ(img_.image_data_size, 4u * 12u);
  const auto* data = static_cast<const uint8_t*>(img_.image_data);
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(0, std::memcmp(data + row * 12, source.data() + row * 16, 12)) << row;
  }
}

// The size has to be computed in more than 32 bits before anything is allocated. 65537 * 65536 is
// 2^32 + 65536; cut to 32 bits it would ask for 65536 bytes, and the copy would then run far past
// them.
TEST_F(Kv3Delivery, ImagesAbove4GiBAreRefusedWithoutTouchingTheRecord) {
  struct Case {
    uint32_t image_format;
    uint32_t width, height;
  };
  // Each product wraps to a small number in 32 bits (65536, 0, 8).
  const Case cases[] = {{KV_MONO8, 65537, 65536},
                        {KV_MONO16, 65536, 32768},
                        {KV_RGB64, 0x20000001, 1}};
  // 16 bytes are enough because the refusal must come before any source byte is read.
  const std::vector<uint8_t> source(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    state_->ImageFormat = c.image_format;
    img_.image_data = nullptr;
    img_.image_data_size = 0;
    EXPECT_EQ(Deliver(false, source, c.width, c.height), KV_MEMORY_ALLOCATION);
    EXPECT_EQ(img_.image_data, nullptr);
    EXPECT_EQ(img_.image_data_size, 0u);
    EXPECT_TRUE(Listed().empty());
  }
  // The largest size that fits in 32 bits is not refused for its size: a
  // caller's buffer that small is refused as too small instead.
  state_->ImageFormat = KV_MONO8;
  std::vector<uint8_t> own(16);
  img_.image_data = own.data();
  img_.image_data_size = static_cast<uint32_t>(own.size());
  // 65535 * 65537 is 4294967295, exactly the 32-bit maximum. Offering a 16-byte buffer of the
  // caller's own tests this limit without allocating 4 GiB: the size passes, the capacity does
  // not.
  EXPECT_EQ(Deliver(false, source, 65535, 65537), KV_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace test_kv3_image_delivery_test
