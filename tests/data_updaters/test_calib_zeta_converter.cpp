// The converter with the 512-byte pages of the Zeta layouts: the page list
// of a whole image, and a page whose check byte fails, which stays packed
// so that saving keeps its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibZetaLayout.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/data_updaters/calib_zeta_support.h"

namespace calib_zeta_converter_test {

namespace {

using calibtest::Cache;
using calibtest::FieldsOf;
using calibtest::kZetaModel;
using calibtest::Pack;
using calibtest::PatternImage;
using calibtest::Prepare;
using calibtest::Record;
using calibtest::ThrownText;

constexpr size_t kPage = 512;

std::vector<uint8_t> PageOf(const std::vector<uint8_t>& image, size_t k) {
  return std::vector<uint8_t>(image.begin() + k * kPage, image.begin() + (k + 1) * kPage);
}

// A converter holding a record-32 image (version pair 2.0 in its partition
// table) whose page 5 fails its check byte.
class ZetaBadPage : public testing::Test {
 protected:
  void SetUp() override {
    image_ = PatternImage(Record(32), 2, 0);
    image_[5 * kPage + 200] ^= 0x10;
    ASSERT_FALSE(ZetaPageIsValid(image_.data() + 5 * kPage));
    Prepare(c_, kZetaModel, "03.00");
    c_.SetRawData(image_.data(), 65536, kCalibDataWholeEeprom);
    ASSERT_EQ(c_.eeprom_version, 2);
    ASSERT_EQ(c_.mode_defaults_version, 0);
    ASSERT_EQ(c_.SensorModes().size(), 64u);
  }

  int IndexOf(const char* name) const { return calibtest::IndexOf(Record(32).fields, 462, name); }

  std::vector<uint8_t> image_;
  CalibDataStructureConverter c_;
};

TEST_F(ZetaBadPage, UnpackNamesThePageAndLeavesItPacked) {
  EXPECT_EQ(ThrownText([&] { c_.UnpackSensorModesData(); }),
            "UnpackSensorModesData - ERROR, page check byte is not valid, the page stays packed (page 5)");
  const int mode_id = IndexOf("Mode_ID");
  for (uint32_t k = 0; k < 64; ++k) {
    SCOPED_TRACE(k);
    const SensorModePage& page = *c_.SensorModes()[k];
    EXPECT_EQ(page.IsPacked(), k == 5 ? 1 : 0);
    EXPECT_EQ(std::vector<uint8_t>(page.GetPackedData(), page.GetPackedData() + kPage), PageOf(image_, k));
  }
  // The pages after the bad one are unpacked too.
  EXPECT_EQ(c_.SensorModes()[63]->GetUnpackedData()[mode_id].value,
            calibtest::Unpack(Record(32), PageOf(image_, 63))[mode_id].value);
  // The bad page's list holds the layout's defaults: nothing was read.
  const std::vector<CalibFieldDefinition> bad = FieldsOf(*c_.SensorModes()[5]);
  for (uint32_t i = 0; i < Record(32).fields_count; ++i) ASSERT_EQ(bad[i].value, Record(32).fields[i].value) << i;
}

// Saving after the failed unpack writes page 5's original bytes and every
// other page's new bytes.
TEST_F(ZetaBadPage, SavingKeepsTheBadPageAndWritesTheOthers) {
  EXPECT_NE(ThrownText([&] { c_.UnpackSensorModesData(); }), "");
  const int vtxl = IndexOf("VTXL");
  const int stream = IndexOf("STREAM_EN");
  for (uint32_t k = 0; k < 64; ++k) {
    CalibFieldDefinition* fields = c_.SensorModes()[k]->GetUnpackedData();
    fields[vtxl].value = 1000 + k;
    fields[stream].value ^= 1;
  }
  std::vector<uint8_t> saved(65536);
  c_.GetRawData(saved.data(), 65536, kCalibDataWholeEeprom);

  for (uint32_t k = 0; k < 64; ++k) {
    SCOPED_TRACE(k);
    if (k == 5) {
      EXPECT_EQ(PageOf(saved, k), PageOf(image_, k));
      continue;
    }
    const std::vector<uint8_t> expected = Pack(Record(32), FieldsOf(*c_.SensorModes()[k]));
    EXPECT_EQ(PageOf(saved, k), expected);
    EXPECT_NE(PageOf(saved, k), PageOf(image_, k));
    EXPECT_TRUE(ZetaPageIsValid(saved.data() + k * kPage));
    EXPECT_EQ(calibtest::Unpack(Record(32), PageOf(saved, k))[vtxl].value, 1000 + k);
  }
  // Nothing else of the image changed.
  EXPECT_TRUE(std::equal(saved.begin() + 64 * kPage, saved.end(), image_.begin() + 64 * kPage));
}

// A caller that goes on after the throw and packs (the camera feature
// layer around a register write, a CSV insert) keeps page 5's own bytes:
// its list of layout defaults is never packed.
TEST_F(ZetaBadPage, PackingAfterTheThrowKeepsTheBadPage) {
  EXPECT_NE(ThrownText([&] { c_.UnpackSensorModesData(); }), "");
  const int vtxl = IndexOf("VTXL");
  ASSERT_GE(vtxl, 0);
  std::vector<std::vector<uint8_t>> expected(64);
  for (uint32_t k = 0; k < 64; ++k) {
    if (k == 5) continue;
    c_.SensorModes()[k]->GetUnpackedData()[vtxl].value = 1000 + k;
    expected[k] = Pack(Record(32), FieldsOf(*c_.SensorModes()[k]));
  }
  c_.PackSensorModesData();
  std::vector<uint8_t> saved(65536);
  c_.GetRawData(saved.data(), 65536, kCalibDataWholeEeprom);
  for (uint32_t k = 0; k < 64; ++k) {
    SCOPED_TRACE(k);
    const SensorModePage& page = *c_.SensorModes()[k];
    EXPECT_EQ(page.IsPacked(), 1);
    const std::vector<uint8_t> packed(page.GetPackedData(), page.GetPackedData() + kPage);
    EXPECT_EQ(packed, PageOf(saved, k));
    EXPECT_EQ(packed, k == 5 ? PageOf(image_, k) : expected[k]);
  }
  // The next unpack still finds the camera's page and refuses it again.
  EXPECT_EQ(ThrownText([&] { c_.UnpackSensorModesData(); }),
            "UnpackSensorModesData - ERROR, page check byte is not valid, the page stays packed (page 5)");
  EXPECT_EQ(calibtest::Unpack(Record(32), PageOf(saved, 9))[vtxl].value, 1009u);
}

// A second unpack throws again, and after the page is mended the list is
// complete.
TEST_F(ZetaBadPage, TheFirstBadPageIsNamedAndAMendedPageUnpacks) {
  std::vector<uint8_t> worse = image_;
  worse[9 * kPage + 3] ^= 0x01;
  c_.SetRawData(worse.data(), 65536, kCalibDataWholeEeprom);
  EXPECT_EQ(ThrownText([&] { c_.UnpackSensorModesData(); }),
            "UnpackSensorModesData - ERROR, page check byte is not valid, the page stays packed (page 5)");
  EXPECT_EQ(c_.SensorModes()[9]->IsPacked(), 1);

  std::vector<uint8_t> mended = image_;
  mended[5 * kPage + 200] ^= 0x10;
  c_.SetRawData(mended.data(), 65536, kCalibDataWholeEeprom);
  EXPECT_EQ(ThrownText([&] { c_.UnpackSensorModesData(); }), "");
  for (const auto& page : c_.SensorModes()) EXPECT_EQ(page->IsPacked(), 0);
}

// The end-anchored and forward layouts have no check byte: an unpack of
// their pages never throws, whatever the bytes.
TEST(ZetaConverter, LayoutsWithoutACheckByteUnpackEveryPage) {
  CalibDataStructureConverter c;
  Prepare(c, "TestCam02", "02.00");
  c.AllocateCacheIfNeeded();
  c.eeprom_version = 2;
  c.LoadSensorModes();
  EXPECT_EQ(ThrownText([&] { c.UnpackSensorModesData(); }), "");
  for (const auto& page : c.SensorModes()) EXPECT_EQ(page->IsPacked(), 0);
}

// A camera modes table of 64 pages of 512 bytes: 32 KB from offset 0.
TEST(ZetaConverter, TheModesTableHolds64PagesOf512Bytes) {
  CalibDataStructureConverter c;
  Prepare(c, kZetaModel, "02.00");
  EXPECT_EQ(c.GetPackedPagesCount(), 64u);
  EXPECT_EQ(c.GetPackedPageSize(), 512u);
  const std::vector<uint8_t> image = PatternImage(Record(31), 1, 1);
  c.SetRawData(image.data(), 65536, kCalibDataWholeEeprom);
  ASSERT_EQ(c.SensorModes().size(), 64u);
  c.UnpackSensorModesData();
  c.PackSensorModesData();
  c.SaveSensorModes();
  EXPECT_EQ(Cache(c), image);
  // An erased EEPROM holds no valid page: the first is named.
  CalibDataStructureConverter erased;
  Prepare(erased, kZetaModel, "02.00");
  erased.AllocateCacheIfNeeded();
  erased.LoadSensorModes();
  EXPECT_EQ(ThrownText([&] { erased.UnpackSensorModesData(); }),
            "UnpackSensorModesData - ERROR, page check byte is not valid, the page stays packed (page 0)");
  erased.SaveSensorModes();
  EXPECT_EQ(Cache(erased), std::vector<uint8_t>(65536, 0xFF));
}

}  // namespace

}  // namespace calib_zeta_converter_test
