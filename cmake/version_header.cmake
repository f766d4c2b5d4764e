# Writes the programs' version header from the repository's tags or commit, the same version
# as the packages'; the file is replaced only when the text changes, so that a build without
# a new commit recompiles nothing.
# usage: cmake -DSOURCE_DIR=... -DOUT=... -P version_header.cmake
include(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)
unit_package_version("${SOURCE_DIR}" version)
file(WRITE "${OUT}.new" "// Generated at build time from the repository's tags or commit.\n#pragma once\n\n"
     "inline constexpr const char* kUnitVersion = \"${version}\";\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
