/*
 * Keeps the update server's product file on the local disk, finds in it the product a camera's
 * serial number belongs to, and answers feature queries and firmware downloads for that product.
 * GetCurrentProductNode is the hinge: it parses the file and sets the ready flag, the current node
 * and the product name that the firmware methods rely on. Node and name point into the parsed
 * document, so a new load invalidates them. The serial number must be set before the match, the
 * prefix before a firmware download. The product file and DownloadFile share one transfer object,
 * while firmware gets a downloader of its own.
 */
#include "app/prod_data_access.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/app_settings.h"
#include "app/http_transfer.h"
#include "platform/os_layer.h"
#include "platform/serial_number.h"

namespace {

constexpr const char* kProductFileName = "fw_info.xml";
constexpr const char* kAlternativeRequestBase = "process/firmware_get.pl?action=getfile&";
constexpr const char* kMultipleItems = "multiple_items";
constexpr size_t kMaxProxyLength = Prod_Data_Access::kProxyTextSize - 1;
constexpr int kPollPasses = 10;
constexpr DWORD kPollPauseMs = 10;
// Serial numbers of up to this many characters are hexadecimal numbers;
// longer ones are 12-character extended serial numbers.
constexpr size_t kShortSerialMaxLength = 8;
// Keeps bits 0 to 7 and 16 to 19 of a short serial number: 0x12345678 becomes 0x40078.
constexpr unsigned long kShortSerialCodeMask = 0xF00FF;
constexpr size_t kLongSerialStartLength = 5;

[[noreturn]] void Throw(const char* format, const std::string& detail) {
  char text[1200];
  std::snprintf(text, sizeof(text), format, detail.c_str());
  throw std::runtime_error(text);
}

// strnlen stops at max_length, so a longer text is cut and never read beyond that point.
std::string Limited(const char* text, size_t max_length) {
  return text == nullptr ? std::string() : std::string(text, strnlen(text, max_length));
}

// Appends text and the one-character separator after it (none when null)
// when the buffer's length plus the text's plus 2 stays below the buffer
// size; else the text is skipped.
[[nodiscard]] bool Append(char* buffer, size_t size, const std::string& text, const char* after) {
  // The 2 leaves room for the separator and the terminator. With size 200 and an empty buffer, 197
  // characters fit and 198 are refused. The buffer must hold terminated text on entry.
  const size_t length = strnlen(buffer, size);
  if (length + text.size() + 2 >= size) return false;
  std::memcpy(buffer + length, text.data(), text.size());
  size_t end = length + text.size();
  if (after != nullptr) buffer[end++] = *after;
  buffer[end] = '\0';
  return true;
}

// Steps over text and comment nodes; without an element child the answer is an empty node, which
// tests false.
pugi::xml_node FirstChildElement(const pugi::xml_node& node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return pugi::xml_node();
}

[[nodiscard]] bool IsRangeName(const char* name) {
  static const char* const kRangeNames[] = {"min", "max", "def", "inc", "pub"};
  for (const char* range_name : kRangeNames) {
    if (std::strcmp(name, range_name) == 0) return true;
  }
  return false;
}

}  // namespace

Prod_Data_Access::Prod_Data_Access() {
  local_product_file_ = download_directory_ + "/" + kProductFileName;
  request_base_ = Settings().UpdateRequestBase();
}

void Prod_Data_Access::SetProxy(const char* proxy, const char* proxy_user_name,
                                const char* proxy_password) {
  if (proxy != nullptr) proxy_ = Limited(proxy, kMaxProxyLength);
  if (proxy_user_name != nullptr) proxy_user_name_ = Limited(proxy_user_name, kMaxProxyLength);
  if (proxy_password != nullptr) proxy_password_.Assign(proxy_password, kMaxProxyLength);
}

void Prod_Data_Access::SetDownloadDirectory(const char* directory) {
  download_directory_ = Limited(directory, kDownloadDirectorySize - 1);
  // The path is stored, not derived on use, so it has to change together with the directory:
  // "/tmp/x" gives "/tmp/x/fw_info.xml".
  local_product_file_ = download_directory_ + "/" + kProductFileName;
}

void Prod_Data_Access::SelectRequestBase(bool alternative) {
  alternative_base_ = alternative;
  // Requests are built by appending "file=" directly, so a base must end with its own separator,
  // as the alternative one does with "&".
  request_base_ = alternative ? std::string(kAlternativeRequestBase) : Settings().UpdateRequestBase();
}

bool Prod_Data_Access::DownloadProductData() {
  try {
    file_access_.SetProxy(proxy_.c_str(), proxy_user_name_.c_str(), proxy_password_.c_str());
    // Removing the old file first keeps a failed download from leaving earlier data that would
    // pass for the new.
    std::remove(local_product_file_.c_str());
    const std::string request = request_base_ + "file=products_info.xml";
    file_access_.SetUrl(request.c_str());
    file_access_.SetTargetPath(local_product_file_.c_str());
    if (file_access_.Run()) return true;
    std::printf("Failed to acquire product data file.\n");
  } catch (const std::exception& error) {
    std::printf("Exception %s\n", error.what());
  }
  return false;
}

void Prod_Data_Access::AddRequestParameter(const char* name, const char* value) {
  file_access_.AddParameter(name, value);
}

void Prod_Data_Access::SetCameraSN(const char* serial_number) {
  if (serial_number == nullptr) {
    throw std::runtime_error("Prod_Data_Access::SetCameraSN invalid serial number");
  }
  // Up to eight characters are stored unchecked; a longer number must convert and pass its check
  // first. On a throw the previous serial number stays.
  if (std::strlen(serial_number) > kShortSerialMaxLength) {
    PackedSerialNumber packed{};
    if (SerialNumberFromText(serial_number, packed) != kSerialNumberOk) {
      throw std::runtime_error("Prod_Data_Access::SetCameraSN failed to convert serial number string");
    }
    if (SerialNumberCheck(packed) != kSerialNumberOk) {
      throw std::runtime_error("Prod_Data_Access::SetCameraSN serial number is not valid");
    }
  }
  serial_number_ = Limited(serial_number, kSerialNumberSize - 1);
}

bool Prod_Data_Access::GetCurrentProductNode(const char* text, size_t length) {
  pugi::xml_parse_result loaded;
  if (text != nullptr) {
    loaded = document_.load_buffer(text, length);
  } else {
    // Opening the file once beforehand lets a missing file be reported apart from one that does
    // not parse.
    std::FILE* file = std::fopen(local_product_file_.c_str(), "rb");
    if (file == nullptr) {
      Throw("GetCurrentProductNode ERROR: can not open file %s", local_product_file_);
    }
    std::fclose(file);
    loaded = document_.load_file(local_product_file_.c_str());
  }
  // The document was replaced: what pointed into the old one is gone.
  ready_ = false;
  current_product_ = pugi::xml_node();
  product_name_ = nullptr;
  if (!loaded) {
    Throw("GetCurrentProductNode ERROR: can not parse product info file %s", local_product_file_);
  }
  const pugi::xpath_node_set products = document_.select_nodes("/kavri_products/kavri_product");
  if (products.empty()) {
    Throw("GetCurrentProductNode ERROR: XML file (%s) does not contain product data", local_product_file_);
  }

  int feature_id = kFeatureLongSerialStarts;
  std::string code;
  // Nine characters or more are matched by their first five, anything shorter by a masked code. An
  // unset serial number takes the short branch and yields "0x00000".
  if (serial_number_.size() < kShortSerialMaxLength + 1) {
    feature_id = kFeatureShortSerialCodes;
    const unsigned long number = std::strtoul(serial_number_.c_str(), nullptr, 16);
    char text_code[32];
    // The mask spans 20 bits, hence five padded upper-case digits: serial "12345678" gives
    // "0x40078". The search below is case-sensitive, so the product file has to write its codes in
    // this form.
    std::snprintf(text_code, sizeof(text_code), "0x%05lX", number & kShortSerialCodeMask);
    code = text_code;
  } else {
    code = serial_number_.substr(0, kLongSerialStartLength);
  }

  for (const pugi::xpath_node& entry : products) {
    const pugi::xml_node product = entry.node();
    // Cleared for each product, because GetFeatureValue appends and codes of the previous product
    // would otherwise match.
    char list[kMatchValueSize] = {};
    const char* value = GetFeatureValue(product, feature_id, list, sizeof(list));
    // A null return means that the codes, if there are any, were collected in the list; a returned
    // text takes precedence over it.
    const std::string candidate =
        value != nullptr ? std::string(value, strnlen(value, kMatchValueSize - 1)) : std::string(list);
    // The code may stand anywhere in the text, so "0x10022,0x40078" matches "0x40078". The first
    // matching product in document order wins.
    if (!candidate.empty() && candidate.find(code) != std::string::npos) {
      current_product_ = product;
      ready_ = true;
      product_name_ = product.child("name").child_value();
      return true;
    }
  }
  return false;
}

// Plain and range values come back as pointers into the document, valid until the next load. A val
// list is delivered through the buffer with a null return, an items list through the buffer with a
// fixed marker text.
const char* Prod_Data_Access::GetFeatureValue(const pugi::xml_node& product, int feature_id,
                                              char* buffer, size_t size) {
  bool first_item = true;
  for (const pugi::xpath_node& entry : product.select_nodes("features/category/features/feature")) {
    const pugi::xml_node feature = entry.node();
    if (std::atoi(feature.child("id").child_value()) != feature_id) continue;
    const pugi::xml_node value = feature.child("value");
    const pugi::xml_node first = FirstChildElement(value);
    if (!first) {
      // Without child elements the value is plain text; an empty or absent value gives an empty
      // string, not null.
      return value.first_child().value();
    }
    const char* form = first.name();
    if (IsRangeName(form)) {
      // The first non-empty part in this order answers. A range with just min or inc gives null.
      for (const char* part : {"pub", "def", "max"}) {
        const char* text = value.child(part).child_value();
        if (*text != '\0') return text;
      }
      return nullptr;
    }
    if (std::strcmp(form, "val") == 0) {
      if (buffer != nullptr && size > 0) {
        for (const pugi::xml_node val : value.children("val")) {
          // A value that does not fit is skipped, not cut, as the list form's
          // contract says; the values after it may still fit.
          (void)Append(buffer, size, val.child_value(), ",");
        }
      }
      // The search goes on, so a later feature with the same id can add to the list or answer
      // itself. Values "a" and "b" leave "a,b," in the buffer.
      continue;
    }
    if (std::strcmp(form, "items") == 0) {
      if (buffer != nullptr && size > 0) {
        for (const pugi::xml_node item : first.children("item")) {
          const std::string name = item.child("name").child_value();
          // The comma goes before each name but the first, giving "a,b" without a trailing one.
          // The flag changes only after a successful append, so a skipped first name leaves no
          // leading comma.
          if (Append(buffer, size, first_item ? name : "," + name, nullptr)) first_item = false;
        }
      }
      return kMultipleItems;
    }
    return value.first_child().value();
  }
  return nullptr;
}

// Without a buffer a val list answers null, just like a feature that is absent.
const char* Prod_Data_Access::GetFeature(int feature_id) const {
  return GetFeatureValue(current_product_, feature_id, nullptr, 0);
}

// The buffer must start out as terminated text, normally empty, because values are appended to
// what it holds.
const char* Prod_Data_Access::GetFeatureList(int feature_id, char* buffer, size_t size) const {
  return GetFeatureValue(current_product_, feature_id, buffer, size);
}

void Prod_Data_Access::SetFirmwarePrefix(const char* prefix) {
  if (prefix == nullptr) {
    throw std::runtime_error("Prod_Data_Access::SetFirmwarePrefix invalid firmware prefix string");
  }
  if (*prefix == '\0') {
    throw std::runtime_error("Prod_Data_Access::SetFirmwarePrefix firmware prefix is empty");
  }
  firmware_prefix_ = Limited(prefix, kFirmwarePrefixSize - 1);
}

// The prefix picks the entry, not the item type, which is ignored. With versions "A1:2.05,B2:3.10"
// and prefix "B2" the match starts at "B2:3.10", three characters are skipped and "3.10" is
// copied. Without a prefix the first entry answers.
bool Prod_Data_Access::GetFirmwareVersionForThisCamera(int, char* buffer, size_t length) const {
  if (!ready_) {
    throw std::runtime_error(
        "GetFirmwareVersionForThisCamera - Version data is not ready. Please download and parse them "
        "first.");
  }
  if (buffer == nullptr) {
    throw std::runtime_error("Version buffer array is NULL");
  }
  if (length == 0) return false;
  std::memset(buffer, 0, length);
  const char* versions = GetFeature(kFeatureFirmwareVersions);
  if (versions == nullptr) return false;
  const char* match = std::strstr(versions, firmware_prefix_.c_str());
  if (match == nullptr) return false;
  // A two-character code and one separator come before the version; a text
  // that ends sooner has no version.
  const size_t rest = std::strlen(match);
  const char* version = match + (rest < 3 ? rest : 3);
  size_t copied = 0;
  // Stops at the next entry's comma or a control character such as a line end, and keeps one byte
  // for the terminator. The cast keeps bytes above 127 from counting as negative and ending the
  // copy.
  while (copied + 1 < length && version[copied] != ',' &&
         static_cast<unsigned char>(version[copied]) >= 32) {
    buffer[copied] = version[copied];
    ++copied;
  }
  buffer[copied] = '\0';
  return true;
}

bool Prod_Data_Access::DownloadFirmware(int, const char* target_path) {
  if (!ready_) {
    throw std::runtime_error(
        "DownloadFirmware - Version data is not ready. Please download and parse them first.");
  }
  // These two checks throw to the caller; failures inside the try block, a missing prefix among
  // them, are printed and answer false.
  if (product_name_ == nullptr || *product_name_ == '\0') {
    throw std::runtime_error("DownloadFirmware - current product name is empty");
  }
  try {
    if (firmware_prefix_.empty()) {
      throw std::runtime_error("Prod_Data_Access::DownloadFirmware ERROR: Firmware prefix is not defined");
    }
    char url[kFirmwareUrlSize];
    const int written =
        std::snprintf(url, sizeof(url), "%sfile=fw_%s_type_%s.bin&sn=%s&sid=%s&client=%s",
                      request_base_.c_str(), product_name_, firmware_prefix_.c_str(),
                      serial_number_.c_str(), sid_.c_str(), client_.c_str());
    // snprintf returns the length it needed, so 300 or more means the request was cut, and a cut
    // one must not be sent.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(url)) {
      throw std::runtime_error(
          "Prod_Data_Access::DownloadFirmware ERROR: firmware request does not fit its buffer");
    }
    HTTP_Downloader downloader;
    downloader.SetUrl(url);
    const char* target = target_path != nullptr ? target_path : "";
    // An earlier firmware file must not remain under this name when the download fails.
    std::remove(target);
    downloader.SetTargetFile(target);
    downloader.Start();
    // The end of polling does not mean success, which Succeeded decides. The callback runs on this
    // thread between polls, so a slow one delays the transfer loop.
    while (!downloader.Poll(kPollPasses)) {
      if (progress_callback_ != nullptr) {
        progress_callback_(static_cast<int>(downloader.GetProgress()), progress_user_);
      }
      Sleep(kPollPauseMs);
    }
    return downloader.Succeeded();
  } catch (const std::exception& error) {
    std::printf("Exception %s\n", error.what());
  }
  return false;
}

bool Prod_Data_Access::DownloadFile(const char* target_path, const char* url) {
  try {
    std::printf("Downloading firmware from URL: %s\n", url != nullptr ? url : "");
    // The proxy is handed over again before each transfer, so a later SetProxy call takes effect
    // here. Unlike DownloadFirmware, this needs no matched product.
    file_access_.SetProxy(proxy_.c_str(), proxy_user_name_.c_str(), proxy_password_.c_str());
    file_access_.SetUrl(url);
    const char* target = target_path != nullptr ? target_path : "";
    std::remove(target);
    file_access_.SetTargetPath(target);
    file_access_.StartAsync();
    while (!file_access_.IsDone(kPollPasses)) {
      if (progress_callback_ != nullptr) {
        progress_callback_(static_cast<int>(file_access_.GetProgress()), progress_user_);
      }
      Sleep(kPollPauseMs);
    }
    std::printf("Downloading firmware done\n");
    return file_access_.GetResult();
  } catch (const std::exception& error) {
    std::printf("Exception %s\n", error.what());
  }
  return false;
}

bool Prod_Data_Access::IsOffline() const { return file_access_.IsArchivePresent(); }

void Prod_Data_Access::RemoveLocalProductFile() {
  // The parsed document stays in memory, so the current product and its features can still be
  // queried.
  if (!local_product_file_.empty()) std::remove(local_product_file_.c_str());
}
