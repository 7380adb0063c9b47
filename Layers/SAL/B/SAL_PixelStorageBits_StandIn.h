// STAND-IN: storage bits per pixel of a pixel format, until the image
// processing library's pixel-format table is available to the sensor layer.
// For GenICam PFNC codes (bit 31 clear) the answer is the code's pixel-size
// field (bits 16 to 23); for the system's own formats (bit 31 set) the data
// bits of the low byte, rounded up to whole bytes unless the format is
// packed (bits 24 to 27). 0 means unknown. Replace the call with the table's
// lookup when the library lands, and delete this header and its source.
#pragma once

#include <cstdint>

uint32_t SAL_StandIn_GetStorageBitsPerPixel(uint32_t pixel_format);
