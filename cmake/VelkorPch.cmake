# Precompiled headers: the third-party headers most sources include (Boost.Asio, nlohmann json,
# spdlog and fmt, GoogleTest, protobuf) are parsed once per set instead of once per source.
#
# Each set is compiled once, in a small carrier target, and every target of the set reuses it
# (REUSE_FROM). A precompiled header is only used by a compilation with the same macros and code
# generation options, so a set's carrier links what its users link (the same definitions) and the
# sets follow the components' dependencies:
#   runtime        Boost.Asio                               the run time
#   runtime_tests  runtime + GoogleTest                     the run time's tests
#   common         nlohmann json, spdlog, fmt               common (which needs no run time: Asio's headers
#                                                           would add references to it)
#   core           runtime + common                         every component above common, the programs
#   tests          core + GoogleTest                        their tests
#   proto          protobuf                                 the wire messages
#   proto_tests    proto + GoogleTest                       their tests
# The sets of the tests are compiled with the tests' own flags (velkor_test_flags).
# With g++ a header that cannot be used is an error (-Winvalid-pch under -Werror), so a set whose
# flags drift from its users' is noticed instead of silently compiled from text again.
#
# velkor_precompile(<target> <set>): <target> reuses the set's precompiled header (nothing when
# VELKOR_PCH is OFF or the set is `none`).

if(VELKOR_PCH)
  # Found here, not only in the components, so that every carrier sees the targets it links.
  find_package(Threads REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  if(NOT VELKOR_TSAN)
    find_package(nlohmann_json REQUIRED)
    find_package(spdlog REQUIRED)
    find_package(Protobuf REQUIRED)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Winvalid-pch)
  endif()
endif()

set(velkor_pch_std <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility>
  <variant> <vector>)
# Only what most sources of a set include: g++ instantiates at the end of every source what the
# header's inline code needs, so a header few sources use costs the others more than it saves.
set(velkor_pch_asio <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(velkor_pch_json_log <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>)
set(velkor_pch_gtest <gtest/gtest.h>)
set(velkor_pch_protobuf <google/protobuf/message.h> <google/protobuf/descriptor.h>
  <google/protobuf/io/coded_stream.h>)

# The test sources' own flags (VELKOR_TEST_CXX_FLAGS), on every test target and on the tests' header
# sets: they come after the build type's flags, so an -O1 there wins over its -O2.
#
# In the sanitizer build the test programs are linked at a fixed address (-no-pie): AddressSanitizer's
# instrumented globals gave a position-independent test executable millions of relocations (4.3 million
# in the server's), which every one of its processes applied at its start, writing its own copy of the
# pages they touch; a fixed address needs none, and the processes share those pages (bench/README.md).
function(velkor_test_flags target)
  if(VELKOR_TEST_CXX_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${VELKOR_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  get_target_property(type ${target} TYPE)
  if(VELKOR_SANITIZE AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

function(velkor_pch_carrier set)
  set(carrier velkor_pch_${set})
  if(TARGET ${carrier})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  set(anchor ${CMAKE_BINARY_DIR}/velkor_pch/anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// The source of the precompiled header carriers: the header is the point.\n")
  endif()
  add_library(${carrier} OBJECT ${anchor})
  target_link_libraries(${carrier} PRIVATE ${ARG_LIBS})
  if(set MATCHES "tests$")
    velkor_test_flags(${carrier})
  endif()
  target_precompile_headers(${carrier} PRIVATE ${ARG_HEADERS})
endfunction()

function(velkor_precompile target set)
  if(NOT VELKOR_PCH OR set STREQUAL "none")
    return()
  endif()
  if(set STREQUAL "runtime")
    velkor_pch_carrier(runtime HEADERS ${velkor_pch_std} ${velkor_pch_asio} LIBS Boost::headers Threads::Threads)
  elseif(set STREQUAL "runtime_tests")
    velkor_pch_carrier(runtime_tests HEADERS ${velkor_pch_std} ${velkor_pch_asio} ${velkor_pch_gtest}
      LIBS Boost::headers Threads::Threads GTest::gtest)
  elseif(set STREQUAL "common")
    velkor_pch_carrier(common HEADERS ${velkor_pch_std} ${velkor_pch_json_log}
      LIBS spdlog::spdlog nlohmann_json::nlohmann_json)
  elseif(set STREQUAL "core")
    velkor_pch_carrier(core HEADERS ${velkor_pch_std} ${velkor_pch_asio} ${velkor_pch_json_log}
      LIBS Boost::headers Threads::Threads spdlog::spdlog nlohmann_json::nlohmann_json)
  elseif(set STREQUAL "tests")
    velkor_pch_carrier(tests HEADERS ${velkor_pch_std} ${velkor_pch_asio} ${velkor_pch_json_log} ${velkor_pch_gtest}
      LIBS Boost::headers Threads::Threads spdlog::spdlog nlohmann_json::nlohmann_json GTest::gtest)
  elseif(set STREQUAL "proto")
    velkor_pch_carrier(proto HEADERS ${velkor_pch_std} ${velkor_pch_protobuf} LIBS protobuf::libprotobuf)
  elseif(set STREQUAL "proto_tests")
    velkor_pch_carrier(proto_tests HEADERS ${velkor_pch_std} ${velkor_pch_protobuf} ${velkor_pch_gtest}
      LIBS protobuf::libprotobuf GTest::gtest)
  else()
    message(FATAL_ERROR "velkor_precompile: no precompiled header set named ${set}")
  endif()
  target_precompile_headers(${target} REUSE_FROM velkor_pch_${set})
endfunction()
