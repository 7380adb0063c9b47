#include "Layers/SCM/correctors/SCMC_row_fpn.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_black_level.h"
#include "Layers/SCM/correctors/SCMC_column_fpn.h"
#include "Layers/SCM/correctors/SCMC_common.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

constexpr const char* kSource = "SCMC_row_fpn";

[[noreturn]] void Throw(const char* text) { throw ScmError(text); }

// Reorders one list in place; refuses a block class list of another length.
void Reorder(uint32_t pixel_class, std::vector<float>* list) {
  std::vector<float> reordered;
  if (!SCM_ReorderRowList(pixel_class, *list, &reordered)) {
    char text[SCM_ERROR_TEXT_SIZE];
    std::snprintf(text, sizeof(text),
                  "ScmCorrectorRowFpn:Update Error: %zu row coeficients are not a multiple of %zu "
                  "for pixel format class 0x%x",
                  list->size(), SCM_ROW_BLOCK, pixel_class);
    Throw(text);
  }
  list->swap(reordered);
}

}  // namespace

bool SCM_ReorderRowList(uint32_t pixel_class, const std::vector<float>& in, std::vector<float>* out) {
  const size_t n = in.size();
  std::vector<float> b;
  switch (pixel_class) {
    case SCM_PIXEL_CLASS_MIRRORED:
      // Pairs from both ends inwards; the middle of an odd length has no pair.
      b.reserve(n);
      for (size_t k = 0; k < n / 2; ++k) {
        b.push_back(in[k]);
        b.push_back(in[n - 1 - k]);
      }
      break;
    case SCM_PIXEL_CLASS_INTERLEAVED_4:
    case SCM_PIXEL_CLASS_INTERLEAVED_2: {
      // Each block of 32 takes 16 rows from the top half and 16 from the
      // bottom half; another length would read some rows twice or beyond the
      // list.
      if (n % SCM_ROW_BLOCK != 0) return false;
      b.reserve(n);
      auto pair = [&](size_t base, size_t t) {
        b.push_back(in[n - 1 - base - t]);
        b.push_back(in[base + t]);
      };
      for (size_t base = 0; base < n / 2; base += SCM_ROW_BLOCK / 2) {
        if (pixel_class == SCM_PIXEL_CLASS_INTERLEAVED_4) {
          for (size_t j = 0; j < 4; ++j) {
            for (size_t m = 0; m < 4; ++m) pair(base, j + 4 * m);
          }
        } else {
          for (size_t j : {0, 1}) {
            for (size_t m : {0, 8}) {
              for (size_t p : {0, 2}) {
                for (size_t q : {0, 4}) pair(base, j + m + p + q);
              }
            }
          }
        }
      }
      break;
    }
    default:
      b = in;
      break;
  }
  out->swap(b);
  return true;
}

ScmCorrectorRowFpn::ScmCorrectorRowFpn() {
  type_id = SCM_CORRECTOR_ROW_FPN;
  SetName("ScmCorrectorRowFpn");
}

int32_t ScmCorrectorRowFpn::Update(uint32_t feature_address) {
  if (sal_ == nullptr) {
    scmc::LogIsZero(kSource, "sal_", "Update");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmCorrectorRowFpn::Update feature addr:x%x\n", feature_address);
  const SAL_Handlers& h = sal_->handlers;
  try {
    const SAL_CameraDefinition& d = sal_->definition;
    const uint32_t height = d.Height.value;
    const uint32_t offset_y = d.OffsetY.value;
    const uint32_t bit_depth = d.SensorBitDepth.value;
    const uint32_t width = d.WidthMax.value;
    const uint32_t height_max = d.HeightMax.value;
    ScmFpnLists lists;
    if (enabled) {
      SCM_ReadFpnLists(this, "row", "ScmCorrectorRowFpn", &lists);
      const uint32_t pixel_class = SCM_PixelFormatClass(d.PixelFormat.value);
      if (pixel_class == SCM_PIXEL_CLASS_INTERLEAVED_4 || pixel_class == SCM_PIXEL_CLASS_INTERLEAVED_2 ||
          pixel_class == SCM_PIXEL_CLASS_MIRRORED) {
        Reorder(pixel_class, &lists.gain_even);
        Reorder(pixel_class, &lists.offset_even);
        if (lists.odd) {
          Reorder(pixel_class, &lists.gain_odd);
          Reorder(pixel_class, &lists.offset_odd);
        }
      }
    } else {
      lists.gain_even.assign(height_max, 1.0f);
      lists.gain_odd.assign(height_max, 1.0f);
      lists.offset_even.assign(height_max, 0.0f);
      lists.offset_odd.assign(height_max, 0.0f);
      lists.odd = true;
    }

    // Every list read must reach the last row of the region.
    const uint64_t end = static_cast<uint64_t>(offset_y) + height;
    size_t shortest = std::min(lists.gain_even.size(), lists.offset_even.size());
    if (lists.odd) shortest = std::min({shortest, lists.gain_odd.size(), lists.offset_odd.size()});
    if (shortest < end) {
      char text[SCM_ERROR_TEXT_SIZE];
      std::snprintf(text, sizeof(text),
                    "ScmCorrectorRowFpn:Update Error: %zu row coeficients do not reach row %llu "
                    "(OffsetY %u + Height %u)",
                    shortest, static_cast<unsigned long long>(end), offset_y, height);
      Throw(text);
    }
    if (height != 0 && h.SetRowCorrection_RowCoef == nullptr) Throw("Error setting  coeficients");
    const std::vector<float>& gain_odd = lists.odd ? lists.gain_odd : lists.gain_even;
    const std::vector<float>& offset_odd = lists.odd ? lists.offset_odd : lists.offset_even;
    for (uint32_t i = 0; i < height; ++i) {
      const size_t r = static_cast<size_t>(offset_y) + i;
      if (h.SetRowCorrection_RowCoef(sal_, i, bit_depth, lists.gain_even[r], lists.offset_even[r],
                                     gain_odd[r], offset_odd[r]) != GC_ERR_SUCCESS) {
        Throw("Error setting  coeficients");
      }
    }
    // A configuration the unit refuses is logged by the sensor layer; the
    // lists stay loaded and their means still reach the black level.
    if (h.SetRowCorrection_Config != nullptr) {
      kv_discard(h.SetRowCorrection_Config(sal_, enabled ? 1u : 0u, width, height));
    }

    double mean_gain = 1.0;
    double mean_offset = 0.0;
    lists.odd = !lists.gain_odd.empty();
    if (black_level != nullptr && SCM_FpnMeans(lists, &mean_gain, &mean_offset)) {
      // The black level keeps the means whatever it answers; a header it could not follow now is
      // set again at its next update.
      (void)black_level->SetValue(SCM_BLACK_LEVEL_ROW_GAIN, mean_gain);
      (void)black_level->SetValue(SCM_BLACK_LEVEL_ROW_OFFSET, mean_offset);
    }
    return GC_ERR_SUCCESS;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorRowFpn::Update corr:%s - Error:%s\n", name, error.what());
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorRowFpn::Update - corr:%s Error.\n", name);
  }
  KV_LOG(KV_DL_ERROR, "ScmCorrectorRowFpn:Update Error: FPN correction is disabled\n");
  // Switching the unit off after the failure already answered.
  if (h.SetRowCorrection_Config != nullptr) kv_discard(h.SetRowCorrection_Config(sal_, 0, 0, 0));
  return GC_ERR_ERROR;
}
