// The parameter model's state at construction and its resources.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"

namespace {

// T is deduced from the record and from each number, so they must agree: a float record needs
// literals such as 0.0f, not 0. EXPECT_EQ compares floats exactly, without a tolerance. The name
// goes into the message because a failure is reported at a line in here, not at the caller's line.
template <typename T>
void ExpectRecord(const KvParamRecord<T>& record, T value, T minimum, T maximum,
                  T increment, const char* name) {
  EXPECT_EQ(value, record.value) << name;
  EXPECT_EQ(minimum, record.minimum) << name;
  EXPECT_EQ(maximum, record.maximum) << name;
  EXPECT_EQ(increment, record.increment) << name;
}

TEST(ParamModelDefaults, RecordsStartAtTheirDefaults) {
  auto model = std::make_unique<KvApiToGentlParamModel>();
  ExpectRecord(model->exposure, 1000.0f, 0.0f, 0.0f, 1.0f, "exposure");
  ExpectRecord(model->gain, 0.0f, 0.0f, 0.0f, 1.0f, "gain");
  ExpectRecord(model->wb_kr, 1.0f, 0.0f, 10.0f, 0.001f, "wb_kr");
  ExpectRecord(model->gammaY, 0.47f, 0.3f, 1.0f, 0.001f, "gammaY");
  ExpectRecord(model->sharpness, 0.0f, -4.0f, 4.0f, 0.001f, "sharpness");
  // The value of 1000 lies above the maximum of 100. The check pins what construction leaves, so
  // code that reads this record must not assume that a fresh value is within its range.
  ExpectRecord(model->lens_focus_distance, 1000.0f, 0.0f, 100.0f, 1.0f,
               "lens_focus_distance");
  ExpectRecord(model->width, 0, 0, 0, 1, "width");
  ExpectRecord(model->isexist, 1, 0, 1, 1, "isexist");
  ExpectRecord(model->output_bit_depth, 0, 8, 16, 2, "output_bit_depth");
  ExpectRecord(model->acq_buffer_size, 100000000, 0, 0x7FFFFFFF, 1, "acq_buffer_size");
  ExpectRecord(model->buffers_queue_size, 4, 2, 0x7FFFFFFF, 1, "buffers_queue_size");
  ExpectRecord(model->device_temperature_element_sel, 11, 11, 32, 1,
               "device_temperature_element_sel");
  ExpectRecord(model->user_set_default, 0, 13, 13, 1, "user_set_default");
  ExpectRecord<uint32_t>(model->transport_pixel_format, 0x01080001u, 0x01080001u,
                         0x8003030Eu, 1u, "transport_pixel_format");
  ExpectRecord<uint32_t>(model->image_user_data, 0u, 0u, 0xFFFFFFFFu, 1u,
                         "image_user_data");
  // The literals are int while the record holds int64_t, so T would be deduced two ways and the
  // call would not compile. Naming T makes the literals convert.
  ExpectRecord<int64_t>(model->timestamp, 0, 0, 1, 1, "timestamp");
  ExpectRecord<int64_t>(model->free_ffs_size, 0, 0, 100, 1, "free_ffs_size");
}

TEST(ParamModelDefaults, RangesThatTheOpenMustReplaceStartOutOfOrder) {
  auto model = std::make_unique<KvApiToGentlParamModel>();
  // Maximum below minimum, value below minimum.
  ExpectRecord(model->concat_img_count, 1, 1, 0, 1, "concat_img_count");
  // Here 0 lies below the minimum of 1, and the next record holds 0 under a minimum of 8.
  ExpectRecord(model->proc_num_threads, 0, 1, 61, 1, "proc_num_threads");
  ExpectRecord(model->sensor_bit_depth, 0, 8, 14, 1, "sensor_bit_depth");
}

TEST(ParamModelDefaults, ColourCorrectionCacheIsNotTheIdentity) {
  auto model = std::make_unique<KvApiToGentlParamModel>();
  const KvParamRecord<float>* cells[16] = {
      &model->ccMTX00, &model->ccMTX01, &model->ccMTX02, &model->ccMTX03,
      &model->ccMTX10, &model->ccMTX11, &model->ccMTX12, &model->ccMTX13,
      &model->ccMTX20, &model->ccMTX21, &model->ccMTX22, &model->ccMTX23,
      &model->ccMTX30, &model->ccMTX31, &model->ccMTX32, &model->ccMTX33};
  // The cells are listed row by row, so index i is row i / 4, column i % 4. Ones stand at 0, 5 and
  // 10 on the diagonal and at 14, which is row 3, column 2 (ccMTX32). The last diagonal cell,
  // ccMTX33 at index 15, starts at 0.
  for (int i = 0; i < 16; ++i) {
    const bool one = i == 0 || i == 5 || i == 10 || i == 14;
    ExpectRecord(*cells[i], one ? 1.0f : 0.0f, -8.0f, 8.0f, 0.001f, "ccMTX");
  }
}

TEST(ParamModelDefaults, TextsLinksAndFlagsStartEmpty) {
  // Construct over dirty memory: the constructor must set every member.
  void* memory = std::malloc(sizeof(KvApiToGentlParamModel));
  ASSERT_NE(nullptr, memory);
  // A nonzero fill makes a forgotten member visible: it would read back as 0xA5 bytes, where fresh
  // memory might happen to hold the zeros expected below.
  std::memset(memory, 0xA5, sizeof(KvApiToGentlParamModel));
  auto* model = new (memory) KvApiToGentlParamModel();
  EXPECT_STREQ("", model->device_sn_text);
  EXPECT_STREQ("", model->version_text);
  EXPECT_STREQ("", model->api_progress_callback_text);
  // ASSERT stops at the first bad byte; EXPECT would print a failure for each byte of the context.
  for (uint8_t byte : model->gentl_stream_context) ASSERT_EQ(0, byte);
  EXPECT_EQ(nullptr, model->processors_chain);
  EXPECT_EQ(nullptr, model->top_context);
  EXPECT_EQ(nullptr, model->gentl_.ctx_);
  EXPECT_EQ(0, model->online);
  EXPECT_EQ(0, model->processing_only);
  EXPECT_EQ(0, model->acquisition_running);
  EXPECT_EQ(0u, model->buffer_size_alignment);
  EXPECT_EQ(1.0f, model->ext_feature_values);
  EXPECT_EQ(0, model->ext_feature_value_set);
  for (int32_t mode : model->gpi_mode_by_input) EXPECT_EQ(0, mode);
  for (const FrameContext& context : model->frame_context_) {
    ASSERT_EQ(0u, context.mode_id);
    ASSERT_EQ(0.0f, context.exposure);
  }
  for (const KvSensorDefectFile& file : model->sensor_defect_files) {
    EXPECT_EQ(nullptr, file.buffer);
    EXPECT_EQ(0u, file.allocated_length);
  }
  EXPECT_EQ(0, model->rescan_pixel_formats);
  EXPECT_EQ(0u, model->processed_image_count);
  // Placement new has no matching delete expression, so the destructor is called by hand and the
  // block then goes back to free, the partner of the malloc above.
  model->~KvApiToGentlParamModel();
  std::free(memory);
}

TEST(ParamModelResources, FreeResourcesReleasesOnlyAllocatedDefectFiles) {
  auto model = std::make_unique<KvApiToGentlParamModel>();
  model->FreeResources();  // never filled: nothing to free
  EXPECT_EQ(nullptr, model->sensor_defect_files[0].buffer);

  // The model owns this buffer from here on. It has to come from malloc and be handed over
  // together with its length, as FreeResources releases it and then resets both the pointer and
  // allocated_length, which is why a repeated call finds nothing.
  model->sensor_defect_files[1].buffer = static_cast<uint8_t*>(std::malloc(64));
  model->sensor_defect_files[1].allocated_length = 64;
  model->sensor_defect_files[1].loaded_length = 10;
  model->sensor_defect_files[1].loaded = 1;
  model->FreeResources();  // freed (AddressSanitizer reports a leak otherwise)
  EXPECT_EQ(nullptr, model->sensor_defect_files[1].buffer);
  EXPECT_EQ(0u, model->sensor_defect_files[1].allocated_length);
  model->FreeResources();  // a second call frees nothing
  EXPECT_EQ(nullptr, model->sensor_defect_files[1].buffer);
}

TEST(ParamModelVersions, VersionSelectorCopiesOneOfTheNineTexts) {
  auto model = std::make_unique<KvApiToGentlParamModel>();
  KvModelSetText(model->api_version_text, "api");
  KvModelSetText(model->factory_set_version_text, "factory");
  // Selectors count from 0, so 8 picks the last text, and the selector record remembers the
  // choice. The next one, 9, is refused with 11 and leaves version_text as the call before it set
  // it.
  EXPECT_EQ(0, model->SelectVersionText(8));
  EXPECT_STREQ("factory", model->version_text);
  EXPECT_EQ(8, model->version_selector.value);
  EXPECT_EQ(11, model->SelectVersionText(9));
  EXPECT_STREQ("factory", model->version_text);
}

}  // namespace
