// The third-generation set of the look-up table, the acquisition and
// transport buffers, the sensor features, the device-unit registers and the
// extended feature: the family refusals as the chain data gives them, the
// camera calls each name makes per family, what is put back on a failure and
// the limits of the buffer names. The camera is a legacy context on the fake
// USB bus with the recording test family.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3AcqBufferParams.h"
#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3SetBuffers.h"
#include "kvApi/kv3SetChain.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztProducts.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_set_buffers_test {
namespace {

using kvtest::RecordingFamily;
using Calls = std::vector<std::string>;

// Family 4 is absent from this list. The sensor feature test uses it on its own and expects
// KV_UNKNOWN_HARDWARE for both names.
constexpr uint32_t kFamilies[] = {0, 1, 2, 3, 5, 6};
// Packet size in bytes given to the suite camera. The transport sizes below are judged in these
// units, so 65536 bytes reach the camera as 64 packets.
constexpr uint32_t kPacket = 1024;
// Only this code has a row in FeatureGroups. The other zk code below stands for a family 5 camera
// outside the group, which gets different answers for the sensor feature names.
constexpr uint32_t kFeatureModel = 0x5A4B0031;
constexpr uint32_t kOtherZk = 0x5A4B0032;

const char* const kNames[] = {
    "LUTEnable", "LUTIndex", "LUTValue", "acq_buffer_size", "acq_buffer_size_unit",
    "acq_transport_buffer_size", "acq_transport_packet_size", "acq_transport_buffer_commit",
    "buffers_queue_size", "recent_frame", "sensor_feature_selector", "sensor_feature_value",
    "device_unit_selector", "device_unit_register_selector", "device_unit_register_value",
    "ext_feature_selector", "ext_feature"};

// Both objects are static because the caller receives a pointer into them, which must stay valid
// after the return.
const Kv3ModelGroups* FeatureGroups() {
  static const Kv3ZkModelRow rows[] = {{kFeatureModel, kKv3ZkSensorFeature}};
  static const Kv3ModelGroups groups = {rows, std::size(rows), nullptr, 0};
  return &groups;
}

// One camera serves the suite; each test starts from a zero state block, a
// fresh script and a new API mutex.
class Kv3SetBuffers : public kvtest::Kv3SetCameraSuite<0x00C0DE42> {
 protected:
  // Size of mode 0. The region set by Reset covers all of it, so tests that need small frames have
  // to set Width and Height themselves.
  static constexpr uint32_t kMaxWidth = 1024;
  static constexpr uint32_t kMaxHeight = 768;

  static void SetUpTestSuite() { OpenSuiteCamera(kPacket); }

  // The fatal-failure check leaves SetUp when the camera can't be taken, so Reset never touches a
  // camera this test does not hold.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    Reset();
  }
  // Some tests end with acquisition still marked as running, and some install model groups of
  // their own. Both are cleared while the camera is still held, so nothing of them reaches the
  // next test.
  void TearDown() override {
    ztStoreFlag(ztAcquisitionStateOf(camera_)->running, 0);
    kv3API_SetModelGroups(nullptr);
    ReleaseCamera();
  }

  // A fresh script and a zero block with a 1024 x 768 mode 0 whose region is
  // the whole mode, at 8 bits; no acquisition.
  void Reset() {
    // Tests that walk a table call Reset again for every row. Recorded calls, scripted answers and
    // stored values of one row therefore can't satisfy or spoil the next.
    kvtest::InstallRecordingFamily(camera_);
    kvtest::InstallRecordingBuffers(camera_);
    ZeroStateWithMode(kMaxWidth, kMaxHeight);
    kv3API_SetModelGroups(FeatureGroups());
    state_->OutputBitDepth = 8;
    // The running flag, the buffer count and the commit count belong to the legacy camera context
    // and not to the state block, so zeroing the block does not clear them.
    ztStoreFlag(ztAcquisitionStateOf(camera_)->running, 0);
    ztAcquisitionStateOf(camera_)->field_buffer_count = 0;
    ztTransportBufferCommitCount(camera_) = 0;
  }

  // Size and type are passed on unchecked, which lets a test give a size or type that does not
  // match the value.
  int32_t Set(const char* name, const void* value, uint32_t size, uint32_t type) {
    return kvSetParam_internal(handle_, name, value, size, type);
  }
  // Always passes four bytes as kvTypeInteger. A setter that works on unsigned words sees -1 as
  // 0xFFFFFFFF, which is how the upper limits are tested with negative values.
  int32_t SetInt(const char* name, int32_t value) {
    return Set(name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger;
    return kvGetParam_internal(handle_, name, value, &size, &type);
  }
  // Whether acquisition is on is held twice, in the legacy context and in the state block. Both
  // are set together so that a guard gives the same answer whichever one it looks at.
  void Acquiring(bool on) {
    ztStoreFlag(ztAcquisitionStateOf(camera_)->running, on ? 1 : 0);
    state_->AcquisitionRunning = on ? 1 : 0;
  }
  // Extension writes other than the direct-update switch-off of every set.
  static std::vector<std::pair<uint32_t, uint32_t>> ExtensionWrites() {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& write : RecordingFamily().extension_writes) {
      // Only the exact pair 1100 = 0 is dropped. A write of any other value to 1100 would still
      // show up and fail the comparison.
      if (write != std::pair<uint32_t, uint32_t>{1100, 0}) writes.push_back(write);
    }
    return writes;
  }

};

// ---------------------------------------------------------------------------
// The rows as data.

TEST_F(Kv3SetBuffers, FamilyRefusalsBeforeOrAfterTheRead) {
  // Counts the refused pairs of name and family. Without the lower bound at the end, a table whose
  // masks accepted every family would pass with nothing checked.
  size_t refusing = 0;
  for (const char* name : kNames) {
    const Kv3SetRow* row = kv3API_FindSetRow(name);
    ASSERT_NE(nullptr, row) << name;
    EXPECT_EQ(Kv3Effect::kHandler, row->effect) << name;
    EXPECT_NE(nullptr, row->handler) << name;
    for (uint32_t family : kFamilies) {
      // The mask has one bit per family, and a set bit means accepted. A mask of 0x60 has bits 5
      // and 6 set, so families 5 and 6 are skipped here and the other four must be refused.
      if ((row->families >> family) & 1u) continue;
      ++refusing;
      state_->Family = family;
      RecordingFamily().buffer_calls.clear();
      const std::string what = std::string(name) + " family " + std::to_string(family);
      EXPECT_EQ(row->refusal, SetInt(name, 1)) << what;
      // A float value shows whether the read came first: the raw and the
      // integer-only rows refuse it, the int reader takes it.
      const float real = 1.0f;
      const int32_t bad = Set(name, &real, 4, kvTypeFloat);
      // When the refusal comes first, the wrong type goes unnoticed and the family's code is
      // returned. Otherwise the type error wins. Rows whose reader accepts a float have no second
      // code to tell apart, so they are not checked here.
      if (row->refuse_before_read) {
        EXPECT_EQ(row->refusal, bad) << what;
      } else if (row->reader == Kv3Reader::kRaw || row->guard == kv3Guard_IntegerOnly) {
        EXPECT_EQ(KV_WRONG_PARAM_TYPE, bad) << what;
      }
      // Covers both attempts above: a refused family must not cause a buffer call, whatever the
      // type of the value.
      EXPECT_TRUE(RecordingFamily().buffer_calls.empty()) << what;
    }
  }
  EXPECT_GE(refusing, 30u);
}

TEST_F(Kv3SetBuffers, RawRegisterRowsTakeTheFirstWordOfAnyIntegerValue) {
  state_->Family = 5;
  // The second word is filled with ones so that a setter taking anything beyond the first four
  // bytes would not end up with 1.
  const uint32_t words[2] = {1, 0xFFFFFFFFu};
  EXPECT_EQ(KV_OK, Set("device_unit_selector", words, 8, kvTypeInteger));
  EXPECT_EQ(1u, state_->DeviceUnitSelector);
  // Two bytes are fewer than the one word needed, so the size is refused. The 64-bit and string
  // values after it are refused by their type, although each of them spells 1.
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, Set("device_unit_register_selector", words, 2, kvTypeInteger));
  const int64_t wide = 1;
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, Set("device_unit_register_selector", &wide, 8, kvTypeInteger64));
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, Set("device_unit_register_value", "1", 2, kvTypeString));
  EXPECT_EQ(KV_OK, SetInt("device_unit_register_selector", 0x1234));
  // The write combines the stored unit 1, the stored register 0x1234 = 4660 and the low 16 bits of
  // the value: 0x7ABCD is cut to 0xABCD = 43981.
  EXPECT_EQ(KV_OK, SetInt("device_unit_register_value", 0x7ABCD));
  EXPECT_EQ((Calls{"reg_write 1 4660 43981"}), RecordingFamily().buffer_calls);
  // The register write hands the camera's own code back to the caller unchanged.
  RecordingFamily().buffer_answer = KV_TIMEOUT;
  EXPECT_EQ(KV_TIMEOUT, SetInt("device_unit_register_value", 1));
}

// ---------------------------------------------------------------------------
// Camera calls per family.

struct CallCase {
  // Stored directly into the state block, so one fake camera can play each family in turn.
  uint32_t family;
  const char* name;
  int32_t value;
  int32_t code;
  Calls calls;                                          // buffer calls
  // Compared after the 1100 = 0 write has been filtered out, so an empty list means that the name
  // itself wrote no extension.
  std::vector<std::pair<uint32_t, uint32_t>> extensions;  // extension writes
};

TEST_F(Kv3SetBuffers, CameraCallsOfEachNameByFamily) {
  // Transport sizes are expected in packets, rounded up: 1048577 / 1024 gives 1025. For the zf
  // packet size, 1312 + 144 * 4 is grid position 4, and the expected 4096 equals the transfer size
  // 16384 divided by 4. Register values keep 16 bits, so 0x10005 arrives as 5 and -1 as 65535.
  const CallCase cases[] = {
      // LUT: zk through its own calls, zy through the record, ze stores only.
      {5, "LUTEnable", 1, KV_OK, {"lut_enable 1"}, {}},
      {5, "LUTIndex", 100, KV_OK, {}, {}},
      {5, "LUTValue", 4095, KV_OK, {"lut_point 7 4095"}, {}},
      {6, "LUTEnable", 1, KV_OK, {}, {}},
      {6, "LUTIndex", 100, KV_OK, {}, {}},
      {6, "LUTValue", 5000, KV_OK, {}, {}},
      {3, "LUTValue", 200, KV_OK, {}, {}},
      // Buffers.
      {2, "acq_buffer_size", 50000000, KV_OK, {"acq_buffer_size 50000000"}, {}},
      {3, "acq_buffer_size", 40000000, KV_OK, {"acq_buffer_size 40000000"}, {}},
      {5, "acq_buffer_size", 60000000, KV_OK, {"acq_buffer_size 60000000"}, {}},
      {6, "acq_buffer_size", 70000000, KV_OK, {"acq_buffer_size 70000000"}, {}},
      {0, "acq_buffer_size_unit", 1, KV_OK, {}, {}},
      {0, "acq_buffer_size_unit", 2, KV_WRONG_PARAM_VALUE, {}, {}},
      {2, "acq_transport_buffer_size", 65536, KV_OK, {"mode_ex 0 64 0"}, {}},
      {5, "acq_transport_buffer_size", 1048577, KV_OK, {"mode_ex 0 1025 0"}, {}},
      {6, "acq_transport_buffer_size", 4194304, KV_OK, {"mode_ex 0 4096 0"}, {}},
      {1, "acq_transport_buffer_size", 5120, KV_OK, {"mode_ex 0 5 9"}, {}},
      {1, "acq_transport_packet_size", 1312 + 144 * 4, KV_OK, {"mode_ex 0 4096 4"}, {}},
      {5, "acq_transport_buffer_commit", 10, KV_OK, {}, {}},
      {0, "buffers_queue_size", 128, KV_OK, {}, {}},
      {2, "recent_frame", 1, KV_OK, {}, {{1052, 1}}},
      {3, "recent_frame", 0, KV_OK, {}, {{1052, 0}}},
      {5, "recent_frame", 1, KV_OK, {}, {{1052, 1}}},
      {6, "recent_frame", 2, KV_WRONG_PARAM_VALUE, {}, {}},
      // Registers.
      {2, "device_unit_register_value", 0x10005, KV_OK, {"reg_write 1 3 5"}, {}},
      {5, "device_unit_register_value", 0xFFFF, KV_OK, {"reg_write 1 3 65535"}, {}},
      {6, "device_unit_register_value", -1, KV_OK, {"reg_write 1 3 65535"}, {}},
  };
  for (const CallCase& c : cases) {
    Reset();
    state_->Family = c.family;
    // These values are shared by all rows and appear in the expected calls. Depth 12 lets the LUT
    // value 4095 pass, index 7 shows in the lut_point call, and unit 1 with register 3 show in the
    // reg_write calls.
    state_->SensorBitDepth[2] = 12;
    state_->LutIndex = 7;
    state_->TransferSize = 16384;
    state_->DeviceUnitSelector = 1;
    state_->RegisterSelector = 3;
    // The zk LUT names answer KV_NOT_IMPLEMENTED without this extension, so their rows could not
    // reach the camera calls.
    RecordingFamily().extensions[1345] = 1;
    // Setting the zf transport buffer size must carry this index over from the camera's record,
    // which is why that row expects 5 packets followed by 9.
    RecordingFamily().mode_ex.family_fields[5] = 9;  // the zf record's index
    const std::string what = std::string(c.name) + " " + std::to_string(c.value) + " family " +
                             std::to_string(c.family);
    EXPECT_EQ(c.code, SetInt(c.name, c.value)) << what;
    EXPECT_EQ(c.calls, RecordingFamily().buffer_calls) << what;
    EXPECT_EQ(c.extensions, ExtensionWrites()) << what;
    EXPECT_TRUE(RecordingFamily().luts.empty()) << what;  // zy LUT off
  }
}

// ---------------------------------------------------------------------------
// Look-up table.

TEST_F(Kv3SetBuffers, ZyIndexLimitFollowsTheDeviceName) {
  state_->Family = 3;
  state_->LutIndex = 5;
  // A camera without a device name: the lookup's code, nothing stored.
  const ZtProductTables none = {nullptr, 0, nullptr, 0};
  // The returned tables are kept because they have to be installed again at the end. Only
  // non-fatal checks lie in between, so a failed expectation does not skip that step.
  const ZtProductTables* shipped = ztSetProductTables(&none);
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, SetInt("LUTIndex", 1));
  EXPECT_EQ(5u, state_->LutIndex);
  const ZTPRODUCTINFO products[] = {
      {kSerial & kLegacySerialMask, "", 1, "ZyLarge", 1, 0, 0, "Active", 0}};
  const ZtProductTables named = {products, 1, nullptr, 0};
  ztSetProductTables(&named);
  // A known name that is in no group gets the smaller table, whose last index is 1023. 4095 is
  // refused here and accepted once the name has been listed.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("LUTIndex", 4095));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("LUTIndex", -1));  // unsigned
  EXPECT_EQ(5u, state_->LutIndex);
  EXPECT_EQ(KV_OK, SetInt("LUTIndex", 1023));
  EXPECT_EQ(1023u, state_->LutIndex);
  // The camera's name among the 4096-entry ones.
  const char* const large[] = {"ZyLarge"};
  const Kv3ModelGroups groups = {nullptr, 0, large, 1};
  kv3API_SetModelGroups(&groups);
  EXPECT_EQ(KV_OK, SetInt("LUTIndex", 4095));
  EXPECT_EQ(4095u, state_->LutIndex);
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("LUTIndex", 4096));
  int32_t maximum = 0;
  // The get side has to derive its maximum from the same device name, or callers would be offered
  // indices that the setter refuses.
  EXPECT_EQ(KV_OK, GetInt("LUTIndex:max", &maximum));
  EXPECT_EQ(4095, maximum);
  // The tables installed above are locals of this test, so they must be replaced before it
  // returns.
  ztSetProductTables(shipped);
}

TEST_F(Kv3SetBuffers, ZyValueWritesTheRecordAndSendsItWhenEnabled) {
  state_->Family = 3;
  state_->LutIndex = 300;
  // Entries are single bytes, so 255 is the largest value and 256 the first one refused.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("LUTValue", 256));
  // A negative value is no entry either; the record keeps what it held.
  const uint8_t held = kv3API_LutRecordOf(state_)->values[300];
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("LUTValue", -1));
  EXPECT_EQ(held, kv3API_LutRecordOf(state_)->values[300]);
  EXPECT_EQ(KV_OK, SetInt("LUTValue", 77));
  const Kv3LutRecord* record = kv3API_LutRecordOf(state_);
  EXPECT_EQ(1u, record->count);
  EXPECT_EQ(4108u, record->size);
  EXPECT_EQ(77u, record->values[300]);
  EXPECT_TRUE(RecordingFamily().luts.empty());
  // Enabled: only the changed entry is sent.
  state_->LutEnable = 1;
  // A non-zero identity is planted in the stored record so that the zero expected in the sent one
  // proves that the setter clears it.
  kv3API_LutRecordOf(state_)->identity = 1;
  state_->LutIndex = 301;
  EXPECT_EQ(KV_OK, SetInt("LUTValue", 78));
  ASSERT_EQ(1u, RecordingFamily().luts.size());
  Kv3LutRecord sent{};
  // The recorder keeps plain bytes, so they are copied into a typed record before the fields are
  // compared.
  std::memcpy(&sent, RecordingFamily().luts[0].data(), sizeof(sent));
  EXPECT_EQ(1u, sent.count);
  EXPECT_EQ(4108u, sent.size);
  EXPECT_EQ(77u, sent.values[300]);
  EXPECT_EQ(78u, sent.values[301]);
  // The whole record travels, including the 77 stored earlier at index 300. The two fields checked
  // here both carry 301, the index of the entry that changed.
  EXPECT_EQ(301u, sent.first_index);
  EXPECT_EQ(301u, sent.entries);
  EXPECT_EQ(0u, sent.identity);
  int32_t read = 0;
  ASSERT_EQ(KV_OK, GetInt("LUTValue", &read));
  EXPECT_EQ(78, read);
}

TEST_F(Kv3SetBuffers, ZkNeedsLutSupportAndRangesByTheSensorDepth) {
  state_->Family = 5;
  // A depth of 10 bits gives 2^10 = 1024 steps, so both the index and the value run from 0 to 1023
  // and 1024 is the first one refused.
  state_->SensorBitDepth[2] = 10;
  // Without extension 1345, before the value is read.
  const float real = 1.0f;
  for (const char* name : {"LUTEnable", "LUTIndex", "LUTValue"}) {
    EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt(name, 0)) << name;
    EXPECT_EQ(KV_NOT_IMPLEMENTED, Set(name, &real, 8, kvTypeFloat)) << name;
  }
  RecordingFamily().extensions[1345] = 1;
  for (const char* name : {"LUTIndex", "LUTValue"}) {
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt(name, 1024)) << name;
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt(name, -1)) << name;
  }
  EXPECT_EQ(KV_OK, SetInt("LUTIndex", 1023));
  EXPECT_EQ(KV_OK, SetInt("LUTValue", 1023));
  // Setting the index makes no camera call. It is only stored, and the later value call sends the
  // index and the value together as one point.
  EXPECT_EQ((Calls{"lut_point 1023 1023"}), RecordingFamily().buffer_calls);
  // The get side answers the point set.
  int32_t read = 0;
  ASSERT_EQ(KV_OK, GetInt("LUTValue", &read));
  EXPECT_EQ(1023, read);
}

struct LutRefusal {
  const char* name;
  const char* message;
};

// Besides the code, each refusal must log its own message and leave the stored values and the
// camera alone.
TEST_F(Kv3SetBuffers, ZkLutIsRefusedDuringAcquisitionWithItsMessage) {
  state_->Family = 5;
  state_->SensorBitDepth[2] = 12;
  state_->LutIndex = 9;
  RecordingFamily().extensions[1345] = 1;
  Acquiring(true);
  // The tag needs at most 14 bytes: five for the fixed text, eight for the hex digits of a 32-bit
  // number and one for the terminator.
  char tag[16];
  std::snprintf(tag, sizeof(tag), "KVA(%04x)", kv3API_LogTag(handle_));
  const LutRefusal cases[] = {{"LUTEnable", "LUT)EN"},
                              {"LUTIndex", "LUT index"},
                              {"LUTValue", "LUT value"}};
  for (const LutRefusal& c : cases) {
    int32_t result = 0;
    // The helper returns the log text, so the code of the call has to leave the lambda through the
    // captured result.
    const std::string log = kvtest::LoggedAt(4, [&] { result = SetInt(c.name, 1); });
    EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, result) << c.name;
    const std::string line = std::string(tag) + ":kvSetParam " + c.message +
                             " can't be changed when acquisition is active\n";
    EXPECT_NE(std::string::npos, log.find(line)) << log;
  }
  EXPECT_EQ(0u, state_->LutEnable);
  EXPECT_EQ(9u, state_->LutIndex);
  EXPECT_TRUE(RecordingFamily().buffer_calls.empty());
}

struct EnableFailure {
  // The two answers script different steps: lut_answer is what the buffer calls return, and
  // mode_answer is what applying the mode returns.
  uint32_t family;
  int32_t lut_answer;
  int32_t mode_answer;
  bool acquiring;
  int32_t code;
};

TEST_F(Kv3SetBuffers, LutEnableIsPutBackOnEachFailure) {
  // The rows fail at successive stages: the acquisition check, the zk LUT call, and the mode set
  // on zy. The field starts at 1 and 0 is requested, so finding 1 afterwards proves that the old
  // value was kept or put back.
  const EnableFailure cases[] = {
      {5, 0, 0, true, KV_ACQUISITION_ALREADY_UP},
      {5, KV_NOT_SUPPORTED, 0, false, KV_NOT_SUPPORTED},
      {3, 0, KV_NOT_SUPPORTED, false, KV_NOT_SUPPORTED},
  };
  for (const EnableFailure& c : cases) {
    Reset();
    state_->Family = c.family;
    state_->LutEnable = 1;
    RecordingFamily().extensions[1345] = 1;
    RecordingFamily().buffer_answer = c.lut_answer;
    RecordingFamily().set_mode_answer = c.mode_answer;
    Acquiring(c.acquiring);
    EXPECT_EQ(c.code, SetInt("LUTEnable", 0)) << c.family;
    EXPECT_EQ(1u, state_->LutEnable) << c.family;
  }
}

TEST_F(Kv3SetBuffers, ZyEnableConfiguresTheLutAndAppliesTheMode) {
  state_->Family = 3;
  state_->Exposure = 1000;
  RecordingFamily().descriptors[0].flags = kKv3ModeFlagLut | kZtModeFlag8Bit;
  EXPECT_EQ(KV_OK, SetInt("LUTEnable", 1));
  EXPECT_EQ(1u, state_->LutEnable);
  // Enabling on zy takes two camera steps, one LUT record and one mode set. The mode carries the
  // full region width from Reset.
  ASSERT_EQ(1u, RecordingFamily().luts.size());
  Kv3LutRecord sent{};
  std::memcpy(&sent, RecordingFamily().luts[0].data(), sizeof(sent));
  EXPECT_EQ(0u, sent.identity);
  ASSERT_EQ(1u, RecordingFamily().set_modes.size());
  EXPECT_EQ(kMaxWidth, RecordingFamily().set_modes[0].width);
}

// ---------------------------------------------------------------------------
// Buffers and transport.

TEST_F(Kv3SetBuffers, FrameFootprintInWholeTransportBuffers) {
  // A transfer size of zero must give a footprint of zero, because the number of buffers is found
  // by dividing by it.
  state_->TransferSize = 0;
  state_->Family = 5;
  EXPECT_EQ(0u, kv3API_FrameFootprint(state_));
  // A 64 x 64 region of 16-bit pixels fills two 4096-byte buffers exactly.
  state_->TransferSize = 4096;
  state_->Width = 64;
  state_->Height = 64;
  state_->OutputBitDepth = 12;
  // 64 * 64 * 2 = 8192 bytes fill two buffers, and one more is counted on top, which gives three.
  // At 8 bits the 4096 bytes fill one buffer, so the result is two.
  EXPECT_EQ(3u * 4096, kv3API_FrameFootprint(state_));
  state_->OutputBitDepth = 8;
  EXPECT_EQ(2u * 4096, kv3API_FrameFootprint(state_));
  // The ze family counts the whole mode.
  state_->Family = 6;
  // 1024 * 768 / 4096 = 192 buffers plus one. Width and Height are still 64 here, so the result
  // shows that this family ignores the region.
  EXPECT_EQ(4096u * (1 + kMaxWidth * kMaxHeight / 4096), kv3API_FrameFootprint(state_));
}

TEST_F(Kv3SetBuffers, QueueSizeLimitsByFamily) {
  // 64 x 64 8-bit frames take two 4096-byte buffers: ten frames in 81920.
  const auto prepare = [this](uint32_t family, uint32_t transfer) {
    // Runs before each group of checks because an accepted size changes the stored count. The mode
    // descriptor is made as small as the region so that ze, which counts the whole mode, arrives
    // at the same two buffers per frame.
    state_->Family = family;
    state_->TransferSize = transfer;
    state_->AcqBufferSize = 81920;
    state_->Width = 64;
    state_->Height = 64;
    state_->ModeDescriptor[0] = 64;
    state_->ModeDescriptor[1] = 64;
    state_->FieldBufferCount = 5;
  };
  for (uint32_t family : kFamilies) {
    prepare(family, 4096);
    // Three is the smallest queue. Two is refused here, and three is accepted further down for the
    // families with a fixed limit.
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("buffers_queue_size", 2)) << family;
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("buffers_queue_size", -1)) << family;
    // Families 0, 1 and 3 always allow up to 128. The others are limited by memory: 81920 / 8192 =
    // 10 frames.
    const bool fixed = family == 0 || family == 1 || family == 3;
    const int32_t limit = fixed ? 128 : 10;
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("buffers_queue_size", limit + 1)) << family;
    EXPECT_EQ(KV_OK, SetInt("buffers_queue_size", limit)) << family;
    EXPECT_EQ(static_cast<uint32_t>(limit), state_->FieldBufferCount) << family;
    // The count is held in the state block and in the legacy context, and an accepted set has to
    // update both.
    EXPECT_EQ(static_cast<uint32_t>(limit), ztAcquisitionStateOf(camera_)->field_buffer_count);
    // No transport buffer size: nothing fits (and nothing divides by it).
    prepare(family, 0);
    // The fixed limit does not depend on the transfer size, so three still passes there. For the
    // other families no frame fits, and even the minimum is refused.
    EXPECT_EQ(fixed ? KV_OK : KV_WRONG_PARAM_VALUE, SetInt("buffers_queue_size", 3)) << family;
  }
  prepare(5, 4096);
  Acquiring(true);
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, SetInt("buffers_queue_size", 4));
  EXPECT_EQ(5u, state_->FieldBufferCount);
  // The get side reports the same limit.
  Acquiring(false);
  int32_t maximum = 0;
  ASSERT_EQ(KV_OK, GetInt("buffers_queue_size:max", &maximum));
  EXPECT_EQ(10, maximum);
}

TEST_F(Kv3SetBuffers, AcquisitionBufferSmallerThanTheQueueLowersTheQueue) {
  state_->Family = 5;
  state_->TransferSize = 4096;
  state_->Width = 64;
  state_->Height = 64;
  state_->FieldBufferCount = 10;  // 10 x 8192 bytes
  EXPECT_EQ(KV_OK, SetInt("acq_buffer_size", 81920));
  EXPECT_EQ(81920u, state_->AcqBufferSize);
  EXPECT_EQ(10u, state_->FieldBufferCount);
  // 50000 / 8192 leaves room for six whole frames, so the queue drops from ten to six. The earlier
  // 81920 held exactly ten and left the count alone.
  EXPECT_EQ(KV_OK, SetInt("acq_buffer_size", 50000));
  EXPECT_EQ(50000u, state_->AcqBufferSize);
  EXPECT_EQ(6u, state_->FieldBufferCount);
  EXPECT_EQ(6u, ztAcquisitionStateOf(camera_)->field_buffer_count);
  // A refused size changes nothing.
  RecordingFamily().buffer_answer = KV_NOT_SUPPORTED;
  // 8192 bytes would hold a single frame. Because the camera refuses the size, neither the size
  // nor the queue count may move.
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("acq_buffer_size", 8192));
  EXPECT_EQ(50000u, state_->AcqBufferSize);
  EXPECT_EQ(6u, state_->FieldBufferCount);
}

struct TransportCase {
  uint32_t family;
  // Written to the legacy context before the size is set, because for zk the largest size depends
  // on how many buffers are committed. With 10 of them, 48234496 / 10240 gives 4710, so the plain
  // limit of 4096 packets applies.
  uint32_t commit;
  int32_t size;
  int32_t code;
};

TEST_F(Kv3SetBuffers, TransportBufferSizeWithinThePacketRange) {
  // Packets of 1024 bytes: zk 64..4096 packets, fewer when the committed
  // buffers would pass 48234496 bytes; za 64..1024; zf 5..100.
  const TransportCase cases[] = {
      {5, 10, 64 * 1024, KV_OK},
      {5, 10, 64 * 1024 - 1, KV_WRONG_PARAM_VALUE},
      {5, 10, 4096 * 1024, KV_OK},
      {5, 10, 4096 * 1024 + 1, KV_WRONG_PARAM_VALUE},
      {5, 20, 2355 * 1024, KV_OK},                  // 48234496 / 20480 = 2355
      {5, 20, 2355 * 1024 + 1, KV_WRONG_PARAM_VALUE},
      {6, 0, 4096 * 1024, KV_OK},
      {2, 0, 1024 * 1024, KV_OK},
      {2, 0, 1024 * 1024 + 1, KV_WRONG_PARAM_VALUE},
      {1, 0, 5 * 1024 - 1, KV_WRONG_PARAM_VALUE},
      {1, 0, 100 * 1024, KV_OK},
      {1, 0, -1, KV_WRONG_PARAM_VALUE},
  };
  for (const TransportCase& c : cases) {
    Reset();
    state_->Family = c.family;
    // Seven is no size that a row sets, so finding it afterwards proves that a refused value was
    // not stored.
    state_->TransferSize = 7;
    ztTransportBufferCommitCount(camera_) = c.commit;
    const std::string what = std::to_string(c.family) + " " + std::to_string(c.size);
    EXPECT_EQ(c.code, SetInt("acq_transport_buffer_size", c.size)) << what;
    EXPECT_EQ(c.code == KV_OK ? static_cast<uint32_t>(c.size) : 7u, state_->TransferSize)
        << what;
    // An accepted size makes exactly one camera call. A refused one must be caught before the
    // camera is asked.
    EXPECT_EQ(c.code == KV_OK ? 1u : 0u, RecordingFamily().buffer_calls.size()) << what;
  }
  // During acquisition: refused before the value is read.
  state_->Family = 5;
  Acquiring(true);
  const float real = 1.0f;
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, Set("acq_transport_buffer_size", &real, 8, kvTypeFloat));
}

TEST_F(Kv3SetBuffers, ZfTransportSetsKeepTheCamerasModeRecord) {
  state_->Family = 1;
  // The expected packets per buffer follow from this size: at grid position 31, 12000 / 31 = 387.
  // Position 0 can't be a divisor and is expected as 0.
  state_->TransferSize = 12000;
  RecordingFamily().mode_ex.mode = 0;
  RecordingFamily().mode_ex.exposure = 5000;
  // 1320 is not on the 144-byte grid: refused, nothing asked of the camera.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("acq_transport_packet_size", 1320));
  // 1312 + 144 * 32 lies on the grid but one step past the last position. The largest accepted
  // size is 5776 = 1312 + 144 * 31.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("acq_transport_packet_size", 1312 + 144 * 32));
  EXPECT_TRUE(RecordingFamily().buffer_calls.empty());
  EXPECT_EQ(12000u, state_->TransferSize);
  // Position 0 has no packets-per-buffer figure.
  EXPECT_EQ(KV_OK, SetInt("acq_transport_packet_size", 1312));
  EXPECT_EQ(KV_OK, SetInt("acq_transport_packet_size", 5776));
  EXPECT_EQ((Calls{"mode_ex 0 0 0", "mode_ex 0 387 31"}), RecordingFamily().buffer_calls);
  RecordingFamily().buffer_answer = KV_TIMEOUT;
  EXPECT_EQ(KV_TIMEOUT, SetInt("acq_transport_packet_size", 1312));
  EXPECT_EQ(KV_TIMEOUT, SetInt("acq_transport_buffer_size", 5 * 1024));
  // The failed buffer size of 5120 must not replace the stored 12000.
  EXPECT_EQ(12000u, state_->TransferSize);
  // Other families: read only.
  state_->Family = 5;
  EXPECT_EQ(KV_READ_ONLY_PARAM, SetInt("acq_transport_packet_size", 1312));
}

TEST_F(Kv3SetBuffers, CommitCountChecksInOrder) {
  // Family 1 does not support this name at all, yet during acquisition the answer is the
  // acquisition code. This shows that the running check comes before the family check.
  state_->Family = 1;
  Acquiring(true);
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, SetInt("acq_transport_buffer_commit", 10));
  Acquiring(false);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("acq_transport_buffer_commit", 10));
  state_->Family = 6;
  state_->TransferSize = 1048576;
  ztTransportBufferCommitCount(camera_) = 4;
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("acq_transport_buffer_commit", 2));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, SetInt("acq_transport_buffer_commit", 47));  // 47 MiB > limit
  EXPECT_EQ(4u, ztTransportBufferCommitCount(camera_));
  // With buffers of 1048576 bytes, 46 of them make exactly 48234496, the limit itself, which is
  // still allowed. 47 would pass it.
  EXPECT_EQ(KV_OK, SetInt("acq_transport_buffer_commit", 46));
  EXPECT_EQ(46u, ztTransportBufferCommitCount(camera_));
  int32_t read = 0;
  ASSERT_EQ(KV_OK, GetInt("acq_transport_buffer_commit", &read));
  EXPECT_EQ(46, read);
}

// ---------------------------------------------------------------------------
// Sensor features and the extended feature.

struct FeatureCase {
  uint32_t family;
  // Matters in the zk rows only, where it decides whether the camera is in the sensor feature
  // group.
  uint32_t model_code;
  const char* name;
  int32_t value;
  int32_t code;
};

TEST_F(Kv3SetBuffers, SensorFeatureChecksByFamily) {
  // A zk model outside the group gets a different code for each name: the selector is not
  // supported, while the value reports unknown hardware. In the group, only selector 0 is
  // accepted, 4 is accepted on zf and 2 on ze.
  const FeatureCase cases[] = {
      {0, 0, "sensor_feature_selector", 4, KV_NOT_SUPPORTED_PARAM},
      {2, 0, "sensor_feature_selector", 4, KV_NOT_SUPPORTED_PARAM},
      {3, 0, "sensor_feature_value", 1, KV_NOT_SUPPORTED_PARAM},
      {1, 0, "sensor_feature_selector", 3, KV_INVALID_ARG},
      {1, 0, "sensor_feature_selector", 4, KV_OK},
      {5, kOtherZk, "sensor_feature_selector", 0, KV_NOT_SUPPORTED_PARAM},
      {5, kFeatureModel, "sensor_feature_selector", 1, KV_INVALID_ARG},
      {5, kFeatureModel, "sensor_feature_selector", 0, KV_OK},
      {5, kOtherZk, "sensor_feature_value", 1, KV_UNKNOWN_HARDWARE},
      {5, kFeatureModel, "sensor_feature_value", -1, KV_WRONG_PARAM_VALUE},
      {6, 0, "sensor_feature_selector", 3, KV_INVALID_ARG},
      {6, 0, "sensor_feature_selector", 2, KV_OK},
      {4, 0, "sensor_feature_selector", 0, KV_UNKNOWN_HARDWARE},
      {4, 0, "sensor_feature_value", 0, KV_UNKNOWN_HARDWARE},
  };
  for (const FeatureCase& c : cases) {
    state_->Family = c.family;
    state_->ModelCode = c.model_code;
    const bool selector = std::strcmp(c.name, "sensor_feature_selector") == 0;
    // 77 is a selector that no row sets, so it reveals a refused value that was stored anyway.
    // Rows for the value need selector 0 to get as far as the checks they test.
    state_->SensorFeatureSelector = selector ? 77 : 0;
    const std::string what = std::string(c.name) + " " + std::to_string(c.value) + " family " +
                             std::to_string(c.family);
    EXPECT_EQ(c.code, SetInt(c.name, c.value)) << what;
    if (selector) {
      EXPECT_EQ(c.code == KV_OK ? static_cast<uint32_t>(c.value) : 77u,
                state_->SensorFeatureSelector)
          << what;
    }
  }
  // The rows share one script without a Reset in between, so these two checks cover the whole
  // table: neither a selector nor a refused value reaches the camera.
  EXPECT_TRUE(ExtensionWrites().empty());
  EXPECT_TRUE(RecordingFamily().set_modes.empty());
}

TEST_F(Kv3SetBuffers, ZkAndZeFeatureValuesReachTheCamera) {
  state_->Family = 5;
  state_->ModelCode = kFeatureModel;
  state_->SensorFeatureSelector = 1;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("sensor_feature_value", 1));
  state_->SensorFeatureSelector = 0;
  state_->Exposure = 1234;
  EXPECT_EQ(KV_OK, SetInt("sensor_feature_value", 1));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1104, 1}}), ExtensionWrites());
  ASSERT_EQ(1u, RecordingFamily().set_modes.size());
  // The feature write is followed by applying the mode again, and that mode must carry the
  // exposure from the state block.
  EXPECT_EQ(1234u, RecordingFamily().set_modes[0].exposure);

  state_->Family = 6;
  state_->SensorFeatureSelector = 1;
  EXPECT_EQ(KV_OK, SetInt("sensor_feature_value", 700));
  EXPECT_EQ(700u, ztSettingsStateOf(camera_)->ze_feature_value);
  state_->SensorFeatureSelector = 2;
  // Selector 2 is a switch, so any non-zero value is stored as 1. Selector 1 keeps the number
  // itself, here 700.
  EXPECT_EQ(KV_OK, SetInt("sensor_feature_value", 5));
  EXPECT_EQ(1u, ztSettingsStateOf(camera_)->ze_feature_switch);
  // One mode set from the zk value and two from the ze values.
  EXPECT_EQ(3u, RecordingFamily().set_modes.size());
  RecordingFamily().set_mode_answer = KV_NOT_SUPPORTED;
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("sensor_feature_value", 0));
  // Applying the mode is still scripted to fail, so the different code shows that the selector is
  // checked before the mode is touched.
  state_->SensorFeatureSelector = 3;
  EXPECT_EQ(KV_INVALID_ARG, SetInt("sensor_feature_value", 0));

  // zf: the timing mode is kept even when no mode table fits the model.
  state_->Family = 1;
  // The selector is still 3 from the ze part, which zf refuses, so the value must stay 0.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("sensor_feature_value", 1));
  EXPECT_EQ(0u, state_->SensorFeatureValue);
  state_->SensorFeatureSelector = 4;
  state_->ModelId = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("sensor_feature_value", 1));
  // Unlike LUTEnable, the value is not put back when the set fails: 1 remains stored.
  EXPECT_EQ(1u, state_->SensorFeatureValue);
}

TEST_F(Kv3SetBuffers, ExtendedFeatureOnlySelectorSixOnZf) {
  state_->Family = 1;
  // The selector is still zero after Reset, so the value is refused until selector 6 has been
  // chosen.
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("ext_feature", 1));
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("ext_feature_selector", 5));
  EXPECT_EQ(0u, state_->ExtFeatureValue);
  EXPECT_EQ(KV_OK, SetInt("ext_feature_selector", 6));
  int32_t read = 0;
  ASSERT_EQ(KV_OK, GetInt("ext_feature_selector", &read));
  EXPECT_EQ(6, read);
  const int64_t wide = 6;
  // The number would be valid, but a 64-bit integer is refused by its type.
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, Set("ext_feature_selector", &wide, 8, kvTypeInteger64));
  // The value goes to the camera context and the mode of the current
  // downsampling (factor 1: mode 0) is applied again.
  state_->Downsampling = 1;
  state_->DownsampleTable[kRow_B_ANY][1] = 0;
  // Taken just before the set so that the check below counts only the mode set made by
  // ext_feature.
  const size_t sets = RecordingFamily().set_modes.size();
  EXPECT_EQ(KV_OK, SetInt("ext_feature", 3));
  EXPECT_EQ(3u, ztSettingsStateOf(camera_)->zf_ext_feature_value);
  EXPECT_EQ(sets + 1, RecordingFamily().set_modes.size());
}

TEST_F(Kv3SetBuffers, DeviceUnitSelectorByFamily) {
  // Family 2 accepts units 0 and 1, while family 6 accepts 1 but not 0. In the refused rows the
  // stored 9 must survive, since no row sets that value.
  const struct {
    uint32_t family;
    int32_t unit;
    int32_t code;
  } cases[] = {{2, 0, KV_OK}, {2, 1, KV_OK}, {5, 2, KV_NOT_SUPPORTED_PARAM},
               {5, -1, KV_NOT_SUPPORTED_PARAM}, {6, 0, KV_NOT_SUPPORTED_PARAM}, {6, 1, KV_OK},
               {1, 0, KV_NOT_SUPPORTED_PARAM}, {3, 1, KV_NOT_SUPPORTED_PARAM}};
  for (const auto& c : cases) {
    state_->Family = c.family;
    state_->DeviceUnitSelector = 9;
    EXPECT_EQ(c.code, SetInt("device_unit_selector", c.unit)) << c.family << "/" << c.unit;
    EXPECT_EQ(c.code == KV_OK ? static_cast<uint32_t>(c.unit) : 9u, state_->DeviceUnitSelector);
  }
}

}  // namespace
}  // namespace test_kv3_set_buffers_test
