// The temperature handlers of USB3 Vision cameras on the kit's USB3 Vision
// camera: each of the fifteen slots reaches its own register, a register the
// camera lacks answers -1015 (except the temperature read), and camera
// failures come back converted.
#include <gtest/gtest.h>

#include <string>

#include "Layers/TAL/TAL_U3V.h"
#include "tests/Layers/DAL/DAL_U3V/u3v_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using u3vcam::DescriptionBuilder;

// The status the camera is told to answer with in the failure tests. They compare against
// U3V_StatusToGCError of this value instead of a fixed error code, so they check that the
// conversion is applied, not what it yields.
constexpr uint16_t kCameraRefuses = 0x8006;

// Each test calls OpenCamera first, because tal_ is null until then. It points into the CAL
// context held by the harness, so the fixture does not own it and must not free it.
class TalU3v : public u3vcam::U3vCameraTest {
 protected:
  // Opens a camera whose description has a DeviceTemperature feature (the
  // one temperature feature the description reader knows) and, with all,
  // adds the other temperature registers to its register list as a camera
  // whose description names them would have them (and the camera holds
  // them).
  void OpenCamera(bool all) {
    // The choice of registers is made in two stages. The description decides whether
    // DeviceTemperature exists, and the loops further down add the other ten registers by hand.
    // With all false only Width is described, so no temperature register is present.
    DescriptionBuilder d;
    if (all) d.Float("DeviceTemperature", TAL_U3V_FID_DeviceTemperature);
    d.Integer("Width", 0x200210);
    // The ASSERT_ macros leave the function with a plain return, which is why this helper and
    // AddRegister are void.
    ASSERT_EQ(0, Open(d.Text())) << static_cast<int>(harness_.failed_step());
    tal_ = &harness_.cal()->TAL_ctx;
    // The fill comes after Open because the TAL context it writes to is reached through the
    // harness's opened camera.
    ASSERT_EQ(0, TAL_U3V_Fill_Handlers(tal_));
    if (!all) return;
    // DeviceTemperature is in neither loop because the description has already added it. That
    // makes 4 integer, 6 float and 1 described register, 11 in all. Four of them, the control
    // mode, element selector, control target and element value, have both a setter and a getter,
    // which gives the 15 slots.
    for (uint32_t key : {TAL_U3V_FID_DeviceTemperatureSelector,
                         TAL_U3V_FID_DeviceTemperatureSelector_Settable,
                         TAL_U3V_FID_DeviceTemperatureControlMode,
                         TAL_U3V_FID_DeviceTemperatureElementSelector}) {
      AddRegister(key, U3V_REG_TYPE_INT32);
    }
    for (uint32_t key : {TAL_U3V_FID_DeviceTemperatureControlTarget,
                         TAL_U3V_FID_DeviceTemperatureControlTarget_Min,
                         TAL_U3V_FID_DeviceTemperatureControlTarget_Max,
                         TAL_U3V_FID_DeviceTemperatureElementValue,
                         TAL_U3V_FID_DeviceTemperatureElementValue_Min,
                         TAL_U3V_FID_DeviceTemperatureElementValue_Max}) {
      AddRegister(key, U3V_REG_TYPE_FLOAT);
    }
  }
  // A register has to exist on two sides: as an entry in the DAL's register list, which the
  // handlers look up by key, and as memory in the camera, which answers the access.
  void AddRegister(uint32_t key, uint32_t type) {
    Reg* reg = dal_->u3v_handlers->genapi.NewRegister();
    ASSERT_NE(nullptr, reg);
    reg->key = key;
    // The key doubles as the address. This lets the tests look into the camera's memory with the
    // same key that the handler uses, with no second table of addresses.
    reg->address = key;
    reg->type = type;
    reg->length = 4;
    reg->name = "reg" + std::to_string(key);
    // The camera must hold the same four bytes that the entry describes, since both the integer
    // and the float registers have a length of 4.
    regs_.HoldRegister(key, 4, true);
  }
  TAL_Handlers& h() { return tal_->handlers; }
  TAL_Context* tal_ = nullptr;
};

// This and the three similar structs pair a handler with the register it has to reach. The
// functions are named directly and not taken from the slots, so the fill is checked by its own
// test.
struct U32Setter {
  const char* name;
  GC_ERROR (*set)(TAL_Context*, uint32_t);
  uint32_t key;
};
// The settable row belongs with the setters because that handler does not compare the value with a
// range. It writes the value to a register of its own and leaves the verdict to the camera.
const U32Setter kU32Setters[] = {
    {"selector", TAL_U3V_SetDeviceTemperatureSelector, TAL_U3V_FID_DeviceTemperatureSelector},
    {"selector settable", TAL_U3V_isSetDeviceTemperatureSelectorSettable,
     TAL_U3V_FID_DeviceTemperatureSelector_Settable},
    {"control mode", TAL_U3V_SetDeviceTemperatureControlMode,
     TAL_U3V_FID_DeviceTemperatureControlMode},
    {"element selector", TAL_U3V_SetDeviceTemperatureElementSelector,
     TAL_U3V_FID_DeviceTemperatureElementSelector},
};
struct U32Getter {
  const char* name;
  GC_ERROR (*get)(TAL_Context*, uint32_t*);
  uint32_t key;
};
// The temperature selector has no row here, as its getter is not among the register handlers. The
// four tables hold 4 + 2 + 2 + 7 = 15 rows, one for each replaced slot.
const U32Getter kU32Getters[] = {
    {"control mode", TAL_U3V_GetDeviceTemperatureControlMode,
     TAL_U3V_FID_DeviceTemperatureControlMode},
    {"element selector", TAL_U3V_GetDeviceTemperatureElementSelector,
     TAL_U3V_FID_DeviceTemperatureElementSelector},
};
struct FloatSetter {
  const char* name;
  GC_ERROR (*set)(TAL_Context*, float);
  uint32_t key;
};
const FloatSetter kFloatSetters[] = {
    {"control target", TAL_U3V_SetDeviceTemperatureControlTarget,
     TAL_U3V_FID_DeviceTemperatureControlTarget},
    {"element value", TAL_U3V_SetDeviceTemperatureElementValue,
     TAL_U3V_FID_DeviceTemperatureElementValue},
};
struct FloatGetter {
  const char* name;
  GC_ERROR (*get)(TAL_Context*, float*);
  uint32_t key;
};
// The temperature row is the exception in the missing register test, which recognises it by
// comparing the function pointer.
const FloatGetter kFloatGetters[] = {
    {"temperature", TAL_U3V_GetDeviceTemperature, TAL_U3V_FID_DeviceTemperature},
    {"control target", TAL_U3V_GetDeviceTemperatureControlTarget,
     TAL_U3V_FID_DeviceTemperatureControlTarget},
    {"control target max", TAL_U3V_GetDeviceTemperatureControlTarget_Max,
     TAL_U3V_FID_DeviceTemperatureControlTarget_Max},
    {"control target min", TAL_U3V_GetDeviceTemperatureControlTarget_Min,
     TAL_U3V_FID_DeviceTemperatureControlTarget_Min},
    {"element value", TAL_U3V_GetDeviceTemperatureElementValue,
     TAL_U3V_FID_DeviceTemperatureElementValue},
    {"element value max", TAL_U3V_GetDeviceTemperatureElementValue_Max,
     TAL_U3V_FID_DeviceTemperatureElementValue_Max},
    {"element value min", TAL_U3V_GetDeviceTemperatureElementValue_Min,
     TAL_U3V_FID_DeviceTemperatureElementValue_Min},
};

TEST_F(TalU3v, FillKeepsTheDefaultsAndSetsTheFifteenRegisterSlots) {
  OpenCamera(true);
  EXPECT_EQ(TAL_HANDLER_COUNT, TAL_FirstEmptySlot(&h()));
  // A second table holding just the defaults serves as the baseline for finding out which slots
  // the USB3 Vision fill replaced.
  TAL_Context defaults{};
  TAL_Default_Fill_Handlers(&defaults);
  // The table is walked as an array of pointers. This holds as long as TAL_Handlers contains
  // nothing but TAL_HANDLER_COUNT function pointers; a member of another kind would break the
  // loop.
  const auto* mine = reinterpret_cast<void* const*>(&h());
  const auto* theirs = reinterpret_cast<void* const*>(&defaults.handlers);
  int replaced = 0;
  for (uint32_t slot = 0; slot < TAL_HANDLER_COUNT; ++slot) {
    if (mine[slot] != theirs[slot]) ++replaced;
  }
  // The exact count catches both a register slot left at its default and a default replaced by
  // accident.
  EXPECT_EQ(15, replaced);
  EXPECT_EQ(&TAL_U3V_GetDeviceTemperature, h().GetDeviceTemperature);
  EXPECT_EQ(&TAL_U3V_isSetDeviceTemperatureSelectorSettable,
            h().IsDeviceTemperatureSelector_Settable);
  // These two stand for the slots without a register: they still hold the default functions.
  EXPECT_EQ(defaults.handlers.DeviceTemperatureControlPoll, h().DeviceTemperatureControlPoll);
  EXPECT_EQ(defaults.handlers.GetDeviceTemperatureControlTargetMinimum,
            h().GetDeviceTemperatureControlTargetMinimum);
}

TEST_F(TalU3v, EverySlotReachesItsOwnRegisterWithTheValueUnchanged) {
  OpenCamera(true);
  // The counter runs on through the four loops, so no two rows share a value and a handler that
  // reaches a neighbour's register is noticed. The integer setters write 0xA1 to 0xA4, the integer
  // getters read 45 and 46, the float setters write -5.5 and -4.5, and the float getters read
  // 29.25 to 35.25.
  uint32_t n = 0;
  for (const U32Setter& c : kU32Setters) {
    SCOPED_TRACE(c.name);
    const uint32_t value = 0xA0 + ++n;  // not validated by the layer
    EXPECT_EQ(0, c.set(tal_, value));
    EXPECT_EQ(value, regs_.ReadU32(c.key));
  }
  for (const U32Getter& c : kU32Getters) {
    SCOPED_TRACE(c.name);
    // For getters the value is planted in the camera's memory first, and the output starts at 0,
    // so a match can only come from the register.
    regs_.WriteU32(c.key, 40 + ++n);
    uint32_t out = 0;
    EXPECT_EQ(0, c.get(tal_, &out));
    EXPECT_EQ(40 + n, out);
  }
  for (const FloatSetter& c : kFloatSetters) {
    SCOPED_TRACE(c.name);
    const float value = -12.5f + static_cast<float>(++n);
    EXPECT_EQ(0, c.set(tal_, value));
    // The value is read from the camera's memory and not through a getter, so a setter and a
    // getter that share the same mistake cannot cover for each other.
    EXPECT_FLOAT_EQ(value, regs_.ReadFloat(c.key));
  }
  for (const FloatGetter& c : kFloatGetters) {
    SCOPED_TRACE(c.name);
    const float value = 20.25f + static_cast<float>(++n);
    regs_.WriteFloat(c.key, value);
    float out = 0;
    EXPECT_EQ(0, c.get(tal_, &out));
    EXPECT_FLOAT_EQ(value, out);
  }
}

TEST_F(TalU3v, WithoutTemperatureRegistersEverySlotButTheTemperatureAnswersMissingRegister) {
  OpenCamera(false);
  // Remembers the current position in the camera's traffic, so that the check at the end sees just
  // what came after opening.
  const size_t mark = Mark();
  for (const U32Setter& c : kU32Setters) EXPECT_EQ(GC_ERR_INVALID_ADDRESS, c.set(tal_, 1)) << c.name;
  for (const FloatSetter& c : kFloatSetters) {
    EXPECT_EQ(GC_ERR_INVALID_ADDRESS, c.set(tal_, 1.0f)) << c.name;
  }
  uint32_t u = 0;
  float f = 0;
  for (const U32Getter& c : kU32Getters) EXPECT_EQ(GC_ERR_INVALID_ADDRESS, c.get(tal_, &u)) << c.name;
  for (const FloatGetter& c : kFloatGetters) {
    // This handler answers a different code from the others, so it is checked separately below,
    // after the traffic check.
    if (c.get == TAL_U3V_GetDeviceTemperature) continue;
    EXPECT_EQ(GC_ERR_INVALID_ADDRESS, c.get(tal_, &f)) << c.name;
  }
  // An empty record proves that the missing register is noticed from the register list, before a
  // command goes out.
  EXPECT_TRUE(Since(mark).empty());  // nothing was sent to the camera
  // The temperature read skips the check: the register list's own answer.
  EXPECT_EQ(U3V_StatusToGCError(U3V_STAT_REGISTER_ERROR), h().GetDeviceTemperature(tal_, &f));
}

TEST_F(TalU3v, CameraFailuresComeBackConverted) {
  OpenCamera(true);
  const GC_ERROR refused = U3V_StatusToGCError(kCameraRefuses);
  // If the conversion gave 0, the comparisons below would also accept a call that succeeded.
  ASSERT_NE(0, refused);
  fakehw::U3vDevice::AnswerPlan plan;
  plan.status = kCameraRefuses;
  // A plan covers the next answer, so it is set again before each of the three calls.
  regs_.PlanNext(plan);
  // The settable check can fail in this way because it is itself a register write.
  EXPECT_EQ(refused, h().IsDeviceTemperatureSelector_Settable(tal_, 3));
  regs_.PlanNext(plan);
  float f = 0;
  EXPECT_EQ(refused, h().GetDeviceTemperature(tal_, &f));
  regs_.PlanNext(plan);
  EXPECT_EQ(refused, h().SetDeviceTemperatureControlTarget(tal_, 5.0f));
}

// Every slot's failure line names its own register-list call, register and
// handler.
TEST_F(TalU3v, EachRefusedSlotNamesItsCallRegisterAndHandler) {
  OpenCamera(true);
  // Holds the handler's name and the call text as they appear in the log, and a wrapper that
  // brings the four handler signatures down to one. The lambdas capture nothing, which is what
  // lets them convert to plain function pointers.
  struct Case {
    const char* func;
    const char* call;
    GC_ERROR (*run)(TAL_Context*);
  };
  // The call texts are matched as literal log output. They say FGenTL_FID_ where the constants
  // used in this test code say TAL_U3V_FID_, so renaming those constants does not change what is
  // expected here.
  const Case cases[] = {
      {"TAL_U3V_SetDeviceTemperatureSelector",
       "SetValue32(FGenTL_FID_DeviceTemperatureSelector, value)",
       [](TAL_Context* c) { return TAL_U3V_SetDeviceTemperatureSelector(c, 1); }},
      {"TAL_U3V_isSetDeviceTemperatureSelectorSettable",
       "SetValue32(FGenTL_FID_DeviceTemperatureSelector_Settable, value)",
       [](TAL_Context* c) { return TAL_U3V_isSetDeviceTemperatureSelectorSettable(c, 1); }},
      {"TAL_U3V_GetDeviceTemperature", "GetValueFloat(FGenTL_FID_DeviceTemperature, value)",
       [](TAL_Context* c) {
         // The output is a throwaway local: the camera refuses the read, so just the return code
         // and the log matter.
         float v = 0;
         return TAL_U3V_GetDeviceTemperature(c, &v);
       }},
      {"TAL_U3V_SetDeviceTemperatureControlMode",
       "SetValue32(FGenTL_FID_DeviceTemperatureControlMode, value)",
       [](TAL_Context* c) { return TAL_U3V_SetDeviceTemperatureControlMode(c, 1); }},
      {"TAL_U3V_GetDeviceTemperatureControlMode",
       "GetValue32(FGenTL_FID_DeviceTemperatureControlMode, value)",
       [](TAL_Context* c) {
         uint32_t v = 0;
         return TAL_U3V_GetDeviceTemperatureControlMode(c, &v);
       }},
      {"TAL_U3V_SetDeviceTemperatureControlTarget",
       "SetValueFloat(FGenTL_FID_DeviceTemperatureControlTarget, value)",
       [](TAL_Context* c) { return TAL_U3V_SetDeviceTemperatureControlTarget(c, 2.5f); }},
      {"TAL_U3V_GetDeviceTemperatureControlTarget",
       "GetValueFloat(FGenTL_FID_DeviceTemperatureControlTarget, value)",
       [](TAL_Context* c) {
         float v = 0;
         return TAL_U3V_GetDeviceTemperatureControlTarget(c, &v);
       }},
      {"TAL_U3V_GetDeviceTemperatureControlTarget_Max",
       "GetValueFloat(FGenTL_FID_DeviceTemperatureControlTarget_Max, value)",
       [](TAL_Context* c) {
         float v = 0;
         return TAL_U3V_GetDeviceTemperatureControlTarget_Max(c, &v);
       }},
      {"TAL_U3V_GetDeviceTemperatureControlTarget_Min",
       "GetValueFloat(FGenTL_FID_DeviceTemperatureControlTarget_Min, value)",
       [](TAL_Context* c) {
         float v = 0;
         return TAL_U3V_GetDeviceTemperatureControlTarget_Min(c, &v);
       }},
      {"TAL_U3V_SetDeviceTemperatureElementSelector",
       "SetValue32(FGenTL_FID_DeviceTemperatureElementSelector, value)",
       [](TAL_Context* c) { return TAL_U3V_SetDeviceTemperatureElementSelector(c, 1); }},
      {"TAL_U3V_GetDeviceTemperatureElementSelector",
       "GetValue32(FGenTL_FID_DeviceTemperatureElementSelector, value)",
       [](TAL_Context* c) {
         uint32_t v = 0;
         return TAL_U3V_GetDeviceTemperatureElementSelector(c, &v);
       }},
      {"TAL_U3V_SetDeviceTemperatureElementValue",
       "SetValueFloat(FGenTL_FID_DeviceTemperatureElementValue, value)",
       [](TAL_Context* c) { return TAL_U3V_SetDeviceTemperatureElementValue(c, 2.5f); }},
      {"TAL_U3V_GetDeviceTemperatureElementValue",
       "GetValueFloat(FGenTL_FID_DeviceTemperatureElementValue, value)",
       [](TAL_Context* c) {
         float v = 0;
         return TAL_U3V_GetDeviceTemperatureElementValue(c, &v);
       }},
      {"TAL_U3V_GetDeviceTemperatureElementValue_Max",
       "GetValueFloat(FGenTL_FID_DeviceTemperatureElementValue_Max, value)",
       [](TAL_Context* c) {
         float v = 0;
         return TAL_U3V_GetDeviceTemperatureElementValue_Max(c, &v);
       }},
      {"TAL_U3V_GetDeviceTemperatureElementValue_Min",
       "GetValueFloat(FGenTL_FID_DeviceTemperatureElementValue_Min, value)",
       [](TAL_Context* c) {
         float v = 0;
         return TAL_U3V_GetDeviceTemperatureElementValue_Min(c, &v);
       }},
  };
  const GC_ERROR refused = U3V_StatusToGCError(kCameraRefuses);
  fakehw::U3vDevice::AnswerPlan plan;
  plan.status = kCameraRefuses;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.func);
    // Starts as success, so a run that never reached the handler would not pass for a refusal.
    GC_ERROR r = GC_ERR_SUCCESS;
    // The refusal is planned anew for each row, directly before the handler runs, so no other
    // exchange can use it up.
    regs_.PlanNext(plan);
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.run(tal_); });
    EXPECT_EQ(refused, r);
    // The line is put together from a fixed prefix, the register-list call, the source file and
    // the handler name. A handler copied from its neighbour with the wrong name or register in its
    // message therefore fails its row.
    const std::string line =
        std::string("kvFGenTL Fatal error: SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: onGEN_API.") +
        c.call + " in:../Layers/TAL/TAL_U3V.cpp " + c.func + "/Line:0\n";
    // The line is searched for and not compared whole, so other output of the same call does not
    // matter. The complete log is printed on a mismatch.
    EXPECT_NE(std::string::npos, log.find(line)) << log;
  }
}

TEST_F(TalU3v, GuardsRefuseBeforeTheCamera) {
  OpenCamera(true);
  // This one is called directly, because both the context and the output are null.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, TAL_U3V_GetDeviceTemperature(nullptr, nullptr));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, h().GetDeviceTemperatureControlMode(tal_, nullptr));
  // Kept so that it can be put back at the end, which leaves the DAL table complete when the
  // fixture is torn down.
  auto get_reg = dal_->handlers.GetReg;
  dal_->handlers.GetReg = nullptr;
  float f = 0;
  // The output pointer is valid here, so the refusal comes from the missing GetReg alone. It is
  // the same answer that the default Initialize gives in this situation.
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h().GetDeviceTemperature(tal_, &f));
  dal_->handlers.GetReg = get_reg;
}

}  // namespace
