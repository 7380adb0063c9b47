/*
 * Exchanges configuration pages and version text with the camera as mailbox frames sent through
 * the device access layer. A read builds a header, takes the resource lock, sends the header,
 * fetches the answer and releases the lock; a page write sends header and data in one frame.
 * Configuration reads store the first byte they receive in the device context as config_page, and
 * a later write puts that value in its header, so a read has to come before a write. Page lengths
 * are checked against a page-size source that can be replaced and is shared by all contexts.
 */
#include "Layers/SAL/B/SAL_BorinCamsSandbox.h"

#include <cstdlib>
#include <cstring>

#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "platform/kv_log.h"

// Only logs, so the caller still has to return the error itself. As a macro it expands __func__
// and __LINE__ where it is used, so the log names the failing function.
#define SL_SAL_EXPECT_FAILED()                                                             \
  KV_LOG(KV_DL_FATAL,                                                                      \
         "kvAPI error: Expected KV_OK in:../Layers/SAL/B/SAL_BorinCamsSandbox %s/Line:%d\n", \
         __func__, __LINE__)

namespace {

// The packed page size of the calibration data converter that the camera's
// cross-layer context holds. Without a converter, or while it does not yet
// know the camera's layout (it throws), there is no page size, so
// configuration pages are refused.
[[nodiscard]] uint32_t ConverterPackedPageSize(SAL_Context* sal) {
  if (sal == nullptr || sal->CHF_context == nullptr) return 0;
  CalibDataStructureConverter* converter = sal->CHF_context->cds;
  if (converter == nullptr) return 0;
  try {
    return converter->GetPackedPageSize();
  } catch (...) {
    return 0;
  }
}

// Never null: the setter puts the converter-based default back when it is given null, so
// SL_GetPackedPageSize can call it unchecked.
SL_PackedPageSizeFn g_page_size = ConverterPackedPageSize;

constexpr uint32_t kVersionBuffer = 4096;

// The device context when its register slots are there, else null.
DAL_Context* Device(SAL_Context* sal) {
  if (sal == nullptr || sal->DAL_context == nullptr) return nullptr;
  DAL_Context* dal = sal->DAL_context;
  if (dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) return nullptr;
  return dal;
}

}  // namespace

// Returns the source that was active before, so a caller can put it back afterwards.
SL_PackedPageSizeFn SL_SetPackedPageSizeSource(SL_PackedPageSizeFn source) {
  const SL_PackedPageSizeFn previous = g_page_size;
  g_page_size = source != nullptr ? source : ConverterPackedPageSize;
  return previous;
}

uint32_t SL_GetPackedPageSize(SAL_Context* sal) { return g_page_size(sal); }

// A negative page selects the header-read command and travels as its low 16 bits (-1 becomes
// 0xFFFF). Any other page is turned into a byte address: with a packed page size of 256, page 3 is
// read at 768.
GC_ERROR SL_ReadPage(SAL_Context* sal, void* destination, uint32_t length, int32_t page) {
  DAL_Context* dal = Device(sal);
  if (dal == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  uint8_t frame[SL_MB_FRAME_SIZE] = {};
  if (page < 0) {
    SL_BuildMailboxHeader(frame, SL_CMD_HEADER_READ, 0, static_cast<uint16_t>(length),
                          static_cast<uint16_t>(page));
  } else {
    const uint32_t address = static_cast<uint32_t>(page) * SL_GetPackedPageSize(sal);
    SL_BuildMailboxHeader(frame, SL_CMD_PAGE_READ, 0, static_cast<uint16_t>(length),
                          static_cast<uint16_t>(address));
  }
  // One lock spans both the request and the fetch, so another user of the lock cannot get between
  // a command and its answer. If it is not obtained, nothing has been sent yet.
  if (!SL_LockResourceAccess(dal)) {
    KV_LOG(KV_DL_ERROR, "SL_ReadPage  locked\r\n");
    return GC_ERR_BUSY;
  }
  GC_ERROR r = SL_SetDataMailBox(dal, SL_MB_FLAGS_BOTH, frame, SL_MB_HEADER_SIZE,
                                 SL_MB_HEADER_SIZE);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "SL_ReadPage: SL_SetDataMailBox - Error\n");
  } else {
    r = SL_GetDataMailBox(dal, SL_MB_FLAGS_BOTH, destination, length);
  }
  // Releasing the lock this thread took: the unlock always answers 1.
  (void)SL_unLockResourceAccess(dal);
  return r;
}

GC_ERROR SL_ReadConfig(SAL_Context* sal, void* destination, uint32_t length) {
  if (Device(sal) == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  const uint32_t page_size = SL_GetPackedPageSize(sal);
  if (page_size == 0 || length != page_size) return GC_ERR_INVALID_BUFFER;
  const GC_ERROR r = SL_ReadPage(sal, destination, page_size, -1);
  // Updated only after a successful read, so a failed one leaves the earlier value for
  // SL_WriteConfig.
  if (r == GC_ERR_SUCCESS) sal->DAL_context->config_page = static_cast<uint8_t*>(destination)[0];
  return r;
}

// Refreshes config_page with a one-byte transfer, and needs no packed page size to do so.
GC_ERROR SL_ReadConfigByte(SAL_Context* sal, void* destination) {
  if (Device(sal) == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  const GC_ERROR r = SL_ReadPage(sal, destination, 1, -1);
  if (r == GC_ERR_SUCCESS) sal->DAL_context->config_page = static_cast<uint8_t*>(destination)[0];
  return r;
}

GC_ERROR SL_WriteConfig(SAL_Context* sal, const void* page, uint32_t length) {
  DAL_Context* dal = Device(sal);
  if (dal == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  const uint32_t page_size = SL_GetPackedPageSize(sal);
  // The upper limit also bounds the memcpy into the fixed-size frame below.
  if (page_size == 0 || length != page_size || page_size > SL_MB_MAX_DATA) {
    KV_LOG(KV_DL_FATAL, "SL_WriteConfig: Error: buffer size is equal to %d\n",
           static_cast<int>(page_size));
    return GC_ERR_INVALID_BUFFER;
  }
  uint8_t frame[SL_MB_FRAME_SIZE] = {};
  SL_BuildMailboxHeader(frame, SL_CMD_PAGE_WRITE, SL_PAGE_WRITE_FLAG,
                        static_cast<uint16_t>(page_size),
                        static_cast<uint16_t>(dal->config_page));
  std::memcpy(frame + SL_MB_HEADER_SIZE, page, page_size);
  return SL_WriteDataMailBox(dal, frame, page_size + SL_MB_HEADER_SIZE);
}

GC_ERROR SL_ZV_GetMCUverString(SAL_Context* sal, void* destination, uint32_t capacity) {
  DAL_Context* dal = Device(sal);
  if (dal == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  uint8_t frame[SL_MB_FRAME_SIZE] = {};
  SL_BuildMailboxHeader(frame, SL_CMD_VERSION_TEXT, 0, 0, 0);
  if (!SL_LockResourceAccess(dal)) {
    KV_LOG(KV_DL_ERROR, "SL_ZV_GetMCUverString  locked\r\n");
    return GC_ERR_BUSY;
  }
  GC_ERROR r = SL_SetDataMailBox(dal, SL_MB_FLAGS_BOTH, frame, SL_MB_HEADER_SIZE,
                                 SL_MB_HEADER_SIZE);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "SL_ZV_GetMCUver: SL_SetDataMailBox - Error\n");
  } else {
    r = SL_GetDataMailBox(dal, SL_MB_FLAGS_BOTH, destination, capacity);
  }
  // Releasing the lock this thread took: the unlock always answers 1.
  (void)SL_unLockResourceAccess(dal);
  return r;
}

// Finds the component's key in the version text, then packs the three dotted numbers after the
// next colon into one integer, one byte each with the first number highest.
GC_ERROR SL_ZV_GetMCUverInt(SAL_Context* sal, uint32_t type, uint32_t* version) {
  if (Device(sal) == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  if (version == nullptr) return GC_ERR_INVALID_PARAMETER;
  // One byte more than the text may fill, so the text always ends.
  static thread_local char text[kVersionBuffer + 1];
  // The buffer outlives the call, so clearing it removes the previous answer and leaves a
  // terminating zero behind the new one.
  std::memset(text, 0, sizeof(text));
  const GC_ERROR r = SL_ZV_GetMCUverString(sal, text, kVersionBuffer);
  if (r != GC_ERR_SUCCESS) {
    SL_SAL_EXPECT_FAILED();
    return r;
  }
  const char* key = type == 0 ? "BL" : type == 1 ? "AuxBL" : type == 2 ? "FW" : "";
  // "AuxBL" contains "BL", so a plain search for the bootloader key would match the auxiliary
  // entry; its presence is answered as not available instead.
  if (type == 0 && std::strstr(text, "AuxBL") != nullptr) {
    KV_LOG(KV_DL_ERROR, "SL_ZV_GetMCUver: Bootloader is not started %s\n", text);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const char* at = std::strstr(text, key);
  if (at == nullptr) {
    KV_LOG(KV_DL_ERROR, "SL_ZV_GetMCUver: Couldn't parse string from camera: %s\n", text);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const char* colon = std::strchr(at + std::strlen(key), ':');
  // A key with no colon after it counts as success with version 0, unlike a missing key or an
  // incomplete number.
  if (colon == nullptr) {
    *version = 0;
    return GC_ERR_SUCCESS;
  }
  uint32_t numbers[3] = {};
  int count = 0;
  const char* p = colon + 1;
  while (count < 3) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(p, &end, 10);
    if (end == p) break;
    const uint32_t low = static_cast<uint32_t>(value) & 0xFF;
    // Puts the decimal digits into separate nibbles, so the version reads the same in hex:
    // "1.12.34" gives 0x01, 0x12 and 0x34, packed as 0x011234.
    numbers[count++] = ((low / 10) << 4) | (low % 10);
    if (*end != '.') break;
    p = end + 1;
  }
  // All three numbers are required: "1.12" stops after two and is refused, leaving the output
  // untouched.
  if (count < 3) {
    KV_LOG(KV_DL_ERROR, "SL_ZV_GetMCUver: Couldn't parse string from camera: %s\n", text);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  *version = numbers[0] * 65536 + numbers[1] * 256 + numbers[2];
  return GC_ERR_SUCCESS;
}
