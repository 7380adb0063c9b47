// Arrays of fixed-size binary records to and from XML.
//
// A caller describes its record type once with an item table (element name,
// value type and byte offset of each field, ended by an item of type 0), then
// reads every record of a section from an XML document into an array, or
// writes an array as a section of a new document. Reading goes through
// XMLBrowser; writing builds a TinyXML document and saves it to a file,
// appends it to a file or prints it into a memory buffer.
//
// Errors are thrown as std::runtime_error whose what() text belongs to the
// exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tinyxml.h>

#include "XML/parse/browser/XMLBrowser.h"

// Value types of an item: the field in the record and its text form.
enum XMLWorkerItemType : int32_t {
  XMLW_END = 0,      // ends the item table
  XMLW_INT32 = 1,    // int32_t, "%d"
  XMLW_HEX32 = 2,    // uint32_t, "0x%x" (the text must begin with 0x)
  XMLW_HEX64 = 3,    // uint64_t, "0x%llx"
  XMLW_FLOAT = 4,    // float, 6 significant digits
  XMLW_DOUBLE = 5,   // double, 6 significant digits
  XMLW_TEXT = 6,     // char array, see text_size
  XMLW_BOOL8 = 7,    // one byte, "%d"; read as 1 when the number is not 0
};

struct XMLWorkerItem {
  const char* tag;       // element name of the field
  int32_t type;          // XMLWorkerItemType
  uint64_t offset;       // byte offset of the field in the record
  bool warn_if_missing;  // print a warning when the element is absent
  // Text fields only: size of the character array in bytes. 0 means the
  // standard 200 bytes (up to 199 characters and the terminator).
  size_t text_size = 0;
};

class XMLWorker {
 public:
  static constexpr int kMaxItems = 999;
  static constexpr int kMaxElementDepth = 20;
  static constexpr size_t kValueBufferSize = 200;

  XMLWorker();
  ~XMLWorker();
  XMLWorker(const XMLWorker&) = delete;
  XMLWorker& operator=(const XMLWorker&) = delete;

  // Record type: element name of one record, the item table (kept by
  // pointer; it must outlive its use) and the record stride in the array.
  void SetItemStructure(const char* struct_name, const XMLWorkerItem* items, uint64_t item_size);

  // Reading. OpenForParsing opens memory_buffer (with use_memory) or
  // file_name and puts the cursor on the root element.
  void OpenForParsing();
  [[nodiscard]] int ParseStructureItems(const char* section_name, void* records, int max_count, bool use_last);
  [[nodiscard]] bool ParseStructureRecord(void* record);

  // Writing. Elements enter the document when they are closed.
  void GenOpenFile();
  void GenOpenElement(const char* name);
  void GenCloseElement();
  void GenAddTextElement(const char* name, const char* text);
  void GenAddIntElement(const char* name, int32_t value);
  void GenAddStructuredItem(const void* record);
  void GenAddStructuredItems(const char* section_name, const void* records, int count);
  // Writes the document to memory_buffer (use_memory) or to file_name
  // (overwriting, or appending with append), then starts an empty document.
  // pretty: one tab per level and line ends; memory output only.
  void GenCloseFile(bool pretty);

  [[nodiscard]] bool IsOpen() const { return open_; }

  // Set by the caller.
  std::string file_name;            // file read, saved to or appended to
  bool append = false;              // file output appends
  bool use_memory = false;          // read from / print into memory_buffer
  char* memory_buffer = nullptr;
  int32_t memory_size = 0;          // bytes in memory_buffer
  // Set by GenCloseFile for memory output: the printed length (no terminator).
  int32_t written_length = 0;

 private:
  void StackElementPush(std::unique_ptr<TiXmlElement> element);
  void StackElementPop();
  std::unique_ptr<TiXmlElement> NewElement(const char* name) const;
  [[nodiscard]] bool FindSection(const char* section_name, bool use_last);
  [[nodiscard]] bool AppendDocument();
  [[nodiscard]] bool ReplaceWithDocument();

  std::string struct_name_;
  const XMLWorkerItem* items_ = nullptr;
  uint64_t item_size_ = 0;
  XMLBrowser browser_;
  int32_t depth_ = 0;
  std::unique_ptr<TiXmlElement> stack_[kMaxElementDepth];
  TiXmlDocument document_;
  bool open_ = false;
};
