// The model selector: models read from the product file, a model name typed
// on standard input turned into a serial-number code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_settings.h"
#include "app/model_selector.h"
#include "tests/app/app_test_support.h"
#include "tests/app/update_server_support.h"

namespace {

using kvupdtest::ReadFile;
using kvupdtest::Reply;
using kvupdtest::Request;
using kvupdtest::TestHttpServer;

const std::string kFixture = std::string(KV_APP_FIXTURES) + "/update/models_info.xml";

struct Prompted {
  std::string name;
  std::string code;
  std::string output;
  std::string errors;
};

// Runs the whole prompt with input piped to standard input.
Prompted Prompt(const std::string& input) {
  ModelSelector selector;
  selector.SetServerAccess(false, "", "", "");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    kvupdtest::PipedStdin piped(input);
    selector.PromptModelName();
  }
  std::fflush(stdout);
  Prompted result;
  result.output = testing::internal::GetCapturedStdout();
  result.errors = testing::internal::GetCapturedStderr();
  char text[ModelSelector::kTextSize];
  selector.GetModelName(text);
  result.name = text;
  selector.GetCameraCode(text);
  result.code = text;
  return result;
}

class UpdateModelSelector : public ::testing::Test {
 protected:
  UpdateModelSelector()
      : settings_(ClosedServer(dir_)), in_run_folder_(MakeFolder(dir_.path() / "run")) {
    std::filesystem::create_directories(Settings().working_dir);
  }

  // No update server: requests go to a closed port of this host.
  static AppSettings ClosedServer(const kvtest::TempDir& dir) {
    AppSettings settings = kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir));
    settings.update_server_host = "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort());
    return settings;
  }

  static std::filesystem::path MakeFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }

  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  kvupdtest::ScopedWorkingFolder in_run_folder_;
};

TEST_F(UpdateModelSelector, TypedModelNamesResolveToTheirCodes) {
  dir_.File("work/fw_info.xml", ReadFile(kFixture));
  struct Case {
    const char* input;
    const char* name;
    const char* code;
    const char* error;  // expected on standard error beyond the load's own messages
  };
  const Case cases[] = {
      {"MODELBOTH\n", "MODELBOTH", "SNE19999000", ""},         // the SNE code comes first
      {"MODELCODE\n", "MODELCODE", "99998765", ""},            // "999" and the code from its third character
      {"MODELCODV\n", "MODELCODV", "99955555", ""},            // a code given as a val list
      {"MODELDUPL\n", "MODELDUPL", "99922222", ""},            // the later of two products wins
      {"MODELNOSN\n", "MODELNOSN", "99933333", ""},
      {"MODELNONE\n", "MODELNONE", "", "ERROR: Camera model has no definition for SN or SNE.\n"},
      {"UNKNOWNMODEL\n", "UNKNOWNMODEL", "", ""},
      {"MODEL8CH\n", "", "", ""},                               // 8 characters and the line end: ignored
      {"MODELBOTH", "", "", ""},                                // 9 characters without a line end: ignored
      {"", "", "", ""},                                         // end of input
  };
  const std::string load_message = "Camera SNE value was not found for model MODELNOSN";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\"");
    const Prompted result = Prompt(c.input);
    EXPECT_EQ(c.name, result.name);
    EXPECT_EQ(c.code, result.code);
    EXPECT_EQ("Enter model name:\n", result.output);
    EXPECT_EQ(load_message + c.error, result.errors);
  }
}

TEST_F(UpdateModelSelector, ModelsReadFromTheProductFile) {
  dir_.File("work/fw_info.xml", ReadFile(kFixture));
  ModelSelector selector;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(selector.LoadModels());
  testing::internal::GetCapturedStderr();
  const std::vector<ModelCodeRecord>& models = selector.Models();
  ASSERT_EQ(8u, models.size());
  EXPECT_EQ("MODELBOTH", models[0].name);
  EXPECT_EQ("U3V", models[0].gentl_type);
  EXPECT_EQ("99912345", models[0].code);
  EXPECT_EQ("SNE19999000", models[0].sne_code);
  EXPECT_EQ("GEV", models[4].gentl_type);
  EXPECT_EQ("", models[5].sne_code);
  EXPECT_EQ("99922222", models[7].code);
}

TEST_F(UpdateModelSelector, WithoutAProductFileTheCodeStaysEmpty) {
  const Prompted result = Prompt("MODELBOTH\n");
  EXPECT_EQ("MODELBOTH", result.name);
  EXPECT_EQ("", result.code);
  EXPECT_NE(std::string::npos, result.output.find("Failed to acquire product data file.\n"));
  EXPECT_NE(std::string::npos, result.output.find("Enter model name:\n"));
  EXPECT_NE(std::string::npos, result.errors.find("OpenXMLFile file not found or wrong structure."));
  EXPECT_FALSE(kvupdtest::Exists(Settings().WorkingFile("fw_info.xml")));
}

TEST_F(UpdateModelSelector, AMissingProductFileIsFetchedFromTheServer) {
  const std::string models = ReadFile(kFixture);
  TestHttpServer server([&](const Request&) {
    Reply reply;
    reply.body = models;
    return reply;
  });
  AppSettings settings = Settings();
  settings.update_server_host = server.HostPort();
  ScopedAppSettings with_server(settings);
  dir_.File("work/fw_info.xml", "");  // empty counts as missing

  const Prompted result = Prompt("MODELCODE\n");
  EXPECT_EQ("99998765", result.code);
  EXPECT_EQ(models, ReadFile(Settings().WorkingFile("fw_info.xml")));
  const std::vector<Request> seen = server.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("/upd/get?action=getfile&file=products_info.xml", seen[0].target);
}

}  // namespace
