/* The camera API: device list, open and close, acquisition, images and
 * named parameters. Usable from C and C++.
 *
 * Every call answers a camera API code (kvApiCodes.h); 0 is success.
 * A parameter set or get with a null handle is a global parameter. */
#pragma once

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"

#include <stddef.h>
#include <stdint.h>

/* Selectors of kvOpenDeviceBy: the device-list feature the identifier is
 * compared with. */
enum {
  KV_OPEN_BY_INST_PATH = 0,
  KV_OPEN_BY_SN = 1,
  KV_OPEN_BY_USER_ID = 2,
  KV_OPEN_BY_LOC_PATH = 3
};

/* Image data formats (KV_IMG.frm, parameter "imgdataformat"). */
typedef enum {
  KV_MONO8 = 0,
  KV_MONO16 = 1,
  KV_RGB24 = 2,
  KV_RGB32 = 3,
  KV_RGB_PLANAR = 4,
  KV_RAW8 = 5,
  KV_RAW16 = 6,
  KV_FRM_TRANSPORT_DATA = 7,
  KV_RGB48 = 8,
  KV_RGB64 = 9,
  KV_RGB16_PLANAR = 10,
  KV_RAW8X2 = 11,
  KV_RAW8X4 = 12,
  KV_RAW16X2 = 13,
  KV_RAW16X4 = 14,
  KV_RAW32 = 15,
  KV_RAW32FLOAT = 16,
  KV_RAW8X3 = 17,
  KV_RAW16X3 = 18
} KV_FRM;

/* Colour filter array of the transported data (KV_IMG.cfa). */
typedef enum {
  KV_CFA_NONE = 0,
  KV_CFA_BAYER_RGGB = 1,
  KV_CFA_CMYG = 2,
  KV_CFA_RGR = 3,
  KV_CFA_BAYER_BGGR = 4,
  KV_CFA_BAYER_GRBG = 5,
  KV_CFA_BAYER_GBRG = 6,
  KV_CFA_POLAR_A_BAYER_BGGR = 7,
  KV_CFA_POLAR_A = 8,
  KV_CFA_TOF_ANB = 9,
  KV_CFA_TOF_AMB = 10,
  KV_CFA_TOF_APB = 11,
  KV_CFA_TOF_A = 12,
  KV_CFA_TOF_B = 13,
  KV_CFA_TOF_X1X2X3 = 14
} KV_CFA;

/* Buffer policies (parameter "buffer_policy").
 * KV_BP_UNSAFE: User gets pointer to internally allocated circle buffer and
 * data may be overwritten by device.
 * KV_BP_SAFE: Data from device will be copied to user allocated buffer or
 * kvApi allocated memory. */
typedef enum { KV_BP_UNSAFE = 0, KV_BP_SAFE = 1 } KV_BUFFER_POLICY;

/* Sign of the delivered data (KV_IMG.data_sign). */
typedef enum {
  KV_DATA_SM_UNSIGNED = 0,
  KV_DATA_SM_SIGNED_2C = 1,
  KV_DATA_SM_SIGNED_FLOATING = 2
} KV_DATA_SIGN;

/* The image record of kvGetImage. The caller sets size (36 to 312); a
 * field is written only when size reaches past it, the reserved words
 * never. With KV_BP_SAFE, image_data and image_data_size name the
 * caller's memory on input (image_data null: the system allocates a block
 * that the caller may pass back). Little-endian, 64-bit pointers. */
typedef struct KV_IMG {
  uint32_t size;
  uint32_t reserved0;
  void* image_data;
  uint32_t image_data_size;
  uint32_t frm;
  uint32_t width;
  uint32_t height;
  uint32_t frame_number;
  /* size >= 48 */
  uint32_t timestamp_sec;
  uint32_t timestamp_usec;
  uint32_t input_levels;
  /* size >= 52 */
  uint32_t black_level;
  /* size >= 56 */
  uint32_t padding_x;
  /* size >= 64 */
  uint32_t AbsoluteOffsetX;
  uint32_t AbsoluteOffsetY;
  /* size >= 68 */
  uint32_t transport_frm;
  /* size >= 180: the image description */
  uint32_t Area0Left, Area1Left, Area2Left, Area3Left, Area4Left, Area5Left;
  uint32_t ActiveAreaWidth;
  uint32_t Area5Right, Area4Right, Area3Right, Area2Right, Area1Right, Area0Right;
  uint32_t Area0Top, Area1Top, Area2Top, Area3Top, Area4Top, Area5Top;
  uint32_t ActiveAreaHeight;
  uint32_t Area5Bottom, Area4Bottom, Area3Bottom, Area2Bottom, Area1Bottom, Area0Bottom;
  uint32_t format;
  uint32_t reserved1;
  /* size >= 192 */
  uint32_t downsampling_x;
  uint32_t downsampling_y;
  uint32_t reserved2;
  /* size >= 200 */
  uint32_t exposure_us;
  float gain_value;
  /* size >= 204 */
  uint32_t acquisition_frame_number;
  /* size >= 228, camera devices only */
  uint32_t user_data;
  uint32_t partial_exposures_us[5];
  uint32_t reserved3;
  /* size >= 240 */
  double saturation;
  /* size >= 252 */
  float wb_red;
  float wb_green;
  float wb_blue;
  /* size >= 272 */
  uint32_t lg_black_level;
  uint32_t hg_black_level;
  uint32_t lg_range;
  uint32_t hg_range;
  float gain_ratio;
  /* size >= 280 */
  float downsampling_x_ratio;
  float downsampling_y_ratio;
  /* size >= 284 */
  uint32_t cfa;
  /* size >= 296 */
  uint32_t concat_count;
  uint32_t concat_word;
  uint32_t concat_mode;
  /* size >= 300 */
  uint32_t data_sign;
  /* size >= 312 */
  uint32_t extra_word_0;
  uint32_t extra_word_1;
  uint32_t extra_word_2;
} KV_IMG;

#ifdef __cplusplus
#define KV_IMG_OFFSET_CHECK(field, offset) \
  static_assert(offsetof(KV_IMG, field) == (offset), "KV_IMG." #field)
#else
#define KV_IMG_OFFSET_CHECK(field, offset) \
  _Static_assert(offsetof(KV_IMG, field) == (offset), "KV_IMG." #field)
#endif
KV_IMG_OFFSET_CHECK(size, 0);
KV_IMG_OFFSET_CHECK(reserved0, 4);
KV_IMG_OFFSET_CHECK(image_data, 8);
KV_IMG_OFFSET_CHECK(image_data_size, 16);
KV_IMG_OFFSET_CHECK(frm, 20);
KV_IMG_OFFSET_CHECK(width, 24);
KV_IMG_OFFSET_CHECK(height, 28);
KV_IMG_OFFSET_CHECK(frame_number, 32);
KV_IMG_OFFSET_CHECK(timestamp_sec, 36);
KV_IMG_OFFSET_CHECK(timestamp_usec, 40);
KV_IMG_OFFSET_CHECK(input_levels, 44);
KV_IMG_OFFSET_CHECK(black_level, 48);
KV_IMG_OFFSET_CHECK(padding_x, 52);
KV_IMG_OFFSET_CHECK(AbsoluteOffsetX, 56);
KV_IMG_OFFSET_CHECK(AbsoluteOffsetY, 60);
KV_IMG_OFFSET_CHECK(transport_frm, 64);
KV_IMG_OFFSET_CHECK(Area0Left, 68);
KV_IMG_OFFSET_CHECK(ActiveAreaWidth, 92);
KV_IMG_OFFSET_CHECK(Area0Right, 116);
KV_IMG_OFFSET_CHECK(Area0Top, 120);
KV_IMG_OFFSET_CHECK(ActiveAreaHeight, 144);
KV_IMG_OFFSET_CHECK(Area0Bottom, 168);
KV_IMG_OFFSET_CHECK(format, 172);
KV_IMG_OFFSET_CHECK(reserved1, 176);
KV_IMG_OFFSET_CHECK(downsampling_x, 180);
KV_IMG_OFFSET_CHECK(downsampling_y, 184);
KV_IMG_OFFSET_CHECK(reserved2, 188);
KV_IMG_OFFSET_CHECK(exposure_us, 192);
KV_IMG_OFFSET_CHECK(gain_value, 196);
KV_IMG_OFFSET_CHECK(acquisition_frame_number, 200);
KV_IMG_OFFSET_CHECK(user_data, 204);
KV_IMG_OFFSET_CHECK(partial_exposures_us, 208);
KV_IMG_OFFSET_CHECK(reserved3, 228);
KV_IMG_OFFSET_CHECK(saturation, 232);
KV_IMG_OFFSET_CHECK(wb_red, 240);
KV_IMG_OFFSET_CHECK(wb_green, 244);
KV_IMG_OFFSET_CHECK(wb_blue, 248);
KV_IMG_OFFSET_CHECK(lg_black_level, 252);
KV_IMG_OFFSET_CHECK(hg_black_level, 256);
KV_IMG_OFFSET_CHECK(lg_range, 260);
KV_IMG_OFFSET_CHECK(hg_range, 264);
KV_IMG_OFFSET_CHECK(gain_ratio, 268);
KV_IMG_OFFSET_CHECK(downsampling_x_ratio, 272);
KV_IMG_OFFSET_CHECK(downsampling_y_ratio, 276);
KV_IMG_OFFSET_CHECK(cfa, 280);
KV_IMG_OFFSET_CHECK(concat_count, 284);
KV_IMG_OFFSET_CHECK(concat_word, 288);
KV_IMG_OFFSET_CHECK(concat_mode, 292);
KV_IMG_OFFSET_CHECK(data_sign, 296);
KV_IMG_OFFSET_CHECK(extra_word_0, 300);
KV_IMG_OFFSET_CHECK(extra_word_1, 304);
KV_IMG_OFFSET_CHECK(extra_word_2, 308);
#undef KV_IMG_OFFSET_CHECK
#ifdef __cplusplus
static_assert(sizeof(KV_IMG) == 312, "KV_IMG is 312 bytes");
#else
_Static_assert(sizeof(KV_IMG) == 312, "KV_IMG is 312 bytes");
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Enumerates every interface again and answers the number of devices. */
KV_NODISCARD int32_t kvGetNumberDevices(uint32_t* count);

/* Device-list texts by name: "device_sn", "device_user_id",
 * "device_inst_path", "device_loc_path", "device_name", "device_type".
 * Only the string type (2) exists; *size is the capacity of value. */
KV_NODISCARD int32_t kvGetDeviceInfo(uint32_t index, const char* name, void* value,
                        uint32_t* size, uint32_t* type);
KV_NODISCARD int32_t kvGetDeviceInfoString(uint32_t index, const char* name, char* value,
                              uint32_t size);
/* Always 11: device-list values are texts. */
KV_NODISCARD int32_t kvGetDeviceInfoInt(uint32_t index, const char* name, int32_t* value);

/* Changes the serial number ("device_sn") of a device-list entry. */
KV_NODISCARD int32_t kvSetDeviceInfo(uint32_t index, const char* name, const void* value,
                        uint32_t size, uint32_t type);
KV_NODISCARD int32_t kvSetDeviceInfoString(uint32_t index, const char* name,
                              const char* value, uint32_t size);

KV_NODISCARD int32_t kvOpenDevice(uint32_t index, KVHANDLE* handle);
KV_NODISCARD int32_t kvOpenDeviceBy(uint32_t selector, const char* identifier,
                       KVHANDLE* handle);
KV_NODISCARD int32_t kvCloseDevice(KVHANDLE handle);

KV_NODISCARD int32_t kvStartAcquisition(KVHANDLE handle);
KV_NODISCARD int32_t kvStopAcquisition(KVHANDLE handle);
KV_NODISCARD int32_t kvGetImage(KVHANDLE handle, uint32_t timeout_ms, KV_IMG* image);

/* name may carry a modifier after its first ':'. */
KV_NODISCARD int32_t kvSetParam(KVHANDLE handle, const char* name, const void* value,
                   uint32_t size, uint32_t type);
KV_NODISCARD int32_t kvGetParam(KVHANDLE handle, const char* name, void* value,
                   uint32_t* size, uint32_t* type);

#ifdef __cplusplus
}
#endif
