// The get dispatcher walked over every form of the get table, against a
// fake feature port and a recording model getter table.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "fake_feature_port.h"
#include "fake_model_getters.h"
#include "platform/kv_log.h"

namespace {

// Start value for the type output. If it is still there after a call, the call wrote no type,
// which is required of failed reads.
constexpr uint32_t kUnwritten = 0xDEAD;

struct Form {
  const char* suffix;
  KvGetFormKind kind;
};
// The order of the first four matters: the getter failure test adds the index to getter_slot, so
// value, maximum, minimum and increment must stay at 0 to 3, in step with the slots.
constexpr Form kNumericForms[] = {{"", KV_GET_FORM_VALUE},
                                  {":max", KV_GET_FORM_MAX},
                                  {":min", KV_GET_FORM_MIN},
                                  {":inc", KV_GET_FORM_INC},
                                  {":req_buf_size", KV_GET_FORM_SIZE}};
constexpr Form kTextForms[] = {{"", KV_GET_FORM_VALUE},
                               {":req_buf_size", KV_GET_FORM_SIZE}};

// Record field index of a limit form: value 0, minimum 1, maximum 2, inc 3.
uint32_t FieldOf(KvGetFormKind kind) {
  // Records keep the minimum before the maximum, while the forms list the maximum first, so a form
  // kind cannot serve directly as a field index.
  switch (kind) {
    case KV_GET_FORM_MAX: return 2;
    case KV_GET_FORM_MIN: return 1;
    case KV_GET_FORM_INC: return 3;
    default: return 0;
  }
}

std::vector<uint8_t> RecordPattern(size_t entry, uint32_t field, size_t width) {
  std::vector<uint8_t> bytes(width);
  for (size_t i = 0; i < width; ++i) {
    // The factors make neighbouring entries, fields and bytes differ, so a read from the wrong
    // place shows up. Entry 0, field 1 starts with 0x80 + 3 = 0x83, and its next byte is 0x83 + 41
    // = 0xAC. Sums above 255 wrap.
    bytes[i] = static_cast<uint8_t>(0x80 + entry * 7 + field * 3 + i * 41);
  }
  return bytes;
}

std::vector<uint8_t> PortPattern(uint32_t address, size_t width) {
  std::vector<uint8_t> bytes(width);
  // These are the bytes expected from the fake port for a register that was given no value. They
  // depend on the address, so reading a neighbouring register is noticed.
  for (size_t i = 0; i < width; ++i) bytes[i] = FakeFeaturePort::PatternByte(address, i);
  return bytes;
}

std::vector<uint8_t> MarkerBytes(int32_t marker) {
  std::vector<uint8_t> bytes(4);
  // The marker is copied in the byte order of the machine, so it can be compared with the raw
  // bytes a getter leaves in the buffer.
  std::memcpy(bytes.data(), &marker, 4);
  return bytes;
}

// Fixture that checks the dispatcher against its own table. SetUp fills the model through the
// table's offsets, WalkAll visits the forms of each entry, and CheckForm derives the expected
// bytes and register reads from the entry's route. A new entry is therefore covered without a new
// test, but a new route needs a case in CheckForm.
class GetTable : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_unique<KvApiToGentlParamModel>();
    // Every record field and text differs from every other.
    for (size_t i = 0; i < kKvGetNameCount; ++i) {
      const KvGetEntry& entry = kKvGetEntries[i];
      // record_offset counts bytes from the start of the model, hence the byte pointer.
      auto* base = reinterpret_cast<uint8_t*>(model_.get()) + entry.record_offset;
      if (entry.route == KV_GET_ROUTE_TEXT_MEMBER) {
        KvModelSetText(reinterpret_cast<char*>(base), TextOf(entry).c_str());
      } else if (entry.record_width != 0) {
        // A record is four fields of equal width in a row: value, minimum, maximum, increment.
        // With a width of 4 the maximum lies 8 bytes in, with a width of 8 it lies 16 bytes in.
        for (uint32_t field = 0; field < 4; ++field) {
          const auto bytes = RecordPattern(i, field, entry.record_width);
          std::memcpy(base + field * entry.record_width, bytes.data(), bytes.size());
        }
      }
    }
  }

  static std::string TextOf(const KvGetEntry& entry) {
    return std::string("text of ") + entry.name;
  }

  // Reads the field back from the model instead of building the pattern again, so the expectation
  // holds even where two entries name the same record and the later one has overwritten it.
  std::vector<uint8_t> Field(size_t index, uint32_t field) const {
    const KvGetEntry& entry = kKvGetEntries[index];
    const auto* base = reinterpret_cast<const uint8_t*>(model_.get()) +
                       entry.record_offset + field * entry.record_width;
    return std::vector<uint8_t>(base, base + entry.record_width);
  }

  // The answer every successful form must give, from the table's routes.
  void CheckForm(size_t index, const Form& form, bool online) {
    const KvGetEntry& entry = kKvGetEntries[index];
    const std::string name = std::string(entry.name) + form.suffix;
    SCOPED_TRACE(name + (online ? " online" : " offline"));
    uint8_t buffer[kKvParamTextSize] = {};
    uint64_t size = sizeof(buffer);
    uint32_t type = kUnwritten;
    // The records of the fakes are cleared for each form, so that the reads and calls checked
    // below belong to this form alone.
    port_.ClearReads();
    getters_.calls = 0;

    const bool size_form = form.kind == KV_GET_FORM_SIZE;
    // The size form passes no buffer, which shows that it answers through size without needing
    // one.
    const int32_t result = GetParamInternal(model_.get(), name.c_str(),
                                            size_form ? nullptr : buffer, &size, &type);
    // Such an entry refuses its value and limit forms and writes no type, but its size form still
    // succeeds and goes through the checks below.
    if (entry.route == KV_GET_ROUTE_NOT_IMPLEMENTED && !size_form) {
      EXPECT_EQ(KV_NOT_IMPLEMENTED, result);
      EXPECT_EQ(kUnwritten, type);
      return;
    }
    ASSERT_EQ(KV_OK, result);
    EXPECT_EQ(entry.type, type);
    const size_t width = entry.record_width;

    if (size_form) {
      // Type 2 is text with 4096 bytes, type 6 takes 8 bytes and the others take 4. An entry with
      // a size getter overrides this with the getter's answer.
      uint64_t expected = entry.type == 2 ? 4096 : entry.type == 6 ? 8 : 4;
      if (entry.size == KV_GET_SIZE_GETTER) {
        expected = FakeModelGetters::SizeMarker(entry.size_slot);
        EXPECT_EQ(entry.size_slot, getters_.last_slot);
      }
      EXPECT_EQ(expected, size);
      EXPECT_TRUE(port_.reads().empty());
      return;
    }

    std::vector<uint8_t> expected;
    std::vector<std::pair<uint64_t, size_t>> expected_reads;
    switch (entry.route) {
      case KV_GET_ROUTE_FEATURE:
        // Online, the value comes from the feature register. The read is noted with its width,
        // because a read of the right address with the wrong width must fail as well.
        if (form.kind == KV_GET_FORM_VALUE && online) {
          expected = PortPattern(entry.feature, width);
          expected_reads.emplace_back(entry.feature, width);
        } else if (online && entry.limits_online && form.kind != KV_GET_FORM_INC) {
          // The limit registers sit at fixed distances from the value: 4 above for the minimum and
          // 8 above for the maximum. For exposure at 0x200340 the maximum is 0x200348. The
          // distances stay the same for 8-byte values.
          const uint32_t address = entry.feature + (form.kind == KV_GET_FORM_MAX ? 8 : 4);
          expected = PortPattern(address, width);
          expected_reads.emplace_back(address, width);
        } else {
          // Three cases end here: any form while offline, the increment even when online, and
          // limits that the table does not mark as readable from the camera.
          expected = Field(index, FieldOf(form.kind));
        }
        break;
      case KV_GET_ROUTE_CACHE:
      case KV_GET_ROUTE_CHAIN:
        // A chain entry is expected to fall back to its record here, since the walk sets no chain
        // gain. The answer with a gain has its own test below.
        expected = Field(index, FieldOf(form.kind));
        break;
      case KV_GET_ROUTE_CACHE_HANDLER:
        if (form.kind == KV_GET_FORM_VALUE) {
          // The handler finds the cached value and replaces it.
          EXPECT_EQ(entry.getter_slot, getters_.last_slot);
          const auto cached = Field(index, 0);
          // The handler may need the cached value as its input, so the first 4 bytes must already
          // be in the buffer when it is called.
          EXPECT_EQ(0, std::memcmp(&getters_.buffer_on_entry, cached.data(), 4));
          expected = MarkerBytes(FakeModelGetters::Marker(entry.getter_slot));
        } else {
          expected = Field(index, FieldOf(form.kind));
          // Limits of these entries come straight from the record; a handler call would be an
          // error.
          EXPECT_EQ(0, getters_.calls);
        }
        break;
      case KV_GET_ROUTE_GETTER: {
        // The getters of one parameter occupy consecutive slots in the order of the form kinds, so
        // the slot is the base plus the kind.
        const uint16_t slot = static_cast<uint16_t>(entry.getter_slot + form.kind);
        EXPECT_EQ(slot, getters_.last_slot);
        EXPECT_EQ(buffer, getters_.last_buffer);
        expected = MarkerBytes(FakeModelGetters::Marker(slot));
        break;
      }
      case KV_GET_ROUTE_TEXT_GETTER:
        EXPECT_EQ(entry.getter_slot, getters_.last_slot);
        // The getter receives the caller's size pointer itself, because it has to report the
        // length of its text.
        EXPECT_EQ(&size, getters_.last_size);
        expected = MarkerBytes(FakeModelGetters::Marker(entry.getter_slot));
        break;
      case KV_GET_ROUTE_TEXT_MEMBER: {
        const std::string text = TextOf(entry);
        EXPECT_EQ(text.size(), size);
        expected.assign(text.begin(), text.end());
        // The terminator is among the bytes compared, though the size checked above does not count
        // it.
        expected.push_back(0);
        break;
      }
      // Not reached with a result to compare, as both kinds of form have returned earlier. The
      // case keeps the switch complete.
      case KV_GET_ROUTE_NOT_IMPLEMENTED:
        break;
    }
    // Without this check an empty expectation would compare zero bytes and pass.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, std::vector<uint8_t>(buffer, buffer + expected.size()));
    // The list must match exactly. For routes other than the feature route it is empty, so an
    // unexpected camera read fails here too.
    EXPECT_EQ(expected_reads, port_.reads());
    if (entry.route == KV_GET_ROUTE_CHAIN && form.kind == KV_GET_FORM_VALUE) {
      EXPECT_EQ(kKvDemosaicProcessorType, getters_.chain_type);
    }
  }

  void WalkAll(bool online) {
    // The flag alone is enough at this level: GetParamInternal takes no handle flag, and no
    // connection status is set for it.
    model_->online = online ? 1 : 0;
    size_t forms = 0;
    for (size_t i = 0; i < kKvGetNameCount; ++i) {
      if (kKvGetEntries[i].type == 2) {
        for (const Form& form : kTextForms) CheckForm(i, form, online), ++forms;
      } else {
        for (const Form& form : kNumericForms) CheckForm(i, form, online), ++forms;
      }
    }
    // Guards against gaps in the walk: five forms per numeric entry and two per text must add up
    // to the size of the form table.
    EXPECT_EQ(kKvGetFormCount, forms);
  }

  FakeFeaturePort port_;
  FakeModelGetters getters_;
  std::unique_ptr<KvApiToGentlParamModel> model_;
};

TEST_F(GetTable, EveryFormOfEveryNameIsFoundAndNothingElse) {
  size_t numeric = 0;
  for (const KvGetForm& form : kKvGetForms) {
    KvGetFormKind kind = KV_GET_FORM_SIZE;
    const KvGetEntry* entry = KvGetTable_Find(form.name, &kind);
    ASSERT_NE(nullptr, entry) << form.name;
    EXPECT_EQ(form.form, kind) << form.name;
    // The entry name must be the start of the form name, which ties each form to the right
    // parameter and not just to some entry.
    EXPECT_EQ(0, std::strncmp(form.name, entry->name, std::strlen(entry->name)));
    // Each numeric name has exactly one increment form, so counting those counts the numeric
    // parameters. The 241 names therefore stand for 1205 numeric forms.
    if (kind == KV_GET_FORM_INC) ++numeric;
  }
  EXPECT_EQ(241u, numeric);
  // Names must match exactly: case, a trailing space, a bare colon and a second modifier all
  // count. Limits of texts are unknown as well. The kind pointer may be null, as the lookup below
  // shows.
  for (const char* name : {"exposure:value", "exposure:settable", "exposure:direct_update",
                           "exposure:", "exposure:MIN", "Exposure", ":min", "", "device_name:max",
                           "device_sn:inc", "exposure:min:max", "exposure "}) {
    uint8_t buffer[8] = {};
    uint64_t size = sizeof(buffer);
    uint32_t type = kUnwritten;
    EXPECT_EQ(nullptr, KvGetTable_Find(name, nullptr)) << name;
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM,
              GetParamInternal(model_.get(), name, buffer, &size, &type)) << name;
    EXPECT_EQ(kUnwritten, type);
  }
}

TEST_F(GetTable, OfflineEveryFormAnswersFromTheModelWithoutTheCamera) {
  WalkAll(false);
}

TEST_F(GetTable, OnlineFeatureFormsReadTheirRegisters) {
  WalkAll(true);
}

TEST_F(GetTable, FailedFeatureReadsReturnTheirCodeAndWriteNoType) {
  model_->online = 1;
  const std::pair<GC_ERROR, int32_t> failures[] = {
      {KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE, KV_PARAM_CONDITIONALLY_NOT_AVAILABLE},
      {GC_ERR_NOT_AVAILABLE, KV_NOT_SUPPORTED},
      {GC_ERR_TIMEOUT, KV_TIMEOUT}};
  for (const KvGetEntry& entry : kKvGetEntries) {
    if (entry.route != KV_GET_ROUTE_FEATURE) continue;
    for (const auto& [gentl, kvapi] : failures) {
      SCOPED_TRACE(std::string(entry.name) + " code " + std::to_string(kvapi));
      port_.ClearFailures();
      port_.Fail(entry.feature, gentl);
      // The value and maximum registers fail, while the minimum, 4 above the value, is left
      // working. This shows that one failing register does not spoil the other forms.
      port_.Fail(entry.feature + 8, gentl);
      uint8_t buffer[8] = {};
      uint64_t size = sizeof(buffer);
      uint32_t type = kUnwritten;
      EXPECT_EQ(kvapi, GetParamInternal(model_.get(), entry.name, buffer, &size, &type));
      // Has to be checked before the next calls, since the successful ones among them write the
      // type.
      EXPECT_EQ(kUnwritten, type);
      const std::string max = std::string(entry.name) + ":max";
      // Where the maximum is not read from the camera, the broken register is not touched and the
      // model answers with KV_OK.
      EXPECT_EQ(entry.limits_online ? kvapi : KV_OK,
                GetParamInternal(model_.get(), max.c_str(), buffer, &size, &type));
      // The minimum register answers; the increment never asks the camera.
      for (const char* suffix : {":min", ":inc", ":req_buf_size"}) {
        const std::string other = std::string(entry.name) + suffix;
        EXPECT_EQ(KV_OK, GetParamInternal(model_.get(), other.c_str(), buffer, &size, &type))
            << suffix;
      }
    }
  }
}

TEST_F(GetTable, FailedModelGettersReturnTheirCodeAndWriteNoType) {
  for (size_t i = 0; i < kKvGetNameCount; ++i) {
    const KvGetEntry& entry = kKvGetEntries[i];
    std::vector<std::pair<std::string, uint16_t>> forms;
    if (entry.route == KV_GET_ROUTE_GETTER) {
      // The value and the three limits each have their own slot, so each is made to fail
      // separately.
      for (uint16_t k = 0; k < 4; ++k) {
        forms.emplace_back(std::string(entry.name) + kNumericForms[k].suffix,
                           static_cast<uint16_t>(entry.getter_slot + k));
      }
    } else if (entry.route == KV_GET_ROUTE_CACHE_HANDLER ||
               entry.route == KV_GET_ROUTE_TEXT_GETTER) {
      forms.emplace_back(entry.name, entry.getter_slot);
    }
    if (entry.size == KV_GET_SIZE_GETTER) {
      forms.emplace_back(std::string(entry.name) + ":req_buf_size", entry.size_slot);
    }
    for (const auto& [name, slot] : forms) {
      SCOPED_TRACE(name);
      getters_.FailSlot(slot, KV_TIMEOUT);
      uint8_t buffer[8] = {};
      uint64_t size = sizeof(buffer);
      uint32_t type = kUnwritten;
      const bool size_form = name.ends_with(":req_buf_size");
      EXPECT_EQ(KV_TIMEOUT, GetParamInternal(model_.get(), name.c_str(),
                                             size_form ? nullptr : buffer, &size, &type));
      EXPECT_EQ(kUnwritten, type);
      // Shows that the code came from the intended getter and not from an earlier refusal.
      EXPECT_EQ(slot, getters_.last_slot);
    }
  }
}

TEST_F(GetTable, NamedCasesOfTheTable) {
  model_->online = 1;
  uint8_t buffer[8] = {};
  uint64_t size = sizeof(buffer);
  uint32_t type = kUnwritten;

  // exposure's maximum comes from 0x200348 online; its increment never
  // leaves the model.
  port_.Set<float>(0x200348, 5e6f);
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "exposure:max", buffer, &size, &type));
  EXPECT_EQ(5e6f, *reinterpret_cast<float*>(buffer));
  port_.ClearReads();
  model_->exposure.increment = 2.0f;
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "exposure:inc", buffer, &size, &type));
  EXPECT_EQ(2.0f, *reinterpret_cast<float*>(buffer));
  EXPECT_TRUE(port_.reads().empty());

  // timestamp: 8 bytes, its minimum read as 8 bytes at 0x201314.
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "timestamp:req_buf_size", nullptr, &size, &type));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(6u, type);
  port_.ClearReads();
  // The value needs more than 32 bits, so a read or copy of just 4 bytes would lose its top digit.
  port_.Set<int64_t>(0x201314, INT64_C(0x123456789));
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "timestamp:min", buffer, &size, &type));
  EXPECT_EQ(INT64_C(0x123456789), *reinterpret_cast<int64_t*>(buffer));
  EXPECT_EQ((std::vector<std::pair<uint64_t, size_t>>{{0x201314, 8}}), port_.reads());

  // sensor_mode: only the size form answers.
  type = kUnwritten;
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "sensor_mode:req_buf_size", nullptr, &size, &type));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(3u, type);
  EXPECT_EQ(KV_NOT_IMPLEMENTED, GetParamInternal(model_.get(), "sensor_mode:inc", buffer, &size, &type));

  // cooling and device_temperature_ctrl_mode share one register online.
  port_.Set<int32_t>(0x200820, 2);
  model_->cooling.value = 0;
  model_->device_temperature_ctrl_mode.value = 1;
  int32_t cooling = -1;
  int32_t control = -1;
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "cooling", &cooling, &size, &type));
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "device_temperature_ctrl_mode", &control, &size, &type));
  EXPECT_EQ(2, cooling);
  EXPECT_EQ(2, control);
  model_->online = 0;
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "cooling", &cooling, &size, &type));
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "device_temperature_ctrl_mode", &control, &size, &type));
  EXPECT_EQ(0, cooling);
  EXPECT_EQ(1, control);

  // Texts: a size getter for kvapi_context_list, 4096 for device_name.
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "device_name:req_buf_size", nullptr, &size, &type));
  EXPECT_EQ(4096u, size);
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "kvapi_context_list:req_buf_size", nullptr, &size, &type));
  EXPECT_EQ(FakeModelGetters::SizeMarker(KV_GETTER_KVAPI_CONTEXT_LIST_SIZE), size);
}

TEST_F(GetTable, ChainRouteAnswersTheDemosaicGainOrTheRecord) {
  model_->wb_kg.value = 1.25f;
  float gain = 0.0f;
  uint64_t size = sizeof(gain);
  uint32_t type = kUnwritten;
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "wb_kg", &gain, &size, &type));
  EXPECT_EQ(1.25f, gain);
  EXPECT_STREQ("WhiteBalanceGainGreen", getters_.chain_parameter);
  // From here on the chain has a gain of its own, and it wins over the record. The gain is a
  // double and is narrowed to float; 1.75 survives that exactly.
  getters_.SetChainGain(1.75);
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "wb_kg", &gain, &size, &type));
  EXPECT_EQ(1.75f, gain);
  EXPECT_EQ(1.25f, model_->wb_kg.value);  // reads never store
}

TEST_F(GetTable, TextMemberCopiesLikeStrncpyAndAnswersTheLength) {
  KvModelSetText(model_->device_sn_text, "00000001");
  char buffer[16];
  std::memset(buffer, 'x', sizeof(buffer));
  // The capacity given is 12, less than the real 16 bytes. The 8 characters are followed by zeros
  // up to byte 11, and byte 12 must keep its 'x', which shows that the padding stops at the given
  // capacity.
  uint64_t size = 12;
  uint32_t type = kUnwritten;
  ASSERT_EQ(KV_OK, GetParamInternal(model_.get(), "device_sn", buffer, &size, &type));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(2u, type);
  EXPECT_STREQ("00000001", buffer);
  for (int i = 8; i < 12; ++i) EXPECT_EQ('\0', buffer[i]) << i;
  EXPECT_EQ('x', buffer[12]);
}

TEST_F(GetTable, ASizePointerIsRequired) {
  uint32_t type = kUnwritten;
  uint8_t buffer[8] = {};
  EXPECT_EQ(KV_INVALID_ARG, GetParamInternal(model_.get(), "exposure", buffer, nullptr, &type));
  uint64_t size = sizeof(buffer);
  // At this level a null value with a plain name is an error. Just the ":req_buf_size" form asks
  // for a size here, unlike KvParamModel_GetParam, where a null value is itself the question.
  EXPECT_EQ(KV_INVALID_ARG, GetParamInternal(model_.get(), "exposure", nullptr, &size, &type));
  EXPECT_EQ(kUnwritten, type);
}

// Failure messages per rule.
class GetTableMessages : public GetTable {
 protected:
  void SetUp() override {
    // Must run first, because it creates the model whose online flag is set below.
    GetTable::SetUp();
    saved_trace_ = GetTraceLevel();
    SetTraceLevel(0);
    model_->online = 1;
  }
  // Runs even after a fatal failure in a test, so the changed trace level does not leak into later
  // tests.
  void TearDown() override { SetTraceLevel(saved_trace_); }

  // Captures the error output of a single call. The result is compared after the capture has
  // ended, and the text is returned so that each test can check which messages are present and
  // which are absent.
  std::string Read(const char* name, int32_t expected) {
    uint8_t buffer[8] = {};
    uint64_t size = sizeof(buffer);
    uint32_t type = kUnwritten;
    ::testing::internal::CaptureStderr();
    const int32_t result = GetParamInternal(model_.get(), name, buffer, &size, &type);
    std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(expected, result) << name;
    return output;
  }

  static constexpr const char* kDispatcher =
      "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
      "kvfapi_Handlers_Getters.gen GetParamInternal/Line:0\n";
  // Message of the inner getter, told apart from the dispatcher's by its path and getter name.
  // That name can differ from the parameter name: "exposure" reports GetExposureTime.
  static std::string Generated(const char* getter) {
    return std::string("kvAPI error: Expected KV_OK in:../Include/kvFAPI/camera_model/"
                       "KvApiToGentlParamModel-gen ") + getter + "/Line:0\n";
  }
  uint8_t saved_trace_ = 0;
};

TEST_F(GetTableMessages, FeatureValueRule) {
  // Three levels of noise for a value read: 119 prints nothing, 12 prints the getter's message
  // alone, and 10 prints both messages.
  port_.Fail(0x200340, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  EXPECT_EQ("", Read("exposure", 119));
  port_.Fail(0x200340, GC_ERR_NOT_AVAILABLE);
  std::string output = Read("exposure", 12);
  EXPECT_NE(std::string::npos, output.find(Generated("GetExposureTime")));
  EXPECT_EQ(std::string::npos, output.find(kDispatcher));
  port_.Fail(0x200340, GC_ERR_TIMEOUT);
  output = Read("exposure", 10);
  EXPECT_NE(std::string::npos, output.find(Generated("GetExposureTime")));
  EXPECT_NE(std::string::npos, output.find(kDispatcher));
}

TEST_F(GetTableMessages, FeatureLimitRulePrintsBothEvenFor119) {
  // A limit read has no quiet code: 119, which is silent for a value, prints both messages here.
  port_.Fail(0x200548, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  const std::string output = Read("gain:max", 119);
  EXPECT_NE(std::string::npos, output.find(Generated("GetGain_Max")));
  EXPECT_NE(std::string::npos, output.find(kDispatcher));
}

TEST_F(GetTableMessages, GetterRules) {
  // For plain getters code 12 is quiet on the value form but not on the maximum, where the
  // dispatcher reports it. Other failures of the value, such as the timeout, are reported as well.
  getters_.FailSlot(KV_GETTER_WIDTH, KV_NOT_SUPPORTED);
  EXPECT_EQ("", Read("width", 12));
  getters_.FailSlot(KV_GETTER_WIDTH, KV_TIMEOUT);
  EXPECT_NE(std::string::npos, Read("width", 10).find(kDispatcher));
  getters_.FailSlot(KV_GETTER_WIDTH_MAX, KV_NOT_SUPPORTED);
  EXPECT_NE(std::string::npos, Read("width:max", 12).find(kDispatcher));
}

TEST_F(GetTableMessages, GeneratedGetterRule) {
  // Here 119 silences the dispatcher but not the inner getter, unlike the feature value rule,
  // where it silences both.
  getters_.FailSlot(KV_GETTER_ISCOLOR, KV_PARAM_CONDITIONALLY_NOT_AVAILABLE);
  std::string output = Read("iscolor", 119);
  EXPECT_NE(std::string::npos, output.find(Generated("GetSensorColor")));
  EXPECT_EQ(std::string::npos, output.find(kDispatcher));
  getters_.FailSlot(KV_GETTER_ISCOLOR, KV_TIMEOUT);
  output = Read("iscolor", 10);
  EXPECT_NE(std::string::npos, output.find(kDispatcher));
}

TEST_F(GetTableMessages, NotImplementedPrintsItsOwnMessage) {
  // The extra line names the parameter by its constant, not by the text name used in the call, and
  // the dispatcher's message is printed along with it.
  const std::string output = Read("dbnc_pol:max", 26);
  EXPECT_NE(std::string::npos,
            output.find("Error: parameter KV_PRM_DEBOUNCE_POL is not implemented in API\n"));
  EXPECT_NE(std::string::npos, output.find(kDispatcher));
}

}  // namespace
