// Resource look-up by id and the camera manifest reader.
#include "legacy/ztResources.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "legacy/w5api.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"

namespace {

constexpr char kSourceName[] = "ztApi";
// The search for it starts behind a camera's own marker, so one text can close several camera
// sections with this same line.
constexpr char kEndMarker[] = "<!--EndOfCameraManifest-->";
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// sizeof also counts the terminating zero, so 39 - 1 = 38 bytes are copied and the declaration
// runs straight into the document.
constexpr size_t kDeclarationLength = sizeof(kDeclaration) - 1;
static_assert(kDeclarationLength == 38);
constexpr size_t kMarkerBufferSize = 4096;

// Only the pointer is swapped, so a replacement table must stay alive while look-ups can still use
// it.
std::atomic<const ZtResourceTable*> g_table{&kvLegacyBuiltInResources};

// An id outside the accepted ranges gives null even if the table has an entry for it; with
// duplicate ids the first entry wins.
const ZtResource* Lookup(uint32_t id) {
  if (!ztIsResourceId(id)) return nullptr;
  // Loaded once, so that count and entries come from the same table even if another thread
  // replaces it during the loop.
  const ZtResourceTable* table = g_table.load();
  for (size_t i = 0; i < table->count; ++i) {
    if (table->entries[i].id == id) return &table->entries[i];
  }
  return nullptr;
}

}  // namespace

bool ztIsResourceId(uint32_t id) {
  return (id >= 4 && id <= 6) || (id >= 101 && id <= 116) ||
         (id >= 122 && id <= 124) || (id >= 127 && id <= 141);
}

const ZtResourceTable* ztSetResourceTable(const ZtResourceTable* table) {
  return g_table.exchange(table != nullptr ? table : &kvLegacyBuiltInResources);
}

extern "C" {

const void* FindResource(uint32_t id) {
  const ZtResource* resource = Lookup(id);
  return resource != nullptr ? resource->start : nullptr;
}

DWORD SizeofResource(void* /*module*/, uint32_t id) {
  const ZtResource* resource = Lookup(id);
  if (resource == nullptr) return 0;
  // An empty block (start equal to end) also gives 0, so callers cannot tell it from a missing id.
  return static_cast<DWORD>(resource->end - resource->start);
}

const void* LoadResource(void* /*module*/, uint32_t id) {
  return FindResource(id);
}

}  // extern "C"

// Must succeed before ManifestResource_Extract: on failure text and size keep their old values,
// and a null text is refused there.
int32_t ManifestResource_Load(ManifestResource* reader) {
  if (reader == nullptr) return KV_INVALID_ARG;
  const DWORD size = SizeofResource(reader->module, kResourceManifest);
  if (size == 0) {
    KV_LOG(KV_DL_ERROR, "Resource XML size is null.\n");
    return KV_TM_INVALID_RESOURCE;
  }
  const void* text = LoadResource(reader->module, kResourceManifest);
  if (text == nullptr) {
    KV_LOG(KV_DL_ERROR, "LoadResource XML manifest failed.\n");
    return KV_TM_INVALID_RESOURCE;
  }
  reader->text = static_cast<const char*>(text);
  reader->size = size;
  return KV_OK;
}

int32_t ManifestResource_SetCameraId(ManifestResource* reader, uint32_t id) {
  if (reader != nullptr) reader->camera_id = id;
  return KV_OK;
}

int32_t ManifestResource_Extract(ManifestResource* reader, char* buffer,
                                 uint32_t* size) {
  if (reader == nullptr || size == nullptr) return KV_INVALID_ARG;
  char marker[kMarkerBufferSize];
  // The closing "-->" is part of the search text, so id 1 does not match the marker of camera 12.
  snprintf(marker, sizeof(marker), "<!--Camera ID %d-->",
           static_cast<int>(reader->camera_id));
  if (reader->text == nullptr) {
    KV_LOG(KV_DL_ERROR, "LockResource XML manifest failed.\n");
    return KV_TM_INVALID_RESOURCE;
  }
  // The view carries the length, so the searches need no terminating zero in the resource.
  const std::string_view text(reader->text, reader->size);
  const size_t marker_at = text.find(marker);
  if (marker_at == std::string_view::npos) {
    KV_LOG(KV_DL_ERROR, "Device was not found in manifest XML.\n");
    return KV_UNKNOWN_HARDWARE;
  }
  const size_t begin = marker_at + std::strlen(marker);
  const size_t end = text.find(kEndMarker, begin);
  if (end == std::string_view::npos) {
    KV_LOG(KV_DL_ERROR, "Manifest XML structure is not valid.\n");
    return KV_TM_INVALID_RESOURCE;
  }
  if (end == begin) {
    KV_LOG(KV_DL_ERROR, "Device description was not found in manifest XML.\n");
    return KV_TM_INVALID_RESOURCE;
  }
  const size_t document_length = end - begin;
  // The extra byte is the terminating zero: a document of 100 bytes needs 100 + 38 + 1 = 139.
  const size_t needed = document_length + kDeclarationLength + 1;
  // The size is handed back in 32 bits, so a larger one is refused before the casts below could
  // cut it.
  if (needed > UINT32_MAX) return KV_TM_INVALID_RESOURCE;
  if (buffer == nullptr) {
    *size = static_cast<uint32_t>(needed);
    return KV_OK;
  }
  // The buffer stays untouched here and the needed size is stored, so the caller can allocate and
  // call again.
  if (*size < needed) {
    KV_LOG(KV_DL_TRACE,
           "Provided buffer for camera manifest ist too small. Needed: %d, "
           "supplied by app: %d\n",
           static_cast<int>(needed), static_cast<int>(*size));
    *size = static_cast<uint32_t>(needed);
    return KV_BUFFER_SIZE_TOO_SMALL;
  }
  // Clears the full capacity the caller stated, not just the needed part; the zero left behind the
  // document terminates the string.
  std::memset(buffer, 0, *size);
  std::memcpy(buffer, kDeclaration, kDeclarationLength);
  std::memcpy(buffer + kDeclarationLength, text.data() + begin,
              document_length);
  *size = static_cast<uint32_t>(needed);
  return KV_OK;
}

// Nothing to release: the reader only points into the resource data and owns no memory.
void ManifestResource_Free(ManifestResource* /*reader*/) {}

extern "C" {

int32_t ztGetModelID(ZTDEVICEHANDLE* handle, uint32_t* model_id) {
  if (model_id == nullptr) return KV_INVALID_ARG;
  CHECK_SIGNATURE(kSourceName, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSourceName, handle, camera);
  *model_id = GetModelIDFromSn(camera->context_id);
  FREECAMCONTEXT_BLOCK(kSourceName, handle, camera);
  return KV_OK;
}

int32_t ztGetDeviceManifest(ZTDEVICEHANDLE* handle, char* buffer,
                            uint32_t* size) {
  if (size == nullptr) return KV_INVALID_ARG;
  CHECK_PRIVILEGES(kSourceName, handle);
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT_BLOCK(kSourceName, handle, camera);
  uint32_t model_id = 0;
  int32_t result = ztGetModelID(handle, &model_id);
  // Errors from here on are kept in result instead of returned at once, so that
  // FREECAMCONTEXT_BLOCK is reached on each of these paths.
  if (result == KV_OK) {
    ManifestResource reader = {nullptr, nullptr, 0, 0};
    result = ManifestResource_Load(&reader);
    if (result == KV_OK) {
      (void)ManifestResource_SetCameraId(&reader, model_id);  // storing into a reader given cannot fail
      result = ManifestResource_Extract(&reader, buffer, size);
    }
    ManifestResource_Free(&reader);
  }
  FREECAMCONTEXT_BLOCK(kSourceName, handle, camera);
  return result;
}

}  // extern "C"
