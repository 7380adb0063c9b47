// The set chain as built from its table: the rows carry their columns into
// the right members, the lookup is exact and in chain order, and the
// generator refuses a broken names table, chain table or supported-parameter
// table, and a row without a handler of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3SetChain.h"
#include "kvApi/kv3State.h"
#include "tests/support/generator_cases.h"

namespace test_kv3_set_chain_data_test {
namespace {

// Looks rows up by name in the built chain, compares their members, order and counts with
// literals, then runs the Python generator on edited copies of its three tables. The row tests use
// both the single-name lookup and the whole array, and the order test checks the two against each
// other by address. The generator test first collects one run with unedited tables and one run per
// edit, then executes them together and matches outcomes to edits by position. Since the unedited
// run takes index 0, edit i belongs to outcome i + 1.
constexpr uint8_t kAllFamilies = 0xFF;

// One row's expected columns. A 0 under min or max counts only when its has_ flag is true:
// buffer_policy has a real minimum of 0, while counter_selector has none and merely fills the
// cell.
struct RowCase {
  const char* name;
  uint16_t part;
  Kv3Reader reader;
  // A mask with one bit per family number, so 1u << 5 for region_mode accepts family 5 alone.
  uint8_t families;
  // Stays 0 for rows open to all families. The generator keeps the two columns in step: it refuses
  // families without a code and a code without families.
  int16_t refusal;
  bool has_min;
  int64_t min;
  bool has_max;
  int64_t max;
  // Chooses how the bounds compare. Read as unsigned, -1 becomes 4294967295 and lies above a
  // maximum such as 1, so no separate minimum is needed to keep it out.
  bool is_unsigned;
  Kv3Effect effect;
};

// The sample covers each of the three groups (140, 142, 143), the four readers and the three
// effects, with bounded and unbounded rows, so a column that lands in the wrong member shows up in
// at least one case.
TEST(Kv3SetChainRows, RowsCarryTheirColumns) {
  const RowCase cases[] = {
      {"device_name", 140, Kv3Reader::kNone, kAllFamilies, 0, false, 0, false, 0, false,
       Kv3Effect::kReadOnly},
      {"acquisition_status", 140, Kv3Reader::kNone, kAllFamilies, 0, false, 0, false, 0, false,
       Kv3Effect::kReadOnly},
      {"device_user_id", 140, Kv3Reader::kText, kAllFamilies, 0, false, 0, false, 0, false,
       Kv3Effect::kHandler},
      {"gain", 140, Kv3Reader::kFloat, kAllFamilies, 0, false, 0, false, 0, false,
       Kv3Effect::kHandler},
      {"downsampling_type", 140, Kv3Reader::kInt, kAllFamilies, 0, false, 0, true, 1, false,
       Kv3Effect::kHandler},
      {"sensor_clock_freq_hz", 140, Kv3Reader::kInt, 1u << 6, 106, false, 0, false, 0, false,
       Kv3Effect::kHandler},
      {"imgdataformatrgb32alpha", 140, Kv3Reader::kInt, kAllFamilies, 0, false, 0, true, 65535,
       true, Kv3Effect::kHandler},
      {"counter_selector", 140, Kv3Reader::kInt, kAllFamilies, 0, false, 0, true, 2, false,
       Kv3Effect::kState},
      {"buffer_policy", 140, Kv3Reader::kInt, kAllFamilies, 0, true, 0, true, 1, true,
       Kv3Effect::kState},
      {"region_mode", 140, Kv3Reader::kInt, 1u << 5, 12, false, 0, false, 0, false,
       Kv3Effect::kHandler},
      {"dbnc_en", 142, Kv3Reader::kInt, kAllFamilies, 0, false, 0, true, 1, false,
       Kv3Effect::kHandler},
      {"ccMTX21", 143, Kv3Reader::kFloat, kAllFamilies, 0, false, 0, false, 0, false,
       Kv3Effect::kHandler},
  };
  for (const RowCase& c : cases) {
    const Kv3SetRow* row = kv3API_FindSetRow(c.name);
    // Fatal, because the next lines dereference the row.
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->part, c.part) << c.name;
    EXPECT_EQ(row->reader, c.reader) << c.name;
    EXPECT_EQ(row->families, c.families) << c.name;
    EXPECT_EQ(row->refusal, c.refusal) << c.name;
    // None of the sampled rows tests its family ahead of the read. The two that name families
    // expect the test after it.
    EXPECT_FALSE(row->refuse_before_read) << c.name;
    EXPECT_EQ(row->has_min, c.has_min) << c.name;
    EXPECT_EQ(row->has_max, c.has_max) << c.name;
    // A bound is compared only when the row claims one; what the member holds otherwise is left
    // open.
    if (c.has_min) {
      EXPECT_EQ(row->min, c.min) << c.name;
    }
    if (c.has_max) {
      EXPECT_EQ(row->max, c.max) << c.name;
    }
    EXPECT_EQ(row->is_unsigned, c.is_unsigned) << c.name;
    EXPECT_EQ(row->effect, c.effect) << c.name;
    // A handler pointer is present exactly on handler rows. Read-only and state rows must carry
    // null, so code that walks the chain has to look at the effect before calling.
    EXPECT_EQ(row->handler != nullptr, c.effect == Kv3Effect::kHandler) << c.name;
  }
}

// State rows have no handler; they name their target by byte offset into kv3API_State. Using
// offsetof here keeps the expectation right when members of that struct move.
TEST(Kv3SetChainRows, StateRowsPointAtTheirFields) {
  EXPECT_EQ(kv3API_FindSetRow("counter_selector")->state_offset,
            offsetof(kv3API_State, CounterSelector));
  EXPECT_EQ(kv3API_FindSetRow("buffer_policy")->state_offset,
            offsetof(kv3API_State, BufferPolicy));
}

// The list is complete in both directions, so giving a row a guard, or taking one away, in the
// chain table needs the same change here.
TEST(Kv3SetChainRows, OnlyTheRowsWithChecksBeforeTheReadHaveAGuard) {
  const std::set<std::string> guarded = {
      "output_bit_packing", "ts_rst_mode",          "ts_rst_source",
      "LUTEnable",          "LUTIndex",             "LUTValue",
      "acq_transport_buffer_size", "ext_feature_selector", "ext_feature",
      "image_correction_selector", "image_correction_value", "ffc",
      "ffc_flat_field_file_name", "ffc_dark_field_file_name", "hdr",
      "hdr_kneepoint_count", "hdr_t1", "hdr_t2", "hdr_kneepoint1", "hdr_kneepoint2",
      "horizontal_flip", "vertical_flip", "acquisition_status_selector"};
  size_t count = 0;
  const Kv3SetRow* chain = kv3API_SetChain(&count);
  for (size_t i = 0; i < count; ++i) {
    // Compares two truth values: an unlisted row with a guard fails just as a listed row without
    // one does.
    EXPECT_EQ(chain[i].guard != nullptr, guarded.count(chain[i].name) != 0) << chain[i].name;
  }
  for (const std::string& name : guarded) {
    const Kv3SetRow* row = kv3API_FindSetRow(name.c_str());
    // The loop above already wants a guard on these rows. This adds that it is a function of its
    // own and not the row's handler entered in both cells.
    EXPECT_NE(row->guard, row->handler) << name;
  }
  // One guard serves the rows that share its check.
  EXPECT_EQ(kv3API_FindSetRow("LUTIndex")->guard, kv3API_FindSetRow("LUTValue")->guard);
  EXPECT_EQ(kv3API_FindSetRow("ext_feature")->guard, kv3API_FindSetRow("vertical_flip")->guard);
}

// Pins the size and layout of the chain. A new row changes the total and one of the group counts
// below, which add up as 63 + 35 + 66 = 164.
TEST(Kv3SetChainOrder, GroupsFollowEachOtherAndTheLookupIsExact) {
  size_t count = 0;
  const Kv3SetRow* chain = kv3API_SetChain(&count);
  // Fatal, since chain[count - 1] is read next and an empty chain would make that index wrap.
  ASSERT_EQ(count, 164u);
  EXPECT_STREQ(chain[0].name, "device_name");
  EXPECT_STREQ(chain[count - 1].name, "sensor_output_channel_count");
  size_t per_part[3] = {};
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      // Part numbers may stay equal or rise but not fall, which keeps each group in one unbroken
      // run. The first row has no predecessor and is skipped.
      EXPECT_LE(chain[i - 1].part, chain[i].part) << chain[i].name;
    }
    // Slot 0 counts group 140 and slot 1 group 142. Everything else falls into slot 2, so a row
    // with an unexpected part number would raise the count meant for 143.
    per_part[chain[i].part == 140 ? 0 : chain[i].part == 142 ? 1 : 2]++;
    // The lookup answers the row itself, not a copy.
    EXPECT_EQ(kv3API_FindSetRow(chain[i].name), &chain[i]) << chain[i].name;
  }
  EXPECT_EQ(per_part[0], 63u);
  EXPECT_EQ(per_part[1], 35u);
  EXPECT_EQ(per_part[2], 66u);
  // Near misses of a real row, exposure: another case, a suffix after a colon, and one letter
  // short. The empty string and a name outside the chain complete the set.
  for (const char* name : {"Exposure", "exposure:settable", "exposur", "", "debug_level"}) {
    EXPECT_EQ(kv3API_FindSetRow(name), nullptr) << name;
  }
  // Null must be answered before any string comparison, which would dereference it.
  EXPECT_EQ(kv3API_FindSetRow(nullptr), nullptr);
}

// ---- the generator ----


enum Table { kNames, kChain, kSupported };

// One change to one table. The text in from has to equal a whole line, not just a part of it.
struct Edit {
  const char* what;
  // Used as an index into originals, files and the copied tables, so the enumerators must keep the
  // order names, chain, supported.
  Table table;
  std::string from;
  std::string to;       // empty: the line is dropped
  const char* message;  // in the refusal; null: the edit is accepted
};

// Each edit breaks otherwise accepted tables in one place and gets its own run, so the expected
// message shows which check stopped the generator.
TEST(Kv3SetChainGenerator, RefusesBrokenTables) {
  // A chain row has 13 cells: part, name, reader, families, refusal, refusal order, min, max,
  // compare, guard, effect, handler or state field, and a mark that is 1 when the name is absent
  // from the names file. This fragment starts after the name and stops before the mark, so cases
  // can add both.
  const std::string accepted = ",none,all,,,,,signed,,handler,kv3Set_Accepted,";
  const std::string delay = "142,trigger_delay,int,2;6,106,after,,,signed,,handler,kv3Set_TriggerDelay,";
  const std::string dbnc = "142,dbnc_en,int,all,,,,1,signed,,handler,kv3Set_DebounceEnable,";
  // Complete up to its last cell, unlike the fragment above: a read-only row leaves the handler
  // cell empty and has mark 0.
  const std::string read_only = ",none,all,,,,,signed,,readonly,,0";
  const std::string exposure = "140,exposure,int,all,,,,,signed,,handler,kv3Set_Exposure,0";
  const std::string region = "140,region_mode,int,5,12,after,,,signed,,handler,kv3Set_RegionMode,0";
  // For a state row the twelfth cell holds a field of the state, where handler rows hold a
  // function.
  const std::string counter = "140,counter_selector,int,all,,,,2,signed,,state,CounterSelector,0";
  const std::string packing =
      "140,output_bit_packing,int,all,,,,,signed,kv3Guard_OutputBitPacking,handler,"
      "kv3Set_OutputBitPacking,0";
  // The cells are part, name, kind and enumeration value. The kind has to agree with the names
  // file, and a float such as gain must give 0 as its value.
  const std::string gain_row = "KV3_SUPPORTED_PARAM(142, \"gain\", 1, 0)";
  const std::string format_row = "KV3_SUPPORTED_PARAM(142, \"imgdataformat\", 3, 7)";
  // Several edits keep the counts intact so that the intended check answers. Renaming wb_kr to
  // wb_kg leaves 259 names and meets the duplicate check; putting a second trigger_source in place
  // of trigger_delay leaves group 142 at 35 rows. Dropping the line instead brings out the count
  // messages.
  const Edit edits[] = {
      {"a repeated name", kNames, "wb_kr,1", "wb_kg,1", "name wb_kg listed twice"},
      {"258 names", kNames, "wb_kr,1", "", "258 names, 259 expected"},
      {"a name of another kind", kNames, "wb_kr,1", "wb_kr,0", "73 names of kind 0, 72 expected"},
      {"kind 7", kNames, "wb_kr,1", "wb_kr,7", "kind 7 of wb_kr is not 0..6"},
      {"a repeated chain name", kChain, delay + "0",
       "142,trigger_source,int,all,,,,3,signed,,handler,kv3Set_TriggerSource,0",
       "name trigger_source listed twice"},
      {"34 read-only rows", kChain, "140,acquisition_status" + read_only,
       "140,acquisition_status" + accepted + "0", "34 read-only rows, 35 expected"},
      {"the not-built stand-in as handler", kChain,
       "143,image_black_level,none,all,,,,,signed,,handler,kv3Set_Accepted,0",
       "143,image_black_level,none,all,,,,,signed,,handler,kv3API_SetNotBuilt,0",
       "image_black_level names kv3API_SetNotBuilt; every name needs a handler of its own"},
      {"the not-built stand-in as guard", kChain, exposure,
       "140,exposure,int,all,,,,,signed,kv3API_SetNotBuilt,handler,kv3Set_Exposure,0",
       "exposure names kv3API_SetNotBuilt"},
      {"a read-only row of another group", kChain,
       "143,image_black_level,none,all,,,,,signed,,handler,kv3Set_Accepted,0",
       "143,image_black_level" + read_only, "read-only image_black_level outside group 140"},
      {"a read-only row that reads", kChain, "140,acquisition_status" + read_only,
       "140,acquisition_status,int,all,,,,,signed,,readonly,,0", "reads nothing"},
      {"an unknown name not marked", kChain, dbnc + "1", dbnc + "0",
       "dbnc_en is not in the names file"},
      {"a known name marked", kChain, delay + "0", delay + "1",
       "trigger_delay is in the names file"},
      {"a row missing from a group", kChain, delay + "0", "",
       "34 rows of group 142, 35 expected"},
      {"a group out of order", kChain,
       "140,device_reset,none,all,,,,,signed,,handler,kv3Set_DeviceReset,0",
       "143,device_reset,none,all,,,,,signed,,handler,kv3Set_DeviceReset,0",
       "exposure of group 140 stands after a later group"},
      {"a handler that is no identifier", kChain, exposure,
       "140,exposure,int,all,,,,,signed,,handler,kv3Set-Exposure,0",
       "handler 'kv3Set-Exposure' is not a C identifier"},
      {"a guard that is no identifier", kChain, packing,
       "140,output_bit_packing,int,all,,,,,signed,2Guard,handler,kv3Set_OutputBitPacking,0",
       "guard '2Guard' is not a C identifier"},
      {"a handler row without a handler", kChain, exposure,
       "140,exposure,int,all,,,,,signed,,handler,,0", "handler '' is not a C identifier"},
      {"another state field", kChain, counter,
       "140,counter_selector,int,all,,,,2,signed,,state,Exposure,0",
       "state field 'Exposure' is not one of"},
      {"an unknown reader", kChain, exposure,
       "140,exposure,integer,all,,,,,signed,,handler,kv3Set_Exposure,0",
       "reader 'integer' is not one of"},
      {"an unknown comparison", kChain, exposure,
       "140,exposure,int,all,,,,,signd,,handler,kv3Set_Exposure,0", "compare 'signd'"},
      {"an unknown effect", kChain, counter,
       "140,counter_selector,int,all,,,,2,signed,,store,CounterSelector,0", "effect 'store'"},
      {"a bound beyond 32 bits", kChain, counter,
       "140,counter_selector,int,all,,,,2147483648,signed,,state,CounterSelector,0",
       "max 2147483648 does not fit a signed 32-bit value"},
      {"a minimum above the maximum", kChain, counter,
       "140,counter_selector,int,all,,,3,2,signed,,state,CounterSelector,0", "min above max"},
      {"family 4", kChain, region,
       "140,region_mode,int,4,12,after,,,signed,,handler,kv3Set_RegionMode,0",
       "family 4 is not one of"},
      {"families without a refusal", kChain, region,
       "140,region_mode,int,5,,after,,,signed,,handler,kv3Set_RegionMode,0",
       "names families but no refusal code"},
      {"all families with a refusal", kChain, exposure,
       "140,exposure,int,all,106,after,,,signed,,handler,kv3Set_Exposure,0",
       "accepts all families but has a refusal"},
      {"an unknown order", kChain, region,
       "140,region_mode,int,5,12,first,,,signed,,handler,kv3Set_RegionMode,0",
       "refusal_order 'first'"},
      {"a row with a cell too few", kChain, exposure,
       "140,exposure,int,all,,,,,signed,,handler,kv3Set_Exposure", "13 cells expected"},
      {"a family test before the read", kChain, region,
       "140,region_mode,int,5,12,before,,,signed,,handler,kv3Set_RegionMode,0", nullptr},
      {"an unknown supported name", kSupported, gain_row,
       "KV3_SUPPORTED_PARAM(142, \"gains\", 1, 0)", "unknown name gains"},
      {"a supported name of another kind", kSupported, gain_row,
       "KV3_SUPPORTED_PARAM(142, \"gain\", 0, 0)", "gain has kind 0, the names file gives 1"},
      {"enumeration value 38", kSupported, format_row,
       "KV3_SUPPORTED_PARAM(142, \"imgdataformat\", 3, 38)",
       "enumeration value 38 of imgdataformat"},
      {"enumeration value 999", kSupported, format_row,
       "KV3_SUPPORTED_PARAM(142, \"imgdataformat\", 3, 999)", nullptr},
      {"a value for a float", kSupported, gain_row, "KV3_SUPPORTED_PARAM(142, \"gain\", 1, 3)",
       "its value must be 0"},
      {"a line that is no row", kSupported, gain_row, "KV3_SUPPORTED(142, \"gain\", 1, 0)",
       "not a KV3_SUPPORTED_PARAM row"},
  };

  const std::vector<std::string> originals[] = {
      kvtest::FileLines(KV_KV3_PARAM_NAMES), kvtest::FileLines(KV_KV3_SET_CHAIN),
      kvtest::FileLines(KV_KV3_SUPPORTED_PARAMS)};
  // Parallel to originals, in the order of the Table enumerators.
  const char* const files[] = {"names.csv", "chain.csv", "supported.def"};
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_KV3_SET_CHAIN_GENERATOR, "kv3_set_chain_gen");
  // The parameter is a reference to an array of exactly three, so passing fewer tables does not
  // compile. Each run gets its own output path, which lets the checks below look for the header
  // run by run.
  auto add = [&](const std::vector<std::string> (&tables)[3]) {
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({run.File(files[0], kvtest::JoinedLines(tables[0])),
                   run.File(files[1], kvtest::JoinedLines(tables[1])), run.Path("out.gen.h"),
                   "--supported", run.File(files[2], kvtest::JoinedLines(tables[2]))});
  };
  // Has to come before the edits, as the outcome indices below count on it.
  add(originals);
  for (const Edit& edit : edits) {
    // Copied anew for each edit, so that changes do not pile up from one run to the next.
    std::vector<std::string> tables[] = {originals[0], originals[1], originals[2]};
    std::vector<std::string> changed;
    bool found = false;
    for (const std::string& line : tables[edit.table]) {
      // Only the first equal line is changed; later equal lines are copied as they are.
      if (!found && line == edit.from) {
        found = true;
        if (!edit.to.empty()) changed.push_back(edit.to);
      } else {
        changed.push_back(line);
      }
    }
    // A table row that was reworded would otherwise leave the edit without effect, and a case
    // expected to be accepted would pass without testing anything.
    ASSERT_TRUE(found) << edit.what;
    tables[edit.table] = changed;
    add(tables);
  }

  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  // Fatal, because outcomes is indexed up to the number of edits.
  ASSERT_EQ(outcomes.size(), std::size(edits) + 1);
  // If the unedited tables are refused, the refusals below prove nothing, so the test ends here.
  ASSERT_EQ(outcomes[0].status, 0) << "the project's tables: " << outcomes[0].errors;
  // Shows that success does write the header, which gives the absence checked below its meaning.
  EXPECT_TRUE(std::ifstream(runs[0].Path("out.gen.h")).good());
  for (size_t i = 0; i < std::size(edits); ++i) {
    const kvtest::GeneratorOutcome& outcome = outcomes[i + 1];
    if (edits[i].message == nullptr) {
      // Covers the two accepted edits: a family test before the read, and enumeration value 999,
      // which passes although 38 is refused.
      EXPECT_EQ(outcome.status, 0) << edits[i].what << ": " << outcome.errors;
    } else {
      kvtest::ExpectRefused(outcome, edits[i].message, edits[i].what);
      // A refused run leaves no header behind.
      EXPECT_FALSE(std::ifstream(runs[i + 1].Path("out.gen.h")).good()) << edits[i].what;
    }
  }
}

}  // namespace
}  // namespace test_kv3_set_chain_data_test
