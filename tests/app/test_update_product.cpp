// Product information: the product of a serial number, feature values in
// their four forms, firmware versions offered, the product file download and
// firmware requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "app/app_settings.h"
#include "app/prod_data_access.h"
#include "tests/app/app_test_support.h"
#include "tests/app/update_server_support.h"

namespace update_product_test {

namespace {

using kvupdtest::Exists;
using kvupdtest::ReadFile;
using kvupdtest::Reply;
using kvupdtest::Request;
using kvupdtest::TestHttpServer;
using kvupdtest::ThrownText;

const std::string kFixture = std::string(KV_APP_FIXTURES) + "/update/products_info.xml";

// Settings that send requests to the given server.
AppSettings ServerSettings(const kvtest::TempDir& dir, const std::string& host) {
  AppSettings settings = kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir));
  settings.update_server_host = host;
  return settings;
}

class UpdateProduct : public ::testing::Test {
 protected:
  UpdateProduct()
      : settings_(kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir_))),
        in_run_folder_(MakeFolder(dir_.path() / "run")) {
    std::filesystem::create_directories(Settings().working_dir);
  }

  static std::filesystem::path MakeFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }

  // Loads the fixture for the serial number; false when no product matches.
  static bool Select(Prod_Data_Access& products, const char* serial) {
    const std::string text = ReadFile(kFixture);
    products.SetCameraSN(serial);
    return products.GetCurrentProductNode(text.c_str(), text.size());
  }

  kvtest::TempDir dir_;
  ScopedAppSettings settings_;
  kvupdtest::ScopedWorkingFolder in_run_folder_;
};

TEST_F(UpdateProduct, SerialNumbersSelectTheirProducts) {
  struct Case {
    const char* serial;
    const char* product;  // null: no product matches
  };
  const Case cases[] = {
      {"1A2B3C", "ZE1A"},        // 0x1A2B3C AND 0xF00FF = 0xA003C, found in a val list
      {"2B3C", "ZE2B"},          // 0x0003C, always five digits
      {"HJKMP0731F2C", "ZL5"},   // 12 characters: its first five against feature 7214
      {"S", "ZZ"},               // not hexadecimal: 0x00000
      {"FFFF", nullptr},         // 0x000FF is offered by no product
      {"ABCDE0731F2C", "ZL5"},
      {"QQQQQ0731F2C", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    Prod_Data_Access products;
    const bool found = Select(products, c.serial);
    EXPECT_EQ(c.product != nullptr, found);
    EXPECT_EQ(c.product != nullptr, products.IsReady());
    if (c.product != nullptr) {
      ASSERT_NE(nullptr, products.GetProductName());
      EXPECT_STREQ(c.product, products.GetProductName());
    }
  }
}

TEST_F(UpdateProduct, FirmwareVersionsOfferedPerPrefix) {
  Prod_Data_Access products;
  ASSERT_TRUE(Select(products, "1A2B3C"));
  struct Case {
    const char* prefix;
    size_t length;
    bool found;
    const char* version;
  };
  const Case cases[] = {
      {"C1", 100, true, "1.23"}, {"F1", 100, true, "4.5"}, {"X1", 100, false, ""}, {"C1", 3, true, "1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " in " + std::to_string(c.length) + " bytes");
    char buffer[100];
    std::memset(buffer, 'z', sizeof(buffer));
    products.SetFirmwarePrefix(c.prefix);
    EXPECT_EQ(c.found, products.GetFirmwareVersionForThisCamera(1, buffer, c.length));
    EXPECT_STREQ(c.version, buffer);
  }
}

TEST_F(UpdateProduct, FeatureValueForms) {
  Prod_Data_Access products;
  ASSERT_TRUE(Select(products, "1A2B3C"));
  EXPECT_STREQ("10", products.GetFeature(108));  // range: empty pub and def, max 10
  EXPECT_STREQ("7", products.GetFeature(109));   // range: pub first
  EXPECT_EQ(nullptr, products.GetFeature(110));  // range with none of pub, def, max
  EXPECT_STREQ("IMX999", products.GetFeature(105));
  EXPECT_EQ(nullptr, products.GetFeature(999));

  char list[50] = {};
  EXPECT_EQ(nullptr, products.GetFeatureList(300, list, sizeof(list)));
  EXPECT_STREQ("a,b,", list);
  std::memset(list, 0, sizeof(list));
  EXPECT_STREQ("multiple_items", products.GetFeatureList(117, list, sizeof(list)));
  EXPECT_STREQ("a,b", list);
  // A text that does not fit is skipped, not cut.
  char small[5] = {};
  EXPECT_EQ(nullptr, products.GetFeatureList(300, small, sizeof(small)));
  EXPECT_STREQ("a,", small);
}

TEST_F(UpdateProduct, RefusalsAndTheirTexts) {
  Prod_Data_Access products;
  char buffer[20];
  EXPECT_EQ("Prod_Data_Access::SetCameraSN invalid serial number",
            ThrownText([&] { products.SetCameraSN(nullptr); }));
  EXPECT_EQ("Prod_Data_Access::SetCameraSN failed to convert serial number string",
            ThrownText([&] { products.SetCameraSN("ABCDEFGHI"); }));
  EXPECT_EQ("Prod_Data_Access::SetCameraSN serial number is not valid",
            ThrownText([&] { products.SetCameraSN("7JKMP0731F2C"); }));
  EXPECT_EQ("Prod_Data_Access::SetFirmwarePrefix invalid firmware prefix string",
            ThrownText([&] { products.SetFirmwarePrefix(nullptr); }));
  EXPECT_EQ("Prod_Data_Access::SetFirmwarePrefix firmware prefix is empty",
            ThrownText([&] { products.SetFirmwarePrefix(""); }));
  EXPECT_EQ(
      "GetFirmwareVersionForThisCamera - Version data is not ready. Please download and parse them first.",
      ThrownText([&] { products.GetFirmwareVersionForThisCamera(1, buffer, sizeof(buffer)); }));
  EXPECT_EQ("DownloadFirmware - Version data is not ready. Please download and parse them first.",
            ThrownText([&] { products.DownloadFirmware(1, "x"); }));

  products.SetDownloadDirectory(Settings().working_dir.c_str());
  const std::string file = Settings().WorkingFile("fw_info.xml");
  EXPECT_EQ("GetCurrentProductNode ERROR: can not open file " + file,
            ThrownText([&] { products.GetCurrentProductNode(); }));
  EXPECT_EQ("GetCurrentProductNode ERROR: can not parse product info file " + file,
            ThrownText([&] { products.GetCurrentProductNode("<a", 2); }));
  EXPECT_EQ("GetCurrentProductNode ERROR: XML file (" + file + ") does not contain product data",
            ThrownText([&] { products.GetCurrentProductNode("<other/>", 8); }));

  ASSERT_TRUE(Select(products, "1A2B3C"));
  EXPECT_EQ("Version buffer array is NULL",
            ThrownText([&] { products.GetFirmwareVersionForThisCamera(1, nullptr, 10); }));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(products.DownloadFirmware(1, dir_.Path("fw.bin").c_str()));
  EXPECT_EQ("Exception Prod_Data_Access::DownloadFirmware ERROR: Firmware prefix is not defined\n",
            testing::internal::GetCapturedStdout());
}

TEST_F(UpdateProduct, FirmwareRequestGoesOutAsBaseAndFileQuery) {
  TestHttpServer server([](const Request& request) {
    Reply reply;
    if (request.target.find("file=fw_ZZ_type_C1.bin") != std::string::npos) {
      reply.body = "firmware image";
    } else {
      reply.status = 404;
      reply.body = "no such firmware";
    }
    return reply;
  });
  ScopedAppSettings settings(ServerSettings(dir_, server.HostPort()));
  const std::string base = server.HostPort() + "/upd/get?action=getfile&";

  Prod_Data_Access products;
  EXPECT_EQ(base, products.GetRequestBase());
  ASSERT_TRUE(Select(products, "S"));
  products.SetFirmwarePrefix("C1");
  const std::string target = dir_.Path("fw.bin");
  EXPECT_TRUE(products.DownloadFirmware(1, target.c_str()));
  EXPECT_EQ("firmware image", ReadFile(target));

  // A firmware the server does not have leaves no file, even where an old
  // one stood.
  products.SetFirmwarePrefix("F2");
  const std::string missing = dir_.File("fw2.bin", "old");
  EXPECT_FALSE(products.DownloadFirmware(1, missing.c_str()));
  EXPECT_FALSE(Exists(missing));

  const std::vector<Request> seen = server.Requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("/upd/get?action=getfile&file=fw_ZZ_type_C1.bin&sn=S&sid=&client=", seen[0].target);
  EXPECT_EQ("/upd/get?action=getfile&file=fw_ZZ_type_F2.bin&sn=S&sid=&client=", seen[1].target);
}

TEST_F(UpdateProduct, FirmwareRequestLongerThanItsBufferIsRefusedNotCut) {
  TestHttpServer server([](const Request&) {
    Reply reply;
    reply.body = "firmware image";
    return reply;
  });
  ScopedAppSettings settings(ServerSettings(dir_, server.HostPort()));
  const std::string name(280, 'N');
  const std::string text = "<kavri_products><kavri_product><name>" + name +
                           "</name><features><category><features><feature><id>92</id><value>0x00000</value>"
                           "</feature></features></category></features></kavri_product></kavri_products>";
  Prod_Data_Access products;
  products.SetCameraSN("S");
  ASSERT_TRUE(products.GetCurrentProductNode(text.c_str(), text.size()));
  products.SetFirmwarePrefix("C1");
  const std::string target = dir_.Path("fw.bin");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(products.DownloadFirmware(1, target.c_str()));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, output.find("Exception Prod_Data_Access::DownloadFirmware ERROR:")) << output;
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(Exists(target));
}

TEST_F(UpdateProduct, ProductFileFromTheFileServerAndNoErrorPageInItsPlace) {
  std::filesystem::create_directories(dir_.path() / "site" / "upd");
  dir_.File("site/upd/get", ReadFile(kFixture));
  kvupdtest::PythonFileServer files(KV_PYTHON3, dir_.Path("site"), dir_.Path("python.log"));
  if (!files.Available()) GTEST_SKIP() << files.Why();
  {
    ScopedAppSettings settings(ServerSettings(dir_, files.HostPort()));
    Prod_Data_Access products;
    products.SetDownloadDirectory(Settings().working_dir.c_str());
    EXPECT_TRUE(products.DownloadProductData());
    EXPECT_EQ(ReadFile(kFixture), ReadFile(products.GetLocalProductFile()));
    products.SetCameraSN("2B3C");
    EXPECT_TRUE(products.GetCurrentProductNode());
    EXPECT_STREQ("ZE2B", products.GetProductName());
    products.SetFirmwarePrefix("C1");
    char version[20];
    EXPECT_TRUE(products.GetFirmwareVersionForThisCamera(1, version, sizeof(version)));
    EXPECT_STREQ("2.0", version);
  }
  EXPECT_NE(std::string::npos,
            ReadFile(dir_.Path("python.log")).find("\"GET /upd/get?action=getfile&file=products_info.xml HTTP/1.1\" 200"));

  TestHttpServer failing([](const Request&) {
    Reply reply;
    reply.status = 404;
    reply.body = "<html>not found</html>";
    return reply;
  });
  ScopedAppSettings settings(ServerSettings(dir_, failing.HostPort()));
  Prod_Data_Access products;
  products.SetDownloadDirectory(Settings().working_dir.c_str());
  ASSERT_TRUE(Exists(products.GetLocalProductFile()));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(products.DownloadProductData());
  EXPECT_EQ("Failed to acquire product data file.\n", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(Exists(products.GetLocalProductFile()));
}

TEST_F(UpdateProduct, FileByUrlComesFromTheArchiveOrTheServer) {
  TestHttpServer server([](const Request&) {
    Reply reply;
    reply.body = "from the server";
    return reply;
  });
  const std::string url = server.HostPort() + "/fw/hist/ZE/fw_ZE_type_C1.bin";
  const std::string target = dir_.Path("fw.bin");
  {
    Prod_Data_Access products;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(products.DownloadFile(target.c_str(), url.c_str()));
    EXPECT_EQ("Downloading firmware from URL: " + url + "\nDownloading firmware done\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ("from the server", ReadFile(target));
    EXPECT_FALSE(products.IsOffline());
  }
  const std::string zip = kvupdtest::Tool(KV_ZIP_TOOL);
  if (zip.empty()) GTEST_SKIP() << "the zip tool is not installed (scripts/deps.sh installs it)";
  dir_.File("fw_ZE_type_C1.bin", "from the archive");
  const std::string command = ShellQuote(zip) + " -q -j kvadm_offline_data.zip " + ShellQuote(dir_.Path("fw_ZE_type_C1.bin"));
  ASSERT_EQ(0, std::system(command.c_str()));
  Prod_Data_Access products;
  EXPECT_TRUE(products.IsOffline());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(products.DownloadFile(target.c_str(), url.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("from the archive", ReadFile(target));
  EXPECT_EQ(1u, server.Requests().size());
}

}  // namespace

}  // namespace update_product_test
