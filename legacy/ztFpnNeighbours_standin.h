// Stand-ins for the two neighbours of the legacy FPN correctors that are not
// part of this library yet:
//
// - kvReadFileFFS, the read of a named file from the camera's flash volume.
//   The stand-in answers KV_INVALID_FFS (the answer when the volume cannot
//   be brought up); a file source installed with kvSetReadFileFFSSource
//   answers in its place.
// - the active sensor mode's FPN geometry (first coefficient index with the
//   sensor's maximum width, first coefficient index with its maximum
//   height). No sensor mode is kept in the camera context yet, so the
//   stand-in answers all zeros (a correction update then does nothing); a
//   source installed with ztSetActiveModeFpnGeometrySource answers in its
//   place.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

// Reads the named file into buffer; *size gives the capacity and returns
// the bytes read. 0 on success, else a camera API code.
int32_t kvReadFileFFS(ZTDEVICEHANDLE* handle, const char* file_name, char* buffer,
                      uint32_t* size);

typedef int32_t (*KvReadFileFFSFn)(ZTDEVICEHANDLE* handle, const char* file_name,
                                   char* buffer, uint32_t* size);
// Installs a file source (null restores the stand-in) and answers the
// previous one.
KvReadFileFFSFn kvSetReadFileFFSSource(KvReadFileFFSFn source);

// The active sensor mode's values that the FPN correctors read.
struct ZtFpnModeGeometry {
  uint32_t column_first_index;  // first coefficient index of the columns
  uint32_t width_max;           // the sensor's maximum width
  uint32_t row_first_index;     // first coefficient index of the rows
  uint32_t height_max;          // the sensor's maximum height
};

ZtFpnModeGeometry ztGetActiveModeFpnGeometry(const _CAMERA* camera);

typedef ZtFpnModeGeometry (*ZtFpnModeGeometryFn)(const _CAMERA* camera);
// Installs a geometry source (null restores the stand-in) and answers the
// previous one.
ZtFpnModeGeometryFn ztSetActiveModeFpnGeometrySource(ZtFpnModeGeometryFn source);
