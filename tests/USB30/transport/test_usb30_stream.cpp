// Image streaming of legacy USB 3.0 cameras on the kit: the transfer ring,
// the pool and its memory, the streaming primitives, failures of submission,
// a stalled stream and an unplugged camera.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "USB30/transport/Usb30Memory.h"
#include "platform/kernel_release.h"
#include "tests/USB30/transport/legacy_stream_fixture.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace usb30_stream_test {

namespace {

using streamtest::LegacyStream;

constexpr uint32_t kRingN = 126;
constexpr uint32_t kRingM = 46;
// One packet per buffer: S = 1024 bytes on SuperSpeed.
constexpr uint32_t kPackets = 1;
constexpr uint32_t kSize = 1024;

// Kernel releases handed to the pool instead of uname.
bool NewKernel(char* out, size_t capacity) {
  std::snprintf(out, capacity, "5.4.0-42-generic");
  return true;
}
bool OldKernel(char* out, size_t capacity) {
  std::snprintf(out, capacity, "4.9.139");
  return true;
}

class KernelSource {
 public:
  explicit KernelSource(LegacyKernelReleaseFn fn)
      : previous_(LegacyStreamSetKernelReleaseSource(fn)) {}
  ~KernelSource() { LegacyStreamSetKernelReleaseSource(previous_); }

 private:
  LegacyKernelReleaseFn previous_;
};

class Usb30Stream : public LegacyStream {};

// ---- the ring ----

TEST_F(Usb30Stream, RingHandsOutSlotsInTurnAndKeepsMInFlight) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  EXPECT_EQ(kRingM, bus_->pending_on(usb3()->device(), kUsb30StreamEndpoint));
  ASSERT_EQ(static_cast<int32_t>(kSize), h->camera->stream_max_buffer_size);
  fakehw::LegacyFrameSource& source = usb3()->frame_source();
  source.Start(kSize, 0, kRingN + 1);
  LegacyTransferSlot* slots = Slots(h);
  for (uint32_t image = 0; image < kRingN + 1; ++image) {
    // Each hand-out resubmits the slot M ahead: the first puts slot 46
    // back in flight, and the 47th image arrives in it.
    EXPECT_EQ((image + kRingM) % kRingN, h->device->submit_index) << image;
    void* buffer = nullptr;
    int64_t counter = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_TRACE, [&] { counter = Take(h, kSize, &buffer); });
    ASSERT_EQ(static_cast<int64_t>(image), counter);
    const std::string trace = "cur " + std::to_string(image % kRingN) + "\nkvAPI: next " +
                              std::to_string((image + kRingM) % kRingN) + "\n";
    EXPECT_NE(std::string::npos, log.find(trace)) << log;
    // The 127th image hands out slot 0 again.
    EXPECT_EQ(slots[image % kRingN].buffer, buffer) << image;
    EXPECT_EQ(h->camera->stream_area_start + (image % kRingN) * kSize, buffer);
  }
  EXPECT_EQ(1u, h->device->completion_index);
  EXPECT_TRUE(source.WaitDone(5000));
  EXPECT_EQ(0u, source.dropped());
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
  EXPECT_EQ(0u, bus_->pending_transfers());
  EXPECT_EQ(nullptr, h->device->transfer_slots);
}

TEST_F(Usb30Stream, CompletionIndexOutOfRangeAnswers9) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  const int submits = bus_->counts().submits;
  for (uint32_t index : {kRingN, kRingN + 5}) {
    h->device->completion_index = index;
    void* buffer = reinterpret_cast<void*>(1);
    EXPECT_EQ(9, ztAcquireFirstImage(h, h->camera, &buffer)) << index;
    EXPECT_EQ(nullptr, buffer);
  }
  EXPECT_EQ(submits, bus_->counts().submits);
  h->device->completion_index = 0;
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
}

TEST_F(Usb30Stream, AbortWithNothingInFlightReturnsAtOnce) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  ASSERT_EQ(0u, CalculateResourcesUSB30(h, h->camera, kPackets));
  ASSERT_EQ(0u, PoolAllocUSB30(h, h->camera, 0, 9, 0));
  // A wait on any slot would take at least one 100 ms step per slot, five
  // seconds for one whose flag never clears.
  auto done = std::async(std::launch::async,
                         [h] { AbortEndpointUSB30(h, kUsb30StreamEndpoint); });
  EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(4)));
  done.get();
  EXPECT_EQ(0, bus_->counts().submits);
  EXPECT_EQ(0u, PoolFreeUSB30(h, h->camera));
}

// ---- pool memory ----

TEST(LegacyKernelRelease, NewerThan4_9_139) {
  struct Case {
    const char* release;
    bool zero_copy;
  };
  for (const Case& c : {Case{"5.4.0-42", true}, Case{"4.9.139", false}, Case{"3.18.140", false},
                        Case{"4.9.140", true}, Case{"4.10.0-1", true}, Case{"4.9.138-tegra", false},
                        Case{"", false}}) {
    EXPECT_EQ(c.zero_copy, KvKernelReleaseNewerThan4_9_139(c.release)) << c.release;
  }
  // This host, by its own three numbers.
  char release[256] = {};
  ASSERT_TRUE(KvReadKernelRelease(release, sizeof(release)));
  long a = 0, b = 0, c = 0;
  ASSERT_GE(std::sscanf(release, "%ld.%ld.%ld", &a, &b, &c), 2) << release;
  const bool newer = a != 4 ? a > 4 : b != 9 ? b > 9 : c > 139;
  EXPECT_EQ(newer, KvKernelReleaseNewerThan4_9_139(release)) << release;
}

TEST_F(Usb30Stream, PoolLayoutByKernelAndLink) {
  struct Case {
    LegacyKernelReleaseFn kernel;
    int speed;
    bool zero_copy;
    size_t reserve;
  };
  const Case cases[] = {
      {NewKernel, LIBUSB_SPEED_SUPER, true, kUsb30PoolReserve},
      {OldKernel, LIBUSB_SPEED_SUPER, false, kUsb30PoolReserve},
      {NewKernel, LIBUSB_SPEED_HIGH, true, kUsb30PoolReserveUsb2Link},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(address);
    KernelSource kernel(c.kernel);
    ZTDEVICEHANDLE* h = OpenUsb30(address++, c.speed);
    ASSERT_NE(nullptr, h);
    SetRing(h, 8, 4);
    ASSERT_EQ(0u, CalculateResourcesUSB30(h, h->camera, 2));
    const uint32_t size = c.speed == LIBUSB_SPEED_SUPER ? 2048 : 1024;
    ASSERT_EQ(static_cast<int32_t>(size), h->camera->stream_max_buffer_size);
    std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      ASSERT_EQ(0u, PoolAllocUSB30(h, h->camera, 0, 9, 0));
    });
    EXPECT_EQ(c.zero_copy ? 1 : 0, bus_->counts().dev_mem_blocks);
    EXPECT_EQ(!c.zero_copy, log.find("PoolAllocUSB30: zerocopy not available") != std::string::npos);
    EXPECT_EQ(c.zero_copy, h->device->zero_copy_memory != nullptr);
    EXPECT_EQ(8 * size + c.reserve,
              static_cast<size_t>(h->camera->stream_area_end - h->camera->stream_area_start));
    LegacyTransferSlot* slots = Slots(h);
    for (uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(h->camera->stream_area_start + i * size, slots[i].buffer);
      EXPECT_EQ(kUsb30StreamEndpoint, slots[i].endpoint);
      EXPECT_EQ(h->device->slot_events[i], slots[i].event);
    }
    EXPECT_EQ(0u, PoolFreeUSB30(h, h->camera));
    EXPECT_EQ(0, bus_->counts().dev_mem_blocks);
    EXPECT_EQ(nullptr, h->device->slot_events[0]);
    Close(h);
  }
}

TEST_F(Usb30Stream, PoolRefusesRingsItCannotKeep) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, CalculateResourcesUSB30(h, h->camera, kPackets));
  struct Case {
    uint32_t n, m;
  };
  for (const Case& c : {Case{0, 0}, Case{8, 0}, Case{8, 9}, Case{kZtUsbMaxSlots + 1, 46}}) {
    SetRing(h, c.n, c.m);
    EXPECT_EQ(11u, PoolAllocUSB30(h, h->camera, 0, 9, 0)) << c.n << " " << c.m;
    EXPECT_EQ(nullptr, h->device->transfer_slots);
  }
}

// ---- the primitives ----

TEST_F(Usb30Stream, PrimitivesHandOut2000TransfersOnceEachInCounterOrder) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  constexpr uint32_t kCount = 2000;
  constexpr uint32_t kPacketsHere = 4;
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPacketsHere, 9, 0, 10));
  const uint32_t size = static_cast<uint32_t>(h->camera->stream_max_buffer_size);
  EXPECT_EQ(4096u, size);
  EXPECT_TRUE(usb3()->streaming());
  fakehw::LegacyFrameSource& source = usb3()->frame_source();
  // Unpaced: each transfer goes out as soon as the host has one waiting, so
  // none is dropped however slowly the host takes them (a real-time rate
  // dropped transfers on a loaded machine) and no real time is spent.
  source.Start(size, 0, kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    const int64_t counter = Take(h, size);
    ASSERT_EQ(static_cast<int64_t>(i), counter);
  }
  EXPECT_TRUE(source.WaitDone(5000));
  EXPECT_EQ(kCount, source.produced());
  EXPECT_EQ(0u, source.dropped());
  // Nothing more arrives: the next wait times out.
  EXPECT_EQ(KV_TIMEOUT, ztWaitForImage(h, h->camera, 20));
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
  EXPECT_FALSE(usb3()->streaming());
  EXPECT_EQ(0u, bus_->pending_transfers());
  EXPECT_EQ(0, bus_->counts().live_transfers);
}

TEST_F(Usb30Stream, TransferCountOutside3To32TouchesNoTransport) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  struct Case {
    uint32_t transfers;
    int32_t result;
  };
  for (const Case& c : {Case{2, 11}, Case{33, 11}, Case{0, 11}, Case{3, 0}, Case{32, 0}}) {
    h->camera->stream_max_bytes = -7;
    const size_t commands = usb3()->commands().size();
    const int submits = bus_->counts().submits;
    EXPECT_EQ(c.result, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, c.transfers))
        << c.transfers;
    if (c.result != 0) {
      EXPECT_EQ(-7, h->camera->stream_max_bytes);
      EXPECT_EQ(nullptr, h->device->transfer_slots);
      EXPECT_EQ(submits, bus_->counts().submits);
      EXPECT_EQ(commands, usb3()->commands().size());
    } else {
      EXPECT_EQ(submits + static_cast<int>(kRingM), bus_->counts().submits);
      EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
    }
  }
}

TEST_F(Usb30Stream, UsbfsRefusalLogsTheHintAndPausesFiveSeconds) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  usb3()->device()->submit_error = LIBUSB_ERROR_NO_MEM;
  int32_t result = -1;
  uint64_t slept = 0;
  std::string log;
  // On a thread of its own with a virtual clock: the pause is virtual time.
  std::thread worker([&] {
    fakehw::VirtualClock clock;
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      result = ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10);
    });
    slept = clock.slept_ms();
  });
  worker.join();
  EXPECT_EQ(13, result);
  EXPECT_EQ(kStreamUsbfsPauseMs, slept);
  EXPECT_NE(std::string::npos, log.find("BeginDataXfer30 error -11"));
  EXPECT_NE(std::string::npos, log.find(kUsbfsHintLine1));
  EXPECT_NE(std::string::npos, log.find(kUsbfsHintLine2));
  // The failed start undid itself: no pool, nothing in flight.
  EXPECT_EQ(nullptr, h->device->transfer_slots);
  EXPECT_EQ(0u, bus_->pending_transfers());
  // Another refusal is reported without the hint or the pause.
  usb3()->device()->submit_error = LIBUSB_ERROR_IO;
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(13, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  });
  EXPECT_NE(std::string::npos, log.find("BeginDataXfer30 error -1"));
  EXPECT_EQ(std::string::npos, log.find(kUsbfsHintLine1));
}

// ---- failures while streaming ----

TEST_F(Usb30Stream, TimeOutResetsAStalledStreamOnly) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled);
    ZTDEVICEHANDLE* h = OpenUsb30(stalled ? 2 : 1);
    ASSERT_NE(nullptr, h);
    fakehw::LegacyUsb3Camera* camera = usb3(stalled ? 1 : 0);
    SetRing(h, kRingN, kRingM);
    ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
    camera->frame_source().Start(kSize, 0, 3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(i, Take(h, kSize));
    if (stalled) camera->frame_source().Stall();
    EXPECT_EQ(stalled ? 0x200u : 0u, camera->Fpga(10) & 0x200u);
    const size_t commands = camera->commands().size();
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(KV_TIMEOUT, ztWaitForImage(h, h->camera, 30));
    });
    // The time-out probes the camera and reads FPGA register 10.
    bool probed = false;
    for (size_t i = commands; i < camera->commands().size(); ++i) {
      if (camera->commands()[i].request == kVrProbe) probed = true;
    }
    EXPECT_TRUE(probed);
    EXPECT_EQ(stalled, log.find("WaitForImageUSB30 reset-endpoint started") != std::string::npos);
    EXPECT_EQ(stalled ? 1 : 0, camera->device()->resets);
    EXPECT_EQ(stalled ? 0u : kRingM, bus_->pending_on(camera->device(), kUsb30StreamEndpoint));
    EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
    Close(h);
  }
}

// Waits (real time) until no slot of the pool has a transfer in flight.
bool NothingInFlight(ZTDEVICEHANDLE* h, uint32_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool busy = false;
    for (uint32_t i = 0; i < n; ++i) {
      busy = busy || LegacyStreamSlots(h->device)[i].in_flight.load() != 0;
    }
    if (!busy) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(Usb30Stream, StalledTransfersArePassedOverAndTheStreamGoesOn) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  fakehw::UsbDevice* usb = usb3()->device();
  usb3()->frame_source().Start(kSize, 0, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(i, Take(h, kSize));
  const int clears = usb->clear_halts;
  // The endpoint stalls: every transfer in flight fails.
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    usb->SetHalted(kUsb30StreamEndpoint, true);
    usb->PushIn(kUsb30StreamEndpoint, std::vector<uint8_t>(16));
    EXPECT_TRUE(NothingInFlight(h, kRingN));
  });
  EXPECT_NE(std::string::npos,
            log.find("USB transfer type 2 endpt 129 length 0 (out of 1024) failed with status"));
  usb->ClearIn(kUsb30StreamEndpoint);
  // The reader passes over the failed slots (the stall is cleared once) and
  // gets the next transfers the camera sends, in order.
  usb3()->frame_source().Start(kSize, 0, 5);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(i, Take(h, kSize));
  EXPECT_EQ(clears + 1, usb->clear_halts);
  EXPECT_EQ(kRingM, bus_->pending_on(usb, kUsb30StreamEndpoint));
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
}

TEST_F(Usb30Stream, EventHandlingInterruptedBySignalsGoesOn) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  bus_->InterruptEvents(3);
  usb3()->frame_source().Start(kSize, 0, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(i, Take(h, kSize));
  EXPECT_TRUE(UsbEventThreadRunning());
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
}

TEST_F(Usb30Stream, TransfersFailingRingAfterRingAreReportedAndTheStreamRecovers) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, 8, 4);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  fakehw::UsbDevice* usb = usb3()->device();
  // An endpoint that stalls again after each clear: every transfer fails.
  usb->SetHalted(kUsb30StreamEndpoint, true, /*sticky=*/true);
  usb->PushIn(kUsb30StreamEndpoint, std::vector<uint8_t>(16));
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(KV_NO_IMAGE, ztWaitForImage(h, h->camera, 5000));
  });
  EXPECT_NE(std::string::npos, log.find("USB stream: 8 transfers in a row failed"));
  // The camera comes back: the stream goes on from where it stands.
  usb->ClearIn(kUsb30StreamEndpoint);
  usb->SetHalted(kUsb30StreamEndpoint, false);
  usb3()->frame_source().Start(kSize, 0, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(i, Take(h, kSize));
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
}

TEST_F(Usb30Stream, RingKeepsItsGeometryWhenTheContextsCountsChange) {
  // The counts of the context are the family's settings for the next
  // pool; the running ring keeps the slots it was allocated with (a grown
  // count would index past them, a smaller one free the pool under its
  // transfers).
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, 8, 4);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  usb3()->frame_source().Start(kSize, 0, 30);
  for (int i = 0; i < 30; ++i) {
    if (i == 3) SetRing(h, 64, 60);
    if (i == 15) SetRing(h, 2, 1);
    ASSERT_EQ(i, Take(h, kSize));
  }
  EXPECT_EQ(4u, bus_->pending_on(usb3()->device(), kUsb30StreamEndpoint));
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
  EXPECT_EQ(0, bus_->counts().live_transfers);
}

TEST_F(Usb30Stream, BufferSizeBeyondThirtyOneBitsIsRefused) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  for (uint32_t packets : {0x200000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(11, ztStartImageStreaming(h, h->camera, packets, 9, 0, 10)) << packets;
    EXPECT_EQ(0, h->camera->stream_max_buffer_size) << packets;
    EXPECT_EQ(nullptr, h->device->transfer_slots);
    EXPECT_EQ(0u, bus_->pending_transfers());
  }
}

TEST_F(Usb30Stream, PoolFreeWaitsForTheCompletionOfEveryTransfer) {
  // Freeing the pool while transfers are in flight cancels them and frees
  // each only after its completion ran (AddressSanitizer sees any use after
  // the free).
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  ASSERT_EQ(kRingM, bus_->pending_transfers());
  const int completions = bus_->counts().completions;
  EXPECT_EQ(0u, PoolFreeUSB30(h, h->camera));
  EXPECT_EQ(completions + static_cast<int>(kRingM), bus_->counts().completions);
  EXPECT_EQ(0u, bus_->pending_transfers());
  EXPECT_EQ(0, bus_->counts().live_transfers);
  EXPECT_EQ(nullptr, h->device->transfer_slots);
}

TEST_F(Usb30Stream, ClosingAStreamingHandleStopsTheStreamBeforeTheDevice) {
  // The core's close of a handle whose stream still runs: the transfers are
  // cancelled and finished, the pool freed and the camera told to stop
  // before the device (whose handle the transfers refer to) is closed.
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  usb3()->frame_source().Start(kSize, 0, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(i, Take(h, kSize));
  ASSERT_EQ(kRingM, bus_->pending_transfers());
  ASSERT_TRUE(usb3()->streaming());
  EXPECT_EQ(KV_OK, Uninitialize(h));
  EXPECT_EQ(0, bus_->counts().closed_with_transfers);
  EXPECT_EQ(0u, bus_->pending_transfers());
  EXPECT_EQ(0, bus_->counts().live_transfers);
  EXPECT_EQ(0, bus_->counts().live_handles);
  EXPECT_FALSE(usb3()->streaming());
}

TEST_F(Usb30Stream, UnpluggedMidStream) {
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, kRingN, kRingM);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, kPackets, 9, 0, 10));
  usb3()->frame_source().Start(kSize, 0, 5);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(i, Take(h, kSize));
  usb3()->frame_source().Stop();
  bus_->Remove(usb3()->device());
  EXPECT_EQ(1, ztWaitForImage(h, h->camera, 100));
  const size_t commands = usb3()->commands().size();
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
  // No camera command is sent to a camera that is gone.
  EXPECT_EQ(commands, usb3()->commands().size());
  EXPECT_EQ(nullptr, h->device->transfer_slots);
  EXPECT_EQ(0u, bus_->pending_transfers());
  EXPECT_EQ(0, bus_->counts().live_transfers);
  EXPECT_TRUE(UsbEventThreadRunning());
  Close(h);
  EXPECT_FALSE(UsbEventThreadRunning());
}

}  // namespace

}  // namespace usb30_stream_test
