// The AR2020CS camera's digital lines, user outputs, triggers, the sensor
// pin GPIO0 and metadata sampling on the kit's CX3 camera with the sensor's
// register bank: the line table that the line initialisation builds and
// that every line and trigger handler needs, the bridge's line records
// (120), status word (119), trigger record (118) and sampling pin (140),
// the sensor's trigger and pin registers, and the user outputs that stay in
// the definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_AR2020CS_Lines.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_sal_ar2020cs_lines_test {

namespace {

using Access = fakehw::Ar2020csBank::Access;
using Write = std::pair<uint16_t, uint16_t>;
using Record = std::vector<uint8_t>;
// A controller write: request and data bytes.
using Sent = std::pair<uint16_t, Record>;

constexpr uint16_t kTriggerRecord = 118;
constexpr uint16_t kLineStatus = 119;
constexpr uint16_t kLineRecord = 120;
constexpr uint16_t kMetadataPin = 140;
constexpr uint16_t kMetadataSampling = CX3_BRIDGE_METADATA_SAMPLING;

// Where a line's and a trigger source's settings sit in the table.
struct TableRow {
  // One row serves two owners: row n holds the mode and source of line n and also the trigger
  // settings of source n. Rows 1 to 3 carry both, row 0 is checked for its line only, and row 4
  // exists for trigger source 4.
  uint8_t line_mode;
  uint8_t line_source;
  uint8_t trigger_activation;
  uint8_t trigger_selector;
  uint8_t trigger_mode;
  bool operator==(const TableRow&) const = default;
};

// The kit's CX3 camera with the sensor's bank, its I2C path set as
// Initialize sets it, and a sensor context whose table the USB entry built
// (the handlers call each other through it). Rolling shutter unless a test
// says otherwise; no line table until Init().
class Ar2020csLines : public ::testing::Test {
 protected:
  // The logs are cleared last, so that a test expecting no traffic sees only what its own calls
  // cause. The context keeps plain pointers to the camera's DAL context and to the timer, both
  // members of this fixture.
  Ar2020csLines() : cam_(fakehw::kSensorTypeAr2020cs, 1566), ctx_(sal_test::MakeZeroContext()) {
    cam_.SetSensorBus(SAL_AR2020CS_I2C_BYTE_SWAP, SAL_AR2020CS_I2C_DEVICE,
                      SAL_AR2020CS_I2C_ADDRESS_WIDTH, SAL_AR2020CS_I2C_DATA_WIDTH);
    ctx_->DAL_context = cam_.ctx();
    TimeoutTimer_Start(&timer_, 5000);
    ctx_->op_timer = &timer_;
    SAL_AR2020CS_Fill_Handlers(ctx());
    def().SensorShutterMode.value = 1;
    ClearLogs();
  }
  // The line initialisation allocates the table and leaves it in spec_context4, so the fixture
  // frees it while the context still exists. Tests that never initialise the lines leave the
  // pointer null, which free accepts.
  ~Ar2020csLines() override { std::free(ctx_->spec_contexts.spec_context4.ptr); }

  void Init() {
    ASSERT_EQ(SAL_AR2020CS_InitializeAllCameraLines(ctx()), GC_ERR_SUCCESS);
    ClearLogs();
  }
  void ClearLogs() {
    bank().ClearLog();
    bridge().ClearLog();
  }
  // Goes through the handler slot as the layer would. Tests that compare exact write lists
  // afterwards rely on selecting a line sending no write to the bridge or the sensor.
  void SelectLine(uint32_t line) {
    ASSERT_EQ(slots().SetLineSelector(ctx(), line), GC_ERR_SUCCESS);
  }

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  SAL_Handlers& slots() { return ctx_->handlers; }
  fakehw::Ar2020csBank& bank() { return *cam_.ar2020cs(); }
  fakehw::Cx3Personality& bridge() { return cam_.bridge(); }

  // Keeps the order of the writes, which the expectations compare as whole lists, so a swapped,
  // extra or lost register write fails the test.
  std::vector<Write> Writes() {
    std::vector<Write> out;
    for (const Access& a : bank().Writes()) out.emplace_back(a.address, a.value);
    return out;
  }
  std::vector<Sent> ControllerWrites() {
    std::vector<Sent> out;
    for (const auto& r : bridge().ControllerWrites()) out.emplace_back(r.request, r.data);
    return out;
  }
  // Searches the bridge's whole log and not just the controller writes, so a request that only
  // reads, such as the status word, is found too.
  bool Requested(uint16_t request) {
    for (const auto& r : bridge().Log()) {
      if (r.request == request) return true;
    }
    return false;
  }
  // Returns a copy, so a row taken before a call does not follow later changes. A missing record
  // fails the test but yields a zero row instead of reading through null.
  TableRow Row(uint32_t index) {
    const AR2020CS_LineRecord* r = SAL_AR2020CS_LineRecordAt(ctx(), index);
    EXPECT_NE(r, nullptr) << index;
    if (r == nullptr) return {};
    return {r->line_mode, r->line_source, r->trigger_activation, r->trigger_selector,
            r->trigger_mode};
  }

 private:
  fakehw::VirtualClock clock_;  // first: the camera's open already sleeps
  fakehw::Cx3Camera cam_;
  sal_test::ContextPtr ctx_;
  // Declared after ctx_, which holds its address, so no handler may be called once the fixture
  // starts to tear down its members.
  TimeoutTimer timer_{};
  KvLogQuietScope quiet_;
};

// ---------------------------------------------------------------------------
// The line table.

TEST_F(Ar2020csLines, LineAndTriggerHandlersRefuseUntilTheTableExists) {
  // The lambdas capture nothing and so convert to plain function pointers, which lets getters and
  // setters with different signatures share one table. Line mode 1 and trigger source 1 succeed
  // elsewhere once the table exists, so the refusal here comes from its absence.
  struct Case {
    const char* what;
    int32_t (*call)(SAL_Context*);
  };
  const Case cases[] = {
      {"GetLineMode", [](SAL_Context* c) { uint32_t v = 0; return SAL_AR2020CS_GetLineMode(c, &v); }},
      {"GetLineSource",
       [](SAL_Context* c) { uint32_t v = 0; return SAL_AR2020CS_GetLineSource(c, &v); }},
      {"SetLineMode", [](SAL_Context* c) { return SAL_AR2020CS_SetLineMode(c, 1); }},
      {"SetLineSource", [](SAL_Context* c) { return SAL_AR2020CS_SetLineSource(c, 0); }},
      {"SetTriggerSelector", [](SAL_Context* c) { return SAL_AR2020CS_SetTriggerSelector(c, 0); }},
      {"SetTriggerMode", [](SAL_Context* c) { return SAL_AR2020CS_SetTriggerMode(c, 1); }},
      {"SetTriggerSource", [](SAL_Context* c) { return SAL_AR2020CS_SetTriggerSource(c, 1); }},
      {"SetTriggerActivation",
       [](SAL_Context* c) { return SAL_AR2020CS_SetTriggerActivation(c, 5); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(ctx()), GC_ERR_INVALID_PARAMETER) << c.what;
  }
  // The refusal has to come before any sensor access, any bridge write and any store in the
  // definition.
  EXPECT_TRUE(bank().Accesses().empty());
  EXPECT_TRUE(bridge().ControllerWrites().empty());
  EXPECT_EQ(def().LineMode.value, 0u);
  EXPECT_EQ(def().TriggerMode.value, 0u);
}

TEST_F(Ar2020csLines, InitialisationBuildsTheTableAndSendsEveryLine) {
  // Called directly and not through Init(), because Init() clears the logs that this test
  // examines.
  ASSERT_EQ(SAL_AR2020CS_InitializeAllCameraLines(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->spec_contexts.spec_context4.size, AR2020CS_LINE_TABLE_BYTES);
  ASSERT_FALSE(bank().Writes().empty());
  EXPECT_EQ(Writes().front(), Write(0x301A, 0x0908));
  // Line 0 an input driven by the user output; lines 1 to 3 inputs; trigger
  // sources 1 to 4 with activation 5, selector 0, mode 0; source 0 untouched.
  EXPECT_EQ(Row(0), (TableRow{0, 1, 0, 0, 0}));
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(Row(n), (TableRow{0, 0, 5, 0, 0})) << n;
  EXPECT_EQ(Row(4), (TableRow{0, 0, 5, 0, 0}));
  // Each line's last record, in line order.
  std::vector<Record> last(4);
  // Setting the mode and setting the source each send a full record, so a line can appear more
  // than once and the later record overwrites the earlier one. The bound on the first byte keeps
  // the index inside the four entries.
  for (const auto& [request, data] : ControllerWrites()) {
    if (request == kLineRecord && !data.empty() && data[0] < 4) last[data[0]] = data;
  }
  EXPECT_EQ(last, (std::vector<Record>{{0, 0, 1, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}));
  // The last trigger record is source 4's.
  EXPECT_EQ(bridge().WritesOf(kTriggerRecord).back(), (Record{4, 5, 0, 0}));
  // The initialisation selects each source and line as it goes and does not restore the selection,
  // so the last ones stay selected.
  EXPECT_EQ(def().TriggerSource.value, 4u);
  EXPECT_EQ(def().LineSelector.value, 3u);
}

TEST_F(Ar2020csLines, SecondInitialisationStartsFromAFreshTable) {
  Init();
  SelectLine(2);
  ASSERT_EQ(SAL_AR2020CS_SetLineMode(ctx(), 1), GC_ERR_SUCCESS);
  // Makes sure that the row really differs from its initial state, otherwise the comparison after
  // the second initialisation would prove nothing.
  ASSERT_EQ(Row(2).line_mode, 1);
  // The old table is freed (the leak check at exit sees it otherwise).
  ASSERT_EQ(SAL_AR2020CS_InitializeAllCameraLines(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(Row(2), (TableRow{0, 0, 5, 0, 0}));
}

// ---------------------------------------------------------------------------
// Line status, mode, source, format.

TEST_F(Ar2020csLines, LineStatusIsTheSelectedBitOfTheBridgeWord) {
  Init();
  struct Case {
    uint32_t line;
    uint32_t word;
    uint32_t status;
  };
  const Case cases[] = {{2, 0b0100, 1}, {2, 0b1011, 0}, {0, 0b0001, 1}, {3, 0b1000, 1},
                        {1, 0b1101, 0}};
  for (const Case& c : cases) {
    bridge().SetValue(kLineStatus, c.word);
    SelectLine(c.line);
    // Starts at a value that is neither 0 nor 1, so an output that was never written shows up.
    uint32_t status = 7;
    ASSERT_EQ(SAL_AR2020CS_GetLineStatus(ctx(), &status), GC_ERR_SUCCESS) << c.line;
    EXPECT_EQ(status, c.status) << "line " << c.line << " word " << c.word;
  }
}

TEST_F(Ar2020csLines, SelectorAboveThreeIsRefusedWithoutAsking) {
  Init();
  // Stored straight into the definition to get an out-of-range selector in place. The table was
  // built first, so its absence cannot be what causes the refusals.
  def().LineSelector.value = 4;
  struct Case {
    const char* what;
    int32_t (*get)(SAL_Context*, uint32_t*);
    int32_t code;
  };
  // The format getter refuses with a different code from the other three, and callers can tell the
  // two apart, so the codes must not be merged.
  const Case cases[] = {
      {"GetLineStatus", SAL_AR2020CS_GetLineStatus, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"GetLineMode", SAL_AR2020CS_GetLineMode, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"GetLineSource", SAL_AR2020CS_GetLineSource, KVGC_ERR_PARAM_NOT_SETTABLE},
      {"GetLineFormat", SAL_AR2020CS_GetLineFormat, GC_ERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // A refused getter must leave the caller's variable alone, which the 77 makes visible.
    uint32_t out = 77;
    EXPECT_EQ(c.get(ctx(), &out), c.code) << c.what;
    EXPECT_EQ(out, 77u) << c.what;
  }
  EXPECT_FALSE(Requested(kLineStatus));
  EXPECT_EQ(SAL_AR2020CS_IsLineMode_Settable(ctx(), 0), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(SAL_AR2020CS_IsLineSource_Settable(ctx(), 0), KVGC_ERR_PARAM_NOT_SETTABLE);
  // A selector of 0 to 3 has format 1.
  def().LineSelector.value = 3;
  uint32_t format = 0;
  EXPECT_EQ(SAL_AR2020CS_GetLineFormat(ctx(), &format), GC_ERR_SUCCESS);
  EXPECT_EQ(format, 1u);
}

TEST_F(Ar2020csLines, SettableChecksAcceptTheSourcesOfEachLine) {
  struct Case {
    uint32_t line;
    uint32_t source;
    int32_t code;
  };
  const Case cases[] = {
      {0, 0, 0}, {0, 1, 0}, {0, 4, 0}, {0, 10, 0}, {0, 2, KVGC_ERR_PARAM_NOT_SETTABLE},
      {0, 5, KVGC_ERR_PARAM_NOT_SETTABLE},  {1, 0, 0}, {1, 1, 0}, {3, 10, 0},
      {1, 4, KVGC_ERR_PARAM_NOT_SETTABLE},  {3, 4, KVGC_ERR_PARAM_NOT_SETTABLE},
  };
  for (const Case& c : cases) {
    def().LineSelector.value = c.line;
    EXPECT_EQ(SAL_AR2020CS_IsLineSource_Settable(ctx(), c.source), c.code)
        << "line " << c.line << " source " << c.source;
  }
  def().LineSelector.value = 0;
  EXPECT_EQ(SAL_AR2020CS_IsLineMode_Settable(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_AR2020CS_IsLineMode_Settable(ctx(), 2), KVGC_ERR_PARAM_NOT_SETTABLE);
}

TEST_F(Ar2020csLines, OtherLinesGoToTheBridgeAlone) {
  Init();
  SelectLine(3);
  ASSERT_EQ(SAL_AR2020CS_SetLineMode(ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_AR2020CS_SetLineSource(ctx(), 10), GC_ERR_SUCCESS);
  // Every setter sends the complete record and takes the other field from the row. The second
  // record carries mode 1 only because the first call had already stored it there.
  EXPECT_EQ(ControllerWrites(),
            (std::vector<Sent>{{kLineRecord, {3, 1, 0, 0}}, {kLineRecord, {3, 1, 10, 0}}}));
  EXPECT_TRUE(bank().Writes().empty());
  // Activation 5 belongs to trigger source 3, which shares this row, and must survive changes to
  // the line's settings.
  EXPECT_EQ(Row(3), (TableRow{1, 10, 5, 0, 0}));
  uint32_t mode = 0, source = 0;
  ASSERT_EQ(SAL_AR2020CS_GetLineMode(ctx(), &mode), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_AR2020CS_GetLineSource(ctx(), &source), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(source, 10u);
  EXPECT_EQ(def().LineMode.value, 1u);
  EXPECT_EQ(def().LineSource.value, 10u);
}

TEST_F(Ar2020csLines, SensorPinSourceIsRefusedOnLineOne) {
  Init();
  SelectLine(1);
  // The setter applies the same limit as the settable check and does so before any traffic, so
  // neither the row nor the hardware changes.
  EXPECT_EQ(SAL_AR2020CS_SetLineSource(ctx(), 4), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_TRUE(bridge().ControllerWrites().empty());
  EXPECT_TRUE(bank().Writes().empty());
  EXPECT_EQ(Row(1).line_source, 0);
}

TEST_F(Ar2020csLines, LineZeroAsSensorPinOutputAndBack) {
  Init();
  // Preset values show that single bits are changed and the rest kept. 0x30C4 goes from 0x0100 to
  // 0x0111, gaining bits 0 and 4 and keeping bit 8. 0x30C2 goes from 0x00F5 to 0x0085, where bits
  // 6 to 4 are cleared and the others stay.
  bank().SetReg(0x30C4, 0x0100);
  bank().SetReg(0x30C2, 0x00F5);
  SelectLine(0);
  ASSERT_EQ(SAL_AR2020CS_SetLineMode(ctx(), 1), GC_ERR_SUCCESS);
  bank().ClearLog();
  bridge().ClearLog();

  ASSERT_EQ(SAL_AR2020CS_SetLineSource(ctx(), 4), GC_ERR_SUCCESS);
  EXPECT_EQ(Writes(), (std::vector<Write>{{0x30C4, 0x0111}, {0x30C2, 0x0085}, {0x3240, 0x4000}}));
  // The bridge lets go of line 0.
  EXPECT_EQ(ControllerWrites(), (std::vector<Sent>{{kLineRecord, {0, 0, 0, 0}}}));
  // Table and bridge differ on purpose here: the bridge was told mode 0 and source 0, while the
  // row still says output from source 4. The row is what the getters and the next change of source
  // work from.
  EXPECT_EQ(Row(0).line_mode, 1);
  EXPECT_EQ(Row(0).line_source, 4);
  bank().ClearLog();
  bridge().ClearLog();

  ASSERT_EQ(SAL_AR2020CS_SetLineSource(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(Writes(), (std::vector<Write>{{0x3240, 0}, {0x30C4, 0x0100}}));
  EXPECT_EQ(ControllerWrites(), (std::vector<Sent>{{kLineRecord, {0, 1, 1, 0}}}));
  EXPECT_EQ(Row(0).line_source, 1);
}

TEST_F(Ar2020csLines, LineStepRefusesUnknownLinesAndPinSources) {
  // Lines run from 0 to 3, so 4 is the first number past the range.
  EXPECT_EQ(SAL_AR2020CS_SetLine(ctx(), 4, 0, 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_AR2020CS_ConfigureSensorPinGPIO0(ctx(), 1), GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(bank().Accesses().empty());
  EXPECT_TRUE(bridge().ControllerWrites().empty());
}

TEST_F(Ar2020csLines, FailingLineRecordStoresNothing) {
  Init();
  SelectLine(2);
  // The record has to reach the bridge before anything is stored. With the request failing, both
  // the row and the definition must still show the old mode 0.
  bridge().FailRequest(kLineRecord);
  EXPECT_NE(SAL_AR2020CS_SetLineMode(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(Row(2).line_mode, 0);
  EXPECT_EQ(def().LineMode.value, 0u);
}

// ---------------------------------------------------------------------------
// User outputs and the getters that answer 0.

TEST_F(Ar2020csLines, UserOutputsStayInTheDefinition) {
  ASSERT_EQ(SAL_AR2020CS_SetUserOutputValueAll(ctx(), 0xA5), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_AR2020CS_SetUserOutputValueAllMask(ctx(), 0xFFFF), GC_ERR_SUCCESS);
  uint32_t all = 0, one = 0;
  ASSERT_EQ(SAL_AR2020CS_GetUserOutputValueAll(ctx(), &all), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_AR2020CS_GetUserOutputValue(ctx(), &one), GC_ERR_SUCCESS);
  EXPECT_EQ(all, 0xA5u);
  // The single-value getter returns the whole stored word, 0xA5, and does not pick out the bit of
  // the selected output.
  EXPECT_EQ(one, 0xA5u);
  EXPECT_EQ(def().UserOutputValueAllMask.value, 0xFFFFu);
  // Above 16 bits: refused, nothing changes.
  EXPECT_EQ(SAL_AR2020CS_SetUserOutputValueAll(ctx(), 0x10000), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_AR2020CS_SetUserOutputValueAllMask(ctx(), 0x10000), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(def().UserOutputValueAll.value, 0xA5u);
  EXPECT_EQ(def().UserOutputValueAllMask.value, 0xFFFFu);
  EXPECT_TRUE(bank().Accesses().empty());
  EXPECT_TRUE(bridge().Log().empty());
}

TEST_F(Ar2020csLines, UserOutputSelectorAndSingleValue) {
  struct Case {
    uint32_t selector;
    int32_t code;
  };
  for (const Case& c : {Case{0, GC_ERR_INVALID_PARAMETER}, Case{1, 0}, Case{4, 0},
                        Case{5, GC_ERR_INVALID_PARAMETER}}) {
    // The 9 is not a valid selector, so it shows whether a refused call left the field alone.
    // Selectors 1 and 4 are the ends of the accepted range, 0 and 5 their neighbours.
    def().UserOutputSelector.value = 9;
    EXPECT_EQ(SAL_AR2020CS_SetUserOutputSelector(ctx(), c.selector), c.code) << c.selector;
    EXPECT_EQ(def().UserOutputSelector.value, c.code == 0 ? c.selector : 9u) << c.selector;
  }
  def().UserOutputValueAllMask.value = 0x00F0;
  // The value is stored without applying the mask: 1 & 0x00F0 would be 0, yet the stored word is
  // 1. The mask itself is left as it was.
  ASSERT_EQ(SAL_AR2020CS_SetUserOutputValue(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(def().UserOutputValueAll.value, 1u);
  EXPECT_EQ(def().UserOutputValueAllMask.value, 0x00F0u);
  EXPECT_EQ(SAL_AR2020CS_SetUserOutputValue(ctx(), 2), GC_ERR_INVALID_PARAMETER);
  // A stored mask past 16 bits falls back to 1 and refuses.
  def().UserOutputValueAllMask.value = 0x10000;
  // This error path does change the definition: the call is refused, but the mask has been reset
  // to 1 afterwards.
  EXPECT_EQ(SAL_AR2020CS_SetUserOutputValue(ctx(), 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(def().UserOutputValueAllMask.value, 1u);
}

TEST_F(Ar2020csLines, ZeroGettersWriteTheirOutput) {
  struct Case {
    const char* what;
    int32_t (*get)(SAL_Context*, uint32_t*);
  };
  const Case cases[] = {
      {"GetLineStatusAll", SAL_AR2020CS_GetLineStatusAll},
      {"GetLineInverter", SAL_AR2020CS_GetLineInverter},
      {"GetTriggerOverlap", SAL_AR2020CS_GetTriggerOverlap},
  };
  for (const Case& c : cases) {
    // A value other than 0 proves that the getter writes its answer and does not merely return
    // success.
    uint32_t out = 0xDEAD;
    EXPECT_EQ(c.get(ctx(), &out), GC_ERR_SUCCESS) << c.what;
    EXPECT_EQ(out, 0u) << c.what;
    EXPECT_EQ(c.get(ctx(), nullptr), GC_ERR_INVALID_PARAMETER) << c.what;
  }
  // Outside the table because this getter takes a float pointer.
  float delay = 3.5f;
  EXPECT_EQ(SAL_AR2020CS_GetTriggerDelay(ctx(), &delay), GC_ERR_SUCCESS);
  EXPECT_EQ(delay, 0.0f);
}

// ---------------------------------------------------------------------------
// Triggers.

TEST_F(Ar2020csLines, TriggerModeProgramsTheSensorByShutter) {
  struct Case {
    uint32_t shutter;
    uint32_t mode;
    std::vector<Write> writes;
  };
  // Register 0x340E is written only when the trigger is switched on, and 0x3140 takes the mode
  // itself. 0x3294 depends on both settings: shutter 1 always gives 0, while shutter 2 gives
  // 0x780A with the trigger on and 0x7009 with it off.
  const Case cases[] = {
      {2, 1, {{0x30C0, 0x0D83}, {0x340E, 0x618B}, {0x3140, 1}, {0x3294, 0x780A}}},
      {1, 1, {{0x30C0, 0x0D83}, {0x340E, 0x618B}, {0x3140, 1}, {0x3294, 0}}},
      {2, 0, {{0x30C0, 0x0F83}, {0x3140, 0}, {0x3294, 0x7009}}},
      {1, 0, {{0x30C0, 0x0F83}, {0x3140, 0}, {0x3294, 0}}},
  };
  Init();
  ASSERT_EQ(SAL_AR2020CS_SetTriggerSource(ctx(), 1), GC_ERR_SUCCESS);
  for (const Case& c : cases) {
    def().SensorShutterMode.value = c.shutter;
    // Set again on each pass, since the pass before changed it. Bits 9 to 7 hold 4 in 0x0E03; mode
    // 1 makes them 3, giving 0x0D83, and mode 0 makes them 7, giving 0x0F83. The bits around them
    // must not move.
    bank().SetReg(0x30C0, 0x0E03);  // the field's bit 9 set, bits around it
    ClearLogs();
    ASSERT_EQ(SAL_AR2020CS_SetTriggerMode(ctx(), c.mode), GC_ERR_SUCCESS) << c.shutter;
    EXPECT_EQ(Writes(), c.writes) << "shutter " << c.shutter << " mode " << c.mode;
    EXPECT_EQ(ControllerWrites(),
              (std::vector<Sent>{{kTriggerRecord, {1, 5, 0, static_cast<uint8_t>(c.mode)}}}));
    EXPECT_EQ(Row(1).trigger_mode, c.mode);
    EXPECT_EQ(def().TriggerMode.value, c.mode);
  }
}

TEST_F(Ar2020csLines, TriggerSettingsAreKeptPerSource) {
  Init();
  ASSERT_EQ(SAL_AR2020CS_SetTriggerSource(ctx(), 2), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_AR2020CS_SetTriggerMode(ctx(), 1), GC_ERR_SUCCESS);
  // Only the row of the selected source takes the new mode. Row 3 is checked as a neighbour that
  // must not change with it.
  EXPECT_EQ(Row(2), (TableRow{0, 0, 5, 0, 1}));
  EXPECT_EQ(Row(3), (TableRow{0, 0, 5, 0, 0}));
  uint32_t mode = 0, source = 0, activation = 0;
  ASSERT_EQ(SAL_AR2020CS_GetTriggerMode(ctx(), &mode), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_AR2020CS_GetTriggerSource(ctx(), &source), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_AR2020CS_GetTriggerActivation(ctx(), &activation), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(source, 2u);
  EXPECT_EQ(activation, 5u);
}

TEST_F(Ar2020csLines, SourcePastTheTableSkipsTheFieldAndTheRecord) {
  Init();
  def().SensorShutterMode.value = 2;
  // A byte copy of the whole table, because source 5 has no row to look at and a stray write could
  // land anywhere in it.
  const std::vector<uint8_t> before(
      static_cast<uint8_t*>(ctx()->spec_contexts.spec_context4.ptr),
      static_cast<uint8_t*>(ctx()->spec_contexts.spec_context4.ptr) + AR2020CS_LINE_TABLE_BYTES);
  // A source the layer might allow: its settings live in the definition only.
  def().TriggerSource.value = 5;
  ASSERT_EQ(SAL_AR2020CS_SetTriggerMode(ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_AR2020CS_SetTriggerSelector(ctx(), 0), GC_ERR_SUCCESS);
  // Two identical passes: setting the selector programs the sensor again, with the mode 1 that the
  // call before left in the definition. 0x30C0 is absent, because its field is chosen by source
  // and source 5 has none.
  EXPECT_EQ(Writes(), (std::vector<Write>{{0x340E, 0x618B}, {0x3140, 1}, {0x3294, 0x780A},
                                          {0x340E, 0x618B}, {0x3140, 1}, {0x3294, 0x780A}}));
  EXPECT_TRUE(bridge().ControllerWrites().empty());
  EXPECT_EQ(def().TriggerMode.value, 1u);
  const auto* table = static_cast<uint8_t*>(ctx()->spec_contexts.spec_context4.ptr);
  EXPECT_EQ(std::vector<uint8_t>(table, table + AR2020CS_LINE_TABLE_BYTES), before);
}

TEST_F(Ar2020csLines, UnknownShutterFailsAfterTheTriggerEnable) {
  Init();
  def().SensorShutterMode.value = 3;
  // Selecting a source programs the trigger too, so it already fails on the unknown shutter. The
  // test therefore stores the source itself and clears the logs before the call it is about.
  ASSERT_EQ(SAL_AR2020CS_SetTriggerSource(ctx(), 1), GC_ERR_INVALID_VALUE);
  ClearLogs();
  def().TriggerSource.value = 1;
  EXPECT_EQ(SAL_AR2020CS_SetTriggerMode(ctx(), 1), GC_ERR_INVALID_VALUE);
  ASSERT_FALSE(bank().Writes().empty());
  // The write to 0x3294 comes next and needs a known shutter, so 0x3140 is the last one. Neither
  // it nor the trigger record is undone by the failure; only the definition and the row keep the
  // old mode.
  EXPECT_EQ(Writes().back(), Write(0x3140, 1));
  EXPECT_EQ(ControllerWrites().size(), 1u);  // the trigger record went out
  EXPECT_EQ(def().TriggerMode.value, 0u);
  EXPECT_EQ(Row(1).trigger_mode, 0);
}

// ---------------------------------------------------------------------------
// Metadata sampling.

TEST_F(Ar2020csLines, SamplingPointMakesLineZeroThePinBeforeTheBridgeSamples) {
  Init();
  ASSERT_EQ(SAL_AR2020CS_SetMetadataSamplingMode(ctx(), 2), GC_ERR_SUCCESS);
  const std::vector<Sent> sent = ControllerWrites();
  // Guards the iterator arithmetic below, which would step before the start of a shorter list.
  ASSERT_GE(sent.size(), 4u);
  // Line 0 an output, then the sensor pin's, the pin number, then the mode.
  EXPECT_EQ(std::vector<Sent>(sent.end() - 4, sent.end() - 1),
            (std::vector<Sent>{{kLineRecord, {0, 1, 1, 0}},
                               {kLineRecord, {0, 0, 0, 0}},
                               {kMetadataPin, {47, 0, 0, 0}}}));
  EXPECT_EQ(sent.back().first, kMetadataSampling);
  EXPECT_EQ(def().MetadataSamplingMode.value, 2u);
  EXPECT_EQ(Row(0).line_mode, 1);
  EXPECT_EQ(Row(0).line_source, 4);
  EXPECT_EQ(bank().Reg(0x3240), 0x4000);

  ClearLogs();
  ASSERT_EQ(SAL_AR2020CS_SetMetadataSamplingMode(ctx(), 0), GC_ERR_SUCCESS);
  // The mode is stored first, then line 0 becomes an input again.
  const std::vector<Sent> back = ControllerWrites();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, kMetadataSampling);
  EXPECT_EQ(back[1], Sent(kLineRecord, {0, 0, 4, 0}));
  EXPECT_EQ(def().MetadataSamplingMode.value, 0u);
  EXPECT_EQ(Row(0).line_mode, 0);
  EXPECT_EQ(bank().Reg(0x3240), 0);
}

TEST_F(Ar2020csLines, LeavingThePinTurnsSamplingOffFirst) {
  Init();
  ASSERT_EQ(SAL_AR2020CS_SetMetadataSamplingMode(ctx(), 3), GC_ERR_SUCCESS);
  ClearLogs();
  SelectLine(0);
  ASSERT_EQ(SAL_AR2020CS_SetLineSource(ctx(), 1), GC_ERR_SUCCESS);
  const std::vector<Sent> sent = ControllerWrites();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().first, kMetadataSampling);
  EXPECT_EQ(sent.back(), Sent(kLineRecord, {0, 1, 1, 0}));
  EXPECT_EQ(def().MetadataSamplingMode.value, 0u);
  EXPECT_EQ(Row(0).line_source, 1);
}

TEST_F(Ar2020csLines, SamplingRefusesPointsAboveFourAndOtherPins) {
  Init();
  EXPECT_EQ(SAL_AR2020CS_SetMetadataSamplingMode(ctx(), 5), GC_ERR_INVALID_PARAMETER);
  // Pin 47, used by the sampling setup above, is the one accepted there; its neighbour 46 is
  // refused before any write.
  EXPECT_EQ(SAL_AR2020CS_SetupMetadataSamplingPin(ctx(), 46, true), GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(bridge().ControllerWrites().empty());
  EXPECT_TRUE(bank().Writes().empty());
  // Point 4 is not a sampling point: the pin stays as it was.
  ASSERT_EQ(SAL_AR2020CS_SetMetadataSamplingMode(ctx(), 4), GC_ERR_SUCCESS);
  const std::vector<Sent> sent = ControllerWrites();
  // A single write means that neither a line record nor a pin number was sent, unlike for point 2.
  // The mode is still accepted and stored.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, kMetadataSampling);
  EXPECT_EQ(def().MetadataSamplingMode.value, 4u);
}

}  // namespace

}  // namespace test_sal_ar2020cs_lines_test
