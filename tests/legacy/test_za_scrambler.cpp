// The za stream scrambler: its sequence and the in-place removal.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/zaFamily.h"

namespace za_scrambler_test {

// Each word is the previous one shifted left with a feedback bit in bit 0; two steps are pinned as
// literals, then the rule is recomputed over the whole table.
TEST(ZaScrambler, SequenceFollowsItsFeedbackRule) {
  uint16_t t[kZaScramblerWords];
  zaBuildScramblerSequence(0xACE1, t);
  // 0xACE1: bits 1, 2 and 4 clear, bit 15 set -> the new low bit is 1.
  EXPECT_EQ(0xACE1, t[0]);
  EXPECT_EQ(0x59C3, t[1]);
  // 0x59C3: bit 1 set, bits 2, 4 and 15 clear -> 1.
  EXPECT_EQ(0xB387, t[2]);
  for (uint32_t i = 1; i < kZaScramblerWords; ++i) {
    const uint16_t p = t[i - 1];
    const uint16_t bit = ((p >> 1) ^ (p >> 2) ^ (p >> 15) ^ (p >> 4)) & 1;
    // The shift is done in int, so the cast must drop bit 16: 0xACE1 << 1 is 0x159C2, kept as
    // 0x59C2.
    ASSERT_EQ(static_cast<uint16_t>((p << 1) | bit), t[i]) << i;
  }
}

TEST(ZaScrambler, TheProcessSequenceStartsWithTheSharedSeed) {
  EXPECT_EQ(kZaScramblerSeed, zaScramblerSequence()[0]);
  uint16_t own[kZaScramblerWords];
  zaBuildScramblerSequence(kZaScramblerSeed, own);
  EXPECT_EQ(0, std::memcmp(own, zaScramblerSequence(), sizeof(own)));
}

TEST(ZaScrambler, DescramblingXorsEachWordFromTheFirstAndKeepsAnOddByte) {
  const uint16_t* t = zaScramblerSequence();
  struct Case {
    size_t bytes;
  };
  // Covers a lone odd byte, a single word, 511 words plus a byte, 512 words, and 1027 words, which
  // is two runs of 512 and three more.
  for (const Case c : {Case{1}, Case{2}, Case{1023}, Case{1024}, Case{2 * 512 * 2 + 6}}) {
    // The extra byte in front shifts the segment to an odd offset and shows any write before its
    // start.
    std::vector<uint8_t> data(c.bytes + 1);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> original = data;
    // Unaligned on purpose: the stream's segments start at any byte.
    zaDescrambleSegment(data.data() + 1, c.bytes);
    EXPECT_EQ(original[0], data[0]);
    for (size_t w = 0; w < c.bytes / 2; ++w) {
      // Words are assembled low byte first, independent of host byte order and alignment.
      const uint16_t before = static_cast<uint16_t>(original[1 + 2 * w] | original[2 + 2 * w] << 8);
      const uint16_t after = static_cast<uint16_t>(data[1 + 2 * w] | data[2 + 2 * w] << 8);
      ASSERT_EQ(before ^ t[w % kZaScramblerWords], after) << c.bytes << " word " << w;
    }
    if (c.bytes % 2 == 1) {
      EXPECT_EQ(original[c.bytes], data[c.bytes]) << "odd last byte";
    }
    // XOR undoes itself only because each call restarts at the sequence's first word.
    zaDescrambleSegment(data.data() + 1, c.bytes);
    EXPECT_EQ(original, data) << "applying it twice restores the data";
  }
}

}  // namespace za_scrambler_test
