// The update driver's operation list: what a programming step queues, the
// merge rules of the list, and the "-fw-file" lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_dialog.h"
#include "app/app_settings.h"
#include "app/command_line.h"
#include "tests/app/app_test_support.h"

namespace {

// Checks the update driver's operation list in memory, with no update server and no device
// programmed. Step() builds a programming step that is valid unless a test changes it. The tests
// hand such steps to AddFirmwareOperation, or queue bare type numbers through QueueUpdate,
// QueueVerify and QueueOperation, then read the entries back through Operations(). List() cuts
// them down to kind and type where only merging matters. Each test makes its own CkvADMDlg or
// command line, so no queue carries over, while the fixture supplies the settings that file names
// are resolved against.
FwProgrammingStep Step(int32_t type, int32_t upgrade = 0) {
  FwProgrammingStep step;
  step.valid = true;
  step.firmware_type = type;
  step.firmware_upgrade = upgrade;
  step.description = "item " + std::to_string(type);
  step.updater_file_name = "item.bin";
  step.updater_type = "fapi";
  return step;
}

struct Queued {
  int32_t kind;
  int32_t type;
};

// Keeps the queue's order, so a comparison by index also shows where a merged entry ended up.
std::vector<Queued> List(const CkvADMDlg& application) {
  std::vector<Queued> list;
  for (const FirmwareOperation& op : application.Operations()) list.push_back({op.kind, op.type});
  return list;
}

class FwUpdateQueue : public ::testing::Test {
 protected:
  FwUpdateQueue() : settings_(kvapptest::PrivateSettings(dir_)) {}
  // Must stay declared before settings_: members are initialised in declaration order, and
  // settings_ is built from this folder.
  kvtest::TempDir dir_{"fwqueue"};
  ScopedAppSettings settings_;
};

TEST_F(FwUpdateQueue, StepFieldsBecomeTheOperation) {
  FwProgrammingStep step = Step(10);
  step.updater_camera_type = 3;
  step.firmware_start = 0x100;
  step.firmware_start_given = true;
  step.published_file = "pub";
  step.ccd = true;
  step.associated_firmware_type = "firmware FPGA";
  step.restore_point_firmware_type = 2;
  step.u3v = 1;
  CkvADMDlg application;
  application.AddFirmwareOperation(step);
  ASSERT_EQ(1u, application.Operations().size());
  const FirmwareOperation& op = application.Operations()[0];
  EXPECT_EQ(FirmwareOperation::kUpdate, op.kind);
  EXPECT_EQ(10, op.type);
  EXPECT_EQ(3, op.camera_type);
  EXPECT_EQ("item 10", op.name);
  EXPECT_EQ(Settings().WorkingFile("item.bin"), op.file);
  EXPECT_TRUE(op.start_set);
  EXPECT_EQ(0x100u, op.start);
  // The step marked only its start as given, so the end stays unset and is not taken for a real
  // address.
  EXPECT_FALSE(op.end_set);
  EXPECT_EQ("pub", op.pub_file);
  EXPECT_TRUE(op.ccd);
  EXPECT_EQ("fapi", op.way);
  EXPECT_EQ("firmware FPGA", op.assoc_fw_type);
  EXPECT_EQ(2, op.source);
  EXPECT_EQ(1, op.protocol);

  // A step without a file name programs "(undef)"; an upgrade step is kind 5.
  FwProgrammingStep upgrade = Step(15, 1);
  upgrade.updater_file_name.clear();
  // op is not read after this call, since adding may move the list's elements; the new entry is
  // fetched through Operations() again.
  application.AddFirmwareOperation(upgrade);
  ASSERT_EQ(2u, application.Operations().size());
  EXPECT_EQ(FirmwareOperation::kUpgrade, application.Operations()[1].kind);
  EXPECT_EQ("(undef)", application.Operations()[1].file);
}

// AddFirmwareOperation merges only when both type and kind match, whereas the Queue calls look for
// the type alone and overwrite the kind of the first match, keeping its place. In the expected
// pairs the kind comes first: 1 is verify, 2 update, 5 upgrade.
TEST_F(FwUpdateQueue, MergeRules) {
  struct Case {
    const char* what;
    std::vector<Queued> expected;
    void (*queue)(CkvADMDlg&);
  };
  const Case cases[] = {
      {"the same type and kind twice leave one entry",
       {{2, 10}},
       [](CkvADMDlg& a) {
         a.AddFirmwareOperation(Step(10));
         a.AddFirmwareOperation(Step(10));
       }},
      {"the same type of another kind is added",
       {{2, 15}, {5, 15}},
       [](CkvADMDlg& a) {
         a.AddFirmwareOperation(Step(15));
         a.AddFirmwareOperation(Step(15, 1));
       }},
      {"QueueUpdate turns a queued verify into an update",
       {{2, 1}, {2, 53}},
       [](CkvADMDlg& a) {
         // The list goes {1,1}, then {1,1} {2,53}, then {2,1} {2,53}: the last call rewrites the
         // first entry and appends nothing.
         a.QueueVerify(1);
         a.QueueUpdate(53);
         a.QueueUpdate(1);
       }},
      {"QueueVerify changes the first operation of the type only",
       {{1, 10}, {2, 10}},
       [](CkvADMDlg& a) {
         // Traced: {2,10}; QueueOperation makes it {5,10}; the second add finds no entry of kind 2
         // and appends {2,10}; QueueVerify then changes only the first, giving {1,10} {2,10}.
         a.AddFirmwareOperation(Step(10, 0));
         a.QueueOperation(5, 10);
         a.AddFirmwareOperation(Step(10, 0));
         a.QueueVerify(10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CkvADMDlg application;
    testing::internal::CaptureStdout();
    c.queue(application);
    // The text is dropped, but the capture has to end here because GoogleTest allows one stdout
    // capture at a time.
    testing::internal::GetCapturedStdout();
    const std::vector<Queued> list = List(application);
    ASSERT_EQ(c.expected.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(c.expected[i].kind, list[i].kind) << i;
      EXPECT_EQ(c.expected[i].type, list[i].type) << i;
    }
  }
}

TEST_F(FwUpdateQueue, QueuedByTypeAloneIsAUsb3FirmwareWithoutFile) {
  CkvADMDlg application;
  application.QueueUpdate(50);
  ASSERT_EQ(1u, application.Operations().size());
  const FirmwareOperation& op = application.Operations()[0];
  EXPECT_EQ("firmware", op.name);
  EXPECT_EQ("(undef)", op.file);
  EXPECT_EQ("usb3", op.way);
  EXPECT_EQ(0, op.camera_type);
  EXPECT_TRUE(application.IsUpdateQueued(50));
  EXPECT_FALSE(application.IsVerifyQueued(50));
  // Rewrites the queued entry's kind, so the type stops counting as an update.
  application.QueueVerify(50);
  EXPECT_TRUE(application.IsVerifyQueued(50));
  EXPECT_FALSE(application.IsUpdateQueued(50));
  application.ClearFirmwareOperations();
  EXPECT_TRUE(application.Operations().empty());
}

TEST_F(FwUpdateQueue, StepWithoutItsFoundFlagQueuesNothing) {
  CkvADMDlg application;
  FwProgrammingStep missing = Step(10);
  missing.valid = false;
  testing::internal::CaptureStdout();
  application.AddFirmwareOperation(missing);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(application.Operations().empty());
  EXPECT_EQ("Invalid firmware option: The selected firmware option is not supported by this "
            "camera.\n",
            output);
}

TEST_F(FwUpdateQueue, EveryLookupWithoutFwFilePrintsItsLine) {
  KVADM_CommandLine command_line;
  // Option words are passed without their dash and with the first flag true; the second flag is
  // true on the last word only.
  command_line.ParseArgument("fw-file", true, false);
  command_line.ParseArgument("FPGA1", false, false);
  command_line.ParseArgument("/tmp/given.bin", false, true);
  struct Case {
    int32_t type;
    const char* file;
  };
  // 1 and 11 are known types without a file; 77 is no type at all.
  const Case cases[] = {{10, "/tmp/given.bin"}, {1, ""}, {11, ""}, {1, ""}, {77, ""}};
  // Type 10 finds the file given for FPGA1 and prints nothing. Type 1 is looked up twice to show
  // that the line is printed on every miss, not just the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    testing::internal::CaptureStdout();
    const std::string file = GetFW_File(command_line, c.type);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.file, file);
    const std::string line =
        "Wrong firmware type selected GetFW_File by parameter " + std::to_string(c.type) + "\n";
    EXPECT_EQ(file.empty() ? line : "", output);
  }
}

TEST_F(FwUpdateQueue, EmptyListAnswersTrueWithNothingToDo) {
  CkvADMDlg application;
  testing::internal::CaptureStdout();
  // An empty list counts as success, so true alone does not tell a caller that anything was
  // programmed.
  EXPECT_TRUE(application.Do_FWDownloadAndUpdate(0, "", ""));
  EXPECT_EQ("All camera firmwares are up to date. Nothing to do.\n",
            testing::internal::GetCapturedStdout());
}

}  // namespace
