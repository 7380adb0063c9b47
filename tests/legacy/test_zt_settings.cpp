// The zt family's settings handlers on the kit's USB 3.0 camera with the zt
// family and its direct quadlet and TG port: the entries hardware
// initialisation installs, the registers the gain, LED, trigger, reset and
// extension handlers write, TG memory through the extensions, the mode
// descriptors and the mode set they feed, the field information of the
// field at the ring's read index, the refusal of a transport without the
// operation a handler needs, and the camera-profile text.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/comStuff.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zt_profile.h"

namespace zt_settings_test {

using QletWrite = fakehw::LegacyDirectTgPort::QletWrite;
using TgAccess = fakehw::LegacyDirectTgPort::TgAccess;

// The four characters are packed with the first one in the top byte, so the value is 0x5A543033.
// The fixture gives it to the harness as the camera code.
constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';

// A recorded area whose thirds, quarters and sixths round differently, so
// that each mode's formula shows in its size.
kvtest::ZtTestGeometry Geometry() {
  // With 100 by 91, the width over 3 and over 6 and twice the height over 3, 4 and 6 all leave
  // remainders. Changing either number means working out the mode descriptor table again by hand.
  kvtest::ZtTestGeometry g;
  g.hrecord = 100;
  g.vrecord = 91;
  // 300 is 0x12C and does not fit in one byte, so a gain cut to eight bits would show in the
  // register tests.
  g.def_gain = 300;
  return g;
}

// Handlers have different signatures, so their addresses are brought to one pointer type for
// comparison. The converted pointer is only compared here; calling through it would need a cast
// back to the handler's own type.
template <typename F>
ZtAnyEntry Entry(F* function) {
  return reinterpret_cast<ZtAnyEntry>(function);
}

// The kit camera initialised as a zt camera; the test's handle carries the
// direct port.
class ZtSettingsCamera : public ::testing::Test {
 protected:
  // The order matters: the family and its port are chosen before the handle is opened, and
  // hardware initialisation fills the entry table that the tests call through. A failed ASSERT
  // here makes GoogleTest skip the test body but still run TearDown.
  void SetUp() override {
    // The tests look at a built sequence before anything sends it.
    port_ = &harness_.UseZtFamily(kvtest::ZtProfileText(Geometry()),
                                  kvtest::LegacyCameraHarness::ZtPortHandles::kTestHandlesOnly);
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
  }
  // handle_ is still null when SetUp stopped before or at Open, and then there is nothing to
  // uninitialise.
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }

  // mark is the length of the write log taken earlier, so the result is what was logged after that
  // moment. The log is copied first so that both iterators belong to the same vector. It must not
  // have become shorter than mark, or the range would be invalid.
  std::vector<QletWrite> QletsSince(size_t mark) const {
    const std::vector<QletWrite> all = port_->qlet_writes();
    return std::vector<QletWrite>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
  // This works like QletsSince, for the log of TG memory reads and writes. The two logs are
  // separate, so each needs its own mark.
  std::vector<TgAccess> AccessesSince(size_t mark) const {
    const std::vector<TgAccess> all = port_->tg_accesses();
    return std::vector<TgAccess>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }

  kvtest::LegacyCameraHarness harness_{kvtest::LegacyHarnessCamera::kKitUsb3, kZtCode};
  fakehw::LegacyDirectTgPort* port_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// ---- the entries -------------------------------------------------------------------

TEST_F(ZtSettingsCamera, InitialisationInstallsTheFamilysEntriesOverTheZfOnes) {
  // The slots the zt initialiser writes, with the entry each must hold.
  const std::map<uint32_t, ZtAnyEntry> zt_slots = {
      {kFtbl_PollStatus, Entry(&zt_PollStatus)},
      {kFtbl_SaveCameraProfile, Entry(&zt_SaveCameraProfile)},
      {kFtbl_ParseProfileKeys, Entry(&zt_ParseProfileKeys)},
      {kFtbl_ParseTGProfileText, Entry(&zt_ParseTGProfileText)},
      {kFtbl_ParseProfile, Entry(&zt_ParseProfile)},
      {kFtbl_ResetHardware, Entry(&zt_ResetHardware)},
      {kFtbl_SetGain, Entry(&zt_SetGain)},
      {kFtbl_GetGainInfo, Entry(&zt_GetGainInfo)},
      {kFtbl_SetLED, Entry(&zt_SetLED)},
      {kFtbl_PingTrigger, Entry(&zt_PingTrigger)},
      {kFtbl_ResetCamera, Entry(&zt_ResetCamera)},
      {kFtbl_CalculateBlackLevel, Entry(&zt_CalculateBlackLevel)},
      {kFtbl_SetExtention, Entry(&zt_SetExtention)},
      {kFtbl_GetExtention, Entry(&zt_GetExtention)},
      {kFtbl_GetModeDescriptor, Entry(&zt_GetModeDescriptor)},
      {kFtbl_ApplyDefaultGain, Entry(&zt_ApplyDefaultGain)},
      {kFtbl_SetMode, Entry(&zt_SetMode)},
      {kFtbl_UpdateFrame, Entry(&UpdateFrameBuffer)},
      {kFtbl_UpdateBayerFrame, Entry(&UpdateBayerFrameBuffer)},
      {kFtbl_ProcessFrame, Entry(&zt_ProcessFrame)},
      {kFtbl_RetrieveBitmapAdv, Entry(&zt_RetrieveBitmapAdv)},
      {kFtbl_IsFrameComplete, Entry(&zt_IsFrameComplete)},
      {kFtbl_RetrieveFrame, Entry(&zt_RetrieveFrame)},
      {kFtbl_RetrieveFrameEx, Entry(&zt_RetrieveFrameEx)},
      {kFtbl_RetrieveFrameBayerEx, Entry(&zt_RetrieveFrameBayerEx)},
      {kFtbl_RetrieveFramePlaneEx, Entry(&zt_RetrieveFramePlaneEx)},
      {kFtbl_GetRawPixel, Entry(&zt_GetRawPixel)},
      {kFtbl_GetRawPixelEx, Entry(&zt_GetRawPixelEx)},
      {kFtbl_GetMeans, Entry(&zt_GetMeans)},
      {kFtbl_ParseProfileFFS, Entry(&ztParseProfile)},
      {kFtbl_GetFieldInfo, Entry(&zt_GetFieldInfo)},
      {kFtbl_WriteBadPixelsListText, Entry(&zt_WriteBadPixelsListText)},
      {kFtbl_UpdateFrameShading, Entry(&UpdateFrameBufferShading)},
      {kFtbl_WorkerThread, Entry(&zt_WorkerThread)},
      // Emptied by the zt initialiser.
      {kFtbl_PollCooler, nullptr},
      {kFtbl_ParseProfileNFFS, nullptr},
      {kFtbl_ReadBadPixelsListText, nullptr},
      {kFtbl_CorrectBadPixels, Entry(&zt_CorrectBadPixels)},
      {kFtbl_SaveBadPixelsList, Entry(&zt_SaveBadPixelsList)},
  };
  // Every other slot keeps what the zf initialiser writes into an empty table.
  auto zf_camera = std::make_unique<_CAMERA>();
  // The reference table is built in a camera object of its own, so the camera under test keeps the
  // table that initialisation gave it.
  ASSERT_EQ(KV_OK, zf_InitFtbl(nullptr, zf_camera.get()));
  const CameraFtbl* zf_table = &zf_camera->camera_ftbl;
  const CameraFtbl* table = &camera_->camera_ftbl;
  // All slots are walked, not just those in the map, so a zt entry installed in a slot the map
  // does not list fails as well.
  for (uint32_t pos = 0; pos < kCameraFtblSlots; ++pos) {
    const auto it = zt_slots.find(pos);
    // The choice rests on whether the slot is in the map, not on whether its entry is null. Three
    // slots are listed with null, and a null test would wrongly fall back to the zf entry for
    // them.
    const ZtAnyEntry expected = it != zt_slots.end() ? it->second : ztFtblGetEntry(zf_table, pos);
    EXPECT_EQ(expected, ztFtblGetEntry(table, pos))
        << "slot " << pos << " " << ztFtblEmptyAnswer(pos)->name;
  }
}

// ---- register writes ---------------------------------------------------------------

TEST_F(ZtSettingsCamera, HandlersWriteTheirRegisters) {
  *ztctx::tg_control_word(camera_) = 28;  // trigger mode 1, positive edge
  struct Case {
    const char* name;
    std::function<int32_t(ZTDEVICEHANDLE*)> call;
    // These are address and value pairs in the order they must be sent. The whole list is
    // compared, so a missing, extra or swapped write fails.
    std::vector<QletWrite> expected;
  };
  // Gain 0x2A5 goes out as 0x2A5 shifted left by 8 with 1 in the low byte, giving 0x2A501, while
  // the default gain has 4 there: 300 gives 0x12C04. The ping writes 28 with bit 0x40 set, which
  // is 92, and then 28 again. The plain default gain row must stay before the extension row,
  // because extension 1001 replaces the stored 300 with 0x155.
  const Case cases[] = {
      {"gain", [](ZTDEVICEHANDLE* h) { return ztSetGain(h, 0x2A5); }, {{0x48C4, 0x2A501}}},
      {"LED", [](ZTDEVICEHANDLE* h) { return ztSetLED(h, 2, 0x5A); }, {{0x48CC, 0x5A}}},
      {"trigger ping", [](ZTDEVICEHANDLE* h) { return ztPingTrigger(h); },
       {{0x48C0, 28 | 0x40}, {0x48C0, 28}}},
      {"camera reset", [](ZTDEVICEHANDLE* h) { return ztResetCamera(h); }, {{0x48FC, 0}}},
      {"hardware reset", [](ZTDEVICEHANDLE* h) { return ztResetHardware(h); }, {{0x48C0, 1}}},
      {"default gain",
       [](ZTDEVICEHANDLE* h) { return h->camera->camera_ftbl.ApplyDefaultGain(h, h->camera); },
       {{0x48C4, 300 << 8 | 4}}},
      // VSUB 3.5 (16.16 in the low 24 bits): code 3.5 x 10 x 218 / 128 = 59.6.
      {"VSUB", [](ZTDEVICEHANDLE* h) { return ztSetExtention(h, 1000, 0xAB038000); },
       {{0x4880, 59}}},
      // VSUB 200: code 3406 keeps its low byte.
      {"VSUB low byte", [](ZTDEVICEHANDLE* h) { return ztSetExtention(h, 1000, 0xC80000); },
       {{0x4880, 3406 & 0xFF}}},
      {"default gain extension", [](ZTDEVICEHANDLE* h) { return ztSetExtention(h, 1001, 0x155); },
       {{0x48C4, 0x155 << 8 | 4}}},
  };
  // Both marks are taken anew for each row, so a row is judged only by its own traffic. Stored
  // settings do carry over from one row to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = port_->qlet_writes().size();
    const size_t tg_mark = port_->tg_accesses().size();
    EXPECT_EQ(KV_OK, c.call(handle_));
    EXPECT_EQ(c.expected, QletsSince(mark));
    // These handlers reach the camera through quadlet writes alone, so a TG memory access during
    // any row is an error.
    EXPECT_TRUE(AccessesSince(tg_mark).empty());
  }
}

// The three words are set to 0 first, so the value 1 found afterwards must come from the reset and
// not from initialisation.
TEST_F(ZtSettingsCamera, HardwareResetLoadsTheSequenceFromScratchWithField1) {
  *ztctx::tg_stopped(camera_) = 0;
  *ztctx::field_parity(camera_) = 0;
  *ztctx::field_description_index(camera_) = 0;
  ASSERT_EQ(KV_OK, ztResetHardware(handle_));
  EXPECT_EQ(1u, *ztctx::tg_stopped(camera_));
  EXPECT_EQ(1u, *ztctx::field_parity(camera_));
  EXPECT_EQ(1u, *ztctx::field_description_index(camera_));
}

// The status thread's poll reads and writes the same words under the TG
// load lock: a reset while another thread holds it waits for it, and one
// that does not get it changes nothing and sends nothing.
TEST_F(ZtSettingsCamera, HardwareResetTakesTheTgLoadLock) {
  *ztctx::tg_stopped(camera_) = 0;
  *ztctx::field_parity(camera_) = 0;
  *ztctx::field_description_index(camera_) = 0;
  // held tells the test thread that the lock is taken, and done tells the holder to let go. They
  // are atomic because two threads read and write them without another lock.
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  // The lock has to be held by a second thread. A Windows mutex can be taken again by the thread
  // that owns it, so a reset from the owning thread would go through without waiting. For the same
  // reason the release happens in this thread, since only the owner may release a mutex.
  std::thread holder([&] {
    if (WaitForSingleObject(ztTgLoadLock(camera_), 5000) != WAIT_OBJECT_0) return;
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)ReleaseMutex(ztTgLoadLock(camera_));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const size_t mark = port_->qlet_writes().size();
  // The holder keeps the lock until done is set further down, so this call can end only by giving
  // up its wait. The three words are then still 0, which shows that they are not touched before
  // the lock is obtained.
  EXPECT_EQ(KV_TIMEOUT, ztResetHardware(handle_));
  EXPECT_EQ(mark, port_->qlet_writes().size());
  EXPECT_EQ(0u, *ztctx::tg_stopped(camera_));
  EXPECT_EQ(0u, *ztctx::field_parity(camera_));
  EXPECT_EQ(0u, *ztctx::field_description_index(camera_));
  // done must be set before the join, because the holder loops until it sees it. After the join
  // the mutex has been released, and the same reset now succeeds.
  done = true;
  holder.join();
  ASSERT_EQ(KV_OK, ztResetHardware(handle_));
  EXPECT_EQ(1u, *ztctx::tg_stopped(camera_));
}

TEST_F(ZtSettingsCamera, GainInfoReportsTheRangeAndTheDefaultGain) {
  float minimum = 0;
  float maximum = 0;
  uint32_t steps = 0;
  uint32_t base = 0;
  ASSERT_EQ(KV_OK, ztGetGainInfo(handle_, &minimum, &maximum, &steps, &base));
  EXPECT_FLOAT_EQ(6.0f, minimum);
  EXPECT_FLOAT_EQ(42.0f, maximum);
  EXPECT_EQ(1024u, steps);
  EXPECT_EQ(300u, base);  // the profile's DefGain
  // Extension 1001 changes the same default gain that the gain information reports as its base, so
  // 512 replaces the profile's 300 at once.
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1001, 512));
  ASSERT_EQ(KV_OK, ztGetGainInfo(handle_, &minimum, &maximum, &steps, &base));
  EXPECT_EQ(512u, base);
}

// ---- extensions --------------------------------------------------------------------

TEST_F(ZtSettingsCamera, ExtensionsKeepVsubAndDefaultGainAndReachTgMemory) {
  // VSUB and the default gain read back as they were set.
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1000, 0x38000));
  // The word is 16.16 fixed point: 0x38000 is 3 in the upper part and 0x8000 / 0x10000 = 0.5 in
  // the lower part. Reading back multiplies the other way, 3.5 x 65536 = 0x38000.
  EXPECT_FLOAT_EQ(3.5f, *ztctx::vsub(camera_));
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1000, &value));
  EXPECT_EQ(0x38000u, value);
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1001, 0x155));
  EXPECT_EQ(0x155, *ztctx::default_gain(camera_));
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1001, &value));
  EXPECT_EQ(0x155u, value);

  // 1003 and 1004: the top byte to the TG address in the low 24 bits, four
  // bytes written; the get reads four bytes at the address in the word.
  fakehw::LegacyTgModel& model = *harness_.tg_model();
  struct TgCase {
    uint32_t type;
    uint32_t address;
    uint8_t byte;
  };
  for (const TgCase& c : {TgCase{1003, 0x800010, 0xA5}, TgCase{1004, 0x800020, 0x3C}}) {
    SCOPED_TRACE(c.type);
    const size_t mark = port_->tg_accesses().size();
    // For the first case the word is 0xA5800010. The byte is widened to uint32_t before the shift,
    // because as a promoted int a value of 0x80 or more shifted by 24 would not fit.
    ASSERT_EQ(KV_OK, ztSetExtention(handle_, c.type, uint32_t{c.byte} << 24 | c.address));
    uint8_t stored = 0;
    // The model is looked up by the low 16 bits of the address, so 0x800010 is found at 0x0010.
    ASSERT_TRUE(model.Byte(0, c.address & 0xFFFF, &stored));
    EXPECT_EQ(c.byte, stored);
    // The word works in both directions: it carries the address into the call and the four bytes
    // read out of it.
    uint32_t word = c.address;
    ASSERT_EQ(KV_OK, ztGetExtention(handle_, c.type, &word));
    // The word equals the single byte because the set also wrote three zero bytes after it: A5 00
    // 00 00 read with the lowest byte first is 0xA5.
    EXPECT_EQ(c.byte, word);
    const std::vector<TgAccess> accesses = AccessesSince(mark);
    ASSERT_EQ(2u, accesses.size());
    EXPECT_TRUE(accesses[0].write);
    EXPECT_EQ(c.address, accesses[0].address);
    EXPECT_EQ(4u, accesses[0].length);
    // A set also clears the three bytes that follow the address. The two cases lie 16 bytes apart,
    // so neither disturbs the other.
    EXPECT_EQ((std::vector<uint8_t>{c.byte, 0, 0, 0}), accesses[0].data);
    EXPECT_FALSE(accesses[1].write);
    EXPECT_EQ(c.address, accesses[1].address);
    EXPECT_EQ(4u, accesses[1].length);
  }

  // 1007 reads the four bytes at 0xCD0000 whatever the word holds.
  const uint8_t group[4] = {0x12, 0x34, 0x02, 0x00};
  model.Write(0xCD0000, group, sizeof(group));
  const size_t mark = port_->tg_accesses().size();
  value = 0x800010;
  ASSERT_EQ(KV_OK, ztGetExtention(handle_, 1007, &value));
  // The bytes 12 34 02 00 are joined with the first one lowest, which gives 0x00023412.
  EXPECT_EQ(0x00023412u, value);
  const std::vector<TgAccess> accesses = AccessesSince(mark);
  ASSERT_EQ(1u, accesses.size());
  EXPECT_FALSE(accesses[0].write);
  EXPECT_EQ(0xCD0000u, accesses[0].address);
  EXPECT_EQ(4u, accesses[0].length);
}

// The refused numbers include the neighbours of the accepted ones, such as 999, 1002 and 1008, so
// a range check in place of exact numbers would be noticed.
TEST_F(ZtSettingsCamera, OtherExtensionsAreRefusedWithoutReachingTheCamera) {
  const size_t qlet_mark = port_->qlet_writes().size();
  const size_t tg_mark = port_->tg_accesses().size();
  for (uint32_t type : {0u, 999u, 1002u, 1005u, 1006u, 1008u, 2000u}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(KV_INVALID_ARG, ztSetExtention(handle_, type, 0x800010));
    uint32_t value = 0x800010;
    EXPECT_EQ(KV_INVALID_ARG, ztGetExtention(handle_, type, &value));
    // A refused get must leave the caller's word alone. It starts at a nonzero value, so a handler
    // that cleared it first would fail.
    EXPECT_EQ(0x800010u, value);
  }
  // 1007 is read only.
  EXPECT_EQ(KV_INVALID_ARG, ztSetExtention(handle_, 1007, 0x800010));
  EXPECT_TRUE(QletsSince(qlet_mark).empty());
  EXPECT_TRUE(AccessesSince(tg_mark).empty());
}

// ---- mode descriptors --------------------------------------------------------------

TEST_F(ZtSettingsCamera, ModeDescriptorsFollowTheRecordedArea) {
  // Hrecord 100, Vrecord 91.
  struct Case {
    uint32_t mode;
    // The last two members are named color_filter and flags. A mode set copies them into
    // sixth_value and readout_schema of the field description.
    ZtModeDescriptor expected;  // width, height, fields, bin x, bin y, sixth, schema
  };
  // The heights are twice Vrecord over the vertical binning, rounded down: 182 / 3 gives 60, 182 /
  // 4 gives 45 and 182 / 6 gives 30. Widths do not all round the same way: 100 / 3 is expected as
  // 34, but 100 / 6 as 16.
  const Case cases[] = {
      {0, {50, 91, 1, 2, 2, 1, 0}},  {1, {100, 182, 2, 1, 1, 1, 2}},
      {2, {100, 182, 2, 1, 1, 1, 3}}, {3, {50, 91, 2, 2, 2, 1, 2}},
      {4, {34, 60, 2, 3, 3, 1, 2}},  {5, {25, 45, 2, 4, 4, 1, 2}},
      {6, {50, 91, 1, 2, 2, 0, 1}},  {7, {25, 45, 1, 4, 4, 0, 1}},
      {8, {16, 30, 1, 6, 6, 0, 1}},  {9, {16, 30, 1, 6, 6, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ZtModeDescriptor d{};
    ASSERT_EQ(KV_OK, ztGetModeDescriptor(handle_, c.mode, &d));
    EXPECT_EQ(c.expected.width, d.width);
    EXPECT_EQ(c.expected.height, d.height);
    EXPECT_EQ(c.expected.fields, d.fields);
    EXPECT_EQ(c.expected.bin_x, d.bin_x);
    EXPECT_EQ(c.expected.bin_y, d.bin_y);
    EXPECT_EQ(c.expected.color_filter, d.color_filter);
    EXPECT_EQ(c.expected.flags, d.flags);
  }
  // Mode 10 is the first number past the table. The descriptor is filled with 7 beforehand, so a
  // write before the mode check would show.
  ZtModeDescriptor untouched{7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(KV_INVALID_ARG, ztGetModeDescriptor(handle_, 10, &untouched));
  EXPECT_EQ(7u, untouched.width);
  EXPECT_EQ(KV_INVALID_ARG, ztSetMode(handle_, 1000, 10, 0, 0, 0, 0));
  // A refused mode must not leave a sequence marked for switching, or the worker could take up one
  // that was never built for it.
  EXPECT_EQ(0u, *ztctx::tg_pending_switch(camera_));
}

TEST_F(ZtSettingsCamera, ASetModeBuildsTheSequenceFromTheModesDescriptor) {
  // The two modes differ in every member: 1 is unbinned with two fields, and 7 is binned by four
  // with a single field. The second pass would therefore expose values left over from the first.
  for (uint32_t mode : {1u, 7u}) {
    SCOPED_TRACE(mode);
    *ztctx::tg_pending_switch(camera_) = 0;
    ZtModeDescriptor d{};
    ASSERT_EQ(KV_OK, ztGetModeDescriptor(handle_, mode, &d));
    ASSERT_EQ(KV_OK, ztSetMode(handle_, 1000, mode, 0, 0, 0, 0));
    // The flag is cleared at the start of each pass, so the 1 seen here belongs to this mode set.
    EXPECT_EQ(1u, *ztctx::tg_pending_switch(camera_));
    EXPECT_GT(*ztctx::tg_step_count(camera_), 0u);
    // The description of the inactive index takes the mode's whole area.
    const uint32_t inactive = *ztctx::field_description_index(camera_) == 0 ? 1 : 0;
    // The new mode goes into the description that is not current. With the current index 0 that is
    // description 1, and the current one is not examined here.
    const ZtFieldDescription* fd = ztFieldDescription(camera_, inactive);
    EXPECT_EQ(mode, fd->mode);
    EXPECT_EQ(d.width, fd->width);
    EXPECT_EQ(d.height, fd->height);
    EXPECT_EQ(d.fields, fd->fields);
    EXPECT_EQ(d.bin_x, fd->bin_x);
    EXPECT_EQ(d.bin_y, fd->bin_y);
    EXPECT_EQ(d.color_filter, fd->sixth_value);
    EXPECT_EQ(d.flags, fd->readout_schema);
  }
}

// ---- field information -------------------------------------------------------------

// A field buffer of the zt layout (header, description copy, pixels) with a
// field of mode 3 at (10, 6), 40 x 30, exposed 12.5 ms.
struct FieldBuffer {
  // The pixel part is 128 x 8 samples of two bytes, 2048 bytes in all, with the record and
  // description copy in the extra bytes. It does not have to hold the 40 x 30 window, as the field
  // information only reports those numbers.
  static constexpr uint32_t kLineLength = 128;
  static constexpr uint32_t kLines = 8;
  FieldBuffer()
      : bytes(static_cast<uint8_t*>(
            calloc(kLineLength * kLines * 2 + kZtztFieldExtraBytes, 1))) {
    ZtFieldRecord* f = field();
    f->field_counter = 77;
    f->format = 12;
    // data points into the same block as the record, so the record is usable only while this block
    // exists.
    f->data = reinterpret_cast<const uint8_t*>(ztztFieldPixels(f));
    ZtFieldDescription* d = ztztFieldDescription(f);
    d->exposure = 0.0125;
    d->mode = 3;
    d->offset_x = 10;
    d->offset_y = 6;
    d->width = 40;
    d->height = 30;
    d->line_length = kLineLength;
    d->lines_per_field = kLines;
    d->field_number = 77;
  }
  ~FieldBuffer() { free(bytes); }
  ZtFieldRecord* field() { return reinterpret_cast<ZtFieldRecord*>(bytes); }
  uint8_t* bytes;
};

// Puts a four-entry ring into the acquisition state as a running worker
// would keep it, and restores the state's own values when it goes.
class RingInState {
 public:
  // The delegated constructor runs first and saves the state's own values; only then are they
  // overwritten here. Doing it in the other order would save the test ring and restore that.
  RingInState(_CAMERA* camera, std::array<ZtFieldRecord*, 4> entries, uint32_t read_index)
      : RingInState(camera) {
    entries_ = entries;
    // The state gets a pointer to the array inside this object, so the object has to stay in place
    // for as long as the state uses the ring.
    state_->field_records = entries_.data();
    state_->field_buffer_count = static_cast<uint32_t>(entries_.size());
    state_->read_index = read_index;
  }
  // No ring at all.
  RingInState(_CAMERA* camera, std::nullptr_t) : RingInState(camera) {
    // Only the pointer is cleared. Count and read index keep the state's own values, so the null
    // pointer alone has to lead to the refusal.
    state_->field_records = nullptr;
  }
  // The body runs before entries_ is destroyed, so the state never points at a dead array. When a
  // test ends, this also happens before TearDown, and ztUninitialize sees the acquisition state as
  // it was.
  ~RingInState() {
    state_->running = running_;
    state_->field_records = records_;
    state_->field_buffer_count = count_;
    state_->read_index = read_index_;
  }

 private:
  explicit RingInState(_CAMERA* camera)
      : state_(ztAcquisitionStateOf(camera)),
        running_(state_->running),
        records_(state_->field_records),
        count_(state_->field_buffer_count),
        read_index_(state_->read_index) {
    state_->running = 1;  // the field information is asked of a running acquisition
  }

  // state_ must remain declared before the saved values, because members are initialised in
  // declaration order and the others are read through it.
  ZtAcquisitionState* state_;
  uint32_t running_;
  ZtFieldRecord** records_;
  uint32_t count_;
  uint32_t read_index_;
  std::array<ZtFieldRecord*, 4> entries_{};
};

TEST_F(ZtSettingsCamera, FieldInformationFillsWhatVersionAndSizeAdmit) {
  *ztctx::api_gain(camera_) = 2.5;
  FieldBuffer buffer;
  FieldBuffer other;
  // Both buffers have 77 as the record's field_counter. Only the description's field_number tells
  // them apart, so 76 in the answer would mean that the wrong ring entry was read.
  ztztFieldDescription(other.field())->field_number = 76;
  // The ring is declared after the buffers and so goes away first, which takes their pointers out
  // of the state before the memory is freed.
  RingInState ring(camera_, {other.field(), nullptr, buffer.field(), nullptr}, 2);
  struct Case {
    uint16_t version;
    uint16_t size;
    bool mode, window, exposure;
  };
  // A member is filled only if both version and size allow it: mode from version 1 and 12 bytes,
  // the window from version 2 and 20 bytes, exposure and gain from version 3 and 28 bytes. Each
  // limit is tested with one byte too few and with exactly enough. The first row shows that a
  // large size does not make up for version 0.
  const Case cases[] = {
      {0, 32, false, false, false}, {1, 11, false, false, false}, {1, 12, true, false, false},
      {2, 19, true, false, false},  {2, 20, true, true, false},   {3, 27, true, true, false},
      {3, 28, true, true, true},    {4, 32, true, true, true},
  };
  constexpr uint8_t kUntouched = 0xEE;
  ZtFieldInfo blank;
  // Every byte gets a pattern that none of the expected values has, so a member the call left
  // alone can be told from one it set to zero.
  std::memset(&blank, kUntouched, sizeof(blank));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " size " << c.size);
    ZtFieldInfo info = blank;
    info.version = c.version;
    info.size = c.size;
    ASSERT_EQ(KV_OK, ztGetFieldInfo(handle_, &info));
    // The counter is expected in every row, even for version 0.
    EXPECT_EQ(77u, info.field_counter);
    EXPECT_EQ(c.mode ? 3u : blank.mode, info.mode);
    EXPECT_EQ(c.window ? 10 : blank.offset_x, info.offset_x);
    EXPECT_EQ(c.window ? 6 : blank.offset_y, info.offset_y);
    EXPECT_EQ(c.window ? 40 : blank.width, info.width);
    EXPECT_EQ(c.window ? 30 : blank.height, info.height);
    // The description holds seconds and the answer microseconds: 0.0125 s becomes 12500.
    EXPECT_EQ(c.exposure ? 12500u : blank.exposure, info.exposure);
    if (c.exposure) {
      EXPECT_FLOAT_EQ(2.5f, info.gain);
    } else {
      // The gain is compared byte by byte, since the point is that the pattern was not touched,
      // whatever number it makes as a float.
      EXPECT_EQ(0, std::memcmp(&blank.gain, &info.gain, sizeof(info.gain)));
    }
    EXPECT_EQ(blank.change_flag, info.change_flag);
  }
}

TEST_F(ZtSettingsCamera, FieldInformationWithoutAFieldAtTheReadIndexAnswersNoImage) {
  FieldBuffer buffer;
  ZtFieldInfo info{};
  info.version = 3;
  // Version and size admit all members, so the refusals below can come only from the ring.
  info.size = sizeof(info);
  {
    // The inner scope restores the state before the next ring saves it, so each ring starts from
    // the state's real values.
    RingInState ring(camera_, nullptr);
    EXPECT_EQ(KV_NO_IMAGE, ztGetFieldInfo(handle_, &info));
  }
  {
    // There is a field at index 0 but none at the read index 1. The call must not go looking for a
    // field in other entries.
    RingInState ring(camera_, {buffer.field(), nullptr, nullptr, nullptr}, 1);
    EXPECT_EQ(KV_NO_IMAGE, ztGetFieldInfo(handle_, &info));
  }
  EXPECT_EQ(0u, info.field_counter);
}

// ---- refusals ----------------------------------------------------------------------

TEST_F(ZtSettingsCamera, ATransportWithoutTheOperationIsRefusedAndNothingChanges) {
  // Each case names the one transport operation that is taken away; the others stay, so the
  // refusal can be traced to that one.
  enum class Missing { kWriteQlet, kReadTgMemory, kWriteTgMemory };
  struct Case {
    const char* name;
    Missing missing;
    std::function<int32_t(ZTDEVICEHANDLE*)> call;
  };
  const Case cases[] = {
      {"gain", Missing::kWriteQlet, [](ZTDEVICEHANDLE* h) { return ztSetGain(h, 5); }},
      {"LED", Missing::kWriteQlet, [](ZTDEVICEHANDLE* h) { return ztSetLED(h, 1, 1); }},
      {"ping", Missing::kWriteQlet, [](ZTDEVICEHANDLE* h) { return ztPingTrigger(h); }},
      {"camera reset", Missing::kWriteQlet, [](ZTDEVICEHANDLE* h) { return ztResetCamera(h); }},
      {"hardware reset", Missing::kWriteQlet,
       [](ZTDEVICEHANDLE* h) { return ztResetHardware(h); }},
      {"default gain", Missing::kWriteQlet,
       [](ZTDEVICEHANDLE* h) { return h->camera->camera_ftbl.ApplyDefaultGain(h, h->camera); }},
      {"VSUB", Missing::kWriteQlet,
       [](ZTDEVICEHANDLE* h) { return ztSetExtention(h, 1000, 0x50000); }},
      {"default gain extension", Missing::kWriteQlet,
       [](ZTDEVICEHANDLE* h) { return ztSetExtention(h, 1001, 77); }},
      {"TG byte 1003", Missing::kWriteTgMemory,
       [](ZTDEVICEHANDLE* h) { return ztSetExtention(h, 1003, 0x11800010); }},
      {"TG byte 1004", Missing::kWriteTgMemory,
       [](ZTDEVICEHANDLE* h) { return ztSetExtention(h, 1004, 0x11800010); }},
      {"TG read 1003", Missing::kReadTgMemory,
       [](ZTDEVICEHANDLE* h) {
         uint32_t word = 0x800010;
         return ztGetExtention(h, 1003, &word);
       }},
      {"TG read 1007", Missing::kReadTgMemory,
       [](ZTDEVICEHANDLE* h) {
         uint32_t word = 0;
         return ztGetExtention(h, 1007, &word);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *ztctx::vsub(camera_) = 1.25f;
    *ztctx::default_gain(camera_) = 300;
    *ztctx::tg_stopped(camera_) = 0;
    *ztctx::field_parity(camera_) = 0;
    *ztctx::field_description_index(camera_) = 0;
    const size_t qlet_mark = port_->qlet_writes().size();
    const size_t tg_mark = port_->tg_accesses().size();
    // The whole transport is kept and put back before the checks, so the next case and TearDown
    // work with a complete one.
    const ZTTRANSPORT saved = handle_->transport;
    switch (c.missing) {
      case Missing::kWriteQlet:
        handle_->transport.WriteQlet = nullptr;
        break;
      case Missing::kReadTgMemory:
        handle_->transport.ReadTGMemory = nullptr;
        break;
      case Missing::kWriteTgMemory:
        handle_->transport.WriteTGMemory = nullptr;
        break;
    }
    const int32_t result = c.call(handle_);
    handle_->transport = saved;
    EXPECT_EQ(KV_NOT_SUPPORTED, result);
    EXPECT_TRUE(QletsSince(qlet_mark).empty());
    EXPECT_TRUE(AccessesSince(tg_mark).empty());
    // The handlers must look for the operation before they store anything. The VSUB case asks for
    // 0x50000, which is 5.0, and the gain extension for 77; either would replace the values set
    // above if it were stored first.
    EXPECT_FLOAT_EQ(1.25f, *ztctx::vsub(camera_));
    EXPECT_EQ(300, *ztctx::default_gain(camera_));
    EXPECT_EQ(0u, *ztctx::tg_stopped(camera_));
    EXPECT_EQ(0u, *ztctx::field_parity(camera_));
    EXPECT_EQ(0u, *ztctx::field_description_index(camera_));
  }
}

// The entries are called directly because the ztXxx functions take only the handle, which leaves
// no way to pass a null camera.
TEST_F(ZtSettingsCamera, HandlersWithoutAContextOrAnOutputAreRefused) {
  ZTDEVICEHANDLE* h = handle_;
  char text[64] = "";
  float f = 0;
  uint32_t u = 0;
  ZtModeDescriptor d{};
  ZtFieldInfo info{};
  struct Case {
    const char* name;
    int32_t expected;
    std::function<int32_t()> call;
  };
  // A missing camera is answered with KV_ERRORCAMCONTEXT and a missing output with KV_INVALID_ARG.
  // In the rows without an output the camera is valid, so the two answers cannot be confused.
  const Case cases[] = {
      {"profile text", KV_ERRORCAMCONTEXT, [&] { return zt_SaveCameraProfile(h, nullptr, text); }},
      {"hardware reset", KV_ERRORCAMCONTEXT, [&] { return zt_ResetHardware(h, nullptr); }},
      {"gain info", KV_ERRORCAMCONTEXT,
       [&] { return zt_GetGainInfo(h, nullptr, &f, &f, &u, &u); }},
      {"gain", KV_ERRORCAMCONTEXT, [&] { return zt_SetGain(h, nullptr, 1); }},
      {"LED", KV_ERRORCAMCONTEXT, [&] { return zt_SetLED(h, nullptr, 0, 1); }},
      {"ping", KV_ERRORCAMCONTEXT, [&] { return zt_PingTrigger(h, nullptr); }},
      {"camera reset", KV_ERRORCAMCONTEXT, [&] { return zt_ResetCamera(h, nullptr); }},
      {"default gain", KV_ERRORCAMCONTEXT, [&] { return zt_ApplyDefaultGain(h, nullptr); }},
      {"set VSUB", KV_ERRORCAMCONTEXT, [&] { return zt_SetExtention(h, nullptr, 1000, 1); }},
      {"get VSUB", KV_ERRORCAMCONTEXT, [&] { return zt_GetExtention(h, nullptr, 1000, &u); }},
      {"get 1007", KV_ERRORCAMCONTEXT, [&] { return zt_GetExtention(h, nullptr, 1007, &u); }},
      {"descriptor", KV_ERRORCAMCONTEXT, [&] { return zt_GetModeDescriptor(h, nullptr, 0, &d); }},
      {"field info", KV_ERRORCAMCONTEXT, [&] { return zt_GetFieldInfo(h, nullptr, &info); }},
      {"no text", KV_INVALID_ARG, [&] { return zt_SaveCameraProfile(h, camera_, nullptr); }},
      {"no gain info", KV_INVALID_ARG,
       [&] { return zt_GetGainInfo(h, camera_, &f, nullptr, &u, &u); }},
      {"no descriptor", KV_INVALID_ARG,
       [&] { return zt_GetModeDescriptor(h, camera_, 0, nullptr); }},
      {"no default gain word", KV_INVALID_ARG,
       [&] { return zt_GetExtention(h, camera_, 1001, nullptr); }},
      {"no 1007 word", KV_INVALID_ARG, [&] { return zt_GetExtention(h, camera_, 1007, nullptr); }},
      {"no field info", KV_INVALID_ARG, [&] { return zt_GetFieldInfo(h, camera_, nullptr); }},
  };
  const size_t qlet_mark = port_->qlet_writes().size();
  const size_t tg_mark = port_->tg_accesses().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.call());
  }
  EXPECT_TRUE(QletsSince(qlet_mark).empty());
  EXPECT_TRUE(AccessesSince(tg_mark).empty());
}

// ---- the camera-profile text -------------------------------------------------------

TEST_F(ZtSettingsCamera, TheProfileTextAppendsDefaultGainThermalCoefficientsAndVsub) {
  // Both values differ from what initialisation left, the default gain being 300 there, so the
  // text must come from the current settings and not from the profile that was read.
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1000, 0x38000));  // VSUB 3.5
  ASSERT_EQ(KV_OK, ztSetExtention(handle_, 1001, 250));
  // THa and THb keep the profile parser's presets.
  std::string text(4096, '\0');
  // The handler appends to the text already in the buffer, so the caller must supply a terminated
  // string with enough room after it. The 4096 zero bytes provide both.
  std::strcpy(text.data(), "; camera profile\n-Name=kit\n");
  ASSERT_EQ(KV_OK, camera_->camera_ftbl.SaveCameraProfile(handle_, camera_, text.data()));
  // The comparison stops at the first zero byte, so the unused rest of the buffer does not count.
  // The lines already present must survive, and the new ones follow in this fixed order.
  EXPECT_STREQ(
      "; camera profile\n-Name=kit\n"
      "-DefGain=250\n"
      "-THa=2.987990e-02\n"
      "-THb=-2.677612e+02\n"
      "-VSUB=3.5\n",
      text.c_str());
}

}  // namespace zt_settings_test
