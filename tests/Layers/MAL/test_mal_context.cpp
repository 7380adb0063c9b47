/*
 * Checks the set-up of a memory context: geometry goes in, a fill function writes the handler
 * table, and an Initialize handler, if there is one, runs last. Fake fill functions and handlers
 * record the order of their calls in file-level variables, which the MalSetup fixture connects to
 * its own list before each test. Other tests call the geometry lookup, the shared flash-info
 * routine and the real back ends' write slots directly, the latter two also for their refusals and
 * fatal log lines. The last test exercises the in-memory flash fake itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Layers/MAL/MAL_Context.h"
#include "Layers/MAL/MAL_Geometry.h"
#include "Layers/MAL/MAL_USB.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "platform/kv_log.h"
#include "tests/Layers/MAL/ram_flash_fake.h"
#include "tests/support/log_capture.h"

namespace {

// Compares field by field, so a field added to MAL_MemoryInfo must be added here too, or a
// difference in it would pass unnoticed.
bool SameInfo(const MAL_MemoryInfo& a, const MAL_MemoryInfo& b) {
  return a.data_area_offset == b.data_area_offset && a.data_area_size == b.data_area_size &&
         a.flash_size_bytes == b.flash_size_bytes && a.sector_size_bytes == b.sector_size_bytes;
}

// The three models share one data area and differ in flash size. Model 3 also has larger sectors:
// its 0x10000-byte data area fills only a quarter of one 0x40000-byte sector, so erasing that
// sector reaches past the data area.
TEST(MalGeometry, PcieFlashModelsGiveTheirGeometry) {
  struct Case {
    uint32_t model;
    MAL_MemoryInfo expected;
  } cases[] = {
      {1, {0x800000, 0x10000, 0x1000000, 0x10000}},
      {2, {0x800000, 0x10000, 0x2000000, 0x10000}},
      {3, {0x800000, 0x10000, 0x4000000, 0x40000}},
  };
  for (const Case& c : cases) {
    MAL_MemoryInfo info{};
    EXPECT_EQ(MAL_GetPcieFlashGeometry(c.model, &info), GC_ERR_SUCCESS) << c.model;
    EXPECT_TRUE(SameInfo(info, c.expected)) << c.model;
  }
}

TEST(MalGeometry, UndefinedFlashModelStopsTheOpenWith38) {
  // 0 and 4 lie just outside the defined range 1 to 3, and the largest value covers the far end.
  for (uint32_t model : {0u, 4u, 0xFFFFFFFFu}) {
    // Four distinct non-zero values make a cleared, overwritten or swapped field show up in the
    // comparison below.
    MAL_MemoryInfo info{1, 2, 3, 4};
    EXPECT_EQ(MAL_GetPcieFlashGeometry(model, &info), 38) << model;
    EXPECT_TRUE(SameInfo(info, {1, 2, 3, 4})) << "output must stay untouched";
  }
}

TEST(MalGeometry, FixedGeometriesOfMicrocontrollerAndZwMemories) {
  EXPECT_TRUE(SameInfo(MAL_GEOMETRY_CPU_FLASH, {0, 0, 0x10000, 512}));
  EXPECT_TRUE(SameInfo(MAL_GEOMETRY_CPU_EEPROM, {0, 0, 0x10000, 256}));
  EXPECT_TRUE(SameInfo(MAL_GEOMETRY_ZW_FLASH, {0, 8192, 0x800000, 4096}));
  EXPECT_EQ(MAL_DESCRIPTOR_FLASH_SECTOR_SIZE, 65536u);
}

// ---- set-up of one memory at open ----

std::vector<const char*>* g_calls = nullptr;
int32_t g_initialize_result = 0;
// A copy taken while Initialize runs. Looking at the context after set-up could not tell whether
// the geometry was there in time.
MAL_MemoryInfo g_info_seen_by_initialize{};

int32_t FakeInitialize(MAL_Context* ctx) {
  g_calls->push_back("Initialize");
  g_info_seen_by_initialize = ctx->memory_info;
  return g_initialize_result;
}
int32_t FakeWrite(MAL_Context*, uint64_t, const uint8_t*, uint64_t) { return 0; }
int32_t FakeInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, "MAL_TEST", "FakeInfo", 0);
}

// Handlers are plain function pointers without captures, so they report through the globals above.
// g_calls is used unchecked, so this fill works only while a MalSetup test is running.
void FillWithInitialize(MAL_Context* ctx) {
  g_calls->push_back("fill");
  ctx->handlers.Initialize = FakeInitialize;
  ctx->handlers.Flash_Write = FakeWrite;
  ctx->handlers.GetFlashInfo = FakeInfo;
}
// Like the USB3 Vision set: no Initialize.
void FillWithoutInitialize(MAL_Context* ctx) {
  g_calls->push_back("fill");
  ctx->handlers.Flash_Write = FakeWrite;
  ctx->handlers.GetFlashInfo = FakeInfo;
}

class MalSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls_;
    // The globals outlive a test, so an error code set by one test would otherwise make Initialize
    // fail in the next.
    g_initialize_result = 0;
  }
  // calls_ dies with the fixture, so the global pointer to it must not stay behind.
  void TearDown() override { g_calls = nullptr; }
  std::vector<const char*> calls_;
  MAL_Context ctx_{};
};

TEST_F(MalSetup, FillThenGeometryThenInitialize) {
  MAL_MemoryInfo info{0x800000, 0x10000, 0x1000000, 0x10000};
  EXPECT_EQ(MAL_SetupMemory(&ctx_, FillWithInitialize, &info), GC_ERR_SUCCESS);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_STREQ(calls_[0], "fill");
  EXPECT_STREQ(calls_[1], "Initialize");
  EXPECT_TRUE(SameInfo(g_info_seen_by_initialize, info)) << "Initialize runs after the geometry";
  MAL_MemoryInfo out{};
  EXPECT_EQ(ctx_.handlers.GetFlashInfo(&ctx_, &out), GC_ERR_SUCCESS);
  EXPECT_TRUE(SameInfo(out, info));
}

TEST_F(MalSetup, EmptyInitializeSlotIsSkipped) {
  MAL_MemoryInfo info{0, 0, 0x10000, 0x10000};
  EXPECT_EQ(MAL_SetupMemory(&ctx_, FillWithoutInitialize, &info), GC_ERR_SUCCESS);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(ctx_.handlers.Initialize, nullptr);
  EXPECT_EQ(ctx_.handlers.Flash_Read, nullptr) << "a slot no fill wrote stays empty";
}

TEST_F(MalSetup, InitializeFailureIsPassedOn) {
  g_initialize_result = GC_ERR_INVALID_VALUE;
  // The result comes from g_initialize_result alone. The fake ignores the size, here 2^32 bytes,
  // one more than 32 bits can hold.
  MAL_MemoryInfo info{0, 0, 0x100000000ull, 0x10000};
  EXPECT_EQ(MAL_SetupMemory(&ctx_, FillWithInitialize, &info), GC_ERR_INVALID_VALUE);
}

TEST_F(MalSetup, MissingArgumentsAreRefused) {
  MAL_MemoryInfo info{};
  EXPECT_EQ(MAL_SetupMemory(nullptr, FillWithInitialize, &info), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(MAL_SetupMemory(&ctx_, nullptr, &info), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(MAL_SetupMemory(&ctx_, FillWithInitialize, nullptr), GC_ERR_INVALID_PARAMETER);
  // Even with only the geometry missing, the fill must not have run, so a refused call leaves no
  // half-filled handler table.
  EXPECT_TRUE(calls_.empty());
}

TEST(MalFlashInfo, NullContextOrOutputIsRefused) {
  MAL_Context ctx{};
  ctx.memory_info = {1, 2, 3, 4};
  MAL_MemoryInfo out{};
  EXPECT_EQ(MAL_Common_GetFlashInfo(nullptr, &out, "MAL_ZI", "MAL_GetFlashInfo", 0),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(MAL_Common_GetFlashInfo(&ctx, nullptr, "MAL_ZI", "MAL_GetFlashInfo", 0),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(MAL_Common_GetFlashInfo(&ctx, &out, "MAL_ZI", "MAL_GetFlashInfo", 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(SameInfo(out, {1, 2, 3, 4}));
}

TEST(MalFlashInfo, NullContextLogsTheFatalForm) {
  // TraceLevel is global to the process, so it is put back before the check to keep later tests at
  // their own level.
  uint8_t saved = TraceLevel;
  TraceLevel = 4;
  kvAPI_LogEnable();
  MAL_MemoryInfo out{};
  ::testing::internal::CaptureStderr();
  MAL_Common_GetFlashInfo(nullptr, &out, "MAL_ZI", "MAL_GetFlashInfo", 0);
  std::string text = ::testing::internal::GetCapturedStderr();
  TraceLevel = saved;
  EXPECT_NE(text.find("kvFGenTL Fatal error: ctx is zero in:../Layers/MAL/MAL_ZI "
                      "MAL_GetFlashInfo/Line:0"),
            std::string::npos)
      << text;
}

// The back ends' handlers refuse a missing context or device-access context
// with -1009 and one fatal line naming their own source file and handler.
TEST(MalCameraCheck, HandlersNameTheirSourceAndHandlerInTheFatalLine) {
  struct Case {
    void (*fill)(MAL_Context*);
    // The source name need not match the handler's prefix: the MAL_ZV_CPUF handler reports
    // MAL_USB.
    const char* place;  // "<source> <handler>" of the write slot
  };
  const Case cases[] = {
      {MAL_USB_Fill_Handlers, "MAL_USB MAL_USB_Flash_Write"},
      {MAL_ZL377_CPUF_Fill_Handlers, "MAL_ZL377 MAL_ZL377_CPUF_Flash_Write"},
      {MAL_ZL377_CPUEE_Fill_Handlers, "MAL_ZL377 MAL_ZL377_CPUEE_Flash_Write"},
      {MAL_ZV_CPUF_Fill_Handlers, "MAL_USB MAL_ZV_CPUF_Flash_Write"},
  };
  const uint8_t data[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    MAL_Context ctx{};
    // The fill is called directly, not through MAL_SetupMemory, and DAL_context stays null, which
    // is what the second call below relies on.
    c.fill(&ctx);
    int32_t rc = 0;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      rc = ctx.handlers.Flash_Write(nullptr, 0, data, sizeof data);
    });
    EXPECT_EQ(rc, GC_ERR_INVALID_PARAMETER);
    // Comparing the whole captured text, not searching in it, also catches a second line or a
    // changed ending.
    EXPECT_EQ(log, std::string("kvAPI: kvFGenTL Fatal error: ctx is zero in:../Layers/MAL/") +
                       c.place + "/Line:0\n");
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      rc = ctx.handlers.Flash_Write(&ctx, 0, data, sizeof data);
    });
    EXPECT_EQ(rc, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(log,
              std::string("kvAPI: kvFGenTL Fatal error: ctx->DAL_context is zero in:../Layers/MAL/") +
                  c.place + "/Line:0\n");
  }
}

// The test fake itself behaves like a flash: programming only clears bits.
TEST(RamFlashFake, WritesWithoutEraseCorrupt) {
  kvtest::RamFlash flash(0x20000, 0x10000);
  uint8_t a[2] = {0xF0, 0x0F};
  uint8_t b[2] = {0x0F, 0x0F};
  ASSERT_EQ(flash.handlers.Flash_Write(&flash, 0, a, 2), 0);
  ASSERT_EQ(flash.handlers.Flash_Write(&flash, 0, b, 2), 0);
  // The cell goes from 0xFF to 0xF0 with the first write, and 0xF0 & 0x0F leaves 0x00 instead of
  // the 0x0F asked for.
  EXPECT_EQ(flash.cells[0], 0x00);
  // Address 5 is rounded down to its sector start, 5 - 5 % 0x10000 = 0, so cell 0 is erased and
  // the count is kept under key 0.
  ASSERT_EQ(flash.handlers.Flash_Sector_Erase(&flash, 5), 0);
  EXPECT_EQ(flash.cells[0], 0xFF);
  EXPECT_EQ(flash.erases[0], 1);
}

}  // namespace
