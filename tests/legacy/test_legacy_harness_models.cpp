// The legacy camera harness's choices for family work: a real family's
// model-table row with the library's entry sets instead of the test
// family's, and the kit's direct timing-generator port on the handles of
// the kit camera (the test's and those the USB 3.0 transport fills).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ztApi.h"
#include "legacy/ztHardwareInit.h"
#include "tests/support/legacy_camera_harness.h"

namespace legacy_harness_models_test {
namespace {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyParseRecord;

constexpr uint32_t kRealZl = ('Z' << 24) | ('L' << 16) | ('0' << 8) | '7';
// A model code the kit camera is listed with.
constexpr uint32_t kKitCode = ('Z' << 24) | ('K' << 16) | ('0' << 8) | '1';

TEST(LegacyHarnessFamily, ARealFamilyKeepsTheLibrarysEntriesInsteadOfTheTestFamilys) {
  const ZtModelRow row{{kRealZl, 0, 0}, "ZL07.TM", 124, zl_InitFtbl, 1, kZtModelChoiceNone};
  for (bool real : {false, true}) {
    SCOPED_TRACE(real ? "real family" : "test family");
    LegacyCameraHarness harness(kRealZl);
    if (real) {
      harness.UseRealFamily(row);
    } else {
      harness.SetModelRows({row});
    }
    harness.AddFile("ZL07.TM", "-Name=zl\r\n");
    ZTDEVICEHANDLE* handle = harness.Open();
    ASSERT_NE(nullptr, handle);
    ztInitializeHardware(handle);
    _CAMERA* camera = handle->camera;
    EXPECT_EQ(1u, camera->model_family);
    // Only the test family's parse records the profile text.
    EXPECT_EQ(real ? 0 : 1, LegacyParseRecord().calls);
    EXPECT_EQ(real, camera->camera_ftbl.ParseProfile != &kvtest::LegacyRecordingParseProfile);
    EXPECT_EQ(real, camera->camera_ftbl.WorkerThread != &kvtest::LegacyTestWorker);
    EXPECT_EQ(KV_OK, ztUninitialize(handle));
  }
}

TEST(LegacyHarnessDirectPort, KitHandlesReachTheCamerasModelThroughThePort) {
  LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb3, kKitCode);
  fakehw::LegacyDirectTgPort& port = harness.UseDirectPort();
  fakehw::LegacyTgModel& model = harness.kit_camera()->tg_model();
  EXPECT_EQ(&model, harness.tg_model());
  // The model's time stands still (the harness runs on the real clock).
  model.SetClock([] { return 0u; });
  model.SetReadyBits(0x50);
  model.SetChip(-7.5);
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  // The handle the camera's own threads open (through the transport's fill,
  // without the harness's Open) carries the port too.
  ZTDEVICEHANDLE* own = nullptr;
  ASSERT_EQ(KV_OK, ztOpenDeviceById("", harness.serial(), &own));
  for (ZTDEVICEHANDLE* h : {handle, own}) {
    // The USB 3.0 transport would read the status byte alone.
    uint8_t block[20];
    std::memset(block, 0xEE, sizeof block);
    ASSERT_EQ(0u, h->transport.ReadTGMemory(h, -1, 0xFF0024, sizeof block, block));
    EXPECT_EQ(0x50, block[0]);
    EXPECT_EQ(static_cast<int16_t>(-750), static_cast<int16_t>(block[2] | block[3] << 8));
    const uint8_t bit = 0x88;
    ASSERT_EQ(0u, h->transport.WriteTGMemory(h, -1, 0x830000, 1, &bit));
    ASSERT_EQ(0u, h->transport.WriteQlet(h, 0x48CC, h == own ? 2 : 1));
  }
  EXPECT_TRUE(model.ControlBit(8));
  EXPECT_EQ((std::vector<uint8_t>{0x88, 0x88}), model.control_log());
  EXPECT_EQ((std::vector<fakehw::LegacyDirectTgPort::QletWrite>{{0x48CC, 1}, {0x48CC, 2}}),
            port.qlet_writes());
  EXPECT_EQ(KV_OK, ztUninitialize(own));
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace
}  // namespace legacy_harness_models_test
