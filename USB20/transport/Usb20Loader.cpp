// Controller firmware upload and FPGA configuration of legacy USB 2.0
// cameras from the sections of a timing profile text.
//
// A section is a marker line ("//CYPRESS" or "//FPGA"), a header line with
// the decoded and the encoded length ("%08X %08X") and, right after the
// header line's end, the encoded bytes: 0xDB 0xDC stands for 0x0A, 0xDB 0xDE
// for 0xDB, any other byte for itself. Every read stays inside the text and
// every write inside its buffer: a section that does not fit fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "USB20/transport/Usb20Transport.h"
#include "USB30/UsbBackend.h"
#include "legacy/comStuff.h"
#include "platform/kv_log.h"

namespace {

constexpr size_t kLineSize = 256;  // 255 characters and the terminator
constexpr uint8_t kEscape = 0xDB;
constexpr uint8_t kEscapedLineFeed = 0xDC;
constexpr uint8_t kEscapedEscape = 0xDE;
constexpr uint32_t kLoadSettleMs = 100;
constexpr uint32_t kSetupStepMs = 1;
constexpr uint16_t kConfigDescriptorSize = 4096;

struct Section {
  const uint8_t* data;
  uint32_t decoded;
  uint32_t encoded;
};

[[nodiscard]] bool LineEnd(char c) { return c == '\r' || c == '\n'; }

[[nodiscard]] bool BlankLine(const char* line) { return com_SkipSpaces(line) == nullptr; }

// Finds the section after the marker line. The text is size bytes long and
// followed by a zero byte. False when there is no marker or no header, or
// when the encoded bytes do not fit in the text or cannot give the decoded
// length.
[[nodiscard]] bool FindSection(const char* text, size_t size, const char* marker, Section* out) {
  if (text == nullptr) return false;
  const char* const end = text + size;
  char line[kLineSize];
  const char* at = text;
  while (at < end) {
    const char* slash =
        static_cast<const char*>(std::memchr(at, '/', static_cast<size_t>(end - at)));
    if (slash == nullptr) return false;
    const char* next = com_ReadLine(slash, line, sizeof(line));
    if (next == nullptr) return false;
    at = next;
    if (std::strcmp(line, marker) != 0) continue;
    // The header: the next line that is not blanks and tabs only.
    const char* header = next;
    for (;;) {
      if (header >= end) return false;
      const char* after = com_ReadLine(header, line, sizeof(line));
      if (after == nullptr) return false;
      if (!BlankLine(line)) break;
      header = after;
    }
    while (header < end && LineEnd(*header)) ++header;
    unsigned decoded = 0;
    unsigned encoded = 0;
    if (std::sscanf(line, "%8X %8X", &decoded, &encoded) != 2) return false;
    // The encoded bytes start right after the header line's end.
    const char* data = header;
    while (data < end && *data != '\0' && !LineEnd(*data)) ++data;
    if (data < end && *data == '\r') ++data;
    if (data < end && *data == '\n') ++data;
    if (encoded > static_cast<size_t>(end - data) || decoded > encoded) return false;
    *out = {reinterpret_cast<const uint8_t*>(data), decoded, encoded};
    return true;
  }
  return false;
}

// Decodes the section into out (capacity bytes); false for a bad escape or
// when the bytes do not fit. count receives the decoded bytes.
[[nodiscard]] bool Decode(const Section& section, uint8_t* out, size_t capacity, size_t* count) {
  size_t written = 0;
  for (uint32_t i = 0; i < section.encoded;) {
    uint8_t byte = section.data[i++];
    if (byte == kEscape) {
      if (i >= section.encoded) return false;
      const uint8_t code = section.data[i++];
      if (code == kEscapedLineFeed) {
        byte = 0x0A;
      } else if (code == kEscapedEscape) {
        byte = kEscape;
      } else {
        return false;
      }
    }
    if (written >= capacity) return false;
    out[written++] = byte;
  }
  *count = written;
  return true;
}

[[nodiscard]] uint8_t ReverseBits(uint8_t byte) {
  uint8_t reversed = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (byte & (1u << bit)) reversed = static_cast<uint8_t>(reversed | 0x80u >> bit);
  }
  return reversed;
}

[[nodiscard]] uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// The last bulk OUT endpoint of alternate setting 0 of the first interface
// of the active configuration; 0 when there is none; -1 without a
// configuration descriptor.
[[nodiscard]] int FindLoadEndpoint(libusb_device_handle* usb) {
  const UsbBackend* backend = GetUsbBackend();
  int active = 0;
  if (backend->get_configuration(usb, &active) != 0) return -1;
  libusb_device_descriptor device{};
  if (backend->get_device_descriptor(backend->get_device(usb), &device) != 0) return -1;
  std::vector<uint8_t> buffer(kConfigDescriptorSize);
  for (uint8_t index = 0; index < device.bNumConfigurations; ++index) {
    const int received = backend->control_transfer(
        usb, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
        static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | index), 0, buffer.data(),
        kConfigDescriptorSize, kVr20TimeoutMs);
    if (received < 9 || buffer[1] != LIBUSB_DT_CONFIG || buffer[5] != active) continue;
    const int total = std::min<int>(Le16(buffer.data() + 2), received);
    int first_interface = -1;
    bool in_setting_0 = false;
    int endpoint = 0;
    for (int offset = buffer[0]; offset + 2 <= total;) {
      const uint8_t length = buffer[offset];
      if (length < 2 || offset + length > total) break;
      const uint8_t type = buffer[offset + 1];
      if (type == LIBUSB_DT_INTERFACE && length >= 4) {
        if (first_interface < 0) first_interface = buffer[offset + 2];
        in_setting_0 = buffer[offset + 2] == first_interface && buffer[offset + 3] == 0;
      } else if (type == LIBUSB_DT_ENDPOINT && length >= 4 && in_setting_0) {
        const uint8_t address = buffer[offset + 2];
        const uint8_t attributes = buffer[offset + 3];
        if ((address & LIBUSB_ENDPOINT_IN) == 0 &&
            (attributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK) {
          endpoint = address;
        }
      }
      offset += length;
    }
    return endpoint;
  }
  return -1;
}

struct SetupStep {
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint32_t pause_after_ms;
};

// FX2 set-up of the FPGA load.
const SetupStep kSetupAlternative[] = {
    {kVr20SfrWrite, 0xB5, 0x50, 0},   {kVr20Fx2Write, 0xE618, 0x11, 0},
    {kVr20Fx2Write, 0xE601, 0xD0, 0}, {kVr20SfrWrite, 0xB0, 0x10, kSetupStepMs},
    {kVr20SfrWrite, 0x80, 0x08, kSetupStepMs}, {kVr20Fx2Write, 0xE618, 0x10, 0},
};
const SetupStep kSetupUsual[] = {
    {kVr20Fx2Write, 0xE601, 0xD3, kSetupStepMs},
    {kVr20SfrWrite, 0x80, 0x08, kSetupStepMs},
};

// Sends one set-up step: true when the controller took it.
[[nodiscard]] bool Send(ZTDEVICEHANDLE* handle, const SetupStep& step) {
  if (VrReqUSB20(handle, step.request, step.value, step.index, nullptr, 0, 1) != 0) return false;
  if (step.pause_after_ms != 0) Sleep(step.pause_after_ms);
  return true;
}

// Gives the buffer back and returns to the streaming setting.
[[nodiscard]] uint8_t EndLoad(ZTUSBDEVICE* record, uint8_t* buffer, uint8_t result) {
  std::free(buffer);
  // The load already failed and that is answered: the return to the
  // streaming setting is a best effort.
  (void)SetInterfaceUSB20(record, kAltStream);
  return result;
}

}  // namespace

extern "C" {

uint8_t ParseFirmwareFileUSB20(ZTDEVICEHANDLE* handle, const char* text, size_t size) {
  Section section{};
  if (!FindSection(text, size, kFirmwareMarker, &section)) return kLoadFailed;
  if (section.decoded > kFx2RamSize) return kLoadFailed;
  std::vector<uint8_t> image(kFx2RamSize);
  size_t count = 0;
  if (!Decode(section, image.data(), image.size(), &count) || count != section.decoded) {
    return kLoadFailed;
  }
  uint8_t cpu = 1;
  if (VrReqUSB20(handle, kVr20RamWrite, kFx2CpuControl, 0, &cpu, 1, 1) != 0) return kLoadFailed;
  for (size_t at = 0; at < count; at += kFx2FirmwarePiece) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(kFx2FirmwarePiece, count - at));
    if (VrReqUSB20(handle, kVr20RamWrite, static_cast<uint16_t>(at), 0, image.data() + at, piece,
                   1) != 0) {
      return kLoadFailed;
    }
  }
  cpu = 0;
  if (VrReqUSB20(handle, kVr20RamWrite, kFx2CpuControl, 0, &cpu, 1, 1) != 0) return kLoadFailed;
  return 0;
}

uint8_t LoadBit(ZTDEVICEHANDLE* handle, const char* text, size_t size, bool alternative) {
  if (handle == nullptr || handle == kZtInvalidHandle) return kLoadFailed;
  ZTUSBDEVICE* record = handle->device;
  if (record == nullptr || record == kUsb20OpenFailed || record->usb_handle == nullptr ||
      record->usb_handle == kZtUsbNoHandle) {
    return kLoadFailed;
  }
  const int endpoint = FindLoadEndpoint(record->usb_handle);
  if (endpoint < 0) {
    KV_LOG(KV_DL_ERROR, "LoadBit: Could not get config descriptor!!!\n");
    return kLoadFailed;
  }
  if (endpoint == 0) {
    KV_LOG(KV_DL_ERROR, "LoadBit: Could not find endpoint!!!\n");
    return kLoadFailed;
  }
  if (!SetInterfaceUSB20(record, kAltLoad)) {
    KV_LOG(KV_DL_ERROR, "LoadBit: Could not set interface 0!!!\n");
    return kLoadFailed;
  }
  Sleep(kLoadSettleMs);
  Section section{};
  if (!FindSection(text, size, kBitstreamMarker, &section)) {
    return EndLoad(record, nullptr, kLoadFailed);
  }
  const size_t length = section.decoded / kBitBlock * kBitBlock + kBitBlock;
  auto* buffer = static_cast<uint8_t*>(std::malloc(length));
  if (buffer == nullptr) {
    KV_LOG(KV_DL_TRACE, "LoadBit: Can't allocate memory!!!\n");
    return EndLoad(record, nullptr, kLoadNoMemory);
  }
  // A refused set-up step leaves the FPGA unready for the bitstream.
  bool ready = Send(handle, {kVr20SfrWrite, 0x80, 0x00, 0});
  if (alternative) {
    for (const SetupStep& step : kSetupAlternative) ready = ready && Send(handle, step);
  } else {
    for (const SetupStep& step : kSetupUsual) ready = ready && Send(handle, step);
  }
  ready = ready && Send(handle, {kVr20Fx2Write, 0xE601, 0xF3, 0});
  if (!ready) {
    KV_LOG(KV_DL_ERROR, "LoadBit: FPGA set-up refused!!!\n");
    return EndLoad(record, buffer, kLoadFailed);
  }
  size_t count = 0;
  if (!Decode(section, buffer, length, &count) || count != section.decoded) {
    return EndLoad(record, buffer, kLoadFailed);
  }
  std::memset(buffer + count, 0xFF, length - count);
  for (size_t i = 0; i < length; ++i) buffer[i] = ReverseBits(buffer[i]);
  const UsbBackend* usb = GetUsbBackend();
  for (size_t at = 0; at < length; at += kBitBlock) {
    int transferred = 0;
    const int result = usb->bulk_transfer(record->usb_handle, static_cast<unsigned char>(endpoint),
                                          buffer + at, static_cast<int>(kBitBlock), &transferred,
                                          kBitTransferTimeoutMs);
    if (result != 0 || transferred != static_cast<int>(kBitBlock)) {
      KV_LOG(KV_DL_ERROR, "LoadBit: USB  writing error!!!\n");
      return EndLoad(record, buffer, kLoadUsbWriteError);
    }
  }
  std::free(buffer);
  if (!SetInterfaceUSB20(record, kAltStream)) {
    KV_LOG(KV_DL_ERROR, "LoadBit: Could not set interface 3!!!\n");
    return kLoadFailed;
  }
  return 0;
}

}  // extern "C"
