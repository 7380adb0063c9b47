// Limits of the acquisition buffer and transport names (see the header).
#include "kvApi/kv3AcqBufferParams.h"

#include <algorithm>
#include <limits>

#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3State.h"
#include "legacy/ztAcquisition.h"

namespace {

// Families by number.
constexpr uint32_t kZt = 0;
constexpr uint32_t kZf = 1;
constexpr uint32_t kZa = 2;
constexpr uint32_t kZy = 3;
constexpr uint32_t kZk = 5;
constexpr uint32_t kZe = 6;

// The zy family's fixed acquisition buffer range.
constexpr int32_t kZyBufferMin = 32768000;
constexpr int32_t kZyBufferMax = 1073741824;
// Both ends lie on this step: the minimum is 8000 steps and the maximum 262144.
constexpr int32_t kZyBufferStep = 4096;
// At most this many transport buffers fit into the acquisition buffer.
constexpr uint64_t kBufferTransfersMax = 2048;
// Transport buffer sizes in packets: zf, za, zk and ze.
constexpr uint64_t kZfPacketsMin = 5;
constexpr uint64_t kZfPacketsMax = 100;
constexpr uint64_t kZaPacketsMin = 64;
constexpr uint64_t kZaPacketsMax = 1024;
constexpr uint64_t kUsb3PacketsMin = 64;
constexpr uint64_t kUsb3PacketsMax = 4096;
// The zf family's packet sizes: 1312 + 144 n for n from 0 to 31.
constexpr int32_t kZfPacketSizeMin = 1312;
constexpr int32_t kZfPacketSizeMax = 5776;
// Fixed commit counts: zt and zf, za, zy; the zk and ze minimum.
constexpr int32_t kZtZfCommit = 10;
constexpr int32_t kZaCommit = 46;
constexpr int32_t kZyCommit = 1;
constexpr int32_t kCommitMin = 3;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Keeps the low 32 bits without saturating, so 0x80000000 would come out negative; a value that
// may pass the int32 limit has to be clamped before the call.
[[nodiscard]] int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// The transport buffer commit count of the camera, read under the blocking
// context.
[[nodiscard]] int32_t CommitCount(ZTDEVICEHANDLE* handle, uint64_t* count) {
  // The last argument must match the one given to the release below. On null there is nothing to
  // release and `*count` stays as the caller set it.
  _CAMERA* camera = ztAcquireCameraContext(handle, 1);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  *count = ztTransportBufferCommitCount(camera);
  ztReleaseCameraContext(handle, camera, 1);
  return KV_OK;
}

}  // namespace

int32_t kv3API_AcqBufferSizeRange(ZTDEVICEHANDLE* handle, const kv3API_State* state,
                                  Kv3IntRange* out) {
  const int32_t value = static_cast<int32_t>(state->AcqBufferSize);
  const uint32_t family = state->Family;
  // Answered from constants before the camera context is taken, so this family's range does not
  // depend on the context being available.
  if (family == kZy) {
    *out = {value, kZyBufferMin, kZyBufferMax, kZyBufferStep};
    return KV_OK;
  }
  if (family != kZa && family != kZk && family != kZe) return KV_NOT_SUPPORTED_PARAM;
  uint64_t k = 0;
  const int32_t locked = CommitCount(handle, &k);
  if (locked != KV_OK) return locked;
  // The ze family counts the sensor's whole mode, the others the image.
  const uint64_t w = family == kZe ? state->ModeDescriptor[0] : state->Width;
  const uint64_t h = family == kZe ? state->ModeDescriptor[1] : state->Height;
  const uint64_t bytes_per_pixel = state->OutputBitDepth < 9 ? 1 : 2;
  const uint64_t u = state->TransferSize;
  // Whole transfers only, since the division rounds down; a transfer size of 0 must not reach it.
  const uint64_t transfers_per_frame = u == 0 ? 0 : w * h * bytes_per_pixel / u;
  // With u = 1048576, k = 10 and a 2048 x 2048 image at one byte per pixel, a frame takes 4
  // transfers. The candidates are 10485760, 48234496 and 15 * u = 15728640, so the memory limit
  // wins.
  const uint64_t minimum =
      std::max({u * k, kKv3TransportMemoryLimit, u * (3 * transfers_per_frame + 3)});
  // Held at the minimum so that small transfers cannot invert the range: u = 16384 gives only
  // 33554432, below 48234496. A u of 1048576 gives 2147483648, one past the int32 limit, hence the
  // clamp below.
  const uint64_t maximum = std::max(minimum, u * kBufferTransfersMax);
  *out = {value, Low32(minimum), maximum > static_cast<uint64_t>(kInt32Max) ? kInt32Max
                                                                            : Low32(maximum),
          Low32(u)};
  return KV_OK;
}

int32_t kv3API_TransportBufferSizeRange(ZTDEVICEHANDLE* handle, const kv3API_State* state,
                                        Kv3IntRange* out) {
  const uint32_t family = state->Family;
  if (family != kZf && family != kZa && family != kZk && family != kZe) {
    return KV_NOT_SUPPORTED_PARAM;
  }
  uint32_t packet = 0;
  const int32_t read = ztGetPacketSize(handle, &packet);
  if (read != KV_OK) return read;
  // Widened to 64 bits so that the packet multiples below cannot wrap while they are computed.
  const uint64_t p = packet;
  const int32_t value = static_cast<int32_t>(state->TransferSize);
  // A packet of 1312 bytes gives 6560 to 131200 in steps of 1312.
  if (family == kZf) {
    *out = {value, Low32(kZfPacketsMin * p), Low32(kZfPacketsMax * p), Low32(p)};
    return KV_OK;
  }
  if (family == kZa) {
    *out = {value, Low32(kZaPacketsMin * p), Low32(kZaPacketsMax * p), Low32(p)};
    return KV_OK;
  }
  uint64_t k = 0;
  const int32_t locked = CommitCount(handle, &k);
  if (locked != KV_OK) return locked;
  // The committed buffers together stay within the transport memory.
  uint64_t maximum = kUsb3PacketsMax * p;
  // With p = 1024 and k = 30 the packet limit 4194304 would commit 125829120 bytes, so the maximum
  // drops to 48234496 / 30 = 1607816, which need not be a multiple of the step. A count of 0 fails
  // the test, so it never divides.
  if (maximum * k > kKv3TransportMemoryLimit) maximum = kKv3TransportMemoryLimit / k;
  *out = {value, Low32(kUsb3PacketsMin * p), Low32(maximum), Low32(p)};
  return KV_OK;
}

int32_t kv3API_TransportPacketSizeRange(ZTDEVICEHANDLE* handle, const kv3API_State* state,
                                        Kv3IntRange* out) {
  uint32_t packet = 0;
  const int32_t read = ztGetPacketSize(handle, &packet);
  if (read != KV_OK) return read;
  const int32_t p = static_cast<int32_t>(packet);
  // Only this family gets a real range; for the others minimum and maximum both equal the current
  // size, which leaves nothing to choose.
  if (state->Family == kZf) {
    *out = {p, kZfPacketSizeMin, kZfPacketSizeMax, 1};
  } else {
    *out = {p, p, p, 1};
  }
  return KV_OK;
}

int32_t kv3API_TransportBufferCommitRange(ZTDEVICEHANDLE* handle, const kv3API_State* state,
                                          Kv3IntRange* out) {
  // Fixed counts are answered with equal limits and step 0, without touching the camera.
  switch (state->Family) {
    case kZt:
    case kZf:
      *out = {kZtZfCommit, kZtZfCommit, kZtZfCommit, 0};
      return KV_OK;
    case kZa:
      *out = {kZaCommit, kZaCommit, kZaCommit, 0};
      return KV_OK;
    case kZy:
      *out = {kZyCommit, kZyCommit, kZyCommit, 0};
      return KV_OK;
    case kZk:
    case kZe: {
      uint64_t k = 0;
      const int32_t locked = CommitCount(handle, &k);
      if (locked != KV_OK) return locked;
      const uint64_t u = state->TransferSize;
      // The counterpart of the limit in kv3API_TransportBufferSizeRange: there the count bounds
      // the size, here the size bounds the count. Transfers of 1048576 bytes allow 46 buffers.
      const uint64_t maximum = u == 0 ? 0 : kKv3TransportMemoryLimit / u;
      *out = {Low32(k), kCommitMin, Low32(maximum), 1};
      return KV_OK;
    }
    default:
      return KV_NOT_SUPPORTED_PARAM;
  }
}
