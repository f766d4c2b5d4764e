# Run by cpack after it has installed a package's files into its staging folder: for the
# .tar.gz, each program's debug symbols go into an archive of their own, below
# usr/lib/debug/.build-id/ by build id, and the program keeps a link to them, with the very
# commands that the Debian generator uses for its debug package (so that both packages hold
# the same programs, byte for byte). The Debian generator does its own split.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(debug_root "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym")
file(REMOVE_RECURSE "${debug_root}")
file(GLOB programs LIST_DIRECTORIES false "${stage}/usr/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND env LC_ALL=C ${CPACK_READELF_EXECUTABLE} -n "${program}"
                  OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "no build id in ${program}")
  endif()
  set(rel "usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(dir "${debug_root}/${rel}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  foreach(step "--only-keep-debug;${program};${debug_root}/${rel}" "--strip-unneeded;${program}"
               "--add-gnu-debuglink=${debug_root}/${rel};${program}")
    execute_process(COMMAND ${CPACK_OBJCOPY_EXECUTABLE} ${step} RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objcopy ${step}: ${err}")
    endif()
  endforeach()
endforeach()
set(archive "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}-dbgsym-${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.tar.gz")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf "${archive}" usr WORKING_DIRECTORY "${debug_root}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot make ${archive}")
endif()
message(STATUS "debug symbols: ${archive}")
