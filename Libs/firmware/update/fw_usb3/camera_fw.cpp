/*
 * Turns the raw USB 3.0 transport calls into methods on one open device, and a nonzero status into
 * a std::runtime_error with the operation's fixed text. Open finds the device by its selected bus
 * address and keeps the handle, the requests pass that handle on, and Close gives it up. The reset
 * request and the readiness poll report failure by return value instead. The framed
 * microcontroller requests also share one process-wide id counter, which ties an answer to its
 * request. The power and speed measurements open the device themselves; the other requests need an
 * earlier Open.
 */
#include "Libs/firmware/update/fw_usb3/camera_fw.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Controllers.h"
#include "USB30/transport/Usb30Flash.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "platform/os_layer.h"

// Lookup goes by the op field, so the order of the rows is free. The array takes its size from
// kCount: a surplus row does not compile, but a forgotten one does, and the operation then fails
// with an empty text.
const CameraFwOpText kCameraFwOpTexts[static_cast<int>(CameraFwOp::kCount)] = {
    {CameraFwOp::kReadDeviceInfo, "ReadDeviceInfo", "Read device_info fails"},
    {CameraFwOp::kWriteSPI, "WriteSPI", "WriteSPI does not respond1"},
    {CameraFwOp::kReadFX3, "ReadFX3", "ReadFX3 failed"},
    {CameraFwOp::kWriteFX3, "WriteFX3", "WriteFX3 failed"},
    {CameraFwOp::kReadSensor, "Read_Sensor", "Read_Sensor error"},
    {CameraFwOp::kWriteSensor, "Write_Sensor", "Write_Sensor error"},
    {CameraFwOp::kSectorErase, "SectorErase", "SectorErase does not respond"},
    {CameraFwOp::kC2iPageErase, "c2iPageErase", "c2iPageErase does not respond"},
    {CameraFwOp::kC2iRead, "c2iRead", "c2iRead does not respond"},
    {CameraFwOp::kC2iWrite, "c2iWrite", "c2iWrite does not respond"},
    {CameraFwOp::kCpu2SetToReset, "cpu2SetToReset", "cpu2SetToReset error"},
    {CameraFwOp::kCpu2PageErase, "cpu2PageErase", "cpu2PageErase error"},
    {CameraFwOp::kCpu2Read, "cpu2Read", "cpu2Read does not respond2"},
    {CameraFwOp::kCpu2Write, "cpu2Write", "cpu2Write does not respond1"},
    {CameraFwOp::kGetSID2, "GetSID2", "Get SID2 failed"},
    {CameraFwOp::kC51Erase, "c51Erase", "c51Erase error"},
    {CameraFwOp::kC51WriteFlash, "c51WriteFlash", "c51WriteFlash does not respond"},
    {CameraFwOp::kC51ReadFlash, "c51ReadFlash", "c51ReadFlash does not respond"},
    {CameraFwOp::kWriteEepromC51, "WriteEepromC51_ZV", "WriteEepromC51_ZV does not respond"},
    {CameraFwOp::kReadEepromC51, "ReadEepromC51_ZV", "ReadEepromC51_ZV does not respond"},
    {CameraFwOp::kLoadEmergencyFirmware, "LoadEmergencyFirmware", "Error loading emergency FW"},
    {CameraFwOp::kSendCommandToStmMcu, "SendCommandToStmMcu",
     "CameraFW::SendCommandToStmMcu failed"},
    {CameraFwOp::kGetCpuVersion, "GetCpuVersion", "Error getting CPU version"},
};

// An operation without a row gives an empty string rather than null, because Check hands the
// result straight to the exception's constructor.
const char* CameraFwFailureText(CameraFwOp op) {
  for (const CameraFwOpText& row : kCameraFwOpTexts) {
    if (row.op == op) return row.failure;
  }
  return "";
}

namespace {

// Shared by every CameraFW of the process, whichever thread owns each one;
// wraps at 16 bits.
std::atomic<uint16_t> g_mcu_request_id{0};

// How many bytes a sensor register access moves, and the selector sent along with it. Code 0 moves
// 2 bytes with selector 0, code 2 moves 3 bytes with selector 2; codes 1 and 3 are the same
// access.
struct SensorAccess {
  uint32_t bytes;
  uint32_t selector;
};
// By width code 0 to 3.
constexpr SensorAccess kSensorAccess[4] = {{2, 0}, {1, 1}, {3, 2}, {1, 1}};

// Passed where a memory access is not a sensor access and so has no row in kSensorAccess.
constexpr uint32_t kSelectorNone = 255;
constexpr uint8_t kVrMcuRequest = 0x90;
constexpr uint8_t kVrSpeedWrite = 0xE0;
constexpr uint8_t kVrSpeedRead = 0xE1;
constexpr uint32_t kSpeedBlock = 512;
// Both limits of the speed loop are tested with "greater than" after a round is counted, so the
// round that crosses a limit still belongs to the result.
constexpr int64_t kSpeedMaxBytes = 0x1000000;
constexpr uint32_t kSpeedMaxMs = 200;
constexpr uint32_t kMcuAnswerSize = 4096;

// Reads a little-endian word byte by byte, so neither the host's byte order nor the alignment of
// the frame matters: bytes 34 12 (hex) give 0x1234. The caller guarantees that offset + 1 lies
// inside the frame.
[[nodiscard]] uint16_t Word(const void* frame, size_t offset) {
  const auto* b = static_cast<const uint8_t*>(frame);
  return static_cast<uint16_t>(b[offset] | b[offset + 1] << 8);
}
void PutWord(void* frame, size_t offset, uint16_t value) {
  auto* b = static_cast<uint8_t*>(frame);
  b[offset] = static_cast<uint8_t>(value);
  b[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Text longer than size - 1 is cut. strncpy fills the rest of the field with zeros, so nothing of
// a longer earlier text remains for the getters, which copy the whole field.
void CopyField(char* field, size_t size, const char* text) {
  std::strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

}  // namespace

// Does not go through Close(), which returns early when the driver kind is no longer the one the
// device was opened with.
CameraFW::~CameraFW() {
  // Whatever driver kind was set since, the device this object opened goes.
  // Closing a device this object opened cannot refuse it.
  if (device_ != kUsb3NoDevice) (void)CloseUsb3Device(device_);
}

// Zero is success. The status code itself is dropped: the exception carries the operation's text
// only.
void CameraFW::Check(uint32_t result, CameraFwOp op) const {
  if (result != 0) throw std::runtime_error(CameraFwFailureText(op));
}

// Returns true or throws, never false. A driver kind of 0 means none was chosen; the default is
// then stored and stays in force for later calls.
bool CameraFW::Open() {
  if (driver_ == 0) driver_ = kUsb3DriverKavri;
  if (driver_ != kUsb3DriverKavri) throw std::runtime_error("Unknown driver");
  // A device left open by an earlier Open is closed, not leaked.
  Close();
  device_ = OpenUsb3DeviceByBusAddress(selected_);
  if (device_ == kUsb3NoDevice) {
    throw std::runtime_error("Can not open USB3 device using kavri driver");
  }
  // The device can open and still carry no usable libusb handle, shown by null or by the
  // kZtUsbNoHandle marker; both are refused here.
  libusb_device_handle* usb = device_->device->usb_handle;
  if (usb == nullptr || usb == kZtUsbNoHandle) {
    // Closing a device this object opened cannot refuse it.
    (void)CloseUsb3Device(device_);
    // Cleared before the throw, otherwise the destructor or the next Close would close the same
    // device a second time.
    device_ = kUsb3NoDevice;
    throw std::runtime_error("Can not open USB3 device using kavri driver - invalid device NOVL");
  }
  // The device was just opened, so the channel is always set.
  (void)SetUsb3RequestChannel(device_, firmware_running_);
  return true;
}

// Does nothing when no device is open, so Open and the readiness poll may call it at any time.
void CameraFW::Close() {
  if (device_ == kUsb3NoDevice || driver_ != kUsb3DriverKavri) return;
  // Closing a device this object opened cannot refuse it.
  (void)CloseUsb3Device(device_);
  device_ = kUsb3NoDevice;
}

// Needs no open device, and accepts a driver kind that was not chosen yet.
int CameraFW::GetCameraOnBusCount() const {
  if (driver_ != 0 && driver_ != kUsb3DriverKavri) {
    throw std::runtime_error("CameraFW::GetCameraOnBusCount: Invalid driver selected");
  }
  return static_cast<int>(EnumerateDevicesUSB_Any(IsSupportedUsb3Device));
}

void CameraFW::SetCameraSerial(const char* text) {
  if (text == nullptr) throw std::runtime_error("CameraFW::SetCameraSerial: Invalid parameter");
  CopyField(serial_, sizeof(serial_), text);
}
// The destination must hold the full size of the serial field, however short the text is.
void CameraFW::GetCameraSerial(char* destination) const {
  if (destination == nullptr) {
    throw std::runtime_error("CameraFW::GetCameraSerial: Invalid parameter");
  }
  std::memcpy(destination, serial_, sizeof(serial_));
}
void CameraFW::SetCameraModel(const char* text) {
  if (text == nullptr) throw std::runtime_error("CameraFW::SetCameraModel: Invalid parameter");
  CopyField(model_, sizeof(model_), text);
}
void CameraFW::GetCameraModel(char* destination) const {
  if (destination == nullptr) {
    throw std::runtime_error("CameraFW::GetCameraModel: Invalid parameter");
  }
  std::memcpy(destination, model_, sizeof(model_));
}

void CameraFW::ReadDeviceInfo(uint32_t address, void* buffer, uint32_t length, uint32_t space) {
  Check(ReadMemoryUSB30(device_, address, buffer, length, space, kSelectorNone),
        CameraFwOp::kReadDeviceInfo);
}
void CameraFW::WriteSPI(uint32_t address, const void* data, uint32_t length, uint32_t space) {
  Check(WriteMemoryUSB30(device_, address, data, length, space, kSelectorNone),
        CameraFwOp::kWriteSPI);
}
void CameraFW::ReadFX3(uint8_t request, void* buffer, uint32_t length) {
  Check(VrReqUSB30(device_, request, 0, 0, buffer, length, 0, 1), CameraFwOp::kReadFX3);
}
void CameraFW::WriteFX3(uint8_t request, const void* data, uint32_t length) {
  Check(VrReqUSB30(device_, request, 0, 0, const_cast<void*>(data), length, 1, 1),
        CameraFwOp::kWriteFX3);
}
// A width code above 3 returns without a request or an exception and leaves the buffer untouched.
// For the others the buffer must hold the byte count of the table row, up to 3.
void CameraFW::Read_Sensor(uint32_t reg, void* buffer, uint32_t width_code) {
  if (width_code > 3) return;
  const SensorAccess& a = kSensorAccess[width_code];
  Check(ReadMemoryUSB30(device_, reg, buffer, a.bytes, 2, a.selector), CameraFwOp::kReadSensor);
}
void CameraFW::Write_Sensor(uint32_t reg, const void* data, uint32_t width_code) {
  if (width_code > 3) return;
  const SensorAccess& a = kSensorAccess[width_code];
  Check(WriteMemoryUSB30Ex(device_, reg, data, a.bytes, 2, a.selector), CameraFwOp::kWriteSensor);
}
// The sector number travels as a single byte, so the caller keeps it within 0 to 255.
void CameraFW::SectorErase(uint32_t sector) {
  Check(SectorEraseUSB30(device_, static_cast<uint8_t>(sector)), CameraFwOp::kSectorErase);
}
void CameraFW::c2iPageErase(uint32_t page) {
  Check(C2iPageEraseUSB30(device_, page), CameraFwOp::kC2iPageErase);
}
void CameraFW::c2iRead(uint32_t address, uint8_t* buffer, uint32_t length, bool first) {
  Check(C2iReadUSB30(device_, address, buffer, length, first ? 1 : 0), CameraFwOp::kC2iRead);
}
void CameraFW::c2iWrite(uint32_t address, const uint8_t* data, uint32_t length, bool first) {
  Check(C2iWriteUSB30(device_, address, data, length, first ? 1 : 0), CameraFwOp::kC2iWrite);
}
void CameraFW::cpu2SetToReset() {
  Check(SetToResetSTM32F4XX(device_, 0), CameraFwOp::kCpu2SetToReset);
}
void CameraFW::cpu2PageErase(uint32_t sector, bool first) {
  Check(PageEraseSTM32F4XX(device_, sector, first ? 1 : 0), CameraFwOp::kCpu2PageErase);
}
void CameraFW::cpu2Read(uint32_t address, uint8_t* buffer, uint32_t length, bool first) {
  Check(ReadSTM32F4XX(device_, address, buffer, length, first ? 1 : 0), CameraFwOp::kCpu2Read);
}
void CameraFW::cpu2Write(uint32_t address, const uint8_t* data, uint32_t length, bool first) {
  Check(WriteSTM32F4XX(device_, address, data, length, first ? 1 : 0), CameraFwOp::kCpu2Write);
}
void CameraFW::GetSID2(uint8_t* buffer, uint32_t length) {
  Check(GetSID_From_STM32F4XX(device_, buffer, length), CameraFwOp::kGetSID2);
}
// The CCD mode goes into the erase and the write of this flash, but not into the read.
void CameraFW::c51Erase(uint32_t length) {
  Check(GlobalEraseFlashC51_ZV(device_, length, ccd_ ? 1 : 0), CameraFwOp::kC51Erase);
}
void CameraFW::c51WriteFlash(uint32_t address, const uint8_t* data, uint32_t length) {
  Check(WriteC51Falsh_ZV(device_, address, data, length, ccd_ ? 1 : 0),
        CameraFwOp::kC51WriteFlash);
}
void CameraFW::c51ReadFlash(uint32_t address, uint8_t* buffer, uint32_t length) {
  Check(ReadC51Flash_ZV(device_, address, buffer, length), CameraFwOp::kC51ReadFlash);
}
// The leading :: is needed: inside the class the bare name finds this method, which hides the
// transport function of the same name, and the four-argument call would not compile.
void CameraFW::WriteEepromC51_ZV(uint32_t address, const uint8_t* data, uint32_t length) {
  Check(::WriteEepromC51_ZV(device_, address, data, length), CameraFwOp::kWriteEepromC51);
}
void CameraFW::ReadEepromC51_ZV(uint32_t address, uint8_t* buffer, uint32_t length) {
  Check(::ReadEepromC51_ZV(device_, address, buffer, length), CameraFwOp::kReadEepromC51);
}
void CameraFW::LoadEmergencyFirmware(const uint8_t* image, uint32_t length) {
  Check(LoadFW_From_Buffer(device_, image, length), CameraFwOp::kLoadEmergencyFirmware);
}
void CameraFW::SendCommandToStmMcu(uint16_t command, void* answer, uint32_t answer_size,
                                   void* request, uint32_t request_length) {
  Check(SendCommandToStmMcuUSB30(device_, command, answer, answer_size, request, request_length),
        CameraFwOp::kSendCommandToStmMcu);
}
// The version buffer must have room for 2 bytes.
void CameraFW::GetCpuVersion(uint8_t* version) {
  Check(VrReqUSB30(device_, kVrFirmwareVersion, 0, 0, version, 2, 0, 1),
        CameraFwOp::kGetCpuVersion);
}

// Hands back the raw status instead of throwing, so the caller decides what a failed reset request
// means.
uint32_t CameraFW::SendResetRequest() {
  return VrReqUSB30(device_, kVrReset, 0, 0, nullptr, 0, 1, 1);
}

// One poll in two steps. When the probe fails, the device is closed after a 100 ms pause, so the
// caller must Open again before the next poll. When only the ready request fails or answers 0, the
// device stays open.
bool CameraFW::IsFirmwareReady() {
  if (VrReqUSB30(device_, kVrProbe, 0, 0, nullptr, 0, 1, 1) != 0) {
    Sleep(100);
    Close();
    return false;
  }
  uint8_t ready = 0;
  if (VrReqUSB30(device_, kVrReady, 0, 0, &ready, 1, 0, 1) != 0) return false;
  return ready != 0;
}

void CameraFW::GetCpu2Version(uint16_t* version) {
  uint8_t answer[kMcuAnswerSize] = {};
  uint8_t request[kMcuFrameHeader] = {};
  SendCommandToStmMcu(0, answer, sizeof(answer), request, sizeof(request));
  *version = Word(answer, 8);
}
void CameraFW::GetCpu3Version(uint8_t* version) { c51ReadFlash(5, version, 4); }
void CameraFW::GetCpu4Version(uint8_t* version) { ReadEepromC51_ZV(0xFC0E, version, 4); }

// Sends one framed command and checks the answer. The first five words of the request are
// overwritten here: prefix, total length including the header, 0, command, id. A caller's payload
// therefore starts behind them, and the length must fit in 16 bits. The answer has its status at
// byte 4 and the echoed id at byte 6; callers read the value from byte 8.
void CameraFW::McuRequest(uint16_t command, void* answer, uint32_t answer_size, void* request,
                          uint32_t request_length) {
  if (request == nullptr || answer == nullptr || request_length < kMcuFrameHeader ||
      answer_size < kMcuFrameHeader) {
    throw std::runtime_error("MCU Communication ERROR u3VrReqBulkBid");
  }
  // The atomic step returns the old value, so concurrent callers draw different ids; 65535 is
  // followed by 0.
  const uint16_t id = g_mcu_request_id.fetch_add(1);
  PutWord(request, 0, kFx3McuPrefix);
  PutWord(request, 2, static_cast<uint16_t>(request_length));
  PutWord(request, 4, 0);
  PutWord(request, 6, command);
  PutWord(request, 8, id);
  if (u3VrReqBulkBid(device_, kVrMcuRequest, 0, 0, request, request_length, answer, answer_size,
                     nullptr, 1) != 0) {
    throw std::runtime_error("MCU Communication ERROR u3VrReqBulkBid");
  }
  if (Word(answer, 0) != kFx3McuPrefix) throw std::runtime_error("MCU Communication ERROR Prefix");
  const uint16_t status = Word(answer, 4);
  if (status != kFx3McuAckOk && status != kFx3McuAckAccepted) {
    throw std::runtime_error("MCU Communication ERROR ack");
  }
  // A well-formed answer with another id belongs to a different request, and its value must not be
  // taken for this one's.
  if (Word(answer, 6) != id) throw std::runtime_error("MCU Communication ERROR req_id");
}

// The next McuRequest sends exactly this id, since the counter is read before it is raised.
void CameraFW::SetNextMcuRequestId(uint16_t id) { g_mcu_request_id.store(id); }

// Opens and closes the device itself: one already open in this object is closed first, and none is
// open after success. Both outputs are written at the very end, so an exception leaves them
// unchanged.
void CameraFW::GetPowerMeasurements(float* first, float* second) {
  // Raises on a camera it cannot open; its answer is always true.
  (void)Open();
  uint8_t answer[kMcuAnswerSize] = {};
  uint8_t request[kMcuFrameHeader] = {};
  McuRequest(12, answer, sizeof(answer), request, sizeof(request));
  const uint16_t a = Word(answer, 8);
  // Clears the first answer so that none of its bytes can pass for part of the second.
  std::memset(answer, 0, sizeof(answer));
  std::memset(request, 0, sizeof(request));
  McuRequest(13, answer, sizeof(answer), request, sizeof(request));
  const uint16_t b = Word(answer, 8);
  // Only arithmetic follows, so the device can go first. A raw 1024 in the first word gives 1024 *
  // 1.8 / 4096 * 4 = 1.8; a raw 2048 in the second gives 2048 * 1.42 * 1.8 / 4096 = 1.278.
  Close();
  *first = static_cast<float>(a * 1.8 / 4096 * 4);
  *second = static_cast<float>(b * 1.42 * 1.8 / 4096);
}

// Reads a block and writes it back until a byte or time limit is passed, then stores the rate.
// Kind 1 is the only one accepted.
void CameraFW::MeasureControlPointSpeed(int kind) {
  if (kind != 1) throw std::runtime_error("Measure type not supported");
  // Raises on a camera it cannot open; its answer is always true.
  (void)Open();
  // Best effort: the measure still runs at the thread's own priority.
  (void)SetThreadPriority(nullptr, THREAD_PRIORITY_HIGHEST);
  const DWORD start = GetTickCount();
  uint8_t block[kSpeedBlock] = {};
  int64_t bytes = 0;
  DWORD elapsed = 0;
  for (;;) {
    if (VrReqUSB30(device_, kVrSpeedRead, 0, 0, block, kSpeedBlock, 0, 1) != 0) {
      throw std::runtime_error("Error on read measurement");
    }
    if (VrReqUSB30(device_, kVrSpeedWrite, 0, 0, block, kSpeedBlock, 1, 1) != 0) {
      throw std::runtime_error("Error on write measurement");
    }
    // A round counts 512 bytes, although the block travels in both directions.
    bytes += kSpeedBlock;
    // The unsigned difference stays right even if the tick counter wraps to 0 during the run.
    elapsed = GetTickCount() - start;
    if (bytes > kSpeedMaxBytes || elapsed > kSpeedMaxMs) break;
  }
  // Avoids a division by zero when the whole run fits within one tick; the earlier speed is then
  // kept.
  if (elapsed != 0) {
    // Bytes per millisecond equal KB/s with 1 KB = 1000 bytes: 2000 rounds are 1024000 bytes, and
    // in 201 ms the integer division gives 5094.
    control_point_speed_ = bytes / elapsed;
    printf("Measured control point speed %ldKB/s in time %dms\n",
           static_cast<long>(control_point_speed_), static_cast<int>(elapsed));
    speed_measured_ = true;
  }
}
