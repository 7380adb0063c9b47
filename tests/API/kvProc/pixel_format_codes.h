// Pixel-format ids the processing tests name. Ids below 0x80000000 are
// GenICam PFNC values; ids with the top bit set are the system's own (see
// API/kvProc/buffers/pixel_formats.csv). The names stand in kvtest (an inline
// namespace); other test namespaces take them with
// `using namespace kvtest::pixel_formats;`.
#pragma once

#include <cstdint>

namespace kvtest {
inline namespace pixel_formats {

// Monochrome.
inline constexpr uint32_t kMono8 = 0x01080001;
inline constexpr uint32_t kMono9 = 0x80000009;
inline constexpr uint32_t kMono10 = 0x01100003;
inline constexpr uint32_t kMono11 = 0x8000000B;
inline constexpr uint32_t kMono12 = 0x01100005;
inline constexpr uint32_t kMono12p = 0x010C0047;
inline constexpr uint32_t kMono14 = 0x01100025;
inline constexpr uint32_t kMono16 = 0x01100007;
inline constexpr uint32_t kMono24 = 0x80000018;
inline constexpr uint32_t kMono32 = 0x01200111;
inline constexpr uint32_t kMonoFloat = 0x80003020;

// Colour.
inline constexpr uint32_t kRGB8 = 0x02180014;
inline constexpr uint32_t kBGR8 = 0x02180015;
inline constexpr uint32_t kRGBa8 = 0x02200016;
inline constexpr uint32_t kBGRa8 = 0x02200017;
inline constexpr uint32_t kRGB8Planar = 0x02180021;
inline constexpr uint32_t kRGB16 = 0x02300033;
inline constexpr uint32_t kBGR16 = 0x0230004B;
inline constexpr uint32_t kRGBa16 = 0x02400064;
inline constexpr uint32_t kBGRa16 = 0x02400051;
inline constexpr uint32_t kRGB16Planar = 0x02300024;

// Bayer.
inline constexpr uint32_t kBayerGR8 = 0x01080008;
inline constexpr uint32_t kBayerRG8 = 0x01080009;
inline constexpr uint32_t kBayerGB8 = 0x0108000A;
inline constexpr uint32_t kBayerBG8 = 0x0108000B;
inline constexpr uint32_t kBayerGB9 = 0x80000209;
inline constexpr uint32_t kBayerRG10 = 0x0110000D;
inline constexpr uint32_t kBayerGB10 = 0x0110000E;
inline constexpr uint32_t kBayerRG11 = 0x8000040B;
inline constexpr uint32_t kBayerGR12 = 0x01100010;
inline constexpr uint32_t kBayerRG12 = 0x01100011;
inline constexpr uint32_t kBayerGB12 = 0x01100012;
inline constexpr uint32_t kBayerBG12 = 0x01100013;
inline constexpr uint32_t kBayerBG13 = 0x8000010D;
inline constexpr uint32_t kBayerGB14 = 0x0110010B;
inline constexpr uint32_t kBayerGR15 = 0x8000030F;
inline constexpr uint32_t kBayerGR16 = 0x0110002E;
inline constexpr uint32_t kBayerRG16 = 0x0110002F;
inline constexpr uint32_t kBayerGB16 = 0x01100030;
inline constexpr uint32_t kBayerBG16 = 0x01100031;

// An id that names no format.
inline constexpr uint32_t kUnknownFormat = 0x12345678;

}  // namespace pixel_formats
}  // namespace kvtest
