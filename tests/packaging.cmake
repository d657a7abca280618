# Install rules, the Debian package, the portable archive, the manual page
# and the bash, zsh and fish completions, checked end to end by the scripts in
# packaging/.

set(tesvo_packaging_tests ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(tesvo_deb_dir ${CMAKE_BINARY_DIR}/packaging-test/deb)
set(tesvo_archive_dir ${CMAKE_BINARY_DIR}/packaging-test/archive)

add_test(NAME packaging.install
  COMMAND bash ${tesvo_packaging_tests}/install_test.sh
          ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})

add_test(NAME packaging.manpage
  COMMAND bash ${tesvo_packaging_tests}/manpage_test.sh
          ${CMAKE_BINARY_DIR}/packaging/tesvo.1 ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION})

set(tesvo_packaging_test_names packaging.install packaging.manpage)
foreach(shell IN ITEMS bash zsh fish)
  add_test(NAME packaging.completion.${shell}
    COMMAND bash ${tesvo_packaging_tests}/completion_test.sh
            ${shell} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  list(APPEND tesvo_packaging_test_names packaging.completion.${shell})
endforeach()

# Each package built once, for the tests that look into it. A sanitized
# binary is never packaged, so its build does not check the packages.
if(NOT TESVO_SANITIZE)
add_test(NAME packaging.deb_build
  COMMAND bash ${tesvo_packaging_tests}/package_build.sh
          ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR} ${tesvo_deb_dir} DEB)
add_test(NAME packaging.archive_build
  COMMAND bash ${tesvo_packaging_tests}/package_build.sh
          ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR} ${tesvo_archive_dir} TGZ)
set_tests_properties(packaging.deb_build PROPERTIES FIXTURES_SETUP tesvo_deb)
set_tests_properties(packaging.archive_build PROPERTIES FIXTURES_SETUP tesvo_archive)

add_test(NAME packaging.deb_needs_shlibdeps
  COMMAND bash ${tesvo_packaging_tests}/deb_shlibdeps_test.sh
          ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR})

add_test(NAME packaging.deb
  COMMAND bash ${tesvo_packaging_tests}/deb_test.sh
          ${tesvo_deb_dir}/tesvo.deb ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
          ${PROJECT_VERSION} ${TESVO_PACKAGE_MAINTAINER})

add_test(NAME packaging.lintian
  COMMAND bash ${tesvo_packaging_tests}/lintian_test.sh ${tesvo_deb_dir}/tesvo.deb)

set_tests_properties(packaging.deb packaging.lintian PROPERTIES FIXTURES_REQUIRED tesvo_deb)

add_test(NAME packaging.archive
  COMMAND bash ${tesvo_packaging_tests}/archive_test.sh
          ${tesvo_archive_dir} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
# The Debian 13 root file system is made once and kept in the build tree.
add_test(NAME packaging.archive_trixie
  COMMAND bash ${tesvo_packaging_tests}/archive_root_test.sh
          ${tesvo_archive_dir}/tesvo.tar.gz ${CMAKE_BINARY_DIR}/packaging-test/roots
          ${CMAKE_SOURCE_DIR})
set_tests_properties(packaging.archive packaging.archive_trixie PROPERTIES
                     FIXTURES_REQUIRED tesvo_archive)

list(APPEND tesvo_packaging_test_names packaging.deb_build packaging.deb packaging.lintian
     packaging.archive_build packaging.archive packaging.archive_trixie
     packaging.deb_needs_shlibdeps)
endif()

# A script that cannot run here (a tool, a mount namespace or the network
# missing) prints "SKIP: reason" and exits 77 (tests/packaging/lib.sh: skip).
set_tests_properties(${tesvo_packaging_test_names} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS packaging)

# A newcomer's first hour on fresh Debian 12 and Debian 13 minbase root file
# systems, as root and as a user without sudo: scripts/quickstart (minutes:
# each run installs the build tools in an overlay of the root, builds, and
# fills the generated project's virtual environment from PyPI) and
# scripts/check (two full runs of it, the better part of an hour on few
# cores). The roots are made once with debootstrap and kept in the build tree.
# These tests carry the label fresh of their own, which the other presets
# leave out: `ctest --preset fresh` runs them. They build their own tesvo, so
# the sanitizer build has none of them.
if(NOT TESVO_SANITIZE)
  foreach(suite IN ITEMS bookworm trixie)
    add_test(NAME fresh.quickstart_${suite}
      COMMAND bash ${tesvo_packaging_tests}/quickstart_root_test.sh
              ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/packaging-test/roots ${suite})
    set_tests_properties(fresh.quickstart_${suite} PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77 LABELS fresh)
    add_test(NAME fresh.check_${suite}
      COMMAND bash ${tesvo_packaging_tests}/check_root_test.sh
              ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/packaging-test/roots ${suite}
              ${CMAKE_BINARY_DIR}/packaging-test/fresh)
    set_tests_properties(fresh.check_${suite} PROPERTIES TIMEOUT 7200 SKIP_RETURN_CODE 77 LABELS fresh)
  endforeach()
endif()
