// Multi-slope parameters through the device-level set and get over the
// fake feature port: percentages scaled by 10000 for the selected knee
// point, cached values offline, failures with their lines; the mode with
// its pixel-format rescan and the knee-point count.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "model_fixture.h"

namespace {

using modeltest::ModelFixture;
using modeltest::ModelLine;

// The exposure limit and the saturation threshold each have one address for both knee points, so
// the value last written to this selector decides which knee point a later access reaches.
constexpr uint32_t kSelector = 0x272040;
constexpr uint32_t kExposureLimit = 0x272050;
constexpr uint32_t kSaturationThreshold = 0x272060;
constexpr uint32_t kMode = 0x272020;
constexpr uint32_t kKneePointCount = 0x272030;

// One multi-slope parameter with everything the tests need to drive it. hdr_t1 and hdr_t2 share
// the feature 0x272050 and differ in the knee point, so the selector write is what tells them
// apart at the port.
struct SlopeRow {
  const char* name;
  KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  uint32_t feature;
  uint32_t knee_point;
  const char* setter;
  // Index 0 is the line logged when the selector write fails, index 1 the line logged when the
  // value write fails. The numbers are compared literally, so they must change together with the
  // lines that the model's messages carry.
  int set_lines[2];  // selection, write
  const char* getter;
  int value_lines[2];  // selection, read
  int max_lines[2];
  int min_lines[2];
};

// The getters of hdr_t1 name the same line for both steps, as in {596, 596}, while the other rows
// tell the selection from the read by two different lines.
const SlopeRow kSlopes[] = {
    {"hdr_t1", &KvApiToGentlParamModel::hdr_t1, kExposureLimit, 1, "SetHDRTimeSlope1",
     {798, 799}, "GetHDRTimeSlope1", {596, 596}, {691, 691}, {703, 703}},
    {"hdr_t2", &KvApiToGentlParamModel::hdr_t2, kExposureLimit, 2, "SetHDRTimeSlope2",
     {808, 809}, "GetHDRTimeSlope2", {613, 615}, {714, 716}, {727, 729}},
    {"hdr_kneepoint1", &KvApiToGentlParamModel::hdr_kneepoint1, kSaturationThreshold, 1,
     "SetHDRKnee1Percent", {818, 819}, "GetHDRKnee1Percent", {632, 634}, {740, 742},
     {753, 755}},
    {"hdr_kneepoint2", &KvApiToGentlParamModel::hdr_kneepoint2, kSaturationThreshold, 2,
     "SetHDRKnee2Percent", {828, 829}, "GetHDRKnee2Percent", {651, 653}, {766, 768},
     {779, 781}},
};

// One get form of a row: its suffix, register offset, getter suffix and
// lines.
struct SlopeForm {
  const char* suffix;
  // Added to the row's feature to get the address that is read.
  uint32_t offset;
  const char* getter_suffix;
  // A pointer to one of the row's two-element line arrays, so that a single loop can pick the
  // value, maximum or minimum lines with row.*form.lines.
  const int (SlopeRow::*lines)[2];
  int32_t KvParamRecord<int32_t>::*field;
};
// The maximum lies 8 and the minimum 4 above the feature, so hdr_t1:max is read at 0x272058. The
// :inc form has no entry because it is answered from the cache even online.
const SlopeForm kSlopeForms[] = {
    {"", 0, "", &SlopeRow::value_lines, &KvParamRecord<int32_t>::value},
    {":max", 8, "_Max", &SlopeRow::max_lines, &KvParamRecord<int32_t>::maximum},
    {":min", 4, "_Min", &SlopeRow::min_lines, &KvParamRecord<int32_t>::minimum},
};

// Builds the place a failure message names, for example GetHDRTimeSlope2_Max/Line:714 from the
// getter, the form's suffix and the line.
std::string Where(const char* operation, const char* suffix, int line) {
  return std::string(operation) + suffix + "/Line:" + std::to_string(line);
}

class MultiSlope : public ModelFixture {
 protected:
  void SetUp() override {
    for (const SlopeRow& row : kSlopes) {
      // Value, minimum, maximum and increment are four different numbers, so a getter that answers
      // from the wrong field is noticed. The 11 is also what later checks look for when a failed
      // or refused set must leave the cache alone.
      model_.get()->*row.record = {11, 2, 97, 5};
    }
  }
  // The writes of the port as (address, 4-byte value) pairs.
  std::vector<std::pair<uint64_t, uint32_t>> Writes() const {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const auto& [address, bytes] : port_.writes()) {
      // Starts at zero because a write shorter than four bytes fills only part of the value; of a
      // longer write the first four bytes are kept. The pairs stay in the order of the port's
      // writes, which lets the tests check that the selection comes first.
      uint32_t value = 0;
      std::memcpy(&value, bytes.data(), std::min<size_t>(bytes.size(), sizeof(value)));
      out.emplace_back(address, value);
    }
    return out;
  }
};

TEST_F(MultiSlope, SettersSelectTheKneePointThenWriteTheValueTimes10000) {
  for (bool online : {false, true}) {
    for (const SlopeRow& row : kSlopes) {
      SCOPED_TRACE(std::string(row.name) + (online ? " online" : " offline"));
      GoOnline();
      // GoOnline runs in both passes and the flag is overwritten afterwards, so the offline pass
      // still has to produce the same two camera writes as the online one.
      model_->online = online ? 1 : 0;
      // Drops anything written before the set, since the comparison below demands exactly two
      // writes in this order.
      port_.ClearWrites();
      ASSERT_EQ(KV_OK, SetInt(row.name, 60));
      // The camera is written whether or not the model is online.
      const std::vector<std::pair<uint64_t, uint32_t>> expected = {
          {kSelector, row.knee_point}, {row.feature, 600000u}};
      EXPECT_EQ(expected, Writes());
      EXPECT_EQ(60, (model_.get()->*row.record).value);
    }
  }
}

// A percentage whose scaled value the unsigned register cannot hold is
// refused before the camera is written, instead of wrapping to a small one
// answered as set; the largest one that fits is taken.
TEST_F(MultiSlope, APercentageThatWrapsWhenScaledIsRefused) {
  GoOnline();
  for (const SlopeRow& row : kSlopes) {
    // 429497 times 10000 is 4294970000, which would wrap to 2704 in 32 bits, and INT32_MIN would
    // wrap to 0. The selector must not be written either, so the range check has to come before
    // the selection.
    for (int32_t value : {429497, -1, INT32_MIN, INT32_MAX}) {
      SCOPED_TRACE(testing::Message() << row.name << " " << value);
      port_.ClearWrites();
      int32_t result = KV_OK;
      const std::string log = Logged([&] { result = SetInt(row.name, value); });
      EXPECT_EQ(KV_INVALID_ARG, result);
      EXPECT_NE(std::string::npos, log.find("is out of range")) << log;
      EXPECT_TRUE(Writes().empty());
      EXPECT_EQ(11, (model_.get()->*row.record).value);
    }
    port_.ClearWrites();
    // 429496 times 10000 is 4294960000, just below 2^32. It is accepted although the cached
    // maximum is 97, so the limit applied here is that of the register and not that of the record.
    ASSERT_EQ(KV_OK, SetInt(row.name, 429496));
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {
        {kSelector, row.knee_point}, {row.feature, 4294960000u}};
    EXPECT_EQ(expected, Writes());
    (model_.get()->*row.record).value = 11;
  }
}

TEST_F(MultiSlope, OnlineGettersSelectTheKneePointAndTruncateThePercentage) {
  GoOnline();
  for (const SlopeRow& row : kSlopes) {
    for (const SlopeForm& form : kSlopeForms) {
      const std::string name = std::string(row.name) + form.suffix;
      SCOPED_TRACE(name);
      // 799999 divided by 10000 is 79.9999, so truncation gives 79 where rounding would give 80.
      port_.Set<uint32_t>(row.feature + form.offset, 799999);
      port_.ClearWrites();
      port_.ClearReads();
      int32_t value = -1;
      ASSERT_EQ(KV_OK, GetInt(name.c_str(), &value));
      EXPECT_EQ(79, value);
      // Each get must select its knee point exactly once, for the limits as well as for the value.
      EXPECT_EQ((std::vector<uint32_t>{row.knee_point}), WritesTo(kSelector));
      EXPECT_TRUE(ReadFrom(row.feature + form.offset));
    }
    // The increment is the cached one, online too.
    port_.ClearReads();
    int32_t increment = -1;
    ASSERT_EQ(KV_OK, GetInt((std::string(row.name) + ":inc").c_str(), &increment));
    EXPECT_EQ(5, increment);
  }
  // An unsigned camera value above the signed range is divided unsigned.
  port_.Set<uint32_t>(kExposureLimit, 0xFFFFFFFFu);
  // 0xFFFFFFFF is 4294967295 and gives 429496 when divided unsigned; taken as a signed number it
  // would be -1 and give 0.
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("hdr_t1", &value));
  EXPECT_EQ(429496, value);
}

TEST_F(MultiSlope, OfflineGettersAnswerTheCacheWithoutTheCamera) {
  for (const SlopeRow& row : kSlopes) {
    for (const SlopeForm& form : kSlopeForms) {
      const std::string name = std::string(row.name) + form.suffix;
      int32_t value = -1;
      ASSERT_EQ(KV_OK, GetInt(name.c_str(), &value)) << name;
      EXPECT_EQ((model_.get()->*row.record).*form.field, value) << name;
    }
  }
  // Not even the selector may be written offline, so an offline get leaves the camera's selected
  // knee point as it was.
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_TRUE(port_.reads().empty());
}

TEST_F(MultiSlope, FailuresNameTheirLineAndKeepTheCache) {
  GoOnline();
  const int32_t expected = GenTLCodeToKvApi(GC_ERR_IO);
  for (const SlopeRow& row : kSlopes) {
    // Getters: the selection, then the read.
    for (const SlopeForm& form : kSlopeForms) {
      const std::string name = std::string(row.name) + form.suffix;
      const int(&lines)[2] = row.*form.lines;
      for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(name + (step == 0 ? " selection" : " read"));
        // Without this the selector failure of the first step would still be in force, and the
        // second step would never get as far as the read.
        port_.ClearFailures();
        port_.Fail(step == 0 ? kSelector : row.feature + form.offset, GC_ERR_IO);
        int32_t value = 0;
        int32_t result = KV_OK;
        const std::string log = Logged([&] { result = GetInt(name.c_str(), &value); });
        EXPECT_EQ(expected, result);
        EXPECT_NE(std::string::npos,
                  log.find(ModelLine(Where(row.getter, form.getter_suffix, lines[step]))))
            << log;
      }
    }
    // Setter: the selection, then the write.
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE(std::string(row.name) + (step == 0 ? " set selection" : " set write"));
      port_.ClearFailures();
      port_.Fail(step == 0 ? kSelector : row.feature, GC_ERR_IO);
      int32_t result = KV_OK;
      const std::string log = Logged([&] { result = SetInt(row.name, 42); });
      EXPECT_EQ(expected, result);
      EXPECT_NE(std::string::npos, log.find(ModelLine(Where(row.setter, "", row.set_lines[step]))))
          << log;
      // The cached value may change only after both writes succeed, so 42 must not appear after a
      // failure in either step.
      EXPECT_EQ(11, (model_.get()->*row.record).value);
    }
  }
}

TEST_F(MultiSlope, ModeIsReadFromTheCameraEvenOffline) {
  model_->hdr = {0, 0, 1, 1};
  port_.Set<int32_t>(kMode, 1);
  int32_t value = -1;
  // The cached mode is 0 and the camera's is 1, so an answer of 1 can only have come from the
  // port.
  ASSERT_EQ(KV_OK, GetInt("hdr", &value));  // offline
  EXPECT_EQ(1, value);
  EXPECT_TRUE(ReadFrom(kMode));
  // A failed read is the answer, without a line of its own.
  port_.Fail(kMode, GC_ERR_IO);
  int32_t result = KV_OK;
  // Calls the getter directly instead of by name, so the empty log speaks for this method alone.
  const std::string log = Logged([&] { result = model_->GetHDR(&value); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_TRUE(log.empty()) << log;
  // The limits are the cached ones.
  model_->hdr = {0, 3, 7, 2};
  for (const auto& [name, expected] :
       {std::pair{"hdr:min", 3}, std::pair{"hdr:max", 7}, std::pair{"hdr:inc", 2}}) {
    ASSERT_EQ(KV_OK, GetInt(name, &value)) << name;
    EXPECT_EQ(expected, value) << name;
  }
}

TEST_F(MultiSlope, ModeSetWritesTheCameraAndRescansThePixelFormats) {
  GoOnline();
  ASSERT_EQ(KV_OK, SetInt("hdr", 1));
  EXPECT_EQ(std::vector<uint32_t>{1}, WritesTo(kMode));
  EXPECT_EQ(1, model_->hdr.value);
  EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat_Settable).empty());  // no rescan asked

  // With the rescan on, a camera that accepts no format fails the set.
  model_->rescan_pixel_formats = 1;
  port_.AnswerWrites(FGenTL_FID_PixelFormat_Settable, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = SetInt("hdr", 0); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("SetHDR/Line:537"))) << log;
  // The rescan goes on through all its candidates after a refusal instead of stopping at the first
  // one, and fails only when none was accepted.
  EXPECT_EQ(529u, WritesTo(FGenTL_FID_PixelFormat_Settable).size());
  EXPECT_EQ(1, model_->hdr.value);

  // Now both the mode write and the rescan would fail. The error and line of the write are
  // expected, which fixes the order: write the mode, rescan, then update the cache.
  port_.Fail(kMode, GC_ERR_IO);
  log = Logged([&] { result = SetInt("hdr", 0); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("SetHDR/Line:536"))) << log;
  EXPECT_EQ(1, model_->hdr.value);
}

TEST_F(MultiSlope, KneePointCountIsAPlainCameraParameter) {
  model_->hdr_kneepoint_count = {1, 1, 2, 1};
  const struct {
    const char* name;
    uint32_t address;
    int32_t cached;
    const char* where;
  } forms[] = {
      {"hdr_kneepoint_count", kKneePointCount, 1, "GetHDR_KNEEPOINT_COUNT/Line:579"},
      {"hdr_kneepoint_count:max", kKneePointCount + 8, 2, "GetHDR_KNEEPOINT_COUNT_Max/Line:670"},
      {"hdr_kneepoint_count:min", kKneePointCount + 4, 1, "GetHDR_KNEEPOINT_COUNT_Min/Line:680"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // The previous pass left the model online, so it is taken offline again before the cached
    // answer is checked.
    model_->online = 0;
    int32_t value = -1;
    ASSERT_EQ(KV_OK, GetInt(form.name, &value));
    EXPECT_EQ(form.cached, value);
    GoOnline();
    port_.ClearFailures();
    // The low address digit makes each form's value its own: 2000 for the count, 2008 for the
    // maximum and 2004 for the minimum. Getting them back unchanged also shows that no division by
    // 10000 takes place here.
    port_.Set<int32_t>(form.address, 2000 + static_cast<int32_t>(form.address & 0xF));
    ASSERT_EQ(KV_OK, GetInt(form.name, &value));
    EXPECT_EQ(2000 + static_cast<int32_t>(form.address & 0xF), value);
    port_.Fail(form.address, GC_ERR_IO);
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = GetInt(form.name, &value); });
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
    EXPECT_NE(std::string::npos, log.find(ModelLine(form.where))) << log;
  }
  int32_t increment = -1;
  ASSERT_EQ(KV_OK, GetInt("hdr_kneepoint_count:inc", &increment));
  EXPECT_EQ(1, increment);

  // The last failure of the loop is still set on the port and is removed before the set that must
  // succeed.
  port_.ClearFailures();
  ASSERT_EQ(KV_OK, SetInt("hdr_kneepoint_count", 2));
  EXPECT_EQ(std::vector<uint32_t>{2}, WritesTo(kKneePointCount));
  EXPECT_EQ(2, model_->hdr_kneepoint_count.value);
  port_.Fail(kKneePointCount, GC_ERR_IO);
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetInt("hdr_kneepoint_count", 1); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("SetHDR_KNEEPOINT_COUNT/Line:789"))) << log;
  // The 2 from the successful set stays, because the refused write of 1 must not reach the cache.
  EXPECT_EQ(2, model_->hdr_kneepoint_count.value);
}

}  // namespace
