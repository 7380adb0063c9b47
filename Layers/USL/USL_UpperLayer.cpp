// User-set layer: loading the set files, checking and applying sets, the
// default set at initialisation and storing a new default.
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/USL/USL_Context.h"
#include "Layers/USL/usl_features.gen.h"
#include "XML/parse/browser/XMLBrowser.h"
#include "XML/parse/browser/XMLWorker.h"
#include "platform/kv_log.h"
#include "platform/text_convert.h"

// The array below has a fixed 148 elements, so a shorter generated list would still compile and
// leave zeroed rows with empty names at its end. Comparing the generated row count here stops that
// at build time.
static_assert(USL_FEATURE_TABLE_ROWS == USL_FEATURE_COUNT, "the feature table must hold 148 rows");

// Aggregate initialisation goes by position: the literal 0 fills reserved, which sits between type
// and size in USL_FeatureRow.
#define USL_FEATURE_ROW(name, address, type, size) {name, address, type, 0, size},
const USL_FeatureRow USL_FeatureTable[USL_FEATURE_COUNT] = {USL_FEATURE_TABLE(USL_FEATURE_ROW)};
#undef USL_FEATURE_ROW

namespace {

// No source line is recorded for the lines of this layer.
constexpr int kLine = 0;
// Bounds both the XML writer and the length scan in PrintUserSetsXml, so the two must use the same
// value.
constexpr size_t kUserSetXmlBufferSize = 65536;

// Only logs; each caller chooses its own return code afterwards.
void LogIsZero(const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/USL/USL_UpperLayer %s/Line:%d\n",
         what, function, kLine);
}

void LogExpectedSuccess(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/USL/USL_UpperLayer %s/Line:%d\n",
         function, kLine);
}

// The text slot of a set file, or null for another file.
struct TextSlot {
  // Both pointers refer to fields inside the context, not to the text itself. A slot therefore
  // stays usable after the text is freed, and storing through it updates the context.
  uint8_t** buffer;
  uint32_t* length;
};
// Returns false and leaves *slot untouched when file is neither of the two set files.
[[nodiscard]] bool SlotOf(USL_Context* ctx, uint32_t file, TextSlot* slot) {
  if (file == USL_FILE_USER_SETS) {
    *slot = {&ctx->user_set_xml_buffer, &ctx->user_set_xml_length};
    return true;
  }
  if (file == USL_FILE_FACTORY_SET) {
    *slot = {&ctx->factory_set_xml_buffer, &ctx->factory_set_xml_length};
    return true;
  }
  return false;
}

// The text of a child element of the cursor, bounded; empty when missing.
void ReadVersionText(const XMLBrowser& browser, const char* name, char (&out)[USL_VERSION_TEXT_SIZE]) {
  out[0] = '\0';
  // The output is cleared again on failure, so callers can take an empty first character as
  // "missing" whatever the lookup wrote before it gave up.
  if (!browser.GetNodeDataByXPath(name, name, out, sizeof(out))) out[0] = '\0';
}

[[nodiscard]] bool HasChildElement(const XMLBrowser& browser) { return browser.GetNodeName() != nullptr; }

// Walks the sets below the root (the cursor) as mode says.
[[nodiscard]] GC_ERROR WalkSets(USL_Context* ctx, XMLBrowser& browser, uint32_t mode, uint32_t id) {
  // Structural errors are thrown, not returned: USL_UseUserSetXML catches them and turns them into
  // GC_ERR_INVALID_PARAMETER. That keeps a broken file apart from a set that does not exist, which
  // ends in GC_ERR_ERROR.
  if (!browser.GoChild()) throw std::runtime_error("Error parsing UserSet XML, structure is not valid");
  do {
    const char* node_name = browser.GetCurrentNodeName();
    if (node_name == nullptr || std::strcmp(node_name, "set") != 0 || !HasChildElement(browser)) {
      // In a do-while loop, continue jumps to the condition, so GoNext still moves the cursor on.
      // Other elements beside the sets, such as the version texts, are passed over this way.
      continue;
    }
    const char* id_text = browser.GetAttribute("id");
    uint32_t set_id = 0;
    // A set without a readable id is skipped, not treated as an error, and so does not count as an
    // existing set either.
    if (id_text == nullptr || StringToUInt32(id_text, &set_id) == 0) continue;

    if (mode == USL_USE_CHECK) {
      // The first set with a matching id decides; a later duplicate is not looked at.
      if (set_id == id) return GC_ERR_SUCCESS;
    } else if (mode == USL_USE_APPLY) {
      // Reached only once a set with a readable id was found. Applying 999 thus succeeds without
      // writing anything if the file has at least one such set, and otherwise falls out of the
      // loop to GC_ERR_ERROR.
      if (id == USL_NO_DEFAULT_SET) return GC_ERR_SUCCESS;
      if (set_id != id) continue;
      // The cursor goes down into the features of this set; PopNode brings it back to the set
      // element once all of them are written.
      browser.PushNode();
      if (!browser.GoChild()) {
        throw std::runtime_error(
            "Error parsing UserSet, structure is not valid, expected <feature> XML node");
      }
      do {
        const char* child = browser.GetCurrentNodeName();
        // Stricter than the level above: inside the chosen set, any element other than a feature
        // ends the whole call with an error.
        if (child == nullptr || std::strcmp(child, "feature") != 0) {
          throw std::runtime_error(
              "Error parsing UserSet, structure is not valid, expected <feature> XML node");
        }
        const char* name = browser.GetAttribute("name");
        const char* value = browser.GetAttribute("value");
        if (name == nullptr || value == nullptr) {
          throw std::runtime_error(
              "Error parsing UserSet XML, structure is not valid, required feature attribute is "
              "missing");
        }
        GC_ERROR rc = USL_SetCalFeatureByString(ctx, name, value);
        // The first feature that fails stops the set. Features are written in file order, so those
        // listed before it have already reached the camera, while those after it are not tried.
        if (rc != GC_ERR_SUCCESS) {
          KV_LOG(KV_DL_FATAL, "USL_UseUserSetXML - error on setting feature: %s\n", name);
          return rc;
        }
      } while (browser.GoNext());
      browser.PopNode();
      return GC_ERR_SUCCESS;
    } else {
      // USL_USE_READ_DEFAULT returns in USL_UseUserSetXML before this walk starts, so only a mode
      // outside USL_UseMode gets here.
      throw std::runtime_error("Invalid USL operation");
    }
  } while (browser.GoNext());
  // The siblings ran out without a match. USL_USE_CHECK callers read this as "no such set".
  return GC_ERR_ERROR;
}

// Sets the key of one level on the universal context. The levels of the
// universal context and of each sub-context are kept so that they can be
// given back afterwards.
struct SavedLevels {
  FAL_Context* contexts[6] = {};
  uint32_t levels[6] = {};

  // universal is dereferenced at once and must not be null; the five sub-contexts may be null and
  // are then skipped here and in the destructor.
  explicit SavedLevels(FAL_Context* universal) {
    FAL_Context* all[6] = {universal,           universal->ffs_ctx,  universal->partitions_ctx,
                           universal->cpu1_ctx, universal->cpu2_ctx, universal->eeprom_ctx};
    for (int i = 0; i < 6; ++i) {
      contexts[i] = all[i];
      if (all[i] != nullptr) levels[i] = all[i]->access_level;
    }
  }
  // Restoring in the destructor covers each early return of USL_SetUserSetDefault after the key
  // was set, without repeating the code there.
  ~SavedLevels() {
    for (int i = 0; i < 6; ++i) {
      if (contexts[i] != nullptr) contexts[i]->access_level = levels[i];
    }
  }
  // A copy would write the saved levels back a second time when it is destroyed, possibly over a
  // level set in between.
  SavedLevels(const SavedLevels&) = delete;
  SavedLevels& operator=(const SavedLevels&) = delete;
};

// Prints the default-set file into a new 65536-byte buffer owned by ctx.
[[nodiscard]] GC_ERROR PrintUserSetsXml(USL_Context* ctx, uint32_t id) {
  // The old text is freed and the slot emptied before the allocation, so a failed allocation
  // leaves null and length 0 instead of a dangling pointer.
  delete[] ctx->user_set_xml_buffer;
  ctx->user_set_xml_buffer = nullptr;
  ctx->user_set_xml_length = 0;
  // The trailing parentheses zero the whole buffer, which lets strnlen below find the end of the
  // text at the first byte the writer did not fill.
  ctx->user_set_xml_buffer = new (std::nothrow) uint8_t[kUserSetXmlBufferSize]();
  if (ctx->user_set_xml_buffer == nullptr) {
    LogIsZero("ctx->user_set_xml_buffer", "USL_SetUserSetDefault");
    return GC_ERR_INVALID_PARAMETER;
  }
  XMLWorker worker;
  worker.use_memory = true;
  // The worker writes straight into the buffer of the context, which remains the owner and frees
  // it later with delete[].
  worker.memory_buffer = reinterpret_cast<char*>(ctx->user_set_xml_buffer);
  worker.memory_size = static_cast<int32_t>(kUserSetXmlBufferSize);
  worker.GenOpenFile();
  // The root name and the usersetdefault element must match what USL_UseUserSetXML looks for,
  // since the next initialisation reads the default back from this file.
  worker.GenOpenElement("usersets");
  worker.GenAddTextElement("format_version", "1");
  worker.GenAddTextElement("content_version", "01.00");
  worker.GenAddTextElement("usersetdefault", std::to_string(id).c_str());
  worker.GenCloseElement();
  worker.GenCloseFile(true);
  // Counts only the text, without the zero bytes after it, so only the text is stored in the
  // camera. A completely filled buffer gives 65536 and no read beyond it.
  ctx->user_set_xml_length =
      static_cast<uint32_t>(strnlen(reinterpret_cast<char*>(ctx->user_set_xml_buffer),
                                    kUserSetXmlBufferSize));
  return GC_ERR_SUCCESS;
}

}  // namespace

// Scans the table row by row with a case-sensitive comparison. The result points into the constant
// table, so it stays valid for the whole run and must not be freed.
const USL_FeatureRow* USL_FindFeature(const char* name) {
  if (name == nullptr) return nullptr;
  for (const USL_FeatureRow& row : USL_FeatureTable) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// Writes only the slots and leaves the rest of the context alone. It has to run before
// USL_SetUserSetSelector, which refuses a context whose check slot is null.
GC_ERROR USL_Fill_Handlers(USL_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "USL_Fill_Handlers");
    return GC_ERR_INVALID_PARAMETER;
  }
  USL_Handlers& h = ctx->handlers;
  h.DeviceInitToDefaults = USL_DeviceInitToDefaults;
  h.Deinitialize = USL_Deinitialize;
  h.SetUserSetSelector = USL_SetUserSetSelector;
  h.GetUserSetSelector = USL_GetUserSetSelector;
  h.IsUserSetSelector_Settable = USL_IsUserSetSelector_Settable;
  h.SetUserSetDefault = USL_SetUserSetDefault;
  h.GetUserSetDefault = USL_GetUserSetDefault;
  h.IsUserSetDefault_Settable = USL_IsUserSetDefault_Settable;
  h.UserSetLoad = USL_UserSetLoad;
  h.UserSetSave = USL_UserSetSave;
  return GC_ERR_SUCCESS;
}

GC_ERROR USL_SetUserSetSelector(USL_Context* ctx, uint32_t id) {
  if (ctx == nullptr || ctx->handlers.IsUserSetSelector_Settable == nullptr) {
    LogIsZero("ctx", "USL_SetUserSetSelector");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The check goes through the slot, not straight to the function, so a replaced handler takes
  // effect here. A refused id leaves the old selector in place; an accepted one is only remembered
  // until USL_UserSetLoad applies it.
  GC_ERROR rc = ctx->handlers.IsUserSetSelector_Settable(ctx, id);
  if (rc == GC_ERR_SUCCESS) ctx->user_set_selector = id;
  return rc;
}

GC_ERROR USL_GetUserSetSelector(USL_Context* ctx, uint32_t* id) {
  if (ctx == nullptr || id == nullptr) {
    LogIsZero(ctx == nullptr ? "ctx" : "value", "USL_GetUserSetSelector");
    return GC_ERR_INVALID_PARAMETER;
  }
  *id = ctx->user_set_selector;
  return GC_ERR_SUCCESS;
}

GC_ERROR USL_GetUserSetDefault(USL_Context* ctx, uint32_t* id) {
  if (ctx == nullptr || id == nullptr) {
    LogIsZero(ctx == nullptr ? "ctx" : "value", "USL_GetUserSetDefault");
    return GC_ERR_INVALID_PARAMETER;
  }
  *id = ctx->user_set_default;
  return GC_ERR_SUCCESS;
}

// Parses the text of the current usl_file again on each call, so that text must have been loaded
// before. As a side effect the parse also refreshes content_version.
GC_ERROR USL_IsUserSetSelector_Settable(USL_Context* ctx, uint32_t id) {
  return USL_UseUserSetXML(ctx, USL_USE_CHECK, id);
}

GC_ERROR USL_IsUserSetDefault_Settable(USL_Context* ctx, uint32_t id) {
  // 999 stands for "no default" and names no set, so looking it up in the file would wrongly
  // refuse it.
  if (id == USL_NO_DEFAULT_SET) return GC_ERR_SUCCESS;
  return USL_UseUserSetXML(ctx, USL_USE_CHECK, id);
}

// Works on the text already in memory and does not read the camera file again.
GC_ERROR USL_UserSetLoad(USL_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "USL_UserSetLoad");
    return GC_ERR_INVALID_PARAMETER;
  }
  return USL_UseUserSetXML(ctx, USL_USE_APPLY, ctx->user_set_selector);
}

GC_ERROR USL_UserSetSave(USL_Context*) {
  KV_LOG(KV_DL_FATAL, "USL_UserSetSave - error not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

void USL_FreeUserSetXML(USL_Context* ctx) {
  if (ctx == nullptr) return;
  TextSlot slot{};
  if (!SlotOf(ctx, ctx->usl_file, &slot)) {
    KV_LOG(KV_DL_FATAL, "USL_FreeUserSetXML error: Invalid USL file selected.\n");
    return;
  }
  // delete[] accepts null, and the slot is emptied right after, so freeing the same file twice
  // does no harm.
  delete[] *slot.buffer;
  *slot.buffer = nullptr;
  *slot.length = 0;
}

GC_ERROR USL_Deinitialize(USL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  // USL_FreeUserSetXML takes its slot from usl_file, so the field is switched to each file in turn
  // to release both texts.
  ctx->usl_file = USL_FILE_USER_SETS;
  USL_FreeUserSetXML(ctx);
  ctx->usl_file = USL_FILE_FACTORY_SET;
  USL_FreeUserSetXML(ctx);
  return GC_ERR_SUCCESS;
}

GC_ERROR USL_LoadUserSetXML(USL_Context* ctx) {
  constexpr const char* kFunction = "USL_LoadUserSetXML";
  if (ctx == nullptr || ctx->fal_ctx == nullptr) {
    LogIsZero(ctx == nullptr ? "ctx" : "ctx->fal_ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  FAL_Context* fal = ctx->fal_ctx;
  if (fal->handlers.SetFileSelector == nullptr || fal->handlers.GetFileSize == nullptr) {
    LogIsZero("ctx->fal_ctx->handlers", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The size query and the read below take no file argument and work on the selected file, so the
  // selection has to come first. It stays in force after this function returns.
  GC_ERROR rc = fal->handlers.SetFileSelector(fal, ctx->usl_file);
  if (rc != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return rc;
  }
  uint32_t size = 0;
  rc = fal->handlers.GetFileSize(fal, &size);
  if (rc != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return rc;
  }
  // An empty file means nothing is stored. This return comes before the old text is freed, so a
  // text loaded earlier is still there.
  if (size == 0) {
    KV_LOG(KV_DL_TRACE, "USL_UserSetLoad error: UserSet file is not stored in camera\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  TextSlot slot{};
  bool known = SlotOf(ctx, ctx->usl_file, &slot);
  // From here on the old text is gone: if the allocation or the read fails, the slot stays empty
  // with length 0.
  if (known) USL_FreeUserSetXML(ctx);

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) {
    LogIsZero("usl_file_buffer", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // room is handed over by pointer, so a separate variable keeps size intact for the comparison
  // with bytes_read and for the stored length.
  uint32_t room = size;
  uint32_t bytes_read = 0;
  rc = FAL_ReadSelectedFileToBuffer(fal, buffer.get(), &room, &bytes_read);
  // A short read counts as a failure too, because half an XML text must not reach the parser. The
  // unique_ptr frees the buffer on this path.
  if (rc != GC_ERR_SUCCESS || bytes_read != size) return GC_ERR_INVALID_VALUE;
  if (!known) {
    KV_LOG(KV_DL_FATAL, "USL_LoadUserSetXML error: Invalid USL file selected.\n");
    return GC_ERR_INVALID_VALUE;
  }
  *slot.buffer = buffer.release();
  *slot.length = size;
  return GC_ERR_SUCCESS;
}

// Each call parses the text afresh with a local browser, checks the root, reads the version texts
// and then either takes the default or hands over to WalkSets. Exceptions thrown while parsing or
// applying end here as GC_ERR_INVALID_PARAMETER, so callers see only return codes.
GC_ERROR USL_UseUserSetXML(USL_Context* ctx, uint32_t mode, uint32_t id) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "USL_UseUserSetXML");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "USL_UseUserSetXML started\n");
  TextSlot slot{};
  if (!SlotOf(ctx, ctx->usl_file, &slot)) {
    KV_LOG(KV_DL_FATAL, "USL_UseUserSetXML error: Invalid USL file selected.\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  GC_ERROR result = GC_ERR_SUCCESS;
  try {
    XMLBrowser browser;
    // The text is parsed with its length: it carries no terminator.
    browser.OpenFromMemory(*slot.buffer, *slot.length);
    // GoRoot puts the cursor above the top element; the GoChild after it moves onto the element
    // that must be usersets.
    if (!browser.GoRoot() || !browser.GoChild()) throw std::runtime_error("Error parsing UserSet XML, structure is not valid");
    if (!HasChildElement(browser)) {
      throw std::runtime_error("Error parsing UserSet XML, structure is not valid B");
    }
    const char* root_name = browser.GetCurrentNodeName();
    if (root_name == nullptr || std::strcmp(root_name, "usersets") != 0) {
      throw std::runtime_error(
          "Error parsing UserSet, structure is not valid, expected <usersets> XML node");
    }
    char format_version[USL_VERSION_TEXT_SIZE];
    char content_version[USL_VERSION_TEXT_SIZE];
    char default_text[USL_VERSION_TEXT_SIZE];
    ReadVersionText(browser, "format_version", format_version);
    ReadVersionText(browser, "content_version", content_version);
    ReadVersionText(browser, "usersetdefault", default_text);

    // Handled before WalkSets because the default-set file, as PrintUserSetsXml writes it,
    // contains no set elements. Returning here also leaves content_version as the last set file
    // left it.
    if (mode == USL_USE_READ_DEFAULT) {
      uint32_t value = 0;
      // A missing, empty or unreadable number throws before the assignment, so user_set_default
      // keeps its old value.
      if (default_text[0] == '\0' || StringToUInt32(default_text, &value) == 0) {
        throw std::runtime_error("Error parsing UserSet XML, default user set is not defined");
      }
      ctx->user_set_default = value;
      return GC_ERR_SUCCESS;
    }
    if (mode == USL_USE_CHECK || mode == USL_USE_APPLY) {
      if (format_version[0] != '\0') KV_LOG(KV_DL_DETAIL, "USL file format version %s\n", format_version);
      if (content_version[0] != '\0') KV_LOG(KV_DL_DETAIL, "USL content version %s\n", content_version);
      // Stored before the sets are walked, so it changes even if the wanted set is missing or one
      // of its features fails.
      std::memcpy(ctx->content_version, content_version, sizeof(ctx->content_version));
    }
    result = WalkSets(ctx, browser, mode, id);
    if (mode == USL_USE_APPLY && id == USL_NO_DEFAULT_SET && result == GC_ERR_SUCCESS) {
      return result;
    }
  } catch (const std::runtime_error& error) {
    KV_LOG(KV_DL_FATAL, "USL_ReadPresetsFromCameraStorage - error reading user presets: %s\n",
           error.what());
    result = GC_ERR_INVALID_PARAMETER;
  } catch (...) {
    KV_LOG(KV_DL_FATAL,
           "USL_ReadPresetsFromCameraStorage - unknown error during user presets parsing\n");
    result = GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "USL_UseUserSetXML finished result:%d\n", result);
  return result;
}

// Looks for a stored default first. With usersetdefault 7, the factory file is loaded, set 7 is
// applied, the selector becomes 7 and the function returns. Without a readable default file, or
// with 999 in it, a set is searched for in the factory file instead. After the null check, each
// path leaves usl_file at the factory set, which the later id checks depend on.
GC_ERROR USL_DeviceInitToDefaults(USL_Context* ctx) {
  constexpr const char* kFunction = "USL_DeviceInitToDefaults";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Known values are set before anything can fail; user_set_default stays at 999 unless the
  // default file is read successfully.
  ctx->user_set_selector = 0;
  ctx->user_set_default = USL_NO_DEFAULT_SET;
  ctx->usl_file = USL_FILE_USER_SETS;
  GC_ERROR rc = USL_LoadUserSetXML(ctx);
  if (rc == GC_ERR_SUCCESS && USL_UseUserSetXML(ctx, USL_USE_READ_DEFAULT, 0) == GC_ERR_SUCCESS) {
    ctx->usl_file = USL_FILE_FACTORY_SET;
    rc = USL_LoadUserSetXML(ctx);
    if (rc != GC_ERR_SUCCESS) return rc;
    // With 999 this writes nothing and control goes on to the search below. A default that names a
    // missing set returns its error here, without trying another set.
    rc = USL_UseUserSetXML(ctx, USL_USE_APPLY, ctx->user_set_default);
    if (rc != GC_ERR_SUCCESS) return rc;
    if (ctx->user_set_default != USL_NO_DEFAULT_SET) {
      ctx->user_set_selector = ctx->user_set_default;
      ctx->usl_file = USL_FILE_FACTORY_SET;
      return USL_LoadUserSetXML(ctx);
    }
  } else {
    KV_LOG(KV_DL_TRACE, "USL_DeviceInitToDefaults - Default user set definition not present\n");
  }
  ctx->usl_file = USL_FILE_FACTORY_SET;
  rc = USL_LoadUserSetXML(ctx);
  if (rc != GC_ERR_SUCCESS) return rc;

  constexpr uint32_t kPreferredSet = 22;
  constexpr uint32_t kLastSetTried = 63;
  // Set 22 wins if it exists; otherwise the lowest existing id from 0 to 63 is taken. In a file
  // with sets 3 and 40, the checks for 22, 0, 1 and 2 fail and 3 is selected.
  if (ctx->handlers.IsUserSetSelector_Settable != nullptr &&
      ctx->handlers.IsUserSetSelector_Settable(ctx, kPreferredSet) == GC_ERR_SUCCESS) {
    ctx->user_set_selector = kPreferredSet;
  } else if (ctx->handlers.IsUserSetSelector_Settable != nullptr) {
    for (uint32_t id = 0; id <= kLastSetTried; ++id) {
      if (ctx->handlers.IsUserSetSelector_Settable(ctx, id) == GC_ERR_SUCCESS) {
        ctx->user_set_selector = id;
        break;
      }
    }
  }

  rc = USL_LoadUserSetXML(ctx);
  if (rc != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return rc;
  }
  // If the search found nothing, the selector is still 0 and set 0 is tried, which gives an error
  // when the file has no such set.
  rc = USL_UseUserSetXML(ctx, USL_USE_APPLY, ctx->user_set_selector);
  if (rc != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return rc;
  }
  return GC_ERR_SUCCESS;
}

// Checks the id, prints the new file in memory, raises the access level, selects the file and
// writes it. The check reads the text of usl_file, so the factory set must be the current file and
// already loaded.
GC_ERROR USL_SetUserSetDefault(USL_Context* ctx, uint32_t id) {
  constexpr const char* kFunction = "USL_SetUserSetDefault";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  GC_ERROR rc = USL_IsUserSetDefault_Settable(ctx, id);
  if (rc != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "USL_SetUserSetDefault - error default user set not settable\n");
    return rc;
  }
  // An unchanged default needs no write to the flash file system.
  if (id == ctx->user_set_default) return GC_ERR_SUCCESS;
  try {
    rc = PrintUserSetsXml(ctx, id);
    if (rc != GC_ERR_SUCCESS) return rc;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_FATAL, "USL_SetUserSetDefault Fatal error: %s\n", error.what());
    return GC_ERR_INVALID_ID;
  }
  FAL_Context* fal = ctx->fal_ctx;
  if (fal == nullptr || fal->handlers.SetFileAccessKey == nullptr ||
      fal->handlers.SetFileSelector == nullptr) {
    LogIsZero("ctx->fal_ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The file needs level 8; every file context gets its own level back on
  // every path.
  SavedLevels saved(fal);
  // Must come after the levels were saved, or the raised level would be the one given back.
  rc = fal->handlers.SetFileAccessKey(fal, FAL_GetFileAccessKeyForLevel(FAL_ACCESS_LEVEL_8));
  if (rc != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return rc;
  }
  // Selects by constant and not through usl_file, so the set file used for later checks stays the
  // same.
  rc = fal->handlers.SetFileSelector(fal, USL_FILE_USER_SETS);
  if (rc != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return rc;
  }
  rc = FAL_WriteBufferToSelectedFile(fal, ctx->user_set_xml_buffer, ctx->user_set_xml_length);
  if (rc != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "USL_SetUserSetDefault Fatal error: failed to store UserSets XML to camera FFS.\n");
    return GC_ERR_INVALID_VALUE;
  }
  // Updated only after the write succeeded. After a failed write the old value remains, so a retry
  // with the same id is not cut short by the comparison above.
  ctx->user_set_default = id;
  return GC_ERR_SUCCESS;
}

GC_ERROR USL_SetCalFeatureByString(USL_Context* ctx, const char* name, const char* value) {
  constexpr const char* kFunction = "USL_SetCalFeatureByString";
  if (ctx == nullptr || ctx->cal_ctx == nullptr || name == nullptr || value == nullptr) {
    LogIsZero(ctx == nullptr             ? "ctx"
              : ctx->cal_ctx == nullptr  ? "ctx->cal_ctx"
              : name == nullptr          ? "feature_name"
                                         : "value_str",
              kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Names come from the set file; an unknown one returns an error, and through WalkSets that ends
  // the whole set.
  const USL_FeatureRow* row = USL_FindFeature(name);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL, "USL_SetCalFeatureByString error: feature %s was not found\n", name);
    return GC_ERR_NOT_AVAILABLE;
  }
  // The bridge takes the size by pointer, so it gets a local copy and not the field of the
  // constant table.
  size_t size = static_cast<size_t>(row->size);
  switch (row->type) {
    case USL_FEATURE_TYPE_TEXT: {
      // The bridge takes size bytes: a shorter text is handed over in a
      // zero-filled copy of that size.
      size_t length = std::strlen(value);
      // The buffer fits the longer of text and row size, plus one zero byte. For a row size of 64
      // and a 5-character text, 65 bytes are allocated, 5 are copied and the bridge is told 64.
      // With 70 characters the buffer has 71 bytes and the bridge is still told 64.
      std::unique_ptr<char[]> text(new char[(length > size ? length : size) + 1]());
      std::memcpy(text.get(), value, length);
      return FGTL_SetParam_to_CAL(ctx->cal_ctx, row->address, text.get(), &size);
    }
    case USL_FEATURE_TYPE_U32: {
      uint32_t number = 0;
      // The converters return 0 on failure, so a bad number is refused before anything is sent to
      // the bridge.
      if (StringToUInt32(value, &number) == 0) {
        KV_LOG(KV_DL_FATAL,
               "USL_SetCalFeatureByString error: failed to convert uint32_t value  of feature %s\n",
               name);
        return GC_ERR_NOT_AVAILABLE;
      }
      return FGTL_SetParam_to_CAL(ctx->cal_ctx, row->address, &number, &size);
    }
    case USL_FEATURE_TYPE_U64: {
      uint64_t number = 0;
      if (StringToUInt64(value, &number) == 0) {
        KV_LOG(KV_DL_FATAL,
               "USL_SetCalFeatureByString error: failed to convert uint64_t value of feature %s\n",
               name);
        return GC_ERR_NOT_AVAILABLE;
      }
      return FGTL_SetParam_to_CAL(ctx->cal_ctx, row->address, &number, &size);
    }
    case USL_FEATURE_TYPE_FLOAT: {
      float number = 0;
      if (StringToFloat(value, &number) == 0) {
        KV_LOG(KV_DL_FATAL,
               "USL_SetCalFeatureByString error: failed to convert float value of feature %s\n",
               name);
        return GC_ERR_NOT_AVAILABLE;
      }
      return FGTL_SetParam_to_CAL(ctx->cal_ctx, row->address, &number, &size);
    }
    default:
      KV_LOG(KV_DL_FATAL, "USL_SetCalFeatureByString error: unknown feature type %s\n", name);
      return GC_ERR_NOT_AVAILABLE;
  }
}
