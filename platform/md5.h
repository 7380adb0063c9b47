// MD5 message digest (RFC 1321) with incremental input and a hexadecimal
// result.
//
//   MD5 md5;                    // or MD5 md5(data, length) for one piece
//   md5.Update(part1, len1);
//   md5.Update(part2, len2);
//   md5.Finalize();
//   std::string hex = md5.HexDigest();
#pragma once

#include <cstdint>
#include <string>

class MD5 {
 public:
  // An initialised object, ready for Update().
  MD5();
  // Digest of one piece of data: Init(), Update(), Finalize(). A negative
  // length is not a length: the object is left initialised and not finalized,
  // so HexDigest() answers the empty text.
  MD5(const void* data, int32_t length);

  // Clears the whole object and sets the initial state; not finalized.
  void Init();
  // Adds length bytes. Ignored once the object is finalized. Longer inputs are
  // fed in several calls.
  void Update(const void* data, uint32_t length);
  // Pads, appends the bit length and stores the digest; clears the block
  // buffer and the bit count. A second call does nothing.
  void Finalize();
  // The 16 digest bytes as 32 lower-case hexadecimal characters; the empty
  // text when the object is not finalized.
  std::string HexDigest() const;

 private:
  void Transform(const uint8_t block[64]);

  bool finalized_ = false;
  uint8_t buffer_[64] = {};
  uint32_t count_[2] = {};  // message length in bits: low word, high word
  uint32_t state_[4] = {};
  uint8_t digest_[16] = {};
};
