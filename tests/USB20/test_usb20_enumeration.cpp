// Legacy USB 2.0 cameras of the kit through the legacy core's enumeration
// and open, with the USB 2.0 transport in the core's hooks.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "legacy/ztApi.h"
#include "legacy/ztTransportHooks.h"
#include "legacy/ztProducts.h"
#include "tests/USB20/usb20_camera_fixture.h"

namespace usb20test {
namespace {

constexpr uint32_t kSerial = 0x00312345;  // product code 0x30045: model id 117

// The bus number sits in the high byte of bus_address() and the device address in the low byte, so
// 0x6705 gives "/w5api_USB103_005". The leading slash is the form shm_open expects, and it lets
// ShmExists append the name directly to "/dev/shm".
std::string ShmName(const Camera* camera) {
  char name[64];
  const uint16_t at = camera->bus_address();
  std::snprintf(name, sizeof(name), "/w5api_USB%03d_%03d", at >> 8, at & 0xFF);
  return name;
}

bool ShmExists(const Camera* camera) {
  struct stat info;
  return stat(("/dev/shm" + ShmName(camera)).c_str(), &info) == 0;
}

class Enumeration : public Usb20Camera {
 protected:
  // Both setters return the table they replace, and those pointers are kept for TearDown. The
  // calculators start out empty, so a test that needs a known model code has to install
  // calculators_ itself.
  void SetUp() override {
    Usb20Camera::SetUp();
    LegacyUsb20TransportInstall();
    previous_tables_ = ztSetProductTables(&tables_);
    previous_calculators_ = ztSetUsb20Calculators(&no_calculators_);
  }
  // The core holds pointers to tables inside this fixture object, so they must be swapped back
  // before the object is destroyed. The leak check walks cameras_ and therefore runs ahead of the
  // base TearDown.
  void TearDown() override {
    ztSetUsb20Calculators(previous_calculators_);
    ztSetProductTables(previous_tables_);
    for (auto& camera : cameras_) EXPECT_FALSE(ShmExists(camera.get())) << ShmName(camera.get());
    Usb20Camera::TearDown();
  }

  // A camera at a bus and address of this process (context objects in
  // /dev/shm are named after them; other test processes run meanwhile).
  Camera::Options Place() {
    const unsigned pid = static_cast<unsigned>(getpid());
    Camera::Options options;
    // Bus runs from 100 to 249 and address from 1 to 120, so both fit in a byte. Process 12345
    // gets bus 145 (remainder 45) and address 83 (quotient 82, plus 1). Repeated calls in one
    // process give the same place.
    options.bus = static_cast<uint8_t>(100 + pid % 150);
    options.address = static_cast<uint8_t>(1 + (pid / 150) % 120);
    options.eeprom_size = 16384;
    return options;
  }
  Camera* AddListedCamera(Camera::Options options) {
    WriteProfile(options.bcd_device, "//NOTHING\r\n");
    Camera* camera = AddCamera(options);
    // The serial is stored little-endian at EEPROM offset 8: bytes 45 23 31 00 read back as
    // 0x00312345, which is kSerial.
    camera->SetEeprom(8, {0x45, 0x23, 0x31, 0x00});
    return camera;
  }
  Camera* AddListedCamera() {
    Camera::Options options = Place();
    options.fpga_configured = true;
    return AddListedCamera(options);
  }

  // The row is keyed by the masked serial, not the whole one: 0x00312345 & 0xF00FF is 0x10045.
  const ZTPRODUCTINFO rows_[1] = {{kSerial & 0xF00FF, "", 117, "USB2-A", 1, 0, 0, "active", 0}};
  const ZtProductTables tables_ = {rows_, 1, nullptr, 0};
  const ZtModelCodeTable no_calculators_ = {nullptr, 0};
  const ZtModelCodeRow calculator_rows_[1] = {{Usb20ModelCode("KVU1"), 1}};
  const ZtModelCodeTable calculators_ = {calculator_rows_, 1};
  const ZtProductTables* previous_tables_ = nullptr;
  const ZtModelCodeTable* previous_calculators_ = nullptr;
};

TEST_F(Enumeration, ACameraIsListedWithItsEepromSerialAsType2) {
  Camera* camera = AddListedCamera();
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(1u, count);
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(0, &value));
  EXPECT_EQ(kSerial, value);
  ASSERT_EQ(KV_OK, ztGetDeviceTypeByIndex(0, &value));
  EXPECT_EQ(kLegacyTypeUsb20, value);
  char path[kZtPathSize];
  ASSERT_EQ(KV_OK, ztGetDeviceInstancePathByIndex(0, path, sizeof(path)));
  char expected[64];
  std::snprintf(expected, sizeof(expected), "/dev/bus/usb/%03d/%03d", camera->bus_address() >> 8,
                camera->bus_address() & 0xFF);
  EXPECT_STREQ(expected, path);
  // Listing must close whatever handles it opened on the device.
  EXPECT_EQ(0, camera->device()->live_handles);
}

TEST_F(Enumeration, AKnownModelOpensAsFarAsHardwareInitialisation) {
  // The returned pointer is dropped on purpose: previous_calculators_ already holds the table that
  // TearDown must restore.
  ztSetUsb20Calculators(&calculators_);
  Camera* camera = AddListedCamera();
  ZTDEVICEHANDLE* handle = nullptr;
  ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle));
  ASSERT_NE(kZtInvalidHandle, handle);
  EXPECT_TRUE(ShmExists(camera));
  uint32_t value = 0;
  EXPECT_EQ(KV_OK, ztGetModelName(handle, &value));
  EXPECT_EQ(Usb20ModelCode("KVU1"), value);
  // The context fields of the transport, now that there is a context.
  EXPECT_EQ(0u, handle->transport.ReadQlet(handle, kQlet20PacketSize, &value));
  EXPECT_EQ(512u, value);
  EXPECT_EQ(0u, handle->transport.DetectEEPROMsize(handle));
  _CAMERA* context = ztAcquireCameraContext(handle, 0);
  ASSERT_NE(nullptr, context);
  // This matches the eeprom_size set in Place(), read from the context after DetectEEPROMsize has
  // run.
  EXPECT_EQ(16384u, context->flash_size);
  EXPECT_EQ(0u, context->factory_info_address[0]);
  ztReleaseCameraContext(handle, context, 0);
  // Hardware initialisation passes its handle, owner and context checks and
  // the product lookup; the shipped model table has no row for the code.
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, ztInitializeHardware(handle));
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
  EXPECT_FALSE(ShmExists(camera));
}

// With the empty calculator table from SetUp the open itself fails, and it must overwrite the null
// handle with kZtInvalidHandle and leave neither a context object nor an open device handle.
TEST_F(Enumeration, AnUnknownModelCodeAnswers21AndFreesTheHandle) {
  Camera* camera = AddListedCamera();
  ZTDEVICEHANDLE* handle = nullptr;
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, ztOpenDeviceById("", kSerial, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
  EXPECT_FALSE(ShmExists(camera));
  EXPECT_EQ(0, camera->device()->live_handles);
}

TEST_F(Enumeration, ACameraHeldByAnotherProcessIsListedFromItsContext) {
  Camera* camera = AddListedCamera();
  // The busy claim stands in for another process owning the interface; the shared memory object
  // built below plays that process's context.
  camera->device()->claim_error = LIBUSB_ERROR_BUSY;
  const std::string name = ShmName(camera).substr(1);
  const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, kCameraContextSize));
  void* memory = mmap(nullptr, kCameraContextSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(MAP_FAILED, memory);
  // This differs from the EEPROM serial 0x00312345, so finding it in the list proves that the id
  // came from the context. The rest of the object is zero, as ftruncate extends it with zero
  // bytes.
  const uint32_t held_id = 0x00654321;
  std::memcpy(static_cast<uint8_t*>(memory) + offsetof(_CAMERA, context_id), &held_id, 4);
  munmap(memory, kCameraContextSize);

  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(1u, count);
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(0, &value));
  EXPECT_EQ(held_id, value);
  ASSERT_EQ(KV_OK, ztGetDeviceTypeByIndex(0, &value));
  EXPECT_EQ(kLegacyTypeUsb20, value);
  ZTDEVICEHANDLE* handle = nullptr;
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, ztOpenDeviceById("", held_id, &handle));
  // Unmapping does not remove the object, and TearDown expects no context left for the camera.
  shm_unlink(("/" + name).c_str());
}

TEST_F(Enumeration, AnFx2WithoutFirmwareIsListedWithItsFirmware) {
  Camera::Options options = Place();
  options.firmware = false;
  options.bcd_device = 2;
  options.bcd_after_upload = 3;
  options.bitstream_bytes = 8192;
  // The profile is written for bcdDevice 2, the value the camera shows before its firmware is
  // loaded. AddCamera is called directly because AddListedCamera would write its own profile for
  // that same value.
  WriteProfile(2, "//profile\r\n" + Section(kFirmwareMarker, Pattern(256)) +
                      Section(kBitstreamMarker, Pattern(4000)));
  Camera* camera = AddCamera(options);
  camera->SetEeprom(8, {0x45, 0x23, 0x31, 0x00});
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  // Listing alone triggers the upload: the camera must drop off and return within
  // ztGetNumberDevices, still be counted once, and end with its FPGA configured.
  EXPECT_TRUE(camera->came_back());
  ASSERT_EQ(1u, count);
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, ztGetDeviceIdByIndex(0, &value));
  EXPECT_EQ(kSerial, value);
  EXPECT_TRUE(camera->fpga_configured());
}

}  // namespace
}  // namespace usb20test
