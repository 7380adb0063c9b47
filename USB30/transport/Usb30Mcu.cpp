// Microcontroller commands and the ze family's pixel clock set-up (see the
// header).
#include "USB30/transport/Usb30Mcu.h"

#include <cstring>

#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/tgAccess.h"
#include "platform/kv_log.h"

namespace {

// Joins two bytes low byte first whatever the host's byte order, so 0C F3 reads as 0xF30C, the
// answer prefix.
[[nodiscard]] uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

// One command with its parameter word and the set-up's answer buffer.
[[nodiscard]] DWORD Command(ZTDEVICEHANDLE* handle, uint16_t command, uint16_t parameter) {
  // Only the parameter at offset 10 is filled in here; SAL_FX3_MCU_SendCommand writes the ten
  // header bytes in front of it.
  uint8_t packet[kFx3McuShortPacket] = {};
  Put16(packet + kFx3McuHeaderSize, parameter);
  uint8_t answer[kFx3McuAnswerSize] = {};
  return SAL_FX3_MCU_SendCommand(handle, command, answer, sizeof answer, packet, sizeof packet);
}

}  // namespace

extern "C" {

DWORD SAL_FX3_MCU_SendCommand(ZTDEVICEHANDLE* handle, uint16_t command, void* answer_data,
                              uint32_t answer_capacity, void* packet_data,
                              uint32_t packet_length) {
  auto* packet = static_cast<uint8_t*>(packet_data);
  auto* answer = static_cast<uint8_t*>(answer_data);
  // The packet must be writable and hold the ten header bytes written below, and the answer needs
  // eight because its words at offsets 0, 4 and 6 are read.
  if (packet == nullptr || packet_length < kFx3McuHeaderSize || answer == nullptr ||
      answer_capacity < 8) {
    return 3;
  }
  Put16(packet, FX3_MCU_PREFIX);
  Put16(packet + 2, static_cast<uint16_t>(packet_length));
  Put16(packet + 4, 0);
  Put16(packet + 6, command);
  Put16(packet + 8, 0);
  uint32_t received = 0;
  if (u3VrReqBulkBid(handle, kVrFx3Packet, 0, 0, packet, packet_length, answer, answer_capacity,
                     &received, 1) != 0) {
    KV_LOG(KV_DL_ERROR, "SAL_FX3_MCU_SendCommand: operation error\n");
    return 3;
  }
  // An answer too short for its header has no prefix.
  if (received < 8 || Le16(answer) != FX3_MCU_PREFIX) {
    KV_LOG(KV_DL_ERROR, "SAL_FX3_MCU_SendCommand: ack Prefix\n");
    return 3;
  }
  // Status 0 and 2 pass; 3 fails because bit 0 survives the mask.
  if ((Le16(answer + 4) & ~kFx3McuAcceptedStatusBits) != 0) {
    KV_LOG(KV_DL_ERROR, "SAL_FX3_MCU_SendCommand: ack error\n");
    return 3;
  }
  // The answer must carry 0 at offset 6, where the packet carried its command, so an answer
  // echoing a non-zero command there is refused.
  if (Le16(answer + 6) != 0) {
    KV_LOG(KV_DL_ERROR, "SAL_FX3_MCU_SendCommand: ack req_id\n");
    return 3;
  }
  return 0;
}

void ZE_McuPowerUp(SAL_w5API_Sensor* sensor) {
  if (sensor == nullptr) return;
  if (Command(sensor->handle, kFx3McuPowerStep1, 1) != 0) return;
  // The pause falls between the two power commands and is skipped when the first was refused.
  Sleep(kZePowerUpPauseMs);
  // Best effort at power-up: the apply step sets the clock again, and answers it, before each
  // program load.
  if (Command(sensor->handle, kFx3McuPowerStep2, 1) == 0) (void)SAL_ZE_SetFrequency(sensor);
}

// The steps run in a fixed order and stop at the first failure. Nothing is rolled back, so a
// failed command leaves the new value in FPGA register 97.
int32_t SAL_ZE_SetFrequency(SAL_w5API_Sensor* sensor) {
  if (sensor == nullptr || sensor->camera == nullptr) return 3;
  const uint32_t clock = sensor->camera->ze_pixel_clock_hz;
  const uint32_t maximum = sensor->camera->ze_max_pixel_clock_hz;
  const bool fast = clock == kZePixelClock65MHz;
  // The 64-bit product keeps the doubling from wrapping. With a maximum of 80000000, a clock of
  // 40000000 is half and selects register value 0 and second word byte 0x10. A 65 MHz clock is
  // never half, even with a maximum of 130 MHz.
  const bool half = !fast && static_cast<uint64_t>(clock) * 2 == maximum;
  const uint16_t reg = fast ? kZeClockRegister65MHz
                            : (half ? kZeClockRegisterHalf : kZeClockRegisterOther);
  const uint16_t parameter = fast ? 1 : 0;
  const int32_t written = SAL_SetFPGARegister(sensor, kZeClockRegister, reg);
  if (written != 0) {
    KV_LOG(KV_DL_ERROR, "SAL_ZE_SetFrequency: SAL_SetFPGARegister %d\n", written);
    return written;
  }
  if (Command(sensor->handle, kFx3McuClockStep1, parameter) != 0) return 3;
  if (Command(sensor->handle, kFx3McuClockStep2, parameter) != 0) return 3;
  // SAL_SetAFE takes a bare pointer, so this is where the two word sizes are held equal.
  static_assert(kZeAfeWordSize == kTgAfeWordSize);
  const uint8_t afe[kZeAfeWordSize] = {kZeAfeFirst, half ? kZeAfeHalfClock : uint8_t{0}, 0, 0, 0};
  const int32_t set = SAL_SetAFE(sensor, afe);
  if (set != 0) {
    KV_LOG(KV_DL_ERROR, "SAL_ZE_SetFrequency: SAL_SetAFE %d\n", set);
    return set;
  }
  return 0;
}

// The low byte goes first because the FPGA unit reverses the bytes for the wire: value 3 for
// register 97 leaves as E1 00 03.
int32_t SAL_SetFPGARegister(SAL_w5API_Sensor* sensor, uint32_t reg, uint16_t value) {
  if (sensor == nullptr) return 3;
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return WriteMemoryUSB30(sensor->handle, reg, bytes, 2, kUsb30UnitFpga, 0) == 0 ? 0 : 3;
}

int32_t SAL_SetAFE(SAL_w5API_Sensor* sensor, const uint8_t* word) {
  // The handle is checked here because its transport table is read below, before any call that
  // would check it.
  if (sensor == nullptr || sensor->handle == nullptr || sensor->handle == kZtInvalidHandle ||
      word == nullptr) {
    return 3;
  }
  ZTDEVICEHANDLE* handle = sensor->handle;
  if (handle->transport.WriteTGMemory == nullptr) return 3;
  return tg_WriteAFE(handle, word) == 0 ? 0 : 3;
}

}  // extern "C"
