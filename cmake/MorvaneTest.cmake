# morvane_unit_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT <s>])
# One GoogleTest program, registered as one ctest entry labelled "unit".
# A test that starts threads or child processes (itself or through the code
# it calls) adds the label "threads", the only label for them: the
# ThreadSanitizer build (MORVANE_TSAN, `make test-tsan`) builds and runs
# exactly those, through the target morvane_threaded_tests. A test that needs
# a display adds "gtk"; every other one is built by morvane_headless_tests,
# which is what the AddressSanitizer stage builds and runs. The plain tree's
# stage of `make test` builds morvane_plain_tests: the tests labelled "gtk",
# and the programs of the checks labelled "plain" (those only a build
# without sanitizers can make).
#
# The test programs' own sources are compiled with light optimisation and
# line tables only: the code under test keeps the tree's flags, and the test
# bodies (large, macro-heavy functions) build in about half the time.
# Every test program links the compiled-in settings of the shipping build
# (morvane_settings).
find_package(GTest REQUIRED)
set(_morvane_test_flags "$<$<CONFIG:RelWithDebInfo,Release>:-O1;-g1>")
# In the fuzz build the test programs' own sources skip the fuzzer's
# coverage instrumentation, which no unit test reads; they keep both
# sanitizers, and the code under test keeps all three.
if(MORVANE_FUZZ)
  list(APPEND _morvane_test_flags -fno-sanitize=fuzzer-no-link)
endif()
if(NOT TARGET morvane_threaded_tests)
  add_custom_target(morvane_threaded_tests)
  add_custom_target(morvane_headless_tests)
  add_custom_target(morvane_plain_tests)
endif()
function(morvane_unit_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} morvane_settings GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${_morvane_test_flags})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if("threads" IN_LIST T_LABELS)
    add_dependencies(morvane_threaded_tests ${name})
  endif()
  if("gtk" IN_LIST T_LABELS)
    add_dependencies(morvane_plain_tests ${name})
  else()
    add_dependencies(morvane_headless_tests ${name})
  endif()
endfunction()
# morvane_test_helper(<target>...): programs and libraries under tests/ that
# the tests run or link (fakes, drivers, shared helpers) build with the same
# light flags in the test trees; a Release tree (the benchmarks') keeps its
# own.
function(morvane_test_helper)
  foreach(t IN LISTS ARGN)
    target_compile_options(${t} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1;-g1>)
  endforeach()
endfunction()
