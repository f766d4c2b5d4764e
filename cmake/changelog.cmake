# Writes the Debian package's changelog.Debian.gz for the version of the repository's tags
# or commit, compressed as Debian wants it (gzip -9n: no name, no time stamp).
# usage: cmake -DSOURCE_DIR=... -DOUT=.../changelog.Debian.gz -DPACKAGE=... -DREVISION=-N -DMAINTAINER=...
#              -P changelog.cmake
include(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)
unit_package_version("${SOURCE_DIR}" version)
# The commit's date and hash: the same text for the same commit, whenever it is built.
execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%cD%n%h
                OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(rc EQUAL 0 AND commit MATCHES "^([^\n]+)\n([0-9a-f]+)$")
  set(date "${CMAKE_MATCH_1}")
  set(entry "Built from commit ${CMAKE_MATCH_2}.")
else()
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(entry "Built outside a checkout.")
endif()
# Built aside and copied only when it differs, so that a rebuild changes nothing.
set(dir "${OUT}.d")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/changelog.Debian"
     "${PACKAGE} (${version}${REVISION}) unstable; urgency=medium\n\n  * ${entry}\n\n -- ${MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9nf "${dir}/changelog.Debian" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${dir}/changelog.Debian")
endif()
file(COPY_FILE "${dir}/changelog.Debian.gz" "${OUT}" ONLY_IF_DIFFERENT)
