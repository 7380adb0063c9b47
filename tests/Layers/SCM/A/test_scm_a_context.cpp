// The legacy FPN correctors in the legacy camera context: the context's
// clean-up destroys them as their own classes, and the third-generation get
// entries answer their enable flags.
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/SCM/A/SCM_correctorsA_context.h"
#include "Layers/SCM/A/correctors/SCMC_column_fpnA.h"
#include "Layers/SCM/A/correctors/SCMC_row_fpnA.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "legacy/w5api.h"
#include "legacy/ztApi.h"
#include "legacy/ztContextObjects.h"
#include "tests/Layers/SCM/A/scm_a_test_camera.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/log_capture.h"

namespace {

// The base has no virtual destructor and cannot be destroyed through a base
// pointer; the two correctors are final, so deleting one as its own class
// is the only way to destroy it.
static_assert(!std::has_virtual_destructor_v<ScmCorrectorA>);
static_assert(!std::is_destructible_v<ScmCorrectorA>);
static_assert(std::is_final_v<ScmCorrectorColumnFpnA>);
static_assert(std::is_final_v<ScmCorrectorRowFpnA>);

const char kDocument[] =
    "<fpn_correction><file_format>1</file_format><calibration_data><sensor_modes><mode>"
    "<values><value><name>v</name><model><type>ListFloatComma</type><list>1,2</list>"
    "</model></value></values></mode></sensor_modes></calibration_data></fpn_correction>";

class ScmAContext : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.Add(0x00C0FFEE, fake_usb::Scope::kKnownModel);
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", 0x00C0FFEE, &handle_));
    ASSERT_NE(nullptr, handle_->camera);
    ASSERT_NE(nullptr, kv3API_GetState(handle_));
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }
  // Both correctors with a parsed document each, kept by the context.
  void CreateCorrectors() {
    auto* column = new ScmCorrectorColumnFpnA(handle_);
    auto* row = new ScmCorrectorRowFpnA(handle_);
    ASSERT_EQ(KV_OK, column->ParseConfigurationData(kDocument, sizeof(kDocument) - 1));
    ASSERT_EQ(KV_OK, row->ParseConfigurationData(kDocument, sizeof(kDocument) - 1));
    handle_->camera->correctors[kContextColumnFpnCorrector] = ScmCorrectorA_ToContext(column);
    handle_->camera->correctors[kContextRowFpnCorrector] = ScmCorrectorA_ToContext(row);
  }
  ScmCorrectorA* Stored(uint32_t which) {
    return ScmCorrectorA_FromContext(handle_->camera->correctors[which]);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = 0;
    return kv3API_GetParam(handle_, name, value, &size, &type);
  }
  fake_usb::Scope scope_;
  ZTDEVICEHANDLE* handle_ = nullptr;
};

TEST_F(ScmAContext, DefaultContextOpsDestroyTheCorrectors) {
  EXPECT_EQ(&ScmCorrectorA_DeleteFromContext, ztDefaultContextObjectOps()->delete_corrector);
  // Null is nothing to delete.
  ztDefaultContextObjectOps()->delete_corrector(nullptr);
}

std::vector<void*>& Deleted() {
  static std::vector<void*> deleted;
  return deleted;
}

// The default deleter, with each pointer it gets noted.
void NotingDeleter(void* corrector) {
  Deleted().push_back(corrector);
  ztDefaultContextObjectOps()->delete_corrector(corrector);
}

TEST_F(ScmAContext, CloseDestroysBothCorrectors) {
  CreateCorrectors();
  void* column = handle_->camera->correctors[kContextColumnFpnCorrector];
  void* row = handle_->camera->correctors[kContextRowFpnCorrector];
  ZtContextObjectOps noting = *ztDefaultContextObjectOps();
  noting.delete_corrector = NotingDeleter;
  const ZtContextObjectOps* previous = ztSetContextObjectOps(&noting);
  Deleted().clear();
  // The last close of the owner cleans the context up; the leak checker at
  // exit tells that both correctors were freed.
  EXPECT_EQ(KV_OK, ztUninitialize(handle_));
  handle_ = nullptr;
  ztSetContextObjectOps(previous);
  EXPECT_EQ((std::vector<void*>{column, row}), Deleted());
}

TEST_F(ScmAContext, CorrectorOfAnotherClassIsLeftAlone) {
  class Other final : public ScmCorrectorA {};
  Other other;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    ScmCorrectorA_DeleteFromContext(ScmCorrectorA_ToContext(&other));
  });
  EXPECT_NE(std::string::npos, log.find("corrector of an unknown class left"));
  EXPECT_EQ(KV_NOT_IMPLEMENTED, other.Update(""));  // still alive
}

TEST_F(ScmAContext, GetEntriesAnswerTheEnableFlags) {
  int32_t value = -1;
  // Without correctors both answer 0.
  EXPECT_EQ(KV_OK, GetInt("column_fpn_correction", &value));
  EXPECT_EQ(0, value);
  EXPECT_EQ(KV_OK, GetInt("row_fpn_correction", &value));
  EXPECT_EQ(0, value);

  CreateCorrectors();
  Stored(kContextColumnFpnCorrector)->enabled = 1;
  struct Case {
    const char* name;
    int32_t expected;
  } cases[] = {
      {"column_fpn_correction", 1},     {"row_fpn_correction", 0},
      {"column_fpn_correction:min", 0}, {"column_fpn_correction:max", 1},
      {"row_fpn_correction:inc", 1},    {"row_fpn_correction:max", 1},
  };
  for (const Case& c : cases) {
    value = -1;
    EXPECT_EQ(KV_OK, GetInt(c.name, &value)) << c.name;
    EXPECT_EQ(c.expected, value) << c.name;
  }
  Stored(kContextColumnFpnCorrector)->enabled = 0;
  Stored(kContextRowFpnCorrector)->enabled = 1;
  EXPECT_EQ(KV_OK, GetInt("column_fpn_correction", &value));
  EXPECT_EQ(0, value);
  EXPECT_EQ(KV_OK, GetInt("row_fpn_correction", &value));
  EXPECT_EQ(1, value);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO, GetInt("row_fpn_correction:bogus", &value));
}

TEST_F(ScmAContext, GetEntriesGiveTheContextLockBack) {
  CreateCorrectors();
  Stored(kContextRowFpnCorrector)->enabled = 1;
  _CAMERA* camera = handle_->camera;
  const uint32_t open_count = camera->open_count;
  int32_t value = -1;
  EXPECT_EQ(KV_OK, GetInt("row_fpn_correction", &value));
  EXPECT_EQ(1, value);
  EXPECT_EQ(KV_OK, GetInt("column_fpn_correction", &value));
  EXPECT_EQ(0, value);
  EXPECT_EQ(open_count, camera->open_count);
  // Another thread takes the context lock at once.
  DWORD waited = WAIT_FAILED;
  std::thread other([&] {
    waited = WaitForSingleObject(camera->context_mutex, 0);
    if (waited == WAIT_OBJECT_0) ReleaseMutex(camera->context_mutex);
  });
  other.join();
  EXPECT_EQ(WAIT_OBJECT_0, waited);
}

}  // namespace
