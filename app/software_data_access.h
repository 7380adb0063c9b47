// The update server's list of software packages: "software_info.xml",
// fetched into the local file "sw_info.xml" of the download directory, read
// into Software_Item entries (one per "/software_updates/item" element, in
// document order) whose fields are the texts of the item's child elements.
//
// The camera controller fetches and builds the list while it is empty; the
// diagnosis looks up the package that fits the host by its short name and
// compares its version with the installed one. An item can also be
// downloaded and run: RunItem runs only a file whose MD5 digest equals the
// one set beforehand in the settings (AppSettings::run_item_md5), by exec
// without a shell; with no digest set it runs nothing.
//
// Errors are thrown as std::runtime_error carrying their text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "app/secret_text.h"

class Software_Item {
 public:
  typedef void (*ProgressCallback)(int percent, void* user);

  // Information types: the rows of the field table.
  static constexpr int kVersion = 0;
  static constexpr int kShortName = 1;
  static constexpr int kPublicName = 2;
  static constexpr int kDownloadUrl = 3;
  static constexpr int kSoftwareType = 4;
  static constexpr int kPlatform = 5;

  explicit Software_Item(const pugi::xml_node& element) : element_(element) {}

  // Copies the field's text (empty when the item lacks it) into the buffer,
  // cut to fit with its terminator; true. A type without a field throws.
  [[nodiscard]] bool GetInfo(int type, char* buffer, size_t size) const;
  void SetProgressCallback(ProgressCallback callback, void* user);
  // Downloads the item's download_url into the target file.
  [[nodiscard]] bool Download(const char* target_path);

 private:
  pugi::xml_node element_;
  ProgressCallback callback_ = nullptr;
  void* user_ = nullptr;
};

class Software_Data_Access {
 public:
  // Room of the list; the items after the 200th of a file are not kept.
  static constexpr size_t kMaxItems = 200;
  static constexpr size_t kDirectorySize = 2000;
  static constexpr size_t kProxyTextSize = 512;
  static constexpr size_t kRunFileNameSize = 400;

  Software_Data_Access();
  Software_Data_Access(const Software_Data_Access&) = delete;
  Software_Data_Access& operator=(const Software_Data_Access&) = delete;

  void SetDownloadDirectory(const char* directory);
  void SetDownloadDirectory(const std::string& directory) { SetDownloadDirectory(directory.c_str()); }
  // Copies each non-null text (at most 511 characters).
  void SetProxy(const char* proxy, const char* proxy_user_name, const char* proxy_password);
  void SelectRequestBase(bool alternative);
  // Fetches the information file into the local file and builds the list.
  [[nodiscard]] bool GetVersionDataFromServer();
  // Loads the local file and builds the list anew.
  [[nodiscard]] bool BuildItemsList();
  [[nodiscard]] int GetItemCount() const { return static_cast<int>(items_.size()); }
  // Throws "GetItem - Non existing item" outside 0 to count - 1.
  Software_Item& GetItem(int index);
  // The first item whose short name equals the text; false when none does.
  // Throws "There are no software items available" on an empty list.
  [[nodiscard]] bool FindItemByShortName(const char* short_name, Software_Item** item);
  [[nodiscard]] bool DownloadItem(const char* short_name, const char* target_path,
                    Software_Item::ProgressCallback callback, void* user);
  // Runs the program file (exec, no shell) when its MD5 digest equals the
  // digest of the settings; exit status 0 answers true, anything else throws
  // "RunItem failed".
  [[nodiscard]] bool RunItem(const char* program_path);
  // Downloads the item into "<short name>.exe" of the download directory and
  // runs it through RunItem.
  [[nodiscard]] bool DownloadAndRun(const char* short_name, Software_Item::ProgressCallback callback, void* user);

  const std::string& GetDownloadDirectory() const { return download_directory_; }
  const std::string& GetLocalFile() const { return local_file_; }
  const std::string& GetRequestBase() const { return request_base_; }

 private:
  pugi::xml_document document_;
  std::string local_file_;
  std::string download_directory_ = ".";
  std::vector<Software_Item> items_;
  bool alternative_base_ = false;
  std::string request_base_;
  std::string proxy_;
  std::string proxy_user_name_;
  SecretText proxy_password_;
};
