# One library per component: sources under src/ (recursively), public headers under include/,
# tests under tests/ built into one GoogleTest executable per component. Tests that talk to the test
# Docker engine (files named *_docker_test.cpp) form a second executable, `<target>_docker_tests`,
# whose tests require the engine's ctest fixture and find it through DOCKER_HOST. Tests that need the
# test X server and audio server (files named *_desktop_test.cpp) form `<target>_desktop_tests`,
# whose tests require those fixtures and find them through DISPLAY and PULSE_SERVER. Tests that need
# real interface addresses (files named *_netns_test.cpp, e.g. WebRTC's ICE, which leaves loopback
# out) form `<target>_netns_tests`, each test run in a network namespace of its own
# (testing/netns/in-netns.sh).
#
# velkor_component(NAME <target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                  [PCH <set>] [TEST_PCH <set>] [GLIB_TESTS])
# PCH and TEST_PCH name the precompiled header sets (cmake/VelkorPch.cmake) of the library and of its
# tests: `core` and `tests` unless given. GLIB_TESTS: the plain tests run GLib's own code (GStreamer,
# GTK), so they keep the allocation unwinder that the leak suppressions need (velkor_suite_tests).
#
# What the tests share (tests/support/) is a library of its own, `<target>_test_support`, compiled once
# and linked by the component's test executables and by whatever else borrows it (the benchmarks, other
# components' tests); its headers are included as "support/<name>.h". Without sources it only carries
# that include directory. It is made for the benchmarks too, so its sources use no test framework.
function(velkor_component)
  cmake_parse_arguments(ARG "GLIB_TESTS" "NAME;PCH;TEST_PCH" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH core)
  endif()
  if(NOT ARG_TEST_PCH)
    set(ARG_TEST_PCH tests)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    velkor_precompile(${ARG_NAME} ${ARG_PCH})
    velkor_unity(${ARG_NAME})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
  if((VELKOR_BUILD_TESTS OR VELKOR_BUILD_BENCH) AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
    file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    if(support_srcs)
      add_library(${ARG_NAME}_test_support STATIC ${support_srcs})
      target_include_directories(${ARG_NAME}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${ARG_NAME}_test_support PUBLIC ${ARG_NAME})
      velkor_test_flags(${ARG_NAME}_test_support)
      velkor_unity(${ARG_NAME}_test_support)
    else()
      add_library(${ARG_NAME}_test_support INTERFACE)
      target_include_directories(${ARG_NAME}_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${ARG_NAME}_test_support INTERFACE ${ARG_NAME})
    endif()
    list(APPEND ARG_TEST_DEPS ${ARG_NAME}_test_support)
  endif()
  if(VELKOR_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    list(FILTER tests EXCLUDE REGEX "/tests/support/")
    set(docker_tests ${tests})
    set(desktop_tests ${tests})
    set(netns_tests ${tests})
    list(FILTER tests EXCLUDE REGEX "_(docker|desktop|netns)_test\\.cpp$")
    list(FILTER docker_tests INCLUDE REGEX "_docker_test\\.cpp$")
    list(FILTER desktop_tests INCLUDE REGEX "_desktop_test\\.cpp$")
    list(FILTER netns_tests INCLUDE REGEX "_netns_test\\.cpp$")
    if(docker_tests)
      velkor_test_executable(${ARG_NAME} ${ARG_NAME}_docker_tests "${docker_tests}" "${ARG_TEST_DEPS}" ${ARG_TEST_PCH}
        FIXTURES_REQUIRED velkor_dockerd ENVIRONMENT "DOCKER_HOST=unix://${VELKOR_DOCKER_DIR}/docker.sock")
    endif()
    if(desktop_tests)
      velkor_test_executable(${ARG_NAME} ${ARG_NAME}_desktop_tests "${desktop_tests}" "${ARG_TEST_DEPS}"
        ${ARG_TEST_PCH})
      # gtest_discover_tests flattens list-valued properties, so the two fixtures and the two
      # variables are set on the discovered tests by a file ctest reads after the discovery's.
      set(desktop_props ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_desktop_tests_fixtures.cmake)
      file(WRITE ${desktop_props} "if(${ARG_NAME}_desktop_tests_TESTS)\n  set_tests_properties(\${${ARG_NAME}_desktop_tests_TESTS} PROPERTIES FIXTURES_REQUIRED \"velkor_xvfb;velkor_pulse\" ENVIRONMENT \"DISPLAY=:${VELKOR_XVFB_DISPLAY};PULSE_SERVER=unix:${VELKOR_DESKTOP_DIR}/pulse/pa.sock\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${desktop_props})
    endif()
    if(netns_tests)
      velkor_test_executable(${ARG_NAME} ${ARG_NAME}_netns_tests "${netns_tests}" "${ARG_TEST_DEPS}" ${ARG_TEST_PCH}
        LAUNCHER ${PROJECT_SOURCE_DIR}/testing/netns/in-netns.sh)
    endif()
    if(tests)
      if(ARG_GLIB_TESTS)
        set(unwind SLOW_UNWIND)
      else()
        set(unwind "")
      endif()
      velkor_test_executable(${ARG_NAME} ${ARG_NAME}_tests "${tests}" "${ARG_TEST_DEPS}" ${ARG_TEST_PCH} SUITES
        ${unwind})
    endif()
  endif()
endfunction()

# Sources compiled together in batches pay once for the library templates they all instantiate
# (GoogleTest's assertions, nlohmann json, Boost.Asio's coroutine machinery, the variant visitors) and
# for generating their code: on two cores that is most of a cold build. Batches of 16 cost a quarter
# less than batches of 8; 32 saved only a further 5 % (bench/README.md, "Compile time").
set(VELKOR_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")
function(velkor_unity target)
  if(VELKOR_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELKOR_UNITY_BATCH_SIZE})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ warns of types using an anonymous namespace outside the main file, which a batch's sources are.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# velkor_test_properties(<executable> <regex> <property> <value> ...): ctest properties of those tests of
# a test executable whose names match <regex>. The tests are listed when ctest starts, so the properties
# are set by a file that ctest reads after the listing.
function(velkor_test_properties exe regex)
  get_property(count DIRECTORY PROPERTY velkor_test_property_files)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(DIRECTORY PROPERTY velkor_test_property_files ${count})
  set(props "")
  foreach(word IN LISTS ARGN)
    string(APPEND props " [==[${word}]==]")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties_${count}.cmake)
  file(WRITE ${file} "foreach(test IN LISTS ${exe}_TESTS)\n  if(test MATCHES [==[${regex}]==])\n    set_tests_properties(\${test} PROPERTIES${props})\n  endif()\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# One GoogleTest executable of a component's tests; further arguments are ctest properties of every test.
# LAUNCHER names a program that runs the executable, for the discovery and for every test. SUITES makes
# a ctest test of each suite rather than of each case, SLOW_UNWIND as velkor_suite_tests says.
function(velkor_test_executable component target sources deps pch)
  cmake_parse_arguments(ARG "SUITES;SLOW_UNWIND" "LAUNCHER" "" ${ARGN})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${component} ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  velkor_precompile(${target} ${pch})
  velkor_test_flags(${target})
  velkor_unity(${target})
  if(ARG_LAUNCHER)
    # GoogleTest's discovery and ctest put the emulator before the executable. The project's minimum
    # CMake (3.25) leaves policy CMP0158 old, so the emulator is used without cross-compiling too.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
  endif()
  if(ARG_SUITES AND ARG_SLOW_UNWIND)
    velkor_suite_tests(${target} SLOW_UNWIND)
  elseif(ARG_SUITES)
    velkor_suite_tests(${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
      ${ARG_UNPARSED_ARGUMENTS})
  endif()
endfunction()

# Gives the tests of `target` whose names match `pattern` the ctest label `label` (e.g. `ctest -L fault`).
# Tests discovered at test time get it from a file ctest reads after the discovery's, so call this after
# the target's tests are declared.
function(velkor_label_tests target pattern label)
  velkor_test_properties(${target} "${pattern}" LABELS ${label})
endfunction()

# A ctest test of each GoogleTest suite of `target`, listed when ctest starts (cmake/VelkorSuiteTests.cmake),
# for executables whose tests need no fixture: their cases run in one process a suite. The names are
# in `<target>_TESTS`, as GoogleTest's discovery gives them.
#
# In the sanitizer build their allocations are recorded with AddressSanitizer's fast unwinder, unless
# SLOW_UNWIND: the test command's slow one (scripts/test.sh) is what lets the leak suppressions name
# GLib's callers, since GLib and the libraries on it keep no frame pointers; where no GLib code runs it
# only costs time, ten times the rest of such a test's (bench/README.md, "The tests' time").
function(velkor_suite_tests target)
  cmake_parse_arguments(ARG "SLOW_UNWIND" "" "" ${ARGN})
  set(environment "")
  if(VELKOR_SANITIZE AND NOT ARG_SLOW_UNWIND)
    set(environment "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=1")
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
    "include([==[${PROJECT_SOURCE_DIR}/cmake/VelkorSuiteTests.cmake]==])\nvelkor_add_suite_tests([==[$<TARGET_FILE:${target}>]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==] 600 [==[${environment}]==] ${target}_TESTS)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
