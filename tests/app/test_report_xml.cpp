// The diagnostic report: its layout, each section's content and a document
// that stays well formed whatever bytes a camera reports.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/diag_report.h"
#include "app/hw_summary.h"
#include "tests/app/app_test_support.h"
#include "tests/app/report_test_support.h"

namespace {

using kvreporttest::kBridge;
using kvreporttest::kComputer;
using kvreporttest::kController;
using kvreporttest::kHub;
using kvreporttest::kRootHub;

using kvapptest::ReadFile;

// Keeps document order and duplicates, so one comparison with a list checks presence, order and
// count together. In pugixml a text node has an empty name, so stray text between elements would
// show up as an empty entry.
std::vector<std::string> ChildNames(pugi::xml_node node) {
  std::vector<std::string> names;
  for (pugi::xml_node child : node.children()) names.emplace_back(child.name());
  return names;
}

// Attributes come in the order they were written, so the lists below also fix the attribute order
// of the report.
std::vector<std::string> AttributeNames(pugi::xml_node node) {
  std::vector<std::string> names;
  for (pugi::xml_attribute attribute : node.attributes()) names.emplace_back(attribute.name());
  return names;
}

// xmllint is an optional extra check: a machine without it at this path skips that check and still
// runs the rest of the test.
bool HaveXmllint() { return access("/usr/bin/xmllint", X_OK) == 0; }

// The quotes let the path contain spaces, but the path itself must not contain a single quote. The
// exit status is the answer, which is why the messages are thrown away.
bool XmllintAccepts(const std::string& file) {
  const std::string command = "/usr/bin/xmllint --noout '" + file + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// The tree, the file name and the parsed document are members because the nodes returned by
// SaveAndLoad are handles into document_. They stay usable until the next SaveAndLoad in the same
// test replaces the document's content.
class DiagReportTest : public kvreporttest::ReportTest {
 protected:
  // Merges the cameras' paths, saves the report and loads it back.
  pugi::xml_node SaveAndLoad(DiagReport* report = nullptr) {
    ReadHardwareSummary(controller(), summary_, hw_arch_);
    DiagReport own(controller(), summary_);
    DiagReport& used = report != nullptr ? *report : own;
    report_file_ = dir_.Path("kvadm_report.xml");
    // Non-fatal checks are used because GoogleTest's fatal ones need a function that returns void.
    // After a failure the function may return a null node, which pugixml lets callers query
    // without crashing, so the comparisons in the test fail in turn.
    EXPECT_TRUE(used.Save(report_file_));
    const pugi::xml_parse_result parsed = document_.load_file(report_file_.c_str());
    EXPECT_TRUE(parsed) << parsed.description();
    return document_.child("kvadm_diag_data");
  }

  HardwareSummaryTree summary_;
  std::string report_file_;
  pugi::xml_document document_;
};

TEST_F(DiagReportTest, DocumentHasTheSectionsInOrder) {
  const pugi::xml_node root = SaveAndLoad();
  const std::string text = ReadFile(report_file_);
  // With a start position of 0, rfind can match only at the very beginning, so this is a "starts
  // with" test. It uses the raw text because the parsed document does not show how the declaration
  // and the first line break were written.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" ?>\n<kvadm_diag_data>", 0), 0u) << text;
  EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"kvadm_version", "cameras", "issues",
                                                        "hwarch", "hw_items"}));
  EXPECT_STREQ(root.child_value("kvadm_version"), "V4.33.28.00");
  // Without cameras and issues: empty sections and the head alone.
  EXPECT_FALSE(root.child("cameras").first_child());
  EXPECT_FALSE(root.child("issues").first_child());
  EXPECT_EQ(ChildNames(root.child("hw_items")), std::vector<std::string>{"hw_item"});
  const pugi::xml_node head = root.child("hw_items").child("hw_item");
  // The exact list shows that figures without a value are left out, not written as empty
  // attributes.
  EXPECT_EQ(AttributeNames(head), std::vector<std::string>{"device"});
  EXPECT_STREQ(head.attribute("device").value(), kComputer);
  EXPECT_FALSE(head.first_child());
}

// kvadm_version has no switch here and is still written when the other four sections are off. The
// remaining sections keep their usual order whichever of them are missing.
TEST_F(DiagReportTest, SectionSwitchesLeaveSectionsOut) {
  struct Case {
    bool cameras, issues, hwarch, hw_items;
    std::vector<std::string> sections;
  };
  const Case cases[] = {
      {false, true, true, true, {"kvadm_version", "issues", "hwarch", "hw_items"}},
      {true, false, false, true, {"kvadm_version", "cameras", "hw_items"}},
      {false, false, false, false, {"kvadm_version"}},
  };
  for (const Case& c : cases) {
    // A fresh report for each row starts with its default switches, and all four are then set, so
    // nothing carries over from the row before.
    DiagReport report(controller(), summary_);
    report.cameras = c.cameras;
    report.issues = c.issues;
    report.hwarch = c.hwarch;
    report.hw_items = c.hw_items;
    EXPECT_EQ(ChildNames(SaveAndLoad(&report)), c.sections);
  }
}

TEST_F(DiagReportTest, TwoCamerasOnOneHubSitInsideTheHubItem) {
  BuildPath(AddCamera(0, "SNCAM0001", "usb@2:1.1", kvreporttest::UsbCameraParams()));
  BuildPath(AddCamera(1, "SNCAM0002", "usb@2:1.2", kvreporttest::UsbCameraParams()));
  const pugi::xml_node items = SaveAndLoad().child("hw_items");

  // hw_items > computer > bridge > controller > root hub > hub > cameras.
  std::vector<std::string> chain;
  pugi::xml_node node = items.child("hw_item");
  // Goes down while the item has no following sibling and still contains an hw_item. It ends at
  // the hub, whose children are cameras. An unexpected second branch would end the walk early and
  // leave the chain too short. The last item is added after the loop, because the body records an
  // item before stepping below it.
  for (; node.next_sibling() == nullptr && node.child("hw_item"); node = node.child("hw_item")) {
    chain.emplace_back(node.attribute("device").value());
  }
  chain.emplace_back(node.attribute("device").value());
  EXPECT_EQ(chain, (std::vector<std::string>{kComputer, kBridge, kController, kRootHub, kHub}));
  EXPECT_EQ(ChildNames(items), std::vector<std::string>{"hw_item"});

  const pugi::xml_node hub = node;
  ASSERT_EQ(ChildNames(hub), (std::vector<std::string>{"camera", "camera"}));
  const char* serials[] = {"SNCAM0001", "SNCAM0002"};
  int index = 0;
  for (pugi::xml_node camera : hub.children("camera")) {
    SCOPED_TRACE(serials[index]);
    // A USB camera has the generation of the bridge above it and no link
    // figures of its own, so nothing to warn about.
    EXPECT_EQ(AttributeNames(camera),
              (std::vector<std::string>{"ver", "device", "sn", "uid", "loc_path"}));
    EXPECT_STREQ(camera.attribute("ver").value(), "3.0");
    EXPECT_STREQ(camera.attribute("device").value(), "ZK-1200-X");
    EXPECT_STREQ(camera.attribute("sn").value(), serials[index]);
    EXPECT_EQ(std::string(camera.attribute("uid").value()), std::string("cam-") + serials[index]);
    // The location ends in the index plus one: the first camera, index 0, sits at "usb@2:1.1" and
    // the second at "usb@2:1.2".
    EXPECT_STREQ(camera.attribute("loc_path").value(),
                 (std::string("usb@2:1.") + std::to_string(index + 1)).c_str());
    EXPECT_FALSE(camera.first_child());
    ++index;
  }

  // Devices: figures first, device last, then the marks; a hub has only its
  // device text. The cameras have no link maxima, so the PCI devices are
  // rated on their generation alone.
  const pugi::xml_node bridge = items.child("hw_item").child("hw_item");
  // There is no warning although the bridge runs 1x of a possible 4x: the cameras give no width to
  // hold it against, and its 3.0 equals theirs.
  EXPECT_EQ(AttributeNames(bridge), (std::vector<std::string>{"spd", "spd_max", "w", "w_max",
                                                              "ver", "tlp", "tlp_max", "device"}));
  EXPECT_EQ(AttributeNames(bridge.child("hw_item")),
            (std::vector<std::string>{"spd", "spd_max", "w", "w_max", "ver", "tlp", "tlp_max",
                                      "device", "warning"}));
  EXPECT_STREQ(bridge.child("hw_item").attribute("warning").value(), "low-version");
  EXPECT_EQ(AttributeNames(hub), std::vector<std::string>{"device"});
  EXPECT_EQ(controller().GetIssueCount(), 0u);
}

// The bridge's 1x is below the camera's maximum of 4x, hence "low-width". The camera is held
// against its own maxima: 2x is below 4x and 5 Gb/s below 8 Gb/s, so it carries two marks, joined
// by a comma without a space. Its 3.0 generation equals the expected one and adds no mark.
TEST_F(DiagReportTest, PcieCameraCarriesItsLinkFiguresAndMarks) {
  BuildPath(AddCamera(0, kvreporttest::kPcieSerial, kvreporttest::kPcieLocation,
                      kvreporttest::PcieCameraParams()));
  const pugi::xml_node bridge = SaveAndLoad().child("hw_items").child("hw_item").child("hw_item");
  EXPECT_STREQ(bridge.attribute("device").value(), kBridge);
  EXPECT_STREQ(bridge.attribute("warning").value(), "low-width");
  ASSERT_EQ(ChildNames(bridge), std::vector<std::string>{"camera"});

  const pugi::xml_node camera = bridge.child("camera");
  EXPECT_EQ(AttributeNames(camera),
            (std::vector<std::string>{"spd", "spd_max", "w", "w_max", "ver", "tlp", "tlp_max",
                                      "device", "sn", "uid", "loc_path", "warning"}));
  EXPECT_STREQ(camera.attribute("spd").value(), "5 Gb/s");
  EXPECT_STREQ(camera.attribute("spd_max").value(), "8 Gb/s");
  EXPECT_STREQ(camera.attribute("w").value(), "2x");
  EXPECT_STREQ(camera.attribute("w_max").value(), "4x");
  EXPECT_STREQ(camera.attribute("ver").value(), "3.0");
  EXPECT_STREQ(camera.attribute("tlp").value(), "256 bytes");
  EXPECT_STREQ(camera.attribute("tlp_max").value(), "512 bytes");
  EXPECT_STREQ(camera.attribute("device").value(), "ZK-1200-X");
  EXPECT_STREQ(camera.attribute("sn").value(), kvreporttest::kPcieSerial);
  EXPECT_STREQ(camera.attribute("loc_path").value(), kvreporttest::kPcieLocation);
  EXPECT_STREQ(camera.attribute("warning").value(), "low-width,low-speed");
  EXPECT_EQ(controller().GetIssueCount(), 0u);
}

// The three listed items have three different states, none of them free, so being in use decides
// and not one particular state. They appear in slot order: 0, 40, 63.
TEST_F(DiagReportTest, CamerasListEveryItemInUseWithItsData) {
  kvCam* first = controller().GetCameraByID(0);
  first->SetParamValue("model name", "ZK-1200-X");
  first->SetParamValue("serial number", "SN-A");
  first->SetParamValue("firmware CPU", "4.1.2");
  // Marks this one parameter as verified. The table below expects "1" for it and "0" for the two
  // others.
  first->SetParamVerified("firmware CPU", true);
  first->SetState(kvCam::kStateDiagnosedIssue);
  first->AddFlashFile("camera.cfg", 1024);
  first->AddFlashFile("defects.bin", 77);
  first->AddOperationLogLine("update started");
  first->AddOperationLogLine("update done");
  // A removed camera leaves a free slot; a placeholder sits far beyond the
  // enumerated count.
  controller().GetCameraByID(1)->SetParamValue("serial number", "GONE");
  kvCam* placeholder = controller().GetCameraByID(40);
  placeholder->SetParamValue("serial number", "-");
  placeholder->SetState(kvCam::kStateBootLoader);
  controller().GetCameraByID(63)->SetState(kvCam::kStateRead);  // no parameters at all

  const pugi::xml_node cameras = SaveAndLoad().child("cameras");
  ASSERT_EQ(ChildNames(cameras), (std::vector<std::string>{"camera", "camera", "camera"}));
  const pugi::xml_node camera = cameras.first_child();

  // Three parameters give four param elements, because the flash file list is written as one more
  // param. That one has the name "ffs_file_list" and ffs_file children in place of a value.
  ASSERT_EQ(ChildNames(camera),
            (std::vector<std::string>{"param", "param", "param", "param", "fw_oper_log"}));
  struct Param {
    const char* name;
    const char* value;
    const char* verified;
  };
  const Param params[] = {
      {"model name", "ZK-1200-X", "0"}, {"serial number", "SN-A", "0"}, {"firmware CPU", "4.1.2", "1"}};
  pugi::xml_node param = camera.child("param");
  for (const Param& expected : params) {
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(ChildNames(param), (std::vector<std::string>{"name", "value", "is_verified"}));
    EXPECT_STREQ(param.child_value("name"), expected.name);
    EXPECT_STREQ(param.child_value("value"), expected.value);
    EXPECT_STREQ(param.child_value("is_verified"), expected.verified);
    // After the three rows this stands on the fourth param, the flash file list, and the checks
    // after the loop rely on that.
    param = param.next_sibling("param");
  }
  EXPECT_EQ(ChildNames(param), (std::vector<std::string>{"name", "ffs_file", "ffs_file"}));
  EXPECT_STREQ(param.child_value("name"), "ffs_file_list");
  const pugi::xml_node file = param.child("ffs_file");
  EXPECT_EQ(ChildNames(file), (std::vector<std::string>{"file_name", "file_size_bytes"}));
  EXPECT_STREQ(file.child_value("file_name"), "camera.cfg");
  EXPECT_STREQ(file.child_value("file_size_bytes"), "1024");
  EXPECT_STREQ(file.next_sibling().child_value("file_name"), "defects.bin");
  EXPECT_STREQ(file.next_sibling().child_value("file_size_bytes"), "77");
  const pugi::xml_node log = camera.child("fw_oper_log");
  EXPECT_EQ(ChildNames(log), (std::vector<std::string>{"fw_oper_line", "fw_oper_line"}));
  EXPECT_STREQ(log.first_child().child_value(), "update started");
  EXPECT_STREQ(log.last_child().child_value(), "update done");

  const pugi::xml_node second = camera.next_sibling();
  EXPECT_STREQ(second.child("param").child_value("value"), "-");
  // Slot 40 has no log lines, so the log element is left out and not written empty.
  EXPECT_FALSE(second.child("fw_oper_log"));
  // Slot 63 has no parameters, files or log lines, yet it is in use and so still gets a camera
  // element, an empty one.
  EXPECT_FALSE(second.next_sibling().first_child());
}

TEST_F(DiagReportTest, IssuesCarryTheirFieldsAndCause) {
  testing::internal::CaptureStdout();
  // The serial has 20 characters, of which the report is expected to hold the first 18, ending in
  // R.
  controller().ReportIssue(2304, 2, "ABCDEFGHIJKLMNOPQRST", "bandwidth",
                           "Minimum required is 300 MByte/s");
  // There is no cause text for this id, so its issue has no cause element.
  controller().ReportIssue(9999, 3, "SN-B", "", "");
  controller().ReportInternalIssue(2052, 3, "SN-B", "", "/dev/bus/usb/002/003");
  testing::internal::GetCapturedStdout();

  const pugi::xml_node issues = SaveAndLoad().child("issues");
  ASSERT_EQ(ChildNames(issues), (std::vector<std::string>{"issue", "issue", "issue"}));
  struct Expected {
    const char* status;
    const char* id;
    const char* sn;
    const char* param_handle;
    const char* is_internal;
    const char* details;
    const char* cause;  // null: none
  };
  const Expected expected[] = {
      {"2", "2304", "ABCDEFGHIJKLMNOPQR", "bandwidth", "0", "Minimum required is 300 MByte/s",
       "Camera data transfer speed is lower than expected."},
      {"3", "9999", "SN-B", "", "0", "", nullptr},
      {"3", "2052", "SN-B", "", "1", "/dev/bus/usb/002/003",
       "HWinfo browser cannot find the device using instance id."},
  };
  pugi::xml_node issue = issues.first_child();
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    std::vector<std::string> names = {"status", "id",          "sn",     "param_handle",
                                      "is_internal", "details"};
    // Elements such as param_handle and details are written even when their text is empty, whereas
    // a cause that does not exist is left out altogether.
    if (e.cause != nullptr) names.emplace_back("cause");
    EXPECT_EQ(ChildNames(issue), names);
    EXPECT_STREQ(issue.child_value("status"), e.status);
    EXPECT_STREQ(issue.child_value("id"), e.id);
    EXPECT_STREQ(issue.child_value("sn"), e.sn);
    EXPECT_STREQ(issue.child_value("param_handle"), e.param_handle);
    EXPECT_STREQ(issue.child_value("is_internal"), e.is_internal);
    EXPECT_STREQ(issue.child_value("details"), e.details);
    if (e.cause != nullptr) {
      EXPECT_STREQ(issue.child_value("cause"), e.cause);
    }
    issue = issue.next_sibling();
  }
}

TEST_F(DiagReportTest, HwarchHoldsACopyOfTheDescription) {
  const pugi::xml_node hwarch = SaveAndLoad().child("hwarch");
  EXPECT_EQ(ChildNames(hwarch), std::vector<std::string>{"list"});
  pugi::xml_document fixture;
  ASSERT_TRUE(fixture.load_file(hw_arch_.c_str()));
  // Same nodes in the same order with the same texts and attributes.
  const pugi::xpath_node_set copied = hwarch.select_nodes(".//node");
  const pugi::xpath_node_set original = fixture.select_nodes("//node");
  // The loop below pairs the nodes by position, so the counts have to agree before indexing into
  // both sets.
  ASSERT_EQ(copied.size(), original.size());
  for (size_t i = 0; i < copied.size(); ++i) {
    const pugi::xml_node a = copied[i].node();
    const pugi::xml_node b = original[i].node();
    EXPECT_STREQ(a.attribute("id").value(), b.attribute("id").value());
    EXPECT_STREQ(a.attribute("handle").value(), b.attribute("handle").value());
    EXPECT_STREQ(a.child_value("product"), b.child_value("product"));
    // A node without this element reads as empty text on both sides, so devices without PCIe
    // figures compare equal as well.
    EXPECT_STREQ(a.child_value("pcie_lanes_cur"), b.child_value("pcie_lanes_cur"));
    EXPECT_STREQ(a.child_value("serial"), b.child_value("serial"));
  }
}

TEST_F(DiagReportTest, HwarchWithoutUsableDescription) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* text;
  };
  // A description that breaks off in the middle gives the same message as a missing one. A file
  // with just a declaration does not count as missing: the section is there, without any text.
  const Case cases[] = {
      {"missing file", nullptr, "ERROR : hw_arch.XML was not found..."},
      {"unreadable file", "<list><node>", "ERROR : hw_arch.XML was not found..."},
      {"no root element", "<?xml version=\"1.0\"?>\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a description. The first row leaves it at that, and the others write
    // their own content.
    std::remove(hw_arch_.c_str());
    if (c.content != nullptr) WriteHwArch(c.content);
    const pugi::xml_node hwarch = SaveAndLoad().child("hwarch");
    ASSERT_TRUE(hwarch);
    // Looks for element children in particular, because the error message is itself a child node
    // and would make a plain first_child() check fail.
    EXPECT_FALSE(hwarch.find_child(
        [](pugi::xml_node child) { return child.type() == pugi::node_element; }));
    EXPECT_STREQ(hwarch.child_value(), c.text);
  }
}

// Save creates no folders on the way and reports the failure through its return value.
TEST_F(DiagReportTest, SaveIntoMissingFolderFails) {
  DiagReport report(controller(), summary_);
  EXPECT_FALSE(report.Save(dir_.Path("no/such/folder/kvadm_report.xml")));
}

// A report small enough to stay in the stream until its close, on a device
// that takes nothing: the failed close fails the save.
TEST_F(DiagReportTest, SaveThatFailsAtTheCloseFails) {
  // Writing to /dev/full fails as if the disk had no space left. The device does not exist on
  // every system, so the test is skipped where it cannot be written.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  DiagReport report(controller(), summary_);
  report.cameras = false;
  report.issues = false;
  report.hwarch = false;
  report.hw_items = false;
  // Checks the premise first: the same report saves to an ordinary file and stays below 512 bytes.
  // The failure on /dev/full then comes from the device and not from the report.
  ASSERT_TRUE(report.Save(dir_.Path("small.xml")));
  ASSERT_LT(ReadFile(dir_.Path("small.xml")).size(), 512u);
  EXPECT_FALSE(report.Save("/dev/full"));
}

// Markup characters pass unchanged, because this step deals just with what XML cannot hold in any
// form. The report test below reads "&#x<oops>" back intact, so escaping is left to the writing of
// the document.
TEST(XmlSafeText, KeepsValidTextAndReplacesWhatXmlCannotHold) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Bytes that are not valid UTF-8 give one question mark per byte: the surrogate gives three, the
  // value beyond the Unicode range four. A well-formed character that is not accepted gives one
  // mark for the whole character, such as the two-byte C1 control or the three-byte U+FFFE. A lead
  // byte before ASCII costs just itself, so the "A" after it is kept.
  const Case cases[] = {
      {"plain and markup characters", "a<b>&\"c'", "a<b>&\"c'"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"two, three and four byte characters", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"control characters", "a\x01" "b\x1B" "c\x7F" "d", "a?b?c?d"},
      {"C1 control character", "a\xC2\x85" "b", "a?b"},
      {"byte 0xFF", "a\xFF" "b", "a?b"},
      {"lead byte alone", "a\xC3", "a?"},
      {"lead byte before ASCII", "\xC3" "A", "?A"},
      {"cut three-byte sequence", "\xE2\x82", "??"},
      {"lone continuation byte", "\x80" "x", "?x"},
      {"overlong form", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"non-character U+FFFE", "\xEF\xBF\xBE", "?"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlSafeText(c.input), c.expected) << c.name;
  }
  // A null pointer counts as empty text, so callers need no check of their own.
  EXPECT_EQ(XmlSafeText(nullptr), "");
}

TEST_F(DiagReportTest, ReportIsWellFormedWhateverBytesACameraReports) {
  // The description itself carries a bad serial text, a character reference
  // to a control character and a broken sequence in a product.
  std::string description = kvreporttest::FixtureText("hw_arch.xml");
  // Replaces the first match and fails when there is none. Otherwise a changed fixture could
  // quietly leave the description undamaged and the test would pass for nothing. The fatal check
  // leaves the lambda, not the test.
  const auto replace = [&description](const std::string& from, const std::string& to) {
    const size_t at = description.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    description.replace(at, from.size(), to);
  };
  replace("<serial>SNCAM0002</serial>", "<serial>SNCAM0002</serial><version>v\xFF&#x1;</version>");
  replace("<product>Test Workstation 9000 (TW9K)</product>",
          "<product>Test\xC3 Workstation\xFF</product>");
  replace("id=\"usb:0\"", "id=\"usb:0\xC3\"");
  WriteHwArch(description);
  // The reset follows the write, so that the controller works with the damaged description.
  ResetController();

  kvCam* camera = AddCamera(0, "SNCAM0002", "usb@2:1.2", kvreporttest::UsbCameraParams());
  camera->SetParamValue("model name", "ZK\xFF-\xC3-\x7F");
  // Looks like the start of a character reference and contains markup, so it comes back unchanged
  // only if the file holds it escaped.
  camera->SetParamValue("device user id", "&#x<oops>");
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape before it.
  camera->SetParamValue("weird", "a\xFF" "b\xC3");
  camera->AddFlashFile("file\x01\xFF.bin", 5);
  camera->AddOperationLogLine("line\x02\xC3\x1B end");
  BuildPath(camera);
  testing::internal::CaptureStdout();
  controller().ReportIssue(2304, 2, "SN\xFF", "bandwidth", "details\xC3\x01");
  testing::internal::GetCapturedStdout();

  const pugi::xml_node root = SaveAndLoad();
  ASSERT_TRUE(root);
  TiXmlDocument tinyxml;
  // A second parser reads the same file, because one parser may forgive what another refuses.
  EXPECT_TRUE(tinyxml.LoadFile(report_file_.c_str(), TIXML_ENCODING_UTF8)) << tinyxml.ErrorDesc();
  if (HaveXmllint()) {
    EXPECT_TRUE(XmllintAccepts(report_file_)) << ReadFile(report_file_);
  }

  const pugi::xml_node item = root.child("cameras").child("camera");
  std::vector<std::pair<std::string, std::string>> params;
  for (pugi::xml_node param : item.children("param")) {
    params.emplace_back(param.child_value("name"), param.child_value("value"));
  }
  const auto find = [&params](const std::string& name) {
    for (const auto& [key, value] : params) {
      if (key == name) return value;
    }
    // A marker of its own keeps a parameter that is missing apart from one whose value is empty.
    return std::string("<absent>");
  };
  // One mark each for the stray 0xFF, the lead byte cut off by a dash, and the delete character
  // 0x7F.
  EXPECT_EQ(find("model name"), "ZK?-?-?");
  EXPECT_EQ(find("device user id"), "&#x<oops>");
  EXPECT_EQ(find("weird"), "a?b?");
  EXPECT_STREQ(item.child("param").next_sibling("param").child_value("name"), "serial number");
  const pugi::xml_node files = item.find_child([](pugi::xml_node node) {
    return std::string(node.child_value("name")) == "ffs_file_list";
  });
  EXPECT_STREQ(files.child("ffs_file").child_value("file_name"), "file??.bin");
  // Three bad bytes give three marks: a control character, a lead byte without its continuation,
  // and another control character. The space after them is kept.
  EXPECT_STREQ(item.child("fw_oper_log").child_value("fw_oper_line"), "line??? end");
  const pugi::xml_node issue = root.child("issues").child("issue");
  EXPECT_STREQ(issue.child_value("sn"), "SN?");
  EXPECT_STREQ(issue.child_value("details"), "details??");

  const pugi::xml_node copy = root.child("hwarch").child("list");
  EXPECT_STREQ(copy.child("node").child_value("product"), "Test? Workstation?");
  // find_node searches the whole subtree, so the check does not depend on how deep the damaged
  // node lies. It covers an attribute value, while the product above covers element text.
  EXPECT_TRUE(copy.find_node([](pugi::xml_node node) {
    return std::string(node.attribute("id").value()) == "usb:0?";
  }));
  EXPECT_TRUE(copy.find_node([](pugi::xml_node node) {
    // The reference counts as the one control character it stands for, so "v", 0xFF and "&#x1;"
    // become "v" and two marks.
    return std::string(node.name()) == "version" && std::string(node.child_value()) == "v??";
  }));

  const pugi::xml_node head = root.child("hw_items").child("hw_item");
  // The damaged product text reaches the report a second time as the head's device text, and it
  // has to be cleaned there too.
  EXPECT_STREQ(head.attribute("device").value(), "Test? Workstation?");
  const pugi::xml_node own = head.find_node(
      [](pugi::xml_node node) { return std::string(node.name()) == "camera"; });
  // The model name and user id also take a second route, through the camera's path entry into
  // attributes, and must read the same as in the parameter list.
  EXPECT_STREQ(own.attribute("device").value(), "ZK?-?-?");
  EXPECT_STREQ(own.attribute("uid").value(), "&#x<oops>");
}

}  // namespace
