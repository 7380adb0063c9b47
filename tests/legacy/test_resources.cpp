// Linked resources and the camera manifest reader.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/w5api.h"
#include "legacy/ztProducts.h"
#include "legacy/ztResources.h"

// Declared with C linkage because the table is defined in another translation unit; the fixture
// below installs it by address.
extern "C" const ZtResourceTable kvLegacyTestResources;

namespace {

// Swaps the process-wide resource table for the test table around each test. The setter hands back
// the table it replaced, and TearDown reinstalls that one, so plain TEST cases such as the first
// one still see the library's own resources.
class TestResources : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ztSetResourceTable(&kvLegacyTestResources); }
  void TearDown() override { ztSetResourceTable(previous_); }
  const ZtResourceTable* previous_ = nullptr;
};

// The length comes from SizeofResource, not from a terminator, so embedded zeros would be kept. A
// missing resource gives an empty string.
std::string ResourceText(uint32_t id) {
  const char* text = static_cast<const char*>(LoadResource(nullptr, id));
  return text == nullptr ? std::string() : std::string(text, SizeofResource(nullptr, id));
}

TEST(LinkedResources, TheLibraryCarriesTheUsb3VisionProfile) {
  EXPECT_EQ(105u, SizeofResource(nullptr, 134));
  const std::string text = ResourceText(134);
  ASSERT_EQ(105u, text.size());
  EXPECT_EQ(';', text[0]);
  EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(TestResources, LookUpByIdGivesTheLinkedBytes) {
  EXPECT_EQ("; synthetic timing profile\n-Sensor = TEST\n-Htotal = 1000\n",
            ResourceText(4));
  EXPECT_EQ(0, std::memcmp("CY", FindResource(kResourceFx3ResetImage), 2));
  EXPECT_EQ(FindResource(140), LoadResource(nullptr, 140));
  // The byte after a block is a zero that does not count.
  const char* profile = static_cast<const char*>(FindResource(4));
  EXPECT_EQ('\0', profile[SizeofResource(nullptr, 4)]);
  // Ids 5 and 134 are known ids without data in the test table; the others are not resource ids.
  // 134 does exist in the library's table, so its absence here shows that the test table replaces
  // that one rather than adding to it.
  for (uint32_t id : {0u, 3u, 5u, 7u, 100u, 117u, 125u, 134u, 142u, 200u}) {
    EXPECT_EQ(0u, SizeofResource(nullptr, id)) << id;
    EXPECT_EQ(nullptr, FindResource(id)) << id;
  }
}

TEST(ResourceIds, OnlyTheKnownIdsCanCarryData) {
  for (uint32_t id = 0; id < 300; ++id) {
    const bool expected = (id >= 4 && id <= 6) || (id >= 101 && id <= 116) ||
                          (id >= 122 && id <= 124) || (id >= 127 && id <= 141);
    EXPECT_EQ(expected, ztIsResourceId(id)) << id;
  }
}

// Answers -1 when xmllint is not installed, so the caller can skip, its exit status after a normal
// exit, and 255 when it ended otherwise, for example by a signal.
int RunXmllint(const std::string& path) {
  if (system("command -v xmllint >/dev/null 2>&1") != 0) return -1;
  std::string command = "xmllint --noout '" + path + "'";
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(TestResources, ExtractedManifestIsAStandAloneDocument) {
  ManifestResource reader = {nullptr, nullptr, 0, 0};
  ASSERT_EQ(KV_OK, ManifestResource_Load(&reader));
  ManifestResource_SetCameraId(&reader, 10);

  const std::string text = ResourceText(140);
  const std::string marker = "<!--Camera ID 10-->";
  const size_t begin = text.find(marker) + marker.size();
  const size_t end = text.find("<!--EndOfCameraManifest-->", begin);
  // The 39 extra bytes are the 38 characters of the XML declaration and the closing zero. The line
  // break after the declaration is already part of the copied text.
  const uint32_t expected = static_cast<uint32_t>(end - begin + 39);

  // The starting 7 must be overwritten: with a null buffer the call only reports the size needed.
  uint32_t size = 7;
  ASSERT_EQ(KV_OK, ManifestResource_Extract(&reader, nullptr, &size));
  EXPECT_EQ(expected, size);

  // One byte too few is refused, yet the needed size still comes back so that the caller can
  // retry.
  std::vector<char> short_buffer(size - 1, 'x');
  uint32_t short_size = size - 1;
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL,
            ManifestResource_Extract(&reader, short_buffer.data(), &short_size));
  EXPECT_EQ(expected, short_size);
  EXPECT_EQ('x', short_buffer[0]);  // nothing written

  std::vector<char> buffer(size + 8, 'x');
  uint32_t buffer_size = static_cast<uint32_t>(buffer.size());
  ASSERT_EQ(KV_OK, ManifestResource_Extract(&reader, buffer.data(), &buffer_size));
  EXPECT_EQ(expected, buffer_size);
  const std::string document(buffer.data());
  EXPECT_EQ(expected - 1, document.size());
  EXPECT_EQ(0u, document.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RegisterDescription"));
  EXPECT_NE(std::string::npos, document.find("ModelTen"));
  EXPECT_EQ(std::string::npos, document.find("ModelOne"));
  EXPECT_EQ(document.size() - strlen("</RegisterDescription>"),
            document.rfind("</RegisterDescription>"));
  // Everything past the text is cleared, not just one terminator: with 8 spare bytes, 9 zeros
  // follow the document.
  for (size_t i = document.size(); i < buffer.size(); ++i) EXPECT_EQ('\0', buffer[i]);

  // An exact buffer works too, and xmllint accepts the document.
  std::vector<char> exact(expected);
  uint32_t exact_size = expected;
  ASSERT_EQ(KV_OK, ManifestResource_Extract(&reader, exact.data(), &exact_size));
  const std::string path = "/tmp/kv_manifest_" + std::to_string(getpid()) + ".xml";
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  // The closing zero is left out, since a zero byte is not allowed in XML.
  fwrite(exact.data(), 1, exact_size - 1, file);
  fclose(file);
  const int lint = RunXmllint(path);
  // Removed before the skip and the check, so the file goes whichever way the test ends from here.
  std::remove(path.c_str());
  if (lint < 0) GTEST_SKIP() << "xmllint not installed";
  EXPECT_EQ(0, lint);
  ManifestResource_Free(&reader);
}

// The digits of id 1 are also the start of id 10, so a marker search must match the whole number.
TEST_F(TestResources, ModelOneIsNotModelTen) {
  ManifestResource reader = {nullptr, nullptr, 0, 0};
  ASSERT_EQ(KV_OK, ManifestResource_Load(&reader));
  ManifestResource_SetCameraId(&reader, 1);
  uint32_t size = 0;
  ASSERT_EQ(KV_OK, ManifestResource_Extract(&reader, nullptr, &size));
  std::vector<char> buffer(size);
  // Here size goes in as the buffer's capacity, taken from the query above.
  ASSERT_EQ(KV_OK, ManifestResource_Extract(&reader, buffer.data(), &size));
  EXPECT_NE(nullptr, std::strstr(buffer.data(), "ModelOne"));
  EXPECT_EQ(nullptr, std::strstr(buffer.data(), "ModelTen"));
}

TEST_F(TestResources, ExtractionFailuresAnswerTheirCodes) {
  ManifestResource reader = {nullptr, nullptr, 0, 0};
  uint32_t size = 0;
  // A reader that was never loaded holds no manifest and is refused.
  EXPECT_EQ(KV_TM_INVALID_RESOURCE, ManifestResource_Extract(&reader, nullptr, &size));
  ASSERT_EQ(KV_OK, ManifestResource_Load(&reader));
  struct Case {
    uint32_t id;
    int32_t code;
  } cases[] = {{99, KV_UNKNOWN_HARDWARE},      // no such model
               {11, KV_TM_INVALID_RESOURCE},   // empty description
               {12, KV_TM_INVALID_RESOURCE}};  // no end marker
  for (const Case& c : cases) {
    ManifestResource_SetCameraId(&reader, c.id);
    size = 0;
    EXPECT_EQ(c.code, ManifestResource_Extract(&reader, nullptr, &size)) << c.id;
  }
  EXPECT_EQ(KV_INVALID_ARG, ManifestResource_Extract(&reader, nullptr, nullptr));

  const ZtResourceTable empty = {nullptr, 0};
  // This table is a local; TearDown replaces it before another test can look anything up.
  ztSetResourceTable(&empty);
  ManifestResource none = {nullptr, nullptr, 0, 0};
  EXPECT_EQ(KV_TM_INVALID_RESOURCE, ManifestResource_Load(&none));
}

// The device manifest of an open camera: its legacy serial number names model
// 10 in a fixture product table.
TEST_F(TestResources, DeviceManifestComesFromTheCamerasModel) {
  const ZTPRODUCTINFO products[] = {
      {0xA1, "", 10, "ModelTen", 1, 0, 0, "Active", 0}};
  const ZtProductTables tables = {products, 1, nullptr, 0};
  const ZtProductTables* previous_tables = ztSetProductTables(&tables);

  const uint32_t pid = static_cast<uint32_t>(getpid());
  // Bits outside the serial mask make the id unique to this process.
  const uint32_t id = 0xA1u | (pid & 0xFFu) << 8 | ((pid >> 8) & 0xFFFu) << 20;
  auto* handle = static_cast<ZTDEVICEHANDLE*>(
      GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
  handle->signature = kZtHandleSignature;
  handle->device_kind = ZT_DEVICE_KIND_VIRTUAL;
  ASSERT_EQ(KV_OK, ztCreateCameraContext(handle, id, ""));

  uint32_t model = 0;
  EXPECT_EQ(KV_OK, ztGetModelID(handle, &model));
  EXPECT_EQ(10u, model);
  EXPECT_EQ(KV_INVALID_ARG, ztGetModelID(handle, nullptr));

  uint32_t size = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceManifest(handle, nullptr, &size));
  std::vector<char> buffer(size);
  ASSERT_EQ(KV_OK, ztGetDeviceManifest(handle, buffer.data(), &size));
  EXPECT_NE(nullptr, std::strstr(buffer.data(), "ModelTen"));
  EXPECT_EQ(0u, handle->camera->open_count);  // context released

  EXPECT_EQ(KV_INVALID_ARG, ztGetDeviceManifest(handle, buffer.data(), nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, ztGetDeviceManifest(kZtInvalidHandle, nullptr, &size));
  handle->privilege = kZtPrivilegeViewer;
  // Even a size query needs more than the viewer privilege.
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, ztGetDeviceManifest(handle, nullptr, &size));
  handle->privilege = kZtPrivilegeOwner;

  ztCleanupCameraContext(handle);
  free(handle);
  // The fixture restores only the resource table, so the product tables, which are locals of this
  // test, must be taken out here.
  ztSetProductTables(previous_tables);
}

}  // namespace
