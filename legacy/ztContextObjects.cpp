// Stand-in image processors and the table through which contexts reach them.
#include "legacy/ztContextObjects.h"

#include <atomic>
#include <new>

uint32_t ztProcessingThreadCount = 8;

namespace {

// What the stand-in remembers of a processor.
struct StandInProcessor {
  uint32_t type = 0;
  uint32_t threads = 0;
  bool initialised = false;
  bool enabled = false;
};

void* StandInCreate() { return new (std::nothrow) StandInProcessor(); }

void StandInSetType(void* processor, uint32_t type) {
  static_cast<StandInProcessor*>(processor)->type = type;
}

void StandInSetThreads(void* processor, uint32_t count) {
  static_cast<StandInProcessor*>(processor)->threads = count;
}

int32_t StandInInitialise(void* processor) {
  static_cast<StandInProcessor*>(processor)->initialised = true;
  return 0;
}

int32_t StandInSetEnabled(void* processor, bool on) {
  static_cast<StandInProcessor*>(processor)->enabled = on;
  return 0;
}

void StandInDelete(void* processor) {
  delete static_cast<StandInProcessor*>(processor);
}

void StandInDeleteCorrector(void*) {}

const ZtContextObjectOps kStandIn = {
    StandInCreate,     StandInSetType, StandInSetThreads,     StandInInitialise,
    StandInSetEnabled, StandInDelete,  StandInDeleteCorrector};

std::atomic<const ZtContextObjectOps*> g_ops{&kStandIn};

}  // namespace

const ZtContextObjectOps* ztGetContextObjectOps() { return g_ops.load(); }

const ZtContextObjectOps* ztSetContextObjectOps(const ZtContextObjectOps* ops) {
  return g_ops.exchange(ops != nullptr ? ops : &kStandIn);
}

const ZtContextObjectOps* ztStandInContextObjectOps() { return &kStandIn; }
