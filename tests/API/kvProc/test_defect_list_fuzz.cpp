// Truncated and mutated defect-list texts and compact lists (fixed seed):
// the reader, the processor and the converter never read outside their
// buffers, crash or hang (run under AddressSanitizer).
#include <random>
#include <string>
#include <vector>

#include "tests/API/kvProc/defect_list_test_support.h"
#include "tests/support/soak.h"

namespace kvtest {
namespace {

// A valid text with every kind of line, as the writer makes it.
std::string SeedText() {
  auto stage = MakeBadPixelStage();
  SetFullSize(*stage, 64, 48);
  EXPECT_EQ(HandText(*stage,
                     "AZC=1,2\nClrMsc=1\nDP=3,4\nBP=5,6\nHP=7,8\nDC=9\nHR=10\nSBinHor=2\nHP=1,1\n"),
            KVPR_OK);
  const WrittenText out = WriteText(*stage, kBplSelectorFactory, false, 4096, 1, "cam", "sn", "1");
  EXPECT_EQ(out.result, KV_OK);
  return out.text +
         "SaveSetup\nLoadSetup\nRP=3,4\nRC=9\nupdate_current_bpl\nW=64\nH=48\nFDecVer=2\n=x\n";
}

std::string Mutate(std::mt19937& random, std::string text) {
  static const char kAlphabet[] = "=,\n\r-0123456789DBHPCRW[]Mode \0";
  const uint32_t edits = random() % 8;
  for (uint32_t e = 0; e < edits && !text.empty(); ++e) {
    const size_t at = random() % text.size();
    switch (random() % 4) {
      case 0:
        text[at] = kAlphabet[random() % (sizeof(kAlphabet) - 1)];
        break;
      case 1:
        text.insert(at, 1, kAlphabet[random() % (sizeof(kAlphabet) - 1)]);
        break;
      case 2:
        text.erase(at, 1 + random() % 8);
        break;
      default:
        text.insert(at, std::string(random() % 300, static_cast<char>('0' + random() % 10)));
        break;
    }
  }
  if (random() % 2 == 0 && !text.empty()) text.resize(random() % text.size());
  return text;
}

TEST(DefectListFuzz, MutatedTextsThroughReaderAndProcessor) {
  const std::string seed = SeedText();
  std::mt19937 random(20261212);
  std::unique_ptr<ImageProcessor> stage;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = Mutate(random, seed);
    // The reader on a buffer of exactly the text's bytes.
    std::vector<char> bytes(text.begin(), text.end());
    KeyValueReader reader{};
    KeyValueReaderStart(&reader, bytes.empty() ? nullptr : bytes.data(), bytes.size());
    int lines = 0;
    while (ParseKeyValueLine(&reader) != kKeyValueEnd) {
      ASSERT_LT(++lines, 100000) << "reader does not advance";
      ASSERT_LT(std::strlen(reader.entry.key), kKeyValueTextMax);
      ASSERT_LT(std::strlen(reader.entry.value), kKeyValueTextMax);
    }
    // The processor, on a fresh stage now and then.
    if (i % 100 == 0) {
      stage = MakeBadPixelStage();
      SetFullSize(*stage, 64, 48);
    }
    LoggedAt(0, [&] { HandText(*stage, text); });
    const BPL_ENV* env = EnvOf(*stage);
    ASSERT_GE(env->full_width, 1u);
    ASSERT_LE(env->full_width, kBplFullSizeMax);
    ASSERT_GE(env->full_height, 1u);
    ASSERT_LE(env->full_height, kBplFullSizeMax);
  }
  // The texts of the fuzzed processor still write and read back.
  const WrittenText out = WriteText(*stage, kBplSelectorFactory, true, 4096, 1);
  ASSERT_EQ(out.result, KV_OK);
  EXPECT_EQ(out.text.size(), out.size);
}

// One converted compact list: the erased marker is refused, anything else
// converts to a text inside the buffer that a stage takes.
void CheckCompactConversion(const std::vector<uint8_t>& bytes, uint16_t width, bool hand_over) {
  ConvertedText text;
  LoggedAt(0, [&] { text = ConvertCompact(bytes, width, 32); });
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFF) {
    ASSERT_EQ(text.result, KV_INVALID_PIXEL_LIST);
    return;
  }
  ASSERT_EQ(text.result, KV_OK);
  ASSERT_LE(text.text.size() + 32, text.length);
  if (hand_over && width >= 1 && width <= 2000) {
    auto stage = MakeBadPixelStage();
    ASSERT_EQ(Command(*stage, kCmdListSelector, kBplSelectorInCamera), KVPR_OK);
    LoggedAt(0, [&] { HandText(*stage, text.text); });
  }
}

std::vector<uint8_t> Words(std::initializer_list<uint16_t> words) { return Bytes(words); }

// Every kind of damage the mutation loop makes, once each.
TEST(DefectListFuzz, EachKindOfDamagedCompactListConverts) {
  constexpr uint16_t kPointRow = 0xC000 | (16384 - 5);  // points of row 5 follow
  constexpr uint16_t kRow = 0x4000 | (16384 - 7);       // row 7
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t width;
  };
  std::vector<uint8_t> odd = Words({4, 0x4000 | 3, kRow, 0x8000 | 9});
  odd.push_back(0x41);
  std::vector<uint8_t> long_list = Words({3000});
  for (uint32_t i = 1; i < 3000; ++i) {
    const uint16_t word = static_cast<uint16_t>((1 + i % 3) << 14 | (i * 37) % 0x4000);
    long_list.push_back(static_cast<uint8_t>(word & 0xFF));
    long_list.push_back(static_cast<uint8_t>(word >> 8));
  }
  std::mt19937 random(77);
  std::vector<uint8_t> noise(64);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  noise[0] = 40;
  noise[1] = 0;
  const Case cases[] = {
      {"empty", {}, 100},
      {"one byte", {0x05}, 100},
      {"erased marker", Words({0xFFFF, 0x4003}), 100},
      {"erased marker alone", {0xFF, 0xFF}, 100},
      {"odd length", odd, 100},
      {"count past the words", Words({4000, 0x4000 | 3, 0xC000 | 4}), 100},
      {"count short of the words", Words({2, 0x4000 | 3, 0x4000 | 4, kRow}), 100},
      {"count zero", Words({0, 0x4000 | 3}), 100},
      {"zero code", Words({4, 0x4000 | 3, 0x0000 | 5, 0x4000 | 6}), 100},
      {"point row ended", Words({5, kPointRow, 0x8000 | 10, 0x0000, 0x4000 | 4}), 100},
      {"point row open at the end", Words({3, kPointRow, 0xC000 | 98}), 100},
      {"point row past the width", Words({3, kPointRow, 0xC000 | 16000}), 100},
      {"rows of every count", Words({4, kRow, 0x8000 | (16384 - 9), 0xC000 | (16384 - 12)}), 100},
      {"width zero", Words({3, 0x4000 | 0, kRow}), 0},
      {"width above every code", Words({4, 0x4000 | 3, 0xC000 | 16383, 0x8000 | 9000}), 19999},
      {"long list", long_list, 19999},
      {"random words", noise, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckCompactConversion(c.bytes, c.width, true);
    if (HasFatalFailure()) return;
  }
}

// Random bytes (fixed seed), often with a plausible count in word 0. Short
// form: 200 lists through the converter; the soak form runs the full 3000
// and hands every 50th text to a stage when its width fits (a stage takes a
// long random text's rows slowly). The test above reaches each kind of
// damage once and hands each kind of text to a stage.
TEST(DefectListFuzz, MutatedCompactListsConvert) {
  const bool soaking = Soaking();
  const uint64_t lists = SoakCount(200, 3000);
  std::mt19937 random(1212);
  for (uint64_t i = 0; i < lists; ++i) {
    const uint32_t length = random() % 4096;
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    if (length >= 2 && random() % 2 == 0) {
      // A plausible count in word 0, often larger than the words given.
      const uint16_t count = static_cast<uint16_t>(random() % 4096);
      bytes[0] = static_cast<uint8_t>(count & 0xFF);
      bytes[1] = static_cast<uint8_t>(count >> 8);
    }
    const uint16_t width = static_cast<uint16_t>(random() % 20000);
    SCOPED_TRACE(i);
    CheckCompactConversion(bytes, width, soaking && i % 50 == 0);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kvtest
