// The hardware summary: one tree from the computer down through bridges,
// controllers and hubs to every camera, merged from the cameras' hardware
// paths.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/node_info.h"

class kvCam_Controller;
class CkvADMDlg;

class HardwareSummaryTree {
 public:
  struct Node {
    nodeInfo info;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
  };

  HardwareSummaryTree() = default;
  HardwareSummaryTree(const HardwareSummaryTree& other);
  HardwareSummaryTree& operator=(const HardwareSummaryTree& other);

  void Clear();
  // Replaces the whole tree by a head node.
  Node* SetHead(const nodeInfo& info);
  Node* Head() const { return head_.get(); }
  // Appends info as the last child of parent.
  Node* AppendChild(Node* parent, const nodeInfo& info);
  // Pre-order walk: parent before children, children in order; depth 0 is
  // the head.
  void ForEachPreOrder(const std::function<void(const Node&, int depth)>& visit) const;
  [[nodiscard]] size_t Size() const;

 private:
  std::unique_ptr<Node> head_;
};

// Rebuilds tree from the hardware description file and the hardware paths
// of the controller's cameras in use. A file that does not load leaves the
// tree empty.
void ReadHardwareSummary(const kvCam_Controller& controller, HardwareSummaryTree& tree,
                         const std::string& hw_arch_file);
// The same for the application object (its controller and summary, the
// working folder's "hw_arch.xml").
void ReadHardwareSummary(CkvADMDlg& application);
