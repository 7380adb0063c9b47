// Common sensor handlers over a kit board: the common fill's slot table, the
// common initialisation, start, stop and abort with their bounded waits,
// the stream header size, the test pattern, the exposure mode, and the
// default set-up of lines by digital-lines type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Layers/SAL/B/SAL_Common_DeviceInitToDefaults.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace {

using sal_common_test::Attributes;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;
using sal_common_test::MakeEnum;

// The initialisation tests expect the timestamp reset source to end at 0, so 0 belongs to this
// list. The value 5 that one test seeds is deliberately not a member, so a source step that was
// skipped can be told from one that ran.
const uint32_t kResetSources[] = {0, 17, 19, 30};
const uint32_t kGenerators[] = {0, 1};
const uint32_t kResetModes[] = {0, 1};

// The transport-idle answer of the camera's device-access layer
// (custom stream information 1004); one camera per test.
uint32_t g_transport_idle = 1;
// Any value but GC_ERR_SUCCESS makes TransportInfo return that code and leave the caller's buffer
// unwritten. A test uses it to show that a failing query ends a wait, where a busy transport keeps
// the wait going.
int32_t g_transport_info_code = GC_ERR_SUCCESS;

// Answers one exact query: information 1004, type 6, size 4. Any other request gets
// GC_ERR_INVALID_PARAMETER, so a handler that changes how it asks for the idle state fails these
// tests instead of reading a plausible value.
GC_ERROR TransportInfo(DAL_Context*, uint32_t info, int32_t* type, void* buffer, size_t* size) {
  if (info != 1004 || type == nullptr || *type != 6 || size == nullptr || *size != 4) {
    return GC_ERR_INVALID_PARAMETER;
  }
  if (g_transport_info_code != GC_ERR_SUCCESS) return static_cast<GC_ERROR>(g_transport_info_code);
  std::memcpy(buffer, &g_transport_idle, sizeof(g_transport_idle));
  return GC_ERR_SUCCESS;
}

// Keeps the size that reaches the device-access layer, so that tests can compare it with the
// header size register. The two use different units: a register value of 64 arrives here as 512, a
// factor of 8.
GC_ERROR StoreHeaderSize(DAL_Context* dal, int32_t size) {
  dal->actual_header_size = size;
  return GC_ERR_SUCCESS;
}

// A PCIe-style camera on a kit board: defaults, a small definition, the
// common fill and the PCIe common fill. Register 46 reports the stream
// stopped while stream_stopped is set.
class InitCamera {
 public:
  // The middle attribute is the digital-lines type, which the line tests vary. The transport
  // answers are globals that outlive a camera, so they are reset here; a test must therefore
  // change them after it has built its camera, or the change is lost. The same reset also applies
  // to a camera built earlier in the same test.
  explicit InitCamera(const Attributes& attributes = {1, 1, 1}) : cam_(attributes) {
    g_transport_idle = 1;
    g_transport_info_code = GC_ERR_SUCCESS;
    DAL_Context* dal = cam_.dal();
    dal->handlers.DataStreamGetInfo = TransportInfo;
    dal->handlers.SetActualHeaderSize = StoreHeaderSize;
    SAL_CameraDefinition& d = cam_.def();
    d.LineSelector.available = 1;
    d.TriggerSelector.available = 1;
    d.UserOutputSelector.available = 1;
    d.UserOutputValueAllMask.available = 1;
    d.TimestampResetSource.available = 1;
    MakeEnum(d.TimestampResetSource, kResetSources);
    d.TriggerDelay.available = 1;
    d.TriggerDelay.max = 1000.0f;
    MakeEnum(d.TestPatternGeneratorSelector, kGenerators);
    MakeEnum(d.TimestampResetMode, kResetModes);
    d.TimestampResetSourceInvert.available = 1;
    d.AcquisitionFrameRate.value = 30.0f;
    d.AcquisitionFrameRate.max = 1000.0f;
    d.LUTIndex.max = 1023;
    d.LUTValue.max = 4095;
    d.PixelColorFilter.value = 1;
    d.PixelFormat.value = 0x01080001;  // Mono8
    d.Width.value = 2048;
    d.Height.value = 1024;
    d.WidthMax.value = d.WidthMax.max = 2048;
    d.HeightMax.value = d.HeightMax.max = 1024;
    d.TestPatternGeneratorSelector.value = 1;
    SAL_PCIe_Common_Fill_Handlers(cam_.ctx());
    // The hook captures this and looks at stream_stopped on each read, so a test can flip the flag
    // in the middle of a wait and the next poll sees it. The object has to stay at its address
    // while the board is in use. Writes to the register are still logged, as the WritesTo checks
    // on it rely on.
    cam_.board().OnRead(kUnit, SAL_REG_STREAM_CONTROL,
                        [this](fakehw::Board&, uint32_t) { return stream_stopped ? 1u : 0u; });
  }
  // The common initialisation allocates the look-up table shadow and leaves it in the context, so
  // the fixture frees it. This body runs before cam_ is destroyed, so the context still exists.
  // Tests that never initialise have a null pointer here, which free accepts. Clearing the pointer
  // keeps the destruction of cam_ from meeting a dangling one.
  ~InitCamera() {
    SAL_SpecContext& shadow = cam_.ctx()->spec_contexts.spec_context1;
    std::free(shadow.ptr);
    shadow.ptr = nullptr;
  }

  BoardCamera& operator*() { return cam_; }
  BoardCamera* operator->() { return &cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }

  bool stream_stopped = true;

 private:
  BoardCamera cam_;
};

// ---- the common fill ----

struct FillRow {
  // Position in SAL_Handlers counted in pointers, not bytes; SlotAt does the scaling.
  uint32_t slot;
  void* handler;
};

// Both row macros take the same three arguments because COMMON_FILL_ROWS passes all three to
// whichever macro it is given. This one drops the member name and erases the handler's type, so
// that handlers with different signatures fit in one array.
#define FILL_ROW(slot, member, fn)                                                  \
  FillRow { slot, reinterpret_cast<void*>(&fn) }
// Pairs the literal slot number with the constant generated from the member name and drops the
// handler. A member moved in the table then shows up as a mismatch between the two numbers.
#define SLOT_OF(slot, member, fn) std::pair<uint32_t, uint32_t>{slot, SAL_SLOT_##member}

// The slots that the common fill writes, with the handler of each.
#define COMMON_FILL_ROWS(X)                                                              \
  X(1, GetDeviceFirmwareVersion, SAL_Common_GetDeviceFirmwareVersion),                   \
  X(2, GetDeviceID, SAL_Common_GetDeviceID), X(11, GetTimeStamp, SAL_Common_GetTimestamp), \
  X(162, SetWidth, SAL_Common_SetWidth), X(163, IsWidth_Settable, SAL_Common_IsWidth_Settable), \
  X(176, SetPixelFormat, SAL_Common_SetPixelFormat),                                     \
  X(177, IsPixelFormat_Settable, SAL_Common_IsPixelFormat_Settable),                     \
  X(208, SetOffsetX, SAL_Common_SetOffsetX),                                             \
  X(209, IsOffsetX_Settable, SAL_Common_IsOffsetX_Settable),                             \
  X(223, SetTestPattern, SAL_Common_SetTestPattern),                                     \
  X(240, SetTestPatternGeneratorSelector, SAL_Common_SetTestPatternGeneratorSelector),   \
  X(260, SetImageUserData, SAL_Common_SetImageUserData),                                 \
  X(267, SetSensorShutterMode, SAL_Common_SetSensorShutterMode),                         \
  X(388, SetAcquisitionMode, SAL_Common_SetAcquisitionMode),                             \
  X(392, AcquisitionStart, SAL_Common_AcquisitionStart),                                 \
  X(393, AcquisitionStop, SAL_Common_AcquisitionStop),                                   \
  X(404, SetTriggerSelector, SAL_Common_SetTriggerSelector),                             \
  X(408, SetTriggerMode, SAL_Common_SetTriggerMode),                                     \
  X(411, GetTriggerMode, SAL_Common_GetTriggerMode),                                     \
  X(412, TriggerSoftware, SAL_Common_TriggerSoftware),                                   \
  X(413, SetTriggerSource, SAL_Common_SetTriggerSource),                                 \
  X(416, GetTriggerSource, SAL_Common_GetTriggerSource),                                 \
  X(417, SetTriggerActivation, SAL_Common_SetTriggerActivation),                         \
  X(420, GetTriggerActivation, SAL_Common_GetTriggerActivation),                         \
  X(421, SetAcquisitionFrameRate, SAL_Common_SetAcquisitionFrameRate),                   \
  X(424, GetAcquisitionFrameRate, SAL_Common_GetAcquisitionFrameRate),                   \
  X(427, SetAcquisitionBurstFrameCount, SAL_Common_SetAcquisitionBurstFrameCount),       \
  X(434, SetAcquisitionTimingMode, SAL_Common_SetAcquisitionTimingMode),                 \
  X(438, SetAcquisitionFrameCount, SAL_Common_SetAcquisitionFrameCount),                 \
  X(445, SetTriggerOverlap, SAL_Common_SetTriggerOverlap),                               \
  X(448, GetTriggerOverlap, SAL_Common_GetTriggerOverlap),                               \
  X(449, AcquisitionAbort, SAL_Common_AcquisitionAbort),                                 \
  X(489, GetAcquisitionStatus, SAL_Common_GetAcquisitionStatus),                         \
  X(490, SetAcquisitionStatusSelector, SAL_Common_SetAcquisitionStatusSelector),         \
  X(494, SetTriggerDelay, SAL_Common_SetTriggerDelay),                                   \
  X(497, GetTriggerDelay, SAL_Common_GetTriggerDelay),                                   \
  X(518, SetLineSelector, SAL_Common_SetLineSelector),                                   \
  X(522, SetLineMode, SAL_Common_SetLineMode),                                           \
  X(523, IsLineMode_Settable, SAL_Common_IsLineMode_Settable),                           \
  X(525, GetLineMode, SAL_Common_GetLineMode),                                           \
  X(526, SetLineInverter, SAL_Common_SetLineInverter),                                   \
  X(529, GetLineInverter, SAL_Common_GetLineInverter),                                   \
  X(530, GetLineStatus, SAL_Common_GetLineStatus),                                       \
  X(531, SetLineSource, SAL_Common_SetLineSource),                                       \
  X(534, GetLineSource, SAL_Common_GetLineSource),                                       \
  X(535, GetLineFormat, SAL_Common_GetLineFormat),                                       \
  X(536, SetUserOutputSelector, SAL_Common_SetUserOutputSelector),                       \
  X(540, SetUserOutputValue, SAL_Common_SetUserOutputValue),                             \
  X(543, GetUserOutputValue, SAL_Common_GetUserOutputValue),                             \
  X(544, GetLineStatusAll, SAL_Common_GetLineStatusAll),                                 \
  X(545, SetUserOutputValueAll, SAL_Common_SetUserOutputValueAll),                       \
  X(548, GetUserOutputValueAll, SAL_Common_GetUserOutputValueAll),                       \
  X(549, SetUserOutputValueAllMask, SAL_Common_SetUserOutputValueAllMask),               \
  X(553, SetLineDebounceTimeRisingEdge, SAL_Common_SetLineDebounceTimeRisingEdge),       \
  X(554, IsLineDebounceTimeRisingEdge_Settable,                                          \
    SAL_Common_IsLineDebounceTimeRisingEdge_Settable),                                   \
  X(556, GetLineDebounceTimeRisingEdge, SAL_Common_GetLineDebounceTimeRisingEdge),       \
  X(560, SetLineDebounceTimeFallingEdge, SAL_Common_SetLineDebounceTimeFallingEdge),     \
  X(561, IsLineDebounceTimeFallingEdge_Settable,                                         \
    SAL_Common_IsLineDebounceTimeFallingEdge_Settable),                                  \
  X(563, GetLineDebounceTimeFallingEdge, SAL_Common_GetLineDebounceTimeFallingEdge),     \
  X(567, SetTimestampResetSource, SAL_Common_SetTimestampResetSource),                   \
  X(571, SetTimestampResetMode, SAL_Common_SetTimestampResetMode),                       \
  X(575, TimestampReset, SAL_Common_TimestampReset),                                     \
  X(576, SetTimestampResetSourceInvert, SAL_Common_SetTimestampResetSourceInvert),       \
  X(590, SetLUTEnable, SAL_Common_Set_LUT_Enable),                                       \
  X(594, SetLUTIndex, SAL_Common_Set_LUT_Index),                                         \
  X(601, SetLUTValue, SAL_Common_Set_LUT_Value),                                         \
  X(621, SetAcquisitionFrameRateLimitBandwidthBased,                                     \
    SAL_Common_SetAcquisitionFrameRateBandwidthBased),                                   \
  X(640, SetHeaderBlackLevelOffset, SAL_Common_SetHeaderBlackLevelOffset),               \
  X(651, DeviceInitToDefaults, SAL_Common_DeviceInitToDefaults),                         \
  X(659, SetUserHeaderAddr, SAL_Common_SetUserHeaderAddr),                               \
  X(663, SetUserHeaderDat, SAL_Common_SetUserHeaderDat),                                 \
  X(686, SetColumnCorrection_ColumnCoef, SAL_Common_ColCor_SetColCoef),                  \
  X(687, SetColumnCorrection_Config, SAL_Common_ColCor_Cfg),                             \
  X(688, SetRowCorrection_RowCoef, SAL_Common_RowCor_SetRowCoef),                        \
  X(689, SetRowCorrection_Config, SAL_Common_RowCor_Cfg)

// Treats the handler table as a plain array of pointers: slot 163 lies at byte 163 * 8 = 1304
// where pointers take 8 bytes. Copying the bytes avoids reading a typed function pointer through a
// void* lvalue. The slot must be below SAL_SLOT_COUNT, as there is no range check.
void* SlotAt(const SAL_Handlers& h, uint32_t slot) {
  void* p = nullptr;
  std::memcpy(&p, reinterpret_cast<const char*>(&h) + slot * sizeof(void*), sizeof(p));
  return p;
}

// The proof has three parts. The literal numbers must agree with the slot constants, each listed
// slot must hold its handler, and the number of non-null slots must equal the number of rows. When
// a handler is added to the common fill, the row list and both counts of 75 have to change
// together.
TEST(SalCommonFill, WritesExactlyTheSeventyFiveSlotsTheRegisterMembersAndTheBandwidthRecord) {
  const FillRow rows[] = {COMMON_FILL_ROWS(FILL_ROW)};
  const std::pair<uint32_t, uint32_t> slots[] = {COMMON_FILL_ROWS(SLOT_OF)};
  ASSERT_EQ(std::size(rows), 75u);
  for (const auto& s : slots) EXPECT_EQ(s.first, s.second) << "slot " << s.first;

  // On an empty table the fill writes these slots and no other.
  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  // Seeded so that both effects can be seen: the value 7 must be overwritten with 0, while the
  // cleared available flag must stay as it is.
  ctx->definition.AcquisitionFrameRateLimitBandwidthBased.available = 0;
  ctx->definition.AcquisitionFrameRateLimitBandwidthBased.value = 7.0f;
  SAL_Common_Fill_Handlers(ctx.get());
  for (const FillRow& row : rows) {
    EXPECT_EQ(SlotAt(ctx->handlers, row.slot), row.handler) << SAL_HandlerSlotNames[row.slot];
  }
  // The rows above already account for 75 non-null slots, so a total of 75 over the whole table
  // leaves no room for an unlisted one. This works only because the context started zeroed.
  uint32_t filled = 0;
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    if (SlotAt(ctx->handlers, slot) != nullptr) ++filled;
  }
  EXPECT_EQ(filled, 75u);
  EXPECT_EQ(ctx->WriteReg, &SAL_Common_WriteReg);
  EXPECT_EQ(ctx->ReadReg, &SAL_Common_ReadReg);
  const SAL_FeatureRangeF32& limit = ctx->definition.AcquisitionFrameRateLimitBandwidthBased;
  EXPECT_EQ(limit.value, 0.0f);
  EXPECT_EQ(limit.min, 0.0f);
  EXPECT_EQ(limit.max, 100000000.0f);
  EXPECT_EQ(limit.available, 0);  // no available flag is set

  // The exposure-mode setter is left to the sensor fills.
  EXPECT_EQ(ctx->handlers.SetExposureMode, nullptr);
}

// Same method as for the common fill, with the PCIe fill run alone on a zeroed context. The final
// check that WriteReg is still null shows that this fill does not install register access itself,
// so a camera needs that from elsewhere, as InitCamera gets it before calling this fill.
TEST(SalPCIeCommonFill, WritesTheFourteenSlotsAndNothingElse) {
  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  SAL_PCIe_Common_Fill_Handlers(ctx.get());
  const FillRow rows[] = {
      {3, reinterpret_cast<void*>(&SAL_Common_SetDeviceUserID)},
      {4, reinterpret_cast<void*>(&SAL_Common_GetDeviceUserID)},
      {15, reinterpret_cast<void*>(&SAL_Common_GetDeviceVersion)},
      {16, reinterpret_cast<void*>(&SAL_Common_GetDeviceSerialNumber)},
      {34, reinterpret_cast<void*>(&SAL_PCIe_Common_GetDeviceConnectionStatus)},
      {73, reinterpret_cast<void*>(&SAL_Common_SetBufferHeaderCheckEnabled)},
      {232, reinterpret_cast<void*>(&SAL_Common_GetDeviceModeID)},
      {313, reinterpret_cast<void*>(&SAL_Common_SetDPUnitSelector)},
      {317, reinterpret_cast<void*>(&SAL_Common_SetDPProcSelector)},
      {321, reinterpret_cast<void*>(&SAL_Common_SetDPParamSelector)},
      {325, reinterpret_cast<void*>(&SAL_Common_SetDPParamValue)},
      {608, reinterpret_cast<void*>(&SAL_Common_GetPayloadSize)},
      {610, reinterpret_cast<void*>(&SAL_Common_GetPayloadSize)},
      {676, reinterpret_cast<void*>(&SAL_Common_IncrementDeviceModeID)},
  };
  for (const FillRow& row : rows) {
    EXPECT_EQ(SlotAt(ctx->handlers, row.slot), row.handler) << SAL_HandlerSlotNames[row.slot];
  }
  // These two tie literals in the rows above to the generated constants. Slots 608 and 610 share
  // one handler, so the payload size and its maximum are answered by the same function.
  EXPECT_EQ(SAL_SLOT_GetPayloadSize_Max, 610u);
  EXPECT_EQ(SAL_SLOT_IncrementDeviceModeID, 676u);
  uint32_t filled = 0;
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    if (SlotAt(ctx->handlers, slot) != nullptr) ++filled;
  }
  EXPECT_EQ(filled, 14u);
  EXPECT_EQ(ctx->WriteReg, nullptr);
}

// ---- the common initialisation ----

std::vector<uint32_t> UartWords() {
  // Builds the expected serial words in sending order: 12 values of i times 7 values of j give 84,
  // and the two closing words make 86. For i = 65 the words run from 0x41800000 to 0x41800006; the
  // last group, i = 76, ends at 0x4C800006. The closing words have the same layout with 1 and 2 in
  // the top byte and j = 0.
  std::vector<uint32_t> words;
  for (uint32_t i = 65; i <= 76; ++i) {
    for (uint32_t j = 0; j < 7; ++j) words.push_back((i << 24) | 0x800000u | j);
  }
  words.push_back(0x1800000u);
  words.push_back(0x2800000u);
  return words;
}

// Runs the whole sequence once and checks it in two ways: the final register values for the state
// left behind, and the ordered write logs for steps whose traces are overwritten later. The
// virtual clock lets the bounded waits pass without real time.
TEST(SalCommonInitialize, LeavesTheCameraInItsDefaultState) {
  fakehw::VirtualClock clock;
  InitCamera cam;
  cam->SetReg(SAL_REG_ACQUISITION_CONTROL, 0x0000000Fu);  // running, exposure mode 7
  // The low byte starts at 0 and the upper bytes hold a recognisable pattern. A result of
  // 0xABCDEFFA therefore proves both that 250 (0xFA) was written and that the other 24 bits were
  // preserved.
  cam->SetReg(SAL_REG_EXPOSURE_PULSE, 0xABCDEF00u);
  // A stale id, so that the 1 expected below cannot be a leftover or an increment of the old
  // value, which would give 42.
  cam.ctx()->device_mode_id = 41;
  cam->def().BufferHeaderCheckEnabled.value = 1;

  ASSERT_EQ(SAL_Common_Initialize(cam.ctx()), GC_ERR_SUCCESS);

  struct Final {
    uint32_t reg;
    uint32_t value;
  };
  // Only the last value of each register is compared here. The pattern size is 2048 * 1024 / 8 =
  // 262144, and the defect-pixel index rests at 0x800007FF, the strobe bit plus the last of 2048
  // entries.
  const Final finals[] = {
      {SAL_REG_ACQUISITION_CONTROL, 0x0000000Eu},  // enable cleared, the rest kept
      {SAL_REG_STREAM_HEADER_SIZE, 512},
      {SAL_REG_TEST_PATTERN_ENABLE, 0},
      {SAL_REG_TEST_PATTERN_SIZE, (2048u * 1024u) >> 3},
      {SAL_REG_TEST_PATTERN_SELECTOR_A, 1},
      {SAL_REG_TEST_PATTERN_SELECTOR_B, 1},
      {SAL_REG_EXPOSURE_PULSE, 0xABCDEFFAu},  // 250 in bits 0..7
      {SAL_REG_LUT_ENABLE, 0},
      {SAL_REG_BAD_PIXEL_EXTRA, 0},
      {SAL_REG_BAD_PIXEL_VALUE, 0},
      {SAL_REG_BAD_PIXEL_INDEX, 0x80000000u + 2047u},
  };
  for (const Final& f : finals) EXPECT_EQ(cam->Reg(f.reg), f.value) << "register " << f.reg;

  // Abort, then start of the stream logic, and the reset pair.
  EXPECT_EQ(cam->WritesTo(SAL_REG_STREAM_CONTROL), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(cam->WritesTo(SAL_REG_STREAM_RESET), (std::vector<uint32_t>{64, 128}));
  // Vector equality checks the number and the order of the writes, so a repeated or swapped
  // counter reset fails as well as a missing one.
  EXPECT_EQ(cam->WritesTo(SAL_REG_ACQ_COUNTER_RESET),
            (std::vector<uint32_t>{0x80000000u, 0x80000001u, 0x80000002u}));
  EXPECT_EQ(cam->WritesTo(SAL_REG_UART), UartWords());
  EXPECT_EQ(cam->WritesTo(SAL_REG_UART).size(), 86u);

  // Defect-pixel table: the clear command, then 2048 strobed zero entries.
  const std::vector<uint32_t> index_writes = cam->WritesTo(SAL_REG_BAD_PIXEL_INDEX);
  // One clear command plus 2048 entries. The entries start at position 1, hence the i + 1 in the
  // loop below.
  ASSERT_EQ(index_writes.size(), 2049u);
  EXPECT_EQ(index_writes[0], 0x40000000u);
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(index_writes[i + 1], 0x80000000u + i);
  // The value register has two uses. Its first write carries the image size in groups of 8 pixels,
  // 262144 here, and the 0 checked among the final values comes from the later table entries, so
  // this has to be read from the log.
  EXPECT_EQ(cam->WritesTo(SAL_REG_BAD_PIXEL_VALUE).front(), (2048u * 1024u) >> 3);

  // Identity LUT of 1024 entries through register 47, in the shadow too.
  const std::vector<uint32_t> lut = cam->WritesTo(SAL_REG_LUT_ENTRY);
  ASSERT_EQ(lut.size(), 1024u);
  for (uint32_t k = 0; k < 1024; ++k) ASSERT_EQ(lut[k], SAL_Common_PackLutEntry(k, k)) << k;
  const SAL_SpecContext& shadow = cam.ctx()->spec_contexts.spec_context1;
  ASSERT_NE(shadow.ptr, nullptr);
  // The size is in bytes: 1024 entries of 2 bytes each make 2048.
  EXPECT_EQ(shadow.size, 2048u);
  const auto* entries = static_cast<const uint16_t*>(shadow.ptr);
  for (uint32_t k = 0; k < 1024; ++k) ASSERT_EQ(entries[k], k);

  // Header words 24..31 cleared, then word 16 holds the new device mode id.
  const std::vector<uint32_t> addresses = cam->WritesTo(SAL_REG_HEADER_ADDRESS);
  const std::vector<uint32_t> data = cam->WritesTo(SAL_REG_HEADER_DATA);
  // Addresses and data are matched by position in the two logs. Eight clears plus the device mode
  // id need at least nine address writes, and the assertion keeps the indexing below inside the
  // vector.
  ASSERT_GE(addresses.size(), 9u);
  for (uint32_t a = 24; a <= 31; ++a) {
    EXPECT_EQ(addresses[a - 24], a);
    EXPECT_EQ(data[a - 24], 0u);
  }
  // Index 8 is the write straight after the eight clears at 0 to 7. The order matters to the
  // check: the id must follow the clearing, and it restarts at 1 although 41 was seeded.
  EXPECT_EQ(addresses[8], 16u);
  EXPECT_EQ(data[8], 1u);
  EXPECT_EQ(cam.ctx()->device_mode_id, 1u);

  // Context and definition state.
  const SAL_CameraDefinition& d = cam->def();
  // The register holds 512 and the device-access layer is told 512 * 8 = 4096, so both sides of
  // the factor are checked in this test.
  EXPECT_EQ(cam->dal()->actual_header_size, 512 * 8);
  EXPECT_EQ(cam.ctx()->acquisition_running, 0);
  EXPECT_EQ(d.AcquisitionMode.value, 2u);
  EXPECT_EQ(d.AcquisitionTimingMode.value, 0u);
  EXPECT_EQ(d.UserHeaderAddr.max, 1023u);
  EXPECT_EQ(d.UserHeaderDat.max, 0xFFFFFFFFu);
  EXPECT_EQ(d.TestPattern.value, 0u);
  EXPECT_EQ(d.TestPatternGeneratorSelector.value, 1u);
  // InitCamera selects colour filter 1, which leads to pattern 1 in each of the four definitions.
  // The colour filter test further down covers the other filters.
  for (uint32_t p : {d.BinningHorizontalPattern.value, d.BinningVerticalPattern.value,
                     d.DecimationHorizontalPattern.value, d.DecimationVerticalPattern.value}) {
    EXPECT_EQ(p, 1u);
  }
  EXPECT_EQ(cam.ctx()->fpga_bin_mode_count, 1u);
  EXPECT_EQ(cam.ctx()->fpga_bin_mode_index, 0u);
  EXPECT_EQ(cam.ctx()->fpga_binning_horizontal, 1u);
  EXPECT_EQ(cam.ctx()->fpga_binning_vertical, 1u);
  EXPECT_EQ(cam->dal()->buffer_check_enabled, 1);
}

// A model without a timestamp reset source (the USB IMX174 camera) still
// initialises: the source step is left out, the invert and mode steps run.
TEST(SalCommonInitialize, ACameraWithoutATimestampResetSourceSkipsOnlyThatStep) {
  for (uint8_t available : {1, 0}) {
    SCOPED_TRACE(int{available});
    fakehw::VirtualClock clock;
    InitCamera cam;
    SAL_CameraDefinition& d = cam->def();
    d.TimestampResetSource.available = available;
    // Both seeds differ from the 0 that initialisation sets. A source still at 5 proves that its
    // step was skipped, and an invert flag going from 1 to 0 proves that the run carried on past
    // the gap.
    d.TimestampResetSource.value = 5;
    d.TimestampResetSourceInvert.value = 1;
    ASSERT_EQ(SAL_Common_Initialize(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(d.TimestampResetSource.value, available != 0 ? 0u : 5u);
    EXPECT_EQ(d.TimestampResetSourceInvert.value, 0u);
    EXPECT_EQ(cam->Reg(SAL_REG_TIMESTAMP_RESET) & 0x100u, 0u);
  }
}

// An unchanged pointer shows that the second run fills the existing buffer. A new allocation would
// leave the first one unowned, because the fixture frees just the pointer it finds at the end. The
// log is cleared in between, so the counts of 1024 and 86 show that the second run repeats the
// register work in full.
TEST(SalCommonInitialize, ASecondRunReusesTheLookUpTableShadow) {
  fakehw::VirtualClock clock;
  InitCamera cam;
  ASSERT_EQ(SAL_Common_Initialize(cam.ctx()), GC_ERR_SUCCESS);
  void* first = cam.ctx()->spec_contexts.spec_context1.ptr;
  cam->board().ClearLog();
  ASSERT_EQ(SAL_Common_Initialize(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.ctx()->spec_contexts.spec_context1.ptr, first);
  EXPECT_EQ(cam.ctx()->spec_contexts.spec_context1.size, 2048u);
  EXPECT_EQ(cam->WritesTo(SAL_REG_LUT_ENTRY).size(), 1024u);
  EXPECT_EQ(cam->WritesTo(SAL_REG_UART).size(), 86u);
}

// Finds the expected writes by running a clean camera first and cutting its log at the first write
// to the failing register. The failing camera must then produce exactly that prefix. Nothing needs
// updating here when an earlier step of the sequence gains a write, but the two registers of a
// case must keep their order in the sequence.
TEST(SalCommonInitialize, StopsAtAFailingRegisterWithItsCodeAndWritesNothingButTheLutEnableAfter) {
  struct Case {
    uint32_t failing;     // register whose first write fails
    uint32_t untouched;   // a register of a later step
  };
  const Case cases[] = {
      {SAL_REG_STREAM_RESET, SAL_REG_STREAM_HEADER_SIZE},
      {SAL_REG_EXPOSURE_PULSE, SAL_REG_TEST_PATTERN_ENABLE},
      {SAL_REG_LUT_ENTRY, SAL_REG_ACQ_COUNTER_RESET},
      {SAL_REG_ACQ_COUNTER_RESET, SAL_REG_UART},
  };
  for (const Case& c : cases) {
    // The writes a clean run makes before its first write to the register.
    std::vector<fakehw::Board::Write> before;
    {
      // The inner scope ends the reference camera and its clock before the second run starts with
      // fresh ones, so the two runs do not share time or transport state.
      fakehw::VirtualClock clock;
      InitCamera reference;
      ASSERT_EQ(SAL_Common_Initialize(reference.ctx()), GC_ERR_SUCCESS);
      for (const auto& w : reference->board().write_log()) {
        if (w.address == c.failing) break;
        before.push_back(w);
      }
    }
    fakehw::VirtualClock clock;
    InitCamera cam;
    // Fails a single write and leaves reads alone, so a step that reads the register before
    // changing it gets as far as its write. The refused write is not expected in the log, which is
    // why the prefix stops just before it.
    cam->board().FailNext(kUnit, c.failing, fakehw::Board::Access::kWrite);
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_Initialize(cam.ctx()), GC_ERR_IO) << c.failing;
    // auto makes a copy, so removing the trailing entry below does not alter the board's own log.
    auto log = cam->board().write_log();
    // A failed entry of the look-up table still enables the table again.
    if (c.failing == SAL_REG_LUT_ENTRY) {
      // The look-up table case has one extra write at the end, the enable register set back to the
      // value in the definition. It is checked and then removed, so that the rest can be compared
      // with the clean prefix like the other cases.
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back().address, SAL_REG_LUT_ENABLE);
      EXPECT_EQ(log.back().value, cam.ctx()->definition.LUTEnable.value);
      log.pop_back();
    }
    ASSERT_EQ(log.size(), before.size()) << c.failing;
    for (size_t i = 0; i < log.size(); ++i) {
      ASSERT_EQ(log[i].address, before[i].address) << c.failing << " write " << i;
      ASSERT_EQ(log[i].value, before[i].value) << c.failing << " write " << i;
    }
    EXPECT_TRUE(cam->WritesTo(c.untouched).empty()) << c.failing;
  }
}

// The missing register read is noticed before anything happens: no register is written and the
// look-up table shadow is not even allocated. No virtual clock is needed because the call returns
// before a wait.
TEST(SalCommonInitialize, ACameraWithoutGetRegFailsAtOnceWithNoRegisterWritten) {
  InitCamera cam;
  cam->dal()->handlers.GetReg = nullptr;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_Initialize(cam.ctx()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam->WriteCount(), 0u);
  EXPECT_EQ(cam.ctx()->spec_contexts.spec_context1.ptr, nullptr);
}

TEST(SalCommonInitialize, ColourFilterDecidesThePatternsUnlessSensorInitIsDisabled) {
  struct Case {
    uint32_t filter;
    uint8_t init_disabled;
    int32_t result;
    uint32_t pattern;  // the four pattern values after the run
  };
  // Filter 1 gives pattern 1, while 2 and 5 give pattern 2. Filters 0 and 6 lie just outside the
  // accepted values and are refused, but with sensor initialisation disabled the same two succeed
  // and leave the patterns alone. The 9 stands for untouched, as no filter here produces it.
  const Case cases[] = {
      {1, 0, GC_ERR_SUCCESS, 1}, {2, 0, GC_ERR_SUCCESS, 2}, {5, 0, GC_ERR_SUCCESS, 2},
      {0, 0, GC_ERR_INVALID_ID, 9}, {6, 0, GC_ERR_INVALID_ID, 9},
      {0, 1, GC_ERR_SUCCESS, 9}, {6, 1, GC_ERR_SUCCESS, 9},
  };
  for (const Case& c : cases) {
    fakehw::VirtualClock clock;
    InitCamera cam;
    SAL_CameraDefinition& d = cam->def();
    d.PixelColorFilter.value = c.filter;
    d.BinningHorizontalPattern.value = d.BinningVerticalPattern.value = 9;
    d.DecimationHorizontalPattern.value = d.DecimationVerticalPattern.value = 9;
    cam.ctx()->sensor_init_disabled = c.init_disabled;
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_Initialize(cam.ctx()), c.result) << c.filter << "/" << +c.init_disabled;
    EXPECT_EQ(d.BinningHorizontalPattern.value, c.pattern) << c.filter;
    EXPECT_EQ(d.DecimationVerticalPattern.value, c.pattern) << c.filter;
    // A refusal stops before the counters and the serial module.
    EXPECT_EQ(cam->WritesTo(SAL_REG_UART).empty(), c.result != GC_ERR_SUCCESS) << c.filter;
  }
}

// Two cameras share one clock. The first ends under 1000 ms although its stream never reports
// stopped, so the wait, bounded at 5000 ms in the stop tests, was left out. The second differs
// only in keeping sensor initialisation enabled; it times out, and the stream reset that follows
// the wait is never written.
TEST(SalCommonInitialize, SensorInitDisabledDoesNotWaitForTheStreamToStop) {
  fakehw::VirtualClock clock;
  InitCamera cam;
  cam.stream_stopped = false;  // would time out
  cam.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(SAL_Common_Initialize(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_LT(clock.Now(), 1000u);

  InitCamera waiting;
  waiting.stream_stopped = false;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_Initialize(waiting.ctx()), GC_ERR_TIMEOUT);
  EXPECT_TRUE(waiting->WritesTo(SAL_REG_STREAM_RESET).empty());
}

// ---- start, stop, abort ----

TEST(SalCommonAcquisitionControl, StartSetsTheEnableBitAndStopClearsItOnceTheStreamStopped) {
  // Start and stop must change bit 0 alone: 0xA becomes 0xB and then 0xA again, with the exposure
  // mode in bits 1 to 3 preserved. The stream is marked as not stopped before the start so that
  // the stop really has to wait.
  fakehw::VirtualClock clock;
  InitCamera cam;
  cam->SetReg(SAL_REG_ACQUISITION_CONTROL, 0x0000000Au);
  cam.stream_stopped = false;
  ASSERT_EQ(SAL_Common_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->Reg(SAL_REG_ACQUISITION_CONTROL), 0x0000000Bu);
  EXPECT_EQ(cam->WritesTo(SAL_REG_STREAM_CONTROL), (std::vector<uint32_t>{0}));
  EXPECT_EQ(cam.ctx()->acquisition_running, 1);

  // The stream reports stopped 300 ms after the stop began.
  const uint32_t began = clock.Now();
  // The event is timed by the board's clock, so the clock is attached before the event is
  // scheduled. The flag then flips while the stop is polling. A duration between 300 and 400 ms
  // shows that the stop neither returned early nor kept waiting long after the stream had ended.
  cam->board().AttachClock(&clock);
  cam->board().After(300, [&cam](fakehw::Board&) { cam.stream_stopped = true; });
  ASSERT_EQ(SAL_Common_AcquisitionStop(cam.ctx()), GC_ERR_SUCCESS);
  cam->board().DetachClock();
  EXPECT_GE(clock.Now() - began, 300u);
  EXPECT_LT(clock.Now() - began, 400u);
  EXPECT_EQ(cam->Reg(SAL_REG_ACQUISITION_CONTROL), 0x0000000Au);
  EXPECT_EQ(cam.ctx()->acquisition_running, 0);
}

// Start releases the stream first (0) and sets the enable bit second. When the enable fails, the
// stream must not stay released, so a 1 follows and the running flag stays 0. The second start
// succeeds, which shows that the failed attempt leaves a state from which the camera can be
// started.
TEST(SalCommonAcquisitionControl, AStartWhoseEnableFailsAbortsTheStreamAgain) {
  fakehw::VirtualClock clock;
  InitCamera cam;
  cam->board().FailNext(kUnit, SAL_REG_ACQUISITION_CONTROL, fakehw::Board::Access::kWrite);
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_AcquisitionStart(cam.ctx()), GC_ERR_IO);
  }
  EXPECT_EQ(cam->WritesTo(SAL_REG_STREAM_CONTROL), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(cam.ctx()->acquisition_running, 0);
  ASSERT_EQ(SAL_Common_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->Reg(SAL_REG_ACQUISITION_CONTROL) & 1u, 1u);
  EXPECT_EQ(cam.ctx()->acquisition_running, 1);
}

TEST(SalCommonAcquisitionControl, WaitsThatNeverEndGiveTimeoutAndKeepTheAcquisitionRunning) {
  struct Case {
    const char* what;
    bool stream_stops;
    uint32_t transport_idle;
    bool armed;            // op_timer armed for 200 ms, else disarmed
    uint32_t bound_ms;
  };
  // Stop waits for the stream and for the transport, and each case blocks one of them. Without an
  // armed timer the bound is 5000 ms; an armed timer replaces it with its own 200 ms.
  const Case cases[] = {
      {"stream, disarmed", false, 1, false, 5000},
      {"stream, armed", false, 1, true, 200},
      {"transport, disarmed", true, 0, false, 5000},
  };
  for (const Case& c : cases) {
    fakehw::VirtualClock clock;
    InitCamera cam;
    // Zero-initialised, which is the disarmed state the 5000 ms cases depend on.
    TimeoutTimer timer{};
    if (c.armed) TimeoutTimer_Start(&timer, 200);
    cam.ctx()->op_timer = &timer;
    ASSERT_EQ(SAL_Common_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
    cam.stream_stopped = c.stream_stops;
    g_transport_idle = c.transport_idle;
    const uint32_t began = clock.Now();
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_AcquisitionStop(cam.ctx()), GC_ERR_TIMEOUT) << c.what;
    // The upper limit allows 100 ms of polling beyond the bound. It also separates the cases: an
    // armed timer that was ignored would take 5000 ms and fail the limit of 300.
    EXPECT_GE(clock.Now() - began, c.bound_ms) << c.what;
    EXPECT_LT(clock.Now() - began, c.bound_ms + 100) << c.what;
    // A timed-out stop leaves a mixed state: the enable bit is already cleared, because that comes
    // before the waits, but the running flag is still 1. Setters that check the flag therefore go
    // on refusing until a stop or abort completes.
    EXPECT_EQ(cam.ctx()->acquisition_running, 1) << c.what;
    EXPECT_EQ(cam->Reg(SAL_REG_ACQUISITION_CONTROL) & 1u, 0u) << c.what;
  }
}

TEST(SalCommonAcquisitionControl, AbortAbortsTheStreamInsteadOfWaitingForIt) {
  fakehw::VirtualClock clock;
  InitCamera cam;
  ASSERT_EQ(SAL_Common_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
  // With the stream never reporting stopped, a stop would run to its time limit. The abort writes
  // 1 to the stream control instead and finishes in under 100 ms of virtual time.
  cam.stream_stopped = false;
  ASSERT_EQ(SAL_Common_AcquisitionAbort(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->WritesTo(SAL_REG_STREAM_CONTROL), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(cam.ctx()->acquisition_running, 0);
  EXPECT_LT(clock.Now(), 100u);

  // A failing transport query ends the wait with its code.
  ASSERT_EQ(SAL_Common_AcquisitionStart(cam.ctx()), GC_ERR_SUCCESS);
  // Set after the second start so that only the abort meets it. The error is passed on unchanged,
  // and the running flag stays 1 as it does after a timeout.
  g_transport_info_code = GC_ERR_IO;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_AcquisitionAbort(cam.ctx()), GC_ERR_IO);
  EXPECT_EQ(cam.ctx()->acquisition_running, 1);
}

// Register and device-access size must move together, 64 and 64 * 8 = 512, or not at all: the
// refused 128 leaves both at their earlier values.
TEST(SalCommonAcquisitionControl, StreamHeaderSizeIsRefusedWhileAcquiring) {
  InitCamera cam;
  ASSERT_EQ(SAL_Common_SetStreamHeaderSize(cam.ctx(), 64), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->Reg(SAL_REG_STREAM_HEADER_SIZE), 64u);
  EXPECT_EQ(cam->dal()->actual_header_size, 512);
  cam.ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_Common_SetStreamHeaderSize(cam.ctx(), 128), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam->Reg(SAL_REG_STREAM_HEADER_SIZE), 64u);
  EXPECT_EQ(cam->dal()->actual_header_size, 512);
}

// ---- test pattern ----

TEST(SalCommonTestPattern, ImageSizeWordFollowsThePixelFormatFactor) {
  struct Case {
    uint32_t format;
    uint32_t expected;  // for 2048 x 1024: 262144 words of 8 pixels
  };
  // The base is 2048 * 1024 / 8 = 262144. The formats scale it by 3/4 (196608), 2 (524288), 3
  // (786432) or 4 (1048576), and a format the function does not list falls back to a factor of 1.
  const Case cases[] = {
      {0x01080001, 262144},       {0x8131000C, 196608}, {0x8135040C, 196608},
      {0x80410008, 524288},       {0x8141020C, 524288}, {0x80710010, 786432},
      {0x8171000C, 786432},       {0x80510008, 1048576}, {0x8151020A, 1048576},
      {0x8041000D, 262144},  // not listed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SAL_Common_TestPatternImageSize(c.format, 2048, 1024), c.expected) << std::hex
                                                                                 << c.format;
  }
}

TEST(SalCommonTestPattern, PatternElevenMakesTheTallestTestImageAndZeroRestoresIt) {
  InitCamera cam;
  SAL_CameraDefinition& d = cam->def();
  d.TestPatternGeneratorSelector.value = 1;
  d.Height.max = 1024;
  ASSERT_EQ(SAL_Common_SetTestPattern(cam.ctx(), 11), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->Reg(SAL_REG_TEST_PATTERN_ENABLE), 1u);
  // The size register still describes the 2048 x 1024 region, 2,097,152 / 8. Raising the maximum
  // height does not change the current image.
  EXPECT_EQ(cam->Reg(SAL_REG_TEST_PATTERN_SIZE), 262144u);
  EXPECT_EQ(cam->Reg(SAL_REG_TEST_PATTERN_SELECTOR_A), 1u);
  EXPECT_EQ(cam->Reg(SAL_REG_TEST_PATTERN_SELECTOR_B), 1u);
  EXPECT_EQ(d.HeightMax.value, 10u * 1024u);  // 20,000,000 / 2,097,152 = 9, plus 1
  EXPECT_EQ(d.Height.max, 10u * 1024u);
  // The record's own max is left at 1024 while its value grows to 10240. Pattern 0 needs that
  // number to bring the height back.
  EXPECT_EQ(d.HeightMax.max, 1024u);
  EXPECT_EQ(d.TestPattern.value, 11u);
  EXPECT_EQ(cam.ctx()->fpga_test_pattern, 11u);

  ASSERT_EQ(SAL_Common_SetTestPattern(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->Reg(SAL_REG_TEST_PATTERN_ENABLE), 0u);
  EXPECT_EQ(d.HeightMax.value, 1024u);
  EXPECT_LE(d.Height.max, 1024u);  // recomputed from the restored maximum
  EXPECT_EQ(d.TestPattern.value, 0u);
  EXPECT_EQ(cam.ctx()->fpga_test_pattern, 0u);

  // A sensor big enough already keeps its height.
  d.WidthMax.value = 5000;
  // 5000 * 4000 is exactly 20,000,000, the limit itself. The formula used above would give 1 + 1 =
  // 2 and double the height, so the unchanged 4000 shows that a sensor that just reaches the limit
  // counts as big enough.
  d.HeightMax.value = d.HeightMax.max = 4000;
  ASSERT_EQ(SAL_Common_SetTestPattern(cam.ctx(), 11), GC_ERR_SUCCESS);
  EXPECT_EQ(d.HeightMax.value, 4000u);
}

TEST(SalCommonTestPattern, RefusalsTouchNoRegister) {
  struct Case {
    const char* what;
    uint32_t pattern;
    uint32_t selector;
    uint8_t running;
    int32_t result;
  };
  // Each row breaks one condition and keeps the others valid, so a result can be traced to its
  // cause. Pattern 11 with generator 1 on an idle camera is the combination that the previous test
  // accepts.
  const Case cases[] = {
      {"unsupported pattern", 5, 1, 0, GC_ERR_NOT_IMPLEMENTED},
      {"sensor generator", 11, 0, 0, GC_ERR_NOT_IMPLEMENTED},
      {"acquiring", 11, 1, 1, GC_ERR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    InitCamera cam;
    cam->def().TestPatternGeneratorSelector.value = c.selector;
    cam->def().TestPattern.value = 0;
    cam.ctx()->acquisition_running = c.running;
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_SetTestPattern(cam.ctx(), c.pattern), c.result) << c.what;
    EXPECT_EQ(cam->WriteCount(), 0u) << c.what;
    EXPECT_EQ(cam->def().TestPattern.value, 0u) << c.what;
    EXPECT_EQ(cam->def().HeightMax.value, 1024u) << c.what;
  }
}

// ---- exposure mode ----

int32_t ExposureModeBelowFour(SAL_Context*, uint32_t mode) {
  // Serves as the camera's own settable check, so the test can tell a refusal by this hook (mode
  // 5) from a refusal because of a running acquisition (mode 3, which the hook accepts).
  return mode < 4 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
}

TEST(SalCommonExposureMode, WritesBitsOneToThreeOfRegister23) {
  InitCamera cam;
  cam->slots().IsExposureMode_Settable = ExposureModeBelowFour;
  // Bits 1 to 3 start clear and the bits around them set. Mode 2 shifted left by one is 4, which
  // gives 0xFFFFFFF5; a write that touched neighbouring bits would show. A leaked mode 3 or 5
  // would leave 0xFFFFFFF7 or 0xFFFFFFFB instead.
  cam->SetReg(SAL_REG_ACQUISITION_CONTROL, 0xFFFFFFF1u);
  ASSERT_EQ(SAL_Common_SetExposureMode(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->Reg(SAL_REG_ACQUISITION_CONTROL), 0xFFFFFFF5u);
  EXPECT_EQ(cam->def().ExposureMode.value, 2u);

  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_SetExposureMode(cam.ctx(), 5), KVGC_ERR_PARAM_NOT_SETTABLE);
  cam.ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_Common_SetExposureMode(cam.ctx(), 3), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam->Reg(SAL_REG_ACQUISITION_CONTROL), 0xFFFFFFF5u);
  EXPECT_EQ(cam->def().ExposureMode.value, 2u);
}

// ---- lines by digital-lines type ----

// Records the (line, mode) pairs that reach the SetLineMode slot.
std::vector<std::pair<uint32_t, uint32_t>> g_line_modes;
// The line last passed to RecordSelector. Its value persists between calls and tests, so a
// recorded mode is meaningful only after a selection.
uint32_t g_selected_line = 0;

int32_t RecordSelector(SAL_Context*, uint32_t line) {
  g_selected_line = line;
  return GC_ERR_SUCCESS;
}
// Joins the mode to the line selected last. The code under test has to select a line before
// setting its mode; in the wrong order the mode would be recorded against the previous line and
// the comparison would fail.
int32_t RecordMode(SAL_Context*, uint32_t mode) {
  g_line_modes.emplace_back(g_selected_line, mode);
  return GC_ERR_SUCCESS;
}
// Lets the source and inverter steps succeed without a record, so the comparison covers line modes
// alone and does not depend on board registers.
int32_t Accept(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

using Lines = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(SalCommonLinesInit, EachDigitalLinesTypeInitialisesItsLines) {
  struct Case {
    uint32_t type;
    Lines lines;
  };
  const Case cases[] = {
      {1, {{4, 0}, {5, 0}, {6, 1}, {7, 1}, {8, 0}, {9, 0}, {10, 0}, {11, 0}}},
      {2, {{4, 0}, {5, 1}, {6, 0}, {7, 0}}},
      {3, {{4, 0}, {5, 1}}},
      {5, {{5, 0}, {6, 0}, {7, 0}, {8, 1}, {9, 1}, {10, 1}, {11, 0}, {12, 0}, {13, 0}, {14, 0},
           {15, 0}, {16, 0}, {17, 0}, {18, 0}}},
      {7, {{4, 0}, {5, 0}}},
      {8, {{4, 1}, {5, 1}, {6, 0}, {7, 0}}},
      {9, {{3, 0}, {4, 1}}},
  };
  for (const Case& c : cases) {
    InitCamera cam({1, c.type, 1});
    cam->slots().SetLineSelector = RecordSelector;
    cam->slots().SetLineMode = RecordMode;
    cam->slots().SetLineSource = Accept;
    cam->slots().SetLineInverter = Accept;
    // The record is global and would otherwise still hold the pairs of the previous case.
    g_line_modes.clear();
    EXPECT_EQ(SAL_Common_InitializeAllCameraLines(cam.ctx()), GC_ERR_SUCCESS) << c.type;
    EXPECT_EQ(g_line_modes, c.lines) << "type " << c.type;
  }
}

TEST(SalCommonLinesInit, TypesWithoutALayoutInitialiseNoLine) {
  for (uint32_t type : {0u, 4u, 10u, 200u}) {
    InitCamera cam;
    // Changes the type after the camera has been built with the default attributes, so the
    // unsupported value is seen only by the line set-up. The error must come before the first mode
    // is set, hence the empty record.
    cam->dal()->attributes.digital_lines_type = type;
    cam->slots().SetLineSelector = RecordSelector;
    cam->slots().SetLineMode = RecordMode;
    g_line_modes.clear();
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_InitializeAllCameraLines(cam.ctx()), GC_ERR_INVALID_PARAMETER) << type;
    EXPECT_TRUE(g_line_modes.empty()) << type;
  }
}

TEST(SalCommonLinesInit, LedsAreOutputsWithTheirSourcesAndTypesFiveAndSixAddLineFour) {
  for (uint32_t type : {1u, 5u, 6u}) {
    InitCamera cam({1, type, 1});
    cam->slots().SetLineSelector = RecordSelector;
    cam->slots().SetLineMode = RecordMode;
    cam->slots().SetLineSource = Accept;
    cam->slots().SetLineInverter = Accept;
    g_line_modes.clear();
    ASSERT_EQ(SAL_Common_InitializeAllLEDs(cam.ctx()), GC_ERR_SUCCESS);
    Lines expected = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
    if (type != 1) expected.emplace_back(4, 1);
    EXPECT_EQ(g_line_modes, expected) << type;
  }
}

}  // namespace

#undef COMMON_FILL_ROWS
#undef SLOT_OF
#undef FILL_ROW
