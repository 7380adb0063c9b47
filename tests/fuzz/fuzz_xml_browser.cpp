// XMLBrowser over a document in memory: the cursor walked through the whole
// tree with names, texts and attributes read, and the XPath lookups.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "XML/parse/browser/XMLBrowser.h"

namespace {

constexpr int kMaxNodes = 4096;

void Walk(XMLBrowser& browser, int depth, int* visited) {
  do {
    if (++*visited > kMaxNodes) return;
    browser.GetCurrentNodeName();
    browser.GetNodeName();
    browser.GetNodeData();
    browser.GetAttribute("id");
    if (depth < 64 && browser.GoChild()) {
      Walk(browser, depth + 1, visited);
      browser.GoParent();
    }
  } while (browser.GoNext());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XMLBrowser browser;
  try {
    browser.OpenFromMemory(data, size);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    browser.GoRoot();
    int visited = 0;
    Walk(browser, 0, &visited);
    browser.GoRoot();
    browser.PushNode();
    browser.GoNodeByName("name", false);
    browser.PopNode();
    char out[64];
    browser.GetNodeDataByXPath("name", "//name", out, sizeof(out));
    browser.CountNodes("//*");
    browser.GetNodeDataInt("id");
    browser.GetNodeDataDouble("value");
  } catch (const std::exception&) {
  }
  return 0;
}
