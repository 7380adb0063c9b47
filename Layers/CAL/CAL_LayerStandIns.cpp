// Stand-in handler set of the user-set layer.
#include "Layers/CAL/CAL_LayerStandIns.h"

namespace {

// A handler of any form that answers "not implemented".
template <class Fn>
struct NotImplemented;

template <class Ctx, class... Args>
struct NotImplemented<GC_ERROR (*)(Ctx*, Args...)> {
  static GC_ERROR Call(Ctx*, Args...) { return GC_ERR_NOT_IMPLEMENTED; }
};

template <class Fn>
void StandIn(Fn& slot) {
  slot = &NotImplemented<Fn>::Call;
}

}  // namespace

void USL_StandIn_Fill_Handlers(USL_Context* ctx) {
  if (ctx == nullptr) return;
  USL_Handlers& h = ctx->handlers;
  StandIn(h.SetUserSetSelector);
  StandIn(h.GetUserSetSelector);
  StandIn(h.IsUserSetSelector_Settable);
  StandIn(h.SetUserSetDefault);
  StandIn(h.GetUserSetDefault);
  StandIn(h.IsUserSetDefault_Settable);
  StandIn(h.UserSetLoad);
  StandIn(h.UserSetSave);
}
