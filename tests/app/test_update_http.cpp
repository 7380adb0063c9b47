// HTTP transfers: blocking and polled, their verdicts, the target file they
// leave, progress, proxies and preparation errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/http_transfer.h"
#include "app/universal_file_access.h"
#include "tests/app/app_test_support.h"
#include "tests/app/update_server_support.h"

namespace update_http_test {

namespace {

using kvupdtest::Exists;
using kvupdtest::ReadFile;
using kvupdtest::Reply;
using kvupdtest::Request;
using kvupdtest::TestHttpServer;
using kvupdtest::ThrownText;

// Bound of the polling loops: 120 calls of Poll(10), each at most about a
// second, end a transfer that the time-outs failed to end.
constexpr int kMaxPollCalls = 120;

std::string Base64(const std::string& text) {
  static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
    out += {kDigits[(n >> 18) & 63], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], kDigits[n & 63]};
  }
  if (i + 1 == text.size()) {
    const unsigned n = static_cast<unsigned char>(text[i]) << 16;
    out += {kDigits[(n >> 18) & 63], kDigits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const unsigned n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += {kDigits[(n >> 18) & 63], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], '='};
  }
  return out;
}

std::string RandomBytes(size_t size) {
  std::mt19937 generator(68);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Sets or removes environment variables for the lifetime of the object.
class ScopedEnvironment {
 public:
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  void Remember(const char* name) {
    const char* value = getenv(name);
    saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
  }
  std::vector<Saved> saved_;
};

class UpdateHttp : public ::testing::Test {
 protected:
  UpdateHttp() : settings_(kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir_))) {}

  // Runs one transfer of url into target, blocking or polled; the percent
  // seen before the end goes to *progress.
  static bool Transfer(bool blocking, const std::string& url, const std::string& target,
                       std::vector<float>* progress = nullptr) {
    if (blocking) {
      HTTP_Worker_Proxy worker;
      worker.SetUrl(url.c_str());
      worker.SetTargetFile(target.c_str());
      const bool result = worker.RunBlocking();
      worker.Cleanup();
      return result;
    }
    HTTP_Downloader downloader;
    downloader.SetUrl(url.c_str());
    downloader.SetTargetFile(target.c_str());
    downloader.Start();
    int calls = 0;
    while (calls < kMaxPollCalls && !downloader.Poll(1)) {
      if (progress != nullptr) progress->push_back(downloader.GetProgress());
      ++calls;
    }
    EXPECT_TRUE(downloader.IsDone()) << url << ": the transfer did not end";
    return downloader.Succeeded();
  }

  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
};

TEST_F(UpdateHttp, VerdictsAndTargetFilesOfBlockingAndPolledTransfers) {
  const std::string served = RandomBytes(300 * 1024);
  std::filesystem::create_directories(dir_.path() / "site" / "fw");
  const std::string served_file = dir_.File("site/fw/image.bin", served);
  kvupdtest::PythonFileServer files(KV_PYTHON3, dir_.Path("site"), dir_.Path("python.log"));
  if (!files.Available()) GTEST_SKIP() << files.Why();

  TestHttpServer scripted([](const Request& request) {
    Reply reply;
    if (request.target == "/missing") {
      reply.status = 404;
      reply.body = "<html>404 page: no such file</html>";
    } else if (request.target == "/stall") {
      reply.stall = true;
    } else if (request.target == "/cut") {
      reply.body = std::string(10000, 'x');
      reply.cut_after = 4000;
    } else if (request.target == "/empty") {
      reply.body.clear();
    } else if (request.target == "/error") {
      reply.status = 500;
      reply.body = "server error page";
    }
    return reply;
  });

  struct Case {
    const char* name;
    std::string url;
    bool blocking_ok;
    bool polled_ok;
  };
  kvupdtest::SilentListener silent;
  ASSERT_TRUE(silent.Full()) << "the silent listener still accepts connections";
  // The silent listener is given up at the connect time-out, once per way
  // of transferring: the shortest one keeps the test short (every other
  // server here answers the connection at once).
  Settings().transfer_connect_timeout_s = 1;

  const Case cases[] = {
      {"200 from the file server", files.HostPort() + "/fw/image.bin", true, true},
      {"server that never answers the connection", silent.HostPort() + "/fw/image.bin", false, false},
      {"404 page", scripted.HostPort() + "/missing", false, false},
      {"500 page", scripted.HostPort() + "/error", false, false},
      {"closed port", "127.0.0.1:" + std::to_string(kvupdtest::ClosedPort()) + "/fw/image.bin", false, false},
      {"stalled server", scripted.HostPort() + "/stall", false, false},
      {"body cut short of its length", scripted.HostPort() + "/cut", false, false},
      // A complete empty answer is a finished transfer, but a blocking run
      // wants a body.
      {"200 with an empty body", scripted.HostPort() + "/empty", false, true},
      // Only web transfers: a URL naming a local file reads nothing.
      {"file URL", "file://" + served_file, false, false},
  };
  for (const Case& c : cases) {
    for (const bool blocking : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? " (blocking)" : " (polled)"));
      const std::string target = dir_.Path("target.bin");
      const bool expected = blocking ? c.blocking_ok : c.polled_ok;
      EXPECT_EQ(expected, Transfer(blocking, c.url, target));
      if (!expected) {
        EXPECT_FALSE(Exists(target)) << "a failed transfer left its target file";
        continue;
      }
      ASSERT_TRUE(Exists(target));
      if (c.url.find("/fw/image.bin") != std::string::npos) {
        const std::string cmp = kvupdtest::Tool(KV_CMP_TOOL);
        if (!cmp.empty()) {
          EXPECT_EQ(0, std::system((cmp + " -s " + ShellQuote(served_file) + " " + ShellQuote(target)).c_str()));
        }
        EXPECT_TRUE(ReadFile(target) == served);
      }
      std::filesystem::remove(target);
    }
  }
}

TEST_F(UpdateHttp, AnErrorPageNeverReplacesAFileOfTheSameName) {
  TestHttpServer server([](const Request&) {
    Reply reply;
    reply.status = 404;
    reply.body = "not here";
    return reply;
  });
  const std::string target = dir_.File("fw_info.xml", "<kavri_products/>");
  EXPECT_FALSE(Transfer(true, server.HostPort() + "/upd/get", target));
  EXPECT_FALSE(Exists(target));
}

TEST_F(UpdateHttp, PercentStaysZeroWithoutALengthAndReaches100WithOne) {
  const std::string body = RandomBytes(48 * 1024);
  for (const bool with_length : {false, true}) {
    SCOPED_TRACE(with_length ? "with a length" : "without a length");
    TestHttpServer server([&](const Request&) {
      Reply reply;
      reply.body = body;
      reply.with_length = with_length;
      reply.chunk = 4096;
      reply.pause_ms = 15;
      return reply;
    });
    HTTP_Downloader downloader;
    const std::string url = server.HostPort() + "/file";
    const std::string target = dir_.Path(with_length ? "with.bin" : "without.bin");
    downloader.SetUrl(url.c_str());
    downloader.SetTargetFile(target.c_str());
    downloader.Start();
    std::vector<float> seen;
    for (int calls = 0; calls < kMaxPollCalls * 10 && !downloader.Poll(1); ++calls) {
      seen.push_back(downloader.GetProgress());
    }
    ASSERT_TRUE(downloader.IsDone());
    ASSERT_TRUE(downloader.Succeeded());
    EXPECT_TRUE(ReadFile(target) == body);
    EXPECT_EQ(body.size(), downloader.GetReceivedBytes());
    ASSERT_FALSE(seen.empty());
    if (!with_length) {
      for (const float percent : seen) EXPECT_EQ(0.0f, percent);
      EXPECT_EQ(0.0f, downloader.GetProgress());
    } else {
      EXPECT_FLOAT_EQ(100.0f, downloader.GetProgress());
      bool between = false;
      for (const float percent : seen) between = between || (percent > 0.0f && percent < 100.0f);
      EXPECT_TRUE(between) << "no progress was seen on the way";
    }
  }
}

TEST_F(UpdateHttp, PreparationErrorsAndStartsThatCannotBeUsed) {
  {
    HTTP_Downloader downloader;
    downloader.SetUrl("127.0.0.1:1/x");
    EXPECT_EQ("File store name is empty", ThrownText([&] { downloader.Start(); }));
    EXPECT_EQ(HTTP_Worker_Proxy::kStateConstructed, downloader.GetState());
  }
  {
    HTTP_Worker_Proxy worker;
    const std::string target = dir_.Path("no/such/folder/file.bin");
    worker.SetUrl("127.0.0.1:1/x");
    worker.SetTargetFile(target.c_str());
    EXPECT_EQ("Error creating target file: " + target + "\n", ThrownText([&] { worker.RunBlocking(); }));
  }
  {
    HTTP_Worker_Proxy worker;
    EXPECT_EQ("HTTP_Worker::Start can not be used", ThrownText([&] { worker.Start(); }));
    HTTP_Uploader uploader;
    EXPECT_EQ("HTTP_Uploader::Start can not be used", ThrownText([&] { uploader.Start(); }));
  }
}

TEST_F(UpdateHttp, PollWithNoPassesOnlyAnswersTheDoneFlag) {
  TestHttpServer server([](const Request&) {
    Reply reply;
    reply.body = "abc";
    return reply;
  });
  HTTP_Downloader downloader;
  const std::string url = server.HostPort() + "/f";
  const std::string target = dir_.Path("f");
  downloader.SetUrl(url.c_str());
  downloader.SetTargetFile(target.c_str());
  downloader.Start();
  EXPECT_FALSE(downloader.Poll(0));
  EXPECT_EQ(HTTP_Worker_Proxy::kStatePrepared, downloader.GetState());
  for (int calls = 0; calls < kMaxPollCalls && !downloader.Poll(10); ++calls) {
  }
  EXPECT_TRUE(downloader.Poll(0));
  EXPECT_TRUE(downloader.Succeeded());
  EXPECT_EQ("abc", ReadFile(target));
}

TEST_F(UpdateHttp, WithoutProxyTextsNoProxyIsUsedNotEvenOneFromTheEnvironment) {
  TestHttpServer proxy([](const Request&) {
    Reply reply;
    reply.body = "through the proxy";
    return reply;
  });
  TestHttpServer server([](const Request&) {
    Reply reply;
    reply.body = "direct";
    return reply;
  });
  ScopedEnvironment environment;
  const std::string proxy_url = "http://" + proxy.HostPort();
  environment.Set("http_proxy", proxy_url.c_str());
  environment.Set("all_proxy", proxy_url.c_str());
  environment.Set("ALL_PROXY", proxy_url.c_str());
  environment.Set("no_proxy", nullptr);
  environment.Set("NO_PROXY", nullptr);
  for (const bool blocking : {true, false}) {
    const std::string target = dir_.Path(blocking ? "blocking" : "polled");
    EXPECT_TRUE(Transfer(blocking, server.HostPort() + "/file", target));
    EXPECT_EQ("direct", ReadFile(target));
  }
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_EQ(2u, server.Requests().size());
}

TEST_F(UpdateHttp, ProxyGetsTheAbsoluteUrlAndTheCredentialsAndThePasswordIsNeverPrinted) {
  const std::string user = "kvuser";
  const std::string password = "pw-Secret-68";
  TestHttpServer proxy([](const Request&) {
    Reply reply;
    reply.body = "through the proxy";
    return reply;
  });
  TestHttpServer server([](const Request&) {
    Reply reply;
    reply.body = "direct";
    return reply;
  });
  const std::string request = server.HostPort() + "/upd/get?action=getfile&file=fw_info.bin";

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool worker_result = false;
  bool access_result = false;
  {
    HTTP_Downloader downloader;
    const std::string target = dir_.Path("worker.bin");
    downloader.SetUrl(request.c_str());
    downloader.SetTargetFile(target.c_str());
    downloader.SetProxy(proxy.HostPort().c_str());
    downloader.SetProxyUserName(user.c_str());
    downloader.SetProxyPassword(password.c_str());
    downloader.Start();
    for (int calls = 0; calls < kMaxPollCalls && !downloader.Poll(10); ++calls) {
    }
    worker_result = downloader.Succeeded();
  }
  {
    UniversalFileAccess access(proxy.HostPort().c_str(), user.c_str(), password.c_str());
    const std::string target = dir_.Path("access.bin");
    access.SetUrl(request.c_str());
    access.AddParameter("sn", "HJKMP0731F2C");
    access.SetTargetPath(target.c_str());
    access_result = access.RunOnlineBlocking();
  }
  std::fflush(stdout);
  const std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

  EXPECT_TRUE(worker_result);
  EXPECT_TRUE(access_result);
  EXPECT_EQ("through the proxy", ReadFile(dir_.Path("worker.bin")));
  EXPECT_EQ("through the proxy", ReadFile(dir_.Path("access.bin")));
  EXPECT_TRUE(server.Requests().empty());
  const std::vector<Request> seen = proxy.Requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("http://" + request, seen[0].target);
  EXPECT_EQ("http://" + request + "&sn=HJKMP0731F2C", seen[1].target);
  for (const Request& r : seen) {
    EXPECT_EQ("Basic " + Base64(user + ":" + password), r.headers.count("proxy-authorization")
                                                             ? r.headers.at("proxy-authorization")
                                                             : std::string());
    EXPECT_EQ(std::string::npos, r.target.find(password));
  }
  EXPECT_EQ(std::string::npos, output.find(password)) << output;
}

}  // namespace

}  // namespace update_http_test
