// Every generated member of the USB3 Vision family called against the fake
// camera, with the register traffic its kind prescribes: a read, a write at
// the feature's address, a settable write at the address + 14, or none.
// The camera's description gives every feature of the family that the
// register list knows by name a register of its type; a feature left out
// must answer without any traffic. Also the generator's refusals.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Layers/CAL/CAL_Common.h"
#include "tests/Layers/DAL/DAL_U3V/u3v_camera_fixture.h"
#include "tests/support/generator_cases.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "usb3vision/U3V_DevDescription.h"

namespace {

using u3vcam::DescriptionBuilder;

// Calls function slots through a raw pointer view of the handler table and compares the register
// commands recorded around each call with what the slot's operation should cause. The family table
// drives it: its rows become a device description, the fixture opens a camera with that
// description, and the register list then decides which features count as present. The generated
// handlers are put in only after the open, and the earlier table goes back at the end. The
// remaining tests run the Python generator itself, on the project's table and on edited copies,
// and check its exit status, its messages and the text it writes.
struct FamilyRow {
  std::string feature;
  std::string group;
};

// Blank lines and lines starting with # are skipped, and the first line left is dropped as the
// header. Each other line is split at its first comma, so "Width,int_rw_inc" gives feature "Width"
// and group "int_rw_inc". A file that cannot be opened gives an empty list, which the walk's check
// for 145 rows catches.
std::vector<FamilyRow> ReadFamily() {
  std::ifstream in(KV_SAL_U3V_TABLE);
  std::vector<FamilyRow> rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    const size_t comma = line.find(',');
    rows.push_back({line.substr(0, comma), line.substr(comma + 1)});
  }
  return rows;
}

// Linear search by exact name. The result points into the static descriptor array, so nothing has
// to be released; nullptr means the name has no descriptor.
const SAL_FeatureDescriptor* Descriptor(const std::string& name) {
  for (const SAL_FeatureDescriptor& d : SAL_FeatureDescriptors) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

// The description: each family feature the register list knows, with a
// register of the type the list gives it (enumerations with entries 1 and 2).
std::string FullDescription(const std::vector<FamilyRow>& family, std::vector<std::string>* known) {
  DescriptionBuilder b;
  DescriptionBuilder::Limits all;
  all.min = all.max = all.inc = all.settable = true;
  // Floats get this set, which leaves inc off, so their description carries no increment register.
  DescriptionBuilder::Limits range;
  range.min = range.max = range.settable = true;
  for (const FamilyRow& row : family) {
    const U3V_KnownFeature* k = U3V_FindKnownFeature(row.feature.c_str());
    if (k == nullptr) continue;
    // The name is recorded before the type is looked at, so this list says what the register list
    // knows by name. Whether a register really exists is asked later through IsRegisterPresent.
    known->push_back(row.feature);
    switch (k->type) {
      case 1: b.Integer(row.feature, k->key, all); break;
      case 2: b.Integer(row.feature, k->key, all, 8); break;
      case 3: b.Float(row.feature, k->key, range); break;
      case 4: b.String(row.feature, k->key, 64); break;
      case 5: b.Command(row.feature, k->key); break;
      case 6: b.Enumeration(row.feature, k->key, {1, 2}, true); break;
      default: break;
    }
  }
  return b.Text();
}

class FamilyWalk : public u3vcam::U3vCameraTest {};

TEST_F(FamilyWalk, EveryMemberMakesTheTrafficOfItsKind) {
  const std::vector<FamilyRow> family = ReadFamily();
  ASSERT_EQ(145u, family.size());
  std::vector<std::string> known;
  ASSERT_EQ(0, Open(FullDescription(family, &known))) << static_cast<int>(harness_.failed_step());
  ASSERT_GT(known.size(), 100u) << "the description should cover most of the family";
  // The generated members alone, in every one of the 621 slots.
  const SAL_Handlers saved = sal_->handlers;
  SAL_U3V_Fill_Handlers(sal_);
  // The handler struct is read as a plain array of pointers, so it must hold nothing but function
  // pointers, in the same order as SAL_HandlerSlotNames. A member of another size would shift
  // every slot after it.
  void* const* slots = reinterpret_cast<void* const*>(&sal_->handlers);
  U3V_ConsumerRegisterList& api = dal_->u3v_handlers->genapi;
  // Every numeric feature's range reaches from 0 to far above the value the
  // writers are given: a writer checks the value against it first.
  for (const FamilyRow& row : family) {
    const U3V_KnownFeature* k = U3V_FindKnownFeature(row.feature.c_str());
    if (k == nullptr || !api.IsRegisterPresent(k->key)) continue;
    if (k->type == 1) regs_.WriteU32(k->key + 8, 0xFFFFFFF0u);
    if (k->type == 3) regs_.WriteFloat(k->key + 8, 1.0e9f);
  }

  int walked = 0;
  // An ASSERT inside the lambda returns from the lambda only. The count check and the restoring of
  // the handlers below therefore still run after such a failure, and the count then falls short of
  // 621.
  kvtest::LoggedAt(100, [&] {
    for (const FamilyRow& row : family) {
      const SAL_FeatureDescriptor* d = Descriptor(row.feature);
      ASSERT_NE(nullptr, d) << row.feature;
      const U3V_KnownFeature* k = U3V_FindKnownFeature(row.feature.c_str());
      // Both conditions are needed: the register list must know the name, and the opened camera's
      // description must have given it a register. When either fails, the address stays 0 and is
      // not used, because the absent branch leaves before the address checks.
      const bool present = k != nullptr && api.IsRegisterPresent(k->key);
      const uint32_t address = present ? k->key : 0;
      uint32_t slot = d->first_slot;
      // A feature's slots lie next to each other in ascending order of the operation bits, and an
      // unset bit takes no slot. With only bits 1 and 4 set, bit 1 uses first_slot and bit 4 uses
      // first_slot + 1.
      for (uint16_t bit = 1; bit <= SAL_OP_COMMAND; bit <<= 1) {
        if ((d->operations & bit) == 0) continue;
        void* fn = slots[slot];
        const std::string member = SAL_HandlerSlotNames[slot];
        // Advanced before the switch because some cases leave with continue, which goes on to the
        // next bit of the loop; a later increment would be skipped and the following members would
        // be called through the wrong slot.
        ++slot;
        ++walked;
        // Taken immediately before the call, so that Since(mark) holds the commands of this one
        // member and none of the previous one's.
        const size_t mark = Mark();
        int32_t code = 12345;
        bool expect_read = false;
        bool expect_write_value = false;
        bool expect_write_settable = false;
        // The answer expected from a feature without a register. It holds for the getters, text
        // setters, commands and both enumeration kinds; integer and float setters change it to
        // -1007, and the settable writers outside the enumerations to -10003.
        int32_t absent_code = -1015;
        // The value fits in 32 bits, so it survives the round trip through the 32-bit variable
        // below and the same comparison works for 32-bit and 64-bit getters.
        uint64_t sentinel = 0xA5A5A5A5u;
        uint64_t out = sentinel;
        switch (bit) {
          case SAL_OP_GET_CAPAB: {
            // Starts at 99 so that the 0 expected afterwards must have been written by the member.
            // The answer is the same for present and absent features, which is why this case skips
            // the common checks.
            uint32_t cap = 99;
            code = reinterpret_cast<SAL_GetCapabFn>(fn)(sal_, &cap);
            EXPECT_EQ(0, code) << member;
            EXPECT_EQ(0u, cap) << member;
            EXPECT_TRUE(Since(mark).empty()) << member;
            continue;
          }
          case SAL_OP_SET:
            if (d->type == SAL_VALUE_F32) {
              code = reinterpret_cast<SAL_SetF32Fn>(fn)(sal_, 1.0f);
              absent_code = -1007;
            } else if (d->type == SAL_VALUE_TEXT) {
              // The length 4 counts the terminating zero of "abc".
              code = reinterpret_cast<SAL_SetTextFn>(fn)(sal_, "abc", 4);
            } else {
              // 1 is an entry of every enumeration the description builds, and it lies inside the
              // widened integer ranges.
              code = reinterpret_cast<SAL_SetU32Fn>(fn)(sal_, 1);
              if (row.group != "enum") absent_code = -1007;
            }
            expect_write_value = true;
            break;
          case SAL_OP_IS_SETTABLE:
            code = d->type == SAL_VALUE_F32 ? reinterpret_cast<SAL_IsSettableF32Fn>(fn)(sal_, 1.0f)
                                            : reinterpret_cast<SAL_IsSettableU32Fn>(fn)(sal_, 1);
            // An enumeration without either register has nothing to check
            // the value against.
            if (row.group != "enum") absent_code = -10003;
            expect_write_settable = true;
            break;
          case SAL_OP_COMMAND:
            code = reinterpret_cast<SAL_CommandFn>(fn)(sal_);
            expect_write_value = true;
            break;
          default: {  // Get, Get_Min, Get_Max, Get_Inc
            // In groups whose name contains "incp", the increment getter only reports whether the
            // register exists: 0 or -1015, with no read and the output left alone. "int_rw_inc"
            // does not contain that text, so its getter is expected to read.
            const bool presence_only = bit == SAL_OP_GET_INC &&
                                       row.group.find("incp") != std::string::npos;
            if (d->type == SAL_VALUE_TEXT) {
              char text[64] = {};
              code = reinterpret_cast<SAL_GetTextFn>(fn)(sal_, text, sizeof(text));
            } else if (d->type == SAL_VALUE_U64) {
              code = reinterpret_cast<SAL_GetU64Fn>(fn)(sal_, &out);
            } else if (d->type == SAL_VALUE_F32) {
              float f = 0;
              code = reinterpret_cast<SAL_GetF32Fn>(fn)(sal_, &f);
            } else {
              uint32_t v = static_cast<uint32_t>(sentinel);
              code = reinterpret_cast<SAL_GetU32Fn>(fn)(sal_, &v);
              out = v;
            }
            if (presence_only) {
              EXPECT_EQ(present ? 0 : -1015, code) << member;
              EXPECT_EQ(sentinel, out) << member << ": the caller's value stays";
              EXPECT_TRUE(Since(mark).empty()) << member;
              continue;
            }
            expect_read = true;
            break;
          }
        }
        const auto traffic = Since(mark);
        if (!present) {
          EXPECT_EQ(absent_code, code) << member;
          EXPECT_TRUE(traffic.empty()) << member;
          continue;
        }
        EXPECT_EQ(0, code) << member;
        size_t reads = 0;
        std::vector<uint64_t> writes;
        for (const auto& c : traffic) {
          if (c.command_id == kReadMem) ++reads;
          if (c.command_id == kWriteMem) writes.push_back(c.address);
        }
        // More than one read is accepted, but a getter must not write at all.
        if (expect_read) {
          EXPECT_GE(reads, 1u) << member;
          EXPECT_TRUE(writes.empty()) << member;
        }
        if (expect_write_settable) {
          // Exactly one write is allowed here, whereas a value writer may write several times and
          // only its last write has to hit the feature's address.
          ASSERT_EQ(1u, writes.size()) << member;
          EXPECT_EQ(address + 14u, writes[0]) << member;
        }
        if (expect_write_value) {
          ASSERT_FALSE(writes.empty()) << member;
          EXPECT_EQ(address, writes.back()) << member;
        }
      }
    }
  });
  EXPECT_EQ(621, walked);
  sal_->handlers = saved;
}

// ---------------------------------------------------------------- generator

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The generator's error output goes to a log in the test's folder and is handed back through
// errors. The result is the raw value of std::system: 0 means the command ran and succeeded, and
// anything else is not necessarily the exit code itself.
int RunGenerator(const std::string& table, const std::string& out, std::string* errors,
                 const kvtest::TempDir& dir) {
  const std::string log = dir.path().string() + "/gen.log";
  const std::string command = std::string(KV_PYTHON3) + " " + KV_SAL_U3V_GENERATOR + " " +
                              table + " " + KV_SAL_FEATURE_TABLE + " " + out + " 2> " + log;
  const int rc = std::system(command.c_str());
  *errors = ReadFile(log);
  return rc;
}

TEST(U3vGenerator, RefusesTablesThatBreakTheFamily) {
  const std::string original = ReadFile(KV_SAL_U3V_TABLE);
  ASSERT_FALSE(original.empty());
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    const char* message;
  };
  // Moving a feature keeps the total but changes two group counts, and removing one changes the
  // total. The swap keeps both, so only the check of the order can catch it. The newline in front
  // of each search text ties the match to the start of a row.
  const Case cases[] = {
      {"a feature in another group", "\nWidth,int_rw_inc\n", "\nWidth,int_rw_incp\n",
       "group counts"},
      {"a feature missing", "\nLUTValue,int_rw_incp\n", "\n", "features"},
      {"a kind whose slots differ", "\nGain,f32_rw_range\n", "\nGain,f32_rw\n", "group counts"},
      {"a swap of two features", "\nWidth,int_rw_inc\nHeight,int_rw_inc\n",
       "\nHeight,int_rw_inc\nWidth,int_rw_inc\n", "at this place"},
      {"an unknown group", "\nWidth,int_rw_inc\n", "\nWidth,bogus\n", "unknown group"},
  };
  // The project's table first, then every broken copy, in one interpreter.
  kvtest::GeneratorCases runs(KV_PYTHON3, KV_SAL_U3V_GENERATOR, "u3v_gen");
  kvtest::GeneratorCases::Case& project = runs.Add();
  project.Arguments({KV_SAL_U3V_TABLE, KV_SAL_FEATURE_TABLE, project.Path("ok.gen.h")});
  for (const Case& c : cases) {
    std::string text = original;
    const size_t at = text.find(c.from);
    // Without this check, a row reworded in the project's table would leave the copy unedited, and
    // the generator would rightly accept it.
    ASSERT_NE(std::string::npos, at) << c.what;
    text.replace(at, c.from.size(), c.to);
    kvtest::GeneratorCases::Case& run = runs.Add();
    run.Arguments({run.File("table.csv", text), KV_SAL_FEATURE_TABLE, run.Path("bad.gen.h")});
  }
  const std::vector<kvtest::GeneratorOutcome> outcomes = runs.Run();
  // The unedited table must pass first; otherwise a refusal below would prove nothing about the
  // edit. It takes outcome 0, so case i is found at i + 1.
  ASSERT_EQ(0, outcomes[0].status) << outcomes[0].errors;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const kvtest::GeneratorOutcome& run = outcomes[i + 1];
    EXPECT_GT(run.status, 0) << c.what << ": " << run.errors;  // ran, and refused
    EXPECT_NE(std::string::npos, run.errors.find(c.message)) << c.what << ": " << run.errors;
  }
}

TEST(U3vGenerator, FatalLinesCarryTheLineOfTheirOwnStatement) {
  kvtest::TempDir dir;
  std::string errors;
  const std::string out = dir.path().string() + "/family.gen.h";
  ASSERT_EQ(0, RunGenerator(KV_SAL_U3V_TABLE, out, &errors, dir)) << errors;
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::map<std::string, int> constants;
  for (const std::string& line : lines) {
    char name[128];
    int value = 0;
    // The width 127 leaves room for the terminator in the 128-byte buffer, and the result 2
    // requires both the name and the number to have been read.
    if (std::sscanf(line.c_str(), "constexpr int %127s = %d;", name, &value) == 2) {
      constants[name] = value;
    }
  }
  ASSERT_FALSE(constants.empty());
  // Counts lines of generated text that log a fatal message; the sum expected at the end is 533.
  int fatal_lines = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("KV_LOG(KV_DL_FATAL") == std::string::npos) continue;
    ++fatal_lines;
    const size_t end = lines[i].rfind(", ");
    // Cuts out the last argument: 2 characters for the ", " before it and 2 for the ");" after it
    // make the 4. For a line of 29 characters with the last ", " at 20, it takes 5 characters from
    // position 22.
    const std::string constant = lines[i].substr(end + 2, lines[i].size() - end - 4);
    // Checked before the lookup, since operator[] on the map would insert an unknown name with the
    // value 0.
    ASSERT_EQ(1u, constants.count(constant)) << lines[i];
    // The index counts from 0 and file lines from 1, so a fatal message in the first line would
    // need the constant 1.
    EXPECT_EQ(static_cast<int>(i + 1), constants[constant]) << constant;
    const size_t name_at = lines[i].find("\"SAL_DefH_U3V_API_");
    EXPECT_NE(std::string::npos, name_at) << lines[i];
  }
  // Every member but the increment-presence and capability kinds has one;
  // the enumeration setters have two.
  EXPECT_EQ(425 - 24 + 44 * 2 + 44, fatal_lines);
}

}  // namespace
