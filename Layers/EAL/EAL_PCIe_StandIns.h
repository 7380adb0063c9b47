// Stand-ins for the layer fills and initialisations that the PCIe open calls
// and that do not exist yet. Each keeps the name of the call it stands for
// with the prefix EAL_StandIn_ and goes when its owner provides the real
// one: the common sensor handlers, the PCIe common sensor handlers, the
// Gpixel and IMX correction fills, the temperature fills of types 2, 4 and
// 5, the lens layer of the EF mount, the user-set layer, the ZL377 cross-
// layer features and CPU memories, the firmware-flash and eMMC memories, the
// raw-memory file access and the flash file system. Each leaves the
// context's defaults in place (so a camera using it opens without that
// feature) or answers its specified failure.
#pragma once

#include <cstdint>

#include "Layers/CAL/CAL_Context.h"
#include "camera_models/CameraDeviceDefinitionTable.h"

// Sensor layer: these now run the common fill (SAL_Common_Fill_Handlers)
// and the PCIe common fill (SAL_PCIe_Common_Fill_Handlers).
void EAL_StandIn_SAL_Common_Fill_Handlers(SAL_Context* ctx);
void EAL_StandIn_SAL_PCIe_Common_Fill_Handlers(SAL_Context* ctx);

// The fallback row of the camera device definition table (its attributes,
// lens and flash) with a select of the defaults, the model's definition,
// the common fill and the PCIe common fill.
const CameraDeviceDefinition& EAL_StandIn_CameraDeviceFallbackDefinition();
void EAL_StandIn_Fallback_FillSalHandlers(SAL_Context* ctx);

// Correction layer: the Gpixel fill forwards to ScmSensorGPIXEL_Fill_Handlers,
// the IMX one to ScmSensorIMX_Fill_Handlers (its UpdatedParameterEvent slot
// only, so the open calls no SCM Open and the close no SCM Close).
void EAL_StandIn_ScmSensorGPIXEL_Fill_Handlers(SCM_Context* ctx);
void EAL_StandIn_ScmSensorIMX_Fill_Handlers(SCM_Context* ctx);

// Temperature layer: these now run the temperature layer's fills of types
// 2 (Peltier type A), 4 (scientific) and 5 (time-of-flight).
GC_ERROR EAL_StandIn_TAL_Type_A_Fill_Handlers(TAL_Context* ctx);
GC_ERROR EAL_StandIn_TAL_Scientific_PCIe_Fill_Handlers(TAL_Context* ctx);
GC_ERROR EAL_StandIn_TAL_PCIE_ZL_TOF_Fill_Handlers(TAL_Context* ctx);

// Lens layer of the EF mount: the lens layer's own fill and initialisation
// (LAL_EF_Fill_Handlers, LAL_EF_Initialize).
void EAL_StandIn_LAL_EF_Fill_Handlers(LAL_Context* ctx);
GC_ERROR EAL_StandIn_LAL_Initialize(LAL_Context* ctx);

// User sets: the user-set layer's own fill (USL_Fill_Handlers).
void EAL_StandIn_USL_Fill_Handlers(USL_Context* ctx);

// ZL377 cross-layer features and CPU memories: the real sets
// (CHF_ZL377_Fill_Handlers, MAL_ZL377_CPUF_Fill_Handlers,
// MAL_ZL377_CPUEE_Fill_Handlers).
void EAL_StandIn_CHF_ZL377_Fill_Handlers(CHF_Context* ctx);
void EAL_StandIn_MAL_ZL377_CPUF_Fill_Handlers(MAL_Context* ctx);
void EAL_StandIn_MAL_ZL377_CPUEE_Fill_Handlers(MAL_Context* ctx);

// Firmware flash and eMMC memories: these now run the memory layer's fills
// (MAL_ZI_Fill_Handlers, MAL_eMMC_Fill_Handlers): the FPGA-register flash and
// eMMC back ends.
void EAL_StandIn_MAL_ZI_Fill_Handlers(MAL_Context* ctx);
void EAL_StandIn_MAL_eMMC_Fill_Handlers(MAL_Context* ctx);

// Raw memory region as a file: the sub-context keeps its defaults; 0.
int32_t EAL_StandIn_FAL_KV_Flash_File_As_Raw_Init(FAL_Context* raw_ctx, MAL_Context* mal_ctx);
// Flash file system on a memory region: nothing mounted; 0.
int32_t EAL_StandIn_FAL_KV_Flash_Files_FFS_Init(FAL_Context* ffs_ctx, MAL_Context* mal_ctx,
                                                uint64_t offset, uint64_t size);
int32_t EAL_StandIn_FAL_KV_Flash_Files_FFS_Deinit(FAL_Context* ffs_ctx);

// The sensor handlers that choose the simulated PCIe camera's Gpixel GMAX
// and IMX sensor-interface variants (found in the sensor table by address):
// both answer -1003.
int32_t SAL_GMAX_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value);
int32_t SAL_IMX_Common_GetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value);
