/*
 * Collects the machine's hardware description as XML and answers questions about it. ScanToXML
 * runs lshw, asks lspci about the PCI nodes in the report, adds the payload, speed and lane values
 * as new elements and saves the result. HWInfo_Handler loads an XML file and keeps a cursor in it:
 * the searching methods start at the document or at the cursor, move the cursor when they succeed
 * and leave it where it was when they fail, and the reading methods work from its place. Cursor
 * and returned text point into the loaded document, so a new Load makes them invalid. The reason
 * of the last failed scan is kept apart, behind a mutex.
 */
#include "app/hw_info.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

#include "app/app_settings.h"
#include "platform/shell_command.h"

// sed keeps the first colon of every line of lspci's verbose output and turns
// the others into bars; awk then reads a capability label as the end of one
// record and the label's settings as the next one, and prints the settings it
// wants from DevCap/LnkCap ("Supported:") and DevCtl/LnkSta ("Status:").
const char kLspciPipeline[] =
    "|sed 's/:/|/g; s/|/:/;'|awk '\n"
    "BEGIN { RS=\":[ \\n\\t]*\"; FS=\"(,|\\n)[ \\n\\t]*\"; }\n"
    "function find_field(name, result) { getline; for(i=1;i<=NF;i++) if($i~name) result=result "
    "\"\\t\" $i; return result; }\n"
    "/DevCap$/ { supp=supp find_field(\"MaxPayload\"); }\n"
    "/DevCtl$/ { curr=curr find_field(\"MaxPayload\"); }\n"
    "/LnkCap$/ { supp=supp find_field(\"Speed|Width\"); }\n"
    "/LnkSta$/ { curr=curr find_field(\"Speed|Width\"); }\n"
    "END { print \"Supported:\" supp; print \"Status:\" curr; }\n"
    "\t\t\t'";
const size_t kLspciPipelineLength = sizeof(kLspciPipeline) - 1;
// Any edit of the pipeline text has to change this number too, or the build stops.
static_assert(sizeof(kLspciPipeline) - 1 == 454, "the lspci pipeline is 454 characters");

namespace {

constexpr char kLshwCommand[] = "lshw -xml -numeric -sanitize";
constexpr char kLspciCommand[] = "lspci -vv -s ";
constexpr char kPciBusPrefix[] = "pci@";
constexpr char kPciNodesQuery[] = "//node[starts-with(businfo, 'pci@')]";
constexpr char kValueCharacters[] = "1234567890.";

[[nodiscard]] bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when text has the shape of pattern, where 'h' stands for one
// hexadecimal digit and every other character for itself.
[[nodiscard]] bool MatchesShape(const std::string& text, const char* pattern) {
  // Equal lengths allow the loop to use one index for both texts.
  if (text.size() != std::strlen(pattern)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'h' ? !IsHexDigit(text[i]) : text[i] != pattern[i]) return false;
  }
  return true;
}

// Inserts <name>text</name> directly after node's "businfo" child (at the
// end when the node has none).
void InsertAfterBusinfo(pugi::xml_node node, const std::string& name, const std::string& text) {
  // Because each addition goes directly behind "businfo", elements added later stand before the
  // earlier ones; pcie_version, which is added last, ends up first.
  const pugi::xml_node businfo = node.child("businfo");
  pugi::xml_node added =
      businfo ? node.insert_child_after(name.c_str(), businfo) : node.append_child(name.c_str());
  added.text().set(text.c_str());
}

// The PCIe generation of a supported link speed; nullptr when unknown.
const char* PcieVersionOfSpeed(const std::string& speed) {
  // The speeds are compared as whole texts in the form AddLspciField writes, so "5 Gb/s" is found
  // while "5.0 Gb/s" would not be.
  static const struct {
    const char* speed;
    const char* version;
  } kVersions[] = {
      {"2.5 Gb/s", "1.0"},
      {"5 Gb/s", "2.0"},
      {"8 Gb/s", "3.0"},
      {"16 Gb/s", "4.0"},
  };
  for (const auto& entry : kVersions) {
    if (speed == entry.speed) return entry.version;
  }
  return nullptr;
}

// Merges the lspci answer for one PCI node into it.
void MergeLspciOutput(pugi::xml_node node, const std::string& output) {
  const std::function<bool(const std::string&)> unknown_field = [](const std::string& field) {
    std::printf("WARNING: unknown lspci output field: %s\n", field.c_str());
    return true;
  };
  const std::function<bool(const std::string&)> unknown_record = [](const std::string& record) {
    std::printf("WARNING: unknown lspci output record: %s\n", record.c_str());
    return true;
  };
  // The outer call works on lines and supplies the suffix, the inner one on the tab-separated
  // fields of a line and supplies element name and unit. A "Speed " field in the "Supported:" line
  // thus becomes the element pcie_speed_max.
  SplitAndDispatch(
      output, "\n", LspciRecordMap(),
      [&](const std::string& suffix, const std::string& fields) {
        SplitAndDispatch(
            fields, "\t", LspciFieldMap(),
            [&](const std::pair<std::string, std::string>& element, const std::string& value) {
              HWInfo_Handler::AddLspciField(node, suffix, element.first, element.second, value);
            },
            unknown_field);
      },
      unknown_record);

  // A node for which lspci gave no supported speed has no such element; it gets no version and no
  // warning.
  const std::string speed_max = node.child_value("pcie_speed_max");
  if (speed_max.empty()) return;
  if (const char* version = PcieVersionOfSpeed(speed_max)) {
    InsertAfterBusinfo(node, "pcie_version", version);
  } else {
    std::printf("WARNING: unknown lspci speed: %s\n", speed_max.c_str());
  }
}

// Collects what pugixml writes into a string.
class StringWriter : public pugi::xml_writer {
 public:
  // pugixml may deliver the document in several pieces, hence the appending.
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
  std::string text;
};

// The text of node's first child element; empty when there is none.
const char* FirstChildElementText(pugi::xml_node node) {
  // Only the first element counts: if it has no text, the answer is empty even when later elements
  // have some.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child.child_value();
  }
  return "";
}

// A decimal number of digits only (leading zeros allowed) into *value.
[[nodiscard]] bool ParseDecimal(const std::string& text, unsigned long* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that is not a digit, so the comparison with end is
  // what rejects "12a". A sign or a number too large for the type fails through the error code;
  // "004" gives 4.
  const auto result = std::from_chars(text.data(), end, *value);
  return result.ec == std::errc() && result.ptr == end;
}

// Visits the descendants of root in document order (parents before
// children) until visit answers true; answers the node it stopped at.
pugi::xml_node FindDescendant(pugi::xml_node root,
                              const std::function<bool(pugi::xml_node)>& visit) {
  pugi::xml_node node = root.first_child();
  // Goes down to the first child where there is one, otherwise climbs until a node has a next
  // sibling. The root itself is neither visited nor left through its own siblings.
  while (node) {
    if (visit(node)) return node;
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    // The climb came back to the root, so no node is left to visit.
    if (!node || node == root) break;
    node = node.next_sibling();
  }
  return pugi::xml_node();
}

}  // namespace

// Accepts an address with the domain, such as "0000:03:00.0", or without it, such as "03:00.0".
bool IsPciAddress(const std::string& text) {
  return MatchesShape(text, "hhhh:hh:hh.h") || MatchesShape(text, "hh:hh.h");
}

// The suffix tells the value in use from the highest one the device supports.
const LspciRecordMapType& LspciRecordMap() {
  static const LspciRecordMapType map = {
      {"Status:", "_cur"},
      {"Supported:", "_max"},
  };
  return map;
}

// The keys reach up to the number itself, including the space or the "x", so that the value starts
// with a digit: "Width x4" leaves "4" and is stored as "4x" under pcie_lanes plus the suffix.
const LspciFieldMapType& LspciFieldMap() {
  static const LspciFieldMapType map = {
      {"MaxPayload ", {"pcie_payload", " bytes"}},
      {"Speed ", {"pcie_speed", " Gb/s"}},
      {"Width x", {"pcie_lanes", "x"}},
  };
  return map;
}

namespace {

std::mutex& ScanFailureMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ScanFailureText() {
  static std::string text;
  return text;
}

void SetScanFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(ScanFailureMutex());
  ScanFailureText() = text;
}

}  // namespace

// Answers a copy made under the lock, so a scan in another thread cannot change the text while the
// caller reads it. It is empty before the first scan and after a successful one.
std::string LastScanFailure() {
  std::lock_guard<std::mutex> lock(ScanFailureMutex());
  return ScanFailureText();
}

bool ScanToXML(const std::string& file_name) {
  std::string command_run;
  // The exit status only goes into the failure text; whether the scan continues depends on the
  // output.
  const ShellResult lshw = RunShellCommandWithStatus(kLshwCommand, &command_run);
  const std::string& report = lshw.output;
  const std::string status = "(exit status " + std::to_string(lshw.exit_status) + ")";
  if (report.empty()) {
    std::printf("ERROR: failed to run lshw!\n");
    SetScanFailure("\"" + command_run + "\" gave no output " + status);
    return false;
  }
  pugi::xml_document document;
  if (!document.load_buffer(report.data(), report.size(), pugi::parse_default)) {
    std::printf("ERROR: failed to load lshw report!\n");
    SetScanFailure("\"" + command_run + "\" gave no readable XML " + status);
    return false;
  }

  // The set is taken once, before any node gets new children.
  const pugi::xpath_node_set pci_nodes = document.select_nodes(kPciNodesQuery);
  for (const pugi::xpath_node& found : pci_nodes) {
    const pugi::xml_node node = found.node();
    const std::string businfo = node.child_value("businfo");
    // Turns "pci@0000:03:00.0" into the "0000:03:00.0" that lspci takes as its slot.
    const std::string address = businfo.compare(0, sizeof(kPciBusPrefix) - 1, kPciBusPrefix) == 0
                                    ? businfo.substr(sizeof(kPciBusPrefix) - 1)
                                    : businfo;
    // Only text in the shape of an address gets into the shell command below; another node is
    // passed over and the scan goes on with the next.
    if (!IsPciAddress(address)) {
      std::printf("WARNING: skipping PCI node with unexpected bus address: %s\n", address.c_str());
      continue;
    }
    const std::string output =
        RunShellCommand(kLspciCommand + ShellQuote(address) + kLspciPipeline);
    // awk's END block prints both labels even when lspci reports nothing, so empty output means
    // that the pipeline itself did not work. The remaining nodes would fare no better; the report
    // is still saved with what it has so far.
    if (output.empty()) {
      std::printf("WARNING: failed to run lspci!\n");
      break;
    }
    MergeLspciOutput(node, output);
  }

  StringWriter writer;
  document.save(writer, "\t", pugi::format_default);
  if (!WriteWorkingFile(file_name, writer.text)) {
    std::printf("ERROR: failed to save lshw report!\n");
    SetScanFailure("the scan file " + file_name + " could not be written");
    return false;
  }
  // Removes the reason left by an earlier failed scan.
  SetScanFailure(std::string());
  return true;
}

HWInfo_Handler::HWInfo_Handler() = default;
HWInfo_Handler::~HWInfo_Handler() = default;

bool HWInfo_Handler::Load(const std::string& file_name) {
  // The cursor points into the old tree, which load_file destroys, so it is let go before loading.
  cursor_ = pugi::xml_node();
  if (!document_.load_file(file_name.c_str(), pugi::parse_default)) {
    // The earlier document is gone with the failed load: nothing is loaded.
    document_.reset();
    loaded_ = false;
    return false;
  }
  loaded_ = true;
  cursor_ = document_;
  return true;
}

bool HWInfo_Handler::ResetCursor() {
  cursor_ = document_;
  return static_cast<bool>(cursor_);
}

// Evaluates the expression relative to the cursor. The buffer is emptied before anything can fail,
// and a longer result is cut to size - 1 bytes: with a size of 4, "PCIe" arrives as "PCI" and the
// answer is still true. An empty result answers false, just like an invalid expression.
bool HWInfo_Handler::GetXPathString(const char* expression, char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  if (expression == nullptr || !cursor_) return false;
  std::string result;
  try {
    const pugi::xpath_query query(expression);
    result = query.evaluate_string(pugi::xpath_node(cursor_));
  } catch (const pugi::xpath_exception&) {
    return false;
  }
  const size_t length = result.size() < size - 1 ? result.size() : size - 1;
  std::memcpy(buffer, result.data(), length);
  buffer[length] = '\0';
  return !result.empty();
}

// The pointer refers to text inside the document and must not be used after the next Load or after
// the handler is gone.
const char* HWInfo_Handler::GetDescription() const {
  if (!cursor_) return nullptr;
  const char* text = FirstChildElementText(cursor_);
  return *text != '\0' ? text : nullptr;
}

// Requires at least 11 bytes, enough for the ten digits of the largest 32-bit int and the
// terminator.
bool HWInfo_Handler::GetNodeId(char* buffer, size_t size) const {
  if (!cursor_ || buffer == nullptr || size <= 10) return false;
  // The node's position in document order: the document itself is 0.
  int position = 0;
  if (cursor_ != document_) {
    // Nodes of every type are counted, text included: in <a><b/></a> the element a is 1 and b is
    // 2. The number therefore holds only as long as the document stays the same.
    int counted = 0;
    const pugi::xml_node found = FindDescendant(document_, [&](pugi::xml_node node) {
      ++counted;
      return node == cursor_;
    });
    if (!found) return false;
    position = counted;
  }
  std::snprintf(buffer, size, "%d", position);
  return true;
}

// The parent of the top element is the document itself; from there the call answers false.
bool HWInfo_Handler::GoParent() {
  const pugi::xml_node parent = cursor_.parent();
  if (!parent) return false;
  cursor_ = parent;
  return true;
}

// The search starts at the beginning of the document, not at the cursor, so repeating a call finds
// the same node again. Elements have no value in pugixml, which means that a search by value
// normally ends on a text node. An empty pattern without exact matches the first node.
bool HWInfo_Handler::FindNode(const char* pattern, bool exact, bool by_value) {
  if (pattern == nullptr) return false;
  const pugi::xml_node found = FindDescendant(document_, [&](pugi::xml_node node) {
    const char* text = by_value ? node.value() : node.name();
    return exact ? std::strcmp(text, pattern) == 0 : std::strstr(text, pattern) != nullptr;
  });
  if (!found) return false;
  cursor_ = found;
  return true;
}

bool HWInfo_Handler::FindByText(const char* text) {
  if (text == nullptr) return false;
  const pugi::xml_node found = FindDescendant(document_, [&](pugi::xml_node node) {
    return (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
           std::strcmp(node.value(), text) == 0;
  });
  if (!found) return false;
  // Climbs from the text to the nearest enclosing "node" element. Only the first matching text is
  // tried: if it lies outside such an element, the search fails even when the text occurs again
  // later.
  for (pugi::xml_node node = found.parent(); node; node = node.parent()) {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), "node") == 0) {
      cursor_ = node;
      return true;
    }
  }
  return false;
}

bool HWInfo_Handler::FindByInstancePath(const char* path) {
  static const std::string kUsbDevicePrefix = "/dev/bus/usb/";
  if (path == nullptr || *path == '\0') return false;
  const std::string text = path;
  if (text.compare(0, kUsbDevicePrefix.size(), kUsbDevicePrefix) != 0) {
    std::printf("ERROR: finding device with the following path isn't implemented yet: %s\n", path);
    return false;
  }
  const std::string numbers = text.substr(kUsbDevicePrefix.size());
  const size_t slash = numbers.find('/');
  if (slash == std::string::npos) return false;
  unsigned long bus = 0;
  unsigned long device = 0;
  // Converting to numbers drops the leading zeros: "/dev/bus/usb/001/004" gives bus 1 and device
  // 4, and so the handle "USB:1:4". Anything but digits on either side, a further slash included,
  // is refused.
  if (!ParseDecimal(numbers.substr(0, slash), &bus) ||
      !ParseDecimal(numbers.substr(slash + 1), &device)) {
    return false;
  }
  const std::string handle = "USB:" + std::to_string(bus) + ":" + std::to_string(device);
  pugi::xpath_variable_set variables;
  // The handle is bound as a variable, so the expression needs no quoting of its value.
  variables.set("handle", handle.c_str());
  const pugi::xpath_query query("//node[@handle=$handle]", &variables);
  const pugi::xpath_node found = document_.select_node(query);
  if (!found.node()) return false;
  cursor_ = found.node();
  return true;
}

bool HWInfo_Handler::FindAncestor(const char* pattern) {
  if (pattern == nullptr || !cursor_) return false;
  // Starts at the parent, so the cursor's own node is not considered, and the nearest ancestor
  // whose first element contains the pattern wins.
  for (pugi::xml_node node = cursor_.parent(); node; node = node.parent()) {
    if (std::strstr(FirstChildElementText(node), pattern) != nullptr) {
      cursor_ = node;
      return true;
    }
  }
  return false;
}

void HWInfo_Handler::AddLspciField(pugi::xml_node node, const std::string& suffix,
                                   const std::string& element_name, const std::string& unit,
                                   const std::string& value) {
  // Keeps the leading digits and dots and replaces what follows by the unit: "2.5GT/s" becomes
  // "2.5" and is stored as "2.5 Gb/s". A value made up of such characters alone is kept whole, and
  // one that starts with another character leaves only the unit.
  const std::string number = value.substr(0, value.find_first_not_of(kValueCharacters));
  InsertAfterBusinfo(node, element_name + suffix, number + unit);
}
