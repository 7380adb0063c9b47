// A processing-only device of the camera API's processing interface: opened
// when the object is made, closed when it is destroyed. Input images are
// pushed in and the processed image is pulled into the object's own image.
// A failing call is thrown as kvAPIplus_Exception with the call's context.
#pragma once

#include <cstdint>

#include "API/wrapper/kvAPIplus_Image.h"
#include "Include/kvFAPI/kvProcApi.h"

class kvAPIplus_Processing {
 public:
  // kvProcOpen; a failure is thrown ("kvProcOpen") out of the constructor.
  kvAPIplus_Processing();
  // kvProcClose; a failing close is not reported and never escapes.
  ~kvAPIplus_Processing();
  kvAPIplus_Processing(const kvAPIplus_Processing&) = delete;
  kvAPIplus_Processing& operator=(const kvAPIplus_Processing&) = delete;

  void SetParam(const char* name, const void* value, uint32_t size, uint32_t type);
  // pixels: the first byte of the input image's pixels.
  void PushImage(void* pixels);
  // Fetches the processed image into the own image (time-out 0 ms).
  void PullImage();
  // A deep copy of the own image (kvAPIplus_Image::CopyTo).
  void CopyImageTo(kvAPIplus_Image* target) { image_.CopyTo(target); }

 private:
  KVHANDLE handle_ = nullptr;
  kvAPIplus_Image image_;
};
