// The host's hardware description: lshw's device tree with the PCIe link
// figures of every PCI device added from lspci, saved as "hw_arch.xml", and
// a cursor-based reader over that file.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include <pugixml.hpp>

// The awk pipeline appended to "lspci -vv -s <address>": two lines,
// "Supported:" and "Status:", each followed by tab-separated MaxPayload,
// Speed and Width fields.
extern const char kLspciPipeline[];
extern const size_t kLspciPipelineLength;  // 454

// A PCI address as lspci takes it: [domain:]bus:device.function in
// hexadecimal ("0000:03:00.0", "03:00.0").
[[nodiscard]] bool IsPciAddress(const std::string& text);

// Runs lshw, merges lspci's link figures into every PCI node and saves the
// result (one tab per level, XML declaration) as a working file. Answers
// true when the file was saved.
[[nodiscard]] bool ScanToXML(const std::string& file_name);

// Why the last ScanToXML call saved no file, for the console: the command
// line as run and its exit status, or the file that could not be written.
// Empty after a call that saved its file, and before any call.
std::string LastScanFailure();

// Prefix maps of the lspci output: record prefix -> element suffix, and
// field prefix -> (element name, unit). Searched in ascending key order.
using LspciRecordMapType = std::map<std::string, std::string>;
using LspciFieldMapType = std::map<std::string, std::pair<std::string, std::string>>;
const LspciRecordMapType& LspciRecordMap();
const LspciFieldMapType& LspciFieldMap();

// Splits text at separator; for each non-empty piece the first key of map
// (in key order) the piece begins with is removed and handler(value, rest)
// runs. A piece without key goes to unrecognised (when given); when that
// answers false the splitting stops. Value is taken from the map alone, so
// the handlers may be lambdas.
template <typename Value>
void SplitAndDispatch(
    const std::string& text, const std::string& separator, const std::map<std::string, Value>& map,
    const std::function<void(const std::type_identity_t<Value>&, const std::string&)>& handler,
    const std::function<bool(const std::string&)>& unrecognised) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = separator.empty() ? std::string::npos : text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end == text.size() ? end : end + separator.size();
    if (piece.empty()) continue;
    bool matched = false;
    for (const auto& [key, value] : map) {
      if (piece.compare(0, key.size(), key) == 0) {
        if (handler) handler(value, piece.substr(key.size()));
        matched = true;
        break;
      }
    }
    if (!matched && unrecognised && !unrecognised(piece)) return;
  }
}

class HWInfo_Handler {
 public:
  HWInfo_Handler();
  ~HWInfo_Handler();
  HWInfo_Handler(const HWInfo_Handler&) = delete;
  HWInfo_Handler& operator=(const HWInfo_Handler&) = delete;

  // Replaces the document with the file's; on success loaded, cursor on the
  // document node. On failure the old document is dropped all the same and
  // there is no cursor, but the loaded flag stays as it was.
  [[nodiscard]] bool Load(const std::string& file_name);
  [[nodiscard]] bool IsLoaded() const { return loaded_; }
  [[nodiscard]] bool ResetCursor();
  // XPath 1.0 expression evaluated as a string with the cursor as context;
  // copied cut to size - 1 and terminated; true when not empty.
  [[nodiscard]] bool GetXPathString(const char* expression, char* buffer, size_t size) const;
  // Text of the cursor node's first child element (lshw's description).
  const char* GetDescription() const;
  // A decimal number stable and distinct per node of the loaded document;
  // false without cursor or when size <= 10.
  [[nodiscard]] bool GetNodeId(char* buffer, size_t size) const;
  [[nodiscard]] bool GoParent();
  [[nodiscard]] bool FindNode(const char* pattern, bool exact, bool by_value);
  [[nodiscard]] bool FindByText(const char* text);
  [[nodiscard]] bool FindByInstancePath(const char* path);
  [[nodiscard]] bool FindAncestor(const char* pattern);
  [[nodiscard]] bool IsBehindUsbController() { return FindAncestor("USB controller"); }
  [[nodiscard]] bool IsBehindPciBridge() { return FindAncestor("PCI bridge"); }
  [[nodiscard]] bool IsBehindHostController() { return FindAncestor("Host Controller"); }
  [[nodiscard]] bool IsBehindUsbHub() { return FindAncestor("USB hub") || FindAncestor("Host Controller"); }

  // Inserts element name + suffix holding the value's leading digits and
  // dots followed by unit, directly after node's "businfo" child.
  static void AddLspciField(pugi::xml_node node, const std::string& suffix,
                            const std::string& element_name, const std::string& unit,
                            const std::string& value);

  // The cursor (empty when none); for callers that need the node itself.
  pugi::xml_node Cursor() const { return cursor_; }
  const pugi::xml_document& Document() const { return document_; }

 private:
  bool loaded_ = false;
  pugi::xml_document document_;
  pugi::xml_node cursor_;
};
