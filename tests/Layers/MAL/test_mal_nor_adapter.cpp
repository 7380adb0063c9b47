// The NOR chip of the fake hardware kit behind a memory context's handler
// table, as later back-end tests use it.
#include <gtest/gtest.h>

#include <vector>

#include "Layers/MAL/MAL_Context.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/nor_flash_mal.h"

namespace {

TEST(MalNorAdapter, HandlersReachTheChipWithItsRules) {
  kvtest::NorFlash flash(0x40000, 0x10000);
  kvtest::NorMalContext ctx;
  kvtest::AttachNorFlash(&ctx, &flash, 0x20000, 0x10000);

  MAL_MemoryInfo info{};
  ASSERT_EQ(ctx.handlers.GetFlashInfo(&ctx, &info), GC_ERR_SUCCESS);
  EXPECT_EQ(info.flash_size_bytes, 0x40000u);
  EXPECT_EQ(info.sector_size_bytes, 0x10000u);
  EXPECT_EQ(info.data_area_offset, 0x20000u);
  EXPECT_EQ(info.data_area_size, 0x10000u);

  const std::vector<uint8_t> data = {1, 2, 3, 4};
  ASSERT_EQ(ctx.handlers.Flash_Write(&ctx, 0x10010, data.data(), data.size()), GC_ERR_SUCCESS);
  std::vector<uint8_t> back(4);
  ASSERT_EQ(ctx.handlers.Flash_Read(&ctx, 0x10010, back.data(), back.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(back, data);

  // A sector erase takes any address inside the sector.
  ASSERT_EQ(ctx.handlers.Flash_Sector_Erase(&ctx, 0x1FFFF), GC_ERR_SUCCESS);
  EXPECT_EQ(flash.At(0x10010), 0xFF);
  EXPECT_EQ(flash.erase_count(1), 1u);

  EXPECT_EQ(ctx.handlers.Flash_Read(&ctx, 0x3FFFF, back.data(), 2), GC_ERR_IO);
  flash.CutPowerAfter(0);
  EXPECT_EQ(ctx.handlers.Flash_Write(&ctx, 0, data.data(), 1), GC_ERR_IO);
  EXPECT_EQ(ctx.handlers.Flash_Sector_Erase(&ctx, 0), GC_ERR_IO);
  EXPECT_EQ(flash.violations(), 0u);
}

}  // namespace
