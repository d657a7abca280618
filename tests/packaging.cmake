# Install rules, the Debian package, the manual page and the bash completion,
# checked end to end by the scripts in packaging/.

set(tesvo_packaging_tests ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(tesvo_deb_dir ${CMAKE_BINARY_DIR}/packaging-test/deb)

add_test(NAME packaging.install
  COMMAND bash ${tesvo_packaging_tests}/install_test.sh
          ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})

add_test(NAME packaging.manpage
  COMMAND bash ${tesvo_packaging_tests}/manpage_test.sh
          ${CMAKE_BINARY_DIR}/packaging/tesvo.1 ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION})

add_test(NAME packaging.completion
  COMMAND bash ${tesvo_packaging_tests}/completion_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})

set(tesvo_packaging_test_names packaging.install packaging.manpage packaging.completion)

# One package, built once, for the tests that look into it. A sanitized
# binary is never packaged, so its build does not check the package.
if(NOT TESVO_SANITIZE)
add_test(NAME packaging.deb_build
  COMMAND bash ${tesvo_packaging_tests}/deb_build.sh
          ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR} ${tesvo_deb_dir})
set_tests_properties(packaging.deb_build PROPERTIES FIXTURES_SETUP tesvo_deb)

add_test(NAME packaging.deb
  COMMAND bash ${tesvo_packaging_tests}/deb_test.sh
          ${tesvo_deb_dir}/tesvo.deb ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
          ${PROJECT_VERSION} ${TESVO_PACKAGE_MAINTAINER})

add_test(NAME packaging.lintian
  COMMAND bash ${tesvo_packaging_tests}/lintian_test.sh ${tesvo_deb_dir}/tesvo.deb)

set_tests_properties(packaging.deb packaging.lintian PROPERTIES FIXTURES_REQUIRED tesvo_deb)
list(APPEND tesvo_packaging_test_names packaging.deb_build packaging.deb packaging.lintian)
endif()

set_tests_properties(${tesvo_packaging_test_names} PROPERTIES TIMEOUT 300 LABELS packaging)
