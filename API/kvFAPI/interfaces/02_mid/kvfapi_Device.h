// The device object of one camera (or of a processing-only device) and the
// top context a camera API handle points to.
//
// The top context is one zeroed allocation; the device is constructed in
// place inside it and owns everything it creates: the parameter model, the
// processing chain, the ring of acquisition buffers with their GenTL
// handles, the image worker, the CUDA runtime once loaded, the copy
// processor and the caller blocks of image retrieval.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "API/kvProc/buffers/ImageBuffersChain.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApi.h"
#include "platform/os_layer.h"

class kvFAPI_ImageWorker;
class ImageProcessor;

// One block of the safe buffer policy's list: memory the device allocated
// for a caller that gave none, kept until acquisition stop or release.
struct kvFAPI_AppBuffer {
  kvFAPI_AppBuffer* previous;
  void* data;
  kvFAPI_AppBuffer* next;
};

// Where the acquisition buffers live, chosen at every allocation.
enum kvFAPI_BufferPlacement : uint32_t {
  // CPU memory the device maps itself, in blocks of up to 1 GiB.
  KV_BUFFERS_API_BLOCKS = 0,
  // CPU memory the transport layer allocates (USB3 Vision and USB3).
  KV_BUFFERS_TRANSPORT = 1,
  // One CUDA allocation per buffer (GPU, managed or zero-copy memory).
  KV_BUFFERS_CUDA = 2,
};

// The CUDA runtime, loaded from "libcudart.so" on first need and kept for
// the life of the device. Each entry answers a CUDA result (0 success).
struct kvFAPI_CudaRuntime {
  // The runtime's file name; tests point it at another library.
  const char* library_name = "libcudart.so";
  void* library;
  int (*cudaHostAlloc)(void** pointer, size_t size, unsigned int flags);
  int (*cudaMalloc)(void** pointer, size_t size);
  int (*cudaMallocManaged)(void** pointer, size_t size, unsigned int flags);
  int (*cudaMemAdvise)(const void* pointer, size_t count, int advice, int device);
  int (*cudaFree)(void* pointer);
  int (*cudaFreeHost)(void* pointer);
  // cudaFreeHost for zero-copy buffers, cudaFree for the others.
  int (*release)(void* pointer);
};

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
  [[nodiscard]] int32_t Initialize();

  // Reads a parameter of the model into value in the requested type (see
  // KvParamModel_GetParam); a null value asks the size the parameter needs.
  // The byte count goes back clamped to 32 bits.
  [[nodiscard]] int32_t GetParam(const char* name, void* value, uint32_t* size,
                   uint32_t type);
  // Writes a parameter of the model from value in the caller's type (see
  // KvParamModel_SetParam); *size is the value's byte count.
  [[nodiscard]] int32_t SetParam(const char* name, const void* value, uint32_t* size,
                   uint32_t type);
  // Acquisition start and stop, each under the acquisition lock: buffers,
  // queue size, the new-buffer event, the image worker and the camera's
  // stream. A start while acquiring answers 41; a stop while stopped 0. A
  // start that fails after allocating undoes what it did.
  [[nodiscard]] int32_t AcquisitionStart();
  [[nodiscard]] int32_t AcquisitionStop();
  [[nodiscard]] int32_t AcquisitionStart_Internal();
  [[nodiscard]] int32_t AcquisitionStop_Internal();
  // The acquisition lock (recursive, no time-out).
  void LockAcquisition();
  void UnlockAcquisition();
  // Sizes, places, announces and queues the acquisition buffers and
  // prepares the processing chain; DeAllocateBuffers revokes and frees
  // them (0 also when there is nothing to free).
  [[nodiscard]] int32_t AllocateBuffers();
  [[nodiscard]] int32_t DeAllocateBuffers();
  // The next image into the caller's record, under the acquisition lock;
  // the wait for a frame runs without it, so that a stop can proceed (the
  // waiter then answers 45). timeout_ms 0 polls; INFINITE waits for ever.
  [[nodiscard]] int32_t GetImage(KV_IMG* image, uint32_t timeout_ms);
  // The body of GetImage, called with the acquisition lock held.
  [[nodiscard]] int32_t GetImageLocked(KV_IMG* image, uint32_t timeout_ms);
  // Feeds a processing-only device: the image context cache describes the
  // image; a null data pointer applies the description only.
  [[nodiscard]] int32_t PushImage(void* data);
  // Copies the first min(image->size, 312) bytes of a record, its size
  // included, into the image context cache.
  void SetImageContextCache(const KV_IMG* image);
  // A new block of size bytes appended to the safe policy's list; null
  // (the list unchanged) when out of memory.
  void* AllocateSafePolicyBuffer(uint32_t size);
  // Frees every block of the safe policy's list.
  void FreeSafePolicyBuffers();
  // Records the image data format in the image context cache and answers
  // the pixel format the cache describes; true.
  [[nodiscard]] bool SetImageContextOutputFormat(uint32_t output_format, uint32_t* transport_format);

  // The parameter model comes first.
  KvApiToGentlParamModel model;
  kvFAPI_GenTL* gentl_ = nullptr;
  // The processing chain; empty until the chain is first built.
  ImageProcessorsChain processors_chain_;
  HANDLE acquisition_mutex = nullptr;
  // Set when a device-level set or get answered 1 or the image worker met
  // an invalid handle; never cleared. The worker writes it from its own
  // thread: access it through std::atomic_ref.
  uint8_t invalid_handle = 0;

  // The ring of acquisition buffers; the image worker fills its head.
  ImageBuffersChain buffers_chain_;
  // The image worker, created with the device; null when out of memory.
  kvFAPI_ImageWorker* worker_ = nullptr;
  // GenTL handles of the announced buffers, by ring index.
  BUFFER_HANDLE* dal_buff_handles_ = nullptr;
  // The raw CUDA allocations, by ring index (CUDA placement only).
  void** cuda_unaligned_ptr_ = nullptr;
  kvFAPI_CudaRuntime cuda_{};
  // Transport data target read at the last allocation (0 CPU memory, 1
  // GPU memory, 2 managed, 3 zero-copy) and the placement it chose.
  uint32_t transport_data_target_ = 0;
  kvFAPI_BufferPlacement buffer_placement_ = KV_BUFFERS_API_BLOCKS;
  // Payload of one buffer in bytes, as allocated.
  uint32_t buffer_payload_size_ = 0;
  // Offset of the image in every buffer, read at acquisition start.
  uint32_t image_data_offset_ = 0;
  // The buffer image retrieval works on; cleared at acquisition stop.
  ImageBuffer* current_input_buffer_ = nullptr;
  // First-frame flag and frame-number base of image retrieval.
  uint8_t first_frame_ = 0;
  uint32_t frame_number_base_ = 0;
  // The copy stage of the safe policy, created by the first GetImage.
  ImageProcessor* copy_processor_ = nullptr;
  // What the last image looked like (processing-only devices: what the
  // next pushed image looks like). Set up by the constructor.
  KV_IMG image_context_cache_{};
  // The safe policy's blocks, oldest first.
  kvFAPI_AppBuffer* app_buffers_ = nullptr;
  // Mode id of the newest frame context.
  uint32_t last_mode_id = 0;
  // GetTickCount of the white-balance stage's last run (0 at construction).
  uint32_t last_wb_run_time_ms = 0;
  // The buffer the processing chain takes its input from when it is built;
  // null until the first build points it at own_image_buffer_.
  ImageBuffer* chain_input_ = nullptr;
  // An image buffer of the device's own (no memory of its own: it only
  // carries a format and a size for the chain's first stage).
  ImageBuffer own_image_buffer_;
  // The request of the last complete chain build.
  kvFAPI_ChainKey chain_format_ = {0x01080001, 0, 8, 0, 0, 0, 0};
  // Set while the stages are configured as chain_format_ says; a build that
  // fails after it began to reconfigure them clears it, so that the earlier
  // request is built again too.
  uint8_t chain_format_valid_ = 0;

 private:
  // Revokes (with revoke) and frees the buffers from the last down.
  [[nodiscard]] int32_t ReleaseBuffers(bool revoke);
  // Loads the CUDA runtime and the functions a transport data target needs.
  [[nodiscard]] int32_t LoadCudaRuntime(uint32_t target);
  // One CUDA allocation of the payload and a page for buffer i; address
  // receives the allocation rounded up to a page.
  [[nodiscard]] int32_t AllocateCudaBuffer(uint32_t index, uint32_t payload, uint8_t** address);
  // Rebuilds the ring with only its first count buffers.
  void KeepFirstBuffers(uint32_t count);
};

struct kvFAPI_TopContext {
  uint32_t api_magic;  // 0x41504934 for a camera; 0 for processing only
  kvFAPI_Device device;
  HANDLE mutex_kvfapi_used;  // null for a processing-only device
};

// The operating-system call of the device's construction; tests replace it
// to make it fail.
struct kvFAPI_DeviceOps {
  HANDLE (*create_mutex)();
};
// Installs calls (null restores the real ones) and answers the previous.
const kvFAPI_DeviceOps* kvFAPI_Device_SetOps(const kvFAPI_DeviceOps* ops);

// A zeroed top context with its device constructed; null when out of memory
// or when the device's acquisition mutex could not be created.
kvFAPI_TopContext* kvFAPI_AllocateTopContext();
// Frees the device's resources and the top context.
void kvFAPI_FreeTopContext(kvFAPI_TopContext* top);

// Builds or rebuilds the device's processing chain for a request: the
// chain's output format, which of its thirteen stages run and how, and the
// stage that may write into the caller's memory. 0 when nothing had to
// change (the same request again, not forced) and for transport data,
// which needs no chain. The caller holds the acquisition lock (image
// retrieval, acquisition start). A model without a device (null) has no
// chain: transport data answer 0, every other request 26.
[[nodiscard]] int32_t CreateProcessorsChain(kvFAPI_Device* device, const kvFAPI_ChainKey& key,
                              bool force);
// The same for a parameter setter (device mutex held): takes the
// acquisition lock around the build, so that no image is being processed
// while stages are reconfigured (order: device mutex, then acquisition lock).
[[nodiscard]] int32_t CreateProcessorsChainForSetter(kvFAPI_Device* device,
                                       const kvFAPI_ChainKey& key, bool force);
// Workers of the safe policy's copy for one image of image_bytes: one per
// kvFAPI_kWorkerShareBytes of image, at most threads (the model's
// proc_num_threads) and at most cpus (the processors the process may run
// on). 0 when one share holds the whole image: waking workers costs more
// than they save then, and the caller's thread does the copy alone.
inline constexpr uint64_t kvFAPI_kWorkerShareBytes = 4u << 20;
// Image bytes per partition of the chain's stages, which keep the workers
// they were created with and use as many of them for an image as it has
// shares (ImageProcessor::PartitionsForImage): a stage that moves bytes
// (unpack, data final, flip, crop) takes kvFAPI_kMoveShareBytes, one that
// computes per pixel (reconstruction, resize, flat field, demosaic, colour
// management) the smaller kvFAPI_kComputeShareBytes.
inline constexpr uint64_t kvFAPI_kMoveShareBytes = 512u << 10;
inline constexpr uint64_t kvFAPI_kComputeShareBytes = 128u << 10;
// `cpus`: the processors the process may run on (ImageProcessor_UsableProcessors).
[[nodiscard]] uint32_t kvFAPI_WorkersForImage(uint64_t image_bytes, int32_t threads, uint32_t cpus);
// Returns every processor of the device's chain to its initialised state
// without removing it (acquisition stop).
[[nodiscard]] int32_t ReleaseAllProcessorsResources(kvFAPI_Device* device);
// Removes (and frees) every processor of the device's chain; the next build
// creates them again.
[[nodiscard]] int32_t DestroyProcessorsChain(kvFAPI_Device* device);

// Processing-only devices: a device without a camera.
[[nodiscard]] int32_t OpenProcessing(void** handle);
[[nodiscard]] int32_t CloseProcessing(void* handle);
