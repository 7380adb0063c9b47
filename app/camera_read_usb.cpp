// The controller's direct work on legacy USB 3.0 cameras through the USB 3.0
// firmware updater: the supply-path measurement of ZE-family cameras and the
// camera reset of the update driver.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "Include/kvFAPI/kvApi.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "Libs/firmware/update/fw_updater_usb30.h"
#include "app/camera_api.h"
#include "app/controller.h"
#include "app/firmware_updater_factory.h"
#include "platform/os_layer.h"

namespace {

// The maker's USB driver, the only driver kind the USB 3.0 updater serves.
constexpr int32_t kMakersUsbDriver = 1;
// Acquisition runs this long before the readings under load are taken.
constexpr DWORD kLoadSettleMs = 100;
// The camera is given this long to come back after its reset.
constexpr DWORD kResetWaitMs = 1000;
constexpr size_t kSerialNumberCharacters = 19;

// The USB 3.0 updater's camera type by camera family; other families 0.
struct FamilyCameraType {
  const char* family;
  int32_t camera_type;
};
constexpr FamilyCameraType kResetCameraTypes[] = {{"ZA", 2}, {"ZN", 1}};

[[nodiscard]] int32_t ResetCameraType(const std::string& family) {
  for (const FamilyCameraType& row : kResetCameraTypes) {
    if (family == row.family) return row.camera_type;
  }
  return 0;
}

struct Usb30Updater {
  std::unique_ptr<FW_Updater> owner;
  FW_Updater_USB30* updater = nullptr;
};

// A USB 3.0 updater from the program's factory; throws when it makes none.
Usb30Updater MakeUsb30Updater() {
  Usb30Updater made;
  made.owner = CreateFirmwareUpdater("usb3");
  made.updater = AsUsb30Updater(made.owner.get());
  if (made.updater == nullptr) throw std::runtime_error("Failed to initialize updater object.");
  return made;
}

// The camera opened for the measurement: acquisition stopped (when it was
// started) and the camera closed however the measurement ends.
class MeasuredCamera {
 public:
  // Clean-up of a measurement whose readings are already taken (or lost):
  // a camera the API cannot stop or close is left to the camera API.
  ~MeasuredCamera() {
    if (acquiring_) (void)CamApi().StopAcquisition(handle_);
    if (open_) (void)CamApi().CloseDevice(handle_);
  }
  KVHANDLE* handle() { return &handle_; }
  void Opened() { open_ = true; }
  [[nodiscard]] bool StartAcquisition() {
    acquiring_ = CamApi().StartAcquisition(handle_) == KV_OK;
    return acquiring_;
  }
  void StopAcquisition() {
    acquiring_ = false;
    // The readings under load are taken; closing the camera ends its
    // acquisition in any case.
    (void)CamApi().StopAcquisition(handle_);
  }

 private:
  KVHANDLE handle_ = nullptr;
  bool open_ = false;
  bool acquiring_ = false;
};

}  // namespace

void kvCam_Controller::MeasureUsbPath(kvCam* item) {
  if (item == nullptr || item->GetParamText("camera family") != "ZE") return;
  try {
    Usb30Updater usb = MakeUsb30Updater();
    usb.updater->SetDriver(kMakersUsbDriver);
    usb.updater->SelectCameraByPath(item->GetParamText("devicePath").c_str());
    float idle_volts = 0;
    float idle_amps = 0;
    float load_volts = 0;
    float load_amps = 0;
    usb.updater->GetMcuMeasurements(&idle_volts, &idle_amps);
    {
      MeasuredCamera camera;
      if (OpenCamera(item, camera.handle()) == KV_OK) {
        camera.Opened();
        if (camera.StartAcquisition()) {
          Sleep(kLoadSettleMs);
          usb.updater->GetMcuMeasurements(&load_volts, &load_amps);
          camera.StopAcquisition();
        }
      }
    }
    item->SetUsbPathMeasurements(idle_volts, idle_amps, load_volts, load_amps);
  } catch (const std::exception& error) {
    std::printf("kvCam_Controller Error while measurement %s\n", error.what());
    // A short literal name and value always fit.
    (void)item->SetParamValue("R(usb) path", "(not_measured)");
  }
}

bool kvCam_Controller::ResetCamera(kvCam* item) {
  if (item == nullptr) return false;
  try {
    Usb30Updater usb = MakeUsb30Updater();
    usb.updater->SetFirmwareRunning(true);
    usb.updater->SetCameraType(ResetCameraType(item->GetParamText("camera family")));
    usb.updater->SelectCameraBySN(
        item->GetParamText("serial number", kSerialNumberCharacters).c_str());
    usb.updater->ResetCamera();
    Sleep(kResetWaitMs);
    return true;
  } catch (const std::exception& error) {
    std::printf("Error during camera reset: %s\n", error.what());
    return false;
  }
}
