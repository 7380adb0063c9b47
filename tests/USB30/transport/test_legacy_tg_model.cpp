// The kit's model of a legacy camera's timing generator and cooler: reached
// through the real USB 3.0 transport (the sequence player, the status byte,
// the control state, the byte space and AFE words, the microcontroller's and
// the I2C sensor's temperatures), through the direct TG and quadlet port
// (the full status views with the thermal model's temperatures, the cooler
// controls, the whole map, quadlets and failures), and the frame source's
// packet formatter.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/transport/Usb30Identity.h"
#include "USB30/transport/Usb30Mcu.h"
#include "tests/USB30/transport/legacy_stream_fixture.h"
#include "tests/USB30/transport/usb30_camera_fixture.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace legacy_tg_model_test {

namespace {

using usb30test::Camera;
using usb30test::Usb30Camera;
using fakehw::LegacyDirectTgPort;
using fakehw::LegacyTgModel;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStatus = 0xFF0024;
constexpr uint32_t kControl = 0x830000;
constexpr uint32_t kSequences = 0xC80000;

// One sequence step of four 32-bit words (little-endian); `last` sets bit 17
// of the fourth word, `bit16` bit 16 of it.
Bytes Step(uint32_t pointer, bool last, bool bit16 = false) {
  Bytes step(16, 0);
  for (uint32_t k = 0; k < 4; ++k) {
    step[4 * k] = static_cast<uint8_t>(pointer + 16 * k);
    step[4 * k + 1] = static_cast<uint8_t>(0xA0 + k);
  }
  if (bit16) step[14] |= 1;
  if (last) step[14] |= 2;
  return step;
}

DWORD TgWrite(ZTDEVICEHANDLE* h, uint32_t address, const Bytes& data) {
  return h->transport.WriteTGMemory(h, -1, address, static_cast<DWORD>(data.size()), data.data());
}

DWORD WriteStep(ZTDEVICEHANDLE* h, uint32_t pointer, bool last, bool bit16 = false) {
  return TgWrite(h, kSequences + pointer * 8, Step(pointer, last, bit16));
}

DWORD Control(ZTDEVICEHANDLE* h, uint8_t byte) { return TgWrite(h, kControl, {byte}); }

Bytes TgRead(ZTDEVICEHANDLE* h, uint32_t address, uint32_t length, DWORD* result = nullptr) {
  Bytes out(length, 0xEE);
  const DWORD r = h->transport.ReadTGMemory(h, -1, address, length, out.data());
  if (result != nullptr) *result = r;
  return out;
}

uint8_t StatusByte(ZTDEVICEHANDLE* h) {
  DWORD r = 1;
  const Bytes out = TgRead(h, kStatus, 12, &r);
  EXPECT_EQ(0u, r);
  return out[0];
}

int16_t Le16(const Bytes& b, size_t at) { return static_cast<int16_t>(b[at] | b[at + 1] << 8); }

// ---- through the USB 3.0 transport ----

class TgOverUsb30 : public Usb30Camera {
 protected:
  LegacyTgModel& model() { return camera_->tg_model(); }
};

TEST_F(TgOverUsb30, SequencesEndedByBit17RaiseTheWaitingCountInTheStatusByte) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  model().SetReadyBits(0x50);
  EXPECT_EQ(0x50, StatusByte(h));
  // A step whose fourth word carries bit 16 only does not end its sequence.
  ASSERT_EQ(0u, WriteStep(h, 0, false, true));
  EXPECT_EQ(0x50, StatusByte(h));
  ASSERT_EQ(0u, WriteStep(h, 1, true));
  EXPECT_EQ(0x51, StatusByte(h));
  ASSERT_EQ(0u, WriteStep(h, 2, true));
  EXPECT_EQ(0x52, StatusByte(h));
  const auto received = model().sequences_received();
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ(0u, received[0].first_step);
  EXPECT_EQ(2u, received[0].steps);
  EXPECT_EQ(2u, received[1].first_step);
  EXPECT_EQ(1u, received[1].steps);
  // The steps are in the pair space as written (group 3 of step 1).
  Camera::TgPair pair;
  ASSERT_TRUE(camera_->TgPairAt(8, 1 * 8 + 6, &pair));
  EXPECT_EQ(1 + 48, pair.b0);
  EXPECT_EQ(0xA3, pair.b1);
  EXPECT_EQ(2, pair.flags);
  // The count shows at most 15.
  for (uint32_t p = 3; p < 20; ++p) ASSERT_EQ(0u, WriteStep(h, p, true));
  EXPECT_EQ(19u, model().waiting());
  EXPECT_EQ(0x5F, StatusByte(h));
  EXPECT_TRUE(camera_->violations().empty());
}

TEST_F(TgOverUsb30, WaitingSequencesDrainAtTheScriptedRateOfTheVirtualClock) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  model().SetSequencePeriod(100);
  for (uint32_t p = 0; p < 3; ++p) ASSERT_EQ(0u, WriteStep(h, p, true));
  EXPECT_EQ(3, StatusByte(h));
  clock_.Advance(99);
  EXPECT_EQ(3, StatusByte(h));
  clock_.Advance(1);
  EXPECT_EQ(2, StatusByte(h));
  clock_.Advance(100);
  EXPECT_EQ(1, StatusByte(h));
  clock_.Advance(250);
  EXPECT_EQ(0, StatusByte(h));
  EXPECT_EQ(3u, model().sequences_played());
  // A sequence that comes to an idle player plays its whole period.
  ASSERT_EQ(0u, WriteStep(h, 3, true));
  clock_.Advance(99);
  EXPECT_EQ(1, StatusByte(h));
  clock_.Advance(1);
  EXPECT_EQ(0, StatusByte(h));
  // With no period nothing plays.
  model().SetSequencePeriod(0);
  ASSERT_EQ(0u, WriteStep(h, 4, true));
  clock_.Advance(10000);
  EXPECT_EQ(1, StatusByte(h));
  EXPECT_EQ(4u, model().sequences_played());
}

TEST_F(TgOverUsb30, ControlWritesChangeTheModelStateAndAreLogged) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  // Bit writes ((bit << 7) | index) and field writes (index * 32 + 16 | value).
  const Bytes bytes = {0x83, 0x88, 0x85, 0x75, 0x12, 0x08, 0x05, 0x1A};
  for (uint8_t b : bytes) ASSERT_EQ(0u, Control(h, b));
  EXPECT_EQ(bytes, model().control_log());
  EXPECT_TRUE(model().ControlBit(3));
  EXPECT_FALSE(model().ControlBit(8));
  EXPECT_FALSE(model().ControlBit(5));
  EXPECT_EQ(5u, model().ControlField(3));
  EXPECT_EQ(10u, model().ControlField(0));
  EXPECT_EQ(0u, model().ControlField(1));
}

TEST_F(TgOverUsb30, ResetAndProgramLoadBitsGovernTheSequenceQueue) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, WriteStep(h, 0, true));
  ASSERT_EQ(0u, WriteStep(h, 1, false));  // a sequence half written
  EXPECT_EQ(1, StatusByte(h));
  // Setting bit 3 drops the queue and the half-written sequence; sequences
  // written while it is set still queue.
  ASSERT_EQ(0u, Control(h, 0x83));
  EXPECT_EQ(0, StatusByte(h));
  ASSERT_EQ(0u, WriteStep(h, 0, true));
  EXPECT_EQ(1, StatusByte(h));
  EXPECT_EQ(1u, model().sequences_received().back().steps);
  ASSERT_EQ(0u, Control(h, 0x03));
  // Under bit 7 the field takes program words: nothing queues.
  ASSERT_EQ(0u, Control(h, 0x87));
  ASSERT_EQ(0u, WriteStep(h, 128, true));
  EXPECT_EQ(1, StatusByte(h));
  ASSERT_EQ(0u, Control(h, 0x07));
  ASSERT_EQ(0u, WriteStep(h, 1, true));
  EXPECT_EQ(2, StatusByte(h));
}

TEST_F(TgOverUsb30, SetTgStatusForcesTheStatusByteUntilReleased) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, WriteStep(h, 0, true));
  camera_->SetTgStatus(0x2F);
  EXPECT_EQ(0x2F, StatusByte(h));
  ASSERT_EQ(0u, WriteStep(h, 1, true));
  EXPECT_EQ(0x2F, StatusByte(h));
  model().ReleaseStatusByte();
  EXPECT_EQ(2, StatusByte(h));
}

TEST_F(TgOverUsb30, ProgramSlotsAndAfeWordsReachTheModel) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  Bytes slot(128);
  for (size_t i = 0; i < slot.size(); ++i) slot[i] = static_cast<uint8_t>(3 * i + 1);
  ASSERT_EQ(0u, TgWrite(h, LegacyTgModel::kProgramSlots + 3 * 128, slot));
  EXPECT_EQ(slot, model().ProgramSlot(3));
  EXPECT_EQ(Bytes(128, 0), model().ProgramSlot(2));
  const Bytes word = {0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(0u, TgWrite(h, LegacyTgModel::kAfeAddress, word));
  const auto words = model().afe_words();
  ASSERT_EQ(1u, words.size());
  EXPECT_EQ(0x1Cu, words[0].reg);
  EXPECT_EQ(word, words[0].bytes);
  uint8_t value = 0;
  ASSERT_TRUE(camera_->Afe(0x1D, &value));
  EXPECT_EQ(0x55, value);
}

// The ze family's conversion of a microcontroller result into degrees.
double ZeTemperature(int16_t r) {
  const double a = 0.256 * r / 32768.0;
  const double q = (1 + a) * 2420000.0 / ((1 - a) * 2200.0) / 1000.0;
  return (std::sqrt(1.527480889e-5 + 2.31e-6 * (1 - q)) - 0.0039083) / -1.155e-6;
}

TEST_F(TgOverUsb30, TheMicrocontrollerAndTheI2cSensorReadTheThermalModel) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  struct Row {
    double chip, housing;
  };
  const Row rows[] = {{-10.0, 30.0}, {25.0, 25.0}, {-42.5, 0.3}, {5.0, -5.5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.chip << " / " << row.housing);
    model().SetChip(row.chip);
    model().SetHousing(row.housing);
    for (uint16_t sensor : {Camera::kMcuChipSensor, Camera::kMcuHousingSensor}) {
      uint8_t packet[kFx3McuShortPacket] = {};
      packet[10] = static_cast<uint8_t>(sensor);
      packet[11] = static_cast<uint8_t>(sensor >> 8);
      std::vector<uint8_t> answer(kFx3McuAnswerSize, 0);
      ASSERT_EQ(0u, SAL_FX3_MCU_SendCommand(h, Camera::kMcuConvert, answer.data(),
                                            kFx3McuAnswerSize, packet, sizeof packet));
      const double expected = sensor == Camera::kMcuChipSensor ? row.chip : row.housing;
      EXPECT_NEAR(expected, ZeTemperature(Le16(answer, 8)), 0.01) << sensor;
    }
    uint8_t raw[2] = {0xEE, 0xEE};
    ASSERT_EQ(0u, ReadI2C(h, Camera::kI2cTemperatureDevice, 0, 1, raw, 2));
    // 12-bit two's complement in bits 4-15, 0.0625 degree per count.
    const auto word = static_cast<int16_t>(raw[0] << 8 | raw[1]);
    EXPECT_EQ(0, word & 0xF);
    EXPECT_NEAR(row.housing, (word >> 4) * 0.0625, 0.0625 / 2);
  }
}

// The direct port on a second handle reaches the same model as the camera's
// USB 3.0 frames.
TEST_F(TgOverUsb30, TheDirectPortAndTheUsbFramesReachOneModel) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  auto direct = std::make_unique<ZTDEVICEHANDLE>();
  LegacyDirectTgPort port(camera_->shared_tg_model());
  port.Install(direct.get());
  ASSERT_EQ(0u, WriteStep(direct.get(), 0, true));
  EXPECT_EQ(1, StatusByte(h));
  ASSERT_EQ(0u, Control(h, 0x83));
  EXPECT_EQ(0, TgRead(direct.get(), kStatus, 20)[0]);
  EXPECT_TRUE(port.model().ControlBit(3));
}

// ---- through the direct port ----

class DirectPort : public ::testing::Test {
 protected:
  DirectPort() : port_(model_) { port_.Install(handle_.get()); }
  ZTDEVICEHANDLE* h() { return handle_.get(); }
  LegacyTgModel& model() { return *model_; }

  fakehw::VirtualClock clock_;
  std::shared_ptr<LegacyTgModel> model_ = std::make_shared<LegacyTgModel>();
  std::unique_ptr<ZTDEVICEHANDLE> handle_ = std::make_unique<ZTDEVICEHANDLE>();
  LegacyDirectTgPort port_;
};

TEST_F(DirectPort, StatusReadsGiveTheFull12And20ByteViews) {
  model().SetReadyBits(0x50);
  ASSERT_EQ(0u, WriteStep(h(), 0, true));
  model().SetChip(-12.5);
  model().SetHousing(31.25);
  model().SetCoolerSensor(4, 1234);
  model().SetCoolerSensor(18, -77);
  // 12 bytes: the chip code (-60 to 67.5 degrees over 0-255) in byte 3, the
  // housing in 1/256 degree in bytes 6-7.
  EXPECT_EQ((Bytes{0x51, 0, 0, 95, 0, 0, 0x40, 0x1F, 0, 0, 0, 0}), TgRead(h(), kStatus, 12));
  // 20 bytes: hundredths of a degree, the chip in bytes 2-3 and the housing
  // in 6-7, further sensors where set.
  EXPECT_EQ((Bytes{0x51, 0, 0x1E, 0xFB, 0xD2, 0x04, 0x35, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0xB3, 0xFF}),
            TgRead(h(), kStatus, 20));
}

// What the last complete sequence plays, wherever it lies: the same steps
// at another pointer, reading out through another slot that holds the same
// AFE block (but for the frame tag, byte 121), show alike; a step word, a
// byte of the named block or a missing step shows; a sequence not yet ended
// leaves the last one standing.
TEST_F(DirectPort, TheLastSequenceShowsWhatItPlaysNotWhereItLies) {
  const auto last = [this] {
    fakehw::DeviceState s;
    model().AddState(&s);
    return s.count("ltg:sequences:last") != 0 ? s.at("ltg:sequences:last") : 0;
  };
  EXPECT_EQ(0u, last()) << "nothing received yet";
  // A block in a program slot, with its frame tag.
  const auto block = [](uint8_t fill, uint8_t tag) {
    Bytes b(LegacyTgModel::kProgramSlotSize, fill);
    b[121] = tag;
    return b;
  };
  // Three steps from `pointer`, the second a read-out of `slot`.
  const auto sequence = [this](uint32_t pointer, uint32_t slot, uint8_t word0) {
    for (uint32_t k = 0; k < 3; ++k) {
      Bytes step(16, 0);
      step[0] = static_cast<uint8_t>(word0 + k);
      step[8] = static_cast<uint8_t>(k + 1);  // the next step
      if (k == 1) {
        step[12] = static_cast<uint8_t>(slot);
        step[13] = 0x80;
      }
      if (k == 2) step[14] = 2;
      ASSERT_EQ(0u, TgWrite(h(), kSequences + (pointer + k) % 256 * 8, step));
    }
  };
  ASSERT_EQ(0u, TgWrite(h(), LegacyTgModel::kProgramSlots + 2 * 128, block(0x11, 7)));
  sequence(0, 2, 0x40);
  const uint64_t first = last();
  ASSERT_NE(0u, first);

  ASSERT_EQ(0u, TgWrite(h(), LegacyTgModel::kProgramSlots + 5 * 128, block(0x11, 8)));
  sequence(254, 5, 0x40);  // wraps round the end of the memory
  EXPECT_EQ(first, last());

  ASSERT_EQ(0u, TgWrite(h(), LegacyTgModel::kProgramSlots + 6 * 128, block(0x12, 9)));
  sequence(10, 6, 0x40);
  EXPECT_NE(first, last()) << "another AFE block";
  sequence(20, 2, 0x41);
  EXPECT_NE(first, last()) << "another step word";

  // Two steps of the three (the middle write lost): another sequence.
  sequence(30, 2, 0x40);
  ASSERT_EQ(first, last());
  Bytes end(16, 0);
  end[0] = 0x42;
  end[8] = 3;
  end[14] = 2;
  Bytes start(16, 0);
  start[0] = 0x40;
  start[8] = 1;
  ASSERT_EQ(0u, TgWrite(h(), kSequences + 40 * 8, start));
  ASSERT_EQ(0u, TgWrite(h(), kSequences + 41 * 8, end));
  EXPECT_NE(first, last());

  // A sequence being written changes nothing yet.
  sequence(50, 2, 0x40);
  ASSERT_EQ(first, last());
  ASSERT_EQ(0u, TgWrite(h(), kSequences + 60 * 8, start));
  EXPECT_EQ(first, last());
}

TEST_F(DirectPort, ThePeltierDriveMovesChipAndHousingAndControlBit0StopsIt) {
  // Full drive with the cooler on (bit 0 clear): one chip time constant
  // later the chip has gone 63% of the way to 40 degrees below ambient.
  ASSERT_EQ(0u, TgWrite(h(), LegacyTgModel::kPeltierDriveAddress, {255}));
  ASSERT_EQ(0u, Control(h(), 0x00));
  clock_.Advance(4000);
  const double chip = 25.0 - 40.0 * (1 - std::exp(-1.0));
  const double housing = 25.0 + 5.0 * (1 - std::exp(-0.5));
  Bytes view = TgRead(h(), kStatus, 20);
  EXPECT_NEAR(chip * 100, Le16(view, 2), 2);
  EXPECT_NEAR(housing * 100, Le16(view, 6), 2);
  view = TgRead(h(), kStatus, 12);
  EXPECT_EQ(std::lround((chip + 60) * 2), view[3]);
  EXPECT_NEAR(housing * 256, Le16(view, 6), 3);
  // Half drive settles halfway.
  ASSERT_EQ(0u, TgWrite(h(), LegacyTgModel::kPeltierDriveAddress, {128}));
  clock_.Advance(60000);
  EXPECT_NEAR(25.0 - 40.0 * 128 / 255, model().chip_c(), 0.05);
  // Bit 0 set turns the cooler off: back to ambient.
  ASSERT_EQ(0u, Control(h(), 0x80));
  clock_.Advance(60000);
  EXPECT_NEAR(2500, Le16(TgRead(h(), kStatus, 20), 2), 5);
  EXPECT_NEAR(2500, Le16(TgRead(h(), kStatus, 20), 6), 5);
  EXPECT_FALSE(model().cooler_on());
}

TEST_F(DirectPort, TheCamerasRegulationHoldsTheChipAtTheTargetWithinReach) {
  struct Row {
    int16_t target;  // x 100
    double settles_at;
  };
  const Row rows[] = {{-1000, -10.0}, {1500, 15.0}, {-3000, -15.0}};  // -30 is out of reach
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Bytes set1(22), set2(22);
    for (size_t i = 0; i < 22; ++i) {
      set1[i] = static_cast<uint8_t>(i);
      set2[i] = static_cast<uint8_t>(100 + i);
    }
    set1[0] = static_cast<uint8_t>(row.target);
    set1[1] = static_cast<uint8_t>(static_cast<uint16_t>(row.target) >> 8);
    ASSERT_EQ(0u, TgWrite(h(), LegacyTgModel::kCoolerSet1Address, set1));
    ASSERT_EQ(0u, TgWrite(h(), LegacyTgModel::kCoolerSet2Address, set2));
    ASSERT_EQ(0u, Control(h(), 0x00));
    EXPECT_EQ(static_cast<uint16_t>(row.target), model().CoolerSet(1)[0]);
    EXPECT_EQ(0x6564u, model().CoolerSet(2)[0]);
    EXPECT_EQ(0x7978u, model().CoolerSet(2)[10]);
    clock_.Advance(60000);
    EXPECT_NEAR(row.settles_at * 100, Le16(TgRead(h(), kStatus, 20), 2), 5);
    ASSERT_EQ(0u, Control(h(), 0x80));
    clock_.Advance(60000);
    EXPECT_NEAR(25.0, model().chip_c(), 0.05);
  }
}

TEST_F(DirectPort, QuadletWritesAreLoggedInOrderAndReadBack) {
  ASSERT_EQ(0u, h()->transport.WriteQlet(h(), 0x48CC, 1));
  ASSERT_EQ(0u, h()->transport.WriteQlet(h(), 0x48FC, 0));
  ASSERT_EQ(0u, h()->transport.WriteQlet(h(), 0x48CC, 7));
  EXPECT_EQ((std::vector<LegacyDirectTgPort::QletWrite>{{0x48CC, 1}, {0x48FC, 0}, {0x48CC, 7}}),
            port_.qlet_writes());
  port_.SetQlet(ZT40_OFFSET_MODEL, 0x31304641);
  struct Row {
    uint32_t id, value;
  };
  for (const Row& row : {Row{0x48CC, 7}, Row{ZT40_OFFSET_MODEL, 0x31304641}, Row{0x4000, 0}}) {
    DWORD value = 0xDEAD;
    EXPECT_EQ(0u, h()->transport.ReadQlet(h(), row.id, &value));
    EXPECT_EQ(row.value, value) << row.id;
  }
}

TEST_F(DirectPort, TheWholeMapIsWrittenAndReadByAddress) {
  model().SetSpeedCode(40);
  model().SetCameraTime(0x12345678);
  const DWORD block[2] = {0x04030201, 0x08070605};
  ASSERT_EQ(0u, h()->transport.WriteTGBlock(h(), LegacyTgModel::kProgramSlots + 128, 8, block));
  ASSERT_EQ(0u, TgWrite(h(), LegacyTgModel::kChunkSelectAddress, {0xC8}));
  ASSERT_EQ(0u, TgWrite(h(), 0x8D0000, {9, 8, 7, 6}));
  ASSERT_EQ(0u, TgWrite(h(), 0xC80400, {0x34, 0x12, 1, 0, 0x78, 0x56, 2, 0}));
  struct Row {
    const char* name;
    uint32_t address, length;
    Bytes expected;
  };
  const Row rows[] = {
      {"speed code", LegacyTgModel::kSpeedCodeAddress, 4, {40, 0, 0, 0}},
      {"camera time", LegacyTgModel::kCameraTimeAddress, 4, {0x78, 0x56, 0x34, 0x12}},
      {"program slot 1", LegacyTgModel::kProgramSlots + 128, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"chunk select", LegacyTgModel::kChunkSelectAddress, 1, {0xC8}},
      {"byte bank 0xD", 0x8D0000, 4, {9, 8, 7, 6}},
      {"pair bank 8", 0xC80400, 8, {0x34, 0x12, 1, 0, 0x78, 0x56, 2, 0}},
      {"unwritten register", 0xFF0010, 2, {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DWORD r = 1;
    EXPECT_EQ(row.expected, TgRead(h(), row.address, row.length, &r));
    EXPECT_EQ(0u, r);
  }
  EXPECT_EQ(0xC8, model().chunk_select().value_or(0));
  const Bytes slot = model().ProgramSlot(1);
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(slot.begin(), slot.begin() + 8));
  // The program words at 0xC80400 are no sequence end: bit 17 sits in the
  // second word of a step there.
  EXPECT_EQ(0u, model().waiting());
  const auto accesses = port_.tg_accesses();
  ASSERT_FALSE(accesses.empty());
  EXPECT_TRUE(accesses[0].write);
  EXPECT_TRUE(accesses[0].block);
  EXPECT_EQ(LegacyTgModel::kProgramSlots + 128, accesses[0].address);
}

TEST_F(DirectPort, FailuresAndUnservedHandlesAnswer3AndLandNothing) {
  port_.FailTgWriteAt(2);
  EXPECT_EQ(0u, Control(h(), 0x83));
  EXPECT_EQ(3u, Control(h(), 0x84));
  EXPECT_EQ(0u, Control(h(), 0x85));
  EXPECT_EQ((Bytes{0x83, 0x85}), model().control_log());
  port_.FailTgReads(true);
  DWORD r = 0;
  EXPECT_EQ(Bytes(12, 0xEE), TgRead(h(), kStatus, 12, &r));
  EXPECT_EQ(3u, r);
  port_.FailTgReads(false);
  // A handle the port does not serve.
  port_.Uninstall(h());
  const DWORD words[1] = {0};
  DWORD value = 0;
  EXPECT_EQ(3u, Control(h(), 0x86));
  EXPECT_EQ(3u, h()->transport.WriteTGBlock(h(), kControl, 1, words));
  EXPECT_EQ(3u, h()->transport.WriteQlet(h(), 1, 1));
  EXPECT_EQ(3u, h()->transport.ReadQlet(h(), 1, &value));
  TgRead(h(), kStatus, 1, &r);
  EXPECT_EQ(3u, r);
  EXPECT_EQ((Bytes{0x83, 0x85}), model().control_log());
  EXPECT_TRUE(port_.qlet_writes().empty());
}

// ---- the frame source's packet formatter ----

class FormattedStream : public streamtest::LegacyStream {};

TEST_F(FormattedStream, APacketFormatterReplacesTheStreamedBytesAndNullRestoresThem) {
  constexpr uint32_t kSize = 1024;
  ZTDEVICEHANDLE* h = OpenUsb30();
  ASSERT_NE(nullptr, h);
  SetRing(h, 126, 46);
  ASSERT_EQ(KV_OK, ztStartImageStreaming(h, h->camera, 1, 9, 0, 10));
  fakehw::LegacyFrameSource& source = usb3()->frame_source();
  source.SetPacketFormatter([](const fakehw::LegacyFrameSource::Frame& frame) {
    // A header with the transfer's place and the counted transfer's first
    // byte, then a fill.
    Bytes out(frame.size, 0xA5);
    out[0] = static_cast<uint8_t>(0x40 + frame.index);
    out[1] = frame.bytes.at(0);
    return out;
  });
  source.Start(kSize, 0, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(KV_OK, ztWaitForImage(h, h->camera, 5000));
    void* buffer = nullptr;
    ASSERT_EQ(KV_OK, ztAcquireFirstImage(h, h->camera, &buffer));
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    EXPECT_EQ(0x40 + i, bytes[0]);
    EXPECT_EQ(i, bytes[1]);
    EXPECT_EQ(Bytes(kSize - 2, 0xA5), Bytes(bytes + 2, bytes + kSize)) << i;
  }
  EXPECT_TRUE(source.WaitDone(5000));
  source.SetPacketFormatter(nullptr);
  source.Start(kSize, 0, 2);
  for (int64_t i = 0; i < 2; ++i) EXPECT_EQ(i, Take(h, kSize));
  EXPECT_TRUE(source.WaitDone(5000));
  EXPECT_EQ(KV_OK, ztStopImageStreaming(h, h->camera));
}

}  // namespace

}  // namespace legacy_tg_model_test
