// Dispatch of the stand-in parameter entry points (see the header).
#include "kvApi/kvapi_entry_standin.h"

#include <atomic>

namespace {

// Routes the two parameter entry points through a replaceable table of function pointers. A null
// table is swapped for the empty one, so the loaded pointer is never null and only its members are
// tested.
const KvApiEntryTable kEmptyTable = {nullptr, nullptr, nullptr, nullptr};
std::atomic<const KvApiEntryTable*> g_table{&kEmptyTable};

}  // namespace

// Only the pointer is kept, so the table must outlive its use.
const KvApiEntryTable* KvApiSetEntryTable(const KvApiEntryTable* table) {
  return g_table.exchange(table != nullptr ? table : &kEmptyTable);
}

const KvApiEntryTable* KvApiGetEntryTable() { return g_table.load(); }

extern "C" {

int32_t kvGetParam(KVHANDLE handle, const char* name, void* value,
                   uint32_t* size, uint32_t* type) {
  // One load serves both the test and the call, so a table swapped in between cannot mix with this
  // one.
  const KvApiEntryTable* table = g_table.load();
  if (table->get_param == nullptr) return KV_NOT_IMPLEMENTED;
  return table->get_param(handle, name, value, size, type);
}

int32_t kvSetParam(KVHANDLE handle, const char* name, const void* value,
                   uint32_t size, uint32_t type) {
  const KvApiEntryTable* table = g_table.load();
  if (table->set_param == nullptr) return KV_NOT_IMPLEMENTED;
  return table->set_param(handle, name, value, size, type);
}

}  // extern "C"
