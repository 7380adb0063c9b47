// Layout of the sensor-layer context and its preparation after allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Layers/SAL/B/SAL_Context.h"

// Pins the memory layout of SAL_Context and checks that SAL_ClearContext zeroes it completely. The
// first test gathers member offsets into one list and requires them to rise strictly, then fixes a
// few array sizes and the spot where the handler table ends. The second fills raw storage with a
// non-zero pattern, clears it through a SAL_Context pointer and reads it back both as bytes and as
// typed members. Moving a listed member past a neighbour therefore fails here even though the code
// still compiles.
TEST(SalContext, MemberOrder) {
  // Offsets in the order the context fixes them.
  const size_t order[] = {
      offsetof(SAL_Context, DAL_context),
      offsetof(SAL_Context, MAL_context),
      offsetof(SAL_Context, FAL_context),
      offsetof(SAL_Context, reserved_link),
      offsetof(SAL_Context, CHF_context),
      offsetof(SAL_Context, op_timer),
      offsetof(SAL_Context, sensor_resolution_mode_count),
      offsetof(SAL_Context, sensor_resolution_modes),
      offsetof(SAL_Context, device_mode_id),
      offsetof(SAL_Context, definition),
      offsetof(SAL_Context, multislope_exposure_limit),
      offsetof(SAL_Context, multislope_saturation_threshold),
      offsetof(SAL_Context, acquisition_running),
      offsetof(SAL_Context, sensor_init_disabled),
      offsetof(SAL_Context, fpga_test_pattern),
      offsetof(SAL_Context, sensor_test_pattern),
      offsetof(SAL_Context, sensor_exposure_line_pos),
      offsetof(SAL_Context, sensor_mode_index),
      offsetof(SAL_Context, fpga_bin_mode_index),
      offsetof(SAL_Context, sensor_temperature_offset),
      offsetof(SAL_Context, high_low_gain_calibration),
      offsetof(SAL_Context, sensor_register_init_table),
      offsetof(SAL_Context, sensor_register_init_table_size),
      offsetof(SAL_Context, sensor_mode_table),
      offsetof(SAL_Context, sensor_mode_count),
      offsetof(SAL_Context, sensor_mode_params),
      offsetof(SAL_Context, fpga_bin_mode_table),
      offsetof(SAL_Context, fpga_bin_mode_count),
      offsetof(SAL_Context, fpga_binning_vertical),
      offsetof(SAL_Context, fpga_decimation_horizontal_pattern),
      offsetof(SAL_Context, power_stage_table),
      offsetof(SAL_Context, sensor_register_value_bits),
      offsetof(SAL_Context, analog_gain_base),
      offsetof(SAL_Context, user_id_memory_address),
      offsetof(SAL_Context, version_memory_address),
      offsetof(SAL_Context, fpga_features),
      offsetof(SAL_Context, absolute_offset_y),
      offsetof(SAL_Context, tolerate_frame_buffer_init_failure),
      offsetof(SAL_Context, zone_exposure_time),
      offsetof(SAL_Context, slvs_ec_line_length),
      offsetof(SAL_Context, keep_register_hold),
      offsetof(SAL_Context, regions),
      offsetof(SAL_Context, sensor_operating_mode),
      offsetof(SAL_Context, spec_contexts),
      offsetof(SAL_Context, handlers),
      offsetof(SAL_Context, WriteReg),
      offsetof(SAL_Context, ReadReg),
  };
  EXPECT_EQ(order[0], 0u);
  // Only relative order is checked, so a member may grow or gain padding as long as its neighbours
  // keep their sequence. The index in the message is the position in the list above.
  for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) {
    EXPECT_LT(order[i - 1], order[i]) << "member " << i;
  }
  EXPECT_EQ(sizeof(SAL_Context::regions) / sizeof(SAL_RegionRow), 16u);
  EXPECT_EQ(sizeof(SAL_Context::sensor_resolution_modes) / sizeof(SensorResolutionMode), 8u);
  EXPECT_EQ(sizeof(SAL_Context::multislope_exposure_limit), 5 * sizeof(uint32_t));
  // The handler table must hold exactly 696 function pointers, with WriteReg directly behind it;
  // one extra slot would shift WriteReg by one pointer.
  EXPECT_EQ(offsetof(SAL_Context, WriteReg),
            offsetof(SAL_Context, handlers) + 696 * sizeof(void (*)()));
}

TEST(SalContext, ClearLeavesEveryByteZero) {
  auto storage = std::make_unique<unsigned char[]>(sizeof(SAL_Context));
  // make_unique already zeroes the array, so without this fill the check would pass even if the
  // clear did nothing.
  std::memset(storage.get(), 0xA5, sizeof(SAL_Context));
  SAL_Context* ctx = reinterpret_cast<SAL_Context*>(storage.get());
  SAL_ClearContext(ctx);
  // Reading the storage rather than the members covers padding bytes too. ASSERT stops at the
  // first non-zero byte instead of reporting thousands.
  for (size_t i = 0; i < sizeof(SAL_Context); ++i) {
    ASSERT_EQ(storage[i], 0) << "byte " << i;
  }
  EXPECT_EQ(ctx->definition.Width.available, 0);
  EXPECT_EQ(ctx->definition.PixelFormat.list, nullptr);
  // Index 15 is the last of the 16 region rows.
  EXPECT_EQ(ctx->regions[15].mode, 0);
  EXPECT_FALSE(SAL_IsHandlerSlotSet(&ctx->handlers, SAL_SLOT_GetWidth));
  SAL_ClearContext(nullptr);  // ignored
}
