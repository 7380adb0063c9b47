// The firmware definitions file: which series a camera model takes, the
// steps read from it and the failures of the file; the firmware version
// check per step with a scripted updater.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Layers/FAL/FAL_Common.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "app/camera_api.h"
#include "app/controller.h"
#include "app/firmware_updater_factory.h"
#include "tests/app/app_test_support.h"
#include "tests/app/camera_read_test_support.h"

namespace {

using kvreadtest::CameraScript;
using kvreadtest::Issues;
using kvreadtest::IssueSeen;

// Joins the text to itself the given number of times, so RepeatText("Z?", 9) gives nine optional Z
// in a row. Zero or a negative count gives an empty string.
std::string RepeatText(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The second argument goes into the step as raw markup behind the kvadm_par element, so a caller
// can add further elements or repeat one.
std::string Step(const std::string& item_parameter, const std::string& more = "") {
  return "<step><kvadm_par>" + item_parameter + "</kvadm_par>" + more + "</step>";
}

// Each name becomes its own name element, and an empty list leaves the serie without one. An empty
// updater type drops the updater_type element altogether instead of writing an empty one. The
// failure cases rely on both. Nothing is escaped, so a pattern with "<" or "&" would break the
// XML.
std::string Serie(const std::vector<std::string>& names, const std::string& steps,
                  const std::string& updater_type = "usb3") {
  std::string xml = "<serie>";
  for (const std::string& name : names) xml += "<name>" + name + "</name>";
  if (!updater_type.empty()) xml += "<updater_type>" + updater_type + "</updater_type>";
  return xml + "<programming_steps>" + steps + "</programming_steps></serie>";
}

// An empty list still gives a well-formed document with a bare root element, which is how the "no
// serie" case differs from the one that is not well-formed.
std::string Definitions(const std::vector<std::string>& series) {
  std::string xml = "<?xml version=\"1.0\"?>\n<firmware_update_settings>";
  for (const std::string& serie : series) xml += serie;
  return xml + "</firmware_update_settings>\n";
}

class FirmwareDefinitions : public ::testing::Test {
 protected:
  FirmwareDefinitions() : settings_(kvapptest::PrivateSettings(dir_)) {}

  // The stream is a temporary that is closed at the end of the statement, so the text is on disk
  // before the parser opens the file. Opening it this way also replaces what an earlier case
  // wrote.
  void Write(const std::string& text) {
    std::ofstream(Settings().fw_definitions_file) << text;
  }

  // Runs the parser on camera item 0 after giving it the model name that the patterns are searched
  // in. What the parser prints is kept in output_, so a test must call this before it looks there.
  // Each call reuses the same item, with whatever steps it held before.
  std::vector<FwProgrammingStep> Parse(const std::string& model) {
    kvCam* item = controller_.GetCameraByID(0);
    item->SetParamValue("model name", model.c_str());
    testing::internal::CaptureStdout();
    controller_.ParseFirmwareDefinitions(item);
    output_ = testing::internal::GetCapturedStdout();
    return item->GetFwDefinitions();
  }

  // The order of these members matters: settings_ is built from dir_, so the folder has to be
  // declared first. Destruction runs backwards, so the controller goes while the settings and the
  // folder still exist.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  kvCam_Controller controller_;
  std::string output_;
};

// The steps that come back tell which serie was chosen: two steps mean the first serie, "factory
// set" means the second one, and an empty list means a matched serie that has no steps.
TEST_F(FirmwareDefinitions, TheFirstMatchingSerieGivesTheSteps) {
  struct Case {
    const char* what;
    std::vector<std::string> series;
    const char* model;
    std::vector<std::string> steps;
  };
  const std::string a = Step("firmware CPU") + Step("firmware FPGA");
  const std::string b = Step("factory set");
  // The case holds only a pointer to its model text, so the string needs a name that outlives the
  // loop; a temporary would leave the pointer dangling.
  const std::string forty_z = RepeatText("Z", 40);
  // Some rows work in pairs. After a back-reference, eight optional characters are still searched
  // and nine are not, although both patterns would fit "ZZE"; this pins the limit. The row with 40
  // optional and 40 required Z fits 40 Z only when every optional one stays empty, which could
  // take a backtracking search about 2^40 tries.
  const Case cases[] = {
      {"both match: the first in the file", {Serie({"ZE.*"}, a), Serie({"ZE1.*"}, b)}, "ZE1A",
       {"firmware CPU", "firmware FPGA"}},
      {"the search is not anchored", {Serie({"ZK.*"}, a), Serie({"X"}, b)}, "XZK5",
       {"firmware CPU", "firmware FPGA"}},
      {"an anchored pattern", {Serie({"^ZK"}, a), Serie({"X"}, b)}, "XZK5", {"factory set"}},
      {"any name of the serie", {Serie({"NOPE", "ZE"}, a), Serie({"Z"}, b)}, "ZE1A",
       {"firmware CPU", "firmware FPGA"}},
      {"an invalid pattern matches nothing", {Serie({"[ZE"}, a), Serie({"ZE"}, b)}, "ZE1A",
       {"factory set"}},
      {"a back-reference longer than can be read matches nothing",
       {Serie({"ZE\\88888888888888888888"}, a), Serie({"ZE"}, b)}, "ZE1A", {"factory set"}},
      {"so does such a repeat count", {Serie({"Z{1,99999999999999999999}"}, a), Serie({"ZE"}, b)},
       "ZE1A", {"factory set"}},
      {"a long number outside a count is plain text",
       {Serie({"ZE1234567890"}, a), Serie({"ZE"}, b)}, "ZE12345678901", {"firmware CPU", "firmware FPGA"}},
      {"a short back-reference is read", {Serie({"(Z)\\1"}, a), Serie({"Z"}, b)}, "ZZE",
       {"firmware CPU", "firmware FPGA"}},
      {"many optional characters are searched without backtracking",
       {Serie({RepeatText("Z?", 40) + RepeatText("Z", 40)}, a), Serie({"NOPE"}, b)},
       forty_z.c_str(), {"firmware CPU", "firmware FPGA"}},
      {"a back-reference with many quantifiers matches nothing",
       {Serie({"(Z)\\1" + RepeatText("Z?", 9)}, a), Serie({"Z"}, b)}, "ZZE", {"factory set"}},
      {"a back-reference with few quantifiers is searched",
       {Serie({"(Z)\\1" + RepeatText("Z?", 8)}, a), Serie({"Z"}, b)}, "ZZE",
       {"firmware CPU", "firmware FPGA"}},
      {"a matched serie without steps gives none",
       {Serie({"ZE"}, ""), Serie({"NOPE"}, b)}, "ZE1A", {}},
      {"a matched serie without steps does not take the next one's",
       {Serie({"ZE"}, ""), Serie({"ZE"}, b)}, "ZE1A", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(Definitions(c.series));
    // The controller is shared by all cases, so issues are cleared to make the count at the end of
    // the loop belong to this case alone.
    controller_.ClearIssues();
    std::vector<std::string> parameters;
    // The item still holds the steps of the previous case here. The rows that expect an empty list
    // therefore also show that a new parse replaces old steps and does not add to them.
    for (const FwProgrammingStep& step : Parse(c.model)) {
      parameters.push_back(step.item_parameter);
      EXPECT_EQ("usb3", step.updater_type);
      EXPECT_TRUE(step.valid);
    }
    EXPECT_EQ(c.steps, parameters);
    // A pattern that is invalid or refused is passed over without an issue, as long as another
    // serie matches.
    EXPECT_EQ(0u, controller_.GetIssueCount()) << output_;
  }
}

// The first step fills each field with a value of its own, so a mix-up between two elements would
// show. It also carries an unknown element, which must not disturb the rest. The second step shows
// what fields hold when their elements are absent or not numeric.
TEST_F(FirmwareDefinitions, StepElementsAreReadInOrder) {
  Write(Definitions({Serie(
      {"ZE"},
      "<step><pub_file>cpu.pub</pub_file><kvapi_par>version_mcu1</kvapi_par>"
      "<updater_cam_type>3</updater_cam_type><updater_par>15</updater_par>"
      "<updater_desc>CPU firmware</updater_desc><updater_fname>cpu.hex</updater_fname>"
      "<kvadm_par>firmware CPU</kvadm_par><u3v>1</u3v><fw_start>0x1000</fw_start>"
      "<fw_stop>1000</fw_stop><ccd/><fw_upgrade>2</fw_upgrade>"
      "<assoc_fw_type>firmware CPU</assoc_fw_type><rp_file_backup_name>cpu.bak</rp_file_backup_name>"
      "<rp_fw_type>7</rp_fw_type><unknown>9</unknown><updater_par>16</updater_par></step>" +
          Step("firmware FPGA", "<u3v>yes</u3v>"),
      "fapi")}));
  const std::vector<FwProgrammingStep> steps = Parse("ZE1A");
  // Stops the test here if the count is wrong, because the lines below index both steps.
  ASSERT_EQ(2u, steps.size());
  const FwProgrammingStep& full = steps[0];
  EXPECT_EQ("cpu.pub", full.published_file);
  EXPECT_EQ("version_mcu1", full.kvapi_parameter);
  EXPECT_EQ("fapi", full.updater_type);
  EXPECT_EQ(3, full.updater_camera_type);
  EXPECT_EQ(16, full.firmware_type);  // the repeated element wins
  EXPECT_EQ("CPU firmware", full.description);
  EXPECT_EQ("cpu.hex", full.updater_file_name);
  EXPECT_EQ("firmware CPU", full.item_parameter);
  EXPECT_EQ(1, full.u3v);
  EXPECT_EQ(4096u, full.firmware_start);  // "0x1000"
  EXPECT_TRUE(full.firmware_start_given);
  EXPECT_EQ(4096u, full.firmware_stop);  // "1000" is hexadecimal too
  EXPECT_TRUE(full.firmware_stop_given);
  // The element is written as an empty tag, so its presence alone sets the flag.
  EXPECT_TRUE(full.ccd);
  EXPECT_EQ(2, full.firmware_upgrade);
  EXPECT_EQ("firmware CPU", full.associated_firmware_type);
  EXPECT_EQ("cpu.bak", full.restore_point_backup_name);
  EXPECT_EQ(7, full.restore_point_firmware_type);

  const FwProgrammingStep& bare = steps[1];
  // The file says "yes" here, which is not a number and reads as 0.
  EXPECT_EQ(0, bare.u3v);
  // The flag tells a start address that was left out from one given as 0.
  EXPECT_FALSE(bare.firmware_start_given);
  EXPECT_FALSE(bare.ccd);
  EXPECT_EQ("", bare.kvapi_parameter);
  EXPECT_TRUE(bare.valid);
}

// Each failure has to leave the item without steps, print its own message and record exactly one
// internal issue that names no camera.
TEST_F(FirmwareDefinitions, UnusableFilesAreReportedAs2005) {
  const std::string path = Settings().fw_definitions_file;
  struct Case {
    const char* what;
    bool write;
    std::string text;
    std::string message;
  };
  // In the row with the nameless serie, a named one that does not match comes first, so the search
  // has to move on to reach the fault. The row without updater type needs a matching name, since
  // that element is looked at for the matched serie.
  const Case cases[] = {
      {"missing", false, "", "ParseFirmwareDefinitions - ERROR: " + path + " is missing\n"},
      {"not well-formed", true, "<firmware_update_settings><serie>",
       "ParseFirmwareDefinitions ERROR: failed to parse firmware evaluation definitions file " +
           path + "\n"},
      {"no serie", true, Definitions({}),
       "ParseFirmwareDefinitions ERROR: XML file (" + path + ") does not contain product data\n"},
      {"a serie without name", true,
       Definitions({Serie({"NOPE"}, Step("a")), Serie({}, Step("b"))}),
       "ParseFirmwareDefinitions ERROR: XML file (" + path +
           ") does not contain product model name definition\n"},
      {"matched serie without updater type", true, Definitions({Serie({"ZE"}, Step("a"), "")}),
       "ParseFirmwareDefinitions ERROR: XML file (" + path +
           ") does not contain product updater type definition\n"},
      {"no serie matches", true, Definitions({Serie({"ZK"}, Step("a"))}),
       "ParseFirmwareDefinitions ERROR: XML file (" + path +
           ") does not contain product data for ZE1A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Deletes the file of the previous case, so that "missing" holds wherever that row stands in
    // the table.
    std::remove(path.c_str());
    if (c.write) Write(c.text);
    controller_.ClearIssues();
    // A step planted before the parse shows that a failed parse drops old steps too. Otherwise an
    // item could keep steps that belong to another model.
    FwProgrammingStep stale;
    stale.item_parameter = "stale";
    controller_.GetCameraByID(0)->AddFwDefinition(stale);

    EXPECT_TRUE(Parse("ZE1A").empty());
    // Only the start of the output is compared, so further text after the message is accepted. The
    // message itself must come first.
    EXPECT_EQ(c.message, output_.substr(0, c.message.size())) << output_;
    const std::vector<IssueSeen> issues = Issues(controller_);
    ASSERT_EQ(1u, issues.size());
    EXPECT_EQ(2005u, issues[0].id);
    EXPECT_TRUE(issues[0].internal);
    EXPECT_EQ("", issues[0].serial);
    EXPECT_EQ(2u, controller_.GetIssue(0).level);
  }
}

// ---------------------------------------------------------------------------
// The version check with a scripted updater.

struct UpdaterScript {
  // Behaviour.
  std::string version = "1.0";
  // The defaults describe a camera that is up to date: its version can be read, an update is
  // possible and none is needed. A test changes only what its case is about.
  bool possible = true;
  bool upgrade_needed = false;
  // A text here makes the version read throw it; null lets the read succeed.
  const char* throws = nullptr;
  // What the controller did with it.
  int made = 0;
  std::vector<std::string> types_asked;
  std::string selected_path;
  // Needed beside the handle itself, because a handle that was set to null would otherwise look
  // the same as one that was never set.
  bool handle_given = false;
  KVHANDLE handle = nullptr;
  int version_reads = 0;
  // The key and the two types are copied when the version is read, so they show what the updater
  // had been given by that moment. The -1 defaults remain if no read took place.
  uint32_t key = 0;
  int32_t camera_type = -1;
  int32_t firmware_type = -1;
  std::vector<std::string> offered;
};

// Stands in for a real updater by answering from the script and writing each call back into it.
// The record lives outside the updater because the controller may delete the updater before the
// test looks at the results.
class ScriptedUpdater : public FW_Updater {
 public:
  explicit ScriptedUpdater(UpdaterScript* script) : script_(script) {}

  void SelectCameraByPath(const char* path) override { script_->selected_path = path; }
  void SetCameraHandle(KVHANDLE handle) override {
    script_->handle_given = true;
    script_->handle = handle;
  }
  // The count and the copied settings are taken before the throw, so a failing read is recorded
  // like a good one.
  bool GetCurrentFirmwareVersion(char* buffer, size_t length) override {
    ++script_->version_reads;
    script_->key = GetAccessKey();
    script_->camera_type = camera_type_;
    script_->firmware_type = firmware_type_;
    if (script_->throws != nullptr) throw FW_Exception(script_->throws);
    std::snprintf(buffer, length, "%s", script_->version.c_str());
    return true;
  }
  void SetNewFirmwareVersion(const char* version) override { script_->offered.push_back(version); }
  bool IsUpdatePossible() override { return script_->possible; }
  bool IsDataUpgradeNeeded() override { return script_->upgrade_needed; }
  // A fixed text, which the EEPROM row of the outcomes table expects to find in "eeprom_avail".
  void GetLatestAvailableEEPROMDataVersion(char* buffer, size_t length) override {
    std::snprintf(buffer, length, "%s", "07.01");
  }

 private:
  // Not owned; the script has to outlive the updater's use.
  UpdaterScript* script_;
};

// Every updater made by this factory reports into the same script, so "made" counts factory calls
// while "version_reads" adds up over all updaters. The lambda keeps the bare pointer, so the
// script must live as long as the factory is in use.
FirmwareUpdaterFactory ScriptedFactory(UpdaterScript* script) {
  return [script](const std::string& type) -> std::unique_ptr<FW_Updater> {
    ++script->made;
    script->types_asked.push_back(type);
    return std::make_unique<ScriptedUpdater>(script);
  };
}

// Calls the version check with steps built in code, so most tests here need no definitions file.
// The item gets a serial number and a device path because an updater is not made without them.
class VersionCheck : public ::testing::Test {
 protected:
  VersionCheck() : settings_(kvapptest::PrivateSettings(dir_)) {
    item_ = controller_.GetCameraByID(0);
    item_->SetParamValue("serial number", "ZE000001");
    item_->SetParamValue("devicePath", "/dev/bus/usb/002/003");
    item_->SetState(kvCam::kStateRead);
  }

  // The kvapi_parameter is left unset, which sends the step to an updater rather than to the
  // camera API. The camera type 4 is what a later test expects to see arrive in the updater.
  static FwProgrammingStep MakeStep(const char* type, int32_t firmware_type = 1) {
    FwProgrammingStep step;
    step.updater_type = type;
    step.item_parameter = "firmware CPU";
    step.firmware_type = firmware_type;
    step.updater_camera_type = 4;
    step.valid = true;
    return step;
  }

  // The scripted camera API is in place only during this call. The updater factory is not set
  // here: a test has to install its own before calling, or it does not reach the scripted updater.
  bool Check(const FwProgrammingStep& step) {
    ScopedCameraApi api(camera_.Api());
    testing::internal::CaptureStdout();
    const bool result = controller_.ReadFirmwareVersions(camera_.Handle(), item_, step);
    output_ = testing::internal::GetCapturedStdout();
    return result;
  }

  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  kvCam_Controller controller_;
  kvCam* item_ = nullptr;
  CameraScript camera_;
  UpdaterScript updater_;
  std::string output_;
};

// A step that names a camera API parameter takes its version straight from the camera. The factory
// is installed only to prove that it is not asked.
TEST_F(VersionCheck, CameraApiParameterStepReadsTheCameraAndMakesNoUpdater) {
  ScopedFirmwareUpdaterFactory factory(ScriptedFactory(&updater_));
  FwProgrammingStep step = MakeStep("fapi");
  step.kvapi_parameter = "version_mcu1";
  camera_.texts["version_mcu1"] = "02.05.01";
  EXPECT_TRUE(Check(step));
  EXPECT_EQ("02.05.01", item_->GetParamText("firmware CPU"));

  camera_.failing["version_mcu1"] = 12;
  // Removes the version stored by the first read, or the check for a missing parameter below would
  // find the old value. This wipes the serial number and path as well, so they are set again.
  item_->ClearParams();
  item_->SetParamValue("serial number", "ZE000001");
  item_->SetParamValue("devicePath", "/dev/bus/usb/002/003");
  // A parameter that cannot be read is printed but does not fail the step, so the result is still
  // true.
  EXPECT_TRUE(Check(step));
  EXPECT_EQ("ERROR: Error after kvGetParamString(firmware version) (12)\n", output_);
  EXPECT_EQ(nullptr, item_->FindParam("firmware CPU"));
  EXPECT_EQ(0, updater_.made);
  EXPECT_EQ(nullptr, controller_.GetUpdater());
}

TEST_F(VersionCheck, StepsThatCannotHaveAnUpdaterAreNotRead) {
  {
    // A factory that makes no updater.
    ScopedFirmwareUpdaterFactory none(
        [](const std::string&) { return std::unique_ptr<FW_Updater>(); });
    EXPECT_FALSE(Check(MakeStep("fapi")));
    EXPECT_EQ("ERROR: Failed to initialize updater object.", output_);
  }

  ScopedFirmwareUpdaterFactory factory(ScriptedFactory(&updater_));
  // The type is rejected before the factory is called, as the count of 0 shows.
  EXPECT_FALSE(Check(MakeStep("serial")));
  EXPECT_EQ("ERROR: Unknown updater type defined (serial)\n", output_);
  EXPECT_EQ(0, updater_.made);

  // Clears both values and puts back only the path, so that the serial number is the one thing
  // missing. The next block does it the other way round.
  item_->ClearParams();
  item_->SetParamValue("devicePath", "/dev/bus/usb/002/003");
  EXPECT_FALSE(Check(MakeStep("usb3")));
  EXPECT_EQ("ERROR: Camera does not have serial number parameter defined.", output_);
  item_->ClearParams();
  item_->SetParamValue("serial number", "ZE000001");
  EXPECT_FALSE(Check(MakeStep("usb3")));
  EXPECT_EQ("ERROR: Camera does not have instance path parameter defined.", output_);
  EXPECT_EQ(0, updater_.made);
}

// Protocol 0 lets both kinds of step through. Protocol 1 reads only steps with u3v 1, and protocol
// 2 only those with u3v 0.
TEST_F(VersionCheck, ProtocolFilterSkipsStepsOfTheOtherProtocol) {
  struct Case {
    int32_t protocol;
    int32_t u3v;
    bool read;
  };
  const Case cases[] = {{0, 0, true},  {0, 1, true},  {1, 0, false},
                        {1, 1, true},  {2, 0, true},  {2, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " u3v " << c.u3v);
    UpdaterScript script;
    ScopedFirmwareUpdaterFactory factory(ScriptedFactory(&script));
    // Each row gets its own controller, since one that already holds an updater would use it again
    // and not call this row's factory.
    kvCam_Controller controller;
    kvCam* item = controller.GetCameraByID(0);
    item->SetParamValue("serial number", "ZE000001");
    item->SetParamValue("devicePath", "/dev/bus/usb/002/003");
    item->SetProtocol(c.protocol);
    FwProgrammingStep step = MakeStep("usb3");
    step.u3v = c.u3v;
    testing::internal::CaptureStdout();
    // A skipped step also returns true and records no issue; only the number of version reads and
    // the missing value tell it from one that was read.
    EXPECT_TRUE(controller.ReadFirmwareVersions(nullptr, item, step));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.read ? 1 : 0, script.version_reads);
    EXPECT_EQ(c.read ? "1.0" : "", item->GetParamText("firmware CPU"));
    EXPECT_EQ(0u, controller.GetIssueCount());
  }
}

// The return value is true in every row, even when the updater throws. The outcome shows in the
// stored value, the verified mark and the issue.
TEST_F(VersionCheck, OutcomesOfTheCheck) {
  struct Case {
    const char* what;
    bool possible;
    bool upgrade_needed;
    int32_t firmware_type;
    const char* throws;
    uint32_t issue;  // 0: none
    bool verified;
    const char* value;
    const char* eeprom_avail;
  };
  // Firmware type 15 is the special one: an update that is not possible gives no issue there, and
  // newer data also stores the available EEPROM version. In the last row the script says an update
  // is possible, so its 3016 can only come from the exception, which also leaves "N/A" as the
  // value.
  const Case cases[] = {
      {"newer offered", true, true, 1, nullptr, 3003, false, "1.0", ""},
      {"up to date", true, false, 1, nullptr, 0, true, "1.0", ""},
      {"cannot be updated", false, false, 1, nullptr, 3016, false, "1.0", ""},
      {"EEPROM that cannot be updated", false, false, 15, nullptr, 0, false, "1.0", ""},
      {"newer EEPROM data", true, true, 15, nullptr, 3003, false, "1.0", "07.01"},
      {"updater fails", true, false, 1, "camera does not answer", 3016, false, "N/A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterScript script;
    script.possible = c.possible;
    script.upgrade_needed = c.upgrade_needed;
    script.throws = c.throws;
    ScopedFirmwareUpdaterFactory factory(ScriptedFactory(&script));
    kvCam_Controller controller;
    kvCam* item = controller.GetCameraByID(0);
    item->SetParamValue("serial number", "ZE000001");
    item->SetParamValue("devicePath", "/dev/bus/usb/002/003");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(controller.ReadFirmwareVersions(nullptr, item, MakeStep("usb3", c.firmware_type)));
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(c.value, item->GetParamText("firmware CPU"));
    // Only the up-to-date row is verified. The EEPROM row without an issue is not, so having no
    // issue does not mean verified.
    EXPECT_EQ(c.verified, item->IsParamVerified("firmware CPU"));
    EXPECT_EQ(c.eeprom_avail, item->GetParamText("eeprom_avail"));
    const std::vector<IssueSeen> issues = Issues(controller);
    if (c.issue == 0) {
      EXPECT_TRUE(issues.empty());
    } else {
      ASSERT_EQ(1u, issues.size());
      EXPECT_EQ(c.issue, issues[0].id);
      EXPECT_EQ("ZE000001", issues[0].serial);
      EXPECT_EQ("firmware CPU", issues[0].parameter);
      EXPECT_FALSE(issues[0].internal);
    }
    if (c.throws != nullptr) {
      // The updater's own text must reach the output, because the issue fields checked above do
      // not carry it.
      EXPECT_NE(std::string::npos, output.find(c.throws)) << output;
    }
  }
}

TEST_F(VersionCheck, UpdaterIsSetUpForTheStepAndTheCamera) {
  ScopedFirmwareUpdaterFactory factory(ScriptedFactory(&updater_));
  // The offered version is looked up under the associated type's name plus "_avail", so "firmware
  // CPU" leads to this parameter and its "01.02.30".
  item_->SetParamValue("firmware CPU_avail", "01.02.30");
  FwProgrammingStep step = MakeStep("fapi", 10);
  step.associated_firmware_type = "firmware CPU";
  EXPECT_TRUE(Check(step));
  EXPECT_EQ(std::vector<std::string>{"fapi"}, updater_.types_asked);
  EXPECT_TRUE(updater_.handle_given);
  EXPECT_EQ(camera_.Handle(), updater_.handle);
  EXPECT_EQ("/dev/bus/usb/002/003", updater_.selected_path);
  EXPECT_EQ(FAL_GetFileAccessKeys().level31_key, updater_.key);
  EXPECT_EQ(4, updater_.camera_type);
  EXPECT_EQ(10, updater_.firmware_type);
  EXPECT_EQ(std::vector<std::string>{"01.02.30"}, updater_.offered);

  // The same updater serves the camera's next step; a "usb3" one gets no
  // camera handle, and a step without associated type offers no version.
  UpdaterScript second;
  ScopedFirmwareUpdaterFactory usb_factory(ScriptedFactory(&second));
  // A new controller is needed because the fixture's one already holds the updater made for the
  // "fapi" step.
  kvCam_Controller controller;
  kvCam* item = controller.GetCameraByID(0);
  item->SetParamValue("serial number", "ZE000001");
  item->SetParamValue("devicePath", "/dev/bus/usb/002/003");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(controller.ReadFirmwareVersions(nullptr, item, MakeStep("usb3")));
  // The second step has another firmware type but the same camera, so it causes a second read
  // without a second updater: made stays 1 while version_reads becomes 2.
  EXPECT_TRUE(controller.ReadFirmwareVersions(nullptr, item, MakeStep("usb3", 10)));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, second.made);
  EXPECT_EQ(2, second.version_reads);
  EXPECT_FALSE(second.handle_given);
  EXPECT_TRUE(second.offered.empty());
}

// Goes through the whole camera read instead of a single step. The steps come from the file, share
// one updater, and that updater is gone afterwards, whereas a direct version check leaves it in
// place for the next step.
TEST_F(VersionCheck, CameraReadUsesOneUpdaterAndDeletesItAtTheEnd) {
  std::ofstream(Settings().fw_definitions_file)
      << Definitions({Serie({"ZE"}, Step("firmware CPU", "<updater_par>1</updater_par>") +
                                        Step("firmware FPGA", "<updater_par>10</updater_par>"))});
  ScopedFirmwareUpdaterFactory factory(ScriptedFactory(&updater_));
  item_->SetParamValue("deviceLocPath", "usb@2:1");
  // The server's data is not to be had; the steps are read all the same.
  Settings().update_server_host = "127.0.0.1:1";
  // Keeps the wait short should the connection attempt not fail at once.
  Settings().transfer_connect_timeout_s = 2;
  ScopedCameraApi api(camera_.Api());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(controller_.OpenAndReadCamera(item_));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, updater_.made);
  EXPECT_EQ(2, updater_.version_reads);
  EXPECT_EQ("1.0", item_->GetParamText("firmware CPU"));
  EXPECT_EQ("1.0", item_->GetParamText("firmware FPGA"));
  EXPECT_EQ(nullptr, controller_.GetUpdater());
}

}  // namespace
