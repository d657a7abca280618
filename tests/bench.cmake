# Smoke run of the benchmark script (bench/run.sh) on tiny trees against the
# freshly built binary: it checks that the script still runs end to end, not any
# figure. It installs nothing; without hyperfine, cookiecutter, rsync or strace it
# reports itself skipped (exit 77).
add_test(NAME bench.smoke
  COMMAND bash ${CMAKE_SOURCE_DIR}/bench/run.sh --smoke
          --tesvo $<TARGET_FILE:tesvo> --templates ${CMAKE_BINARY_DIR}/templates)
set_tests_properties(bench.smoke PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS bench)
