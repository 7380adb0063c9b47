/* A camera API user written in C against the public header only: lists
 * three generic simulated cameras, opens cameras by index and by each kind
 * of identifier, keeps two open at once, reads and writes parameters of an
 * open camera, takes images in records of several sizes under both buffer
 * policies, and closes them. Exits 0 when every check held; otherwise
 * prints the failed checks and exits 1. */
#include <stdio.h>
#include <string.h>

#include "Include/kvFAPI/kvApi.h"

/* Counts failed checks over the whole run; main turns a nonzero count into exit status 1. */
static int failures = 0;

/* A failed check is counted and the run goes on, so code that needs a handle must still test it
   for NULL itself. The do/while form makes the macro one statement, which lets it follow an if
   without braces. */
#define CHECK(condition)                                         \
  do {                                                           \
    if (!(condition)) {                                          \
      fprintf(stderr, "check failed, line %d: %s\n", __LINE__,   \
              #condition);                                       \
      failures += 1;                                             \
    }                                                            \
  } while (0)

/* Both writes pass a NULL handle, since they come before a camera is opened. The result is that of
   the count write alone. A count of 3 writes 0 to auto_bandwidth_calculation, a count of 0 writes
   1. */
static int32_t set_count(int32_t count) {
  /* No bandwidth measurement at open while simulators are listed. */
  int32_t no_measurement = count == 0 ? 1 : 0;
  kvSetParam(NULL, "auto_bandwidth_calculation", &no_measurement,
             sizeof(no_measurement), kvTypeInteger);
  return kvSetParam(NULL, "cam_simulators_count", &count, sizeof(count),
                    kvTypeInteger);
}

/* Leaves three simulators listed, which check_two_open and the check_open_by calls in main rely on
   without setting a count themselves. */
static void check_list(void) {
  uint32_t count = 0;
  CHECK(set_count(3) == KV_OK);
  CHECK(kvGetNumberDevices(&count) == KV_OK);
  CHECK(count == 3);
  for (uint32_t i = 0; i < count; ++i) {
    char text[64];
    char expected[64];
    CHECK(kvGetDeviceInfoString(i, "device_sn", text, sizeof(text)) == KV_OK);
    /* Indices start at 0 but serial numbers and user ids at 1: index 0 expects "00000001" and
       "User_1". */
    snprintf(expected, sizeof(expected), "%08u", i + 1);
    CHECK(strcmp(text, expected) == 0);
    CHECK(kvGetDeviceInfoString(i, "device_user_id", text, sizeof(text)) ==
          KV_OK);
    snprintf(expected, sizeof(expected), "User_%u", i + 1);
    CHECK(strcmp(text, expected) == 0);
    CHECK(kvGetDeviceInfoString(i, "device_name", text, sizeof(text)) ==
          KV_OK);
    CHECK(strcmp(text, "Camera_Simulator") == 0);
  }
}

/* Index 0 has serial number 00000001, so opening 00000002 must give a different camera and a
   different handle while the first is still open. */
static void check_two_open(void) {
  KVHANDLE first = NULL;
  KVHANDLE second = NULL;
  CHECK(kvOpenDevice(0, &first) == KV_OK);
  CHECK(kvOpenDeviceBy(KV_OPEN_BY_SN, "00000002", &second) == KV_OK);
  CHECK(first != NULL && second != NULL && first != second);
  CHECK(kvCloseDevice(first) == KV_OK);
  CHECK(kvCloseDevice(second) == KV_OK);
}

/* Checks that the identifier opens some camera; which one it was is not compared. */
static void check_open_by(uint32_t selector, const char* identifier) {
  KVHANDLE handle = NULL;
  CHECK(kvOpenDeviceBy(selector, identifier, &handle) == KV_OK);
  CHECK(handle != NULL);
  if (handle != NULL) CHECK(kvCloseDevice(handle) == KV_OK);
}

/* Separates two refusals: a non-NULL pointer that is no handle answers KV_INVALID_HANDLE, a
   missing argument KV_INVALID_ARG. The foreign block is 64 bytes of real memory, so a library that
   looks into it to recognise a handle has something to read. */
static void check_refusals(void) {
  uint32_t foreign[16] = {0x12345678u};
  KVHANDLE handle = NULL;
  uint32_t size = 4;
  uint32_t type = kvTypeInteger;
  int32_t value = 0;
  CHECK(kvStartAcquisition(foreign) == KV_INVALID_HANDLE);
  CHECK(kvGetParam(foreign, "width", &value, &size, &type) ==
        KV_INVALID_HANDLE);
  CHECK(kvGetNumberDevices(NULL) == KV_INVALID_ARG);
  CHECK(kvOpenDevice(0, NULL) == KV_INVALID_ARG);
  CHECK(kvOpenDeviceBy(KV_OPEN_BY_SN, NULL, &handle) == KV_INVALID_ARG);
  CHECK(kvStartAcquisition(NULL) == KV_INVALID_ARG);
  CHECK(kvGetParam(NULL, NULL, &value, &size, &type) == KV_INVALID_ARG);
  CHECK(kvSetParam(NULL, "debug_level", NULL, 4, kvTypeInteger) ==
        KV_INVALID_ARG);
}

/* Expects the values a simulator has right after opening, so nothing may be written to the camera
   before these reads. */
static void check_reads(void) {
  KVHANDLE handle = NULL;
  CHECK(set_count(3) == KV_OK);
  CHECK(kvOpenDevice(0, &handle) == KV_OK);
  if (handle == NULL) return;
  {
    const struct {
      const char* name;
      int32_t expected;
    } cases[] = {{"exposure", 1000000}, {"width", 1024}, {"height", 512}};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
      /* Starting from -1, a read that stores nothing cannot match an expected value. Size and type
         are passed by address, so each pass sets them afresh. */
      int32_t value = -1;
      uint32_t size = sizeof(value);
      uint32_t type = kvTypeInteger;
      CHECK(kvGetParam(handle, cases[i].name, &value, &size, &type) == KV_OK);
      CHECK(value == cases[i].expected);
      CHECK(size == sizeof(value));
      /* CHECK prints only the text of its condition; this adds the value that was read. */
      if (value != cases[i].expected) {
        fprintf(stderr, "%s read %d\n", cases[i].name, (int)value);
      }
    }
  }
  {
    char text[64];
    uint32_t size = sizeof(text);
    uint32_t type = kvTypeString;
    /* With the buffer full of 'x', a terminator can only come from the call. The memchr test runs
       first, so strcmp never runs past the 64 bytes. */
    memset(text, 'x', sizeof(text));
    CHECK(kvGetParam(handle, "device_sn", text, &size, &type) == KV_OK);
    CHECK(memchr(text, 0, sizeof(text)) != NULL &&
          strcmp(text, "00000001") == 0);
  }
  {
    int32_t value = 0;
    uint32_t size = sizeof(value);
    uint32_t type = kvTypeInteger;
    CHECK(kvGetParam(handle, "no_such_parameter", &value, &size, &type) ==
          KV_NOT_SUPPORTED_PARAM);
  }
  CHECK(kvCloseDevice(handle) == KV_OK);
}

static void check_writes(void) {
  KVHANDLE handle = NULL;
  CHECK(set_count(3) == KV_OK);
  CHECK(kvOpenDevice(0, &handle) == KV_OK);
  if (handle == NULL) return;
  {
    float exposure = 20000.0f;
    float read = 0.0f;
    uint32_t size = sizeof(read);
    uint32_t type = kvTypeFloat;
    CHECK(kvSetParam(handle, "exposure", &exposure, sizeof(exposure),
                     kvTypeFloat) == KV_OK);
    CHECK(kvGetParam(handle, "exposure", &read, &size, &type) == KV_OK);
    /* Exact comparison works because 20000 has an exact float representation. */
    CHECK(read == 20000.0f);
    CHECK(kvSetParam(handle, "exposure:settable", &exposure, sizeof(exposure),
                     kvTypeFloat) == KV_OK);
  }
  {
    int32_t value = 1;
    uint32_t type;
    /* Name, value and size stay the same in each pass, so the type alone has to cause the refusal. */
    for (type = 3; type <= 5; ++type) {
      CHECK(kvSetParam(handle, "exposure", &value, sizeof(value), type) ==
            KV_WRONG_PARAM_TYPE);
    }
    CHECK(kvSetParam(handle, "no_such_parameter", &value, sizeof(value),
                     kvTypeInteger) == KV_NOT_SUPPORTED_PARAM);
  }
  CHECK(kvCloseDevice(handle) == KV_OK);
}

/* Returns the status instead of checking it, so a failed CHECK reports the caller's line and
   parameter. */
static int32_t set_int(KVHANDLE handle, const char* name, int32_t value) {
  return kvSetParam(handle, name, &value, sizeof(value), kvTypeInteger);
}

/* Runs a full cycle on a newly opened camera: configure, refuse an image before the start, fetch
   with three record sizes, stop, refuse again. image.size tells the library how large the caller's
   record is. */
static void check_images(int32_t policy) {
  KVHANDLE handle = NULL;
  KV_IMG image;
  unsigned char* bytes = (unsigned char*)&image;
  float exposure = 10000.0f;
  uint32_t previous = 0;
  size_t i;
  CHECK(set_count(1) == KV_OK);
  CHECK(kvOpenDevice(0, &handle) == KV_OK);
  if (handle == NULL) return;
  /* Mono12p images; the open leaves Mono8 in the camera. */
  CHECK(set_int(handle, "transport_pixel_format", 0x010C0047) == KV_OK);
  CHECK(set_int(handle, "imgdataformat", KV_FRM_TRANSPORT_DATA) == KV_OK);
  CHECK(set_int(handle, "width", 256) == KV_OK);
  CHECK(set_int(handle, "height", 64) == KV_OK);
  CHECK(set_int(handle, "buffer_policy", policy) == KV_OK);
  CHECK(kvSetParam(handle, "exposure", &exposure, sizeof(exposure),
                   kvTypeFloat) == KV_OK);
  memset(&image, 0, sizeof(image));
  image.size = sizeof(image);
  CHECK(kvGetImage(handle, 100, &image) == KV_ACQUISITION_STOPED);
  CHECK(kvStartAcquisition(handle) == KV_OK);

  /* Too small a record. */
  memset(&image, 0x5A, sizeof(image));
  /* One byte below the smallest size accepted, which the next fetch uses. */
  image.size = 35;
  CHECK(kvGetImage(handle, 5000, &image) == KV_INVALID_ARG);

  /* 36 bytes: nothing from offset 36 on is touched. */
  memset(&image, 0x5A, sizeof(image));
  image.size = 36;
  /* The fill left a meaningless pointer and size here. Clearing them means that the non-NULL
     pointer checked below was set by the call. */
  image.image_data = NULL;
  image.image_data_size = 0;
  CHECK(kvGetImage(handle, 5000, &image) == KV_OK);
  CHECK(image.image_data != NULL);
  /* Two 12-bit pixels share three bytes: 256 * 64 = 16384 pixels take 24576 bytes. */
  CHECK(image.image_data_size == 256 * 64 * 3 / 2);
  CHECK(image.frm == KV_FRM_TRANSPORT_DATA);
  CHECK(image.width == 256 && image.height == 64);
  for (i = 36; i < sizeof(image); ++i) CHECK(bytes[i] == 0x5A);
  previous = image.frame_number;

  /* 312 bytes: every field; the first record that reaches the
   * acquisition frame number counts from 1. */
  memset(&image, 0x5A, sizeof(image));
  image.size = sizeof(image);
  image.image_data = NULL;
  CHECK(kvGetImage(handle, 5000, &image) == KV_OK);
  /* Only a larger number is asked for, not the next one, so frames passed over between the two
     calls do no harm. */
  CHECK(image.frame_number > previous);
  CHECK(image.acquisition_frame_number == 1);
  CHECK(image.transport_frm == image.format);
  CHECK(image.ActiveAreaWidth == 256 && image.Area0Left == 0);
  /* These two must be written as zero, while reserved0 and reserved3 below must keep the 0x5A
     fill. */
  CHECK(image.reserved1 == 0 && image.reserved2 == 0);
  CHECK(image.exposure_us == 10000);
  /* 4095 is the largest 12-bit value, 2^12 - 1. */
  CHECK(image.saturation == 4095.0);
  CHECK(image.cfa == KV_CFA_NONE);
  CHECK(image.data_sign == KV_DATA_SM_UNSIGNED);
  CHECK(image.downsampling_x == 1 && image.downsampling_x_ratio == 1.0f);
  CHECK(image.user_data == 0);
  CHECK(image.reserved0 == 0x5A5A5A5Au && image.reserved3 == 0x5A5A5A5Au);

  CHECK(kvStopAcquisition(handle) == KV_OK);
  CHECK(kvGetImage(handle, 0, &image) == KV_ACQUISITION_STOPED);
  /* Acquisition is stopped here as well, so this shows that a missing record is reported ahead of
     the stopped state. */
  CHECK(kvGetImage(handle, 0, NULL) == KV_INVALID_ARG);
  CHECK(kvCloseDevice(handle) == KV_OK);
}

/* 0x10 has its low four bits clear and a 1 in bits 4-7, hence one device and no generic one. The
   count starts at 99 so that a call that stores nothing is noticed. */
static void check_no_generic_camera(void) {
  uint32_t count = 99;
  char type[32] = {0};
  /* Bits 4-7 list simulated PCIe cameras only. */
  CHECK(set_count(0x10) == KV_OK);
  CHECK(kvGetNumberDevices(&count) == KV_OK);
  CHECK(count == 1);
  CHECK(kvGetDeviceInfoString(0, "device_type", type, sizeof(type)) == KV_OK);
  CHECK(strcmp(type, "PCIeSim") == 0);
}

/* check_list has to come first, and no other count may be set before the check_open_by calls:
   "User_3" exists only with three simulators listed. The later checks that need a certain list set
   it themselves. */
int main(void) {
  check_list();
  check_two_open();
  check_open_by(KV_OPEN_BY_USER_ID, "User_3");
  check_open_by(KV_OPEN_BY_INST_PATH, "Camera_Simulator_Path");
  check_open_by(KV_OPEN_BY_LOC_PATH, "Camera_Simulator_Path");
  check_refusals();
  check_reads();
  check_writes();
  check_images(KV_BP_UNSAFE);
  check_images(KV_BP_SAFE);
  check_no_generic_camera();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    /* The status is 1 and not the count, since POSIX keeps only the low 8 bits and 256 failures
       would read as success. */
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
