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
#include "tests/support/fake_hw/legacy_sensor_windows.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/matrix/param_sequences.h"
#include "tests/matrix/param_values.h"

namespace legacy_sequences {
namespace {

constexpr char kBandwidthMeasure[] = "auto_bandwidth_calculation";
// The pace of a streaming kit camera: a frame of the fixtures' sizes fits
// one of the host's transfers, so some 200 frames a second.
constexpr uint32_t kTransfersPerSecond = 200;

// The window decoder of the camera's sensor, for the families whose kit
// camera streams by itself when the library starts its acquisition (the zk
// line); null for the others.
fakehw::LegacyUsb3Camera::WindowDecoder WindowOf(legacy_sweep::SweepCamera& camera) {
  if (camera.spec().family != legacy_sweep::Family::kZk) return nullptr;
  switch (camera.spec().sal_type) {
    case 0:
    case 1: return fakehw::VitaSensorWindow();
    case 2:
    case 4: return fakehw::Ev76SensorWindow();
    case 5:
    case 6: return fakehw::CmvSensorWindow(camera.whole_width());
    default: return nullptr;
  }
}

}  // namespace

Presented::Presented(const legacy_sweep::CameraSpec& spec) : camera_(spec) {
  restore_ = kvGetParamInt(nullptr, kBandwidthMeasure, &measure_) == KV_OK;
}

Presented::~Presented() {
  if (restore_) kv_discard(kvSetParamInt(nullptr, kBandwidthMeasure, measure_));
}

bool Presented::StreamFrames() {
  fakehw::LegacyUsb3Camera::WindowDecoder window = WindowOf(camera_);
  fakehw::LegacyUsb3Camera* kit = camera_.harness().kit_camera();
  if (!window || kit == nullptr) return false;
  kit->StreamOnAcquisition(std::move(window), kTransfersPerSecond);
  return true;
}

std::string Presented::Open(KVHANDLE* handle) {
  *handle = nullptr;
  if (!restore_) return std::string("the API answers no ") + kBandwidthMeasure;
  const int32_t off = kvSetParamInt(nullptr, kBandwidthMeasure, 0);
  if (off != KV_OK) return std::string(kBandwidthMeasure) + " = 0 answered " + std::to_string(off);
  return legacy_sweep::Kv3Open(camera_, handle);
}

namespace {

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
  bool streams = false;
  {
    // The listing's open, on a virtual clock as the sequences' opens are.
    fakehw::VirtualClock clock(0, 50);
    Presented presented(spec);
    streams = presented.StreamFrames();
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
  // sweep's frame check does) or lets it stream by itself
  // (Presented::StreamFrames, the zk line): the zk cameras' acquisitions
  // deliver images, which are checked against the getters (I4); the other
  // families' acquisitions get no frames, and their images are not waited
  // for.
  presenter.frames = streams;
  // The bad-pixel processor's value for the correction selector in force
  // reads another value after sets that do not concern it (0 -> 1 after a
  // refused read-only set, 2 -> 0 after a refused colour-matrix element);
  // what moves it is not traced.
  presenter.moving = {"image_correction_value"};
  // The frame counters count the frames a streaming camera sends, whether
  // or not an image is taken.
  if (streams) presenter.moving.insert("counter_value");
  presenter.open = [spec](KVHANDLE* handle, std::string* failure) -> std::shared_ptr<void> {
    auto presented = std::make_shared<Presented>(spec);
    // The zk line's kit camera streams the frames its registers make from
    // the library's start of the data path; the others send none.
    (void)presented->StreamFrames();
    *failure = presented->Open(handle);
    if (!failure->empty()) return nullptr;
    return presented;
  };
  seq::Present(RowOf(spec), std::move(presenter));
  return "";
}

}  // namespace legacy_sequences
