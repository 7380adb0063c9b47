// The supported-parameter table the build generates from the model
// definitions: its lookup, its form and the generator's refusals.
#include <algorithm>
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

// What the simulated camera supports comes out of its definition: the rows
// it has always had are among the generated ones.
TEST(GeneratedSupportedTable, SimulatedCameraKeepsItsRows) {
  const struct {
    const char* name;
    int32_t value;
  } rows[] = {{"device_name", 0},      {"device_sn", 0},         {"device_type", 0},
              {"device_model_id", 0},  {"device_user_id", 0},    {"api_version", 0},
              {"exposure", 0},         {"gain", 0},              {"framerate", 0},
              {"width", 0},            {"height", 0},            {"offsetX", 0},
              {"offsetY", 0},          {"imgpayloadsize", 0},    {"imgdataformat", 0},
              {"imgdataformat", 1},    {"imgdataformat", 7},     {"image_data_bit_depth", 8},
              {"image_data_bit_depth", 10}, {"image_data_bit_depth", 12}, {"downsampling", 1},
              {"downsampling_type", 0}, {"trigger_source", 0},   {"trigger_source", 1},
              {"trigger_software", 0}, {"buffer_policy", 0},     {"buffer_policy", 1},
              {"buffers_queue_size", 0}, {"acq_buffer_size", 0}, {"recent_frame", 0},
              {"aeag", 0},             {"timestamp", 0},         {"iscolor", 0},
              {"isexist", 0},          {"debug_level", 1},       {"debug_level", 2},
              {"debug_level", 3},      {"debug_level", 4}};
  for (const auto& row : rows) {
    EXPECT_EQ(KV_OK, kv3API_IsParamSupported(142, row.name, row.value))
        << row.name << " " << row.value;
  }
  // None of its transport formats holds 32-bit data: no 32-bit output.
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kv3API_IsParamSupported(142, "imgdataformat", 15));
  // It has no cooler and no lens.
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kv3API_IsParamSupported(142, "target_temp", 0));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, kv3API_IsParamSupported(142, "lens_mode", 0));
}

// The build stops on a table that would disagree with the product's own
// definitions: each edit of one input is refused with its reason.
TEST(SupportedTableGenerator, RefusesInputsThatDisagree) {
  const std::string root = KV_PROJECT_ROOT;
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"names", root + "/kvApi/kv3ParamNames.csv"},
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
      {"enumerations", root + "/API/wrapper/kvAPIplus_Enumerations.csv"}};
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
