// Acquisition buffers over the fake producer: how many buffers for a
// budget and payload, the producer's limits, alignment, the placement in
// mapped blocks, transport memory or CUDA memory, the first queued buffers,
// and their release.
#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/API/kvFAPI/acquisition_fixture.h"
#include "tests/API/kvFAPI/mapped_memory.h"

namespace {

using toptest::IsMapped;

using acqtest::AcquisitionFixture;
using acqtest::kMiB;

// Drives the device's AllocateBuffers and DeAllocateBuffers against a fake producer and compares
// three views of the result: the returned code, the ring of image buffers, and what the port
// recorded. Camera() sets payload, stream alignment, announce limit and queue limit, Budget() the
// bytes to spend, and the model supplies the rest. The port's lists keep growing through a test,
// so loops that allocate successfully remember a list's size first and look only at the entries
// added after it. Rows end with a release, because allocating while buffers are still held is
// refused.
constexpr uint32_t kGpuRam = 1;
constexpr uint32_t kUnified = 2;
constexpr uint32_t kZeroCopy = 3;
constexpr int32_t kMono8Format = 0;
constexpr int32_t kSafePolicy = 1;

using Buffers = AcquisitionFixture;

// The budget is one byte short of 2 * 1000000, so only one whole payload fits and the call must
// stop before it creates handles, ring entries or announcements.
TEST_F(Buffers, ABudgetUnderTwoPayloadsIsRefusedBeforeAnythingIsTaken) {
  Camera(1000000);
  Budget(1999999);
  EXPECT_EQ(KV_BUFFER_TOO_SMALL, device_->AllocateBuffers());
  EXPECT_EQ(nullptr, device_->dal_buff_handles_);
  EXPECT_EQ(0u, ring().GetTotalBuffersCount());
  EXPECT_TRUE(port_.announced().empty());
}

// 10 * 8192 + 100 bytes hold ten payloads, and the spare 100 bytes add none. A limit of 100 or 10
// leaves the count at ten, 4 cuts it to four, and 0 leaves nothing to allocate, which is an error
// rather than an empty success.
TEST_F(Buffers, TheCountIsTheBudgetInPayloadsCutByTheAnnounceLimit) {
  const struct {
    uint32_t announce_limit;
    uint32_t result;
    uint32_t count;
  } rows[] = {
      {100, KV_OK, 10},
      {10, KV_OK, 10},
      {4, KV_OK, 4},
      {0, KV_MEMORY_ALLOCATION, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.announce_limit);
    Camera(8192, 0, row.announce_limit);
    Budget(10 * 8192 + 100);
    const size_t announced_before = port_.announced().size();
    EXPECT_EQ(static_cast<int32_t>(row.result), device_->AllocateBuffers());
    EXPECT_EQ(row.count, ring().GetTotalBuffersCount());
    EXPECT_EQ(row.count, port_.announced().size() - announced_before);
    // The release must succeed after the refused row as well, when there is nothing to give back.
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
}

// Two sizes are kept apart: the announced size, rounded to the stream's and the model's
// alignments, and the stride between buffers, rounded to a 4096-byte page as well. A payload of
// 5000 with a stream alignment of 3000 is announced as 6000 but placed 8192 apart; 12289 with no
// alignment stays 12289 and takes four pages, 16384. A stream alignment of 0 means no rounding.
TEST_F(Buffers, ThePayloadIsRoundedUpToTheAlignmentsAndTheStrideToAPage) {
  const struct {
    uint32_t payload;
    uint64_t stream_alignment;
    uint32_t model_alignment;
    size_t announced_size;
    ptrdiff_t stride;
  } rows[] = {
      {8192, 4096, 0, 8192, 8192},  // already aligned: not rounded
      {8000, 4096, 0, 8192, 8192},
      {8000, 0, 0, 8000, 8192},
      {5000, 1000, 0, 5000, 8192},
      {5000, 3000, 0, 6000, 8192},
      {6000, 0, 4096, 8192, 8192},
      {6000, 1000, 4096, 8192, 8192},
      {12289, 0, 0, 12289, 16384},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    Camera(row.payload, row.stream_alignment);
    model().buffer_size_alignment = row.model_alignment;
    // Room for at least two buffers in each row, since the stride is measured between the first
    // two.
    Budget(3 * 16384);
    const size_t first = port_.announced().size();
    ASSERT_EQ(KV_OK, device_->AllocateBuffers());
    ASSERT_GE(port_.announced().size() - first, 2u);
    const auto& zero = port_.buffer(port_.announced()[first]);
    const auto& one = port_.buffer(port_.announced()[first + 1]);
    EXPECT_EQ(row.announced_size, zero.size);
    // The difference is the stride only because both buffers lie in the same mapped block.
    EXPECT_EQ(row.stride, static_cast<uint8_t*>(one.memory) - static_cast<uint8_t*>(zero.memory));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(zero.memory) % 4096);
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
}

// Three strides take 900 MiB and a fourth would pass 1024 MiB, hence the groups of 3, 3, 3 and 1.
// Only the first buffer of a group carries the mapping, so that each block is unmapped once.
TEST_F(Buffers, MappedBlocksHoldAtMostOneGibibyteEachAndTheirFirstBufferOwnsThem) {
  // A 300 MiB stride: three buffers to a block, ten buffers in four blocks.
  constexpr uint64_t kStride = 300 * kMiB;
  Camera(static_cast<uint32_t>(kStride));
  Budget(10 * kStride);
  ASSERT_EQ(KV_OK, device_->AllocateBuffers());
  ASSERT_EQ(10u, ring().GetTotalBuffersCount());
  const uint32_t block_sizes[] = {3, 3, 3, 1};
  std::vector<const void*> blocks;
  uint32_t index = 0;
  for (uint32_t block_size : block_sizes) {
    // The index stands at the start of a block here: 0, 3, 6, then 9.
    ImageBuffer* owner = RingBuffer(index);
    EXPECT_EQ(1, owner->mapped) << index;
    // The owner records the length of the whole block, not of its own buffer: 900 MiB for the
    // first three blocks and 300 MiB for the last.
    EXPECT_EQ(block_size * kStride, owner->mapped_size) << index;
    // The addresses are saved now because the ring is empty after the release.
    blocks.push_back(owner->data);
    for (uint32_t slot = 1; slot < block_size; ++slot) {
      ImageBuffer* member = RingBuffer(index + slot);
      EXPECT_EQ(0, member->mapped) << index + slot;
      EXPECT_EQ(owner->data + slot * kStride, member->data) << index + slot;
    }
    index += block_size;
  }
  // Every buffer was announced with its own address, the ring's buffer as
  // its user pointer.
  for (uint32_t i = 0; i < 10; ++i) {
    const auto& announced = port_.buffer(port_.announced()[i]);
    EXPECT_EQ(RingBuffer(i)->data, announced.memory);
    EXPECT_EQ(RingBuffer(i), announced.user);
    EXPECT_EQ(kStride, announced.size);
  }
  ASSERT_EQ(KV_OK, device_->DeAllocateBuffers());
  // The addresses are only looked up in the process's mappings and not read through, as reading an
  // unmapped block would crash the test.
  for (const void* block : blocks) EXPECT_FALSE(IsMapped(block));
  // Revoked from the last buffer down.
  const std::vector<BUFFER_HANDLE> expected(port_.announced().rbegin(), port_.announced().rend());
  EXPECT_EQ(expected, port_.revoked());
  EXPECT_EQ(0u, ring().GetTotalBuffersCount());
  EXPECT_EQ(nullptr, device_->dal_buff_handles_);
}

TEST_F(Buffers, PayloadsNoBlockCanHoldAndTooManyBlocksAreRefusedBeforeMapping) {
  const struct {
    const char* what;
    uint64_t payload;
    uint64_t count;
  } rows[] = {
      {"payload above 1 GiB", 1024 * kMiB + 4096, 2},
      // One 600 MiB buffer per block: 1025 blocks.
      {"more than 1024 blocks", 600 * kMiB, 1025},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // An announce limit of 2000 lets 1025 buffers through, so it is the number of blocks that
    // causes the refusal. Two buffers of 600 MiB would need 1200 MiB, so they cannot share a
    // block.
    Camera(static_cast<uint32_t>(row.payload), 0, 2000);
    Budget(row.count * row.payload);
    EXPECT_EQ(KV_MEMORY_ALLOCATION, device_->AllocateBuffers());
    EXPECT_EQ(0u, ring().GetTotalBuffersCount());
    EXPECT_TRUE(port_.announced().empty());
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
}

// Rounding has to be done in more than 32 bits. 0x80000001 rounded up to a multiple of 0x80000000,
// and 0xFFFFF001 rounded up to a page, both give 0x100000000, whose low 32 bits are zero. The last
// row needs no rounding: 0x80000000 is already one more than a signed 32-bit size can hold.
TEST_F(Buffers, PayloadsThatRoundPastWhatOneBufferHoldsAreRefusedBeforeAnythingIsTaken) {
  const struct {
    const char* what;
    uint32_t payload;
    uint64_t stream_alignment;
    uint32_t model_alignment;
    const char* type;
  } rows[] = {
      // 32-bit rounding made these 0 and then divided by them.
      {"model alignment 2^31", 0x80000001u, 0, 0x80000000u, "PCIe"},
      {"stream alignment 2^31", 0x80000001u, 0x80000000u, 0, "U3V"},
      {"page alignment past 32 bits", 0xFFFFF001u, 4096, 0, "USB3"},
      // Sizes are announced as signed 32-bit counts.
      {"above 2^31 - 1", 0x80000000u, 0, 0, "U3V"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Camera(row.payload, row.stream_alignment);
    model().buffer_size_alignment = row.model_alignment;
    KvModelSetText(model().device_type_text, row.type);
    // 16 GiB, enough for at least two of even the rounded payloads, so a budget that is too small
    // cannot be the reason for the refusal.
    Budget(uint64_t{4} << 32);
    EXPECT_EQ(KV_INVALID_ARG, device_->AllocateBuffers());
    EXPECT_EQ(nullptr, device_->dal_buff_handles_);
    EXPECT_EQ(0u, ring().GetTotalBuffersCount());
    EXPECT_TRUE(port_.announced().empty());
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
}

// For these device types the data pointer in the ring is the memory the producer's buffer holds,
// and the announced size is the plain payload of 5000 bytes.
TEST_F(Buffers, TransportCamerasAllocateTheirOwnMemory) {
  for (const char* type : {"U3V", "USB3"}) {
    SCOPED_TRACE(type);
    KvModelSetText(model().device_type_text, type);
    Camera(5000);
    Budget(3 * 5000);
    const size_t first = port_.announced().size();
    ASSERT_EQ(KV_OK, device_->AllocateBuffers());
    ASSERT_EQ(3u, ring().GetTotalBuffersCount());
    for (uint32_t i = 0; i < 3; ++i) {
      const auto& announced = port_.buffer(port_.announced()[first + i]);
      EXPECT_EQ(RingBuffer(i)->data, announced.memory);
      EXPECT_EQ(RingBuffer(i), announced.user);
      EXPECT_EQ(5000u, announced.size);
      // No mapped block belongs to these buffers, so none of them is marked as an owner.
      EXPECT_EQ(0, RingBuffer(i)->mapped);
    }
    EXPECT_EQ(KV_BUFFERS_TRANSPORT, device_->buffer_placement_);
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
}

// Adds a way to choose where the camera wants its data placed. The sizes are four payloads of one
// page each, so that a refusal comes from the target and not from the budget.
class CudaBuffers : public AcquisitionFixture {
 protected:
  void Target(uint32_t target, const char* device_type) {
    Camera(4096);
    Budget(4 * 4096);
    port_.Set<uint32_t>(acqtest::kTransportDataTargetFeature, target);
    KvModelSetText(model().device_type_text, device_type);
  }
};

// Each row breaks a single rule: the policy rows use an accepted data format, and the mono 8 row
// runs without the safe policy. That way the expected code can come from only one check.
TEST_F(CudaBuffers, TargetsAreRefusedBeforeTheRuntimeIsLoaded) {
  const struct {
    const char* what;
    uint32_t target;
    const char* device_type;
    int32_t policy;
    int32_t data_format;
    int32_t result;
  } rows[] = {
      {"GPU memory on a simulator", kGpuRam, "SimulatorType", 0, acqtest::kTransportDataFormat,
       KV_NOT_SUPPORTED},
      {"GPU memory on USB3 Vision", kGpuRam, "U3V", 0, acqtest::kTransportDataFormat,
       KV_NOT_SUPPORTED},
      {"managed memory, safe policy", kUnified, "SimulatorType", kSafePolicy,
       acqtest::kTransportDataFormat, KV_SAFE_POLICY_NOT_SUPPORTED},
      {"zero-copy memory, safe policy", kZeroCopy, "PCIe", kSafePolicy,
       acqtest::kTransportDataFormat, KV_SAFE_POLICY_NOT_SUPPORTED},
      {"managed memory, mono 8", kUnified, "SimulatorType", 0, kMono8Format,
       KV_NOT_SUPPORTED_DATA_FORMAT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Target(row.target, row.device_type);
    // Both model values are written for every row, so nothing carries over from the row before.
    model().buffer_policy.value = row.policy;
    model().imgdataformat.value = row.data_format;
    EXPECT_EQ(row.result, device_->AllocateBuffers());
    // The requested target is stored even when it is then refused.
    EXPECT_EQ(row.target, device_->transport_data_target_);
    EXPECT_TRUE(port_.announced().empty());
    // A null library shows that the refusal came before any attempt to load the runtime.
    EXPECT_EQ(nullptr, device_->cuda_.library);
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
}

TEST_F(CudaBuffers, WithoutTheRuntimeOrItsFunctionsTheTargetsAnswer116) {
  const struct {
    uint32_t target;
    const char* device_type;
  } rows[] = {{kGpuRam, "PCIe"}, {kUnified, "SimulatorType"}, {kZeroCopy, "U3V"}};
  // The missing library is tried first, while no handle is held yet, so the null check below is
  // meaningful.
  device_->cuda_.library_name = "libkvadm_test_no_such_runtime.so";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    Target(row.target, row.device_type);
    EXPECT_EQ(KV_GPUDIRECT_NOT_AVAILABLE, device_->AllocateBuffers());
    EXPECT_EQ(nullptr, device_->cuda_.library);
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
  // A library without the CUDA functions: loaded, kept, and refused.
  device_->cuda_.library_name = "libm.so.6";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    Target(row.target, row.device_type);
    EXPECT_EQ(KV_GPUDIRECT_NOT_AVAILABLE, device_->AllocateBuffers());
    // The handle stays set after the refusal: loading worked, and only the lookup of the functions
    // failed.
    EXPECT_NE(nullptr, device_->cuda_.library);
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
  EXPECT_TRUE(port_.announced().empty());
}

// The outcome depends on the host: without the runtime the test is skipped, without a usable GPU
// the allocation must fail cleanly, and with one it must give four buffers.
TEST_F(CudaBuffers, TheInstalledRuntimeGivesPageAlignedBuffersOrFailsWithoutTakingAny) {
  void* runtime = dlopen("libcudart.so", RTLD_NOW);
  if (runtime == nullptr) GTEST_SKIP() << "no CUDA runtime on this host";
  using DeviceCount = int (*)(int*);
  const auto device_count = reinterpret_cast<DeviceCount>(dlsym(runtime, "cudaGetDeviceCount"));
  int devices = 0;
  // A missing function or a non-zero return counts as no device, which selects the failure branch
  // below.
  if (device_count == nullptr || device_count(&devices) != 0) devices = 0;

  const struct {
    uint32_t target;
    const char* device_type;
  } rows[] = {{kGpuRam, "PCIe"}, {kUnified, "SimulatorType"}, {kZeroCopy, "SimulatorType"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    Target(row.target, row.device_type);
    const size_t first = port_.announced().size();
    if (devices == 0) {
      // No GPU: the first CUDA allocation fails and nothing stays taken.
      EXPECT_EQ(KV_MEMORY_ALLOCATION, device_->AllocateBuffers());
      EXPECT_EQ(0u, ring().GetTotalBuffersCount());
      EXPECT_EQ(first, port_.announced().size());
    } else {
      ASSERT_EQ(KV_OK, device_->AllocateBuffers());
      ASSERT_EQ(4u, ring().GetTotalBuffersCount());
      for (uint32_t i = 0; i < 4; ++i) {
        ImageBuffer* buffer = RingBuffer(i);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer->data) % 4096);
        EXPECT_EQ(buffer->data, port_.buffer(port_.announced()[first + i]).memory);
        EXPECT_EQ(0, buffer->mapped);
      }
    }
    // The placement is CUDA in both branches, so it is already set when the allocation itself
    // fails.
    EXPECT_EQ(KV_BUFFERS_CUDA, device_->buffer_placement_);
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
    // The release must leave this pointer null whether or not the allocation succeeded.
    EXPECT_EQ(nullptr, device_->cuda_unaligned_ptr_);
  }
  // Drops only the reference this test took; dlopen counts references per library.
  dlclose(runtime);
}

// The smaller of the producer's queue limit and the five buffers decides how many are queued: 3
// for a limit of 3, and 5 for a limit of 100.
TEST_F(Buffers, TheFirstBuffersAreQueuedInRingOrderUpToTheProducersQueue) {
  const struct {
    uint32_t queue_size_max;
    uint32_t queued;
  } rows[] = {{3, 3}, {5, 5}, {100, 5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.queue_size_max);
    Camera(4096, 0, 1000, row.queue_size_max);
    Budget(5 * 4096);
    const size_t first = port_.queued().size();
    const size_t first_announced = port_.announced().size();
    ASSERT_EQ(KV_OK, device_->AllocateBuffers());
    std::vector<BUFFER_HANDLE> expected(port_.announced().begin() + first_announced,
                                        port_.announced().begin() + first_announced + row.queued);
    EXPECT_EQ(expected, std::vector<BUFFER_HANDLE>(port_.queued().begin() + first,
                                                   port_.queued().end()));
    // The next index wraps around the ring: after three queued buffers it is 3, the first one not
    // queued, and after all five it is 0 again.
    EXPECT_EQ(row.queued % 5, worker().next_queue_index);
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
}

TEST_F(Buffers, ProducerFailuresAreAnswered) {
  Budget(5 * 4096);
  // A queue that takes no buffers is answered as an invalid argument.
  port_.SetStreamInfo(acqtest::kStreamQueueSizeMax, 0);
  EXPECT_EQ(KV_INVALID_ARG, device_->AllocateBuffers());
  EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());

  // Sets the stream up again after the zero queue size, so that the next failure comes from
  // queueing.
  Camera(4096);
  port_.FailOperation("QueueBuffer", GC_ERR_IO);
  EXPECT_EQ(KV_MEMORY_ALLOCATION, device_->AllocateBuffers());
  // Exactly one flush is recorded, made by the failed allocation itself before the release below.
  EXPECT_EQ(std::vector<uint32_t>{acqtest::kAllDiscard}, port_.flushes());
  EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  port_.ClearOperationFailure("QueueBuffer");

  port_.FailOperation("AnnounceBuffer", GC_ERR_IO);
  EXPECT_EQ(KV_IO_WRONG, device_->AllocateBuffers());
  // The buffer that could not be announced is in the ring and freed with it.
  EXPECT_EQ(1u, ring().GetTotalBuffersCount());
  EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  port_.ClearOperationFailure("AnnounceBuffer");

  ASSERT_EQ(KV_OK, device_->AllocateBuffers());
  // The second call must leave the five buffers already held untouched.
  EXPECT_EQ(KV_INVALID_ARG, device_->AllocateBuffers());  // already allocated
  EXPECT_EQ(5u, ring().GetTotalBuffersCount());
}

// The release runs from the last buffer down, so with six buffers 5 and 4 are revoked, 3 fails,
// and 0 to 3 remain. The ring must shrink along with it, or a second release would revoke 5 and 4
// again.
TEST_F(Buffers, AFailedRevokeKeepsExactlyTheBuffersLeftForTheNextRelease) {
  Budget(6 * 4096);
  ASSERT_EQ(KV_OK, device_->AllocateBuffers());
  const std::vector<BUFFER_HANDLE> handles = port_.announced();
  // Pointers are kept to check that the same buffer objects remain, not equal copies.
  ImageBuffer* kept[4] = {RingBuffer(0), RingBuffer(1), RingBuffer(2), RingBuffer(3)};
  port_.FailRevokeOf(handles[3], GC_ERR_IO);
  EXPECT_EQ(KV_IO_WRONG, device_->DeAllocateBuffers());
  ASSERT_EQ(4u, ring().GetTotalBuffersCount());
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(kept[i], RingBuffer(i));

  port_.ClearRevokeFailures();
  EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  EXPECT_EQ(0u, ring().GetTotalBuffersCount());
  // Each buffer revoked once, from the last down.
  EXPECT_EQ(std::vector<BUFFER_HANDLE>(handles.rbegin(), handles.rend()), port_.revoked());
  // Releasing with nothing held succeeds.
  EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
}

// Even when revoking is no longer possible, the memory must not outlive the device: the release
// reports the error and keeps all three buffers, and freeing the context then unmaps their block.
TEST_F(Buffers, BuffersTheProducerNoLongerTakesBackGoWithTheDevice) {
  Budget(3 * 4096);
  ASSERT_EQ(KV_OK, device_->AllocateBuffers());
  const void* block = RingBuffer(0)->data;
  // The producer handle is gone by the time a closed device is freed.
  port_.FailOperation("RevokeBuffer", GC_ERR_INVALID_HANDLE);
  EXPECT_EQ(KV_INVALID_HANDLE, device_->DeAllocateBuffers());
  ASSERT_EQ(3u, ring().GetTotalBuffersCount());
  kvFAPI_FreeTopContext(top_);
  // The context no longer exists, so the fixture must not keep a pointer to it.
  top_ = nullptr;
  EXPECT_FALSE(IsMapped(block));
}

// Every buffer takes its format and its 64 by 16 size from the model and starts out in the free
// state.
TEST_F(Buffers, TheTransportFormatAndTheBufferShapeComeFromTheModel) {
  model().transport_pixel_format.value = acqtest::kMono12Packed;
  Budget(2 * 4096);
  ASSERT_EQ(KV_OK, device_->AllocateBuffers());
  for (uint32_t i = 0; i < 2; ++i) {
    ImageBuffer* buffer = RingBuffer(i);
    EXPECT_EQ(acqtest::kMono12Packed, buffer->pixel_format);
    EXPECT_EQ(ImageBuffer::kStateFree, buffer->state);
    EXPECT_EQ(64, buffer->dimensions.TotalWidth);
    EXPECT_EQ(16, buffer->dimensions.TotalHeight);
  }
  // Allocation reads the format and must not change the model's value.
  EXPECT_EQ(acqtest::kMono12Packed, model().transport_pixel_format.value);
}

}  // namespace
