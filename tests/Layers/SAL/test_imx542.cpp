// The IMX54x and IMX53x sensor file on a kit board with the sensor chip
// behind register 66: the sensor start-up writes, EnableSensor and
// DisableSensor, and the horizontal window of the select groups (8-pixel
// units, and the FPGA depadding). The camera is built with the model's
// definition, the common, PCIe and IMX5xx fills and this file's fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/imx5xx_test_support.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/log_capture.h"

namespace test_imx542_test {
namespace {

using imx5xx_test::Imx5xxCamera;
using Write = fakehw::SensorChip::WriteRecord;

constexpr uint32_t kStandby = 0x0200;

// A camera of the model with the IMX5xx chip (identity of the type, standby
// register) and this file's fill; the board file's members that this file
// calls but does not test here stay the recording slots of the support.
imx5xx_test::Options OptionsOf(uint32_t model_id, uint32_t sensor_type) {
  imx5xx_test::Options o;
  o.model_id = model_id;
  o.sensor_type = sensor_type;
  o.interface_type = imx5xx_test::kInterfaceOther;
  o.chip.standby_address = kStandby;
  o.chip.standby_mask = 1;
  o.dual_adc_fill = false;
  return o;
}

void InstallFileFill(Imx5xxCamera& cam) {
  SAL_IMX542_Fill_Handlers(cam.ctx());
  // The exposure, the GMRWT values, the sensor mode and the window stay
  // the support's recording slots: the line period re-applies the exposure.
  cam.InstallBoardSlots();
}

// The fixed start-up writes in the order the sensor must see them: the
// left column, then the right one, with the type's readout constant b and
// AD constant a.
std::vector<Write> FixedWrites(uint32_t a, uint32_t b, bool with_080d) {
  std::vector<Write> w = {{0x02DC, 0x02}, {0x0424, 0x80}, {0x0426, 0xC0}, {0x0427, 0xD0},
                          {0x0433, 0x50}, {0x07AC, 0x42}, {0x042B, 0x06}, {0x0B04, 0x00}};
  if (with_080d) w.push_back({0x080D, 0x02});
  const std::vector<Write> rest = {
      {0x0644, 0x01}, {0x07B4, 0xF0}, {0x0440, 0x48}, {0x0441, 0x00}, {0x0442, 0x00},
      {0x02D4, 0x5A}, {0x02D5, 0x0C}, {0x02D6, 0x00}, {0x023C, static_cast<uint8_t>(b)},
      {0x02E2, 0x04}, {0x02E3, 0x14}, {0x02E5, 0x02}, {0x02E6, 0x0A},
      {0x0400, static_cast<uint8_t>(a | 0x10)}, {0x0600, 0x09}, {0x0304, 0x02},
      {0x0636, 0x01}, {0x0702, 0x08}};
  w.insert(w.end(), rest.begin(), rest.end());
  return w;
}

// Where needle starts as one unbroken run inside hay; -1 when it does not.
long RunAt(const std::vector<Write>& hay, const std::vector<Write>& needle) {
  if (needle.size() > hay.size()) return -1;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < needle.size() && match; ++k) match = hay[i + k] == needle[k];
    if (match) return static_cast<long>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Sensor start-up

// InitSensor writes the burst-mode byte first, then (after the register
// programs) the fixed registers as one run with the type's constants, and
// ends with the sensor out of standby; type 52 skips 0x080D. Register 64
// gets bit 0 and, in normal operation only, bit 7; register 65 bit 0.
TEST(Imx542Startup, InitSensorWritesTheFixedRegistersByType) {
  struct Case {
    uint32_t model;
    uint32_t type;
    uint32_t a;
    uint32_t b;
    uint32_t normal;
  };
  const Case cases[] = {
      {944, 41, 5, 2, 1}, {1373, 52, 4, 2, 1}, {1628, 63, 5, 0, 1},
      {1778, 66, 4, 0, 0}, {1145, 47, 4, 1, 1}, {1644, 65, 5, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Imx5xxCamera cam(OptionsOf(c.model, c.type));
    InstallFileFill(cam);
    cam.SetCameraReg(64, 0x100 | (c.normal != 0 ? 0u : 0x80u));
    cam.SetCameraReg(65, 0x2);
    cam.chip().SetReg(kStandby, 1);
    imx5xx_test::Quiet quiet;
    ASSERT_EQ(SAL_IMX542_InitSensor(cam.ctx(), c.normal), GC_ERR_SUCCESS);

    const std::vector<Write> writes = cam.SensorWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), (Write{0x063C, static_cast<uint8_t>(c.normal ? 0xF0 : 0xC0)}));
    const std::vector<Write> fixed = FixedWrites(c.a, c.b, c.type != 52);
    const long at = RunAt(writes, fixed);
    EXPECT_GE(at, 1) << "the fixed registers are not one run in order";
    bool any_080d = false;
    for (const Write& w : writes) any_080d = any_080d || w.address == 0x080D;
    EXPECT_EQ(any_080d, c.type != 52);
    EXPECT_EQ(writes.back(), (Write{kStandby, 0}));
    EXPECT_FALSE(cam.chip().InStandby());
    // The line period ran between the fixed writes and the standby.
    bool line_period = false;
    for (size_t i = static_cast<size_t>(at) + fixed.size(); i < writes.size(); ++i) {
      line_period = line_period || writes[i].address == 0x02D8;
    }
    EXPECT_TRUE(line_period);
    EXPECT_EQ(cam.CameraReg(64) & 0x81u, c.normal != 0 ? 0x81u : 0x01u);
    EXPECT_EQ(cam.CameraReg(64) & 0x100u, 0x100u);  // set again after the standby
    EXPECT_EQ(cam.CameraReg(65), 0x3u);
  }
}

// A sensor type outside the file's thirteen stops InitSensor at the first
// register program with -1019, after the burst-mode byte.
TEST(Imx542Startup, UnknownSensorTypeFailsAtTheFirstProgram) {
  Imx5xxCamera cam(OptionsOf(944, 44));
  InstallFileFill(cam);
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_IMX542_EnableSensor(cam.ctx()), GC_ERR_INVALID_VALUE);
  const std::vector<Write> writes = cam.SensorWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, 0x063Cu);
}

// EnableSensor writes its five words before any sensor register, 64 last;
// DisableSensor puts the sensor in standby and clears bits 0 and 8 of 64,
// keeping the others.
TEST(Imx542Startup, EnableWordsAndDisable) {
  Imx5xxCamera cam(OptionsOf(1778, 66));
  InstallFileFill(cam);
  imx5xx_test::Quiet quiet;
  ASSERT_EQ(SAL_IMX542_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.CameraWritesTo(70), std::vector<uint32_t>{0xFFFF0044u});
  EXPECT_EQ(cam.CameraWritesTo(67), std::vector<uint32_t>{0xFFF0u});
  EXPECT_EQ(cam.CameraWritesTo(68), std::vector<uint32_t>{0xAB008000u});
  EXPECT_EQ(cam.CameraWritesTo(69), std::vector<uint32_t>{0xB6009D00u});
  const std::vector<uint32_t> control = cam.CameraWritesTo(64);
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control.front(), 0xC82u);
  EXPECT_EQ(cam.CameraReg(64), 0xC82u | 0x1u | 0x100u);

  cam.ClearLogs();
  ASSERT_EQ(SAL_IMX542_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.chip().InStandby());
  EXPECT_EQ(cam.CameraReg(64), 0xC82u);  // bits 1, 7, 10, 11 kept; 0 and 8 cleared
}

// A sensor port that never finishes ends EnableSensor with -1011 at the
// operation timer.
TEST(Imx542Startup, StuckSensorPortTimesOut) {
  imx5xx_test::Options o = OptionsOf(944, 41);
  o.chip.stuck_busy = true;
  Imx5xxCamera cam(o);
  InstallFileFill(cam);
  cam.board().SetAccessCost(1);
  cam.ArmTimer(20);
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_IMX542_EnableSensor(cam.ctx()), GC_ERR_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Horizontal window

// The depadding rule: the line rounded up to a multiple of 8; a window that
// is not whole groups is rounded up with depadding on and its remainder as
// the shift, except under the FPGA pattern 11.
TEST(Imx542Window, DepaddingSettings) {
  struct Case {
    uint32_t width_max;
    uint32_t width;
    uint32_t pattern;
    uint32_t out_max;
    uint32_t out_width;
    uint32_t enable;
    uint32_t shift;
  };
  const Case cases[] = {
      {2472, 1004, 0, 2472, 1008, 1, 4}, {2472, 1004, 11, 2472, 1008, 0, 4},
      {2470, 1000, 0, 2472, 1000, 0, 0}, {2473, 1001, 0, 2480, 1008, 1, 1},
      {2472, 1007, 11, 2472, 1008, 0, 7},
  };
  Imx5xxCamera cam(OptionsOf(1774, 68));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    cam.def().TestPattern.value = c.pattern;
    uint32_t width_max = c.width_max;
    uint32_t width = c.width;
    uint32_t enable = 7;
    uint32_t shift = 7;
    ASSERT_EQ(SAL_IMX4xx_GetDepaddingSettings(cam.ctx(), &width_max, &width, &enable, &shift),
              GC_ERR_SUCCESS);
    EXPECT_EQ(width_max, c.out_max);
    EXPECT_EQ(width, c.out_width);
    EXPECT_EQ(enable, c.enable);
    EXPECT_EQ(shift, c.shift);
  }
  // Null outputs, tested in the order of the arguments, each named.
  const char* names[] = {"fpga_width_max", "fpga_width", "depadding_en", "depadding_pixel_shift"};
  for (int missing = 0; missing < 4; ++missing) {
    uint32_t v[4] = {2472, 1004, 0, 0};
    uint32_t* p[4] = {&v[0], &v[1], &v[2], &v[3]};
    p[missing] = nullptr;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(
        4, [&] { r = SAL_IMX4xx_GetDepaddingSettings(cam.ctx(), p[0], p[1], p[2], p[3]); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(std::string("kvFGenTL Fatal error: ") + names[missing] +
                       " is zero in:../Layers/SAL/B/SAL_IMX542_Handlers"),
              std::string::npos)
        << log;
  }
}

struct WindowCase {
  const char* name;
  uint32_t model;
  uint32_t type;
  bool depadded;  // groups C and D
  uint32_t dual_adc_mode;
  uint32_t offset;
  uint32_t width;
  // Registers 42 (end << 16 | start) and 43, and the three words of 104
  // (none for group B).
  uint32_t crop;
  uint32_t line;
  std::vector<uint32_t> depadding;
};

// Width then offset X through the group's handlers: group B crops in units
// of 8 of the values, groups C and D of the widened window; both double
// the window in the non-combined dual-ADC mode. The feature keeps the
// requested value.
TEST(Imx542Window, WidthAndOffsetProgramTheCropping) {
  const WindowCase cases[] = {
      // 1004 at 16 on a type-68 line of 2472: FPGA width 1008, shift 4.
      {"D", 1774, 68, true, 0, 16, 1004, ((16 + 1008) / 8) << 16 | 2, 309,
       {0x1010000u | 4, 0x1020000u | 126, 0x1000000u | 1}},
      {"D non-combined", 1774, 68, true, 2, 16, 1004, ((32 + 2016) / 8) << 16 | 4, 618,
       {0x1010000u | 4, 0x1020000u | 252, 0x1000000u | 1}},
      {"C whole groups", 1644, 65, true, 0, 8, 1000, ((8 + 1000) / 8) << 16 | 1, 309,
       {0x1010000u | 0, 0x1020000u | 125, 0x1000000u | 0}},
      {"B", 1145, 47, false, 0, 64, 1000, ((64 + 1000) / 8) << 16 | 8, 564, {}},
      {"B non-combined", 1145, 47, false, 2, 64, 1000, ((128 + 2000) / 8) << 16 | 16, 1128, {}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Imx5xxCamera cam(OptionsOf(c.model, c.type));
    InstallFileFill(cam);
    SAL_Handlers& h = cam.slots();
    h.SetWidth = c.depadded ? &SAL_IMX4xx_SetWidth : &SAL_IMX53x_SetWidth;
    h.SetOffsetX = c.depadded ? &SAL_IMX4xx_SetOffsetX : &SAL_IMX53x_SetOffsetX;
    // The region checks of the data path are the common code's; here every
    // window is settable.
    h.IsWidth_Settable = [](SAL_Context*, uint32_t) -> int32_t { return GC_ERR_SUCCESS; };
    h.IsOffsetX_Settable = [](SAL_Context*, uint32_t) -> int32_t { return GC_ERR_SUCCESS; };
    SAL_CameraDefinition& d = cam.def();
    d.DualADCMode.value = c.dual_adc_mode;
    d.Width.value = 64;
    d.OffsetX.value = 0;
    imx5xx_test::Quiet quiet;
    ASSERT_EQ(h.SetWidth(cam.ctx(), c.width), GC_ERR_SUCCESS);
    ASSERT_EQ(h.SetOffsetX(cam.ctx(), c.offset), GC_ERR_SUCCESS);
    EXPECT_EQ(d.Width.value, c.width);
    EXPECT_EQ(d.OffsetX.value, c.offset);
    EXPECT_EQ(cam.CameraReg(SAL_REG_CROP), c.crop);
    EXPECT_EQ(cam.CameraReg(SAL_REG_LINE_LENGTH), c.line);
    const std::vector<uint32_t> depadding = cam.CameraWritesTo(SAL_REG_DEPADDING);
    if (c.depadding.empty()) {
      EXPECT_TRUE(depadding.empty());
    } else {
      ASSERT_GE(depadding.size(), 3u);
      EXPECT_EQ(std::vector<uint32_t>(depadding.end() - 3, depadding.end()), c.depadding);
    }
  }
}

// Group B: a cropping write that fails keeps the width or offset the FPGA
// crops with; the same call again stores and programs it.
TEST(Imx542Window, AFailedCroppingWriteKeepsTheStoredWindow) {
  for (const bool is_width : {true, false}) {
    SCOPED_TRACE(is_width ? "width" : "offset");
    Imx5xxCamera cam(OptionsOf(1145, 47));
    InstallFileFill(cam);
    SAL_Handlers& h = cam.slots();
    h.IsWidth_Settable = [](SAL_Context*, uint32_t) -> int32_t { return GC_ERR_SUCCESS; };
    h.IsOffsetX_Settable = [](SAL_Context*, uint32_t) -> int32_t { return GC_ERR_SUCCESS; };
    SAL_CameraDefinition& d = cam.def();
    d.DualADCMode.value = 0;
    d.Width.value = 64;
    d.OffsetX.value = 0;
    const auto set = is_width ? &SAL_IMX53x_SetWidth : &SAL_IMX53x_SetOffsetX;
    const uint32_t value = is_width ? 1000 : 64;
    imx5xx_test::Quiet quiet;
    cam.board().FailNext(sal_common_test::kUnit, SAL_REG_CROP, fakehw::Board::Access::kWrite);
    EXPECT_NE(set(cam.ctx(), value), GC_ERR_SUCCESS);
    EXPECT_EQ(d.Width.value, 64u);
    EXPECT_EQ(d.OffsetX.value, 0u);

    ASSERT_EQ(set(cam.ctx(), value), GC_ERR_SUCCESS);
    EXPECT_EQ(is_width ? d.Width.value : d.OffsetX.value, value);
    const uint32_t x = is_width ? 0 : 64;
    const uint32_t w = is_width ? 1000 : 64;
    EXPECT_EQ(cam.CameraReg(SAL_REG_CROP), ((x + w) / 8) << 16 | (x / 8));
  }
}

// While acquisition runs the four window handlers refuse with -1005 and
// their message, writing nothing and keeping the values; a value the
// settable check refuses changes nothing either.
TEST(Imx542Window, RefusedWhileAcquiringOrNotSettable) {
  struct Handler {
    int32_t (*set)(SAL_Context*, uint32_t);
    const char* message;
  };
  const Handler handlers[] = {
      {&SAL_IMX53x_SetWidth, "SAL_IMX53x_SetWidth ERROR: acquisition is running\n"},
      {&SAL_IMX53x_SetOffsetX, "SAL_IMX53x_SetOffsetX ERROR: acquisition is running\n"},
      {&SAL_IMX4xx_SetWidth, "SAL_IMX4xx_SetWidth ERROR: acquisition is running\n"},
      {&SAL_IMX4xx_SetOffsetX, "SAL_IMX4xx_SetOffsetX ERROR: acquisition is running\n"},
  };
  for (const Handler& handler : handlers) {
    SCOPED_TRACE(handler.message);
    Imx5xxCamera cam(OptionsOf(1774, 68));
    InstallFileFill(cam);
    const uint32_t width = cam.def().Width.value;
    const uint32_t offset = cam.def().OffsetX.value;
    cam.ClearLogs();
    cam.ctx()->acquisition_running = 1;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = handler.set(cam.ctx(), 1000); });
    EXPECT_EQ(r, GC_ERR_ACCESS_DENIED);
    EXPECT_NE(log.find(handler.message), std::string::npos) << log;
    cam.ctx()->acquisition_running = 0;
    // Not a multiple of the increment and beyond the maximum: not settable.
    KvLogQuietScope quiet;
    EXPECT_NE(handler.set(cam.ctx(), 0xFFFFFFF1u), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().Width.value, width);
    EXPECT_EQ(cam.def().OffsetX.value, offset);
    EXPECT_TRUE(cam.board().write_log().empty());
  }
}

}  // namespace
}  // namespace test_imx542_test
