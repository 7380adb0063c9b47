// Stand-in handler sets of the user-set and lens layers.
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

void LAL_StandIn_Fill_Handlers(LAL_Context* ctx) {
  if (ctx == nullptr) return;
  LAL_Handlers& h = ctx->handlers;
  StandIn(h.SetLensMode);
  StandIn(h.GetLensMode);
  StandIn(h.SetLensApertureValue);
  StandIn(h.GetLensApertureValue);
  StandIn(h.GetLensApertureValue_Max);
  StandIn(h.GetLensApertureValue_Min);
  StandIn(h.SetLensApertureIndex);
  StandIn(h.GetLensApertureIndex);
  StandIn(h.GetLensApertureIndex_Max);
  StandIn(h.GetLensApertureIndex_Min);
  StandIn(h.SetLensFocusMovementValue);
  StandIn(h.GetLensFocusMovementValue);
  StandIn(h.GetLensFocusMovementValue_Min);
  StandIn(h.GetLensFocusMovementValue_Max);
  StandIn(h.LensFocusMove);
  StandIn(h.SetLensFocusDistance);
  StandIn(h.GetLensFocusDistance);
  StandIn(h.GetLensFocusDistance_Min);
  StandIn(h.GetLensFocusDistance_Max);
  StandIn(h.SetLensFocalLength);
  StandIn(h.GetLensFocalLength);
  StandIn(h.GetLensFocalLength_Min);
  StandIn(h.GetLensFocalLength_Max);
  StandIn(h.SetLensFeatureSelector);
  StandIn(h.GetLensFeatureSelector);
  StandIn(h.SetLensFeature);
  StandIn(h.GetLensFeature);
  StandIn(h.GetLensFeature_Min);
  StandIn(h.GetLensFeature_Max);
  StandIn(h.SetLensCommData);
  StandIn(h.GetLensCommData);
  StandIn(h.GetLensModelName);
  StandIn(h.GetLensSerialNumber);
}
