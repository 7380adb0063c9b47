# Imported targets for the Debian packages the system builds against.
# Each is found once here so that subsystem folders only name the target.

find_path(INIPARSER_INCLUDE_DIR iniparser.h PATH_SUFFIXES iniparser REQUIRED)
find_library(INIPARSER_LIBRARY iniparser REQUIRED)
add_library(kv_dep_iniparser INTERFACE)
target_include_directories(kv_dep_iniparser INTERFACE "${INIPARSER_INCLUDE_DIR}")
target_link_libraries(kv_dep_iniparser INTERFACE "${INIPARSER_LIBRARY}")

find_package(pugixml REQUIRED)

find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
add_library(kv_dep_tinyxml INTERFACE)
target_include_directories(kv_dep_tinyxml INTERFACE "${TINYXML_INCLUDE_DIR}")
target_link_libraries(kv_dep_tinyxml INTERFACE "${TINYXML_LIBRARY}")

find_package(ZLIB REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
add_library(kv_dep_libusb INTERFACE)
target_link_libraries(kv_dep_libusb INTERFACE PkgConfig::LIBUSB)

# libzip: under the zip archive wrapper (Libs/zip).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_library(kv_dep_libzip INTERFACE)
target_link_libraries(kv_dep_libzip INTERFACE PkgConfig::LIBZIP)

# libcurl: the console's HTTP transfers to the update server.
find_package(CURL REQUIRED)

# libtiff: the flat-field stage reads its reference images with it; the
# tests and benchmarks write their TIFF fixtures with it.
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
add_library(kv_dep_tiff INTERFACE)
target_link_libraries(kv_dep_tiff INTERFACE PkgConfig::LIBTIFF)

# Little CMS 2: profiles and transforms of the colour-management stage, and
# its plug-in interface for the stage's own 8-bit transform workers.
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)
add_library(kv_dep_lcms2 INTERFACE)
target_link_libraries(kv_dep_lcms2 INTERFACE PkgConfig::LCMS2)

if(KVADM_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KVADM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# OpenCV core and imgproc: reference results for tests and benchmarks only
# (the product does not use it). The Debian packages ship neither a CMake
# nor a pkg-config file, so the headers and the two libraries are found
# directly.
if(KVADM_BUILD_TESTS OR KVADM_BUILD_BENCH)
  find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
  find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
  add_library(kv_dep_opencv INTERFACE)
  target_include_directories(kv_dep_opencv SYSTEM INTERFACE "${OPENCV_INCLUDE_DIR}")
  target_link_libraries(kv_dep_opencv INTERFACE "${OPENCV_IMGPROC_LIBRARY}"
                        "${OPENCV_CORE_LIBRARY}")
endif()
