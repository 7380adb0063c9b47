/*
 * Gives field-by-field access to the packed page of sensor settings held by a camera. A converter
 * kept in the CHF context unpacks the page; the register functions select a field in it and read
 * or change it there. CDS_Init supplies the camera's model and firmware version,
 * CDS_InitUnitAccess then loads the page, and CDS_CheckPageSync reloads it when a probe byte
 * differs. Of the register functions, CDS_SetDeviceUnitRegister alone sends the page back to the
 * camera. Page transfers stop a running acquisition and start it again, and exceptions from
 * guarded converter calls become error codes.
 */
#include "Layers/CHF/CHF_CalibDataStructure.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "Layers/CHF/CHF_Log.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_BorinCamsSandbox.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/SensorModePage.h"

namespace {

#define CDS_FILE "CHF_CalibDataStructure"

using Converter = CalibDataStructureConverter;

// Borrowed pointers, filled by CheckLinks; both are non-null only after it has returned success.
struct Links {
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
};

// Logs a failure and passes the code through unchanged, so it can wrap a value inside a return
// statement.
[[nodiscard]] GC_ERROR Expected(GC_ERROR r, const char* func) {
  if (r != GC_ERR_SUCCESS) CHF_LOG_EXPECTED(CDS_FILE, func);
  return r;
}

// Both pointers are needed before anything else: cal_ctx is the link CAL_InitContext sets, and a
// context that was not linked is refused here.
[[nodiscard]] GC_ERROR CheckContext(CHF_Context* ctx, const char* func) {
  if (ctx == nullptr) {
    CHF_LOG_IS_ZERO(CDS_FILE, "ctx", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->cal_ctx == nullptr) {
    CHF_LOG_IS_ZERO(CDS_FILE, "cal_ctx", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

template <typename T>
[[nodiscard]] GC_ERROR CheckOutput(T* out, const char* func) {
  // Also used for the input name of CDS_SetDeviceUnitRegisterSelectorName; the log line says
  // "value" in either case.
  if (out == nullptr) {
    CHF_LOG_IS_ZERO(CDS_FILE, "value", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// The context, its CAL context and the sensor and device-access contexts.
[[nodiscard]] GC_ERROR CheckLinks(CHF_Context* ctx, const char* func, Links* links) {
  const GC_ERROR r = CheckContext(ctx, func);
  if (r != GC_ERR_SUCCESS) return r;
  links->sal = CHF_SensorContextOf(ctx);
  if (links->sal == nullptr) {
    CHF_LOG_IS_ZERO(CDS_FILE, "sal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  links->dal = CHF_DeviceContextOf(ctx);
  if (links->dal == nullptr) {
    CHF_LOG_IS_ZERO(CDS_FILE, "dal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// The context's converter, made on first use.
[[nodiscard]] GC_ERROR ConverterOf(CHF_Context* ctx, const char* func, Converter** out) {
  // The same converter serves later calls, so a selected field stays selected between them. One
  // made here has neither model nor page until CDS_Init and CDS_InitUnitAccess have supplied them.
  if (ctx->cds == nullptr) {
    ctx->cds = new (std::nothrow) Converter();
    if (ctx->cds == nullptr) {
      KV_LOG(KV_DL_ERROR, "%s ERROR: failed to allocate the calibration data converter\n", func);
      return GC_ERR_OUT_OF_MEMORY;
    }
  }
  *out = ctx->cds;
  return GC_ERR_SUCCESS;
}

// Runs converter calls; whatever they throw becomes GC_ERR_ERROR with its
// line.
template <typename Body>
[[nodiscard]] GC_ERROR Guarded(const char* func, Body&& body) {
  // When the body throws, its remaining statements are skipped and what already ran is not undone.
  // A caller that needs the old state back restores it itself, as CDS_SetDeviceUnitRegister does.
  try {
    body();
    return GC_ERR_SUCCESS;
  } catch (const char* text) {
    KV_LOG(KV_DL_ERROR, "%s ERROR: %s\n", func, text != nullptr ? text : "");
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "%s ERROR: unknown exception\n", func);
  }
  return GC_ERR_ERROR;
}

// One field-access call on the context's converter.
template <typename Body>
[[nodiscard]] GC_ERROR OnConverter(CHF_Context* ctx, const char* func, Body&& body) {
  // Checks the context but not the sensor or device links, and neither talks to the camera nor
  // checks that the held page is current. A caller that wants current values runs
  // CDS_CheckPageSync first.
  GC_ERROR r = CheckContext(ctx, func);
  if (r != GC_ERR_SUCCESS) return r;
  Converter* c = nullptr;
  r = ConverterOf(ctx, func, &c);
  if (r != GC_ERR_SUCCESS) return r;
  return Guarded(func, [&] { body(*c); });
}

// Sensor-layer operations; an empty slot answers GC_ERR_NOT_IMPLEMENTED.
[[nodiscard]] GC_ERROR SensorCommand(SAL_CommandFn fn, SAL_Context* sal) {
  return fn != nullptr ? fn(sal) : GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR SensorText(SAL_GetTextFn fn, SAL_Context* sal, char* buffer, size_t size) {
  return fn != nullptr ? fn(sal, buffer, size) : GC_ERR_NOT_IMPLEMENTED;
}

// The camera hands over the page in force only (page 0 of the modes table);
// the table's other pages stay zero. A layout with a check byte refuses
// those blank pages, which says nothing about the page that was read: it is
// kept when it unpacked, and the refusal stands only when it did not.
void UnpackHeldPage(Converter& c) {
  try {
    c.UnpackSensorModesData();
  } catch (const char*) {
    // If page 0 unpacked and blank page 1 was refused, the front page reports 0 here and the
    // exception is dropped. With an empty list or a page 0 that is still packed, it is rethrown
    // for the surrounding Guarded to log.
    const SensorModePageList& pages = c.SensorModes();
    if (pages.empty() || pages.front()->IsPacked() != 0) throw;
  }
}

// The buffer comes from calloc, so it has to go back through free and not through delete.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using PageBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The modes-table size and the packed page size of the layout.
struct PageGeometry {
  uint32_t modes_size = 0;
  uint32_t page_size = 0;
  [[nodiscard]] uint32_t buffer_size() const { return CDS_PageBufferSize(modes_size, page_size); }
};

// Needs a converter that already knows model and firmware version, so CDS_Init comes first. After
// a failure the sizes must not be used, since one of them may have been set already.
[[nodiscard]] GC_ERROR GeometryOf(Converter& c, const char* func, PageGeometry* g) {
  return Guarded(func, [&] {
    CalibPartitionInfo info{};
    Converter::GetCameraModesTableDataInfo(&info);
    g->modes_size = info.size;
    g->page_size = c.GetPackedPageSize();
  });
}

PageBuffer AllocatePage(const PageGeometry& g) {
  // The zero fill matters because a transfer covers page_size bytes and the rest of the buffer is
  // handed to the converter as blank pages. Asking for at least one byte makes a null result mean
  // out of memory and nothing else.
  const uint32_t size = g.buffer_size();
  return PageBuffer(static_cast<uint8_t*>(std::calloc(size != 0 ? size : 1, 1)));
}

// After a failed page transfer: acquisition that was stopped for it runs
// again (a failed restart is logged); the transfer's failure is answered.
[[nodiscard]] GC_ERROR RestartAfterFailure(SAL_Context* sal, bool was_running, GC_ERROR failure,
                             const char* func) {
  // a failed restart is logged by Expected; the transfer's failure is the one answered
  if (was_running) (void)Expected(SensorCommand(sal->handlers.AcquisitionStart, sal), func);
  return failure;
}

// Caps the size instead of cutting off its upper bits: on a 64-bit build a capacity of 4294967301
// would otherwise turn into 5.
[[nodiscard]] uint32_t TextCapacity(const size_t* size) {
  return static_cast<uint32_t>(
      std::min<size_t>(*size, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// ---- the page ----

uint32_t CDS_PageBufferSize(uint32_t modes_table_size, uint32_t packed_page_size) {
  // The buffer has to hold both the raw table copy and one packed page. For example, a table of
  // 8192 bytes with a page of 512 gives 8192, and a table of 256 with the same page gives 512.
  return std::max(modes_table_size, packed_page_size);
}

// Prepares the converter once per context and does not load the page. Any failure leaves
// cds_initialized unset, so the next call goes through all the steps again.
GC_ERROR CDS_Init(CHF_Context* ctx) {
  static const char* const kFunc = "CDS_Init";
  GC_ERROR r = CheckContext(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->cds_initialized) return GC_ERR_SUCCESS;
  Links l;
  r = CheckLinks(ctx, kFunc, &l);
  if (r != GC_ERR_SUCCESS) return r;
  Converter* c = nullptr;
  r = ConverterOf(ctx, kFunc, &c);
  if (r != GC_ERR_SUCCESS) return r;

  // Zero means that the selector is not written at all. For the other models it must be written
  // before the firmware version text is read further down.
  uint32_t selector = 0;
  if (DAL_IsScientificPCIeModel(l.dal)) {
    selector = 1;
  } else if (DAL_IsUsbSensorType33or34Model(l.dal) || DAL_IsUsbSensorType39Model(l.dal) ||
             DAL_IsUsbSensorType26Model(l.dal)) {
    selector = 2;
  }
  if (selector != 0) {
    const SAL_SetU32Fn set = l.sal->handlers.SetDeviceFirmwareVersionSelector;
    // An empty slot is an error only for the models that need the selector; the rest do not get
    // here.
    r = set != nullptr ? set(l.sal, selector) : GC_ERR_NOT_IMPLEMENTED;
    if (r != GC_ERR_SUCCESS) return Expected(r, kFunc);
  }

  // One byte more than the texts may fill, so that they always end.
  char model[kCalibTextSize + 1] = {};
  char version[kCalibTextSize + 1] = {};
  r = SensorText(l.sal->handlers.GetDeviceModelName, l.sal, model, kCalibTextSize);
  if (r != GC_ERR_SUCCESS) return Expected(r, kFunc);
  r = SensorText(l.sal->handlers.GetDeviceFirmwareVersion, l.sal, version, kCalibTextSize);
  if (r != GC_ERR_SUCCESS) return Expected(r, kFunc);

  // The camera runs the firmware it has: the version is the current and
  // the prepared one alike (the field access needs both).
  r = Guarded(kFunc, [&] {
    c->AllocateCacheIfNeeded();
    c->SetCameraModel(model);
    c->SetCurrentFirmwareVersion(version);
    c->SetPreparedFirmwareVersion(version);
  });
  if (r != GC_ERR_SUCCESS) return r;
  // Set only after the converter has accepted the model and both version texts, because later
  // calls trust this flag and skip everything above.
  ctx->cds_initialized = true;
  return GC_ERR_SUCCESS;
}

// Loads the page from the camera into the converter, replacing the one held. Sizes and buffer are
// settled before acquisition is touched, so a failure in those steps does not interrupt a running
// stream.
GC_ERROR CDS_InitUnitAccess(CHF_Context* ctx) {
  static const char* const kFunc = "CDS_InitUnitAccess";
  Links l;
  GC_ERROR r = CheckLinks(ctx, kFunc, &l);
  if (r != GC_ERR_SUCCESS) return r;
  // Without the camera's model and firmware version the converter cannot
  // lay out the page: a failed initialisation is answered before the camera
  // is touched.
  r = CDS_Init(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  Converter* c = nullptr;
  r = ConverterOf(ctx, kFunc, &c);
  if (r != GC_ERR_SUCCESS) return r;

  PageGeometry g;
  r = GeometryOf(*c, kFunc, &g);
  if (r != GC_ERR_SUCCESS) return r;
  PageBuffer page = AllocatePage(g);
  if (page == nullptr) {
    KV_LOG(KV_DL_ERROR, "CDS_InitUnitAccess ERROR: failed to allocate page data buffer\n");
    return GC_ERR_OUT_OF_MEMORY;
  }

  // A failed read leaves the converter as it was and acquisition running
  // again when it ran.
  const bool running = l.sal->acquisition_running != 0;
  // The state from before the stop decides about the restart too, so loading the page does not
  // start a camera that was idle.
  if (running) {
    r = SensorCommand(l.sal->handlers.AcquisitionStop, l.sal);
    if (r != GC_ERR_SUCCESS) return Expected(r, kFunc);
  }
  // Fills the first page_size bytes; anything beyond them keeps the zeros from the allocation.
  r = SL_ReadConfig(l.sal, page.get(), g.page_size);
  // The read failure is logged first, then the restart is tried, and the read failure is what the
  // caller gets.
  if (r != GC_ERR_SUCCESS) return RestartAfterFailure(l.sal, running, Expected(r, kFunc), kFunc);
  if (running) {
    r = SensorCommand(l.sal->handlers.AcquisitionStart, l.sal);
    // Returns before the converter receives the new bytes, so after a failed restart the converter
    // still holds its earlier page.
    if (r != GC_ERR_SUCCESS) return Expected(r, kFunc);
  }

  return Guarded(kFunc, [&] {
    // The whole buffer is passed, not just the page that was read, because the converter takes it
    // as the complete modes table.
    c->SetRawData(page.get(), g.buffer_size(), CDS_DATA_TYPE_MODES_TABLE);
    UnpackHeldPage(*c);
    // Page 0 is the one the camera filled, so the field functions have to work on that page.
    c->SelectFieldsPage(0);
  });
}

// Spares a full transfer, and the acquisition stop that goes with it, while the probe byte still
// matches. If both sides give 0x12 the held page is kept; if the camera gives 0x13 the page is
// loaded again. Success means that a page is held, whether or not it was reloaded.
GC_ERROR CDS_CheckPageSync(CHF_Context* ctx) {
  static const char* const kFunc = "CDS_CheckPageSync";
  Links l;
  GC_ERROR r = CheckLinks(ctx, kFunc, &l);
  if (r != GC_ERR_SUCCESS) return r;
  // Nothing held yet: load the page, and say whether that worked.
  if (!ctx->cds_initialized || ctx->cds == nullptr || ctx->cds->SensorModes().empty()) {
    return CDS_InitUnitAccess(ctx);
  }
  uint8_t camera_byte = 0;
  r = SL_ReadConfigByte(l.sal, &camera_byte);
  if (r != GC_ERR_SUCCESS) return Expected(r, kFunc);
  uint8_t held_byte = 0;
  Converter* c = ctx->cds;
  r = Guarded(kFunc, [&] {
    // The held fields exist in unpacked form, so they are packed to get the byte as the camera
    // would store it and then unpacked again for the field functions. Leaving out the last step
    // would leave the page packed.
    c->PackSensorModesData();
    c->GetRawData(&held_byte, 1, CDS_DATA_TYPE_MODES_TABLE);
    UnpackHeldPage(*c);
  });
  if (r != GC_ERR_SUCCESS) return r;
  if (camera_byte == held_byte) return GC_ERR_SUCCESS;
  return CDS_InitUnitAccess(ctx);
}

// ---- field selection ----

GC_ERROR CDS_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t index) {
  // The index is not checked here; if the converter throws on it, the caller gets GC_ERR_ERROR.
  return OnConverter(ctx, "CDS_SetDeviceUnitRegisterSelector",
                     [&](Converter& c) { c.SelectFieldByIndex(index); });
}

GC_ERROR CDS_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* index) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterSelector";
  // The output is tested only when there is a context, so with both pointers null the log names
  // the context, which OnConverter reports. The getters below follow the same pattern.
  if (ctx != nullptr && CheckOutput(index, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  return OnConverter(ctx, kFunc, [&](Converter& c) { *index = c.SelectedFieldIndex(); });
}

GC_ERROR CDS_GetDeviceUnitRegisterSelector_Min(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterSelector_Min";
  if (ctx != nullptr && CheckOutput(value, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  // The bound is fixed, yet the call still goes through OnConverter so that an unlinked context is
  // refused here as in the other selector functions.
  return OnConverter(ctx, kFunc, [&](Converter&) { *value = 0; });
}

GC_ERROR CDS_GetDeviceUnitRegisterSelector_Max(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterSelector_Max";
  if (ctx != nullptr && CheckOutput(value, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  // Indexes start at 0, so 40 fields give a maximum of 39.
  return OnConverter(ctx, kFunc, [&](Converter& c) { *value = c.GetFieldsCount() - 1; });
}

GC_ERROR CDS_GetDeviceUnitRegisterSelector_Inc(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterSelector_Inc";
  if (ctx != nullptr && CheckOutput(value, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  return OnConverter(ctx, kFunc, [&](Converter&) { *value = 1; });
}

GC_ERROR CDS_SetDeviceUnitRegisterSelectorName(CHF_Context* ctx, const char* name) {
  static const char* const kFunc = "CDS_SetDeviceUnitRegisterSelectorName";
  // Here the tested pointer is an input: a null name is refused before the converter sees it.
  if (ctx != nullptr && CheckOutput(name, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  return OnConverter(ctx, kFunc, [&](Converter& c) { c.SelectFieldByName(name); });
}

// size is read as the capacity of buffer and is not written back, so the caller does not learn the
// length of the text from it.
GC_ERROR CDS_GetDeviceUnitRegisterSelectorName(CHF_Context* ctx, char* buffer, size_t* size) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterSelectorName";
  GC_ERROR r = CheckContext(ctx, kFunc);
  if (r == GC_ERR_SUCCESS) r = CheckOutput(buffer, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (size == nullptr) {
    CHF_LOG_IS_ZERO(CDS_FILE, "size", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  return OnConverter(ctx, kFunc, [&](Converter& c) { c.GetFieldName(buffer, TextCapacity(size)); });
}

GC_ERROR CDS_GetDeviceUnitRegisterSelectorDescription(CHF_Context* ctx, char* buffer,
                                                      size_t* size) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterSelectorDescription";
  GC_ERROR r = CheckContext(ctx, kFunc);
  if (r == GC_ERR_SUCCESS) r = CheckOutput(buffer, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (size == nullptr) {
    CHF_LOG_IS_ZERO(CDS_FILE, "size", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The capacity is limited to 32 bits in the same way as for the name.
  return OnConverter(ctx, kFunc,
                     [&](Converter& c) { c.GetFieldDescription(buffer, TextCapacity(size)); });
}

// ---- type, enumeration and value ----

GC_ERROR CDS_GetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t* type) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterType";
  if (ctx != nullptr && CheckOutput(type, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  return OnConverter(ctx, kFunc, [&](Converter& c) { *type = c.GetFieldType(); });
}

GC_ERROR CDS_SetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t type) {
  static const char* const kFunc = "CDS_SetDeviceUnitRegisterType";
  const GC_ERROR r = CheckContext(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Zero is refused before a converter is made or touched; other values are left to the converter
  // to judge.
  if (type == 0) {
    CHF_LOG_IS_ZERO(CDS_FILE, "value", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Changes the converter's state only; nothing is sent to the camera.
  return OnConverter(ctx, kFunc, [&](Converter& c) { c.SetFieldType(type); });
}

GC_ERROR CDS_GetDeviceUnitRegisterEnumValueCount(CHF_Context* ctx, uint32_t* count) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterEnumValueCount";
  if (ctx != nullptr && CheckOutput(count, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  return OnConverter(ctx, kFunc, [&](Converter& c) { *count = c.GetEnumValueCount(); });
}

// The index goes to the context's converter, the same object that the enumeration getters read
// from, so it carries over to later calls.
GC_ERROR CDS_SetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t index) {
  return OnConverter(ctx, "CDS_SetDeviceUnitRegisterEnumValueIndex",
                     [&](Converter& c) { c.SetEnumValueIndex(index); });
}

GC_ERROR CDS_GetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t* index) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterEnumValueIndex";
  if (ctx != nullptr && CheckOutput(index, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  return OnConverter(ctx, kFunc, [&](Converter& c) { *index = c.GetEnumValueIndex(); });
}

GC_ERROR CDS_GetDeviceUnitRegisterEnumValue(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegisterEnumValue";
  if (ctx != nullptr && CheckOutput(value, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  return OnConverter(ctx, kFunc, [&](Converter& c) { *value = c.GetEnumValueItem(); });
}

GC_ERROR CDS_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CDS_GetDeviceUnitRegister";
  if (ctx != nullptr && CheckOutput(value, kFunc) != GC_ERR_SUCCESS) return GC_ERR_INVALID_PARAMETER;
  return OnConverter(ctx, kFunc, [&](Converter& c) {
    *value = static_cast<uint32_t>(c.GetFieldValueInt32());
  });
}

// Changes the selected field in the converter, packs the page and writes it to the camera. The
// page must be loaded and a field selected beforehand, as neither is done here. The value is taken
// as a bit pattern: 4294967295 is stored as -1, and CDS_GetDeviceUnitRegister turns it back on
// reading.
GC_ERROR CDS_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CDS_SetDeviceUnitRegister";
  Links l;
  GC_ERROR r = CheckLinks(ctx, kFunc, &l);
  if (r != GC_ERR_SUCCESS) return r;
  Converter* c = nullptr;
  r = ConverterOf(ctx, kFunc, &c);
  if (r != GC_ERR_SUCCESS) return r;

  int32_t old_value = 0;
  r = Guarded(kFunc, [&] {
    // Read before the change so that there is something to put back; if this read throws, the new
    // value is not set and no put-back is needed.
    old_value = c->GetFieldValueInt32();
    c->SetFieldValueInt32(static_cast<int32_t>(value));
  });
  if (r != GC_ERR_SUCCESS) return r;
  // Until the page reached the camera, a failure puts the old value back:
  // the converter then still holds the camera's page.
  auto keep_camera_value = [&](GC_ERROR failure) {
    // the value was read from this converter just before; a failed put-back
    // is logged inside and the step's own failure is the one answered
    (void)Guarded(kFunc, [&] { c->SetFieldValueInt32(old_value); });
    return failure;
  };

  PageGeometry g;
  r = GeometryOf(*c, kFunc, &g);
  if (r != GC_ERR_SUCCESS) return keep_camera_value(r);
  PageBuffer page = AllocatePage(g);
  if (page == nullptr) {
    KV_LOG(KV_DL_ERROR, "CDS_SetDeviceUnitRegister ERROR: failed to allocate page data buffer\n");
    return keep_camera_value(GC_ERR_OUT_OF_MEMORY);
  }
  r = Guarded(kFunc, [&] {
    // Packing turns the changed field into the bytes to send, and unpacking afterwards keeps the
    // converter usable for field access while the copy in the buffer goes to the camera.
    c->PackSensorModesData();
    c->GetRawData(page.get(), g.buffer_size(), CDS_DATA_TYPE_MODES_TABLE);
    UnpackHeldPage(*c);
  });
  if (r != GC_ERR_SUCCESS) return keep_camera_value(r);

  const bool running = l.sal->acquisition_running != 0;
  if (running) {
    r = SensorCommand(l.sal->handlers.AcquisitionStop, l.sal);
    // The camera still has the old page at this point, so the old value is put back; no restart is
    // tried because the stop itself failed.
    if (r != GC_ERR_SUCCESS) return keep_camera_value(Expected(r, kFunc));
  }
  // Sends page_size bytes, the packed page alone, even when the buffer is larger.
  r = SL_WriteConfig(l.sal, page.get(), g.page_size);
  if (r != GC_ERR_SUCCESS) {
    // The arguments are worked out first: the write failure is logged and the old value put back
    // before the restart is tried.
    return RestartAfterFailure(l.sal, running, keep_camera_value(Expected(r, kFunc)), kFunc);
  }
  if (running) {
    r = SensorCommand(l.sal->handlers.AcquisitionStart, l.sal);
    // The old value is not put back here: the camera already has the new page, and the converter
    // has to keep matching it even though the restart failed.
    if (r != GC_ERR_SUCCESS) return Expected(r, kFunc);
  }
  return GC_ERR_SUCCESS;
}
