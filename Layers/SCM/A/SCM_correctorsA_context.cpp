// Destroying the legacy FPN correctors a camera context keeps.
#include "Layers/SCM/A/SCM_correctorsA_context.h"

#include "Layers/SCM/A/correctors/SCMC_column_fpnA.h"
#include "Layers/SCM/A/correctors/SCMC_row_fpnA.h"
#include "platform/kv_log.h"

void ScmCorrectorA_DeleteFromContext(void* stored) {
  ScmCorrectorA* corrector = ScmCorrectorA_FromContext(stored);
  if (corrector == nullptr) return;
  // ScmCorrectorA has no virtual destructor: each class is deleted as itself.
  if (auto* column = dynamic_cast<ScmCorrectorColumnFpnA*>(corrector)) {
    delete column;
    return;
  }
  if (auto* row = dynamic_cast<ScmCorrectorRowFpnA*>(corrector)) {
    delete row;
    return;
  }
  KV_LOG(KV_DL_ERROR, "ScmCorrectorA_DeleteFromContext Error: corrector of an unknown class left\n");
}
