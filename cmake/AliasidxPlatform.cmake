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
#                     [PROBE host|none])         the lock probe before transfers (default host)
#
#   FILES host     platform/host: the POSIX host does every DOS file service
#   FILES sim      platform/sim: the host's answers unless a test scripted another
#   INTERRUPTS sim platform/sim: scripted probes, clocks and the DOS date
#   RUNTIME catch  fuzz/catch_runtime.cpp: every road out comes back to the
#                  caller instead of ending the process (fuzz targets, their replay)
#   PROBE none     bench/lock_probe_none.cpp: no lock probe (the benchmark's
#                  aliasidx-noprobe only; never shipped)
#   none           the program does without that piece (a tool that only
#                  translates DOS paths, say)
function(aliasidx_platform target)
  cmake_parse_arguments(P "" "FILES;INTERRUPTS;RUNTIME;PROBE" "" ${ARGN})
  foreach(kind FILES INTERRUPTS RUNTIME PROBE)
    if(NOT P_${kind})
      set(P_${kind} host)
    endif()
  endforeach()
  set(pieces)
  if(P_FILES STREQUAL "host" OR P_FILES STREQUAL "sim")
    list(APPEND pieces platform_hostfs platform_host_paths platform_host_errors platform_${P_FILES}_files)
    if(P_PROBE STREQUAL "host")
      list(APPEND pieces platform_host_probe)
    elseif(P_PROBE STREQUAL "none")
      list(APPEND pieces platform_no_probe)
    else()
      message(FATAL_ERROR "aliasidx_platform(${target}): PROBE ${P_PROBE}?")
    endif()
  elseif(NOT P_FILES STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): FILES ${P_FILES}?")
  endif()
  if(P_INTERRUPTS STREQUAL "host" OR P_INTERRUPTS STREQUAL "sim")
    list(APPEND pieces platform_${P_INTERRUPTS}_interrupts)
  elseif(NOT P_INTERRUPTS STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): INTERRUPTS ${P_INTERRUPTS}?")
  endif()
  if(P_RUNTIME STREQUAL "host")
    list(APPEND pieces platform_host_runtime platform_host_errors)
  elseif(P_RUNTIME STREQUAL "catch")
    list(APPEND pieces platform_catch_runtime)
  elseif(NOT P_RUNTIME STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): RUNTIME ${P_RUNTIME}?")
  endif()
  list(REMOVE_DUPLICATES pieces)
  target_link_libraries(${target} PRIVATE ${pieces} platform_base)
endfunction()
