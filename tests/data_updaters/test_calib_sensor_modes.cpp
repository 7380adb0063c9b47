// The page list: the precondition chain of its operations, loading,
// unpacking, packing and saving pages, and the layouts' mode defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_sensor_modes_test {

namespace {

using calibtest::Cache;
using calibtest::FieldsOf;
using calibtest::Pages;
using calibtest::PatternImage;
using calibtest::Prepare;
using calibtest::Record;
using calibtest::ThrownText;

using Operation = std::function<void(CalibDataStructureConverter&)>;

struct OperationCase {
  const char* name;
  Operation run;
  bool cache;              // tests the cache
  bool cache_formatted;    // as a formatted error
  bool pages;              // tests the page list
  const char* no_record;   // text when the layout lookup finds nothing
};

std::vector<OperationCase> Operations() {
  return {
      {"GetPackedPagesCount", [](CalibDataStructureConverter& c) { c.GetPackedPagesCount(); }, false,
       false, false, "GetPackedPagesCount - CDS definition not available"},
      {"GetPackedPageSize", [](CalibDataStructureConverter& c) { c.GetPackedPageSize(); }, false, false,
       false, "GetPackedPageSize - CDS definition not available"},
      {"UnpackSensorModesDefaultsData",
       [](CalibDataStructureConverter& c) { c.UnpackSensorModesDefaultsData(); }, false, false, false,
       "UnpackSensorModesDefaultsData - CDS definition not available"},
      {"UnpackSensorModesData", [](CalibDataStructureConverter& c) { c.UnpackSensorModesData(); }, true,
       false, true, "UnpackSensorModesData - CDS definition not available"},
      {"PackSensorModesData", [](CalibDataStructureConverter& c) { c.PackSensorModesData(); }, true,
       false, true, "PackSensorModesData - CDS definition not available"},
      {"LoadSensorModes", [](CalibDataStructureConverter& c) { c.LoadSensorModes(); }, true, true, false,
       "LoadSensorModes CDS definition not available for model and eeprom_version - TestCam01"},
      {"SaveSensorModes", [](CalibDataStructureConverter& c) { c.SaveSensorModes(); }, true, true, false,
       "SaveSensorModes - CDS definition not available"},
  };
}

// A converter whose first `met` conditions of the chain hold and whose
// later ones all fail. The structure version, once set, has no layout, so
// a lookup made before the chain ends would throw instead.
CalibDataStructureConverter Converter(int met) {
  CalibDataStructureConverter c;
  if (met >= 1) c.SetCameraModel("TestCam01");
  if (met >= 2) c.eeprom_version = 9;
  if (met >= 3) {
    c.SetCurrentFirmwareVersion("01.80");
    c.eeprom_version = 9;
  }
  if (met >= 4) c.SetPreparedFirmwareVersion("01.80");
  if (met >= 5) c.AllocateCacheIfNeeded();
  if (met >= 6) {
    c.eeprom_version = 2;
    c.LoadSensorModes();
    c.eeprom_version = 9;
  }
  return c;
}

TEST(CalibPageChain, EveryMissingConditionThrowsItsTextBeforeAnyLookup) {
  const char* const conditions[] = {"model name is not defined", "EEPROM data structure is not defined",
                                    "current firmware version is not defined",
                                    "prepared firmware version is not defined",
                                    "partition was not allocated", "camera mode data was not loaded"};
  for (const OperationCase& op : Operations()) {
    for (int missing = 0; missing < 6; ++missing) {
      if (missing == 4 && !op.cache) continue;
      if (missing == 5 && !op.pages) continue;
      SCOPED_TRACE(std::string(op.name) + ": " + conditions[missing]);
      CalibDataStructureConverter c = Converter(missing);
      CalibDataStructureConverter::FormatError("earlier", "error", "");
      const char* thrown = nullptr;
      try {
        op.run(c);
      } catch (const char* text) {
        thrown = text;
      }
      ASSERT_NE(thrown, nullptr);
      if (missing == 4 && op.cache_formatted) {
        EXPECT_STREQ(thrown, (std::string(op.name) + " - Partition was not allocated").c_str());
        continue;
      }
      EXPECT_STREQ(thrown, (std::string(op.name) + " - " + conditions[missing]).c_str());
      // A fixed text: the formatted error text is left alone.
      EXPECT_NE(thrown, CalibErrorText.c_str());
      EXPECT_EQ(CalibErrorText, "earlier - error");
    }
    // Everything there: the lookup finds no layout for the version 9.
    SCOPED_TRACE(op.name);
    CalibDataStructureConverter c = Converter(6);
    EXPECT_EQ(ThrownText([&] { op.run(c); }), op.no_record);
  }
}

TEST(CalibPageChain, PageSizesNeedNoCacheAndNoPages) {
  CalibDataStructureConverter c;
  Prepare(c, "TestCam02", "02.00");
  EXPECT_EQ(c.GetPackedPagesCount(), 128u);
  EXPECT_EQ(c.GetPackedPageSize(), 128u);
  EXPECT_EQ(c.RawDataCache(), nullptr);
  EXPECT_TRUE(c.SensorModes().empty());
}

TEST(CalibPageList, LoadingAnErasedCacheGivesPagesOfFF) {
  CalibDataStructureConverter c;
  Prepare(c, "TestCam01", "01.35");
  c.AllocateCacheIfNeeded();
  c.LoadSensorModes();
  ASSERT_EQ(c.SensorModes().size(), 128u);
  for (uint32_t i = 0; i < 128; ++i) {
    const SensorModePage& page = *c.SensorModes()[i];
    EXPECT_EQ(page.GetPageIndex(), i);
    EXPECT_EQ(page.IsPacked(), 1);
    EXPECT_EQ(page.GetPackedSize(), 128u);
    EXPECT_EQ(page.GetUnpackedSize(), Record(0).fields_size);
    EXPECT_EQ(std::vector<uint8_t>(page.GetPackedData(), page.GetPackedData() + 128),
              std::vector<uint8_t>(128, 0xFF));
    EXPECT_EQ(std::memcmp(page.GetUnpackedData(), Record(0).fields, Record(0).fields_size), 0);
  }
  // Loading again replaces the list.
  c.LoadSensorModes();
  EXPECT_EQ(c.SensorModes().size(), 128u);
  c.FreeSensorModes();
  EXPECT_TRUE(c.SensorModes().empty());
}

class CalibLoadedPages : public testing::Test {
 protected:
  void SetUp() override {
    image_ = PatternImage(Record(4), 2, 0);
    Prepare(c_, "TestCam02", "02.00");
    c_.SetRawData(image_.data(), 65536, kCalibDataWholeEeprom);
    ASSERT_EQ(c_.eeprom_version, 2);
    ASSERT_EQ(c_.mode_defaults_version, 0);
  }

  int IndexOf(const char* name) const {
    return calibtest::IndexOf(Record(4).fields, Record(4).fields_count, name);
  }

  std::vector<uint8_t> image_;
  CalibDataStructureConverter c_;
};

TEST_F(CalibLoadedPages, UnpackingStartsFromTheLayoutDefaults) {
  c_.UnpackSensorModesData();
  const int vrd = IndexOf("VRD");
  ASSERT_GE(vrd, 0);
  const uint32_t stored = c_.SensorModes()[6]->GetUnpackedData()[vrd].value;
  EXPECT_EQ(c_.SensorModes()[6]->IsPacked(), 0);
  // An edit that is not packed is lost by the next unpack.
  c_.SensorModes()[6]->GetUnpackedData()[vrd].value = stored ^ 0x0F0F;
  c_.SensorModes()[6]->GetUnpackedData()[vrd].name = "edited";
  c_.UnpackSensorModesData();
  EXPECT_EQ(c_.SensorModes()[6]->GetUnpackedData()[vrd].value, stored);
  EXPECT_STREQ(c_.SensorModes()[6]->GetUnpackedData()[vrd].name, "VRD");
}

TEST_F(CalibLoadedPages, PackingZeroesTheFieldListsAndLeavesTheCache) {
  c_.UnpackSensorModesData();
  const int vrd = IndexOf("VRD");
  c_.SensorModes()[2]->GetUnpackedData()[vrd].value = 0x0ABC;
  const std::vector<uint8_t> cache = Cache(c_);
  c_.PackSensorModesData();
  EXPECT_EQ(Cache(c_), cache);
  for (const auto& page : c_.SensorModes()) {
    EXPECT_EQ(page->IsPacked(), 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(page->GetUnpackedData());
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + page->GetUnpackedSize()),
              std::vector<uint8_t>(page->GetUnpackedSize(), 0));
  }
  // The packed page holds the edit.
  c_.UnpackSensorModesData();
  EXPECT_EQ(c_.SensorModes()[2]->GetUnpackedData()[vrd].value, 0x0ABCu);
}

TEST_F(CalibLoadedPages, SavingPacksOnlyUnpackedPagesAndKeepsTheirFields) {
  c_.UnpackSensorModesData();
  const int vrd = IndexOf("VRD");
  // Page 3 is edited but marked packed: its old bytes are saved.
  c_.SensorModes()[3]->GetUnpackedData()[vrd].value = 0x0111;
  c_.SensorModes()[3]->SetPacked(1);
  // Page 5 is edited and unpacked: the edit is saved.
  c_.SensorModes()[5]->GetUnpackedData()[vrd].value = 0x0222;
  c_.SaveSensorModes();

  const std::vector<uint8_t> cache = Cache(c_);
  EXPECT_EQ(std::vector<uint8_t>(cache.begin() + 3 * 128, cache.begin() + 4 * 128),
            std::vector<uint8_t>(image_.begin() + 3 * 128, image_.begin() + 4 * 128));
  std::vector<CalibFieldDefinition> page5 = FieldsOf(*c_.SensorModes()[5]);
  EXPECT_EQ(page5[vrd].value, 0x0222u);  // the field list is left as it is
  EXPECT_EQ(std::vector<uint8_t>(cache.begin() + 5 * 128, cache.begin() + 6 * 128),
            calibtest::Pack(Record(4), page5));
  EXPECT_EQ(c_.SensorModes()[5]->IsPacked(), 1);
  // Every other byte of the image is unchanged.
  std::vector<uint8_t> expected = image_;
  const std::vector<uint8_t> packed5 = calibtest::Pack(Record(4), page5);
  std::copy(packed5.begin(), packed5.end(), expected.begin() + 5 * 128);
  EXPECT_EQ(cache, expected);
}

// Packing follows the saving rule: only pages whose field list is current
// are packed. A page still packed holds the layout's defaults (or an edit
// that was never unpacked) in its list, and keeps its own bytes.
TEST_F(CalibLoadedPages, PackingKeepsTheBytesOfPagesStillPacked) {
  // Loaded and never unpacked: every page keeps the camera's bytes.
  c_.PackSensorModesData();
  for (uint32_t k = 0; k < 128; ++k) {
    const SensorModePage& page = *c_.SensorModes()[k];
    ASSERT_EQ(std::vector<uint8_t>(page.GetPackedData(), page.GetPackedData() + 128),
              std::vector<uint8_t>(image_.begin() + k * 128, image_.begin() + (k + 1) * 128))
        << "page " << k;
  }
  EXPECT_EQ(Cache(c_), image_);

  // Unpacked, edited, and page 3 marked packed again: page 3 keeps its
  // bytes, page 5 takes its edit.
  c_.UnpackSensorModesData();
  const int vrd = IndexOf("VRD");
  ASSERT_GE(vrd, 0);
  c_.SensorModes()[3]->GetUnpackedData()[vrd].value = 0x0111;
  c_.SensorModes()[3]->SetPacked(1);
  c_.SensorModes()[5]->GetUnpackedData()[vrd].value = 0x0222;
  const std::vector<CalibFieldDefinition> page5 = FieldsOf(*c_.SensorModes()[5]);
  c_.PackSensorModesData();
  const SensorModePage& page3 = *c_.SensorModes()[3];
  EXPECT_EQ(std::vector<uint8_t>(page3.GetPackedData(), page3.GetPackedData() + 128),
            std::vector<uint8_t>(image_.begin() + 3 * 128, image_.begin() + 4 * 128));
  const SensorModePage& packed5 = *c_.SensorModes()[5];
  EXPECT_EQ(std::vector<uint8_t>(packed5.GetPackedData(), packed5.GetPackedData() + 128),
            calibtest::Pack(Record(4), page5));
  c_.SaveSensorModes();
  std::vector<uint8_t> expected = image_;
  const std::vector<uint8_t> bytes5 = calibtest::Pack(Record(4), page5);
  std::copy(bytes5.begin(), bytes5.end(), expected.begin() + 5 * 128);
  EXPECT_EQ(Cache(c_), expected);
}

TEST_F(CalibLoadedPages, AModelWithoutTheLayoutLosesItsPages) {
  c_.SetCameraModel("TestCam03");
  c_.eeprom_version = 3;
  EXPECT_EQ(ThrownText([&] { c_.LoadSensorModes(); }),
            "LoadSensorModes CDS definition not available for model and eeprom_version - TestCam03");
  EXPECT_TRUE(c_.SensorModes().empty());
}

TEST(CalibModeDefaults, ARepeatedLayoutBorrowsTheDefaultsOfTheFirst) {
  // TestCam01 (2,0) selects record 2, which has no image: record 1 lends it.
  CalibDataStructureConverter c;
  Prepare(c, "TestCam01", "01.80");
  c.UnpackSensorModesDefaultsData();
  EXPECT_EQ(c.RawDataCache(), nullptr);
  ASSERT_EQ(c.SensorModes().size(), 128u);
  for (uint32_t p : {0u, 1u, 64u, 127u}) {
    SCOPED_TRACE(p);
    const SensorModePage& page = *c.SensorModes()[p];
    EXPECT_EQ(page.IsPacked(), 0);
    EXPECT_EQ(page.GetPageIndex(), p);
    EXPECT_EQ(std::vector<uint8_t>(page.GetPackedData(), page.GetPackedData() + 128),
              calibtest::DefaultPage(Record(1), p));
    const std::vector<CalibFieldDefinition> expected =
        calibtest::Unpack(Record(2), calibtest::DefaultPage(Record(1), p));
    const std::vector<CalibFieldDefinition> fields = FieldsOf(page);
    ASSERT_EQ(fields.size(), expected.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].value, expected[i].value) << i;
      EXPECT_EQ(fields[i].name, expected[i].name) << i;
    }
  }
  // The mode id of each page comes from the image.
  const int mode_id = calibtest::IndexOf(Record(2).fields, Record(2).fields_count, "Mode_ID");
  ASSERT_GE(mode_id, 0);
  EXPECT_EQ(c.SensorModes()[0x11]->GetUnpackedData()[mode_id].value, 0x5A11u);

  // The list is replaced, not extended.
  c.UnpackSensorModesDefaultsData();
  EXPECT_EQ(c.SensorModes().size(), 128u);
}

TEST(CalibModeDefaults, OwnDefaultsReplaceLoadedPages) {
  CalibDataStructureConverter c;
  Prepare(c, "TestCam02", "02.00");
  c.AllocateCacheIfNeeded();
  c.LoadSensorModes();
  c.UnpackSensorModesDefaultsData();
  ASSERT_EQ(c.SensorModes().size(), 128u);
  EXPECT_EQ(std::vector<uint8_t>(c.SensorModes()[9]->GetPackedData(), c.SensorModes()[9]->GetPackedData() + 128),
            calibtest::DefaultPage(Record(5), 9));
  // The cache is not touched.
  EXPECT_EQ(Cache(c), std::vector<uint8_t>(65536, 0xFF));
}

TEST(CalibModeDefaults, LoadAndUnpackAppendsAndFailsWithoutDefaults) {
  SensorModePageList pages;
  CalibStructureDefinition record = Record(2);
  CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("TestCam01", record, pages);
  EXPECT_EQ(record.mode_defaults_data, Record(1).mode_defaults_data);
  ASSERT_EQ(pages.size(), 128u);
  // Appended; the pages already there are unpacked again with this layout.
  pages[0]->SetPacked(1);
  pages[0]->GetUnpackedData()[0].value ^= 1;
  CalibStructureDefinition own = Record(1);
  CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("TestCam01", own, pages);
  ASSERT_EQ(pages.size(), 256u);
  EXPECT_EQ(pages[128 + 4]->GetPageIndex(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(pages[128 + 4]->GetPackedData(), pages[128 + 4]->GetPackedData() + 128),
            calibtest::DefaultPage(Record(1), 4));
  EXPECT_EQ(pages[0]->IsPacked(), 0);
  EXPECT_EQ(pages[0]->GetUnpackedData()[0].value,
            calibtest::Unpack(Record(1), calibtest::DefaultPage(Record(1), 0))[0].value);
  // Pages too small for the layout are refused rather than overrun.
  CalibStructureDefinition larger = Record(3);
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("TestCam01", larger, pages); }),
            "LoadAndUnpackDstModeDefaults - Page buffers do not fit the layout "
            "(page 0: 128 and 3744 bytes, layout 128 and 4056 bytes)");

  // Only a record of the model with the same pair lends: TestCam03 has a
  // (2,0) layout, the camera line none.
  CalibStructureDefinition other = Record(2);
  SensorModePageList none;
  CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("TestCam03", other, none);
  EXPECT_EQ(other.mode_defaults_data, Record(6).mode_defaults_data);
  none.clear();
  CalibStructureDefinition lonely = Record(2);
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("KVLINE1 ALPHA", lonely, none); }),
            "LoadAndUnpackDstModeDefaults - ERROR mode defaults file is not defined");
  EXPECT_EQ(lonely.mode_defaults_data, nullptr);
  // A record that was never filled has the pair (0,0), which none has.
  CalibStructureDefinition zero;
  std::memset(static_cast<void*>(&zero), 0, sizeof(zero));
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::LoadAndUnpackDstModeDefaults("TestCam01", zero, none); }),
            "LoadAndUnpackDstModeDefaults - ERROR mode defaults file is not defined");
  EXPECT_TRUE(none.empty());
}

}  // namespace

}  // namespace calib_sensor_modes_test
