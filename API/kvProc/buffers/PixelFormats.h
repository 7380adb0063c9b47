// The pixel-format table: 529 constant rows, each a 32-bit format id and its
// description. Ids below 0x80000000 are GenICam PFNC values; ids with the
// top bit set are the system's own (packing, arrangement, colour and bit
// depth bytes from the top). The rows are project data
// (pixel_formats.csv), turned into code at build time.
#pragma once

#include <cstddef>
#include <cstdint>

struct pixel_format_info_t {
  uint32_t cfa_type;           // colour filter type code
  uint16_t bytes_per_pixel;    // 0 for bit-packed formats
  uint16_t data_bits;          // significant bits of one sample
  uint16_t storage_bits;       // bits one pixel occupies, all samples together
  uint16_t taps;               // 1, 2 or 4
  uint16_t packing_group_bits; // bits of one packing group; 0 without a group
  uint8_t packed;
  uint8_t lsb_packing;
  uint8_t is_float;
  uint8_t multi_component;
  uint8_t is_signed;
  uint8_t spare;
  uint32_t layout;             // arrangement code
};

struct pixel_format_row_t {
  uint32_t format;
  pixel_format_info_t info;
};

// Colour filter type codes.
enum : uint32_t {
  KV_PF_CFA_NONE = 0,
  KV_PF_CFA_RGGB = 1,
  KV_PF_CFA_CMYG = 2,
  KV_PF_CFA_RGR = 3,
  KV_PF_CFA_BGGR = 4,
  KV_PF_CFA_GRBG = 5,
  KV_PF_CFA_GBRG = 6,
  KV_PF_CFA_POLAR = 7,
  KV_PF_CFA_POLAR_BGGR = 9,
  KV_PF_CFA_TOF_X1X2X3 = 14,
  KV_PF_CFA_TOF_ANB = 16,
  KV_PF_CFA_TOF_AMB = 17,
  KV_PF_CFA_TOF_APB = 18,
  KV_PF_CFA_TOF_A = 19,
  KV_PF_CFA_TOF_B = 20,
};

constexpr uint32_t kPixelFormatCount = 529;

// The whole table, in table order.
extern const pixel_format_row_t PixelFormatTable[kPixelFormatCount];

// 529.
[[nodiscard]] uint32_t GetFormatsCount();
// The id of row index; KVPR_INVALID_ARG (out untouched) beyond the table.
[[nodiscard]] int32_t GetFormatForID(uint32_t index, uint32_t* format);
