// The sensor-layer context of one camera: links to the sibling layers, the
// leading state, the camera definition record, the sensor handlers' working
// state, the 696-slot handler table and the camera-register functions.
//
// The context is part of the CAL context, which the open path allocates
// zero-filled; every member therefore starts as 0 or null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Layers/SAL/B/SAL_CameraDefinition.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "platform/timeout_timer.h"

struct DAL_Context;
struct MAL_Context;
struct FAL_Context;
struct CHF_Context;

inline constexpr uint32_t SAL_MAX_RESOLUTION_MODES = 8;
inline constexpr uint32_t SAL_REGION_COUNT = 16;
inline constexpr uint32_t SAL_REGIONS_IN_USE = 8;
inline constexpr uint32_t SAL_MULTISLOPE_KNEE_POINTS = 5;

// One readout resolution mode of a sensor, chosen by its binning factors.
struct SensorResolutionMode {
  uint16_t width_max;
  uint16_t width_min;
  uint16_t reserved0;  // set to 0 by callers, read by nothing
  uint16_t binning_horizontal;
  uint16_t height_max;
  uint16_t height_min;
  uint16_t reserved1;  // set to 0 by callers, read by nothing
  uint16_t binning_vertical;
  uint32_t reserved2;  // set to 0 by callers, read by nothing
};
static_assert(sizeof(SensorResolutionMode) == 20);

// One row of a binning and decimation mode table (sensor or camera logic).
// The one pattern of each kind serves the horizontal and vertical features.
struct BinDecEntry {
  uint8_t binning_vertical;
  uint8_t binning_horizontal;
  uint32_t binning_pattern;
  uint8_t decimation_vertical;
  uint8_t decimation_horizontal;
  uint32_t decimation_pattern;
};
static_assert(sizeof(BinDecEntry) == 16 && offsetof(BinDecEntry, decimation_vertical) == 8);

// One row of a sensor register initialisation table.
struct SAL_RegisterInitRow {
  uint32_t bit_depth_class;  // 0: 8 bits, 1: 10 bits, 2: other, 1001: every depth
  uint32_t mode_number;      // 1001: every mode
  uint32_t address;
  // Values for 64 or 48, 32 or 24, 16, 8, 4 and any other number of
  // sensor output channels.
  uint32_t values[6];
};
static_assert(sizeof(SAL_RegisterInitRow) == 36);

// One row of a banked sensor's bit-field initialisation table: a field of
// bit_count bits at bit_offset from bit 0 of register start in a bank,
// spanning consecutive registers least significant byte first.
struct SAL_BitFieldRow {
  uint32_t mode;  // sensor mode 0, 1 or 2; 1001: every mode
  uint32_t bank;  // 0..3
  uint32_t start;
  uint32_t bit_offset;
  uint32_t bit_count;
  uint32_t value;
};
static_assert(sizeof(SAL_BitFieldRow) == 24);

// One window of the multi-window handlers.
struct SAL_RegionRow {
  uint32_t height;
  uint32_t offset_y;
  uint8_t mode;  // 1 enabled, 0 disabled
};

// A heap block that handlers allocate for their own state.
struct SAL_SpecContext {
  void* ptr;
  uint32_t size;  // bytes
};

struct SAL_SpecContexts {
  SAL_SpecContext spec_context1;  // look-up table shadow copy
  SAL_SpecContext spec_context2;  // sensor-specific context
  SAL_SpecContext spec_context3;  // time-of-flight sensor context
  SAL_SpecContext spec_context4;  // line-period and bandwidth context
};

// Camera-register write and read of the common handlers (unit 4).
typedef int32_t (*SAL_WriteRegFn)(SAL_Context* ctx, uint32_t address, uint32_t value) __attribute__((warn_unused_result));
typedef int32_t (*SAL_ReadRegFn)(SAL_Context* ctx, uint32_t address, uint32_t* value) __attribute__((warn_unused_result));

struct SAL_Context {
  // Links, set by the CAL context initialisation before the table is built.
  DAL_Context* DAL_context;
  MAL_Context* MAL_context;
  FAL_Context* FAL_context;
  void* reserved_link;  // left null by the CAL context initialisation
  CHF_Context* CHF_context;
  TimeoutTimer* op_timer;  // the CAL operation timer

  // Leading state.
  uint32_t sensor_resolution_mode_count;  // 0 to 8
  SensorResolutionMode sensor_resolution_modes[SAL_MAX_RESOLUTION_MODES];
  uint32_t device_mode_id;

  SAL_CameraDefinition definition;

  // Working state of the sensor handlers.
  uint32_t multislope_exposure_limit[SAL_MULTISLOPE_KNEE_POINTS];
  uint32_t multislope_saturation_threshold[SAL_MULTISLOPE_KNEE_POINTS];
  uint8_t acquisition_running;
  uint8_t sensor_init_disabled;
  uint32_t fpga_test_pattern;
  uint32_t sensor_test_pattern;
  uint32_t sensor_exposure_line_pos;
  uint32_t sensor_mode_index;
  uint32_t fpga_bin_mode_index;
  float sensor_temperature_offset;
  uint8_t high_low_gain_calibration;
  const SAL_RegisterInitRow* sensor_register_init_table;
  uint32_t sensor_register_init_table_size;  // bytes
  const SAL_BitFieldRow* sensor_bit_field_table;
  uint32_t sensor_bit_field_table_size;  // rows
  const BinDecEntry* sensor_mode_table;
  uint32_t sensor_mode_count;
  const uint32_t* sensor_mode_params;
  const BinDecEntry* fpga_bin_mode_table;
  uint32_t fpga_bin_mode_count;
  uint32_t fpga_binning_vertical;
  uint32_t fpga_binning_horizontal;
  uint32_t fpga_binning_vertical_pattern;
  uint32_t fpga_binning_horizontal_pattern;
  uint32_t fpga_binning_vertical_mode;
  uint32_t fpga_binning_horizontal_mode;
  uint32_t fpga_decimation_vertical;
  uint32_t fpga_decimation_horizontal;
  uint32_t fpga_decimation_vertical_pattern;
  uint32_t fpga_decimation_horizontal_pattern;
  const void* power_stage_table;
  uint32_t power_stage_table_size;  // bytes
  uint32_t sensor_register_addr_min;
  uint32_t sensor_register_addr_max;
  uint32_t sensor_register_value_min;
  uint32_t sensor_register_value_max;
  uint32_t sensor_register_value_bits;
  float analog_gain_base;
  uint32_t user_id_memory_address;
  uint32_t version_memory_address;
  float lux_analog_gain_step;
  float analog_gain_db;
  uint32_t fpga_features;
  uint32_t absolute_offset_x;
  uint32_t absolute_offset_y;
  uint8_t tolerate_frame_buffer_init_failure;
  uint8_t row_correction_enabled;
  uint8_t column_correction_enabled;
  float zone_exposure_time[2];
  uint32_t slvs_ec_line_length;
  uint32_t sensor_interface_variant;
  uint32_t keep_register_hold;
  SAL_RegionRow regions[SAL_REGION_COUNT];
  uint32_t sensor_operating_mode;
  // A sensor mode change failed after the sensor was reprogrammed: the next
  // change trains the link after its steps even when the mode stays.
  uint8_t link_training_due;
  // The height an alignment frame borrowed and could not give back (0: none).
  uint32_t align_height_owed;
  // The link's enable bit a standby bracket could not give back (register
  // 65 on the X4G3 board): the next bracket gives the link back on.
  uint8_t link_enable_owed;
  // The exposure last asked for, where a model keeps the exposure it
  // achieved (0: none): a change of the line timing rounds this again
  // rather than the exposure rounded to the timing before.
  float exposure_request_us;
  float exposure_request_gave_us;  // the exposure it gave
  // The line period last asked for, where a model rounds it to the units of
  // a mode (0: none): a mode change rounds this again rather than the
  // rounded period of the mode before.
  float line_period_request_us;
  float line_period_request_gave_us;  // the period it gave
  SAL_SpecContexts spec_contexts;

  SAL_Handlers handlers;

  // Set by the common fill; not part of the table.
  SAL_WriteRegFn WriteReg;
  SAL_ReadRegFn ReadReg;
};

static_assert(std::is_standard_layout_v<SAL_Context>);
static_assert(offsetof(SAL_Context, DAL_context) == 0);
static_assert(offsetof(SAL_Context, definition) < offsetof(SAL_Context, multislope_exposure_limit));
static_assert(offsetof(SAL_Context, spec_contexts) < offsetof(SAL_Context, handlers));
static_assert(offsetof(SAL_Context, handlers) < offsetof(SAL_Context, WriteReg));

// Makes a freshly allocated context ready for the fills: everything zero
// and the mode byte of all 16 region rows cleared. A null context is ignored.
void SAL_ClearContext(SAL_Context* ctx);
