// Stand-in for the processing API's device form until the processing-only
// device is wired to its entry points: every call answers KV_INVALID_ARG
// for a null argument and KV_NOT_IMPLEMENTED otherwise, and opens nothing.
#include "Include/kvFAPI/kvProcApi.h"

namespace {

int32_t ProcessingStandInAnswer(bool argument_missing) {
  return argument_missing ? KV_INVALID_ARG : KV_NOT_IMPLEMENTED;
}

}  // namespace

extern "C" {

int32_t kvProcOpen(KVHANDLE* handle) {
  return ProcessingStandInAnswer(handle == nullptr);
}

int32_t kvProcClose(KVHANDLE handle) {
  return ProcessingStandInAnswer(handle == nullptr);
}

int32_t kvProcSetParam(KVHANDLE handle, const char* name, const void* value,
                       uint32_t, uint32_t) {
  return ProcessingStandInAnswer(handle == nullptr || name == nullptr ||
                                 value == nullptr);
}

int32_t kvProcPushImage(KVHANDLE handle, void* data) {
  return ProcessingStandInAnswer(handle == nullptr || data == nullptr);
}

int32_t kvProcPullImage(KVHANDLE handle, uint32_t, KV_IMG* image) {
  return ProcessingStandInAnswer(handle == nullptr || image == nullptr);
}

}  // extern "C"
