// Pixel-format codes under the short names the camera API tests use. The
// GenICam (PFNC) codes are the camera definition's own; kMono32 is the one
// 32-bit PFNC format the processing chain takes that no definition lists.
// The codes with the top bit set are the system's own (pixel-format table).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"

inline constexpr uint32_t kMono8 = SAL_PFNC_Mono8;
inline constexpr uint32_t kMono10 = SAL_PFNC_Mono10;
inline constexpr uint32_t kMono10p = SAL_PFNC_Mono10p;
inline constexpr uint32_t kMono12 = SAL_PFNC_Mono12;
inline constexpr uint32_t kMono12p = SAL_PFNC_Mono12p;  // packed from the low bit
inline constexpr uint32_t kMono16 = SAL_PFNC_Mono16;
inline constexpr uint32_t kMono32 = 0x01200111;
inline constexpr uint32_t kBayerRG8 = SAL_PFNC_BayerRG8;
inline constexpr uint32_t kBayerBG8 = SAL_PFNC_BayerBG8;
inline constexpr uint32_t kBayerRG10p = SAL_PFNC_BayerRG10p;
inline constexpr uint32_t kBayerBG10p = SAL_PFNC_BayerBG10p;
inline constexpr uint32_t kBayerGB10p = SAL_PFNC_BayerGB10p;
inline constexpr uint32_t kBayerGR10p = SAL_PFNC_BayerGR10p;
inline constexpr uint32_t kBayerRG12 = SAL_PFNC_BayerRG12;
inline constexpr uint32_t kBgr8 = SAL_PFNC_BGR8;

inline constexpr uint32_t kGrouped10 = 0x8400000A;  // packed in 40-bit groups
inline constexpr uint32_t kRaw32Only = 0x80004010;  // what the 32-bit raw outputs ask for
// No table lists it.
inline constexpr uint32_t kUnknownFormat = 0x12345678;
