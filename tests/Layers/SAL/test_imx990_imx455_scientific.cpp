// The IMX990 camera's handler set (Initialize refuses) and the scientific
// IMX455 camera's handler set on a kit board with the ZLS camera CPU's
// window, the stream logic's status and, where a test asks for it, the
// microcontroller behind the data mailbox. The scientific context is built
// in its select's order: defaults, the model's definition, the common and
// PCIe common handlers, the ZLS family's handlers, then the file's six.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX455_Scientific.h"
#include "Layers/SAL/B/SAL_IMX990_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zls_window.h"
#include "tests/support/log_capture.h"

namespace test_imx990_imx455_scientific_test {
namespace {

using fakehw::ZlsWindow;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;
using Writes = std::vector<ZlsWindow::LeaderWrite>;

// The id selects both the attribute row and the definition fill, so changing one also changes the
// numbers expected further down, such as the sensor width of 9568 asserted before Initialize runs.
constexpr uint32_t kImx990Model = 1594;
constexpr uint32_t kScientificModel = 1961;

// The log prints these paths after "in:", without a file extension, and the tests compare them
// character by character.
constexpr char kImx990Source[] = "../Layers/SAL/B/SAL_IMX990_Handlers";
constexpr char kScientificSource[] = "../Layers/SAL/B/SAL_IMX455_Scientific";

// Builds the complete log line, newline included. The newline makes the line number match exactly:
// a form ending in "/Line:27\n" is not found inside "/Line:270\n".
std::string CtxZeroForm(const char* source, const char* function, int line) {
  return std::string("kvFGenTL Fatal error: ctx is zero in:") + source + " " + function +
         "/Line:" + std::to_string(line) + "\n";
}
// The counterpart for a step that came back without success. SetWidth with 76, for example, ends
// in "SAL_IMX455_Scientific_SetWidth/Line:76\n", so the number tells which step failed.
std::string ExpectedForm(const char* function, int line) {
  return std::string("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:") + kScientificSource +
         " " + function + "/Line:" + std::to_string(line) + "\n";
}

// A missing row is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. The test is then marked failed but carries on with default attributes, hence the second
// null test before the row is read.
sal_common_test::Attributes AttributesOf(uint32_t model_id) {
  const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model_id);
  EXPECT_NE(row, nullptr) << model_id;
  sal_common_test::Attributes a;
  if (row != nullptr) {
    a.sensor_type = row->attributes.sensor_type;
    a.digital_lines_type = row->attributes.digital_lines_type;
    a.interface_type = row->attributes.interface_type;
  }
  return a;
}

// ---- the device access layer's side of the camera ----

// Camera register accesses (reads and writes) while counting is on.
size_t* g_accesses = nullptr;

// The handler slots are plain function pointers and cannot carry state, so the counter is reached
// through a global. The access is counted before it is forwarded, which means a failing access
// counts too.
GC_ERROR CountingSetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t value) {
  if (g_accesses != nullptr) ++*g_accesses;
  return sal_common_test::SetRegToBoard(dal, unit, address, value);
}
GC_ERROR CountingGetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t* value) {
  if (g_accesses != nullptr) ++*g_accesses;
  return sal_common_test::GetRegFromBoard(dal, unit, address, value);
}

// Accepts any size without keeping it. The tests look for the image size in the board's write log
// instead.
GC_ERROR AcceptImageSize(DAL_Context*, int32_t) { return GC_ERR_SUCCESS; }
GC_ERROR StoreHeaderSize(DAL_Context* dal, int32_t size) {
  dal->actual_header_size = size;
  return GC_ERR_SUCCESS;
}
// The transport is idle (custom stream information 1004).
GC_ERROR TransportIdle(DAL_Context*, uint32_t info, int32_t*, void* buffer, size_t* size) {
  // Any other query, or a buffer that is not exactly four bytes, gets an error, so a caller that
  // asks wrongly is not told that the transport is idle.
  if (info != 1004 || buffer == nullptr || size == nullptr || *size != sizeof(uint32_t)) {
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t idle = 1;
  // Copied bytewise because a void pointer promises no alignment. The type output and the size are
  // left as the caller set them.
  std::memcpy(buffer, &idle, sizeof(idle));
  return GC_ERR_SUCCESS;
}

// ---- settable checks the tests put in the context's slots ----

struct SettableLog {
  // Values are kept in call order, so comparing with a one-element vector proves that the check
  // ran exactly once and with the setter's own argument.
  std::vector<uint32_t> values;
  // Returned for each recorded value. Tests set an error here to play a refusing check.
  int32_t answer = GC_ERR_SUCCESS;
};
// Points into the living ScientificCamera and is null otherwise. RecordingSettable uses it without
// a null test, so the slot may be called only while that fixture exists, and two fixtures must not
// overlap.
SettableLog* g_settable = nullptr;

int32_t RecordingSettable(SAL_Context*, uint32_t value) {
  g_settable->values.push_back(value);
  return g_settable->answer;
}

// ---- the IMX990 camera ----

TEST(Imx990Initialize, RefusesEveryCameraWithoutTouchingIt) {
  struct Case {
    const char* name;
    bool sensor_init_disabled;
    bool register_access;
  } cases[] = {
      {"a camera with register access", false, true},
      {"sensor initialisation disabled", true, true},
      {"no register access", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardCamera cam(AttributesOf(kImx990Model));
    // The IMX990 fill runs last so that its Initialize is the one left in the slot when the test
    // calls through the table.
    SAL_DefinitionFillForModel(kImx990Model)(cam.ctx());
    SAL_PCIe_Common_Fill_Handlers(cam.ctx());
    SAL_IMX990_Fill_Handlers(cam.ctx());
    cam.ctx()->sensor_init_disabled = c.sensor_init_disabled ? 1 : 0;
    // An empty SetReg slot stands for a camera without register access.
    if (!c.register_access) cam.dal()->handlers.SetReg = nullptr;
    // Trace level is needed here because the handler's name is logged as a trace, not as an error.
    const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_ERROR);
    });
    // The traced name shows that the IMX990 handler itself gave the refusal, not some other
    // Initialize that happens to return the same code.
    EXPECT_NE(log.find("SAL_IMX990_Initialize\n"), std::string::npos) << log;
    EXPECT_EQ(cam.WriteCount(), 0u);
  }
}

TEST(Imx990Initialize, NullContextGivesTheFilesForm) {
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [] {
    EXPECT_EQ(SAL_IMX990_Initialize(nullptr), GC_ERR_INVALID_PARAMETER);
  });
  // 27 is the source line the handler reports. Moving that check within its source changes the
  // expected text here.
  const std::string form = CtxZeroForm(kImx990Source, "SAL_IMX990_Initialize", 27);
  EXPECT_NE(log.find(form), std::string::npos) << log;
}

TEST(Imx990Fill, ReplacesInitializeAndNothingElse) {
  BoardCamera cam(AttributesOf(kImx990Model));
  SAL_PCIe_Common_Fill_Handlers(cam.ctx());
  // The table is copied before the fill and then changed in one slot, so the bytewise comparison
  // at the end notices a change to any other slot as well.
  SAL_Handlers expected = cam.slots();
  // Without this difference beforehand, a fill that did nothing at all would pass the comparison.
  ASSERT_NE(expected.Initialize, &SAL_IMX990_Initialize);
  expected.Initialize = &SAL_IMX990_Initialize;
  SAL_IMX990_Fill_Handlers(cam.ctx());
  EXPECT_EQ(std::memcmp(&expected, &cam.slots(), sizeof(SAL_Handlers)), 0);
  SAL_IMX990_Fill_Handlers(nullptr);  // no context: nothing to fill
}

// ---- the scientific IMX455 camera ----

// The model's camera on a kit board: the camera CPU's window and the stream
// status on the camera register unit, the stream's image and header sizes
// accepted, the transport idle. The operation timer is armed with 5000 ms
// on the virtual clock. Register accesses are counted while counting().
class ScientificCamera {
 public:
  // Setup runs in a fixed order: clock, register models, DAL slots, handler fills, then the timer.
  // The window options are passed in because a stalled operation has to be chosen when the window
  // is installed.
  explicit ScientificCamera(const ZlsWindow::Options& window = {})
      : cam_(AttributesOf(kScientificModel)) {
    // The clock is attached before the timer is started below, so that the timeout runs in virtual
    // time and a stalled commit costs no real waiting.
    cam_.board().AttachClock(&clock_);
    window_ = fakehw::InstallZlsWindow(cam_.board(), kUnit, window);
    fakehw::InstallStreamStatus(cam_.board(), kUnit);
    DAL_Context* dal = cam_.dal();
    // The counting versions are in place from the start but count nothing until StartCounting sets
    // the global pointer.
    dal->handlers.SetReg = CountingSetReg;
    dal->handlers.GetReg = CountingGetReg;
    dal->handlers.SetActualImageSize = AcceptImageSize;
    dal->handlers.SetActualHeaderSize = StoreHeaderSize;
    dal->handlers.DataStreamGetInfo = TransportIdle;
    // The fixture camera ran the default and common fills already; the
    // definition goes under a second common fill, as the select runs them.
    SAL_DefinitionFillForModel(kScientificModel)(ctx());
    SAL_Common_Fill_Handlers(ctx());
    SAL_PCIe_Common_Fill_Handlers(ctx());
    SAL_ZLS_Fill_Handlers(ctx());
    // This fill comes last so that its six handlers replace whatever the earlier fills left in
    // those slots.
    SAL_IMX455_Scientific_Fill_Handlers(ctx());
    TimeoutTimer_Start(&timer_, 5000);
    // The context holds a pointer to a member of this fixture, so the context must not be used
    // after the fixture is gone.
    ctx()->op_timer = &timer_;
    g_settable = &settable_;
  }
  // The globals are cleared first, since they point at members that are about to disappear. The
  // clock is detached while both it and the board still exist.
  ~ScientificCamera() {
    g_accesses = nullptr;
    g_settable = nullptr;
    // The memory behind this pointer is released here and the pointer nulled, so nothing later can
    // reach the freed block. When nothing was allocated the pointer is null and free does nothing.
    SAL_SpecContext& shadow = ctx()->spec_contexts.spec_context1;
    std::free(shadow.ptr);
    shadow.ptr = nullptr;
    // The lock exists only in tests that called AddStatusPath, so the handle is tested before it
    // is closed.
    if (cam_.dal()->resource_lock != nullptr) CloseHandle(cam_.dal()->resource_lock);
    cam_.dal()->resource_lock = nullptr;
    cam_.board().DetachClock();
  }
  // The globals, the board's clock and the context's timer pointer all refer to this one object. A
  // copy would share them and release the same resources a second time.
  ScientificCamera(const ScientificCamera&) = delete;
  ScientificCamera& operator=(const ScientificCamera&) = delete;

  // The microcontroller behind the data mailbox and the device's resource
  // lock, so that the camera status can be read.
  void AddStatusPath() {
    fakehw::McuPersonality::BoardOptions options;
    options.unit = kUnit;
    mcu_.Install(&cam_.board(), options);
    // The mutex is created unowned (second argument 0), so the status read can take it. Without
    // this call the lock stays null, which the tests use as the case of a lock that cannot be
    // taken.
    cam_.dal()->resource_lock = CreateMutex(nullptr, 0, nullptr);
  }
  // The six handlers' settable checks answer through the recording slot.
  void RecordSettableChecks(int32_t answer) {
    // The real checks are replaced, so test values such as 4096 or 64 reach the setters whatever
    // ranges the definition holds. What the checks themselves decide is not tested here.
    settable_.answer = answer;
    SAL_Handlers& s = slots();
    s.IsWidth_Settable = s.IsHeight_Settable = RecordingSettable;
    s.IsOffsetX_Settable = s.IsOffsetY_Settable = RecordingSettable;
    s.IsSensorBitDepth_Settable = RecordingSettable;
  }
  // Starts from zero, so accesses made during construction do not count. Counting then goes on
  // until the fixture is destroyed.
  void StartCounting() {
    accesses_ = 0;
    g_accesses = &accesses_;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  BoardCamera& cam() { return cam_; }
  fakehw::Board& board() { return cam_.board(); }
  ZlsWindow& window() { return *window_; }
  fakehw::McuPersonality& mcu() { return mcu_; }
  size_t accesses() const { return accesses_; }
  const SettableLog& settable() const { return settable_; }

 private:
  // Declared before cam_ and therefore destroyed after it, because the board inside cam_ is given
  // this clock's address.
  fakehw::VirtualClock clock_;
  BoardCamera cam_;
  std::shared_ptr<ZlsWindow> window_;
  fakehw::McuPersonality mcu_;
  TimeoutTimer timer_{};
  size_t accesses_ = 0;
  SettableLog settable_;
};

// The three mode words that Initialize sets, in order.
const Writes kModeWords = {{SAL_ZLS_LEADER_MODE_A, 0}, {SAL_ZLS_LEADER_MODE_B, 0},
                           {SAL_ZLS_LEADER_MODE_C, 0}};

// Position of the n-th (from 1) write of value (any value when null) to
// the camera register in the board's log; -1 when there are fewer.
long NthWrite(const fakehw::Board& board, uint32_t address, const uint32_t* value, int n) {
  const auto log = board.write_log();
  for (size_t i = 0; i < log.size(); ++i) {
    // The decrement stands last in the condition, so only entries that match unit, address and
    // value use up n. With matches at positions 4, 9 and 14, n = 3 returns 14.
    if (log[i].unit == kUnit && log[i].address == address &&
        (value == nullptr || log[i].value == *value) && --n == 0) {
      return static_cast<long>(i);
    }
  }
  return -1;
}
long FirstWrite(const fakehw::Board& board, uint32_t address) {
  return NthWrite(board, address, nullptr, 1);
}
// Position of the n-th leader commit (register 64 := 2).
long NthCommit(const fakehw::Board& board, int n) {
  // Held in a local because NthWrite takes the value by address. That lets a null pointer mean any
  // value while 0 can still be searched for as a real value.
  const uint32_t commit = SAL_ZLS_OP_COMMIT_LEADER;
  return NthWrite(board, SAL_ZLS_REG_OPERATION, &commit, n);
}

// The committed writes of the three mode-word leaders, in order (the common
// initialisation re-applies the exposure through the family's leader 2 too).
Writes ModeWordWrites(const ZlsWindow& window) {
  // Writes to other leaders are dropped and the order is kept. A comparison with kModeWords
  // therefore finds a missing, repeated or reordered mode word, but ignores the exposure write.
  Writes mode;
  for (const ZlsWindow::LeaderWrite& w : window.leader_writes()) {
    if (w.index == SAL_ZLS_LEADER_MODE_A || w.index == SAL_ZLS_LEADER_MODE_B ||
        w.index == SAL_ZLS_LEADER_MODE_C) {
      mode.push_back(w);
    }
  }
  return mode;
}

// Value, minimum and maximum must all be equal, so the definition leaves a single permitted size
// of 9472 by 6380. The same check serves the successful runs and the failing ones, because the
// image is stored before the first step that can fail.
void ExpectCameraImage(const SAL_CameraDefinition& d) {
  for (const SAL_FeatureRangeU32* width : {&d.SensorWidth, &d.Width, &d.WidthMax}) {
    EXPECT_EQ(width->value, 9472u);
    EXPECT_EQ(width->min, 9472u);
    EXPECT_EQ(width->max, 9472u);
  }
  for (const SAL_FeatureRangeU32* height : {&d.SensorHeight, &d.Height, &d.HeightMax}) {
    EXPECT_EQ(height->value, 6380u);
    EXPECT_EQ(height->min, 6380u);
    EXPECT_EQ(height->max, 6380u);
  }
  EXPECT_EQ(d.SensorWidth.available, 1);
  EXPECT_EQ(d.SensorHeight.available, 1);
  EXPECT_EQ(d.PixelColorFilter.value, 1u);
  EXPECT_EQ(d.SensorBitDepth.value, 16u);
}

TEST(Imx455ScientificFill, InstallsTheSixHandlersAndNothingElse) {
  BoardCamera cam(AttributesOf(kScientificModel));
  SAL_PCIe_Common_Fill_Handlers(cam.ctx());
  SAL_ZLS_Fill_Handlers(cam.ctx());
  // Taken after the ZLS fill, so the family's handlers are part of the expected table and must
  // survive the scientific fill.
  SAL_Handlers expected = cam.slots();
  expected.SetWidth = &SAL_IMX455_Scientific_SetWidth;
  expected.SetHeight = &SAL_IMX455_Scientific_SetHeight;
  expected.SetOffsetX = &SAL_IMX455_Scientific_SetOffsetX;
  expected.SetOffsetY = &SAL_IMX455_Scientific_SetOffsetY;
  expected.SetSensorBitDepth = &SAL_IMX455_Scientific_SetSensorBitDepth;
  expected.Initialize = &SAL_IMX455_Scientific_Initialize;
  SAL_IMX455_Scientific_Fill_Handlers(cam.ctx());
  EXPECT_EQ(std::memcmp(&expected, &cam.slots(), sizeof(SAL_Handlers)), 0);
}

// ---- Initialize ----

TEST(Imx455ScientificInitialize, StoresTheCameraImageWhateverTheStatusReadAnswers) {
  enum Status { kAnswered, kNoLock, kMailboxFails };
  struct Case {
    const char* name;
    Status status;
  } cases[] = {
      {"the status record comes", kAnswered},
      {"the resource lock cannot be taken (-1022)", kNoLock},
      {"the mailbox write fails (-1010)", kMailboxFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScientificCamera cam;
    // The failing-mailbox case needs the complete status path as well, so that the read gets past
    // the lock and fails at the mailbox write.
    if (c.status != kNoLock) cam.AddStatusPath();
    if (c.status == kMailboxFails) {
      cam.board().FailNext(kUnit, SL_MB_REG_POINTER, fakehw::Board::Access::kWrite);
    }
    // The definition's sensor is larger and its depth another.
    ASSERT_EQ(cam.def().SensorWidth.value, 9568u);
    // Both starting values differ from the expected ones (9568 against 9472, 12 against 16), so
    // the later check can pass only if Initialize really overwrote them.
    cam.def().SensorBitDepth.value = 12;
    // Logging is switched off because two of the three cases make the status read fail on purpose.
    kvtest::LoggedAt(KV_DL_DISABLED, [&] {
      EXPECT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
    });
    ExpectCameraImage(cam.def());
    EXPECT_EQ(ModeWordWrites(cam.window()), kModeWords);
    // One request of eight bytes is expected: the status code followed by seven zeros. In the
    // other two cases none reaches the microcontroller, yet Initialize still succeeds.
    const std::vector<std::vector<uint8_t>> status_request = {
        {SAL_ZLS_CAMERA_STATUS_REQUEST, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(cam.mcu().requests(),
              c.status == kAnswered ? status_request : std::vector<std::vector<uint8_t>>{});
  }
}

TEST(Imx455ScientificInitialize, ModeWordsGoBeforeTheCommonInitialize) {
  ScientificCamera cam;
  {
    KvLogQuietScope quiet;  // the status read finds no resource lock
    ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  }
  const Writes leaders = cam.window().leader_writes();
  // Guards the begin() + 3 below, which would run past the end of a shorter list.
  ASSERT_GE(leaders.size(), kModeWords.size());
  EXPECT_EQ(Writes(leaders.begin(), leaders.begin() + 3), kModeWords);
  // The prefix check above proves that the mode words come first. This one proves that they are
  // not written again later in the same Initialize.
  EXPECT_EQ(ModeWordWrites(cam.window()), kModeWords);
  // The common initialisation starts by aborting the stream (register 46).
  const long third_commit = NthCommit(cam.board(), 3);
  const long first_stream = FirstWrite(cam.board(), SAL_REG_STREAM_CONTROL);
  // NthWrite answers -1 for a write that is not there, and -1 would satisfy the less-than below,
  // so both positions are checked first.
  ASSERT_GE(third_commit, 0);
  ASSERT_GE(first_stream, 0);
  EXPECT_LT(third_commit, first_stream);
}

TEST(Imx455ScientificInitialize, SensorInitDisabledSkipsOnlyTheModeWords) {
  ScientificCamera cam;
  cam.ctx()->sensor_init_disabled = 1;
  {
    KvLogQuietScope quiet;  // the status read finds no resource lock
    ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  }
  EXPECT_TRUE(ModeWordWrites(cam.window()).empty());
  ExpectCameraImage(cam.def());
  // A write to the stream control register is the sign that the common initialisation still ran.
  EXPECT_GE(FirstWrite(cam.board(), SAL_REG_STREAM_CONTROL), 0);
}

TEST(Imx455ScientificInitialize, AFailingStepEndsItWithItsCodeAndTheFilesForm) {
  struct Case {
    const char* name;
    uint32_t stalled_operation;  // of the camera CPU's window
    uint32_t failing_register;   // written once without success; 0: none
    bool sensor_init_disabled;
    // The code must come back unchanged from the failing step: a timeout from the stalled commit,
    // an I/O error from the refused register write.
    int32_t code;
    int line;
    bool common_ran;
  } cases[] = {
      {"a mode word's commit never finishes", SAL_ZLS_OP_COMMIT_LEADER, 0, false,
       GC_ERR_TIMEOUT, 61, false},
      {"the common initialisation fails", 0, SAL_REG_STREAM_CONTROL, false, GC_ERR_IO, 64, true},
      {"the common initialisation fails with the mode words skipped", 0, SAL_REG_STREAM_CONTROL,
       true, GC_ERR_IO, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZlsWindow::Options options;
    // Zero stalls nothing here: the cases that carry it get through to the common initialisation.
    options.stall_operation = c.stalled_operation;
    ScientificCamera cam(options);
    // Register accesses now move the virtual clock forward. Otherwise time would stand still while
    // the handler polls a commit that never finishes, and the 5000 ms would never run out.
    cam.board().SetAccessCost(1);
    if (c.failing_register != 0) {
      cam.board().FailNext(kUnit, c.failing_register, fakehw::Board::Access::kWrite);
    }
    cam.ctx()->sensor_init_disabled = c.sensor_init_disabled ? 1 : 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(cam.slots().Initialize(cam.ctx()), c.code);
    });
    const std::string form = ExpectedForm("SAL_IMX455_Scientific_Initialize", c.line);
    EXPECT_NE(log.find(form), std::string::npos) << form << "not in:\n" << log;
    // What was stored before the failing step stays.
    ExpectCameraImage(cam.def());
    // In the stalled case the list must not be empty: the window records the mode word although
    // its commit never reports completion.
    EXPECT_EQ(ModeWordWrites(cam.window()).empty(), c.sensor_init_disabled);
    if (!c.common_ran) {
      // The common initialisation begins with this register, so no write to it means that it was
      // never entered.
      EXPECT_TRUE(cam.board().WritesTo(kUnit, SAL_REG_STREAM_CONTROL).empty());
    }
  }
}

TEST(Imx455ScientificInitialize, NullContextGivesTheFilesForm) {
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [] {
    EXPECT_EQ(SAL_IMX455_Scientific_Initialize(nullptr), GC_ERR_INVALID_PARAMETER);
  });
  const std::string form =
      CtxZeroForm(kScientificSource, "SAL_IMX455_Scientific_Initialize", 42);
  EXPECT_NE(log.find(form), std::string::npos) << log;
}

// ---- width and height ----

struct SizeSetter {
  const char* name;
  int32_t (*set)(SAL_Context*, uint32_t);
  uint32_t leader;
  // A pointer to member lets one test body serve both setters. It is applied to the camera's
  // definition as def().*feature.
  SAL_FeatureRangeU32 SAL_CameraDefinition::*feature;
  // Logged when the settable check refuses, which happens before anything is written.
  int line_settable;
  // Logged when the leader write fails, whether at its index register or at its commit.
  int line_leader;
};
// The setters are called directly, not through the slots. That the slots hold these same functions
// is shown by the fill test.
const SizeSetter kSizeSetters[] = {
    {"SAL_IMX455_Scientific_SetWidth", &SAL_IMX455_Scientific_SetWidth,
     SAL_IMX455_SCIENTIFIC_LEADER_WIDTH, &SAL_CameraDefinition::Width, 76, 78},
    {"SAL_IMX455_Scientific_SetHeight", &SAL_IMX455_Scientific_SetHeight,
     SAL_IMX455_SCIENTIFIC_LEADER_HEIGHT, &SAL_CameraDefinition::Height, 92, 94},
};

TEST(Imx455ScientificSize, TheLeaderRegisterIsWrittenBeforeTheValueAndTheStreamSize) {
  for (const SizeSetter& s : kSizeSetters) {
    SCOPED_TRACE(s.name);
    ScientificCamera cam;
    cam.RecordSettableChecks(GC_ERR_SUCCESS);
    const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(s.set(cam.ctx(), 4096), GC_ERR_SUCCESS);
    });
    EXPECT_NE(log.find(std::string(s.name) + " 4096\n"), std::string::npos) << log;
    EXPECT_EQ(cam.settable().values, std::vector<uint32_t>{4096});
    // Exactly one leader write is allowed, so a setter that also touched the other dimension's
    // leader would fail here.
    EXPECT_EQ(cam.window().leader_writes(), (Writes{{s.leader, 4096}}));
    EXPECT_EQ((cam.def().*s.feature).value, 4096u);
    // The stream's image size (register 45) follows the committed leader.
    const long commit = NthCommit(cam.board(), 1);
    const long stream_size = FirstWrite(cam.board(), SAL_REG_IMAGE_SIZE);
    // Only the commit needs this check. A missing stream size gives -1, which cannot be greater
    // than a commit position of 0 or more.
    ASSERT_GE(commit, 0);
    EXPECT_GT(stream_size, commit);
  }
}

TEST(Imx455ScientificSize, ARefusalOrAFailedLeaderWriteLeavesTheValue) {
  enum Failure { kRefused, kCommitStalls, kIndexWriteFails };
  struct Case {
    const char* name;
    Failure failure;
    int32_t code;
  } cases[] = {
      {"the settable check refuses", kRefused, GC_ERR_INVALID_VALUE},
      {"the leader commit never finishes", kCommitStalls, GC_ERR_TIMEOUT},
      {"the leader index write fails", kIndexWriteFails, GC_ERR_IO},
  };
  for (const SizeSetter& s : kSizeSetters) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      ZlsWindow::Options options;
      if (c.failure == kCommitStalls) options.stall_operation = SAL_ZLS_OP_COMMIT_LEADER;
      ScientificCamera cam(options);
      cam.board().SetAccessCost(1);
      cam.RecordSettableChecks(c.failure == kRefused ? GC_ERR_INVALID_VALUE : GC_ERR_SUCCESS);
      if (c.failure == kIndexWriteFails) {
        cam.board().FailNext(kUnit, SAL_ZLS_REG_LEADER_INDEX, fakehw::Board::Access::kWrite);
      }
      // Read from the definition instead of written as a number, so the test does not depend on
      // the model's default size.
      const uint32_t before = (cam.def().*s.feature).value;
      const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
        EXPECT_EQ(s.set(cam.ctx(), 2048), c.code);
      });
      // Both leader failures come back from the same call and share a line. For SetWidth a refusal
      // gives 76, while a stalled commit and a failed index write both give 78.
      const int line = c.failure == kRefused ? s.line_settable : s.line_leader;
      const std::string form = ExpectedForm(s.name, line);
      EXPECT_NE(log.find(form), std::string::npos) << form << "not in:\n" << log;
      EXPECT_EQ((cam.def().*s.feature).value, before);
      // The stream must keep its old size when the leader was not committed, otherwise the two
      // would disagree about the image.
      EXPECT_TRUE(cam.board().WritesTo(kUnit, SAL_REG_IMAGE_SIZE).empty());
      if (c.failure == kRefused) {
        // A refusal must come before any register write at all. The whole log can be compared
        // because building the fixture writes nothing to the board either.
        EXPECT_TRUE(cam.board().write_log().empty());
      }
    }
  }
}

// ---- offsets ----

struct OffsetSetter {
  const char* name;
  int32_t (*set)(SAL_Context*, uint32_t);
  SAL_FeatureRangeU32 SAL_CameraDefinition::*feature;
  // Offsets have no leader line, since the setter writes no register and the settable check is the
  // only step the table needs a line for.
  int line_settable;
};
const OffsetSetter kOffsetSetters[] = {
    {"SAL_IMX455_Scientific_SetOffsetX", &SAL_IMX455_Scientific_SetOffsetX,
     &SAL_CameraDefinition::OffsetX, 108},
    {"SAL_IMX455_Scientific_SetOffsetY", &SAL_IMX455_Scientific_SetOffsetY,
     &SAL_CameraDefinition::OffsetY, 119},
};

TEST(Imx455ScientificOffset, StoredWithoutAnyRegisterAccess) {
  for (const OffsetSetter& s : kOffsetSetters) {
    SCOPED_TRACE(s.name);
    ScientificCamera cam;
    cam.RecordSettableChecks(GC_ERR_SUCCESS);
    // Counting covers reads as well as writes, so the zero below is stricter than an empty write
    // log.
    cam.StartCounting();
    const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(s.set(cam.ctx(), 64), GC_ERR_SUCCESS);
    });
    EXPECT_NE(log.find(std::string(s.name) + " 64\n"), std::string::npos) << log;
    EXPECT_EQ(cam.settable().values, std::vector<uint32_t>{64});
    EXPECT_EQ((cam.def().*s.feature).value, 64u);
    EXPECT_EQ(cam.accesses(), 0u);
  }
}

TEST(Imx455ScientificOffset, ARefusedOffsetIsNotStored) {
  for (const OffsetSetter& s : kOffsetSetters) {
    SCOPED_TRACE(s.name);
    ScientificCamera cam;
    cam.RecordSettableChecks(GC_ERR_INVALID_VALUE);
    // Kept to show that the refused 64 did not replace the stored offset.
    const uint32_t before = (cam.def().*s.feature).value;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(s.set(cam.ctx(), 64), GC_ERR_INVALID_VALUE);
    });
    const std::string form = ExpectedForm(s.name, s.line_settable);
    EXPECT_NE(log.find(form), std::string::npos) << form << "not in:\n" << log;
    EXPECT_EQ((cam.def().*s.feature).value, before);
  }
}

// ---- bit depth ----

TEST(Imx455ScientificBitDepth, SixteenIsStoredAndEveryOtherDepthRefusedAfterTheCheck) {
  struct Case {
    uint32_t bits;
    int32_t code;
  } cases[] = {{16, GC_ERR_SUCCESS},
               {8, GC_ERR_NOT_IMPLEMENTED},
               {10, GC_ERR_NOT_IMPLEMENTED},
               {12, GC_ERR_NOT_IMPLEMENTED},
               {14, GC_ERR_NOT_IMPLEMENTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    ScientificCamera cam;
    cam.RecordSettableChecks(GC_ERR_SUCCESS);
    cam.def().SensorBitDepth.value = 11;  // neither 16 nor a refused depth
    cam.StartCounting();
    const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), c.bits), c.code);
    });
    // The check must have seen the refused depths too, so a setter that rejected 12 without asking
    // it would fail here.
    EXPECT_EQ(cam.settable().values, std::vector<uint32_t>{c.bits});
    // Asking for 16 stores 16, while asking for 12 leaves the 11 set above.
    EXPECT_EQ(cam.def().SensorBitDepth.value, c.code == GC_ERR_SUCCESS ? c.bits : 11u);
    const std::string refusal = "SAL_IMX455_Scientific_SetSensorBitDepth " +
                                std::to_string(c.bits) + " - error: not implemented\n";
    // Compares two truth values, so it works in both directions: the message must appear for 8,
    // 10, 12 and 14 and must be absent for 16.
    EXPECT_EQ(log.find(refusal) != std::string::npos, c.code != GC_ERR_SUCCESS) << log;
    EXPECT_EQ(cam.accesses(), 0u);
  }
}

TEST(Imx455ScientificBitDepth, ARefusalOfTheCheckComesBackWithTheFilesForm) {
  ScientificCamera cam;
  // This code differs from the not-implemented one, and 16 is the depth the setter accepts, so the
  // result can only come from the settable check.
  cam.RecordSettableChecks(KVGC_ERR_PARAM_NOT_SETTABLE);
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(cam.slots().SetSensorBitDepth(cam.ctx(), 16), KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  const std::string form = ExpectedForm("SAL_IMX455_Scientific_SetSensorBitDepth", 130);
  EXPECT_NE(log.find(form), std::string::npos) << form << "not in:\n" << log;
  // The refusal's trace is the depth check's, not this one's.
  EXPECT_EQ(log.find("not implemented"), std::string::npos) << log;
}

// ---- null contexts ----

TEST(Imx455ScientificHandlers, NullContextGivesTheFilesFormNamingTheHandler) {
  struct Case {
    const char* name;
    int32_t (*set)(SAL_Context*, uint32_t);
    // The line of the null check in each handler. It lies before the settable line: 73 against 76
    // for SetWidth.
    int line;
  } cases[] = {
      {"SAL_IMX455_Scientific_SetWidth", &SAL_IMX455_Scientific_SetWidth, 73},
      {"SAL_IMX455_Scientific_SetHeight", &SAL_IMX455_Scientific_SetHeight, 89},
      {"SAL_IMX455_Scientific_SetOffsetX", &SAL_IMX455_Scientific_SetOffsetX, 105},
      {"SAL_IMX455_Scientific_SetOffsetY", &SAL_IMX455_Scientific_SetOffsetY, 116},
      {"SAL_IMX455_Scientific_SetSensorBitDepth", &SAL_IMX455_Scientific_SetSensorBitDepth, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      // 16 is a depth the bit depth setter accepts, so its refusal here is due to the null context
      // and not to the value.
      EXPECT_EQ(c.set(nullptr, 16), GC_ERR_INVALID_PARAMETER);
    });
    EXPECT_NE(log.find(CtxZeroForm(kScientificSource, c.name, c.line)), std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace test_imx990_imx455_scientific_test
