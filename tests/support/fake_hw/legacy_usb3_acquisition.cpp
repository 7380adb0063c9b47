// The legacy USB 3.0 camera's own stream under the host's acquisition
// (LegacyUsb3Camera::StreamOnAcquisition): kept apart from the camera's
// requests so that a program which never turns it on does not carry the
// zk frame layout.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace fakehw {

namespace {

constexpr uint8_t kStreamIn = 0x81;
// The first context word's low byte: the depth in bits 0-3, packing in bit 4.
constexpr uint32_t kContextDepthMask = 0x0F;
constexpr uint32_t kContextPacked = 0x10;
// The stream's USB packet (SuperSpeed).
constexpr uint32_t kAcquisitionPacket = 1024;

}  // namespace

void LegacyUsb3Camera::StreamOnAcquisition(WindowDecoder decoder, uint32_t per_second) {
  if (!decoder || per_second == 0) return;
  LegacyFrameSource& source = frame_source();
  {
    std::lock_guard<std::mutex> guard(lock_);
    window_decoder_ = std::move(decoder);
    acquisition_start_ = [this] { StartAcquisitionStream(); };
  }
  source.SetGate([this] { return acquisition_sending_.load(); });
  source.SetPacketFormatter([this](const LegacyFrameSource::Frame& frame) {
    std::shared_ptr<ZaCameraStream> stream = AcquisitionStream();
    return stream ? stream->NextTransfer(stream->transfer_bytes()) : std::vector<uint8_t>(frame.size, 0);
  });
  source.Start(kAcquisitionPacket, per_second, UINT64_MAX);
}

std::shared_ptr<ZaCameraStream> LegacyUsb3Camera::AcquisitionStream() {
  // The camera's transfer is the host's: whole packets of the length of the
  // transfers the host keeps waiting on the stream endpoint. Read before the
  // stream's lock is taken (a request of the host holds the bus's lock while
  // it starts a stream under that lock).
  const int length = bus_->pending_length_on(device_, kStreamIn);
  std::lock_guard<std::mutex> guard(acquisition_lock_);
  if (!acquisition_stream_ && acquisition_next_) {
    if (length < static_cast<int>(kAcquisitionPacket)) return nullptr;
    const ZaStreamFrame frame = *acquisition_next_;
    const uint16_t mask = static_cast<uint16_t>((1u << frame.bits) - 1);
    acquisition_stream_ = std::make_shared<ZaCameraStream>(
        kAcquisitionPacket, static_cast<uint32_t>(length) / kAcquisitionPacket, frame,
        [mask](uint32_t x, uint32_t y, uint32_t f) {
          return static_cast<uint16_t>((x * 37 + y * 101 + f * 577) & mask);
        });
    acquisition_next_.reset();
  }
  return acquisition_stream_;
}

void LegacyUsb3Camera::StartAcquisitionStream() {
  acquisition_sending_ = false;
  SensorWindow window;
  const auto bank = sensor_.find(options_.sensor_format);
  const std::map<uint16_t, uint16_t> none;
  if (!window_decoder_(fpga_, bank != sensor_.end() ? bank->second : none, &window) ||
      window.width == 0 || window.height == 0) {
    return;
  }
  const auto context = fpga_.find(kContextWordRegister);
  const uint32_t word = context != fpga_.end() ? context->second : 0;
  const auto bits = static_cast<uint8_t>(word & kContextDepthMask);
  if (bits != 8 && bits != 10 && bits != 12) return;
  const ZaStreamFrame frame = ZkStreamFrame(window.width, window.height, bits,
                                            static_cast<uint8_t>(word >> 8),
                                            (word & kContextPacked) != 0);
  {
    std::lock_guard<std::mutex> guard(acquisition_lock_);
    acquisition_stream_.reset();
    acquisition_next_ = frame;
  }
  acquisition_frame_ = frame;
  ++acquisition_streams_;
  acquisition_sending_ = true;
}

}  // namespace fakehw
