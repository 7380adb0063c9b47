// The scientific PCIe set on a kit camera whose board carries the camera
// CPU's command and status window, driven through the client calls; and the
// time-of-flight set's VCSEL board source.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "Layers/TAL/TAL_PCIE_ZL_TOF.h"
#include "Layers/TAL/TAL_Scientific_on_PCIe.h"
#include "platform/kv_log.h"
#include "tests/Layers/TAL/tal_kit_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zls_window.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::Board;
using fakehw::ZlsWindow;

// Interface type 8, sensor type 40: a scientific camera with an interface
// board source.
constexpr DAL_CameraAttributes kScientificAttributes = {701, 40, 3, 8, 0, 0};
// Shares interface type 8 with the scientific attributes; only the first two values differ.
constexpr DAL_CameraAttributes kTofAttributes = {702, 60, 3, 8, 0, 0};

// The camera's auxiliary flags (a microcontroller value): the cooling runs
// when bits 2 and 3 are set. The window of the camera under test answers.
ZlsWindow* g_window = nullptr;
// Stands in for the microcontroller read and answers unit 512 alone. With no window installed it
// reports an invalid parameter instead of dereferencing null. Off still returns bit 2 (0x4) and on
// returns 0xD, so a mode read that tested bit 2 by itself, or compared the whole value with 0xC,
// would give the wrong mode.
GC_ERROR AuxFlags(DAL_Context*, uint32_t unit, uint32_t* value) {
  if (unit != 512 || g_window == nullptr) return GC_ERR_INVALID_PARAMETER;
  *value = g_window->cooling_on() ? 0xCu | 0x1u : 0x4u;
  return GC_ERR_SUCCESS;
}
// Passed by address to TAL_SetExternalOps; at namespace scope it outlives each test that installs
// it.
constexpr TAL_ExternalOps kOps = {AuxFlags, SAL_ZLS_SetCmdRegister, SAL_ZLS_GetCamStatusRegister};

struct RegWrite {
  uint32_t address;
  uint32_t value;
  // Needed so that EXPECT_EQ can compare whole vectors of writes, order included.
  bool operator==(const RegWrite&) const = default;
};
// Lets a failed comparison print the register in decimal and its value in hex. The stream goes
// back to decimal at the end, otherwise the addresses of the following entries would come out in
// hex.
std::ostream& operator<<(std::ostream& os, const RegWrite& w) {
  return os << "{" << w.address << ", 0x" << std::hex << w.value << std::dec << "}";
}

// Gives each test a freshly opened scientific camera with its own command window. The tests drive
// it through client calls or the handlers, then compare the registers written after a mark with
// the state the window model reached.
class ScientificCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ops and the window have to be in place before Open, because Initialize already sends the
    // configured target through them.
    TAL_SetExternalOps(&kOps);
    ZlsWindow::Options options;
    options.interface_reading = 0x190;
    window_ = fakehw::InstallZlsWindow(cam_.board(), 0, options);
    // A plain pointer for AuxFlags, which gets no fixture argument; window_ keeps the ownership.
    g_window = window_.get();
    taltest::KitOptions kit;
    kit.attributes = kScientificAttributes;
    kit.fill_tal = TAL_Scientific_PCIe_Fill_Handlers;
    kit.form = 'F';  // selectors 2, 0, 1, 3; target 25.0 within -10.0 to 100.0
    kit.producer = true;
    ASSERT_EQ(cam_.Open(kit), GC_ERR_SUCCESS);
    tal_ = cam_.tal();
  }
  void TearDown() override {
    // Closing still sends the cooling Off command, so it comes before the window pointer and the
    // ops are taken away.
    cam_.Close();
    g_window = nullptr;
    TAL_SetExternalOps(nullptr);
  }

  // Writes to the window's registers 64, 70 and 71 since the mark.
  std::vector<RegWrite> WindowWrites(size_t from) {
    // Filters a copy of the board's log from the mark onward. Writes to other registers are
    // dropped, among them register 67, which carries the status index; a test that cares about
    // those reads the log itself.
    std::vector<RegWrite> out;
    const std::vector<Board::Write> log = cam_.board().write_log();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].address == 64 || log[i].address == 70 || log[i].address == 71) {
        out.push_back({log[i].address, log[i].value});
      }
    }
    return out;
  }
  // The current log length, which is the index the next write will get. Take it right before the
  // call under test.
  size_t Mark() { return cam_.board().write_log().size(); }

  taltest::KitCamera cam_;
  std::shared_ptr<ZlsWindow> window_;
  TAL_Context* tal_ = nullptr;
};

TEST_F(ScientificCamera, InitializeSelectsTheBoardAndSendsTheConfiguredTarget) {
  ASSERT_EQ(cam_.init_result(), GC_ERR_SUCCESS);
  EXPECT_EQ(tal_->temperature_selector, 2u);
  const std::vector<ZlsWindow::Command> commands = window_->commands();
  // Initialize sends the target and no mode: a mode command would show up as a second entry with
  // command 0. The argument is in hundredths of a degree, 25.0 x 100 = 2500.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command, 1u);
  EXPECT_EQ(commands[0].argument, 2500u);
  EXPECT_DOUBLE_EQ(window_->target_c(), 25.0);
}

TEST_F(ScientificCamera, TargetAndModeReachTheCommandRegistersInOrder) {
  struct Case {
    const char* what;
    uint64_t feature;
    float target;     // for the target feature
    uint32_t mode;    // for the mode feature
    std::vector<RegWrite> writes;
  };
  // Each command is three writes: the command number to 70 (1 target, 0 mode), the argument to 71,
  // and last 32 to 64, when both are in place. Targets go out as signed hundredths: -10.0 is
  // -1000, or 0xFFFFFC18 in two's complement, and 12.345 gives 1234 with the rest dropped.
  const Case cases[] = {
      {"target -10.0", taltest::kDeviceTemperatureControlTarget, -10.0f, 0,
       {{70, 1}, {71, 0xFFFFFC18u}, {64, 32}}},
      {"target 25.0", taltest::kDeviceTemperatureControlTarget, 25.0f, 0,
       {{70, 1}, {71, 2500}, {64, 32}}},
      {"target 12.345", taltest::kDeviceTemperatureControlTarget, 12.345f, 0,
       {{70, 1}, {71, 1234}, {64, 32}}},
      {"mode Auto", taltest::kDeviceTemperatureControlMode, 0, 1, {{70, 0}, {71, 1}, {64, 32}}},
      {"mode Off", taltest::kDeviceTemperatureControlMode, 0, 0, {{70, 0}, {71, 0}, {64, 32}}},
  };
  for (const Case& c : cases) {
    const size_t mark = Mark();
    const int32_t r = c.feature == taltest::kDeviceTemperatureControlTarget
                          ? cam_.WriteF32(c.feature, c.target)
                          : cam_.WriteU32(c.feature, c.mode);
    EXPECT_EQ(r, GC_ERR_SUCCESS) << c.what;
    EXPECT_EQ(WindowWrites(mark), c.writes) << c.what;
  }
  // The state left by the last target row and the last mode row, so these two checks depend on the
  // order of the table.
  EXPECT_DOUBLE_EQ(window_->target_c(), 12.34);
  EXPECT_FALSE(window_->cooling_on());
}

TEST_F(ScientificCamera, ModeIsReadBackFromTheCamera) {
  // Neither mode is 99, so a read that succeeds without storing a value is noticed.
  uint32_t mode = 99;
  ASSERT_EQ(cam_.WriteU32(taltest::kDeviceTemperatureControlMode, 1), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.ReadU32(taltest::kDeviceTemperatureControlMode, &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(tal_->control_mode, 0u);  // the set keeps no mode
  ASSERT_EQ(cam_.WriteU32(taltest::kDeviceTemperatureControlMode, 0), GC_ERR_SUCCESS);
  ASSERT_EQ(cam_.ReadU32(taltest::kDeviceTemperatureControlMode, &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 0u);
}

TEST_F(ScientificCamera, ManualModeIsRefused) {
  const size_t mark = Mark();
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = tal_->handlers.SetDeviceTemperatureControlMode(tal_, 2);
  });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("TAL_Scientific_PCIe_SetDeviceTemperatureControlMode - ERROR: mode not "
                     "implemented (2)\n"), std::string::npos) << log;
  // The refusal comes before the window is touched, so a running mode would not be disturbed.
  EXPECT_TRUE(WindowWrites(mark).empty());
}

TEST_F(ScientificCamera, TargetOutsideTheBoundsIsRefused) {
  // The form's bounds (the model's configuration would set them at
  // Initialize; no model rows are shipped).
  TAL_ApplyTemperatureForm(tal_, TAL_FindTemperatureFormByName('F'));
  // Half a degree beyond each bound, and NaN. Each ordered comparison with NaN is false, so a
  // check written only as below minimum or above maximum would let it through.
  for (float target : {100.5f, -10.5f, std::nanf("")}) {
    const size_t mark = Mark();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      r = tal_->handlers.SetDeviceTemperatureControlTarget(tal_, target);
    });
    EXPECT_EQ(r, KVGC_ERR_PARAM_NOT_SETTABLE) << target;
    EXPECT_NE(log.find("Target temperature is out of range  min:-10.0 max:100.0"),
              std::string::npos) << log;
    EXPECT_TRUE(WindowWrites(mark).empty()) << target;
  }
  // A refused target leaves the configured one stored.
  EXPECT_EQ(tal_->control_target, 25.0f);
}

TEST_F(ScientificCamera, SelectorsZeroToThreeReadTheFourStatusWords) {
  window_->SetStatusTemperature(0, -20.5);
  window_->SetStatusTemperature(1, 11.25);
  window_->SetStatusTemperature(2, 30.0);
  window_->SetStatusTemperature(3, -5.0);
  struct Case {
    uint32_t selector;
    uint32_t index;
    float celsius;
  };
  // The status index is not the selector: 0 reads word 3, 2 reads word 0 and 3 reads word 2; only
  // 1 matches. Four different temperatures make a swapped pair visible.
  const Case cases[] = {{0, 3, -5.0f}, {1, 1, 11.25f}, {2, 0, -20.5f}, {3, 2, 30.0f}};
  for (const Case& c : cases) {
    ASSERT_EQ(cam_.WriteU32(taltest::kDeviceTemperatureSelector, c.selector), GC_ERR_SUCCESS);
    // Marked after the selector is set, so only the writes of the read itself are counted.
    const size_t mark = Mark();
    float t = -999.0f;
    ASSERT_EQ(cam_.ReadF32(taltest::kDeviceTemperature, &t), GC_ERR_SUCCESS) << c.selector;
    EXPECT_FLOAT_EQ(t, c.celsius) << c.selector;
    const std::vector<Board::Write> log = cam_.board().write_log();
    // One reading costs exactly two writes, 16 to register 64 and then the word's index to 67. The
    // assertion also guards the indexing below.
    ASSERT_EQ(log.size(), mark + 2);
    EXPECT_EQ(log[mark].address, 64u);
    EXPECT_EQ(log[mark].value, 16u);
    EXPECT_EQ(log[mark + 1].address, 67u);
    EXPECT_EQ(log[mark + 1].value, c.index) << c.selector;
  }
}

TEST_F(ScientificCamera, SourcesWithoutAStatusWord) {
  struct Case {
    uint32_t selector;
    GC_ERROR code;
    float celsius;
  };
  // 4: the sensor layer's raw die temperature (its default answers -1003
  // here); 8: the interface board (0x190 is 25.0); 5, 6, 7, 9: none.
  const Case cases[] = {{5, GC_ERR_NOT_IMPLEMENTED, 0}, {6, GC_ERR_NOT_IMPLEMENTED, 0},
                        {7, GC_ERR_NOT_IMPLEMENTED, 0}, {9, GC_ERR_NOT_IMPLEMENTED, 0},
                        {8, GC_ERR_SUCCESS, 25.0f}};
  // Form F lists only selectors 0 to 3, so the source function is called with the selector
  // directly instead of going through the selector feature.
  for (const Case& c : cases) {
    float t = -999.0f;
    GC_ERROR r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = TAL_Scientific_PCIe_GetDeviceTemperatureForSelector(tal_, c.selector, &t);
    });
    EXPECT_EQ(r, c.code) << c.selector;
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_FLOAT_EQ(t, c.celsius);
    } else {
      EXPECT_NE(log.find("TAL_Scientific_PCIe_GetDeviceTemperatureForSelector - ERROR: invalid "
                         "sensor selector " + std::to_string(c.selector)), std::string::npos)
          << log;
    }
  }
  // Interface type 9 has no interface board source on this set.
  cam_.cal()->DAL_ctx.attributes.interface_type = 9;
  float t = 0;
  // The same selector 8 gave 25.0 above; only the interface type has changed.
  EXPECT_EQ(TAL_Scientific_PCIe_GetDeviceTemperatureForSelector(tal_, 8, &t),
            GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(ScientificCamera, ClosingSwitchesTheCoolingOff) {
  ASSERT_EQ(cam_.WriteU32(taltest::kDeviceTemperatureControlMode, 1), GC_ERR_SUCCESS);
  // Without this the final check would also pass on a camera whose cooling had never started.
  ASSERT_TRUE(window_->cooling_on());
  const size_t mark = Mark();
  // TearDown closes the camera a second time, so Close has to accept one that is already closed.
  cam_.Close();
  const std::vector<RegWrite> off = {{70, 0}, {71, 0}, {64, 32}};
  EXPECT_EQ(WindowWrites(mark), off);
  EXPECT_FALSE(window_->cooling_on());
}

// The window's wait is bounded by the feature access's timer (armed here as
// the bridge arms it), stretched to twice a long exposure.
TEST(ScientificWait, WindowThatNeverFinishesTimesOut) {
  struct Case {
    float exposure_us;
    int elapsed_ms;
  };
  // Twice 1000 us is only 2 ms, so the 5000 ms timer stands and the wait ends at 5001. Twice 10 s
  // is 20000 ms, which is longer than the timer, so the wait ends at 20001: in both rows the first
  // millisecond past the limit.
  const Case cases[] = {{1000.0f, 5001}, {10.0e6f, 20001}};
  for (const Case& c : cases) {
    // Declared before the camera and so destroyed after it. The waits run on virtual time, so the
    // 20 s row does not take 20 s.
    fakehw::VirtualClock clock(1000);
    TAL_SetExternalOps(nullptr);
    taltest::KitCamera cam;
    ZlsWindow::Options options;
    options.never_finishes = true;
    auto window = fakehw::InstallZlsWindow(cam.board(), 0, options);
    taltest::KitOptions kit;
    kit.attributes = kScientificAttributes;
    kit.fill_tal = TAL_Scientific_PCIe_Fill_Handlers;
    kit.form = 'F';
    // Initialize would send a target and closing would send cooling Off, and each would wait on a
    // window that never finishes. With both turned off, the call below is the only wait.
    kit.initialize = false;
    kit.deinitialize_at_close = false;
    ASSERT_EQ(cam.Open(kit), GC_ERR_SUCCESS);
    CAL_Context* cal = cam.cal();
    cal->SAL_ctx.definition.ExposureTime.value = c.exposure_us;
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      TimeoutTimer_Start(&cal->operation_timer, 5000);
      r = cal->TAL_ctx.handlers.SetDeviceTemperatureControlTarget(&cal->TAL_ctx, 20.0f);
      // Disarmed at once so that nothing later runs against the expired limit.
      TimeoutTimer_Disarm(&cal->operation_timer);
    });
    EXPECT_EQ(r, GC_ERR_TIMEOUT) << c.exposure_us;
    EXPECT_NE(log.find("kvFGenTL Error Timeout after " + std::to_string(c.elapsed_ms) +
                       "ms in fn:SAL_ZLS_LeaderRegsWaitForFinish\n"),
              std::string::npos) << log;
    cam.Close();
  }
}

// ---- time-of-flight set ----

TEST(TimeOfFlight, VcselBoardFromRegister88) {
  struct Case {
    uint32_t raw;
    float celsius;
  };
  // The low 12 bits are a signed count of sixteenths of a degree: 0x190 is 400/16 = 25.0, 0x7FF is
  // 2047/16, and 0x800 is -2048/16 = -128.0, where the sign changes.
  const Case cases[] = {{0x190, 25.0f}, {0xFF0, -1.0f}, {0x7FF, 127.9375f}, {0x800, -128.0f},
                        {0xF190, 25.0f}};  // bits above 11 are not part of the reading
  TAL_SetExternalOps(nullptr);
  taltest::KitCamera cam;
  taltest::KitOptions kit;
  kit.attributes = kTofAttributes;
  kit.fill_tal = TAL_PCIE_ZL_TOF_Fill_Handlers;
  kit.form = 'G';  // selectors 9 and 2
  // Initialize is skipped, so the test chooses its selector itself before the first read.
  kit.initialize = false;
  kit.producer = true;
  ASSERT_EQ(cam.Open(kit), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.WriteU32(taltest::kDeviceTemperatureSelector, 9), GC_ERR_SUCCESS);
  for (const Case& c : cases) {
    // The selector stays at 9 throughout; each read has to fetch the register again to see the new
    // value.
    cam.board().Set(0, 88, c.raw);
    float t = -999.0f;
    ASSERT_EQ(cam.ReadF32(taltest::kDeviceTemperature, &t), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(t, c.celsius) << std::hex << c.raw;
  }
  // The other sources are the common set's: the board register 8.
  cam.board().Set(0, 8, 0x2A4);
  // Same 12-bit scale: 0x2A4 is 676, and 676/16 = 42.25.
  ASSERT_EQ(cam.WriteU32(taltest::kDeviceTemperatureSelector, 2), GC_ERR_SUCCESS);
  float t = 0;
  ASSERT_EQ(cam.ReadF32(taltest::kDeviceTemperature, &t), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(t, 42.25f);
  // Form G does not list 4. The refusal must also leave selector 2 in force, because the failure
  // below is planted on the register that selector reads.
  EXPECT_EQ(cam.WriteU32(taltest::kDeviceTemperatureSelector, 4), KVGC_ERR_PARAM_NOT_SETTABLE);

  cam.board().FailNext(0, 8, Board::Access::kRead);
  GC_ERROR r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = cam.tal()->handlers.GetDeviceTemperature(cam.tal(), &t);
  });
  // Only failure is required, not a particular code. The log line must name this set's own
  // handler, although the source that failed belongs to the common set.
  EXPECT_NE(r, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/TAL/TAL_PCIE_ZL_TOF.cpp "
                     "TAL_PCIE_ZL_TOF_GetDeviceTemperature"), std::string::npos) << log;
}

}  // namespace
