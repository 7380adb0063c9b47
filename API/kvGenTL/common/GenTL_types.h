// GenTL-style value types shared by the client, the device event queue and
// the device-access layer: handles, information data types, queue
// operations and event ids.
#pragma once

#include <cstdint>

// A buffer handle is the address of the back end's buffer record; an event
// handle is the address of the device's event record; a stream handle is the
// back end's stream object (the device-access context itself).
typedef void* BUFFER_HANDLE;
typedef void* EVENT_HANDLE;
typedef void* DS_HANDLE;

// Type codes of information values (piType of the information queries).
enum INFO_DATATYPE : int32_t {
  INFO_DATATYPE_UNKNOWN = 0,
  INFO_DATATYPE_STRING = 1,
  INFO_DATATYPE_STRINGLIST = 2,
  INFO_DATATYPE_INT16 = 3,
  INFO_DATATYPE_UINT16 = 4,
  INFO_DATATYPE_INT32 = 5,
  INFO_DATATYPE_UINT32 = 6,
  INFO_DATATYPE_INT64 = 7,
  INFO_DATATYPE_UINT64 = 8,
  INFO_DATATYPE_FLOAT64 = 9,
  INFO_DATATYPE_PTR = 10,
  INFO_DATATYPE_BOOL8 = 11,
  INFO_DATATYPE_SIZET = 12,
  INFO_DATATYPE_BUFFER = 13,
};

// Operations of FlushQueue.
enum ACQ_QUEUE_TYPE : uint32_t {
  ACQ_QUEUE_INPUT_TO_OUTPUT = 0,
  ACQ_QUEUE_OUTPUT_DISCARD = 1,
  ACQ_QUEUE_ALL_TO_INPUT = 2,
  ACQ_QUEUE_UNQUEUED_TO_INPUT = 3,
  ACQ_QUEUE_ALL_DISCARD = 4,
};

// Event ids.
enum EVENT_TYPE : uint32_t {
  EVENT_NEW_BUFFER = 1,
};

// Information commands of EventGetInfo; ids from 1000 up are this
// producer's own.
enum EVENT_INFO_CMD : int32_t {
  EVENT_EVENT_TYPE = 0,
  EVENT_NUM_IN_QUEUE = 1,
  EVENT_NUM_FIRED = 2,
  EVENT_SIZE_MAX = 3,
  EVENT_INFO_DATA_SIZE_MAX = 4,
  EVENT_INFO_KILLED = 1001,
};
