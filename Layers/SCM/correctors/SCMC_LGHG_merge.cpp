/*
 * Copies the merge values of the current mode from the calibration model to two places: gain
 * ratio, black levels and ranges go to the device access layer, the target black level to the
 * image header. Update works in two phases. It first reads the ratio and the levels and brings
 * each level to the bit depth of the current PixelFormat, and only then sends, so a failed read or
 * conversion leaves the earlier values in place.
 */
#include "Layers/SCM/correctors/SCMC_LGHG_merge.h"

#include <exception>
#include <string>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_black_level.h"
#include "Layers/SCM/correctors/SCMC_common.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

constexpr const char* kSource = "SCMC_LGHG_merge";
constexpr const char* kUpdate = "Update";

// The levels, in the order they are read, with the buffer information each
// is sent as (the target black level goes to the image header instead).
struct Level {
  const char* name;
  const char* upper_name;
};
constexpr Level kLevels[] = {
    {"lg_black", "LG_BLACK"}, {"hg_black", "HG_BLACK"},   {"lg_range", "LG_RANGE"},
    {"hg_range", "HG_RANGE"}, {"target_bl", "TARGET_BL"},
};
// Indexes both kLevels and the converted levels in Update, so the order must match the table;
// kLevelCount bounds the read loop.
enum { kLgBlack, kHgBlack, kLgRange, kHgRange, kTargetBl, kLevelCount };

}  // namespace

ScmCorrectorLGHGMerge::ScmCorrectorLGHGMerge() {
  type_id = SCM_CORRECTOR_LGHG_MERGE;
  SetName("ScmCorrectorLGHGMerge");
}

int32_t ScmCorrectorLGHGMerge::Update(uint32_t feature_address) {
  if (sal_ == nullptr) {
    scmc::LogIsZero(kSource, "sal_", kUpdate);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Disabled, nothing is sent, neutral values included: what an earlier update wrote stays.
  if (!enabled) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_TRACE, "ScmCorrectorLGHGMerge::Update feature addr:x%x\n", feature_address);
  try {
    float gain_ratio = 0;
    if (GetModeledValue("gain_ratio", &gain_ratio, 0.0f) != GC_ERR_SUCCESS) {
      throw ScmError("Error getting value for SCMXT_MODE_VAL_NAME_GAIN_RATIO");
    }
    const uint32_t depth = sal_->definition.SensorBitDepth.value;
    uint32_t levels[kLevelCount] = {};
    for (int i = 0; i < kLevelCount; ++i) {
      float modeled = 0;
      if (GetModeledValue(kLevels[i].name, &modeled, 0.0f) != GC_ERR_SUCCESS) {
        throw ScmError(std::string("Error getting value for SCMXT_MODE_VAL_NAME_") + kLevels[i].upper_name);
      }
      // The fraction is dropped before the shift, and a negative or NaN level becomes 0. With a
      // 12-bit sensor and 8 data bits, 240.7 becomes 240, then 240 >> 4 = 15; with 16 data bits it
      // becomes 240 << 4 = 3840.
      levels[i] = scmc::TruncateToU32(static_cast<double>(modeled));
      const int32_t converted = SCM_ConvertBitDepth(sal_, depth, &levels[i]);
      if (converted != GC_ERR_SUCCESS) {
        scmc::LogExpectedSuccess(kSource, kUpdate);
        // Returned rather than thrown, so the caller gets the converter's own code instead of
        // GC_ERR_ERROR.
        return converted;
      }
    }
    DAL_Context* dal = sal_->DAL_context;
    if (dal == nullptr) {
      scmc::LogIsZero(kSource, "dal_ctx", kUpdate);
      return GC_ERR_INVALID_PARAMETER;
    }
    // Without a handler the value is skipped silently, yet the trace lines below still appear.
    auto send = [dal](uint32_t id, double value) {
      if (dal->handlers.SetBufferInfoContextValue != nullptr) {
        dal->handlers.SetBufferInfoContextValue(dal, id, value);  // its result does not matter here
      }
    };
    const double lg_black = levels[kLgBlack], hg_black = levels[kHgBlack];
    const double lg_range = levels[kLgRange], hg_range = levels[kHgRange];
    send(SCM_BUFFER_INFO_GAIN_RATIO, gain_ratio);
    KV_LOG(KV_DL_TRACE, "GAIN RATIO set to %.2f\n", static_cast<double>(gain_ratio));
    send(SCM_BUFFER_INFO_LG_BLACK, lg_black);
    KV_LOG(KV_DL_TRACE, "LG BLACK set to %.2f\n", lg_black);
    send(SCM_BUFFER_INFO_HG_BLACK, hg_black);
    KV_LOG(KV_DL_TRACE, "HG BLACK set to %.2f\n", hg_black);
    // The range identifiers run opposite to the black ones: low gain is 1044, high gain 1043.
    send(SCM_BUFFER_INFO_LG_RANGE, lg_range);
    KV_LOG(KV_DL_TRACE, "LG RANGE set to %.2f\n", lg_range);
    send(SCM_BUFFER_INFO_HG_RANGE, hg_range);
    KV_LOG(KV_DL_TRACE, "HG RANGE set to %.2f\n", hg_range);
    // Comes last, so a failure here does not take back the buffer information already sent.
    // ScmCorrectorBlackLevel writes through the same handler, so the order of the two updates
    // matters.
    if (sal_->handlers.SetHeaderBlackLevelOffset != nullptr) {
      // The images carry the level in their header: a word that did not
      // reach the camera is answered, and the next update writes it again.
      const int32_t written = sal_->handlers.SetHeaderBlackLevelOffset(sal_, levels[kTargetBl]);
      if (written != GC_ERR_SUCCESS) {
        KV_LOG(KV_DL_ERROR, "ScmCorrectorLGHGMerge::Update corr:%s - header black level not set\n",
               name);
        return written;
      }
    }
    KV_LOG(KV_DL_TRACE, "BL OFFSET set to %d\n", static_cast<int>(levels[kTargetBl]));
    return GC_ERR_SUCCESS;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorLGHGMerge::Update corr:%s - Error:%s\n", name, error.what());
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorLGHGMerge::Update - corr:%s Error.\n", name);
  }
  return GC_ERR_ERROR;
}
