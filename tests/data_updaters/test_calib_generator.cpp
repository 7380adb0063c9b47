// The layout generator refuses data whose counts are wrong and takes a
// product image in place of the built one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/generator_cases.h"
#include "tests/support/temp_dir.h"

namespace calib_generator_test {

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
// it; answers the exit status and keeps the error output. Tests of many
// runs add each run on a copy of its own and run them in one interpreter.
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

  // Adds a run on a copy of the layout data, with empty image and output
  // folders of its own; answers the run.
  static kvtest::GeneratorCases::Case& AddCopy(kvtest::GeneratorCases& runs) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    const fs::path data = run.folder() / "layouts";
    fs::create_directories(data);
    fs::create_directories(run.folder() / "images");
    fs::create_directories(run.folder() / "out");
    for (const auto& entry : fs::directory_iterator(KV_CALIB_LAYOUT_DATA)) {
      fs::copy_file(entry.path(), data / entry.path().filename());
    }
    run.Arguments({data.string(), run.Path("images"), run.Path("out")});
    return run;
  }
  static kvtest::GeneratorCases Cases() {
    return kvtest::GeneratorCases(KV_PYTHON3, KV_CALIB_LAYOUTS_TOOL, "calib_gen");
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

// Each case breaks one count or name of the layout data; all cases run in
// one interpreter, each on its own copy of the data.
TEST_F(CalibGenerator, RefusesBrokenLayoutData) {
  const struct {
    const char* what;
    const char* file;
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      {"a missing bit field", "calib_fields.csv",
       "\"bit\",\"378 No use\",1,\"0\",0,0,\"M P R X\",\"378 \"\n", "",
       "table main: 164 entries, 122 bit fields, 383 bits"},
      {"a wrong width", "calib_fields.csv", "\"bit\",\"  0 No use\",26,",
       "\"bit\",\"  0 No use\",25,", "383 bits"},
      {"sheet cells naming no field", "calib_sheet.csv", "\"297 PGA_GAIN_T\"",
       "\"NEW TEST LINE1 DEF\"", "names no single field of the main table"},
      {"a wrong csv field", "mode_defaults_r02.csv", "0x5A00,VLDC,", "0x5A00,VLDX,", "VLDX"},
      {"a forward field at other bits", "gamma_fields.csv", "\"bit\",\"252-249\",\"I_COL_CMDN\",4,",
       "\"bit\",\"251-249\",\"I_COL_CMDN\",4,",
       "table gamma_s2: 'I_COL_CMDN' lies at bits 251-249, expected 252 with 4 bits"},
      {"a wrong forward bit total", "epsilon_fields.csv",
       "\"bit\",\"146\",\"No use\",1,\"0\",0,0,\"2 3\",\"\"\n", "",
       "table epsilon_s2: 124 entries, 82 bit fields, 383 bits, 40 words; "
       "expected 125, 83, 384 and 40"},
      {"a repeated field name other than padding", "delta_fields.csv", "\"TDIG\"", "\"TANA\"",
       "table delta: the field name 'TANA' occurs twice"},
      {"an ambiguous sheet name", "epsilon_sheet_r28.csv", "\"No use@52-51\"", "\"No use\"",
       "'No use' names no single field of the epsilon_s2 table"},
      // Record 30's table has no word "_X45".
      {"a sheet name missing in a structure", "sheet_changes.csv", "\"19\",\"4\",\"_X4A\"",
       "\"19\",\"4\",\"_X45\"", "'_X45' names no single field of the epsilon_s3 table"},
      {"a wrong number of changed cells", "sheet_changes.csv",
       "\"epsilon_r30\",\"epsilon_r28\",\"23\",\"1\",\"DIG_HG_EN\"\n", "",
       "sheet epsilon_r30: 9 cells differ from epsilon_r28, expected 10"},
      {"a record without its family's table", "calib_records.csv", "05.99,2,1,delta,",
       "05.99,2,1,gamma_s2,", "the gamma_s2 table belongs to the gamma family"},
      {"a Zeta description naming other registers", "zeta_fields.csv",
       "\"DOFF_TOP\",14,\"14700\",0,0,\"1 2\",\"323[5:0],322[7:0]\"",
       "\"DOFF_TOP\",14,\"14700\",0,0,\"1 2\",\"323[5:0],322[7:1]\"",
       "table zeta_r31: 'DOFF_TOP' lies at 323[5:0],322[7:0], its description says "
       "'323[5:0],322[7:1]'"},
      {"wrong Zeta counts", "zeta_fields.csv", "\"third\",\"\",\"NY\",16,\"3\",5,3,\"2\",\"\"\n", "",
       "table zeta_r32: 461 entries, 390 bit fields, 2960 bits, 64 words, 4 unstored; "
       "expected 462, 390, 2960, 64 and 5"},
      {"bit names out of order", "zeta_bit_names.csv", "\"IMG_CTR2\",\"6\",", "\"IMG_CTR2\",\"7\",",
       "zeta_bit_names.csv: table zeta_r31 must name bits 0 to 15 of IMG_CTRL, IMG_CTR2 in order"},
      // Record 31's sheet names "VREF" twice; each cell says which field it is.
      {"an ambiguous Zeta cell", "zeta_sheet_r31.csv", "\"VREF@26\"", "\"VREF\"",
       "'VREF' names no single field of the zeta_r31 table"},
  };
  kvtest::GeneratorCases runs = Cases();
  for (const auto& c : cases) {
    const fs::path file = AddCopy(runs).folder() / "layouts" / c.file;
    std::string text = ReadFile(file);
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what << ": " << c.from;
    text.replace(at, std::string(c.from).size(), c.to);
    WriteFile(file, text);
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    kvtest::ExpectRefused(outcomes[i], c.message, c.what);
  }
}

// A product image of a Zeta layout is 32768 bytes, every page with a valid
// check byte.
TEST_F(CalibGenerator, ZetaProductImagesNeedValidPages) {
  // The three images run in one interpreter, each with the data and folders
  // of its own.
  kvtest::GeneratorCases runs = Cases();
  std::string image(32768, '\0');
  for (size_t k = 0; k < 64; ++k) image[k * 512] = '\x01';  // sums to 1
  const kvtest::GeneratorCases::Case& valid = AddCopy(runs);
  WriteFile(valid.folder() / "images" / "mode_defaults_31.bin", image);
  image[7 * 512 + 100] = '\x05';
  WriteFile(AddCopy(runs).folder() / "images" / "mode_defaults_31.bin", image);
  WriteFile(AddCopy(runs).folder() / "images" / "mode_defaults_31.bin", std::string(16384, '\x01'));
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();

  ASSERT_EQ(outcomes[0].status, 0) << outcomes[0].errors;
  const std::string images = ReadFile(valid.folder() / "out" / "calib_mode_defaults.gen.h");
  EXPECT_NE(images.find("kModeDefaultsImage31[32768] = {\n    1,0,0,"), std::string::npos);
  // Record 32 keeps the built image.
  EXPECT_NE(images.find("kModeDefaultsImage32[32768] = {\n    0,90,"), std::string::npos);

  EXPECT_EQ(outcomes[1].status, 1);
  EXPECT_NE(outcomes[1].errors.find("mode_defaults_31.bin: page 7 fails its check byte"),
            std::string::npos)
      << outcomes[1].errors;

  EXPECT_EQ(outcomes[2].status, 1);
  EXPECT_NE(outcomes[2].errors.find("16384 bytes, expected 32768"), std::string::npos)
      << outcomes[2].errors;
}

TEST_F(CalibGenerator, ProductImageReplacesTheBuiltOne) {
  // Both images run in one interpreter.
  kvtest::GeneratorCases runs = Cases();
  const kvtest::GeneratorCases::Case& fitting = AddCopy(runs);
  WriteFile(fitting.folder() / "images" / "mode_defaults_04.bin", std::string(16384, '\xAB'));
  WriteFile(AddCopy(runs).folder() / "images" / "mode_defaults_04.bin", std::string(16383, '\xAB'));
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();

  ASSERT_EQ(outcomes[0].status, 0) << outcomes[0].errors;
  const std::string images = ReadFile(fitting.folder() / "out" / "calib_mode_defaults.gen.h");
  EXPECT_NE(images.find("kModeDefaultsImage4[16384] = {\n    171,171,171,"), std::string::npos);
  // Records 5 to 13 keep the built image.
  EXPECT_NE(images.find("kModeDefaultsImage5[16384] = {\n    0,90,"), std::string::npos);

  EXPECT_EQ(outcomes[1].status, 1);
  EXPECT_NE(outcomes[1].errors.find("16383 bytes, expected 16384"), std::string::npos)
      << outcomes[1].errors;
}

}  // namespace

}  // namespace calib_generator_test
