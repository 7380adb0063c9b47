// The table of model getters that the get routes call: stand-ins first,
// then the fill functions of the model's handler modules.
#include <atomic>
#include <cstring>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"

namespace {

// Stand-in of every getter whose handler module is not part of the model
// yet: the parameter is not supported.
int32_t KvModelGetter_NotSupportedStandIn(KvApiToGentlParamModel*, void*,
                                          uint64_t*) {
  return KV_NOT_SUPPORTED;
}

// Stand-in of the processing chain lookup: no processor answers.
int32_t KvChainParameter_NoProcessorStandIn(KvApiToGentlParamModel*, uint32_t,
                                            const char*, double*) {
  return KV_NOT_SUPPORTED;
}

int32_t GetExistSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  int32_t value = 0;
  std::memcpy(&value, buffer, sizeof(value));
  const int32_t result = model->GetExist_Handler(&value);
  std::memcpy(buffer, &value, sizeof(value));
  return result;
}

// A 32-bit getter of the model behind a getter slot.
template <int32_t (KvApiToGentlParamModel::*Getter)(int32_t*)>
int32_t Int32Slot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  int32_t value = 0;
  const int32_t result = (model->*Getter)(&value);
  if (result == KV_OK) std::memcpy(buffer, &value, sizeof(value));
  return result;
}

KvModelGetterTable BuildBuiltInTable() {
  KvModelGetterTable table;
  KvModelGetters_Fill_Defaults(&table);
  KvModelGetters_Fill_Model(&table);
  KvModelGetters_Fill_ImageSize(&table);
  return table;
}

const KvModelGetterTable& BuiltInTable() {
  static const KvModelGetterTable table = BuildBuiltInTable();
  return table;
}

std::atomic<const KvModelGetterTable*> g_installed{nullptr};

}  // namespace

int32_t KvApiToGentlParamModel::GetExist_Handler(int32_t* output) {
  *output = isexist.value;
  if (online == 0) return KV_OK;
  return gentl_.GetReg(FGenTL_FID_DeviceConnectionStatus, output);
}

void KvModelGetters_Fill_Defaults(KvModelGetterTable* table) {
  for (KvModelGetter& getter : table->getters) {
    getter = KvModelGetter_NotSupportedStandIn;
  }
  table->chain_parameter = KvChainParameter_NoProcessorStandIn;
}

void KvModelGetters_Fill_Model(KvModelGetterTable* table) {
  table->getters[KV_GETTER_ISEXIST] = GetExistSlot;
}

void KvModelGetters_Fill_ImageSize(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_WIDTH] = Int32Slot<&Model::GetWidth>;
  table->getters[KV_GETTER_WIDTH_MAX] = Int32Slot<&Model::GetWidth_Max>;
  table->getters[KV_GETTER_WIDTH_MIN] = Int32Slot<&Model::GetWidth_Min>;
  table->getters[KV_GETTER_WIDTH_INC] = Int32Slot<&Model::GetWidth_Inc>;
  table->getters[KV_GETTER_HEIGHT] = Int32Slot<&Model::GetHeight>;
  table->getters[KV_GETTER_HEIGHT_MAX] = Int32Slot<&Model::GetHeight_Max>;
  table->getters[KV_GETTER_HEIGHT_MIN] = Int32Slot<&Model::GetHeight_Min>;
  table->getters[KV_GETTER_HEIGHT_INC] = Int32Slot<&Model::GetHeight_Inc>;
}

const KvModelGetterTable& KvModelGetters() {
  const KvModelGetterTable* installed = g_installed.load();
  return installed != nullptr ? *installed : BuiltInTable();
}

const KvModelGetterTable* KvModelGetters_Install(const KvModelGetterTable* table) {
  const KvModelGetterTable* previous = g_installed.exchange(table);
  return previous != nullptr ? previous : &BuiltInTable();
}
