// One image record of the camera API (KV_IMG) with the bytes and bits per
// pixel of its format, the size of its pixel buffer and deep copies.
#pragma once

#include <cstdint>

#include "Include/kvFAPI/kvApi.h"

class kvAPIplus_Image {
 public:
  // The record zeroed except its size word (312); no buffer, owned false.
  kvAPIplus_Image();
  // Frees the pixel buffer when the image owns it; never throws.
  virtual ~kvAPIplus_Image();
  kvAPIplus_Image(const kvAPIplus_Image&) = delete;
  kvAPIplus_Image& operator=(const kvAPIplus_Image&) = delete;

  // Deep copy into target: the whole record, then a pixel buffer of
  // GetBufferSize() bytes of the C heap that target owns from then on (a
  // buffer target owned before is freed). At most this record's
  // image_data_size bytes are read from its buffer; the rest of the new
  // buffer is zero, and target's image_data_size tells how many bytes were
  // copied. Throws 108 for a format without a size (target unchanged), 15
  // when the buffer cannot be had (target keeps the record with a null
  // buffer) and 11 for a null target.
  virtual void CopyTo(kvAPIplus_Image* target);

  // The record the camera API's image calls fill.
  KV_IMG* GetKvImg() { return &record_; }
  const KV_IMG* GetKvImg() const { return &record_; }
  [[nodiscard]] bool IsBufferOwned() const { return owned_; }

  // By the pixel format frm; formats without a value (the transport format
  // and every value above KV_RAW16X3) throw 108.
  [[nodiscard]] int32_t GetBytesPerPixel() const;
  [[nodiscard]] int32_t GetBitCount() const;
  // (width + line padding in pixels) x height x bytes per pixel, in 32-bit
  // arithmetic; the padding_x bytes count as pixels except for KV_MONO16
  // and KV_RAW16, where they are halved.
  [[nodiscard]] int32_t GetBufferSize() const;

 private:
  friend class kvAPIplus_Camera;

  // After a camera API call filled the record: when the image owned the
  // buffer at previous and the call put another address in its place, that
  // buffer goes back to the heap and the image owns nothing.
  void ReleaseReplacedBuffer(void* previous);

  KV_IMG record_;
  bool owned_ = false;
};
