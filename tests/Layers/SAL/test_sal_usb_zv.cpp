// The ZV USB family's own handlers on the kit's ZV camera (microcontroller
// behind the mailbox, FPGA registers, vendor commands): the 80 slots the
// product's USB entry writes for each model, the image area with its leader
// writes, the trigger rebuild and delay, and the acquisition commands; then
// a camera opened in the kit's CAL harness with the entry run as the USB
// enumerator runs it, driven through the GenTL-style port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV150_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Table.h"
#include "Layers/SAL/B/SAL_USB_ZV_Lines.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/Layers/DAL/usb_client_harness.h"
#include "tests/Layers/SAL/slot_table_support.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"
#include "tests/support/log_capture.h"

namespace sal_usb_zv_test {

namespace {

using fakehw::McuPersonality;
using fakehw::ZvFpgaRegisters;
using MemoryWrite = McuPersonality::MemoryWrite;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Every model listed here has its own case in PresetOf, spread over five sensor types: 26, 33, 34,
// 4 and 39. A model added here without a case there would silently take the default preset of
// sensor type 26 and so be checked against the 150 GP variant.
constexpr uint32_t kZvModels[] = {219, 258, 996, 1251, 499, 500, 902, 903, 904, 1353, 887, 888, 1553};
// This id must stay out of kZvModels and out of the cases of PresetOf. The tests use it to get a
// camera whose table keeps all of the family's own handlers, with no variant written over them.
constexpr uint32_t kUnknownModel = 4242;
constexpr uint32_t kColumnBModel = 500;  // Width 128..2048 step 8, OffsetX 0..2048 step 8
constexpr uint32_t kColumnBSensorType = 34;
// The leader's area is what the payload figures are computed from, at two bytes a pixel: 2048 x
// 1024 x 2 = 4194304 bytes. The height is half the sensor's 2048 lines, which leaves room for a
// vertical offset.
constexpr uint16_t kLeaderWidth = 2048;
constexpr uint16_t kLeaderHeight = 1024;

// ---------------------------------------------------------------------------
// The handler table.

using slot_table_test::SlotAt;
using slot_table_test::SlotRow;
// A short name for the rows of the table below, undefined again right after it so that it can't
// clash with anything later in the file.
#define ROW(member, handler) SLOT_ROW(member, handler)

// The family's 80 slots as the family's table gives them.
const std::vector<SlotRow>& FamilySlots() {
  // Built on the first call and shared by all later ones, so callers get a reference that stays
  // valid for the whole run. A slot the entry starts to write needs a row here as well, because
  // the table test compares the number of rows with SAL_USB_ZV_OWN_SLOT_COUNT before it looks at
  // any handler.
  static const std::vector<SlotRow> rows = {
      ROW(GetDeviceFirmwareVersion, SAL_USB_ZV_GetDeviceFirmwareVersion),
      ROW(GetDeviceID, SAL_USB_ZV_GetDeviceID),
      ROW(SetDeviceUserID, SAL_USB_ZV_SetDeviceUserID),
      ROW(GetDeviceUserID, SAL_USB_ZV_GetDeviceUserID),
      ROW(DeviceReset, SAL_USB_ZV_DeviceReset),
      ROW(GetDeviceVersion, SAL_USB_ZV_GetDeviceVersion),
      ROW(SetDeviceFirmwareVersionSelector, SAL_USB_ZV_SetDeviceFirmwareVersionSelector),
      ROW(SetWidth, SAL_USB_ZV_SetWidth),
      ROW(IsWidth_Settable, SAL_USB_ZV_IsWidth_Settable),
      ROW(GetWidth_Capab, SAL_USB_ZV_GetWidth_Capab),
      ROW(GetWidth, SAL_USB_ZV_GetWidth),
      ROW(GetWidth_Min, SAL_USB_ZV_GetWidth_Min),
      ROW(GetWidth_Max, SAL_USB_ZV_GetWidth_Max),
      ROW(GetWidth_Inc, SAL_USB_ZV_GetWidth_Inc),
      ROW(SetHeight, SAL_USB_ZV_SetHeight),
      ROW(IsHeight_Settable, SAL_USB_ZV_IsHeight_Settable),
      ROW(GetHeight_Capab, SAL_USB_ZV_GetHeight_Capab),
      ROW(GetHeight, SAL_USB_ZV_GetHeight),
      ROW(GetHeight_Min, SAL_USB_ZV_GetHeight_Min),
      ROW(GetHeight_Max, SAL_USB_ZV_GetHeight_Max),
      ROW(GetHeight_Inc, SAL_USB_ZV_GetHeight_Inc),
      ROW(SetOffsetX, SAL_USB_ZV_SetOffsetX),
      ROW(IsOffsetX_Settable, SAL_USB_ZV_IsOffsetX_Settable),
      ROW(GetOffsetX_Capab, SAL_USB_ZV_GetOffsetX_Capab),
      ROW(GetOffsetX, SAL_USB_ZV_GetOffsetX),
      ROW(GetOffsetX_Min, SAL_USB_ZV_GetOffsetX_Min),
      ROW(GetOffsetX_Max, SAL_USB_ZV_GetOffsetX_Max),
      ROW(GetOffsetX_Inc, SAL_USB_ZV_GetOffsetX_Inc),
      ROW(SetOffsetY, SAL_USB_ZV_SetOffsetY),
      ROW(IsOffsetY_Settable, SAL_USB_ZV_IsOffsetY_Settable),
      ROW(GetOffsetY_Capab, SAL_USB_ZV_GetOffsetY_Capab),
      ROW(GetOffsetY, SAL_USB_ZV_GetOffsetY),
      ROW(GetOffsetY_Min, SAL_USB_ZV_GetOffsetY_Min),
      ROW(GetOffsetY_Max, SAL_USB_ZV_GetOffsetY_Max),
      ROW(GetOffsetY_Inc, SAL_USB_ZV_GetOffsetY_Inc),
      ROW(SetSensorBitDepth, SAL_USB_ZV_SetSensorBitDepth),
      ROW(AcquisitionStart, SAL_USB_ZV_AcquisitionStart),
      ROW(AcquisitionStop, SAL_USB_ZV_AcquisitionStop),
      ROW(SetTriggerSelector, SAL_USB_ZV_SetTriggerSelector),
      ROW(SetTriggerMode, SAL_USB_ZV_SetTriggerMode),
      ROW(GetTriggerMode, SAL_USB_ZV_GetTriggerMode),
      ROW(TriggerSoftware, SAL_USB_ZV_TriggerSoftware),
      ROW(SetTriggerSource, SAL_USB_ZV_SetTriggerSource),
      ROW(GetTriggerSource, SAL_USB_ZV_GetTriggerSource),
      ROW(SetTriggerActivation, SAL_USB_ZV_SetTriggerActivation),
      ROW(GetTriggerActivation, SAL_USB_ZV_GetTriggerActivation),
      ROW(SetAcquisitionBurstFrameCount, SAL_USB_ZV_SetAcquisitionBurstFrameCount),
      ROW(SetAcquisitionFrameCount, SAL_USB_ZV_SetAcquisitionFrameCount),
      ROW(AcquisitionAbort, SAL_USB_ZV_AcquisitionAbort),
      ROW(SetTriggerDelay, SAL_USB_ZV_SetTriggerDelay),
      ROW(GetTriggerDelay, SAL_USB_ZV_GetTriggerDelay),
      ROW(SetLineSelector, SAL_USB_ZV_SetLineSelector),
      ROW(SetLineMode, SAL_USB_ZV_SetLineMode),
      ROW(IsLineMode_Settable, SAL_USB_ZV_IsLineMode_Settable),
      ROW(GetLineMode, SAL_USB_ZV_GetLineMode),
      ROW(SetLineInverter, SAL_USB_ZV_SetLineInverter),
      ROW(GetLineInverter, SAL_USB_ZV_GetLineInverter),
      ROW(GetLineStatus, SAL_USB_ZV_GetLineStatus),
      ROW(SetLineSource, SAL_USB_ZV_SetLineSource),
      ROW(GetLineSource, SAL_USB_ZV_GetLineSource),
      ROW(GetLineFormat, SAL_USB_ZV_GetLineFormat),
      ROW(SetLineDebounceTimeRisingEdge, SAL_USB_ZV_SetLineDebounceTimeRisingEdge),
      ROW(IsLineDebounceTimeRisingEdge_Settable,
          SAL_USB_ZV_IsLineDebounceTimeRisingEdge_Settable),
      ROW(GetLineDebounceTimeRisingEdge_Capab, SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Capab),
      ROW(GetLineDebounceTimeRisingEdge, SAL_USB_ZV_GetLineDebounceTimeRisingEdge),
      ROW(GetLineDebounceTimeRisingEdge_Min, SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Min),
      ROW(GetLineDebounceTimeRisingEdge_Max, SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Max),
      ROW(GetLineDebounceTimeRisingEdge_Inc, SAL_USB_ZV_GetLineDebounceTimeRisingEdge_Inc),
      ROW(SetLineDebounceTimeFallingEdge, SAL_USB_ZV_SetLineDebounceTimeFallingEdge),
      ROW(IsLineDebounceTimeFallingEdge_Settable,
          SAL_USB_ZV_IsLineDebounceTimeFallingEdge_Settable),
      ROW(GetLineDebounceTimeFallingEdge_Capab, SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Capab),
      ROW(GetLineDebounceTimeFallingEdge, SAL_USB_ZV_GetLineDebounceTimeFallingEdge),
      ROW(GetLineDebounceTimeFallingEdge_Min,
          SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Min),
      ROW(GetLineDebounceTimeFallingEdge_Max,
          SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Max),
      ROW(GetLineDebounceTimeFallingEdge_Inc,
          SAL_USB_ZV_GetLineDebounceTimeFallingEdge_Inc),
      ROW(GetPayloadSize, SAL_USB_ZV_GetPayloadSize),
      ROW(GetPayloadSize_Max, SAL_USB_ZV_GetPayloadSize_Max),
      ROW(SetProbeSelector, SAL_USB_ZV_SetProbeSelector),
      ROW(GetProbeValue, SAL_USB_ZV_GetProbeValue),
      ROW(IncrementDeviceModeID, SAL_USB_ZV_IncrementDeviceModeID),
  };
  return rows;
}
#undef ROW

// What the USB enumerator records for a ZV model before it calls the
// entry: the sensor type and the preset pixel format.
struct EnumeratorPreset {
  uint32_t sensor_type;
  uint32_t pixel_format;
};
// The sensor type returned here decides which variant the table test expects: 26 means the 150 GP
// slots, any other value the GPE slots. The default also returns 26, so a caller that must tell an
// unknown model apart has to compare the model id and not the sensor type.
EnumeratorPreset PresetOf(uint32_t model_id) {
  switch (model_id) {
    case 219: case 258: case 996: case 1251: return {26, 0x8100100C};
    case 499: return {33, 0x8100100C};
    case 500: case 902: case 903: case 904: case 1353: return {34, 0x8100100C};
    case 887: return {4, 0x8132000C};
    case 888: case 1553: return {39, 0x8132000C};
    default: return {26, 0x8100100C};  // a model outside the family, recorded all the same
  }
}

// A camera's contexts as the USB enumerator hands them to the entry: the
// device attributes, the CAL context linked, the pixel format preset; then
// the entry.
struct EnumeratedCamera {
  // Owned by this struct and deleted in its destructor, so an instance must not be copied: two
  // copies would delete the same context. The member is initialised before the constructor body
  // runs, which is why the body can use it at once.
  CAL_Context* cal = new CAL_Context();
  explicit EnumeratedCamera(uint32_t model_id) {
    // The order of these steps matters. The attributes carry the model id and sensor type by which
    // the entry picks a variant, so they are set first, and the pixel format is set after
    // CAL_InitContext so that the preset is what the entry finds. The entry comes last.
    const EnumeratorPreset preset = PresetOf(model_id);
    const DAL_CameraAttributes attributes = {model_id, preset.sensor_type, 3, 5, 0, 0};
    DAL_SetAttributes(&cal->DAL_ctx, &attributes);
    CAL_InitContext(cal);
    cal->SAL_ctx.definition.PixelFormat.value = preset.pixel_format;
    SAL_USB_ZV_Fill_Handlers(&cal->SAL_ctx);
  }
  ~EnumeratedCamera() { delete cal; }
  const SAL_Handlers& h() const { return cal->SAL_ctx.handlers; }
};

// What a variant fill makes of the family's table: the reference handlers
// (the defaults, the USB interface handlers, then the variant's slots) and
// the family's rows the variant leaves in place.
struct VariantTable {
  std::unique_ptr<CAL_Context> reference = std::make_unique<CAL_Context>();
  std::vector<SlotRow> family_rows;
};

// Works out the expected table for one variant, or for none when the argument is null; then all 80
// family rows are expected. Otherwise a family row is expected only where the variant leaves the
// slot alone, and the reference context already holds the variant's handlers for the rest.
VariantTable TableOf(void (*variant_fill)(SAL_Context*)) {
  VariantTable table;
  SAL_Default_Fill_Handlers(&table.reference->SAL_ctx);
  SAL_USB_Fill_Handlers(&table.reference->SAL_ctx);
  if (variant_fill == nullptr) {
    table.family_rows = FamilySlots();
    return table;
  }
  variant_fill(&table.reference->SAL_ctx);
  // The variant is run a second time on a zeroed context to learn which slots it writes. The
  // braces matter: a slot that is still null afterwards was not touched, whereas in the reference
  // context the defaults would hide that.
  SAL_Context variant_only{};
  variant_fill(&variant_only);
  for (const SlotRow& row : FamilySlots()) {
    if (SlotAt(variant_only.handlers, row.slot) == nullptr) table.family_rows.push_back(row);
  }
  return table;
}

TEST(UsbZvTable, EveryModelHoldsTheFamilySlotsOverTheDefaultsAndTheUsbHandlers) {
  // Checked first so that a missing or surplus row is reported as a wrong count, and not as a
  // puzzling mismatch of some handler further down.
  ASSERT_EQ(FamilySlots().size(), SAL_USB_ZV_OWN_SLOT_COUNT);
  // A model outside the family keeps the family's rows; the entry writes
  // the 150 GP variant's slots last on the sensor type 26 models and the
  // GPE variant's on the others.
  const VariantTable family = TableOf(nullptr);
  const VariantTable gp150 = TableOf(SAL_USB_ZV150_GP_Fill_Handlers);
  const VariantTable gpe = TableOf(SAL_USB_ZV_GPE_Fill_Handlers);
  std::vector<uint32_t> models(std::begin(kZvModels), std::end(kZvModels));
  models.push_back(kUnknownModel);
  for (uint32_t model : models) {
    const EnumeratedCamera camera(model);
    // The model id is tested before the sensor type, because PresetOf gives the unknown model type
    // 26 too. In the other order model 4242 would be compared with the 150 GP table and fail.
    const VariantTable& expected = model == kUnknownModel                ? family
                                   : PresetOf(model).sensor_type == 26 ? gp150
                                                                        : gpe;
    // The expected rows are laid over the reference table, so a slot that the entry should have
    // left to the defaults, the USB handlers or the variant is checked as well as the family's
    // own. The model id is passed along to identify the camera in a failure.
    slot_table_test::ExpectRowsOverReference(camera.h(), expected.reference->SAL_ctx.handlers,
                                             expected.family_rows, model);
  }
}

TEST(UsbZvTable, ModelsOfOneDefinitionGiveIdenticalTables) {
  for (const std::vector<uint32_t>& group :
       {std::vector<uint32_t>{500, 902, 903, 904, 1353}, std::vector<uint32_t>{888, 1553}}) {
    const EnumeratedCamera first(group[0]);
    for (size_t i = 1; i < group.size(); ++i) {
      const EnumeratedCamera other(group[i]);
      // Comparing the raw bytes covers the whole handler table, not just the slots that
      // FamilySlots knows about. Both cameras are alive at this point, since the tables are read
      // straight from their contexts.
      EXPECT_EQ(std::memcmp(&first.h(), &other.h(), sizeof(SAL_Handlers)), 0)
          << group[0] << " against " << group[i];
    }
  }
}

TEST(UsbZvTable, CapabilitiesAnswerAndCameraHandlersRefuseWithoutRegisterAccess) {
  // Outside the family's models no variant covers the family's handlers.
  const EnumeratedCamera camera(kUnknownModel);
  SAL_Context* ctx = &camera.cal->SAL_ctx;
  const SAL_Handlers& h = camera.h();
  // One capability getter with the answer it must give. Width, height and the two offsets answer
  // 1, the two debounce times answer 0.
  struct Capab {
    SAL_GetCapabFn fn;
    uint32_t answer;
  };
  for (const Capab& c : {Capab{h.GetWidth_Capab, 1}, Capab{h.GetHeight_Capab, 1},
                         Capab{h.GetOffsetX_Capab, 1}, Capab{h.GetOffsetY_Capab, 1},
                         Capab{h.GetLineDebounceTimeRisingEdge_Capab, 0},
                         Capab{h.GetLineDebounceTimeFallingEdge_Capab, 0}}) {
    // Seeded with a value that is neither 0 nor 1, so a getter that returns success without
    // writing its output is caught.
    uint32_t answer = 77;
    ASSERT_EQ(c.fn(ctx, &answer), GC_ERR_SUCCESS);
    EXPECT_EQ(answer, c.answer);
  }
  // No device access in this context: the handlers that reach the camera
  // answer -1003 quietly and leave their outputs alone.
  char text[32] = "unchanged";
  uint32_t value = 77;
  float probe = 7.0f;
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    // The calls are elements of a braced list, which C++ evaluates from left to right, so they run
    // in the order written. There are 17 of them, and the expected vector further down repeats the
    // same code 17 times; a call added here needs that count raised.
    const std::vector<int32_t> answers = {
        h.GetDeviceFirmwareVersion(ctx, text, sizeof(text)),
        h.GetDeviceID(ctx, text, sizeof(text)),
        h.SetDeviceUserID(ctx, "abc", 3),
        h.GetDeviceUserID(ctx, text, sizeof(text)),
        h.DeviceReset(ctx),
        h.SetLineSelector(ctx, 1),
        h.SetLineMode(ctx, 1),
        h.GetLineMode(ctx, &value),
        h.SetLineInverter(ctx, 1),
        h.GetLineInverter(ctx, &value),
        h.GetLineStatus(ctx, &value),
        h.SetLineSource(ctx, 2),
        h.GetLineSource(ctx, &value),
        h.IncrementDeviceModeID(ctx),
        h.GetProbeValue(ctx, &probe),
        h.SetLineDebounceTimeRisingEdge(ctx, 10),
        h.SetLineDebounceTimeFallingEdge(ctx, 10),
    };
    EXPECT_EQ(answers, std::vector<int32_t>(17, GC_ERR_NOT_IMPLEMENTED));
  });
  // Nothing logged but the probe getter's entry trace.
  EXPECT_EQ(log, "kvAPI: SAL_USB_ZV_GetProbeValue\n");
  EXPECT_STREQ(text, "unchanged");
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(probe, 7.0f);
  // A refused call must not leave a trace in the context either: the mode id was not counted up by
  // IncrementDeviceModeID, and the line selector did not take the 1 that SetLineSelector was
  // given.
  EXPECT_EQ(ctx->device_mode_id, 0u);
  EXPECT_EQ(ctx->definition.LineSelector.value, 0u);
}

// ---------------------------------------------------------------------------
// A column-b camera on the kit: the definition through the entry, the
// leader copy as the back end's Initialize leaves it.

class ZvHandlers : public ::testing::Test {
 protected:
  // The leader copy has to be read before the entry runs, as the definition is set up from a
  // camera in that state. The family's own fill must follow the entry, or the GPE variant's
  // handlers would stay in the slots under test. The write log is cleared last, so each test sees
  // only the register writes it causes itself.
  void SetUp() override {
    ASSERT_EQ(cam_.ReadLeaderCopy(), GC_ERR_SUCCESS);
    SAL_USB_ZV_Fill_Handlers(ctx());
    // The family's own handlers under test, over the GPE variant's.
    SAL_USB_ZV_Own_Fill_Handlers(ctx());
    cam_.fpga().ClearWrites();
  }

  SAL_Context* ctx() { return cam_.sal(); }
  DAL_Context* dal() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return ctx()->definition; }
  SAL_Handlers& h() { return ctx()->handlers; }
  McuPersonality& mcu() { return cam_.mcu(); }
  ZvFpgaRegisters& fpga() { return cam_.fpga(); }
  // The microcontroller's trigger mode requests (0xDF), their flag byte.
  std::vector<uint8_t> McuTriggerModes() {
    std::vector<uint8_t> modes;
    for (const std::vector<uint8_t>& r : mcu().requests()) {
      // The size is checked before byte 3 is read, so a request shorter than four bytes is skipped
      // and not read past its end. The modes come back in the order they were sent, which the
      // tests rely on to see "off" before "on".
      if (r.size() > 3 && r[0] == 0xDF) modes.push_back(r[3]);
    }
    return modes;
  }
  // Picks the writes of one register out of the log and keeps their order. This lets a test check
  // a sequence such as 98 := 1 followed by 98 := 0 without naming the writes to other registers in
  // between.
  Writes WritesOf(uint32_t reg) {
    Writes of;
    for (const auto& w : fpga().writes()) {
      if (w.first == reg) of.push_back(w);
    }
    return of;
  }

  // The last argument is the leader's format code. The payload sizes expected by the tests assume
  // code 4, which gives two bytes a pixel, so changing it here would change those figures too.
  fakehw::ZvUsbCamera cam_{kColumnBModel, kColumnBSensorType, kLeaderWidth, kLeaderHeight, 4};
};

// ---- image area ----

TEST_F(ZvHandlers, RangeChecksRefuseOutOfRangeAndOffIncrementValues) {
  // One call of a settable check: the value, the code it must return and the text it must log. An
  // empty message means the check has to stay silent.
  struct Case {
    SAL_IsSettableU32Fn check;
    uint32_t value;
    int32_t code;
    std::string message;
  };
  // The cases also fix the order of the two checks. 2050 is above the maximum and off the
  // increment, since 2050 - 128 = 1922 leaves 2 when divided by 8, yet it is reported as out of
  // range. 130 lies in the range but is 2 above the minimum, so it fails on the increment, counted
  // from the minimum. 2056 is a multiple of 8 and fails on the range alone.
  const std::vector<Case> cases = {
      {h().IsWidth_Settable, 128, GC_ERR_SUCCESS, ""},
      {h().IsWidth_Settable, 2048, GC_ERR_SUCCESS, ""},
      {h().IsWidth_Settable, 127, GC_ERR_INVALID_VALUE,
       "SAL_USB_ZV_IsWidth_Settable error: out of range 127 (128,2048)\n"},
      {h().IsWidth_Settable, 2049, GC_ERR_INVALID_VALUE,
       "SAL_USB_ZV_IsWidth_Settable error: out of range 2049 (128,2048)\n"},
      {h().IsWidth_Settable, 130, GC_ERR_INVALID_VALUE,
       "SAL_USB_ZV_IsWidth_Settable error: out of increment val:130 (min:128,inc:8)\n"},
      {h().IsHeight_Settable, 2050, GC_ERR_INVALID_VALUE,
       "SAL_USB_ZV_IsHeight_Settable error: out of range 2050 (128,2048)\n"},
      {h().IsOffsetX_Settable, 12, GC_ERR_INVALID_VALUE,
       "SAL_USB_ZV_IsOffsetX_Settable error: out of increment val:12 (min:0,inc:8)\n"},
      {h().IsOffsetY_Settable, 2056, GC_ERR_INVALID_VALUE,
       "SAL_USB_ZV_IsOffsetY_Settable error: out of range 2056 (0,2048)\n"},
  };
  for (const Case& c : cases) {
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = c.check(ctx(), c.value); });
    EXPECT_EQ(result, c.code) << c.message;
    // Searching for an empty message always succeeds, so this line says nothing about the accepted
    // values. The check that follows covers them by requiring an empty log.
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    if (c.message.empty()) {
      EXPECT_EQ(log, "");
    }
  }
  // Without an increment every value of the range passes.
  def().OffsetY.inc = 0;
  EXPECT_EQ(h().IsOffsetY_Settable(ctx(), 13), GC_ERR_SUCCESS);
  // A refused value never reaches the camera.
  mcu().ClearRequests();
  {
    const std::string quiet = kvtest::LoggedAt(KV_DL_DISABLED, [&] {
      EXPECT_EQ(h().SetWidth(ctx(), 130), GC_ERR_INVALID_VALUE);
    });
  }
  EXPECT_TRUE(mcu().requests().empty());
  // Width still holds the 2048 it got from the leader, so the setter runs its range check before
  // it stores anything.
  EXPECT_EQ(def().Width.value, 2048u);
}

TEST_F(ZvHandlers, ImageAreaWritesItsLeaderWordAndOnlyWidthAndHeightRefreshThePayload) {
  // One setter with the leader address it must write and the range record it must update, given as
  // a pointer to member so that one loop can serve all four features.
  struct Case {
    SAL_SetU32Fn set;
    uint32_t value;
    uint16_t address;
    SAL_FeatureRangeU32 SAL_CameraDefinition::*range;
    uint32_t payload;  // from the leader's width and height, format code 4; 0: not refreshed
  };
  // The rows build on each other and can't be reordered freely. The payload of the height row is
  // 1024 x 512 x 2 because the width row has already set the width to 1024, and the maxima checked
  // after the loop need all four values in place.
  const std::vector<Case> cases = {
      {h().SetWidth, 1024, 0x4010, &SAL_CameraDefinition::Width, 1024u * kLeaderHeight * 2},
      {h().SetHeight, 512, 0x4012, &SAL_CameraDefinition::Height, 1024u * 512 * 2},
      {h().SetOffsetX, 64, 0x4014, &SAL_CameraDefinition::OffsetX, 0},
      {h().SetOffsetY, 16, 0x4016, &SAL_CameraDefinition::OffsetY, 0},
  };
  for (const Case& c : cases) {
    mcu().ClearRequests();
    // Five distinct numbers are put in before each row, so the test can tell a refreshed record
    // from an untouched one. After width and height the value, minimum and maximum all equal the
    // payload and the increment drops from 114 to 0. After the offsets 111 and 113 must still be
    // there.
    def().PayloadSize = {111, 112, 113, 114, 1};
    ASSERT_EQ(c.set(ctx(), c.value), GC_ERR_SUCCESS) << c.address;
    // The camera's memory takes the word with its low byte first: 1024 is 0x0400 and goes out as
    // 0x00, 0x04. A single write is expected, so the setter sends the two bytes of its own field
    // and not the whole leader.
    const uint8_t low = static_cast<uint8_t>(c.value);
    const uint8_t high = static_cast<uint8_t>(c.value >> 8);
    EXPECT_EQ(mcu().memory_writes(), (std::vector<MemoryWrite>{{c.address, 0x81, {low, high}}}))
        << c.address;
    EXPECT_EQ((def().*c.range).value, c.value);
    if (c.payload != 0) {
      EXPECT_EQ(dal()->payload_size, c.payload) << c.address;
      EXPECT_EQ(def().PayloadSize.value, c.payload) << c.address;
      EXPECT_EQ(def().PayloadSize.min, c.payload);
      EXPECT_EQ(def().PayloadSize.max, c.payload);
      EXPECT_EQ(def().PayloadSize.inc, 0u);
    } else {
      EXPECT_EQ(def().PayloadSize.value, 111u) << c.address;
      EXPECT_EQ(def().PayloadSize.max, 113u) << c.address;
    }
  }
  // The maxima follow the new area: sensor 2048 x 2048 less the other side.
  EXPECT_EQ(def().Width.max, 2048u - 64);
  EXPECT_EQ(def().OffsetX.max, 2048u - 1024);
  EXPECT_EQ(def().Height.max, 2048u - 16);
  EXPECT_EQ(def().OffsetY.max, 2048u - 512);
  // The getters answer the records.
  uint32_t value = 0;
  ASSERT_EQ(h().GetOffsetX(ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 64u);
  ASSERT_EQ(h().GetWidth_Max(ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 1984u);
  ASSERT_EQ(h().GetPayloadSize(ctx(), &value), GC_ERR_SUCCESS);
  // The 111 was seeded for the last row, and SetOffsetY did not refresh it. Getting it back shows
  // that the getter answers from the definition's record and not from the payload size kept in the
  // DAL context.
  EXPECT_EQ(value, 111u);
}

TEST_F(ZvHandlers, ACameraEchoingAnotherWordRefusesTheValue) {
  // The camera answers with 72 where 64 was sent. The setter compares what comes back with what it
  // asked for, so the difference turns into GC_ERR_INVALID_VALUE, even though 64 itself is a valid
  // offset.
  mcu().EchoWord(0x4014, 72);
  int32_t result = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = h().SetOffsetX(ctx(), 64); });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  EXPECT_EQ(def().OffsetX.value, 0u) << "the value is not taken";
  EXPECT_EQ(mcu().MemoryWord(0x4014), 72u);
}

TEST_F(ZvHandlers, WithTheSkipFlagNothingCrossesUsbAndTheCopyIsCompared) {
  // With this flag set the setter changes only the local leader copy and then compares the copy
  // with the requested value. No echo from the camera is involved, which is why the request log
  // and the write log must both be empty at the end.
  dal()->sensor_init_disabled = 1;
  mcu().ClearRequests();
  ASSERT_EQ(h().SetOffsetX(ctx(), 64), GC_ERR_SUCCESS);
  EXPECT_EQ(dal()->zv_leader_template[40], 64);
  EXPECT_EQ(def().OffsetX.value, 64u);
  // A value wider than the field: the copy keeps its low 16 bits, which
  // differ from the value.
  def().OffsetX.max = 0x20000;
  int32_t result = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = h().SetOffsetX(ctx(), 0x10008); });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  // The copy has already taken the truncated word by the time the comparison fails, while the
  // definition keeps the last accepted value, 64. The two can therefore differ after a refusal.
  EXPECT_EQ(dal()->zv_leader_template[40], 8);
  EXPECT_EQ(def().OffsetX.value, 64u);
  EXPECT_TRUE(mcu().requests().empty());
  EXPECT_TRUE(fpga().writes().empty());
}

TEST_F(ZvHandlers, GuardsBeforeAnyAccess) {
  uint32_t value = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(SAL_USB_ZV_SetWidth(nullptr, 1024), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_USB_ZV_GetPayloadSize(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_USB_ZV_GetTriggerDelay(ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  });
  // The handlers take a null GetReg to mean that the context has no device access. Getters such as
  // GetWidth refuse in that case too, although their value comes from the definition, whereas
  // GetWidth_Inc and the settable check still work.
  dal()->handlers.GetReg = nullptr;  // no register access
  mcu().ClearRequests();
  EXPECT_EQ(h().SetWidth(ctx(), 1024), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().GetWidth(ctx(), &value), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().SetTriggerMode(ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().AcquisitionStart(ctx()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(h().GetPayloadSize(ctx(), &value), GC_ERR_NOT_IMPLEMENTED);
  // The increment and the range check need no register access.
  EXPECT_EQ(h().GetWidth_Inc(ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 8u);
  EXPECT_EQ(h().IsWidth_Settable(ctx(), 1024), GC_ERR_SUCCESS);
  EXPECT_TRUE(mcu().requests().empty());
  EXPECT_TRUE(fpga().writes().empty());
  // Puts the register access back before the fixture is torn down. The test uses only EXPECT
  // checks up to here, so a failed check can't return early and skip this line.
  dal()->handlers.GetReg = USB_ZV_GetReg;
}

// ---- trigger ----

TEST_F(ZvHandlers, TriggerModeRebuildsTheHardwareTriggerFromTheCachedValues) {
  // The cached source and activation with the mode to set, then what must come out of it in three
  // places: register 4, the control byte of the leader and the mode requests to the
  // microcontroller.
  struct Case {
    uint32_t source, activation, mode;
    uint32_t hardware_bits;  // register 4 bits 13-15
    bool leader_bit;
    std::vector<uint8_t> mcu_modes;
  };
  // With source 1 and mode 1 the bits are 0xA000, and activation 1 adds bit 14 to make 0xE000.
  // Source 0 gives no hardware bits whatever the activation, but the leader bit and the request
  // 0x80 still follow the mode. The microcontroller is sent 0x00 first in each case, and 0x80
  // after it only when the mode is 1.
  const std::vector<Case> cases = {
      {1, 1, 1, 0xE000, true, {0x00, 0x80}},
      {1, 0, 1, 0xA000, true, {0x00, 0x80}},
      {0, 1, 1, 0x0000, true, {0x00, 0x80}},
      {1, 1, 0, 0x0000, false, {0x00}},
      {1, 1, 7, 0x0000, false, {0x00}},  // any other mode is "off", stored as given
  };
  for (const Case& c : cases) {
    // Bit 14 is set beforehand so that a rebuild which only adds bits would be noticed: 0x4011 has
    // to become 0x0011 before the new bits go in, giving 0xE011 in the first case. Set does not
    // enter the write log, so the log holds only what the handler does.
    fpga().Set(4, 0x4011);  // other bits of register 4 stay
    def().TriggerSource.value = c.source;
    def().TriggerActivation.value = c.activation;
    fpga().ClearWrites();
    mcu().ClearRequests();
    ASSERT_EQ(h().SetTriggerMode(ctx(), c.mode), GC_ERR_SUCCESS) << c.mode;
    EXPECT_EQ(fpga().Get(4), 0x0011u | c.hardware_bits) << c.source << c.activation << c.mode;
    // Register 4 is rewritten only while register 98 holds 1, and 98 goes back to 0 afterwards.
    // The order of these three writes is part of what is checked, and no other register may be
    // written.
    EXPECT_EQ(fpga().writes(), (Writes{{98, 1}, {4, 0x0011u | c.hardware_bits}, {98, 0}}));
    EXPECT_EQ(McuTriggerModes(), c.mcu_modes) << c.mode;
    const uint8_t control = dal()->zv_leader_template[29];
    EXPECT_EQ((control & 0x40) != 0, c.leader_bit) << c.mode;
    // The four bytes from offset 28 of the local copy are sent to address 0x400E in one write.
    // They are read after the call, so the check proves that the camera received the updated
    // control byte at offset 29 and not the earlier one.
    const std::vector<uint8_t> bytes(dal()->zv_leader_template + 28,
                                     dal()->zv_leader_template + 32);
    EXPECT_EQ(mcu().memory_writes(), (std::vector<MemoryWrite>{{0x400E, 0x81, bytes}}));
    EXPECT_EQ(def().TriggerMode.value, c.mode);
  }
}

TEST_F(ZvHandlers, SourceAndActivationRebuildOnlyOnAChange) {
  def().TriggerMode.value = 1;
  def().TriggerSource.value = 1;
  def().TriggerActivation.value = 1;
  fpga().Set(3, 0x0408);
  // The same source: register 3 written, no rebuild.
  ASSERT_EQ(h().SetTriggerSource(ctx(), 1), GC_ERR_SUCCESS);
  // Source 1 is bit 12 of register 3, so 0x0408 becomes 0x1408. The register is written even
  // though the cached source is already 1; only the rebuild depends on a change, as the absence of
  // writes to 98 and of requests shows.
  EXPECT_EQ(fpga().writes(), (Writes{{3, 0x1408}}));
  EXPECT_TRUE(mcu().requests().empty());
  // Another source: bit 12 cleared and the trigger rebuilt without it.
  fpga().ClearWrites();
  fpga().Set(4, 0xE000);
  ASSERT_EQ(h().SetTriggerSource(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(fpga().Get(3), 0x0408u);
  EXPECT_EQ(fpga().Get(4), 0u);
  EXPECT_EQ(WritesOf(98), (Writes{{98, 1}, {98, 0}}));
  EXPECT_EQ(def().TriggerSource.value, 0u);
  // The activation: the same value touches nothing, another one rebuilds.
  fpga().ClearWrites();
  mcu().ClearRequests();
  ASSERT_EQ(h().SetTriggerActivation(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_TRUE(mcu().requests().empty());
  ASSERT_EQ(h().SetTriggerActivation(ctx(), 0), GC_ERR_SUCCESS);
  // The source is 0 by now, so the rebuild has no hardware bits to set for either activation. The
  // pair of writes to register 98 is what shows that it ran.
  EXPECT_EQ(WritesOf(98), (Writes{{98, 1}, {98, 0}}));
  // Values of 2 and above are refused before any access.
  fpga().ClearWrites();
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(h().SetTriggerSource(ctx(), 2), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(h().SetTriggerActivation(ctx(), 2), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_USB_ZV_SetTriggerSource Error: Invalid trigger source\n"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_USB_ZV_SetTriggerActivation Error: Invalid trigger activation\n"),
            std::string::npos);
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_EQ(def().TriggerActivation.value, 0u);
}

TEST_F(ZvHandlers, TriggerDelayIsTruncatedAndCappedInRegisters104And105) {
  // The definition allows 262000 us; the camera's own cap lies above it.
  def().TriggerDelay.max = 300000.0f;
  struct Case {
    float delay;
    int32_t code;
    Writes writes;
  };
  // The delay is split into its low 16 bits for register 104 and the bits above them for register
  // 105. The cap 262143 is 0x3FFFF, hence 0xFFFF and 3. 262143.5 is refused, so the comparison
  // comes before the fraction is dropped. 70000.7 becomes 70000 = 65536 + 4464, which gives 4464
  // and 1.
  const std::vector<Case> cases = {
      {262143.0f, GC_ERR_SUCCESS, {{104, 0xFFFF}, {105, 3}}},
      {262143.5f, GC_ERR_INVALID_PARAMETER, {}},
      {1.9f, GC_ERR_SUCCESS, {{104, 1}, {105, 0}}},
      {70000.7f, GC_ERR_SUCCESS, {{104, 70000 & 0xFFFF}, {105, 1}}},
  };
  for (const Case& c : cases) {
    fpga().ClearWrites();
    std::string log;
    log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      EXPECT_EQ(h().SetTriggerDelay(ctx(), c.delay), c.code) << c.delay;
    });
    EXPECT_EQ(fpga().writes(), c.writes) << c.delay;
    if (c.code != GC_ERR_SUCCESS) {
      EXPECT_EQ(log, "") << "refused without a message";
    }
  }
  // Refused while acquisition runs.
  ctx()->acquisition_running = 1;
  fpga().ClearWrites();
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(h().SetTriggerDelay(ctx(), 5.0f), GC_ERR_ACCESS_DENIED);
  });
  EXPECT_NE(log.find("SAL_Common_SetTriggerDelay ERROR: acquisition is running\n"),
            std::string::npos);
  EXPECT_TRUE(fpga().writes().empty());
}

TEST_F(ZvHandlers, TriggerDelayIsReadBackFromTheRegisters) {
  fpga().Set(104, 0x0010);
  fpga().Set(105, 2);
  float delay = 0.0f;
  ASSERT_EQ(h().GetTriggerDelay(ctx(), &delay), GC_ERR_SUCCESS);
  // Register 105 counts in steps of 65536, so 2 x 65536 + 16 = 131088, the reverse of the split
  // made by the setter. A float holds whole numbers of this size exactly, so a plain comparison
  // works.
  EXPECT_EQ(delay, 131088.0f);
}

TEST_F(ZvHandlers, TriggerSelectorTakesZeroAndTwoToFive) {
  // The loop ends with 5, and the refusals below depend on it: they expect the selector to be
  // still 5 after 1 and 6 were tried.
  for (uint32_t selector : {0u, 2u, 3u, 4u, 5u}) {
    ASSERT_EQ(h().SetTriggerSelector(ctx(), selector), GC_ERR_SUCCESS);
    EXPECT_EQ(def().TriggerSelector.value, selector);
  }
  for (uint32_t selector : {1u, 6u}) {
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { result = h().SetTriggerSelector(ctx(), selector); });
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER) << selector;
    EXPECT_NE(log.find("SAL_USB_ZV_SetTriggerSelector Error: Invalid trigger selector\n"),
              std::string::npos);
    EXPECT_EQ(def().TriggerSelector.value, 5u);
  }
  EXPECT_TRUE(fpga().writes().empty());
}

TEST_F(ZvHandlers, SoftwareTriggerFiresOnlyWhenTheCameraIsReady) {
  // Bit 8 is set beforehand so that the write can be checked for keeping what the register held.
  // The same register tells whether the camera is ready, which is why the handler has to read it
  // before it writes the trigger bit.
  fpga().Set(4, 0x0100);
  fpga().SetTriggerReadiness(ZvFpgaRegisters::kNeverReady);
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = h().TriggerSoftware(ctx()); });
  EXPECT_EQ(result, GC_ERR_RESOURCE_IN_USE);
  EXPECT_NE(log.find("Camera is not ready for software trigger\n"), std::string::npos);
  EXPECT_TRUE(fpga().writes().empty());
  fpga().SetTriggerReadiness(0);
  ASSERT_EQ(h().TriggerSoftware(ctx()), GC_ERR_SUCCESS);
  ASSERT_EQ(fpga().writes().size(), 1u);
  EXPECT_EQ(fpga().writes()[0].first, 4u);
  EXPECT_EQ(fpga().writes()[0].second & 0x0101, 0x0101u) << "bit 0 set over what it held";
}

// ---- acquisition ----

TEST_F(ZvHandlers, StartSetsTheTriggeredBitAsTheModesAsk) {
  // The two cached modes, the registers that must result from them and the number of times
  // register 4 may be read. The count shows whether the start polled for readiness at all.
  struct Case {
    uint32_t trigger_mode, timing_mode;
    uint32_t reg96, reg4;
    uint32_t readiness_reads;  // register 4 reads: the timing bit's, then the polls
  };
  // The trigger mode takes precedence over the timing mode. With both at 1, register 4 bit 1 stays
  // clear and the start polls for readiness; with the timing mode alone that bit is set without a
  // poll. When both are 0 the start does not read register 4 at all.
  const std::vector<Case> cases = {
      {0, 1, 0x0120, 0x0002, 1},  // timed: bit 5 and register 4 bit 1, no polls
      {1, 1, 0x0120, 0x0000, 1},  // triggered: bit 5, one poll (ready at once)
      {0, 0, 0x0100, 0x0000, 0},  // free running: bit 5 cleared
  };
  for (const Case& c : cases) {
    // Bit 5 starts the other way round.
    fpga().Set(96, c.reg96 ^ 0x0020);
    fpga().Set(4, 0);
    fpga().Set(2, 0x0100);
    fpga().SetTriggerReadiness(0);
    ctx()->acquisition_running = 0;
    def().TriggerMode.value = c.trigger_mode;
    def().AcquisitionTimingMode.value = c.timing_mode;
    // The read counter and the list of vendor commands keep growing over the rows, so both are
    // noted here and only the difference is checked.
    const uint32_t reads_before = fpga().reads(4);
    const size_t commands_before = fpga().vendor_commands().size();
    ASSERT_EQ(h().AcquisitionStart(ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(fpga().Get(96), c.reg96) << c.trigger_mode << c.timing_mode;
    EXPECT_EQ(fpga().Get(4) & 0x0002, c.reg4) << c.trigger_mode << c.timing_mode;
    EXPECT_EQ(fpga().reads(4) - reads_before, c.readiness_reads) << c.trigger_mode;
    // The start sets the streaming bits 3 and 4 over what register 2 held: 0x0100 | 0x18 = 0x0118.
    // Register 98 ends at 0xA000, and exactly one start command 0xD0 is sent.
    EXPECT_EQ(fpga().Get(2), 0x0118u);
    EXPECT_EQ(fpga().Get(98), 0xA000u);
    EXPECT_EQ(fpga().vendor_commands().size(), commands_before + 1);
    EXPECT_EQ(fpga().vendor_commands().back(), 0xD0);
    EXPECT_EQ(ctx()->acquisition_running, 1);
  }
}

TEST_F(ZvHandlers, ACameraNeverReadyOnlyLogsAndTheStartSucceedsAfter200Ms) {
  def().TriggerMode.value = 1;
  fpga().SetTriggerReadiness(ZvFpgaRegisters::kNeverReady);
  // The clock is virtual, so the wait costs no real time and its length can be checked exactly.
  // The handler polls register 4 twenty times over 200 ms, 10 ms a poll, and then starts the
  // camera anyway.
  fakehw::VirtualClock clock(1000);
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_WARNING, [&] { result = h().AcquisitionStart(ctx()); });
  EXPECT_EQ(result, GC_ERR_SUCCESS);
  EXPECT_EQ(fpga().reads(4), 20u);
  EXPECT_EQ(clock.Now() - 1000, 200u);
  const std::string message = "SAL_USB_ZV_AcquisitionStart: Camera trigger busy timeout\n";
  ASSERT_NE(log.find(message), std::string::npos) << log;
  // The first match must reach exactly to the end of the log. That rules out a second copy of the
  // message as well as any other text after it, while text in front is allowed.
  EXPECT_EQ(log.size() - log.find(message), message.size()) << "the one message, last: " << log;
  EXPECT_EQ(ctx()->acquisition_running, 1);
}

TEST_F(ZvHandlers, StopAndAbortClearStreamingAndSendTheStopCommand) {
  ctx()->acquisition_running = 1;
  // Only the stop's own bits may go: 0x011A without the streaming bits 0x18 is 0x0102, and 0x0013
  // without bit 1 is 0x0011. The other bits are there to show that both registers are read,
  // changed and written back.
  fpga().Set(2, 0x011A);
  fpga().Set(4, 0x0013);
  ASSERT_EQ(h().AcquisitionStop(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(fpga().Get(2), 0x0102u);
  EXPECT_EQ(fpga().Get(4), 0x0011u);
  EXPECT_EQ(WritesOf(98), (Writes{{98, 0x2000}}));
  EXPECT_EQ(fpga().vendor_commands(), (std::vector<uint16_t>{0xD1}));
  EXPECT_EQ(ctx()->acquisition_running, 0);

  // The abort: two writes of register 2 from its one read.
  ctx()->acquisition_running = 1;
  fpga().ClearWrites();
  fpga().Set(2, 0x001A);
  fpga().Set(4, 0x0002);
  ASSERT_EQ(h().AcquisitionAbort(ctx()), GC_ERR_SUCCESS);
  // The abort first writes 0, then the value it had read with bit 3 cleared, 0x001A to 0x0012. Had
  // it read the register again between the two writes it would have found 0, and bits 1 and 4
  // would be lost.
  EXPECT_EQ(WritesOf(2), (Writes{{2, 0x0000}, {2, 0x0012}}));
  EXPECT_EQ(fpga().Get(2), 0x0012u);
  EXPECT_EQ(fpga().Get(4), 0u);
  EXPECT_EQ(WritesOf(98), (Writes{{98, 0x2000}, {98, 0x2000}}));
  // ClearWrites does not empty the list of vendor commands. The first 0xD1 is still the one sent
  // by the stop above, so the abort sends one command of its own.
  EXPECT_EQ(fpga().vendor_commands(), (std::vector<uint16_t>{0xD1, 0xD1}));
  EXPECT_EQ(ctx()->acquisition_running, 0);
}

// The stream's thread counts its frames under the device lock, and a camera
// may send as soon as the start sets its streaming bits: the start's reset
// of the counters waits for that lock.
TEST_F(ZvHandlers, TheStartResetsTheFrameCountersUnderTheStreamsDeviceLock) {
  // The counters start at values other than 0, so the test can see both that they are left alone
  // while the lock is held and that each of them is reset afterwards.
  dal()->frames_delivered = 7;
  dal()->frames_incomplete = 2;
  dal()->frames_underrun = 1;
  DAL_COMMON_Device* device = dal()->device_ctx;
  ASSERT_TRUE(DAL_COMMON_Device_Lock(device));
  std::atomic<bool> returned{false};
  // The start runs on a second thread because it has to block on the lock held by this one. No
  // ASSERT may stand between here and the join: an early return would destroy a thread that can
  // still be joined, and that ends the whole program.
  std::thread start([&] {
    EXPECT_EQ(SAL_USB_AcquisitionStart(ctx()), GC_ERR_SUCCESS);
    returned = true;
  });
  // Gives the second thread time to reach the lock. If it is slow to get going, the two checks
  // below still hold, so a busy machine can't make a correct start fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "the reset did not wait for the lock";
  EXPECT_EQ(dal()->frames_delivered, 7u);
  DAL_COMMON_Device_Unlock(device);
  // The join comes before the final reads, so the start has finished and its writes to the
  // counters are visible to this thread.
  start.join();
  EXPECT_EQ(dal()->frames_delivered, 0u);
  EXPECT_EQ(dal()->frames_incomplete, 0u);
  EXPECT_EQ(dal()->frames_underrun, 0u);
  EXPECT_EQ(ctx()->acquisition_running, 1);
}

TEST_F(ZvHandlers, AFailingCommandOrRegisterAccessIsReturnedAndEndsTheHandler) {
  // One injected fault with the command that must run into it. The command is a pointer to a
  // member of the handler table, so the call goes through the slot as it would for a real caller.
  struct Case {
    const char* what;
    void (*arm)(ZvFpgaRegisters&);
    SAL_CommandFn SAL_Handlers::*command;
    uint32_t untouched_reg;  // a register a later step would have written
  };
  // The untouched registers show the order of the steps. The start command goes out before the
  // streaming bits of register 2 are set, so a refused command never leaves them set. The read of
  // register 96 comes before register 98 is written. The stop case names no register, as 0 means
  // that there is nothing to check.
  const std::vector<Case> cases = {
      {"start command", [](ZvFpgaRegisters& f) { f.FailVendorCommand(0xD0); },
       &SAL_Handlers::AcquisitionStart, 2},
      {"start read of 96", [](ZvFpgaRegisters& f) { f.FailRead(96); },
       &SAL_Handlers::AcquisitionStart, 98},
      {"stop command", [](ZvFpgaRegisters& f) { f.FailVendorCommand(0xD1); },
       &SAL_Handlers::AcquisitionStop, 0},
  };
  for (const Case& c : cases) {
    fpga().Set(2, 0x0100);
    fpga().Set(98, 0x1234);
    ctx()->acquisition_running = 0;
    fpga().ClearWrites();
    c.arm(fpga());
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(
        KV_DL_DETAIL, [&] { result = (h().*c.command)(ctx()); });
    EXPECT_EQ(result, GC_ERR_ERROR) << c.what;
    // The text stops in the middle of the function name, so that it matches the start as well as
    // the stop.
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                       "SAL_USB_ZV SAL_USB_ZV_Acquisition"),
              std::string::npos)
        << c.what << ": " << log;
    if (c.untouched_reg != 0) {
      EXPECT_TRUE(WritesOf(c.untouched_reg).empty()) << c.what;
    }
  }
  // A failed start does not count as running.
  fpga().FailVendorCommand(0xD0);
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { h().AcquisitionStart(ctx()); });
  EXPECT_EQ(ctx()->acquisition_running, 0);
  // A failed rebuild write leaves the rest of the rebuild undone.
  fpga().ClearWrites();
  mcu().ClearRequests();
  // The very first write of the rebuild fails here, so register 4 keeps its old value, the
  // microcontroller gets no request and the cached mode stays 0. The next test covers a failure
  // after register 98 has been set.
  fpga().FailWrite(98);
  int32_t result = 0;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = h().SetTriggerMode(ctx(), 1); });
  EXPECT_EQ(result, GC_ERR_ERROR);
  EXPECT_TRUE(WritesOf(4).empty());
  EXPECT_TRUE(McuTriggerModes().empty());
  EXPECT_EQ(def().TriggerMode.value, 0u);
}

// A step that fails once register 98 is 1 ends the trigger mode change
// with its code and still writes 98 := 0.
TEST_F(ZvHandlers, AFailedTriggerRewriteEndsWithRegister98AtZero) {
  fpga().Set(4, 0x4011);
  def().TriggerSource.value = 1;
  def().TriggerActivation.value = 1;
  fpga().ClearWrites();
  // The fault hits the middle one of the three writes. A failed write does not appear in the log,
  // so the expected list shows 98 := 1 directly followed by 98 := 0.
  fpga().FailWrite(4);
  int32_t result = GC_ERR_SUCCESS;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = h().SetTriggerMode(ctx(), 1); });
  EXPECT_NE(result, GC_ERR_SUCCESS);
  EXPECT_EQ(fpga().Get(98), 0u);
  EXPECT_EQ(fpga().writes(), (Writes{{98, 1}, {98, 0}}));
  EXPECT_EQ(def().TriggerMode.value, 0u);

  fpga().ClearWrites();
  ASSERT_EQ(h().SetTriggerMode(ctx(), 1), GC_ERR_SUCCESS);
  // The armed failure is used up after one access, so the same call now succeeds. Register 4 still
  // held 0x4011, from which the rebuild makes 0xE011, and this time the mode is stored.
  EXPECT_EQ(fpga().writes(), (Writes{{98, 1}, {4, 0xE011u}, {98, 0}}));
  EXPECT_EQ(def().TriggerMode.value, 1u);
}

// Stop and abort go on through every step when one fails, so that the
// camera stops streaming; the first failure is the answer.
TEST_F(ZvHandlers, AFailedStepOfStopOrAbortDoesNotKeepTheCameraStreaming) {
  // The faults hit different steps, and each one lies before the stop command. A handler that
  // returned at the first error would therefore never send the command.
  struct Case {
    const char* what;
    void (*arm)(ZvFpgaRegisters&);
    SAL_CommandFn SAL_Handlers::*command;
  };
  const std::vector<Case> cases = {
      {"stop: streaming bit write", [](ZvFpgaRegisters& f) { f.FailWrite(2); },
       &SAL_Handlers::AcquisitionStop},
      {"abort: first write of 98", [](ZvFpgaRegisters& f) { f.FailWrite(98); },
       &SAL_Handlers::AcquisitionAbort},
      {"abort: read of register 2", [](ZvFpgaRegisters& f) { f.FailRead(2); },
       &SAL_Handlers::AcquisitionAbort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each register starts with something the later steps have to change: the streaming bits, bit
    // 1 of register 4, and in register 98 a value that differs from the stop word. Without these
    // starting values a skipped step could look like one that ran.
    fpga().Set(2, 0x011A);
    fpga().Set(4, 0x0002);
    fpga().Set(98, 0x1234);
    ctx()->acquisition_running = 1;
    fpga().ClearWrites();
    const size_t commands = fpga().vendor_commands().size();
    c.arm(fpga());
    int32_t result = GC_ERR_SUCCESS;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] { result = (h().*c.command)(ctx()); });
    EXPECT_EQ(result, GC_ERR_ERROR);
    EXPECT_EQ(ctx()->acquisition_running, 0);
    // The later steps ran: the trigger bit is clear, 98 holds the stop word
    // and the stop command reached the controller.
    EXPECT_EQ(fpga().Get(4) & 0x2u, 0u);
    // This also holds when the first write of 98 is the one that fails, because the abort writes
    // the stop word a second time.
    EXPECT_EQ(fpga().Get(98), 0x2000u);
    const std::vector<uint16_t> sent = fpga().vendor_commands();
    ASSERT_EQ(sent.size(), commands + 1);
    EXPECT_EQ(sent.back(), 0xD1);
  }
}

TEST_F(ZvHandlers, CountsAndBitDepthAreStoredOnly) {
  // A frame count of 0 is accepted and stored, while a burst count of 0 is refused and leaves the
  // 7 in place. The two setters look alike but follow different rules.
  ASSERT_EQ(h().SetAcquisitionFrameCount(ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(def().AcquisitionFrameCount.value, 0u);
  ASSERT_EQ(h().SetAcquisitionBurstFrameCount(ctx(), 7), GC_ERR_SUCCESS);
  EXPECT_EQ(def().AcquisitionBurstFrameCount.value, 7u);
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(h().SetAcquisitionBurstFrameCount(ctx(), 0), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_USB_ZV_SetAcquisitionBurstFrameCount ERROR: burst count can't be zero\n"),
            std::string::npos);
  EXPECT_EQ(def().AcquisitionBurstFrameCount.value, 7u);
  // The bit depth goes through the settable check of its slot.
  h().IsSensorBitDepth_Settable = [](SAL_Context*, uint32_t v) -> int32_t {
    return v == 12 ? GC_ERR_SUCCESS : GC_ERR_INVALID_VALUE;
  };
  ASSERT_EQ(h().SetSensorBitDepth(ctx(), 12), GC_ERR_SUCCESS);
  EXPECT_EQ(def().SensorBitDepth.value, 12u);
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(h().SetSensorBitDepth(ctx(), 10), GC_ERR_INVALID_VALUE);
  });
  EXPECT_EQ(def().SensorBitDepth.value, 12u);
  EXPECT_TRUE(fpga().writes().empty());
  EXPECT_TRUE(mcu().memory_writes().empty());
}

// ---------------------------------------------------------------------------
// Through the CAL bridge: a column-b camera opened in the kit's CAL harness,
// the entry run where the USB enumerator runs it (after the CAL context is
// linked, the pixel format preset), its features written through the port.

constexpr uint8_t kBus = 1;
constexpr uint8_t kAddress = 12;
// Has to be a compile-time constant, because it is the template argument that gives the harness
// its payload size. It must match the leader set in SetUp.
constexpr uint32_t kPayload = kLeaderWidth * kLeaderHeight * 2;

// Opens a complete camera on the fake USB bus. Mailbox requests go to the simulated
// microcontroller and register accesses to the simulated FPGA, both through one responder, so a
// feature written at the port can be followed down to the bytes that reach the device.
class ZvThroughTheBridge : public usbtest::UsbClientHarness<kPayload> {
 protected:
  void SetUp() override {
    device_ = bus_.Add(kBus, kAddress, 0x3A5C, 0x3001, {4});
    // The descriptor holds only the index of the serial number string, so the number here and the
    // index used for the string must agree.
    device_->descriptor.iSerialNumber = 3;
    device_->strings[3] = "20261214";
    responder_ = std::make_unique<fakehw::UsbCommandResponder>(device_);
    // The microcontroller, the FPGA and the leader all have to be in place before OpenWithStream,
    // because the back end's Initialize already talks to the camera and takes its leader copy.
    responder_->SetHandler(USB_ZV_MAILBOX_REQUEST, mcu_.UsbHandler());
    fpga_.Attach(responder_.get());
    mcu_.SetLeaders({McuPersonality::MakeLeader(4, kLeaderWidth, kLeaderHeight)});
    source_ = std::make_unique<fakehw::UsbFrameSource>(&bus_, device_);

    const EnumeratorPreset preset = PresetOf(kColumnBModel);
    // The last argument packs the bus into the upper byte and the address into the lower one.
    // Shift binds tighter than the bitwise or, so bus 1 and address 12 give 0x010C.
    fakehw::CalSetup setup = UsbSetup({kColumnBModel, preset.sensor_type, 3, 5, 0, 0},
                                      DAL_USB_ZV_Fill_Handlers, kBus << 8 | kAddress);
    // The device record must be attached before Initialize is called, since Initialize needs the
    // device to talk to. Its code is returned as it is, so that a failure is passed on to the
    // harness.
    setup.before_check = [this](CAL_Context* cal) -> int32_t {
      AttachDeviceRecord(cal->DAL_ctx);
      return cal->DAL_ctx.handlers.Initialize(&cal->DAL_ctx);
    };
    // The pixel format is preset before the entry runs, in the same order as in EnumeratedCamera.
    // The own fill comes last, and the test relies on it when it compares the SetWidth slot with
    // the family's function.
    setup.after_init = [preset](CAL_Context* cal) -> int32_t {
      cal->SAL_ctx.definition.PixelFormat.value = preset.pixel_format;
      SAL_USB_ZV_Fill_Handlers(&cal->SAL_ctx);
      SAL_USB_ZV_Own_Fill_Handlers(&cal->SAL_ctx);  // the family's, over the GPE variant's
      return GC_ERR_SUCCESS;
    };
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      CHF_Common_Fill_Handlers(&cal->CHF_ctx);
      return GC_ERR_SUCCESS;
    };
    // A fatal failure inside a helper only leaves that helper. The wrapper makes it end SetUp as
    // well, so the lines below don't touch a camera that was never opened.
    ASSERT_NO_FATAL_FAILURE(OpenWithStream(setup));
    // Opening the camera causes traffic of its own. Both logs are emptied so that the test can
    // compare them with exactly what its own writes produce.
    mcu_.ClearRequests();
    fpga_.ClearWrites();
  }

  McuPersonality mcu_;
  ZvFpgaRegisters fpga_;
};

TEST_F(ZvThroughTheBridge, ImageAreaAndAcquisitionReachTheCamera) {
  SAL_Context& sal = harness_.cal()->SAL_ctx;
  // Makes sure that the port will reach the handler this file is about. If the GPE variant's
  // function were in the slot, the rest of the test would say nothing about the family's own.
  ASSERT_EQ(sal.handlers.SetWidth, &SAL_USB_ZV_SetWidth);
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_Width, 1024));
  EXPECT_EQ(mcu_.memory_writes(), (std::vector<MemoryWrite>{{0x4010, 0x81, {0x00, 0x04}}}));
  EXPECT_EQ(Read(FGenTL_FID_Width), 1024u);
  EXPECT_EQ(sal.definition.PayloadSize.value, 1024u * kLeaderHeight * 2);
  // The width of 1024 leaves OffsetX a maximum of 1024, so 130 is in range and is refused only for
  // the increment: 130 = 16 x 8 + 2. The handler's code comes back through the port unchanged.
  EXPECT_EQ(Write(FGenTL_FID_OffsetX, 130), GC_ERR_INVALID_VALUE);

  // The start is a command, written like any other feature. The checks follow it to the device:
  // the start command, the final word in register 98 and both streaming bits of register 2.
  ASSERT_EQ(GC_ERR_SUCCESS, Write(FGenTL_FID_AcquisitionStart, 1));
  EXPECT_EQ(fpga_.vendor_commands(), (std::vector<uint16_t>{0xD0}));
  EXPECT_EQ(fpga_.Get(98), 0xA000u);
  EXPECT_EQ(fpga_.Get(2) & 0x18, 0x18u);
  EXPECT_EQ(sal.acquisition_running, 1);
}

}  // namespace

}  // namespace sal_usb_zv_test
