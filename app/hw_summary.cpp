// The hardware summary: every camera's hardware path (built during the
// diagnosis) and their merge into one tree rooted at the computer.
#include "app/hw_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "app/app_dialog.h"
#include "app/app_settings.h"
#include "app/cam_item.h"
#include "app/controller.h"
#include "app/hw_info.h"
#include "app/value_text.h"

namespace {

// Issue recorded when a link figure cannot be read as a number.
constexpr uint32_t kIssueConversion = 2056;
constexpr uint32_t kIssueConversionLevel = 2;

// Largest parameter value a camera item holds, with its terminator.
constexpr size_t kParamValueSize = 400;

// Reads a camera parameter into a record field; an absent parameter gives an
// empty field.
template <unsigned N>
void CopyParamToField(kvCam* item, const char* name, char (&field)[N]) {
  char value[kParamValueSize] = {};
  if (!item->GetParamValue(name, value, sizeof(value))) value[0] = '\0';
  value[sizeof(value) - 1] = '\0';
  CopyNodeText(field, value);
}

// Reads an XPath text relative to the cursor into a record field; absent
// elements give an empty field.
template <unsigned N>
void CopyXPathToField(const HWInfo_Handler& scan, const char* expression, char (&field)[N]) {
  if (!scan.GetXPathString(expression, field, N)) field[0] = '\0';
}

[[nodiscard]] bool SameIdentifier(const nodeInfo& a, const nodeInfo& b) {
  return std::strncmp(a.identifier, b.identifier, sizeof(a.identifier)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// HardwareSummaryTree

HardwareSummaryTree::HardwareSummaryTree(const HardwareSummaryTree& other) { *this = other; }

HardwareSummaryTree& HardwareSummaryTree::operator=(const HardwareSummaryTree& other) {
  if (this == &other) return *this;
  Clear();
  if (other.head_ == nullptr) return *this;
  Node* head = SetHead(other.head_->info);
  // Copy level by level without recursion: pairs of (source, copy).
  std::vector<std::pair<const Node*, Node*>> pending{{other.head_.get(), head}};
  while (!pending.empty()) {
    auto [source, copy] = pending.back();
    pending.pop_back();
    for (const auto& child : source->children) {
      pending.emplace_back(child.get(), AppendChild(copy, child->info));
    }
  }
  return *this;
}

void HardwareSummaryTree::Clear() {
  // Take the nodes apart one by one so that a deep tree does not recurse in
  // the destructors.
  std::vector<std::unique_ptr<Node>> pending;
  if (head_ != nullptr) pending.push_back(std::move(head_));
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node->children) pending.push_back(std::move(child));
  }
}

HardwareSummaryTree::Node* HardwareSummaryTree::SetHead(const nodeInfo& info) {
  Clear();
  head_ = std::make_unique<Node>();
  head_->info = info;
  return head_.get();
}

HardwareSummaryTree::Node* HardwareSummaryTree::AppendChild(Node* parent, const nodeInfo& info) {
  if (parent == nullptr) return nullptr;
  auto child = std::make_unique<Node>();
  child->info = info;
  child->parent = parent;
  parent->children.push_back(std::move(child));
  return parent->children.back().get();
}

void HardwareSummaryTree::ForEachPreOrder(
    const std::function<void(const Node&, int depth)>& visit) const {
  if (head_ == nullptr) return;
  std::vector<std::pair<const Node*, int>> pending{{head_.get(), 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    visit(*node, depth);
    // Pushed in reverse so that the first child comes out first.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
      pending.emplace_back(it->get(), depth + 1);
    }
  }
}

size_t HardwareSummaryTree::Size() const {
  size_t count = 0;
  ForEachPreOrder([&count](const Node&, int) { ++count; });
  return count;
}

// ---------------------------------------------------------------------------
// Hardware paths

void kvCam_Controller::BuildHardwarePath(kvCam* item) {
  std::vector<nodeInfo>& path = item->InterfacePath();
  path.clear();

  // The camera's own entry, from its parameters.
  nodeInfo camera;
  CopyParamToField(item, "device user id", camera.user_id);
  CopyParamToField(item, "model name", camera.device);
  CopyParamToField(item, "deviceLocPath", camera.location_path);
  CopyParamToField(item, "PCI bus gen", camera.version);
  CopyParamToField(item, "PCI Link Width", camera.width);
  CopyParamToField(item, "Maximum PCI Link Width", camera.max_width);
  CopyParamToField(item, "PCI Link Speed", camera.speed);
  CopyParamToField(item, "Maximum PCI Link Speed", camera.max_speed);
  CopyParamToField(item, "TLP size", camera.payload);
  CopyParamToField(item, "TLP size max.", camera.max_payload);
  CopyNodeText(camera.identifier, item->GetSerialNumber().c_str());
  RatePathElement(item, camera);
  camera.is_camera = 1;
  path.push_back(camera);

  // The devices above it, nearest first; lshw's grouping nodes (no vendor,
  // no product) are passed over.
  if (HWInfoFindDevice(item)) {
    HWInfo_Handler& scan = hardware_scan_;
    char device[4096];
    for (;;) {
      nodeInfo entry;
      if (!scan.GoParent()) break;
      device[0] = '\0';
      // A node without vendor and product leaves the text empty, as set above: such a node is passed over.
      (void)scan.GetXPathString("concat(substring-before(vendor, '['), product)", device,
                          sizeof(device));
      const char* description = scan.GetDescription();
      if (description != nullptr &&
          (std::strcmp(description, "Motherboard") == 0 || std::strcmp(description, "Computer") == 0)) {
        break;
      }
      if (device[0] == '\0') continue;
      if (!scan.GetNodeId(entry.identifier, sizeof(entry.identifier))) entry.identifier[0] = '\0';
      CopyNodeText(entry.device, device);
      CopyXPathToField(scan, "pcie_lanes_cur", entry.width);
      CopyXPathToField(scan, "pcie_lanes_max", entry.max_width);
      CopyXPathToField(scan, "pcie_speed_cur", entry.speed);
      CopyXPathToField(scan, "pcie_speed_max", entry.max_speed);
      CopyXPathToField(scan, "pcie_version", entry.version);
      CopyXPathToField(scan, "pcie_payload_cur", entry.payload);
      CopyXPathToField(scan, "pcie_payload_max", entry.max_payload);
      RatePathElement(item, entry);
      path.push_back(entry);
    }
  }

  // From the device nearest the root down to the camera.
  std::reverse(path.begin(), path.end());
}

void kvCam_Controller::RatePathElement(kvCam* item, nodeInfo& entry) {
  if (entry.version[0] == '\0' || entry.width[0] == '\0' || entry.payload[0] == '\0') return;
  // Only what the camera itself can use is compared: a USB camera has no
  // PCIe link of its own and so no link maxima (at most the generation of
  // the bridge above it), and a PCIe camera whose link could not be read
  // keeps its maxima empty.
  const auto has = [item](const char* name) { return !item->GetParamText(name).empty(); };
  try {
    if (has("Maximum PCI Link Width")) {
      const int width = ParseIntText(entry.width);
      const int camera_width = item->GetParamInt("Maximum PCI Link Width");
      entry.low_width = width < camera_width ? 1 : 0;
    }

    // Whole numbers on both sides: 2.5 Gb/s counts as 2.
    if (has("Maximum PCI Link Speed")) {
      const int speed = ParseIntText(entry.speed);
      const int camera_speed = item->GetParamInt("Maximum PCI Link Speed");
      entry.low_speed = speed < camera_speed ? 1 : 0;
    }

    if (has("PCI bus gen")) {
      const float version = ParseFloatText(entry.version);
      const float camera_version = item->GetParamFloat("PCI bus gen");
      entry.low_version = version < camera_version ? 1 : 0;
    }
  } catch (const std::exception& error) {
    std::printf("Error: %s\n", error.what());
    // An issue the full list (50) has no room for is lost; the path element is rated without it.
    (void)ReportIssue(kIssueConversion, kIssueConversionLevel, item->GetSerialNumber().c_str(), "", "");
  }
}

// ---------------------------------------------------------------------------
// Summary tree

void ReadHardwareSummary(const kvCam_Controller& controller, HardwareSummaryTree& tree,
                         const std::string& hw_arch_file) {
  tree.Clear();

  HWInfo_Handler scan;
  if (!scan.Load(hw_arch_file)) return;

  nodeInfo head;
  char computer[512] = {};
  if (!scan.GetXPathString("//node[description='Computer']/product", computer, sizeof(computer))) {
    computer[0] = '\0';
  }
  CopyNodeText(head.device, computer);
  HardwareSummaryTree::Node* root = tree.SetHead(head);

  for (int index = 0; index < kvCam_Controller::kMaxCameras; ++index) {
    const kvCam* item = controller.GetCameraByID(index);
    if (item == nullptr || !item->IsUsed()) continue;
    HardwareSummaryTree::Node* current = root;
    bool appending = false;
    for (const nodeInfo& entry : item->InterfacePath()) {
      if (!appending) {
        auto found = std::find_if(current->children.begin(), current->children.end(),
                                  [&entry](const std::unique_ptr<HardwareSummaryTree::Node>& child) {
                                    return SameIdentifier(child->info, entry);
                                  });
        if (found != current->children.end()) {
          current = found->get();
          continue;
        }
        appending = true;
      }
      current = tree.AppendChild(current, entry);
    }
  }
}

void ReadHardwareSummary(CkvADMDlg& application) {
  ReadHardwareSummary(application.Controller(), application.HardwareSummary(),
                      Settings().HwArchFile());
}
