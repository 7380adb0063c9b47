// Result codes of the GenTL-style layers: the GenTL standard's codes and the
// producer's own codes from -10001 down. 0 is success.
#pragma once

#include <cstdint>

typedef int32_t GC_ERROR;

enum : int32_t {
  GC_ERR_SUCCESS = 0,
  GC_ERR_ERROR = -1001,              // generic failure or camera refusal
  GC_ERR_NOT_INITIALIZED = -1002,    // not initialised or resource missing
  GC_ERR_NOT_IMPLEMENTED = -1003,
  GC_ERR_RESOURCE_IN_USE = -1004,    // camera busy
  GC_ERR_ACCESS_DENIED = -1005,      // refused (acquisition running, ...)
  GC_ERR_INVALID_HANDLE = -1006,     // wrong handle magic
  GC_ERR_INVALID_ID = -1007,
  GC_ERR_NO_DATA = -1008,
  GC_ERR_INVALID_PARAMETER = -1009,  // missing context, handle or argument
  GC_ERR_IO = -1010,
  GC_ERR_TIMEOUT = -1011,
  GC_ERR_ABORT = -1012,              // lock not obtained, or wait killed
  GC_ERR_INVALID_BUFFER = -1013,
  GC_ERR_NOT_AVAILABLE = -1014,
  GC_ERR_INVALID_ADDRESS = -1015,    // no register at this address
  GC_ERR_BUFFER_TOO_SMALL = -1016,
  GC_ERR_INVALID_INDEX = -1017,
  GC_ERR_PARSING_CHUNK_DATA = -1018,
  GC_ERR_INVALID_VALUE = -1019,
  GC_ERR_RESOURCE_EXHAUSTED = -1020,
  GC_ERR_OUT_OF_MEMORY = -1021,
  GC_ERR_BUSY = -1022,               // busy or resource lock not obtained
  GC_ERR_AMBIGUOUS = -1023,

  // Producer codes.
  KVGC_ERR_EVENT_KILLED = -10001,          // simulator event wait killed
  KVGC_ERR_DRIVER_WAIT = -10002,           // driver wait or read failed
  KVGC_ERR_PARAM_NOT_SETTABLE = -10003,    // value not settable on this camera
  KVGC_ERR_GPUDIRECT_NOT_AVAILABLE = -10004,
  KVGC_ERR_CAM_CONTEXT = -10005,
  KVGC_ERR_UNKNOWN_HARDWARE = -10006,
  KVGC_ERR_READ = -10007,
  KVGC_ERR_WRITE = -10008,
  KVGC_ERR_NOT_SUPPORTED = -10009,         // e.g. no user-id area in flash
  KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE = -10010,
  KVGC_ERR_FRAME_BUFFER_RAM_INIT = -10011, // frame buffer not initialised in time
  KVGC_ERR_CODE_10013 = -10013,
};

// A register access, command or transfer that failed on its way to or from
// the camera, as the device layers answer it; a refusal by the camera or a
// missing feature is not one.
[[nodiscard]] constexpr bool GC_IsDeviceAccessFailure(int32_t code) {
  return code == GC_ERR_IO || code == GC_ERR_TIMEOUT;
}
