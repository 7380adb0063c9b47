// Frame entries of the legacy test family for tests of kvGetImage on a
// legacy camera: field information, frame assembly, frame, bitmap and
// processing results, all made from the field's sequence number (the
// worker's record: the camera counter the transfer carried, plus 1).
//
// The camera counter c of a field is its sequence minus 1. The camera
// reports c as its frame number (modulo `counter_restart` when that is set),
// and every image line starts with c as a little-endian 32-bit word; the
// other bytes of a line hold c's low byte and the padding after a line
// holds kPaddingByte. The field information reports the settings of the
// third-generation state (a camera that took them), except for the first
// `stale_fields` fields, which report an exposure one above.
//
// With `scene_per_us` above 0 the images show a lit grey scene instead: every
// sample is scene_per_us x the exposure (us) x 10^(gain / 20), times the
// cast of its colour on a mosaic (`color_filter` set), capped at the full
// scale of `data_bits`. Frames of ztRetrieveFrameEx then come in the split
// layout (the even columns of a line in its first half, the odd ones in its
// second), mosaic frames of ztRetrieveFrameBayerEx as they are, and the
// processing entry hands over the source frame as the request's data, Mono8
// or the 8-bit Bayer format of the colour filter.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvApi/kv3Acquisition.h"
#include "kvApi/kv3State.h"
#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztCameraFtbl.h"

namespace kvtest {

struct FrameFamilyScript {
  uint32_t width = 64;
  uint32_t height = 16;
  // Pixels after each line of the bitmap and of the processing output.
  uint32_t padding_pixels = 0;
  // Bytes per pixel of the bitmap and of the processing output.
  uint32_t bytes_per_pixel = 1;
  uint32_t color_filter = 0;
  uint32_t data_bits = 8;
  uint32_t counter_restart = 0;
  uint32_t stale_fields = 0;
  // The lit scene (0: counter images) and its colour cast (red, green, blue).
  double scene_per_us = 0;
  double cast[3] = {1, 1, 1};
  // Calls seen.
  uint32_t fields_reported = 0;
  uint32_t process_calls = 0;
  uint32_t analysis_calls = 0;  // processing calls with the analysis flag
  uint32_t last_process_flags = 0;
  uint32_t bitmap_calls = 0;
  // The camera counter of the frame last assembled.
  uint32_t assembled = 0;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> output;
};

inline FrameFamilyScript& FrameFamily() {
  static FrameFamilyScript script;
  return script;
}

namespace frame_family {

constexpr uint8_t kPaddingByte = 0xEE;

inline uint32_t CounterOfField(const ZtFieldRecord* field) {
  return field->field_counter - 1;
}

inline uint32_t ReportedCounter(uint32_t counter) {
  const uint32_t restart = FrameFamily().counter_restart;
  return restart != 0 ? counter % restart : counter;
}

// An image of `width` x `height` pixels of `bpp` bytes with `padding`
// pixels after each line, carrying `counter`.
inline void FillImage(std::vector<uint8_t>* image, uint32_t width, uint32_t height,
                      uint32_t padding, uint32_t bpp, uint32_t counter) {
  const size_t line = static_cast<size_t>(width + padding) * bpp;
  image->assign(line * height, kPaddingByte);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* start = image->data() + y * line;
    std::memset(start, static_cast<uint8_t>(counter), static_cast<size_t>(width) * bpp);
    std::memcpy(start, &counter, 4);
  }
}

// The counter an image line starts with.
inline uint32_t CounterOfLine(const void* line) {
  uint32_t counter = 0;
  std::memcpy(&counter, line, 4);
  return counter;
}

// The colour (0 red, 1 green, 2 blue) at a place of the colour filter's
// mosaic; green for a camera without one.
inline int MosaicColour(uint32_t color_filter, uint32_t x, uint32_t y) {
  // The colours of the four places (even/odd row, even/odd column).
  static constexpr int kPlaces[7][4] = {{1, 1, 1, 1}, {0, 1, 1, 2}, {1, 1, 1, 1}, {1, 1, 1, 1},
                                        {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
  const uint32_t type = color_filter < 7 ? color_filter : 0;
  return kPlaces[type][(y & 1) * 2 + (x & 1)];
}

// The scene's sample of a colour under the camera's settings.
inline uint32_t SceneSample(const kv3API_State* state, int colour, uint32_t bits) {
  const FrameFamilyScript& s = FrameFamily();
  const double full = std::ldexp(1.0, static_cast<int>(bits)) - 1;
  const double value = s.scene_per_us * state->Exposure *
                       std::pow(10.0, state->Gain / 20.0) * s.cast[colour];
  return static_cast<uint32_t>(std::clamp(value, 0.0, full));
}

// A scene image of 8- or 16-bit samples with `padding` samples after each
// line; split: the split line layout.
inline void FillScene(std::vector<uint8_t>* image, const kv3API_State* state, uint32_t width,
                      uint32_t height, uint32_t bits, bool split, uint32_t padding = 0) {
  const FrameFamilyScript& s = FrameFamily();
  const uint32_t bpp = bits > 8 ? 2 : 1;
  const size_t line = static_cast<size_t>(width + padding) * bpp;
  image->assign(line * height, kPaddingByte);
  const uint32_t half = width / 2;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t i = 0; i < width; ++i) {
      const uint32_t x = !split ? i : i < half ? 2 * i : 2 * (i - half) + 1;
      const uint32_t value = SceneSample(state, MosaicColour(s.color_filter, x, y), bits);
      const size_t at = y * line + static_cast<size_t>(i) * bpp;
      if (bpp == 1) {
        (*image)[at] = static_cast<uint8_t>(value);
      } else {
        const auto word = static_cast<uint16_t>(value);
        std::memcpy(image->data() + at, &word, 2);
      }
    }
  }
}

// The 8-bit source format of the processing entry for a colour filter.
inline uint32_t SourceFormatOf(uint32_t color_filter) {
  switch (color_filter) {
    case 1: return 0x01080009;  // BayerRG8
    case 4: return 0x0108000B;  // BayerBG8
    case 5: return 0x01080008;  // BayerGR8
    case 6: return 0x0108000A;  // BayerGB8
    default: return 0x01080001;  // Mono8
  }
}

inline const kv3API_State* StateOf(ZtCam camera) {
  return reinterpret_cast<const kv3API_State*>(camera->v3api_state);
}

inline int32_t GetFieldInfo(ZtH, ZtCam camera, ZtFieldInfo* out) {
  FrameFamilyScript& s = FrameFamily();
  const kv3API_State* state = StateOf(camera);
  const ZtFieldRecord& field = ztAcquisitionStateOf(camera)->current_field;
  ZtFieldInfo info{};
  std::memcpy(&info, out, 4);  // version and size as asked
  info.field_counter = ReportedCounter(CounterOfField(&field));
  info.mode = state->SensorMode;
  info.offset_x = static_cast<uint16_t>(state->OffsetX);
  info.offset_y = static_cast<uint16_t>(state->OffsetY);
  info.width = static_cast<uint16_t>(state->Width);
  info.height = static_cast<uint16_t>(state->Height);
  info.exposure = state->Exposure + (s.fields_reported < s.stale_fields ? 1 : 0);
  info.gain = state->Gain;
  ++s.fields_reported;
  std::memcpy(out, &info, sizeof(info));
  return 0;
}

inline int32_t UpdateFrame(ZtCam, ZtFrameRecord**, ZtFieldRecord* field) {
  FrameFamily().assembled = CounterOfField(field);
  return 0;
}

inline int32_t IsFrameComplete(ZtH, ZtCam) { return 1; }

inline int32_t RetrieveAnyFrame(ZtCam camera, ZTGETFRAMEEX* request, bool split) {
  FrameFamilyScript& s = FrameFamily();
  if (s.scene_per_us > 0) {
    FillScene(&s.frame, StateOf(camera), s.width, s.height, s.data_bits, split);
  } else {
    FillImage(&s.frame, s.width, s.height, 0, s.data_bits > 8 ? 2 : 1, s.assembled);
  }
  Kv3FrameRecord record{};
  record.data = s.frame.data();
  record.width = s.width;
  record.height = s.height;
  record.line_length = s.width;
  record.mosaic_height = s.height;
  record.downsampling_x = 1;
  record.downsampling_y = 1;
  record.data_bits = s.data_bits;
  record.color_filter = s.color_filter;
  record.frame_counter = ReportedCounter(s.assembled);
  std::memcpy(request, &record, sizeof(record));
  return 0;
}

inline int32_t RetrieveFrame(ZtH, ZtCam camera, ZTGETFRAMEEX* request) {
  return RetrieveAnyFrame(camera, request, FrameFamily().scene_per_us > 0);
}
inline int32_t RetrieveBayerFrame(ZtH, ZtCam camera, ZTGETFRAMEEX* request) {
  return RetrieveAnyFrame(camera, request, false);
}

// The bitmap data is the legacy core's allocation (freed by ztFreeBitmap).
inline int32_t RetrieveBitmapAdv(ZtH, ZtCam, ZTGETBITMAP* target, ZTGETBITMAPOPT*) {
  FrameFamilyScript& s = FrameFamily();
  ++s.bitmap_calls;
  auto* bitmap = reinterpret_cast<Kv3BitmapRecord*>(target);
  std::vector<uint8_t> image;
  FillImage(&image, s.width, s.height, s.padding_pixels, s.bytes_per_pixel, s.assembled);
  void* data = std::realloc(bitmap->data, image.size());
  if (data == nullptr) return 15;
  std::memcpy(data, image.data(), image.size());
  bitmap->data = data;
  bitmap->line_width = s.width + s.padding_pixels;
  bitmap->image_width = s.width;
  bitmap->height = s.height;
  bitmap->frame_number = ReportedCounter(s.assembled);
  return 0;
}

inline int32_t Process(ZtH, ZtCam camera, ZtFrameRecord**, ZtFieldRecord* field,
                       void* output) {
  FrameFamilyScript& s = FrameFamily();
  ++s.process_calls;
  auto* request = static_cast<Kv3ProcessRequest*>(output);
  s.last_process_flags = request->flags;
  if ((request->flags & kKv3ProcessAnalysis) != 0) ++s.analysis_calls;
  const uint32_t counter = CounterOfField(field);
  request->frame_counter = ReportedCounter(counter);
  request->transport_width = s.width;
  request->transport_height = s.height;
  request->layout[4] = s.width;
  request->layout[13] = s.height;
  request->source_format = s.scene_per_us > 0 ? SourceFormatOf(s.color_filter) : 0x01080001;
  request->downsampling_x = 1;
  request->downsampling_y = 1;
  if (s.scene_per_us > 0) {
    FillScene(&s.frame, StateOf(camera), s.width, s.height, 8, false);
  } else {
    FillImage(&s.frame, s.width, s.height, 0, 1, counter);
  }
  request->data = s.frame.data();
  if ((request->flags & kKv3ProcessTransportData) != 0) return 0;
  if (s.scene_per_us > 0 && s.bytes_per_pixel == 1) {
    FillScene(&s.output, StateOf(camera), s.width, s.height, 8, false, s.padding_pixels);
  } else {
    FillImage(&s.output, s.width, s.height, s.padding_pixels, s.bytes_per_pixel, counter);
  }
  request->output_data = s.output.data();
  request->output_width = s.width;
  request->output_height = s.height;
  request->output_padding = s.padding_pixels * s.bytes_per_pixel;
  return 0;
}

}  // namespace frame_family

// Gives `table` the frame entries and clears the script's counts.
inline void InstallFrameFamily(CameraFtbl* table) {
  FrameFamilyScript& s = FrameFamily();
  s = FrameFamilyScript{};
  table->GetFieldInfo = frame_family::GetFieldInfo;
  table->UpdateFrame = frame_family::UpdateFrame;
  table->UpdateBayerFrame = frame_family::UpdateFrame;
  table->IsFrameComplete = frame_family::IsFrameComplete;
  table->RetrieveFrameEx = frame_family::RetrieveFrame;
  table->RetrieveFrameBayerEx = frame_family::RetrieveBayerFrame;
  table->RetrieveBitmapAdv = frame_family::RetrieveBitmapAdv;
  table->Process = frame_family::Process;
}

}  // namespace kvtest
