// The build's generator of the models' temperature configuration, run on
// the project's model definitions with installation files of the test's
// own: an installation row replaces a derived form or adds a model, a ZV
// model of a cooled group takes its group's form, and data that would give
// a selector table more models than its forms count, or names an unknown
// form, stops the build.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace test_tal_model_forms_generator_test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TalFormsGenerator : public ::testing::Test {
 protected:
  // The generator's arguments with the project's data, the given
  // installation rows and cooled ZV models (written into files named after
  // `tag`), as a JSON list.
  std::string Arguments(const std::string& tag, const std::string& installation_rows,
                        const std::string& cooled_zv_rows) {
    const fs::path src = KV_PROJECT_SOURCE_DIR;
    const fs::path installation = dir_.path() / (tag + "_forms.def");
    const fs::path cooled = dir_.path() / (tag + "_cooled.def");
    std::ofstream(installation) << installation_rows;
    std::ofstream(cooled) << cooled_zv_rows;
    const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    return "[" + q(dir_.path() / (tag + ".gen.h")) + ", \"--forms\", " +
           q(src / "Layers/TAL/TAL_TemperatureForms.def") + ", \"--device-table\", " +
           q(src / "camera_models/camera_device_definitions.csv") + ", \"--selects\", " +
           q(src / "camera_models/camera_model_selects.csv") + ", \"--usb-groups\", " +
           q(src / "Layers/EAL/usb_model_groups.csv") + ", \"--scientific\", " +
           q(src / "Layers/DAL/DAL_ScientificPCIeModels.def") + ", \"--sources\", " +
           q(src / "Layers/TAL/TAL_TemperatureSources.def") + ", \"--zv-groups\", " +
           q(src / "Layers/TAL/TAL_USB_ZV_CooledGroups.def") + ", \"--zv-models\", " +
           q(cooled) + ", \"--installation\", " + q(installation) + "]";
  }

  // Runs the generator once per argument list in one interpreter; answers
  // each run's result line ({"case": N, "status": S, "stderr": ...}).
  std::vector<std::string> RunAll(const std::vector<std::string>& argument_lists) {
    const fs::path cases = dir_.path() / "cases.jsonl";
    const fs::path results = dir_.path() / "results.jsonl";
    {
      std::ofstream out(cases);
      for (const std::string& a : argument_lists) out << a << "\n";
    }
    const std::string command = "'" KV_PYTHON3 "' '" KV_GENERATOR_CASES_TOOL "' '" KV_TAL_FORMS_TOOL
                                "' '" + cases.string() + "' '" + results.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> lines;
    std::ifstream in(results);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string Output(const std::string& tag) { return ReadFile(dir_.path() / (tag + ".gen.h")); }

  kvtest::TempDir dir_{"kv_tal_forms"};
};

bool Succeeded(const std::string& result) {
  return result.find("\"status\": 0,") != std::string::npos;
}
bool RefusedByTheGenerator(const std::string& result) {
  return result.find("\"status\": 1,") != std::string::npos &&
         result.find("gen_tal_model_forms:") != std::string::npos;
}

TEST_F(TalFormsGenerator, InstallationRowsReplaceOrAddAndCooledZvModelsTakeTheirGroupsForm) {
  const std::vector<std::string> results = RunAll({Arguments(
      "rows", "TAL_MODEL_FORM(701, T)\nTAL_MODEL_FORM(5000, N)\n", "TAL_USB_ZV_COOLED_MODEL(219, 4)\n")});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(Succeeded(results[0])) << results[0];
  const std::string out = Output("rows");
  const auto has = [&out](const std::string& row) { return out.find(row) != std::string::npos; };
  EXPECT_TRUE(has("TAL_DERIVED_MODEL_FORM(701, T)"));
  EXPECT_FALSE(has("TAL_DERIVED_MODEL_FORM(701, F)"));
  EXPECT_TRUE(has("TAL_DERIVED_MODEL_FORM(5000, N)"));
  EXPECT_TRUE(has("TAL_DERIVED_MODEL_FORM(219, L)"));  // cooled group 4: form L
  EXPECT_TRUE(has("TAL_DERIVED_MODEL_FORM(703, F)"));  // the other rows stay derived
  EXPECT_TRUE(has("#define TAL_DERIVED_MODEL_FORM_ROWS 249"));
}

TEST_F(TalFormsGenerator, RefusesDataBeyondTheFormsOrTheirCounts) {
  struct Case {
    const char* what;
    std::string installation;
    std::string cooled;
  };
  const Case cases[] = {
      {"a form that does not exist", "TAL_MODEL_FORM(5000, V)\n", ""},
      {"a model listed twice", "TAL_MODEL_FORM(5000, N)\nTAL_MODEL_FORM(5000, N)\n", ""},
      {"form N (a table of its own) beyond its 2 models",
       "TAL_MODEL_FORM(5000, N)\nTAL_MODEL_FORM(5001, N)\nTAL_MODEL_FORM(5002, N)\n", ""},
      {"forms M and R beyond their 3 models together",
       "TAL_MODEL_FORM(5000, R)\nTAL_MODEL_FORM(5001, R)\n", ""},
      {"form C below its 19 models", "TAL_MODEL_FORM(1283, B)\n", ""},
      {"a cooled ZV model of no group", "", "TAL_USB_ZV_COOLED_MODEL(219, 9)\n"},
      {"a cooled ZV model that is no USB model", "", "TAL_USB_ZV_COOLED_MODEL(5000, 1)\n"},
  };
  std::vector<std::string> arguments;
  for (size_t i = 0; i < std::size(cases); ++i) {
    arguments.push_back(Arguments("case" + std::to_string(i), cases[i].installation, cases[i].cooled));
  }
  const std::vector<std::string> results = RunAll(arguments);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(RefusedByTheGenerator(results[i])) << cases[i].what << ": " << results[i];
  }
}

}  // namespace
}  // namespace test_tal_model_forms_generator_test
