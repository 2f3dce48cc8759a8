# Read by ctest (a test include file): one test per GoogleTest suite of an executable, run as one
# process. Most cases of the plain test executables take less time than a sanitized process takes to
# start and to check for leaks at its exit, so a process a case spent most of their time in both.
# `environment` is an ENVIRONMENT_MODIFICATION of every test (none when empty); `list_var` receives the
# tests' names, as GoogleTest's discovery gives them.
function(velkor_add_suite_tests exe workdir timeout environment list_var)
  if(NOT EXISTS "${exe}")
    add_test("${list_var}_NOT_BUILT" "${list_var}_NOT_BUILT")
    return()
  endif()
  execute_process(COMMAND "${exe}" --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
    RESULT_VARIABLE listed TIMEOUT 60 WORKING_DIRECTORY "${workdir}")
  if(NOT listed EQUAL 0)
    # A test that fails with the listing's own complaint, rather than tests that silently vanish.
    add_test("${list_var}_NOT_LISTED" "${exe}" --gtest_list_tests)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    # A suite's line: its name and a dot, then for typed suites a comment.
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      set(name "${CMAKE_MATCH_1}.*")
      add_test("${name}" "${exe}" "--gtest_filter=${name}" --gtest_also_run_disabled_tests)
      set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${workdir}"
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT "${timeout}")
      if(environment)
        set_tests_properties("${name}" PROPERTIES ENVIRONMENT_MODIFICATION "${environment}")
      endif()
      # The suites of the platform's bad minutes, run alone with `ctest -L fault`.
      if(name MATCHES "FaultTest\\.\\*$")
        set_tests_properties("${name}" PROPERTIES LABELS fault)
      endif()
      list(APPEND names "${name}")
    endif()
  endforeach()
  set(${list_var} "${names}" PARENT_SCOPE)
endfunction()
