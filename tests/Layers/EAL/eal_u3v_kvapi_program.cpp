// A camera API user linked against the shared camera library, with a fake
// USB3 Vision camera of the test kit on the library's USB seam beside three
// generic simulated cameras: lists the camera, reads its identity, opens it,
// reads and writes its parameters, refuses a second open and closes it.
// Exits 0 when every check held; otherwise prints the failed checks and
// exits 1.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "Include/kvFAPI/kvApi.h"
#include "USB30/UsbDeviceAccess.h"
#include "kvApi/kv3SupportedParams.h"
#include "legacy/ztProducts.h"
#include "tests/Layers/EAL/test_eal_u3v_rig.h"

namespace {

int failures = 0;

#define CHECK(condition)                                                       \
  do {                                                                         \
    if (!(condition)) {                                                        \
      std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #condition); \
      failures += 1;                                                           \
    }                                                                          \
  } while (0)

std::string Info(uint32_t index, const char* name) {
  char text[4096] = {};
  if (kvGetDeviceInfoString(index, name, text, sizeof(text)) != KV_OK) return "<error>";
  return text;
}

int32_t SetInt(KVHANDLE h, const char* name, int32_t value) {
  return kvSetParam(h, name, &value, sizeof(value), kvTypeInteger);
}

int32_t GetInt(KVHANDLE h, const char* name, int32_t* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeInteger;
  return kvGetParam(h, name, value, &size, &type);
}

int32_t SetFloat(KVHANDLE h, const char* name, float value) {
  return kvSetParam(h, name, &value, sizeof(value), kvTypeFloat);
}

int32_t GetFloat(KVHANDLE h, const char* name, float* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeFloat;
  return kvGetParam(h, name, value, &size, &type);
}

// Writes the camera took at the address since the mark.
int WritesTo(const fakehw::U3vDevice& regs, size_t mark, uint64_t address) {
  constexpr uint16_t kWriteMem = 0x0802;
  const auto commands = regs.commands();
  int writes = 0;
  for (size_t n = mark; n < commands.size(); ++n) {
    if (commands[n].command_id == kWriteMem && commands[n].address == address) ++writes;
  }
  return writes;
}

// The camera's index in the device list, or -1.
int32_t FindCamera(uint32_t count, const char* serial) {
  for (uint32_t i = 0; i < count; ++i) {
    if (Info(i, "device_sn") == serial) return static_cast<int32_t>(i);
  }
  return -1;
}

constexpr uint32_t kFrameWidth = 64;
constexpr uint32_t kFrameHeight = 48;

void StreamAndUnplug(fakehw::UsbBus* bus, u3venum::Camera* camera, uint32_t index) {
  KVHANDLE handle = nullptr;
  CHECK(kvOpenDevice(index, &handle) == KV_OK);
  if (handle == nullptr) return;
  CHECK(SetInt(handle, "width", kFrameWidth) == KV_OK);
  CHECK(SetInt(handle, "height", kFrameHeight) == KV_OK);
  camera->regs().WriteU32(u3venum::kPayloadSize, kFrameWidth * kFrameHeight);
  camera->usb_camera().SetRequiredPayload(kFrameWidth * kFrameHeight);
  camera->usb_camera().SetLeaderImageSize(kFrameWidth, kFrameHeight);
  // A few buffers: the frames are small.
  CHECK(SetInt(handle, "acq_buffer_size", 8 * 4096) == KV_OK);
  CHECK(kvStartAcquisition(handle) == KV_OK);
  CHECK(camera->usb_camera().streaming());
  // The start sent the camera its AcquisitionStart command.
  CHECK(camera->acquiring());
  constexpr uint32_t kFrames = 3;
  CHECK(camera->usb_camera().SendFrames(kFrames));
  for (uint32_t n = 0; n < kFrames; ++n) {
    KV_IMG image{};
    image.size = sizeof(image);
    const int32_t r = kvGetImage(handle, 3000, &image);
    CHECK(r == KV_OK);
    if (r != KV_OK) {
      std::fprintf(stderr, "frame %u: kvGetImage answered %d\n", n, r);
      break;
    }
    CHECK(image.width == kFrameWidth);
    CHECK(image.height == kFrameHeight);
    CHECK(image.image_data != nullptr);
    if (image.image_data != nullptr && image.image_data_size >= kFrameWidth * kFrameHeight) {
      // The camera's payload pattern of the frame's block id.
      const auto* data = static_cast<const uint8_t*>(image.image_data);
      uint32_t wrong = 0;
      for (uint32_t k = 0; k < kFrameWidth * kFrameHeight; ++k) {
        wrong += data[k] != fakehw::U3vUsbCamera::PatternByte(n, k);
      }
      CHECK(wrong == 0);
    }
  }
  // Unplugged: no image comes, the waits end with a time-out, stop and
  // close return and the camera is no longer listed.
  bus->Remove(camera->usb());
  KV_IMG image{};
  image.size = sizeof(image);
  const int32_t late = kvGetImage(handle, 500, &image);
  CHECK(late == KV_TIMEOUT);
  if (late != KV_TIMEOUT) std::fprintf(stderr, "after the unplug kvGetImage answered %d\n", late);
  kvStopAcquisition(handle);
  kvCloseDevice(handle);
  uint32_t count = 0;
  CHECK(kvGetNumberDevices(&count) == KV_OK);
  for (uint32_t n = 0; n < count; ++n) CHECK(Info(n, "device_type") != "U3V");
}

// Product data an installation supplies: the camera's product row (its
// legacy serial-number code gives model 3001 with sensor id 71) and the
// supported-parameter rows of that model.
constexpr uint32_t kModel = 3001;
const ZTPRODUCTINFO kProducts[] = {
    {0x10023, "", kModel, "KV-U3V-PROGRAM", 71, 0, 0, "", 0},
};
const ZtProductTables kProductTables = {kProducts, std::size(kProducts), nullptr, 0};
const Kv3SupportedParamRow kCameraRows[] = {
    {kModel, "imgdataformat", 3, 0},
    {kModel, "imgdataformat", 3, 1},
    {kModel, "imgdataformat", 3, 7},
    {kModel, "image_data_bit_depth", 3, 8},
};
const Kv3SupportedParamTable kCameraTable = {kCameraRows, std::size(kCameraRows)};

}  // namespace

int main() {
  ztSetProductTables(&kProductTables);
  kv3API_SetSupportedParamTable(&kCameraTable);
  fakehw::UsbBus bus;
  auto camera = std::make_unique<u3venum::Camera>(&bus, 2, 7);
  camera->usb_camera().SetIdentity("1A010023", "KV-U3V-PROGRAM", "bench left");
  camera->SetManifestVersion(1, 10, 3);
  // Neither another product of the vendor nor a camera whose model name
  // cannot be read is listed; the latter is not reset either.
  auto other_product = std::make_unique<u3venum::Camera>(&bus, 2, 8, 0x3003);
  other_product->usb_camera().SetIdentity("SN-OTHER", "KV-OTHER", "");
  auto unreadable = std::make_unique<u3venum::Camera>(&bus, 2, 9);
  unreadable->usb_camera().SetIdentity("SN-UNREADABLE", "KV-U3V", "");
  unreadable->usb_camera().MakeModelNameUnreadable();

  int32_t simulators = 3;
  int32_t no_measurement = 1;
  CHECK(kvSetParam(nullptr, "auto_bandwidth_calculation", &no_measurement,
                   sizeof(no_measurement), kvTypeInteger) == KV_OK);
  CHECK(kvSetParam(nullptr, "cam_simulators_count", &simulators, sizeof(simulators),
                   kvTypeInteger) == KV_OK);

  uint32_t count = 0;
  CHECK(kvGetNumberDevices(&count) == KV_OK);
  // The three simulated cameras and one USB3 Vision camera: the other
  // product and the unreadable camera are not listed as USB3 Vision ones.
  int simulated = 0;
  int u3v = 0;
  for (uint32_t n = 0; n < count; ++n) {
    if (Info(n, "device_name") == "Camera_Simulator") ++simulated;
    if (Info(n, "device_type") == "U3V") ++u3v;
  }
  CHECK(simulated == 3);
  CHECK(u3v == 1);
  const int32_t index = FindCamera(count, "1A010023");
  CHECK(index >= 0);
  CHECK(FindCamera(count, "SN-UNREADABLE") < 0);
  CHECK(unreadable->usb()->resets == 0);
  if (index < 0) {
    std::fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  const uint32_t i = static_cast<uint32_t>(index);
  CHECK(Info(i, "device_user_id") == "bench left");
  CHECK(Info(i, "device_name") == "KV-U3V-PROGRAM");
  CHECK(Info(i, "device_type") == "U3V");
  CHECK(Info(i, "device_inst_path") == "/dev/bus/usb/002/007");

  KVHANDLE handle = nullptr;
  CHECK(kvOpenDevice(i, &handle) == KV_OK);
  CHECK(handle != nullptr);
  if (handle != nullptr) {
    // A second open of the same camera is refused.
    KVHANDLE second = nullptr;
    CHECK(kvOpenDevice(i, &second) != KV_OK);
    CHECK(second == nullptr);

    // Reads come from the camera's registers.
    camera->regs().WriteU32(u3venum::kWidth, 1216);
    camera->regs().WriteU32(u3venum::kHeight, 912);
    camera->regs().WriteFloat(u3venum::kExposureTime, 4321.0f);
    int32_t value = 0;
    CHECK(GetInt(handle, "width", &value) == KV_OK);
    CHECK(value == 1216);
    CHECK(GetInt(handle, "height", &value) == KV_OK);
    CHECK(value == 912);
    float exposure = 0;
    CHECK(GetFloat(handle, "exposure", &exposure) == KV_OK);
    CHECK(exposure == 4321.0f);

    // Writes go to them.
    CHECK(SetInt(handle, "width", 640) == KV_OK);
    CHECK(camera->regs().ReadU32(u3venum::kWidth) == 640);
    CHECK(SetInt(handle, "height", 480) == KV_OK);
    CHECK(camera->regs().ReadU32(u3venum::kHeight) == 480);
    CHECK(SetFloat(handle, "exposure", 2500.0f) == KV_OK);
    CHECK(camera->regs().ReadFloat(u3venum::kExposureTime) == 2500.0f);

    // ":settable" is answered through the feature's settable register:
    // the candidate goes there and the camera's answer decides.
    const uint32_t settable_register = u3venum::kTestPattern + 0xE;
    size_t mark = camera->regs().commands().size();
    CHECK(SetInt(handle, "test_pattern:settable", 0) == KV_OK);
    CHECK(WritesTo(camera->regs(), mark, settable_register) == 1);
    fakehw::U3vDevice::AnswerPlan refuse;
    refuse.status = 0x8006;
    camera->regs().PlanNext(refuse);
    mark = camera->regs().commands().size();
    CHECK(SetInt(handle, "test_pattern:settable", 0) != KV_OK);
    CHECK(WritesTo(camera->regs(), mark, settable_register) == 1);

    CHECK(kvCloseDevice(handle) == KV_OK);
  }
  CHECK(UsbUsageCount() == 0);
  CHECK(!UsbEventThreadRunning());
  CHECK(bus.counts().live_handles == 0);

  // Frames, then the camera unplugged while it streams.
  StreamAndUnplug(&bus, camera.get(), i);
  CHECK(UsbUsageCount() == 0);
  CHECK(!UsbEventThreadRunning());

  if (failures != 0) std::fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
