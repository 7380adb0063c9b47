// Third-generation enumerator: its device list from the third-generation
// API, opens by device number with the handle marked, and closes.
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/EAL/EAL_IF_kv3API.h"
#include "kvApi/kv3State.h"
#include "tests/API/kvFAPI/fake_enumerators.h"
#include "tests/legacy/fake_usb_camera.h"

namespace {

using fake_eal::Feature;

// A third-generation API with two cameras; handles are small records whose
// first word the enumerator may mark.
struct FakeKv3 {
  // The API calls are plain static functions with no context argument, so they find the running
  // test's fake through this pointer. It is returned by reference so that SetUp can set it and
  // TearDown can clear it.
  static FakeKv3*& Current() {
    static FakeKv3* current = nullptr;
    return current;
  }
  // Only the number that Count reports. Info still serves both rows when this is lowered to 1, so
  // a shorter list can only come from the enumerator obeying the count.
  uint32_t count = 2;
  int32_t count_result = KV_OK;
  int32_t open_result = KV_OK;
  // The second camera has no path or user id entries, so reading those fails with KV_UNKNOWN_PARAM
  // while its other fields succeed.
  std::map<std::string, std::string> info[2] = {
      {{"device_sn", "AAA0000001"},
       {"device_inst_path", "/dev/bus/usb/001/002"},
       {"device_loc_path", "1-1"},
       {"device_name", "ModelOne"},
       {"device_type", "USB3.0"},
       {"device_user_id", "left"}},
      {{"device_sn", "0012ABCD"},
       {"device_name", "ModelTwo"},
       {"device_type", "USB2.0"}},
  };
  // Starts outside the valid range 0 to 1, so a test that finds 0 or 1 here knows that Open stored
  // it.
  uint32_t opened_index = 99;
  // Open hands out the address of one of these words. They start at zero, so a mark written by the
  // enumerator shows up as a change.
  uint64_t handles[2] = {0, 0};
  int closes = 0;
  int32_t close_result = KV_OK;

  // Writes the count even when it answers an error, so the caller has to decide by the result and
  // not by the number.
  static int32_t Count(uint32_t* count) {
    *count = Current()->count;
    return Current()->count_result;
  }
  static int32_t Info(uint32_t index, const char* name, char* buffer,
                      uint32_t size) {
    if (index >= 2) return KV_INVALID_ARG;
    auto& row = Current()->info[index];
    auto found = row.find(name);
    if (found == row.end()) return KV_UNKNOWN_PARAM;
    // Writes at most size - 1 characters and a terminator, so the caller's buffer size alone
    // decides where a long value is cut.
    std::snprintf(buffer, size, "%s", found->second.c_str());
    return KV_OK;
  }
  // Notes the index before the result is chosen, so a refused open is recorded too. On refusal the
  // handle is not written, which lets a test see whether the caller's pointer stayed null.
  static int32_t Open(uint32_t index, ZTDEVICEHANDLE** handle) {
    Current()->opened_index = index;
    if (Current()->open_result != KV_OK) return Current()->open_result;
    *handle = reinterpret_cast<ZTDEVICEHANDLE*>(&Current()->handles[index % 2]);
    return KV_OK;
  }
  // Counts each call that reaches the API, refused ones included. A count of zero therefore proves
  // that the enumerator turned the handle away by itself.
  static int32_t Close(ZTDEVICEHANDLE*) {
    Current()->closes += 1;
    return Current()->close_result;
  }
};

class EalKv3Api : public ::testing::Test {
 protected:
  // The fake and the call table are in place before the enumerator is created, so whatever it
  // calls from then on lands in the fake.
  void SetUp() override {
    FakeKv3::Current() = &fake_;
    EAL_IF_kv3API_SetCalls(&calls_);
    enumerator_ = EAL_IF_kv3API::Create();
  }
  void TearDown() override {
    // The enumerator goes first, while the fake calls and the fake's state still exist. Clearing
    // the call table afterwards keeps later tests from calling into a destroyed fixture.
    delete enumerator_;
    EAL_IF_kv3API_SetCalls(nullptr);
    FakeKv3::Current() = nullptr;
  }
  FakeKv3 fake_;
  // The setter receives this table's address, so the table is a fixture member and lives until
  // TearDown has withdrawn it.
  const EAL_Kv3ApiCalls calls_ = {FakeKv3::Count, FakeKv3::Info, FakeKv3::Open,
                                  FakeKv3::Close};
  EAL_DeviceEnumerator* enumerator_ = nullptr;
};

TEST_F(EalKv3Api, ListsEveryCameraWithItsNumberAndInterface) {
  char name[16] = {};
  enumerator_->GetName(name, sizeof(name));
  EXPECT_STREQ("V3API", name);
  ASSERT_EQ(KV_OK, enumerator_->Enumerate());
  ASSERT_EQ(2u, enumerator_->GetNumberOfEnumeratedDevices());
  EAL_Device* first = enumerator_->GetEnumeratedDevice(0);
  EXPECT_EQ("AAA0000001", Feature(first, EAL_FEATURE_SERIAL_NUMBER));
  EXPECT_EQ("/dev/bus/usb/001/002", Feature(first, EAL_FEATURE_INSTANCE_PATH));
  EXPECT_EQ("1-1", Feature(first, EAL_FEATURE_LOCATION_PATH));
  EXPECT_EQ("ModelOne", Feature(first, EAL_FEATURE_NAME));
  EXPECT_EQ("USB3.0", Feature(first, EAL_FEATURE_TYPE));
  EXPECT_EQ("left", Feature(first, EAL_FEATURE_USER_ID));
  EXPECT_EQ("V3API", Feature(first, EAL_FEATURE_INTERFACE));
  EXPECT_EQ("0", Feature(first, EAL_FEATURE_INTERFACE_INDEX));
  // The second row lacks a user id, so this also shows that one failed read yields an empty text
  // and does not drop the device.
  EAL_Device* second = enumerator_->GetEnumeratedDevice(1);
  EXPECT_EQ("0012ABCD", Feature(second, EAL_FEATURE_SERIAL_NUMBER));
  EXPECT_EQ("", Feature(second, EAL_FEATURE_USER_ID));  // failed read
  EXPECT_EQ("1", Feature(second, EAL_FEATURE_INTERFACE_INDEX));
  EXPECT_EQ("V3API", Feature(second, EAL_FEATURE_INTERFACE));
}

// The 40 characters are cut to 29: a buffer of 30 bytes keeps one byte for the terminator.
TEST_F(EalKv3Api, SerialNumberIsReadThroughThirtyBytes) {
  fake_.info[0]["device_sn"] = std::string(40, 'S');
  ASSERT_EQ(KV_OK, enumerator_->Enumerate());
  EXPECT_EQ(std::string(29, 'S'),
            Feature(enumerator_->GetEnumeratedDevice(0), EAL_FEATURE_SERIAL_NUMBER));
}

// The failing Count still writes 2, the same as before, so the last step lowers the count to 1 to
// show that a later success really replaces the list.
TEST_F(EalKv3Api, FailedCountKeepsTheListAndAnswersItsCode) {
  ASSERT_EQ(KV_OK, enumerator_->Enumerate());
  fake_.count_result = KV_TIMEOUT;
  EXPECT_EQ(KV_TIMEOUT, enumerator_->Enumerate());
  EXPECT_EQ(2u, enumerator_->GetNumberOfEnumeratedDevices());
  // The lock was released.
  fake_.count_result = KV_OK;
  fake_.count = 1;
  EXPECT_EQ(KV_OK, enumerator_->Enumerate());
  EXPECT_EQ(1u, enumerator_->GetNumberOfEnumeratedDevices());
}

// Uses the second camera because index 1 can't be mistaken for a default of zero.
TEST_F(EalKv3Api, OpensByNumberAndMarksTheHandle) {
  ASSERT_EQ(KV_OK, enumerator_->Enumerate());
  void* handle = nullptr;
  ASSERT_EQ(KV_OK, enumerator_->OpenDeviceHandler(
                       enumerator_->GetEnumeratedDevice(1), &handle));
  EXPECT_EQ(1u, fake_.opened_index);
  // The caller gets the API's own record and no wrapper around it, so the magic read below was
  // written into the fake's memory.
  EXPECT_EQ(&fake_.handles[1], handle);
  EXPECT_EQ(kApiMagicKv3Api, EAL_DeviceEnumerator::GetAPIMagic(handle));

  ASSERT_EQ(KV_OK, enumerator_->CloseDeviceHandler(handle));
  EXPECT_EQ(1, fake_.closes);
}

// The first sub-enumerator is given no devices, so both listed cameras come from the
// third-generation one. Opening by serial number must then find the owner of "0012ABCD" and reach
// index 1 of the fake.
TEST_F(EalKv3Api, OpenThroughTheRootGoesToTheThirdGenerationEnumerator) {
  fake_eal::Enumerator root("VFAPI", true);
  root.AddSubEnumerator(new fake_eal::Enumerator("FGenTL", true));
  root.AddSubEnumerator(EAL_IF_kv3API::Create());
  ASSERT_EQ(KV_OK, root.Enumerate());
  ASSERT_EQ(2u, root.GetNumberOfEnumeratedDevices());
  void* handle = nullptr;
  ASSERT_EQ(KV_OK, root.OpenDevice(EAL_OPEN_BY_SN, "0012ABCD", &handle));
  EXPECT_EQ(&fake_.handles[1], handle);
  EXPECT_EQ(kApiMagicKv3Api, EAL_DeviceEnumerator::GetAPIMagic(handle));
}

TEST_F(EalKv3Api, FailedOpenLeavesTheHandleAndAnswersTheCode) {
  ASSERT_EQ(KV_OK, enumerator_->Enumerate());
  fake_.open_result = KV_NO_DEVICES_FOUND;
  void* handle = nullptr;
  EXPECT_EQ(KV_NO_DEVICES_FOUND, enumerator_->OpenDeviceHandler(
                                     enumerator_->GetEnumeratedDevice(0), &handle));
  EXPECT_EQ(nullptr, handle);
  // The word is still zero, so no magic was written for an open that failed.
  EXPECT_EQ(0u, fake_.handles[0]);
  // The lock was released: enumeration still runs.
  EXPECT_EQ(KV_OK, enumerator_->Enumerate());
}

// A null handle argument answers KV_INVALID_ARG, while the all-ones pointer answers
// KV_INVALID_HANDLE. The all-ones value is not a readable address, so it has to be refused before
// anything is read through it.
TEST_F(EalKv3Api, HandleChecks) {
  EAL_Device device;
  EXPECT_EQ(KV_INVALID_ARG, enumerator_->OpenDeviceHandler(&device, nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE,
            enumerator_->OpenDeviceHandler(
                &device, reinterpret_cast<void**>(~uintptr_t{0})));
  EXPECT_EQ(KV_INVALID_ARG, enumerator_->CloseDeviceHandler(nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE,
            enumerator_->CloseDeviceHandler(reinterpret_cast<void*>(~uintptr_t{0})));
  // A handle without the third-generation magic is not closed.
  uint32_t other[2] = {kApiMagicKvFapiTop, 0};
  EXPECT_EQ(KV_INVALID_HANDLE, enumerator_->CloseDeviceHandler(other));
  EXPECT_EQ(0, fake_.closes);
  // A refused close answers its code.
  uint32_t marked[2] = {kApiMagicKv3Api, 0};
  fake_.close_result = KV_ERRORCAMCONTEXT;
  EXPECT_EQ(KV_ERRORCAMCONTEXT, enumerator_->CloseDeviceHandler(marked));
  EXPECT_EQ(1, fake_.closes);
}

// The real third-generation API over the fake USB bus.
TEST(EalKv3ApiLegacy, ListsTheLegacyCamerasOfTheBus) {
  fake_usb::Scope scope;
  scope.Add(0x00ABCDEF, fake_usb::Scope::kKnownModel);
  // No fake call table is set here, so the enumerator runs on its built-in calls.
  EAL_DeviceEnumerator* enumerator = EAL_IF_kv3API::Create();
  ASSERT_EQ(KV_OK, enumerator->Enumerate());
  ASSERT_EQ(1u, enumerator->GetNumberOfEnumeratedDevices());
  EAL_Device* device = enumerator->GetEnumeratedDevice(0);
  EXPECT_EQ("V3API", Feature(device, EAL_FEATURE_INTERFACE));
  EXPECT_EQ("0", Feature(device, EAL_FEATURE_INTERFACE_INDEX));
  EXPECT_FALSE(Feature(device, EAL_FEATURE_SERIAL_NUMBER).empty());
  delete enumerator;
}

}  // namespace

namespace {

// Marking a real legacy handle must leave every field the legacy library
// uses untouched: the magic word has its own place at the start.
TEST(EalKv3ApiLegacy, MarkingARealHandleKeepsItsFields) {
  ZTDEVICEHANDLE handle{};
  // This pointer is only compared, never followed. Both of its 32-bit halves are non-zero and
  // different, so a magic word written over either half would change it.
  auto* record = reinterpret_cast<ZTUSBDEVICE*>(uintptr_t{0x123456789ABCDEF0ull});
  handle.device = record;
  handle.signature = kZtHandleSignature;
  EAL_DeviceEnumerator::SetAPIMagic(&handle, kApiMagicKv3Api);
  EXPECT_EQ(kApiMagicKv3Api, EAL_DeviceEnumerator::GetAPIMagic(&handle));
  EXPECT_EQ(record, handle.device);
  EXPECT_EQ(kZtHandleSignature, handle.signature);
}

}  // namespace
