/*
 * Holds one typed value and copies it out in the width its type code demands. A setter records the
 * code and fills the one field belonging to it; CopyValue then uses the code twice, first in
 * GetCurrBufferSize for the byte count and then to choose field and width. Both switches must
 * therefore agree for each code.
 */
#include "API/kvGenTL/common/BufferCopy.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/kv_log.h"

namespace {

// Copies bytes, so the output needs no alignment. T alone sets the count, which is why callers
// cast to the exact width first.
template <typename T>
void WriteAs(void* out, T value) {
  std::memcpy(out, &value, sizeof(value));
}

}  // namespace

// The code is not checked here; an unknown one surfaces in CopyValue as GC_ERR_BUFFER_TOO_SMALL.
void BufferCopy::SetInteger(int64_t value, int32_t type_code) {
  type = type_code;
  value_int = value;
}

void BufferCopy::SetFloat(double value) {
  type = INFO_DATATYPE_FLOAT64;
  // Values beyond the float range become infinities rather than an
  // undefined conversion.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    // For example, 1e39 becomes +infinity and -1e39 becomes -infinity.
    value_float = value > 0 ? HUGE_VALF : -HUGE_VALF;
  } else {
    // NaN and infinite inputs also come here, since isfinite is false for them, and keep their
    // kind.
    value_float = static_cast<float>(value);
  }
}

void BufferCopy::SetPointer(void* value) {
  type = INFO_DATATYPE_PTR;
  value_ptr = value;
}

void BufferCopy::SetBool8(uint8_t value) {
  type = INFO_DATATYPE_BOOL8;
  value_u8 = value;
}

void BufferCopy::SetBool(uint8_t flag) {
  type = INFO_DATATYPE_BOOL8;
  // A flag of 2 gives 0 here, whereas SetBool8 would keep the 2.
  value_u8 = flag == 1 ? 1 : 0;
}

size_t BufferCopy::GetCurrBufferSize() const {
  switch (type) {
    case INFO_DATATYPE_INT16:
    case INFO_DATATYPE_UINT16:
      return 2;
    case INFO_DATATYPE_INT32:
    case INFO_DATATYPE_UINT32:
      return 4;
    case INFO_DATATYPE_INT64:
    case INFO_DATATYPE_UINT64:
    case INFO_DATATYPE_FLOAT64:
    case INFO_DATATYPE_PTR:
    case INFO_DATATYPE_SIZET:
      return 8;
    case INFO_DATATYPE_BOOL8:
      return 1;
    default:
      KV_LOG(KV_DL_ERROR,
             "ERROR: BufferCopy::GetCurrBufferSize unknown value type\n");
      return 0;
  }
}

GC_ERROR BufferCopy::CopyValue(int32_t* piType, void* pBuffer,
                               size_t* piSize) const {
  if (piType == nullptr) {
    KV_LOG(KV_DL_ERROR, "ERROR BufferCopy::CopyValue: piType is NULL\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  *piType = type;
  // The type is already written by now, so the caller learns it even if a later check fails.
  if (piSize == nullptr) {
    KV_LOG(KV_DL_ERROR, "ERROR BufferCopy::CopyValue: piSize is NULL\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const size_t size = GetCurrBufferSize();
  if (size == 0) {
    KV_LOG(KV_DL_ERROR,
           "ERROR BufferCopy::CopyValue: reported buffer size is zero\n");
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  if (pBuffer == nullptr) {
    *piSize = size;
    return GC_ERR_SUCCESS;
  }
  // *piSize stays unchanged on this failure; the needed size comes only from a call with a null
  // pBuffer.
  if (*piSize < size) return GC_ERR_BUFFER_TOO_SMALL;

  switch (type) {
    case INFO_DATATYPE_INT16:
    case INFO_DATATYPE_UINT16:
      // Keeps the low 16 bits, which serves both signs: -2 is stored as 0xFFFE and reads back as
      // -2 in an int16. A value of 70000 would come out as 4464.
      WriteAs(pBuffer, static_cast<uint16_t>(value_int));
      break;
    case INFO_DATATYPE_INT32:
    case INFO_DATATYPE_UINT32:
      WriteAs(pBuffer, static_cast<uint32_t>(value_int));
      break;
    case INFO_DATATYPE_INT64:
    case INFO_DATATYPE_UINT64:
    case INFO_DATATYPE_SIZET:
      WriteAs(pBuffer, value_int);
      break;
    case INFO_DATATYPE_FLOAT64:
      // Widening does not restore lost digits: 0.1 comes out as about 0.1000000015.
      WriteAs(pBuffer, static_cast<double>(value_float));
      break;
    case INFO_DATATYPE_PTR:
      WriteAs(pBuffer, value_ptr);
      break;
    case INFO_DATATYPE_BOOL8:
      WriteAs(pBuffer, value_u8);
      break;
    default:
      break;  // sizes above cover every type that reaches here
  }
  *piSize = size;
  return GC_ERR_SUCCESS;
}
