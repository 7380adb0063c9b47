// Legacy USB device access (see the header).
#include "USB30/UsbDeviceAccess.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "USB30/UsbBackend.h"
#include "legacy/w5api.h"
#include "platform/kv_log.h"

namespace {

// Keeps open libusb devices in two tables, so that repeated opens of one bus address share a
// handle and a resource mutex. An open searches its table first and the bus second, then counts
// the use both in the entry and in a process-wide total; a close takes both counts back. A thread
// pumps libusb events while the total is above zero, and once it reaches zero that thread is
// joined before the context ends. One mutex serialises opens and closes, whereas enumeration works
// in a short-lived context of its own and takes no lock.
struct UsbTableEntry {
  libusb_device_handle* handle;   // null = free
  libusb_device* device;
  uint16_t bus_address;
  int32_t count;
  HANDLE resource_mutex;
};

// One per process.
struct UsbRegistry {
  // Sum of the entry counts of both tables. Atomic because the event thread reads it without
  // holding g_guard.
  std::atomic<int32_t> usage_count{0};
  // Created by the first open. The event thread uses it without a lock, so it may be ended only
  // after that thread is joined.
  libusb_context* context = nullptr;
  UsbTableEntry tables[2][kUsbTableEntries] = {};
  HANDLE event_thread = nullptr;
  // 1 from the creation of the thread until its join, changed only under g_guard.
  int32_t thread_running = 0;
  // Set by the event thread when it returns: a thread that ended on an
  // error still counts in thread_running until it is joined.
  std::atomic<bool> thread_ended{false};
};

UsbRegistry g_usb;
// Statically initialised guard of every open and close.
std::mutex g_guard;

// The bus is the high byte and the device address the low one: 0x0105 is bus 1, address 5.
[[nodiscard]] uint8_t BusOf(uint16_t bus_address) { return static_cast<uint8_t>(bus_address >> 8); }
[[nodiscard]] uint8_t AddressOf(uint16_t bus_address) { return static_cast<uint8_t>(bus_address & 0xFF); }

// Both outputs are optional and must hold kZtUsbPathSize bytes. For bus address 0x0203 behind
// ports 1 and 4, the instance path is "/dev/bus/usb/002/003" and the location "usb@2:1.4".
void WritePaths(libusb_device* device, uint16_t bus_address,
                char* instance_path, char* location) {
  char instance[kZtUsbPathSize];
  snprintf(instance, sizeof(instance), "/dev/bus/usb/%03d/%03d",
           BusOf(bus_address), AddressOf(bus_address));
  if (instance_path != nullptr) {
    snprintf(instance_path, kZtUsbPathSize, "%s", instance);
  }
  if (location == nullptr) return;
  uint8_t ports[kUsbMaxPortNumbers];
  const int count =
      GetUsbBackend()->get_port_numbers(device, ports, kUsbMaxPortNumbers);
  // Without a port chain (an error, or a root hub with none) the instance path serves as the
  // location too.
  if (count <= 0) {
    snprintf(location, kZtUsbPathSize, "%s", instance);
    return;
  }
  size_t used = static_cast<size_t>(snprintf(location, kZtUsbPathSize,
                                             "usb@%d:%hhu", BusOf(bus_address),
                                             ports[0]));
  // snprintf returns the length it wanted to write, so used can pass the buffer size. The loop
  // test then stops before the remaining size would wrap around.
  for (int i = 1; i < count && used < kZtUsbPathSize; ++i) {
    used += static_cast<size_t>(snprintf(location + used, kZtUsbPathSize - used,
                                         ".%hhu", ports[i]));
  }
}

// The caller holds g_guard, which the event thread never takes, so waiting here cannot deadlock on
// it. Call this only when the usage count is zero or the thread has ended by itself; otherwise the
// wait has no end.
void JoinEventThread() {
  if (g_usb.thread_running == 0) return;
  // Joining the event thread: the endless wait ends only when the thread has, and the handle is
  // ours to close.
  (void)WaitForSingleObject(g_usb.event_thread, INFINITE);
  (void)CloseHandle(g_usb.event_thread);
  g_usb.event_thread = nullptr;
  g_usb.thread_running = 0;
  // Cleared for the next thread, which would otherwise be taken for one that had already ended.
  g_usb.thread_ended.store(false);
}

// Ends the context once nothing is open any more.
void ShutDownWhenUnused() {
  if (g_usb.usage_count.load() > 0) return;
  // The join comes before the exit because the thread passes this context to handle_events.
  JoinEventThread();
  if (g_usb.context != nullptr) {
    GetUsbBackend()->exit(g_usb.context);
    g_usb.context = nullptr;
  }
  if (g_usb.usage_count.load() != 0) {
    KV_LOG(KV_DL_ERROR, "USB usage count went below zero!\n");
  }
}

// Drops one use of the entry; the last use closes the device.
void ReleaseEntry(UsbTableEntry& entry, ZTUSBDEVICE* device,
                  HANDLE* resource_mutex) {
  const UsbBackend* usb = GetUsbBackend();
  // The total drops before the device is closed: libusb_close wakes a waiting event handler, and
  // the thread then finds the new count when it tests its loop condition.
  g_usb.usage_count.fetch_sub(1);
  // The record loses its handle even while others share the device, so closing the same record
  // twice releases only one use.
  device->usb_handle = kZtUsbNoHandle;
  entry.count -= 1;
  if (entry.count > 0) return;
  usb->release_interface(entry.handle, 0);
  usb->close(entry.handle);
  // A null handle is what marks the slot as free for the next open.
  entry.handle = nullptr;
  entry.device = nullptr;
  if (entry.resource_mutex != nullptr) {
    if (CloseHandle(entry.resource_mutex)) {
      KV_LOG(KV_DL_DETAIL, "%d: Mutex deleted %08X\r\n",
             static_cast<int>(GetTickCount()),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry.resource_mutex)));
    } else {
      // Saved at once, since the calls made for the log line could change errno.
      const int error = errno;
      KV_LOG(KV_DL_ERROR, "%d: Mutex deleted %08X %d\r\n",
             static_cast<int>(GetTickCount()),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry.resource_mutex)),
             error);
    }
  }
  if (resource_mutex != nullptr) *resource_mutex = nullptr;
  entry.resource_mutex = nullptr;
  if (entry.count != 0) {
    KV_LOG(KV_DL_ERROR, "USB device usage count went below zero!\n");
  }
}

// Common exit of a failed open, with g_guard held. If nothing else is open, it also ends the
// context that this open may just have created.
[[nodiscard]] bool Fail() {
  ShutDownWhenUnused();
  return false;
}

// The index goes straight into g_usb.tables, so other values are refused beforehand.
[[nodiscard]] bool ValidTable(int table_index) {
  return table_index == kUsbTableUsb20 || table_index == kUsbTableUsb30;
}

}  // namespace

// Vendor and product are tested as pairs. The FX2 controller without firmware counts as a camera,
// because OpenDeviceUSB20 has to open it to upload its firmware.
bool IsUSB20CameraId(uint16_t vendor_id, uint16_t product_id) {
  return (vendor_id == kCypressVendorId && product_id == kFx2NoFirmwareProductId) ||
         (vendor_id == kCameraVendorId && product_id == kUsb20CameraProductId) ||
         (vendor_id == kLegacyCameraVendorId && product_id == kUsb20CameraProductId);
}

bool IsUSB30CameraId(uint16_t vendor_id, uint16_t product_id) {
  return (vendor_id == kCameraVendorId && product_id == kUsb30CameraProductId) ||
         (vendor_id == kCypressVendorId && product_id == kFx3BootLoaderProductId);
}

// On failure, device->usb_handle carries the reason: null means the device is busy or access was
// denied, and otherwise it is not a busy report. The caller therefore sets it to kZtUsbNoHandle
// beforehand, as OpenDeviceUSB20 does.
bool OpenDeviceUSB(uint16_t bus_address, ZTUSBDEVICE* device,
                   libusb_device_descriptor* descriptor, HANDLE* resource_mutex,
                   char* instance_path, char* location, int table_index,
                   UsbDeviceFilter filter, bool exclusive) {
  if (device == nullptr || filter == nullptr || !ValidTable(table_index)) {
    return false;
  }
  std::lock_guard<std::mutex> guard(g_guard);
  const UsbBackend* usb = GetUsbBackend();
  if (g_usb.context == nullptr) {
    libusb_context* context = nullptr;
    if (usb->init(&context) != 0) return Fail();
    g_usb.context = context;
  }

  UsbTableEntry* table = g_usb.tables[table_index];
  UsbTableEntry* free_entry = nullptr;
  // The scan goes on past a free slot, because the address may be open further along: with slot 0
  // free and slot 1 holding it, slot 1 must be shared.
  for (unsigned i = 0; i < kUsbTableEntries; ++i) {
    UsbTableEntry& entry = table[i];
    if (entry.handle == nullptr) {
      if (free_entry == nullptr) free_entry = &entry;
      continue;
    }
    if (entry.bus_address != bus_address) continue;
    if (exclusive) {
      device->usb_handle = nullptr;
      return Fail();
    }
    // The descriptor is read first so that a failed share leaves the record
    // without a handle it does not count.
    if (descriptor != nullptr &&
        usb->get_device_descriptor(entry.device, descriptor) != 0) {
      return Fail();
    }
    device->usb_handle = entry.handle;
    if (resource_mutex != nullptr) *resource_mutex = entry.resource_mutex;
    WritePaths(entry.device, bus_address, instance_path, location);
    g_usb.usage_count.fetch_add(1);
    entry.count += 1;
    return true;
  }
  // A full table is refused before the device list is fetched, so there is no list to free here.
  if (free_entry == nullptr) return Fail();

  libusb_device** list = nullptr;
  const ssize_t listed = usb->get_device_list(g_usb.context, &list);
  libusb_device* found = nullptr;
  libusb_device_descriptor found_descriptor = {};
  // A failed listing gives a negative count; the loop is then skipped and found stays null.
  for (ssize_t i = 0; i < listed; ++i) {
    libusb_device_descriptor candidate = {};
    if (usb->get_device_descriptor(list[i], &candidate) != 0) continue;
    if (!filter(candidate.idVendor, candidate.idProduct)) continue;
    if (usb->get_device_address(list[i]) != AddressOf(bus_address) ||
        usb->get_bus_number(list[i]) != BusOf(bus_address)) {
      continue;
    }
    found = list[i];
    found_descriptor = candidate;
    break;
  }
  libusb_device_handle* handle = nullptr;
  if (found == nullptr || usb->open(found, &handle) != 0) {
    if (list != nullptr) usb->free_device_list(list, 1);
    return Fail();
  }
  // Configuration -1 puts the device in the unconfigured state, so that selecting 1 takes effect
  // anew. The claim comes last because libusb refuses to change the configuration while an
  // interface is claimed.
  int rc = usb->set_configuration(handle, -1);
  if (rc == 0) rc = usb->set_configuration(handle, 1);
  if (rc == 0) rc = usb->claim_interface(handle, 0);
  if (rc != 0) {
    usb->close(handle);
    if (rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_ACCESS) {
      device->usb_handle = nullptr;
    }
    usb->free_device_list(list, 1);
    return Fail();
  }

  UsbTableEntry& entry = *free_entry;
  entry.handle = handle;
  // Stays valid after the list is freed, since the open handle keeps its own reference to the
  // device.
  entry.device = found;
  entry.bus_address = bus_address;
  device->usb_handle = handle;
  if (descriptor != nullptr) *descriptor = found_descriptor;
  WritePaths(found, bus_address, instance_path, location);

  // Counted before the thread is created, which would otherwise see zero uses and return at once.
  // It also lets ReleaseEntry undo the open in the failure branches below.
  g_usb.usage_count.fetch_add(1);
  entry.count += 1;
  entry.resource_mutex = CreateMutex(nullptr, FALSE, nullptr);
  if (entry.resource_mutex == nullptr) {
    KV_LOG(KV_DL_ERROR, "Couldn't create resource lock mutex\r\n");
    ReleaseEntry(entry, device, resource_mutex);
    usb->free_device_list(list, 1);
    return Fail();
  }
  if (resource_mutex != nullptr) *resource_mutex = entry.resource_mutex;
  usb->free_device_list(list, 1);
  // An event thread that ended on an error is joined and replaced: without
  // one no transfer of the process completes.
  if (g_usb.thread_running != 0 && g_usb.thread_ended.load()) JoinEventThread();
  if (g_usb.thread_running == 0) {
    g_usb.event_thread =
        CreateThread(nullptr, 0, USBEventsThread, nullptr, 0, nullptr);
    if (g_usb.event_thread == nullptr) {
      ReleaseEntry(entry, device, resource_mutex);
      return Fail();
    }
    g_usb.thread_running = 1;
  }
  return true;
}

// Finds the entry by handle, not by bus address. A record that holds no handle releases nothing,
// but the shutdown check still runs.
void CloseDeviceUSB(ZTUSBDEVICE* device, HANDLE* resource_mutex,
                    int table_index) {
  std::lock_guard<std::mutex> guard(g_guard);
  if (device != nullptr && device->usb_handle != nullptr &&
      device->usb_handle != kZtUsbNoHandle && ValidTable(table_index)) {
    UsbTableEntry* holder = nullptr;
    for (UsbTableEntry& entry : g_usb.tables[table_index]) {
      if (entry.handle == device->usb_handle) {
        holder = &entry;
        break;
      }
    }
    if (holder == nullptr) {
      KV_LOG(KV_DL_ERROR, "Couldn't find USB device to close!\n");
    } else {
      ReleaseEntry(*holder, device, resource_mutex);
    }
  }
  ShutDownWhenUnused();
}

// Counts the devices the filter accepts, up to capacity; that limit also holds when out is null
// and nothing is stored. Bus 1 with address 5 is stored as 0x0105.
unsigned EnumerateDevicesUSB(uint16_t* out, unsigned capacity,
                             UsbDeviceFilter filter) {
  if (filter == nullptr) return 0;
  const UsbBackend* usb = GetUsbBackend();
  libusb_context* context = nullptr;
  if (usb->init(&context) != 0) return 0;
  libusb_device** list = nullptr;
  const ssize_t listed = usb->get_device_list(context, &list);
  unsigned accepted = 0;
  for (ssize_t i = 0; i < listed && accepted < capacity; ++i) {
    libusb_device_descriptor descriptor = {};
    if (usb->get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (!filter(descriptor.idVendor, descriptor.idProduct)) continue;
    if (out != nullptr) {
      out[accepted] = static_cast<uint16_t>(usb->get_bus_number(list[i]) << 8 |
                                            usb->get_device_address(list[i]));
    }
    ++accepted;
  }
  if (list != nullptr) usb->free_device_list(list, 1);
  usb->exit(context);
  return accepted;
}

unsigned EnumerateDevicesUSB20(uint16_t* out, unsigned capacity) {
  return EnumerateDevicesUSB(out, capacity, IsUSB20CameraId);
}

unsigned EnumerateDevicesUSB30(uint16_t* out, unsigned capacity) {
  return EnumerateDevicesUSB(out, capacity, IsUSB30CameraId);
}

unsigned EnumerateDevicesUSB_Any(UsbDeviceFilter filter) {
  return EnumerateDevicesUSB(nullptr, kUsbEnumerateCapacity, filter);
}

namespace {

// The answer is reversed from what the name suggests: 0 means present and 1 disconnected. Present
// means that the device still reports configuration 1, the one OpenDeviceUSB selects.
[[nodiscard]] DWORD IsDeviceExist(ZTDEVICEHANDLE* handle, bool usb30) {
  KV_LOG(KV_DL_TRACE, "IsDeviceExist\r\n");
  libusb_device_handle* usb_handle = nullptr;
  if (handle != nullptr && handle != kZtInvalidHandle &&
      handle->device != nullptr) {
    usb_handle = handle->device->usb_handle;
  }
  int configuration = 0;
  if (usb_handle != nullptr && usb_handle != kZtUsbNoHandle &&
      GetUsbBackend()->get_configuration(usb_handle, &configuration) == 0 &&
      configuration == 1) {
    if (usb30) KV_LOG(KV_DL_TRACE, "exit\r\n");
    return 0;
  }
  KV_LOG(KV_DL_FATAL, "IsDeviceExist: disconnected\r\n");
  return 1;
}

}  // namespace

DWORD IsDeviceExistUSB20(ZTDEVICEHANDLE* handle) {
  return IsDeviceExist(handle, false);
}

DWORD IsDeviceExistUSB30(ZTDEVICEHANDLE* handle) {
  return IsDeviceExist(handle, true);
}

// Runs until the last use is gone or event handling fails.
void* USBEventsThread(void* /*argument*/) {
  while (g_usb.usage_count.load() > 0) {
    const int handled = GetUsbBackend()->handle_events(g_usb.context);
    // A signal delivered to this thread cuts the wait short: it is no end
    // of event handling (every transfer of the process completes here).
    if (handled == LIBUSB_ERROR_INTERRUPTED) continue;
    if (handled != 0) {
      KV_LOG(KV_DL_FATAL, "USB events processing thread ended abnormally!\n");
      break;
    }
  }
  // Set after a normal end as well; JoinEventThread clears it.
  g_usb.thread_ended.store(true);
  return nullptr;
}

int32_t UsbUsageCount() { return g_usb.usage_count.load(); }

// False also for a thread that ended on an error but has not been joined yet.
bool UsbEventThreadRunning() {
  std::lock_guard<std::mutex> guard(g_guard);
  return g_usb.thread_running != 0 && !g_usb.thread_ended.load();
}
