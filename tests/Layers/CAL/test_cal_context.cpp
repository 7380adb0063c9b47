// CAL context: links written by CAL_InitContext, the completeness check,
// the CAL handlers and the stand-in layers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Layers/CAL/CAL_Common.h"
#include "platform/kv_log.h"

namespace {

// Only its address matters: it gives a slot a non-null content. Calling it through a slot of
// another signature would be undefined behaviour.
void NeverCalled() {}

// Puts a (never called) function into every slot of a table.
template <class Table>
void FillEverySlot(Table* table) {
  // Treats the table as a plain array of pointers, copied bytewise because the slots have
  // differing function types. The size of Table must be a multiple of the pointer size, or the
  // last copy would run past its end.
  void* fn = reinterpret_cast<void*>(&NeverCalled);
  for (size_t offset = 0; offset < sizeof(Table); offset += sizeof(void*)) {
    std::memcpy(reinterpret_cast<char*>(table) + offset, &fn, sizeof fn);
  }
}

// Empties one slot, counted in pointers and not in bytes: with 8-byte pointers, slot 99 starts at
// byte 792. Nothing checks the index, so the caller must keep it inside the table.
template <class Table>
void ClearSlot(Table* table, size_t slot) {
  void* none = nullptr;
  std::memcpy(reinterpret_cast<char*>(table) + slot * sizeof(void*), &none, sizeof none);
}

// Its address serves as both the driver handle and the device record. The object is a plain int,
// so the record pointer may be compared with null but never dereferenced.
int g_driver_handle;
DAL_COMMON_Device* const kDeviceRecord = reinterpret_cast<DAL_COMMON_Device*>(&g_driver_handle);

// A context that passes the check.
std::unique_ptr<CAL_Context> CompleteContext() {
  // make_unique zeroes the context first, so whatever the check demands must be set by
  // CAL_InitContext or by the lines below. A new requirement in the check needs its value added
  // here, or the tests built on this context fail.
  auto cal = std::make_unique<CAL_Context>();
  CAL_InitContext(cal.get());
  FillEverySlot(&cal->SAL_ctx.handlers);
  FillEverySlot(&cal->DAL_ctx.handlers);
  FillEverySlot(&cal->TAL_ctx.handlers);
  cal->DAL_ctx.attributes.sensor_type = 5;
  cal->DAL_ctx.device_ctx = kDeviceRecord;
  cal->DAL_ctx.os_driver_handle = &g_driver_handle;
  return cal;
}

class CalContext : public ::testing::Test {
 protected:
  // TraceLevel is global. It is lowered to fatal messages because the tests compare the captured
  // log from its first character, and put back afterwards so that other tests keep their level.
  void SetUp() override { saved_ = TraceLevel; TraceLevel = KV_DL_FATAL; }
  void TearDown() override { TraceLevel = saved_; }

  // The check's answer and its log.
  std::string Check(CAL_Context* cal, int32_t* result) {
    ::testing::internal::CaptureStderr();
    *result = CAL_CheckContext(cal);
    // This also ends the capture. GoogleTest allows one capture of standard error at a time, so
    // each start needs its matching read before the next.
    return ::testing::internal::GetCapturedStderr();
  }

  uint8_t saved_ = 0;
};

TEST_F(CalContext, InitContextLinksTheLayers) {
  auto cal = std::make_unique<CAL_Context>();
  EXPECT_EQ(CAL_InitContext(cal.get()), GC_ERR_SUCCESS);
  CAL_Context* c = cal.get();
  EXPECT_EQ(c->api_magic, 0x41504943u);
  EXPECT_EQ(c->SAL_ctx.DAL_context, &c->DAL_ctx);
  EXPECT_EQ(c->SAL_ctx.MAL_context, &c->MAL_ctx_fw_flash);
  EXPECT_EQ(c->SAL_ctx.FAL_context, &c->FAL_ctx);
  EXPECT_EQ(c->SAL_ctx.CHF_context, &c->CHF_ctx);
  EXPECT_EQ(c->SAL_ctx.op_timer, &c->operation_timer);
  // All four memory contexts must point to the same device layer, not only the firmware flash one.
  for (MAL_Context* mal : {&c->MAL_ctx_fw_flash, &c->MAL_ctx_cpu_flash, &c->MAL_ctx_cpu_eeprom,
                           &c->MAL_ctx_emmc}) {
    EXPECT_EQ(mal->DAL_context, &c->DAL_ctx);
  }
  EXPECT_EQ(c->FAL_ctx.ffs_ctx, &c->FAL_ctx_ffs);
  EXPECT_EQ(c->FAL_ctx.partitions_ctx, &c->FAL_ctx_partitions);
  EXPECT_EQ(c->USL_ctx.fal_ctx, &c->FAL_ctx);
  EXPECT_EQ(c->USL_ctx.cal_ctx, c);
  EXPECT_EQ(c->LAL_ctx.DAL_context, &c->DAL_ctx);
  EXPECT_EQ(c->TAL_ctx.dal_ctx, &c->DAL_ctx);
  EXPECT_EQ(c->TAL_ctx.sal_ctx, &c->SAL_ctx);
  EXPECT_EQ(c->SCM_ctx.sal, &c->SAL_ctx);
  EXPECT_EQ(c->SCM_ctx.tal, &c->TAL_ctx);
  EXPECT_EQ(c->SCM_ctx.cal, c);
  EXPECT_EQ(c->SCM_ctx.fal, &c->FAL_ctx);
  EXPECT_EQ(c->CHF_ctx.cal_ctx, c);
  EXPECT_EQ(c->handlers.DeviceInitToDefaults, &CAL_Common_DeviceInitToDefaults);
  EXPECT_EQ(c->handlers.U3VTransparentResults, &CAL_Common_U3VTransparentResults);
  // A null context is answered with an error code, not dereferenced.
  EXPECT_EQ(CAL_InitContext(nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(CalContext, CompleteContextPassesWithAnyMagicAndOptionalDalSlotsEmpty) {
  auto cal = CompleteContext();
  // Empties slots 64 to 71. Slot 63 is still required, as the "DAL 63" case of the next test
  // shows.
  for (size_t slot = 64; slot < 72; ++slot) ClearSlot(&cal->DAL_ctx.handlers, slot);
  // Differs from what CAL_InitContext writes, yet passes: the check refuses a zero magic, not an
  // unfamiliar one.
  cal->api_magic = 7;
  int32_t result = -1;
  EXPECT_EQ(Check(cal.get(), &result), "");
  EXPECT_EQ(result, GC_ERR_SUCCESS);
}

// Each case damages a complete context and gives the start of the expected log. Cases with several
// gaps pin the order of the check: the tables before the links, SAL before DAL, and lower slots
// before higher ones.
TEST_F(CalContext, CheckNamesTheFirstGap) {
  struct Case {
    const char* what;
    void (*damage)(CAL_Context*);
    const char* line;
  };
  const Case cases[] = {
      {"magic", [](CAL_Context* c) { c->api_magic = 0; },
       "kvAPI: kvFGenTL Fatal error: api_magic is zero in:../Layers/CAL/CAL_Common "
       "CAL_CheckContext/Line:"},
      {"SAL 99 before DAL 3",
       [](CAL_Context* c) {
         // Three gaps, one report: slot 99 comes before slot 400, and the SAL table before the DAL
         // table although DAL 3 has the lower number.
         ClearSlot(&c->SAL_ctx.handlers, 99);
         ClearSlot(&c->SAL_ctx.handlers, 400);
         ClearSlot(&c->DAL_ctx.handlers, 3);
       },
       "kvAPI: CAL_CheckContext SAL handler 99 is NULL\n"},
      {"last SAL", [](CAL_Context* c) { ClearSlot(&c->SAL_ctx.handlers, 695); },
       "kvAPI: CAL_CheckContext SAL handler 695 is NULL\n"},
      {"DAL 63", [](CAL_Context* c) { ClearSlot(&c->DAL_ctx.handlers, 63); },
       "kvAPI: CAL_CheckContext DAL handler 63 is NULL\n"},
      {"TAL 31 after TAL 5",
       [](CAL_Context* c) {
         // Slot 31 is cleared first but slot 5 is reported, so the position in the table decides.
         ClearSlot(&c->TAL_ctx.handlers, 31);
         ClearSlot(&c->TAL_ctx.handlers, 5);
       },
       "kvAPI: CAL_CheckContext TAL handler 5 is NULL\n"},
      {"SAL link", [](CAL_Context* c) { c->SAL_ctx.DAL_context = nullptr; },
       "kvAPI: CAL_CheckContext DAL context is not set to SAL\n"},
      {"sensor type", [](CAL_Context* c) { c->DAL_ctx.attributes.sensor_type = 0; },
       "kvAPI: CAL_CheckContext SAL sensor type not set\n"},
      {"device record", [](CAL_Context* c) { c->DAL_ctx.device_ctx = nullptr; },
       "kvAPI: CAL_CheckContext DAL_ctx.device_ctx null\n"},
      {"driver handle", [](CAL_Context* c) { c->DAL_ctx.os_driver_handle = nullptr; },
       "kvAPI: CAL_CheckContext DAL_ctx.os_driver_handle null\n"},
      {"flash", [](CAL_Context* c) { c->MAL_ctx_fw_flash.DAL_context = nullptr; },
       "kvAPI: CAL_CheckContext MAL_ctx_fw_flash.DAL_context null\n"},
      {"user sets file",
       [](CAL_Context* c) {
         // With both links missing, the user sets' one is named, which places it before the lens
         // link in the check.
         c->USL_ctx.fal_ctx = nullptr;
         c->LAL_ctx.DAL_context = nullptr;
       },
       "kvAPI: CAL_CheckContext USL_ctx.fal_ctx null\n"},
      {"user sets cal", [](CAL_Context* c) { c->USL_ctx.cal_ctx = nullptr; },
       "kvAPI: CAL_CheckContext USL_ctx.cal_ctx null\n"},
      {"lens", [](CAL_Context* c) { c->LAL_ctx.DAL_context = nullptr; },
       "kvAPI: CAL_CheckContext LAL_ctx.DAL_context null\n"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so the damage of one cannot hide that of the next.
    auto cal = CompleteContext();
    c.damage(cal.get());
    int32_t result = 0;
    const std::string log = Check(cal.get(), &result);
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER) << c.what;
    // rfind with position 0 tests for a prefix. The magic message is followed by a source line
    // number, which the expected text leaves out so that edits to the checked file don't break the
    // test.
    EXPECT_EQ(log.rfind(c.line, 0), 0u) << c.what << ": " << log;
  }
  int32_t result = 0;
  Check(nullptr, &result);
  EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
}

// ---- the CAL handlers ----

std::vector<std::string> g_init_order;
// Returned only by the layer whose name equals g_failing_layer; clearing that name lets every step
// succeed, whatever code is left here.
int32_t g_failing_layer_code = 0;
std::string g_failing_layer;

// Shared body of the five stubs below. It records the name before it decides on the result, so a
// failing layer still appears in the order list.
template <class Ctx>
GC_ERROR InitStep(Ctx*, const char* name) {
  g_init_order.push_back(name);
  return g_failing_layer == name ? g_failing_layer_code : GC_ERR_SUCCESS;
}
// One wrapper per layer, because the slots differ in context type and some return int32_t where
// others return GC_ERROR.
int32_t SalInit(SAL_Context* c) { return InitStep(c, "SAL"); }
GC_ERROR TalInit(TAL_Context* c) { return InitStep(c, "TAL"); }
int32_t ScmInit(SCM_Context* c) { return InitStep(c, "SCM"); }
GC_ERROR ChfInit(CHF_Context* c) { return InitStep(c, "CHF"); }
GC_ERROR UslInit(USL_Context* c) { return InitStep(c, "USL"); }

TEST_F(CalContext, DeviceInitToDefaultsRunsTheLayersInOrderAndStopsAtAFailure) {
  auto cal = std::make_unique<CAL_Context>();
  CAL_InitContext(cal.get());
  cal->SAL_ctx.handlers.DeviceInitToDefaults = SalInit;
  cal->TAL_ctx.handlers.DeviceInitToDefaults = TalInit;
  cal->SCM_ctx.handlers.DeviceInitToDefaults = ScmInit;
  cal->CHF_ctx.handlers.DeviceInitToDefaults = ChfInit;
  cal->USL_ctx.handlers.DeviceInitToDefaults = UslInit;
  g_init_order.clear();
  g_failing_layer.clear();
  // Called through the context's own table here and directly further down; both reach the same
  // function.
  EXPECT_EQ(cal->handlers.DeviceInitToDefaults(cal.get()), GC_ERR_SUCCESS);
  EXPECT_EQ(g_init_order, (std::vector<std::string>{"SAL", "TAL", "SCM", "CHF", "USL"}));

  // The list is global and only grows, so it is cleared before each run.
  g_init_order.clear();
  g_failing_layer = "TAL";
  g_failing_layer_code = GC_ERR_IO;
  ::testing::internal::CaptureStderr();
  // The layer's own code must come back unchanged, not a general error.
  EXPECT_EQ(CAL_Common_DeviceInitToDefaults(cal.get()), GC_ERR_IO);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/CAL/CAL_Common "
                "CAL_Common_DeviceInitToDefaults/Line:"),
            std::string::npos);
  // TAL itself ran and failed; SCM, CHF and USL were not reached.
  EXPECT_EQ(g_init_order, (std::vector<std::string>{"SAL", "TAL"}));

  // Empty slots are skipped.
  g_init_order.clear();
  g_failing_layer.clear();
  // One empty slot lies in the middle of the sequence and one at its end, so CHF must still run
  // after the gap.
  cal->SCM_ctx.handlers.DeviceInitToDefaults = nullptr;
  cal->USL_ctx.handlers.DeviceInitToDefaults = nullptr;
  EXPECT_EQ(CAL_Common_DeviceInitToDefaults(cal.get()), GC_ERR_SUCCESS);
  EXPECT_EQ(g_init_order, (std::vector<std::string>{"SAL", "TAL", "CHF"}));
}

uint32_t g_transparent_value = 0;
// Stub for the device slot: it keeps the value it was given and refuses only 99, which gives the
// test one success and one failure.
GC_ERROR SetTransparent(DAL_Context*, uint32_t value) {
  g_transparent_value = value;
  return value == 99 ? GC_ERR_ERROR : GC_ERR_SUCCESS;
}

TEST_F(CalContext, TransparentResultsGoToTheDeviceSlotWhenItIsSet) {
  auto cal = std::make_unique<CAL_Context>();
  CAL_InitContext(cal.get());
  // The device slot is still empty here, and that counts as success, not as an error.
  EXPECT_EQ(CAL_Common_U3VTransparentResults(cal.get(), 5), GC_ERR_SUCCESS);
  cal->DAL_ctx.handlers.SetU3VTransparentResults = SetTransparent;
  EXPECT_EQ(cal->handlers.U3VTransparentResults(cal.get(), 5), GC_ERR_SUCCESS);
  // Shows that the value reached the device layer unchanged; it was 0 before the call.
  EXPECT_EQ(g_transparent_value, 5u);
  ::testing::internal::CaptureStderr();
  // The device's refusal is both returned to the caller and logged.
  EXPECT_EQ(CAL_Common_U3VTransparentResults(cal.get(), 99), GC_ERR_ERROR);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/CAL/CAL_Common "
                "CAL_Common_U3VTransparentResults/Line:"),
            std::string::npos);
}

}  // namespace
