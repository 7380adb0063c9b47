// Legacy USB device access over the USB device model installed behind the
// USB seam, and over real libusb on a machine without cameras.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbBackend.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace usb_device_access_test {
namespace {

// Runs the legacy USB opens, closes and enumerations against a simulated bus, and then once
// against the real libusb. The fixture puts five devices on the bus; tests address them by a
// 16-bit value with the bus in the high byte, so bus 2 address 5 is 0x0205. Opens fill a record,
// and everything opened shares one usage count, one libusb context and one event thread, which go
// away with the last close. The tests therefore check the model's counters of opens, closes, inits
// and exits as much as the return values. Each test must close what it opened before TearDown
// runs.
uint16_t BusAddress(uint8_t bus, uint8_t address) {
  return static_cast<uint16_t>(bus << 8 | address);
}

// Releases the memory alone, with free to match GlobalAlloc in NewRecord. It does not close the
// USB handle, so CloseDeviceUSB has to come before the record goes out of scope.
struct RecordDeleter {
  void operator()(ZTUSBDEVICE* record) const { free(record); }
};
using RecordPtr = std::unique_ptr<ZTUSBDEVICE, RecordDeleter>;

// The handle starts as kZtUsbNoHandle and not as the zero left by the allocation, because a failed
// open may set it to nullptr and the tests tell the two values apart.
RecordPtr NewRecord() {
  auto* record = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
  record->usb_handle = kZtUsbNoHandle;
  record->second_word = -1;
  return RecordPtr(record);
}

class UsbAccess : public ::testing::Test {
 protected:
  // The order of the Add calls matters: device(i) counts in this order and enumeration reports in
  // it too, so 2:5 comes before 1:9. Two devices match the USB 3.0 filter, two the USB 2.0 filter,
  // and 1:3 matches neither.
  void SetUp() override {
    bus_ = std::make_unique<fakehw::UsbBus>();
    Add(2, 5, kCameraVendorId, kUsb30CameraProductId, {1, 4, 2});
    Add(1, 9, kCypressVendorId, kFx3BootLoaderProductId, {});
    Add(1, 3, 0x1234, 0x5678, {3});
    Add(3, 7, kLegacyCameraVendorId, kUsb20CameraProductId, {2});
    Add(3, 8, kCypressVendorId, kFx2NoFirmwareProductId, {5});
  }
  // The checks come before the reset because counts() reads from bus_. A record left open by a
  // test shows up here as a usage count or live handle above zero.
  void TearDown() override {
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_EQ(0, counts().live_handles);
    bus_.reset();
  }
  fakehw::UsbDevice* Add(uint8_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                         std::vector<uint8_t> ports) {
    return bus_->Add(bus, address, vendor, product, std::move(ports));
  }
  fakehw::UsbDevice* device(size_t i) { return bus_->devices()[i].get(); }
  fakehw::UsbBus::Counts counts() const { return bus_->counts(); }
  std::unique_ptr<fakehw::UsbBus> bus_;
};

TEST_F(UsbAccess, EnumerationListsWhatTheFilterAccepts) {
  uint16_t found[8] = {};
  ASSERT_EQ(2u, EnumerateDevicesUSB30(found, 8));
  EXPECT_EQ(BusAddress(2, 5), found[0]);
  EXPECT_EQ(BusAddress(1, 9), found[1]);
  ASSERT_EQ(2u, EnumerateDevicesUSB20(found, 8));
  EXPECT_EQ(BusAddress(3, 7), found[0]);
  EXPECT_EQ(BusAddress(3, 8), found[1]);
  // Two devices match, but the answer is limited to the room in the buffer, so it counts entries
  // written and not matches.
  EXPECT_EQ(1u, EnumerateDevicesUSB30(found, 1));  // capacity
  EXPECT_EQ(2u, EnumerateDevicesUSB_Any(IsUSB30CameraId));
  // Only device 2:5 fails here, so 1:9 moves up to found[0] and no gap is left in the list.
  device(0)->descriptor_error = LIBUSB_ERROR_IO;  // unreadable devices are skipped
  EXPECT_EQ(1u, EnumerateDevicesUSB30(found, 8));
  EXPECT_EQ(BusAddress(1, 9), found[0]);
  EXPECT_EQ(counts().inits, counts().exits);  // a context of its own each time
}

TEST_F(UsbAccess, CameraFilters) {
  EXPECT_TRUE(IsUSB20CameraId(0x04B4, 0x8613));
  EXPECT_TRUE(IsUSB20CameraId(0x3A5C, 0xA003));
  // The vendor is not the one paired with this product in the line above, yet the id passes: for
  // 0xA003 the USB 2.0 filter does not insist on that vendor. The USB 3.0 filter is stricter, as
  // the last check with 0x3001 shows.
  EXPECT_TRUE(IsUSB20CameraId(0xDEAD, 0xA003));
  EXPECT_FALSE(IsUSB20CameraId(0x3A5C, 0x3001));
  EXPECT_TRUE(IsUSB30CameraId(0x3A5C, 0x3001));
  EXPECT_TRUE(IsUSB30CameraId(0x04B4, 0x00F3));
  EXPECT_FALSE(IsUSB30CameraId(0x04B4, 0x8613));
  EXPECT_FALSE(IsUSB30CameraId(0xDEAD, 0x3001));
}

// Two records opened on one device share the handle and the mutex, and the device is opened just
// once. The usage count goes 1, 2, 1, 0, and only the step to 0 closes the handle, stops the event
// thread and ends the context.
TEST_F(UsbAccess, SharedOpenUsesOneHandleAndOneMutex) {
  RecordPtr first = NewRecord();
  RecordPtr second = NewRecord();
  HANDLE mutex1 = nullptr;
  HANDLE mutex2 = nullptr;
  libusb_device_descriptor descriptor = {};
  char instance[kZtUsbPathSize];
  char location[kZtUsbPathSize];
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(2, 5), first.get(), &descriptor, &mutex1, instance,
                            location, kUsbTableUsb30, IsUSB30CameraId, false));
  EXPECT_EQ(kCameraVendorId, descriptor.idVendor);
  EXPECT_STREQ("/dev/bus/usb/002/005", instance);
  EXPECT_STREQ("usb@2:1.4.2", location);
  EXPECT_EQ(1, device(0)->configuration);
  EXPECT_NE(nullptr, mutex1);
  EXPECT_TRUE(UsbEventThreadRunning());

  // Cleared so that the path found afterwards must come from the second open, which reuses the
  // handle but still has to fill in the caller's text.
  std::memset(instance, 0, sizeof(instance));
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(2, 5), second.get(), &descriptor, &mutex2, instance,
                            nullptr, kUsbTableUsb30, IsUSB30CameraId, false));
  EXPECT_EQ(first->usb_handle, second->usb_handle);
  EXPECT_EQ(mutex1, mutex2);
  EXPECT_STREQ("/dev/bus/usb/002/005", instance);
  EXPECT_EQ(1, counts().opens);
  EXPECT_EQ(2, UsbUsageCount());

  CloseDeviceUSB(first.get(), &mutex1, kUsbTableUsb30);
  EXPECT_EQ(kZtUsbNoHandle, first->usb_handle);
  EXPECT_EQ(0, counts().closes);  // still open for the second user
  EXPECT_EQ(1, UsbUsageCount());
  EXPECT_TRUE(UsbEventThreadRunning());

  CloseDeviceUSB(second.get(), &mutex2, kUsbTableUsb30);
  EXPECT_EQ(1, counts().closes);
  EXPECT_EQ(nullptr, mutex2);
  EXPECT_FALSE(UsbEventThreadRunning());
  EXPECT_EQ(1, counts().exits);

  // A fresh context for the next open.
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(2, 5), first.get(), nullptr, nullptr, nullptr,
                            nullptr, kUsbTableUsb30, IsUSB30CameraId, false));
  // One init for the two shared opens and one for this open, since the last close had ended the
  // first context.
  EXPECT_EQ(2, counts().inits);
  CloseDeviceUSB(first.get(), nullptr, kUsbTableUsb30);
}

TEST_F(UsbAccess, ExclusiveOpenOfAnOpenDeviceFails) {
  RecordPtr first = NewRecord();
  RecordPtr second = NewRecord();
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(2, 5), first.get(), nullptr, nullptr, nullptr, nullptr,
                            kUsbTableUsb30, IsUSB30CameraId, true));
  EXPECT_FALSE(OpenDeviceUSB(BusAddress(2, 5), second.get(), nullptr, nullptr, nullptr,
                             nullptr, kUsbTableUsb30, IsUSB30CameraId, true));
  // The record started with kZtUsbNoHandle, so nullptr was written by the refused open. It is the
  // same mark that a busy or access error leaves.
  EXPECT_EQ(nullptr, second->usb_handle);
  EXPECT_EQ(1, UsbUsageCount());  // the first open is untouched
  // Asking the device through the first handle shows that the refusal did not close it.
  int configuration = 0;
  EXPECT_EQ(0, GetUsbBackend()->get_configuration(first->usb_handle, &configuration));
  // The other table is separate.
  RecordPtr other_table = NewRecord();
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(3, 7), other_table.get(), nullptr, nullptr, nullptr,
                            nullptr, kUsbTableUsb20, IsUSB20CameraId, true));
  CloseDeviceUSB(other_table.get(), nullptr, kUsbTableUsb20);
  CloseDeviceUSB(first.get(), nullptr, kUsbTableUsb30);
}

// The table holds 128 devices. Numbers 0 to 99 sit on bus 10 at addresses 1 to 100, and numbers
// 100 to 128 on bus 11 at addresses 1 to 29. The loop opens the first 128, which leaves number
// 128, at 11:29, as a valid camera that finds no room.
TEST_F(UsbAccess, FullTableRefusesWithoutListingDevices) {
  for (int i = 0; i < 129; ++i) {
    Add(static_cast<uint8_t>(10 + i / 100), static_cast<uint8_t>(1 + i % 100),
        kCameraVendorId, kUsb30CameraProductId, {});
  }
  std::vector<RecordPtr> records;
  for (int i = 0; i < 128; ++i) {
    records.push_back(NewRecord());
    ASSERT_TRUE(OpenDeviceUSB(BusAddress(static_cast<uint8_t>(10 + i / 100),
                                         static_cast<uint8_t>(1 + i % 100)),
                              records.back().get(), nullptr, nullptr, nullptr, nullptr,
                              kUsbTableUsb30, IsUSB30CameraId, false))
        << i;
  }
  // Taken after the table is full: an unchanged count proves that the refusal came before the
  // device list was fetched.
  const int lists = counts().lists;
  RecordPtr extra = NewRecord();
  EXPECT_FALSE(OpenDeviceUSB(BusAddress(11, 29), extra.get(), nullptr, nullptr, nullptr,
                             nullptr, kUsbTableUsb30, IsUSB30CameraId, false));
  EXPECT_EQ(lists, counts().lists);
  // A full table is not reported as busy, so the record keeps kZtUsbNoHandle instead of nullptr.
  EXPECT_EQ(kZtUsbNoHandle, extra->usb_handle);
  EXPECT_EQ(128, UsbUsageCount());
  for (RecordPtr& record : records) CloseDeviceUSB(record.get(), nullptr, kUsbTableUsb30);
  EXPECT_FALSE(UsbEventThreadRunning());
}

// The record's handle carries the reason for a failure: nullptr when the claim answers busy or
// access denied, kZtUsbNoHandle for another error such as I/O.
TEST_F(UsbAccess, FailedOpensTellBusyFromOtherFailures) {
  struct Case {
    int claim_error;
    bool null_handle;
  } cases[] = {{LIBUSB_ERROR_BUSY, true}, {LIBUSB_ERROR_ACCESS, true}, {LIBUSB_ERROR_IO, false}};
  for (const Case& c : cases) {
    device(0)->claim_error = c.claim_error;
    RecordPtr record = NewRecord();
    EXPECT_FALSE(OpenDeviceUSB(BusAddress(2, 5), record.get(), nullptr, nullptr, nullptr,
                               nullptr, kUsbTableUsb30, IsUSB30CameraId, false));
    EXPECT_EQ(c.null_handle ? nullptr : kZtUsbNoHandle, record->usb_handle) << c.claim_error;
    EXPECT_EQ(counts().inits, counts().exits);  // nothing open: the context is gone
  }
  // Wrong filter or no such device.
  RecordPtr record = NewRecord();
  EXPECT_FALSE(OpenDeviceUSB(BusAddress(2, 5), record.get(), nullptr, nullptr, nullptr,
                             nullptr, kUsbTableUsb30, IsUSB20CameraId, false));
  EXPECT_FALSE(OpenDeviceUSB(BusAddress(9, 9), record.get(), nullptr, nullptr, nullptr,
                             nullptr, kUsbTableUsb30, IsUSB30CameraId, false));
  EXPECT_EQ(kZtUsbNoHandle, record->usb_handle);
  EXPECT_FALSE(OpenDeviceUSB(BusAddress(2, 5), record.get(), nullptr, nullptr, nullptr,
                             nullptr, 2, IsUSB30CameraId, false));
}

// Device 1:9 was added with an empty port list, so there is no port chain to build a location like
// usb@2:1.4.2 from, and the device path takes its place.
TEST_F(UsbAccess, LocationWithoutPortsIsTheInstancePath) {
  RecordPtr record = NewRecord();
  char location[kZtUsbPathSize];
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(1, 9), record.get(), nullptr, nullptr, nullptr,
                            location, kUsbTableUsb30, IsUSB30CameraId, false));
  EXPECT_STREQ("/dev/bus/usb/001/009", location);
  CloseDeviceUSB(record.get(), nullptr, kUsbTableUsb30);
}

// Both values a failed open can leave in the record must be harmless to close: no libusb close is
// made and the usage count does not drop below zero.
TEST_F(UsbAccess, ClosingARecordWithoutHandleOnlyChecksTheLastDevice) {
  RecordPtr record = NewRecord();
  CloseDeviceUSB(record.get(), nullptr, kUsbTableUsb30);
  record->usb_handle = nullptr;
  CloseDeviceUSB(record.get(), nullptr, kUsbTableUsb30);
  EXPECT_EQ(0, counts().closes);
  EXPECT_EQ(0, UsbUsageCount());
}

// The answer is inverted against the function names: 0 means the device is there, 1 means it is
// gone. A configuration of 0 or a handle without a device record counts as gone.
TEST_F(UsbAccess, DeviceExistsWhileConfigured) {
  RecordPtr record = NewRecord();
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(2, 5), record.get(), nullptr, nullptr, nullptr,
                            nullptr, kUsbTableUsb30, IsUSB30CameraId, false));
  auto* handle = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
  handle->signature = kZtHandleSignature;
  handle->device = record.get();
  EXPECT_EQ(0u, IsDeviceExistUSB30(handle));
  EXPECT_EQ(0u, IsDeviceExistUSB20(handle));
  device(0)->configuration = 0;  // unplugged
  EXPECT_EQ(1u, IsDeviceExistUSB30(handle));
  handle->device = nullptr;
  EXPECT_EQ(1u, IsDeviceExistUSB20(handle));
  free(handle);
  CloseDeviceUSB(record.get(), nullptr, kUsbTableUsb30);
}

// Waits (real time, bounded) until done() holds.
template <typename Done>
bool WaitUntil(Done done) {
  // At most 400 sleeps of 5 ms, about two seconds. The check after the loop covers a condition
  // that became true during the last sleep.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    Sleep(5);
  }
  return done();
}

// An event thread ended by a failing libusb_handle_events is no longer
// counted as running: the next open starts a new one, and the transfers of
// the devices still open complete again.
TEST_F(UsbAccess, AnEventThreadEndedByAnErrorIsReplacedByTheNextOpen) {
  RecordPtr first = NewRecord();
  RecordPtr second = NewRecord();
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(2, 5), first.get(), nullptr, nullptr, nullptr, nullptr,
                            kUsbTableUsb30, IsUSB30CameraId, false));
  ASSERT_TRUE(UsbEventThreadRunning());
  bus_->FailEvents(1, LIBUSB_ERROR_NO_MEM);
  // The thread ends on its own time, so its state is polled; a single check could still see it
  // running.
  EXPECT_TRUE(WaitUntil([] { return !UsbEventThreadRunning(); }))
      << "the event thread ended but still counts as running";

  // The first device is still open, so this is not the open that takes the usage count up from
  // zero. Starting the thread must therefore depend on whether one is running, not on the count.
  ASSERT_TRUE(OpenDeviceUSB(BusAddress(1, 9), second.get(), nullptr, nullptr, nullptr, nullptr,
                            kUsbTableUsb30, IsUSB30CameraId, false));
  EXPECT_TRUE(UsbEventThreadRunning());
  // A transfer of the device opened before the failure completes.
  const UsbBackend* usb = GetUsbBackend();
  // Atomic because the callback runs on the event thread while the test thread polls the value.
  std::atomic<int> completed{0};
  uint8_t data[4] = {1, 2, 3, 4};
  libusb_transfer* t = usb->alloc_transfer(0);
  t->dev_handle = static_cast<libusb_device_handle*>(first->usb_handle);
  t->endpoint = 0x02;
  t->type = LIBUSB_TRANSFER_TYPE_BULK;
  t->buffer = data;
  t->length = sizeof data;
  t->user_data = &completed;
  t->callback = [](libusb_transfer* done) {
    static_cast<std::atomic<int>*>(done->user_data)->fetch_add(1);
  };
  ASSERT_EQ(0, usb->submit_transfer(t));
  // The wait must succeed before free_transfer, since libusb does not allow a transfer to be freed
  // while it is in flight.
  ASSERT_TRUE(WaitUntil([&] { return completed.load() == 1; }));
  usb->free_transfer(t);

  CloseDeviceUSB(second.get(), nullptr, kUsbTableUsb30);
  CloseDeviceUSB(first.get(), nullptr, kUsbTableUsb30);
  EXPECT_FALSE(UsbEventThreadRunning());
}

// Uses no fixture, so no model is installed and the backend must be the real one. Both
// enumerations run inside the stderr capture, so a message printed by libusb on a machine without
// USB would fail the test.
TEST(UsbOnThisMachine, RealLibusbFindsNoCamera) {
  ASSERT_EQ(LibusbBackend(), GetUsbBackend());
  testing::internal::CaptureStderr();
  uint16_t found[kUsbEnumerateCapacity];
  const unsigned usb20 = EnumerateDevicesUSB20(found, kUsbEnumerateCapacity);
  const unsigned usb30 = EnumerateDevicesUSB30(found, kUsbEnumerateCapacity);
  const std::string noise = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, usb20);
  EXPECT_EQ(0u, usb30);
  EXPECT_EQ("", noise);
  auto* record = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
  record->usb_handle = kZtUsbNoHandle;
  // On Linux 1:1 is usually a root hub, which the camera filter turns down; where it does not
  // exist the open fails as well.
  EXPECT_FALSE(OpenDeviceUSB(BusAddress(1, 1), record, nullptr, nullptr, nullptr, nullptr,
                             kUsbTableUsb30, IsUSB30CameraId, false));
  EXPECT_EQ(0, UsbUsageCount());
  free(record);
}

}  // namespace
}  // namespace usb_device_access_test
