/*
 * Fetches the update server's software list, offers its entries as items with text fields, and
 * downloads an item or runs a downloaded program. GetVersionDataFromServer stores the list file
 * and BuildItemsList turns its nodes into items, which lookups by index or short name then search.
 * Items refer to the parsed document, so a rebuild invalidates references and pointers handed out
 * before. DownloadAndRun joins the steps: name check, download into the download directory, then a
 * start that requires the file's MD5 digest to equal the configured one.
 */
#include "app/software_data_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/app_settings.h"
#include "app/http_transfer.h"
#include "app/universal_file_access.h"
#include "platform/md5.h"
#include "platform/os_layer.h"

// POSIX leaves this declaration to the program; the started program receives the environment
// unchanged.
extern char** environ;

namespace {

constexpr const char* kLocalFileName = "sw_info.xml";
constexpr const char* kAlternativeRequestBase = "process/firmware_get.pl?action=getfile&";
constexpr const char* kItemsPath = "/software_updates/item";
constexpr const char* kRunItemFailed = "RunItem failed";
constexpr size_t kShortNameSize = 200;
constexpr size_t kUrlSize = 1000;
constexpr size_t kMaxProxyLength = Software_Data_Access::kProxyTextSize - 1;
constexpr int kPollPasses = 10;
constexpr DWORD kPollPauseMs = 10;

// Information type -> child element of an item.
struct XmlDataBind {
  int type;
  const char* element;
};
// GetInfo looks types up here, so a type without a row makes it throw.
constexpr XmlDataBind xml_data_binds[] = {
    {Software_Item::kVersion, "version"},           {Software_Item::kShortName, "short_name"},
    {Software_Item::kPublicName, "public_name"},    {Software_Item::kDownloadUrl, "download_url"},
    {Software_Item::kSoftwareType, "id_software_type"}, {Software_Item::kPlatform, "id_platform"},
};
static_assert(sizeof(xml_data_binds) / sizeof(xml_data_binds[0]) == 6);

std::string Limited(const char* text, size_t max_length) {
  return text == nullptr ? std::string() : std::string(text, strnlen(text, max_length));
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// MD5 digest of what the descriptor reads from its start; empty when
// reading fails.
std::string DigestOf(int fd) {
  MD5 md5;
  unsigned char block[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd, block, sizeof(block));
    if (count < 0) {
      if (errno == EINTR) continue;
      // RunItem refuses an empty expected digest, so this empty result can never pass as a match.
      return std::string();
    }
    if (count == 0) break;
    md5.Update(block, static_cast<uint32_t>(count));
  }
  md5.Finalize();
  return md5.HexDigest();
}

// Runs the program behind fd without a shell and answers its exit status,
// -1 when it could not be started or did not exit normally.
[[nodiscard]] int RunProgram(int fd, const char* name) {
  char* const argv[] = {const_cast<char*>(name), nullptr};
  const pid_t child = ::fork();
  if (child < 0) return -1;
  // When the exec fails, _exit ends the child without flushing output buffers copied from the
  // parent or running its exit handlers. The parent then sees status 127, a failure for RunItem
  // like any other nonzero status.
  if (child == 0) {
    ::fexecve(fd, argv, environ);
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry the child's status would be lost.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A known type answers true even without a buffer. An absent element gives an empty string, and
// longer text is cut to size - 1.
bool Software_Item::GetInfo(int type, char* buffer, size_t size) const {
  for (const XmlDataBind& bind : xml_data_binds) {
    if (bind.type != type) continue;
    if (buffer != nullptr && size > 0) {
      const char* text = element_.child(bind.element).child_value();
      const size_t length = strnlen(text, size - 1);
      std::memcpy(buffer, text, length);
      buffer[length] = '\0';
    }
    return true;
  }
  throw std::runtime_error("Software_Item::GetInfo - Information type was not found in xml_data_binds");
}

void Software_Item::SetProgressCallback(ProgressCallback callback, void* user) {
  callback_ = callback;
  user_ = user;
}

// There are three outcomes: true for a complete download, false when the transfer ended without
// success, and a throw for a null path or an exception on the way.
bool Software_Item::Download(const char* target_path) {
  if (target_path == nullptr) {
    throw std::runtime_error("Invalid filename");
  }
  try {
    char url[kUrlSize] = {};
    // It answers true or throws for a type of the table.
    (void)GetInfo(kDownloadUrl, url, sizeof(url));
    std::printf("Downloading url:%s\n", url);
    HTTP_Downloader downloader;
    downloader.SetUrl(url);
    downloader.SetTargetFile(target_path);
    downloader.Start();
    while (!downloader.Poll(kPollPasses)) {
      if (callback_ != nullptr) callback_(static_cast<int>(downloader.GetProgress()), user_);
      Sleep(kPollPauseMs);
    }
    return downloader.Succeeded();
  } catch (const std::exception& error) {
    std::printf("Exception %s\n", error.what());
  }
  throw std::runtime_error("Error on download");
}

Software_Data_Access::Software_Data_Access() {
  local_file_ = download_directory_ + "/" + kLocalFileName;
  request_base_ = Settings().UpdateRequestBase();
}

void Software_Data_Access::SetDownloadDirectory(const char* directory) {
  download_directory_ = Limited(directory, kDirectorySize - 1);
  local_file_ = download_directory_ + "/" + kLocalFileName;
}

void Software_Data_Access::SetProxy(const char* proxy, const char* proxy_user_name,
                                    const char* proxy_password) {
  if (proxy != nullptr) proxy_ = Limited(proxy, kMaxProxyLength);
  if (proxy_user_name != nullptr) proxy_user_name_ = Limited(proxy_user_name, kMaxProxyLength);
  if (proxy_password != nullptr) proxy_password_.Assign(proxy_password, kMaxProxyLength);
}

void Software_Data_Access::SelectRequestBase(bool alternative) {
  alternative_base_ = alternative;
  request_base_ = alternative ? std::string(kAlternativeRequestBase) : Settings().UpdateRequestBase();
}

bool Software_Data_Access::GetVersionDataFromServer() {
  try {
    UniversalFileAccess access(proxy_.c_str(), proxy_user_name_.c_str(), proxy_password_.c_str());
    // A failed transfer must not leave the previous list in place to be read as the new one.
    std::remove(local_file_.c_str());
    const std::string request = request_base_ + "file=software_info.xml";
    access.SetUrl(request.c_str());
    access.SetTargetPath(local_file_.c_str());
    if (!access.Run()) {
      std::printf("Failed to acquire software data file.\n");
      return false;
    }
    // A parse error thrown in here is caught below, printed and replaced by the general download
    // error.
    return BuildItemsList();
  } catch (const std::exception& error) {
    std::printf("Exception %s\n", error.what());
  }
  throw std::runtime_error("Error on download");
}

bool Software_Data_Access::BuildItemsList() {
  // Items refer to nodes of the document that the load replaces, so they have to go first. If the
  // load fails the list stays empty.
  items_.clear();
  const pugi::xml_parse_result loaded = document_.load_file(local_file_.c_str());
  std::printf("XML file results: %s\n", loaded.description());
  if (!loaded) {
    throw std::runtime_error(std::string("BuildItemsList: ") + loaded.description() + ": " + local_file_);
  }
  std::printf("BuildItemsList Software Items:");
  for (const pugi::xpath_node& entry : document_.select_nodes(kItemsPath)) {
    // Entries beyond the limit are ignored without an error, and a file without items still
    // answers true.
    if (items_.size() == kMaxItems) break;
    items_.emplace_back(entry.node());
  }
  return true;
}

Software_Item& Software_Data_Access::GetItem(int index) {
  if (index < 0 || index >= GetItemCount()) {
    throw std::runtime_error("GetItem - Non existing item");
  }
  return items_[static_cast<size_t>(index)];
}

// An empty list throws, while a name that is not in a filled list answers false. The comparison is
// exact and case-sensitive, and the first match wins. The item pointer is written on a match alone
// and holds until the list is rebuilt.
bool Software_Data_Access::FindItemByShortName(const char* short_name, Software_Item** item) {
  if (items_.empty()) {
    throw std::runtime_error("There are no software items available");
  }
  const char* wanted = short_name != nullptr ? short_name : "";
  for (Software_Item& candidate : items_) {
    char name[kShortNameSize] = {};
    // It answers true or throws for a type of the table.
    (void)candidate.GetInfo(Software_Item::kShortName, name, sizeof(name));
    if (std::strcmp(name, wanted) == 0) {
      if (item != nullptr) *item = &candidate;
      return true;
    }
  }
  return false;
}

bool Software_Data_Access::DownloadItem(const char* short_name, const char* target_path,
                                        Software_Item::ProgressCallback callback, void* user) {
  // The fresh information file goes into this object's download directory,
  // through this object's proxy.
  Software_Data_Access fresh;
  fresh.SetDownloadDirectory(download_directory_.c_str());
  fresh.SetProxy(proxy_.c_str(), proxy_user_name_.c_str(), proxy_password_.c_str());
  if (!fresh.GetVersionDataFromServer()) {
    throw std::runtime_error("GetVersionDataFromServer error");
  }
  Software_Item* item = nullptr;
  // The lookup uses this object's own list, not the one in fresh, so it must have been filled
  // before the call; otherwise the lookup throws.
  if (!FindItemByShortName(short_name, &item)) {
    throw std::runtime_error("Item not found in list");
  }
  // The item keeps callback and user after this call, so both must stay valid for its later
  // downloads. A null callback leaves an earlier one in place.
  if (callback != nullptr) item->SetProgressCallback(callback, user);
  // A download the server refused or cut short answers false, not done.
  return item->Download(target_path);
}

bool Software_Data_Access::RunItem(const char* program_path) {
  const std::string expected = Lower(Settings().run_item_md5);
  // Without a configured digest nothing is run. The digest is lowered above, so the setting may
  // use either letter case.
  if (program_path == nullptr || expected.empty()) {
    throw std::runtime_error(kRunItemFailed);
  }
  // The digest is taken from the very file that is then run, so it cannot
  // be swapped between the check and the start.
  const int fd = ::open(program_path, O_RDONLY | O_NOFOLLOW);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which ends
  // here too.
  if (fd < 0) {
    throw std::runtime_error(kRunItemFailed);
  }
  struct stat status {};
  int result = -1;
  // The order matters: the type check keeps DigestOf from reading a pipe or device, and the
  // execute permission is granted only after the digest has matched.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && DigestOf(fd) == expected &&
      ::fchmod(fd, S_IRWXU) == 0) {
    result = RunProgram(fd, program_path);
  }
  ::close(fd);
  // A program that ran but exited with a nonzero status counts as failed too, with the same
  // message as the other cases.
  if (result != 0) {
    throw std::runtime_error(kRunItemFailed);
  }
  return true;
}

bool Software_Data_Access::DownloadAndRun(const char* short_name, Software_Item::ProgressCallback callback,
                                          void* user) {
  const std::string name = short_name != nullptr ? short_name : "";
  // The name becomes part of a path, so a slash or a dot name is refused to keep the file inside
  // the download directory. With directory "." the name "tool" gives "./tool.exe".
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw std::runtime_error("Invalid filename");
  }
  const std::string file = download_directory_ + "/" + name + ".exe";
  if (file.size() >= kRunFileNameSize) {
    throw std::runtime_error("Invalid filename");
  }
  // A download the server refused runs nothing: a file of that name left
  // from before is not the item asked for now.
  if (!DownloadItem(short_name, file.c_str(), callback, user)) return false;
  // RunItem answers true or throws, so a false result of this method means that the download
  // failed.
  return RunItem(file.c_str());
}
