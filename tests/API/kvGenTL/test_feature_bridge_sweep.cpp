// Every register of the feature register map, written and read through the
// bridges against recording handlers: the right member of the right layer
// context is reached with the value of the register's type and its size
// rule; every other address of the two register blocks is no register.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL_calls.h"
#include "bridge_test_support.h"

namespace {

using bridge_test::CalFixture;
using bridge_test::Rec;

// The slot's type decides at compile time: an Absent pointer stands for a member that the layer's
// table does not declare. The constexpr branch also keeps Install from being instantiated for that
// type.
template <class P>
bool InstallOrReport(P slot) {
  if constexpr (std::is_same_v<P, ::fgtl::Absent*>) {
    return false;
  } else {
    bridge_test::Install(slot);
    return true;
  }
}

// Gives the address of the member, or a null Absent pointer if the table has none of that name.
// The test must sit in a generic lambda: only with a dependent type does an undeclared member make
// the requires expression false instead of stopping the build. The two branches may return
// different types because one is discarded.
#define T_TOLERANT(handlers, m)                                 \
  ([](auto& t_) {                                               \
    if constexpr (requires { t_.m; }) {                         \
      return &t_.m;                                             \
    } else {                                                    \
      return static_cast<::fgtl::Absent*>(nullptr);             \
    }                                                           \
  }(handlers))
// SAL, DAL and CAL slots name the member directly, so a name in the map that these tables lack
// does not compile. The layers that go through T_TOLERANT report it at run time instead.
#define T_SLOT_SAL(c, m) (&(c)->SAL_ctx.handlers.m)
#define T_SLOT_DAL(c, m) (&(c)->DAL_ctx.handlers.m)
#define T_SLOT_CAL(c, m) (&(c)->handlers.m)
#define T_SLOT_CHF(c, m) T_TOLERANT((c)->CHF_ctx.handlers, m)
#define T_SLOT_TAL(c, m) T_TOLERANT((c)->TAL_ctx.handlers, m)
#define T_SLOT_LAL(c, m) T_TOLERANT((c)->LAL_ctx.handlers, m)
#define T_SLOT_FAL(c, m) T_TOLERANT((c)->FAL_ctx.handlers, m)
#define T_SLOT_USL(c, m) T_TOLERANT((c)->USL_ctx.handlers, m)
#define T_SLOT_SCM(c, m) T_TOLERANT((c)->SCM_ctx.handlers, m)
// These layers have no handler slot to fill, so the installer reports false. The cast to void
// marks the context as used.
#define T_SLOT_FALFILE(c, m) ((void)(c), static_cast<::fgtl::Absent*>(nullptr))
#define T_SLOT_NONE(c, m) ((void)(c), static_cast<::fgtl::Absent*>(nullptr))

using Installer = bool (*)(CAL_Context*);

// Makes one array element from each map row. The unary plus turns the lambda, which captures
// nothing, into a plain function pointer, and the closing comma separates it from the next row.
#define T_WRITE_INSTALLER(address, feature, name, reg, form, type, layer, member, acq, same, \
                          getter)                                                          \
  +[](CAL_Context* c) -> bool { return InstallOrReport(T_SLOT_##layer(c, member)); },
#define T_READ_INSTALLER(address, feature, name, reg, form, type, layer, member) \
  +[](CAL_Context* c) -> bool { return InstallOrReport(T_SLOT_##layer(c, member)); },

// Element i must belong to FGTL_WriteRegisters[i], because the sweeps index both with the same
// number. The static assertions below check the lengths, not the order.
const Installer kWriteInstallers[] = {FGTL_MAP_WRITE_REGISTERS(T_WRITE_INSTALLER)};
const Installer kReadInstallers[] = {FGTL_MAP_READ_REGISTERS(T_READ_INSTALLER)};
static_assert(std::size(kWriteInstallers) == FGTL_WRITE_REGISTER_COUNT);
static_assert(std::size(kReadInstallers) == FGTL_READ_REGISTER_COUNT);

// The context that a handler of this layer must receive. File content shares the context of FAL,
// and an unknown layer gives null, which matches no real context.
const void* LayerContext(CAL_Context* c, FGTL_Layer layer) {
  switch (layer) {
    case FGTL_LAYER_SAL: return &c->SAL_ctx;
    case FGTL_LAYER_DAL: return &c->DAL_ctx;
    case FGTL_LAYER_CHF: return &c->CHF_ctx;
    case FGTL_LAYER_TAL: return &c->TAL_ctx;
    case FGTL_LAYER_LAL: return &c->LAL_ctx;
    case FGTL_LAYER_FAL: return &c->FAL_ctx;
    case FGTL_LAYER_FALFILE: return &c->FAL_ctx;
    case FGTL_LAYER_USL: return &c->USL_ctx;
    case FGTL_LAYER_SCM: return &c->SCM_ctx;
    case FGTL_LAYER_CAL: return c;
    default: return nullptr;
  }
}

size_t NumberSize(FGTL_ValueType type) { return type == FGTL_TYPE_I64 ? 8 : 4; }

// A written value of the register's type, and its numeric meaning.
struct TypedValue {
  unsigned char bytes[8] = {};
  double meaning = 0;
};

// The values are chosen so that a wrong conversion shows: 2.5 loses its fraction as an integer,
// and 0x100000003 is 4294967299 but becomes 3 when cut to 32 bits. A double holds all three
// exactly, so one field serves for every comparison.
TypedValue ValueFor(FGTL_ValueType type) {
  TypedValue v;
  if (type == FGTL_TYPE_F32) {
    const float f = 2.5f;
    std::memcpy(v.bytes, &f, sizeof f);
    v.meaning = 2.5;
  } else if (type == FGTL_TYPE_I64) {
    const int64_t i = 0x100000003LL;
    std::memcpy(v.bytes, &i, sizeof i);
    v.meaning = static_cast<double>(i);
  } else {
    const int32_t i = 7;
    std::memcpy(v.bytes, &i, sizeof i);
    v.meaning = 7;
  }
  return v;
}

// The counterpart of ValueFor for reads. It copies the bytes out because the buffer is a plain
// byte array that need not be aligned for the wider types.
double ReadBack(FGTL_ValueType type, const unsigned char* bytes) {
  if (type == FGTL_TYPE_F32) {
    float f;
    std::memcpy(&f, bytes, sizeof f);
    return f;
  }
  if (type == FGTL_TYPE_I64) {
    int64_t i;
    std::memcpy(&i, bytes, sizeof i);
    return static_cast<double>(i);
  }
  int32_t i;
  std::memcpy(&i, bytes, sizeof i);
  return i;
}

std::string Where(const FGTL_RegisterInfo& reg) {
  char text[96];
  std::snprintf(text, sizeof text, "register 0x%06X %s", reg.address, reg.member);
  return text;
}

// Has to succeed: writes that raise the mode id answer -1003 without this member. It records
// nothing, so the count of one call for each register still holds.
GC_ERROR CountModeId(SAL_Context*) { return GC_ERR_SUCCESS; }

// Members the map names that the layers' tables do not declare: the bridges
// answer them as empty (-1003).
const std::set<std::string> kUndeclaredWriteMembers = {
    "IsDeviceUnitSelector_Settable",
    "IsDeviceUnitRegisterSelector_Settable",
    "IsDeviceUnitRegister_Settable",
    "IsImageCorrectionSelector_Settable",
    "IsImageCorrectionValue_Settable",
    "IsTransportDataTarget_Settable",
    "IsDeviceUnitRegisterEnumValueIndex_Settable",
    "IsPrintCameraStatus_Settable",
};
const std::set<std::string> kUndeclaredReadMembers = {};

TEST(FeatureBridgeSweep, EveryWriteRegisterReachesItsMemberWithItsSizeRule) {
  std::set<std::string> undeclared;
  for (size_t i = 0; i < FGTL_WRITE_REGISTER_COUNT; ++i) {
    const FGTL_RegisterInfo& reg = FGTL_WriteRegisters[i];
    SCOPED_TRACE(Where(reg));
    // A new context for every register, so a member installed for an earlier one cannot answer for
    // a wrong address.
    CalFixture f;
    CAL_Context* cal = f.cal.get();
    cal->SAL_ctx.handlers.IncrementDeviceModeID = CountModeId;

    if (reg.form == FGTL_FORM_FILE) {
      // The file content goes to the file-access function, which asks the
      // selected file's partition size first.
      bridge_test::Install(&cal->FAL_ctx.handlers.GetPartitionSize);
      // The failure stops the file function at its first step. Getting this code back, with one
      // record on the FAL context, shows that the right function was reached without needing a
      // real file.
      Rec().answer = GC_ERR_IO;
      unsigned char data[3] = {1, 2, 3};
      size_t size = sizeof data;
      EXPECT_EQ(FGTL_SetParam_to_CAL(cal, reg.address, data, &size), GC_ERR_IO);
      ASSERT_EQ(Rec().calls.size(), 1u);
      EXPECT_EQ(Rec().calls[0].ctx, &cal->FAL_ctx);
      continue;
    }
    // A false result means that no member could be installed, so the write must answer as for an
    // empty one. The name is collected and the whole set compared at the end, which catches a
    // member that disappears as well as one that gets declared.
    if (!kWriteInstallers[i](cal)) {
      undeclared.insert(reg.member);
      TypedValue v = ValueFor(reg.type);
      size_t size = NumberSize(reg.type);
      EXPECT_EQ(FGTL_SetParam_to_CAL(cal, reg.address, v.bytes, &size), GC_ERR_NOT_IMPLEMENTED);
      continue;
    }

    TypedValue v = ValueFor(reg.type);
    char text[8] = "abcdef";
    const void* buffer = v.bytes;
    size_t size = 0;
    size_t* size_ptr = &size;
    switch (reg.form) {
      case FGTL_FORM_NUMBER:
        // One byte too many, so 5 or 9, has to be refused before the handler runs; after that the
        // exact size is used for the real write.
        size = NumberSize(reg.type) + 1;
        EXPECT_EQ(FGTL_SetParam_to_CAL(cal, reg.address, buffer, &size), GC_ERR_INVALID_BUFFER);
        EXPECT_TRUE(Rec().calls.empty());
        size = NumberSize(reg.type);
        break;
      case FGTL_FORM_TEXT:
      case FGTL_FORM_LENS_BYTES:
        buffer = text;
        size = 5;  // any size: not tested
        break;
      case FGTL_FORM_COMMAND:
        buffer = nullptr;  // neither buffer nor size is read
        size_ptr = nullptr;
        break;
      default:  // DAL and transparent: 32-bit value, no size test
        // Deliberately wrong for a 32-bit value, to show that these forms do not look at the size.
        size = 1;
        break;
    }
    EXPECT_EQ(FGTL_SetParam_to_CAL(cal, reg.address, buffer, size_ptr), GC_ERR_SUCCESS);
    ASSERT_EQ(Rec().calls.size(), 1u);
    const bridge_test::Call& call = Rec().calls[0];
    EXPECT_EQ(call.ctx, LayerContext(cal, reg.layer));
    // The record was taken while the handler ran, so the timer must be armed around the call and
    // disarmed again after it.
    EXPECT_TRUE(call.timer_armed);
    EXPECT_FALSE(TimeoutTimer_IsArmed(&cal->operation_timer));
    switch (reg.form) {
      case FGTL_FORM_NUMBER:
      case FGTL_FORM_DAL:
      case FGTL_FORM_TRANSPARENT:
        if (call.arg0_is_pointer && reg.type == FGTL_TYPE_I64) {
          // The cross-layer table declares the 64-bit limit's settable check
          // with a 32-bit parameter: it sees the candidate's low 32 bits.
          EXPECT_EQ(call.arg0_pointee, 3);
        } else {
          // Some members take the value itself and others a pointer to it; both are compared with
          // the same meaning, here 7, 2.5 or 4294967299.
          EXPECT_EQ(call.arg0_is_pointer ? call.arg0_pointee : call.arg0, v.meaning);
        }
        break;
      case FGTL_FORM_TEXT:
      case FGTL_FORM_LENS_BYTES:
        // The same address shows that the caller's text is handed on directly and not through a
        // copy.
        EXPECT_EQ(call.arg0_ptr, static_cast<const void*>(text));
        EXPECT_EQ(call.arg1, 5);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(undeclared, kUndeclaredWriteMembers);
}

TEST(FeatureBridgeSweep, EveryReadRegisterReachesItsMemberWithItsSizeRule) {
  std::set<std::string> undeclared;
  for (size_t i = 0; i < FGTL_READ_REGISTER_COUNT; ++i) {
    const FGTL_RegisterInfo& reg = FGTL_ReadRegisters[i];
    SCOPED_TRACE(Where(reg));
    CalFixture f;
    CAL_Context* cal = f.cal.get();
    unsigned char buffer[16];
    // The filler makes untouched bytes visible, both for reads that should write nothing and for
    // writes past the end of a value.
    std::memset(buffer, 0xCD, sizeof buffer);

    // Reading a command succeeds but has nothing to deliver, so neither the size nor the buffer
    // may change.
    if (reg.form == FGTL_FORM_COMMAND) {
      size_t size = 3;
      EXPECT_EQ(FGTL_GetParam_from_CAL(cal, reg.address, buffer, &size), GC_ERR_SUCCESS);
      EXPECT_EQ(size, 3u);
      EXPECT_EQ(buffer[0], 0xCD);
      continue;
    }
    if (reg.form == FGTL_FORM_FILE) {
      cal->FAL_ctx.file_size = 1234;
      size_t size = 0;
      EXPECT_EQ(FGTL_GetParam_from_CAL(cal, reg.address, nullptr, &size), GC_ERR_SUCCESS);
      EXPECT_EQ(size, 1234u);
      continue;
    }
    if (!kReadInstallers[i](cal)) {
      undeclared.insert(reg.member);
      continue;
    }
    // The 6 is an arbitrary capacity for the forms whose size is not tested.
    size_t size = reg.form == FGTL_FORM_NUMBER ? NumberSize(reg.type) : 6;
    if (reg.form == FGTL_FORM_NUMBER) {
      // Swaps 4 and 8, so each number register is tried with the other width. The buffer of 16
      // bytes could hold either, which leaves the size rule as the only ground for refusal.
      size_t wrong = size == 4 ? 8 : 4;
      EXPECT_EQ(FGTL_GetParam_from_CAL(cal, reg.address, buffer, &wrong), GC_ERR_INVALID_BUFFER);
      EXPECT_TRUE(Rec().calls.empty());
    }
    EXPECT_EQ(FGTL_GetParam_from_CAL(cal, reg.address, buffer, &size), GC_ERR_SUCCESS);
    ASSERT_EQ(Rec().calls.size(), 1u);
    const bridge_test::Call& call = Rec().calls[0];
    EXPECT_EQ(call.ctx, LayerContext(cal, reg.layer));
    EXPECT_TRUE(call.timer_armed);
    EXPECT_FALSE(TimeoutTimer_IsArmed(&cal->operation_timer));
    switch (reg.form) {
      case FGTL_FORM_NUMBER:
        EXPECT_EQ(ReadBack(reg.type, buffer), 42.0);
        if (reg.type != FGTL_TYPE_I64) {
          // Byte 4 is the first one after a 32-bit value. An int64 register fills 8 bytes, so the
          // check does not apply to it.
          EXPECT_EQ(buffer[4], 0xCD) << "wrote past 4 bytes";
        }
        break;
      case FGTL_FORM_DAL:
        // DAL registers are read back as 32-bit integers whatever type the map gives them.
        EXPECT_EQ(ReadBack(FGTL_TYPE_I32, buffer), 42.0);
        break;
      case FGTL_FORM_TEXT:
        EXPECT_EQ(call.arg0_ptr, static_cast<const void*>(buffer));
        EXPECT_EQ(call.arg1, 6);  // the capacity
        break;
      case FGTL_FORM_LENS_BYTES:
        EXPECT_EQ(call.arg0_ptr, static_cast<const void*>(buffer));
        // The lens handler gets the address of the caller's size variable, whereas a text handler
        // gets the capacity as a number.
        EXPECT_EQ(call.arg1_ptr, static_cast<const void*>(&size));
        break;
      default:
        ADD_FAILURE() << "unexpected form";
    }
  }
  EXPECT_EQ(undeclared, kUndeclaredReadMembers);
}

TEST(FeatureBridgeSweep, OnlyGuardedValueWritesAreRefusedWhileAcquisitionRuns) {
  size_t refused = 0;
  for (const FGTL_RegisterInfo& reg : FGTL_WriteRegisters) {
    SCOPED_TRACE(Where(reg));
    CalFixture f;
    f.cal->SAL_ctx.acquisition_running = 1;
    unsigned char value[8] = {};
    size_t size = 3;  // wrong for every number register: the guard comes first
    const int32_t result = FGTL_SetParam_to_CAL(f.cal.get(), reg.address, value, &size);
    // Being marked as guarded is not enough: only value registers are refused, so settable checks
    // and commands still get through during acquisition.
    if (reg.kind == FGTL_REG_VALUE && reg.acquisition_guard) {
      EXPECT_EQ(result, GC_ERR_ACCESS_DENIED);
      ++refused;
    } else {
      EXPECT_NE(result, GC_ERR_ACCESS_DENIED);
    }
  }
  // The loop takes its expectation from the map itself, so a guard flag lost there would go
  // unnoticed without this fixed number.
  EXPECT_EQ(refused, 56u);
}

TEST(FeatureBridgeSweep, AddressesWithoutARegisterAnswerInvalidAddress) {
  CalFixture f;
  // Each pair is a start and an end that is itself not tested, and every address between them is
  // tried, not only aligned ones.
  const uint64_t blocks[][2] = {{0x200080, 0x201870}, {0x271510, 0x276050}};
  size_t write_registers = 0;
  size_t read_registers = 0;
  for (const auto& block : blocks) {
    for (uint64_t address = block[0]; address < block[1]; ++address) {
      unsigned char value[8] = {};
      const FGTL_RegisterInfo* w = FGTL_FindWriteRegister(address);
      const FGTL_RegisterInfo* r = FGTL_FindReadRegister(address);
      // A register gets the size of its type, so the answer is not decided by the size rule; an
      // address without one gets 4.
      size_t size = w ? NumberSize(w->type) : 4;
      const int32_t set = FGTL_SetParam_to_CAL(f.cal.get(), address, value, &size);
      size = r ? NumberSize(r->type) : 4;
      const int32_t get = FGTL_GetParam_from_CAL(f.cal.get(), address, value, &size);
      if (w == nullptr) {
        EXPECT_EQ(set, GC_ERR_INVALID_ADDRESS) << std::hex << address;
      } else {
        ++write_registers;
        // No handler is installed by this test, so a register may well answer with another
        // failure. It just must not be reported as unknown.
        EXPECT_NE(set, GC_ERR_INVALID_ADDRESS) << std::hex << address;
      }
      if (r == nullptr) {
        EXPECT_EQ(get, GC_ERR_INVALID_ADDRESS) << std::hex << address;
      } else {
        ++read_registers;
        EXPECT_NE(get, GC_ERR_INVALID_ADDRESS) << std::hex << address;
      }
    }
  }
  // The totals are fixed numbers because the loop trusts the lookup functions; a register dropped
  // from the map would otherwise simply count as an address without one.
  EXPECT_EQ(write_registers, 289u);
  EXPECT_EQ(read_registers, 461u);
  // Only the exact 64-bit address is a register.
  size_t size = 4;
  int32_t value = 0;
  // Cut to 32 bits this address would be 0x200210, the width register, so a lookup that narrows
  // the address would wrongly find it.
  EXPECT_EQ(FGTL_SetParam_to_CAL(f.cal.get(), 0x100200210ull, &value, &size),
            GC_ERR_INVALID_ADDRESS);
  EXPECT_EQ(FGTL_GetParam_from_CAL(f.cal.get(), 0x100200210ull, &value, &size),
            GC_ERR_INVALID_ADDRESS);
}

}  // namespace

#undef T_READ_INSTALLER
#undef T_WRITE_INSTALLER
#undef T_SLOT_NONE
#undef T_SLOT_FALFILE
#undef T_SLOT_SCM
#undef T_SLOT_USL
#undef T_SLOT_FAL
#undef T_SLOT_LAL
#undef T_SLOT_TAL
#undef T_SLOT_CHF
#undef T_SLOT_CAL
#undef T_SLOT_DAL
#undef T_SLOT_SAL
#undef T_TOLERANT
