// The GPE variant's timing handlers on the kit's ZV camera: the frame
// period and timing source, the bandwidth-based limit and refused rates,
// burst by activation, the trigger configuration, exposure in whole lines
// with its readiness wait, the feature layer's link limit reaching the
// frame rate, shutter, timestamps, image user data, low power and the
// external voltage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_USB.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Timing.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"
#include "tests/support/log_capture.h"

namespace test_sal_usb_zv_gpe_timing_test {
namespace {

using fakehw::McuPersonality;
using fakehw::ZvFpgaRegisters;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

struct Model {
  uint32_t id;
  uint32_t sensor_type;
};
// The tests pick a model by how it behaves: type 39 rounds exposure to an even number of lines,
// type 34 passes any exposure on to the camera, and type 26 answers that low power mode is not
// implemented.
constexpr Model kType39 = {888, 39};
constexpr Model kType34 = {500, 34};
constexpr Model kType26 = {219, 26};

// Leader timing of the kit's camera: 100 ticks of a 10 MHz clock, 10 us
// lines.
constexpr uint16_t kLineLength = 100;
constexpr uint16_t kClockKhz = 10000;
// Follows from the two constants above: 100 ticks / 10000 kHz = 0.01 ms = 10 us. The exposure
// tests state their expectations in multiples of it, so all three have to change together.
constexpr float kLinePeriod = 10.0f;
// 2048 x 1024 x 2 bytes: limit / payload and back stay exact in float.
constexpr uint32_t kPayload = 4194304;

// A test starts with a fresh type 39 camera and empty write and request logs, so expectations on
// the logs count just what the test itself caused. The host side (feature definition, leader
// template) and the device side (registers, microcontroller) can both be inspected, which lets a
// test tell a stored value from one that was really sent.
class ZvGpeTiming : public ::testing::Test {
 protected:
  void SetUp() override { Build(kType39); }
  void TearDown() override { Release(); }

  // A camera of the model whose microcontroller applies the leader as the
  // camera does, with the family's table and the timing handlers in their
  // slots, exposure available up to 1 s.
  void Build(const Model& model) {
    // A test may call Build again for another model, so the camera made by SetUp goes first.
    // References taken earlier from def(), fpga() or leader() are dead after this.
    Release();
    cam_ = std::make_unique<fakehw::ZvUsbCamera>(model.id, model.sensor_type);
    // The leader must be in the microcontroller before ReadLeaderCopy fetches it on the next line;
    // swapped, the host would copy a leader without the 10 us line timing.
    cam_->ApplyLeaderLikeCamera(kLineLength, kClockKhz);
    // A failed ASSERT returns from Build alone. When that happens under SetUp, googletest skips
    // the test body; when a test calls Build itself, the body runs on with a half-prepared camera.
    ASSERT_EQ(cam_->ReadLeaderCopy(), GC_ERR_SUCCESS);
    SAL_USB_ZV_Fill_Handlers(ctx());
    ASSERT_EQ(SAL_USB_ZV_GP_CreateSpecContext(ctx()), GC_ERR_SUCCESS);
    SAL_Handlers& h = ctx()->handlers;
    // These five assignments replace what the family's table holds in the same slots, so they have
    // to come after SAL_USB_ZV_Fill_Handlers.
    h.SetTriggerMode = SAL_USB_ZV_GPE_SetTriggerMode;
    h.SetAcquisitionFrameRate = SAL_USB_ZV_GPE_SetAcquisitionFrameRate;
    h.SetExposureTime = SAL_USB_ZV_GPE_SetExposureTime;
    h.IsExposureTime_Settable = SAL_USB_ZV_GPE_IsExposureTime_Settable;
    h.GetExposureTime = SAL_USB_ZV_GPE_GetExposureTime;
    def().ExposureTime.available = 1;
    def().ExposureTime.max = 1000000.0f;
    def().PayloadSize.value = kPayload;
    def().AcquisitionBurstFrameCount.value = 1;
    // The features whose settable checks the handlers ask. The lists hold
    // values the handlers themselves refuse, so that their own checks show.
    static constexpr uint32_t kShutterModes[] = {0, 1, 2};
    static constexpr uint32_t kResetSources[] = {0, 1, 5, 9, 17, 19, 20, 22};
    static constexpr uint32_t kResetModes[] = {0, 1, 2};
    static constexpr uint32_t kLowPowerModes[] = {0, 1, 2};
    // Value, list, list length, availability. The length must follow the array when a value is
    // added (3, 8, 3 and 3 now), and the arrays are static because the definition goes on pointing
    // at them after Build has returned.
    def().SensorShutterMode = {0, kShutterModes, 3, 1};
    def().TimestampResetSource = {0, kResetSources, 8, 1};
    def().TimestampResetMode = {0, kResetModes, 3, 1};
    def().SensorLowPowerMode = {0, kLowPowerModes, 3, 1};
    def().TimestampResetSourceInvert.available = 1;
    // Drops whatever the preparation itself wrote or requested, so tests can expect empty logs and
    // exact counts.
    fpga().ClearWrites();
    mcu().ClearRequests();
  }
  void Release() {
    // ctx() goes through cam_, so this check has to come first. It covers the first Build, which
    // calls Release before there is a camera.
    if (cam_ == nullptr) return;
    // The fixture frees this context itself, while the SAL context that holds the pointer still
    // exists. The slot is then cleared so that no freed pointer is left in it when the camera is
    // destroyed.
    std::free(ctx()->spec_contexts.spec_context2.ptr);
    ctx()->spec_contexts.spec_context2 = {};
    cam_.reset();
  }

  // Mind the names: ctx() here is the SAL context, while the camera's own ctx() is the DAL
  // context, reached through dal().
  SAL_Context* ctx() { return cam_->sal(); }
  DAL_Context* dal() { return cam_->ctx(); }
  SAL_CameraDefinition& def() { return ctx()->definition; }
  McuPersonality& mcu() { return cam_->mcu(); }
  ZvFpgaRegisters& fpga() { return cam_->fpga(); }
  // The host's copy of the leader, which handlers edit before sending. LeaderWord32 looks at the
  // other end, the image held by the microcontroller.
  uint8_t* leader() { return dal()->zv_leader_template; }

  // The register writes among the given registers, in order.
  Writes WritesOf(std::initializer_list<uint32_t> regs) {
    // The outer loop runs over the log, so the result keeps the order of the writes, not that of
    // the argument: WritesOf({4, 98}) can return 98, 4, 98. A register listed twice would have its
    // writes returned twice.
    Writes out;
    for (const auto& w : fpga().writes()) {
      for (uint32_t r : regs) {
        if (w.first == r) out.push_back(w);
      }
    }
    return out;
  }
  uint32_t LeaderWord32(size_t at) {
    const std::vector<uint8_t> image = mcu().Leader();
    // Least significant byte first. The top byte is cast before the shift because a uint8_t
    // promotes to int, where a value of 0x80 or more shifted by 24 would reach the sign bit.
    return image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
           static_cast<uint32_t>(image[at + 3]) << 24;
  }

  std::unique_ptr<fakehw::ZvUsbCamera> cam_;
};

// ---- frame rate ----

TEST_F(ZvGpeTiming, FrameRateTimingProgramsThePeriodInTicksOfTheLimitedRate) {
  struct Case {
    float request, limit;
    Writes period;
    float stored;
  };
  // The period is 104000000 ticks / rate, split into 16-bit words from register 100 up. 100 frames
  // a second give 1040000 = 0x000FDE80; 80 cut to a limit of 50 gives 2080000 = 0x001FBD00. A
  // limit of 0 means no limit. For 0.01 the float is slightly below 0.01, hence 10400000232 ticks
  // instead of 10400000000.
  const Case cases[] = {
      {100.0f, 0.0f, {{100, 0xDE80}, {101, 0x000F}, {102, 0}}, 100.0f},
      {80.0f, 50.0f, {{100, 0xBD00}, {101, 0x001F}, {102, 0}}, 50.0f},    // limited
      {80.0f, 100.0f, {{100, 0xD620}, {101, 0x0013}, {102, 0}}, 80.0f},   // under the limit
      {0.01f, 0.0f, {{100, 0x68E8}, {101, 0x6BE3}, {102, 2}}, 0.01f},     // bits 32-39
  };
  def().AcquisitionTimingMode.value = 1;
  // A range down to 0.01 frames a second, whose period needs bits 32-39.
  def().AcquisitionFrameRate.min = 0.01f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    fpga().ClearWrites();
    def().AcquisitionFrameRateLimitBandwidthBased.value = c.limit;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), c.request));
    EXPECT_EQ(c.period, WritesOf({100, 101, 102}));
    EXPECT_EQ(1u, fpga().Get(99)) << "the period counter";
    EXPECT_NE(0u, fpga().Get(96) & 0x20);
    // The limited rate is what gets stored: a request of 80 under a limit of 50 reads back as 50.
    EXPECT_FLOAT_EQ(c.stored, def().AcquisitionFrameRate.value);
  }
}

TEST_F(ZvGpeTiming, TheFramePeriodStartsAtOnceOnlyWhileAcquisitionRuns) {
  def().AcquisitionTimingMode.value = 1;
  // 0x0100 is an unrelated bit of register 4. It shows that the running case sets bit 1 by
  // read-modify-write and does not overwrite the register.
  fpga().Set(4, 0x0100);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), 30.0f));
  EXPECT_EQ(0x0100u, fpga().Get(4)) << "not running: register 4 untouched";
  ctx()->acquisition_running = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), 30.0f));
  EXPECT_EQ(0x0102u, fpga().Get(4)) << "bit 1 set, the rest kept";
}

TEST_F(ZvGpeTiming, ARateWithoutAPeriodIsRefusedBeforeAnyRegisterIsWritten) {
  def().AcquisitionTimingMode.value = 1;
  def().AcquisitionFrameRate.value = 25.0f;
  // Zero, a negative rate and infinity have no usable period: infinity would come out as 0 ticks.
  // NaN is in the list because it compares false with any number, so a check written as rate <= 0
  // would let it through.
  const float rates[] = {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity()};
  for (float rate : rates) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), rate));
    EXPECT_TRUE(fpga().writes().empty());
    EXPECT_FLOAT_EQ(25.0f, def().AcquisitionFrameRate.value);
  }
}

// Under frame-rate timing a new rate outside the range the camera reports
// is refused before any register and the rate in force stays; the rate in
// force given again is taken even after its range narrowed.
TEST_F(ZvGpeTiming, AFrameRateOutsideTheReportedRangeIsRefusedUnderFrameRateTiming) {
  SAL_FeatureRangeF32& rate = def().AcquisitionFrameRate;
  rate.available = 1;
  rate.min = 0.1f;
  rate.max = 10000.0f;
  rate.value = 25.0f;
  def().AcquisitionTimingMode.value = 1;
  // One request above the maximum, one below the minimum and one far beyond both. LoggedAt runs
  // the call with logging disabled, so the result has to be carried out of the lambda in r.
  for (const float request : {10010.0f, 0.05f, 1e30f}) {
    SCOPED_TRACE(request);
    fpga().ClearWrites();
    int32_t r = GC_ERR_SUCCESS;
    kvtest::LoggedAt(KV_DL_DISABLED,
                     [&] { r = SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), request); });
    EXPECT_EQ(GC_ERR_INVALID_VALUE, r);
    EXPECT_TRUE(fpga().writes().empty());
    EXPECT_FLOAT_EQ(25.0f, rate.value);
  }
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), 10000.0f));
  EXPECT_FLOAT_EQ(10000.0f, rate.value);
  // The maximum drops below the 10000 in force. Setting the timing mode programs the stored rate
  // again, and it must still be accepted: 104000000 / 10000 = 10400 = 0x28A0.
  rate.max = 50.0f;
  fpga().ClearWrites();
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetAcquisitionTimingMode(ctx(), 1));
  EXPECT_EQ((Writes{{100, 0x28A0}, {101, 0}, {102, 0}}), WritesOf({100, 101, 102}));
}

TEST_F(ZvGpeTiming, FreeRunChoosesTheTimingSourceByTriggerModeAndIgnoresTheRate) {
  struct Case {
    uint32_t trigger_mode;
    uint32_t source;
    bool waits;
  };
  // Without a trigger, register 99 takes source 17 and bit 5 of register 96 is cleared; with the
  // trigger on, it takes source 0 and the bit is set.
  const Case cases[] = {{0, 17, false}, {1, 0, true}};
  def().AcquisitionTimingMode.value = 0;
  def().AcquisitionFrameRate.value = 12.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger_mode);
    def().TriggerMode.value = c.trigger_mode;
    // Bit 5 starts out opposite to what the case expects, so a handler that left register 96 alone
    // would fail. Register 4 starts with bit 1 set for the same reason.
    fpga().Set(96, c.waits ? 0x0001 : 0x0021);
    fpga().Set(4, 0x0103);
    fpga().ClearWrites();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), 99.0f));
    EXPECT_EQ(c.waits ? 0x0021u : 0x0001u, fpga().Get(96));
    EXPECT_EQ(c.source, fpga().Get(99));
    EXPECT_EQ(0x0101u, fpga().Get(4)) << "bit 1 cleared";
    EXPECT_TRUE(WritesOf({100, 101, 102, 103}).empty());
    // The requested 99 is dropped: the call succeeds, but neither the period registers nor the
    // stored 12 change. The stored rate stays ready for a later switch to frame-rate timing.
    EXPECT_FLOAT_EQ(12.0f, def().AcquisitionFrameRate.value);
  }
}

TEST_F(ZvGpeTiming, TimingModeRefusalsAndTheSwitchReprogramsTheStoredRate) {
  // Frame-rate timing and the trigger exclude each other. The rate setter refuses the pair here,
  // and SetTriggerMode refuses it from its side in TriggerSettersRefuseWhatTheCameraHasNot.
  def().AcquisitionTimingMode.value = 1;
  def().TriggerMode.value = 1;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), 10.0f))
      << "no frame-rate timing under trigger";
  def().AcquisitionTimingMode.value = 2;
  def().TriggerMode.value = 0;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), 10.0f));
  EXPECT_TRUE(fpga().writes().empty());

  def().AcquisitionTimingMode.value = 0;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetAcquisitionTimingMode(ctx(), 2));
  EXPECT_EQ(0u, def().AcquisitionTimingMode.value) << "the refused mode is not stored";
  EXPECT_TRUE(fpga().writes().empty());
  // The rate is put straight into the definition, so the period words seen below can come from the
  // mode switch alone.
  def().AcquisitionFrameRate.value = 100.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetAcquisitionTimingMode(ctx(), 1));
  EXPECT_EQ((Writes{{100, 0xDE80}, {101, 0x000F}, {102, 0}}), WritesOf({100, 101, 102}));
}

TEST_F(ZvGpeTiming, AFailedPeriodWriteIsAnsweredAndTheRateIsNotStored) {
  def().AcquisitionTimingMode.value = 1;
  def().AcquisitionFrameRate.value = 25.0f;
  // The low word goes to register 100 before 101 fails, so 100 already holds the new 0xDE80 while
  // 101 keeps its marker 0x0777. The handler stops there: register 99 is not switched to the
  // period counter and the stored rate remains 25.
  fpga().FailWrite(101);
  fpga().Set(101, 0x0777);
  EXPECT_EQ(GC_ERR_ERROR, SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), 100.0f));
  EXPECT_EQ(0xDE80u, fpga().Get(100));
  EXPECT_EQ(0x0777u, fpga().Get(101));
  EXPECT_TRUE(WritesOf({99, 102, 103}).empty()) << "nothing after the failed write";
  EXPECT_FLOAT_EQ(25.0f, def().AcquisitionFrameRate.value);
}

// ---- burst ----

TEST_F(ZvGpeTiming, BurstCountByTriggerModeAndActivation) {
  struct Case {
    uint32_t trigger_mode, activation, count;
    Writes expected;  // register 103
  };
  // With the trigger on, register 103 takes the count, except that a count of 1 becomes 0 under
  // activations 3 and 4: {1, 3, 1} writes 0, but {1, 3, 5} writes 5. Activation 2 writes nothing,
  // and without a trigger the register is set to 0 whatever the count.
  const Case cases[] = {
      {1, 3, 1, {{103, 0}}}, {1, 0, 1, {{103, 1}}}, {1, 1, 4, {{103, 4}}},
      {1, 3, 5, {{103, 5}}}, {1, 4, 1, {{103, 0}}}, {1, 2, 5, {}},
      {0, 0, 5, {{103, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.trigger_mode << "/" << c.activation << "/" << c.count);
    def().TriggerMode.value = c.trigger_mode;
    def().TriggerActivation.value = c.activation;
    fpga().ClearWrites();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount(ctx(), c.count));
    EXPECT_EQ(c.expected, fpga().writes());
    // The count is stored even where the register got 0 or was not written, so reading the feature
    // back gives the request and not the register.
    EXPECT_EQ(c.count, def().AcquisitionBurstFrameCount.value);
  }
  fpga().ClearWrites();
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount(ctx(), 0));
  EXPECT_TRUE(fpga().writes().empty());
  // The refused 0 leaves the 5 of the last case in place.
  EXPECT_EQ(5u, def().AcquisitionBurstFrameCount.value);
}

// ---- trigger ----

TEST_F(ZvGpeTiming, TheTriggerConfigurationFollowsSourceAndActivation) {
  struct Case {
    uint32_t mode, source, activation;
    uint32_t register4;  // over 0x0105 held before
    bool leader_bit;
  };
  // In register 4, bit 13 is set for source 1, bit 14 for activations 1 and 4, and bit 15 for
  // activations 0 and 1. Activation 0 gives 0xA000 and activation 4 gives 0x6000, each over the
  // kept 0x0105. Source 0 or mode 0 leaves the three bits clear, while the leader bit follows the
  // mode alone.
  const Case cases[] = {
      {1, 1, 0, 0xA105, true}, {1, 1, 1, 0xE105, true}, {1, 1, 3, 0x2105, true},
      {1, 1, 4, 0x6105, true}, {1, 0, 1, 0x0105, true}, {0, 1, 1, 0x0105, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << "/" << c.source << "/" << c.activation);
    def().TriggerSource.value = c.source;
    def().TriggerActivation.value = c.activation;
    // All three trigger bits start set, so a case that expects them clear proves that the handler
    // cleared them.
    fpga().Set(4, 0xE105);
    fpga().ClearWrites();
    mcu().ClearRequests();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTriggerMode(ctx(), c.mode));
    // Register 98 is 1 while register 4 is rewritten and 0 afterwards; the order of the three
    // writes is part of the expectation.
    EXPECT_EQ((Writes{{98, 1}, {4, c.register4}, {98, 0}}), WritesOf({4, 98}));
    EXPECT_EQ(c.leader_bit, (leader()[29] & 0x40) != 0);
    ASSERT_EQ(1u, mcu().memory_writes().size());
    // The address counts 16-bit words from 0x4000: word 14 starts at leader byte 28, so the write
    // takes in byte 29 with the trigger bit.
    EXPECT_EQ(0x400E, mcu().memory_writes()[0].address);
    EXPECT_EQ(0x81, mcu().memory_writes()[0].flags);
    EXPECT_EQ(c.mode, def().TriggerMode.value);
  }
}

// A step that fails while register 98 is 1 ends the trigger mode change
// with its code and still writes 98 := 0; the mode stays and the retry
// configures the trigger.
TEST_F(ZvGpeTiming, AFailedTriggerRewriteEndsWithRegister98AtZero) {
  struct Case {
    const char* step;
    bool read;
  };
  for (const Case& c : {Case{"register 4 read", true}, Case{"register 4 write", false}}) {
    SCOPED_TRACE(c.step);
    // The retry at the end of the loop leaves mode 1 stored, so the second case has to start from
    // 0 again for the check after the failure to mean anything.
    def().TriggerMode.value = 0;
    def().TriggerSource.value = 1;
    def().TriggerActivation.value = 0;
    fpga().Set(4, 0x0105);
    fpga().ClearWrites();
    if (c.read) {
      fpga().FailRead(4);
    } else {
      fpga().FailWrite(4);
    }
    EXPECT_NE(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTriggerMode(ctx(), 1));
    EXPECT_EQ(0u, fpga().Get(98));
    EXPECT_EQ(0u, def().TriggerMode.value);

    fpga().ClearWrites();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTriggerMode(ctx(), 1));
    EXPECT_EQ((Writes{{98, 1}, {4, 0xA105}, {98, 0}}), WritesOf({4, 98}));
    EXPECT_EQ(1u, def().TriggerMode.value);
  }
}

// Covers both kinds of refusal: values the handlers do not take, and a trigger mode that clashes
// with frame-rate timing. A refusal must come before any register or leader write and must keep
// the stored value, as the selector shows by staying at 5.
TEST_F(ZvGpeTiming, TriggerSettersRefuseWhatTheCameraHasNot) {
  def().AcquisitionTimingMode.value = 1;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetTriggerMode(ctx(), 1));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetTriggerSource(ctx(), 2));
  for (uint32_t activation : {2u, 5u}) {
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetTriggerActivation(ctx(), activation));
  }
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_TRUE(mcu().memory_writes().empty());
  for (uint32_t selector : {0u, 4u, 5u}) {
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTriggerSelector(ctx(), selector));
    EXPECT_EQ(selector, def().TriggerSelector.value);
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetTriggerSelector(ctx(), 2));
  EXPECT_EQ(5u, def().TriggerSelector.value);
}

TEST_F(ZvGpeTiming, SourceAndActivationRerunTheStoredTriggerMode) {
  def().TriggerMode.value = 1;
  def().TriggerActivation.value = 0;
  // The low bits belong to other settings. Source 1 adds bit 12 (0x1003) and source 0 takes it
  // away again (0x0003), leaving them as they were.
  fpga().Set(3, 0x0003);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTriggerSource(ctx(), 1));
  EXPECT_EQ(0x1003u, fpga().Get(3));
  EXPECT_EQ(0xA000u, fpga().Get(4) & 0xE000) << "activation 0";
  // TriggerMode is not set again in this test. The new bits in register 4 show that the activation
  // setter applies the stored mode 1 anew.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTriggerActivation(ctx(), 4));
  EXPECT_EQ(0x6000u, fpga().Get(4) & 0xE000);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTriggerSource(ctx(), 0));
  EXPECT_EQ(0x0003u, fpga().Get(3));
  EXPECT_EQ(0u, fpga().Get(4) & 0xE000);
}

// ---- exposure ----

TEST_F(ZvGpeTiming, ExposureGoesInWholeEvenLinesAndNotBelowOneLine) {
  struct Case {
    Model model;
    float request;
    uint32_t written;  // leader bytes 56-59
    float applied;     // lines the camera took x line period
  };
  // Type 39 rounds to the nearest line, then down to an even count, then up to the minimum of one
  // line: 65 us is 6.5 lines, rounded to 7, made 6, written as 60. Type 34 sends 37 us unchanged,
  // and the stored value becomes the 40 us the camera took.
  const Case cases[] = {
      {kType39, 35.0f, 40, 40.0f},  // 3.5 lines: 4
      {kType39, 5.0f, 10, 10.0f},   // 0.5 lines: 1, odd: 0, raised to the minimum
      {kType39, 44.0f, 40, 40.0f},
      {kType39, 65.0f, 60, 60.0f},  // 6.5 lines: 7, odd: 6
      {kType34, 37.0f, 37, 40.0f},  // any count: the camera rounds 3.7 lines
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model.sensor_type << "/" << c.request);
    Build(c.model);
    // A null output is allowed here: the call still works out the limits in the definition, and
    // the minimum becomes one line period, 10 us. The setter needs that minimum to raise the 5 us
    // request to 10.
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetExposureTime(ctx(), nullptr));
    EXPECT_FLOAT_EQ(kLinePeriod, def().ExposureTime.min);
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetExposureTime(ctx(), c.request));
    EXPECT_EQ(c.written, LeaderWord32(56));
    ASSERT_EQ(1u, mcu().memory_writes().size());
    // Word 0x1C past 0x4000 is word 28, which is leader byte 56, where the exposure starts.
    EXPECT_EQ(0x401C, mcu().memory_writes()[0].address);
    EXPECT_EQ(0x81, mcu().memory_writes()[0].flags);
    EXPECT_FLOAT_EQ(c.applied, def().ExposureTime.value);
    EXPECT_FLOAT_EQ(kLinePeriod, def().SensorLinePeriod.value);
  }
}

TEST_F(ZvGpeTiming, ExposureReadsBackFromTheLeaderHalvedInChannelOnePlusTwo) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetExposureTime(ctx(), 80.0f));
  float exposure = 0.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetExposureTime(ctx(), &exposure));
  EXPECT_FLOAT_EQ(80.0f, exposure);
  // Same leader, different readout: after these two settings the 80 us read back as 40. The line
  // period is not halved and stays at 10 us.
  SAL_USB_ZV_GP_SetDPValue(ctx(), 0, 2, 4, 5);  // one value per pixel
  SAL_USB_ZV_GP_SetDPValue(ctx(), 1, 1, 1, 2);  // channel 1+2
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetExposureTime(ctx(), &exposure));
  EXPECT_FLOAT_EQ(40.0f, exposure);
  float period = 0.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetSensorLinePeriod(ctx(), &period));
  EXPECT_FLOAT_EQ(kLinePeriod, period);
}

TEST_F(ZvGpeTiming, ExposureSettableChecksAvailabilityAndTheMaximumOnly) {
  def().ExposureTime.min = 10.0f;
  def().ExposureTime.max = 100.0f;
  // 1 us lies below the minimum of 10 and still passes, since the setter raises short requests
  // itself instead of refusing them.
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_IsExposureTime_Settable(ctx(), 1.0f)) << "no minimum";
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_IsExposureTime_Settable(ctx(), 100.0f));
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_USB_ZV_GPE_IsExposureTime_Settable(ctx(), 100.5f));
  });
  EXPECT_NE(std::string::npos, log.find("out of range 100.500000 (10.000000,100.000000)")) << log;
  // The setter asks the same check first, so 150 us against a maximum of 100 ends before the
  // leader is sent.
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_USB_ZV_GPE_SetExposureTime(ctx(), 150.0f));
  def().ExposureTime.available = 0;
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_USB_ZV_GPE_IsExposureTime_Settable(ctx(), 50.0f));
  EXPECT_TRUE(mcu().memory_writes().empty());
}

TEST_F(ZvGpeTiming, UnderSoftwareTriggerTheReadinessWaitEndsAtReadyAndNeverFails) {
  struct Case {
    const char* what;
    bool running;
    uint32_t source;
    uint32_t busy_reads;
    uint32_t reads;  // of register 4
    uint64_t slept_ms;
  };
  // Register 4 is polled every 10 ms. Three busy reads cost 30 ms and the fourth finds the camera
  // ready. If it never gets ready, the wait gives up after 51 polls, 510 ms, and the exposure call
  // still succeeds. Source 1 or a stopped acquisition skips the wait.
  const Case cases[] = {
      {"ready after 3", true, 0, 3, 4, 30},
      {"never ready: 51 polls", true, 0, ZvFpgaRegisters::kNeverReady, 51, 510},
      {"hardware trigger: no wait", true, 1, ZvFpgaRegisters::kNeverReady, 0, 0},
      {"stopped: no wait", false, 0, ZvFpgaRegisters::kNeverReady, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new clock for each case, so slept_ms() starts from zero.
    fakehw::VirtualClock clock(1000);
    def().TriggerMode.value = 1;
    def().TriggerSource.value = c.source;
    ctx()->acquisition_running = c.running ? 1 : 0;
    fpga().SetTriggerReadiness(c.busy_reads);
    // Other calls may have read register 4 before, so just the difference is compared.
    const uint32_t before = fpga().reads(4);
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetExposureTime(ctx(), 40.0f));
    EXPECT_EQ(c.reads, fpga().reads(4) - before);
    EXPECT_EQ(c.slept_ms, clock.slept_ms());
  }
}

// ---- the feature layer's frame-rate entry ----

TEST_F(ZvGpeTiming, ALinkLimitOnATypeThirtyFourCameraReachesTheFrameRateThroughTheFeatureLayer) {
  Build(kType34);
  CHF_Context* chf = cam_->AttachFeatureLayer();
  def().AcquisitionTimingMode.value = 1;
  def().AcquisitionFrameRate.value = 100.0f;
  // 300000000 / 4194304 is about 71.5 frames a second, and multiplied by the payload again it
  // gives the 300 of the bandwidth command. The period registers carry 1040000 ticks, the stored
  // 100 frames a second.
  ASSERT_EQ(GC_ERR_SUCCESS, CHF_USB_SetDeviceLinkThroughputLimitLocal(chf, 300000000, 1));
  // payload x (limit / payload) / 10^6: the megabytes a second sent on.
  EXPECT_EQ((std::vector<uint16_t>{300}), mcu().BandwidthCommands());
  EXPECT_EQ((Writes{{100, 0xDE80}, {101, 0x000F}, {102, 0}}), WritesOf({100, 101, 102}))
      << "the stored rate in frame-rate timing";
}

TEST_F(ZvGpeTiming, SetFpsRunsFreeInTimingModeZeroAndStopsAtAFailedBandwidthCommand) {
  def().AcquisitionTimingMode.value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetFPS(ctx(), 50.0f));
  // 209715200 bytes a second are cut to 209 whole megabytes, not rounded to 210.
  EXPECT_EQ((std::vector<uint16_t>{209}), mcu().BandwidthCommands());  // 4194304 x 50 / 10^6
  EXPECT_EQ(17u, fpga().Get(99));

  fpga().ClearWrites();
  // The bandwidth command goes out before the rate registers. When it fails, SetFPS returns the
  // error and the timing stays as it was.
  mcu().FailCommand(0xFE);
  fakehw::VirtualClock clock;  // the host's retries wait on it
  EXPECT_NE(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetFPS(ctx(), 50.0f));
  EXPECT_TRUE(WritesOf({96, 99, 100}).empty());
}

// ---- shutter, timestamps, user data ----

TEST_F(ZvGpeTiming, ShutterModeTwoSetsTheResetReleaseBitAndOneClearsIt) {
  struct Case {
    uint32_t mode;
    uint8_t before, after;
  };
  // The bit is 0x10 of leader byte 30. Mode 1 starts from 0x13 to show that the neighbouring bits
  // stay, and mode 0 starts with the bit set to show that it is left alone.
  const Case cases[] = {{2, 0x00, 0x10}, {1, 0x13, 0x03}, {0, 0x10, 0x10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    leader()[30] = c.before;
    mcu().ClearRequests();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetSensorShutterMode(ctx(), c.mode));
    EXPECT_EQ(c.after, leader()[30]);
    ASSERT_EQ(1u, mcu().memory_writes().size());
    EXPECT_EQ(0x400E, mcu().memory_writes()[0].address);
    EXPECT_EQ(0, mcu().memory_writes()[0].flags);
    EXPECT_EQ(c.mode, def().SensorShutterMode.value);
  }
  mcu().ClearRequests();
  // 3 is missing from the list Build put into the definition, so the settable check answers before
  // the handler's own code sees it.
  EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, SAL_USB_ZV_GPE_SetSensorShutterMode(ctx(), 3))
      << "the feature's own check comes first";
  EXPECT_TRUE(mcu().memory_writes().empty());
  EXPECT_EQ(0u, def().SensorShutterMode.value);
}

TEST_F(ZvGpeTiming, TheTimestampIsAssembledFromFourWordsUnlessMarkedInvalid) {
  // Register 80 holds the lowest word. Of register 83 the low 12 bits count: 0x7444 adds 0x444 on
  // top, which makes a 60-bit stamp. Bit 15 marks the stamp invalid, and the output is then left
  // untouched.
  fpga().Set(80, 0x1111);
  fpga().Set(81, 0x2222);
  fpga().Set(82, 0x3333);
  fpga().Set(83, 0x7444);  // bits 12-14 are not part of the count
  uint64_t stamp = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetTimestamp(ctx(), &stamp));
  EXPECT_EQ(0x0444333322221111u, stamp);
  fpga().Set(83, 0x8444);
  stamp = 5;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_USB_ZV_GPE_GetTimestamp(ctx(), &stamp));
  EXPECT_EQ(5u, stamp);
}

TEST_F(ZvGpeTiming, TimestampResetSourceModeAndInvertShareRegisterFiftyOne) {
  fpga().Set(51, 0x5000);  // invert and arm-once kept by the source
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTimestampResetSource(ctx(), 17));
  EXPECT_EQ(0x5100u, fpga().Get(51));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTimestampResetSource(ctx(), 1));
  EXPECT_EQ(0x5001u, fpga().Get(51)) << "only bit 0 of the source field";
  // Each source is one bit of the register or none: 9 is bit 4, 20 is bit 9, 22 is bit 10, 19 is
  // bit 11. A new source has to clear the bit of the one before it, which the running sequence
  // checks.
  const std::pair<uint32_t, uint32_t> sources[] = {{0, 0}, {9, 0x010}, {19, 0x800}, {20, 0x200},
                                                   {22, 0x400}};
  for (const auto& [source, bits] : sources) {
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTimestampResetSource(ctx(), source));
    EXPECT_EQ(0x5000u | bits, fpga().Get(51)) << source;
  }
  fpga().ClearWrites();
  // Source 5 and mode 2 are in the lists from Build, so they pass the settable check and meet the
  // handlers' own refusal, which has a different code.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetTimestampResetSource(ctx(), 5));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_USB_ZV_GPE_SetTimestampResetMode(ctx(), 2));
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_EQ(22u, def().TimestampResetSource.value);

  // Modes 1 and 0 swap bits 15 and 14: 0x5400 becomes 0x9400, and later 0x8400 becomes 0x4400.
  // Invert is bit 12 alone, so 0x9400 becomes 0x8400. Source bit 0x400 survives all three calls.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTimestampResetMode(ctx(), 1));
  EXPECT_EQ(0x9400u, fpga().Get(51));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTimestampResetSourceInvert(ctx(), 0));
  EXPECT_EQ(0x8400u, fpga().Get(51));
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetTimestampResetMode(ctx(), 0));
  EXPECT_EQ(0x4400u, fpga().Get(51));
  EXPECT_EQ(0u, def().TimestampResetMode.value);
}

TEST_F(ZvGpeTiming, TimestampResetTouchesNothing) {
  const uint32_t reads = fpga().reads(51);
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_TimestampReset(ctx()));
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_EQ(reads, fpga().reads(51));
  EXPECT_TRUE(mcu().requests().empty());
}

TEST_F(ZvGpeTiming, ImageUserDataGoesToByte128OfTheFpgaLeader) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_SetImageUserData(ctx(), 0x12345678));
  // Register 11 takes the byte position first, then 12 and 13 take the low and high halves of the
  // value.
  EXPECT_EQ((Writes{{11, 128}, {12, 0x5678}, {13, 0x1234}}), fpga().writes());
  EXPECT_EQ(0x12345678u, def().ImageUserData.value);
}

// ---- low power and voltage ----

TEST_F(ZvGpeTiming, LowPowerModeSetsLeaderByteSeventeenBitSeven) {
  struct Case {
    uint32_t mode;
    int32_t result;
    uint8_t before, after;
    size_t writes;
  };
  // The bit works inversely to the mode number: mode 0 sets bit 7 (0x31 to 0xB1) and mode 2 clears
  // it. Mode 1 is in the definition's list, but the handler refuses it and sends nothing.
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, 0x31, 0xB1, 1},
      {2, GC_ERR_SUCCESS, 0xB1, 0x31, 1},
      {1, GC_ERR_INVALID_PARAMETER, 0xB1, 0xB1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    leader()[17] = c.before;
    mcu().ClearRequests();
    EXPECT_EQ(c.result, SAL_USB_ZV_GPE_SensorLowPowerMode(ctx(), c.mode));
    EXPECT_EQ(c.after, leader()[17]);
    ASSERT_EQ(c.writes, mcu().memory_writes().size());
    // A refused case has no write to look at, and indexing the empty list would be undefined.
    if (c.writes == 0) continue;
    // Word 8 past 0x4000 is byte 16, so the two bytes sent are 16 and 17, the second being the one
    // changed.
    EXPECT_EQ(0x4008, mcu().memory_writes()[0].address);
    EXPECT_EQ(0x81, mcu().memory_writes()[0].flags);
    EXPECT_EQ(2u, mcu().memory_writes()[0].data.size());
  }
  Build(kType26);
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_USB_ZV_GPE_SensorLowPowerMode(ctx(), 0));
  EXPECT_TRUE(mcu().memory_writes().empty());
}

TEST_F(ZvGpeTiming, TheExternalVoltageIsTheSignedWordAtByteTwentyOfTheStatus) {
  for (int16_t volts : {int16_t{12000}, int16_t{-12}}) {
    std::vector<int16_t> words(22, 0);
    // Status words are 16 bits wide, so byte 20 is word 10. The negative case shows the sign
    // extension: -12 arrives as 0xFFFFFFF4 in the unsigned output.
    words[10] = volts;
    mcu().SetCameraStatus(words);
    uint32_t value = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage(ctx(), &value));
    EXPECT_EQ(static_cast<uint32_t>(int32_t{volts}), value);
    EXPECT_EQ(value, def().ExternalPowerSourceVoltage.value);
  }
  // Unlike the value, the limits and the step come from the definition without a status read.
  def().ExternalPowerSourceVoltage.min = 5;
  def().ExternalPowerSourceVoltage.max = 24;
  def().ExternalPowerSourceVoltage.inc = 1;
  uint32_t min = 0, max = 0, inc = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Min(ctx(), &min));
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Max(ctx(), &max));
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Inc(ctx(), &inc));
  EXPECT_EQ(5u, min);
  EXPECT_EQ(24u, max);
  EXPECT_EQ(1u, inc);
}

// ---- without register access ----

TEST_F(ZvGpeTiming, WithoutRegisterAccessTheCameraHandlersAnswerNotImplemented) {
  const auto set_reg = dal()->handlers.SetReg;
  // A null SetReg stands for a camera without register access. The calls run while the table below
  // is being filled, so the pointer can be put back before the first expectation, and a failing
  // check cannot leave it null for the teardown.
  dal()->handlers.SetReg = nullptr;
  uint64_t stamp = 0;
  uint32_t volts = 0;
  float exposure = 0.0f;
  const std::pair<const char*, int32_t> answers[] = {
      {"SetTriggerMode", SAL_USB_ZV_GPE_SetTriggerMode(ctx(), 0)},
      {"SetTriggerSource", SAL_USB_ZV_GPE_SetTriggerSource(ctx(), 0)},
      {"SetAcquisitionFrameRate", SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx(), 10.0f)},
      {"SetAcquisitionBurstFrameCount", SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount(ctx(), 1)},
      {"SetFPS", SAL_USB_ZV_GPE_SetFPS(ctx(), 10.0f)},
      {"SetExposureTime", SAL_USB_ZV_GPE_SetExposureTime(ctx(), 40.0f)},
      {"GetExposureTime", SAL_USB_ZV_GPE_GetExposureTime(ctx(), &exposure)},
      {"SetSensorShutterMode", SAL_USB_ZV_GPE_SetSensorShutterMode(ctx(), 1)},
      {"GetTimestamp", SAL_USB_ZV_GPE_GetTimestamp(ctx(), &stamp)},
      {"SetTimestampResetSource", SAL_USB_ZV_GPE_SetTimestampResetSource(ctx(), 1)},
      {"SetTimestampResetMode", SAL_USB_ZV_GPE_SetTimestampResetMode(ctx(), 1)},
      {"SetTimestampResetSourceInvert", SAL_USB_ZV_GPE_SetTimestampResetSourceInvert(ctx(), 1)},
      {"SetImageUserData", SAL_USB_ZV_GPE_SetImageUserData(ctx(), 1)},
      {"SensorLowPowerMode", SAL_USB_ZV_GPE_SensorLowPowerMode(ctx(), 0)},
      {"GetExternalPowerSourceVoltage",
       SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage(ctx(), &volts)},
  };
  dal()->handlers.SetReg = set_reg;
  for (const auto& [name, answer] : answers) EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, answer) << name;
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_TRUE(mcu().requests().empty());
}

}  // namespace
}  // namespace test_sal_usb_zv_gpe_timing_test
