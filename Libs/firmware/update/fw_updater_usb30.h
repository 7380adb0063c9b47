// The firmware updater of the legacy USB 3.0 cameras (FX3 USB controller):
// items in the camera's SPI flash (CPU1, FPGA1, FPGA2, the manifest, the
// flash descriptor and the device-information partition) and in its
// microcontrollers (STM32F4xx: CPU2 and CPU5; C8051: CPU3 flash and CPU4
// EEPROM; MCU1 behind the C2 interface). Items are placed by the flash map
// of the camera type, loaded with FirmwareImageFile, programmed and verified
// through CameraFW.
//
// The camera is open only inside an operation. It is found again by its
// location text at every open, since a reset, a boot or a power cycle
// gives it a new bus address; a selection that named no device present
// (so no location) takes the single supported device on the bus, if there
// is exactly one.
//
// Every failure is thrown as an FW_Exception (or the std::runtime_error of
// a CameraFW request) with its fixed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "Libs/firmware/update/fw_usb3/camera_fw.h"

// The flash descriptor: 24 little-endian words.
struct FlashMap {
  uint32_t words[24];
};
static_assert(sizeof(FlashMap) == 96, "the flash descriptor is 96 bytes");

constexpr int32_t kUsb30CameraTypeCount = 5;
constexpr int32_t kUsb30Cpu2RequestType = 52;

// The memory an item lives in.
enum class Usb30Memory { kSpiFlash, kStm32Flash, kC51Flash, kC51Eeprom, kC2Flash };

// One row of the item placement table.
struct Usb30ItemPlacement {
  int32_t type;
  Usb30Memory memory;
  int start_word;  // word of the flash map, or -1 for the fixed start
  uint32_t start;
  int size_word;   // word of the flash map, or -1 for the fixed size
  uint32_t size;
  uint32_t flag_bit;  // device-information flag of types 50 to 52
};
constexpr size_t kUsb30ItemCount = 14;
extern const Usb30ItemPlacement kUsb30ItemPlacement[kUsb30ItemCount];

// An item placed by the map: its memory, start and region size.
struct Usb30ItemRegion {
  const Usb30ItemPlacement* item;
  uint32_t start;
  uint32_t size;
};

// The map of the camera type; throws "Unsupported camera type".
FlashMap BuildUsb30FlashMap(int32_t camera_type);
// The item's place in the map; throws "Unsupported firmware type" for a
// type without a row and for an SPI item whose region overlaps another
// item's region of the map.
Usb30ItemRegion PlaceUsb30Item(const FlashMap& map, int32_t firmware_type);

// The device-information record at the start of its region.
struct DeviceInfoPartition {
  static constexpr size_t kFormat = 0;
  static constexpr size_t kSize = 4;
  static constexpr size_t kOlderSerial = 12;
  static constexpr size_t kFlags = 288;
  static constexpr size_t kPackedSerial = 292;
  static constexpr uint32_t kFormat2Size = 304;
};

class FW_Updater_USB30 : public FW_Updater {
 public:
  // Bus devices listed at most.
  static constexpr int kMaxDevices = 128;
  // Waits of the CPU2 update around its reset, the CPU5 reopen tries, and
  // the emergency boot's polls.
  static constexpr int kCpu2ResetWaitSeconds = 20;
  static constexpr int kCpu2AfterWaitSeconds = 21;
  static constexpr int kCpu5OpenTries = 21;
  static constexpr int kBootPolls = 41;
  static constexpr uint32_t kBootReadyWaitMs = 40000;
  // How long a descriptor or device-information restore waits for the
  // camera to come back.
  static constexpr uint32_t kRestoreWaitMs = 40000;

  FW_Updater_USB30();
  ~FW_Updater_USB30() override;

  // Slots of the updater interface: the camera selection and the firmware
  // operations of every camera family, then this updater's own.
#define FW_UPDATER_DEVICE_SLOT(result, name, parameters) result name parameters override;
#include "Libs/firmware/update/fw_update_lib/fw_updater_device_slots.def"
#undef FW_UPDATER_DEVICE_SLOT
  [[nodiscard]] bool GetU3VFlag(char* flag) override;
  void ResetCamera() override;
  [[nodiscard]] bool IsUpdatePossible() override { return true; }
  [[nodiscard]] bool IsDataUpgradeNeeded() override { return false; }
  // The version the update server offers: nothing here needs it, so it is
  // taken without complaint (the base's refusal would turn every offered
  // version into an "N/A" of the camera's version read).
  void SetNewFirmwareVersion(const char*) override {}

  void SetFirmwareRunning(bool running);
  void SetNoSignature(bool no_signature) { no_signature_ = no_signature; }
  void SetDriver(int32_t kind) { camera_.SetDriver(kind); }
  void SetCcdMode() { camera_.SetCcdMode(); }
  [[nodiscard]] int GetCameraOnBusCount() const { return camera_.GetCameraOnBusCount(); }
  void MeasureControlPointSpeed(int32_t kind) { camera_.MeasureControlPointSpeed(kind); }
  [[nodiscard]] int64_t GetControlPointSpeed() const { return camera_.control_point_speed(); }
  void GetMcuMeasurements(float* first, float* second);

  // op 1 verify, 2 program, 3 emergency boot, 4 dump; true or a throw.
  [[nodiscard]] bool RunFlashOperation(int32_t op);
  void PrepareCpu2Update();

  void VerifySpiFlash(uint32_t start, uint32_t length, const uint8_t* data);
  void VerifyC2Flash(uint32_t start, uint32_t length, const uint8_t* data);
  void VerifyStm32Flash(uint32_t start, uint32_t length, const uint8_t* data);
  void VerifyC51Flash(uint32_t length, const uint8_t* data);
  void VerifyC51Eeprom(uint32_t start, uint32_t length, const uint8_t* data);
  void WriteFlashToFile(uint32_t start, uint32_t length, const char* file_name);

  // The bus address and location text of the selected device ("" when
  // none is known).
  [[nodiscard]] int32_t selected_bus_address() const { return selected_address_; }
  const std::string& selected_location() const { return selected_location_; }
  // The file the last descriptor or device-information rewrite kept the
  // region in ("" before any).
  const std::string& last_backup_file() const { return last_backup_file_; }

 private:
  enum class Verify { kSpi, kC2, kStm32, kC51Flash, kC51Eeprom };

  void Select(int32_t bus_address);
  // Finds the selected device again (by location) and opens it.
  void OpenCamera();
  void CloseCamera() { camera_.Close(); }
  // One verify or dump loop.
  void ReadCompare(Verify kind, uint32_t start, uint32_t length, const uint8_t* data);
  [[nodiscard]] uint32_t ReadPiece(Verify kind, uint32_t address, uint8_t* piece);

  void ProgramSpi(const Usb30ItemRegion& region, std::vector<uint8_t> data);
  void EraseAndWriteSpi(uint32_t start, uint32_t region_size, const uint8_t* data,
                        uint32_t length);
  // The descriptor and device-information rewrites: the region as read is
  // kept in a backup file and written back once when the rewrite fails.
  void RewriteKeptRegion(const Usb30ItemRegion& region, const std::vector<uint8_t>& data,
                         const std::vector<uint8_t>& kept, uint32_t device_info_start);
  void RestoreRegion(const Usb30ItemRegion& region, const std::vector<uint8_t>& kept);
  std::string CameraSerialText();
  void ProgramStm32(const Usb30ItemRegion& region, const uint8_t* data, uint32_t length);
  void EmergencyBootImage(const uint8_t* image, uint32_t length);
  void VersionOf(int32_t type, char* buffer, size_t length);

  bool firmware_running_ = false;
  bool no_signature_ = false;
  CameraFW camera_;
  int32_t selected_address_ = 0;
  std::string selected_location_;
  std::string last_backup_file_;
};
