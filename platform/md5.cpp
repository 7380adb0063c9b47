/*
 * Computes an MD5 digest over input that may arrive in pieces of any size. Update counts the bits,
 * gathers the input into 64-byte blocks and passes each full one to Transform, which folds it into
 * the four state words. Finalize pads the stream and stores the state as the digest. From then on
 * Update does nothing until Init starts a new stream, and HexDigest gives text only in that
 * finalized state.
 */
#include "platform/md5.h"

#include <cstring>

namespace {

// n must lie in 1 to 31, since a shift by 32 is undefined; the table below uses 4 to 23.
[[nodiscard]] constexpr uint32_t RotateLeft(uint32_t x, unsigned n) {
  return (x << n) | (x >> (32u - n));
}

// Auxiliary functions of the four rounds.
[[nodiscard]] constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  // A choice per bit: y where x has a 1, z where it has a 0. G does the same with z choosing
  // between x and y.
  return (x & y) | (~x & z);
}
[[nodiscard]] constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  return (x & z) | (y & ~z);
}
[[nodiscard]] constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
[[nodiscard]] constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (x | ~z);
}

// Sine table: T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Shift amounts, four per round.
constexpr unsigned kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Built from single bytes, so the result depends on neither the host's byte order nor the
// pointer's alignment.
[[nodiscard]] uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

MD5::MD5() { Init(); }

MD5::MD5(const void* data, int32_t length) {
  Init();
  // A negative length leaves the object freshly initialised but not finalized, so HexDigest gives
  // an empty text.
  if (length < 0) {
    return;
  }
  Update(data, static_cast<uint32_t>(length));
  Finalize();
}

void MD5::Init() {
  finalized_ = false;
  std::memset(buffer_, 0, sizeof(buffer_));
  count_[0] = 0;
  count_[1] = 0;
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  std::memset(digest_, 0, sizeof(digest_));
}

void MD5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = LoadLe32(block + 4 * i);
  }
  uint32_t a = state_[0];
  uint32_t b = state_[1];
  uint32_t c = state_[2];
  uint32_t d = state_[3];
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned round = i / 16;
    uint32_t f;
    unsigned k;
    switch (round) {
      case 0:
        f = F(b, c, d);
        k = i;
        break;
      case 1:
        f = G(b, c, d);
        // Rounds visit the words in different orders: here i = 16 gives 81 % 16 = 1 and i = 17
        // gives 6. The factors 5, 3 and 7 are odd, so a round still uses each word once.
        k = (1 + 5 * i) % 16;
        break;
      case 2:
        f = H(b, c, d);
        k = (5 + 3 * i) % 16;
        break;
      default:
        f = I(b, c, d);
        k = (7 * i) % 16;
        break;
    }
    const uint32_t sum = a + f + x[k] + kT[i];
    // The order matters: each variable is passed on before it is overwritten, and b changes last
    // because c needs its old value.
    a = d;
    d = c;
    c = b;
    b = b + RotateLeft(sum, kShift[round][i % 4]);
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void MD5::Update(const void* data, uint32_t length) {
  if (finalized_ || length == 0) {
    return;
  }
  const uint8_t* input = static_cast<const uint8_t*>(data);
  // Bytes waiting in buffer_, derived from the bit count before it advances: after 100 bytes the
  // count is 800, and 100 & 63 = 36.
  uint32_t used = (count_[0] >> 3) & 0x3Fu;

  // Advance the 64-bit bit count (length < 2^32, so length * 8 < 2^35).
  const uint64_t added_bits = static_cast<uint64_t>(length) << 3;
  const uint32_t old_low = count_[0];
  count_[0] += static_cast<uint32_t>(added_bits);
  count_[1] += static_cast<uint32_t>(added_bits >> 32);
  // A low word smaller than before has wrapped, so the carry goes into the high word.
  if (count_[0] < old_low) {
    ++count_[1];
  }

  uint32_t offset = 0;
  if (used != 0) {
    const uint32_t room = 64 - used;
    if (length < room) {
      std::memcpy(buffer_ + used, input, length);
      return;
    }
    std::memcpy(buffer_ + used, input, room);
    Transform(buffer_);
    offset = room;
  }
  // offset never exceeds length, so the subtraction cannot wrap. Full blocks are hashed straight
  // from the input without a copy.
  for (; length - offset >= 64; offset += 64) {
    Transform(input + offset);
  }
  if (offset < length) {
    std::memcpy(buffer_, input + offset, length - offset);
  }
}

void MD5::Finalize() {
  if (finalized_) {
    return;
  }
  uint8_t length_bytes[8];
  // Saved before the padding, because the Update calls below add to the count and the digest needs
  // the message's own length.
  StoreLe32(length_bytes, count_[0]);
  StoreLe32(length_bytes + 4, count_[1]);

  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the bit length.
  static const uint8_t kPadding[64] = {0x80};
  const uint32_t used = (count_[0] >> 3) & 0x3Fu;
  // With 10 bytes used the pad is 46; with 60 used there is no room for the length, so the pad is
  // 60 and the total 128 with the 8 length bytes. The largest pad is 64, the size of kPadding.
  const uint32_t pad_length = (used < 56) ? (56 - used) : (120 - used);
  Update(kPadding, pad_length);
  Update(length_bytes, 8);

  for (int i = 0; i < 4; ++i) {
    StoreLe32(digest_ + 4 * i, state_[i]);
  }
  std::memset(buffer_, 0, sizeof(buffer_));
  count_[0] = 0;
  count_[1] = 0;
  // Set last, since the Update calls above would return at once if it were already true.
  finalized_ = true;
}

std::string MD5::HexDigest() const {
  if (!finalized_) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    // High half first, so a byte 0xd4 reads "d4".
    text[2 * i] = kHex[digest_[i] >> 4];
    text[2 * i + 1] = kHex[digest_[i] & 0x0F];
  }
  return text;
}
