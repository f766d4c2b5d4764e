# `avutil_crc`: the CRC facility of libavutil, all the multiplexer takes from it.
# Native builds use the system library. Debian has no libavutil for the cross target, so
# there a small build of our own with the same functions stands in; it is used nowhere else.
if(CMAKE_CROSSCOMPILING)
  add_library(avutil_crc STATIC ${PROJECT_SOURCE_DIR}/cross/avutil/avutil_crc.cpp)
  target_include_directories(avutil_crc SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/cross/avutil)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBAVUTIL REQUIRED IMPORTED_TARGET libavutil)
  add_library(avutil_crc INTERFACE)
  target_link_libraries(avutil_crc INTERFACE PkgConfig::LIBAVUTIL)
endif()
