// The update server's list of software packages.
//
// STAND-IN: the list builder (download and parse of "sw_info.xml") is not
// built yet; the list always holds no item.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

class Software_Item {
 public:
  // Information of the given type (0: version) cut to length - 1; false
  // when the item has none.
  bool GetInfo(int type, char* buffer, size_t length) const {
    if (type != 0 || version_.empty() || buffer == nullptr || length == 0) return false;
    version_.copy(buffer, length - 1);
    buffer[std::min(version_.size(), length - 1)] = '\0';
    return true;
  }
  const std::string& GetShortName() const { return short_name_; }

 private:
  std::string short_name_;
  std::string version_;
};

class Software_Data_Access {
 public:
  explicit Software_Data_Access(const std::string& download_directory)
      : download_directory_(download_directory) {}
  void SetDownloadDirectory(const std::string& directory) { download_directory_ = directory; }
  const std::string& GetDownloadDirectory() const { return download_directory_; }
  size_t GetItemCount() const { return 0; }
  Software_Item* FindItemByShortName(const char*) { return nullptr; }

 private:
  std::string download_directory_;
};
