// HTTP transfers of the update-server client: one URL into one local file,
// over libcurl's easy and multi interfaces.
//
// HTTP_Worker_Proxy prepares a transfer and can run it to its end in one call
// (RunBlocking); HTTP_Downloader starts it without waiting so that the caller
// can Poll it and show progress; HTTP_Uploader cannot be started. The body
// goes straight into the target file; nothing is kept in memory.
//
// A transfer succeeds only when libcurl reports it complete and the server
// answered with a 2xx status (RunBlocking also wants a body of at least one
// byte); any other end removes the target file, so an error page never
// stands under the name of the file that was asked for. The connection
// time-out and the low-speed abort come from the application settings, so a
// silent server ends as a failure. A proxy is used only when a proxy address
// is given (the environment's proxy variables are not read); its password
// goes to libcurl's option only and is wiped when the object goes.
//
// Errors are thrown as std::runtime_error carrying their text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/secret_text.h"

typedef void CURL;
typedef void CURLM;

class HTTP_Worker_Proxy {
 public:
  // Values of the state field.
  static constexpr int kStateConstructed = 0;
  static constexpr int kStateFileOpened = 1;
  static constexpr int kStatePrepared = 2;
  static constexpr int kStateRunningBlocking = 4;
  static constexpr int kStateFinished = 5;
  static constexpr int kStateFailed = 6;

  // Written by the progress callback.
  struct Progress {
    double percent = 0.0;
    int64_t total = 0;
    int64_t received = 0;
  };

  HTTP_Worker_Proxy() = default;
  ~HTTP_Worker_Proxy();
  HTTP_Worker_Proxy(const HTTP_Worker_Proxy&) = delete;
  HTTP_Worker_Proxy& operator=(const HTTP_Worker_Proxy&) = delete;

  // Null: nothing happens.
  void SetUrl(const char* url);
  void SetTargetFile(const char* path);
  void SetProxy(const char* proxy);
  void SetProxyUserName(const char* user_name);
  void SetProxyPassword(const char* password);

  // The base class cannot start: throws "HTTP_Worker::Start can not be used".
  virtual void Start();
  // Prepares the transfer and runs it to its end; true when it succeeded and
  // the body that arrived is not empty.
  [[nodiscard]] bool RunBlocking();
  // At most passes passes of one wait (100 ms at most) and one perform, fewer
  // once the transfer is done; answers done.
  [[nodiscard]] bool Poll(int passes);
  float GetProgress() const { return static_cast<float>(progress_.percent); }
  [[nodiscard]] uint32_t GetReceivedBytes() const { return static_cast<uint32_t>(progress_.received); }
  // The transfer finished, completely and with a 2xx status.
  [[nodiscard]] bool Succeeded() const { return state_ == kStateFinished && transfer_ok_; }
  // Releases the handles and libcurl's global state.
  void Cleanup();

  [[nodiscard]] int GetState() const { return state_; }
  [[nodiscard]] bool IsDone() const { return done_; }

 protected:
  // Opens the target file and sets up the handles (state 2).
  void Prepare();
  // The first perform after preparing; a failure is met again by Poll.
  void PerformOnce();

 private:
  void SetState(int state);
  void CloseTargetFile();
  // Reads libcurl's verdict on the ended transfer and sets the final state.
  void Finish();
  void RemoveTargetFile();
  [[nodiscard]] static size_t WriteBody(char* data, size_t size, size_t count, void* file);
  [[nodiscard]] static int OnProgress(void* record, int64_t total, int64_t received, int64_t, int64_t);

  int state_ = kStateConstructed;
  std::string url_;
  std::string target_file_name_;
  std::string proxy_;
  std::string proxy_user_name_;
  SecretText proxy_password_;
  FILE* target_file_ = nullptr;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  Progress progress_;
  bool done_ = false;
  int running_ = 0;
  bool initialised_ = false;
  bool global_initialised_ = false;
  // The transfer completed with a 2xx status.
  bool transfer_ok_ = false;
  // This object created the target file: it removes it unless the transfer
  // succeeded.
  bool owns_target_file_ = false;
};

class HTTP_Downloader : public HTTP_Worker_Proxy {
 public:
  // Prepares the transfer and performs it once without waiting.
  void Start() override;
};

class HTTP_Uploader : public HTTP_Worker_Proxy {
 public:
  // Throws "HTTP_Uploader::Start can not be used".
  void Start() override;
};
