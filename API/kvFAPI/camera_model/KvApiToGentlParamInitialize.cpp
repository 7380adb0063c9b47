// The scan of the pixel formats a camera accepts, which sets the output
// bit-depth range and the packing capabilities of the parameter model.
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

constexpr int kFormatIdLine = 41;
// Starting range, which any accepted format widens.
constexpr int32_t kStartMinimumDepth = 16;
constexpr int32_t kStartMaximumDepth = 8;

}  // namespace

int32_t KvApiToGentlParamModel::UpdateKvApiParamByPixelFormatSettable() {
  if (rescan_pixel_formats == 0) return KV_OK;
  output_bit_depth.minimum = kStartMinimumDepth;
  output_bit_depth.maximum = kStartMaximumDepth;
  output_bit_packing.maximum = 0;
  bool any_format = false;
  bool grouped_packing = false;
  bool pfnc_packing = false;

  const uint32_t count = GetFormatsCount();
  for (uint32_t row = 0; row < count; ++row) {
    uint32_t format = 0;
    const int32_t result = GetFormatForID(row, &format);
    if (result != KVPR_OK) {
      return KvModelInitFail(result, "UpdateKvApiParamByPixelFormatSettable", kFormatIdLine);
    }
    if (gentl_.SetReg(FGenTL_FID_PixelFormat_Settable, format) != KV_OK) continue;
    pixel_format_info_t info{};
    ImageBuffer::GetPixelInfoFromFormat(format, &info);
    const int32_t bits = info.data_bits;
    any_format = true;
    if (bits < output_bit_depth.minimum) output_bit_depth.minimum = bits;
    if (bits > output_bit_depth.maximum) output_bit_depth.maximum = bits;
    if (info.packed != 0) {
      output_bit_packing.maximum = 1;
      // PFNC formats pack from the least significant bit; the others pack
      // in groups.
      if (info.lsb_packing != 0) {
        pfnc_packing = true;
      } else {
        grouped_packing = true;
      }
    }
  }

  if (!any_format) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::InitializeParameters Error: Camera does not "
           "report any known format - see GetKnownFormatForId\n");
    return KV_NOT_SUPPORTED;
  }
  if (grouped_packing && pfnc_packing) {
    output_bit_packing_type = {1, 0, 1, output_bit_packing_type.increment};
  } else if (grouped_packing) {
    output_bit_packing_type = {0, 0, 0, output_bit_packing_type.increment};
  } else if (pfnc_packing) {
    output_bit_packing_type = {1, 1, 1, output_bit_packing_type.increment};
  }
  return KV_OK;
}
