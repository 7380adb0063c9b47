// The ZV USB family's lines, input-line debounce and device information
// handlers on the kit's ZV camera.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV_Lines.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"
#include "tests/support/log_capture.h"

namespace sal_usb_zv_lines_test {
namespace {

constexpr uint32_t kModel = 500;       // sensor type 34, debounce available
constexpr uint32_t kNoDebounce = 887;  // sensor type 4, debounce unavailable
constexpr int32_t kNotSettable = -10003;

class ZvLines : public ::testing::Test {
 protected:
  void SetUp() override { Build(kModel, 34); }

  // Replaces the camera, so a test can switch to another model. Anything taken from the old one
  // through sal(), def() or fpga() is dead afterwards.
  void Build(uint32_t model, uint32_t sensor_type) {
    // The old camera is destroyed before the new one is constructed; with the assignment alone
    // both would exist for a moment.
    cam_.reset();
    cam_ = std::make_unique<fakehw::ZvUsbCamera>(model, sensor_type);
    SAL_USB_ZV_Fill_Handlers(sal());
    // Set for both models, so a debounce refusal from kNoDebounce comes from the model and not
    // from the camera's capability bit.
    fpga().SetDebounceCapable(true);
  }

  SAL_Context* sal() { return cam_->sal(); }
  SAL_CameraDefinition& def() { return sal()->definition; }
  fakehw::ZvFpgaRegisters& fpga() { return cam_->fpga(); }
  fakehw::McuPersonality& mcu() { return cam_->mcu(); }
  // A failed ASSERT returns from Select alone; the calling test goes on with the former line
  // selected.
  void Select(uint32_t line) { ASSERT_EQ(SAL_USB_ZV_SetLineSelector(sal(), line), GC_ERR_SUCCESS); }

  // The handlers' pauses and the host's retry waits pass at once.
  fakehw::VirtualClock clock_;
  // Declared after the clock and therefore destroyed before it, so the virtual clock is still in
  // place while the camera is torn down.
  std::unique_ptr<fakehw::ZvUsbCamera> cam_;
};

// ---- lines ----

TEST_F(ZvLines, Line1SourcesProgramRegister3AndReadBack) {
  struct Case {
    uint32_t source;
    uint32_t before;  // register 3 before
    uint32_t code;    // bits 0-2 after
    bool level;       // bit 8 after
  };
  // Sources 0 and 1 share code 1 and differ in bit 8, so they start from the opposite level.
  // Sources 2, 4, 8 and 10 have codes of their own and end with the bit 8 they started with.
  // Source 4 starts from code 5, which shows that the old code is replaced and not merged.
  const Case cases[] = {
      {0, 0x0100, 1, false}, {1, 0x0000, 1, true}, {8, 0x0100, 6, true},
      {2, 0x0000, 3, false}, {4, 0x0105, 2, true}, {10, 0x0000, 7, false},
  };
  Select(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    fpga().Set(3, c.before | 0x0400);  // the line 0 inverter stays
    ASSERT_EQ(SAL_USB_ZV_SetLineSource(sal(), c.source), GC_ERR_SUCCESS);
    const uint32_t reg = fpga().Get(3);
    EXPECT_EQ(reg & 7u, c.code);
    EXPECT_EQ((reg & 0x100u) != 0, c.level);
    EXPECT_NE(reg & 0x400u, 0u);
    // 99 is no source, so a getter that returned success without writing would be noticed.
    uint32_t back = 99;
    ASSERT_EQ(SAL_USB_ZV_GetLineSource(sal(), &back), GC_ERR_SUCCESS);
    EXPECT_EQ(back, c.source);
    EXPECT_EQ(def().LineSource.value, c.source);
  }
}

TEST_F(ZvLines, Lines2To4UseTheirRegister7FieldAndRefuseOtherSources) {
  Select(3);
  fpga().Set(7, 0xF0F);
  ASSERT_EQ(SAL_USB_ZV_SetLineSource(sal(), 4), GC_ERR_SUCCESS);
  EXPECT_EQ(fpga().Get(7), 0xF1Fu);
  fpga().ClearWrites();
  for (uint32_t refused : {3u, 6u, 8u, 10u, 11u}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(SAL_USB_ZV_SetLineSource(sal(), refused), kNotSettable);
  }
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_EQ(def().LineSource.value, 4u);
  struct Case {
    uint32_t line;
    uint32_t source;
    uint32_t reg;
  };
  for (const Case& c : {Case{2, 0, 0x008}, Case{4, 1, 0x000}, Case{2, 2, 0x002}}) {
    fpga().Set(7, 0);
    Select(c.line);
    ASSERT_EQ(SAL_USB_ZV_SetLineSource(sal(), c.source), GC_ERR_SUCCESS);
    EXPECT_EQ(fpga().Get(7), c.reg) << "line " << c.line;
  }
}

TEST_F(ZvLines, ASourceOnTheInputLineIsRefusedWithItsMessage) {
  Select(0);
  fpga().ClearWrites();
  int32_t r = 0;
  // The message is captured at the fatal level, so the result has to leave the lambda through r.
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_USB_ZV_SetLineSource(sal(), 1); });
  EXPECT_EQ(r, kNotSettable);
  EXPECT_NE(log.find("SAL_USB_ZV_SetLineSource Error: Invalid Line Selector"), std::string::npos);
  EXPECT_TRUE(fpga().writes().empty());
}

TEST_F(ZvLines, CameraCodesWithoutASourceAnswerTheCachedSource) {
  def().LineSource.value = 4;
  struct Case {
    uint32_t line;
    uint32_t reg;
    uint32_t value;
  };
  for (const Case& c : {Case{1, 3, 0x105}, Case{3, 7, 0x030}, Case{4, 7, 0xF00}}) {
    SCOPED_TRACE(c.line);
    fpga().Set(c.reg, c.value);
    Select(c.line);
    uint32_t out = 77;
    EXPECT_EQ(SAL_USB_ZV_GetLineSource(sal(), &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, 4u);
  }
  // A mapped field still answers the camera's source, not the cached one.
  fpga().Set(7, 0x020);
  Select(3);
  uint32_t out = 77;
  EXPECT_EQ(SAL_USB_ZV_GetLineSource(sal(), &out), GC_ERR_SUCCESS);
  EXPECT_EQ(out, 2u);
}

TEST_F(ZvLines, TheInverterIsOneCachedValueForTheWholeCamera) {
  Select(0);
  ASSERT_EQ(SAL_USB_ZV_SetLineInverter(sal(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(fpga().Get(3), 0x400u);
  Select(3);
  uint32_t inverter = 0;
  ASSERT_EQ(SAL_USB_ZV_GetLineInverter(sal(), &inverter), GC_ERR_SUCCESS);
  EXPECT_EQ(inverter, 1u);
  // Line 1 reads its own bit from the camera.
  Select(1);
  ASSERT_EQ(SAL_USB_ZV_GetLineInverter(sal(), &inverter), GC_ERR_SUCCESS);
  EXPECT_EQ(inverter, 0u);
  EXPECT_EQ(SAL_USB_ZV_SetLineInverter(sal(), 2), GC_ERR_INVALID_PARAMETER);
  Select(5);
  EXPECT_EQ(SAL_USB_ZV_SetLineInverter(sal(), 1), kNotSettable);
}

TEST_F(ZvLines, ModesFormatsAndLevelsFollowTheLineTable) {
  struct Case {
    uint32_t line;
    uint32_t mode;
    uint32_t format;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{2, 1, 2}, Case{4, 1, 2}}) {
    SCOPED_TRACE(c.line);
    Select(c.line);
    uint32_t mode = 9, format = 9, level = 9;
    ASSERT_EQ(SAL_USB_ZV_GetLineMode(sal(), &mode), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GetLineFormat(sal(), &format), GC_ERR_SUCCESS);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(SAL_USB_ZV_IsLineMode_Settable(sal(), c.mode), GC_ERR_SUCCESS);
    EXPECT_EQ(SAL_USB_ZV_IsLineMode_Settable(sal(), 1 - c.mode), kNotSettable);
    EXPECT_EQ(SAL_USB_ZV_SetLineMode(sal(), 1 - c.mode), GC_ERR_ERROR);
    // Starts with no level bits set, so the 1 read next comes from the line under test.
    fpga().Set(4, 0);
    fpga().SetLineLevel(c.line, true);
    ASSERT_EQ(SAL_USB_ZV_GetLineStatus(sal(), &level), GC_ERR_SUCCESS);
    EXPECT_EQ(level, 1u);
    fpga().SetLineLevel(c.line, false);
    ASSERT_EQ(SAL_USB_ZV_GetLineStatus(sal(), &level), GC_ERR_SUCCESS);
    EXPECT_EQ(level, 0u);
  }
  // An unknown line gets a different code from the mode getter than from the format and status
  // getters; callers that compare codes depend on it.
  Select(5);
  uint32_t out = 0;
  EXPECT_EQ(SAL_USB_ZV_GetLineMode(sal(), &out), kNotSettable);
  EXPECT_EQ(SAL_USB_ZV_GetLineFormat(sal(), &out), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GetLineStatus(sal(), &out), GC_ERR_INVALID_PARAMETER);
}

// ---- debounce ----

TEST_F(ZvLines, DebounceTimesAreWrittenHalvedUpTo16Bits) {
  struct Case {
    uint32_t time;
    int32_t answer;
    uint32_t reg;
  };
  // The registers hold half the time: 131071 / 2 = 65535 just fits into 16 bits, 5 becomes 2, and
  // 131072 would need 65536 and is refused with the register unchanged. The rising edge uses
  // register 6, the falling edge register 5.
  for (const Case& c : {Case{131071, GC_ERR_SUCCESS, 0xFFFF}, Case{5, GC_ERR_SUCCESS, 2},
                        Case{131072, GC_ERR_INVALID_VALUE, 0}}) {
    SCOPED_TRACE(c.time);
    fpga().Set(5, 0);
    fpga().Set(6, 0);
    EXPECT_EQ(SAL_USB_ZV_SetLineDebounceTimeRisingEdge(sal(), c.time), c.answer);
    EXPECT_EQ(SAL_USB_ZV_SetLineDebounceTimeFallingEdge(sal(), c.time), c.answer);
    EXPECT_EQ(fpga().Get(6), c.reg);
    EXPECT_EQ(fpga().Get(5), c.reg);
  }
  // The last accepted time is cached unhalved.
  uint32_t value = 0, inc = 0;
  ASSERT_EQ(SAL_USB_ZV_GetLineDebounceTimeRisingEdge(sal(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 5u);
  // The definition says 1, but the getter answers 2, because one step of the halved register is
  // worth two units of time.
  ASSERT_EQ(def().LineDebounceTimeRisingEdge.inc, 1u);
  ASSERT_EQ(SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Inc(sal(), &inc), GC_ERR_SUCCESS);
  EXPECT_EQ(inc, 2u);
}

TEST_F(ZvLines, DebounceNeedsTheCameraCapabilityBit) {
  // Without the capability bit the three kinds of handler differ: the setter answers not
  // implemented, the check not settable and the getters not available. The output keeps its 77.
  fpga().SetDebounceCapable(false);
  fpga().ClearWrites();
  uint32_t value = 77;
  EXPECT_EQ(SAL_USB_ZV_SetLineDebounceTimeRisingEdge(sal(), 10), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable(sal(), 10), kNotSettable);
  EXPECT_EQ(SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Max(sal(), &value), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(value, 77u);
  EXPECT_TRUE(fpga().writes().empty());
}

TEST_F(ZvLines, TheModelWithoutDebounceRefusesWhateverRegister2Says) {
  Build(kNoDebounce, 4);
  uint32_t value = 77;
  EXPECT_EQ(SAL_USB_ZV_GetLineDebounceTimeRisingEdge(sal(), &value), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Min(sal(), &value), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Inc(sal(), &value), GC_ERR_NOT_AVAILABLE);
  EXPECT_EQ(SAL_USB_ZV_IsLineDebounceTimeRisingEdge_Settable(sal(), 10), kNotSettable);
  EXPECT_EQ(SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable(sal(), 10), kNotSettable);
  EXPECT_EQ(value, 77u);
}

TEST_F(ZvLines, DebounceChecksUseTheDefinitionRange) {
  // The check is stricter than the setter: it refuses 131071, which the setter on its own accepts
  // in the test of the halved times.
  EXPECT_EQ(SAL_USB_ZV_IsLineDebounceTimeRisingEdge_Settable(sal(), 131070), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_USB_ZV_IsLineDebounceTimeRisingEdge_Settable(sal(), 131071), GC_ERR_INVALID_VALUE);
  // With a step of 4, 6 lies between two steps and is refused even though it is within the range;
  // 8 is on a step.
  def().LineDebounceTimeFallingEdge.inc = 4;
  EXPECT_EQ(SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable(sal(), 6), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable(sal(), 8), GC_ERR_SUCCESS);
}

// ---- device information ----

TEST_F(ZvLines, TheUserIdTravelsAs16BytesAndErasedBytesReadAsNothing) {
  // The old text has to disappear: erased storage must give an empty string and not leave the
  // buffer as it was.
  char text[32] = "junk";
  ASSERT_EQ(SAL_USB_ZV_GetDeviceUserID(sal(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "");
  ASSERT_EQ(SAL_USB_ZV_SetDeviceUserID(sal(), "abc", 3), GC_ERR_SUCCESS);
  // Three characters are sent as 16 bytes, the rest zeros, so a shorter id leaves no tail of a
  // longer one behind.
  std::vector<uint8_t> expected(16, 0);
  expected[0] = 'a';
  expected[1] = 'b';
  expected[2] = 'c';
  EXPECT_EQ(fpga().UserIdBytes(), expected);
  ASSERT_EQ(SAL_USB_ZV_GetDeviceUserID(sal(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "abc");
  // 17 characters exceed the 16 bytes of storage. The id is refused as a whole, not cut, and the
  // stored bytes stay.
  EXPECT_EQ(SAL_USB_ZV_SetDeviceUserID(sal(), "0123456789abcdefg", 17), GC_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(fpga().UserIdBytes(), expected);
}

// A full 16-character id read into a longer buffer ends after its 16
// characters, whatever the buffer held before.
TEST_F(ZvLines, AFullUserIdEndsInALongerBuffer) {
  ASSERT_EQ(SAL_USB_ZV_SetDeviceUserID(sal(), "0123456789abcdef", 16), GC_ERR_SUCCESS);
  char text[32];
  std::memset(text, 'x', sizeof(text));
  ASSERT_EQ(SAL_USB_ZV_GetDeviceUserID(sal(), text, sizeof(text)), GC_ERR_SUCCESS);
  // strnlen stops at the end of the buffer, so a missing terminator shows up as a wrong string
  // instead of a read past the array.
  EXPECT_EQ(std::string(text, strnlen(text, sizeof(text))), "0123456789abcdef");
}

TEST_F(ZvLines, FirmwareVersionsComeFromTheSelectedSource) {
  fpga().Set(1, 0x0123);
  fpga().SetControllerVersion(0x0207);
  mcu().SetEeprom(0xFC0E, {0x11, 0x04});
  struct Case {
    uint32_t selector;
    uint16_t mcu_word;
    const char* mcu_text;
    size_t length;
    const char* text;
  };
  // Versions are packed as hex bytes: 0x0123 is printed as 01.23, and the EEPROM bytes 0x11, 0x04
  // are low byte first, 04.11. From 0x0300 up, selector 2 takes the version from the text after
  // FW:, so 3.1.0 becomes 03.01; below that the word itself is used. A length of 3 leaves room for
  // two characters and the terminator.
  const Case cases[] = {
      {0, 0, nullptr, 16, "01.23"},
      {1, 0, nullptr, 16, "02.07"},
      {2, 0x0215, "BL:1.0.0 FW:9.9.9", 16, "02.15"},  // the text is not asked
      {2, 0x0215, nullptr, 3, "02"},
      {2, 0x0300, "BL:1.0.0 FW:3.1.0", 16, "03.01"},
      {3, 0, nullptr, 16, "04.11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    def().DeviceFirmwareVersionSelector.value = c.selector;
    mcu().SetWord(5, c.mcu_word);
    if (c.mcu_text != nullptr) mcu().SetVersionText(c.mcu_text);
    mcu().ClearRequests();
    char text[16];
    // Filled with x, so the terminator that EXPECT_STREQ relies on has to come from the handler.
    std::memset(text, 'x', sizeof(text));
    ASSERT_EQ(SAL_USB_ZV_GetDeviceFirmwareVersion(sal(), text, c.length), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, c.text);
    bool asked_text = false;
    // 0xFD as first byte marks the request for the version text. Cases for the other selectors set
    // the word to 0, so the comparison below holds for them too.
    for (const auto& request : mcu().requests()) asked_text |= !request.empty() && request[0] == 0xFD;
    EXPECT_EQ(asked_text, c.mcu_word >= 0x300);
  }
  def().DeviceFirmwareVersionSelector.value = 4;
  char text[16] = "unchanged";
  EXPECT_EQ(SAL_USB_ZV_GetDeviceFirmwareVersion(sal(), text, sizeof(text)), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_STREQ(text, "unchanged");
}

TEST_F(ZvLines, DeviceVersionAndDeviceIdEndWithinTheCallersLength) {
  cam_->SetDeviceVersion(0x1A2B);
  struct Case {
    size_t length;
    const char* version;
    const char* id;
  };
  // The kit's USB device has product id 0x3001.
  for (const Case& c : {Case{16, "1a2b", "12289"}, Case{3, "1a", "12"}, Case{1, "", ""}}) {
    SCOPED_TRACE(c.length);
    char text[16];
    std::memset(text, 'x', sizeof(text));
    ASSERT_EQ(SAL_USB_ZV_GetDeviceVersion(sal(), text, c.length), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, c.version);
    std::memset(text, 'x', sizeof(text));
    ASSERT_EQ(SAL_USB_ZV_GetDeviceID(sal(), text, c.length), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, c.id);
  }
  // The pointer is put back after the call, because the camera still owns this context and is torn
  // down later.
  MAL_Context* mal = sal()->MAL_context;
  sal()->MAL_context = nullptr;
  char text[8] = "";
  EXPECT_EQ(SAL_USB_ZV_GetDeviceVersion(sal(), text, sizeof(text)), GC_ERR_INVALID_PARAMETER);
  sal()->MAL_context = mal;
}

TEST_F(ZvLines, ProbesReadSignedThousandthsFromTheCameraStatus) {
  // Words 1, 2, 5, 6 and 10: status bytes 2, 4, 10, 12 and 20.
  mcu().SetCameraStatus({0, -1000, 2500, 0, 0, 300, -40, 0, 0, 0, 12000});
  struct Case {
    uint32_t probe;
    float value;
  };
  // Each probe picks one status word and divides it by 1000: probe 14 takes word 1 (-1000, so
  // -1.0), 13 word 2, 16 word 5, 15 word 6 and 12 word 10. The negative words fail if they are
  // read as unsigned.
  for (const Case& c : {Case{14, -1.0f}, Case{13, 2.5f}, Case{16, 0.3f}, Case{15, -0.04f},
                        Case{12, 12.0f}}) {
    SCOPED_TRACE(c.probe);
    def().ProbeSelector.value = c.probe;
    float value = 0;
    ASSERT_EQ(SAL_USB_ZV_GetProbeValue(sal(), &value), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(value, c.value);
    EXPECT_FLOAT_EQ(def().ProbeValue.value, c.value);
  }
  // Probe 11 has no status word. It is refused before the camera is asked, and the caller's value
  // stays.
  def().ProbeSelector.value = 11;
  mcu().ClearRequests();
  float value = 5.0f;
  EXPECT_EQ(SAL_USB_ZV_GetProbeValue(sal(), &value), GC_ERR_ERROR);
  EXPECT_EQ(value, 5.0f);
  EXPECT_TRUE(mcu().requests().empty());
}

// The counter exists in the SAL and in the DAL context. Both have to move together, or the two
// layers would disagree about the current mode.
TEST_F(ZvLines, TheDeviceModeIdGrowsInBothContexts) {
  ASSERT_EQ(SAL_USB_ZV_IncrementDeviceModeID(sal()), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_USB_ZV_IncrementDeviceModeID(sal()), GC_ERR_SUCCESS);
  EXPECT_EQ(sal()->device_mode_id, 2u);
  EXPECT_EQ(cam_->ctx()->device_mode_id, 2u);
}

// ---- a camera pulled out ----

TEST_F(ZvLines, ACameraRemovedMidReadAnswersAnErrorFromEveryInformationGetter) {
  // The microcontroller's version word is read (two blocks) and its version
  // text asked for; the camera goes before the text comes back.
  def().DeviceFirmwareVersionSelector.value = 2;
  // A word of 0x0300 forces the path through the version text; a lower one would be answered from
  // the word, before the camera is gone.
  mcu().SetWord(5, 0x0300);
  mcu().ClearRequests();
  // Two blocks serve the version word and the third is the request for the text, so the camera
  // vanishes between that request and its answer.
  cam_->RemoveAfterMailboxBlocks(3);
  char text[16] = "unchanged";
  EXPECT_NE(SAL_USB_ZV_GetDeviceFirmwareVersion(sal(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "unchanged");
  bool asked_text = false;
  for (const auto& request : mcu().requests()) asked_text |= !request.empty() && request[0] == 0xFD;
  EXPECT_TRUE(asked_text) << "the camera went before the version text was asked";
  // Every later read fails too. (The device id comes from the device record
  // the USB back end kept at open and reaches no camera.)
  float probe = 5.0f;
  def().ProbeSelector.value = 12;
  std::vector<int32_t> answers = {
      SAL_USB_ZV_GetDeviceUserID(sal(), text, sizeof(text)),
      SAL_USB_ZV_GetDeviceVersion(sal(), text, sizeof(text)),
      SAL_USB_ZV_GetProbeValue(sal(), &probe),
  };
  for (uint32_t selector = 0; selector < 4; ++selector) {
    def().DeviceFirmwareVersionSelector.value = selector;
    answers.push_back(SAL_USB_ZV_GetDeviceFirmwareVersion(sal(), text, sizeof(text)));
  }
  // The index in the message tells which getter failed: 0 to 2 are the user id, the device version
  // and the probe; 3 to 6 are the firmware selectors 0 to 3.
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_NE(answers[i], GC_ERR_SUCCESS) << i;
  EXPECT_EQ(probe, 5.0f);
}

}  // namespace
}  // namespace sal_usb_zv_lines_test
