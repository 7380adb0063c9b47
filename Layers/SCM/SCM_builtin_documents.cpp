// The built-in calibration documents, embedded at build time from
// Layers/SCM/documents.
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/SCM/scm_builtin_documents.gen.h"

// Maps a built-in document id to its embedded text and length; the build stops here if the
// generated set no longer holds the four documents that the switch covers.
static_assert(kScmBuiltinDocumentCountGen == 4, "documents A to D");

const char* SCM_GetBuiltinDocument(ScmBuiltinDocument document, uint32_t* length) {
  const char* text = nullptr;
  size_t size = 0;
  switch (document) {
    case ScmBuiltinDocument::kA:
      text = kScmBuiltinDocumentA;
      size = kScmBuiltinDocumentALength;
      break;
    case ScmBuiltinDocument::kB:
      text = kScmBuiltinDocumentB;
      size = kScmBuiltinDocumentBLength;
      break;
    case ScmBuiltinDocument::kC:
      text = kScmBuiltinDocumentC;
      size = kScmBuiltinDocumentCLength;
      break;
    case ScmBuiltinDocument::kD:
      text = kScmBuiltinDocumentD;
      size = kScmBuiltinDocumentDLength;
      break;
  }
  // An id outside the four cases gives a null text and length 0.
  if (length != nullptr) *length = static_cast<uint32_t>(size);
  return text;
}
