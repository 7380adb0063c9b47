// The USB device model behind the USB seam, reached the way the USB back
// ends reach it: devices opened with OpenDeviceUSB, asynchronous transfers
// completed by the USB30 event thread.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbBackend.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/ZtUsbDevice.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/legacy_frame_source.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace {

// Bit 7 of a USB endpoint address gives the direction, so 0x81 is endpoint 1 towards the host and
// 0x02 is endpoint 2 towards the device.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;

// What the completion callbacks saw.
struct Completions {
  // Guards every field below. The test thread fills ids while the event thread may already be
  // appending results.
  std::mutex lock;
  std::condition_variable cv;
  std::map<libusb_transfer*, int> ids;
  std::vector<int> order;  // ids in completion order
  std::vector<libusb_transfer_status> status;
  std::vector<int> lengths;
  std::vector<std::thread::id> threads;

  // Runs on whichever thread handles USB events. The four vectors grow together under one lock, so
  // index i describes the same completion in each.
  static void Callback(libusb_transfer* t) {
    auto* self = static_cast<Completions*>(t->user_data);
    std::lock_guard<std::mutex> guard(self->lock);
    // A transfer missing from ids would be logged as id 0, because operator[] inserts a zero, so
    // the id has to be registered before the submit.
    self->order.push_back(self->ids[t]);
    self->status.push_back(t->status);
    self->lengths.push_back(t->actual_length);
    self->threads.push_back(std::this_thread::get_id());
    self->cv.notify_all();
  }
  // Waits (real time, generous) for count completions.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate also counts completions that came before the wait, so no wake-up is lost. The
    // result is false after five seconds. The caller must not hold lock, which is not recursive.
    return cv.wait_for(hold, std::chrono::seconds(5), [&] { return order.size() >= count; });
  }
};

class UsbModel : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = bus_.Add(2, 5, kCameraVendorId, kUsb30CameraProductId, {1, 3});
    // Indexes 1 and 3 get strings and index 2 gets none; the string descriptor test relies on that
    // gap.
    device_->strings[1] = "Maker";
    device_->strings[3] = "SN0042";
    record_ = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
    record_->usb_handle = kZtUsbNoHandle;
    record_->second_word = -1;
    // The device is named by bus in the high byte and address in the low byte: 2 << 8 | 5 is
    // 0x0205, matching the bus 2, address 5 passed to Add.
    ASSERT_TRUE(OpenDeviceUSB(static_cast<uint16_t>(2 << 8 | 5), record_, nullptr, nullptr,
                              nullptr, nullptr, kUsbTableUsb30, IsUSB30CameraId, false));
    handle_ = static_cast<libusb_device_handle*>(record_->usb_handle);
    // Asynchronous transfers depend on this thread: without it no callback would run and WaitFor
    // would time out.
    ASSERT_TRUE(UsbEventThreadRunning());
  }
  void TearDown() override {
    // Each test must have its submitted transfers completed by now, since a pending transfer may
    // not be freed.
    for (libusb_transfer* t : transfers_) usb()->free_transfer(t);
    // For the test that closes the handle itself this is a second close of the same record, and
    // the handle count below must still come out as 0.
    CloseDeviceUSB(record_, nullptr, kUsbTableUsb30);
    free(record_);
    EXPECT_EQ(0, bus_.counts().live_handles);
    EXPECT_FALSE(UsbEventThreadRunning());
  }
  const UsbBackend* usb() { return GetUsbBackend(); }
  // An asynchronous transfer known to the callbacks by id.
  libusb_transfer* Transfer(uint8_t endpoint, uint8_t* buffer, int length, int id) {
    libusb_transfer* t = usb()->alloc_transfer(0);
    t->dev_handle = handle_;
    t->endpoint = endpoint;
    t->type = LIBUSB_TRANSFER_TYPE_BULK;
    t->buffer = buffer;
    t->length = length;
    t->callback = Completions::Callback;
    t->user_data = &done_;
    {
      // Earlier transfers may be completing on the event thread at this moment, and their callback
      // reads the same map.
      std::lock_guard<std::mutex> guard(done_.lock);
      done_.ids[t] = id;
    }
    transfers_.push_back(t);
    return t;
  }

  // Declared first and so destroyed last, after the records and transfers that refer to its
  // devices.
  fakehw::UsbBus bus_;
  fakehw::UsbDevice* device_ = nullptr;
  ZTUSBDEVICE* record_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  Completions done_;
  std::vector<libusb_transfer*> transfers_;
};

TEST_F(UsbModel, AsyncInCompletesInSubmitOrderOnlyOnTheEventThread) {
  uint8_t buffers[3][16] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, usb()->submit_transfer(Transfer(kBulkIn, buffers[i], 16, i)));
  }
  // Gives the event thread time to complete something wrongly before the empty log is checked.
  Sleep(20);
  {
    std::lock_guard<std::mutex> guard(done_.lock);
    EXPECT_TRUE(done_.order.empty());  // no data yet: nothing completes
  }
  // Each packet ends one transfer even when it is short. The six bytes would fit into the first
  // 16-byte buffer, but the lengths must come out as 3, 2 and 1.
  device_->PushIn(kBulkIn, {1, 2, 3});
  device_->PushIn(kBulkIn, {4, 5});
  device_->PushIn(kBulkIn, {6});
  ASSERT_TRUE(done_.WaitFor(3));
  std::lock_guard<std::mutex> guard(done_.lock);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), done_.order);
  EXPECT_EQ((std::vector<int>{3, 2, 1}), done_.lengths);
  EXPECT_EQ(4, buffers[1][0]);
  const auto event_threads = bus_.event_threads();
  for (const std::thread::id& id : done_.threads) {
    // The callback must not run on the submitting thread, neither inside submit_transfer nor
    // inside PushIn.
    EXPECT_NE(std::this_thread::get_id(), id);
    EXPECT_EQ(1u, event_threads.count(id));
  }
  for (auto s : done_.status) EXPECT_EQ(LIBUSB_TRANSFER_COMPLETED, s);
  EXPECT_EQ(1u, event_threads.size());  // the one USB30 event thread
}

// A packet of the device's own memory is copied when a transfer reads it,
// in order with owned packets; the device's memory is let go once read.
TEST_F(UsbModel, PacketsOfDeviceMemoryAreCopiedWhenRead) {
  auto memory = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{10, 11, 12, 13, 14, 15});
  // Offset 1 and length 3 select 11, 12, 13. The later packet at offset 4 with length 2 selects
  // 14, 15.
  device_->PushIn(kBulkIn, memory, 1, 3);
  device_->PushIn(kBulkIn, {7});
  device_->PushIn(kBulkIn, memory, 4, 2);
  // One reference is held here and one by each of the two queued packets; the owned packet {7}
  // holds none.
  EXPECT_EQ(3, memory.use_count());
  (*memory)[1] = 21;  // changed before the read: the transfer sees it
  uint8_t buffers[3][8] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, usb()->submit_transfer(Transfer(kBulkIn, buffers[i], 8, i)));
  }
  ASSERT_TRUE(done_.WaitFor(3));
  {
    std::lock_guard<std::mutex> guard(done_.lock);
    EXPECT_EQ((std::vector<int>{3, 1, 2}), done_.lengths);
  }
  EXPECT_EQ((std::vector<uint8_t>{21, 12, 13}), std::vector<uint8_t>(buffers[0], buffers[0] + 3));
  EXPECT_EQ(7, buffers[1][0]);
  EXPECT_EQ((std::vector<uint8_t>{14, 15}), std::vector<uint8_t>(buffers[2], buffers[2] + 2));
  EXPECT_EQ(1, memory.use_count());
  EXPECT_EQ(0u, device_->queued_in(kBulkIn));
}

TEST_F(UsbModel, CancelCompletesWithCancelled) {
  uint8_t buffer[8];
  libusb_transfer* t = Transfer(kBulkIn, buffer, 8, 7);
  ASSERT_EQ(0, usb()->submit_transfer(t));
  // A transfer in flight cannot be submitted again. The refusal must leave the first submission
  // pending, so that the cancel below still finds it.
  EXPECT_EQ(LIBUSB_ERROR_BUSY, usb()->submit_transfer(t));
  // Cancelling only asks for the end; the outcome arrives through the callback like any other
  // completion.
  ASSERT_EQ(0, usb()->cancel_transfer(t));
  ASSERT_TRUE(done_.WaitFor(1));
  {
    std::lock_guard<std::mutex> guard(done_.lock);
    EXPECT_EQ(LIBUSB_TRANSFER_CANCELLED, done_.status[0]);
    EXPECT_EQ(0, done_.lengths[0]);
  }
  // Once the callback has run there is nothing left to cancel.
  EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, usb()->cancel_transfer(t));
}

TEST_F(UsbModel, RemovalCompletesPendingWithNoDeviceAndFailsLaterCalls) {
  uint8_t buffers[2][8];
  ASSERT_EQ(0, usb()->submit_transfer(Transfer(kBulkIn, buffers[0], 8, 0)));
  ASSERT_EQ(0, usb()->submit_transfer(Transfer(kBulkIn, buffers[1], 8, 1)));
  bus_.Remove(device_);
  ASSERT_TRUE(done_.WaitFor(2));
  {
    std::lock_guard<std::mutex> guard(done_.lock);
    EXPECT_EQ((std::vector<int>{0, 1}), done_.order);
    EXPECT_EQ(LIBUSB_TRANSFER_NO_DEVICE, done_.status[0]);
    EXPECT_EQ(LIBUSB_TRANSFER_NO_DEVICE, done_.status[1]);
  }
  uint8_t data[4] = {};
  int transferred = -1;
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb()->bulk_transfer(handle_, kBulkOut, data, 4, &transferred, 100));
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb()->bulk_transfer(handle_, kBulkIn, data, 4, &transferred, 100));
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb()->control_transfer(handle_, 0x80, 0, 0, 0, data, 2, 100));
  // A refused submit brings no callback, so there is no third completion to wait for.
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb()->submit_transfer(Transfer(kBulkIn, data, 4, 2)));
  int configuration = 0;
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb()->get_configuration(handle_, &configuration));
  uint16_t found[4];
  EXPECT_EQ(0u, EnumerateDevicesUSB30(found, 4));
}

TEST_F(UsbModel, SynchronousBulkTransfersUseHandlersDataAndTimeOuts) {
  uint8_t out[3] = {9, 8, 7};
  int transferred = 0;
  // With no handler installed, the model accepts the bytes and keeps them as one entry in
  // written().
  ASSERT_EQ(0, usb()->bulk_transfer(handle_, kBulkOut, out, 3, &transferred, 100));
  EXPECT_EQ(3, transferred);
  ASSERT_EQ(1u, device_->written(kBulkOut).size());
  EXPECT_EQ((std::vector<uint8_t>{9, 8, 7}), device_->written(kBulkOut)[0]);

  uint8_t in[4] = {};
  transferred = -1;
  // No data is queued, so the 5 ms limit runs out. Starting transferred at -1 shows that the call
  // itself sets it to 0.
  EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, usb()->bulk_transfer(handle_, kBulkIn, in, 4, &transferred, 5));
  EXPECT_EQ(0, transferred);
  // A handler answers as the device would (an echo of the last command).
  std::vector<uint8_t> last;
  // Handlers return a libusb code and report the byte count through done. They capture last by
  // reference, so they may not be called after this test body ends.
  device_->OnBulkOut(kBulkOut, [&](const uint8_t* data, int length, int* done) {
    last.assign(data, data + length);
    *done = length;
    return 0;
  });
  device_->OnBulkIn(kBulkIn, [&](uint8_t* data, int length, int* done) {
    *done = std::min<int>(length, static_cast<int>(last.size()));
    std::memcpy(data, last.data(), static_cast<size_t>(*done));
    return 0;
  });
  // Two of the three bytes are sent, so last holds 9, 8. The read asks for 4, gets min(4, 2) = 2,
  // and in[1] becomes 8.
  ASSERT_EQ(0, usb()->bulk_transfer(handle_, kBulkOut, out, 2, &transferred, 100));
  ASSERT_EQ(0, usb()->bulk_transfer(handle_, kBulkIn, in, 4, &transferred, 100));
  EXPECT_EQ(2, transferred);
  EXPECT_EQ(8, in[1]);
}

TEST_F(UsbModel, StatusHaltSpeedResetStringsAndDeviceMemory) {
  device_->halted.insert(kBulkIn);
  uint8_t status[2] = {0xFF, 0xFF};
  // Request type 0x82 is a standard read addressed to an endpoint, named by the index argument.
  // Bit 0 of the first byte is the halt flag; the 0xFF fill proves the answer was written.
  ASSERT_EQ(2, usb()->control_transfer(handle_, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, kBulkIn,
                                       status, 2, 100));
  EXPECT_EQ(1, status[0]);
  uint8_t in[4];
  int transferred = 0;
  EXPECT_EQ(LIBUSB_ERROR_PIPE, usb()->bulk_transfer(handle_, kBulkIn, in, 4, &transferred, 10));
  ASSERT_EQ(0, usb()->clear_halt(handle_, kBulkIn));
  ASSERT_EQ(2, usb()->control_transfer(handle_, 0x82, LIBUSB_REQUEST_GET_STATUS, 0, kBulkIn,
                                       status, 2, 100));
  EXPECT_EQ(0, status[0]);
  EXPECT_EQ(1, device_->clear_halts);
  // Requests the model does not know stall unless a control handler answers.
  EXPECT_EQ(LIBUSB_ERROR_PIPE, usb()->control_transfer(handle_, 0x40, 0x99, 0, 0, nullptr, 0, 100));
  device_->OnControl([](uint8_t, uint8_t request, uint16_t, uint16_t, uint8_t*, uint16_t) {
    return request == 0x99 ? 0 : LIBUSB_ERROR_PIPE;
  });
  EXPECT_EQ(0, usb()->control_transfer(handle_, 0x40, 0x99, 0, 0, nullptr, 0, 100));

  libusb_device** list = nullptr;
  ASSERT_EQ(1, usb()->get_device_list(nullptr, &list));
  EXPECT_EQ(LIBUSB_SPEED_SUPER, usb()->get_device_speed(list[0]));
  usb()->free_device_list(list, 1);
  ASSERT_EQ(0, usb()->reset_device(handle_));
  EXPECT_EQ(1, device_->resets);

  unsigned char text[8];
  EXPECT_EQ(6, usb()->get_string_descriptor_ascii(handle_, 3, text, sizeof(text)));
  EXPECT_STREQ("SN0042", reinterpret_cast<char*>(text));
  // A buffer of 4 leaves room for three characters and the terminator, so "Maker" is cut to "Mak".
  EXPECT_EQ(3, usb()->get_string_descriptor_ascii(handle_, 1, text, 4));  // cut to fit
  EXPECT_LT(usb()->get_string_descriptor_ascii(handle_, 2, text, sizeof(text)), 0);

  unsigned char* block = usb()->dev_mem_alloc(handle_, 4096);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(1, bus_.counts().dev_mem_blocks);
  // The length must match the allocation. The refused call leaves the block allocated, so the
  // correct free after it still succeeds.
  EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, usb()->dev_mem_free(handle_, block, 10));
  EXPECT_EQ(0, usb()->dev_mem_free(handle_, block, 4096));
  EXPECT_EQ(0, bus_.counts().dev_mem_blocks);
  EXPECT_EQ(1u, device_->claimed.count(0));  // OpenDeviceUSB claimed interface 0
}

TEST_F(UsbModel, AHandleClosedWithTransfersPendingCompletesThemWithNoDevice) {
  uint8_t buffers[3][8];
  ASSERT_EQ(0, usb()->submit_transfer(Transfer(kBulkIn, buffers[0], 8, 0)));
  ASSERT_EQ(0, usb()->submit_transfer(Transfer(kBulkIn, buffers[1], 8, 1)));
  EXPECT_EQ(0, bus_.counts().closed_with_transfers);
  CloseDeviceUSB(record_, nullptr, kUsbTableUsb30);
  // Counts handles closed with work outstanding, not transfers: two were pending, yet the count is
  // 1.
  EXPECT_EQ(1, bus_.counts().closed_with_transfers);
  EXPECT_EQ(0, bus_.counts().live_handles);
  // The last close ended the event thread; what it left completes at the
  // next handle_events, without touching freed storage.
  usb()->handle_events(nullptr);
  ASSERT_TRUE(done_.WaitFor(2));
  {
    std::lock_guard<std::mutex> guard(done_.lock);
    EXPECT_EQ((std::vector<int>{0, 1}), done_.order);
    EXPECT_EQ(LIBUSB_TRANSFER_NO_DEVICE, done_.status[0]);
    EXPECT_EQ(LIBUSB_TRANSFER_NO_DEVICE, done_.status[1]);
  }
  EXPECT_EQ(0u, bus_.pending_transfers());
  // The transfer still carries the closed handle, which must be refused rather than used.
  EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, usb()->submit_transfer(Transfer(kBulkIn, buffers[2], 8, 2)));
  EXPECT_EQ(1, bus_.counts().closed_with_transfers);
}

// A host as the stream reader is: a few transfers waiting, each completed
// one resubmitted by the host's own thread once it took the data, so that
// the source often finds every transfer filled and just completed.
struct ReaderHost {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<libusb_transfer*> completed;
  std::vector<uint64_t> counters;  // ~0 for a transfer without a whole counter
  size_t submissions = 0;
  size_t callbacks = 0;

  // Only queues the transfer; resubmitting is left to Read, so that it happens on the host's
  // thread.
  static void Callback(libusb_transfer* t) {
    auto* self = static_cast<ReaderHost*>(t->user_data);
    std::lock_guard<std::mutex> guard(self->lock);
    ++self->callbacks;
    self->completed.push_back(t);
    self->cv.notify_all();
  }
  // Takes `count` completions in turn, resubmitting each but the last ones.
  bool Submit(libusb_transfer* t) {
    // Submitted without the lock, which the callback needs. A completion may therefore be counted
    // before its submission is.
    if (GetUsbBackend()->submit_transfer(t) != 0) return false;
    std::lock_guard<std::mutex> guard(lock);
    ++submissions;
    return true;
  }
  // Cancels what is still waiting and waits for every completion, so that
  // no transfer is freed while pending (a short read leaves some).
  void Settle(const std::vector<libusb_transfer*>& transfers) {
    // Transfers that have already completed refuse the cancel, and that result is ignored on
    // purpose.
    for (libusb_transfer* t : transfers) GetUsbBackend()->cancel_transfer(t);
    std::unique_lock<std::mutex> hold(lock);
    // The counts match once each accepted submission has had its callback. Submissions come from
    // this same thread, so that number no longer grows.
    cv.wait_for(hold, std::chrono::seconds(10), [&] { return callbacks == submissions; });
  }
  bool Read(size_t count, size_t in_flight) {
    for (size_t taken = 0; taken < count; ++taken) {
      libusb_transfer* t = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock);
        if (!cv.wait_for(hold, std::chrono::seconds(10), [&] { return !completed.empty(); })) {
          return false;
        }
        t = completed.front();
        completed.pop_front();
      }
      uint64_t counter = ~0ull;
      // The buffer is read before the resubmit below, after which the source may overwrite it.
      if (t->status != LIBUSB_TRANSFER_COMPLETED ||
          !fakehw::LegacyFrameSource::CounterOf(t->buffer, static_cast<uint32_t>(t->actual_length),
                                                &counter)) {
        counter = ~0ull;
      }
      counters.push_back(counter);
      // With count 20000 and 4 in flight, the turns 0 to 19995 resubmit. Those 19996 and the 4
      // initial submissions make exactly 20000.
      if (taken + in_flight < count && !Submit(t)) return false;
    }
    return true;
  }
};

TEST_F(UsbModel, AnUnpacedFrameSourceFillsEveryWaitingTransferWithoutAGap) {
  constexpr uint32_t kSize = 16;
  constexpr size_t kInFlight = 4;
  constexpr size_t kCount = 20000;
  ReaderHost host;
  uint8_t buffers[kInFlight][kSize] = {};
  fakehw::LegacyFrameSource source(&bus_, device_, kBulkIn);
  for (size_t i = 0; i < kInFlight; ++i) {
    libusb_transfer* t = Transfer(kBulkIn, buffers[i], kSize, static_cast<int>(i));
    // Replaces the fixture's callback and user data before the submit, so these completions go to
    // host and not to done_.
    t->callback = ReaderHost::Callback;
    t->user_data = &host;
    // All four transfers wait before the source starts, so its first packets find a place.
    ASSERT_TRUE(host.Submit(t));
  }
  source.Start(kSize, 0, kCount);
  // The result is kept and asserted only after Stop and Settle, because a return here would leave
  // transfers pending on the local buffers and host.
  const bool read = host.Read(kCount, kInFlight);
  EXPECT_TRUE(source.WaitDone(10000));
  source.Stop();
  host.Settle(transfers_);
  EXPECT_EQ(0u, source.dropped());
  EXPECT_EQ(kCount, source.produced());
  // The loop below indexes kCount counters, and a failed read would have left fewer.
  ASSERT_TRUE(read) << "the host got " << host.counters.size() << " transfers";
  // kCount stands for no gap. If counters[5] held 6, first_gap would become 5 and the message
  // would say that transfer 5 carried 6.
  size_t first_gap = kCount;
  for (size_t i = 0; i < kCount && first_gap == kCount; ++i) {
    if (host.counters[i] != i) first_gap = i;
  }
  EXPECT_EQ(kCount, first_gap) << "transfer " << first_gap << " carried "
                               << (first_gap < kCount ? host.counters[first_gap] : 0);
}

}  // namespace
