// A select of a select table runs on the product path: the device table
// generated with the project's select table, two of its rows replaced by
// tests/camera_models/fixtures/camera_model_selects_fixture.csv (macros
// KV_FIXTURE_CAMERA_...), expands as the product's table does; the replaced
// selects run the recording fills below in the select's order, at open
// through the row and again through DeviceInitToDefaults, and the others
// build what the product's selects build.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_Common_DeviceInitToDefaults.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_model_selects_fixture.gen.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/CameraModelSelectBuild.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models_test_support.h"

namespace camera_model_selects_test {

namespace {

// What a fill of the fixture saw of the context when it ran.
struct Step {
  std::string name;
  SAL_FillFn fill_slot;        // the FillSalHandlers slot
  bool common_installed;       // the common fill's DeviceInitToDefaults
  bool pcie_installed;         // the PCIe common fill's connection status
  bool default_installed;      // a slot that only the default fill writes
  bool record_as_built;        // default fill, definition, common fill's write
};

struct Recorder {
  std::vector<Step> steps;
  // The record that the default fill, the definition and the common fill
  // leave; null: not compared.
  const SAL_CameraDefinition* expected_record = nullptr;
};

Recorder& Recorded() {
  static Recorder recorder;
  return recorder;
}

void Record(SAL_Context* ctx, const char* name) {
  Recorder& r = Recorded();
  auto defaults = camera_models_test::MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(defaults.get());
  r.steps.push_back(Step{
      name, ctx->handlers.FillSalHandlers,
      ctx->handlers.DeviceInitToDefaults == &SAL_Common_DeviceInitToDefaults,
      ctx->handlers.GetDeviceConnectionStatus == &SAL_PCIe_Common_GetDeviceConnectionStatus,
      ctx->handlers.SetExposureTime == defaults->handlers.SetExposureTime,
      r.expected_record != nullptr &&
          std::memcmp(&ctx->definition, r.expected_record, sizeof(SAL_CameraDefinition)) == 0});
}

int32_t RecordInitialize(SAL_Context* ctx) {
  Record(ctx, "Initialize");
  return 0;
}

}  // namespace

}  // namespace camera_model_selects_test

// The fills that the fixture's select table names, declared by its
// generated header as a sensor file's fills are.
void CameraModelSelectsFixture_Interface(SAL_Context* ctx) {
  camera_model_selects_test::Record(ctx, "interface");
}
void CameraModelSelectsFixture_Family(SAL_Context* ctx) {
  camera_model_selects_test::Record(ctx, "family");
}
void CameraModelSelectsFixture_Sensor(SAL_Context* ctx) {
  camera_model_selects_test::Record(ctx, "sensor");
  ctx->handlers.Initialize = &camera_model_selects_test::RecordInitialize;
}
void CameraModelSelectsFixture_Overrides(SAL_Context* ctx) {
  camera_model_selects_test::Record(ctx, "overrides");
}

namespace camera_model_selects_test {

namespace {

using camera_models_test::MakeZeroed;
using camera_models_test::Quiet;
using camera_models_test::Zeroed;

// The fixture's table, expanded as the product's.
KV_FIXTURE_CAMERA_MODEL_SELECTS(CAMERA_MODEL_SELECT_DEFINE)
KV_FIXTURE_CAMERA_MODEL_SELECTS(CAMERA_MODEL_SELECT_POINTER)
const CameraDeviceDefinition kFixtureTable[] = {
    KV_FIXTURE_CAMERA_DEVICE_ROWS(CAMERA_MODEL_SELECT_ROW)};
static_assert(std::size(kFixtureTable) == CAMERA_DEVICE_DEFINITION_COUNT);
static_assert(KV_FIXTURE_CAMERA_MODEL_SELECT_COUNT == KV_CAMERA_MODEL_SELECT_COUNT);

const CameraDeviceDefinition& FixtureRow(uint32_t model_id) {
  for (const CameraDeviceDefinition& row : kFixtureTable) {
    if (row.attributes.model_id == model_id) return row;
  }
  ADD_FAILURE() << "no fixture row for model " << model_id;
  return kFixtureTable[0];
}

// The record that the default fill, the model's definition and the common
// fill's write leave.
Zeroed<SAL_Context> RecordAsBuilt(uint32_t model_id) {
  const SAL_ModelDefinition* definition =
      SAL_FindModelDefinition(SAL_DefinitionIdForModel(model_id));
  EXPECT_NE(definition, nullptr) << model_id;
  return camera_models_test::BuildSelectRecord(*definition);
}

std::vector<std::string> Names(const std::vector<Step>& steps) {
  std::vector<std::string> names;
  for (const Step& step : steps) names.push_back(step.name);
  return names;
}

class FixtureSelects : public ::testing::Test {
 protected:
  void SetUp() override { Recorded() = Recorder{}; }
  void TearDown() override { Recorded() = Recorder{}; }
  Quiet quiet_;
};

TEST_F(FixtureSelects, ListedSelectRunsItsStepsInOrder) {
  const CameraDeviceDefinition& row = FixtureRow(1373);
  EXPECT_EQ(row.FillSalHandlers, &SAL_IMX542_1373_FillSalHandlers);
  EXPECT_NE(row.FillSalHandlers, FindCameraDeviceDefinition(1373)->FillSalHandlers);

  auto expected = RecordAsBuilt(1373);
  Recorded().expected_record = &expected->definition;
  auto ctx = MakeZeroed<SAL_Context>();
  row.FillSalHandlers(ctx.get());

  const std::vector<Step>& steps = Recorded().steps;
  ASSERT_EQ(Names(steps), (std::vector<std::string>{"interface", "family", "sensor", "overrides"}));
  // When the file's first fill runs, the default fill, the definition and
  // the common fill have run and the select sits in its slot; the fixture's
  // interface fill stands where the PCIe common fill would.
  const Step& first = steps.front();
  EXPECT_TRUE(first.default_installed);
  EXPECT_TRUE(first.record_as_built);
  EXPECT_TRUE(first.common_installed);
  EXPECT_EQ(first.fill_slot, row.FillSalHandlers);
  EXPECT_FALSE(first.pcie_installed);
  EXPECT_STREQ(ctx->definition.DeviceModelName.text, expected->definition.DeviceModelName.text);
  EXPECT_EQ(ctx->handlers.Initialize, &RecordInitialize);
}

TEST_F(FixtureSelects, DeviceInitToDefaultsRunsTheSelectAgainThenInitialize) {
  auto expected = RecordAsBuilt(1373);
  auto ctx = MakeZeroed<SAL_Context>();
  FixtureRow(1373).FillSalHandlers(ctx.get());
  ASSERT_EQ(ctx->handlers.DeviceInitToDefaults, &SAL_Common_DeviceInitToDefaults);
  Recorded().steps.clear();
  Recorded().expected_record = &expected->definition;

  for (int run = 0; run < 2; ++run) {
    // What the handlers changed since; the rebuild writes the definition
    // again.
    ctx->definition.Width.value = 16;
    ctx->handlers.GetDeviceID = nullptr;
    EXPECT_EQ(ctx->handlers.DeviceInitToDefaults(ctx.get()), 0) << "run " << run;
    EXPECT_EQ(std::memcmp(&ctx->definition, &expected->definition, sizeof(SAL_CameraDefinition)),
              0)
        << "run " << run;
    EXPECT_EQ(ctx->handlers.GetDeviceID, &SAL_Common_GetDeviceID) << "run " << run;
  }
  const std::vector<std::string> once = {"interface", "family", "sensor", "overrides",
                                         "Initialize"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(Names(Recorded().steps), twice);
  for (const Step& step : Recorded().steps) {
    if (step.name == "interface") {
      EXPECT_TRUE(step.record_as_built);
    }
  }
}

// The LUX330 selects keep the do-nothing entry in the FillSalHandlers slot:
// DeviceInitToDefaults does not rebuild, it only initialises. With "-" for
// the interface fill and no override, the sensor fill is the file's only
// step, and the PCIe common fill does not run.
TEST_F(FixtureSelects, SelectKeepingTheDefaultSlotIsBuiltOnce) {
  const CameraDeviceDefinition& row = FixtureRow(154);
  EXPECT_EQ(row.FillSalHandlers, &SAL_LUX330_154_FillSalHandlers);
  auto expected = RecordAsBuilt(154);
  Recorded().expected_record = &expected->definition;
  auto ctx = MakeZeroed<SAL_Context>();
  row.FillSalHandlers(ctx.get());
  ASSERT_EQ(Names(Recorded().steps), std::vector<std::string>{"sensor"});
  const Step& sensor = Recorded().steps.front();
  EXPECT_EQ(sensor.fill_slot, &SAL_Default_Handler_FillSalHandlers);
  EXPECT_TRUE(sensor.record_as_built);
  EXPECT_TRUE(sensor.common_installed);
  EXPECT_FALSE(sensor.pcie_installed);

  Recorded().steps.clear();
  ctx->definition.Width.value = 16;
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(SAL_Common_DeviceInitToDefaults(ctx.get()), 0) << "run " << run;
  }
  EXPECT_EQ(Names(Recorded().steps), (std::vector<std::string>{"Initialize", "Initialize"}));
  EXPECT_EQ(ctx->definition.Width.value, 16u);
}

// The selects whose rows the fixture keeps are the project's, expanded in
// the fixture's table: each is a function of its own that runs no recording
// fill and builds the context the product's select builds, but for its own
// address in the FillSalHandlers slot (the LUX330 select keeps the default
// entry there).
TEST_F(FixtureSelects, KeptSelectsBuildAsTheProductsDo) {
  for (uint32_t id : {188u, 1961u, 155u}) {
    const CameraDeviceDefinition& row = FixtureRow(id);
    const CameraDeviceDefinition* product = FindCameraDeviceDefinition(id);
    ASSERT_NE(product, nullptr) << id;
    EXPECT_NE(row.FillSalHandlers, product->FillSalHandlers) << id;
    auto built = MakeZeroed<SAL_Context>();
    row.FillSalHandlers(built.get());
    auto expected = MakeZeroed<SAL_Context>();
    product->FillSalHandlers(expected.get());
    EXPECT_TRUE(Recorded().steps.empty()) << id;
    EXPECT_EQ(built->handlers.FillSalHandlers,
              id == 155u ? &SAL_Default_Handler_FillSalHandlers : row.FillSalHandlers)
        << id;
    built->handlers.FillSalHandlers = expected->handlers.FillSalHandlers;
    EXPECT_EQ(std::memcmp(built.get(), expected.get(), sizeof(SAL_Context)), 0) << id;
  }
}

}  // namespace

}  // namespace camera_model_selects_test
