// The frame the zt functions of the settings and acquisition API run their
// work in: the camera context of the handle taken in its plain or blocking
// form, the work done, and the context released again on every path.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "legacy/w5api.h"
#include "legacy/ztCameraFtbl.h"

enum class ZtContextForm { kPlain, kBlocking };

// Runs work(camera) inside the context of handle and answers its result;
// KV_ERRORCAMCONTEXT (in the work's result type) when the context cannot be
// taken. `source` names the calling file for the context trace.
template <typename Work>
std::invoke_result_t<Work&, _CAMERA*> ztInContext(const char* source, ZTDEVICEHANDLE* handle,
                                                 ZtContextForm form, Work&& work) {
  _CAMERA* camera = nullptr;
  if (form == ZtContextForm::kBlocking) {
    GETCAMCONTEXT_BLOCK(source, handle, camera);
    const auto result = work(camera);
    FREECAMCONTEXT_BLOCK(source, handle, camera);
    return result;
  }
  GETCAMCONTEXT(source, handle, camera);
  const auto result = work(camera);
  FREECAMCONTEXT(source, handle, camera);
  return result;
}

// The frame of a function only the owner may call: the privilege check,
// then KV_INVALID_ARG when the arguments are not valid, then ztInContext.
template <typename Work>
[[nodiscard]] int32_t ztOwnerInContext(const char* source, ZTDEVICEHANDLE* handle, ZtContextForm form,
                         bool arguments_valid, Work&& work) {
  CHECK_PRIVILEGES(source, handle);
  if (!arguments_valid) return KV_INVALID_ARG;
  return ztInContext(source, handle, form, std::forward<Work>(work));
}

// A member that only answers entry `slot` of the camera's table with the
// arguments (which may name `camera`), in the owner's frame. A macro only
// because the empty entry's answer is found by the slot's name.
#define ZT_DELEGATE(source, form, handle, arguments_valid, slot, ...)            \
  return ztOwnerInContext((source), (handle), (form), (arguments_valid),        \
                          [&](_CAMERA* camera) {                                \
                            return ZT_FTBL_CALL(&camera->camera_ftbl, slot,     \
                                                __VA_ARGS__);                   \
                          })
