// The EEPROM image: data types, files and buffers in and out of the cache,
// and the partition table with its versions and update flag.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/support/temp_dir.h"

namespace calib_raw_data_test {

namespace {

using calibtest::Cache;
using calibtest::Pages;
using calibtest::PatternImage;
using calibtest::Prepare;
using calibtest::ReadFile;
using calibtest::Record;
using calibtest::ThrownText;
using calibtest::WriteFile;

// Exercises the cached 64 KB EEPROM image of CalibDataStructureConverter, filled from files or
// buffers and read back the same way. Storing data that covers the partition table also refreshes
// the version members, and storing page data then rebuilds the sensor mode pages, whose layout
// depends on the model and those versions. Writing goes the other way: page values are packed into
// the cache before bytes leave it. Many tests compare the whole cache or page list before and
// after a call, to show what a refused or partial operation leaves alone. Slice needs base + size
// to lie within the given bytes.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t base, size_t size) {
  return std::vector<uint8_t>(bytes.begin() + base, bytes.begin() + base + size);
}

// Reads the 180 table bytes out of the 256-byte partition region. GetRawData accepts a size below
// the region's, and it throws if the cache has not been allocated yet.
std::vector<uint8_t> PartitionTable(CalibDataStructureConverter& c) {
  std::vector<uint8_t> table(180);
  c.GetRawData(table.data(), 180, kCalibDataPartitionTable);
  return table;
}

TEST(CalibDataTypes, RegionsOfTheFourTypes) {
  struct Case {
    uint32_t type;
    uint32_t base;
    uint32_t size;
  };
  // The regions overlap. The partition table ends at 0xFE00 + 256 = 65280, which is also where
  // type 2 ends, so the last 256 bytes of the image belong to type 1 alone. Type 4 is 128 pages of
  // 128 bytes.
  for (const Case& c : {Case{1, 0, 65536}, Case{2, 0, 65280}, Case{3, 0xFE00, 256}, Case{4, 0, 16384}}) {
    // Both start at 1 so that an expected base of 0 proves the call wrote it.
    uint32_t base = 1;
    uint32_t size = 1;
    CalibDataStructureConverter::GetDataTypeDescription(c.type, &base, &size);
    EXPECT_EQ(base, c.base) << c.type;
    EXPECT_EQ(size, c.size) << c.type;
  }
  uint32_t base = 0;
  uint32_t size = 0;
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetDataTypeDescription(0, &base, &size); }),
            "GetDataTypeDescription - Unknown data type selected (0)");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetDataTypeDescription(5, &base, &size); }),
            "GetDataTypeDescription - Unknown data type selected (5)");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetDataTypeDescription(1, nullptr, &size); }),
            "GetDataTypeDescription - Partition base is null");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::GetDataTypeDescription(1, &base, nullptr); }),
            "GetDataTypeDescription - Partition size is null");
  EXPECT_EQ(ThrownText([] { CalibDataStructureConverter::GetWholeEepromDataInfo(nullptr); }),
            "GetWholeEepromDataInfo - Partition info is null");
  EXPECT_EQ(ThrownText([] { CalibDataStructureConverter::GetCameraModesAndPartitionDataInfo(nullptr); }),
            "GetCameraModesAndPartitionDataInfo - Partition info is null");
  EXPECT_EQ(ThrownText([] { CalibDataStructureConverter::GetPartitionTableDataInfo(nullptr); }),
            "GetPartitionTableDataInfo - Partition info is null");
  EXPECT_EQ(ThrownText([] { CalibDataStructureConverter::GetCameraModesTableDataInfo(nullptr); }),
            "GetCameraModesTableDataInfo - Partition info is null");
}

TEST(CalibImageFiles, ReadUnpackPackWriteGivesTheSameImage) {
  kvtest::TempDir dir("calib_image");
  const std::vector<uint8_t> image = PatternImage(Record(2), 2, 0);
  const std::string in = dir.Path("in.bin");
  WriteFile(in, image);

  CalibDataStructureConverter c;
  Prepare(c, "TestCam01", "01.80");
  // Clearing the version after Prepare shows that the read takes it from the image. The version
  // has to be known before the pages are built, because it takes part in choosing their layout.
  c.eeprom_version = 0;  // taken from the partition table
  c.ReadRawData(in.c_str(), kCalibDataWholeEeprom);
  EXPECT_EQ(c.eeprom_version, 2);
  EXPECT_EQ(c.mode_defaults_version, 0);
  EXPECT_EQ(Cache(c), image);
  ASSERT_EQ(c.SensorModes().size(), 128u);

  c.UnpackSensorModesData();
  // The pages hold the image's values, not the layout's defaults.
  const std::vector<CalibFieldDefinition> defaults = calibtest::Values(Record(2));
  for (uint32_t p : {0u, 7u, 127u}) {
    // Page p starts at byte p * 128, so page 127 covers 16256 to 16383, the end of the mode table.
    // The expected values are unpacked straight from the image, independently of the converter.
    const std::vector<CalibFieldDefinition> expected =
        calibtest::Unpack(Record(2), Slice(image, size_t{p} * 128, 128));
    const std::vector<CalibFieldDefinition> fields = calibtest::FieldsOf(*c.SensorModes()[p]);
    ASSERT_EQ(fields.size(), expected.size());
    size_t changed = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].value, expected[i].value) << p << " " << i;
      if (fields[i].value != defaults[i].value) ++changed;
    }
    // Guards the comparison itself: if the pattern image mostly matched the layout defaults, pages
    // filled from those defaults could pass unnoticed.
    EXPECT_GT(changed, fields.size() / 2) << p;
  }
  c.PackSensorModesData();
  const std::string out = dir.Path("out.bin");
  c.WriteRawData(out.c_str(), kCalibDataWholeEeprom);
  EXPECT_EQ(ReadFile(out), image);

  // The other types write their whole regions.
  struct Case {
    uint32_t type;
    size_t base;
    size_t size;
  };
  // These regions come from the same cache without another read, so each file must equal the
  // matching slice of the original image.
  for (const Case& t : {Case{2, 0, 65280}, Case{3, 0xFE00, 256}, Case{4, 0, 16384}}) {
    const std::string file = dir.Path("type" + std::to_string(t.type) + ".bin");
    c.WriteRawData(file.c_str(), t.type);
    const std::vector<uint8_t> written = ReadFile(file);
    EXPECT_EQ(written.size(), t.size) << t.type;
    EXPECT_EQ(written, Slice(image, t.base, t.size)) << t.type;
  }
}

TEST(CalibImageFiles, WritingSavesTheCurrentValuesOfUnpackedPages) {
  kvtest::TempDir dir("calib_image");
  const std::vector<uint8_t> image = PatternImage(Record(2), 2, 0);
  const std::string in = dir.Path("in.bin");
  WriteFile(in, image);
  CalibDataStructureConverter c;
  Prepare(c, "TestCam01", "01.80");
  c.ReadRawData(in.c_str(), kCalibDataWholeEeprom);
  c.UnpackSensorModesData();
  std::vector<CalibFieldDefinition> fields = calibtest::FieldsOf(*c.SensorModes()[3]);
  const int vrd = calibtest::IndexOf(fields.data(), static_cast<uint32_t>(fields.size()), "VRD");
  ASSERT_GE(vrd, 0);
  // Edits the page's unpacked values in place, and no PackSensorModesData call follows.
  // WriteRawData has to pack the edit itself for it to reach the file.
  c.SensorModes()[3]->GetUnpackedData()[vrd].value = 0x1234;

  const std::string out = dir.Path("out.bin");
  c.WriteRawData(out.c_str(), kCalibDataModesTable);
  fields[vrd].value = 0x1234;
  const std::vector<uint8_t> expected_page = calibtest::Pack(Record(2), fields);
  const std::vector<uint8_t> written = ReadFile(out);
  ASSERT_EQ(written.size(), 16384u);
  EXPECT_EQ(Slice(written, 3 * 128, 128), expected_page);
  // Page 3 occupies bytes 384 to 511. The bytes before and after it must match the source image,
  // so saving one edited page does not disturb its neighbours.
  EXPECT_EQ(Slice(written, 0, 3 * 128), Slice(image, 0, 3 * 128));
  EXPECT_EQ(Slice(written, 4 * 128, 16384 - 4 * 128), Slice(image, 4 * 128, 16384 - 4 * 128));
}

TEST(CalibImageFiles, FilesOfAnotherSizeAreRefusedAndChangeNothing) {
  kvtest::TempDir dir("calib_image");
  const std::vector<uint8_t> image = PatternImage(Record(2), 2, 0);
  const std::string in = dir.Path("in.bin");
  WriteFile(in, image);
  CalibDataStructureConverter c;
  Prepare(c, "TestCam01", "01.80");
  c.ReadRawData(in.c_str(), kCalibDataWholeEeprom);
  c.UnpackSensorModesData();
  // An edit that has not been written out. If a refused file caused the pages to be reloaded, this
  // change would be lost and the comparison of the page lists would fail.
  c.SensorModes()[5]->GetUnpackedData()[2].value ^= 1;
  const std::vector<uint8_t> cache = Cache(c);
  const auto pages = Pages(c);

  struct Case {
    size_t length;
    uint32_t type;
    const char* text;
  };
  // A file must match its region exactly, and one byte too many is refused like one too few. A
  // file of 65280 bytes would fit type 2 but is refused as type 4, so the size does not select the
  // type. SetRawData, by contrast, accepts shorter buffers.
  const Case cases[] = {
      {16383, 4, "ReadRawData - Failed to open file (expected 16384, read 16383)"},
      {16385, 4, "ReadRawData - Failed to open file (expected 16384, read 16385)"},
      {65535, 1, "ReadRawData - Failed to open file (expected 65536, read 65535)"},
      {65280, 4, "ReadRawData - Failed to open file (expected 16384, read 65280)"},
      {255, 3, "ReadRawData - Failed to open file (expected 256, read 255)"},
      {0, 2, "ReadRawData - Failed to open file (expected 65280, read 0)"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.length);
    const std::string file = dir.Path("short_" + std::to_string(t.length) + ".bin");
    // The files hold zeros, so bytes copied before the size check would show up as a difference in
    // the cache.
    WriteFile(file, std::vector<uint8_t>(t.length, 0x00));
    EXPECT_EQ(ThrownText([&] { c.ReadRawData(file.c_str(), t.type); }), t.text);
    EXPECT_EQ(Cache(c), cache);
    EXPECT_EQ(Pages(c), pages);
    EXPECT_EQ(c.eeprom_version, 2);
  }

  // A refused file gives a fresh converter no cache.
  CalibDataStructureConverter fresh;
  Prepare(fresh, "TestCam01", "01.80");
  // Reuses the file the first case of the loop wrote. The size is checked before the cache is
  // allocated, so the pointer stays null and the page list empty.
  const std::string small = dir.Path("short_16383.bin");
  EXPECT_NE(ThrownText([&] { fresh.ReadRawData(small.c_str(), kCalibDataModesTable); }), "");
  EXPECT_EQ(fresh.RawDataCache(), nullptr);
  EXPECT_TRUE(fresh.SensorModes().empty());
}

TEST(CalibImageFiles, ReadingRegionsFillsOnlyTheirPart) {
  kvtest::TempDir dir("calib_image");
  const std::vector<uint8_t> image = PatternImage(Record(4), 2, 1);
  const std::string modes_and_table = dir.Path("type2.bin");
  WriteFile(modes_and_table, Slice(image, 0, 65280));
  const std::string table_only = dir.Path("type3.bin");
  std::vector<uint8_t> table_region = Slice(image, 0xFE00, 256);
  // Bytes 116 and 117 of the table hold the structure version and the mode defaults version. Only
  // the second differs from the image's 2 and 1, so the later read should change one member and
  // leave the other at 2.
  table_region[116] = 2;
  table_region[117] = 0;
  WriteFile(table_only, table_region);

  CalibDataStructureConverter c;
  Prepare(c, "TestCam02", "02.00");
  c.ReadRawData(modes_and_table.c_str(), kCalibDataModesAndPartition);
  // A fresh cache starts as 0xFF. A type 2 file covers the first 65280 bytes, which leaves the
  // last 256 in that erased state.
  std::vector<uint8_t> expected(65536, 0xFF);
  std::copy(image.begin(), image.begin() + 65280, expected.begin());
  EXPECT_EQ(Cache(c), expected);
  EXPECT_EQ(c.eeprom_version, 2);
  EXPECT_EQ(c.mode_defaults_version, 1);
  ASSERT_EQ(c.SensorModes().size(), 128u);
  EXPECT_EQ(Pages(c)[9].packed, Slice(image, 9 * 128, 128));

  // The partition table alone: the versions change, the pages stay.
  c.UnpackSensorModesData();
  const auto pages = Pages(c);
  c.ReadRawData(table_only.c_str(), kCalibDataPartitionTable);
  EXPECT_EQ(c.eeprom_version, 2);
  EXPECT_EQ(c.mode_defaults_version, 0);
  EXPECT_EQ(Pages(c), pages);
  EXPECT_EQ(Slice(Cache(c), 0xFE00, 256), table_region);
}

TEST(CalibImageFiles, FileErrors) {
  kvtest::TempDir dir("calib_image");
  CalibDataStructureConverter c;
  const std::string missing = dir.Path("missing.bin");
  EXPECT_EQ(ThrownText([&] { c.ReadRawData(nullptr, 1); }), "ReadRawData - File name is not defined");
  EXPECT_EQ(ThrownText([&] { c.ReadRawData(missing.c_str(), 1); }),
            "ReadRawData - Failed to open file (" + missing + ")");
  // The type is checked before any file is opened.
  EXPECT_EQ(ThrownText([&] { c.ReadRawData(missing.c_str(), 5); }),
            "GetDataTypeDescription - Unknown data type selected (5)");
  EXPECT_EQ(ThrownText([&] { c.WriteRawData(nullptr, 1); }), "WriteRawData - Data file is not defined");
  EXPECT_EQ(ThrownText([&] { c.WriteRawData(missing.c_str(), 3); }),
            "WriteRawData - Data cache was not allocated");
  // Allocates the cache as a side effect, which lets the following write calls get past the
  // allocation check and reach their later errors.
  c.WriteDefaultPartitionTable();
  EXPECT_EQ(ThrownText([&] { c.WriteRawData(missing.c_str(), 0); }),
            "GetDataTypeDescription - Unknown data type selected (0)");
  // A directory cannot be opened as an output file, which gives an open failure without depending
  // on file permissions.
  const std::string folder = dir.path().string();
  EXPECT_EQ(ThrownText([&] { c.WriteRawData(folder.c_str(), 3); }),
            "WriteRawData - Failed to open file (" + folder + ")");
  // Types that carry pages need the page state; the partition table does not.
  EXPECT_EQ(ThrownText([&] { c.WriteRawData(missing.c_str(), 1); }),
            "SaveSensorModes - model name is not defined");
  std::vector<uint8_t> buffer(16384);
  EXPECT_EQ(ThrownText([&] { c.GetRawData(buffer.data(), 16384, 4); }),
            "SaveSensorModes - model name is not defined");
  // This creates the file that the earlier checks need to be missing, so it has to stay at the
  // end. It succeeds although no model was set, because type 3 involves no pages.
  c.WriteRawData(missing.c_str(), 3);
  EXPECT_EQ(ReadFile(missing), Slice(Cache(c), 0xFE00, 256));
}

TEST(CalibRawBuffers, SetRawDataSizesAndBounds) {
  CalibDataStructureConverter c;
  std::vector<uint8_t> data(65537, 0x11);
  EXPECT_EQ(ThrownText([&] { c.SetRawData(nullptr, 1, 3); }), "SetRawData - Data pointer is null");
  EXPECT_EQ(ThrownText([&] { c.SetRawData(data.data(), 0, 3); }), "SetRawData - Data size is zero");
  EXPECT_EQ(ThrownText([&] { c.SetRawData(data.data(), 1, 0); }),
            "GetDataTypeDescription - Unknown data type selected (0)");
  EXPECT_EQ(c.RawDataCache(), nullptr);
  // For types 1 to 3 the region size is the upper limit. A refused buffer does not allocate the
  // cache, which the null check below confirms.
  EXPECT_EQ(ThrownText([&] { c.SetRawData(data.data(), 257, 3); }),
            "SetRawData - unexpected data size - current 257, expected 256");
  EXPECT_EQ(ThrownText([&] { c.SetRawData(data.data(), 65537, 1); }),
            "SetRawData - unexpected data size - current 65537, expected 65536");
  EXPECT_EQ(ThrownText([&] { c.SetRawData(data.data(), 65281, 2); }),
            "SetRawData - unexpected data size - current 65281, expected 65280");
  EXPECT_EQ(c.RawDataCache(), nullptr);

  c.SetRawData(data.data(), 256, 3);
  EXPECT_EQ(Slice(Cache(c), 0xFE00, 256), std::vector<uint8_t>(256, 0x11));
  // This is the byte just before the partition region. It is still erased, so the store began at
  // 0xFE00 and not earlier.
  EXPECT_EQ(Cache(c)[0xFDFF], 0xFF);
  // Type 4 is not held to its 16384 bytes; the end of the 65536-byte cache is the limit.
  EXPECT_EQ(ThrownText([&] { c.SetRawData(data.data(), 65537, 4); }),
            "SetRawData - New data are out of bounds of camera memory space (65537 is bigger than 65536)");

  // Type 4 takes the 32 KB page tables too; a smaller buffer fills the start.
  Prepare(c, "TestCam01", "01.80");
  std::vector<uint8_t> table(32768, 0x22);
  c.SetRawData(table.data(), 32768, 4);
  EXPECT_EQ(Slice(Cache(c), 0, 32768), table);
  // A short buffer replaces bytes 0 to 99 and nothing after them, so byte 100 still has the 0x22
  // of the previous store.
  c.SetRawData(data.data(), 100, 4);
  EXPECT_EQ(Cache(c)[99], 0x11);
  EXPECT_EQ(Cache(c)[100], 0x22);
}

TEST(CalibRawBuffers, GetRawDataChecksOnlyTheCacheBound) {
  CalibDataStructureConverter c;
  std::vector<uint8_t> buffer(65536, 0);
  EXPECT_EQ(ThrownText([&] { c.GetRawData(nullptr, 1, 3); }), "GetRawData - Data buffer is null");
  EXPECT_EQ(ThrownText([&] { c.GetRawData(buffer.data(), 0, 3); }), "GetRawData - Data size is zero");
  EXPECT_EQ(ThrownText([&] { c.GetRawData(buffer.data(), 180, 3); }), "GetRawData - Data cache was not allocated");
  c.WriteDefaultPartitionTable();
  c.GetRawData(buffer.data(), 180, 3);
  EXPECT_EQ(Slice(buffer, 0, 180), calibtest::DefaultPartitionTable(0xFF, 0xFF));
  // The region starts at 65024, so 512 bytes end exactly at 65536 and byte 511 is the last one in
  // the cache. One byte more gives the 65537 in the error below.
  c.GetRawData(buffer.data(), 512, 3);  // more than the region, within the cache
  EXPECT_EQ(buffer[511], 0xFF);
  EXPECT_EQ(ThrownText([&] { c.GetRawData(buffer.data(), 513, 3); }),
            "GetRawData - New data are out of bounds of camera memory space (65537 is bigger than 65536)");
}

TEST(CalibRawBuffers, AFailedPageLoadKeepsTheNewDataInTheCache) {
  CalibDataStructureConverter c;
  Prepare(c, "TestCam01", "01.80");
  c.AllocateCacheIfNeeded();
  c.LoadSensorModes();
  const auto pages = Pages(c);

  // No structure version: the chain fails before the list is emptied.
  c.eeprom_version = 0;
  const std::vector<uint8_t> table(16384, 0x5C);
  EXPECT_EQ(ThrownText([&] { c.SetRawData(table.data(), 16384, 4); }),
            "LoadSensorModes - EEPROM data structure is not defined");
  EXPECT_EQ(Slice(Cache(c), 0, 16384), table);
  EXPECT_EQ(Pages(c), pages);

  // A version pair without a layout: the text names the model, the pages
  // are gone.
  std::vector<uint8_t> image(65536, 0x00);
  // A type 1 image does carry the table, so version 9 reaches the member before the layout lookup
  // fails. By then the old page list has been emptied, unlike in the failure above; a caller that
  // catches this error has the new image but no pages.
  const std::vector<uint8_t> partition = calibtest::DefaultPartitionTable(9, 0);
  std::copy(partition.begin(), partition.end(), image.begin() + 0xFE00);
  EXPECT_EQ(ThrownText([&] { c.SetRawData(image.data(), 65536, 1); }),
            "LoadSensorModes CDS definition not available for model and eeprom_version - TestCam01");
  EXPECT_EQ(c.eeprom_version, 9);
  EXPECT_EQ(Cache(c), image);
  EXPECT_TRUE(c.SensorModes().empty());
}

TEST(CalibPartitionTable, DefaultTableByteForByte) {
  CalibDataStructureConverter c;
  c.AllocateCacheIfNeeded();
  EXPECT_FALSE(c.IsPartitionTableValid());
  // The members get values that differ from the table to be written. The default table still
  // stores 0xFF in bytes 116 and 117, so writing it neither takes the versions from the members
  // nor changes them.
  c.eeprom_version = 7;
  c.mode_defaults_version = 3;
  c.WriteDefaultPartitionTable();
  EXPECT_TRUE(c.IsPartitionTableValid());

  std::vector<uint8_t> expected(180, 0);
  const std::vector<std::pair<size_t, uint8_t>> set = {
      {0, 0xCA},   {1, 0x1B},   {6, 0xB4},   {8, 0x03},   {113, 0x40}, {116, 0xFF},
      {117, 0xFF}, {121, 0xFE}, {125, 0x01}, {133, 0xFF}, {137, 0x01}};
  for (const auto& [offset, value] : set) expected[offset] = value;
  const std::vector<uint8_t> cache = Cache(c);
  EXPECT_EQ(Slice(cache, 0xFE00, 180), expected);
  // The 76 bytes after the table and everything else stay erased.
  EXPECT_EQ(Slice(cache, 0xFE00 + 180, 76), std::vector<uint8_t>(76, 0xFF));
  EXPECT_EQ(Slice(cache, 0, 0xFE00), std::vector<uint8_t>(0xFE00, 0xFF));
  EXPECT_EQ(Slice(cache, 0xFF00, 256), std::vector<uint8_t>(256, 0xFF));

  // Both versions read as not set: out bytes and members keep their values.
  EXPECT_EQ(c.eeprom_version, 7);
  EXPECT_EQ(c.mode_defaults_version, 3);
  // The getters write through a reference. Distinct starting values show that a version that is
  // not set leaves the caller's byte alone, so callers should initialize it.
  uint8_t structure = 0x55;
  uint8_t defaults = 0x66;
  c.GetCalibrationDataStructureVersion(structure);
  c.GetCameraModeDefaultsVersion(defaults);
  EXPECT_EQ(structure, 0x55);
  EXPECT_EQ(defaults, 0x66);
  EXPECT_EQ(c.GetUpdateInProgressFlag(), 0);

  // Only the magic decides validity.
  std::vector<uint8_t> table = PartitionTable(c);
  // One changed byte of the magic is enough to make the table invalid, although the remaining 179
  // bytes are still the defaults.
  table[1] = 0x1C;
  c.SetRawData(table.data(), 180, 3);
  EXPECT_FALSE(c.IsPartitionTableValid());
}

TEST(CalibPartitionTable, GettersReadTheirNotSetValues) {
  struct Case {
    uint8_t byte116;
    uint8_t byte117;
    uint8_t byte42;
    uint8_t structure;  // read into an out byte that held 0x55
    uint8_t defaults;   // read into an out byte that held 0x66
    uint8_t flag;
  };
  // The three bytes treat their special values differently. A structure version of 0 or 0xFF
  // counts as not set, a defaults version only when it is 0xFF, and an update flag of 0xFF reads
  // as 0. In the second row the structure byte therefore stays 0x55 while the defaults byte
  // becomes 0. 0xFE is an ordinary value for all three.
  const Case cases[] = {
      {0xFF, 0xFF, 0xFF, 0x55, 0x66, 0},
      {0x00, 0x00, 0x00, 0x55, 0x00, 0},
      {0x03, 0x02, 0x01, 0x03, 0x02, 1},
      {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.byte116));
    CalibDataStructureConverter c;
    c.WriteDefaultPartitionTable();
    std::vector<uint8_t> table = PartitionTable(c);
    table[116] = t.byte116;
    table[117] = t.byte117;
    table[42] = t.byte42;
    // The members start with the same numbers as the out bytes below, so one expected column
    // serves both the store and the getter.
    c.eeprom_version = 0x55;
    c.mode_defaults_version = 0x66;
    // The store reads the versions into the members by the same rules.
    c.SetRawData(table.data(), 180, 3);
    EXPECT_EQ(c.eeprom_version, t.structure);
    EXPECT_EQ(c.mode_defaults_version, t.defaults);
    uint8_t structure = 0x55;
    uint8_t defaults = 0x66;
    c.GetCalibrationDataStructureVersion(structure);
    c.GetCameraModeDefaultsVersion(defaults);
    EXPECT_EQ(structure, t.structure);
    EXPECT_EQ(defaults, t.defaults);
    EXPECT_EQ(c.GetUpdateInProgressFlag(), t.flag);
  }
}

TEST(CalibPartitionTable, SettersChangeOneByteAndTheMember) {
  CalibDataStructureConverter c;
  c.WriteDefaultPartitionTable();
  // This copy follows each setter with one changed byte, so comparing the whole table also catches
  // a write to a neighbouring byte.
  std::vector<uint8_t> expected = PartitionTable(c);

  c.SetCalibrationDataStructureVersion(4);
  expected[116] = 4;
  EXPECT_EQ(PartitionTable(c), expected);
  EXPECT_EQ(c.eeprom_version, 4);

  c.SetCameraModeDefaultsVersion(0);
  expected[117] = 0;
  EXPECT_EQ(PartitionTable(c), expected);
  EXPECT_EQ(c.mode_defaults_version, 0);

  c.SetUpdateInProgressFlag(1);
  expected[42] = 1;
  EXPECT_EQ(PartitionTable(c), expected);
  EXPECT_EQ(c.GetUpdateInProgressFlag(), 1);
  c.SetUpdateInProgressFlag(0);
  expected[42] = 0;
  EXPECT_EQ(PartitionTable(c), expected);

  // A structure version of 0 is stored and kept in the member, though it
  // reads back as not set.
  c.SetCalibrationDataStructureVersion(0);
  expected[116] = 0;
  EXPECT_EQ(PartitionTable(c), expected);
  EXPECT_EQ(c.eeprom_version, 0);
  EXPECT_EQ(Slice(Cache(c), 0xFE00 + 180, 76), std::vector<uint8_t>(76, 0xFF));
}

TEST(CalibPartitionTable, CalibDataVersionTextWritesBothBytes) {
  CalibDataStructureConverter c;
  EXPECT_EQ(ThrownText([&] { c.SetCameraCalibDataVersion(nullptr); }),
            "SetCameraCalibDataVersion - Version is null");
  EXPECT_EQ(ThrownText([&] { c.SetCameraCalibDataVersion("2.1"); }),
            "SetCameraCalibDataVersion - Raw data cache not allocated");
  c.WriteDefaultPartitionTable();
  // The part before the dot goes to byte 116 and the part after it to byte 117, and both members
  // follow.
  c.SetCameraCalibDataVersion("2.1");
  std::vector<uint8_t> table = PartitionTable(c);
  EXPECT_EQ(table[116], 2);
  EXPECT_EQ(table[117], 1);
  EXPECT_EQ(c.eeprom_version, 2);
  EXPECT_EQ(c.mode_defaults_version, 1);

  // Exactly two parts are required. Both texts begin with a usable 3, yet neither byte nor member
  // changes, so the text is checked in full before anything is stored.
  for (const char* bad : {"3", "3.1.4"}) {
    EXPECT_EQ(ThrownText([&] { c.SetCameraCalibDataVersion(bad); }),
              std::string("SetCameraDataVersion - Version string does not contain major/minor definition (") +
                  bad + ")");
    EXPECT_EQ(PartitionTable(c), table);
    EXPECT_EQ(c.eeprom_version, 2);
    EXPECT_EQ(c.mode_defaults_version, 1);
  }
}

TEST(CalibPartitionTable, AccessorsNeedTheCache) {
  CalibDataStructureConverter c;
  uint8_t byte = 0;
  EXPECT_EQ(ThrownText([&] { c.GetCalibrationDataStructureVersion(byte); }),
            "GetCalibrationDataStructureVersion - Raw data cache not allocated");
  EXPECT_EQ(ThrownText([&] { c.SetCalibrationDataStructureVersion(1); }),
            "SetCalibrationDataStructureVersion - Raw data cache not allocated");
  EXPECT_EQ(ThrownText([&] { c.GetCameraModeDefaultsVersion(byte); }),
            "GetCameraModeDefaultsVersion - Raw data cache not allocated");
  EXPECT_EQ(ThrownText([&] { c.SetCameraModeDefaultsVersion(1); }),
            "SetCameraModeDefaultsVersion - Raw data cache not allocated");
  EXPECT_EQ(ThrownText([&] { c.GetUpdateInProgressFlag(); }),
            "GetUpdateInProgressFlag - Raw data cache not allocated");
  EXPECT_EQ(ThrownText([&] { c.SetUpdateInProgressFlag(1); }),
            "SetUpdateInProgressFlag - Raw data cache not allocated");
  // The validity check reads the table through GetRawData, so its error carries that method's
  // name. None of these accessors allocates the cache, as the last check shows;
  // WriteDefaultPartitionTable or a store has to come first.
  EXPECT_EQ(ThrownText([&] { c.IsPartitionTableValid(); }), "GetRawData - Data cache was not allocated");
  EXPECT_EQ(c.RawDataCache(), nullptr);
}

}  // namespace

}  // namespace calib_raw_data_test
