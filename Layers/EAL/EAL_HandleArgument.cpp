// The handle-argument check of the enumerators' open and close.
#include "Layers/EAL/EAL_HandleArgument.h"

#include <cstdint>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"

namespace {

// Refuses a null or all-ones handle argument before an enumerator uses it, and logs each refusal
// with the caller's source, function and line. The report style picks both the log format and the
// answer, so kKvApi callers get KV_ codes and kGenTL callers GC_ERR_ codes. The checks compare the
// pointer's value without reading through it, and no state is kept between calls.
void LogRefusal(EAL_HandleReport report, const char* what, const EAL_HandleCheckSite& site,
                int line) {
  if (report == EAL_HandleReport::kKvApi) {
    KV_LOG(KV_DL_ERROR, "kvAPI error: %s in:../Layers/EAL/%s %s/Line:%d\n", what, site.source,
           site.function, line);
  } else {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/EAL/%s %s/Line:%d\n", what,
           site.source, site.function, line);
  }
}

}  // namespace

bool EAL_IsAllOnes(const void* pointer) {
  // Comparing as uintptr_t fits either pointer width; with 64-bit pointers the one match is
  // 0xFFFFFFFFFFFFFFFF.
  return reinterpret_cast<uintptr_t>(pointer) == UINTPTR_MAX;
}

int32_t EAL_CheckHandleArgument(const void* handle, EAL_HandleReport report,
                                const EAL_HandleCheckSite& site) {
  const bool kv_api = report == EAL_HandleReport::kKvApi;
  if (handle == nullptr) {
    LogRefusal(report, "device_handle is NULL", site, site.null_line);
    return kv_api ? static_cast<int32_t>(KV_INVALID_ARG)
                  : static_cast<int32_t>(GC_ERR_INVALID_PARAMETER);
  }
  if (EAL_IsAllOnes(handle)) {
    LogRefusal(report, "device_handle is invalid", site, site.invalid_line);
    return kv_api ? static_cast<int32_t>(KV_INVALID_HANDLE)
                  : static_cast<int32_t>(GC_ERR_INVALID_HANDLE);
  }
  return 0;
}
