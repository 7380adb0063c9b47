// The legacy USB 3.0 transport: camera open, the bulk command protocol and
// its recovery, control mode and the transport slots, against the kit's
// legacy USB 3.0 camera.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/UsbBackend.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztTransportHooks.h"
#include "USB30/transport/Usb30Flash.h"
#include "USB30/transport/Usb30Identity.h"
#include "USB30/transport/Usb30Stream.h"
#include "tests/USB30/transport/usb30_camera_fixture.h"

namespace usb30_transport_test {

namespace {

using usb30test::Camera;
using usb30test::Usb30Camera;

// Request ids go out low byte first, so the expected packet bytes are built as Lo, then Hi: an id
// of 0x1234 is sent as 0x34, 0x12.
uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v); }
uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// ---- start-up and layering ----

TEST(Usb30StartUp, TheTransportIsInTheCoreHooksFromStartUp) {
  // Nothing in this test installed it: the library did at start-up.
  const ZtOpenDeviceFn open = ztSetOpenDeviceUSB30(nullptr);
  // The setters return the function they replace, so reading a hook this way also takes it out.
  // From here until the install call below, neither hook leads to this transport.
  const ZtFillTransportFn fill = ztSetFillTransportUSB30(nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(&OpenDeviceUSB30), reinterpret_cast<void*>(open));
  EXPECT_EQ(reinterpret_cast<void*>(&FillTransportUSB30), reinterpret_cast<void*>(fill));
  // Null restored the stand-ins; installing puts the transport back.
  EXPECT_EQ(reinterpret_cast<void*>(&ztDefaultOpenDeviceUSB30),
            reinterpret_cast<void*>(ztSetOpenDeviceUSB30(nullptr)));
  // The hooks belong to the whole process, so they have to be back before the test ends.
  // TheCoreOpensAndFillsThroughItsHooks goes through both of them.
  LegacyUsbTransportsInstall();
  // This read passes the real function instead of null, so that checking the hook leaves it
  // installed.
  EXPECT_EQ(reinterpret_cast<void*>(&OpenDeviceUSB30),
            reinterpret_cast<void*>(ztSetOpenDeviceUSB30(OpenDeviceUSB30)));
}

// A plain TEST without the camera fixture, so the backend in force is the libusb one. The result
// depends on the host having no such camera attached. The last check shows that a failed open
// gives back its use of the USB library.
TEST(Usb30RealLibusb, ListsNothingAndOpensNothingOnThisHost) {
  ASSERT_EQ(LibusbBackend(), GetUsbBackend());
  uint16_t found[128] = {};
  EXPECT_EQ(0u, EnumerateDevicesUSB30(found, 128));
  EXPECT_EQ(kUsb30OpenFailed, OpenDeviceUSB30(0x0101));
  EXPECT_EQ(0, UsbUsageCount());
}

TEST_F(Usb30Camera, TheCoreOpensAndFillsThroughItsHooks) {
  Camera::Options options;
  options.firmware_minor = 33;
  options.firmware_major = 4;
  camera_ = AddCamera(options);
  // The open has two distinct failure values, null for a device that is busy and kZtOpenFailed for
  // the rest, so both are ruled out before the record is used.
  ZTUSBDEVICE* record = ztOpenDeviceUSB30(camera_->bus_address());
  ASSERT_NE(nullptr, record);
  ASSERT_NE(kZtOpenFailed, record);
  EXPECT_EQ((std::vector<uint8_t>{0xB6, 0xC1, 0xC0}), RequestsFrom(0));
  EXPECT_EQ(33, record->firmware_version[0]);
  // The handle is built by hand because the open hook yields just the device record. It starts
  // zeroed and shares the mutex of the record, then the fill hook sets its transport slots.
  auto* handle = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
  handle->device = record;
  handle->resource_mutex = record->resource_mutex;
  ztFillTransportUSB30(handle);
  EXPECT_EQ(reinterpret_cast<void*>(&WriteTGMemoryUSB30),
            reinterpret_cast<void*>(handle->transport.WriteTGMemory));
  // This test does not close the handle itself, so it goes on the fixture's list.
  handles_.push_back(handle);
}

// ---- open ----

TEST_F(Usb30Camera, OpenProbesWaitsForReadyAndReadsTheVersion) {
  struct Row {
    uint8_t minor, major;
  };
  // Rows give the minor number first, in the order in which the camera answers the version read:
  // {33, 4} is version 4.33 and lands in firmware_version[0] and [1].
  const Row rows[] = {{6, 2}, {7, 2}, {33, 4}, {34, 4}};
  uint8_t address = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor));
    ZTDEVICEHANDLE* h = OpenNew(row.minor, row.major, address++);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, h->device->bulk_protocol);
    EXPECT_EQ(0, h->device->usb2_link);
    EXPECT_EQ(row.minor, h->device->firmware_version[0]);
    EXPECT_EQ(row.major, h->device->firmware_version[1]);
    EXPECT_EQ(camera_->bus_address(), h->device->bus_address);
    const auto commands = camera_->commands();
    // A camera that is ready at once sees three requests: the probe 0xB6 as a write, one ready
    // read 0xC1 of one byte, and the version read 0xC0 of two bytes. A slower camera would add
    // further 0xC1 reads.
    ASSERT_EQ(3u, commands.size());
    EXPECT_EQ(0xB6, commands[0].request);
    EXPECT_EQ(0, commands[0].direction);
    EXPECT_EQ(0xC1, commands[1].request);
    EXPECT_EQ(1, commands[1].direction);
    EXPECT_EQ(1, commands[1].data_length);
    EXPECT_EQ(0xC0, commands[2].request);
    EXPECT_EQ(2, commands[2].data_length);
    EXPECT_TRUE(camera_->violations().empty());
  }
}

TEST_F(Usb30Camera, ReadyWaitPollsOnTheClockAndGivesUpAfterTenSeconds) {
  struct Row {
    const char* name;
    uint32_t ready_after_ms;
    // The bounds are in virtual milliseconds. The 10 ms between minimum and maximum is one polling
    // interval.
    uint32_t min_elapsed, max_elapsed;
  };
  const Row rows[] = {
      {"ready at once", 0, 0, 0},
      {"ready after 500 ms", 500, 500, 510},
      {"never ready", Camera::kNeverReady, 10000, 10010},
  };
  uint8_t address = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::Options options;
    options.address = address++;
    options.ready_after_ms = row.ready_after_ms;
    camera_ = AddCamera(options);
    const uint32_t start = clock_.Now();
    ZTDEVICEHANDLE* h = Open(camera_);
    // The open succeeds even for the camera that never gets ready: the wait runs out after 10000
    // ms and the open carries on.
    ASSERT_NE(nullptr, h);
    const uint32_t elapsed = clock_.Now() - start;
    EXPECT_GE(elapsed, row.min_elapsed);
    EXPECT_LE(elapsed, row.max_elapsed);
    // One ready read every 10 ms.
    size_t polls = 0;
    for (const auto& c : camera_->commands()) polls += c.request == 0xC1;
    // The first read happens before any waiting, hence the extra one: 0 ms gives 1 poll, 500 ms
    // gives 51 and 10000 ms gives 1001.
    EXPECT_EQ(elapsed / 10 + 1, polls);
    // The version read comes last in each row, also after the wait was given up.
    EXPECT_EQ(0xC0, camera_->commands().back().request);
  }
}

TEST_F(Usb30Camera, TheProbeIsAcknowledgedWithin200ms) {
  struct Row {
    uint32_t ack_delay_ms;
    bool opens;
  };
  // One delay on each side of the 200 ms limit.
  const Row rows[] = {{150, true}, {250, false}};
  uint8_t address = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ack_delay_ms);
    Camera::Options options;
    options.address = address++;
    options.probe_ack_delay_ms = row.ack_delay_ms;
    camera_ = AddCamera(options);
    // Called directly and not through the fixture's Open, so that the exact failure value can be
    // told apart from null.
    ZTUSBDEVICE* record = OpenDeviceUSB30(camera_->bus_address());
    // The probe is the first request of an open, so the first logged acknowledge read is the one
    // with the short time-out. Later reads use 1000 ms, as the acknowledge cases below show.
    EXPECT_EQ(kU3ProbeAckTimeoutMs, camera_->device()->bulk_timeout_log[kU3AckIn].front());
    if (row.opens) {
      ASSERT_NE(kUsb30OpenFailed, record);
      ASSERT_NE(nullptr, record);
      handles_.push_back(usb30test::NewHandle(record));
    } else {
      EXPECT_EQ(kUsb30OpenFailed, record);
      // A probe without answer: recovery, reset, and the device closed again.
      EXPECT_EQ(1, camera_->device()->resets);
      EXPECT_EQ(0, camera_->device()->live_handles);
    }
  }
}

TEST_F(Usb30Camera, OpenOfBusyOrForeignDevicesFails) {
  // Busy in another process: null, so that the caller looks for its context.
  Camera::Options options;
  camera_ = AddCamera(options);
  // The claim of the interface fails here, after the device has been found. Null must stay
  // distinct from kUsb30OpenFailed, since the caller acts differently on it.
  camera_->device()->claim_error = LIBUSB_ERROR_BUSY;
  EXPECT_EQ(nullptr, OpenDeviceUSB30(camera_->bus_address()));

  // An FX3 boot loader is not a camera (its reset image is loaded only when
  // asked for, and the camera then comes back as a new device).
  fakehw::UsbDevice* loader = bus_->Add(2, 9, kCypressVendorId, kFx3BootLoaderProductId, {2});
  // Neither setting of the flag turns the loader into a camera. The address 0x0209 holds the bus
  // in its high byte and the device address in its low byte, matching bus 2, device 9 above.
  for (int32_t reset_flag : {0, 1}) {
    kv3API_ResetUsbIfBootloader = reset_flag;
    EXPECT_EQ(kUsb30OpenFailed, OpenDeviceUSB30(0x0209));
    EXPECT_EQ(0, loader->live_handles);
  }
  // The flag is a global, so it is put back for the tests that follow.
  kv3API_ResetUsbIfBootloader = 0;
  EXPECT_EQ(kUsb30OpenFailed, OpenDeviceUSB30(0x0777));  // nothing there
}

TEST_F(Usb30Camera, LinkSpeedSetsTheLimitsAndTheAcknowledgeBuffer) {
  struct Row {
    int speed;
    int usb2_link;
    uint32_t req_limit, bid_limit;
    int ack_buffer;
  };
  // The u3VrReq limit leaves room for the 22 bytes that surround the data in one packet: 1002 + 22
  // = 1024 at SuperSpeed and 490 + 22 = 512 at high speed. The acknowledge buffer has the same two
  // sizes. BulkBid has its own limit, 12 bytes higher at either speed.
  const Row rows[] = {{LIBUSB_SPEED_SUPER, 0, 1002, 1014, 1024},
                      {LIBUSB_SPEED_HIGH, 1, 490, 502, 512}};
  uint8_t address = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.speed);
    ZTDEVICEHANDLE* h = OpenNew(7, 2, address++, row.speed);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(row.usb2_link, h->device->usb2_link);
    // Larger than the longest length tried, 1015, so even a request that should be refused stays
    // inside the buffer.
    std::vector<uint8_t> buffer(1100, 0);
    const size_t before = camera_->commands().size();
    // The loop-back write (0xE0), a request the camera serves.
    EXPECT_EQ(0u, u3VrReq(h, 0xE0, 0, 0, buffer.data(), row.req_limit, 0, 1));
    // One byte over the limit is refused before anything is sent. The data is neither cut short
    // nor split over several packets.
    EXPECT_EQ(1u, u3VrReq(h, 0xE0, 0, 0, buffer.data(), row.req_limit + 1, 0, 1));
    EXPECT_EQ(0u, u3VrReqBulkBid(h, 0x90, 0, 0, buffer.data(), row.bid_limit, nullptr, 0,
                                 nullptr, 1));
    EXPECT_EQ(1u, u3VrReqBulkBid(h, 0x90, 0, 0, buffer.data(), row.bid_limit + 1, nullptr, 0,
                                 nullptr, 1));
    // The refused requests sent nothing.
    EXPECT_EQ(before + 2, camera_->commands().size());
    // The last command on the wire is the accepted BulkBid request, and it carried its full data.
    EXPECT_EQ(row.bid_limit, camera_->commands().back().data.size());
    EXPECT_EQ(row.ack_buffer, camera_->ack_read_sizes().back());
    EXPECT_TRUE(camera_->violations().empty());
  }
}

// ---- the bulk command protocol ----

TEST_F(Usb30Camera, AVersionReadIsExactlyTheseTwentyTwoBytes) {
  ZTDEVICEHANDLE* h = OpenNew(34, 4);
  ASSERT_NE(nullptr, h);
  // Taken before the request: the current id is the one the next request will carry, and it moves
  // on once that request is done.
  const uint16_t id = Usb30CurrentRequestId();
  uint8_t version[2] = {};
  ASSERT_EQ(0u, u3VrReq(h, 0xC0, 0, 0, version, 2, 0, 1));
  // All fields are little-endian. The 0x0A at offset 8 is a length of 10, which counts what
  // follows the id: direction, request, value, index and data length, two bytes each. With the 12
  // bytes before them that makes 22. A read sends no data, so the 2 in the last field is the
  // number of bytes asked for.
  const std::vector<uint8_t> expected = {0x70, 0x56, 0x33, 0x55, 0x00, 0x00, 0x3F, 0x00,
                                         0x0A, 0x00, Lo(id), Hi(id), 0x01, 0x00, 0xC0, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
  EXPECT_EQ(expected, camera_->commands().back().raw);
  EXPECT_EQ(34, version[0]);
  EXPECT_EQ(4, version[1]);
  // The cast makes the comparison hold when the 16-bit id wraps from 0xFFFF to 0.
  EXPECT_EQ(static_cast<uint16_t>(id + 1), Usb30CurrentRequestId());
}

TEST_F(Usb30Camera, AWriteCarriesItsDataAndAdvancesTheIdOncePerRequest) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  uint8_t data[3] = {0x85, 0x12, 0x34};
  const uint16_t first = Usb30CurrentRequestId();
  ASSERT_EQ(0u, VrReqUSB30(h, 0xE3, 0x1111, 0x2222, data, 3, 1, 1));
  ASSERT_EQ(0u, VrReqUSB30(h, 0xD2, 0, 0, nullptr, 0, 1, 1));
  const auto commands = camera_->commands();
  // The write is the last but one command, since the 0xD2 request without data followed it.
  const auto& write = commands[commands.size() - 2];
  // Three data bytes follow the 22 fixed ones, so the packet has 25 bytes and its length field
  // reads 10 + 3 = 13.
  EXPECT_EQ(25u, write.packet_size);
  EXPECT_EQ(13, write.length);
  EXPECT_EQ(0, write.direction);
  EXPECT_EQ(0x1111, write.value);
  EXPECT_EQ(0x2222, write.index);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 3), write.data);
  EXPECT_EQ(first, write.request_id);
  EXPECT_EQ(static_cast<uint16_t>(first + 1), commands.back().request_id);
  EXPECT_EQ(static_cast<uint16_t>(first + 2), Usb30CurrentRequestId());
}

// One scripted exchange, used for both u3VrReq and BulkBid. The number of entries in ack_timeouts
// is also the number of acknowledge reads the request may make, so a retry too many or too few
// fails the case.
struct AckCase {
  const char* name;
  std::vector<Camera::Reply> script;
  uint32_t result;
  std::vector<unsigned> ack_timeouts;  // the time-out of each acknowledge read
  uint32_t elapsed_ms;                 // virtual time the request took
  bool recovery;                       // endpoint recovery and camera reset
};

TEST_F(Usb30Camera, U3VrReqAcknowledgeCases) {
  // The first read waits 1000 ms, and a pending reply sets the time-out of the next read to the
  // value it carries. At most nine reads are made, so eight pendings can still end well and a
  // ninth fails. Recovery follows a read that times out or an answer with another id. A camera
  // that answers "failed", or keeps answering "pending", is still in step and is not reset.
  const std::vector<AckCase> cases = {
      {"done", {Camera::Done()}, 0, {1000}, 0, false},
      {"pending 3000 then done after 2999 ms",
       {Camera::Pending(3000), Camera::Done({}, 2999)}, 0, {1000, 3000}, 2999, false},
      {"pending 3000 then done after 3001 ms",
       {Camera::Pending(3000), Camera::Done({}, 3001)}, 1, {1000, 3000}, 3000, true},
      {"eight pendings then done",
       {Camera::Pending(5), Camera::Pending(5), Camera::Pending(5), Camera::Pending(5),
        Camera::Pending(5), Camera::Pending(5), Camera::Pending(5), Camera::Pending(5),
        Camera::Done()},
       0, {1000, 5, 5, 5, 5, 5, 5, 5, 5}, 0, false},
      {"nine pendings",
       std::vector<Camera::Reply>(9, Camera::Pending(5)), 1, {1000, 5, 5, 5, 5, 5, 5, 5, 5}, 0,
       false},
      {"failed", {Camera::Failed()}, 1, {1000}, 0, false},
      {"wrong request id", {Camera::WrongId()}, 1, {1000}, 0, true},
      {"no acknowledge", {Camera::Silence()}, 1, {1000}, 1000, true},
  };
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  fakehw::UsbDevice* usb = camera_->device();
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    camera_->Script(c.script);
    // Opening the camera has already filled these logs, and so has each earlier case. They are
    // emptied so that they hold this request alone.
    usb->bulk_timeout_log[kU3AckIn].clear();
    usb->status_queries.clear();
    const int resets = usb->resets;
    const uint16_t id = Usb30CurrentRequestId();
    const uint32_t start = clock_.Now();
    uint8_t frame[3] = {0x85, 0, 1};
    EXPECT_EQ(c.result, u3VrReq(h, 0xE3, 0, 0, frame, 3, 1, 1));
    EXPECT_EQ(c.ack_timeouts, usb->bulk_timeout_log[kU3AckIn]);
    EXPECT_EQ(c.elapsed_ms, clock_.Now() - start);
    // The id moves on by one whether the request succeeded or failed.
    EXPECT_EQ(static_cast<uint16_t>(id + 1), Usb30CurrentRequestId());
    if (c.recovery) {
      EXPECT_EQ(resets + 1, usb->resets);
      // Recovery queries the status of these three endpoints in this order. None of them is halted
      // here, so the queries are its visible trace besides the reset.
      EXPECT_EQ((std::vector<uint16_t>{0x81, 0x02, 0x82}), usb->status_queries);
    } else {
      EXPECT_EQ(resets, usb->resets);
      EXPECT_TRUE(usb->status_queries.empty());
    }
  }
}

TEST_F(Usb30Camera, BulkBidAcknowledgeCases) {
  // BulkBid makes at most four acknowledge reads, whatever uses them up: three pendings leave one
  // read for the answer, a fourth pending fails. An answer with another id costs one read and the
  // wait goes on, where u3VrReq gives up. A silent camera therefore takes 4 x 1000 = 4000 ms.
  const std::vector<AckCase> cases = {
      {"done", {Camera::Done({9, 8, 7})}, 0, {1000}, 0, false},
      {"pending 3000 then done after 2500 ms",
       {Camera::Pending(3000), Camera::Done({9, 8, 7}, 2500)}, 0, {1000, 3000}, 2500, false},
      {"three pendings then done",
       {Camera::Pending(20), Camera::Pending(20), Camera::Pending(20), Camera::Done({9, 8, 7})},
       0, {1000, 20, 20, 20}, 0, false},
      {"four pendings", std::vector<Camera::Reply>(4, Camera::Pending(20)), 1,
       {1000, 20, 20, 20}, 0, false},
      {"wrong request id, then the answer",
       {Camera::WrongId(), Camera::Done({9, 8, 7})}, 0, {1000, 1000}, 0, false},
      {"failed", {Camera::Failed()}, 1, {1000}, 0, false},
      {"no acknowledge", {Camera::Silence()}, 1, {1000, 1000, 1000, 1000}, 4000, false},
  };
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  fakehw::UsbDevice* usb = camera_->device();
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    camera_->Script(c.script);
    usb->bulk_timeout_log[kU3AckIn].clear();
    usb->status_queries.clear();
    const int resets = usb->resets;
    const uint16_t id = Usb30CurrentRequestId();
    const uint32_t start = clock_.Now();
    const uint8_t command[4] = {0xF3, 0x0C, 1, 2};
    uint8_t answer[8] = {};
    // A start value that no case produces, so the 3 expected on success must have been written by
    // the call.
    uint32_t received = 99;
    EXPECT_EQ(c.result,
              u3VrReqBulkBid(h, 0x90, 0, 0, command, 4, answer, sizeof answer, &received, 1));
    EXPECT_EQ(c.ack_timeouts, usb->bulk_timeout_log[kU3AckIn]);
    EXPECT_EQ(c.elapsed_ms, clock_.Now() - start);
    EXPECT_EQ(static_cast<uint16_t>(id + 1), Usb30CurrentRequestId());
    // BulkBid never recovers endpoints or resets the camera.
    EXPECT_EQ(resets, usb->resets);
    EXPECT_TRUE(usb->status_queries.empty());
    const auto sent = camera_->commands().back();
    // Direction 2 marks a request that sends data and gets data back in its acknowledge, unlike 0
    // for a write and 1 for a read.
    EXPECT_EQ(2, sent.direction);
    EXPECT_EQ(std::vector<uint8_t>(command, command + 4), sent.data);
    if (c.result == 0) {
      EXPECT_EQ(3u, received);
      EXPECT_EQ(9, answer[0]);
      EXPECT_EQ(7, answer[2]);
    }
  }
}

TEST_F(Usb30Camera, AWriteFailureResetsTheCameraInU3VrReqOnly) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  fakehw::UsbDevice* usb = camera_->device();
  uint8_t frame[3] = {0x85, 0, 1};
  // A halted command endpoint makes the write itself fail, so the request ends before any
  // acknowledge is awaited.
  usb->halted.insert(kU3CommandOut);
  const uint16_t id = Usb30CurrentRequestId();
  EXPECT_EQ(1u, u3VrReq(h, 0xE3, 0, 0, frame, 3, 1, 1));
  EXPECT_EQ(1, usb->resets);
  // Halted anew, because the recovery after the first request may have cleared the endpoint.
  // BulkBid must meet the same failure for the comparison to count.
  usb->halted.insert(kU3CommandOut);
  EXPECT_EQ(1u, u3VrReqBulkBid(h, 0x90, 0, 0, frame, 3, nullptr, 0, nullptr, 1));
  EXPECT_EQ(1, usb->resets);
  // Both requests used up an id although neither got through.
  EXPECT_EQ(static_cast<uint16_t>(id + 2), Usb30CurrentRequestId());
  usb->halted.clear();
}

TEST_F(Usb30Camera, TheResetRequestGetsNoAcknowledgeKeepsTheIdAndTheCameraComesBackElsewhere) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  const uint16_t old_address = camera_->bus_address();
  const size_t ack_reads = camera_->ack_read_sizes().size();
  const uint16_t id = Usb30CurrentRequestId();
  // The result is 1 even though the camera received the reset, so a caller cannot take this value
  // as proof that the reset failed.
  EXPECT_EQ(1u, VrReqUSB30(h, kVrReset, 0, 0, nullptr, 0, 1, 1));
  EXPECT_EQ(1, camera_->reset_requests());
  EXPECT_EQ(1, camera_->device()->resets);
  // No acknowledge read was started, so the request does not wait out a time-out for an answer
  // that never comes.
  EXPECT_EQ(ack_reads, camera_->ack_read_sizes().size());
  EXPECT_EQ(id, Usb30CurrentRequestId());
  // The next request carries the same id.
  uint8_t version[2] = {};
  // The handle opened before the reset still works, while an enumeration now reports the camera
  // under its new address.
  EXPECT_EQ(0u, VrReqUSB30(h, 0xC0, 0, 0, version, 2, 0, 1));
  EXPECT_EQ(id, camera_->commands().back().request_id);
  uint16_t found[4] = {};
  ASSERT_EQ(1u, EnumerateDevicesUSB30(found, 4));
  EXPECT_NE(old_address, found[0]);
  EXPECT_EQ(camera_->bus_address(), found[0]);
}

// Fault mended: the acknowledge's length field is not trusted for the copy.
TEST_F(Usb30Camera, AcknowledgeDataIsCopiedWithinTheBytesAskedForAndReceived) {
  struct Row {
    const char* name;
    std::vector<uint8_t> data;  // bytes the acknowledge carries
    int length_field;
    uint32_t asked;
    size_t copied;
  };
  // The copy takes the smallest of three numbers: the length field, the bytes asked for and the
  // bytes received. The rows give min(200, 2, 6) = 2, min(600, 600, 4) = 4 and min(2, 8, 2) = 2.
  const Row rows[] = {
      {"length field above the bytes asked for", {1, 2, 3, 4, 5, 6}, 200, 2, 2},
      {"length field above the bytes received", {1, 2, 3, 4}, 600, 600, 4},
      {"fewer bytes than asked", {1, 2}, 2, 8, 2},
  };
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::Reply reply = Camera::Done(row.data);
    reply.length_field = row.length_field;
    camera_->Script({reply});
    // The 16 extra bytes and the 0xEE fill show any write past the copied part, both inside the
    // requested length and beyond it.
    std::vector<uint8_t> buffer(row.asked + 16, 0xEE);
    // A short answer still counts as success. u3VrReq has no output for the number of bytes
    // received, so the caller does not learn of the shortfall.
    EXPECT_EQ(0u, u3VrReq(h, 0xEC, 0, 0, buffer.data(), row.asked, 0, 1));
    for (size_t i = 0; i < buffer.size(); ++i) {
      if (i < row.copied) {
        EXPECT_EQ(row.data[i], buffer[i]) << i;
      } else {
        EXPECT_EQ(0xEE, buffer[i]) << i;
      }
    }
  }
}

// Fault mended: an answer longer than the caller's buffer fails the request.
TEST_F(Usb30Camera, BulkBidAnswerLongerThanTheCapacityFails) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  const std::vector<uint8_t> answer_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t command[2] = {1, 2};
  // The local array has 8 bytes in both rounds; the capacity passed in is what differs. With 4 the
  // answer is dropped whole: nothing is copied and the received count is 0, not 4.
  for (uint32_t capacity : {4u, 8u}) {
    SCOPED_TRACE(capacity);
    camera_->Script({Camera::Done(answer_bytes)});
    uint8_t answer[8] = {};
    uint32_t received = 0;
    const DWORD r = u3VrReqBulkBid(h, 0x90, 0, 0, command, 2, answer, capacity, &received, 1);
    if (capacity < answer_bytes.size()) {
      EXPECT_EQ(1u, r);
      EXPECT_EQ(0u, received);
      EXPECT_EQ(0, answer[0]);
    } else {
      EXPECT_EQ(0u, r);
      EXPECT_EQ(8u, received);
      EXPECT_EQ(answer_bytes, std::vector<uint8_t>(answer, answer + 8));
    }
  }
}

// Fault mended: requests of several threads each advance the shared id once.
TEST_F(Usb30Camera, RequestIdsOfParallelCamerasAdvanceOncePerRequest) {
  ZTDEVICEHANDLE* a = OpenNew(7, 2, 1);
  // OpenNew points camera_ at the newest camera, so the first one is kept here before the second
  // open.
  Camera* camera_a = camera_;
  ZTDEVICEHANDLE* b = OpenNew(7, 2, 2);
  Camera* camera_b = camera_;
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  constexpr int kRequests = 400;
  const uint16_t start = Usb30CurrentRequestId();
  // Atomic because both threads count into it, and checked after the join on the main thread since
  // the threads themselves make no assertions.
  std::atomic<int> failures{0};
  auto run = [&](ZTDEVICEHANDLE* h) {
    for (int i = 0; i < kRequests; ++i) {
      uint8_t version[2] = {};
      if (VrReqUSB30(h, 0xC0, 0, 0, version, 2, 0, 1) != 0) ++failures;
    }
  };
  std::thread ta(run, a);
  std::thread tb(run, b);
  ta.join();
  tb.join();
  EXPECT_EQ(0, failures.load());
  // Two threads with 400 requests each must move the id by exactly 800. An increment lost between
  // the threads would leave it lower. The cast allows for a wrap on the way.
  EXPECT_EQ(static_cast<uint16_t>(start + 2 * kRequests), Usb30CurrentRequestId());
  EXPECT_TRUE(camera_a->violations().empty());
  EXPECT_TRUE(camera_b->violations().empty());
}

TEST_F(Usb30Camera, RequestsOfTwoThreadsOnOneCameraNeverInterleave) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  // Each thread writes its own register and follows each write with a version read, so writes and
  // reads of both threads compete for one camera. Results are not checked inside the threads; the
  // camera's violation list and the final register values decide.
  auto run = [&](uint8_t reg) {
    for (int i = 0; i < 200; ++i) {
      uint8_t data[3] = {static_cast<uint8_t>(0x80 | reg), 0, static_cast<uint8_t>(i)};
      VrReqUSB30(h, 0xE3, 0, 0, data, 3, 1, 1);
      uint8_t version[2] = {};
      VrReqUSB30(h, 0xC0, 0, 0, version, 2, 0, 1);
    }
  };
  std::thread t1(run, 1);
  std::thread t2(run, 2);
  t1.join();
  t2.join();
  EXPECT_TRUE(camera_->violations().empty());
  // The last loop value is 199. Finding it in both registers shows that the last write of each
  // thread arrived and landed in the right register.
  EXPECT_EQ(199u, camera_->Fpga(1));
  EXPECT_EQ(199u, camera_->Fpga(2));
}

TEST_F(Usb30Camera, ACameraRemovedMidRequestFailsAtOnceAndLeavesNoHandle) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  // The camera vanishes when the 0xE3 request reaches it, so the open before it runs normally.
  camera_->RemoveOnRequest(0xE3);
  const uint32_t start = clock_.Now();
  uint8_t frame[3] = {0x85, 0, 1};
  EXPECT_EQ(1u, VrReqUSB30(h, 0xE3, 0, 0, frame, 3, 1, 1));
  // No virtual time may pass: a missing device is reported at once and not after the 1000 ms
  // acknowledge time-out.
  EXPECT_EQ(0u, clock_.Now() - start);
  // The slot answers 1 for a device that is gone and 0 for one that is present, the reverse of
  // what its name suggests.
  EXPECT_EQ(1u, h->transport.IsDeviceExist(h));
  EXPECT_EQ(1u, ReadMemoryUSB30(h, 5, frame, 2, kUsb30UnitFpga, 0));
  // Closed here and not left to the fixture, so that the handle and usage counts can be checked
  // afterwards. Closing has to work although the device no longer answers.
  Close(h);
  EXPECT_EQ(0, camera_->device()->live_handles);
  EXPECT_EQ(0, bus_->counts().live_handles);
  EXPECT_EQ(0, UsbUsageCount());
}

// ---- control mode ----

TEST_F(Usb30Camera, WithoutBulkEndpointsRequestsAreControlTransfers) {
  Camera::Options options;
  // Without bulk endpoints the open chooses control transfers and records that as bulk_protocol 0.
  // VrReqUSB30 then takes that path with the same arguments and results.
  options.bulk_endpoints = false;
  options.firmware_minor = 34;
  options.firmware_major = 4;
  camera_ = AddCamera(options);
  ZTDEVICEHANDLE* h = Open(camera_);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0, h->device->bulk_protocol);
  EXPECT_EQ(34, h->device->firmware_version[0]);
  // Control transfers have no separate acknowledge packet, so the acknowledge endpoint is never
  // read.
  EXPECT_TRUE(camera_->ack_read_sizes().empty());
  const auto commands = camera_->commands();
  ASSERT_FALSE(commands.empty());
  // The probe has no data: it goes out as one zero byte.
  EXPECT_TRUE(commands[0].control);
  EXPECT_EQ(0xB6, commands[0].request);
  EXPECT_EQ(std::vector<uint8_t>{0}, commands[0].data);
  // The first byte is 0x80 plus the register number, then the value with its high byte first:
  // 0x85, 0x12, 0x34 stores 0x1234 in register 5.
  uint8_t data[3] = {0x85, 0x12, 0x34};
  EXPECT_EQ(0u, VrReqUSB30(h, 0xE3, 7, 9, data, 3, 1, 1));
  EXPECT_EQ(0x1234u, camera_->Fpga(5));
  EXPECT_EQ(7, camera_->commands().back().value);
  EXPECT_EQ(9, camera_->commands().back().index);
  // Failures: a request the camera stalls, a length without buffer.
  EXPECT_EQ(1u, VrReqUSB30(h, 0xE3, 0, 0, data, 2, 1, 1));
  EXPECT_EQ(1u, VrReqControlUSB30(h, 0xE3, 0, 0, nullptr, 2, 1, 1));
}

// ---- transport slots and endpoints ----

int32_t g_started = 0;
// The first call answers 0 and later ones 49, so the test can tell a result passed on from the
// hook from a fixed one.
int32_t StartHook(ZTDEVICEHANDLE*, _CAMERA*) { return ++g_started == 1 ? 0 : 49; }

TEST_F(Usb30Camera, FillTransportInstallsTheSlotsOfThisTransport) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  const ZTTRANSPORT& t = h->transport;
  EXPECT_EQ(reinterpret_cast<void*>(&ztReadQletUSB30), reinterpret_cast<void*>(t.ReadQlet));
  EXPECT_EQ(reinterpret_cast<void*>(&ztReadEEPROMUSB30), reinterpret_cast<void*>(t.ReadEEPROM));
  EXPECT_EQ(reinterpret_cast<void*>(&PoolAllocUSB30), reinterpret_cast<void*>(t.AllocTransferPool));
  EXPECT_EQ(reinterpret_cast<void*>(&WaitForImageUSB30), reinterpret_cast<void*>(t.WaitForImage));
  EXPECT_EQ(0u, t.WriteQlet(h, 3, 4));
  EXPECT_EQ(10u, t.IsochAcquireImage(h, nullptr));
  // Set to a value other than the expected 0, to show that the call writes its output.
  DWORD version = 77;
  EXPECT_EQ(0u, t.GetDriverVersion(h, &version));
  EXPECT_EQ(0u, version);
  EXPECT_EQ(0u, t.IsDeviceExist(h));
  EXPECT_EQ(0u, t.StartDataStream(h, 0, nullptr));
  EXPECT_TRUE(camera_->streaming());
  EXPECT_EQ(0u, t.StopDataStream(h));
  EXPECT_FALSE(camera_->streaming());
  // With no function in the device table both video stream slots answer 12. Once a start function
  // is entered below, its own result comes back unchanged, first 0 and then 49.
  EXPECT_EQ(12u, t.StartVideoStream(h, nullptr));
  EXPECT_EQ(12u, t.StopVideoStream(h));
  g_started = 0;  // the hook counts from this test's start (repeated runs)
  h->device->device_functions[kUsb30DevStartVideoStreamPlace] =
      reinterpret_cast<void*>(&StartHook);
  EXPECT_EQ(0u, t.StartVideoStream(h, nullptr));
  EXPECT_EQ(49u, t.StartVideoStream(h, nullptr));
  // Taken out again before the close, so the record does not keep a pointer to a function of this
  // test.
  h->device->device_functions[kUsb30DevStartVideoStreamPlace] = nullptr;
  EXPECT_EQ(1u, t.Close(h, nullptr));
}

// A data-stream start whose request fails answers KV_WRITEREG (the stream
// start then frees its pool) instead of success; the stop, a close path,
// still answers 0.
TEST_F(Usb30Camera, AFailedDataStreamStartIsAnswered) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  const ZTTRANSPORT& t = h->transport;
  fakehw::UsbDevice* usb = camera_->device();
  usb->halted.insert(kU3CommandOut);
  EXPECT_EQ(static_cast<DWORD>(KV_WRITEREG), t.StartDataStream(h, 0, nullptr));
  // The start command never reached the camera, so its state agrees with the error returned.
  EXPECT_FALSE(camera_->streaming());
  usb->halted.clear();
  EXPECT_EQ(0u, t.StartDataStream(h, 0, nullptr));
  EXPECT_TRUE(camera_->streaming());
  // Halted a second time so that the stop request fails too, while its answer stays 0.
  usb->halted.insert(kU3CommandOut);
  EXPECT_EQ(0u, t.StopDataStream(h));
  usb->halted.clear();
  EXPECT_EQ(1u, t.Close(h, nullptr));
}

TEST_F(Usb30Camera, ResetEndpointClearsOnlyAHaltedEndpoint) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  fakehw::UsbDevice* usb = camera_->device();
  // On a healthy endpoint the call asks for the status and stops there, so the clear count stays
  // 0.
  ResetEndpointUSB30(h, kU3AckIn);
  EXPECT_EQ(0, usb->clear_halts);
  usb->halted.insert(kU3AckIn);
  ResetEndpointUSB30(h, kU3AckIn);
  EXPECT_EQ(1, usb->clear_halts);
  EXPECT_EQ(0u, usb->halted.count(kU3AckIn));
  AbortEndpointUSB30(h, kU3StreamIn);  // no transfer pool: nothing to cancel
  // Two status queries for two reset calls: the abort in between added none.
  EXPECT_EQ((std::vector<uint16_t>{kU3AckIn, kU3AckIn}), usb->status_queries);
}

TEST_F(Usb30Camera, TheKitFlagsAnotherThreadsRequestInsideATransaction) {
  // A check of the camera's own interleaving detector, so that a clean run
  // means something: a select left open by this thread, then another
  // thread's serial header.
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  // The select request returns but leaves a register transaction open on the camera, which the
  // next request from this thread would normally continue.
  ASSERT_EQ(0u, VrReqUSB30(h, kVrRegisterSelect, 0, 0, nullptr, 0, 1, 1));
  std::thread other([&] {
    uint8_t header[8] = {0, 0, 0, 5, 8, 0, 0, 0};
    VrReqUSB30(h, kVrSerialHeader, 0, 0, header, 8, 1, 1);
  });
  // Joined before the check, so the other thread's request has reached the camera when the
  // violation list is read.
  other.join();
  EXPECT_FALSE(camera_->violations().empty());
}

}  // namespace

}  // namespace usb30_transport_test
