// The temperature sets of the maker's USB cameras on kit cameras: the ZV
// set against the microcontroller's status record and cooling commands
// (cooled groups, selectors, elements, mode, target, fan threshold, close),
// the AR1820HS set on its board and sensor registers, the CX3 sets with the
// AR2020CS die and the time-of-flight VCSEL board, the sensor register bit
// helpers they use, and a camera removed while it is read.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/SAL/B/SAL_USB_SensorBits.h"
#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_ModelConfig.h"
#include "Layers/TAL/TAL_USB.h"
#include "tests/Layers/CHF/test_chf_usb_kit.h"
#include "tests/support/log_capture.h"

namespace {

using usbkit::Family;
using usbkit::Options;
using usbkit::UsbKitCamera;
using Commands = std::vector<std::pair<uint8_t, uint16_t>>;

// These three are the first half of the pairs in Commands; the second half is the 16-bit argument.
// The mode takes 0 or 1, while the target and the fan threshold travel in hundredths of a degree.
constexpr uint8_t kTecMode = 0x01;
constexpr uint8_t kTecTarget = 0x02;
constexpr uint8_t kFan = 0x03;

// The default pair 888 and 39 selects a camera of the type 39 group, which refuses element 12.
// Tests that need another group pass their own model and type.
Options Zv(uint32_t model = 888, uint32_t type = 39) {
  Options o;
  o.family = Family::kZv;
  o.attributes = {model, type, 3, 5, 0, 0};
  o.fill_tal = TAL_USB_ZV_GP_Fill_Handlers;
  return o;
}
Options Ar1820hs() {
  Options o;
  o.family = Family::kAr1820hs;
  o.attributes = {257, 31, 3, 5, 0, 0};
  o.fill_tal = TAL_USB_ZA_AR1820HS_Fill_Handlers;
  return o;
}
// The fill function is a parameter because three handler sets, the common one, the AR2020CS one
// and the time-of-flight one, run on the same kind of kit camera.
Options Cx3(int32_t (*fill)(TAL_Context*), uint32_t type) {
  Options o;
  o.family = Family::kCx3;
  o.attributes = {1566, type, 3, 5, 0, 3};
  o.fill_tal = fill;
  return o;
}

// ---- ZV ----

class TalUsbZv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.Open(Zv()));
    // The TAL's Initialize result is kept apart from the result of Open, so it has to be checked
    // on its own.
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.tal_initialize_result());
    // Tc, current, voltage, Tc duty, Th, current, voltage, Th duty, Tf, Tf duty.
    cam_.mcu_.SetCameraStatus({-250, 1500, 12000, 4550, 2125, 250, 5000, 3300, 3075, 6000});
  }
  // Goes through the feature ids, so selecting and reading take the path of a real caller. Tests
  // that want a value the setter might refuse write the context field themselves. The start value
  // of -1000 shows up if a read succeeds without writing anything.
  float Temperature(uint32_t selector) {
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceTemperatureSelector, selector));
    float t = -1000.0f;
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.Read(FGenTL_FID_DeviceTemperature, &t)) << selector;
    return t;
  }
  // Returns the cooling commands sent since the previous call and moves the mark forward. A call
  // whose result is dropped discards what was sent before, such as during opening, so the next
  // result holds just the step under test.
  Commands NewCommands() {
    Commands all = cam_.mcu_.CoolingCommands();
    Commands fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  UsbKitCamera cam_;
  // Number of commands already handed out. It stays valid as an offset as long as the
  // microcontroller's list only grows.
  size_t seen_ = 0;
};

TEST_F(TalUsbZv, TemperatureSelectorsReadTheirStatusRecordFields) {
  // The record consists of 16-bit fields in hundredths, so the byte offset is twice the field's
  // index. Tc is field 0 at byte 0 with -250, or -2.5 degrees; Th is field 4 at byte 8 with 2125;
  // Tf is field 8 at byte 16 with 3075.
  EXPECT_FLOAT_EQ(-2.5f, Temperature(2)) << "byte 0";
  EXPECT_FLOAT_EQ(21.25f, Temperature(1)) << "byte 8";
  EXPECT_FLOAT_EQ(30.75f, Temperature(3)) << "byte 16";
  TAL_Context* tal = cam_.tal();
  // Written straight to the context to reach the getter's own handling of a selector it does not
  // know, whatever the setter would have said.
  tal->temperature_selector = 4;
  float t = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, tal->handlers.GetDeviceTemperature(tal, &t));
  });
  EXPECT_NE(std::string::npos,
            log.find("TAL_USB_ZV_GP_GetDeviceTemperature - ERROR: invalid sensor selector\n"));
}

TEST_F(TalUsbZv, ElementsReadTheDutiesAndTec2IsRefusedOnTheType39Models) {
  TAL_Context* tal = cam_.tal();
  struct Case {
    uint32_t element;
    GC_ERROR set;
    float value;
  };
  // Element 11 answers the Tc duty, 4550 / 100 = 45.5, and element 31 the Tf duty, 6000 / 100 =
  // 60. Elements 12 and 13 are refused when they are selected, so they have no value to compare.
  const Case cases[] = {{11, GC_ERR_SUCCESS, 45.5f},
                        {31, GC_ERR_SUCCESS, 60.0f},
                        {12, GC_ERR_NOT_IMPLEMENTED, 0},
                        {13, GC_ERR_NOT_IMPLEMENTED, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(c.set, tal->handlers.SetDeviceTemperatureElementSelector(tal, c.element)) << c.element;
    // After a refusal the earlier element is still selected, so a read here would answer that
    // element's duty.
    if (c.set != GC_ERR_SUCCESS) continue;
    float v = -1;
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.Read(FGenTL_FID_DeviceTemperatureElementValue, &v));
    EXPECT_FLOAT_EQ(c.value, v) << c.element;
  }
  EXPECT_EQ(31u, tal->element_selector) << "a refused selector keeps the last one";
  // Element 40 is placed in the context directly, so it is the value getter that has to refuse it.
  tal->element_selector = 40;
  float v = 0;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, tal->handlers.GetDeviceTemperatureElementValue(tal, &v));
}

TEST(TalUsbZvModels, Tec2OnAModelOutsideTheType39Group) {
  UsbKitCamera cam;
  // Model 219 with type 26 lies outside the type 39 group, so element 12, refused there, can be
  // selected here.
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(Zv(219, 26)));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.tal_initialize_result());
  // Just the eighth field is set. Its index 7 puts it at byte 14, and 3300 / 100 gives 33.
  cam.mcu_.SetCameraStatus({0, 0, 0, 0, 0, 0, 0, 3300});
  TAL_Context* tal = cam.tal();
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureElementSelector(tal, 12));
  float v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperatureElementValue(tal, &v));
  EXPECT_FLOAT_EQ(33.0f, v) << "byte 14";
}

TEST_F(TalUsbZv, ModeOffAndAutoAreSentManualIsOnlyStored) {
  // Discards the commands sent while the camera was opened.
  NewCommands();
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceTemperatureControlMode, 1));
  EXPECT_EQ((Commands{{kTecMode, 1}}), NewCommands());
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceTemperatureControlMode, 0));
  EXPECT_EQ((Commands{{kTecMode, 0}}), NewCommands());
  TAL_Context* tal = cam_.tal();
  // Mode 2 reaches the context but not the camera: no command goes out. Later code that needs to
  // know about manual mode has to look at the stored value.
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureControlMode(tal, 2));
  EXPECT_TRUE(NewCommands().empty());
  EXPECT_EQ(2u, tal->control_mode);
}

TEST_F(TalUsbZv, ModeReadsTheCoolingFlagsAndTheStoredModeWhenTheyCannotBeRead) {
  TAL_Context* tal = cam_.tal();
  // Mode 2 is stored first because the flags can only yield 0 or 1. An answer of 2 therefore has
  // to come from the stored mode.
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureControlMode(tal, 2));
  struct Case {
    uint8_t flags;
    uint32_t mode;
  };
  // Automatic mode needs both bits of 0x30. 0xF3 has them among others and gives 1, while 0x10 or
  // 0x20 alone gives 0.
  for (const Case& c : {Case{0x30, 1}, Case{0xF3, 1}, Case{0x10, 0}, Case{0x20, 0}, Case{0, 0}}) {
    cam_.mcu_.SetRam(33, {c.flags});
    uint32_t mode = 99;
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.Read(FGenTL_FID_DeviceTemperatureControlMode, &mode));
    EXPECT_EQ(c.mode, mode) << std::hex << static_cast<int>(c.flags);
  }
  // A failed flag read answers the stored mode.
  static const TAL_ExternalOps kFailingFlags = {
      [](DAL_Context*, uint32_t, uint32_t*) -> GC_ERROR { return GC_ERR_IO; }, nullptr, nullptr};
  // The replacement is set without naming a camera, so it reaches beyond this one. The table is
  // static because the hook is handed a pointer to it.
  TAL_SetExternalOps(&kFailingFlags);
  uint32_t mode = 99;
  const GC_ERROR r = tal->handlers.GetDeviceTemperatureControlMode(tal, &mode);
  // Removed before the results are checked, so a failing check cannot leave the replacement in
  // place for later tests.
  TAL_SetExternalOps(nullptr);
  // The failed read is not passed on: the caller sees success together with the stored 2.
  EXPECT_EQ(GC_ERR_SUCCESS, r);
  EXPECT_EQ(2u, mode);
}

TEST_F(TalUsbZv, FanThresholdOnlyInManualAndReadBack) {
  TAL_Context* tal = cam_.tal();
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureElementSelector(tal, 32));
  // Automatic mode is set so that the fan threshold has something to be refused for. The log is
  // cleared next, as this write sends a command itself.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceTemperatureControlMode, 1));
  NewCommands();
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(GC_ERR_ACCESS_DENIED, tal->handlers.SetDeviceTemperatureElementValue(tal, 35.7f));
  });
  EXPECT_NE(std::string::npos,
            log.find("TAL_USB_ZV_GP_SetDeviceFanRPM: TemperatureControl is not in mode Manual\n"));
  // The refusal happens before anything is sent.
  EXPECT_TRUE(NewCommands().empty());

  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceTemperatureControlMode, 2));
  // The fraction is dropped before scaling: 35.7 becomes 35, and 35 x 100 = 3500 is sent. Reading
  // back still gives 35.7, so the answer is the value as it was set and not the one the camera
  // received.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<float>(FGenTL_FID_DeviceTemperatureElementValue, 35.7f));
  EXPECT_EQ((Commands{{kFan, 3500}}), NewCommands()) << "whole degrees x 100";
  float v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Read(FGenTL_FID_DeviceTemperatureElementValue, &v));
  EXPECT_FLOAT_EQ(35.7f, v);

  // Other elements take no value.
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureElementSelector(tal, 11));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, tal->handlers.SetDeviceTemperatureElementValue(tal, 10.0f));
  EXPECT_TRUE(NewCommands().empty());
}

TEST_F(TalUsbZv, TargetInsideTheBoundsIsSentInHundredthsOutsideRefused) {
  TAL_Context* tal = cam_.tal();
  // The bounds are set by hand, so the test does not depend on which form the model was given when
  // it was opened.
  tal->control_target_min_bound = -25.0f;
  tal->control_target_max_bound = 40.0f;
  NewCommands();
  // -5.5 becomes -550 hundredths. The command argument is an unsigned 16-bit number, so it travels
  // in two's complement as 65536 - 550 = 64986.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<float>(FGenTL_FID_DeviceTemperatureControlTarget, -5.5f));
  EXPECT_EQ((Commands{{kTecTarget, static_cast<uint16_t>(-550)}}), NewCommands());
  EXPECT_FLOAT_EQ(-5.5f, tal->control_target);
  // One value above the range, one below it, and NaN, which a plain pair of comparisons against
  // the bounds would let through.
  for (float t : {41.0f, -25.5f, NAN}) {
    EXPECT_EQ(KVGC_ERR_PARAM_NOT_SETTABLE, tal->handlers.SetDeviceTemperatureControlTarget(tal, t))
        << t;
  }
  EXPECT_TRUE(NewCommands().empty());
  // A refused target must leave the last accepted one in the context, as otherwise a reader would
  // see a target the camera never got.
  EXPECT_FLOAT_EQ(-5.5f, tal->control_target);
}

TEST_F(TalUsbZv, ClosingTheCameraSwitchesTheTecOff) {
  NewCommands();
  // Closing runs the TAL's Deinitialize, whose result is kept by the kit. The single mode 0
  // command shows that cooling does not go on after the camera is released.
  cam_.Close();
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.deinitialize_result());
  EXPECT_EQ((Commands{{kTecMode, 0}}), NewCommands());
}

TEST_F(TalUsbZv, ARemovedCameraAnswersAnErrorFromEveryRecordRead) {
  TAL_Context* tal = cam_.tal();
  cam_.Remove();
  for (uint32_t selector : {1u, 2u, 3u}) {
    // The selectors are put in the context directly, because the camera is gone and the reads
    // themselves are under test. This is also how element 12 below reaches its getter on a type 39
    // model, where the setter refuses it.
    tal->temperature_selector = selector;
    float t = 0;
    EXPECT_NE(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperature(tal, &t)) << selector;
  }
  for (uint32_t element : {11u, 12u, 31u}) {
    tal->element_selector = element;
    float v = 0;
    EXPECT_NE(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperatureElementValue(tal, &v)) << element;
  }
  EXPECT_NE(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureControlMode(tal, 1));
  EXPECT_NE(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureControlTarget(tal, 0.0f));
  // Deinitialize has to send the command that switches the TEC off, so it cannot succeed on a
  // removed camera, and it says so.
  EXPECT_NE(GC_ERR_SUCCESS, tal->handlers.Deinitialize(tal));
}

// The cooled groups apply their form again; other ZV cameras lose their
// control range. The target minimum follows the lower bound.
TEST(TalUsbZvInit, CooledGroupsApplyTheirFormAgain) {
  const TAL_USB_ZV_CooledModelRow rows[] = {{888, 1}, {219, 4}, {996, 7}, {1251, 8}};
  struct Case {
    uint32_t model, type;
    char form;  // 0: not cooled
  };
  // Model 258 has no row, so it belongs to no cooled group and stands for the other ZV cameras.
  const Case cases[] = {{888, 39, 'E'}, {219, 26, 'L'}, {996, 26, 'I'}, {1251, 26, 'H'},
                        {258, 26, 0}};
  // The rows must be in place before a camera is opened, since Initialize looks up the group. They
  // are not bound to a camera and stay until they are replaced.
  TAL_USB_ZV_SetCooledModelRows(rows, 4);
  for (const Case& c : cases) {
    UsbKitCamera cam;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(Zv(c.model, c.type))) << c.model;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.tal_initialize_result());
    const TAL_Context* tal = cam.tal();
    if (c.form == 0) {
      // Both bounds at 0 mean that there is no control range, and the target minimum is 0 with
      // them.
      EXPECT_EQ(0.0f, tal->control_target_min_bound) << c.model;
      EXPECT_EQ(0.0f, tal->control_target_max_bound) << c.model;
      EXPECT_EQ(0.0f, tal->target_minimum) << c.model;
      continue;
    }
    // The expected values are taken from the form itself, so changing a form's numbers does not
    // call for a change here.
    const TAL_TemperatureForm* form = TAL_FindTemperatureFormByName(c.form);
    ASSERT_NE(nullptr, form);
    EXPECT_EQ(form->selector, tal->temperature_selector) << c.model;
    // Compares addresses: the context refers to the form's own selector table and does not hold a
    // copy.
    EXPECT_EQ(form->selector_table, tal->selector_table) << c.model;
    EXPECT_EQ(form->control_target_min_bound, tal->control_target_min_bound) << c.model;
    EXPECT_EQ(form->control_target_max_bound, tal->control_target_max_bound) << c.model;
    EXPECT_EQ(form->control_target_min_bound, tal->target_minimum) << c.model;
  }
  // Takes the rows away again so that later tests do not inherit them. With no rows, model 888
  // falls back to group 0, which has no form.
  TAL_USB_ZV_SetCooledModelRows(nullptr, 0);
  EXPECT_EQ(0u, TAL_USB_ZV_CooledGroupOf(888)) << "no shipped rows";
}

TEST(TalUsbZvInit, EightGroupsWithTheirForms) {
  std::string forms;
  // Runs from 0 to 9, one step past either end of the eight groups, so the string also pins the
  // answer for numbers outside the range.
  for (uint32_t g = 0; g <= TAL_USB_ZV_COOLED_GROUP_COUNT + 1; ++g) {
    const char f = TAL_USB_ZV_CooledGroupForm(g);
    // A missing form is the character 0, which would be invisible inside the string, so a dash
    // takes its place.
    forms += f != 0 ? f : '-';
  }
  EXPECT_EQ("-EEELLLIH-", forms);
}

// ---- AR1820HS ----

class TalUsbAr1820hs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.Open(Ar1820hs()));
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.tal_initialize_result());
    cam_.dal()->sensor_init_disabled = 0;
  }
  UsbKitCamera cam_;
};

TEST_F(TalUsbAr1820hs, InitSelectsTheBoardWithFormAAndNoControlRange) {
  const TAL_Context* tal = cam_.tal();
  // Initialize selects 2, the board sensor. The later board reading relies on this and sets no
  // selector of its own.
  EXPECT_EQ(2u, tal->temperature_selector);
  EXPECT_EQ(TAL_FindTemperatureFormByName('A')->selector_table, tal->selector_table);
  EXPECT_EQ(0.0f, tal->control_target_min_bound);
  EXPECT_EQ(0.0f, tal->control_target_max_bound);
}

TEST_F(TalUsbAr1820hs, ATargetIsKeptWithoutAControl) {
  // The number of commands before the write is compared with the number after the read. Equal
  // counts mean that the target lives in the context alone.
  const size_t before = cam_.responder_->commands().size();
  // 500 is accepted although both bounds are 0, so this set does not check a target against the
  // range.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<float>(FGenTL_FID_DeviceTemperatureControlTarget, 500.0f));
  float t = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Read(FGenTL_FID_DeviceTemperatureControlTarget, &t));
  EXPECT_FLOAT_EQ(500.0f, t);
  EXPECT_EQ(before, cam_.responder_->commands().size()) << "the camera is not addressed";
}

TEST_F(TalUsbAr1820hs, BoardAndDieTemperatures) {
  // The reading is shifted right by 4 and counts sixteenths of a degree: 0x1900 >> 4 = 400, and
  // 400 / 16 = 25.
  cam_.ar1820hs_.SetI2c(fakehw::Ar1820hsPersonality::kSecond, 0, 0x1900);
  // Bits above the 9-bit field are not part of the reading.
  cam_.ar1820hs_.SetI2c(fakehw::Ar1820hsPersonality::kSensor, 0x30B2, 0xFE00 | 400);
  TAL_Context* tal = cam_.tal();
  float t = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperature(tal, &t));
  EXPECT_FLOAT_EQ(25.0f, t) << "0x1900 >> 4 sixteenths";
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureSelector(tal, 4));
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperature(tal, &t));
  // Only the low nine bits count. The register holds 0xFF90, of which 0x190 = 400 remains, giving
  // 68.08 / 1.2261, or about 55.53 degrees. Without the mask the formula would start from 65424.
  EXPECT_NEAR((400 - 331.92) / 1.2261, t, 1e-4);
  // Selector 1 is accepted by the setter but has no source in this set, so it is the read that
  // refuses it.
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureSelector(tal, 1));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, tal->handlers.GetDeviceTemperature(tal, &t));
}

TEST_F(TalUsbAr1820hs, ARemovedCameraAnswersAnErrorFromBothSources) {
  TAL_Context* tal = cam_.tal();
  cam_.Remove();
  // The board sensor and the sensor die are read in different ways, so both have to pass the
  // failure on.
  for (uint32_t selector : {2u, 4u}) {
    tal->temperature_selector = selector;
    float t = 0;
    EXPECT_NE(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperature(tal, &t)) << selector;
  }
}

TEST_F(TalUsbAr1820hs, SensorRegisterBitsReadAndWriteTheirField) {
  SAL_Context* sal = cam_.sal();
  const uint8_t sensor = fakehw::Ar1820hsPersonality::kSensor;
  cam_.ar1820hs_.SetI2c(sensor, 0x3000, 0xABCD);
  struct Case {
    uint32_t shift, bits, value;
  };
  // The shift counts from the lowest bit: 4 and 4 takes the C out of 0xABCD. A field that reaches
  // past bit 15 answers just the bits that exist, so 8 and 9 gives 0xAB, and a width of 32 gives
  // the whole register.
  for (const Case& c : {Case{0, 16, 0xABCD}, Case{0, 8, 0xCD}, Case{4, 4, 0xC}, Case{8, 9, 0xAB},
                        Case{0, 32, 0xABCD}}) {
    uint32_t v = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_GetSensorRegisterBits(sal, 0x3000, c.shift, c.bits, &v));
    EXPECT_EQ(c.value, v) << c.shift << "/" << c.bits;
  }
  // The bits around the field have to survive, so the old value matters: 0xABCD with bits 4 to 7
  // replaced by 3 becomes 0xAB3D.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetSensorRegisterBits(sal, 0x3000, 4, 4, 0x3));
  EXPECT_EQ(0xAB3Du, cam_.ar1820hs_.I2c(sensor, 0x3000));
  // A field of 16 bits covers the register, and nothing of the old value remains.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR1820HS_SetSensorRegisterBits(sal, 0x3000, 0, 16, 0x1234));
  EXPECT_EQ(0x1234u, cam_.ar1820hs_.I2c(sensor, 0x3000));
  uint32_t v = 0;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_AR1820HS_GetSensorRegisterBits(nullptr, 0, 0, 8, &v));
}

// ---- CX3 ----

TEST(TalUsbCx3, BoardTemperatureOnlyInTheCommonSet) {
  UsbKitCamera cam;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(Cx3(TAL_USB_ZA_CX3_Common_Fill_Handlers, 59)));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.tal_initialize_result());
  cam.dal()->sensor_init_disabled = 0;
  // The two bytes form a big-endian number, 0x1900, which is 400 sixteenths after the shift, or 25
  // degrees.
  cam.cx3_->SetI2c(0x92, 0, {0x19, 0x00});
  TAL_Context* tal = cam.tal();
  EXPECT_EQ(0.0f, tal->control_target_max_bound);
  float t = 0;
  // No selector is set before this read, so it also shows that Initialize leaves the board sensor
  // selected.
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Read(FGenTL_FID_DeviceTemperature, &t));
  EXPECT_FLOAT_EQ(25.0f, t);
  // The common set has no die temperature; the AR2020CS set in the next test adds it under this
  // number.
  tal->temperature_selector = 4;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, tal->handlers.GetDeviceTemperature(tal, &t));
}

TEST(TalUsbCx3, Ar2020csDieTemperatureFromItsTwoReadings) {
  UsbKitCamera cam;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(Cx3(TAL_USB_ZA_AR2020CS_Fill_Handlers, 32)));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.tal_initialize_result());
  cam.dal()->sensor_init_disabled = 0;
  // Both readings are big-endian 16-bit values, here 100 and 200. They differ, so exchanging the
  // two registers in the calculation would change the result.
  cam.cx3_->SetI2c(usbkit::kCx3Sensor, 0x33D2, {0x00, 100});  // a
  cam.cx3_->SetI2c(usbkit::kCx3Sensor, 0x33C8, {0x00, 200});  // b
  TAL_Context* tal = cam.tal();
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureSelector(tal, 4));
  float t = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperature(tal, &t));
  EXPECT_FLOAT_EQ(85.05f, t);
  // The handler has to start a measurement by writing 1 to this register. The kit's readings are
  // planted in advance, so the temperature alone would not show a forgotten start.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01}), cam.cx3_->I2c(usbkit::kCx3Sensor, 0x33C0))
      << "a measurement was started";
  // Other selectors are the common set's.
  cam.cx3_->SetI2c(0x92, 0, {0x32, 0x00});
  // Going back to selector 2 proves that the set passes on what it does not handle itself: 0x3200
  // >> 4 = 800, and 800 / 16 = 50.
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.SetDeviceTemperatureSelector(tal, 2));
  ASSERT_EQ(GC_ERR_SUCCESS, tal->handlers.GetDeviceTemperature(tal, &t));
  EXPECT_FLOAT_EQ(50.0f, t);
}

TEST(TalUsbCx3, Ar2020csRegisterBitsKeepTheLowByte) {
  UsbKitCamera cam;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(Cx3(TAL_USB_ZA_AR2020CS_Fill_Handlers, 32)));
  ASSERT_EQ(GC_ERR_SUCCESS, cam.tal_initialize_result());
  cam.dal()->sensor_init_disabled = 0;
  SAL_Context* sal = cam.sal();
  // On this sensor a field of 8 bits is the byte at the address itself, the first of the pair. The
  // AR1820HS helper differs: shift 0 with 8 bits gives the low byte of its 16-bit register.
  // Writing 1 must therefore leave 0x12 in the second byte.
  cam.cx3_->SetI2c(usbkit::kCx3Sensor, 0x0100, {0x00, 0x12});
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorRegisterBits(sal, 0x0100, 0, 8, 1));
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x12}), cam.cx3_->I2c(usbkit::kCx3Sensor, 0x0100));
  uint32_t v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_GetSensorRegisterBits(sal, 0x0100, 0, 8, &v));
  EXPECT_EQ(0x01u, v);
  // The same address read with 16 bits joins both bytes, the first one high: 0x01 and 0x12 give
  // 0x0112.
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_GetSensorRegisterBits(sal, 0x0100, 0, 16, &v));
  EXPECT_EQ(0x0112u, v);
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_AR2020CS_SetSensorRegisterBits(sal, 0x0102, 0, 16, 0x1234));
  EXPECT_EQ((std::vector<uint8_t>{0x12, 0x34}), cam.cx3_->I2c(usbkit::kCx3Sensor, 0x0102));
}

class TalUsbTof : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.Open(Cx3(TAL_USB_ZA_CX3_TOF_Fill_Handlers, 61)));
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.tal_initialize_result());
    tal_ = cam_.tal();
    // Selector 9 is the VCSEL board, the source that this set adds to the common ones.
    ASSERT_EQ(GC_ERR_SUCCESS, tal_->handlers.SetDeviceTemperatureSelector(tal_, 9));
  }
  // The bridge's answer to request 0xB5, recorded with the value it was asked.
  void Answer(fakehw::UsbCommandResponder::Reply reply) {
    // The reply is captured by value because the handler runs long after this function has
    // returned. A further call to Answer puts a new reply in place of the old one.
    cam_.responder_->SetHandler(TAL_USB_VCSEL_REQUEST,
                                [this, reply](const fakehw::UsbCommandResponder::Command& c) {
                                  values_.push_back(c.value);
                                  return reply;
                                });
  }
  UsbKitCamera cam_;
  TAL_Context* tal_ = nullptr;
  // Collects across calls to Answer, so a test with three readings expects three entries.
  std::vector<uint16_t> values_;
};

TEST_F(TalUsbTof, VcselReadingIsABigEndianSixteenthsNumber) {
  struct Case {
    std::vector<uint8_t> bytes;
    float celsius;
  };
  // The low four bits are dropped before dividing by 16. 0x19F7 >> 4 = 415, which gives 25.9375,
  // and 0x000F becomes 0.
  const Case cases[] = {{{0x19, 0x00}, 25.0f}, {{0x19, 0xF7}, 25.9375f}, {{0x00, 0x0F}, 0.0f}};
  for (const Case& c : cases) {
    fakehw::UsbCommandResponder::Reply reply;
    reply.data = c.bytes;
    Answer(reply);
    float t = -1;
    ASSERT_EQ(GC_ERR_SUCCESS, tal_->handlers.GetDeviceTemperature(tal_, &t));
    EXPECT_FLOAT_EQ(c.celsius, t);
  }
  // One request for each reading, and the same value whatever the bridge answered before.
  EXPECT_EQ((std::vector<uint16_t>{0x9602, 0x9602, 0x9602}), values_);
}

TEST_F(TalUsbTof, AFailedExchangeIsReportedNotHiddenAsZeroDegrees) {
  fakehw::UsbCommandResponder::Reply failed;
  failed.kind = fakehw::UsbCommandResponder::Reply::kFailed;
  Answer(failed);
  // A start value that no reply here could produce, so an output overwritten with 0 on failure
  // would show.
  float t = 99.0f;
  EXPECT_NE(GC_ERR_SUCCESS, tal_->handlers.GetDeviceTemperature(tal_, &t));
  EXPECT_EQ(99.0f, t) << "no reading is written";

  fakehw::UsbCommandResponder::Reply short_answer;
  // One byte is half a reading. The exchange itself succeeds, so the handler has to check the
  // length and not just the result of the transfer.
  short_answer.data = {0x19};
  Answer(short_answer);
  EXPECT_NE(GC_ERR_SUCCESS, tal_->handlers.GetDeviceTemperature(tal_, &t));
}

TEST_F(TalUsbTof, ARemovedCameraAnswersAnErrorFromEverySource) {
  cam_.Remove();
  // Selector 9 asks the bridge with its own request, while 2 is the board sensor of the common
  // set, so two separate paths have to report the removal.
  for (uint32_t selector : {9u, 2u}) {
    tal_->temperature_selector = selector;
    float t = 0;
    EXPECT_NE(GC_ERR_SUCCESS, tal_->handlers.GetDeviceTemperature(tal_, &t)) << selector;
  }
}

}  // namespace
