// A camera for the cross-layer feature tests: a device-access context whose
// register, data and transport operations are recorded in memory, a sensor
// context with the sensor-layer operations CHF calls, and a CAL stand-in
// that links them and answers bridge reads and writes of a few features.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "Layers/CHF/CHF_Context.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"

namespace chf_test {

struct BridgeCall {
  bool write;
  uint32_t address;
  uint32_t bits;  // the 4 bytes written or answered
};

struct DataTransfer {
  uint32_t unit;
  uint32_t address;
  std::vector<uint8_t> bytes;
};

struct FakeCamera {
  // Device access.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> registers;  // (unit, address) -> value
  std::vector<DataTransfer> writes;
  std::vector<DataTransfer> reads;
  std::vector<uint8_t> i2c_read_data;  // what ReadData answers
  GC_ERROR write_data_result = GC_ERR_SUCCESS;
  GC_ERROR read_data_result = GC_ERR_SUCCESS;
  GC_ERROR transport_result = GC_ERR_SUCCESS;
  std::vector<int32_t> transport_targets;

  // Sensor layer.
  std::map<uint32_t, uint32_t> sensor_registers;
  std::vector<float> line_periods_set;
  std::vector<float> bandwidth_limits_set;
  GC_ERROR line_period_result = GC_ERR_SUCCESS;
  GC_ERROR sensor_register_read_result = GC_ERR_SUCCESS;  // what a register read answers
  GC_ERROR geometry_read_result = GC_ERR_SUCCESS;         // offsets, binning, decimation
  uint32_t offset_x = 0, offset_y = 0, binning_h = 1, binning_v = 1, decimation_h = 1,
           decimation_v = 1;

  // Bridge.
  std::vector<BridgeCall> bridge_calls;
  GC_ERROR bridge_result = GC_ERR_SUCCESS;

  DAL_Context* dal = nullptr;
  SAL_Context* sal = nullptr;
  CHF_Context chf{};
  bool link_cal = true;  // false: the CAL context answers no sensor context

  FakeCamera();
  ~FakeCamera();
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  SAL_CameraDefinition& def() { return sal->definition; }
  void SetTypes(uint32_t sensor_type, uint32_t interface_type, uint32_t model_id = 100,
                uint32_t controller_type = 0) {
    dal->attributes.sensor_type = sensor_type;
    dal->attributes.interface_type = interface_type;
    dal->attributes.model_id = model_id;
    dal->attributes.controller_type = controller_type;
  }
  // A 1000 x 1000 Mono8 window (1,000,000 bytes per frame) with line periods
  // from 10 to 100 microseconds.
  void SetLinePeriodTiming() {
    def().Width.value = 1000;
    def().Height.value = 1000;
    def().PixelFormat.value = SAL_PFNC_Mono8;
    def().SensorLinePeriod.min = 10.0f;
    def().SensorLinePeriod.max = 100.0f;
    def().SensorLinePeriod.value = 20.0f;
  }
};

FakeCamera* Of(DAL_Context* dal);
FakeCamera* Of(SAL_Context* sal);

}  // namespace chf_test
