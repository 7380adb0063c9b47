// Device units, user sets, versions, the output high-impedance rule, the
// timestamp reset source, the ToF readout mode, total and payload sizes,
// flat-field switching and the data-pipe value, each checked by the
// register writes it makes on the fake port and by what reads back.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/GenTlDigitalLinesModel.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "kvApi/kv3SupportedParams.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace modeltest {
namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Selector value under which unit registers are served by the host. The tests for camera units use
// other selector values, such as 1 to 4.
constexpr int32_t kHostUnit = 10;

// Base for most tests here. The model starts offline, so a test that expects register traffic has
// to call GoOnline first; without it, sets and gets are answered from the cached parameters.
class DeviceSettings : public ModelFixture {
 protected:
  // A failed get is reported under the parameter's name and does not end the test. The caller then
  // usually sees -1, so its own comparison fails as well.
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    return value;
  }
  // Passes the length without a terminating zero, so the model has to rely on the size and not on
  // finding the end of the string.
  int32_t SetText(const char* name, const std::string& text) {
    const uint32_t size = static_cast<uint32_t>(text.size());
    return KvParamModel_SetParam(model_.get(), &invalid_handle_, name, text.data(), &size,
                                 kvTypeString);
  }
  // The buffer starts zeroed and its full size goes in as the capacity. The text is overwritten on
  // failure too, so check the returned code before trusting the string.
  int32_t GetText(const char* name, std::string* text) {
    char buffer[256] = {};
    uint64_t size = sizeof(buffer);
    const int32_t result =
        KvParamModel_GetParam(model_.get(), &invalid_handle_, name, buffer, &size, kvTypeString);
    *text = buffer;
    return result;
  }
  // A text register of the width the model reads texts with.
  void SetTextRegister(uint32_t address, const std::string& text) {
    // The text has to fit into kKvParamTextSize bytes, as the copy below takes its full length. A
    // shorter one is padded with zeros, which also end the string.
    std::array<char, kKvParamTextSize> bytes{};
    std::memcpy(bytes.data(), text.data(), text.size());
    port_.Set(address, bytes);
  }
};

// ---- device units: camera units pass through the unit features ----

TEST_F(DeviceSettings, ACameraUnitIsSelectedInTheCameraAndItsRegistersPassThrough) {
  GoOnline();
  ASSERT_EQ(KV_OK, SetInt("device_unit_selector", 3));
  EXPECT_EQ((Writes{{FGenTL_FID_DeviceUnitSelector, 3}}), WriteSequence());
  EXPECT_EQ(3, model_->device_unit_selector.value);
  // The register is changed behind the model's back, so an answer of 7 can only have come from the
  // camera, since the cache still holds 3.
  port_.Set<int32_t>(FGenTL_FID_DeviceUnitSelector, 7);
  EXPECT_EQ(7, IntOf("device_unit_selector"));  // the camera's answer, not the cache

  // The register selector lives in the camera: written, read, never cached.
  port_.ClearWrites();
  // A marker in the cached value: it has to survive the write of 9, which shows that the selector
  // goes to the camera without being remembered.
  model_->device_unit_register_selector.value = 2;
  ASSERT_EQ(KV_OK, SetInt("device_unit_register_selector", 9));
  EXPECT_EQ((Writes{{FGenTL_FID_DeviceUnitRegisterSelector, 9}}), WriteSequence());
  EXPECT_EQ(2, model_->device_unit_register_selector.value);
  port_.Set<int32_t>(FGenTL_FID_DeviceUnitRegisterSelector, 11);
  port_.Set<int32_t>(FGenTL_FID_DeviceUnitRegisterSelector_Min, 1);
  port_.Set<int32_t>(FGenTL_FID_DeviceUnitRegisterSelector_Max, 63);
  // The increment is read 0xC bytes past the selector's own register; the minimum and maximum have
  // constants of their own.
  port_.Set<int32_t>(FGenTL_FID_DeviceUnitRegisterSelector + 0xC, 2);
  EXPECT_EQ(11, IntOf("device_unit_register_selector"));
  EXPECT_EQ(1, IntOf("device_unit_register_selector:min"));
  EXPECT_EQ(63, IntOf("device_unit_register_selector:max"));
  EXPECT_EQ(2, IntOf("device_unit_register_selector:inc"));

  // The register value is written, cached and read back from the camera.
  port_.ClearWrites();
  ASSERT_EQ(KV_OK, SetInt("device_unit_register_value", 0x1234));
  EXPECT_EQ((Writes{{FGenTL_FID_DeviceUnitRegister, 0x1234}}), WriteSequence());
  EXPECT_EQ(0x1234, model_->device_unit_register_value.value);
  // Again a value that differs from the cached 0x1234, so that the read is seen to prefer the
  // register.
  port_.Set<int32_t>(FGenTL_FID_DeviceUnitRegister, 0x55);
  EXPECT_EQ(0x55, IntOf("device_unit_register_value"));
}

// These queries turn whatever error the camera gives into KV_PARAM_NOT_SETTABLE, while a failed
// write of the register value keeps the camera's translated code. Callers can tell the two apart,
// so the two error paths must not be merged.
TEST_F(DeviceSettings, ACameraUnitsQueriesAnswer114WhenTheCameraFails) {
  GoOnline();
  // Put straight into the cache: this picks a camera unit without adding a write to the port's
  // record.
  model_->device_unit_selector.value = 2;
  // The settable flag picks the branch below: a settable row must refuse while the port fails and
  // accept afterwards, and the other rows must refuse a set in either case.
  const struct {
    const char* name;
    uint32_t address;
    bool settable;
  } features[] = {
      {"device_unit_register_type", FGenTL_FID_DeviceUnitRegisterType, true},
      {"device_unit_register_enum_value_index", FGenTL_FID_DeviceUnitRegisterEnumValueIndex, true},
      {"device_unit_register_enum_value_count", FGenTL_FID_DeviceUnitRegisterEnumValueCount, false},
      {"device_unit_register_enum_value", FGenTL_FID_DeviceUnitRegisterEnumValue, false},
      {"device_unit_register_selector", FGenTL_FID_DeviceUnitRegisterSelector, true},
  };
  for (const auto& feature : features) {
    SCOPED_TRACE(feature.name);
    port_.Set<int32_t>(feature.address, 42);
    EXPECT_EQ(42, IntOf(feature.name));
    // The injected failure covers reading and writing of this address, so the get and the set
    // below both run into it.
    port_.Fail(feature.address, GC_ERR_IO);
    int32_t value = 0;
    EXPECT_EQ(KV_PARAM_NOT_SETTABLE, GetInt(feature.name, &value));
    if (feature.settable) {
      EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt(feature.name, 5));
      // The failure goes first, then the record, so that the comparison sees just the one write
      // that is now accepted.
      port_.ClearFailures();
      port_.ClearWrites();
      EXPECT_EQ(KV_OK, SetInt(feature.name, 5));
      EXPECT_EQ((Writes{{feature.address, 5}}), WriteSequence());
    } else {
      // The count and the enumeration value are read-only.
      EXPECT_EQ(KV_READ_ONLY_PARAM, SetInt(feature.name, 5));
    }
    // The read-only branch leaves its failure in place; it is removed here so that no row affects
    // the next.
    port_.ClearFailures();
  }
  // A failed register value write is the camera's code, logged.
  port_.Fail(FGenTL_FID_DeviceUnitRegister, GC_ERR_IO);
  const std::string log = Logged([&] {
    EXPECT_EQ(KvCode(GC_ERR_IO), SetInt("device_unit_register_value", 1));
  });
  EXPECT_TRUE(Has(log, ModelLine("SetDeviceUnitRegister/Line:0"))) << log;
  // The cache follows a successful write only. After the refusal it still holds its starting value
  // 0 and not the requested 1.
  EXPECT_EQ(0, model_->device_unit_register_value.value);
}

// Reads go through a buffer of the caller and must return the register's text. Any camera error on
// these texts becomes KV_PARAM_NOT_SETTABLE, for the read as for the write.
TEST_F(DeviceSettings, UnitTextsUseTheCallersBufferAndFailWith114) {
  GoOnline();
  model_->device_unit_selector.value = 1;
  SetTextRegister(FGenTL_FID_DeviceUnitRegisterSelectorName, "Gain");
  SetTextRegister(FGenTL_FID_DeviceUnitRegisterSelectorDescription, "analog gain");
  std::string text;
  ASSERT_EQ(KV_OK, GetText("device_unit_register_selector_name", &text));
  EXPECT_EQ("Gain", text);
  ASSERT_EQ(KV_OK, GetText("device_unit_register_selector_desc", &text));
  EXPECT_EQ("analog gain", text);

  ASSERT_EQ(KV_OK, SetText("device_unit_register_selector_name", "Offset"));
  ASSERT_EQ(1u, port_.writes().size());
  EXPECT_EQ(FGenTL_FID_DeviceUnitRegisterSelectorName, port_.writes()[0].first);
  // Compared byte by byte because the text goes out in its own length: "Offset" makes a write of
  // six bytes, with neither a terminator nor padding to the register width.
  EXPECT_EQ(std::vector<uint8_t>({'O', 'f', 'f', 's', 'e', 't'}), port_.writes()[0].second);

  port_.Fail(FGenTL_FID_DeviceUnitRegisterSelectorName, GC_ERR_IO);
  port_.Fail(FGenTL_FID_DeviceUnitRegisterSelectorDescription, GC_ERR_IO);
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, GetText("device_unit_register_selector_name", &text));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, GetText("device_unit_register_selector_desc", &text));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetText("device_unit_register_selector_name", "x"));
}

// Offline, the values come from three places: the unit selector and the register value from the
// cache, while the register selector, which is never cached, answers 0 although 9 was set a moment
// before.
TEST_F(DeviceSettings, OfflineACameraUnitTouchesNothing) {
  model_->device_unit_selector.value = 2;
  model_->device_unit_register_value.value = 77;
  model_->device_unit_register_type.value = 3;
  EXPECT_EQ(KV_OK, SetInt("device_unit_selector", 4));
  EXPECT_EQ(KV_OK, SetInt("device_unit_register_selector", 9));
  EXPECT_EQ(0, IntOf("device_unit_register_selector"));
  EXPECT_EQ(77, IntOf("device_unit_register_value"));
  EXPECT_EQ(3, IntOf("device_unit_register_type"));
  EXPECT_EQ(KV_OK, SetText("device_unit_register_selector_name", "x"));
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_FALSE(ReadFrom(FGenTL_FID_DeviceUnitRegister));
  EXPECT_EQ(4, model_->device_unit_selector.value);
}

// The test is online on purpose: a host unit request that slipped through to the camera would show
// up in the port's writes, which must still be empty at the end.
TEST_F(DeviceSettings, TheHostUnitNeverReachesTheCamera) {
  GoOnline();
  ASSERT_EQ(KV_OK, SetInt("device_unit_selector", kHostUnit));
  EXPECT_EQ(kHostUnit, IntOf("device_unit_selector"));
  ASSERT_EQ(KV_OK, SetInt("device_unit_register_selector", 1));
  EXPECT_EQ(1, IntOf("device_unit_register_selector"));
  // Three nonzero statistics, so that their reset can be seen. With host register 1 selected, a
  // write clears all of them; the written 123 is not stored in any of the three.
  model_->last_processing_time_us = 5;
  model_->processing_time_sum_us = 50;
  model_->processed_image_count = 10;
  ASSERT_EQ(KV_OK, SetInt("device_unit_register_value", 123));
  EXPECT_EQ(0u, model_->processed_image_count);
  EXPECT_EQ(0u, model_->processing_time_sum_us);
  EXPECT_EQ(0u, model_->last_processing_time_us);
  // Without a device there is no image worker to switch.
  ASSERT_EQ(KV_OK, SetInt("device_unit_register_selector", 0));
  // Register 0 needs a device behind the model and this fixture has none, so the set is refused,
  // whereas the read still succeeds and gives 0.
  EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("device_unit_register_value", 1));
  EXPECT_EQ(0, IntOf("device_unit_register_value"));
  EXPECT_TRUE(port_.writes().empty());
}

// ---- user sets ----

class UserSets : public DeviceSettings {
 protected:
  // The copy stage gives a load a processor to hand the new input format to. The gain maximum of 8
  // is a starting value that differs from the 24 the camera reports later.
  void SetUp() override {
    stage_ = AddProcessor(KVP_PROC_TYPE_Copy);
    ASSERT_NE(nullptr, stage_);
    model_->gain.maximum = 8.0f;
  }
  ImageProcessor* stage_ = nullptr;
};

// A load can change any setting in the camera, so the model has to read back what it depends on.
// Here kMono12p gives depth 12 with packing 1, and the gain maximum of 24 replaces 8 in the gain
// and becomes both value and maximum of ag_max_limit.
TEST_F(UserSets, ALoadTakesTheCamerasFormatAndGainLimitBack) {
  GoOnline();
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono12p);
  port_.Set<float>(FGenTL_FID_Gain_Max, 24.0f);
  ASSERT_EQ(KV_OK, SetInt("user_set_load", 1));
  const Writes writes = WriteSequence();
  ASSERT_FALSE(writes.empty());
  // Only the first write is pinned. The load has to precede the reads of format and gain, or the
  // model would take over the settings from before the load.
  EXPECT_EQ(std::make_pair(FGenTL_FID_UserSetLoad, 1u), writes.front());
  EXPECT_EQ(kMono12p, model_->transport_pixel_format.value);
  EXPECT_EQ(12, model_->output_bit_depth.value);
  EXPECT_EQ(1, model_->output_bit_packing.value);
  // Stage parameters are exchanged as doubles. A 32-bit format code fits into a double exactly, so
  // comparing for equality is sound.
  double input = 0.0;
  ASSERT_EQ(KVPR_OK, stage_->GetParamDouble("ProcessInputImageFormat", &input));
  EXPECT_EQ(static_cast<double>(kMono12p), input);
  EXPECT_EQ(24.0f, model_->gain.maximum);
  EXPECT_EQ(24.0f, model_->ag_max_limit.value);
  EXPECT_EQ(24.0f, model_->ag_max_limit.maximum);
  EXPECT_EQ(1, model_->user_set_load.value);
}

// With no camera to ask, the cached format is taken as the truth: kMono16 gives depth 16, and the
// cached gain maximum of 8 is copied to ag_max_limit without a read of the gain register.
TEST_F(UserSets, ALoadOfflineUsesTheCachedFormatAndGainMaximum) {
  model_->transport_pixel_format.value = kMono16;
  ASSERT_EQ(KV_OK, SetInt("user_set_load", 1));
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_FALSE(ReadFrom(FGenTL_FID_Gain_Max));
  EXPECT_EQ(16, model_->output_bit_depth.value);
  EXPECT_EQ(8.0f, model_->ag_max_limit.value);
  EXPECT_EQ(8.0f, model_->ag_max_limit.maximum);
}

// The two reads after a load weigh differently. Losing the gain maximum is logged and the old
// limit of 8 stays in use; losing the pixel format ends the load with the camera's code, as the
// depth and the stages would otherwise be set up for an unknown format.
TEST_F(UserSets, ALoadStopsAtAFailedStepButNotAtTheGainMaximum) {
  GoOnline();
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono12p);
  port_.Fail(FGenTL_FID_Gain_Max, GC_ERR_IO);
  std::string log = Logged([&] { EXPECT_EQ(KV_OK, SetInt("user_set_load", 1)); });
  EXPECT_TRUE(Has(log, ModelLine("SetUserSetLoad_Handler/Line:0"))) << log;
  EXPECT_EQ(8.0f, model_->gain.maximum);
  EXPECT_EQ(8.0f, model_->ag_max_limit.value);

  // The load above succeeded and left 1 in the cache. It is cleared so that the refusals below can
  // be seen to leave 0.
  model_->user_set_load.value = 0;
  port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
  log = Logged([&] { EXPECT_EQ(KvCode(GC_ERR_IO), SetInt("user_set_load", 1)); });
  EXPECT_TRUE(Has(log, ModelLine("SetUserSetLoad_Handler/Line:0"))) << log;
  EXPECT_EQ(0, model_->user_set_load.value);

  // With the failures gone, the running acquisition is the only reason left for a refusal.
  port_.ClearFailures();
  model_->acquisition_running = 1;
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, SetInt("user_set_load", 1));
  EXPECT_EQ(0, model_->user_set_load.value);
}

TEST_F(UserSets, DefaultAndSelectorAskTheCameraWhileOnline) {
  GoOnline();
  ASSERT_EQ(KV_OK, SetInt("user_set_default", 15));
  EXPECT_EQ((Writes{{FGenTL_FID_UserSetDefault, 15}}), WriteSequence());
  EXPECT_EQ(15, model_->user_set_default.value);
  port_.Set<int32_t>(FGenTL_FID_UserSetDefault, 17);
  EXPECT_EQ(17, IntOf("user_set_default"));
  port_.Fail(FGenTL_FID_UserSetDefault, GC_ERR_IO);
  EXPECT_EQ(KvCode(GC_ERR_IO), SetInt("user_set_default", 16));
  // Still 15: neither the 17 read from the camera nor the refused 16 got into the cache. Only a
  // successful set changes it.
  EXPECT_EQ(15, model_->user_set_default.value);

  // The settable checks: the camera's answer at the settable register.
  for (const auto& [name, address] :
       {std::pair<const char*, uint32_t>{"user_set_selector:settable",
                                         FGenTL_FID_UserSetSelector_Settable},
        std::pair<const char*, uint32_t>{"user_set_default:settable",
                                         FGenTL_FID_UserSetDefault_Settable}}) {
    SCOPED_TRACE(name);
    // Asking whether a value is settable is itself a write: the candidate goes to the settable
    // register and the return code is the answer. This port accepts 14 alone, so 20 has to come
    // back as KV_PARAM_NOT_SETTABLE, and both candidates appear among the writes.
    port_.AnswerWrites(address, [](uint32_t value) {
      return value == 14 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    port_.ClearWrites();
    EXPECT_EQ(KV_OK, SetInt(name, 14));
    EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt(name, 20));
    EXPECT_EQ((std::vector<uint32_t>{14, 20}), WritesTo(address));
  }
}

// Offline there is nobody to ask, so the settable checks accept even 99 and no candidate is
// written.
TEST_F(UserSets, OfflineTheDefaultIsTheCacheAndEverySetIsSettable) {
  model_->user_set_default.value = 13;
  EXPECT_EQ(13, IntOf("user_set_default"));
  EXPECT_EQ(KV_OK, SetInt("user_set_default", 14));
  EXPECT_EQ(14, model_->user_set_default.value);
  EXPECT_EQ(KV_OK, SetInt("user_set_selector:settable", 99));
  EXPECT_EQ(KV_OK, SetInt("user_set_default:settable", 99));
  EXPECT_TRUE(port_.writes().empty());
}

// ---- versions ----

TEST_F(DeviceSettings, VersionSelectorCopiesTheSelectedText) {
  KvApiToGentlParamModel& m = *model_;
  // The order is the contract: the position in this array is the selector value, from 0 for
  // api_version_text to 8 for factory_set_version_text.
  char* const texts[] = {m.api_version_text,   m.drv_version_text,    m.version_mcu1_text,
                         m.version_mcu2_text,  m.version_mcu3_text,   m.version_fpga1_text,
                         m.version_xmlman_text, m.hw_revision_text,   m.factory_set_version_text};
  for (int32_t index = 0; index < 9; ++index) {
    // Each source gets a text of its own, so a selector mapped to the wrong field shows at once.
    KvModelSetText(texts[index], ("version " + std::to_string(index)).c_str());
  }
  // The selector starts at 0, so counting down from 8 makes every set, the first one included, a
  // real change.
  for (int32_t index = 8; index >= 0; --index) {
    ASSERT_EQ(KV_OK, SetInt("version_selector", index)) << index;
    EXPECT_STREQ(("version " + std::to_string(index)).c_str(), m.version_text);
    EXPECT_EQ(index, m.version_selector.value);
    std::string text;
    ASSERT_EQ(KV_OK, GetText("version", &text));
    EXPECT_EQ("version " + std::to_string(index), text);
  }
}

// Two checks guard the copy: the general range check, and a second one in the handler for values
// that a wider range lets through. Both refuse with KV_INVALID_ARG but log different messages,
// which tells them apart here.
TEST_F(DeviceSettings, VersionSelectorRefusesValuesOutsideTheTexts) {
  // A marker that shows neither refusal overwrites the text selected before.
  KvModelSetText(model_->version_text, "kept");
  std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("version_selector", 9)); });
  EXPECT_TRUE(Has(log, Msg("kvSetParam Error: parameter version_selector value 9 is out of "
                           "range (0:8)\n")))
      << log;
  // A cached range that lets 9 through still has no text for it.
  model_->version_selector.maximum = 9;
  log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("version_selector", 9)); });
  EXPECT_TRUE(Has(log, Msg("kvSetParam Error: parameter version_selector value 9 invalid\n")))
      << log;
  EXPECT_STREQ("kept", model_->version_text);
  EXPECT_EQ(0, model_->version_selector.value);
}

// ---- gpo_mode:settable ----

constexpr uint32_t kLinesModel = 9100;
// The last column lists the modes the table permits for this model, 0 and 12. A mode without a
// row, such as 5, is refused.
const Kv3SupportedParamRow kGpoModeRows[] = {
    {kLinesModel, "gpo_mode", 3, 0},
    {kLinesModel, "gpo_mode", 3, 12},
};
const Kv3SupportedParamTable kGpoModeTable = {kGpoModeRows, std::size(kGpoModeRows)};

TEST_F(DeviceSettings, HighImpedanceIsRefusedWhereOutputAndInputAreDifferentLines) {
  // The table is shared by the whole process, so the previous one is kept and put back at the end.
  // The checks in between are EXPECTs, as an ASSERT would leave the test early and skip the
  // restore.
  const Kv3SupportedParamTable* previous = kv3API_SetSupportedParamTable(&kGpoModeTable);
  model_->device_model_id.value = kLinesModel;
  GenTlDigitalLinesModel& lines = model_->digital_lines;
  lines.AddLine(kGenTlLineInput, 1, 2);
  lines.AddLine(kGenTlLineOutput, 1, 4);   // output 1 and input 1 differ
  lines.AddLine(kGenTlLineOutput, 2, 5);   // output 2 has no input 2
  lines.AddLine(kGenTlLineInputOutput, 3, 6);  // one bidirectional line
  const struct {
    int32_t selector;
    int32_t mode;
    int32_t expected;
  } cases[] = {
      {1, 12, KV_PARAM_NOT_SETTABLE},  // the rule
      {1, 0, KV_OK},                   // other modes: the table
      {2, 12, KV_OK},                  // a mapping missing: the table
      {3, 12, KV_OK},                  // the same line: the table
      {3, 5, KV_PARAM_NOT_SETTABLE},   // the table refuses
      {0, 12, KV_OK},                  // no output at all: the table
  };
  for (const auto& c : cases) {
    // Set in the cache and not through the parameter, so that the check for an empty write record
    // below speaks for the settable queries alone.
    model_->gpo_selector.value = c.selector;
    EXPECT_EQ(c.expected, SetInt("gpo_mode:settable", c.mode))
        << "selector " << c.selector << " mode " << c.mode;
  }
  EXPECT_TRUE(port_.writes().empty());
  kv3API_SetSupportedParamTable(previous);
}

// ---- timestamp reset source ----

class TimestampReset : public DeviceSettings {
 protected:
  TimestampReset() {
    GenTlDigitalLinesModel& lines = model_->digital_lines;
    lines.AddLine(kGenTlLineInput, 1, 2);
    lines.AddLine(kGenTlLineInput, 2, 3);
    lines.AddLine(kGenTlLineInput, 3, 4);
    lines.AddLine(kGenTlLineInput, 4, 5);
    lines.AddLine(kGenTlLineInput, 5, 19);  // beyond the last line a source can name
    lines.AddLine(kGenTlLineInput, 6, 7);
    lines.AddLine(kGenTlLineInput, 7, 8);
    lines.AddLine(kGenTlLineInput, 11, 12);
    GoOnline();
  }
};

TEST_F(TimestampReset, EachSourceWritesItsInvertThenItsSource) {
  const struct {
    int32_t value;
    uint32_t source;
    uint32_t invert;
  } cases[] = {
      {0, 0, 0},   {1, 30, 0},  {4, 33, 0},  {6, 31, 1},  {8, 33, 1},  {17, 17, 0},
      {18, 17, 1}, {19, 19, 0}, {20, 20, 0}, {21, 20, 1}, {22, 22, 0}, {23, 22, 1},
      {25, 35, 0}, {27, 35, 1}, {28, 36, 0}, {32, 40, 0}, {33, 36, 1}, {37, 40, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt("ts_rst_source", c.value));
    // The comparison includes the order, so exchanging the two writes fails the test even when
    // both values are right.
    EXPECT_EQ((Writes{{FGenTL_FID_TimestampResetSourceInvert, c.invert},
                      {FGenTL_FID_TimestampResetSource, c.source}}),
              WriteSequence());
    EXPECT_EQ(c.value, model_->ts_rst_source.value);
    EXPECT_EQ(c.value, IntOf("ts_rst_source"));
  }
}

TEST_F(TimestampReset, OutputSourcesAndLinesBeyondTheLastAnswerTheGenTlCode) {
  // A valid earlier source, so that a refusal which still touched the cache would be noticed.
  model_->ts_rst_source.value = 17;
  for (int32_t value = 9; value <= 16; ++value) {
    SCOPED_TRACE(value);
    int32_t result = 0;
    const std::string log = Logged([&] { result = SetInt("ts_rst_source", value); });
    // This handler returns the GenTL constant itself here, not the translated code that other
    // failures give through KvCode.
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, result);
    EXPECT_TRUE(Has(log, Msg("SetTimestampResetSource_Handler Error: Invalid source selected (" +
                             std::to_string(value) + ")\n")))
        << log;
  }
  // GPI 5 sits on line 19.
  int32_t result = 0;
  const std::string log = Logged([&] { result = SetInt("ts_rst_source", 24); });
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, result);
  EXPECT_TRUE(
      Has(log, Msg("SetTimestampResetSource_Handler Error: Invalid GPI source selected (19)\n")))
      << log;
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_EQ(17, model_->ts_rst_source.value);
}

TEST_F(TimestampReset, EveryValueNeedsItsInputLine) {
  // Clearing by memset relies on the line model being plain data. Input 2 alone is added
  // afterwards, so the lookup of input 1 has to fail.
  std::memset(&model_->digital_lines, 0, sizeof(model_->digital_lines));
  model_->digital_lines.AddLine(kGenTlLineInput, 2, 3);
  // Values that name no input still look up input 1.
  for (int32_t value : {0, 17, 19, 1}) {
    SCOPED_TRACE(value);
    int32_t result = 0;
    const std::string log = Logged([&] { result = SetInt("ts_rst_source", value); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_TRUE(Has(log, Msg("SetTimestampResetSource_Handler Error: Invalid gpi_selector id (1) "
                             "TimeStampResetSource (" +
                             std::to_string(value) + ") \n")))
        << log;
  }
  EXPECT_EQ(KV_OK, SetInt("ts_rst_source", 2));  // input 2 exists
  EXPECT_EQ((Writes{{FGenTL_FID_TimestampResetSourceInvert, 0},
                    {FGenTL_FID_TimestampResetSource, 31}}),
            WriteSequence());
}

TEST_F(TimestampReset, ValuesOutsideTheCachedRangeAreRefused) {
  // The values just below and just above the accepted range of 0 to 37.
  for (int32_t value : {-1, 38}) {
    int32_t result = 0;
    const std::string log = Logged([&] { result = SetInt("ts_rst_source", value); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_TRUE(Has(log, Msg("kvSetParam Error: parameter ts_rst_source value " +
                             std::to_string(value) + " is out of range (0:37)\n")))
        << log;
  }
  // Only the source register fails. The invert write before it has already gone out by then, yet
  // the cached source stays 0.
  port_.Fail(FGenTL_FID_TimestampResetSource, GC_ERR_IO);
  EXPECT_EQ(KvCode(GC_ERR_IO), SetInt("ts_rst_source", 17));
  EXPECT_EQ(0, model_->ts_rst_source.value);
}

// ---- total and payload sizes ----

TEST_F(DeviceSettings, TotalsFallBackToTheSizeAndAreDividedByTheHostFactor) {
  GoOnline();
  port_.Set<int32_t>(FGenTL_FID_WidthTotal, 1280);
  port_.Set<int32_t>(FGenTL_FID_HeightTotal, 960);
  EXPECT_EQ(1280, IntOf("width_total"));
  EXPECT_EQ(960, IntOf("height_total"));

  ImageProcessor* resizer = AddProcessor(KVP_PROC_TYPE_Resizer);
  ASSERT_NE(nullptr, resizer);
  // The host divides by binning times decimation: 2 * 2 = 4 across and 1 * 3 = 3 down. So 1280 / 4
  // and 960 / 3 both come to 320.
  resizer->params.BinningHorizontal = 2;
  resizer->params.DecimationHorizontal = 2;
  resizer->params.BinningVertical = 1;
  resizer->params.DecimationVertical = 3;
  EXPECT_EQ(320, IntOf("width_total"));
  EXPECT_EQ(320, IntOf("height_total"));

  // A camera without total registers is no error: the plain size takes their place and is divided
  // the same way, 1000 / 4 = 250 and 600 / 3 = 200.
  port_.Fail(FGenTL_FID_WidthTotal, GC_ERR_NOT_IMPLEMENTED);
  port_.Fail(FGenTL_FID_HeightTotal, GC_ERR_NOT_IMPLEMENTED);
  port_.Set<int32_t>(FGenTL_FID_Width, 1000);
  port_.Set<int32_t>(FGenTL_FID_Height, 600);
  EXPECT_EQ(250, IntOf("width_total"));
  EXPECT_EQ(200, IntOf("height_total"));

  // The total is still not implemented, so the query has fallen back to the width when this
  // failure hits. With no further fallback, the code is returned and logged.
  port_.Fail(FGenTL_FID_Width, GC_ERR_IO);
  int32_t value = 0;
  const std::string log = Logged([&] { EXPECT_EQ(KvCode(GC_ERR_IO), GetInt("width_total", &value)); });
  EXPECT_TRUE(Has(log, ModelLine("GetWidthTotal/Line:0"))) << log;
  EXPECT_EQ(KV_READ_ONLY_PARAM, SetInt("width_total", 1));
  EXPECT_EQ(KV_READ_ONLY_PARAM, SetInt("height_total", 1));
}

TEST_F(DeviceSettings, OfflineTotalsAreTheCacheDividedByTheHostFactor) {
  // Value 800, maximum 4000, increment 8. Only the value is divided by the host factor, 800 / 2 =
  // 400; the maximum and the increment come back as stored.
  model_->width_total = {800, 0, 4000, 8};
  ImageProcessor* resizer = AddProcessor(KVP_PROC_TYPE_Resizer);
  ASSERT_NE(nullptr, resizer);
  resizer->params.BinningHorizontal = 2;
  resizer->params.DecimationHorizontal = 1;
  EXPECT_EQ(400, IntOf("width_total"));
  EXPECT_EQ(4000, IntOf("width_total:max"));
  EXPECT_EQ(8, IntOf("width_total:inc"));
  EXPECT_FALSE(ReadFrom(FGenTL_FID_WidthTotal));
}

class PayloadSize : public DeviceSettings {
 protected:
  PayloadSize() { GoOnline(); }
  // Sets the three registers the payload is derived from: the total width and height for the
  // computed lines, and the camera's own payload size for the comparison with them.
  void Camera(int32_t width, int32_t height, uint32_t transport) {
    port_.Set<int32_t>(FGenTL_FID_WidthTotal, width);
    port_.Set<int32_t>(FGenTL_FID_HeightTotal, height);
    port_.Set<uint32_t>(FGenTL_FID_PayloadSize, transport);
  }
  // Puts the format straight into the cache, which skips the set path with its checks, so formats
  // such as 19 and -1 can be tried too.
  int32_t Payload(int32_t format) {
    model_->imgdataformat.value = format;
    return IntOf("imgpayloadsize");
  }
};

// Lines are rounded up to a multiple of 64: 1000 becomes 1024, and ten lines make 10240. If an
// 8-bit transport line is longer, it is used instead: 12800 / 10 = 1280, and (1280 + 64) / 64 * 64
// = 1344, so the payload is 13440. This second rounding adds a full 64 bytes even to a line that
// is already aligned.
TEST_F(PayloadSize, EightBitImagesKeepTheTransportsLongerLines) {
  const struct {
    int32_t format;
    int32_t width, height;
    uint32_t transport;
    int32_t expected;
  } cases[] = {
      {KV_MONO8, 1000, 10, 0, 10240},
      {KV_MONO8, 1000, 10, 12800, 13440},
      {KV_RAW8, 1000, 10, 12800, 13440},
      {KV_MONO8, 1000, 10, 10240, 10240},   // not longer: the aligned lines
      {KV_MONO16, 1000, 10, 30000, 20480},  // only the 8-bit formats
      {KV_MONO8, 64, 4, 100, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.transport);
    Camera(c.width, c.height, c.transport);
    EXPECT_EQ(c.expected, Payload(c.format));
    EXPECT_EQ(static_cast<uint32_t>(c.expected), model_->imgpayloadsize.value);
  }
}

// The image is 64 by 2, already aligned, so the size is 128 times the bytes per pixel. Format
// codes that are not known, 19 and -1, count one byte per pixel but do not take over the
// transport's line length.
TEST_F(PayloadSize, EachFormatCountsItsBytesPerPixel) {
  Camera(64, 2, 999);
  const std::pair<int32_t, int32_t> bytes[] = {
      {KV_MONO8, 1},   {KV_MONO16, 2},  {KV_RGB24, 3},        {KV_RGB32, 4},
      {KV_RGB_PLANAR, 3}, {KV_RAW8, 1}, {KV_RAW16, 2},        {KV_RGB48, 6},
      {KV_RGB64, 8},   {KV_RGB16_PLANAR, 6}, {KV_RAW8X2, 2},  {KV_RAW8X4, 4},
      {KV_RAW16X2, 4}, {KV_RAW16X4, 8}, {KV_RAW32, 4},        {KV_RAW32FLOAT, 4},
      {KV_RAW8X3, 3},  {KV_RAW16X3, 6}, {19, 1},              {-1, 1},
  };
  for (const auto& [format, per_pixel] : bytes) {
    // The 8-bit formats take the transport's 999 bytes into their lines.
    const int32_t expected =
        format == KV_MONO8 || format == KV_RAW8 ? ((999 / 2 + 64) / 64 * 64) * 2 : 128 * per_pixel;
    EXPECT_EQ(expected, Payload(format)) << format;
  }
  // Raw transport data has no lines to align, so the camera's size is passed on unchanged.
  EXPECT_EQ(999, Payload(KV_FRM_TRANSPORT_DATA));
}

// The transport's line length is its payload divided by the height, so a height of 0 must be
// caught before that division. Raw transport data does not use the height and keeps its size.
TEST_F(PayloadSize, NoLinesGiveNoPayloadInsteadOfADivisionByZero) {
  Camera(1000, 0, 12800);
  EXPECT_EQ(0, Payload(KV_MONO8));
  EXPECT_EQ(0, Payload(KV_RAW8));
  EXPECT_EQ(0, Payload(KV_RGB24));
  EXPECT_EQ(12800, Payload(KV_FRM_TRANSPORT_DATA));
}

TEST_F(PayloadSize, AFailedReadIsReturned) {
  Camera(64, 2, 128);
  // A marker: a successful query stores its result here, so the 5 has to survive the failed one.
  model_->imgpayloadsize.value = 5;
  port_.Fail(FGenTL_FID_PayloadSize, GC_ERR_IO);
  int32_t value = 0;
  const std::string log = Logged([&] { EXPECT_EQ(KvCode(GC_ERR_IO), GetInt("imgpayloadsize", &value)); });
  EXPECT_TRUE(Has(log, ModelLine("GetImagePayloadSize/Line:0"))) << log;
  EXPECT_EQ(5u, model_->imgpayloadsize.value);
}

// ---- flat-field correction ----

TEST_F(DeviceSettings, FlatFieldNeedsItsStageAndBothReferenceImages) {
  std::string log = Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("ffc", 1)); });
  EXPECT_TRUE(Has(log, Msg("KvApiToGentlParamModel::- Error: Couldn't get processor\n"))) << log;

  ImageProcessor* stage = AddProcessor(KVP_PROC_TYPE_FlatFieldCorrection);
  ASSERT_NE(nullptr, stage);
  // Switching off needs the stage but neither of the reference images.
  ASSERT_EQ(KV_OK, SetInt("ffc", 0));
  EXPECT_EQ(0, stage->execution_enabled);
  log = Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("ffc", 1)); });
  EXPECT_TRUE(Has(log, Msg("KvApiToGentlParamModel::- Error: FlatFieldPath is not setted\n")))
      << log;
  ASSERT_EQ(KVPR_OK, stage->SetParamPointer("FlatFieldPath", "flat.tif"));
  log = Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("ffc", 1)); });
  EXPECT_TRUE(Has(log, Msg("KvApiToGentlParamModel::- Error: DarkFieldPath is not setted\n")))
      << log;
  // Nothing changed by the refusals.
  EXPECT_EQ(0, stage->execution_enabled);
  EXPECT_EQ(0, model_->ffc.value);
  EXPECT_EQ(0, IntOf("ffc"));

  ASSERT_EQ(KVPR_OK, stage->SetParamPointer("DarkFieldPath", "dark.tif"));
  ASSERT_EQ(KV_OK, SetInt("ffc", 1));
  EXPECT_EQ(1, stage->execution_enabled);
  EXPECT_EQ(1, IntOf("ffc"));
  EXPECT_EQ(1, IntOf("ffc:max"));
  ASSERT_EQ(KV_OK, SetInt("ffc", 0));
  EXPECT_EQ(0, stage->execution_enabled);

  log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("ffc", 2)); });
  EXPECT_TRUE(Has(log, Msg("kvSetParam Error: parameter ffc value 2 is out of range (0:1)\n")))
      << log;
}

// ---- data-pipe parameter ----

TEST_F(DeviceSettings, ADataPipeValueThatChangesTheFormatUpdatesTheFormatParameters) {
  GoOnline();
  model_->gain.maximum = 4.0f;
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  port_.Set<float>(FGenTL_FID_Gain_Max, 16.0f);
  model_->output_bit_depth.value = 8;
  ASSERT_EQ(KV_OK, SetFloat("dp_param_value", 2.5f));
  // The record holds 32-bit words, so the float is compared through its bit pattern.
  EXPECT_EQ((Writes{{FGenTL_FID_DPParamValue, Bits(2.5f)}}), WriteSequence());
  EXPECT_EQ(8, model_->output_bit_depth.value);
  // The gain limit is taken over even though the depth stays 8, so the refresh does not wait for a
  // new format.
  EXPECT_EQ(16.0f, model_->ag_max_limit.value);
  EXPECT_EQ(2.5f, model_->dp_param_value.value);

  // Makes the port act like a camera whose format changes as a side effect: the write of 3.0 also
  // puts kMono12p into the format register, and the depth has to follow from 8 to 12.
  port_.AlsoSetOnWrite<uint32_t>(FGenTL_FID_DPParamValue, FGenTL_FID_PixelFormat, kMono12p);
  port_.Set<float>(FGenTL_FID_Gain_Max, 12.0f);
  ASSERT_EQ(KV_OK, SetFloat("dp_param_value", 3.0f));
  EXPECT_EQ(12, model_->output_bit_depth.value);
  EXPECT_EQ(12.0f, model_->gain.maximum);
  EXPECT_EQ(12.0f, model_->ag_max_limit.maximum);
  EXPECT_EQ(KV_OK, SetFloat("dp_param_value:settable", 1.0f));

  port_.Fail(FGenTL_FID_DPParamValue, GC_ERR_IO);
  EXPECT_EQ(KvCode(GC_ERR_IO), SetFloat("dp_param_value", 4.0f));
  // The refused 4.0 is not cached; the last accepted value stays.
  EXPECT_EQ(3.0f, model_->dp_param_value.value);
}

// The refresh after the write is left out as well, as the unread format register shows.
TEST_F(DeviceSettings, OfflineADataPipeValueIsOnlyCached) {
  ASSERT_EQ(KV_OK, SetFloat("dp_param_value", 7.0f));
  EXPECT_EQ(7.0f, model_->dp_param_value.value);
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_FALSE(ReadFrom(FGenTL_FID_PixelFormat));
}

// ---- ToF readout mode (a device, so that the chain can be rebuilt) ----

constexpr uint32_t kTofModel = 9200;
// Only kTofModel has rows here. A test that moves the model id up by one therefore gets a camera
// that does not support the format.
const Kv3SupportedParamRow kTofRows[] = {
    {kTofModel, "imgdataformat", 0, 0},
    {kTofModel, "image_data_bit_depth", 0, 0},
};
const Kv3SupportedParamTable kTofTable = {kTofRows, std::size(kTofRows)};

// Uses a full top context in place of the bare model, because changing the image format rebuilds
// the processing chain, and that needs the device around the model. Trace level and parameter
// table are global, so both are saved on entry and restored on exit.
class TofReadout : public ::testing::Test {
 protected:
  TofReadout() {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    previous_table_ = kv3API_SetSupportedParamTable(&kTofTable);
    top_ = kvFAPI_AllocateTopContext();
    // The link from the model back to its context, through which the device can be reached.
    model().top_context = top_;
    model().device_model_id.value = kTofModel;
    model().width.value = 64;
    model().height.value = 16;
    model().output_bit_depth = {16, 8, 16, 2};
    // A 16-bit sensor whose camera takes Mono16 only.
    model().sensor_bit_depth = {16, 8, 16, 2};
    port_.Set<uint32_t>(FGenTL_FID_SensorWidth, 64);
    port_.Set<uint32_t>(FGenTL_FID_SensorHeight, 16);
    // The camera agrees to kMono16 and to nothing else, so any successful format switch has to end
    // with that transport format.
    port_.AnswerWrites(FGenTL_FID_PixelFormat_Settable, [](uint32_t format) {
      return format == kMono16 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
  }
  // The context is freed before the globals are restored, while the table is still installed.
  // Members are destroyed after this body, so port_ still exists when the context goes.
  ~TofReadout() override {
    kvFAPI_FreeTopContext(top_);
    kv3API_SetSupportedParamTable(previous_table_);
    TraceLevel = saved_level_;
  }
  // The model lives inside the context, so the reference must not outlive top_.
  KvApiToGentlParamModel& model() { return top_->device.model; }
  int32_t SetInt(const char* name, int32_t value) {
    const uint32_t size = sizeof(value);
    return KvParamModel_SetParam(&model(), nullptr, name, &value, &size, kvTypeInteger);
  }
  // Returns the values in the order they were written. Writes of another width are skipped, as
  // they could not be read as one 32-bit value.
  std::vector<uint32_t> WritesTo(uint32_t address) const {
    std::vector<uint32_t> values;
    for (const auto& [where, bytes] : port_.writes()) {
      if (where != address || bytes.size() != sizeof(uint32_t)) continue;
      uint32_t value = 0;
      std::memcpy(&value, bytes.data(), sizeof(value));
      values.push_back(value);
    }
    return values;
  }

  FakeFeaturePort port_;
  kvFAPI_TopContext* top_ = nullptr;
  const Kv3SupportedParamTable* previous_table_ = nullptr;
  uint8_t saved_level_ = 2;
};

TEST_F(TofReadout, AMinusBSwitchesAColourFormatToRaw16First) {
  model().imgdataformat.value = KV_RGB24;
  // The result is carried out of the lambda, because an ASSERT inside it would leave only the
  // lambda and not the test.
  int32_t result = -1;
  const std::string log = kvtest::LoggedAt(0, [&] { result = SetInt("tof_readout_mode", 2); });
  ASSERT_EQ(KV_OK, result) << log;
  EXPECT_TRUE(Has(log, Msg("KvApiToGentlParamModel::SetTofReadoutMode_Handler: Image format 2 is "
                           "not supported with ToF A minus B, changing format to KV_RAW16.\n")))
      << log;
  EXPECT_EQ(KV_RAW16, model().imgdataformat.value);
  // KV_RAW16 requires 16 bits from the camera, so the switch moves the transport format along with
  // the image format.
  EXPECT_EQ(kMono16, model().transport_pixel_format.value);
  EXPECT_EQ(2, model().tof_readout_mode.value);
  // Offline the camera's mode is not written.
  EXPECT_TRUE(WritesTo(FGenTL_FID_TofReadoutMode).empty());
}

TEST_F(TofReadout, OnlineTheModeIsWrittenBeforeTheFormatChanges) {
  // This fixture has no GoOnline, so the online flag and the connection status register are both
  // set by hand.
  model().online = 1;
  port_.Set<int32_t>(kConnectionStatus, 1);
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  model().imgdataformat.value = KV_RGB24;
  ASSERT_EQ(KV_OK, SetInt("tof_readout_mode", 2));
  ASSERT_FALSE(port_.writes().empty());
  // The mode has to be the very first write; the ones caused by the format change come after it. A
  // camera that refuses the mode is thus left with its format untouched.
  EXPECT_EQ(FGenTL_FID_TofReadoutMode, port_.writes().front().first);
  EXPECT_EQ((std::vector<uint32_t>{2}), WritesTo(FGenTL_FID_TofReadoutMode));
  EXPECT_EQ(KV_RAW16, model().imgdataformat.value);
  EXPECT_EQ(2, model().tof_readout_mode.value);

  // A refused write changes nothing else.
  port_.Fail(FGenTL_FID_TofReadoutMode, GC_ERR_IO);
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), SetInt("tof_readout_mode", 1));
  EXPECT_EQ(2, model().tof_readout_mode.value);
}

TEST_F(TofReadout, SixteenBitFormatsStayAndAFailedSwitchKeepsTheMode) {
  // Both formats are already 16 bits wide, so the mode is accepted as it is. It is reset to 0 each
  // time round, so that the second format cannot pass on the result of the first.
  for (int32_t format : {KV_RAW16, KV_MONO16}) {
    model().imgdataformat.value = format;
    model().tof_readout_mode.value = 0;
    int32_t result = -1;
    const std::string log = kvtest::LoggedAt(0, [&] { result = SetInt("tof_readout_mode", 2); });
    EXPECT_EQ(KV_OK, result) << format;
    EXPECT_FALSE(Has(log, "changing format to KV_RAW16")) << log;
    EXPECT_EQ(format, model().imgdataformat.value);
    EXPECT_EQ(2, model().tof_readout_mode.value);
  }
  // A camera model that cannot deliver KV_RAW16.
  model().device_model_id.value = kTofModel + 1;
  model().imgdataformat.value = KV_RGB24;
  model().tof_readout_mode.value = 0;
  int32_t result = -1;
  // The message about changing the format is logged before the attempt, so it appears although the
  // switch then fails. The mode is cached last, which is why both the format and the mode keep
  // their old values.
  const std::string log = kvtest::LoggedAt(0, [&] { result = SetInt("tof_readout_mode", 2); });
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, result);
  EXPECT_TRUE(Has(log, "changing format to KV_RAW16")) << log;
  EXPECT_TRUE(Has(log, ModelLine("SetTofReadoutMode_Handler/Line:0"))) << log;
  EXPECT_EQ(KV_RGB24, model().imgdataformat.value);
  EXPECT_EQ(0, model().tof_readout_mode.value);
}

}  // namespace
}  // namespace modeltest
