# cmake -DFUZZER=<program> -DCORPUS=<kept corpus> -DWORK=<directory> -P run_fuzzer.cmake
#
# Runs one fuzz target on its kept corpus. Environment:
#   FUZZ_SECONDS  fuzz for this long (a time-based run, scripts/fuzz.sh); when unset:
#   FUZZ_RUNS     inputs to run after the corpus (default 20000) and
#   FUZZ_SEED     the seed of the mutations (default 1): the same code always meets the same inputs.
#   FUZZ_MAX_LEN  longest input tried (default 4096: every message shape fits, each run stays fast).
# Inputs the run finds interesting go to WORK/new (never into the kept corpus: copy the worth-keeping
# ones by hand); a crashing or leaking input is kept as WORK/crash-*, leak-* or timeout-*.
foreach(var FUZZER CORPUS WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake needs -D${var}=...")
  endif()
endforeach()

set(max_len 4096)
if(DEFINED ENV{FUZZ_MAX_LEN})
  set(max_len $ENV{FUZZ_MAX_LEN})
endif()
if(DEFINED ENV{FUZZ_SECONDS})
  set(budget -max_total_time=$ENV{FUZZ_SECONDS})
else()
  set(runs 20000)
  set(seed 1)
  if(DEFINED ENV{FUZZ_RUNS})
    set(runs $ENV{FUZZ_RUNS})
  endif()
  if(DEFINED ENV{FUZZ_SEED})
    set(seed $ENV{FUZZ_SEED})
  endif()
  set(budget -runs=${runs} -seed=${seed})
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/new)
# The first directory receives new inputs; the kept corpus is only read.
execute_process(
  COMMAND ${FUZZER} ${budget} -max_len=${max_len} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK}/ ${WORK}/new ${CORPUS}
  RESULT_VARIABLE result
  OUTPUT_FILE ${WORK}/log.txt
  ERROR_FILE ${WORK}/log.txt)
# Read as one text: the log's brackets would confuse a CMake list of its lines.
file(READ ${WORK}/log.txt log)
if(NOT result EQUAL 0)
  string(LENGTH "${log}" length)
  set(keep 6000)
  if(length GREATER keep)
    math(EXPR first "${length} - ${keep}")
    string(SUBSTRING "${log}" ${first} -1 log)
  endif()
  message(FATAL_ERROR "${log}\nfuzzing ${FUZZER} failed (${result}); the input is kept in ${WORK}")
endif()
string(REGEX MATCHALL "stat::(number_of_executed_units|new_units_added): *[0-9]+" stats "${log}")
foreach(stat IN LISTS stats)
  message(STATUS "${stat}")
endforeach()
