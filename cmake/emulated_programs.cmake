# Where tests find the shipped programs. Natively that is bin/. In a cross build the programs
# are not runnable as they stand, so emulated-bin/ holds one wrapper per program that runs it
# under the emulator; tests, scripts and symbolic links use the wrappers like the programs.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(UNIT_PROGRAM_DIR ${CMAKE_BINARY_DIR}/emulated-bin)
else()
  set(UNIT_PROGRAM_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()

function(_collect_programs dir out_var)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(own_dir ${t} RUNTIME_OUTPUT_DIRECTORY)
    # Test programs have their own output folder; the programs go to bin/.
    if(type STREQUAL "EXECUTABLE" AND own_dir STREQUAL CMAKE_RUNTIME_OUTPUT_DIRECTORY)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _collect_programs(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# Stand-ins for programs outside the unit's software (the capture process, the RTSP server)
# carry the target property UNIT_HOST_TOOL. In a cross build they come from the native build
# given as UNIT_HOST_TOOLS_DIR: they have no byte order of the unit to prove, and the emulator
# would only get in the way (its command line shows in ps, and it lacks some newer floating-
# point instructions that the target's libm uses).
set(UNIT_HOST_TOOLS_DIR "" CACHE PATH "bin/ of a native build, for the outside stand-ins of a cross build")

function(write_emulated_program_wrappers)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  _collect_programs(${PROJECT_SOURCE_DIR} programs)
  foreach(p IN LISTS programs)
    get_target_property(host_tool ${p} UNIT_HOST_TOOL)
    if(host_tool)
      if(NOT UNIT_HOST_TOOLS_DIR)
        message(FATAL_ERROR "a cross build needs UNIT_HOST_TOOLS_DIR (bin/ of a native build) for ${p}")
      endif()
      file(MAKE_DIRECTORY ${UNIT_PROGRAM_DIR})
      file(CREATE_LINK ${UNIT_HOST_TOOLS_DIR}/${p} ${UNIT_PROGRAM_DIR}/${p} SYMBOLIC)
      continue()
    endif()
    # exec -a and -0 keep the name the program was started by: log modes follow it, and
    # pidof and ps find the program under it.
    file(GENERATE OUTPUT ${UNIT_PROGRAM_DIR}/${p}
         CONTENT "#!/bin/bash\nexec -a \"$0\" ${emulator} -0 \"$0\" $<TARGET_FILE:${p}> \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
