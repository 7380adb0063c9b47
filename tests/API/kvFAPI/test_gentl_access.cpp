// GenTL to camera API code map, and the access object's client calls.
#include <cstring>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "Include/kvFAPI/kvApiCodes.h"

namespace {

// The pairs as the code table lists them, independent of the .def file.
const std::pair<int32_t, int32_t> kPairs[41] = {
    {0, 0},          {1, -1006},      {2, -10007},     {3, -10008},
    {4, -1004},      {5, -1004},      {6, -1004},      {7, -10007},
    {8, -10008},     {9, -1008},      {10, -1011},     {11, -1019},
    {12, -1014},     {15, -1021},     {19, -1004},     {20, -10005},
    {21, -10006},    {26, -1003},     {36, -1013},     {38, -1008},
    {40, -1010},     {44, -1008},     {49, -1004},     {51, -1004},
    {100, -1015},    {101, -1019},    {103, -1019},    {104, -1019},
    {106, -1003},    {107, -1003},    {108, -1003},    {109, -1003},
    {114, -10003},   {116, -10004},   {58, -1016},     {60, -1002},
    {100, -1009},    {12, -10009},    {119, -10010},   {120, -10011},
    {121, -10013},
};

// Row order is part of the contract, since codes occur more than once and the lookups take the
// first match. Sorting the table would change answers.
TEST(GenTLErrorMap, HoldsTheFortyOnePairsInOrder) {
  ASSERT_EQ(41u, kGenTLErrorMapRows);
  for (size_t i = 0; i < 41; ++i) {
    EXPECT_EQ(kPairs[i].first, kvGenTLErrorMap[i].kvapi_code) << "row " << i;
    EXPECT_EQ(kPairs[i].second, kvGenTLErrorMap[i].gentl_code) << "row " << i;
  }
}

// GenTL code -1004 stands in the rows of 4, 5, 6, 19, 49 and 51, and converts to 4. In the other
// direction 100 is paired with -1015 and later with -1009, and converts to -1015. So -1009 becomes
// 100, then -1015, then 100 again: the camera API code survives the round trip though the GenTL
// code does not.
TEST(GenTLErrorMap, EveryPairConvertsBothWaysToItsFirstMatch) {
  for (size_t i = 0; i < 41; ++i) {
    const auto [kvapi, gentl] = kPairs[i];
    // The first row with this GenTL code decides.
    int32_t expected_kvapi = 0;
    for (const auto& p : kPairs) {
      if (p.second == gentl) {
        expected_kvapi = p.first;
        break;
      }
    }
    // The zero never survives the search, because the code looked for comes from the same table
    // and so has at least one matching row.
    int32_t expected_gentl = 0;
    for (const auto& p : kPairs) {
      if (p.first == kvapi) {
        expected_gentl = p.second;
        break;
      }
    }
    EXPECT_EQ(expected_kvapi, GenTLCodeToKvApi(gentl)) << "row " << i;
    EXPECT_EQ(expected_gentl, KvApiCodeToGenTL(kvapi)) << "row " << i;
    // A round trip from a pair's first row gives the pair back.
    EXPECT_EQ(GenTLCodeToKvApi(gentl),
              GenTLCodeToKvApi(KvApiCodeToGenTL(GenTLCodeToKvApi(gentl))));
  }
}

// Codes without a row fall back to a fixed answer: 12 towards the camera API and -1001 towards
// GenTL.
TEST(GenTLErrorMap, FirstMatchesAndUnknownCodes) {
  // The first entries are codes with rows of their own, some of them repeated: -1008 has rows for
  // 9, 38 and 44 and gives 9. The ones from -1001 on, apart from -10003 and -10009 before them,
  // have no row and give 12, as does the positive 1.
  const std::pair<int32_t, int32_t> to_kvapi[] = {
      {-1004, 4},   {-1008, 9},  {-1019, 11}, {-1003, 26}, {-10007, 2},
      {-10008, 3},  {-1009, 100}, {-1015, 100}, {-10009, 12}, {-10003, 114},
      {-1001, 12},  {-1005, 12}, {-1012, 12},  {-1023, 12}, {-10001, 12},
      {1, 12},
  };
  for (const auto& [gentl, kvapi] : to_kvapi) {
    EXPECT_EQ(kvapi, GenTLCodeToKvApi(gentl)) << gentl;
  }
  // Here 12 has two rows, -1014 and -10009, and the earlier one wins. The codes 13, 56, -1 and
  // 1000 have none.
  const std::pair<int32_t, int32_t> to_gentl[] = {
      {100, -1015}, {12, -1014}, {4, -1004}, {121, -10013},
      {13, -1001},  {56, -1001}, {-1, -1001}, {1000, -1001},
  };
  for (const auto& [kvapi, gentl] : to_gentl) {
    EXPECT_EQ(gentl, KvApiCodeToGenTL(kvapi)) << kvapi;
  }
}

// A client that records the last call and answers a chosen code.
struct Recorder {
  // The client calls are static functions without a user pointer, so they share this single
  // record. It outlives each test, which is why the fixture resets it.
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  // Returned by each of the calls below. It stays in force until a test changes it or the record
  // is reset.
  GC_ERROR answer = GC_ERR_SUCCESS;
  const char* call = "";
  fgentl_context_t* handle = nullptr;
  EVENT_HANDLE event = nullptr;
  uint64_t address = 0;
  // The size as it came in, kept because Write and Read then overwrite the caller's value with 99.
  size_t size_seen = 0;
  const size_t* size_pointer = nullptr;
  uint8_t bytes[16] = {};
  // Shared by several calls: a frame count, a buffer size or a timeout, depending on which ran
  // last. Tests must read it before the next call that stores here.
  uint64_t number = 0;
  // Holds the flags, queue operation, event id or info command of the last call that has one.
  // Calls without such an argument leave the earlier value standing.
  uint32_t word = 0;

  static GC_ERROR Write(fgentl_context_t* h, uint64_t a, const void* b, size_t* s) {
    Recorder& r = Get();
    r.call = "WritePort";
    r.handle = h;
    r.address = a;
    r.size_pointer = s;
    r.size_seen = *s;
    // Keeps at most the 16 bytes the record has room for. The copy must come before the size is
    // replaced by 99, or the length would be wrong.
    std::memcpy(r.bytes, b, *s < 16 ? *s : 16);
    *s = 99;  // the client may write a size back
    return r.answer;
  }
  static GC_ERROR Read(fgentl_context_t* h, uint64_t a, void* b, size_t* s) {
    Recorder& r = Get();
    r.call = "ReadPort";
    r.handle = h;
    r.address = a;
    r.size_pointer = s;
    r.size_seen = *s;
    // Fills exactly the requested width, so an 8-byte read shows 0xAB in all eight bytes. Doing
    // this after the size became 99 would write far past a small buffer.
    std::memset(b, 0xAB, *s);
    *s = 99;
    return r.answer;
  }
  static GC_ERROR Start(fgentl_context_t* h, uint32_t f, uint64_t n) {
    Get().call = "DSStartAcquisition";
    Get().handle = h;
    Get().word = f;
    Get().number = n;
    return Get().answer;
  }
  static GC_ERROR Stop(fgentl_context_t* h, uint32_t f) {
    Get().call = "DSStopAcquisition";
    Get().handle = h;
    Get().word = f;
    return Get().answer;
  }
  // Records only the size. The buffer is not touched and no buffer handle is written, so callers
  // keep whatever handle value they passed.
  static GC_ERROR Announce(fgentl_context_t* h, void*, size_t s, void*, BUFFER_HANDLE*) {
    Get().call = "AnnounceBuffer";
    Get().handle = h;
    Get().number = s;
    return Get().answer;
  }
  static GC_ERROR AllocAnnounce(fgentl_context_t* h, size_t s, void*, BUFFER_HANDLE*) {
    Get().call = "AllocAndAnnounceBuffer";
    Get().handle = h;
    Get().number = s;
    return Get().answer;
  }
  static GC_ERROR Flush(fgentl_context_t* h, uint32_t op) {
    Get().call = "FlushQueue";
    Get().handle = h;
    Get().word = op;
    return Get().answer;
  }
  static GC_ERROR Queue(fgentl_context_t* h, BUFFER_HANDLE) {
    Get().call = "QueueBuffer";
    Get().handle = h;
    return Get().answer;
  }
  static GC_ERROR Revoke(fgentl_context_t* h, BUFFER_HANDLE, void**, void**) {
    Get().call = "RevokeBuffer";
    Get().handle = h;
    return Get().answer;
  }
  // The output arguments stay as they were; tests can check the forwarded command and the returned
  // code, not any data.
  static GC_ERROR BufferInfo(fgentl_context_t* h, BUFFER_HANDLE, uint32_t c, int32_t*,
                             void*, size_t*) {
    Get().call = "GetBufferInfo";
    Get().handle = h;
    Get().word = c;
    return Get().answer;
  }
  static GC_ERROR StreamInfo(fgentl_context_t* h, uint32_t c, int32_t*, void*, size_t*) {
    Get().call = "DSGetInfo";
    Get().handle = h;
    Get().word = c;
    return Get().answer;
  }
  static GC_ERROR Register(fgentl_context_t* h, uint32_t id, EVENT_HANDLE*) {
    Get().call = "RegisterEvent";
    Get().handle = h;
    Get().word = id;
    return Get().answer;
  }
  static GC_ERROR Unregister(fgentl_context_t* h, uint32_t id) {
    Get().call = "UnregisterEvent";
    Get().handle = h;
    Get().word = id;
    return Get().answer;
  }
  // Event calls carry no producer handle, so they record the event instead and leave the handle
  // from the last producer call in place.
  static GC_ERROR EventInfo(EVENT_HANDLE e, int32_t c, int32_t*, void*, size_t*) {
    Get().call = "EventGetInfo";
    Get().event = e;
    Get().word = static_cast<uint32_t>(c);
    return Get().answer;
  }
  static GC_ERROR EventFlush(EVENT_HANDLE e) {
    Get().call = "EventFlush";
    Get().event = e;
    return Get().answer;
  }
  static GC_ERROR EventKill(EVENT_HANDLE e) {
    Get().call = "EventKill";
    Get().event = e;
    return Get().answer;
  }
  // The timeout goes into the shared number field, replacing a size or frame count stored earlier.
  static GC_ERROR EventData(EVENT_HANDLE e, void*, size_t*, uint64_t t) {
    Get().call = "EventGetData";
    Get().event = e;
    Get().number = t;
    return Get().answer;
  }
  static GC_ERROR EventDataInfo(EVENT_HANDLE e, void*, size_t, int32_t c, int32_t*,
                                void*, size_t*) {
    Get().call = "EventGetDataInfo";
    Get().event = e;
    Get().word = static_cast<uint32_t>(c);
    return Get().answer;
  }
};

// Entries are matched to the client's members by position. Several have the same signature, such
// as Stop, Flush and Unregister, so the compiler would accept two of them swapped.
const kvFAPI_GenTLClient kRecordingClient = {
    Recorder::Write,      Recorder::Read,          Recorder::Start,
    Recorder::Stop,       Recorder::Announce,      Recorder::AllocAnnounce,
    Recorder::Flush,      Recorder::Queue,         Recorder::Revoke,
    Recorder::BufferInfo, Recorder::StreamInfo,    Recorder::Register,
    Recorder::Unregister, Recorder::EventInfo,     Recorder::EventFlush,
    Recorder::EventKill,  Recorder::EventData,     Recorder::EventDataInfo,
};

class GenTLAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops what the previous test recorded, including an error answer that would otherwise make
    // this test's calls fail.
    Recorder::Get() = Recorder();
    kvFAPI_SetGenTLClient(&kRecordingClient);
    // The recording client only stores and compares this address, so any non-null object can stand
    // for the producer.
    gentl_.ctx_ = reinterpret_cast<fgentl_context_t*>(&producer_);
  }
  // Passing null puts the built-in calls back, which the test without this fixture depends on.
  void TearDown() override { kvFAPI_SetGenTLClient(nullptr); }
  uint64_t producer_ = 0;
  kvFAPI_GenTL gentl_;
};

// The client sees only bytes and a length, so the width has to follow from the value's type: 4
// bytes for float and 32-bit integers, 8 for a 64-bit integer. The double is the exception and is
// narrowed to a float first.
TEST_F(GenTLAccess, RegisterWritesPassExactlyTheValueWidth) {
  Recorder& r = Recorder::Get();
  ASSERT_EQ(KV_OK, gentl_.SetReg(0x200340, 1.5f));
  EXPECT_STREQ("WritePort", r.call);
  EXPECT_EQ(reinterpret_cast<fgentl_context_t*>(&producer_), r.handle);
  EXPECT_EQ(0x200340u, r.address);
  EXPECT_EQ(4u, r.size_seen);
  float f = 0;
  std::memcpy(&f, r.bytes, 4);
  EXPECT_EQ(1.5f, f);

  ASSERT_EQ(KV_OK, gentl_.SetReg(0x200340, 2.5));  // a double goes as 4 bytes
  EXPECT_EQ(4u, r.size_seen);
  // Reading the four bytes as a float gives 2.5, which shows that the value was converted and not
  // simply cut to half of its bytes.
  std::memcpy(&f, r.bytes, 4);
  EXPECT_EQ(2.5f, f);

  ASSERT_EQ(KV_OK, gentl_.SetReg(0x200210, int32_t{-3}));
  EXPECT_EQ(4u, r.size_seen);
  ASSERT_EQ(KV_OK, gentl_.SetReg(0x200210, uint32_t{7}));
  EXPECT_EQ(4u, r.size_seen);
  ASSERT_EQ(KV_OK, gentl_.SetReg(0x201310, uint64_t{0x1122334455667788ull}));
  EXPECT_EQ(8u, r.size_seen);
  uint64_t wide = 0;
  std::memcpy(&wide, r.bytes, 8);
  EXPECT_EQ(0x1122334455667788ull, wide);

  // With the caller's size, a size written back reaches the caller.
  const char text[] = "abc";
  // Excludes the terminator of "abc", and the client must see 3: with an explicit size nothing is
  // added for text.
  uint64_t size = 3;
  ASSERT_EQ(KV_OK, gentl_.SetReg(0x201400, text, &size));
  EXPECT_EQ(3u, r.size_seen);
  EXPECT_EQ(99u, size);
  // With a size value it does not.
  ASSERT_EQ(KV_OK, gentl_.SetReg(0x201400, text, uint64_t{2}));
  EXPECT_EQ(2u, r.size_seen);
}

TEST_F(GenTLAccess, RegisterReadsAskForTheBufferWidth) {
  Recorder& r = Recorder::Get();
  uint64_t wide = 0;
  ASSERT_EQ(KV_OK, gentl_.GetReg(0x201310, &wide));
  EXPECT_STREQ("ReadPort", r.call);
  EXPECT_EQ(8u, r.size_seen);
  // All eight bytes carry the client's fill pattern, so the read reached the whole variable.
  EXPECT_EQ(0xABABABABABABABABull, wide);
  int32_t narrow = 0;
  ASSERT_EQ(KV_OK, gentl_.GetReg(0x200210, &narrow));
  EXPECT_EQ(4u, r.size_seen);
  uint32_t unsigned_narrow = 0;
  ASSERT_EQ(KV_OK, gentl_.GetReg(0x200220, &unsigned_narrow));
  EXPECT_EQ(4u, r.size_seen);
  EXPECT_EQ(0x200220u, r.address);
  char text[100] = {};
  uint64_t size = sizeof(text);
  // Passing the size by pointer makes it both input and output: the client sees 100, and its 99
  // comes back to the caller. The call after it passes a plain value, so there is nothing to write
  // back to.
  ASSERT_EQ(KV_OK, gentl_.GetReg(0x201300, text, &size));
  EXPECT_EQ(100u, r.size_seen);
  EXPECT_EQ(99u, size);
  ASSERT_EQ(KV_OK, gentl_.GetReg(0x201300, text, uint64_t{10}));
  EXPECT_EQ(10u, r.size_seen);
}

// Runs each wrapper against each answer, so a wrapper that returned the raw GenTL code or skipped
// the conversion would fail here. The recorded arguments are checked right after their call,
// before a later one overwrites them.
TEST_F(GenTLAccess, EveryCallAnswersTheMappedCode) {
  Recorder& r = Recorder::Get();
  struct Case {
    GC_ERROR answer;
    int32_t expected;
  } answers[] = {{GC_ERR_SUCCESS, KV_OK},
                 {GC_ERR_ERROR, KV_NOT_SUPPORTED},
                 {GC_ERR_ACCESS_DENIED, KV_NOT_SUPPORTED},
                 {GC_ERR_INVALID_PARAMETER, KV_UNKNOWN_PARAM},
                 {KVGC_ERR_PARAM_NOT_SETTABLE, KV_PARAM_NOT_SETTABLE},
                 {GC_ERR_TIMEOUT, KV_TIMEOUT}};
  int dummy = 0;
  // Any distinct address will do, since the recorder only stores the event and never looks inside
  // it.
  EVENT_HANDLE event = &dummy;
  for (const Case& c : answers) {
    r.answer = c.answer;
    int32_t value = 0;
    size_t size = 4;
    int32_t type = 0;
    BUFFER_HANDLE buffer = nullptr;
    EXPECT_EQ(c.expected, gentl_.GetReg(1, &value));
    EXPECT_EQ(c.expected, gentl_.SetReg(1, value));
    EXPECT_EQ(c.expected, gentl_.DataStreamStartAcquisition(0, kGenTLInfinite));
    EXPECT_EQ(kGenTLInfinite, r.number);
    EXPECT_EQ(c.expected, gentl_.DataStreamStopAcquisition(0));
    EXPECT_EQ(c.expected, gentl_.AnnounceBuffer(&value, 4, nullptr, &buffer));
    EXPECT_EQ(c.expected, gentl_.AllocAndAnnounceBuffer(64, nullptr, &buffer));
    EXPECT_EQ(64u, r.number);
    EXPECT_EQ(c.expected, gentl_.QueueBuffer(buffer));
    EXPECT_EQ(c.expected, gentl_.FlushQueue(ACQ_QUEUE_ALL_DISCARD));
    EXPECT_EQ(static_cast<uint32_t>(ACQ_QUEUE_ALL_DISCARD), r.word);
    EXPECT_EQ(c.expected, gentl_.RevokeBuffer(buffer, nullptr, nullptr));
    EXPECT_EQ(c.expected, gentl_.GetBufferInfo(buffer, 1001, &type, &value, &size));
    EXPECT_EQ(1001u, r.word);
    EXPECT_EQ(c.expected, gentl_.DataStreamGetInfo(1003, &type, &value, &size));
    EXPECT_EQ(1003u, r.word);
    EXPECT_EQ(c.expected, gentl_.RegisterEvent(EVENT_NEW_BUFFER, &event));
    EXPECT_EQ(c.expected, gentl_.UnregisterEvent(EVENT_NEW_BUFFER));
    // Checked after the last call that takes the producer handle; the event calls below do not
    // change this field.
    EXPECT_EQ(reinterpret_cast<fgentl_context_t*>(&producer_), r.handle);
    EXPECT_EQ(c.expected, gentl_.EventGetInfo(event, 1001, &type, &value, &size));
    EXPECT_EQ(c.expected, gentl_.EventFlush(event));
    EXPECT_EQ(c.expected, gentl_.EventKill(event));
    EXPECT_EQ(c.expected, gentl_.EventGetData(event, &value, &size, 250));
    EXPECT_EQ(250u, r.number);
    EXPECT_EQ(c.expected,
              gentl_.EventGetDataInfo(event, &value, 4, 7, &type, &value, &size));
    // The last call of the round recorded this event, so the wrapper passed it on unchanged.
    EXPECT_EQ(event, r.event);
  }
}

// The size -1 is a signed 32-bit value. Sign extension turns it into 64 one bits, UINT64_MAX,
// whereas going through an unsigned 32-bit type would give 0xFFFFFFFF.
TEST_F(GenTLAccess, NegativeBufferSizeIsWidenedAsSigned) {
  BUFFER_HANDLE buffer = nullptr;
  int32_t memory = 0;
  gentl_.AnnounceBuffer(&memory, -1, nullptr, &buffer);
  EXPECT_EQ(UINT64_MAX, Recorder::Get().number);
}

// Runs without the recording fixture, so the built-in client answers. A null producer handle gives
// KV_UNKNOWN_PARAM on register, stream and event calls alike, while a non-null handle that fails
// the check gives KV_INVALID_HANDLE.
TEST(GenTLAccessBuiltIn, NullProducerHandleGives100AndAForeignOneIsInvalid) {
  kvFAPI_GenTL processing_only;  // ctx_ is null
  int32_t value = 0;
  EXPECT_EQ(KV_UNKNOWN_PARAM, processing_only.GetReg(0x200210, &value));
  EXPECT_EQ(KV_UNKNOWN_PARAM, processing_only.SetReg(0x200210, value));
  EXPECT_EQ(KV_UNKNOWN_PARAM, processing_only.DataStreamStopAcquisition(0));
  EXPECT_EQ(KV_UNKNOWN_PARAM, processing_only.EventKill(nullptr));
  // The built-in calls are the GenTL-style client's: a handle without the
  // producer magic is refused by its check.
  uint64_t producer = 0;
  kvFAPI_GenTL camera;
  camera.ctx_ = reinterpret_cast<fgentl_context_t*>(&producer);
  EXPECT_EQ(KV_INVALID_HANDLE, camera.GetReg(0x200210, &value));
}

}  // namespace
