// PCIe back end: the data stream, DMA buffers with their descriptor chains,
// queueing, the new-buffer event and the buffer and stream information.
//
// The input queue, the slot table, the next slot and events_pending are
// changed only under the device record's queue lock, so the waiting thread
// and the buffer calls of other threads see them consistently.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "API/kvGenTL/common/BufferCopy.h"
#include "Layers/DAL/DAL_Default_Handlers.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/DAL/DAL_PCIe_Internal.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

namespace {

// The kLine constants go only into the PCIE_FATAL reports as their second argument; no branch or
// return value depends on them.
constexpr int kLineOpenCtx = 0;
constexpr int kLineOpenId = 0;
constexpr int kLineOpenHandle = 0;
constexpr int kLineOpenInit = 0;
constexpr int kLineOpenStart = 0;
constexpr int kLineStartCtx = 0;
constexpr int kLineStopCtx = 0;
constexpr int kLineCloseCtx = 0;
constexpr int kLineCloseStop = 0;
constexpr int kLineCloseUninit = 0;
constexpr int kLineQueueCtx = 0;
constexpr int kLineQueueBuffer = 0;
constexpr int kLineQueueReg = 0;
constexpr int kLineEventReg = 0;
constexpr int kLineFlushReg = 0;
constexpr int kLineWaitReg = 0;
constexpr int kLineWaitPost = 0;
constexpr int kLineInfoCtx = 0;
constexpr int kLineInfoBuffer = 0;
constexpr int kLineInfoType = 0;
constexpr int kLineInfoSize = 0;
constexpr int kLineInfoHeader = 0;
constexpr int kLineInfoReg = 0;
constexpr int kLineStreamInfoCtx = 0;
constexpr int kLineStreamInfoType = 0;
constexpr int kLineStreamInfoSize = 0;
constexpr int kLineStreamInfoReg = 0;
constexpr int kLineValueCtx = 0;
constexpr int kLineValueOut = 0;
constexpr int kLineCommitSet = 0;
constexpr int kLineConcatSet = 0;

// Register numbers for SetReg and GetReg below. Some registers carry one layout when read and
// another when written, so a value read back must not simply be written again. kRegInterrupt shows
// this: its enable is read in bit 18 but written in bit 7.
constexpr uint32_t kRegDmaControl = 0;
constexpr uint32_t kRegDeliveredNew = 3;
constexpr uint32_t kRegDeliveredOld = 18;
constexpr uint32_t kRegStreamValue = 21;
constexpr uint32_t kRegUnderrun = 22;
constexpr uint32_t kRegStreamControl = 23;
// When read, bits 0 to 11 give the slot, bit 12 says that a buffer is reported, and bits 26 to 31
// give the source. For example, 0x04001005 means slot 5, buffer reported, source 1.
// PCIe_RegisterEvent writes 1 to it while arming.
constexpr uint32_t kRegEventInfo = 33;
// When read, bits 7 to 16 count the waiting events, bit 17 reports an overflow of the event queue
// and bit 18 holds the enable. When written, 0x40 resets the event queue and bit 7 sets the
// enable.
constexpr uint32_t kRegInterrupt = 34;
constexpr uint32_t kRegDescriptorLow = 38;
constexpr uint32_t kRegDescriptorHigh = 39;
constexpr uint32_t kRegLength8 = 40;
// When read, bit 0 means the pool is full, bit 1 that a discard is still running and bit 2 that a
// queue command is still running. When written, 0x10000000 discards the queue, and values built on
// 0x20000000 queue one buffer.
constexpr uint32_t kRegQueue = 41;
constexpr uint32_t kRegSelector = 63;
constexpr uint32_t kRegValueAvailable = 79;

// Longest wait for bit 2 of kRegQueue to clear. PCIe_QueueBuffer spends it with the queue lock
// held, so the waiting thread can be held up for as long.
constexpr uint32_t kQueueCommandTimeoutMs = 100;
constexpr uint32_t kQueueResetTimeoutMs = 2;
// The answer of DriverBufferLimit when the parameter file cannot be opened or yields no bytes. It
// is already a buffer count and is not divided by three again.
constexpr uint32_t kMaxNumBufDefault = 1365;
constexpr uint32_t kMaxNumBufLimit = 100000;
// Appended to the driver table's sys_root, so the root directory decides which tree is read.
constexpr const char* kMaxNumBufPath = "/module/kavri_cam_pcie/parameters/MAX_NUM_BUF";

// The context stores a pointer to the common device record. The cast holds only while that record
// is the first member of DAL_PCIe_Device, so nothing may be placed before it. A null device_ctx
// comes back as null.
DAL_PCIe_Device* Dev(DAL_Context* ctx) {
  return reinterpret_cast<DAL_PCIe_Device*>(ctx->device_ctx);
}

// The queue lock of the device record, held for a scope.
class QueueLock {
 public:
  // The result of the lock call is kept, because the destructor must not release a lock that was
  // not obtained. The scope runs on in either case.
  explicit QueueLock(DAL_PCIe_Device* dev) : dev_(&dev->common) {
    held_ = DAL_COMMON_Device_Lock(dev_);
  }
  ~QueueLock() {
    if (held_) DAL_COMMON_Device_Unlock(dev_);
  }
  // A copy would unlock the same device a second time when it goes out of scope.
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  DAL_COMMON_Device* dev_;
  bool held_;
};

// Both register helpers go through the handler table of the context, not to the driver directly,
// so a replaced handler sees the accesses made here.
[[nodiscard]] GC_ERROR SetReg(DAL_Context* ctx, uint32_t reg, uint32_t value) {
  return ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, reg, value);
}
[[nodiscard]] GC_ERROR GetReg(DAL_Context* ctx, uint32_t reg, uint32_t* value) {
  return ctx->handlers.GetReg(ctx, DAL_UNIT_CAMERA_REG, reg, value);
}

// A page-list request: the list as the record.
[[nodiscard]] bool PageListRequest(DAL_Context* ctx, unsigned long request, const PCIe_PageEntry* list,
                     uint32_t size, void* user_pointer) {
  // PCIe_Ioctl answers nonzero on success, and this turns it into a bool. The size is that of the
  // list in bytes, not its number of entries.
  return PCIe_Ioctl(PCIe_DriverFd(ctx), request, list, size, user_pointer) != 0;
}

// Unlocks one region when its list was filled by a lock, and frees the list.
void UnlockRegion(DAL_Context* ctx, PCIe_LockRequest* region, PCIe_PageEntry** list,
                  uint32_t* size) {
  // A missing list means the region was never prepared or has been released already, which makes
  // repeated calls harmless.
  if (*list == nullptr) return;
  // The list starts zeroed, and a successful lock fills in bus addresses. A first address of zero
  // therefore stands for "not locked" and skips the driver call. The failure paths of
  // PCIe_AnnounceBuffer zero the list again to keep this rule.
  if ((*list)[0].bus_address != 0) {
    // A region the driver will not unlock is dropped with its list all the same: nothing is left to
    // retry it with.
    (void)PageListRequest(ctx, IOCTL_UNLOCK_MEMORY, *list, *size, region);
  }
  // The pointer is cleared along with the free, since PCIe_BufferChecksum and a later release both
  // decide by it whether a list exists.
  std::free(*list);
  *list = nullptr;
  *size = 0;
}

// Unlocks and unmaps what the buffer holds, header first, then descriptors,
// then the image; the record itself stays.
void ReleaseBufferResources(DAL_Context* ctx, PCIe_Buffer* b) {
  // In each of the three groups the pages are unlocked before their memory is freed; the other
  // order would hand back memory the driver still holds pinned. Every pointer is cleared as it
  // goes, so the function works on a half-built buffer and does nothing on a second call.
  UnlockRegion(ctx, &b->header_region, &b->header_pages, &b->header_pages_size);
  if (b->header_page != nullptr) {
    PageFree(b->header_page, PCIe_PAGE_SIZE);
    b->header_page = nullptr;
  }
  UnlockRegion(ctx, &b->descriptor_region, &b->descriptor_pages, &b->descriptor_pages_size);
  if (b->descriptor_memory != nullptr) {
    // The size comes from the region record, so the region must be filled in right after the
    // memory is allocated and before any step that can fail.
    PageFree(b->descriptor_memory, b->descriptor_region.length);
    b->descriptor_memory = nullptr;
  }
  UnlockRegion(ctx, &b->image_region, &b->image_pages, &b->image_pages_size);
  // Image memory is freed only when PCIe_AllocAndAnnounceBuffer obtained it. Memory handed in by
  // the caller is unlocked above but stays the caller's.
  if (!b->caller_memory && b->common.memory != nullptr) {
    PageFree(b->common.memory, b->length);
    b->common.memory = nullptr;
  }
  // PCIe_QueueBuffer refuses the record from here on.
  b->locked = 0;
}

void FillRegion(PCIe_LockRequest* region, const void* address, uint32_t length, uint32_t pages,
                uint8_t kind) {
  // Clearing the whole record first leaves no stray bytes in fields not set below, as the record
  // is passed to the driver as it is.
  std::memset(region, 0, sizeof(*region));
  region->address = reinterpret_cast<uintptr_t>(address);
  region->length = length;
  region->pages = pages;
  // Image and header regions use kind 0, the descriptor region uses kind 1.
  region->kind = kind;
}

PCIe_PageEntry* NewPageList(uint32_t pages, uint32_t* size) {
  *size = pages * static_cast<uint32_t>(sizeof(PCIe_PageEntry));
  // Zeroed memory matters here: until a lock fills the list, UnlockRegion must read a bus address
  // of zero in the first entry. The caller checks for null, and UnlockRegion frees the list.
  return static_cast<PCIe_PageEntry*>(GlobalAlloc(GMEM_ZEROINIT, *size));
}

void PutDescriptor(uint8_t* memory, uint32_t page, uint32_t index, uint64_t bus, uint32_t length,
                   uint16_t flags) {
  PCIe_DmaDescriptor d;
  // The 64-bit bus address is split into halves. For example, 0x123456000 gives a low word of
  // 0x23456000 and a high word of 1.
  d.address_low = static_cast<uint32_t>(bus);
  d.address_high = static_cast<uint32_t>(bus >> 32);
  d.length = length;
  d.flags = flags;
  d.zero = 0;
  // The entry is built locally and copied to its place, page first, then index within the page.
  // There is no range check, so the caller must keep page below the allocated descriptor page
  // count and index below PCIe_DESCRIPTORS_PER_PAGE.
  std::memcpy(memory + page * PCIe_PAGE_SIZE + index * sizeof(d), &d, sizeof(d));
}

// Descriptor 0 describes the header page, then one descriptor per image
// page; a piece that would fall on index 255 of a page and is not the last
// goes to the next page, and index 255 links there.
void WriteChain(PCIe_Buffer* b) {
  // All three regions must be locked before this runs, because the bus addresses come from their
  // page lists. The page count from PCIe_DescriptorPageCount must match the layout made here. With
  // 255 image pages the last one lands on index 255 and one descriptor page is enough. With 256,
  // index 255 becomes a link, and the last two image pages take indexes 0 and 1 of the second
  // page.
  const uint32_t pages = b->image_region.pages;
  uint32_t page = 0;
  uint32_t index = 0;
  PutDescriptor(b->descriptor_memory, page, index++, b->header_pages[0].bus_address,
                b->header_pages[0].length, 0);
  for (uint32_t i = 0; i < pages; ++i) {
    const bool last = i + 1 == pages;
    // The last piece may use index 255 itself, since nothing follows that would need a link.
    if (index == PCIe_DESCRIPTORS_PER_PAGE - 1 && !last) {
      // The link holds the bus address of the next descriptor page, not its virtual address,
      // because the device follows it.
      const PCIe_PageEntry& next = b->descriptor_pages[page + 1];
      PutDescriptor(b->descriptor_memory, page, index, next.bus_address, next.length,
                    PCIe_DESCRIPTOR_LINK);
      ++page;
      index = 0;
    }
    // This runs after a link too, so the image page that gave up index 255 is written at index 0
    // of the next page and not skipped. The last flag goes on exactly one descriptor and ends the
    // chain.
    PutDescriptor(b->descriptor_memory, page, index++, b->image_pages[i].bus_address,
                  b->image_pages[i].length, last ? PCIe_DESCRIPTOR_LAST : 0);
  }
}

// Reads one field of the header page by copying its bytes, so the offset need not be aligned for
// T. The caller must have checked header_page and must pass an offset that lies inside the page
// together with T.
template <typename T>
T HeaderValue(const PCIe_Buffer* b, size_t offset) {
  T value;
  std::memcpy(&value, b->header_page + offset, sizeof(T));
  return value;
}

// Decides whether PCIe_GetBufferInfo may answer command 1045. A sensor type outside the list gets
// GC_ERR_NOT_IMPLEMENTED there, before any register is read.
[[nodiscard]] bool IsValue1045SensorType(uint32_t type) {
  switch (type) {
    case 12: case 19: case 22: case 24: case 25: case 41: case 42: case 43: case 46: case 47:
    case 48: case 52: case 63: case 64: case 65: case 66: case 67: case 68:
      return true;
    default:
      return false;
  }
}

// The driver's buffer limit: a third of its MAX_NUM_BUF parameter.
[[nodiscard]] uint32_t DriverBufferLimit() {
  const DAL_PCIe_Driver* driver = DAL_PCIe_GetDriver();
  const std::string path = std::string(driver->sys_root) + kMaxNumBufPath;
  const int fd = driver->open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kMaxNumBufDefault;
  // One byte more than is read, so the text stays terminated even when all 10 bytes are filled.
  char text[11] = {};
  const ssize_t n = driver->read(fd, text, 10);
  driver->close(fd);
  if (n <= 0) return kMaxNumBufDefault;
  // The division truncates: a parameter of 10000 gives 3333. Text that does not start with a
  // number gives 0.
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10) / 3);
}

}  // namespace

// ---- the stream ----

GC_ERROR PCIe_StartStreaming(DAL_Context* ctx) {
  // Called by PCIe_DevOpenDataStream once the initialisation has succeeded. The steps stop at the
  // first refused register access and that error is returned.
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is zero", kLineStartCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "PCIe_StartStreaming\n");
  // A register the camera refused is reported: the stream would open
  // without streaming.
  GC_ERROR r = SetReg(ctx, kRegDmaControl, 0);
  uint32_t control = 0;
  if (r == GC_ERR_SUCCESS) r = GetReg(ctx, kRegStreamControl, &control);
  // The control register is read first and written back with one bit added, so that its other bits
  // keep their values.
  if (r == GC_ERR_SUCCESS) r = SetReg(ctx, kRegStreamControl, control | 0x10u);
  return r;
}

GC_ERROR PCIe_StopStreaming(DAL_Context* ctx) {
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is zero", kLineStopCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "PCIe_StopStreaming\n");
  // A reset that times out is only logged. With a valid context this function returns success, so
  // closing the stream goes on to the uninitialisation even when the DMA engine stays busy.
  if (PCIe_DMA_Reset(ctx) == 0) {
    KV_LOG(KV_DL_FATAL, "PCIe_StopStreaming ERROR: timeout waiting for DMA Busy\n");
  }
  KV_LOG(KV_DL_TRACE, "PCIe_StopStreaming aborting DMA finished\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                DS_HANDLE* phDataStream) {
  KV_LOG(KV_DL_TRACE, "PCIe_DevOpenDataStream started\n");
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is NULL", kLineOpenCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (sDataStreamID == nullptr) {
    PCIE_FATAL("sDataStreamID is NULL", kLineOpenId);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (phDataStream == nullptr) {
    PCIE_FATAL("phDataStream is NULL", kLineOpenHandle);
    return GC_ERR_INVALID_PARAMETER;
  }
  // A second open leaves the running stream alone. Initialising again would rearm a device that
  // may have buffers queued.
  if (ctx->stream_open) {
    KV_LOG(KV_DL_TRACE, "PCIe_DevOpenDataStream stream is already open - ignored\n");
    return GC_ERR_SUCCESS;
  }
  // The order is fixed: initialise, start streaming, and only then publish the handle and set
  // stream_open. A failure at either step leaves stream_open at 0, so the caller can try again.
  GC_ERROR r = PCIe_Initialize(ctx);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineOpenInit);
    return r;
  }
  r = PCIe_StartStreaming(ctx);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineOpenStart);
    // The stream stays closed: what the initialisation armed is taken down.
    (void)PCIe_Uninitialize(ctx);
    return r;
  }
  *phDataStream = ctx;
  // The stream handle is the context itself, so there is no separate stream object to free on
  // close.
  ctx->stream_open = 1;
  KV_LOG(KV_DL_TRACE, "PCIe_DevOpenDataStream finished\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_DataStreamClose(DAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "PCIe_DataStreamClose started\n");
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is zero", kLineCloseCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Closing twice, or closing a stream that was never opened, is answered with success and touches
  // no hardware.
  if (!ctx->stream_open) {
    KV_LOG(KV_DL_TRACE, "PCIe_DataStreamClose stream is not open - ignored\n");
    return GC_ERR_SUCCESS;
  }
  GC_ERROR r = GC_ERR_SUCCESS;
  // With stream_reset_disabled set the DMA reset is left out and only the uninitialisation runs.
  if (!ctx->stream_reset_disabled) {
    r = PCIe_StopStreaming(ctx);
    if (r != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineCloseStop);
      return r;
    }
  }
  // The uninitialisation follows the DMA stop. If it fails, stream_open stays set, so a later
  // close runs the whole sequence again instead of being ignored.
  r = PCIe_Uninitialize(ctx);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineCloseUninit);
    return r;
  }
  ctx->stream_open = 0;
  KV_LOG(KV_DL_TRACE, "PCIe_DataStreamClose finished\n");
  return GC_ERR_SUCCESS;
}

// ---- buffers ----

uint8_t PCIe_BufferChecksum(const PCIe_Buffer* b) {
  // Folds the page lists, the descriptor chain and the header page's address into one byte by
  // exclusive or; 0x12 and 0x34, for example, give 0x26. PCIe_AnnounceBuffer stores the result,
  // and PCIe_QueueBuffer and PCIe_RevokeBuffer compare against it. Only data that stays constant
  // while the buffer is announced may be added here.
  uint8_t sum = 0;
  auto add = [&sum](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) sum ^= bytes[i];
  };
  if (b->image_pages != nullptr) add(b->image_pages, b->image_pages_size);
  if (b->descriptor_pages != nullptr) add(b->descriptor_pages, b->descriptor_pages_size);
  if (b->header_pages != nullptr) add(b->header_pages, b->header_pages_size);
  if (b->descriptor_memory != nullptr) add(b->descriptor_memory, b->descriptor_region.length);
  // The address of the header page is summed, not its content, because the content changes with
  // the delivered images and would fail the comparison.
  const uint64_t header = reinterpret_cast<uintptr_t>(b->header_page);
  add(&header, sizeof(header));
  return sum;
}

GC_ERROR PCIe_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize, void* pPrivate,
                             BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "PCIe_AnnounceBuffer started\n");
  // Bit 0 of the capabilities is required for this kind of streaming. A null context gets the same
  // answer as a camera without the bit.
  if (ctx == nullptr || (ctx->capabilities & 1u) == 0) {
    KV_LOG(KV_DL_FATAL,
           "PCIe_AnnounceBuffer: Error: This camera firmware does not support updated streaming. "
           "Minimum FW V20.02 required.\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  DAL_PCIe_Device* dev = Dev(ctx);
  if (dev == nullptr || phBuffer == nullptr) return GC_ERR_INVALID_PARAMETER;
  {
    QueueLock lock(dev);
    // With no buffer announced, the slot numbering starts again at 0. The value is changed under
    // the lock because PCIe_QueueBuffer advances it under the same lock.
    if (dev->common.announced.count == 0) dev->next_slot = 0;
    if (dev->common.announced.count >= static_cast<int32_t>(PCIe_MAX_ANNOUNCED)) {
      KV_LOG(KV_DL_ERROR,
             "PCIe_AnnounceBuffer error: Couldn't found free slot in array of %d slots\n",
             static_cast<int>(PCIe_MAX_ANNOUNCED));
      return GC_ERR_INVALID_VALUE;
    }
  }
  // The descriptors describe whole pages from their start, so the image must begin on a page
  // boundary. A null pointer passes this test, as 0 is divisible, and is refused by the next one.
  if (reinterpret_cast<uintptr_t>(pBuffer) % PCIe_PAGE_SIZE != 0) {
    KV_LOG(KV_DL_ERROR, "AnnounceBuffer invalid buffer alignment. Expected allignment %d\n",
           static_cast<int>(PCIe_PAGE_SIZE));
    return GC_ERR_INVALID_BUFFER;
  }
  // A buffer without pages cannot carry an image, and the record's length is
  // 32 bits.
  if (pBuffer == nullptr || iSize == 0 || iSize > UINT32_MAX) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: invalid buffer size %zu\n", iSize);
    return GC_ERR_INVALID_BUFFER;
  }
  // The zeroed record matters for the cleanup: every pointer the steps below have not reached is
  // null, and ReleaseBufferResources skips it.
  auto* b = static_cast<PCIe_Buffer*>(std::calloc(1, sizeof(PCIe_Buffer)));
  if (b == nullptr) {
    KV_LOG(KV_DL_FATAL, "PCIe_AnnounceBuffer: Error: Couldn't allocate buffer\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  b->caller_memory = 1;  // released as the caller's memory until announced otherwise
  const uint32_t length = static_cast<uint32_t>(iSize);
  // Rounds up without adding to the length first, which could overflow near the 32-bit limit. With
  // 4096-byte pages, 10000 bytes give 2 full pages plus 1 for the remainder, so 3.
  const uint32_t pages = length / PCIe_PAGE_SIZE + (length % PCIe_PAGE_SIZE != 0 ? 1 : 0);
  // The common way out of the steps below: it releases whatever exists so far, frees the record
  // and passes the code through. The record must not be used after it, and the caller's image
  // memory is not freed because caller_memory is set.
  auto fail = [ctx, b](GC_ERROR code) {
    ReleaseBufferResources(ctx, b);
    std::free(b);
    return code;
  };
  const int fd = PCIe_DriverFd(ctx);

  FillRegion(&b->image_region, pBuffer, length, pages, 0);
  b->image_pages = NewPageList(pages, &b->image_pages_size);
  if (b->image_pages == nullptr) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't allocate descriptors memory\n");
    return fail(GC_ERR_OUT_OF_MEMORY);
  }
  // Pins the image pages and fills the list with their bus addresses.
  if (!PCIe_Ioctl(fd, IOCTL_LOCK_MEMORY, &b->image_region, sizeof(PCIe_LockRequest),
                  b->image_pages)) {
    // Taken before anything else, since logging and the cleanup may overwrite errno, and the
    // answer below depends on it.
    const int error = errno;
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't lock user memory\n");
    std::memset(b->image_pages, 0, b->image_pages_size);  // nothing of it is locked
    // The return value is not needed here, because the saved error number selects the code to
    // return.
    fail(GC_ERR_INVALID_VALUE);
    if (error == EINVAL) {
      KV_LOG(KV_DL_ERROR,
             "PCIe_AnnounceBuffer error: GPUDirect not supported - check requirements stated in "
             "the manual\n");
      return KVGC_ERR_GPUDIRECT_NOT_AVAILABLE;
    }
    if (error == EOPNOTSUPP) {
      KV_LOG(KV_DL_ERROR,
             "PCIe_AnnounceBuffer error: kernel module doesn't support GPUDirect - run "
             "enable_gpudirect.sh script\n");
      return KVGC_ERR_GPUDIRECT_NOT_AVAILABLE;
    }
    return GC_ERR_INVALID_VALUE;
  }

  // The header gets a page of its own, so the metadata never lands in the image memory.
  // PCIe_GetBufferInfo reads most of its answers from this page.
  b->header_page = static_cast<uint8_t*>(PageAlloc(PCIe_PAGE_SIZE));
  if (b->header_page == nullptr) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't allocate descriptors memory\n");
    return fail(GC_ERR_OUT_OF_MEMORY);
  }
  FillRegion(&b->header_region, b->header_page, PCIe_PAGE_SIZE, 1, 0);
  b->header_pages = NewPageList(1, &b->header_pages_size);
  if (b->header_pages == nullptr) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't allocate descriptors memory\n");
    return fail(GC_ERR_OUT_OF_MEMORY);
  }
  if (!PCIe_Ioctl(fd, IOCTL_LOCK_MEMORY, &b->header_region, sizeof(PCIe_LockRequest),
                  b->header_pages)) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't lock header memory\n");
    // As for the image, a failed lock must leave a zero bus address, or the cleanup would ask the
    // driver to unlock pages it does not hold. The image region is locked by now and is released
    // properly by the cleanup.
    std::memset(b->header_pages, 0, b->header_pages_size);
    return fail(GC_ERR_INVALID_VALUE);
  }

  // The count depends on the image pages alone; the header's descriptor and the links are left to
  // PCIe_DescriptorPageCount. It must cover all that WriteChain writes.
  const uint32_t descriptor_pages = PCIe_DescriptorPageCount(pages);
  b->descriptor_memory = static_cast<uint8_t*>(PageAlloc(descriptor_pages * PCIe_PAGE_SIZE));
  if (b->descriptor_memory == nullptr) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't allocate descriptors memory\n");
    return fail(GC_ERR_OUT_OF_MEMORY);
  }
  FillRegion(&b->descriptor_region, b->descriptor_memory, descriptor_pages * PCIe_PAGE_SIZE,
             descriptor_pages, 1);
  b->descriptor_pages = NewPageList(descriptor_pages, &b->descriptor_pages_size);
  if (b->descriptor_pages == nullptr) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't allocate descriptors memory\n");
    return fail(GC_ERR_OUT_OF_MEMORY);
  }
  // The descriptor pages are locked before the chain is written, because each link needs the bus
  // address of the page after it.
  if (!PCIe_Ioctl(fd, IOCTL_LOCK_MEMORY, &b->descriptor_region, sizeof(PCIe_LockRequest),
                  b->descriptor_pages)) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't lock descriptors memory\n");
    std::memset(b->descriptor_pages, 0, b->descriptor_pages_size);
    return fail(GC_ERR_INVALID_VALUE);
  }

  // Written by the processor and then synchronised for the device. A change to the chain after
  // this point would need another synchronisation, and it would also no longer match the stored
  // checksum.
  WriteChain(b);
  if (!PageListRequest(ctx, IOCTL_SYNC_FOR_DEVICE, b->descriptor_pages, b->descriptor_pages_size,
                       nullptr)) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Couldn't synchronize descriptors memory\n");
    return fail(GC_ERR_INVALID_BUFFER);
  }
  b->first_descriptor_bus_address = b->descriptor_pages[0].bus_address;
  // The camera starts from this address, and zero is the mark of an unlocked list, so such a chain
  // cannot be used.
  if (b->first_descriptor_bus_address == 0) {
    KV_LOG(KV_DL_ERROR, "PCIe_AnnounceBuffer error: Descriptors list is corrupted\n");
    return fail(GC_ERR_INVALID_BUFFER);
  }

  // The image count is fixed at this moment. Changing the concatenated mode or count later affects
  // only buffers announced afterwards.
  b->images_count = ctx->concatenated_images_mode ? ctx->concatenated_images_count : 1;
  b->queue_flag_27 = 0;
  // Split once here, so that queueing only has to write the two halves to their registers.
  b->first_descriptor_low = static_cast<uint32_t>(b->first_descriptor_bus_address);
  b->first_descriptor_high = static_cast<uint32_t>(b->first_descriptor_bus_address >> 32);
  b->locked = 1;
  b->queue_flag_26 = 1;
  b->common.queued = 0;
  b->common.memory = pBuffer;
  b->common.user_pointer = pPrivate;
  b->length = length;
  b->image_offset = 0;
  // Taken after the chain and all lists are final. With the check disabled 0 is stored, and the
  // later comparisons then expect 0 too, so buffer_check_enabled should keep its value while
  // buffers are announced.
  b->checksum = ctx->buffer_check_enabled ? PCIe_BufferChecksum(b) : 0;
  // The announced list sets the buffer id to the announced count.
  if (DAL_COMMON_Device_AddAnnounced(&dev->common, &b->common) != GC_ERR_SUCCESS) {
    return fail(GC_ERR_OUT_OF_MEMORY);
  }
  // Read after the record has joined the announced list, because that call sets the index.
  b->announce_id = b->common.index;
  *phBuffer = b;
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_AllocAndAnnounceBuffer(DAL_Context* ctx, size_t iSize, void* pPrivate,
                                     BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "PCIe_AllocAndAnnounceBuffer started\n");
  // A size of 0 is turned into the same out-of-memory answer as a failed allocation, without
  // calling the allocator.
  void* memory = iSize != 0 ? PageAlloc(iSize) : nullptr;
  if (memory == nullptr) {
    KV_LOG(KV_DL_ERROR, "AllocAndAnnounceBuffer allocation error\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  // Clears the memory so that a buffer read before its first image shows zeros instead of old
  // content.
  std::memset(memory, 0, iSize);
  BUFFER_HANDLE handle = nullptr;
  if (PCIe_AnnounceBuffer(ctx, memory, iSize, pPrivate, &handle) != GC_ERR_SUCCESS) {
    // PCIe_AnnounceBuffer treats the memory as the caller's on every failure and does not free it,
    // so it is freed exactly once, here. Whatever the error was, the caller sees
    // GC_ERR_INVALID_VALUE.
    PageFree(memory, iSize);
    return GC_ERR_INVALID_VALUE;
  }
  // Ownership passes to the record only after the announcement has succeeded. From now on
  // ReleaseBufferResources frees the image memory as well.
  static_cast<PCIe_Buffer*>(handle)->caller_memory = 0;
  if (phBuffer != nullptr) *phBuffer = handle;
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_QueueBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer) {
  KV_LOG(KV_DL_TRACE, "PCIe_QueueBuffer started\n");
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is NULL", kLineQueueCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (hBuffer == nullptr) {
    PCIE_FATAL("hBuffer is NULL", kLineQueueBuffer);
    return GC_ERR_INVALID_PARAMETER;
  }
  auto* b = static_cast<PCIe_Buffer*>(hBuffer);
  DAL_PCIe_Device* dev = Dev(ctx);
  // The flag is set at the end of a successful announcement and cleared by the release, so a
  // revoked record is refused before its lists are touched.
  if (!b->locked) {
    KV_LOG(KV_DL_ERROR, "PCIe_QueueBuffer - ERROR: Buffer not announced\n");
    return GC_ERR_INVALID_BUFFER;
  }
  // Held to the end: the waiting thread sees the queue entry and the slot
  // entry together, made before the camera may complete the buffer.
  QueueLock lock(dev);
  // The input queue may hold at most PCIe_SLOT_COUNT entries, the number of slots through which
  // the ring of next_slot runs.
  if (dev->common.input_queue.count > static_cast<int32_t>(PCIe_SLOT_COUNT - 1)) {
    KV_LOG(KV_DL_ERROR, "PCIe_QueueBuffer - ERROR: Buffer index is out of range\n");
    return GC_ERR_INVALID_BUFFER;
  }
  const uint8_t expected = ctx->buffer_check_enabled ? PCIe_BufferChecksum(b) : 0;
  // A mismatch means that the page lists or the descriptor chain changed after the announcement.
  // The buffer is refused before the camera can follow a wrong address.
  if (expected != b->checksum) {
    KV_LOG(KV_DL_ERROR, "PCIe_QueueBuffer - ERROR: Data integrity has not passed check\n");
    return GC_ERR_INVALID_BUFFER;
  }
  // Gives the header pages over to the device before the camera can write to them.
  // PCIe_Device_NewBufferEventComes makes the opposite request after a completion.
  if (!PageListRequest(ctx, IOCTL_SYNC_FOR_DEVICE, b->header_pages, b->header_pages_size,
                       nullptr)) {
    KV_LOG(KV_DL_ERROR, "PCIe_QueueBuffer - ERROR: Couldn't synchronize header memory\n");
    return GC_ERR_INVALID_BUFFER;
  }
  // An image that goes to GPU memory is not synchronised, while its header still is.
  if (!ctx->transport_to_gpu &&
      !PageListRequest(ctx, IOCTL_SYNC_FOR_DEVICE, b->image_pages, b->image_pages_size,
                       nullptr)) {
    KV_LOG(KV_DL_ERROR, "PCIe_QueueBuffer - ERROR: Couldn't synchronize user memory\n");
    return GC_ERR_INVALID_BUFFER;
  }
  uint32_t status = 0;
  if (GetReg(ctx, kRegQueue, &status) != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineQueueReg);
    return GC_ERR_IO;
  }
  // The pool is checked before the records are changed, so a full pool needs no undo.
  if (status & 1u) {
    KV_LOG(KV_DL_ERROR, "PCIe_QueueBuffer - ERROR: Buffer pool is full\n");
    return GC_ERR_ERROR;
  }

  // The records first, so an early completion finds its buffer.
  const uint32_t slot = dev->next_slot;
  // The old entry of the slot is kept, so that undo can restore the table exactly.
  const uint32_t previous_id = dev->slot_buffer_ids[slot];
  if (DAL_COMMON_Device_InputQueueAppend(&dev->common, &b->common) != GC_ERR_SUCCESS) {
    return GC_ERR_OUT_OF_MEMORY;
  }
  b->common.queued = 1;
  dev->slot_buffer_ids[slot] = b->common.index;
  // Slots are handed out in a ring and wrap to 0 after PCIe_SLOT_COUNT - 1.
  dev->next_slot = (slot + 1) % PCIe_SLOT_COUNT;
  // Takes back the queue entry, the flag, the slot entry and the next slot when the camera did not
  // take the command. This works because the queue lock is still held, so no other thread has
  // queued in between.
  auto undo = [&](GC_ERROR code) {
    // Appended just above: the remove finds it.
    (void)DAL_COMMON_Device_InputQueueRemove(&dev->common, &b->common);
    b->common.queued = 0;
    dev->slot_buffer_ids[slot] = previous_id;
    dev->next_slot = slot;
    return code;
  };

  // The command packs the image count into the low bits, the slot from bit 14 up, and two flags at
  // bits 26 and 27. One image in slot 3 with only flag 26 set gives 0x20000000 + 1 + 0xC000 +
  // 0x4000000 = 0x2400C001. The count must stay below 0x4000, or it would run into the slot
  // number.
  const uint32_t command = 0x20000000u + b->images_count + slot * 0x4000u +
                           (b->queue_flag_26 ? 0x4000000u : 0u) +
                           (b->queue_flag_27 ? 0x8000000u : 0u);
  // The address and length registers are written before the command register, because the command
  // makes the camera take them. The chain of conditions stops at the first refused write, so no
  // command goes out with incomplete parameters. The length is given in units of 8 bytes: 4096
  // becomes 512.
  if (SetReg(ctx, kRegDescriptorLow, b->first_descriptor_low) != GC_ERR_SUCCESS ||
      SetReg(ctx, kRegDescriptorHigh, b->first_descriptor_high) != GC_ERR_SUCCESS ||
      SetReg(ctx, kRegLength8, b->length / 8) != GC_ERR_SUCCESS ||
      SetReg(ctx, kRegQueue, command) != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineQueueReg);
    return undo(GC_ERR_IO);
  }
  TimeoutTimer timer{};
  // The start tick is kept in the timer itself.
  (void)TimeoutTimer_Start(&timer, kQueueCommandTimeoutMs);
  for (;;) {
    if (GetReg(ctx, kRegQueue, &status) != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineQueueReg);
      return undo(GC_ERR_IO);
    }
    // Bit 2 stays set while the camera works on the command. Only after it clears may the next
    // buffer overwrite the parameter registers, which is why the wait happens before the lock is
    // released.
    if ((status & 0x4u) == 0) break;
    if (TimeoutTimer_IsExpired(&timer)) {
      KV_LOG(KV_DL_ERROR, "PCIe_QueueBuffer - ERROR: Timeout. Queue buffer failed\n");
      return undo(GC_ERR_TIMEOUT);
    }
    // Gives up the rest of the time slice between two register reads.
    Sleep(0);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_RevokeBuffer(DAL_Context* ctx, DAL_COMMON_Buffer* buffer) {
  KV_LOG(KV_DL_TRACE, "PCIe_RevokeBuffer started\n");
  auto* b = reinterpret_cast<PCIe_Buffer*>(buffer);
  // On a mismatch nothing is released, because unlocking would work from page lists that can no
  // longer be relied on. Otherwise the pages are unlocked and the record's own memory is freed,
  // but the record itself and its place in the lists are left to the caller.
  const uint8_t expected = ctx->buffer_check_enabled ? PCIe_BufferChecksum(b) : 0;
  if (expected != b->checksum) {
    KV_LOG(KV_DL_ERROR, "PCIe_RevokeBuffer - ERROR: Data integrity has not passed check\n");
    return GC_ERR_INVALID_BUFFER;
  }
  ReleaseBufferResources(ctx, b);
  return GC_ERR_SUCCESS;
}

void PCIe_ReleaseDevice(DAL_Context* ctx) {
  if (ctx == nullptr || ctx->device_ctx == nullptr) return;
  DAL_PCIe_Device* dev = Dev(ctx);
  std::vector<DAL_COMMON_Buffer*> buffers;
  {
    QueueLock lock(dev);
    // Buffers are collected from the announced list alone. A buffer that is also in the input
    // queue would otherwise be released and freed twice.
    for (DAL_BufferNode* n = dev->common.announced.head; n != nullptr; n = n->next) {
      buffers.push_back(n->buffer);
    }
    // The lists are emptied under the lock before any record is freed, so no other thread can find
    // a buffer in them that is about to go away.
    DAL_BufferList_Clear(&dev->common.input_queue);
    DAL_BufferList_Clear(&dev->common.output_queue);
    DAL_BufferList_Clear(&dev->common.announced);
    dev->events_pending = 0;
  }
  // The driver calls run after the lock has been released. The local vector is by then the only
  // place this function takes the buffers from.
  for (DAL_COMMON_Buffer* buffer : buffers) {
    ReleaseBufferResources(ctx, reinterpret_cast<PCIe_Buffer*>(buffer));
    // Frees the whole PCIe_Buffer through its common part, which is possible because that part
    // lies at the start of the record.
    std::free(buffer);
  }
  // Comes last, since the lock used above belongs to this common record.
  DAL_COMMON_Device_Cleanup(&dev->common);
}

// ---- the new-buffer event ----

GC_ERROR PCIe_RegisterEvent(DAL_Context* ctx, uint32_t iEventID) {
  KV_LOG(KV_DL_TRACE, "PCIe_RegisterEvent started\n");
  // Event 1, the new-buffer event, is the only one supported.
  if (iEventID != 1) {
    KV_LOG(KV_DL_FATAL, "PCIe_RegisterEvent ERROR: iEventID not implemented: %d\n",
           static_cast<int>(iEventID));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  uint32_t status = 0;
  const GC_ERROR r = GetReg(ctx, kRegInterrupt, &status);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineEventReg);
    return r;
  }
  // Moves the enable from its read position, bit 18, to its write position, bit 7. If it was on,
  // the value is 0x80 and the steps below write 0xC0, 1, 0x81 and 1; if it was off, they write
  // 0x40, 1, 1 and 1. The enable thus survives the arming.
  const uint32_t enabled = ((status >> 18) & 1u) << 7;
  // An arming write the camera refused is reported: the event would never
  // fire, and the common layer takes the registration back.
  const struct {
    uint32_t reg;
    uint32_t value;
  } steps[] = {{kRegInterrupt, enabled + 0x40},
               {kRegEventInfo, 1},
               {kRegInterrupt, enabled + 1},
               {kRegEventInfo, 1}};
  // The order of the steps matters: the event queue is reset before it is armed. The loop ends at
  // the first refused write and leaves the remaining steps out.
  for (const auto& step : steps) {
    const GC_ERROR w = SetReg(ctx, step.reg, step.value);
    if (w != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineEventReg);
      return w;
    }
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_UnRegisterEvent(DAL_Context* ctx, uint32_t) {
  KV_LOG(KV_DL_TRACE, "PCIe_UnRegisterEvent started\n");
  DAL_PCIe_Device* dev = Dev(ctx);
  bool registered;
  {
    QueueLock lock(dev);
    // The flag is copied under the lock and acted on afterwards, so the sleep and the register
    // accesses below do not hold up other threads.
    registered = dev->common.kvEventNewBuffer.IsRegistered != 0;
  }
  // The event queue is flushed only when the registration is really gone. While the event is still
  // registered, waiting events are kept.
  if (!registered) {
    KV_LOG(KV_DL_TRACE, "PCIe_UnRegisterEvent flushing the event queue\n");
    uint32_t status = 0;
    const GC_ERROR r = GetReg(ctx, kRegInterrupt, &status);
    if (r != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineEventReg);
      return r;
    }
    // The enable is written back even after a refused reset of the event
    // queue; the first refusal is answered.
    GC_ERROR w = SetReg(ctx, kRegInterrupt, 0x40);
    Sleep(1);
    const GC_ERROR restored = SetReg(ctx, kRegInterrupt, ((status >> 18) & 1u) << 7);
    if (w == GC_ERR_SUCCESS) w = restored;
    if (w != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineEventReg);
      return w;
    }
  }
  KV_LOG(KV_DL_TRACE, "PCIe_UnRegisterEvent finished\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_FlushQueue_AcqQueueAllDiscard(DAL_Context* ctx) {
  DAL_PCIe_Device* dev = Dev(ctx);
  // Held over the whole discard, including the sleeps, so no buffer can be queued and no event
  // evaluated while the camera's queue is being emptied.
  QueueLock lock(dev);
  if (SetReg(ctx, kRegQueue, 0x10000000u) != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineFlushReg);
    return GC_ERR_IO;
  }
  Sleep(1);
  TimeoutTimer timer{};
  // The start tick is kept in the timer itself.
  (void)TimeoutTimer_Start(&timer, kQueueResetTimeoutMs);
  for (;;) {
    uint32_t status = 0;
    if (GetReg(ctx, kRegQueue, &status) != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineFlushReg);
      return GC_ERR_IO;
    }
    // Bit 1 stays set while the discard is running. If it does not clear in time, the event queue
    // and events_pending are left as they were.
    if ((status & 0x2u) == 0) break;
    if (TimeoutTimer_IsExpired(&timer)) return GC_ERR_TIMEOUT;
    Sleep(0);
  }
  KV_LOG(KV_DL_TRACE, "PCIe_FlushQueue_AcqQueueAllDiscard reseting the event queue\n");
  uint32_t status = 0;
  // The enable must be read before the reset, since the write of 0x40 clears it. A failed read or
  // write skips the steps after it.
  GC_ERROR r = GetReg(ctx, kRegInterrupt, &status);
  if (r == GC_ERR_SUCCESS) r = SetReg(ctx, kRegInterrupt, 0x40);
  if (r == GC_ERR_SUCCESS) {
    Sleep(1);
    r = SetReg(ctx, kRegInterrupt, ((status >> 18) & 1u) << 7);
  }
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineFlushReg);
    return r;
  }
  Sleep(1);
  // The events are gone with the reset, so the flag has to go as well. Otherwise the next
  // PCIe_WaitForEvent would skip its timed wait and expect a further notification at once.
  dev->events_pending = 0;
  PCIe_ConsumeNotification(ctx);
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_Device_NewBufferEventComes(DAL_Context* ctx, uint32_t type,
                                         DAL_COMMON_Buffer* buffer) {
  // PCIe_WaitForEvent posts a complete buffer with type 1 and a lost one with type 2. Only a
  // complete buffer has content worth handing back to the processor.
  if (type != 1) return GC_ERR_SUCCESS;
  auto* b = reinterpret_cast<PCIe_Buffer*>(buffer);
  if (!PageListRequest(ctx, IOCTL_SYNC_FOR_CPU, b->header_pages, b->header_pages_size, nullptr)) {
    KV_LOG(KV_DL_FATAL, "Device_NewBufferEventComes Error: Couldn't synchronize header memory\n");
    return GC_ERR_INVALID_BUFFER;
  }
  // Follows the same rule as in PCIe_QueueBuffer, so transport_to_gpu should not change while a
  // buffer is queued; otherwise the image would get only one of its two synchronisations.
  if (!ctx->transport_to_gpu &&
      !PageListRequest(ctx, IOCTL_SYNC_FOR_CPU, b->image_pages, b->image_pages_size, nullptr)) {
    KV_LOG(KV_DL_FATAL, "Device_NewBufferEventComes Error: Couldn't synchronize user memory\n");
    return GC_ERR_INVALID_BUFFER;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "PCIe_WaitForEvent started\n");
  DAL_PCIe_Device* dev = Dev(ctx);
  const DAL_PCIe_Driver* driver = DAL_PCIe_GetDriver();
  const int fd = PCIe_DriverFd(ctx);
  bool pending;
  {
    QueueLock lock(dev);
    // Set by the previous call when more than one event was waiting. It chooses between reading at
    // once and the timed wait.
    pending = dev->events_pending != 0;
  }
  uint32_t word = 0;
  if (pending) {
    // More events wait: take the next notification without sleeping.
    while (driver->read(fd, &word, sizeof(word)) < 0 && errno == EINTR) {
    }
  } else {
    struct pollfd poll_fd;
    poll_fd.fd = fd;
    poll_fd.events = POLLIN;
    poll_fd.revents = 0;
    struct timespec timeout;
    // Splits the milliseconds into seconds and nanoseconds. For example, 2500 becomes 2 and
    // 500000000, which keeps tv_nsec below one second as ppoll requires.
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    sigset_t blocked;
    sigfillset(&blocked);
    // The full signal mask applies only during the wait, so a signal cannot end it early and cut
    // the timeout short.
    const int r = driver->ppoll(&poll_fd, 1, &timeout, &blocked);
    if (r < 0) return KVGC_ERR_DRIVER_WAIT;
    if (r == 0) {
      KV_LOG(KV_DL_TRACE, "PCIe_WaitForEvent Error: timeout\n");
      return GC_ERR_TIMEOUT;
    }
    ssize_t n;
    // An interrupted read is repeated, because the poll has already reported the descriptor as
    // readable. The word itself is not used; the details of the event come from the registers
    // below.
    while ((n = driver->read(fd, &word, sizeof(word))) < 0 && errno == EINTR) {
    }
    // A short read is a hang-up (the camera is gone), never a notification.
    if (n != static_cast<ssize_t>(sizeof(word))) return KVGC_ERR_DRIVER_WAIT;
  }

  PCIe_Buffer* taken = nullptr;
  uint32_t source = 0;
  uint32_t id = 0;
  bool reported = false;
  {
    // Reading the event, looking up the slot and taking the buffer out of the queue form one step
    // under the lock. PCIe_QueueBuffer holds the same lock until its command is through, so a
    // completion cannot be looked up against a half-made entry. The posting happens after the
    // scope.
    QueueLock lock(dev);
    uint32_t status = 0;
    GC_ERROR r = GetReg(ctx, kRegInterrupt, &status);
    if (r != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineWaitReg);
      return r;
    }
    // Ten bits from bit 7 count the waiting events. A status of 0x40180 gives 3, with the enable
    // in bit 18 masked away, and events_pending becomes 1. The event handled now is part of the
    // count, so more than one means another call is needed.
    const uint32_t events = (status >> 7) & 0x3FFu;
    dev->events_pending = events > 1 ? 1 : 0;
    if (status & (1u << 17)) KV_LOG(KV_DL_ERROR, "PCIe_WaitForEvent: Error: event queue overflow\n");
    // A notification can outlive its event, for instance when a discard reset the event queue in
    // between. That is no error of the stream, hence the separate code.
    if (events == 0) return GC_ERR_NO_DATA;
    uint32_t info = 0;
    r = GetReg(ctx, kRegEventInfo, &info);
    if (r != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineWaitReg);
      return r;
    }
    const uint32_t slot = info & 0xFFFu;
    source = (info >> 26) & 0x3Fu;
    // The camera reports a slot, not a buffer. The table filled by PCIe_QueueBuffer turns it into
    // the buffer id that the queue is searched for.
    id = dev->slot_buffer_ids[slot];
    reported = (info & 0x1000u) != 0;
    if (reported) {
      DAL_BufferList& queue = dev->common.input_queue;
      if (queue.count == 0 || queue.head == nullptr) {
        KV_LOG(KV_DL_ERROR, "PCIe_WaitForEvent: Error: input queue is empty\n");
        return GC_ERR_INVALID_BUFFER;
      }
      DAL_COMMON_Buffer* head = queue.head->buffer;
      DAL_COMMON_Buffer* found = nullptr;
      // Buffers normally complete in the order they were queued, so the head is tried first.
      // Another id is logged and then searched for from the head, which lets the stream go on
      // after a completion out of order.
      if (head->index == id) {
        found = head;
      } else {
        KV_LOG(KV_DL_WARNING, "PCIe_WaitForEvent: Error: buffer id is %d expected %d\n",
               static_cast<int>(id), static_cast<int>(head->index));
        for (DAL_BufferNode* n = queue.head; n != nullptr; n = n->next) {
          if (n->buffer->index == id) {
            found = n->buffer;
            KV_LOG(KV_DL_ERROR, "PCIe_WaitForEvent: %08X %d\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)), static_cast<int>(id));
            break;
          }
        }
        if (found == nullptr) {
          KV_LOG(KV_DL_ERROR,
                 "PCIe_WaitForEvent: Error: couldn't find buffer in input queue\n");
          return GC_ERR_INVALID_BUFFER;
        }
      }
      (void)DAL_BufferList_Remove(&queue, found);  // found in this queue just above, under its lock
      // The buffer has left the input queue and may be queued again once it has been delivered.
      // The pointer in taken carries it out of the locked scope.
      found->queued = 0;
      taken = reinterpret_cast<PCIe_Buffer*>(found);
    }
  }

  if (!reported) {
    // Source 1 without a buffer means that a lost frame cost nothing, so it counts as success.
    if (source == 1) {
      KV_LOG(KV_DL_WARNING,
             "PCIe_WaitForEvent: Warning: frame lost reported, but no buffer was lost (e.g. due "
             "to calling AcqAbort)\n");
      return GC_ERR_SUCCESS;
    }
    if (source == 0) {
      // A completion that names no buffer has nothing to post.
      KV_LOG(KV_DL_WARNING, "PCIe_WaitForEvent: Error: complete data reported without a buffer\n");
      return GC_ERR_INVALID_BUFFER;
    }
    KV_LOG(KV_DL_WARNING, "PCIe_WaitForEvent: Error: invalid Int_Source:%d\n",
           static_cast<int>(source));
    return GC_ERR_INVALID_ID;
  }
  GC_ERROR r;
  if (source == 0) {
    KV_LOG(KV_DL_TRACE, "PCIe_WaitForEvent: complete data transfered. Size %d, BuffID:%d\n",
           static_cast<int>(taken->length), static_cast<int>(id));
    // A complete buffer is posted with its full length as the filled size, a lost one below with
    // size 0.
    r = DAL_COMMON_Device_NewBufferEventComes(ctx, 1, &taken->common,
                                              static_cast<int32_t>(taken->length));
  } else if (source == 1) {
    KV_LOG(KV_DL_TRACE,
           "PCIe_WaitForEvent: incomplete data occoured, buffer lost (e.g. due to high "
           "bandwidth). BuffID:%d\n",
           static_cast<int>(id));
    r = DAL_COMMON_Device_NewBufferEventComes(ctx, 2, &taken->common, 0);
  } else {
    KV_LOG(KV_DL_WARNING, "PCIe_WaitForEvent: Error: invalid Int_Source:%d\n",
           static_cast<int>(source));
    return GC_ERR_INVALID_ID;
  }
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineWaitPost);
    return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- information ----

GC_ERROR PCIe_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                            int32_t* piType, void* pBuffer, size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "PCIe_GetBufferInfo id:%d\n", static_cast<int>(iInfoCmd));
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is NULL", kLineInfoCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (hBuffer == nullptr) {
    PCIE_FATAL("hBuffer is NULL", kLineInfoBuffer);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piType == nullptr) {
    PCIE_FATAL("piType is NULL", kLineInfoType);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piSize == nullptr) {
    PCIE_FATAL("piSize is NULL", kLineInfoSize);
    return GC_ERR_INVALID_PARAMETER;
  }
  auto* b = static_cast<PCIe_Buffer*>(hBuffer);
  // A revoked buffer has no header page any more, and most answers are read from it, so such a
  // record is refused for every command.
  if (b->header_page == nullptr) {
    PCIE_FATAL("image_header UserAddr is NULL", kLineInfoHeader);
    return GC_ERR_INVALID_PARAMETER;
  }
  namespace h = pcie_header;
  BufferCopy v;
  switch (iInfoCmd) {
    // Each case puts its answer into v together with its data type, and the copy at the end hands
    // it to the caller. Cases that must fail return directly and so leave the caller's buffer
    // untouched.
    case 0: v.SetPointer(b->common.memory); break;
    case 1: case 9: case 27: v.SetInteger(b->length, INFO_DATATYPE_SIZET); break;
    case 3: case 28:
      // The header value is multiplied by 4 for both commands, so a stored 1000 is answered as
      // 4000.
      v.SetInteger(static_cast<int64_t>(HeaderValue<uint64_t>(b, h::kTimestamp) * 4),
                   INFO_DATATYPE_UINT64);
      break;
    case 4: v.SetBool8(b->common.new_data); break;
    case 5: {
      uint8_t queued;
      {
        QueueLock lock(Dev(ctx));
        // Answered from the input queue itself under the lock, not from the queued flag of the
        // record.
        queued = DAL_BufferList_Contains(&ctx->device_ctx->input_queue, &b->common) ? 1 : 0;
      }
      v.SetBool8(queued);
      break;
    }
    case 7: v.SetBool8(b->common.incomplete); break;
    case 10: v.SetInteger(HeaderValue<uint32_t>(b, h::kWidth), INFO_DATATYPE_SIZET); break;
    case 11: case 22: v.SetInteger(HeaderValue<uint32_t>(b, h::kHeight), INFO_DATATYPE_SIZET); break;
    case 12: v.SetInteger(HeaderValue<uint32_t>(b, h::kXOffset), INFO_DATATYPE_SIZET); break;
    case 13: v.SetInteger(HeaderValue<uint32_t>(b, h::kYOffset), INFO_DATATYPE_SIZET); break;
    case 14: v.SetInteger(HeaderValue<uint32_t>(b, h::kXPadding), INFO_DATATYPE_SIZET); break;
    case 15: v.SetInteger(0, INFO_DATATYPE_SIZET); break;
    case 16:
      v.SetInteger(static_cast<int64_t>(HeaderValue<uint64_t>(b, h::kFrameId)),
                   INFO_DATATYPE_UINT64);
      break;
    case 17: v.SetBool8(1); break;
    case 18: v.SetInteger(static_cast<int64_t>(b->image_offset), INFO_DATATYPE_SIZET); break;
    case 19: v.SetInteger(1, INFO_DATATYPE_SIZET); break;
    case 20: v.SetInteger(HeaderValue<uint32_t>(b, h::kPixelFormat), INFO_DATATYPE_UINT64); break;
    case 21: v.SetInteger(1, INFO_DATATYPE_UINT64); break;
    case 26: v.SetInteger(1, INFO_DATATYPE_INT32); break;
    case 29: case 30: v.SetBool8(0); break;
    case 1001: v.SetInteger(HeaderValue<uint32_t>(b, h::kValue1001), INFO_DATATYPE_UINT32); break;
    case 1002: v.SetInteger(HeaderValue<uint32_t>(b, h::kValue1002), INFO_DATATYPE_UINT32); break;
    case 1006: v.SetInteger(HeaderValue<uint32_t>(b, h::kValue1006), INFO_DATATYPE_UINT32); break;
    case 1003: {
      // Joins a 16-bit high part and a 32-bit low part into a 48-bit counter. High 1 and low 0
      // make 4294967296, and the division by 250 gives 17179869. The widening comes before the
      // shift, as a 32-bit shift would lose the high part; the answer keeps the low 32 bits of the
      // quotient.
      const uint64_t counter =
          (static_cast<uint64_t>(HeaderValue<uint16_t>(b, h::kCounterHigh)) << 32) +
          HeaderValue<uint32_t>(b, h::kCounterLow);
      v.SetInteger(static_cast<uint32_t>(counter / 250), INFO_DATATYPE_UINT32);
      break;
    }
    // This value and those of 1041 to 1044 come from the context, where
    // PCIe_SetBufferInfoContextValue stored them. They are the current settings, not values
    // recorded with the image.
    case 1004: v.SetFloat(ctx->gain_ratio); break;
    case 1005: v.SetInteger(0xFFFF, INFO_DATATYPE_UINT32); break;
    case 1030: case 1031: case 1032: case 1033: case 1034:
      // Five consecutive 32-bit fields: command 1032 reads at offset 8 from the first.
      v.SetInteger(HeaderValue<uint32_t>(b, h::kValues1030 + 4 * (iInfoCmd - 1030)),
                   INFO_DATATYPE_UINT32);
      break;
    case 1036: {
      const uint32_t lines = DAL_GetAttrDigitalLinesType(ctx);
      uint32_t value;
      // For line types 5 and 6 both states are 24 bits wide, made of a 16-bit low part and one
      // high byte. The low five bits of each are dropped, then bit 5 of the first state moves to
      // bit 16 and bit 5 of the second to bit 0. With 0x20 in both, the answer is 0x10001.
      if (lines == 5 || lines == 6) {
        const uint32_t a = HeaderValue<uint16_t>(b, h::kLineStateALow) +
                           b->header_page[h::kLineStateAHigh] * 65536u;
        const uint32_t bw = HeaderValue<uint16_t>(b, h::kLineStateBLow) +
                            b->header_page[h::kLineStateBHigh] * 65536u;
        value = ((a & ~0x1Fu) << 11) + (bw >> 5);
      } else {
        // For the other line types the first state fills the upper 16 bits and the second the
        // lower: 1 and 2 give 0x00010002.
        value = HeaderValue<uint16_t>(b, h::kLineStateALow) * 65536u +
                HeaderValue<uint16_t>(b, h::kLineStateBLow);
      }
      v.SetInteger(value, INFO_DATATYPE_UINT32);
      break;
    }
    case 1041: v.SetFloat(ctx->lg_black); break;
    case 1042: v.SetFloat(ctx->hg_black); break;
    case 1043: v.SetFloat(ctx->hg_range); break;
    case 1044: v.SetFloat(ctx->lg_range); break;
    case 1045: {
      // Two conditions must hold, a listed sensor type and bit 15 of the register. The type is
      // tested first, so other sensors cause no register access.
      if (!IsValue1045SensorType(DAL_GetAttrSensorType(ctx))) return GC_ERR_NOT_IMPLEMENTED;
      uint32_t available = 0;
      const GC_ERROR r = GetReg(ctx, kRegValueAvailable, &available);
      if (r != GC_ERR_SUCCESS) {
        PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineInfoReg);
        return r;
      }
      if ((available & 0x8000u) == 0) return GC_ERR_NOT_IMPLEMENTED;
      // The header stores tenths, so 365 is answered as 36.5.
      v.SetFloat(HeaderValue<uint32_t>(b, h::kValueTenths) / 10.0);
      break;
    }
    case 1057: {
      const bool type71 = DAL_GetAttrSensorType(ctx) == 71;
      // The first context value is given only for sensor type 71 and only when the second value is
      // above 1; otherwise the answer is 0, not an error.
      v.SetInteger(type71 && ctx->buffer_info_value_b > 1 ? ctx->buffer_info_value_a : 0,
                   INFO_DATATYPE_UINT32);
      break;
    }
    case 1058:
      v.SetInteger(DAL_GetAttrSensorType(ctx) == 71 ? HeaderValue<uint32_t>(b, h::kValueTenths) : 0,
                   INFO_DATATYPE_UINT32);
      break;
    case 1059:
      v.SetInteger(DAL_GetAttrSensorType(ctx) == 71 ? ctx->buffer_info_value_b : 0,
                   INFO_DATATYPE_UINT32);
      break;
    default:
      // Commands not handled here go to the default handler with the caller's own arguments, and
      // its result is returned unchanged.
      return DEF_GetBufferInfo(ctx, hBuffer, iInfoCmd, piType, pBuffer, piSize);
  }
  return v.CopyValue(piType, pBuffer, piSize);
}

GC_ERROR PCIe_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                void* pBuffer, size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "PCIe_DataStreamGetInfo id:%d\n", static_cast<int>(iInfoCmd));
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is NULL", kLineStreamInfoCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piType == nullptr) {
    PCIE_FATAL("piType is NULL", kLineStreamInfoType);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piSize == nullptr) {
    PCIE_FATAL("piSize is NULL", kLineStreamInfoSize);
    return GC_ERR_INVALID_PARAMETER;
  }
  BufferCopy v;
  uint32_t value = 0;
  // Reads a register into the shared local and logs a refusal. The cases set v even after a failed
  // read, which has no effect because the check after the switch returns before anything is
  // copied.
  auto read = [ctx, &value](uint32_t reg) {
    const GC_ERROR r = GetReg(ctx, reg, &value);
    if (r != GC_ERR_SUCCESS) PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineStreamInfoReg);
    return r;
  };
  GC_ERROR r = GC_ERR_SUCCESS;
  switch (iInfoCmd) {
    case 1:
      // Bit 1 of the capabilities decides which of two registers holds the count.
      r = read((ctx->capabilities & 2u) ? kRegDeliveredNew : kRegDeliveredOld);
      v.SetInteger(value, INFO_DATATYPE_UINT64);
      break;
    case 2:
      r = read(kRegUnderrun);
      v.SetInteger(value, INFO_DATATYPE_UINT64);
      break;
    case 3: {
      int32_t count;
      {
        // The lock covers only the copy of the count, so the number may be out of date by the time
        // the caller sees it.
        QueueLock lock(Dev(ctx));
        count = ctx->device_ctx->announced.count;
      }
      v.SetInteger(count, INFO_DATATYPE_SIZET);
      break;
    }
    case 8: v.SetBool8(ctx->is_grabbing); break;
    case 9: v.SetBool8(0); break;
    case 13: v.SetInteger(PCIe_PAGE_SIZE, INFO_DATATYPE_SIZET); break;
    case 1001: {
      uint32_t limit = DriverBufferLimit();
      // The answer is the smaller of the driver's limit and kMaxNumBufLimit. A parameter of 30000
      // gives 10000 and a warning; one of 600000 gives 200000, which is cut to 100000.
      if (limit >= kMaxNumBufLimit) {
        limit = kMaxNumBufLimit;
      } else {
        KV_LOG(KV_DL_WARNING,
               "PCIe_DataStreamGetInfo Warning: number of buffers count:%d will be limited by "
               "driver limit:%d\n",
               static_cast<int>(kMaxNumBufLimit), static_cast<int>(limit));
      }
      v.SetInteger(limit, INFO_DATATYPE_UINT32);
      break;
    }
    case 1002:
      r = read(kRegStreamValue);
      v.SetInteger(value, INFO_DATATYPE_UINT32);
      break;
    case 1003: v.SetInteger(PCIe_TRANSPORT_BUFFER_COMMIT, INFO_DATATYPE_UINT32); break;
    case 1004:
      r = read(kRegDmaControl);
      v.SetInteger((value & 0x400u) ? 1 : 0, INFO_DATATYPE_UINT32);
      break;
    case 1005: case 1006: case 1007:
      // The same register selects and answers: writing 0, 1 or 2 for commands 1005 to 1007 chooses
      // the value, and the read that follows fetches it. If the write is refused, the read is left
      // out, as it would return the value of an earlier selection.
      r = SetReg(ctx, kRegSelector, iInfoCmd - 1005);
      if (r != GC_ERR_SUCCESS) {
        PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineStreamInfoReg);
      } else {
        r = read(kRegSelector);
      }
      v.SetInteger(value, INFO_DATATYPE_UINT32);
      break;
    default:
      KV_LOG(KV_DL_WARNING, "PCIe_DataStreamGetInfo Warning: not implemented infoCmd:%d\n",
             static_cast<int>(iInfoCmd));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r != GC_ERR_SUCCESS) return r;
  return v.CopyValue(piType, pBuffer, piSize);
}

// ---- transport settings ----

#define PCIE_CHECK_VALUE(ctx, value)                 \
  if ((ctx) == nullptr) {                            \
    PCIE_FATAL("ctx is zero", kLineValueCtx);        \
    return GC_ERR_INVALID_PARAMETER;                 \
  }                                                  \
  if ((value) == nullptr) {                          \
    PCIE_FATAL("value is zero", kLineValueOut);      \
    return GC_ERR_INVALID_PARAMETER;                 \
  }
// Returns from the function that uses it, so it fits only functions returning GC_ERROR and belongs
// at their start, before the context is used.
#define PCIE_CHECK_CTX(ctx)                          \
  if ((ctx) == nullptr) {                            \
    PCIE_FATAL("ctx is zero", kLineValueCtx);        \
    return GC_ERR_INVALID_PARAMETER;                 \
  }

GC_ERROR PCIe_SetTransportDataTarget(DAL_Context* ctx, int32_t target) {
  PCIE_CHECK_CTX(ctx);
  // Only the two groups matter afterwards: 1 and 3 switch the processor synchronisation of the
  // image pages off, 0 and 2 switch it on. Another value leaves the setting unchanged.
  switch (target) {
    case 1: case 3: ctx->transport_to_gpu = 1; return GC_ERR_SUCCESS;
    case 0: case 2: ctx->transport_to_gpu = 0; return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_ERROR, "PCIe_SetTransportDataTarget Error: target not supported\n");
      return GC_ERR_INVALID_PARAMETER;
  }
}

GC_ERROR PCIe_SetAcquisitionTransportBufferCommit_Settable(DAL_Context* ctx, int32_t value) {
  PCIE_CHECK_CTX(ctx);
  // The commit count is fixed in this back end, so exactly one value is accepted and nothing is
  // stored. The getter and its minimum and maximum all report the same constant.
  if (value != static_cast<int32_t>(PCIe_TRANSPORT_BUFFER_COMMIT)) {
    KV_LOG(KV_DL_TRACE, "PCIe_SetAcquisitionTransportBufferCommit Error: invalid value\n");
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_SetAcquisitionTransportBufferCommit(DAL_Context* ctx, int32_t value) {
  const GC_ERROR r = PCIe_SetAcquisitionTransportBufferCommit_Settable(ctx, value);
  if (r != GC_ERR_SUCCESS) PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineCommitSet);
  return r;
}

GC_ERROR PCIe_GetAcquisitionTransportBufferCommit(DAL_Context* ctx, int32_t* value) {
  PCIE_CHECK_VALUE(ctx, value);
  *value = PCIe_TRANSPORT_BUFFER_COMMIT;
  return GC_ERR_SUCCESS;
}
GC_ERROR PCIe_GetAcquisitionTransportBufferCommit_Min(DAL_Context* ctx, int32_t* value) {
  return PCIe_GetAcquisitionTransportBufferCommit(ctx, value);
}
GC_ERROR PCIe_GetAcquisitionTransportBufferCommit_Max(DAL_Context* ctx, int32_t* value) {
  return PCIe_GetAcquisitionTransportBufferCommit(ctx, value);
}

GC_ERROR PCIe_SetBufferInfoContextValue(DAL_Context* ctx, uint32_t value_type, double value) {
  PCIE_CHECK_CTX(ctx);
  // The value types are the info commands under which PCIe_GetBufferInfo returns these values. A
  // new one needs a case in both functions. The values are stored without a range check.
  switch (value_type) {
    case 1004: ctx->gain_ratio = value; return GC_ERR_SUCCESS;
    case 1041: ctx->lg_black = value; return GC_ERR_SUCCESS;
    case 1042: ctx->hg_black = value; return GC_ERR_SUCCESS;
    case 1043: ctx->hg_range = value; return GC_ERR_SUCCESS;
    case 1044: ctx->lg_range = value; return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_WARNING, "PCIe_SetBufferInfoContextValue Error: invalid value_type:%d\n",
             static_cast<int>(value_type));
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

GC_ERROR PCIe_SetConcatenatedImagesCount_Settable(DAL_Context* ctx, int32_t value) {
  PCIE_CHECK_CTX(ctx);
  // The limits are those reported by the minimum and maximum getters below, both inclusive.
  if (value < 1 || value > static_cast<int32_t>(PCIe_MAX_CONCATENATED)) return GC_ERR_INVALID_VALUE;
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_SetConcatenatedImagesCount(DAL_Context* ctx, int32_t value) {
  PCIE_CHECK_CTX(ctx);
  KV_LOG(KV_DL_TRACE, "PCIe_SetConcatenatedImagesCount : %d\n", static_cast<int>(value));
  // The check goes through the handler table instead of calling the function above directly, so a
  // replaced handler decides here too. A refused value leaves the stored count as it was.
  const GC_ERROR r = ctx->handlers.SetConcatenatedImagesCount_Settable(ctx, value);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineConcatSet);
    return r;
  }
  // PCIe_AnnounceBuffer copies this into a buffer only when the concatenated mode is on. The check
  // has already excluded negative values, so the cast is exact.
  ctx->concatenated_images_count = static_cast<uint32_t>(value);
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_GetConcatenatedImagesCount(DAL_Context* ctx, int32_t* value) {
  PCIE_CHECK_VALUE(ctx, value);
  *value = static_cast<int32_t>(ctx->concatenated_images_count);
  return GC_ERR_SUCCESS;
}
GC_ERROR PCIe_GetConcatenatedImagesCount_Min(DAL_Context* ctx, int32_t* value) {
  PCIE_CHECK_VALUE(ctx, value);
  *value = 1;
  return GC_ERR_SUCCESS;
}
GC_ERROR PCIe_GetConcatenatedImagesCount_Max(DAL_Context* ctx, int32_t* value) {
  PCIE_CHECK_VALUE(ctx, value);
  *value = static_cast<int32_t>(PCIe_MAX_CONCATENATED);
  return GC_ERR_SUCCESS;
}
GC_ERROR PCIe_SetConcatenatedImagesMode(DAL_Context* ctx, int32_t value) {
  PCIE_CHECK_CTX(ctx);
  KV_LOG(KV_DL_TRACE, "PCIe_SetConcatenatedImagesMode : %d\n", static_cast<int>(value));
  // Any nonzero value is stored as 1, which is what the getter then returns. The count is kept
  // while the mode is off and applies again when it is switched on.
  ctx->concatenated_images_mode = value != 0 ? 1 : 0;
  return GC_ERR_SUCCESS;
}
GC_ERROR PCIe_GetConcatenatedImagesMode(DAL_Context* ctx, int32_t* value) {
  PCIE_CHECK_VALUE(ctx, value);
  *value = ctx->concatenated_images_mode;
  return GC_ERR_SUCCESS;
}
// Adds the current image and header sizes from the context: 1000 and 24 give 1024. The result
// follows these two fields at the time of the call and does not depend on the concatenated mode.
GC_ERROR PCIe_GetConcatenatedImagesTransportImgOffset(DAL_Context* ctx, int32_t* value) {
  PCIE_CHECK_VALUE(ctx, value);
  *value = ctx->actual_image_size + ctx->actual_header_size;
  return GC_ERR_SUCCESS;
}
