// Frame streaming of the generic USB back end, its operations called
// directly on a camera of the kit's USB model: the payload layout, the
// commit limits and modes, transfer memory and the kernel-release rule,
// queueing, frame assembly, faults in the stream, restart and release.
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_USB.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

// Drives the generic USB back end through its handler table, with the kit's model standing in for
// camera, bus and event thread. A buffer is announced, which fixes how its frame is cut into
// sub-transfers, then queued, which submits as many of them as the commit limits permit. The
// model's source fills those transfers, WaitForEvent reports the finished frame, and the test pops
// it from the output queue before queueing it again. The committed counters, the resume buffer and
// each buffer's cursors are the shared state most checks look at. Completions need the model's
// event thread, so tests that stream or cancel start it first.
constexpr uint32_t kMiB = 1048576;

// Memory the test hands to AnnounceBuffer (never touched by the back end
// beyond the payload transfers).
struct Memory {
  // The bytes are left uninitialised, so pattern checks have to rest on what the transfers wrote.
  explicit Memory(size_t n) : bytes(new uint8_t[n]), size(n) {}
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

// Works for handles from AnnounceBuffer and for the DAL_COMMON_Buffer pointers popped from the
// output queue alike, which requires `common` to stay the first member of ACQ_BUFFER_USB.
ACQ_BUFFER_USB* Usb(BUFFER_HANDLE b) { return static_cast<ACQ_BUFFER_USB*>(b); }

// Fixture with one camera per test. Tests about limits or queueing call SetLayout and Announce
// directly; tests about frames call Streaming first, which also starts the event thread.
class UsbStream : public ::testing::Test {
 protected:
  // Allocates a block of exactly `size` bytes and announces it, checking the result against
  // `expect`. A refused call leaves the handle null, which callers can test for.
  BUFFER_HANDLE Announce(size_t size, GC_ERROR expect = GC_ERR_SUCCESS) {
    // Each block is held by pointer, so growing the vector leaves the addresses already given to
    // the back end unchanged. Blocks stay until the fixture ends, even after their buffer is
    // refused or revoked.
    memory_.push_back(std::make_unique<Memory>(size));
    BUFFER_HANDLE b = nullptr;
    EXPECT_EQ(expect, cam_.h().AnnounceBuffer(cam_.ctx(), memory_.back()->bytes.get(), size,
                                              nullptr, &b));
    return b;
  }
  // The next frame through WaitForEvent and the common event queue.
  GC_ERROR Wait(uint32_t timeout_ms = 1000) { return cam_.h().WaitForEvent(cam_.ctx(), timeout_ms); }
  // T has to be the exact type of the item, since its size is passed as the room available. A
  // failed query is recorded as a test failure with the id, and the zero-initialised value is
  // returned unless the call wrote to it.
  template <typename T>
  T Info(BUFFER_HANDLE b, uint32_t id) {
    T value{};
    int32_t type = 0;
    size_t size = sizeof(T);
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().GetBufferInfo(cam_.ctx(), b, id, &type, &value, &size)) << id;
    return value;
  }
  // The same contract as Info, for items of the stream instead of one buffer.
  template <typename T>
  T StreamInfo(uint32_t id) {
    T value{};
    int32_t type = 0;
    size_t size = sizeof(T);
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamGetInfo(cam_.ctx(), id, &type, &value, &size))
        << id;
    return value;
  }
  // Streaming set up the way a family Initialize leaves it.
  void Streaming(uint32_t payload, uint32_t transfer) {
    // The layout has to be known before USB_Initialize and the stream start. Buffers are announced
    // by the caller afterwards, so they are cut by this layout.
    cam_.SetLayout(payload, transfer);
    ASSERT_EQ(GC_ERR_SUCCESS, USB_Initialize(cam_.ctx()));
    DS_HANDLE stream = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DevOpenDataStream(cam_.ctx(), "Stream0", &stream));
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RegisterEvent(cam_.ctx(), 1, &event));
    cam_.StartEvents();
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamStartAcquisition(cam_.ctx(), 0, 0));
  }
  // Wait reports a frame but hands over no buffer; the buffer stays on the output queue until it
  // is taken here. Returns null when nothing was delivered, which lets a test assert on a missing
  // frame.
  BUFFER_HANDLE TakeOutput() {
    return cam_.ctx()->device_ctx->output_queue.head == nullptr
               ? nullptr
               : PopOutput();
  }
  // Unlinks the oldest delivered buffer under the device lock that guards the queues. Once popped
  // it belongs to the test, which may queue it again.
  BUFFER_HANDLE PopOutput() {
    DAL_COMMON_Device* dev = cam_.ctx()->device_ctx;
    DAL_COMMON_Device_Lock(dev);
    DAL_COMMON_Buffer* b = DAL_BufferList_PopFront(&dev->output_queue);
    DAL_COMMON_Device_Unlock(dev);
    return b;
  }
  // Counts the bytes that differ from the source's pattern for this block id. The pattern depends
  // on the id as well as the offset, so data left from an earlier frame in a reused buffer shows
  // up as errors. Pass the payload length, not the buffer size: bytes past the payload are not
  // part of the pattern.
  size_t PatternErrors(BUFFER_HANDLE b, uint64_t block_id, size_t bytes) {
    const auto* data = static_cast<const uint8_t*>(Usb(b)->common.memory);
    size_t wrong = 0;
    for (size_t k = 0; k < bytes; ++k) {
      wrong += data[k] != fakehw::UsbFrameSource::PatternByte(block_id, k);
    }
    return wrong;
  }

  // Before the camera: the camera's close releases transfers into it.
  std::vector<std::unique_ptr<Memory>> memory_;
  usbtest::UsbTestCamera cam_;
};

// ---- layout ----

struct LayoutCase {
  // Bytes of image data in a frame, before any rounding.
  uint32_t payload;
  // Largest single payload transfer. With 0, as in the last case, the whole payload goes into the
  // final transfer.
  uint32_t transfer;
  // The payload rounded up to a multiple of 1024, and so the smallest buffer accepted: 1000
  // becomes 1024, and 2500000 becomes 2442 * 1024 = 2500608.
  uint64_t required;
  // Number of full-size payload transfers, the required size divided by the transfer size and
  // rounded down.
  uint32_t count;
  // What remains after the full-size transfers: 2500608 - 2 * 1048576 = 403456. It is 0 when the
  // division is exact, and then no final transfer exists.
  uint32_t final1;
  // Leader, full-size transfers, the final one if there is a remainder, and trailer: 1 + 2 + 1 + 1
  // = 5 for the 2500000-byte payload.
  uint32_t subs;
  // The required size plus 1024 bytes each for leader and trailer, so 2500608 + 2048 = 2502656.
  // The data commit limit is counted in these bytes, not in payload bytes.
  uint32_t total;
};

// Each case gets a fresh camera, since the layout is stored in the context as well as in the
// buffer. The cases cover a payload below one transfer, exact multiples, a remainder, and a
// transfer size of zero.
TEST(UsbLayout, PayloadLayoutCutsTheFrame) {
  for (const LayoutCase& c : {LayoutCase{1000, kMiB, 1024, 0, 1024, 3, 3072},
                              LayoutCase{3 * kMiB, kMiB, 3 * kMiB, 3, 0, 5, 3147776},
                              LayoutCase{2500000, kMiB, 2500608, 2, 403456, 5, 2502656},
                              LayoutCase{5 * kMiB, kMiB, 5 * kMiB, 5, 0, 7, 5244928},
                              LayoutCase{4096, 0, 4096, 0, 4096, 3, 6144}}) {
    usbtest::UsbTestCamera cam;
    cam.SetLayout(c.payload, c.transfer);
    Memory m(c.required);
    BUFFER_HANDLE b = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS,
              cam.h().AnnounceBuffer(cam.ctx(), m.bytes.get(), m.size, nullptr, &b)) << c.payload;
    EXPECT_EQ(c.required, cam.ctx()->required_payload_size) << c.payload;
    EXPECT_EQ(c.count, cam.ctx()->payload_transfer_count) << c.payload;
    EXPECT_EQ(c.final1, cam.ctx()->payload_ftransfer1_size) << c.payload;
    EXPECT_EQ(0u, cam.ctx()->payload_ftransfer2_size);
    auto* u = Usb(b);
    ASSERT_EQ(c.subs, u->sub_transfer_count) << c.payload;
    EXPECT_EQ(c.total, u->total_transfer_bytes) << c.payload;
    // Leader and trailer in the back end's areas, the payload in place.
    EXPECT_EQ(USB_ST_LEADER, u->sub_transfers[0].kind);
    // Leader and trailer go to separate areas so that the caller's memory holds image data from
    // its first byte.
    EXPECT_EQ(u->leader, u->sub_transfers[0].data);
    EXPECT_EQ(USB_ST_TRAILER, u->sub_transfers[c.subs - 1].kind);
    EXPECT_EQ(u->trailer, u->sub_transfers[c.subs - 1].data);
    // The pieces lie back to back in the announced memory, so a frame is assembled by the
    // transfers themselves and needs no copy afterwards.
    for (uint32_t j = 0; j < c.count; ++j) {
      EXPECT_EQ(m.bytes.get() + static_cast<size_t>(j) * c.transfer, u->sub_transfers[1 + j].data);
    }
    // The remainder starts where the last full-size piece ends. With no full-size pieces, as for
    // 1000 bytes, that is offset 0.
    if (c.final1 != 0) {
      EXPECT_EQ(USB_ST_FINAL1, u->sub_transfers[1 + c.count].kind);
      EXPECT_EQ(m.bytes.get() + static_cast<size_t>(c.count) * c.transfer,
                u->sub_transfers[1 + c.count].data);
    }
  }
}

// The limit is the rounded size, not the payload: 1023 bytes would hold the 1000-byte payload, yet
// it is refused because the final transfer may write 1024. The refused buffer must not appear in
// the announced list.
TEST_F(UsbStream, BufferSmallerThanThePayloadIsRefused) {
  cam_.SetLayout(1000, kMiB);
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(nullptr, Announce(1023, GC_ERR_BUFFER_TOO_SMALL));
  });
  EXPECT_NE(std::string::npos, log.find("USB_AnnounceBuffer: Error: Buffer size is too small"));
  EXPECT_EQ(0, cam_.ctx()->device_ctx->announced.count);
  EXPECT_NE(nullptr, Announce(1024));
  EXPECT_EQ(1, cam_.ctx()->device_ctx->announced.count);
}

// ---- commit limits ----

TEST_F(UsbStream, BufferCommitRangeFollowsTheFrame) {
  cam_.SetLayout(3 * kMiB, kMiB);  // 5 sub-transfers a frame
  // The lower bound is one whole frame, so a buffer has to be announced before the range is asked
  // for.
  Announce(3 * kMiB);
  int32_t v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportBufferCommit_Min(cam_.ctx(), &v));
  EXPECT_EQ(5, v);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportBufferCommit_Max(cam_.ctx(), &v));
  EXPECT_EQ(2048, v);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportBufferCommit(cam_.ctx(), &v));
  EXPECT_EQ(500, v);
  // Values just outside the range on both sides, 4 and 2049, together with two that are far out.
  // One frame needs 5 sub-transfers, so a limit of 4 could never hold a complete frame.
  for (int32_t refused : {3000, 4, 2049, 0}) {
    EXPECT_EQ(GC_ERR_INVALID_VALUE,
              cam_.h().SetAcquisitionTransportBufferCommit(cam_.ctx(), refused)) << refused;
  }
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportBufferCommit(cam_.ctx(), &v));
  EXPECT_EQ(500, v) << "a refused value changes nothing";
  // The lower bound itself is allowed. This call checks a value without storing it.
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().SetAcquisitionTransportBufferCommit_Settable(cam_.ctx(), 5));
  // A large value inside the range is still stored: the warning is advice and the call succeeds.
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().SetAcquisitionTransportBufferCommit(cam_.ctx(), 2048));
  });
  EXPECT_NE(std::string::npos, log.find("Committed too many buffers to driver"));
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportBufferCommit(cam_.ctx(), &v));
  EXPECT_EQ(2048, v);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            cam_.h().GetAcquisitionTransportBufferCommit(cam_.ctx(), nullptr));
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1003)) << "announced-count snapshot";
}

// The data limit has its own check and user value: the check sets nothing,
// and a new buffer limit neither resets the user's data limit nor takes it.
TEST_F(UsbStream, DataLimitIsKeptApartFromTheBufferLimit) {
  // This layout gives 5 sub-transfers and 3147776 bytes per frame, the lower bounds of the two
  // limits.
  cam_.SetLayout(3 * kMiB, kMiB);
  Announce(3 * kMiB);
  DAL_Handlers& h = cam_.h();
  DAL_Context* ctx = cam_.ctx();
  int32_t min = 0;
  int32_t max = 0;
  int32_t v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetAcquisitionTransportDataCommit_Min(ctx, &min));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetAcquisitionTransportDataCommit_Max(ctx, &max));

  // The bounds are taken from the getters, so these stay the nearest refused values if the layout
  // above is changed. The check and the setter have to agree on each of them.
  for (int32_t refused : {min - 1, max + 1, 0}) {
    EXPECT_EQ(GC_ERR_INVALID_VALUE, h.SetAcquisitionTransportDataCommit_Settable(ctx, refused))
        << refused;
    EXPECT_EQ(GC_ERR_INVALID_VALUE, h.SetAcquisitionTransportDataCommit(ctx, refused)) << refused;
  }
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetAcquisitionTransportDataCommit(ctx, &v));
  EXPECT_EQ(USB_DATA_COMMIT_DEFAULT, v) << "a refused value changes nothing";
  // The upper bound differs from the default, so a check that stored its argument would show in
  // the next read.
  EXPECT_EQ(GC_ERR_SUCCESS, h.SetAcquisitionTransportDataCommit_Settable(ctx, max));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetAcquisitionTransportDataCommit(ctx, &v));
  EXPECT_EQ(USB_DATA_COMMIT_DEFAULT, v) << "the check sets nothing";

  // The lowest accepted value is stored as it is. It differs from the default too, which makes it
  // possible to see below whether it survives.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetAcquisitionTransportDataCommit(ctx, min));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetAcquisitionTransportDataCommit(ctx, &v));
  EXPECT_EQ(min, v);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetAcquisitionTransportBufferCommit(ctx, &v));
  EXPECT_EQ(USB_BUFFER_COMMIT_DEFAULT, v) << "the buffer limit is not the data limit";

  // 6 is just above the 5 sub-transfers of a frame, so it is accepted. Nothing may be converted
  // from one limit to the other: one counts transfers, the other bytes.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetAcquisitionTransportBufferCommit(ctx, 6));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetAcquisitionTransportDataCommit(ctx, &v));
  EXPECT_EQ(min, v) << "the user's data limit survives a new buffer limit";
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetAcquisitionTransportBufferCommit(ctx, &v));
  EXPECT_EQ(6, v);

  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, h.GetAcquisitionTransportDataCommit(ctx, nullptr));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, h.GetAcquisitionTransportDataCommit_Min(ctx, nullptr));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, h.GetAcquisitionTransportDataCommit_Max(ctx, nullptr));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, h.SetAcquisitionTransportDataCommit(nullptr, min));
}

// The bounds in bytes: one frame with leader and trailer, 3 * 1048576 + 2048 = 3147776, up to 128
// MiB, with a default of 46 MiB. One byte below the lower bound is refused.
TEST_F(UsbStream, DataCommitRangeAndItsClamp) {
  cam_.SetLayout(3 * kMiB, kMiB);
  Announce(3 * kMiB);
  int32_t v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportDataCommit(cam_.ctx(), &v));
  EXPECT_EQ(48234496, v);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportDataCommit_Min(cam_.ctx(), &v));
  EXPECT_EQ(3147776, v);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportDataCommit_Max(cam_.ctx(), &v));
  EXPECT_EQ(134217728, v);
  EXPECT_EQ(GC_ERR_INVALID_VALUE, cam_.h().SetAcquisitionTransportDataCommit(cam_.ctx(), 3147775));
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().SetAcquisitionTransportDataCommit(cam_.ctx(), 4 * kMiB));
  // A larger frame announced later raises the floor: the user's limit is
  // clamped up to one frame.
  cam_.SetLayout(5 * kMiB, kMiB);
  // The user's 4 MiB (4194304) was valid for the smaller frame but is below the new one, 5 *
  // 1048576 + 2048 = 5244928. Unclamped, the limit could not cover even a single frame.
  Announce(5 * kMiB);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetAcquisitionTransportDataCommit(cam_.ctx(), &v));
  EXPECT_EQ(5244928, v);
}

// The transfers submitted when three buffers are queued, by frame size at
// the default data limit of 46 MiB.
TEST(UsbCommitMode, WholeFramesWhileMoreThanTwoFitElsePieceByPiece) {
  {
    // Declared before the camera so that it is destroyed after it: transfers still in flight at
    // the end of the block point into this memory.
    std::vector<std::unique_ptr<Memory>> mem;
    usbtest::UsbTestCamera cam;  // 5 MiB frames: nine fit, whole frames
    cam.SetLayout(5 * kMiB, kMiB);
    std::vector<BUFFER_HANDLE> bufs;
    for (int i = 0; i < 10; ++i) {
      mem.push_back(std::make_unique<Memory>(5 * kMiB));
      BUFFER_HANDLE b = nullptr;
      ASSERT_EQ(GC_ERR_SUCCESS,
                cam.h().AnnounceBuffer(cam.ctx(), mem.back()->bytes.get(), 5 * kMiB, nullptr, &b));
      bufs.push_back(b);
      ASSERT_EQ(GC_ERR_SUCCESS, cam.h().QueueBuffer(cam.ctx(), b));
    }
    // Nine frames take 9 * 5244928 = 47204352 bytes and a tenth would make 52449280, above the
    // limit of 48234496. Each frame is 7 sub-transfers: leader, five payload pieces and trailer.
    EXPECT_EQ(9u * 7u, cam.bus().pending_on(cam.device(), 0x81));
    EXPECT_EQ(9u * 5244928u, cam.ctx()->committed_bytes);
    EXPECT_EQ(0u, Usb(bufs[9])->commit_cursor) << "the tenth frame waits whole";
    // The resume buffer marks where submission goes on once completions free some of the limit.
    EXPECT_EQ(bufs[9], cam.ctx()->resume_buffer);
  }
  {
    std::vector<std::unique_ptr<Memory>> mem;
    usbtest::UsbTestCamera cam;  // 30 MiB frames: one fits, piece by piece
    cam.SetLayout(30 * kMiB, kMiB);
    std::vector<BUFFER_HANDLE> bufs;
    for (int i = 0; i < 2; ++i) {
      mem.push_back(std::make_unique<Memory>(30 * kMiB));
      BUFFER_HANDLE b = nullptr;
      ASSERT_EQ(GC_ERR_SUCCESS,
                cam.h().AnnounceBuffer(cam.ctx(), mem.back()->bytes.get(), 30 * kMiB, nullptr, &b));
      bufs.push_back(b);
      ASSERT_EQ(GC_ERR_SUCCESS, cam.h().QueueBuffer(cam.ctx(), b));
    }
    // The first frame whole (32 pieces), then the second's leader and as
    // many payload pieces as stay within 48,234,496 bytes.
    EXPECT_EQ(32u, Usb(bufs[0])->commit_cursor);
    // The first frame takes 31459328 bytes, which leaves 16775168. After the 1024-byte leader, 15
    // pieces of 1 MiB fit; a sixteenth would need 16777216.
    EXPECT_EQ(1u + 15u, Usb(bufs[1])->commit_cursor);
    EXPECT_EQ(48u, cam.bus().pending_on(cam.device(), 0x81));
    EXPECT_LE(cam.ctx()->committed_bytes, 48234496u);
    EXPECT_EQ(bufs[1], cam.ctx()->resume_buffer);
  }
}

// ---- transfer memory ----

TEST(UsbKernelRelease, PartByPartTest) {
  // The rule is not a plain ordering of versions: 4.4.140 and 3.2.140 are allowed although they
  // sort below the refused 4.9.139. 4.10.0 against 4.9 shows that the parts are compared as
  // numbers, not as text or as a decimal fraction.
  struct Case {
    const char* release;
    bool allowed;
  };
  for (const Case& c : {Case{"5.4.0-generic", true}, Case{"4.9.139", false},
                        Case{"4.4.140", true}, Case{"4.10.0", true}, Case{"3.2.140", true},
                        Case{"4.9.138-tegra", false}, Case{"4.9", false}, Case{"", false},
                        Case{"6.1.0-13-amd64", true}}) {
    EXPECT_EQ(c.allowed, USB_KernelAllowsZeroCopy(c.release)) << c.release;
  }
  // Also tries the release string of the machine running the test, whose form the table cannot
  // foresee. The expectation holds for major versions from 5 on; older hosts are skipped, since
  // there the answer depends on the other parts.
  struct utsname name;
  ASSERT_EQ(0, uname(&name));
  const long major = std::strtol(name.release, nullptr, 10);
  if (major <= 4) GTEST_SKIP() << "host kernel " << name.release << " is older than the rule's test";
  EXPECT_TRUE(USB_KernelAllowsZeroCopy(name.release)) << name.release;
}

bool Release5(char* out, size_t n) {
  std::snprintf(out, n, "5.4.0-generic");
  return true;
}
// A release on which device memory is refused.
bool Release49(char* out, size_t n) {
  std::snprintf(out, n, "4.9.139");
  return true;
}
// Reports that the release could not be read and leaves the output untouched. The allocator has to
// treat this like a refused release.
bool ReleaseUnreadable(char*, size_t) { return false; }

// Allocates once with an allowed release and then with a refused and an unreadable one. The last
// two must still return memory, only of the ordinary kind, so a caller sees the difference through
// the flag and not as a failure.
TEST_F(UsbStream, MemAllocUsesDeviceMemoryOnlyWhereTheKernelAllows) {
  // The source is shared by the whole process, so the previous one is saved here and put back at
  // the end for the tests that follow.
  const USB_KernelReleaseFn saved = USB_SetKernelReleaseSource(Release5);
  // Neither 0 nor 1, so the check below proves that the call wrote the flag.
  uint8_t zero_copy = 9;
  void* a = USB_MemAlloc(cam_.ctx(), 8192, &zero_copy);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1, zero_copy);
  EXPECT_EQ(1, cam_.record().zero_copy_state);
  EXPECT_EQ(1, cam_.bus().counts().dev_mem_blocks);
  // The free call needs the flag that came with the allocation, because device memory and ordinary
  // memory are released in different ways.
  USB_MemFree(cam_.ctx(), a, 8192, zero_copy);
  EXPECT_EQ(0, cam_.bus().counts().dev_mem_blocks);

  for (USB_KernelReleaseFn source : {Release49, ReleaseUnreadable}) {
    USB_SetKernelReleaseSource(source);
    // The record still holds 1 from the first allocation, or -1 on the second pass. Clearing it
    // makes sure that the -1 expected below comes from this call.
    cam_.record().zero_copy_state = 0;
    std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      a = USB_MemAlloc(cam_.ctx(), 8192, &zero_copy);
    });
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, zero_copy);
    // The ordinary memory starts on a page boundary.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 4096);
    EXPECT_EQ(-1, cam_.record().zero_copy_state);
    EXPECT_NE(std::string::npos, log.find("USB_MemAlloc: zerocopy not functional"));
    EXPECT_EQ(0, cam_.bus().counts().dev_mem_blocks);
    USB_MemFree(cam_.ctx(), a, 8192, zero_copy);
  }
  USB_SetKernelReleaseSource(saved);
}

// Here the back end allocates the memory itself, so user_memory is 0 and the revoke has to free
// the block. The count of device memory blocks in the model shows whether anything is left behind.
TEST_F(UsbStream, AllocAndAnnounceOwnsAndFreesItsMemory) {
  const USB_KernelReleaseFn saved = USB_SetKernelReleaseSource(Release5);
  cam_.SetLayout(4096, 4096);
  BUFFER_HANDLE b = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().AllocAndAnnounceBuffer(cam_.ctx(), 4096, nullptr, &b));
  EXPECT_EQ(0, Usb(b)->user_memory);
  EXPECT_EQ(1, Usb(b)->zero_copy);
  EXPECT_EQ(1, cam_.bus().counts().dev_mem_blocks);
  // Too small for the layout: refused and nothing kept.
  cam_.SetLayout(8192, 4096);
  BUFFER_HANDLE small = nullptr;
  // The layout now needs 8192 bytes. The count staying at 1, the first buffer's block, shows that
  // no block is kept for the refused one. The code differs from AnnounceBuffer, which answers
  // GC_ERR_BUFFER_TOO_SMALL.
  EXPECT_EQ(GC_ERR_INVALID_VALUE,
            cam_.h().AllocAndAnnounceBuffer(cam_.ctx(), 4096, nullptr, &small));
  EXPECT_EQ(1, cam_.bus().counts().dev_mem_blocks);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RevokeBuffer(cam_.ctx(), b, nullptr, nullptr));
  EXPECT_EQ(0, cam_.bus().counts().dev_mem_blocks);
  USB_SetKernelReleaseSource(saved);
}

// ---- queueing ----

TEST_F(UsbStream, QueueRefusesUnknownAndTwiceQueuedBuffers) {
  cam_.SetLayout(4096, 4096);
  BUFFER_HANDLE b = Announce(4096);
  // A valid structure that was never announced; the refusal has to come from looking it up in the
  // announced list.
  ACQ_BUFFER_USB stranger{};
  EXPECT_EQ(GC_ERR_INVALID_BUFFER, cam_.h().QueueBuffer(cam_.ctx(), &stranger));
  // Stale totals must not count against the limits of a new stream. Had they been added to, the
  // count would read 77 + 3 = 80.
  cam_.ctx()->committed_bytes = 12345;  // left from an earlier stream
  cam_.ctx()->committed_count = 77;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
  EXPECT_EQ(3u, cam_.ctx()->committed_count) << "reset, then this buffer's three";
  EXPECT_EQ(1024u + 4096u + 1024u, cam_.ctx()->committed_bytes);
  // The buffer is already on the input queue. Accepting it again would submit its transfers twice,
  // so the number in flight has to stay at three.
  EXPECT_EQ(GC_ERR_INVALID_BUFFER, cam_.h().QueueBuffer(cam_.ctx(), b));
  EXPECT_EQ(3u, cam_.bus().pending_on(cam_.device(), 0x81));
}

// Makes the model refuse every submission for lack of memory, and checks that the call logs, fails
// and returns at once.
TEST_F(UsbStream, RefusedSubmissionLogsTheHintWithoutPausing) {
  cam_.SetLayout(4096, 4096);
  BUFFER_HANDLE b = Announce(4096);
  cam_.device()->submit_error = LIBUSB_ERROR_NO_MEM;
  fakehw::VirtualClock clock;  // this thread's Sleep goes through it
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, cam_.h().QueueBuffer(cam_.ctx(), b));
  });
  EXPECT_NE(std::string::npos, log.find("usbfs_memory_mb is set to 0"));
  EXPECT_NE(std::string::npos, log.find("BeginDataXfer30 error"));
  EXPECT_EQ(0u, clock.sleep_calls()) << "no sleep under the buffering lock";
  // A transfer that was not submitted gets no completion, so nothing would later take it off the
  // count or clear its pending flag. Both have to be undone on the spot.
  EXPECT_EQ(0u, cam_.ctx()->committed_count);
  EXPECT_EQ(0, Usb(b)->sub_transfers[0].pending.load());
}

// ---- frames ----

TEST_F(UsbStream, FramesArriveInPlaceWithLeaderAndTrailerValues) {
  // The payload is 3 * 4096 + 100 = 12388 bytes. Rounded up it needs 13312, so the final transfer
  // is 1024 bytes although 100 of them are image data.
  Streaming(3 * 4096 + 100, 4096);  // three pieces and a final one
  std::vector<BUFFER_HANDLE> bufs;
  for (int i = 0; i < 3; ++i) {
    bufs.push_back(Announce(4 * 4096));
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), bufs.back()));
  }
  // Six frames through three buffers, so each buffer is filled twice. The second round shows that
  // cursors, received sizes and flags start afresh when a buffer is queued again.
  for (uint64_t frame = 1; frame <= 6; ++frame) {
    ASSERT_TRUE(cam_.source().SendFrame()) << frame;
    ASSERT_EQ(GC_ERR_SUCCESS, Wait()) << frame;
    BUFFER_HANDLE b = TakeOutput();
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(frame, Info<uint64_t>(b, 16)) << "block id";
    EXPECT_EQ(0u, PatternErrors(b, frame, 3 * 4096 + 100));
    EXPECT_EQ(0, Info<uint8_t>(b, 7)) << "complete";
    // The valid size is the 12388 bytes of the payload, not the rounded 13312 or the 16384 bytes
    // of the buffer.
    EXPECT_EQ(3u * 4096u + 100u, Info<size_t>(b, 9)) << "valid payload";
    EXPECT_EQ(64u, Info<size_t>(b, 10));
    // Integer division: 12388 / 64 gives 193 whole lines.
    EXPECT_EQ((3u * 4096u + 100u) / 64u, Info<size_t>(b, 11));
    EXPECT_EQ(0x01080001u, Info<uint64_t>(b, 20));
    EXPECT_EQ(frame * 1000u, Info<uint64_t>(b, 3)) << "timestamp";
    EXPECT_EQ(5000u, Info<uint32_t>(b, 1003)) << "duration in us";
    EXPECT_EQ(0x12345678u, Info<uint32_t>(b, 1036));
    EXPECT_EQ(static_cast<uint32_t>(frame) + 1000u, Info<uint32_t>(b, 1001));
    EXPECT_EQ(104u, Info<uint32_t>(b, 1034));
    // This item is 1 while the buffer is on the input queue. It goes to 0 on delivery and back to
    // 1 with the QueueBuffer below.
    EXPECT_EQ(0, Info<uint8_t>(b, 5)) << "left the input queue";
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
    EXPECT_EQ(1, Info<uint8_t>(b, 5));
  }
  EXPECT_EQ(6u, StreamInfo<uint64_t>(1));
  EXPECT_EQ(0u, StreamInfo<uint32_t>(1002));
  EXPECT_EQ(3u, StreamInfo<size_t>(3));
}

// A frame that ends early still completes its buffer, so the consumer gets it back with a flag
// instead of waiting for a time-out. It counts as delivered and as incomplete.
TEST_F(UsbStream, ShortFrameIsDeliveredIncompleteAndCounted) {
  Streaming(4 * 4096, 4096);
  BUFFER_HANDLE b = Announce(4 * 4096);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
  cam_.source().InjectNext(fakehw::UsbFrameSource::Fault::kShortPayload);
  ASSERT_TRUE(cam_.source().SendFrame());
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  ASSERT_EQ(b, TakeOutput());
  EXPECT_EQ(1, Info<uint8_t>(b, 7)) << "incomplete";
  EXPECT_EQ(1, Info<uint8_t>(b, 4)) << "it holds data";
  // Half of the 16384-byte payload arrived, and the received count says how far the data can be
  // used.
  EXPECT_EQ(2u * 4096u, Usb(b)->received_payload);
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1002));
  EXPECT_EQ(1u, StreamInfo<uint64_t>(1));
}

TEST_F(UsbStream, BadLeaderTimesOutAndTheCursorStaysUntilRestart) {
  Streaming(4 * 4096, 4096);
  // Two buffers, so that the test can tell a cursor that stays on the head buffer from one that
  // moves on to the next.
  std::vector<BUFFER_HANDLE> bufs = {Announce(4 * 4096), Announce(4 * 4096)};
  for (BUFFER_HANDLE b : bufs) ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
  cam_.source().InjectNext(fakehw::UsbFrameSource::Fault::kBadLeader);
  ASSERT_TRUE(cam_.source().SendFrame());
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(GC_ERR_TIMEOUT, Wait()); });
  EXPECT_NE(std::string::npos, log.find("!!!Data_Input_Poll_Task Unrecognized data"));
  // The damaged data is not consumed as a leader, so the head buffer stays first and no later
  // piece is taken for the start of a frame.
  EXPECT_EQ(0u, Usb(bufs[0])->completion_cursor);
  EXPECT_EQ(GC_ERR_TIMEOUT, Wait(50)) << "the leader is not submitted again";
  EXPECT_EQ(0u, Usb(bufs[0])->completion_cursor);
  EXPECT_EQ(0, cam_.ctx()->device_ctx->output_queue.count);

  // The family's restart after its time-out check: the same buffers in the
  // same order, and the camera streams again.
  cam_.device()->ClearIn(0x81);
  ASSERT_EQ(GC_ERR_SUCCESS, USB_RestartStreaming(cam_.ctx()));
  EXPECT_EQ(bufs[0], Usb(reinterpret_cast<BUFFER_HANDLE>(
                          cam_.ctx()->device_ctx->input_queue.head->buffer)));
  // Two buffers of six sub-transfers each: leader, four payload pieces and trailer.
  EXPECT_EQ(12u, cam_.bus().pending_on(cam_.device(), 0x81));
  EXPECT_EQ(12u, cam_.ctx()->committed_count);
  // Asked of the source before sending, so the test does not depend on how many ids the damaged
  // frame used up.
  const uint64_t id = cam_.source().next_block_id();
  ASSERT_TRUE(cam_.source().SendFrame());
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  BUFFER_HANDLE b = TakeOutput();
  EXPECT_EQ(bufs[0], b);
  EXPECT_EQ(id, Info<uint64_t>(b, 16));
}

// A restart while the data limit held the second buffer half submitted:
// every buffer starts over in queue order, so the first frame after the
// restart lands in the head buffer and the counters match what is in flight.
TEST_F(UsbStream, RestartWithAHalfSubmittedBufferStartsEveryBufferOverInOrder) {
  Streaming(4 * 4096, 4096);  // 6 sub-transfers, 18432 bytes per frame
  std::vector<BUFFER_HANDLE> bufs = {Announce(4 * 4096), Announce(4 * 4096)};
  // Below three frames: sub-transfer by sub-transfer, the second buffer
  // stops after its leader and two payload transfers.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().SetAcquisitionTransportDataCommit(cam_.ctx(), 30000));
  for (BUFFER_HANDLE b : bufs) ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
  ASSERT_EQ(3u, Usb(bufs[1])->commit_cursor);
  ASSERT_EQ(9u, cam_.bus().pending_on(cam_.device(), 0x81));

  cam_.device()->ClearIn(0x81);
  ASSERT_EQ(GC_ERR_SUCCESS, USB_RestartStreaming(cam_.ctx()));
  EXPECT_EQ(9u, cam_.bus().pending_on(cam_.device(), 0x81));
  // Had the old transfers stayed in the count, it would read 18 here and the limit would be used
  // up by transfers that no longer exist.
  EXPECT_EQ(9u, cam_.ctx()->committed_count);
  EXPECT_EQ(6u, Usb(bufs[0])->commit_cursor);
  EXPECT_EQ(3u, Usb(bufs[1])->commit_cursor);
  // The second frame needs all six sub-transfers of the second buffer, of which three were held
  // back. It can be complete only if the bytes freed by the first frame let the rest be submitted.
  for (int frame = 0; frame < 2; ++frame) {
    const uint64_t id = cam_.source().next_block_id();
    ASSERT_TRUE(cam_.source().SendFrame()) << frame;
    ASSERT_EQ(GC_ERR_SUCCESS, Wait()) << frame;
    BUFFER_HANDLE b = TakeOutput();
    EXPECT_EQ(bufs[frame], b) << frame;
    EXPECT_EQ(id, Info<uint64_t>(b, 16)) << frame;
    EXPECT_EQ(0, Info<uint8_t>(b, 7)) << "complete " << frame;
  }
}

// The kit's frame source: a frame the host has no transfers for is held in
// the camera's frame memory while there is room, else counted dropped.
TEST_F(UsbStream, SourceCountsFramesItHadNoTransfersFor) {
  Streaming(4096, 4096);
  // With no frame memory configured the first frame is lost at once. It has used up block id 1 all
  // the same.
  EXPECT_FALSE(cam_.source().SendFrame());
  EXPECT_EQ(1u, cam_.source().dropped());
  cam_.source().SetFrameMemory(1);
  // SendFrame answers false for a held frame as well, so the dropped and held counts are needed to
  // tell the two apart.
  EXPECT_FALSE(cam_.source().SendFrame());  // held
  EXPECT_FALSE(cam_.source().SendFrame());  // no room
  EXPECT_EQ(2u, cam_.source().dropped());
  EXPECT_EQ(1u, cam_.source().held());
  BUFFER_HANDLE b = Announce(4096);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
  // Queueing a buffer does not send the held frame by itself in this test; Pump hands it to the
  // transfers now waiting.
  cam_.source().Pump();
  EXPECT_EQ(1u, cam_.source().sent());
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  EXPECT_EQ(2u, Info<uint64_t>(b, 16)) << "the held frame, block id 2";
}

TEST_F(UsbStream, WaitsOutsideAStreamAndOnAnEmptyQueue) {
  cam_.SetLayout(4096, 4096);
  // A wait before the acquisition starts is refused as a wrong state, while one in a running
  // stream with nothing queued ends as a time-out and logs the reason.
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, Wait(10));
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamStartAcquisition(cam_.ctx(), 0, 0));
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { EXPECT_EQ(GC_ERR_TIMEOUT, Wait(10)); });
  EXPECT_NE(std::string::npos, log.find("input queue is empty"));
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamStopAcquisition(cam_.ctx(), 0));
  EXPECT_EQ(0u, StreamInfo<uint8_t>(8));
}

TEST_F(UsbStream, FlushCancelsEveryTransferAndRevokeFreesThem) {
  // The event thread that Streaming starts is needed here, because a cancelled transfer is
  // finished by its completion.
  Streaming(4 * 4096, 4096);
  std::vector<BUFFER_HANDLE> bufs = {Announce(4 * 4096), Announce(4 * 4096)};
  for (BUFFER_HANDLE b : bufs) ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
  ASSERT_EQ(12u, cam_.bus().pending_transfers());
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().FlushQueue(cam_.ctx(), ACQ_QUEUE_ALL_DISCARD));
  EXPECT_EQ(0u, cam_.bus().pending_transfers());
  // Cancelled transfers have to leave the totals as completed ones do, and no buffer may stay
  // marked for resuming once it is off the queue.
  EXPECT_EQ(0u, cam_.ctx()->committed_count);
  EXPECT_EQ(0u, cam_.ctx()->committed_bytes);
  EXPECT_EQ(nullptr, cam_.ctx()->resume_buffer);
  // Queued again after the flush, the buffers stream as before.
  for (BUFFER_HANDLE b : bufs) ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
  ASSERT_TRUE(cam_.source().SendFrame());
  ASSERT_EQ(GC_ERR_SUCCESS, Wait());
  EXPECT_EQ(bufs[0], TakeOutput());
  // The second buffer still has its transfers in flight, so they are cancelled before the revokes.
  // That is why no transfer record has to be kept at the end.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().FlushQueue(cam_.ctx(), ACQ_QUEUE_ALL_DISCARD));
  for (BUFFER_HANDLE b : bufs) {
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RevokeBuffer(cam_.ctx(), b, nullptr, nullptr));
  }
  EXPECT_EQ(0u, cam_.bus().pending_transfers());
  EXPECT_EQ(0u, USB_KeptTransferCount());
}

// A libusb transfer must not be freed before its completion has run. If the cancel cannot finish,
// the revoke still succeeds, but the transfer records are kept aside and freed later.
TEST_F(UsbStream, RevokeKeepsATransferWhoseCompletionHasNotRun) {
  cam_.SetLayout(4096, 4096);
  BUFFER_HANDLE b = Announce(4096);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().QueueBuffer(cam_.ctx(), b));
  // No event thread: the cancel cannot complete.
  DAL_COMMON_Device* dev = cam_.ctx()->device_ctx;
  DAL_COMMON_Device_Lock(dev);
  // Takes the buffer off the input queue without cancelling anything, which FlushQueue would do.
  // The revoke then meets three transfers in flight: leader, payload and trailer.
  DAL_BufferList_Clear(&dev->input_queue);
  DAL_COMMON_Device_Unlock(dev);
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().RevokeBuffer(cam_.ctx(), b, nullptr, nullptr));
  });
  EXPECT_NE(std::string::npos, log.find("still pending"));
  EXPECT_EQ(3u, USB_KeptTransferCount());
  // Once the completions have run, the kept records go.
  cam_.StartEvents();
  // Waits up to about a second (200 * 5 ms) for the completions, and leaves as soon as the model
  // has no transfer pending.
  for (int i = 0; i < 200 && cam_.bus().pending_transfers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cam_.StopEvents();
  EXPECT_EQ(0u, USB_KeptTransferCount());
}

TEST_F(UsbStream, StreamInformation) {
  cam_.SetLayout(4096, 4096);
  // The answer is in little-endian order, so these bytes read as 0x12345678.
  cam_.responder().SetAnswer(87, {0x78, 0x56, 0x34, 0x12});
  // A family's ReadData of unit 1 sends the request; the placeholder does not.
  cam_.h().ReadData = [](DAL_Context* ctx, uint32_t, uint32_t address, void* data,
                         uint32_t length) {
    return USB_SendRequest(ctx, static_cast<uint16_t>(address), nullptr, 0, data, length, nullptr);
  };
  EXPECT_EQ(0x12345678u, StreamInfo<uint32_t>(1005));
  EXPECT_EQ(100000000u, StreamInfo<uint32_t>(1001));
  EXPECT_EQ(1u, StreamInfo<uint32_t>(1004));
  EXPECT_EQ(1024u, StreamInfo<size_t>(13));
  EXPECT_EQ(0, StreamInfo<uint8_t>(9));
  int32_t type = 0;
  uint32_t v = 0;
  size_t size = sizeof(v);
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, cam_.h().DataStreamGetInfo(cam_.ctx(), 4, &type, &v, &size));
  // A null type pointer is refused even for an item that is supported.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
            cam_.h().DataStreamGetInfo(cam_.ctx(), 1, nullptr, &v, &size));
  // Halts the endpoint that carries command replies. The halt stays in force, so this has to come
  // after the queries that need an answer.
  cam_.device()->halted.insert(0x82);  // the read of 1008 fails
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(GC_ERR_IO, cam_.h().DataStreamGetInfo(cam_.ctx(), 1008, &type, &v, &size));
  });
  EXPECT_NE(std::string::npos, log.find("Expected GC_ERR_SUCCESS"));
}

TEST_F(UsbStream, TransportTargetsAndStreamOpenClose) {
  for (int32_t ok : {0, 2, 3}) EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().SetTransportDataTarget(cam_.ctx(), ok));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().SetTransportDataTarget(cam_.ctx(), 1));
  DS_HANDLE s = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DevOpenDataStream(cam_.ctx(), "Stream0", &s));
  EXPECT_EQ(cam_.ctx(), s);
  // A made-up value that is compared and never followed. It shows that opening an open stream
  // succeeds without writing the handle, so callers must not rely on the output of a second open.
  DS_HANDLE again = reinterpret_cast<DS_HANDLE>(0x1);
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DevOpenDataStream(cam_.ctx(), "Stream0", &again));
  EXPECT_EQ(reinterpret_cast<DS_HANDLE>(0x1), again) << "already open: untouched";
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().DevOpenDataStream(cam_.ctx(), nullptr, &s));
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamClose(cam_.ctx()));
  EXPECT_EQ(0, cam_.ctx()->stream_open);
  // Closing a stream that is already closed succeeds, so clean-up code may call it without
  // checking.
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().DataStreamClose(cam_.ctx()));
}

// Checks which function sits in which slot after the fill. FlushQueue and RevokeBuffer are the
// common ones, and the back end's own versions sit in the Low_ slots.
TEST(UsbFill, SlotsOfTheGenericBackEnd) {
  usbtest::UsbTestCamera cam;
  DAL_Handlers& h = cam.h();
  EXPECT_EQ(&USB_SendRequest, h.SendCommand);
  EXPECT_EQ(&USB_WaitForEvent, h.WaitForEvent);
  EXPECT_EQ(&USB_RevokeBuffer, h.Low_RevokeBuffer);
  EXPECT_EQ(&USB_FlushQueue_AcqQueueAllDiscard, h.Low_FlushQueue_AcqQueueAllDiscard);
  EXPECT_EQ(&DAL_COMMON_FlushQueue, h.FlushQueue);
  EXPECT_EQ(&DAL_COMMON_RevokeBuffer, h.RevokeBuffer);
  // Every required slot must be filled, because the tests here call through the table without
  // checking for null.
  for (uint32_t slot = 0; slot < DAL_HANDLER_REQUIRED_COUNT; ++slot) {
    EXPECT_TRUE(DAL_Handlers_IsSet(&h, slot)) << DAL_Handlers_SlotName(slot);
  }
  // The generic simulator's slots stay: Initialize answers 0, model name
  // -1003, HasCapability 1.
  EXPECT_EQ(GC_ERR_SUCCESS, h.Initialize(cam.ctx()));
  char name[8];
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.GetCameraModelName(cam.ctx(), name, sizeof(name)));
  EXPECT_EQ(1u, h.HasCapability(cam.ctx(), 0x10));
  // The register placeholders leave the caller's value alone.
  uint32_t value = 0xABCD;
  EXPECT_EQ(GC_ERR_SUCCESS, h.GetReg(cam.ctx(), DAL_UNIT_CAMERA_REG, 5, &value));
  EXPECT_EQ(0xABCDu, value);
  EXPECT_TRUE(cam.responder().commands().empty());
  uint32_t version = 0x55;
  EXPECT_EQ(GC_ERR_SUCCESS, h.GetDriverVersion(cam.ctx(), &version, nullptr));
  EXPECT_EQ(0x55u, version);
}

}  // namespace
