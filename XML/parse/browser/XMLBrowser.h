// Read-only XML access with a cursor.
//
// XMLBrowser loads a document from a file or a memory buffer and walks it with
// a cursor: go to a child, step along siblings until an element of a given
// name, remember places on a small stack and read the text of named child
// elements as text or numbers. Errors are thrown as std::runtime_error whose
// what() text belongs to the exception.
//
// Texts handed out as pointers point into the loaded document and stay valid
// until the next open or the destruction of the browser.
#pragma once

#include <cstddef>
#include <cstdint>

#include <pugixml.hpp>

class XMLBrowser {
 public:
  static constexpr int32_t kMaxStackDepth = 10;
  static constexpr size_t kFileNameSize = 200;  // 199 characters + terminator

  XMLBrowser();
  ~XMLBrowser() = default;
  XMLBrowser(const XMLBrowser&) = delete;
  XMLBrowser& operator=(const XMLBrowser&) = delete;

  // Opening. Both replace the document and throw on failure; after a failed
  // open the document is empty. Every open, failed or not, empties the cursor
  // and the node stack: place the cursor again with GoRoot.
  void OpenXMLFile(const char* path);
  void OpenFromMemory(const void* buffer, size_t size);

  // Cursor moves: true when the cursor moved; false leaves it in place (for
  // the N forms: where the first failing move stopped).
  [[nodiscard]] bool GoRoot();
  [[nodiscard]] bool GoChild();
  [[nodiscard]] bool GoNext();
  [[nodiscard]] bool GoParent();
  [[nodiscard]] bool GoChildN(int count);
  [[nodiscard]] bool GoNextN(int count);
  [[nodiscard]] bool GoParentN(int count);
  // Tests the cursor and then its following siblings for an element with
  // children named name; the cursor stops on the match or on the last node
  // tested. At most 99,999 nodes are tested.
  [[nodiscard]] bool GoNodeByName(const char* name, bool throw_if_missing);
  void PushNode();
  void PopNode();

  // Reads at the cursor.
  const char* GetCurrentNodeName() const;
  const char* GetNodeName() const;
  const char* GetNodeData() const;
  const char* GetAttribute(const char* attribute_name,
                           const char* unused = nullptr) const;

  // Reads below the cursor: xpath is evaluated with the cursor as context
  // node; the first selected node (document order) whose name equals name
  // is used. An xpath that does not compile selects nothing.
  [[nodiscard]] bool GetNodeDataByXPath(const char* name, const char* xpath, char* out,
                          size_t size) const;
  const char* GetNodeDataPtrByXPath(const char* name, const char* xpath) const;
  [[nodiscard]] int CountNodes(const char* xpath) const;
  [[nodiscard]] int32_t GetNodeDataInt(const char* name) const;
  double GetNodeDataDouble(const char* name) const;

  [[nodiscard]] static bool IsNumber(const char* text);

  [[nodiscard]] bool IsOpened() const { return opened_; }
  // Path of the last OpenXMLFile (first 199 characters), "-undef-" before.
  const char* GetFileName() const { return file_name_; }

 private:
  pugi::xml_node FindByXPath(const char* name, const char* xpath) const;
  void ResetCursor();

  bool opened_ = false;
  pugi::xml_document document_;
  pugi::xml_node cursor_;
  int32_t depth_ = 0;
  pugi::xml_node stack_[kMaxStackDepth];
  char file_name_[kFileNameSize];
};
