// The failure sweep: a camera of the matrix, opened through the public C
// interface, takes every setting it lists while the kit fails each device
// access of the setting in turn; what the camera holds afterwards (the kit's
// own device state and what the getters report) is compared with what a
// clean run of the same setting left.
//
// For every name the model's supported-parameter rows list that a getter
// reads and a setter takes with a second value (another listed value, else
// an end of its range), and whose clean set reaches the device:
//   P1  the clean set of the new value answers 0 (state C), the way back to
//       the old one answers 0 (state R);
//   P2  from R, the k-th device access fails once: the set answers non-zero,
//       or 0 with the state C; the getter reports the state the camera is in
//       (C or R);
//   P3  the same set again without a failure answers 0 with the state C, and
//       the way back answers 0 with the state R;
//   P4  every readable name: the k-th access of its getter fails once: the
//       getter answers non-zero and leaves the caller's value as it was, or
//       answers 0 with the clean value;
//   P5  after the sweep the camera still streams three images of the size
//       its parameters say.
// After a violation the camera is opened again, so one fault hides no other.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/matrix/camera_matrix.h"
#include "tests/support/failure_sweep_steps.h"

namespace sweep {

using sweep_steps::Options;
inline constexpr uint64_t kEveryAccessLimit = sweep_steps::kEveryAccessLimit;

using sweep_steps::Describe;
using sweep_steps::Violation;

struct Report {
  std::string failure;  // the sweep could not run: what stopped it
  std::vector<Violation> violations;
  std::vector<std::string> names_swept;
  std::vector<std::string> skipped;  // names with the reason they were not swept
  uint64_t accesses_failed = 0;      // device accesses failed over the whole sweep
  uint64_t getters_swept = 0;
  // Pieces of state that differ between two clean runs of the same setting
  // (learning the table of what is not state): "<name>: <difference>".
  std::vector<std::string> unsteady;
};

// The pieces of device state and the getters that are not state, for a
// handler family (FamilyOf), from the reviewed table.
struct NotState {
  std::vector<std::string> key_patterns;  // regular expressions over state keys
};
NotState NotStateOf(const matrix::Row& row);

Report SweepRow(const matrix::Row& row, const Options& options);

// "P2 exposure=20000 access 3: ..." for a printout.

}  // namespace sweep
