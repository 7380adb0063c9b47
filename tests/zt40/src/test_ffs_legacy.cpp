// Flash file system instances of legacy cameras: a real shared camera
// context, and a device handle whose EEPROM transport slots reach a NOR chip
// the way a legacy USB 3.0 camera's flash is reached (64 KiB sectors, a
// partition descriptor at 0x40000 that the size detection reads).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "legacy/w5api.h"
#include "platform/kv_log.h"
#include "tests/support/log_capture.h"
#include "tests/zt40/src/ffs_interface_support.h"
#include "zt40/src/ffs_api.h"
#include "zt40/w5api/mfm_low_zt40_dev.h"

namespace ffs_legacy_test {

namespace {

using kvtest::AllocationCount;
using kvtest::Bytes;
using kvtest::NorFlash;

constexpr uint32_t kSector = 0x10000;
constexpr uint32_t kDescriptor = 0x40000;
// The partition covers sectors 16 to 19 of the 32 on the chip (0x100000 to 0x13FFFF). The
// descriptor at 0x40000 lies in sector 4, outside it, so formatting the volume leaves the
// descriptor intact for the next size detection, and the sectors from 0x140000 on can show a write
// that ran past the end.
constexpr uint32_t kFfsBase = 0x100000;
constexpr uint32_t kFfsSize = 0x40000;

// The camera behind a handle: its flash chip and what its slots were asked.
struct FakeCamera {
  NorFlash flash{0x200000, kSector};
  bool detect_fails = false;
  int detects = 0;
  // Number of coming writes to refuse; WriteEEPROM counts it down, so a value of 1 fails one write
  // and lets the next through.
  int failing_writes = 0;
};
// The transport slots are plain functions that receive only the handle, so this map leads them
// back to their fake. It holds borrowed pointers: LegacyCamera adds its entry on construction and
// removes it on destruction.
std::map<const ZTDEVICEHANDLE*, FakeCamera*> g_cameras;

// Throws std::out_of_range for a handle that is not registered, so a slot may only be called while
// its LegacyCamera lives.
FakeCamera* CameraOf(const ZTDEVICEHANDLE* h) { return g_cameras.at(h); }

// Answers 0 on success and 2 on failure, while the write and erase slots answer 3, so a test can
// tell that the callbacks above map different codes to a single one.
DWORD ReadEEPROM(ZTDEVICEHANDLE* h, DWORD address, DWORD length, void* out) {
  return CameraOf(h)->flash.Read(address, out, length) ? 0 : 2;
}
DWORD WriteEEPROM(ZTDEVICEHANDLE* h, DWORD address, DWORD length, const void* data) {
  FakeCamera* c = CameraOf(h);
  // An injected failure returns before the chip is touched, so the target bytes keep their old
  // contents.
  if (c->failing_writes > 0) {
    --c->failing_writes;
    return 3;
  }
  return c->flash.Program(address, data, length) ? 0 : 3;
}
// Erases the sector that holds the address; the size is not used.
DWORD EraseEEPROM(ZTDEVICEHANDLE* h, DWORD address, DWORD) {
  // Rounds down to the sector start: 0x12345 & ~0xFFFF gives 0x10000, and the whole 64 KiB from
  // there is erased.
  return CameraOf(h)->flash.Erase(address & ~(kSector - 1), kSector) ? 0 : 3;
}
// Reads the partition descriptor and fills the context's geometry as the
// transport does: the partition words, the flash and sector sizes, but
// neither the read flag nor the block-size word.
DWORD DetectEEPROMsize(ZTDEVICEHANDLE* h) {
  FakeCamera* c = CameraOf(h);
  // Counted before any check, so a detection that fails still shows up as one call.
  ++c->detects;
  if (c->detect_fails) return 2;
  uint32_t d[24] = {};
  c->flash.Read(kDescriptor, d, sizeof(d));
  // WriteDescriptor stores 96 here, the byte size of the 24 words read, which just passes.
  if (d[1] < 96) return 2;
  // Acquired only after the early failures, so each acquisition here reaches the release below;
  // the tests compare open_count before and after and would notice one left over.
  _CAMERA* camera = ztAcquireCameraContext(h, 0);
  if (camera == nullptr) return 20;
  camera->flash_size = d[3];
  camera->flash_sector_size = kSector;
  // Words 2 and 3 carry the partition's base and size on to the instance. As word 1 stays
  // untouched, and is zero in a new context, the instance has to take flash_sector_size as its
  // block size.
  camera->flash_geometry[2] = d[12];
  camera->flash_geometry[3] = d[13];
  camera->flash_geometry[4] = 0;
  camera->flash_geometry[5] = 0;
  camera->fpga_image_address = d[10];
  camera->factory_info_address[0] = d[8];
  camera->factory_info_address[1] = d[8];
  ztReleaseCameraContext(h, camera, 0);
  return 0;
}

// The word positions must agree with those DetectEEPROMsize reads: d[12] and d[13] end up as the
// base and size of partition 0. Words not set here are programmed as zero.
void WriteDescriptor(NorFlash* flash, uint32_t ffs_base, uint32_t ffs_size) {
  uint32_t d[24] = {};
  d[1] = 96;
  d[3] = 0x200000;
  d[8] = 0x30000;
  d[10] = 0x60000;
  d[12] = ffs_base;
  d[13] = ffs_size;
  flash->Program(kDescriptor, d, sizeof(d));
}

// A legacy handle bound to a new shared camera context, with the EEPROM
// slots of a fake camera.
class LegacyCamera {
 public:
  LegacyCamera() {
    // Zeroed memory leaves the camera pointer null until a context is attached, which is what the
    // destructor's check relies on if the creation fails.
    handle_ = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
    handle_->signature = kZtHandleSignature;
    handle_->device_kind = ZT_DEVICE_KIND_1;
    static uint32_t serial = 0;
    // The process id fills the bits above a one-byte counter, so cameras of parallel test
    // processes and successive cameras in one process get different ids: process 0x1234 with its
    // third camera gives 0x123403. The counter byte repeats after 256 cameras, and the mask keeps
    // the id within 31 bits.
    const uint32_t id = ((static_cast<uint32_t>(getpid()) << 8) | (++serial & 0xFF)) & 0x7FFFFFFFu;
    created_ = ztCreateCameraContext(handle_, id, "") == 0;
    handle_->transport.ReadEEPROM = ReadEEPROM;
    handle_->transport.WriteEEPROM = WriteEEPROM;
    handle_->transport.EraseEEPROM = EraseEEPROM;
    handle_->transport.DetectEEPROMsize = DetectEEPROMsize;
    // Has to be in place before anything calls a slot, since CameraOf looks the handle up here.
    // The descriptor below goes straight to the chip, not through a slot.
    g_cameras[handle_] = &fake_;
    WriteDescriptor(&fake_.flash, kFfsBase, kFfsSize);
  }
  ~LegacyCamera() {
    g_cameras.erase(handle_);
    // The context is reached through the handle, so it is cleaned up before the handle's memory is
    // freed.
    if (handle_->camera != nullptr) ztCleanupCameraContext(handle_);
    free(handle_);
  }
  // A copy would free the same handle twice, and the map would still point at the first object's
  // fake_.
  LegacyCamera(const LegacyCamera&) = delete;
  LegacyCamera& operator=(const LegacyCamera&) = delete;

  bool created() const { return created_; }
  ZTDEVICEHANDLE* handle() { return handle_; }
  _CAMERA* camera() { return handle_->camera; }
  FakeCamera& fake() { return fake_; }

 private:
  FakeCamera fake_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  bool created_ = false;
};

// Takes the size from ffs_fstat and reads the file in one call. A file that does not open gives an
// empty vector, which fails the caller's comparison. The checks are EXPECT because gtest's ASSERT
// macros need a function returning void.
std::vector<uint8_t> ReadWhole(FFS_Instance* instance, const char* path) {
  std::vector<uint8_t> out;
  FFS_File* f = ffs_open(instance, path, 0x01, 0);
  if (f == nullptr) return out;
  FFS_Stat st{};
  EXPECT_EQ(ffs_fstat(instance, f, &st), 0);
  out.resize(st.size);
  EXPECT_EQ(ffs_read(instance, f, out.data(), st.size), static_cast<int32_t>(st.size));
  EXPECT_EQ(ffs_close(instance, f), 0);
  return out;
}

TEST(FfsLegacy, AFileWrittenThroughOneInstanceIsReadThroughTheNext) {
  AllocationCount count;
  LegacyCamera cam;
  ASSERT_TRUE(cam.created());
  // Taken before the first instance exists, as the baseline for the last check of the test.
  const uint32_t uses = cam.camera()->open_count;
  const std::vector<uint8_t> text = Bytes(9000, 3);
  {
    FFS_Instance* instance = mfsCreate(cam.handle());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->owner, cam.handle());
    EXPECT_EQ(instance->block_size, kSector) << "the sector size stands in for the block size";
    EXPECT_EQ(instance->partitions[0].base, kFfsBase);
    EXPECT_EQ(instance->partitions[0].size, kFfsSize);
    EXPECT_EQ(instance->partitions[0].reserved_byte_1, 8);
    EXPECT_STREQ(instance->partitions[0].name, "mmf1");
    // DetectEEPROMsize sets geometry words 4 and 5 to zero, so no second partition is expected.
    EXPECT_EQ(instance->partitions[1].size, 0u);
    EXPECT_EQ(cam.fake().detects, 1);
    ASSERT_EQ(mfsMount(instance, "mmf1"), 1u) << "a blank camera flash holds no volume";
    // The file is opened right after this with no further mount, so a successful format must leave
    // the volume ready for use.
    ASSERT_EQ(mfsFormat(instance, "mmf1"), 0u);
    FFS_File* f = ffs_open(instance, "mmf1/bad_pixel_list.txt", 0x52, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ffs_write(instance, f, text.data(), static_cast<uint32_t>(text.size())),
              static_cast<int32_t>(text.size()));
    ASSERT_EQ(ffs_close(instance, f), 0);
    EXPECT_EQ(mfsUnmount(instance, "mmf1"), 0u);
    EXPECT_EQ(mfsClose(instance), 0u);
  }
  EXPECT_EQ(count.live(), 0);
  // The file system stays inside its partition of the camera flash.
  EXPECT_NE(cam.fake().flash.Bytes(kFfsBase, 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(cam.fake().flash.Bytes(kFfsBase + kFfsSize, kSector),
            std::vector<uint8_t>(kSector, 0xFF));
  {
    // A new instance that only mounts, without formatting: the text can come only from what the
    // first instance left on the chip.
    FFS_Instance* instance = mfsCreate(cam.handle());
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(mfsMount(instance, "mmf1"), 0u);
    EXPECT_EQ(ReadWhole(instance, "mmf1/bad_pixel_list.txt"), text);
    uint32_t stat[3] = {};
    // 12 is the byte size of three 32-bit words; the default-instance test asks for 24 bytes to
    // fill three 64-bit ones.
    EXPECT_EQ(mfsStat(instance, "mmf1", stat, 12), 0u);
    EXPECT_GT(stat[2], 0u) << "the file's bytes are used";
    EXPECT_LT(stat[0], kFfsSize);
    EXPECT_EQ(mfsUnmount(instance, "mmf1"), 0u);
    EXPECT_EQ(mfsClose(instance), 0u);
  }
  EXPECT_EQ(count.live(), 0);
  EXPECT_EQ(cam.camera()->open_count, uses) << "every acquisition released";
}

TEST(FfsLegacy, CamerasWithoutAUsableFlashFileSystemGetNoInstance) {
  struct Case {
    const char* what;
    uint32_t family;
    bool no_detect;
    bool detect_fails;
    uint32_t read_flag;  // when non-zero the geometry is taken as read
    uint32_t block_word;
    uint32_t sector_size;
    // Used only in rows with a read flag. In the others the size would come from the descriptor,
    // which holds kFfsSize.
    uint32_t ffs_size;
    bool instance;
    int detects;
  } cases[] = {
      {"family 2", 2, false, false, 0, 0, 0, kFfsSize, false, 0},
      {"no size detection", 0, true, false, 0, 0, 0, kFfsSize, false, 0},
      {"size detection fails", 0, false, true, 0, 0, 0, kFfsSize, false, 1},
      {"no block size at all", 0, false, false, 1, 0, 0, kFfsSize, false, 0},
      {"block size not a power of two", 0, false, false, 1, 0x18000, 0, 0x30000, false, 0},
      {"partition not whole blocks", 0, false, false, 1, 0x10000, 0, 0x38000, false, 0},
      {"geometry already read", 0, true, false, 1, 0x8000, 0, 0x38000, true, 0},
      {"sector size when the block word is 0", 1, false, false, 1, 0, 0x8000, 0x38000, true, 0},
  };
  // The sizes are chosen so that one rule decides each row. 0x30000 is exactly two blocks of
  // 0x18000, so only the power-of-two rule can refuse it. 0x38000 is 3.5 blocks of 0x10000 and is
  // refused, but 7 blocks of 0x8000 and accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AllocationCount count;
    LegacyCamera cam;
    ASSERT_TRUE(cam.created());
    _CAMERA* camera = cam.camera();
    camera->model_family = c.family;
    // In the "geometry already read" row the slot is null as well, yet an instance is expected:
    // with the read flag set, detection must not be needed.
    if (c.no_detect) cam.handle()->transport.DetectEEPROMsize = nullptr;
    cam.fake().detect_fails = c.detect_fails;
    camera->flash_geometry[0] = c.read_flag;
    camera->flash_geometry[1] = c.block_word;
    camera->flash_sector_size = c.sector_size;
    // Stands in for an earlier detection by filling the words DetectEEPROMsize would have set.
    if (c.read_flag != 0) {
      camera->flash_geometry[2] = kFfsBase;
      camera->flash_geometry[3] = c.ffs_size;
    }
    const uint32_t uses = camera->open_count;
    FFS_Instance* instance = mfsCreate(cam.handle());
    EXPECT_EQ(instance != nullptr, c.instance);
    EXPECT_EQ(cam.fake().detects, c.detects);
    if (instance != nullptr) {
      EXPECT_EQ(instance->block_size, c.block_word != 0 ? c.block_word : c.sector_size);
      EXPECT_EQ(instance->partitions[0].size, c.ffs_size);
      EXPECT_EQ(mfsClose(instance), 0u);
    }
    EXPECT_EQ(count.live(), 0) << "nothing left allocated";
    // Checked for refused cameras too, so the failure paths must also release the context they
    // acquired.
    EXPECT_EQ(camera->open_count, uses);
  }
}

TEST(FfsLegacy, WithoutACameraContextTheAnswerIs20) {
  LegacyCamera cam;
  FFS_Instance instance{};
  const uint32_t signature = cam.handle()->signature;
  cam.handle()->signature = 0;
  EXPECT_EQ(w5api_mmfsInit(cam.handle(), &instance), 20u);
  // Put back before cam is destroyed, because its cleanup passes this handle to
  // ztCleanupCameraContext.
  cam.handle()->signature = signature;
  EXPECT_EQ(instance.flash_read, nullptr);
}

TEST(FfsLegacy, AFailedStartLeavesNothingAllocated) {
  AllocationCount count;
  LegacyCamera cam;
  g_IFM_OsStart = [] { return uint32_t{0}; };
  const std::string log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(mfsCreate(cam.handle()), nullptr); });
  // The hook is global, so it is restored at once; otherwise the later tests in this process would
  // fail to start as well.
  g_IFM_OsStart = IFM_OsStartDefault;
  EXPECT_NE(log.find("IFM_Initilize POSTOS failed, status=-1\n"), std::string::npos);
  EXPECT_EQ(count.live(), 0) << "the volume contexts go with the instance";
  // Out of memory at each step of the build: no instance, nothing kept.
  for (long n = 0; n < 3; ++n) {
    // Each n from 0 to 2 must make the creation fail, so the loop relies on the build making at
    // least three allocations. If that number changes, the bound has to follow.
    count.FailAfter(n);
    EXPECT_EQ(mfsCreate(cam.handle()), nullptr) << n;
    count.Heal();
    EXPECT_EQ(count.live(), 0) << n;
  }
}

TEST(FfsLegacy, TheCallbacksUseTheHandlesSlotsAndLogAtTraceLevel1) {
  LegacyCamera cam;
  const uint8_t data[4] = {1, 2, 3, 4};
  // The address is wider than 32 bits on purpose: 0x100012345 is logged as 00012345, its low 32
  // bits. The size 7 appears in the log although the slot erases the whole sector at 0x10000.
  std::string log = kvtest::LoggedAt(
      1, [&] { EXPECT_EQ(w5api_FlashErase(cam.handle(), 0x100012345ull, 7), 0u); });
  EXPECT_NE(log.find("FFS w5api_Erase Addr 00012345 S 7\n"), std::string::npos) << log;
  log = kvtest::LoggedAt(
      1, [&] { EXPECT_EQ(w5api_FlashWrite(cam.handle(), 0x110000ull, 4, data), 0u); });
  EXPECT_NE(log.find("FFS w5api_Write Addr 00110000 S 4\n"), std::string::npos) << log;
  uint8_t back[4] = {};
  log = kvtest::LoggedAt(
      2, [&] { EXPECT_EQ(w5api_FlashRead(cam.handle(), 0x110000ull, 4, back), 0u); });
  EXPECT_EQ(log, "") << "quiet above level 1";
  EXPECT_EQ(std::memcmp(back, data, 4), 0);

  cam.fake().failing_writes = 1;
  EXPECT_EQ(w5api_FlashWrite(cam.handle(), 0x110100ull, 4, data), FFS_W5API_FLASH_FAILED);
  // 0x300000 lies past the end of the 0x200000-byte chip, so the read slot answers 2. The failed
  // write above got 3 from its slot, and both come back as the same callback code.
  EXPECT_EQ(w5api_FlashRead(cam.handle(), 0x300000ull, 4, back), FFS_W5API_FLASH_FAILED);
  // A missing slot must be reported like a failing one, not called.
  cam.handle()->transport.EraseEEPROM = nullptr;
  EXPECT_EQ(w5api_FlashErase(cam.handle(), 0x110000ull, 4), FFS_W5API_FLASH_FAILED);
}

}  // namespace

namespace {

// The calls without an instance work on the default instance that
// mfsCreateDefault fills. The default instance is emptied again at the end.
TEST(FfsLegacyDefaultInstance, TheCallsWithoutAnInstanceUseTheDefaultOne) {
  AllocationCount count;
  LegacyCamera cam;
  ASSERT_TRUE(cam.created());
  ASSERT_EQ(mfsCreateDefault(cam.handle()), 0u);
  // The same object serves the whole process, so the pointer stays good for the checks after
  // mmfsClose and for the second creation below.
  FFS_Instance* instance = FFS_DefaultInstance();
  EXPECT_EQ(instance->owner, cam.handle());
  EXPECT_EQ(instance->block_size, kSector);
  ASSERT_EQ(mmfsFormat("mmf1"), 0u);
  FFS_File* f = ffs_open("/mmf1/profile.txt", 0x12, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ffs_write(f, "abc", 3), 3);
  ASSERT_EQ(ffs_close(f), 0);
  FFS_Stat st{};
  ASSERT_EQ(ffs_stat("/mmf1/profile.txt", &st), 0);
  EXPECT_EQ(st.size, 3u);
  // The last path component is a pattern; profile.txt is the one file on the fresh volume and must
  // match it.
  FFS_Dir* d = ffs_opendir("/mmf1/*.txt");
  ASSERT_NE(d, nullptr);
  FFS_DirEntry* e = ffs_readdir(d);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "profile.txt");
  EXPECT_EQ(ffs_closedir(d), 0);
  uint64_t stat[3] = {};
  EXPECT_EQ(mmfsStat("mmf1", stat, 24), 0u);
  EXPECT_EQ(ffs_unlink("/mmf1/profile.txt"), 0);
  EXPECT_EQ(mmfsUnmount("mmf1"), 0u);
  EXPECT_EQ(mmfsClose(), 0u);
  EXPECT_EQ(instance->volumes[0].context, nullptr);
  EXPECT_EQ(count.live(), 0);
  // The instance outlives this test, while cam frees its handle at the end of it. Clearing drops
  // the owner pointer and gives the next creation an empty instance to fill.
  std::memset(static_cast<void*>(instance), 0, sizeof(*instance));

  // The family that gets no instance in the table test above; here the refusal arrives as status
  // 1, and no volume context may remain.
  cam.camera()->model_family = 2;
  EXPECT_EQ(mfsCreateDefault(cam.handle()), 1u);
  EXPECT_EQ(instance->volumes[0].context, nullptr);
  EXPECT_EQ(count.live(), 0);
  std::memset(static_cast<void*>(instance), 0, sizeof(*instance));
}

}  // namespace

}  // namespace ffs_legacy_test
