// Random sequences of parameter sets on a camera of the matrix, opened
// through the public C interface, with the invariants every step keeps:
//   I1  every numeric name's ":min" is at most its ":max"; the sizes and
//       offsets (value and ends) lie within the sensor's size, the size and
//       offset together too; the byte counts lie in [0, 2^31);
//   I2  a value inside the name's range and on its increment is taken (0),
//       and the getter then answers it within one increment, or refused
//       with a code, and then no name's value changed;
//   I3  a value outside the range, or not a number, is refused, and no
//       name's value changed;
//   I4  while acquiring, an image has the width, height, image format and
//       byte size the getters report.
// The steps come from a seeded generator (std::mt19937_64): a name of the
// model's supported-parameter rows with a value inside its range on and
// off its increment, its ends, just and far outside, 0, negative, and NaN
// and infinities for floats; acquisitions started and stopped, images
// taken while acquiring. A sequence is text ("gain=1.5;start;image;stop")
// and runs again on the camera presented anew, so a failing one is shrunk
// to the fewest steps that still fail the same invariant on the same name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/matrix/camera_matrix.h"
#include "tests/matrix/param_values.h"

namespace seq {

enum class StepKind { kSet, kStart, kStop, kImage };

struct Step {
  StepKind kind = StepKind::kSet;
  std::string name;     // kSet
  matrix::Value value;  // kSet
};

// "name=value", "start", "stop" or "image"; floats in the shortest text
// that reads back to the same float ("nan", "inf", "-inf").
std::string StepText(const Step& step);
std::string StepsText(const std::vector<Step>& steps);  // joined by ';'
// The steps of a text; false (with the reason) on a step it cannot read or
// a name the model does not list.
bool ParseSteps(const std::string& text, const std::vector<matrix::Param>& params,
                std::vector<Step>* steps, std::string* why);

struct Violation {
  std::string invariant;  // "I1" .. "I4"
  std::string name;       // the name it concerns ("(image)" for I4)
  size_t step = 0;        // index of the step after which it showed
  std::string detail;
};

struct Outcome {
  std::string failure;  // the run could not start: what stopped it
  std::vector<Step> steps;
  std::vector<Violation> violations;
  size_t sets = 0, taken = 0, images = 0;
  // Names whose getter answers differently without a set in between
  // (counters, temperatures, time stamps): left out of "no name changed".
  std::set<std::string> unsteady;
};

// A camera another harness presents (the legacy cameras opened through the
// third-generation API, tests/legacy): its row names it in the tables
// ("<interface>:<model>"), and the sequences run on it as on a matrix
// row's camera.
struct Presenter {
  // The names the sequences set (the harness's own buffer settings and the
  // log level are left out as for a row).
  std::vector<matrix::Param> params;
  // Puts the camera on its bus and opens it, on the calling thread's virtual
  // clock: what keeps it presented (its end takes the camera away, after the
  // sequence closed the handle) and the handle in *handle; null with the
  // reason in *failure.
  std::function<std::shared_ptr<void>(KVHANDLE* handle, std::string* failure)> open;
  // The sensor's size (0: the largest size the camera answers at open).
  uint32_t sensor_width = 0, sensor_height = 0;
  // False where the kit sends no frames to the camera the sequence opens:
  // images are not waited for (no I4).
  bool frames = true;
  // Names whose getter the camera's own work moves between reads further
  // apart than the open's (left out of "no name changed", as the names that
  // move by themselves).
  std::set<std::string> moving;
};

// The row's camera comes from the presenter from here on.
void Present(const matrix::Row& row, Presenter presenter);

// The names the sequences set on the row's camera (its model's numeric
// supported-parameter rows, less the harness's own buffer settings and the
// log level).
std::vector<matrix::Param> SequenceParams(const matrix::Row& row, std::string* failure);

// A generated run: `steps` steps from the seed, every step checked; a run
// goes on after a violation (one violation per invariant and name kept).
Outcome RunGenerated(const matrix::Row& row, uint64_t seed, size_t steps);

// The given steps on the camera presented anew.
Outcome Replay(const matrix::Row& row, const std::vector<Step>& steps);

// The fewest steps (delta debugging, at most `budget` replays) of `steps`
// that still show the violation of `invariant` on `name`.
std::vector<Step> Shrink(const matrix::Row& row, std::vector<Step> steps,
                         const std::string& invariant, const std::string& name,
                         size_t budget = 80);

// The row's seed from the run's seed: the same camera gets the same steps
// whatever other cameras run.
uint64_t RowSeed(uint64_t seed, const matrix::Row& row);

// One camera kept open across sequences (the fuzz target over the steps):
// each step is checked as in a run, and the camera stays as the last
// sequence left it. A violation of an invariant on a name is answered once
// a session.
class Session {
 public:
  explicit Session(const matrix::Row& row);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Empty when the camera opened; else what stopped it.
  const std::string& failure() const;
  const std::vector<matrix::Param>& params() const;
  // The name's :min, :max and :inc as the camera answered them after the
  // last step (:inc 0 where it answers none); false where it answers no range.
  bool RangeOf(const std::string& name, double* min, double* max, double* inc) const;
  bool acquiring() const;
  // Applies the step and answers the violations it showed.
  std::vector<Violation> Apply(const Step& step);
  // Stops an acquisition and reads the camera again; false when no name
  // answers any more (the camera is to be opened anew).
  bool Rest();
  // Every step since the open.
  const std::vector<Step>& steps() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace seq
