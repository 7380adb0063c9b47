// The cross-layer features of USB3 Vision cameras on the kit's USB3 Vision
// camera: each slot of the set reaches its camera register through the
// register list, the CHF state follows only what the camera accepted, and
// failures come back as the converted camera status.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL.h"
#include "Layers/CHF/CHF_U3V.h"
#include "tests/Layers/DAL/DAL_U3V/u3v_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using u3vcam::DescriptionBuilder;

constexpr uint16_t kCameraRefuses = 0x8006;  // a GenCP failure status of the camera

// Builds the camera description most tests open with, holding the seven features the
// register-backed slots use. Integers take a linked minimum and maximum when min_max is passed,
// and the limit is 8 bytes wide. LimitsComeFromTheLinkedRegisters relies on where those limits
// sit: the minimum 4 bytes and the maximum 8 bytes after the value's address.
std::string FullDescription() {
  DescriptionBuilder::Limits min_max;
  min_max.min = min_max.max = true;
  return DescriptionBuilder()
      .Integer("DeviceLinkThroughputLimit", GenAPI_FID_DeviceLinkThroughputLimit, min_max, 8)
      .Enumeration("DeviceLinkThroughputLimitMode", GenAPI_FID_DeviceLinkThroughputLimitMode,
                   {0, 1}, false)
      .Enumeration("DeviceUnitSelector", GenAPI_FID_DeviceUnitSelector, {1, 2, 3, 4}, false)
      .Integer("DeviceUnitRegisterSelector", GenAPI_FID_DeviceUnitRegisterSelector)
      .Integer("DeviceUnitRegister", GenAPI_FID_DeviceUnitRegister, min_max)
      .Integer("ImageAbsoluteOffsetX", GenAPI_FID_ImageAbsoluteOffsetX)
      .Integer("ImageAbsoluteOffsetY", GenAPI_FID_ImageAbsoluteOffsetY)
      .Text();
}

// Fixture that opens a camera from a description and keeps a pointer to the CHF context inside the
// opened camera. A test calls OpenWith first, because chf_ is null until then and h() dereferences
// it. The context belongs to the harness, so chf_ is only borrowed.
class ChfU3v : public u3vcam::U3vCameraTest {
 protected:
  void OpenWith(const std::string& description) {
    FGTL_InstallCalAccess();
    ASSERT_EQ(0, Open(description)) << static_cast<int>(harness_.failed_step());
    chf_ = &harness_.cal()->CHF_ctx;
    // The table is emptied before it is filled, so that a slot found set later can only come from
    // CHF_U3V_Fill_Handlers and not from opening the camera. The exact slot comparison in the
    // first test depends on this.
    chf_->handlers = CHF_Handlers{};
    CHF_U3V_Fill_Handlers(chf_);
  }
  // Returns a reference into the live context, so a slot replaced through it changes what the
  // context calls.
  CHF_Handlers& h() { return chf_->handlers; }
  CHF_Context* chf_ = nullptr;
};

// ------------------------------------------------------------------ table

TEST_F(ChfU3v, FillSetsExactlyTheSlotsOfTheSet) {
  OpenWith(FullDescription());
  // Slot numbers start at 1, and the loop below runs up to and including CHF_HANDLER_COUNT.
  // Comparing membership with IsSet for the whole range catches both a missing slot and an extra
  // one, so adding a handler to the fill function means adding its number here.
  const std::set<uint32_t> filled = {1,  2,  3,  4,  5,  8,  9,  10, 11, 13, 16, 17,
                                     20, 31, 34, 35, 36, 37, 44, 47, 48, 49};
  for (uint32_t slot = 1; slot <= CHF_HANDLER_COUNT; ++slot) {
    EXPECT_EQ(filled.count(slot) == 1, CHF_Handlers_IsSet(&h(), slot))
        << slot << " " << CHF_Handlers_SlotName(slot);
  }
}

TEST_F(ChfU3v, ConstantSlotsAnswerWithoutTouchingTheCamera) {
  OpenWith(FullDescription());
  // Marked after opening, so the traffic of opening the camera does not count against the slots.
  const size_t mark = Mark();
  uint32_t capab = 0;
  uint64_t inc64 = 0;
  int32_t inc32 = 0;
  // Starts at a value the slot would hardly write, so that an output left alone can be told from
  // one set to 0 or 1.
  uint32_t settable = 77;
  EXPECT_EQ(0, h().GetDeviceLinkThroughputLimitMode_Capab(chf_, &capab));
  EXPECT_EQ(0, h().GetDeviceLinkThroughputLimit_Inc(chf_, &inc64));
  EXPECT_EQ(0, h().GetDeviceUnitRegister_Inc(chf_, &inc32));
  EXPECT_EQ(0, h().IsDeviceLinkThroughputLimitMode_Settable(chf_, &settable));
  EXPECT_EQ(1u, capab);
  EXPECT_EQ(1u, inc64);
  EXPECT_EQ(1, inc32);
  EXPECT_EQ(77u, settable);  // success without a value
  EXPECT_TRUE(Since(mark).empty());
}

// ------------------------------------------------------- register access

TEST_F(ChfU3v, SettersWriteTheirRegisterAndKeepWhatTheCameraTook) {
  // Values are written through the CHF functions and read back straight from the fake camera's
  // registers, so an error shared by a setter and its getter could not hide.
  OpenWith(FullDescription());
  // The function pointer fits only setters with a 32-bit value. The throughput limit takes 64 bits
  // and is therefore checked on its own after the loop.
  struct Case {
    const char* name;
    GC_ERROR (*set)(CHF_Context*, uint32_t);
    uint32_t address;
    uint32_t value;
  };
  const Case cases[] = {
      {"mode", CHF_U3V_SetDeviceLinkThroughputLimitMode, GenAPI_FID_DeviceLinkThroughputLimitMode, 1},
      {"unit", CHF_U3V_SetDeviceUnitSelector, GenAPI_FID_DeviceUnitSelector, 3},
      {"register selector", CHF_U3V_SetDeviceUnitRegisterSelector,
       GenAPI_FID_DeviceUnitRegisterSelector, 0x1001},
      {"register", CHF_U3V_SetDeviceUnitRegister, GenAPI_FID_DeviceUnitRegister, 0xBEEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, c.set(chf_, c.value));
    EXPECT_EQ(c.value, regs_.ReadU32(c.address));
  }
  // Both selectors are checked after the whole loop, which also shows that the later write of
  // 0xBEEF to the unit register did not disturb them.
  EXPECT_EQ(3u, chf_->unit_selector);
  EXPECT_EQ(0x1001u, chf_->unit_register_selector);

  // This value needs 33 bits. If any step cut it to 32 bits, 0x23456789 would arrive in the
  // register or in the stored limit and the comparisons would fail.
  EXPECT_EQ(0, h().SetDeviceLinkThroughputLimit(chf_, 0x1'2345'6789ull));
  EXPECT_EQ(0x1'2345'6789ull, regs_.ReadU64(GenAPI_FID_DeviceLinkThroughputLimit));
  EXPECT_EQ(0x1'2345'6789ull, chf_->link_throughput_limit);
}

TEST_F(ChfU3v, GettersReadTheirRegister) {
  OpenWith(FullDescription());
  struct Case {
    const char* name;
    GC_ERROR (*get)(CHF_Context*, uint32_t*);
    uint32_t address;
    uint32_t value;
  };
  const Case cases[] = {
      {"unit", CHF_U3V_GetDeviceUnitSelector, GenAPI_FID_DeviceUnitSelector, 2},
      {"register selector", CHF_U3V_GetDeviceUnitRegisterSelector,
       GenAPI_FID_DeviceUnitRegisterSelector, 0x1005},
      {"register", CHF_U3V_GetDeviceUnitRegister, GenAPI_FID_DeviceUnitRegister, 4242},
      {"offset x", CHF_U3V_GetImageAbsoluteOffsetX, GenAPI_FID_ImageAbsoluteOffsetX, 64},
      {"offset y", CHF_U3V_GetImageAbsoluteOffsetY, GenAPI_FID_ImageAbsoluteOffsetY, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is planted directly in the camera, so no earlier setter call can have left it in
    // the CHF state. None of the planted values is 0, so an output that was never written also
    // fails.
    regs_.WriteU32(c.address, c.value);
    uint32_t out = 0;
    EXPECT_EQ(0, c.get(chf_, &out));
    EXPECT_EQ(c.value, out);
  }
}

TEST_F(ChfU3v, LimitsComeFromTheLinkedRegisters) {
  OpenWith(FullDescription());
  // The limit registers overlap the 8-byte value: one at a time.
  regs_.WriteU64(GenAPI_FID_DeviceLinkThroughputLimit + 8, 400'000'000ull);
  // The maximum is written and read before the minimum is touched, because the next 8-byte write
  // runs into it.
  uint64_t max = 0;
  EXPECT_EQ(0, h().GetDeviceLinkThroughputLimit_Max(chf_, &max));
  EXPECT_EQ(400'000'000ull, max);
  // Eight bytes from offset 4 reach offset 11 and so overwrite the first half of the maximum at
  // offset 8. Moving this write above the read of the maximum would break that check.
  regs_.WriteU64(GenAPI_FID_DeviceLinkThroughputLimit + 4, 1'000'000ull);
  uint64_t min = 0;
  EXPECT_EQ(0, h().GetDeviceLinkThroughputLimit_Min(chf_, &min));
  EXPECT_EQ(1'000'000ull, min);

  // These registers are 4 bytes wide, so offsets 4 and 8 do not overlap and both limits can be
  // planted before either is read.
  regs_.WriteU32(GenAPI_FID_DeviceUnitRegister + 4, 5);
  regs_.WriteU32(GenAPI_FID_DeviceUnitRegister + 8, 900);
  // The unit register limits come back as signed 32-bit values, and -1 differs from both planted
  // numbers, so an untouched output shows up.
  int32_t unit_min = -1, unit_max = -1;
  EXPECT_EQ(0, h().GetDeviceUnitRegister_Min(chf_, &unit_min));
  EXPECT_EQ(0, h().GetDeviceUnitRegister_Max(chf_, &unit_max));
  EXPECT_EQ(5, unit_min);
  EXPECT_EQ(900, unit_max);
}

TEST_F(ChfU3v, ReadsRefreshTheStoredLimitAndMode) {
  OpenWith(FullDescription());
  regs_.WriteU64(GenAPI_FID_DeviceLinkThroughputLimit, 250'000'000ull);
  uint64_t limit = 0;
  ASSERT_EQ(0, h().GetDeviceLinkThroughputLimit(chf_, &limit));
  EXPECT_EQ(250'000'000ull, limit);
  EXPECT_EQ(250'000'000ull, chf_->link_throughput_limit);

  // 5 is not among the entries {0, 1} of the description. The getter still hands the raw 5 to its
  // caller, while the context stores only 1, so the two must not be compared with each other.
  regs_.WriteU32(GenAPI_FID_DeviceLinkThroughputLimitMode, 5);
  uint32_t mode = 0;
  ASSERT_EQ(0, h().GetDeviceLinkThroughputLimitMode(chf_, &mode));
  EXPECT_EQ(5u, mode);
  EXPECT_EQ(1, chf_->link_throughput_limit_mode);  // as a flag
}

// ---------------------------------------------------------------- failures

TEST_F(ChfU3v, RefusedWritesLeaveTheStoredValues) {
  OpenWith(FullDescription());
  // Known values are stored through accepted writes first. The refused writes below use different
  // numbers, so a state that was updated too early would be noticed.
  ASSERT_EQ(0, h().SetDeviceUnitSelector(chf_, 2));
  ASSERT_EQ(0, h().SetDeviceUnitRegisterSelector(chf_, 0x1002));
  ASSERT_EQ(0, h().SetDeviceLinkThroughputLimit(chf_, 1000));
  const GC_ERROR refused = U3V_StatusToGCError(kCameraRefuses);
  // If the status were converted to 0, the comparisons below would accept a success as a refusal,
  // so the test stops here in that case.
  ASSERT_NE(0, refused);

  fakehw::U3vDevice::AnswerPlan plan;
  plan.status = kCameraRefuses;
  // A plan covers one answer only, which is why it is set again before each call that has to fail.
  regs_.PlanNext(plan);
  EXPECT_EQ(refused, h().SetDeviceUnitSelector(chf_, 4));
  EXPECT_EQ(2u, chf_->unit_selector);
  regs_.PlanNext(plan);
  EXPECT_EQ(refused, h().SetDeviceUnitRegisterSelector(chf_, 0x1009));
  EXPECT_EQ(0x1002u, chf_->unit_register_selector);
  regs_.PlanNext(plan);
  EXPECT_EQ(refused, h().SetDeviceLinkThroughputLimit(chf_, 2000));
  EXPECT_EQ(1000u, chf_->link_throughput_limit);
  // A failed read leaves the stored limit too.
  regs_.PlanNext(plan);
  uint64_t limit = 0;
  EXPECT_EQ(refused, h().GetDeviceLinkThroughputLimit(chf_, &limit));
  EXPECT_EQ(1000u, chf_->link_throughput_limit);
}

TEST_F(ChfU3v, SelectorGettersKeepTheStoredValueWhenTheReadFails) {
  OpenWith(FullDescription());
  // The stored values are set directly in the context, not through the camera, so 3 and 0x1007 can
  // reach the outputs only from there.
  chf_->unit_selector = 3;
  chf_->unit_register_selector = 0x1007;
  fakehw::U3vDevice::AnswerPlan plan;
  plan.status = kCameraRefuses;
  uint32_t unit = 0, reg = 0;
  regs_.PlanNext(plan);
  EXPECT_EQ(U3V_StatusToGCError(kCameraRefuses), h().GetDeviceUnitSelector(chf_, &unit));
  regs_.PlanNext(plan);
  EXPECT_EQ(U3V_StatusToGCError(kCameraRefuses), h().GetDeviceUnitRegisterSelector(chf_, &reg));
  // The failed getters return the error and still fill the output with the stored selector, so
  // unit goes from 0 to 3. A caller has to look at the result to know that the value is not fresh
  // from the camera.
  EXPECT_EQ(3u, unit);
  EXPECT_EQ(0x1007u, reg);
}

TEST_F(ChfU3v, CameraWithoutThroughputRegistersPassesTheMappedMissingRegisterCode) {
  // The description holds just the unit selector, so the throughput features are absent from the
  // register list. Reading, writing and asking for the maximum then all end in the converted
  // U3V_STAT_REGISTER_ERROR.
  OpenWith(DescriptionBuilder()
               .Enumeration("DeviceUnitSelector", GenAPI_FID_DeviceUnitSelector, {1, 2}, false)
               .Text());
  const GC_ERROR missing = U3V_StatusToGCError(U3V_STAT_REGISTER_ERROR);
  ASSERT_NE(0, missing);
  // Stays 77 through both the failed read and the attempt to set 5, since the state follows
  // successful accesses only.
  chf_->link_throughput_limit = 77;
  uint64_t value = 0;
  uint32_t mode = 0;
  EXPECT_EQ(missing, h().GetDeviceLinkThroughputLimit(chf_, &value));
  EXPECT_EQ(missing, h().GetDeviceLinkThroughputLimit_Max(chf_, &value));
  EXPECT_EQ(missing, h().SetDeviceLinkThroughputLimit(chf_, 5));
  EXPECT_EQ(missing, h().GetDeviceLinkThroughputLimitMode(chf_, &mode));
  EXPECT_EQ(77u, chf_->link_throughput_limit);
}

TEST_F(ChfU3v, GuardsRefuseBeforeTheCamera) {
  OpenWith(FullDescription());
  uint32_t value = 0;
  // A null context and a null output pointer are both answered with GC_ERR_INVALID_PARAMETER.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, CHF_U3V_GetDeviceUnitSelector(nullptr, &value));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, h().GetImageAbsoluteOffsetX(chf_, nullptr));
  // Without register access in the device-access table: not implemented.
  auto set_reg = dal_->handlers.SetReg;
  dal_->handlers.SetReg = nullptr;
  const size_t mark = Mark();
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h().SetDeviceUnitSelector(chf_, 2));
  // The guard also applies to a slot that only returns a constant: with SetReg missing, it answers
  // GC_ERR_NOT_IMPLEMENTED although it would not have used the camera.
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h().GetDeviceLinkThroughputLimitMode_Capab(chf_, &value));
  EXPECT_TRUE(Since(mark).empty());
  // The saved entry is put back so that whatever still uses the open camera, teardown included,
  // finds the table as it was.
  dal_->handlers.SetReg = set_reg;
  // A context outside a camera reaches no sensor layer.
  CHF_Context loose{};
  CHF_U3V_Fill_Handlers(&loose);
  // The handler is filled in and gets called, but it answers GC_ERR_INVALID_PARAMETER, not the
  // GC_ERR_NOT_IMPLEMENTED seen above for a camera whose table lacks SetReg.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, loose.handlers.SetDeviceUnitSelector(&loose, 1));
}

// Each register-backed slot quotes its own register-list call and its own
// handler name when the camera refuses.
TEST_F(ChfU3v, EachRefusedRegisterCallNamesItsCallAndHandler) {
  OpenWith(FullDescription());
  // func and call are the handler name and call text expected in the log. run wraps the call in
  // one common signature, since the handlers differ in the type of their value or output. The
  // lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* func;
    const char* call;
    GC_ERROR (*run)(CHF_Context*);
  };
  // The call texts are compared character for character, including argument names such as value
  // and &min and the cast in the limit's setter. When the logged text of a handler changes, its
  // row has to change with it.
  const Case cases[] = {
      {"CHF_U3V_SetDeviceLinkThroughputLimitMode",
       "SetValue32(GenAPI_FID_DeviceLinkThroughputLimitMode, value)",
       [](CHF_Context* c) { return CHF_U3V_SetDeviceLinkThroughputLimitMode(c, 1); }},
      {"CHF_U3V_GetDeviceLinkThroughputLimitMode",
       "GetValue32(GenAPI_FID_DeviceLinkThroughputLimitMode, value)",
       [](CHF_Context* c) {
         uint32_t v = 0;
         return CHF_U3V_GetDeviceLinkThroughputLimitMode(c, &v);
       }},
      {"CHF_U3V_SetDeviceLinkThroughputLimit",
       "SetValueInt(GenAPI_FID_DeviceLinkThroughputLimit, (uint64_t)value)",
       [](CHF_Context* c) { return CHF_U3V_SetDeviceLinkThroughputLimit(c, 1000); }},
      {"CHF_U3V_GetDeviceLinkThroughputLimit",
       "GetValueInt(GenAPI_FID_DeviceLinkThroughputLimit, value)",
       [](CHF_Context* c) {
         uint64_t v = 0;
         return CHF_U3V_GetDeviceLinkThroughputLimit(c, &v);
       }},
      {"CHF_U3V_GetDeviceLinkThroughputLimit_Min",
       "GetMinUint64(GenAPI_FID_DeviceLinkThroughputLimit, &min)",
       [](CHF_Context* c) {
         uint64_t v = 0;
         return CHF_U3V_GetDeviceLinkThroughputLimit_Min(c, &v);
       }},
      {"CHF_U3V_GetDeviceLinkThroughputLimit_Max",
       "GetMaxUint64(GenAPI_FID_DeviceLinkThroughputLimit, &max)",
       [](CHF_Context* c) {
         uint64_t v = 0;
         return CHF_U3V_GetDeviceLinkThroughputLimit_Max(c, &v);
       }},
      {"CHF_U3V_SetDeviceUnitSelector", "SetValue32(GenAPI_FID_DeviceUnitSelector, value)",
       [](CHF_Context* c) { return CHF_U3V_SetDeviceUnitSelector(c, 2); }},
      {"CHF_U3V_GetDeviceUnitSelector", "GetValue32(GenAPI_FID_DeviceUnitSelector, value)",
       [](CHF_Context* c) {
         uint32_t v = 0;
         return CHF_U3V_GetDeviceUnitSelector(c, &v);
       }},
      {"CHF_U3V_SetDeviceUnitRegisterSelector",
       "SetValue32(GenAPI_FID_DeviceUnitRegisterSelector, value)",
       [](CHF_Context* c) { return CHF_U3V_SetDeviceUnitRegisterSelector(c, 0x1001); }},
      {"CHF_U3V_GetDeviceUnitRegisterSelector",
       "GetValue32(GenAPI_FID_DeviceUnitRegisterSelector, value)",
       [](CHF_Context* c) {
         uint32_t v = 0;
         return CHF_U3V_GetDeviceUnitRegisterSelector(c, &v);
       }},
      {"CHF_U3V_SetDeviceUnitRegister", "SetValue32(GenAPI_FID_DeviceUnitRegister, value)",
       [](CHF_Context* c) { return CHF_U3V_SetDeviceUnitRegister(c, 7); }},
      {"CHF_U3V_GetDeviceUnitRegister", "GetValue32(GenAPI_FID_DeviceUnitRegister, value)",
       [](CHF_Context* c) {
         uint32_t v = 0;
         return CHF_U3V_GetDeviceUnitRegister(c, &v);
       }},
      {"CHF_U3V_GetDeviceUnitRegister_Min", "GetMinUint32(GenAPI_FID_DeviceUnitRegister, &min)",
       [](CHF_Context* c) {
         int32_t v = 0;
         return CHF_U3V_GetDeviceUnitRegister_Min(c, &v);
       }},
      {"CHF_U3V_GetDeviceUnitRegister_Max", "GetMaxUint32(GenAPI_FID_DeviceUnitRegister, &max)",
       [](CHF_Context* c) {
         int32_t v = 0;
         return CHF_U3V_GetDeviceUnitRegister_Max(c, &v);
       }},
      {"CHF_U3V_GetImageAbsoluteOffsetX", "GetValue32(GenAPI_FID_ImageAbsoluteOffsetX, value)",
       [](CHF_Context* c) {
         uint32_t v = 0;
         return CHF_U3V_GetImageAbsoluteOffsetX(c, &v);
       }},
      {"CHF_U3V_GetImageAbsoluteOffsetY", "GetValue32(GenAPI_FID_ImageAbsoluteOffsetY, value)",
       [](CHF_Context* c) {
         uint32_t v = 0;
         return CHF_U3V_GetImageAbsoluteOffsetY(c, &v);
       }},
  };
  const GC_ERROR refused = U3V_StatusToGCError(kCameraRefuses);
  fakehw::U3vDevice::AnswerPlan plan;
  plan.status = kCameraRefuses;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.func);
    GC_ERROR r = GC_ERR_SUCCESS;
    // Planned anew for each case, because the previous case used up its refusal.
    regs_.PlanNext(plan);
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.run(chf_); });
    EXPECT_EQ(refused, r);
    // For the unit selector's setter the line ends in
    // "genapi.SetValue32(GenAPI_FID_DeviceUnitSelector, value) in:../Layers/CHF/CHF_U3V
    // CHF_U3V_SetDeviceUnitSelector/Line:0". The text is searched for within the captured log, so
    // other output around it does no harm.
    const std::string line =
        std::string("kvFGenTL Fatal error: SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: "
                    "ondalctx->u3v_handlers->genapi.") +
        c.call + " in:../Layers/CHF/CHF_U3V " + c.func + "/Line:0\n";
    EXPECT_NE(std::string::npos, log.find(line)) << log;
  }
}

// The unit slots trace the value they write before the write and the value
// they read after the read; the limit maximum traces it in MB/s.
TEST_F(ChfU3v, UnitSlotsTraceTheirValues) {
  OpenWith(FullDescription());
  // Planted before the calls below. The read of the unit register has to come before the write of
  // 17, or it would trace 17 instead of 4242.
  regs_.WriteU32(GenAPI_FID_DeviceUnitRegister, 4242);
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(0, h().SetDeviceUnitSelector(chf_, 3));
    EXPECT_EQ(0, h().SetDeviceUnitRegisterSelector(chf_, 0x1001));
    uint32_t v = 0;
    EXPECT_EQ(0, h().GetDeviceUnitSelector(chf_, &v));
    EXPECT_EQ(0, h().GetDeviceUnitRegisterSelector(chf_, &v));
    EXPECT_EQ(0, h().GetDeviceUnitRegister(chf_, &v));
    EXPECT_EQ(0, h().SetDeviceUnitRegister(chf_, 17));
  });
  // Values are traced in decimal, so 0x1001 is expected as 4097. The space and newline after the
  // number are part of the search, which keeps "Value:3" from matching a longer number such as 30.
  for (const char* want :
       {"SetDeviceUnitSelector Value:3 \n", "SetDeviceUnitRegisterSelector Value:4097 \n",
        "GetDeviceUnitSelector Value:3 \n", "GetDeviceUnitRegisterSelector Value:4097 \n",
        "GetDeviceUnitRegister Value:4242 \n", "SetDeviceUnitRegister Value:17 \n"}) {
    EXPECT_NE(std::string::npos, log.find(want)) << want;
  }
  // A refused write still traced the value it tried.
  fakehw::U3vDevice::AnswerPlan plan;
  plan.status = kCameraRefuses;
  regs_.PlanNext(plan);
  // The write of 99 fails, yet its trace must be there, which holds only if the handler traces
  // before it accesses the register.
  const std::string refused = kvtest::LoggedAt(
      KV_DL_TRACE, [&] { EXPECT_NE(0, h().SetDeviceUnitRegister(chf_, 99)); });
  EXPECT_NE(std::string::npos, refused.find("SetDeviceUnitRegister Value:99 \n"));

  // The trace divides by 1,000,000: 400,000,000 bytes become 400.000000, whereas dividing by 1024
  // x 1024 would give about 381.47.
  regs_.WriteU64(GenAPI_FID_DeviceLinkThroughputLimit + 8, 400'000'000ull);
  const std::string max = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    uint64_t v = 0;
    EXPECT_EQ(0, h().GetDeviceLinkThroughputLimit_Max(chf_, &v));
  });
  EXPECT_NE(std::string::npos,
            max.find("CHF_U3V_GetDeviceLinkThroughputLimit_Max: 400.000000 MegaBytes/sec.\n"));
}

// ----------------------------------------------------- transport target

int32_t g_target_seen = -1;
// The result RecordTarget gives next. It is a global because the handler slot takes a plain
// function, which cannot capture test state. Globals keep their value between tests, so a test
// sets it before use.
GC_ERROR g_target_answer = GC_ERR_SUCCESS;
// Stands in for the device-access handler: it notes the target even when it is told to fail, so a
// test can see that a refused request did arrive.
GC_ERROR RecordTarget(DAL_Context*, int32_t target) {
  g_target_seen = target;
  return g_target_answer;
}

TEST_F(ChfU3v, TransportDataTargetGoesToTheDeviceAccessLayerAndIsKeptOnSuccess) {
  OpenWith(FullDescription());
  dal_->handlers.SetTransportDataTarget = RecordTarget;
  g_target_answer = GC_ERR_SUCCESS;
  EXPECT_EQ(0, h().SetTransportDataTarget(chf_, 2));
  EXPECT_EQ(2, g_target_seen);
  // From here on the layer below refuses. The request for 5 is passed down and its error comes
  // back unchanged.
  g_target_answer = GC_ERR_INVALID_PARAMETER;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, h().SetTransportDataTarget(chf_, 5));
  EXPECT_EQ(5, g_target_seen);
  uint32_t target = 0;
  EXPECT_EQ(0, h().GetTransportDataTarget(chf_, &target));
  // The getter gives 2, the last target that was accepted, and not 5, the last one tried.
  EXPECT_EQ(2u, target);
}

}  // namespace
