// The supported-parameter table the build generates from the model
// definitions: its lookup, its form and the generator's refusals.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3SupportedParams.h"
#include "tests/support/generator_cases.h"

namespace test_kv3_supported_table_test {
namespace {

// The lookup as the table's rule states it: scan the rows in order; the
// first row of the model and the name whose kind is not 3, or whose value
// is the one asked, answers 0; no such row answers 114. Rows of other models
// never answer, so the scan runs over the model's rows, in table order.
int32_t LinearScan(const std::vector<const Kv3SupportedParamRow*>& model_rows,
                   const std::string& name, int32_t value) {
  for (const Kv3SupportedParamRow* row : model_rows) {
    if (name != row->name) continue;
    if (row->kind != 3 || row->value == value) return KV_OK;
  }
  return KV_PARAM_NOT_SETTABLE;
}

TEST(GeneratedSupportedTable, IndexAnswersAsTheLinearScanForEveryModelAndName) {
  const Kv3SupportedParamTable* table = kv3API_SupportedParamTable();
  ASSERT_GT(table->count, 0u);
  std::map<uint32_t, std::vector<const Kv3SupportedParamRow*>> by_model;
  for (size_t i = 0; i < table->count; ++i) by_model[table->rows[i].model_id].push_back(&table->rows[i]);
  size_t queries = 0;
  for (const auto& [model, rows] : by_model) {
    std::map<std::string, std::set<int32_t>> names;
    for (const Kv3SupportedParamRow* row : rows) names[row->name].insert(row->value);
    // A name of another model, so the model's own answer is asked too.
    names["tof_phases_count"];
    names["imgdataformat"];
    for (const auto& [name, values] : names) {
      std::set<int32_t> asked = values;
      for (int32_t v : {-1, 0, 1, 7, 19, 37, 38, 999}) asked.insert(v);
      for (int32_t value : asked) {
        ASSERT_EQ(LinearScan(rows, name, value), kv3API_IsParamSupported(model, name.c_str(), value))
            << "model " << model << " " << name << " " << value;
        ++queries;
      }
    }
    EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kv3API_IsParamSupported(model, "no_such_name", 0));
  }
  EXPECT_GT(queries, table->count);
}

// The form the table's readers rely on: the rows of one model stand
// together, every name keeps one kind, only enumerated rows carry a value.
TEST(GeneratedSupportedTable, ModelBlocksStandTogetherAndNamesKeepOneKind) {
  const Kv3SupportedParamTable* table = kv3API_SupportedParamTable();
  std::set<uint32_t> closed;
  std::map<std::string, uint32_t> kinds;
  uint32_t current = table->count > 0 ? table->rows[0].model_id : 0;
  for (size_t i = 0; i < table->count; ++i) {
    const Kv3SupportedParamRow& row = table->rows[i];
    if (row.model_id != current) {
      closed.insert(current);
      ASSERT_EQ(0u, closed.count(row.model_id)) << "model " << row.model_id << " comes back";
      current = row.model_id;
    }
    const auto [it, inserted] = kinds.emplace(row.name, row.kind);
    EXPECT_EQ(it->second, row.kind) << row.name;
    if (row.kind != 3) EXPECT_EQ(0, row.value) << row.name;
  }
}

// The project's generator inputs, by the key a case edits them by.
std::vector<std::pair<std::string, std::string>> GeneratorInputs() {
  const std::string root = KV_PROJECT_ROOT;
  return {{"names", root + "/kvApi/kv3ParamNames.csv"},
          {"features", root + "/Layers/SAL/B/sal_features.csv"},
          {"definitions", root + "/camera_models/definitions"},
          {"usb", root + "/camera_models/usb_camera_definitions.csv"},
          {"simulator", root + "/camera_models/SAL_Definition_Simulator.def"},
          {"pcie", root + "/camera_models/camera_device_definitions.csv"},
          {"groups", root + "/Layers/EAL/usb_model_groups.csv"},
          {"pixels", root + "/API/kvProc/buffers/pixel_formats.csv"},
          {"candidates", root + "/API/kvFAPI/camera_model/kvfapi_format_candidates.csv"},
          {"get", root + "/API/kvFAPI/camera_model/kvfapi_get_table.csv"},
          {"set", root + "/API/kvFAPI/camera_model/kvfapi_set_table.csv"},
          {"enumerations", root + "/API/wrapper/kvAPIplus_Enumerations.csv"},
          {"model_groups", root + "/API/kvFAPI/camera_model/KvApiToGentlParamInitialize_models.def"},
          {"param_model", root + "/API/kvFAPI/camera_model/kvfapi_param_model.csv"},
          {"processors", root + "/API/kvProc/processing/processors"}};
}

// The enumerated rows of one model in a generated table: name -> values.
std::map<std::string, std::set<int32_t>> EnumRowsOf(const std::string& path, uint32_t model) {
  std::map<std::string, std::set<int32_t>> rows;
  const std::string prefix = "KV3_SUPPORTED_PARAM(" + std::to_string(model) + ", \"";
  for (const std::string& line : kvtest::FileLines(path)) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t name_end = line.find('"', prefix.size());
    const std::string name = line.substr(prefix.size(), name_end - prefix.size());
    int kind = 0, value = 0;
    if (std::sscanf(line.c_str() + name_end + 1, ", %d, %d)", &kind, &value) != 2) continue;
    if (kind == 3) rows[name].insert(value);
  }
  return rows;
}

std::set<int32_t> Span(int32_t first, int32_t last, int32_t step = 1) {
  std::set<int32_t> values;
  for (int32_t v = first; v <= last; v += step) values.insert(v);
  return values;
}

// The rules that decide the image formats, their data depths and the
// downsampling factors, on one small definition each: the simulated
// camera's (model 142) with its pixel formats, sensor bit depth and binning
// and decimation members replaced.
TEST(SupportedTableGenerator, DerivesFormatsDepthsAndFactorsFromTheDefinition) {
  // A one-tap format without a filter (or with a Bayer filter) gives every
  // output but the four-sample, three-channel and floating-point ones, and
  // the data depths of 8 bits, 9 to 16 and 24 to 32 with them.
  const std::set<int32_t> kEveryPlainOutput = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15};
  std::set<int32_t> kPlainDepths = Span(8, 16);
  kPlainDepths.merge(Span(24, 32));
  struct Case {
    const char* what;
    const char* pixel_formats;  // the PixelFormat row's value and codes
    const char* sensor_depth;   // SensorBitDepth: value, min, max, inc
    const char* binning;        // BinningHorizontal and BinningVertical: value, min, max, inc
    const char* binning_v;
    const char* decimation;     // both decimation directions
    bool camera_side;           // the definition has the binning and decimation selectors
    bool raw16_group;           // an open-time group row puts the model in the raw-16 group
    std::set<int32_t> formats, depths, factors, packing_types;
  } cases[] = {
      {"host side, Mono8 and Mono12, sensor 8 to 12", "SAL_PFNC_Mono8, SAL_PFNC_Mono8, SAL_PFNC_Mono12",
       "12, 8, 12, 2", "1, 1, 1, 1", "1, 1, 1, 1", "1, 1, 1, 1", false, false,
       kEveryPlainOutput, kPlainDepths, {1, 2, 4, 8, 16}, {0}},
      {"camera side, binning 1 to 4 in steps of 1", "SAL_PFNC_Mono8, SAL_PFNC_Mono8, SAL_PFNC_Mono10p",
       "10, 8, 10, 2", "1, 1, 4, 1", "1, 1, 4, 1", "1, 1, 1, 1", true, false,
       kEveryPlainOutput, kPlainDepths, {1, 2, 4}, {0, 1}},
      {"camera side, binning 1 to 3 in steps of 1 (a range that ends off a power of two)",
       "SAL_PFNC_Mono8, SAL_PFNC_Mono8", "8, 8, 8, 2", "1, 1, 3, 1", "1, 1, 3, 1", "1, 1, 1, 1",
       true, false, kEveryPlainOutput, kPlainDepths, {1, 2, 3}, {0}},
      {"camera side, binning 1 to 2 across and 1 to 3 down, decimation 2 to 8 in steps of 2",
       "SAL_PFNC_Mono8, SAL_PFNC_Mono8", "8, 8, 8, 2", "1, 1, 2, 1", "1, 1, 3, 1", "2, 2, 8, 2",
       true, false, kEveryPlainOutput, kPlainDepths, {1, 2, 4, 8}, {0}},
      {"host side, Bayer 8 and 12 bits", "SAL_PFNC_BayerRG8, SAL_PFNC_BayerRG8, SAL_PFNC_BayerRG12",
       "12, 8, 12, 2", "1, 1, 1, 1", "1, 1, 1, 1", "1, 1, 1, 1", false, false,
       kEveryPlainOutput, kPlainDepths, {1, 2, 4, 8, 16}, {0}},
      // The chain's stages reach floating point from a readout-family format
      // (unpacked, reconstructed into Mono16, then cropped into floats), not
      // from a plain Mono12 (reconstructed into a readout-family format the
      // crop stage does not widen); the floating-point transport formats
      // reach it by themselves.
      {"host side, readout family 8 and 12 bits", "0x80410008, 0x80410008, 0x8041000C",
       "12, 8, 12, 2", "1, 1, 1, 1", "1, 1, 1, 1", "1, 1, 1, 1", false, false,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 16}, kPlainDepths, {1, 2, 4, 8, 16}, {0}},
      {"a floating-point transport format beside Mono8",
       "SAL_PFNC_Mono8, SAL_PFNC_Mono8, 0x80004010", "16, 8, 16, 2", "1, 1, 1, 1", "1, 1, 1, 1",
       "1, 1, 1, 1", false, false, {0, 5, 7, 11, 15, 16},
       {8, 16, 24, 25, 26, 27, 28, 29, 30, 31, 32}, {1, 2, 4, 8, 16}, {0}},
      {"a 32-bit format beside Mono8", "SAL_PFNC_Mono8, SAL_PFNC_Mono8, SAL_PFNC_Mono32",
       "12, 8, 12, 2", "1, 1, 1, 1", "1, 1, 1, 1", "1, 1, 1, 1", false, false,
       {0, 5, 7, 11}, {8, 32}, {1, 2, 4, 8, 16}, {0}},
      {"Mono16 only, sensor 12 to 16, in the raw-16 group", "SAL_PFNC_Mono16, SAL_PFNC_Mono16",
       "16, 12, 16, 2", "1, 1, 1, 1", "1, 1, 1, 1", "1, 1, 1, 1", false, true,
       {1, 2, 3, 4, 6, 7, 8, 9, 10, 13, 15}, kPlainDepths, {1, 2, 4, 8, 16}, {0}},
      {"Mono16 only, sensor 12 to 16, in no group", "SAL_PFNC_Mono16, SAL_PFNC_Mono16",
       "16, 12, 16, 2", "1, 1, 1, 1", "1, 1, 1, 1", "1, 1, 1, 1", false, false,
       kEveryPlainOutput, kPlainDepths, {1, 2, 4, 8, 16}, {0}},
  };

  const std::vector<std::pair<std::string, std::string>> inputs = GeneratorInputs();
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_SUPPORTED_PARAMS_GENERATOR, "kv3_supported_rules");
  const auto definition = [](const Case& c) {
    std::vector<std::string> lines;
    for (const std::string& line : kvtest::FileLines(KV_PROJECT_ROOT
                                                     "/camera_models/SAL_Definition_Simulator.def")) {
      const auto starts = [&line](const char* text) { return line.rfind(text, 0) == 0; };
      if (starts("SIM_DEF_ENUM(PixelFormat,")) {
        lines.push_back(std::string("SIM_DEF_ENUM(PixelFormat, ") + c.pixel_formats + ")");
      } else if (starts("SIM_DEF_RANGE_U32(SensorBitDepth,")) {
        lines.push_back(std::string("SIM_DEF_RANGE_U32(SensorBitDepth, ") + c.sensor_depth + ")");
      } else if (starts("SIM_DEF_RANGE_U32(BinningHorizontal,")) {
        lines.push_back(std::string("SIM_DEF_RANGE_U32(BinningHorizontal, ") + c.binning + ")");
      } else if (starts("SIM_DEF_RANGE_U32(BinningVertical,")) {
        lines.push_back(std::string("SIM_DEF_RANGE_U32(BinningVertical, ") + c.binning_v + ")");
      } else if (starts("SIM_DEF_RANGE_U32(DecimationHorizontal,")) {
        lines.push_back(std::string("SIM_DEF_RANGE_U32(DecimationHorizontal, ") + c.decimation + ")");
      } else if (starts("SIM_DEF_RANGE_U32(DecimationVertical,")) {
        lines.push_back(std::string("SIM_DEF_RANGE_U32(DecimationVertical, ") + c.decimation + ")");
      } else if (!c.camera_side &&
                 (starts("SIM_DEF_ENUM(BinningSelector,") || starts("SIM_DEF_ENUM(DecimationSelector,"))) {
        continue;
      } else {
        lines.push_back(line);
      }
    }
    return kvtest::JoinedLines(lines);
  };
  for (const Case& c : cases) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    std::vector<std::string> arguments;
    for (const auto& [key, path] : inputs) {
      if (key == "simulator") {
        arguments.push_back(run.File("SAL_Definition_Simulator.def", definition(c)));
      } else if (key == "model_groups" && c.raw16_group) {
        std::vector<std::string> lines = kvtest::FileLines(path);
        lines.push_back("#ifdef KV_MODEL_GROUP");
        lines.push_back("KV_MODEL_GROUP(142, kKvModelGroupRaw16)");
        lines.push_back("#endif");
        arguments.push_back(run.File("models.def", kvtest::JoinedLines(lines)));
      } else {
        arguments.push_back(path);
      }
    }
    arguments.push_back(run.Path("out.gen.h"));
    run.Arguments(arguments);
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(0, outcomes[i].status) << c.what << ": " << outcomes[i].errors;
    std::map<std::string, std::set<int32_t>> rows = EnumRowsOf(runs[i].Path("out.gen.h"), 142);
    EXPECT_EQ(c.formats, rows["imgdataformat"]) << c.what;
    EXPECT_EQ(c.depths, rows["image_data_bit_depth"]) << c.what;
    EXPECT_EQ(c.factors, rows["downsampling"]) << c.what;
    EXPECT_EQ((std::set<int32_t>{0, 1}), rows["downsampling_type"]) << c.what;
    EXPECT_EQ(c.packing_types, rows["output_bit_packing_type"]) << c.what;
    EXPECT_EQ(std::set<int32_t>{1}, rows["sensor_taps"]) << c.what;
    // The camera's trigger overlap codes are 3, 0, 2 and 1; the camera API
    // names 0 to 2.
    EXPECT_EQ((std::set<int32_t>{0, 1, 2}), rows["trigger_overlap"]) << c.what;
  }
}

// The build stops on a table that would disagree with the product's own
// definitions: each edit of one input is refused with its reason.
TEST(SupportedTableGenerator, RefusesInputsThatDisagree) {
  const std::vector<std::pair<std::string, std::string>> inputs = GeneratorInputs();
  struct Edit {
    const char* what;
    const char* input;
    std::string from;  // a whole line, or its start followed by '*'
    std::string to;    // empty: the line goes
    const char* message;
  } edits[] = {
      {"a name the rules use is missing", "names", "exposure,1", "exposures,1",
       "a rule names 'exposure', which is no parameter name"},
      {"an enumerated name of another kind", "names", "imgdataformat,3", "imgdataformat,0",
       "imgdataformat is of kind 0 and takes no values"},
      {"a plain name made enumerated", "names", "trigger_software,5", "trigger_software,3",
       "the enumerated trigger_software has no values"},
      {"a served model without a definition", "groups", "219,ZV,26,0x8100100C",
       "219,ZV,26,0x8100100C\n4000,ZV,26,0x8100100C", "model 4000 is served but has no definition"},
      {"a definition of a model no table serves", "pcie", "200,*", "",
       "definitions of models no product table serves: [200]"},
      {"a raw-16 model with an 8-bit format", "model_groups",
       "KV_MODEL_GROUP(1961, kKvModelGroupRaw16)", "KV_MODEL_GROUP(219, kKvModelGroupRaw16)",
       "model 219 is in the raw-16 group but has the 12-bit pixel format"},
  };
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_SUPPORTED_PARAMS_GENERATOR, "kv3_supported_gen");
  auto add = [&](const Edit* edit) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    std::vector<std::string> arguments;
    for (const auto& [key, path] : inputs) {
      if (edit == nullptr || key != edit->input) {
        arguments.push_back(path);
        continue;
      }
      std::vector<std::string> lines;
      bool found = false;
      const bool prefix = !edit->from.empty() && edit->from.back() == '*';
      const std::string from = prefix ? edit->from.substr(0, edit->from.size() - 1) : edit->from;
      for (const std::string& line : kvtest::FileLines(path)) {
        const bool match = prefix ? line.rfind(from, 0) == 0 : line == from;
        if (!found && match) {
          found = true;
          if (!edit->to.empty()) lines.push_back(edit->to);
        } else {
          lines.push_back(line);
        }
      }
      EXPECT_TRUE(found) << edit->what;
      const std::string name = path.substr(path.find_last_of('/') + 1);
      arguments.push_back(run.File(name, kvtest::JoinedLines(lines)));
    }
    arguments.push_back(run.Path("out.gen.h"));
    run.Arguments(arguments);
  };
  add(nullptr);
  for (const Edit& edit : edits) add(&edit);
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  ASSERT_EQ(outcomes.size(), std::size(edits) + 1);
  ASSERT_EQ(outcomes[0].status, 0) << "the project's tables: " << outcomes[0].errors;
  for (size_t i = 0; i < std::size(edits); ++i) {
    kvtest::ExpectRefused(outcomes[i + 1], edits[i].message, edits[i].what);
    EXPECT_FALSE(std::ifstream(runs[i + 1].Path("out.gen.h")).good()) << edits[i].what;
  }
}

}  // namespace
}  // namespace test_kv3_supported_table_test
