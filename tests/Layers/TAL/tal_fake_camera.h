// A camera for the temperature-layer tests: camera registers in memory, the
// sensor layer's die temperature slots, and recorded microcontroller and
// scientific-camera commands.
#pragma once

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/TAL/TAL_Context.h"

namespace tal_test {

struct FakeTemperatureCamera {
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> registers;  // (unit, address)
  std::vector<std::pair<uint32_t, uint32_t>> register_writes;   // (address, value), unit 4
  GC_ERROR get_reg_result = GC_ERR_SUCCESS;
  // What register 0x56 holds after a measurement request (0x40000000).
  uint32_t interface_reading = 0;
  float die_raw = 0.0f;
  float die = 0.0f;
  std::map<uint32_t, uint32_t> status_words;                    // scientific status index
  std::vector<std::pair<uint32_t, uint32_t>> commands;          // (command, value)
  GC_ERROR command_result = GC_ERR_SUCCESS;
  uint32_t aux_flags = 0;
  GC_ERROR aux_result = GC_ERR_SUCCESS;

  DAL_Context* dal = nullptr;
  SAL_Context* sal = nullptr;
  TAL_Context tal{};

  explicit FakeTemperatureCamera(uint32_t model_id = 100, uint32_t sensor_type = 5,
                                 uint32_t interface_type = 1);
  ~FakeTemperatureCamera();
  FakeTemperatureCamera(const FakeTemperatureCamera&) = delete;
  FakeTemperatureCamera& operator=(const FakeTemperatureCamera&) = delete;
};

}  // namespace tal_test
