// The layout generator refuses data whose counts are wrong and takes a
// product image in place of the built one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Copies the layout data into a private folder and runs the generator on
// it; answers the exit status and keeps the error output.
class CalibGenerator : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(images_);
    fs::create_directories(out_);
    for (const auto& entry : fs::directory_iterator(KV_CALIB_LAYOUT_DATA)) {
      fs::copy_file(entry.path(), data_ / entry.path().filename());
    }
  }

  int Run() {
    const std::string command = "'" KV_PYTHON3 "' '" KV_CALIB_LAYOUTS_TOOL "' '" + data_.string() + "' '" +
                                images_.string() + "' '" + out_.string() + "' 2>'" + (dir_.path() / "err").string() +
                                "'";
    const int status = std::system(command.c_str());
    errors_ = ReadFile(dir_.path() / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Replaces the first occurrence of a text in a data file.
  void Edit(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = ReadFile(data_ / file);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFile(data_ / file, text);
  }

  kvtest::TempDir dir_{"calib_gen"};
  fs::path data_ = dir_.path() / "layouts";
  fs::path images_ = dir_.path() / "images";
  fs::path out_ = dir_.path() / "out";
  std::string errors_;
};

TEST_F(CalibGenerator, ProjectDataGenerates) {
  ASSERT_EQ(Run(), 0) << errors_;
  EXPECT_TRUE(fs::exists(out_ / "calib_layouts.gen.h"));
  EXPECT_TRUE(fs::exists(out_ / "calib_mode_defaults.gen.h"));
  EXPECT_TRUE(fs::exists(out_ / "calib_layout_list.gen.h"));
}

TEST_F(CalibGenerator, RefusesAMissingBitField) {
  Edit("calib_fields.csv", "\"bit\",\"378 No use\",1,\"0\",0,0,\"M P R X\",\"378 \"\n", "");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("table main: 164 entries, 122 bit fields, 383 bits"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, RefusesAWrongWidth) {
  Edit("calib_fields.csv", "\"bit\",\"  0 No use\",26,", "\"bit\",\"  0 No use\",25,");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("383 bits"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, RefusesSheetCellsNamingNoField) {
  Edit("calib_sheet.csv", "\"297 PGA_GAIN_T\"", "\"NEW TEST LINE1 DEF\"");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("names no single field of the main table"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, RefusesAWrongCsvField) {
  Edit("mode_defaults_r02.csv", "0x5A00,VLDC,", "0x5A00,VLDX,");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("VLDX"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, RefusesAForwardFieldAtOtherBits) {
  Edit("gamma_fields.csv", "\"bit\",\"252-249\",\"I_COL_CMDN\",4,", "\"bit\",\"251-249\",\"I_COL_CMDN\",4,");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("table gamma_s2: 'I_COL_CMDN' lies at bits 251-249, expected 252 with 4 bits"),
            std::string::npos)
      << errors_;
}

TEST_F(CalibGenerator, RefusesAWrongForwardBitTotal) {
  Edit("epsilon_fields.csv", "\"bit\",\"146\",\"No use\",1,\"0\",0,0,\"2 3\",\"\"\n", "");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("table epsilon_s2: 124 entries, 82 bit fields, 383 bits, 40 words; "
                         "expected 125, 83, 384 and 40"),
            std::string::npos)
      << errors_;
}

TEST_F(CalibGenerator, RefusesARepeatedFieldNameOtherThanPadding) {
  Edit("delta_fields.csv", "\"TDIG\"", "\"TANA\"");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("table delta: the field name 'TANA' occurs twice"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, RefusesAnAmbiguousSheetName) {
  Edit("epsilon_sheet_r28.csv", "\"No use@52-51\"", "\"No use\"");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("'No use' names no single field of the epsilon_s2 table"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, RefusesASheetNameMissingInAStructure) {
  // Record 30's table has no word "_X45".
  Edit("sheet_changes.csv", "\"19\",\"4\",\"_X4A\"", "\"19\",\"4\",\"_X45\"");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("'_X45' names no single field of the epsilon_s3 table"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, RefusesAWrongNumberOfChangedCells) {
  Edit("sheet_changes.csv", "\"epsilon_r30\",\"epsilon_r28\",\"23\",\"1\",\"DIG_HG_EN\"\n", "");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("sheet epsilon_r30: 9 cells differ from epsilon_r28, expected 10"), std::string::npos)
      << errors_;
}

TEST_F(CalibGenerator, RefusesARecordWithoutItsFamilysTable) {
  Edit("calib_records.csv", "05.99,2,1,delta,", "05.99,2,1,gamma_s2,");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("the gamma_s2 table belongs to the gamma family"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, RefusesAZetaDescriptionNamingOtherRegisters) {
  Edit("zeta_fields.csv", "\"DOFF_TOP\",14,\"14700\",0,0,\"1 2\",\"323[5:0],322[7:0]\"",
       "\"DOFF_TOP\",14,\"14700\",0,0,\"1 2\",\"323[5:0],322[7:1]\"");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("table zeta_r31: 'DOFF_TOP' lies at 323[5:0],322[7:0], its description says "
                         "'323[5:0],322[7:1]'"),
            std::string::npos)
      << errors_;
}

TEST_F(CalibGenerator, RefusesWrongZetaCounts) {
  Edit("zeta_fields.csv", "\"third\",\"\",\"NY\",16,\"3\",5,3,\"2\",\"\"\n", "");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("table zeta_r32: 461 entries, 390 bit fields, 2960 bits, 64 words, 4 unstored; "
                         "expected 462, 390, 2960, 64 and 5"),
            std::string::npos)
      << errors_;
}

TEST_F(CalibGenerator, RefusesBitNamesOutOfOrder) {
  Edit("zeta_bit_names.csv", "\"IMG_CTR2\",\"6\",", "\"IMG_CTR2\",\"7\",");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("zeta_bit_names.csv: table zeta_r31 must name bits 0 to 15 of IMG_CTRL, IMG_CTR2 in order"),
            std::string::npos)
      << errors_;
}

// Record 31's sheet names "VREF" twice; each cell says which field it is.
TEST_F(CalibGenerator, RefusesAnAmbiguousZetaCell) {
  Edit("zeta_sheet_r31.csv", "\"VREF@26\"", "\"VREF\"");
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("'VREF' names no single field of the zeta_r31 table"), std::string::npos) << errors_;
}

// A product image of a Zeta layout is 32768 bytes, every page with a valid
// check byte.
TEST_F(CalibGenerator, ZetaProductImagesNeedValidPages) {
  std::string image(32768, '\0');
  for (size_t k = 0; k < 64; ++k) image[k * 512] = '\x01';  // sums to 1
  WriteFile(images_ / "mode_defaults_31.bin", image);
  ASSERT_EQ(Run(), 0) << errors_;
  const std::string images = ReadFile(out_ / "calib_mode_defaults.gen.h");
  EXPECT_NE(images.find("kModeDefaultsImage31[32768] = {\n    1,0,0,"), std::string::npos);
  // Record 32 keeps the built image.
  EXPECT_NE(images.find("kModeDefaultsImage32[32768] = {\n    0,90,"), std::string::npos);

  image[7 * 512 + 100] = '\x05';
  WriteFile(images_ / "mode_defaults_31.bin", image);
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("mode_defaults_31.bin: page 7 fails its check byte"), std::string::npos) << errors_;

  WriteFile(images_ / "mode_defaults_31.bin", std::string(16384, '\x01'));
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("16384 bytes, expected 32768"), std::string::npos) << errors_;
}

TEST_F(CalibGenerator, ProductImageReplacesTheBuiltOne) {
  WriteFile(images_ / "mode_defaults_04.bin", std::string(16384, '\xAB'));
  ASSERT_EQ(Run(), 0) << errors_;
  const std::string images = ReadFile(out_ / "calib_mode_defaults.gen.h");
  EXPECT_NE(images.find("kModeDefaultsImage4[16384] = {\n    171,171,171,"), std::string::npos);
  // Records 5 to 13 keep the built image.
  EXPECT_NE(images.find("kModeDefaultsImage5[16384] = {\n    0,90,"), std::string::npos);

  WriteFile(images_ / "mode_defaults_04.bin", std::string(16383, '\xAB'));
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find("16383 bytes, expected 16384"), std::string::npos) << errors_;
}

}  // namespace
