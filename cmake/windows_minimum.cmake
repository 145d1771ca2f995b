# tavro_windows_minimum(TARGET X86 X64): the oldest Windows a program of the Windows builds runs
# on, as major.minor of Windows NT (5.1 XP, 5.2 XP x64 and Server 2003, 6.0 Vista, 6.1 7), for
# the 32-bit build (X86) and the x86-64 build (X64). It goes into the PE header's operating
# system and subsystem versions, so that an older Windows refuses the program at once ("not a
# valid Win32 application") instead of failing on a missing call later. No effect elsewhere.
function(tavro_windows_minimum target x86 x64)
  if(NOT WIN32)
    return()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(version ${x86})
  else()
    set(version ${x64})
  endif()
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "tavro_windows_minimum: '${version}' is not major.minor")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  target_link_options(${target} PRIVATE
    -Wl,--major-os-version,${major},--minor-os-version,${minor}
    -Wl,--major-subsystem-version,${major},--minor-subsystem-version,${minor})
endfunction()
