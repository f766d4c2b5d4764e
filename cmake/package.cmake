# Install rules and packages: what goes onto a unit is the three programs and nothing else of
# the tree. The stand-ins of sim/ install only as their own component, on request, for the
# machines that bring units up.
include(GNUInstallDirs)

# The unit's programs. A program whose target this tree does not have is left out, so the
# rules take each one as it arrives.
set(UNIT_PROGRAMS aucast duplexa panelutil)
set(UNIT_PROGRAM_SUMMARY_aucast "the audio streaming daemon")
set(UNIT_PROGRAM_SUMMARY_duplexa "the intercom daemon")
set(UNIT_PROGRAM_SUMMARY_panelutil "the display board's command-line tool")

set(UNIT_PACKAGE_NAME unit-audio)
set(UNIT_PACKAGE_MAINTAINER "Unit audio software team <audio-software@unit.invalid>"
    CACHE STRING "Maintainer field of the unit's Debian package")

# Called once every subdirectory has declared its targets.
function(unit_install_rules)
  set(programs "")
  foreach(p IN LISTS UNIT_PROGRAMS)
    if(TARGET ${p})
      list(APPEND programs ${p})
    endif()
  endforeach()
  install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT unit)

  # Every program of sim/, and only with `cmake --install BUILD --component bringup`.
  get_property(sim_targets DIRECTORY ${PROJECT_SOURCE_DIR}/sim PROPERTY BUILDSYSTEM_TARGETS)
  set(standins "")
  foreach(t IN LISTS sim_targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND standins ${t})
    endif()
  endforeach()
  install(TARGETS ${standins} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT bringup EXCLUDE_FROM_ALL)

  # One package of the unit component: a .tar.gz to unpack at / and a Debian package, both
  # with the programs stripped in usr/bin.
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_NAME ${UNIT_PACKAGE_NAME})
  set(CPACK_PACKAGE_VENDOR "Unit audio software team")
  set(program_text "")
  foreach(p IN LISTS programs)
    list(APPEND program_text "${p}, ${UNIT_PROGRAM_SUMMARY_${p}}")
  endforeach()
  list(JOIN program_text "; " program_text)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio software of the transmission unit")
  set(CPACK_PACKAGE_CONTACT "${UNIT_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_COMPONENTS_ALL unit)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UNIT_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The programs of the unit's board, in /usr/bin: ${program_text}.")
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  if(CMAKE_CROSSCOMPILING)
    # The cross toolchain names the processor as Debian names the architecture.
    set(UNIT_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE UNIT_PACKAGE_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${UNIT_PACKAGE_ARCH})
  # dpkg-shlibdeps finds the libraries of a cross build below the toolchain's root.
  set(UNIT_SHLIB_DIRS "")
  if(CMAKE_CROSSCOMPILING)
    foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
      list(APPEND UNIT_SHLIB_DIRS ${root}/lib)
    endforeach()
  endif()

  # The version and the dependencies are worked out when a package is made, not here, so
  # that they follow new commits and the programs as last built.
  list(TRANSFORM programs PREPEND "$<TARGET_FILE:" OUTPUT_VARIABLE program_files)
  list(TRANSFORM program_files APPEND ">")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package_programs.cmake
       CONTENT "set(UNIT_PACKAGE_FILES \"${program_files}\")\n")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package_config.cmake.in
                 ${CMAKE_BINARY_DIR}/package_config.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package_config.cmake)
  include(CPack)
endfunction()
