// The USB device wrapper over the kit's USB bus: the descriptor walk, the
// descriptor and string queries, synchronous and asynchronous bulk
// transfers (completions on the shared USB event thread) and the recovery
// calls.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbBackend.h"
#include "tests/support/log_capture.h"
#include "tests/usb3vision/u3v_test_common.h"
#include "tests/usb3vision/u3v_usb_harness.h"
#include "usb3vision/HA_USB_Device.h"

namespace usb_device_test {

namespace {

using fakehw::U3vUsbCamera;
using Bytes = std::vector<uint8_t>;
using u3vtest::Config;
using u3vtest::Endpoint;
using u3vtest::Finish;
using u3vtest::kOk;

// The one status HA_USB_Device gives here for a wrong device type, a missing link, an id outside a
// table and a failed transfer. A null output pointer is answered with 0x8002 instead.
constexpr uint32_t kDeviceError = 0x4005;

// ---- hand-made configuration descriptors ----

void AddInterface(Bytes& out, uint8_t number, uint8_t protocol) {
  // Announces one endpoint whatever follows. The tests append none, one or five endpoint
  // descriptors after it, and the walk goes by the descriptors it meets and not by this number.
  out.insert(out.end(), {9, LIBUSB_DT_INTERFACE, number, 0, 1, 0xEF, 0x05, protocol, 0});
}

// Works on the harness's usb_ device. The two query helpers take positions in the order of the
// walk, not interface numbers or endpoint addresses, and report a failed query without ending the
// test.
class UsbDeviceTest : public u3vtest::UsbCameraHarness {
 protected:
  // Replaces the camera's configuration index 1.
  void UseConfiguration(const Bytes& bytes) { device()->configurations[1] = bytes; }
  uint32_t Interface(uint32_t id, uint32_t index) {
    // A query that succeeds but writes nothing would return this value, which matches no field
    // tested here.
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(kOk, usb_.GetUSB_Interface_Descriptor(id, index, &value));
    return value;
  }
  uint32_t EndpointField(uint32_t id, uint32_t interface, uint32_t endpoint) {
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(kOk, usb_.GetUSB_Interface_EP_Descriptor(id, interface, endpoint, &value));
    return value;
  }
};

// ---------------------------------------------------------------- the walk

TEST_F(UsbDeviceTest, OpenFindsTheUsb3VisionInterfacesOfConfigurationIndexOne) {
  // Open includes the descriptor walk, so the queries below are answered from tables it has
  // filled.
  ASSERT_EQ(kOk, usb_.Open());
  // Index 0 is a vendor configuration with one interface of class 0xFF.
  ASSERT_EQ(3, usb_.interface_count);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(0xEFu, Interface(uid_bInterfaceClass, i));
    EXPECT_EQ(0x05u, Interface(uid_bInterfaceSubClass, i));
    EXPECT_EQ(i, Interface(uid_bInterfaceProtocol, i));
  }
  EXPECT_EQ(2u, Interface(uid_bNumEndpoints, 0));
  EXPECT_EQ(U3vUsbCamera::kControlOut, EndpointField(uepd_bEndpointAddress, 0, 0));
  EXPECT_EQ(U3vUsbCamera::kControlIn, EndpointField(uepd_bEndpointAddress, 0, 1));
  EXPECT_EQ(U3vUsbCamera::kEventIn, EndpointField(uepd_bEndpointAddress, 1, 0));
  EXPECT_EQ(U3vUsbCamera::kStreamIn, EndpointField(uepd_bEndpointAddress, 2, 0));
  // Transfer type 2 is bulk in the USB standard, and 1024 is the packet size of a SuperSpeed bulk
  // endpoint.
  EXPECT_EQ(2u, EndpointField(uepd_bmAttributes, 2, 0));
  EXPECT_EQ(1024u, EndpointField(uepd_wMaxPacketSize, 2, 0));
  // An interface entry points into the device object's own endpoint table instead of holding a
  // copy, so the pointer is good only as long as that object.
  EXPECT_EQ(&usb_.endpoints[2][0], usb_.interfaces[2].endpoint);

  uint32_t value = 0;
  ASSERT_EQ(kOk, usb_.GetUSB_Interface_Association_Descriptor(uiad_bInterfaceCount, &value));
  EXPECT_EQ(3u, value);
  ASSERT_EQ(kOk, usb_.GetUSB_Interface_Association_Descriptor(uiad_bFunctionClass, &value));
  EXPECT_EQ(0xEFu, value);
  EXPECT_EQ(1, usb_.association_count);

  // The device-info descriptor, field by field.
  const struct {
    uint32_t id;
    uint32_t expected;
  } info[] = {{ucd_bLength, 20},          {ucd_bDescriptorType, 0x24},
              {ucd_bDescriptorSubtype, 1}, {ucd_bGenCPVersion, 0x00010000},
              {ucd_bU3VVersion, 0x00010000}, {ucd_iDeviceGUID, 5},
              {ucd_iVendorName, 1},        {ucd_iModelName, 2},
              {ucd_iSerialNumber, 3},      {ucd_iUserDefinedName, 9},
              {ucd_bmSpeedSupport, 4}};
  for (const auto& row : info) {
    ASSERT_EQ(kOk, usb_.GetUSB_Class_Camera_Descriptor(row.id, &value)) << row.id;
    EXPECT_EQ(row.expected, value) << "device-info field " << row.id;
  }
}

// One configuration and what the walk should make of it. The interface count is checked for failed
// walks too, since the interfaces found before the error stay counted.
struct WalkCase {
  const char* name;
  Bytes config;
  uint32_t status;
  int32_t interfaces;
  const char* log;  // expected in the log, or null
};

// The announced count and the descriptors agree, so with ten interfaces only the size of the table
// can be the problem. The interfaces all have protocol 0, which the walk accepts.
Bytes Interfaces(int count) {
  Bytes out = Config(static_cast<uint8_t>(count));
  for (int i = 0; i < count; ++i) AddInterface(out, static_cast<uint8_t>(i), 0);
  return Finish(out);
}

Bytes EndpointBeforeInterface() {
  Bytes out = Config(1);
  // Endpoint 0x85 has no interface to belong to. Storing it would need an interface index before
  // the first one, so the walk has to skip it; 0x86 follows the interface and is kept.
  Endpoint(out, 0x85);
  AddInterface(out, 0, 0);
  Endpoint(out, 0x86);
  return Finish(out);
}

Bytes ZeroLengthInTheMiddle() {
  Bytes out = Config(2);
  AddInterface(out, 0, 0);
  // A walk moves on by the length byte, so a length of 0 would keep it at the same place for ever.
  // It has to end there, which hides the valid interface added next.
  out.insert(out.end(), {0, LIBUSB_DT_INTERFACE});
  AddInterface(out, 1, 1);
  return Finish(out);
}

Bytes NoInterfaceDescriptor() {
  Bytes out = Config(1);
  // An interface association descriptor (length 8, type 11) that speaks of one interface, with
  // none behind it. Unlike Config(0), this configuration announces an interface, so the error can
  // be noticed only after the walk.
  out.insert(out.end(), {8, 11, 0, 1, 0xEF, 0x05, 0, 0});
  return Finish(out);
}

TEST_F(UsbDeviceTest, DescriptorWalk) {
  // Nine interfaces are the most the table holds. With ten the walk fails, but the first nine
  // remain and the count stays at 9 instead of running past the table.
  const WalkCase cases[] = {
      {"nine interfaces", Interfaces(9), kOk, 9, nullptr},
      {"ten interfaces", Interfaces(10), kDeviceError, 9, "Too much interfaces found"},
      {"endpoint before the first interface", EndpointBeforeInterface(), kOk, 1, nullptr},
      {"zero-length descriptor", ZeroLengthInTheMiddle(), kOk, 1, nullptr},
      {"no interfaces announced", Finish(Config(0)), kDeviceError, 0,
       "Device does not have interfaces"},
      {"no interface descriptor", NoInterfaceDescriptor(), kDeviceError, 0,
       "KV_ConnectInterfaces: Error interfaces not found"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseConfiguration(c.config);
    // A fresh object, so that the count comes from this walk alone. The walk is called directly
    // and needs only the link, not an Open.
    HA_USB_Device fresh;
    fresh.Link(dal_.get());
    uint32_t status = 0;
    const std::string log = kvtest::LoggedAt(3, [&] { status = fresh.KV_ConnectInterfaces(); });
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.interfaces, fresh.interface_count);
    if (c.log != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
    }
  }
}

TEST_F(UsbDeviceTest, WalkDetails) {
  // An endpoint before any interface is not stored; the interface's first
  // endpoint is the one after it.
  UseConfiguration(EndpointBeforeInterface());
  ASSERT_EQ(kOk, usb_.KV_ConnectInterfaces());
  EXPECT_EQ(0x86u, EndpointField(uepd_bEndpointAddress, 0, 0));
  uint32_t value = 0;
  // Only index 0 exists: the endpoint in front of the interface took no slot. Had it been stored,
  // 0x86 would be at index 1.
  EXPECT_EQ(kDeviceError, usb_.GetUSB_Interface_EP_Descriptor(uepd_bEndpointAddress, 0, 1, &value));

  // The walk stops at a zero-length descriptor: the interface behind it is
  // not seen.
  UseConfiguration(ZeroLengthInTheMiddle());
  // The same object walks again and its earlier results are replaced, so the tables describe the
  // latest configuration only.
  ASSERT_EQ(kOk, usb_.KV_ConnectInterfaces());
  EXPECT_EQ(kDeviceError, usb_.GetUSB_Interface_Descriptor(uid_bInterfaceNumber, 1, &value));

  // At most four endpoints per interface are kept.
  Bytes five = Config(1);
  AddInterface(five, 0, 2);
  // Addresses 0x81 to 0x85 go to indexes 0 to 4. Index 3 therefore answers 0x84, and index 4 is
  // refused although the camera described a fifth endpoint.
  for (uint8_t ep = 0x81; ep <= 0x85; ++ep) Endpoint(five, ep);
  UseConfiguration(Finish(five));
  ASSERT_EQ(kOk, usb_.KV_ConnectInterfaces());
  EXPECT_EQ(0x84u, EndpointField(uepd_bEndpointAddress, 0, 3));
  EXPECT_EQ(kDeviceError, usb_.GetUSB_Interface_EP_Descriptor(uepd_bEndpointAddress, 0, 4, &value));

  // A configuration the camera cannot give.
  device()->configurations.erase(1);
  const std::string log =
      kvtest::LoggedAt(3, [&] { EXPECT_EQ(kDeviceError, usb_.KV_ConnectInterfaces()); });
  EXPECT_NE(std::string::npos, log.find("KV_ConnectInterfaces: Error libusb_get_descriptor"));
}

// ---------------------------------------------------------------- queries

TEST_F(UsbDeviceTest, OutOfTableIdsAreRefusedAndTheLastIdsAnswer) {
  ASSERT_EQ(kOk, usb_.Open());
  uint32_t value = 0;
  // Every table is tried at its last id and at the one after it, so a limit that is off by one
  // fails on one side or the other. The expected message names the query, because the status is
  // the same for them all.
  const struct {
    const char* name;
    std::function<uint32_t(uint32_t)> query;
    uint32_t last_id;
    uint32_t first_bad_id;
    const char* log;
  } tables[] = {
      {"device", [&](uint32_t id) { return usb_.GetUSB_Device_Descriptor(id, &value); }, 13, 14,
       "HA_USB_Device::GetUSB_Device_Descriptor invalid descr_id"},
      {"interface", [&](uint32_t id) { return usb_.GetUSB_Interface_Descriptor(id, 0, &value); },
       11, 12, "HA_USB_Device::GetUSB_Interface_Descriptor invalid descr_id"},
      {"endpoint",
       [&](uint32_t id) { return usb_.GetUSB_Interface_EP_Descriptor(id, 0, 0, &value); }, 7, 8,
       "HA_USB_Device::GetUSB_Interface_EP_Descriptor invalid descr_id"},
      {"association",
       [&](uint32_t id) { return usb_.GetUSB_Interface_Association_Descriptor(id, &value); }, 7, 8,
       "HA_USB_Device::GetUSB_Interface_Association_Descriptor invalid descr_id"},
      {"camera", [&](uint32_t id) { return usb_.GetUSB_Class_Camera_Descriptor(id, &value); }, 13,
       14, "HA_USB_Device::GetUSB_Class_Camera_Descriptor invalid descr_id"},
  };
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    EXPECT_EQ(kOk, table.query(table.last_id));
    uint32_t status = 0;
    const std::string log = kvtest::LoggedAt(3, [&] { status = table.query(table.first_bad_id); });
    EXPECT_EQ(kDeviceError, status);
    EXPECT_NE(std::string::npos, log.find(table.log)) << log;
  }
  // The ids the interface table leaves out between 8 and 11.
  EXPECT_EQ(kDeviceError, usb_.GetUSB_Interface_Descriptor(9, 0, &value));
  EXPECT_EQ(kDeviceError, usb_.GetUSB_Interface_Descriptor(10, 0, &value));
  // The last ids answer their fields.
  ASSERT_EQ(kOk, usb_.GetUSB_Device_Descriptor(udd_bNumConfigurations, &value));
  // The camera has two configurations: the vendor one at index 0 and the USB3 Vision one at index
  // 1.
  EXPECT_EQ(2u, value);
  ASSERT_EQ(kOk, usb_.GetUSB_Device_Descriptor(udd_idVendor, &value));
  EXPECT_EQ(U3vUsbCamera::kVendorId, value);
  // A null output is refused before anything else.
  EXPECT_EQ(0x8002u, usb_.GetUSB_Device_Descriptor(0, nullptr));
  EXPECT_EQ(0x8002u, usb_.GetUSB_Class_Camera_Descriptor(0, nullptr));
}

TEST_F(UsbDeviceTest, StringsComeThroughTheirDescriptorFields) {
  ASSERT_EQ(kOk, usb_.Open());
  char text[64] = {};
  // These calls take two steps: the field gives a string index, and GetUSB_String fetches the text
  // for it. For ucd_iModelName the index is 2 and the text is \"U3V model\".
  ASSERT_EQ(kOk, usb_.GetUSB_Device_String(udd_iSerialNumber, text, sizeof text));
  EXPECT_STREQ("SN-U3V-0001", text);
  ASSERT_EQ(kOk, usb_.GetUSB_Class_Camera_String(ucd_iModelName, text, sizeof text));
  EXPECT_STREQ("U3V model", text);
  ASSERT_EQ(kOk, usb_.GetUSB_Class_Camera_String(ucd_iFamilyName, text, sizeof text));
  EXPECT_STREQ("U3V family", text);
  ASSERT_EQ(kOk, usb_.GetUSB_Interface_Association_String(uiad_iFunction, text, sizeof text));
  EXPECT_STREQ("USB3 Vision", text);

  // Index 0 means \"no string\" in USB, so it is refused with its own message. Index 42 is an
  // ordinary number for which the camera has no string, and there the request itself fails.
  std::string log = kvtest::LoggedAt(3, [&] { EXPECT_EQ(kDeviceError, usb_.GetUSB_String(0, text, 64)); });
  EXPECT_NE(std::string::npos, log.find("GetUSB_String: error string id is zero"));
  log = kvtest::LoggedAt(3, [&] { EXPECT_EQ(kDeviceError, usb_.GetUSB_String(42, text, 64)); });
  EXPECT_NE(std::string::npos, log.find("GetUSB_String: Error IOCTL_GET_STRING_DESCRIPTOR"));
  // A failed field lookup names the call.
  log = kvtest::LoggedAt(3, [&] {
    // Id 14 is the first one outside the camera table. The lookup of the index fails, so the text
    // must not be requested with whatever the index variable holds.
    EXPECT_EQ(kDeviceError, usb_.GetUSB_Class_Camera_String(14, text, sizeof text));
  });
  EXPECT_NE(std::string::npos,
            log.find("GetUSB_Class_Camera_Descriptor(descr_id,&string_id)"));
}

TEST_F(UsbDeviceTest, EveryOperationChecksTheDeviceTypeAndTheLink) {
  uint32_t u32 = 0;
  int32_t i32 = 0;
  uint8_t buffer[16] = {};
  char text[16] = {};
  HA_USB_Pipe pipe = {};
  HA_USB_Overlap overlap;
  // A real transfer and a real event, so that the refusals below come from the device type or the
  // link and not from an incomplete overlap.
  overlap.transfer = GetUsbBackend()->alloc_transfer(0);
  overlap.hDataEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // The entries marked false answer from tables kept in the object and need no link, so only the
  // device type is tested for them. A new operation belongs in this list with the right flag.
  const struct {
    const char* name;
    std::function<uint32_t(HA_USB_Device&)> call;
    bool checks_link;
  } operations[] = {
      {"Open", [&](HA_USB_Device& d) { return d.Open(); }, true},
      {"KV_ConnectInterfaces", [&](HA_USB_Device& d) { return d.KV_ConnectInterfaces(); }, true},
      {"GetUSB_Device_Descriptor",
       [&](HA_USB_Device& d) { return d.GetUSB_Device_Descriptor(0, &u32); }, true},
      {"GetUSB_Interface_Descriptor",
       [&](HA_USB_Device& d) { return d.GetUSB_Interface_Descriptor(0, 0, &u32); }, false},
      {"GetUSB_Class_Camera_Descriptor",
       [&](HA_USB_Device& d) { return d.GetUSB_Class_Camera_Descriptor(0, &u32); }, false},
      {"GetUSB_String", [&](HA_USB_Device& d) { return d.GetUSB_String(1, text, 16); }, true},
      {"Data_Write_Bulk",
       [&](HA_USB_Device& d) { return d.Data_Write_Bulk(U3vUsbCamera::kControlOut, buffer, 4); },
       true},
      {"Data_Read_Bulk",
       [&](HA_USB_Device& d) {
         return d.Data_Read_Bulk(U3vUsbCamera::kControlIn, buffer, 16, 1, &u32);
       },
       true},
      {"Data_Read_Bulk_Async",
       [&](HA_USB_Device& d) { return d.Data_Read_Bulk_Async(&pipe, buffer, 16, &overlap, &u32); },
       true},
      {"Get_Overlay_Result", [&](HA_USB_Device& d) { return d.Get_Overlay_Result(&overlap, &i32); },
       true},
      {"CancelIo", [&](HA_USB_Device& d) { return d.CancelIo(&overlap); }, true},
      {"ResetEndpoint", [&](HA_USB_Device& d) { return d.ResetEndpoint(0x83); }, true},
      {"ResetDevice", [&](HA_USB_Device& d) { return d.ResetDevice(); }, true},
  };
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    HA_USB_Device wrong_type;
    wrong_type.Link(dal_.get());
    // The link is good here, so the type is the only reason to refuse.
    wrong_type.device_type = 2;
    EXPECT_EQ(kDeviceError, op.call(wrong_type));
    if (op.checks_link) {
      // An object that was never linked and one linked to null are tried apart, as both must be
      // refused before the link is used.
      HA_USB_Device unlinked;  // created, never linked
      EXPECT_EQ(kDeviceError, op.call(unlinked));
      HA_USB_Device null_link;
      null_link.Link(nullptr);
      EXPECT_EQ(kDeviceError, op.call(null_link));
    }
  }
  // The status alone would not show a call that fails after touching the bus. Together with the
  // reset count this shows that no transfer was submitted and no reset was made.
  EXPECT_EQ(0u, bus_.counts().submits) << "nothing reached libusb";
  EXPECT_EQ(0, device()->resets);
  GetUsbBackend()->free_transfer(overlap.transfer);
  CloseHandle(overlap.hDataEvent);
}

// ---------------------------------------------------------------- bulk

TEST_F(UsbDeviceTest, SynchronousBulkCarriesGenCpOnTheControlEndpoints) {
  AddBootstrapRegisters();
  // Address 0x1C4 is where U3V_ABRM_DEVICE_CAPABILITY lives. One side uses the raw address and the
  // other the register id, so the value has to travel through GenCP over both bulk endpoints,
  // first as a read and then as a write.
  regs_.WriteU32(0x1C4, 0x12345678);
  uint32_t value = 0;
  ASSERT_EQ(kOk, registers_.GetValue32(U3V_ABRM_DEVICE_CAPABILITY, &value));
  EXPECT_EQ(0x12345678u, value);
  ASSERT_EQ(kOk, registers_.SetValue32(U3V_ABRM_DEVICE_CAPABILITY, 0xCAFE));
  EXPECT_EQ(0xCAFEu, regs_.ReadU32(0x1C4));
}

TEST_F(UsbDeviceTest, ATimedOutReadAnswersSuccessWithNoBytes) {
  uint8_t buffer[64];
  // Starts at a value other than 0, so the check shows that a time-out writes the count. Callers
  // must look at the count, since success alone does not mean that data came.
  uint32_t received = 77;
  EXPECT_EQ(kOk, usb_.Data_Read_Bulk(U3vUsbCamera::kEventIn, buffer, sizeof buffer, 5, &received));
  EXPECT_EQ(0u, received);
  // Any other failure is a device error.
  device()->halted.insert(U3vUsbCamera::kEventIn);
  const std::string log = kvtest::LoggedAt(3, [&] {
    EXPECT_EQ(kDeviceError,
              usb_.Data_Read_Bulk(U3vUsbCamera::kEventIn, buffer, sizeof buffer, 5, &received));
  });
  EXPECT_NE(std::string::npos, log.find("HA_USB_Device::Data_Read_Bulk libusb_bulk_transfer error"));
  EXPECT_EQ(0x8002u, usb_.Data_Read_Bulk(U3vUsbCamera::kEventIn, buffer, 64, 5, nullptr));
}

// A write is judged more strictly than a read: a time-out is an error here, and so is a transfer
// that succeeds with fewer bytes than given.
TEST_F(UsbDeviceTest, BulkWriteHasABoundedTimeOutAndNeedsEveryByte) {
  constexpr uint8_t kSink = 0x05;
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A camera that stops reading: the write ends with the time-out.
  device()->OnBulkOut(kSink, [](const uint8_t*, int, int* transferred) {
    *transferred = 0;
    return LIBUSB_ERROR_TIMEOUT;
  });
  std::string log = kvtest::LoggedAt(3, [&] { EXPECT_EQ(kDeviceError, usb_.Data_Write_Bulk(kSink, data, 8)); });
  EXPECT_NE(std::string::npos, log.find("Data_Write_Bulk error: transfer failure"));
  ASSERT_EQ(1u, device()->bulk_timeouts.count(kSink));
  EXPECT_EQ(HA_USB_WRITE_TIMEOUT_MS, device()->bulk_timeouts[kSink]);
  EXPECT_NE(0u, device()->bulk_timeouts[kSink]) << "0 would wait for ever";

  // The transfer itself reports success but moves 4 of the 8 bytes, so only the comparison of the
  // counts can detect the loss.
  device()->OnBulkOut(kSink, [](const uint8_t*, int length, int* transferred) {
    *transferred = length / 2;
    return 0;
  });
  log = kvtest::LoggedAt(3, [&] { EXPECT_EQ(kDeviceError, usb_.Data_Write_Bulk(kSink, data, 8)); });
  EXPECT_NE(std::string::npos, log.find("Data_Write_Bulk error: unexpected data count transfered"));
}

// ---------------------------------------------------------------- async

class AsyncReadTest : public UsbDeviceTest {
 protected:
  void SetUp() override {
    UsbDeviceTest::SetUp();
    pipe_.bytes[HA_USB_PIPE_ENDPOINT_BYTE] = U3vUsbCamera::kStreamIn;
    overlap_.transfer = GetUsbBackend()->alloc_transfer(0);
    // A manual-reset event that starts unset. It stays set after a wait, so a test that queues a
    // second read has to reset it first.
    overlap_.hDataEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    // Cancelling only asks for the end of the transfer; the completion still arrives later on the
    // event thread. Waiting for the idle state comes before the free, because libusb does not
    // allow an active transfer to be freed.
    if (overlap_.pending.load() != 0) GetUsbBackend()->cancel_transfer(overlap_.transfer);
    EXPECT_TRUE(u3vtest::Eventually([&] { return HA_USB_OverlapIdle(overlap_); }));
    GetUsbBackend()->free_transfer(overlap_.transfer);
    CloseHandle(overlap_.hDataEvent);
    UsbDeviceTest::TearDown();
  }
  // Queues a read of the full 256-byte buffer. The overlap carries a single transfer, so the
  // previous read must have settled before this is called again.
  uint32_t Queue() {
    uint32_t result = 0;
    return usb_.Data_Read_Bulk_Async(&pipe_, buffer_, sizeof buffer_, &overlap_, &result);
  }
  // Waits until the callback has run.
  void Settle() { ASSERT_TRUE(u3vtest::Eventually([&] { return HA_USB_OverlapIdle(overlap_); })); }

  HA_USB_Pipe pipe_ = {};
  HA_USB_Overlap overlap_;
  uint8_t buffer_[256] = {};
};

TEST_F(AsyncReadTest, CompletesOnTheEventThreadAndSetsTheEvent) {
  ASSERT_EQ(kOk, Queue());
  EXPECT_EQ(1u, overlap_.pending.load());
  // Starts at -1 so that the 0 for a pending read is seen to be written. The call does not wait:
  // it answers success at once, and only the byte count tells that nothing has arrived yet.
  int32_t bytes = -1;
  EXPECT_EQ(kOk, usb_.Get_Overlay_Result(&overlap_, &bytes));
  EXPECT_EQ(0, bytes) << "pending reads report no bytes";
  // CancelIo cancels nothing: the read stays queued.
  EXPECT_EQ(kOk, usb_.CancelIo(&overlap_));
  EXPECT_EQ(1u, bus_.pending_transfers());
  // A wait of 0 ms only looks at the event: it must still be unset after the CancelIo call.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(overlap_.hDataEvent, 0));

  Bytes packet(100);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 3);
  device()->PushIn(U3vUsbCamera::kStreamIn, packet);
  // The event can be set before the callback has returned, so the test also waits for the idle
  // state before it reads the overlap and the buffer.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(overlap_.hDataEvent, 5000));
  Settle();
  EXPECT_EQ(kOk, usb_.Get_Overlay_Result(&overlap_, &bytes));
  EXPECT_EQ(100, bytes);
  EXPECT_EQ(0, std::memcmp(packet.data(), buffer_, packet.size()));
  EXPECT_EQ(U3vUsbCamera::kStreamIn, overlap_.transfer->endpoint);
  // A time-out of 0 means no limit in libusb: a stream read stays queued until data, an error or a
  // cancel ends it.
  EXPECT_EQ(0u, overlap_.transfer->timeout);
  // The completion ran on the shared event thread, not here.
  const auto threads = bus_.event_threads();
  ASSERT_EQ(1u, threads.size());
  EXPECT_EQ(0u, threads.count(std::this_thread::get_id()));
}

// The event is set for data and for a cancel, but not for an error. A waiter that wakes must
// therefore check the transfer's status, and one that relies on the event alone is not woken by a
// failed read.
TEST_F(AsyncReadTest, CancelSetsTheEventAndErrorsLeaveItUnset) {
  ASSERT_EQ(kOk, Queue());
  ASSERT_EQ(0, GetUsbBackend()->cancel_transfer(overlap_.transfer));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(overlap_.hDataEvent, 5000));
  Settle();
  EXPECT_EQ(LIBUSB_TRANSFER_CANCELLED, overlap_.transfer->status);

  // The cases run in this order: the second one first clears the halt that the first one leaves on
  // the endpoint.
  struct ErrorCase {
    const char* name;
    std::function<void()> arrange;
    libusb_transfer_status status;
  } cases[] = {
      {"halted endpoint", [&] { device()->halted.insert(U3vUsbCamera::kStreamIn); },
       LIBUSB_TRANSFER_STALL},
      {"packet longer than the read",
       [&] {
         device()->halted.clear();
         // 264 bytes for a 256-byte read: the packet does not fit, and the transfer ends with an
         // error instead of a shortened success.
         device()->PushIn(U3vUsbCamera::kStreamIn, Bytes(sizeof buffer_ + 8, 0xAB));
       },
       LIBUSB_TRANSFER_ERROR},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The event is still set from the cancelled read above. Without the reset the check for an
    // unset event would fail whatever the callback did.
    ResetEvent(overlap_.hDataEvent);
    c.arrange();
    const std::string log = kvtest::LoggedAt(4, [&] {
      ASSERT_EQ(kOk, Queue());
      Settle();
    });
    EXPECT_EQ(c.status, overlap_.transfer->status);
    // The pending mark is cleared on errors as well, so the overlap can be queued again and
    // TearDown does not wait in vain.
    EXPECT_EQ(0u, overlap_.pending.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(overlap_.hDataEvent, 0));
    EXPECT_NE(std::string::npos, log.find("failed with status")) << log;
  }
}

TEST_F(AsyncReadTest, ARefusedReadIsReported) {
  uint32_t result = 0;
  EXPECT_EQ(0x8002u, usb_.Data_Read_Bulk_Async(&pipe_, buffer_, 16, &overlap_, nullptr));
  EXPECT_EQ(0x8002u, usb_.Get_Overlay_Result(&overlap_, nullptr));
  // With the device gone from the bus the submit itself fails. The -4 in the message below is
  // LIBUSB_ERROR_NO_DEVICE.
  bus_.Remove(device());
  ::testing::internal::CaptureStdout();
  const std::string log = kvtest::LoggedAt(3, [&] {
    EXPECT_EQ(U3V_STAT_ASYNC_REFUSED,
              usb_.Data_Read_Bulk_Async(&pipe_, buffer_, 16, &overlap_, &result));
  });
  const std::string out = ::testing::internal::GetCapturedStdout();
  // No callback will come for a read that was never submitted, so the pending mark has to be taken
  // back here. Otherwise the overlap would look busy for ever.
  EXPECT_EQ(0u, overlap_.pending.load());
  // This message goes to standard output and the next one to the log, which is why the test
  // captures both.
  EXPECT_NE(std::string::npos, out.find("HA_USB_Device::Data_Read_Bulk_Async error: -4 endpoint:x83"))
      << out;
  EXPECT_NE(std::string::npos, log.find("Data_Read_Bulk_Async error: req not pending"));
}

// ---------------------------------------------------------------- recovery

TEST_F(UsbDeviceTest, ResetEndpointClearsOnlyAHaltedEndpoint) {
  // The endpoint is not halted, so the call succeeds without a clear request; the count of 0 shows
  // that the state is looked at first.
  EXPECT_EQ(kOk, usb_.ResetEndpoint(U3vUsbCamera::kStreamIn));
  EXPECT_EQ(0, device()->clear_halts);
  device()->halted.insert(U3vUsbCamera::kStreamIn);
  // The slot is filled by hand, because the endpoint association that normally does it is not run
  // in this test. Get_EP_Status finds the address through interface 2, slot 1, while ResetEndpoint
  // takes the address itself.
  usb_.interface_entries[2].slots[1] = {1, 0, U3vUsbCamera::kStreamIn};
  uint32_t halted = 0;
  ASSERT_EQ(kOk, usb_.Get_EP_Status(2, 1, &halted));
  EXPECT_EQ(1u, halted);
  EXPECT_EQ(kOk, usb_.ResetEndpoint(U3vUsbCamera::kStreamIn));
  EXPECT_EQ(1, device()->clear_halts);
  EXPECT_EQ(0u, device()->halted.count(U3vUsbCamera::kStreamIn));
  ASSERT_EQ(kOk, usb_.Get_EP_Status(2, 1, &halted));
  EXPECT_EQ(0u, halted);

  EXPECT_EQ(kOk, usb_.ResetDevice());
  EXPECT_EQ(1, device()->resets);
  // The device's refusals do not reach the caller.
  bus_.Remove(device());
  // The device is no longer on the bus, yet both calls answer success, so their status cannot be
  // used to find out whether a camera is still there.
  EXPECT_EQ(kOk, usb_.ResetDevice());
  EXPECT_EQ(kOk, usb_.ResetEndpoint(U3vUsbCamera::kStreamIn));
}

TEST_F(UsbDeviceTest, EndpointFeatureRequests) {
  // Slot 2 of interface 0 is the place of the control OUT endpoint. The requests name only
  // interface and slot, and the address sent to the camera comes from this entry.
  usb_.interface_entries[0].slots[2] = {1, 0, U3vUsbCamera::kControlOut};
  std::vector<std::vector<int>> seen;
  int answer = 0;
  // The handler captures answer by reference, so changing the variable later in the test changes
  // what the camera replies.
  device()->OnControl([&](uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t*,
                          uint16_t length) {
    seen.push_back({type, request, value, index, length});
    return answer;
  });
  EXPECT_EQ(kOk, usb_.Set_EP_Feature(0, 2, 0));
  EXPECT_EQ(kOk, usb_.Clear_EP_Feature(0, 2, 0));
  ASSERT_EQ(2u, seen.size());
  // Request type 0x02 is a standard request to an endpoint, 3 is SET_FEATURE and 1 is
  // CLEAR_FEATURE. Value 0 selects the endpoint halt, the index is the endpoint address, and no
  // data follows.
  EXPECT_EQ((std::vector<int>{0x02, 3, 0, U3vUsbCamera::kControlOut, 0}), seen[0]);
  EXPECT_EQ((std::vector<int>{0x02, 1, 0, U3vUsbCamera::kControlOut, 0}), seen[1]);
  // A refused control request comes back as the device error, unlike ResetEndpoint and
  // ResetDevice, which hide the camera's refusals.
  answer = LIBUSB_ERROR_PIPE;
  const std::string log =
      kvtest::LoggedAt(3, [&] { EXPECT_EQ(kDeviceError, usb_.Set_EP_Feature(0, 2, 0)); });
  EXPECT_NE(std::string::npos, log.find("Set_EP_Feature error: transfer failure"));
}

}  // namespace

}  // namespace usb_device_test
