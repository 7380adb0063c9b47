// The update server's product information: the product file
// "products_info.xml", fetched into the local file "fw_info.xml", the product
// a camera's serial number belongs to, that product's feature values (among
// them the firmware versions offered per firmware item) and firmware
// downloads.
//
// The product file:
//   /kavri_products/kavri_product          one element per product
//     name                                 the product name
//     features/category/features/feature   its features, in any number of
//       id, name, value                    categories
// A value is plain text, a range (first child min, max, def, inc or pub), a
// list of val children, or a list under items whose item children each hold
// a name.
//
// Usual order: SetProxy (when proxy settings were given),
// SetDownloadDirectory, DownloadProductData unless the local file already
// holds data, SetCameraSN, GetCurrentProductNode, then SetFirmwarePrefix with
// GetFirmwareVersionForThisCamera or DownloadFirmware, and feature queries.
//
// Errors are thrown as std::runtime_error; DownloadProductData,
// DownloadFirmware and DownloadFile print the ones they catch as
// "Exception %s\n" and answer false.
#pragma once

#include <cstddef>
#include <string>

#include <pugixml.hpp>

#include "app/secret_text.h"
#include "app/universal_file_access.h"

class Prod_Data_Access {
 public:
  typedef void (*ProgressCallback)(int percent, void* user);

  // Feature ids the system reads.
  static constexpr int kFeatureShortSerialCodes = 92;
  static constexpr int kFeatureFirmwareVersions = 103;
  static constexpr int kFeatureLongSerialStarts = 7214;

  static constexpr size_t kSerialNumberSize = 200;
  static constexpr size_t kDownloadDirectorySize = 1000;
  static constexpr size_t kProxyTextSize = 512;
  static constexpr size_t kFirmwarePrefixSize = 512;
  static constexpr size_t kFirmwareUrlSize = 300;
  static constexpr size_t kMatchValueSize = 200;

  Prod_Data_Access();
  Prod_Data_Access(const Prod_Data_Access&) = delete;
  Prod_Data_Access& operator=(const Prod_Data_Access&) = delete;

  // Copies each non-null text (at most 511 characters).
  void SetProxy(const char* proxy, const char* proxy_user_name, const char* proxy_password);
  void SetDownloadDirectory(const char* directory);
  void SelectRequestBase(bool alternative);
  [[nodiscard]] bool DownloadProductData();
  void AddRequestParameter(const char* name, const char* value);
  void SetCameraSN(const char* serial_number);
  // Loads the product file (or the given text) and finds the product of the
  // serial number; false when no product matches.
  [[nodiscard]] bool GetCurrentProductNode(const char* text = nullptr, size_t length = 0);
  // The current product's feature value, or null.
  const char* GetFeature(int feature_id) const;
  // The same, with a buffer that collects the list forms.
  const char* GetFeatureList(int feature_id, char* buffer, size_t size) const;
  void SetFirmwarePrefix(const char* prefix);
  [[nodiscard]] bool GetFirmwareVersionForThisCamera(int item_type, char* buffer, size_t length) const;
  [[nodiscard]] bool DownloadFirmware(int item_type, const char* target_path);
  [[nodiscard]] bool DownloadFile(const char* target_path, const char* url);
  [[nodiscard]] bool IsOffline() const;
  void RemoveLocalProductFile();

  // Value of a feature of a product element (see the forms above); with a
  // buffer, val and items lists are appended to it.
  static const char* GetFeatureValue(const pugi::xml_node& product, int feature_id, char* buffer,
                                     size_t size);

  [[nodiscard]] bool IsReady() const { return ready_; }
  const char* GetProductName() const { return product_name_; }
  const std::string& GetLocalProductFile() const { return local_product_file_; }
  const std::string& GetRequestBase() const { return request_base_; }

 private:
  bool ready_ = false;
  std::string serial_number_;
  std::string sid_;
  std::string client_;
  std::string download_directory_ = ".";
  std::string local_product_file_;
  const char* product_name_ = nullptr;
  ProgressCallback progress_callback_ = nullptr;
  void* progress_user_ = nullptr;
  bool alternative_base_ = false;
  std::string request_base_;
  pugi::xml_document document_;
  pugi::xml_node current_product_;
  std::string proxy_;
  std::string proxy_user_name_;
  SecretText proxy_password_;
  std::string firmware_prefix_;
  UniversalFileAccess file_access_;
};
