/*
 * Answers questions about one camera's DAL_Context: whether a handler slot is filled and what it
 * is called, which attributes were stored, and whether the model belongs to a group with special
 * treatment. The slot functions are generated from DAL_Handlers.def, the list that also lays out
 * the table, so numbers, names and members stay in step. DAL_SetAttributes must succeed before the
 * getters and group tests mean anything, since they read the record it copies. The group tests
 * compare the model id with fixed lists and do not look at the stored sensor type.
 */
#include "Layers/DAL/DAL_Context.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/kv_log.h"

// ---- handler table by slot number ----

bool DAL_Handlers_IsSet(const DAL_Handlers* handlers, uint32_t slot) {
  if (handlers == nullptr) return false;
  switch (slot) {
// Each row of the .def becomes one case that tests the member of that row. Two rows with the same
// slot number would be duplicate case labels and stop the build.
#define DAL_HANDLER(slot_number, name, def, ret, ...) \
  case slot_number:                                   \
    return handlers->name != nullptr;
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
    default:
      return false;
  }
}

const char* DAL_Handlers_SlotName(uint32_t slot) {
  // The array index is the row's position in the .def, not its slot number. The two agree because
  // DAL_Handlers.h asserts that each member, laid out from the same rows, sits at its slot's
  // offset.
  static const char* const kNames[] = {
#define DAL_HANDLER(slot_number, name, def, ret, ...) #name,
#include "Layers/DAL/DAL_Handlers.def"
#undef DAL_HANDLER
  };
  static_assert(std::size(kNames) == DAL_HANDLER_COUNT);
  return slot < DAL_HANDLER_COUNT ? kNames[slot] : "";
}

// ---- attributes ----

int32_t DAL_SetAttributes(DAL_Context* ctx,
                          const DAL_CameraAttributes* attributes) {
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "DAL_SetAttributes Error: Undefined ctx\n");
    return 0;
  }
  if (attributes == nullptr) {
    KV_LOG(KV_DL_FATAL, "DAL_SetAttributes Error: Undefined attributes\n");
    return 0;
  }
  if (attributes->interface_type == 0) {
    KV_LOG(KV_DL_FATAL, "DAL_SetAttributes Error: Undefined interface type\n");
    return 0;
  }
  if (attributes->digital_lines_type == 0) {
    KV_LOG(KV_DL_FATAL,
           "DAL_SetAttributes Error: Undefined digital lines type\n");
    return 0;
  }
  if (attributes->sensor_type == 0) {
    KV_LOG(KV_DL_FATAL, "DAL_SetAttributes Error: Undefined sensor type\n");
    return 0;
  }
  // The whole record is copied only after every check has passed, so a refused call leaves the
  // earlier attributes in place. Model id and controller type are not checked and may be 0.
  ctx->attributes = *attributes;
  return 1;
}

uint32_t DAL_GetAttrSensorType(const DAL_Context* ctx) {
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "DAL_GetAttrSensorType Error: Undefined ctx\n");
    return 0;
  }
  return ctx->attributes.sensor_type;
}

uint32_t DAL_GetAttrDigitalLinesType(const DAL_Context* ctx) {
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "DAL_GetAttrDigitalLinesType Error: Undefined ctx\n");
    return 0;
  }
  return ctx->attributes.digital_lines_type;
}

uint32_t DAL_GetAttrInterfaceType(const DAL_Context* ctx) {
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "DAL_GetAttrInterfaceType Error: Undefined ctx\n");
    return 0;
  }
  return ctx->attributes.interface_type;
}

// A 0 from here is ambiguous: it is returned for a null context, but DAL_SetAttributes also
// accepts a record whose controller type is 0.
uint32_t DAL_GetAttrControllerType(const DAL_Context* ctx) {
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "DAL_GetAttrControllerType Error: Undefined ctx\n");
    return 0;
  }
  return ctx->attributes.controller_type;
}

// ---- model groups ----

namespace {

template <size_t N>
[[nodiscard]] uint32_t ModelIn(const DAL_Context* ctx, const std::array<uint32_t, N>& ids) {
  // A null context belongs to no group.
  if (ctx == nullptr) return 0;
  return std::find(ids.begin(), ids.end(), ctx->attributes.model_id) !=
                 ids.end()
             ? 1
             : 0;
}

constexpr std::array<uint32_t, 5> kGMAX4651Models = {1050, 1119, 1290, 1291,
                                                     1975};
constexpr uint32_t kScientificPCIeModelList[] = {
#define DAL_SCIENTIFIC_PCIE_MODEL(model) model,
#include "Layers/DAL/DAL_ScientificPCIeModels.def"
#undef DAL_SCIENTIFIC_PCIE_MODEL
};
// The size comes from the rows of the .def, so ModelIn gets its N without a count kept by hand;
// the assertion below must be changed together with the rows.
constexpr auto kScientificPCIeModels = std::to_array(kScientificPCIeModelList);
static_assert(kScientificPCIeModels.size() == 13, "13 scientific PCIe models");
constexpr std::array<uint32_t, 2> kUsbSensorType39Models = {888, 1553};
// This is the union of the type 34 and type 33 lists below: 500, 902, 903, 904 and 1353 plus 499.
// Nothing checks this, so a model added to one of them must be added here too.
constexpr std::array<uint32_t, 6> kUsbSensorType33or34Models = {
    499, 500, 902, 903, 904, 1353};
constexpr std::array<uint32_t, 5> kUsbSensorType34Models = {500, 902, 903, 904,
                                                            1353};
constexpr std::array<uint32_t, 1> kUsbSensorType33Models = {499};
constexpr std::array<uint32_t, 4> kUsbSensorType26Models = {219, 258, 996,
                                                            1251};
// This is the union of the type 26, type 33 or 34 and type 39 lists, 4 + 6 + 2 = 12 ids. A new
// model in one of those groups needs an entry here and a larger array size.
constexpr std::array<uint32_t, 12> kUsbZvFamilyModels = {
    219, 258, 499, 500, 888, 902, 903, 904, 996, 1251, 1353, 1553};

}  // namespace

uint32_t DAL_IsGMAX4651Model(const DAL_Context* ctx) {
  return ModelIn(ctx, kGMAX4651Models);
}
uint32_t DAL_IsScientificPCIeModel(const DAL_Context* ctx) {
  return ModelIn(ctx, kScientificPCIeModels);
}
uint32_t DAL_IsUsbSensorType39Model(const DAL_Context* ctx) {
  return ModelIn(ctx, kUsbSensorType39Models);
}
uint32_t DAL_IsUsbSensorType33or34Model(const DAL_Context* ctx) {
  return ModelIn(ctx, kUsbSensorType33or34Models);
}
uint32_t DAL_IsUsbSensorType34Model(const DAL_Context* ctx) {
  return ModelIn(ctx, kUsbSensorType34Models);
}
uint32_t DAL_IsUsbSensorType33Model(const DAL_Context* ctx) {
  return ModelIn(ctx, kUsbSensorType33Models);
}
uint32_t DAL_IsUsbSensorType26Model(const DAL_Context* ctx) {
  return ModelIn(ctx, kUsbSensorType26Models);
}
uint32_t DAL_IsUsbZvFamilyModel(const DAL_Context* ctx) {
  return ModelIn(ctx, kUsbZvFamilyModels);
}
