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
file(STRINGS ${WORK}/log.txt lines)
if(NOT result EQUAL 0)
  list(LENGTH lines count)
  math(EXPR first "${count} - 60")
  if(first LESS 0)
    set(first 0)
  endif()
  list(SUBLIST lines ${first} -1 tail)
  list(JOIN tail "\n" text)
  message(FATAL_ERROR "${text}\nfuzzing ${FUZZER} failed (${result}); the input is kept in ${WORK}")
endif()
foreach(line IN LISTS lines)
  if(line MATCHES "^stat::(number_of_executed_units|new_units_added)")
    message(STATUS "${line}")
  endif()
endforeach()
