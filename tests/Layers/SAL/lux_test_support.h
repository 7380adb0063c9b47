// A camera for the LUX family tests: a board camera of a LUX13HS, LUX19HS or
// LUX160 model with the kit's LUX chip on the camera register unit, the
// power-stage DAC (register 76) and the clock manager's port beside it, on a
// virtual clock. The context is built as the model's select builds it: the
// defaults, the model's definition, the common and PCIe common fills and the
// family's slots; the analog gain step is 1, the sensor's power-stage table
// is in place and SensorLinePeriod holds the range its getters answer, the
// value at the minimum (as Initialize leaves them). The operation timer is
// disarmed, so bounded waits use their own 5000 ms.
//
// Besides: the expected words of a timing-generator program, the first
// longest run of equal words of a delay scan, and a context with a sensor
// type outside the family.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_LUX.h"
#include "Layers/SAL/B/SAL_LUX_SensorFiles.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lux_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace lux_test {

using sal_common_test::kUnit;

// One model of each sensor and its sensor type.
inline constexpr uint32_t kModel13HS = 201;
inline constexpr uint32_t kModel19HS = 228;
inline constexpr uint32_t kModel160 = 230;

inline uint32_t SensorTypeOf(uint32_t model_id) {
  switch (model_id) {
    case 201: case 202: case 908: case 909: return 14;
    case 228: case 229: case 910: case 911: return 15;
    case 230: case 231: case 912: case 913: return 16;
    default: return 0;
  }
}

inline SAL_LUX_PowerColumn PowerColumnOf(uint32_t sensor_type) {
  switch (sensor_type) {
    case 15: return SAL_LUX_PowerColumn::k19HS;
    case 16: return SAL_LUX_PowerColumn::k160;
    default: return SAL_LUX_PowerColumn::k13HS;
  }
}

class LuxCamera {
 public:
  explicit LuxCamera(uint32_t model_id, fakehw::LuxChip::Options chip = {})
      : sensor_type_(SensorTypeOf(model_id)), cam_(Attributes(sensor_type_)) {
    EXPECT_NE(sensor_type_, 0u) << model_id;
    fakehw::Board& board = cam_.board();
    board.AttachClock(&clock_);
    chip.sensor_type = sensor_type_;
    chip_ = fakehw::InstallLuxChip(board, kUnit, chip);
    power_ = fakehw::InstallPowerStageDac(board, kUnit, {});
    clock_port_ = fakehw::InstallClockManagerPort(board, kUnit, {});
    DAL_Context* dal = cam_.dal();
    dal->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    dal->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;
    dal->handlers.SetActualImageSize = &cmv_test::StoreImageSize;

    SAL_Context* c = ctx();
    SAL_Default_Fill_Handlers(c);
    const SAL_FillFn definition = SAL_DefinitionFillForModel(model_id);
    EXPECT_NE(definition, nullptr) << model_id;
    if (definition != nullptr) definition(c);
    SAL_Common_Fill_Handlers(c);
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_LUX_FillFamilySlots(c, sensor_type_ != SAL_LUX_SENSOR_TYPE_13HS);
    c->lux_analog_gain_step = 1.0f;
    c->power_stage_table = SAL_LUX_PowerStages(PowerColumnOf(sensor_type_));
    c->power_stage_table_size = SAL_LUX_POWER_TABLE_BYTES;
    SAL_FeatureRangeF32& period = def().SensorLinePeriod;
    EXPECT_EQ(SAL_LUX_GetSensorLinePeriod_Min(c, &period.min), GC_ERR_SUCCESS);
    EXPECT_EQ(SAL_LUX_GetSensorLinePeriod_Max(c, &period.max), GC_ERR_SUCCESS);
    period.value = period.min;
    c->op_timer = &timer_;  // disarmed
  }
  ~LuxCamera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    ctx()->spec_contexts.spec_context1.ptr = nullptr;
    cam_.board().DetachClock();
  }
  LuxCamera(const LuxCamera&) = delete;
  LuxCamera& operator=(const LuxCamera&) = delete;

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::LuxChip& chip() { return *chip_; }
  fakehw::PowerStageDac& power() { return *power_; }
  fakehw::ClockManagerPort& clock_port() { return *clock_port_; }
  fakehw::VirtualClock& clock() { return clock_; }
  TimeoutTimer& timer() { return timer_; }
  uint32_t sensor_type() const { return sensor_type_; }
  const SAL_LUX_SensorConstants& constants() { return *SAL_LUX_Constants(ctx()); }

  // Writes to one camera register, in order.
  std::vector<uint32_t> WritesTo(uint32_t reg) const { return cam_.WritesTo(reg); }
  // Forgets the board's and the chip's logs.
  void ClearLogs() {
    cam_.board().ClearLog();
    chip_->ClearLog();
  }

 private:
  static sal_common_test::Attributes Attributes(uint32_t sensor_type) {
    sal_common_test::Attributes a;
    a.sensor_type = sensor_type;
    return a;
  }

  uint32_t sensor_type_;
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::LuxChip> chip_;
  std::shared_ptr<fakehw::PowerStageDac> power_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  TimeoutTimer timer_{};
};

// The program the timing generator should leave, row by row: for the row
// wait R, the first sensor row f (OffsetY / b) and N body rows, a header of
// the rows f and f + 1, the body rows f + 2 ... alternating their action
// code 5 and 0xA, and two tail rows at f + 1 + N whose codes 4 and 8 swap
// with the parity of N. Each sensor row is three program rows: select,
// action, wait.
inline std::map<uint32_t, uint32_t> ExpectedProgram(uint32_t row_wait, uint32_t f, uint32_t n) {
  std::map<uint32_t, uint32_t> program;
  uint32_t at = 0;
  auto row = [&](uint32_t sensor_row, uint32_t action) {
    program[at++] = 0x3F000 + sensor_row;
    program[at++] = action + sensor_row;
    program[at++] = (row_wait << 16) + 0xF000 + sensor_row;
  };
  row(f, 0x4D000);
  row(f + 1, 0x4E000);
  for (uint32_t j = 0; j < n; ++j) row(f + 2 + j, j % 2 == 0 ? 0x45000 : 0x4A000);
  const uint32_t tail = f + 1 + n;
  row(tail, n % 2 == 0 ? 0x47000 : 0x4B000);
  row(tail, n % 2 == 0 ? 0x4B000 : 0x47000);
  return program;
}

// The delay a delay scan should choose: the middle (start + extra / 2) of
// the first of the longest runs of equal words among delays 0 to 30 (the
// scan's last word only ends the run before it), a run's extra being its
// words after the first; 0 when no two neighbours are equal.
inline uint32_t FirstLongestRunMiddle(const uint32_t (&scan)[32]) {
  uint32_t best_start = 0;
  uint32_t best_extra = 0;
  uint32_t start = 0;
  for (uint32_t d = 1; d <= 31; ++d) {
    const bool ends = d == 31 || scan[d] != scan[start];
    if (!ends) continue;
    const uint32_t extra = d - 1 - start;
    if (extra > best_extra) {
      best_extra = extra;
      best_start = start;
    }
    start = d;
  }
  return best_start + best_extra / 2;
}

}  // namespace lux_test
