// The build's generators refuse a device table, model definition data or
// USB camera definitions whose counts or contents are off: each test runs
// the generator on a private copy of the project data with one fault put in.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/generator_cases.h"
#include "tests/support/temp_dir.h"

namespace camera_model_generators_test {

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

class GeneratorRun : public ::testing::Test {
 protected:
  // Runs a generator with the given arguments; answers its exit status and
  // keeps its error output.
  int Run(const char* tool, const std::string& arguments) {
    const std::string command = "'" KV_PYTHON3 "' '" + std::string(tool) + "' " + arguments +
                                " 2>'" + dir_.Path("err") + "'";
    const int status = std::system(command.c_str());
    errors_ = ReadFile(dir_.Path("err"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Replaces the first occurrence of a text in a file; false when the
  // file does not hold it.
  [[nodiscard]] static bool Edit(const fs::path& file, const std::string& from,
                                 const std::string& to) {
    std::string text = ReadFile(file);
    const size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    WriteFile(file, text);
    return true;
  }

  static std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

  kvtest::TempDir dir_{"camera_models_gen"};
  std::string errors_;
};

// ---------------------------------------------------------------------------
// Device table.

class DeviceTableGenerator : public GeneratorRun {
 protected:
  void SetUp() override { fs::copy_file(KV_DEVICE_TABLE_DATA, table_); }
  int Generate() {
    return Run(KV_DEVICE_TABLE_TOOL, Quote(table_) + " " + Quote(dir_.path() / "table.gen.h") +
                                         " --selects '" KV_MODEL_SELECT_DATA "'");
  }
  // Adds a run on a copy of the project table with one text replaced;
  // false when the table does not hold the text.
  [[nodiscard]] static bool AddEdited(kvtest::GeneratorCases& runs, const std::string& from,
                                      const std::string& to) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    const fs::path table = run.folder() / "camera_device_definitions.csv";
    fs::copy_file(KV_DEVICE_TABLE_DATA, table);
    run.Arguments({table.string(), run.Path("table.gen.h"), "--selects", KV_MODEL_SELECT_DATA});
    return Edit(table, from, to);
  }
  fs::path table_ = dir_.path() / "camera_device_definitions.csv";
};

TEST_F(DeviceTableGenerator, ProjectTableGenerates) {
  ASSERT_EQ(Generate(), 0) << errors_;
  const std::string header = ReadFile(dir_.path() / "table.gen.h");
  EXPECT_NE(header.find("X(133, 6, 1, 1, 0, 1, CMV20000_133, 1, 2)"), std::string::npos);
}

// The select table is not optional: without it no select could be built.
TEST_F(DeviceTableGenerator, RefusesARunWithoutTheSelectTable) {
  EXPECT_EQ(Run(KV_DEVICE_TABLE_TOOL, Quote(table_) + " " + Quote(dir_.path() / "table.gen.h")), 2);
  EXPECT_NE(errors_.find("the select table (--selects) is required"), std::string::npos) << errors_;
  EXPECT_FALSE(fs::exists(dir_.path() / "table.gen.h"));
}

TEST_F(DeviceTableGenerator, RefusesAMissingRow) {
  ASSERT_TRUE(Edit(table_, "1238,7,1,2,0,1,CMV12000_1238,2,2\n", ""));
  EXPECT_EQ(Generate(), 1);
  EXPECT_NE(errors_.find("233 rows, expected 234"), std::string::npos) << errors_;
}

TEST_F(DeviceTableGenerator, RefusesADuplicateId) {
  // Row count kept: model 1239 becomes a second 1238.
  ASSERT_TRUE(Edit(table_, "1239,7,1,2,0,1,CMV12000_1239,2,2", "1238,7,1,2,0,1,CMV12000_1238,2,2"));
  EXPECT_EQ(Generate(), 1);
  EXPECT_NE(errors_.find("model id 1238 appears in rows"), std::string::npos) << errors_;
}

TEST_F(DeviceTableGenerator, RefusesAChangedFallbackRow) {
  const char* const changes[] = {"133,6,1,1,0,1,CMV20000_133,2,2", "133,6,1,1,0,1,CMV20000_133,1,1",
                                 "133,6,1,1,0,1,CMV20000_132,1,2", "133,7,1,1,0,1,CMV20000_133,1,2"};
  // Every changed table runs in one interpreter.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_DEVICE_TABLE_TOOL, "device_table_gen");
  for (const char* changed : changes) {
    ASSERT_TRUE(AddEdited(runs,
                          "# Fallback row (never found by the search).\n133,6,1,1,0,1,CMV20000_133,1,2",
                          std::string("# Fallback row (never found by the search).\n") + changed));
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(changes); ++i) {
    kvtest::ExpectRefused(outcomes[i], "fallback row", changes[i]);
  }
}

TEST_F(DeviceTableGenerator, RefusesBrokenCounts) {
  const struct {
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      // A row moved to another interface type.
      {"1344,51,1,2,0,1,GLT5009BSI_1344,1,2", "1344,51,1,8,0,1,GLT5009BSI_1344,1,2",
       "rows per interface type"},
      // A select joined to one more model id.
      {"250,9,2,7,0,1,CMV4000_250,1,1", "250,9,2,7,0,1,CMV4000_249,1,1", "167 selects"},
      // A sensor code outside the range.
      {"1344,51,1,2,0,1,GLT5009BSI_1344,1,2", "1344,75,1,2,0,1,GLT5009BSI_1344,1,2",
       "sensor type 75 outside"},
      // The temperature-layer type of model 855 on another model.
      {"855,5,1,1,3,1,CMV50000_198,2,2", "855,5,1,1,0,1,CMV50000_198,2,2",
       "rows per temperature-layer type"},
      // A flash model that has no geometry.
      {"1344,51,1,2,0,1,GLT5009BSI_1344,1,2", "1344,51,1,2,0,1,GLT5009BSI_1344,1,4",
       "flash model 4"},
  };
  // Every broken table runs in one interpreter.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_DEVICE_TABLE_TOOL, "device_table_gen");
  for (const auto& c : cases) ASSERT_TRUE(AddEdited(runs, c.from, c.to)) << c.from;
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    kvtest::ExpectRefused(outcomes[i], c.message, c.to);
  }
}

// ---------------------------------------------------------------------------
// Select table.

class SelectTableGenerator : public GeneratorRun {
 protected:
  static constexpr const char* kHeader = "select,interface_fill,sensor_fill,overrides\n";
  // Runs the generator on the project's device table with the given select
  // table; answers its exit status.
  int Generate(const std::string& selects) {
    WriteFile(dir_.path() / "selects.csv", selects);
    return Run(KV_DEVICE_TABLE_TOOL, Quote(KV_DEVICE_TABLE_DATA) + " " + Quote(header_) +
                                         " --selects " + Quote(dir_.path() / "selects.csv"));
  }
  // The project's select table without the rows of the given selects, with
  // `rows` after it.
  static std::string ProjectSelectsReplacing(const std::vector<std::string>& selects,
                                             const std::string& rows = "") {
    std::istringstream project(ReadFile(KV_MODEL_SELECT_DATA));
    std::string table;
    for (std::string line; std::getline(project, line);) {
      bool dropped = false;
      for (const std::string& select : selects) dropped |= line.rfind(select + ",", 0) == 0;
      if (!dropped) table += line + "\n";
    }
    return table + rows;
  }
  fs::path header_ = dir_.path() / "table.gen.h";
};

// The project's select table lists the selects of every sensor file (the
// CMV, COMPIS, GSENSE2020, GLT5009BSI, GMAX0505, GMAX3265, GCINE4349,
// GSPRINT45xx, GSENSE6060, GMAX4651, LUX, HYDRA3D, IMX174, IMX25x, IMX42x,
// X4G3 IMX53x, X4G3 and QRL IMX4xx, X4G3 IMX661, X4G3 and QRL IMX811, IMX927
// and IMX542-board cameras, the IMX990 camera and the scientific IMX455
// camera): every select of the device table.
TEST_F(SelectTableGenerator, ProjectSelectTableGeneratesEverySelect) {
  ASSERT_EQ(Run(KV_DEVICE_TABLE_TOOL, Quote(KV_DEVICE_TABLE_DATA) + " " + Quote(header_) +
                                          " --selects " + Quote(KV_MODEL_SELECT_DATA)),
            0)
      << errors_;
  const std::string header = ReadFile(header_);
  EXPECT_NE(header.find("#define KV_CAMERA_MODEL_SELECT_COUNT 168\n"), std::string::npos);
  struct Listed {
    const char* set;
    const char* id;
  } listed[] = {{"CMV4000", "194"},  {"CMV4000", "195"},   {"CMV4000", "196"},
                {"CMV4000", "248"},  {"CMV4000", "249"},   {"CMV4000", "250"},
                {"GMAX0505", "706"}, {"GMAX0505", "707"},  {"GMAX0505", "1366"},
                {"GSENSE6060", "703"}, {"GSENSE6060", "701"}, {"GSENSE6060", "1298"},
                {"GSENSE6060", "1438"},
                {"GMAX3265", "858"}, {"GMAX3265", "859"},
                // The GSPRINT45xx selects, one per model.
                {"GSPRINT4521", "1432"}, {"GSPRINT4521", "1433"}, {"GSPRINT4521", "1873"},
                {"GSPRINT4521", "1877"}, {"GSPRINT4521", "2007"}, {"GSPRINT4521", "2008"},
                {"GSPRINT4521", "1556"}, {"GSPRINT4521", "1557"}, {"GSPRINT4521", "1875"},
                {"GSPRINT4521", "1876"}, {"GSPRINT4521", "1994"}, {"GSPRINT4521", "1995"},
                {"GSPRINT4521", "2011"}, {"GSPRINT4521", "2012"}, {"GSPRINT4521", "1874"},
                {"GSPRINT4521", "1878"}, {"GSPRINT4521", "2009"}, {"GSPRINT4521", "2010"},
                {"CMV12000", "152"}, {"CMV12000", "1239"}, {"CMV20000", "133"},
                {"CMV20000", "151"}, {"CMV50000", "198"}, {"CMV50000", "197"},
                {"COMPIS", "251"},
                {"GSENSE2020", "200"}, {"GSENSE2020", "199"}, {"GSENSE2020", "928"},
                {"GLT5009BSI", "1344"}, {"IMX174", "149"}, {"IMX174", "148"},
                {"IMX174", "189"},     {"IMX174", "188"},
                // The IMX25x selects (191 serves 1351 too).
                {"IMX250", "159"},  {"IMX250", "160"},  {"IMX250", "164"},
                {"IMX250", "165"},  {"IMX250", "175"},  {"IMX250", "176"},
                {"IMX250", "177"},  {"IMX250", "178"},  {"IMX250", "190"},
                {"IMX250", "191"},  {"IMX250", "192"},  {"IMX250", "193"},
                {"IMX250", "1320"}, {"IMX250", "1324"},
                // The IMX42x selects.
                {"IMX42x", "1384"}, {"IMX42x", "1378"}, {"IMX42x", "1411"},
                {"IMX42x", "1407"}, {"IMX42x", "1419"}, {"IMX42x", "1415"},
                {"IMX42x", "1427"}, {"IMX42x", "1423"},
                // The LUX13HS, LUX19HS and LUX160 selects.
                {"LUX13HS", "202"}, {"LUX13HS", "201"}, {"LUX19HS", "229"},
                {"LUX19HS", "228"}, {"LUX160", "231"},  {"LUX160", "230"}};
  for (const Listed& l : listed) {
    const std::string entry = std::string("X(") + l.set + "_" + l.id + ", " + l.id +
                              ", 1, &SAL_PCIe_Common_Fill_Handlers, &SAL_" + l.set +
                              "_Fill_Handlers, nullptr)";
    EXPECT_NE(header.find(entry), std::string::npos) << l.set << "_" << l.id;
  }
  // The GMAX4651 select: the GSENSE6060 file's fill, then the GMAX4651
  // overrides.
  EXPECT_NE(header.find("X(GMAX4651_1050, 1050, 1, &SAL_PCIe_Common_Fill_Handlers, "
                        "&SAL_GSENSE6060_Fill_Handlers, &SAL_GMAX4651_Fill_Overrides)"),
            std::string::npos);
  // The LUX330 selects keep the default entry in the FillSalHandlers slot.
  for (const char* id : {"154", "155"}) {
    const std::string entry = std::string("X(LUX330_") + id + ", " + id +
                              ", 0, &SAL_PCIe_Common_Fill_Handlers, &SAL_LUX330_Fill_Handlers, "
                              "nullptr)";
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  // The HYDRA3D selects: the sensor file's fill runs the PCIe common
  // handlers itself.
  for (const char* id : {"1846", "1847", "1848"}) {
    const std::string entry = std::string("X(HYDRA_3DP_") + id + ", " + id +
                              ", 1, nullptr, &SAL_HYDRA3DP_Fill_Handlers, nullptr)";
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  // The GCINE4349 selects: the sensor file's fill runs the PCIe common
  // handlers itself.
  for (const char* id : {"1867", "1868"}) {
    const std::string entry = std::string("X(GCINE4349_") + id + ", " + id +
                              ", 1, nullptr, &SAL_GCINE4349_Fill_Handlers, nullptr)";
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  // The X4G3 IMX53x selects: the board fill, and on four models the
  // device-id override.
  for (const char* id : {"1281", "1282", "1283", "1284", "1285", "1286", "1555", "1857", "1858",
                         "1863", "1864"}) {
    const bool override_id = std::string(id) >= "1857";
    const std::string entry = std::string("X(IMX53x_X4G3_FF_") + id + ", " + id +
                              ", 1, &SAL_PCIe_Common_Fill_Handlers, "
                              "&SAL_IMX53x_X4G3_FF_Fill_Handlers, " +
                              (override_id ? "&SAL_IMX53x_X4G3_FF_Override_GetDeviceID" : "nullptr") +
                              ")";
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  // The IMX542-board selects by group: the file's fill alone (types 41-43);
  // with the dual-ADC fill, the 8-pixel window and the IMX53x gain (46-48);
  // the depadded window (63-65); the dual-ADC fill, the depadded window and
  // the IMX53x gain (52, 66-68).
  const std::string file_fill = "&SAL_IMX542_Fill_Handlers, ";
  const std::string dual_adc_fill =
      "[](SAL_Context* context) { SAL_IMX542_Fill_Handlers(context); "
      "SAL_IMX53x_DualADC_Fill_Handlers(context); }, ";
  const std::string window_53x =
      "[](SAL_Context* context) { SAL_IMX542_Override_SetWidth_IMX53x(context); "
      "SAL_IMX542_Override_SetOffsetX_IMX53x(context); "
      "SAL_IMX542_Override_SetGain_IMX53x(context); })";
  const std::string window_4xx =
      "[](SAL_Context* context) { SAL_IMX542_Override_SetWidth_IMX4xx(context); "
      "SAL_IMX542_Override_SetOffsetX_IMX4xx(context); })";
  const std::string window_4xx_gain =
      "[](SAL_Context* context) { SAL_IMX542_Override_SetWidth_IMX4xx(context); "
      "SAL_IMX542_Override_SetOffsetX_IMX4xx(context); "
      "SAL_IMX542_Override_SetGain_IMX53x(context); })";
  const struct {
    const char* id;
    std::string steps;
  } imx542[] = {
      {"944", file_fill + "nullptr)"},      {"970", file_fill + "nullptr)"},
      {"1137", dual_adc_fill + window_53x}, {"1149", dual_adc_fill + window_53x},
      {"1628", file_fill + window_4xx},     {"1640", file_fill + window_4xx},
      {"1373", dual_adc_fill + window_4xx_gain}, {"1774", dual_adc_fill + window_4xx_gain},
      {"1783", dual_adc_fill + window_4xx_gain},
  };
  for (const auto& select : imx542) {
    const std::string entry = std::string("X(IMX542_") + select.id + ", " + select.id +
                              ", 1, &SAL_PCIe_Common_Fill_Handlers, " + select.steps;
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  // The X4G3 IMX4xx selects: the IMX4xx fill, then the sensor's X4G3 fill.
  const struct {
    const char* id;
    const char* sensor;
  } imx4xx_x4g3[] = {{"1205", "IMX411"}, {"1206", "IMX411"}, {"1207", "IMX461"},
                     {"1208", "IMX461"}, {"1209", "IMX455"}, {"1210", "IMX455"}};
  for (const auto& select : imx4xx_x4g3) {
    const std::string entry =
        std::string("X(IMX4xx_KAVRI_") + select.id + ", " + select.id +
        ", 1, &SAL_PCIe_Common_Fill_Handlers, [](SAL_Context* context) { "
        "SAL_IMX4xx_Fill_Handlers(context); SAL_" + select.sensor +
        "_X4G3_Fill_Handlers(context); }, nullptr)";
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  // The X4G3 IMX661 selects: the PCIe common fill, the file's fill alone.
  for (const char* id : {"1787", "1788"}) {
    const std::string entry = std::string("X(IMX661_X4G3_FF_") + id + ", " + id +
                              ", 1, &SAL_PCIe_Common_Fill_Handlers, "
                              "&SAL_IMX661_Fill_Handlers, nullptr)";
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  // The IMX811 selects: no interface step (the file's fill runs the PCIe
  // common fill itself), the file's fill and the board's, then the board's
  // overrides.
  for (const char* select : {"IMX811_1865, 1865", "IMX811_1866, 1866", "IMX811_QRL_1796, 1796",
                             "IMX811_QRL_1799, 1799"}) {
    const bool qrl = std::string(select).find("QRL") != std::string::npos;
    const std::string entry = std::string("X(") + select +
                              ", 1, nullptr, [](SAL_Context* context) { "
                              "SAL_IMX811_Fill_Handlers(context); SAL_IMX4xx_" +
                              (qrl ? "QRL" : "X4G3") +
                              "_Fill_Handlers(context); }, &SAL_IMX811_Override_" +
                              (qrl ? "QRL_Handlers" : "X4G3_PowerSequences") + ")";
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  // The IMX927 selects: the PCIe common fill, the file's fill; the TESTER
  // models 2038 and 2039 then their power sequences and the common trigger
  // mode. The rows of 2056 and 2057 name the selects of 2027 and 2028.
  for (const char* id : {"2004", "2005", "2027", "2028", "2038", "2039"}) {
    const bool tester = std::string(id) >= "2038";
    const std::string entry = std::string("X(IMX927_") + id + ", " + id +
                              ", 1, &SAL_PCIe_Common_Fill_Handlers, "
                              "&SAL_IMX927_Fill_Handlers, " +
                              (tester ? "&SAL_IMX927_Override_TESTER_Handlers" : "nullptr") + ")";
    EXPECT_NE(header.find(entry), std::string::npos) << entry;
  }
  EXPECT_NE(header.find("X(2056, 74, 1, 9, 0, 1, IMX927_2027, 2, 2)"), std::string::npos);
  EXPECT_NE(header.find("X(2057, 74, 1, 9, 0, 1, IMX927_2028, 2, 2)"), std::string::npos);
  // The IMX990 select: the file's fill alone (Initialize); the scientific
  // IMX455 select: the ZLS family's fill, then the file's.
  EXPECT_NE(header.find("X(IMX990_1594, 1594, 1, &SAL_PCIe_Common_Fill_Handlers, "
                        "&SAL_IMX990_Fill_Handlers, nullptr)"),
            std::string::npos);
  EXPECT_NE(header.find("X(IMX455_Scientific_1961, 1961, 1, &SAL_PCIe_Common_Fill_Handlers, "
                        "[](SAL_Context* context) { SAL_ZLS_Fill_Handlers(context); "
                        "SAL_IMX455_Scientific_Fill_Handlers(context); }, nullptr)"),
            std::string::npos);
}

TEST_F(SelectTableGenerator, RowsBecomeTheSelectsSteps) {
  ASSERT_EQ(Generate(ProjectSelectsReplacing(
                {"IMX542_1373", "LUX330_155", "CMV20000_133"},
                "# comment\n"
                "IMX542_1373,Fx_Interface,Fx_Family  Fx_Sensor,Fx_Width Fx_Gain\n"
                "LUX330_155,-,Fx_Sensor,\n"
                "CMV20000_133,,Fx_Sensor,\n")),
            0)
      << errors_;
  const std::string header = ReadFile(header_);
  // Each step an expression: one fill by address, several in a function
  // that runs them in order, none as nullptr; an empty interface fill is the
  // PCIe common fill; the LUX330 select keeps the default slot.
  for (const char* text : {
           "#define KV_CAMERA_MODEL_SELECT_COUNT 168\n",
           "X(LUX330_155, 155, 0, nullptr, &Fx_Sensor, nullptr)",
           "X(CMV20000_133, 133, 1, &SAL_PCIe_Common_Fill_Handlers, &Fx_Sensor, nullptr)",
           "X(IMX542_1373, 1373, 1, &Fx_Interface, [](SAL_Context* context) { "
           "Fx_Family(context); Fx_Sensor(context); }, [](SAL_Context* context) { "
           "Fx_Width(context); Fx_Gain(context); })",
           // The rows the table keeps.
           "X(LUX330_154, 154, 0, &SAL_PCIe_Common_Fill_Handlers, &SAL_LUX330_Fill_Handlers, "
           "nullptr)",
           // Declared once each, in first use.
           "extern \"C++\" void Fx_Interface(SAL_Context* ctx);\n"
           "extern \"C++\" void Fx_Family(SAL_Context* ctx);\n"
           "extern \"C++\" void Fx_Sensor(SAL_Context* ctx);\n"
           "extern \"C++\" void Fx_Width(SAL_Context* ctx);\n",
           // The rows keep naming their select ids.
           "X(1373, 52, 2, 7, 0, 1, IMX542_1373, 1, 1)",
       }) {
    EXPECT_NE(header.find(text), std::string::npos) << text;
  }
}

// A select of the device table that the select table does not list stops
// the generator, naming the select (the first five and how many more).
TEST_F(SelectTableGenerator, RefusesATableMissingASelect) {
  const struct {
    std::vector<std::string> dropped;
    std::vector<std::string> messages;
  } cases[] = {
      {{"IMX542_1373"}, {"1 select(s) of the device table not listed: IMX542_1373\n"}},
      // A select shared by several model ids, and its set's other select.
      {{"IMX250_191", "LUX330_154"}, {"2 select(s) of the device table not listed", "IMX250_191",
                                      "LUX330_154"}},
      // The fallback row's select.
      {{"CMV20000_133"}, {"not listed: CMV20000_133\n"}},
  };
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_DEVICE_TABLE_TOOL, "select_table_gen");
  for (const auto& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({KV_DEVICE_TABLE_DATA, run.Path("table.gen.h"), "--selects",
                   run.File("selects.csv", ProjectSelectsReplacing(c.dropped))});
  }
  // The header alone.
  kvtest::GeneratorCases::Case& empty = runs.Add();
  empty.Arguments({KV_DEVICE_TABLE_DATA, empty.Path("table.gen.h"), "--selects",
                   empty.File("selects.csv", kHeader)});
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const std::string& message : cases[i].messages) {
      kvtest::ExpectRefused(outcomes[i], message, cases[i].dropped.front());
    }
    EXPECT_FALSE(fs::exists(runs[i].Path("table.gen.h"))) << cases[i].dropped.front();
  }
  kvtest::ExpectRefused(outcomes.back(), "168 select(s) of the device table not listed: ",
                        "header alone");
  kvtest::ExpectRefused(outcomes.back(), " and 163 more\n", "header alone");
  EXPECT_FALSE(fs::exists(runs[std::size(cases)].Path("table.gen.h")));
}

TEST_F(SelectTableGenerator, RefusesFaultyRows) {
  const struct {
    const char* rows;
    const char* message;
  } cases[] = {
      {"IMX542_1374,,Fx_Sensor,\n", "select 'IMX542_1374' is not a select of the device table"},
      {"IMX542_1373,,Fx_Sensor,\nIMX542_1373,,Fx_Other,\n",
       "line 3: select IMX542_1373 already listed on line 2"},
      {"IMX542_1373,,Fx_Sensor\n", "line 2: 3 columns, expected 4"},
      {"IMX542_1373,,Fx_Sensor,,\n", "line 2: 5 columns, expected 4"},
      {"IMX542_1373,,Fx-Sensor,\n", "sensor fill 'Fx-Sensor' is not a function name"},
      {"IMX542_1373,,9Fx,\n", "sensor fill '9Fx' is not a function name"},
      {"IMX542_1373,,Fx_Sensor,nullptr\n", "override 'nullptr' is not a function name"},
      {"IMX542_1373,Fx::Interface,Fx_Sensor,\n",
       "interface fill 'Fx::Interface' is not a function name"},
      {"IMX542_1373,Fx_A Fx_B,Fx_Sensor,\n", "interface fill 'Fx_A Fx_B' names more than one"},
      {"IMX542_1373,,,Fx_Override\n", "select IMX542_1373 has no sensor fill"},
  };
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_DEVICE_TABLE_TOOL, "select_table_gen");
  for (const auto& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({KV_DEVICE_TABLE_DATA, run.Path("table.gen.h"), "--selects",
                   run.File("selects.csv", std::string(kHeader) + c.rows)});
  }
  // A header of other columns.
  kvtest::GeneratorCases::Case& header = runs.Add();
  header.Arguments({KV_DEVICE_TABLE_DATA, header.Path("table.gen.h"), "--selects",
                    header.File("selects.csv", "select,sensor_fill,interface_fill,overrides\n")});
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    kvtest::ExpectRefused(outcomes[i], cases[i].message, cases[i].rows);
    EXPECT_FALSE(fs::exists(runs[i].Path("table.gen.h"))) << cases[i].rows;
  }
  kvtest::ExpectRefused(outcomes.back(), "line 1: header must be select,interface_fill", "header");
}

// ---------------------------------------------------------------------------
// Model definitions.

class ModelDefinitionGenerator : public GeneratorRun {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    for (const auto& entry : fs::directory_iterator(KV_MODEL_DEFINITION_DATA)) {
      fs::copy_file(entry.path(), data_ / entry.path().filename());
    }
  }
  int Generate() {
    return Run(KV_MODEL_DEFINITIONS_TOOL,
               Quote(KV_SAL_FEATURE_TABLE) + " " + Quote(data_) + " " + Quote(dir_.path() / "out"));
  }
  // Adds a run on a copy of the project data; answers the copy's folder.
  static fs::path AddCopy(kvtest::GeneratorCases& runs) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    const fs::path data = run.folder() / "definitions";
    fs::create_directories(data);
    for (const auto& entry : fs::directory_iterator(KV_MODEL_DEFINITION_DATA)) {
      fs::copy_file(entry.path(), data / entry.path().filename());
    }
    run.Arguments({KV_SAL_FEATURE_TABLE, data.string(), run.Path("out")});
    return data;
  }
  static kvtest::GeneratorCases Cases() {
    return kvtest::GeneratorCases(KV_PYTHON3, KV_MODEL_DEFINITIONS_TOOL, "model_definitions_gen");
  }
  fs::path data_ = dir_.path() / "definitions";
};

TEST_F(ModelDefinitionGenerator, ProjectDataGenerates) {
  ASSERT_EQ(Generate(), 0) << errors_;
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / "sal_model_definitions.gen.h"));
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / "sal_model_definition_list.gen.h"));
}

TEST_F(ModelDefinitionGenerator, RefusesFaultyData) {
  const struct {
    const char* file;
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      // A member stored twice for one definition by the group tables.
      {"sony_pcie_members.csv", "ParallelADC,IMX4xx,u32 0 0 1 1",
       "ParallelADC,IMX4xx,u32 0 0 1 1\nParallelADC,IMX455_QRL,u32 0 0 1 1", "already stored"},
      // An enumeration value outside its list.
      {"sony_pcie_lines.csv", "TriggerSource,D,enum 5; 5 6 0", "TriggerSource,D,enum 7; 5 6 0",
       "value 7 not in its list"},
      // A store of the wrong kind for its member.
      {"sony_pcie_members.csv", "ParallelADC,IMX4xx,u32 0 0 1 1", "ParallelADC,IMX4xx,f32 0 0 1",
       "takes no f32 store"},
      // A group missing from a per-group table.
      {"sony_pcie_dimensions.csv", "Type25_ZL,4112,2176,8,8,4,4,4112,2176,8,8,4,4,4112,8,2176,4,\n",
       "", "no row for Type25_ZL"},
      // A group less.
      {"sony_pcie_groups.csv", "IMX461_X4G3,SAL_IMX4xx_KAVRI_Handlers,49,ZL,X4G3,8,1,1208,1207\n",
       "", "unknown group or set 'IMX461_X4G3'"},
      // A model name without its link, and one too long.
      {"sony_pcie_definitions.csv", "text ZL-X2G2-188", "text ZL-188", "does not carry the link"},
      {"sony_pcie_definitions.csv", "text ZL-X2G2-188", "text ZL-X2G2-188-with-a-long-tail",
       "longer than 26"},
      // A selector that names nothing.
      {"sony_pcie_lines.csv", "DPParamSelector,D,enum 6; 6", "DPParamSelector,D&A,enum 6; 6",
       "names no group"},
  };
  // Every broken data set runs in one interpreter.
  kvtest::GeneratorCases runs = Cases();
  for (const auto& c : cases) ASSERT_TRUE(Edit(AddCopy(runs) / c.file, c.from, c.to)) << c.from;
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    kvtest::ExpectRefused(outcomes[i], c.message, c.to);
  }
}

// The groups file with one row per definition, its attribute exceptions,
// its colour filters and the tables around it.
TEST_F(ModelDefinitionGenerator, RefusesFaultyDefinitionFormData) {
  const struct {
    const char* file;
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      // A digital-lines exception for a model id the row does not serve.
      {"cmosis_gpixel_luxima_pcie_groups.csv", ",6 901=5,703 901", ",6 902=5,703 901",
       "names no model id of the row"},
      // A definition put among the rows of another group.
      {"cmosis_gpixel_luxima_pcie_groups.csv",
       "GSENSE2020_ZI,SAL_GSENSE2020_Handlers,mono,ZI,X4G2,4,1,1,928",
       "CMV12000_ZI,SAL_CMV12000_Handlers,mono,ZI,X4G2,4,1,1,928", "not next to each other"},
      // A colour filter that does not exist.
      {"cmosis_gpixel_luxima_pcie_groups.csv", "GBRG,ZO,-,7,4,1,161", "GGRB,ZO,-,7,4,1,161",
       "filter 'GGRB'"},
      // A model id served by two definitions.
      {"cmosis_gpixel_luxima_pcie_groups.csv", "mono,ZL,-,35,8,6,1298", "mono,ZL,-,35,8,6,1298 901",
       "model id 901 already served"},
      // No colour formats for a group that has a colour definition.
      {"cmosis_gpixel_luxima_pcie_pixel_formats.csv",
       "LUX160_ZI,BayerRG8,BayerRG10p BayerRG12p BayerRG8,", "LUX160_ZI,-,-,",
       "no colour formats for definition 230"},
      // A float given by bits that are no number.
      {"cmosis_gpixel_luxima_pcie_exposure.csv", "f32 1000 5 0x4EFFFFFB", "f32 1000 5 0x7FC00000",
       "not a finite float"},
      // An optional column out of its order.
      {"cmosis_gpixel_luxima_pcie_dimensions.csv",
       "width_max_min,width_max_inc,height_max_inc,height_max_min",
       "width_max_min,height_max_inc,width_max_inc,height_max_min", "header must be"},
      // A member table whose header is not member, groups, store.
      {"cmosis_gpixel_luxima_pcie_clock.csv", "member,groups,store", "member,group,store",
       "header must be member,groups,store"},
      // A definition less: the data set's counts fail.
      {"cmosis_gpixel_luxima_pcie_groups.csv",
       "GSENSE6060_ZL,SAL_GSENSE6060_Handlers,mono,ZL,-,35,8,6,1298\n", "", "no definition 1298"},
  };
  // Every broken data set runs in one interpreter.
  kvtest::GeneratorCases runs = Cases();
  for (const auto& c : cases) ASSERT_TRUE(Edit(AddCopy(runs) / c.file, c.from, c.to)) << c.from;

  // With its own rows gone too, the missing definition fails the counts.
  const fs::path definition_gone = AddCopy(runs);
  ASSERT_TRUE(Edit(definition_gone / "cmosis_gpixel_luxima_pcie_groups.csv",
                   "GSENSE6060_ZL,SAL_GSENSE6060_Handlers,mono,ZL,-,35,8,6,1298\n", ""));
  ASSERT_TRUE(Edit(definition_gone / "cmosis_gpixel_luxima_pcie_definitions.csv",
                   "1298,DeviceModelName,text ZL-1298\n", ""));

  // A file that belongs to no data set.
  WriteFile(AddCopy(runs) / "stray_members.csv", "member,groups,store\n");

  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    kvtest::ExpectRefused(outcomes[i], c.message, c.to);
  }
  const kvtest::GeneratorOutcome& counts = outcomes[std::size(cases)];
  EXPECT_EQ(counts.status, 1);
  EXPECT_NE(counts.errors.find("47 definitions, expected 48"), std::string::npos) << counts.errors;
  const kvtest::GeneratorOutcome& stray = outcomes[std::size(cases) + 1];
  EXPECT_EQ(stray.status, 1);
  EXPECT_NE(stray.errors.find("stray_members.csv belongs to no data set"), std::string::npos)
      << stray.errors;
}

// The base content that data sets take over the common content.
TEST_F(ModelDefinitionGenerator, RefusesFaultyBaseContent) {
  // The four broken data sets run in one interpreter.
  kvtest::GeneratorCases runs = Cases();
  // A member stored twice in the base file.
  ASSERT_TRUE(Edit(AddCopy(runs) / "model_definition_usual.csv", "RecentFrame,flag\n",
                   "RecentFrame,flag\nRecentFrame,flag\n"));
  // A store of the wrong kind.
  ASSERT_TRUE(
      Edit(AddCopy(runs) / "model_definition_usual.csv", "Gain,f32 0 0 24", "Gain,u32 0 0 24 1"));
  // The base file of a data set missing.
  ASSERT_TRUE(fs::remove(AddCopy(runs) / "model_definition_usual.csv"));
  // Shared content that no data set takes.
  WriteFile(AddCopy(runs) / "model_definition_spare.csv", "member,store\nRecentFrame,flag\n");
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (const kvtest::GeneratorOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
  }

  EXPECT_NE(outcomes[0].errors.find("model_definition_usual.csv row"), std::string::npos)
      << outcomes[0].errors;
  EXPECT_NE(outcomes[0].errors.find("RecentFrame stored twice"), std::string::npos)
      << outcomes[0].errors;

  // Caught in the base itself, although every definition of the data set
  // takes its Gain from its own tables.
  EXPECT_NE(outcomes[1].errors.find("model_definition_usual.csv row"), std::string::npos)
      << outcomes[1].errors;
  EXPECT_NE(outcomes[1].errors.find("takes no u32 store"), std::string::npos)
      << outcomes[1].errors;

  EXPECT_NE(outcomes[2].errors.find("base file model_definition_usual.csv is missing"),
            std::string::npos)
      << outcomes[2].errors;

  EXPECT_NE(outcomes[3].errors.find("model_definition_spare.csv is the base of no data set"),
            std::string::npos)
      << outcomes[3].errors;
}

// A data set's tables replace the base content, and only the data sets that
// name a base take it.
TEST_F(ModelDefinitionGenerator, BaseContentIsReplacedByTheDataSetsTables) {
  auto stores_of = [this](uint32_t definition) {
    const std::string header = ReadFile(dir_.path() / "out" / "sal_model_definitions.gen.h");
    const std::string start = "kStores" + std::to_string(definition) + "[] = {";
    const size_t from = header.find(start);
    EXPECT_NE(from, std::string::npos) << definition;
    return header.substr(from, header.find("};", from) - from);
  };
  ASSERT_EQ(Generate(), 0) << errors_;
  // The IMX42x tables take the black-level offset out; the IMX5xx models
  // keep it from the base; the first Sony lines never had the base.
  EXPECT_EQ(stores_of(1384).find("SAL_BLOCK_SensorBlackLevelOffsetRaw"), std::string::npos);
  EXPECT_NE(stores_of(1373).find("SAL_BLOCK_SensorBlackLevelOffsetRaw"), std::string::npos);
  EXPECT_EQ(stores_of(148).find("SAL_BLOCK_RecentFrame"), std::string::npos);
  EXPECT_NE(stores_of(1373).find("SAL_BLOCK_RecentFrame"), std::string::npos);

  // Without the exception the IMX42x models take the base's store.
  ASSERT_TRUE(
      Edit(data_ / "imx5xx_imx42x_pcie_members.csv", "SensorBlackLevelOffsetRaw,IMX42x,-\n", ""));
  ASSERT_EQ(Generate(), 0) << errors_;
  EXPECT_NE(stores_of(1384).find("SAL_BLOCK_SensorBlackLevelOffsetRaw"), std::string::npos);
}

TEST_F(ModelDefinitionGenerator, FloatsGivenByBitsKeepThem) {
  ASSERT_EQ(Generate(), 0) << errors_;
  const std::string header = ReadFile(dir_.path() / "out" / "sal_model_definitions.gen.h");
  // A hexadecimal float literal of the bits.
  EXPECT_NE(header.find("0x1.fffff60000000p+30f /* 0x4EFFFFFB */"), std::string::npos);
}

TEST_F(ModelDefinitionGenerator, RefusesAMissingGroupCount) {
  // Both definitions of a group and its uses gone: the data set's counts fail.
  const fs::path groups = data_ / "sony_pcie_groups.csv";
  ASSERT_TRUE(Edit(groups, "IMX461_X4G3,SAL_IMX4xx_KAVRI_Handlers,49,ZL,X4G3,8,1,1208,1207\n", ""));
  ASSERT_TRUE(Edit(data_ / "sony_pcie_sets.csv", "IMX4xx,IMX455_X4G3 IMX411_X4G3 IMX461_X4G3",
                   "IMX4xx,IMX455_X4G3 IMX411_X4G3"));
  ASSERT_TRUE(Edit(data_ / "sony_pcie_sets.csv", "IMX4xx_X4G3,IMX455_X4G3 IMX411_X4G3 IMX461_X4G3",
                   "IMX4xx_X4G3,IMX455_X4G3 IMX411_X4G3"));
  ASSERT_TRUE(Edit(data_ / "sony_pcie_sets.csv", "C,IMX455_X4G3 IMX411_X4G3 IMX461_X4G3",
                   "C,IMX455_X4G3 IMX411_X4G3"));
  ASSERT_TRUE(Edit(data_ / "sony_pcie_dimensions.csv",
                   "IMX461_X4G3,11760,8742,32,32,96,2,11648,8742,32,32,2,2,11648,32,8740,2,\n",
                   ""));
  ASSERT_TRUE(Edit(data_ / "sony_pcie_sensor.csv",
                   "IMX461_X4G3,16 12 16 2,8 8 8 1,72000000,90 90 12000000,36,2/2,2/2,1/1,1/1\n",
                   ""));
  ASSERT_TRUE(Edit(data_ / "sony_pcie_members.csv", "ReverseX,!IMX411_X4G3&!IMX461_X4G3&!D",
                   "ReverseX,!IMX411_X4G3&!D"));
  ASSERT_TRUE(Edit(data_ / "sony_pcie_members.csv", "ReverseY,!IMX411_X4G3&!IMX461_X4G3&!D",
                   "ReverseY,!IMX411_X4G3&!D"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Edit(data_ / "sony_pcie_definitions.csv",
                     i == 0 ? "1208,DeviceModelName,text ZL-X4G3-1208\n"
                            : "1207,DeviceModelName,text ZL-X4G3-1207\n",
                     ""));
  }
  EXPECT_EQ(Generate(), 1);
  EXPECT_NE(errors_.find("22 groups, expected 23"), std::string::npos) << errors_;
}

// ---------------------------------------------------------------------------
// USB camera definitions.

class UsbDefinitionGenerator : public GeneratorRun {
 protected:
  void SetUp() override { fs::copy_file(KV_USB_DEFINITION_DATA, table_); }
  int Generate() {
    return Run(KV_USB_DEFINITIONS_TOOL, std::string("'" KV_SAL_FEATURE_TABLE "' ") +
                                            Quote(table_) + " " + Quote(dir_.path() / "out"));
  }
  fs::path table_ = dir_.path() / "usb_camera_definitions.csv";
};

TEST_F(UsbDefinitionGenerator, ProjectTableGenerates) {
  ASSERT_EQ(Generate(), 0) << errors_;
  const std::string list = ReadFile(dir_.path() / "out" / "sal_usb_camera_definition_list.gen.h");
  const std::string rows = ReadFile(dir_.path() / "out" / "sal_usb_camera_definition_rows.gen.h");
  EXPECT_NE(list.find("#define KV_USB_DEFINITION_COUNT 11\n"), std::string::npos);
  EXPECT_NE(list.find("X(1833, 1566, f)"), std::string::npos);
  EXPECT_NE(list.find("X(1353, 500, b)"), std::string::npos);
  // The model name takes the definition's number.
  EXPECT_NE(rows.find("USB_DEF_TEXT(996, DeviceModelName, \"ZV-5120x2968-996\")"),
            std::string::npos);
  EXPECT_NE(rows.find("USB_DEF_ENUM(1567, DualADCMode, 0u, 1u, 0u)"), std::string::npos);
  EXPECT_NE(rows.find("USB_DEF_PLACEHOLDER(257, DeviceSerialNumber)"), std::string::npos);
}

TEST_F(UsbDefinitionGenerator, RefusesFaultyTables) {
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  };
  const Case cases[] = {
      // A store lost from one column.
      {"TLParamsLocked,flag,", "TLParamsLocked,-,", "column a writes 90 members, expected 91"},
      // A store of the wrong kind for its member.
      {"SensorTimingMode,u32 0 0 1 1,", "SensorTimingMode,f32 0 0 1,",
       "SensorTimingMode is a range u32 feature and takes no f32 store"},
      {"enum 1; 1 0,", "enum 2; 1 0,", "value 2 not in its list"},
      {"\nTimeStamp,", "\nDeviceReset,", "DeviceReset is out of record order or given twice"},
      {"\nReverseX,", "\nReverseZ,", "ReverseZ is not a feature of the definition record"},
      // The groups of model ids.
      {",887,888 1553,", ",887 1553,888 1553,", "model id 1553 in columns c and d"},
      {"219; 258; 996; 1251", "219; 258 996; 1251", "column a: 3 definitions, expected 4"},
      {"text ZV-5120x2968-{id}", "text ZV-5120x2968-longer-name-{id}",
       "model name 'ZV-5120x2968-longer-name-219' longer than 26"},
  };
  // Every broken table runs in one interpreter, each on its own copy.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_USB_DEFINITIONS_TOOL, "usb_definitions_gen");
  for (const Case& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    const fs::path table = run.folder() / "usb_camera_definitions.csv";
    fs::copy_file(KV_USB_DEFINITION_DATA, table);
    ASSERT_TRUE(Edit(table, c.from, c.to)) << c.from;
    run.Arguments({KV_SAL_FEATURE_TABLE, table.string(), run.Path("out")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    kvtest::ExpectRefused(outcomes[i], c.error, c.from);
  }
}

}  // namespace

}  // namespace camera_model_generators_test
