// The set chain's defect and noise correction, image correction and flat
// field, and the get side of the bad-pixel and image-correction names. The
// camera is a legacy context on the fake USB bus with the recording test
// family; the context's bad-pixel and flat-field processors are observed
// through their parameter-change slot, which records each change and answers
// from the test.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "Layers/SCM/A/SCM_correctorsA_context.h"
#include "Layers/SCM/A/correctors/SCMC_column_fpnA.h"
#include "kvApi/kv3SetChain.h"
#include "kvApi/kv3SetCorrections.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvGetParam.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztProducts.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/kv3_defect_allocations.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_set_corrections_test {
namespace {

using kvtest::RecordingFamily;
using Calls = std::vector<std::string>;

// Index of the bad-pixel stage in the camera's processors array. The fixture also uses it to
// choose which entry of saved_slots_ belongs to the stage.
constexpr uint32_t kBadPixels = 3;
constexpr uint32_t kFlatField = 4;

// Features record words: total width and height, absolute x and y, binning
// x and y.
constexpr uint32_t kTotalWidth = 700;
// Together with the total width and the binning this gives the expected geometry texts: 700 * 2
// becomes "W=1400" and 500 * 2 becomes "H=1000".
constexpr uint32_t kTotalHeight = 500;
// The absolute origin appears in two ways: as the text "AZC=7,9", and as the offset added when an
// image pixel is turned into a sensor pixel.
constexpr uint32_t kAbsoluteX = 7;
constexpr uint32_t kAbsoluteY = 9;
constexpr uint32_t kBinning = 2;

// What the observed processors were told, as "bpc name=value" or
// "ffc name=text", and the code the slot answers for a name.
struct ProcessorLog {
  // Kept in call order. The tests compare the whole list, so an extra, missing or reordered change
  // fails them.
  Calls calls;
  // Only one name can be refused at a time; changes to other names are answered with 0.
  std::string failing_name;
  int32_t failing_code = 0;
};
// The slot is a plain function pointer that receives only the stage and the name, so the recorder
// reaches its log through this function instead of a captured object.
ProcessorLog& Log() {
  static ProcessorLog log;
  return log;
}

// Reads the value back from the stage, as a pointer first and then as a number. The expected texts
// therefore hold only if the stage already stores the new value when it calls the slot. A name
// that neither getter answers is logged with nothing after the equals sign.
int32_t Record(ImageProcessor* stage, const char* name, const char* prefix) {
  std::string value;
  void* text = nullptr;
  double number = 0;
  if (stage->GetParamPointer(name, &text) == 0) {
    value = text != nullptr ? static_cast<const char*>(text) : "(null)";
  } else if (stage->GetParamDouble(name, &number) == 0) {
    // The cast drops any fraction, so 27.0 is logged as "27" and a value that is off by less than
    // one could look the same.
    value = std::to_string(static_cast<int64_t>(number));
  }
  // Logged before the answer is chosen, so a refused change still appears as the last entry of the
  // expected list.
  Log().calls.push_back(std::string(prefix) + " " + name + "=" + value);
  return Log().failing_name == name ? Log().failing_code : 0;
}
int32_t RecordBadPixels(ImageProcessor* stage, const char* name) {
  return Record(stage, name, "bpc");
}
int32_t RecordFlatField(ImageProcessor* stage, const char* name) {
  return Record(stage, name, "ffc");
}

// True when another thread can take the mutex at once.
bool FreeForOthers(HANDLE mutex) {
  // A Windows mutex can be taken again by the thread that holds it, so a probe from the test's own
  // thread would succeed even while the mutex is held. The probe has to run on a second thread.
  bool taken = false;
  std::thread other([&] {
    // A timeout of 0 only polls. An abandoned mutex answers a different code and so counts as not
    // free.
    taken = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
    // Only the owning thread may release the mutex, so this happens inside the probe thread,
    // before it ends.
    if (taken) ReleaseMutex(mutex);
  });
  // The join must come before the return, because the thread writes the local variable it captured
  // by reference.
  other.join();
  return taken;
}

// One camera serves the suite; each test starts from a zero state block, a
// fresh script, observed processors and a new API mutex.
class Kv3SetCorrections : public kvtest::Kv3SetCameraSuite<0x00C0DE1B> {
 protected:

  // The global chain switch and the original slots are saved before anything is replaced, because
  // Fresh overwrites the switch and the next lines overwrite the slots.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    new_chain_ = kv3API_NewProcessChainEnable;
    for (uint32_t index : {kBadPixels, kFlatField}) {
      ASSERT_NE(nullptr, Processor(index));
      // Entry 0 keeps the bad-pixel slot and entry 1 the flat-field slot; TearDown relies on the
      // same order.
      saved_slots_[index == kBadPixels ? 0 : 1] = Processor(index)->slots.OnParameterChange;
    }
    Processor(kBadPixels)->slots.OnParameterChange = RecordBadPixels;
    Processor(kFlatField)->slots.OnParameterChange = RecordFlatField;
    kvtest::InstallDefectAllocationCounter();
    Fresh(1, true);
  }
  void TearDown() override {
    // The slots go back before ReleaseCamera, because Processor reaches the stages through
    // camera_.
    Processor(kBadPixels)->slots.OnParameterChange = saved_slots_[0];
    Processor(kFlatField)->slots.OnParameterChange = saved_slots_[1];
    kvtest::RemoveDefectAllocationCounter();
    kv3API_NewProcessChainEnable = new_chain_;
    // The camera outlives the test, so a bad-pixel count left here would change what an old-chain
    // "bpc" set answers in a later test.
    ztProfileStateOf(camera_)->bad_pixels.entry_count = 0;
    // The FPN test stores a pointer to a corrector on its own stack. That object is gone by now,
    // so the shared camera must not keep the pointer.
    camera_->correctors[kContextColumnFpnCorrector] = nullptr;
    ReleaseCamera();
  }

  ImageProcessor* Processor(uint32_t index) {
    return static_cast<ImageProcessor*>(camera_->processors[index]);
  }

  // A zero state block of the family, the chain chosen, a recording camera
  // whose features record is the one of the constants above.
  void Fresh(uint32_t family, bool new_chain) {
    // Also called in the middle of tests to start another case. Whatever a case scripts, such as a
    // refusal, a selector or a serial number, must be set after this call, because it is
    // overwritten here.
    kvtest::InstallRecordingFamily(camera_);
    kvtest::InstallRecordingSettings(camera_);
    kvtest::InstallRecordingDoubles(camera_);
    ZtModeDescriptor mode{};
    // The single mode has the same 640 by 480 size that is written to the state block below.
    mode.width = 640;
    mode.height = 480;
    mode.fields = 1;
    mode.bin_x = 1;
    RecordingFamily().descriptors = {mode};
    uint32_t* f = RecordingFamily().features;
    f[18] = kTotalWidth;
    f[19] = kTotalHeight;
    f[20] = kAbsoluteX;
    f[21] = kAbsoluteY;
    f[22] = kBinning;
    f[23] = kBinning;
    // This clears the whole block, so the mutex, family, serial number and size have to be written
    // after it.
    std::memset(state_, 0, sizeof(*state_));
    kv3API_SetApiMutex(state_, mutex_);
    state_->Family = family;
    state_->SerialNumber = kSerial;
    state_->Width = 640;
    state_->Height = 480;
    kv3API_NewProcessChainEnable = new_chain ? 1 : 0;
    ztProfileStateOf(camera_)->bad_pixels.entry_count = 0;
    // Drops the recorded calls and any scripted refusal together.
    Log() = ProcessorLog{};
  }

  int32_t SetInt(const char* name, int32_t value) {
    return kvSetParam_internal(handle_, name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t SetFloat(const char* name, float value) {
    return kvSetParam_internal(handle_, name, &value, sizeof(value), kvTypeFloat);
  }
  // The size counts the terminator: callers pass the text length plus one.
  int32_t SetText(const char* name, const char* text, uint32_t size) {
    return kvSetParam_internal(handle_, name, text, size, kvTypeString);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    // Size and type are handed over by address, so each get needs its own variables holding the
    // buffer size and the wanted type.
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger;
    return kvGetParam_internal(handle_, name, value, &size, &type);
  }
  int32_t GetFloat(const char* name, float* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeFloat;
    return kvGetParam_internal(handle_, name, value, &size, &type);
  }

  // What reached the camera besides the processors: extension writes
  // (without the direct-update switch-off of every set), double extension
  // writes and one "mode" per mode set.
  Calls CameraCalls() {
    // The result is grouped by kind: extension writes, then double writes, then modes. Order is
    // kept within a kind, but a list such as "ext 1299 3", "mode" does not prove which of the two
    // reached the camera first.
    Calls calls;
    for (const auto& [id, value] : RecordingFamily().extension_writes) {
      // Only a write of 0 to this id is skipped; any other value would show up and fail the
      // comparison.
      if (id == 1100 && value == 0) continue;
      calls.push_back("ext " + std::to_string(id) + " " + std::to_string(value));
    }
    for (const auto& [id, value] : RecordingFamily().double_writes) {
      // std::to_string prints a double with six decimals, hence expected texts like "double 1316
      // 10.000000".
      calls.push_back("double " + std::to_string(id) + " " + std::to_string(value));
    }
    for (size_t i = 0; i < RecordingFamily().set_modes.size(); ++i) calls.push_back("mode");
    return calls;
  }

  // The chain switch is global to the process, so its value from before the test is kept here for
  // TearDown.
  int32_t new_chain_ = 0;
  int32_t (*saved_slots_[2])(ImageProcessor*, const char*) = {};
};

// ---------------------------------------------------------------------------
// Defect and image correction: one set on a fresh camera per case.

struct Case {
  const char* name;
  uint32_t family;
  bool new_chain;
  uint32_t selector;  // the current image-correction selector
  uint32_t type;      // the current image-correction type
  // Also picks the setter: SetFloat when true, otherwise SetInt with the value cast to an integer.
  bool real;          // the value is given as a float
  float value;
  int32_t code;
  // The complete expected processor log. An empty list states that the set must not touch a
  // processor at all.
  Calls processors;
  Calls camera;
  // Runs after the state block has been reset and the selector and type are written, so it can
  // override them.
  std::function<void(kv3API_State*, _CAMERA*)> prepare = nullptr;  // may be empty
  std::function<void(const kv3API_State*)> check = nullptr;         // may be empty
};

TEST_F(Kv3SetCorrections, DefectAndImageCorrectionSetsReachProcessorAndCamera) {
  const auto has_list = [](kv3API_State*, _CAMERA* camera) {
    ztProfileStateOf(camera)->bad_pixels.entry_count = 6;  // five pixels and the end marker
  };
  // Pixel selectors turn an image position into a sensor position as value * binning + origin:
  // selector 5 with 10 gives 10 * 2 + 7 = 27, and selector 6 with 3 gives 3 * 2 + 9 = 15. Selector
  // 65 turns decibels into a factor, so 20 gives 10^(20/20) = 10, while selector 66 passes 150 on
  // unchanged. With type 5 these values go to the camera and are followed by a mode set instead of
  // reaching the processor.
  const std::vector<Case> cases = {
      // The list selector: the range, the old chain, then only list 0.
      {"bpc_list_selector", 1, true, 0, 0, false, 2, KV_WRONG_PARAM_VALUE, {}, {}},
      {"bpc_list_selector", 1, false, 0, 0, false, 0, KV_NOT_SUPPORTED, {}, {}},
      {"bpc_list_selector", 1, true, 0, 0, false, 1, KV_WRONG_PARAM_VALUE, {}, {}},
      {"bpc_list_selector", 1, true, 9, 5, false, 0, KV_OK,
       {"bpc image_correction_selector=0", "bpc image_correction_value=0"}, {}, nullptr,
       [](const kv3API_State* s) {
         // The case starts with selector 9 and type 5, so both zeros show that choosing list 0
         // overwrites them.
         EXPECT_EQ(0u, s->ImageCorrectionSelector);
         EXPECT_EQ(0u, s->ImageCorrectionMode);
       }},
      // Bad-pixel correction on both chains.
      {"bpc", 1, true, 0, 0, false, 2, KV_WRONG_PARAM_VALUE, {}, {}},
      {"bpc", 1, false, 0, 0, false, 1, KV_NOT_SUPPORTED, {}, {}, nullptr,
       [](const kv3API_State* s) { EXPECT_EQ(0u, s->BadPixelCorrection); }},
      {"bpc", 1, false, 0, 0, false, 1, KV_OK, {}, {}, has_list,
       [](const kv3API_State* s) { EXPECT_EQ(1u, s->BadPixelCorrection); }},
      {"bpc", 1, true, 0, 0, false, 1, KV_OK,
       {"bpc image_correction_selector=13", "bpc image_correction_value=1"}, {}, nullptr,
       [](const kv3API_State* s) {
         // The set leaves 13 behind as the current selector, so it also changes what a following
         // image_correction_value set applies to.
         EXPECT_EQ(13u, s->ImageCorrectionSelector);
         EXPECT_EQ(1u, s->BadPixelCorrection);
       }},
      // The selector: families and chain before anything, then the texts of
      // the geometry selectors before the selector itself.
      {"image_correction_selector", 0, true, 0, 0, false, 1, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"image_correction_selector", 3, true, 0, 0, false, 1, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"image_correction_selector", 1, false, 0, 0, false, 1, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"image_correction_selector", 1, true, 64, 0, false, 1, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"image_correction_selector", 2, true, 0, 0, false, 5, KV_OK,
       {"bpc BadPixelsCorrection=W=1400\n", "bpc BadPixelsCorrection=AZC=7,9\n",
        "bpc image_correction_selector=5"}, {}, nullptr,
       [](const kv3API_State* s) { EXPECT_EQ(5u, s->ImageCorrectionSelector); }},
      {"image_correction_selector", 5, true, 0, 0, false, 6, KV_OK,
       {"bpc BadPixelsCorrection=H=1000\n", "bpc BadPixelsCorrection=AZC=7,9\n",
        "bpc image_correction_selector=6"}, {}},
      {"image_correction_selector", 6, true, 0, 5, false, 65, KV_OK, {}, {}, nullptr,
       [](const kv3API_State* s) { EXPECT_EQ(65u, s->ImageCorrectionSelector); }},
      // The value by selector.
      {"image_correction_value", 1, true, 0, 0, true, 4, KV_INVALID_ARG, {}, {}, nullptr,
       [](const kv3API_State* s) { EXPECT_EQ(4u, s->ImageCorrectionMode); }},
      {"image_correction_value", 1, true, 0, 5, true, 0, KV_OK,
       {"bpc image_correction_value=0"}, {}},
      {"image_correction_value", 1, true, 0, 0, true, 5, KV_OK, {}, {}, nullptr,
       [](const kv3API_State* s) { EXPECT_EQ(5u, s->ImageCorrectionMode); }},
      {"image_correction_value", 2, true, 3, 0, true, 1, KV_INVALID_ARG, {}, {}, nullptr,
       [](const kv3API_State* s) { EXPECT_FLOAT_EQ(0.0f, s->ImageCorrectionValue); }},
      {"image_correction_value", 5, true, 3, 0, true, 2, KV_INVALID_ARG, {}, {}},
      {"image_correction_value", 1, true, 3, 0, true, 1, KV_OK,
       {"bpc image_correction_value=1"}, {}},
      {"image_correction_value", 1, true, 5, 0, true, 10, KV_OK,
       {"bpc image_correction_value=27"}, {}, nullptr,
       [](const kv3API_State* s) { EXPECT_FLOAT_EQ(27.0f, s->ImageCorrectionValue); }},
      {"image_correction_value", 1, true, 6, 8, true, 3, KV_OK,
       {"bpc image_correction_value=15"}, {}},
      {"image_correction_value", 6, true, 9, 4, true, 2, KV_OK,
       {"bpc BadPixelsCorrection=AZC=7,9\n", "bpc image_correction_value=2"}, {}},
      {"image_correction_value", 1, true, 64, 0, true, 3, KV_NOT_SUPPORTED_PARAM, {}, {}},
      {"image_correction_value", 6, true, 64, 5, true, 3, KV_OK, {}, {"ext 1299 3", "mode"}},
      {"image_correction_value", 6, true, 65, 5, true, 20, KV_OK, {},
       {"double 1316 10.000000", "mode"}, nullptr,
       [](const kv3API_State* s) { EXPECT_FLOAT_EQ(10.0f, s->ImageCorrectionValue); }},
      {"image_correction_value", 6, true, 66, 5, true, 150, KV_OK, {},
       {"double 1319 150.000000", "mode"}},
      // Selector 12 reads the processor's list back, at full resolution first.
      {"image_correction_value", 1, true, 12, 0, true, 1, 41, {"bpc BinningHorizontal=1"}, {},
       [](kv3API_State*, _CAMERA*) {
         // The refusal is scripted for the first resolution step, so the log ends after one entry
         // and 41 comes back as the answer of the set.
         Log().failing_name = "BinningHorizontal";
         Log().failing_code = 41;
       }},
      // Column and row FPN without correctors.
      {"column_fpn_correction", 1, true, 0, 0, false, 1, KV_OK, {}, {}},
      {"row_fpn_correction", 3, false, 0, 0, false, 1, KV_OK, {}, {}},
  };
  for (const Case& c : cases) {
    // Many cases share a name, so the trace also carries the family, chain, selector, type and
    // value that tell them apart.
    SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family) + " chain " +
                 std::to_string(c.new_chain) + " selector " + std::to_string(c.selector) +
                 " type " + std::to_string(c.type) + " value " + std::to_string(c.value));
    // Must come before the selector and type are written, since it zeroes the state block.
    Fresh(c.family, c.new_chain);
    state_->ImageCorrectionSelector = c.selector;
    state_->ImageCorrectionMode = c.type;
    if (c.prepare) c.prepare(state_, camera_);
    // The integer cases hold small whole numbers, which a float represents exactly, so the cast
    // loses nothing.
    const int32_t code = c.real ? SetFloat(c.name, c.value)
                                : SetInt(c.name, static_cast<int32_t>(c.value));
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.processors, Log().calls);
    EXPECT_EQ(c.camera, CameraCalls());
    if (c.check) c.check(state_);
  }
}

TEST_F(Kv3SetCorrections, ProcessorFailuresPassTheirCodesAndKeepTheSelector) {
  Log().failing_name = "image_correction_value";
  Log().failing_code = 33;
  // The refusal hits the second step, after selector 13 was accepted. The processor's code is
  // passed on, and the flag in the state stays 0 because the set did not complete.
  EXPECT_EQ(33, SetInt("bpc", 1));
  EXPECT_EQ(0u, state_->BadPixelCorrection);

  Fresh(1, true);
  Log().failing_name = "image_correction_selector";
  Log().failing_code = 33;
  state_->ImageCorrectionSelector = 2;
  // Unlike "bpc" above, this set does not pass on the processor's 33; it answers KV_INVALID_ARG.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("image_correction_selector", 4));
  // The old selector survives, so the state only takes the new one once the processor has accepted
  // it.
  EXPECT_EQ(2u, state_->ImageCorrectionSelector);

  // A features read that fails stops the geometry texts.
  Fresh(1, true);
  // Selector 5 is used because its width and origin texts are built from the features record. With
  // the read refused, neither a text nor the selector itself may reach the processor.
  RecordingFamily().features_answer = 12;
  EXPECT_EQ(KV_INVALID_ARG, SetInt("image_correction_selector", 5));
  EXPECT_TRUE(Log().calls.empty());
}

// Selector 12 on the families without a defect file: the processor's
// full-resolution list is read back into the camera's list (its first
// refusal answers); the ze family writes its own file instead.
TEST_F(Kv3SetCorrections, DefectListSaveOfOtherFamiliesReadsTheProcessorsListBack) {
  // Refusing the selector stops the read-back after the four full-resolution steps, so the log
  // shows exactly that prefix: binning and decimation set to 1, then selector 3.
  Log().failing_name = "image_correction_selector";
  Log().failing_code = 41;
  state_->ImageCorrectionSelector = 12;
  EXPECT_EQ(41, SetFloat("image_correction_value", 1));
  EXPECT_EQ((Calls{"bpc BinningHorizontal=1", "bpc BinningVertical=1",
                   "bpc DecimationHorizontal=1", "bpc DecimationVertical=1",
                   "bpc image_correction_selector=3"}),
            Log().calls);
  // No defect buffer is requested on this path, which is what separates it from the ze save below.
  EXPECT_EQ(0u, kvtest::DefectAllocs().count);
  Fresh(6, true);
  state_->ImageCorrectionSelector = 12;
  // The returned code is not compared here; only the path taken matters, seen from the allocation
  // count and the log.
  SetFloat("image_correction_value", 1);
  EXPECT_EQ(1u, kvtest::DefectAllocs().count) << "ze saves its own file";
  for (const std::string& call : Log().calls) {
    EXPECT_NE("bpc BinningHorizontal=1", call) << "ze reads no list back";
  }
}

// A product table that names one legacy serial number.
constexpr uint32_t kNamedSerial = 0x000A0017;
// Gives kNamedSerial a product entry, so a save with that serial number gets past the device-name
// step and reaches the flash write.
const ZTPRODUCTINFO kNamedProduct[] = {
    {kNamedSerial, "", 40, "DefectCam", 3, 0, 0, "Active", 0},
};
// The count must match the array above; the second table is empty.
const ZtProductTables kNamedTables = {kNamedProduct, 1, nullptr, 0};

// Selector 12 on a ze camera: each failure answers its code and leaves the
// API mutex, the camera context and the buffer released (the buffer under
// the leak check).
TEST_F(Kv3SetCorrections, DefectListSaveReleasesEverythingOnEachFailure) {
  struct SaveCase {
    const char* what;
    bool fail_allocation;
    uint32_t serial;
    int32_t code;
    const char* message;
  };
  // Ordered by how far the save gets: the buffer, then the device name, then the flash write. Each
  // case passes the steps that stop the ones before it.
  const SaveCase cases[] = {
      {"allocation", true, kSerial, KV_MEMORY_ALLOCATION,
       "KV_DEFECT_CMD_SAVE Error: Couldn't allocate buffer"},
      {"device name", false, 0xFFFFFFFF, KV_UNKNOWN_HARDWARE, nullptr},
      {"flash write", false, kNamedSerial, KV_INVALID_FFS,
       "KV_DEFECT_CMD_SAVE Error: Couldn't save bad items list"},
  };
  // The call returns the tables that were active before, which are put back after the loop.
  const ZtProductTables* previous = ztSetProductTables(&kNamedTables);
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh(6, true);
    state_->ImageCorrectionSelector = 12;
    // Replaces the serial number that Fresh has just written, so it cannot move above that call.
    state_->SerialNumber = c.serial;
    // Clears the count of the previous case; the failure switch is set afterwards because this
    // assignment resets it too.
    kvtest::DefectAllocs() = kvtest::DefectAllocations{};
    kvtest::DefectAllocs().fail = c.fail_allocation;
    const uint32_t opened = camera_->open_count;
    // The test takes the mutex itself so that both kinds of imbalance become visible. Its hold
    // makes the count 1, and a balanced set goes to 2 and back to 1. One release too many drops it
    // to 0, and the check right after the set then finds the mutex free. One release too few
    // leaves it at 1 after the test lets go, and the next check finds it taken.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex_, 0));
    int32_t code = KV_OK;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { code = SetFloat("image_correction_value", 1); });
    EXPECT_FALSE(FreeForOthers(mutex_)) << "API mutex released once too often";
    ReleaseMutex(mutex_);
    EXPECT_TRUE(FreeForOthers(mutex_)) << "API mutex left taken";
    EXPECT_TRUE(FreeForOthers(camera_->context_mutex)) << "camera context left taken";
    // Compared with the count read before the set, so each open made by the failing save has to be
    // matched by a close.
    EXPECT_EQ(opened, camera_->open_count);
    EXPECT_EQ(c.code, code);
    // One request is expected in every case: a refused allocation is counted as well, and the
    // device-name case shows that the buffer is requested before that failure is answered.
    EXPECT_EQ(1u, kvtest::DefectAllocs().count);
    EXPECT_EQ(size_t{kKv3DefectBufferSize}, kvtest::DefectAllocs().bytes);
    // A null message means that the case makes no claim about the log.
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.message)) << log << code;
    }
  }
  ztSetProductTables(previous);
}

// ---------------------------------------------------------------------------
// FPN correctors.

TEST_F(Kv3SetCorrections, FpnCorrectionSetsTheContextCorrector) {
  ScmCorrectorColumnFpnA column(handle_);
  // The twin receives the same value directly and supplies the expected code, so the test needs no
  // fixed number for what the corrector answers.
  ScmCorrectorColumnFpnA twin(handle_);
  // The context now points at a local object, which stays alive for the sets and gets of this
  // test; TearDown clears the entry.
  camera_->correctors[kContextColumnFpnCorrector] = ScmCorrectorA_ToContext(&column);
  const int32_t expected = twin.SetValue(0, 1);
  EXPECT_EQ(expected, SetInt("column_fpn_correction", 1));
  EXPECT_EQ(1, column.enabled);
  // Starts at a value that no flag has, so a get that succeeds without writing is noticed.
  int32_t flag = -1;
  ASSERT_EQ(KV_OK, GetInt("column_fpn_correction", &flag));
  EXPECT_EQ(1, flag);
  SetInt("column_fpn_correction", 0);
  EXPECT_EQ(0, column.enabled);
}

// ---------------------------------------------------------------------------
// Flat field.

TEST_F(Kv3SetCorrections, FlatFieldNeedsTheNewChainAndSwitchesTheProcessor) {
  // The two path names are given an integer here and still answer KV_NOT_SUPPORTED, while the same
  // call on the new chain answers KV_WRONG_PARAM_TYPE. The chain is therefore checked before the
  // type.
  kv3API_NewProcessChainEnable = 0;
  for (const char* name : {"ffc", "ffc_flat_field_file_name", "ffc_dark_field_file_name"}) {
    EXPECT_EQ(KV_NOT_SUPPORTED, SetInt(name, 1)) << name;
  }
  kv3API_NewProcessChainEnable = 1;
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetInt("ffc_flat_field_file_name", 1));
  // The state keeps the 3 as given, but the stage's switch and the extension write both become 1:
  // any non-zero value counts as on.
  EXPECT_EQ(KV_OK, SetInt("ffc", 3));
  EXPECT_EQ(3u, state_->FlatFieldCorrection);
  EXPECT_EQ(1, Processor(kFlatField)->execution_enabled);
  // This is the whole list since Fresh, so the refused sets above wrote no other extension.
  EXPECT_EQ(Calls{"ext 1402 1"}, CameraCalls());
  EXPECT_EQ(KV_OK, SetInt("ffc", 0));
  EXPECT_EQ(0, Processor(kFlatField)->execution_enabled);
  // The set of 0 left the stage switched off, and the same camera serves the later tests.
  Processor(kFlatField)->SetExecutionEnabled(true);
}

TEST_F(Kv3SetCorrections, FieldPathsAreTheStateCopyAndOutliveTheCallersText) {
  struct PathCase {
    const char* name;
    const char* parameter;
    const char* (*field)(const kv3API_State*);
  };
  const PathCase cases[] = {
      {"ffc_flat_field_file_name", "FlatFieldPath",
       [](const kv3API_State* s) -> const char* { return s->FlatFieldFile; }},
      {"ffc_dark_field_file_name", "DarkFieldPath",
       [](const kv3API_State* s) -> const char* { return s->DarkFieldFile; }},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(1, true);
    const std::string path = std::string("/data/fields/") + c.parameter + ".tif";
    {
      // A heap copy that is overwritten and then freed. A kept pointer would show the x characters
      // or touch freed memory, which a memory checker reports.
      auto text = std::make_unique<char[]>(path.size() + 1);
      std::memcpy(text.get(), path.c_str(), path.size() + 1);
      ASSERT_EQ(KV_OK, SetText(c.name, text.get(), static_cast<uint32_t>(path.size() + 1)));
      std::memset(text.get(), 'x', path.size());
    }  // the caller's text is gone
    EXPECT_EQ(path, c.field(state_));
    // The path has to be stored before the update is triggered, because the update step carries no
    // path of its own.
    EXPECT_EQ((Calls{std::string("ffc ") + c.parameter + "=" + path,
                     "ffc UpdateFlatFieldCorrection="}),
              Log().calls);
    void* held = nullptr;
    ASSERT_EQ(0, Processor(kFlatField)->GetParamPointer(c.parameter, &held));
    ASSERT_NE(nullptr, held);
    // Compares the text the processor still holds after the caller's buffer is gone; the address
    // itself is not compared.
    EXPECT_EQ(path, static_cast<const char*>(held));
  }
}

TEST_F(Kv3SetCorrections, PathThatDoesNotFitOrFailsChangesNothing) {
  std::strcpy(state_->FlatFieldFile, "/old.tif");
  // A full field without a terminator.
  std::vector<char> full(kV3NameSize, 'a');
  // All kV3NameSize bytes are 'a', so no terminator lies within the given size. The set is refused
  // before a processor is told and before the old path is touched.
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, SetText("ffc_flat_field_file_name", full.data(), kV3NameSize));
  EXPECT_STREQ("/old.tif", state_->FlatFieldFile);
  EXPECT_TRUE(Log().calls.empty());
  // The longest text that fits, with its terminator.
  full.back() = '\0';
  EXPECT_EQ(KV_OK, SetText("ffc_flat_field_file_name", full.data(), kV3NameSize));
  // Replacing the last byte with the terminator leaves kV3NameSize - 1 characters, the upper limit
  // of the field.
  EXPECT_EQ(kV3NameSize - 1, std::strlen(state_->FlatFieldFile));
  // A processor that refuses either step leaves the previous path.
  for (const char* failing : {"FlatFieldPath", "UpdateFlatFieldCorrection"}) {
    SCOPED_TRACE(failing);
    std::strcpy(state_->FlatFieldFile, "/old.tif");
    // Only the log is reset here; the rest of the state carries over between the two refusals.
    Log() = ProcessorLog{};
    Log().failing_name = failing;
    Log().failing_code = 44;
    // Nine is the eight characters of "/new.tif" plus the terminator.
    EXPECT_EQ(44, SetText("ffc_flat_field_file_name", "/new.tif", 9));
    // This holds for the second name too, where the processor has already accepted the new path
    // and only the update is refused.
    EXPECT_STREQ("/old.tif", state_->FlatFieldFile);
  }
}

// ---------------------------------------------------------------------------
// The get side.

TEST_F(Kv3SetCorrections, GetReadsTheBadPixelProcessor) {
  struct ListCase {
    double processor_value;
    int32_t code;
    int32_t answer;
  };
  // Maps the processor's value to the list number: 0 is list 0, 4 is list 1, and 2 belongs to no
  // list and is an error.
  for (const ListCase& c : {ListCase{0, KV_OK, 0}, ListCase{4, KV_OK, 1},
                            ListCase{2, KV_WRONG_PARAM_VALUE, 0}}) {
    SCOPED_TRACE(c.processor_value);
    Fresh(1, true);
    // Written directly into the parameters, past the setter, so the slot is not called and the log
    // shows only what the get itself does.
    Processor(kBadPixels)->params.image_correction_value =
        static_cast<uint32_t>(c.processor_value);
    int32_t answer = -1;
    EXPECT_EQ(c.code, GetInt("bpc_list_selector", &answer));
    if (c.code == KV_OK) {
      EXPECT_EQ(c.answer, answer);
      EXPECT_EQ(static_cast<uint32_t>(c.answer), state_->BpcListSelector);
    }
    // The get first points the processor at selector 0 and then reads the value. The selector
    // change is logged even when the value turns out to be wrong.
    EXPECT_EQ(Calls{"bpc image_correction_selector=0"}, Log().calls);
  }

  Fresh(1, true);
  Processor(kBadPixels)->params.image_correction_value = 1;
  int32_t flag = -1;
  ASSERT_EQ(KV_OK, GetInt("bpc", &flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(1u, state_->BadPixelCorrection);
  // Reading uses the same selector 13 as the "bpc" set, not the 0 of the list selector.
  EXPECT_EQ(Calls{"bpc image_correction_selector=13"}, Log().calls);

  // The old chain answers the kept flag and asks no processor.
  Fresh(1, false);
  state_->BadPixelCorrection = 1;
  ASSERT_EQ(KV_OK, GetInt("bpc", &flag));
  EXPECT_EQ(1, flag);
  ASSERT_EQ(KV_OK, GetInt("bpc_list_selector", &flag));
  // The list number stays 0 although the correction flag is 1, so the two answers are independent
  // on the old chain.
  EXPECT_EQ(0, flag);
  EXPECT_TRUE(Log().calls.empty());
}

TEST_F(Kv3SetCorrections, GetImageCorrectionFollowsFamilyChainAndSelector) {
  int32_t selector = -1;
  float value = -1;
  Fresh(3, true);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, GetInt("image_correction_selector", &selector));
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, GetFloat("image_correction_value", &value));
  Fresh(1, false);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, GetInt("image_correction_selector", &selector));

  Fresh(6, true);
  state_->ImageCorrectionSelector = 7;
  ASSERT_EQ(KV_OK, GetInt("image_correction_selector", &selector));
  EXPECT_EQ(7, selector);
  state_->ImageCorrectionMode = 5;
  // With type 5 the selector can still be read back, but selector 7 has no value to read.
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, GetFloat("image_correction_value", &value));

  // Selector 65 answers decibels again; selector 5 image pixels again.
  state_->ImageCorrectionSelector = 65;
  // The set stores the factor, so the get reverses it: 20 * log10(10) = 20 decibels.
  RecordingFamily().double_extensions[1316] = 10.0;
  ASSERT_EQ(KV_OK, GetFloat("image_correction_value", &value));
  EXPECT_FLOAT_EQ(20.0f, value);
  state_->ImageCorrectionSelector = 5;
  // Type 0 sends the read to the processor again instead of the camera's extension.
  state_->ImageCorrectionMode = 0;
  Processor(kBadPixels)->params.image_correction_value = 27;
  ASSERT_EQ(KV_OK, GetFloat("image_correction_value", &value));
  // The reverse of the set: (27 - 7) / 2 = 10, with the origin and binning from the features
  // record.
  EXPECT_FLOAT_EQ(10.0f, value);
  // The conversion needs that record, so a failed features read must fail the get rather than
  // answer an unconverted sensor position.
  RecordingFamily().features_answer = 12;
  EXPECT_EQ(KV_INVALID_ARG, GetFloat("image_correction_value", &value));
}

}  // namespace
}  // namespace test_kv3_set_corrections_test
