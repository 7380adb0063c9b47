// Transport pixel format and payload size of a legacy camera's frames as the
// third-generation API reports them: PFNC codes for single-tap and 8-bit
// data, the system's own codes (bit 31 set) for multi-tap and packed data.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZTDEVICEHANDLE;

// The input-image features record the family fills for the last frame
// (ztGetInputImageFeatures): horizontal items from word 0, vertical items
// from word 9, then total sizes, absolute position, binning and the
// transport pixel format.
struct Kv3InputImageFeatures {
  uint32_t words[64];
};
constexpr size_t kKv3FeatureImageWidth = 4;
constexpr size_t kKv3FeatureImageHeight = 13;
constexpr size_t kKv3FeatureFullWidth = 18;
constexpr size_t kKv3FeatureFullHeight = 19;
constexpr size_t kKv3FeaturePixelFormat = 24;

// Packed transport formats take 29 bits of size.
constexpr uint32_t kKv3PackedSizeMask = 0x1FFFFFFF;

// 0 and the code in *format; 11 (null result), 1 (no state block) or 108
// (no code for the mode's colour filter, the bit depth, packing and taps).
[[nodiscard]] int32_t GetCurrentTransportPixelFormat(ZTDEVICEHANDLE* handle, uint32_t* format);

// Bytes of one transport frame of the record's full frame size and
// transport format; 0 for a format without a fixed size here.
[[nodiscard]] uint32_t GetTransportPayloadSize(ZTDEVICEHANDLE* handle,
                                 const Kv3InputImageFeatures* features);

// The payload of the parameter "imgpayloadsize" for an image data format;
// 106 when the features cannot be read.
[[nodiscard]] int32_t kv3API_ImagePayloadSize(ZTDEVICEHANDLE* handle, uint32_t data_format,
                                uint32_t* size);
