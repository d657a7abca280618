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
  # The sanitizer runtime's own memory management is left out of the sweep. The
  # sanitized build sweeps the two main paths, a new target and one that exists:
  # the other scenarios vary the kernel and file system under the same code, and
  # the regular build sweeps them all.
  list(APPEND tesvo_sweep_args --sanitized --scenarios fresh,existing)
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
      COMMAND ${tesvo_python} -c "print('SKIP: ${name} runs on the regular build only'); raise SystemExit(${tesvo_skip_code})")
    set_tests_properties(robustness.${name} PROPERTIES SKIP_RETURN_CODE ${tesvo_skip_code})
  endforeach()
  set(tesvo_robustness_tests robustness.fault_sweep robustness.hostile_targets robustness.memcheck robustness.fuzz)
else()
  add_test(NAME robustness.memcheck
    COMMAND ${tesvo_python} ${tesvo_robustness}/valgrind_check.py $<TARGET_FILE:tesvo>)
  set_tests_properties(robustness.memcheck PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE ${tesvo_skip_code})

  set(tesvo_fuzz_runs 300000 CACHE STRING "Executions of each fuzz target in a test run")
  set(tesvo_robustness_tests robustness.fault_sweep robustness.hostile_targets robustness.memcheck)
  file(GLOB tesvo_fuzz_harnesses CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  # libstdc++'s std::expected builds with clang 16 on. The newest versioned clang first,
  # over the same range scripts/deps.sh installs from.
  set(tesvo_fuzz_cxx_names)
  foreach(tesvo_clang_version RANGE 30 16 -1)
    list(APPEND tesvo_fuzz_cxx_names clang++-${tesvo_clang_version})
  endforeach()
  find_program(TESVO_FUZZ_CXX NAMES ${tesvo_fuzz_cxx_names} clang++
               DOC "clang++ (16 or later) for the fuzz targets")
  set(tesvo_fuzz_missing)
  if(NOT TESVO_FUZZ_CXX)
    set(tesvo_fuzz_missing "no clang++ found")
  else()
    execute_process(COMMAND ${TESVO_FUZZ_CXX} -dumpversion OUTPUT_VARIABLE tesvo_fuzz_cxx_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    # libFuzzer comes in libclang-rt-N-dev (libclang-rt-dev for the release's
    # default clang): clang alone cannot link a target. Where the runtime lies
    # differs between releases (clang 19 on Debian 13 names a directory by
    # target triple in -print-runtime-dir yet finds its runtime in lib/linux),
    # so a one-line target is linked to find out.
    set(tesvo_fuzz_probe ${CMAKE_BINARY_DIR}/fuzz-probe)
    file(WRITE ${tesvo_fuzz_probe}/probe.cpp
         "#include <cstddef>\n#include <cstdint>\n"
         "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(COMMAND ${TESVO_FUZZ_CXX} -fsanitize=fuzzer probe.cpp -o probe
                    WORKING_DIRECTORY ${tesvo_fuzz_probe}
                    RESULT_VARIABLE tesvo_fuzz_link OUTPUT_QUIET ERROR_VARIABLE tesvo_fuzz_link_error)
    string(REGEX MATCH "[^\n]*(cannot find|error)[^\n]*" tesvo_fuzz_link_error "${tesvo_fuzz_link_error}")
    if(tesvo_fuzz_cxx_version VERSION_LESS 16)
      set(tesvo_fuzz_missing "${TESVO_FUZZ_CXX} is version ${tesvo_fuzz_cxx_version}")
    elseif(NOT tesvo_fuzz_link EQUAL 0)
      # It goes into a quoted command line below.
      string(REGEX REPLACE "[;\"'\\]" "" tesvo_fuzz_link_error "${tesvo_fuzz_link_error}")
      set(tesvo_fuzz_missing "${TESVO_FUZZ_CXX} cannot link a libFuzzer target (${tesvo_fuzz_link_error})")
    endif()
  endif()
  if(NOT tesvo_fuzz_missing)
    # The fuzz targets: fuzz/CMakeLists.txt, built with that clang into
    # ${CMAKE_BINARY_DIR}/fuzz on every build of this tree.
    include(ExternalProject)
    ExternalProject_Add(fuzz_targets
      SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
      BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
      PREFIX ${CMAKE_BINARY_DIR}/fuzz-project
      CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TESVO_FUZZ_CXX}
      # Two jobs: it builds beside the rest of the tree.
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2
      BUILD_ALWAYS ON
      INSTALL_COMMAND "")
    string(REGEX REPLACE "^.*clang\\+\\+" "" tesvo_fuzz_suffix ${TESVO_FUZZ_CXX})
    find_program(TESVO_FUZZ_SYMBOLIZER NAMES llvm-symbolizer${tesvo_fuzz_suffix} llvm-symbolizer)
  endif()
  foreach(harness IN LISTS tesvo_fuzz_harnesses)
    get_filename_component(target ${harness} NAME_WE)
    if(tesvo_fuzz_missing)
      add_test(NAME robustness.fuzz.${target}
        COMMAND ${tesvo_python} -c "print('SKIP: ${tesvo_fuzz_missing}; the fuzz targets need clang++ 16 or later with its libFuzzer runtime (clang-N and libclang-rt-N-dev, or clang and libclang-rt-dev where the default clang is 16 or later, as on Debian 13; scripts/deps.sh --test installs them)'); raise SystemExit(${tesvo_skip_code})")
      set_tests_properties(robustness.fuzz.${target} PROPERTIES SKIP_RETURN_CODE ${tesvo_skip_code})
    else()
      add_test(NAME robustness.fuzz.${target}
        COMMAND bash ${tesvo_robustness}/fuzz.sh ${CMAKE_BINARY_DIR}/fuzz/${target} ${CMAKE_SOURCE_DIR}
                ${tesvo_robustness_out}/fuzz ${tesvo_fuzz_runs})
      set_tests_properties(robustness.fuzz.${target} PROPERTIES TIMEOUT 900)
      if(TESVO_FUZZ_SYMBOLIZER)
        # Stack traces with function names; without it they show addresses.
        set_tests_properties(robustness.fuzz.${target} PROPERTIES
          ENVIRONMENT "ASAN_SYMBOLIZER_PATH=${TESVO_FUZZ_SYMBOLIZER}")
      endif()
    endif()
    list(APPEND tesvo_robustness_tests robustness.fuzz.${target})
  endforeach()
endif()
set_tests_properties(${tesvo_robustness_tests} PROPERTIES LABELS robustness)
