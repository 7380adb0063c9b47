/*
 * Converts between arrays of binary records and XML sections, driven by an item table that gives
 * each field's tag, type and offset. SetItemStructure must come before either direction. For
 * reading, OpenForParsing places the browser's cursor, then ParseStructureItems finds a section
 * and fills one array slot per matching child. For writing, open elements wait on a stack and are
 * linked into their parent, or into the document, when closed; GenCloseFile then outputs the
 * document and empties it. Both directions share the item table and the value type codes, so what
 * one writes the other can read.
 */
#include "XML/parse/browser/XMLWorker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/text_convert.h"

namespace {

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// Reading and writing both size text fields here, so they agree on the array's bounds. The result
// is at least 1, which lets callers subtract 1 for the terminator.
[[nodiscard]] size_t TextCapacity(const XMLWorkerItem& item) {
  return item.text_size != 0 ? item.text_size : XMLWorker::kValueBufferSize;
}

// Leading decimal integer as "%d" reads it (blanks, sign, digits).
[[nodiscard]] bool ReadDecimal(const char* text, long long* value, bool* in_range) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would be taken for a
  // new one.
  errno = 0;
  long long parsed = std::strtoll(text, &end, 10);
  // No digits were read. An overflowing number still answers true, with in_range false, so each
  // caller decides what that means.
  if (end == text) return false;
  *in_range = errno != ERANGE;
  *value = parsed;
  return true;
}

// "0x" followed by hexadecimal digits; the value must fit in T.
template <typename T>
[[nodiscard]] bool ReadHex(const char* text, T* value) {
  // An empty text stops at the first test, before text[1] is read. "0X1f" is refused.
  if (text[0] != '0' || text[1] != 'x') return false;
  const char* begin = text + 2;
  T parsed = 0;
  std::from_chars_result result = std::from_chars(begin, begin + std::strlen(begin), parsed, 16);
  // For a 32-bit T, "0x100000000" is out of range and fails here. Characters after the digits are
  // ignored, so "0x1f z" gives 31.
  if (result.ec != std::errc()) return false;
  *value = parsed;
  return true;
}

// Leading decimal floating-point number, independent of the locale.
[[nodiscard]] bool ReadDouble(const char* text, double* value) {
  while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text))) ++text;
  // from_chars does not take a leading '+', so one is skipped. The guard keeps "+-5" from being
  // read as -5.
  if (text[0] == '+' && text[1] != '-' && text[1] != '+') ++text;
  double parsed = 0;
  std::from_chars_result result = std::from_chars(text, text + std::strlen(text), parsed);
  if (result.ec != std::errc()) return false;
  *value = parsed;
  return true;
}

template <typename T>
void Store(unsigned char* field, T value) {
  // Copying bytes works at any table offset, aligned or not. T fixes how many bytes are written,
  // so it must match the field's width.
  std::memcpy(field, &value, sizeof(value));
}

template <typename T>
T Load(const unsigned char* field) {
  T value;
  std::memcpy(&value, field, sizeof(value));
  return value;
}

}  // namespace

XMLWorker::XMLWorker() = default;

XMLWorker::~XMLWorker() {
  // Elements still being built are not in the document: free them top down.
  for (int32_t i = depth_ - 1; i >= 0; --i) stack_[i].reset();
}

void XMLWorker::SetItemStructure(const char* struct_name, const XMLWorkerItem* items,
                                 uint64_t item_size) {
  // All checks come before the assignments, so a refused call leaves the earlier record type in
  // force.
  if (items == nullptr) Fail("XMLWorker::SetItemStructure - working_structure is null");
  if (struct_name == nullptr || struct_name[0] == '\0') {
    Fail("XMLWorker::SetItemStructure - struct_name is empty or null");
  }
  if (item_size == 0) Fail("XMLWorker::SetItemStructure - item_size is zero");
  struct_name_ = struct_name;
  items_ = items;
  item_size_ = item_size;
}

void XMLWorker::OpenForParsing() {
  if (use_memory) {
    // A negative size becomes 0, as the cast alone would turn it into a huge byte count.
    browser_.OpenFromMemory(memory_buffer, memory_size > 0 ? static_cast<size_t>(memory_size) : 0);
  } else {
    browser_.OpenXMLFile(file_name.c_str());
  }
  // Going to the document always succeeds. A document without an element
  // leaves the cursor on the document, which no section lookup matches.
  (void)browser_.GoRoot();
  (void)browser_.GoChild();
}

// Without use_last the search starts at the cursor's own node and goes forward, leaving the cursor
// on the match or on the last sibling. With use_last it restarts at the top of the document and
// takes the last match, which suits a file that GenCloseFile has appended sections to. Elements
// without children do not count as sections.
bool XMLWorker::FindSection(const char* section_name, bool use_last) {
  auto is_section = [&]() {
    const char* name = browser_.GetNodeName();
    return name != nullptr && std::strcmp(name, section_name) == 0;
  };
  if (!use_last) {
    while (!is_section()) {
      if (!browser_.GoNext()) return false;
    }
    return true;
  }
  // Going to the document always succeeds; the child move is checked.
  (void)browser_.GoRoot();
  if (!browser_.GoChild()) return false;
  int total = 0;
  do {
    if (is_section()) ++total;
  } while (browser_.GoNext());
  // Needed before the second walk, which has no other exit and would loop forever with no match to
  // reach.
  if (total == 0) return false;
  // The same moves succeeded above on the same document, and the walk stops
  // at the last of the sections it has counted, before the last sibling.
  (void)browser_.GoRoot();
  (void)browser_.GoChild();
  for (int seen = 0;;) {
    if (is_section() && ++seen == total) return true;
    (void)browser_.GoNext();
  }
}

int XMLWorker::ParseStructureItems(const char* section_name, void* records, int max_count,
                                   bool use_last) {
  if (section_name == nullptr || !FindSection(section_name, use_last)) return 0;
  // Saves the section's place, so the cursor is back on it after the records are read or a throw
  // passes through.
  browser_.PushNode();
  int count = 0;
  try {
    // FindSection only finds a node that has a first child (a node without
    // one has no name for it), so the move succeeds.
    (void)browser_.GoChild();
    auto* out = static_cast<unsigned char*>(records);
    while (count < max_count) {
      const char* name = browser_.GetNodeName();
      // A node without children, such as a text node or an empty element, ends the reading here.
      if (name == nullptr) break;
      if (name == struct_name_) {
        // It answers true or throws, and a throw is passed on below.
        (void)ParseStructureRecord(out + static_cast<uint64_t>(count) * item_size_);
        // Only matching elements use up a slot, so the records lie without gaps from index 0.
        ++count;
      }
      if (!browser_.GoNext()) break;
    }
  } catch (...) {
    browser_.PopNode();
    throw;
  }
  browser_.PopNode();
  return count;
}

// Expects the cursor on the record's element and leaves it there. Fields whose element is missing
// keep their bytes, so values the caller puts in the record beforehand serve as defaults.
bool XMLWorker::ParseStructureRecord(void* record) {
  if (items_ == nullptr) Fail("XMLWorker::ParseStructureRecord - current_item_structure is null");
  if (record == nullptr) Fail("XMLWorker::ParseStructureRecord - record is null");
  auto* base = static_cast<unsigned char*>(record);
  for (int i = 0;; ++i) {
    const XMLWorkerItem& item = items_[i];
    if (item.type == XMLW_END) return true;
    // The end marker is tested first, so a table of 999 items with its marker at index 999 is
    // accepted.
    if (i >= kMaxItems) Fail("XMLWorker::ParseStructureRecord - Error: max items reached");

    // Values are cut at 199 characters here, whatever the field's own size.
    char text[kValueBufferSize];
    if (!browser_.GetNodeDataByXPath(item.tag, item.tag, text, sizeof(text))) {
      if (item.warn_if_missing) {
        std::printf("XMLWorker::ParseStructureRecord Warning: item with tag %s not found in file %s\n",
                    item.tag ? item.tag : "(null)", file_name.c_str());
      }
      continue;
    }

    unsigned char* field = base + item.offset;
    switch (item.type) {
      case XMLW_INT32: {
        long long value = 0;
        bool in_range = false;
        // Text that is no number or does not fit, such as 3000000000, leaves the field as it was;
        // it is not cut to the nearest limit as in GetNodeDataInt.
        if (ReadDecimal(text, &value, &in_range) && in_range &&
            value >= std::numeric_limits<int32_t>::min() &&
            value <= std::numeric_limits<int32_t>::max()) {
          Store(field, static_cast<int32_t>(value));
        }
        break;
      }
      case XMLW_HEX32: {
        uint32_t value = 0;
        if (ReadHex(text, &value)) Store(field, value);
        break;
      }
      case XMLW_HEX64: {
        uint64_t value = 0;
        if (ReadHex(text, &value)) Store(field, value);
        break;
      }
      case XMLW_FLOAT: {
        float value = 0;
        if (StringToFloat(text, &value)) Store(field, value);
        break;
      }
      case XMLW_DOUBLE: {
        double value = 0;
        if (ReadDouble(text, &value)) Store(field, value);
        break;
      }
      case XMLW_TEXT: {
        size_t length = std::strlen(text);
        size_t capacity = TextCapacity(item);
        // With text_size 8, "abcdefghij" is stored as "abcdefg" and the terminator. Array bytes
        // after the terminator are not touched.
        if (length > capacity - 1) length = capacity - 1;
        std::memcpy(field, text, length);
        field[length] = '\0';
        break;
      }
      case XMLW_BOOL8: {
        long long value = 0;
        bool in_range = false;
        bool matched = ReadDecimal(text, &value, &in_range);
        // Unlike the other number types this stores in every case: "abc" or an empty element gives
        // 0, "-1" gives 1. A number too large for long long also gives 1, so in_range is not
        // consulted.
        Store(field, static_cast<uint8_t>(matched && value != 0 ? 1 : 0));
        break;
      }
      default:
        Fail("XMLWorker::ParseStructureRecord - Error: unknown item type");
    }
  }
}

// Sets only the flag that IsOpen reports; no file is touched before GenCloseFile.
void XMLWorker::GenOpenFile() { open_ = true; }

std::unique_ptr<TiXmlElement> XMLWorker::NewElement(const char* name) const {
  if (name == nullptr || name[0] == '\0') {
    Fail("XMLWorker::GenOpenElement - element name is empty or null");
  }
  return std::make_unique<TiXmlElement>(name);
}

// The element is owned by the parameter, so it is freed if the full stack makes this throw.
void XMLWorker::StackElementPush(std::unique_ptr<TiXmlElement> element) {
  if (depth_ >= kMaxElementDepth) Fail("XMLWorker::StackElementPush - Error: Stack is full");
  stack_[depth_++] = std::move(element);
}

void XMLWorker::StackElementPop() {
  if (depth_ <= 0) Fail("XMLWorker::StackElementPop - Error: Stack is empty");
  // TinyXML links raw pointers, so ownership is released here and passes to the parent or the
  // document.
  TiXmlElement* element = stack_[--depth_].release();
  // LinkEndChild takes ownership.
  if (depth_ > 0) {
    stack_[depth_ - 1]->LinkEndChild(element);
  } else {
    document_.LinkEndChild(element);
  }
}

void XMLWorker::GenOpenElement(const char* name) { StackElementPush(NewElement(name)); }

void XMLWorker::GenCloseElement() { StackElementPop(); }

// Push and pop attach the element to whichever one is open, or to the document if none is. This
// takes a free stack level for a moment, so it throws when 20 elements are already open.
void XMLWorker::GenAddTextElement(const char* name, const char* text) {
  std::unique_ptr<TiXmlElement> element = NewElement(name);
  element->LinkEndChild(new TiXmlText(text != nullptr ? text : ""));
  StackElementPush(std::move(element));
  StackElementPop();
}

void XMLWorker::GenAddIntElement(const char* name, int32_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%d", value);
  GenAddTextElement(name, text);
}

// Needs two free stack levels, one for the record and one for its fields in turn; a record inside
// a section thus reaches at least depth 3.
void XMLWorker::GenAddStructuredItem(const void* record) {
  if (items_ == nullptr) Fail("XMLWorker::GenAddStructuredItem - current_item_structure is null");
  if (record == nullptr) Fail("XMLWorker::GenAddStructuredItem - record is null");
  const auto* base = static_cast<const unsigned char*>(record);
  GenOpenElement(struct_name_.c_str());
  for (int i = 0;; ++i) {
    const XMLWorkerItem& item = items_[i];
    if (item.type == XMLW_END) {
      GenCloseElement();
      return;
    }
    if (i >= kMaxItems) Fail("XMLWorker::GenAddStructuredItem - Error: max items reached");

    const unsigned char* field = base + item.offset;
    // Zero-filled because the text case copies characters without a terminator.
    char text[kValueBufferSize] = {};
    switch (item.type) {
      case XMLW_INT32:
        std::snprintf(text, sizeof(text), "%d", Load<int32_t>(field));
        break;
      case XMLW_HEX32:
        // 255 becomes "0xff", with the lower-case prefix that ReadHex requires.
        std::snprintf(text, sizeof(text), "0x%x", Load<uint32_t>(field));
        break;
      case XMLW_HEX64:
        std::snprintf(text, sizeof(text), "0x%llx",
                      static_cast<unsigned long long>(Load<uint64_t>(field)));
        break;
      case XMLW_FLOAT:
        // "%g" text of any float or double fits the value buffer many times over.
        (void)DoubleToString(text, sizeof(text), static_cast<double>(Load<float>(field)));
        break;
      case XMLW_DOUBLE:
        (void)DoubleToString(text, sizeof(text), Load<double>(field));
        break;
      case XMLW_TEXT: {
        size_t limit = TextCapacity(item) - 1;
        // A text_size of 300 allows 299 characters, but the local buffer holds only 199 and the
        // terminator.
        if (limit > sizeof(text) - 1) limit = sizeof(text) - 1;
        const char* source = reinterpret_cast<const char*>(field);
        // strnlen stops at the limit, so an array filled to the end without a terminator is not
        // read past its size.
        std::memcpy(text, source, strnlen(source, limit));
        break;
      }
      case XMLW_BOOL8:
        std::snprintf(text, sizeof(text), "%d", static_cast<int>(Load<uint8_t>(field)));
        break;
      default:
        Fail("XMLWorker::GenAddStructuredItem - Error: unknown item type");
    }
    GenAddTextElement(item.tag, text);
  }
}

// Records are item_size_ bytes apart, so SetItemStructure must match the array. A count of 0
// writes an empty section, which FindSection later passes over.
void XMLWorker::GenAddStructuredItems(const char* section_name, const void* records, int count) {
  GenOpenElement(section_name);
  const auto* base = static_cast<const unsigned char*>(records);
  for (int i = 0; i < count; ++i) {
    GenAddStructuredItem(base + static_cast<uint64_t>(i) * item_size_);
  }
  GenCloseElement();
}

bool XMLWorker::AppendDocument() {
  // Mode "a" creates a missing file and otherwise adds after the old content, so the file can come
  // to hold several top-level elements.
  FILE* file = std::fopen(file_name.c_str(), "a");
  if (file == nullptr) return false;
  bool written = document_.SaveFile(file);
  // Buffered text may reach the file only on closing, so a failure here counts as a failed write.
  if (std::fclose(file) != 0) written = false;
  return written;
}

bool XMLWorker::ReplaceWithDocument() {
  // The document goes to a new file beside the target, which replaces the
  // target only once it is written whole: a failed write leaves the old
  // file as it was.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = file_name + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
    // O_EXCL makes the call fail if the name exists, so no other file is overwritten. The next
    // attempt number is then tried, as in "out.xml.tmp1234_0" and "out.xml.tmp1234_1"; other
    // errors give up at once.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Once this succeeds the stream owns fd and fclose closes it; only the failure branch closes it
  // by hand.
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  // The order matters: fflush hands the stdio buffer to the system, and only then can fsync force
  // it to disk. The rename below must not come before that.
  bool written = document_.SaveFile(file) && std::fflush(file) == 0 && ::fsync(fd) == 0;
  if (std::fclose(file) != 0) written = false;
  if (written && std::rename(temporary.c_str(), file_name.c_str()) != 0) written = false;
  // After a successful rename the temporary name is gone, so only a failed run has something to
  // remove.
  if (!written) ::unlink(temporary.c_str());
  return written;
}

// Elements still open on the stack are not yet in the document and would not be written, so close
// them first. On failure this throws before the document is cleared, so the same content can be
// output again.
void XMLWorker::GenCloseFile(bool pretty) {
  if (use_memory) {
    if (memory_buffer == nullptr) Fail("XMLWorker::GenCloseFile target buffer is not defined");
    if (memory_size <= 0) Fail("XMLWorker::GenCloseFile target buffer has zero size");
    TiXmlPrinter printer;
    printer.SetIndent(pretty ? "\t" : "");
    printer.SetLineBreak(pretty ? "\n" : "");
    document_.Accept(&printer);
    size_t length = printer.Size();
    // The text may fill the buffer exactly: 100 bytes fit a memory_size of 100. No terminator is
    // added, so readers must go by written_length.
    if (length > static_cast<size_t>(memory_size)) {
      // Refused rather than cut: a cut text is not a readable document.
      Fail("XMLWorker::GenCloseFile target buffer is too small (" + std::to_string(length) +
           " bytes needed, " + std::to_string(memory_size) + " available)");
    }
    std::memcpy(memory_buffer, printer.CStr(), length);
    written_length = static_cast<int32_t>(length);
  } else {
    const bool written = append ? AppendDocument() : ReplaceWithDocument();
    if (!written) {
      Fail("XMLWorker::GenCloseFile - Error: write or append to file (" + file_name + ") failed");
    }
  }
  open_ = false;
  document_.Clear();
}
