// The zf packet store: puts the packed pixels of one transfer packet into
// its field buffer as 16-bit pixels.
//
// The packed pixels of a field run on across its packets in groups of 16
// pixels (2 x code bytes a group), so a group may start in one packet and end
// in the next. The field header keeps the index of the packet stored last and
// the bytes of the group it left open; the next packet in order completes
// that group in a local buffer (the packet itself is never written). After a
// lost or repeated packet the open bytes are dropped and storing resumes at
// the first group that starts inside the packet.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "legacy/comStuff.h"
#include "legacy/zfFamily.h"
#include "legacy/ztFamilyContext.h"

namespace {

constexpr uint32_t kGroupPixels = 16;

[[nodiscard]] bool IsPixelCode(uint32_t code) { return code == 8 || code == 10 || code == 12 || code == 14; }

// Pixels of a given number of packed bytes (whole groups).
[[nodiscard]] uint64_t PixelsOf(uint64_t bytes, uint32_t group_bytes) {
  return bytes / group_bytes * kGroupPixels;
}

}  // namespace

extern "C" {

int32_t zf_WorkerFrameHook(_CAMERA* camera, void* field_entry, void* packet) {
  if (camera == nullptr || field_entry == nullptr || packet == nullptr) return 0;
  auto* field = static_cast<ZtFieldRecord*>(field_entry);
  const auto* bytes = static_cast<const uint8_t*>(packet);
  ZfPacketHeader header;
  std::memcpy(&header, bytes, sizeof(header));

  const uint32_t code = header.flags & 0xFu;
  if (!IsPixelCode(code)) return 0;  // nothing to store; the field stays open
  const uint32_t chunk = *ztctx::packet_size(camera);
  if (chunk <= kZfPacketHeaderSize || field->unpacked == nullptr) return 0;
  const int32_t htotal = field->descriptor.row.Htotal;
  if (htotal <= 0 || field->descriptor.lines_per_field == 0) return 0;

  const uint32_t g = 2 * code;  // bytes of a group of 16 pixels
  const uint64_t L = chunk - kZfPacketHeaderSize;
  const uint8_t* payload = bytes + kZfPacketHeaderSize;
  const uint64_t index = header.index;

  // The field's pixels; a buffer of known size that is smaller bounds them too.
  uint64_t field_pixels = static_cast<uint64_t>(htotal) * field->descriptor.lines_per_field;
  if (field->allocated_size != 0) {
    const auto* start = reinterpret_cast<const uint8_t*>(field);
    const auto* pixels = reinterpret_cast<const uint8_t*>(field->unpacked);
    if (pixels < start || static_cast<uint64_t>(pixels - start) >= field->allocated_size) return 0;
    field_pixels =
        std::min<uint64_t>(field_pixels, (field->allocated_size - (pixels - start)) / 2);
  }

  // Where the first group of this packet starts. In order, the bytes
  // left open by the last packet come first (e < 0); otherwise the group
  // alignment restarts at the first group boundary inside the packet.
  const uint64_t misalign = (index * L) % g;  // bytes of a group before this packet's start
  // A field buffer that has stored no packet yet holds no state of this field.
  const bool fresh = field->packets_received == 0 || field->last_packet_index < 0;
  const bool follows =
      !fresh && index == static_cast<uint64_t>(field->last_packet_index) + 1;
  const uint32_t open = fresh ? 0 : std::min<uint32_t>(field->carry_bytes, sizeof(field->carry));
  int64_t e = 0;
  if (follows && open == misalign) {
    e = -static_cast<int64_t>(open);
  } else {
    // A packet that follows the last one but whose group start was not kept
    // (after a loss the first group began beyond the last packet's end)
    // realigns without counting a loss.
    if (!follows && index != 0) ++field->packets_lost;
    e = static_cast<int64_t>((g - misalign) % g);
  }
  field->last_packet_index = static_cast<int32_t>(header.index);
  field->carry_bytes = 0;

  // The bytes to store run from the open bytes through the
  // payload from max(e, 0); whole groups are stored, the rest stays open.
  const uint32_t carried = e < 0 ? open : 0;
  const uint64_t skip = e > 0 ? static_cast<uint64_t>(e) : 0;
  const uint64_t from_payload = skip < L ? L - skip : 0;
  const uint64_t total = carried + from_payload;
  const uint64_t f = total / g * g;
  const uint64_t n = total - f;
  const uint8_t* data = payload + std::min(skip, L);
  uint8_t stream_head[32];  // the open bytes and the payload's first bytes
  std::memcpy(stream_head, field->carry, carried);
  if (carried != 0) {
    std::memcpy(stream_head + carried, data, std::min<uint64_t>(g - carried, from_payload));
  }
  // Keep the last n bytes of the stream for the next packet (n < g, and when
  // they reach back into the old open bytes the payload is too short for a group).
  uint8_t next_open[32];
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = f + i;  // position in the stream
    next_open[i] = at < carried ? field->carry[at] : data[at - carried];
  }
  std::memcpy(field->carry, next_open, n);
  field->carry_bytes = static_cast<uint32_t>(n);

  // The destination of the first stored group. The stream starts on a
  // group boundary of the field's packed bytes.
  const uint64_t stream_start = index * L + skip - carried;
  const uint64_t first_pixel = stream_start / g * kGroupPixels;
  if (first_pixel >= field_pixels) return 1;

  // Unpack, never past the field's end.
  const uint64_t room = field_pixels - first_pixel;
  const uint64_t pixels = std::min(PixelsOf(f, g), room);
  uint16_t* out = field->unpacked + first_pixel;
  if (f != 0) {
    uint64_t done = 0;
    uint64_t consumed = 0;
    if (carried != 0) {
      com_UnpackPixelGroups(code, stream_head, g, out, std::min<uint64_t>(kGroupPixels, pixels));
      done = kGroupPixels;
      consumed = g - carried;
    }
    if (done < pixels) {
      com_UnpackPixelGroups(code, data + consumed, f - (carried != 0 ? g : 0), out + done,
                            pixels - done);
    }
  }
  ++field->packets_received;
  return first_pixel + PixelsOf(f, g) >= field_pixels ? 1 : 0;
}

}  // extern "C"
