// The common family handlers and the timing-profile parser as an opened
// legacy camera reaches them: the family initialisers of ztInitializeHardware
// place them in the camera's function table, and the public zt functions
// answer from the mode records the table's profile entries filled.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/ztApi.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "legacy/ztStreaming.h"
#include "tests/support/legacy_camera_harness.h"

namespace com_product_test {
namespace {

using kvtest::LegacyCameraHarness;

// Brings up a camera through the legacy test harness and checks the handlers its family
// initialiser put into the function table. Bring registers one model row and a small profile
// resource, opens the handle and runs ztInitializeHardware; the tests then work on the context it
// returns. The profile text goes in through the table's own entries, first line by line and then
// as one text, and the public zt functions are asked for what it left behind. Parsing has to come
// before the completion, and both before the queries.
constexpr uint32_t kZlModel = 0x5A4C3031;  // "ZL01"
constexpr uint32_t kZaModel = 0x5A413031;  // "ZA01"

// Two modes: full frame and 2x2 binning with vertical skipping.
constexpr char kProfile[] =
    "; a small profile\r\n"
    "-Sensor = ICX999\r\n"
    "-MinGap = 8\r\n"
    "-Hactive\t= 1400 // pixels\r\n"
    "-MinGain = 0\r\n"
    "-MaxGain = 24\r\n"
    ":ModeCnt = 0\r\n"
    ":dwCx = 1360 680\r\n"
    ":dwCy = 1024 512\r\n"
    ":dwFields = 1 1\r\n"
    ":dwBinX = 1 2\r\n"
    ":dwBinY = 1 2\r\n"
    ":dwSkpY = 0 3\r\n"
    ":HW_BinX = 1 2\r\n"
    ":HblackL = 4 4\r\n"
    ":ztMosaic = 1 1\r\n"
    ":Gain[0] = 6 3\r\n"
    ":ModeCnt = 1\r\n"
    ":description = 2x2 binned/ the second mode\r\n"
    ":ModeCnt = 2\r\n";

class CommonHandlersOnAnOpenedCamera : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT lets the harness reset run even when ztUninitialize fails. The
  // handle came from the harness, so it is closed while the harness still exists.
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
  }
  // Opens and initialises a monochrome, cooled camera of the given family.
  _CAMERA* Bring(uint32_t model, ZtFamilyInitFn initialiser, uint32_t family) {
    harness_ = std::make_unique<LegacyCameraHarness>(model, true, /*color=*/0, /*cooled=*/1);
    // The 124 in this row is the id under which the profile resource is added below, so the two
    // numbers must change together.
    harness_->SetModelRows({{{model, 0, 0}, "PROFILE.TM", 124, initialiser, family,
                             kZtModelChoiceNone}});
    harness_->AddResource(124, "-Name=profile\r\n");
    handle_ = harness_->Open();
    // Bring returns a value, so gtest's ASSERT macros cannot be used in it. Callers therefore
    // check the pointer with ASSERT_NE before they touch the table.
    if (handle_ == nullptr) return nullptr;
    EXPECT_EQ(KV_OK, ztInitializeHardware(handle_));
    EXPECT_EQ(family, handle_->camera->model_family);
    return handle_->camera;
  }

  std::unique_ptr<LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
};

TEST_F(CommonHandlersOnAnOpenedCamera, TheFamilyInitialiserInstallsTheCommonEntries) {
  _CAMERA* camera = Bring(kZlModel, zl_InitFtbl, 1);
  ASSERT_NE(nullptr, camera);
  const CameraFtbl& table = camera->camera_ftbl;
  EXPECT_EQ(&com_ParseModeTable, table.ParseProfileKeys);
  EXPECT_EQ(&com_IsSetModeComplete, table.IsSetModeComplete);
  EXPECT_EQ(&com_GetModeDescriptor, table.GetModeDescriptor);
  EXPECT_EQ(&com_GetModeDescriptorEx, table.GetModeDescriptorEx);
  EXPECT_EQ(&com_GetCurrentModeDescriptorEx, table.GetCurrentModeDescriptorEx);
  EXPECT_EQ(&com_GetModeSkipping, table.GetModeSkipping);
  EXPECT_EQ(&com_GetGainInfo, table.GetGainInfo);
  EXPECT_EQ(&com_GetFieldInfo, table.GetFieldInfo);
}

TEST_F(CommonHandlersOnAnOpenedCamera, ModesParsedThroughTheTableAnswerThePublicFunctions) {
  _CAMERA* camera = Bring(kZlModel, zl_InitFtbl, 1);
  ASSERT_NE(nullptr, camera);
  const CameraFtbl& table = camera->camera_ftbl;
  ASSERT_NE(nullptr, table.ParseProfileKeys);
  // A null line starts a profile: it resets the indexes and record defaults, so it has to come
  // before the first real line.
  EXPECT_EQ(0, table.ParseProfileKeys(camera, nullptr));
  char line[256];
  for (const char* rest = com_ReadLine(kProfile, line, sizeof line); rest != nullptr;
       rest = com_ReadLine(rest, line, sizeof line)) {
    EXPECT_EQ(0, table.ParseProfileKeys(camera, line)) << line;
  }
  EXPECT_EQ(0, com_CompleteModeTable(handle_, camera, 0));

  ZtModeDescriptor d{};
  ASSERT_EQ(KV_OK, ztGetModeDescriptor(handle_, 1, &d));
  EXPECT_EQ(680u, d.width);
  EXPECT_EQ(512u, d.height);
  EXPECT_EQ(2u, d.bin_x);
  EXPECT_EQ(2u, d.bin_y);
  EXPECT_EQ(KV_INVALID_ARG, ztGetModeDescriptor(handle_, 2, &d)) << "mode 2 is the mode count";

  ZtModeDescriptorEx ex{};
  ASSERT_EQ(KV_OK, ztGetModeDescriptorEx(handle_, 1, &ex));
  EXPECT_STREQ(" 2x2 binned", ex.description) << "the text after the '=' as it stands";
  ASSERT_EQ(KV_OK, ztGetModeDescriptorEx(handle_, 0, &ex));
  // The completion: no gap given, so the gap is MinGap and the origin
  // follows the black pixels.
  EXPECT_EQ(8, comModeRecordOf(camera, 0)->HgapL);
  // MinGap 8 plus HblackL 4 gives 12. The index turns the byte offset of Horigin into a 4-byte
  // slot counted from byte 104 of the record.
  EXPECT_EQ(12u, ex.layout[(offsetof(ZtModeRecord, Horigin) - 104) / 4]);

  uint32_t skip_x = 0, skip_y = 0, skipped = 0;
  ASSERT_EQ(KV_OK, ztGetModeSkipping(handle_, 1, &skip_x, &skip_y, &skipped));
  EXPECT_EQ(1u, skip_x) << "no horizontal skip factor: both read 1";
  EXPECT_EQ(1u, skip_y);
  EXPECT_EQ(1u, skipped) << "skip 3 differs from binning 2";

  // The gain answer depends on the selected mode. Mode 1 has gain 3, so the limits 0 and 24 become
  // -3 and 21, and 3 of 24 on 1024 steps is 128.
  ztSettingsStateOf(camera)->mode = 1;
  float minimum = 0, maximum = 0;
  uint32_t steps = 0, value = 0;
  ASSERT_EQ(KV_OK, ztGetGainInfo(handle_, &minimum, &maximum, &steps, &value));
  EXPECT_FLOAT_EQ(-3.0f, minimum);
  EXPECT_FLOAT_EQ(21.0f, maximum);
  EXPECT_EQ(1024u, steps);
  EXPECT_EQ(128u, value);

  EXPECT_EQ(1u, ztIsCooledCamera(handle_));
  EXPECT_EQ(0u, ztIsColorCamera(handle_));
}

TEST_F(CommonHandlersOnAnOpenedCamera, ZaCameraParsesItsTimingProfileThroughItsTextEntry) {
  _CAMERA* camera = Bring(kZaModel, za_InitFtbl, 2);
  ASSERT_NE(nullptr, camera);
  const CameraFtbl& table = camera->camera_ftbl;
  ASSERT_EQ(&com_ParseTGProfileText, table.ParseTGProfileText);
  uint32_t chunk = 0;
  // The query's own answer is taken first because the handler must return the same code, whatever
  // it is. The payload below is the chunk size less the 16 header bytes.
  const int32_t chunk_answer = ztGetStreamingChunkSize(handle_, &chunk);
  EXPECT_EQ(chunk_answer, table.ParseTGProfileText(handle_, camera, kProfile));
  EXPECT_EQ(2u, *ztctx::mode_count(camera));
  EXPECT_STREQ("ICX999", comStateOf(camera)->Sensor);
  EXPECT_EQ(chunk, *ztctx::packet_size(camera));
  EXPECT_EQ(16u, *ztctx::packet_header_size(camera));
  EXPECT_EQ(static_cast<int32_t>(chunk) - 16, *ztctx::chunk_payload(camera));
  // Monochrome camera: the completion leaves no mosaic.
  ZtModeDescriptor d{};
  ASSERT_EQ(KV_OK, ztGetModeDescriptor(handle_, 0, &d));
  EXPECT_EQ(1360u, d.width);
  EXPECT_EQ(0u, d.color_filter);
}

}  // namespace
}  // namespace com_product_test
