// Timing-generator access: the eight operations that form TG addresses, as
// the kit USB 3.0 camera's TG sees them through the USB 3.0 transport (the
// register spaces, which that transport does not carry, through the kit's
// direct TG port); the register adapter's TG setters over them; the camera's
// TG access table and the sensor object's busy test that reads through it;
// the empty hook.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_ZE_ICX_Handlers.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "legacy/tgAccess.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "tests/support/legacy_camera_harness.h"

namespace tg_access_test {

using fakehw::LegacyTgModel;
using fakehw::TgPair;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;

constexpr uint32_t kModel = 0x5A453031;

// The kit USB 3.0 camera opened through the legacy core; the operations
// reach its TG through the USB 3.0 transport of the handle.
class TgAccessKit : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    kit_ = harness_.kit_camera();
    tg_ = &kit_->tg_model();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }

  // The byte at (field, word) of the TG's byte space, -1 when unwritten.
  int Byte(uint32_t field, uint32_t word) const {
    uint8_t value = 0;
    return tg_->Byte(field, word, &value) ? value : -1;
  }

  LegacyCameraHarness harness_{LegacyHarnessCamera::kKitUsb3, kModel};
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  fakehw::LegacyUsb3Camera* kit_ = nullptr;
  LegacyTgModel* tg_ = nullptr;
};

// ---------------------------------------------------------------------------
// The control byte: built in a word, one byte sent to 0x830000.

TEST_F(TgAccessKit, ControlOperationsSendTheBuiltByte) {
  struct Case {
    const char* name;
    bool field;
    uint32_t index;
    uint32_t value;
    uint8_t sent;
  } cases[] = {
      {"bit 3 set", false, 3, 1, 0x83},
      {"only bit 0 of the bit counts", false, 3, 2, 0x03},
      {"field 3 keeps four bits of 0x15", true, 3, 0x15, 0x75},
      {"field 0 := 10", true, 0, 10, 0x1A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = tg_->control_log().size();
    const int32_t result = c.field ? tg_WriteCtrlField(handle_, c.index, c.value)
                                   : tg_WriteCtrlBit(handle_, c.index, c.value);
    EXPECT_EQ(0, result);
    const std::vector<uint8_t> log = tg_->control_log();
    ASSERT_EQ(before + 1, log.size());
    EXPECT_EQ(c.sent, log.back());
  }
  // The model applied them: bit 3 ended cleared, field 3 holds 5.
  EXPECT_FALSE(tg_->ControlBit(3));
  EXPECT_EQ(5u, tg_->ControlField(3));
}

// ---------------------------------------------------------------------------
// The banks: the bank shifted by 16 and the address ORed in, unmasked.

TEST_F(TgAccessKit, ByteBankWritesOrTheBankAndAddress) {
  struct Case {
    const char* name;
    uint32_t bank;
    uint32_t address;
    uint32_t field;  // where the bytes land
    uint32_t word;
    uint8_t value;
  } cases[] = {
      {"bank 6, 0x80: 0x860080, program slot 1", 6, 0x80, 6, 0x80, 0x5A},
      {"bank 1, 0x10000: 0x810000, as bank 1 address 0", 1, 0x10000, 1, 0, 0xC3},
      {"bank 2, 0x111", 2, 0x111, 2, 0x111, 0x3C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t data[2] = {c.value, static_cast<uint8_t>(c.value ^ 0xFF)};
    EXPECT_EQ(0, tg_WriteRegBytes(handle_, c.bank, c.address, 2, data));
    EXPECT_EQ(c.value, Byte(c.field, c.word));
    EXPECT_EQ(c.value ^ 0xFF, Byte(c.field, c.word + 1));
  }
  EXPECT_EQ(0x5A, tg_->ProgramSlot(1).at(0));
  // Adding the wide address would have reached 0x820000.
  EXPECT_EQ(-1, Byte(2, 0));
}

TEST_F(TgAccessKit, PairBankWriteOf128BytesLandsAt0xC80400) {
  std::vector<uint8_t> groups(128);
  for (uint32_t g = 0; g < 32; ++g) {
    groups[4 * g] = static_cast<uint8_t>(g);
    groups[4 * g + 1] = static_cast<uint8_t>(0x80 | g);
  }
  ASSERT_EQ(0, tg_WriteRegPairs(handle_, 8, 1024, 128, groups.data()));
  for (uint32_t g = 0; g < 32; ++g) {
    TgPair pair;
    ASSERT_TRUE(tg_->Pair(8, 1024 + 2 * g, &pair)) << g;
    EXPECT_EQ(g, pair.b0);
    EXPECT_EQ(0x80 | g, pair.b1);
  }
  TgPair pair;
  EXPECT_FALSE(tg_->Pair(8, 1024 - 2, &pair));
  EXPECT_FALSE(tg_->Pair(8, 1024 + 64, &pair));
}

// ---------------------------------------------------------------------------
// The register spaces (0xFF0000 | a, 0xFF8000 | a), through the kit's direct
// TG port: the USB 3.0 transport's TG write does not carry them and its TG
// read only the status byte.

TEST_F(TgAccessKit, RegisterSpacesThroughTheDirectPort) {
  fakehw::LegacyDirectTgPort& port = harness_.UseDirectPort();
  port.Install(handle_);
  std::vector<uint8_t> set1(22), set2(22);
  for (uint32_t i = 0; i < 22; ++i) {
    set1[i] = static_cast<uint8_t>(i + 1);
    set2[i] = static_cast<uint8_t>(0xA0 + i);
  }
  EXPECT_EQ(0, tg_WriteRegister(handle_, 0x3E, 22, set1.data()));
  // 0xFF8000 | 0x803E is 0xFF803E; adding would leave the TG's map.
  EXPECT_EQ(0, tg_WriteRegisterHigh(handle_, 0x803E, 22, set2.data()));
  const std::vector<uint16_t> words1 = tg_->CoolerSet(1);
  const std::vector<uint16_t> words2 = tg_->CoolerSet(2);
  ASSERT_EQ(11u, words1.size());
  ASSERT_EQ(11u, words2.size());
  EXPECT_EQ(0x0201, words1[0]);
  EXPECT_EQ(0xA1A0, words2[0]);
  EXPECT_EQ(0xB5B4, words2[10]);

  tg_->ForceStatusByte(0x47);
  uint8_t block[20] = {};
  EXPECT_EQ(0, tg_ReadRegister(handle_, 0x24, 20, block));
  EXPECT_EQ(0x47, block[0]);

  const std::vector<fakehw::LegacyDirectTgPort::TgAccess> accesses = port.tg_accesses();
  ASSERT_EQ(3u, accesses.size());
  EXPECT_EQ(0xFF003Eu, accesses[0].address);
  EXPECT_EQ(0xFF803Eu, accesses[1].address);
  EXPECT_FALSE(accesses[2].write);
  EXPECT_EQ(0xFF0024u, accesses[2].address);
  EXPECT_EQ(20u, accesses[2].length);

  // A failing transport's answer comes back as it is.
  port.FailTgReads(true);
  EXPECT_EQ(int32_t{fakehw::LegacyDirectTgPort::kFailed},
            tg_ReadRegister(handle_, 0x24, 20, block));
  port.FailTgReads(false);
  port.FailTgWriteAt(1);
  EXPECT_EQ(int32_t{fakehw::LegacyDirectTgPort::kFailed},
            tg_WriteRegister(handle_, 0x3E, 22, set2.data()));
  EXPECT_EQ(words1, tg_->CoolerSet(1));
}

// ---------------------------------------------------------------------------
// The register adapter's TG setters: the operations' places; any failure 3.

TEST_F(TgAccessKit, AdapterSettersLandThroughTheOperations) {
  SAL_w5API_Sensor* sensor = &handle_->sensor;
  const uint8_t byte = 0x6B;
  // Bank writers take (bank, address, data, length).
  EXPECT_EQ(0, SAL_WriteTGRegBytes(sensor, 1, 0x10000, &byte, 1));
  EXPECT_EQ(0x6B, Byte(1, 0));
  EXPECT_EQ(-1, Byte(2, 0));
  const uint8_t groups[8] = {0x11, 0x22, 0, 0, 0x33, 0x44, 0, 0};
  EXPECT_EQ(0, SAL_WriteTGRegPairs(sensor, 8, 1024, groups, 8));
  TgPair pair;
  ASSERT_TRUE(tg_->Pair(8, 1026, &pair));
  EXPECT_EQ(0x33, pair.b0);
  EXPECT_EQ(0x44, pair.b1);

  EXPECT_EQ(0, SAL_SetTGCtrlBit(sensor, 3, 2));
  EXPECT_EQ(0x03, tg_->control_log().back());
  EXPECT_EQ(0, SAL_SetTGCtrlField(sensor, 3, 0x15));
  EXPECT_EQ(0x75, tg_->control_log().back());

  // The AFE word still lands at 0xFD001C: its first four bytes in register
  // 0x1C, the last in 0x1D, as the USB frames carry it.
  const uint8_t word[5] = {0x0D, 0x10, 0x20, 0x30, 0x40};
  EXPECT_EQ(0, SAL_SetAFE(sensor, word));
  const std::vector<LegacyTgModel::AfeWord> afe = tg_->afe_words();
  ASSERT_FALSE(afe.empty());
  EXPECT_EQ(0x1Cu, afe.back().reg);
  EXPECT_EQ(std::vector<uint8_t>(word, word + 5), afe.back().bytes);
}

TEST_F(TgAccessKit, AdapterTurnsAFailedTransferInto3) {
  SAL_w5API_Sensor* sensor = &handle_->sensor;
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    int32_t (*call)(SAL_w5API_Sensor*, const uint8_t*);
  } cases[] = {
      {"AFE", [](SAL_w5API_Sensor* s, const uint8_t* d) { return SAL_SetAFE(s, d); }},
      {"control bit", [](SAL_w5API_Sensor* s, const uint8_t*) { return SAL_SetTGCtrlBit(s, 3, 1); }},
      {"control field",
       [](SAL_w5API_Sensor* s, const uint8_t*) { return SAL_SetTGCtrlField(s, 1, 2); }},
      {"bytes",
       [](SAL_w5API_Sensor* s, const uint8_t* d) { return SAL_WriteTGRegBytes(s, 6, 0, d, 2); }},
      {"pairs",
       [](SAL_w5API_Sensor* s, const uint8_t* d) { return SAL_WriteTGRegPairs(s, 4, 0, d, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t controls = tg_->control_log().size();
    kit_->FailTgWriteAt(1);
    EXPECT_EQ(3, c.call(sensor, data));
    EXPECT_EQ(controls, tg_->control_log().size());
    kit_->FailTgWriteAt(0);
  }
  EXPECT_EQ(-1, Byte(6, 0));
  // The operation itself answers the transport's code.
  kit_->FailTgWriteAt(1);
  EXPECT_NE(0, tg_WriteCtrlBit(handle_, 3, 1));
  kit_->FailTgWriteAt(0);
}

// ---------------------------------------------------------------------------
// The camera's TG access table and the busy test reading through slot 3.

TEST_F(TgAccessKit, OpenStoresTheEightOperationsInSlotOrder) {
  TGFtbl* table = tgFtblOf(camera_);
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(camera_) + ztctx::tg_ftbl_offset,
            reinterpret_cast<uint8_t*>(table));
  const void* expected[8] = {
      reinterpret_cast<const void*>(&tg_WriteAFE),
      reinterpret_cast<const void*>(&tg_WriteCtrlBit),
      reinterpret_cast<const void*>(&tg_WriteCtrlField),
      reinterpret_cast<const void*>(&tg_ReadRegister),
      reinterpret_cast<const void*>(&tg_WriteRegister),
      reinterpret_cast<const void*>(&tg_WriteRegisterHigh),
      reinterpret_cast<const void*>(&tg_WriteRegBytes),
      reinterpret_cast<const void*>(&tg_WriteRegPairs),
  };
  void* slots[8] = {};
  std::memcpy(slots, table, sizeof slots);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], slots[i]) << "slot " << i;
  EXPECT_EQ(nullptr, tgFtblOf(nullptr));
  EXPECT_EQ(1u, *ztctx::opened_by_enumeration(camera_));
}

TEST_F(TgAccessKit, BusyTestReadsTheStatusThroughSlotThree) {
  SAL_w5API_Sensor* sensor = &handle_->sensor;
  struct Case {
    uint8_t status;
    int32_t ready;
  } cases[] = {{0x2F, 0}, {0x2E, 1}, {0x0F, 0}, {0x50, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    tg_->ForceStatusByte(c.status);
    EXPECT_EQ(c.ready, SAL_ZE_ICX_TGReady(sensor));
    ASSERT_NE(nullptr, SAL_ZE_ICX_GetCameraRecord(sensor));
    EXPECT_EQ(c.status, SAL_ZE_ICX_GetCameraRecord(sensor)->tg_status[0]);
  }
  // The ze register read is slot 3 as well.
  uint8_t status = 0;
  EXPECT_EQ(0u, ze_ReadTGRegister(handle_, kTgStatusRegister, 1, &status));
  EXPECT_EQ(0x50, status);

  // Without slot 3 the status cannot be read: busy, although the TG is not.
  TGFtbl* table = tgFtblOf(camera_);
  const TgReadRegisterFn read = table->ReadRegister;
  table->ReadRegister = nullptr;
  EXPECT_EQ(0, SAL_ZE_ICX_TGReady(sensor));
  EXPECT_NE(0u, ze_ReadTGRegister(handle_, kTgStatusRegister, 1, &status));
  table->ReadRegister = read;

  // A failed status read is busy.
  fakehw::LegacyDirectTgPort& port = harness_.UseDirectPort();
  port.Install(handle_);
  tg_->ForceStatusByte(0x01);
  EXPECT_EQ(1, SAL_ZE_ICX_TGReady(sensor));
  port.FailTgReads(true);
  EXPECT_EQ(0, SAL_ZE_ICX_TGReady(sensor));
  port.FailTgReads(false);
}

// ---------------------------------------------------------------------------
// The empty hook.

TEST_F(TgAccessKit, NullHookAnswersZeroAndChangesNothing) {
  std::vector<uint8_t> before(sizeof(_CAMERA));
  std::memcpy(before.data(), camera_, before.size());
  const size_t controls = tg_->control_log().size();
  const size_t commands = kit_->commands().size();
  EXPECT_EQ(0, tg_NullHook(handle_, camera_));
  EXPECT_EQ(0, std::memcmp(before.data(), camera_, before.size()));
  EXPECT_EQ(controls, tg_->control_log().size());
  EXPECT_EQ(commands, kit_->commands().size());
  EXPECT_EQ(0, tg_NullHook(nullptr, nullptr));
}

}  // namespace tg_access_test
