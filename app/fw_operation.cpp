// The update driver's firmware operations: one queued operation run on the
// selected camera through the updater its programming way names ("usb3":
// the USB 3.0 updater, "fapi": the GenTL-style updater), and the event
// report of a firmware run to the update server.
//
// Every operation builds its updater on entry and destroys it on every way
// out, so that no camera stays open between operations.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "Libs/firmware/update/fw_updater_usb30.h"
#include "Libs/firmware/update/fw_usb3/usb3_device_selection.h"
#include "app/app_dialog.h"
#include "app/app_settings.h"
#include "app/command_line.h"
#include "app/fw_update_texts.h"
#include "app/universal_file_access.h"

namespace {

// Reads pass one less than these sizes, so kShortText asks GetParamText for 19 characters.
constexpr size_t kShortText = 20;
constexpr size_t kSelectionText = 512;
constexpr size_t kLongText = 4096;

// Progress of the updaters is not shown on the console.
[[nodiscard]] int IgnoreProgress(unsigned int, void*) { return 0; }

// "Updating", "Restoring" or "Downgrading" for operation 0, 1 or 2; null for
// any other operation.
const char* ActionWord(int32_t operation) {
  switch (operation) {
    case kFwOperationUpdate: return "Updating";
    case kFwOperationRestore: return "Restoring";
    case kFwOperationDowngrade: return "Downgrading";
    default: return nullptr;
  }
}

// A null camera gives empty text, which lets the USB 3.0 operation and the server report run
// without a selected camera.
std::string ParamText(kvCam* camera, const char* name, size_t characters) {
  return camera == nullptr ? std::string() : camera->GetParamText(name, characters);
}

// Picks the camera of a "usb3" operation. An item that knows its device
// takes the device with exactly that instance path; a placeholder (a boot
// loader or a camera seen only on the bus) takes the only supported device
// on the bus, and is refused when there are several or none.
void SelectUsb3Camera(FW_Updater_USB30& updater, kvCam* camera) {
  // The null test comes first because the other two read the camera's state. With no camera at
  // all, the choice is left to the bus, as for a placeholder.
  const bool placeholder = camera == nullptr || camera->GetState() == kvCam::kStateBootLoader ||
                           camera->GetState() == kvCam::kStateFlashRepair;
  const std::string path = ParamText(camera, "devicePath", kLongText - 1);
  // A normal camera whose path is empty also falls through to the bus count below, so it is
  // accepted only when it is the single device there.
  if (!placeholder && !path.empty()) {
    updater.SelectCameraByPath(path.c_str());
    return;
  }
  uint16_t devices[FW_Updater_USB30::kMaxDevices];
  const int count = ListUsb3Devices(devices, FW_Updater_USB30::kMaxDevices);
  // With exactly one device, index 0 is the only candidate. A count of 3 throws the text that
  // carries the 3, and zero or a negative count throws the "no device" text.
  if (count == 1) {
    updater.SelectCameraOnBus(0);
    return;
  }
  if (count <= 0) throw FW_Exception(kFwTextNoUsb3Device);
  throw FW_Exception::Formatted(kFwTextSeveralUsb3Devices, count);
}

}  // namespace

// Dispatches on op.way alone. The camera argument is not used, because both operations ask
// GetSelectedCamera themselves. Failure comes back as an exception, never as false, so callers may
// ignore the result.
bool CkvADMDlg::FW_Operation(kvCam*, const FirmwareOperation& op, int32_t operation) {
  if (op.way == kFwWayUsb3) return ZK_FW_Operation(op, operation);
  if (op.way == kFwWayFapi) return Fapi_FW_Operation(op, operation);
  throw FW_Exception(
      "FW_Operation is not supported for this device because ProgrammingWay is not supported");
}

// Configures a fresh USB 3.0 updater, checks the image, then runs one step chosen by the camera's
// state and op.kind. The settings must be complete before CheckFirmwareFile, as nothing is set
// after it. Every failure inside the try leaves as an FW_Exception that carries the firmware name.
bool CkvADMDlg::ZK_FW_Operation(const FirmwareOperation& op, int32_t operation) {
  const char* name = op.name.c_str();
  try {
    kvCam* camera = GetSelectedCamera();
    const std::string family = ParamText(camera, "camera family", kShortText - 1);
    // Without a camera the state counts as kStateFree, so the run takes the normal branches and
    // not the boot loader one.
    const uint32_t state = camera != nullptr ? camera->GetState() : kvCam::kStateFree;

    auto updater = std::make_unique<FW_Updater_USB30>();
    // Family "ZN" forces camera type 1, whatever the queued step says. Other families keep the
    // step's own type.
    updater->SetCameraType(family == "ZN" ? 1 : op.camera_type);
    if (command_line_ != nullptr && command_line_->IsFwCpuNoSign()) updater->SetNoSignature(true);
    // The flags, not the values, tell whether a start or an end was given, so an unset bound
    // leaves the updater's own setting alone.
    if (op.start_set) updater->SetFirmwareStart(op.start);
    if (op.end_set) updater->SetFirmwareEnd(op.end);

    const char* action = ActionWord(operation);
    // An unknown operation is refused here, before a camera is selected or the image is checked.
    if (action == nullptr) throw FW_Exception("ZK_FW_Operation ERROR: Unknown firmware operation.");
    if (op.kind == FirmwareOperation::kVerify) action = "Verifying";
    std::printf("%s firmware %s\n", action, name);

    updater->SetFileName(op.file.c_str());
    // Tells the updater whether the camera runs its firmware or sits in the boot loader. A missing
    // camera counts as running, through the default state above.
    updater->SetFirmwareRunning(state != kvCam::kStateBootLoader);
    SelectUsb3Camera(*updater, camera);
    if (op.ccd) updater->SetCcdMode();
    updater->SetProgressCallback(IgnoreProgress, this);
    updater->SetFirmwareType(op.type);

    if (!updater->CheckFirmwareFile()) throw FW_Exception("Checksum is not valid");

    // The boot loader state outranks op.kind: such a camera gets EmergencyBoot even if the
    // operation asks for a verification or an upgrade.
    if (state == kvCam::kStateBootLoader) {
      if (!updater->EmergencyBoot()) {
        throw FW_Exception::Formatted("%s - %s", "Error emergency update firmware", name);
      }
    } else if (op.kind == FirmwareOperation::kVerify) {
      if (!updater->VerifyFirmware()) {
        throw FW_Exception::Formatted("%s - %s", "Error verifying firmware", name);
      }
    } else if (op.kind == FirmwareOperation::kUpdate) {
      if (!updater->UpdateFirmware()) {
        throw FW_Exception::Formatted("%s - %s", "Error updating firmware", name);
      }
    } else if (op.kind == FirmwareOperation::kUpgrade) {
      // The USB 3.0 updater refuses the upgrade with its own text; an
      // upgrade never reports success over a step that was not run.
      if (!updater->UpgradeFirmware()) {
        throw FW_Exception::Formatted("%s - %s", "Error upgrading firmware", name);
      }
    } else {
      throw FW_Exception("ZK_FW_Operation ERROR: Unknown operation selected");
    }
    return true;
  } catch (const std::exception& error) {
    // Puts the firmware name around the inner message. A bad checksum for "CPU1" becomes "Error on
    // updating firmware CPU1 : Checksum is not valid" with a line end. The updater is already
    // destroyed here, because leaving the try block ended its scope.
    const FW_Exception wrapped =
        FW_Exception::Formatted("Error on updating firmware %s : %s\n", name, error.what());
    std::fputs(wrapped.what(), stdout);
    throw wrapped;
  }
}

// The counterpart of ZK_FW_Operation for the GenTL-style updater. It finds the camera by serial
// number, so it cannot run without a selected camera, and it has no separate path for a camera in
// its boot loader.
bool CkvADMDlg::Fapi_FW_Operation(const FirmwareOperation& op, int32_t operation) {
  const char* name = op.name.c_str();
  // Chosen before the try block because the handler needs it. An unknown operation also gets the
  // "updating" text around its error.
  const char* wrap_format = operation == kFwOperationRestore     ? "Error on restoring firmware %s : %s\n"
                            : operation == kFwOperationDowngrade ? "Error on downgrading firmware %s : %s\n"
                                                                 : "Error on updating firmware %s : %s\n";
  try {
    const char* action = ActionWord(operation);
    if (action == nullptr) {
      throw FW_Exception("Fapi_FW_Operation ERROR: Unknown firmware operation.");
    }
    kvCam* camera = GetSelectedCamera();
    if (camera == nullptr) throw FW_Exception::Formatted("%s - %s", "No camera selected", name);
    const std::string serial = camera->GetParamText("serial number", kSelectionText - 1);
    const std::string family = camera->GetParamText("camera family", kSelectionText - 1);
    if (op.kind == FirmwareOperation::kVerify) action = "Verifying";
    std::printf("%s firmware %s\n", action, name);

    auto updater = std::make_unique<FW_Updater_FAPI>();
    updater->SetFileName(op.file.c_str());
    // The key the cameras accept for flash-file writes, from the update
    // library's settings; never printed.
    updater->SetAccessKey(FwSettings().flash_keys.write_key);
    // Only a restore asks the updater to skip the data update; updates and downgrades leave that
    // setting as it is.
    if (operation == kFwOperationRestore) updater->SetSkipDataUpdate(true);
    updater->SelectCameraBySN(serial.c_str());

    std::string new_version;
    // Two firmware types also need the target version, read from the camera's "_avail" parameters.
    // For EEPROM1 the name is built from the associated type: "abc" reads "abc_avail". new_version
    // is declared outside the branches so that its text stays alive through the update calls
    // below.
    if (op.type == kFwTypeCpu2) {
      new_version = camera->GetParamText("firmware CPU2_avail", kLongText - 1);
      updater->SetNewFirmwareVersion(new_version.c_str());
    } else if (op.type == kFwTypeEeprom1) {
      new_version = camera->GetParamText((op.assoc_fw_type + "_avail").c_str(), kLongText - 1);
      updater->SetNewFirmwareVersion(new_version.c_str());
    }
    updater->SetProgressCallback(IgnoreProgress, this);
    if (op.start_set) updater->SetFirmwareStart(op.start);
    if (op.end_set) updater->SetFirmwareEnd(op.end);
    updater->SetFirmwareType(op.type);

    if (op.kind == FirmwareOperation::kUpdate) {
      // An operation that carries its own bytes is programmed from a file holding them as they
      // are, so the updater is told that the file is not scrambled and the checksum test is left
      // out. Any other update must pass that test first.
      if (!op.data.empty()) {
        updater->SetFileNotScrambled();
      } else if (!updater->CheckFirmwareFile()) {
        throw FW_Exception("Checksum is not valid");
      }
      std::printf("%s %s\n", action, name);
      if (!updater->UpdateFirmware()) {
        const char* what = operation == kFwOperationRestore     ? "Error restoring firmware"
                           : operation == kFwOperationDowngrade ? "Error downgrading firmware"
                                                                : "Error updating firmware";
        throw FW_Exception::Formatted("%s - %s", what, name);
      }
    } else if (op.kind == FirmwareOperation::kUpgrade) {
      std::printf("Upgrading %s firmware\n", family.c_str());
      if (!updater->UpgradeFirmware()) {
        throw FW_Exception::Formatted("%s - %s", "Error upgrading firmware", name);
      }
    } else if (op.kind == FirmwareOperation::kVerify) {
      std::printf("Verifying %s\n", name);
      if (!updater->VerifyFirmware()) {
        throw FW_Exception::Formatted("%s - %s", "Error verifying firmware", name);
      }
    } else {
      throw FW_Exception("CkvADMDlg::Fapi_FW_Operation ERROR: Unknown operation selected");
    }
    return true;
  } catch (const std::exception& error) {
    const FW_Exception wrapped = FW_Exception::Formatted(wrap_format, name, error.what());
    std::fputs(wrapped.what(), stdout);
    throw wrapped;
  }
}

namespace {

// Describes an operation that never enters the queue. Fields not assigned here, such as the
// address range and the ccd flag, keep the defaults of FirmwareOperation.
FirmwareOperation TemporaryOperation(int32_t kind, int32_t type, const std::string& file,
                                     const std::string& name, const char* way) {
  FirmwareOperation op;
  op.kind = kind;
  op.type = type;
  op.file = file;
  op.name = name;
  op.way = way;
  op.source = FirmwareOperation::kSourceServer;
  return op;
}

}  // namespace

// The file argument is not necessarily a path: for the U3V flag the driver passes the value "1" or
// "0" in it, and for the device information it passes empty text.
bool CkvADMDlg::RunUsb30Operation(int32_t kind, int32_t type, const std::string& file,
                                  const std::string& name, int32_t operation) {
  return ZK_FW_Operation(TemporaryOperation(kind, type, file, name, kFwWayUsb3), operation);
}

bool CkvADMDlg::RunFapiOperation(int32_t kind, int32_t type, const std::string& file,
                                 const std::string& name, int32_t operation) {
  return Fapi_FW_Operation(TemporaryOperation(kind, type, file, name, kFwWayFapi), operation);
}

// Reports one event to the update server. A failed request is printed and not thrown, so an
// unreachable server cannot fail a firmware run.
void CkvADMDlg::LogToServer(kvCam* camera, const std::string& text) {
  const std::string serial = ParamText(camera, "serial number", kLongText - 1);
  const std::string model = ParamText(camera, "model name", kLongText - 1);

  // The server's answer is not read: it goes to a private file of the
  // working folder that is removed on every way out.
  std::string answer = Settings().WorkingFile(kFwEventAnswerTemplate);
  // mkstemp replaces the X characters at the end of the template in place and creates the file, so
  // from here on answer holds the real name. That is why it needs a writable string.
  const int fd = mkstemp(answer.data());
  if (fd < 0) {
    std::printf("LogToServer Error: %s\n", "cannot create the answer file");
    return;
  }
  // Only the name is needed, as the request is given a path. Keeping the descriptor would leak one
  // for each report.
  close(fd);
  try {
    UniversalFileAccess request;
    request.SetUrl((Settings().update_server_host + kFwEventRequest).c_str());
    request.AddParameter("sn", serial.c_str());
    request.AddParameter("model_name", model.c_str());
    request.AddParameter("operation", text.c_str());
    request.SetTargetPath(answer.c_str());
    request.SetProxy(proxy_.c_str(), proxy_user_.c_str(), proxy_password_.c_str());
    if (!request.RunOnlineBlocking()) std::printf("LogToServer Error: failed to execute request\n");
  } catch (const std::exception& error) {
    std::printf("LogToServer Error: %s\n", error.what());
  } catch (...) {
    std::printf("LogToServer Error: failed to execute request\n");
  }
  // Reached after success, a failed request and an exception alike, because both handlers above
  // fall through to it.
  std::remove(answer.c_str());
}
