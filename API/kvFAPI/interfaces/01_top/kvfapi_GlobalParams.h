// Global parameters: settings made with kvSetParam and a null handle. They
// hold for the whole process: the trace level, the enumerator tree's
// settings, the root's own copies, the extended global settings and the
// call-log switch. Most are also handed to the third-generation API so that
// both camera paths see them.
#pragma once

#include <cstdint>

class EAL_DeviceEnumerator;

// Where the settings that belong to the root enumerator go. The root
// installs itself here when it is built; a null member skips that effect.
struct kvFAPI_GlobalTargets {
  EAL_DeviceEnumerator* root;
  bool* auto_bandwidth_calculation;
  int32_t* proc_num_threads;
};

// Installs the targets (null clears them) and answers the previous ones.
const kvFAPI_GlobalTargets* kvFAPI_SetGlobalTargets(
    const kvFAPI_GlobalTargets* targets);

// Selected extended global setting; 1 at start.
extern int32_t global_ext_feature_selector;
// While set, parameter calls on camera handles are appended to the call log.
extern bool call_log_enabled;

// Applies a global parameter by its base name. The value is first converted
// to a 32-bit integer. 103 for a name that is not global.
[[nodiscard]] int32_t SetParamWithZeroHandle(const char* name, const void* value,
                               uint32_t size, uint32_t type);

[[nodiscard]] int32_t HandleGlobalExtendedFeatureSelector(int32_t selector);
[[nodiscard]] int32_t HandleGlobalExtendedFeatureValue(int32_t value);
