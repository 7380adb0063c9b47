// Hardware paths of cameras, their rating against what the camera can use,
// and the summary tree merged from them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app_dialog.h"
#include "app/hw_summary.h"
#include "tests/app/report_test_support.h"

namespace {

using kvreporttest::kBridge;
using kvreporttest::kComputer;
using kvreporttest::kController;
using kvreporttest::kController2;
using kvreporttest::kHub;
using kvreporttest::kRootHub;
using kvreporttest::Params;

// One line per node in pre-order, indented by depth: the device text of a
// device, "camera <identifier>" for a camera.
std::vector<std::string> Shape(const HardwareSummaryTree& tree) {
  std::vector<std::string> lines;
  tree.ForEachPreOrder([&lines](const HardwareSummaryTree::Node& node, int depth) {
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    line += node.info.is_camera ? std::string("camera ") + node.info.identifier
                                : std::string(node.info.device);
    lines.push_back(line);
  });
  return lines;
}

// Folds the rating flags into letters in the fixed order V, W, S. An entry low in width and speed
// reads "WS", and an unmarked one gives empty text.
std::string Marks(const nodeInfo& entry) {
  std::string marks;
  if (entry.low_version) marks += "V";
  if (entry.low_width) marks += "W";
  if (entry.low_speed) marks += "S";
  return marks;
}

// Adds nothing to ReportTest. The separate name groups these tests, while helpers such as
// AddCamera, BuildPath and ResetController come from the base.
class HardwareSummaryTest : public kvreporttest::ReportTest {};

TEST_F(HardwareSummaryTest, PathRunsFromTheRootDeviceDownToTheCameraEntry) {
  kvCam* camera = AddCamera(0, "SNCAM0001", "usb@2:1.1", kvreporttest::UsbCameraParams());
  BuildPath(camera);

  const std::vector<nodeInfo>& path = camera->InterfacePath();
  // Stops the test on a wrong count, because the checks below index up to path[4].
  ASSERT_EQ(path.size(), 5u);
  // Grouping nodes (the host bridge has neither vendor nor product) and the
  // motherboard are not part of the path.
  const char* devices[] = {kBridge, kController, kRootHub, kHub, "ZK-1200-X"};
  for (size_t i = 0; i < path.size(); ++i) {
    EXPECT_STREQ(path[i].device, devices[i]) << i;
    EXPECT_EQ(path[i].is_camera, i == 4 ? 1 : 0) << i;
    EXPECT_NE(path[i].identifier[0], '\0') << i;
  }
  // Device texts can repeat within a tree, as kRootHub does under two controllers in the merge
  // test below. The identifiers of the four devices above the camera therefore have to differ
  // pairwise.
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) EXPECT_STRNE(path[i].identifier, path[j].identifier);
  }

  // Link figures of the bridge come from its pcie_* elements.
  const nodeInfo& bridge = path[0];
  EXPECT_STREQ(bridge.version, "3.0");
  EXPECT_STREQ(bridge.width, "1x");
  EXPECT_STREQ(bridge.max_width, "4x");
  EXPECT_STREQ(bridge.speed, "8 Gb/s");
  EXPECT_STREQ(bridge.max_speed, "8 Gb/s");
  EXPECT_STREQ(bridge.payload, "256 bytes");
  EXPECT_STREQ(bridge.max_payload, "256 bytes");
  EXPECT_STREQ(bridge.user_id, "");
  EXPECT_STREQ(bridge.location_path, "");
  // A hub has no PCIe figures.
  EXPECT_STREQ(path[3].version, "");
  EXPECT_STREQ(path[3].width, "");

  // The camera's own entry comes from its parameters: a USB camera has the
  // generation of the bridge above it and no link figures.
  const nodeInfo& own = path[4];
  EXPECT_STREQ(own.identifier, "SNCAM0001");
  EXPECT_STREQ(own.user_id, "cam-SNCAM0001");
  EXPECT_STREQ(own.location_path, "usb@2:1.1");
  EXPECT_STREQ(own.version, "3.0");
  EXPECT_STREQ(own.width, "");
  EXPECT_STREQ(own.max_width, "");
  EXPECT_STREQ(own.speed, "");
  EXPECT_STREQ(own.payload, "");

  // A USB camera has no PCIe link maxima: the PCI devices above it are rated
  // on their generation alone (the controller's 2.0 under the camera's 3.0),
  // and nothing counts as unreadable.
  EXPECT_EQ(Marks(path[0]), "");
  EXPECT_EQ(Marks(path[1]), "V");
  EXPECT_EQ(Marks(path[2]), "");
  EXPECT_EQ(Marks(path[3]), "");
  EXPECT_EQ(Marks(path[4]), "");
  EXPECT_EQ(controller().GetIssueCount(), 0u);
}

TEST_F(HardwareSummaryTest, PcieCameraAndItsBridgeAreRatedAgainstTheCamerasLink) {
  kvCam* camera = AddCamera(0, kvreporttest::kPcieSerial, kvreporttest::kPcieLocation,
                            kvreporttest::PcieCameraParams());
  BuildPath(camera);

  const std::vector<nodeInfo>& path = camera->InterfacePath();
  // Nothing but the bridge lies above this camera, so path[0] is the bridge and path[1] the camera
  // itself.
  ASSERT_EQ(path.size(), 2u);
  EXPECT_STREQ(path[0].device, kBridge);
  const nodeInfo& own = path[1];
  EXPECT_EQ(own.is_camera, 1);
  EXPECT_STREQ(own.identifier, kvreporttest::kPcieSerial);
  EXPECT_STREQ(own.location_path, kvreporttest::kPcieLocation);
  EXPECT_STREQ(own.version, "3.0");
  EXPECT_STREQ(own.width, "2x");
  EXPECT_STREQ(own.max_width, "4x");
  EXPECT_STREQ(own.speed, "5 Gb/s");
  EXPECT_STREQ(own.max_speed, "8 Gb/s");
  EXPECT_STREQ(own.payload, "256 bytes");
  EXPECT_STREQ(own.max_payload, "512 bytes");

  // Against the camera's 4 lanes, 8 Gb/s and PCIe 3.0: the bridge runs one
  // lane, the camera itself 2 lanes at 5 Gb/s.
  EXPECT_EQ(Marks(path[0]), "W");
  EXPECT_EQ(Marks(own), "WS");
  EXPECT_EQ(controller().GetIssueCount(), 0u);
}

// A second build must leave five entries, not ten, so a build starts the path afresh. The location
// is empty here, which leaves the serial text as the way to find the camera. Once the serial is
// one the description does not hold, the path shrinks to the camera's own entry and keeps nothing
// of the earlier result.
TEST_F(HardwareSummaryTest, RebuildingReplacesThePath) {
  kvCam* camera = AddCamera(0, "SNCAM0001", "", kvreporttest::UsbCameraParams());
  BuildPath(camera);
  BuildPath(camera);
  EXPECT_EQ(camera->InterfacePath().size(), 5u);
  // Found through the serial text alone, then not at all.
  camera->SetParamValue("serial number", "UNKNOWN");
  BuildPath(camera);
  ASSERT_EQ(camera->InterfacePath().size(), 1u);
  EXPECT_STREQ(camera->InterfacePath()[0].identifier, "UNKNOWN");
}

// A line of Shape(): the text indented for the depth.
std::string At(int depth, const std::string& text) {
  return std::string(static_cast<size_t>(depth) * 2, ' ') + text;
}

// Each row starts from a reset controller, adds its cameras, merges their paths and compares the
// printed tree line by line. The expected lines are in pre-order, so they fix the order of
// siblings as well as the nesting.
TEST_F(HardwareSummaryTest, PathsMergeIntoOneTree) {
  struct CameraSpec {
    int slot;
    const char* serial;
    const char* location;
    // The defaults let a row name just slot, serial and location. Setting in_use to false frees
    // the item after its path was built, and setting build_path to false leaves the camera in use
    // with an empty path.
    bool in_use = true;
    bool build_path = true;
  };
  struct Case {
    const char* name;
    std::vector<CameraSpec> cameras;
    std::vector<std::string> shape;
  };
  // Equal leading parts of paths are shared. Two cameras on one hub have five entries each but
  // differ in the last one, which gives 1 head + 4 devices + 2 cameras = 7 nodes instead of 11.
  // With two controllers the paths part after the bridge, so the root hub text appears twice, once
  // below each controller.
  const Case cases[] = {
      {"one camera is a chain",
       {{0, "SNCAM0001", "usb@2:1.1"}},
       {At(0, kComputer), At(1, kBridge), At(2, kController), At(3, kRootHub), At(4, kHub),
        At(5, "camera SNCAM0001")}},
      {"two cameras on one hub, in slot order",
       {{0, "SNCAM0002", "usb@2:1.2"}, {3, "SNCAM0001", "usb@2:1.1"}},
       {At(0, kComputer), At(1, kBridge), At(2, kController), At(3, kRootHub), At(4, kHub),
        At(5, "camera SNCAM0002"), At(5, "camera SNCAM0001")}},
      {"cameras on two controllers branch at the bridge",
       {{1, "SNCAM0001", "usb@2:1.1"}, {2, "SNCAM0003", ""}},
       {At(0, kComputer), At(1, kBridge), At(2, kController), At(3, kRootHub), At(4, kHub),
        At(5, "camera SNCAM0001"), At(2, kController2), At(3, kRootHub),
        At(4, "camera SNCAM0003")}},
      {"a camera missing from the description hangs under the head",
       {{0, "NOTHERE", "usb@9:9"}, {1, "SNCAM0003", "usb@3:1"}},
       {At(0, kComputer), At(1, "camera NOTHERE"), At(1, kBridge), At(2, kController2),
        At(3, kRootHub), At(4, "camera SNCAM0003")}},
      {"free items are left out even with a path",
       {{0, "SNCAM0001", "usb@2:1.1", false}, {5, "SNCAM0003", "usb@3:1"}},
       {At(0, kComputer), At(1, kBridge), At(2, kController2), At(3, kRootHub),
        At(4, "camera SNCAM0003")}},
      {"a camera without a path adds nothing",
       {{0, "SNCAM0001", "usb@2:1.1", true, false}},
       {At(0, kComputer)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, cameras of the previous row would still be in use and would merge into
    // this tree.
    ResetController();
    for (const CameraSpec& spec : c.cameras) {
      kvCam* camera = AddCamera(spec.slot, spec.serial, spec.location);
      if (spec.build_path) BuildPath(camera);
      // The state changes after the path was built, so the item is free and still has a path. The
      // merge has to go by the state, not by whether a path exists.
      if (!spec.in_use) camera->SetState(kvCam::kStateFree);
    }
    HardwareSummaryTree tree;
    ReadHardwareSummary(controller(), tree, hw_arch_);
    EXPECT_EQ(Shape(tree), c.shape);
    // Size() counts the head too, so it equals the number of printed lines.
    EXPECT_EQ(tree.Size(), c.shape.size());
  }
}

// The top node is described as "Server", so there is no text for the head, yet a head still exists
// for the paths to hang under. The hub's device text joins the vendor without its bracketed id to
// the product: "Linux Foundation" and "Root Hub [1D6B:2]".
TEST_F(HardwareSummaryTest, HeadIsEmptyWithoutComputerNode) {
  WriteHwArch(R"(<?xml version="1.0"?>
<node id="box" class="system">
	<description>Server</description>
	<product>Not A Computer</product>
	<node id="usbhost" class="bus" handle="USB:1:1">
		<description>USB hub</description>
		<product>Root Hub [1D6B:2]</product>
		<vendor>Linux Foundation [1D6B]</vendor>
		<businfo>usb@1</businfo>
		<node id="usb" class="generic" handle="USB:1:2">
			<description>Video</description>
			<product>ZK Camera [3A5C:1]</product>
			<vendor>KAVRI [3A5C]</vendor>
			<businfo>usb@1:1</businfo>
		</node>
	</node>
</node>
)");
  // The new description is written first and the controller reset second, so that the path below
  // comes from this file and not from the fixture's usual one.
  ResetController();
  BuildPath(AddCamera(0, "SNX", "usb@1:1"));
  HardwareSummaryTree tree;
  ReadHardwareSummary(controller(), tree, hw_arch_);
  ASSERT_NE(tree.Head(), nullptr);
  EXPECT_STREQ(tree.Head()->info.device, "");
  // Without a Computer or Motherboard node the walk ends at the top node,
  // which has a product and so is part of the path.
  EXPECT_EQ(Shape(tree), (std::vector<std::string>{At(0, ""), At(1, "Not A Computer"),
                                                    At(2, "Linux Foundation Root Hub [1D6B:2]"),
                                                    At(3, "camera SNX")}));
}

TEST_F(HardwareSummaryTest, UnreadableDescriptionLeavesTheTreeEmpty) {
  BuildPath(AddCamera(0, "SNCAM0001", "usb@2:1.1"));
  HardwareSummaryTree tree;
  ReadHardwareSummary(controller(), tree, hw_arch_);
  // Proves that the description and the path are good before the failing reads: 1 head + 5 path
  // entries = 6 nodes.
  ASSERT_EQ(tree.Size(), 6u);

  const struct {
    const char* name;
    const char* content;  // null: no file
  } cases[] = {{"missing", nullptr}, {"not XML", "<node><description>Computer</node"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows use the same file name in the same folder. The "missing" row has to run first,
    // because the second row creates the file.
    const std::string file = dir_.Path("other.xml");
    if (c.content != nullptr) dir_.File("other.xml", c.content);
    HardwareSummaryTree filled;
    // Fills the tree with the good description first, so that the failing read has something to
    // clear. On a tree that was empty from the start, the two checks below would pass without
    // showing anything.
    ReadHardwareSummary(controller(), filled, hw_arch_);
    ReadHardwareSummary(controller(), filled, file);
    EXPECT_EQ(filled.Head(), nullptr);
    EXPECT_EQ(filled.Size(), 0u);
  }
}

// Works on the application's own controller instead of the fixture's. The scan is loaded from
// hw_arch_ explicitly, but ReadHardwareSummary is given no file name here and has to find the
// description by itself.
TEST_F(HardwareSummaryTest, ApplicationSummaryReadsTheWorkingFolderDescription) {
  CkvADMDlg application;
  kvCam_Controller& app_controller = application.Controller();
  ASSERT_TRUE(app_controller.HardwareScan().Load(hw_arch_));
  kvCam* camera = app_controller.GetCameraByID(4);
  camera->SetParamValue("serial number", "SNCAM0002");
  // A slot counts as free until its state is set, and the merge leaves free items out, so slot 4
  // would otherwise be missing from the tree.
  camera->SetState(kvCam::kStateRead);
  // Keeps whatever the call prints out of the test log. The captured text is dropped, not checked.
  testing::internal::CaptureStdout();
  app_controller.BuildHardwarePath(camera);
  testing::internal::GetCapturedStdout();

  ReadHardwareSummary(application);
  EXPECT_EQ(Shape(application.HardwareSummary()),
            (std::vector<std::string>{At(0, kComputer), At(1, kBridge), At(2, kController),
                                      At(3, kRootHub), At(4, kHub), At(5, "camera SNCAM0002")}));
}

TEST(HardwareSummaryTree, CopiesAreDeepAndIndependent) {
  const auto info = [](const char* device) {
    nodeInfo entry;
    std::strcpy(entry.device, device);
    return entry;
  };
  HardwareSummaryTree original;
  HardwareSummaryTree::Node* head = original.SetHead(info("head"));
  HardwareSummaryTree::Node* a = original.AppendChild(head, info("a"));
  original.AppendChild(a, info("a1"));
  original.AppendChild(a, info("a2"));
  original.AppendChild(head, info("b"));
  const std::vector<std::string> expected = {"head", "  a", "    a1", "    a2", "  b"};
  ASSERT_EQ(Shape(original), expected);

  HardwareSummaryTree copied(original);
  HardwareSummaryTree assigned;
  // Gives the target a node of its own before the assignment. The shape check below then also
  // shows that "old" was replaced and not added to.
  assigned.SetHead(info("old"));
  assigned = original;
  assigned = assigned;  // self-assignment keeps the tree
  // Emptied before the copies are looked at, so a copy that shared nodes with the original could
  // not still show the expected shape.
  original.Clear();
  EXPECT_EQ(original.Size(), 0u);

  for (const HardwareSummaryTree* tree : {&copied, &assigned}) {
    EXPECT_EQ(Shape(*tree), expected);
    // Every node's parent link points into the same tree.
    tree->ForEachPreOrder([tree](const HardwareSummaryTree::Node& node, int depth) {
      // The head is the one node without a parent. A copy that took over the original's parent
      // pointers would fail at the child check on the next line.
      EXPECT_EQ(node.parent == nullptr, depth == 0);
      for (const auto& child : node.children) EXPECT_EQ(child->parent, &node);
      if (depth == 0) {
        EXPECT_EQ(&node, tree->Head());
      }
    });
  }
  // The original is empty by now, so this copies a tree that has no head.
  HardwareSummaryTree empty_copy(original);
  EXPECT_EQ(empty_copy.Head(), nullptr);
}

TEST_F(HardwareSummaryTest, RatingComparesTheEntryWithWhatTheCameraCanUse) {
  // The camera's link maxima and generation; a null value is a parameter the
  // camera does not have.
  struct Camera {
    const char* max_width;
    const char* max_speed;
    const char* version;
  };
  constexpr Camera kPcie = {"4x", "8 Gb/s", "3.0"};
  struct Case {
    const char* name;
    const char* version;
    const char* width;
    const char* speed;
    const char* payload;
    Camera camera;
    const char* marks;
    const char* error;  // printed text of a conversion failure, null: none
  };
  // Width is judged first, then speed, then version, and a conversion failure ends the rating but
  // keeps earlier marks: width "1x" with speed "n/a" leaves "W" and never reaches the older
  // version. An entry with an empty version, width or payload gets no mark, and the unread speed
  // "fast" prints no error. Speeds are cut to whole numbers, so 2.5 against 2.9 is 2 against 2 and
  // gives no mark.
  const Case cases[] = {
      {"1x bridge under a 4x camera", "3.0", "1x", "8 Gb/s", "256 bytes", kPcie, "W", nullptr},
      {"older version, slower link", "2.0", "4x", "5 Gb/s", "128 bytes", kPcie, "VS", nullptr},
      {"link as good as the camera", "3.0", "4x", "8 Gb/s", "256 bytes", kPcie, "", nullptr},
      {"speeds compare as whole numbers", "3.0", "4x", "2.5 Gb/s", "256 bytes",
       {"4x", "2.9 Gb/s", "3.0"}, "", nullptr},
      {"empty version", "", "1x", "5 Gb/s", "256 bytes", kPcie, "", nullptr},
      {"empty width", "2.0", "", "fast", "256 bytes", kPcie, "", nullptr},
      {"empty payload", "2.0", "1x", "5 Gb/s", "", kPcie, "", nullptr},
      {"width not a number", "2.0", "wide", "5 Gb/s", "256 bytes", kPcie, "",
       "Error: Error: couldn't convert the value wide to int\n"},
      {"speed not a number keeps the width mark", "2.0", "1x", "n/a", "256 bytes", kPcie, "W",
       "Error: Error: couldn't convert the value n/a to int\n"},
      {"camera maximum not a number", "2.0", "1x", "5 Gb/s", "256 bytes",
       {"n/a", "8 Gb/s", "3.0"}, "",
       "Error: Error: the value (n/a) of parameter Maximum PCI Link Width couldn't be converted "
       "to int\n"},
      // Only the maxima the camera has are compared.
      {"USB camera behind a PCIe controller: generation only", "2.0", "1x", "5 Gb/s", "128 bytes",
       {nullptr, nullptr, "3.0"}, "V", nullptr},
      {"USB camera behind an equal controller", "3.0", "1x", "5 Gb/s", "128 bytes",
       {nullptr, nullptr, "3.0"}, "", nullptr},
      {"camera without any PCIe figure", "1.0", "1x", "2.5 Gb/s", "128 bytes",
       {nullptr, nullptr, nullptr}, "", nullptr},
      {"camera without PCI bus gen", "2.0", "1x", "5 Gb/s", "256 bytes", {"4x", "8 Gb/s", nullptr},
       "WS", nullptr},
      {"camera with a width maximum only", "2.0", "1x", "n/a", "256 bytes",
       {"4x", nullptr, nullptr}, "W", nullptr},
      {"camera maximum given empty", "2.0", "1x", "5 Gb/s", "256 bytes", {"", "", "3.0"}, "V",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetController();
    kvCam* camera = AddCamera(0, "SNRATE", "");
    // A null skips the call, so the camera really lacks the parameter. Empty text is a different
    // case, where the parameter exists without a value. The last row shows that it limits the
    // comparison in the same way.
    if (c.camera.max_width != nullptr) {
      camera->SetParamValue("Maximum PCI Link Width", c.camera.max_width);
    }
    if (c.camera.max_speed != nullptr) {
      camera->SetParamValue("Maximum PCI Link Speed", c.camera.max_speed);
    }
    if (c.camera.version != nullptr) camera->SetParamValue("PCI bus gen", c.camera.version);
    // The entry is filled by hand, so the rating is tested without a description or a path. All
    // four texts matter, payload included, since an empty one can stop the rating.
    nodeInfo entry;
    std::strcpy(entry.version, c.version);
    std::strcpy(entry.width, c.width);
    std::strcpy(entry.speed, c.speed);
    std::strcpy(entry.payload, c.payload);

    testing::internal::CaptureStdout();
    controller().RatePathElement(camera, entry);
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(Marks(entry), c.marks);
    if (c.error == nullptr) {
      EXPECT_EQ(output, "");
      EXPECT_EQ(controller().GetIssueCount(), 0u);
    } else {
      // Searched for instead of compared whole, so that other text printed around the message does
      // not matter.
      EXPECT_NE(output.find(c.error), std::string::npos) << output;
      // The first failure ends the rating, so a row with an error leaves exactly one issue. The
      // assertion also guards the access to issue 0 below.
      ASSERT_EQ(controller().GetIssueCount(), 1u);
      const IssueRecord& issue = controller().GetIssue(0);
      EXPECT_EQ(issue.id, 2056u);
      EXPECT_EQ(issue.level, 2u);
      // The issue names the camera by its serial, while parameter name and details stay empty. The
      // text that could not be converted appears in the printed message alone.
      EXPECT_STREQ(issue.serial_number, "SNRATE");
      EXPECT_STREQ(issue.parameter_name, "");
      EXPECT_STREQ(issue.details, "");
      EXPECT_EQ(issue.internal, 0);
    }
  }
}

}  // namespace
