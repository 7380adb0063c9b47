// One request to the update server turned into one local file, answered
// online by an HTTP transfer or offline from the member of the offline data
// archive "kvadm_offline_data.zip" that the request names.
//
// The choice is made afresh for every call: when the archive opens for
// reading in the current working directory, the offline-capable operations
// (Run, StartAsync, IsDone, GetProgress, GetResult) answer from it and the
// network is not touched. RunOnlineBlocking always goes online.
//
// A request is the server's base request followed by the file part, for
// example "<host>/upd/get?action=getfile&file=products_info.xml". Parameters
// added with AddParameter go with the online forms only, as "&name=value"
// with the value percent-escaped and the name as given; they never change
// the archive member a request names.
//
// Online errors are thrown by the transfer classes and pass through; offline
// failures are printed and answered with false.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/http_transfer.h"
#include "app/secret_text.h"

class UniversalFileAccess {
 public:
  static constexpr const char* kArchiveName = "kvadm_offline_data.zip";

  UniversalFileAccess() = default;
  UniversalFileAccess(const char* proxy, const char* proxy_user_name, const char* proxy_password);
  UniversalFileAccess(const UniversalFileAccess&) = delete;
  UniversalFileAccess& operator=(const UniversalFileAccess&) = delete;

  void SetUrl(const char* request);
  void SetTargetPath(const char* path);
  void SetProxy(const char* proxy, const char* proxy_user_name, const char* proxy_password);
  void AddParameter(const char* name, const char* value);

  // Offline when the archive is present, else a blocking transfer.
  [[nodiscard]] bool Run();
  // Always online: a blocking transfer of the built URL.
  [[nodiscard]] bool RunOnlineBlocking();
  // Answers the request from the archive.
  [[nodiscard]] bool RunOffline();

  // Polled form: StartAsync, IsDone(10) and GetProgress in a loop, GetResult.
  void StartAsync();
  [[nodiscard]] bool IsDone(int passes);
  float GetProgress();
  [[nodiscard]] bool GetResult();

  // Whether the archive opens for reading in the current working directory.
  [[nodiscard]] bool IsArchivePresent() const;
  // The request with its parameters appended.
  std::string BuildUrl() const;
  // The archive member the request names.
  std::string MemberName() const;

  const std::string& GetUrl() const { return request_; }
  const std::string& GetTargetPath() const { return target_path_; }

 private:
  // Hands the non-empty proxy texts to a transfer.
  void ApplyProxy(HTTP_Worker_Proxy& worker) const;

  std::string archive_name_ = kArchiveName;
  std::string request_;
  std::string target_path_;
  std::string proxy_;
  std::string proxy_user_name_;
  SecretText proxy_password_;
  HTTP_Downloader downloader_;
  std::vector<std::pair<std::string, std::string>> parameters_;
};
