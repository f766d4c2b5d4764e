# The programs' version as a generated header (unit_version.h, kUnitVersion): worked out on
# every build, so that it follows new commits as the packages' version does.
set(UNIT_VERSION_DIR ${CMAKE_BINARY_DIR}/generated/version)
add_custom_target(unit_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${UNIT_VERSION_DIR}/unit_version.h
          -P ${PROJECT_SOURCE_DIR}/cmake/version_header.cmake
  BYPRODUCTS ${UNIT_VERSION_DIR}/unit_version.h
  COMMENT "" VERBATIM)
add_library(unit_version INTERFACE)
target_include_directories(unit_version INTERFACE ${UNIT_VERSION_DIR})
add_dependencies(unit_version unit_version_header)
