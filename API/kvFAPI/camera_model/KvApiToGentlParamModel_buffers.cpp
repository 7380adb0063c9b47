// Acquisition buffering of the parameter model: the memory budget for image
// buffers (acq_buffer_size in units of acq_buffer_size_unit bytes), the
// acquisition queue size derived from it and the payload, and the three
// transport settings the device-access layer keeps.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

using namespace kvfapi_slots;

namespace {

// No source line is known for these checks; they print 0.
constexpr int kUpdateQueueSizePayloadLine = 0;
constexpr int kUpdateQueueSizeAlignmentLine = 0;
constexpr int kTransportFeatureLine = 0;

// Data-stream information: the buffer alignment in bytes (0 = none).
constexpr uint32_t kStreamInfoBufferAlignment = 13;
// Added to a setting's feature id, these two offsets select the register that holds its minimum or
// its maximum. An offset of 0 selects the current value.
constexpr uint32_t kMinimumOffset = 0x4;
constexpr uint32_t kMaximumOffset = 0x8;

// The setters below and UpdateQueueSize ask this before they touch a record. The const_cast is
// there because std::atomic_ref needs a non-const object; the flag is only loaded here, not
// written.
[[nodiscard]] bool AcquisitionRunning(const KvApiToGentlParamModel& model) {
  // The image worker reads the flag while the caller's thread sets it.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(model.acquisition_running)).load() != 0;
}

// The records hold int32_t, but sizes and counts are compared and multiplied as unsigned. A
// negative number becomes a very large one, -1 for example 4294967295, so it fails an upper limit
// instead of slipping under it.
[[nodiscard]] uint32_t U32(int32_t value) { return static_cast<uint32_t>(value); }

// One transport setting kept by the device-access layer: its record, its
// feature and the texts of its setter.
template <typename T>
struct TransportSetting {
  // A pointer to member rather than to an object: the descriptions below are constants shared by
  // all models, and the record is looked up in the model passed to the call. T is both the type of
  // the stored value and the type read from the register.
  KvParamRecord<T> KvApiToGentlParamModel::*record;
  uint32_t feature;
  const char* setter;
  const char* getter;
  const char* getter_max;
  const char* getter_min;
  const char* running_message;
};

// The three descriptions need static storage because the slot templates take them by reference as
// template arguments. An entry whose feature and record do not belong together would still
// compile, so keep them matched.
constexpr TransportSetting<int32_t> kTransportBufferCommit = {
    &KvApiToGentlParamModel::acq_transport_buffer_commit,
    FGenTL_FID_AcquisitionTransportBufferCommit, "SetAcquisitionTransportBufferCommit",
    "GetAcquisitionTransportBufferCommit", "GetAcquisitionTransportBufferCommit_Max",
    "GetAcquisitionTransportBufferCommit_Min",
    "KvApiToGentlParamModel::SetAcquisitionTransportBufferCommit - error: kvFAPI "
    "acquisition is running\n"};
// The one unsigned setting. Its setter still receives an int32_t, so values above 2147483647
// arrive as negative numbers and the cast in SetTransport restores them.
constexpr TransportSetting<uint32_t> kTransportDataCommitTotalSize = {
    &KvApiToGentlParamModel::acq_transport_data_commit_total_size,
    FGenTL_FID_AcquisitionTransportDataCommit, "SetAcquisitionTransportDataCommitTotalSize",
    "GetAcquisitionTransportDataCommitTotalSize", "GetAcquisitionTransportDataCommitTotalSize_Max",
    "GetAcquisitionTransportDataCommitTotalSize_Min",
    "KvApiToGentlParamModel::SetAcquisitionTransportDataCommitTotalSize - error: kvFAPI "
    "acquisition is running\n"};
constexpr TransportSetting<int32_t> kTransportBufferSize = {
    &KvApiToGentlParamModel::acq_transport_buffer_size,
    FGenTL_FID_AcquisitionTransportBufferSize, "SetAcquisitionTransportBufferSizeBytes",
    "GetAcquisitionTransportBufferSizeBytes", "GetAcquisitionTransportBufferSizeBytes_Max",
    "GetAcquisitionTransportBufferSizeBytes_Min",
    "KvApiToGentlParamModel::SetAcquisitionTransportBufferSizeBytes - error: kvFAPI "
    "acquisition is running\n"};

// Refused while acquiring; online the feature is written first; then the
// value is stored. No range check.
template <typename T>
[[nodiscard]] int32_t SetTransport(KvApiToGentlParamModel* model, const TransportSetting<T>& setting,
                     int32_t value) {
  if (AcquisitionRunning(*model)) {
    KV_LOG(KV_DL_ERROR, "%s", setting.running_message);
    return KV_ACQUISITION_ALREADY_UP;
  }
  // Writing the device first keeps both sides in step: if SetReg fails, the function returns
  // before the record changes. Offline, only the record takes the value.
  if (model->online != 0) {
    const int32_t result = model->gentl_.SetReg(setting.feature, U32(value));
    if (result != KV_OK) return KvModelFail(result, setting.setter, kTransportFeatureLine);
  }
  (model->*setting.record).value = static_cast<T>(value);
  return KV_OK;
}

// The stored value; online the register at feature + offset is read into
// the answer (the record keeps what it had).
template <typename T>
[[nodiscard]] int32_t GetTransport(KvApiToGentlParamModel* model, const TransportSetting<T>& setting,
                     uint32_t offset, const char* getter, void* buffer) {
  T value = (model->*setting.record).value;
  if (model->online != 0) {
    // The register is read into the local copy, so a failed read leaves the caller's buffer
    // untouched.
    const int32_t result = model->gentl_.GetReg(setting.feature + offset, &value);
    if (result != KV_OK) return KvModelFail(result, getter, kTransportFeatureLine);
  }
  // The buffer is untyped, so the value is copied as bytes. The caller must provide room for
  // sizeof(T), four bytes for the settings here.
  std::memcpy(buffer, &value, sizeof(value));
  return KV_OK;
}

// Gives SetTransport the signature of the setter table. The setting is fixed at compile time, and
// the float argument is ignored because these settings are integers.
template <const auto& Setting>
[[nodiscard]] int32_t SetTransportSlot(KvApiToGentlParamModel* model, int32_t integer, float) {
  return SetTransport(model, Setting, integer);
}

// Gives GetTransport the signature of the getter table, one instance per setting and offset. The
// last argument is not used, so no size is reported through it.
template <const auto& Setting, uint32_t Offset>
[[nodiscard]] int32_t GetTransportSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  // The offset also picks the name that a failed read is logged under, so the log tells a maximum
  // or minimum query from a plain one.
  const char* getter = Offset == kMaximumOffset   ? Setting.getter_max
                       : Offset == kMinimumOffset ? Setting.getter_min
                                                  : Setting.getter;
  return GetTransport(model, Setting, Offset, getter, buffer);
}

// The increment comes from the record both online and offline; there is no register offset for it.
template <const auto& Setting>
[[nodiscard]] int32_t GetTransportIncrementSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  const auto increment = (model->*Setting.record).increment;
  std::memcpy(buffer, &increment, sizeof(increment));
  return KV_OK;
}

}  // namespace

// Recomputes what depends on the payload, in this order: aligned payload, smallest allowed budget,
// largest queue, then the queue size itself. Setters and getters call it first so that they work
// with current limits. With an aligned payload of 4000000, a unit of 1048576, a budget of 64 units
// and a queue minimum of 2, the budget minimum becomes 7 and the queue maximum 15.
int32_t KvApiToGentlParamModel::UpdateQueueSize() {
  // While acquisition runs, the queue keeps the size it was given at the
  // start, and the settings it is computed from refuse every change: the
  // image worker and a caller's getters then read the records as they are,
  // and neither writes them under the other.
  if (AcquisitionRunning(*this)) return KV_OK;
  uint32_t payload = 0;
  int32_t result = GetPayloadSize(&payload);
  // A payload of 0 has been reported by the payload getter itself.
  if (result == KV_WRONG_PARAM_VALUE) return result;
  if (result != KV_OK) return KvModelFail(result, "UpdateQueueSize", kUpdateQueueSizePayloadLine);

  // Starts at 0, which means no alignment, so an answer narrower than eight bytes leaves no
  // undefined bytes in the variable.
  uint64_t alignment = 0;
  int32_t type = INFO_DATATYPE_SIZET;
  size_t size = sizeof(alignment);
  result = gentl_.DataStreamGetInfo(kStreamInfoBufferAlignment, &type, &alignment, &size);
  if (result != KV_OK) {
    return KvModelFail(result, "UpdateQueueSize", kUpdateQueueSizeAlignmentLine);
  }
  // The next multiple of the alignment above the payload. A payload that
  // rounds past 32 bits is no buffer size at all: it is refused instead of
  // wrapping (to 0 at worst, which the count below would divide by).
  const uint64_t aligned = KvAlignPayload(payload, alignment);
  // This has to come before the cast to 32 bits. A payload of 4294967000 with an alignment of 4096
  // rounds up to 4294967296, which the cast would turn into 0.
  if (aligned > UINT32_MAX) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::UpdateQueueSize Error: imgpayloadsize %u aligned to %llu "
           "bytes is too large\n",
           payload, static_cast<unsigned long long>(aligned));
    return KV_WRONG_PARAM_VALUE;
  }
  payload = static_cast<uint32_t>(aligned);

  const uint32_t unit = U32(acq_buffer_size_unit.value);
  const uint32_t queue_minimum = U32(buffers_queue_size.minimum);
  // The budget of the smallest queue, in whole units; one that passes the
  // range of acq_buffer_size is held at its largest value.
  const uint64_t minimum_budget = unit == 0 ? 0 : uint64_t{queue_minimum} * payload / unit;
  // Stored before the budget is checked, so the new minimum stays even when the function then
  // fails on a budget of 0. A unit of 0 gives a minimum of 0 here and is refused just below.
  acq_buffer_size.minimum = static_cast<int32_t>(std::min<uint64_t>(minimum_budget, INT32_MAX));

  // One factor is widened before multiplying. In 32 bits, 4096 units of 1048576 bytes would wrap
  // to 0 and look like an empty budget.
  const uint64_t budget = static_cast<uint64_t>(unit) * U32(acq_buffer_size.value);
  // Reached when either the unit or the count is 0. The queue's maximum and value keep what they
  // had.
  if (budget == 0) {
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::UpdateQueueSize Error: buffer_size is zero\n");
    return KV_WRONG_PARAM_VALUE;
  }
  // Rounds down, so a remainder smaller than one payload does not count: 64 units of 1048576 are
  // 67108864 bytes, which hold 16 payloads of 4000000.
  const uint64_t whole_payloads = budget / payload;
  // One payload of the budget is kept out of the queue, so 16 whole payloads allow 15 images. Zero
  // is handled apart because subtracting 1 from an unsigned 0 would wrap to a huge number; a
  // budget of one payload also gives 0.
  buffers_queue_size.maximum =
      whole_payloads == 0
          ? 0
          : static_cast<int32_t>(std::min<uint64_t>(whole_payloads - 1, INT32_MAX));
  // The stored count only moves down here. When the budget grows again later, the maximum rises
  // but the count stays where it was cut.
  if (U32(buffers_queue_size.value) > U32(buffers_queue_size.maximum)) {
    buffers_queue_size.value = buffers_queue_size.maximum;
    KV_LOG(KV_DL_WARNING,
           "KvApiToGentlParamModel::UpdateQueueSize Warning: buffers_queue_size was limited by "
           "acq_buffer_size to %d\n",
           buffers_queue_size.value);
  }
  // Last, so that the minimum wins over the maximum.
  if (U32(buffers_queue_size.value) < queue_minimum) {
    // With a minimum of 2 and a maximum of 0, the step above stores 0 and this one raises it to 2.
    // The value can therefore end above the maximum.
    buffers_queue_size.value = buffers_queue_size.minimum;
  }
  return KV_OK;
}

// ---- buffers_queue_size ----

int32_t KvApiToGentlParamModel::SetAcquisitionQueueImagesCount(int32_t count) {
  // UpdateQueueSize answers KV_OK while acquisition runs, so it would not stop the change; the
  // refusal has to be made here.
  if (AcquisitionRunning(*this)) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::SetAcquisitionQueueImagesCount - error: kvFAPI acquisition "
           "is running\n");
    return KV_ACQUISITION_ALREADY_UP;
  }
  // Refreshes the maximum before the count is tested against it. This may also adjust the stored
  // count, and that adjustment remains if the new count is then refused.
  const int32_t result = UpdateQueueSize();
  if (result != KV_OK) return result;
  // Compared as unsigned: the maximum is at most 2147483647, so a negative count is above it and
  // is refused.
  if (U32(count) < U32(buffers_queue_size.minimum) ||
      U32(count) > U32(buffers_queue_size.maximum)) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter buffers_queue_size value %d is out of range (%d:%d)\n",
           count, buffers_queue_size.minimum, buffers_queue_size.maximum);
    return KV_INVALID_ARG;
  }
  buffers_queue_size.value = count;
  return KV_OK;
}

// Not a pure read: the refresh can change the stored count and the limits before the answer is
// given. On failure the output is not written. During acquisition the stored count is returned as
// it is.
int32_t KvApiToGentlParamModel::GetAcquisitionQueueImagesCount(int32_t* output) {
  const int32_t result = UpdateQueueSize();
  if (result != KV_OK) return result;
  *output = buffers_queue_size.value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetAcquisitionQueueImagesCount_Max(int32_t* output) {
  const int32_t result = UpdateQueueSize();
  if (result != KV_OK) return result;
  *output = buffers_queue_size.maximum;
  return KV_OK;
}

// Needs no refresh, because the minimum is an input of UpdateQueueSize and not one of its results.
int32_t KvApiToGentlParamModel::GetAcquisitionQueueImagesCount_Min(int32_t* output) {
  *output = buffers_queue_size.minimum;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetAcquisitionQueueImagesCount_Inc(int32_t* output) {
  *output = buffers_queue_size.increment;
  return KV_OK;
}

// Stores the count with no running check, range check or refresh. The next UpdateQueueSize outside
// acquisition brings it back within the limits.
void KvApiToGentlParamModel::StoreAcquisitionQueueImagesCount(int32_t count) {
  buffers_queue_size.value = count;
}

// ---- acq_buffer_size ----

int32_t KvApiToGentlParamModel::SetAcquisitionBufferSizeBytes(int32_t size) {
  if (AcquisitionRunning(*this)) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::SetAcquisitionBufferSizeBytes - error: kvFAPI acquisition "
           "is running\n");
    return KV_ACQUISITION_ALREADY_UP;
  }
  // The smallest allowed budget depends on the payload and the unit, so it is recomputed before
  // the new size is compared with it.
  const int32_t result = UpdateQueueSize();
  if (result != KV_OK) return result;
  if (U32(size) < U32(acq_buffer_size.minimum) || U32(size) > U32(acq_buffer_size.maximum)) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter acq_buffer_size value %d is out of range (%d:%d)\n", size,
           acq_buffer_size.minimum, acq_buffer_size.maximum);
    return KV_INVALID_ARG;
  }
  // The size must be stored before the second update, which derives the queue limits from it. With
  // a payload of 4000000 and a unit of 1048576, going from 64 to 32 units lowers the queue maximum
  // from 15 to 7, and a stored count of 10 is cut to 7. If that update fails, its error is
  // returned and the new size stays.
  acq_buffer_size.value = size;
  return UpdateQueueSize();
}

// The answer is a number of units, not bytes; multiply it by acq_buffer_size_unit to get the byte
// total.
int32_t KvApiToGentlParamModel::GetAcquisitionBufferSizeBytes(int32_t* output) {
  *output = acq_buffer_size.value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetAcquisitionBufferSizeBytes_Max(int32_t* output) {
  *output = acq_buffer_size.maximum;
  return KV_OK;
}

// Unlike the maximum, which is read as stored, the minimum is a result of UpdateQueueSize and is
// refreshed first.
int32_t KvApiToGentlParamModel::GetAcquisitionBufferSizeBytes_Min(int32_t* output) {
  const int32_t result = UpdateQueueSize();
  if (result != KV_OK) return result;
  *output = acq_buffer_size.minimum;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetAcquisitionBufferSizeBytes_Inc(int32_t* output) {
  *output = acq_buffer_size.increment;
  return KV_OK;
}

// ---- acq_buffer_size_unit ----

int32_t KvApiToGentlParamModel::SetAcquisitionBufferSizeBytesUnit_Handler(int32_t unit) {
  if (AcquisitionRunning(*this)) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::SetAcquisitionBufferSizeBytesUnit_Handler - error: kvFAPI "
           "acquisition is running\n");
    return KV_ACQUISITION_ALREADY_UP;
  }
  // The byte total stays, rounded down to whole new units. A unit that
  // leaves no whole unit of the budget (0 among them), or so many units that
  // the count passes 32 bits, is refused and nothing changes: the budget of
  // 0 it would store refuses every later buffer setting.
  const uint64_t total =
      static_cast<uint64_t>(U32(acq_buffer_size.value)) * U32(acq_buffer_size_unit.value);
  // For a total of 67108864 bytes, a new unit of 1000000 gives 67 units, and the budget shrinks to
  // 67000000 bytes. A unit of 0 is caught before the division. A negative unit is read as a large
  // unsigned one, so -1 leaves no whole unit of this total and is refused.
  const uint64_t units = unit == 0 ? 0 : total / U32(unit);
  if (units == 0 || units > UINT32_MAX) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter acq_buffer_size_unit value %d leaves acq_buffer_size "
           "out of range for a budget of %llu bytes\n",
           unit, static_cast<unsigned long long>(total));
    return KV_INVALID_ARG;
  }
  // A count above 2147483647 is kept as its bit pattern: 3000000000 is stored as -1294967296, and
  // U32 turns it back wherever the count is used in arithmetic.
  acq_buffer_size.value = static_cast<int32_t>(static_cast<uint32_t>(units));
  // Count and unit change together before the update, since it multiplies them. A new unit beside
  // the old count would give a different budget.
  acq_buffer_size_unit.value = unit;
  return UpdateQueueSize();
}

int32_t KvApiToGentlParamModel::GetAcquisitionBufferSizeBytesUnit(int32_t* output) {
  *output = acq_buffer_size_unit.value;
  return KV_OK;
}

// A unit larger than the whole budget would leave zero units, which the setter refuses, so the
// budget in bytes caps the stored maximum. The answer therefore changes with acq_buffer_size.
int32_t KvApiToGentlParamModel::GetAcquisitionBufferSizeBytesUnit_Max(int32_t* output) {
  const uint64_t total =
      static_cast<uint64_t>(U32(acq_buffer_size.value)) * U32(acq_buffer_size_unit.value);
  *output = static_cast<int32_t>(std::min<uint64_t>(U32(acq_buffer_size_unit.maximum), total));
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetAcquisitionBufferSizeBytesUnit_Min(int32_t* output) {
  *output = acq_buffer_size_unit.minimum;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetAcquisitionBufferSizeBytesUnit_Inc(int32_t* output) {
  *output = acq_buffer_size_unit.increment;
  return KV_OK;
}

// ---- transport settings ----

int32_t KvApiToGentlParamModel::SetAcquisitionTransportBufferCommit(int32_t value) {
  // This and the next two setters run the same SetTransport as the table slots, so a direct call
  // and a call through the table get the same running check and the same device-first order.
  return SetTransport(this, kTransportBufferCommit, value);
}

int32_t KvApiToGentlParamModel::SetAcquisitionTransportDataCommitTotalSize(int32_t value) {
  return SetTransport(this, kTransportDataCommitTotalSize, value);
}

int32_t KvApiToGentlParamModel::SetAcquisitionTransportBufferSizeBytes(int32_t value) {
  return SetTransport(this, kTransportBufferSize, value);
}

// Returns the stored field. UpdateQueueSize does not use it; it asks the data stream for the
// alignment each time it recomputes.
uint32_t KvApiToGentlParamModel::GetBufferSizeAlignment() const { return buffer_size_alignment; }

// ---- the getter and setter slots ----

void KvModelGetters_Fill_Buffers(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  // Only the entries for buffer settings are written; the rest of the table is left alone. The
  // table is indexed by the KV_GETTER constants, so each one must lie within its array.
  KvModelGetter* g = table->getters;
  g[KV_GETTER_ACQ_BUFFER_SIZE] = IntSlot<&Model::GetAcquisitionBufferSizeBytes>;
  g[KV_GETTER_ACQ_BUFFER_SIZE_MAX] = IntSlot<&Model::GetAcquisitionBufferSizeBytes_Max>;
  g[KV_GETTER_ACQ_BUFFER_SIZE_MIN] = IntSlot<&Model::GetAcquisitionBufferSizeBytes_Min>;
  g[KV_GETTER_ACQ_BUFFER_SIZE_INC] = IntSlot<&Model::GetAcquisitionBufferSizeBytes_Inc>;
  g[KV_GETTER_ACQ_BUFFER_SIZE_UNIT] = IntSlot<&Model::GetAcquisitionBufferSizeBytesUnit>;
  g[KV_GETTER_ACQ_BUFFER_SIZE_UNIT_MAX] =
      IntSlot<&Model::GetAcquisitionBufferSizeBytesUnit_Max>;
  g[KV_GETTER_ACQ_BUFFER_SIZE_UNIT_MIN] =
      IntSlot<&Model::GetAcquisitionBufferSizeBytesUnit_Min>;
  g[KV_GETTER_ACQ_BUFFER_SIZE_UNIT_INC] =
      IntSlot<&Model::GetAcquisitionBufferSizeBytesUnit_Inc>;
  g[KV_GETTER_BUFFERS_QUEUE_SIZE] = IntSlot<&Model::GetAcquisitionQueueImagesCount>;
  g[KV_GETTER_BUFFERS_QUEUE_SIZE_MAX] = IntSlot<&Model::GetAcquisitionQueueImagesCount_Max>;
  g[KV_GETTER_BUFFERS_QUEUE_SIZE_MIN] = IntSlot<&Model::GetAcquisitionQueueImagesCount_Min>;
  g[KV_GETTER_BUFFERS_QUEUE_SIZE_INC] = IntSlot<&Model::GetAcquisitionQueueImagesCount_Inc>;

  // The transport settings use the templates directly: offset 0 for the current value, the two
  // named offsets for the limits. A new setting needs all four entries, each naming the same
  // description.
  g[KV_GETTER_ACQ_TRANSPORT_BUFFER_COMMIT] = GetTransportSlot<kTransportBufferCommit, 0>;
  g[KV_GETTER_ACQ_TRANSPORT_BUFFER_COMMIT_MAX] =
      GetTransportSlot<kTransportBufferCommit, kMaximumOffset>;
  g[KV_GETTER_ACQ_TRANSPORT_BUFFER_COMMIT_MIN] =
      GetTransportSlot<kTransportBufferCommit, kMinimumOffset>;
  g[KV_GETTER_ACQ_TRANSPORT_BUFFER_COMMIT_INC] = GetTransportIncrementSlot<kTransportBufferCommit>;
  g[KV_GETTER_ACQ_TRANSPORT_DATA_COMMIT_TOTAL_SIZE] =
      GetTransportSlot<kTransportDataCommitTotalSize, 0>;
  g[KV_GETTER_ACQ_TRANSPORT_DATA_COMMIT_TOTAL_SIZE_MAX] =
      GetTransportSlot<kTransportDataCommitTotalSize, kMaximumOffset>;
  g[KV_GETTER_ACQ_TRANSPORT_DATA_COMMIT_TOTAL_SIZE_MIN] =
      GetTransportSlot<kTransportDataCommitTotalSize, kMinimumOffset>;
  g[KV_GETTER_ACQ_TRANSPORT_DATA_COMMIT_TOTAL_SIZE_INC] =
      GetTransportIncrementSlot<kTransportDataCommitTotalSize>;
  g[KV_GETTER_ACQ_TRANSPORT_BUFFER_SIZE] = GetTransportSlot<kTransportBufferSize, 0>;
  g[KV_GETTER_ACQ_TRANSPORT_BUFFER_SIZE_MAX] =
      GetTransportSlot<kTransportBufferSize, kMaximumOffset>;
  g[KV_GETTER_ACQ_TRANSPORT_BUFFER_SIZE_MIN] =
      GetTransportSlot<kTransportBufferSize, kMinimumOffset>;
  g[KV_GETTER_ACQ_TRANSPORT_BUFFER_SIZE_INC] = GetTransportIncrementSlot<kTransportBufferSize>;
}

// The counterpart for setters. Only the settings themselves get an entry; their minimum, maximum
// and increment have getter slots alone.
void KvModelSetters_Fill_Buffers(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  KvModelSetter* s = table->setters;
  s[KV_SETTER_ACQ_BUFFER_SIZE] = IntSetterSlot<&Model::SetAcquisitionBufferSizeBytes>;
  s[KV_SETTER_ACQ_BUFFER_SIZE_UNIT] =
      IntSetterSlot<&Model::SetAcquisitionBufferSizeBytesUnit_Handler>;
  s[KV_SETTER_BUFFERS_QUEUE_SIZE] = IntSetterSlot<&Model::SetAcquisitionQueueImagesCount>;
  // These slots do no range check, unlike the two size setters and the unit setter above, which
  // refuse values that do not fit the budget.
  s[KV_SETTER_ACQ_TRANSPORT_BUFFER_COMMIT] = SetTransportSlot<kTransportBufferCommit>;
  s[KV_SETTER_ACQ_TRANSPORT_DATA_COMMIT_TOTAL_SIZE] =
      SetTransportSlot<kTransportDataCommitTotalSize>;
  s[KV_SETTER_ACQ_TRANSPORT_BUFFER_SIZE] = SetTransportSlot<kTransportBufferSize>;
}
