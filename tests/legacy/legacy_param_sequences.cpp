// The legacy kit cameras in the parameter sequences
// (legacy_param_sequences.h).
#include "tests/legacy/legacy_param_sequences.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "platform/discard.h"
#include "tests/matrix/param_sequences.h"
#include "tests/matrix/param_values.h"

namespace legacy_sequences {
namespace {

constexpr char kBandwidthMeasure[] = "auto_bandwidth_calculation";

// A sweep camera presented for one sequence: the kit camera behind the
// legacy harness and, while it is there, the open's bandwidth measurement
// off (as a user switches it off: the kit camera's transfers are not timed,
// so the measurement finds nothing).
class Presented {
 public:
  explicit Presented(const legacy_sweep::CameraSpec& spec) : camera_(spec) {
    restore_ = kvGetParamInt(nullptr, kBandwidthMeasure, &measure_) == KV_OK;
  }
  ~Presented() {
    if (restore_) kv_discard(kvSetParamInt(nullptr, kBandwidthMeasure, measure_));
  }
  Presented(const Presented&) = delete;
  Presented& operator=(const Presented&) = delete;

  // Opens the camera through the API; "" or why not.
  std::string Open(KVHANDLE* handle) {
    *handle = nullptr;
    if (!restore_) return std::string("the API answers no ") + kBandwidthMeasure;
    const int32_t off = kvSetParamInt(nullptr, kBandwidthMeasure, 0);
    if (off != KV_OK) return std::string(kBandwidthMeasure) + " = 0 answered " + std::to_string(off);
    return legacy_sweep::Kv3Open(camera_, handle);
  }

  legacy_sweep::SweepCamera& camera() { return camera_; }

 private:
  legacy_sweep::SweepCamera camera_;
  int32_t measure_ = 0;
  bool restore_ = false;
};

// The names the sequences set of those the API lists for the open camera.
std::vector<matrix::Param> SequenceNames(KVHANDLE handle, const std::vector<legacy_sweep::Kv3Name>& names) {
  const legacy_sweep::Kv3Listing listing = legacy_sweep::Kv3List(handle, names);
  const std::vector<std::string>& measuring = legacy_sweep::Kv3MeasuringNames();
  std::vector<matrix::Param> params;
  for (const legacy_sweep::Kv3Name& n : names) {
    if (!matrix::IsNumeric(n.kind) || legacy_sweep::Kv3Global(n.name)) continue;
    if (std::find(measuring.begin(), measuring.end(), n.name) != measuring.end()) continue;
    if (std::find(listing.listed.begin(), listing.listed.end(), n.name) == listing.listed.end()) continue;
    params.push_back(matrix::Param{n.name, n.kind, {}});
  }
  return params;
}

}  // namespace

matrix::Row RowOf(const legacy_sweep::CameraSpec& spec) {
  return matrix::Row{spec.key, "kv3", std::string("legacy ") + legacy_sweep::FamilyName(spec.family)};
}

std::vector<legacy_sweep::CameraSpec> Cameras(const std::map<std::string, std::string>& sweep_open) {
  std::vector<legacy_sweep::CameraSpec> cameras;
  for (const legacy_sweep::CameraSpec& spec : legacy_sweep::Cameras()) {
    if (spec.family == legacy_sweep::Family::kZf || spec.family == legacy_sweep::Family::kZl) continue;
    if (sweep_open.count("kv3:" + spec.key + "|open|kvOpenDevice") != 0) continue;
    cameras.push_back(spec);
  }
  return cameras;
}

std::string PresentToSequences(const legacy_sweep::CameraSpec& spec,
                               const std::vector<legacy_sweep::Kv3Name>& names) {
  seq::Presenter presenter;
  {
    // The listing's open, on a virtual clock as the sequences' opens are.
    fakehw::VirtualClock clock(0, 50);
    Presented presented(spec);
    KVHANDLE handle = nullptr;
    const std::string failure = presented.Open(&handle);
    if (!failure.empty()) return failure;
    presenter.params = SequenceNames(handle, names);
    const int32_t closed = kvCloseDevice(handle);
    if (closed != KV_OK) return "kvCloseDevice answered " + std::to_string(closed);
    presenter.sensor_width = presented.camera().whole_width();
    presenter.sensor_height = presented.camera().whole_height();
  }
  // The kit streams a legacy camera's frames only when a test starts its
  // frame source with the family's stream shape for the mode in force (the
  // sweep's frame check does): a sequence's acquisitions get no frames, and
  // its images are not waited for.
  presenter.frames = false;
  // The bad-pixel processor's value for the correction selector in force
  // reads another value after sets that do not concern it (0 -> 1 after a
  // refused read-only set, 2 -> 0 after a refused colour-matrix element);
  // what moves it is not traced.
  presenter.moving = {"image_correction_value"};
  presenter.open = [spec](KVHANDLE* handle, std::string* failure) -> std::shared_ptr<void> {
    auto presented = std::make_shared<Presented>(spec);
    *failure = presented->Open(handle);
    if (!failure->empty()) return nullptr;
    return presented;
  };
  seq::Present(RowOf(spec), std::move(presenter));
  return "";
}

}  // namespace legacy_sequences
