// The set dispatcher walked over every entry of the numeric set table,
// against a fake feature port and a recording model setter table: register
// writes, pushes, stores, refusal codes and messages of each route.
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "fake_feature_port.h"
#include "fake_model_setters.h"
#include "kvApi/kv3SupportedParams.h"
#include "platform/kv_log.h"

namespace {

// Both values lie inside the ranges OpenRange sets and above the 5 of NarrowRange, so one pair
// serves the accepting and the refusing tests. Being odd, 7 also turns the aeag switch on, which
// goes by the lowest bit.
constexpr int32_t kInteger = 7;
constexpr float kReal = 7.5f;

// Gives the message the dispatcher logs for the entry at this table position. The numbers start at
// 15 and go up by ten: exposure at position 0 gives 15, ccMTX00 at 96 gives 975.
std::string TableLine(size_t position) {
  return "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
         "kvfapi_Handlers_Setters.gen SetParam/Line:" +
         std::to_string(15 + 10 * position) + "\n";
}

std::string ModelLine(const char* accessor) {
  return std::string("kvAPI error: Expected KV_OK in:../Include/kvFAPI/camera_model/"
                     "KvApiToGentlParamModel-gen ") +
         accessor + "/Line:";
}

// Values are compared as raw bytes, so integer, float and 64-bit records can share the same
// checks.
std::vector<uint8_t> BytesOf(const void* value, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(value);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// Each test gets an online model with its 32-bit ranges opened wide. The loops below reuse that
// one model and one pair of fakes for the whole table, so they clear what the fakes recorded
// between entries and widen again the ranges they narrow.
class SetTable : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_trace_ = GetTraceLevel();
    SetTraceLevel(0);
    model_ = std::make_unique<KvApiToGentlParamModel>();
    model_->online = 1;
    port_.Set<int32_t>(FGenTL_FID_DeviceConnectionStatus, 1);
    for (const KvSetEntry& entry : kKvSetEntries) OpenRange(entry);
  }
  void TearDown() override { SetTraceLevel(saved_trace_); }

  // Finds a record through the byte offset kept in the table. The helpers rely on the value at
  // byte 0, the minimum at 4 and the maximum at 8, so a changed record layout breaks them.
  uint8_t* Record(const KvSetEntry& entry) {
    return reinterpret_cast<uint8_t*>(model_.get()) + entry.record_offset;
  }
  // Widens a record's range so that the test values lie inside it.
  void OpenRange(const KvSetEntry& entry) {
    uint8_t* record = Record(entry);
    // Decided before the record kind, since such an entry compares its limits as unsigned whatever
    // that kind is. The signed minimum INT32_MIN + 1 would read as 2147483649 there and refuse the
    // 7.
    if (entry.range == KV_SET_RANGE_U) {
      const uint32_t limits[2] = {0, UINT32_MAX};
      std::memcpy(record + 4, limits, sizeof(limits));
      return;
    }
    switch (entry.record_kind) {
      case KV_SET_RECORD_INT32: {
        const int32_t limits[2] = {INT32_MIN + 1, INT32_MAX};
        std::memcpy(record + 4, limits, sizeof(limits));
        break;
      }
      case KV_SET_RECORD_UINT32: {
        const uint32_t limits[2] = {0, UINT32_MAX};
        std::memcpy(record + 4, limits, sizeof(limits));
        break;
      }
      case KV_SET_RECORD_FLOAT: {
        const float limits[2] = {-1.0e9f, 1.0e9f};
        std::memcpy(record + 4, limits, sizeof(limits));
        break;
      }
      default:
        break;
    }
  }
  // A narrow range [1, 5] (or [1.0, 5.0]) for the range checks.
  void NarrowRange(const KvSetEntry& entry) {
    uint8_t* record = Record(entry);
    // The integers 1 and 5 have the same bits signed and unsigned, so one branch serves both kinds
    // of record.
    if (entry.record_kind == KV_SET_RECORD_FLOAT) {
      const float limits[2] = {1.0f, 5.0f};
      std::memcpy(record + 4, limits, sizeof(limits));
    } else {
      const int32_t limits[2] = {1, 5};
      std::memcpy(record + 4, limits, sizeof(limits));
    }
  }
  std::vector<uint8_t> RecordValue(const KvSetEntry& entry) {
    const size_t width = entry.record_kind == KV_SET_RECORD_INT64 ? 8 : 4;
    return BytesOf(Record(entry), width);
  }

  // Sets name in the entry's own form (7, 7.5 or the 64-bit 7).
  int32_t SetInForm(const KvSetEntry& entry, const std::string& name) {
    // The form decides the C++ type of the argument, and from that type Set picks the type code
    // and the size; hence the explicit int64_t.
    if (entry.form == KV_SET_VALUE_FLOAT) return Set(name, kReal);
    if (entry.form == KV_SET_VALUE_INT64) return Set(name, int64_t{kInteger});
    return Set(name, kInteger);
  }
  template <typename T>
  int32_t Set(const std::string& name, T value) {
    // Only float and int64_t are told apart. Any other T is sent as kvTypeInteger with its own
    // size, so other integer arguments have to be 4 bytes wide to be accepted.
    const uint32_t type = std::is_same_v<T, float> ? kvTypeFloat
                          : std::is_same_v<T, int64_t> ? kvTypeInteger64
                                                         : kvTypeInteger;
    return SetRaw(name.c_str(), &value, sizeof(value), type);
  }
  int32_t SetRaw(const char* name, const void* value, uint32_t size, uint32_t type) {
    ::testing::internal::CaptureStderr();
    const int32_t result =
        KvParamModel_SetParam(model_.get(), &invalid_, name, value, &size, type);
    log_ = ::testing::internal::GetCapturedStderr();
    return result;
  }
  void ClearRecords() {
    port_.ClearWrites();
    setters_.Clear();
  }
  bool Logged(const std::string& text) const {
    return log_.find(text) != std::string::npos;
  }

  FakeFeaturePort port_;
  FakeModelSetters setters_;
  std::unique_ptr<KvApiToGentlParamModel> model_;
  uint8_t invalid_ = 0;
  std::string log_;
  uint8_t saved_trace_ = 2;
};

size_t PositionOf(const char* name) {
  const KvSetEntry* entry = KvSetTable_Find(name);
  return entry == nullptr ? SIZE_MAX : static_cast<size_t>(entry - kKvSetEntries);
}

// ---- the table itself ----

TEST(SetTableData, OrderRoutesAndCountsAreThoseOfTheParameterList) {
  EXPECT_EQ(0u, PositionOf("exposure"));
  EXPECT_EQ(1u, PositionOf("exposure_time_selector"));
  EXPECT_EQ(96u, PositionOf("ccMTX00"));
  EXPECT_EQ(111u, PositionOf("ccMTX33"));
  EXPECT_EQ(223u, PositionOf("ext_feature"));
  EXPECT_EQ(240u, PositionOf("user_set_default"));
  // One counter for each route value, indexed by the enum itself, so the values have to stay
  // within 0 to 6.
  int routes[7] = {};
  for (size_t k = 0; k < kKvSetEntryCount; ++k) {
    EXPECT_EQ(15 + 10 * k, kKvSetEntries[k].line) << kKvSetEntries[k].name;
    EXPECT_EQ(std::string(kKvSetEntries[k].name) + ":settable",
              kKvSetEntries[k].settable_name);
    ++routes[kKvSetEntries[k].route];
  }
  EXPECT_EQ(56, routes[KV_SET_ROUTE_FEATURE]);
  EXPECT_EQ(44, routes[KV_SET_ROUTE_STORE]);
  EXPECT_EQ(22, routes[KV_SET_ROUTE_READ_ONLY]);
  EXPECT_EQ(6, routes[KV_SET_ROUTE_NOT_IMPLEMENTED]);
  EXPECT_EQ(1, routes[KV_SET_ROUTE_AEAG]);
  EXPECT_EQ(1, routes[KV_SET_ROUTE_READ_ONLY_HANDLER]);
}

TEST(SetTableData, SampledEntriesCarryTheirFeaturesPushesAndRules) {
  // A zero settable_feature is not compared, and feature counts only for the feature route, so
  // those zeros in the list below say nothing about the table. Empty setter and push strings do:
  // they say that the entry has none.
  struct Expected {
    const char* name;
    KvSetRoute route;
    uint32_t feature;
    const char* setter;
    const char* push;
    KvSetSettable settable;
    uint32_t settable_feature;
  };
  const Expected cases[] = {
      {"exposure", KV_SET_ROUTE_HANDLER, 0, "SetExposureTime", "ExposureTime", KV_SET_SETTABLE_A, 0},
      {"gain", KV_SET_ROUTE_HANDLER, 0, "SetGain", "Gain", KV_SET_SETTABLE_A, 0},
      {"test_pattern", KV_SET_ROUTE_FEATURE, 0x201820, "SetTestPattern", "", KV_SET_SETTABLE_D, 0x20182E},
      {"limit_bandwidth_mode", KV_SET_ROUTE_FEATURE, 0x201130, "SetBandwidthLimitMode", "", KV_SET_SETTABLE_T, 0},
      {"framerate", KV_SET_ROUTE_FEATURE, 0x201190, "SetFrameRate", "", KV_SET_SETTABLE_A, 0},
      {"user_set_selector", KV_SET_ROUTE_FEATURE, 0x201410, "SetUserSetSelector", "", KV_SET_SETTABLE_M, 0},
      {"binning_selector", KV_SET_ROUTE_HANDLER, 0, "SetBinningSelector", "BinningSelector", KV_SET_SETTABLE_M, 0},
      {"transport_pixel_format", KV_SET_ROUTE_HANDLER, 0, "SetTransportPixelFormat", "ProcessInputImageFormat", KV_SET_SETTABLE_D, FGenTL_FID_PixelFormat_Settable},
      {"width", KV_SET_ROUTE_HANDLER, 0, "", "", KV_SET_SETTABLE_T, 0},
      {"ccMTX12", KV_SET_ROUTE_STORE, 0, "", "ColorCorrectionMatrix12", KV_SET_SETTABLE_A, 0},
      {"ae_max_limit", KV_SET_ROUTE_STORE, 0, "", "AE_max_limit", KV_SET_SETTABLE_T, 0},
      {"regions_geometry", KV_SET_ROUTE_READ_ONLY, 0, "", "", KV_SET_SETTABLE_D, 0x27587E},
      {"timestamp", KV_SET_ROUTE_READ_ONLY, 0, "", "", KV_SET_SETTABLE_T0, 0},
      {"sensor_mode", KV_SET_ROUTE_NOT_IMPLEMENTED, 0, "", "", KV_SET_SETTABLE_T, 0},
      {"gpi_level", KV_SET_ROUTE_READ_ONLY_HANDLER, 0, "SetGPILevel", "", KV_SET_SETTABLE_T, 0},
  };
  for (const Expected& expected : cases) {
    const KvSetEntry* entry = KvSetTable_Find(expected.name);
    ASSERT_NE(nullptr, entry) << expected.name;
    EXPECT_EQ(expected.route, entry->route) << expected.name;
    if (expected.route == KV_SET_ROUTE_FEATURE) {
      EXPECT_EQ(expected.feature, entry->feature);
    }
    EXPECT_STREQ(expected.setter, entry->setter_name) << expected.name;
    EXPECT_STREQ(expected.push, entry->push) << expected.name;
    EXPECT_EQ(expected.settable, entry->settable) << expected.name;
    if (expected.settable_feature != 0) {
      EXPECT_EQ(expected.settable_feature, entry->settable_feature) << expected.name;
    }
  }
}

// ---- every entry, online, value inside its range ----

TEST_F(SetTable, EveryEntryAppliesItsRouteOnline) {
  // Walks the table, so a new entry is covered without being named here. The expected result comes
  // from the entry's own route, form and record kind, and a failure names the entry through
  // SCOPED_TRACE.
  for (size_t k = 0; k < kKvSetEntryCount; ++k) {
    const KvSetEntry& entry = kKvSetEntries[k];
    SCOPED_TRACE(entry.name);
    ClearRecords();
    // Taken before the set: the read-only routes and the handlers without a setter name must leave
    // these bytes as they are.
    const std::vector<uint8_t> before = RecordValue(entry);
    const int32_t result = SetInForm(entry, entry.name);
    const std::vector<uint8_t> int_bytes = BytesOf(&kInteger, 4);
    const std::vector<uint8_t> float_bytes = BytesOf(&kReal, 4);
    const std::vector<uint8_t>& value_bytes =
        entry.form == KV_SET_VALUE_FLOAT ? float_bytes : int_bytes;
    switch (entry.route) {
      // The feature route writes the register itself: one write with the value's four bytes, after
      // which the record holds the same bytes. Nothing is pushed.
      case KV_SET_ROUTE_FEATURE:
        EXPECT_EQ(KV_OK, result);
        ASSERT_EQ(1u, port_.writes().size());
        EXPECT_EQ(entry.feature, port_.writes()[0].first);
        EXPECT_EQ(value_bytes, port_.writes()[0].second);
        EXPECT_EQ(value_bytes, RecordValue(entry));
        EXPECT_TRUE(setters_.pushes.empty());
        break;
      case KV_SET_ROUTE_HANDLER: {
        EXPECT_EQ(KV_OK, result);
        EXPECT_TRUE(port_.writes().empty());
        ASSERT_EQ(1u, setters_.setter_calls.size());
        EXPECT_EQ(entry.setter_slot, setters_.setter_calls[0].slot);
        if (entry.form == KV_SET_VALUE_FLOAT) {
          EXPECT_EQ(kReal, setters_.setter_calls[0].real);
        } else {
          EXPECT_EQ(kInteger, setters_.setter_calls[0].integer);
        }
        // An empty push name means that nothing is handed on; otherwise a successful setter is
        // followed by exactly one push of the value, 7.5 or 7.
        if (entry.push[0] != '\0') {
          ASSERT_EQ(1u, setters_.pushes.size());
          EXPECT_EQ(entry.push, setters_.pushes[0].first);
          EXPECT_EQ(entry.form == KV_SET_VALUE_FLOAT ? 7.5 : 7.0, setters_.pushes[0].second);
        } else {
          EXPECT_TRUE(setters_.pushes.empty());
        }
        // The record is updated only for entries with a setter name. Others, such as width, run
        // their setter but keep the old bytes, and a record kind of none leaves nothing to
        // compare.
        if (entry.setter_name[0] != '\0') {
          EXPECT_EQ(value_bytes, RecordValue(entry));
        } else if (entry.record_kind != KV_SET_RECORD_NONE) {
          EXPECT_EQ(before, RecordValue(entry));
        }
        break;
      }
      case KV_SET_ROUTE_STORE:
        EXPECT_EQ(KV_OK, result);
        EXPECT_TRUE(port_.writes().empty());
        EXPECT_TRUE(setters_.setter_calls.empty());
        EXPECT_EQ(value_bytes, RecordValue(entry));
        if (entry.push[0] != '\0') {
          ASSERT_EQ(1u, setters_.pushes.size());
          EXPECT_EQ(entry.push, setters_.pushes[0].first);
        } else {
          EXPECT_TRUE(setters_.pushes.empty());
        }
        break;
      case KV_SET_ROUTE_READ_ONLY:
      case KV_SET_ROUTE_READ_ONLY_HANDLER:
        EXPECT_EQ(KV_READ_ONLY_PARAM, result);
        EXPECT_EQ(before, RecordValue(entry));
        EXPECT_TRUE(setters_.setter_calls.empty());
        EXPECT_TRUE(port_.writes().empty());
        // Takes the log from the first kvAPI error to its end, so the refusal must be the last
        // message and the only one of that kind.
        EXPECT_EQ(TableLine(k), log_.substr(log_.find("kvAPI error")));
        break;
      case KV_SET_ROUTE_NOT_IMPLEMENTED:
        EXPECT_EQ(KV_NOT_IMPLEMENTED, result);
        EXPECT_TRUE(Logged(std::string("Error: parameter ") + entry.text +
                           " is not implemented in API\n"));
        EXPECT_TRUE(Logged(TableLine(k)));
        EXPECT_EQ(0, std::strncmp(entry.text, "KV_PRM_", 7));
        break;
      case KV_SET_ROUTE_AEAG:
        EXPECT_EQ(KV_OK, result);
        ASSERT_EQ(1u, setters_.switches.size());
        EXPECT_EQ(27u, setters_.switches[0].first);
        // 7 has its lowest bit set, so the switch goes on, while the record keeps the full 7.
        EXPECT_TRUE(setters_.switches[0].second);
        EXPECT_EQ(value_bytes, RecordValue(entry));
        break;
    }
    if (result == KV_OK) {
      EXPECT_EQ("", log_);
    }
  }
}

// ---- every entry's failures ----

TEST_F(SetTable, EveryFailingWriteOrSetterLogsAndKeepsTheRecord) {
  for (size_t k = 0; k < kKvSetEntryCount; ++k) {
    const KvSetEntry& entry = kKvSetEntries[k];
    // Keeps the routes whose register write or setter the fakes can make fail; the failure of aeag
    // has a test of its own below.
    if (entry.route != KV_SET_ROUTE_FEATURE && entry.route != KV_SET_ROUTE_HANDLER) continue;
    SCOPED_TRACE(entry.name);
    ClearRecords();
    int32_t expected = 0;
    // A failed register write is translated, GC_ERR_NOT_AVAILABLE to KV_NOT_SUPPORTED, while a
    // setter's own code, here 55, comes back unchanged.
    if (entry.route == KV_SET_ROUTE_FEATURE) {
      port_.Fail(entry.feature, GC_ERR_NOT_AVAILABLE);
      expected = KV_NOT_SUPPORTED;
    } else {
      setters_.FailSetter(entry.setter_slot, 55);
      expected = 55;
    }
    const std::vector<uint8_t> before = RecordValue(entry);
    EXPECT_EQ(expected, SetInForm(entry, entry.name));
    port_.ClearFailures();
    EXPECT_EQ(before, RecordValue(entry));
    // The push comes after the setter, so a failure leaves both the record and the push target on
    // the old value.
    EXPECT_TRUE(setters_.pushes.empty());
    const std::string model_line =
        entry.setter_name[0] != '\0' ? ModelLine(entry.setter_name) : std::string();
    EXPECT_EQ(entry.setter_name[0] != '\0', !model_line.empty() && Logged(model_line));
    EXPECT_TRUE(Logged(TableLine(k)));
    if (!model_line.empty()) {
      // The inner accessor logs before the dispatcher adds its own message, so the log reads from
      // the failing call outwards.
      EXPECT_LT(log_.find(model_line), log_.find(TableLine(k)));
    }
  }
}

TEST_F(SetTable, EveryRangeCheckRefusesOutsideValuesWithItsText) {
  int checked = 0;
  for (size_t k = 0; k < kKvSetEntryCount; ++k) {
    const KvSetEntry& entry = kKvSetEntries[k];
    if (entry.range == KV_SET_RANGE_NONE) continue;
    SCOPED_TRACE(entry.name);
    ++checked;
    // With the range cut to 1 to 5, both 7 and 7.5 are too high. The refusal must come before the
    // route does its work, so no setter call, push or register write is recorded.
    NarrowRange(entry);
    ClearRecords();
    const std::vector<uint8_t> before = RecordValue(entry);
    const int32_t result = SetInForm(entry, entry.name);  // 7 or 7.5 > 5
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_EQ(before, RecordValue(entry));
    EXPECT_TRUE(setters_.setter_calls.empty());
    EXPECT_TRUE(setters_.pushes.empty());
    EXPECT_TRUE(port_.writes().empty());
    const std::string text =
        entry.range == KV_SET_RANGE_F
            ? std::string("kvSetParam Error: parameter ") + entry.name +
                  " value 7.50 is out of range (1.00:5.00)\n"
            : std::string("kvSetParam Error: parameter ") + entry.name +
                  " value 7 is out of range (1:5)\n";
    EXPECT_TRUE(Logged(text)) << log_;
    EXPECT_TRUE(Logged(TableLine(k)));
    OpenRange(entry);
  }
  // Guards against a loop that skips everything: if the table had no range rules, the checks above
  // would pass without running.
  EXPECT_GT(checked, 60);
}

// A region is on or off (region_mode 0 .. 1): any other value is refused
// before the camera, which would take every non-zero value as on and then
// answer 1 for it.
TEST_F(SetTable, ARegionModeOtherThanOffOrOnIsRefusedBeforeTheCamera) {
  const KvSetEntry* entry = KvSetTable_Find("region_mode");
  ASSERT_NE(nullptr, entry);
  const int32_t off_or_on[2] = {0, 1};
  // Puts minimum 0 and maximum 1 over the open range from SetUp, under which 2 would pass.
  std::memcpy(Record(*entry) + 4, off_or_on, sizeof(off_or_on));
  for (const int32_t value : {2, -1, INT32_MAX}) {
    SCOPED_TRACE(value);
    ClearRecords();
    const std::vector<uint8_t> before = RecordValue(*entry);
    EXPECT_EQ(KV_INVALID_ARG, Set("region_mode", value));
    EXPECT_TRUE(port_.writes().empty());
    EXPECT_EQ(before, RecordValue(*entry));
  }
  ClearRecords();
  EXPECT_EQ(KV_OK, Set("region_mode", 1));
  EXPECT_EQ(1u, port_.writes().size());
}

// A float that is not a number, or infinite, is no value of any camera
// setting: every float entry that would write, run its setter or store
// refuses it and changes nothing, whatever its range rule (a feature
// entry has none of its own, and NaN passes a test written as "below the
// minimum or above the maximum").
TEST_F(SetTable, EveryFloatEntryRefusesValuesThatAreNotFiniteNumbers) {
  int checked = 0;
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    for (size_t k = 0; k < kKvSetEntryCount; ++k) {
      const KvSetEntry& entry = kKvSetEntries[k];
      if (entry.form != KV_SET_VALUE_FLOAT) continue;
      if (entry.route == KV_SET_ROUTE_NOT_IMPLEMENTED || entry.route == KV_SET_ROUTE_READ_ONLY ||
          entry.route == KV_SET_ROUTE_READ_ONLY_HANDLER) {
        continue;  // answered 500 or 109 online whatever the value
      }
      SCOPED_TRACE(std::string(entry.name) + " " + std::to_string(bad));
      ++checked;
      ClearRecords();
      const std::vector<uint8_t> before = RecordValue(entry);
      EXPECT_EQ(KV_INVALID_ARG, Set(entry.name, bad));
      EXPECT_EQ(before, RecordValue(entry));
      EXPECT_TRUE(port_.writes().empty());
      EXPECT_TRUE(setters_.setter_calls.empty());
      EXPECT_TRUE(setters_.pushes.empty());
      EXPECT_TRUE(Logged(std::string("kvSetParam Error: parameter ") + entry.name)) << log_;
      EXPECT_TRUE(Logged(TableLine(k)));
    }
  }
  // Feature entries (the frame rate among them) as well as handler entries.
  EXPECT_GE(checked, 3 * 10);
  // The count above asks for at least ten entries for each of the three bad values. A finite frame
  // rate is then set to show that the same route still accepts ordinary numbers.
  ClearRecords();
  EXPECT_EQ(KV_OK, Set("framerate", 30.0f));
  EXPECT_EQ(1u, port_.writes().size());
}

TEST_F(SetTable, OfflineEntriesStoreWithoutReachingTheCamera) {
  model_->online = 0;
  // Offline the existence check reads this cached record instead of the register; 0 would refuse
  // every set here.
  model_->isexist.value = 1;
  for (size_t k = 0; k < kKvSetEntryCount; ++k) {
    const KvSetEntry& entry = kKvSetEntries[k];
    if (entry.route != KV_SET_ROUTE_FEATURE && entry.route != KV_SET_ROUTE_READ_ONLY &&
        entry.route != KV_SET_ROUTE_READ_ONLY_HANDLER) {
      continue;
    }
    SCOPED_TRACE(entry.name);
    ClearRecords();
    // The pattern equals neither 7, 7.5 nor 0, so the bytes found afterwards must come from the
    // set.
    std::memset(Record(entry), 0x5A, entry.record_kind == KV_SET_RECORD_INT64 ? 8 : 4);
    OpenRange(entry);
    // Read-only entries succeed here: the refusal seen online does not apply, and the set goes on
    // to the record.
    EXPECT_EQ(KV_OK, SetInForm(entry, entry.name));
    EXPECT_TRUE(port_.writes().empty());
    if (entry.form == KV_SET_VALUE_INT64) {
      // A 64-bit entry ends up as 0 offline, not as the 7 that was passed.
      EXPECT_EQ(std::vector<uint8_t>(8, 0), RecordValue(entry));
    } else {
      const std::vector<uint8_t> expected = entry.form == KV_SET_VALUE_FLOAT
                                                ? BytesOf(&kReal, 4)
                                                : BytesOf(&kInteger, 4);
      EXPECT_EQ(expected, RecordValue(entry));
    }
    // A read-only handler entry still runs its setter offline, once; the other routes in this loop
    // store without one.
    EXPECT_EQ(entry.route == KV_SET_ROUTE_READ_ONLY_HANDLER ? 1u : 0u,
              setters_.setter_calls.size());
  }
}

// The rule in the table decides who answers: A accepts at once, T and T0 ask the model support
// table, D asks the camera and M asks a check function of the model. Whatever the answer, no
// setter runs, nothing is pushed or logged, and the record stays.
TEST_F(SetTable, EverySettableQueryAnswersByItsRuleAndChangesNothing) {
  constexpr int32_t kCandidate = 3;
  for (size_t k = 0; k < kKvSetEntryCount; ++k) {
    const KvSetEntry& entry = kKvSetEntries[k];
    SCOPED_TRACE(entry.name);
    ClearRecords();
    const std::vector<uint8_t> before = RecordValue(entry);
    const int32_t result = Set(entry.settable_name, kCandidate);
    const uint32_t model_id = static_cast<uint32_t>(model_->device_model_id.value);
    switch (entry.settable) {
      case KV_SET_SETTABLE_A:
        EXPECT_EQ(KV_OK, result);
        EXPECT_TRUE(port_.writes().empty());
        break;
      case KV_SET_SETTABLE_T:
        EXPECT_EQ(kv3API_IsParamSupported(model_id, entry.name, kCandidate), result);
        EXPECT_TRUE(port_.writes().empty());
        break;
      case KV_SET_SETTABLE_T0:
        // This rule asks about 0, not about the candidate 3 the caller passed.
        EXPECT_EQ(kv3API_IsParamSupported(model_id, entry.name, 0), result);
        break;
      case KV_SET_SETTABLE_D: {
        EXPECT_EQ(KV_OK, result);
        ASSERT_EQ(1u, port_.writes().size());
        EXPECT_EQ(entry.settable_feature, port_.writes()[0].first);
        // The register asked has E as its last hex digit, as in 0x20182E for test_pattern, whose
        // value itself goes to 0x201820.
        EXPECT_EQ(entry.settable_feature % 16, 0xEu);
        EXPECT_EQ(BytesOf(&kCandidate, 4), port_.writes()[0].second);
        // The camera answers a query through the result of the write: KVGC_ERR_PARAM_NOT_SETTABLE
        // comes back as KV_PARAM_NOT_SETTABLE.
        port_.Fail(entry.settable_feature, KVGC_ERR_PARAM_NOT_SETTABLE);
        EXPECT_EQ(KV_PARAM_NOT_SETTABLE, Set(entry.settable_name, kCandidate));
        port_.ClearFailures();
        break;
      }
      case KV_SET_SETTABLE_M:
        EXPECT_EQ(KV_OK, result);
        ASSERT_EQ(1u, setters_.check_calls.size());
        EXPECT_EQ(entry.check_slot, setters_.check_calls[0].slot);
        EXPECT_EQ(kCandidate, setters_.check_calls[0].integer);
        setters_.FailCheck(entry.check_slot, KV_PARAM_NOT_SETTABLE);
        EXPECT_EQ(KV_PARAM_NOT_SETTABLE, Set(entry.settable_name, kCandidate));
        break;
    }
    EXPECT_TRUE(setters_.setter_calls.empty());
    EXPECT_TRUE(setters_.pushes.empty());
    EXPECT_EQ(before, RecordValue(entry));
    EXPECT_EQ("", log_);
  }
}

// ---- entries with rules of their own ----

TEST_F(SetTable, AeagSwitchesTheProcessorOrAnswers60WithoutOne) {
  const size_t k = PositionOf("aeag");
  // With limits 0 to 3 a value of 2 is allowed. Its lowest bit is clear, so the switch goes off,
  // yet the record keeps 2 and not 0.
  model_->aeag.minimum = 0;
  model_->aeag.maximum = 3;
  EXPECT_EQ(KV_OK, Set("aeag", 2));
  ASSERT_EQ(1u, setters_.switches.size());
  EXPECT_FALSE(setters_.switches[0].second);  // lowest bit only
  EXPECT_EQ(2, model_->aeag.value);
  setters_.SetProcessorPresent(false);
  EXPECT_EQ(KV_NOT_INITIALIZED, Set("aeag", 1));
  EXPECT_TRUE(Logged("KvApiToGentlParamModel::- Error: Couldn't get processor\n"));
  EXPECT_TRUE(Logged(TableLine(k)));
  EXPECT_EQ(2, model_->aeag.value);
  // Unsigned range: -1 is a very large value, shown as -1.
  EXPECT_EQ(KV_INVALID_ARG, Set("aeag", -1));
  // -1 read as unsigned is 4294967295, far above 3, but the message prints the signed form.
  EXPECT_TRUE(Logged("kvSetParam Error: parameter aeag value -1 is out of range (0:3)\n"));
}

// Both names write the same register, so the later set wins on the camera and it reads 2. Each
// name has a record of its own, so cooling still shows 1 afterwards.
TEST_F(SetTable, CoolingAndTemperatureControlShareTheFeatureNotTheRecord) {
  EXPECT_EQ(KV_OK, Set("cooling", 1));
  EXPECT_EQ(KV_OK, Set("device_temperature_ctrl_mode", 2));
  ASSERT_EQ(2u, port_.writes().size());
  EXPECT_EQ(FGenTL_FID_DeviceTemperatureControlMode, port_.writes()[1].first);
  int32_t feature = 0;
  EXPECT_EQ(KV_OK, model_->gentl_.GetReg(FGenTL_FID_DeviceTemperatureControlMode, &feature));
  EXPECT_EQ(2, feature);
  EXPECT_EQ(1, model_->cooling.value);
  EXPECT_EQ(2, model_->device_temperature_ctrl_mode.value);
}

// Online the id is refused. Offline it is stored, and settable queries that go by the model id
// then answer for the new one.
TEST_F(SetTable, ModelIdOfTheSettableTableChangesOnlyOffline) {
  EXPECT_EQ(KV_READ_ONLY_PARAM, Set("device_model_id", 5));
  model_->online = 0;
  EXPECT_EQ(KV_OK, Set("device_model_id", 5));
  EXPECT_EQ(5, model_->device_model_id.value);
}

TEST_F(SetTable, BuiltInFixedSettersRefuseOrIgnore) {
  KvModelSetters_Install(nullptr);  // the built-in table for this test
  model_->proc_engine.value = 3;
  // Answers KV_OK and still keeps 3: for this entry success does not mean that the value was
  // taken.
  EXPECT_EQ(KV_OK, Set("proc_engine", 9));
  EXPECT_EQ(3, model_->proc_engine.value);
  EXPECT_EQ(KV_READ_ONLY_PARAM, Set("width_total", 9));
  model_->online = 0;
  // Unlike the read-only route, which stores offline, this built-in setter refuses in both states.
  EXPECT_EQ(KV_READ_ONLY_PARAM, Set("width_total", 9));
  EXPECT_EQ(KV_READ_ONLY_PARAM, Set("chip_temp", 1.0f));
  EXPECT_EQ(KV_NOT_SUPPORTED, Set("imgpayloadsize", 9));
  // Handlers of other modules answer through their own modules: bpc
  // without the bad-pixel stage is refused and keeps its record.
  const int32_t defects_on = model_->bpc.value;
  // 1 - defects_on asks for the opposite of the current state, so a record changed in spite of the
  // refusal would show.
  EXPECT_EQ(KV_NOT_INITIALIZED, Set("bpc", 1 - defects_on));
  EXPECT_EQ(defects_on, model_->bpc.value);
}

// A float for ext_feature goes to a function of its own, while an integer takes the normal table
// route. The first member of a recorded float call tells a settable query, true, from a set,
// false.
TEST_F(SetTable, ExtendedFeatureFloatGoesBeforeTheTable) {
  EXPECT_EQ(KV_OK, Set("ext_feature", 2.5f));
  ASSERT_EQ(1u, setters_.float_calls.size());
  EXPECT_FALSE(setters_.float_calls[0].first);
  EXPECT_EQ(2.5f, setters_.float_calls[0].second);
  EXPECT_TRUE(setters_.setter_calls.empty());
  EXPECT_EQ(KV_OK, Set("ext_feature", 2));
  ASSERT_EQ(1u, setters_.setter_calls.size());
  EXPECT_EQ(KV_SETTER_EXT_FEATURE, setters_.setter_calls[0].slot);
  EXPECT_EQ(KV_OK, Set("ext_feature:settable", 1.5f));
  ASSERT_EQ(2u, setters_.float_calls.size());
  EXPECT_TRUE(setters_.float_calls[1].first);
  setters_.FailFloat(77);
  EXPECT_EQ(77, Set("ext_feature", 2.5f));
  // The number is the dispatcher's own 200, since the float does not go through the table entry,
  // whose number would be 15 + 10 * 223 = 2245.
  EXPECT_TRUE(Logged("kvfapi_Handlers SetParam/Line:200\n"));
  EXPECT_EQ(kv3API_IsParamSupported(static_cast<uint32_t>(model_->device_model_id.value),
                                    "ext_feature", 4),
            Set("ext_feature:settable", 4));
}

}  // namespace
