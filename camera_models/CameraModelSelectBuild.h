// The model selects of the camera device definition table as code: the
// expansions that turn the generated select lists (camera_device_definitions
// .gen.h) into select functions and the table's rows. The product's table
// (CameraDeviceDefinitionTable.cpp) expands them; they take the list entries
// as the generator writes them, so a table generated from other data
// expands the same way.
#pragma once

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"

// Defines SAL_<id>_FillSalHandlers, the select of a sensor file's model; an
// entry of a <prefix>_MODEL_SELECTS list. In its order: the default fill, the
// model's definition, the common handlers, itself into the FillSalHandlers
// slot (unless its set keeps the default entry), the interface fill, the
// sensor fills and the overrides.
#define CAMERA_MODEL_SELECT_DEFINE(id, model_id, stores_itself, interface_step, sensor_step, \
                                   override_step)                                          \
  void SAL_##id##_FillSalHandlers(SAL_Context* ctx) {                                      \
    constexpr SAL_FillFn kDefinition = SAL_DefinitionFillForModel(model_id);               \
    SAL_ModelSelectSteps steps{};                                                          \
    steps.definition_fill = kDefinition;                                                   \
    steps.common_fill = &SAL_Common_Fill_Handlers;                                         \
    steps.select = (stores_itself) ? &SAL_##id##_FillSalHandlers : nullptr;                \
    steps.interface_fill = interface_step;                                                 \
    steps.sensor_fill = sensor_step;                                                       \
    steps.overrides = override_step;                                                       \
    SAL_BuildModelSelect(ctx, steps);                                                      \
  }

// The select a row points at, kCameraModelSelect_<id>: one per entry of the
// <prefix>_MODEL_SELECTS list, defined after the selects.
#define CAMERA_MODEL_SELECT_POINTER(id, model_id, stores_itself, interface_step, sensor_step, \
                                    override_step)                                          \
  [[maybe_unused]] constexpr SAL_FillFn kCameraModelSelect_##id = &SAL_##id##_FillSalHandlers;

// One CameraDeviceDefinition of a <prefix>_DEVICE_ROWS list, with the
// kCameraModelSelect_<id> of its select.
#define CAMERA_MODEL_SELECT_ROW(model, sensor, lines, iface, tal, controller, select, lens, flash) \
  {{model, sensor, lines, iface, tal, controller}, kCameraModelSelect_##select, lens, flash},
