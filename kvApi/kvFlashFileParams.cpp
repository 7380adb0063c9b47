// Get side of the camera flash file parameters (see the header).
#include "kvApi/kvFlashFileParams.h"

#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztFlashFiles.h"

namespace {

// The kept file name, terminated (the state block does not promise a zero).
struct KeptName {
  char text[kV3NameSize + 1] = {};
  explicit KeptName(const kv3API_State* state) {
    // Copies the whole field whatever it holds; the extra zeroed byte of text ends the string even
    // when the name fills the field.
    std::memcpy(text, state->FileBuffer, kV3NameSize);
  }
  [[nodiscard]] bool empty() const { return text[0] == '\0'; }
};

// Writes a 32-bit word into the value buffer: 0, or 104 without room.
[[nodiscard]] int32_t PutWord(void* value, uint32_t* size, uint32_t word) {
  // The size word is read once value is known not to be null, and on success it shrinks to 4 even
  // when the buffer is larger.
  if (value == nullptr || *size < sizeof(word)) return KV_WRONG_PARAM_SIZE;
  std::memcpy(value, &word, sizeof(word));
  *size = sizeof(word);
  return KV_OK;
}

}  // namespace

bool kv3API_HasFlashFiles(const kv3API_State* state) {
  return state->Family == 1 || state->Family == 5 || state->Family == 6;
}

int32_t kv3API_GetReadFileFFS(ZTDEVICEHANDLE* handle, kv3API_State* state, bool size_query,
                              void* value, uint32_t* size, uint32_t* type) {
  const KeptName name(state);
  // The name is looked at before the family, so a camera of another family without a kept name
  // answers 112 and not 106.
  if (name.empty()) return KV_INVALID_FFS_FILE_NAME;
  if (!kv3API_HasFlashFiles(state)) return KV_NOT_SUPPORTED_PARAM;
  if (size_query) {
    // The caller's room is saved first because the call below stores the file size in the same
    // word.
    const uint32_t capacity = *size;
    const int32_t result = kvReadFileFFS(handle, name.text, nullptr, size);
    if (result == KV_OK && value != nullptr && capacity >= sizeof(uint32_t)) {
      std::memcpy(value, size, sizeof(uint32_t));
    }
    return result;
  }
  // Checked after the size query, which therefore works whatever type the caller passes.
  if (*type != kvTypeString) return KV_WRONG_PARAM_TYPE;
  return kvReadFileFFS(handle, name.text, static_cast<char*>(value), size);
}

int32_t kv3API_GetFfsFileName(kv3API_State* state, void* value, uint32_t* size,
                              uint32_t* type) {
  if (!kv3API_HasFlashFiles(state)) return KV_NOT_SUPPORTED_PARAM;
  const KeptName name(state);
  *type = kvTypeString;
  return kv3API_ReturnString(value, size, type, name.text);
}

int32_t kv3API_GetFfsFileSize(ZTDEVICEHANDLE* handle, kv3API_State* state, void* value,
                              uint32_t* size) {
  if (!kv3API_HasFlashFiles(state)) return KV_NOT_SUPPORTED_PARAM;
  const KeptName name(state);
  uint32_t file_size = 0;
  const int32_t result = kvReadFileSizeFFS(handle, name.text, &file_size);
  // The size was read into a local word, so a failed access leaves the caller's value and size as
  // they were.
  if (result != KV_OK) return result;
  return PutWord(value, size, file_size);
}

int32_t kv3API_GetFfsVolumeSize(ZTDEVICEHANDLE* handle, kv3API_State* state, bool used,
                                void* value, uint32_t* size, uint32_t* type) {
  if (!kv3API_HasFlashFiles(state)) return KV_NOT_SUPPORTED_PARAM;
  *type = kvTypeInteger;
  uint32_t bytes = 0;
  const int32_t result =
      used ? kvGetUsedSizeFFS(handle, &bytes) : kvGetFreeSizeFFS(handle, &bytes);
  if (result != KV_OK) return result;
  return PutWord(value, size, bytes);
}
