// The camera device definition table: the search and its fallback row, the
// rows' attributes as the device-access layer takes them, the selects that
// several model ids share, and what a select builds.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models_test_support.h"
#include "model_select_support.h"

namespace device_definition_table_test {

namespace {

using camera_models_test::BuildByModel;
using camera_models_test::BuildDefinition;
using camera_models_test::ExpectCommonHandlerSlots;
using camera_models_test::MakeZeroed;
using camera_models_test::Quiet;
using camera_models_test::WriteCommonFillMember;
using model_select_test::IsModelSelect;
using model_select_test::ModelSelectId;

const CameraDeviceDefinition* Row(uint32_t model_id) {
  return FindCameraDeviceDefinition(model_id);
}

// ---------------------------------------------------------------------------
// Search.

TEST(DeviceDefinitionTable, Model133FindsTheSearchedRowNeverTheFallback) {
  const CameraDeviceDefinition& fallback = CameraDeviceFallbackDefinition();
  EXPECT_EQ(&fallback, &CameraDeviceDefinitionTable[CAMERA_DEVICE_DEFINITION_COUNT - 1]);
  const CameraDeviceDefinition* found = Row(133);
  ASSERT_NE(found, nullptr);
  EXPECT_NE(found, &fallback);
  EXPECT_LT(found - CameraDeviceDefinitionTable,
            static_cast<ptrdiff_t>(CAMERA_DEVICE_SEARCHED_ROWS));
  EXPECT_EQ(found->lens_type, CAMERA_LENS_CONTROLLER);
  EXPECT_EQ(found->flash_model, CAMERA_FLASH_16M_64K);

  // The fallback row: model 133 without lens controller, 32 MiB flash, on
  // the select of the searched row.
  EXPECT_EQ(fallback.attributes.model_id, 133u);
  EXPECT_EQ(fallback.attributes.sensor_type, 6u);
  EXPECT_EQ(fallback.attributes.digital_lines_type, 1u);
  EXPECT_EQ(fallback.attributes.interface_type, 1u);
  EXPECT_EQ(CameraDeviceDefinition_TalType(fallback), 0u);
  EXPECT_EQ(fallback.attributes.controller_type, 1u);
  EXPECT_EQ(fallback.lens_type, CAMERA_LENS_NONE);
  EXPECT_EQ(fallback.flash_model, CAMERA_FLASH_32M_64K);
  EXPECT_EQ(fallback.FillSalHandlers, found->FillSalHandlers);
}

TEST(DeviceDefinitionTable, UnknownIdsFindNoRow) {
  for (uint32_t id : {0u, 1u, 134u, 142u, 914u + 10000u, 2058u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Row(id), nullptr) << id;
  }
}

TEST(DeviceDefinitionTable, EverySearchedRowIsFoundByItsOwnId) {
  for (size_t i = 0; i < CAMERA_DEVICE_SEARCHED_ROWS; ++i) {
    const CameraDeviceDefinition& row = CameraDeviceDefinitionTable[i];
    EXPECT_EQ(Row(row.attributes.model_id), &row) << "model " << row.attributes.model_id;
  }
}

// ---------------------------------------------------------------------------
// Attributes.

TEST(DeviceDefinitionTable, EveryRowPassesDalSetAttributes) {
  Quiet quiet;
  for (const CameraDeviceDefinition& row : CameraDeviceDefinitionTable) {
    auto dal = MakeZeroed<DAL_Context>();
    ASSERT_EQ(DAL_SetAttributes(dal.get(), &row.attributes), 1)
        << "model " << row.attributes.model_id;
    EXPECT_EQ(DAL_GetAttrSensorType(dal.get()), row.attributes.sensor_type);
    EXPECT_EQ(DAL_GetAttrDigitalLinesType(dal.get()), row.attributes.digital_lines_type);
    EXPECT_EQ(DAL_GetAttrInterfaceType(dal.get()), row.attributes.interface_type);
    EXPECT_EQ(DAL_GetAttrControllerType(dal.get()), 1u);
    EXPECT_NE(row.FillSalHandlers, nullptr);
    EXPECT_TRUE(row.flash_model >= 1 && row.flash_model <= 3);
  }
}

// Rows whose fields stand apart, spelled out: catches columns taken in the
// wrong order anywhere between the data and the table.
TEST(DeviceDefinitionTable, DistinctRowsKeepTheirFields) {
  struct Expected {
    uint32_t model, sensor, lines, iface, tal, lens, flash;
  };
  const Expected cases[] = {
      {855, 5, 1, 1, 3, 2, 2},   {198, 5, 1, 1, 0, 2, 1},   {1961, 45, 5, 8, 4, 2, 3},
      {200, 4, 1, 1, 2, 2, 1},   {1848, 71, 2, 7, 5, 1, 1}, {914, 40, 7, 7, 0, 1, 1},
      {1044, 45, 7, 7, 0, 1, 1}, {1209, 45, 1, 8, 0, 2, 2}, {2028, 74, 1, 9, 0, 2, 2},
      {1975, 44, 9, 8, 0, 2, 2}, {901, 35, 5, 8, 0, 2, 2},  {703, 35, 6, 8, 0, 2, 2},
      {1864, 47, 1, 8, 0, 1, 3}, {151, 6, 1, 4, 0, 2, 1},   {148, 12, 2, 3, 0, 1, 1},
      {1366, 37, 1, 2, 0, 1, 2}, {133, 6, 1, 1, 0, 2, 1},
  };
  for (const Expected& c : cases) {
    const CameraDeviceDefinition* row = Row(c.model);
    ASSERT_NE(row, nullptr) << c.model;
    EXPECT_EQ(row->attributes.sensor_type, c.sensor) << c.model;
    EXPECT_EQ(row->attributes.digital_lines_type, c.lines) << c.model;
    EXPECT_EQ(row->attributes.interface_type, c.iface) << c.model;
    EXPECT_EQ(CameraDeviceDefinition_TalType(*row), c.tal) << c.model;
    EXPECT_EQ(row->lens_type, c.lens) << c.model;
    EXPECT_EQ(row->flash_model, c.flash) << c.model;
  }
}

TEST(DeviceDefinitionTable, RowsPerInterfaceAndTemperatureLayerType) {
  std::map<uint32_t, int> per_interface, per_tal;
  for (size_t i = 0; i < CAMERA_DEVICE_SEARCHED_ROWS; ++i) {
    ++per_interface[CameraDeviceDefinitionTable[i].attributes.interface_type];
    ++per_tal[CameraDeviceDefinition_TalType(CameraDeviceDefinitionTable[i])];
  }
  EXPECT_EQ(per_interface,
            (std::map<uint32_t, int>{{1, 21}, {2, 48}, {3, 8}, {4, 4}, {7, 103}, {8, 45}, {9, 4}}));
  EXPECT_EQ(per_tal, (std::map<uint32_t, int>{{0, 224}, {2, 4}, {3, 1}, {4, 1}, {5, 3}}));
}

// ---------------------------------------------------------------------------
// Shared selects.

TEST(DeviceDefinitionTable, ModelIdsJoinedInTheTableShareOneSelect) {
  const std::vector<std::vector<uint32_t>> shared = {
      {249,  1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1924, 1013, 1014, 1015,
       1016, 1017, 2030, 1018, 1019, 1020, 1021, 1022, 2029, 1023, 1024, 1025, 1026},
      {855, 198, 256},
      {901, 703},
      {900, 1980, 701},
      {1050, 1119, 1290, 1291, 1975},
      {191, 1351},
      {1137, 1978},
      {1209, 2033, 1362, 1363, 1364, 1365},
      {1205, 1299, 2021},
      {133, 920, 221},
  };
  for (const auto& ids : shared) {
    const CameraDeviceDefinition* first = Row(ids.front());
    ASSERT_NE(first, nullptr);
    for (uint32_t id : ids) {
      ASSERT_NE(Row(id), nullptr) << id;
      EXPECT_EQ(Row(id)->FillSalHandlers, first->FillSalHandlers) << id << " and " << ids.front();
    }
  }
  // Neighbours on the same table line keep selects of their own.
  for (auto [a, b] : {std::pair{249u, 250u},
                      {250u, 248u},
                      {197u, 198u},
                      {1210u, 1209u},
                      {1206u, 1205u},
                      {155u, 154u},
                      {1044u, 1043u}}) {
    EXPECT_NE(Row(a)->FillSalHandlers, Row(b)->FillSalHandlers) << a << " and " << b;
  }
  std::set<SAL_FillFn> selects;
  for (size_t i = 0; i < CAMERA_DEVICE_SEARCHED_ROWS; ++i) {
    selects.insert(CameraDeviceDefinitionTable[i].FillSalHandlers);
  }
  EXPECT_EQ(selects.size(), 168u);
}

// ---------------------------------------------------------------------------
// What a select builds.

TEST(DeviceDefinitionTable, SelectBuildsTheContextAndStoresItselfForTheRebuild) {
  Quiet quiet;
  auto ctx = BuildByModel(188);
  EXPECT_STREQ(ctx->definition.DeviceModelName.text, "ZL-X2G2-188");
  EXPECT_EQ(ctx->handlers.FillSalHandlers, Row(188)->FillSalHandlers);
  EXPECT_EQ(ctx->definition.Initialize.available, 1);  // the default fill ran first

  // The two LUX330 selects keep the do-nothing entry.
  for (uint32_t id : {154u, 155u}) {
    auto lux = BuildByModel(id);
    EXPECT_EQ(lux->handlers.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers) << id;
    EXPECT_EQ(lux->definition.Initialize.available, 1) << id;
  }

  // A select whose definition leaves binning unavailable keeps the value 1
  // that the default fill wrote.
  auto scientific = BuildByModel(1961);
  EXPECT_EQ(scientific->handlers.FillSalHandlers, Row(1961)->FillSalHandlers);
  EXPECT_STREQ(scientific->definition.DeviceModelName.text, "ZL-IMX455-1961");
  EXPECT_EQ(scientific->definition.BinningHorizontal.available, 0);
  EXPECT_EQ(scientific->definition.BinningHorizontal.value, 1u);
}

// Every searched row's select applies the definition of its model id: no
// select is left that builds the context without one. After the definition
// the common fill writes the bandwidth limit of the frame rate and the
// sensor fills run, which may write members of their own (limits the sensor
// computes); the model's name stays the definition's.
TEST(DeviceDefinitionTable, EverySearchedSelectAppliesADefinition) {
  Quiet quiet;
  // What a select leaves when it applies no definition.
  auto blank = MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(blank.get());
  WriteCommonFillMember(blank->definition);
  std::set<uint32_t> without;
  for (size_t i = 0; i < CAMERA_DEVICE_SEARCHED_ROWS; ++i) {
    const CameraDeviceDefinition& row = CameraDeviceDefinitionTable[i];
    const uint32_t id = row.attributes.model_id;
    auto built = BuildByModel(id);
    // The select applies a definition exactly when the record differs from
    // what the select leaves without one.
    const bool applied =
        std::memcmp(&built->definition, &blank->definition, sizeof(SAL_CameraDefinition)) != 0;
    EXPECT_NE(SAL_DefinitionFillForModel(id), nullptr) << "model " << id;
    if (!applied) without.insert(id);
    const SAL_ModelDefinition* definition =
        SAL_FindModelDefinition(SAL_DefinitionIdForModel(id));
    ASSERT_NE(definition, nullptr) << "model " << id;
    auto direct = BuildDefinition(*definition);
    EXPECT_STREQ(built->definition.DeviceModelName.text, direct->definition.DeviceModelName.text)
        << "model " << id;
  }
  EXPECT_EQ(without, std::set<uint32_t>{});
  EXPECT_EQ(CAMERA_DEVICE_SEARCHED_ROWS, 233u);
}

// Every row, the fallback row too, names one of the generated model selects
// (camera_models/camera_model_selects.csv has a row for each select id of
// the table), the rows reach every one of them, and the fallback row's select
// is the one of its searched twin. Null and the default fill are none.
TEST(DeviceDefinitionTable, EveryRowNamesAGeneratedSelect) {
  std::set<std::string_view> reached;
  for (const CameraDeviceDefinition& row : CameraDeviceDefinitionTable) {
    const std::string_view id = ModelSelectId(row.FillSalHandlers);
    EXPECT_FALSE(id.empty()) << "model " << row.attributes.model_id;
    reached.insert(id);
  }
  EXPECT_EQ(reached.size(), static_cast<size_t>(KV_CAMERA_MODEL_SELECT_COUNT));
  EXPECT_EQ(ModelSelectId(CameraDeviceFallbackDefinition().FillSalHandlers), "CMV20000_133");
  EXPECT_EQ(ModelSelectId(Row(1373)->FillSalHandlers), "IMX542_1373");
  EXPECT_FALSE(IsModelSelect(nullptr));
  EXPECT_FALSE(IsModelSelect(&SAL_Default_Handler_FillSalHandlers));
}

// Every row, the fallback row too, is a PCIe camera's: its select installs
// the common and the PCIe common handlers.
TEST(DeviceDefinitionTable, EverySelectInstallsTheCommonAndPcieCommonHandlers) {
  Quiet quiet;
  auto defaults = MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(defaults.get());
  for (size_t i = 0; i < CAMERA_DEVICE_DEFINITION_COUNT; ++i) {
    const CameraDeviceDefinition& row = CameraDeviceDefinitionTable[i];
    auto ctx = MakeZeroed<SAL_Context>();
    row.FillSalHandlers(ctx.get());
    const std::string label = "row " + std::to_string(i) + " model " +
                              std::to_string(row.attributes.model_id);
    // The CMV20000 file (sensor type 6) replaces the trigger-mode setter: a
    // change under the multi-slope selector re-applies the multi-slope mode.
    // The IMX174 file (sensor type 12) replaces it too (the sensor's own
    // trigger registers, then the exposure again) and sets the frame rate
    // through the Sony IMX common setter; so does the IMX25x file (sensor
    // types 19, 22, 24, 25 and 50: fast trigger by the burst count, the
    // trigger set-up, the exposure again). Four X4G3 IMX53x models read their
    // device id from the board's own registers.
    std::set<std::string> replaced;
    const uint32_t type = row.attributes.sensor_type;
    if (type == 6) replaced = {"SetTriggerMode"};
    if (type == 12 || type == 19 || type == 22 || type == 24 || type == 25 || type == 50) {
      replaced = {"SetTriggerMode", "SetAcquisitionFrameRate"};
    }
    const uint32_t model = row.attributes.model_id;
    if (model == 1857 || model == 1858 || model == 1863 || model == 1864) {
      replaced = {"GetDeviceID"};
    }
    // The scientific IMX455 camera reads its firmware versions through the
    // ZLS family's handler.
    if (model == 1961) replaced = {"GetDeviceFirmwareVersion"};
    // The GSENSE6060 cameras (sensor types 35 and 36) and the GMAX4651
    // cameras (44, over the GSENSE6060 file): the ZLS family's firmware
    // versions, the device ID from the sensor information file and the
    // sensor's own DP tree.
    if (type == 35 || type == 36 || type == 44) {
      replaced = {"GetDeviceFirmwareVersion", "GetDeviceID",       "SetDPUnitSelector",
                  "SetDPProcSelector",        "SetDPParamSelector", "SetDPParamValue"};
    }
    // The X4G3 IMX411, IMX455, IMX461 and IMX661 cameras and the QRL IMX411
    // and IMX455 cameras set the trigger mode through the IMX4xx base (the
    // sensor's trigger registers).
    if (row.attributes.interface_type == 8 &&
        (type == 40 || type == 45 || type == 49 || type == 69) && model != 1961) {
      replaced = {"SetTriggerMode"};
    }
    if (row.attributes.interface_type == 7 && (type == 40 || type == 45)) {
      replaced = {"SetTriggerMode"};
    }
    // The X4G3 and QRL IMX811 cameras: the IMX4xx base's trigger mode and
    // the file's frame rate (in rolling free run through the exposure).
    if (type == 70) replaced = {"SetTriggerMode", "SetAcquisitionFrameRate"};
    // The IMX927 cameras: the Sony IMX common frame rate and the file's
    // acquisition start (it wakes the sensor and trains the link) and trigger
    // mode (it switches the sensor's operating mode), but on the TESTER
    // models 2038 and 2039, which keep the common trigger mode.
    if (type == 74) {
      replaced = {"SetAcquisitionFrameRate", "AcquisitionStart"};
      if (model != 2038 && model != 2039) replaced.insert("SetTriggerMode");
    }
    ExpectCommonHandlerSlots(*ctx, label, replaced);
    // A slot that neither common fill writes is the sensor file's: the
    // selects write their own, but the IMX990 camera's, which replaces
    // Initialize alone, and the LUX330 cameras' (models 154 and 155),
    // Initialize and the bit depth.
    if (model == 1594 || model == 154 || model == 155) {
      EXPECT_EQ(ctx->handlers.SetExposureTime, defaults->handlers.SetExposureTime) << label;
    } else {
      EXPECT_NE(ctx->handlers.SetExposureTime, defaults->handlers.SetExposureTime) << label;
    }
  }
  // A rebuild through the slot installs them again.
  auto ctx = BuildByModel(1373);
  ctx->handlers.GetDeviceConnectionStatus = nullptr;
  ctx->handlers.GetDeviceFirmwareVersion = nullptr;
  ctx->WriteReg = nullptr;
  ctx->handlers.FillSalHandlers(ctx.get());
  ExpectCommonHandlerSlots(*ctx, "model 1373 rebuilt");
}

TEST(DeviceDefinitionTable, SelectRunTwiceLeavesTheRecordOfOneRun) {
  Quiet quiet;
  for (uint32_t id : {148u, 1351u, 1285u, 915u, 1210u}) {
    auto once = BuildByModel(id);
    auto twice = BuildByModel(id);
    // Handlers change what the definition wrote; the rebuild through the
    // FillSalHandlers slot writes it again.
    SAL_CameraDefinition& d = twice->definition;
    d.Width.value = 16;
    d.OffsetX.max = 24;
    d.ExposureTime.value = 5000.0f;
    d.ExposureTime.min = 1.0f;
    d.PixelFormat.value = d.PixelFormat.list[0];
    d.LineSelector.value = d.LineSelector.list[1];
    d.BinningHorizontal.value = 2;
    twice->handlers.FillSalHandlers(twice.get());
    EXPECT_EQ(std::memcmp(&once->definition, &twice->definition, sizeof(SAL_CameraDefinition)), 0)
        << "model " << id;
    EXPECT_EQ(std::memcmp(&once->handlers, &twice->handlers, sizeof(SAL_Handlers)), 0)
        << "model " << id;
  }
}

}  // namespace

}  // namespace device_definition_table_test
