# How an executable chooses its platform: one function, the only place
# where host, simulated and variant pieces are picked. The layers above the
# platform (multitask, recfile, tree, bbsconfig, app) link only the
# platform's interface and its pure helpers (platform_base); the pieces
# that do the work are OBJECT libraries, so whichever ones a program names
# are in it, and nothing else can take their place by link order.
#
#   aliasidx_platform(<target>
#                     [FILES host|sim|none]      DOS file services (default host)
#                     [INTERRUPTS host|sim|none] software interrupts, clocks (default host)
#                     [RUNTIME host|catch|none]  run-time layer and console (default host)
#                     [PROBE host|none]          the lock probe before transfers (default host)
#                     [PATHS host])              DOS names onto host paths alone (with
#                                                FILES none; the file services bring their own)
#
#   host           the real host the build is for, by CMAKE_SYSTEM_NAME:
#                  platform/host (POSIX) or platform/win32 (Windows)
#   FILES host     the host does every DOS file service
#   FILES sim      platform/sim: the host's answers unless a test scripted another
#   INTERRUPTS sim platform/sim: scripted probes, clocks and the DOS date
#   RUNTIME catch  fuzz/catch_runtime.cpp: every road out comes back to the
#                  caller instead of ending the process (fuzz targets, their replay)
#   PROBE none     bench/lock_probe_none.cpp: no lock probe (the benchmark's
#                  aliasidx-noprobe only; never shipped). Windows enforces
#                  locks itself and has no probe: PROBE host there is nothing.
#   none           the program does without that piece (a tool that only
#                  translates DOS paths, say)
function(aliasidx_platform target)
  cmake_parse_arguments(P "" "FILES;INTERRUPTS;RUNTIME;PROBE;PATHS" "" ${ARGN})
  foreach(kind FILES INTERRUPTS RUNTIME PROBE)
    if(NOT P_${kind})
      set(P_${kind} host)
    endif()
  endforeach()
  # The host's pieces by concern.
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(fs platform_win32_fs)
    set(paths platform_win32_paths)
    set(errors platform_win32_errors)
    set(host_files platform_win32_files)
    set(probe "")
    set(interrupts platform_win32_interrupts)
    set(runtime platform_win32_runtime)
  else()
    set(fs platform_hostfs)
    set(paths platform_host_paths)
    set(errors platform_host_errors)
    set(host_files platform_host_files)
    set(probe platform_host_probe)
    set(interrupts platform_host_interrupts)
    set(runtime platform_host_runtime)
  endif()
  set(pieces)
  if(P_FILES STREQUAL "host" OR P_FILES STREQUAL "sim")
    if(P_FILES STREQUAL "host")
      list(APPEND pieces ${fs} ${paths} ${errors} ${host_files})
    else()
      list(APPEND pieces ${fs} ${paths} ${errors} platform_sim_files)
    endif()
    if(P_PROBE STREQUAL "host")
      list(APPEND pieces ${probe})
    elseif(P_PROBE STREQUAL "none" AND NOT probe)
      message(FATAL_ERROR "aliasidx_platform(${target}): PROBE none: this host has no lock probe")
    elseif(P_PROBE STREQUAL "none")
      list(APPEND pieces platform_no_probe)
    else()
      message(FATAL_ERROR "aliasidx_platform(${target}): PROBE ${P_PROBE}?")
    endif()
  elseif(NOT P_FILES STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): FILES ${P_FILES}?")
  endif()
  if(P_INTERRUPTS STREQUAL "host")
    list(APPEND pieces ${interrupts})
  elseif(P_INTERRUPTS STREQUAL "sim")
    list(APPEND pieces platform_sim_interrupts)
  elseif(NOT P_INTERRUPTS STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): INTERRUPTS ${P_INTERRUPTS}?")
  endif()
  if(P_RUNTIME STREQUAL "host")
    list(APPEND pieces ${runtime} ${errors})
  elseif(P_RUNTIME STREQUAL "catch")
    list(APPEND pieces platform_catch_runtime)
  elseif(NOT P_RUNTIME STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): RUNTIME ${P_RUNTIME}?")
  endif()
  if(P_PATHS STREQUAL "host")
    list(APPEND pieces ${paths} ${errors})
  elseif(P_PATHS)
    message(FATAL_ERROR "aliasidx_platform(${target}): PATHS ${P_PATHS}?")
  endif()
  list(REMOVE_DUPLICATES pieces)
  target_link_libraries(${target} PRIVATE ${pieces} platform_base)
endfunction()
