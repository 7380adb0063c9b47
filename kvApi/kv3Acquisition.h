// Acquisition and images of the third-generation API: start and stop of the
// legacy acquisition and kvGetImage for legacy cameras. A field that matches
// the state's settings is either assembled and converted by the legacy frame
// and bitmap functions (the legacy path) or handed to the family's
// processing entry (the processing path), and the caller's image record is
// filled, pointing into the library's memory (buffer policy 0) or copied
// into the caller's buffer (buffer policy 1).
//
// The records below are the third-generation API's view of the legacy
// records it reads, by byte offset; the family drivers fill them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFAPI/kvApi.h"
#include "kvApi/kv3State.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/ztAcquisition.h"

// The field-information record of ztGetFieldInfo is ZtFieldInfo
// (legacy/comStuff.h); this API asks for its version 4.
constexpr uint16_t kKv3FieldInfoVersion = 4;

// The frame record of ztRetrieveFrameEx and ztRetrieveFrameBayerEx.
struct Kv3FrameRecord {
  void* data;                  // 0
  uint32_t reserved_8;
  uint32_t width;              // 12
  uint32_t reserved_16;
  uint32_t height;             // 20
  uint32_t reserved_24[7];
  uint32_t line_length;        // 52: samples per line (a mosaic's width)
  uint32_t reserved_56;
  uint32_t mosaic_height;      // 60
  uint32_t downsampling_x;     // 64
  uint32_t downsampling_y;
  uint32_t data_bits;          // 72
  uint32_t color_filter;       // 76: 0 none, 1 RGGB, 4 BGGR, 5 GRBG, 6 GBRG
  uint32_t frame_counter;      // 80
  uint32_t first_column;       // 84
  uint32_t first_row;          // 88
  uint32_t reserved_92[9];
};
static_assert(sizeof(Kv3FrameRecord) == 128);
static_assert(offsetof(Kv3FrameRecord, width) == 12);
static_assert(offsetof(Kv3FrameRecord, height) == 20);
static_assert(offsetof(Kv3FrameRecord, line_length) == 52);
static_assert(offsetof(Kv3FrameRecord, mosaic_height) == 60);
static_assert(offsetof(Kv3FrameRecord, downsampling_x) == 64);
static_assert(offsetof(Kv3FrameRecord, data_bits) == 72);
static_assert(offsetof(Kv3FrameRecord, frame_counter) == 80);
static_assert(offsetof(Kv3FrameRecord, first_row) == 88);

// The bitmap record of ztRetrieveBitmapAdv, kept as the state's Bitmap. Its
// data is the legacy core's allocation, freed with ztFreeBitmap.
struct Kv3BitmapRecord {
  void* data;                  // 0
  uint32_t reserved_8;
  uint32_t line_width;         // 12: pixels per line
  uint32_t reserved_16;
  uint32_t image_width;        // 20
  uint32_t height;             // 24
  uint32_t reserved_28[2];
  uint32_t frame_number;       // 36
  uint32_t reserved_40[6];
  double black_level;          // 64
  uint8_t reserved_72[144];
};
static_assert(sizeof(Kv3BitmapRecord) == sizeof(kv3API_State::Bitmap));
static_assert(offsetof(Kv3BitmapRecord, line_width) == 12);
static_assert(offsetof(Kv3BitmapRecord, image_width) == 20);
static_assert(offsetof(Kv3BitmapRecord, frame_number) == 36);
static_assert(offsetof(Kv3BitmapRecord, black_level) == 64);
// The legacy core fills the records as its frame and bitmap requests: the
// frame words and the bitmap geometry, sequence and information area (whose
// second word is the black level).
static_assert(offsetof(Kv3FrameRecord, width) == offsetof(ZTGETFRAMEEX, words) + 1 * 4);
static_assert(offsetof(Kv3FrameRecord, line_length) == offsetof(ZTGETFRAMEEX, words) + 11 * 4);
static_assert(offsetof(Kv3FrameRecord, frame_counter) == offsetof(ZTGETFRAMEEX, words) + 18 * 4);
static_assert(offsetof(Kv3FrameRecord, first_row) == offsetof(ZTGETFRAMEEX, words) + 20 * 4);
static_assert(offsetof(Kv3BitmapRecord, line_width) == offsetof(ZTGETBITMAP, pitch));
static_assert(offsetof(Kv3BitmapRecord, image_width) == offsetof(ZTGETBITMAP, width));
static_assert(offsetof(Kv3BitmapRecord, height) == offsetof(ZTGETBITMAP, plane_height));
static_assert(offsetof(Kv3BitmapRecord, frame_number) == offsetof(ZTGETBITMAP, sequence));
static_assert(offsetof(Kv3BitmapRecord, black_level) == offsetof(ZTGETBITMAP, info) + 8);
static_assert(sizeof(Kv3BitmapRecord) == sizeof(ZTGETBITMAP));

// The options of ztRetrieveBitmapAdv.
struct Kv3BitmapOptions {
  uint32_t words[4];
};

// The processing request of the family's Process entry (ztProcess).
struct Kv3ProcessRequest {
  uint64_t reserved_0;
  void* data;                  // 8
  void* second_data;           // 16: the data when flag bit 1 is set
  uint32_t flags;              // 24
  uint32_t layout[18];         // 28: 4 left, width, 4 right, 4 top, height, 4 bottom
  uint32_t transport_width;    // 100
  uint32_t transport_height;   // 104
  uint32_t absolute_offset_x;  // 108
  uint32_t absolute_offset_y;  // 112
  uint32_t downsampling_x;     // 116
  uint32_t downsampling_y;     // 120
  uint32_t source_format;      // 124
  uint32_t output_width;       // 128
  uint32_t output_height;      // 132
  uint32_t output_padding;     // 136: bytes after each output line
  uint32_t reserved_140;
  void* output_data;           // 144
  uint32_t output_format;      // 152: the requested pixel format
  uint32_t reserved_156;
  uint32_t frame_counter;      // 160
  uint8_t reserved_164[92];
};
static_assert(sizeof(Kv3ProcessRequest) == 256);
static_assert(offsetof(Kv3ProcessRequest, flags) == 24);
static_assert(offsetof(Kv3ProcessRequest, layout) == 28);
static_assert(offsetof(Kv3ProcessRequest, transport_width) == 100);
static_assert(offsetof(Kv3ProcessRequest, source_format) == 124);
// The legacy core reads and fills it as its processing request.
static_assert(sizeof(Kv3ProcessRequest) == sizeof(ZtProcessRequest));
static_assert(offsetof(Kv3ProcessRequest, layout) == offsetof(ZtProcessRequest, horizontal));
static_assert(offsetof(Kv3ProcessRequest, absolute_offset_x) ==
              offsetof(ZtProcessRequest, secondary));
static_assert(offsetof(Kv3ProcessRequest, downsampling_x) ==
              offsetof(ZtProcessRequest, secondary) + 8);
static_assert(offsetof(Kv3ProcessRequest, output_width) ==
              offsetof(ZtProcessRequest, result_words));
static_assert(offsetof(Kv3ProcessRequest, output_data) == offsetof(ZtProcessRequest, result));
static_assert(offsetof(Kv3ProcessRequest, output_format) ==
              offsetof(ZtProcessRequest, output_format));
static_assert(offsetof(Kv3ProcessRequest, output_padding) == 136);
static_assert(offsetof(Kv3ProcessRequest, output_data) == 144);
static_assert(offsetof(Kv3ProcessRequest, output_format) == 152);
static_assert(offsetof(Kv3ProcessRequest, frame_counter) == 160);
constexpr uint32_t kKv3ProcessAnalysis = 1u << 0;
constexpr uint32_t kKv3ProcessSecondData = 1u << 1;
constexpr uint32_t kKv3ProcessTransportData = 1u << 3;

// How many bytes of an image record LastImage keeps.
constexpr uint32_t kKv3LastImageBytes = sizeof(kv3API_State::LastImage);

extern "C" {

// 0, 1 (invalid handle), 20 (no state block), 10 (acquisition mutex not
// obtained within 5000 ms, or the mode never completed), 57 (API mutex not
// obtained) or the code of the mode set or of the legacy start.
[[nodiscard]] int32_t kv3API_StartAcquisition(ZTDEVICEHANDLE* handle);
// 0, 1, 20 or 10 (acquisition mutex not obtained).
[[nodiscard]] int32_t kv3API_StopAcquisition(ZTDEVICEHANDLE* handle);
// kvGetImage_internal between two trace lines.
[[nodiscard]] int32_t kv3API_GetImage(ZTDEVICEHANDLE* handle, uint32_t timeout_ms, KV_IMG* img);
// Waits for a field that matches the state's settings and delivers it:
// 0, 1, 10, 11, 15, 45, 49, 105, 108, 204 or a legacy call's code.
[[nodiscard]] int32_t kvGetImage_internal(ZTDEVICEHANDLE* handle, uint32_t timeout_ms, KV_IMG* img);
// Delivers `field` through the family's processing entry (the acquisition
// mutex is held by the caller). `ours`: the caller's buffer is one the API
// allocated.
[[nodiscard]] int32_t kvGetImage_next(ZTDEVICEHANDLE* handle, kv3API_State* state, bool ours,
                        ZtFieldRecord* field, KV_IMG* img);

}  // extern "C"
