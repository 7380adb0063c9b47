/*
 * Moves the body of one URL into one local file through libcurl's multi interface, driven step by
 * step or to the end in one call. The setters only store text; Prepare reads it, opens the file
 * and hands both to libcurl, so they have to be called before it. PerformOnce gives the transfer
 * its first push, Poll keeps it going, and Finish turns libcurl's result, the HTTP status and the
 * state of the file into one verdict. The ownership flag of the target file links the failure
 * paths: while it is set, a failed end deletes the partial file.
 */
#include "app/http_transfer.h"

#include <curl/curl.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/app_settings.h"

namespace {

constexpr const char* kUserAgent = "libcurl-agent/1.0";
// Upper limit of a single wait, so Poll(10) spends at most about 1000 ms waiting before the caller
// gets control back.
constexpr int kWaitTimeoutMs = 100;
// Only web transfers: a URL handed over by a server's file must not read or
// write anything else (file://, and the like).
constexpr const char* kAllowedProtocols = "http,https";

// The message is built in a fixed buffer: snprintf cuts a longer text at 511 characters and still
// terminates it.
[[noreturn]] void ThrowCallFailed(const char* label, const char* reason) {
  char text[512];
  std::snprintf(text, sizeof(text), "%s failed: %s\n", label, reason);
  throw std::runtime_error(text);
}

void CheckEasy(CURLcode code, const char* label) {
  if (code != CURLE_OK) ThrowCallFailed(label, curl_easy_strerror(code));
}

void CheckMulti(CURLMcode code, const char* label) {
  if (code != CURLM_OK) ThrowCallFailed(label, curl_multi_strerror(code));
}

}  // namespace

// The handles go first because libcurl holds the FILE pointer as its write target until then. A
// finished transfer has already closed its file and set the pointer to null, so a file that
// arrived completely is not touched here.
HTTP_Worker_Proxy::~HTTP_Worker_Proxy() {
  Cleanup();
  // A transfer that never ended (a failed preparation, an abandoned poll)
  // still holds its file: close it and take the partial file away.
  if (target_file_ != nullptr) {
    CloseTargetFile();
    RemoveTargetFile();
  }
}

// Null keeps the URL set before, unlike the setters below, where null empties the stored text.
void HTTP_Worker_Proxy::SetUrl(const char* url) {
  if (url == nullptr) return;
  url_ = url;
}

void HTTP_Worker_Proxy::SetTargetFile(const char* path) { target_file_name_ = path ? path : ""; }

void HTTP_Worker_Proxy::SetProxy(const char* proxy) { proxy_ = proxy ? proxy : ""; }

void HTTP_Worker_Proxy::SetProxyUserName(const char* user_name) {
  proxy_user_name_ = user_name ? user_name : "";
}

void HTTP_Worker_Proxy::SetProxyPassword(const char* password) { proxy_password_.Assign(password); }

void HTTP_Worker_Proxy::Start() { throw std::runtime_error("HTTP_Worker::Start can not be used"); }

void HTTP_Downloader::Start() {
  Prepare();
  PerformOnce();
}

void HTTP_Uploader::Start() { throw std::runtime_error("HTTP_Uploader::Start can not be used"); }

// Both end states close the file. After Finish there is nothing left to close; on Poll's error
// paths this is the close that comes before the removal.
void HTTP_Worker_Proxy::SetState(int state) {
  state_ = state;
  if (state == kStateFinished || state == kStateFailed) CloseTargetFile();
}

void HTTP_Worker_Proxy::CloseTargetFile() {
  if (target_file_ != nullptr) {
    std::fclose(target_file_);
    target_file_ = nullptr;
  }
}

// Clearing the flag makes a second call do nothing, so a file that appears later under the same
// name is not deleted by this object.
void HTTP_Worker_Proxy::RemoveTargetFile() {
  if (owns_target_file_) {
    std::remove(target_file_name_.c_str());
    owns_target_file_ = false;
  }
}

// libcurl passes size as 1, so the result is the number of bytes stored. Any number below the one
// handed over makes libcurl end the transfer with a write error, which is how a full disk reaches
// Finish.
size_t HTTP_Worker_Proxy::WriteBody(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

// libcurl reports a total of 0 while the length is unknown, and the percentage then stays at 0
// instead of dividing by zero. With 512 of 2048 bytes received it becomes 25.0. Returning anything
// but 0 would abort the transfer.
int HTTP_Worker_Proxy::OnProgress(void* record, int64_t total, int64_t received, int64_t, int64_t) {
  Progress* progress = static_cast<Progress*>(record);
  progress->percent =
      (total > 0 && received > 0) ? static_cast<double>(received) / static_cast<double>(total) * 100.0
                                  : 0.0;
  progress->total = total;
  progress->received = received;
  return 0;
}

void HTTP_Worker_Proxy::Prepare() {
  // An instance serves one transfer; a second preparation first lets go of
  // the handles and the file of the one before.
  Cleanup();
  CloseTargetFile();
  if (target_file_name_.empty()) {
    throw std::runtime_error("File store name is empty");
  }
  // Mode "wb" empties an existing file of that name at once, before the server has been contacted.
  target_file_ = std::fopen(target_file_name_.c_str(), "wb");
  if (target_file_ == nullptr) {
    char text[1200];
    std::snprintf(text, sizeof(text), "Error creating target file: %s\n", target_file_name_.c_str());
    throw std::runtime_error(text);
  }
  // From here on a throw in this method leaves the file to the destructor, which closes and
  // deletes it.
  owns_target_file_ = true;
  transfer_ok_ = false;
  progress_ = Progress();
  running_ = 0;
  SetState(kStateFileOpened);

  CheckEasy(curl_global_init(CURL_GLOBAL_ALL), "curl_global_init(CURL_GLOBAL_ALL)");
  // Set only after the check has passed, so that Cleanup pairs one curl_global_cleanup with one
  // successful initialisation.
  global_initialised_ = true;
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    throw std::runtime_error("ERROR: curl_easy_init failed");
  }

  const AppSettings& settings = Settings();
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str()), "curl_easy_setopt(CURLOPT_URL)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HTTP_Worker_Proxy::WriteBody),
            "curl_easy_setopt(CURLOPT_WRITEFUNCTION)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, target_file_),
            "curl_easy_setopt(CURLOPT_WRITEDATA)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_USERAGENT, kUserAgent),
            "curl_easy_setopt(CURLOPT_USERAGENT)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &HTTP_Worker_Proxy::OnProgress),
            "curl_easy_setopt(CURLOPT_XFERINFOFUNCTION)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &progress_),
            "curl_easy_setopt(CURLOPT_XFERINFODATA)");
  // Without this libcurl keeps its progress reports switched off and OnProgress is not called.
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L), "curl_easy_setopt(CURLOPT_NOPROGRESS)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L), "curl_easy_setopt(CURLOPT_NOSIGNAL)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, settings.transfer_connect_timeout_s),
            "curl_easy_setopt(CURLOPT_CONNECTTIMEOUT)");
  // Works together with the next option: the transfer is aborted once its speed stays below this
  // limit for the given number of seconds.
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, settings.transfer_low_speed_limit),
            "curl_easy_setopt(CURLOPT_LOW_SPEED_LIMIT)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, settings.transfer_low_speed_time_s),
            "curl_easy_setopt(CURLOPT_LOW_SPEED_TIME)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, kAllowedProtocols),
            "curl_easy_setopt(CURLOPT_PROTOCOLS_STR)");
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols),
            "curl_easy_setopt(CURLOPT_REDIR_PROTOCOLS_STR)");
  // An empty proxy text means no proxy at all: libcurl would otherwise take
  // one from the environment.
  CheckEasy(curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str()), "curl_easy_setopt(CURLOPT_PROXY)");
  if (!proxy_user_name_.empty()) {
    CheckEasy(curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy_user_name_.c_str()),
              "curl_easy_setopt(CURLOPT_PROXYUSERNAME)");
  }
  if (!proxy_password_.empty()) {
    CheckEasy(curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy_password_.c_str()),
              "curl_easy_setopt(CURLOPT_PROXYPASSWORD)");
  }

  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    ThrowCallFailed("curl_multi_init()", curl_multi_strerror(CURLM_OUT_OF_MEMORY));
  }
  CheckMulti(curl_multi_add_handle(multi_, easy_), "curl_multi_add_handle()");
  // Tells Cleanup that the easy handle now sits in the multi handle and has to be taken out first.
  initialised_ = true;
  SetState(kStatePrepared);
  done_ = false;
}

// Even if the transfer ends within this call, only Poll notices it and runs Finish, so at least
// one Poll is needed afterwards.
void HTTP_Worker_Proxy::PerformOnce() { curl_multi_perform(multi_, &running_); }

bool HTTP_Worker_Proxy::Poll(int passes) {
  for (int pass = 0; pass < passes && !done_; ++pass) {
    const CURLMcode waited = curl_multi_wait(multi_, nullptr, 0, kWaitTimeoutMs, nullptr);
    if (waited != CURLM_OK) {
      SetState(kStateFailed);
      RemoveTargetFile();
      ThrowCallFailed("curl_multi_wait()", curl_multi_strerror(waited));
    }
    // Runs after a wait that merely timed out as well, which lets libcurl apply its own time
    // limits to a silent server.
    const CURLMcode performed = curl_multi_perform(multi_, &running_);
    if (performed != CURLM_OK) {
      SetState(kStateFailed);
      RemoveTargetFile();
      ThrowCallFailed("curl_multi_perform()", curl_multi_strerror(performed));
    }
    // The multi handle holds a single transfer, so 0 means that it has ended, whether well or
    // badly.
    if (running_ == 0) {
      Finish();
    }
  }
  return done_;
}

void HTTP_Worker_Proxy::Finish() {
  bool completed = false;
  int queued = 0;
  // curl_multi_perform reports only errors of the multi handle itself; the result of the transfer
  // is found in this message queue.
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
      completed = message->data.result == CURLE_OK;
    }
  }
  long status = 0;
  if (completed && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    completed = false;
  }
  // A short write into the file also ends the transfer with an error; a
  // file that cannot be flushed and closed counts the same.
  bool file_ok = target_file_ != nullptr && std::fflush(target_file_) == 0 && !std::ferror(target_file_);
  if (target_file_ != nullptr) {
    // The close stands before the && so that it happens even when the flush has already failed.
    file_ok = (std::fclose(target_file_) == 0) && file_ok;
    target_file_ = nullptr;
  }
  // Redirects are not followed by default, so a 3xx answer counts as a failure just like 404 or
  // 500.
  transfer_ok_ = completed && file_ok && status >= 200 && status < 300;
  SetState(kStateFinished);
  done_ = true;
  if (!transfer_ok_) RemoveTargetFile();
}

bool HTTP_Worker_Proxy::RunBlocking() {
  Prepare();
  SetState(kStateRunningBlocking);
  PerformOnce();
  while (!Poll(1)) {
  }
  curl_off_t size = 0;
  const bool has_body = curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &size) == CURLE_OK && size > 0;
  if (!Succeeded() || !has_body) {
    // Needed for a 2xx answer without a body, whose empty file Finish has kept; after other
    // failures the file is already gone and the call does nothing.
    RemoveTargetFile();
    return false;
  }
  return true;
}

// Each part is tested separately because Prepare can throw between any two of them. The easy
// handle leaves the multi handle before either is released, as libcurl requires, and the cleared
// fields make repeated calls harmless.
void HTTP_Worker_Proxy::Cleanup() {
  if (initialised_) {
    curl_multi_remove_handle(multi_, easy_);
    initialised_ = false;
  }
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  if (global_initialised_) {
    curl_global_cleanup();
    global_initialised_ = false;
  }
}
