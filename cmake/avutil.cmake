find_package(PkgConfig REQUIRED)
pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET libavutil)
add_library(avutil_crc INTERFACE)
target_link_libraries(avutil_crc INTERFACE PkgConfig::AVUTIL)
