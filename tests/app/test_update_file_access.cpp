// Update-server file access: the offline archive answers a request by its
// member name without touching the network; online requests carry their
// parameters escaped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "app/app_settings.h"
#include "app/universal_file_access.h"
#include "tests/app/app_test_support.h"
#include "tests/app/update_server_support.h"

namespace {

using kvupdtest::Exists;
using kvupdtest::ReadFile;
using kvupdtest::Reply;
using kvupdtest::Request;
using kvupdtest::TestHttpServer;

// The generator starts from the same seed on every call, so results repeat between runs and a
// shorter result is the beginning of a longer one. All byte values can occur, zero and line ends
// included.
std::string RandomBytes(size_t size) {
  std::mt19937 generator(2121);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

class UpdateFileAccess : public ::testing::Test {
 protected:
  // Each request gets the same body, which no archive member holds, so the content of a target
  // file tells which source answered. The request type is spelled with its namespace because the
  // fixture's own Request() hides the plain name.
  UpdateFileAccess()
      : settings_(kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir_))),
        run_folder_(MakeFolder(dir_.path() / "run")),
        in_run_folder_(run_folder_),
        server_([](const kvupdtest::Request&) {
          Reply reply;
          reply.body = "from the server";
          return reply;
        }) {}

  // Static and returning its argument, so the initializer list can create the folder before the
  // working folder is switched to it.
  static std::filesystem::path MakeFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }

  // Makes "kvadm_offline_data.zip" in the working folder with the zip tool
  // from the given members (a name with "/" lands in that folder).
  bool MakeArchive(const std::map<std::string, std::string>& members) {
    // Without the tool the answer is false, as it is when zip fails; the tests turn either into a
    // skip.
    const std::string zip = kvupdtest::Tool(KV_ZIP_TOOL);
    if (zip.empty()) return false;
    const std::filesystem::path staging = dir_.path() / "staging";
    std::filesystem::remove_all(staging);
    std::string names;
    for (const auto& [name, content] : members) {
      // For a plain name this makes the staging folder itself, removed above; for
      // "data/products_info.xml" it makes staging/data.
      std::filesystem::create_directories((staging / name).parent_path());
      dir_.File("staging/" + name, content);
      names += " " + ShellQuote(name);
    }
    const std::string archive = (run_folder_ / UniversalFileAccess::kArchiveName).string();
    // zip adds to an archive that already exists, so members of an earlier case would stay in it,
    // and a file that is no archive would make zip fail.
    std::filesystem::remove(archive);
    // Running zip inside the staging folder stores the member names exactly as given, without the
    // path of the temporary folder.
    const std::string command = "cd " + ShellQuote(staging.string()) + " && " + ShellQuote(zip) + " -q " +
                                ShellQuote(archive) + names;
    return std::system(command.c_str()) == 0 && Exists(archive);
  }

  std::string Request(const std::string& file_part) const {
    return server_.HostPort() + "/upd/get?action=getfile&" + file_part;
  }

  // The order of these members matters: settings_ and run_folder_ are built from dir_, and
  // in_run_folder_ from run_folder_. Destruction runs in reverse, so dir_ goes last.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  std::filesystem::path run_folder_;
  kvupdtest::ScopedWorkingFolder in_run_folder_;
  TestHttpServer server_;
};

// Each case puts its own archive in place, does one blocking Run() and checks the result, the
// target and the printed text. The URLs name the running test server, so a fall back to the
// network would show up in its request list.
TEST_F(UpdateFileAccess, OfflineArchiveAnswersByMemberNameAndNothingReachesTheServer) {
  const std::string software = RandomBytes(200 * 1024);
  const std::string firmware = RandomBytes(5000);
  struct Case {
    const char* name;
    std::map<std::string, std::string> members;  // empty: a file that is not a zip archive
    std::string request;
    std::map<std::string, std::string> parameters;
    bool target_in_missing_folder;
    bool expected;
    std::string expected_content;
    // Beginning of the text expected on stdout; empty means that nothing at all may be printed.
    std::string expected_output;
  };
  const std::string extract_failed = "UniversalFileAccess::RunOffline ERROR: Failed to extract archive entry.\n";
  const std::string load_failed = "UniversalFileAccess::RunOffline ERROR: Failed to load archive file.\n";
  const Case cases[] = {
      {"member written byte-equal", {{"software_info.xml", software}, {"other.txt", "x"}},
       Request("file=software_info.xml"), {}, false, true, software, ""},
      {"parameters do not change the member", {{"software_info.xml", software}},
       Request("file=software_info.xml"), {{"sn", "HJKMP0731F2C"}, {"client", "a b"}}, false, true, software, ""},
      {"a file under hist/ and a folder", {{"fw_ZE_type_C1.bin", firmware}},
       server_.HostPort() + "/fw/hist/ZE/fw_ZE_type_C1.bin", {}, false, true, firmware, ""},
      {"a member inside a folder does not answer", {{"data/products_info.xml", "<kavri_products/>"}},
       Request("file=products_info.xml"), {}, false, false, "", ""},
      {"a 0-byte member", {{"products_info.xml", ""}, {"other.txt", "x"}}, Request("file=products_info.xml"), {},
       false, false, "", extract_failed},
      {"not a zip archive", {}, Request("file=products_info.xml"), {}, false, false, "", load_failed},
      {"target that cannot be written", {{"software_info.xml", software}}, Request("file=software_info.xml"), {},
       true, false, "", "UniversalFileAccess::RunOffline ERROR: Failed to write target file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.members.empty()) {
      dir_.File("run/kvadm_offline_data.zip", "this is not a zip archive\n");
    } else if (!MakeArchive(c.members)) {
      GTEST_SKIP() << "the zip tool is not installed (scripts/deps.sh installs it)";
    }
    // The folder "missing" is never created, so the target cannot be opened for writing there.
    const std::string target = c.target_in_missing_folder ? dir_.Path("missing/target") : dir_.Path("target");
    UniversalFileAccess access;
    access.SetUrl(c.request.c_str());
    for (const auto& [name, value] : c.parameters) access.AddParameter(name.c_str(), value.c_str());
    access.SetTargetPath(target.c_str());
    testing::internal::CaptureStdout();
    const bool result = access.Run();
    std::fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.expected, result);
    if (c.expected) {
      // Compared as a bool so that a mismatch does not print 204800 binary bytes.
      EXPECT_TRUE(ReadFile(target) == c.expected_content);
    } else {
      // A failed run must leave no target behind, not even an empty one.
      EXPECT_FALSE(Exists(target));
    }
    if (c.expected_output.empty()) {
      EXPECT_EQ("", output);
    } else {
      EXPECT_EQ(0u, output.find(c.expected_output)) << output;
    }
    // Otherwise the file of a successful case would still be there when a later case expects none.
    std::filesystem::remove(target);
  }
  // Covers the failing cases too: a member the archive lacks makes the run fail instead of asking
  // the server.
  EXPECT_TRUE(server_.Requests().empty()) << "a request went to the server";
}

TEST_F(UpdateFileAccess, PolledFormAnswersFromTheArchiveInGetResult) {
  const std::string software = RandomBytes(1000);
  if (!MakeArchive({{"software_info.xml", software}})) GTEST_SKIP() << "the zip tool is not installed";
  const std::string target = dir_.Path("target");
  UniversalFileAccess access;
  const std::string request = Request("file=software_info.xml");
  access.SetUrl(request.c_str());
  access.SetTargetPath(target.c_str());
  access.StartAsync();
  EXPECT_TRUE(access.IsDone(10));
  EXPECT_EQ(100.0f, access.GetProgress());
  // Done and 100 percent do not yet mean that the file exists: with an archive, the target is
  // written by GetResult().
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(access.GetResult());
  EXPECT_TRUE(ReadFile(target) == software);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UpdateFileAccess, MemberNamesOfRequests) {
  struct Case {
    const char* request;
    const char* member;
  };
  // All that follows "file=" counts as the name, so "&sn=S&sid=&client=" stays part of it; a
  // request without "file=" gives the part after its last slash, or the whole text if it has none.
  const Case cases[] = {
      {"host/upd/get?action=getfile&file=products_info.xml", "products_info.xml"},
      {"host/upd/get?action=getfile&file=fw_ZZ_type_C1.bin&sn=S&sid=&client=", "fw_ZZ_type_C1.bin&sn=S&sid=&client="},
      {"host/fw/hist/ZE/fw.bin", "fw.bin"},
      {"products_info.xml", "products_info.xml"},
  };
  for (const Case& c : cases) {
    UniversalFileAccess access;
    access.SetUrl(c.request);
    // A parameter called "file" must not replace the name taken from the URL.
    access.AddParameter("file", "other.xml");
    EXPECT_EQ(c.member, access.MemberName()) << c.request;
  }
}

TEST_F(UpdateFileAccess, OnlineValuesArrivePercentEscapedAndNamesAsGiven) {
  const std::string target = dir_.Path("target");
  UniversalFileAccess access;
  const std::string request = Request("file=software_info.xml");
  access.SetUrl(request.c_str());
  // Unescaped, the "&" would end the value and start a parameter x; escaped, the value arrives as
  // ZE%204%2F1%26x%3Dy.
  access.AddParameter("model_name", "ZE 4/1&x=y");
  // Names are sent untouched: escaping this one again would turn "%20" into "%2520".
  access.AddParameter("s%20n", "plain");
  access.AddParameter("operation", "");
  access.SetTargetPath(target.c_str());
  // With an archive in the working folder, Run() would answer from it and send no request.
  ASSERT_FALSE(access.IsArchivePresent());
  EXPECT_TRUE(access.Run());
  EXPECT_EQ("from the server", ReadFile(target));
  const std::vector<kvupdtest::Request> seen = server_.Requests();
  // Must stop the test on failure, since seen[0] is read next.
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("/upd/get?action=getfile&file=software_info.xml&model_name=ZE%204%2F1%26x%3Dy&s%20n=plain&operation=",
            seen[0].target);
  EXPECT_EQ("libcurl-agent/1.0", seen[0].headers.at("user-agent"));
}

}  // namespace
