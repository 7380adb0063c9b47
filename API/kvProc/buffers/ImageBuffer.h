// Image memory described by its dimensions (active area with up to six
// margin areas on each side), its pixel format and the frame information
// that came with it, plus the pixel-format lookups every layer uses.
//
// Operations answer KVPR_ codes (API/kvProc/kvProcCodes.h) and throw nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/buffers/PixelFormats.h"
#include "API/kvProc/kvProcCodes.h"
#include "platform/os_layer.h"

// Thirty words: twelve width margins around the active width, twelve height
// margins around the active height, then readout layout, totals and padding.
struct ImageBufferDimensions {
  int32_t Area0Left;
  int32_t Area1Left;
  int32_t Area2Left;
  int32_t Area3Left;
  int32_t Area4Left;
  int32_t Area5Left;
  int32_t ActiveAreaWidth;
  int32_t Area5Right;
  int32_t Area4Right;
  int32_t Area3Right;
  int32_t Area2Right;
  int32_t Area1Right;
  int32_t Area0Right;
  int32_t Area0Top;
  int32_t Area1Top;
  int32_t Area2Top;
  int32_t Area3Top;
  int32_t Area4Top;
  int32_t Area5Top;
  int32_t ActiveAreaHeight;
  int32_t Area5Bottom;
  int32_t Area4Bottom;
  int32_t Area3Bottom;
  int32_t Area2Bottom;
  int32_t Area1Bottom;
  int32_t Area0Bottom;
  int32_t ReadoutLayout;
  int32_t TotalWidth;
  int32_t TotalHeight;
  int32_t LinePadding;  // bytes appended to every line
};
static_assert(sizeof(ImageBufferDimensions) == 30 * 4);

// Downsampling and position of the image on the sensor, then frame
// information that the camera's device object writes and reads (kvProc only
// stores and copies it).
struct SecondaryDataInfo {
  float DownsamplingX;
  float DownsamplingY;
  uint32_t AbsoluteOffsetX;
  uint32_t AbsoluteOffsetY;
  uint32_t frame_word;
  uint32_t reserved0;
  double value;
  uint8_t value_valid;
  uint8_t reserved_bytes[3];
  uint32_t further_word;
  uint64_t timestamp_ns;
  uint32_t transport_saturation;
  uint32_t reserved1;
  double reserved_value;
};

class ImageBuffer {
 public:
  // Buffer states.
  static constexpr uint32_t kStateNoData = 0;
  static constexpr uint32_t kStateFree = 1;
  static constexpr uint32_t kStateFilled = 2;
  static constexpr uint32_t kStateProcessing = 3;

  ImageBuffer();
  ~ImageBuffer();
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  // Pixel-format lookups over the constant table.
  [[nodiscard]] static int32_t GetPixelInfoFromFormat(uint32_t format, pixel_format_info_t* info);
  [[nodiscard]] static int32_t GetFormatFromPixelInfo(const pixel_format_info_t& info, uint32_t* format);
  [[nodiscard]] static int32_t GetBytesPerPixelFromPixelFormat(uint32_t format, uint32_t* bytes_per_pixel);
  [[nodiscard]] static int32_t GetCfaTypeFromPixelFormat(uint32_t format, uint32_t* cfa_type);
  [[nodiscard]] static uint32_t GetBitsPerPixel(uint32_t format);
  [[nodiscard]] static uint32_t GetStorageBitsPerPixel(uint32_t format);
  [[nodiscard]] static bool IsCfaFormat(uint32_t format);
  // True for a format of the table (no message for one that is not).
  [[nodiscard]] static bool IsKnownFormat(uint32_t format);

  [[nodiscard]] int32_t SetFormat(uint32_t format);
  [[nodiscard]] int32_t SetDimensionsSimple(int32_t width, int32_t height, int32_t line_padding);
  // Checks and stores a whole record; a zero active size is taken from the
  // total and written back into the caller's record.
  [[nodiscard]] int32_t SetDimensions(ImageBufferDimensions* dimensions);
  [[nodiscard]] int32_t GetDimensions(ImageBufferDimensions* dimensions) const;
  [[nodiscard]] int32_t SetSecondaryDataInfo(const SecondaryDataInfo* info);
  [[nodiscard]] int32_t GetSecondaryDataInfo(SecondaryDataInfo* info) const;
  [[nodiscard]] uint32_t GetPixelBits() const;

  // Bytes to reserve for an image: the larger of the per-line slack rule
  // and the image size, in 64 bits.
  [[nodiscard]] static uint64_t CalculateBufferSize(const ImageBufferDimensions& dimensions, uint32_t format,
                                      uint32_t bytes_per_pixel);
  [[nodiscard]] uint64_t GetBufferSize() const;
  // Bytes of image data (lines with their padding, every frame).
  [[nodiscard]] uint64_t GetImageSize() const;
  [[nodiscard]] int32_t GetPixelAddress(int32_t x, int32_t y, uint8_t** address) const;

  [[nodiscard]] int32_t SetStatus(uint32_t new_state);
  void Lock();
  void Unlock();

  // Reserve (32-byte aligned) and release owned memory. A size above 32
  // bits is refused with KVPR_INVALID_ARG.
  [[nodiscard]] int32_t Allocate();
  [[nodiscard]] int32_t Deallocate();

  // Fields, in order; the device object and the processors use them directly.
  uint32_t state = kStateNoData;
  uint8_t allocated = 0;
  ImageBufferDimensions dimensions{};
  SecondaryDataInfo secondary{};
  uint32_t bytes_per_pixel = 0;
  uint32_t pixel_format = 0x01080001;  // Mono8
  uint8_t* data = nullptr;
  uint8_t* external_output = nullptr;
  uint32_t data_offset = 0;
  uint32_t allocated_size = 0;
  HANDLE mutex = nullptr;
  uint32_t frame_code = 0;
  uint32_t black_level = 0;
  uint32_t lg_black_level = 0;
  uint32_t hg_black_level = 0;
  uint32_t lg_range = 0;
  uint32_t hg_range = 0;
  uint8_t mapped = 0;
  uint32_t mapped_size = 0;
  float gain_ratio = 1.0f;
  double saturation = 0.0;
  uint32_t frame_count = 0;
  uint8_t multi_frame = 0;
  uint32_t sequence_info[4] = {0, 0, 0, 0};
  // The producer's user-data word of the frame, read when the frame
  // arrived, and the code the producer answered that query with; the
  // partial exposure durations of a sub-exposure acquisition, bit i of
  // partial_exposures_read set for each one the producer gave.
  uint32_t user_data = 0;
  int32_t user_data_result = 0;
  uint32_t partial_exposures_us[5] = {0, 0, 0, 0, 0};
  uint8_t partial_exposures_read = 0;
};
