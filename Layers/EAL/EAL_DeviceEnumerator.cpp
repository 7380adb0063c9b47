// Enumerator base: device list, sub-enumerator tree, lock and open counting,
// device selection by index or by identifier, and the tree-wide settings.
#include "Layers/EAL/EAL_DeviceEnumerator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/EAL/EAL_HandleArgument.h"
#include "platform/kv_log.h"

namespace {

// Pause between two tries of Lock while opens are still running.
constexpr DWORD kLockRetryMs = 100;
// As large as the biggest device field, so an identifier is compared uncut.
constexpr size_t kFeatureBufferSize = 4096;
constexpr size_t kIndexTextSize = 100;
constexpr size_t kInterfaceTextSize = 10;
constexpr size_t kOpenedSerialSize = 20;
constexpr size_t kOpenedFpgaSize = 20;
constexpr size_t kOpenedNameSize = 60;
constexpr const char* kOpeningPlace = "EAL_DeviceEnumerator";

// Source lines quoted by the failed-check messages.
constexpr int kOpenDeviceIdNullLine = 90;
constexpr int kOpenDeviceHandleNullLine = 91;
constexpr int kOpenDeviceHandleInvalidLine = 92;
constexpr int kEnumerateSubenumeratorNullLine = 327;
constexpr int kSetNumberOfSimulatorsLine = 453;
constexpr int kSetSensorInitializationDisableLine = 469;
constexpr int kSetGlobalPcieeIoctlLockEnabledLine = 485;
constexpr int kSetTolerateInvalidSensorBoardIdChecksumLine = 501;
constexpr int kSetTolerateFrameBufferInitErrorLine = 517;

void LogNullSubEnumerator(const char* function, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: _sub_enumerators[i] is NULL in:../Layers/EAL/"
         "EAL_DeviceEnumerator %s/Line:%d\n",
         function, line);
}

// Hands a setting on to every sub-enumerator through `setter`; at the first
// missing one, KV_INVALID_ARG logged under the setter's `name` and `line`.
template <class Value>
[[nodiscard]] int32_t PassToSubEnumerators(EAL_DeviceEnumerator* const* subs, int32_t count,
                             int32_t (EAL_DeviceEnumerator::*setter)(Value),
                             Value value, const char* name, int line) {
  // The setters call this function again for their own sub-enumerators, so a value travels down
  // the whole tree. Those before a missing entry have already received it when the walk stops.
  for (int32_t i = 0; i < count; ++i) {
    if (subs[i] == nullptr) {
      LogNullSubEnumerator(name, line);
      return KV_INVALID_ARG;
    }
    (subs[i]->*setter)(value);
  }
  return KV_OK;
}

// The maximum printed is the number of slots, 128, which is one above the highest valid index.
void LogWrongIndex(uint32_t index) {
  KV_LOG(KV_DL_FATAL,
         "EAL_DeviceEnumerator::GetEnumeratedDevice - wrong index %d. "
         "Maximum:%d\n",
         static_cast<int>(index), static_cast<int>(kEalDeviceSlots));
}

// Reads an index written in hexadecimal. Only a text made of hexadecimal
// digits is an index; anything else selects no device.
[[nodiscard]] bool ParseHexIndex(const char* text, uint64_t* index) {
  // An empty text would convert to 0 and select the first device.
  if (text[0] == '\0') return false;
  // The conversion below would also accept leading blanks, a sign or a 0x prefix. Checking each
  // character first refuses them: "1f" passes, "0x1f" fails at the x.
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                     (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  // The conversion sets errno only on failure, so an old value must be cleared before it can be
  // tested.
  errno = 0;
  // "0000001f" gives 31 and "10" gives 16. A number too large for 64 bits becomes the highest
  // value, which lies beyond every list and so selects no device.
  const unsigned long long value = std::strtoull(text, nullptr, 16);
  *index = errno == ERANGE ? UINT64_MAX : value;
  return true;
}

// Feature that an identifier selector compares.
[[nodiscard]] uint32_t FeatureOfSelector(int32_t selector) {
  switch (selector) {
    case EAL_OPEN_BY_SN: return EAL_FEATURE_SERIAL_NUMBER;
    case EAL_OPEN_BY_INST_PATH: return EAL_FEATURE_INSTANCE_PATH;
    case EAL_OPEN_BY_USER_ID: return EAL_FEATURE_USER_ID;
    // OpenDevice refuses selectors outside 0 to 4 and handles the index itself, so only the
    // location path selector arrives here.
    default: return EAL_FEATURE_LOCATION_PATH;
  }
}

// These are the interfaces reached through the FGenTL enumerator. V3API is not among them, because
// the root routes it to an enumerator of its own.
[[nodiscard]] bool IsFGenTLInterface(const char* interface_name) {
  return std::strcmp(interface_name, "PCIe") == 0 ||
         std::strcmp(interface_name, "U3V") == 0 ||
         std::strcmp(interface_name, "USB3") == 0 ||
         std::strcmp(interface_name, "CALSim") == 0;
}

// Counts an open for as long as it lives.
class OpeningScope {
 public:
  explicit OpeningScope(EAL_DeviceEnumerator* enumerator)
      : enumerator_(enumerator) {
    enumerator_->LockOpening(kOpeningPlace);
  }
  // Runs on every return after the scope was created, so a failed open is counted down as well.
  ~OpeningScope() { enumerator_->UnLockOpening(kOpeningPlace); }
  // A copy would count down a second time for a single count up.
  OpeningScope(const OpeningScope&) = delete;
  OpeningScope& operator=(const OpeningScope&) = delete;

 private:
  EAL_DeviceEnumerator* enumerator_;
};

}  // namespace

// All 128 slots are created at once and live as long as the enumerator, so a device pointer stays
// valid across enumerations while its content may change. One device holds 13328 bytes of text,
// which makes about 1.7 MB for each enumerator.
EAL_DeviceEnumerator::EAL_DeviceEnumerator() {
  for (EAL_Device*& device : _devices) device = new EAL_Device();
  // The mutex has no name and starts unowned. The thread that owns it may take it again, which the
  // nested Lock calls of the enumeration depend on.
  _mutex = CreateMutex(nullptr, FALSE, nullptr);
}

EAL_DeviceEnumerator::~EAL_DeviceEnumerator() {
  // closing our own mutex handle at the end of its life has no failure to answer
  if (_mutex != nullptr) (void)CloseHandle(_mutex);
  for (EAL_Device*& device : _devices) {
    delete device;
    device = nullptr;
  }
  // Each sub-enumerator destroys its own sub-enumerators in turn, so deleting the root frees the
  // whole tree and every device pointer taken from it.
  for (int32_t i = 0; i < _sub_enumerators_count; ++i) {
    delete _sub_enumerators[i];
    _sub_enumerators[i] = nullptr;
  }
}

int32_t EAL_DeviceEnumerator::Enumerate() { return KV_NOT_IMPLEMENTED; }

int32_t EAL_DeviceEnumerator::OpenDeviceHandler(EAL_Device*, void**) {
  return KV_NOT_IMPLEMENTED;
}

int32_t EAL_DeviceEnumerator::CloseDeviceHandler(void*) {
  return KV_NOT_IMPLEMENTED;
}

// Apart from null, the pointer belongs to this object after the call whatever the answer, so the
// caller must not delete it. Settings made earlier are not handed to the newcomer; add the
// sub-enumerators before calling the setters.
int32_t EAL_DeviceEnumerator::AddSubEnumerator(
    EAL_DeviceEnumerator* sub_enumerator) {
  if (sub_enumerator == nullptr) return KV_INVALID_ARG;
  if (_sub_enumerators_count >= kEalMaxSubEnumerators) {
    delete sub_enumerator;
    return KV_TOOMANYDEVICES;
  }
  // Entries fill from 0 in the order they are added, and that position is the interface number
  // EnumerateSubenumerator takes.
  _sub_enumerators[_sub_enumerators_count++] = sub_enumerator;
  return KV_OK;
}

// The name is more than a label: GetSubEnumeratorByDeviceInterface selects by it. At most 9
// characters are kept, the cleared last byte terminates them, and null leaves the name empty.
void EAL_DeviceEnumerator::SetName(const char* name) {
  std::memset(_name, 0, sizeof(_name));
  if (name != nullptr) std::strncpy(_name, name, sizeof(_name) - 1);
}

void EAL_DeviceEnumerator::GetName(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%s", _name);
}

// The waits below are endless waits on the enumerator's own mutex: they
// return with it held. Releasing the mutex this thread holds cannot fail.
void EAL_DeviceEnumerator::Lock() {
  // A thread with its own open counted on this enumerator must not call Lock on it: its own count
  // would keep the loop waiting for ever.
  for (;;) {
    KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::Lock\n");
    (void)WaitForSingleObject(_mutex, INFINITE);
    // The count is read with the mutex held, and the mutex stays held on return. LockOpening needs
    // the same mutex, so no other thread can begin an open before Unlock.
    if (_opening_count == 0) {
      KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::Locked\n");
      return;
    }
    // The mutex has to be given back before the pause, since UnLockOpening needs it to lower the
    // count this loop waits for.
    KV_LOG(KV_DL_WARNING,
           "EAL_DeviceEnumerator::Lock - waiting for all device open "
           "functions finished\n");
    (void)ReleaseMutex(_mutex);
    Sleep(kLockRetryMs);
  }
}

// Each Lock needs one Unlock on the same thread; after nested calls the mutex becomes free only
// with the outermost one.
void EAL_DeviceEnumerator::Unlock() {
  KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::Unlock\n");
  (void)ReleaseMutex(_mutex);
  KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::Unlocked\n");
}

// An open is counted instead of holding the mutex throughout, so several opens can run side by
// side while Lock still waits for all of them. The call itself waits while another thread is
// inside Lock and Unlock.
void EAL_DeviceEnumerator::LockOpening(const char* place) {
  KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::LockOpening place:%s\n", place);
  (void)WaitForSingleObject(_mutex, INFINITE);
  _opening_count += 1;
  // Copied under the mutex, because another open may change the count before the trace is written.
  const int32_t instances = _opening_count;
  (void)ReleaseMutex(_mutex);
  KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::Locked place:%s Instances:%d\n",
         place, instances);
}

void EAL_DeviceEnumerator::UnLockOpening(const char* place) {
  KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::UnLockOpening place:%s\n",
         place);
  (void)WaitForSingleObject(_mutex, INFINITE);
  // The count stops at 0: a negative one would never equal the 0 that Lock waits for.
  if (_opening_count > 0) _opening_count -= 1;
  const int32_t instances = _opening_count;
  (void)ReleaseMutex(_mutex);
  KV_LOG(KV_DL_TRACE,
         "EAL_DeviceEnumerator::Unlocked place:%s Instances:%d\n", place,
         instances);
}

// Only the count is reset. The slots keep their old texts until AddNextEnumeratedDevice fills them
// again.
void EAL_DeviceEnumerator::ClearEnumeratedDevices() {
  Lock();
  _devices_count = 0;
  Unlock();
}

int32_t EAL_DeviceEnumerator::AddNextEnumeratedDevice(
    const EAL_Device* device) {
  // The list ends at 127 of the 128 slots, so the count itself is always a valid slot index.
  if (_devices_count >= kEalMaxListedDevices) {
    KV_LOG(KV_DL_FATAL,
           "EAL_DeviceEnumerator::AddNextEnumeratedDevice - too many devices "
           "%d\n",
           static_cast<int>(_devices_count));
    return KV_TOOMANYDEVICES;
  }
  Lock();
  // This is the slot just past the end of the list; it counts as listed only once the count is
  // raised below.
  EAL_Device* slot = GetEnumeratedDevice(_devices_count);
  if (slot == nullptr || device == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_DeviceEnumerator::AddNextEnumeratedDevice - error "
           "GetEnumeratedDevice %d\n",
           static_cast<int>(_devices_count));
    Unlock();
    return KV_INVALID_ARG;
  }
  // A slot used before starts empty: what an open stored on the device that
  // was listed there (a model or sensor id override, version texts) does not
  // pass to the device listed now.
  *slot = EAL_Device();
  // A device whose features did not all copy is not listed.
  const int32_t copied = device->CopyEnumerationFeatures(slot);
  if (copied != KV_OK) {
    *slot = EAL_Device();
    Unlock();
    return copied;
  }
  // Raised last, so a device that was refused leaves the list as it was.
  _devices_count += 1;
  Unlock();
  return KV_OK;
}

// The index is checked against the slots, not against the devices listed. An index at or above the
// count still gives a device, empty or left from an earlier round, so callers compare with the
// count first. AddNextEnumeratedDevice needs this to reach the next free slot.
EAL_Device* EAL_DeviceEnumerator::GetEnumeratedDevice(uint32_t index) {
  if (index >= kEalDeviceSlots) {
    LogWrongIndex(index);
    return nullptr;
  }
  return _devices[index];
}

int32_t EAL_DeviceEnumerator::EnumerateSubenumerators() {
  KV_LOG(KV_DL_TRACE,
         "EAL_DeviceEnumerator::EnumerateSubenumerators started (%s)\n", _name);
  // Held for the whole round, so no other thread sees a half-built list through Lock or starts a
  // counted open. The calls below take the same mutex again, which the owning thread may do.
  Lock();
  ClearEnumeratedDevices();
  // One interface that cannot list its cameras (its failure is logged
  // inside) must not hide the cameras of the others.
  for (int32_t i = 0; i < _sub_enumerators_count; ++i) {
    (void)EnumerateSubenumerator(i);
  }
  Unlock();
  _enumerated = true;
  KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::EnumerateSubenumerators done\n");
  // The answer is KV_OK even when every interface failed; the number of listed devices shows what
  // was found.
  return KV_OK;
}

// Appends the devices of one sub-enumerator to this list without clearing it. Called twice for the
// same interface, it lists the same cameras twice unless ClearEnumeratedDevices runs in between.
int32_t EAL_DeviceEnumerator::EnumerateSubenumerator(int32_t index) {
  KV_LOG(KV_DL_TRACE,
         "EAL_DeviceEnumerator::EnumerateSubenumerator started (IF#%d)\n",
         index);
  if (index < 0 || index >= _sub_enumerators_count) {
    KV_LOG(KV_DL_FATAL,
           "EAL_DeviceEnumerator::EnumerateSubenumerator - unknown enumerator "
           "interface:%d\n",
           index);
    return KV_INVALID_ARG;
  }
  // The mutex stays held while the sub-enumerator searches, so a slow interface delays opens on
  // this enumerator. Each return below must release it.
  Lock();
  EAL_DeviceEnumerator* sub = _sub_enumerators[index];
  if (sub == nullptr) {
    LogNullSubEnumerator("EnumerateSubenumerator",
                         kEnumerateSubenumeratorNullLine);
    Unlock();
    return KV_INVALID_ARG;
  }
  // An interface whose enumeration failed may still hold the list of an
  // earlier round: none of it is listed.
  const int32_t enumerated = sub->Enumerate();
  if (enumerated != KV_OK) {
    KV_LOG(KV_DL_WARNING,
           "EAL_DeviceEnumerator::EnumerateSubenumerator - interface %d failed to enumerate: "
           "%d\n",
           index, enumerated);
    Unlock();
    return enumerated;
  }
  int32_t result = KV_OK;
  const uint32_t found = sub->GetNumberOfEnumeratedDevices();
  // With 100 devices listed and 40 found, 27 are added, the 28th is refused, and the walk ends
  // with KV_TOOMANYDEVICES. The 127 devices already listed remain.
  for (uint32_t j = 0; j < found && result == KV_OK; ++j) {
    if (j >= kEalDeviceSlots) {
      LogWrongIndex(j);
      break;
    }
    const EAL_Device* source = sub->GetEnumeratedDevice(j);
    if (source == nullptr) break;
    // The copy takes only the features that travel up the tree, so id overrides stay on the source
    // device.
    EAL_Device copy;
    // A device that did not copy whole is left out; a full list ends the walk.
    if (source->CopyEnumerationFeatures(&copy) != KV_OK) continue;
    result = AddNextEnumeratedDevice(&copy);
  }
  Unlock();
  _enumerated = true;
  KV_LOG(KV_DL_TRACE, "EAL_DeviceEnumerator::EnumerateSubenumerator done\n");
  return result;
}

// Finds the device in this enumerator's own list, then leaves the opening to the virtual
// OpenDeviceHandler. The list must have been filled before, as nothing here enumerates.
int32_t EAL_DeviceEnumerator::OpenDevice(int32_t selector, const char* id,
                                         void** handle) {
  if (id == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: ID is NULL in:../Layers/EAL/EAL_DeviceEnumerator "
           "%s/Line:%d\n",
           "OpenDevice", kOpenDeviceIdNullLine);
    return KV_INVALID_ARG;
  }
  // Both arguments are checked before the open is counted, so these early returns have nothing to
  // undo.
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kKvApi,
      {"EAL_DeviceEnumerator", "OpenDevice", kOpenDeviceHandleNullLine,
       kOpenDeviceHandleInvalidLine});
  if (refused != 0) return refused;
  KV_LOG(KV_DL_TRACE,
         "EAL_DeviceEnumerator::OpenDevice - opening device with ID %s\n", id);
  // From here to the return the open is counted. Clearing and filling the list go through Lock and
  // wait, so the selected slot is not refilled while the handler uses it.
  OpeningScope opening(this);

  // The range check depends on the selectors being consecutive, from 0 to 4.
  if (selector < EAL_OPEN_BY_INDEX || selector > EAL_OPEN_BY_LOC_PATH) {
    KV_LOG(KV_DL_FATAL,
           "EAL_DeviceEnumerator::OpenDevice - wrong device selection set "
           "%d\n",
           selector);
    return KV_WRONG_PARAM_VALUE;
  }

  EAL_Device* device = nullptr;
  if (selector == EAL_OPEN_BY_INDEX) {
    uint64_t index = 0;
    // The text is read as hexadecimal, so "10" means the device at index 16. On failure the device
    // stays null and the common check below answers.
    if (!ParseHexIndex(id, &index)) {
      KV_LOG(KV_DL_FATAL,
             "EAL_DeviceEnumerator::OpenDevice - no camera with index %s is "
             "available\n",
             id);
    } else if (index >= _devices_count) {
      // The index may need 64 bits, so it is limited to the largest value the message can print.
      KV_LOG(KV_DL_FATAL,
             "EAL_DeviceEnumerator::OpenDevice - no camera with index %d is "
             "available\n",
             static_cast<int>(index > INT32_MAX ? INT32_MAX : index));
      // From 128 on there is no such slot and a second message says so. Index 127 has a slot but
      // can never be listed, and gets only the message above.
      if (index > kEalMaxListedDevices) {
        LogWrongIndex(static_cast<uint32_t>(index > UINT32_MAX ? UINT32_MAX
                                                                : index));
      }
    } else {
      device = GetEnumeratedDevice(static_cast<uint32_t>(index));
    }
  } else {
    const uint32_t feature = FeatureOfSelector(selector);
    // The comparison is exact, including upper and lower case. The walk does not stop at a match,
    // so of two devices with the same user id the one listed later is opened.
    for (uint32_t j = 0; j < _devices_count; ++j) {
      if (j >= kEalDeviceSlots) {
        LogWrongIndex(j);
        KV_LOG(KV_DL_FATAL,
               "EAL_DeviceEnumerator::OpenDevice - wrong device on ID %d\n",
               static_cast<int>(j));
        break;
      }
      EAL_Device* entry = GetEnumeratedDevice(j);
      if (entry == nullptr) {
        KV_LOG(KV_DL_FATAL,
               "EAL_DeviceEnumerator::OpenDevice - wrong device on ID %d\n",
               static_cast<int>(j));
        break;
      }
      char text[kFeatureBufferSize] = {};
      if (entry->GetFeature(feature, text, sizeof(text)) != KV_OK) break;
      // A later match replaces an earlier one.
      if (std::strcmp(text, id) == 0) device = entry;
    }
  }
  // Every failed selection ends here, whether the index was malformed or too high or no text
  // matched, and the caller gets the same code for all.
  if (device == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_DeviceEnumerator::OpenDevice - can not find device by ID %s\n",
           id);
    return KV_NO_DEVICES_FOUND;
  }

  KV_LOG(KV_DL_TRACE,
         "EAL_DeviceEnumerator::OpenDevice - opening device handler with ID "
         "%s\n",
         id);
  // Only the count protects this call, not the mutex, so handlers of several opens may run at the
  // same time.
  const int32_t result = OpenDeviceHandler(device, handle);
  if (result != KV_OK) {
    KV_LOG(KV_DL_FATAL, "OpenDevice Error %d\n", result);
    return result;
  }
  // These buffers are shorter than the fields, so the trace shows at most 19 characters of serial
  // and version and 59 of the name. They are read after the handler, so texts it stored on the
  // device appear.
  char serial[kOpenedSerialSize] = {};
  char fpga[kOpenedFpgaSize] = {};
  char name[kOpenedNameSize] = {};
  // for the log line only: known features into our own zeroed buffers
  (void)device->GetFeature(EAL_FEATURE_SERIAL_NUMBER, serial, sizeof(serial));
  (void)device->GetFeature(EAL_FEATURE_FPGA1_VERSION, fpga, sizeof(fpga));
  (void)device->GetFeature(EAL_FEATURE_NAME, name, sizeof(name));
  KV_LOG(KV_DL_FATAL, "---- Device opened. Model:%s SN:%s FwF1:%s API:%s ----\n",
         name, serial, fpga, kKvApiVersionTrace);
  return KV_OK;
}

int32_t EAL_DeviceEnumerator::OpenDeviceByIndex(int32_t selector,
                                                uint32_t index, void** handle) {
  char text[kIndexTextSize] = {};
  // Written in hexadecimal because OpenDevice reads it that way: index 31 becomes "0000001f" and
  // is read back as 31. With any selector but the index one, this text is compared as an
  // identifier instead.
  std::snprintf(text, sizeof(text), "%08x", index);
  return OpenDevice(selector, text, handle);
}

// Routing goes one level at a time by name. For a "U3V" device the enumerator named "VFAPI"
// answers its sub-enumerator "FGenTL", and that one, asked in turn, answers its sub-enumerator
// "U3V". An enumerator with any other name finds none and answers null.
EAL_DeviceEnumerator* EAL_DeviceEnumerator::GetSubEnumeratorByDeviceInterface(
    EAL_Device* device) {
  if (device == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_DeviceEnumerator::GetSubEnumeratorByDeviceInterface - device "
           "is NULL\n");
    return nullptr;
  }
  char interface_name[kInterfaceTextSize] = {};
  // a known feature into our own zeroed buffer cannot fail
  (void)device->GetFeature(EAL_FEATURE_INTERFACE, interface_name,
                           sizeof(interface_name));
  const bool is_root = std::strcmp(_name, "VFAPI") == 0;
  const bool is_fgentl = std::strcmp(_name, "FGenTL") == 0;
  for (int32_t i = 0; i < _sub_enumerators_count; ++i) {
    EAL_DeviceEnumerator* sub = _sub_enumerators[i];
    if (sub == nullptr) continue;
    char sub_name[kEalNameSize] = {};
    sub->GetName(sub_name, sizeof(sub_name));
    bool selected = false;
    if (is_root) {
      selected = (IsFGenTLInterface(interface_name) &&
                  std::strcmp(sub_name, "FGenTL") == 0) ||
                 (std::strcmp(interface_name, "V3API") == 0 &&
                  std::strcmp(sub_name, "V3API") == 0);
    } else if (is_fgentl) {
      // On this level the sub-enumerator carries the name of the interface itself, so the two
      // texts must be equal.
      selected = IsFGenTLInterface(interface_name) &&
                 std::strcmp(sub_name, interface_name) == 0;
    }
    if (selected) return sub;
  }
  KV_LOG(KV_DL_FATAL,
         "EAL_DeviceEnumerator::GetSubEnumeratorByDeviceInterface - unknown "
         "enumerator interface:%s\n",
         interface_name);
  return nullptr;
}

// Reads the first four bytes of the object whatever its type, so the handle must point to at least
// that much live memory. The 0 for null equals none of the kApiMagic constants.
uint32_t EAL_DeviceEnumerator::GetAPIMagic(const void* handle) {
  if (handle == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_DeviceEnumerator::GetAPIMagic - api_structure_handle NULL\n");
    return 0;
  }
  uint32_t magic = 0;
  // Copying the bytes makes no assumption about the type or alignment behind the handle.
  std::memcpy(&magic, handle, sizeof(magic));
  return magic;
}

void EAL_DeviceEnumerator::SetAPIMagic(void* handle, uint32_t magic) {
  if (handle == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_DeviceEnumerator::SetAPIMagic - api_structure_handle NULL\n");
    return;
  }
  // Overwrites the first four bytes, so an object used as a handle must keep its magic as its
  // first member.
  std::memcpy(handle, &magic, sizeof(magic));
}

// The value is stored here before it is passed on, so this enumerator keeps it even when a missing
// sub-enumerator makes the answer KV_INVALID_ARG. The four setters below work the same way.
int32_t EAL_DeviceEnumerator::SetNumberOfSimulators(int32_t count) {
  _number_of_simulators = count;
  return PassToSubEnumerators(
      _sub_enumerators, _sub_enumerators_count,
      &EAL_DeviceEnumerator::SetNumberOfSimulators, count,
      "SetNumberOfSimulators", kSetNumberOfSimulatorsLine);
}

int32_t EAL_DeviceEnumerator::SetSensorInitializationDisable(bool disabled) {
  _sensor_init_disabled = disabled;
  return PassToSubEnumerators(
      _sub_enumerators, _sub_enumerators_count,
      &EAL_DeviceEnumerator::SetSensorInitializationDisable, disabled,
      "SetSensorInitializationDisable", kSetSensorInitializationDisableLine);
}

// Unlike the other switches this one starts enabled, so a call is needed only to turn it off or
// back on.
int32_t EAL_DeviceEnumerator::SetGlobalPcieeIoctlLockEnabled(bool enabled) {
  _global_pcie_ioctl_lock_enabled = enabled;
  return PassToSubEnumerators(
      _sub_enumerators, _sub_enumerators_count,
      &EAL_DeviceEnumerator::SetGlobalPcieeIoctlLockEnabled, enabled,
      "SetGlobalPcieeIoctlLockEnabled", kSetGlobalPcieeIoctlLockEnabledLine);
}

int32_t EAL_DeviceEnumerator::SetTolerateInvalidSensorBoardIdChecksum(
    bool tolerate) {
  _tolerate_invalid_sensor_board_id_checksum = tolerate;
  return PassToSubEnumerators(
      _sub_enumerators, _sub_enumerators_count,
      &EAL_DeviceEnumerator::SetTolerateInvalidSensorBoardIdChecksum, tolerate,
      "SetTolerateInvalidSensorBoardIdChecksum",
      kSetTolerateInvalidSensorBoardIdChecksumLine);
}

int32_t EAL_DeviceEnumerator::SetTolerateFrameBufferInitError(bool tolerate) {
  _tolerate_frame_buffer_init_error = tolerate;
  return PassToSubEnumerators(
      _sub_enumerators, _sub_enumerators_count,
      &EAL_DeviceEnumerator::SetTolerateFrameBufferInitError, tolerate,
      "SetTolerateFrameBufferInitError", kSetTolerateFrameBufferInitErrorLine);
}
