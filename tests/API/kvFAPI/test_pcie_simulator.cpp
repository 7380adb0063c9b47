// The simulated PCIe and CPC cameras: register bank, side effects of the
// registers the sensor handlers wait on, the serial and byte-wide sensor
// interfaces, the CPC register file, the stream start and information, and
// what the two fills install.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator_PCIe.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "tests/support/log_capture.h"

namespace {

// Part of the warning logged when a register holding no defined value is read.
constexpr const char* kUndefinedRead = "returning undefined value";

// These two are told apart from the simulator's replacements in
// OnlyTheSixSensorTypesTakeTheCpcHandlers: this one by its address, OwnAcquisitionStart by its
// result of 0.
int32_t OwnSetSensorRegister(SAL_Context*, uint32_t, uint32_t) { return 7; }
int32_t OwnAcquisitionStart(SAL_Context*) { return 0; }

// One simulated camera of the given sensor type in a CAL context of its
// own: default sensor table (with recognisable sensor-register and
// acquisition handlers), attributes, the CPC simulator, then the fill.
class SimulatedPcie {
 public:
  // The order matters: the fill chooses its handlers by sensor type and may replace sensor
  // handlers, so the attributes and the sensor table must be in place before it. With fill false
  // the caller runs Fill() later.
  explicit SimulatedPcie(uint32_t sensor_type, bool fill = true) {
    cal_ = std::make_unique<CAL_Context>();
    SAL_Default_Fill_Handlers(&cal_->SAL_ctx);
    cal_->SAL_ctx.handlers.SetSensorRegister = OwnSetSensorRegister;
    cal_->SAL_ctx.handlers.AcquisitionStart = OwnAcquisitionStart;
    cal_->SAL_ctx.DAL_context = &cal_->DAL_ctx;
    // The second entry is the sensor type, the only one that varies between tests.
    cal_->DAL_ctx.attributes = {133, sensor_type, 1, 1, 0, 1};
    simulator_ = std::make_unique<Cam_Simulator_CPC>();
    EXPECT_TRUE(Cam_Simulator_CPC_Allocate(simulator_.get(), cal_.get()));
    cal_->DAL_ctx.cam_simulator = simulator_.get();
    if (fill) Fill();
  }
  // The body runs before the members are destroyed, so simulator and context both still exist
  // here. It uses the owning pointer, so a test may clear cam_simulator in the DAL context without
  // losing the deallocation.
  ~SimulatedPcie() { Cam_Simulator_CPC_Deallocate(simulator_.get()); }

  void Fill() { DAL_Simulator_CPC_Fill_Handlers(dal()); }
  DAL_Context* dal() { return &cal_->DAL_ctx; }
  SAL_Context* sal() { return &cal_->SAL_ctx; }
  Cam_Simulator_CPC* simulator() { return simulator_.get(); }

  // Goes through the installed handler, so side effects apply. The unit selects a separate
  // register set only with the CPC handlers.
  void Set(uint32_t reg, uint32_t value, uint32_t unit = 4) {
    ASSERT_EQ(GC_ERR_SUCCESS, dal()->handlers.SetReg(dal(), unit, reg, value));
  }
  uint32_t Get(uint32_t reg, uint32_t unit = 4) {
    // A handler that reports success without storing anything shows up as 0xDEAD.
    uint32_t value = 0xDEAD;
    EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.GetReg(dal(), unit, reg, &value));
    return value;
  }

 private:
  std::unique_ptr<CAL_Context> cal_;
  std::unique_ptr<Cam_Simulator_CPC> simulator_;
};

// All ones is the mark for "undefined" in the bank: reading it gives 0 and a warning. A register
// can therefore never be seen to hold 0xFFFFFFFF, and writing that value makes it undefined again.
TEST(PcieSimulator, RegisterIsUndefinedUntilWrittenAndAgainAfterAllOnes) {
  SimulatedPcie cam(6);
  uint32_t value = 1;
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { value = cam.Get(5); });
  EXPECT_EQ(0u, value);
  EXPECT_NE(std::string::npos, log.find("register at addr:x5"));
  cam.Set(5, 7);
  log = kvtest::LoggedAt(KV_DL_WARNING, [&] { value = cam.Get(5); });
  EXPECT_EQ(7u, value);
  EXPECT_EQ("", log);
  cam.Set(5, 0xFFFFFFFF);
  log = kvtest::LoggedAt(KV_DL_WARNING, [&] { value = cam.Get(5); });
  EXPECT_EQ(0u, value);
  EXPECT_NE(std::string::npos, log.find(kUndefinedRead));
}

// 0x10000 is the first address past the bank, whose last is 0xFFFF. The refusal is only a warning:
// Set and Get still expect success from the handlers, and the read gives 0.
TEST(PcieSimulator, RegisterBeyondTheBankIsRefusedQuietly) {
  SimulatedPcie cam(6);
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { cam.Set(0x10000, 9); });
  EXPECT_NE(std::string::npos, log.find("does not exist at addr:x10000"));
  uint32_t value = 1;
  kvtest::LoggedAt(KV_DL_WARNING, [&] { value = cam.Get(0x10000); });
  EXPECT_EQ(0u, value);
}

// One row of the side effect table: writes[i] goes to reg, then watch must read reads[i]. The two
// registers differ where a write to one shows in another, as with 23 and 46. Both lists must have
// the same length.
struct SideEffectCase {
  const char* name;
  uint32_t reg;
  std::vector<uint32_t> writes;  // each followed by a read of watch
  uint32_t watch;
  std::vector<uint32_t> reads;
};

class PcieSideEffect : public ::testing::TestWithParam<SideEffectCase> {};

TEST_P(PcieSideEffect, WriteThenRead) {
  const SideEffectCase& c = GetParam();
  // A new camera for each row, so state carries over between the writes of one row but not between
  // rows.
  SimulatedPcie cam(6);
  ASSERT_EQ(c.writes.size(), c.reads.size());
  for (size_t i = 0; i < c.writes.size(); ++i) {
    cam.Set(c.reg, c.writes[i]);
    uint32_t value = 0;
    // Capturing at the fatal level keeps out the warning for undefined registers, which
    // stream_zero_leaves_46 would cause: 46 is never written there and reads 0.
    kvtest::LoggedAt(KV_DL_FATAL, [&] { value = cam.Get(c.watch); });
    EXPECT_EQ(c.reads[i], value) << c.name << " write " << i;
  }
}

// In serial_write_then_read, 0x3085BEEF has bit 23 set and stores 0xBEEF in sensor word 5.
// 0x30050000 has it clear and reads word 5: length 0x30 becomes 0x2F, 0x05 becomes 0x85, and the
// data follows, giving 0x2F85BEEF. Clearing bit 31 turns 0xB085BEEF into 0x3085BEEF. In
// byte_write_then_read, 0x01000512 has bit 24 set and stores 0x12 in sensor register 5; 0x00000500
// then reads it back.
INSTANTIATE_TEST_SUITE_P(
    Registers, PcieSideEffect,
    ::testing::Values(
        SideEffectCase{"dma_start_reads_idle", 0, {3}, 0, {0x400}},
        SideEffectCase{"dma_other_value_stays", 0, {1}, 0, {1}},
        SideEffectCase{"clock_acknowledge", 17, {0x10, 0x13, 0x11}, 17, {0x11, 0, 0x11}},
        SideEffectCase{"stream_flag_sets_46", 23, {5}, 46, {1}},
        SideEffectCase{"stream_zero_leaves_46", 23, {0}, 46, {0}},
        // Serial access of a sensor other than GMAX: the write keeps the
        // word (busy bit cleared); the matching read answers the data with
        // the length rounded down to odd and bit 23 set.
        SideEffectCase{"serial_write_then_read", 64, {0x3085BEEF, 0x30050000}, 64,
                       {0x3085BEEF, 0x2F85BEEF}},
        SideEffectCase{"serial_write_clears_busy", 64, {0xB085BEEF}, 64, {0x3085BEEF}},
        // Byte-wide access of a camera with neither special case.
        SideEffectCase{"byte_write_then_read", 66, {0x01000512, 0x00000500}, 66,
                       {0x01000512, 0x12}}),
    [](const auto& info) { return std::string(info.param.name); });

// The sensor is accessed during the write to register 64, so the warning about word 7 appears
// there and not at the later Get. The answer still has its usual form, 0x2F87 above, with zero
// data below.
TEST(PcieSimulator, SerialSensorReadOfUndefinedWordAnswersZeroData) {
  SimulatedPcie cam(6);
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { cam.Set(64, 0x30070000); });
  EXPECT_NE(std::string::npos, log.find("simulated FPGA register at addr:x7"));
  EXPECT_EQ(0x2F870000u, cam.Get(64));
}

// Register 65 carries the data and register 64 the command: bit 16 set means write, clear means
// read, and the low bits are the sensor address. The command register reads 0 once the access is
// done.
TEST(PcieSimulator, GmaxVariantMovesDataThroughRegister65) {
  SimulatedPcie cam(37);
  cam.sal()->handlers.SetSensorRegister = SAL_GMAX_SetSensorRegister;
  cam.sal()->sensor_register_value_bits = 8;
  // Data to be written sits at the top of the word: with 8 value bits, 0xAB000000 >> 24 = 0xAB.
  cam.Set(65, 0xAB000000);
  cam.Set(64, 0x00010005);
  EXPECT_EQ(0u, cam.Get(64));
  EXPECT_EQ(0xABu, cam.simulator()->sensor_registers[5]);
  // Clears the data just written, so that what register 65 shows next must come from the sensor
  // register. A read answers in the low bits, 0xAB, unlike the top-aligned write.
  cam.Set(65, 0);
  cam.Set(64, 0x00000005);
  EXPECT_EQ(0xABu, cam.Get(65));
  EXPECT_EQ(0u, cam.Get(64));
  // A 16-bit sensor value takes the upper half of register 65.
  cam.sal()->sensor_register_value_bits = 16;
  // With 16 value bits the shift is 16: 0x12345678 >> 16 = 0x1234. The width is looked up at each
  // access, so changing it after the fill is enough.
  cam.Set(65, 0x12345678);
  cam.Set(64, 0x00010009);
  EXPECT_EQ(0x1234u, cam.simulator()->sensor_registers[9]);
}

// The same register 66 has different command bits depending on the sensor, so each block builds
// its own camera.
TEST(PcieSimulator, ByteWideVariantsBySensorTable) {
  {
    // IMX: bit 23 means read, a clear bit 23 writes.
    SimulatedPcie cam(12);
    cam.sal()->handlers.GetSensorRegister = SAL_IMX_Common_GetSensorRegister;
    // Address 5 in the bits above the low byte, data 0x12 in the low byte, bit 23 clear: a write.
    // 0x00800500 below is the read of the same address.
    cam.Set(66, 0x00000512);
    EXPECT_EQ(0x12u, cam.simulator()->sensor_registers[5]);
    cam.Set(66, 0x00800500);
    EXPECT_EQ(0x12u, cam.Get(66));
  }
  {
    // Sensor type 4: bit 31 only clears the register; no sensor access.
    SimulatedPcie cam(4);
    cam.Set(66, 0x81000512);
    EXPECT_EQ(0u, cam.Get(66));
    // Looked up directly in the sensor bank, since all ones there proves that address 5 was never
    // written.
    EXPECT_EQ(0xFFFFFFFFu, cam.simulator()->sensor_registers[5]);
    cam.Set(66, 0x01000512);
    EXPECT_EQ(0x01000512u, cam.Get(66));
    EXPECT_EQ(0xFFFFFFFFu, cam.simulator()->sensor_registers[5]);
  }
}

TEST(PcieSimulator, ImxMailboxHandlersRoundTripASensorRegister) {
  SimulatedPcie cam(12);
  SAL_IMX_Common_Fill_Handlers(cam.sal());
  // The same getter that ByteWideVariantsBySensorTable installs by hand to get the bit 23 meaning;
  // here the IMX fill has to install it.
  ASSERT_EQ(cam.sal()->handlers.GetSensorRegister, &SAL_IMX_Common_GetSensorRegister);
  cam.Set(66, 0);  // the port reads idle
  ASSERT_EQ(cam.sal()->handlers.SetSensorRegister(cam.sal(), 0x43D, 0x1F), GC_ERR_SUCCESS);
  EXPECT_EQ(0x1Fu, cam.simulator()->sensor_registers[0x43D]);
  uint32_t value = 0;
  ASSERT_EQ(cam.sal()->handlers.GetSensorRegister(cam.sal(), 0x43D, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(0x1Fu, value);
  // Out of the sensor's range: refused before the port is used.
  const uint32_t port = cam.Get(66);
  kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.sal()->handlers.SetSensorRegister(cam.sal(), 0xA00, 1),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_EQ(port, cam.Get(66));
}

// One first read of a CPC register; warns says whether it should log an undefined read.
struct CpcCase {
  uint32_t unit;
  uint32_t reg;
  bool warns;
};

// In unit 0, registers up to 255 start undefined and those from 256 on start at 0, as do the other
// units tried. Both kinds read as 0, so only the warning tells them apart; 255 and 256 sit on
// either side of the limit.
TEST(CpcSimulator, UnitZeroLowRegistersStartUndefined) {
  SimulatedPcie cam(45);
  const CpcCase cases[] = {{0, 100, true}, {0, 255, true}, {0, 256, false},
                           {0, 300, false}, {1, 100, false}, {255, 0, false}};
  for (const CpcCase& c : cases) {
    uint32_t value = 1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_WARNING, [&] { value = cam.Get(c.reg, c.unit); });
    EXPECT_EQ(0u, value) << c.unit << "/" << c.reg;
    EXPECT_EQ(c.warns, log.find("Cam_Simulator_CPC::RegPop WARNING") != std::string::npos)
        << c.unit << "/" << c.reg;
  }
}

TEST(CpcSimulator, UnitsAreSeparateAndTakenModulo256) {
  SimulatedPcie cam(45);
  cam.Set(100, 11, 1);
  cam.Set(100, 22, 2);
  EXPECT_EQ(11u, cam.Get(100, 1));
  EXPECT_EQ(22u, cam.Get(100, 2));
  // 257 modulo 256 is 1, so this reads the 11 stored in unit 1.
  EXPECT_EQ(11u, cam.Get(100, 257));
  // No side effects in the CPC file: register 0 := 3 stays 3.
  cam.Set(0, 3, 4);
  // The same write in the PCIe bank would read back as 0x400.
  EXPECT_EQ(3u, cam.Get(0, 4));
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { cam.Set(0x10000, 1, 1); });
  EXPECT_NE(std::string::npos, log.find("Cam_Simulator_CPC::RegPush WARNING"));
}

// Writes through the sensor handler and reads through the device handler, and so shows that both
// reach the same storage: sensor register 300 is register 300 of unit 0.
TEST(CpcSimulator, SensorRegistersAreUnitZeroOfTheFile) {
  SimulatedPcie cam(57);
  SAL_Context* sal = cam.sal();
  ASSERT_EQ(GC_ERR_SUCCESS, sal->handlers.SetSensorRegister(sal, 300, 0x55));
  EXPECT_EQ(0x55u, cam.Get(300, 0));
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, sal->handlers.GetSensorRegister(sal, 300, &value));
  EXPECT_EQ(0x55u, value);
  // Without a simulator: -1003 and no log.
  cam.dal()->cam_simulator = nullptr;
  std::string log;
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, sal->handlers.SetSensorRegister(sal, 300, 1));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, sal->handlers.GetSensorRegister(sal, 300, &value));
  });
  EXPECT_EQ("", log);
  // Restored so that the context is complete again when the camera is torn down.
  cam.dal()->cam_simulator = cam.simulator();
}

// Besides the six types, the list has 6 as a plain PCIe type, and 44 and 74 as direct neighbours
// of 45 and 73, which would catch a range check in place of single values.
TEST(CpcSimulator, OnlyTheSixSensorTypesTakeTheCpcHandlers) {
  for (uint32_t type : {40u, 45u, 49u, 57u, 58u, 73u, 6u, 44u, 74u}) {
    const bool cpc = type == 40 || type == 45 || type == 49 || type == 57 || type == 58 ||
                     type == 73;
    SimulatedPcie cam(type);
    SAL_Context* sal = cam.sal();
    // The CPC fill puts a refusing handler in this slot; for other types the test's own handler
    // stays and returns 0.
    EXPECT_EQ(cpc ? GC_ERR_NOT_IMPLEMENTED : 0, sal->handlers.AcquisitionStart(sal)) << type;
    EXPECT_EQ(cpc, sal->handlers.SetSensorRegister != OwnSetSensorRegister) << type;
    EXPECT_EQ(cpc, cam.dal()->handlers.SetReg == Simulator_CPC_SetReg) << type;
    EXPECT_EQ(!cpc, cam.dal()->handlers.SetReg == Simulator_PCIe_SetReg) << type;
  }
}

// Register access without a simulator is an error that gets logged, unlike the CPC sensor
// handlers, which refuse silently.
TEST(PcieSimulator, MissingSimulatorRefusesRegisterAccess) {
  SimulatedPcie cam(6);
  cam.dal()->cam_simulator = nullptr;
  uint32_t value = 0;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, cam.dal()->handlers.SetReg(cam.dal(), 4, 1, 1));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, cam.dal()->handlers.GetReg(cam.dal(), 4, 1, &value));
  });
  EXPECT_NE(std::string::npos, log.find("Simulator_PCIe_SetReg ERROR : PCIe simulator not found"));
  // Starts at 5 so that the 0 below must have been stored by the handler, which sets the status
  // even when it returns an error.
  int32_t status = 5;
  EXPECT_EQ(GC_ERR_ERROR, cam.dal()->handlers.GetDeviceConnectionStatus(cam.dal(), &status));
  EXPECT_EQ(0, status);
  cam.dal()->cam_simulator = cam.simulator();
  EXPECT_EQ(GC_ERR_SUCCESS, cam.dal()->handlers.GetDeviceConnectionStatus(cam.dal(), &status));
  EXPECT_EQ(1, status);
}

// Runs once with a PCIe type and once with a CPC type, as each has a fill of its own.
TEST(PcieSimulator, FillAnswersNoCapabilityAndStubsTheRest) {
  for (uint32_t type : {6u, 45u}) {
    SimulatedPcie cam(type);
    DAL_Handlers& h = cam.dal()->handlers;
    // A yes/no slot: any non-zero answer would read as "has it".
    EXPECT_EQ(0u, h.HasCapability(cam.dal(), 0xFFFFFFFFu)) << type;
    // Every required slot must be set, since a caller would otherwise jump through a null pointer.
    for (uint32_t slot = 0; slot < DAL_HANDLER_REQUIRED_COUNT; ++slot) {
      EXPECT_TRUE(DAL_Handlers_IsSet(&h, slot)) << type << " slot " << slot;
    }
    uint32_t answer_length = 0;
    std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED,
                h.SendCommand(cam.dal(), 1, nullptr, 0, nullptr, 0, &answer_length));
    });
    EXPECT_NE(std::string::npos, log.find("Handler not implemented for PCIe simulator"));
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.Low_Device_NewBufferEventComes(cam.dal(), 1, nullptr));
    });
    // Both types return the same code for this slot, so the log decides: only the PCIe type has a
    // handler that names itself at the fatal level.
    EXPECT_EQ(type == 6, log.find("Simulator_PCIe_Device_NewBufferEventComes") != std::string::npos);
  }
}

// The stream handle is the DAL context itself, not a separate object. Opening writes 0x10 to
// register 23, and that non-zero write sets register 46 to 1.
TEST(PcieSimulator, StreamOpenStartsStreamingOnce) {
  SimulatedPcie cam(6);
  DS_HANDLE stream = nullptr;
  kvtest::LoggedAt(KV_DL_FATAL, [&] {
    ASSERT_EQ(GC_ERR_SUCCESS, cam.dal()->handlers.DevOpenDataStream(cam.dal(), "SensorData", &stream));
  });
  EXPECT_EQ(static_cast<void*>(cam.dal()), stream);
  EXPECT_EQ(0x10u, cam.Get(23));
  EXPECT_EQ(1u, cam.Get(46));
  EXPECT_EQ(0u, cam.Get(0));
  DS_HANDLE again = nullptr;
  std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(GC_ERR_SUCCESS, cam.dal()->handlers.DevOpenDataStream(cam.dal(), "SensorData", &again));
  });
  // A second open reports success but leaves the output handle untouched, so callers must keep the
  // one from the first open.
  EXPECT_EQ(nullptr, again);
  EXPECT_NE(std::string::npos, log.find("stream is already open - ignored"));
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    // The stream is still open here, yet the call is refused and not ignored: the null name is
    // checked before the open state.
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
              cam.dal()->handlers.DevOpenDataStream(cam.dal(), nullptr, &again));
  });
}

TEST(CpcSimulator, StreamOpenDoesNotStartStreaming) {
  SimulatedPcie cam(45);
  DS_HANDLE stream = nullptr;
  std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    ASSERT_EQ(GC_ERR_SUCCESS, cam.dal()->handlers.DevOpenDataStream(cam.dal(), "SensorData", &stream));
  });
  EXPECT_EQ(static_cast<void*>(cam.dal()), stream);
  EXPECT_NE(std::string::npos, log.find("Simulator_CPC_DevOpenDataStream finished"));
  EXPECT_EQ(std::string::npos, log.find("Simulator_PCIe_StartStreaming"));
  // Reads the PCIe bank directly, because Get would go to the CPC file for this type. All ones
  // means that register 23 was never written, so no start took place.
  EXPECT_EQ(0xFFFFFFFFu, cam.simulator()->registers[23]);
}

// Expected answer for one information id: the data type, the value, and the number of bytes
// written.
struct InfoCase {
  uint32_t id;
  int32_t type;
  uint64_t value;
  size_t size;
};

TEST(PcieSimulator, StreamInformationValues) {
  SimulatedPcie cam(6);
  // Set before the queries so that the yes/no answer for id 8 is expected to be 1.
  cam.dal()->is_grabbing = 1;
  const InfoCase cases[] = {
      {1, INFO_DATATYPE_UINT64, 0, 8},      {2, INFO_DATATYPE_UINT64, 0, 8},
      {3, INFO_DATATYPE_SIZET, 100000, 8},  {8, INFO_DATATYPE_BOOL8, 1, 1},
      {9, INFO_DATATYPE_BOOL8, 0, 1},       {13, INFO_DATATYPE_SIZET, 4096, 8},
      {1001, INFO_DATATYPE_UINT32, 100000, 4}, {1002, INFO_DATATYPE_UINT32, 0, 4},
      {1003, INFO_DATATYPE_UINT32, 500, 4}, {1004, INFO_DATATYPE_UINT32, 1, 4},
      {1005, INFO_DATATYPE_UINT32, 0, 4},   {1007, INFO_DATATYPE_UINT32, 0, 4}};
  for (const InfoCase& c : cases) {
    int32_t type = 0;
    // Starts as all ones, so short answers leave the upper bytes set and a handler that stores
    // nothing fails the comparison.
    uint64_t value = 0xFFFFFFFFFFFFFFFFull;
    // Goes in as the room available and comes back as the bytes used, so it is set again for each
    // id.
    size_t size = sizeof(value);
    ASSERT_EQ(GC_ERR_SUCCESS,
              cam.dal()->handlers.DataStreamGetInfo(cam.dal(), c.id, &type, &value, &size))
        << c.id;
    EXPECT_EQ(c.type, type) << c.id;
    EXPECT_EQ(c.size, size) << c.id;
    // Keeps only the bytes the answer covers: size 1 gives 0xFF, size 4 gives 0xFFFFFFFF. Size 8
    // is handled apart because shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = c.size == 8 ? ~0ull : ((1ull << (8 * c.size)) - 1);
    EXPECT_EQ(c.value, value & mask) << c.id;
  }
  int32_t type = 0;
  size_t size = 8;
  uint64_t value = 0;
  std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED,
              cam.dal()->handlers.DataStreamGetInfo(cam.dal(), 4, &type, &value, &size));
  });
  EXPECT_NE(std::string::npos, log.find("not implemented infoCmd:4"));
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    // Id 1 was answered in the loop above, so the refusal here is due to the null type pointer
    // alone.
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
              cam.dal()->handlers.DataStreamGetInfo(cam.dal(), 1, nullptr, &value, &size));
  });
  EXPECT_NE(std::string::npos, log.find("piType is NULL"));
}

// The inner block ends the camera's life before the last check, so the count must be back at its
// starting value by then.
TEST(CpcSimulator, AllocateAndDeallocateBalance) {
  const int32_t before = Cam_Simulator_CPC_LiveCount();
  {
    SimulatedPcie cam(45);
    EXPECT_EQ(before + 1, Cam_Simulator_CPC_LiveCount());
    EXPECT_NE(nullptr, cam.simulator()->cpc_registers);
    EXPECT_EQ(1, Cam_Simulator_GetDescendantFlag(cam.simulator()));
  }
  EXPECT_EQ(before, Cam_Simulator_CPC_LiveCount());
}

}  // namespace
