#include "platform/KvZip.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#define ZLIB_CONST
#include <zlib.h>

#include "platform/kv_log.h"

namespace {

// Local file header of a zip member, little-endian.
constexpr uint32_t kLocalHeaderSignature = 0x04034B50u;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kCompressedSizeOffset = 18;
constexpr uint64_t kUncompressedSizeOffset = 22;
constexpr uint64_t kNameLengthOffset = 26;
constexpr uint64_t kExtraLengthOffset = 28;

// Zero bytes kept after the plain data.
constexpr uint64_t kPlainPadding = 256;

// Deflate cannot produce more than 1032 bytes per input byte (a 258-byte
// match coded in two bits), so a header that claims more is lying and its
// size must not decide an allocation.
constexpr uint64_t kMaxDeflateRatio = 1032;

[[nodiscard]] uint16_t ReadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

[[nodiscard]] uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

KvZip::~KvZip() { Free(); }

void KvZip::Init() {
  Free();
  zipped_data = nullptr;
  zipped_size = 0;
  plain_buffer = nullptr;
  plain_size = 0;
}

void KvZip::SetInput(const void* data, uint64_t size) {
  zipped_data = static_cast<const uint8_t*>(data);
  zipped_size = size;
}

void KvZip::Free() {
  if (plain_buffer != nullptr) {
    std::free(plain_buffer);
    plain_buffer = nullptr;
  }
  plain_size = 0;
}

int KvZip::UnzipFirstFile() {
  KV_LOG(KV_DL_TRACE, "KvZip::UnzipFirstFile - started\n");

  if (zipped_size == 0) {
    KV_LOG(KV_DL_ERROR, "KvZip::UnzipFirstFile - error: zero size\n");
    return 0;
  }
  if (zipped_data == nullptr) {
    KV_LOG(KV_DL_ERROR, "KvZip::UnzipFirstFile - error: null ptr\n");
    return 0;
  }
  if (zipped_size < 4 || ReadLe32(zipped_data) != kLocalHeaderSignature) {
    KV_LOG(KV_DL_TRACE, "KvZip::UnzipFirstFile - error: invalid signature\n");
    return 0;
  }
  if (zipped_size < kLocalHeaderSize) {
    KV_LOG(KV_DL_ERROR, "KvZip::UnzipFirstFile - error: truncated archive\n");
    return 0;
  }

  const uint32_t compressed_size =
      ReadLe32(zipped_data + kCompressedSizeOffset);
  const uint32_t uncompressed_size =
      ReadLe32(zipped_data + kUncompressedSizeOffset);
  const uint64_t data_start = kLocalHeaderSize +
                              ReadLe16(zipped_data + kNameLengthOffset) +
                              ReadLe16(zipped_data + kExtraLengthOffset);
  if (data_start > zipped_size || compressed_size > zipped_size - data_start) {
    KV_LOG(KV_DL_ERROR, "KvZip::UnzipFirstFile - error: truncated archive\n");
    return 0;
  }
  if (uncompressed_size > kMaxDeflateRatio * compressed_size) {
    KV_LOG(KV_DL_ERROR, "KvZip::UnzipFirstFile - error: size mismatch\n");
    return 0;
  }

  Free();
  plain_size = uncompressed_size;
  const uint64_t room = plain_size + kPlainPadding;
  plain_buffer = static_cast<uint8_t*>(std::calloc(room, 1));
  if (plain_buffer == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "KvZip::UnzipFirstFile - error: allocation of plain buffer\n");
    return 0;
  }

  z_stream stream{};
  int result = inflateInit2(&stream, -15);
  if (result != Z_OK) {
    KV_LOG(KV_DL_ERROR,
           "KvZip::UnzipFirstFile - error: inflateInit2 result:%d\n", result);
    return 0;
  }
  stream.next_in = zipped_data + data_start;
  stream.avail_in = compressed_size;
  stream.next_out = plain_buffer;
  stream.avail_out = static_cast<uInt>(
      std::min<uint64_t>(room, static_cast<uint64_t>(UINT_MAX)));

  result = inflate(&stream, Z_NO_FLUSH);
  const bool inflate_failed = result != Z_OK && result != Z_STREAM_END;
  // The member is whole only when the deflate stream ended within its
  // compressed bytes and gave exactly the size the header states; anything
  // else is a cut or damaged archive, and its missing tail would otherwise
  // pass for zero bytes of plain data.
  const bool size_mismatch =
      result != Z_STREAM_END || stream.total_out != plain_size;
  if (inflate_failed || size_mismatch) {
    if (inflate_failed) {
      KV_LOG(KV_DL_ERROR, "KvZip::UnzipFirstFile - error: inflate result:%d\n",
             result);
    } else {
      KV_LOG(KV_DL_ERROR, "KvZip::UnzipFirstFile - error: size mismatch\n");
    }
    inflateEnd(&stream);
    // Inflate may have written past the stated size: keep the buffer
    // terminated for a caller that looks at it anyway.
    std::memset(plain_buffer + plain_size, 0, kPlainPadding);
    return 0;
  }

  result = inflateEnd(&stream);
  if (result != Z_OK) {
    KV_LOG(KV_DL_ERROR, "KvZip::UnzipFirstFile - error: inflateEnd result:%d\n",
           result);
    return 0;
  }
  return 1;
}
