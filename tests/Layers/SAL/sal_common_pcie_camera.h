// The PCIe camera of the common-handler tests on the kit's driver model: its
// attributes, the sensor window the tests give it and the CAL harness setup
// that opens it.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/support/fake_hw/cal_harness.h"

namespace sal_common_pcie {

// Model 700 (not a simulated model), sensor type 30, digital-lines type 3,
// interface type 1 (a 64-bit data path, width aligned to 8 pixels).
inline constexpr DAL_CameraAttributes kAttributes = {700, 30, 3, 1, 0, 0};

// The driver model's register unit.
inline constexpr uint32_t kBoardUnit = 0;

// An available feature range from 0 to max.
inline void SetRange(SAL_FeatureRangeU32& f, uint32_t value, uint32_t max, uint32_t inc) {
  f.value = value;
  f.min = 0;
  f.max = max;
  f.inc = inc;
  f.available = 1;
}

// A 2048 x 1024 sensor showing a 1000 x 100 region at the origin, in steps
// of 8 pixels across and offset_y_inc rows down.
inline void SetSensorWindow(SAL_CameraDefinition& d, uint32_t offset_y_inc) {
  SetRange(d.SensorWidth, 2048, 2048, 1);
  SetRange(d.SensorHeight, 1024, 1024, 1);
  d.SensorWidth.min = d.SensorHeight.min = 1;
  SetRange(d.WidthMax, 2048, 2048, 1);
  SetRange(d.HeightMax, 1024, 1024, 1);
  SetRange(d.Width, 1000, 2048, 8);
  SetRange(d.Height, 100, 1024, 1);
  SetRange(d.OffsetX, 0, 1048, 8);
  SetRange(d.OffsetY, 0, 924, offset_y_inc);
}

// The harness setup of the camera opened on the driver node fd: the sensor
// layer from fill_sal, the PCIe device access, the default temperature
// layer, the common camera features once the checks passed (with_features),
// and the device released at the close.
inline fakehw::CalSetup PcieCalSetup(int fd, void (*fill_sal)(SAL_Context*),
                                     bool with_features = true) {
  fakehw::CalSetup setup;
  setup.attributes = kAttributes;
  setup.fill_sal = fill_sal;
  setup.fill_dal = DAL_PCIe_Fill_Handlers;
  setup.fill_tal = TAL_Default_Fill_Handlers;
  setup.driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  setup.device_record_size = sizeof(DAL_PCIe_Device);
  if (with_features) {
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      CHF_Common_Fill_Handlers(&cal->CHF_ctx);
      return GC_ERR_SUCCESS;
    };
  }
  setup.at_release = [](CAL_Context* cal, bool) { PCIe_ReleaseDevice(&cal->DAL_ctx); };
  return setup;
}

}  // namespace sal_common_pcie
