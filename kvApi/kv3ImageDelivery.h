// Building blocks of the third-generation image delivery: the pixel-format
// codes written to a caller's image record, the copy of an image into the
// caller's buffer, and the list of buffers that the API allocated for
// callers (head in the state block's CallerBuffers, a process-local pointer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFAPI/kvApi.h"
#include "kvApi/kv3Pfnc.h"
#include "kvApi/kv3State.h"

extern "C" {

// Copies width x height pixels of the state's ImageFormat from source (lines
// followed by `padding` bytes) packed into the record's buffer. A null data
// pointer gets a listed buffer of exactly the image size; a buffer smaller
// than the image is reallocated when may_reallocate is set (the buffer is
// one of the list's), else the answer is 105. data_size becomes the image
// size. 0; 15 when no buffer can be had, also for an image above 4 GiB;
// 108 for an image format without a pixel size.
[[nodiscard]] int32_t kv3API_DeliverToCallerBuffer(bool may_reallocate, KV_IMG* img, const void* source,
                                     uint32_t width, uint32_t height, int32_t padding,
                                     kv3API_State* state);

// Packs height lines of width pixels of bytes_per_pixel bytes each into
// destination. A positive padding (bytes after each source line) is
// skipped in whole pixels; 0 or less means the source lines are contiguous.
void kv3API_CopyImageLines(const void* source, void* destination, uint32_t width,
                           uint32_t height, int32_t padding, uint32_t bytes_per_pixel);

// A new zero-filled buffer appended to the state's list; null (and the list
// unchanged) when it cannot be had.
void* kv3API_AllocCallerBuffer(size_t size, kv3API_State* state);

// Replaces a listed buffer by a new zero-filled one of the size and frees
// the old one; null when the old buffer is not listed or the new one cannot
// be had (the old one then stays listed).
void* kv3API_ReallocCallerBuffer(void* old_buffer, size_t size, kv3API_State* state);

// Frees every listed buffer and every node and empties the list.
void kv3API_FreeCallerBuffers(kv3API_State* state);

// Significant bits (8, 10, 12 or 14) of the PFNC codes the API handles; 0
// for every other code.
[[nodiscard]] uint32_t kv3API_BitsOfPixelFormat(uint32_t format);

}  // extern "C"

// Makes the record's buffer hold at least `size` bytes: a null data pointer
// gets a new listed buffer; a smaller buffer is reallocated when
// may_reallocate is set (it is one of the list's), else the answer is 105.
// 0, 15 when no buffer can be had, or 105. data_size is left to the caller.
[[nodiscard]] int32_t kv3API_EnsureCallerBuffer(bool may_reallocate, KV_IMG* img, uint32_t size,
                                  kv3API_State* state);

// True when data is one of the buffers listed in the state.
[[nodiscard]] bool kv3API_IsCallerBuffer(const kv3API_State* state, const void* data);

// Bytes per pixel of a kvAPI image format as delivered into a caller's
// buffer; 0 for formats without one.
[[nodiscard]] uint32_t kv3API_DeliveryBytesPerPixel(uint32_t image_format);

// The PFNC code of a colour-filter code (0 none, 1 RGGB, 4 BGGR, 5 GRBG,
// 6 GBRG) and data bits (8, 10, 12, 14); 0 outside that table. Family-2
// cameras report BGGR data up to 12 bits as GRBG.
[[nodiscard]] uint32_t kv3API_PfncOfCfa(uint32_t cfa, uint32_t bits, uint32_t family);

// The format the legacy delivery writes to a record holding `previous`: the
// table's code, or `previous` when the table has none, with the family-2
// BGGR-as-GRBG rule applied either way.
[[nodiscard]] uint32_t kv3API_LegacyImagePfnc(uint32_t previous, uint32_t cfa, uint32_t bits,
                                uint32_t family);

// The PFNC code of a kvAPI RGB image format; 0 for other formats.
[[nodiscard]] uint32_t kv3API_PfncOfRgbFormat(uint32_t image_format);
