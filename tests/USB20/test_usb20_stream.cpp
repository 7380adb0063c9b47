// Image streaming of legacy USB 2.0 cameras on the kit: 46 transfers in
// flight on endpoint 0x82, the pool and its lower bound, the packet size,
// and the stop's alternate settings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/USB30/transport/legacy_stream_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using streamtest::LegacyStream;

class Usb20Stream : public LegacyStream {};

TEST_F(Usb20Stream, PrimitivesHandOut2000TransfersOnceEachInCounterOrder) {
  ZTDEVICEHANDLE* h = OpenUsb20();
  ASSERT_NE(nullptr, h);
  SetRing(h, 126, 0);
  constexpr uint32_t kCount = 2000;
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, 8, 9, 0, 10));
  const uint32_t size = static_cast<uint32_t>(h->camera->stream_max_buffer_size);
  EXPECT_EQ(4096u, size);
  EXPECT_EQ(kUsb20InFlight, bus_->pending_on(fx2()->device(), kUsb20StreamEndpoint));
  fakehw::LegacyFrameSource& source = fx2()->frame_source();
  // Unpaced: each transfer goes out as soon as the host has one waiting, so
  // none is dropped however slowly the host takes them (a real-time rate
  // dropped transfers on a loaded machine) and no real time is spent.
  source.Start(size, 0, kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(static_cast<int64_t>(i), Take(h, size));
  EXPECT_TRUE(source.WaitDone(5000));
  EXPECT_EQ(kCount, source.produced());
  EXPECT_EQ(0u, source.dropped());
  EXPECT_EQ(kUsb20InFlight, bus_->pending_on(fx2()->device(), kUsb20StreamEndpoint));
  // Streaming runs in the streaming setting (3, which is 4 while
  // usb20pktsize is 0).
  ASSERT_TRUE(SetInterfaceUSB20(h->device, 3));
  ASSERT_EQ(4, fx2()->alt_setting());
  const size_t selections = fx2()->alt_selections().size();
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
  EXPECT_EQ(0u, bus_->pending_transfers());
  EXPECT_EQ(0, bus_->counts().live_transfers);
  // The stop selects setting 0, then the streaming setting again.
  const std::vector<uint8_t> all = fx2()->alt_selections();
  ASSERT_EQ(selections + 2, all.size());
  EXPECT_EQ(0, all[selections]);
  EXPECT_EQ(4, all[selections + 1]);
}

TEST_F(Usb20Stream, PoolOfFewerThan46SlotsIsRefusedBeforeAnySubmission) {
  ZTDEVICEHANDLE* h = OpenUsb20();
  ASSERT_NE(nullptr, h);
  struct Case {
    uint32_t n;
    int32_t result;
  };
  for (const Case& c : {Case{1, 11}, Case{45, 11}, Case{46, 0}, Case{47, 0}}) {
    SetRing(h, c.n, 0);
    const int submits = bus_->counts().submits;
    EXPECT_EQ(c.result, ztStartImageStreaming(h, h->camera, 1, 9, 0, 10)) << c.n;
    if (c.result != 0) {
      EXPECT_EQ(submits, bus_->counts().submits);
      EXPECT_EQ(nullptr, h->device->transfer_slots);
      // Nor does the transfer start accept a pool made for fewer slots.
      EXPECT_EQ(11u, IsochStartImageAcquisitionUSB20(h, h->camera, 10));
      EXPECT_EQ(submits, bus_->counts().submits);
    } else {
      EXPECT_EQ(submits + 46, bus_->counts().submits);
      EXPECT_EQ(46 % c.n, h->device->submit_index);
      EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
    }
  }
}

TEST_F(Usb20Stream, RingOfExactly46WrapsOntoTheSlotJustHandedOut) {
  ZTDEVICEHANDLE* h = OpenUsb20();
  ASSERT_NE(nullptr, h);
  SetRing(h, 46, 0);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, 1, 9, 0, 10));
  const uint32_t size = static_cast<uint32_t>(h->camera->stream_max_buffer_size);
  // Unpaced and ungated: the camera sends whenever the host has a transfer
  // waiting, so the slot handed out must stay out of flight while it is read.
  fakehw::LegacyFrameSource& source = fx2()->frame_source();
  source.Start(size, 0, 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(i, Take(h, size));
  // The slot of the last image is held back until the next take.
  EXPECT_EQ(45u, bus_->pending_transfers());
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
  EXPECT_EQ(0u, bus_->pending_transfers());
}

// Every slot of a ring of 46 is in flight: the image handed out keeps its
// bytes while the reader holds it, and its slot goes back in flight at the
// reader's next take, in ring order.
TEST_F(Usb20Stream, ImageHeldByTheReaderIsNotOverwrittenBeforeItsNextTake) {
  ZTDEVICEHANDLE* h = OpenUsb20();
  ASSERT_NE(nullptr, h);
  SetRing(h, 46, 0);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, 1, 9, 0, 10));
  const uint32_t size = static_cast<uint32_t>(h->camera->stream_max_buffer_size);
  fakehw::LegacyFrameSource& source = fx2()->frame_source();
  source.Start(size, 0, 47);
  void* held = nullptr;
  ASSERT_EQ(0, Take(h, size, &held));
  // Transfers 1 to 45 fill the other slots; 46 waits for a slot (it would
  // land in the held image were that slot back in flight).
  EXPECT_FALSE(source.WaitDone(1000));
  EXPECT_EQ(46u, source.produced());
  uint64_t counter = 99;
  EXPECT_TRUE(fakehw::LegacyFrameSource::CounterOf(static_cast<uint8_t*>(held), size, &counter));
  EXPECT_EQ(0u, counter);
  void* buffer = nullptr;
  ASSERT_EQ(1, Take(h, size, &buffer));
  EXPECT_NE(held, buffer);
  for (int i = 2; i < 46; ++i) ASSERT_EQ(i, Take(h, size));
  // Transfer 46 went to the slot given back at the second take.
  ASSERT_EQ(46, Take(h, size, &buffer));
  EXPECT_EQ(held, buffer);
  EXPECT_TRUE(source.WaitDone(5000));
  EXPECT_EQ(0u, source.dropped());
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
}

TEST_F(Usb20Stream, PacketSizeFollowsTheContextFlag) {
  ZTDEVICEHANDLE* h = OpenUsb20();
  ASSERT_NE(nullptr, h);
  struct Case {
    int32_t flag;
    uint32_t packets;
    int32_t max_bytes;
  };
  for (const Case& c : {Case{0, 100, 512}, Case{1, 100, 1024}, Case{7, 3, 1024}}) {
    h->camera->stream_usb20_packet_size_flag = c.flag;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(0u, CalculateResourcesUSB20(h, h->camera, c.packets));
    });
    EXPECT_EQ(c.max_bytes, h->camera->stream_max_bytes);
    EXPECT_EQ(c.max_bytes * static_cast<int32_t>(c.packets), h->camera->stream_max_buffer_size);
    const std::string line = "CalculateResources : m_maxBytes=" + std::to_string(c.max_bytes) +
                             " m_maxBufferSize=" +
                             std::to_string(c.max_bytes * static_cast<int32_t>(c.packets));
    EXPECT_NE(std::string::npos, log.find(line)) << log;
  }
}

TEST_F(Usb20Stream, PoolIsOneBlockWithTheUsb20Reserve) {
  ZTDEVICEHANDLE* h = OpenUsb20();
  ASSERT_NE(nullptr, h);
  SetRing(h, 50, 0);
  ASSERT_EQ(0u, CalculateResourcesUSB20(h, h->camera, 2));
  ASSERT_EQ(0u, PoolAllocUSB20(h, h->camera, 0, 9, 0));
  EXPECT_EQ(0, bus_->counts().dev_mem_blocks);
  EXPECT_EQ(50u * 1024 + kUsb20PoolReserve,
            static_cast<size_t>(h->camera->stream_area_end - h->camera->stream_area_start));
  LegacyTransferSlot* slots = Slots(h);
  EXPECT_LT(reinterpret_cast<uint8_t*>(slots), h->camera->stream_area_start);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(kUsb20StreamEndpoint, slots[i].endpoint);
  EXPECT_EQ(0u, PoolFreeUSB20(h, h->camera));
}

}  // namespace
