// The state the USB cameras' personalities keep outside a board's registers
// (their AddState): a setting the host makes through the command channel
// shows under the part's own key, an identical second look compares equal,
// and a command the camera's failure point refuses leaves every piece as it
// was. Beside them: the microcontroller's state in the snapshot of the
// board it is installed on, its memories' erased words, the flash relay's
// cells, and the ZW requests over a board.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB.h"
#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/ar2020cs_bank.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/usb_backend_context.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_spi_flash.h"
#include "tests/support/fake_hw/zw_personality.h"

namespace test_usb_camera_state_test {
namespace {

using fakehw::AccessFailurePoint;
using fakehw::DeviceState;
using fakehw::StateDifferences;
using Bytes = std::vector<uint8_t>;

// A host on the command channel of a bare USB device: commands go out as
// the product's command channel sends them (USB_SendCommand), into the
// responder a case attaches its personality to.
class CommandHost : public fakehw::UsbBackendContext {
 public:
  CommandHost() : UsbBackendContext(31) {
    record_.command_out_endpoint = fakehw::UsbCommandResponder::kCommandOut;
    record_.command_in_endpoint = fakehw::UsbCommandResponder::kAckIn;
    record_.streaming_in_endpoint = 0x81;
    Open(sizeof(DAL_COMMON_Device), DAL_CameraAttributes{}, [](DAL_Context*) {});
    responder_->SetFailurePoint(&point_);
  }
  ~CommandHost() { Close(); }

  GC_ERROR Send(uint16_t request, uint16_t value, uint16_t index, const Bytes& data) {
    return USB_SendCommand(ctx_, request, value, index, data.data(),
                           static_cast<uint32_t>(data.size()), nullptr, 0, nullptr);
  }
  fakehw::UsbBus* bus() { return &bus_; }
  fakehw::UsbDevice* device() { return device_; }
  AccessFailurePoint& point() { return point_; }

 private:
  AccessFailurePoint point_;
};

// What a case's personality adds to a state.
using StateFn = std::function<void(DeviceState*)>;
DeviceState StateOf(const StateFn& add) {
  DeviceState state;
  add(&state);
  return state;
}

// A mailbox block of request 145 carrying one whole microcontroller message.
Bytes MailboxBlock(const Bytes& message) {
  Bytes block = {0, 0, 3, 0, static_cast<uint8_t>(message.size()), 0};
  block.insert(block.end(), message.begin(), message.end());
  return block;
}

// ---- a setting through the command channel ----

TEST(UsbPersonalityState, ASettingShowsUnderThePartsKeyAndARefusedOneChangesNothing) {
  struct Case {
    const char* what;
    // Attaches the personality to the host's responder; answers its state.
    std::function<StateFn(CommandHost&)> attach;
    uint16_t request, value, index;
    Bytes data;
    std::string key;
    uint64_t expected;
  };
  const Case cases[] = {
      {"ZV FPGA register",
       [](CommandHost& host) -> StateFn {
         auto fpga = std::make_shared<fakehw::ZvFpgaRegisters>();
         fpga->Attach(&host.responder());
         return [fpga](DeviceState* s) { fpga->AddState(s); };
       },
       227, 0, 0, {0x80 | 5, 0x12, 0x34}, "zvfpga:0x05", 0x1234},
      {"ZV microcontroller memory word",
       [](CommandHost& host) -> StateFn {
         auto mcu = std::make_shared<fakehw::McuPersonality>();
         host.responder().SetHandler(145, mcu->UsbHandler());
         return [mcu](DeviceState* s) { mcu->AddState(s); };
       },
       145, 0, 0, MailboxBlock({0xEA, 0, 0, 0x81, 2, 0, 0x2A, 0x10, 0x21, 0x03}),
       "mcu:word:0x102A", 0x0321},
      {"ZV leader word",
       [](CommandHost& host) -> StateFn {
         auto mcu = std::make_shared<fakehw::McuPersonality>();
         host.responder().SetHandler(145, mcu->UsbHandler());
         return [mcu](DeviceState* s) { mcu->AddState(s); };
       },
       // Word 0x4010 is leader bytes 32 and 33 (the width): word 32 of the
       // leader holds the width and the byte after it.
       145, 0, 0, MailboxBlock({0xEA, 0, 0, 0x81, 2, 0, 0x10, 0x40, 0x00, 0x04}),
       "mcu:leader:0x20", 0x0400},
      {"AR1820HS FPGA register",
       [](CommandHost& host) -> StateFn {
         auto ar = std::make_shared<fakehw::Ar1820hsPersonality>();
         ar->Attach(&host.responder());
         return [ar](DeviceState* s) { ar->AddState(s); };
       },
       227, 0, 0, {0x80 | 0x10, 0, 0, 0x12, 0x34}, "ar1820:fpga:0x10", 0x1234},
      {"AR1820HS sensor register",
       [](CommandHost& host) -> StateFn {
         auto ar = std::make_shared<fakehw::Ar1820hsPersonality>();
         ar->Attach(&host.responder());
         return [ar](DeviceState* s) { ar->AddState(s); };
       },
       180, 0x6E02, 0x3012, {0x01, 0x23}, "ar1820:i2c:6E:0x3012", 0x0123},
      {"AR1820HS EEPROM",
       [](CommandHost& host) -> StateFn {
         auto ar = std::make_shared<fakehw::Ar1820hsPersonality>();
         ar->Attach(&host.responder());
         return [ar](DeviceState* s) { ar->AddState(s); };
       },
       180, 0xA002, 0x10, {0x01, 0x02, 0x03, 0x04}, "ar1820:eeprom:0x10", 0x04030201},
      {"CX3 bridge value",
       [](CommandHost& host) -> StateFn {
         auto cx3 = std::make_shared<fakehw::Cx3Personality>(host.bus(), host.device());
         cx3->Attach(&host.responder());
         return [cx3](DeviceState* s) { cx3->AddState(s); };
       },
       100, 0, 0, {5, 0, 0, 0}, "cx3:value:100", 5},
      {"CX3 VCSEL board register",
       [](CommandHost& host) -> StateFn {
         auto cx3 = std::make_shared<fakehw::Cx3Personality>(host.bus(), host.device());
         cx3->Attach(&host.responder());
         return [cx3](DeviceState* s) { cx3->AddState(s); };
       },
       180, 0x9001, 0x21, {0x12, 0x34}, "cx3:i2c:90:0x0021", 0x1234},
      {"CX3 sensor chip register",
       [](CommandHost& host) -> StateFn {
         auto cx3 = std::make_shared<fakehw::Cx3Personality>(host.bus(), host.device());
         cx3->Attach(&host.responder());
         cx3->AttachChip(std::make_shared<fakehw::MipiImxChip>(fakehw::Imx675MipiChipOptions()));
         return [cx3](DeviceState* s) { cx3->AddState(s); };
       },
       180, 0x3401, 0x3028, {0x07}, "mipi:0x3028", 7},
      {"CX3 sensor leaves standby",
       [](CommandHost& host) -> StateFn {
         auto cx3 = std::make_shared<fakehw::Cx3Personality>(host.bus(), host.device());
         cx3->Attach(&host.responder());
         cx3->AttachChip(std::make_shared<fakehw::MipiImxChip>(fakehw::Imx675MipiChipOptions()));
         return [cx3](DeviceState* s) { cx3->AddState(s); };
       },
       180, 0x3401, 0x3000, {0x00}, "mipi:0x3000", 0},
      {"CX3 AR2020CS register",
       [](CommandHost& host) -> StateFn {
         auto cx3 = std::make_shared<fakehw::Cx3Personality>(host.bus(), host.device());
         cx3->Attach(&host.responder());
         fakehw::Cx3Personality::Layout layout;
         layout.sensor_type = fakehw::kSensorTypeAr2020cs;
         cx3->Configure(layout);
         return [cx3](DeviceState* s) { cx3->AddState(s); };
       },
       180, 0x6C02, 0x0100, {0x01}, "ar2020:0x0100", 1},
      {"ZW FPGA register",
       [](CommandHost& host) -> StateFn {
         auto zw = std::make_shared<fakehw::ZwPersonality>();
         zw->Attach(&host.responder());
         return [zw](DeviceState* s) { zw->AddState(s); };
       },
       227, 0, 40, {0x78, 0x56, 0x34, 0x12}, "zw:fpga:0x28", 0x12345678},
      {"ZW CPU register",
       [](CommandHost& host) -> StateFn {
         auto zw = std::make_shared<fakehw::ZwPersonality>();
         zw->Attach(&host.responder());
         return [zw](DeviceState* s) { zw->AddState(s); };
       },
       74, 1, 0, {0x00, 0x00, 0x10, 0x00}, "zw:cpu:0x4A", 0x100000},
      {"flash relay's write enable latch",
       [](CommandHost& host) -> StateFn {
         auto chip = std::make_shared<kvtest::NorFlash>(0x20000, 0x1000);
         auto relay = std::make_shared<fakehw::UsbSpiFlash>(chip.get());
         fakehw::AttachSpiFlash(&host.responder(), relay.get());
         return [chip, relay](DeviceState* s) { relay->AddState(s); };
       },
       fakehw::UsbSpiFlash::kZwRequest, 0, 0, {0x06}, "spi:write_enabled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandHost host;
    const StateFn state = c.attach(host);
    const DeviceState before = StateOf(state);
    EXPECT_TRUE(StateDifferences(before, StateOf(state)).empty()) << "a second look is the same";

    // Refused where it enters the camera: nothing of it runs.
    host.point().FailAt(1);
    EXPECT_NE(GC_ERR_SUCCESS, host.Send(c.request, c.value, c.index, c.data));
    EXPECT_TRUE(host.point().failed());
    const std::vector<std::string> after_failure = StateDifferences(before, StateOf(state));
    EXPECT_TRUE(after_failure.empty()) << after_failure.front();

    host.point().Count();
    ASSERT_EQ(GC_ERR_SUCCESS, host.Send(c.request, c.value, c.index, c.data));
    EXPECT_EQ(1u, host.point().counted());
    const DeviceState after = StateOf(state);
    const auto it = after.find(c.key);
    EXPECT_EQ(c.expected, it == after.end() ? 0 : it->second) << c.key;
    const std::vector<std::string> changed = StateDifferences(before, after);
    bool named = false;
    for (const std::string& line : changed) named = named || line.rfind(c.key + ":", 0) == 0;
    EXPECT_TRUE(named) << c.key << " is among the differences";
    EXPECT_TRUE(StateDifferences(after, StateOf(state)).empty());
  }
}

// ---- the microcontroller on a board ----

// Posts one request through the board face (registers 121 to 123).
void Post(fakehw::Board& board, const Bytes& frame) {
  ASSERT_TRUE(board.WriteReg(0, 121, 0));
  for (size_t at = 0; at < frame.size(); at += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4 && at + k < frame.size(); ++k) {
      word |= static_cast<uint32_t>(frame[at + k]) << (8 * k);
    }
    ASSERT_TRUE(board.WriteReg(0, 122, word));
  }
  ASSERT_TRUE(board.WriteReg(0, 123, 0x8000u | static_cast<uint32_t>(frame.size())));
}

TEST(McuPersonalityState, InstalledOnABoardItsStateIsInTheBoardsSnapshot) {
  fakehw::Board board;
  fakehw::McuPersonality mcu;
  mcu.Install(&board, {});
  const DeviceState fresh = board.Snapshot();
  EXPECT_EQ(1u, fresh.count("mcu:leader:0x00")) << "the leader's magic word";

  // An EEPROM write (0xE1: four bytes at 0x10) and its answer waiting.
  Post(board, {0xE1, 0, 0, 0, 4, 0, 0x10, 0, 0xAA, 0xBB, 0xCC, 0xDD});
  const DeviceState posted = board.Snapshot();
  EXPECT_EQ(0xDDCCBBAAu, posted.at("mcu:eeprom:0x0010"));
  EXPECT_EQ(1u, posted.at("mcu:box:answer_waiting"));
  EXPECT_EQ(12u, posted.at("mcu:box:request_bytes"));
  EXPECT_EQ(0x8000u, posted.at("u0:0x7C")) << "the board's own registers are there too";
  EXPECT_TRUE(StateDifferences(posted, board.Snapshot()).empty());

  // Released: only the release differs.
  ASSERT_TRUE(board.WriteReg(0, 124, 0));
  const std::vector<std::string> released = StateDifferences(posted, board.Snapshot());
  EXPECT_EQ((std::vector<std::string>{"mcu:box:answer_waiting: 0x1 -> 0x0", "u0:0x7C: 0x8000 -> 0x0"}),
            released);
}

TEST(McuPersonalityState, AnErasedFlashWordIsAbsentAndAProgrammedZeroIsNot) {
  fakehw::McuPersonality mcu;
  const auto flash_keys = [&mcu] {
    DeviceState state;
    mcu.AddState(&state);
    DeviceState flash;
    for (const auto& [key, value] : state) {
      if (key.rfind("mcu:flash:", 0) == 0) flash[key] = value;
    }
    return flash;
  };
  EXPECT_TRUE(flash_keys().empty()) << "a flash erased to 0xFF holds nothing to show";
  // Program flash write (0xF1 A5 F1 01) of a zero word at 0x20 and 0x5A at 0x24.
  mcu.Answer({0xF1, 0xA5, 0xF1, 0x01, 5, 0, 0x20, 0, 0, 0, 0, 0, 0x5A});
  const DeviceState programmed = flash_keys();
  EXPECT_EQ((DeviceState{{"mcu:flash:0x0020", uint64_t{1} << 32},
                         {"mcu:flash:0x0024", (uint64_t{1} << 32) | 0xFFFFFF5Au}}),
            programmed);
  mcu.Answer({0xF0, 0, 0, 0, 0, 0, 0, 0});  // erase
  EXPECT_TRUE(flash_keys().empty());
}

// ---- the flash relay's cells ----

TEST(UsbSpiFlashState, TheBlocksTheRelayWroteShowAsOneDigestEachAndGoWhenErased) {
  kvtest::NorFlash chip(0x30000, 0x1000);
  // Put behind the relay's back (as the camera leaves the factory): not the
  // relay's to show.
  const uint8_t descriptor[4] = {1, 2, 3, 4};
  chip.Put(0x20000, descriptor, sizeof(descriptor));
  fakehw::UsbSpiFlash relay(&chip);
  const auto transaction = [&relay](Bytes bytes, uint16_t read_back = 0) {
    fakehw::UsbSpiFlash::Request request;
    request.code = fakehw::UsbSpiFlash::kZwRequest;
    request.value = read_back;
    request.asked = read_back;
    request.data = std::move(bytes);
    Bytes answer;
    bool silent = false;
    EXPECT_TRUE(relay.Handle(request, &answer, &silent));
  };
  const auto settle = [&] {
    for (int k = 0; k < 8; ++k) transaction({0x05}, 1);  // status reads
  };
  const auto state = [&relay] {
    DeviceState s;
    relay.AddState(&s);
    return s;
  };
  EXPECT_TRUE(state().empty()) << "an idle relay that has written nothing";

  transaction({0x06});
  transaction({0x02, 0x01, 0x00, 0x00, 0x12, 0x34});  // program at 0x10000
  EXPECT_EQ(2u, state().at("spi:busy_reads_left")) << "the part is busy after it";
  settle();
  const DeviceState first = state();
  EXPECT_EQ(0u, first.count("spi:cells:0x000000")) << "the first block is still erased";
  EXPECT_EQ(0u, first.count("spi:cells:0x020000"));
  ASSERT_EQ(1u, first.count("spi:cells:0x010000"));

  // Another content of the block is another digest.
  transaction({0x06});
  transaction({0x02, 0x01, 0x00, 0x02, 0x00});  // a zero byte at 0x10002
  settle();
  EXPECT_NE(first.at("spi:cells:0x010000"), state().at("spi:cells:0x010000"));

  transaction({0x06});
  transaction({0x20, 0x01, 0x00, 0x00});  // erase the sector at 0x10000
  settle();
  EXPECT_EQ(0u, state().count("spi:cells:0x010000"));
}

// ---- the ZW requests over a board ----

TEST(ZwPersonalityState, OverABoardTheFpgaRegistersAreTheBoardsAndACommandCountsOnce) {
  CommandHost host;
  fakehw::Board board;
  board.SetFailurePoint(&host.point());
  fakehw::ZwPersonality zw;
  zw.Attach(&host.responder());
  zw.UseBoard(&board);
  const auto state = [&] {
    DeviceState s = board.Snapshot();
    zw.AddState(&s);
    return s;
  };
  const DeviceState before = state();

  // The header word that names the image width (36 selects word 8, 37
  // sets it), through the board.
  host.point().Count();
  ASSERT_EQ(GC_ERR_SUCCESS, host.Send(227, 0, 36, {8, 0, 0, 0}));
  EXPECT_EQ(1u, host.point().counted()) << "the board write is inside the command";
  ASSERT_EQ(GC_ERR_SUCCESS, host.Send(227, 0, 37, {0x80, 0x07, 0, 0}));
  const DeviceState after = state();
  EXPECT_EQ(8u, after.at("u4:0x24"));
  EXPECT_EQ(0x780u, after.at("u4:0x25"));
  EXPECT_EQ(0x780u, after.at("zw:header:8"));
  EXPECT_EQ(0u, after.count("zw:fpga:0x25")) << "the personality keeps no copy of its own";

  // A refused board access answers the command failed and stores nothing.
  board.FailNext(4, 37, fakehw::Board::Access::kWrite);
  EXPECT_NE(GC_ERR_SUCCESS, host.Send(227, 0, 37, {0x00, 0x05, 0, 0}));
  EXPECT_TRUE(StateDifferences(after, state()).empty());
  EXPECT_FALSE(StateDifferences(before, after).empty());
  board.SetFailurePoint(nullptr);
}

}  // namespace
}  // namespace test_usb_camera_state_test
