// The rules of the feature bridges around the handler call: acquisition
// guard, size tests, same-value test, device mode id, notifications, codes
// passed on or logged, and the operation timer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "bridge_test_support.h"

namespace {

using bridge_test::CalFixture;
using bridge_test::Rec;

// Handlers with their own records, for the order of calls around a write.
std::vector<std::string>& Order() { return Rec().order; }

// The handlers below get no test object, so the tests steer them and read their results through
// these globals. They outlive a single test, which is why SetUp puts them back.
uint32_t g_current_binning = 0;
int32_t g_getter_answer = 0;
// When false, the getter leaves the caller's variable untouched. Together with g_getter_answer
// this separates a getter that fails without writing from one that writes and then fails.
bool g_getter_writes = true;
std::vector<uint32_t> g_notified_chf;
std::vector<uint32_t> g_notified_scm;
GC_ERROR g_chf_answer = GC_ERR_SUCCESS;
// The default is a failure on purpose: each write that still answers success shows that this code
// from the SCM handler is not passed on.
int32_t g_scm_answer = GC_ERR_ERROR;

// Logs its name in Order(), so a test can compare the whole sequence of calls around a write and
// also catches a call too many.
int32_t SetExposureTime(SAL_Context*, float) {
  Order().push_back("SetExposureTime");
  return Rec().answer;
}
int32_t IsExposureTimeSettable(SAL_Context*, float) {
  Order().push_back("IsExposureTime_Settable");
  return Rec().answer;
}
int32_t IncrementDeviceModeID(SAL_Context*) {
  Order().push_back("IncrementDeviceModeID");
  return GC_ERR_ERROR;  // a failure is only logged
}
GC_ERROR EventParameterUpdated(CHF_Context*, uint32_t address) {
  Order().push_back("EventParameterUpdated");
  g_notified_chf.push_back(address);
  return g_chf_answer;
}
int32_t UpdatedParameterEvent(SCM_Context*, uint32_t address) {
  Order().push_back("UpdatedParameterEvent");
  g_notified_scm.push_back(address);
  return g_scm_answer;  // a correction that cannot follow is not the set's failure
}
// Stands for the value in force, which the bridge compares with the written one before it decides
// to call the setter.
int32_t GetBinningHorizontal(SAL_Context*, uint32_t* value) {
  Order().push_back("GetBinningHorizontal");
  if (g_getter_writes) *value = g_current_binning;
  return g_getter_answer;
}
int32_t SetBinningHorizontal(SAL_Context*, uint32_t value) {
  Order().push_back("SetBinningHorizontal");
  // Keeps the value so that the getter reports it on the next write; the same-value tests depend
  // on this link.
  g_current_binning = value;
  return GC_ERR_SUCCESS;
}

// Puts the two notification handlers and the mode id handler in place for each test. The setter or
// getter under test is left to the test itself, which installs either a recording member or one of
// the ordered handlers above.
class BridgeRules : public ::testing::Test {
 protected:
  void SetUp() override {
    g_notified_chf.clear();
    g_notified_scm.clear();
    g_chf_answer = GC_ERR_SUCCESS;
    g_scm_answer = GC_ERR_ERROR;
    g_current_binning = 0;
    g_getter_answer = 0;
    g_getter_writes = true;
    cal()->CHF_ctx.handlers.EventParameterUpdated = EventParameterUpdated;
    cal()->SCM_ctx.handlers.UpdatedParameterEvent = UpdatedParameterEvent;
    cal()->SAL_ctx.handlers.IncrementDeviceModeID = IncrementDeviceModeID;
  }
  CAL_Context* cal() { return fixture_.cal.get(); }

  // The size can be set apart from the value so that a test can claim a wrong one. The value
  // behind it is still 4 bytes long, so a claimed 8 has to be refused before the buffer is read.
  int32_t WriteU32(uint64_t address, uint32_t value, size_t size = 4) {
    return FGTL_SetParam_to_CAL(cal(), address, &value, &size);
  }
  int32_t WriteF32(uint64_t address, float value) {
    size_t size = 4;
    return FGTL_SetParam_to_CAL(cal(), address, &value, &size);
  }

  CalFixture fixture_;
};

// After a write the link limit and the corrections follow it: a failure of
// what follows on the camera, or a device access that failed inside a
// correction, is the set's answer; the value itself stays written and both
// are told every time.
TEST_F(BridgeRules, WhatFollowsAWriteAnswersItsFailures) {
  // The same code counts differently by its source: GC_ERR_ERROR from the SCM handler is dropped,
  // while from the CHF handler it is the answer. Other SCM failures are passed on, unless the CHF
  // handler failed first, as in the last row.
  const struct {
    const char* what;
    GC_ERROR chf;
    int32_t scm;
    int32_t answered;
  } kCases[] = {
      {"a correction that cannot follow", GC_ERR_SUCCESS, GC_ERR_ERROR, GC_ERR_SUCCESS},
      {"a correction whose register write failed", GC_ERR_SUCCESS, GC_ERR_IO, GC_ERR_IO},
      {"a correction that timed out", GC_ERR_SUCCESS, GC_ERR_TIMEOUT, GC_ERR_TIMEOUT},
      {"the link limit refused", GC_ERR_ERROR, GC_ERR_SUCCESS, GC_ERR_ERROR},
      {"both failed: the first is answered", GC_ERR_ERROR, GC_ERR_IO, GC_ERR_ERROR},
  };
  cal()->SAL_ctx.handlers.GetBinningHorizontal = GetBinningHorizontal;
  cal()->SAL_ctx.handlers.SetBinningHorizontal = SetBinningHorizontal;
  uint32_t value = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    g_notified_chf.clear();
    g_notified_scm.clear();
    g_chf_answer = c.chf;
    g_scm_answer = c.scm;
    // Runs 2, 1, 2, 1, 2 over the five cases. A repeated value would be taken as already in force
    // and the setter would be skipped, which would leave the check of the written value without
    // meaning.
    value = value == 1 ? 2 : 1;
    EXPECT_EQ(WriteU32(0x200240, value), c.answered);
    EXPECT_EQ(g_current_binning, value) << "the value itself is written";
    // Each list must hold exactly one entry, so neither notification is sent twice, and the SCM
    // handler is told even where the CHF handler has just failed.
    EXPECT_EQ(g_notified_chf, std::vector<uint32_t>{0x200240});
    EXPECT_EQ(g_notified_scm, std::vector<uint32_t>{0x200240});
  }
}

TEST_F(BridgeRules, WidthSizeAndAcquisitionGuard) {
  bridge_test::Install(&cal()->SAL_ctx.handlers.SetWidth);
  EXPECT_EQ(WriteU32(0x200210, 640, 8), GC_ERR_INVALID_BUFFER);
  EXPECT_TRUE(Rec().calls.empty());
  cal()->SAL_ctx.acquisition_running = 1;
  EXPECT_EQ(WriteU32(0x200210, 640, 4), GC_ERR_ACCESS_DENIED);
  // A wrong size during acquisition answers GC_ERR_ACCESS_DENIED and not GC_ERR_INVALID_BUFFER,
  // which fixes the order: guard first, size test second.
  EXPECT_EQ(WriteU32(0x200210, 640, 8), GC_ERR_ACCESS_DENIED);
  EXPECT_TRUE(Rec().calls.empty());
  // The settable check is not guarded.
  bridge_test::Install(&cal()->SAL_ctx.handlers.IsWidth_Settable);
  EXPECT_EQ(WriteU32(0x20021E, 640), GC_ERR_SUCCESS);
  EXPECT_EQ(Rec().calls.size(), 1u);
  EXPECT_FALSE(TimeoutTimer_IsArmed(&cal()->operation_timer));
}

TEST_F(BridgeRules, SettableCheckAnswersTheHandlersCodeAndNotifiesOnSuccess) {
  bridge_test::Install(&cal()->SAL_ctx.handlers.IsWidth_Settable);
  bridge_test::Install(&cal()->SAL_ctx.handlers.SetWidth);
  Rec().answer = KVGC_ERR_PARAM_NOT_SETTABLE;
  EXPECT_EQ(WriteU32(0x20021E, 17), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_TRUE(g_notified_chf.empty());
  Rec().answer = 0;
  EXPECT_EQ(WriteU32(0x20021E, 17), GC_ERR_SUCCESS);
  EXPECT_EQ(g_notified_chf, std::vector<uint32_t>{0x20021E});
  EXPECT_EQ(g_notified_scm, std::vector<uint32_t>{0x20021E});
  // Two writes leave two records in all, so the setter installed beside the check was not called
  // as well. Both writes reached the check, the refused one included.
  ASSERT_EQ(Rec().calls.size(), 2u);
  EXPECT_EQ(Rec().calls[1].arg0, 17);
}

TEST_F(BridgeRules, SameValueSkipsTheSetterButStillNotifies) {
  cal()->SAL_ctx.handlers.GetBinningHorizontal = GetBinningHorizontal;
  cal()->SAL_ctx.handlers.SetBinningHorizontal = SetBinningHorizontal;
  // Writing 2 over 2 leaves out the setter only; writing 4 afterwards differs from 2 and adds it
  // between the getter and the notifications.
  g_current_binning = 2;
  EXPECT_EQ(WriteU32(0x200240, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<std::string>{"GetBinningHorizontal", "EventParameterUpdated",
                                               "UpdatedParameterEvent"}));
  Order().clear();
  EXPECT_EQ(WriteU32(0x200240, 4), GC_ERR_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<std::string>{"GetBinningHorizontal", "SetBinningHorizontal",
                                               "EventParameterUpdated",
                                               "UpdatedParameterEvent"}));
  // A getter that fails does not stand for the value in force: the setter
  // runs, whatever the getter left behind.
  Order().clear();
  g_getter_writes = false;
  g_getter_answer = GC_ERR_IO;
  // Getter fails and writes nothing. Writing 0 is the telling case, since a comparison variable
  // that merely started at zero would look equal and the setter would be skipped.
  g_current_binning = 0;
  EXPECT_EQ(WriteU32(0x200240, 0), GC_ERR_SUCCESS);
  EXPECT_EQ(Order()[1], "SetBinningHorizontal");
  Order().clear();
  g_getter_writes = true;
  // Now the getter does deliver 4, equal to the written value, but fails as well. The code
  // decides, so the setter must run; it is entry 1 because the getter is entry 0.
  g_current_binning = 4;
  EXPECT_EQ(WriteU32(0x200240, 4), GC_ERR_SUCCESS);
  EXPECT_EQ(Order()[1], "SetBinningHorizontal");
  g_getter_answer = 0;
  // Without a getter the setter is always called.
  Order().clear();
  // With no getter there is nothing to compare, so the setter moves up to the first entry.
  cal()->SAL_ctx.handlers.GetBinningHorizontal = nullptr;
  EXPECT_EQ(WriteU32(0x200240, 1), GC_ERR_SUCCESS);
  EXPECT_EQ(Order()[0], "SetBinningHorizontal");
}

// The common binning setter over a sensor whose mode program fails once:
// the failed write leaves the factor in force, and the retry runs the
// program again instead of being taken for a write of the same value.
int g_programs = 0;
// Fails on the first call and succeeds from the second on. The count goes on across calls, so a
// test has to set g_programs to 0 before it starts.
int32_t FailFirstProgram(SAL_Context*) {
  return ++g_programs == 1 ? GC_ERR_IO : GC_ERR_SUCCESS;
}
int32_t AcceptFactor(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
constexpr BinDecEntry kBinningModes[] = {{1, 1, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 1}};

TEST_F(BridgeRules, AFailedBinningProgramIsRetriedNotSkippedAsTheSameValue) {
  g_programs = 0;
  SAL_Context& sal = cal()->SAL_ctx;
  // The library's own getter and setter run here instead of the recording ones, because the test
  // is about what the setter leaves behind when the sensor program fails. Only the settable check
  // and the program are replaced.
  sal.handlers.GetBinningHorizontal = SAL_GetBinningHorizontal;
  sal.handlers.SetBinningHorizontal = SAL_SetBinningHorizontal;
  sal.handlers.IsBinningHorizontal_Settable = AcceptFactor;
  sal.handlers.UpdateSensorMode = FailFirstProgram;
  sal.sensor_mode_table = kBinningModes;
  sal.sensor_mode_count = 2;
  sal.sensor_mode_index = 0;
  SAL_CameraDefinition& d = sal.definition;
  // Every factor starts at 1, to agree with mode index 0, the first table entry. The write of 2
  // below is therefore a real change.
  d.BinningVertical.value = d.BinningHorizontal.value = 1;
  d.DecimationVertical.value = d.DecimationHorizontal.value = 1;
  d.BinningHorizontalPattern.value = d.DecimationHorizontalPattern.value = 1;
  d.BinningSelector.value = 0;

  // The getter answers 1, which differs from 2, so the setter runs; program call 1 fails and its
  // GC_ERR_IO is the answer of the write.
  EXPECT_EQ(WriteU32(0x200240, 2), GC_ERR_IO);
  uint32_t factor = 0;
  // Asks the getter directly, as the bridge's comparison will. If it answered 2 here, the next
  // write of 2 would be skipped and would report success with the sensor not programmed.
  ASSERT_EQ(SAL_GetBinningHorizontal(&sal, &factor), GC_ERR_SUCCESS);
  EXPECT_EQ(factor, 1u) << "the factor whose program failed is not in force";
  EXPECT_EQ(WriteU32(0x200240, 2), GC_ERR_SUCCESS);
  // One program call for each write: the failed one and the retry. A count of 1 would mean that
  // the retry was skipped.
  EXPECT_EQ(g_programs, 2) << "the retry programs the sensor";
  ASSERT_EQ(SAL_GetBinningHorizontal(&sal, &factor), GC_ERR_SUCCESS);
  EXPECT_EQ(factor, 2u);
}

TEST_F(BridgeRules, ExposureAndGainRaiseTheModeIdBeforeTheNotifications) {
  cal()->SAL_ctx.handlers.SetExposureTime = SetExposureTime;
  cal()->SAL_ctx.handlers.IsExposureTime_Settable = IsExposureTimeSettable;
  EXPECT_EQ(WriteF32(0x200340, 10.0f), GC_ERR_SUCCESS);  // mode id failure only logged
  EXPECT_EQ(Order(), (std::vector<std::string>{"SetExposureTime", "IncrementDeviceModeID",
                                               "EventParameterUpdated",
                                               "UpdatedParameterEvent"}));
  EXPECT_EQ(g_notified_chf, std::vector<uint32_t>{0x200340});
  Order().clear();
  // The settable check notifies both handlers but does not raise the mode id, as it changes no
  // value.
  EXPECT_EQ(WriteF32(0x20034E, 10.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<std::string>{"IsExposureTime_Settable",
                                               "EventParameterUpdated",
                                               "UpdatedParameterEvent"}));
  // This list was not cleared between the two writes, so it holds both addresses in order.
  EXPECT_EQ(g_notified_scm, (std::vector<uint32_t>{0x200340, 0x20034E}));

  // Gain raises it too; without the member the write answers -1003 after
  // the setter ran.
  bridge_test::Install(&cal()->SAL_ctx.handlers.SetGain);
  cal()->SAL_ctx.handlers.IncrementDeviceModeID = nullptr;
  Order().clear();
  EXPECT_EQ(WriteF32(0x200540, 3.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(Rec().calls.size(), 1u);
  // The installed SetGain records in calls and not in Order(), so the empty list shows that
  // neither notification was sent once the mode id step had failed.
  EXPECT_TRUE(Order().empty());
}

TEST_F(BridgeRules, FailuresSkipTheNotifications) {
  cal()->SAL_ctx.handlers.SetExposureTime = SetExposureTime;
  // Each code must come back unchanged, and the sequence must end at the setter: no mode id step
  // and no notification follows a failed set.
  for (int32_t code : {KVGC_ERR_PARAM_NOT_SETTABLE, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE,
                       GC_ERR_INVALID_VALUE}) {
    Order().clear();
    Rec().answer = code;
    EXPECT_EQ(WriteF32(0x200340, 1.0f), code);
    EXPECT_EQ(Order(), std::vector<std::string>{"SetExposureTime"});
  }
}

TEST_F(BridgeRules, SensorInitDisabledSkipsModeIdAndNotifications) {
  cal()->SAL_ctx.handlers.SetExposureTime = SetExposureTime;
  // The flag does not hold back the setter or change the answer; it only cuts off what would
  // follow a successful write.
  cal()->SAL_ctx.sensor_init_disabled = 1;
  EXPECT_EQ(WriteF32(0x200340, 1.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(Order(), std::vector<std::string>{"SetExposureTime"});
}

TEST_F(BridgeRules, CommandsCallTheMemberWithoutBufferOrSize) {
  bridge_test::Install(&cal()->SAL_ctx.handlers.AcquisitionStart);
  // Null is accepted for both arguments because a command carries no value. Number registers
  // refuse the same null pointers, as NullBuffersOfNumbersAreRefused checks.
  EXPECT_EQ(FGTL_SetParam_to_CAL(cal(), 0x200310, nullptr, nullptr), GC_ERR_SUCCESS);
  ASSERT_EQ(Rec().calls.size(), 1u);
  EXPECT_EQ(Rec().calls[0].ctx, &cal()->SAL_ctx);
}

TEST_F(BridgeRules, DeviceInitToDefaultsAndTransparentResultsReachTheCalHandlers) {
  bridge_test::Install(&cal()->handlers.DeviceInitToDefaults);
  bridge_test::Install(&cal()->handlers.U3VTransparentResults);
  EXPECT_EQ(FGTL_SetParam_to_CAL(cal(), 0x272350, nullptr, nullptr), GC_ERR_SUCCESS);
  uint32_t value = 0xABCD;
  // The transparent write takes its value without a size, so a null size pointer is fine here but
  // the buffer has to hold 32 bits.
  EXPECT_EQ(FGTL_SetParam_to_CAL(cal(), 0x274150, &value, nullptr), GC_ERR_SUCCESS);
  ASSERT_EQ(Rec().calls.size(), 2u);
  // These two handlers belong to the CAL context, so they receive that context and not one of a
  // layer inside it.
  EXPECT_EQ(Rec().calls[0].ctx, cal());
  EXPECT_EQ(Rec().calls[1].ctx, cal());
  EXPECT_EQ(Rec().calls[1].arg0, 0xABCD);
}

TEST_F(BridgeRules, EmptyMembersAnswerNotImplementedWithTheMemberNamed) {
  TraceLevel = KV_DL_FATAL;
  // The expected text is searched for within the captured log. Entries that stop at "Line:" leave
  // open the number that follows, so moving code in the bridge does not break the test.
  struct Case {
    uint64_t address;
    const char* expected_line;  // empty: no line
  };
  const Case cases[] = {
      {0x200210,
       "kvFGenTL Fatal error: Handler not implemented: cal -> SAL_ctx.handlers.SetWidth "
       "in:../API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL_Setters FGTL_SetParam_to_CAL/Line:"},
      {0x20021E, ""},  // settable checks answer silently
      {0x271960,
       "Handler not implemented: cal -> LAL_ctx.handlers.SetLensCommData"},
      {0x272350,
       "kvFGenTL Fatal error: Handler not implemented: cal->handlers.DeviceInitToDefaults "
       "in:../API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL FGTL_SetParam_to_CAL/Line:"},
  };
  // The write to 0x272350 needs this member empty, whatever the fixture has put there.
  cal()->handlers.DeviceInitToDefaults = nullptr;
  for (const Case& c : cases) {
    uint32_t value = 1;
    size_t size = 4;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(FGTL_SetParam_to_CAL(cal(), c.address, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // An entry that expects silence is compared with the whole log, since a search for nothing
    // would succeed in any log.
    if (*c.expected_line == 0) {
      EXPECT_EQ(log, "") << std::hex << c.address;
    } else {
      EXPECT_NE(log.find(c.expected_line), std::string::npos) << log;
    }
    // The early exit for an empty member must not leave the operation timer armed.
    EXPECT_FALSE(TimeoutTimer_IsArmed(&cal()->operation_timer));
  }
  EXPECT_TRUE(g_notified_chf.empty());
}

TEST_F(BridgeRules, UnmappedWriteLogsTwoLinesAndReadOne) {
  TraceLevel = KV_DL_ERROR;
  uint32_t value = 0;
  size_t size = 4;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FGTL_SetParam_to_CAL(cal(), 0x200170, &value, &size), GC_ERR_INVALID_ADDRESS);
  // Compares the complete output, so an extra line fails too. The first line comes from the
  // address lookup, the second from the caller that gets -1015 back.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kvAPI: FGTL_SetParam_from_CAL error NOT handled register addr:x200170\n"
            "kvAPI: FGTL_SetParam_to_CAL error from CAL: -1015, addr:x200170\n");
  ::testing::internal::CaptureStderr();
  // 0x20021E is the settable check of the width: it can be written but is no register for reading.
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x20021E, &value, &size), GC_ERR_INVALID_ADDRESS);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kvAPI: FGTL_GetParam_from_CAL error NOT handled register addr:x20021e\n");
}

TEST_F(BridgeRules, ReadSizeRules) {
  bridge_test::Install(&cal()->SAL_ctx.handlers.GetWidth_Min);
  uint32_t buffer[2] = {0, 0};
  size_t size = 8;
  // The register takes 4 bytes, and 8 is refused as well as too few: the size has to match, not
  // merely suffice. The handler is not reached.
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x200214, buffer, &size), GC_ERR_INVALID_BUFFER);
  EXPECT_TRUE(Rec().calls.empty());
  size = 4;
  Rec().stored_value = 320;
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x200214, buffer, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(buffer[0], 320u);

  bridge_test::Install(&cal()->SAL_ctx.handlers.GetTimeStamp);
  // The size is still the 4 that suited the width minimum, and for the time stamp it is refused.
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x201310, buffer, &size), GC_ERR_INVALID_BUFFER);

  // Capability of an int64 feature is a 4-byte register.
  bridge_test::Install(&cal()->CHF_ctx.handlers.GetDeviceLinkThroughputLimit_Capab);
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x20114F, buffer, &size), GC_ERR_SUCCESS);

  // Text: the buffer's size is the capacity handed over.
  bridge_test::Install(&cal()->SAL_ctx.handlers.GetDeviceModelName);
  char text[4];
  size = sizeof text;
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x200090, text, &size), GC_ERR_SUCCESS);
  // The handler's second argument is the 4 bytes of the text array, so the limit it must respect
  // is the caller's own.
  EXPECT_EQ(Rec().calls.back().arg1, 4);
}

TEST_F(BridgeRules, ReadCodesPassedOnWithOrWithoutALogLine) {
  bridge_test::Install(&cal()->SAL_ctx.handlers.GetWidth);
  TraceLevel = KV_DL_ERROR;
  struct Case {
    int32_t code;
    bool logged;
  };
  // All five codes reach the caller unchanged; they differ only in the log. The first four are
  // passed on silently, and GC_ERR_INVALID_VALUE stands for a failure that gets a line.
  for (const Case& c : {Case{GC_ERR_NOT_AVAILABLE, false}, Case{GC_ERR_INVALID_ADDRESS, false},
                        Case{KVGC_ERR_PARAM_NOT_SETTABLE, false},
                        Case{KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE, false},
                        Case{GC_ERR_INVALID_VALUE, true}}) {
    Rec().answer = c.code;
    uint32_t value = 0;
    size_t size = 4;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x200210, &value, &size), c.code);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Compares presence with the expected flag, so a missing line and an unwanted one both fail.
    EXPECT_EQ(log.find("FGTL_GetParam_from_CAL error from CAL: ") != std::string::npos, c.logged)
        << c.code << ": " << log;
    EXPECT_FALSE(TimeoutTimer_IsArmed(&cal()->operation_timer));
  }
}

TEST_F(BridgeRules, SelectedFileContentReadNeedsASizePointer) {
  cal()->FAL_ctx.file_size = 77;
  size_t size = 0;
  // A null buffer is accepted here because this read reports only the size of the selected file,
  // taken from file_size. The size pointer is the one place for the answer, so without it the call
  // is refused.
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x201400, nullptr, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x201400, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(BridgeRules, EmptyLensReadIsAnErrorFromCal) {
  TraceLevel = KV_DL_ERROR;
  unsigned char data[8];
  size_t size = sizeof data;
  ::testing::internal::CaptureStderr();
  // Unlike a write to this same address, a read with an empty member gives the general error line
  // with -1003 and no line that names the missing handler.
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x271960, data, &size), GC_ERR_NOT_IMPLEMENTED);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("FGTL_GetParam_from_CAL error from CAL: -1003"), std::string::npos) << log;
  EXPECT_EQ(log.find("Handler not implemented"), std::string::npos) << log;
}

TEST_F(BridgeRules, NullBuffersOfNumbersAreRefused) {
  bridge_test::Install(&cal()->SAL_ctx.handlers.SetWidth);
  bridge_test::Install(&cal()->SAL_ctx.handlers.GetWidth);
  size_t size = 4;
  EXPECT_EQ(FGTL_SetParam_to_CAL(cal(), 0x200210, nullptr, &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FGTL_GetParam_from_CAL(cal(), 0x200210, nullptr, &size), GC_ERR_INVALID_PARAMETER);
  // The address of size serves only as some non-null buffer; the missing size pointer is what must
  // be refused.
  EXPECT_EQ(FGTL_SetParam_to_CAL(cal(), 0x200210, &size, nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(Rec().calls.empty());
}

}  // namespace
