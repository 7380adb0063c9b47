// The thirteen X4G3-board IMX411, IMX455 and IMX461 models build their
// sensor-layer context through their device table rows: the select of the
// row's group, the definition of the group's lowest model id, the IMX4xx
// fill, then the board's slots and the sensor's power sequences and mode
// change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "tests/camera_models/camera_models_test_support.h"
#include "tests/camera_models/model_select_support.h"

namespace test_imx4xx_x4g3_selects_test {
namespace {

using camera_models_test::BuildByModel;
using camera_models_test::BuildSelectRecord;
using camera_models_test::Quiet;

struct Group {
  uint32_t definition_id;  // the select's definition fill
  uint32_t sensor_type;
  SAL_CommandFn power_on;
  SAL_CommandFn update_sensor_mode;
  SAL_CommandFn power_off;
  std::vector<uint32_t> model_ids;
};

const Group kGroups[] = {
    {1209, 45, &SAL_IMX455_X4G3_PowerOnSequence, &SAL_IMX455_X4G3_UpdateSensorMode,
     &SAL_IMX455_X4G3_PowerOffSequence, {1209, 2033, 1362, 1363, 1364, 1365}},
    {1210, 45, &SAL_IMX455_X4G3_PowerOnSequence, &SAL_IMX455_X4G3_UpdateSensorMode,
     &SAL_IMX455_X4G3_PowerOffSequence, {1210}},
    {1207, 49, &SAL_IMX461_X4G3_PowerOnSequence, &SAL_IMX461_X4G3_UpdateSensorMode,
     &SAL_IMX461_X4G3_PowerOffSequence, {1207}},
    {1208, 49, &SAL_IMX461_X4G3_PowerOnSequence, &SAL_IMX461_X4G3_UpdateSensorMode,
     &SAL_IMX461_X4G3_PowerOffSequence, {1208}},
    {1205, 40, &SAL_IMX411_X4G3_PowerOnSequence, &SAL_IMX411_X4G3_UpdateSensorMode,
     &SAL_IMX411_X4G3_PowerOffSequence, {1205, 1299, 2021}},
    {1206, 40, &SAL_IMX411_X4G3_PowerOnSequence, &SAL_IMX411_X4G3_UpdateSensorMode,
     &SAL_IMX411_X4G3_PowerOffSequence, {1206}},
};

TEST(Imx4xxX4G3Selects, EveryModelBuildsItsGroupsTableThroughItsRow) {
  Quiet quiet;
  // The slots the IMX4xx fill writes.
  auto imx4xx_fill = camera_models_test::MakeZeroed<SAL_Context>();
  SAL_IMX4xx_Fill_Handlers(imx4xx_fill.get());
  ASSERT_NE(imx4xx_fill->handlers.Initialize, nullptr);
  size_t models = 0;
  for (const Group& g : kGroups) {
    const CameraDeviceDefinition* first = FindCameraDeviceDefinition(g.model_ids.front());
    ASSERT_NE(first, nullptr);
    for (uint32_t id : g.model_ids) {
      SCOPED_TRACE(id);
      ++models;
      const CameraDeviceDefinition* row = FindCameraDeviceDefinition(id);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->attributes.sensor_type, g.sensor_type);
      EXPECT_EQ(row->attributes.interface_type, SAL_IMX4XX_INTERFACE_X4G3);
      EXPECT_TRUE(model_select_test::IsModelSelect(row->FillSalHandlers));
      // One select per group.
      EXPECT_EQ(row->FillSalHandlers, first->FillSalHandlers);

      auto ctx = BuildByModel(id);
      const SAL_Handlers& h = ctx->handlers;
      EXPECT_EQ(h.FillSalHandlers, row->FillSalHandlers);
      // The group's definition, with the common fill's write after it.
      EXPECT_EQ(SAL_DefinitionIdForModel(id), g.definition_id);
      const SAL_ModelDefinition* definition = SAL_FindModelDefinition(g.definition_id);
      ASSERT_NE(definition, nullptr);
      auto expected = BuildSelectRecord(*definition);
      EXPECT_EQ(std::memcmp(&ctx->definition, &expected->definition,
                            sizeof(SAL_CameraDefinition)),
                0);
      // The IMX4xx fill ran before the board's slots.
      EXPECT_EQ(h.SetExposureTime, &SAL_IMX4xx_SetExposureTime);
      EXPECT_EQ(h.Initialize, imx4xx_fill->handlers.Initialize);
      EXPECT_EQ(h.EnableSensor, imx4xx_fill->handlers.EnableSensor);
      // The board's slots.
      EXPECT_EQ(h.GetProbeValue, &SAL_ZL_X4G3_FF_GetProbeValue);
      EXPECT_EQ(h.SetProbeSelector, &SAL_ZL_X4G3_FF_SetProbeSelector);
      EXPECT_EQ(h.SetImageArea, &SAL_IMX4xx_X4G3_SetImageArea);
      EXPECT_EQ(h.InitializePowerSequence, &SAL_ZL_X4G3_FF_PowerSequenceInit);
      EXPECT_EQ(h.ReadMainVoltage, &SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage);
      EXPECT_EQ(h.SetHighConversionGain, &SAL_IMX4xx_X4G3_SetHighConversionGain);
      EXPECT_EQ(h.SetHeight, &SAL_IMX4xx_X4G3_SetHeight);
      EXPECT_EQ(h.SetOffsetY, &SAL_IMX4xx_X4G3_SetOffsetY);
      // The sensor's.
      EXPECT_EQ(h.ExecutePowerOnSequence, g.power_on);
      EXPECT_EQ(h.UpdateSensorMode, g.update_sensor_mode);
      EXPECT_EQ(h.ExecutePowerOffSequence, g.power_off);

      // A rebuild through the slot gives the same table.
      auto again = camera_models_test::MakeZeroed<SAL_Context>();
      h.FillSalHandlers(again.get());
      EXPECT_EQ(std::memcmp(&again->handlers, &h, sizeof(SAL_Handlers)), 0);
    }
  }
  EXPECT_EQ(models, 13u);
}

// The six selects serve the thirteen models and no other row.
TEST(Imx4xxX4G3Selects, TheSixSelectsServeTheThirteenModelsAlone) {
  std::set<uint32_t> listed;
  std::set<SAL_FillFn> selects;
  for (const Group& g : kGroups) {
    listed.insert(g.model_ids.begin(), g.model_ids.end());
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(g.model_ids.front());
    ASSERT_NE(row, nullptr);
    selects.insert(row->FillSalHandlers);
  }
  EXPECT_EQ(selects.size(), 6u);
  std::set<uint32_t> served;
  for (const CameraDeviceDefinition& row : CameraDeviceDefinitionTable) {
    if (selects.count(row.FillSalHandlers) != 0) served.insert(row.attributes.model_id);
  }
  EXPECT_EQ(served, listed);
}

}  // namespace
}  // namespace test_imx4xx_x4g3_selects_test
