// The kit's PCIe camera of a model opened in the kit's CAL harness as the
// PCIe enumerator builds it: the attributes of the model's device-table
// row, the row's select as the sensor layer, the PCIe device access over
// the camera's driver node. The programs that reset such a camera through
// FGTL share it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/model_select_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace pcie_harness_test {

class HarnessCamera {
 public:
  // The part of the kit camera a family's tests drive (its sensor chip, its
  // link): without it the camera is not opened and ready() is false.
  using KitPart = bool (*)(fakehw::PcieKitCamera& kit);

  HarnessCamera(uint32_t model_id, KitPart needed, const fakehw::PcieKitOptions& options = {})
      : row_(FindCameraDeviceDefinition(model_id)),
        kit_(fakehw::PresentPcieKitCamera(model_id, fakehw::PcieFlashFiles{}, options)) {
    if (row_ == nullptr || kit_ == nullptr || !needed(*kit_)) return;
    fd_ = DAL_PCIe_GetDriver()->open(kit_->camera().node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    fakehw::CalSetup setup = sal_common_pcie::PcieCalSetup(fd_, row_->FillSalHandlers);
    setup.attributes = row_->attributes;
    open_ = harness_.Open(setup);
  }
  ~HarnessCamera() {
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }
  HarnessCamera(const HarnessCamera&) = delete;
  HarnessCamera& operator=(const HarnessCamera&) = delete;

  bool ready() const { return fd_ >= 0 && open_ == GC_ERR_SUCCESS; }
  const CameraDeviceDefinition& row() const { return *row_; }
  SAL_Context& sal() { return harness_.cal()->SAL_ctx; }
  fakehw::Board& board() { return kit_->camera().board; }
  fakehw::PcieKitCamera& kit() { return *kit_; }

  // The camera-wide reset as a GenTL consumer sends it.
  int32_t DeviceInitToDefaults() {
    return FGTL_WritePort(harness_.handle(), FGenTL_FID_DeviceInitToDefaults, nullptr, nullptr);
  }

 private:
  const CameraDeviceDefinition* row_;
  std::unique_ptr<fakehw::PcieKitCamera> kit_;
  int fd_ = -1;
  int32_t open_ = GC_ERR_ERROR;
  fakehw::CalHarness harness_;
};

// A camera of the IMX4xx power boards: its sensor chip, its SLVS-EC link
// and its power-sequence controller are what the tests drive.
inline bool HasChipLinkAndController(fakehw::PcieKitCamera& kit) {
  return kit.sensor_chip() != nullptr && kit.slvs_link() != nullptr &&
         kit.power_controller() != nullptr;
}

class ChipLinkControllerCamera : public HarnessCamera {
 public:
  explicit ChipLinkControllerCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : HarnessCamera(model_id, &HasChipLinkAndController, options) {}
};

// DeviceInitToDefaults on virtual time with the log quiet.
inline int32_t QuietReset(HarnessCamera& camera) {
  fakehw::VirtualClock clock;
  KvLogQuietScope quiet;
  return camera.DeviceInitToDefaults();
}

// The row names one of the generated model selects and the table the
// harness built is that select's.
inline void ExpectBuiltByRowsSelect(HarnessCamera& camera) {
  EXPECT_TRUE(model_select_test::IsModelSelect(camera.row().FillSalHandlers));
  EXPECT_EQ(camera.sal().handlers.FillSalHandlers, camera.row().FillSalHandlers);
}

// A value as the trace words spell it: "0x" and upper-case hex digits.
inline std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", v);
  return text;
}

// The position of the first `word` in `words` at or after `from`, or the
// size of `words`.
inline size_t FindWord(const std::vector<std::string>& words, const std::string& word,
                       size_t from = 0) {
  while (from < words.size() && words[from] != word) ++from;
  return from;
}

// Whether `expected` appears in `words` in its order (other words may lie
// between); on a miss the first word not found is named.
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& words,
                                          const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& word : expected) {
    while (at < words.size() && words[at] != word) ++at;
    if (at == words.size()) {
      std::string all;
      for (const std::string& w : words) all += w + " ";
      return ::testing::AssertionFailure() << "\"" << word << "\" missing in order from:\n"
                                           << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// The name of a parameterised test of one device-table row: "Model<id>".
template <typename Row>
std::string ModelName(const ::testing::TestParamInfo<Row>& info) {
  return "Model" + std::to_string(info.param.model_id);
}

// ---- slot spies ----

// What a spy tells its test of each call: the context, the slot's name and
// its first argument when that is a number (0 otherwise).
using SlotSeen = void (*)(SAL_Context* ctx, const char* slot, double value);

template <typename... A>
double FirstNumber(A... a) {
  if constexpr (sizeof...(A) == 0) {
    return 0.0;
  } else {
    using First = std::tuple_element_t<0, std::tuple<A...>>;
    if constexpr (std::is_arithmetic_v<First>) {
      return static_cast<double>(std::get<0>(std::forward_as_tuple(a...)));
    } else {
      return 0.0;
    }
  }
}

// A spy in place of one slot's handler: tells `seen` of the call, then calls
// the handler it replaced (an empty slot answers a zero result).
template <auto Member, typename Fn>
struct SlotSpyOf;
template <auto Member, typename R, typename... A>
struct SlotSpyOf<Member, R (*)(SAL_Context*, A...)> {
  static inline R (*original)(SAL_Context*, A...) = nullptr;
  static inline const char* name = "";
  static inline SlotSeen seen = nullptr;
  static R Call(SAL_Context* ctx, A... a) {
    if (seen != nullptr) seen(ctx, name, FirstNumber(a...));
    return original != nullptr ? original(ctx, a...) : R{};
  }
};
template <auto Member>
using SlotSpy =
    SlotSpyOf<Member, std::remove_reference_t<decltype(std::declval<SAL_Handlers&>().*Member)>>;

// Puts the spy of slot Member (named `name` to `seen`) in the table.
template <auto Member>
void WatchSlot(SAL_Handlers& h, const char* name, SlotSeen seen) {
  SlotSpy<Member>::original = h.*Member;
  SlotSpy<Member>::name = name;
  SlotSpy<Member>::seen = seen;
  h.*Member = &SlotSpy<Member>::Call;
}
#define KV_WATCH_SLOT(h, slot, seen) \
  pcie_harness_test::WatchSlot<&SAL_Handlers::slot>(h, #slot, seen)

// ---- ports that never finish ----

// A kit camera with one port that never finishes, and what each register
// access costs on the virtual clock meanwhile.
struct StuckPort {
  const char* what;
  fakehw::PcieKitOptions options;
  uint32_t access_cost = 1;
};

// The three ports of a camera with a clock manager and a sensor chip
// behind register 66 that can hang: the clock manager busy, the clock
// manager never done, the sensor port busy (chip: the family's chip).
inline std::vector<StuckPort> StuckClockAndSensorPorts(const fakehw::SensorChip::Options& chip) {
  std::vector<StuckPort> ports(3);
  ports[0].what = "clock manager busy";
  ports[0].options.clock_port = fakehw::ClockManagerPort::Options{};
  ports[0].options.clock_port->stuck_busy = true;
  ports[1].what = "clock manager never done";
  ports[1].options.clock_port = fakehw::ClockManagerPort::Options{};
  ports[1].options.clock_port->never_done = true;
  ports[2].what = "sensor port busy";
  ports[2].options.sensor_chip = chip;
  ports[2].options.sensor_chip->stuck_busy = true;
  return ports;
}

// A reset through FGTL on virtual time: its code and the virtual ms it took.
struct TimedReset {
  int32_t result;
  uint32_t elapsed_ms;
};
// DeviceInitToDefaults with the log quiet, every register access costing
// access_cost virtual ms (the ports are polled without pauses).
inline TimedReset ResetOnVirtualTime(HarnessCamera& camera, uint32_t access_cost) {
  fakehw::VirtualClock clock;
  camera.board().AttachClock(&clock);
  camera.board().SetAccessCost(access_cost);
  const uint32_t began = clock.Now();
  int32_t result = GC_ERR_SUCCESS;
  {
    KvLogQuietScope quiet;
    result = camera.DeviceInitToDefaults();
  }
  camera.board().SetAccessCost(0);
  camera.board().DetachClock();
  return {result, clock.Now() - began};
}

// A handler slot that fails with -1001 whatever it is given: BreakSlot puts
// it in place of the slot's handler.
template <typename Fn>
struct FailingSlotOf;
template <typename... A>
struct FailingSlotOf<int32_t (*)(SAL_Context*, A...)> {
  static int32_t Call(SAL_Context*, A...) { return GC_ERR_ERROR; }
};
template <auto Member>
void BreakSlot(SAL_Handlers& h) {
  h.*Member = &FailingSlotOf<std::remove_reference_t<decltype(h.*Member)>>::Call;
}

// One failing slot of an Initialize (with the sensor steps on or off) and
// the source line its Expected form quotes.
struct InitFailure {
  const char* slot;
  void (*brk)(SAL_Handlers& h);
  bool sensor_init_disabled;
  int line;
};

// Initialize with the one slot broken: the slot's code comes back and the
// log carries the Expected form of `where` (the file's path and the
// function) and the line.
inline void ExpectInitializeQuotes(HarnessCamera& camera, int32_t (*initialize)(SAL_Context*),
                                   const char* where, const InitFailure& f) {
  SCOPED_TRACE(f.slot);
  SAL_Context* ctx = &camera.sal();
  ctx->sensor_init_disabled = f.sensor_init_disabled ? 1 : 0;
  f.brk(ctx->handlers);
  int32_t r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(4, [&] { r = initialize(ctx); });
  ctx->sensor_init_disabled = 0;
  EXPECT_EQ(r, GC_ERR_ERROR);
  const std::string form = std::string("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:") +
                           where + "/Line:" + std::to_string(f.line) + "\n";
  EXPECT_NE(log.find(form), std::string::npos) << form << "not in:\n" << log;
}

// The source lines that the IMX5xx board files' Initialize quotes for its
// shared middle steps.
struct InitLines {
  int enable;
  int gain;
  int reapply;
  int exposure_mode;
  int pixel_format;
  int modes;
};

// Each shared step of such an Initialize broken in turn, with the sensor
// steps on and, for the steps that run regardless, off. (With the sensor
// steps on the reverse re-apply sets the pixel format first, so that slot
// is broken with them off only.) make_camera builds a fresh, ready camera.
template <typename MakeCamera>
void ExpectEachInitStepQuotes(MakeCamera make_camera, int32_t (*initialize)(SAL_Context*),
                              const char* where, const InitLines& l) {
  const InitFailure cases[] = {
      {"EnableSensor", &BreakSlot<&SAL_Handlers::EnableSensor>, false, l.enable},
      {"SetGainSelector", &BreakSlot<&SAL_Handlers::SetGainSelector>, false, l.gain},
      {"SetGain", &BreakSlot<&SAL_Handlers::SetGain>, false, l.gain},
      {"SetSensorBitDepth", &BreakSlot<&SAL_Handlers::SetSensorBitDepth>, false, l.reapply},
      {"SetReverseY", &BreakSlot<&SAL_Handlers::SetReverseY>, false, l.reapply},
      {"SetExposureMode", &BreakSlot<&SAL_Handlers::SetExposureMode>, false, l.exposure_mode},
      {"SetBinningSelector", &BreakSlot<&SAL_Handlers::SetBinningSelector>, false, l.modes},
      {"SetDecimationHorizontal", &BreakSlot<&SAL_Handlers::SetDecimationHorizontal>, false,
       l.modes},
      {"SetExposureMode (sensor steps off)", &BreakSlot<&SAL_Handlers::SetExposureMode>, true,
       l.exposure_mode},
      {"SetPixelFormat (sensor steps off)", &BreakSlot<&SAL_Handlers::SetPixelFormat>, true,
       l.pixel_format},
  };
  for (const InitFailure& c : cases) {
    auto camera = make_camera();
    ASSERT_TRUE(camera->ready());
    fakehw::VirtualClock clock;  // Initialize's waits on virtual time, after the open
    ExpectInitializeQuotes(*camera, initialize, where, c);
  }
}

}  // namespace pcie_harness_test
