// The failure sweep through the legacy library's own calls: a kit camera of
// one legacy family and sensor variant (legacy_sweep_camera.h), opened the
// way the product opens it, takes every call that sets camera state with
// two values while the kit fails each device access of the call in turn;
// what the camera holds afterwards (the kit's device state and what every
// getter answers) is compared with what a clean run left.
//
// For every setting whose second value the camera takes in a clean run and
// whose set reaches the device:
//   P1  the first value put in force, the set of the second answers 0 (state
//       C), the way back to the first answers 0 (state R);
//   P2  from R, the k-th device access fails once: the set answers non-zero,
//       or 0 with the state C; where the device holds C or R, the getters
//       report that state too;
//   P3  the same set again without a failure answers 0 with the state C, and
//       the way back answers 0 with the state R;
//   P4  every getter that answers with a status: the k-th access of its call
//       fails once: it answers non-zero and leaves the caller's bytes as they
//       were, or answers 0 with the clean bytes;
//   P5  after the sweep the camera still delivers frames of its mode.
// After a violation the camera is opened again, so one fault hides no other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/legacy/legacy_sweep_calls.h"
#include "tests/legacy/legacy_sweep_camera.h"
#include "tests/support/failure_sweep_steps.h"

namespace legacy_sweep {

struct Options : sweep_steps::Options {
  // The regular expressions over state keys ("get:<getter>" for a getter's
  // answer) of what is not state.
  std::vector<std::string> not_state;
  // Learning the table of what is not state: two clean runs of each setting.
  bool learn = false;
};

using sweep_steps::Describe;
using sweep_steps::Violation;

struct Report {
  std::string failure;  // the sweep could not run
  std::vector<Violation> violations;
  std::vector<std::string> names_swept;
  std::vector<std::string> skipped;
  std::vector<std::string> substituted;  // swept from another value than the present one
  std::vector<std::string> unsteady;
  uint64_t accesses_failed = 0;
  uint64_t getters_swept = 0;
};

// Where the calls of a sweep come from: how the camera set up by a
// SweepCamera is opened and closed, and its settings and getters over the
// handle of that open. The legacy library's own calls (legacy_sweep_calls.h)
// are the default; the third-generation API's are another
// (legacy_sweep_kv3.h).
struct CallSource {
  // Opens the camera, closing the one open first (*handle: its handle, or
  // null): "" and the new handle in *handle, or why it did not open.
  std::function<std::string(SweepCamera&, ZTDEVICEHANDLE**)> open;
  // Closes the handle open answered; false when the close answered non-zero.
  std::function<bool(SweepCamera&, ZTDEVICEHANDLE*)> close;
  std::function<std::vector<Setting>(ZTDEVICEHANDLE*)> settings;
  std::function<std::vector<Getter>(ZTDEVICEHANDLE*)> getters;
  // P5: the frames after the sweep (through the legacy library's calls).
  bool frames = true;
};

Report SweepCameraSpec(const CameraSpec& spec, const Options& options);
Report SweepCameraSpec(const CameraSpec& spec, const Options& options, const CallSource& source);

}  // namespace legacy_sweep
