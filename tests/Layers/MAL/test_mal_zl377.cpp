// Program flash and EEPROM of the camera microcontroller through the data
// mailbox: the messages as the kit's microcontroller receives them, ranges,
// the resource lock, failures midway, the reset, and whole-memory round trips
// through the raw files of the file access layer.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_File_As_Raw.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/MAL/MAL_Geometry.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::McuPersonality;
using Frames = std::vector<std::vector<uint8_t>>;

using kvtest::Pattern;

// Reads two bytes as a little-endian number, low byte first: 0x00 0xFE gives 0xFE00. There is no
// bounds check, so the frame must hold at least at + 2 bytes.
uint16_t Field16(const std::vector<uint8_t>& frame, size_t at) {
  return static_cast<uint16_t>(frame[at] | (frame[at + 1] << 8));
}

// Builds the bare 8-byte message: the code in byte 0 and zeros where other messages carry a length
// and an address. The tests expect it for 0x90, 0x91 and 0x5C.
std::vector<uint8_t> Command(uint8_t command) {
  std::vector<uint8_t> frame(8, 0);
  frame[0] = command;
  return frame;
}

// A PCIe camera of the kit with the microcontroller on its mailbox registers
// and the two memory contexts filled as the PCIe open fills them.
class Zl377Camera {
 public:
  // The steps build on one another: the microcontroller needs the board, and both memory contexts
  // need the DAL context before their handlers can send anything.
  Zl377Camera() : cam_(&model_) {
    mcu_.Install(&cam_.board(), {});
    // Created without an owner, so whichever thread waits first gets it. With the constructor's
    // own thread as owner, LockHolder would wait forever.
    cam_.ctx()->resource_lock = CreateMutex(nullptr, 0, nullptr);
    flash_.DAL_context = cam_.ctx();
    eeprom_.DAL_context = cam_.ctx();
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and do not
    // compile in a constructor.
    EXPECT_EQ(MAL_SetupMemory(&flash_, MAL_ZL377_CPUF_Fill_Handlers, &MAL_GEOMETRY_CPU_FLASH), 0);
    EXPECT_EQ(MAL_SetupMemory(&eeprom_, MAL_ZL377_CPUEE_Fill_Handlers, &MAL_GEOMETRY_CPU_EEPROM),
              0);
  }
  // The body runs before the members are destroyed, so the camera is torn down with a null lock
  // instead of a closed handle.
  ~Zl377Camera() {
    CloseHandle(cam_.ctx()->resource_lock);
    cam_.ctx()->resource_lock = nullptr;
  }
  DAL_Context* dal() { return cam_.ctx(); }

  // Declaration order matters from here: cam_ keeps the address of model_ and mcu_ is installed on
  // the board of cam_, so each must be built after the one it uses and destroyed before it.
  fakehw::PcieDriverModel model_;
  pcietest::PcieCamera cam_;
  McuPersonality mcu_;
  MAL_Context flash_{};
  MAL_Context eeprom_{};
};

class Zl377Test : public ::testing::Test {
 public:
  // Public, unlike the members below: the range test forms &Zl377Test::flash and
  // &Zl377Test::eeprom, and a derived test class may not take the address of a protected member
  // through the base's name.
  MAL_Context* flash() { return &cam_.flash_; }
  MAL_Context* eeprom() { return &cam_.eeprom_; }

 protected:
  // Stands before cam_, so the virtual clock is in place while the camera is built and is still
  // there while it is destroyed.
  fakehw::VirtualClock clock_;
  Zl377Camera cam_;
  McuPersonality& mcu() { return cam_.mcu_; }
};

// Holds the camera's resource lock on another thread while it lives.
class LockHolder {
 public:
  // Returns once the other thread owns the lock, so the code after it can count on finding it
  // taken. The separate thread is essential: the mutex lets its owner in again, and a holder on
  // the test's thread would block nothing.
  explicit LockHolder(DAL_Context* ctx) : ctx_(ctx) {
    thread_ = std::thread([this] {
      WaitForSingleObject(ctx_->resource_lock, INFINITE);
      held_ = true;
      while (!release_) Sleep(1);
      // A mutex can be released by its owning thread alone, so the release happens here and the
      // destructor just asks for it through the flag.
      ReleaseMutex(ctx_->resource_lock);
    });
    while (!held_) Sleep(1);
  }
  // The join makes sure the mutex is free again when the destructor returns. The context must
  // still exist at that point.
  ~LockHolder() {
    release_ = true;
    thread_.join();
  }

 private:
  DAL_Context* ctx_;
  // Atomic because each flag is written on one thread and polled on the other.
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

// ---- the messages ----

// One expected message: its first bytes and its whole length.
struct Message {
  // Compared as a prefix, so a write's payload is left out here; the whole length still shows a
  // missing or surplus byte.
  std::vector<uint8_t> head;
  size_t length;
};

// Runs each access through its handler and compares the complete list of messages. Data is cut
// into chunks of at most 512 bytes: 1300 bytes at 0x100 become 512 at 0x100, 512 at 0x300 and 276
// at 0x500. EEPROM accesses are framed by 0x90 and 0x91, flash accesses are not.
TEST_F(Zl377Test, MessagesOfEachAccess) {
  const std::vector<uint8_t> data = Pattern(1300, 1);
  std::vector<uint8_t> out(1300);
  // Length in bytes 4 and 5, address in bytes 6 and 7, both low byte first. For 276 bytes at 0x500
  // that is 14 01 00 05, and the message is 8 + 276 = 284 bytes long.
  auto ee_write = [](uint16_t len, uint16_t addr) {
    return Message{{0xE1, 0, 0, 0, static_cast<uint8_t>(len & 0xFF),
                    static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(addr & 0xFF),
                    static_cast<uint8_t>(addr >> 8)},
                   len + 8u};
  };
  // A read request is the 8-byte header alone; its length field holds the number of bytes wanted,
  // not of bytes that follow.
  auto header = [](uint8_t command, uint16_t len, uint16_t addr) {
    return Message{{command, 0, 0, 0, static_cast<uint8_t>(len & 0xFF),
                    static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(addr & 0xFF),
                    static_cast<uint8_t>(addr >> 8)},
                   8};
  };
  // Same layout as an EEPROM write, but bytes 1 to 3 carry the fixed values A5 F1 01 instead of
  // zeros.
  auto fl_write = [](uint16_t len, uint16_t addr) {
    return Message{{0xF1, 0xA5, 0xF1, 0x01, static_cast<uint8_t>(len & 0xFF),
                    static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(addr & 0xFF),
                    static_cast<uint8_t>(addr >> 8)},
                   len + 8u};
  };
  const Message open{Command(0x90), 8};
  const Message close{Command(0x91), 8};
  struct Case {
    const char* name;
    std::function<int32_t()> run;
    std::vector<Message> messages;
  };
  // Two kinds of rows are easy to break. A write of no bytes still opens and closes the EEPROM but
  // leaves the flash untouched. A flash erase sends its one message for address 0 and succeeds
  // silently at 0x200, so a caller erasing sector by sector triggers a single erase.
  const Case cases[] = {
      {"eeprom write 1300 at 0x100",
       [&] { return eeprom()->handlers.Flash_Write(eeprom(), 0x100, data.data(), 1300); },
       {open, ee_write(512, 0x100), ee_write(512, 0x300), ee_write(276, 0x500), close}},
      {"eeprom read 1300 at 0x100",
       [&] { return eeprom()->handlers.Flash_Read(eeprom(), 0x100, out.data(), 1300); },
       {open, header(0xE0, 512, 0x100), header(0xE0, 512, 0x300), header(0xE0, 276, 0x500),
        close}},
      {"eeprom write of 0 bytes still opens and closes",
       [&] { return eeprom()->handlers.Flash_Write(eeprom(), 0, data.data(), 0); },
       {open, close}},
      {"flash write 600 at 0x10",
       [&] { return flash()->handlers.Flash_Write(flash(), 0x10, data.data(), 600); },
       {fl_write(512, 0x10), fl_write(88, 0x210)}},
      {"flash write of 0 bytes", [&] { return flash()->handlers.Flash_Write(flash(), 0, data.data(), 0); },
       {}},
      {"flash read 1024 at 0x400",
       [&] { return flash()->handlers.Flash_Read(flash(), 0x400, out.data(), 1024); },
       {header(0xF2, 512, 0x400), header(0xF2, 512, 0x600)}},
      {"flash erase at 0x200 sends nothing",
       [&] { return flash()->handlers.Flash_Sector_Erase(flash(), 0x200); }, {}},
      {"flash erase at 0",
       [&] { return flash()->handlers.Flash_Sector_Erase(flash(), 0); },
       {{{0xF0, 0xA5, 0xF1, 0x03, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, 11}}},
      {"eeprom erase sends nothing",
       [&] { return eeprom()->handlers.Flash_Sector_Erase(eeprom(), 0); }, {}},
      {"command", [&] { return SL_SendCommandToCPU(cam_.dal(), 0x5C); }, {{Command(0x5C), 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier cases sent, so that index 0 is the first message of this case.
    mcu().ClearRequests();
    ASSERT_EQ(c.run(), GC_ERR_SUCCESS);
    const Frames got = mcu().requests();
    // Fatal on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), c.messages.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].size(), c.messages[i].length);
      // Guards the next comparison, which would step past the end of a message shorter than the
      // expected head.
      ASSERT_GE(got[i].size(), c.messages[i].head.size());
      EXPECT_EQ(std::vector<uint8_t>(got[i].begin(), got[i].begin() + c.messages[i].head.size()),
                c.messages[i].head);
    }
  }
}

// Checks the pause after the opening command, then the bytes in the microcontroller's memory
// itself before reading them back, so matching errors in write and read cannot hide each other.
TEST_F(Zl377Test, EepromChunksWaitTenMsAfterOpeningAndLandInTheMemory) {
  const std::vector<uint8_t> data = Pattern(1300, 2);
  mcu().ClearRequests();
  ASSERT_EQ(SL_WriteEEPROM(cam_.dal(), 0x100, data.data(), data.size()), GC_ERR_SUCCESS);
  const std::vector<uint32_t> times = mcu().request_times();
  // The opening command, three chunks (512, 512, 276) and the closing command.
  ASSERT_EQ(times.size(), 5u);
  // The gap between the opening command and the first chunk. This is a lower bound, so a longer
  // wait passes too.
  EXPECT_GE(times[1] - times[0], 10u);
  const std::vector<uint8_t> memory = mcu().eeprom();
  EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 0x100, memory.begin() + 0x100 + 1300), data);
  // The neighbours on both sides, 0xFF and 0x614, still hold zero: the write neither started early
  // nor ran on.
  EXPECT_EQ(memory[0xFF], 0);
  EXPECT_EQ(memory[0x100 + 1300], 0);

  std::vector<uint8_t> back(1300);
  ASSERT_EQ(SL_ReadEEPROM(cam_.dal(), 0x100, back.data(), back.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(back, data);
}

// Covers the payload that the message table leaves out. 700 bytes go as 512 and 188, and the
// second message must continue at byte 512 of the data right after its 8-byte header.
TEST_F(Zl377Test, ChunkDataFollowsTheHeaderAndFlashReadsReturnTheMemory) {
  const std::vector<uint8_t> data = Pattern(700, 3);
  mcu().ClearRequests();
  ASSERT_EQ(SL_WriteC51Flash(cam_.dal(), 0x1000, data.data(), data.size()), GC_ERR_SUCCESS);
  const Frames got = mcu().requests();
  ASSERT_EQ(got.size(), 2u);
  // Compares up to the end of the message, so padding after the 188 data bytes would fail as well.
  EXPECT_EQ(std::vector<uint8_t>(got[1].begin() + 8, got[1].end()),
            std::vector<uint8_t>(data.begin() + 512, data.end()));
  std::vector<uint8_t> back(700);
  ASSERT_EQ(SL_ReadC51Flash(cam_.dal(), 0x1000, back.data(), back.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(back, data);
  // The erase empties the whole program.
  ASSERT_EQ(flash()->handlers.Flash_Sector_Erase(flash(), 0), GC_ERR_SUCCESS);
  // The range read lies at 0x1000 while the erase was given address 0, which shows that the one
  // message reaches beyond the first sector.
  ASSERT_EQ(SL_ReadC51Flash(cam_.dal(), 0x1000, back.data(), back.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(back, std::vector<uint8_t>(700, 0xFF));
}

// ---- ranges ----

TEST_F(Zl377Test, AccessPassingTheEndIsRefusedBeforeAnyMessage) {
  // As large as the biggest count in the table, the 0x400 byte read.
  std::vector<uint8_t> buffer(0x400, 0x33);
  struct Case {
    const char* name;
    bool write;
    MAL_Context* (Zl377Test::*memory)();
    // Kept at 64 bits so that the addresses beyond 16 bits reach the handler uncut. Cut to 16
    // bits, 0x10100 would be 0x100 and look like a valid address.
    uint64_t address;
    uint64_t count;
    int32_t expected;
  };
  // Both memories end at 0x10000 and the end itself is exclusive: 0xFE00 + 0x200 = 0x10000 is
  // accepted, 0xFE00 + 0x201 is one byte too many. The sum decides, not the start address alone.
  const Case cases[] = {
      {"eeprom write over the end", true, &Zl377Test::eeprom, 0xFF00, 0x101,
       GC_ERR_INVALID_PARAMETER},
      {"eeprom read over the end", false, &Zl377Test::eeprom, 0xFFFF, 2, GC_ERR_INVALID_PARAMETER},
      {"flash write over the end", true, &Zl377Test::flash, 0xFE00, 0x201,
       GC_ERR_INVALID_PARAMETER},
      {"flash read past the end", false, &Zl377Test::flash, 0x10000, 1, GC_ERR_INVALID_PARAMETER},
      {"flash write at an address beyond 16 bits", true, &Zl377Test::flash, 0x10100, 4,
       GC_ERR_INVALID_PARAMETER},
      {"flash write ending exactly at the end", true, &Zl377Test::flash, 0xFE00, 0x200,
       GC_ERR_SUCCESS},
      {"eeprom read ending exactly at the end", false, &Zl377Test::eeprom, 0xFC00, 0x400,
       GC_ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcu().ClearRequests();
    const std::vector<uint8_t> flash_before = mcu().flash();
    MAL_Context* m = (this->*c.memory)();
    const int32_t rc = c.write ? m->handlers.Flash_Write(m, c.address, buffer.data(), c.count)
                               : m->handlers.Flash_Read(m, c.address, buffer.data(), c.count);
    EXPECT_EQ(rc, c.expected);
    if (c.expected != GC_ERR_SUCCESS) {
      EXPECT_TRUE(mcu().requests().empty());
      // Nothing wrapped round to the start of the memory.
      EXPECT_EQ(mcu().flash(), flash_before);
    } else {
      const Frames got = mcu().requests();
      ASSERT_FALSE(got.empty());
    }
  }
  // The last in-range chunk carried the address 0xFE00, not a wrapped one.
  mcu().ClearRequests();
  ASSERT_EQ(flash()->handlers.Flash_Write(flash(), 0xFE00, buffer.data(), 0x200), 0);
  // 0x200 bytes are exactly one chunk, so message 0 is the whole write and its address field is
  // the one to look at.
  ASSERT_EQ(mcu().requests().size(), 1u);
  EXPECT_EQ(Field16(mcu().requests()[0], 6), 0xFE00);
}

// ---- the resource lock ----

TEST_F(Zl377Test, LockTimeOutAnswersBusyAndSendsNoCommand) {
  struct Case {
    const char* name;
    // Takes the buffer as an argument so that cases running at the same time do not share one.
    std::function<int32_t(DAL_Context*, uint8_t*)> run;
    const char* text;
  };
  const Case cases[] = {
      {"eeprom read", [](DAL_Context* d, uint8_t* b) { return SL_ReadEEPROM(d, 0, b, 16); },
       "SL_ReadEEPROM error: resource locked\r\n"},
      {"eeprom write", [](DAL_Context* d, uint8_t* b) { return SL_WriteEEPROM(d, 0, b, 16); },
       "SL_WriteEEPROM error: resource locked\r\n"},
  };
  // The lock is a handle whose wait keeps the real clock: the cases wait out
  // its time-out side by side, each on its own thread, under one holder.
  constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
  mcu().ClearRequests();
  LockHolder holder(cam_.dal());
  // One result and one buffer for each caller thread, so the threads need no lock among
  // themselves.
  int32_t rc[kCases] = {};
  uint8_t buffers[kCases][16] = {};
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    std::vector<std::thread> callers;
    for (size_t i = 0; i < kCases; ++i) {
      // The index is captured by value; by reference, a thread could see it after the loop has
      // moved on.
      callers.emplace_back([&, i] { rc[i] = cases[i].run(cam_.dal(), buffers[i]); });
    }
    // Joined inside the logged block, so that every caller's error text is captured and all
    // results are written before they are read.
    for (std::thread& t : callers) t.join();
  });
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rc[i], GC_ERR_BUSY);
    EXPECT_NE(log.find(cases[i].text), std::string::npos) << log;
  }
  // Not even the opening command 0x90 went out: the lock is taken before the first message.
  EXPECT_TRUE(mcu().requests().empty());
}

// The mutex counts how often its owner took it. The write adds a level and must give back exactly
// that one, leaving the outer level to the test.
TEST_F(Zl377Test, SameThreadReentersTheLockAndReleasesItAfterwards) {
  ASSERT_EQ(SL_LockResourceAccess(cam_.dal()), 1);
  const std::vector<uint8_t> data = Pattern(600, 4);
  mcu().ClearRequests();
  EXPECT_EQ(SL_WriteEEPROM(cam_.dal(), 0x40, data.data(), data.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu().requests().size(), 4u);  // 0x90, two chunks, 0x91
  SL_unLockResourceAccess(cam_.dal());
  // Balanced: another thread gets the lock at once.
  std::atomic<int> got{-1};
  // The probe needs another thread, since this one would get in again even if a level were left
  // over. The zero time-out turns a leftover level into a failed wait at once.
  std::thread other([&] {
    got = WaitForSingleObject(cam_.dal()->resource_lock, 0) == WAIT_OBJECT_0 ? 1 : 0;
    if (got == 1) ReleaseMutex(cam_.dal()->resource_lock);
  });
  other.join();
  EXPECT_EQ(got.load(), 1);
}

// ---- failures midway ----

TEST_F(Zl377Test, FailedChunkEndsTheAccessWithAnErrorNeverSuccess) {
  // 1300 bytes make three chunks, so with the second one failing there is a third that would show
  // up if the access carried on.
  const std::vector<uint8_t> data = Pattern(1300, 6);
  std::vector<uint8_t> out(1300);
  struct Op {
    const char* name;
    std::function<int32_t()> run;
    // 2 for the EEPROM, where the opening command is request 0, and 1 for the flash, which starts
    // with its first chunk.
    uint32_t second_chunk;  // index of the second chunk's request
    bool closes;            // EEPROM accesses end with 0x91
  };
  const Op ops[] = {
      {"eeprom read", [&] { return SL_ReadEEPROM(cam_.dal(), 0, out.data(), 1300); }, 2, true},
      {"eeprom write", [&] { return SL_WriteEEPROM(cam_.dal(), 0, data.data(), 1300); }, 2, true},
      {"flash write", [&] { return SL_WriteC51Flash(cam_.dal(), 0, data.data(), 1300); }, 1,
       false},
      {"flash read", [&] { return SL_ReadC51Flash(cam_.dal(), 0, out.data(), 1300); }, 1, false},
  };
  for (const Op& op : ops) {
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(std::string(op.name) + (cut ? ", second chunk cut" : ", second chunk refused"));
      mcu().ClearRequests();
      int32_t rc = 0;
      kvtest::LoggedAt(KV_DL_DETAIL, [&] {
        if (cut) {
          mcu().CutRequest(op.second_chunk);
        } else {
          mcu().RefuseRequest(op.second_chunk);
        }
        rc = op.run();
      });
      EXPECT_NE(rc, GC_ERR_SUCCESS);
      // The failed request is counted too. EEPROM: opening, first chunk, failed chunk, closing, so
      // 2 + 1 + 1 = 4. Flash: 1 + 1 = 2.
      const Frames got = mcu().requests();
      // Nothing after the failed chunk but the closing command.
      ASSERT_EQ(got.size(), op.second_chunk + 1u + (op.closes ? 1u : 0u));
      // The EEPROM must be closed after a failure as well, and the error must survive that closing
      // command.
      if (op.closes) EXPECT_EQ(got.back(), Command(0x91));
    }
  }
}

// ---- reset ----

TEST_F(Zl377Test, ResetPostsWithoutTheLockAndPausesOneSecond) {
  mcu().ClearRequests();
  {
    // With the lock held elsewhere, a reset that waited for it would time out; success shows that
    // it goes ahead without the lock.
    LockHolder holder(cam_.dal());
    const uint32_t start = clock_.Now();
    EXPECT_EQ(SL_ResetDevice(cam_.dal()), GC_ERR_SUCCESS);
    // Measured on the virtual clock around the call, so the pause belongs to SL_ResetDevice and
    // callers need not add their own.
    EXPECT_GE(clock_.Now() - start, 1000u);
  }
  ASSERT_EQ(mcu().requests().size(), 1u);
  // This equals the header of a flash write of 0 bytes at address 0. A flash write of no data must
  // therefore send nothing, or it would reset the microcontroller.
  EXPECT_EQ(mcu().requests()[0], (std::vector<uint8_t>{0xF1, 0xA5, 0xF1, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(mcu().resets(), 1u);
}

// The reset itself pauses 1000 ms. A silence of 800 ms is over by then and the command is
// answered; one of 1500 ms still has about 500 ms to go, and the command fails.
TEST_F(Zl377Test, RequestsAfterTheResetPauseAreAnsweredWhenTheSilenceIsShorter) {
  struct Case {
    uint32_t silence_ms;
    bool answered;
  };
  for (const Case c : {Case{800, true}, Case{1500, false}}) {
    SCOPED_TRACE(c.silence_ms);
    mcu().SetResetSilence(c.silence_ms);
    ASSERT_EQ(SL_ResetDevice(cam_.dal()), GC_ERR_SUCCESS);
    int32_t rc = 0;
    kvtest::LoggedAt(KV_DL_DETAIL, [&] { rc = SL_SendCommandToCPU(cam_.dal(), 0x5C); });
    EXPECT_EQ(rc == GC_ERR_SUCCESS, c.answered);
    // Awake again in any case.
    clock_.Advance(2000);
    uint8_t in[4] = {1, 2, 3, 4}, out[4] = {};
    // The result of this first exchange is ignored, since the unanswered command may still disturb
    // it. The second one has to succeed.
    kvtest::LoggedAt(KV_DL_DETAIL, [&] { USB_MailBoxTest(cam_.dal(), in, out, 4); });
    EXPECT_EQ(USB_MailBoxTest(cam_.dal(), in, out, 4), GC_ERR_SUCCESS);
  }
}

// ---- the handler sets ----

TEST(Zl377Handlers, SetsCheckTheirContextAndNameTheirSource) {
  uint8_t buffer[4] = {};
  struct Case {
    const char* name;
    MAL_Fill_fn fill;
    // Part of the log text that names the reporting source, trailing space included. The ZV set
    // reports under MAL_USB, unlike the two ZL377 sets.
    const char* source;
  };
  const Case cases[] = {
      {"ZL377 CPU flash", MAL_ZL377_CPUF_Fill_Handlers, "../Layers/MAL/MAL_ZL377 "},
      {"ZL377 CPU EEPROM", MAL_ZL377_CPUEE_Fill_Handlers, "../Layers/MAL/MAL_ZL377 "},
      {"ZV CPU flash", MAL_ZV_CPUF_Fill_Handlers, "../Layers/MAL/MAL_USB "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed, so its DAL context is null, which the write below must notice and report.
    MAL_Context ctx{};
    c.fill(&ctx);
    ASSERT_NE(ctx.handlers.Initialize, nullptr);
    // Initialize succeeds without a DAL context; the check for it belongs to the accesses.
    EXPECT_EQ(ctx.handlers.Initialize(&ctx), GC_ERR_SUCCESS);
    int32_t rc = 0;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      rc = ctx.handlers.Flash_Write(&ctx, 0, buffer, 4);
    });
    EXPECT_EQ(rc, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find("ctx->DAL_context is zero"), std::string::npos) << log;
    EXPECT_NE(log.find(c.source), std::string::npos) << log;
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] { rc = ctx.handlers.Flash_Read(nullptr, 0, buffer, 4); });
    EXPECT_EQ(rc, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find("ctx is zero"), std::string::npos) << log;

    // The geometry comes from the context and not from the handler set, so the flash sets also
    // report the EEPROM's 0x10000 bytes in sectors of 256.
    ctx.memory_info = MAL_GEOMETRY_CPU_EEPROM;
    MAL_MemoryInfo info{};
    ASSERT_EQ(ctx.handlers.GetFlashInfo(&ctx, &info), GC_ERR_SUCCESS);
    EXPECT_EQ(info.flash_size_bytes, 0x10000u);
    EXPECT_EQ(info.sector_size_bytes, 256u);
  }
}

// The ZV handlers must behave like the ZL377 ones on the same microcontroller, including the
// silent erase away from address 0.
TEST_F(Zl377Test, ZvSetCarriesTheSameMessages) {
  MAL_Context zv{};
  zv.DAL_context = cam_.dal();
  ASSERT_EQ(MAL_SetupMemory(&zv, MAL_ZV_CPUF_Fill_Handlers, &MAL_GEOMETRY_CPU_FLASH), 0);
  const std::vector<uint8_t> data = Pattern(520, 7);
  mcu().ClearRequests();
  ASSERT_EQ(zv.handlers.Flash_Sector_Erase(&zv, 0x200), GC_ERR_SUCCESS);
  EXPECT_TRUE(mcu().requests().empty());
  ASSERT_EQ(zv.handlers.Flash_Write(&zv, 0x20, data.data(), data.size()), GC_ERR_SUCCESS);
  std::vector<uint8_t> back(520);
  ASSERT_EQ(zv.handlers.Flash_Read(&zv, 0x20, back.data(), back.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(back, data);
  // 520 bytes are 512 + 8, so two messages for the write and two for the read.
  EXPECT_EQ(mcu().requests().size(), 4u);
}

// ---- whole memories through the raw files ----

class Zl377FilesTest : public Zl377Test {
 protected:
  // Stacks the layers: each raw file works on one memory context, and the universal context
  // reaches both raw files through the selected file id. The base class is built first, so the
  // memory contexts are ready here.
  Zl377FilesTest() {
    EXPECT_EQ(FAL_KV_Flash_File_As_Raw_Init(&eeprom_file_, eeprom()), GC_ERR_SUCCESS);
    EXPECT_EQ(FAL_KV_Flash_File_As_Raw_Init(&cpu1_file_, flash()), GC_ERR_SUCCESS);
    universal_.eeprom_ctx = &eeprom_file_;
    universal_.cpu1_ctx = &cpu1_file_;
    FAL_KV_Flash_Files_Univ_Init(&universal_);
    EXPECT_EQ(universal_.handlers.SetFileAccessKey(
                  &universal_, FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_31)),
              GC_ERR_SUCCESS);
  }
  // Releases the raw files while the memory contexts of the base class still exist.
  ~Zl377FilesTest() override {
    FAL_KV_Flash_Raw_DeInit(&eeprom_file_);
    FAL_KV_Flash_Raw_DeInit(&cpu1_file_);
  }
  // Selects the file first and returns the selector's error unchanged, so nothing is written to a
  // file selected earlier.
  int32_t Write(uint32_t id, const std::vector<uint8_t>& data) {
    const int32_t r = universal_.handlers.SetFileSelector(&universal_, id);
    if (r != GC_ERR_SUCCESS) return r;
    return FAL_WriteBufferToSelectedFile(&universal_, data.data(),
                                         static_cast<uint32_t>(data.size()));
  }
  int32_t Read(uint32_t id, std::vector<uint8_t>* out) {
    const int32_t r = universal_.handlers.SetFileSelector(&universal_, id);
    if (r != GC_ERR_SUCCESS) return r;
    out->assign(0x10000, 0);
    // The buffer has the size of a whole memory, and the result is then cut to the bytes
    // delivered. A short read thus gives a shorter vector and fails the comparison.
    uint32_t size = 0x10000, got = 0;
    const int32_t rc = FAL_ReadSelectedFileToBuffer(&universal_, out->data(), &size, &got);
    out->resize(got);
    return rc;
  }

  FAL_Context eeprom_file_{};
  FAL_Context cpu1_file_{};
  FAL_Context universal_{};
};

TEST_F(Zl377FilesTest, WholeMemoriesRoundTripByteIdentical) {
  struct Case {
    uint32_t id;
    uint32_t seed;
    // A pointer to the personality's accessor, so that each file id is paired with the memory it
    // must land in.
    std::vector<uint8_t> (McuPersonality::*memory)() const;
  };
  for (const Case& c : {Case{FAL_FILE_EEPROM1, 11, &McuPersonality::eeprom},
                        Case{FAL_FILE_FW_CPU1, 12, &McuPersonality::flash}}) {
    SCOPED_TRACE(c.id);
    const std::vector<uint8_t> image = Pattern(0x10000, c.seed);
    ASSERT_EQ(Write(c.id, image), GC_ERR_SUCCESS);
    // Looks at the device's memory directly. Compared inside EXPECT_TRUE, a mismatch is reported
    // without printing image contents.
    EXPECT_TRUE((mcu().*c.memory)() == image);
    std::vector<uint8_t> back;
    ASSERT_EQ(Read(c.id, &back), GC_ERR_SUCCESS);
    EXPECT_TRUE(back == image);
  }
}

TEST_F(Zl377FilesTest, MessageCutMidwayFailsTheFileWrite) {
  // Both ids are converted to one type because the braced list of a range loop needs a common
  // element type.
  for (uint32_t id : {uint32_t{FAL_FILE_EEPROM1}, uint32_t{FAL_FILE_FW_CPU1}}) {
    SCOPED_TRACE(id);
    // At no more than 512 bytes a chunk, the 0x10000 bytes need at least 128 messages, so the cut
    // leaves much of the image unsent.
    const std::vector<uint8_t> image = Pattern(0x10000, 20 + id);
    int32_t rc = 0;
    kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      mcu().CutRequest(40);  // in the middle of the image
      rc = Write(id, image);
    });
    EXPECT_NE(rc, GC_ERR_SUCCESS);
  }
}

}  // namespace
