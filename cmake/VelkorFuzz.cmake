# The fuzz build (VELKOR_FUZZ, clang): one libFuzzer target per reader of outside input, each with a
# kept seed corpus in the repository (<component>/fuzz/corpus/<target>/) and a test that runs it.
#
# velkor_fuzzer(NAME <target> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>])
#
# The test (cmake/run_fuzzer.cmake) replays the kept corpus and then, by default, fuzzes for a fixed
# number of runs from a fixed seed, so that a result depends on the code alone (FUZZ_RUNS,
# FUZZ_SEED); with FUZZ_SECONDS set in its environment it fuzzes for that long instead
# (scripts/fuzz.sh). The `velkor_fuzzers` target builds them all.

set(velkor_run_fuzzer ${CMAKE_CURRENT_LIST_DIR}/run_fuzzer.cmake)

function(velkor_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${ARG_NAME})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${ARG_NAME} has no kept corpus in ${corpus}")
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz.${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${ARG_NAME}> -DCORPUS=${corpus}
            -DWORK=${CMAKE_BINARY_DIR}/fuzz-work/${ARG_NAME} -P ${velkor_run_fuzzer})
  if(NOT TARGET velkor_fuzzers)
    add_custom_target(velkor_fuzzers)
  endif()
  add_dependencies(velkor_fuzzers ${ARG_NAME})
endfunction()
