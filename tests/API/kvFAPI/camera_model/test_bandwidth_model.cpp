// The bandwidth measurement and the throughput limit over a fake producer:
// the rate from the buffers' timestamps, the buffers and the stream, what
// the measurement changes in the camera and gives back on every end, and
// limit_bandwidth in Mbit/s over the limit in bytes per second.
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

using modeltest::kBufferInfoTimestamp;
using modeltest::kStreamInfoAlignment;
using modeltest::kStreamInfoAnnounceLimit;
using modeltest::kStreamInfoQueueMax;
using modeltest::ModelFixture;

// Runs the bandwidth measurement against a scripted camera. The fixture presets registers, stream
// limits and refused checks, a test chooses the frame timestamps or a failure, and the measurement
// is started through the available_bandwidth parameter or by calling the model directly. The
// expected rates follow from payload bytes and timestamp steps, so they can be worked out by hand.
// Afterwards the port's recorded writes, announced and revoked buffers show whether the camera got
// its settings back. The last tests cover limit_bandwidth and its unit conversion.
constexpr uint32_t kAcquisitionStart = 0x200310;
constexpr uint32_t kTriggerSelector = 0x200360;
constexpr uint32_t kTriggerMode = 0x200370;
constexpr uint32_t kPayload = 0x200660;
constexpr uint32_t kLimitMode = 0x201130;
constexpr uint32_t kLimit = 0x201140;
constexpr uint32_t kLimitMin = 0x201144;
constexpr uint32_t kLimitMax = 0x201148;
constexpr uint32_t kTimingMode = 0x201230;
// In this list a settable check lies 0xE above its feature: 0x201230 + 0xE = 0x20123E.
constexpr uint32_t kTimingModeSettable = 0x20123E;
constexpr uint32_t kAcquisitionAbort = 0x201370;
constexpr uint32_t kGenerator = 0x201770;
constexpr uint32_t kGeneratorSettable = 0x20177E;
constexpr uint32_t kTestPattern = 0x201820;
constexpr uint32_t kDpUnit = 0x273170;
constexpr uint32_t kDpUnitSettable = 0x27317E;
constexpr uint32_t kDpProc = 0x273180;
constexpr uint32_t kDpProcSettable = 0x27318E;
constexpr uint32_t kDpParam = 0x273190;
constexpr uint32_t kDpParamSettable = 0x27319E;
constexpr uint32_t kDpValue = 0x273200;

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint64_t kFirstStamp = 5'000'000'000ull;  // ns
constexpr uint64_t kTenMs = 10'000'000ull;

// The camera's settings before a measurement.
constexpr uint32_t kSavedTimingMode = 2;
// The measurement writes 1 or 2 here and 0 to the timing mode, so the saved 0 and 2 cannot be
// mistaken for values it set itself.
constexpr uint32_t kSavedGenerator = 0;
constexpr uint32_t kSavedTriggerSelector = 3;
constexpr uint32_t kSavedTriggerMode = 1;
constexpr uint32_t kSavedLimitMode = 1;

std::string BandwidthLine(const std::string& operation) {
  return "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/kg_model_bandwidth " +
         operation + "/Line:0\n";
}

class Bandwidth : public ModelFixture {
 protected:
  Bandwidth() {
    GoOnline();
    port_.Set<uint32_t>(FGenTL_FID_Width_Max, 2048);
    port_.Set<uint32_t>(FGenTL_FID_Height_Max, 1024);
    // Set by hand and not derived from the area: 2048 x 1024 pixels of one byte would be 2 MiB.
    // The expected rates are worked out from these 4 MiB.
    port_.Set<uint32_t>(kPayload, 4 * kMiB);
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
    port_.Set<uint32_t>(kTimingMode, kSavedTimingMode);
    port_.Set<uint32_t>(kGenerator, kSavedGenerator);
    port_.Set<uint32_t>(kTestPattern, 0);
    port_.Set<uint32_t>(kTriggerSelector, kSavedTriggerSelector);
    port_.Set<uint32_t>(kTriggerMode, kSavedTriggerMode);
    port_.Set<uint32_t>(kLimitMode, kSavedLimitMode);
    // The FPGA generates test patterns; the camera has no frame buffer.
    AcceptGenerators({1});
    // Refusing these three checks is what makes the camera look as if it had no frame buffer; the
    // frame buffer test accepts them again.
    for (uint32_t check : {kDpUnitSettable, kDpProcSettable, kDpParamSettable}) {
      port_.AnswerWrites(check, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
    }
    port_.SetStreamInfo(kStreamInfoAlignment, 0);
    port_.SetStreamInfo(kStreamInfoAnnounceLimit, 64);
    port_.SetStreamInfo(kStreamInfoQueueMax, 8);
    // 32 MiB over a 4 MiB payload gives 8 buffers. That is below the announce limit of 64 and
    // equal to the queue limit of 8, so neither cuts the default case short.
    model_->acq_buffer_size.value = static_cast<int32_t>(32 * kMiB);
    model_->acq_buffer_size_unit.value = 1;
  }

  void AcceptGenerators(std::set<uint32_t> accepted) {
    // The set is captured by copy because the port keeps the answer after this function has
    // returned. A test calls this again to replace the constructor's choice.
    port_.AnswerWrites(kGeneratorSettable, [accepted](uint32_t generator) {
      return accepted.count(generator) != 0 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
  }
  // Measures for duration seconds after the warm-up, set as extended
  // feature 4.
  void Duration(int32_t seconds) {
    // The selector has to be set before ext_feature is written, since it decides which extended
    // feature receives the seconds.
    model_->ext_feature_selector.value = 4;
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(KV_OK, SetInt("ext_feature", seconds));
  }
  // A camera that streams every queued buffer back, a frame every 10 ms
  // by the timestamps; frames 0 for no end.
  void StreamEvery10ms(uint64_t frames = 0) {
    // Frame 3, for example, is stamped 5,000,000,000 + 3 * 10,000,000 = 5,030,000,000 ns.
    port_.StreamQueuedBuffers(kBufferInfoTimestamp,
                              [](uint64_t frame) { return kFirstStamp + frame * kTenMs; },
                              frames);
  }
  int32_t Measure(uint32_t* rate) { return Get("available_bandwidth", rate, kvTypeInteger); }

  // The settings of changed went back to what they were; the others were
  // never written.
  void ExpectRestored(const std::set<uint32_t>& changed) {
    // Judges a setting by its last write alone, so values written in between are not checked here.
    // A test that expects a setting to be left alone must take its address out of changed, or the
    // missing write fails it.
    const struct {
      uint32_t address;
      uint32_t saved;
    } settings[] = {
        {kTimingMode, kSavedTimingMode},       {kGenerator, kSavedGenerator},
        {kTestPattern, 0},                     {kTriggerSelector, kSavedTriggerSelector},
        {kTriggerMode, kSavedTriggerMode},     {kLimitMode, kSavedLimitMode},
    };
    for (const auto& setting : settings) {
      const std::vector<uint32_t> writes = WritesTo(setting.address);
      if (changed.count(setting.address) != 0) {
        // Stops before back() is called on an empty vector, which would be undefined.
        ASSERT_FALSE(writes.empty()) << std::hex << setting.address;
        EXPECT_EQ(setting.saved, writes.back()) << std::hex << setting.address;
      } else {
        EXPECT_TRUE(writes.empty()) << std::hex << setting.address;
      }
    }
  }
  static std::set<uint32_t> AllSettings() {
    return {kTimingMode, kGenerator, kTestPattern, kTriggerSelector, kTriggerMode, kLimitMode};
  }
  // Every buffer announced was revoked again.
  void ExpectBuffersGiven() {
    // Compares counts, not handles, and also holds when nothing was announced; tests that expect
    // no buffers check that separately.
    EXPECT_EQ(port_.announced().size(), port_.revoked().size());
  }
  // Registers hold a float as its bit pattern, so the 4-byte writes are copied back bit by bit,
  // not converted.
  std::vector<float> FloatWritesTo(uint32_t address) const {
    std::vector<float> values;
    for (uint32_t bits : WritesTo(address)) {
      float value = 0.0f;
      std::memcpy(&value, &bits, sizeof(value));
      values.push_back(value);
    }
    return values;
  }
  // WritesTo skips anything that is not 4 bytes long, so the 8-byte limit register needs this
  // counterpart.
  std::vector<uint64_t> WideWritesTo(uint32_t address) const {
    std::vector<uint64_t> values;
    for (const auto& [where, bytes] : port_.writes()) {
      if (where != address || bytes.size() != sizeof(uint64_t)) continue;
      uint64_t value = 0;
      std::memcpy(&value, bytes.data(), sizeof(value));
      values.push_back(value);
    }
    return values;
  }
};

// ---- the rate ----

// 4 MiB frames every 10 ms: the warm-up ends with the second frame; three
// recorded frames give two intervals of 10 ms, 419.4304 MB/s.
TEST_F(Bandwidth, TheWorkedExampleAnswers3355MbitPerSecond) {
  Duration(0);
  StreamEvery10ms();
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  // 419.4304 MB/s times 8 is 3355.4432 Mbit/s, answered as whole megabits.
  EXPECT_EQ(3355u, rate);
  uint32_t last = 0;
  // Reads the last result back without measuring again; the single stream start checked below
  // would otherwise be two.
  EXPECT_EQ(KV_OK, Get("available_bandwidth:max", &last, kvTypeInteger));
  EXPECT_EQ(3355u, last);
  // Starts at 7 so that the 0 has to come from the call.
  uint32_t limit = 7;
  EXPECT_EQ(KV_OK, Get("available_bandwidth:min", &limit, kvTypeInteger));
  EXPECT_EQ(0u, limit);
  EXPECT_EQ(KV_OK, Get("available_bandwidth:inc", &limit, kvTypeInteger));
  EXPECT_EQ(1u, limit);

  // The full sensor area in free run with the FPGA's counter pattern.
  EXPECT_EQ(std::vector<uint32_t>{0}, WritesTo(FGenTL_FID_OffsetX));
  // One write for each of the four values: the area stays at the full sensor afterwards, unlike
  // the settings ExpectRestored looks at.
  EXPECT_EQ(std::vector<uint32_t>{2048}, WritesTo(FGenTL_FID_Width));
  EXPECT_EQ(std::vector<uint32_t>{0}, WritesTo(FGenTL_FID_OffsetY));
  EXPECT_EQ(std::vector<uint32_t>{1024}, WritesTo(FGenTL_FID_Height));
  EXPECT_EQ((std::vector<uint32_t>{0, kSavedTimingMode}), WritesTo(kTimingMode));
  // Only the first write is compared, because later ones switch the pattern off again.
  EXPECT_EQ(11u, WritesTo(kTestPattern).front());
  EXPECT_EQ(1u, WritesTo(kGenerator).front());

  // Streamed through the data stream and given back.
  EXPECT_EQ(1u, port_.stream_starts());
  EXPECT_EQ(1u, port_.stream_stops());
  EXPECT_EQ(1u, port_.registrations());
  EXPECT_EQ(1u, port_.unregistrations());
  EXPECT_EQ(std::vector<uint32_t>{0}, WritesTo(kAcquisitionStart));
  EXPECT_EQ(std::vector<uint32_t>{0}, WritesTo(kAcquisitionAbort));
  EXPECT_EQ(8u, port_.announced().size());  // 32 MiB of 4 MiB buffers
  for (BUFFER_HANDLE handle : port_.announced()) {
    EXPECT_EQ(4u * kMiB, port_.buffer(handle).size);
  }
  ExpectBuffersGiven();
  ExpectRestored(AllSettings());
  // The release must also clear the pointers, so that a later release finds nothing left to free.
  EXPECT_EQ(nullptr, model_->bandwidth_measurement.buffers);
  EXPECT_EQ(nullptr, model_->bandwidth_measurement.frame_timestamps);
}

// Over the ring of 5000 timestamps only the newest 4999 intervals count:
// frames that came slower before them leave the rate alone.
TEST_F(Bandwidth, TheRateIsAveragedOverTheNewestTimestamps) {
  port_.Set<uint32_t>(kPayload, 8 * kMiB);  // the first frame ends the warm-up
  // Doubled together with the payload, which keeps the buffer count at 64 / 8 = 8.
  model_->acq_buffer_size.value = static_cast<int32_t>(64 * kMiB);
  port_.StreamQueuedBuffers(kBufferInfoTimestamp,
                            [](uint64_t frame) {
                              // Frames 0 to 599 come 20 ms apart and frame 600 continues at 600 *
                              // 20 ms, so time never jumps back. Frames 600 to 5599 are exactly
                              // 5000 timestamps with 4999 intervals of 10 ms, which fill the ring
                              // and push out the slow ones.
                              constexpr uint64_t kSlow = 600;
                              return frame < kSlow
                                         ? kFirstStamp + frame * 2 * kTenMs
                                         : kFirstStamp + kSlow * 2 * kTenMs +
                                               (frame - kSlow) * kTenMs;
                            },
                            5600);
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  EXPECT_EQ(5600u, port_.streamed_frames());
  // 8,388,608 bytes every 10 ms are 838.8608 MB/s, times 8 is 6710.8864 Mbit/s. A slow interval
  // left in the average would pull this down.
  EXPECT_EQ(6710u, rate);  // 8 MiB every 10 ms
}

TEST_F(Bandwidth, ThreeRecordedFramesAreNeededForARate) {
  Duration(0);
  StreamEvery10ms(3);  // the warm-up takes the first; two are recorded
  uint32_t rate = 77;
  // Two recorded timestamps hold one interval, which is not accepted as a rate. The 77 shows that
  // the output is set to 0 on failure too.
  EXPECT_EQ(KV_TIMEOUT, model_->GetBandwidthAvailable(&rate));
  EXPECT_EQ(0u, rate);
  EXPECT_EQ(0, model_->available_bandwidth.value);
  ExpectBuffersGiven();
  ExpectRestored(AllSettings());
}

// The timestamps are the camera's: frames stamped nanoseconds apart give a
// rate past the record's range, which is held at its end.
TEST_F(Bandwidth, ARatePastTheRecordsRangeIsHeldAtItsEnd) {
  Duration(0);
  // At 10 ns the rate would be 3,355,443,200 Mbit/s, which fits an unsigned 32-bit value but not
  // the signed record, so this row proves that the signed end 2,147,483,647 applies. At 1 ns it is
  // ten times that and past both.
  const struct {
    uint64_t step_ns;
    uint32_t expected;
  } cases[] = {
      {1, 0x7FFFFFFFu},  // 4 MiB a nanosecond
      {10, 0x7FFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step_ns);
    const uint64_t step = c.step_ns;
    port_.StreamQueuedBuffers(kBufferInfoTimestamp,
                              [step](uint64_t frame) { return kFirstStamp + frame * step; }, 0);
    uint32_t rate = 0;
    ASSERT_EQ(KV_OK, Measure(&rate));
    EXPECT_EQ(c.expected, rate);
    EXPECT_EQ(static_cast<int32_t>(c.expected), model_->available_bandwidth.value);
  }
}

// A camera clock that goes back (a reset, or frames of an earlier stream
// still queued) starts the record again: the answer is the steady rate, not
// an interval wrapped round to almost nothing.
TEST_F(Bandwidth, ATimestampThatGoesBackStartsTheRecordAgain) {
  Duration(0);
  // Frame 3 is stamped 20.03 s and frame 4 5.04 s. Subtracting these as unsigned numbers would
  // wrap to nearly 2^64 ns, so the record has to restart at frame 4.
  port_.StreamQueuedBuffers(
      kBufferInfoTimestamp,
      [](uint64_t frame) { return (frame < 4 ? 4 * kFirstStamp : kFirstStamp) + frame * kTenMs; }, 0);
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  EXPECT_EQ(3355u, rate);
  EXPECT_EQ(3355, model_->available_bandwidth.value);
}

TEST_F(Bandwidth, BuffersFollowTheAnnounceAndQueueLimitsRoundRobin) {
  Duration(0);
  port_.SetStreamInfo(kStreamInfoAnnounceLimit, 3);  // below 32 MiB / 4 MiB
  // Fewer than the three announced buffers may be queued at once, so one of them has to wait for
  // its turn.
  port_.SetStreamInfo(kStreamInfoQueueMax, 2);
  StreamEvery10ms();
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  EXPECT_EQ(3355u, rate);
  const std::vector<BUFFER_HANDLE>& announced = port_.announced();
  ASSERT_EQ(3u, announced.size());
  const std::vector<BUFFER_HANDLE>& queued = port_.queued();
  ASSERT_GE(queued.size(), 7u);
  // Seven entries cover two full rounds and the start of a third: entry 3 must be buffer 0 again,
  // entry 6 too.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(announced[i % 3], queued[i]) << i;
  ExpectBuffersGiven();
}

// ---- what the measurement changes and gives back ----

TEST_F(Bandwidth, TenTimeOutsAnswerTimeOutWithEverySettingWrittenBack) {
  // The first ten waits for a frame time out, and no stream is scripted.
  for (int i = 0; i < 10; ++i) port_.InjectEventResult(GC_ERR_TIMEOUT);
  uint32_t rate = 77;
  std::string log;
  int32_t result = KV_OK;
  log = Logged([&] { result = model_->GetBandwidthAvailable(&rate); });
  EXPECT_EQ(KV_TIMEOUT, result);
  EXPECT_EQ(0u, rate);
  // Exactly ten waits: the measurement gives up on the tenth time-out and does not wait once more.
  EXPECT_EQ(10u, port_.event_waits());
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetBandwidthAvailable - EventGetData - Error: "
                     "timeout detected. Remaining retries 1\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetBandwidthAvailable - Error: Timeout or error "
                     "while measurement\n"));
  // A measurement that ends without a rate owes the camera the same restore as a successful one.
  ExpectRestored(AllSettings());
  ExpectBuffersGiven();
  EXPECT_EQ(1u, port_.unregistrations());
  EXPECT_EQ(1u, port_.stream_stops());
}

TEST_F(Bandwidth, ACameraWithoutAGeneratorToUseIsRestoredAndAnswers41) {
  // Overrides the fixture's answer, so neither generator is accepted.
  AcceptGenerators({});
  uint32_t rate = 0;
  std::string log;
  log = Logged([&] { EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, Measure(&rate)); });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::Camera doesn't support bandwidth measurement\n"));
  // Both generators are asked about, 1 before 2, before the measurement gives up.
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), WritesTo(kGeneratorSettable));
  // Full area and free run came first; free run is taken back.
  EXPECT_EQ(std::vector<uint32_t>{2048}, WritesTo(FGenTL_FID_Width));
  // The search for a generator comes before the other settings are touched, so only the timing
  // mode has been written and the remaining five must show no write at all.
  ExpectRestored({kTimingMode});
  EXPECT_TRUE(port_.announced().empty());
}

TEST_F(Bandwidth, TheMicrocontrollerGeneratesWhenTheFpgaCannot) {
  AcceptGenerators({2});
  Duration(0);
  StreamEvery10ms();
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  // The first write is the generator chosen; the last one, checked below, is the saved 0.
  EXPECT_EQ(2u, WritesTo(kGenerator).front());
  ExpectRestored(AllSettings());
}

TEST_F(Bandwidth, ACameraThatCannotChangeItsTimingModeKeepsIt) {
  port_.AnswerWrites(kTimingModeSettable, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
  Duration(0);
  StreamEvery10ms();
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  std::set<uint32_t> changed = AllSettings();
  // With the address removed, ExpectRestored demands that the timing mode was never written, not
  // even with its old value.
  changed.erase(kTimingMode);
  ExpectRestored(changed);
}

// A camera without some of the settings (its writes answer "not
// implemented") is measured all the same; there is nothing to change.
TEST_F(Bandwidth, SettingsACameraDoesNotImplementAreLeftAsTheyAre) {
  // Here the write itself is refused, unlike a settable check that says no beforehand. The
  // measurement has to take this code as nothing to change and not as a failure.
  for (uint32_t address : {FGenTL_FID_OffsetX, FGenTL_FID_OffsetY, kTestPattern, kGenerator, kTriggerMode}) {
    port_.OnWrite(address, [](const uint8_t*, size_t) { return GC_ERR_NOT_IMPLEMENTED; });
  }
  Duration(0);
  StreamEvery10ms();
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  EXPECT_EQ(3355u, rate);
  // The selector and the limit mode still accept writes, so they must go back although their
  // neighbours were refused.
  EXPECT_EQ(kSavedTriggerSelector, WritesTo(kTriggerSelector).back());
  EXPECT_EQ(kSavedLimitMode, WritesTo(kLimitMode).back());
}

TEST_F(Bandwidth, NothingIsTouchedWhileAcquisitionRuns) {
  model_->acquisition_running = 1;
  uint32_t rate = 0;
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, Measure(&rate));
  // Covers the restore path too: the refusal must not write saved values that were never read.
  EXPECT_TRUE(port_.writes().empty());
}

// Every failure gives back what the measurement had changed by then, and
// leaves alone what it had not.
struct FailureCase {
  const char* name;
  // Runs after the fixture's constructor, so it overrides the defaults set there.
  std::function<void(FakeFeaturePort&, KvApiToGentlParamModel&)> arrange;
  int32_t code;
  // False when the failure comes before these two are written. The trigger selector still counts
  // as changed then.
  bool trigger_mode_and_limit_changed;
  // True once the stream start has been attempted, even if it was refused, because the clean-up
  // then stops the stream and aborts the acquisition.
  bool streamed;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class BandwidthFailure : public Bandwidth,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BandwidthFailure, GivesBackWhatWasChanged) {
  const FailureCase& c = GetParam();
  c.arrange(port_, *model_);
  uint32_t rate = 77;
  int32_t result = KV_OK;
  // The returned text is dropped; the wrapper only keeps the expected error messages out of the
  // test output.
  Logged([&] { result = model_->GetBandwidthAvailable(&rate); });
  EXPECT_EQ(c.code, result);
  EXPECT_EQ(0u, rate);
  std::set<uint32_t> changed = AllSettings();
  if (!c.trigger_mode_and_limit_changed) {
    changed.erase(kTriggerMode);
    changed.erase(kLimitMode);
  }
  ExpectRestored(changed);
  ExpectBuffersGiven();
  if (c.streamed) {
    EXPECT_EQ(1u, port_.unregistrations());
    EXPECT_EQ(1u, port_.stream_stops());
    EXPECT_EQ(std::vector<uint32_t>{0}, WritesTo(kAcquisitionAbort));
  } else {
    EXPECT_EQ(0u, port_.stream_starts());
  }
  // Both arrays must be gone after a failure at whatever step, including those before any buffer
  // was announced.
  EXPECT_EQ(nullptr, model_->bandwidth_measurement.buffers);
  EXPECT_EQ(nullptr, model_->bandwidth_measurement.dal_buff_handles);
}

// The same timestamps as StreamEvery10ms, as a free function, because the table rows below get the
// port and the model but not the fixture.
uint64_t FrameStamp(uint64_t frame) { return kFirstStamp + frame * kTenMs; }

const FailureCase kFailureCases[] = {
    {"PayloadZero", [](FakeFeaturePort& port, KvApiToGentlParamModel&) {
       port.Set<uint32_t>(kPayload, 0);
     }, KV_INVALID_ARG, true, false},
    {"BudgetZero", [](FakeFeaturePort&, KvApiToGentlParamModel& model) {
       model.acq_buffer_size.value = 0;
     }, KV_INVALID_ARG, true, false},
    {"BudgetBelowOnePayload", [](FakeFeaturePort&, KvApiToGentlParamModel& model) {
       // 1 MiB / 4 MiB rounds down to no buffer at all, which is refused like a budget of zero.
       model.acq_buffer_size.value = static_cast<int32_t>(kMiB);
     }, KV_INVALID_ARG, true, false},
    {"PixelFormatUnreadable", [](FakeFeaturePort& port, KvApiToGentlParamModel&) {
       port.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
     }, GenTLCodeToKvApi(GC_ERR_IO), true, false},
    {"TriggerModeUnreadable", [](FakeFeaturePort& port, KvApiToGentlParamModel&) {
       // The one row with a false first flag: the old trigger mode cannot be saved, so neither it
       // nor the limit mode, which comes later, may be written.
       port.Fail(kTriggerMode, GC_ERR_IO);
     }, GenTLCodeToKvApi(GC_ERR_IO), false, false},
    {"QueueLimitZero", [](FakeFeaturePort& port, KvApiToGentlParamModel&) {
       port.SetStreamInfo(kStreamInfoQueueMax, 0);
     }, KV_INVALID_ARG, true, false},
    {"AnnounceRefused", [](FakeFeaturePort& port, KvApiToGentlParamModel&) {
       port.FailOperation("AnnounceBuffer", GC_ERR_IO);
     }, GenTLCodeToKvApi(GC_ERR_IO), true, false},
    {"StreamStartRefused", [](FakeFeaturePort& port, KvApiToGentlParamModel&) {
       port.FailOperation("DSStartAcquisition", GC_ERR_IO);
     }, GenTLCodeToKvApi(GC_ERR_IO), true, true},
    {"TimestampUnreadable", [](FakeFeaturePort& port, KvApiToGentlParamModel&) {
       // A stream is needed here, since a timestamp is only asked for once a frame has arrived.
       port.StreamQueuedBuffers(kBufferInfoTimestamp, FrameStamp, 0);
       port.FailBufferInfo(kBufferInfoTimestamp, GC_ERR_IO);
     }, GenTLCodeToKvApi(GC_ERR_IO), true, true},
};

INSTANTIATE_TEST_SUITE_P(Bandwidth, BandwidthFailure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           // GoogleTest needs these names to be unique and alphanumeric, so a new
                           // row has to keep to that.
                           return std::string(info.param.name);
                         });

// The test pattern cannot be switched off again: the settings after it
// still go back, and the failure is answered.
TEST_F(Bandwidth, ATestPatternThatCannotBeSwitchedOffStillLetsTheOtherSettingsBack) {
  Duration(0);
  StreamEvery10ms();
  port_.OnWrite(kTestPattern, [](const uint8_t* bytes, size_t) {
    // Refuses only the write of 0, so pattern 11 goes through and the measurement itself succeeds.
    return bytes[0] == 0 ? GC_ERR_ACCESS_DENIED : GC_ERR_SUCCESS;
  });
  uint32_t rate = 0;
  int32_t result = KV_OK;
  Logged([&] { result = model_->GetBandwidthAvailable(&rate); });
  // The rate was measured, yet the failed restore decides the answer.
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_ACCESS_DENIED), result);
  // The test pattern is left out because its restore is the write being refused.
  const struct {
    uint32_t address;
    uint32_t saved;
  } settings[] = {{kGenerator, kSavedGenerator},
                  {kTriggerMode, kSavedTriggerMode},
                  {kTriggerSelector, kSavedTriggerSelector},
                  {kLimitMode, kSavedLimitMode}};
  for (const auto& setting : settings) {
    const std::vector<uint32_t> writes = WritesTo(setting.address);
    ASSERT_FALSE(writes.empty()) << std::hex << setting.address;
    EXPECT_EQ(setting.saved, writes.back()) << std::hex << setting.address;
  }
  ExpectBuffersGiven();
}

// The limit mode cannot be switched off: trigger and generator settings
// made before it go back, and the limit mode keeps what it had.
TEST_F(Bandwidth, ARefusedLimitModeGivesBackTheSettingsBeforeIt) {
  port_.OnWrite(kLimitMode, [](const uint8_t* bytes, size_t) {
    // Switching off is refused while writing the saved 1 is accepted, so the restore can end with
    // the old value.
    return bytes[0] == 0 ? GC_ERR_ACCESS_DENIED : GC_ERR_SUCCESS;
  });
  uint32_t rate = 77;
  int32_t result = KV_OK;
  Logged([&] { result = model_->GetBandwidthAvailable(&rate); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_ACCESS_DENIED), result);
  ExpectRestored(AllSettings());
  // The limit mode is handled before any buffer is announced, so there is nothing to revoke.
  EXPECT_TRUE(port_.announced().empty());
}

TEST_F(Bandwidth, AFrameBufferIsSwitchedOffAndOnAgain) {
  // Takes the place of the refusals from the fixture's constructor.
  for (uint32_t check : {kDpUnitSettable, kDpProcSettable, kDpParamSettable}) {
    port_.AnswerWrites(check, [](uint32_t) { return GC_ERR_SUCCESS; });
  }
  Duration(0);
  StreamEvery10ms();
  uint32_t rate = 0;
  std::string log;
  log = Logged([&] { EXPECT_EQ(KV_OK, Measure(&rate)); });
  EXPECT_EQ(std::vector<uint32_t>{1}, WritesTo(kDpUnit));
  EXPECT_EQ(std::vector<uint32_t>{5}, WritesTo(kDpProc));
  EXPECT_EQ(std::vector<uint32_t>{6}, WritesTo(kDpParam));
  // Unit, processor and parameter are selected once and serve both writes: 9 before the
  // measurement, 10 after it.
  EXPECT_EQ((std::vector<float>{9.0f, 10.0f}), FloatWritesTo(kDpValue));
  EXPECT_NE(std::string::npos,
            log.find("Bandwidth measurement - disabling frame buffer before measurement\n"));
  EXPECT_NE(std::string::npos, log.find("Bandwidth measurement - frame buffer disabled OK\n"));
  // Stays 1 after the buffer is on again: it records that the measurement switched it off, not its
  // present state.
  EXPECT_EQ(1, model_->bandwidth_measurement.frame_buffer_disabled);
}

TEST_F(Bandwidth, ATallerTestPatternImageIsUsedAndTheHeightGivenBack) {
  // The two handlers refer to this local and the port outlives it, so the registers must not be
  // used once the test body has ended.
  uint32_t height_maximum = 1024;
  port_.OnWrite(kTestPattern, [&](const uint8_t* bytes, size_t) {
    // The height maximum depends on the pattern: 1536 while pattern 11 is active, 1024 otherwise.
    // The measurement only sees the larger one if it reads the maximum again after setting the
    // pattern.
    height_maximum = bytes[0] == 11 ? 1536 : 1024;
    return GC_ERR_SUCCESS;
  });
  port_.OnRead(FGenTL_FID_Height_Max, [&](void* buffer, size_t* size) {
    if (*size != sizeof(uint32_t)) return GC_ERR_INVALID_BUFFER;
    std::memcpy(buffer, &height_maximum, sizeof(height_maximum));
    return GC_ERR_SUCCESS;
  });
  Duration(0);
  StreamEvery10ms();
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  // First the sensor's maximum, then the taller pattern image, then the old height once the
  // pattern is off.
  EXPECT_EQ((std::vector<uint32_t>{1024, 1536, 1024}), WritesTo(FGenTL_FID_Height));
  const std::vector<uint32_t> patterns = WritesTo(kTestPattern);
  // Guards the indexing below: 11 is written twice around the height change, and a 0 has to
  // follow.
  ASSERT_GE(patterns.size(), 3u);
  EXPECT_EQ(11u, patterns[0]);
  EXPECT_EQ(11u, patterns[1]);
  EXPECT_EQ(0u, patterns.back());
}

TEST_F(Bandwidth, TheReleaseStepCanRunAgain) {
  Duration(0);
  StreamEvery10ms();
  uint32_t rate = 0;
  ASSERT_EQ(KV_OK, Measure(&rate));
  // The measurement has already run the release once, so these counts are the baseline for the
  // repeated calls.
  const size_t revoked = port_.revoked().size();
  const size_t pattern_writes = WritesTo(kTestPattern).size();
  EXPECT_EQ(KV_OK, model_->BandwidthMeasurementDealocateBuffers());
  EXPECT_EQ(KV_OK, model_->BandwidthMeasurementDealocateBuffers());
  EXPECT_EQ(revoked, port_.revoked().size());
  // Each call writes the pattern once more although no buffer is left, so repeating it costs
  // writes but revokes nothing twice.
  EXPECT_EQ(pattern_writes + 2, WritesTo(kTestPattern).size());
  ExpectRestored(AllSettings());

  // A refused write is answered, and the restores after it still run.
  port_.OnWrite(kTriggerMode, [](const uint8_t*, size_t) { return GC_ERR_IO; });
  const size_t selector_writes = WritesTo(kTriggerSelector).size();
  const size_t limit_writes = WritesTo(kLimitMode).size();
  std::string log;
  log = Logged([&] {
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), model_->BandwidthMeasurementDealocateBuffers());
  });
  EXPECT_NE(std::string::npos, log.find(BandwidthLine("BandwidthMeasurementDealocateBuffers")))
      << log;
  // One more write each shows that the release goes on past the refused trigger mode and keeps its
  // error for the answer.
  EXPECT_EQ(selector_writes + 1, WritesTo(kTriggerSelector).size());
  EXPECT_EQ(limit_writes + 1, WritesTo(kLimitMode).size());
  EXPECT_EQ(kSavedTriggerSelector, WritesTo(kTriggerSelector).back());
  EXPECT_EQ(kSavedLimitMode, WritesTo(kLimitMode).back());
}

// ---- limit_bandwidth ----

TEST_F(Bandwidth, TheLimitIsWrittenInBytesPerSecondAndReadInWholeMegabytes) {
  EXPECT_EQ(KV_OK, SetInt("limit_bandwidth", 1001));
  // 1001 Mbit/s * 1,000,000 / 8 = 125,125,000 bytes per second.
  EXPECT_EQ(std::vector<uint64_t>{125'125'000}, WideWritesTo(kLimit));
  EXPECT_EQ(1001, model_->limit_bandwidth.value);

  int32_t value = 0;
  port_.Set<uint32_t>(kLimitMode, 1);
  EXPECT_EQ(KV_OK, GetInt("limit_bandwidth", &value));
  // Reading drops the part below a megabyte first: 125,125,000 becomes 125 MB/s, times 8 is 1000
  // and not the 1001 that was set. The record above still holds 1001.
  EXPECT_EQ(1000, value);

  port_.Set<uint32_t>(kLimitMode, 0);
  port_.Set<uint64_t>(kLimitMax, 5'000'999'999ull);
  port_.Set<uint64_t>(kLimitMin, 1'999'999ull);
  EXPECT_EQ(KV_OK, GetInt("limit_bandwidth", &value));
  // With the limit mode off the maximum is answered in place of the limit: 5,000,999,999 is cut to
  // 5000 MB/s, times 8 is 40000.
  EXPECT_EQ(40000, value);
  EXPECT_EQ(KV_OK, GetInt("limit_bandwidth:max", &value));
  EXPECT_EQ(40000, value);
  EXPECT_EQ(KV_OK, GetInt("limit_bandwidth:min", &value));
  // 1,999,999 bytes are one whole megabyte, so 8 Mbit/s.
  EXPECT_EQ(8, value);
  EXPECT_EQ(KV_OK, GetInt("limit_bandwidth:inc", &value));
  EXPECT_EQ(1, value);
}

TEST_F(Bandwidth, ARefusedLimitIsNotStored) {
  // The register fails for reading as well, which the second half of the test relies on.
  port_.Fail(kLimit, GC_ERR_ACCESS_DENIED);
  std::string log;
  log = Logged([&] {
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_ACCESS_DENIED), SetInt("limit_bandwidth", 500));
  });
  EXPECT_NE(std::string::npos, log.find(BandwidthLine("SetBandwidthLimit"))) << log;
  // The record may change only after the camera has accepted the value.
  EXPECT_EQ(0, model_->limit_bandwidth.value);
  int32_t value = 0;
  // The fixture leaves the limit mode at 1, so this read goes to the failing register and not to
  // the maximum.
  log = Logged([&] { EXPECT_NE(KV_OK, GetInt("limit_bandwidth", &value)); });
  EXPECT_NE(std::string::npos, log.find(BandwidthLine("GetBandwidthLimit"))) << log;
}

TEST_F(Bandwidth, OfflineTheLimitIsTheCachedRecord) {
  model_->online = 0;
  EXPECT_EQ(KV_OK, SetInt("limit_bandwidth", 640));
  // Offline the value goes to the record alone, and the read below takes it from there.
  EXPECT_TRUE(port_.writes().empty());
  int32_t value = 0;
  EXPECT_EQ(KV_OK, GetInt("limit_bandwidth", &value));
  EXPECT_EQ(640, value);
}

}  // namespace
