// The legacy sensor layer's handler table, its set-up for an opened camera,
// the sensor object's operations over the camera context and the register
// adapter of USB 3.0 cameras, on the kit's legacy USB 3.0 camera.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_w5API_Common.h"
#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztTransportHooks.h"
#include "tests/support/legacy_camera_harness.h"

namespace {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using Camera = fakehw::LegacyUsb3Camera;

constexpr uint32_t Code(const char (&text)[5]) {
  return static_cast<uint32_t>(text[0]) << 24 | static_cast<uint32_t>(text[1]) << 16 |
         static_cast<uint32_t>(text[2]) << 8 | static_cast<uint32_t>(text[3]);
}
constexpr uint32_t kKitModel = Code("SL01");

// A zeroed camera context and a handle on it, without a device: for the
// operations that only touch the context.
struct ScratchCamera {
  ScratchCamera() {
    camera.reset(static_cast<_CAMERA*>(::operator new(sizeof(_CAMERA))));
    std::memset(static_cast<void*>(camera.get()), 0, sizeof(_CAMERA));
    handle = std::make_unique<ZTDEVICEHANDLE>();
    handle->signature = kZtHandleSignature;
    handle->camera = camera.get();
    sensor = SAL_w5API_Sensor{handle.get(), camera.get(), 0};
  }
  struct Free {
    void operator()(_CAMERA* c) const { ::operator delete(c); }
  };
  std::unique_ptr<_CAMERA, Free> camera;
  std::unique_ptr<ZTDEVICEHANDLE> handle;
  SAL_w5API_Sensor sensor{};
};

// The kit USB 3.0 camera opened through the legacy core, and a sensor
// object on it.
class KitSal : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    kit_ = harness_.kit_camera();
    sensor_ = SAL_w5API_Sensor{handle_, handle_->camera, 0};
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }
  SAL_w5API_Sensor* Sensor(uint32_t type) {
    sensor_.sal_type = type;
    return &sensor_;
  }

  LegacyCameraHarness harness_{LegacyHarnessCamera::kKitUsb3, kKitModel};
  ZTDEVICEHANDLE* handle_ = nullptr;
  Camera* kit_ = nullptr;
  SAL_w5API_Sensor sensor_{};
};

// ---- the slot table ---------------------------------------------------------

// The common fill writes exactly the slots whose fill column names it; the
// never-filled slots 1, 2 and 29 stay empty.
TEST(SalSlotTable, CommonFillWritesTheCommonColumnOnly) {
  SAL_w5API_Handlers table;
  std::memset(&table, 0, sizeof table);
  SAL_w5API_InitCommonHandlers(&table);
  for (const SAL_SlotRow& row : kSalSlotRows) {
    const bool common = (row.fill & SAL_FILL_COMMON) != 0;
    EXPECT_EQ(common, salSlotEntry(&table, row.slot) != nullptr)
        << "slot " << row.slot << " " << row.name;
  }
  for (uint32_t empty : {1u, 2u, 29u}) {
    EXPECT_EQ(nullptr, salSlotEntry(&table, empty)) << empty;
    EXPECT_EQ(0u, kSalSlotRows[empty].fill) << empty;
  }
  // The named members are the slots the correctors call by position.
  EXPECT_EQ(salSlotEntry(&table, 44), reinterpret_cast<void*>(table.LoadColFpnCorrectionData));
  EXPECT_EQ(salSlotEntry(&table, 10), reinterpret_cast<void*>(table.ApplyTriggerMode));
}

TEST(SalSlotTable, RowsAreTheFortyEightSlotsInOrder) {
  for (uint32_t i = 0; i < kSalHandlerSlotCount; ++i) EXPECT_EQ(i, kSalSlotRows[i].slot);
  // Slot 19 only for types 5 and 6, slot 25 only for type 7.
  EXPECT_EQ(SAL_FILL_TYPE(5) | SAL_FILL_TYPE(6), kSalSlotRows[19].fill);
  EXPECT_EQ(SAL_FILL_TYPE(7), kSalSlotRows[25].fill);
}

// ---- the table set-up -----------------------------------------------------

int32_t g_own_calls = 0;
int32_t OwnApplyTriggerMode(SAL_w5API_Sensor*) { return 0; }
int32_t OwnSetMultiROI(SAL_w5API_Sensor*) { return 0; }
void OwnInit(SAL_w5API_Handlers* table) {
  ++g_own_calls;
  table->ApplyTriggerMode = OwnApplyTriggerMode;
  table->SetMultiROI = OwnSetMultiROI;
}

// A registered type's initialiser runs after the common fill and wins where
// it writes; a type without one keeps the common part. Both set the SAL
// flag and the sensor object.
TEST(SalInitFtbl, TypeInitialiserOverridesTheCommonFill) {
  struct Case {
    uint32_t type;
    bool registered;
  };
  for (const Case& c : {Case{6, true}, Case{3, false}, Case{9, false}}) {
    ScratchCamera scratch;
    g_own_calls = 0;
    SAL_TypeInitFn previous = SAL_w5API_RegisterTypeInit(6, OwnInit);
    EXPECT_EQ(KV_OK, SalInitFtbl(scratch.handle.get(), c.type));
    SAL_w5API_RegisterTypeInit(6, previous);
    const SAL_w5API_Handlers& table = scratch.camera->sal_handlers;
    EXPECT_EQ(1u, scratch.camera->sal_initialised) << c.type;
    EXPECT_EQ(c.registered ? 1 : 0, g_own_calls) << c.type;
    EXPECT_EQ(c.registered, table.ApplyTriggerMode == OwnApplyTriggerMode) << c.type;
    EXPECT_NE(nullptr, table.ApplyTriggerMode) << c.type;
    EXPECT_EQ(c.registered, table.SetMultiROI != nullptr) << c.type;
    EXPECT_NE(nullptr, table.LoadRowFpnCorrectionData) << c.type;
    EXPECT_EQ(scratch.handle.get(), scratch.handle->sensor.handle);
    EXPECT_EQ(scratch.camera.get(), scratch.handle->sensor.camera);
    EXPECT_EQ(c.type, scratch.handle->sensor.sal_type);
  }
  EXPECT_EQ(KV_INVALID_HANDLE, SalInitFtbl(nullptr, 0));
  EXPECT_EQ(nullptr, SAL_w5API_RegisterTypeInit(kSalTypeCount, OwnInit));
}

// The library installs its set-up into the core's hook when it is loaded.
TEST(SalInitFtbl, InstalledInTheCoreHookAtStartUp) {
  const ZtSalInitFtblFn installed = ztSetSalInitFtbl(nullptr);
  ztSetSalInitFtbl(installed);
  EXPECT_EQ(&SalInitFtbl, installed);
}

// The product path: the enumeration opens a kit camera and the core's
// SAL_w5API_InitFtbl fills its table through the hook.
TEST_F(KitSal, OpenedCameraGetsItsTableThroughTheHook) {
  _CAMERA* camera = handle_->camera;
  EXPECT_EQ(1u, camera->sal_initialised);
  for (const SAL_SlotRow& row : kSalSlotRows) {
    if ((row.fill & SAL_FILL_COMMON) != 0) {
      EXPECT_NE(nullptr, salSlotEntry(&camera->sal_handlers, row.slot)) << row.name;
    }
  }
  EXPECT_EQ(nullptr, camera->sal_handlers.Unused29);
  EXPECT_EQ(handle_, handle_->sensor.handle);
  EXPECT_EQ(camera, handle_->sensor.camera);
  EXPECT_EQ(LegacyCameraHarness::kKitSalType, handle_->sensor.sal_type);
}

// ---- the register adapter ---------------------------------------------------

TEST_F(KitSal, FpgaRegisterReadsTheRegisterFile) {
  kit_->SetFpga(20, 0xBEEF);
  uint16_t value = 0;
  EXPECT_EQ(0, SAL_GetFPGARegister(Sensor(5), 20, &value));
  EXPECT_EQ(0xBEEF, value);
  kit_->FailFpgaReads(20, true);
  EXPECT_EQ(3, SAL_GetFPGARegister(Sensor(5), 20, &value));
}

// Each SAL type reaches its sensor bank in its own format; types 3 and 7
// have no sensor register access and send nothing.
TEST_F(KitSal, SensorRegistersByType) {
  struct Case {
    uint32_t type;
    int32_t result;
    uint32_t format;
    uint16_t stored;  // what the bank holds after writing 0x1234
  };
  const Case cases[] = {
      {0, 0, 2, 0x1234}, {1, 0, 2, 0x1234}, {2, 0, 0, 0x1234}, {4, 0, 0, 0x1234},
      {5, 0, 1, 0x34},   {6, 0, 3, 0x34},   {3, 2, 0, 0},      {7, 2, 0, 0},
  };
  for (const Case& c : cases) {
    // The kit's sensor speaks one format at a time.
    if (c.result == 0) kit_->SetSensorFormat(c.format);
    const size_t before = kit_->commands().size();
    EXPECT_EQ(c.result, SAL_SetSensorRegister(Sensor(c.type), 17, 0x1234)) << c.type;
    uint16_t read = 0xEEEE;
    if (c.result == 2) {
      EXPECT_EQ(2, SAL_GetSensorRegister(Sensor(c.type), 17, &read)) << c.type;
      EXPECT_EQ(before, kit_->commands().size()) << "bus traffic for type " << c.type;
      EXPECT_EQ(0xEEEE, read);
      continue;
    }
    EXPECT_EQ(c.stored, kit_->Sensor(c.format, 17)) << c.type;
    kit_->SetSensor(c.format, 18, 0xA55A);
    EXPECT_EQ(0, SAL_GetSensorRegister(Sensor(c.type), 18, &read)) << c.type;
    EXPECT_EQ(c.format == 1 || c.format == 3 ? 0x5A : 0xA55A, read) << c.type;
  }
}

TEST_F(KitSal, RegisterBlockIsOneTransferOfWords) {
  const uint16_t words[3] = {0x0102, 0xA0B0, 0xFFFF};
  const size_t before = kit_->commands().size();
  EXPECT_EQ(0, SAL_SetSensorRegisterBlock(Sensor(5), 66, words, 3));
  EXPECT_EQ(before + 1, kit_->commands().size());
  EXPECT_EQ((std::vector<uint16_t>{0x0102, 0xA0B0, 0xFFFF}), kit_->FpgaValues(66));
  // 32 words do not fit one frame: refused, nothing sent.
  std::vector<uint16_t> many(32, 1);
  EXPECT_EQ(3, SAL_SetSensorRegisterBlock(Sensor(5), 66, many.data(), 32));
  EXPECT_EQ(before + 1, kit_->commands().size());
  kit_->FailFpgaWriteAt(66, 1);
  EXPECT_EQ(3, SAL_SetSensorRegisterBlock(Sensor(5), 66, words, 3));
}

// The packet's header is 0xF30C, size, 0, command, 0 with the caller's sixth
// word after it; a failed bulk request answers 3 (it used to answer 0).
TEST_F(KitSal, McuTransferSendsTheHeaderAndReportsAFailedRequest) {
  uint8_t header[12] = {};
  header[10] = 0x34;
  header[11] = 0x12;
  uint8_t reply[64] = {};
  EXPECT_EQ(0, SAL_FX3_MCU_Transfer(Sensor(7), 13, reply, sizeof reply, header, sizeof header));
  const auto sent = kit_->mcu_commands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(0xF30C, sent.back().prefix);
  EXPECT_EQ(12, sent.back().length);
  EXPECT_EQ(0, sent.back().reserved);
  EXPECT_EQ(13, sent.back().code);
  EXPECT_EQ(0, sent.back().request_id);
  EXPECT_EQ(0x1234, sent.back().parameter());

  Camera::McuAnswer failing;
  failing.fail_request = true;
  kit_->SetMcuAnswer(failing);
  EXPECT_EQ(3, SAL_FX3_MCU_Transfer(Sensor(7), 13, reply, sizeof reply, header, sizeof header));
}

TEST_F(KitSal, TimingGeneratorWritersAddressTheirSpaces) {
  const uint8_t bytes[2] = {0x5A, 0xC3};
  EXPECT_EQ(0, SAL_WriteTGRegBytes(Sensor(7), 2, 0x110, bytes, 2));
  uint8_t got = 0;
  ASSERT_TRUE(kit_->TgByte(2, 0x110, &got));
  EXPECT_EQ(0x5A, got);
  ASSERT_TRUE(kit_->TgByte(2, 0x111, &got));
  EXPECT_EQ(0xC3, got);

  const uint8_t group[4] = {0x11, 0x22, 0x01, 0};
  EXPECT_EQ(0, SAL_WriteTGRegPairs(Sensor(7), 4, 0x40, group, 4));
  Camera::TgPair pair;
  ASSERT_TRUE(kit_->TgPairAt(4, 0x40, &pair));
  EXPECT_EQ(0x11, pair.b0);
  EXPECT_EQ(0x22, pair.b1);

  // Control bit 5 := 1 and field 2 := 0x1F (four bits kept) at 0x830000.
  EXPECT_EQ(0, SAL_SetTGCtrlBit(Sensor(7), 5, 3));
  ASSERT_TRUE(kit_->TgByte(3, 0, &got));
  EXPECT_EQ(0x85, got);
  EXPECT_EQ(0, SAL_SetTGCtrlField(Sensor(7), 2, 0x1F));
  ASSERT_TRUE(kit_->TgByte(3, 0, &got));
  EXPECT_EQ(2 * 32 + 16 + 0xF, got);

  // A handle without the transport slot cannot write.
  handle_->transport.WriteTGMemory = nullptr;
  EXPECT_EQ(3, SAL_SetTGCtrlBit(Sensor(7), 5, 1));
  FillTransportUSB30(handle_);
}

// ---- the sensor object over the context -------------------------------------

TEST(SalSensorObject, FramePeriod) {
  struct Case {
    float fps;
    uint32_t high_before;
    uint32_t high;
    uint32_t low;
  };
  for (const Case& c : {Case{0.015625f, 77, 1, 2105032704u}, Case{0.5f, 77, 77, 200000000u},
                        Case{100.0f, 0, 0, 1000000u}}) {
    ScratchCamera s;
    *ztctx::FrameRate(s.camera.get()) = c.fps;
    uint32_t high = c.high_before;
    uint32_t low = 0;
    GetFramePeriodTicks(&s.sensor, &high, &low);
    EXPECT_EQ(c.high, high) << c.fps;
    EXPECT_EQ(c.low, low) << c.fps;
  }
  ScratchCamera s;
  *ztctx::FrameRate(s.camera.get()) = 30.0f;
  EXPECT_EQ(33333334u, GetFramePeriodNs(&s.sensor));  // single precision
}

TEST(SalSensorObject, LookUpTableStaging) {
  ScratchCamera s;
  SetLUTSize(&s.sensor, 5000);
  EXPECT_EQ(4096, GetLUTSize(&s.sensor));
  SetLUTSize(&s.sensor, 4095);
  EXPECT_EQ(4095, GetLUTSize(&s.sensor));
  EXPECT_EQ(0, SetLUTStaged(&s.sensor, 4095, 0x0ABC));
  EXPECT_EQ(0x0ABC, GetLUTStaged(&s.sensor, 4095));
  EXPECT_EQ(1, SetLUTStaged(&s.sensor, 4096, 0x0123));
  EXPECT_EQ(0, GetLUTStaged(&s.sensor, 4096));
  // The word past the table is not the staging's.
  EXPECT_EQ(0, *reinterpret_cast<uint16_t*>(ztctx::LutStaging(s.camera.get()) + 4096));
  SetLUTDirty(&s.sensor, 0x10000);
  EXPECT_EQ(0, IsLUTDirty(&s.sensor));
  SetLUTDirty(&s.sensor, 0x10002);
  EXPECT_EQ(1, IsLUTDirty(&s.sensor));
}

TEST(SalSensorObject, TriggerKindAndSelectorDecode) {
  struct Case {
    int32_t raw;
    int32_t kind;
    int32_t selector;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 1, 2}, Case{3, 0, 3},
                        Case{4, 3, 4}, Case{5, 0, 0}, Case{-1, 0, 0}}) {
    ScratchCamera s;
    *ztctx::TriggerMode(s.camera.get()) = c.raw;
    *ztctx::TriggerSelector(s.camera.get()) = c.raw;
    EXPECT_EQ(c.kind, GetTriggerKind(&s.sensor)) << c.raw;
    EXPECT_EQ(c.selector, GetTriggerSelector(&s.sensor)) << c.raw;
  }
}

TEST(SalSensorObject, CapabilityBitsWrapAtThirtyTwo) {
  ScratchCamera s;
  SetCapability(&s.sensor, 40);  // bit 8
  EXPECT_EQ(1, TestCapability(&s.sensor, 8));
  EXPECT_EQ(1, TestCapability(&s.sensor, 40));
  EXPECT_EQ(0, TestCapability(&s.sensor, 9));
  EXPECT_EQ(uint64_t{1} << 8, *ztctx::CapabilityMask(s.camera.get()));
  ClearCapabilities(&s.sensor);
  EXPECT_EQ(0, TestCapability(&s.sensor, 8));
}

TEST(SalSensorObject, RoiWindowsUnderTheCursor) {
  ScratchCamera s;
  EXPECT_EQ(0, SelectROIWindow(&s.sensor, 3));
  EXPECT_EQ(1, SelectROIWindow(&s.sensor, 8));
  EXPECT_EQ(3, GetCursorROI(&s.sensor));
  const uint64_t in[4] = {(uint64_t{1} << 32) | 5, 640, 7, 480};
  SetROIWindow(&s.sensor, in);
  SetROIWindowEnabled(&s.sensor, 1);
  uint64_t out[4] = {};
  GetROIWindow(&s.sensor, out);
  EXPECT_EQ(5u, out[0]);  // the low 32 bits were stored
  EXPECT_EQ(640u, out[1]);
  EXPECT_EQ(480u, out[3]);
  EXPECT_EQ(1, IsROIWindowEnabled(&s.sensor));
  const SAL_RoiWindow* windows = ztctx::RoiSensorWindows(s.camera.get());
  EXPECT_EQ(0u, windows[0].geometry[0]);
  EXPECT_EQ(640u, windows[3].geometry[1]);
  EXPECT_EQ(0, SelectROIWindow(&s.sensor, 0));
  EXPECT_EQ(0, IsROIWindowEnabled(&s.sensor));
}

TEST(SalSensorObject, DataRateAndSettingsRecordGetters) {
  ScratchCamera s;
  *ztctx::BandwidthMbps(s.camera.get()) = 400;
  EXPECT_EQ(50000000u, GetDataRate(&s.sensor));
  *ztctx::BandwidthMbps(s.camera.get()) = 40000;  // wraps; the low bits are cleared
  EXPECT_EQ((40000u * 125000u) & ~7u, GetDataRate(&s.sensor));
  SAL_SettingsRecord* record = ztctx::CurrentSettingsRecord(s.camera.get());
  record->gain_db = 20.0;
  record->Htotal = 2048;
  record->width = 1024;
  EXPECT_FLOAT_EQ(10.0f, GetGainLinear(&s.sensor));
  EXPECT_EQ(2048u, GetMaxWidth(&s.sensor));
  StoreWidth(&s.sensor, 800);
  EXPECT_EQ(800u, GetWidth(&s.sensor));
  *ztctx::HdrKneeCount(s.camera.get()) = 2;
  uint32_t* kept = ztctx::HdrKneeValues(s.camera.get());
  kept[0] = 60;  // t1
  kept[1] = 30;  // t2
  kept[2] = 80;  // kneepoint 1
  kept[3] = 40;  // kneepoint 2
  uint32_t hdr[5] = {};
  GetHDRSettings(&s.sensor, hdr);
  // Slope by slope: slopes, t1, kneepoint 1, t2, kneepoint 2.
  const uint32_t expected[5] = {3, 60, 80, 30, 40};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], hdr[i]) << i;
}

// ---- the context call and the stream requests ---------------------------------

// Words A and B to FPGA registers 8 and 9 by the record's format; the ring
// index advances modulo 256 whatever the format.
TEST_F(KitSal, ContextCallWritesTheFormatWords) {
  struct Case {
    uint32_t flags;
    uint32_t depth;
    uint8_t packing;
    uint16_t a;
    uint16_t b;
  };
  constexpr uint16_t id = 0x2A00;
  const Case cases[] = {
      {0, 8, 0, id | 8, 1},          {0, 10, 0, id | 10, 2},  {0, 10, 1, id | 0x1A, 34},
      {0, 12, 0, id | 12, 3},        {0, 14, 0, id | 12, 3},  {0, 16, 0, 0, 0},
      {0x8, 16, 0, id | 8, 17},
  };
  _CAMERA* camera = handle_->camera;
  int32_t* ring = ztctx::SettingsRingIndex(camera);
  *ring = 250;
  int32_t expected_ring = 250;
  for (const Case& c : cases) {
    SAL_SettingsRecord record{};
    record.context_id = 0x2A;
    record.mode_flags = c.flags;
    record.output_bit_depth = c.depth;
    record.packing10 = c.packing;
    EXPECT_EQ(0, SAL_w5API_ContextCall(handle_, camera, &record));
    expected_ring = (expected_ring + 1) % 256;
    EXPECT_EQ(c.a, kit_->FpgaValues(8).back()) << c.depth;
    EXPECT_EQ(c.b, kit_->FpgaValues(9).back()) << c.depth;
    EXPECT_EQ(expected_ring, *ring) << c.depth;
  }
  // Depth 16 from 255: zeros written, the ring wraps to 0.
  *ring = 255;
  SAL_SettingsRecord record{};
  record.context_id = 0x2A;
  record.output_bit_depth = 16;
  EXPECT_EQ(0, SAL_w5API_ContextCall(handle_, camera, &record));
  EXPECT_EQ(0, kit_->FpgaValues(8).back());
  EXPECT_EQ(0, kit_->FpgaValues(9).back());
  EXPECT_EQ(0, *ring);
  // A failing write does not stop the ring, and is answered.
  kit_->FailFpgaWriteAt(8, 1);
  EXPECT_NE(0, SAL_w5API_ContextCall(handle_, camera, &record));
  EXPECT_EQ(1, *ring);
}

TEST_F(KitSal, StreamRequestsAreVendorRequestsD0AndD1) {
  const size_t before = kit_->commands().size();
  EXPECT_EQ(0, RequestStreamStart(Sensor(6)));
  EXPECT_EQ(0, RequestStreamStop(Sensor(6)));
  const auto sent = kit_->commands();
  ASSERT_EQ(before + 2, sent.size());
  EXPECT_EQ(0xD0, sent[before].request);
  EXPECT_EQ(0xD1, sent[before + 1].request);
  EXPECT_TRUE(sent[before].data.empty());
  kit_->Script({Camera::Failed()});
  EXPECT_EQ(3, RequestStreamStart(Sensor(6)));
}

}  // namespace
