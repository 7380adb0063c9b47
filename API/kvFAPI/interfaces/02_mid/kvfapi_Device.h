// The device object of one camera (or of a processing-only device) and the
// top context a camera API handle points to.
//
// The top context is one zeroed allocation; the device is constructed in
// place inside it and owns everything it creates. Acquisition and image
// delivery come with their own modules; until then the device answers them
// through the named stand-ins below.
#pragma once

#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "platform/os_layer.h"

struct KV_IMG;

// The request a processing chain is built for: the input pixel format, the
// image data format, the image data bit depth and the sums of the six left,
// right, top and bottom margins of the input image (0 without an image).
// Requests are compared bytewise.
struct kvFAPI_ChainKey {
  uint32_t input_pixel_format;
  uint32_t image_data_format;
  uint32_t image_data_bit_depth;
  uint32_t left_margins;
  uint32_t right_margins;
  uint32_t top_margins;
  uint32_t bottom_margins;
};
static_assert(sizeof(kvFAPI_ChainKey) == 28, "a chain key is seven 32-bit words");

class kvFAPI_Device {
 public:
  // Constructs the device in zeroed memory: the model's defaults and links
  // (its processors_chain points at the device's chain), the acquisition
  // mutex.
  kvFAPI_Device();
  kvFAPI_Device(const kvFAPI_Device&) = delete;
  kvFAPI_Device& operator=(const kvFAPI_Device&) = delete;

  // Releases what the device owns (the processors of its chain among
  // them); the memory belongs to the top context.
  void Free();
  // The device-level step after an open; nothing to do, 0.
  int32_t Initialize();

  // Reads a parameter of the model into value in the requested type (see
  // KvParamModel_GetParam); a null value asks the size the parameter needs.
  // The byte count goes back clamped to 32 bits.
  int32_t GetParam(const char* name, void* value, uint32_t* size,
                   uint32_t type);
  // Writes a parameter of the model from value in the caller's type (see
  // KvParamModel_SetParam); *size is the value's byte count.
  int32_t SetParam(const char* name, const void* value, uint32_t* size,
                   uint32_t type);
  // Stand-ins until acquisition exists: each answers KV_NOT_IMPLEMENTED (26)
  // and changes nothing.
  int32_t AcquisitionStart();
  int32_t AcquisitionStop();
  int32_t GetImage(KV_IMG* image, uint32_t timeout_ms);
  // Stand-in until image retrieval gives the device its image context
  // cache: records the output format there and answers the transport format
  // recorded with it; as there is no cache yet it answers false and changes
  // nothing.
  bool SetImageContextOutputFormat_NoCacheStandIn(uint32_t output_format,
                                                  uint32_t* transport_format);

  // The parameter model comes first.
  KvApiToGentlParamModel model;
  kvFAPI_GenTL* gentl_ = nullptr;
  // The processing chain; empty until the chain is first built.
  ImageProcessorsChain processors_chain_;
  HANDLE acquisition_mutex = nullptr;
  // Set when a device-level set or get answered 1; never cleared.
  uint8_t invalid_handle = 0;
};

struct kvFAPI_TopContext {
  uint32_t api_magic;  // 0x41504934 for a camera; 0 for processing only
  kvFAPI_Device device;
  HANDLE mutex_kvfapi_used;  // null for a processing-only device
};

// A zeroed top context with its device constructed; null when out of memory.
kvFAPI_TopContext* kvFAPI_AllocateTopContext();
// Frees the device's resources and the top context.
void kvFAPI_FreeTopContext(kvFAPI_TopContext* top);

// Builds or rebuilds the device's processing chain for a request (device
// may be null for a model without a device). Stand-in until the chain
// creation exists: transport data (image data format 7) needs no processor
// and answers 0; any other format answers 26 (KV_NOT_IMPLEMENTED). Nothing
// is changed either way.
int32_t CreateProcessorsChain_TransportDataStandIn(kvFAPI_Device* device,
                                                   const kvFAPI_ChainKey& key,
                                                   bool force);

// Processing-only devices: a device without a camera.
int32_t OpenProcessing(void** handle);
int32_t CloseProcessing(void* handle);
