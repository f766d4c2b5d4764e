# Install rules and packages: what goes onto a unit is the three programs, the service units
# that start the daemons, their helper and the package's documents, and nothing else of the
# tree. The stand-ins of sim/ install only as their own component, on request, for the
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
# The Debian revision of the package: the packaging of a given version of the programs.
set(UNIT_PACKAGE_REVISION 1)

# Called once every subdirectory has declared its targets.
function(unit_install_rules)
  set(programs "")
  foreach(p IN LISTS UNIT_PROGRAMS)
    if(TARGET ${p})
      list(APPEND programs ${p})
    endif()
  endforeach()
  install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT unit)
  unit_package_files(${programs})

  # Every program of sim/, and only with `cmake --install BUILD --component bringup`.
  if(UNIT_SIM)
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
  endif()

  # One package of the unit component: a .tar.gz to unpack at / and a Debian package, both
  # with the programs stripped in usr/bin; their debug symbols, below usr/lib/debug/.build-id/
  # by build id, go into a package of their own beside each: unit-audio-dbgsym as a Debian
  # package (.ddeb), and as a .tar.gz.
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_NAME ${UNIT_PACKAGE_NAME})
  set(CPACK_PACKAGE_VENDOR "Unit audio software team")
  set(program_text "")
  foreach(p IN LISTS programs)
    list(APPEND program_text "${p}, ${UNIT_PROGRAM_SUMMARY_${p}}")
  endforeach()
  list(JOIN program_text ";\n" program_text)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio software of the transmission unit")
  set(CPACK_PACKAGE_CONTACT "${UNIT_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # Not stripped at installation: the split below keeps the symbols it strips.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
  set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/split_debug.cmake)
  set(CPACK_COMPONENTS_ALL unit)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UNIT_PACKAGE_MAINTAINER}")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION "The programs of the unit's board, in /usr/bin:\n"
         "${program_text}.\nThe daemons' service units come installed, not enabled.")
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${UNIT_PACKAGE_REVISION})
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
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

# What the unit's component carries beside the programs: the daemons' service units where
# Debian puts them (installed, not enabled), the helper they wait with, and the package's
# copyright and changelog. `unit_programs` builds all that the packages hold and nothing else.
function(unit_package_files)
  set(out ${CMAKE_BINARY_DIR}/packaging)
  # The helper names the segment's key as ipcs prints it; the key's one home is the header.
  file(STRINGS ${PROJECT_SOURCE_DIR}/aucast/config/shared_config.h key_line REGEX "kSharedConfigKey = [0-9]+")
  if(NOT key_line MATCHES "kSharedConfigKey = ([0-9]+)")
    message(FATAL_ERROR "no kSharedConfigKey in aucast/config/shared_config.h")
  endif()
  math(EXPR key_hex "${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${key_hex}" 2 -1 digits)
  string(LENGTH "${digits}" n)
  while(n LESS 8)
    string(PREPEND digits 0)
    math(EXPR n "${n} + 1")
  endwhile()
  set(UNIT_SEGMENT_KEY_HEX "0x${digits}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/wait-for-segment.in ${out}/wait-for-segment @ONLY)

  # The changelog follows the commit, as the version does: written on every build (and again
  # by cpack), replaced only when it changes.
  add_custom_target(unit_changelog
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${out}/changelog.Debian.gz
            -DPACKAGE=${UNIT_PACKAGE_NAME} -DREVISION=-${UNIT_PACKAGE_REVISION}
            "-DMAINTAINER=${UNIT_PACKAGE_MAINTAINER}" -P ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
    BYPRODUCTS ${out}/changelog.Debian.gz VERBATIM)
  add_custom_target(unit_programs ALL DEPENDS ${ARGN} unit_changelog)

  install(FILES ${PROJECT_SOURCE_DIR}/packaging/aucast.service ${PROJECT_SOURCE_DIR}/packaging/duplexa.service
          DESTINATION lib/systemd/system COMPONENT unit)
  install(PROGRAMS ${out}/wait-for-segment DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${UNIT_PACKAGE_NAME}
          COMPONENT unit)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${out}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${UNIT_PACKAGE_NAME} COMPONENT unit)
endfunction()
