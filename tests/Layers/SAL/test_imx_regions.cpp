// The Sony IMX region handlers: single-region height and offset, the
// multi-region table written into the sensor's region slots, region
// selection and switching, on a kit board with the kit's sensor chip behind
// the register-66 mailbox.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx_regions_test {
namespace {

using sal_common_test::Attributes;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;
using Write = fakehw::SensorChip::WriteRecord;

constexpr uint32_t kTypeImx250 = 19;  // group 2: region slots at 0x516 and on
constexpr uint32_t kTypeImx5xx = 41;  // group 3: short-interval copies, own access

// Group 2's region registers.
constexpr uint32_t kHeightLow = 0x516;
// Each 16-bit row value is split over two byte registers, low byte first. Slot n repeats the same
// four height and offset registers at +8 * n, which is why the tests read kHeightLow + 8 for slot
// 1.
constexpr uint32_t kHeightHigh = 0x517;
constexpr uint32_t kOffsetLow = 0x512;
constexpr uint32_t kOffsetHigh = 0x513;
// Slot n is switched on by bit 2n + 1 counted across both enable registers: slots 0 and 1 give
// 0x02 | 0x08 = 0x0A here, and slot 4 falls on bit 9, which is bit 1 of kEnableHigh.
constexpr uint32_t kEnableLow = 0x500;
constexpr uint32_t kEnableHigh = 0x501;

const uint32_t kFormats[] = {SAL_PFNC_Mono8};

// File-wide because CountExposure has no object to count in. The ImxCamera constructor sets it
// back to zero, so two cameras alive at once would share one count.
int g_exposures = 0;  // calls of the sensor file's exposure setter
// Holds the last value passed and is not reset with the counter, so it means something only once
// g_exposures shows a call.
float g_exposure_value = 0.0f;

int32_t CountExposure(SAL_Context*, float value) {
  ++g_exposures;
  g_exposure_value = value;
  return GC_ERR_SUCCESS;
}

// A group-3 sensor file's own register access: the mailbox word without the
// common handlers' address window.
constexpr SAL_SensorFile kPortFile = {"../Layers/SAL/B/SAL_IMX5xx_Common"};
// Has the same parameters as a SetSensorRegister slot, so OwnRegisterAccess can install it
// directly; the result of the port write is passed on unchanged.
int32_t PortWrite(SAL_Context* ctx, uint32_t address, uint32_t value) {
  return SAL_Kit_SensorPortWrite(kPortFile, ctx, SAL_KIT_PORT_STANDARD, address, value,
                                 "PortWrite", 1);
}
int32_t PortRead(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  return SAL_Kit_SensorPortRead(kPortFile, ctx, SAL_KIT_PORT_STANDARD, address, value,
                                "PortRead", 1);
}

// The two attributes the tests vary: the sensor type picks the register group, and the interface
// type decides whether the board gets the total height in register 121.
Attributes Camera(uint32_t sensor_type, uint32_t interface_type) {
  Attributes a;
  a.sensor_type = sensor_type;
  a.interface_type = interface_type;
  return a;
}

// A 2048 x 2048 sensor showing 1024 x 1000 at the top, Mono8, with the IMX
// common fill over the kit's sensor chip; the sensor file's exposure setter
// counts its calls.
class ImxCamera : public BoardCamera {
 public:
  explicit ImxCamera(uint32_t sensor_type = kTypeImx250, uint32_t interface_type = 1)
      : BoardCamera(Camera(sensor_type, interface_type)) {
    chip_ = fakehw::InstallSensorChip(board(), kUnit, {});
    // The handlers are filled first and the exposure setter replaced afterwards, so that
    // CountExposure is the one left in the slot whatever the fill puts there.
    SAL_IMX_Common_Fill_Handlers(ctx());
    slots().SetExposureTime = CountExposure;
    // Stores the size and accepts any value, so a handler that reports a new image size cannot
    // fail at this point.
    dal()->handlers.SetActualImageSize = [](DAL_Context* dal, int32_t size) -> int {
      dal->actual_image_size = size;
      return GC_ERR_SUCCESS;
    };
    SAL_CameraDefinition& d = def();
    sal_common_test::MakeEnum(d.PixelFormat, kFormats);
    d.PixelFormat.value = SAL_PFNC_Mono8;
    d.PixelColorFilter.value = 1;
    d.WidthMax.value = d.WidthMax.max = 2048;
    // The sensor height of 2048 is the base of the mirrored offsets expected throughout: sensor
    // row = 2048 - height - offset.
    d.HeightMax.value = d.HeightMax.max = 2048;
    d.SensorWidth.min = d.SensorWidth.inc = 1;
    d.SensorHeight.min = d.SensorHeight.inc = 1;
    d.SensorWidth.available = d.SensorHeight.available = 1;
    d.Width.value = 1024;
    d.Width.max = 2048;
    // Together with the 2048 rows above, this height gives the first table case its number: 2048 -
    // 1000 - 24 = 1024. It also serves as a marker for an update that stopped before storing a new
    // total.
    d.Height.value = 1000;
    d.Height.max = 2048;
    d.OffsetX.inc = 8;
    d.OffsetY.inc = 1;
    // A height change has to hand exactly this value to CountExposure when it re-applies the
    // exposure.
    d.ExposureTime.value = 250.0f;
    g_exposures = 0;
  }

  // The multi-region form with the given rows; the rest inactive.
  void Regions(std::initializer_list<SAL_RegionRow> rows, uint32_t selected = 0) {
    // Making the selector available is what sets a multi-region camera apart from a single-region
    // one in these tests; a camera on which Regions is not called keeps the single-region form.
    def().RegionSelector.available = 1;
    def().RegionSelector.value = selected;
    // Clears rows left by an earlier call, so a shorter list cannot leave an old region active
    // behind the new ones.
    for (uint32_t i = 0; i < SAL_REGIONS_IN_USE; ++i) ctx()->regions[i] = {};
    uint32_t i = 0;
    // A row reads {height, offset_y, mode}, and the list fills regions from 0 upwards. The rows
    // are stored directly, without a handler: no sensor register is written and Height keeps its
    // old value until a handler runs the update.
    for (const SAL_RegionRow& row : rows) ctx()->regions[i++] = row;
  }
  // A group-3 sensor's own register access through the mailbox.
  void OwnRegisterAccess() {
    // Has to follow the constructor, whose handler fill would otherwise come after these
    // assignments. Call it before the first region update on a group-3 camera.
    slots().SetSensorRegister = PortWrite;
    slots().GetSensorRegister = PortRead;
  }

  // Use chip() for the ordered write record, presetting registers and failing a write; SensorReg
  // gives only the value a register holds now.
  fakehw::SensorChip& chip() { return *chip_; }
  uint8_t SensorReg(uint32_t address) const { return chip_->Reg(address); }
  SAL_RegionRow& region(uint32_t i) { return ctx()->regions[i]; }

 private:
  // Declared before chip_, so the clock exists when the constructor body installs the chip, and it
  // is destroyed only after chip_ has let go of its reference.
  fakehw::VirtualClock clock_;
  std::shared_ptr<fakehw::SensorChip> chip_;
};

// ---- the window's rows in the sensor ----

TEST(ImxRegions, WindowChangesReachTheSensorRegisters) {
  struct Case {
    const char* name;
    std::function<void(ImxCamera&)> setup;
    std::function<int32_t(ImxCamera&)> act;
    int32_t result;
    // An empty list on a successful case means the writes are not compared, not that none are
    // expected. A refused case must leave the chip without any write.
    std::vector<Write> writes;  // sensor writes, in order
    std::function<void(ImxCamera&)> check;
    // Null is a check too: the log must then be empty.
    const char* message;  // a line of the log, or null
  };
  // The first case mirrors the offset: 2048 - 1000 - 24 = 1024 = 0x400, written as low byte 0x00
  // and high byte 0x04. With ReverseY at 1 the same call writes 24 unmirrored. The height case
  // writes four registers because a new height shifts the mirrored row even though OffsetY stays
  // at 24.
  const std::vector<Case> cases = {
      {"single region: offset 24 under height 1000 is sensor row 1024",
       [](ImxCamera&) {},
       [](ImxCamera& c) { return c.slots().SetOffsetY(c.ctx(), 24); },
       GC_ERR_SUCCESS,
       {{kOffsetLow, 0x00}, {kOffsetHigh, 0x04}},
       [](ImxCamera& c) { EXPECT_EQ(c.def().OffsetY.value, 24u); },
       nullptr},
      {"single region: ReverseY 1 takes the offset as it is",
       [](ImxCamera& c) { c.def().ReverseY.value = 1; },
       [](ImxCamera& c) { return c.slots().SetOffsetY(c.ctx(), 24); },
       GC_ERR_SUCCESS,
       {{kOffsetLow, 24}, {kOffsetHigh, 0}},
       nullptr,
       nullptr},
      {"single region: a new height moves the mirrored offset and re-applies the exposure",
       [](ImxCamera& c) { c.def().OffsetY.value = 24; },
       [](ImxCamera& c) { return c.slots().SetHeight(c.ctx(), 500); },
       GC_ERR_SUCCESS,
       // height 500 = 0x1F4; sensor row 2048 - 500 - 24 = 1524 = 0x5F4
       {{kHeightLow, 0xF4}, {kHeightHigh, 0x01}, {kOffsetLow, 0xF4}, {kOffsetHigh, 0x05}},
       [](ImxCamera& c) {
         EXPECT_EQ(c.def().Height.value, 500u);
         EXPECT_EQ(g_exposures, 1);
         EXPECT_EQ(g_exposure_value, 250.0f);
       },
       nullptr},
      {"regions 0 and 1 may touch",
       [](ImxCamera& c) { c.Regions({{100, 0, 1}, {50, 100, 0}}, 1); },
       [](ImxCamera& c) { return SAL_IMX_Common_SetRegionMode(c.ctx(), 1); },
       GC_ERR_SUCCESS,
       {},
       [](ImxCamera& c) {
         // Region 0 covers rows 0 to 99 and region 1 rows 100 to 149, so they share no row. In the
         // next case an offset of 99 would put row 99 in both, and the call is refused.
         EXPECT_EQ(c.region(1).mode, 1);
         // Height becomes the sum of the active regions, 100 + 50, not the height of the selected
         // one.
         EXPECT_EQ(c.def().Height.value, 150u);
         EXPECT_EQ(c.SensorReg(kEnableLow), 0x0A);
       },
       nullptr},
      {"region 1 at 99 overlaps region 0",
       [](ImxCamera& c) { c.Regions({{100, 0, 1}, {50, 100, 1}}, 1); },
       [](ImxCamera& c) { return c.slots().SetOffsetY(c.ctx(), 99); },
       GC_ERR_ACCESS_DENIED,
       {},
       [](ImxCamera& c) { EXPECT_EQ(c.region(1).offset_y, 100u); },
       "kvAPI: SAL_IMX_Common_AreMultipleROIs_Valid ERROR: current region 1 overlaps with "
       "region 0\n"},
      {"region 0 may not reach into region 1 below it",
       [](ImxCamera& c) { c.Regions({{100, 0, 1}, {50, 100, 1}}, 0); },
       [](ImxCamera& c) { return c.slots().SetHeight(c.ctx(), 101); },
       GC_ERR_ACCESS_DENIED,
       {},
       [](ImxCamera& c) {
         // A height of 101 would cover rows 0 to 100, and row 100 belongs to region 1. The check
         // comes before anything is stored, so the old height stays and the exposure is not
         // re-applied.
         EXPECT_EQ(c.region(0).height, 100u);
         EXPECT_EQ(g_exposures, 0);
       },
       "kvAPI: SAL_IMX_Common_AreMultipleROIs_Valid ERROR: current region 0 overlaps with "
       "region 1\n"},
      {"regions 0 and 2: region 2 in slot 0, region 0 in slot 1",
       [](ImxCamera& c) { c.Regions({{100, 0, 1}, {50, 100, 0}, {200, 300, 1}}); },
       [](ImxCamera& c) { return SAL_IMX_Common_UpdateROIs(c.ctx()); },
       GC_ERR_SUCCESS,
       {},
       [](ImxCamera& c) {
         // Region 2: height 200, sensor row 2048 - 200 - 300 = 1548 = 0x60C.
         EXPECT_EQ(c.SensorReg(kHeightLow), 200);
         // The region with the higher number comes first in the slots. Mirroring turns the order
         // round: region 2, lower in the image, gets sensor row 1548 and region 0 gets 1948, so
         // the sensor rows rise from slot to slot.
         EXPECT_EQ(c.SensorReg(kHeightHigh), 0);
         EXPECT_EQ(c.SensorReg(kOffsetLow), 0x0C);
         EXPECT_EQ(c.SensorReg(kOffsetHigh), 0x06);
         // Region 0 in slot 1 (+8): height 100, row 1948 = 0x79C.
         EXPECT_EQ(c.SensorReg(kHeightLow + 8), 100);
         EXPECT_EQ(c.SensorReg(kOffsetLow + 8), 0x9C);
         EXPECT_EQ(c.SensorReg(kOffsetHigh + 8), 0x07);
         // Enable bits 1 (slot 0) and 3 (slot 1), each by read-modify-write.
         std::vector<uint8_t> enables;
         // The final register value would not show the steps, so the writes to this one address
         // are picked out of the record in order.
         for (const Write& w : c.chip().writes()) {
           if (w.address == kEnableLow) enables.push_back(w.value);
         }
         // The leading 0x00 is the clear that drops old enable bits; after it each active slot
         // adds its own bit to what is already there.
         EXPECT_EQ(enables, (std::vector<uint8_t>{0x00, 0x02, 0x0A}));
         EXPECT_EQ(c.SensorReg(kEnableHigh), 0);
         // 100 + 200: region 1 is inactive and its 50 rows do not count.
         EXPECT_EQ(c.def().Height.value, 300u);
         EXPECT_EQ(c.def().OffsetY.value, 0u);
       },
       nullptr},
      {"region 0 cannot be switched off",
       [](ImxCamera& c) { c.Regions({{100, 0, 1}}, 0); },
       [](ImxCamera& c) { return SAL_IMX_Common_SetRegionMode(c.ctx(), 0); },
       GC_ERR_ACCESS_DENIED,
       {},
       [](ImxCamera& c) { EXPECT_EQ(c.region(0).mode, 1); },
       "kvAPI: SAL_IMX_Common_SetRegionMode ERROR: unable to disable region 0. It has to be "
       "always active.\n"},
      {"a fifth region under short interval shutter",
       [](ImxCamera& c) {
         // Four regions are already active and the selected region 4 is not, so switching it on
         // would make five. None of the rows overlap, which leaves the shutter limit as the reason
         // for the refusal.
         c.Regions({{100, 0, 1}, {100, 100, 1}, {100, 200, 1}, {100, 300, 1}, {100, 400, 0}}, 4);
         c.def().ShortIntervalShutterMode.value = 1;
       },
       [](ImxCamera& c) { return SAL_IMX_Common_SetRegionMode(c.ctx(), 1); },
       KVGC_ERR_NOT_SUPPORTED,
       {},
       [](ImxCamera& c) { EXPECT_EQ(c.region(4).mode, 0); },
       "kvAPI: SAL_IMX_Common_SetRegionMode ERROR: Short Interval Shutter supports maximum of 4 "
       "active regions\n"},
      {"a fifth region without it takes slot 4 in the second enable register",
       [](ImxCamera& c) {
         // The same rows as in the case above, with the shutter mode left alone, so the two cases
         // differ only in that setting.
         c.Regions({{100, 0, 1}, {100, 100, 1}, {100, 200, 1}, {100, 300, 1}, {100, 400, 0}}, 4);
       },
       [](ImxCamera& c) { return SAL_IMX_Common_SetRegionMode(c.ctx(), 1); },
       GC_ERR_SUCCESS,
       {},
       [](ImxCamera& c) {
         EXPECT_EQ(c.SensorReg(kEnableLow), 0xAA);   // slots 0-3: bits 1, 3, 5, 7
         EXPECT_EQ(c.SensorReg(kEnableHigh), 0x02);  // slot 4: bit (9 & 7) = 1
         // With five active regions, region 4 takes slot 0 and region 0 ends up last, in slot 4.
         // Its row is 1948 = 0x79C, so the low byte is 0x9C.
         EXPECT_EQ(c.SensorReg(kOffsetLow + 4 * 8), (2048 - 100 - 0) & 0xFF);  // region 0
         EXPECT_EQ(c.def().Height.value, 500u);
       },
       nullptr},
      {"a region switched off leaves the slots",
       [](ImxCamera& c) { c.Regions({{100, 0, 1}, {50, 100, 1}}, 1); },
       [](ImxCamera& c) { return SAL_IMX_Common_SetRegionMode(c.ctx(), 0); },
       GC_ERR_SUCCESS,
       {},
       [](ImxCamera& c) {
         EXPECT_EQ(c.region(1).mode, 0);
         // Region 0 is the only one left and moves up to slot 0, so only bit 1 remains set.
         EXPECT_EQ(c.SensorReg(kEnableLow), 0x02);
         EXPECT_EQ(c.SensorReg(kHeightLow + 8), 0);  // slot 1 cleared
         EXPECT_EQ(c.def().Height.value, 100u);
       },
       nullptr},
  };
  // Each case builds its own camera, so registers, write record and exposure count start fresh and
  // the order of the cases does not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImxCamera cam;
    c.setup(cam);
    int32_t result = 0;
    // Setup has already run by now, so the captured log holds only what the call under test wrote.
    const std::string log = kvtest::LoggedAt(4, [&] { result = c.act(cam); });
    EXPECT_EQ(result, c.result);
    if (!c.writes.empty()) {
      EXPECT_EQ(cam.chip().writes(), c.writes);
    }
    // Refusals must be decided before the sensor is touched; a half-written region table would not
    // match the stored rows.
    if (c.result != GC_ERR_SUCCESS) {
      EXPECT_TRUE(cam.chip().writes().empty());
    }
    if (c.check) c.check(cam);
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// ---- the multi-region table ----

TEST(ImxRegions, ShortIntervalShutterGetsCopiesOfTheSlotsAndItsOwnEnableBits) {
  struct Case {
    uint32_t mode;      // ShortIntervalShutterMode
    // With the mode on, this register carries the same bits as 0x304; with it off it must be zero,
    // although the slot copies are written in both cases.
    uint8_t sis_enable;  // register 0x306 afterwards
  } cases[] = {{1, 0x0A}, {0, 0x00}};
  for (const Case& c : cases) {
    ImxCamera cam(kTypeImx5xx);
    cam.OwnRegisterAccess();
    cam.def().ShortIntervalShutterMode.available = 1;
    cam.def().ShortIntervalShutterMode.value = c.mode;
    cam.Regions({{100, 0, 1}, {50, 100, 1}});
    // Only two regions are active, so slot 2 is unused. The preset value shows that unused slots
    // of the copies are cleared and not just skipped.
    cam.chip().SetReg(0x366 + 16, 0x55);  // slot 2 of the copies: stale
    ASSERT_EQ(SAL_IMX_Common_UpdateROIs(cam.ctx()), GC_ERR_SUCCESS) << c.mode;
    // Region 1 in slot 0: height 50, row 2048 - 50 - 100 = 1898 = 0x76A.
    for (uint32_t base : {0x326u, 0x366u}) {
      // The base is the low height byte, and the layout matches group 2: the offset bytes sit 4
      // and 3 below it, and the next slot is 8 above. Row 0x76A therefore reads as 0x6A and 0x07.
      EXPECT_EQ(cam.SensorReg(base), 50) << std::hex << base;
      EXPECT_EQ(cam.SensorReg(base - 4), 0x6A) << std::hex << base;
      EXPECT_EQ(cam.SensorReg(base - 3), 0x07) << std::hex << base;
      EXPECT_EQ(cam.SensorReg(base + 8), 100) << std::hex << base;  // region 0
    }
    EXPECT_EQ(cam.SensorReg(0x366 + 16), 0);
    EXPECT_EQ(cam.SensorReg(0x304), 0x0A);
    EXPECT_EQ(cam.SensorReg(0x306), c.sis_enable) << c.mode;
  }
}

TEST(ImxRegions, TheX4G3BoardGetsTheHeightInRegister121) {
  struct Case {
    uint32_t interface_type;
    uint32_t dual_adc;
    // The values expected in board register 121, in order; an empty list means that it must not be
    // written at all.
    std::vector<uint32_t> reg121;
  } cases[] = {
      {8, 0, {300}},
      {8, 2, {600}},  // two rows per line
      {1, 2, {}},
  };
  for (const Case& c : cases) {
    ImxCamera cam(kTypeImx250, c.interface_type);
    cam.def().DualADCMode.value = c.dual_adc;
    // The total is 100 + 200 = 300, and DualADCMode 2 doubles it to 600 in the register. The last
    // case keeps that mode but changes the interface type, and then nothing is written.
    cam.Regions({{100, 0, 1}, {200, 100, 1}});
    ASSERT_EQ(SAL_IMX_Common_UpdateROIs(cam.ctx()), GC_ERR_SUCCESS) << c.interface_type;
    EXPECT_EQ(cam.WritesTo(121), c.reg121) << c.interface_type << "/" << c.dual_adc;
  }
}

TEST(ImxRegions, MultiRegionHeightStoresTheRegionAndReappliesTheExposure) {
  ImxCamera cam;
  // Region 1 is selected, so the height call applies to it. Growing from 50 to 80 extends it to
  // row 179, away from region 0.
  cam.Regions({{100, 0, 1}, {50, 100, 1}}, 1);
  ASSERT_EQ(cam.slots().SetHeight(cam.ctx(), 80), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.region(1).height, 80u);
  EXPECT_EQ(cam.region(0).height, 100u);
  EXPECT_EQ(cam.def().Height.value, 180u);
  EXPECT_EQ(cam.SensorReg(kHeightLow), 80);  // region 1 in slot 0
  EXPECT_EQ(g_exposures, 1);

  uint32_t value = 0;
  // GetHeight and GetOffsetY answer for the selected region, 80 and 100, while GetHeightTotal
  // gives the sum over the active ones, 100 + 80 = 180.
  ASSERT_EQ(SAL_IMX_Common_GetHeight(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 80u);
  ASSERT_EQ(SAL_IMX_Common_GetOffsetY(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 100u);
  ASSERT_EQ(SAL_IMX_Common_GetHeightTotal(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 180u);
}

TEST(ImxRegions, AFailedSensorWriteEndsTheUpdateWithItsCode) {
  ImxCamera cam;
  cam.Regions({{100, 0, 1}});
  // A non-zero preset is needed to tell a failed clear from a successful one. Presetting does not
  // count as a write, as the exact count further down relies on.
  cam.chip().SetReg(kEnableLow, 0x0A);  // stale bits stay: the clear failed
  cam.chip().FailNextWrite(kEnableLow);
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_IMX_Common_UpdateROIs(cam.ctx()); });
  EXPECT_EQ(result, GC_ERR_IO);
  // The eight slots were cleared; nothing after the failed clear of the
  // first enable register.
  const std::vector<Write> writes = cam.chip().writes();
  // Four registers for each of the eight slots, all zero. The failed write itself is not in the
  // record, and no region data follows, since the update clears everything before it fills a slot.
  EXPECT_EQ(writes.size(), 8u * 4u);
  for (const Write& w : writes) EXPECT_EQ(w.value, 0) << std::hex << w.address;
  EXPECT_EQ(cam.chip().Reg(kEnableLow), 0x0A);
  // Still the constructor's value: the update ended before the new total of 100 was stored.
  EXPECT_EQ(cam.def().Height.value, 1000u);
  // The text is matched only up to the line number, so edits to the handler source that move the
  // call do not break the test.
  EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                     "SAL_IMX_Common SAL_IMX_Common_UpdateROIs/Line:"),
            std::string::npos)
      << log;
}

// ---- selection, switching and refusals ----

TEST(ImxRegions, RegionChangesAreRefusedWhileAcquiring) {
  using Act = int32_t (*)(SAL_Context*);
  // The name is also part of the expected log text, appended to "SAL_IMX_Common_", so it has to
  // match the handler's name exactly.
  const struct {
    const char* name;
    Act act;
  } cases[] = {
      {"SetHeight", [](SAL_Context* c) { return c->handlers.SetHeight(c, 80); }},
      {"SetOffsetY", [](SAL_Context* c) { return c->handlers.SetOffsetY(c, 120); }},
      {"SetRegionMode", [](SAL_Context* c) { return SAL_IMX_Common_SetRegionMode(c, 0); }},
  };
  for (const auto& c : cases) {
    ImxCamera cam;
    cam.Regions({{100, 0, 1}, {50, 100, 1}}, 1);
    // Each of the three changes would be valid on an idle camera: height 80 and offset 120 cause
    // no overlap, and region 1 may be switched off. The running acquisition is thus the only
    // ground for refusal.
    cam.ctx()->acquisition_running = 1;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = c.act(cam.ctx()); });
    EXPECT_EQ(result, GC_ERR_ACCESS_DENIED) << c.name;
    // Compared as a whole, so a second log line would fail the test as well.
    EXPECT_EQ(log, std::string("kvAPI: SAL_IMX_Common_") + c.name +
                       " ERROR: acquisition is running\n");
    EXPECT_TRUE(cam.chip().writes().empty()) << c.name;
    // The requested values differ from the stored 50, 100 and 1, so a change that slipped through
    // would show here.
    EXPECT_EQ(cam.region(1).height, 50u);
    EXPECT_EQ(cam.region(1).offset_y, 100u);
    EXPECT_EQ(cam.region(1).mode, 1);
  }
  // The single-region window has no such refusal.
  ImxCamera single;
  single.ctx()->acquisition_running = 1;
  EXPECT_EQ(single.slots().SetOffsetY(single.ctx(), 24), GC_ERR_SUCCESS);
}

TEST(ImxRegions, TheSelectorTakesRegionsZeroToSeven) {
  ImxCamera cam;
  cam.Regions({{100, 0, 1}, {50, 100, 0}});
  // The selector may point at an inactive region. It has to, since a region is switched on through
  // SetRegionMode, which acts on the selected one.
  for (uint32_t sel = 0; sel < 8; ++sel) {
    ASSERT_EQ(SAL_IMX_Common_SetRegionSelector(cam.ctx(), sel), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().RegionSelector.value, sel);
  }
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_IMX_Common_SetRegionSelector(cam.ctx(), 8); });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  // 7 is left from the last pass of the loop; a rejected value does not alter the selection.
  EXPECT_EQ(cam.def().RegionSelector.value, 7u);
  EXPECT_EQ(log,
            "kvAPI: SAL_IMX_Common_SetRegionSelector Error: Invalid region selected (expected "
            "value: 0-7, received value: 8)\n");

  // Starts at a value that is neither mode, so the checks below prove that the getter wrote its
  // output.
  uint32_t mode = 9;
  ASSERT_EQ(SAL_IMX_Common_SetRegionSelector(cam.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX_Common_GetRegionMode(cam.ctx(), &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 0u);
  ASSERT_EQ(SAL_IMX_Common_SetRegionSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_IMX_Common_GetRegionMode(cam.ctx(), &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);
}

TEST(ImxRegions, AnInactiveRegionIsNotCheckedForOverlaps) {
  ImxCamera cam;
  cam.Regions({{100, 0, 1}, {50, 10, 0}}, 1);
  // The arguments after the region number are height, offset and mode. Rows 10 to 59 lie inside
  // region 0's 0 to 99, yet mode 0 lets them pass.
  EXPECT_EQ(SAL_IMX_Common_AreMultipleROIs_Valid(cam.ctx(), 1, 50, 10, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_IMX_Common_AreMultipleROIs_Valid(cam.ctx(), 1, 50, 100, 1), GC_ERR_SUCCESS);
  // The next call is expected to fail and log an overlap, so logging is silenced for the rest of
  // the test.
  KvLogQuietScope quiet;
  // Region 1 is still stored as inactive. The mode passed in decides whether the check applies,
  // which lets a caller test a region before switching it on.
  EXPECT_EQ(SAL_IMX_Common_AreMultipleROIs_Valid(cam.ctx(), 1, 50, 10, 1), GC_ERR_ACCESS_DENIED);
}

TEST(ImxRegions, MissingContextOrOutputGivesTheFixedForms) {
  ImxCamera cam;
  cam.Regions({{100, 0, 1}});
  struct Case {
    const char* words;
    const char* function;
    std::function<int32_t()> call;
  };
  // The getter cases capture cam by reference, so it has to be declared before this list and
  // outlive it. The cases with a null context call the handlers directly, as there is no context
  // to take a slot from.
  const std::vector<Case> cases = {
      {"height is zero", "SAL_IMX_Common_GetHeight",
       [&] { return SAL_IMX_Common_GetHeight(cam.ctx(), nullptr); }},
      {"offset_y is zero", "SAL_IMX_Common_GetOffsetY",
       [&] { return SAL_IMX_Common_GetOffsetY(cam.ctx(), nullptr); }},
      {"region_mode is zero", "SAL_IMX_Common_GetRegionMode",
       [&] { return SAL_IMX_Common_GetRegionMode(cam.ctx(), nullptr); }},
      {"height is zero", "SAL_IMX_Common_GetHeightTotal",
       [&] { return SAL_IMX_Common_GetHeightTotal(cam.ctx(), nullptr); }},
      {"ctx is zero", "SAL_IMX_Common_UpdateROIs", [] { return SAL_IMX_Common_UpdateROIs(nullptr); }},
      {"ctx is zero", "SAL_IMX_Common_AreMultipleROIs_Valid",
       [] { return SAL_IMX_Common_AreMultipleROIs_Valid(nullptr, 0, 1, 0, 1); }},
      {"ctx is zero", "SAL_IMX_Common_SetRegionMode",
       [] { return SAL_IMX_Common_SetRegionMode(nullptr, 1); }},
      {"ctx is zero", "SAL_IMX_Common_SetHeight", [] { return SAL_IMX_Common_SetHeight(nullptr, 1); }},
  };
  for (const Case& c : cases) {
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = c.call(); });
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER) << c.function;
    const std::string head = std::string("kvAPI: kvFGenTL Fatal error: ") + c.words +
                             " in:../Layers/SAL/B/SAL_IMX_Common " + c.function + "/Line:";
    // A search that may match only at position 0, which makes it a prefix test: the log must begin
    // with this text, and the line number after it stays open.
    EXPECT_EQ(log.rfind(head, 0), 0u) << log;
  }
}

}  // namespace
}  // namespace test_imx_regions_test
