// The virtual camera (see the header).
#include "legacy/ztVirtualCamera.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kv_log.h"

namespace {

// Imitates a camera without hardware: an open by model name allocates a record with a fixed serial
// number and the product's model code, and a fill points the handle's transport slots at local
// functions. Register reads answer from that record, while most other slots report success and do
// nothing, so no image data is produced. The record travels as a pointer to its device member and
// is cast back when needed, until the Close slot frees it. The one product that can be opened is
// kept in globals under a lock and can be replaced.
struct VirtualProduct {
  const char* name;
  uint32_t model_code;
};

// The closing empty row keeps kShipped[0] valid when the .def file has no product; its empty name
// then makes every open fail.
constexpr VirtualProduct kShipped[] = {
#define ZT_VIRTUAL_CAMERA(name, code) {name, static_cast<uint32_t>(code)},
#include "legacy/ztVirtualCamera.def"
#undef ZT_VIRTUAL_CAMERA
    {"", 0}};
// Two rows are one product and the closing row. Only kShipped[0] is ever read, so a second product
// would never be found.
static_assert(sizeof(kShipped) / sizeof(kShipped[0]) <= 2,
              "the virtual camera has at most one product row");

// Guards the name and the code together, so that an open cannot match one product's name and take
// another's code.
std::mutex g_product_lock;
std::string g_model_name = kShipped[0].name;
uint32_t g_model_code = kShipped[0].model_code;

// Null for a missing handle, a missing device or the all-ones pointer that a failed open answers.
// The cast relies on the device member standing at the start of ZtVirtualDeviceRecord.
ZtVirtualDeviceRecord* Record(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return nullptr;
  ZTUSBDEVICE* device = handle->device;
  if (device == nullptr || device == reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0})) return nullptr;
  return reinterpret_cast<ZtVirtualDeviceRecord*>(device);
}

[[nodiscard]] DWORD CloseSlot(ZTDEVICEHANDLE*, ZTUSBDEVICE* device) {
  if (device != nullptr && device != reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0})) {
    // This pointer is the device member's address, so it can be freed only because that member
    // starts the allocation.
    free(device);
  }
  return 0;
}

// The serial number and model code are answered whether or not a context is
// bound, whatever its family: enumeration reads the serial before binding.
[[nodiscard]] DWORD ReadQletSlot(ZTDEVICEHANDLE* handle, DWORD id, DWORD* value) {
  ZtVirtualDeviceRecord* record = Record(handle);
  if (record == nullptr || value == nullptr) return KV_TIMEOUT;
  switch (id) {
    case ZT40_OFFSET_SERN: *value = record->serial; return 0;
    case ZT40_OFFSET_MODEL: *value = record->model_code; return 0;
    case ZT40_OFFSET_CHUNK: *value = kZtVirtualChunkSize; return 0;
    // Any other register answers like a camera that did not reply, and the caller's value is left
    // unwritten.
    default: return KV_TIMEOUT;
  }
}

[[nodiscard]] DWORD WriteQletSlot(ZTDEVICEHANDLE*, DWORD, DWORD) { return 0; }
// Reports success without writing the destination, so the caller sees whatever its buffer held
// before.
[[nodiscard]] DWORD ReadTGMemorySlot(ZTDEVICEHANDLE*, int32_t, DWORD, DWORD, void*) { return 0; }
[[nodiscard]] DWORD WriteTGMemorySlot(ZTDEVICEHANDLE*, int32_t, DWORD, DWORD, const void*) { return 0; }
// Serves both FreeTransferPool and StartVideoStream, which share this signature.
[[nodiscard]] DWORD NothingSlot(ZTDEVICEHANDLE*, _CAMERA*) { return 0; }
[[nodiscard]] DWORD AllocPoolSlot(ZTDEVICEHANDLE*, _CAMERA*, DWORD, DWORD, DWORD) { return 0; }
[[nodiscard]] DWORD StopVideoSlot(ZTDEVICEHANDLE*) { return 0; }
// 0 equals WAIT_OBJECT_0, so ztWaitForImage answers KV_OK at once, whatever the timeout.
[[nodiscard]] DWORD WaitForImageSlot(ZTDEVICEHANDLE*, _CAMERA*, DWORD) { return 0; }

[[nodiscard]] DWORD IsochStopSlot(ZTDEVICEHANDLE*, _CAMERA*) {
  KV_LOG(KV_DL_TRACE, "Exit IsochStopImageAcquisition\r\n");
  return 0;
}
[[nodiscard]] DWORD IsochStartSlot(ZTDEVICEHANDLE*, _CAMERA*, DWORD) {
  KV_LOG(KV_DL_TRACE, "Enter IsochStartImageAcquisition\r\n");
  KV_LOG(KV_DL_TRACE, "Exit IsochStartImageAcquisition\r\n");
  return 0;
}
// The camera's current buffer is not changed, so ztAcquireFirstImage hands out whatever address
// the context already holds.
[[nodiscard]] DWORD AcquireFirstSlot(ZTDEVICEHANDLE*, _CAMERA*) {
  KV_LOG(KV_DL_TRACE, "Exit IsochAcquireFirstImage\r\n");
  return 0;
}
[[nodiscard]] DWORD AcquireSlot(ZTDEVICEHANDLE*, _CAMERA*) {
  KV_LOG(KV_DL_TRACE, "Exit IsochAcquireImage\r\n");
  return 0;
}

// 0 means present, so ztStopImageStreaming calls the stop slot only while the handle has a record.
[[nodiscard]] DWORD IsDeviceExistSlot(ZTDEVICEHANDLE* handle) { return Record(handle) == nullptr ? 1 : 0; }

// Nonzero, unlike its neighbours: there is no driver, and the version is not written.
[[nodiscard]] DWORD GetDriverVersionSlot(ZTDEVICEHANDLE*, DWORD*) { return 1; }

[[nodiscard]] DWORD CalculateResourcesSlot(ZTDEVICEHANDLE*, _CAMERA* camera, DWORD) {
  if (camera != nullptr) {
    KV_LOG(KV_DL_FATAL, "CalculateResources : m_maxBytes=%d m_maxBufferSize=%d\n",
           camera->stream_max_bytes, camera->stream_max_buffer_size);
  }
  return 0;
}

}  // namespace

// The name is copied, so the caller's text need not live on. An empty name leaves no product that
// can be opened.
void ztSetVirtualCameraProduct(const char* model_name, uint32_t model_code) {
  std::lock_guard<std::mutex> guard(g_product_lock);
  if (model_name == nullptr) {
    g_model_name = kShipped[0].name;
    g_model_code = kShipped[0].model_code;
  } else {
    g_model_name = model_name;
    g_model_code = model_code;
  }
}

extern "C" {

ZTUSBDEVICE* OpenDeviceVIRT(const char* model_name) {
  auto* failed = reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0});
  if (model_name == nullptr) return failed;
  KV_LOG(KV_DL_TRACE, "Exit OpenDevice Windows --> %d\r\n", 0);
  uint32_t model_code = 0;
  {
    // The lock covers only the comparison and the copy of the code; the allocation below works
    // from the copy.
    std::lock_guard<std::mutex> guard(g_product_lock);
    // The match is exact, including case. The test for an empty name keeps an empty request from
    // matching when there is no product.
    if (g_model_name.empty() || g_model_name != model_name) return failed;
    model_code = g_model_code;
  }
  auto* record = static_cast<ZtVirtualDeviceRecord*>(
      GlobalAlloc(GMEM_ZEROINIT, sizeof(ZtVirtualDeviceRecord)));
  if (record == nullptr) return failed;
  record->serial = kZtVirtualSerial;
  record->model_code = model_code;
  return &record->device;
}

void FillTransportVIRT(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return;
  // The data stream slots stay empty, so ztStartDataStreaming gets as far as its last step, undoes
  // the earlier ones and answers KV_NOT_SUPPORTED.
  handle->transport = ZTTRANSPORT{};
  ZTTRANSPORT& t = handle->transport;
  t.Close = CloseSlot;
  t.ReadQlet = ReadQletSlot;
  t.WriteQlet = WriteQletSlot;
  t.ReadTGMemory = ReadTGMemorySlot;
  t.WriteTGMemory = WriteTGMemorySlot;
  t.IsochStopImageAcquisition = IsochStopSlot;
  t.IsochStartImageAcquisition = IsochStartSlot;
  t.IsochAcquireFirstImage = AcquireFirstSlot;
  t.IsochAcquireImage = AcquireSlot;
  t.FreeTransferPool = NothingSlot;
  t.AllocTransferPool = AllocPoolSlot;
  t.IsDeviceExist = IsDeviceExistSlot;
  t.GetDriverVersion = GetDriverVersionSlot;
  t.CalculateResources = CalculateResourcesSlot;
  t.StartVideoStream = NothingSlot;
  t.StopVideoStream = StopVideoSlot;
  t.ReadEEPROM = ztReadEEPROMVIRT;
  t.WaitForImage = WaitForImageSlot;
}

DWORD ztReadEEPROMVIRT(ZTDEVICEHANDLE*, DWORD, DWORD, void*) { return 0; }

}  // extern "C"
