// Row FPN correction of the legacy cameras (see the header).
#include "Layers/SCM/A/correctors/SCMC_row_fpnA.h"

#include <stdexcept>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/w5api.h"
#include "legacy/ztFpnGeometry.h"
#include "platform/kv_log.h"

namespace {

// Copies the calibration lists into two tables of offset and gain pairs, one for even and one for
// odd lines, and loads them into the sensor's row unit through the handler table. The constructor
// attaches the device links; SetValue hands over to the base class's SetEnabledAndUpdate, and
// Update does the work. Update checks the links, takes the active mode's height and first index,
// fills both tables, and then disables, loads, sets the reload index and enables, in that order. A
// step that fails throws, and the end of Update logs it and answers KV_INVALID_DATA without
// another call to the unit.
constexpr const char* kSource = "SCMC_row_fpnA";
// No source line is recorded for the lines of this file.
constexpr int kLineRowFpnA = 0;
// Answer of an empty handler slot: the unit is not there.
constexpr int32_t kEmptySlot = 5;
// The count passed to the sensor is 16 bits wide and covers one table, not both, so a height of up
// to 65535 fits.
constexpr uint32_t kMaxCount = 0xFFFF;

constexpr const char* kValueNames[4] = {
    "row_gain_coeficients_line_even", "row_offset_coeficients_line_even",
    "row_gain_coeficients_line_odd", "row_offset_coeficients_line_odd"};

}  // namespace

ScmCorrectorRowFpnA::ScmCorrectorRowFpnA(ZTDEVICEHANDLE* device) {
  // A missing device leaves the links empty, and Update refuses without them.
  (void)AttachDevice(device, kSource, "ScmCorrectorRowFpnA");
}

int32_t ScmCorrectorRowFpnA::SetValue(uint32_t value_type, double value) {
  return SetEnabledAndUpdate(value_type, value);
}

int32_t ScmCorrectorRowFpnA::Update(const char*) {
  if (!UpdateLinksPresent(kSource, kLineRowFpnA)) return KV_INVALID_ARG;
  SAL_w5API_Handlers& table = *SAL_sens_handlers_;
  auto enable = [&](int32_t flag) {
    const int32_t answer =
        table.EnableRowFpnCorrection != nullptr ? table.EnableRowFpnCorrection(sensor_, flag) : kEmptySlot;
    if (flag == 0 && answer == 0) unit_switched_off_ = true;
    return answer;
  };
  const ZtFpnModeGeometry geometry = ztGetActiveModeFpnGeometry(w5api_device_->camera);
  const uint32_t m = geometry.height_max;
  // A zero height returns before the enabled check, so the unit is not touched, not even to switch
  // it off.
  if (m == 0) return KV_OK;
  try {
    if (!enabled) {
      if (enable(0) != 0) throw std::runtime_error("Error disabling EnableRowFpnCorrection by disable");
      return KV_OK;
    }
    const uint64_t s = geometry.row_first_index;
    FpnLists lists;
    ReadFpnLists(kValueNames, "ScmCorrectorRowFpnA:Update Error: gain sizes are different for odd/even lines",
                 "ScmCorrectorRowFpnA:Update Error: offset sizes are different for odd/even lines",
                 &lists);
    if (m > kMaxCount) {
      ThrowText("sensor height.max (%u) is more than a load holds (%u)", m, kMaxCount);
    }
    std::vector<SAL_FpnCoefPair> even(m, SAL_FpnCoefPair{0.0f, 0.0f});
    std::vector<SAL_FpnCoefPair> odd(m, SAL_FpnCoefPair{0.0f, 0.0f});
    // Both tables start at 0 whatever s is: with s = 8 and m = 1000, list entries 8 to 1007 fill
    // pairs 0 to 999.
    for (uint64_t i = s; i < s + m; ++i) {
      // All four lists must reach s + m; a shorter one throws before the sensor has been changed.
      if (i >= lists.gain_even.size() || i >= lists.offset_even.size() ||
          i >= lists.gain_odd.size() || i >= lists.offset_odd.size()) {
        ThrowText("coefficient index %u is beyond the lists (height.max %u)",
                  static_cast<unsigned>(i), m);
      }
      // The pair takes the offset first and the gain second, the reverse of the order in
      // kValueNames.
      even[i - s] = SAL_FpnCoefPair{lists.offset_even[i], lists.gain_even[i]};
      odd[i - s] = SAL_FpnCoefPair{lists.offset_odd[i], lists.gain_odd[i]};
    }
    if (m != lists.gain_even.size()) {
      KV_LOG(KV_DL_WARNING,
             "ScmCorrectorRowFpnA:Update Warning: sensor height.max (%d) is different than gains coeficients size (%d)\n",
             static_cast<int>(m), static_cast<int>(lists.gain_even.size()));
    }
    const uint16_t count = static_cast<uint16_t>(m);
    // A failure above this line leaves the unit's state alone; a failed load or reload index below
    // it leaves the unit disabled, since the enabling call is not reached.
    if (enable(0) != 0) throw std::runtime_error("Error pre-disabling EnableRowFpnCorrection");
    const int32_t loaded = table.LoadRowFpnCorrectionData != nullptr
                               ? table.LoadRowFpnCorrectionData(sensor_, 0, count, even.data(),
                                                                odd.data())
                               : kEmptySlot;
    if (loaded != 0) throw std::runtime_error("Error setting coeficients LoadRowFpnCorrectionData");
    const int32_t reloaded = table.SetRowFpnCorrectionReloadIndex != nullptr
                                 ? table.SetRowFpnCorrectionReloadIndex(sensor_, count)
                                 : kEmptySlot;
    if (reloaded != 0) throw std::runtime_error("Error setting SetRowFpnCorrectionReloadIndex");
    if (enable(1) != 0) throw std::runtime_error("Error post-enabling EnableRowFpnCorrection");
    return KV_OK;
  } catch (const std::runtime_error& error) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorRowFpnA::Update corr:%s - Error:%s\n", name, error.what());
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorRowFpnA::Update - corr:%s Error.\n", name);
  }
  // Unlike the columns, the row unit is left as it was.
  KV_LOG(KV_DL_ERROR, "ScmCorrectorRowFpnA:Update Error: FPN correction is disabled\n");
  return KV_INVALID_DATA;
}
