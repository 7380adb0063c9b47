#include "Layers/SCM/correctors/SCMC_column_fpn.h"

#include <cstdio>
#include <exception>
#include <string>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_black_level.h"
#include "Layers/SCM/correctors/SCMC_common.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

constexpr const char* kSource = "SCMC_column_fpn";

// The reload count of the column unit when it is switched off on failure.
constexpr uint32_t kOffReloadCount = 8;

[[noreturn]] void Throw(const char* text) { throw ScmError(text); }

std::string ValueName(const char* kind, const char* what) {
  return std::string(kind) + "_" + what + "_coeficients_line_";
}

}  // namespace

void SCM_ReadFpnLists(ScmCorrector* corrector, const char* kind, const char* class_name,
                      ScmFpnLists* lists) {
  const std::string gain = ValueName(kind, "gain");
  const std::string offset = ValueName(kind, "offset");
  *lists = ScmFpnLists{};
  if (corrector->GetModeledListFloat((gain + "even").c_str(), &lists->gain_even) != GC_ERR_SUCCESS) {
    Throw("Get gains even failed");
  }
  if (corrector->GetModeledListFloat((offset + "even").c_str(), &lists->offset_even) !=
      GC_ERR_SUCCESS) {
    Throw("Get offsets even failed");
  }
  // The odd sets are optional as a pair: gains without offsets are refused.
  if (corrector->GetModeledListFloat((gain + "odd").c_str(), &lists->gain_odd) != GC_ERR_SUCCESS) {
    lists->gain_odd.clear();
    lists->odd = false;
    return;
  }
  if (corrector->GetModeledListFloat((offset + "odd").c_str(), &lists->offset_odd) !=
      GC_ERR_SUCCESS) {
    Throw("Get Offsets odd failed");
  }
  char text[SCM_ERROR_TEXT_SIZE];
  if (lists->gain_odd.size() != lists->gain_even.size()) {
    std::snprintf(text, sizeof(text), "%s:Update Error: gain sizes are different for odd/even lines",
                  class_name);
    Throw(text);
  }
  if (lists->offset_odd.size() != lists->offset_even.size()) {
    std::snprintf(text, sizeof(text),
                  "%s:Update Error: offset sizes are different for odd/even lines", class_name);
    Throw(text);
  }
  lists->odd = true;
}

bool SCM_FpnMeans(const ScmFpnLists& lists, double* mean_gain, double* mean_offset) {
  const size_t n = lists.gain_even.size();
  double gain_sum = 0;
  double offset_sum = 0;
  size_t count = n;
  for (size_t i = 0; i < n; ++i) gain_sum += lists.gain_even[i];
  for (size_t i = 0; i < n && i < lists.offset_even.size(); ++i) offset_sum += lists.offset_even[i];
  if (lists.odd) {
    count += lists.gain_odd.size();
    for (float g : lists.gain_odd) gain_sum += g;
    for (size_t i = 0; i < n && i < lists.offset_odd.size(); ++i) offset_sum += lists.offset_odd[i];
  }
  // An empty set has no mean: nothing is handed on rather than a division
  // by zero.
  if (count == 0) return false;
  *mean_gain = gain_sum / static_cast<double>(count);
  *mean_offset = offset_sum / static_cast<double>(count);
  return true;
}

ScmCorrectorColumnFpn::ScmCorrectorColumnFpn() {
  type_id = SCM_CORRECTOR_COLUMN_FPN;
  SetName("ScmCorrectorColumnFpn");
}

int32_t ScmCorrectorColumnFpn::Update(uint32_t feature_address) {
  if (sal_ == nullptr) {
    scmc::LogIsZero(kSource, "sal_", "Update");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmCorrectorColumnFpn::Update feature addr:x%x\n", feature_address);
  const SAL_Handlers& h = sal_->handlers;
  try {
    const uint32_t bit_depth = sal_->definition.SensorBitDepth.value;
    const uint32_t width = sal_->definition.WidthMax.value;
    ScmFpnLists lists;
    if (enabled) {
      SCM_ReadFpnLists(this, "column", "ScmCorrectorColumnFpn", &lists);
      const uint32_t pixel_class = SCM_PixelFormatClass(sal_->definition.PixelFormat.value);
      if (pixel_class == SCM_PIXEL_CLASS_INTERLEAVED_4 || pixel_class == SCM_PIXEL_CLASS_INTERLEAVED_2) {
        // These sensors deliver the odd lines first: the sets change places,
        // and a document without odd sets would leave nothing to load.
        if (!lists.odd) Throw("Get gains odd failed");
        lists.gain_even.swap(lists.gain_odd);
        lists.offset_even.swap(lists.offset_odd);
      }
    } else {
      lists.gain_even.assign(width, 1.0f);
      lists.gain_odd.assign(width, 1.0f);
      lists.offset_even.assign(width, 0.0f);
      lists.offset_odd.assign(width, 0.0f);
      lists.odd = true;
    }

    const size_t n = lists.gain_even.size();
    if (lists.offset_even.size() < n) {
      Throw("ScmCorrectorColumnFpn:Update Error: offset list is shorter than the gain list");
    }
    if (h.SetColumnCorrection_ColumnCoef == nullptr) Throw("Error setting even coeficients");
    for (size_t i = 0; i < n; ++i) {
      if (h.SetColumnCorrection_ColumnCoef(sal_, static_cast<uint32_t>(i), bit_depth,
                                           lists.gain_even[i], lists.offset_even[i]) != GC_ERR_SUCCESS) {
        Throw("Error setting even coeficients");
      }
      if (lists.odd &&
          h.SetColumnCorrection_ColumnCoef(sal_, static_cast<uint32_t>(n + i), bit_depth,
                                           lists.gain_odd[i], lists.offset_odd[i]) != GC_ERR_SUCCESS) {
        Throw("Error setting odd coeficients");
      }
    }

    uint32_t reload = 0;
    if (n != 0) {
      if (width % n == 0) {
        reload = static_cast<uint32_t>(n);
      } else {
        KV_LOG(KV_DL_WARNING,
               "ScmCorrectorColumnFpn:Update Warning: sensor width.max (%d) is not multiple of "
               "gains coeficients size (%d)\n",
               static_cast<int>(width), static_cast<int>(n));
        reload = width;
      }
      if (lists.odd) reload *= 2;
    }
    // On also when disabled: the unit then runs with the neutral set.
    // A reload count the unit refuses is logged by the sensor layer; the
    // lists stay loaded and their means still reach the black level.
    if (h.SetColumnCorrection_Config != nullptr) {
      kv_discard(h.SetColumnCorrection_Config(sal_, 1, reload));
    }

    double mean_gain = 1.0;
    double mean_offset = 0.0;
    if (black_level != nullptr && SCM_FpnMeans(lists, &mean_gain, &mean_offset)) {
      // The black level keeps the means whatever it answers; a header it could not follow now is
      // set again at its next update.
      (void)black_level->SetValue(SCM_BLACK_LEVEL_COLUMN_GAIN, mean_gain);
      (void)black_level->SetValue(SCM_BLACK_LEVEL_COLUMN_OFFSET, mean_offset);
    }
    return GC_ERR_SUCCESS;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorColumnFpn::Update corr:%s - Error:%s\n", name, error.what());
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorColumnFpn::Update - corr:%s Error.\n", name);
  }
  KV_LOG(KV_DL_ERROR, "ScmCorrectorColumnFpn:Update Error: FPN correction is disabled\n");
  // Switching the unit off after the failure already answered.
  if (h.SetColumnCorrection_Config != nullptr) {
    kv_discard(h.SetColumnCorrection_Config(sal_, 0, kOffReloadCount));
  }
  return GC_ERR_ERROR;
}
