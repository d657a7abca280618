# Robustness: every system call of a reference generation failed in turn,
# hostile targets, memcheck, and libFuzzer targets for the pure functions.
# Each check also leaves its figures in ${CMAKE_BINARY_DIR}/robustness/.

set(tesvo_robustness ${CMAKE_CURRENT_SOURCE_DIR}/robustness)
set(tesvo_robustness_out ${CMAKE_BINARY_DIR}/robustness)
file(MAKE_DIRECTORY ${tesvo_robustness_out})
# Debian's interpreter: the one first on PATH may be absent on a clean machine.
set(tesvo_python /usr/bin/python3)
set(tesvo_skip_code 77)

set(tesvo_sweep_args)
if(TESVO_SANITIZE)
  # The sanitizer runtime's own memory management is left out of the sweep.
  list(APPEND tesvo_sweep_args --sanitized)
endif()
add_test(NAME robustness.fault_sweep
  COMMAND ${tesvo_python} ${tesvo_robustness}/fault_sweep.py $<TARGET_FILE:tesvo> --jobs 8
          --summary ${tesvo_robustness_out}/fault_sweep.txt ${tesvo_sweep_args})
set_tests_properties(robustness.fault_sweep PROPERTIES PROCESSORS 8 TIMEOUT 900)

add_test(NAME robustness.hostile_targets
  COMMAND ${tesvo_python} ${tesvo_robustness}/hostile_targets.py $<TARGET_FILE:tesvo>)
set_tests_properties(robustness.hostile_targets PROPERTIES TIMEOUT 300)

# Memcheck and the fuzz targets (which carry their own sanitizers) run once,
# on the regular build.
if(TESVO_SANITIZE)
  foreach(name memcheck fuzz)
    add_test(NAME robustness.${name}
      COMMAND ${tesvo_python} -c "print('${name} runs on the regular build only'); raise SystemExit(${tesvo_skip_code})")
    set_tests_properties(robustness.${name} PROPERTIES SKIP_RETURN_CODE ${tesvo_skip_code})
  endforeach()
  set(tesvo_robustness_tests robustness.fault_sweep robustness.hostile_targets robustness.memcheck robustness.fuzz)
else()
  add_test(NAME robustness.memcheck
    COMMAND ${tesvo_python} ${tesvo_robustness}/valgrind_check.py $<TARGET_FILE:tesvo>)
  set_tests_properties(robustness.memcheck PROPERTIES TIMEOUT 600)

  set(tesvo_fuzz_runs 300000 CACHE STRING "Executions of each fuzz target in a test run")
  set(tesvo_robustness_tests robustness.fault_sweep robustness.hostile_targets robustness.memcheck)
  foreach(target resolve_lexically directory_part temp_name message_format write_all)
    add_test(NAME robustness.fuzz.${target}
      COMMAND bash ${tesvo_robustness}/fuzz.sh ${CMAKE_SOURCE_DIR} ${tesvo_robustness_out}/fuzz
              ${target} ${tesvo_fuzz_runs})
    set_tests_properties(robustness.fuzz.${target} PROPERTIES TIMEOUT 900)
    list(APPEND tesvo_robustness_tests robustness.fuzz.${target})
  endforeach()
endif()
set_tests_properties(${tesvo_robustness_tests} PROPERTIES LABELS robustness)
