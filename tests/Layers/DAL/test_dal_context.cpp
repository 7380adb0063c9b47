/*
 * Checks the DAL context's handler table, the fills that populate it, the copy and read-back of
 * camera attributes, and the predicates that sort model ids into groups. The table tests expand
 * DAL_Handlers.def to reach slots by member name, then compare sets of slot numbers, so a failure
 * prints the slots that differ. Contexts start zeroed, which makes an unfilled slot read as null;
 * planting sentinels first also reveals slots that a fill overwrites.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_Default_Handlers.h"
#include "platform/kv_log.h"

namespace {

// A distinct do-nothing function for every slot type, to see which slots a
// fill overwrites.
template <typename R, typename... A>
R Sentinel(DAL_Context*, A...) {
  return R{};
}

// __VA_OPT__ drops the comma for a handler that takes nothing beyond the context. DAL_HANDLER is
// undefined after the include because the next function expands the same list differently.
void FillWithSentinels(DAL_Handlers* h) {
#define DAL_HANDLER(slot, name, def, ret, ...) \
  h->name = &Sentinel<ret __VA_OPT__(, ) __VA_ARGS__>;
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
}

// Compares each member with the sentinel of its own signature, so it does not matter that slots
// with equal signatures share one instantiation. A fill that stored null would count as a change
// here, while SlotsSet would miss it.
std::set<uint32_t> SlotsChangedFromSentinels(const DAL_Handlers* h) {
  std::set<uint32_t> changed;
#define DAL_HANDLER(slot, name, def, ret, ...) \
  if (h->name != &Sentinel<ret __VA_OPT__(, ) __VA_ARGS__>) changed.insert(slot);
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
  return changed;
}

std::set<uint32_t> SlotsSet(const DAL_Handlers* h) {
  std::set<uint32_t> set;
  for (uint32_t slot = 0; slot < DAL_HANDLER_COUNT; ++slot) {
    if (DAL_Handlers_IsSet(h, slot)) set.insert(slot);
  }
  return set;
}

std::set<uint32_t> Range(uint32_t first, uint32_t last) {
  std::set<uint32_t> r;
  for (uint32_t i = first; i <= last; ++i) r.insert(i);
  return r;
}

std::set<uint32_t> Union(std::initializer_list<std::set<uint32_t>> parts) {
  std::set<uint32_t> r;
  for (const auto& p : parts) r.insert(p.begin(), p.end());
  return r;
}

// Owns a calloc'd context, so its pointers are null and its numbers 0 until a test sets them.
struct ContextHolder {
  ContextHolder() : ctx(static_cast<DAL_Context*>(calloc(1, sizeof(DAL_Context)))) {}
  ~ContextHolder() { free(ctx); }
  DAL_Context* ctx;
};

// ---- the table ----

TEST(DalHandlersTest, SlotNamesFollowTheTableOrder) {
  const struct {
    uint32_t slot;
    const char* name;
  } rows[] = {{0, "DevOpenDataStream"},
              {3, "SendCommand"},
              {18, "GetBufferInfo"},
              {23, "CheckTimeout"},
              {34, "HasCapability"},
              {53, "SetBufferInfoContextValue"},
              {63, "GetConcatenatedImagesTransportImgOffset"},
              {64, "Low_RegisterEvent"},
              {68, "Low_Device_NewBufferEventComes"},
              {71, "SetU3VTransparentResults"}};
  for (const auto& r : rows) {
    EXPECT_STREQ(DAL_Handlers_SlotName(r.slot), r.name) << "slot " << r.slot;
  }
  // 72 is one past the last slot. It has to answer an empty string, as a null would fail the
  // comparison.
  EXPECT_STREQ(DAL_Handlers_SlotName(72), "");
  EXPECT_EQ(DAL_HANDLER_COUNT, 72u);
  EXPECT_EQ(sizeof(DAL_Handlers), 72 * sizeof(void*));
}

TEST(DalHandlersTest, IsSetAnswersBySlotNumber) {
  ContextHolder c;
  // Set by member name and read back by number, which ties GetReg to slot 7 and
  // SetU3VTransparentResults to slot 71.
  c.ctx->handlers.GetReg = &Sentinel<GC_ERROR, uint32_t, uint32_t, uint32_t*>;
  c.ctx->handlers.SetU3VTransparentResults = &Sentinel<GC_ERROR, uint32_t>;
  EXPECT_EQ(SlotsSet(&c.ctx->handlers), (std::set<uint32_t>{7, 71}));
  EXPECT_FALSE(DAL_Handlers_IsSet(&c.ctx->handlers, 72));
  EXPECT_FALSE(DAL_Handlers_IsSet(nullptr, 7));
}

// ---- fills ----

TEST(DalFillTest, DefaultFillWritesExactlyItsSlots) {
  // 3 + 19 + 8 + 2 + 11 = 43 slots. Slots 3, 23, 32 to 34, 36, 38 to 52 and 64 to 71 must be left
  // alone.
  const std::set<uint32_t> expected =
      Union({Range(0, 2), Range(4, 22), Range(24, 31), {35, 37}, Range(53, 63)});
  ContextHolder c;
  DAL_Default_Fill_Handlers(c.ctx);
  EXPECT_EQ(SlotsSet(&c.ctx->handlers), expected);

  // Over a full table it overwrites its slots and no others.
  ContextHolder full;
  FillWithSentinels(&full.ctx->handlers);
  DAL_Default_Fill_Handlers(full.ctx);
  EXPECT_EQ(SlotsChangedFromSentinels(&full.ctx->handlers), expected);
  DAL_Default_Fill_Handlers(nullptr);  // ignored
}

TEST(DalFillTest, DefaultThenCommonLeavesTheBackEndSlotsEmpty) {
  ContextHolder c;
  DAL_Default_Fill_Handlers(c.ctx);
  DAL_COMMON_Fill_Handlers(c.ctx);
  std::set<uint32_t> empty;
  for (uint32_t slot = 0; slot < DAL_HANDLER_REQUIRED_COUNT; ++slot) {
    if (!DAL_Handlers_IsSet(&c.ctx->handlers, slot)) empty.insert(slot);
  }
  // Slot 23, CheckTimeout, is empty after the default fill yet absent from this set, so the common
  // fill has to supply it.
  EXPECT_EQ(empty, Union({{3, 32, 33, 34, 36}, Range(38, 52)}));
  EXPECT_EQ(c.ctx->handlers.FlushQueue, &DAL_COMMON_FlushQueue);
  EXPECT_EQ(c.ctx->handlers.GetBufferInfo, &DEF_GetBufferInfo);
}

// ---- attributes ----

class DalAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TraceLevel is global, so it is saved here and put back in TearDown. The refusals tested
    // below still print at KV_DL_FATAL.
    saved_ = TraceLevel;
    TraceLevel = KV_DL_FATAL;
  }
  void TearDown() override { TraceLevel = saved_; }
  uint8_t saved_ = 0;
};

TEST_F(DalAttributesTest, RefusalsNameTheFirstMissingType) {
  // The record's order is model id, sensor, digital lines, interface, extra, controller. The first
  // case lacks both sensor and interface and is refused for the interface, so that check comes
  // before the sensor's.
  const struct {
    DAL_CameraAttributes record;
    const char* message;
  } cases[] = {
      {{1, 0, 1, 0, 0, 0}, "DAL_SetAttributes Error: Undefined interface type\n"},
      {{1, 1, 0, 1, 0, 0}, "DAL_SetAttributes Error: Undefined digital lines type\n"},
      {{1, 0, 1, 1, 0, 0}, "DAL_SetAttributes Error: Undefined sensor type\n"},
  };
  for (const auto& c : cases) {
    ContextHolder h;
    // No case contains a 9, so a refused record that was copied even in part would show.
    h.ctx->attributes = {9, 9, 9, 9, 9, 9};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DAL_SetAttributes(h.ctx, &c.record), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, std::string("kvAPI: ") + c.message);
    EXPECT_EQ(h.ctx->attributes.sensor_type, 9u) << "refused record copied";
    EXPECT_EQ(h.ctx->attributes.model_id, 9u);
  }
  // This record has the three types demanded above, so the refusal can only be about the context.
  DAL_CameraAttributes any{1, 1, 1, 1, 0, 0};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(DAL_SetAttributes(nullptr, &any), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kvAPI: DAL_SetAttributes Error: Undefined ctx\n");
}

TEST_F(DalAttributesTest, AcceptedRecordIsCopiedWholeAndReadBack) {
  ContextHolder h;
  // The leading 0 is the model id, which is not required. The other values all differ, so a getter
  // that reads the wrong member fails.
  const DAL_CameraAttributes record{0, 71, 3, 2, 0x1122334455667788ull, 4};
  EXPECT_EQ(DAL_SetAttributes(h.ctx, &record), 1);
  EXPECT_EQ(h.ctx->attributes.extra, 0x1122334455667788ull);
  EXPECT_EQ(DAL_GetAttrSensorType(h.ctx), 71u);
  EXPECT_EQ(DAL_GetAttrDigitalLinesType(h.ctx), 3u);
  EXPECT_EQ(DAL_GetAttrInterfaceType(h.ctx), 2u);
  EXPECT_EQ(DAL_GetAttrControllerType(h.ctx), 4u);
}

TEST_F(DalAttributesTest, GettersOfNullContextAnswerZero) {
  ::testing::internal::CaptureStderr();
  // 0 is also what an unset type reads as, so the log is what tells a null context apart.
  EXPECT_EQ(DAL_GetAttrSensorType(nullptr), 0u);
  EXPECT_EQ(DAL_GetAttrDigitalLinesType(nullptr), 0u);
  EXPECT_EQ(DAL_GetAttrInterfaceType(nullptr), 0u);
  EXPECT_EQ(DAL_GetAttrControllerType(nullptr), 0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* m : {"DAL_GetAttrSensorType Error: Undefined ctx\n",
                        "DAL_GetAttrDigitalLinesType Error: Undefined ctx\n",
                        "DAL_GetAttrInterfaceType Error: Undefined ctx\n",
                        "DAL_GetAttrControllerType Error: Undefined ctx\n"}) {
    EXPECT_NE(log.find(m), std::string::npos) << m;
  }
}

// ---- model groups ----

using Predicate = uint32_t (*)(const DAL_Context*);

struct GroupCase {
  const char* name;
  Predicate predicate;
  // The whole group: an id up to 2100 that is absent here has to answer 0.
  std::set<uint32_t> models;
};

class DalModelGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(DalModelGroupTest, AnswersOneExactlyForItsModels) {
  const GroupCase& c = GetParam();
  ContextHolder h;
  // Every listed id, and every id up to 2100, which covers all groups.
  for (uint32_t id = 0; id <= 2100; ++id) {
    // Sensor and interface types stay 0 throughout, so the answer must rest on the model id alone.
    h.ctx->attributes.model_id = id;
    EXPECT_EQ(c.predicate(h.ctx), c.models.count(id) ? 1u : 0u)
        << c.name << " model " << id;
  }
  EXPECT_EQ(c.predicate(nullptr), 0u);
}

// Groups overlap. The five GMAX4651 ids are also in ScientificPCIe, and UsbZvFamily is the union
// of types 26 (4 ids), 33or34 (6) and 39 (2), 12 in all. To keep that relation, an id added to a
// narrow group goes into the wider one too.
INSTANTIATE_TEST_SUITE_P(
    Groups, DalModelGroupTest,
    ::testing::Values(
        GroupCase{"GMAX4651", DAL_IsGMAX4651Model, {1050, 1119, 1290, 1291, 1975}},
        GroupCase{"ScientificPCIe",
                  DAL_IsScientificPCIeModel,
                  {701, 703, 900, 901, 1050, 1119, 1290, 1291, 1298, 1438, 1961,
                   1975, 1980}},
        GroupCase{"UsbSensorType39", DAL_IsUsbSensorType39Model, {888, 1553}},
        GroupCase{"UsbSensorType33or34",
                  DAL_IsUsbSensorType33or34Model,
                  {499, 500, 902, 903, 904, 1353}},
        GroupCase{"UsbSensorType34",
                  DAL_IsUsbSensorType34Model,
                  {500, 902, 903, 904, 1353}},
        GroupCase{"UsbSensorType33", DAL_IsUsbSensorType33Model, {499}},
        GroupCase{"UsbSensorType26",
                  DAL_IsUsbSensorType26Model,
                  {219, 258, 996, 1251}},
        GroupCase{"UsbZvFamily",
                  DAL_IsUsbZvFamilyModel,
                  {219, 258, 499, 500, 888, 902, 903, 904, 996, 1251, 1353,
                   1553}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
