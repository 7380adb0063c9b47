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
