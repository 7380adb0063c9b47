// Processing-only device over the processing interface of the camera API.
#include "API/wrapper/kvAPIplus_Processing.h"

#include "API/wrapper/kvAPIplus_Exception.h"

namespace {

void Check(int32_t code, const char* context) {
  if (code != KV_OK) kvAPIplus_ThrowError(code, context);
}

}  // namespace

kvAPIplus_Processing::kvAPIplus_Processing() { Check(kvProcOpen(&handle_), "kvProcOpen"); }

kvAPIplus_Processing::~kvAPIplus_Processing() {
  // A failing close leaves nothing the object could release, and a
  // destructor has no one to answer to.
  (void)kvProcClose(handle_);
}

void kvAPIplus_Processing::SetParam(const char* name, const void* value, uint32_t size,
                                    uint32_t type) {
  Check(kvProcSetParam(handle_, name, value, size, type), "kvProcSetParam");
}

void kvAPIplus_Processing::PushImage(void* pixels) {
  Check(kvProcPushImage(handle_, pixels), "kvProcPushImage");
}

void kvAPIplus_Processing::PullImage() {
  Check(kvProcPullImage(handle_, 0, image_.GetKvImg()), "kvPullImage");
}
