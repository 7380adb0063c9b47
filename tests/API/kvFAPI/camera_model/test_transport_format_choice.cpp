// The choice of the transport pixel format from the output settings, over a
// fake camera whose pixel format settable check accepts a chosen set of
// codes; and the candidate lists' standard codes against the published
// GenICam PFNC values.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_format_candidates.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

using modeltest::HeaderLine;
using modeltest::ModelFixture;

// Address the fake port uses for the mode in force, to preset it, fail it or see whether it was
// read; the settable probes go to FGenTL_FID_TofReadoutMode_Settable instead.
constexpr uint32_t kTofReadoutMode = 0x274490;

// Taken by 12 bits grouped when the shutter is 1; with shutter 0 the code is still probed, but an
// accepting answer is passed over.
constexpr uint32_t kRollingOnly = 0x8300100C;
// Written into the output before a search, to see whether it was touched.
constexpr uint32_t kUntouched = 0x0BADF00D;

// What the logger prints for a message of the search.
constexpr const char kPrefix[] = "kvAPI: KvApiToGentlParamModel::GetFormatFromKvApiParams ";

// A family tried in the five colour-filter phases, in the order 00, 04, 01,
// 02, 03, or in the phases named.
std::vector<uint32_t> Phases(uint32_t family, uint32_t depth,
                             std::vector<uint32_t> phases = {0x00, 0x04, 0x01, 0x02, 0x03}) {
  // The phase lands in the second byte and the depth in the lowest: family 0x8041 with depth 0x08
  // gives 0x80410008 first and 0x80410408 second, because phase 04 is tried right after 00.
  std::vector<uint32_t> codes;
  for (uint32_t phase : phases) codes.push_back(family << 16 | phase << 8 | depth);
  return codes;
}

// Flattens the parts in the order given and keeps repeats, so the result can be compared element
// by element with the recorded probes.
std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Inputs of one search. The tests fill it by position, so the field order matters: {1, 12, 1, 0,
// 1, false} is one tap, 12 bits, packed, grouping, rolling shutter, no raw-32 flag.
struct Search {
  // Selects between lists in an unpacked search; a packed one ignores it.
  int32_t taps = 1;
  int32_t depth = 8;
  int32_t packed = 0;
  // Matters once packed is set: 1 asks for the PFNC packed lists, and another value, such as 0 or
  // 5, for the grouped ones.
  int32_t packing_type = 0;
  // 0 is a global shutter and 1 a rolling one.
  int32_t shutter = 0;
  // Lets 16 bits take 0x80004010; without it an accepted 0x80004010 is skipped in favour of the
  // next candidate.
  bool raw32 = false;
};

class TransportFormatChoice : public ModelFixture {
 protected:
  // Runs one search and returns its code. The output starts at the marker, so a test can tell a
  // format that was written from one left alone; log, when given, receives what was printed at the
  // chosen level, and level 0 lets warnings through as well as errors.
  int32_t Choose(const Search& search, uint32_t* output, std::string* log = nullptr,
                 uint8_t level = 0) {
    // Forgets the writes of earlier searches, so that the probes read afterwards belong to this
    // one alone.
    port_.ClearWrites();
    *output = kUntouched;
    // Replaced inside the captured call, which has to finish before Logged returns for the value
    // to be usable below.
    int32_t result = -1;
    const std::string logged = Logged([&] {
      // Set inside the captured call so that this threshold is in force while the search logs.
      TraceLevel = level;
      result = model_->GetFormatFromKvApiParams(output, search.taps, search.depth, search.packed,
                                                search.packing_type, search.shutter,
                                                search.raw32);
    });
    if (log != nullptr) *log = logged;
    return result;
  }
  // Makes the port answer a settable probe with success for the modes in the set and with "not
  // settable" for others. The lambda holds its own copy of the set, because it is called after
  // this function has returned.
  void AcceptReadoutModes(std::set<uint32_t> modes) {
    port_.AnswerWrites(FGenTL_FID_TofReadoutMode_Settable, [modes](uint32_t mode) {
      return modes.count(mode) != 0 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
  }
  // With an empty set each probe is refused, so the camera looks like one without time-of-flight
  // modes and the last step of 12 bits grouped finds nothing.
  void RefuseReadoutModes() { AcceptReadoutModes({}); }
};

// ---- the search ----

TEST_F(TransportFormatChoice, TheFirstAcceptedCandidateOfTheCaseIsTaken) {
  // Each row gives the exact probe sequence, which ends at the code that was taken. In the row of
  // 8 bits with two taps 0x80020308 is acceptable too, but it is missing from the probes because
  // 0x80020108 came first.
  const struct {
    const char* what;
    Search search;
    std::set<uint32_t> accepted;
    int32_t result;
    uint32_t output;
    std::vector<uint32_t> probed;
  } cases[] = {
      {"10 bits PFNC packed: BayerGR10p on the fifth probe",
       {1, 10, 1, 1, 0, false}, {kBayerGR10p, 0x8141000A}, KV_OK, kBayerGR10p,
       {kMono10p, kBayerRG10p, kBayerBG10p, kBayerGB10p, kBayerGR10p}},
      {"16 bits with the raw-32 flag: 0x80004010",
       {1, 16, 0, 0, 0, true}, {kRaw32Only, kMono16}, KV_OK, kRaw32Only, {kRaw32Only}},
      {"16 bits without the flag: probed, accepted, passed over for Mono16",
       {1, 16, 0, 0, 0, false}, {kRaw32Only, kMono16}, KV_OK, kMono16, {kRaw32Only, kMono16}},
      {"16 bits with the flag on a camera refusing 0x80004010: Mono16",
       {1, 16, 0, 0, 0, true}, {kMono16}, KV_OK, kMono16, {kRaw32Only, kMono16}},
      {"three taps: no list, nothing probed, the caller's format stands",
       {3, 8, 0, 0, 0, false}, {kMono8}, KV_OK, kUntouched, {}},
      {"11 bits unpacked with two taps: no list",
       {2, 11, 0, 0, 0, false}, {0x8000000B}, KV_OK, kUntouched, {}},
      {"the tap count of a packed search is not used",
       {2, 12, 1, 1, 0, false}, {kMono12p}, KV_OK, kMono12p,
       Join({{0x8100100C, 0x8131000C, 0x8132000C}, Phases(0x8133, 0x0C, {0x00, 0x01}),
             Phases(0x8135, 0x0C), Phases(0x8136, 0x0C, {0x00, 0x01}), {0x8138000C},
             Phases(0x813A, 0x0C), Phases(0x8137, 0x0C), {0x8171000C, kMono12p}})},
      {"a packing type other than 1 is grouping",
       {1, 10, 1, 5, 0, false}, {0x8400000A}, KV_OK, 0x8400000A,
       Join({Phases(0x8200, 0x0A), {0x8400000A}})},
      {"8 bits with two taps",
       {2, 8, 0, 0, 0, false}, {0x80020108, 0x80020308}, KV_OK, 0x80020108,
       {0x80020008, 0x80020408, 0x80020108}},
      {"12 bits grouped, rolling shutter: 0x8300100C",
       {1, 12, 1, 0, 1, false}, {kRollingOnly}, KV_OK, kRollingOnly,
       Join({Phases(0x8200, 0x0C), Phases(0x8400, 0x0C), Phases(0x8461, 0x0C, {0x00, 0x04}),
             {kRollingOnly}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The answers have to be in place before the search, since the camera is asked while the list
    // is walked.
    AcceptPixelFormats(c.accepted);
    uint32_t output = 0;
    EXPECT_EQ(c.result, Choose(c.search, &output));
    EXPECT_EQ(c.output, output);
    // Comparing whole sequences checks the order and the stop at once: one probe past the accepted
    // code would fail here even with the right output.
    EXPECT_EQ(c.probed, ProbedPixelFormats());
  }
}

TEST_F(TransportFormatChoice, AnExhaustedListAnswers203WithItsMessage) {
  // 12 bits grouped with a global shutter passes 0x8300100C over; without
  // readout modes the ToF step ends the search too.
  AcceptPixelFormats({kRollingOnly});
  // Needed for the failure: a single settable mode would turn the exhausted list into KV_OK.
  RefuseReadoutModes();
  uint32_t output = 0;
  std::string log;
  EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, Choose({1, 12, 1, 0, 0, false}, &output, &log));
  EXPECT_EQ(kUntouched, output);
  // Five codes of family 0x8200, five of 0x8400, two of 0x8461 and 0x8300100C make 13, so the
  // rolling-shutter code was asked for and then not used.
  EXPECT_EQ(13u, ProbedPixelFormats().size());
  // The whole log is compared, so the failed time-of-flight step must not add a line of its own.
  EXPECT_EQ(std::string(kPrefix) + "SET_IMAGE_FORMAT Warning: unsupported format 12g\n", log);

  // 11 bits grouped has no candidate: 203 at once.
  AcceptPixelFormats({kMono8, 0x8100000B});
  // The camera would accept two formats here, which shows that the refusal comes from the empty
  // list and not from the camera's answers.
  EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, Choose({1, 11, 1, 0, 0, false}, &output, &log));
  EXPECT_TRUE(ProbedPixelFormats().empty());
  EXPECT_EQ(kUntouched, output);
  EXPECT_EQ(std::string(kPrefix) + "SET_IMAGE_FORMAT Warning: unsupported format 11 groupped\n",
            log);
}

// The depth is judged before the taps: three taps give KV_OK with an untouched output at 8 bits,
// but KV_NOT_SUPPORTED at 9 bits.
TEST_F(TransportFormatChoice, ADepthWithoutACaseAnswers12WhateverTheTaps) {
  AcceptPixelFormats({kMono8});
  // Depths 8 and 16 appear in the packed rows because they have lists only when unpacked.
  const struct {
    Search search;
    const char* message;
  } cases[] = {
      {{1, 13, 0, 0, 0, false}, "Error: unsupported unpacked bit depth:13\n"},
      {{4, 13, 0, 0, 0, false}, "Error: unsupported unpacked bit depth:13\n"},
      {{3, 9, 0, 0, 0, false}, "Error: unsupported unpacked bit depth:9\n"},
      {{1, 13, 1, 1, 0, false}, "Error: unsupported packed bit depth:13\n"},
      {{1, 8, 1, 0, 0, false}, "Error: unsupported packed bit depth:8\n"},
      {{1, 16, 1, 1, 0, false}, "Error: unsupported packed bit depth:16\n"},
  };
  for (const auto& c : cases) {
    uint32_t output = 0;
    std::string log;
    EXPECT_EQ(KV_NOT_SUPPORTED, Choose(c.search, &output, &log)) << c.message;
    EXPECT_EQ(kUntouched, output);
    // The depth is rejected before the camera is asked, so not even the acceptable Mono8 is
    // probed.
    EXPECT_TRUE(ProbedPixelFormats().empty());
    EXPECT_EQ(std::string(kPrefix) + c.message, log);
    // An error: shown at severity 3, not above.
    Choose(c.search, &output, &log, KV_DL_ERROR);
    EXPECT_EQ(std::string(kPrefix) + c.message, log);
    // One threshold higher the same error is silent, although the search still fails in the same
    // way.
    Choose(c.search, &output, &log, KV_DL_FATAL);
    EXPECT_TRUE(log.empty()) << log;
  }
}

// Every list, asked on a camera that accepts nothing: its length and its
// message, warnings at severity 0 and errors at severity 3.
TEST_F(TransportFormatChoice, EveryListHasItsLengthAndMessage) {
  // With no format accepted the search walks a list to its end, so the number of probes equals the
  // length of the list.
  AcceptPixelFormats({});
  // Matters for the 12g row, which would otherwise go on to the readout modes and succeed.
  RefuseReadoutModes();
  // One row for each candidate list. The multi-tap rows and 14 bits grouped report errors, the
  // remaining rows warnings.
  const struct {
    int32_t depth;
    int32_t taps;
    int32_t packed;
    int32_t packing_type;
    size_t length;
    const char* message;
  } lists[] = {
      {8, 1, 0, 0, 34, "SET_IMAGE_FORMAT Warning: unsupported format 8\n"},
      {8, 2, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 8TS02\n"},
      {8, 4, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 8TS04\n"},
      {10, 1, 0, 0, 24, "SET_IMAGE_FORMAT Warning: unsupported format 10\n"},
      {10, 2, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 10TS02\n"},
      {10, 4, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 10TS04\n"},
      {11, 1, 0, 0, 10, "SET_IMAGE_FORMAT Warning: unsupported format 11\n"},
      {12, 1, 0, 0, 31, "SET_IMAGE_FORMAT Warning: unsupported format 12\n"},
      {12, 2, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 12TS02\n"},
      {12, 4, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 12TS04\n"},
      {14, 1, 0, 0, 16, "SET_IMAGE_FORMAT Warning: unsupported format 14\n"},
      {14, 2, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 14TS02\n"},
      {14, 4, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 14TS04\n"},
      {16, 1, 0, 0, 32, "SET_IMAGE_FORMAT Warning: unsupported format 16\n"},
      {16, 2, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 16TS02\n"},
      {16, 4, 0, 0, 5, "SET_IMAGE_FORMAT Error: unsupported format 16TS04\n"},
      {10, 1, 1, 1, 33, "SET_IMAGE_FORMAT Warning: unsupported format 10p\n"},
      {10, 1, 1, 0, 10, "SET_IMAGE_FORMAT Warning: unsupported format 10g\n"},
      {11, 1, 1, 1, 10, "SET_IMAGE_FORMAT Warning: unsupported format 11p\n"},
      {11, 1, 1, 0, 0, "SET_IMAGE_FORMAT Warning: unsupported format 11 groupped\n"},
      {12, 1, 1, 1, 34, "SET_IMAGE_FORMAT Warning: unsupported format 12p\n"},
      {12, 1, 1, 0, 13, "SET_IMAGE_FORMAT Warning: unsupported format 12g\n"},
      {14, 1, 1, 1, 21, "SET_IMAGE_FORMAT Warning: unsupported format 14p\n"},
      {14, 1, 1, 0, 5, "SET_IMAGE_FORMAT_GROUPPED Error: unsupported format 14g224\n"},
  };
  // A list added to or dropped from the data needs a matching row here; the test stops at once
  // when the counts differ.
  ASSERT_EQ(kKvFormatCandidateListCount, std::size(lists));
  for (const auto& list : lists) {
    // The table starts with the depth but Search starts with the taps, so the two are swapped
    // here.
    const Search search{list.taps, list.depth, list.packed, list.packing_type, 0, false};
    SCOPED_TRACE(list.message);
    uint32_t output = 0;
    std::string log;
    EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, Choose(search, &output, &log));
    EXPECT_EQ(kUntouched, output);
    const std::vector<uint32_t> probed = ProbedPixelFormats();
    EXPECT_EQ(list.length, probed.size());
    // A set drops repeats, so an equal size means that no code is probed twice in one list.
    EXPECT_EQ(list.length, std::set<uint32_t>(probed.begin(), probed.end()).size());
    // The top bit tells custom codes from standard ones: 0x8400000A has it and ends in 0x0A, that
    // is 10 bits, while 0x010C0047 is skipped because its low byte is not a depth.
    for (uint32_t code : probed) {
      // Custom codes carry the depth in their low byte.
      if (code & 0x80000000u) {
        EXPECT_EQ(static_cast<uint32_t>(list.depth), code & 0xFF);
      }
    }
    EXPECT_EQ(std::string(kPrefix) + list.message, log);
    // The expected severity is taken from the message text, so wording and level have to agree.
    const bool warning = std::string(list.message).find("Warning:") != std::string::npos;
    Choose(search, &output, &log, KV_DL_TRACE);
    // At this threshold a warning disappears and an error remains, so an empty log is expected
    // exactly for the warning rows.
    EXPECT_EQ(warning, log.empty()) << log;
    Choose(search, &output, &log, KV_DL_ERROR);
    // Errors still pass at their own level, which places them at KV_DL_ERROR or above.
    EXPECT_EQ(warning, log.empty()) << log;
  }
}

// Order decides which format a camera with several acceptable ones gets, and the length check
// would not notice two swapped entries. Nothing is accepted here, so each list is seen whole.
TEST_F(TransportFormatChoice, ListsKeepTheirOrder) {
  AcceptPixelFormats({});
  RefuseReadoutModes();
  // Standard codes do not have a fixed place: they lead at 8 bits, follow 0x80004010 at 16 bits,
  // and come after most custom codes at 12 bits PFNC packed, where Mono12p is tried only once
  // 0x8171000C has been refused.
  const struct {
    const char* what;
    Search search;
    std::vector<uint32_t> probed;
  } cases[] = {
      {"8 bits, one tap",
       {1, 8, 0, 0, 0, false},
       Join({{kMono8, 0x01080009, 0x0108000B, 0x0108000A, 0x01080008}, Phases(0x8041, 0x08),
             Phases(0x8051, 0x08, {0x00, 0x02}), {0x80320008}, Phases(0x8033, 0x08, {0x00, 0x01}),
             Phases(0x8035, 0x08), Phases(0x8036, 0x08, {0x00, 0x01}), {0x80380008},
             Phases(0x803A, 0x08), Phases(0x8037, 0x08), {0x80710008}})},
      {"16 bits, one tap",
       {1, 16, 0, 0, 0, false},
       Join({{kRaw32Only, kMono16, 0x0110002F, 0x01100031, 0x01100030, 0x0110002E},
             Phases(0x8041, 0x10), {0x80310010, 0x80320010}, Phases(0x8033, 0x10, {0x00, 0x01}),
             {0x80380010}, Phases(0x803A, 0x10), Phases(0x8037, 0x10), {0x80710010},
             Phases(0x8035, 0x10)})},
      {"12 bits PFNC packed",
       {1, 12, 1, 1, 0, false},
       Join({{0x8100100C, 0x8131000C, 0x8132000C}, Phases(0x8133, 0x0C, {0x00, 0x01}),
             Phases(0x8135, 0x0C), Phases(0x8136, 0x0C, {0x00, 0x01}), {0x8138000C},
             Phases(0x813A, 0x0C), Phases(0x8137, 0x0C), {0x8171000C},
             {kMono12p, 0x010C0059, 0x010C0053, 0x010C0055, 0x010C0057}, Phases(0x8141, 0x0C)})},
      {"14 bits grouped", {1, 14, 1, 0, 0, false}, Phases(0x8200, 0x0E)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t output = 0;
    // The refusal confirms that the list was exhausted; an early stop would leave a shortened
    // sequence to compare.
    EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, Choose(c.search, &output));
    EXPECT_EQ(c.probed, ProbedPixelFormats());
  }
}

// ---- the time-of-flight step of 12 bits grouped ----

TEST_F(TransportFormatChoice, ATofCameraGetsTheFormatOfItsReadoutModeUnprobed) {
  // The readout modes are consulted after the whole format list has been refused.
  AcceptPixelFormats({});
  AcceptReadoutModes({0, 1, 2, 3, 4});
  GoOnline();
  // Camera and cache are given different modes on purpose, so the resulting format shows which one
  // was used: 2 leads to 0x84A05F0C, 4 would lead to 0x84AB0F0C.
  port_.Set<int32_t>(kTofReadoutMode, 2);
  model_->tof_readout_mode.value = 4;
  uint32_t output = 0;
  ASSERT_EQ(KV_OK, Choose({1, 12, 1, 0, 0, false}, &output));
  EXPECT_EQ(0x84A05F0Cu, output);
  const std::vector<uint32_t> probed = ProbedPixelFormats();
  // The ordinary 13 candidates and nothing more: the format found through the mode is handed out
  // without asking the camera about it.
  EXPECT_EQ(13u, probed.size());
  EXPECT_EQ(std::set<uint32_t>(probed.begin(), probed.end()).count(0x84A05F0C), 0u);
  // All five modes are tried in ascending order, even though mode 0 was already accepted.
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4}), WritesTo(FGenTL_FID_TofReadoutMode_Settable));
  EXPECT_EQ(4, model_->tof_readout_mode.value);  // the read does not update the cache
}

TEST_F(TransportFormatChoice, EveryReadoutModeIsProbedAndTheModeNamesTheFormat) {
  AcceptPixelFormats({});
  // One accepted mode is enough; all five are still probed.
  AcceptReadoutModes({3});
  // Modes 5 and -1 have no format of their own. The search still answers KV_OK and leaves the
  // output alone, so KV_OK by itself does not mean that a format was written.
  const std::map<int32_t, uint32_t> formats = {
      {0, 0x84A20F0C}, {1, 0x84A30F0C}, {2, 0x84A05F0C}, {3, 0x84A10F0C}, {4, 0x84AB0F0C},
      {5, kUntouched}, {-1, kUntouched}};
  for (const auto& [mode, format] : formats) {
    model_->tof_readout_mode.value = mode;  // offline: the cached mode
    uint32_t output = 0;
    // The accepted mode does not pick the format: only 3 is settable, yet a cached 0 gives
    // 0x84A20F0C.
    EXPECT_EQ(KV_OK, Choose({1, 12, 1, 0, 0, false}, &output)) << mode;
    EXPECT_EQ(format, output) << mode;
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4}), WritesTo(FGenTL_FID_TofReadoutMode_Settable));
    // Offline the mode comes from the cache, so the camera must not be read.
    EXPECT_FALSE(ReadFrom(kTofReadoutMode));
  }
}

TEST_F(TransportFormatChoice, AFailedReadoutModeReadEndsTheSearch) {
  AcceptPixelFormats({});
  // The modes are settable, so the search gets past the probes and the failure can only come from
  // reading the current mode.
  AcceptReadoutModes({0, 1, 2, 3, 4});
  GoOnline();
  const std::string list_message =
      std::string(kPrefix) + "SET_IMAGE_FORMAT Warning: unsupported format 12g\n";
  port_.Fail(kTofReadoutMode, GC_ERR_IO);
  uint32_t output = 0;
  std::string log;
  EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, Choose({1, 12, 1, 0, 0, false}, &output, &log));
  EXPECT_EQ(kUntouched, output);
  // The failed read is logged first and the list's own warning second; the error of the read is
  // not returned, the search answers as for an exhausted list.
  EXPECT_EQ("kvAPI: " + HeaderLine("GetTofReadoutMode/Line:0") + list_message, log);
  // Not available in this configuration: no failed-check line.
  port_.Fail(kTofReadoutMode, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, Choose({1, 12, 1, 0, 0, false}, &output, &log));
  // The result is the same as after the I/O error, but the log holds the list message alone.
  EXPECT_EQ(list_message, log);
}

// ---- the data ----

TEST(TransportFormatCandidates, StandardCodesAreThePublishedPfncValues) {
  // GenICam Pixel Format Naming Convention values.
  const std::map<std::string, uint32_t> published = {
      {"Mono8", 0x01080001},      {"Mono10", 0x01100003},     {"Mono12", 0x01100005},
      {"Mono14", 0x01100025},     {"Mono16", 0x01100007},     {"Mono10p", 0x010A0046},
      {"Mono12p", 0x010C0047},    {"Mono14p", 0x010E0104},    {"BayerGR8", 0x01080008},
      {"BayerRG8", 0x01080009},   {"BayerGB8", 0x0108000A},   {"BayerBG8", 0x0108000B},
      {"BayerGR10", 0x0110000C},  {"BayerRG10", 0x0110000D},  {"BayerGB10", 0x0110000E},
      {"BayerBG10", 0x0110000F},  {"BayerGR12", 0x01100010},  {"BayerRG12", 0x01100011},
      {"BayerGB12", 0x01100012},  {"BayerBG12", 0x01100013},  {"BayerGR14", 0x01100109},
      {"BayerRG14", 0x0110010A},  {"BayerGB14", 0x0110010B},  {"BayerBG14", 0x0110010C},
      {"BayerGR16", 0x0110002E},  {"BayerRG16", 0x0110002F},  {"BayerGB16", 0x01100030},
      {"BayerBG16", 0x01100031},  {"BayerBG10p", 0x010A0052}, {"BayerGB10p", 0x010A0054},
      {"BayerGR10p", 0x010A0056}, {"BayerRG10p", 0x010A0058}, {"BayerBG12p", 0x010C0053},
      {"BayerGB12p", 0x010C0055}, {"BayerGR12p", 0x010C0057}, {"BayerRG12p", 0x010C0059},
      {"BayerGR14p", 0x010E0105}, {"BayerRG14p", 0x010E0106}, {"BayerGB14p", 0x010E0107},
      {"BayerBG14p", 0x010E0108},
  };
  // The lists name every one of them, each by its published value.
  ASSERT_EQ(published.size(), std::size(kKvCandidatePfncFormats));
  std::set<uint32_t> named;
  for (const KvNamedPixelFormat& format : kKvCandidatePfncFormats) {
    const auto found = published.find(format.name);
    // Stops the test on an unknown name, because found is dereferenced on the next line.
    ASSERT_NE(published.end(), found) << format.name;
    EXPECT_EQ(found->second, format.code) << format.name;
    // Collected by code, to check the candidate lists against in the second loop.
    named.insert(format.code);
  }
  // Every standard code of the lists is one of the named ones.
  for (const KvFormatCandidate& candidate : kKvFormatCandidates) {
    // Codes with the top bit set are custom and have no published value: 0x80410008 is skipped,
    // 0x01080001 is checked.
    if (candidate.code & 0x80000000u) continue;
    EXPECT_EQ(1u, named.count(candidate.code)) << std::hex << candidate.code;
  }
}

}  // namespace
