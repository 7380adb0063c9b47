// The acquisition buffering of the parameter model over the fake port: the
// queue limits derived from payload, stream alignment and byte budget, the
// setters of the queue size, the budget and its unit with their range and
// running checks, and the three transport settings.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "model_fixture.h"

namespace {

using modeltest::ModelFixture;
using modeltest::ModelLine;

// The fake port answers the buffer alignment under this stream information command. Camera() sets
// the answer, and ZeroPayloadOrBudgetAnswers101 makes the same command fail.
constexpr uint32_t kStreamBufferAlignment = 13;
// This and the next two are the base addresses of the transport features. The current value sits
// at the base, the minimum at base + 4 and the maximum at base + 8, as the online read test sets
// them up.
constexpr uint32_t kTransportBufferCommit = 0x272530;
constexpr uint32_t kTransportDataCommit = 0x273550;
constexpr uint32_t kTransportBufferSize = 0x201200;

// Starts each test with a payload of 1,000,000 bytes and no alignment, so expected limits can be
// worked out in whole millions. A test that does not call Budget() runs on the model's own
// defaults: a queue of 4 and 100,000,000 units of 1 byte.
class BufferQueueModel : public ModelFixture {
 protected:
  void SetUp() override { Camera(1000000, 0); }
  // The camera's payload and the data stream's buffer alignment.
  void Camera(uint32_t payload, uint64_t alignment) {
    port_.Set<uint32_t>(FGenTL_FID_PayloadSize, payload);
    port_.SetStreamInfo(kStreamBufferAlignment, alignment);
  }
  // Writes the two records directly, past the setters and their range and running checks. That
  // lets a test build states a setter would refuse, such as a budget of 0. The queue limits are
  // derived from these values at the next read.
  void Budget(int32_t size, int32_t unit) {
    model_->acq_buffer_size.value = size;
    model_->acq_buffer_size_unit.value = unit;
  }
  // The name may carry a suffix such as ":max", ":min" or ":inc" to ask for a limit instead of the
  // value. The start value of -1 makes a failed read show up as a wrong number too.
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    return value;
  }
};

// Three rules are checked. The queue maximum is the number of whole aligned payloads in the
// budget, less one. The budget minimum is two aligned payloads, in units rounded down. The stored
// queue size is clamped to the maximum first and then raised to 2. Example: 1,000,000 aligned to
// 4096 is 245 * 4096 = 1,003,520; 100,000,000 holds 99 of these, so the maximum is 98 and the
// minimum budget is 2,007,040.
TEST_F(BufferQueueModel, QueueLimitsFollowPayloadAlignmentAndBudget) {
  const struct {
    const char* what;
    uint32_t payload;
    uint64_t alignment;
    int32_t size;
    int32_t unit;
    // The size stored before the read; queue_after is what the read must answer once the limits
    // are applied. With a budget of 5,000,000 the maximum is 4, so a stored 10 comes back as 4.
    int32_t queue_size;
    int32_t buffer_size_minimum;
    int32_t queue_maximum;
    int32_t queue_after;
  } rows[] = {
      // The worked example: the payload is rounded up to 1,003,520.
      {"example", 1000000, 4096, 100000000, 1, 4, 2007040, 98, 4},
      {"aligned payload stays", 1003520, 4096, 100000000, 1, 4, 2007040, 98, 4},
      {"no alignment", 1000000, 0, 100000000, 1, 4, 2000000, 99, 4},
      // One payload fits: the maximum is 0 and the minimum wins over it.
      {"budget under two payloads", 1000000, 0, 1500000, 1, 4, 2000000, 0, 2},
      {"size above the maximum", 1000000, 0, 5000000, 1, 10, 2000000, 4, 4},
      {"size below the minimum", 1000000, 0, 100000000, 1, 1, 2000000, 99, 2},
      // The budget in KiB units; the minimum in units too.
      {"unit 1024", 1000000, 0, 97656, 1024, 4, 1953, 98, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Camera(row.payload, row.alignment);
    Budget(row.size, row.unit);
    model_->buffers_queue_size.value = row.queue_size;
    // Asking for a limit is enough to derive it from the records just written; no setter has run.
    // In the "unit 1024" row the budget is 97656 * 1024 = 99,999,744 bytes, which holds 99
    // payloads and gives 98.
    EXPECT_EQ(row.queue_maximum, IntOf("buffers_queue_size:max"));
    EXPECT_EQ(row.buffer_size_minimum, IntOf("acq_buffer_size:min"));
    EXPECT_EQ(row.queue_after, IntOf("buffers_queue_size"));
    // The lower limit stays 2 in each row, even where the maximum is 0.
    EXPECT_EQ(2, IntOf("buffers_queue_size:min"));
  }
}

// Each of the three inputs of the derivation is spoiled in turn while the other two stay valid, so
// the answer and the log text can only come from the one under test.
TEST_F(BufferQueueModel, ZeroPayloadOrBudgetAnswers101) {
  Camera(1000000, 0);
  Budget(0, 1);
  int32_t value = 0;
  std::string log =
      Logged([&] { EXPECT_EQ(KV_WRONG_PARAM_VALUE, GetInt("buffers_queue_size", &value)); });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::UpdateQueueSize Error: buffer_size is zero\n"));
  // The minimum is stored before the budget is looked at.
  EXPECT_EQ(2000000, model_->acq_buffer_size.minimum);

  // The budget is valid again here, which leaves the zero payload as the only reason for the
  // refusal.
  Camera(0, 0);
  Budget(100000000, 1);
  log = Logged([&] { EXPECT_EQ(KV_WRONG_PARAM_VALUE, GetInt("buffers_queue_size:max", &value)); });
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::UpdateQueueSize Error: imgpayloadsize is zero\n"));

  Camera(1000000, 0);
  // When the alignment query itself fails, the read answers the converted I/O code instead of
  // deriving limits without an alignment.
  port_.FailStreamInfo(kStreamBufferAlignment, GC_ERR_IO);
  log = Logged([&] { EXPECT_EQ(KV_IO_WRONG, GetInt("buffers_queue_size", &value)); });
  EXPECT_NE(std::string::npos, log.find(ModelLine("UpdateQueueSize/Line:0")));
}

TEST_F(BufferQueueModel, QueueSizeIsRangeCheckedAgainstTheDerivedLimits) {
  Budget(100000000, 1);  // 100 payloads: maximum 99
  std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("buffers_queue_size", 100)); });
  EXPECT_NE(std::string::npos,
            log.find("kvSetParam Error: parameter buffers_queue_size value 100 is out of range "
                     "(2:99)\n"));
  // One below the lower limit of 2. Together with the refused 100, this covers both ends of the
  // range from outside.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("buffers_queue_size", 1));
  // Neither refused value may reach the record, which still holds the default of 4.
  EXPECT_EQ(4, model_->buffers_queue_size.value);
  // The upper limit is inclusive: 99 is accepted where 100 was refused.
  EXPECT_EQ(KV_OK, SetInt("buffers_queue_size", 99));
  EXPECT_EQ(99, IntOf("buffers_queue_size"));

  // A smaller budget pulls the stored size down with it.
  EXPECT_EQ(KV_OK, SetInt("acq_buffer_size", 10000000));
  // 10,000,000 bytes hold 10 payloads, so the maximum falls to 9 and the stored 99 is clamped to
  // it.
  EXPECT_EQ(9, IntOf("buffers_queue_size"));
}

TEST_F(BufferQueueModel, BufferSizeIsRangeCheckedAndRederivesTheQueue) {
  Budget(100000000, 1);
  // One byte short of two payloads of 1,000,000, the smallest budget allowed.
  std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("acq_buffer_size", 1999999)); });
  EXPECT_NE(std::string::npos,
            log.find("kvSetParam Error: parameter acq_buffer_size value 1999999 is out of range "
                     "(2000000:2147483647)\n"));
  EXPECT_EQ(100000000, model_->acq_buffer_size.value);
  // Exactly two payloads are accepted. The derived queue maximum is then 2 - 1 = 1, which is below
  // the queue minimum of 2.
  EXPECT_EQ(KV_OK, SetInt("acq_buffer_size", 2000000));
  EXPECT_EQ(2000000, IntOf("acq_buffer_size"));
  EXPECT_EQ(1, IntOf("buffers_queue_size:max"));
}

// The new count is size * old unit / new unit. 100,000,000 bytes in units of 1024 are 97,656 whole
// units; converting back gives 97,656 * 1024 = 99,999,744, so the 256 bytes lost to rounding do
// not return. 3000 * 1000 / 3 gives 1,000,000 exactly.
TEST_F(BufferQueueModel, UnitChangeKeepsTheByteTotal) {
  const struct {
    int32_t size;
    int32_t old_unit;
    int32_t new_unit;
    int32_t size_after;
    int32_t result;
  } rows[] = {
      {100000000, 1, 1024, 97656, KV_OK},  // rounded down to whole units
      {97656, 1024, 1, 99999744, KV_OK},
      {3000, 1000, 3, 1000000, KV_OK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.new_unit);
    Budget(row.size, row.old_unit);
    int32_t result = KV_OK;
    Logged([&] { result = SetInt("acq_buffer_size_unit", row.new_unit); });
    EXPECT_EQ(row.result, result);
    EXPECT_EQ(row.size_after, model_->acq_buffer_size.value);
    EXPECT_EQ(row.new_unit, model_->acq_buffer_size_unit.value);
  }
}

// A unit is refused when the new count would be zero, undefined or too large for the record. The
// last row has (2^31 - 1) * 1024 bytes, which in units of 1 would need far more than 32 bits.
TEST_F(BufferQueueModel, AUnitThatCannotHoldTheByteTotalIsRefusedAndChangesNothing) {
  const struct {
    const char* what;
    int32_t size;
    int32_t old_unit;
    int32_t new_unit;
  } rows[] = {
      {"unit 0", 100000000, 1, 0},
      {"unit above the byte total", 100000000, 1, 100000001},
      {"negative unit, above the byte total as unsigned", 100000000, 1, -1},
      // 2^31 - 1 KiB in bytes does not fit 32 bits.
      {"count past 32 bits", 0x7FFFFFFF, 1024, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Budget(row.size, row.old_unit);
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = SetInt("acq_buffer_size_unit", row.new_unit); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_NE(std::string::npos, log.find("acq_buffer_size_unit")) << log;
    // Size and unit describe the budget only as a pair, so a refusal has to leave both. Changing
    // one alone would silently change the number of bytes.
    EXPECT_EQ(row.size, model_->acq_buffer_size.value);
    EXPECT_EQ(row.old_unit, model_->acq_buffer_size_unit.value);
    // The budget still sizes the queue: settings go on working.
    EXPECT_EQ(KV_OK, SetInt("buffers_queue_size", 2));
  }
}

// Checks the derivation with intermediate results beyond 32 bits. 0x80000001 rounded up to a
// multiple of 0x80000000 is 2^32, and so is 0xFFFFF001 rounded up to 4096. Twice 0x80000000 is
// also 2^32, which would be 0 in 32 bits and would allow any budget.
TEST_F(BufferQueueModel, PayloadsNearThirtyTwoBitsNeitherWrapNorDivideByZero) {
  const struct {
    const char* what;
    uint32_t payload;
    uint64_t alignment;
    int32_t result;
    int32_t buffer_size_minimum;
  } rows[] = {
      // Rounded up to 2^32: refused, where 32 bits made it 0 and divided by it.
      {"aligned past 32 bits", 0x80000001u, 0x80000000u, KV_WRONG_PARAM_VALUE, 0},
      {"aligned to 2^32 exactly", 0xFFFFF001u, 4096, KV_WRONG_PARAM_VALUE, 0},
      // Two payloads pass 32 bits: the minimum is held at the size's maximum
      // instead of wrapping to a small budget.
      {"two payloads past 32 bits", 0x90000000u, 0, KV_OK, 0x7FFFFFFF},
      {"two payloads of 2^31", 0x80000000u, 0x80000000u, KV_OK, 0x7FFFFFFF},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Camera(row.payload, row.alignment);
    Budget(0x7FFFFFFF, 1);
    // Cleared first, so the 0 expected in the refused rows shows that no minimum was stored on
    // that path.
    model_->acq_buffer_size.minimum = 0;
    int32_t value = -1;
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = GetInt("acq_buffer_size:min", &value); });
    EXPECT_EQ(row.result, result) << log;
    EXPECT_EQ(row.buffer_size_minimum, model_->acq_buffer_size.minimum);
    if (row.result != KV_OK) {
      EXPECT_NE(std::string::npos, log.find("UpdateQueueSize Error: imgpayloadsize")) << log;
    } else {
      // Under two payloads in the budget: at most one, so the maximum is 0.
      EXPECT_EQ(0, IntOf("buffers_queue_size:max"));
    }
  }
}

// The maximum of the unit is the budget in bytes, size * unit, because a larger unit would leave a
// count of 0. It is capped at what a signed 32-bit record holds: 1000 * 1000 gives 1,000,000,
// while 10^10 is cut to 2^31 - 1.
TEST_F(BufferQueueModel, UnitMaximumNeverExceedsTheByteTotal) {
  Budget(1000, 1);
  EXPECT_EQ(1000, IntOf("acq_buffer_size_unit:max"));
  Budget(1000, 1000);
  EXPECT_EQ(1000000, IntOf("acq_buffer_size_unit:max"));
  Budget(100000, 100000);  // 10^10 bytes: the stored maximum is smaller
  EXPECT_EQ(0x7FFFFFFF, IntOf("acq_buffer_size_unit:max"));
}

TEST_F(BufferQueueModel, EverySetterRefusesWhileAcquiring) {
  // The model is put online so that a transport setter which skipped the running check would write
  // to the port; offline, the empty write list would prove nothing.
  GoOnline();
  model_->acquisition_running = 1;
  const struct {
    const char* name;
    const char* message;
  } rows[] = {
      {"buffers_queue_size",
       "KvApiToGentlParamModel::SetAcquisitionQueueImagesCount - error: kvFAPI acquisition is "
       "running\n"},
      {"acq_buffer_size",
       "KvApiToGentlParamModel::SetAcquisitionBufferSizeBytes - error: kvFAPI acquisition is "
       "running\n"},
      {"acq_buffer_size_unit",
       "KvApiToGentlParamModel::SetAcquisitionBufferSizeBytesUnit_Handler - error: kvFAPI "
       "acquisition is running\n"},
      {"acq_transport_buffer_commit",
       "KvApiToGentlParamModel::SetAcquisitionTransportBufferCommit - error: kvFAPI acquisition "
       "is running\n"},
      {"acq_transport_data_commit_total_size",
       "KvApiToGentlParamModel::SetAcquisitionTransportDataCommitTotalSize - error: kvFAPI "
       "acquisition is running\n"},
      {"acq_transport_buffer_size",
       "KvApiToGentlParamModel::SetAcquisitionTransportBufferSizeBytes - error: kvFAPI "
       "acquisition is running\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    port_.ClearWrites();
    const std::string log =
        Logged([&] { EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, SetInt(row.name, 3)); });
    EXPECT_NE(std::string::npos, log.find(row.message)) << log;
    EXPECT_TRUE(port_.writes().empty());
  }
  // These are the defaults of the six records, so a 3 in any of them would mean that a refused set
  // was stored.
  EXPECT_EQ(4, model_->buffers_queue_size.value);
  EXPECT_EQ(100000000, model_->acq_buffer_size.value);
  EXPECT_EQ(1, model_->acq_buffer_size_unit.value);
  EXPECT_EQ(1, model_->acq_transport_buffer_commit.value);
  EXPECT_EQ(1u, model_->acq_transport_data_commit_total_size.value);
  EXPECT_EQ(0, model_->acq_transport_buffer_size.value);
}

// One transport setting: its parameter name, its base feature address and the getter name that
// appears in the log. The log of a failed maximum read adds "_Max" to that name.
struct TransportRow {
  const char* name;
  uint32_t feature;
  const char* getter;
};
constexpr TransportRow kTransportRows[] = {
    {"acq_transport_buffer_commit", kTransportBufferCommit, "GetAcquisitionTransportBufferCommit"},
    {"acq_transport_data_commit_total_size", kTransportDataCommit,
     "GetAcquisitionTransportDataCommitTotalSize"},
    {"acq_transport_buffer_size", kTransportBufferSize, "GetAcquisitionTransportBufferSizeBytes"},
};

TEST_F(BufferQueueModel, TransportSettingsGoToTheCameraOnlineAndAreStored) {
  for (const TransportRow& row : kTransportRows) {
    SCOPED_TRACE(row.name);
    // The row before left the model online, so the offline half has to switch back first.
    model_->online = 0;
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt(row.name, 7));
    // Offline the value is only stored; the read on the next line answers it from the record.
    EXPECT_TRUE(WritesTo(row.feature).empty());
    EXPECT_EQ(7, IntOf(row.name));

    GoOnline();
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt(row.name, 300));  // no range check
    EXPECT_EQ(std::vector<uint32_t>{300}, WritesTo(row.feature));

    // The failing write must also keep 9 out of the record. The checks after the loop show this,
    // as they still find 300.
    port_.Fail(row.feature, GC_ERR_IO);
    EXPECT_EQ(KV_IO_WRONG, SetInt(row.name, 9));
    port_.ClearFailures();
  }
  EXPECT_EQ(300, model_->acq_transport_buffer_commit.value);
  EXPECT_EQ(300u, model_->acq_transport_data_commit_total_size.value);
  EXPECT_EQ(300, model_->acq_transport_buffer_size.value);
}

TEST_F(BufferQueueModel, TransportReadsComeFromTheCameraOnlineWithoutTouchingTheStore) {
  for (const TransportRow& row : kTransportRows) {
    SCOPED_TRACE(row.name);
    model_->online = 0;
    ASSERT_EQ(KV_OK, SetInt(row.name, 5));
    // Offline the limits answer the stored value; the increment is the
    // record's.
    EXPECT_EQ(5, IntOf((std::string(row.name) + ":max").c_str()));
    EXPECT_EQ(5, IntOf((std::string(row.name) + ":min").c_str()));
    EXPECT_EQ(1, IntOf((std::string(row.name) + ":inc").c_str()));

    GoOnline();
    // Value, minimum and maximum get three different numbers, so a read from the wrong address
    // cannot pass.
    port_.Set<uint32_t>(row.feature, 11);
    port_.Set<uint32_t>(row.feature + 4, 12);
    port_.Set<uint32_t>(row.feature + 8, 13);
    EXPECT_EQ(11, IntOf(row.name));
    EXPECT_EQ(13, IntOf((std::string(row.name) + ":max").c_str()));
    EXPECT_EQ(12, IntOf((std::string(row.name) + ":min").c_str()));
    // Back offline the answer is the 5 stored at the start, which shows that the online reads did
    // not overwrite the record.
    model_->online = 0;
    EXPECT_EQ(5, IntOf(row.name));

    GoOnline();
    // Only the maximum's address fails, so the error has to come from the getter of the limit and
    // not from a read of the value.
    port_.Fail(row.feature + 8, GC_ERR_IO);
    int32_t value = 0;
    const std::string log = Logged([&] {
      EXPECT_EQ(KV_IO_WRONG, GetInt((std::string(row.name) + ":max").c_str(), &value));
    });
    EXPECT_NE(std::string::npos, log.find(ModelLine(std::string(row.getter) + "_Max/Line:0")))
        << log;
    port_.ClearFailures();
  }
}

}  // namespace
