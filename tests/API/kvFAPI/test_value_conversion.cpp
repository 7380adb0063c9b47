// Conversions between the caller's value buffers and the internal forms.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Helpers.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"

namespace {

// A value in the caller's form: bytes, size, type.
struct Value {
  // For Text this also holds the terminating zero, which the declared size leaves out.
  std::vector<uint8_t> bytes;
  // What the call under test is told, not what bytes holds; the two differ on purpose in the
  // wrong-size cases.
  uint32_t size;
  // A plain number rather than an enumeration, so a code outside the known types, such as 7, can
  // be passed as well.
  uint32_t type;
};

// The value is stored as its raw bytes in host order, the way a caller's void pointer would
// present it.
Value Int(int32_t v) {
  Value out{std::vector<uint8_t>(4), 4, kvTypeInteger};
  std::memcpy(out.bytes.data(), &v, 4);
  return out;
}
// Keeps the four integer bytes and changes only the tag, so enum, boolean, command and unknown
// types differ from Int in nothing but the type.
Value Typed(int32_t v, uint32_t type) {
  Value out = Int(v);
  out.type = type;
  return out;
}
Value Float(float v) {
  Value out{std::vector<uint8_t>(4), 4, kvTypeFloat};
  std::memcpy(out.bytes.data(), &v, 4);
  return out;
}
// Takes an unsigned value so that ~0ull sets all 64 bits; ParseValueToInt then has to give -1 and
// ParseValueToFloat about 1.8446744e19.
Value Int64(uint64_t v) {
  Value out{std::vector<uint8_t>(8), 8, kvTypeInteger64};
  std::memcpy(out.bytes.data(), &v, 8);
  return out;
}
// The bytes are the whole text plus a terminator whatever size is given. Text("123", 2) therefore
// still has '3' in memory, and a result of 12 proves that the parser stops at the declared size. A
// size of 0 selects the text's own length, so a text declared as empty needs Sized instead.
Value Text(const std::string& text, uint32_t size = 0) {
  Value out{std::vector<uint8_t>(text.begin(), text.end()), 0, kvTypeString};
  out.bytes.push_back(0);
  out.size = size != 0 ? size : static_cast<uint32_t>(text.size());
  return out;
}
// Changes only the declared size. Sized(Int(1), 8) claims eight bytes while four exist, so the
// size has to be refused before the value is read.
Value Sized(Value v, uint32_t size) {
  v.size = size;
  return v;
}

// The expected value counts on failure too: a wrong size or type must store 0, whereas a declared
// size of 0 must leave the output as it was.
TEST(ParseValue, EveryTypeToIntegerAndFloat) {
  struct Case {
    const char* what;
    Value in;
    int32_t int_result;
    int32_t int_value;
    int32_t float_result;
    float float_value;
  } cases[] = {
      {"int", Int(-7), KV_OK, -7, KV_OK, -7.0f},
      {"float 2.9", Float(2.9f), KV_OK, 2, KV_OK, 2.9f},
      {"float -2.9", Float(-2.9f), KV_OK, -2, KV_OK, -2.9f},
      {"float beyond 32 bits", Float(1e20f), KV_OK, INT32_MAX, KV_OK, 1e20f},
      {"text 12abc", Text("12abc"), KV_OK, 12, KV_OK, 12.0f},
      {"text 2.5", Text("2.5"), KV_OK, 2, KV_OK, 2.5f},
      {"text without number", Text("abc"), KV_OK, 0, KV_OK, 0.0f},
      {"text cut by size", Text("123", 2), KV_OK, 12, KV_OK, 12.0f},
      {"int64 0x100000005", Int64(0x100000005ull), KV_OK, 5, KV_OK,
       4294967301.0f},
      {"int64 -1", Int64(~0ull), KV_OK, -1, KV_OK, 1.8446744e19f},
      {"int with size 8", Sized(Int(1), 8), KV_WRONG_PARAM_SIZE, 0,
       KV_WRONG_PARAM_SIZE, 0.0f},
      {"float with size 2", Sized(Float(1), 2), KV_WRONG_PARAM_SIZE, 0,
       KV_WRONG_PARAM_SIZE, 0.0f},
      {"int64 with size 4", Sized(Int64(1), 4), KV_WRONG_PARAM_SIZE, 0,
       KV_WRONG_PARAM_SIZE, 0.0f},
      {"enum", Typed(1, kvTypeEnum), KV_WRONG_PARAM_TYPE, 0,
       KV_WRONG_PARAM_TYPE, 0.0f},
      {"boolean", Typed(1, kvTypeBoolean), KV_WRONG_PARAM_TYPE, 0,
       KV_WRONG_PARAM_TYPE, 0.0f},
      {"command", Typed(1, kvTypeCommand), KV_WRONG_PARAM_TYPE, 0,
       KV_WRONG_PARAM_TYPE, 0.0f},
      {"type 7", Typed(1, 7), KV_WRONG_PARAM_TYPE, 0, KV_WRONG_PARAM_TYPE, 0.0f},
      {"size 0", Sized(Int(1), 0), KV_INVALID_ARG, 99, KV_INVALID_ARG, 99.0f},
  };
  for (const Case& c : cases) {
    // 99 is no case's parsed value, so finding it afterwards means that nothing was stored, and
    // finding 0 after an error means that the output was cleared.
    int32_t i = 99;
    EXPECT_EQ(c.int_result, ParseValueToInt(nullptr, c.in.bytes.data(),
                                            c.in.size, c.in.type, &i))
        << c.what;
    EXPECT_EQ(c.int_value, i) << c.what;
    float f = 99.0f;
    EXPECT_EQ(c.float_result, ParseValueToFloat(nullptr, c.in.bytes.data(),
                                                c.in.size, c.in.type, &f))
        << c.what;
    // Compares with a tolerance of a few float steps. 4294967301 has no exact float form; the
    // literal in the table is itself rounded to 4294967296.
    EXPECT_FLOAT_EQ(c.float_value, f) << c.what;
  }
  int32_t i = 0;
  float f = 0;
  const int32_t one = 1;
  // Each pointer is left out in turn while the size and type stay valid, so only the missing
  // pointer can cause the refusal.
  EXPECT_EQ(KV_INVALID_ARG, ParseValueToInt(nullptr, nullptr, 4, kvTypeInteger, &i));
  EXPECT_EQ(KV_INVALID_ARG, ParseValueToInt(nullptr, &one, 4, kvTypeInteger, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, ParseValueToFloat(nullptr, nullptr, 4, kvTypeInteger, &f));
  EXPECT_EQ(KV_INVALID_ARG, ParseValueToFloat(nullptr, &one, 4, kvTypeInteger, nullptr));
}

// The destination as the caller gives it: a capacity and a type. A guard
// area behind the capacity must stay untouched.
struct Expect {
  int32_t result;
  uint32_t size;        // size written back
  std::string bytes;    // the destination's first bytes, as a hex text or text
};

// Two digits per byte in memory order, so on a little-endian host the 32-bit value 1 reads
// "01000000", not "00000001".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
// The argument's type picks the overload and with it the length: 8 digits for four bytes, 16 for
// eight. This is why the table spells out int32_t{...} and uint64_t{...}.
std::string HexOf(int32_t v) { return Hex(reinterpret_cast<uint8_t*>(&v), 4); }
std::string HexOf(uint64_t v) { return Hex(reinterpret_cast<uint8_t*>(&v), 8); }
// Floats are compared bit for bit here, without the tolerance that the ParseValue test allows.
std::string HexOf(float v) { return Hex(reinterpret_cast<uint8_t*>(&v), 4); }

// Integer-like sources widen as unsigned 32-bit values but print as signed: -5 becomes 4294967291
// as int64 and "-5" as text. An int64 above 32 bits is refused for an integer target, yet float
// and text take its low word, so 2^32 gives 0.0 and 0x1FFFFFFFF gives "-1". Integer and string
// sources are cut to fit a text target, while a float whose text does not fit is refused.
TEST(ConvertValueType, EveryPairOfTypes) {
  struct Case {
    const char* what;
    const char* name;
    Value from;
    uint32_t to_type;
    // Serves as the size passed in and as the start of the guard bytes.
    uint32_t capacity;
    int32_t result;
    // On success the bytes written, without a text's terminator: 123456 into 4 bytes gives "123"
    // and 3. On refusal it equals the capacity, so the caller's size must stay unchanged.
    uint32_t size;
    std::string content;  // hex for numbers, the text for strings
  } cases[] = {
      // Integer-like sources.
      {"int to int", "gain", Int(-5), kvTypeInteger, 4, KV_OK, 4, HexOf(int32_t{-5})},
      {"int -5 to float", "gain", Int(-5), kvTypeFloat, 4, KV_OK, 4, HexOf(4294967291.0f)},
      {"int -5 to int64", "gain", Int(-5), kvTypeInteger64, 8, KV_OK, 8,
       HexOf(uint64_t{4294967291ull})},
      {"int -5 to text", "gain", Int(-5), kvTypeString, 16, KV_OK, 2, "-5"},
      {"device_sn to text", "device_sn", Int(0x1234AB), kvTypeString, 16, KV_OK, 8,
       "001234ab"},
      {"text cut to capacity", "gain", Int(123456), kvTypeString, 4, KV_OK, 3, "123"},
      {"enum to int", "x", Typed(3, kvTypeEnum), kvTypeInteger, 4, KV_OK, 4, HexOf(int32_t{3})},
      {"boolean to int64", "x", Typed(1, kvTypeBoolean), kvTypeInteger64, 8, KV_OK, 8,
       HexOf(uint64_t{1})},
      {"command to float", "x", Typed(2, kvTypeCommand), kvTypeFloat, 4, KV_OK, 4, HexOf(2.0f)},
      {"int to enum", "x", Int(1), kvTypeEnum, 4, KV_WRONG_PARAM_TYPE, 4, ""},
      {"int to boolean", "x", Int(1), kvTypeBoolean, 4, KV_WRONG_PARAM_TYPE, 4, ""},
      {"int to command", "x", Int(1), kvTypeCommand, 4, KV_WRONG_PARAM_TYPE, 4, ""},
      {"int to type 7", "x", Int(1), 7, 4, KV_WRONG_PARAM_TYPE, 4, ""},
      // Float sources.
      {"float 2.9 to int", "x", Float(2.9f), kvTypeInteger, 4, KV_OK, 4, HexOf(int32_t{2})},
      {"float -2.9 to int", "x", Float(-2.9f), kvTypeInteger, 4, KV_OK, 4, HexOf(int32_t{-2})},
      {"float to float", "x", Float(1.5f), kvTypeFloat, 4, KV_OK, 4, HexOf(1.5f)},
      {"float to int64", "x", Float(3.7f), kvTypeInteger64, 8, KV_OK, 8, HexOf(uint64_t{3})},
      {"float to text", "x", Float(0.5f), kvTypeString, 16, KV_OK, 3, "0.5"},
      {"float text of six digits", "x", Float(1234567.0f), kvTypeString, 32, KV_OK, 11,
       "1.23457e+06"},
      {"float text that does not fit", "x", Float(0.125f), kvTypeString, 5,
       KV_WRONG_PARAM_SIZE, 5, ""},
      {"float text just fits", "x", Float(0.125f), kvTypeString, 6, KV_OK, 5, "0.125"},
      {"float to enum", "x", Float(1), kvTypeEnum, 4, KV_WRONG_PARAM_TYPE, 4, ""},
      // String sources.
      {"text 12abc to int", "x", Text("12abc"), kvTypeInteger, 4, KV_OK, 4, HexOf(int32_t{12})},
      {"text to float", "x", Text("2.25"), kvTypeFloat, 4, KV_OK, 4, HexOf(2.25f)},
      {"text to int64", "x", Text("8589934592"), kvTypeInteger64, 8, KV_OK, 8,
       HexOf(uint64_t{8589934592ull})},
      {"text copy", "x", Text("hello"), kvTypeString, 16, KV_OK, 5, "hello"},
      {"text copy cut and terminated", "x", Text("hello"), kvTypeString, 4, KV_OK, 3, "hel"},
      {"text copy bounded by source size", "x", Text("hello", 3), kvTypeString, 16, KV_OK, 3,
       "hel"},
      {"text to boolean", "x", Text("1"), kvTypeBoolean, 4, KV_WRONG_PARAM_TYPE, 4, ""},
      // 64-bit sources.
      {"int64 to int", "x", Int64(7), kvTypeInteger, 4, KV_OK, 4, HexOf(int32_t{7})},
      {"int64 2^32 to int", "x", Int64(0x100000000ull), kvTypeInteger, 4,
       KV_WRONG_PARAM_TYPE, 4, ""},
      {"int64 2^32 to float", "x", Int64(0x100000000ull), kvTypeFloat, 4, KV_OK, 4,
       HexOf(0.0f)},
      {"int64 to int64", "x", Int64(0x123456789ull), kvTypeInteger64, 8, KV_OK, 8,
       HexOf(uint64_t{0x123456789ull})},
      {"int64 to text of low word", "x", Int64(0x1FFFFFFFFull), kvTypeString, 16, KV_OK, 2,
       "-1"},
      {"int64 device_sn to text", "device_sn", Int64(0xAB), kvTypeString, 16, KV_OK, 8,
       "000000ab"},
      {"int64 to command", "x", Int64(1), kvTypeCommand, 8, KV_WRONG_PARAM_TYPE, 8, ""},
      // Unknown source type.
      {"source type 7", "x", Typed(1, 7), kvTypeInteger, 4, KV_WRONG_PARAM_TYPE, 4, ""},
      // Destinations smaller than the value: nothing written.
      {"int into 3 bytes", "x", Int(1), kvTypeInteger, 3, KV_WRONG_PARAM_SIZE, 3, ""},
      {"int into 0 bytes of float", "x", Int(1), kvTypeFloat, 0, KV_WRONG_PARAM_SIZE, 0, ""},
      {"int64 into 4 bytes", "x", Int64(1), kvTypeInteger64, 4, KV_WRONG_PARAM_SIZE, 4, ""},
      {"int to int64 in 7 bytes", "x", Int(1), kvTypeInteger64, 7, KV_WRONG_PARAM_SIZE, 7, ""},
      {"float into 2 bytes", "x", Float(1), kvTypeInteger, 2, KV_WRONG_PARAM_SIZE, 2, ""},
      {"text into 0 bytes", "x", Text("a"), kvTypeString, 0, KV_WRONG_PARAM_SIZE, 0, ""},
      {"number text into 0 bytes", "x", Int(1), kvTypeString, 0, KV_WRONG_PARAM_SIZE, 0, ""},
      // Sources smaller than their type.
      {"int source of 2 bytes", "x", Sized(Int(1), 2), kvTypeInteger, 4,
       KV_WRONG_PARAM_SIZE, 4, ""},
      {"int64 source of 4 bytes", "x", Sized(Int64(1), 4), kvTypeInteger, 4,
       KV_WRONG_PARAM_SIZE, 4, ""},
  };
  constexpr size_t kGuard = 16;
  for (const Case& c : cases) {
    // The guard also keeps the destination pointer non-null at capacity 0, so those cases test the
    // size check and not the null check.
    std::vector<uint8_t> to(c.capacity + kGuard, 0xEE);
    uint32_t size = c.capacity;
    const int32_t result = ConvertValueType(c.name, c.from.bytes.data(), c.from.size,
                                            c.from.type, to.data(), &size, c.to_type);
    EXPECT_EQ(c.result, result) << c.what;
    EXPECT_EQ(c.size, size) << c.what;
    if (c.result == KV_OK) {
      if (c.to_type == kvTypeString) {
        EXPECT_EQ(c.content, std::string(reinterpret_cast<char*>(to.data())))
            << c.what;
        // Together with the guard check below, this proves that the terminator lies inside the
        // capacity: "hel" in 4 bytes has its zero at index 3, the last one allowed.
        EXPECT_EQ(0, to[c.content.size()]) << c.what << ": terminated";
      } else {
        EXPECT_EQ(c.content, Hex(to.data(), c.size)) << c.what;
      }
    } else {
      // A refusal writes nothing.
      for (size_t i = 0; i < c.capacity; ++i) {
        EXPECT_EQ(0xEE, to[i]) << c.what << " byte " << i;
      }
    }
    for (size_t i = c.capacity; i < to.size(); ++i) {
      // ASSERT leaves the whole test at the first overwritten guard byte, so the cases after it
      // are not run.
      ASSERT_EQ(0xEE, to[i]) << c.what << ": wrote past the capacity at " << i;
    }
  }
}

TEST(ConvertValueType, InPlaceConversions) {
  // A text source converted in place keeps its text and reports its size.
  char text[16] = "abc";
  uint32_t size = sizeof(text);
  // Source and destination are the same buffer, but the source size is 3 and the capacity 16; the
  // size must come back as 3.
  ASSERT_EQ(KV_OK, ConvertValueType("x", text, 3, kvTypeString, text, &size,
                                    kvTypeString));
  EXPECT_STREQ("abc", text);
  EXPECT_EQ(3u, size);
  // A number turned into text in place leaves the caller's size.
  union {
    // Sharing storage with the text makes the source and destination addresses equal, so the
    // number must be read before its digits overwrite it.
    int32_t number;
    char text[16];
  } buffer = {};
  buffer.number = 42;
  size = sizeof(buffer);
  ASSERT_EQ(KV_OK, ConvertValueType("x", &buffer, 4, kvTypeInteger, &buffer,
                                    &size, kvTypeString));
  EXPECT_STREQ("42", buffer.text);
  // Stays 16 instead of becoming 2, unlike the table's conversions into a separate buffer, where
  // "-5" reports 2.
  EXPECT_EQ(sizeof(buffer), size);
  // A text read as a number in place.
  char number_text[16] = "77";
  size = sizeof(number_text);
  // The four result bytes replace the text they were parsed from, and the size drops from 16 to 4.
  ASSERT_EQ(KV_OK, ConvertValueType("x", number_text, 2, kvTypeString,
                                    number_text, &size, kvTypeInteger));
  int32_t read = 0;
  // Copying avoids reading a char array through an int32_t pointer, which the aliasing and
  // alignment rules do not permit.
  std::memcpy(&read, number_text, 4);
  EXPECT_EQ(77, read);
  EXPECT_EQ(4u, size);
}

TEST(ConvertValueType, MissingPointers) {
  const int32_t value = 1;
  int32_t out = 0;
  uint32_t size = 4;
  // With no size pointer there is no capacity to check against, so the call has to refuse before
  // it looks at the destination.
  EXPECT_EQ(KV_INVALID_ARG, ConvertValueType("x", &value, 4, kvTypeInteger, &out,
                                             nullptr, kvTypeInteger));
  EXPECT_EQ(KV_INVALID_ARG, ConvertValueType("x", nullptr, 4, kvTypeInteger, &out,
                                             &size, kvTypeInteger));
  EXPECT_EQ(KV_INVALID_ARG, ConvertValueType("x", &value, 4, kvTypeInteger, nullptr,
                                             &size, kvTypeInteger));
  // The match is on the whole name, so a suffix such as ":min" does not count, and a null name
  // answers false. In the table above, this name turns integer text into eight hex digits:
  // 0x1234AB gives "001234ab".
  EXPECT_TRUE(IsDeviceSnParam("device_sn"));
  EXPECT_FALSE(IsDeviceSnParam("device_sn:min"));
  EXPECT_FALSE(IsDeviceSnParam(nullptr));
}

}  // namespace
