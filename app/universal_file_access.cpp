#include "app/universal_file_access.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "Libs/zip/src/zip/zip_archive.h"

namespace {

constexpr const char* kFailedToLoad = "UniversalFileAccess::RunOffline ERROR: Failed to load archive file.";
constexpr const char* kNoEntries = "UniversalFileAccess::RunOffline ERROR: No entries in archive.";
constexpr const char* kFailedToRead = "UniversalFileAccess::RunOffline ERROR: Failed to read archive entry.";
constexpr const char* kFailedToExtract =
    "UniversalFileAccess::RunOffline ERROR: Failed to extract archive entry.";
constexpr const char* kErrorPrefix = "UniversalFileAccess::RunOffline ERROR: ";

// Prints an offline failure: the archive code's text (when one is given) on
// a line of its own, then the message.
void Report(const char* message, int code = 0) {
  if (code != 0) {
    const char* text = zip_error_text(code);
    std::printf("%s\n", text != nullptr ? text : "");
  }
  std::printf("%s\n", message);
}

// A value percent-escaped by libcurl (empty when escaping gives nothing).
std::string Escape(const std::string& value) {
  std::string escaped;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return escaped;
  char* text = curl_easy_escape(easy, value.c_str(), static_cast<int>(value.size()));
  if (text != nullptr) {
    escaped = text;
    curl_free(text);
  }
  curl_easy_cleanup(easy);
  return escaped;
}

// Drops everything up to and including the first occurrence of marker.
void DropThrough(std::string& text, const char* marker) {
  const size_t at = text.find(marker);
  if (at != std::string::npos) text.erase(0, at + std::char_traits<char>::length(marker));
}

// Writes the bytes to the target (binary, created or truncated); false when
// the file cannot be opened, written or closed, and then no file is left.
[[nodiscard]] bool WriteTarget(const std::string& path, const void* data, size_t size) {
  try {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out.is_open()) {
      out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
      out.close();
      if (!out.fail()) return true;
    }
    std::printf("%sFailed to write target file %s\n", kErrorPrefix, path.c_str());
  } catch (const std::exception& error) {
    std::printf("%s%s\n", kErrorPrefix, error.what());
  }
  std::remove(path.c_str());
  return false;
}

}  // namespace

UniversalFileAccess::UniversalFileAccess(const char* proxy, const char* proxy_user_name,
                                         const char* proxy_password) {
  SetProxy(proxy, proxy_user_name, proxy_password);
}

void UniversalFileAccess::SetUrl(const char* request) { request_ = request ? request : ""; }

void UniversalFileAccess::SetTargetPath(const char* path) { target_path_ = path ? path : ""; }

void UniversalFileAccess::SetProxy(const char* proxy, const char* proxy_user_name,
                                   const char* proxy_password) {
  proxy_ = proxy ? proxy : "";
  proxy_user_name_ = proxy_user_name ? proxy_user_name : "";
  proxy_password_.Assign(proxy_password);
}

void UniversalFileAccess::AddParameter(const char* name, const char* value) {
  parameters_.emplace_back(name ? name : "", value ? value : "");
}

bool UniversalFileAccess::IsArchivePresent() const {
  std::FILE* file = std::fopen(archive_name_.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

std::string UniversalFileAccess::BuildUrl() const {
  std::string url = request_;
  for (const auto& [name, value] : parameters_) {
    url += "&";
    url += name;
    url += "=";
    url += Escape(value);
  }
  return url;
}

std::string UniversalFileAccess::MemberName() const {
  std::string name = request_;
  DropThrough(name, "&file=");
  DropThrough(name, "hist/");
  DropThrough(name, "/");
  return name;
}

void UniversalFileAccess::ApplyProxy(HTTP_Worker_Proxy& worker) const {
  if (!proxy_.empty()) worker.SetProxy(proxy_.c_str());
  if (!proxy_user_name_.empty()) worker.SetProxyUserName(proxy_user_name_.c_str());
  if (!proxy_password_.empty()) worker.SetProxyPassword(proxy_password_.c_str());
}

bool UniversalFileAccess::Run() {
  if (IsArchivePresent()) return RunOffline();
  return RunOnlineBlocking();
}

bool UniversalFileAccess::RunOnlineBlocking() {
  HTTP_Worker_Proxy worker;
  const std::string url = BuildUrl();
  worker.SetUrl(url.c_str());
  worker.SetTargetFile(target_path_.c_str());
  ApplyProxy(worker);
  const bool result = worker.RunBlocking();
  worker.Cleanup();
  return result;
}

bool UniversalFileAccess::RunOffline() {
  zip_t* zip = zip_archive_open(archive_name_.c_str(), 0, 'r');
  if (zip == nullptr) {
    Report(kFailedToLoad);
    return false;
  }
  if (zip_entry_count(zip) <= 0) {
    Report(kNoEntries);
    // Clean-up after a failure already answered; the archive is only read.
    (void)zip_archive_close(zip);
    return false;
  }
  const std::string member = MemberName();
  const int64_t count = zip_entry_count(zip);
  for (int64_t index = 0; index < count; ++index) {
    const int opened = zip_entry_open_by_index(zip, index);
    if (opened < 0) {
      Report(kFailedToRead, opened);
      // Clean-up after a failure already answered; the archive is only read.
      (void)zip_archive_close(zip);
      return false;
    }
    const char* name = zip_entry_get_name(zip);
    if (name == nullptr || member != name) continue;

    void* data = nullptr;
    size_t size = 0;
    const int64_t read = zip_entry_read_to_heap(zip, &data, &size);
    if (read <= 0) {
      std::free(data);
      Report(kFailedToExtract);
      // Clean-up after a failure already answered; the archive is only read.
      (void)zip_entry_finish(zip);
      (void)zip_archive_close(zip);
      return false;
    }
    const bool written = WriteTarget(target_path_, data, static_cast<size_t>(read));
    std::free(data);
    // The member is already written out; finishing the entry and closing an
    // archive opened for reading only release memory.
    (void)zip_entry_finish(zip);
    (void)zip_archive_close(zip);
    return written;
  }
  // No member of that name: the failure is answered, the archive only read.
  (void)zip_archive_close(zip);
  return false;
}

void UniversalFileAccess::StartAsync() {
  if (IsArchivePresent()) return;
  const std::string url = BuildUrl();
  downloader_.SetUrl(url.c_str());
  downloader_.SetTargetFile(target_path_.c_str());
  ApplyProxy(downloader_);
  downloader_.Start();
}

bool UniversalFileAccess::IsDone(int passes) {
  if (IsArchivePresent()) return true;
  return downloader_.Poll(passes);
}

float UniversalFileAccess::GetProgress() {
  if (IsArchivePresent()) return 100.0f;
  return downloader_.GetProgress();
}

bool UniversalFileAccess::GetResult() {
  if (IsArchivePresent()) return RunOffline();
  return downloader_.Succeeded();
}
