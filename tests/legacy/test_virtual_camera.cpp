// The virtual camera: offered only for its model name with the virtual-camera
// flag, opened by its serial number into a context marked virtual, and
// streamed through the primitives without any device; plus the primitives'
// chunk size and handle checks on its transport.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "legacy/ztApi.h"
#include "legacy/ztStreaming.h"
#include "legacy/ztVirtualCamera.h"
#include "tests/support/log_capture.h"

namespace {

constexpr char kTestModelName[] = "VirtualTestModel";
constexpr uint32_t kTestModelCode = 0x45563536;
// The digits are the serial number in hexadecimal: 81 is 0x51, padded to eight digits. The path
// must change if the virtual serial does.
constexpr char kShmPath[] = "/dev/shm/w5api_00000051";
// A failed open is reported as a pointer with all bits set, not as null, so a null check would
// miss it.
ZTUSBDEVICE* const kVirtualOpenFailed = reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0});

// True only when stat succeeds; any stat error counts as absent.
bool ShmExists() {
  struct stat info;
  return stat(kShmPath, &info) == 0;
}

// Registers the test product before each test and withdraws it afterwards, so the next test starts
// with no product data. Every test must close what it opens, because TearDown expects the shared
// memory object to be gone.
class VirtualCamera : public ::testing::Test {
 protected:
  void SetUp() override { ztSetVirtualCameraProduct(kTestModelName, kTestModelCode); }
  void TearDown() override {
    ztSetVirtualCameraProduct(nullptr, 0);
    EXPECT_FALSE(ShmExists());
  }

  // Opens the virtual camera; null (and a failure) when it does not open.
  static ZTDEVICEHANDLE* Open() {
    // Stays null unless the open succeeds. The failure added below does not stop the test, so
    // callers must assert the returned handle before using it.
    ZTDEVICEHANDLE* handle = nullptr;
    const int32_t result = ztOpenDeviceById(kTestModelName, kZtVirtualSerial, &handle);
    if (result != KV_OK) {
      ADD_FAILURE() << "open answered " << result;
      return nullptr;
    }
    return handle;
  }
};

// A plain TEST on purpose: the fixture would register a product, and this case needs none.
TEST(VirtualCameraShipped, EmptyNameNeverListsIt) {
  // As shipped: no product data, and every caller passes an empty name.
  struct Case {
    const char* name;
    uint8_t flags;
  };
  // The second case sets every flag except the two USB ones, so no real USB camera attached to the
  // machine can add to the count.
  for (const Case& c : {Case{"", kZtEnumVirtual}, Case{"", 0xFF & ~(kZtEnumUsb20 | kZtEnumUsb30)},
                        Case{"", kZtEnumVirtual | 1}}) {
    // Starts at 99 so that a 0 afterwards proves the enumeration wrote the count even though it
    // found nothing.
    uint32_t count = 99;
    ASSERT_EQ(KV_OK, ztEnumerateDevices(c.name, &count, 0, 0, nullptr, c.flags));
    EXPECT_EQ(0u, count) << static_cast<int>(c.flags);
  }
  EXPECT_EQ(kVirtualOpenFailed, OpenDeviceVIRT(""));
}

TEST_F(VirtualCamera, OnlyItsNameWithFlag8ListsIt) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t rows;
  };
  // Name and flag are both required: the right name with flag 0 lists nothing, and neither does
  // the flag with an empty or different name.
  for (const Case& c : {Case{"", kZtEnumVirtual, 0}, Case{kTestModelName, 0, 0},
                        Case{kTestModelName, kZtEnumVirtual, 1}, Case{"OtherModel", kZtEnumVirtual, 0}}) {
    uint32_t count = 99;
    ASSERT_EQ(KV_OK, ztEnumerateDevices(c.name, &count, 0, 0, nullptr, c.flags));
    EXPECT_EQ(c.rows, count) << c.name << " " << static_cast<int>(c.flags);
  }
  // The getters below take only an index, so they depend on the latest enumeration. The loop ended
  // with a name that lists nothing, hence this repeat with the matching one.
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztEnumerateDevices(kTestModelName, &count, 0, 0, nullptr, kZtEnumVirtual));
  ASSERT_EQ(1u, count);
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceTypeByIndex(0, &value));
  EXPECT_EQ(kLegacyTypeVirtual, value);
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(0, &value));
  EXPECT_EQ(81u, value);
  char path[kZtPathSize] = {};
  ASSERT_EQ(KV_OK, ztGetDeviceInstancePathByIndex(0, path, sizeof(path)));
  EXPECT_STREQ("Virtual camera SN:00000051", path);
}

TEST_F(VirtualCamera, OpensByIdIntoAVirtualContextAndClosesClean) {
  ZTDEVICEHANDLE* handle = Open();
  ASSERT_NE(nullptr, handle);
  ASSERT_NE(nullptr, handle->camera);
  EXPECT_EQ(1u, handle->camera->virtual_camera);
  // The object exists while the camera is open; the check in TearDown covers its removal after the
  // close.
  EXPECT_TRUE(ShmExists());
  // The record: a zeroed USB device record, then the serial and model code.
  const auto* record = reinterpret_cast<const ZtVirtualDeviceRecord*>(handle->device);
  EXPECT_EQ(81u, record->serial);
  EXPECT_EQ(kTestModelCode, record->model_code);
  EXPECT_EQ(nullptr, record->device.usb_handle);
  EXPECT_EQ(nullptr, record->device.transfer_slots);
  uint32_t serial = 0;
  EXPECT_EQ(KV_OK, ztGetSerialNumber(handle, &serial));
  EXPECT_EQ(81u, serial);
  EXPECT_EQ(0, ztIsDeviceExist(handle));
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST_F(VirtualCamera, ReadQletAnswersWithOrWithoutAContext) {
  ZTDEVICEHANDLE* bound = Open();
  ASSERT_NE(nullptr, bound);
  // Another handle over a record of its own, bound to no context.
  ZTUSBDEVICE* record = OpenDeviceVIRT(kTestModelName);
  ASSERT_NE(kVirtualOpenFailed, record);
  // Built by hand because OpenDeviceVIRT gives only the device record. The braces leave the camera
  // pointer null, and the transport table has to be filled before ReadQlet can be called through
  // it.
  ZTDEVICEHANDLE unbound{};
  unbound.device = record;
  unbound.signature = kZtHandleSignature;
  FillTransportVIRT(&unbound);
  struct Case {
    DWORD id;
    DWORD result;
    DWORD value;
  };
  for (ZTDEVICEHANDLE* h : {bound, &unbound}) {
    for (const Case& c : {Case{ZT40_OFFSET_SERN, 0, 81}, Case{ZT40_OFFSET_MODEL, 0, kTestModelCode},
                          Case{ZT40_OFFSET_CHUNK, 0, 5200}, Case{ZT40_OFFSET_FWVER, 10, 0xAAAA}}) {
      // The preset value shows whether the read wrote anything: the unsupported firmware version
      // answers 10 and must leave 0xAAAA in place.
      DWORD value = 0xAAAA;
      EXPECT_EQ(c.result, h->transport.ReadQlet(h, c.id, &value)) << c.id;
      EXPECT_EQ(c.value, value) << c.id;
    }
  }
  // With no context to uninitialise, this handle is closed directly through its transport. Both
  // closes must happen before TearDown looks for the shared memory.
  EXPECT_EQ(0u, unbound.transport.Close(&unbound, unbound.device));
  EXPECT_EQ(KV_OK, ztUninitialize(bound));
}

TEST_F(VirtualCamera, StreamingPrimitivesAnswer0AndDeliverNoBuffer) {
  ZTDEVICEHANDLE* h = Open();
  ASSERT_NE(nullptr, h);
  _CAMERA* camera = h->camera;
  std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(KV_OK, ztStartImageStreaming(h, camera, 100, 9, 0, 10));
    EXPECT_EQ(KV_OK, ztWaitForImage(h, camera, 10));
    // A non-null preset, so the null check proves that the call cleared the pointer while still
    // answering KV_OK.
    void* buffer = reinterpret_cast<void*>(1);
    EXPECT_EQ(KV_OK, ztAcquireFirstImage(h, camera, &buffer));
    EXPECT_EQ(nullptr, buffer);
    buffer = reinterpret_cast<void*>(1);
    EXPECT_EQ(KV_OK, ztAcquireImage(h, &buffer));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(KV_OK, ztStopImageStreaming(h, camera));
    // The data stream has no slots on this transport.
    EXPECT_EQ(KV_NOT_SUPPORTED, ztStartDataStreaming(h, camera, 100, 9, 0, 10));
  });
  // Each search starts at the beginning of the log, so this checks that the lines are present, not
  // their order. The line endings differ between messages and are part of the match.
  for (const char* line : {"ztStartImageAcquisition\n", "Enter IsochStartImageAcquisition\r\n",
                           "Exit IsochStartImageAcquisition\r\n", "zt40WaitForImage : dwTimeout=10\n",
                           "zt40AcquireImage\n", "Exit IsochAcquireFirstImage\r\n",
                           "Exit IsochAcquireImage\r\n", "zt40StopImageStreaming\n",
                           "Exit IsochStopImageAcquisition\r\n"}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  }
  uint32_t chunk = 0;
  EXPECT_EQ(KV_OK, ztGetStreamingChunkSize(h, &chunk));
  EXPECT_EQ(5200u, chunk);
  EXPECT_EQ(KV_OK, ztUninitialize(h));
}

// ---- the primitives' own rules, on the virtual transport ----

DWORD g_chunk_result = 0;
DWORD g_chunk_value = 0;
// Stands in for the transport's ReadQlet. The slot takes a plain function, so the answer is set
// through the two globals. On failure the value is left untouched, so a 2048 seen by the test can
// only come from ztGetStreamingChunkSize.
DWORD ChunkQlet(ZTDEVICEHANDLE*, DWORD id, DWORD* value) {
  if (id != ZT40_OFFSET_CHUNK) return 10;
  if (g_chunk_result == 0) *value = g_chunk_value;
  return g_chunk_result;
}

TEST_F(VirtualCamera, ChunkSizeFallsBackTo2048) {
  ZTDEVICEHANDLE* h = Open();
  ASSERT_NE(nullptr, h);
  const ZtReadQletFn saved = h->transport.ReadQlet;
  h->transport.ReadQlet = ChunkQlet;
  struct Case {
    DWORD result, value;
    int32_t answer;
    uint32_t chunk;
  };
  // A successful read of 0 gives 2048, and 4096 is passed through. A failed read answers its own
  // code, 12, but still stores 2048 in the output.
  for (const Case& c : {Case{0, 0, 0, 2048}, Case{0, 4096, 0, 4096}, Case{12, 0, 12, 2048}}) {
    g_chunk_result = c.result;
    g_chunk_value = c.value;
    uint32_t chunk = 1;
    EXPECT_EQ(c.answer, ztGetStreamingChunkSize(h, &chunk)) << c.result << " " << c.value;
    EXPECT_EQ(c.chunk, chunk);
  }
  EXPECT_EQ(KV_INVALID_ARG, ztGetStreamingChunkSize(h, nullptr));
  // The original read goes back before the close, so the camera is shut down on the transport it
  // was opened with.
  h->transport.ReadQlet = saved;
  EXPECT_EQ(KV_OK, ztUninitialize(h));
}

TEST_F(VirtualCamera, PrimitivesCheckTheHandle) {
  ZTDEVICEHANDLE* h = Open();
  ASSERT_NE(nullptr, h);
  _CAMERA* camera = h->camera;
  EXPECT_EQ(KV_INVALID_HANDLE, ztStartImageStreaming(kZtInvalidHandle, camera, 1, 9, 0, 10));
  EXPECT_EQ(KV_INVALID_HANDLE, ztWaitForImage(kZtInvalidHandle, camera, 1));
  // The privilege is changed directly in the open handle, so the refusals below depend on that
  // field alone.
  h->privilege = kZtPrivilegeViewer;
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, ztStartImageStreaming(h, camera, 1, 9, 0, 10));
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, ztStopImageStreaming(h, camera));
  // The null buffer pointer is not what gets reported: the missing privilege decides the answer.
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, ztAcquireFirstImage(h, camera, nullptr));
  // Owner rights are restored so that the close is not made as a viewer.
  h->privilege = kZtPrivilegeOwner;
  EXPECT_EQ(KV_OK, ztUninitialize(h));
}

}  // namespace
