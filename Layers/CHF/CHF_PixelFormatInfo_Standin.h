// Storage bits per pixel of a pixel format, as the throughput computations
// need them.
//
// Stand-in for the pixel-format table of the image-processing library,
// which is not part of the build yet: a GenICam PFNC code carries its bits
// per pixel in bits 16 to 23; for the system's own codes (bit 31 set) the
// data bits (low byte) are used, rounded up to whole bytes unless the code
// says the pixels are bit-packed. Replace with the table's lookup when it
// arrives.
#pragma once

#include <cstdint>

// 0 and the storage bits, or 1013 (bits left as they are) for a code that
// names no bits.
int32_t CHF_GetStorageBitsPerPixel(uint32_t pixel_format, uint32_t* storage_bits);
