// The image buffer: construction, format and dimensions with their checks,
// frame information, sizes, pixel addresses, allocation and the buffer
// mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace buffer_image_buffer_test {

namespace {

using namespace kvtest::pixel_formats;

// Builds a record without margins, where the active size equals the total and the sum check
// passes. It also serves as the expected result of SetDimensionsSimple, so the remaining fields
// must be zero.
ImageBufferDimensions Simple(int32_t width, int32_t height, int32_t padding = 0) {
  ImageBufferDimensions d{};
  d.ActiveAreaWidth = d.TotalWidth = width;
  d.ActiveAreaHeight = d.TotalHeight = height;
  d.LinePadding = padding;
  return d;
}

// ---- construction ----

TEST(ImageBufferState, ConstructionDefaults) {
  ImageBuffer b;
  EXPECT_EQ(b.state, ImageBuffer::kStateNoData);
  EXPECT_EQ(b.allocated, 0);
  const ImageBufferDimensions zero{};
  // The byte comparison covers the whole record at once, so a margin or layout code that starts
  // out non-zero is caught without naming it.
  EXPECT_EQ(std::memcmp(&b.dimensions, &zero, sizeof(zero)), 0);
  EXPECT_EQ(b.secondary.DownsamplingX, 1.0f);
  EXPECT_EQ(b.secondary.DownsamplingY, 1.0f);
  // The two downsampling factors start at 1, as a zero factor is refused by SetSecondaryDataInfo.
  // They are cleared in a copy so that the rest of the record can be compared with an all-zero
  // one.
  SecondaryDataInfo rest = b.secondary;
  rest.DownsamplingX = rest.DownsamplingY = 0.0f;
  const SecondaryDataInfo no_info{};
  EXPECT_EQ(std::memcmp(&rest, &no_info, sizeof(rest)), 0);
  EXPECT_EQ(b.pixel_format, kMono8);
  EXPECT_EQ(b.bytes_per_pixel, 0u);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.external_output, nullptr);
  EXPECT_EQ(b.data_offset, 0u);
  EXPECT_EQ(b.allocated_size, 0u);
  // The mutex exists from construction on, so a buffer can be locked before it has a format or
  // memory.
  EXPECT_NE(b.mutex, nullptr);
  EXPECT_EQ(b.gain_ratio, 1.0f);
  EXPECT_EQ(b.saturation, 0.0);
  EXPECT_EQ(b.black_level, 0u);
  EXPECT_EQ(b.frame_count, 0u);
  EXPECT_EQ(b.multi_frame, 0);
}

// Bytes per pixel stay 0 until SetFormat runs, so nothing can be reserved.
TEST(ImageBufferState, NewBufferHasNoSizeUntilItsFormatIsSet) {
  ImageBuffer b;
  b.SetDimensionsSimple(640, 480, 0);
  // The size is a product with bytes per pixel as a factor, so 0 bytes make it 0 whatever the
  // dimensions are.
  EXPECT_EQ(b.GetBufferSize(), 0u);
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(4, [&] { result = b.Allocate(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  // The message ends with a source line number, so the pattern accepts any digits there and fixes
  // the rest of the text.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("kvAPI: Fatal error: value \\(GetBufferSize\\(\\)\\) is zero "
                      "in:\\.\\./API/kvProc/buffers/ImageBuffer:[0-9]+\n")))
      << log;
  EXPECT_EQ(b.allocated, 0);
  EXPECT_EQ(b.data, nullptr);

  EXPECT_EQ(b.SetFormat(kMono8), KVPR_OK);
  EXPECT_EQ(b.bytes_per_pixel, 1u);
  // The reserved width is 64 pixels more than the image: (640 + 64) x 480 x 1 = 337920.
  EXPECT_EQ(b.GetBufferSize(), 337920u);
  EXPECT_EQ(b.Allocate(), KVPR_OK);
}

// ---- format ----

TEST(ImageBufferFormat, SetFormatTakesBytesPerPixelFromTheTable) {
  ImageBuffer b;
  // One buffer goes through every row of the table, so a value left over from the previous format
  // shows up as a mismatch wherever two neighbouring rows differ.
  for (const pixel_format_row_t& row : PixelFormatTable) {
    EXPECT_EQ(b.SetFormat(row.format), KVPR_OK);
    EXPECT_EQ(b.pixel_format, row.format);
    EXPECT_EQ(b.bytes_per_pixel, row.info.bytes_per_pixel) << std::hex << row.format;
    EXPECT_EQ(b.GetPixelBits(), row.info.data_bits) << std::hex << row.format;
  }
}

// SetFormat returns KVPR_OK even for a format it does not know, and stores the code. Bytes per
// pixel stay at the 8 of the earlier format, while the pixel bits are looked up from the code and
// come back as 0. A caller cannot tell from the result alone that the format was unknown.
TEST(ImageBufferFormat, UnknownFormatKeepsTheOldBytesPerPixel) {
  ImageBuffer b;
  b.SetFormat(kBGRa16);
  int32_t result = -1;
  const std::string log = kvtest::LoggedAt(4, [&] { result = b.SetFormat(kUnknownFormat); });
  EXPECT_EQ(result, KVPR_OK);
  EXPECT_EQ(b.pixel_format, kUnknownFormat);
  EXPECT_EQ(b.bytes_per_pixel, 8u);
  EXPECT_EQ(log,
            "kvAPI: ERROR: ImageBuffer::GetPixelInfoFromFormat - invalid format x12345678\n"
            "kvAPI: ERROR: ImageBuffer::GetBytesPerPixelFromPixelFormat - invalid format "
            "x12345678\n");
  uint32_t bits = 1;
  kvtest::LoggedAt(4, [&] { bits = b.GetPixelBits(); });
  EXPECT_EQ(bits, 0u);
}

// ---- dimensions ----

TEST(ImageBufferDimensionsTest, SimpleDimensionsFillActiveAndTotal) {
  ImageBuffer b;
  // These two fields are set beforehand to show that SetDimensionsSimple replaces the whole
  // record; a leftover 5 or 3 would fail the comparison below.
  b.dimensions.Area0Left = 5;
  b.dimensions.ReadoutLayout = 3;
  EXPECT_EQ(b.SetDimensionsSimple(320, 200, 16), KVPR_OK);
  ImageBufferDimensions out{};
  ASSERT_EQ(b.GetDimensions(&out), KVPR_OK);
  const ImageBufferDimensions expected = Simple(320, 200, 16);
  EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0);
  EXPECT_EQ(b.GetDimensions(nullptr), KVPR_INVALID_ARG);
}

// A zero active size means the whole image. The filled-in size is also written back to the
// caller's record, which is why d itself is checked and why the function takes a pointer it can
// write through.
TEST(ImageBufferDimensionsTest, ZeroActiveSizeIsTakenFromTheTotal) {
  ImageBuffer b;
  ImageBufferDimensions d{};
  d.TotalWidth = 640;
  d.TotalHeight = 480;
  ASSERT_EQ(b.SetDimensions(&d), KVPR_OK);
  EXPECT_EQ(d.ActiveAreaWidth, 640);
  EXPECT_EQ(d.ActiveAreaHeight, 480);
  EXPECT_EQ(b.dimensions.ActiveAreaWidth, 640);
  EXPECT_EQ(b.dimensions.ActiveAreaHeight, 480);
}

TEST(ImageBufferDimensionsTest, MarginsAroundTheActiveAreaAreStoredWhole) {
  ImageBuffer b;
  ImageBufferDimensions d{};
  // The parts must add up to the totals: 8 + 4 + 1000 + 12 = 1024 across and 2 + 500 + 10 = 512
  // down. The line padding of 64 stays outside the sum.
  d.Area0Left = 8;
  d.Area3Left = 4;
  d.ActiveAreaWidth = 1000;
  d.Area1Right = 12;
  d.TotalWidth = 1024;
  d.Area5Top = 2;
  d.ActiveAreaHeight = 500;
  d.Area0Bottom = 10;
  d.TotalHeight = 512;
  d.ReadoutLayout = -3;  // a code, not checked
  d.LinePadding = 64;
  ASSERT_EQ(b.SetDimensions(&d), KVPR_OK);
  EXPECT_EQ(std::memcmp(&b.dimensions, &d, sizeof(d)), 0);
}

// Every refusal: its code, its message, and the buffer left as it was.
TEST(ImageBufferDimensionsTest, InconsistentRecordsAreRefused) {
  // Each edit turns a valid 640 by 480 record into one that breaks a rule. The message is the
  // exact text expected after the common log prefix.
  struct Case {
    const char* what;
    void (*edit)(ImageBufferDimensions&);
    const char* message;
  };
  const Case cases[] = {
      {"both heights zero",
       [](ImageBufferDimensions& d) { d.ActiveAreaHeight = d.TotalHeight = 0; },
       "ERROR: ImageBuffer::SetDimensions error: ActiveAreaHeight and TotalHeight are zero\n"},
      {"both widths zero", [](ImageBufferDimensions& d) { d.ActiveAreaWidth = d.TotalWidth = 0; },
       "ERROR: ImageBuffer::SetDimensions error: ActiveAreaWidth and TotalWidth are zero\n"},
      {"all four zero, height first",
       [](ImageBufferDimensions& d) {
         // When both directions are wrong only one message appears, and the heights are looked at
         // first.
         d.ActiveAreaWidth = d.TotalWidth = d.ActiveAreaHeight = d.TotalHeight = 0;
       },
       "ERROR: ImageBuffer::SetDimensions error: ActiveAreaHeight and TotalHeight are zero\n"},
      {"left margins without room",
       [](ImageBufferDimensions& d) {
         // The active width still fills the total, so 5 + 3 + 640 = 648 no longer matches 640.
         d.Area0Left = 5;
         d.Area4Left = 3;
       },
       "ERROR: ImageBuffer::SetDimensions error: Sum of widths is not equal to total 640\n"},
      {"bottom margin without room", [](ImageBufferDimensions& d) { d.Area2Bottom = 1; },
       "ERROR: ImageBuffer::SetDimensions error: Sum of heights is not equal to total 480\n"},
      {"negative margin balanced by the active width",
       [](ImageBufferDimensions& d) {
         // Here -10 + 650 = 640, so the sum is right and only the sign check can refuse the
         // record.
         d.Area1Right = -10;
         d.ActiveAreaWidth = 650;
       },
       "ERROR: ImageBuffer::SetDimensions error: Area1Right is negative -10\n"},
      {"negative active height", [](ImageBufferDimensions& d) { d.ActiveAreaHeight = -1; },
       "ERROR: ImageBuffer::SetDimensions error: ActiveAreaHeight is negative -1\n"},
      {"negative totals",
       [](ImageBufferDimensions& d) {
         // A zero active width would be filled from the total, which is itself negative. The
         // message must name TotalWidth, the field the caller got wrong.
         d.ActiveAreaWidth = 0;
         d.TotalWidth = -640;
       },
       "ERROR: ImageBuffer::SetDimensions error: TotalWidth is negative -640\n"},
      {"negative padding", [](ImageBufferDimensions& d) { d.LinePadding = -4; },
       "ERROR: ImageBuffer::SetDimensions error: LinePadding is negative -4\n"},
      // 0x7FFFFFFF + 0x7FFFFFFF + 642 wraps to 640 in 32 bits.
      {"widths summing past 32 bits",
       [](ImageBufferDimensions& d) {
         // Added in 64 bits the widths give 4294967936, the number in the message. A 32-bit sum
         // would match the total of 640 and let two huge margins through.
         d.Area0Left = 0x7FFFFFFF;
         d.Area1Left = 0x7FFFFFFF;
         d.ActiveAreaWidth = 642;
       },
       "ERROR: ImageBuffer::SetDimensions error: Sum of widths exceeds 32 bits 4294967936\n"},
      {"heights summing past 32 bits",
       [](ImageBufferDimensions& d) {
         // The same trap for the rows: 2147483647 + 2147483647 + 482 = 4294967776, which wraps to
         // 480, the total height.
         d.Area0Top = 0x7FFFFFFF;
         d.Area5Bottom = 0x7FFFFFFF;
         d.ActiveAreaHeight = 482;
       },
       "ERROR: ImageBuffer::SetDimensions error: Sum of heights exceeds 32 bits 4294967776\n"},
  };
  for (const Case& c : cases) {
    ImageBuffer b;
    // The buffer starts with a size and padding unlike those of the refused record, so even a
    // partly stored record would show in the comparison.
    b.SetDimensionsSimple(100, 50, 4);
    const ImageBufferDimensions before = b.dimensions;
    ImageBufferDimensions d = Simple(640, 480);
    c.edit(d);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = b.SetDimensions(&d); });
    EXPECT_EQ(result, KVPR_INVALID_ARG) << c.what;
    EXPECT_EQ(log, std::string("kvAPI: ") + c.message) << c.what;
    EXPECT_EQ(std::memcmp(&b.dimensions, &before, sizeof(before)), 0) << c.what;
  }

  ImageBuffer b;
  int32_t result = 0;
  // A null record is refused without a message, unlike the faulty records above.
  const std::string log = kvtest::LoggedAt(4, [&] { result = b.SetDimensions(nullptr); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_EQ(log, "");
}

// ---- frame information ----

TEST(ImageBufferSecondary, RecordIsCopiedWholeAndDownsamplingMustNotBeZero) {
  ImageBuffer b;
  // The fields get distinct non-zero values so that one left out of the copy, or stored in the
  // wrong place, fails the byte comparison in the round trip.
  SecondaryDataInfo info{};
  info.DownsamplingX = 2.0f;
  info.DownsamplingY = 4.0f;
  info.AbsoluteOffsetX = 16;
  info.AbsoluteOffsetY = 8;
  info.frame_word = 7;
  info.value = 1.5;
  info.value_valid = 1;
  info.timestamp_ns = 123456789012ull;
  info.transport_saturation = 4095;
  info.reserved_value = -2.5;
  ASSERT_EQ(b.SetSecondaryDataInfo(&info), KVPR_OK);
  SecondaryDataInfo out{};
  ASSERT_EQ(b.GetSecondaryDataInfo(&out), KVPR_OK);
  EXPECT_EQ(std::memcmp(&out, &info, sizeof(out)), 0);

  // Either factor being zero is enough for a refusal, so the first pass clears X and the second
  // clears Y while the other stays valid.
  for (int axis = 0; axis < 2; ++axis) {
    SecondaryDataInfo zero = info;
    (axis == 0 ? zero.DownsamplingX : zero.DownsamplingY) = 0.0f;
    // The changed offset would reveal a record stored before its check; the buffer must still hold
    // the earlier 16.
    zero.AbsoluteOffsetX = 99;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = b.SetSecondaryDataInfo(&zero); });
    EXPECT_EQ(result, KVPR_INVALID_ARG);
    EXPECT_EQ(log,
              "kvAPI: ERROR: ImageBuffer::SetSecondaryDataInfo error: Downsampling can't be "
              "zero\n");
    EXPECT_EQ(b.secondary.AbsoluteOffsetX, 16u);
  }
  EXPECT_EQ(b.SetSecondaryDataInfo(nullptr), KVPR_INVALID_ARG);
  EXPECT_EQ(b.GetSecondaryDataInfo(nullptr), KVPR_INVALID_ARG);
}

// ---- sizes ----

TEST(ImageBufferSizes, SlackRuleAndImageSize) {
  // The buffer column is the size to reserve and the image column is the size of the pixels with
  // their line padding. The reserved size is the larger of the image and a slack size, (width +
  // 64) x height x bytes per pixel, or bits / 8 for packed formats. For kMono12p that is 704 x 480
  // x 12 / 8 = 506880. Padding counts in bytes and only in the image: kRGB8 gives 10 x (300 + 20)
  // = 3200, against a slack size of 164 x 10 x 3 = 4920.
  struct Case {
    uint32_t format;
    uint32_t bytes_per_pixel;
    int32_t width, height, padding;
    uint64_t buffer;
    uint64_t image;
  };
  const Case cases[] = {
      {kMono8, 1, 640, 480, 0, 337920, 307200},
      {kMono12p, 0, 640, 480, 0, 506880, 460800},
      // Packed with padding: H x padding + W x H x bits / 8.
      {kMono12p, 0, 640, 480, 32, 506880, 460800 + 480 * 32},
      {kRGB8, 3, 100, 10, 20, 4920, 3200},
      // An unknown format takes the unpacked rule with the given bytes.
      {kUnknownFormat, 2, 100, 10, 0, 3280, 2000},
      // Padding of more than 64 pixels' worth: the image decides.
      {kMono8, 1, 640, 480, 4096, 480 * (640 + 4096), 480 * (640 + 4096)},
      {kMono12p, 0, 640, 480, 4096, 480 * 4096 + 460800, 480 * 4096 + 460800},
  };
  for (const Case& c : cases) {
    ImageBuffer b;
    b.SetDimensionsSimple(c.width, c.height, c.padding);
    // The fields are written directly so that each case decides its own bytes per pixel. SetFormat
    // would leave them unchanged for the unknown format.
    b.pixel_format = c.format;
    b.bytes_per_pixel = c.bytes_per_pixel;
    // The sizes are checked inside the capture because looking up the unknown format writes error
    // messages.
    kvtest::LoggedAt(5, [&] {
      // The static calculation and the member function must agree for a single frame, as the first
      // gets by argument what the second takes from the buffer.
      EXPECT_EQ(ImageBuffer::CalculateBufferSize(b.dimensions, c.format, c.bytes_per_pixel),
                c.buffer)
          << std::hex << c.format << std::dec << " padding " << c.padding;
      EXPECT_EQ(b.GetBufferSize(), c.buffer) << std::hex << c.format;
      EXPECT_EQ(b.GetImageSize(), c.image) << std::hex << c.format;
    });
  }
}

// Four frames need 4 x 460800 = 1843200 bytes, more than the slack size of 506880 for one frame,
// so the buffer size becomes the image size. Both the frame count and the multi_frame flag are
// needed for frames to be counted.
TEST(ImageBufferSizes, FramesMultiplyTheImageAndTheBufferFollows) {
  ImageBuffer b;
  b.SetDimensionsSimple(640, 480, 0);
  b.SetFormat(kMono12p);
  b.frame_count = 4;
  EXPECT_EQ(b.GetImageSize(), 460800u);  // frame_count alone counts nothing
  b.multi_frame = 1;
  EXPECT_EQ(b.GetImageSize(), 4u * 460800u);
  EXPECT_EQ(b.GetBufferSize(), 4u * 460800u);
}

// The image takes 2 to the power 35 bytes, which would come out as 0 in 32-bit arithmetic, so each
// product has to be widened before it is multiplied.
TEST(ImageBufferSizes, SizesBeyondThirtyTwoBitsAreComputedInSixtyFour) {
  ImageBuffer b;
  b.SetDimensionsSimple(65536, 65536, 0);
  b.SetFormat(kBGRa16);
  EXPECT_EQ(b.GetImageSize(), 65536ull * 65536ull * 8ull);
  EXPECT_EQ(b.GetBufferSize(), (65536ull + 64ull) * 65536ull * 8ull);
  EXPECT_EQ(ImageBuffer::CalculateBufferSize(b.dimensions, kBGRa16, 8),
            (65536ull + 64ull) * 65536ull * 8ull);
}

// ---- pixel addresses ----

TEST(ImageBufferAddress, AddressFollowsOffsetPitchAndBounds) {
  ImageBuffer b;
  b.SetDimensionsSimple(100, 50, 12);
  b.SetFormat(0x01100007);  // Mono16
  ASSERT_EQ(b.Allocate(), KVPR_OK);
  // The offset is set to a small non-zero value to show that each address starts from the first
  // pixel and not from the start of the memory.
  b.data_offset = 6;
  // Padding is added in bytes after the pixels of a line, so the pitch is 212. Pixel (3, 2) then
  // lies at 6 + 6 + 424 = 436.
  const int32_t pitch = 100 * 2 + 12;
  // Both upper bounds are inclusive: x may equal the width and y the height, which gives the
  // address just past a line or past the last line. Such an address can mark an end but does not
  // name a pixel. Negative coordinates are refused down to the smallest integer.
  struct Case {
    int32_t x, y;
    int32_t result;
    int64_t offset;
  };
  const Case cases[] = {
      {0, 0, KVPR_OK, 6},
      {3, 2, KVPR_OK, 6 + 3 * 2 + 2 * pitch},
      {100, 0, KVPR_OK, 6 + 200},  // x equal to the total width
      {0, 50, KVPR_OK, 6 + 50 * pitch},
      {101, 0, KVPR_INVALID_ARG, 0},
      {0, 51, KVPR_INVALID_ARG, 0},
      {-1, 0, KVPR_INVALID_ARG, 0},
      {0, -1, KVPR_INVALID_ARG, 0},
      {INT32_MIN, INT32_MIN, KVPR_INVALID_ARG, 0},
  };
  for (const Case& c : cases) {
    // The pointer is reset for every case, so an address from the previous one cannot pass for
    // this one, and a refused call must leave it null.
    uint8_t* address = nullptr;
    EXPECT_EQ(b.GetPixelAddress(c.x, c.y, &address), c.result) << c.x << "," << c.y;
    if (c.result == KVPR_OK) {
      EXPECT_EQ(address, b.data + c.offset) << c.x << "," << c.y;
    } else {
      EXPECT_EQ(address, nullptr) << c.x << "," << c.y;
    }
  }
  EXPECT_EQ(b.GetPixelAddress(0, 0, nullptr), KVPR_INVALID_ARG);
}

// ---- allocation ----

// Every byte of the image, written from its first pixel on, lies inside the
// allocation (AddressSanitizer reports any byte past it).
TEST(ImageBufferAllocation, TheWholeImageFitsTheAllocation) {
  // The cases mix large padding, packed and wide pixels and several frames, where the slack alone
  // may not cover the image. A frame count of 0 leaves the buffer in its single-frame state.
  struct Case {
    uint32_t format;
    int32_t width, height, padding;
    uint32_t frames;
  };
  const Case cases[] = {
      {kMono8, 640, 480, 4096, 0}, {kMono12p, 640, 480, 4096, 0}, {kBGRa16, 33, 7, 4096, 0},
      {kMono8, 64, 16, 0, 0},      {kMono12p, 640, 480, 0, 3},    {kRGB8, 100, 20, 4096, 2},
  };
  for (const Case& c : cases) {
    ImageBuffer b;
    b.SetDimensionsSimple(c.width, c.height, c.padding);
    b.SetFormat(c.format);
    // The frame settings must be in place before Allocate, which takes the size from them.
    if (c.frames != 0) {
      b.multi_frame = 1;
      b.frame_count = c.frames;
    }
    ASSERT_EQ(b.Allocate(), KVPR_OK);
    ASSERT_GE(b.allocated_size, b.GetImageSize());
    // Writing starts at the data offset, as the image does, and covers its full size with padding
    // and all frames.
    std::memset(b.data + b.data_offset, 0x5A, b.GetImageSize());
    // The last pixel of the last line is addressable and written.
    uint8_t* last = nullptr;
    // With 0 bytes per pixel there is no whole pixel to address, so those cases rely on the fill
    // above.
    if (b.bytes_per_pixel != 0) {
      ASSERT_EQ(b.GetPixelAddress(c.width - 1, c.height - 1, &last), KVPR_OK);
      std::memset(last, 0xA5, b.bytes_per_pixel);
    }
  }
}

TEST(ImageBufferAllocation, AllocateReservesAlignedMemoryOnce) {
  ImageBuffer b;
  b.SetDimensionsSimple(640, 480, 0);
  b.SetFormat(kMono8);
  // An offset chosen before allocation must survive it, as the check further down confirms.
  b.data_offset = 16;
  ASSERT_EQ(b.Allocate(), KVPR_OK);
  EXPECT_NE(b.data, nullptr);
  // The memory must start on a 32-byte boundary, which plain malloc does not promise.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % 32, 0u);
  EXPECT_EQ(b.allocated_size, 337920u);
  EXPECT_EQ(b.allocated, 1);
  EXPECT_EQ(b.state, ImageBuffer::kStateFree);
  EXPECT_EQ(b.data_offset, 16u);

  // The second call has to be refused with the pointer unchanged; replacing it would lose the only
  // reference to the first block.
  uint8_t* const data = b.data;
  int32_t result = 0;
  std::string log = kvtest::LoggedAt(4, [&] { result = b.Allocate(); });
  EXPECT_EQ(result, KVPR_NOT_SUPPORTED);
  EXPECT_EQ(log, "kvAPI: ERROR: ImageBuffer::Allocate - already allocated\n");
  EXPECT_EQ(b.data, data);

  // Deallocate does not require the free state: a filled buffer can be released too, and ends up
  // as one that was never allocated.
  b.SetStatus(ImageBuffer::kStateFilled);
  EXPECT_EQ(b.Deallocate(), KVPR_OK);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.allocated, 0);
  EXPECT_EQ(b.allocated_size, 0u);
  EXPECT_EQ(b.state, ImageBuffer::kStateNoData);

  log = kvtest::LoggedAt(4, [&] { result = b.Deallocate(); });
  EXPECT_EQ(result, KVPR_NOT_SUPPORTED);
  EXPECT_EQ(log, "kvAPI: ERROR: ImageBuffer::Deallocate - not allocated\n");
}

// The flag claims memory while the pointer is null. Deallocate logs this but still returns KVPR_OK
// and resets flag, size and state, whereas a buffer with the flag clear gets KVPR_NOT_SUPPORTED.
// The buffer is therefore usable again afterwards.
TEST(ImageBufferAllocation, DeallocateWithoutMemoryStillResetsTheBuffer) {
  ImageBuffer b;
  b.allocated = 1;
  b.allocated_size = 100;
  b.state = ImageBuffer::kStateFilled;
  int32_t result = -1;
  const std::string log = kvtest::LoggedAt(4, [&] { result = b.Deallocate(); });
  EXPECT_EQ(result, KVPR_OK);
  EXPECT_EQ(log, "kvAPI: ERROR: ImageBuffer::Deallocate - already deallocated\n");
  EXPECT_EQ(b.allocated, 0);
  EXPECT_EQ(b.allocated_size, 0u);
  EXPECT_EQ(b.state, ImageBuffer::kStateNoData);
}

// The allocation size is a 32-bit word: anything larger is refused before
// any memory is asked for.
TEST(ImageBufferAllocation, SizesAboveThirtyTwoBitsAreRefused) {
  // The reserved size is (65536 + 64) x 65536 x 8 = 34393292800 bytes, the number in the message.
  // After the refusal the buffer must look untouched.
  ImageBuffer b;
  b.SetDimensionsSimple(65536, 65536, 0);
  b.SetFormat(kBGRa16);
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(4, [&] { result = b.Allocate(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_EQ(log, "kvAPI: ERROR: ImageBuffer::Allocate - buffer size 34393292800 exceeds 32 bits\n");
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.allocated, 0);
  EXPECT_EQ(b.allocated_size, 0u);
  EXPECT_EQ(b.state, ImageBuffer::kStateNoData);

  // Padding alone can push the image past 32 bits as well.
  ImageBuffer padded;
  // The padding makes 65536 x 65536 = 4294967296 bytes, exactly one more than 32 bits can hold,
  // and the pixels add 1048576. Cut to 32 bits the image would seem to need only 1048576 bytes,
  // less than the slack size of 5242880, so the check has to be made on the 64-bit value.
  padded.SetDimensionsSimple(16, 65536, 0x10000);
  padded.SetFormat(kMono8);
  kvtest::LoggedAt(4, [&] { result = padded.Allocate(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_EQ(padded.data, nullptr);
}

// ---- the buffer mutex ----

TEST(ImageBufferLock, TheMutexIsRecursiveAndHoldsOtherThreadsBack) {
  ImageBuffer b;
  b.SetDimensionsSimple(64, 8, 0);
  b.SetFormat(kMono8);
  b.Lock();
  // The holder may take it again through the buffer's own calls.
  EXPECT_EQ(b.Allocate(), KVPR_OK);
  // This sets the state the other thread must not be able to change while the lock is held.
  EXPECT_EQ(b.SetStatus(ImageBuffer::kStateFilled), KVPR_OK);

  // The flag is read here while the other thread may be writing it, so it has to be atomic.
  std::atomic<bool> done{false};
  // SetStatus takes the buffer mutex itself, so the thread waits inside the call and sets the flag
  // only after getting through.
  std::thread other([&] {
    b.SetStatus(ImageBuffer::kStateProcessing);
    done = true;
  });
  // The pause gives the other thread time to start and reach the mutex before the flag is looked
  // at.
  Sleep(20);
  EXPECT_FALSE(done.load());  // cannot finish while the lock is held
  // A nested lock by the same thread must not block. It also raises the hold count, so the mutex
  // stays taken until Unlock has been called once for each Lock.
  b.Lock();
  EXPECT_EQ(b.state, ImageBuffer::kStateFilled);
  b.Unlock();
  b.Unlock();
  // The join has to follow the last Unlock, or this thread would wait for one that is waiting for
  // its mutex. It also guarantees that the new state is written before it is read below.
  other.join();
  EXPECT_EQ(b.state, ImageBuffer::kStateProcessing);
}

}  // namespace

}  // namespace buffer_image_buffer_test
