// The camera function table: empty-entry answers, the initialiser chain and
// the overlay for cameras whose sensor is not initialised.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "legacy/w5api.h"
#include "legacy/ztApi.h"
#include "legacy/comEntrySet.h"
#include "legacy/comFrames.h"
#include "legacy/zaEntrySet.h"
#include "legacy/zkEntrySet.h"
#include "legacy/comStuff.h"
#include "legacy/zfEntrySet.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyEntrySet.h"

namespace {

struct Freer {
  void operator()(void* p) const { free(p); }
};

// A zero-filled context, as a new shared context starts.
std::unique_ptr<_CAMERA, Freer> NewCamera() {
  return std::unique_ptr<_CAMERA, Freer>(
      static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA))));
}

TEST(CameraFtbl, EveryEmptySlotHasItsAnswer) {
  // The slots whose empty entry does not simply answer 12.
  struct Special {
    uint32_t pos;
    int32_t code;
    ZtEmptySlotKind kind;
  } specials[] = {
      {kFtbl_PollStatus, 0, ZtEmptySlotKind::kNoStatusThread},
      {kFtbl_SetGain, 0, ZtEmptySlotKind::kAnswer},
      {kFtbl_CalculateBlackLevel, 0, ZtEmptySlotKind::kSkipStep},
      {kFtbl_SetExposure, 12, ZtEmptySlotKind::kFallbackSetMode},
      {kFtbl_SetOffsetX, 12, ZtEmptySlotKind::kFallbackSetMode},
      {kFtbl_SetOffsetY, 12, ZtEmptySlotKind::kFallbackSetMode},
      {kFtbl_SetWidth, 12, ZtEmptySlotKind::kFallbackSetMode},
      {kFtbl_SetHeight, 12, ZtEmptySlotKind::kFallbackSetMode},
      {kFtbl_SetGainAsync, 12, ZtEmptySlotKind::kFallbackSetMode},
      {kFtbl_SetModeEx, 12, ZtEmptySlotKind::kFallbackSetMode},
      {kFtbl_IsSetModeComplete, 1, ZtEmptySlotKind::kAnswer},
      {kFtbl_IsReady, 1, ZtEmptySlotKind::kAnswer},
      {kFtbl_UpdateFrame, 12, ZtEmptySlotKind::kSpecial},
      {kFtbl_PollCooler, 0, ZtEmptySlotKind::kNoStatusThread},
      {kFtbl_FramesCounters, 0, ZtEmptySlotKind::kSpecial},
      {kFtbl_WorkerThread, 60, ZtEmptySlotKind::kAnswer},
  };
  for (uint32_t pos = 0; pos < kCameraFtblSlots; ++pos) {
    const ZtEmptySlotAnswer* answer = ztFtblEmptyAnswer(pos);
    ASSERT_NE(nullptr, answer) << pos;
    int32_t code = KV_NOT_SUPPORTED;
    ZtEmptySlotKind kind = ZtEmptySlotKind::kAnswer;
    for (const Special& special : specials) {
      if (special.pos == pos) {
        code = special.code;
        kind = special.kind;
      }
    }
    EXPECT_EQ(code, answer->code) << answer->name;
    EXPECT_EQ(kind, answer->kind) << answer->name;
  }
  EXPECT_EQ(nullptr, ztFtblEmptyAnswer(kCameraFtblSlots));
  EXPECT_STREQ("BusSpeedThread", ztFtblEmptyAnswer(86)->name);
  EXPECT_EQ(KV_NOT_SUPPORTED, ztNotSupportedStub(1, 2.0, "x"));
}

// Distinct fake entries per entry set and slot; never called.
class EntrySets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t set = 0; set < kEntrySetCount; ++set) {
      std::memset(&sets_[set], 0, sizeof(CameraFtbl));
      for (uint32_t pos = 0; pos < kCameraFtblSlots; ++pos) {
        ztFtblSetEntry(&sets_[set], pos, Fake(set, pos));
      }
      previous_[set] = ztSetFamilyEntrySet(static_cast<ZtEntrySet>(set), &sets_[set]);
    }
  }
  void TearDown() override {
    for (uint32_t set = 0; set < kEntrySetCount; ++set) {
      ztSetFamilyEntrySet(static_cast<ZtEntrySet>(set), previous_[set]);
    }
  }
  static ZtAnyEntry Fake(uint32_t set, uint32_t pos) {
    return reinterpret_cast<ZtAnyEntry>(static_cast<uintptr_t>(0x10000 * (set + 1) + 8 * pos));
  }
  // Which set's function the slot holds (kEntrySetCount when empty).
  static uint32_t SetAt(_CAMERA* camera, uint32_t pos) {
    const ZtAnyEntry entry = ztFtblGetEntry(&camera->camera_ftbl, pos);
    if (entry == nullptr) return kEntrySetCount;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry) / 0x10000 - 1);
  }
  CameraFtbl sets_[kEntrySetCount];
  const CameraFtbl* previous_[kEntrySetCount] = {};
};

TEST_F(EntrySets, ChainsApplyFromTheRootOutwards) {
  struct Case {
    int32_t (*init)(ZTDEVICEHANDLE*, _CAMERA*);
    uint32_t sal_flag;
    uint32_t pos;
    uint32_t expected;  // entry set, or kEntrySetCount for empty
  } cases[] = {
      // zf fills from itself and the common functions.
      {zf_InitFtbl, 0, kFtbl_PollStatus, kEntrySetZf},
      {zf_InitFtbl, 0, kFtbl_GetGainInfo, kEntrySetCommon},
      {zf_InitFtbl, 0, kFtbl_SaveBadPixelsList, kEntrySetZt},
      {zf_InitFtbl, 0, kFtbl_ParseProfileNFFS, kEntrySetCount},
      // zt overwrites and empties.
      {zt_InitFtbl, 0, kFtbl_GetGainInfo, kEntrySetZt},
      {zt_InitFtbl, 0, kFtbl_PollCooler, kEntrySetCount},
      {zt_InitFtbl, 0, kFtbl_SetExposure, kEntrySetCount},
      {zt_InitFtbl, 0, kFtbl_GetModeDescriptorEx, kEntrySetCommon},
      // za and zk clear the status poll of zf.
      {za_InitFtbl, 0, kFtbl_PollStatus, kEntrySetCount},
      {za_InitFtbl, 0, kFtbl_PollCooler, kEntrySetCount},
      {za_InitFtbl, 0, kFtbl_ParseTGProfileText, kEntrySetCommon},
      {zy_InitFtbl, 0, kFtbl_UpdateFrame, kEntrySetZy},
      {zy_InitFtbl, 0, kFtbl_IsSetModeComplete, kEntrySetCommon},
      {zk_InitFtbl, 0, kFtbl_PollStatus, kEntrySetCount},
      {zk_InitFtbl, 0, kFtbl_SetLUT, kEntrySetCount},
      {zk_InitFtbl, 0, kFtbl_SetLED, kEntrySetZk},
      {zk_InitFtbl, 1, kFtbl_SetLED, kEntrySetSalBridge},
      {zk_InitFtbl, 0, kFtbl_SetGPIO, kEntrySetZa},
      {zk_InitFtbl, 1, kFtbl_SetGPIO, kEntrySetSalBridge},
      {zk_InitFtbl, 1, kFtbl_SetLUTpoint, kEntrySetSalBridge},
      {zk_InitFtbl, 0, kFtbl_SaveBadPixelsList, kEntrySetZt},
      {zl_InitFtbl, 0, kFtbl_GetExtention, kEntrySetZl},
      // tg only runs zl's initialiser: the ze family installs its own status
      // poll, profile parse and mode set, so the tg column writes none of them.
      {tg_InitFtbl, 0, kFtbl_PollStatus, kEntrySetZf},
      {tg_InitFtbl, 0, kFtbl_SetMode, kEntrySetZf},
      {tg_InitFtbl, 0, kFtbl_ParseProfile, kEntrySetZf},
      {tg_InitFtbl, 0, kFtbl_GetExtention, kEntrySetZl},
      // ze: zf, zl, tg, ze.
      {ze_InitFtbl, 0, kFtbl_PollStatus, kEntrySetCount},
      {ze_InitFtbl, 0, kFtbl_SetMode, kEntrySetCount},
      {ze_InitFtbl, 1, kFtbl_SetMode, kEntrySetZk},
      {ze_InitFtbl, 0, kFtbl_IsSetModeComplete, kEntrySetCommon},
      {ze_InitFtbl, 1, kFtbl_IsSetModeComplete, kEntrySetZk},
      {ze_InitFtbl, 0, kFtbl_SetModeEx, kEntrySetZk},
      {ze_InitFtbl, 0, kFtbl_PollCooler, kEntrySetZe},
      {ze_InitFtbl, 0, kFtbl_UpdateBayerFrame, kEntrySetCount},
      {ze_InitFtbl, 0, kFtbl_ParseProfile, kEntrySetZe},
      {ze_InitFtbl, 0, kFtbl_SetLED, kEntrySetZf},
      {ze_InitFtbl, 1, kFtbl_ExtentionHook2, kEntrySetSalBridge},
      {ze_InitFtbl, 0, kFtbl_ExtentionHook2, kEntrySetCount},
  };
  for (const Case& c : cases) {
    auto camera = NewCamera();
    camera->sal_initialised = c.sal_flag;
    ASSERT_EQ(KV_OK, c.init(nullptr, camera.get()));
    EXPECT_EQ(c.expected, SetAt(camera.get(), c.pos))
        << ztFtblEmptyAnswer(c.pos)->name << " sal " << c.sal_flag;
  }
}

TEST_F(EntrySets, NoInitialiserFillsTheImageSensorTemperature) {
  for (auto init : {zf_InitFtbl, zt_InitFtbl, zl_InitFtbl, za_InitFtbl, zy_InitFtbl,
                    zk_InitFtbl, tg_InitFtbl, ze_InitFtbl}) {
    auto camera = NewCamera();
    camera->sal_initialised = 1;
    ASSERT_EQ(KV_OK, init(nullptr, camera.get()));
    EXPECT_EQ(nullptr, camera->camera_ftbl.GetImageSensorTemperature);
  }
}

// Without a context the root initialiser refuses, and every initialiser
// built on it hands the refusal on before it writes anything.
TEST(CameraFtbl, WithoutAContextEveryInitialiserAnswersTheRootsRefusal) {
  for (auto init : {zf_InitFtbl, zt_InitFtbl, zl_InitFtbl, za_InitFtbl, zy_InitFtbl,
                    zk_InitFtbl, tg_InitFtbl, ze_InitFtbl}) {
    EXPECT_EQ(KV_ERRORCAMCONTEXT, init(nullptr, nullptr));
  }
}

// A zk table holds only the library's own entries: common ones and those of
// the zk family and the families it builds on.
TEST(CameraFtbl, ZkTableHoldsOnlyItsOwnItsBasesAndCommonEntries) {
  auto camera = NewCamera();
  ASSERT_EQ(KV_OK, zk_InitFtbl(nullptr, camera.get()));
  // What stands is common, the zf family's (the base of the zk chain): the
  // library's zf entries the za, zy and zk columns leave in place, the za
  // family's frame processing, or the zt family's bad-pixel list save.
  uint32_t common = 0;
  for (uint32_t pos = 0; pos < kCameraFtblSlots; ++pos) {
    const ZtAnyEntry entry = ztFtblGetEntry(&camera->camera_ftbl, pos);
    const bool is_common = entry != nullptr && entry == ztFtblGetEntry(comEntrySet(), pos);
    if (is_common) ++common;
    EXPECT_TRUE(entry == nullptr || is_common ||
                entry == ztFtblGetEntry(zfFamilyEntrySet(), pos) ||
                entry == ztFtblGetEntry(zaFamilyEntrySet(), pos) ||
                entry == ztFtblGetEntry(zyFamilyEntrySet(), pos) ||
                entry == ztFtblGetEntry(zkFamilyEntrySet(), pos) ||
                (pos == kFtbl_SaveBadPixelsList &&
                 entry == ztFtblGetEntry(ztFamilyEntrySet(), pos)))
        << pos;
  }
  EXPECT_EQ(&com_GetModeDescriptor, camera->camera_ftbl.GetModeDescriptor);
  EXPECT_EQ(&za_ProcessFrame, camera->camera_ftbl.ProcessFrame);
  EXPECT_EQ(&com_RetrieveBitmapAdv, camera->camera_ftbl.RetrieveBitmapAdv);
  // The zf line's seven, its six frame handlers, the za line's text handler
  // and its list size; zk puts its own (absent) mode-set-complete test over
  // the common one.
  EXPECT_EQ(15u, common);
}

// The zf family's initialiser places the library's queue, loader, profile
// program load, trigger, ready and GPIO entries; the zt family keeps its own
// SetMode, PollStatus and ParseTGProfileText over them and inherits the rest.
TEST(CameraFtbl, ZfInitialiserPlacesTheQueueAndLoader) {
  auto zf = NewCamera();
  ASSERT_EQ(KV_OK, zf_InitFtbl(nullptr, zf.get()));
  const CameraFtbl& t = zf->camera_ftbl;
  EXPECT_EQ(&zf_LoadTG, t.PollStatus);
  EXPECT_EQ(&zf_ParseTGProfileText, t.ParseTGProfileText);
  EXPECT_EQ(&zf_PingTrigger, t.PingTrigger);
  EXPECT_EQ(&zf_SetMode, t.SetMode);
  EXPECT_EQ(&zf_SetModeEx, t.SetModeEx);
  EXPECT_EQ(&zf_GetModeEx, t.GetModeEx);
  EXPECT_EQ(&zf_IsReady, t.IsReady);
  EXPECT_EQ(&zf_SetGPIO, t.SetGPIO);
  EXPECT_EQ(&zf_GetGPIO, t.GetGPIO);
  auto zt = NewCamera();
  ASSERT_EQ(KV_OK, zt_InitFtbl(nullptr, zt.get()));
  EXPECT_NE(&zf_SetMode, zt->camera_ftbl.SetMode);
  EXPECT_NE(&zf_LoadTG, zt->camera_ftbl.PollStatus);
  EXPECT_EQ(&zf_SetModeEx, zt->camera_ftbl.SetModeEx);
  EXPECT_EQ(&zf_IsReady, zt->camera_ftbl.IsReady);
}

TEST(CameraFtbl, OverlayAcceptsModesWithoutTouchingTheSensor) {
  auto camera = NewCamera();
  CameraFtbl& table = camera->camera_ftbl;
  table.PollStatus = [](ZtH, ZtCam) { return 5; };
  table.WorkerThread = [](void*) -> void* { return nullptr; };
  ASSERT_EQ(KV_OK, com_InitFtbl(nullptr, camera.get()));
  EXPECT_EQ(nullptr, table.PollStatus);
  EXPECT_EQ(nullptr, table.WorkerThread);
  EXPECT_EQ(0, table.SetMode(nullptr, camera.get(), 1, 2, nullptr, 0, 0, 8, 8));
  EXPECT_EQ(0, table.SetExposure(nullptr, camera.get(), 100));
  EXPECT_EQ(0, table.SetHeight(nullptr, camera.get(), 100));
  EXPECT_EQ(0, table.SetGainAsync(nullptr, camera.get(), 1.5f));
  EXPECT_EQ(0, table.SetModeEx(nullptr, camera.get(), nullptr));
  EXPECT_EQ(1, table.IsSetModeComplete(nullptr, camera.get()));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, com_InitFtbl(nullptr, nullptr));
}

}  // namespace
