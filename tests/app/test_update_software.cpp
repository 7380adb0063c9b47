// Software package information: the list built from "sw_info.xml", its
// look-ups and refusals, fetching it, running a downloaded item only when
// its digest was set beforehand, and the controller's package check.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "app/app_settings.h"
#include "app/controller.h"
#include "app/software_data_access.h"
#include "platform/md5.h"
#include "tests/app/app_test_support.h"
#include "tests/app/update_server_support.h"

namespace update_software_test {

namespace {

using kvupdtest::Exists;
using kvupdtest::ReadFile;
using kvupdtest::Reply;
using kvupdtest::Request;
using kvupdtest::TestHttpServer;
using kvupdtest::ThrownText;

// The listing shared by most list tests. The tests below rely on it holding four items, with
// kavri_linux_sp first, kavri_win_api_sp last and one item that carries no version.
const std::string kFixture = std::string(KV_APP_FIXTURES) + "/update/software_info.xml";

// Reads one field through GetInfo. The buffer is filled with 'z' beforehand, so an answer that
// writes nothing or leaves out its terminator cannot pass for an empty or correct text.
std::string Info(Software_Item& item, int type) {
  char text[200];
  std::memset(text, 'z', sizeof(text));
  EXPECT_TRUE(item.GetInfo(type, text, sizeof(text)));
  return text;
}

// Builds one item of a listing. Without a url the download_url element is still written, but
// empty, which is enough for tests that never download.
std::string ItemXml(const std::string& short_name, const std::string& version, const std::string& url = "") {
  return "<item><version>" + version + "</version><short_name>" + short_name +
         "</short_name><download_url>" + url + "</download_url></item>";
}

class UpdateSoftware : public ::testing::Test {
 protected:
  // The folders must exist before a test writes a listing or starts a download, so both are
  // created here. The list is pointed at the working directory, which is where tests place
  // sw_info.xml by hand.
  UpdateSoftware()
      : settings_(kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir_))),
        in_run_folder_(MakeFolder(dir_.path() / "run")) {
    std::filesystem::create_directories(Settings().working_dir);
    list_.SetDownloadDirectory(Settings().working_dir);
  }

  static std::filesystem::path MakeFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }

  // Builds the list with its printing captured.
  bool Build() {
    // The capture has to end before the result is handed back, so the list's printing stays out of
    // the test log and the next capture can start.
    testing::internal::CaptureStdout();
    const bool built = list_.BuildItemsList();
    testing::internal::GetCapturedStdout();
    return built;
  }

  // Declared first because settings_ and in_run_folder_ are initialised from it. Members are
  // destroyed in reverse order, so the folder also outlives both of them.
  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  kvupdtest::ScopedWorkingFolder in_run_folder_;
  Software_Data_Access list_;
};

TEST_F(UpdateSoftware, BuildingTwiceKeepsTheCountAndItemsAnswerTheirFields) {
  EXPECT_EQ(Settings().WorkingFile("sw_info.xml"), list_.GetLocalFile());
  dir_.File("work/sw_info.xml", ReadFile(kFixture));
  ASSERT_TRUE(Build());
  // The second build has to replace the first one's items. If it appended them, the count below
  // would be 8 instead of 4.
  ASSERT_TRUE(Build());
  EXPECT_EQ(4, list_.GetItemCount());

  Software_Item* item = nullptr;
  ASSERT_TRUE(list_.FindItemByShortName("kavri_linux_sp", &item));
  EXPECT_EQ("4.33.1", Info(*item, Software_Item::kVersion));
  EXPECT_EQ("kavri_linux_sp", Info(*item, Software_Item::kShortName));
  EXPECT_EQ("KAVRI Software Package for Linux", Info(*item, Software_Item::kPublicName));
  EXPECT_EQ("downloads/kavri_linux_sp_4.33.1.tgz", Info(*item, Software_Item::kDownloadUrl));
  EXPECT_EQ("1", Info(*item, Software_Item::kSoftwareType));
  EXPECT_EQ("2", Info(*item, Software_Item::kPlatform));
  // Comparing addresses shows that the look-up hands out the list's own entry, not a copy of it.
  EXPECT_EQ(&list_.GetItem(0), item);
  ASSERT_TRUE(list_.FindItemByShortName("kavri_win_api_sp", &item));
  EXPECT_EQ(&list_.GetItem(3), item);
  // Names match exactly: another case is refused, and so is "kavri_linux", which is only the
  // beginning of an existing name. An unknown name in a filled list answers false and does not
  // throw.
  EXPECT_FALSE(list_.FindItemByShortName("KAVRI_LINUX_SP", &item));
  EXPECT_FALSE(list_.FindItemByShortName("kavri_linux", &item));

  // A field cut to its buffer keeps its terminator.
  char small[6];
  // Six bytes hold "KAVRI" and the terminator. Cutting the longer public name still counts as
  // success, so a caller is not told that text was lost.
  EXPECT_TRUE(list_.GetItem(0).GetInfo(Software_Item::kPublicName, small, sizeof(small)));
  EXPECT_STREQ("KAVRI", small);
}

TEST_F(UpdateSoftware, RefusalsOfTheListAndItsItems) {
  Software_Item* item = nullptr;
  // An empty list is treated differently from an unknown name: the look-up throws here, while in a
  // filled list it returns false.
  EXPECT_EQ("There are no software items available",
            ThrownText([&] { list_.FindItemByShortName("kavri_linux_sp", &item); }));
  EXPECT_EQ("GetItem - Non existing item", ThrownText([&] { list_.GetItem(0); }));

  testing::internal::CaptureStdout();
  // No sw_info.xml has been written yet, so the build must throw. Its message is left open; the
  // test only requires that something is thrown.
  EXPECT_NE("(nothing thrown)", ThrownText([&] { list_.BuildItemsList(); }));
  // Position 0 means that the heading is printed first, even when the build fails afterwards.
  EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("XML file results:"));

  dir_.File("work/sw_info.xml", ReadFile(kFixture));
  ASSERT_TRUE(Build());
  // Valid indexes run from 0 to the count less one, so with four items index 4 is the first one
  // refused.
  EXPECT_EQ("GetItem - Non existing item", ThrownText([&] { list_.GetItem(list_.GetItemCount()); }));
  EXPECT_EQ("GetItem - Non existing item", ThrownText([&] { list_.GetItem(-1); }));
  char text[20];
  // An information type that is not known throws, unlike a known field without a value, which
  // reads as empty text further down.
  EXPECT_EQ("Software_Item::GetInfo - Information type was not found in xml_data_binds",
            ThrownText([&] { list_.GetItem(0).GetInfo(6, text, sizeof(text)); }));
  ASSERT_TRUE(list_.FindItemByShortName("tool_without_version", &item));
  // The item lacks a version, yet GetInfo succeeds with an empty string. Info would fail the test
  // if it returned false.
  EXPECT_EQ("", Info(*item, Software_Item::kVersion));
}

TEST_F(UpdateSoftware, TheListKeepsItsFirst200Items) {
  std::string xml = "<software_updates>";
  // Makes item0 to item204, five more than the list takes. The surplus is dropped without failing
  // the build: item199 is the last one kept and item200 can no longer be found.
  for (int i = 0; i < 205; ++i) xml += ItemXml("item" + std::to_string(i), "1." + std::to_string(i));
  xml += "</software_updates>";
  dir_.File("work/sw_info.xml", xml);
  ASSERT_TRUE(Build());
  EXPECT_EQ(200, list_.GetItemCount());
  EXPECT_EQ("item199", Info(list_.GetItem(199), Software_Item::kShortName));
  Software_Item* item = nullptr;
  EXPECT_FALSE(list_.FindItemByShortName("item200", &item));
}

TEST_F(UpdateSoftware, FetchingSendsTheSameRequestAndAFailedFetchLeavesTheList) {
  const std::string listing = ReadFile(kFixture);
  // Atomic because the test changes it while the server is up, and the handler may read it on
  // another thread.
  std::atomic<bool> failing{false};
  TestHttpServer server([&](const Request&) {
    Reply reply;
    reply.status = failing ? 404 : 200;
    reply.body = failing ? "<html>gone</html>" : listing;
    return reply;
  });
  AppSettings settings = Settings();
  // The port is known only once the server is up, so the host is put into a copy of the settings,
  // and the list is created after that copy is in force.
  settings.update_server_host = server.HostPort();
  ScopedAppSettings with_server(settings);
  Software_Data_Access list;
  list.SetDownloadDirectory(Settings().working_dir);
  EXPECT_EQ(server.HostPort() + "/upd/get?action=getfile&", list.GetRequestBase());

  testing::internal::CaptureStdout();
  EXPECT_TRUE(list.GetVersionDataFromServer());
  // Fetching the same listing again must leave four items, so a repeated fetch replaces the list
  // just as a repeated build does.
  EXPECT_TRUE(list.GetVersionDataFromServer());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(4, list.GetItemCount());
  EXPECT_EQ(listing, ReadFile(list.GetLocalFile()));

  failing = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(list.GetVersionDataFromServer());
  EXPECT_EQ("Failed to acquire software data file.\n", testing::internal::GetCapturedStdout());
  // The items in memory survive the failed fetch although the local file is gone. A caller can go
  // on using the old list but cannot rebuild it from disk.
  EXPECT_EQ(4, list.GetItemCount());
  EXPECT_FALSE(Exists(list.GetLocalFile())) << "the error page stands as sw_info.xml";

  const std::vector<Request> seen = server.Requests();
  // Two good fetches and one failed one make exactly three requests, so a 404 is not retried.
  ASSERT_EQ(3u, seen.size());
  for (const Request& request : seen) {
    EXPECT_EQ("/upd/get?action=getfile&file=software_info.xml", request.target);
  }
}

TEST_F(UpdateSoftware, ADownloadedProgramRunsOnlyWhenItsDigestWasSetBeforehand) {
  const std::string marker = dir_.Path("marker");
  // The script leaves a trace on disk when it runs, so the test can tell a real run from a mere
  // claim of success.
  const std::string script = "#!/bin/sh\necho ran > '" + marker + "'\n";
  TestHttpServer server([&](const Request& request) {
    Reply reply;
    // The listing needs an absolute address for the download, and the port differs on each run, so
    // the address is taken from the host header of the request itself.
    reply.body = request.target == "/dl/tool"
                     ? script
                     : "<software_updates>" + ItemXml("tool", "1.0", request.headers.at("host") + "/dl/tool") +
                           "</software_updates>";
    return reply;
  });
  const std::string right = MD5(script.data(), static_cast<int32_t>(script.size())).HexDigest();

  struct Case {
    const char* name;
    std::string digest;
    bool runs;
  };
  // The second digest is well formed but belongs to other content, so it is refused for not
  // matching and not for its shape. The third shows that the case of the hex digits does not
  // matter.
  const Case cases[] = {
      {"no digest set", "", false},
      {"another digest", "0123456789abcdef0123456789abcdef", false},
      {"its digest, in capitals", [&] {
         std::string upper = right;
         // The cast to unsigned char is needed because toupper is undefined for negative values,
         // which a plain char may hold.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings settings = Settings();
    settings.update_server_host = server.HostPort();
    settings.run_item_md5 = c.digest;
    ScopedAppSettings with_server(settings);
    // Clears the trace of an earlier case, so a marker found afterwards can only come from this
    // one.
    std::filesystem::remove(marker);
    Software_Data_Access list;
    list.SetDownloadDirectory(Settings().working_dir);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(list.GetVersionDataFromServer());
    std::string thrown;
    bool answered = false;
    // Both the answer and the thrown text are checked later, so the exception is caught here
    // instead of through ThrownText.
    try {
      answered = list.DownloadAndRun("tool", nullptr, nullptr);
    } catch (const std::exception& error) {
      thrown = error.what();
    }
    testing::internal::GetCapturedStdout();
    // The download is complete in every case, refused or not. The digest decides about running the
    // file, not about fetching it, and a refused program stays in the working directory.
    EXPECT_EQ(script, ReadFile(Settings().WorkingFile("tool.exe")));
    EXPECT_FALSE(Exists(dir_.Path("run/tool.exe")));
    if (c.runs) {
      EXPECT_TRUE(answered);
      EXPECT_EQ("", thrown);
      EXPECT_EQ("ran\n", ReadFile(marker));
    } else {
      EXPECT_EQ("RunItem failed", thrown);
      EXPECT_FALSE(Exists(marker)) << "the program ran";
    }
  }

  // A program that ends with another status fails too.
  const std::string failing = dir_.File("failing.sh", "#!/bin/sh\nexit 3\n");
  AppSettings settings = Settings();
  const std::string content = ReadFile(failing);
  // The digest matches this script, so the failure below can only come from its exit status 3.
  settings.run_item_md5 = MD5(content.data(), static_cast<int32_t>(content.size())).HexDigest();
  ScopedAppSettings with_digest(settings);
  Software_Data_Access list;
  EXPECT_EQ("RunItem failed", ThrownText([&] { list.RunItem(failing.c_str()); }));
  EXPECT_EQ("RunItem failed", ThrownText([&] { list.RunItem(dir_.Path("missing").c_str()); }));
  // This list was never built, so the message also shows that the name is judged before an empty
  // list is reported.
  EXPECT_EQ("Invalid filename", ThrownText([&] { list.DownloadAndRun("../tool", nullptr, nullptr); }));
}

TEST_F(UpdateSoftware, AnItemDownloadThatFailsIsNotAnsweredAsDone) {
  const std::string program = "#!/bin/sh\nexit 0\n";
  TestHttpServer server([&](const Request& request) {
    Reply reply;
    // The 404 carries a body on purpose. Code that saved whatever arrives would leave this page at
    // the target path.
    if (request.target == "/dl/missing") {
      reply.status = 404;
      reply.body = "<html>gone</html>";
    } else if (request.target == "/dl/tool") {
      reply.body = program;
    } else {
      const std::string host = request.headers.at("host");
      reply.body = "<software_updates>" + ItemXml("tool", "1.0", host + "/dl/tool") +
                   ItemXml("gone", "1.0", host + "/dl/missing") + "</software_updates>";
    }
    return reply;
  });
  AppSettings settings = Settings();
  settings.update_server_host = server.HostPort();
  ScopedAppSettings with_server(settings);
  Software_Data_Access list;
  list.SetDownloadDirectory(Settings().working_dir);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(list.GetVersionDataFromServer());
  const std::string missing_target = Settings().WorkingFile("gone.bin");
  const std::string tool_target = Settings().WorkingFile("tool.bin");
  // A refused download is reported by the return value. The next call uses the same list, so one
  // failed item must not spoil the following download.
  const bool missing_answer = list.DownloadItem("gone", missing_target.c_str(), nullptr, nullptr);
  const bool tool_answer = list.DownloadItem("tool", tool_target.c_str(), nullptr, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(missing_answer) << "a download answered 404 was reported as done";
  EXPECT_FALSE(Exists(missing_target));
  EXPECT_TRUE(tool_answer);
  EXPECT_EQ(program, ReadFile(tool_target));
}

TEST_F(UpdateSoftware, PackageCheckComparesTheOfferedWithTheInstalledVersion) {
  struct Case {
    const char* name;
    const char* offered;
    const char* version_file;  // null: no version file
    uint32_t issue;            // 0: none
  };
  // Versions are compared number by number: as text "4.33.1" would sort before "4.9.0", but 33 is
  // greater than 9, so it counts as newer. Without a version file a different issue is raised,
  // whatever is offered.
  const Case cases[] = {
      {"newer offer", "4.33.1", "LINUX_SP_V4_9_0\n", 3002},
      {"same version", "4.9.0", "LINUX_SP_V4_9_0\n", 0},
      {"older offer", "4.8.9", "LINUX_SP_V4_9_0\n", 0},
      {"no version file", "4.33.1", nullptr, 3006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case; otherwise the last case would still find an installed
    // version.
    std::filesystem::remove(Settings().package_version_file);
    if (c.version_file != nullptr) dir_.File("version_LINUX_SP.txt", c.version_file);
    // The beta item comes first and has the highest version. A look-up by partial name would pick
    // it, and then the same version and older offer cases would raise an issue.
    dir_.File("work/sw_info.xml", "<software_updates>" + ItemXml("kavri_linux_sp_beta", "9.9.9") +
                                      ItemXml("kavri_linux_sp", c.offered) + "</software_updates>");
    kvCam_Controller controller;
    ASSERT_TRUE(controller.HardwareScan().Load(
        dir_.File("host.xml", kvapptest::HostXml(kvapptest::HostShape()))));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(controller.SoftwareInformation().BuildItemsList());
    controller.CheckPackageAndDrivers();
    testing::internal::GetCapturedStdout();
    const IssueRecord* found = nullptr;
    for (uint32_t i = 0; i < controller.GetIssueCount(); ++i) {
      const IssueRecord& record = controller.GetIssue(i);
      // Other checks may record issues of their own on this host, so only the two ids that belong
      // to the package check are looked at.
      if (record.id == 3002 || record.id == 3006) found = &record;
    }
    if (c.issue == 0) {
      EXPECT_EQ(nullptr, found);
      continue;
    }
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(c.issue, found->id);
    EXPECT_EQ(2u, found->level);
    EXPECT_STREQ("api package_avail", found->parameter_name);
    // The details hold the offered version, also when no installed version could be read.
    EXPECT_STREQ(c.offered, found->details);
  }
}

}  // namespace

}  // namespace update_software_test
