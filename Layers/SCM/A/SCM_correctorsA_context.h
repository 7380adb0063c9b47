// The legacy FPN correctors as a camera context keeps them: each stored as
// its ScmCorrectorA base pointer in the context's corrector fields, and
// destroyed as its own class when the context is cleaned up.
#pragma once

#include "Layers/SCM/A/SCM_correctorA.h"

// The pointer a camera context keeps for a corrector, and back.
inline void* ScmCorrectorA_ToContext(ScmCorrectorA* corrector) { return corrector; }
inline ScmCorrectorA* ScmCorrectorA_FromContext(void* stored) {
  return static_cast<ScmCorrectorA*>(stored);
}
// Destroys a corrector kept by a camera context as its own class. Null does
// nothing; an object of another class is logged and left alone.
void ScmCorrectorA_DeleteFromContext(void* stored);
