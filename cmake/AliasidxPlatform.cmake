# How an executable chooses its platform: one function, the only place
# where the real, simulated and in-process pieces are picked (the host
# itself is chosen once, in platform/CMakeLists.txt). The layers above the
# platform (multitask, recfile, tree, bbsconfig, app) link only the
# platform's interface and its pure helpers (platform_base); the pieces
# that do the work are OBJECT libraries, so whichever ones a program names
# are in it, and nothing else can take their place by link order.
#
#   aliasidx_platform(<target>
#                     [FILES host|sim|memory|none] DOS file services (default host)
#                     [INTERRUPTS host|sim|none] software interrupts, clocks (default host)
#                     [RUNTIME host|catch|none]) the run-time layer over a host's
#                                                process and console (default host)
#
#   host           the real host the build is for: platform/posix or platform/windows
#   FILES sim      tests/support/sim, a double of the tests: the file services'
#                  answers unless a test scripted another
#   FILES memory   the file services over fuzz/memory_host, a double whose disk
#                  is memory (fuzz targets, their replay; not on Windows)
#   INTERRUPTS sim tests/support/sim: scripted probes, clocks and the DOS date
#   RUNTIME catch  the shipped exit path and console over fuzz/catch_runtime.cpp,
#                  a host whose end of the process comes back to the caller and
#                  whose output stays in memory (fuzz targets, their replay)
#   none           the program does without that piece (the checker takes
#                  the host's files and paths, not its interrupts or run-time)
function(aliasidx_platform target)
  cmake_parse_arguments(P "" "FILES;INTERRUPTS;RUNTIME" "" ${ARGN})
  foreach(kind FILES INTERRUPTS RUNTIME)
    if(NOT P_${kind})
      set(P_${kind} host)
    endif()
  endforeach()
  set(pieces)
  if(P_FILES STREQUAL "host")
    list(APPEND pieces platform_file_services platform_host_files platform_host_paths platform_host_errors
         platform_host_probe platform_dos_calls platform_dos_lookups)
  elseif(P_FILES STREQUAL "sim")
    list(APPEND pieces platform_file_services platform_host_files platform_host_paths platform_host_errors
         platform_host_probe test_sim_files platform_dos_lookups)
  elseif(P_FILES STREQUAL "memory")
    list(APPEND pieces platform_file_services fuzz_memory_host platform_dos_calls platform_dos_lookups)
  elseif(NOT P_FILES STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): FILES ${P_FILES}?")
  endif()
  if(P_INTERRUPTS STREQUAL "host")
    list(APPEND pieces platform_host_interrupts platform_host_clock)
  elseif(P_INTERRUPTS STREQUAL "sim")
    list(APPEND pieces test_sim_interrupts)
  elseif(NOT P_INTERRUPTS STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): INTERRUPTS ${P_INTERRUPTS}?")
  endif()
  if(P_RUNTIME STREQUAL "host")
    list(APPEND pieces platform_run_time platform_host_process platform_host_errors)
  elseif(P_RUNTIME STREQUAL "catch")
    list(APPEND pieces platform_run_time fuzz_catch_runtime)
  elseif(NOT P_RUNTIME STREQUAL "none")
    message(FATAL_ERROR "aliasidx_platform(${target}): RUNTIME ${P_RUNTIME}?")
  endif()
  list(REMOVE_DUPLICATES pieces)
  target_link_libraries(${target} PRIVATE ${pieces} platform_base)
endfunction()
