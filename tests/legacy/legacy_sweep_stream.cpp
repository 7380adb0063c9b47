// Frames from a camera of the legacy failure sweep (legacy_sweep_stream.h).
//
// The present mode is read from the library before the acquisition starts
// (zk and ze: the sensor bridge's current mode record; za, zy, zf and zl:
// the timing set the loader put into the descriptor ring last; zt: the field
// description the frame API reports), the kit camera streams frames of it in
// its family's own shape through the kit's stream helpers, and every field
// taken is held against that mode: its size, and its pixels against what the
// camera sent for it.
//
// Pacing: the framed streams (zk, za, zy, ze) stay at most one frame ahead
// of the field checked last, so that the field under check is never written
// over. The packet streams (zt, zf, zl) send one transfer whenever the
// reader finds nothing queued; a zt transfer may hold several fields, and
// the zt ring reuses the buffer just taken once four more fields complete,
// so a zt field is taken only after the library walked the whole transfer.
#include "tests/legacy/legacy_sweep_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zaFamily.h"
#include "legacy/zeFamily.h"
#include "legacy/zfSequence.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztSalBridge.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/legacy_frame_source.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/za_camera_stream.h"
#include "tests/support/fake_hw/ze_camera_stream.h"
#include "tests/support/fake_hw/zf_camera_stream.h"
#include "tests/support/fake_hw/zt_camera_stream.h"

namespace legacy_sweep {
namespace stream_detail {

using Clock = std::chrono::steady_clock;

// The longest wait for one field, and the reader's look between two waits.
constexpr uint32_t kFieldWaitMs = 3000;
constexpr uint32_t kLookMs = 10;
// The longest wait for the library's walk of a granted zt transfer.
constexpr uint32_t kWalkWaitMs = 1000;
constexpr DWORD kLockMs = 1000;

std::string Text(const char* what, int64_t value) { return what + std::to_string(value); }

std::string TransferText(int64_t bytes) {
  return "the host's transfers are " + std::to_string(bytes) + " bytes";
}

// A test image: values differ between neighbouring columns, lines and frames.
uint16_t SourceValue(uint32_t x, uint32_t y, uint64_t frame) {
  return static_cast<uint16_t>(x * 37 + y * 101 + frame * 577 + (x * y) % 13);
}

// The first place where `got` (n bytes) differs from `want`, "" when none.
std::string CompareBytes(const uint8_t* got, const std::vector<uint8_t>& want) {
  const auto at = std::mismatch(want.begin(), want.end(), got);
  if (at.first == want.end()) return "";
  const size_t i = static_cast<size_t>(at.first - want.begin());
  return "byte " + std::to_string(i) + " of the payload is " + std::to_string(got[i]) +
         ", the camera sent " + std::to_string(want[i]);
}

// A field against what its mode gives (`source` names where the sizes come
// from): its size, then its payload against the bytes the camera sent. ""
// when the sizes agree (the payload's content is the caller's to compare).
std::string SizesOf(const ZtFieldRecord* field, uint32_t width, uint32_t height, uint32_t expected,
                    size_t sent, const char* source) {
  if (field->image_width != width || field->image_height != height) {
    return "a frame of " + std::to_string(field->image_width) + " x " +
           std::to_string(field->image_height) + ", " + source + " gives " + std::to_string(width) +
           " x " + std::to_string(height);
  }
  if (field->data_bytes != expected || sent != expected) {
    return "a payload of " + std::to_string(field->data_bytes) + " bytes (" + std::to_string(sent) +
           " sent), " + source + " gives " + std::to_string(expected);
  }
  return "";
}

// One family's stream shape and check.
class FamilyStream {
 public:
  virtual ~FamilyStream() = default;
  // Reads the camera's present mode from the library: "" or why there is
  // none to stream.
  virtual std::string ReadMode(_CAMERA* camera) = 0;
  // Makes the kit stream of the mode (the acquisition runs: the host's
  // transfer size is known) and starts it on `source` for a run that takes
  // `fields` fields, with `extra_lines` lines more than the mode has (a
  // camera of the wrong size): "" or why it could not.
  virtual std::string Start(ZTDEVICEHANDLE* handle, fakehw::LegacyFrameSource& source,
                            uint32_t fields, uint32_t extra_lines) = 0;
  // The reader found nothing queued (the packet streams send a transfer).
  virtual void Idle() {}
  // A field is ready: waits (bounded) until taking it is safe.
  virtual void Settle(_CAMERA*) {}
  // The stream place (frame or field number) a taken field holds.
  virtual int64_t PlaceOf(const ZtFieldRecord* field) const = 0;
  // "" when the field is whole and of the mode's size, else what is wrong.
  virtual std::string Check(const ZtFieldRecord* field, int64_t place) = 0;
  // The field at `place` was checked: the camera may run on.
  void Taken(int64_t place) { taken_ = place; }

 protected:
  std::atomic<int64_t> taken_{-1};
};

// The camera's transfers must be the host's: "" or the mismatch.
std::string SameTransfer(const _CAMERA* camera, uint32_t camera_bytes) {
  const int64_t host = camera->stream_max_buffer_size;
  if (host == static_cast<int64_t>(camera_bytes)) return "";
  return TransferText(host) + ", the camera's " + std::to_string(camera_bytes);
}

// ---- zk, za and zy: the za frame layout in USB packets ------------------------------------

// The families whose frames the kit's za camera stream sends: the frame's
// size and the host's packet set-up, then one start and one payload check.
class ZaLayoutStream : public FamilyStream {
 protected:
  // Reads the host's packet set-up.
  void ReadPackets(_CAMERA* camera) {
    packet_ = *ztctx::packet_size(camera);
    pptb_ = *ztctx::pptb(camera);
  }
  std::string StartFrame(ZTDEVICEHANDLE* handle, fakehw::LegacyFrameSource& source,
                         uint32_t fields, const fakehw::ZaStreamFrame& frame) {
    stream_ = std::make_unique<fakehw::ZaCameraStream>(
        packet_, pptb_, frame,
        [](uint32_t x, uint32_t y, uint32_t f) { return SourceValue(x, y, f); });
    const std::string transfer = SameTransfer(handle->camera, stream_->transfer_bytes());
    if (!transfer.empty()) return transfer;
    stream_->StreamOn(source, uint64_t{fields + 2} * stream_->transfers_per_frame(), &taken_, 0);
    return "";
  }
  // The field's sizes against the family's, with the payload the camera
  // sent at `place`: "" and the payload, or what is wrong.
  std::string Sizes(const ZtFieldRecord* field, int64_t place, uint32_t expected,
                    const char* of, std::vector<uint8_t>* sent) const {
    *sent = stream_->PlainPayload(static_cast<uint32_t>(place));
    return SizesOf(field, width_, height_, expected, sent->size(), of);
  }
 public:
  int64_t PlaceOf(const ZtFieldRecord* field) const override { return field->field_counter; }

 protected:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t packet_ = 0;
  uint32_t pptb_ = 0;
  std::unique_ptr<fakehw::ZaCameraStream> stream_;
};

// ---- zk: the za frame layout with the zk header (USB 3.0) -------------------------------

class ZkStream : public ZaLayoutStream {
 public:
  std::string ReadMode(_CAMERA* camera) override {
    mode_ = ztSalStateOf(camera)->current;
    width_ = zkFrameWidth(&mode_);
    height_ = zkFrameHeight(&mode_);
    if (width_ == 0 || height_ == 0 || mode_.effective_bits == 0) {
      return "the library holds no present mode (its current mode record is empty)";
    }
    const uint32_t bits = mode_.effective_bits;
    packed_ = ztAcquisitionStateOf(camera)->data_packing != 0 && bits >= 10 && bits <= 14;
    ReadPackets(camera);
    return "";
  }
  std::string Start(ZTDEVICEHANDLE* handle, fakehw::LegacyFrameSource& source,
                    uint32_t fields, uint32_t extra_lines) override {
    return StartFrame(handle, source, fields,
                      fakehw::ZkStreamFrame(width_, height_ + extra_lines,
                                            static_cast<uint8_t>(mode_.effective_bits),
                                            mode_.ring_slot, packed_));
  }
  std::string Check(const ZtFieldRecord* field, int64_t place) override {
    std::vector<uint8_t> sent;
    const std::string sizes =
        Sizes(field, place, zkExpectedPayload(&mode_, static_cast<uint8_t>(field->format)),
              "the mode", &sent);
    return sizes.empty() ? CompareBytes(field->data, sent) : sizes;
  }

 private:
  TGModeDescriptor mode_{};
  bool packed_ = false;
};

// ---- za and zy: scrambled za frames (USB 2.0) --------------------------------------------

// A za payload as the host sees it once each USB packet's scrambling is
// undone (the first packet's payload follows the 16-byte header).
std::vector<uint8_t> Descrambled(const uint8_t* data, uint32_t bytes, uint32_t packet) {
  std::vector<uint8_t> out(data, data + bytes);
  const size_t first =
      std::min<size_t>((packet - kZaHeaderSize) & ~size_t{1}, bytes);
  zaDescrambleSegment(out.data(), first);
  for (size_t at = first; at < bytes; at += packet) {
    zaDescrambleSegment(out.data() + at, std::min<size_t>(packet, bytes - at));
  }
  return out;
}

class ZaStream : public ZaLayoutStream {
 public:
  std::string ReadMode(_CAMERA* camera) override {
    // The timing set the mode was loaded with: the loader moved the ring
    // index on past it.
    const uint32_t loaded = (*ztctx::descriptor_ring_index(camera) + 255) & 0xFF;
    set_ = *tgRingDescriptor(camera, loaded);
    width_ = zaFrameWidth(&set_);
    height_ = zaFrameHeight(&set_);
    if (set_.sequence == -1 || width_ == 0 || height_ == 0 || set_.effective_bits == 0) {
      return "the library holds no loaded timing set";
    }
    ReadPackets(camera);
    if (packet_ <= kZaHeaderSize) return Text("the library's packet size is ", packet_);
    return "";
  }
  std::string Start(ZTDEVICEHANDLE* handle, fakehw::LegacyFrameSource& source,
                    uint32_t fields, uint32_t extra_lines) override {
    return StartFrame(handle, source, fields,
                      fakehw::ZaStreamFrame{width_, height_ + extra_lines,
                                            static_cast<uint8_t>(set_.effective_bits),
                                            set_.ring_slot, true});
  }
  std::string Check(const ZtFieldRecord* field, int64_t place) override {
    std::vector<uint8_t> sent;
    const std::string sizes = Sizes(field, place, zaExpectedPayload(&set_), "the timing set", &sent);
    if (!sizes.empty()) return sizes;
    if ((field->format & kZaFormatPacked) == 0) return "a frame the library took as plain";
    const std::vector<uint8_t> plain = Descrambled(field->data, field->data_bytes, packet_);
    return CompareBytes(plain.data(), sent);
  }

 private:
  TGModeDescriptor set_{};
};

// ---- ze: leader, payload and trailer transfers (USB 3.0) --------------------------------

class ZeStream : public FamilyStream {
 public:
  std::string ReadMode(_CAMERA* camera) override {
    mode_ = ztSalStateOf(camera)->current;
    width_ = zkFrameWidth(&mode_);
    height_ = zkFrameHeight(&mode_);
    if (width_ == 0 || height_ == 0 || mode_.effective_bits == 0) {
      return "the library holds no present mode (its current mode record is empty)";
    }
    packed_ = ztAcquisitionStateOf(camera)->data_packing != 0;
    return "";
  }
  std::string Start(ZTDEVICEHANDLE* handle, fakehw::LegacyFrameSource& source,
                    uint32_t fields, uint32_t extra_lines) override {
    const int64_t transfer = handle->camera->stream_max_buffer_size;
    if (transfer <= 0) return TransferText(transfer);
    const fakehw::ZeStreamFrame frame{
        width_, height_ + extra_lines, mode_.ring_slot,
        static_cast<uint8_t>(packed_ ? mode_.effective_bits : 16), packed_};
    stream_ = std::make_unique<fakehw::ZeCameraStream>(
        static_cast<uint32_t>(transfer), frame,
        [](uint32_t x, uint32_t y, uint32_t f) { return SourceValue(x, y, f); });
    // The first frame goes at once, then one frame ahead of the one checked.
    stream_->StreamOn(source, fields + 2, &taken_, 1);
    return "";
  }
  // The block counts run from 1.
  int64_t PlaceOf(const ZtFieldRecord* field) const override {
    return int64_t{field->field_counter} - 1;
  }
  std::string Check(const ZtFieldRecord* field, int64_t place) override {
    const uint32_t expected = zeExpectedPayload(width_, height_, mode_.effective_bits, packed_);
    const std::vector<uint8_t> sent = stream_->Payload(static_cast<uint32_t>(place));
    const std::string sizes = SizesOf(field, width_, height_, expected, sent.size(), "the mode");
    return sizes.empty() ? CompareBytes(field->data, sent) : sizes;
  }

 private:
  TGModeDescriptor mode_{};
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool packed_ = false;
  std::unique_ptr<fakehw::ZeCameraStream> stream_;
};

// ---- the packet streams: one transfer each time the reader finds nothing ----------------

class PacketStream : public FamilyStream {
 public:
  void Idle() override { grants_.store(1); }

 protected:
  // The gate of the kit's stream switch: one transfer per grant.
  bool TakeGrant() {
    int32_t grants = grants_.load();
    return grants > 0 && grants_.compare_exchange_strong(grants, grants - 1);
  }
  std::atomic<int32_t> grants_{1};
};

// ---- zt: 4640-byte packets of 12-bit field lines ----------------------------------------

class ZtStream : public PacketStream {
 public:
  std::string ReadMode(_CAMERA* camera) override {
    // As the frame API reports it: the description waiting for the status
    // poll while a new sequence waits, else the current parity's. The camera
    // delivers its fields with that parity.
    const bool pending = ztLoadFlag(*ztctx::tg_pending_switch(camera)) != 0;
    parity_ = pending ? (*ztctx::field_description_index(camera) ^ 1u) & 1u
                      : ztLoadFlag(*ztctx::field_parity(camera)) & 1u;
    description_ = *ztFieldDescription(camera, parity_);
    if (description_.line_length == 0 || description_.lines_per_field == 0 ||
        description_.fields == 0) {
      return "the library holds no present mode (no field description)";
    }
    return "";
  }
  std::string Start(ZTDEVICEHANDLE* handle, fakehw::LegacyFrameSource& source,
                    uint32_t /*fields*/, uint32_t extra_lines) override {
    const int64_t transfer = handle->camera->stream_max_buffer_size;
    if (transfer < fakehw::ZtCameraStream::kPacketSize) {
      return TransferText(transfer);
    }
    fakehw::ZtStreamMode mode;
    mode.htotal = description_.line_length;
    mode.lines_per_field = description_.lines_per_field + extra_lines;
    mode.fields_per_frame = description_.fields;
    // The camera's values are 12-bit.
    completed_before_ = Completed(handle->camera);
    stream_ = std::make_unique<fakehw::ZtCameraStream>(
        mode, [](uint32_t x, uint32_t y, uint64_t f) {
          return static_cast<uint16_t>(SourceValue(x, y, f) & 0xFFF);
        });
    stream_->SetParity(static_cast<uint8_t>(parity_));
    source.SetPacketFormatter(stream_->Formatter());
    source.SetGate([this] { return TakeGrant(); });
    source.Start(static_cast<uint32_t>(transfer), 0, uint64_t{1} << 30);
    return "";
  }
  // The library counts every field it completed (the count runs on from
  // earlier acquisitions); the camera has sent fields_sent() whole ones of
  // this run. A transfer the camera could not hand over leaves the two
  // apart: the wait is bounded.
  void Settle(_CAMERA* camera) override {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kWalkWaitMs);
    while (Clock::now() < end) {
      const uint32_t completed = Completed(camera) - completed_before_;
      if (grants_.load() == 0 && completed >= static_cast<uint32_t>(stream_->fields_sent())) {
        return;
      }
      Sleep(1);
    }
  }
  int64_t PlaceOf(const ZtFieldRecord* field) const override { return field->field_counter; }
  std::string Check(const ZtFieldRecord* field, int64_t place) override {
    const ZtFieldDescription* got = ztztFieldDescription(field);
    const uint32_t length = description_.line_length;
    const uint32_t lines = description_.lines_per_field;
    if (got->line_length != length || got->lines_per_field != lines) {
      return "a field of " + std::to_string(got->lines_per_field) + " lines of " +
             std::to_string(got->line_length) + ", the mode gives " + std::to_string(lines) +
             " of " + std::to_string(length);
    }
    const uint64_t pixels = uint64_t{length} * lines;
    const uint64_t packets = (pixels + kZtPixelsPerPacket - 1) / kZtPixelsPerPacket;
    if (field->packets_received != packets) {
      return Text("packets stored: ", field->packets_received) +
             Text(", the mode's field takes ", static_cast<int64_t>(packets));
    }
    const auto* values = reinterpret_cast<const uint16_t*>(field->data);
    for (uint32_t line = 0; line < lines; ++line) {
      for (uint32_t i = 0; i < length; ++i) {
        const uint16_t want = stream_->LineValue(static_cast<int32_t>(place), line, i);
        const uint16_t value = values[size_t{line} * length + i];
        if (value != want) {
          return "line " + std::to_string(line) + " value " + std::to_string(i) + " is " +
                 std::to_string(value) + ", the camera sent " + std::to_string(want);
        }
      }
    }
    return "";
  }

 private:
  // The fields the library completed so far (read under the ring's lock).
  static uint32_t Completed(_CAMERA* camera) {
    uint32_t completed = 0;
    if (WaitForSingleObject(ztFieldQueueMutex(camera), kLockMs) == WAIT_OBJECT_0) {
      completed = *ztctx::frame_counter(camera);
      ReleaseMutex(ztFieldQueueMutex(camera));
    }
    return completed;
  }

  uint32_t parity_ = 1;
  uint32_t completed_before_ = 0;
  ZtFieldDescription description_{};
  std::unique_ptr<fakehw::ZtCameraStream> stream_;
};

// ---- zf and zl: zf packets of consecutive fields ----------------------------------------

class ZfStream : public PacketStream {
 public:
  std::string ReadMode(_CAMERA* camera) override {
    // The set the loader put into the ring last (under the TG load lock).
    HANDLE lock = ztTgLoadLock(camera);
    if (WaitForSingleObject(lock, kLockMs) != WAIT_OBJECT_0) return "the TG load lock stays held";
    const uint32_t loaded = (*ztctx::descriptor_ring_index(camera) + 255) & 0xFF;
    mode_ = *tgRingDescriptor(camera, loaded);
    ReleaseMutex(lock);
    if (mode_.sequence == -1 || mode_.row.Htotal <= 0 || mode_.lines_per_field == 0) {
      return "the library holds no loaded mode";
    }
    const uint32_t bits = mode_.effective_bits;
    if (bits != 8 && bits != 10 && bits != 12 && bits != 14) {
      return Text("the loaded mode has data bits: ", bits);
    }
    chunk_ = *ztctx::packet_size(camera);
    pptb_ = *ztctx::pptb(camera);
    if (chunk_ <= 16 || pptb_ == 0) return Text("the library's packet size is ", chunk_);
    return "";
  }
  std::string Start(ZTDEVICEHANDLE* handle, fakehw::LegacyFrameSource& source,
                    uint32_t /*fields*/, uint32_t extra_lines) override {
    // A block holds PPTB packets, never more than the host's transfer.
    const int64_t transfer = handle->camera->stream_max_buffer_size;
    const uint32_t packets =
        std::min<uint32_t>(pptb_, static_cast<uint32_t>(std::max<int64_t>(transfer, 0) / chunk_));
    if (packets == 0) return TransferText(transfer);
    fakehw::ZfStreamMode mode;
    mode.htotal = static_cast<uint32_t>(mode_.row.Htotal);
    mode.lines_per_field = mode_.lines_per_field + extra_lines;
    mode.fields_per_frame = static_cast<uint32_t>(std::max<int32_t>(mode_.row.dwFields, 1));
    mode.code = static_cast<uint8_t>(mode_.effective_bits);
    mode.ring_slot = mode_.ring_slot;
    const uint16_t mask = static_cast<uint16_t>((1u << mode.code) - 1);
    stream_ = std::make_unique<fakehw::ZfCameraStream>(
        chunk_, packets, mode, [mask](uint32_t x, uint32_t y, uint64_t f) {
          return static_cast<uint16_t>(SourceValue(x, y, f) & mask);
        });
    source.SetPacketFormatter(stream_->Formatter());
    source.SetGate([this] { return TakeGrant(); });
    source.Start(stream_->transfer_bytes(), 0, uint64_t{1} << 30);
    return "";
  }
  int64_t PlaceOf(const ZtFieldRecord* field) const override { return field->field_counter; }
  std::string Check(const ZtFieldRecord* field, int64_t place) override {
    const uint32_t htotal = static_cast<uint32_t>(mode_.row.Htotal);
    const uint32_t lines = mode_.lines_per_field;
    if (field->descriptor.row.Htotal != mode_.row.Htotal ||
        field->descriptor.lines_per_field != lines) {
      return "a field of " + std::to_string(field->descriptor.lines_per_field) + " lines of " +
             std::to_string(field->descriptor.row.Htotal) + ", the mode gives " +
             std::to_string(lines) + " of " + std::to_string(htotal);
    }
    if (field->packets_lost != 0) return Text("packets lost: ", field->packets_lost);
    if (field->unpacked == nullptr) return "a field without its pixels";
    for (uint32_t line = 0; line < lines; ++line) {
      for (uint32_t x = 0; x < htotal; ++x) {
        const uint16_t want = stream_->FieldPixel(static_cast<int32_t>(place), line, x);
        const uint16_t value = field->unpacked[size_t{line} * htotal + x];
        if (value != want) {
          return "line " + std::to_string(line) + " pixel " + std::to_string(x) + " is " +
                 std::to_string(value) + ", the camera sent " + std::to_string(want);
        }
      }
    }
    return "";
  }

 private:
  TGModeDescriptor mode_{};
  uint32_t chunk_ = 0;
  uint32_t pptb_ = 0;
  std::unique_ptr<fakehw::ZfCameraStream> stream_;
};

std::unique_ptr<FamilyStream> StreamOf(Family family) {
  switch (family) {
    case Family::kZk: return std::make_unique<ZkStream>();
    case Family::kZe: return std::make_unique<ZeStream>();
    case Family::kZt: return std::make_unique<ZtStream>();
    case Family::kZf:
    case Family::kZl: return std::make_unique<ZfStream>();
    case Family::kZa:
    case Family::kZy: return std::make_unique<ZaStream>();
  }
  return nullptr;
}

// The kit camera's stream and the USB device it sends on.
struct KitStream {
  fakehw::LegacyFrameSource* source = nullptr;
  fakehw::UsbDevice* device = nullptr;
};

KitStream KitStreamOf(SweepCamera& camera) {
  kvtest::LegacyCameraHarness& harness = camera.harness();
  if (harness.kit_camera() != nullptr) {
    return {&harness.kit_camera()->frame_source(), harness.kit_camera()->device()};
  }
  if (harness.fx2_camera() != nullptr) {
    return {&harness.fx2_camera()->frame_source(), harness.fx2_camera()->device()};
  }
  return {};
}

// Stops what a run started, whatever way it ends: the acquisition (its
// answer kept), then the kit's stream (its gate and formatter reach the
// run's stream, which goes next), and what the camera had not handed over.
class RunGuard {
 public:
  RunGuard(ZTDEVICEHANDLE* handle, const KitStream& kit) : handle_(handle), kit_(kit) {}
  ~RunGuard() { Stop(); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  void Started() { acquiring_ = true; }
  // "" or the stop's answer.
  std::string Stop() {
    std::string answer;
    if (acquiring_) {
      acquiring_ = false;
      const int32_t stopped = ztStopAcquisition(handle_);
      if (stopped != KV_OK) answer = Text("ztStopAcquisition answered ", stopped);
    }
    if (kit_.source != nullptr) {
      kit_.source->Stop();
      kit_.source->SetGate(nullptr);
      kit_.source->SetPacketFormatter(nullptr);
      kit_.device->ClearIn(kit_.source->endpoint());
      kit_.source = nullptr;
    }
    return answer;
  }

 private:
  ZTDEVICEHANDLE* handle_;
  KitStream kit_;
  bool acquiring_ = false;
};

// Takes the next field within kFieldWaitMs: null and `why` when none came.
ZtFieldRecord* NextField(ZTDEVICEHANDLE* handle, FamilyStream& stream, std::string* why) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kFieldWaitMs);
  for (;;) {
    const int32_t waited = ztWaitForField(handle, kLookMs);
    if (waited == KV_OK) {
      stream.Settle(handle->camera);
      ZtFieldRecord* field = nullptr;
      const int32_t taken = ztAcquireField(handle, &field);
      if (taken == KV_OK && field != nullptr) return field;
      if (taken != KV_NO_IMAGE) {
        *why = Text("ztAcquireField answered ", taken);
        return nullptr;
      }
    } else if (waited != KV_TIMEOUT) {
      *why = Text("ztWaitForField answered ", waited);
      return nullptr;
    }
    if (Clock::now() >= end) {
      *why = "no field came within " + std::to_string(kFieldWaitMs) + " ms";
      return nullptr;
    }
    stream.Idle();
  }
}

std::string DeliverFrames(SweepCamera& camera, int count, bool start_stream,
                          uint32_t extra_lines) {
  ZTDEVICEHANDLE* handle = camera.handle();
  if (handle == nullptr || handle->camera == nullptr) return "the camera is not open";
  const KitStream kit = KitStreamOf(camera);
  if (kit.source == nullptr || kit.device == nullptr) return "the camera has no kit stream";
  std::unique_ptr<FamilyStream> stream = StreamOf(camera.spec().family);
  if (!stream) return "no stream shape for the family";
  const std::string mode = stream->ReadMode(handle->camera);
  if (!mode.empty()) return mode;

  // Declared after the stream: stops the kit's use of it before it goes.
  RunGuard guard(handle, kit);
  // A stream starts with nothing of an earlier one left in the camera.
  kit.device->ClearIn(kit.source->endpoint());
  const int32_t started = ztStartAcquisition(handle);
  guard.Started();
  if (started != KV_OK) return Text("ztStartAcquisition answered ", started);
  if (start_stream) {
    const std::string how =
        stream->Start(handle, *kit.source, static_cast<uint32_t>(count), extra_lines);
    if (!how.empty()) return how;
  }
  int64_t last = -1;
  for (int n = 0; n < count; ++n) {
    std::string why;
    const ZtFieldRecord* field = NextField(handle, *stream, &why);
    if (field == nullptr) return Text("field ", n) + ": " + why;
    const int64_t place = stream->PlaceOf(field);
    if (place <= last) {
      return Text("field ", n) + Text(": number ", place) + Text(" after ", last);
    }
    const std::string wrong = stream->Check(field, place);
    if (!wrong.empty()) return Text("field ", n) + Text(" (number ", place) + "): " + wrong;
    last = place;
    stream->Taken(place);
  }
  return guard.Stop();
}

}  // namespace stream_detail

std::string DeliversFrames(SweepCamera& camera, int count) {
  return stream_detail::DeliverFrames(camera, count, true, 0);
}

}  // namespace legacy_sweep
