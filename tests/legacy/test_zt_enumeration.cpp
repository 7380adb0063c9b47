// Legacy enumeration, open and close over real libusb (no cameras here) and
// over a fake USB 3.0 camera behind the USB seam.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "legacy/ztApi.h"
#include "platform/md5.h"
#include "tests/legacy/fake_usb_camera.h"

namespace {

// This runs against the machine's real bus, so it passes only where no supported camera is
// attached. The count starts at 99 so that the zero shows the call wrote its output. The failed
// open must also give back what it started: the usage count is 0 again and no event thread is
// left.
TEST(ZtEnumerationReal, FindsNoCameraOnThisMachine) {
  uint32_t count = 99;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  EXPECT_EQ(0u, count);
  ZTDEVICEHANDLE* handle = nullptr;
  EXPECT_EQ(KV_NO_DEVICES_FOUND, ztOpenDeviceById("", 0x1234, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_FALSE(UsbEventThreadRunning());
}

// A missing output pointer is answered with KV_INVALID_ARG. Closing a bad handle is answered with
// KV_INVALID_HANDLE, for the null pointer as well as for kZtInvalidHandle.
TEST(ZtEnumerationReal, RefusesMissingOutputs) {
  EXPECT_EQ(KV_INVALID_ARG, ztGetNumberDevices("", nullptr));
  EXPECT_EQ(KV_INVALID_ARG, ztOpenDeviceById("", 1, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, ztGetListedDeviceCount(nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, ztUninitialize(nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, ztUninitialize(kZtInvalidHandle));
}

class ZtEnumerationFake : public ::testing::Test {
 protected:
  // gtest runs this before the fixture's members are destroyed, so the cameras added through
  // scope_ can still be checked. Each test therefore has to close its handles and unlink any
  // shared object it made itself, or it fails here.
  void TearDown() override {
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_FALSE(UsbEventThreadRunning());
    for (auto& camera : fake_usb::Bus()) {
      EXPECT_EQ(0, camera->live_handles);
      EXPECT_FALSE(fake_usb::ShmExists(camera.get())) << fake_usb::ShmName(camera.get());
    }
  }
  fake_usb::Scope scope_;
};

TEST_F(ZtEnumerationFake, ListModeListsTheCameraAndClosesIt) {
  fake_usb::Camera* camera = scope_.Add(0x00A10203, fake_usb::Scope::kKnownModel);
  camera->serial_text = "";
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(1u, count);
  uint32_t id = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(0, &id));
  EXPECT_EQ(0x00A10203u, id);
  uint32_t type = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceTypeByIndex(0, &type));
  EXPECT_EQ(kLegacyTypeUsb30, type);
  char path[kZtPathSize];
  ASSERT_EQ(KV_OK, ztGetDeviceInstancePathByIndex(0, path, sizeof(path)));
  char expected[64];
  // Both numbers are padded to three digits: bus 1 and address 5 give /dev/bus/usb/001/005.
  snprintf(expected, sizeof(expected), "/dev/bus/usb/%03d/%03d", camera->bus,
           camera->address);
  EXPECT_STREQ(expected, path);
  // Listing may not keep the camera open once the identity values are stored; the getters above
  // answer from the list by index.
  EXPECT_EQ(0, camera->live_handles);
}

TEST_F(ZtEnumerationFake, ListAccessorsCheckIndexAndSize) {
  scope_.Add(0x51, fake_usb::Scope::kKnownModel);
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(1u, count);
  char buffer[8];
  uint32_t value = 0;
  // With one camera listed, index 1 is the first one out of range. The refusal code depends on the
  // accessor: the id calls answer KV_INVALID_ARG, the type and user id calls KV_INVALID_HANDLE.
  EXPECT_EQ(KV_INVALID_ARG, ztGetDeviceIdByIndex(1, &value));
  // The index is valid here, so it is the id 0 that is refused.
  EXPECT_EQ(KV_INVALID_ARG, ztSetDeviceIdByIndex(0, 0));
  EXPECT_EQ(KV_INVALID_ARG, ztSetDeviceIdByIndex(1, 5));
  EXPECT_EQ(KV_INVALID_HANDLE, ztGetDeviceTypeByIndex(1, &value));
  EXPECT_EQ(KV_INVALID_ARG, ztGetDeviceTypeByIndex(0, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, ztGetDeviceInstancePathByIndex(0, buffer, 0));
  // The size given is far larger than the 8-byte buffer, so the refusal has to come before
  // anything is written.
  EXPECT_EQ(KV_INVALID_ARG, ztGetDeviceLocationPathByIndex(0, buffer, 2049));
  EXPECT_EQ(KV_INVALID_HANDLE, ztGetDeviceUserIdByIndex(1, buffer, 8));
  EXPECT_EQ(KV_OK, ztGetDeviceUserIdByIndex(0, buffer, 8));
  // The serial text goes with its terminator: an empty text needs 1 byte.
  EXPECT_EQ(KV_INVALID_ARG, ztGetDeviceSerialTextByIndex(0, buffer, 0));
  EXPECT_EQ(KV_OK, ztGetDeviceSerialTextByIndex(0, buffer, 1));
}

TEST_F(ZtEnumerationFake, CameraWithoutSerialNumberGetsItsIdFromTheDigest) {
  // The serial number 0xFFFFFFFF counts as none, which makes the listing derive the id from the
  // serial text instead.
  fake_usb::Camera* camera = scope_.Add(0xFFFFFFFF, fake_usb::Scope::kKnownModel);
  camera->serial_text = "CAB12AB34567";
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(1u, count);
  // The digest covers the 12 characters without their terminator. Its first 7 hex digits are read
  // as a number of 7 x 4 = 28 bits, hence the bound below; a digest starting with 00000ff would
  // give the id 255.
  const std::string digest = MD5(camera->serial_text.data(), 12).HexDigest();
  const uint32_t expected =
      static_cast<uint32_t>(std::stoul(digest.substr(0, 7), nullptr, 16));
  uint32_t id = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(0, &id));
  EXPECT_EQ(expected, id);
  EXPECT_LT(id, 1u << 28);
  char text[32];
  ASSERT_EQ(KV_OK, ztGetDeviceSerialTextByIndex(0, text, sizeof(text)));
  EXPECT_STREQ("CAB12AB34567", text);
}

// A camera whose serial cannot be read is left out without failing the whole listing: the call
// still answers KV_OK and overwrites the preset 5 with 0.
TEST_F(ZtEnumerationFake, UnreadableSerialIsNotListed) {
  scope_.Add(0x77, fake_usb::Scope::kKnownModel)->serial_fails = true;
  uint32_t count = 5;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  EXPECT_EQ(0u, count);
}

TEST_F(ZtEnumerationFake, OpenBindsAContextAndTheLastCloseRemovesIt) {
  fake_usb::Camera* camera = scope_.Add(0x00123456, fake_usb::Scope::kKnownModel);
  ZTDEVICEHANDLE* first = nullptr;
  ASSERT_EQ(KV_OK, ztOpenDeviceById("", 0x00123456, &first));
  ASSERT_NE(kZtInvalidHandle, first);
  EXPECT_TRUE(fake_usb::ShmExists(camera));
  EXPECT_TRUE(UsbEventThreadRunning());
  EXPECT_EQ(1, ztGetProcessHandleCount(first));
  EXPECT_EQ(fake_usb::Scope::kKnownSalType, first->sensor.sal_type);

  uint32_t value = 0;
  EXPECT_EQ(KV_OK, ztGetSerialNumber(first, &value));
  EXPECT_EQ(0x00123456u, value);
  EXPECT_EQ(KV_OK, ztGetModelFamily(first, &value));
  EXPECT_EQ(0u, value);
  // The answer for an open camera that is present is 0, so it must not be read as a truth value.
  EXPECT_EQ(0, ztIsDeviceExist(first));

  ZTDEVICEHANDLE* second = nullptr;
  ASSERT_EQ(KV_OK, ztOpenDeviceById("", 0x00123456, &second));
  EXPECT_EQ(2, ztGetProcessHandleCount(second));
  // Both handles point to the same camera context, which is why the handle count decides when the
  // shared object goes.
  EXPECT_EQ(first->camera, second->camera);

  // Closing one of two handles keeps the context.
  EXPECT_EQ(KV_OK, ztUninitialize(second));
  EXPECT_TRUE(fake_usb::ShmExists(camera));
  EXPECT_EQ(1, ztGetProcessHandleCount(first));
  EXPECT_EQ(KV_OK, ztUninitialize(first));
  EXPECT_FALSE(fake_usb::ShmExists(camera));
}

// The camera is found by its id, but its model is not known. The refusal must undo the open
// completely; TearDown also checks the USB handles and the event thread.
TEST_F(ZtEnumerationFake, UnknownSensorModelIsRefusedAndLeavesNothing) {
  fake_usb::Camera* camera = scope_.Add(0x00222222, 0x5A5A5A5A);
  ZTDEVICEHANDLE* handle = nullptr;
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, ztOpenDeviceById("", 0x00222222, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
  EXPECT_FALSE(fake_usb::ShmExists(camera));
}

TEST_F(ZtEnumerationFake, AlternateIdOpensTheSecondCamera) {
  scope_.Add(0x00000101, fake_usb::Scope::kKnownModel, 0);
  scope_.Add(0x00000202, fake_usb::Scope::kKnownModel, 1);
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(2u, count);
  // The alternate id is set by list index, so the listing has to come first.
  ASSERT_EQ(KV_OK, ztSetDeviceIdByIndex(1, 0x0BADCAFE));
  uint32_t id = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(1, &id));
  EXPECT_EQ(0x0BADCAFEu, id);

  ZTDEVICEHANDLE* first = nullptr;
  ZTDEVICEHANDLE* second = nullptr;
  ASSERT_EQ(KV_OK, ztOpenDeviceById("", 0x00000101, &first));
  ASSERT_EQ(KV_OK, ztOpenDeviceById("", 0x0BADCAFE, &second));
  EXPECT_EQ(0x0BADCAFEu, second->context_id);
  // The alternate id replaces the camera's own one: 0x00000202 no longer finds the second camera.
  EXPECT_EQ(KV_NO_DEVICES_FOUND, [] {
    ZTDEVICEHANDLE* h = nullptr;
    return ztOpenDeviceById("", 0x00000202, &h);
  }());
  EXPECT_EQ(KV_OK, ztUninitialize(second));
  EXPECT_EQ(KV_OK, ztUninitialize(first));
}

TEST_F(ZtEnumerationFake, CameraHeldByAnotherProcessIsListedFromItsContext) {
  fake_usb::Camera* camera = scope_.Add(0x00333333, fake_usb::Scope::kKnownModel);
  // With the claim answering busy, the identity has to come from the holder's shared context. The
  // id there differs from the camera's own 0x00333333, so the checks show which source was used.
  camera->claim_error = LIBUSB_ERROR_BUSY;
  // The holder's shared context, as its owner left it.
  const std::string name = fake_usb::ShmName(camera).substr(8);
  // Dropping 8 characters, the length of /dev/shm, leaves the object name with the leading slash
  // that shm_open takes.
  const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // A new object has size 0 and must be sized before its mapping is touched. The added bytes read
  // as zero, so only the fields written below are set.
  ASSERT_EQ(0, ftruncate(fd, kCameraContextSize));
  void* memory = mmap(nullptr, kCameraContextSize, PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(MAP_FAILED, memory);
  auto* bytes = static_cast<uint8_t*>(memory);
  const uint32_t held_id = 0x00444444;
  // The id lies at byte 12 of the context and the user id text at byte 32.
  std::memcpy(bytes + 12, &held_id, 4);
  std::strcpy(reinterpret_cast<char*>(bytes + 32), "line-3");
  // Unmapping keeps the contents: the object lives on under its name until shm_unlink.
  munmap(memory, kCameraContextSize);

  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(1u, count);
  uint32_t id = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(0, &id));
  EXPECT_EQ(held_id, id);
  char user_id[16];
  ASSERT_EQ(KV_OK, ztGetDeviceUserIdByIndex(0, user_id, sizeof(user_id)));
  EXPECT_STREQ("line-3", user_id);

  ZTDEVICEHANDLE* handle = nullptr;
  // The held camera is found by the id from its context, so the answer is locked and not
  // KV_NO_DEVICES_FOUND.
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, ztOpenDeviceById("", held_id, &handle));
  shm_unlink(name.c_str());
}

// A held camera whose context object is shorter than a context (its creator
// stopped between creating and sizing it, or a stale object) is not read:
// the camera is not listed, and its pages past the object's end are never
// touched.
TEST_F(ZtEnumerationFake, AHeldCameraWithAShortContextObjectIsNotListed) {
  fake_usb::Camera* camera = scope_.Add(0x00333333, fake_usb::Scope::kKnownModel);
  camera->claim_error = LIBUSB_ERROR_BUSY;
  const std::string name = fake_usb::ShmName(camera).substr(8);
  // The sizes are an empty object, one that ends right after the id (12 + 4 = 16), and one a
  // single byte short of a full context.
  for (const off_t size : {off_t{0}, off_t{16}, off_t{kCameraContextSize - 1}}) {
    SCOPED_TRACE(size);
    const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    // Writing the id into the empty object would extend it to 16 bytes and spoil that case.
    if (size >= 16) {
      const uint32_t held_id = 0x00444444;
      ASSERT_EQ(4, pwrite(fd, &held_id, 4, 12));
    }
    close(fd);

    uint32_t count = 99;
    EXPECT_EQ(KV_OK, ztGetNumberDevices("", &count));
    EXPECT_EQ(0u, count);
    ZTDEVICEHANDLE* handle = nullptr;
    EXPECT_EQ(KV_NO_DEVICES_FOUND, ztOpenDeviceById("", 0x00444444, &handle));
    shm_unlink(name.c_str());
  }
}

TEST_F(ZtEnumerationFake, IdentityGettersCheckTheirArguments) {
  scope_.Add(0x00555555, fake_usb::Scope::kKnownModel);
  ZTDEVICEHANDLE* handle = nullptr;
  ASSERT_EQ(KV_OK, ztOpenDeviceById("", 0x00555555, &handle));
  uint32_t value = 0;
  EXPECT_EQ(KV_INVALID_ARG, ztGetSerialNumber(handle, nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, ztGetSerialNumber(kZtInvalidHandle, &value));
  EXPECT_EQ(KV_OK, ztGetAPIVersion(&value));
  EXPECT_EQ(kZtApiVersion, value);
  EXPECT_EQ(KV_OK, ztGetModelName(handle, &value));
  EXPECT_EQ(fake_usb::Scope::kKnownModel, value);
  // The fake transport knows no sensor serial: its answer passes through.
  char text[16];
  EXPECT_EQ(KV_INVALID_ARG, ztGetSensorSerialNumber(handle, text, 0));
  EXPECT_EQ(1, ztGetSensorSerialNumber(handle, text, sizeof(text)));
  // The entry is cleared in this handle's own table, after the pass-through check that needs it.
  handle->transport.ReadQletString = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztGetSensorSerialNumber(handle, text, sizeof(text)));
  EXPECT_EQ(KV_INVALID_ARG, ztGetDeviceInstancePath(handle, text, 2049));
  // A path such as /dev/bus/usb/001/005 needs 21 bytes with its terminator, more than the 16
  // given, and the call still answers KV_OK. Only the 13 characters of the prefix are compared.
  EXPECT_EQ(KV_OK, ztGetDeviceInstancePath(handle, text, sizeof(text)));
  EXPECT_EQ(0, std::strncmp(text, "/dev/bus/usb/", 13));
  // Version items by family (family 0 here).
  EXPECT_EQ(KV_OK, ztGetVersion(handle, 0, &value));
  EXPECT_EQ(kZtApiVersion, value);
  EXPECT_EQ(KV_NOT_SUPPORTED, ztGetVersion(handle, 2, &value));
  EXPECT_EQ(KV_NOT_SUPPORTED, ztGetVersion(handle, 3, &value));
  // An unknown item answers KV_OK and leaves the output alone, which the preset 7 shows.
  value = 7;
  EXPECT_EQ(KV_OK, ztGetVersion(handle, 9, &value));
  EXPECT_EQ(7u, value);
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, ztGetDeviceName(handle, text, sizeof(text)));
  // No family filled the function table: the pass-throughs answer 12, the
  // user id reads as empty.
  uint8_t bytes[8];
  // The null output is refused before the function table is looked at; otherwise this would answer
  // KV_NOT_SUPPORTED like the next call.
  EXPECT_EQ(KV_INVALID_ARG, ztReadReg(handle, 4, nullptr));
  EXPECT_EQ(KV_NOT_SUPPORTED, ztReadReg(handle, 4, &value));
  EXPECT_EQ(KV_NOT_SUPPORTED, ztReadRegEx(handle, 1, 2, bytes));
  EXPECT_EQ(KV_NOT_SUPPORTED, ztWriteRegEx(handle, 1, 2, 3));
  EXPECT_EQ(KV_NOT_SUPPORTED, ztSetDeviceUserID(handle, "cam"));
  // The fill makes the check below cover all 16 bytes: the whole buffer is cleared, not just its
  // first character.
  std::memset(text, 'x', sizeof(text));
  uint32_t size = sizeof(text);
  EXPECT_EQ(KV_OK, ztGetDeviceUserID(handle, text, &size));
  EXPECT_EQ(std::string(sizeof(text), '\0'), std::string(text, sizeof(text)));
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace
