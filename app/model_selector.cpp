#include "app/model_selector.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "XML/parse/browser/XMLBrowser.h"
#include "app/app_settings.h"
#include "app/controller.h"
#include "app/prod_data_access.h"

namespace {

constexpr const char* kProductFileName = "fw_info.xml";
constexpr const char* kSneSuffix = "9999000";
constexpr const char* kCodePrefix = "999";
// Characters of a "CameraCode" value that the code leaves out.
constexpr size_t kCodeSkippedCharacters = 2;
// A typed line shorter than this, its line end included, is ignored.
constexpr size_t kMinimumLineLength = 10;
// Position of the product's feature list among its children, and of a
// category's feature list among the category's children.
constexpr int kProductFeaturesPosition = 4;
constexpr int kCategoryFeaturesPosition = 2;

std::string ChildText(const XMLBrowser& browser, const char* name) {
  char text[ModelSelector::kTextSize] = {};
  // A product without the child gives the empty text.
  (void)browser.GetNodeDataByXPath(name, name, text, sizeof(text));
  return text;
}

void CopyOut(const std::string& text, char* buffer) {
  if (buffer == nullptr) return;
  const size_t length = text.size() < ModelSelector::kTextSize - 1 ? text.size() : ModelSelector::kTextSize - 1;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// The "val" text inside the value element of the feature at the cursor.
std::string ValueListText(XMLBrowser& browser) {
  std::string text;
  browser.PushNode();
  if (browser.GoChild() && browser.GoNodeByName("value", false)) {
    text = ChildText(browser, "val");
  }
  browser.PopNode();
  return text;
}

// Walks the children of the feature at the cursor to its "value" element and
// answers the text of that element's first child element; false when a child
// without content comes first or there is no such element.
[[nodiscard]] bool SneValueText(XMLBrowser& browser, std::string* text) {
  bool found = false;
  browser.PushNode();
  if (browser.GoChild()) {
    for (;;) {
      const char* name = browser.GetNodeName();
      if (name == nullptr) break;
      if (std::strcmp(name, "value") == 0) {
        found = true;
        break;
      }
      if (!browser.GoNext()) break;
    }
  }
  if (found) {
    text->clear();
    const char* element = browser.GoChild() ? browser.GetCurrentNodeName() : nullptr;
    if (element != nullptr && *element != '\0') {
      const char* data = browser.GetNodeData();
      if (data != nullptr) *text = data;
    }
  }
  browser.PopNode();
  return found;
}

void ReadFeature(XMLBrowser& browser, ModelCodeRecord& record) {
  const std::string name = ChildText(browser, "name");
  std::string value = ChildText(browser, "value");
  if (name == "GenTLType") {
    record.gentl_type = value;
  } else if (name == "CameraCode") {
    if (value.empty()) value = ValueListText(browser);
    const size_t skipped = value.size() < kCodeSkippedCharacters ? value.size() : kCodeSkippedCharacters;
    record.code = kCodePrefix + value.substr(skipped);
  } else if (name == "CameraCodeSNE") {
    std::string text;
    if (SneValueText(browser, &text)) {
      record.sne_code = text + kSneSuffix;
    } else {
      std::fprintf(stderr, "Camera SNE value was not found for model %s", record.name.c_str());
    }
  }
}

}  // namespace

void ModelSelector::SetServerAccess(bool use_proxy, const char* proxy, const char* proxy_user_name,
                                    const char* proxy_password) {
  use_proxy_ = use_proxy;
  proxy_ = proxy != nullptr ? proxy : "";
  proxy_user_name_ = proxy_user_name != nullptr ? proxy_user_name : "";
  proxy_password_.Assign(proxy_password);
}

bool ModelSelector::LoadModels() {
  models_.clear();
  const std::string product_file = Settings().WorkingFile(kProductFileName);
  try {
    Prod_Data_Access products;
    if (!FileHasData(product_file.c_str())) {
      if (use_proxy_) {
        products.SetProxy(proxy_.c_str(), proxy_user_name_.c_str(), proxy_password_.c_str());
      }
      products.SetDownloadDirectory(Settings().working_dir.c_str());
      // A failed download has printed why and leaves no file (the old one is
      // removed first, a refused answer is not kept): the open below then
      // throws, and the list is answered unread.
      (void)products.DownloadProductData();
    }

    XMLBrowser browser;
    browser.OpenXMLFile(product_file.c_str());
    // Going to the document always succeeds; the child moves are checked.
    (void)browser.GoRoot();
    if (!browser.GoChildN(2)) return true;
    do {
      ModelCodeRecord record;
      record.name = ChildText(browser, "name");
      browser.PushNode();
      if (browser.GoChild() && browser.GoNextN(kProductFeaturesPosition) && browser.GoChildN(2) &&
          browser.GoNextN(kCategoryFeaturesPosition)) {
        const int count = browser.CountNodes("feature");
        if (count > 0 && browser.GoChild()) {
          for (int i = 0; i < count; ++i) {
            ReadFeature(browser, record);
            if (!browser.GoNext()) break;
          }
        }
      }
      browser.PopNode();
      models_.push_back(record);
    } while (browser.GoNext());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return false;
  }
  return true;
}

void ModelSelector::PromptModelName() {
  // A list that cannot be read has printed why; the typed name is still
  // taken, and it then resolves to no code.
  (void)LoadModels();
  std::printf("Enter model name:\n");
  std::fflush(stdout);
  char line[kTextSize] = {};
  if (std::fgets(line, sizeof(line), stdin) == nullptr) return;
  size_t length = std::strlen(line);
  if (length < kMinimumLineLength) return;
  if (line[length - 1] == '\n') line[--length] = '\0';
  model_name_ = line;
  ResolveCode();
}

void ModelSelector::ResolveCode() {
  for (const ModelCodeRecord& model : models_) {
    if (model.name != model_name_) continue;
    if (!model.sne_code.empty()) {
      camera_code_ = model.sne_code;
    } else if (!model.code.empty()) {
      camera_code_ = model.code;
    } else {
      std::fprintf(stderr, "ERROR: Camera model has no definition for SN or SNE.\n");
    }
  }
}

void ModelSelector::GetModelName(char* buffer) const { CopyOut(model_name_, buffer); }

void ModelSelector::GetCameraCode(char* buffer) const { CopyOut(camera_code_, buffer); }
