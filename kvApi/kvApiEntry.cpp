// Dispatch of the public parameter entry points (see the header).
#include "kvApi/kvApiEntry.h"

#include <atomic>

namespace {

// Routes the public get and set calls through function pointers chosen at call time. A call takes
// the installed table's entry, else the top layer's pointer, and answers KV_NOT_IMPLEMENTED when
// both are null. The table pointer starts at an empty table and null is replaced by that table, so
// the dispatchers read its members without a check.
const KvApiEntryTable kEmptyTable = {nullptr, nullptr, nullptr, nullptr};
std::atomic<const KvApiEntryTable*> g_table{&kEmptyTable};
std::atomic<KvGetParamFn> g_top_get{nullptr};
std::atomic<KvSetParamFn> g_top_set{nullptr};

}  // namespace

// The swap is one atomic step and hands back the table it replaced, so a caller can put that one
// back later. The table is kept by pointer and must outlive its time in use.
const KvApiEntryTable* KvApiSetEntryTable(const KvApiEntryTable* table) {
  return g_table.exchange(table != nullptr ? table : &kEmptyTable);
}

const KvApiEntryTable* KvApiGetEntryTable() { return g_table.load(); }

void KvApiSetTopEntryPoints(KvGetParamFn get_param, KvSetParamFn set_param) {
  g_top_get.store(get_param);
  g_top_set.store(set_param);
}

extern "C" {

int32_t kvGetParam(KVHANDLE handle, const char* name, void* value,
                   uint32_t* size, uint32_t* type) {
  const KvApiEntryTable* table = g_table.load();
  KvGetParamFn entry = table->get_param != nullptr ? table->get_param
                                                   : g_top_get.load();
  if (entry == nullptr) return KV_NOT_IMPLEMENTED;
  return entry(handle, name, value, size, type);
}

int32_t kvSetParam(KVHANDLE handle, const char* name, const void* value,
                   uint32_t size, uint32_t type) {
  const KvApiEntryTable* table = g_table.load();
  KvSetParamFn entry = table->set_param != nullptr ? table->set_param
                                                   : g_top_set.load();
  if (entry == nullptr) return KV_NOT_IMPLEMENTED;
  return entry(handle, name, value, size, type);
}

}  // extern "C"
