// Data system of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"

namespace {

void EncodeDescriptor(const MFM_FragDesc* descriptor, uint8_t out[MFM_FRAG_HEADER_SIZE]) {
  const MFM_FragHeader header = {descriptor->file_id, descriptor->edit_num,
                                 MFM_FragTypeSize(descriptor->type, descriptor->size),
                                 descriptor->offset};
  MFM_EncodeFragHeader(&header, out);
}

}  // namespace

uint32_t INT_WriteHdr(FFS_Instance* instance, MFM_Context* context, MFM_FragDesc* descriptor,
                      uint32_t address) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  if (descriptor == nullptr) return MFM_ERR_MISSING;
  const uint32_t partition = context->geometry.partition;
  uint8_t bytes[MFM_FRAG_HEADER_SIZE];

  descriptor->type = MFM_FragTypeWriting(descriptor->type);
  EncodeDescriptor(descriptor, bytes);
  const uint32_t status = FlashDevWrite(instance, partition, bytes, address, MFM_FRAG_HEADER_SIZE);
  if (status != FLASH_DEV_OK) return status;

  descriptor->type = MFM_FragTypeWritten(descriptor->type);
  EncodeDescriptor(descriptor, bytes);
  return FlashDevWrite(instance, partition, bytes, address, MFM_FRAG_HEADER_SIZE);
}

// STAND-IN: the data system (delete records, releasing a file's links) is not
// built yet. Until it is, a file that the link builder must delete stays as
// it is and the build reports the failure.
uint32_t INT_DeAllocateFlash(FFS_Instance* /*instance*/, MFM_Context* /*context*/,
                             MFM_DLT_ENTRY* /*entry*/, uint8_t /*mode*/) {
  return MFM_ERR_CONSISTENCY;
}
