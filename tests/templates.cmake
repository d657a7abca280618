# End-to-end checks of the shipped templates. For every template directory, each
# check generates the template with the built tesvo from its own temporary prefix
# and checks the project it gives (tests/templates/check_template.py):
#   tree       the generated tree equals the template, hidden files included, no
#              caches; metadata, ranges, Dockerfile, CI and settings hang together
#   pytest     the project's own suite on Debian's stack, warnings as errors,
#              leaving no file behind
#   serve      uvicorn app.main:app on a free loopback port: /health, /openapi.json
#   pyflakes   pyflakes3 finds nothing
#   readme     the README's Debian commands, run as written
#   layers     the architecture test fails on each forbidden import (templates
#              that have one)
#   pydantic2  the pydantic-only and standard-library-only modules on a python3
#              with pydantic 2; skipped when there is none
set(template_checker ${CMAKE_CURRENT_SOURCE_DIR}/templates/check_template.py)
set(template_scratch ${CMAKE_CURRENT_BINARY_DIR}/template-checks)

file(GLOB template_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/templates/*)
foreach(template_dir IN LISTS template_dirs)
  if(NOT IS_DIRECTORY ${template_dir})
    continue()
  endif()
  get_filename_component(template ${template_dir} NAME)
  set(checks tree pytest serve pyflakes readme pydantic2)
  if(EXISTS ${template_dir}/tests/test_architecture.py)
    list(APPEND checks layers)
  endif()
  foreach(check IN LISTS checks)
    add_test(NAME template.${template}.${check}
             COMMAND /usr/bin/python3 ${template_checker}
                     --tesvo $<TARGET_FILE:tesvo>
                     --scratch ${template_scratch}
                     --source ${CMAKE_SOURCE_DIR}/templates
                     ${check} ${template})
    set_tests_properties(template.${template}.${check} PROPERTIES
                         TIMEOUT 300
                         SKIP_RETURN_CODE 77
                         LABELS templates)
  endforeach()
endforeach()
