// Look-ups every image makes: a pixel format's description (a search over
// the table sorted by format, which must answer what the table's first row
// of that format says) and the ring's tail index.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/ImageBuffersChain.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "API/kvProc/kvProcCodes.h"
#include "platform/kv_log.h"

namespace test_buffer_lookups_test {
namespace {

// The first row of the table with this format, found the plain way.
const pixel_format_row_t* FirstRowOf(uint32_t format) {
  for (const pixel_format_row_t& row : PixelFormatTable) {
    if (row.format == format) return &row;
  }
  return nullptr;
}

TEST(PixelFormatLookup, EveryFormatOfTheTableAnswersItsFirstRow) {
  for (uint32_t i = 0; i < kPixelFormatCount; ++i) {
    const uint32_t format = PixelFormatTable[i].format;
    SCOPED_TRACE(testing::Message() << "row " << i << " format 0x" << std::hex << format);
    pixel_format_info_t info{};
    ASSERT_EQ(KVPR_OK, ImageBuffer::GetPixelInfoFromFormat(format, &info));
    const pixel_format_row_t* first = FirstRowOf(format);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0, std::memcmp(&first->info, &info, sizeof(info)));
    EXPECT_EQ(first->info.data_bits, ImageBuffer::GetBitsPerPixel(format));
  }
}

TEST(PixelFormatLookup, FormatsOutsideTheTableAreRefused) {
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_DISABLED;
  // Around the smallest and the largest id of the table, and ids between
  // two neighbouring rows.
  uint32_t smallest = UINT32_MAX;
  uint32_t largest = 0;
  for (const pixel_format_row_t& row : PixelFormatTable) {
    smallest = row.format < smallest ? row.format : smallest;
    largest = row.format > largest ? row.format : largest;
  }
  const uint32_t outside[] = {0u, smallest - 1u, largest + 1u, 0xFFFFFFFFu, 0x01080000u};
  for (uint32_t format : outside) {
    if (FirstRowOf(format) != nullptr) continue;
    SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << format);
    pixel_format_info_t info{};
    info.data_bits = 77;
    EXPECT_EQ(KVPR_UNKNOWN_DATA_FORMAT, ImageBuffer::GetPixelInfoFromFormat(format, &info));
    EXPECT_EQ(77u, info.data_bits);
  }
  TraceLevel = saved;
}

TEST(RingTailIndex, FollowsTheTailAcrossTheWrap) {
  ImageBuffer buffers[3];
  ImageBuffersChain ring;
  for (ImageBuffer& buffer : buffers) ASSERT_EQ(KVPR_OK, ring.AddBuffer(&buffer));
  // Head and tail go round a ring of three, one slot always free.
  const uint32_t expected[] = {0, 1, 2, 0, 1};
  for (uint32_t step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(KVPR_OK, ring.GoNextHead());
    ImageBuffer* tail = nullptr;
    ASSERT_EQ(KVPR_OK, ring.GetTail(&tail));
    EXPECT_EQ(expected[step], ring.GetTailIndex());
    EXPECT_EQ(&buffers[expected[step]], tail);
    ASSERT_EQ(KVPR_OK, ring.GoNextTail());
  }
}

}  // namespace
}  // namespace test_buffer_lookups_test
