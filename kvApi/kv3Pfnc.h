// GenICam PFNC pixel-format codes that the third-generation API reports for
// a legacy camera's transport data and delivered images.
#pragma once

#include <cstdint>

constexpr uint32_t kKv3PfncMono8 = 0x01080001;
constexpr uint32_t kKv3PfncMono10 = 0x01100003;
constexpr uint32_t kKv3PfncMono12 = 0x01100005;
constexpr uint32_t kKv3PfncMono14 = 0x01100025;

constexpr uint32_t kKv3PfncBayerGR8 = 0x01080008;
constexpr uint32_t kKv3PfncBayerRG8 = 0x01080009;
constexpr uint32_t kKv3PfncBayerGB8 = 0x0108000A;
constexpr uint32_t kKv3PfncBayerBG8 = 0x0108000B;
constexpr uint32_t kKv3PfncBayerGR10 = 0x0110000C;
constexpr uint32_t kKv3PfncBayerRG10 = 0x0110000D;
constexpr uint32_t kKv3PfncBayerGB10 = 0x0110000E;
constexpr uint32_t kKv3PfncBayerBG10 = 0x0110000F;
constexpr uint32_t kKv3PfncBayerGR12 = 0x01100010;
constexpr uint32_t kKv3PfncBayerRG12 = 0x01100011;
constexpr uint32_t kKv3PfncBayerGB12 = 0x01100012;
constexpr uint32_t kKv3PfncBayerBG12 = 0x01100013;
constexpr uint32_t kKv3PfncBayerGR14 = 0x01100109;
constexpr uint32_t kKv3PfncBayerRG14 = 0x0110010A;
constexpr uint32_t kKv3PfncBayerGB14 = 0x0110010B;
constexpr uint32_t kKv3PfncBayerBG14 = 0x0110010C;

// Packed codes (10, 12 and 14 bits).
constexpr uint32_t kKv3PfncMono10p = 0x010A0046;
constexpr uint32_t kKv3PfncBayerBG10p = 0x010A0052;
constexpr uint32_t kKv3PfncBayerGB10p = 0x010A0054;
constexpr uint32_t kKv3PfncBayerGR10p = 0x010A0056;
constexpr uint32_t kKv3PfncBayerRG10p = 0x010A0058;
constexpr uint32_t kKv3PfncMono12p = 0x010C0047;
constexpr uint32_t kKv3PfncBayerBG12p = 0x010C0053;
constexpr uint32_t kKv3PfncBayerGB12p = 0x010C0055;
constexpr uint32_t kKv3PfncBayerGR12p = 0x010C0057;
constexpr uint32_t kKv3PfncBayerRG12p = 0x010C0059;
constexpr uint32_t kKv3PfncMono14p = 0x010E0104;
constexpr uint32_t kKv3PfncBayerGR14p = 0x010E0105;
constexpr uint32_t kKv3PfncBayerRG14p = 0x010E0106;
constexpr uint32_t kKv3PfncBayerGB14p = 0x010E0107;
constexpr uint32_t kKv3PfncBayerBG14p = 0x010E0108;

constexpr uint32_t kKv3PfncRGB8 = 0x02180014;
constexpr uint32_t kKv3PfncBGR8 = 0x02180015;
constexpr uint32_t kKv3PfncBGRa8 = 0x02200017;
constexpr uint32_t kKv3PfncRGB8Planar = 0x02180021;
constexpr uint32_t kKv3PfncRGB16Planar = 0x02300024;
constexpr uint32_t kKv3PfncRGB48 = 0x0230004B;
constexpr uint32_t kKv3PfncRGB64 = 0x02400051;
// The same 16-bit codes by their channel order, and RGB16.
constexpr uint32_t kKv3PfncBGR16 = kKv3PfncRGB48;
constexpr uint32_t kKv3PfncBGRa16 = kKv3PfncRGB64;
constexpr uint32_t kKv3PfncRGB16 = 0x02300033;

// Colour-filter codes of the mode descriptors.
constexpr uint32_t kKv3CfaNone = 0;
constexpr uint32_t kKv3CfaRggb = 1;
constexpr uint32_t kKv3CfaCmyg = 2;
constexpr uint32_t kKv3CfaRgr = 3;
constexpr uint32_t kKv3CfaBggr = 4;
constexpr uint32_t kKv3CfaGrbg = 5;
constexpr uint32_t kKv3CfaGbrg = 6;
constexpr uint32_t kKv3CfaCount = 7;

// Unpacked single-sample codes by colour-filter code (rows) and data bits
// 8, 10, 12 and 14 (columns). CMYG and RGR have no code of their own.
constexpr uint32_t kKv3PfncDepthCount = 4;
constexpr uint32_t kKv3PfncByCfa[kKv3CfaCount][kKv3PfncDepthCount] = {
    {kKv3PfncMono8, kKv3PfncMono10, kKv3PfncMono12, kKv3PfncMono14},
    {kKv3PfncBayerRG8, kKv3PfncBayerRG10, kKv3PfncBayerRG12, kKv3PfncBayerRG14},
    {0, 0, 0, 0},
    {0, 0, 0, 0},
    {kKv3PfncBayerBG8, kKv3PfncBayerBG10, kKv3PfncBayerBG12, kKv3PfncBayerBG14},
    {kKv3PfncBayerGR8, kKv3PfncBayerGR10, kKv3PfncBayerGR12, kKv3PfncBayerGR14},
    {kKv3PfncBayerGB8, kKv3PfncBayerGB10, kKv3PfncBayerGB12, kKv3PfncBayerGB14},
};

// Column of kKv3PfncByCfa for a bit depth; -1 for depths without a column.
[[nodiscard]] constexpr int Kv3PfncDepthColumn(uint32_t bits) {
  switch (bits) {
    case 8: return 0;
    case 10: return 1;
    case 12: return 2;
    case 14: return 3;
    default: return -1;
  }
}
