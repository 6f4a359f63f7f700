# The tests of the Windows build, cross-built and run under Wine (ctest
# runs each through CMAKE_CROSSCOMPILING_EMULATOR, set by the toolchain).
#
# - The tests linked with the simulated platform, except those that run
#   pieces of the program in forked children (FORKS: recfile_sim_test,
#   alias_lock_sim_test, driver_roads_test): Windows has no fork, and what
#   they show is the layers above the platform, the same code the POSIX
#   build's suite already runs them on.
# - The Windows host's own test (platform/windows/): its error table, share modes,
#   locks, the create's refusals and the run guard, on real files.
# The tests linked with the POSIX host are the POSIX build's; the
# whole-job tests reach the Windows program from there.

# GoogleTest from Debian's sources (libgtest-dev), built by the cross
# compiler.
set(ALIASIDX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${ALIASIDX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# The helpers the portable tests use: temporary directories and files.
add_library(test_support STATIC support/files.cpp support/expected_lines.cpp)
target_link_libraries(test_support PUBLIC GTest::gtest aliasidx_headers)

function(aliasidx_test name)
  cmake_parse_arguments(T "FORKS;SLOW" "PLATFORM;RUNTIME" "SOURCES;LIBS;NEEDS" ${ARGN})
  if(NOT T_PLATFORM STREQUAL "sim" OR T_FORKS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest_main aliasidx_headers)
  aliasidx_platform(${name} FILES sim INTERRUPTS sim)
  # Listed when ctest starts, one program at a time, rather than by the
  # build: several Wine starts at once while the build links could fail one
  # listing and with it the build.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

include(GoogleTest)
foreach(area multitask recfile bbsconfig app platform/windows)
  add_subdirectory(${area})
endforeach()
