// The compact defect list read from a camera turned into defect-list text.
// The first 8 input bytes give the sensor width and height and the origin
// offsets; the rest is the list as the camera answers it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint16_t width, height;
  int16_t azc_x, azc_y;
  std::memcpy(&width, data, 2);
  std::memcpy(&height, data + 2, 2);
  std::memcpy(&azc_x, data + 4, 2);
  std::memcpy(&azc_y, data + 6, 2);
  const size_t length = size - 8;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (buffer == nullptr) return 0;
  if (length != 0) std::memcpy(buffer, data + 8, length);
  uint32_t buffer_length = static_cast<uint32_t>(length);
  CreateDefectCorrectionFileFromBorinFormat(&buffer, &buffer_length, width, height, azc_x, azc_y);
  std::free(buffer);
  return 0;
}
