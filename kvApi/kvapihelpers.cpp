// Value-return routines and small checks of the third-generation API, and
// the export and line parser of the parameter-context text.
#include "kvApi/kvapihelpers.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>

#include "Include/kvFAPI/kvApi.h"
#include "kvApi/kvTypedParams.h"
#include "kvApi/kvApiEntry.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/text_convert.h"

namespace {

// Answers typed parameter queries into caller buffers, converts and checks a few settings, and
// writes and reads camera parameters as text lines. The value routines check the size and type
// pointers, treat a null value as a query, and otherwise convert to the requested type. The export
// walks one row table, takes values from the camera or the image structure, then steps through the
// selector groups and puts the selectors back. The parser takes one line per call and looks it up
// in the same table; the context's cursor carries the position between calls.
constexpr uint32_t kFirstPacketSize = 1312;
constexpr uint32_t kPacketSizeStep = 144;

// What a text that does not fit does to the caller's size: kKeep leaves it alone, kNeeded stores
// the text's length there.
enum class SizeOnMisfit { kKeep, kNeeded };

// Clears the caller's buffer, then copies the text without its terminator
// when it fits.
[[nodiscard]] int32_t ReturnText(void* value, uint32_t* size, const char* text,
                   SizeOnMisfit misfit) {
  // The buffer is cleared before the length is checked, so a refused call loses its old content
  // too. A text of exactly *size characters is accepted and then has no zero byte after it:
  // "0000ABCD" fits a size of 8, but only a size of 9 or more leaves a terminator.
  std::memset(value, 0, *size);
  const size_t length = strnlen(text, kV3TextWorkSize);
  if (length > *size) {
    if (misfit == SizeOnMisfit::kNeeded) *size = static_cast<uint32_t>(length);
    return KV_WRONG_PARAM_SIZE;
  }
  std::memcpy(value, text, length);
  *size = static_cast<uint32_t>(length);
  return KV_OK;
}

// A larger buffer is accepted and its further bytes stay as they were; *size shrinks to the bytes
// written. The copy by memcpy means the caller's buffer needs no alignment. A refusal changes
// nothing.
template <typename T>
[[nodiscard]] int32_t ReturnScalar(void* value, uint32_t* size, T number) {
  if (*size < sizeof(T)) return KV_WRONG_PARAM_SIZE;
  std::memcpy(value, &number, sizeof(T));
  *size = sizeof(T);
  return KV_OK;
}

// A float truncated toward zero into the 32-bit integer range: a value
// beyond it (a reading from the camera may be anything) answers the nearest
// end, a value that is not a number 0.
[[nodiscard]] int32_t TruncatedInt(float number) {
  if (std::isnan(number)) return 0;
  // Converting a float outside the integer range is undefined, so both ends are tested first.
  // 2147483648.0f is 2^31 exactly; INT32_MAX itself has no float of its own, hence the >=. The
  // next float below, 2147483520, converts normally.
  if (number >= 2147483648.0f) return INT32_MAX;
  if (number <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(number);
}

// The value pointer is not tested here because null is allowed there: it marks a query for size
// and type.
[[nodiscard]] bool BadArguments(const uint32_t* size, const uint32_t* type) {
  return size == nullptr || type == nullptr;
}

void ReportQuery(uint32_t* size, uint32_t* type, uint32_t query_size,
                 uint32_t query_type) {
  *size = query_size;
  *type = query_type;
}

// Integer and float answers shared by the unsigned routines.
[[nodiscard]] int32_t ReturnUnsigned(void* value, uint32_t* size, uint32_t type,
                       uint32_t number, const char* text,
                       SizeOnMisfit misfit) {
  // A number from 0x80000000 up turns negative as an integer but stays positive as a float:
  // 0xFFFFFFFF reads as -1 and as 4294967296.0, the nearest float. Unlike kv3API_ReturnInt, there
  // is no 64-bit answer; that type is refused.
  switch (type) {
    case kvTypeInteger:
      return ReturnScalar<int32_t>(value, size, static_cast<int32_t>(number));
    case kvTypeFloat:
      return ReturnScalar<float>(value, size, static_cast<float>(number));
    case kvTypeString:
      return ReturnText(value, size, text, misfit);
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

}  // namespace

// With a null value, size and type are both outputs. With a buffer they are inputs: *type selects
// the conversion and is not changed, and *size is the room, replaced by the bytes written on
// success. The other value routines follow the same pattern.
int32_t kv3API_ReturnInt(void* value, uint32_t* size, uint32_t* type,
                         int32_t number) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, sizeof(int32_t), kvTypeInteger);
    return KV_OK;
  }
  // The same signed value in every type: a negative value reads negative as
  // a float and as a 64-bit integer too.
  char text[kV3TextWorkSize];
  switch (*type) {
    case kvTypeInteger:
      return ReturnScalar<int32_t>(value, size, number);
    case kvTypeFloat:
      return ReturnScalar<float>(value, size, static_cast<float>(number));
    case kvTypeString:
      snprintf(text, sizeof(text), "%d", number);
      return ReturnText(value, size, text, SizeOnMisfit::kKeep);
    case kvTypeInteger64:
      return ReturnScalar<int64_t>(value, size, number);
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

int32_t kv3API_ReturnHexSerial(void* value, uint32_t* size, uint32_t* type,
                               uint32_t number) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  char text[kV3TextWorkSize];
  // Formatted before the query test because the query answers this length. "%08X" gives eight
  // digits for any 32-bit number, so the query reports 8, which counts no terminator.
  const int length = snprintf(text, sizeof(text), "%08X", number);
  if (value == nullptr) {
    // The size of the text the value is answered as.
    ReportQuery(size, type, static_cast<uint32_t>(length), kvTypeString);
    return KV_OK;
  }
  return ReturnUnsigned(value, size, *type, number, text, SizeOnMisfit::kKeep);
}

int32_t kv3API_ReturnVersion(void* value, uint32_t* size, uint32_t* type,
                             uint32_t version, bool hexadecimal) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, kV3ShortTextSize, kvTypeString);
    return KV_OK;
  }
  char text[kV3TextWorkSize];
  snprintf(text, sizeof(text),
           hexadecimal ? "%x.%02x.%02x.00" : "%d.%02d.%02d.00",
           static_cast<unsigned>(version >> 24),
           static_cast<unsigned>((version >> 16) & 0xFF),
           static_cast<unsigned>(version & 0xFF));
  // The integer and float answers carry the packed version word, not the parts shown in the text.
  // A text that does not fit reports its length in *size.
  return ReturnUnsigned(value, size, *type, version, text,
                        SizeOnMisfit::kNeeded);
}

// Gives the same eight-digit text as kv3API_ReturnHexSerial, but a query answers the fixed
// kV3ShortTextSize instead of the text's length.
int32_t kv3API_ReturnHex(void* value, uint32_t* size, uint32_t* type,
                         uint32_t number) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, kV3ShortTextSize, kvTypeString);
    return KV_OK;
  }
  char text[kV3TextWorkSize];
  snprintf(text, sizeof(text), "%08X", number);
  return ReturnUnsigned(value, size, *type, number, text, SizeOnMisfit::kKeep);
}

int32_t kv3API_ReturnFloat(void* value, uint32_t* size, uint32_t* type,
                           float number) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, sizeof(float), kvTypeFloat);
    return KV_OK;
  }
  switch (*type) {
    case kvTypeInteger:
      // The fraction is dropped, not rounded: 2.9 reads as 2 and -2.9 as -2.
      return ReturnScalar<int32_t>(value, size, TruncatedInt(number));
    case kvTypeFloat:
      return ReturnScalar<float>(value, size, number);
    case kvTypeString: {
      // The number is written straight into the caller's buffer without a work copy. A length of 0
      // from the conversion counts as a misfit and leaves *size as it was.
      std::memset(value, 0, *size);
      const size_t length =
          DoubleToString(static_cast<char*>(value), *size, number);
      if (length == 0) return KV_WRONG_PARAM_SIZE;
      *size = static_cast<uint32_t>(length);
      return KV_OK;
    }
    default:
      return KV_WRONG_PARAM_TYPE;
  }
}

int32_t kv3API_ReturnString(void* value, uint32_t* size, uint32_t* type,
                            const char* text) {
  if (BadArguments(size, type)) return KV_INVALID_ARG;
  if (value == nullptr) {
    ReportQuery(size, type, kV3TextWorkSize, kvTypeString);
    return KV_OK;
  }
  if (*type != kvTypeString) return KV_WRONG_PARAM_TYPE;
  char work[kV3TextWorkSize];
  // A null text is answered as an empty one, and a long text is cut to kV3TextWorkSize - 1
  // characters. A buffer of the size the query reports therefore holds every answer with a zero
  // byte after it.
  snprintf(work, sizeof(work), "%s", text != nullptr ? text : "");
  return ReturnText(value, size, work, SizeOnMisfit::kNeeded);
}

bool kv3API_IsExtensionSet(ZTDEVICEHANDLE* handle, uint32_t extension_id) {
  uint32_t value = 0;
  // A failed read counts as not set, whatever the call may have left in value.
  if (ztGetExtention(handle, extension_id, &value) != KV_OK) value = 0;
  return value != 0;
}

// The sizes rise in equal steps from index 0: index 1 is 1312 + 144 = 1456 and index 2 is 1600. A
// refused index leaves *size untouched.
int32_t kv3API_PacketSizeByIndex(uint32_t index, uint32_t* size) {
  if (size == nullptr || index >= kV3PacketSizeCount) return KV_INVALID_ARG;
  *size = kFirstPacketSize + kPacketSizeStep * index;
  return KV_OK;
}

int32_t kv3API_PacketSizeIndex(uint32_t* index, uint32_t size) {
  // The lower bound has to be tested before the subtraction, which is unsigned and would wrap for
  // a smaller size. 1600 leaves 288, a multiple of 144, and gives index 2; 1500 leaves 188, which
  // is no multiple, and is refused.
  if (index == nullptr || size < kFirstPacketSize ||
      (size - kFirstPacketSize) % kPacketSizeStep != 0) {
    return KV_INVALID_ARG;
  }
  const uint32_t position = (size - kFirstPacketSize) / kPacketSizeStep;
  // A size can lie on the 144-byte grid and still be past the last index, so the bound is checked
  // separately. *index is written only on success.
  if (position >= kV3PacketSizeCount) return KV_INVALID_ARG;
  *index = position;
  return KV_OK;
}

// Selector 0 passes here as well, while kv3API_CheckCorrectionSelector treats it apart from 1 to
// 17.
bool kv3API_IsValueCorrectionSelector(uint32_t selector) {
  return selector <= 17;
}

// Selector 0 is accepted in every mode, 1 to 17 only in modes 0, 4 and 8, and 64 to 66 only in
// mode 5. So selector 5 in mode 5 is refused while selector 65 in mode 5 is accepted.
int32_t kv3API_CheckCorrectionSelector(uint32_t selector, uint32_t mode) {
  if (selector == 0) return KV_OK;
  if (selector <= 17) {
    return (mode == 0 || mode == 4 || mode == 8) ? KV_OK
                                                 : KV_NOT_SUPPORTED_PARAM;
  }
  if (selector >= 64 && selector <= 66) {
    return mode == 5 ? KV_OK : KV_NOT_SUPPORTED_PARAM;
  }
  return KV_NOT_SUPPORTED_PARAM;
}

// ---------------------------------------------------------------------------
// Parameter-context text.

namespace {

constexpr kvApiParametersContextRow kContextRows[] = {
#define KV_CONTEXT_PAR(name, type, skip) {kvApiPar, name, type, 0, skip},
#define KV_CONTEXT_IMG(field, type, offset) \
  {kvApiImg, #field, type, offset, 0},
#include "kvApi/kvApiParametersContext.def"
#undef KV_CONTEXT_PAR
#undef KV_CONTEXT_IMG
};

// Each image row names a 32-bit field of KV_IMG at the place the table
// gives, a float for float rows and an unsigned word for integer rows.
#define KV_CONTEXT_PAR(name, type, skip)
// The same list is expanded again for compile-time checks only; parameter rows expand to nothing.
// The export copies four raw bytes from row.offset, so a moved, resized or retyped field would
// otherwise yield wrong values without an error.
#define KV_CONTEXT_IMG(field, type, offset)                                  \
  static_assert(offsetof(KV_IMG, field) == (offset), "KV_IMG." #field);     \
  static_assert(sizeof(KV_IMG::field) == 4, "KV_IMG." #field);              \
  static_assert((offset) + 4 <= sizeof(KV_IMG), "KV_IMG." #field);          \
  static_assert(std::is_same_v<decltype(KV_IMG::field),                     \
                               std::conditional_t<(type) == kvTypeFloat,    \
                                                  float, uint32_t>>,        \
                "KV_IMG." #field);
#include "kvApi/kvApiParametersContext.def"
#undef KV_CONTEXT_PAR
#undef KV_CONTEXT_IMG

template <typename Pred>
[[nodiscard]] constexpr int CountRows(Pred pred) {
  int count = 0;
  for (const kvApiParametersContextRow& row : kContextRows) {
    if (pred(row)) ++count;
  }
  return count;
}

// A row added to or dropped from the list needs the same change in kvApiParametersContextRowCount,
// which bounds the export loop, the parser's search and the index checks.
static_assert(sizeof(kContextRows) / sizeof(kContextRows[0]) ==
              kvApiParametersContextRowCount);
// These counts pin the mix of domains, types and skip flags, which the total alone would not show.
// A deliberate change to the list has to update them too.
static_assert(CountRows([](const kvApiParametersContextRow& r) {
                return r.domain == kvApiPar && r.type == kvTypeFloat &&
                       !r.skip_export;
              }) == 22);
static_assert(CountRows([](const kvApiParametersContextRow& r) {
                return r.domain == kvApiPar && r.type == kvTypeInteger &&
                       r.skip_export;
              }) == 12);
static_assert(CountRows([](const kvApiParametersContextRow& r) {
                return r.domain == kvApiImg && !r.skip_export;
              }) == 38);
static_assert(CountRows([](const kvApiParametersContextRow& r) {
                return r.domain == kvApiImg && r.type == kvTypeFloat;
              }) == 1);
static_assert(kContextRows[59].domain == kvApiImg &&
              kContextRows[59].type == kvTypeFloat);  // "gain_ratio"

// The values written after each selector line, in order.
constexpr const char* kBinningGroup[] = {
    "binning_vertical",         "binning_vertical_mode",
    "binning_vertical_pattern", "binning_horizontal",
    "binning_horizontal_mode",  "binning_horizontal_pattern"};
constexpr const char* kDecimationGroup[] = {
    "decimation_vertical", "decimation_vertical_pattern",
    "decimation_horizontal", "decimation_horizontal_pattern"};
// The export tries positions 0, 1 and 2 of each selector; ExportGroup leaves out those the camera
// refuses.
constexpr int32_t kSelectorPositions = 3;

// A group's selector and names are the table's rows from first_row on.
template <size_t N>
[[nodiscard]] constexpr bool GroupFollowsTable(const char* selector,
                                 const char* const (&names)[N],
                                 int first_row) {
  // Written out so that it can run at compile time. It stops at the first difference or at the end
  // of a, so only texts that end together are equal: "binning_vertical" against
  // "binning_vertical_mode" stops at the zero byte against '_' and is false.
  auto same = [](const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
      ++a;
      ++b;
    }
    return *a == *b;
  };
  if (!same(kContextRows[first_row].name, selector)) return false;
  for (size_t i = 0; i < N; ++i) {
    if (!same(kContextRows[first_row + 1 + i].name, names[i])) return false;
  }
  return true;
}
// The selectors sit at rows 60 and 67, with their values in rows 61 to 66 and 68 to 71. The parser
// knows only names in the table, so a group name missing there would be written by the export and
// skipped on reading.
static_assert(GroupFollowsTable("binning_selector", kBinningGroup, 60));
static_assert(GroupFollowsTable("decimation_selector", kDecimationGroup, 67));

constexpr const char kExpectedOkMessage[] =
    "Fatal error: Expected KV_OK in:kvApi/kvapihelpers\n";

// The parser compares against the same two spellings, so they have to change together. Any domain
// other than kvApiImg is written as "kvApiPar".
const char* DomainName(int32_t domain) {
  return domain == kvApiImg ? "kvApiImg" : "kvApiPar";
}

// Appends "domain:name=value\n" to the export text.
[[nodiscard]] int32_t AppendLine(kvApiParametersContext* ctx, int32_t domain,
                   const char* name, const void* value, int32_t type) {
  if (ctx == nullptr || ctx->text == nullptr || ctx->capacity <= 0 ||
      value == nullptr || name == nullptr) {
    return KV_INVALID_ARG;
  }
  const size_t capacity = static_cast<size_t>(ctx->capacity);
  // The context keeps no write position: each line goes where the first zero byte is found. The
  // buffer must therefore be zeroed, or hold a terminated text, before the first line.
  const size_t used = strnlen(ctx->text, capacity);
  // A full kParametersContextLineSize bytes must be free even for a short line, so a buffer that
  // would just hold the text is refused.
  if (capacity - used < kParametersContextLineSize) {
    KV_LOG(KV_DL_ERROR,
           "kvApiParametersContext Error: buffer too small for all context "
           "(%d bytes)\n",
           ctx->capacity);
    return KV_INVALID_ARG;
  }
  // A key that does not fit is refused rather than cut, since a shortened name would not be found
  // again on reading.
  char key[2 * kParametersContextLineSize];
  const int key_length =
      snprintf(key, sizeof(key), "%s:%s", DomainName(domain), name);
  if (key_length < 0 || static_cast<size_t>(key_length) >= sizeof(key)) {
    return KV_INVALID_ARG;
  }
  char* out = ctx->text + used;
  const size_t room = capacity - used;
  int written = 0;
  switch (type) {
    case kvTypeFloat: {
      float number = 0;
      std::memcpy(&number, value, sizeof(number));
      char digits[kParametersContextFloatTextSize];
      // Uses the shortest text found that reads back to the same float, so export and import do
      // not change the value.
      if (FloatToRoundTripString(digits, sizeof(digits), number) == 0) {
        return KV_INVALID_ARG;
      }
      written = snprintf(out, room, "%s=%s\n", key, digits);
      break;
    }
    case kvTypeInteger: {
      int32_t number = 0;
      std::memcpy(&number, value, sizeof(number));
      written = snprintf(out, room, "%s=%d\n", key, number);
      break;
    }
    case kvTypeString:
      written = snprintf(out, room, "%s=%s\n", key,
                         static_cast<const char*>(value));
      break;
    // A value of another type adds no line and does not stop the export.
    default:
      return KV_OK;
  }
  // snprintf answers the length it wanted to write, so a result equal to room already means that
  // the line was cut.
  if (written < 0 || static_cast<size_t>(written) >= room) {
    *out = '\0';  // no part line stays behind
    KV_LOG(KV_DL_ERROR,
           "kvApiParametersContext Error: buffer too small for all context "
           "(%d bytes)\n",
           ctx->capacity);
    return KV_INVALID_ARG;
  }
  return KV_OK;
}

// Where the import text ends: its capacity, or a zero byte before it.
const char* ImportTextEnd(const kvApiParametersContext* ctx) {
  const char* limit = ctx->text + ctx->capacity;
  // A cursor at or past the limit is its own end, which keeps the subtraction below from going
  // negative and becoming a huge length. A capacity of zero or less ends here too.
  if (ctx->cursor >= limit) return ctx->cursor;
  return ctx->cursor + strnlen(ctx->cursor, static_cast<size_t>(limit - ctx->cursor));
}

// Names the first part of an over-long line that has 100 characters or
// more (domain, name or value), or the line itself.
void LogLongLine(const char* line, size_t length) {
  // Stays "line" when no single part is too long but the sum is: a domain of 8, a name of 60 and a
  // value of 40 make 110 characters with the two separators.
  const char* part = "line";
  size_t part_length = length;
  // The line is not terminated at its length, so the searches are bounded by memchr. Only the
  // first ':' and the first '=' after it separate the parts, as in the parser.
  const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
  if (colon != nullptr) {
    const size_t domain_length = static_cast<size_t>(colon - line);
    const char* rest = colon + 1;
    const size_t rest_length = length - domain_length - 1;
    const char* equals = static_cast<const char*>(std::memchr(rest, '=', rest_length));
    if (domain_length >= kParametersContextLineSize) {
      part = "domain";
      part_length = domain_length;
    } else if (equals != nullptr) {
      const size_t name_length = static_cast<size_t>(equals - rest);
      const size_t value_length = rest_length - name_length - 1;
      if (name_length >= kParametersContextLineSize) {
        part = "name";
        part_length = name_length;
      } else if (value_length >= kParametersContextLineSize) {
        part = "value";
        part_length = value_length;
      }
    }
  }
  KV_LOG(KV_DL_FATAL,
         "ParseNextParamFromBuffer - %s too long (%zu characters, at most "
         "%u), line skipped\n",
         part, part_length, kParametersContextLineSize - 1);
}

}  // namespace

// Forgets the text pointer without freeing it; the buffer stays the caller's.
void kvApiParametersContext_Clear(kvApiParametersContext* ctx) {
  if (ctx == nullptr) return;
  *ctx = kvApiParametersContext{};
}

// Neither clears nor measures the text. The cursor returns to the start, so attaching again lets
// the parser read the text from its first line.
void kvApiParametersContext_Attach(kvApiParametersContext* ctx, char* text,
                                   int32_t capacity) {
  if (ctx == nullptr) return;
  ctx->text = text;
  ctx->capacity = capacity;
  ctx->cursor = text;
}

int32_t kvApiParametersContext_RowCount() {
  return kvApiParametersContextRowCount;
}

bool kvApiParametersContext_GetRow(const kvApiParametersContext* /*ctx*/,
                                   int32_t index,
                                   kvApiParametersContextRow* row) {
  // A refused call leaves *row untouched. The context plays no part, as all contexts share one
  // table.
  if (index < 0 || index >= kvApiParametersContextRowCount || row == nullptr) {
    return false;
  }
  *row = kContextRows[index];
  return true;
}

// The value must point to four readable bytes of the row's type when that is an integer or a
// float. The row's skip_export flag is not looked at here; only the export loop obeys it.
int32_t kvApiParametersContext_WriteRow(kvApiParametersContext* ctx,
                                        int32_t index, const void* value) {
  if (index < 0 || index >= kvApiParametersContextRowCount) {
    return KV_INVALID_ARG;
  }
  const kvApiParametersContextRow& row = kContextRows[index];
  return AppendLine(ctx, row.domain, row.name, value, row.type);
}

// The name is not checked against the table, so a name it does not list can be written but is
// skipped by the parser.
int32_t kvApiParametersContext_WriteParam(kvApiParametersContext* ctx,
                                          const char* name, const void* value,
                                          int32_t type) {
  return AppendLine(ctx, kvApiPar, name, value, type);
}

int32_t kvParametersContextListExportInternal(KVHANDLE handle, char* text,
                                              uint32_t* size,
                                              const KV_IMG* img) {
  // The context holds its capacity as a signed 32-bit number, so a larger size would turn negative
  // there.
  if (text == nullptr || size == nullptr || img == nullptr ||
      *size > static_cast<uint32_t>(INT32_MAX)) {
    return KV_INVALID_ARG;
  }
  kvApiParametersContext ctx;
  kvApiParametersContext_Clear(&ctx);
  kvApiParametersContext_Attach(&ctx, text, static_cast<int32_t>(*size));
  // AppendLine finds its place by the first zero byte, so the old content has to go before the
  // first line.
  std::memset(text, 0, *size);

  for (int32_t index = 0; index < kvApiParametersContextRowCount; ++index) {
    const kvApiParametersContextRow& row = kContextRows[index];
    if (row.skip_export) continue;
    uint8_t value[4] = {};
    if (row.domain == kvApiPar) {
      // Set anew for each row, because kvGetParam takes both by pointer and may change them.
      uint32_t value_size = sizeof(value);
      uint32_t value_type = static_cast<uint32_t>(row.type);
      const int32_t result =
          kvGetParam(handle, row.name, value, &value_size, &value_type);
      // One parameter that cannot be read ends the whole export. The lines written so far stay in
      // the text and *size keeps its input value.
      if (result != KV_OK) {
        KV_LOG(KV_DL_FATAL, "%s", kExpectedOkMessage);
        return result;
      }
    } else if (row.domain == kvApiImg) {
      // The image structure states its own size. It is tested before a field is read by offset,
      // since a shorter structure may end before that field.
      if (img->size < kParametersContextMinImageSize) {
        KV_LOG(KV_DL_ERROR,
               "kvParametersContextListExport error: imgsize is small:%d "
               "SIZE_KV_IMG_V7:%d\n",
               static_cast<int>(img->size),
               static_cast<int>(kParametersContextMinImageSize));
        return KV_INVALID_ARG;
      }
      std::memcpy(value, reinterpret_cast<const uint8_t*>(img) + row.offset,
                  sizeof(value));
    } else {
      KV_LOG(KV_DL_ERROR,
             "kvParametersContextListExport error: invalid domain on "
             "parameter:%s\n",
             row.name);
      return KV_INVALID_ARG;
    }
    const int32_t result = kvApiParametersContext_WriteRow(&ctx, index, value);
    if (result != KV_OK) {
      KV_LOG(KV_DL_FATAL, "%s", kExpectedOkMessage);
      return result;
    }
  }
  // The groups follow the plain rows. On success *size becomes the text's length plus
  // kParametersContextSizeMargin, so it is a buffer size and not the length; on failure it stays
  // as given.
  const int32_t groups = kv3API_ExportSelectorGroups(handle, &ctx);
  if (groups != KV_OK) return groups;
  *size = static_cast<uint32_t>(strnlen(text, *size)) +
          kParametersContextSizeMargin;
  return KV_OK;
}

int32_t kvParametersContextListExport(KVHANDLE handle, char* text,
                                      uint32_t* size, const KV_IMG* img) {
  if (size == nullptr || img == nullptr) return KV_INVALID_ARG;
  // First pass into a scratch buffer: the length of the text.
  std::unique_ptr<char[]> scratch(new (std::nothrow)
                                      char[kParametersContextScratchSize]);
  if (scratch == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvParametersContextListExport error: memory alloc failed\n");
    return KV_MEMORY_ALLOCATION;
  }
  // This pass reads every exported value and moves the selectors, just as the real one does, so
  // even a size query acts on the camera and a full export does everything twice.
  uint32_t needed = kParametersContextScratchSize;
  const int32_t result =
      kvParametersContextListExportInternal(handle, scratch.get(), &needed, img);
  scratch.reset();
  if (result != KV_OK) {
    KV_LOG(KV_DL_ERROR,
           "kvParametersContextListExport error: parameter pre-export "
           "error:%d\n",
           result);
    return result;
  }
  // needed already includes one margin and the answer adds a second: for a text of 1000 characters
  // and a margin M, a size below 1000 + M is answered with 1000 + 2M. That leaves some room if
  // values print longer on the next call.
  if (*size < needed || text == nullptr) {
    if (text != nullptr) {  // a size query is no error
      KV_LOG(KV_DL_ERROR,
             "kvParametersContextListExport error: buffer size is too "
             "small\n");
    }
    *size = needed + kParametersContextSizeMargin;
    return text != nullptr ? KV_BUFFER_SIZE_TOO_SMALL : KV_OK;
  }
  // The values are read afresh, so they may differ from those that were measured, and this pass
  // can still fail with its own code.
  return kvParametersContextListExportInternal(handle, text, size, img);
}

namespace {

// kv3API_ExportSelectorGroup's work; *moved tells whether the selector was
// set to the position (and so must be restored).
[[nodiscard]] int32_t ExportGroup(KVHANDLE handle, kvApiParametersContext* ctx,
                    const char* const* names, size_t count,
                    const char* selector, int32_t value, bool* moved) {
  if (selector == nullptr || (names == nullptr && count != 0)) {
    return KV_INVALID_ARG;
  }
  // A position the camera does not offer is left out.
  const std::string settable = std::string(selector) + ":settable";
  if (kvSetParamInt(handle, settable.c_str(), value) != KV_OK) return KV_OK;
  // Either refusal leaves the position out and is no error. *moved is only ever raised, so a
  // success at an earlier position is kept when a later one is refused.
  if (kvSetParamInt(handle, selector, value) != KV_OK) return KV_OK;
  *moved = true;

  // The selector's line comes before its values, so a reader going line by line meets the position
  // first and then the values that belong to it.
  int32_t result =
      kvApiParametersContext_WriteParam(ctx, selector, &value, kvTypeInteger);
  if (result != KV_OK) {
    KV_LOG(KV_DL_FATAL, "%s", kExpectedOkMessage);
    return result;
  }
  for (size_t i = 0; i < count; ++i) {
    int32_t number = 0;
    // A value that cannot be read at this position is left out and the group goes on, unlike the
    // plain rows, where a failed read ends the export.
    if (kvGetParamInt(handle, names[i], &number) != KV_OK) continue;
    result =
        kvApiParametersContext_WriteParam(ctx, names[i], &number, kvTypeInteger);
    if (result != KV_OK) {
      KV_LOG(KV_DL_FATAL, "%s", kExpectedOkMessage);
      return result;
    }
  }
  return KV_OK;
}

// One selector of the export: where it was, and whether a group moved it.
struct ExportSelector {
  const char* name;
  const char* const* names;
  size_t count;
  // The position to restore; it stays 0 when the selector could not be read.
  int32_t current = 0;
  bool moved = false;
};

}  // namespace

// Exports a single position and leaves the selector there: the moved flag is dropped, so a caller
// that needs the old position has to save and restore it.
int32_t kv3API_ExportSelectorGroup(KVHANDLE handle,
                                   kvApiParametersContext* ctx,
                                   const char* const* names, size_t count,
                                   const char* selector, int32_t value) {
  bool moved = false;
  return ExportGroup(handle, ctx, names, count, selector, value, &moved);
}

int32_t kv3API_ExportSelectorGroups(KVHANDLE handle,
                                    kvApiParametersContext* ctx) {
  ExportSelector selectors[] = {
      {"binning_selector", kBinningGroup, std::size(kBinningGroup)},
      {"decimation_selector", kDecimationGroup, std::size(kDecimationGroup)},
  };
  // Both positions are read before any group moves a selector, so the restore uses the state found
  // on entry.
  for (ExportSelector& selector : selectors) {
    if (kvGetParamInt(handle, selector.name, &selector.current) != KV_OK) {
      selector.current = 0;
    }
  }
  // The first line that cannot be written ends the groups; every selector a
  // group moved is restored all the same, and a failed restore (a selector
  // left moved) is answered too.
  int32_t result = KV_OK;
  for (ExportSelector& selector : selectors) {
    // The test of result also keeps the second selector from starting once the first has failed.
    for (int32_t position = 0; position < kSelectorPositions && result == KV_OK;
         ++position) {
      result = ExportGroup(handle, ctx, selector.names, selector.count,
                           selector.name, position, &selector.moved);
    }
  }
  for (const ExportSelector& selector : selectors) {
    if (!selector.moved) continue;
    const int32_t restored = kvSetParamInt(handle, selector.name, selector.current);
    if (restored != KV_OK) {
      KV_LOG(KV_DL_FATAL, "%s", kExpectedOkMessage);
      // An earlier error is kept; a failed restore is answered only when the export itself
      // succeeded.
      if (result == KV_OK) result = restored;
    }
  }
  return result;
}

// Answers 0 when no complete line is left, 1 when the line names a known row and 2 when the line
// was skipped. A caller can go on after 1 and 2, as the cursor has moved past the line.
int32_t ParseNextParamFromBuffer(kvApiParametersContext* ctx) {
  if (ctx == nullptr) return 0;
  // Cleared first so that nothing from the previous line remains. Row index 0 is also a real row,
  // so row_index means something only after an answer of 1.
  ctx->value_present = 0;
  ctx->row_index = 0;
  ctx->int_value = 0;
  ctx->float_value = 0;
  if (ctx->text == nullptr || ctx->cursor == nullptr) return 0;

  const char* end = ImportTextEnd(ctx);
  if (ctx->cursor >= end) return 0;
  const char* line_start = ctx->cursor;
  const char* newline = static_cast<const char*>(
      std::memchr(line_start, '\n', static_cast<size_t>(end - line_start)));
  // A last line without a newline is not read: the answer is 0 and the cursor stays at its start.
  if (newline == nullptr) return 0;
  const size_t length = static_cast<size_t>(newline - line_start);
  // Moved before the line is judged, so a bad line is passed once and cannot hold up the caller's
  // loop.
  ctx->cursor = newline + 1;
  if (length >= kParametersContextLineSize) {
    LogLongLine(line_start, length);
    return 2;
  }

  char line[kParametersContextLineSize];
  std::memcpy(line, line_start, length);
  line[length] = '\0';
  char domain[kParametersContextLineSize];
  char name[kParametersContextLineSize];
  char value[kParametersContextLineSize];
  // Each part stops at its separator and is limited to 99 characters plus the terminator.
  // "kvApiPar:binning_selector=1" gives all three parts; a blank line or one with nothing after
  // the '=' gives fewer and is skipped. The value runs to the end of the line, so it may itself
  // contain ':' or '='.
  if (sscanf(line, "%99[^:]:%99[^=]=%99[^\n]", domain, name, value) < 3) {
    return 2;
  }
  int32_t domain_id;
  if (std::strcmp(domain, "kvApiPar") == 0) {
    domain_id = kvApiPar;
  } else if (std::strcmp(domain, "kvApiImg") == 0) {
    domain_id = kvApiImg;
  } else {
    KV_LOG(KV_DL_FATAL, "ParseNextParamFromBuffer - Unknown domain %s\n",
           domain);
    return 2;
  }
  for (int32_t index = 0; index < kvApiParametersContextRowCount; ++index) {
    const kvApiParametersContextRow& row = kContextRows[index];
    // Domain and name must both match, so the same name in the other domain is a different row.
    if (row.domain != domain_id || std::strcmp(row.name, name) != 0) continue;
    ctx->row_index = index;
    if (row.type == kvTypeInteger) {
      int number = 0;
      // A value that is no number leaves value_present at 0, yet the line still answers 1, so the
      // caller has to test both. Only the leading number counts: "12abc" reads as 12.
      if (sscanf(value, "%d", &number) == 1) {
        ctx->int_value = number;
        ctx->value_present = 1;
      }
    } else if (row.type == kvTypeFloat) {
      if (StringToFloat(value, &ctx->float_value) == 1) {
        ctx->value_present = 1;
      }
    }
    return 1;
  }
  // A name the table does not list (a text of another version, or a damaged
  // line) is skipped like an unknown domain: the lines after it still apply.
  KV_LOG(KV_DL_FATAL, "ParseNextParamFromBuffer - Unknown parameter %s:%s\n",
         domain, name);
  return 2;
}

// Tries one digit, then two, and so on, until the text reads back to the same bits. 0.1f stops at
// once with "0.1", while a third needs eight digits, "0.33333334". If no attempt matches, the
// nine-digit text is used.
size_t FloatToRoundTripString(char* buffer, size_t size, float value) {
  if (buffer == nullptr) return 0;
  constexpr int kMostDigits = 9;  // enough for every float
  std::string text;
  for (int digits = 1; digits <= kMostDigits; ++digits) {
    std::ostringstream stream;
    // Sets the stream's locale explicitly, so the program's global locale cannot change the
    // decimal sign the parser has to read.
    stream.imbue(KvClassicLocale());
    stream.precision(digits);
    stream << static_cast<double>(value);
    text = stream.str();
    float back = 0;
    // Compares bits rather than values, so -0.0 is not taken for 0.0.
    if (StringToFloat(text.c_str(), &back) == 1 &&
        std::memcmp(&back, &value, sizeof(value)) == 0) {
      break;
    }
  }
  // Equal length is refused too, since a zero byte must follow the text. A refusal leaves the
  // buffer untouched; on success the rest of it is filled with zeros and the length returned
  // leaves out the terminator.
  if (text.size() >= size) return 0;
  std::memcpy(buffer, text.data(), text.size());
  std::memset(buffer + text.size(), 0, size - text.size());
  return text.size();
}
