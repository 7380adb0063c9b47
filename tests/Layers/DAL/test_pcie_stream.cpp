// PCIe back end, streaming half: announce with the descriptor chain,
// queueing, the event wait, buffer and stream information, the stream's
// open and close and the transport settings, on the kit's driver model.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

namespace pcie = fakehw::pcie;
using fakehw::Board;
using pcietest::PcieCamera;

using Memory = pcietest::PcieMemory;

// The back end's page mappings (see CountDontForkMappings).
size_t MappedBytes() { return pcietest::CountDontForkMappings().bytes; }

// The streaming tests start with an open stream. The helpers go through the handler table, as the
// layers above do, so the shared code around the back end's functions runs too. The model is
// declared before the camera, which holds its address and must be destroyed first.
class PcieStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GC_ERR_SUCCESS, cam_.Open()); }

  // A length of 0 stands for the whole memory. The Memory object's address goes along as the user
  // pointer, which a revoke hands back. On a refusal the test is marked as failed and the answer
  // is null. The memory must outlive the announcement, since the camera writes into it.
  PCIe_Buffer* Announce(Memory& m, size_t length = 0) {
    BUFFER_HANDLE handle = nullptr;
    const GC_ERROR r =
        cam_.h().AnnounceBuffer(cam_.ctx(), m.data, length ? length : m.size, &m, &handle);
    EXPECT_EQ(GC_ERR_SUCCESS, r);
    return static_cast<PCIe_Buffer*>(handle);
  }
  GC_ERROR Queue(PCIe_Buffer* b) { return cam_.h().QueueBuffer(cam_.ctx(), b); }
  GC_ERROR Wait(uint32_t ms = 200) { return cam_.h().WaitForEvent(cam_.ctx(), ms); }
  EVENT_HANDLE Register() {
    EVENT_HANDLE event = nullptr;
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().RegisterEvent(cam_.ctx(), 1, &event));
    return event;
  }
  // The next posted buffer, or null.
  PCIe_Buffer* Take(EVENT_HANDLE event) {
    // The event data begins with the buffer's pointer, so its first 8 bytes are copied out. The
    // wait time is 0: a buffer must already have been posted by a successful Wait, or the answer
    // is null.
    uint8_t data[16] = {};
    size_t size = sizeof(data);
    if (cam_.h().EventGetData(cam_.ctx(), event, data, &size, 0) != GC_ERR_SUCCESS) return nullptr;
    PCIe_Buffer* b = nullptr;
    std::memcpy(&b, data, sizeof(b));
    return b;
  }
  // Event info 2 is the number of posts since the event was registered. Taking a buffer does not
  // lower it, so it shows whether a wait posted something even after the queue was emptied.
  uint64_t Fired(EVENT_HANDLE event) {
    uint64_t fired = 0;
    int32_t type = 0;
    size_t size = sizeof(fired);
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().EventGetInfo(cam_.ctx(), event, 2, &type, &fired, &size));
    return fired;
  }
  // T must have the size the back end writes for that id. Without a result pointer a refusal fails
  // the test; with one the caller judges it, and the value stays 0 if nothing was written.
  template <typename T>
  T Info(PCIe_Buffer* b, uint32_t id, int32_t* type = nullptr, GC_ERROR* result = nullptr) {
    T value{};
    int32_t t = 0;
    size_t size = sizeof(T);
    const GC_ERROR r = cam_.h().GetBufferInfo(cam_.ctx(), b, id, &t, &value, &size);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_EQ(GC_ERR_SUCCESS, r) << "buffer info " << id;
    }
    if (type != nullptr) *type = t;
    return value;
  }
  // The stream's counterpart of Info, with the same rule: pass a result pointer where a refusal is
  // expected.
  template <typename T>
  T StreamInfo(uint32_t id, GC_ERROR* result = nullptr) {
    T value{};
    int32_t t = 0;
    size_t size = sizeof(T);
    const GC_ERROR r = cam_.h().DataStreamGetInfo(cam_.ctx(), id, &t, &value, &size);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_EQ(GC_ERR_SUCCESS, r) << "stream info " << id;
    }
    return value;
  }
  // Asks through buffer info 5, as an application would, instead of looking at the queued field.
  bool IsQueued(PCIe_Buffer* b) { return Info<uint8_t>(b, 5) != 0; }

  fakehw::PcieDriverModel model_;
  PcieCamera cam_{&model_};
};

// A descriptor is 16 bytes, so a 4096-byte page holds 256 of them, index 0 to 255. Page 1, index 1
// lies at byte 4096 + 16 = 4112.
uint16_t DescriptorFlags(const PCIe_Buffer* b, uint32_t page, uint32_t index) {
  PCIe_DmaDescriptor d;
  std::memcpy(&d, b->descriptor_memory + page * 4096 + index * 16, sizeof(d));
  return d.flags;
}

// Runs a whole frame for each chain length: announce, queue, transfer, wait, take and compare. The
// chain begins with the header page and has one more descriptor per image page; where it goes on
// to another descriptor page, index 255 is used up by the link.
TEST_F(PcieStream, DescriptorChainsOfEveryShapeCarryTheImage) {
  EVENT_HANDLE event = Register();
  const struct {
    uint32_t pages;
    // A descriptor page carries 255 pieces plus a link, so 2000 image pages and the header, 2001
    // pieces, need 8 pages. For 254 and 255 image pages a second page is reserved although their
    // 255 and 256 descriptors still end on the first.
    uint32_t descriptor_pages;
  } kCases[] = {{1, 1}, {253, 1}, {254, 2}, {255, 2}, {256, 2}, {2000, 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pages);
    Memory m(c.pages * 4096u);
    PCIe_Buffer* b = Announce(m);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(c.pages, b->image_region.pages);
    EXPECT_EQ(c.descriptor_pages, b->descriptor_region.pages);
    ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));
    ASSERT_TRUE(model_.StepDma(0));
    const fakehw::PcieDriverModel::DmaRecord rec = model_.dma_records().back();
    // The model walks the chain as the hardware would and notes the first thing it cannot follow,
    // so a broken link shows up here before the data is compared.
    ASSERT_TRUE(rec.ok) << rec.fault;
    EXPECT_EQ(c.pages + 1, rec.pieces.size()) << "header and every image page";
    ASSERT_EQ(GC_ERR_SUCCESS, Wait());
    ASSERT_EQ(b, Take(event));
    const uint64_t frame = Info<uint64_t>(b, 16);
    size_t wrong = 0;
    // The pattern depends on the frame number, so data from an earlier frame counts as wrong.
    // Mismatches are added up because the largest image has 8,192,000 bytes and one check per byte
    // would flood the report.
    for (size_t k = 0; k < m.size; ++k) wrong += m.data[k] != fakehw::PciePatternByte(frame, k);
    EXPECT_EQ(0u, wrong);
    // Revoked before the memory goes out of scope at the end of the round, so nothing stays pinned
    // that no longer exists.
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RevokeBuffer(cam_.ctx(), b, nullptr, nullptr));
  }
  // The text after the check is evaluated on failure alone, so front() is not called on an empty
  // list.
  EXPECT_TRUE(model_.faults().empty()) << model_.faults().front();
}

// The edge between one and two descriptor pages. With 255 image pages the header makes 256
// descriptors, and the last one takes index 255. With 256 there are 257: index 255 turns into a
// link, and the remaining two go to index 0 and 1 of the next page.
TEST_F(PcieStream, ChainLinksAtIndex255AndMayEndThere) {
  Memory m255(255 * 4096), m256(256 * 4096);
  PCIe_Buffer* b255 = Announce(m255);
  PCIe_Buffer* b256 = Announce(m256);
  ASSERT_TRUE(b255 && b256);
  EXPECT_EQ(pcie::kDescriptorLast, DescriptorFlags(b255, 0, 255));
  EXPECT_EQ(pcie::kDescriptorLink, DescriptorFlags(b256, 0, 255));
  EXPECT_EQ(0, DescriptorFlags(b256, 1, 0));
  EXPECT_EQ(pcie::kDescriptorLast, DescriptorFlags(b256, 1, 1));
}

// Pinning works in whole pages while the buffer keeps the length it was announced with: 5000 bytes
// take 2 pages, and both 4096 and 1 take one. The same memory serves all three rounds because each
// round revokes it again.
TEST_F(PcieStream, LengthsRoundUpToWholePages) {
  Memory m(2 * 4096);
  for (const auto& c : {std::pair<size_t, uint32_t>{5000, 2}, {4096, 1}, {1, 1}}) {
    PCIe_Buffer* b = Announce(m, c.first);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(c.second, b->image_region.pages) << c.first;
    EXPECT_EQ(c.first, b->length);
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RevokeBuffer(cam_.ctx(), b, nullptr, nullptr));
  }
}

// A refused announcement must undo what it had already done: no list entry, no pinned region, no
// mapping. The refusals come at different depths, from the argument checks down to the driver's
// lock request.
TEST_F(PcieStream, AnnounceRefusalsLeaveNothingBehind) {
  Memory m(4 * 4096);
  const size_t mapped = MappedBytes();
  // A value no announcement would produce, so that a write to the handle on a failing path is
  // noticed.
  BUFFER_HANDLE handle = reinterpret_cast<BUFFER_HANDLE>(0x1);
  // Refused because the address is 16 bytes past a page boundary. The next call has a good address
  // but a length of 0.
  EXPECT_EQ(GC_ERR_INVALID_BUFFER,
            cam_.h().AnnounceBuffer(cam_.ctx(), m.data + 16, 4096, nullptr, &handle));
  EXPECT_EQ(GC_ERR_INVALID_BUFFER, cam_.h().AnnounceBuffer(cam_.ctx(), m.data, 0, nullptr, &handle));
  EXPECT_EQ(0u, model_.RequestCount(pcie::kLockMemory)) << "refused before anything is pinned";

  const struct {
    int error;
    // The driver's errno decides the answer: EINVAL and EOPNOTSUPP mean that this kind of memory
    // cannot be pinned for the transfer, while ENOMEM counts as a bad value.
    GC_ERROR result;
  } kLockFailures[] = {{EINVAL, KVGC_ERR_GPUDIRECT_NOT_AVAILABLE},
                       {EOPNOTSUPP, KVGC_ERR_GPUDIRECT_NOT_AVAILABLE},
                       {ENOMEM, GC_ERR_INVALID_VALUE}};
  for (const auto& c : kLockFailures) {
    model_.FailNextLock(c.error);
    EXPECT_EQ(c.result, cam_.h().AnnounceBuffer(cam_.ctx(), m.data, m.size, nullptr, &handle))
        << c.error;
  }
  EXPECT_EQ(reinterpret_cast<BUFFER_HANDLE>(0x1), handle) << "the out handle is never written";
  EXPECT_EQ(0, cam_.ctx()->device_ctx->announced.count);
  EXPECT_TRUE(model_.locked_regions().empty());
  // The header and descriptor pages are mapped by the back end itself, so they have to be gone
  // again after a failed lock.
  EXPECT_EQ(mapped, MappedBytes());

  // Without capabilities the firmware cannot stream into announced buffers, so the call is refused
  // as not implemented and the log names the version needed.
  cam_.ctx()->capabilities = 0;
  const std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED,
              cam_.h().AnnounceBuffer(cam_.ctx(), m.data, m.size, nullptr, &handle));
  });
  EXPECT_NE(std::string::npos, log.find("Minimum FW V20.02 required.\n"));
}

// Compares a buffer in the test's memory with one the back end allocates. Both must be unpinned on
// revoke, but only the allocated image pages are the back end's to unmap.
TEST_F(PcieStream, RevokeUnpinsAndUnmapsWhatTheBackEndMade) {
  Memory m(8 * 4096);
  const size_t mapped = MappedBytes();
  PCIe_Buffer* own = Announce(m);
  BUFFER_HANDLE allocated = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().AllocAndAnnounceBuffer(cam_.ctx(), 3 * 4096, nullptr, &allocated));
  EXPECT_EQ(0, static_cast<PCIe_Buffer*>(allocated)->caller_memory);
  EXPECT_EQ(1, own->caller_memory);
  // Each buffer locks three regions, the image, the header and the descriptors, which makes 6 for
  // two buffers.
  EXPECT_EQ(6u, model_.locked_regions().size());
  // Two header pages, two descriptor pages and the three allocated pages.
  EXPECT_EQ(mapped + 7 * 4096u, MappedBytes());
  EXPECT_EQ(2u, StreamInfo<size_t>(3));
  void* memory = nullptr;
  void* user = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RevokeBuffer(cam_.ctx(), own, &memory, &user));
  // The revoke hands back the image address and the user pointer given at the announcement, so the
  // caller can free its own memory.
  EXPECT_EQ(m.data, memory);
  EXPECT_EQ(&m, user);
  // An index is a position in the announced list and not a lasting name: with the first buffer
  // gone, the second moves from 1 to 0.
  EXPECT_EQ(0u, static_cast<PCIe_Buffer*>(allocated)->common.index) << "renumbered";
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RevokeBuffer(cam_.ctx(), allocated, nullptr, nullptr));
  EXPECT_TRUE(model_.locked_regions().empty());
  EXPECT_EQ(mapped, MappedBytes()) << "only the test's own memory is left";
  EXPECT_TRUE(model_.faults().empty()) << model_.faults().front();
}

// The command word for register 41 holds the image count from bit 0, the slot from bit 14 and
// flags from bit 26. The buffer's first descriptor and size go to registers 38 to 40, and the slot
// table remembers which buffer went where, so that a completion can be traced back.
TEST_F(PcieStream, QueueCommandCarriesSlotImagesAndFlags) {
  std::vector<std::unique_ptr<Memory>> memory;
  std::vector<PCIe_Buffer*> buffers;
  for (int i = 0; i < 6; ++i) {
    memory.push_back(std::make_unique<Memory>(4096));
    buffers.push_back(Announce(*memory.back()));
  }
  for (int i = 0; i < 6; ++i) ASSERT_EQ(GC_ERR_SUCCESS, Queue(buffers[i]));
  const std::vector<uint32_t> words = cam_.board().WritesTo(0, 41);
  // At least six, because register 41 also takes the queue reset written when the stream was
  // opened.
  ASSERT_GE(words.size(), 6u);
  // 5 * 0x4000 is 0x14000; together with the count 1 and the flags 0x24000000 this gives
  // 0x24014001.
  EXPECT_EQ(0x24014001u, words.back()) << "slot 5, one image, bit 26 as announced";
  EXPECT_EQ(buffers[5]->first_descriptor_low, cam_.board().Get(0, 38));
  EXPECT_EQ(buffers[5]->first_descriptor_high, cam_.board().Get(0, 39));
  // The size is given in units of 8 bytes: 512 for one page.
  EXPECT_EQ(4096u / 8, cam_.board().Get(0, 40));
  for (uint32_t slot = 0; slot < 6; ++slot) {
    EXPECT_EQ(buffers[slot]->common.index, cam_.dev()->slot_buffer_ids[slot]);
  }
  EXPECT_EQ(6u, cam_.dev()->next_slot);

  // Concatenated images take effect for buffers announced afterwards.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().SetConcatenatedImagesCount(cam_.ctx(), 3));
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().SetConcatenatedImagesMode(cam_.ctx(), 1));
  Memory extra(4096);
  PCIe_Buffer* b = Announce(extra);
  EXPECT_EQ(3u, b->images_count);
  // The count is fixed at the announcement, so a buffer announced earlier keeps 1 after the
  // setting changes.
  EXPECT_EQ(1u, buffers[0]->images_count);
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));
  // The seventh buffer takes slot 6: 0x18000 plus the flags and the count 3 make 0x24018003.
  EXPECT_EQ(0x24000003u + 6u * 0x4000u, cam_.board().WritesTo(0, 41).back());
}

// Queueing records the buffer before it writes the command, so a failure has to take all of that
// back: the queue entry, the queued flag, the slot entry and the slot counter. Three failures are
// tried, a refused write, a command that does not end and a full pool, and then a normal queueing
// must work as if nothing had happened.
TEST_F(PcieStream, ARefusedQueueCommandLeavesNoTrace) {
  Memory ma(4096), mb(4096);
  PCIe_Buffer* a = Announce(ma);
  PCIe_Buffer* b = Announce(mb);
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(a));  // slot 0
  // A marker in the slot that b will use. It shows that the old entry is put back, not just
  // cleared.
  cam_.dev()->slot_buffer_ids[1] = 77;

  cam_.board().FailNext(0, 41, Board::Access::kWrite);
  EXPECT_EQ(GC_ERR_IO, Queue(b));
  EXPECT_FALSE(IsQueued(b));
  EXPECT_EQ(0, b->common.queued);
  // Buffer a stays queued: only the failed buffer is taken out.
  EXPECT_EQ(1, cam_.ctx()->device_ctx->input_queue.count);
  EXPECT_EQ(77u, cam_.dev()->slot_buffer_ids[1]) << "slot entry restored";
  EXPECT_EQ(1u, cam_.dev()->next_slot);

  {
    // The command that does not end is polled until a time limit, which the virtual clock makes
    // pass at once.
    fakehw::VirtualClock clock;
    cam_.board().OnRead(0, 41, [](Board&, uint32_t) { return 0x4u; });  // command never ends
    EXPECT_EQ(GC_ERR_TIMEOUT, Queue(b));
    EXPECT_FALSE(IsQueued(b));
    EXPECT_EQ(1u, cam_.dev()->next_slot);
    cam_.board().OnRead(0, 41, [](Board&, uint32_t) { return 0x1u; });  // pool full
    EXPECT_EQ(GC_ERR_ERROR, Queue(b));
    EXPECT_FALSE(IsQueued(b));
    cam_.board().OnRead(0, 41, [](Board&, uint32_t) { return 0u; });
  }
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));
  // Bits 14 to 25 hold the slot. A counter moved by a failed try would give 2 or more here.
  EXPECT_EQ(1u, (cam_.board().WritesTo(0, 41).back() >> 14) & 0xFFFu) << "the same slot again";
  EXPECT_EQ(b->common.index, cam_.dev()->slot_buffer_ids[1]);

  // A zeroed record is enough, because the buffer is looked up among the announced ones before it
  // is used.
  PCIe_Buffer bogus{};
  EXPECT_EQ(GC_ERR_INVALID_BUFFER, Queue(&bogus)) << "not announced";
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, Queue(nullptr));
}

// Fills the queue to just below the limit and to the limit: with 4095 entries one more fits, with
// 4096 it is refused and must not appear in the list.
TEST_F(PcieStream, TheInputQueueHoldsAtMost4096Buffers) {
  Memory ma(4096), mb(4096);
  PCIe_Buffer* filler = Announce(ma);
  PCIe_Buffer* b = Announce(mb);
  // Raises the model's own pool far above 4096 so that the back end's limit is the one that is
  // met.
  model_.camera(0)->pool_size = 1u << 20;
  DAL_BufferList& queue = cam_.ctx()->device_ctx->input_queue;
  for (const auto& c : {std::pair<int32_t, GC_ERROR>{4095, GC_ERR_SUCCESS},
                        {4096, GC_ERR_INVALID_BUFFER}}) {
    DAL_BufferList_Clear(&queue);
    // The same filler is appended thousands of times, since the list accepts duplicates and only
    // its count matters here.
    for (int32_t i = 0; i < c.first; ++i) ASSERT_TRUE(DAL_BufferList_Append(&queue, &filler->common));
    EXPECT_EQ(c.second, Queue(b)) << c.first << " queued";
    EXPECT_EQ(c.second == GC_ERR_SUCCESS, DAL_BufferList_Contains(&queue, &b->common));
  }
  // The list was filled behind the back end's back, so the test empties it and sets the flag back
  // itself. The buffers are then plain announced ones for the teardown.
  DAL_BufferList_Clear(&queue);
  b->common.queued = 0;
}

// With the check on, a buffer whose descriptors changed after the announcement is refused both for
// queueing and for revoking, since the camera would follow the damaged addresses.
TEST_F(PcieStream, ChecksumGuardsThePinnedLists) {
  // Switched on before the announcement, because that is where the checksum to compare against is
  // stored.
  cam_.ctx()->buffer_check_enabled = 1;
  Memory m(3 * 4096);
  PCIe_Buffer* b = Announce(m);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(PCIe_BufferChecksum(b), b->checksum);
  // Byte 40 lies in descriptor 2 of the four that three image pages and the header need, so the
  // damage hits a part in use. The same XOR applied again restores it.
  b->descriptor_memory[40] ^= 0x5A;  // a damaged descriptor
  EXPECT_EQ(GC_ERR_INVALID_BUFFER, Queue(b));
  EXPECT_EQ(GC_ERR_INVALID_BUFFER, cam_.h().RevokeBuffer(cam_.ctx(), b, nullptr, nullptr));
  b->descriptor_memory[40] ^= 0x5A;
  // The refusals left the buffer as it was: once the byte is repaired, it can be queued.
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));
}

TEST_F(PcieStream, AQueuedBufferIsRecordedBeforeTheCameraIsAsked) {
  // The camera may complete the buffer as soon as the command is written:
  // by then the input queue and the slot table must already name it, so the
  // waiting thread finds it. The camera completes it while the command runs.
  EVENT_HANDLE event = Register();
  Memory m(4096);
  PCIe_Buffer* b = Announce(m);
  bool completed = false;
  bool recorded = false;
  // Queueing polls register 41 after it has written the command, so this hook runs in the middle
  // of the call. It acts once, as soon as the model's queue shows that the command arrived.
  cam_.board().OnRead(0, 41, [&](Board&, uint32_t) {
    if (!completed && !model_.camera(0)->hw_queue.empty()) {
      completed = true;
      recorded = DAL_BufferList_Contains(&cam_.ctx()->device_ctx->input_queue, &b->common) &&
                 cam_.dev()->slot_buffer_ids[0] == b->common.index && b->common.queued == 1;
      // The completion is posted before QueueBuffer returns, which is the earliest a waiting
      // thread could see it.
      model_.StepDma(0);
    }
    return 0u;
  });
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));
  ASSERT_TRUE(completed);
  EXPECT_TRUE(recorded);
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  EXPECT_EQ(b, Take(event));
}

// One ppoll should serve a whole burst. The test swaps the driver table for a copy that counts
// ppoll calls and completes three buffers before the first wait.
TEST_F(PcieStream, PendingEventsAreDrainedWithoutPolling) {
  // Static, because a lambda used as a plain function pointer cannot capture anything. It is set
  // to 0 again below so that a repeated run of the test starts fresh.
  static int polls = 0;
  polls = 0;
  DAL_PCIe_Driver counting = *DAL_PCIe_GetDriver();
  static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*) = nullptr;
  // The real function is saved before its place in the copy is overwritten; otherwise the counter
  // would call itself.
  real = counting.ppoll;
  counting.ppoll = [](struct pollfd* fds, nfds_t n, const struct timespec* t, const sigset_t* s) {
    ++polls;
    return real(fds, n, t, s);
  };
  // Puts the previous table back even when an ASSERT leaves the test early. It is declared after
  // the copy and so destroyed before it, and the back end is not left pointing at a dead table.
  struct Restore {
    const DAL_PCIe_Driver* table;
    ~Restore() { DAL_PCIe_SetDriver(table); }
  } restore{DAL_PCIe_SetDriver(&counting)};

  EVENT_HANDLE event = Register();
  std::vector<std::unique_ptr<Memory>> memory;
  for (int i = 0; i < 3; ++i) {
    memory.push_back(std::make_unique<Memory>(4096));
    ASSERT_EQ(GC_ERR_SUCCESS, Queue(Announce(*memory.back())));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(model_.StepDma(0));
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  EXPECT_EQ(1, polls);
  // Two events are still waiting but the value is 1, so it says that there are more and not how
  // many.
  EXPECT_EQ(1, cam_.dev()->events_pending) << "3 were pending";
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  EXPECT_EQ(1, polls) << "the burst is drained without ppoll";
  EXPECT_EQ(0, cam_.dev()->events_pending);
  // With nothing marked as pending, the wait has to ask ppoll again, which raises the count to 2
  // and times out.
  EXPECT_EQ(GC_ERR_TIMEOUT, Wait(5));
  EXPECT_EQ(2, polls);
  EXPECT_EQ(3u, Fired(event));
}

// An event word holds the slot in its low bits, 0x1000 when it names a buffer, and the interrupt
// source from bit 26. The buffer is found through the slot table and not by its place in the
// queue. The test goes through the cases one after another on the same queue, so each step depends
// on what the ones before left behind.
TEST_F(PcieStream, EventsAreMatchedToBuffersBySlot) {
  EVENT_HANDLE event = Register();
  Memory ma(4096), mb(4096), mc(4096);
  PCIe_Buffer* a = Announce(ma);
  PCIe_Buffer* b = Announce(mb);
  PCIe_Buffer* c = Announce(mc);
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(a));  // slot 0
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));  // slot 1

  // The second in the queue completes first: taken, the head stays queued.
  model_.PostEvent(0, 1 | 0x1000);
  // Completion out of order is reported in the log but is not an error: the wait still succeeds
  // and posts the right buffer.
  std::string log = kvtest::LoggedAt(2, [&] { EXPECT_EQ(GC_ERR_SUCCESS, Wait()); });
  EXPECT_NE(std::string::npos, log.find("PCIe_WaitForEvent: Error: buffer id is 1 expected 0\n"));
  EXPECT_EQ(b, Take(event));
  EXPECT_FALSE(IsQueued(b));
  EXPECT_TRUE(IsQueued(a));

  // A lost frame with no buffer posts nothing and is no error.
  model_.PostBareEvent(0, 1);
  EXPECT_EQ(GC_ERR_SUCCESS, Wait());
  // A completion that names no buffer posts nothing either, and says so.
  model_.PostBareEvent(0, 0);
  EXPECT_EQ(GC_ERR_INVALID_BUFFER, Wait());
  // Still 1, from buffer b: neither of the two events without a buffer was posted.
  EXPECT_EQ(1u, Fired(event));
  EXPECT_EQ(nullptr, Take(event));

  // A slot whose buffer is not queued any more.
  model_.PostEvent(0, 1 | 0x1000);
  // Slot 1 still names b in the table, but b has left the input queue. The table alone is
  // therefore not enough to post a buffer.
  log = kvtest::LoggedAt(3, [&] { EXPECT_EQ(GC_ERR_INVALID_BUFFER, Wait()); });
  EXPECT_NE(std::string::npos,
            log.find("PCIe_WaitForEvent: Error: couldn't find buffer in input queue\n"));
  EXPECT_TRUE(IsQueued(a));

  // An unknown interrupt source: the buffer leaves the queue unposted.
  model_.PostEvent(0, 0 | 0x1000 | (2u << 26));
  EXPECT_EQ(GC_ERR_INVALID_ID, Wait());
  // The camera has given the buffer back, so it must not stay queued, even though the application
  // gets no event for it and has to queue it again.
  EXPECT_FALSE(IsQueued(a));
  model_.PostBareEvent(0, 3);
  EXPECT_EQ(GC_ERR_INVALID_ID, Wait());
  EXPECT_EQ(1u, Fired(event));

  // An event naming a buffer while none is queued.
  model_.PostEvent(0, 0x1000);
  log = kvtest::LoggedAt(3, [&] { EXPECT_EQ(GC_ERR_INVALID_BUFFER, Wait()); });
  EXPECT_NE(std::string::npos, log.find("PCIe_WaitForEvent: Error: input queue is empty\n"));

  // A lost frame with its buffer: posted as incomplete without data. The
  // queue is reset first (the faked events left the camera's queue full).
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().FlushQueue(cam_.ctx(), ACQ_QUEUE_ALL_DISCARD));
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(c));
  // The second argument makes the model report this frame as lost.
  ASSERT_TRUE(model_.StepDma(0, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  EXPECT_EQ(c, Take(event));
  // Info 7 marks the buffer as incomplete and info 4 says there is no new data, so the application
  // can tell it from a good image and still queue it again.
  EXPECT_EQ(1, Info<uint8_t>(c, 7));
  EXPECT_EQ(0, Info<uint8_t>(c, 4));
}

// The flag falls when Wait posts the buffer, not when the application takes the event. The buffer
// can therefore be queued again here although its event was not fetched.
TEST_F(PcieStream, IsQueuedFollowsTheBufferAtOnce) {
  Register();
  Memory m(4096);
  PCIe_Buffer* b = Announce(m);
  EXPECT_FALSE(IsQueued(b));
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));
  EXPECT_TRUE(IsQueued(b));
  ASSERT_TRUE(model_.StepDma(0));
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  EXPECT_FALSE(IsQueued(b));
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));
  EXPECT_TRUE(IsQueued(b));
}

// A removed camera has to be told apart from a quiet one: the answer is a driver failure and not a
// timeout, although a buffer is still queued.
TEST_F(PcieStream, AWaitAfterRemovalFailsWithoutReadingANotification) {
  Register();
  Memory m(4096);
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(Announce(m)));
  model_.Remove(0);  // the pipe hangs up: ppoll answers, the read finds 0 bytes
  EXPECT_EQ(KVGC_ERR_DRIVER_WAIT, Wait(1000));
}

// Part of the information comes from the announcement, such as address and size, and part from the
// header page that the camera fills along with the image. The header fields are set in the model
// before the transfer, because that is when they are written into the buffer.
TEST_F(PcieStream, BufferInformationComesFromTheImageHeader) {
  EVENT_HANDLE event = Register();
  Memory m(2 * 4096);
  PCIe_Buffer* b = Announce(m);
  model_.camera(0)->header.width = 640;
  model_.camera(0)->header.height = 480;
  model_.camera(0)->header.pixel_format = 0x01100003;
  ASSERT_EQ(GC_ERR_SUCCESS, Queue(b));
  ASSERT_TRUE(model_.StepDma(0));
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  ASSERT_EQ(b, Take(event));

  int32_t type = 0;
  EXPECT_EQ(m.data, Info<void*>(b, 0, &type));
  EXPECT_EQ(INFO_DATATYPE_PTR, type);
  // Three ids answer with the same size here, since the image fills the announced memory.
  for (uint32_t id : {1u, 9u, 27u}) EXPECT_EQ(m.size, Info<size_t>(b, id)) << id;
  EXPECT_EQ(1u, Info<uint64_t>(b, 16, &type));
  EXPECT_EQ(INFO_DATATYPE_UINT64, type);
  // The first frame's raw timestamp is 1000, and 1000 * 4 ns gives 4000.
  EXPECT_EQ((1u * 1000u) * 4u, Info<uint64_t>(b, 3)) << "timestamp in 4 ns units, times 4";
  EXPECT_EQ(640u, Info<size_t>(b, 10));
  EXPECT_EQ(480u, Info<size_t>(b, 11));
  EXPECT_EQ(480u, Info<size_t>(b, 22));
  EXPECT_EQ(0x01100003u, Info<uint64_t>(b, 20));
  EXPECT_EQ(1, Info<uint8_t>(b, 4));
  EXPECT_EQ(1, Info<uint8_t>(b, 17));
  EXPECT_EQ(0, Info<uint8_t>(b, 29));
  EXPECT_EQ(1u, Info<size_t>(b, 19));
  EXPECT_EQ(1u, Info<uint64_t>(b, 21));
  EXPECT_EQ(1, Info<int32_t>(b, 26));

  // Custom words at their header offsets.
  const struct {
    uint32_t id;
    size_t offset;
  } kWords[] = {{1001, 64}, {1002, 68}, {1006, 96}, {1030, 132},
                {1031, 136}, {1032, 140}, {1033, 144}, {1034, 148}};
  for (const auto& w : kWords) {
    // A different value for each id, so that two ids reading each other's offset would be noticed.
    const uint32_t value = 0x1000u + w.id;
    // Written straight into the header page after the transfer. The query reads the page at the
    // time of the call, so no new frame is needed.
    std::memcpy(b->header_page + w.offset, &value, 4);
    EXPECT_EQ(value, Info<uint32_t>(b, w.id, &type)) << w.id;
    EXPECT_EQ(INFO_DATATYPE_UINT32, type);
  }
  // Larger than a signed 32-bit number can hold, so a sign extension would show. The high 16 bits
  // lie apart from it at byte 62.
  const uint32_t low = 2500000000u;
  const uint16_t high = 3;
  std::memcpy(b->header_page + 52, &low, 4);
  std::memcpy(b->header_page + 62, &high, 2);
  // The two parts form a 48-bit count: (3 * 2^32 + 2500000000) / 250 is 15384901888 / 250, rounded
  // down to 61539607. Leaving out the high part would give 10000000.
  EXPECT_EQ(static_cast<uint32_t>(((3ull << 32) + 2500000000ull) / 250), Info<uint32_t>(b, 1003));
  EXPECT_EQ(0xFFFFu, Info<uint32_t>(b, 1005));
  EXPECT_FLOAT_EQ(19.38f, static_cast<float>(Info<double>(b, 1004)));

  GC_ERROR r = GC_ERR_SUCCESS;
  // The back end does not know 1035 itself but still reports success, with a value of 0. An id
  // such as 999, which nobody answers, is refused instead.
  EXPECT_EQ(0u, Info<size_t>(b, 1035, nullptr, &r)) << "passed to the default";
  EXPECT_EQ(GC_ERR_SUCCESS, r);
  Info<uint32_t>(b, 999, nullptr, &r);
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, r);
}

// These values depend on the sensor type and line type in the context as well as on the header.
// The header page is written by hand, so no frame has to be transferred.
TEST_F(PcieStream, LineStatesAndSensorTypeValues) {
  Memory m(4096);
  PCIe_Buffer* b = Announce(m);
  const uint8_t lines[6] = {0x20, 0x00, 0x01, 0x02, 0x40, 0x00};
  std::memcpy(b->header_page + 56, lines, sizeof(lines));
  cam_.ctx()->attributes.digital_lines_type = 5;
  // Line types 5 and 6 pack the bytes the same way, so both give the same word.
  EXPECT_EQ(0x8011002u, Info<uint32_t>(b, 1036));
  cam_.ctx()->attributes.digital_lines_type = 6;
  EXPECT_EQ(0x8011002u, Info<uint32_t>(b, 1036));
  cam_.ctx()->attributes.digital_lines_type = 3;
  // Type 3 joins two little-endian pairs: bytes 0 and 1 are 0x0020 and go to the upper half, bytes
  // 4 and 5 are 0x0040 and go to the lower, which gives 0x00200040.
  EXPECT_EQ(0x0020u * 65536u + 0x0040u, Info<uint32_t>(b, 1036));

  const uint32_t raw = 1234;
  std::memcpy(b->header_page + 80, &raw, 4);
  cam_.ctx()->buffer_info_value_b = 2;
  cam_.ctx()->buffer_info_value_a = 99;
  cam_.ctx()->attributes.sensor_type = 71;
  EXPECT_EQ(99u, Info<uint32_t>(b, 1057));
  // The raw word at byte 80 of the header, handed out unchanged.
  EXPECT_EQ(1234u, Info<uint32_t>(b, 1058));
  EXPECT_EQ(2u, Info<uint32_t>(b, 1059));
  cam_.ctx()->buffer_info_value_b = 1;
  EXPECT_EQ(0u, Info<uint32_t>(b, 1057)) << "value A only while B is above 1";
  // This sensor type has none of these values. They then read as 0 and still succeed, unlike 1045
  // below, which is refused.
  cam_.ctx()->attributes.sensor_type = 30;
  EXPECT_EQ(0u, Info<uint32_t>(b, 1058));
  EXPECT_EQ(0u, Info<uint32_t>(b, 1059));

  // 1045 only where the sensor type has it and register 79 offers it.
  GC_ERROR r = GC_ERR_SUCCESS;
  cam_.board().Set(0, 79, 0x8000);
  Info<double>(b, 1045, nullptr, &r);
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, r);
  cam_.ctx()->attributes.sensor_type = 12;
  // The same 1234 at byte 80, now answered in tenths as 123.4. Register 79 still has bit 15 set
  // from above, so only the sensor type made the difference.
  EXPECT_FLOAT_EQ(123.4f, static_cast<float>(Info<double>(b, 1045)));
  cam_.board().Set(0, 79, 0);
  Info<double>(b, 1045, nullptr, &r);
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, r);
}

// The answer is a third of the module's parameter, but no more than 100000. The warning appears
// when the parameter is what limits it.
TEST_F(PcieStream, DriverBufferLimitComesFromTheModuleParameter) {
  const std::string parameter = "module/kavri_cam_pcie/parameters/MAX_NUM_BUF";
  GC_ERROR r = GC_ERR_ERROR;
  EXPECT_EQ(1365u, StreamInfo<uint32_t>(1001, &r)) << "no parameter file";
  EXPECT_EQ(GC_ERR_SUCCESS, r);
  const struct {
    const char* text;
    uint32_t answer;
    // 3000 / 3 = 1000 is below the cap and warns. 999999 / 3 = 333333 is cut to 100000, and 300000
    // / 3 is exactly 100000, so neither of these warns. The last text has no line end, which must
    // not matter.
    bool warned;
  } kCases[] = {{"3000\n", 1000, true}, {"999999\n", 100000, false}, {"300000", 100000, false}};
  for (const auto& c : kCases) {
    // The file is rewritten between the queries and the answers follow, so the parameter is read
    // each time and not kept.
    model_.WriteSysFile(parameter, c.text);
    uint32_t answer = 0;
    const std::string log = kvtest::LoggedAt(2, [&] { answer = StreamInfo<uint32_t>(1001); });
    EXPECT_EQ(c.answer, answer) << c.text;
    // Compared in both directions: the warning must be there when expected and must be missing
    // otherwise.
    EXPECT_EQ(c.warned,
              log.find("PCIe_DataStreamGetInfo Warning: number of buffers count:100000 will be "
                       "limited by driver limit:" +
                       std::to_string(c.answer) + "\n") != std::string::npos)
        << c.text;
  }
}

// Each register gets a value of its own, so the answer shows which one a query used. Some ids read
// a register, others answer from the context or with a constant.
TEST_F(PcieStream, StreamInformationFromRegisters) {
  cam_.board().Set(0, 3, 11);
  cam_.board().Set(0, 18, 22);
  cam_.board().Set(0, 21, 0x2121);
  cam_.board().Set(0, 22, 5);
  EXPECT_EQ(11u, StreamInfo<uint64_t>(1)) << "register 3 with capability bit 1";
  // Drops the flag with value 2, which moves the same query from register 3 to register 18.
  cam_.ctx()->capabilities = 1;
  EXPECT_EQ(22u, StreamInfo<uint64_t>(1)) << "register 18 without it";
  EXPECT_EQ(5u, StreamInfo<uint64_t>(2));
  EXPECT_EQ(0u, StreamInfo<size_t>(3));
  EXPECT_EQ(0, StreamInfo<uint8_t>(8));
  EXPECT_EQ(0, StreamInfo<uint8_t>(9));
  EXPECT_EQ(4096u, StreamInfo<size_t>(13));
  EXPECT_EQ(0x2121u, StreamInfo<uint32_t>(1002));
  EXPECT_EQ(500u, StreamInfo<uint32_t>(1003));
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1004)) << "the model's engine is idle";
  // Bit 10 of register 0 is the engine's idle mark, the same bit the DMA reset waits for.
  cam_.board().OnRead(0, 0, [](Board&, uint32_t v) { return v & ~0x400u; });
  EXPECT_EQ(0u, StreamInfo<uint32_t>(1004));
  // Register 63 is used in two steps: a selector is written, then the value is read from the same
  // address. The hook answers 0x630 plus the selector, so 1006 must write 1 and gets 0x631.
  cam_.board().OnRead(0, 63, [](Board&, uint32_t selector) { return 0x630 + selector; });
  for (uint32_t id : {1005u, 1006u, 1007u}) {
    EXPECT_EQ(0x630 + (id - 1005), StreamInfo<uint32_t>(id)) << id;
  }
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), cam_.board().WritesTo(0, 63));
  GC_ERROR r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(2, [&] { StreamInfo<uint32_t>(1008, &r); });
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, r);
  EXPECT_NE(std::string::npos,
            log.find("PCIe_DataStreamGetInfo Warning: not implemented infoCmd:1008\n"));
  cam_.board().FailNext(0, 22, Board::Access::kRead);
  StreamInfo<uint64_t>(2, &r);
  EXPECT_EQ(GC_ERR_IO, r);
}

// An open is refused at five different steps in turn. After each, the stream must count as closed,
// because an open on a stream marked as open is ignored and the next try would then do nothing.
TEST_F(PcieStream, AnOpenWhoseInterruptsOrStreamingStartAreRefusedStaysClosedAndTheRetryStarts) {
  // The fixture has already opened the stream.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamClose(cam_.ctx()));
  // Cleared so that bit 4, checked at the end, can only come from the start that succeeds.
  cam_.board().Set(0, 23, 0x0);
  // Without the stream reset the initialisation writes neither register 0
  // nor 23: only the start does. Registers 34 and 1 are the interrupt set-up;
  // the read of register 11 gives the firmware's capabilities, without which
  // no buffer could be announced.
  cam_.ctx()->stream_reset_disabled = 1;
  const struct {
    uint32_t reg;
    Board::Access access;
  } refusals[] = {{34u, Board::Access::kWrite},
                  {1u, Board::Access::kWrite},
                  {11u, Board::Access::kRead},
                  {0u, Board::Access::kWrite},
                  {23u, Board::Access::kWrite}};
  for (const auto& refusal : refusals) {
    const uint32_t reg = refusal.reg;
    cam_.board().ClearLog();
    cam_.board().FailNext(0, reg, refusal.access);
    DS_HANDLE stream = nullptr;
    {
      KvLogQuietScope quiet;
      EXPECT_EQ(GC_ERR_IO, cam_.h().DevOpenDataStream(cam_.ctx(), "Stream0", &stream)) << reg;
    }
    EXPECT_EQ(0, cam_.ctx()->stream_open) << reg;
    EXPECT_EQ(nullptr, stream) << reg;
    const std::vector<uint32_t> interrupt = cam_.board().WritesTo(0, 34);
    // The list may be empty when the refused write was the one to register 34. If something was
    // written there, the last value must switch the interrupts off.
    if (!interrupt.empty()) EXPECT_EQ(0u, interrupt.back()) << reg << ": interrupts off again";
  }
  DS_HANDLE stream = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DevOpenDataStream(cam_.ctx(), "Stream0", &stream));
  // Bit 4 of register 23 starts the streaming, so this shows that the retry ran to its end.
  EXPECT_EQ(0x10u, cam_.board().Get(0, 23) & 0x10u);
  EXPECT_EQ(1, cam_.ctx()->stream_open);
}

// A second open and a second close succeed without touching the camera. Between them the test
// checks what a real close and a real reopen write.
TEST_F(PcieStream, OpenAndCloseAreIdempotent) {
  cam_.board().ClearLog();
  DS_HANDLE stream = nullptr;
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().DevOpenDataStream(cam_.ctx(), "Stream0", &stream));
  EXPECT_EQ(nullptr, stream) << "a second open is ignored";
  EXPECT_TRUE(cam_.board().write_log().empty());
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().DevOpenDataStream(cam_.ctx(), nullptr, &stream));

  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamClose(cam_.ctx()));
  EXPECT_EQ(0, cam_.ctx()->stream_open);
  EXPECT_EQ(std::vector<uint32_t>{1}, cam_.board().WritesTo(0, 46)) << "streaming stopped";
  EXPECT_EQ(0u, cam_.board().WritesTo(0, 34).back()) << "interrupts off";
  cam_.board().ClearLog();
  // Reads are counted as well as writes, so the second close must not send anything at all.
  const size_t requests = model_.RequestCount(pcie::kGetReg) + model_.RequestCount(pcie::kSetReg);
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamClose(cam_.ctx()));
  EXPECT_EQ(requests, model_.RequestCount(pcie::kGetReg) + model_.RequestCount(pcie::kSetReg));

  // Reopened: streaming starts with register 0 cleared and bit 4 of 23 set.
  cam_.board().Set(0, 23, 0x1);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DevOpenDataStream(cam_.ctx(), "Stream0", &stream));
  // The stream handle is the context itself.
  EXPECT_EQ(cam_.ctx(), stream);
  // The reset before the start also writes register 0, so it is the last write that counts.
  EXPECT_EQ(0u, cam_.board().WritesTo(0, 0).back());
  // The mask covers bits 0 and 4 together: from 0x1, the result must be 0x10.
  EXPECT_EQ(0x10u, cam_.board().Get(0, 23) & 0x11u) << "bit 0 cleared by the reset, bit 4 set";

  // With the stream reset disabled, close leaves the engine alone.
  cam_.ctx()->stream_reset_disabled = 1;
  cam_.board().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamClose(cam_.ctx()));
  EXPECT_TRUE(cam_.board().WritesTo(0, 46).empty());
}

// Register 34 mixes the interrupt switch 0x80 with the event bits 0x40 and 0x01. Arming writes
// 0xC0 and then 0x81, so the interrupts stay on through both steps.
TEST_F(PcieStream, EventArmingAndDisarming) {
  cam_.board().ClearLog();
  EVENT_HANDLE event = Register();
  // Interrupts are on (the model reports bit 18), so e = 0x80.
  EXPECT_EQ((std::vector<uint32_t>{0xC0, 0x81}), cam_.board().WritesTo(0, 34));
  EXPECT_EQ((std::vector<uint32_t>{1, 1}), cam_.board().WritesTo(0, 33));
  // Only the new-buffer event, id 1, can be armed here.
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, PCIe_RegisterEvent(cam_.ctx(), 2));
  (void)event;
  cam_.board().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().UnRegisterEvent(cam_.ctx(), 1));
  EXPECT_EQ((std::vector<uint32_t>{0x40, 0x80}), cam_.board().WritesTo(0, 34))
      << "the event queue flushed once unregistered";
}

// Arming takes writes to registers 34 and 33, and either may be refused. The registration must
// then fail as a whole.
TEST_F(PcieStream, ARefusedArmingWriteFailsTheRegistrationAndTheRetryArms) {
  for (const uint32_t reg : {34u, 33u}) {
    cam_.board().FailNext(0, reg, Board::Access::kWrite);
    EVENT_HANDLE event = nullptr;
    {
      KvLogQuietScope quiet;
      EXPECT_EQ(GC_ERR_IO, cam_.h().RegisterEvent(cam_.ctx(), 1, &event)) << reg;
    }
    // If the event stayed registered, the application would hold an event that the camera does not
    // serve.
    EXPECT_EQ(0, cam_.ctx()->device_ctx->kvEventNewBuffer.IsRegistered) << reg;
    cam_.board().ClearLog();
    event = Register();
    EXPECT_EQ((std::vector<uint32_t>{0xC0, 0x81}), cam_.board().WritesTo(0, 34)) << reg;
    // Back to the unregistered state, so the second round starts like the first.
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().UnRegisterEvent(cam_.ctx(), 1));
  }
}

// Checks the limits of each setting and what a refused value leaves behind.
TEST_F(PcieStream, TransportSettings) {
  DAL_Context* ctx = cam_.ctx();
  const struct {
    int32_t target;
    GC_ERROR result;
    // Targets 1 and 3 turn the GPU transfer on, 0 and 2 turn it off. The refused 4 leaves the 0
    // set by the entry before it.
    uint8_t gpu;
  } kTargets[] = {{1, GC_ERR_SUCCESS, 1}, {0, GC_ERR_SUCCESS, 0}, {3, GC_ERR_SUCCESS, 1},
                  {2, GC_ERR_SUCCESS, 0}, {4, GC_ERR_INVALID_PARAMETER, 0}};
  for (const auto& t : kTargets) {
    EXPECT_EQ(t.result, cam_.h().SetTransportDataTarget(ctx, t.target)) << t.target;
    EXPECT_EQ(t.gpu, ctx->transport_to_gpu) << t.target;
  }
  int32_t v = 0;
  // 500 is the one value that can be set. The neighbours 499 and 501 are refused, and the getter,
  // its minimum and its maximum all report 500.
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().SetAcquisitionTransportBufferCommit_Settable(ctx, 500));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, cam_.h().SetAcquisitionTransportBufferCommit_Settable(ctx, 501));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, cam_.h().SetAcquisitionTransportBufferCommit(ctx, 499));
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().SetAcquisitionTransportBufferCommit(ctx, 500));
  for (auto get : {cam_.h().GetAcquisitionTransportBufferCommit,
                   cam_.h().GetAcquisitionTransportBufferCommit_Min,
                   cam_.h().GetAcquisitionTransportBufferCommit_Max}) {
    // Set back so that a getter which writes nothing cannot pass on the value of the one before.
    v = 0;
    EXPECT_EQ(GC_ERR_SUCCESS, get(ctx, &v));
    EXPECT_EQ(500, v);
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().GetAcquisitionTransportBufferCommit(ctx, nullptr));

  for (int32_t count : {0, 1, 16382, 16383}) {
    // The count shares the queue command with the slot, which starts at bit 14, so it has to fit
    // into the 14 bits below. 16382 is the highest value accepted.
    const bool ok = count >= 1 && count <= 16382;
    EXPECT_EQ(ok ? GC_ERR_SUCCESS : GC_ERR_INVALID_VALUE,
              cam_.h().SetConcatenatedImagesCount(ctx, count)) << count;
  }
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().GetConcatenatedImagesCount(ctx, &v));
  EXPECT_EQ(16382, v) << "the refused value left the last accepted one";
  cam_.h().GetConcatenatedImagesCount_Max(ctx, &v);
  EXPECT_EQ(16382, v);
  cam_.h().GetConcatenatedImagesCount_Min(ctx, &v);
  EXPECT_EQ(1, v);
  cam_.h().SetConcatenatedImagesMode(ctx, 7);
  cam_.h().GetConcatenatedImagesMode(ctx, &v);
  // The mode is kept as on or off: 7 reads back as 1.
  EXPECT_EQ(1, v);
  cam_.h().SetActualImageSize(ctx, 1000);
  cam_.h().SetActualHeaderSize(ctx, 24);
  cam_.h().GetConcatenatedImagesTransportImgOffset(ctx, &v);
  // The next image starts after the header and the image before it: 1000 + 24 = 1024.
  EXPECT_EQ(1024, v);

  const struct {
    uint32_t id;
    // Pointers to members let one loop check that each id reaches its own field. The values differ
    // by id, for example 1041.5 for 1041, so a mix-up of two fields would show.
    double DAL_Context::*member;
  } kValues[] = {{1004, &DAL_Context::gain_ratio}, {1041, &DAL_Context::lg_black},
                 {1042, &DAL_Context::hg_black},   {1043, &DAL_Context::hg_range},
                 {1044, &DAL_Context::lg_range}};
  for (const auto& value : kValues) {
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().SetBufferInfoContextValue(ctx, value.id, value.id + 0.5));
    EXPECT_DOUBLE_EQ(value.id + 0.5, ctx->*(value.member));
  }
  // 1045 can be queried for some sensors but has no context value to set.
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, cam_.h().SetBufferInfoContextValue(ctx, 1045, 1.0));
}

}  // namespace
