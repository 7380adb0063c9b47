// Column FPN correction of the legacy cameras (see the header).
#include "Layers/SCM/A/correctors/SCMC_column_fpnA.h"

#include <stdexcept>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/w5api.h"
#include "legacy/ztFpnGeometry.h"
#include "platform/kv_log.h"

namespace {

// Builds one table of offset and gain pairs from the calibration lists and loads it into the
// sensor's column unit through the handler table. The constructor attaches the device links;
// SetValue hands over to the base class's SetEnabledAndUpdate, and Update does the work. Update
// checks the links, takes the active mode's width and first index, fills the table, and then
// disables, loads, sets the reload index and enables, in that order. A step that fails throws, and
// the end of Update logs it, switches the unit off and answers KV_INVALID_DATA.
constexpr const char* kSource = "SCMC_column_fpnA";
// No source line is recorded for the lines of this file.
constexpr int kLineColumnFpnA = 0;
// Answer of an empty handler slot: the unit is not there.
constexpr int32_t kEmptySlot = 5;
// The load and reload calls take a 16-bit count, and each column needs two pairs, so the widest
// sensor that fits has 32767 columns (65534 pairs).
constexpr uint32_t kMaxCount = 0xFFFF;

constexpr const char* kValueNames[4] = {
    "column_gain_coeficients_line_even", "column_offset_coeficients_line_even",
    "column_gain_coeficients_line_odd", "column_offset_coeficients_line_odd"};

}  // namespace

ScmCorrectorColumnFpnA::ScmCorrectorColumnFpnA(ZTDEVICEHANDLE* device) {
  // A missing device leaves the links empty, and Update refuses without them.
  (void)AttachDevice(device, kSource, "ScmCorrectorColumnFpnA");
}

int32_t ScmCorrectorColumnFpnA::SetValue(uint32_t value_type, double value) {
  return SetEnabledAndUpdate(value_type, value);
}

int32_t ScmCorrectorColumnFpnA::Update(const char*) {
  if (!UpdateLinksPresent(kSource, kLineColumnFpnA)) return KV_INVALID_ARG;
  SAL_w5API_Handlers& table = *SAL_sens_handlers_;
  auto enable = [&](int32_t flag) {
    const int32_t answer =
        table.EnableColFpnCorrection != nullptr ? table.EnableColFpnCorrection(sensor_, flag) : kEmptySlot;
    // Set after a disable that the handler answered with 0; an empty slot answers 5 and so does
    // not count.
    if (flag == 0 && answer == 0) unit_switched_off_ = true;
    return answer;
  };
  const ZtFpnModeGeometry geometry = ztGetActiveModeFpnGeometry(w5api_device_->camera);
  const uint32_t m = geometry.width_max;
  // Returns before the enabled check, so with a zero width the unit is not touched, not even to
  // switch it off.
  if (m == 0) return KV_OK;
  try {
    if (!enabled) {
      if (enable(0) != 0) {
        throw std::runtime_error("Error disabling fpn Correction in ScmCorrectorColumnFpnA::Update");
      }
      return KV_OK;
    }
    const uint64_t s = geometry.column_first_index;
    FpnLists lists;
    ReadFpnLists(kValueNames, "ScmCorrectorColumnFpn:Update Error: gain sizes are different for odd/even lines",
                 "ScmCorrectorColumnFpn:Update Error: offset sizes are different for odd/even lines",
                 &lists);
    // Multiplied in 64 bits: in 32 bits a width of 0x80000000 would wrap to 0 and pass.
    if (2ull * m > kMaxCount) {
      ThrowText("sensor width.max (%u) needs %u coefficient pairs, more than a load holds", m,
                2 * m);
    }
    std::vector<SAL_FpnCoefPair> pairs(2 * static_cast<size_t>(m), SAL_FpnCoefPair{0.0f, 0.0f});
    // With s = 16 and m = 1000, list entries 16 to 1015 go to pairs 0 to 999 for even lines and
    // 1000 to 1999 for odd lines.
    for (uint64_t i = s; i < s + m; ++i) {
      if (i >= lists.gain_even.size() || i >= lists.offset_even.size() ||
          i >= lists.gain_odd.size() || i >= lists.offset_odd.size()) {
        ThrowText("coefficient index %u is beyond the lists (width.max %u)",
                  static_cast<unsigned>(i), m);
      }
      pairs[i - s] = SAL_FpnCoefPair{lists.offset_even[i], lists.gain_even[i]};
      pairs[m + i - s] = SAL_FpnCoefPair{lists.offset_odd[i], lists.gain_odd[i]};
    }
    // The loop has already proved that the list reaches s + m, so a difference here means a longer
    // list, as with any s above 0. That is only worth a warning.
    if (m != lists.gain_even.size()) {
      KV_LOG(KV_DL_WARNING,
             "ScmCorrectorColumnFpn:Update Warning: sensor width.max (%d) is different than gains coeficients size (%d)\n",
             static_cast<int>(m), static_cast<int>(lists.gain_even.size()));
    }
    const uint16_t c = static_cast<uint16_t>(2 * m);
    // The unit is off while its table is replaced.
    if (enable(0) != 0) throw std::runtime_error("Error pre-disabling EnableColFpnCorrection");
    const int32_t loaded = table.LoadColFpnCorrectionData != nullptr
                               ? table.LoadColFpnCorrectionData(sensor_, 0, c, pairs.data())
                               : kEmptySlot;
    if (loaded != 0) throw std::runtime_error("Error setting coeficients LoadColFpnCorrectionData");
    const int32_t reloaded = table.SetColFpnCorrectionReloadIndex != nullptr
                                 ? table.SetColFpnCorrectionReloadIndex(sensor_, c)
                                 : kEmptySlot;
    if (reloaded != 0) throw std::runtime_error("Error setting SetColFpnCorrectionReloadIndex");
    if (enable(1) != 0) throw std::runtime_error("Error post-enabling EnableColFpnCorrection");
    return KV_OK;
  } catch (const std::runtime_error& error) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorColumnFpnA::Update corr:%s - Error:%s\n", name, error.what());
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorColumnFpnA::Update - corr:%s Error.\n", name);
  }
  KV_LOG(KV_DL_ERROR, "ScmCorrectorColumnFpn:Update Error: FPN correction is disabled\n");
  // The answer is ignored because the update has already failed.
  enable(0);
  return KV_INVALID_DATA;
}
