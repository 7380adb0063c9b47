// The get dispatcher: one exact-match lookup over the generated form list,
// then the route of the parameter's entry answers the form.
#include <algorithm>
#include <cstring>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "platform/kv_log.h"

namespace {

constexpr int kGetParamInternalSizeNullLine = 446;
// No source line is known for a table entry or for a generated getter of
// the model; these messages print 0.
constexpr int kGetTableEntryLine = 0;
// Goes into the messages of LogGeneratedGetter, which name the model's getter, while
// kGetTableEntryLine belongs to the dispatcher's own message.
constexpr int kGeneratedGetterLine = 0;

// Record fields in memory order.
constexpr uint32_t kFieldValue = 0;
constexpr uint32_t kFieldMinimum = 1;
constexpr uint32_t kFieldMaximum = 2;
// These four numbers are multiplied by the record width in RecordField, so they must follow the
// layout of the record.
constexpr uint32_t kFieldIncrement = 3;
// Register offsets of a feature's minimum and maximum.
constexpr uint32_t kFeatureMinimumOffset = 0x4;
constexpr uint32_t kFeatureMaximumOffset = 0x8;

void LogDispatcher() {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
         "kvfapi_Handlers_Getters.gen %s/Line:%d\n",
         "GetParamInternal", kGetTableEntryLine);
}

// The suffix completes the getter's name for a limit, _Max or _Min, and is empty for a value.
void LogGeneratedGetter(const char* getter, const char* suffix) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../Include/kvFAPI/camera_model/"
         "KvApiToGentlParamModel-gen %s%s/Line:%d\n",
         getter, suffix, kGeneratedGetterLine);
}

// Finds a field by byte arithmetic, since entries describe records of different widths: with a
// width of 4 the maximum lies 2 * 4 = 8 bytes after the start of the record.
const uint8_t* RecordField(const KvApiToGentlParamModel* model,
                           const KvGetEntry& entry, uint32_t field) {
  return reinterpret_cast<const uint8_t*>(model) + entry.record_offset +
         field * entry.record_width;
}

// Copies as many bytes as the record is wide; the buffer must have room for them, as its size is
// not checked here.
void CopyField(const KvApiToGentlParamModel* model, const KvGetEntry& entry,
               uint32_t field, void* buffer) {
  std::memcpy(buffer, RecordField(model, entry, field), entry.record_width);
}

// Needed because forms and fields are ordered differently: a record has its minimum before its
// maximum. Any other form falls back to the value.
[[nodiscard]] uint32_t FieldOfForm(KvGetFormKind form) {
  switch (form) {
    case KV_GET_FORM_MAX:
      return kFieldMaximum;
    case KV_GET_FORM_MIN:
      return kFieldMinimum;
    case KV_GET_FORM_INC:
      return kFieldIncrement;
    default:
      return kFieldValue;
  }
}

[[nodiscard]] int32_t NotImplemented(const KvGetEntry& entry) {
  KV_LOG(KV_DL_ERROR, "%s\n", entry.argument);
  LogDispatcher();
  return KV_NOT_IMPLEMENTED;
}

// Fixed sizes are answered without the model. The rest call a getter with a null buffer and the
// size as its output, so a function in a size slot must not expect a buffer.
[[nodiscard]] int32_t AnswerSize(KvApiToGentlParamModel* model, const KvGetEntry& entry,
                   uint64_t* size) {
  switch (entry.size) {
    case KV_GET_SIZE_4:
      *size = 4;
      return KV_OK;
    case KV_GET_SIZE_8:
      *size = 8;
      return KV_OK;
    case KV_GET_SIZE_4096:
      *size = kKvParamTextSize;
      return KV_OK;
    case KV_GET_SIZE_GETTER:
      break;
  }
  const int32_t result =
      KvModelGetters().getters[entry.size_slot](model, nullptr, size);
  if (result != KV_OK) LogDispatcher();
  return result;
}

[[nodiscard]] int32_t AnswerValue(KvApiToGentlParamModel* model, const KvGetEntry& entry,
                    void* buffer, uint64_t* size) {
  const KvModelGetterTable& getters = KvModelGetters();
  switch (entry.route) {
    case KV_GET_ROUTE_FEATURE: {
      CopyField(model, entry, kFieldValue, buffer);
      // Offline the record's value, already copied, is the answer. Online the register read goes
      // into the same buffer.
      if (model->online == 0) return KV_OK;
      const int32_t result =
          model->gentl_.GetReg(entry.feature, buffer,
                               static_cast<uint64_t>(entry.record_width));
      // A parameter that is unavailable for now is passed on without a message. Not supported is
      // logged once, for the getter, and other failures also log the dispatcher's line.
      if (result == KV_OK || result == KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
        return result;
      }
      LogGeneratedGetter(entry.generated_getter, "");
      if (result != KV_NOT_SUPPORTED) LogDispatcher();
      return result;
    }
    case KV_GET_ROUTE_CACHE:
      CopyField(model, entry, kFieldValue, buffer);
      return KV_OK;
    case KV_GET_ROUTE_GETTER:
    case KV_GET_ROUTE_TEXT_GETTER: {
      const int32_t result = getters.getters[entry.getter_slot](model, buffer, size);
      if (result != KV_OK && result != KV_NOT_SUPPORTED &&
          result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
        LogDispatcher();
      }
      return result;
    }
    // The record's value is placed in the buffer before the handler runs, so the handler can start
    // from it or replace it.
    case KV_GET_ROUTE_CACHE_HANDLER: {
      CopyField(model, entry, kFieldValue, buffer);
      const int32_t result = getters.getters[entry.getter_slot](model, buffer, size);
      if (result == KV_OK) return KV_OK;
      LogGeneratedGetter(entry.generated_getter, "");
      if (result != KV_NOT_SUPPORTED &&
          result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
        LogDispatcher();
      }
      return result;
    }
    case KV_GET_ROUTE_TEXT_MEMBER: {
      const char* text =
          reinterpret_cast<const char*>(model) + entry.record_offset;
      // The size works in both directions: on entry it bounds the copy, and afterwards it is set
      // to the length of the member's text without its terminator, not to the number of bytes
      // copied.
      std::strncpy(static_cast<char*>(buffer), text, *size);
      *size = strnlen(text, kKvParamTextSize);
      return KV_OK;
    }
    case KV_GET_ROUTE_CHAIN: {
      double gain = 0.0;
      // The stage's gain is preferred and narrowed from double to float. If it cannot be read, the
      // record's value is used and the result is still KV_OK, so this route does not fail.
      if (getters.chain_parameter(model, kKvDemosaicProcessorType,
                                  entry.argument, &gain) == KV_OK) {
        const float value = static_cast<float>(gain);
        std::memcpy(buffer, &value, sizeof(value));
      } else {
        CopyField(model, entry, kFieldValue, buffer);
      }
      return KV_OK;
    }
    case KV_GET_ROUTE_NOT_IMPLEMENTED:
      return NotImplemented(entry);
  }
  return KV_NOT_SUPPORTED_PARAM;
}

[[nodiscard]] int32_t AnswerLimit(KvApiToGentlParamModel* model, const KvGetEntry& entry,
                    KvGetFormKind form, void* buffer) {
  switch (entry.route) {
    case KV_GET_ROUTE_FEATURE:
      // Online limits are read from the camera only if the entry asks for it, and never for the
      // increment, which has no register offset here.
      if (entry.limits_online != 0 && form != KV_GET_FORM_INC &&
          model->online != 0) {
        const bool maximum = form == KV_GET_FORM_MAX;
        // The limits sit at fixed distances from the feature's address: for a feature at 0x100 the
        // minimum is read at 0x104 and the maximum at 0x108.
        const uint32_t address =
            entry.feature + (maximum ? kFeatureMaximumOffset : kFeatureMinimumOffset);
        const int32_t result = model->gentl_.GetReg(
            address, buffer, static_cast<uint64_t>(entry.record_width));
        if (result != KV_OK) {
          LogGeneratedGetter(entry.generated_getter, maximum ? "_Max" : "_Min");
          LogDispatcher();
        }
        return result;
      }
      CopyField(model, entry, FieldOfForm(form), buffer);
      return KV_OK;
    case KV_GET_ROUTE_CACHE:
    case KV_GET_ROUTE_CACHE_HANDLER:
    case KV_GET_ROUTE_CHAIN:
      CopyField(model, entry, FieldOfForm(form), buffer);
      return KV_OK;
    case KV_GET_ROUTE_GETTER: {
      // The value slot is followed by the _MAX, _MIN and _INC slots.
      const uint16_t slot =
          static_cast<uint16_t>(entry.getter_slot + (form - KV_GET_FORM_VALUE));
      // With a value slot of 40, the maximum is taken from 41, the minimum from 42 and the
      // increment from 43. The size is passed as null, so getters in these slots must not write to
      // it.
      const int32_t result = KvModelGetters().getters[slot](model, buffer, nullptr);
      if (result != KV_OK) LogDispatcher();
      return result;
    }
    case KV_GET_ROUTE_NOT_IMPLEMENTED:
      return NotImplemented(entry);
    // Texts have no limits, so these forms end as not supported.
    case KV_GET_ROUTE_TEXT_MEMBER:
    case KV_GET_ROUTE_TEXT_GETTER:
      break;
  }
  return KV_NOT_SUPPORTED_PARAM;
}

}  // namespace

const KvGetEntry* KvGetTable_Find(const char* name, KvGetFormKind* form) {
  if (name == nullptr) return nullptr;
  const KvGetForm* begin = kKvGetForms;
  const KvGetForm* end = kKvGetForms + kKvGetFormCount;
  // A binary search, so kKvGetForms must be sorted by name in strcmp order; a misplaced name might
  // not be found.
  const KvGetForm* found = std::lower_bound(
      begin, end, name, [](const KvGetForm& candidate, const char* key) {
        return std::strcmp(candidate.name, key) < 0;
      });
  // lower_bound gives the first name not less than the key, which may be a longer or different
  // one, so equality is checked separately. The end is tested first because it must not be
  // dereferenced.
  if (found == end || std::strcmp(found->name, name) != 0) return nullptr;
  if (form != nullptr) *form = found->form;
  return &kKvGetEntries[found->entry];
}

// Looks up the name, then hands over to the function for its form: size, value or limit. The form
// comes from the table, not from parsing the name.
int32_t GetParamInternal(KvApiToGentlParamModel* model, const char* name,
                         void* buffer, uint64_t* size, uint32_t* type) {
  if (size == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: value_size is NULL in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Handlers %s/Line:%d\n",
           "GetParamInternal", kGetParamInternalSizeNullLine);
    return KV_INVALID_ARG;
  }
  if (model == nullptr || type == nullptr) return KV_INVALID_ARG;
  KvGetFormKind form = KV_GET_FORM_VALUE;
  const KvGetEntry* entry = KvGetTable_Find(name, &form);
  if (entry == nullptr) return KV_NOT_SUPPORTED_PARAM;

  int32_t result = KV_OK;
  if (form == KV_GET_FORM_SIZE) {
    result = AnswerSize(model, *entry, size);
  } else if (buffer == nullptr) {
    // Only the size forms may go without a buffer.
    return KV_INVALID_ARG;
  } else if (form == KV_GET_FORM_VALUE) {
    result = AnswerValue(model, *entry, buffer, size);
  } else {
    result = AnswerLimit(model, *entry, form, buffer);
  }
  // The type is written only on success; after a failure it keeps what the caller had there.
  if (result == KV_OK) *type = entry->type;
  return result;
}
