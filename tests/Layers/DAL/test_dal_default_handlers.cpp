/*
 * Exercises the handlers that DAL_Default_Fill_Handlers installs: what they return, what they log
 * and at which level, and what they store. The fixture gives a test a zeroed context with the
 * default table filled in, and LoggedAt runs a call at a chosen trace level and hands back its
 * stderr text. The generated stubs are enumerated from DAL_Handlers.def; the hand-written handlers
 * have tests of their own, some going through the table and some calling the DEF_ function
 * directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "Layers/DAL/DAL_Default_Handlers.h"
#include "platform/kv_log.h"

namespace {

class DalDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TraceLevel;
    ctx_ = static_cast<DAL_Context*>(calloc(1, sizeof(DAL_Context)));
    DAL_Default_Fill_Handlers(ctx_);
  }
  void TearDown() override {
    TraceLevel = saved_;
    free(ctx_);
  }

  // Runs f at the given trace level and returns what was logged.
  template <typename F>
  std::string LoggedAt(uint8_t level, F f) {
    // googletest allows one stderr capture at a time, so f must not call LoggedAt itself. Results
    // leave f through its captures, as its return value is dropped.
    TraceLevel = level;
    ::testing::internal::CaptureStderr();
    f();
    std::string log = ::testing::internal::GetCapturedStderr();
    TraceLevel = saved_;
    return log;
  }

  DAL_Context* ctx_ = nullptr;
  uint8_t saved_ = 0;
  int buffer_record_ = 0;  // stands for a back end's buffer
};

// Calls a handler with value-initialised arguments.
template <typename R, typename... A>
R CallWithZeros(R (*f)(DAL_Context*, A...), DAL_Context* c) {
  // The argument types are deduced from the handler's pointer type, so one helper fits every stub.
  // Numbers arrive as 0 and pointers as null, which a stub must not dereference.
  return f(c, A{}...);
}

// ---- the generated stubs ----

TEST_F(DalDefaultsTest, StubsAnswerNotImplementedAndNameThemselves) {
  int stubs = 0;
// Calls the stub twice: at the given level its line must appear in full, and one level up it must
// be silent. Together the calls pin the level of the message exactly.
#define DAL_CHECK_STUB(name, level, text)                                  \
  {                                                                        \
    ++stubs;                                                               \
    GC_ERROR r = 0;                                                        \
    const std::string log =                                                \
        LoggedAt(level, [&] { r = CallWithZeros(ctx_->handlers.name, ctx_); }); \
    EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED) << #name;                         \
    EXPECT_EQ(log, std::string("kvAPI: ") + text) << #name;                \
    const std::string quiet = LoggedAt(level + 1, [&] {                    \
      CallWithZeros(ctx_->handlers.name, ctx_);                            \
    });                                                                    \
    EXPECT_EQ(quiet, "") << #name;                                         \
  }
#define DAL_CHECK_DEFAULT_STUB(name) \
  DAL_CHECK_STUB(name, KV_DL_DETAIL, "DEF_" #name "\n")
#define DAL_CHECK_DEFAULT_CONCAT(name) \
  DAL_CHECK_STUB(name, KV_DL_FATAL, "DEF_" #name " Error: not implemented\n")
// Handlers of these two kinds are not called here. A slot the default fill leaves null, such as 3,
// has to be among them, since a call through it would crash.
#define DAL_CHECK_DEFAULT_CUSTOM(name)
#define DAL_CHECK_DEFAULT_NONE(name)
// Pasting def onto DAL_CHECK_DEFAULT_ picks the check, so a new kind in the .def needs a macro
// here before this test compiles.
#define DAL_HANDLER(slot, name, def, ret, ...) DAL_CHECK_DEFAULT_##def(name)
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
#undef DAL_CHECK_DEFAULT_NONE
#undef DAL_CHECK_DEFAULT_CUSTOM
#undef DAL_CHECK_DEFAULT_CONCAT
#undef DAL_CHECK_DEFAULT_STUB
#undef DAL_CHECK_STUB
  // 32 stubs in all. Turning a stub into a hand-written handler, or the reverse, means changing
  // this sum.
  EXPECT_EQ(stubs, 24 + 8);
}

TEST_F(DalDefaultsTest, HandWrittenStubsLogTheirArguments) {
  // Addresses and values are logged in hex behind a bare x, the info id in decimal. The argument
  // before the address, 4 or 1 here, does not appear in the text.
  const struct {
    std::function<GC_ERROR()> call;
    const char* log;
  } cases[] = {
      {[&] { return ctx_->handlers.SetReg(ctx_, 4, 0x10, 0x20); },
       "kvAPI: DEF_SetReg addr:x10 val:x20\n"},
      {[&] {
         uint32_t v = 0;
         return ctx_->handlers.GetReg(ctx_, 4, 0x1c, &v);
       },
       "kvAPI: DEF_GetReg addr:x1c\n"},
      {[&] {
         uint32_t v = 0;
         return ctx_->handlers.WriteData(ctx_, 1, 0x57, &v, 4);
       },
       "kvAPI: DEF_WriteData addr:x57\n"},
      {[&] {
         uint32_t v = 0;
         return ctx_->handlers.ReadData(ctx_, 1, 0x68, &v, 4);
       },
       "kvAPI: DEF_ReadData addr:x68\n"},
      {[&] {
         int32_t t = 0;
         size_t s = 0;
         return ctx_->handlers.DataStreamGetInfo(ctx_, 1005, &t, nullptr, &s);
       },
       "kvAPI: DEF_DataStreamGetInfo id:1005\n"},
  };
  for (const auto& c : cases) {
    GC_ERROR r = 0;
    EXPECT_EQ(LoggedAt(KV_DL_DETAIL, [&] { r = c.call(); }), c.log);
    EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED) << c.log;
  }
}

TEST_F(DalDefaultsTest, AcquisitionStartAndStopSucceed) {
  // Unlike the stubs above, these two log a line and still answer success. One capture around both
  // calls also checks the order of the lines.
  EXPECT_EQ(LoggedAt(KV_DL_DETAIL, [&] {
              EXPECT_EQ(ctx_->handlers.DataStreamStartAcquisition(ctx_, 0, 10),
                        GC_ERR_SUCCESS);
              EXPECT_EQ(ctx_->handlers.DataStreamStopAcquisition(ctx_, 0),
                        GC_ERR_SUCCESS);
            }),
            "kvAPI: DEF_DataStreamStartAcquisition\n"
            "kvAPI: DEF_DataStreamStopAcquisition\n");
}

// ---- buffer information ----

struct BufferInfoCase {
  uint32_t id;
  int32_t type;
  // Must stay below 16, as the test also looks at the byte just after the value.
  size_t size;
};

class DalDefaultBufferInfoTest
    : public DalDefaultsTest,
      public ::testing::WithParamInterface<BufferInfoCase> {};

TEST_P(DalDefaultBufferInfoTest, AnswersZeroOfItsType) {
  const BufferInfoCase& c = GetParam();
  uint8_t out[16];
  // The pattern shows where writing stopped: for a 4-byte value, bytes 0 to 3 become 0 and byte 4
  // stays 0xEE.
  std::memset(out, 0xEE, sizeof(out));
  int32_t type = -1;
  size_t size = sizeof(out);
  ASSERT_EQ(DEF_GetBufferInfo(ctx_, &buffer_record_, c.id, &type, out, &size),
            GC_ERR_SUCCESS);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(size, c.size);
  for (size_t i = 0; i < c.size; ++i) EXPECT_EQ(out[i], 0) << "byte " << i;
  EXPECT_EQ(out[c.size], 0xEE);

  // Size query.
  size = 0;
  // A null output pointer asks for the size alone, so a capacity of 0 is not refused as too small.
  ASSERT_EQ(DEF_GetBufferInfo(ctx_, &buffer_record_, c.id, &type, nullptr, &size),
            GC_ERR_SUCCESS);
  EXPECT_EQ(size, c.size);
}

// Seven ids answer type 6 in 4 bytes and nine answer type 12 in 8 bytes. The ranges are not
// uniform: 1053 to 1056 are 8-byte ids between 4-byte ones, and 1036 is not among them.
INSTANTIATE_TEST_SUITE_P(
    Ids, DalDefaultBufferInfoTest,
    ::testing::Values(BufferInfoCase{1005, 6, 4}, BufferInfoCase{1050, 6, 4},
                      BufferInfoCase{1051, 6, 4}, BufferInfoCase{1052, 6, 4},
                      BufferInfoCase{1057, 6, 4}, BufferInfoCase{1058, 6, 4},
                      BufferInfoCase{1059, 6, 4}, BufferInfoCase{1035, 12, 8},
                      BufferInfoCase{1037, 12, 8}, BufferInfoCase{1038, 12, 8},
                      BufferInfoCase{1039, 12, 8}, BufferInfoCase{1040, 12, 8},
                      BufferInfoCase{1053, 12, 8}, BufferInfoCase{1054, 12, 8},
                      BufferInfoCase{1055, 12, 8}, BufferInfoCase{1056, 12, 8}),
    [](const auto& info) { return std::to_string(info.param.id); });

TEST_F(DalDefaultsTest, BufferInfoOtherIdsAreNotImplemented) {
  // Mostly neighbours of the accepted ids, such as 1034 and 1036 around 1035, or 1049 and 1060
  // around 1050 to 1059. 1004 and 1041 can be stored through SetBufferInfoContextValue but not
  // read here.
  for (uint32_t id : {0u, 1u, 1004u, 1034u, 1036u, 1041u, 1049u, 1060u}) {
    uint64_t out = 0;
    int32_t type = 0;
    size_t size = sizeof(out);
    GC_ERROR r = 0;
    const std::string log = LoggedAt(KV_DL_WARNING, [&] {
      r = DEF_GetBufferInfo(ctx_, &buffer_record_, id, &type, &out, &size);
    });
    EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED) << id;
    EXPECT_EQ(log, "kvAPI: DEF_GetBufferInfo Warning: not implemented infoCmd:" +
                       std::to_string(id) + "\n");
  }
}

TEST_F(DalDefaultsTest, BufferInfoSizeTNeedsEightBytes) {
  // Four bytes offered for an eight-byte value: the call refuses and leaves the output as it was
  // instead of writing half.
  uint32_t small = 0xFFFFFFFF;
  int32_t type = 0;
  size_t size = sizeof(small);
  EXPECT_EQ(DEF_GetBufferInfo(ctx_, &buffer_record_, 1037, &type, &small, &size),
            GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 0xFFFFFFFFu);
  // Starts at 7 so that the 0 read back proves a write.
  uint64_t value = 7;
  size = sizeof(value);
  EXPECT_EQ(DEF_GetBufferInfo(ctx_, &buffer_record_, 1037, &type, &value, &size),
            GC_ERR_SUCCESS);
  EXPECT_EQ(type, 12);
  EXPECT_EQ(value, 0u);
}

TEST_F(DalDefaultsTest, BufferInfoChecksArgumentsInOrder) {
  uint64_t out = 0;
  int32_t type = 0;
  size_t size = sizeof(out);
  // Each row gets past the check that stopped the row before it. With type and size both null the
  // complaint is about piSize, so size is checked before type although it comes later in the call.
  const struct {
    DAL_Context* ctx;
    void* buffer;
    int32_t* type;
    size_t* size;
    const char* words;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "ctx is NULL"},
      {ctx_, nullptr, nullptr, nullptr, "hBuffer is null"},
      {ctx_, &buffer_record_, nullptr, nullptr, "piSize is null"},
      {ctx_, &buffer_record_, nullptr, &size, "piType is null"},
  };
  for (const auto& c : cases) {
    GC_ERROR r = 0;
    const std::string log = LoggedAt(KV_DL_FATAL, [&] {
      r = DEF_GetBufferInfo(c.ctx, c.buffer, 1005, c.type, &out, c.size);
    });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER) << c.words;
    EXPECT_EQ(log, std::string("kvAPI: kvFGenTL Fatal error: ") + c.words +
                       " in:../Layers/DAL/DAL_Default_Handlers "
                       "DEF_GetBufferInfo/Line:0\n");
  }
  (void)type;
}

// ---- stored values ----

TEST_F(DalDefaultsTest, BufferInfoContextValuesGoToTheirMembers) {
  const struct {
    uint32_t id;
    double DAL_Context::*member;
  } rows[] = {{1004, &DAL_Context::gain_ratio},
              {1041, &DAL_Context::lg_black},
              {1042, &DAL_Context::hg_black},
              {1043, &DAL_Context::hg_range},
              {1044, &DAL_Context::lg_range}};
  // Goes up by 1.0 per row, so 1.5 lands in gain_ratio and 5.5, the fifth value, in lg_range.
  double value = 1.5;
  for (const auto& r : rows) {
    ASSERT_EQ(ctx_->handlers.SetBufferInfoContextValue(ctx_, r.id, value),
              GC_ERR_SUCCESS);
    EXPECT_EQ(ctx_->*r.member, value) << r.id;
    value += 1.0;
  }
  // All five are distinct: no value went to the wrong member.
  EXPECT_EQ(ctx_->gain_ratio, 1.5);
  EXPECT_EQ(ctx_->lg_range, 5.5);
}

TEST_F(DalDefaultsTest, BufferInfoContextValueOfOtherTypeStoresNothing) {
  GC_ERROR r = 0;
  const std::string log = LoggedAt(KV_DL_WARNING, [&] {
    // 1005 can be read through DEF_GetBufferInfo but not stored. The context began zeroed, so the
    // five members still at 0.0 show that nothing was written.
    r = ctx_->handlers.SetBufferInfoContextValue(ctx_, 1005, 3.0);
  });
  EXPECT_EQ(r, GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log, "kvAPI: DEF_SetBufferInfoContextValue Error: invalid value_type:1005\n");
  EXPECT_EQ(ctx_->gain_ratio, 0.0);
  EXPECT_EQ(ctx_->lg_black, 0.0);
  EXPECT_EQ(ctx_->hg_black, 0.0);
  EXPECT_EQ(ctx_->hg_range, 0.0);
  EXPECT_EQ(ctx_->lg_range, 0.0);
}

TEST_F(DalDefaultsTest, ActualSizesAreStored) {
  EXPECT_EQ(ctx_->handlers.SetActualImageSize(ctx_, 4096), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx_->handlers.SetActualHeaderSize(ctx_, 512), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx_->actual_image_size, 4096);
  EXPECT_EQ(ctx_->actual_header_size, 512);
}

TEST_F(DalDefaultsTest, StoresRefuseANullContext) {
  // The DEF_ functions are called directly, as a null context has no table to go through. Three
  // calls share one capture, so the first message is searched for rather than compared whole.
  const std::string log = LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(DEF_SetActualImageSize(nullptr, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DEF_SetActualHeaderSize(nullptr, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DEF_SetBufferInfoContextValue(nullptr, 1004, 1.0),
              GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("kvFGenTL Fatal error: ctx is zero in:../Layers/DAL/"
                     "DAL_Default_Handlers DEF_SetActualImageSize/Line:0\n"),
            std::string::npos);
}

}  // namespace
