/* The processing API: the camera API's image processing run on images the
 * caller supplies, without a camera. Usable from C and C++.
 *
 * Device form: kvProcOpen opens a processing-only device whose handle is
 * accepted only by the kvProc calls (the camera calls refuse it, and
 * kvCloseDevice does not close it). Its named parameters are those of a
 * camera; an image is pushed in and the processed image pulled out.
 *
 * Processor form: a single processor of the image-processing library and
 * image buffers, with a few plain accessors. The caller owns both.
 *
 * Every call that answers a code answers a camera API code (kvApiCodes.h),
 * 0 for success; codes of the image-processing library come back unchanged.
 * No call takes a lock: calls on one handle must not overlap. */
#pragma once

#include "Include/kvFAPI/kvApi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An image processor of kvProcOpenProcessor and an image buffer of
 * kvProcNewImageBuffer. */
typedef void* KVPROCESSOR;
typedef void* KVIMAGEBUFFER;

/* ---- device form ---- */

/* Opens a processing-only device and writes its handle. Its processing
 * thread count is the global "proc_num_threads" (8 when that cannot be
 * read) and its image data format 0. */
KV_NODISCARD int32_t kvProcOpen(KVHANDLE* handle);
KV_NODISCARD int32_t kvProcClose(KVHANDLE handle);
/* Sets and reads a named parameter of the processing device as kvSetParam
 * and kvGetParam do on a camera. The size is passed by value: the caller's
 * size is never changed. */
KV_NODISCARD int32_t kvProcSetParam(KVHANDLE handle, const char* name, const void* value,
                       uint32_t size, uint32_t type);
KV_NODISCARD int32_t kvProcGetParam(KVHANDLE handle, const char* name, void* value,
                       uint32_t size, uint32_t type);
/* Hands the image whose pixels start at data to the processing chain; the
 * device's image description (set through "kvapi_context_list" or
 * kvProcPushKvImg) says what it looks like. */
KV_NODISCARD int32_t kvProcPushImage(KVHANDLE handle, void* data);
/* Takes the record as the description of the image at its image_data and
 * pushes that image. */
KV_NODISCARD int32_t kvProcPushKvImg(KVHANDLE handle, const KV_IMG* image);
/* Fetches the processed image into the record as kvGetImage does. */
KV_NODISCARD int32_t kvProcPullImage(KVHANDLE handle, uint32_t timeout_ms, KV_IMG* image);

/* ---- processor form ---- */

/* A new image buffer of width x height pixels of the pixel format, without
 * memory of its own (kvProcImageBufferSetDataPointer gives it its pixels). */
KV_NODISCARD int32_t kvProcNewImageBuffer(KVIMAGEBUFFER* buffer, uint32_t width,
                             uint32_t height, uint32_t pixel_format);
/* Destroys a buffer; a null buffer is accepted. Always 0. */
KV_NODISCARD int32_t kvProcFreeImageBuffer(KVIMAGEBUFFER buffer);
/* A new processor of the processor type, working on the calling thread. */
KV_NODISCARD int32_t kvProcOpenProcessor(KVPROCESSOR* processor, uint32_t processor_type);
/* Stops the processor's worker threads and releases it, with the output
 * buffer it made. */
KV_NODISCARD int32_t kvProcCloseProcessor(KVPROCESSOR processor);
KV_NODISCARD int32_t kvProcessorSetParamDouble(KVPROCESSOR processor, const char* name,
                                  double value);
KV_NODISCARD int32_t kvProcessorGetParamDouble(KVPROCESSOR processor, const char* name,
                                  double* value);
/* Runs the processor once on the input buffer into the output pixel format;
 * the output buffer written belongs to the processor (valid until the next
 * run or its close). */
KV_NODISCARD int32_t kvProcessorProcessImageBuffer(KVPROCESSOR processor,
                                      KVIMAGEBUFFER input,
                                      uint32_t output_pixel_format,
                                      KVIMAGEBUFFER* output);

/* ---- image buffer accessors ----
 * A null buffer reads 0 (the pixel value -1) and is not written. */

/* The buffer's pixels start at data; 0 (11 for a null buffer). */
KV_NODISCARD int32_t kvProcImageBufferSetDataPointer(KVIMAGEBUFFER buffer, void* data);
KV_NODISCARD uint32_t kvProcImageBufferGetFormat(KVIMAGEBUFFER buffer);
KV_NODISCARD uint32_t kvProcImageBufferGetBytesPerPixel(KVIMAGEBUFFER buffer);
/* Total width and height in pixels. */
KV_NODISCARD uint32_t kvProcImageBufferGetWidth(KVIMAGEBUFFER buffer);
KV_NODISCARD uint32_t kvProcImageBufferGetHeight(KVIMAGEBUFFER buffer);
/* Bytes from one line to the next: line padding + width x bytes per pixel. */
KV_NODISCARD uint32_t kvProcImageBufferGetLineSize(KVIMAGEBUFFER buffer);
/* Bytes of image data. */
KV_NODISCARD uint64_t kvProcImageBufferGetImageSize(KVIMAGEBUFFER buffer);
/* Data bits of one sample of the buffer's format. */
KV_NODISCARD uint32_t kvProcImageBufferGetPixelBits(KVIMAGEBUFFER buffer);
void kvProcImageBufferSetBlackLevel(KVIMAGEBUFFER buffer, uint32_t black_level);
KV_NODISCARD uint32_t kvProcImageBufferGetBlackLevel(KVIMAGEBUFFER buffer);
/* The largest pixel value. */
void kvProcImageBufferSetSaturation(KVIMAGEBUFFER buffer, double saturation);
double kvProcImageBufferGetSaturation(KVIMAGEBUFFER buffer);
/* The element `index` counted from pixel (x, y): a byte for formats of at
 * most 8 data bits, a 16-bit word up to 16, a 32-bit word up to 32; -1
 * above 32 bits, for a pixel outside the image, an element past the image
 * data or a buffer without pixels. */
KV_NODISCARD int64_t kvProcImageBufferGetPixelValue(KVIMAGEBUFFER buffer, uint32_t x,
                                       uint32_t y, uint32_t index);

#ifdef __cplusplus
}
#endif
