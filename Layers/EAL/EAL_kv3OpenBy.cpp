// Open by device-information text (see the header).
#include "Layers/EAL/EAL_kv3OpenBy.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kTextSize = 4096;
// No device matched, or the count failed: the code 1.
constexpr int32_t kNoMatch = KV_INVALID_HANDLE;
// The selector is the index into this list, so the order is part of the interface: 1 reads
// "device_sn".
constexpr const char* kSelectorNames[] = {"device_inst_path", "device_sn", "device_user_id",
                                          "device_loc_path"};
constexpr uint32_t kSelectorCount = sizeof(kSelectorNames) / sizeof(kSelectorNames[0]);

}  // namespace

extern "C" int32_t kv3API_OpenDeviceBy(uint32_t selector, const char* text,
                                       KVHANDLE* handle) {
  if (text == nullptr) return KV_INVALID_ARG;
  uint32_t count = 0;
  if (kvGetNumberDevices(&count) != KV_OK) return kNoMatch;
  std::vector<char> value(kTextSize);
  for (uint32_t index = 0; index < count; ++index) {
    if (selector >= kSelectorCount) return KV_NOT_SUPPORTED_PARAM;
    value[0] = '\0';
    // A device whose text cannot be read is passed over, so it does not hide a later match.
    if (kvGetDeviceInfoString(index, kSelectorNames[selector], value.data(), kTextSize) !=
        KV_OK) {
      continue;
    }
    // The comparison is exact, case included, so a mere prefix does not match. The lowest matching
    // index is opened, and a failed open is returned without trying another.
    if (std::strncmp(value.data(), text, kTextSize) == 0) return kvOpenDevice(index, handle);
  }
  return kNoMatch;
}
