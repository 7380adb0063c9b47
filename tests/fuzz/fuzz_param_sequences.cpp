// Parameter sequences as fuzz input: the bytes are read as steps (sets of a
// model's names, acquisitions started and stopped, images taken) on one of
// the sequence tests' cameras, opened through the public C interface, and
// every step is checked against the invariants of param_sequences.h. A
// violation that param_sequences_open.csv does not list aborts, with the
// camera's every step since its open as a case line of
// param_sequences_cases.csv (the camera is kept open between inputs, so an
// input alone may not show it; the case replays from the open).
//
// Input: byte 0 chooses the camera; then steps, each an operation byte
// (below), a set with a name byte (index into the model's names) and a
// value class byte, some classes with bytes of their own:
//   on / off the increment: a position byte across the range;
//   negative: a magnitude byte; literal: four bytes (the integer, or the
//   float's bits, little-endian).
// Missing bytes read as 0.
//
// The camera stays open from input to input (an open costs far more than a
// step); it is opened anew when an input chooses another camera, when no
// name answers any more after an input, and after kHistoryLimit steps.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "Include/kvFAPI/kvApi.h"
#include "tests/matrix/camera_matrix.h"
#include "tests/matrix/param_sequences.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/matrix/param_sequences_tables.h"

namespace fuzz_param_sequences {

constexpr size_t kMaxSteps = 24;
// Images wait on the simulated camera's real frame time: a few an input.
constexpr size_t kMaxImages = 2;
constexpr size_t kHistoryLimit = 4000;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t{Byte()} << (8 * i);
    return w;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

const std::vector<matrix::Row>& Cameras() {
  static const std::vector<matrix::Row> rows = seq::SequenceRows(KV_MATRIX_EXPECTED, false);
  return rows;
}

const std::map<std::string, std::string>& Open() {
  static const std::map<std::string, std::string> open = seq::ReadOpen(KV_SEQUENCES_OPEN);
  return open;
}

// A number as the name's type takes it (integers rounded and held within
// their type).
matrix::Value MakeValue(uint32_t kind, double d) {
  matrix::Value v;
  if (kind == kvTypeFloat) {
    v.is_float = true;
    v.f = static_cast<float>(d);
    return v;
  }
  const double lo = kind == kvTypeInteger64 ? -9.2e18 : static_cast<double>(INT32_MIN);
  const double hi = kind == kvTypeInteger64 ? 9.2e18 : static_cast<double>(INT32_MAX);
  v.i = static_cast<int64_t>(std::isnan(d) ? 0.0 : std::fmin(std::fmax(std::round(d), lo), hi));
  return v;
}

enum Class { kOn, kOff, kMin, kMax, kBelow, kAbove, kFarBelow, kFarAbove, kZero, kNegative, kNaN, kInf,
             kMinusInf, kLiteral, kClassCount };

matrix::Value DrawValue(const seq::Session& session, const matrix::Param& p, Reader* in) {
  const bool f = p.kind == kvTypeFloat;
  double min = 0, max = 0, inc = 0;
  const bool known = session.RangeOf(p.name, &min, &max, &inc);
  if (!(inc > 0)) inc = f ? 0 : 1;
  int cls = in->Byte() % kClassCount;
  if (!known && cls <= kFarAbove) cls = kZero;
  const double big = p.kind == kvTypeInteger64 ? 9.0e18 : (f ? 1.0e30 : 2147483647.0);
  switch (cls) {
    case kOn:
    case kOff: {
      const uint8_t position = in->Byte();
      if (p.kind == kvTypeEnum && cls == kOn && !p.listed.empty()) {
        matrix::Value v;
        v.i = p.listed[position % p.listed.size()];
        return v;
      }
      double x;
      if (inc > 0) {
        const double steps = std::fmax(0.0, std::floor((max - min) / inc));
        x = min + std::floor(steps * position / 255.0) * inc;
        if (cls == kOff) x += f ? inc / 2 : std::floor(inc / 2);
      } else {
        x = min + (max - min) * position / 255.0;
      }
      return MakeValue(p.kind, x);
    }
    case kMin: return MakeValue(p.kind, min);
    case kMax: return MakeValue(p.kind, max);
    case kBelow:
      return MakeValue(p.kind, f ? min - std::fmax(inc, std::fmax(1e-3, std::fabs(min) * 1e-3)) : min - 1);
    case kAbove:
      return MakeValue(p.kind, f ? max + std::fmax(inc, std::fmax(1e-3, std::fabs(max) * 1e-3)) : max + 1);
    case kFarBelow: return MakeValue(p.kind, -big);
    case kFarAbove: return MakeValue(p.kind, big);
    case kZero: return MakeValue(p.kind, 0);
    case kNegative: return MakeValue(p.kind, -std::floor(std::exp(in->Byte() / 20.0)));
    // Integers have no NaN or infinity: their ends and -1 instead.
    case kNaN: return f ? MakeValue(p.kind, std::numeric_limits<double>::quiet_NaN()) : MakeValue(p.kind, -big - 1);
    case kInf: return MakeValue(p.kind, f ? std::numeric_limits<double>::infinity() : big);
    case kMinusInf: return MakeValue(p.kind, f ? -std::numeric_limits<double>::infinity() : -1);
    default: {
      const uint32_t word = in->Word();
      matrix::Value v;
      if (f) {
        v.is_float = true;
        std::memcpy(&v.f, &word, sizeof(v.f));
      } else {
        v.i = static_cast<int32_t>(word);
      }
      return v;
    }
  }
}

struct Camera {
  size_t index = 0;
  std::unique_ptr<seq::Session> session;
};

Camera& Current() {
  static Camera camera;
  return camera;
}

[[noreturn]] void Report(const matrix::Row& row, const seq::Session& session, const seq::Violation& v) {
  const std::string key = matrix::RowKey(row);
  std::fprintf(stderr, "%s %s %s after step %zu: %s\n  case: %s,%s,%s,%s,\"...\"\n", key.c_str(),
               v.invariant.c_str(), v.name.c_str(), v.step + 1, v.detail.c_str(), key.c_str(),
               v.invariant.c_str(), v.name.c_str(), seq::StepsText(session.steps()).c_str());
  std::abort();
}

int Run(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const std::vector<matrix::Row>& cameras = Cameras();
  if (cameras.empty()) std::abort();
  Camera& camera = Current();
  const size_t index = in.Byte() % cameras.size();
  const matrix::Row& row = cameras[index];
  if (camera.session != nullptr && (camera.index != index || camera.session->steps().size() > kHistoryLimit)) {
    camera.session.reset();
  }
  if (camera.session == nullptr) {
    camera.index = index;
    camera.session = std::make_unique<seq::Session>(row);
    if (!camera.session->failure().empty()) {
      std::fprintf(stderr, "%s does not open: %s\n", matrix::RowKey(row).c_str(),
                   camera.session->failure().c_str());
      std::abort();
    }
  }
  seq::Session& session = *camera.session;
  const std::vector<matrix::Param>& params = session.params();
  size_t images = 0;
  for (size_t n = 0; n < kMaxSteps && !in.done(); ++n) {
    const uint8_t op = in.Byte();
    seq::Step step;
    switch (op % 32) {
      case 0: step.kind = seq::StepKind::kStart; break;
      case 1: step.kind = seq::StepKind::kStop; break;
      case 2:
        if (!session.acquiring() || images == kMaxImages) continue;
        ++images;
        step.kind = seq::StepKind::kImage;
        break;
      default: {
        const matrix::Param& p = params[in.Byte() % params.size()];
        step.name = p.name;
        step.value = DrawValue(session, p, &in);
      }
    }
    for (const seq::Violation& v : session.Apply(step)) {
      if (Open().count(seq::OpenKey(row, v)) == 0) Report(row, session, v);
    }
  }
  if (!session.Rest()) camera.session.reset();
  return 0;
}

}  // namespace fuzz_param_sequences

// libFuzzer's own (absent under the replay driver).
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) __attribute__((weak));

namespace fuzz_param_sequences {

// The kit's working files and the product's own files go to a folder of the
// process: the paths on the command line are made absolute first, and under
// libFuzzer a crashing input is still written where the run started.
void Initialize(int* argc, char*** argv) {
  static std::vector<std::string> owned;
  static std::vector<char*> args;
  bool artifact_prefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    if (arg.rfind("-artifact_prefix=", 0) == 0) artifact_prefix = true;
    if (i > 0 && !arg.empty() && arg[0] != '-') arg = std::filesystem::absolute(arg).string();
    owned.push_back(arg);
  }
  if (!artifact_prefix && LLVMFuzzerMutate != nullptr) owned.push_back("-artifact_prefix=" + std::filesystem::current_path().string() + "/");
  for (std::string& arg : owned) args.push_back(arg.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(owned.size());
  *argv = args.data();
  if (chdir(kvfuzz::ScratchFolder().c_str()) != 0) std::abort();
}

}  // namespace fuzz_param_sequences

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_param_sequences::Initialize(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_param_sequences::Run(data, size);
}
