// Digital lines: the line table, the trigger, input, output, LED and
// debounce handlers, each checked by the register writes it makes on the
// fake port and by what reads back.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/GenTlDigitalLinesModel.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "model_fixture.h"

namespace modeltest {
namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// The fake port keys its registers by these feature ids, so the same constants serve to preset a
// register, to make it fail and to spell out an expected write sequence.
constexpr uint32_t kSel = FGenTL_FID_LineSelector;
constexpr uint32_t kMode = FGenTL_FID_LineMode;
constexpr uint32_t kInv = FGenTL_FID_LineInverter;
constexpr uint32_t kSrc = FGenTL_FID_LineSource;
constexpr uint32_t kTrgSel = FGenTL_FID_TriggerSelector;
constexpr uint32_t kTrgMode = FGenTL_FID_TriggerMode;
constexpr uint32_t kTrgSrc = FGenTL_FID_TriggerSource;
constexpr uint32_t kTrgAct = FGenTL_FID_TriggerActivation;
constexpr uint32_t kExpMode = FGenTL_FID_ExposureMode;
constexpr uint32_t kExpProbe = FGenTL_FID_ExposureMode_Settable;

// Builds the complete log text of a failed register access in the digital lines code. The argument
// has the form operation/Line:number, and most tests compare the whole string, so the quoted
// number must match the logged one exactly.
std::string LinesLine(const std::string& where) {
  return "kvAPI: kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "kg_model_digital_lines " + where + "\n";
}

// A camera with two opto inputs (GenTL lines 2 and 3), two opto outputs
// (lines 4 and 5), one bidirectional line 6 (input and output 3) and one
// LED (line 7).
class DigitalLines : public ModelFixture {
 protected:
  DigitalLines() {
    GenTlDigitalLinesModel& lines = model_->digital_lines;
    lines.AddLine(kGenTlLineInput, 1, 2);
    lines.AddLine(kGenTlLineInput, 2, 3);
    lines.AddLine(kGenTlLineOutput, 1, 4);
    lines.AddLine(kGenTlLineOutput, 2, 5);
    // The bidirectional line takes id 3 because ids 1 and 2 are already used by both the inputs
    // and the outputs. One record then answers lookups for input 3 and for output 3.
    lines.AddLine(kGenTlLineInputOutput, 3, 6);
    lines.AddLine(kGenTlLineLed, 1, 7);
    // The camera's trigger state.
    port_.Set<int32_t>(kTrgSel, 0);
    // These presets matter because the trigger code compares the camera's present state with the
    // wanted one and leaves out some writes when they already agree.
    port_.Set<int32_t>(kTrgMode, 0);
    port_.Set<int32_t>(kTrgAct, 0);
    port_.Set<int32_t>(kExpMode, 1);
  }
  // Marks one input as the trigger and clears the flag on the others. It changes the model's table
  // directly, indexed by kvAPI id, so it leaves no writes on the port.
  void InputIsTrigger(int32_t kvapi_id) {
    for (int32_t& entry : model_->gpi_mode_by_input) entry = 0;
    model_->gpi_mode_by_input[kvapi_id] = 1;
  }
};

// ---- the table ----

TEST_F(DigitalLines, CountsEachTypeAndFindsLinesByKvApiId) {
  const GenTlDigitalLinesModel& lines = model_->digital_lines;
  EXPECT_EQ(lines.count, 6);
  // Two plain inputs plus the bidirectional line make 3, and the outputs add up the same way. The
  // per-type counts therefore sum to more than the 6 records in the table.
  EXPECT_EQ(lines.GetLineCount(kGenTlLineInput), 3);
  EXPECT_EQ(lines.GetLineCount(kGenTlLineOutput), 3);
  EXPECT_EQ(lines.GetLineCount(kGenTlLineInputOutput), 1);
  EXPECT_EQ(lines.GetLineCount(kGenTlLineLed), 1);
  int32_t id = -1;
  EXPECT_EQ(lines.GetGenTlIdFromKvApiId(kGenTlLineOutput, 2, &id), KV_OK);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(lines.GetGenTlIdFromKvApiId(kGenTlLineInput, 3, &id), KV_OK);
  EXPECT_EQ(id, 6);
  // The reset shows that a failed lookup leaves the output argument alone: the 6 from the previous
  // lookup would otherwise hide a stray write.
  id = -1;
  const std::string log = Logged([&] {
    EXPECT_EQ(lines.GetGenTlIdFromKvApiId(kGenTlLineLed, 2, &id), KV_NOT_SUPPORTED);
  });
  EXPECT_EQ(id, -1);
  EXPECT_EQ(log, Msg("GenTlDigitalLinesModel::GetGenTlIdFromKvApiId line for kvapi_id:2 type 3 "
                 "not found\n"));
}

TEST_F(DigitalLines, TwoInputsTwoOutputsOneLedGiveTheirMaxima) {
  GenTlDigitalLinesModel& lines = model_->digital_lines;
  // Drops the six lines added by the fixture, so the ids and counts below come from this test's
  // five lines alone.
  lines = GenTlDigitalLinesModel{};
  lines.AddLine(kGenTlLineInput, 1, 0);
  lines.AddLine(kGenTlLineInput, 2, 1);
  lines.AddLine(kGenTlLineOutput, 1, 2);
  lines.AddLine(kGenTlLineOutput, 2, 3);
  lines.AddLine(kGenTlLineLed, 1, 4);
  EXPECT_EQ(lines.GetLineCount(kGenTlLineInput), 2);
  EXPECT_EQ(lines.GetLineCount(kGenTlLineOutput), 2);
  int32_t value = 0;
  ASSERT_EQ(GetInt("led_selector:max", &value), KV_OK);
  EXPECT_EQ(value, 1);
  // The selector range as the open sets it from the table.
  model_->gpi_selector.maximum = lines.GetLineCount(kGenTlLineInput);
  // With two inputs the range is 1 to 2, so 3 is refused before the line selector is written and
  // the port stays untouched.
  const std::string log = Logged([&] {
    EXPECT_EQ(model_->SetGPISelector_Handler(3), KV_INVALID_ARG);
  });
  EXPECT_EQ(log, Msg("SetGPISelector_Handler Error: parameter gpi_selector value 3 is out of "
                 "range (1:2)\n"));
  EXPECT_TRUE(WriteSequence().empty());
  ASSERT_EQ(model_->SetGPISelector_Handler(2), KV_OK);
  EXPECT_EQ(WriteSequence(), (Writes{{kSel, 1}}));
  EXPECT_EQ(model_->gpi_selector.value, 2);
}

TEST_F(DigitalLines, TheFortiethLineIsScratchAndUncounted) {
  GenTlDigitalLinesModel& lines = model_->digital_lines;
  lines = GenTlDigitalLinesModel{};
  for (int32_t i = 0; i < kGenTlLineCountMax; ++i) lines.AddLine(kGenTlLineInput, i + 1, i);
  ASSERT_EQ(lines.count, 39);
  const std::string log = Logged([&] { lines.AddLine(kGenTlLineLed, 1, 77); });
  EXPECT_EQ(log, Msg("GenTlDigitalLinesModel:AddNewLine Error: count too high (39)\n"));
  // The extra line is stored in the record after the last counted one, but the count does not
  // move. That is why the LED count below stays 0 although record 39 holds the LED's line id 77.
  EXPECT_EQ(lines.count, 39);
  EXPECT_EQ(lines.lines[39].gentl_line_id, 77);
  EXPECT_EQ(lines.GetLineCount(kGenTlLineLed), 0);
  // Index 39 is beyond the table's lookups: record 0 answers.
  const std::string info_log = Logged([&] { EXPECT_EQ(lines.GetLineInfo(39), &lines.lines[0]); });
  EXPECT_EQ(info_log, Msg("GenTlDigitalLinesModel:GetLineInfo Error: index too high (39)\n"));
  // A settings index of 3 yields a null pointer and not a fallback record, unlike the line lookup
  // above, so a caller has to test the result.
  EXPECT_EQ(GenTlDigitalLinesModel::GetLineSettings(&lines.lines[0], 3), nullptr);
}

TEST(DigitalLinesSource, LineSourceIsIdPlusOneForLinesOneToEighteen) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {1, 2}, {5, 6}, {18, 19}, {19, 1}, {-1, 1}};
  for (const auto& [line, source] : cases) {
    EXPECT_EQ(GenTlDigitalLinesModel::GetLineSourceFromIndex(line), source) << line;
  }
}

// ---- outputs ----

// The output table as the camera documents it: mode, line source (-1 none),
// inverter, line mode.
struct GpoCase {
  // A negative source means that no LineSource write is expected for the mode. Line mode 1 makes
  // the line an output and 0 an input.
  int32_t mode;
  int32_t source;
  uint32_t inverter;
  uint32_t line_mode;
};
// Neighbouring modes often share a source and differ in the inverter alone, as modes 2 and 3 do on
// source 2. Mode 12, high impedance, is the one row that has no source and turns the line to
// input.
constexpr GpoCase kGpoCases[] = {
    {0, 0, 0, 1},   {1, 1, 0, 1},   {2, 2, 0, 1},   {3, 2, 1, 1},   {4, 4, 0, 1},
    {5, 4, 1, 1},   {6, 6, 0, 1},   {7, 6, 1, 1},   {8, 8, 0, 1},   {9, 8, 1, 1},
    {10, 10, 0, 1}, {11, 10, 1, 1}, {12, -1, 0, 0}, {13, 16, 0, 1}, {14, 17, 0, 1},
    {15, 17, 1, 1}, {16, 18, 0, 1}, {17, 18, 1, 1}, {18, 12, 0, 1},
};

TEST_F(DigitalLines, GpoModeTableWalkedRowByRow) {
  // The size check makes a row added to the model's table fail here until this list has a matching
  // case.
  ASSERT_EQ(std::size(kKvGpoModeRows), std::size(kGpoCases));
  model_->gpo_selector.value = 3;  // the bidirectional line 6
  for (const GpoCase& c : kGpoCases) {
    SCOPED_TRACE(c.mode);
    port_.ClearWrites();
    ASSERT_EQ(SetInt("gpo_mode", c.mode), KV_OK);
    // The order is part of the expectation: the selector comes first because the other registers
    // act on the selected line, and the line mode comes last, after source and inverter are set.
    // Mode 3 gives selector 6, source 2, inverter 1, mode 1.
    Writes expected{{kSel, 6}};
    if (c.source >= 0) expected.emplace_back(kSrc, static_cast<uint32_t>(c.source));
    expected.emplace_back(kInv, c.inverter);
    expected.emplace_back(kMode, c.line_mode);
    EXPECT_EQ(WriteSequence(), expected);
    EXPECT_EQ(model_->gpo_mode.value, c.mode);
    int32_t back = -1;
    ASSERT_EQ(GetInt("gpo_mode", &back), KV_OK);
    EXPECT_EQ(back, c.mode);
  }
}

TEST_F(DigitalLines, GpoModeRefusals) {
  model_->gpo_selector.value = 1;  // output-only line 4: input 1 is line 2
  EXPECT_EQ(model_->SetGPOMode_Handler(kKvGpoHighImpedance), KV_INVALID_ARG);
  EXPECT_TRUE(WriteSequence().empty());
  const std::string log = Logged([&] { EXPECT_EQ(model_->SetGPOMode_Handler(19), KV_INVALID_ARG); });
  EXPECT_EQ(log, Msg("SetGPOMode Error: Unsupported gpo_mode (19)\n"));
  EXPECT_EQ(WriteSequence(), (Writes{{kSel, 4}}));
  // No output has id 9, so there is no GenTL line to select, and the setter and the getter both
  // refuse.
  model_->gpo_selector.value = 9;
  const std::string none = Logged([&] { EXPECT_EQ(model_->SetGPOMode_Handler(1), KV_INVALID_ARG); });
  EXPECT_EQ(none, Msg("SetGPOMode Error: Invalid gpo_selector id (9)\n"));
  int32_t mode = 0;
  EXPECT_EQ(model_->GetGPOMode_Handler(&mode), KV_INVALID_ARG);
}

TEST_F(DigitalLines, GpoModeReadsBackSourcesAndRefusesUnknownOnes) {
  model_->gpo_selector.value = 2;
  port_.Set<int32_t>(kMode, 1);
  port_.Set<int32_t>(kInv, 0);
  // The getter finds the mode from the source and inverter together. With the inverter at 0,
  // source 2 reads as mode 2; with it at 1 the same source would belong to mode 3.
  const std::pair<int32_t, int32_t> cases[] = {{12, 18}, {16, 13}, {2, 2}};
  for (const auto& [source, mode] : cases) {
    port_.Set<int32_t>(kSrc, source);
    int32_t value = -1;
    ASSERT_EQ(model_->GetGPOMode_Handler(&value), KV_OK);
    EXPECT_EQ(value, mode) << source;
  }
  EXPECT_EQ(WritesTo(kSel), (std::vector<uint32_t>{5, 5, 5}));
  // No row of the output table uses source 3, so the read is refused and the log quotes the raw
  // register value.
  port_.Set<int32_t>(kSrc, 3);
  int32_t value = -1;
  const std::string log = Logged([&] { EXPECT_EQ(model_->GetGPOMode_Handler(&value), KV_INVALID_ARG); });
  EXPECT_EQ(log, Msg("GetGPOMode Error: Unsupported LineSource (3)\n"));
  // The source is still the unsupported 3 here, yet the log holds just the inverter failure. The
  // inverter is therefore read before the source is matched against the table.
  port_.Fail(kInv, GC_ERR_IO);
  const std::string fail = Logged([&] { EXPECT_NE(model_->GetGPOMode_Handler(&value), KV_OK); });
  EXPECT_EQ(fail, LinesLine("GetGPOMode_Handler/Line:563"));
}

// ---- LEDs ----

TEST_F(DigitalLines, LedModeTableWritesSelectorInverterModeSource) {
  // Pairs of led_mode and the line source it writes. The size check below keeps this list as long
  // as the model's table.
  const std::pair<int32_t, uint32_t> cases[] = {{5, 4}, {6, 2}, {7, 0}, {8, 1}, {9, 11}};
  ASSERT_EQ(std::size(kKvLedModeRows), std::size(cases));
  ASSERT_EQ(SetInt("led_selector", 1), KV_OK);
  for (const auto& [mode, source] : cases) {
    SCOPED_TRACE(mode);
    port_.ClearWrites();
    ASSERT_EQ(SetInt("led_mode", mode), KV_OK);
    // For an LED the source is written last, after inverter and line mode, whereas an output gets
    // its source before the inverter.
    EXPECT_EQ(WriteSequence(), (Writes{{kSel, 7}, {kInv, 0}, {kMode, 1}, {kSrc, source}}));
    int32_t back = -1;
    ASSERT_EQ(GetInt("led_mode", &back), KV_OK);
    EXPECT_EQ(back, mode);
  }
}

TEST_F(DigitalLines, LedModeErrors) {
  // The fixture has a single LED, so selector 2 is out of range.
  EXPECT_EQ(SetInt("led_selector", 2), KV_INVALID_ARG);
  ASSERT_EQ(SetInt("led_selector", 1), KV_OK);
  port_.ClearWrites();
  // The mode is looked up after the line has been set up, so an unknown one still leaves three
  // writes behind and just the source is missing.
  const std::string log = Logged([&] { EXPECT_EQ(model_->SetLEDMode(3), KV_INVALID_ARG); });
  EXPECT_EQ(log, Msg("kvAPI error: LED mode not realized in:../API/kvFAPI/camera_model/"
                 "kg_model_digital_lines SetLEDMode/Line:712\n"));
  EXPECT_EQ(WriteSequence(), (Writes{{kSel, 7}, {kInv, 0}, {kMode, 1}}));
  // A line that the camera reports as input cannot be showing an LED mode, so the getter stops
  // with its own error code, before the source is matched.
  port_.Set<int32_t>(kMode, 0);
  int32_t mode = 0;
  const std::string input = Logged([&] { EXPECT_EQ(model_->GetLEDMode(&mode), KV_NOT_INITIALIZED); });
  EXPECT_EQ(input, Msg("GetLEDMode - Error: Selected Line configured as input (id:7)\n"));
  port_.Set<int32_t>(kMode, 1);
  // Source 6 is valid for an output but has no row in the LED table, so the getter refuses it.
  port_.Set<int32_t>(kSrc, 6);
  const std::string other = Logged([&] { EXPECT_EQ(model_->GetLEDMode(&mode), KV_INVALID_ARG); });
  EXPECT_EQ(other, Msg("kvAPI error: LED mode GenTL != kvAPi in:../API/kvFAPI/camera_model/"
                   "kg_model_digital_lines GetLEDMode/Line:752\n"));
  // The range query answers 0 to 9 while the mode table holds 5 to 9. Lying within the limits is
  // thus not enough for a mode to be accepted, as mode 3 above shows.
  int32_t limits[3] = {};
  ASSERT_EQ(GetInt("led_mode:max", &limits[0]), KV_OK);
  ASSERT_EQ(GetInt("led_mode:min", &limits[1]), KV_OK);
  ASSERT_EQ(GetInt("led_mode:inc", &limits[2]), KV_OK);
  EXPECT_EQ(limits[0], 9);
  EXPECT_EQ(limits[1], 0);
  EXPECT_EQ(limits[2], 1);
}

// ---- triggers ----

TEST_F(DigitalLines, TriggerSelectorMapping) {
  // The numbers agree on both sides except for kvAPI selector 7, which is GenTL selector 4.
  const std::pair<int32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                                {5, 5}, {6, 6}, {7, 4}};
  for (const auto& [kvapi, gentl] : cases) {
    SCOPED_TRACE(kvapi);
    port_.Set<int32_t>(kTrgSel, 9);  // differs from every value
    port_.ClearWrites();
    const std::string log = Logged([&] { EXPECT_EQ(SetInt("trigger_selector", kvapi), KV_OK); });
    EXPECT_EQ(WritesTo(kTrgSel), (std::vector<uint32_t>{gentl}));
    EXPECT_EQ(model_->trigger_selector.value, kvapi);
    EXPECT_EQ(log.find("trigger_selector not implemented"), std::string::npos);
  }
  // Selectors without a GenTL counterpart (4, multiple exposures) or past
  // the range are refused before anything reaches the camera, and the
  // cached selector stays.
  for (int32_t selector : {4, 8}) {
    SCOPED_TRACE(selector);
    port_.ClearWrites();
    const std::string refused =
        Logged([&] { EXPECT_EQ(model_->SetTriggerSelector_Handler(selector), KV_INVALID_ARG); });
    EXPECT_EQ(refused, Msg("SetTriggerSelector_Handler - Error: unsupported trigger selector:" +
                           std::to_string(selector) + "\n"));
    EXPECT_TRUE(WriteSequence().empty());
    // The 7 is the last selector accepted by the loop above.
    EXPECT_EQ(model_->trigger_selector.value, 7);
  }
}

TEST_F(DigitalLines, TriggerSelectorReadsBack) {
  GoOnline();
  // The reverse mapping: here GenTL 4 comes back as kvAPI 7, and the rest keep their number.
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                               {5, 5}, {6, 6}, {4, 7}};
  for (const auto& [gentl, kvapi] : cases) {
    port_.Set<int32_t>(kTrgSel, gentl);
    int32_t value = -1;
    ASSERT_EQ(GetInt("trigger_selector", &value), KV_OK);
    EXPECT_EQ(value, kvapi) << gentl;
  }
  // Value 9 has no kvAPI counterpart, so the read fails and logs the camera's own number.
  port_.Set<int32_t>(kTrgSel, 9);
  int32_t value = -1;
  const std::string log = Logged([&] { EXPECT_EQ(model_->GetTriggerSelector_Handler(&value), KV_INVALID_ARG); });
  EXPECT_EQ(log, Msg("GetTriggerSelector_Handler - Error: unsupported trigger selector GenICam "
                 "value:9\n"));
}

// Write sequences of SetTriggerSourceAndGPIMode.
struct TriggerCase {
  // The camera_ fields give the register state before the call and source and selector are its
  // arguments. The expected writes are the steps from one to the other, without the probe write
  // that starts every case.
  const char* name;
  int32_t source;
  int32_t selector;
  bool probe_accepted;
  int32_t camera_selector;
  int32_t camera_trigger_mode;
  int32_t camera_activation;
  int32_t camera_exposure_mode;
  Writes expected;  // after the probe
};

TEST_F(DigitalLines, TriggerSourceWriteSequences) {
  // When the trigger selector has to change, trigger mode is switched off first and on again as
  // the last write. In "software, exposure active" the selector goes from 0 to 1 and the exposure
  // mode from 1 to 2, while activation already is 0 and gets no write. LineSource-style skipping
  // does not apply to the trigger source: it is written whenever the trigger is not off.
  const TriggerCase cases[] = {
      {"off", 0, 0, true, 0, 1, 0, 2, {{kTrgMode, 0}, {kExpMode, 1}}},
      {"off, already off", 0, 0, true, 0, 0, 0, 1, {}},
      {"software", 3, 0, true, 0, 0, 1, 2,
       {{kTrgSrc, 0}, {kTrgAct, 0}, {kExpMode, 1}, {kTrgMode, 1}}},
      {"software, exposure active", 3, 1, true, 0, 1, 0, 1,
       {{kTrgMode, 0}, {kTrgSel, 1}, {kTrgSrc, 0}, {kExpMode, 2}, {kTrgMode, 1}}},
      {"software, probe refused", 3, 1, false, 1, 0, 0, 1,
       {{kTrgSrc, 0}, {kTrgMode, 1}}},
      {"rising on input 2", 1, 0, true, 0, 0, 3, 1,
       {{kTrgSrc, 4}, {kTrgAct, 0}, {kTrgMode, 1}}},
      {"falling, exposure active", 2, 1, true, 0, 0, 0, 1,
       {{kTrgMode, 0}, {kTrgSel, 1}, {kTrgSrc, 4}, {kTrgAct, 1}, {kExpMode, 2}, {kTrgMode, 1}}},
      {"level high, multi-slope keeps exposure mode", 4, 6, true, 6, 1, 3, 2,
       {{kTrgSrc, 4}}},
      {"level low", 5, 0, true, 0, 1, 0, 1, {{kTrgSrc, 4}, {kTrgAct, 4}}},
  };
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    InputIsTrigger(2);
    port_.Set<int32_t>(kTrgSel, c.camera_selector);
    port_.Set<int32_t>(kTrgMode, c.camera_trigger_mode);
    port_.Set<int32_t>(kTrgAct, c.camera_activation);
    port_.Set<int32_t>(kExpMode, c.camera_exposure_mode);
    // The answer to the probe write decides whether the exposure mode may be changed. When it is
    // refused, the call still succeeds but leaves ExposureMode out of its writes.
    port_.AnswerWrites(kExpProbe, [accepted = c.probe_accepted](uint32_t) {
      return accepted ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    port_.ClearWrites();
    // 99 is no trigger source, so finding the requested one afterwards proves that the call stored
    // it, even in the case that writes nothing but the probe.
    model_->trigger_source.value = 99;
    ASSERT_EQ(model_->SetTriggerSourceAndGPIMode(c.source, c.selector), KV_OK);
    Writes expected{{kExpProbe, 1}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(WriteSequence(), expected);
    EXPECT_EQ(model_->trigger_source.value, c.source);
  }
}

TEST_F(DigitalLines, LineTriggerWithoutTriggerInputAnswers60) {
  port_.ClearWrites();
  // No input is marked as trigger here, so source 1 has no line to take its signal from. The call
  // fails before the trigger source or activation register is touched, and the cached source stays
  // 0.
  const std::string log = Logged([&] { EXPECT_EQ(model_->SetTriggerSourceAndGPIMode(1, 0), KV_NOT_INITIALIZED); });
  EXPECT_NE(log.find(Msg("SetTriggerSourceAndGPIMode - Error: no digital input line (GPI was "
                     "selected as trigger.\n")),
            std::string::npos);
  EXPECT_TRUE(WritesTo(kTrgSrc).empty());
  EXPECT_TRUE(WritesTo(kTrgAct).empty());
  EXPECT_EQ(model_->trigger_source.value, 0);
  // Through the setter: the failure is reported with its line.
  const std::string set_log = Logged([&] { EXPECT_EQ(SetInt("trigger_source", 2), KV_NOT_INITIALIZED); });
  EXPECT_NE(set_log.find(LinesLine("SetTriggerSource/Line:186")), std::string::npos);
}

TEST_F(DigitalLines, TriggerSourceAboveFiveIsRefusedBeforeTheCamera) {
  model_->trigger_source.value = 3;
  port_.ClearWrites();
  // Clearing the reads as well lets the test show that the range check comes before any access to
  // the camera, not merely before the writes.
  port_.ClearReads();
  for (int32_t source : {6, 7, -1}) {
    EXPECT_EQ(SetInt("trigger_source", source), KV_INVALID_ARG) << source;
  }
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_TRUE(port_.reads().empty());
  EXPECT_EQ(model_->trigger_source.value, 3);
}

TEST_F(DigitalLines, TriggerSourceReadsBackFromModeSourceActivation) {
  struct Case {
    int32_t mode, source, activation, expected;
  };
  // Trigger mode 0 reads as off whatever the other two registers hold. With the mode on, source 0
  // means software (3), and a line source is told apart by activation: 0, 1, 3 and 4 give 1, 2, 4
  // and 5. Activation 2 has no counterpart and reads as 0.
  const Case cases[] = {{0, 5, 1, 0}, {1, 0, 1, 3}, {1, 4, 0, 1}, {1, 4, 1, 2},
                        {1, 4, 3, 4}, {1, 4, 4, 5}, {1, 4, 2, 0}};
  for (const Case& c : cases) {
    port_.Set<int32_t>(kTrgMode, c.mode);
    port_.Set<int32_t>(kTrgSrc, c.source);
    port_.Set<int32_t>(kTrgAct, c.activation);
    int32_t value = -1;
    ASSERT_EQ(GetInt("trigger_source", &value), KV_OK);
    EXPECT_EQ(value, c.expected) << c.mode << "/" << c.source << "/" << c.activation;
  }
  int32_t limits[3] = {};
  ASSERT_EQ(GetInt("trigger_source:max", &limits[0]), KV_OK);
  ASSERT_EQ(GetInt("trigger_source:min", &limits[1]), KV_OK);
  ASSERT_EQ(GetInt("trigger_source:inc", &limits[2]), KV_OK);
  EXPECT_EQ(limits[0], 5);
  EXPECT_EQ(limits[1], 0);
  EXPECT_EQ(limits[2], 1);
  port_.Fail(kTrgMode, GC_ERR_IO);
  int32_t value = 0;
  EXPECT_EQ(Logged([&] { EXPECT_NE(model_->GetTriggerSource(&value), KV_OK); }),
            LinesLine("GetTriggerSource/Line:196"));
}

TEST_F(DigitalLines, SoftwareTriggerWritesOneAndCaches) {
  // The command value 1 goes to the camera unchanged and is what a later read returns.
  ASSERT_EQ(SetInt("trigger_software", 1), KV_OK);
  EXPECT_EQ(WriteSequence(), (Writes{{FGenTL_FID_TriggerSoftware, 1}}));
  int32_t value = 0;
  ASSERT_EQ(GetInt("trigger_software", &value), KV_OK);
  EXPECT_EQ(value, 1);
}

// ---- inputs ----

TEST_F(DigitalLines, GpiModeTriggerMovesToTheNewInput) {
  model_->trigger_source.value = 1;
  model_->gpi_selector.maximum = 3;
  ASSERT_EQ(SetInt("gpi_selector", 1), KV_OK);
  ASSERT_EQ(SetInt("gpi_mode", 1), KV_OK);
  EXPECT_EQ(WritesTo(kTrgSrc), (std::vector<uint32_t>{3}));  // line 2
  ASSERT_EQ(SetInt("gpi_selector", 2), KV_OK);
  port_.ClearWrites();
  ASSERT_EQ(SetInt("gpi_mode", 1), KV_OK);
  // The new input's line is selected first and its line mode is set to input last; the trigger
  // registers are written in between.
  const Writes writes = WriteSequence();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), std::make_pair(kSel, 3u));
  EXPECT_EQ(writes.back(), std::make_pair(kMode, 0u));
  EXPECT_EQ(WritesTo(kTrgSrc), (std::vector<uint32_t>{4}));  // line 3
  // One input at a time holds the trigger, so moving it to input 2 clears the flag of input 1,
  // which then also reads back as mode 0.
  EXPECT_EQ(model_->gpi_mode_by_input[1], 0);
  EXPECT_EQ(model_->gpi_mode_by_input[2], 1);
  ASSERT_EQ(SetInt("gpi_selector", 1), KV_OK);
  int32_t mode = -1;
  ASSERT_EQ(GetInt("gpi_mode", &mode), KV_OK);
  EXPECT_EQ(mode, 0);
}

TEST_F(DigitalLines, AGpiModeWhoseCameraStepFailsLeavesTheModesAsTheyWere) {
  // Input 1 is the trigger; moving the trigger to input 2 fails at each
  // camera step after the line selection in turn.
  const uint32_t failing[] = {kTrgSrc, kTrgAct, kMode};
  for (uint32_t feature : failing) {
    SCOPED_TRACE(feature);
    model_->trigger_source.value = 1;
    model_->gpi_selector.maximum = 3;
    InputIsTrigger(1);
    model_->gpi_mode.value = 1;
    ASSERT_EQ(SetInt("gpi_selector", 2), KV_OK);
    port_.Set<int32_t>(kTrgAct, 1);  // differs from rising: written
    port_.Fail(feature, GC_ERR_IO);
    int32_t result = KV_OK;
    // The log text is discarded on purpose; this test looks at the result code and the state left
    // behind.
    Logged([&] { result = SetInt("gpi_mode", 1); });
    EXPECT_EQ(result, KV_IO_WRONG);
    // The flags still describe the old trigger input after the failure, so input 2, which is
    // selected, reads as mode 0.
    EXPECT_EQ(model_->gpi_mode_by_input[1], 1);
    EXPECT_EQ(model_->gpi_mode_by_input[2], 0);
    int32_t mode = -1;
    ASSERT_EQ(GetInt("gpi_mode", &mode), KV_OK);
    EXPECT_EQ(mode, 0);
    // Once the camera takes it, the same set goes through.
    port_.ClearFailures();
    ASSERT_EQ(SetInt("gpi_mode", 1), KV_OK);
    EXPECT_EQ(model_->gpi_mode_by_input[1], 0);
    EXPECT_EQ(model_->gpi_mode_by_input[2], 1);
  }
}

TEST_F(DigitalLines, GpiModeOffWritesInputModeOnly) {
  ASSERT_EQ(SetInt("gpi_mode", 0), KV_OK);
  EXPECT_EQ(WriteSequence(), (Writes{{kSel, 2}, {kMode, 0}}));
  model_->gpi_selector.value = 7;
  const std::string log = Logged([&] { EXPECT_EQ(model_->SetGPIMode_Handler(0), KV_INVALID_ARG); });
  EXPECT_EQ(log, Msg("SetGPIMode_Handler Error: Invalid gpi_selector id (7)\n"));
  model_->gpi_selector.value = 20;
  int32_t mode = 0;
  const std::string get = Logged([&] { EXPECT_EQ(model_->GetGPIMode_Handler(&mode), KV_INVALID_ARG); });
  EXPECT_EQ(get, Msg("GetGPIMode_Handler Error: Invalid gpi_selector id (20)\n"));
}

TEST_F(DigitalLines, GpiLevelSelectsItsLineAndIsReadOnly) {
  GoOnline();
  model_->gpi_selector.value = 2;
  port_.Set<int32_t>(FGenTL_FID_LineStatus, 1);
  int32_t level = -1;
  ASSERT_EQ(GetInt("gpi_level", &level), KV_OK);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(WritesTo(kSel), (std::vector<uint32_t>{3}));
  EXPECT_EQ(SetInt("gpi_level", 1), KV_READ_ONLY_PARAM);
  // With the model not online the set returns the same read-only code, and the handler's warning
  // appears in the log.
  model_->online = 0;
  const std::string log = Logged([&] { EXPECT_EQ(SetInt("gpi_level", 1), KV_READ_ONLY_PARAM); });
  EXPECT_NE(log.find(Msg("SetGPILevel_Handler Warning: This is read only parameter\n")),
            std::string::npos);
}

TEST_F(DigitalLines, GpiLevelAtImageReadsTheCachedInputLevels) {
  kvFAPI_TopContext* top = kvFAPI_AllocateTopContext();
  ASSERT_NE(top, nullptr);
  model_->top_context = top;
  GenTlDigitalLinesModel& lines = model_->digital_lines;
  // Input 2 is GenTL line 3: its sampling settings sit in record 3.
  lines.SetLineSampling(3, 4, kGenTlSamplingExposureStart);
  lines.SetLineSampling(3, 37, kGenTlSamplingExposureEnd);  // bit 5
  model_->gpi_selector.value = 2;
  // The first three words set the two bits singly and together. The last sets all the others, so a
  // level taken from a wrong bit would show up as 1.
  const struct {
    uint32_t word;
    int32_t start, end;
  } cases[] = {{0x10, 1, 0}, {0x20, 0, 1}, {0x30, 1, 1}, {0xFFFFFFCF, 0, 0}};
  for (const auto& c : cases) {
    top->device.image_context_cache_.input_levels = c.word;
    int32_t start = -1;
    int32_t end = -1;
    ASSERT_EQ(GetInt("gpi_level_at_image_exp_start", &start), KV_OK);
    ASSERT_EQ(GetInt("gpi_level_at_image_exp_end", &end), KV_OK);
    EXPECT_EQ(start, c.start) << c.word;
    EXPECT_EQ(end, c.end) << c.word;
  }
  // The levels come from the cached image data, so no line is selected and the camera's present
  // state plays no part.
  EXPECT_TRUE(port_.writes().empty());
  int32_t level = 0;
  // No readout end sampling was set for this line, so the level is refused as not supported
  // instead of being reported as 0.
  const std::string missing = Logged([&] {
    EXPECT_EQ(model_->GetGPILevelAtImageReadoutEnd(&level), KV_NOT_SUPPORTED);
  });
  EXPECT_EQ(missing, Msg("GetGPILevelFromHeader Error: sampling type (2) is not supported on this "
                     "camera\n"));
  // Detaching the context exercises the null check and also keeps the model from holding a pointer
  // to it once it is freed at the end.
  model_->top_context = nullptr;
  const std::string no_top = Logged([&] { EXPECT_EQ(model_->GetGPILevelAtImageExpStart(&level), KV_INVALID_ARG); });
  EXPECT_EQ(no_top, Msg("kvAPI error: variable:kvfapi_top_context_ is null  in:../API/kvFAPI/"
                    "camera_model/kg_model_digital_lines GetGPILevelFromHeader/Line:958\n"));
  // The context is still null, yet the error is the one for the missing input, so the line lookup
  // comes before the context check.
  model_->gpi_selector.value = 9;
  const std::string no_input = Logged([&] { EXPECT_EQ(model_->GetGPILevelAtImageExpStart(&level), KV_NOT_SUPPORTED); });
  EXPECT_NE(no_input.find(LinesLine("GetGPILevelFromHeader/Line:944")), std::string::npos);
  kvFAPI_FreeTopContext(top);
}

// ---- debounce ----

TEST_F(DigitalLines, DebounceScalesByTenAndReadsTheSelectedLine) {
  // The setter checks against the cached maximum, so it must be high enough for 25 to pass.
  model_->dbnc_t1.maximum = 100;
  model_->gpi_selector.value = 2;
  ASSERT_EQ(SetInt("dbnc_t1", 25), KV_OK);
  EXPECT_EQ(WriteSequence(), (Writes{{kSel, 3}, {FGenTL_FID_LineDebounceTimeRisingEdge, 250}}));
  EXPECT_EQ(model_->dbnc_t1.value, 25);
  port_.ClearWrites();
  // The camera's value is ten times the parameter and the division drops the remainder: 257 reads
  // as 25, and the maximum 5009 as 500.
  port_.Set<uint32_t>(FGenTL_FID_LineDebounceTimeRisingEdge, 257);
  port_.Set<uint32_t>(FGenTL_FID_LineDebounceTimeFallingEdge_Max, 5009);
  int32_t value = 0;
  ASSERT_EQ(GetInt("dbnc_t1", &value), KV_OK);
  EXPECT_EQ(value, 25);
  ASSERT_EQ(GetInt("dbnc_t0:max", &value), KV_OK);
  EXPECT_EQ(value, 500);
  // Querying the maximum also stores it, and the range check below then refuses 501 against it.
  EXPECT_EQ(model_->dbnc_t0.maximum, 500);
  EXPECT_TRUE(WriteSequence().empty());  // the getters select no line
  const std::string range = Logged([&] { EXPECT_EQ(model_->SetGPIDebounceFallingEdge(501), KV_INVALID_ARG); });
  EXPECT_EQ(range, Msg("kvSetParam Error: parameter dbnc_t0 value 501 is out of range (0:500)\n"));
  port_.Fail(FGenTL_FID_LineDebounceTimeFallingEdge, GC_ERR_IO);
  const std::string fail = Logged([&] { EXPECT_NE(model_->SetGPIDebounceFallingEdge(3), KV_OK); });
  EXPECT_EQ(fail, LinesLine("SetGPIDebounceFallingEdge/Line:815"));
  // The new value is cached after the write has succeeded, so the refused 3 does not replace the
  // 0.
  EXPECT_EQ(model_->dbnc_t0.value, 0);
}


// ---- a register the camera refuses ends the line's sequence ----

// A register made to fail and the operation and line its message quotes.
struct RefusedLineRegister {
  uint32_t feature;
  const char* where;
};

TEST_F(DigitalLines, GpoModeSetStopsAtTheRefusedRegister) {
  model_->gpo_selector.value = 3;  // the bidirectional line 6
  // gpo_mode 3: source 2, inverted, output.
  const Writes full{{kSel, 6}, {kSrc, 2}, {kInv, 1}, {kMode, 1}};
  // The cases stand in the order in which the registers are written. The loop relies on this,
  // because it uses the index to tell how many writes to expect.
  const RefusedLineRegister cases[] = {
      {kSel, "SetGPOMode_Handler/Line:465"},
      {kSrc, "SetGPOMode_Handler/Line:486"},
      {kInv, "SetGPOMode_Handler/Line:542"},
      {kMode, "SetGPOMode_Handler/Line:543"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].where);
    // Without this, the register refused in the previous round would still fail and stop the
    // sequence too early.
    port_.ClearFailures();
    port_.ClearWrites();
    port_.Fail(cases[i].feature, GC_ERR_IO);
    const std::string log = Logged([&] { EXPECT_NE(model_->SetGPOMode_Handler(3), KV_OK); });
    EXPECT_EQ(log, LinesLine(cases[i].where));
    // The refused write is the last one made.
    EXPECT_EQ(WriteSequence(), Writes(full.begin(), full.begin() + static_cast<long>(i) + 1));
    // The cached mode changes when the whole sequence has gone through, so it still holds its
    // starting value at every stopping point.
    EXPECT_EQ(model_->gpo_mode.value, 0);
  }
}

TEST_F(DigitalLines, HighImpedanceSkipsTheSourceAndStopsAtTheRefusedRegister) {
  model_->gpo_selector.value = 3;
  port_.Fail(kInv, GC_ERR_IO);
  const std::string log =
      Logged([&] { EXPECT_NE(model_->SetGPOMode_Handler(kKvGpoHighImpedance), KV_OK); });
  EXPECT_EQ(log, LinesLine("SetGPOMode_Handler/Line:542"));
  EXPECT_EQ(WriteSequence(), (Writes{{kSel, 6}, {kInv, 0}}));
}

TEST_F(DigitalLines, GpoModeGetStopsAtTheRefusedRead) {
  model_->gpo_selector.value = 2;
  // These registers together form the valid gpo_mode 2, so a failing read is the one thing that
  // can stop the getter.
  port_.Set<int32_t>(kMode, 1);
  port_.Set<int32_t>(kSrc, 2);
  port_.Set<int32_t>(kInv, 0);
  const RefusedLineRegister cases[] = {
      {kMode, "GetGPOMode_Handler/Line:559"},
      {kSrc, "GetGPOMode_Handler/Line:561"},
      {kInv, "GetGPOMode_Handler/Line:563"},
  };
  for (const RefusedLineRegister& c : cases) {
    SCOPED_TRACE(c.where);
    port_.ClearFailures();
    port_.Fail(c.feature, GC_ERR_IO);
    int32_t value = -1;
    const std::string log = Logged([&] { EXPECT_NE(model_->GetGPOMode_Handler(&value), KV_OK); });
    EXPECT_EQ(log, LinesLine(c.where));
    // The caller's variable is left as it was when any of the three reads fails.
    EXPECT_EQ(value, -1);
  }
}

TEST_F(DigitalLines, LedModeSetStopsAtTheRefusedRegister) {
  ASSERT_EQ(SetInt("led_selector", 1), KV_OK);
  // led_mode 5: line source 4.
  const Writes full{{kSel, 7}, {kInv, 0}, {kMode, 1}, {kSrc, 4}};
  // As with the outputs, the list follows the write order. A refused source, at index 3, therefore
  // expects all four writes, the refused one included.
  const RefusedLineRegister cases[] = {
      {kSel, "SetLEDMode/Line:685"},
      {kInv, "SetLEDMode/Line:687"},
      {kMode, "SetLEDMode/Line:688"},
      {kSrc, "SetLEDMode/Line:694"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].where);
    port_.ClearFailures();
    port_.ClearWrites();
    port_.Fail(cases[i].feature, GC_ERR_IO);
    const std::string log = Logged([&] { EXPECT_NE(model_->SetLEDMode(5), KV_OK); });
    EXPECT_EQ(log, LinesLine(cases[i].where));
    EXPECT_EQ(WriteSequence(), Writes(full.begin(), full.begin() + static_cast<long>(i) + 1));
    // A sequence that stops partway leaves the cached LED mode unchanged, even when the line has
    // already been switched to output.
    EXPECT_EQ(model_->led_mode.value, 0);
  }
}

}  // namespace
}  // namespace modeltest
