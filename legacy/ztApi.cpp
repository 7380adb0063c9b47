// Legacy device enumeration, open and close, the device list and the
// identity functions (see the header).
#include "legacy/ztApi.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy/comFrames.h"
#include "legacy/comStuff.h"
#include "legacy/ztAveraging.h"
#include "USB30/UsbDeviceAccess.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSettings.h"
#include "legacy/ztStreaming.h"
#include "legacy/comStatusThread.h"
#include "legacy/ztTransportHooks.h"
#include "legacy/ztProducts.h"
#include "legacy/ztResources.h"
#include "legacy/ztVirtualCamera.h"
#include "platform/kv_log.h"
#include "platform/md5.h"
#include "platform/discard.h"

// Lists the library's cameras into one process-wide table, opens one of them by id, closes
// handles, and answers identity and version questions. Listing and opening share one search under
// a lock: a virtual pass, then USB 2.0, then USB 3.0, until a pass reports that it finished. An
// open binds the new handle to a camera context and raises that context's handle count; the close
// lowers it again and takes the context down with the last handle. The list survives an open,
// because the open reads serial texts and replacement ids from it, and the calls by index read the
// same rows. The remaining functions check the handle and then ask its transport or the function
// table of its context.
LegacyDeviceList g_LegacyDeviceList;

namespace {

constexpr char kSource[] = "ztApi";
// Byte positions inside a mapped context, used where a held camera's context is read as plain
// bytes through HeldContext. They must stay in step with the context layout.
constexpr uint32_t kUsbContextIdOffset = 12;
constexpr uint32_t kUsbUserIdOffset = 32;
constexpr uint32_t kMd5IdDigits = 7;
// A USB 3.0 camera that reports this number is identified by its extended serial text instead,
// provided it gave one.
constexpr uint32_t kNoSerial = 0xFFFFFFFFu;
constexpr uint32_t kQletId12 = 12;
constexpr uint32_t kQletId13 = 13;
constexpr uint32_t kQletId10 = 10;
constexpr uint32_t kExtensionFpgaVersion = 1007;

// The closing {0, 0} row keeps the array valid even if the included list adds no rows. The table
// below subtracts it from its count, so a lookup of code 0 cannot match it by accident.
const ZtModelCodeRow kSalSensorTypeRows[] = {
#define ZT_SAL_SENSOR_TYPE(code, type) {static_cast<uint32_t>(code), type},
#include "legacy/ztSalSensorTypes.def"
#undef ZT_SAL_SENSOR_TYPE
    {0, 0}};
const ZtModelCodeTable kSalSensorTypes = {
    kSalSensorTypeRows, sizeof(kSalSensorTypeRows) / sizeof(ZtModelCodeRow) - 1};

const ZtModelCodeRow kUsb20CalculatorRows[] = {
#define ZT_USB20_CALCULATOR(code, set) {static_cast<uint32_t>(code), set},
#include "legacy/ztUsb20Calculators.def"
#undef ZT_USB20_CALCULATOR
    {0, 0}};
const ZtModelCodeTable kUsb20Calculators = {
    kUsb20CalculatorRows,
    sizeof(kUsb20CalculatorRows) / sizeof(ZtModelCodeRow) - 1};

// The tables are replaced by swapping a whole pointer, and an open loads that pointer once per
// lookup. A swap during an open therefore gives either the old table or the new one, not a
// mixture.
std::atomic<const ZtModelCodeTable*> g_sal_types{&kSalSensorTypes};
std::atomic<const ZtModelCodeTable*> g_usb20_calculators{&kUsb20Calculators};

// Linear search in which the first matching row wins. On a miss the output is left as it was, so
// callers must test the answer before they use the value.
[[nodiscard]] bool LookUp(const ZtModelCodeTable* table, uint32_t code, uint32_t* value) {
  for (size_t i = 0; i < table->count; ++i) {
    if (table->rows[i].model_code == code) {
      *value = table->rows[i].value;
      return true;
    }
  }
  return false;
}

[[nodiscard]] unsigned Pid() { return static_cast<unsigned>(getpid()); }

// Clears the whole field and then copies at most size - 1 characters, so the result is terminated
// and zero-padded: with size 4, "abcdef" becomes "abc". A null text gives an empty field. The size
// must be at least 1, since size - 1 is unsigned.
void CopyText(char* out, size_t size, const char* text) {
  std::memset(out, 0, size);
  if (text != nullptr) std::memcpy(out, text, strnlen(text, size - 1));
}

// The memory starts zeroed, so transport entries that are not filled in later stay null, which is
// what the callers test for. The caller must fill the transport before it reads anything through
// the handle.
ZTDEVICEHANDLE* NewHandle(uint8_t kind, ZTUSBDEVICE* record) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(
      GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
  if (handle == nullptr) return nullptr;
  handle->device = record;
  handle->signature = kZtHandleSignature;
  handle->device_kind = kind;
  // A virtual record hands over neither mutex nor paths; VirtualPass writes an instance path of
  // its own once the serial number is known.
  if (record != nullptr && kind != ZT_DEVICE_KIND_VIRTUAL) {
    handle->resource_mutex = record->resource_mutex;
    CopyText(handle->instance_path, kZtPathSize, record->instance_path);
    CopyText(handle->location_path, kZtPathSize, record->location_path);
  }
  return handle;
}

// Closes the transport and frees the handle. A handle bound to a context it
// created is unbound first so that nothing of the context stays behind.
void CloseAndFree(ZTDEVICEHANDLE* handle, bool created_context) {
  // Passing true for created_context is right only while no other handle of the process uses the
  // context, because the cleanup takes the context away from all of them.
  if (handle == nullptr) return;
  if (created_context && handle->camera != nullptr) {
    ztCleanupCameraContext(handle);
  }
  if (handle->transport.Close != nullptr) {
    // The handle is given up whatever the transport answers: nothing can be
    // done with a device the close could not reach.
    kv_discard(handle->transport.Close(handle, handle->device));
  }
  handle->signature = 0;
  free(handle);
}

// Fails both when the transport has no such entry and when the read answers other than 0. The
// serial output is meaningful only after true.
[[nodiscard]] bool ReadSerial(ZTDEVICEHANDLE* handle, uint32_t* serial) {
  return handle->transport.ReadQlet != nullptr &&
         handle->transport.ReadQlet(handle, ZT40_OFFSET_SERN, serial) == 0;
}

// Adds a row at the end of the list. A full list answers null and the camera is left out without
// an error, so callers that fill in further fields must test the pointer first.
LegacyDeviceEntry* AppendRow(uint32_t serial, const char* instance,
                             const char* location, uint32_t type) {
  LegacyDeviceList& list = g_LegacyDeviceList;
  if (list.count >= kLegacyDeviceListSize) return nullptr;
  LegacyDeviceEntry& row = list.rows[list.count++];
  row.serial = serial;
  CopyText(row.instance_path, kZtPathSize, instance);
  CopyText(row.location_path, kZtPathSize, location);
  row.type = type;
  return &row;
}

// A held camera's shared context, mapped read-only.
class HeldContext {
 public:
  // The bus address packs the bus number in the high byte and the device number in the low one:
  // 0x0105 gives "/w5api_USB001_005". The name has to match the one under which the owning process
  // created its context, otherwise nothing is mapped.
  explicit HeldContext(uint16_t bus_address) {
    char name[64];
    snprintf(name, sizeof(name), "/w5api_USB%03d_%03d", bus_address >> 8,
             bus_address & 0xFF);
    const int fd = shm_open(name, O_RDONLY, 0);
    if (fd < 0) return;
    // An object shorter than a context (its creator stopped before sizing
    // it, or a stale one) is not read: its missing pages would fault.
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kCameraContextSize)) {
      close(fd);
      return;
    }
    void* address =
        mmap(nullptr, kCameraContextSize, PROT_READ, MAP_SHARED, fd, 0);
    // The descriptor can be closed at once, since a mapping stays valid without it.
    close(fd);
    if (address != MAP_FAILED) bytes_ = static_cast<const uint8_t*>(address);
  }
  ~HeldContext() {
    if (bytes_ != nullptr) {
      munmap(const_cast<uint8_t*>(bytes_), kCameraContextSize);
    }
  }
  HeldContext(const HeldContext&) = delete;
  HeldContext& operator=(const HeldContext&) = delete;
  // Must be true before id() or CopyUserId() is called: both read through the pointer without a
  // test of their own.
  [[nodiscard]] bool mapped() const { return bytes_ != nullptr; }
  [[nodiscard]] uint32_t id() const {
    uint32_t value = 0;
    std::memcpy(&value, bytes_ + kUsbContextIdOffset, sizeof(value));
    return value;
  }
  // The output must hold kLegacyUserIdSize bytes. The last one is overwritten with a terminator,
  // because the bytes belong to another process and may fill the whole field.
  void CopyUserId(char* out) const {
    std::memcpy(out, bytes_ + kUsbUserIdOffset, kLegacyUserIdSize);
    out[kLegacyUserIdSize - 1] = '\0';
  }

 private:
  const uint8_t* bytes_ = nullptr;
};

// Identifier of a USB 3.0 camera without a serial number: the first seven
// hexadecimal digits of the MD5 digest of its extended serial text.
[[nodiscard]] uint32_t IdFromSerialText(const char* text) {
  // Seven hexadecimal digits are 28 bits, so the identifier is at most 0x0FFFFFFF and cannot equal
  // kNoSerial. The same text gives the same number each time, which lets a camera that was listed
  // under it be opened by it later.
  const std::string digest =
      MD5(text, static_cast<int32_t>(strnlen(text, kLegacySerialTextSize)))
          .HexDigest();
  return static_cast<uint32_t>(
      std::strtoul(digest.substr(0, kMd5IdDigits).c_str(), nullptr, 16));
}

// Outcome of one pass: keep going, or finish with a code.
struct PassResult {
  // True ends the whole search, for a failed open as well as for a successful one; later passes
  // are then skipped.
  bool finished;
  // Counts only when finished is set. Otherwise ztEnumerateDevices chooses the result itself.
  int32_t code;
};
constexpr PassResult kContinue = {false, KV_OK};

// Binds an opened camera's new handle to its context: the caller's output,
// context creation and the row's handle count. On failure everything made
// here is undone and the caller's output is cleared.
struct OpenRequest {
  // The id the caller asked for, compared with a camera's serial number or with the id that
  // replaces it. In a listing handle_out may be null, so it is written only on the open paths.
  uint32_t id;
  ZTDEVICEHANDLE** handle_out;
};

// Common exit of an open that failed after its camera was found. It finishes the search, so no
// further camera is tried. The caller must work out created_context while the handle count can
// still tell a new context from a shared one.
PassResult FailOpen(ZTDEVICEHANDLE* handle, const OpenRequest& request,
                    int32_t code, bool created_context) {
  CloseAndFree(handle, created_context);
  *request.handle_out = kZtInvalidHandle;
  return {true, code};
}

// The caller's output is set before the context exists, so each failure from here on has to go
// through FailOpen, which puts the invalid value back.
PassResult CreateContext(ZTDEVICEHANDLE* handle, const OpenRequest& request,
                         const char* name) {
  *request.handle_out = handle;
  if (ztCreateCameraContext(handle, request.id, name) != KV_OK) {
    KV_LOG(KV_DL_ERROR, "Could not create or open Camera Context\r\n");
    // A found context of this process is shared, not created here.
    return FailOpen(handle, request, KV_RESOURCE_OR_FUNCTION_LOCKED, false);
  }
  // The context is one the enumeration opened (the family initialisers and
  // the hardware initialisation look at this).
  _CAMERA* camera = ztIsContextOwner(handle) ? ztAcquireCameraContext(handle, 0) : nullptr;
  // The mark is made only by the owner of the context. If the context cannot be acquired here the
  // open still goes on, and the next acquire decides whether it fails.
  if (camera != nullptr) {
    *ztctx::opened_by_enumeration(camera) = 1;
    ztReleaseCameraContext(handle, camera, 0);
  }
  return kContinue;
}

// Last step of a USB open. The handle count is raised only here, after everything that can fail,
// so the failure paths before it can still recognise a new context by its count of 0.
PassResult FinishOpen(ZTDEVICEHANDLE* handle, const OpenRequest& request,
                      bool read_user_id) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) {
    return FailOpen(handle, request, KV_ERRORCAMCONTEXT,
                    ztGetProcessHandleCount(handle) == 0);
  }
  if (read_user_id) {
    // The answer only tells whether the camera has a user id: the text is
    // empty when it has none or the read fails.
    (void)ztReadDeviceUserIdUSB30(handle, camera->device_user_id,
                                  sizeof(camera->device_user_id));
  }
  CameraContextEntry& entry = CameraContextTable[handle->table_index];
  // Counterpart of the decrement in ztUninitialize. An open that raised the count without reaching
  // success would keep the context from being taken down.
  entry.handle_count += 1;
  if (read_user_id) {
    KV_LOG(KV_DL_ERROR, "Create handles %d Process %08X\r\n",
           entry.handle_count, Pid());
  }
  ztReleaseCameraContext(handle, camera, 0);
  return {true, KV_OK};
}

// A context found in this process already has handles: it must not be
// cleaned up when a further open fails.
[[nodiscard]] bool OwnsNewContext(ZTDEVICEHANDLE* handle) {
  // Meaningful only before the open raises the count: 0 means no earlier open of this process uses
  // the context, so a failed open may clean it up.
  return ztGetProcessHandleCount(handle) == 0;
}

// Problems before the id matches answer kContinue, so a missing virtual camera does not keep the
// USB passes from running. Once the serial number matches in open mode, the search finishes with
// success or with an error code.
PassResult VirtualPass(const char* model_name, bool open_mode,
                       const OpenRequest& request) {
  ZTUSBDEVICE* record = OpenDeviceVIRT(model_name);
  if (record == nullptr || record == kZtOpenFailed) return kContinue;
  ZTDEVICEHANDLE* handle = NewHandle(ZT_DEVICE_KIND_VIRTUAL, record);
  if (handle == nullptr) return kContinue;
  FillTransportVIRT(handle);
  uint32_t serial = 0;
  if (!ReadSerial(handle, &serial)) {
    CloseAndFree(handle, false);
    return kContinue;
  }
  snprintf(handle->instance_path, kZtPathSize, "Virtual camera SN:%08X",
           serial);
  // In open mode a virtual camera with another serial number falls through to the close at the
  // end. In a listing the handle serves only to read the serial number and is closed as well.
  if (open_mode && serial == request.id) {
    PassResult created = CreateContext(handle, request, "");
    if (created.finished) return created;
    _CAMERA* camera = ztAcquireCameraContext(handle, 0);
    if (camera == nullptr) {
      return FailOpen(handle, request, KV_ERRORCAMCONTEXT,
                      OwnsNewContext(handle));
    }
    // The count is raised here directly because this path does not go through FinishOpen.
    CameraContextTable[handle->table_index].handle_count += 1;
    camera->virtual_camera = 1;
    ztReleaseCameraContext(handle, camera, 0);
    return {true, KV_OK};
  }
  if (!open_mode) {
    AppendRow(serial, handle->instance_path, handle->location_path,
              kLegacyTypeVirtual);
  }
  CloseAndFree(handle, false);
  return kContinue;
}

// A camera held by another process: listed from its shared context; asking
// to open it answers 57.
PassResult HeldCameraPass(uint16_t bus_address, bool open_mode,
                          const OpenRequest& request, uint32_t type) {
  // Called when the transport's open answered null, which the passes treat as a camera in use
  // elsewhere. If no context of it can be mapped, the camera is skipped without an error.
  HeldContext held(bus_address);
  if (!held.mapped()) return kContinue;
  const uint32_t id = held.id();
  if (open_mode) {
    // The camera was found but belongs to another process, so the search ends here with the lock
    // code instead of going on to report that no device exists.
    if (id == request.id) return {true, KV_RESOURCE_OR_FUNCTION_LOCKED};
    return kContinue;
  }
  char path[64];
  snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d", bus_address >> 8,
           bus_address & 0xFF);
  // Without an opened record there are no separate paths to take, so the device node path fills
  // both fields.
  LegacyDeviceEntry* row = AppendRow(id, path, path, type);
  // Of the held cameras, only USB 3.0 ones have their user id copied; a USB 2.0 row keeps the
  // empty text of the cleared list.
  if (row != nullptr && type == kLegacyTypeUsb30) held.CopyUserId(row->user_id);
  return kContinue;
}

// Runs in two rounds over two separate enumerations. The addresses of the first round are not
// reused, because a USB device that takes new firmware can come back on the bus under another
// address.
PassResult Usb20Pass(bool open_mode, const OpenRequest& request) {
  uint16_t cameras[kLegacyDeviceListSize];
  // First round: every camera is opened and closed once (the transport
  // loads its firmware on open).
  unsigned found = EnumerateDevicesUSB20(cameras, kLegacyDeviceListSize);
  for (unsigned i = 0; i < found; ++i) {
    ZTUSBDEVICE* record = ztOpenDeviceUSB20(cameras[i]);
    if (record == nullptr || record == kZtOpenFailed) continue;
    ZTDEVICEHANDLE* handle = NewHandle(ZT_DEVICE_KIND_USB20, record);
    if (handle == nullptr) {
      // Without a handle there is no transport whose Close could be called, so the record is
      // closed and freed directly. The same pattern follows wherever NewHandle fails for a USB
      // record.
      CloseDeviceUSB(record, &record->resource_mutex, kUsbTableUsb20);
      free(record);
      continue;
    }
    ztFillTransportUSB20(handle);
    CloseAndFree(handle, false);
  }
  found = EnumerateDevicesUSB20(cameras, kLegacyDeviceListSize);
  for (unsigned i = 0; i < found; ++i) {
    ZTUSBDEVICE* record = ztOpenDeviceUSB20(cameras[i]);
    if (record == nullptr) {
      PassResult held =
          HeldCameraPass(cameras[i], open_mode, request, kLegacyTypeUsb20);
      if (held.finished) return held;
      continue;
    }
    if (record == kZtOpenFailed) continue;
    ZTDEVICEHANDLE* handle = NewHandle(ZT_DEVICE_KIND_USB20, record);
    if (handle == nullptr) {
      CloseDeviceUSB(record, &record->resource_mutex, kUsbTableUsb20);
      free(record);
      continue;
    }
    ztFillTransportUSB20(handle);
    uint32_t serial = 0;
    if (!ReadSerial(handle, &serial)) {
      KV_LOG(KV_DL_WARNING,
             "ztEnumerateDevices ERROR: Could not read camera serial number "
             "USB20\r\n");
      CloseAndFree(handle, false);
      continue;
    }
    // A listing needs nothing beyond the serial number and the paths, so the camera is closed
    // again at once and stays free for a later open.
    if (!open_mode) {
      AppendRow(serial, record->instance_path, record->location_path,
                kLegacyTypeUsb20);
      KV_LOG(KV_DL_TRACE, "List #%d ID %08X\r\n", g_LegacyDeviceList.count,
             serial);
      CloseAndFree(handle, false);
      continue;
    }
    if (serial != request.id) {
      CloseAndFree(handle, false);
      continue;
    }
    // From here on the camera is the requested one, and every path returns a finished result.
    PassResult created = CreateContext(handle, request, "");
    if (created.finished) return created;
    uint32_t model = 0;
    uint32_t set = 0;
    // The model code selects the calculator set. A code that is not in the table fails the open,
    // since the sensor could not be handled. If another handle of this process shares the context,
    // OwnsNewContext is false and the context stays.
    if (ztGetModelName(handle, &model) != KV_OK ||
        !LookUp(g_usb20_calculators.load(), model, &set)) {
      KV_LOG(KV_DL_FATAL, "ERROR: Unknown device sensor dwModel:x%08x\r\n",
             model);
      return FailOpen(handle, request, KV_UNKNOWN_HARDWARE,
                      OwnsNewContext(handle));
    }
    // Installed before FinishOpen, so the handle is complete by the time the open counts it and
    // reports success.
    ztInstallSensorCalculators(handle, set);
    return FinishOpen(handle, request, false);
  }
  return kContinue;
}

// The extended serial text of the first listed row with this serial.
const char* ListedSerialText(uint32_t serial) {
  // Reads the rows left by the last listing, which an open does not clear. Without a matching row,
  // for example when nothing was listed before, the text is empty.
  for (uint32_t i = 0; i < kLegacyDeviceListSize; ++i) {
    const LegacyDeviceEntry& row = g_LegacyDeviceList.rows[i];
    // The list is cleared before a listing and filled from the front, so a type of 0 marks the end
    // of the used rows.
    if (row.type == 0) break;
    if (row.serial == serial) return row.serial_text;
  }
  return "";
}

// Listing and opening derive the id in the same way, so that an id taken from the list leads back
// to the same camera. Only an open then applies the replacement ids stored in the list.
PassResult Usb30Pass(bool open_mode, const OpenRequest& request) {
  uint16_t cameras[kLegacyDeviceListSize];
  // A listing asks only for as many cameras as there are free rows: with 3 rows filled by the
  // earlier passes, that is kLegacyDeviceListSize - 3. An open adds no rows and may search the
  // full number.
  const unsigned capacity =
      open_mode ? kLegacyDeviceListSize
                : kLegacyDeviceListSize - g_LegacyDeviceList.count;
  const unsigned found = EnumerateDevicesUSB30(cameras, capacity);
  for (unsigned i = 0; i < found; ++i) {
    ZTUSBDEVICE* record = ztOpenDeviceUSB30(cameras[i]);
    if (record == nullptr) {
      PassResult held =
          HeldCameraPass(cameras[i], open_mode, request, kLegacyTypeUsb30);
      if (held.finished) return held;
      continue;
    }
    if (record == kZtOpenFailed) continue;
    ZTDEVICEHANDLE* handle = NewHandle(ZT_DEVICE_KIND_USB30, record);
    if (handle == nullptr) {
      CloseDeviceUSB(record, &record->resource_mutex, kUsbTableUsb30);
      free(record);
      continue;
    }
    ztFillTransportUSB30(handle);
    uint32_t id = 0;
    if (!ReadSerial(handle, &id)) {
      KV_LOG(KV_DL_WARNING,
             "ztEnumerateDevices ERROR: Could not read camera serial number "
             "USB30\r\n");
      CloseAndFree(handle, false);
      continue;
    }
    char serial_text[kLegacySerialTextSize];
    std::memset(serial_text, 0, sizeof(serial_text));
    if (handle->transport.ReadQletString != nullptr) {
      // A serial text the camera did not give is no text: the row keeps the
      // number alone.
      if (handle->transport.ReadQletString(handle, ZT40_OFFSET_SERN_EXT, serial_text,
                                           sizeof(serial_text)) != KV_OK) {
        std::memset(serial_text, 0, sizeof(serial_text));
      }
      // Terminated here whatever the transport wrote, since the text is tested, hashed and copied
      // as a string below.
      serial_text[sizeof(serial_text) - 1] = '\0';
    }
    // A camera with neither a number nor a text keeps kNoSerial as its id.
    if (id == kNoSerial && serial_text[0] != '\0') {
      id = IdFromSerialText(serial_text);
    }
    if (!open_mode) {
      LegacyDeviceEntry* row = AppendRow(id, record->instance_path,
                                         record->location_path,
                                         kLegacyTypeUsb30);
      if (row != nullptr) {
        CopyText(row->serial_text, kLegacySerialTextSize, serial_text);
        // As at the open: a row without a user id keeps an empty text.
        (void)ztReadDeviceUserIdUSB30(handle, row->user_id, kLegacyUserIdSize);
      }
      CloseAndFree(handle, false);
      continue;
    }
    // A replacement id set through ztSetDeviceIdByIndex takes the place of the serial number. If
    // the row with serial 0x100 was given 5, the camera opens with 5 and no longer with 0x100,
    // matching what ztGetDeviceIdByIndex answers.
    for (uint32_t r = 0; r < g_LegacyDeviceList.count; ++r) {
      const LegacyDeviceEntry& row = g_LegacyDeviceList.rows[r];
      if (row.serial == id && row.alt_id != 0) {
        id = row.alt_id;
        break;
      }
    }
    if (id != request.id) {
      CloseAndFree(handle, false);
      continue;
    }
    PassResult created =
        CreateContext(handle, request, ListedSerialText(request.id));
    if (created.finished) return created;
    uint32_t model = 0;
    uint32_t sal_type = 0;
    // Works like the calculator lookup of the USB 2.0 pass, but the value found selects the sensor
    // type whose function table is initialised next.
    if (ztGetModelName(handle, &model) != KV_OK ||
        !LookUp(g_sal_types.load(), model, &sal_type)) {
      KV_LOG(KV_DL_FATAL, "ERROR: Unknown device sensor dwModel:x%08x\r\n",
             model);
      return FailOpen(handle, request, KV_UNKNOWN_HARDWARE,
                      OwnsNewContext(handle));
    }
    // It refuses only a handle that is not open; this one is.
    (void)SAL_w5API_InitFtbl(handle, sal_type);
    return FinishOpen(handle, request, true);
  }
  return kContinue;
}

// Stop hook of a device record at the last close of the owner.
void StopDevice(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  ZTUSBDEVICE* record = handle->device;
  if (record == nullptr || record == kZtOpenFailed) return;
  typedef int32_t (*StopFn)(ZTDEVICEHANDLE*, _CAMERA*) __attribute__((warn_unused_result));
  // Calls one entry of the record's function table by its place and skips an empty one.
  auto call = [&](uint32_t place) {
    void* entry = record->device_functions[place];
    // The close goes on whatever a stop answers: the device is released next.
    if (entry != nullptr) kv_discard(reinterpret_cast<StopFn>(entry)(handle, camera));
  };
  // A USB 2.0 record's calculator set: its stop-at-close place.
  constexpr uint32_t kUsb20StopAtClosePlace = 4;
  // The same number as the USB 2.0 place above, but in a differently laid out table, so the device
  // kind has to be tested before either is used.
  constexpr uint32_t kDisableSensorPlace = 4;
  constexpr uint32_t kDisableDevicePlace = 5;
  if (handle->device_kind == ZT_DEVICE_KIND_USB20) {
    call(kUsb20StopAtClosePlace);
  } else if (handle->device_kind == ZT_DEVICE_KIND_USB30) {
    // The order matters: the sensor is disabled while its device is still enabled.
    call(kDisableSensorPlace);
    call(kDisableDevicePlace);
  }
}

// A USB camera's image stream still running on this handle (a pool of
// transfers in flight) is stopped before its device is closed: the transfers
// refer to the libusb handle the close frees.
void StopRunningStream(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (handle->device_kind != ZT_DEVICE_KIND_USB20 &&
      handle->device_kind != ZT_DEVICE_KIND_USB30) {
    return;
  }
  // A record with transfer slots counts as streaming. Without them there is nothing to stop, and
  // the stop call is left out.
  ZTUSBDEVICE* record = handle->device;
  if (record == nullptr || record == kZtOpenFailed || record->transfer_slots == nullptr) return;
  KV_LOG(KV_DL_TRACE, "ztUninitialize: image stream still running, stopped\n");
  // The close goes on: the device the transfers refer to is closed next.
  (void)ztStopImageStreaming(handle, camera);
}

[[nodiscard]] bool IndexListed(uint32_t index) { return index < g_LegacyDeviceList.count; }

// Copies exactly size bytes of a zero-padded row field. The limit is the size of that field and
// keeps the copy inside it, so each caller must pass the limit that belongs to the field it
// selects. The user id wins if both flags are set.
[[nodiscard]] int32_t CopyPathByIndex(uint32_t index, char* buffer, uint32_t size,
                        uint32_t limit, bool location, bool user_id) {
  if (buffer == nullptr || size < 1 || size > limit) return KV_INVALID_ARG;
  if (!IndexListed(index)) return KV_INVALID_HANDLE;
  const LegacyDeviceEntry& row = g_LegacyDeviceList.rows[index];
  const char* source = user_id    ? row.user_id
                       : location ? row.location_path
                                  : row.instance_path;
  std::memcpy(buffer, source, size);
  return KV_OK;
}

// A return value of 0 can be a real family as well as a failure, so the caller has to look at
// *result first.
[[nodiscard]] uint32_t ContextFamily(ZTDEVICEHANDLE* handle, int32_t* result) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) {
    *result = KV_ERRORCAMCONTEXT;
    return 0;
  }
  const uint32_t family = camera->model_family;
  ztReleaseCameraContext(handle, camera, 0);
  *result = KV_OK;
  return family;
}

// Does not check the handle; the callers do that before they come here. A transport without the
// entry answers KV_NOT_SUPPORTED instead of being called through null.
[[nodiscard]] int32_t ReadQlet(ZTDEVICEHANDLE* handle, uint32_t id, uint32_t* out) {
  if (handle->transport.ReadQlet == nullptr) return KV_NOT_SUPPORTED;
  return static_cast<int32_t>(handle->transport.ReadQlet(handle, id, out));
}

}  // namespace

// Null puts the built-in table back. Only the pointer is kept, so a caller's table must stay alive
// as long as it is installed. The return value is the former table, which can be passed in again
// to restore it.
const ZtModelCodeTable* ztSetSalSensorTypes(const ZtModelCodeTable* table) {
  return g_sal_types.exchange(table != nullptr ? table : &kSalSensorTypes);
}
const ZtModelCodeTable* ztSetUsb20Calculators(const ZtModelCodeTable* table) {
  return g_usb20_calculators.exchange(table != nullptr ? table
                                                       : &kUsb20Calculators);
}

extern "C" {

int32_t ztEnumerateDevices(const char* model_name, uint32_t* count,
                           int32_t open, uint32_t id,
                           ZTDEVICEHANDLE** handle_out, uint8_t flags) {
  const bool open_mode = open != 0;
  // Tested before the lock is taken, since the open paths write to the output without a further
  // test.
  if (open_mode && handle_out == nullptr) return KV_INVALID_ARG;
  KV_LOG(KV_DL_TRACE, "Enum Lock Enter handles Process %08X\r\n", Pid());
  // Between this lock and the release at the end there is no return: the passes report through
  // PassResult instead. An early return added in between would leave the lock held.
  if (LockMultipleProcessAccess(1) == 0) return KV_RESOURCE_OR_FUNCTION_LOCKED;
  KV_LOG(KV_DL_TRACE, "Enum Lock Exit handles Process %08X\r\n", Pid());
  KV_LOG(KV_DL_TRACE, "ztEnumerateDevices enter PID %08X DID %08X\r\n", Pid(),
         id);
  // Only a listing starts from an empty list, which also drops the replacement ids. An open keeps
  // the rows because the USB 3.0 pass still needs their ids and serial texts.
  if (!open_mode) std::memset(&g_LegacyDeviceList, 0, sizeof(g_LegacyDeviceList));

  const OpenRequest request = {id, handle_out};
  PassResult outcome = kContinue;
  // The virtual pass needs a model name, so without one the flag has no effect and the search
  // starts with the USB cameras.
  if ((flags & kZtEnumVirtual) != 0 && model_name != nullptr &&
      model_name[0] != '\0') {
    outcome = VirtualPass(model_name, open_mode, request);
  }
  if (!outcome.finished && (flags & kZtEnumUsb20) != 0) {
    outcome = Usb20Pass(open_mode, request);
  }
  if (!outcome.finished && (flags & kZtEnumUsb30) != 0) {
    outcome = Usb30Pass(open_mode, request);
  }
  int32_t result = outcome.code;
  // No pass finishes during a listing, so a listing arrives here and stores its count. An open
  // arrives here only when no camera matched.
  if (!outcome.finished) {
    if (!open_mode && count != nullptr) *count = g_LegacyDeviceList.count;
    result = open_mode ? KV_NO_DEVICES_FOUND : KV_OK;
  }
  KV_LOG(KV_DL_TRACE, "Enum Unlock Enter handles Process %08X\r\n", Pid());
  (void)unLockMultipleProcessAccess(1);  // releasing the lock this call took cannot fail
  KV_LOG(KV_DL_TRACE, "Enum Unlock Exit handles Process %08X\r\n", Pid());
  KV_LOG(KV_DL_TRACE, "ztEnumerateDevices exit PID %08X\r\n", Pid());
  return result;
}

int32_t ztGetNumberDevices(const char* model_name, uint32_t* count) {
  if (count == nullptr) return KV_INVALID_ARG;
  return ztEnumerateDevices(model_name, count, 0, 0, nullptr, kZtEnumAll);
}

int32_t ztOpenDeviceById(const char* model_name, uint32_t id,
                         ZTDEVICEHANDLE** handle_out) {
  if (handle_out == nullptr) return KV_INVALID_ARG;
  *handle_out = kZtInvalidHandle;
  // The output already holds the invalid value, because a search that finds no match or finds the
  // camera held elsewhere does not write to it.
  return ztEnumerateDevices(model_name, nullptr, 1, id, handle_out,
                            kZtEnumAll);
}

namespace {

// The status thread has a handle of its own that is counted as well. With the thread running in
// the owner, a count of 2 therefore means one caller's handle is left; without it, a count of 1
// does.
[[nodiscard]] bool LastCallerHandle(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  const bool status_thread = ztIsContextOwner(handle) && com_HasStatusThread(camera);
  return ztGetProcessHandleCount(handle) == (status_thread ? 2 : 1);
}

}  // namespace

// Answers false also when the context cannot be acquired, so false does not prove that other
// handles exist.
bool ztIsLastCallerHandle(ZTDEVICEHANDLE* handle) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return false;
  const bool last = LastCallerHandle(handle, camera);
  ztReleaseCameraContext(handle, camera, 0);
  return last;
}

// Closes from the outside in: acquisition worker, image stream, status thread, then the context
// and finally the device. Each of these can still use the ones after it, so the order must be
// kept.
int32_t ztUninitialize(ZTDEVICEHANDLE* handle) {
  KV_LOG(KV_DL_TRACE, "ztUninitialize\n");
  CHECK_SIGNATURE(kSource, handle);
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // Only the handle that runs the acquisition stops it. Closing another handle of the same camera
  // leaves the worker running.
  if (camera->acquisition_handle == handle) {
    // The stop answers the worker's last status, not the close's; the join
    // below waits for a worker that outlived it.
    (void)ztStopAcquisition(handle);
    // A worker that outlived the stop still streams on this handle: it ends
    // before the stream and the device of the handle go.
    ztJoinAcquisitionWorker(camera);
  }
  StopRunningStream(handle, camera);
  // The thread is stopped while it is recorded: one that gave up during its
  // start-up has cleared the run flag but still has a handle to close.
  if (com_HasStatusThread(camera) && ztIsContextOwner(handle) &&
      LastCallerHandle(handle, camera)) {
    // The stop of a context given answers KV_OK.
    (void)com_CameraStatusThreadControl(handle, camera, 0);
  }
  KV_LOG(KV_DL_TRACE, "Un Lock Enter handles Process %08X\r\n", Pid());
  // The answer is kept because the close goes on even without the lock; it decides at the end
  // whether there is a lock to release.
  const int32_t locked = LockMultipleProcessAccess(1);
  KV_LOG(KV_DL_TRACE, "Un Lock Exit handles Process %08X\r\n", Pid());
  CameraContextEntry& entry = CameraContextTable[handle->table_index];
  entry.handle_count -= 1;
  KV_LOG(KV_DL_TRACE, "Close handles %d Process %08X\r\n", entry.handle_count,
         Pid());
  // Other handles of this process still use the context, so only this handle's hold on it is
  // released.
  if (entry.handle_count > 0) {
    ztReleaseCameraContext(handle, camera, 0);
  } else {
    // Only the owner stops the device and frees the blocks that hang on the context. A process
    // that merely shares the context skips this and just gives up its own access.
    if (ztIsContextOwner(handle)) {
      // A worker that outlived its stop is waited for before the context goes.
      ztJoinAcquisitionWorker(camera);
      StopDevice(handle, camera);
      free(camera->heap_block_20992);
      camera->heap_block_20992 = nullptr;
      free(camera->last_close_block_473656);
      camera->last_close_block_473656 = nullptr;
      com_FreeProcessBuffer(camera);
      com_FreeFrameBuffers(camera);
      ztFreeAveraging(camera);
      // Takes the head of the pending mode requests until none is left. Each call removes one
      // entry, so the loop ends with an empty list.
      while (com_RemoveModeRequest(camera, ztctx::pending_modes_head(camera)) != nullptr) {
      }
    }
    // The context pointer must not be used after this line, since the cleanup that follows takes
    // the context away.
    ztReleaseCameraContext(handle, camera, 0);
    ztCleanupCameraContext(handle);
  }
  // Passes false because the context has either been cleaned up just above or is still needed by
  // other handles.
  CloseAndFree(handle, false);
  KV_LOG(KV_DL_TRACE, "Un Unlock Enter handles Process %08X\r\n", Pid());
  // A lock that was not obtained is not released.
  if (locked != 0) (void)unLockMultipleProcessAccess(1);  // releasing the lock taken above cannot fail
  KV_LOG(KV_DL_TRACE, "Un Unlock Exit handles Process %08X\r\n", Pid());
  return KV_OK;
}

int32_t ztGetListedDeviceCount(uint32_t* count) {
  if (count == nullptr) return KV_INVALID_ARG;
  *count = g_LegacyDeviceList.count;
  return KV_OK;
}

int32_t ztGetDeviceIdByIndex(uint32_t index, uint32_t* id) {
  if (id == nullptr || !IndexListed(index)) return KV_INVALID_ARG;
  // A replacement id hides the serial number, so the value answered here is the one an open of
  // this row expects.
  const LegacyDeviceEntry& row = g_LegacyDeviceList.rows[index];
  *id = row.alt_id != 0 ? row.alt_id : row.serial;
  return KV_OK;
}

int32_t ztSetDeviceIdByIndex(uint32_t index, uint32_t value) {
  // Zero is refused because a stored 0 means that the row has no replacement id.
  if (value == 0 || !IndexListed(index)) return KV_INVALID_ARG;
  // Lasts until the next listing, which clears all rows.
  g_LegacyDeviceList.rows[index].alt_id = value;
  return KV_OK;
}

int32_t ztGetDeviceSerialTextByIndex(uint32_t index, char* buffer,
                                     uint32_t size) {
  if (buffer == nullptr || !IndexListed(index)) return KV_INVALID_ARG;
  const char* text = g_LegacyDeviceList.rows[index].serial_text;
  // A text of 10 characters needs a buffer of at least 11. CopyText always left room for the
  // terminator in the row, so copying length + 1 bytes stays inside the field.
  const size_t length = strnlen(text, kLegacySerialTextSize);
  // The text goes with its terminator.
  if (size <= length) return KV_INVALID_ARG;
  std::memcpy(buffer, text, length + 1);
  return KV_OK;
}

int32_t ztGetDeviceInstancePathByIndex(uint32_t index, char* buffer,
                                       uint32_t size) {
  return CopyPathByIndex(index, buffer, size, kZtPathSize, false, false);
}

int32_t ztGetDeviceLocationPathByIndex(uint32_t index, char* buffer,
                                       uint32_t size) {
  return CopyPathByIndex(index, buffer, size, kZtPathSize, true, false);
}

int32_t ztGetDeviceUserIdByIndex(uint32_t index, char* buffer, uint32_t size) {
  return CopyPathByIndex(index, buffer, size, kLegacyUserIdSize, false, true);
}

int32_t ztGetDeviceTypeByIndex(uint32_t index, uint32_t* type) {
  if (!IndexListed(index)) return KV_INVALID_HANDLE;
  if (type == nullptr) return KV_INVALID_ARG;
  *type = g_LegacyDeviceList.rows[index].type;
  return KV_OK;
}

int32_t ztGetAPIVersion(uint32_t* version) {
  if (version == nullptr) return KV_INVALID_ARG;
  *version = kZtApiVersion;
  return KV_OK;
}

int32_t ztGetSYSVersion(ZTDEVICEHANDLE* handle, uint32_t* version) {
  if (version == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  if (handle->transport.GetDriverVersion == nullptr) return KV_NOT_SUPPORTED;
  return static_cast<int32_t>(handle->transport.GetDriverVersion(handle, version));
}

int32_t ztGetFWVersion(ZTDEVICEHANDLE* handle, uint32_t* version) {
  if (version == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  return ReadQlet(handle, ZT40_OFFSET_FWVER, version);
}

// Needs only the transport of the handle, not its context. The USB passes rely on it during an
// open, before the handle is counted.
int32_t ztGetModelName(ZTDEVICEHANDLE* handle, uint32_t* model_code) {
  if (model_code == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  return ReadQlet(handle, ZT40_OFFSET_MODEL, model_code);
}

int32_t ztGetHWN2(ZTDEVICEHANDLE* handle, uint32_t* value) {
  if (value == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  return ReadQlet(handle, ZT40_OFFSET_HWN2, value);
}

int32_t ztGetSerialNumber(ZTDEVICEHANDLE* handle, uint32_t* serial) {
  if (serial == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  return ReadQlet(handle, ZT40_OFFSET_SERN, serial);
}

int32_t ztGetSensorSerialNumber(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size) {
  if (buffer == nullptr || size == 0) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  if (handle->transport.ReadQletString == nullptr) return KV_NOT_SUPPORTED;
  return static_cast<int32_t>(handle->transport.ReadQletString(
      handle, ZT40_OFFSET_SENSOR_SERN, buffer, size));
}

int32_t ztGetDeviceInstancePath(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size) {
  if (buffer == nullptr || size > kZtPathSize) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  // Copies size bytes of the zero-padded field, whatever the length of the text; the test above
  // keeps the copy inside the field.
  std::memcpy(buffer, handle->instance_path, size);
  return KV_OK;
}

int32_t ztGetDeviceLocationPath(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size) {
  if (buffer == nullptr || size > kZtPathSize) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  std::memcpy(buffer, handle->location_path, size);
  return KV_OK;
}

int32_t ztGetModelFamily(ZTDEVICEHANDLE* handle, uint32_t* family) {
  if (family == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  *family = camera->model_family;
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

int32_t ztGetDeviceName(ZTDEVICEHANDLE* handle, char* buffer, uint32_t size) {
  CHECK_SIGNATURE(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  // The id is copied out so that the context can be released before the name lookup, which does
  // not need it.
  const uint32_t id = camera->context_id;
  FREECAMCONTEXT(kSource, handle, camera);
  return ztGetDeviceNameBySerial(id, buffer, size);
}

int32_t ztGetVersion(ZTDEVICEHANDLE* handle, uint32_t type, uint32_t* out) {
  if (out == nullptr) return KV_INVALID_ARG;
  int32_t result = KV_OK;
  // The family is read first for all types, so even the constant API version is answered only for
  // a handle whose context can be acquired.
  const uint32_t family = ContextFamily(handle, &result);
  if (result != KV_OK) return result;
  switch (type) {
    case 0:
      *out = kZtApiVersion;
      return KV_OK;
    case 1:
      return ztGetSYSVersion(handle, out);
    case 2:
      // Family 0 has no answer here. Families 1 and 2 read the common firmware entry, higher ones
      // read entry 12.
      if (family == 0) return KV_NOT_SUPPORTED;
      return ReadQlet(handle, family <= 2 ? ZT40_OFFSET_FWVER : kQletId12, out);
    case 3:
      // Families 0, 1, 2 and 5 have no such version; the others read entry 13.
      if (family <= 2 || family == 5) return KV_NOT_SUPPORTED;
      return ReadQlet(handle, kQletId13, out);
    case 4:
      // Families 0 and 1 fetch this value as an extension, while families from 2 on read it
      // directly.
      if (family <= 1) {
        return ztGetExtention(handle, kExtensionFpgaVersion, out);
      }
      return ReadQlet(handle, kQletId10, out);
    default:
      return KV_OK;
  }
}

int32_t ztGetDeviceNameBySerial(uint32_t serial, char* buffer, uint32_t size) {
  if (buffer == nullptr) return KV_INVALID_ARG;
  // The lookup answers 0 on success; any other answer is reported as unknown hardware.
  return GetDeviceNameBySerialNumber(serial, buffer, size) == 0
             ? KV_OK
             : KV_UNKNOWN_HARDWARE;
}

int32_t ztGetDeviceNameByEnhancedSerial(const char* text, char* buffer,
                                        uint32_t size) {
  if (text == nullptr || buffer == nullptr) return KV_INVALID_ARG;
  return GetDeviceNameByEnhancedSerialNumber(text, buffer, size) == 0
             ? KV_OK
             : KV_UNKNOWN_HARDWARE;
}

int32_t ztReadReg(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t* out) {
  CHECK_PRIVILEGES(kSource, handle);
  if (out == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  // The call goes through the function table in the context, so the installed table decides how
  // the register is read. The context stays held during the call and is released before the result
  // is returned.
  const int32_t result = ZT_FTBL_CALL(&camera->camera_ftbl, ReadReg, handle,
                                      camera, address, out);
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

int32_t ztReadRegEx(ZTDEVICEHANDLE* handle, uint32_t word1, uint32_t word2,
                    uint8_t* out) {
  CHECK_PRIVILEGES(kSource, handle);
  if (out == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  const int32_t result = ZT_FTBL_CALL(&camera->camera_ftbl, ReadRegEx, handle,
                                      camera, word1, word2, out);
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

int32_t ztWriteRegEx(ZTDEVICEHANDLE* handle, uint32_t word1, uint32_t word2,
                     uint32_t word3) {
  CHECK_PRIVILEGES(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  const int32_t result = ZT_FTBL_CALL(&camera->camera_ftbl, WriteRegEx, handle,
                                      camera, word1, word2, word3);
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

int32_t ztGetDeviceUserID(ZTDEVICEHANDLE* handle, char* buffer,
                          uint32_t* size) {
  CHECK_PRIVILEGES(kSource, handle);
  // The size is required even without a buffer, because it is read again below to clear the buffer
  // when the camera has no user id.
  if (size == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  int32_t result = ZT_FTBL_CALL(&camera->camera_ftbl, GetDeviceUserID, handle,
                                buffer, size);
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  if (result == KV_NOT_SUPPORTED) {
    // A camera without a user id answers an empty one.
    if (buffer != nullptr) std::memset(buffer, 0, *size);
    result = KV_OK;
  }
  return result;
}

int32_t ztSetDeviceUserID(ZTDEVICEHANDLE* handle, const char* text) {
  CHECK_PRIVILEGES(kSource, handle);
  if (text == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSource, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSource, handle, camera);
  // Unlike the read above, a camera without this function passes its answer on unchanged, so the
  // caller learns that nothing was stored.
  const int32_t result =
      ZT_FTBL_CALL(&camera->camera_ftbl, SetDeviceUserID, handle, text);
  FREECAMCONTEXT_BLOCK(kSource, handle, camera);
  return result;
}

int32_t ztIsDeviceExist(ZTDEVICEHANDLE* handle) {
  CHECK_SIGNATURE(kSource, handle);
  // A transport that has no way to test for the device is taken to have it, and the answer is 1.
  if (handle->transport.IsDeviceExist == nullptr) return 1;
  return static_cast<int32_t>(handle->transport.IsDeviceExist(handle));
}

}  // extern "C"
