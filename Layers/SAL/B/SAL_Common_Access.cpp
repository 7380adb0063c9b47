// Camera-register access of the common sensor handlers, and the translation
// tables and digital-line layouts generated from the data files.
#include <cstdio>
#include <iterator>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/sal_common_tables.gen.h"

namespace {

// Gives the common handlers one route to the camera registers and fixed lookups between feature
// values and register codes. The tables expand at compile time from generated row macros, and
// static assertions pin their row counts, so a data change that adds or drops a row stops the
// build. Lookups scan a table from the front and answer true or false. Register calls run from the
// sal_common helpers through SAL_Common_WriteReg and SAL_Common_ReadReg to the DAL handlers;
// WriteMember and ReadMember go through the context's own slots instead.
struct CodePair {
  uint32_t value;
  uint32_t code;
};

// Turns each generated row into one CodePair initialiser; the three tables below share it.
#define SAL_COMMON_PAIR(value, code) {value, code},
constexpr CodePair kLineSources[] = {SAL_COMMON_LINE_SOURCE_ROWS(SAL_COMMON_PAIR)};
constexpr CodePair kTriggerSelectors[] = {SAL_COMMON_TRIGGER_SELECTOR_ROWS(SAL_COMMON_PAIR)};
constexpr CodePair kTimestampResetSources[] = {
    SAL_COMMON_TIMESTAMP_RESET_SOURCE_ROWS(SAL_COMMON_PAIR)};
#undef SAL_COMMON_PAIR

// One digital-lines type over an inclusive selector range, first to last, whose lines share a
// format and directions. A type may own several runs.
struct LineRun {
  uint32_t type;
  uint32_t first;
  uint32_t last;
  int32_t format;
  // Nonzero means the direction is allowed; FindDigitalLine turns this and output into booleans.
  uint32_t input;
  uint32_t output;
};
#define SAL_COMMON_RUN(type, first, last, format, input, output) \
  {type, first, last, format, input, output},
constexpr LineRun kLineRuns[] = {SAL_COMMON_DIGITAL_LINE_ENTRIES(SAL_COMMON_RUN)};
#undef SAL_COMMON_RUN

// The counts of the tables as the camera register set defines them.
static_assert(SAL_COMMON_LINE_SOURCE_ROW_COUNT == 41 && std::size(kLineSources) == 41);
static_assert(SAL_COMMON_TRIGGER_SELECTOR_ROW_COUNT == 6 && std::size(kTriggerSelectors) == 6);
static_assert(SAL_COMMON_TIMESTAMP_RESET_SOURCE_ROW_COUNT == 23 &&
              std::size(kTimestampResetSources) == 23);
// 24 rows, the row of types 5 and 6 counting once; 28 runs by type.
static_assert(SAL_COMMON_DIGITAL_LINE_ROW_COUNT == 24);
static_assert(SAL_COMMON_DIGITAL_LINE_ENTRY_COUNT == 28 && std::size(kLineRuns) == 28);

// The first matching row wins. Without a match *code keeps its old content; a null code makes this
// a plain membership test.
[[nodiscard]] bool Translate(const CodePair* table, size_t count, uint32_t value, uint32_t* code) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].value == value) {
      if (code != nullptr) *code = table[i].code;
      return true;
    }
  }
  return false;
}

}  // namespace

bool SAL_Common_LineSourceToCode(uint32_t value, uint32_t* code) {
  return Translate(kLineSources, std::size(kLineSources), value, code);
}

// Reverse search over the same rows: should two values share a code, the earlier row is answered.
bool SAL_Common_LineSourceFromCode(uint32_t code, uint32_t* value) {
  for (const CodePair& pair : kLineSources) {
    if (pair.code == code) {
      if (value != nullptr) *value = pair.value;
      return true;
    }
  }
  return false;
}

bool SAL_Common_TriggerSelectorToCode(uint32_t value, uint32_t* code) {
  return Translate(kTriggerSelectors, std::size(kTriggerSelectors), value, code);
}

bool SAL_Common_TimestampResetSourceToCode(uint32_t value, uint32_t* code) {
  return Translate(kTimestampResetSources, std::size(kTimestampResetSources), value, code);
}

bool SAL_Common_IsDigitalLinesTypeDefined(uint32_t digital_lines_type) {
  for (const LineRun& run : kLineRuns) {
    if (run.type == digital_lines_type) return true;
  }
  return false;
}

// Both ends of a run belong to it. On a miss *line stays untouched, and a null line only asks
// whether the selector exists for this type.
bool SAL_Common_FindDigitalLine(uint32_t digital_lines_type, uint32_t selector,
                                SAL_DigitalLine* line) {
  for (const LineRun& run : kLineRuns) {
    if (run.type == digital_lines_type && selector >= run.first && selector <= run.last) {
      if (line != nullptr) {
        line->line_format = run.format;
        line->input_allowed = run.input != 0;
        line->output_allowed = run.output != 0;
      }
      return true;
    }
  }
  return false;
}

// Both DAL slots must be set, although only SetReg is called: a half-filled DAL counts as not
// implemented for writes and reads alike.
int32_t SAL_Common_WriteReg(SAL_Context* ctx, uint32_t address, uint32_t value) {
  if (ctx == nullptr) return sal_common::CtxZero("SAL_Common_WriteReg");
  DAL_Context* dal = ctx->DAL_context;
  if (dal == nullptr || dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return dal->handlers.SetReg(dal, DAL_UNIT_CAMERA_REG, address, value);
}

int32_t SAL_Common_ReadReg(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  if (ctx == nullptr) return sal_common::CtxZero("SAL_Common_ReadReg");
  if (value == nullptr) return sal_common::ArgumentZero("value", "SAL_Common_ReadReg");
  DAL_Context* dal = ctx->DAL_context;
  if (dal == nullptr || dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, address, value);
}

namespace sal_common {

// Passes the result through Expect with the calling handler's name, so handlers need no wrapping
// of their own.
int32_t Write(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  return Expect(SAL_Common_WriteReg(ctx, address, value), function);
}

int32_t Read(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function) {
  return Expect(SAL_Common_ReadReg(ctx, address, value), function);
}

// Read, merge, write back: bits outside mask survive, and bits set outside mask are dropped. With
// old 0xF0, mask 0x3C and bits 0x14, 0xC0 is kept and 0xD4 written. A failed read writes nothing.
int32_t Modify(SAL_Context* ctx, uint32_t address, uint32_t mask, uint32_t bits,
               const char* function) {
  uint32_t old = 0;
  const int32_t r = Read(ctx, address, &old, function);
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, address, (old & ~mask) | (bits & mask), function);
}

// Uses the context's WriteReg slot rather than the DAL. An empty slot gives not implemented; ctx
// itself must not be null, as it is read unchecked.
int32_t WriteMember(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  if (ctx->WriteReg == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function);
  return Expect(ctx->WriteReg(ctx, address, value), function);
}

int32_t ReadMember(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function) {
  if (ctx->ReadReg == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function);
  return Expect(ctx->ReadReg(ctx, address, value), function);
}

}  // namespace sal_common
