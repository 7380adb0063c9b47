// Shared camera contexts: naming, creation, sharing between processes,
// the table limit, the handle checks and the locks.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "legacy/w5api.h"
#include "legacy/ztContextObjects.h"
#include "platform/kv_log.h"
#include "platform/library_init.h"

namespace {

// Handles are allocated with GlobalAlloc and released with free, so the smart pointer needs this
// deleter instead of delete. It frees the handle block alone: a bound context must be closed with
// ztCleanupCameraContext before the handle goes.
struct HandleDeleter {
  void operator()(ZTDEVICEHANDLE* handle) const { free(handle); }
};
using HandlePtr = std::unique_ptr<ZTDEVICEHANDLE, HandleDeleter>;

// The block is zero-filled, so camera, mapping and resource_mutex start out null, which the tests
// read as "not bound". A path longer than the field is cut by snprintf.
HandlePtr MakeHandle(uint8_t kind, const char* path = "") {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(
      GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
  handle->signature = kZtHandleSignature;
  handle->device_kind = kind;
  snprintf(handle->instance_path, sizeof(handle->instance_path), "%s", path);
  return HandlePtr(handle);
}

// Context ids of this test process: unique among processes running at once.
uint32_t TestId(uint32_t n) {
  // The process id fills the bits above the low byte and n the low byte: process 0x1234 with n 5
  // gives 0x00123405. n is cut to eight bits, so 0x105 would collide with 5. The final mask clears
  // the top bit.
  return (static_cast<uint32_t>(getpid()) << 8 | (n & 0xFF)) & 0x7FFFFFFFu;
}

std::string ShmPath(const char* name) { return std::string("/dev/shm/") + name; }

bool ShmExists(const char* name) {
  struct stat info;
  return stat(ShmPath(name).c_str(), &info) == 0;
}

// Maps a context object read-only, as another process would see it.
class ContextView {
 public:
  // Opens without O_CREAT, so looking never brings an object into being. If the object is missing
  // or cannot be mapped, get() stays null, and tests must assert on it before reading fields.
  explicit ContextView(const char* name) {
    std::string object = std::string("/") + name;
    int fd = shm_open(object.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    void* address = mmap(nullptr, kCameraContextSize, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed, so the view has just the address to
    // release.
    close(fd);
    if (address != MAP_FAILED) camera_ = static_cast<const _CAMERA*>(address);
  }
  ~ContextView() {
    if (camera_ != nullptr) {
      munmap(const_cast<_CAMERA*>(camera_), kCameraContextSize);
    }
  }
  const _CAMERA* get() const { return camera_; }

 private:
  const _CAMERA* camera_ = nullptr;
};

// Has to produce the same name the library gives a virtual camera: eight upper-case hex digits
// padded with zeros, so id 0xA1 becomes w5api_000000A1.
std::string VirtualName(uint32_t id) {
  char name[32];
  snprintf(name, sizeof(name), "w5api_%08X", id);
  return name;
}

class W5apiContext : public ::testing::Test {
 protected:
  void TearDown() override { CloseAll(); }
  void CloseAll() {
    for (HandlePtr& handle : opened_) {
      // A handle the test has already cleaned up, or whose creation failed, has a null camera and
      // is skipped. That lets a test close a context itself and still go through TearDown.
      if (handle->camera != nullptr) ztCleanupCameraContext(handle.get());
    }
    // The handles are freed after their contexts are closed, since the clean-up works through the
    // handle. Emptying the vector makes a second CloseAll harmless.
    opened_.clear();
  }
  // A handle bound to a new context of the given kind and id (expects 0).
  ZTDEVICEHANDLE* Open(uint8_t kind, uint32_t id, const char* path = "",
                       const char* name = "") {
    // Stored before the creation, so TearDown owns the handle whatever the result. The raw pointer
    // returned stays good when the vector grows, because growth moves the smart pointers and not
    // the handle blocks.
    opened_.push_back(MakeHandle(kind, path));
    ZTDEVICEHANDLE* handle = opened_.back().get();
    // A failed expectation does not stop the test, so the handle is returned even without a
    // context; tests that go on to use the camera check it for null.
    EXPECT_EQ(KV_OK, ztCreateCameraContext(handle, id, name));
    return handle;
  }
  std::vector<HandlePtr> opened_;
};

// In the USB and PCIe cases the name comes from the end of the device path: "003/007" becomes
// "003_007", and "/dev/kavri_cam0" leaves "i_cam0". The virtual and kind 1 cases use the id, in
// hex.
TEST(W5apiContextName, FollowsTheDeviceKind) {
  struct Case {
    uint8_t kind;
    const char* path;
    uint32_t id;
    const char* expected;
  } cases[] = {
      {ZT_DEVICE_KIND_USB30, "/dev/bus/usb/003/007", 1, "w5api_USB003_007"},
      {ZT_DEVICE_KIND_USB20, "/dev/bus/usb/001/002", 1, "w5api_USB001_002"},
      {ZT_DEVICE_KIND_PCIE, "/dev/kavri_cam0", 1, "w5api_PCIEi_cam0"},
      {ZT_DEVICE_KIND_VIRTUAL, "Virtual camera SN:00000001", 0x1234ABCD,
       "w5api_1234ABCD"},
      {ZT_DEVICE_KIND_1, "", 0xA1, "w5api_000000A1"},
  };
  for (const Case& c : cases) {
    HandlePtr handle = MakeHandle(c.kind, c.path);
    char name[64];
    ASSERT_TRUE(ztContextObjectName(handle.get(), c.id, name, sizeof(name)));
    EXPECT_STREQ(c.expected, name) << c.path;
  }
}

TEST_F(W5apiContext, UsbCameraAtBus3Address7LivesInDevShm) {
  // A USB name holds bus and address but no process id, so unlike the virtual names it can meet an
  // object from another run.
  shm_unlink("/w5api_USB003_007");  // left over by an aborted run
  ZTDEVICEHANDLE* handle =
      Open(ZT_DEVICE_KIND_USB30, TestId(1), "/dev/bus/usb/003/007", "ABCDE1234567");
  struct stat info;
  ASSERT_EQ(0, stat("/dev/shm/w5api_USB003_007", &info));
  // Read and write for the owning user and nothing for others; the mask drops the file type bits
  // from st_mode.
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_EQ(static_cast<off_t>(kCameraContextSize), info.st_size);

  ContextView view("w5api_USB003_007");
  ASSERT_NE(nullptr, view.get());
  EXPECT_EQ(static_cast<uint32_t>(getpid()), view.get()->owner_pid);
  EXPECT_EQ(TestId(1), view.get()->context_id);
  EXPECT_STREQ("ABCDE1234567", view.get()->context_name);

  ztCleanupCameraContext(handle);
  EXPECT_FALSE(ShmExists("w5api_USB003_007"));
  EXPECT_EQ(nullptr, handle->camera);
  // The handle keeps its table_index after the clean-up, which is how the test finds the row that
  // must now be free.
  EXPECT_EQ(0u, CameraContextTable[handle->table_index].used);
}

TEST_F(W5apiContext, NewContextHoldsItsDefaultsAndObjects) {
  ZTDEVICEHANDLE* handle = Open(ZT_DEVICE_KIND_VIRTUAL, TestId(2));
  _CAMERA* camera = handle->camera;
  ASSERT_NE(nullptr, camera);
  EXPECT_EQ(kZtPrivilegeOwner, handle->privilege);
  EXPECT_TRUE(ztIsContextOwner(handle));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), camera->owner_pid);
  // The empty value here is a handle with all bits set, not null, so zero-filling the block is not
  // enough: creation has to write it.
  EXPECT_EQ(reinterpret_cast<HANDLE>(~uintptr_t{0}), camera->worker_thread);
  EXPECT_EQ(1.0, camera->white_balance[0]);
  EXPECT_EQ(1.0, camera->white_balance[2]);
  EXPECT_EQ(1.0, camera->color_matrix[0]);
  // The matrix is stored row by row, four values to a row, so the third value of the fourth row is
  // at 3 * 4 + 2 = 14.
  EXPECT_EQ(1.0, camera->color_matrix[14]);  // fourth row (0,0,1,0)
  EXPECT_EQ(1.0, camera->processing_values[1]);
  EXPECT_EQ(8, camera->processing_value_8);
  EXPECT_EQ(1.0, camera->color_factors_362976[3]);
  EXPECT_NE(nullptr, camera->context_mutex);
  EXPECT_NE(nullptr, camera->event_359840);
  for (void* processor : camera->processors) EXPECT_NE(nullptr, processor);
  const CameraContextEntry& row = CameraContextTable[handle->table_index];
  EXPECT_EQ(1u, row.used);
  EXPECT_EQ(TestId(2), row.context_id);
  EXPECT_EQ(camera, row.camera);
}

TEST_F(W5apiContext, ProcessorsAreInitialisedStagesOfTheirTypes) {
  ASSERT_EQ(ztDefaultContextObjectOps(), ztGetContextObjectOps());
  ZTDEVICEHANDLE* handle = Open(ZT_DEVICE_KIND_VIRTUAL, TestId(12));
  _CAMERA* camera = handle->camera;
  ASSERT_NE(nullptr, camera);
  // processors and kContextProcessorTypes are parallel arrays: the same index gives the object and
  // the type it must have been set to. A change in the order of one needs the same change in the
  // other.
  for (uint32_t field = 0; field < kContextProcessorCount; ++field) {
    const auto* stage = static_cast<const ImageProcessor*>(camera->processors[field]);
    ASSERT_NE(nullptr, stage) << field;
    const uint32_t type = kContextProcessorTypes[field];
    EXPECT_EQ(type, stage->GetProcessorType()) << field;
    EXPECT_EQ(ImageProcessor::kStateInitialized, stage->state) << type;
    EXPECT_EQ(1u, stage->execution_enabled) << type;
    // Expected of the stages without threads too, so a 1 here does not mean that worker threads
    // exist.
    EXPECT_EQ(1u, stage->workers_started) << type;
    // Types 32, 28, 24 and 30 run on the library's processing threads.
    const bool threaded = type == 32 || type == 28 || type == 24 || type == 30;
    EXPECT_EQ(threaded ? ztProcessingThreadCount : 0u, stage->requested_workers) << type;
    if (threaded) {
      for (uint32_t i = 0; i < stage->requested_workers; ++i) {
        EXPECT_NE(nullptr, stage->worker_threads[i]) << type << " worker " << i;
      }
    }
  }
}

// The copy holds the same functions at another address, so comparing pointers shows which table is
// installed. The library keeps the pointer it is given, so the local table must be replaced before
// the test returns.
TEST(W5apiContextObjects, NullTableRestoresTheDefault) {
  const ZtContextObjectOps other = *ztDefaultContextObjectOps();
  const ZtContextObjectOps* previous = ztSetContextObjectOps(&other);
  EXPECT_EQ(ztDefaultContextObjectOps(), previous);
  EXPECT_EQ(&other, ztGetContextObjectOps());
  EXPECT_EQ(&other, ztSetContextObjectOps(nullptr));
  EXPECT_EQ(ztDefaultContextObjectOps(), ztGetContextObjectOps());
}

TEST_F(W5apiContext, SecondOpenInTheProcessSharesTheRow) {
  ZTDEVICEHANDLE* first = Open(ZT_DEVICE_KIND_VIRTUAL, TestId(3), "", "NAME1");
  // Kept out of opened_, so the shared row is cleaned up once, through the first handle. Freeing
  // this handle releases its own block and leaves the context alone.
  HandlePtr second = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
  ASSERT_EQ(KV_OK, ztCreateCameraContext(second.get(), TestId(3), ""));
  EXPECT_EQ(first->table_index, second->table_index);
  EXPECT_EQ(first->camera, second->camera);
  EXPECT_EQ(first->mapping, second->mapping);
  EXPECT_EQ(kZtPrivilegeOwner, second->privilege);
  // The second open passed an empty name and got the one already stored in the context.
  EXPECT_STREQ("NAME1", second->context_name);
  // Opens and closes count the handles of the process on the row.
  EXPECT_EQ(0, ztGetProcessHandleCount(second.get()));
  // Written by hand, because the two creations above left the count at 0. Both handles use the
  // same row, so the second one reads the value.
  CameraContextTable[first->table_index].handle_count = 2;
  EXPECT_EQ(2, ztGetProcessHandleCount(second.get()));
  EXPECT_EQ(0, ztGetProcessHandleCount(kZtInvalidHandle));

  // A row found with an unknown device kind is refused.
  HandlePtr odd = MakeHandle(3);
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, ztCreateCameraContext(odd.get(), TestId(3), ""));
}

// A context this process does not hold whose owner word is this process's
// id was left by an earlier process that had the same id: its heap blocks
// are that process's, so it is zeroed like any other stale context, and the
// close frees nothing of it.
TEST_F(W5apiContext, OwnIdInTheOwnerWordOfAContextNotHeldIsZeroed) {
  const uint32_t id = TestId(4);
  const std::string name = VirtualName(id);
  // Making the object directly, without ztCreateCameraContext, leaves this process without a table
  // row for it. That is what makes the context "not held" although the owner word matches.
  HANDLE mapping = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0,
                                     kCameraContextSize, name.c_str());
  ASSERT_NE(nullptr, mapping);
  auto* camera = static_cast<_CAMERA*>(MapViewOfFile(mapping, 0, 0, 0, 0));
  camera->owner_pid = static_cast<uint32_t>(getpid());
  // A marker: if it is still there after the open, the old contents were taken over and not
  // zeroed.
  camera->device_user_id[0] = 'X';
  // Blocks of the other process's heap: never this one's to free.
  camera->owner_block_398344 = reinterpret_cast<void*>(uintptr_t{0x7F0000001000});
  camera->owner_block_473632 = reinterpret_cast<void*>(uintptr_t{0x7F0000002000});
  camera->last_close_block_473656 = reinterpret_cast<void*>(uintptr_t{0x7F0000003000});
  // The object has to outlive this handle, since the Open below must find the planted owner word
  // and pointers under the same name.
  CloseHandle(mapping);

  ZTDEVICEHANDLE* handle = Open(ZT_DEVICE_KIND_VIRTUAL, id);
  EXPECT_EQ(kZtPrivilegeOwner, handle->privilege);
  EXPECT_EQ(0, handle->camera->device_user_id[0]);
  EXPECT_EQ(nullptr, handle->camera->owner_block_398344);
  EXPECT_EQ(nullptr, handle->camera->owner_block_473632);
  EXPECT_EQ(nullptr, handle->camera->last_close_block_473656);
  CloseAll();  // the clean-up frees the context's blocks
}

TEST_F(W5apiContext, ImpossibleOwnerIdCountsAsGone) {
  // Above INT_MAX the word is no process id (and must never become a
  // process-group signal).
  const uint32_t id = TestId(5);
  const std::string name = VirtualName(id);
  HANDLE mapping = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0,
                                     kCameraContextSize, name.c_str());
  ASSERT_NE(nullptr, mapping);
  auto* camera = static_cast<_CAMERA*>(MapViewOfFile(mapping, 0, 0, 0, 0));
  // Read as a signed 32-bit number this is -16, and kill with -16 addresses process group 16 and
  // not a process.
  camera->owner_pid = 0xFFFFFFF0u;
  camera->device_user_id[0] = 'X';
  CloseHandle(mapping);

  ZTDEVICEHANDLE* handle = Open(ZT_DEVICE_KIND_VIRTUAL, id);
  EXPECT_EQ(kZtPrivilegeOwner, handle->privilege);
  EXPECT_EQ(0, handle->camera->device_user_id[0]);
}

// The child creates a context, marks it and waits until told to end; it ends
// without cleaning up, as a crashed owner would.
pid_t StartOwnerChild(uint32_t id, int* release_fd) {
  // Two pipes keep the processes in step: ready carries the child's one-byte result to the parent,
  // and release holds the child until the parent closes its write end.
  int ready[2];
  int release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // The child must drop its own copy of this write end. While it held one, its read below would
    // never see the end of the pipe.
    close(release[1]);
    HandlePtr handle = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
    char status = ztCreateCameraContext(handle.get(), id, "CHILD") == KV_OK ? 1 : 0;
    if (status == 1) handle->camera->device_user_id[0] = 'C';
    if (write(ready[1], &status, 1) != 1) _exit(2);
    char done = 0;
    // No byte is ever sent: the parent closes the pipe and read returns 0. A negative result alone
    // counts as an error.
    if (read(release[0], &done, 1) < 0) _exit(3);
    // _exit runs no destructors or exit handlers, so the context stays behind with its owner word
    // set, and the forked copy of the test program does not run on.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before it reports makes the read below return
  // 0 instead of blocking.
  close(ready[1]);
  close(release[0]);
  char status = 0;
  if (read(ready[0], &status, 1) != 1 || status != 1) {
    close(ready[0]);
    // A child that reported a failure is waiting on this pipe, so it has to be closed before
    // waitpid or both would wait for each other.
    close(release[1]);
    waitpid(child, nullptr, 0);
    return -1;
  }
  close(ready[0]);
  *release_fd = release[1];
  return child;
}

TEST_F(W5apiContext, LiveOwnerRefusesWith52AndDeadOwnerIsTakenOver) {
  // The id is worked out before the fork and handed to the child, so both processes mean the same
  // object although their process ids differ.
  const uint32_t id = TestId(6);
  const std::string name = VirtualName(id);
  int release_fd = -1;
  const pid_t child = StartOwnerChild(id, &release_fd);
  ASSERT_GT(child, 0);

  HandlePtr viewer = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, ztCreateCameraContext(viewer.get(), id, ""));
  EXPECT_EQ(kZtPrivilegeViewer, viewer->privilege);
  EXPECT_EQ(nullptr, viewer->mapping);
  {
    ContextView view(name.c_str());
    ASSERT_NE(nullptr, view.get());
    EXPECT_EQ(static_cast<uint32_t>(child), view.get()->owner_pid);
    EXPECT_EQ('C', view.get()->device_user_id[0]);  // left untouched
  }

  close(release_fd);
  int status = 0;
  // The child must be reaped before the takeover: kill still finds an ended child that nobody has
  // waited for, and its context would count as owned.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));

  ZTDEVICEHANDLE* owner = Open(ZT_DEVICE_KIND_VIRTUAL, id);
  EXPECT_EQ(kZtPrivilegeOwner, owner->privilege);
  EXPECT_EQ(static_cast<uint32_t>(getpid()), owner->camera->owner_pid);
  EXPECT_EQ(0, owner->camera->device_user_id[0]);  // zeroed when taken over
  ztCleanupCameraContext(owner);
  EXPECT_FALSE(ShmExists(name.c_str()));
}

TEST_F(W5apiContext, OwnerThatMayNotBeSignalledIsAlive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // This process owns the object; a child running as another user gets EPERM
  // from kill and must not take the context over.
  const uint32_t id = TestId(7);
  const std::string name = VirtualName(id);
  const std::string object = "/" + name;
  // Created by hand because the library's own objects have mode 0600, and the other user could not
  // open one to reach the owner check.
  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  // shm_open applies the umask, so 0666 under a umask of 022 would become 0644; fchmod sets the
  // mode exactly.
  ASSERT_EQ(0, fchmod(fd, 0666));
  // A new object has size 0, and touching a mapping of it would raise SIGBUS. Growing it also
  // fills it with zeros.
  ASSERT_EQ(0, ftruncate(fd, kCameraContextSize));
  auto* camera = static_cast<_CAMERA*>(
      mmap(nullptr, kCameraContextSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(MAP_FAILED, static_cast<void*>(camera));
  camera->owner_pid = static_cast<uint32_t>(getpid());
  camera->device_user_id[0] = 'P';

  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    // Status 100 tells a failed switch apart from the library's answer.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    HandlePtr handle = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
    // An exit status keeps the low eight bits, which is enough for the expected answer 52.
    _exit(ztCreateCameraContext(handle.get(), id, ""));
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, WEXITSTATUS(status));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), camera->owner_pid);
  EXPECT_EQ('P', camera->device_user_id[0]);
  munmap(camera, kCameraContextSize);
  shm_unlink(object.c_str());
}

// Processors that stand in for the image processors (no worker threads);
// the initialisation of the type g_fail_type fails.
int g_fail_type = -1;
// Keeps the type given by FailingSetType so that FailingInit can compare it with g_fail_type. The
// order matters: before the type is set it reads 0.
struct FailingProcessor {
  uint32_t type = 0;
};
void* FailingCreate() { return new FailingProcessor(); }
void FailingSetType(void* p, uint32_t type) { static_cast<FailingProcessor*>(p)->type = type; }
void FailingSetThreads(void*, uint32_t) {}
int32_t FailingInit(void* p) {
  // With g_fail_type at -1 no processor type matches and each initialisation succeeds. The 7 just
  // has to differ from 0; the caller of ztCreateCameraContext sees 59 in its place.
  return static_cast<int>(static_cast<FailingProcessor*>(p)->type) == g_fail_type ? 7 : 0;
}
int32_t FailingEnable(void*, bool) { return 0; }
void FailingDelete(void* p) { delete static_cast<FailingProcessor*>(p); }
void FailingDeleteCorrector(void*) {}

TEST_F(W5apiContext, The129thContextIsRefusedWith19) {
  // The limit is the table's, not the processors': stand-ins spare the 128
  // contexts the start of their processors' worker threads.
  const ZtContextObjectOps stand_ins = {FailingCreate,  FailingSetType, FailingSetThreads,
                                        FailingInit,    FailingEnable,  FailingDelete,
                                        FailingDeleteCorrector, nullptr};
  // The variable is shared by the tests and another one sets it to 28, so it is set again here and
  // not left to the test order.
  g_fail_type = -1;
  const ZtContextObjectOps* previous = ztSetContextObjectOps(&stand_ins);
  for (uint32_t i = 0; i < kCameraContextTableSize; ++i) {
    ZTDEVICEHANDLE* opened = Open(ZT_DEVICE_KIND_VIRTUAL, TestId(i));
    // Stops at the first failed creation, so one cause does not repeat for the remaining rows; the
    // size and camera checks below then report it.
    if (opened->camera == nullptr) break;
  }
  EXPECT_EQ(kCameraContextTableSize, opened_.size());
  EXPECT_NE(nullptr, opened_.back()->camera);
  // The loop used n from 0 to 127, so 0x81 (129) is an id without a row, and the refusal comes
  // from the full table.
  const uint32_t extra = TestId(0x81);
  HandlePtr handle = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
  EXPECT_EQ(KV_TOOMANYDEVICES, ztCreateCameraContext(handle.get(), extra, ""));
  EXPECT_EQ(nullptr, handle->mapping);
  EXPECT_EQ(nullptr, handle->camera);
  EXPECT_FALSE(ShmExists(VirtualName(extra).c_str()));
  // Closed while the stand-ins are installed: they delete their own.
  CloseAll();
  ztSetContextObjectOps(previous);
}

TEST_F(W5apiContext, ProcessorFailureUndoesTheContextWith59) {
  const ZtContextObjectOps failing = {FailingCreate,  FailingSetType, FailingSetThreads,
                                      FailingInit,    FailingEnable,  FailingDelete,
                                      FailingDeleteCorrector, nullptr};
  g_fail_type = 28;
  const ZtContextObjectOps* previous = ztSetContextObjectOps(&failing);
  const uint32_t id = TestId(8);
  // Not made through Open, which expects success, and there is no context for TearDown to close
  // afterwards.
  HandlePtr handle = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
  EXPECT_EQ(KV_COULDNT_INIT_PROCESSOR, ztCreateCameraContext(handle.get(), id, ""));
  ztSetContextObjectOps(previous);
  EXPECT_EQ(nullptr, handle->camera);
  for (const CameraContextEntry& row : CameraContextTable) {
    EXPECT_FALSE(row.used != 0 && row.context_id == id);
  }
  {
    ContextView view(VirtualName(id).c_str());
    ASSERT_NE(nullptr, view.get());
    // The failed creation leaves the object in shared memory but without an owner, so a later open
    // is free to take it. It also means the test has to unlink it below.
    EXPECT_EQ(0u, view.get()->owner_pid);  // never written
  }
  shm_unlink(("/" + VirtualName(id)).c_str());
}

TEST_F(W5apiContext, AcquireAndReleaseCountUses) {
  ZTDEVICEHANDLE* handle = Open(ZT_DEVICE_KIND_VIRTUAL, TestId(9));
  // The count goes 0, 1, 2 with the two acquisitions and back to 0 with the releases. Each release
  // passes the same last argument as its acquisition, so that the blocking one gives the mutex
  // back.
  _CAMERA* camera = ztAcquireCameraContext(handle, 1);
  ASSERT_EQ(handle->camera, camera);
  EXPECT_EQ(1u, camera->open_count);
  ASSERT_EQ(camera, ztAcquireCameraContext(handle, 0));
  EXPECT_EQ(2u, camera->open_count);
  ztReleaseCameraContext(handle, camera, 0);
  ztReleaseCameraContext(handle, camera, 1);
  EXPECT_EQ(0u, camera->open_count);
  ztReleaseCameraContext(handle, camera, 0);  // nothing to release: stays 0
  EXPECT_EQ(0u, camera->open_count);

  EXPECT_EQ(nullptr, ztAcquireCameraContext(kZtInvalidHandle, 0));
  HandlePtr unbound = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
  // This handle has a valid signature but was never bound, so the missing context alone makes the
  // answer null.
  EXPECT_EQ(nullptr, ztAcquireCameraContext(unbound.get(), 0));
}

TEST_F(W5apiContext, BlockingAcquisitionExcludesOtherThreads) {
  ZTDEVICEHANDLE* handle = Open(ZT_DEVICE_KIND_VIRTUAL, TestId(10));
  _CAMERA* camera = ztAcquireCameraContext(handle, 1);
  ASSERT_NE(nullptr, camera);
  // Lives on the test's stack and is used by the thread, so the test has to wait for the thread
  // before it returns.
  struct Shared {
    ZTDEVICEHANDLE* handle;
    std::atomic<int> acquired{0};
  } shared{handle};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* argument) -> void* {
        auto* s = static_cast<Shared*>(argument);
        _CAMERA* c = ztAcquireCameraContext(s->handle, 1);
        // 0 means the acquisition has not returned yet, 1 that it gave a context and 2 that it
        // gave null, so a refusal is not mistaken for waiting.
        s->acquired = c != nullptr ? 1 : 2;
        ztReleaseCameraContext(s->handle, c, 1);
        return nullptr;
      },
      &shared, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  Sleep(100);
  EXPECT_EQ(0, shared.acquired.load());  // still waiting for the mutex
  // Must come before the wait on the thread, which cannot finish while this thread holds the
  // context mutex.
  ztReleaseCameraContext(handle, camera, 1);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
  CloseHandle(thread);
  EXPECT_EQ(1, shared.acquired.load());
}

// Legacy functions built from the checks.
int32_t SignatureOnly(ZTDEVICEHANDLE* handle) {
  // The check macros return their code from the function that contains them, so each test of them
  // needs a small function of its own.
  CHECK_SIGNATURE("test", handle);
  return KV_OK;
}
int32_t PrivilegedRead(ZTDEVICEHANDLE* handle) {
  CHECK_PRIVILEGES("test", handle);
  _CAMERA* camera = nullptr;
  // Acquires the context through the blocking form, so FREECAMCONTEXT_BLOCK must follow on the
  // path that succeeds, or the mutex and the use count stay taken.
  GETCAMCONTEXT_BLOCK("test", handle, camera);
  FREECAMCONTEXT_BLOCK("test", handle, camera);
  return KV_OK;
}

TEST_F(W5apiContext, HandleChecksAnswerTheirCodes) {
  ZTDEVICEHANDLE* owner = Open(ZT_DEVICE_KIND_VIRTUAL, TestId(11));
  EXPECT_EQ(KV_OK, SignatureOnly(owner));
  EXPECT_EQ(KV_OK, PrivilegedRead(owner));
  EXPECT_EQ(KV_INVALID_HANDLE, SignatureOnly(kZtInvalidHandle));
  EXPECT_EQ(KV_INVALID_HANDLE, PrivilegedRead(kZtInvalidHandle));

  HandlePtr viewer = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
  *viewer = *owner;
  // The copy shares the owner's camera and mapping and differs in privilege alone, which shows
  // that the answer depends on the handle and not on the context. It stays out of opened_, so the
  // context is closed once.
  viewer->privilege = kZtPrivilegeViewer;
  EXPECT_EQ(KV_OK, SignatureOnly(viewer.get()));
  EXPECT_EQ(KV_NOT_ENOUGH_PRIVILEGES, PrivilegedRead(viewer.get()));

  HandlePtr forged = MakeHandle(ZT_DEVICE_KIND_VIRTUAL);
  *forged = *owner;
  forged->signature = 0;
  EXPECT_EQ(KV_INVALID_HANDLE, SignatureOnly(forged.get()));
  // The same cleared signature gives two codes: the signature check answers invalid handle, while
  // the privileged path, with the owner's privilege copied in, answers with the context error.
  EXPECT_EQ(KV_ERRORCAMCONTEXT, PrivilegedRead(forged.get()));
}

TEST(W5apiLocks, EnumerationLockIsTakenAndReleased) {
  ASSERT_NE(nullptr, GetLibraryGlobals());
  EXPECT_EQ(1, LockMultipleProcessAccess(1));
  // The same thread may take the lock again without blocking itself, but it then owes one unlock
  // per lock, hence the two below.
  EXPECT_EQ(1, LockMultipleProcessAccess(1));  // recursive
  EXPECT_EQ(1, unLockMultipleProcessAccess(1));
  EXPECT_EQ(1, unLockMultipleProcessAccess(1));
  EXPECT_EQ(1, LockMultipleProcessAccess(0));
  EXPECT_EQ(1, unLockMultipleProcessAccess(0));
}

TEST(W5apiLocks, ResourceLockNeedsTheDeviceMutex) {
  HandlePtr handle = MakeHandle(ZT_DEVICE_KIND_USB30);
  EXPECT_EQ(0, LockResourceAccess(handle.get()));
  // Unlocking answers 1 even though the lock above was refused, so its result does not tell
  // whether the lock was held.
  EXPECT_EQ(1, unLockResourceAccess(handle.get()));
  // Created unowned (FALSE), so the first LockResourceAccess is what takes it.
  handle->resource_mutex = CreateMutex(nullptr, FALSE, nullptr);
  ASSERT_NE(nullptr, handle->resource_mutex);
  EXPECT_EQ(1, LockResourceAccess(handle.get()));
  EXPECT_EQ(1, LockResourceAccess(handle.get()));
  EXPECT_EQ(1, unLockResourceAccess(handle.get()));
  EXPECT_EQ(1, unLockResourceAccess(handle.get()));
  // The handle's deleter frees the block and nothing it refers to, so the mutex has to be closed
  // here.
  CloseHandle(handle->resource_mutex);
}

}  // namespace
