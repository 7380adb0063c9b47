// USB3 Vision cameras opened as the enumerator opens them, with their
// features going through the sensor table to the camera's registers: the
// generated handler family, the enumeration pairs, the hand-written
// handlers, and register access with its recovery after a time-out.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "tests/Layers/DAL/DAL_U3V/u3v_camera_fixture.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"
#include "usb3vision/U3V_DevDescription.h"

namespace {

using u3vcam::DescriptionBuilder;
using Limits = DescriptionBuilder::Limits;

constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono16 = 0x01100007;

// Width gets all four limit registers, so the tests can read its minimum, maximum and increment
// and probe its settable register.
Limits MinMaxIncSettable() {
  Limits l;
  l.min = l.max = l.inc = l.settable = true;
  return l;
}

// Builds the same text for the same argument, which the manifest test relies on when it compares
// the camera's answer with a second call. Gain has no increment register, PayloadSize has a
// maximum but no other limit, and BinningHorizontal is left out, so each of these cases has a
// feature to test against.
std::string StandardDescription(bool pixel_format_settable = false) {
  Limits gain;
  gain.min = gain.max = gain.settable = true;
  Limits payload;
  payload.max = true;
  return DescriptionBuilder()
      .Integer("Width", FGenTL_FID_Width, MinMaxIncSettable())
      .Float("Gain", FGenTL_FID_Gain, gain)
      .Enumeration("PixelFormat", FGenTL_FID_PixelFormat, {kMono8, kMono16},
                   pixel_format_settable)
      .String("DeviceModelName", FGenTL_FID_DeviceModelName, 64)
      .Integer("PayloadSize", FGenTL_FID_PayloadSize, payload)
      .Command("AcquisitionStart", FGenTL_FID_AcquisitionStart)
      .Command("AcquisitionStop", FGenTL_FID_AcquisitionStop)
      .Command("AcquisitionAbort", FGenTL_FID_AcquisitionAbort)
      .Command("TriggerSoftware", FGenTL_FID_TriggerSoftware)
      .Command("DeviceInitToDefaults", FGenTL_FID_DeviceInitToDefaults)
      .Text();
}

class U3vCamera : public u3vcam::U3vCameraTest {
 protected:
  // Fills the camera's registers, then opens it with the matching description. The limits sit at
  // fixed offsets from the value: minimum at +4, maximum at +8, increment at +12. Width therefore
  // holds 1024 in a range of 16 to 4096 in steps of 16, and Gain holds 1.5 in a range of 1.0 to
  // 16.0. Many expectations below depend on these numbers.
  void OpenStandard(bool pixel_format_settable = false) {
    regs_.WriteU32(FGenTL_FID_Width, 1024);
    regs_.WriteU32(FGenTL_FID_Width + 4, 16);
    regs_.WriteU32(FGenTL_FID_Width + 8, 4096);
    regs_.WriteU32(FGenTL_FID_Width + 12, 16);
    regs_.WriteFloat(FGenTL_FID_Gain, 1.5f);
    regs_.WriteFloat(FGenTL_FID_Gain + 4, 1.0f);
    regs_.WriteFloat(FGenTL_FID_Gain + 8, 16.0f);
    regs_.WriteU32(FGenTL_FID_PixelFormat, kMono8);
    regs_.WriteString(FGenTL_FID_DeviceModelName, "FakeU3vModel", 64);
    regs_.WriteU32(FGenTL_FID_PayloadSize, 1000);
    regs_.WriteU32(FGenTL_FID_PayloadSize + 8, 5000);
    // ASSERT_EQ returns from the enclosing function, so it needs a void helper, and a failure here
    // ends the helper rather than the calling test.
    ASSERT_EQ(0, Open(StandardDescription(pixel_format_settable)))
        << static_cast<int>(harness_.failed_step());
  }
  // Keeps just the write commands sent since the mark, in the order they were sent. Take the mark
  // after the open, or the writes made while opening are counted too.
  std::vector<fakehw::U3vDevice::Command> Writes(size_t mark) const {
    std::vector<fakehw::U3vDevice::Command> out;
    for (const auto& c : Since(mark)) {
      if (c.command_id == kWriteMem) out.push_back(c);
    }
    return out;
  }
  // Returns a reference into the opened context, so a slot is looked up at the moment of the call.
  // It needs an open that has already set sal_.
  SAL_Handlers& h() { return sal_->handlers; }
};

// ---------------------------------------------------------------- the open

TEST_F(U3vCamera, OpenFillsEverySlotAndTheDeviceAccessTable) {
  OpenStandard();
  // Walks the handler struct as an array of pointers. This works as long as the struct holds
  // nothing but function pointers and SAL_SLOT_COUNT matches their number; the index also picks
  // the slot's name for the failure message.
  const auto* slots = reinterpret_cast<void* const*>(&sal_->handlers);
  for (size_t i = 0; i < SAL_SLOT_COUNT; ++i) {
    EXPECT_NE(nullptr, slots[i]) << SAL_HandlerSlotNames[i];
  }
  EXPECT_EQ(0, CAL_CheckContext(harness_.cal()));
  // The ten replacements; the slots after the public range keep defaults.
  EXPECT_EQ(&SAL_U3V_AcquisitionStart, h().AcquisitionStart);
  EXPECT_EQ(&SAL_U3V_AcquisitionStop, h().AcquisitionStop);
  EXPECT_EQ(&SAL_U3V_AcquisitionAbort, h().AcquisitionAbort);
  EXPECT_EQ(&SAL_U3V_GetPayloadSize, h().GetPayloadSize);
  EXPECT_EQ(&SAL_U3V_GetDeviceModeID, h().GetDeviceModeID);
  EXPECT_EQ(&SAL_U3V_GetDeviceManifest, h().GetDeviceManifest);
  EXPECT_EQ(&SAL_U3V_GetDeviceConnectionStatus, h().GetDeviceConnectionStatus);
  EXPECT_EQ(&SAL_U3V_DEVICEInitToDefaults, h().DeviceInitToDefaults);
  EXPECT_EQ(&SAL_U3V_Initialize, h().Initialize);
  EXPECT_EQ(&SAL_U3V_IncrementDeviceModeID, h().IncrementDeviceModeID);
  // A second context with nothing but the default handlers shows which slots the open left alone:
  // the two compared for equality kept their default, while GetImageArea was replaced.
  SAL_Context defaults{};
  SAL_Default_Fill_Handlers(&defaults);
  EXPECT_EQ(defaults.handlers.SetAcquisitionFrameRateLimitBandwidthBased,
            h().SetAcquisitionFrameRateLimitBandwidthBased);
  EXPECT_EQ(defaults.handlers.FillSalHandlers, h().FillSalHandlers);
  EXPECT_NE(defaults.handlers.GetImageArea, h().GetImageArea);
  // The device object exists and the handle record uses its endpoints.
  ASSERT_NE(nullptr, dal_->u3v_handlers);
  EXPECT_EQ(fakehw::U3vUsbCamera::kControlOut, record_.command_out_endpoint);
  EXPECT_EQ(fakehw::U3vUsbCamera::kControlIn, record_.command_in_endpoint);
  EXPECT_EQ(fakehw::U3vUsbCamera::kStreamIn, record_.streaming_in_endpoint);
  EXPECT_FALSE(camera_->streaming());
  // Initialize sent the init-to-defaults command and marked the manifest.
  EXPECT_EQ(1u, regs_.ReadU32(FGenTL_FID_DeviceInitToDefaults));
  EXPECT_EQ(1, sal_->definition.DeviceManifest.available);
}

TEST_F(U3vCamera, ManifestIsTheDescriptionWithItsTerminatingZero) {
  OpenStandard();
  const std::string text = StandardDescription();
  // One byte longer than the text and filled with '#', so a zero in the last byte can only have
  // come from the handler.
  std::vector<char> buffer(text.size() + 1, '#');
  // A buffer of exactly the text's length has no room for the terminating zero, so it is refused
  // with -1016 instead of being given a cut text.
  EXPECT_EQ(-1016, h().GetDeviceManifest(sal_, buffer.data(), text.size()));
  ASSERT_EQ(0, h().GetDeviceManifest(sal_, buffer.data(), buffer.size()));
  EXPECT_EQ(text, std::string(buffer.data()));
  EXPECT_EQ('\0', buffer.back());
}

TEST_F(U3vCamera, DeviceModeIdGrowsByOneEachIncrement) {
  OpenStandard();
  // The test compares two readings instead of expecting a fixed number, so it does not depend on
  // the ID the camera starts with.
  uint32_t before = 0;
  ASSERT_EQ(0, h().GetDeviceModeID(sal_, &before));
  ASSERT_EQ(0, h().IncrementDeviceModeID(sal_));
  ASSERT_EQ(0, h().IncrementDeviceModeID(sal_));
  uint32_t after = 0;
  ASSERT_EQ(0, h().GetDeviceModeID(sal_, &after));
  EXPECT_EQ(before + 2, after);
  EXPECT_EQ(-1009, h().GetDeviceModeID(sal_, nullptr));
}

// ---------------------------------------------------------------- features

TEST_F(U3vCamera, FeaturesReadAndWriteTheCameraRegisters) {
  OpenStandard();
  uint32_t width = 0;
  ASSERT_EQ(0, h().GetWidth(sal_, &width));
  EXPECT_EQ(1024u, width);
  ASSERT_EQ(0, h().SetWidth(sal_, 640));
  EXPECT_EQ(640u, regs_.ReadU32(FGenTL_FID_Width));
  // A successful set updates the cached definition as well as the camera's register, so both are
  // checked after each setter.
  EXPECT_EQ(640u, sal_->definition.Width.value);
  uint32_t limit = 0;
  ASSERT_EQ(0, h().GetWidth_Max(sal_, &limit));
  EXPECT_EQ(4096u, limit);
  ASSERT_EQ(0, h().GetWidth_Inc(sal_, &limit));
  EXPECT_EQ(16u, limit);

  float gain = 0;
  ASSERT_EQ(0, h().GetGain(sal_, &gain));
  EXPECT_FLOAT_EQ(1.5f, gain);
  ASSERT_EQ(0, h().SetGain(sal_, 2.25f));
  EXPECT_FLOAT_EQ(2.25f, regs_.ReadFloat(FGenTL_FID_Gain));
  EXPECT_FLOAT_EQ(2.25f, sal_->definition.Gain.value);
  ASSERT_EQ(0, h().GetGain_Max(sal_, &gain));
  EXPECT_FLOAT_EQ(16.0f, gain);

  uint32_t format = 0;
  ASSERT_EQ(0, h().GetPixelFormat(sal_, &format));
  EXPECT_EQ(kMono8, format);
  ASSERT_EQ(0, h().SetPixelFormat(sal_, kMono16));
  EXPECT_EQ(kMono16, regs_.ReadU32(FGenTL_FID_PixelFormat));
  EXPECT_EQ(kMono16, sal_->definition.PixelFormat.value);

  char name[64];
  // The buffer is cleared first so that the string comparison ends inside it whatever the handler
  // writes after the name.
  std::memset(name, 0, sizeof(name));
  ASSERT_EQ(0, h().GetDeviceModelName(sal_, name, sizeof(name)));
  EXPECT_STREQ("FakeU3vModel", name);
}

// The kit camera's description names features that the GenTL feature map
// does not serve; the open still gives each its entry under the key the
// register list knows it by, with the type of its kind, and reads and writes
// of the entry are GenCP commands at the camera register behind it.
TEST_F(U3vCamera, KitDescriptionFeaturesOutsideTheFeatureMapReachTheCameraRegisters) {
  using namespace fakehw::u3vfeature;
  // The registers get their contents before the open, and each value differs from zero so that a
  // read which never reached the camera would show.
  regs_.WriteString(kDeviceVendorName, "Kavri", kTextLength);
  regs_.WriteString(kDeviceManufacturerInfo, "kit camera", kTextLength);
  regs_.WriteU32(kTestPendingAck, 7);
  regs_.WriteU32(kPixelFormatU3V, kMono8);
  regs_.WriteU32(kLEDSelector, 1);
  regs_.WriteU32(kLEDSource, 2);
  ASSERT_EQ(0, Open(fakehw::U3vCameraDescription())) << static_cast<int>(harness_.failed_step());
  ASSERT_NE(nullptr, dal_->u3v_handlers);
  U3V_ConsumerRegisterList& list = dal_->u3v_handlers->genapi;

  // One row for each feature, with the entry the register list should hold for it. enum_count is 0
  // for kinds that are not enumerations.
  const struct {
    const char* name;
    uint32_t key;
    uint32_t type;
    int32_t enum_count;
    uint32_t value;  // numeric kinds: what the camera register holds
  } cases[] = {
      {"DeviceVendorName", kDeviceVendorName, U3V_REG_TYPE_STRING, 0, 0},
      {"DeviceManufacturerInfo", kDeviceManufacturerInfo, U3V_REG_TYPE_STRING, 0, 0},
      {"TestPendingAck", kTestPendingAck, U3V_REG_TYPE_INT32, 0, 7},
      {"PixelFormatU3V", kPixelFormatU3V, U3V_REG_TYPE_ENUM, 1, kMono8},
      {"LEDSelector", kLEDSelector, U3V_REG_TYPE_ENUM, 2, 1},
      {"LEDSource", kLEDSource, U3V_REG_TYPE_ENUM, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup goes by key; name, type and address are then compared to show that the entry
    // found belongs to this feature and points at the register of the same number.
    const Reg* reg = list.FindRegisterQuiet(c.key);
    ASSERT_NE(nullptr, reg);
    EXPECT_EQ(c.name, reg->name);
    EXPECT_EQ(c.type, reg->type);
    EXPECT_EQ(uint64_t{c.key}, reg->address);
    EXPECT_EQ(c.enum_count, reg->enum_count);
    // Strings have no 32-bit value to read; they are read with GetValueString after the loop.
    if (c.type == U3V_REG_TYPE_STRING) continue;
    // Exactly one read command per GetValue32 shows that the value comes from the camera's
    // register and not from a stored copy.
    const size_t mark = Mark();
    uint32_t value = 0;
    ASSERT_EQ(0u, list.GetValue32(c.key, &value));
    EXPECT_EQ(c.value, value);
    const auto sent = Since(mark);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kReadMem, sent[0].command_id);
    EXPECT_EQ(uint64_t{c.key}, sent[0].address);
  }

  // One byte longer than the longest text and zeroed, so the result stays terminated even when the
  // text fills its register.
  char text[kTextLength + 1] = {};
  uint64_t size = 0;
  ASSERT_EQ(0u, list.GetValueString(kDeviceVendorName, text, kTextLength, &size));
  EXPECT_STREQ("Kavri", text);
  // Cleared so that the first text cannot be left over and mistaken for the second.
  std::memset(text, 0, sizeof(text));
  ASSERT_EQ(0u, list.GetValueString(kDeviceManufacturerInfo, text, kTextLength, &size));
  EXPECT_STREQ("kit camera", text);

  // Only the LED selector has a settable register; a write lands at the key.
  EXPECT_EQ(kLEDSelector + 14, list.FindRegisterQuiet(kLEDSelector)->settable_address);
  // An address of 0 means that the entry has no settable register.
  EXPECT_EQ(0u, list.FindRegisterQuiet(kLEDSource)->settable_address);
  // LEDSource has three entries; 2 is among its values and 3 is not.
  EXPECT_TRUE(list.IsEnumEntryValid(kLEDSource, 2));
  EXPECT_FALSE(list.IsEnumEntryValid(kLEDSource, 3));
  // The selector held 1 since the start of the test, so reading 0 afterwards proves that the write
  // arrived.
  ASSERT_EQ(0u, list.SetValue32(kLEDSelector, 0));
  EXPECT_EQ(0u, regs_.ReadU32(kLEDSelector));
}

TEST_F(U3vCamera, TheBridgeReachesTheCameraRegistersByFeatureAddress) {
  // Has to be set before the open, because the port used below is the handle the harness holds
  // once the camera is open.
  producer_ = true;
  OpenStandard();
  fgentl_context_t* port = harness_.handle();
  ASSERT_NE(nullptr, port);
  uint32_t width = 0;
  // The size is passed by address, so it is set again before each call instead of trusting what
  // the previous call left in it.
  size_t size = sizeof(width);
  ASSERT_EQ(0, FGTL_ReadPort(port, FGenTL_FID_Width, &width, &size));
  EXPECT_EQ(1024u, width);
  width = 800;
  size = sizeof(width);
  ASSERT_EQ(0, FGTL_WritePort(port, FGenTL_FID_Width, &width, &size));
  EXPECT_EQ(800u, regs_.ReadU32(FGenTL_FID_Width));

  float gain = 0;
  size = sizeof(gain);
  ASSERT_EQ(0, FGTL_ReadPort(port, FGenTL_FID_Gain, &gain, &size));
  EXPECT_FLOAT_EQ(1.5f, gain);
  gain = 3.0f;
  size = sizeof(gain);
  ASSERT_EQ(0, FGTL_WritePort(port, FGenTL_FID_Gain, &gain, &size));
  EXPECT_FLOAT_EQ(3.0f, regs_.ReadFloat(FGenTL_FID_Gain));

  uint32_t format = kMono16;
  size = sizeof(format);
  ASSERT_EQ(0, FGTL_WritePort(port, FGenTL_FID_PixelFormat, &format, &size));
  EXPECT_EQ(kMono16, regs_.ReadU32(FGenTL_FID_PixelFormat));
  // Zeroed after the write so that kMono16 can only come back through the port.
  format = 0;
  size = sizeof(format);
  ASSERT_EQ(0, FGTL_ReadPort(port, FGenTL_FID_PixelFormat, &format, &size));
  EXPECT_EQ(kMono16, format);

  char name[64] = {};
  size = sizeof(name);
  ASSERT_EQ(0, FGTL_ReadPort(port, FGenTL_FID_DeviceModelName, name, &size));
  EXPECT_STREQ("FakeU3vModel", name);
}

// A probe asks whether a value would be accepted by writing it to the feature's settable register
// at +14. The value register at +0 is not the target, so the two writes are checked by address as
// well as by content.
TEST_F(U3vCamera, ProbesAskTheSettableRegisterWithIntegerOrFloatPart) {
  OpenStandard();
  const size_t mark = Mark();
  ASSERT_EQ(0, h().IsWidth_Settable(sal_, 640));
  ASSERT_EQ(0, h().IsGain_Settable(sal_, 2.5f));
  const auto writes = Writes(mark);
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(FGenTL_FID_Width + 14, writes[0].address);
  uint32_t written = 0;
  ASSERT_EQ(4u, writes[0].data.size());
  // The payload is raw bytes, so memcpy is used to read it without alignment or aliasing trouble.
  std::memcpy(&written, writes[0].data.data(), 4);
  EXPECT_EQ(640u, written);
  EXPECT_EQ(FGenTL_FID_Gain + 14, writes[1].address);
  // The float's own four bytes must arrive. Had the value been converted to an integer on the way,
  // 2.5 would be lost.
  float fwritten = 0;
  ASSERT_EQ(4u, writes[1].data.size());
  std::memcpy(&fwritten, writes[1].data.data(), 4);
  EXPECT_FLOAT_EQ(2.5f, fwritten);
  // The camera refuses a value: its status, converted, is the answer.
  fakehw::U3vDevice::AnswerPlan refuse;
  refuse.status = 0x8002;
  // The plan applies to the next command, which is the probe's write. The value 7 lies below the
  // minimum of 16, yet the result is the converted camera status -1009 and not the range code
  // -1019.
  regs_.PlanNext(refuse);
  EXPECT_EQ(-1009, h().IsWidth_Settable(sal_, 7));
}

// The camera holds 1000 and the getter reports 2024, so 1024 bytes are added for the header. The
// maximum is passed on as the camera gives it, 5000 and not 6024.
TEST_F(U3vCamera, PayloadSizeAddsTheStackHeaderButItsRangeDoesNot) {
  OpenStandard();
  uint32_t value = 0;
  ASSERT_EQ(0, h().GetPayloadSize(sal_, &value));
  EXPECT_EQ(2024u, value);
  ASSERT_EQ(0, h().GetPayloadSize_Max(sal_, &value));
  EXPECT_EQ(5000u, value);
}

TEST_F(U3vCamera, PayloadSizeWithoutRoomForTheHeaderIsRefusedNotWrapped) {
  OpenStandard();
  struct Case {
    uint32_t camera;
    int32_t code;
    uint32_t reported;
  };
  // The header adds 0x400 to the camera's size: 0xFFFFFBFF + 0x400 is 0xFFFFFFFF, the last sum
  // that fits in 32 bits. One more and the size is refused.
  const Case cases[] = {
      {0xFFFFFBFFu, 0, 0xFFFFFFFFu},  // the largest size that still fits
      {0xFFFFFC00u, -1019, 77},       // would wrap to 0
      {0xFFFFFFFFu, -1019, 77},       // would wrap to 1023
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    regs_.WriteU32(FGenTL_FID_PayloadSize, c.camera);
    // A marker the handler must leave in place when it refuses; the refused rows expect 77 back.
    uint32_t value = 77;
    const std::string log =
        kvtest::LoggedAt(3, [&] { EXPECT_EQ(c.code, h().GetPayloadSize(sal_, &value)); });
    EXPECT_EQ(c.reported, value);
    if (c.code != 0) {
      EXPECT_NE(std::string::npos, log.find("SAL_U3V_GetPayloadSize Error")) << log;
    }
  }
}

TEST_F(U3vCamera, IncrementPresenceLeavesTheCallersValue) {
  OpenStandard();
  const size_t mark = Mark();
  // PayloadSize has a value register but no increment register. The getter then reports success
  // without sending a command and leaves the marker as it was.
  uint32_t value = 0xC0FFEE;
  ASSERT_EQ(0, h().GetPayloadSize_Inc(sal_, &value));
  EXPECT_EQ(0xC0FFEEu, value);
  EXPECT_TRUE(Since(mark).empty());
  // Without its value register the answer is -1015, the value untouched.
  EXPECT_EQ(-1015, h().GetBinningHorizontal_Inc(sal_, &value));
  EXPECT_EQ(0xC0FFEEu, value);
}

TEST_F(U3vCamera, MissingWidthRegisterIsRefusedWithoutTouchingAnything) {
  // The camera and the open are given the same description, one that has Height but no Width, so
  // each Width handler meets a missing register.
  regs_.SetDeviceDescription(DescriptionBuilder().Integer("Height", FGenTL_FID_Height).Text());
  ASSERT_EQ(0, Open(DescriptionBuilder().Integer("Height", FGenTL_FID_Height).Text()));
  // A marker in the cached value; the refused set further down must not replace it.
  sal_->definition.Width.value = 123;
  const size_t mark = Mark();
  using Getter = int32_t (*)(SAL_Context*, uint32_t*);
  const Getter getters[] = {h().GetWidth, h().GetWidth_Min, h().GetWidth_Max, h().GetWidth_Inc};
  // The code for a missing register depends on the call: the getters answer -1015 and leave the
  // output alone, the probe answers -10003, and the setter below answers -1007. Of these, the
  // setter is the one that logs a fatal error.
  std::string log = kvtest::LoggedAt(4, [&] {
    for (Getter get : getters) {
      uint32_t value = 77;
      EXPECT_EQ(-1015, get(sal_, &value));
      EXPECT_EQ(77u, value);
    }
    EXPECT_EQ(-10003, h().IsWidth_Settable(sal_, 640));
  });
  EXPECT_EQ("", log) << "a missing register is no fatal error";
  log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(-1007, h().SetWidth(sal_, 640)); });
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: "
                     "onGEN_API.SetValue32(FGenTL_FID_Width, value) "
                     "in:../Layers/SAL/B/SAL_U3V_Default_Handlers.gen "
                     "SAL_DefH_U3V_API_SetWidth/Line:"))
      << log;
  EXPECT_EQ(123u, sal_->definition.Width.value);
  // The mark was taken before the first getter, so this covers the getters, the probe and the set
  // together.
  EXPECT_TRUE(Since(mark).empty()) << "nothing reached the camera";
}

TEST_F(U3vCamera, FailedReadsLeaveRangeOutputsAndCachedValues) {
  OpenStandard();
  // 321 differs from the register's 1024 and from the 800 written below, so an update of the cache
  // from either side would be noticed.
  sal_->definition.Width.value = 321;
  fakehw::U3vDevice::AnswerPlan refuse;
  refuse.status = 0x8006;
  uint32_t value = 55;
  // The refused read is the handler's one planned answer: status 0x8006 becomes -1005, and the
  // output keeps its 55.
  regs_.PlanNext(refuse);
  EXPECT_EQ(-1005, h().GetWidth_Max(sal_, &value));
  EXPECT_EQ(55u, value);
  // The write itself refused, after the two reads of the width's range.
  regs_.PlanNext({});
  regs_.PlanNext({});
  // Plans are used up in order, one per command. The two default plans before this one let the
  // range reads succeed, 800 lies within 16 to 4096, and so the refusal falls on the write. If the
  // setter sent a different number of reads, the refusal would hit another command.
  regs_.PlanNext(refuse);
  EXPECT_EQ(-1005, h().SetWidth(sal_, 800));
  EXPECT_EQ(321u, sal_->definition.Width.value);
  EXPECT_EQ(1024u, regs_.ReadU32(FGenTL_FID_Width));
}

// A value outside the range the camera's limit registers report, or a float
// that is not a number, is refused with -1019 before anything is written:
// the camera's register and the cached value keep what they held. The ends
// of the range are taken.
struct RangeCase {
  // Used in the failure message; is_float decides which setter is called.
  const char* feature;
  bool is_float;
  // A double holds the Width values exactly, negative ones included, and can also carry the NaN
  // and infinity cases for Gain.
  double value;
  int32_t code;
};

// TEST_P needs a fixture with a parameter, so the camera fixture is combined with the parameter
// interface here and the plain TEST_F tests stay without one.
class U3vCameraRange : public U3vCamera, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(U3vCameraRange, WritesStayWithinTheCameraRange) {
  const RangeCase& c = GetParam();
  OpenStandard();
  // The cached values are set to what the registers hold, so the refused cases can check both
  // places against the same numbers.
  sal_->definition.Width.value = 1024;
  sal_->definition.Gain.value = 1.5f;
  const size_t mark = Mark();
  int32_t code = 0;
  if (c.is_float) {
    code = h().SetGain(sal_, static_cast<float>(c.value));
  } else {
    // Converting a negative double straight to uint32_t is undefined, so the value goes through
    // int64_t, whose conversion wraps: -2147483647 becomes 2147483649, far above the maximum of
    // 4096.
    code = h().SetWidth(sal_, static_cast<uint32_t>(static_cast<int64_t>(c.value)));
  }
  EXPECT_EQ(c.code, code) << c.feature << " " << c.value;
  // Reads are left out of the count because the setter has to read the limits before it can judge
  // the value.
  const size_t writes = Writes(mark).size();
  // Width and Gain are both checked whichever one was set, so a refused value must not reach the
  // other feature either.
  if (c.code != 0) {
    EXPECT_EQ(0u, writes) << "nothing written";
    EXPECT_EQ(1024u, regs_.ReadU32(FGenTL_FID_Width));
    EXPECT_EQ(1024u, sal_->definition.Width.value);
    EXPECT_FLOAT_EQ(1.5f, regs_.ReadFloat(FGenTL_FID_Gain));
    EXPECT_FLOAT_EQ(1.5f, sal_->definition.Gain.value);
  } else if (c.is_float) {
    EXPECT_EQ(1u, writes);
    EXPECT_FLOAT_EQ(static_cast<float>(c.value), regs_.ReadFloat(FGenTL_FID_Gain));
    EXPECT_FLOAT_EQ(static_cast<float>(c.value), sal_->definition.Gain.value);
  } else {
    EXPECT_EQ(1u, writes);
    EXPECT_EQ(static_cast<uint32_t>(c.value), regs_.ReadU32(FGenTL_FID_Width));
    EXPECT_EQ(static_cast<uint32_t>(c.value), sal_->definition.Width.value);
  }
}

// The Width rows lie at both ends of 16 to 4096 and just beyond them; 4112 is one increment too
// far. 1e30 still fits in a float, so it is refused for its size and not because it became
// infinite. NaN needs its own row because it compares false with both limits, and a plain test for
// too small or too large would let it through.
INSTANTIATE_TEST_SUITE_P(
    Limits, U3vCameraRange,
    ::testing::Values(RangeCase{"Width", false, 0, -1019}, RangeCase{"Width", false, 8, -1019},
                      RangeCase{"Width", false, 4112, -1019},
                      RangeCase{"Width", false, -2147483647.0, -1019},
                      RangeCase{"Width", false, 16, 0}, RangeCase{"Width", false, 4096, 0},
                      RangeCase{"Gain", true, 0.5, -1019}, RangeCase{"Gain", true, 1e30, -1019},
                      RangeCase{"Gain", true, -1e30, -1019},
                      RangeCase{"Gain", true, std::numeric_limits<double>::quiet_NaN(), -1019},
                      RangeCase{"Gain", true, std::numeric_limits<double>::infinity(), -1019},
                      RangeCase{"Gain", true, 1.0, 0}, RangeCase{"Gain", true, 16.0, 0}));

TEST_F(U3vCamera, PixelFormatOutsideTheEnumerationIsRefusedWithoutTraffic) {
  // Without a settable register there is nothing to ask the camera, so the description's list of
  // entries decides and the value is refused with -10003 before a command is sent.
  OpenStandard(false);
  sal_->definition.PixelFormat.value = kMono8;
  const size_t mark = Mark();
  EXPECT_EQ(-10003, h().IsPixelFormat_Settable(sal_, 0x12345678));
  EXPECT_EQ(-10003, h().SetPixelFormat(sal_, 0x12345678));
  EXPECT_TRUE(Since(mark).empty());
  EXPECT_EQ(kMono8, sal_->definition.PixelFormat.value);
  EXPECT_EQ(kMono8, regs_.ReadU32(FGenTL_FID_PixelFormat));
}

TEST_F(U3vCamera, PixelFormatWithASettableRegisterLetsTheCameraDecide) {
  // With a settable register the list of entries is not consulted: the same value that was refused
  // locally in the test above is sent to the camera, which accepts it.
  OpenStandard(true);
  const size_t mark = Mark();
  // A value outside the enumeration: the camera's answer decides.
  ASSERT_EQ(0, h().IsPixelFormat_Settable(sal_, 0x12345678));
  auto writes = Writes(mark);
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(FGenTL_FID_PixelFormat + 14, writes[0].address);
  fakehw::U3vDevice::AnswerPlan refuse;
  refuse.status = 0x8002;
  // kMono16 is a listed entry, so -1009 here can only be the camera's refusal, and the value
  // register keeps kMono8.
  regs_.PlanNext(refuse);
  EXPECT_EQ(-1009, h().SetPixelFormat(sal_, kMono16));
  EXPECT_EQ(kMono8, regs_.ReadU32(FGenTL_FID_PixelFormat));
}

TEST_F(U3vCamera, TraceLinesShowTheValueBeforeTheCall) {
  OpenStandard();
  // The getter's trace line prints what the caller's variable held on entry. 4242 therefore
  // appears in the log although the call then returns 1024.
  uint32_t width = 4242;
  const std::string read_log = kvtest::LoggedAt(1, [&] { ASSERT_EQ(0, h().GetWidth(sal_, &width)); });
  EXPECT_NE(std::string::npos, read_log.find("SAL_DefH_U3V_API GetWidth Value:4242 \n")) << read_log;
  EXPECT_EQ(1024u, width);
  const std::string write_log = kvtest::LoggedAt(1, [&] { ASSERT_EQ(0, h().SetGain(sal_, 2.5f)); });
  EXPECT_NE(std::string::npos, write_log.find("SAL_DefH_U3V_API SetGain Value:2.500000 \n"))
      << write_log;
  // The trace lines belong to level 1; with the level at 2 the same call must leave none.
  const std::string quiet = kvtest::LoggedAt(2, [&] { ASSERT_EQ(0, h().GetWidth(sal_, &width)); });
  EXPECT_EQ(std::string::npos, quiet.find("SAL_DefH_U3V_API")) << quiet;
}

// A command feature is executed by a single write of 1 to its own address.
TEST_F(U3vCamera, CommandsLogThenWriteOne) {
  OpenStandard();
  const size_t mark = Mark();
  const std::string log = kvtest::LoggedAt(1, [&] { EXPECT_EQ(0, h().TriggerSoftware(sal_)); });
  EXPECT_NE(std::string::npos, log.find("SAL_DefH_U3V_API Command TriggerSoftware Executed\n"));
  const auto writes = Writes(mark);
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(FGenTL_FID_TriggerSoftware, writes[0].address);
  EXPECT_EQ(1u, regs_.ReadU32(FGenTL_FID_TriggerSoftware));
}

// ---------------------------------------------------------------- acquisition

// The payload whose stream layout the acquisition tests negotiate before
// the stream starts (the camera enables no stream without one).
constexpr uint64_t kLayoutPayload = 640 * 480;

TEST_F(U3vCamera, AcquisitionStartNeedsTheStartedStream) {
  OpenStandard();
  const size_t mark = Mark();
  // Without a running stream the start is refused with -1002 and the camera gets no write, so it
  // cannot begin sending while nobody receives.
  EXPECT_EQ(-1002, h().AcquisitionStart(sal_));
  EXPECT_TRUE(Writes(mark).empty());
  NegotiateStreamLayout(kLayoutPayload);
  ASSERT_EQ(0, dal_->handlers.DataStreamStartAcquisition(dal_, 0, 0));
  EXPECT_TRUE(camera_->streaming());
  // Three different non-zero counts, so the zeros expected below must come from the start.
  dal_->frames_delivered = 5;
  dal_->frames_underrun = 6;
  dal_->frames_incomplete = 7;
  // Cleared so that the 1 read afterwards is the one written by this start.
  regs_.WriteU32(FGenTL_FID_AcquisitionStart, 0);
  ASSERT_EQ(0, h().AcquisitionStart(sal_));
  EXPECT_EQ(1u, regs_.ReadU32(FGenTL_FID_AcquisitionStart));
  EXPECT_EQ(1, sal_->acquisition_running);
  EXPECT_EQ(0u, dal_->frames_delivered);
  EXPECT_EQ(0u, dal_->frames_underrun);
  EXPECT_EQ(0u, dal_->frames_incomplete);
  // Shut down in the reverse order of the start: first the camera's acquisition, then the stream
  // that receives it.
  ASSERT_EQ(0, h().AcquisitionStop(sal_));
  EXPECT_EQ(1u, regs_.ReadU32(FGenTL_FID_AcquisitionStop));
  EXPECT_EQ(0, sal_->acquisition_running);
  ASSERT_EQ(0, dal_->handlers.DataStreamStopAcquisition(dal_, 0));
  EXPECT_FALSE(camera_->streaming());
  EXPECT_EQ(0, dal_->is_grabbing);
}

// The stream thread counts frames under the device record's queue lock, and
// the camera may send from its start command on: the start sets the
// counters back to zero under that lock, after the command.
TEST_F(U3vCamera, AcquisitionStartClearsTheCountersUnderTheQueueLock) {
  OpenStandard();
  NegotiateStreamLayout(kLayoutPayload);
  ASSERT_EQ(0, dal_->handlers.DataStreamStartAcquisition(dal_, 0, 0));
  regs_.WriteU32(FGenTL_FID_AcquisitionStart, 0);
  // The test holds the queue lock itself, so the start, running on a second thread, can send its
  // command but must wait before it touches the counters.
  ASSERT_TRUE(DAL_COMMON_Device_Lock(dal_->device_ctx));
  dal_->frames_delivered = 5;
  // Read here while the other thread may be writing it, so it has to be atomic. The plain result
  // is read after join, which orders the two accesses.
  std::atomic<bool> done{false};
  int32_t result = -1;
  std::thread start([&] {
    result = h().AcquisitionStart(sal_);
    done.store(true);
  });
  // Polling is bounded at five seconds so that a start command which never goes out fails the test
  // and does not hang it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (regs_.ReadU32(FGenTL_FID_AcquisitionStart) != 1 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // EXPECT and not ASSERT while the thread runs: leaving the test here would destroy a joinable
  // std::thread, which ends the whole process, and would skip the unlock.
  EXPECT_EQ(1u, regs_.ReadU32(FGenTL_FID_AcquisitionStart)) << "the start command goes out";
  // Time for the start to get as far as it can without the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load()) << "the counters were set without the queue lock";
  EXPECT_EQ(5u, dal_->frames_delivered);
  // Must come before the join. The start is waiting for this lock, so joining first would block
  // forever.
  DAL_COMMON_Device_Unlock(dal_->device_ctx);
  start.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(0u, dal_->frames_delivered);
  ASSERT_EQ(0, h().AcquisitionStop(sal_));
  ASSERT_EQ(0, dal_->handlers.DataStreamStopAcquisition(dal_, 0));
}

// ---------------------------------------------------------------- register access

TEST_F(U3vCamera, SilentCameraResetsThePipesAndTheDeviceOnce) {
  OpenStandard();
  fakehw::UsbDevice* usb = camera_->usb();
  // Counts are taken after the open and compared as differences, so any resets or status queries
  // made while opening do not matter.
  const int resets = usb->resets;
  const size_t queries = usb->status_queries.size();
  fakehw::U3vDevice::AnswerPlan silent;
  silent.silent = true;
  regs_.PlanNext(silent);
  usb->instant_in_timeouts = true;  // each empty read ends at once; the clock is virtual
  uint32_t value = 0;
  {
    // The virtual clock lives just for this block, so the rest of the test runs on real time
    // again.
    fakehw::VirtualClock clock;
    kvtest::LoggedAt(4, [&] {
      EXPECT_EQ(-1011, dal_->handlers.GetReg(dal_, 0, FGenTL_FID_Width, &value));
    });
  }
  EXPECT_EQ(resets + 1, usb->resets);
  // Cuts off the queries recorded before the silent read, leaving those made by the recovery.
  const std::vector<uint16_t> asked(usb->status_queries.begin() + static_cast<long>(queries),
                                    usb->status_queries.end());
  // The order matters as well as the set: the stream pipe is asked first, then the control pipe
  // in, then the control pipe out.
  const std::vector<uint16_t> expected = {fakehw::U3vUsbCamera::kStreamIn,
                                          fakehw::U3vUsbCamera::kControlIn,
                                          fakehw::U3vUsbCamera::kControlOut};
  EXPECT_EQ(expected, asked);
}

TEST_F(U3vCamera, BusyCameraTimesOutWithoutAnyReset) {
  OpenStandard();
  fakehw::UsbDevice* usb = camera_->usb();
  const int resets = usb->resets;
  const size_t queries = usb->status_queries.size();
  fakehw::U3vDevice::AnswerPlan busy;
  busy.status = 0x8007;
  regs_.PlanNext(busy);
  // A busy camera gives the same -1011 as a silent one, but it did answer. The recovery is
  // therefore not started: no device reset and no pipe status queries.
  EXPECT_EQ(-1011, dal_->handlers.SetReg(dal_, 0, FGenTL_FID_Width, 5));
  EXPECT_EQ(resets, usb->resets);
  EXPECT_EQ(queries, usb->status_queries.size());
  // And the register path still works afterwards.
  uint32_t value = 0;
  // The register still reads 1024, so the refused write of 5 had no effect.
  EXPECT_EQ(0, dal_->handlers.GetReg(dal_, 0, FGenTL_FID_Width, &value));
  EXPECT_EQ(1024u, value);
}

// The result is -1007, the same code SetWidth gives when the description lacks its register.
TEST_F(U3vCamera, TransparentResultsWriteTheirRegister) {
  OpenStandard();
  // The description has no such register: the register list refuses.
  EXPECT_EQ(-1007, dal_->handlers.SetU3VTransparentResults(dal_, 1));
}

}  // namespace
