// kvADM's firmware update driver: the operation list, the update run of the
// selected camera (checks, questions, item choice, the "started" line), the
// preparation and programming of the queued items with the two-phase
// emergency update of a camera in its USB controller's boot loader, and the
// conclusion by camera family.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "app/app_dialog.h"
#include "app/app_settings.h"
#include "app/command_line.h"
#include "app/fw_update_texts.h"
#include "app/model_selector.h"
#include "app/prod_data_access.h"
#include "platform/os_layer.h"

namespace {

// These match the Win32 values MB_OK, MB_YESNO and IDYES.
constexpr int32_t kMessageInformation = 0;
constexpr int32_t kMessageQuestion = 4;
constexpr int32_t kAnswerYes = 6;

constexpr size_t kShortText = 20;
constexpr size_t kNameText = 100;
constexpr size_t kPathText = 4096;

// The counter drops before each test, so 20 passes mean at most 19 sleeps of one second before the
// wait gives up.
constexpr int kScanWaitPasses = 20;
constexpr uint32_t kScanWaitMs = 1000;
constexpr uint32_t kResetPauseMs = 500;
constexpr uint32_t kDeviceCountAfterRun = 1000;

// Marks an operation without an image file. Such an operation is skipped by the download step, and
// the marker is never removed from disk as if it were a file name.
constexpr const char* kUndefinedFile = "(undef)";

// Any answer other than Yes counts as a refusal, including a box that could not be shown.
[[nodiscard]] bool Ask(const char* text, const char* title) {
  return MessageBox(text, title, kMessageQuestion) == kAnswerYes;
}

// An information box has no answer to act on.
void Tell(const char* text, const char* title) { (void)MessageBox(text, title, kMessageInformation); }

const char* OperationText(int32_t operation) {
  switch (operation) {
    case kFwOperationUpdate: return "Firmware update";
    case kFwOperationRestore: return "Firmware restore";
    case kFwOperationDowngrade: return "Firmware downgrade";
    default: return nullptr;
  }
}

// Each format takes the firmware name and then the file, in that order, because the caller passes
// both to printf. Anything but a restore or a downgrade uses the update text.
const char* ProgrammingFormat(int32_t operation) {
  switch (operation) {
    case kFwOperationRestore: return "\nRestoring camera firmware %s from file %s\n";
    case kFwOperationDowngrade: return "\nDowngrading camera firmware %s from file %s\n";
    default: return "\nUpdating camera firmware %s from file %s\n";
  }
}

[[nodiscard]] bool IsFamily(const std::string& family, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (family == name) return true;
  }
  return false;
}

}  // namespace

// Looks up the file named on the command line for a firmware type. Empty text means that none was
// given, which callers treat as an ordinary answer: they keep the operation's own file.
std::string GetFW_File(KVADM_CommandLine& command_line, int32_t type) {
  for (const FirmwareTypeOption& option : command_line.FirmwareTypes()) {
    if (option.id == type && !option.file_name.empty()) return option.file_name;
  }
  std::printf("Wrong firmware type selected GetFW_File by parameter %d\n", type);
  return "";
}

// ---- the operation list ----

void CkvADMDlg::ClearFirmwareOperations() { operations_.clear(); }

// Turns a programming step of the camera definition into a queued operation. An unsupported step
// shows a message and leaves the queue as it was, without stopping the caller.
void CkvADMDlg::AddFirmwareOperation(const FwProgrammingStep& step) {
  if (!step.valid) {
    Tell("The selected firmware option is not supported by this camera.", "Invalid firmware option");
    return;
  }
  FirmwareOperation op;
  op.kind = step.firmware_upgrade > 0 ? FirmwareOperation::kUpgrade : FirmwareOperation::kUpdate;
  op.type = step.firmware_type;
  op.camera_type = step.updater_camera_type;
  op.name = step.description;
  // A step without a file name gets the marker; any other name is placed in the working folder,
  // where the download will write it.
  op.file = step.updater_file_name.empty() ? std::string(kUndefinedFile)
                                           : Settings().WorkingFile(step.updater_file_name);
  op.start = step.firmware_start;
  op.start_set = step.firmware_start_given;
  op.end = step.firmware_stop;
  op.end_set = step.firmware_stop_given;
  op.pub_file = step.published_file;
  op.ccd = step.ccd;
  op.way = step.updater_type;
  op.assoc_fw_type = step.associated_firmware_type;
  op.url = step.extra_text;
  // Decides how Do_FWDownloadAndUpdate gets the image: from the server, from the bytes of a
  // restore point, or not at all for the protocol flag.
  op.source = step.restore_point_firmware_type;
  op.protocol = step.u3v;
  // The first entry of a type and kind wins, and a later duplicate is dropped. The same type may
  // still be queued twice with different kinds, say once for update and once for upgrade.
  for (const FirmwareOperation& queued : operations_) {
    if (queued.type == op.type && queued.kind == op.kind) return;
  }
  operations_.push_back(std::move(op));
}

// Unlike AddFirmwareOperation, this matches on the type alone and changes the kind in place. If an
// update of a type is queued and a verification of it is requested, the entry becomes a
// verification and keeps its file, name and way.
void CkvADMDlg::QueueOperation(int32_t kind, int32_t type) {
  for (FirmwareOperation& queued : operations_) {
    if (queued.type == type) {
      queued.kind = kind;
      return;
    }
  }
  // A type not queued yet gets an entry without an image, so nothing is downloaded for it, and it
  // runs through the USB 3.0 updater.
  FirmwareOperation op;
  op.kind = kind;
  op.type = type;
  op.name = "firmware";
  op.file = kUndefinedFile;
  op.way = kFwWayUsb3;
  operations_.push_back(std::move(op));
}

bool CkvADMDlg::IsVerifyQueued(int32_t type) const {
  for (const FirmwareOperation& queued : operations_) {
    if (queued.type == type && queued.kind == FirmwareOperation::kVerify) return true;
  }
  return false;
}

bool CkvADMDlg::IsUpdateQueued(int32_t type) const {
  for (const FirmwareOperation& queued : operations_) {
    if (queued.type == type && queued.kind == FirmwareOperation::kUpdate) return true;
  }
  return false;
}

// Stores the settings for the later requests. The flag decides whether the product download uses
// the proxy, so the texts may stay filled while it is off.
void CkvADMDlg::SetProxy(bool use_proxy, const std::string& proxy, const std::string& user,
                         const std::string& password) {
  use_proxy_ = use_proxy;
  proxy_ = proxy;
  proxy_user_ = user;
  proxy_password_.Assign(password.c_str());
}

// ---- checks ----

bool CkvADMDlg::CheckSoftwarePackage() {
  // The empty serial number asks about all cameras on purpose, as the software package concerns
  // the whole computer. Either issue is enough to stop the run.
  if (controller_.HasIssue("", 3002) || controller_.HasIssue("", 3006)) {
    Tell("Latest KAVRI Software Package is not installed. Firmware cannot be updated.", "Error");
    return false;
  }
  return true;
}

// Tells whether the selected camera has the given issue. The number stored at the start of the run
// is preferred, because RunFirmwareUpdate may overwrite a placeholder's "serial number" parameter
// while the issues stay recorded under the former one.
bool CkvADMDlg::SelectedItemHolds(kvCam* camera, uint32_t issue_id) {
  if (camera == nullptr) return false;
  const std::string serial = issue_serial_.empty() ? camera->GetSerialNumber() : issue_serial_;
  // An empty serial number would ask about every camera.
  if (serial.empty()) return false;
  // Both placeholders are recorded under the same serial number: the boot
  // loader's item holds the emergency issue, the flash repair's the file
  // system one.
  const uint32_t state = camera->GetState();
  if (issue_id == 3007 && state == kvCam::kStateFlashRepair) return false;
  if (issue_id == 3015 && state == kvCam::kStateBootLoader) return false;
  return controller_.HasIssue(serial.c_str(), issue_id);
}

// ---- the run ----

bool CkvADMDlg::RunFirmwareUpdate(bool forced, int32_t) {
  if (!CheckSoftwarePackage()) return false;
  kvCam* camera = GetSelectedCamera();
  if (camera == nullptr) return false;
  // Must be stored before the placeholder branch below writes a new serial number into the camera.
  issue_serial_ = camera->GetSerialNumber();

  std::string model;
  std::string family;
  const uint32_t state = camera->GetState();
  if (state == kvCam::kStateBootLoader || state == kvCam::kStateFlashRepair) {
    // A placeholder does not stand for a camera with its firmware running, so the user names the
    // model and the camera code, and these fill in the parameters that later steps read.
    ModelSelector selector;
    selector.SetServerAccess(use_proxy_, proxy_.c_str(), proxy_user_.c_str(),
                             proxy_password_.c_str());
    selector.PromptModelName();
    std::vector<char> text(ModelSelector::kTextSize, '\0');
    selector.GetModelName(text.data());
    model = text.data();
    // The buffer is used twice. Clearing it keeps the tail of a long model name from showing
    // behind a shorter camera code.
    std::fill(text.begin(), text.end(), '\0');
    selector.GetCameraCode(text.data());
    // The family is the first two characters of the model: "ZK123" gives "ZK". An empty model
    // gives an empty family, as substr accepts position 0 there.
    family = model.substr(0, 2);
    // The names come from the model list and fit; one that did not would be refused with a printed
    // line and the update below uses the texts held here.
    (void)camera->SetParamValue("model name", model.c_str());
    (void)camera->SetParamValue("camera family", family.c_str());
    (void)camera->SetParamValue("serial number", text.data());
  } else {
    model = camera->GetParamText("model name", kNameText - 1);
    family = camera->GetParamText("camera family", kNameText - 1);
  }

  if (state == kvCam::kStateFree) {
    Tell("No camera detected for update", "Error");
    return false;
  }

  // The emergency issue is tested before the file system one, and either replaces the normal
  // checks and the protocol switch below.
  if (SelectedItemHolds(camera, 3007)) {
    if (!forced && !Ask("Do you want to update firmware in USB3 camera",
                        "Question - Emergency Firmware Update")) {
      return false;
    }
    // For a placeholder the definitions have to be parsed after the model and family were filled
    // in above, and before the CPU1 step is looked up.
    controller_.ParseFirmwareDefinitions(camera);
    AddFirmwareOperation(camera->GetFwDefinitionByType(kFwTypeCpu1));
  } else if (SelectedItemHolds(camera, 3015)) {
    if (!forced && !Ask("Do you want to fix USB3 camera flash file system",
                        "Question - Emergency Firmware Update")) {
      return false;
    }
    QueueUpdate(kFwTypeDeviceInfo);
  } else {
    if (SelectedItemHolds(camera, 2301)) {
      Tell("Camera is connected to USB3 controller that is not supported. \n Fimware update not "
           "supported.",
           "Error");
      return false;
    }
    // This question is asked even in a forced run, because the user has to accept the risk of the
    // unsupported driver.
    if (SelectedItemHolds(camera, 2302) &&
        !Ask("Camera is connected to USB3 controller with unsupported driver version.  Proceed "
             "with the firmware update at your own risk. ",
             "Question - Unsupported controller driver")) {
      return false;
    }
    if (protocol_switch_ == 1 && SelectedItemHolds(camera, 3010)) {
      Tell("This camera is using driver, that does not support switch to USB3-Vision. Update "
           "camera driver (API) before switching.",
           "Error");
      return false;
    }
    if (!forced) {
      const std::string name = camera->GetParamText("model name", kNameText - 1);
      const std::string serial = camera->GetParamText("serial number", kNameText - 1);
      char question[512];
      std::snprintf(question, sizeof(question), "Do you want to update firmware in %s (sn:%s)?",
                    name.c_str(), serial.c_str());
      if (!Ask(question, "Question")) return false;
    }
    // The value 1 switches the camera to USB3-Vision and 2 switches it back; 0 queues nothing
    // here. In both cases the flag is requested after the images, and the queue is programmed in
    // list order.
    if (protocol_switch_ == 1) {
      AddFirmwareOperation(camera->GetFwDefinitionByType(kFwTypeFpga2));
      AddFirmwareOperation(camera->GetFwDefinitionByType(kFwTypeXmlManifest));
      QueueUpdate(kFwTypeDescription);
      QueueUpdate(kFwTypeU3vFlag);
    } else if (protocol_switch_ == 2) {
      AddFirmwareOperation(camera->GetFwDefinitionByType(kFwTypeFpga1));
      QueueUpdate(kFwTypeU3vFlag);
    }
  }

  std::printf("Waiting for device scan stop.\n");
  // Programming must not start while the device scan is still running. The loop ends early once
  // the controller is ready, which leaves the counter at 1 or more, so zero below can only mean
  // that the time ran out.
  int counter = kScanWaitPasses;
  while (true) {
    --counter;
    if (counter <= 0 || controller_.IsReady()) break;
    std::printf("Waiting for device scan stop %d\n", counter);
    Sleep(kScanWaitMs);
  }
  if (counter <= 0) {
    std::printf("Error waiting for enumeration done\n");
    Tell("Error waiting enumeration done", "Error");
    return false;
  }

  std::printf("Firmware update downloading...\n");
  std::string description;
  // Picks items by the issue recorded for each version parameter: 3003 offers the item for update,
  // while 3016 ends the run before anything is downloaded.
  if (!forced) {
    const std::vector<FwProgrammingStep> steps = camera->GetFwDefinitions();
    for (const FwProgrammingStep& step : steps) {
      const int issue = controller_.GetIssueIdForParam(camera, step.item_parameter.c_str());
      if (issue == 3003) {
        // EEPROM1 is accepted without a description or file name; every other type needs both, or
        // there would be nothing to name or program.
        if (step.firmware_type == kFwTypeEeprom1 ||
            (!step.description.empty() && !step.updater_file_name.empty())) {
          AddFirmwareOperation(step);
        }
        // This text only serves the log lines. The installed version is in the item's parameter
        // and the offered one in the same name with "_avail" added.
        if (!step.item_parameter.empty() && !step.published_file.empty()) {
          description += FW_Updater::GetFirmwareTypeName(step.firmware_type);
          description += " from ";
          description += camera->GetParamText(step.item_parameter.c_str(), kPathText - 1);
          description += " to ";
          description +=
              camera->GetParamText((step.item_parameter + "_avail").c_str(), kPathText - 1);
        }
      } else if (issue == 3016) {
        Tell("Firmware update is not possible, please contact KAVRI Support for further "
             "information.",
             "Firmware Update");
        return false;
      }
    }
  }

  // Recorded in the camera and on the server before programming begins, so an interrupted run
  // still leaves a trace where the report succeeded.
  const std::string started = std::string(kFwClientId) + " started FW upgrade " + description + " ";
  LogToCamera(camera->GetSerialNumber(), started);
  LogToServer(camera, started);

  const bool result = Do_FWDownloadAndUpdate(kFwOperationUpdate, "", "");
  controller_.SetLastDeviceCount(kDeviceCountAfterRun);
  return result;
}

// Uses an updater of its own, which is destroyed on return so that the camera is not held open
// when programming starts. A failure is printed and does not stop the run.
void CkvADMDlg::LogToCamera(const std::string& serial, const std::string& text) {
  try {
    FW_Updater_FAPI updater;
    updater.SelectCameraBySN(serial.c_str());
    // The text is passed as an argument and not as the format, because a percent sign in an error
    // message would otherwise be read as a conversion.
    updater.LogMessage("%s", text.c_str());
  } catch (const std::exception& error) {
    std::printf("Failed to write the firmware operation log: %s\n", error.what());
  }
}

// Prepares the files of the queued operations, programs them in order, reports the outcome and
// concludes the update. Any exception from preparation or programming fails the whole run, and the
// remaining operations are not tried. The queue itself is left unchanged. A camera must be
// selected, since it is read without a test.
bool CkvADMDlg::Do_FWDownloadAndUpdate(int32_t operation, const std::string& date,
                                       const std::string& fw_list) {
  if (operations_.empty()) {
    std::printf("All camera firmwares are up to date. Nothing to do.\n");
    return true;
  }
  kvCam* camera = GetSelectedCamera();
  // These are copied before programming, because ConcludeUpdate clears the camera's parameters and
  // still needs the path to find the old entry.
  const std::string serial = camera->GetParamText("serial number", kShortText - 1);
  const std::string model = camera->GetParamText("model name", kShortText - 1);
  const std::string family = camera->GetParamText("camera family", kShortText - 1);
  const std::string device_path = camera->GetParamText("devicePath", kPathText - 1);
  KVADM_CommandLine& command_line = *command_line_;

  bool failed = false;
  // Read before programming, so that the closing message follows the condition in which the run
  // began.
  const bool emergency = SelectedItemHolds(camera, 3007);
  // Files this run downloaded or wrote: none of them outlives the run, so a
  // later run never programs an image that was offered to an earlier one.
  std::vector<std::string> downloads;
  try {
    // Offline, nothing is fetched or written here, so the images must already be in the working
    // folder or be named on the command line.
    if (!command_line.IsOffline()) {
      std::printf("Firmware update downloading...\n");
      std::printf("Downloading %s Firmware...\n", family.c_str());
      Prod_Data_Access product;
      if (use_proxy_) product.SetProxy(proxy_.c_str(), proxy_user_.c_str(), proxy_password_.c_str());
      product.SetDownloadDirectory(Settings().working_dir.c_str());
      // An fw_info.xml that already has data is reused; the product data is downloaded only when
      // the file is missing or empty.
      if (!FileHasData(Settings().WorkingFile("fw_info.xml").c_str()) &&
          !product.DownloadProductData()) {
        throw FW_Exception("GetVersionDataFromServer error");
      }
      product.SetCameraSN(serial.c_str());
      const char* operation_text = OperationText(operation);
      if (operation_text == nullptr) {
        throw FW_Exception("Do_FWDownloadAndUpdate ERROR: Unknown firmware operation.");
      }
      product.AddRequestParameter("client", kFwClientId);
      product.AddRequestParameter("sn", serial.c_str());
      product.AddRequestParameter("model_name", model.c_str());
      product.AddRequestParameter("operation", operation_text);
      if (operation != kFwOperationUpdate) {
        product.AddRequestParameter("date", date.c_str());
        product.AddRequestParameter("fw_list", fw_list.c_str());
      }
      if (!product.GetCurrentProductNode()) {
        throw FW_Exception("Product with this serial was not found in server data");
      }
      for (FirmwareOperation& op : operations_) {
        // Only updates need a file prepared here. A verification or an upgrade passes by, and so
        // does a type whose file was named on the command line.
        if (op.kind != FirmwareOperation::kUpdate) continue;
        if (!GetFW_File(command_line, op.type).empty()) continue;
        if (op.file.empty() || op.name.empty()) {
          std::printf("ERROR: bad FW definition for %s...\n", family.c_str());
          continue;
        }
        if (op.file == kUndefinedFile) continue;
        if (op.source == FirmwareOperation::kSourceServer) {
          std::printf("Downloading %s Firmware %s...\n", family.c_str(), op.name.c_str());
          bool downloaded = false;
          // A step with its own address is fetched from there. Otherwise the file is found by the
          // published prefix and the firmware type.
          if (!op.url.empty()) {
            downloaded = product.DownloadFile(op.file.c_str(), op.url.c_str());
          } else {
            product.SetFirmwarePrefix(op.pub_file.c_str());
            downloaded = product.DownloadFirmware(op.type, op.file.c_str());
          }
          // A failed download may leave a partial file behind as well.
          downloads.push_back(op.file);
          if (!downloaded) throw FW_Exception::Formatted("Firmware %s download error", op.name.c_str());
        } else if (op.source == FirmwareOperation::kSourceRestorePoint && !op.data.empty()) {
          std::printf("Restoring %s Firmware %s...\n", family.c_str(), op.name.c_str());
          std::FILE* file = std::fopen(op.file.c_str(), "wb");
          if (file == nullptr) {
            throw FW_Exception::Formatted("Failed to prepare firmware file %s", op.file.c_str());
          }
          // Noted as soon as the file exists and before it is written, so that a half-written
          // image is removed too.
          downloads.push_back(op.file);
          const size_t written = std::fwrite(op.data.data(), 1, op.data.size(), file);
          // The result of fclose matters because buffered bytes may reach the disk only then: a
          // full disk can let fwrite count every byte and still fail here.
          const bool closed = std::fclose(file) == 0;
          if (written != op.data.size() || !closed) {
            throw FW_Exception::Formatted("Failed to store firmware file %s", op.file.c_str());
          }
        } else if (op.source == FirmwareOperation::kSourceProtocolFlag &&
                   op.type == kFwTypeU3vFlag) {
          // Maps the step's protocol value to the switch: nonzero becomes 1, which later writes
          // the flag "1", and zero becomes 2, which writes "0".
          protocol_switch_ = op.protocol != 0 ? 1 : 2;
        }
      }
    }

    // Every firmware operation answers true or throws, and a throw fails the whole run below.
    std::printf("Firmware programming...\n");
    const uint32_t state = camera->GetState();
    const bool boot_loader_usb3 =
        state == kvCam::kStateBootLoader && camera->GetProgrammingWay() == 1;
    // A camera in its boot loader gets CPU1 before everything else. The image is the first queued
    // operation's, unless the command line names one. Both branches run the same update and differ
    // in the messages and the name shown.
    if (boot_loader_usb3) {
      std::string file = operations_.front().file;
      const std::string given = GetFW_File(command_line, kFwTypeCpu1);
      if (!given.empty()) file = given;
      std::printf("Firmware CPU is using file %s\n", file.c_str());
      if (emergency) {
        std::printf("Firmware emergency update phase1.\n");
        (void)RunUsb30Operation(FirmwareOperation::kUpdate, kFwTypeCpu1, file, "CPU1-emerg", operation);
      } else {
        (void)RunUsb30Operation(FirmwareOperation::kUpdate, kFwTypeCpu1, file, "CPU1", operation);
      }
    }
    // The device information is verified first and written only when the verification throws; a
    // second failure then fails the run.
    if (state == kvCam::kStateFlashRepair) {
      try {
        (void)RunUsb30Operation(FirmwareOperation::kVerify, kFwTypeDeviceInfo, "", "", operation);
      } catch (const std::exception&) {
        (void)RunUsb30Operation(FirmwareOperation::kUpdate, kFwTypeDeviceInfo, "", "", operation);
      }
    }

    for (const FirmwareOperation& queued : operations_) {
      // CPU1 was already programmed above through the boot loader and must not be written again.
      if (queued.type == kFwTypeCpu1 && boot_loader_usb3) continue;
      // Works on a copy, so that the command-line file and the changed kind below do not alter the
      // queue.
      FirmwareOperation op = queued;
      const std::string given = GetFW_File(command_line, op.type);
      if (!given.empty()) op.file = given;
      bool verify_failed = false;
      // A failed verification does not fail the run. It only marks the item, which is then
      // programmed below like an update.
      if (op.kind == FirmwareOperation::kVerify) {
        std::printf("\nVerifying camera firmware %s\n", op.name.c_str());
        try {
          (void)FW_Operation(camera, op, operation);
        } catch (...) {
          verify_failed = true;
        }
      }
      if (op.kind == FirmwareOperation::kUpdate || verify_failed) {
        if (op.type == kFwTypeU3vFlag) {
          std::printf("\nUpdating U3V flag\n");
          // The flag has no image: its value travels in the file argument. Switch 1 sends "1" and
          // 2 sends "0", while 0 means that no protocol was chosen and is refused.
          const char* value = protocol_switch_ == 1 ? "1" : protocol_switch_ == 2 ? "0" : nullptr;
          if (value == nullptr) {
            throw FW_Exception("Invalid protocol selected for FW_TYPE_SET_U3V_MODE");
          }
          (void)RunUsb30Operation(FirmwareOperation::kUpdate, kFwTypeU3vFlag, value, "U3V Mode", operation);
        } else {
          // A failed verification is followed by programming the item.
          op.kind = FirmwareOperation::kUpdate;
          std::printf(ProgrammingFormat(operation), op.name.c_str(), op.file.c_str());
          (void)FW_Operation(camera, op, operation);
        }
        // A downloaded file is removed once programmed; a file named on the
        // command line stays.
        if (given.empty() && !op.file.empty() && op.file != kUndefinedFile) {
          std::remove(op.file.c_str());
        }
      } else if (op.kind == FirmwareOperation::kUpgrade) {
        std::printf("\nUpdating camera firmware %s from file %s\n", op.name.c_str(),
                    op.file.c_str());
        (void)FW_Operation(camera, op, operation);
      }
    }

    // Reported before ConcludeUpdate, which may reset the camera and clear the parameters that the
    // server report reads.
    const std::string finished = std::string(kFwClientId) + " finished";
    LogToCamera(serial, finished);
    LogToServer(camera, finished);
  } catch (const std::exception& error) {
    std::fputs(error.what(), stderr);
    std::fputs("\n", stderr);
    std::fputs(error.what(), stdout);
    std::fputs("\n", stdout);
    failed = true;
    // The failure goes to the same two logs as the start. Neither a failed camera log nor a failed
    // server request hides the first error, as both only print theirs.
    const std::string line = std::string(kFwClientId) + " failed: " + error.what();
    LogToCamera(serial, line);
    LogToServer(camera, line);
  }

  // Programmed files are already gone; this removes those of a failed run.
  for (const std::string& download : downloads) std::remove(download.c_str());

  // After the emergency phase the camera is deliberately not concluded: there is no reset here,
  // and the second phase needs a new start of the program.
  if (failed) {
    std::printf("Firmware programming failed.\n");
  } else if (emergency) {
    std::printf(
        "Emergency update phase1 OK. Restart kvADM with -fw-prog-force CPU1 option for phase2.\n");
  } else {
    std::printf("Updated OK. Reconnecting camera.\n");
    ConcludeUpdate(camera, family, device_path);
  }
  return !failed;
}

// Brings an updated camera back into use, by family: a reset, a request for a power cycle, or a
// wait for the user to disconnect it. A family outside these groups needs no step here.
void CkvADMDlg::ConcludeUpdate(kvCam* camera, const std::string& family,
                               const std::string& device_path) {
  if (IsFamily(family, {"ZK", "ZE", "ZN", "ZA", "ZV"})) {
    // The pauses of half a second leave the camera time before the reset and again before its
    // entry is cleared.
    Sleep(kResetPauseMs);
    std::printf(controller_.ResetCamera(camera) ? "Updated OK. Reset ok\n"
                                                : "Updated OK. Reconnect camera.\n");
    Sleep(kResetPauseMs);
    // The entry still describes the old firmware, so it is emptied and marked free, and the list
    // is flagged as changed even if the reset failed.
    camera->ClearParams();
    camera->SetState(kvCam::kStateFree);
    controller_.MarkListChanged();
  } else if (IsFamily(family, {"ZI", "ZL"})) {
    Tell("Firmware updated successfully. Please cycle power on the camera and restart the computer "
         "to apply the firmware update.",
         "Firmware Update");
  } else if (family == "ZO") {
    // Unattended, the camera may never be disconnected: ask a bounded number
    // of times, then leave the reconnection to the user.
    for (int pass = 0;; ++pass) {
      bool still_listed = false;
      const uint32_t count = controller_.GetLastDeviceCount();
      // The recorded device count can be larger than the list, so the index is also held below
      // GetMaxCameras.
      for (uint32_t i = 0; i < count && static_cast<int>(i) < controller_.GetMaxCameras(); ++i) {
        kvCam* item = controller_.GetCameraByID(static_cast<int32_t>(i));
        // An empty path would match any entry without one, so it never counts as listed, and the
        // wait then ends on the first pass without a box.
        if (!device_path.empty() && item->GetParamText("devicePath", kPathText - 1) == device_path) {
          still_listed = true;
          break;
        }
      }
      if (!still_listed) return;
      if (pass == kFwReconnectPasses) {
        std::printf("Updated OK. Reconnect camera.\n");
        return;
      }
      Tell("Please disconnect the updated camera and wait until it is cleared from the device list.",
           "Firmware Update");
      // Each pass rescans whatever the count check says: it is called for its count bookkeeping
      // only. The rescan request and the scan always answer true.
      (void)controller_.IsScanNeeded();
      (void)controller_.RequestRescan();
      (void)controller_.ScanIfRequested();
      controller_.MarkListChanged();
    }
  }
}
