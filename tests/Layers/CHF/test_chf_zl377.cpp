// The unit registers of the scientific PCIe cameras on a kit camera opened
// by the PCIe enumerator, through the client calls: the calibration-data
// unit 9 over the camera's configuration page (named fields written and read
// back, the page the camera stores, acquisition around the write, the page
// kept in step with the camera, failures), the other units of the set, and
// the calibration-data functions as the sensor files call them.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/CHF/CHF_ZL377.h"
#include "Layers/SAL/B/SAL_BorinCamsSandbox.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "tests/Layers/CHF/test_chf_zl377_kit.h"
#include "tests/support/log_capture.h"

namespace {

using zl377test::FieldOf;
using zl377test::kDeviceUnitRegister;
using zl377test::kDeviceUnitRegisterSelector;
using zl377test::kDeviceUnitRegisterSelectorDescription;
using zl377test::kDeviceUnitRegisterSelectorName;
using zl377test::kDeviceUnitRegisterType;
using zl377test::kDeviceUnitSelector;
using zl377test::LengthOf;
using zl377test::RequestsOf;

// A plain integer field of the BETA layouts' pages (14 bits).
const char* const kField = "326 TRAIN_DATA";
constexpr uint32_t kFieldMask = 0x3FFF;

constexpr uint8_t kHeaderRead = 0xEB;
constexpr uint8_t kPageWrite = 0xEC;

class Zl377KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = zl377test::CanonicalPage(1);
    page_size_ = static_cast<uint32_t>(page_.size());
    kit_.SetCameraPage(page_);
    ASSERT_TRUE(kit_.Open()) << kit_.open_result();
  }

  // Unit 9 selected and the field selected by its name.
  void SelectField() {
    ASSERT_EQ(kit_.WriteU32(kDeviceUnitSelector, 9), GC_ERR_SUCCESS);
    ASSERT_EQ(kit_.WriteText(kDeviceUnitRegisterSelectorName, kField), GC_ERR_SUCCESS);
  }
  uint32_t FieldValue() {
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(kit_.ReadU32(kDeviceUnitRegister, &v), GC_ERR_SUCCESS);
    return v;
  }
  // A value of the field other than the page's.
  uint32_t NewValue() {
    return (static_cast<uint32_t>(FieldOf(page_, kField)) ^ 0x1555u) & kFieldMask;
  }
  // A page whose first byte and field differ from the page in force.
  std::vector<uint8_t> OtherPage(uint32_t first_seed) {
    for (uint32_t seed = first_seed;; ++seed) {
      std::vector<uint8_t> other = zl377test::CanonicalPage(seed);
      if (other[0] != page_[0] && FieldOf(other, kField) != FieldOf(page_, kField)) return other;
    }
  }

  zl377test::Zl377Kit kit_;
  std::vector<uint8_t> page_;
  uint32_t page_size_ = 0;
};

// ---- the calibration-data unit ----

TEST_F(Zl377KitTest, FieldByNameIsWrittenReadBackAndStoredAsTheConverterPacksThePage) {
  SelectField();
  // The unit's start selected the firmware version of the scientific models.
  EXPECT_EQ(kit_.script().selector, 1u);
  std::string name;
  ASSERT_EQ(kit_.ReadText(kDeviceUnitRegisterSelectorName, &name), GC_ERR_SUCCESS);
  EXPECT_EQ(name, kField);
  EXPECT_EQ(FieldValue(), static_cast<uint32_t>(FieldOf(page_, kField)));

  const uint32_t v = NewValue();
  kit_.mcu().ClearRequests();
  ASSERT_EQ(kit_.WriteU32(kDeviceUnitRegister, v), GC_ERR_SUCCESS);
  EXPECT_EQ(FieldValue(), v);

  const std::vector<uint8_t> expected = zl377test::Repacked(page_, [&](zl377test::Converter& c) {
    c.SelectFieldByName(kField);
    c.SetFieldValueInt32(static_cast<int32_t>(v));
  });
  ASSERT_NE(expected, page_);
  const auto writes = RequestsOf(kit_.mcu(), kPageWrite);
  ASSERT_EQ(writes.size(), 1u);
  // One page of the packed size, to the page number the camera's page names.
  EXPECT_EQ(LengthOf(writes[0]), page_size_);
  EXPECT_EQ(writes[0][3], 0x81);
  EXPECT_EQ(std::vector<uint8_t>(writes[0].begin() + 8, writes[0].end()), expected);
  EXPECT_EQ(kit_.CameraPage(page_[0]), expected);
}

TEST_F(Zl377KitTest, FieldSelectedByIndexNamesTheSameField) {
  SelectField();
  uint32_t index = 0;
  ASSERT_EQ(kit_.ReadU32(kDeviceUnitRegisterSelector, &index), GC_ERR_SUCCESS);
  uint32_t min = 1, max = 0, inc = 0;
  ASSERT_EQ(kit_.ReadU32(kDeviceUnitRegisterSelector + 4, &min), GC_ERR_SUCCESS);
  ASSERT_EQ(kit_.ReadU32(kDeviceUnitRegisterSelector + 8, &max), GC_ERR_SUCCESS);
  ASSERT_EQ(kit_.ReadU32(kDeviceUnitRegisterSelector + 0xC, &inc), GC_ERR_SUCCESS);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(inc, 1u);
  uint32_t count = 0;
  zl377test::Repacked(page_, [&](zl377test::Converter& c) { count = c.GetFieldsCount(); });
  EXPECT_EQ(max, count - 1);
  ASSERT_GT(max, index);

  // Another field by index, then back by index to the named one.
  ASSERT_EQ(kit_.WriteU32(kDeviceUnitRegisterSelector, 0), GC_ERR_SUCCESS);
  std::string first;
  ASSERT_EQ(kit_.ReadText(kDeviceUnitRegisterSelectorName, &first), GC_ERR_SUCCESS);
  EXPECT_NE(first, kField);
  ASSERT_EQ(kit_.WriteU32(kDeviceUnitRegisterSelector, index), GC_ERR_SUCCESS);
  std::string name;
  ASSERT_EQ(kit_.ReadText(kDeviceUnitRegisterSelectorName, &name), GC_ERR_SUCCESS);
  EXPECT_EQ(name, kField);
  // Past the last field: refused, the selection kept.
  EXPECT_EQ(kit_.WriteU32(kDeviceUnitRegisterSelector, max + 1), GC_ERR_ERROR);
  ASSERT_EQ(kit_.ReadText(kDeviceUnitRegisterSelectorName, &name), GC_ERR_SUCCESS);
  EXPECT_EQ(name, kField);
}

TEST_F(Zl377KitTest, TypeAndEnumerationOfAGainField) {
  const char* const gain_field = "297 PGA_GAIN_T";
  uint32_t type = 0, count = 0, item = 0;
  zl377test::Repacked(page_, [&](zl377test::Converter& c) {
    c.SelectFieldByName(gain_field);
    type = c.GetFieldType();
    count = c.GetEnumValueCount();
    c.SetEnumValueIndex(1);
    item = c.GetEnumValueItem();
  });
  ASSERT_GT(count, 1u);
  ASSERT_EQ(kit_.WriteU32(kDeviceUnitSelector, 9), GC_ERR_SUCCESS);
  ASSERT_EQ(kit_.WriteText(kDeviceUnitRegisterSelectorName, gain_field), GC_ERR_SUCCESS);
  uint32_t v = 0;
  ASSERT_EQ(kit_.ReadU32(kDeviceUnitRegisterType, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, type);
  ASSERT_EQ(kit_.ReadU32(zl377test::kDeviceUnitRegisterEnumValueCount, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, count);
  ASSERT_EQ(kit_.WriteU32(zl377test::kDeviceUnitRegisterEnumValueIndex, 1), GC_ERR_SUCCESS);
  ASSERT_EQ(kit_.ReadU32(zl377test::kDeviceUnitRegisterEnumValueIndex, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(kit_.ReadU32(zl377test::kDeviceUnitRegisterEnumValue, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, item);
}

TEST_F(Zl377KitTest, WriteDuringAcquisitionStopsWritesAndRestarts) {
  SelectField();
  kit_.cal()->SAL_ctx.acquisition_running = 1;
  kit_.mcu().ClearRequests();
  ASSERT_EQ(kit_.WriteU32(kDeviceUnitRegister, NewValue()), GC_ERR_SUCCESS);
  const auto& steps = kit_.script().acquisition;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].first, "stop");
  EXPECT_EQ(steps[1].first, "start");
  // Stopped before the page write was sent, started after it.
  const auto requests = kit_.mcu().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][0], kPageWrite);
  EXPECT_EQ(steps[0].second, 0u);
  EXPECT_EQ(steps[1].second, 1u);
  EXPECT_EQ(kit_.cal()->SAL_ctx.acquisition_running, 1);
}

TEST_F(Zl377KitTest, UnchangedFirstByteCostsOneOneByteRead) {
  SelectField();
  kit_.mcu().ClearRequests();
  ASSERT_EQ(CDS_CheckPageSync(kit_.chf()), GC_ERR_SUCCESS);
  const auto requests = kit_.mcu().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][0], kHeaderRead);
  EXPECT_EQ(LengthOf(requests[0]), 1u);
  // Also after the layer's own write: the converter holds the written page.
  ASSERT_EQ(kit_.WriteU32(kDeviceUnitRegister, NewValue()), GC_ERR_SUCCESS);
  kit_.mcu().ClearRequests();
  ASSERT_EQ(CDS_CheckPageSync(kit_.chf()), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.mcu().requests().size(), 1u);
}

TEST_F(Zl377KitTest, PageRewrittenBehindTheLayerIsReloaded) {
  SelectField();
  const std::vector<uint8_t> other = OtherPage(2);
  kit_.mcu().SetConfigMemory(page_[0] * page_size_, other);
  kit_.mcu().ClearRequests();
  ASSERT_EQ(CDS_CheckPageSync(kit_.chf()), GC_ERR_SUCCESS);
  const auto reads = RequestsOf(kit_.mcu(), kHeaderRead);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(LengthOf(reads[0]), 1u);
  EXPECT_EQ(LengthOf(reads[1]), page_size_);
  // The reload keeps page 0 and the selected field.
  EXPECT_EQ(FieldValue(), static_cast<uint32_t>(FieldOf(other, kField)));
}

TEST_F(Zl377KitTest, GainWriteReloadsThePage) {
  // Before the page was ever loaded the event has nothing to refresh.
  kit_.mcu().ClearRequests();
  ASSERT_EQ(kit_.WriteF32(zl377test::kGain, 1.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(kit_.mcu().requests().empty());
  SelectField();
  const std::vector<uint8_t> other = OtherPage(5);
  kit_.mcu().SetConfigMemory(page_[0] * page_size_, other);
  kit_.mcu().ClearRequests();
  ASSERT_EQ(kit_.WriteF32(zl377test::kGain, 2.0f), GC_ERR_SUCCESS);
  const auto reads = RequestsOf(kit_.mcu(), kHeaderRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(LengthOf(reads[0]), page_size_);
  EXPECT_EQ(FieldValue(), static_cast<uint32_t>(FieldOf(other, kField)));
}

TEST_F(Zl377KitTest, FailedPageWriteLeavesTheConverterHoldingTheCameraValue) {
  SelectField();
  const uint32_t old_value = FieldValue();
  kit_.cal()->SAL_ctx.acquisition_running = 1;
  kit_.mcu().ClearRequests();
  kit_.mcu().RefuseRequest(0);
  EXPECT_NE(kit_.WriteU32(kDeviceUnitRegister, NewValue()), GC_ERR_SUCCESS);
  ASSERT_EQ(RequestsOf(kit_.mcu(), kPageWrite).size(), 1u);
  EXPECT_EQ(FieldValue(), old_value);
  EXPECT_EQ(kit_.CameraPage(page_[0]), page_);
  // Acquisition stopped for the write runs again after its failure.
  ASSERT_EQ(kit_.script().acquisition.size(), 2u);
  EXPECT_EQ(kit_.script().acquisition[0].first, "stop");
  EXPECT_EQ(kit_.script().acquisition[1].first, "start");
  EXPECT_EQ(kit_.cal()->SAL_ctx.acquisition_running, 1);
  // The converter and the camera agree: no reload.
  kit_.mcu().ClearRequests();
  ASSERT_EQ(CDS_CheckPageSync(kit_.chf()), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.mcu().requests().size(), 1u);
}

// A page reload whose read fails during acquisition: the converter keeps
// its page, acquisition runs again and the read's failure is answered.
TEST_F(Zl377KitTest, FailedPageReloadDuringAcquisitionRestartsIt) {
  SelectField();
  const uint32_t old_value = FieldValue();
  kit_.mcu().SetConfigMemory(page_[0] * page_size_, OtherPage(2));
  kit_.cal()->SAL_ctx.acquisition_running = 1;
  kit_.mcu().ClearRequests();
  kit_.mcu().RefuseRequest(1);  // the first-byte read passes, the page read fails
  EXPECT_NE(CDS_CheckPageSync(kit_.chf()), GC_ERR_SUCCESS);
  const auto& steps = kit_.script().acquisition;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].first, "stop");
  EXPECT_EQ(steps[1].first, "start");
  EXPECT_EQ(kit_.cal()->SAL_ctx.acquisition_running, 1);
  EXPECT_EQ(FieldValue(), old_value);
}

TEST_F(Zl377KitTest, SensorInitialisationDisabledRefusesUnit9AndKeepsTheUnit) {
  ASSERT_EQ(kit_.Write(2, 4097, 5), GC_ERR_SUCCESS);
  // The flag of both layers.
  EXPECT_EQ(kit_.cal()->SAL_ctx.sensor_init_disabled, 1);
  EXPECT_EQ(kit_.cal()->DAL_ctx.stream_reset_disabled, 1);
  EXPECT_EQ(kit_.cal()->DAL_ctx.sensor_init_disabled, 1);
  uint32_t flag = 0;
  ASSERT_EQ(kit_.ReadU32(kDeviceUnitRegister, &flag), GC_ERR_SUCCESS);
  EXPECT_EQ(flag, 1u);

  kit_.mcu().ClearRequests();
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(kit_.WriteU32(kDeviceUnitSelector, 9), GC_ERR_ERROR);
  });
  EXPECT_NE(log.find("CHF_ZL377_SetDeviceUnitSelector sensor initialization is disabled\n"),
            std::string::npos);
  EXPECT_EQ(kit_.Unit(), 2u);
  EXPECT_TRUE(kit_.mcu().requests().empty());
  // The after-write event of Gain refuses alike.
  EXPECT_EQ(CHF_ZL377_EventParameterUpdatedSpecific(kit_.chf(), zl377test::kGain),
            GC_ERR_ERROR);

  ASSERT_EQ(kit_.Write(2, 4097, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.cal()->SAL_ctx.sensor_init_disabled, 0);
  EXPECT_EQ(kit_.cal()->DAL_ctx.stream_reset_disabled, 0);
  EXPECT_EQ(kit_.cal()->DAL_ctx.sensor_init_disabled, 0);
  EXPECT_EQ(kit_.WriteU32(kDeviceUnitSelector, 9), GC_ERR_SUCCESS);
}

TEST_F(Zl377KitTest, ModelWithoutALayoutFailsUnit9AndKeepsTheUnit) {
  kit_.script().model_name = "KVLINE9-UNKNOWN";
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(kit_.WriteU32(kDeviceUnitSelector, 9), GC_ERR_ERROR);
  });
  EXPECT_NE(log.find("CDS_Init ERROR: "), std::string::npos) << log;
  EXPECT_NE(log.find("CHF_ZL377_SetDeviceUnitSelector Device unit access failed to initialize\n"),
            std::string::npos);
  EXPECT_EQ(kit_.Unit(), 1u);
  EXPECT_FALSE(kit_.chf()->cds_initialized);
  // The page is not read without a layout.
  EXPECT_TRUE(RequestsOf(kit_.mcu(), kHeaderRead).empty());
}

TEST_F(Zl377KitTest, ConverterFailuresAnswerGenericErrorWithTheirLine) {
  SelectField();
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(kit_.WriteText(kDeviceUnitRegisterSelectorName, "NoSuchField"), GC_ERR_ERROR);
  });
  EXPECT_NE(log.find("CDS_SetDeviceUnitRegisterSelectorName ERROR: SelectFieldByName - "),
            std::string::npos)
      << log;
  // Type 0 is refused before the converter.
  EXPECT_EQ(kit_.WriteU32(kDeviceUnitRegisterType, 0), GC_ERR_INVALID_PARAMETER);
  // The field selection stayed; its description reads.
  std::string name;
  ASSERT_EQ(kit_.ReadText(kDeviceUnitRegisterSelectorName, &name), GC_ERR_SUCCESS);
  EXPECT_EQ(name, kField);
  std::string description;
  EXPECT_EQ(kit_.ReadText(kDeviceUnitRegisterSelectorDescription, &description), GC_ERR_SUCCESS);
  EXPECT_EQ(description, "Training pattern");
}

// A first check on a camera whose page cannot be read says so: a sensor
// file then never writes back a page it does not hold.
TEST_F(Zl377KitTest, FirstPageSyncPassesAFailedLoadOn) {
  kit_.mcu().RefuseRequest(0);
  EXPECT_NE(CDS_CheckPageSync(kit_.chf()), GC_ERR_SUCCESS);
  EXPECT_TRUE(kit_.chf()->cds->SensorModes().empty());
  ASSERT_EQ(CDS_CheckPageSync(kit_.chf()), GC_ERR_SUCCESS);
  ASSERT_EQ(CDS_SetDeviceUnitRegisterSelectorName(kit_.chf(), kField), GC_ERR_SUCCESS);
  uint32_t v = 0;
  ASSERT_EQ(CDS_GetDeviceUnitRegister(kit_.chf(), &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, static_cast<uint32_t>(FieldOf(page_, kField)));
}

TEST_F(Zl377KitTest, SensorFileReadModifyWriteOfANamedField) {
  ASSERT_EQ(CDS_CheckPageSync(kit_.chf()), GC_ERR_SUCCESS);
  ASSERT_EQ(CDS_SetDeviceUnitRegisterSelectorName(kit_.chf(), kField), GC_ERR_SUCCESS);
  const uint32_t v = NewValue();
  ASSERT_EQ(CDS_SetDeviceUnitRegister(kit_.chf(), v), GC_ERR_SUCCESS);
  EXPECT_EQ(FieldOf(kit_.CameraPage(page_[0]), kField), static_cast<int32_t>(v));
}

TEST_F(Zl377KitTest, ConfigurationPagesTakeTheConvertersPageSize) {
  SAL_Context* sal = &kit_.cal()->SAL_ctx;
  EXPECT_EQ(SL_GetPackedPageSize(sal), 0u);  // no layout known yet
  std::vector<uint8_t> buffer(page_size_);
  EXPECT_EQ(SL_ReadConfig(sal, buffer.data(), page_size_), GC_ERR_INVALID_BUFFER);
  ASSERT_EQ(CDS_Init(kit_.chf()), GC_ERR_SUCCESS);
  EXPECT_EQ(SL_GetPackedPageSize(sal), page_size_);
  ASSERT_EQ(SL_ReadConfig(sal, buffer.data(), page_size_), GC_ERR_SUCCESS);
  EXPECT_EQ(buffer, page_);
}

TEST_F(Zl377KitTest, NameAndDescriptionReadsWithoutASizeAreRefused) {
  SelectField();
  char buffer[64] = {};
  size_t size = sizeof(buffer);
  EXPECT_EQ(CDS_GetDeviceUnitRegisterSelectorName(kit_.chf(), buffer, nullptr),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CDS_GetDeviceUnitRegisterSelectorDescription(kit_.chf(), buffer, nullptr),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CDS_GetDeviceUnitRegisterSelectorName(kit_.chf(), buffer, &size), GC_ERR_SUCCESS);
  EXPECT_STREQ(buffer, kField);
  // Too small for the name and its end: the converter refuses.
  size = 4;
  EXPECT_EQ(CDS_GetDeviceUnitRegisterSelectorName(kit_.chf(), buffer, &size), GC_ERR_ERROR);
}

// ---- the other units ----

TEST_F(Zl377KitTest, UnitSelection) {
  struct Case {
    uint32_t unit;
    int32_t code;
  };
  const Case cases[] = {{0, GC_ERR_INVALID_VALUE}, {1, 0}, {2, 0}, {3, 0}, {4, GC_ERR_INVALID_VALUE},
                        {5, 0}, {6, 0}, {7, GC_ERR_INVALID_VALUE}, {8, 0},
                        {10, GC_ERR_INVALID_VALUE}, {11, GC_ERR_INVALID_VALUE}, {32, 0},
                        {33, GC_ERR_INVALID_VALUE}};
  uint32_t current = kit_.Unit();
  for (const Case& c : cases) {
    EXPECT_EQ(kit_.WriteU32(kDeviceUnitSelector, c.unit), c.code) << c.unit;
    if (c.code == 0) current = c.unit;
    EXPECT_EQ(kit_.Unit(), current) << c.unit;
  }
  // Unit 32 belongs to the scientific PCIe models only.
  kit_.cal()->DAL_ctx.attributes.model_id = 133;
  EXPECT_EQ(kit_.WriteU32(kDeviceUnitSelector, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.WriteU32(kDeviceUnitSelector, 32), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(kit_.Unit(), 1u);
  kit_.cal()->DAL_ctx.attributes.model_id = zl377test::kModelId;
}

TEST_F(Zl377KitTest, Unit6Register1003TakesWritesSilentlyAndReadsTheMicrocontrollerVersions) {
  kit_.mcu().SetVersionText("BL:1.4.0 FW:1.12.3");
  kit_.mcu().ClearRequests();
  EXPECT_EQ(kit_.Write(6, 1003, 77), GC_ERR_SUCCESS);
  EXPECT_TRUE(kit_.mcu().requests().empty());
  EXPECT_EQ(kit_.Write(6, 1004, 77), GC_ERR_INVALID_PARAMETER);
  struct Case {
    uint32_t reg;
    int32_t code;
    uint32_t value;
  };
  // Number R of the version text: 0 the bootloader, 1 the auxiliary
  // bootloader (not in this text), 2 the firmware.
  const Case cases[] = {{0, 0, 0x010400}, {1, GC_ERR_NOT_IMPLEMENTED, 0}, {2, 0, 0x011203},
                        {3, GC_ERR_INVALID_PARAMETER, 0}};
  for (const Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(kit_.Read(6, c.reg, &v), c.code) << c.reg;
    if (c.code == 0) {
      EXPECT_EQ(v, c.value) << c.reg;
    }
  }
}

TEST_F(Zl377KitTest, Unit2SwitchesOfTheSensorAndDeviceLayers) {
  EXPECT_EQ(kit_.Write(2, 4097, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.cal()->SAL_ctx.sensor_init_disabled, 1);
  EXPECT_EQ(kit_.cal()->DAL_ctx.stream_reset_disabled, 1);
  // Register 4113 keeps bit 0 of the value.
  EXPECT_EQ(kit_.Write(2, 4113, 3), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.cal()->SAL_ctx.high_low_gain_calibration, 1);
  uint32_t v = 0;
  EXPECT_EQ(kit_.Read(2, 4113, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(kit_.Write(2, 4113, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.cal()->SAL_ctx.high_low_gain_calibration, 0);
  // The units-access set's other switches are not part of this set.
  EXPECT_EQ(kit_.Write(2, 4112, 1), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(kit_.Read(2, 4098, &v), GC_ERR_INVALID_PARAMETER);
}

TEST_F(Zl377KitTest, Unit8GivesTheLinkThroughputInMegabytesAndKilobytes) {
  // 1000 x 1000 Mono8 at a line period of 20 us: 50 frames of 1,000,000
  // bytes a second.
  SAL_CameraDefinition& d = kit_.cal()->SAL_ctx.definition;
  d.Width.value = 1000;
  d.Height.value = 1000;
  d.PixelFormat.value = SAL_PFNC_Mono8;
  d.SensorLinePeriod.value = 20.0f;
  uint32_t v = 0;
  EXPECT_EQ(kit_.Read(8, 4097, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 50000u);
  EXPECT_EQ(kit_.Read(8, 4096, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 50u);
  EXPECT_EQ(kit_.Read(8, 4098, &v), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(kit_.Write(8, 4101, 1), GC_ERR_INVALID_PARAMETER);
}

// Reads that succeed without a register behind them write 0.
TEST_F(Zl377KitTest, ReadsWithoutAValueAnswerZero) {
  for (uint32_t unit : {3u, 32u}) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(kit_.Read(unit, 4096, &v), GC_ERR_SUCCESS) << unit;
    EXPECT_EQ(v, 0u) << unit;
  }
}

TEST_F(Zl377KitTest, CameraRegistersFeaturesAndTheOpenFlag) {
  uint32_t v = 0;
  ASSERT_EQ(kit_.Write(1, 77, 0x1234), GC_ERR_SUCCESS);
  ASSERT_EQ(kit_.Read(1, 77, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 0x1234u);
  // Unit 5 reads a feature by its address: the unit selector itself.
  ASSERT_EQ(kit_.Read(5, static_cast<uint32_t>(kDeviceUnitSelector), &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 5u);
  // Unit 0 cannot be selected here, but a context left on it reads the
  // sensor's register.
  kit_.chf()->unit_selector = 0;
  ASSERT_EQ(kit_.ReadU32(kDeviceUnitRegister, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 0x5000u + static_cast<uint32_t>(kDeviceUnitSelector));
  kit_.cal()->DAL_ctx.open_flag = 0;
  EXPECT_EQ(kit_.Write(3, 4096, 9), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.cal()->DAL_ctx.open_flag, 1);
  EXPECT_EQ(kit_.Write(3, 4097, 1), GC_ERR_INVALID_PARAMETER);
}

TEST_F(Zl377KitTest, Unit32SendsTheMicrocontrollerSelfTest) {
  kit_.mcu().ClearRequests();
  EXPECT_EQ(kit_.Write(32, 1024, 0), GC_ERR_SUCCESS);
  const auto tests = RequestsOf(kit_.mcu(), 0xEE);
  EXPECT_EQ(tests.size(), 1u);
  // Any other unit value is not a write.
  EXPECT_EQ(kit_.Write(32, 256, 0), GC_ERR_INVALID_ADDRESS);
}

TEST_F(Zl377KitTest, NamedAndTypedRegistersBelongToUnit9Only) {
  ASSERT_EQ(kit_.WriteU32(kDeviceUnitSelector, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(kit_.WriteText(kDeviceUnitRegisterSelectorName, kField), GC_ERR_NOT_IMPLEMENTED);
  std::string name;
  EXPECT_EQ(kit_.ReadText(kDeviceUnitRegisterSelectorName, &name), GC_ERR_NOT_IMPLEMENTED);
  uint32_t v = 0;
  EXPECT_EQ(kit_.ReadU32(kDeviceUnitRegisterType, &v), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(kit_.WriteU32(kDeviceUnitRegisterType, 0), GC_ERR_INVALID_PARAMETER);
  // The register selector of the other units is any 32-bit value.
  uint32_t max = 0;
  ASSERT_EQ(kit_.ReadU32(kDeviceUnitRegisterSelector + 8, &max), GC_ERR_SUCCESS);
  EXPECT_EQ(max, 0xFFFFFFFFu);
  // Nothing of the calibration data was touched.
  EXPECT_EQ(kit_.chf()->cds, nullptr);
}

// ---- without a camera ----

TEST(Zl377Functions, MissingContextsAreRefused) {
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_DISABLED;
  uint32_t v = 0;
  EXPECT_EQ(CDS_Init(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CDS_InitUnitAccess(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CDS_CheckPageSync(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CDS_GetDeviceUnitRegister(nullptr, &v), GC_ERR_INVALID_PARAMETER);
  CHF_Context orphan{};  // no CAL context
  EXPECT_EQ(CDS_SetDeviceUnitRegisterSelector(&orphan, 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CDS_SetDeviceUnitRegister(&orphan, 1), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(orphan.cds, nullptr);
  EXPECT_EQ(CHF_ZL377_SetDeviceUnitSelector(nullptr, 1), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CHF_ZL377_GetDeviceUnitRegister(&orphan, nullptr), GC_ERR_INVALID_PARAMETER);
  TraceLevel = saved;
}

// The page buffer holds one packed page as well as the modes table.
TEST(Zl377Functions, PageBufferHoldsTheLargerOfModesTableAndPackedPage) {
  struct Case {
    uint32_t modes;
    uint32_t page;
    uint32_t bytes;
  };
  const Case cases[] = {{16384, 128, 16384}, {16384, 512, 16384}, {256, 512, 512}, {512, 512, 512}};
  for (const Case& c : cases) {
    EXPECT_EQ(CDS_PageBufferSize(c.modes, c.page), c.bytes) << c.modes << " " << c.page;
  }
}

}  // namespace
