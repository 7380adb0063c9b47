// PCIe back end of the device access layer: every camera operation is one
// request on the kernel driver's descriptor (through the DAL PCIe driver
// seam), with register access, serial numbers, capabilities, the DMA engine
// reset, the lens-controller SPI transfer, DMA buffers pinned by the driver,
// the descriptor chain, queueing, events and stream information.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_Context.h"

// ---- driver requests ----

constexpr unsigned long IOCTL_GET_REG = 0xC0187801ul;
constexpr unsigned long IOCTL_SET_REG = 0x40147802ul;
constexpr unsigned long IOCTL_LOCK_MEMORY = 0xC0207803ul;
constexpr unsigned long IOCTL_UNLOCK_MEMORY = 0x40287804ul;
constexpr unsigned long IOCTL_INITIALIZE_INTERRUPT = 0x40207807ul;
constexpr unsigned long IOCTL_READ_REG_BLOCK = 0xC0187809ul;
constexpr unsigned long IOCTL_SYNC_FOR_CPU = 0x4028780Aul;
constexpr unsigned long IOCTL_SYNC_FOR_DEVICE = 0x4028780Bul;

// The Linux request number: direction (1 write, 2 read, 3 both) in bits
// 30-31, record size in bits 16-29, type letter in bits 8-15, number below.
[[nodiscard]] constexpr unsigned long PCIe_RequestNumber(unsigned dir, unsigned nr, unsigned size) {
  return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) |
         (0x78ul << 8) | nr;
}
static_assert(IOCTL_GET_REG == PCIe_RequestNumber(3, 1, 24));
static_assert(IOCTL_SET_REG == PCIe_RequestNumber(1, 2, 20));
static_assert(IOCTL_LOCK_MEMORY == PCIe_RequestNumber(3, 3, 32));
static_assert(IOCTL_UNLOCK_MEMORY == PCIe_RequestNumber(1, 4, 40));
static_assert(IOCTL_INITIALIZE_INTERRUPT == PCIe_RequestNumber(1, 7, 32));
static_assert(IOCTL_READ_REG_BLOCK == PCIe_RequestNumber(3, 9, 24));
static_assert(IOCTL_SYNC_FOR_CPU == PCIe_RequestNumber(1, 10, 40));
static_assert(IOCTL_SYNC_FOR_DEVICE == PCIe_RequestNumber(1, 11, 40));

// Register request; reads carry a 64-bit destination at offset 16, the write
// its 32-bit value.
struct PCIe_RegisterRequest {
  uint32_t region;
  uint32_t offset;  // register number x 4
  uint32_t width;   // 4
  uint32_t count;   // 1, or the block length / 4
  union {
    uint32_t value;
    uint64_t destination;
  };
};
struct PCIe_LockRequest {
  uint64_t address;
  uint32_t length;
  uint32_t pages;
  uint8_t kind;  // 0 image and header memory, 1 descriptor memory
  uint8_t reserved[7];
};
struct PCIe_PageEntry {
  uint32_t length;
  uint32_t driver_word;
  uint64_t bus_address;
  uint8_t driver_bytes[24];
};
struct PCIe_InterruptRequest {
  uint64_t handle;
  uint32_t words[6];
};
struct PCIe_DmaDescriptor {
  uint32_t address_low;
  uint32_t address_high;
  uint32_t length;
  uint16_t flags;  // 1 last piece of the buffer, 2 link to the next page
  uint16_t zero;
};

constexpr size_t PCIe_REGISTER_REQUEST_READ_SIZE = 16;
constexpr size_t PCIe_REGISTER_REQUEST_WRITE_SIZE = 20;
constexpr size_t PCIe_REGISTER_REQUEST_BLOCK_SIZE = 24;
static_assert(sizeof(PCIe_RegisterRequest) == 24);
static_assert(offsetof(PCIe_RegisterRequest, value) == 16);
static_assert(sizeof(PCIe_LockRequest) == 24);
static_assert(offsetof(PCIe_LockRequest, kind) == 16);
static_assert(sizeof(PCIe_PageEntry) == 40);
static_assert(offsetof(PCIe_PageEntry, bus_address) == 8);
static_assert(sizeof(PCIe_InterruptRequest) == 32);
static_assert(sizeof(PCIe_DmaDescriptor) == 16);

constexpr uint32_t PCIe_PAGE_SIZE = 4096;
constexpr uint32_t PCIe_DESCRIPTORS_PER_PAGE = PCIe_PAGE_SIZE / sizeof(PCIe_DmaDescriptor);
constexpr uint16_t PCIe_DESCRIPTOR_LAST = 1;
constexpr uint16_t PCIe_DESCRIPTOR_LINK = 2;
constexpr uint32_t PCIe_SLOT_COUNT = 4096;         // hardware buffer slots
constexpr uint32_t PCIe_MAX_ANNOUNCED = 100000;    // buffers per stream
constexpr uint32_t PCIe_MAX_CONCATENATED = 16382;  // images per buffer
constexpr uint32_t PCIe_TRANSPORT_BUFFER_COMMIT = 500;

// ---- records ----

// The device record of a PCIe camera: the common record first.
struct DAL_PCIe_Device {
  DAL_COMMON_Device common;
  uint32_t slot_buffer_ids[PCIe_SLOT_COUNT];  // buffer id by hardware slot
  uint32_t next_slot;                         // 12 bits, wrapping
  uint8_t events_pending;  // more notifications wait than the one just read
};

// One announced buffer; a BUFFER_HANDLE is its address.
struct PCIe_Buffer {
  DAL_COMMON_Buffer common;  // queued, index (the buffer id), memory, user pointer, flags
  uint8_t caller_memory;     // 0 when AllocAndAnnounceBuffer mapped it
  uint32_t announce_id;
  uint32_t images_count;
  uint8_t queue_flag_27;
  uint8_t locked;
  uint32_t first_descriptor_low;
  uint32_t first_descriptor_high;
  uint8_t queue_flag_26;
  PCIe_LockRequest image_region;
  PCIe_PageEntry* image_pages;
  uint32_t image_pages_size;
  PCIe_LockRequest descriptor_region;
  PCIe_PageEntry* descriptor_pages;
  uint32_t descriptor_pages_size;
  PCIe_LockRequest header_region;
  PCIe_PageEntry* header_pages;
  uint32_t header_pages_size;
  uint64_t first_descriptor_bus_address;
  uint32_t length;
  uint8_t* descriptor_memory;
  uint8_t* header_page;
  uint64_t image_offset;
  uint8_t checksum;
};

// The header the camera writes at the start of the header page.
namespace pcie_header {
constexpr size_t kFrameId = 8;
constexpr size_t kTimestamp = 20;
constexpr size_t kPixelFormat = 28;
constexpr size_t kWidth = 32;
constexpr size_t kHeight = 36;
constexpr size_t kXOffset = 40;
constexpr size_t kYOffset = 44;
constexpr size_t kXPadding = 48;
constexpr size_t kCounterLow = 52;
constexpr size_t kLineStateALow = 56;
constexpr size_t kLineStateAHigh = 58;
constexpr size_t kLineStateBHigh = 59;
constexpr size_t kLineStateBLow = 60;
constexpr size_t kCounterHigh = 62;
constexpr size_t kValue1001 = 64;
constexpr size_t kValue1002 = 68;
constexpr size_t kValueTenths = 80;
constexpr size_t kValue1006 = 96;
constexpr size_t kValues1030 = 132;
}  // namespace pcie_header

// Number of descriptor pages for a buffer of that many image pages.
[[nodiscard]] constexpr uint32_t PCIe_DescriptorPageCount(uint32_t pages) { return (pages + 1) / 255 + 1; }

// ---- table fill ----

// Defaults, the common event and queue handlers, then the PCIe operations.
void DAL_PCIe_Fill_Handlers(DAL_Context* ctx);

// ---- requests and registers ----

// 1 when the request succeeded, 0 otherwise (also when no block could be
// allocated).
[[nodiscard]] int PCIe_Ioctl(int fd, unsigned long request, const void* record, size_t record_size,
               void* user_pointer);

[[nodiscard]] GC_ERROR PCIe_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value);
[[nodiscard]] GC_ERROR PCIe_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value);
[[nodiscard]] GC_ERROR PCIe_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t reg, void* data,
                       uint32_t length);
[[nodiscard]] GC_ERROR PCIe_SendCommand(DAL_Context* ctx, uint16_t request, const void* data, uint32_t length,
                          void* answer, uint32_t capacity, uint32_t* answer_length);
[[nodiscard]] GC_ERROR PCIe_GetCameraSN(DAL_Context* ctx, uint32_t* camera_sn, uint32_t* camera_user_id);
// Writes the 12-character text and its terminator (capacity at least 13).
[[nodiscard]] GC_ERROR PCIe_GetCameraSNE(DAL_Context* ctx, char* camera_sne, size_t capacity);
[[nodiscard]] GC_ERROR PCIe_BuildCameraCapabilities(DAL_Context* ctx);
[[nodiscard]] uint32_t PCIe_HasCapability(DAL_Context* ctx, uint32_t mask);
[[nodiscard]] GC_ERROR PCIe_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR PCIe_Uninitialize(DAL_Context* ctx);
// Tries left (1 to 499) when the engine came to rest, 0 otherwise.
[[nodiscard]] int32_t PCIe_DMA_Reset(DAL_Context* ctx);
[[nodiscard]] GC_ERROR PCIe_SetInterruptEnable(DAL_Context* ctx, uint32_t state);
[[nodiscard]] GC_ERROR PCIe_LC_SPI_Transfer(DAL_Context* ctx, uint32_t data, uint32_t* out, uint32_t flag9,
                              uint32_t flag10, uint32_t flag11, uint32_t flag12, uint32_t upper);
[[nodiscard]] GC_ERROR PCIe_LC_Read_Status(DAL_Context* ctx, uint32_t* out);

// ---- stream, buffers and events ----

[[nodiscard]] GC_ERROR PCIe_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                DS_HANDLE* phDataStream);
[[nodiscard]] GC_ERROR PCIe_DataStreamClose(DAL_Context* ctx);
[[nodiscard]] GC_ERROR PCIe_StartStreaming(DAL_Context* ctx);
[[nodiscard]] GC_ERROR PCIe_StopStreaming(DAL_Context* ctx);
[[nodiscard]] GC_ERROR PCIe_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize, void* pPrivate,
                             BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR PCIe_AllocAndAnnounceBuffer(DAL_Context* ctx, size_t iSize, void* pPrivate,
                                     BUFFER_HANDLE* phBuffer);
[[nodiscard]] uint8_t PCIe_BufferChecksum(const PCIe_Buffer* buffer);
[[nodiscard]] GC_ERROR PCIe_QueueBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer);
[[nodiscard]] GC_ERROR PCIe_RevokeBuffer(DAL_Context* ctx, DAL_COMMON_Buffer* buffer);
[[nodiscard]] GC_ERROR PCIe_RegisterEvent(DAL_Context* ctx, uint32_t iEventID);
[[nodiscard]] GC_ERROR PCIe_UnRegisterEvent(DAL_Context* ctx, uint32_t iEventID);
[[nodiscard]] GC_ERROR PCIe_FlushQueue_AcqQueueAllDiscard(DAL_Context* ctx);
[[nodiscard]] GC_ERROR PCIe_Device_NewBufferEventComes(DAL_Context* ctx, uint32_t type,
                                         DAL_COMMON_Buffer* buffer);
[[nodiscard]] GC_ERROR PCIe_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms);
[[nodiscard]] GC_ERROR PCIe_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                            int32_t* piType, void* pBuffer, size_t* piSize);
[[nodiscard]] GC_ERROR PCIe_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                void* pBuffer, size_t* piSize);

[[nodiscard]] GC_ERROR PCIe_SetTransportDataTarget(DAL_Context* ctx, int32_t target);
[[nodiscard]] GC_ERROR PCIe_SetAcquisitionTransportBufferCommit(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR PCIe_SetAcquisitionTransportBufferCommit_Settable(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR PCIe_GetAcquisitionTransportBufferCommit(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR PCIe_GetAcquisitionTransportBufferCommit_Min(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR PCIe_GetAcquisitionTransportBufferCommit_Max(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR PCIe_SetBufferInfoContextValue(DAL_Context* ctx, uint32_t value_type, double value);
[[nodiscard]] GC_ERROR PCIe_SetConcatenatedImagesCount(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR PCIe_SetConcatenatedImagesCount_Settable(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR PCIe_GetConcatenatedImagesCount(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR PCIe_GetConcatenatedImagesCount_Min(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR PCIe_GetConcatenatedImagesCount_Max(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR PCIe_SetConcatenatedImagesMode(DAL_Context* ctx, int32_t value);
[[nodiscard]] GC_ERROR PCIe_GetConcatenatedImagesMode(DAL_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR PCIe_GetConcatenatedImagesTransportImgOffset(DAL_Context* ctx, int32_t* value);

// At device close, once no thread uses the record: takes every announced
// buffer out of the lists, releases what the back end pinned and mapped for
// it and frees its record, whatever the camera answers (it may be gone).
void PCIe_ReleaseDevice(DAL_Context* ctx);
