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
#pragma once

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
  uint32_t sequence = 0;
  std::memcpy(&sequence, field->bytes, 4);
  return sequence - 1;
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

inline int32_t GetFieldInfo(ZtH, ZtCam camera, ZtFieldInfo* out) {
  FrameFamilyScript& s = FrameFamily();
  const auto* state = reinterpret_cast<const kv3API_State*>(camera->v3api_state);
  const ZtFieldRecord& field = ztAcquisitionStateOf(camera)->current_field;
  Kv3FieldInfo info{};
  std::memcpy(&info, out, 4);  // version and size as asked
  info.frame_number = ReportedCounter(CounterOfField(&field));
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

inline int32_t RetrieveFrame(ZtH, ZtCam, ZTGETFRAMEEX* request) {
  FrameFamilyScript& s = FrameFamily();
  FillImage(&s.frame, s.width, s.height, 0, s.data_bits > 8 ? 2 : 1, s.assembled);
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

inline int32_t Process(ZtH, ZtCam, ZtFrameRecord**, ZtFieldRecord* field, void* output) {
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
  request->source_format = 0x01080001;  // Mono8
  request->downsampling_x = 1;
  request->downsampling_y = 1;
  if ((request->flags & kKv3ProcessTransportData) != 0) {
    FillImage(&s.frame, s.width, s.height, 0, 1, counter);
    request->data = s.frame.data();
    return 0;
  }
  FillImage(&s.output, s.width, s.height, s.padding_pixels, s.bytes_per_pixel, counter);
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
  table->RetrieveFrameBayerEx = frame_family::RetrieveFrame;
  table->RetrieveBitmapAdv = frame_family::RetrieveBitmapAdv;
  table->Process = frame_family::Process;
}

}  // namespace kvtest
