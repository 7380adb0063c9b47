// The checks of the sequence tests (param_sequences.h) that the matrix's
// program and the legacy cameras' program share: a generated run on a
// camera, and a kept case replayed on its camera, each violation not listed
// open a failure with the case line of its shrunk sequence.
//
// KV_PARAM_SEQUENCES_STEPS=N and KV_PARAM_SEQUENCES_SEED=S run longer or
// other sequences; KV_PARAM_SEQUENCES_SHRINK=0 prints a violation's whole
// sequence instead of shrinking it; KV_PARAM_SEQUENCES_CASES=file replays
// the cases of another table.
#pragma once

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/matrix/camera_matrix.h"
#include "tests/matrix/param_sequences.h"
#include "tests/matrix/param_sequences_tables.h"

namespace seq {

inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

// The steps of a run on each camera (`sample` unless the environment names
// another count) and the run's seed (1 unless named).
inline size_t RunSteps(size_t sample) {
  return static_cast<size_t>(EnvNumber("KV_PARAM_SEQUENCES_STEPS", sample));
}
inline uint64_t RunSeed() { return EnvNumber("KV_PARAM_SEQUENCES_SEED", 1); }

inline std::string Describe(const Violation& v) {
  return v.invariant + " " + v.name + " after step " + std::to_string(v.step + 1) + ": " + v.detail;
}

// A test name from a text: its letters and digits, '_' for the rest.
inline std::string TestName(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text;
}

// The generated run of `steps` steps on the row's camera: the counts are
// printed, an open violation is reported, any other fails with its case
// line (the sequence shrunk to its fewest steps).
inline void ExpectGeneratedRunKeepsTheInvariants(const matrix::Row& row, size_t steps,
                                                 const std::map<std::string, std::string>& open) {
  const std::string key = matrix::RowKey(row);
  const uint64_t seed = RowSeed(RunSeed(), row);
  const Outcome outcome = RunGenerated(row, seed, steps);
  ASSERT_TRUE(outcome.failure.empty()) << key << ": " << outcome.failure;
  std::printf("%s: %zu steps (seed %" PRIu64 "), %zu sets, %zu taken, %zu images, %zu violations\n",
              key.c_str(), outcome.steps.size(), RunSeed(), outcome.sets, outcome.taken, outcome.images,
              outcome.violations.size());
  std::string unsteady;
  for (const std::string& name : outcome.unsteady) unsteady += " " + name;
  if (!unsteady.empty()) std::printf("  moving by themselves:%s\n", unsteady.c_str());
  // A camera that takes no set would check nothing.
  EXPECT_GT(outcome.taken, 0u) << key;
  for (const Violation& v : outcome.violations) {
    if (open.count(OpenKey(row, v)) != 0) {
      std::printf("  open %s\n", Describe(v).c_str());
      continue;
    }
    const std::vector<Step> shrunk =
        EnvNumber("KV_PARAM_SEQUENCES_SHRINK", 1) != 0
            ? Shrink(row, outcome.steps, v.invariant, v.name)
            : std::vector<Step>(outcome.steps.begin(), outcome.steps.begin() + static_cast<long>(v.step + 1));
    ADD_FAILURE() << key << " " << Describe(v) << "\n  run seed " << RunSeed() << " (KV_PARAM_SEQUENCES_SEED), "
                  << steps << " steps\n  case: " << key << "," << v.invariant << "," << v.name << ","
                  << StepsText(shrunk) << ",\"...\"";
  }
}

// A kept case: a sequence that showed a violation before its mend.
struct Case {
  std::string camera, invariant, name, steps, what;
};

inline void PrintTo(const Case& c, std::ostream* out) { *out << c.camera << " " << c.invariant << " " << c.name; }

// The cases of the table (camera,invariant,name,steps,what), or of the table
// KV_PARAM_SEQUENCES_CASES names.
inline std::vector<Case> KeptCases(const std::string& table) {
  std::vector<Case> cases;
  const char* path = std::getenv("KV_PARAM_SEQUENCES_CASES");
  for (const auto& row : TableRows(path != nullptr ? path : table, 5)) {
    cases.push_back({row[0], row[1], row[2], row[3], row[4]});
  }
  return cases;
}

inline std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return TestName(info.param.camera + "_" + info.param.invariant + "_" + info.param.name + "_" +
                  std::to_string(info.index));
}

// The case's steps again on its camera: no violation that is not open. The
// case's own violation fails even where its name is listed open for other
// values.
inline void ExpectCaseStaysMended(const matrix::Row& row, const Case& c,
                                  const std::map<std::string, std::string>& open) {
  std::string why;
  const std::vector<matrix::Param> params = SequenceParams(row, &why);
  ASSERT_TRUE(why.empty()) << why;
  std::vector<Step> steps;
  ASSERT_TRUE(ParseSteps(c.steps, params, &steps, &why)) << c.camera << ": " << why;
  const Outcome outcome = Replay(row, steps);
  ASSERT_TRUE(outcome.failure.empty()) << c.camera << ": " << outcome.failure;
  for (const Violation& v : outcome.violations) {
    const bool own = v.invariant == c.invariant && v.name == c.name;
    if (!own && open.count(OpenKey(row, v)) != 0) continue;
    const std::vector<Step> shrunk = own ? Shrink(row, steps, v.invariant, v.name) : steps;
    ADD_FAILURE() << c.camera << " " << Describe(v) << " (case: " << c.what << ")\n  case: " << c.camera << ","
                  << v.invariant << "," << v.name << "," << StepsText(shrunk);
  }
}

}  // namespace seq
