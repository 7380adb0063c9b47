/*
 * Walks a pugixml document with one cursor that moves only when the node it would go to exists.
 * Opening first empties the cursor and the node stack and then loads, so GoRoot must follow each
 * open before the other moves or reads can find anything. The XPath readers start from the cursor
 * but leave it in place; they go through FindByXPath, and the number readers build on the text
 * copy it makes possible. Failed opens, stack misuse and non-numeric text are thrown through one
 * common message format.
 */
#include "XML/parse/browser/XMLBrowser.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// The error frame names this source as the update library builds it, with
// the line number of each failure site.
constexpr const char* kErrorSource =
    "../../Libs/firmware/update/fw_update_lib//../../update/fw_update_lib//"
    "../../../XML/parse/browser/xml_browser";
constexpr int kLineOpenFile = 22;
constexpr int kLineOpenMemory = 34;
constexpr int kLineDataInt = 73;
constexpr int kLineDataDouble = 113;
constexpr int kLinePush = 309;
constexpr int kLinePop = 318;

constexpr int kMaxNameSteps = 100000;
constexpr size_t kNumberBufferSize = 100;

// Popping an empty stack, for example, gives "XML_Browser_ERR: Parameter node is not pushed() ",
// then the source name and " (318)". The brackets stay even when there is no detail.
[[noreturn]] void ThrowFramed(const char* message, const char* detail, int line) {
  std::string text = "XML_Browser_ERR: ";
  text += message;
  text += '(';
  text += detail ? detail : "";
  text += ") ";
  text += kErrorSource;
  text += " (";
  text += std::to_string(line);
  text += ')';
  throw std::runtime_error(text);
}

}  // namespace

XMLBrowser::XMLBrowser() {
  std::snprintf(file_name_, sizeof(file_name_), "%s", "-undef-");
}

// Runs before the load, because pugixml nodes are plain handles that do not keep their document
// alive.
void XMLBrowser::ResetCursor() {
  // Handles into the previous document die with it.
  cursor_ = pugi::xml_node();
  for (auto& entry : stack_) entry = pugi::xml_node();
  depth_ = 0;
}

void XMLBrowser::OpenXMLFile(const char* path) {
  ResetCursor();
  if (path == nullptr) {
    document_.reset();
    ThrowFramed("OpenXMLFile file not found or wrong structure.", "", kLineOpenFile);
  }
  // Stored before the load, so GetFileName also names a file that failed to open. The copy is cut
  // at 199 characters, while the load uses the full path.
  std::snprintf(file_name_, sizeof(file_name_), "%s", path);
  pugi::xml_parse_result result = document_.load_file(path);
  if (!result) {
    // A parse error can leave a partly built tree behind; the reset drops it.
    document_.reset();
    ThrowFramed("OpenXMLFile file not found or wrong structure.", path, kLineOpenFile);
  }
  opened_ = true;
}

void XMLBrowser::OpenFromMemory(const void* buffer, size_t size) {
  ResetCursor();
  pugi::xml_parse_result result;
  // load_buffer parses a copy of its own, so the caller may free or reuse the buffer afterwards.
  if (buffer != nullptr) result = document_.load_buffer(buffer, size);
  if (buffer == nullptr || !result) {
    document_.reset();
    ThrowFramed("XMLBrowser::OpenFromMemory failed", "", kLineOpenMemory);
  }
  opened_ = true;
}

bool XMLBrowser::GoRoot() {
  // This is the document node above the root element; one GoChild leads from here to the first
  // top-level node.
  cursor_ = document_;
  return true;
}

bool XMLBrowser::GoChild() {
  pugi::xml_node next = cursor_.first_child();
  if (!next) return false;
  cursor_ = next;
  return true;
}

bool XMLBrowser::GoNext() {
  pugi::xml_node next = cursor_.next_sibling();
  if (!next) return false;
  cursor_ = next;
  return true;
}

// From a top-level element this reaches the document node, which has no parent, so the next call
// answers false.
bool XMLBrowser::GoParent() {
  pugi::xml_node next = cursor_.parent();
  if (!next) return false;
  cursor_ = next;
  return true;
}

// GoChildN(3) with only two levels below moves down two and answers false. A count of zero or less
// answers true without moving.
bool XMLBrowser::GoChildN(int count) {
  for (int i = 0; i < count; ++i) {
    if (!GoChild()) return false;
  }
  return true;
}

bool XMLBrowser::GoNextN(int count) {
  for (int i = 0; i < count; ++i) {
    if (!GoNext()) return false;
  }
  return true;
}

bool XMLBrowser::GoParentN(int count) {
  for (int i = 0; i < count; ++i) {
    if (!GoParent()) return false;
  }
  return true;
}

// The search only goes forward and includes the cursor's own node, so repeating it on a match
// stays there. With siblings a, b, c and the cursor on b, a search for a ends on c. A null name
// matches nothing.
bool XMLBrowser::GoNodeByName(const char* name, bool throw_if_missing) {
  int steps = kMaxNameSteps;
  while (--steps > 0) {
    const char* current = GetNodeName();
    if (current != nullptr && name != nullptr && std::strcmp(current, name) == 0) {
      return true;
    }
    if (!GoNext()) break;
  }
  // Zero is reached only by using up the limit, since a missing sibling breaks out with at least 1
  // left. This throws even when throw_if_missing is false.
  if (steps == 0) {
    throw std::runtime_error("XMLBrowser::GoNodeByName - error: maximum retries reached.");
  }
  if (!throw_if_missing) return false;
  throw std::runtime_error(std::string("XMLBrowser::GoNodeByName error: node not found: ") +
                           (name ? name : "(null)"));
}

void XMLBrowser::PushNode() {
  if (depth_ >= kMaxStackDepth) {
    ThrowFramed("Max number of parameters pushed", "", kLinePush);
  }
  stack_[depth_++] = cursor_;
}

void XMLBrowser::PopNode() {
  if (depth_ <= 0) {
    ThrowFramed("Parameter node is not pushed", "", kLinePop);
  }
  // Entries come back last in, first out. Opening a document sets the depth to 0, so a push does
  // not carry over to the next document.
  cursor_ = stack_[--depth_];
}

const char* XMLBrowser::GetCurrentNodeName() const {
  if (!cursor_) return nullptr;
  return cursor_.name();
}

// Unlike GetCurrentNodeName, this needs a child: <a>5</a> gives "a", but <a/> and text nodes give
// null. GoNodeByName therefore passes over empty elements.
const char* XMLBrowser::GetNodeName() const {
  if (!cursor_ || !cursor_.first_child()) return nullptr;
  return cursor_.name();
}

// For <a>5</a> this is "5". If the first child is itself an element, the result is an empty text,
// not null.
const char* XMLBrowser::GetNodeData() const {
  pugi::xml_node child = cursor_.first_child();
  if (!child) return nullptr;
  return child.value();
}

const char* XMLBrowser::GetAttribute(const char* attribute_name, const char* /*unused*/) const {
  if (!cursor_ || attribute_name == nullptr) return nullptr;
  pugi::xml_attribute attribute = cursor_.attribute(attribute_name);
  if (!attribute) return nullptr;
  return attribute.value();
}

pugi::xml_node XMLBrowser::FindByXPath(const char* name, const char* xpath) const {
  if (name == nullptr || xpath == nullptr || !cursor_) return pugi::xml_node();
  pugi::xpath_node_set selected;
  try {
    selected = cursor_.select_nodes(xpath);
  } catch (const pugi::xpath_exception&) {
    return pugi::xml_node();
  }
  // pugixml does not promise document order for a selected set, and the loop below takes the first
  // match.
  selected.sort();
  for (const pugi::xpath_node& entry : selected) {
    // An xpath may select attributes too; those have no node here and are skipped.
    pugi::xml_node node = entry.node();
    if (node && std::strcmp(node.name(), name) == 0) return node;
  }
  return pugi::xml_node();
}

// True means that the element exists, even if it is empty or no buffer is given. An empty element
// yields an empty text.
bool XMLBrowser::GetNodeDataByXPath(const char* name, const char* xpath, char* out,
                                    size_t size) const {
  pugi::xml_node node = FindByXPath(name, xpath);
  if (!node) return false;
  if (out != nullptr && size > 0) {
    const char* text = node.first_child().value();
    size_t length = std::strlen(text);
    // With size 4, "12345" becomes "123" and the terminator. The size check above keeps size - 1
    // from wrapping.
    if (length > size - 1) length = size - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
  }
  return true;
}

const char* XMLBrowser::GetNodeDataPtrByXPath(const char* name, const char* xpath) const {
  pugi::xml_node node = FindByXPath(name, xpath);
  if (!node) return nullptr;
  return node.first_child().value();
}

// The one string serves as both path and element name, so "item" counts the item children of the
// cursor.
int XMLBrowser::CountNodes(const char* xpath) const {
  if (xpath == nullptr || !cursor_) return 0;
  pugi::xpath_node_set selected;
  try {
    selected = cursor_.select_nodes(xpath);
  } catch (const pugi::xpath_exception&) {
    return 0;
  }
  int count = 0;
  for (const pugi::xpath_node& entry : selected) {
    if (entry.node() && std::strcmp(entry.node().name(), xpath) == 0) ++count;
  }
  return count;
}

// A missing element gives 0, while text with other characters, even a blank or '+', throws. "12.9"
// gives 12 and "1,234" gives 1, because conversion stops at the first character that is not a
// digit.
int32_t XMLBrowser::GetNodeDataInt(const char* name) const {
  char text[kNumberBufferSize];
  if (!GetNodeDataByXPath(name, name, text, sizeof(text))) return 0;
  if (!IsNumber(text)) {
    ThrowFramed("XMLBrowser::GetNodeDataInt ERROR: Node data is not a number", "", kLineDataInt);
  }
  // The text holds only digits, '-', ',' and '.': convert the leading
  // integer, saturating at the ends of the 32-bit range.
  const char* end = text + std::strlen(text);
  int64_t value = 0;
  std::from_chars_result result = std::from_chars(text, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    return text[0] == '-' ? std::numeric_limits<int32_t>::min()
                          : std::numeric_limits<int32_t>::max();
  }
  // Text such as "" or "-" passes IsNumber but has no integer to convert.
  if (result.ec != std::errc()) return 0;
  // 3000000000 fits in 64 bits and is cut here to 2147483647.
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Missing elements and text without a leading number give 0. "3,5" gives 3, as the comma ends the
// number; "1e5" throws, since IsNumber refuses the letter.
double XMLBrowser::GetNodeDataDouble(const char* name) const {
  char text[kNumberBufferSize];
  if (!GetNodeDataByXPath(name, name, text, sizeof(text))) return 0;
  if (!IsNumber(text)) {
    ThrowFramed("XMLBrowser::GetNodeDataDouble ERROR: Node data is not a number", "",
                kLineDataDouble);
  }
  // Locale-independent: the decimal point is always '.'.
  double value = 0;
  std::from_chars_result result =
      std::from_chars(text, text + std::strlen(text), value, std::chars_format::fixed);
  if (result.ec != std::errc()) return 0;
  return value;
}

// Checks the characters, not their arrangement: "" and "1-2" pass, and the callers leave the rest
// to from_chars.
bool XMLBrowser::IsNumber(const char* text) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || *p == '-' || *p == ',' || *p == '.')) return false;
  }
  return true;
}
