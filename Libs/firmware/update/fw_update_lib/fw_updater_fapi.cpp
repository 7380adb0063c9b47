/*
 * Drives one camera through a firmware operation: write, verify, dump or EEPROM data upgrade, plus
 * version, model and location queries. The selection setters only record how to find the camera;
 * OpenCamera acts on that later, so they must be called before an operation. RunFileOperation is
 * the common path: it opens the camera, loads the image when one is needed, hooks up progress,
 * runs the steps for the operation and then undoes the hook and the open, on success and on
 * failure alike. The flash file steps share the camera's key, file name and offset settings, which
 * each step sets again before its transfer. Progress goes through file-level globals, so one
 * updater at a time can run an operation.
 */
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "API/wrapper/kvAPIplus_Exception.h"
#include "Libs/firmware/update/fw_update_lib/firmware_binaries.h"
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "platform/os_layer.h"

namespace {

// The updater whose file operation is running, and its progress mapping.
FW_Updater_FAPI* g_progress_updater = nullptr;
// Maps the percent of one transfer onto the whole operation as percent * scale + offset. A write
// uses 20 to 60 for programming and 60 to 100 for the read-back, so 50 percent of the read-back is
// reported as 80.
float g_progress_scale = 1.0f;
float g_progress_offset = 0.0f;

constexpr size_t kDescriptionSize = kvAPIplus_Exception::kMaxDescriptionLength + 1;
constexpr size_t kNameSize = 100;
constexpr size_t kSerialSize = 30;
constexpr size_t kVersionReadSize = 4096;
constexpr size_t kLocationSize = 300;
// Zeroed bytes allocated past the requested count in the dump and verify buffers. They are neither
// written to the output file nor compared.
constexpr size_t kVerifySlack = 1024;
constexpr size_t kMinimumVersionBuffer = 10;
// GetCurrentFirmwareVersion alternates between these two modes, by even and odd round, to make the
// LEDs blink.
constexpr int32_t kLedModeEven = 7;
constexpr int32_t kLedModeOdd = 8;

// These names are compared with the flash file found for the firmware type. A match changes the
// access key, the use of an offset, the text parser or the dump length, so they must agree with
// the flash file table.
constexpr const char* kEepromFlashFile = "File_EEPROM1";
constexpr const char* kPartitionFlashFile = "FFS_Partition";
constexpr const char* kSensInfoFlashFile = "SensInfo";
constexpr const char* kCpu1FlashFile = "File_FW_CPU1";

constexpr const char* kEmergencyBoot = "Emergency boot is not implemented for this camera type";
constexpr const char* kNoCamera = "No camera connected";
constexpr const char* kUnsupportedFile = "Unsupported file-type selection for this camera.";
constexpr const char* kInvalidFilename = "Invalid filename";
constexpr const char* kFileChecksum = "Error file checksum";
constexpr const char* kStartOutOfRange = "fw_start is out of file range";
constexpr const char* kDumpAllocation = "Memory allocation error - dump buffer";
constexpr const char* kVerifyAllocation = "Memory allocation error - verify buffer";
constexpr const char* kCannotCreateOutput = "WriteFile - Can not open output file";
constexpr const char* kUpgradeNotSupported =
    "EEPROM Data Update ERROR: operation not supported for camera model";
constexpr const char* kUnsupportedOperation = "Unsupported firmware operation";
constexpr const char* kMarkUnexpected = "Firmware_ok_mark unexpected value";
constexpr const char* kVerifyFailed = "Verifying of written file failed (different content).";
constexpr const char* kReopenTimeout = "Timeout of camera opening.";
constexpr const char* kVersionBufferSmall = "Version buffer is too small";
constexpr const char* kNotImplementedYet = "Not implemented yet";
constexpr const char* kUnsupportedVersionType =
    "FW_Updater_FAPI:GetCurrentFirmwareVersion: Unsupported firmware type";
constexpr const char* kForceNotSupported =
    "Model force is not supported for other, than first camera or --camid selector.";
constexpr const char* kForceFailed =
    "Error on setting forced SNE after kvSetDeviceInfoString. E.g. incorrect SNE entered on "
    "--forced_model_sne";
constexpr const char* kNoBootloaderType =
    "No bootloader type is defined for this camera family (%s) or model (%s)";

// Copies text into a fixed field, cut with its NUL kept.
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  // Null leaves the field as it was, so an earlier text survives.
  if (text == nullptr) return;
  std::snprintf(field, N, "%s", text);
}

// The buffer starts zeroed, so the text is a valid empty string even if no description is written.
FW_Exception FromWrapper(const kvAPIplus_Exception& error) {
  char description[kDescriptionSize] = {};
  error.GetDescription(description, sizeof(description));
  return FW_Exception(description);
}

// Runs a step and passes its failure on as FW_Exception: a wrapper error
// as its description, a text as it was thrown.
template <typename Step>
auto AsFwErrors(Step step) -> decltype(step()) {
  // Only these two types are translated. Others pass through unchanged, which lets the steps throw
  // FW_Exception themselves and lets calls of this helper be nested.
  try {
    return step();
  } catch (const kvAPIplus_Exception& error) {
    throw FromWrapper(error);
  } catch (const char* text) {
    throw FW_Exception(text);
  }
}

void PrintLine(const char* text) { std::printf("%s\n", text); }

[[nodiscard]] bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// The settings supply both the camera object and the starting access key; SetAccessKey replaces
// that key for flash files that have no key of their own.
FW_Updater_FAPI::FW_Updater_FAPI() : camera_(FwSettings().MakeCamera()) {
  image_.Init();
  access_key_ = FwSettings().flash_keys.write_key;
}

FW_Updater_FAPI::~FW_Updater_FAPI() {
  dump_buffer_.reset();
  try {
    // A handle that came from outside belongs to the caller, so it is detached and not closed. The
    // surrounding catch matters because an exception leaving a destructor would end the program.
    if (external_handle_) {
      camera_->SetHandle(nullptr);
    } else if (camera_->GetHandle() != nullptr && camera_->IsExist()) {
      camera_->Close();
    }
  } catch (...) {
    // A camera that cannot be closed is left to the camera object.
  }
  image_.Release();
}

// ---- selection ----

void FW_Updater_FAPI::SelectCameraOnBus(int32_t index) {
  // Each selection is stored twice: the selector and this class's own field steer OpenCamera,
  // while the base member is what OpenCameraForLog looks at. Setting only one of them would let
  // the operation and its log use different cameras.
  open_selector_ = kOpenByIndex;
  index_ = index;
  camera_index_ = index;
}

void FW_Updater_FAPI::SelectCameraByPath(const char* instance_path) {
  open_selector_ = kOpenByPath;
  CopyField(block_instance_path_, instance_path);
  CopyField(instance_path_, instance_path);
}

void FW_Updater_FAPI::SelectCameraBySN(const char* serial_number) {
  open_selector_ = kOpenBySN;
  CopyField(block_serial_number_, serial_number);
  CopyField(serial_number_, serial_number);
}

void FW_Updater_FAPI::SelectCameraByLocation(const char* location_path) {
  open_selector_ = kOpenByLocation;
  CopyField(block_location_path_, location_path);
  CopyField(location_path_, location_path);
}

// Takes effect in OpenCamera, and only when it really has to open a camera.
void FW_Updater_FAPI::SetForcedModelSNE(const char* serial_number) {
  forced_model_ = true;
  CopyField(forced_serial_number_, serial_number);
}

void FW_Updater_FAPI::SetNewFirmwareVersion(const char* version) {
  CopyField(new_firmware_version_, version);
}

// A version set here takes precedence over the one read from the camera when the EEPROM data is
// updated before programming.
void FW_Updater_FAPI::SetCurrentFirmwareVersion(const char* version) {
  CopyField(current_firmware_version_, version);
}

void FW_Updater_FAPI::SetLedBlinkCumberAfterInfo(uint32_t count) { led_blink_count_ = count; }

// From here on CloseOwnedCamera leaves the camera open, and OpenCamera uses this handle without
// opening anything as long as the camera exists.
void FW_Updater_FAPI::SetCameraHandle(KVHANDLE handle) {
  camera_->SetHandle(handle);
  external_handle_ = true;
}

// ---- opening ----

void FW_Updater_FAPI::OpenCamera() {
  // Opens the selected camera, or keeps one that is already open, and prints its identity. The
  // three settings come before the open so that they are in force when it happens.
  AsFwErrors([&] {
    camera_->EnableCamEnumGoldenEnabled();
    camera_->EnableCameraSensorInitDisabled();
    camera_->DisableAutoBandwidthCalculation();
    if (camera_->GetHandle() == nullptr || !camera_->IsExist()) {
      if (forced_model_) {
        // This test relies on the order of the selector values: first camera and index must not be
        // above kOpenByIndex, and path, serial number and location must be.
        if (open_selector_ > kOpenByIndex) throw FW_Exception(kForceNotSupported);
        std::printf("kvSetDeviceInfoString model_forced_sne %s\n", forced_serial_number_);
        // Must run before the open, since it changes how the device at this index is identified.
        // The length counts the NUL, and any answer other than 0 is a failure.
        if (camera_->SetDeviceInfoString(index_, "device_sn", forced_serial_number_,
                                         static_cast<int32_t>(std::strlen(forced_serial_number_) +
                                                              1)) != 0) {
          throw FW_Exception(kForceFailed);
        }
      }
      // Without a selection the default branch takes the first camera.
      switch (open_selector_) {
        case kOpenByIndex: camera_->OpenByID(index_); break;
        case kOpenByPath: camera_->OpenByPath(block_instance_path_); break;
        case kOpenBySN: camera_->OpenBySN(block_serial_number_); break;
        case kOpenByLocation: camera_->OpenByLocation(block_location_path_); break;
        default: camera_->OpenFirst(); break;
      }
    }
    char serial[kSerialSize] = {};
    char name[kNameSize] = {};
    char fpga[kNameSize] = {};
    // A failure of these three queries fails the whole open, unlike the device id below, which is
    // optional.
    camera_->GetKVAPIParamStr("device_sn", serial, sizeof(serial));
    camera_->GetCameraName(name, sizeof(name));
    camera_->GetVersionFPGA1(fpga, sizeof(fpga));
    std::printf("Camera SN:%s, Model:%s, FPGA1:V%s\n", serial, name, fpga);
    try {
      char device_id[kNameSize] = {};
      camera_->GetDeviceId(device_id, sizeof(device_id));
      std::printf("Device ID:%s\n", device_id);
    } catch (...) {
      // Not every camera has a device id.
    }
  });
}

// When the close fails the handle is dropped instead, so that the next OpenCamera sees no handle
// and opens the camera again.
void FW_Updater_FAPI::CloseOwnedCamera() {
  if (external_handle_) return;
  try {
    camera_->Close();
  } catch (...) {
    camera_->SetHandle(nullptr);
  }
}

// Clears the global first, so a callback that still arrives finds no updater and returns. Must be
// called before the camera is closed, because removing the callback from the API needs the handle.
void FW_Updater_FAPI::ResetProgressCallback() {
  g_progress_updater = nullptr;
  if (camera_->GetHandle() == nullptr) return;
  try {
    camera_->SetKVAPIParamStr("api_progress_callback", nullptr, 0);
  } catch (...) {
  }
}

// Uses the same enumeration setting as OpenCamera, so that the count and the open work on the same
// set of cameras.
uint32_t FW_Updater_FAPI::GetConnectedCamerasCount() {
  return AsFwErrors([&] {
    camera_->EnableCamEnumGoldenEnabled();
    return camera_->GetNumberOfConnectedCameras();
  });
}

// ---- the file operation ----

void FW_Updater_FAPI::ApiProgressCallback(int percent) {
  // The API callback receives only a percent, so the updater has to come from the global. Null
  // means that no operation is running.
  FW_Updater_FAPI* updater = g_progress_updater;
  if (updater == nullptr) return;
  const int mapped = static_cast<int>(static_cast<float>(percent) * g_progress_scale +
                                      g_progress_offset);
  // A negative value is raised to 0 before the cast; -1 would otherwise turn into 4294967295.
  updater->ReportProgress(static_cast<unsigned int>(std::max(mapped, 0)));
}

// Fills the image from file_name_, which is a path only in the last branch: with hex_text_ or
// serial_text_ set, the string itself is the data. Only a loaded file has its checksum verified.
void FW_Updater_FAPI::PrepareImage(const char* flash_file) {
  if (file_name_ == nullptr || file_name_[0] == '\0') throw FW_Exception(kInvalidFilename);
  // Starts from an empty image so that a second operation on the same updater does not keep the
  // data of the first. The scrambling and hex flags are applied after Init and before loading.
  image_.Release();
  image_.Init();
  if (!scrambled_) image_.SetNotScrambled();
  if (hex_text_) {
    // The parsers raise on a text they cannot take; their answer is always true.
    (void)image_.ParseHexFromStringToBuffer(file_name_);
  } else if (serial_text_) {
    if (std::strcmp(flash_file, kSensInfoFlashFile) == 0) {
      // The parsers raise on a text they cannot take; their answer is always true.
      (void)image_.SSnFromNameToBuffer(file_name_);
    } else {
      // The parsers raise on a text they cannot take; their answer is always true.
      (void)image_.ParseSnSneFromStringToBuffer(file_name_);
    }
  } else {
    if (hex_file_) image_.SetHexFile();
    // LoadFile raises on a file it cannot load; its answer is always true
    (void)image_.LoadFile(file_name_);
    if (!image_.VerifyChecksum()) throw FW_Exception(kFileChecksum);
  }
}

bool FW_Updater_FAPI::IsFullCpu1DumpModel(const char* camera_name) const {
  for (const std::string& code : FwSettings().full_cpu1_dump_models) {
    // Matches the code anywhere in the camera name. Empty codes are skipped because strstr finds
    // an empty string in every name.
    if (!code.empty() && std::strstr(camera_name, code.c_str()) != nullptr) return true;
  }
  return false;
}

bool FW_Updater_FAPI::IsBootloaderType5Model(const char* camera_name) const {
  for (const std::string& name : FwSettings().bootloader_type5_models) {
    // Needs the full name to be equal, unlike the substring match for the CPU1 dump models.
    if (name == camera_name) return true;
  }
  return false;
}

// Reads the flash file from firmware_start_ to its end and writes it to file_name_, which is the
// output path here. Key and file name are set first because the size query refers to the selected
// file.
void FW_Updater_FAPI::RunDump(const char* flash_file) {
  PrintLine("Reading...");
  camera_->SetFFSAccessKey(static_cast<int32_t>(GetAccessKey()));
  camera_->SetFFSFileName(flash_file);
  uint32_t length = static_cast<uint32_t>(camera_->GetFFSFileSize());
  if (length == 0) {
    std::printf("Required file size is zero. Using %d instead to get some data.\n",
                static_cast<int>(kDefaultDumpLength));
    length = kDefaultDumpLength;
  }
  if (std::strcmp(flash_file, kCpu1FlashFile) == 0) {
    char name[kNameSize] = {};
    camera_->GetCameraName(name, sizeof(name));
    // For these models the fixed length replaces whatever size the camera gave, including the
    // default used for zero.
    if (IsFullCpu1DumpModel(name)) length = kFullCpu1DumpLength;
  }
  const uint32_t start = firmware_start_;
  // A start at or past the end of the file would leave nothing, or a
  // negative length, to read.
  if (start != 0 && start >= length) throw FW_Exception(kStartOutOfRange);
  if (start != 0) camera_->SetFFSFileOffset(static_cast<int32_t>(start));
  // With a length of 4096 and a start of 1024, 3072 bytes are read from offset 1024, and the
  // output file begins with the byte at that offset.
  const uint32_t count = length - start;
  dump_buffer_.reset(new (std::nothrow) uint8_t[size_t{count} + kVerifySlack]());
  if (!dump_buffer_) throw FW_Exception(kDumpAllocation);
  camera_->GetReadFileFFS(reinterpret_cast<char*>(dump_buffer_.get()), static_cast<int32_t>(count));
  // Opened only after the flash was read, because "wb" empties an existing file and a failed read
  // should not cost the user an older dump.
  FILE* out = file_name_ != nullptr ? std::fopen(file_name_, "wb") : nullptr;
  if (out == nullptr) throw FW_Exception(kCannotCreateOutput);
  const size_t written = std::fwrite(dump_buffer_.get(), 1, count, out);
  // What the stream still held is written at the close: a close that fails
  // leaves the dump short as surely as a failed write.
  const bool closed = std::fclose(out) == 0;
  if (written != count || !closed) throw FW_Exception(kCannotCreateOutput);
  PrintLine("Read done OK");
  // The output file already holds the raw bytes at this point; the conversion works on the buffer,
  // so it has to come before the buffer is released.
  if (firmware_type_ == 15) {
    PrintLine("Converting EEPROM data");
    ConvertEEPROMDumpData(dump_buffer_.get(), count);
  }
  // The dump is no copy of the whole file for the version queries.
  dump_buffer_.reset();
  dump_size_ = 0;
}

bool FW_Updater_FAPI::RunFileOperation(int operation) {
  // For this type verification checks versions and not file content, so it needs no image and
  // skips the open, progress and cleanup below.
  if (firmware_type_ == 16 && operation == kOperationVerify) {
    // Raises on any version that is not supported; its answer is always true.
    (void)OperationVerifyEEPROMVersions();
    return true;
  }
  try {
    AsFwErrors([&] {
      // Counting first gives a clear message when nothing is connected, instead of whatever error
      // the open would raise.
      if (GetConnectedCamerasCount() == 0) throw FW_Exception(kNoCamera);
      OpenCamera();
      const char* flash_file = FindFirmwareFlashFile(firmware_type_);
      if (flash_file == nullptr) throw FW_Exception(kUnsupportedFile);
      // Resets the mapping, since an earlier write leaves it at 60 and 0.4.
      g_progress_scale = 1.0f;
      g_progress_offset = 0.0f;

      // A dump uses file_name_ as its output, and the data upgrade and the type 16 write take
      // nothing from the image, so loading a file for them would be wrong.
      const bool needs_file = operation != kOperationDump && operation != kOperationDataUpgrade &&
                              !(firmware_type_ == 16 && operation == kOperationWrite);
      if (needs_file) PrepareImage(flash_file);

      uint32_t size = needs_file ? image_.GetDataSize() : 0;
      const uint32_t start = firmware_start_;
      // The end is a position in the image, not a length, and 0 means no limit. With 1000 bytes,
      // start 200 and end 600, size becomes 600 and count 400: image bytes 200 to 599 go to flash
      // offset 200 onwards.
      if (firmware_end_ != 0 && size >= firmware_end_) size = firmware_end_;
      // A start at or past the end of the data (an empty image included)
      // leaves no range to program.
      if (needs_file && start != 0 && start >= size) throw FW_Exception(kStartOutOfRange);
      const uint8_t* data = needs_file && image_.GetBuffer() != nullptr ? image_.GetBuffer() + start
                                                                        : nullptr;
      const uint32_t count = needs_file ? size - start : 0;

      // Set before the callback is registered, so that the first call already finds its updater.
      g_progress_updater = this;
      camera_->SetKVAPIParamStr("api_progress_callback",
                                reinterpret_cast<const void*>(&ApiProgressCallback), 0);

      switch (operation) {
        case kOperationWrite:
          if (firmware_type_ == 16) {
            // Raises on any failure; its answer is always true.
            (void)OperationEEPROMVersionUpdate();
            break;
          }
          // Runs before anything is erased, so a model that it rejects by throwing keeps its
          // firmware.
          HandleModelSpecificOperation_BeforeProgramming();
          g_progress_offset = 20.0f;
          g_progress_scale = 0.4f;
          PrintLine("Writing FW");
          EraseWriteFlashFile(data, flash_file, count, start);
          // An empty image has nothing to read back, so both the verification and the steps after
          // programming are skipped.
          if (size == 0) break;
          g_progress_offset = 60.0f;
          g_progress_scale = 0.4f;
          // The read-back comes before the steps after programming because those may reset the
          // camera; a failed comparison throws and so prevents the reset.
          VerifyFlashFile(data, flash_file, count, start, false);
          HandleModelSpecificOperation_AfterProgramming();
          break;
        case kOperationVerify:
          VerifyFlashFile(data, flash_file, count, start, false);
          break;
        case kOperationDump:
          RunDump(flash_file);
          break;
        case kOperationDataUpgrade: {
          char version[kVersionTextSize] = {};
          if (!IsEEPROMOperationSupported(version, sizeof(version))) {
            throw FW_Exception(kUpgradeNotSupported);
          }
          // The one version text serves as both current and new version, as there is no image to
          // take a new one from.
          UpdateEEPROMData(version, version);
          break;
        }
        default:
          throw FW_Exception(kUnsupportedOperation);
      }
      // Goes straight to ReportProgress, so the mapping does not apply. Reached only when no step
      // has thrown.
      ReportProgress(100);
      PrintLine("Operation done OK  ");
    });
  } catch (...) {
    // Same cleanup as on success, with the callback removed before the close. The helpers catch
    // their own camera errors, and the exception in flight is then passed on to the caller.
    dump_buffer_.reset();
    dump_size_ = 0;
    ResetProgressCallback();
    CloseOwnedCamera();
    throw;
  }
  ResetProgressCallback();
  CloseOwnedCamera();
  return true;
}

// ---- flash file steps ----

void FW_Updater_FAPI::EraseWriteFlashFile(const uint8_t* data, const char* flash_file,
                                          uint32_t size, uint32_t offset) {
  PrintLine("Erasing/Writing...");
  // "File_EEPROM1" takes its key from the settings, whatever SetAccessKey was given.
  const bool eeprom = std::strcmp(flash_file, kEepromFlashFile) == 0;
  const uint32_t key = eeprom ? FwSettings().flash_keys.eeprom1_key : GetAccessKey();
  camera_->SetFFSAccessKey(static_cast<int32_t>(key));
  camera_->SetFFSFileName(flash_file);
  // No offset is set for the partition file, unlike for every other file.
  if (std::strcmp(flash_file, kPartitionFlashFile) != 0) {
    camera_->SetFFSFileOffset(static_cast<int32_t>(offset));
  }
  // Erasing and writing are one call, which acts on the key, file name and offset set just before.
  camera_->SetKVAPIParamStr("write_file_ffs", data, static_cast<int32_t>(size));
  PrintLine("Erase/Write done OK  ");
}

void FW_Updater_FAPI::ReadFlashFile(uint8_t* buffer, const char* flash_file, uint32_t size,
                                    uint32_t offset) {
  PrintLine("Reading...");
  // "File_EEPROM1" is read with its own key, as it is written.
  const bool eeprom = std::strcmp(flash_file, kEepromFlashFile) == 0;
  const uint32_t key = eeprom ? FwSettings().flash_keys.eeprom1_key : GetAccessKey();
  camera_->SetFFSAccessKey(static_cast<int32_t>(key));
  camera_->SetFFSFileName(flash_file);
  camera_->SetFFSFileOffset(static_cast<int32_t>(offset));
  camera_->GetReadFileFFS(reinterpret_cast<char*>(buffer), static_cast<int32_t>(size));
  PrintLine("Read done OK  ");
}

void FW_Updater_FAPI::VerifyFlashFile(const uint8_t* expected_data, const char* flash_file,
                                      uint32_t size, uint32_t offset, bool /*accept_all_zeros*/) {
  // An all-zero read-back is compared like any other: a camera that answers
  // zeros for a file it cannot read must not pass as verified.
  PrintLine("Verifying...");
  std::unique_ptr<uint8_t[]> read(new (std::nothrow) uint8_t[size_t{size} + kVerifySlack]());
  if (!read) throw FW_Exception(kVerifyAllocation);
  // A private copy, because the mark byte is overwritten below and the image itself must stay
  // unchanged. Without expected data the copy stays all zeros.
  std::vector<uint8_t> expected(size);
  if (size != 0 && expected_data != nullptr) std::memcpy(expected.data(), expected_data, size);

  char name[kNameSize] = {};
  camera_->GetCameraName(name, sizeof(name));
  ReadFlashFile(read.get(), flash_file, size, offset);

  const bool zv_family = StartsWith(name, "ZV");
  // The mark is looked for in type 1 on cameras outside the ZV family and in type 2 on ZV cameras.
  const bool mark_applies =
      (firmware_type_ == 1 && !zv_family) || (firmware_type_ == 2 && zv_family);
  int printed = 0;
  // The loop may stop early once enough differences are printed, but that cannot hide one: the
  // memcmp below covers the full range and decides the result.
  for (uint32_t i = 0; i < size && printed < kMaxPrintedMismatches; ++i) {
    // The mark is at a fixed position in the flash file, so the range offset is added to the
    // index. The 64-bit sum cannot wrap, and a range that leaves the mark out never inspects it.
    if (mark_applies && uint64_t{offset} + i == kFirmwareMarkOffset) {
      std::printf("Firmware_ok_mark on position 0x%04x read:x%02X\n", kFirmwareMarkOffset,
                  read[i]);
      if (read[i] == kMarkConfirmed) {
        PrintLine("Firmware_ok_mark shows, that firmware is confirmed to run");
      } else if (read[i] == kMarkNotConfirmed) {
        PrintLine("Firmware_ok_mark shows, that firmware is not yet confirmed to run");
      } else {
        throw FW_Exception(kMarkUnexpected);
      }
      // Both known mark values are accepted, whatever the image holds there; copying the read
      // value keeps the final memcmp from failing on it.
      expected[i] = read[i];
    } else if (expected[i] != read[i]) {
      // The position is relative to the start of the range: with an offset of 200, position 5 is
      // byte 205 of the flash file.
      std::printf("Compare error: at position:%d expected:x%02X read:x%02X \n", static_cast<int>(i),
                  expected[i], read[i]);
      ++printed;
    }
  }
  if (size != 0 && std::memcmp(expected.data(), read.get(), size) != 0) {
    throw FW_Exception(kVerifyFailed);
  }
  PrintLine("Compare done OK  ");
}

// ---- model-specific steps ----

void FW_Updater_FAPI::HandleModelSpecificOperation_BeforeProgramming() {
  // Refreshes the EEPROM data to suit the new firmware and reports the bootloader state. Needs the
  // image loaded and the camera open.
  FwCalibModelRules& rules = *FwSettings().model_rules;
  char name[kNameSize] = {};
  camera_->GetCameraName(name, sizeof(name));
  if (!rules.IsCameraModelSupported(name)) {
    PrintLine("HandleModelSpecificOperation_BeforeProgramming: No operation required.");
    return;
  }
  // The first two letters of the name; the check on the first keeps an empty name from being read
  // past its NUL.
  const char family[3] = {name[0], name[0] != '\0' ? name[1] : '\0', '\0'};
  uint32_t bootloader_type = 0;
  if (std::strcmp(family, "ZV") == 0) {
    bootloader_type = 1;  // auxiliary bootloader of type 2
  } else if (std::strcmp(family, "ZL") == 0) {
    bootloader_type = 3;  // auxiliary bootloader of type 4
  } else if (IsBootloaderType5Model(name)) {
    bootloader_type = 5;  // no auxiliary bootloader
  } else {
    throw FW_Exception::Formatted(kNoBootloaderType, family, name);
  }

  bool calibration_due = false;
  bool bootloader_due = false;
  uint32_t unit = 0;
  std::vector<char> camera_version(kVersionReadSize, '\0');
  // Both steps below apply only when the firmware being written is the type tied to this model.
  // For other types the flags stay false and nothing more is done to the camera.
  if (rules.GetAssociatedFwType(name) == static_cast<uint32_t>(firmware_type_)) {
    unit = rules.GetAccocDevUnitSelector(name);
    const uint32_t kv_fw_type = rules.GetAssocKvFwType(name);
    // The CPU firmware's flash file is where the bootloader images would go.
    (void)rules.GetAssocFfsFileName(name);
    // The selector decides which version GetVersion returns, so it must be set first.
    camera_->SetVersionSelector(static_cast<int32_t>(kv_fw_type));
    camera_->GetVersion(camera_version.data(), static_cast<int32_t>(camera_version.size()));
    calibration_due = true;
    bootloader_due = true;
  }

  char new_version[16] = {};
  const uint8_t* buffer = image_.GetBuffer();
  // Index 6 is the highest byte read, so the image needs at least 7 bytes; a shorter one leaves
  // the version empty. The digits are hexadecimal: 0x02 in byte 6 and 0x15 in byte 5 give "02.15".
  if (buffer != nullptr && image_.GetLength() > 6) {
    std::snprintf(new_version, sizeof(new_version), "%02x.%02x", buffer[6], buffer[5]);
  }

  if (calibration_due && !skip_data_update_) {
    const char* current =
        current_firmware_version_[0] != '\0' ? current_firmware_version_ : camera_version.data();
    // Without a known current version there is nothing to start the data update from, so it is
    // skipped.
    if (current[0] != '\0') UpdateEEPROMData(current, new_version);
  }

  if (bootloader_due) {
    BootloaderState state;
    state.model_id = static_cast<uint32_t>(camera_->GetModelId());
    state.current_version = ReadBootloaderRegister(unit, 0);
    // The auxiliary version is read only when the main one is 0, which is also what a failed
    // register read gives.
    if (state.current_version == 0) state.auxiliary_version = ReadBootloaderRegister(unit, 1);
    state.required_type = bootloader_type;
    std::printf("Current bootloader version in camera: %08X, aux: %08X\n", state.current_version,
                state.auxiliary_version);
    // The decision prints its own line; nothing here depends on it.
    (void)IsBootloaderUpdateNeeded(state);
  }
}

// Unit and register are selected before the read. A wrapper error becomes 0, so callers cannot
// tell an unreadable register from one that holds 0.
uint32_t FW_Updater_FAPI::ReadBootloaderRegister(uint32_t unit, uint32_t reg) {
  try {
    camera_->SetDeviceUnitSelector(static_cast<int32_t>(unit));
    camera_->SetDeviceUnitRegisterSelector(static_cast<int32_t>(reg));
    return static_cast<uint32_t>(camera_->GetDeviceUnitRegister());
  } catch (const kvAPIplus_Exception&) {
    return 0;
  }
}

// Resets the CPU after the associated firmware was written and, for ZV cameras, waits until the
// camera can be opened again.
void FW_Updater_FAPI::HandleModelSpecificOperation_AfterProgramming() {
  FwCalibModelRules& rules = *FwSettings().model_rules;
  char name[kNameSize] = {};
  camera_->GetCameraName(name, sizeof(name));
  if (!rules.IsCameraModelSupported(name)) {
    PrintLine("HandleModelSpecificOperation_AfterProgramming: No operation required.");
    return;
  }
  if (rules.GetAssociatedFwType(name) != static_cast<uint32_t>(firmware_type_)) return;

  PrintLine("Setting firmware magic by resetting CPU ...   ");
  camera_->SetDeviceReset(1);
  // Gives the camera time to restart before it is used or reopened.
  Sleep(kResetWaitMs);
  PrintLine("Resetting CPU done   ");

  // USB cameras leave the bus for the reset and must be opened anew; the
  // family is that of the camera just programmed.
  if (!StartsWith(name, "ZV")) return;
  PrintLine("Reopening USB cameras...");
  try {
    // The old handle must go even if the close fails: OpenCamera could otherwise keep it, and the
    // loop below takes a non-null handle as success.
    camera_->Close();
  } catch (...) {
    camera_->SetHandle(nullptr);
  }
  for (int attempt = 0; attempt < kReopenTries; ++attempt) {
    // Waits before each try, the first included. The number printed counts down the tries left,
    // from kReopenTries to 1.
    Sleep(kReopenWaitMs);
    std::printf("Trying to reopen...(%d)\n", kReopenTries - attempt);
    try {
      OpenCamera();
    } catch (...) {
      // A failed open counts as one try.
    }
    // The handle decides, not the lack of an exception: a camera that opened but failed a later
    // query in OpenCamera still counts as reopened.
    if (camera_->GetHandle() != nullptr) break;
  }
  if (camera_->GetHandle() == nullptr) throw FW_Exception(kReopenTimeout);
  PrintLine("Reopened OK");
}

// ---- slots ----

bool FW_Updater_FAPI::UpdateFirmware() {
  // The log opens the camera through an object of its own, so its lines are written outside
  // RunFileOperation, which opens and closes this updater's camera.
  LogFirmwareOperation(firmware_type_, "started");
  const bool result = RunFileOperation(kOperationWrite);
  LogFirmwareOperation(firmware_type_, result ? "finished" : "failed");
  return result;
}

bool FW_Updater_FAPI::VerifyFirmware() { return RunFileOperation(kOperationVerify); }

bool FW_Updater_FAPI::EmergencyBoot() { throw FW_Exception(kEmergencyBoot); }

bool FW_Updater_FAPI::DumpFlash() { return RunFileOperation(kOperationDump); }

bool FW_Updater_FAPI::UpgradeFirmware() { return RunFileOperation(kOperationDataUpgrade); }

void FW_Updater_FAPI::GetCameraModel(char* buffer, size_t length) {
  OpenCamera();
  AsFwErrors([&] {
    camera_->GetCameraName(buffer, static_cast<int32_t>(length));
    CloseOwnedCamera();
  });
}

// Writes the version for the current firmware type into the buffer and then blinks the LEDs if
// asked to. The camera stays open afterwards: a later OpenCamera reuses it and the destructor
// closes it.
bool FW_Updater_FAPI::GetCurrentFirmwareVersion(char* buffer, size_t length) {
  if (buffer == nullptr || length < kMinimumVersionBuffer) {
    throw FW_Exception(kVersionBufferSmall);
  }
  OpenCamera();
  const int32_t size = static_cast<int32_t>(length);
  AsFwErrors([&] {
    switch (firmware_type_) {
      case 1: camera_->GetVersionMCU1(buffer, size); break;
      case 2: camera_->GetVersionMCU2(buffer, size); break;
      case 3: camera_->GetVersionMCU3(buffer, size); break;
      case 10:
      case 11: camera_->GetVersionFPGA1(buffer, size); break;
      case 15: GetEEPROMDataVersion(buffer, length); break;
      case 20: camera_->GetVersionXMLMAN(buffer, size); break;
      case 100: throw FW_Exception(kNotImplementedYet);
      case 200: GetVersionFactorySet("UserSetFactory", buffer, length); break;
      case 205: GetVersionFactorySet("UserSets", buffer, length); break;
      default: throw FW_Exception(kUnsupportedVersionType);
    }
  });
  try {
    // The version is already in the buffer, so a failure here does not affect the result. A count
    // of 3 sets the even, odd and even mode in turn with a wait after each; 0 skips the blinking.
    for (uint32_t round = 0; round < led_blink_count_; ++round) {
      const int32_t first = camera_->GetLEDSelector_Minimum();
      const int32_t end = camera_->GetLEDSelector_Maximum();
      for (int32_t led = first; led < end; ++led) {
        camera_->SetLEDSelector(led);
        camera_->SetLEDMode(round % 2 == 0 ? kLedModeEven : kLedModeOdd);
      }
      Sleep(kLedBlinkWaitMs);
    }
  } catch (...) {
    // Blinking is a courtesy; a camera without LEDs ends it.
  }
  return true;
}

// Works from the device list without opening a camera, so no selection is needed.
void FW_Updater_FAPI::ListOfCamerasLocations() {
  uint32_t count = 0;
  // A count that cannot be taken lists no camera, whatever the call left in it.
  if (camera_->GetNumberDevices(&count) != 0) count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    char location[kLocationSize] = {};
    // An answer of 0 means the location was found; devices without one are left out of the list,
    // so the printed ids may have gaps.
    if (camera_->GetDeviceInfoString(static_cast<int32_t>(i), "device_loc_path", location,
                                     sizeof(location)) == 0) {
      std::printf("Device id:%d location: %s\n", static_cast<int>(i), location);
    }
  }
}
