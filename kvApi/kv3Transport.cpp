// Transport pixel format and payload size (see the header).
#include "kvApi/kv3Transport.h"

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Include/kvFAPI/kvApi.h"
#include "kvApi/kv3Pfnc.h"
#include "kvApi/kv3State.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kFilterCount = kKv3CfaCount;  // codes 0 to 6; 2 has no format

// Byte 1 of the system's own codes by colour filter code.
constexpr uint32_t kFilterByte[kFilterCount] = {0x00, 0x04, 0, 0x04, 0x01, 0x03, 0x02};

// Packed codes: rows filter 0, 1 and 3, 4, 5, 6; columns bit depths 8..15.
constexpr uint32_t kPacked[5][8] = {
    {kKv3PfncMono8, 0, 0x8200000A, 0, 0x8200000C, 0, 0x8200000E, 0},
    {kKv3PfncBayerRG8, 0, 0x8200040A, 0, 0x8200040C, 0, 0x8200040E, 0},
    {kKv3PfncBayerBG8, 0, 0x8200010A, 0, 0x8200010C, 0, 0x8200010E, 0},
    {kKv3PfncBayerGR8, 0, 0x8200030A, 0, 0x8200030C, 0, 0x8200030E, 0},
    {kKv3PfncBayerGB8, 0, 0x8200020A, 0, 0x8200020C, 0, 0x8200020E, 0},
};
// Filter codes 1 and 3 share a row, as they share a byte in kFilterByte; the -1 of code 2 must be
// caught before it is used as an index.
constexpr int kPackedRow[kFilterCount] = {0, 1, -1, 1, 2, 3, 4};

// Data bits of an unpacked single-tap code; 0 for every other code.
[[nodiscard]] uint32_t UnpackedBits(uint32_t format) {
  // Zero means no format here and must not match a table entry that holds 0.
  if (format == 0) return 0;
  for (const auto& row : kKv3PfncByCfa) {
    for (uint32_t column = 0; column < kKv3PfncDepthCount; ++column) {
      if (row[column] == format) return 8 + 2 * column;
    }
  }
  return 0;
}

constexpr uint32_t kTwoTaps = 0x80010000;
constexpr uint32_t kFourTaps = 0x80030000;

// Finds the row by filter and the column by depth - 8: filter 4 at 12 bits reads row 2, column 4,
// which is 0x8200010C. The range checks come before the lookup because both values index arrays.
[[nodiscard]] bool Packed(uint32_t filter, uint32_t depth, uint32_t* format) {
  if (filter >= kFilterCount || kPackedRow[filter] < 0 || depth < 8 || depth > 14) {
    return false;
  }
  *format = kPacked[kPackedRow[filter]][depth - 8];
  // Odd depths hold 0 in the table, so a depth of 9, 11 or 13 passes the range check and is
  // refused here.
  return *format != 0;
}

// A single tap uses the table of standard codes, while two and four taps compose a code from the
// tap base, the filter byte and the depth.
[[nodiscard]] bool Unpacked(uint32_t filter, uint32_t depth, uint32_t taps, uint32_t* format) {
  if (filter >= kFilterCount || filter == kKv3CfaCmyg) return false;
  const int column = Kv3PfncDepthColumn(depth);
  if (column < 0) return false;
  switch (taps) {
    case 1: {
      // RGR data travel as RGGB.
      const uint32_t row = filter == kKv3CfaRgr ? kKv3CfaRggb : filter;
      *format = kKv3PfncByCfa[row][column];
      return true;
    }
    // Filter 4 at 10 bits gives 0x80010000 | 0x01 << 8 | 0x0A = 0x8001010A.
    case 2: *format = kTwoTaps | kFilterByte[filter] << 8 | depth; return true;
    case 4: *format = kFourTaps | kFilterByte[filter] << 8 | depth; return true;
    default: return false;
  }
}

}  // namespace

int32_t GetCurrentTransportPixelFormat(ZTDEVICEHANDLE* handle, uint32_t* format) {
  if (format == nullptr) return KV_INVALID_ARG;
  const kv3API_State* state = kv3API_GetState(handle);
  if (state == nullptr) return KV_INVALID_HANDLE;
  // A family whose table has no current-descriptor entry (answer 12) runs
  // modes without a colour filter: the zeroed descriptor says so.
  ZtModeDescriptorEx descriptor{};
  (void)ztGetCurrentModeDescriptorEx(handle, &descriptor);
  const uint32_t filter = descriptor.base.color_filter;
  const uint32_t depth = state->OutputBitDepth;
  const uint32_t packing = state->DataPacking;
  uint32_t code = 0;
  // The tap count matters for unpacked data only. On failure the caller's format is left
  // unwritten.
  const bool served = packing != 0 ? Packed(filter, depth, &code)
                                   : Unpacked(filter, depth, state->Taps, &code);
  if (!served) {
    KV_LOG(KV_DL_FATAL,
           "GetCurrentTransportPixelFormat error. Unsupported mode mosaic:%d, "
           "data_depth:%d, packing:%d\n",
           static_cast<int>(filter), static_cast<int>(depth), static_cast<int>(packing));
    return KV_NOT_SUPPORTED_DATA_FORMAT;
  }
  *format = code;
  return KV_OK;
}

uint32_t GetTransportPayloadSize(ZTDEVICEHANDLE*, const Kv3InputImageFeatures* features) {
  if (features == nullptr) return 0;
  const uint32_t pixels = features->words[kKv3FeatureFullWidth] *
                          features->words[kKv3FeatureFullHeight];
  const uint32_t format = features->words[kKv3FeaturePixelFormat];
  const uint32_t bits = UnpackedBits(format);
  // Unpacked samples deeper than 8 bits take two whole bytes, whether they carry 10, 12 or 14
  // bits.
  if (bits != 0) return bits == 8 ? pixels : pixels * 2;
  // From here on only the packed codes have a size; the multi-tap codes, whose upper half is
  // 0x8001 or 0x8003, answer 0.
  if ((format & 0xFFFF0000) != 0x82000000) return 0;
  const uint32_t filter_byte = format >> 8 & 0xFF;
  if (filter_byte > 4) return 0;
  switch (format & 0xFF) {
    // Ten bits are 5/4 of a byte, twelve 3/2 and fourteen 7/4: 1000 pixels take 1250, 1500 and
    // 1750 bytes. Multiplying before the shift keeps the fraction until the end.
    case 10: return (pixels * 5 >> 2) & kKv3PackedSizeMask;
    case 12: return (pixels * 3 >> 1) & kKv3PackedSizeMask;
    case 14: return (pixels * 7 >> 2) & kKv3PackedSizeMask;
    default: return 0;
  }
}

int32_t kv3API_ImagePayloadSize(ZTDEVICEHANDLE* handle, uint32_t data_format,
                                uint32_t* size) {
  Kv3InputImageFeatures features{};
  if (ztGetInputImageFeatures(handle, reinterpret_cast<ZtInputImageFeatures*>(&features)) !=
      KV_OK) {
    return KV_NOT_SUPPORTED_PARAM;
  }
  if (data_format == KV_FRM_TRANSPORT_DATA) {
    const uint32_t pixels = features.words[kKv3FeatureFullWidth] *
                            features.words[kKv3FeatureFullHeight];
    pixel_format_info_t info{};
    // A format the pixel table does not know is counted as two bytes per pixel. Packed formats are
    // sized by their storage bits, since a pixel there need not fill whole bytes.
    if (ImageBuffer::GetPixelInfoFromFormat(features.words[kKv3FeaturePixelFormat], &info) !=
        KVPR_OK) {
      *size = pixels * 2;
    } else if (info.packed != 0) {
      *size = pixels * info.storage_bits / 8;
    } else {
      *size = pixels * info.bytes_per_pixel;
    }
    return KV_OK;
  }
  // Lines of converted images are counted in steps of 64 pixels: a width of 1000 becomes 1024, and
  // 1024 stays.
  const uint32_t width = (features.words[kKv3FeatureImageWidth] + 63) / 64 * 64;
  const uint32_t base = width * features.words[kKv3FeatureImageHeight];
  uint32_t factor = 1;
  // The factor is the bytes per pixel, so 1000 x 10 pixels in KV_RGB24 give 1024 * 10 * 3 = 30720.
  // A format not listed counts as one byte.
  switch (data_format) {
    case KV_MONO16: case KV_RAW16: factor = 2; break;
    case KV_RGB24: case KV_RGB_PLANAR: factor = 3; break;
    case KV_RGB32: factor = 4; break;
    case KV_RGB48: case KV_RGB16_PLANAR: factor = 6; break;
    case KV_RGB64: factor = 8; break;
    default: break;
  }
  *size = base * factor;
  return KV_OK;
}
