// GenTL-style producer enumerator.
#include "Layers/EAL/EAL_IF_FGenTL.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/EAL/EAL_HandleArgument.h"
#include "Layers/EAL/EAL_IF_PCIe.h"
#include "Layers/EAL/EAL_IF_Simulator.h"
#include "Layers/EAL/EAL_IF_U3V.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "platform/kv_log.h"

namespace {

// Source lines quoted by the failed-check messages.
constexpr int kOpenHandleNullLine = 66;
constexpr int kOpenHandleInvalidLine = 67;
constexpr int kOpenNoSubenumLine = 70;
constexpr int kOpenSubenumFailedLine = 90;
constexpr int kCloseHandleNullLine = 137;
constexpr int kCloseHandleInvalidLine = 138;

// CloseDeviceHandler also uses this as the bound before it indexes _sub_enumerators, so it has to
// agree with the number of names below.
constexpr int32_t kSubInterfaceCount = 4;
// A name's position is the index stored in the producer handle and used on close to index
// _sub_enumerators. The order therefore has to follow the constructor's AddSubEnumerator calls and
// EAL_FGenTLSubInterface: "PCIe" is added second and has index 1.
constexpr const char* kSubInterfaceNames[kSubInterfaceCount] = {
    "CALSim", "PCIe", "U3V", "USB3"};

HANDLE CreateCalMutex() { return CreateMutex(nullptr, FALSE, nullptr); }

const EAL_FGenTLOps kRealOps = {CreateCalMutex, CAL_Start};
std::atomic<const EAL_FGenTLOps*> g_ops{&kRealOps};

void LogFatal(const char* what, const char* function, int line) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: %s in:../Layers/EAL/EAL_IF_FGenTL "
         "%s/Line:%d\n",
         what, function, line);
}

}  // namespace

const EAL_FGenTLOps* EAL_IF_FGenTL_SetOps(const EAL_FGenTLOps* ops) {
  // The table is kept by pointer, not copied, so it has to stay alive until another one is
  // installed.
  return g_ops.exchange(ops != nullptr ? ops : &kRealOps);
}

EAL_IF_FGenTL::EAL_IF_FGenTL() {
  SetName("FGenTL");
  // A sub-interface that was not made (null) is refused and simply absent;
  // the table has room for all four.
  (void)AddSubEnumerator(EAL_IF_Simulator::Create());
  (void)AddSubEnumerator(EAL_IF_PCIe::Create());
  (void)AddSubEnumerator(EAL_IF_U3V::Create());
  (void)AddSubEnumerator(EAL_IF_USB::Create());
}

EAL_IF_FGenTL::EAL_IF_FGenTL(EAL_DeviceEnumerator* const* sub_enumerators,
                             int32_t count) {
  SetName("FGenTL");
  // a null or surplus sub-interface is refused (a surplus one deleted); the rest serve
  for (int32_t i = 0; i < count; ++i) (void)AddSubEnumerator(sub_enumerators[i]);
}

int32_t EAL_IF_FGenTL::Enumerate() { return EnumerateSubenumerators(); }

// Builds the producer handle in stages: find the sub-enumerator, let it open the camera, allocate
// the producer, create the mutexes, start the maintenance. *handle is written after all of them
// have passed, so a failed open leaves the caller's variable as it was.
int32_t EAL_IF_FGenTL::OpenDeviceHandler(EAL_Device* device, void** handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_FGenTL::OpenDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kGenTL,
      {"EAL_IF_FGenTL", "OpenDeviceHandler", kOpenHandleNullLine,
       kOpenHandleInvalidLine});
  if (refused != 0) return refused;
  EAL_DeviceEnumerator* sub = GetSubEnumeratorByDeviceInterface(device);
  if (sub == nullptr) {
    LogFatal(
        "EAL_IF_FGenTL::OpenDeviceHandler - no associated subenumerator\n",
        "OpenDeviceHandler", kOpenNoSubenumLine);
    return GC_ERR_INVALID_PARAMETER;
  }
  char sub_name[20] = {};
  sub->GetName(sub_name, sizeof(sub_name));
  // -1 stands for no match. A sub-enumerator named "U3V" ends the loop with 2, which is what the
  // close later reads back from the handle.
  int32_t sub_interface = -1;
  for (int32_t i = 0; i < kSubInterfaceCount; ++i) {
    if (std::strcmp(sub_name, kSubInterfaceNames[i]) == 0) sub_interface = i;
  }
  if (sub_interface < 0) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_FGenTL::OpenDeviceHandler - Error: invalid sub interface "
           "%s\n",
           sub_name);
    return KV_MEMORY_ALLOCATION;
  }

  CAL_Context* cal = nullptr;
  const int32_t opened =
      sub->OpenDeviceHandler(device, reinterpret_cast<void**>(&cal));
  if (opened != KV_OK) {
    LogFatal("Expected GC_ERR_SUCCESS", "OpenDeviceHandler",
             kOpenSubenumFailedLine);
    return opened;
  }
  // An enumerator may answer KV_OK and still leave no context; this has to be caught here because
  // the mutexes are stored through cal below.
  if (cal == nullptr) return GC_ERR_INVALID_PARAMETER;

  // Zeroed memory keeps magic at 0 until the open's last step, so an unfinished producer does not
  // pass the close's magic test.
  auto* producer =
      static_cast<fgentl_context_t*>(std::calloc(1, sizeof(fgentl_context_t)));
  if (producer == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_FGenTL::OpenDeviceHandler - error allocating CAL "
           "context\n");
    (void)sub->CloseDeviceHandler(cal);  // clean-up; the allocation failure is answered
    return KV_MEMORY_ALLOCATION;
  }

  // The camera is handed out only with both CAL locks and its maintenance
  // running; otherwise everything made so far is released again.
  const EAL_FGenTLOps* ops = g_ops.load();
  // Both mutexes and the start come from the one table loaded above, so a table installed
  // meanwhile cannot be mixed into this open.
  cal->mutex_cal_transaction = ops->create_mutex();
  cal->mutex_cal_buffering = ops->create_mutex();
  // This is the answer when a mutex is missing; with both mutexes present cal_start's result
  // replaces it.
  int32_t started = GC_ERR_NOT_INITIALIZED;
  if (cal->mutex_cal_transaction == nullptr ||
      cal->mutex_cal_buffering == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_FGenTL::OpenDeviceHandler - error creating the CAL "
           "mutexes\n");
  } else {
    started = ops->cal_start(cal);
    if (started != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL,
             "EAL_IF_FGenTL::OpenDeviceHandler - error starting the CAL "
             "maintenance\n");
    }
  }
  if (started != GC_ERR_SUCCESS) {
    // clean-up after the failure answered below
    (void)CAL_Shutdown(cal);
    (void)sub->CloseDeviceHandler(cal);
    // The producer has not been handed out yet, so it is freed directly; its magic was not set and
    // no close will see it.
    std::free(producer);
    return started;
  }

  *handle = producer;
  producer->sub_interface = sub_interface;
  producer->cal_ctx = cal;
  producer->magic = FGENTL_CONTEXT_MAGIC;
  return KV_OK;
}

// Undoes the open in reverse: the maintenance stops while the context still exists, the
// sub-enumerator then releases the context, and the producer is freed last because it holds the
// link to both.
int32_t EAL_IF_FGenTL::CloseDeviceHandler(void* handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_FGenTL::CloseDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kGenTL,
      {"EAL_IF_FGenTL", "CloseDeviceHandler", kCloseHandleNullLine,
       kCloseHandleInvalidLine});
  if (refused != 0) return refused;
  auto* producer = static_cast<fgentl_context_t*>(handle);
  if (producer->magic != FGENTL_CONTEXT_MAGIC) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_FGenTL::CloseDeviceHandler wrong magic\n");
    return KV_INVALID_HANDLE;
  }
  // The index comes out of the handle's memory, so its range is checked before it selects an entry
  // of _sub_enumerators.
  if (producer->sub_interface < 0 ||
      producer->sub_interface >= kSubInterfaceCount) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_FGenTL::CloseDeviceHandler Error: invalid sub_enum_id "
           "%d\n",
           producer->sub_interface);
    return KV_INVALID_HANDLE;
  }
  EAL_DeviceEnumerator* sub = _sub_enumerators[producer->sub_interface];
  if (sub == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_FGenTL::CloseDeviceHandler Error: invalid sub_enum link\n");
    return KV_INVALID_HANDLE;
  }
  CAL_Context* cal = producer->cal_ctx;
  int32_t result = KV_OK;
  if (cal != nullptr) {
    // Returns once the maintenance thread has ended, so the context can go.
    // The camera is closed whatever the shutdown answered; the first
    // failure is the close's answer.
    result = CAL_Shutdown(cal);
    const int32_t closed = sub->CloseDeviceHandler(cal);
    // With a shutdown that fails with A and a close that fails with B the answer is A; B is
    // answered when the shutdown succeeded.
    if (result == KV_OK) result = closed;
  }
  producer->magic = 0;
  std::free(producer);
  return result;
}
