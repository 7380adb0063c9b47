// Image record: the empty record, bytes and bits per pixel, the buffer size
// in 32 bits, and deep copies that stay within the source's buffer and own
// what they allocate.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/wrapper/kvAPIplus_Image.h"
#include "tests/API/wrapper/wrapper_test_support.h"

namespace {

using wrappertest::CatchFrom;
using wrappertest::Thrown;

// An image with the given geometry and a buffer of the C heap of exactly
// bytes bytes (pattern 1, 2, 3, ...) that the image does not own.
struct SourceImage {
  SourceImage(uint32_t frm, uint32_t width, uint32_t height, uint32_t padding, uint32_t bytes)
      : pixels(static_cast<uint8_t*>(std::malloc(bytes))) {
    for (uint32_t i = 0; i < bytes; ++i) pixels[i] = static_cast<uint8_t>(i + 1);
    KV_IMG* record = image.GetKvImg();
    record->frm = frm;
    record->width = width;
    record->height = height;
    record->padding_x = padding;
    record->image_data = pixels;
    record->image_data_size = bytes;
  }
  ~SourceImage() { std::free(pixels); }
  uint8_t* pixels;
  kvAPIplus_Image image;
};

void SetGeometry(kvAPIplus_Image* image, uint32_t frm, uint32_t width, uint32_t height,
                 uint32_t padding) {
  image->GetKvImg()->frm = frm;
  image->GetKvImg()->width = width;
  image->GetKvImg()->height = height;
  image->GetKvImg()->padding_x = padding;
}

TEST(Image, NewRecordIsZeroButItsSizeWord) {
  kvAPIplus_Image image;
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.GetKvImg());
  uint32_t size_word = 0;
  std::memcpy(&size_word, bytes, sizeof(size_word));
  EXPECT_EQ(312u, size_word);
  for (size_t i = sizeof(size_word); i < sizeof(KV_IMG); ++i) ASSERT_EQ(0, bytes[i]) << i;
  EXPECT_FALSE(image.IsBufferOwned());
}

TEST(Image, BytesAndBitsPerPixelByFormat) {
  struct Case {
    uint32_t frm;
    int32_t bytes;
    int32_t bits;
  };
  const Case cases[] = {
      {KV_MONO8, 1, 8},       {KV_MONO16, 2, 16},       {KV_RGB24, 3, 24},
      {KV_RGB32, 4, 32},      {KV_RGB_PLANAR, 1, 8},    {KV_RAW8, 1, 8},
      {KV_RAW16, 2, 16},      {KV_RGB48, 6, 48},        {KV_RGB64, 8, 64},
      {KV_RGB16_PLANAR, 2, 16}, {KV_RAW8X2, 1, 8},      {KV_RAW8X4, 1, 8},
      {KV_RAW16X2, 2, 16},    {KV_RAW16X4, 2, 16},      {KV_RAW32, 4, 32},
      {KV_RAW32FLOAT, 4, 32}, {KV_RAW8X3, 1, 8},        {KV_RAW16X3, 2, 16},
  };
  for (const Case& c : cases) {
    kvAPIplus_Image image;
    image.GetKvImg()->frm = c.frm;
    EXPECT_EQ(c.bytes, image.GetBytesPerPixel()) << c.frm;
    EXPECT_EQ(c.bits, image.GetBitCount()) << c.frm;
  }
}

TEST(Image, FormatsWithoutSizeThrow108) {
  for (uint32_t frm : {uint32_t{KV_FRM_TRANSPORT_DATA}, 19u, 0xFFFFFFFFu}) {
    SourceImage source(frm, 4, 4, 0, 16);
    kvAPIplus_Image target;
    const struct {
      std::function<void()> call;
      const char* context;
    } calls[] = {
        {[&] { source.image.GetBytesPerPixel(); }, "GetBytesPerPixel"},
        {[&] { source.image.GetBitCount(); }, "GetBitCount"},
        {[&] { source.image.GetBufferSize(); }, "GetBytesPerPixel"},
        {[&] { source.image.CopyTo(&target); }, "GetBytesPerPixel"},
    };
    for (const auto& call : calls) {
      const Thrown thrown = CatchFrom(call.call);
      ASSERT_TRUE(thrown.thrown) << frm << " " << call.context;
      EXPECT_EQ(KV_NOT_SUPPORTED_DATA_FORMAT, thrown.code);
      EXPECT_EQ(std::string("Data format is not supported (kvAPIplus_Camera::") + call.context +
                    ")",
                thrown.description);
    }
    // The failed copy left the target as it was.
    EXPECT_EQ(nullptr, target.GetKvImg()->image_data);
    EXPECT_EQ(0u, target.GetKvImg()->frm);
    EXPECT_FALSE(target.IsBufferOwned());
  }
}

TEST(Image, BufferSizeCountsPaddingAsPixelsHalvedForTheTwo16BitFormats) {
  struct Case {
    uint32_t frm, width, height, padding;
    int32_t size;
  };
  const Case cases[] = {
      {KV_MONO16, 100, 10, 8, 2080},  // (100 + 4) x 10 x 2
      {KV_RAW16, 100, 10, 8, 2080},
      {KV_MONO8, 100, 10, 8, 1080},   // (100 + 8) x 10 x 1
      {KV_RGB24, 100, 10, 8, 3240},   // padding bytes taken as pixels
      {KV_RAW16X2, 100, 10, 8, 2160}, // not halved
      {KV_MONO16, 100, 10, 9, 2080},  // 9 >> 1 = 4
      {KV_RGB48, 0, 10, 0, 0},
      {KV_MONO8, 65535, 32768, 0, 65535 * 32768},
  };
  for (const Case& c : cases) {
    kvAPIplus_Image image;
    SetGeometry(&image, c.frm, c.width, c.height, c.padding);
    EXPECT_EQ(c.size, image.GetBufferSize()) << c.frm << " " << c.width << "x" << c.height;
  }
}

// A size beyond the signed 32-bit result is refused, never wrapped: a
// wrapped size made a copy of such an image hold nothing, without an error.
TEST(Image, ASizeBeyondTheResultsRangeIsRefusedNotWrapped) {
  struct Case {
    uint32_t frm, width, height, padding;
  };
  const Case cases[] = {
      {KV_MONO8, 65536, 65536, 0},           // 2^32, once 0
      {KV_MONO16, 65536, 32768, 0},          // 2^32, once 0
      {KV_MONO8, 65536, 32768, 0},           // 2^31, once negative
      {KV_RGB64, 0xFFFFFFFFu, 1, 2},         // the width plus padding wraps too
      {KV_MONO8, 65536, 65537, 0},           // once 65536
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frm) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    kvAPIplus_Image image;
    SetGeometry(&image, c.frm, c.width, c.height, c.padding);
    const Thrown size = CatchFrom([&] { image.GetBufferSize(); });
    ASSERT_TRUE(size.thrown);
    EXPECT_EQ(KV_MEMORY_ALLOCATION, size.code);
    kvAPIplus_Image target;
    const Thrown copy = CatchFrom([&] { image.CopyTo(&target); });
    ASSERT_TRUE(copy.thrown);
    EXPECT_EQ(KV_MEMORY_ALLOCATION, copy.code);
    EXPECT_EQ(nullptr, target.GetKvImg()->image_data);
  }
}

TEST(Image, CopyToMakesAnIndependentOwnedCopy) {
  SourceImage source(KV_MONO8, 4, 3, 0, 12);
  source.image.GetKvImg()->frame_number = 77;
  source.image.GetKvImg()->extra_word_2 = 0xABCD;
  kvAPIplus_Image target;
  source.image.CopyTo(&target);

  const KV_IMG* copy = target.GetKvImg();
  ASSERT_NE(nullptr, copy->image_data);
  EXPECT_NE(source.image.GetKvImg()->image_data, copy->image_data);
  EXPECT_TRUE(target.IsBufferOwned());
  EXPECT_FALSE(source.image.IsBufferOwned());
  EXPECT_EQ(0, std::memcmp(source.pixels, copy->image_data, 12));
  EXPECT_EQ(12u, copy->image_data_size);
  EXPECT_EQ(312u, copy->size);
  EXPECT_EQ(77u, copy->frame_number);
  EXPECT_EQ(0xABCDu, copy->extra_word_2);

  std::memset(source.pixels, 0xEE, 12);
  const auto* copied = static_cast<const uint8_t*>(copy->image_data);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(i + 1, copied[i]);
}

TEST(Image, CopyToReadsNoMoreThanTheSourceBufferWhenPaddingExceedsIt) {
  // RGB24, 4 x 2 pixels, 4 bytes of padding per line: the buffer holds
  // (4 x 3 + 4) x 2 = 32 bytes, while the size rule counts the padding as
  // pixels: (4 + 4) x 2 x 3 = 48.
  SourceImage source(KV_RGB24, 4, 2, 4, 32);
  ASSERT_EQ(48, source.image.GetBufferSize());
  kvAPIplus_Image target;
  source.image.CopyTo(&target);
  const auto* copied = static_cast<const uint8_t*>(target.GetKvImg()->image_data);
  EXPECT_EQ(32u, target.GetKvImg()->image_data_size);
  EXPECT_EQ(0, std::memcmp(source.pixels, copied, 32));
  for (int i = 32; i < 48; ++i) EXPECT_EQ(0, copied[i]) << i;

  // A source without buffer gives a zeroed one.
  kvAPIplus_Image empty;
  SetGeometry(&empty, KV_MONO8, 4, 2, 0);
  kvAPIplus_Image from_empty;
  empty.CopyTo(&from_empty);
  ASSERT_NE(nullptr, from_empty.GetKvImg()->image_data);
  EXPECT_EQ(0u, from_empty.GetKvImg()->image_data_size);
  EXPECT_EQ(std::vector<uint8_t>(8, 0),
            std::vector<uint8_t>(static_cast<uint8_t*>(from_empty.GetKvImg()->image_data),
                                 static_cast<uint8_t*>(from_empty.GetKvImg()->image_data) + 8));
}

TEST(Image, CopyToAgainFreesTheBufferTheTargetOwned) {
  SourceImage first(KV_MONO8, 64, 64, 0, 64 * 64);
  SourceImage second(KV_MONO16, 8, 8, 0, 128);
  {
    kvAPIplus_Image target;
    first.image.CopyTo(&target);
    second.image.CopyTo(&target);
    EXPECT_TRUE(target.IsBufferOwned());
    EXPECT_EQ(128u, target.GetKvImg()->image_data_size);
    EXPECT_EQ(0, std::memcmp(second.pixels, target.GetKvImg()->image_data, 128));
    // The first copy's 4096 bytes are gone already, not only at the end.
    EXPECT_FALSE(wrappertest::LeaksNow());
  }
  EXPECT_FALSE(wrappertest::LeaksNow());
}

TEST(Image, CopyToItselfOrToNothing) {
  SourceImage source(KV_MONO8, 4, 2, 0, 8);
  source.image.CopyTo(&source.image);
  EXPECT_EQ(source.pixels, source.image.GetKvImg()->image_data);
  EXPECT_FALSE(source.image.IsBufferOwned());

  const Thrown thrown = CatchFrom([&] { source.image.CopyTo(nullptr); });
  EXPECT_EQ(KV_INVALID_ARG, thrown.code);
  EXPECT_EQ("Invalid arguments supplied (kvAPIplus_Camera::CopyTo)", thrown.description);
}

TEST(Image, ImageThatDoesNotOwnItsBufferLeavesItToTheOwner) {
  std::vector<uint8_t> pixels(16, 5);
  {
    kvAPIplus_Image image;
    SetGeometry(&image, KV_MONO8, 4, 4, 0);
    image.GetKvImg()->image_data = pixels.data();
    image.GetKvImg()->image_data_size = 16;
  }
  // Freeing a vector's storage would have been reported by the sanitizer.
  EXPECT_EQ(std::vector<uint8_t>(16, 5), pixels);
}

}  // namespace
