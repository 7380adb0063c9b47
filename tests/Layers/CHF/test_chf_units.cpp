// Device units and unit registers, and the transport data target.
#include <gtest/gtest.h>

#include <string>

#include "Layers/CHF/CHF_USB.h"
#include "Layers/CHF/CHF_ZL377.h"
#include "Layers/CHF/CHF_units_access.h"
#include "chf_fake_camera.h"
#include "platform/kv_log.h"
#include "tests/support/log_capture.h"

namespace {

using chf_test::FakeCamera;

// Fixture for access through the three-step protocol: select a unit, select a register, then read
// or write the value. Both selectors live in cam_.chf and stay set between calls, so a test may
// select once and then repeat the plain register call.
class ChfUnitsTest : public ::testing::Test {
 protected:
  // Returns the result of the register write alone. A selector that is refused shows up as a
  // failed expectation, so the error codes the tests compare come from the access step.
  GC_ERROR Write(uint32_t unit, uint32_t reg, uint32_t value) {
    EXPECT_EQ(CHF_SetDeviceUnitSelector(&cam_.chf, unit), GC_ERR_SUCCESS);
    EXPECT_EQ(CHF_SetDeviceUnitRegisterSelector(&cam_.chf, reg), GC_ERR_SUCCESS);
    return CHF_SetDeviceUnitRegister(&cam_.chf, value);
  }
  GC_ERROR Read(uint32_t unit, uint32_t reg, uint32_t* value) {
    EXPECT_EQ(CHF_SetDeviceUnitSelector(&cam_.chf, unit), GC_ERR_SUCCESS);
    EXPECT_EQ(CHF_SetDeviceUnitRegisterSelector(&cam_.chf, reg), GC_ERR_SUCCESS);
    return CHF_GetDeviceUnitRegister(&cam_.chf, value);
  }
  uint32_t ReadOk(uint32_t unit, uint32_t reg) {
    // The preset makes a read that answers success without writing its output fail the caller's
    // comparison, because 0xDEAD would come back.
    uint32_t v = 0xDEADu;
    EXPECT_EQ(Read(unit, reg, &v), GC_ERR_SUCCESS) << unit << "/" << reg;
    return v;
  }
  FakeCamera cam_;
};

TEST_F(ChfUnitsTest, OnlyTheUnitsOfThisSetCanBeSelected) {
  for (uint32_t unit = 0; unit < 16; ++unit) {
    const bool known = unit == 0 || unit == 1 || unit == 2 || unit == 3 || unit == 5 ||
                       unit == 6 || unit == 8 || unit == 11;
    // 99 lies outside the loop's 0 to 15, so a refused unit must leave exactly this value behind,
    // while an accepted one must replace it.
    cam_.chf.unit_selector = 99;
    EXPECT_EQ(CHF_SetDeviceUnitSelector(&cam_.chf, unit),
              known ? GC_ERR_SUCCESS : GC_ERR_INVALID_VALUE)
        << unit;
    EXPECT_EQ(cam_.chf.unit_selector, known ? unit : 99u) << unit;
  }
  uint32_t v = 0;
  // The loop ends on unit 15, which is refused, so the preset 99 is still stored. The getter hands
  // it out as it stands, without checking that it names a selectable unit.
  EXPECT_EQ(CHF_GetDeviceUnitSelector(&cam_.chf, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 99u);
}

TEST_F(ChfUnitsTest, SelectorRanges) {
  // Both outputs start at 1, so the 0 of the first minimum has to be written by the call. The
  // order of the calls below keeps every expected answer different from the value left by the call
  // before.
  uint32_t u = 1;
  int32_t i = 1;
  EXPECT_EQ(CHF_GetDeviceUnitRegisterSelector_Min(&cam_.chf, &u), GC_ERR_SUCCESS);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(CHF_GetDeviceUnitRegisterSelector_Max(&cam_.chf, &u), GC_ERR_SUCCESS);
  EXPECT_EQ(u, 0x0FFFFFFFu);
  EXPECT_EQ(CHF_GetDeviceUnitRegisterSelector_Inc(&cam_.chf, &u), GC_ERR_SUCCESS);
  EXPECT_EQ(u, 1u);
  // The register value is 32 bits wide but the limit is signed: -1 is the pattern 0xFFFFFFFF, the
  // largest unsigned value. Compared as signed numbers, the maximum would be below the minimum of
  // 0.
  EXPECT_EQ(CHF_GetDeviceUnitRegister_Max(&cam_.chf, &i), GC_ERR_SUCCESS);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(CHF_GetDeviceUnitRegister_Min(&cam_.chf, &i), GC_ERR_SUCCESS);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(CHF_GetDeviceUnitRegister_Inc(&cam_.chf, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(ChfUnitsTest, RegisterSpacesAreWrittenAndReadBack) {
  struct Row {
    uint32_t unit;
    uint32_t dal_unit;  // 0: the sensor's registers
  };
  for (const Row& r : {Row{0, 0}, Row{1, DAL_UNIT_CAMERA_REG}, Row{6, DAL_UNIT_CPU}}) {
    // Adding the unit number gives each space its own value: 0x1234, 0x1235 and 0x123A. A read
    // served from another unit's space would therefore not match.
    ASSERT_EQ(Write(r.unit, 0x40, 0x1234 + r.unit), GC_ERR_SUCCESS);
    if (r.unit == 0) {
      EXPECT_EQ(cam_.sensor_registers[0x40], 0x1234u);
    } else {
      // The fake keys these registers by unit and address together. The extra parentheses stop the
      // preprocessor from splitting the macro argument at the comma inside the braces.
      EXPECT_EQ((cam_.registers[{r.dal_unit, 0x40}]), 0x1234u + r.unit);
    }
    EXPECT_EQ(ReadOk(r.unit, 0x40), 0x1234u + r.unit);
  }
}

TEST_F(ChfUnitsTest, FeatureUnitGoesThroughTheBridge) {
  cam_.def().Width.value = 1920;
  // For unit 5 the register selector carries a feature address, so this reads the Width feature of
  // the sensor definition. It also becomes the first entry in bridge_calls, which is why the write
  // below is checked at index 1.
  EXPECT_EQ(ReadOk(5, CHF_FID_Width), 1920u);
  ASSERT_EQ(Write(5, 0x200300, 2), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.bridge_calls.size(), 2u);
  EXPECT_TRUE(cam_.bridge_calls[1].write);
  EXPECT_EQ(cam_.bridge_calls[1].address, 0x200300u);
  // The bridge's own error has to come back unchanged through the register write.
  cam_.bridge_result = GC_ERR_INVALID_ADDRESS;
  EXPECT_EQ(Write(5, 0x999, 2), GC_ERR_INVALID_ADDRESS);
}

TEST_F(ChfUnitsTest, SwitchUnitStoresFlagsAndValues) {
  // One register sets three flags in two contexts, the sensor layer's and the device-access
  // layer's. The value counts as a switch: 5 is stored as 1, and the read gives 1.
  ASSERT_EQ(Write(2, 4097, 5), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.sal->sensor_init_disabled, 1);
  EXPECT_EQ(cam_.dal->stream_reset_disabled, 1);
  EXPECT_EQ(cam_.dal->sensor_init_disabled, 1);  // the USB back ends write nothing
  EXPECT_EQ(ReadOk(2, 4097), 1u);

  // The field is set directly because this register is checked from the reading side: it reports
  // what the sensor layer holds.
  cam_.sal->sensor_exposure_line_pos = 321;
  EXPECT_EQ(ReadOk(2, 4098), 321u);

  // Temperature offset in tenths of a degree; negative offsets round-trip.
  ASSERT_EQ(Write(2, 4112, static_cast<uint32_t>(-25)), GC_ERR_SUCCESS);
  // -25 travels as 0xFFFFFFE7. It has to be taken as signed before the division by ten, giving
  // -2.5; the read multiplies back and returns the same bit pattern.
  EXPECT_FLOAT_EQ(cam_.sal->sensor_temperature_offset, -2.5f);
  EXPECT_EQ(ReadOk(2, 4112), static_cast<uint32_t>(-25));

  ASSERT_EQ(Write(2, 4114, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.dal->frame_hook, 1);
  uint32_t v = 0;
  EXPECT_EQ(Read(2, 4114, &v), GC_ERR_INVALID_PARAMETER);  // write only

  ASSERT_EQ(Write(2, 4115, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadOk(2, 4115), 1u);
  for (uint32_t reg : {4118u, 4119u, 4120u}) {
    // Three times the register number, for example 12354 for 4118, differs for each register and
    // from the number itself, so a read served from the wrong field fails.
    ASSERT_EQ(Write(2, reg, reg * 3), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadOk(2, reg), reg * 3);
  }
  EXPECT_EQ(Write(2, 4099, 1), GC_ERR_INVALID_PARAMETER);
}

TEST_F(ChfUnitsTest, SwitchUnitSetsTheRegisterCacheMode) {
  // Not initialised: the cache refuses.
  EXPECT_EQ(Write(2, 4116, SRVC_MODE_ACTIVE), GC_ERR_ERROR);
  // The test initialises the device-access layer's own cache, the one registers 4116 and 4117 work
  // on. The 64 given here is the size that 4117 reports below.
  ASSERT_EQ(SRVC_Initialize(&cam_.dal->sensor_regs_cache, 64), GC_ERR_SUCCESS);
  ASSERT_EQ(Write(2, 4116, SRVC_MODE_ACTIVE), GC_ERR_SUCCESS);
  EXPECT_EQ(ReadOk(2, 4116), SRVC_MODE_ACTIVE);
  EXPECT_EQ(ReadOk(2, 4117), 64u);
  SRVC_DeInitialize(&cam_.dal->sensor_regs_cache);
}

TEST_F(ChfUnitsTest, StreamingUnitIsWriteOnly) {
  // The writes go in through cam_.chf, and the results are looked up here in the device-access
  // context, since reading this unit does not return what was written.
  const DAL_Context& s = *cam_.dal;
  ASSERT_EQ(Write(3, 4103, 4096000), GC_ERR_SUCCESS);
  // Register 4103 feeds two fields, and both must hold the same size after a single write.
  EXPECT_EQ(s.payload_size, 4096000u);
  EXPECT_EQ(s.usb_image_size, 4096000u);
  ASSERT_EQ(Write(3, 4101, 7), GC_ERR_SUCCESS);
  EXPECT_EQ(s.ignore_marker_magic, 1);
  // 4108 and 4109 add bits to the low and high half of one 64-bit value. 0x1 and then 0x4 give 0x5
  // in the low half, and 0x2 lands in the high half; a write that replaced the half would leave
  // 0x4.
  ASSERT_EQ(Write(3, 4108, 0x1), GC_ERR_SUCCESS);
  ASSERT_EQ(Write(3, 4108, 0x4), GC_ERR_SUCCESS);
  ASSERT_EQ(Write(3, 4109, 0x2), GC_ERR_SUCCESS);
  EXPECT_EQ(s.required_payload_size, 0x0000000200000005ull);
  // Each selector reaches its own device-access member.
  const struct {
    uint32_t reg;
    const uint32_t DAL_Context::*member;
  } kWords[] = {
      {4102, &DAL_Context::configured_transfer_size}, {4104, &DAL_Context::leader_size},
      {4105, &DAL_Context::maximum_leader_size},      {4106, &DAL_Context::payload_ftransfer1_size},
      {4107, &DAL_Context::payload_ftransfer2_size},  {4110, &DAL_Context::payload_transfer_size},
      {4111, &DAL_Context::payload_transfer_count},   {4112, &DAL_Context::trailer_size},
      {4113, &DAL_Context::maximum_trailer_size},
  };
  for (const auto& w : kWords) {
    // The value follows from the register number, for example 4119 for 4102, so a write that
    // reached a neighbouring member would leave this one with the wrong value.
    ASSERT_EQ(Write(3, w.reg, w.reg + 17), GC_ERR_SUCCESS) << w.reg;
    EXPECT_EQ(s.*(w.member), w.reg + 17) << w.reg;
  }
  const struct {
    uint32_t reg;
    const uint8_t DAL_Context::*member;
  } kFlags[] = {
      {4096, &DAL_Context::open_flag},          {4097, &DAL_Context::custom_leader_size},
      {4098, &DAL_Context::custom_payload_size}, {4099, &DAL_Context::custom_trailer_size},
      {4100, &DAL_Context::keep_camera_transfer_size},
  };
  for (const auto& f : kFlags) {
    // 0x100 has an empty low byte. Storing it straight into the 8-bit flag would give 0, so the
    // value has to be tested against zero before it is narrowed.
    ASSERT_EQ(Write(3, f.reg, 0x100), GC_ERR_SUCCESS) << f.reg;  // any non-zero value sets it
    EXPECT_EQ(s.*(f.member), 1) << f.reg;
  }
  EXPECT_EQ(Write(3, 4114, 1), GC_ERR_INVALID_PARAMETER);

}

// Reading the write-only unit answers success (service tools read every
// unit) with 0: neither the value written nor the caller's own last value.
TEST_F(ChfUnitsTest, StreamingUnitReadsAsZero) {
  ASSERT_EQ(Write(3, 4103, 4096000), GC_ERR_SUCCESS);
  ASSERT_EQ(Write(3, 4112, 77), GC_ERR_SUCCESS);
  // 4114 is included although writing it is refused: a read of this unit does not depend on
  // whether the register exists.
  for (const uint32_t reg : {4096u, 4103u, 4112u, 4114u}) {
    uint32_t v = 0xABCD;
    EXPECT_EQ(Read(3, reg, &v), GC_ERR_SUCCESS) << reg;
    EXPECT_EQ(v, 0u) << reg;
  }
}

TEST_F(ChfUnitsTest, TimingUnit) {
  // The rate is carried in thousandths, so 25000 becomes 25.0 frames a second and reads back as
  // 25000. Register 4100 below can be read but not written.
  ASSERT_EQ(Write(8, 4101, 25000), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(cam_.def().MaxTheoreticalFrameRate.value, 25.0f);
  EXPECT_EQ(ReadOk(8, 4101), 25000u);
  EXPECT_EQ(Write(8, 4100, 1), GC_ERR_INVALID_PARAMETER);

  cam_.SetLinePeriodTiming();  // 20 us: 50 frames of 1,000,000 bytes a second
  // 50 frames of 1,000,000 bytes make 50,000,000 bytes a second: 4096 gives that in millions, 50,
  // and 4097 in thousands, 50000.
  EXPECT_EQ(ReadOk(8, 4096), 50u);
  EXPECT_EQ(ReadOk(8, 4097), 50000u);
  EXPECT_EQ(ReadOk(8, 4100), 20000u);
  cam_.def().LinesPerFrame.value = 1234;
  EXPECT_EQ(ReadOk(8, 4098), 1234u);
  cam_.def().PreciseFOT.value = -1.5f;  // negative values read as two's complement
  // -1.5 times 1000 is -1500, read as 0xFFFFFA24. The scaled value must become a signed integer
  // first, since converting a negative float straight to unsigned is undefined.
  EXPECT_EQ(ReadOk(8, 4099), static_cast<uint32_t>(-1500));
  cam_.def().ImageSizeBytes.value = 2500000.0f;
  EXPECT_EQ(ReadOk(8, 4102), 2500u);

  // The precise frame rate and its calculated times.
  SAL_CameraDefinition& d = cam_.def();
  d.ImageSizeBytes.value = 1000.0f;
  d.Height.value = 100;
  d.MaxTheoreticalFrameRate.value = 1000.0f;
  d.PreciseLinePeriod.value = 10.0f;  // 1 ms read-out
  // The magnitude counts in the frame time. With the sign kept, 1.0 - 0.25 would lose against the
  // 1.0 ms read-out and the rate would come out as 1000 instead of 800 frames a second.
  d.PreciseFOT.value = -250.0f;
  d.ExposureTime.value = 1000.0f;     // frame time max(1.0, 0.25 + 1.0) ms
  d.LinesPerFrame.value = 0;
  // The frame time of 1.25 ms gives 800 frames a second, reported in thousandths as 800000. The
  // same time appears in 4114 as 1250 microseconds, and the 10 us line period in 4113 as 10000.
  EXPECT_EQ(ReadOk(8, 4112), 800000u);
  EXPECT_EQ(ReadOk(8, 4113), 10000u);
  EXPECT_EQ(ReadOk(8, 4114), 1250u);
  EXPECT_EQ(ReadOk(8, 4115), 1000u);
  uint32_t v = 0;
  EXPECT_EQ(Read(8, 4103, &v), GC_ERR_INVALID_PARAMETER);
}

// ---- the camera I2C window ----

class ChfI2CTest : public ChfUnitsTest {
 protected:
  // Fills the setup registers 0 to 3 and leaves data register 4 selected, which Byte and the plain
  // reads rely on. A failed ASSERT here leaves only this helper, not the test that called it.
  void Configure(uint32_t length) {
    ASSERT_EQ(Write(11, 0, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(11, 1, 0x36), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(11, 2, 0x3000), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(11, 3, length), GC_ERR_SUCCESS);
    ASSERT_EQ(CHF_SetDeviceUnitRegisterSelector(&cam_.chf, 4), GC_ERR_SUCCESS);
  }
  // Writes to whatever register is selected, so it is a data byte only after Configure and as long
  // as no other register has been chosen since.
  GC_ERROR Byte(uint32_t v) { return CHF_SetDeviceUnitRegister(&cam_.chf, v); }
  const CHF_I2CWindow& Window() { return cam_.chf.device_unit_state.i2c; }
};

TEST_F(ChfI2CTest, TheLastByteSendsTheTransfer) {
  // With a length of 3, the first two bytes only fill the buffer and move byte_index. The third
  // completes the transfer, sends the buffer in one write and sets the index back to 0.
  Configure(3);
  EXPECT_EQ(Byte(0x1AA), GC_ERR_SUCCESS);  // low 8 bits only
  EXPECT_EQ(Byte(0xBB), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam_.writes.empty());
  EXPECT_EQ(Byte(0xCC), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.writes.size(), 1u);
  EXPECT_EQ(cam_.writes[0].unit, DAL_UNIT_I2C_PREPARED);
  EXPECT_EQ(cam_.writes[0].address, 0u);
  EXPECT_EQ(cam_.writes[0].bytes, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(Window().byte_index, 0u);
  // A fourth byte starts a new transfer.
  EXPECT_EQ(Byte(0xDD), GC_ERR_SUCCESS);
  EXPECT_EQ(cam_.writes.size(), 1u);
  EXPECT_EQ(Window().byte_index, 1u);
  EXPECT_EQ(Window().buffer[0], 0xDD);
}

TEST_F(ChfI2CTest, LengthAboveTheBufferIsRefused) {
  Configure(3);
  // 256 is the largest length accepted. The refused 257 must leave the earlier 3 in place, so that
  // a later byte still completes the transfer that was set up.
  EXPECT_EQ(Write(11, 3, 257), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Window().length, 3u);
  EXPECT_EQ(Write(11, 3, 256), GC_ERR_SUCCESS);
}

TEST_F(ChfI2CTest, DataNeedsADeviceAndALength) {
  // The setup is built up in steps so that one requirement is missing at a time. The data register
  // is refused for writing and for reading, and register 0 can be written but not read.
  ASSERT_EQ(Write(11, 3, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(Write(11, 4, 1), GC_ERR_INVALID_PARAMETER);  // no device address
  ASSERT_EQ(Write(11, 1, 0x36), GC_ERR_SUCCESS);
  ASSERT_EQ(Write(11, 3, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(Write(11, 4, 1), GC_ERR_INVALID_PARAMETER);  // no length
  uint32_t v = 0;
  EXPECT_EQ(Read(11, 4, &v), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Write(11, 5, 1), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Read(11, 0, &v), GC_ERR_INVALID_PARAMETER);
}

TEST_F(ChfI2CTest, AFailedWriteNeverLetsTheIndexRunPastTheBuffer) {
  Configure(256);
  cam_.write_data_result = GC_ERR_IO;
  // The first 255 bytes stay in the buffer and so succeed although the fake is set to fail. The
  // 256th starts the transfer and brings back its error.
  for (uint32_t i = 0; i < 255; ++i) ASSERT_EQ(Byte(i), GC_ERR_SUCCESS);
  EXPECT_EQ(Byte(255), GC_ERR_IO);
  EXPECT_EQ(Window().byte_index, 256u);  // the failed transfer is kept
  ASSERT_EQ(cam_.writes.size(), 1u);

  // Further bytes start a new transfer inside the buffer.
  cam_.write_data_result = GC_ERR_SUCCESS;
  // The index stands at 256, one past the last element. It has to return to 0 before the byte is
  // stored, or the store would land behind the buffer.
  EXPECT_EQ(Byte(0x42), GC_ERR_SUCCESS);
  EXPECT_EQ(Window().byte_index, 1u);
  EXPECT_EQ(Window().buffer[0], 0x42);

  // A read after a failed write fetches a fresh transfer.
  cam_.write_data_result = GC_ERR_IO;
  // Starts at 1 because 0x42 already fills position 0; 255 more bytes bring the index to 256
  // again. The results are not checked here, as the last one fails by design.
  for (uint32_t i = 1; i < 256; ++i) Byte(i);
  ASSERT_EQ(Window().byte_index, 256u);
  cam_.i2c_read_data.assign(256, 0x5A);
  EXPECT_EQ(ReadOk(11, 4), 0x5Au);
  EXPECT_EQ(cam_.reads.size(), 1u);
  EXPECT_EQ(Window().byte_index, 1u);
}

TEST_F(ChfI2CTest, ReadsFetchOnceAndHandOutByteByByte) {
  Configure(3);
  cam_.i2c_read_data = {0x11, 0x22, 0x33};
  uint32_t v = 0;
  // The first read fetches three bytes in one transfer and the next two come from the buffer. The
  // fourth finds the transfer used up and fetches again, which returns 0x11.
  for (uint32_t expected : {0x11u, 0x22u, 0x33u, 0x11u}) {
    ASSERT_EQ(CHF_GetDeviceUnitRegister(&cam_.chf, &v), GC_ERR_SUCCESS);
    EXPECT_EQ(v, expected);
  }
  EXPECT_EQ(cam_.reads.size(), 2u);  // the fourth byte began a new transfer
  EXPECT_EQ(cam_.reads[0].unit, DAL_UNIT_I2C_PREPARED);

  // The fourth read left the index at 1. That the next read goes to the device and returns its
  // error shows that setting the window up again discards the bytes still buffered.
  Configure(2);
  cam_.read_data_result = GC_ERR_IO;
  EXPECT_EQ(CHF_GetDeviceUnitRegister(&cam_.chf, &v), GC_ERR_IO);
  // Unlike a failed write, which leaves the index at the end, a failed fetch leaves it at 0, so no
  // stale byte is handed out and the next read fetches again.
  EXPECT_EQ(Window().byte_index, 0u);
}

// ---- calibration-data registers and the transport data target ----

TEST_F(ChfUnitsTest, NamedTypedAndEnumeratedRegistersAreNotInThisSet) {
  char text[16] = {};
  uint32_t v = 0;
  // Arguments are checked before the call answers that it is not implemented: a null name, a null
  // output and type 0 give an invalid parameter, while usable arguments give not implemented.
  EXPECT_EQ(CHF_SetDeviceUnitRegisterSelectorName(&cam_.chf, "gain", 5), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(CHF_SetDeviceUnitRegisterSelectorName(&cam_.chf, nullptr, 0),
            GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CHF_GetDeviceUnitRegisterSelectorName(&cam_.chf, text, sizeof text),
            GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(CHF_GetDeviceUnitRegisterType(&cam_.chf, &v), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(CHF_GetDeviceUnitRegisterType(&cam_.chf, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CHF_SetDeviceUnitRegisterType(&cam_.chf, 2), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(CHF_SetDeviceUnitRegisterType(&cam_.chf, 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CHF_SetDeviceUnitRegisterEnumValueIndex(&cam_.chf, 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CHF_GetDeviceUnitRegisterEnumValue(&cam_.chf, &v), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(ChfUnitsTest, TransportDataTargetIsStoredOnlyWhenAccepted) {
  ASSERT_EQ(CHF_SetTransportDataTarget(&cam_.chf, 2), GC_ERR_SUCCESS);
  uint32_t v = 0;
  ASSERT_EQ(CHF_GetTransportDataTarget(&cam_.chf, &v), GC_ERR_SUCCESS);
  EXPECT_EQ(v, 2u);
  cam_.transport_result = GC_ERR_NOT_AVAILABLE;
  EXPECT_EQ(CHF_SetTransportDataTarget(&cam_.chf, 3), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(cam_.chf.transport_data_target, 2u);
  // Both targets reached the layer below, in this order. The refused 3 was passed on, and only its
  // storing was skipped.
  EXPECT_EQ(cam_.transport_targets, (std::vector<int32_t>{2, 3}));
}

TEST_F(ChfUnitsTest, MissingSensorContextIsRefused) {
  // Selecting the unit still works without the sensor context; the refusal comes with the register
  // access.
  cam_.link_cal = false;
  ASSERT_EQ(CHF_SetDeviceUnitSelector(&cam_.chf, 1), GC_ERR_SUCCESS);
  // TraceLevel is shared by the whole process, so it is saved and put back. The check between uses
  // EXPECT, which does not return early and so always reaches the restore.
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_FATAL;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CHF_SetDeviceUnitRegister(&cam_.chf, 1), GC_ERR_INVALID_PARAMETER);
  const std::string log = ::testing::internal::GetCapturedStderr();
  TraceLevel = saved;
  EXPECT_EQ(log,
            "kvAPI: kvFGenTL Fatal error: sal is zero in:../Layers/CHF/CHF_units_access "
            "CHF_SetDeviceUnitRegister/Line:0\n");
  EXPECT_EQ(CHF_SetDeviceUnitSelector(nullptr, 1), GC_ERR_INVALID_PARAMETER);
}

// The unit-register limits answer fixed values in every set that has them;
// a missing context or output is refused with the set's own fatal line.
TEST(ChfUnitRegisterLimits, AnswerFixedValuesAndNameTheirSetWhenRefused) {
  using Limit = GC_ERROR (*)(CHF_Context*, int32_t*);
  struct Case {
    // The file and function names are also parts of the expected log line, so each entry checks
    // that the set reports under its own name and not that of a set with the same answers.
    const char* file;
    const char* func;
    Limit get;
    int32_t answer;
  };
  const Case cases[] = {
      {"CHF_units_access", "CHF_GetDeviceUnitRegister_Min", CHF_GetDeviceUnitRegister_Min, 0},
      {"CHF_units_access", "CHF_GetDeviceUnitRegister_Max", CHF_GetDeviceUnitRegister_Max, -1},
      {"CHF_units_access", "CHF_GetDeviceUnitRegister_Inc", CHF_GetDeviceUnitRegister_Inc, 1},
      {"CHF_USB", "CHF_USB_GetDeviceUnitRegister_Min", CHF_USB_GetDeviceUnitRegister_Min, 0},
      {"CHF_USB", "CHF_USB_GetDeviceUnitRegister_Max", CHF_USB_GetDeviceUnitRegister_Max, -1},
      {"CHF_USB", "CHF_USB_GetDeviceUnitRegister_Inc", CHF_USB_GetDeviceUnitRegister_Inc, 1},
      {"CHF_ZL377", "CHF_ZL377_GetDeviceUnitRegister_Min", CHF_ZL377_GetDeviceUnitRegister_Min, 0},
      {"CHF_ZL377", "CHF_ZL377_GetDeviceUnitRegister_Max", CHF_ZL377_GetDeviceUnitRegister_Max,
       -1},
      {"CHF_ZL377", "CHF_ZL377_GetDeviceUnitRegister_Inc", CHF_ZL377_GetDeviceUnitRegister_Inc, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.func);
    CHF_Context ctx{};
    // 12345 is none of the answers 0, -1 and 1. It shows first that the call wrote the output, and
    // later that a refused call left it alone.
    int32_t value = 12345;
    EXPECT_EQ(c.get(&ctx, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.answer);

    value = 12345;
    GC_ERROR r = GC_ERR_SUCCESS;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.get(nullptr, &value); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(value, 12345);
    EXPECT_EQ(log, std::string("kvAPI: kvFGenTL Fatal error: ctx is zero in:../Layers/CHF/") +
                       c.file + " " + c.func + "/Line:0\n");
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.get(&ctx, nullptr); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(log, std::string("kvAPI: kvFGenTL Fatal error: value is zero in:../Layers/CHF/") +
                       c.file + " " + c.func + "/Line:0\n");
  }
}

}  // namespace
