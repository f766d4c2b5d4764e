# The packages' version, from the repository's tags or commit; a Debian version, which the
# .tar.gz shares.
#
# A release tag vX.Y[.Z] gives X.Y.Z, with +N.gHASH for N commits after it (vX.Y-rc1 gives
# X.Y~rc1, below X.Y); without a tag the version is 0+gitDATE.HASH, below any release.
# Uncommitted changes add ~dirty, which sorts below the same version built clean.
function(unit_package_version source_dir out_var)
  execute_process(COMMAND git -C "${source_dir}" describe --tags --match "v[0-9]*"
                          --always --long --abbrev=7 --dirty
                  OUTPUT_VARIABLE described RESULT_VARIABLE described_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT described_rc EQUAL 0)
    message(WARNING "no version from git (not a checkout?): version 0")
    set(${out_var} 0 PARENT_SCOPE)
    return()
  endif()
  set(dirty "")
  if(described MATCHES "-dirty$")
    set(dirty "~dirty")
    string(REGEX REPLACE "-dirty$" "" described "${described}")
  endif()
  if(described MATCHES "^v([0-9][0-9A-Za-z.~-]*)-([0-9]+)-g([0-9a-f]+)$")
    string(REPLACE "-" "~" version "${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_2 EQUAL 0)
      string(APPEND version "+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
    endif()
  else()
    execute_process(COMMAND git -C "${source_dir}" log -1 --format=%cd --date=format:%Y%m%d%H%M%S
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(version "0+git${date}.${described}")
  endif()
  set(${out_var} "${version}${dirty}" PARENT_SCOPE)
endfunction()
