// The legacy failure sweep's cameras (legacy_sweep_camera.h).
#include "tests/legacy/legacy_sweep_camera.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStatusThread.h"
#include "legacy/zfFamily.h"
#include "legacy/zlFamily.h"
#include "legacy/ztHardwareInit.h"
#include "tests/support/fake_hw/legacy_cmv_chip.h"
#include "tests/support/fake_hw/legacy_ev76_chip.h"
#include "tests/support/fake_hw/legacy_vita_chip.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/legacy_ze_profile.h"
#include "tests/support/legacy_zf_profile.h"
#include "tests/support/legacy_zt_profile.h"

namespace legacy_sweep {
namespace {

// The frame time of the zf and zl kit cameras' sequence player.
constexpr uint32_t kZfSequencePeriodMs = 2;
// Looks for the end of a zf or zl camera's mode load.
constexpr int kSettleLooks = 50;
// The longest real wait for a poll of the camera's status thread.
constexpr auto kPollWait = std::chrono::seconds(2);

// The polls of the camera status threads, as the thread's test seam tells
// them.
std::atomic<uint64_t> g_polls{0};
void CountPoll(_CAMERA* /*camera*/) { g_polls.fetch_add(1); }
const ComStatusThreadTestSeam kPollSeam = [] {
  ComStatusThreadTestSeam seam{};
  seam.after_poll = CountPoll;
  return seam;
}();
// The exposure of the zf and zl cameras' first mode set.
constexpr uint32_t kZfFirstExposureUs = 1000;

constexpr uint32_t Code(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

// The sensor types of the zk family's variants, the chip the kit puts
// behind its sensor bank for each and the bank's serial format.
struct ZkVariant {
  const char* name;
  uint32_t sal_type;
};
constexpr ZkVariant kZkVariants[] = {
    {"vita1300", 0}, {"python1300", 1}, {"ev76c560", 2},
    {"ev76c570", 4}, {"cmv4000", 5},    {"cmv300", 6},
};

std::unique_ptr<fakehw::LegacySensorChip> ChipOf(uint32_t sal_type, uint32_t* format) {
  switch (sal_type) {
    case 0:
    case 1:
      *format = 2;
      return std::make_unique<fakehw::LegacyVitaChip>();
    case 2:
    case 4:
      *format = fakehw::LegacyEv76Chip::kFormat;
      return std::make_unique<fakehw::LegacyEv76Chip>();
    case 5:
      *format = 1;
      return std::make_unique<fakehw::LegacyCmvChip>();
    case 6:
      *format = 3;
      return std::make_unique<fakehw::LegacyCmvChip>();
    default:
      return nullptr;
  }
}

}  // namespace

const char* FamilyName(Family family) {
  switch (family) {
    case Family::kZk: return "zk";
    case Family::kZe: return "ze";
    case Family::kZt: return "zt";
    case Family::kZf: return "zf";
    case Family::kZl: return "zl";
    case Family::kZa: return "za";
    case Family::kZy: return "zy";
  }
  return "?";
}

const std::vector<CameraSpec>& Cameras() {
  static const std::vector<CameraSpec> cameras = [] {
    std::vector<CameraSpec> list;
    for (const ZkVariant& v : kZkVariants) {
      list.push_back(CameraSpec{std::string("zk_") + v.name, Family::kZk, v.sal_type});
    }
    list.push_back(CameraSpec{"ze_icx", Family::kZe, 7});
    list.push_back(CameraSpec{"zt", Family::kZt, 0});
    list.push_back(CameraSpec{"zf", Family::kZf, 0});
    list.push_back(CameraSpec{"zl", Family::kZl, 0});
    list.push_back(CameraSpec{"za", Family::kZa, 0});
    list.push_back(CameraSpec{"zy", Family::kZy, 0});
    return list;
  }();
  return cameras;
}

SweepCamera::SweepCamera(const CameraSpec& spec) : spec_(spec) {
  using kvtest::LegacyCameraHarness;
  using kvtest::LegacyHarnessCamera;
  switch (spec.family) {
    case Family::kZk: {
      const uint32_t code = Code('Z', 'K', '0', '1');
      harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3, code);
      type_row_ = ZtModelCodeRow{code, spec.sal_type};
      types_ = ZtModelCodeTable{&type_row_, 1};
      previous_types_ = ztSetSalSensorTypes(&types_);
      types_set_ = true;
      chip_ = ChipOf(spec.sal_type, &chip_format_);
      if (chip_) harness_->kit_camera()->AttachSensorChip(chip_.get(), chip_format_);
      kvtest::ZaTestMode mode;
      mode.width = 64;
      mode.height = 32;
      // A CMV camera's first mode is the sensor's whole width (its column
      // handler takes no other width without the windowing capability).
      if (spec.sal_type == 5 || spec.sal_type == 6) mode.first_column = 0;
      harness_->UseZkFamily(kvtest::ZaProfile({mode}, "-Sensor = CMV\n"));
      Whole(mode.width, mode.height);
      break;
    }
    case Family::kZe:
      harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3,
                                                       Code('Z', 'E', '0', '1'), true, 0, 0);
    {
      // Two modes, and the reference clock the timing blocks' pixel clocks
      // follow from.
      const kvtest::ZeTestMode first;
      kvtest::ZeTestMode second;
      second.cx = 32;
      second.cy = 8;
      harness_->UseZeFamily(kvtest::ZeProfile({first, second}) + "-RefFrequency = 40000000\n");
      Whole(first.cx, first.cy);
    }
      break;
    case Family::kZt:
      harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3,
                                                       Code('Z', 'T', '0', '3'));
      port_ = &harness_->UseZtFamily(kvtest::ZtProfileText(kvtest::ZtTestGeometry{}));
      break;
    case Family::kZf:
    case Family::kZl: {
      const bool zl = spec.family == Family::kZl;
      const uint32_t code = zl ? Code('Z', 'L', '0', '1') : Code('Z', 'F', '0', '1');
      const char* profile = zl ? "ZL01.TM" : "ZF01.TM";
      harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3, code,
                                                       true, 0, 1);
      harness_->UseRealFamily(zl ? ZtModelRow{{code, 0, 0}, profile, 0, zl_InitFtbl, 3,
                                              kZtModelChoiceNone}
                                 : ZtModelRow{{code, 0, 0}, profile, 0, zf_InitFtbl, 1,
                                              kZtModelChoiceNone});
      // Two modes, so that a mode set has another mode to go to.
      kvtest::ZfTestMode second;
      second.cx = 320;
      second.cy = 64;
      harness_->AddFile(profile, kvtest::ZfProfile({kvtest::ZfTestMode{}, second}));
      port_ = &harness_->UseDirectPort();
      // The camera plays the sequences its status thread loads, one a frame
      // time, and takes each off its queue (a player that plays nothing
      // fills the queue after a few sets, and every set after them waits
      // for a load that never comes). The player runs on the real clock:
      // the status thread that reads the queue runs on it, whatever clock
      // the sweep's thread has.
      harness_->tg_model()->SetClock([] {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
      });
      harness_->tg_model()->SetSequencePeriod(kZfSequencePeriodMs);
      break;
    }
    case Family::kZa:
      harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb2,
                                                       LegacyCameraHarness::kKitUsb2ModelCode);
    {
      const kvtest::ZaTestMode mode;
      harness_->UseZaFamily(kvtest::ZaProfile({mode}));
      Whole(mode.width, mode.height);
    }
      break;
    case Family::kZy:
      harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb2,
                                                       LegacyCameraHarness::kKitUsb2ModelCode);
    {
      const kvtest::ZaTestMode mode;
      harness_->UseZyFamily(kvtest::ZaOneModeProfile(mode));
      Whole(mode.width, mode.height);
    }
      break;
  }
  // The zf line's status thread loads the modes the calls queue and applies
  // the cooling settings; the zt line's sends the sequence a mode set built
  // to the TG (the camera answers its TG on the thread's own handle).
  if (spec.family == Family::kZt || spec.family == Family::kZf || spec.family == Family::kZl) {
    point_.CountEveryThread(true);
    previous_seam_ = com_SetStatusThreadTestSeam(&kPollSeam);
    seam_set_ = true;
  }
  if (harness_->kit_camera() != nullptr) harness_->kit_camera()->SetFailurePoint(&point_);
  if (harness_->fx2_camera() != nullptr) harness_->fx2_camera()->SetFailurePoint(&point_);
  if (port_ != nullptr) port_->SetFailurePoint(&point_);
}

SweepCamera::~SweepCamera() {
  Close();
  if (harness_->kit_camera() != nullptr) {
    harness_->kit_camera()->SetFailurePoint(nullptr);
    if (chip_) harness_->kit_camera()->AttachSensorChip(nullptr, chip_format_);
  }
  if (harness_->fx2_camera() != nullptr) harness_->fx2_camera()->SetFailurePoint(nullptr);
  if (port_ != nullptr) port_->SetFailurePoint(nullptr);
  if (types_set_) ztSetSalSensorTypes(previous_types_);
  if (seam_set_) com_SetStatusThreadTestSeam(previous_seam_);
  harness_.reset();
}

std::string SweepCamera::Open() {
  Close();
  point_.Disarm();
  clock_.reset();
  handle_ = harness_->Open();
  if (handle_ == nullptr) return "the open failed";
  const int32_t init = ztInitializeHardware(handle_);
  if (init != KV_OK) return "ztInitializeHardware answered " + std::to_string(init);
  // The zt and zf lines leave the USB 3.0 transfer ring to the camera's
  // driver: the ring the kit camera's driver sets.
  if (spec_.family == Family::kZt || spec_.family == Family::kZf || spec_.family == Family::kZl) {
    handle_->camera->stream_buffer_count = kvtest::LegacyCameraHarness::kKitRingBuffers;
    handle_->camera->stream_in_flight_count = kvtest::LegacyCameraHarness::kKitInFlight;
  }
  if (spec_.family == Family::kZf || spec_.family == Family::kZl) {
    // The zf line holds the window of the last mode set, none after the
    // open: the first mode, whole, as a window, so that the window's sides
    // have other values to take.
    ZtModeDescriptor mode{};
    if (ztGetModeDescriptor(handle_, 0, &mode) != KV_OK) return "ztGetModeDescriptor of mode 0 failed";
    const int32_t set = ztSetMode(handle_, kZfFirstExposureUs, 0, 0, 0, mode.width, mode.height);
    if (set != KV_OK) return "ztSetMode of mode 0 answered " + std::to_string(set);
    Settle();
  }
  clock_ = std::make_unique<fakehw::VirtualClock>(0, 50);
  return "";
}

bool SweepCamera::Close() {
  point_.Disarm();
  clock_.reset();
  if (handle_ == nullptr) return true;
  const int32_t r = ztUninitialize(handle_);
  handle_ = nullptr;
  return r == KV_OK;
}

void SweepCamera::Settle() {
  if (handle_ == nullptr || (spec_.family != Family::kZf && spec_.family != Family::kZl)) return;
  // Each look waits up to 100 ms for the load's signal.
  for (int look = 0; look < kSettleLooks; ++look) {
    if (ztIsSetModeComplete(handle_) == 1) return;
  }
}

void SweepCamera::AwaitPoll() const {
  ZTDEVICEHANDLE* handle = handle_ != nullptr ? handle_ : poll_handle_;
  if (handle == nullptr || !seam_set_) return;
  // Two polls, each brought at once by a wake: a poll under way at the first
  // wake may have begun before the last call, the second has not.
  const auto start = std::chrono::steady_clock::now();
  for (int poll = 0; poll < 2; ++poll) {
    const uint64_t seen = g_polls.load();
    com_WakeStatusThread(handle->camera);
    while (g_polls.load() == seen && std::chrono::steady_clock::now() - start < kPollWait) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

fakehw::DeviceState SweepCamera::State() const {
  AwaitPoll();
  fakehw::DeviceState state;
  if (harness_->kit_camera() != nullptr) harness_->kit_camera()->AddState(&state);
  if (harness_->fx2_camera() != nullptr) harness_->fx2_camera()->AddState(&state);
  if (port_ != nullptr) port_->AddState(&state);
  return state;
}

}  // namespace legacy_sweep
