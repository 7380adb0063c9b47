// Local stand-ins of the update server for the update-client tests, all on
// 127.0.0.1 only: a small HTTP server run in the test (scripted replies,
// error statuses, answers without a length, stalls; it also serves as a
// recording proxy), Python's http.server over a folder of files, a working
// folder switch (the offline archive is looked for there) and piped
// standard input.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_settings.h"
#include "tests/app/app_test_support.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace kvupdtest {

// Transfer limits short enough for the tests: a stalled server is given up
// after about a second.
inline AppSettings FastTransfers(AppSettings settings) {
  settings.transfer_connect_timeout_s = 2;
  settings.transfer_low_speed_limit = 1;
  settings.transfer_low_speed_time_s = 1;
  return settings;
}

using kvapptest::ReadFile;

// The text of the exception a call throws ("(nothing thrown)" when it
// returns).
inline std::string ThrownText(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A listener on 127.0.0.1 whose queue of waiting connections is full and
// never accepted: a new connection to it is not made (its SYN is dropped),
// as with a server that does not answer at all.
class SilentListener {
 public:
  SilentListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listen_fd_, 0);
    socklen_t length = sizeof(address);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Fill the queue: connect until a connection is no longer made.
    for (int i = 0; i < 16; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      clients_.push_back(client);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      pollfd entry{client, POLLOUT, 0};
      if (::poll(&entry, 1, 200) <= 0) {
        full_ = true;
        break;
      }
    }
  }
  ~SilentListener() {
    for (const int client : clients_) ::close(client);
    ::close(listen_fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // False when the queue could not be filled (the kernel kept accepting).
  bool Full() const { return full_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> clients_;
};

struct Request {
  std::string method;
  // The request target as sent: a path, or an absolute URL through a proxy.
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Reply {
  int status = 200;
  std::string body;
  // Content-Length is sent; without it the body ends when the connection
  // closes.
  bool with_length = true;
  // Sends only this many bytes of the body (with the full length announced).
  size_t cut_after = std::string::npos;
  // The body goes out in chunks of this size with a pause between them.
  size_t chunk = 0;
  int pause_ms = 0;
  // Reads the request and then says nothing until the client goes.
  bool stall = false;
};

// One connection at a time, Connection: close. Every wait is bounded, and
// the destructor stops the server.
class TestHttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind or listen failed");
    }
    socklen_t length = sizeof(address);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~TestHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  static constexpr int kPollMs = 50;
  static constexpr int kMaxIdleMs = 30000;

  void Serve() {
    while (!stop_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, kPollMs) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Handle(client);
      ::close(client);
    }
  }

  // Waits until fd is ready for events; false on stop, time-out or error.
  bool Wait(int fd, short events, int max_ms) {
    for (int waited = 0; !stop_ && waited < max_ms; waited += kPollMs) {
      pollfd entry{fd, events, 0};
      const int ready = ::poll(&entry, 1, kPollMs);
      if (ready > 0) return true;
      if (ready < 0) return false;
    }
    return false;
  }

  bool Send(int fd, const char* data, size_t size) {
    while (size > 0) {
      if (!Wait(fd, POLLOUT, kMaxIdleMs)) return false;
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  void Handle(int client) {
    std::string head;
    char block[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!Wait(client, POLLIN, 5000)) return;
      const ssize_t count = ::recv(client, block, sizeof(block), 0);
      if (count <= 0) return;
      head.append(block, static_cast<size_t>(count));
    }
    Request request = Parse(head);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    const Reply reply = handler_(request);
    if (reply.stall) {
      // Hold the connection open, silent, until the client gives up.
      for (int waited = 0; !stop_ && waited < kMaxIdleMs; waited += kPollMs) {
        pollfd entry{client, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) > 0 && ::recv(client, block, sizeof(block), 0) <= 0) break;
      }
      return;
    }
    std::string header = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                         "\r\nConnection: close\r\n";
    if (reply.with_length) header += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    header += "\r\n";
    if (!Send(client, header.data(), header.size())) return;
    const size_t total = std::min(reply.body.size(), reply.cut_after);
    const size_t chunk = reply.chunk == 0 ? total : reply.chunk;
    for (size_t offset = 0; offset < total && !stop_; offset += chunk) {
      if (!Send(client, reply.body.data() + offset, std::min(chunk, total - offset))) return;
      if (reply.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
    }
    ::shutdown(client, SHUT_WR);
    // Let the client read to the end before the close.
    Wait(client, POLLIN, 2000);
  }

  static Request Parse(const std::string& head) {
    Request request;
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    size_t at = line_end + 2;
    while (at < head.size()) {
      const size_t end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string field = head.substr(at, end - at);
      const size_t colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t value = colon + 1;
        while (value < field.size() && field[value] == ' ') ++value;
        request.headers[name] = field.substr(value);
      }
      at = end + 2;
    }
    return request;
  }

  static const char* Reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 204: return "No Content";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Python's http.server over a folder, on 127.0.0.1 and a free port. It
// serves files by path and ignores the query. Available() is false (with the
// reason in Why()) when Python cannot be started.
class PythonFileServer {
 public:
  PythonFileServer(const std::string& python, const std::string& folder, const std::string& log_file) {
    if (python.empty() || ::access(python.c_str(), X_OK) != 0) {
      why_ = "python3 is not installed (scripts/deps.sh installs it)";
      return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> words = {python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                      "--directory", folder};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      why_ = "python3 could not be started";
      return;
    }
    // "Serving HTTP on 127.0.0.1 port N (...)": wait at most 10 s for it.
    std::string text;
    char block[256];
    for (int waited = 0; waited < 10000 && text.find(") ...\n") == std::string::npos; waited += 100) {
      pollfd entry{out[0], POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      const ssize_t count = ::read(out[0], block, sizeof(block));
      if (count <= 0) break;
      text.append(block, static_cast<size_t>(count));
    }
    // The pipe stays open while the server runs: a closed one would end it
    // at its next line of output.
    output_fd_ = out[0];
    const size_t at = text.find(" port ");
    if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 6);
    if (port_ == 0) why_ = "python3 -m http.server did not start: " + text;
  }

  ~PythonFileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_fd_ >= 0) ::close(output_fd_);
  }

  PythonFileServer(const PythonFileServer&) = delete;
  PythonFileServer& operator=(const PythonFileServer&) = delete;

  bool Available() const { return port_ != 0; }
  const std::string& Why() const { return why_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  int port_ = 0;
  std::string why_;
};

// Runs in another working folder for the lifetime of the object.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() { std::filesystem::current_path(previous_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// Standard input reads the given text through a pipe for the lifetime of
// the object.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text) {
    saved_ = ::dup(STDIN_FILENO);
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    const ssize_t written = ::write(ends[1], text.data(), text.size());
    (void)written;
    ::close(ends[1]);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    __fpurge(stdin);
    std::clearerr(stdin);
  }
  ~PipedStdin() {
    __fpurge(stdin);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    std::clearerr(stdin);
  }
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

 private:
  int saved_ = -1;
};

// The path of a tool given by the build, or empty when it was not found.
inline std::string Tool(const char* path) {
  return (path != nullptr && *path != '\0' && ::access(path, X_OK) == 0) ? std::string(path) : std::string();
}

}  // namespace kvupdtest
