// The defect-list save of image-correction selector 12 on a legacy camera of
// the kit (USB 3.0) opened as a zk camera and then taken for a ze camera (the
// state's family), through the camera API's public entry points: the
// 1 MiB work buffer is allocated once and freed on every failure, and the
// camera's API mutex and context are free again afterwards (the next set
// goes through at once).
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "kvApi/kv3SetCorrections.h"
#include "kvApi/kv3State.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztGlobalParams.h"
#include "platform/kv_log.h"
#include "tests/support/kv3_defect_allocations.h"
#include "tests/support/kv3_kit_camera.h"

namespace test_kv3_defect_save_kit_test {
namespace {

constexpr uint32_t kZkCode = 0x4B4F4B33;  // "KOK3"
constexpr uint32_t kZeFamily = 6;

class Kv3DefectSaveKit : public ::testing::Test {
 protected:
  void SetUp() override {
    new_chain_ = kv3API_NewProcessChainEnable;
    kv3API_NewProcessChainEnable = 1;
    kit_ = std::make_unique<kvtest::Kv3KitCamera>(kZkCode);
    kvtest::InstallDefectAllocationCounter();
  }
  void TearDown() override {
    kvtest::RemoveDefectAllocationCounter();
    kit_.reset();
    kv3API_NewProcessChainEnable = new_chain_;
  }

  std::unique_ptr<kvtest::Kv3KitCamera> kit_;
  int32_t new_chain_ = 0;
};

TEST_F(Kv3DefectSaveKit, EveryFailureFreesTheBufferAndLeavesTheCameraFree) {
  KVHANDLE handle = kvtest::Kv3KitCamera::Open();
  ASSERT_NE(nullptr, handle);
  // A third-generation handle is the legacy handle.
  kv3API_State* state = kv3API_GetState(static_cast<ZTDEVICEHANDLE*>(handle));
  ASSERT_NE(nullptr, state);
  state->Family = kZeFamily;
  ASSERT_EQ(KV_OK, kvSetParamInt(handle, "image_correction_selector", 12));

  // The buffer cannot be had: 15.
  kvtest::DefectAllocs().fail = true;
  EXPECT_EQ(KV_MEMORY_ALLOCATION, kvSetParamFloat(handle, "image_correction_value", 1.0f));
  EXPECT_EQ(1u, kvtest::DefectAllocs().count);
  EXPECT_EQ(size_t{kKv3DefectBufferSize}, kvtest::DefectAllocs().bytes);

  // The buffer is had, the save fails further on (the kit camera's serial
  // names no product with a defect list): the code comes back and the
  // buffer goes (LeakSanitizer would name it).
  kvtest::DefectAllocs().fail = false;
  const int32_t saved = kvSetParamFloat(handle, "image_correction_value", 1.0f);
  EXPECT_NE(KV_OK, saved);
  EXPECT_NE(KV_MEMORY_ALLOCATION, saved);
  EXPECT_EQ(2u, kvtest::DefectAllocs().count);

  // Neither the API mutex nor the camera context was left taken: a set and
  // a read from another thread (a mutex left held would keep it out for its
  // 5000 ms and answer 57) go through.
  int32_t set_again = -1;
  int32_t read_again = -1;
  int32_t selector = -1;
  std::thread other([&] {
    set_again = kvSetParamInt(handle, "image_correction_selector", 12);
    read_again = kvGetParamInt(handle, "image_correction_selector", &selector);
  });
  other.join();
  EXPECT_EQ(KV_OK, set_again);
  EXPECT_EQ(KV_OK, read_again);
  EXPECT_EQ(12, selector);
  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
}

}  // namespace
}  // namespace test_kv3_defect_save_kit_test
