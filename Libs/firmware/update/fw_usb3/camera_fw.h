// Direct access to one legacy USB 3.0 camera for firmware work: selection by
// bus address, open and close through the legacy USB 3.0 transport, and one
// thin operation per camera memory or controller. Every failure is thrown as
// a std::runtime_error carrying a fixed text; nothing is retried here.
#pragma once

#include <cstdint>

#include "Libs/firmware/update/fw_usb3/usb3_device_selection.h"

// The maker's USB driver; 0 is taken as it.
constexpr int32_t kUsb3DriverKavri = 1;

// The camera microcontroller's command frame (little-endian words).
constexpr uint16_t kFx3McuPrefix = 0xF30C;
constexpr uint16_t kFx3McuAckOk = 0;
constexpr uint16_t kFx3McuAckAccepted = 2;
constexpr uint32_t kMcuFrameHeader = 10;

// The device operations that answer a transport result, with the text each
// throws when the transport answers non-zero.
enum class CameraFwOp {
  kReadDeviceInfo,
  kWriteSPI,
  kReadFX3,
  kWriteFX3,
  kReadSensor,
  kWriteSensor,
  kSectorErase,
  kC2iPageErase,
  kC2iRead,
  kC2iWrite,
  kCpu2SetToReset,
  kCpu2PageErase,
  kCpu2Read,
  kCpu2Write,
  kGetSID2,
  kC51Erase,
  kC51WriteFlash,
  kC51ReadFlash,
  kWriteEepromC51,
  kReadEepromC51,
  kLoadEmergencyFirmware,
  kSendCommandToStmMcu,
  kGetCpuVersion,
  kCount
};
struct CameraFwOpText {
  CameraFwOp op;
  const char* name;
  const char* failure;
};
extern const CameraFwOpText kCameraFwOpTexts[static_cast<int>(CameraFwOp::kCount)];
const char* CameraFwFailureText(CameraFwOp op);

class CameraFW {
 public:
  CameraFW() = default;
  // Closes a device still open.
  ~CameraFW();
  CameraFW(const CameraFW&) = delete;
  CameraFW& operator=(const CameraFW&) = delete;

  [[nodiscard]] bool Open();
  void Close();
  [[nodiscard]] bool IsOpen() const { return device_ != kUsb3NoDevice; }
  void SelectDevice(int32_t bus_address) { selected_ = bus_address; }
  void SetDriver(int32_t kind) { driver_ = kind; }
  [[nodiscard]] int32_t GetDriver() const { return driver_; }
  void SetFirmwareRunning(bool running) { firmware_running_ = running; }
  void SetCcdMode() { ccd_ = true; }
  [[nodiscard]] int GetCameraOnBusCount() const;

  // Texts longer than their fields (serial 20, model 64 with the zero) are cut.
  void SetCameraSerial(const char* text);
  void GetCameraSerial(char* destination) const;
  void SetCameraModel(const char* text);
  void GetCameraModel(char* destination) const;

  // Device operations.
  void ReadDeviceInfo(uint32_t address, void* buffer, uint32_t length, uint32_t space);
  void WriteSPI(uint32_t address, const void* data, uint32_t length, uint32_t space);
  void ReadFX3(uint8_t request, void* buffer, uint32_t length);
  void WriteFX3(uint8_t request, const void* data, uint32_t length);
  void Read_Sensor(uint32_t reg, void* buffer, uint32_t width_code);
  void Write_Sensor(uint32_t reg, const void* data, uint32_t width_code);
  void SectorErase(uint32_t sector);
  void c2iPageErase(uint32_t page);
  void c2iRead(uint32_t address, uint8_t* buffer, uint32_t length, bool first);
  void c2iWrite(uint32_t address, const uint8_t* data, uint32_t length, bool first);
  void cpu2SetToReset();
  void cpu2PageErase(uint32_t sector, bool first);
  void cpu2Read(uint32_t address, uint8_t* buffer, uint32_t length, bool first);
  void cpu2Write(uint32_t address, const uint8_t* data, uint32_t length, bool first);
  void GetSID2(uint8_t* buffer, uint32_t length);
  void c51Erase(uint32_t length);
  void c51WriteFlash(uint32_t address, const uint8_t* data, uint32_t length);
  void c51ReadFlash(uint32_t address, uint8_t* buffer, uint32_t length);
  void WriteEepromC51_ZV(uint32_t address, const uint8_t* data, uint32_t length);
  void ReadEepromC51_ZV(uint32_t address, uint8_t* buffer, uint32_t length);
  void LoadEmergencyFirmware(const uint8_t* image, uint32_t length);
  void SendCommandToStmMcu(uint16_t command, void* answer, uint32_t answer_size, void* request,
                           uint32_t request_length);
  void GetCpuVersion(uint8_t* version);

  // The transport's result of the reset request; nothing is thrown.
  [[nodiscard]] uint32_t SendResetRequest();
  // Closes the device when the probe fails.
  [[nodiscard]] bool IsFirmwareReady();
  void GetCpu2Version(uint16_t* version);
  void GetCpu3Version(uint8_t* version);
  void GetCpu4Version(uint8_t* version);
  // One microcontroller request: fills the frame's header (request at least
  // kMcuFrameHeader bytes) and checks the answer (at least as long).
  void McuRequest(uint16_t command, void* answer, uint32_t answer_size, void* request,
                  uint32_t request_length);
  // The id the next microcontroller request of the process carries (tests
  // start it near the wrap).
  static void SetNextMcuRequestId(uint16_t id);
  void GetPowerMeasurements(float* first, float* second);
  void MeasureControlPointSpeed(int kind);

  [[nodiscard]] int64_t control_point_speed() const { return control_point_speed_; }
  [[nodiscard]] bool speed_measured() const { return speed_measured_; }
  // The device while open, else kUsb3NoDevice.
  Usb3Device device() const { return device_; }

 private:
  void Check(uint32_t result, CameraFwOp op) const;

  int64_t control_point_speed_ = 0;
  bool speed_measured_ = false;
  Usb3Device device_ = kUsb3NoDevice;
  bool firmware_running_ = false;
  int32_t selected_ = 0;
  int32_t driver_ = kUsb3DriverKavri;
  char serial_[20] = "def_serial";
  char model_[64] = "def_model";
  bool ccd_ = false;
};
