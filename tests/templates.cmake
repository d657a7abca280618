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
#   modern     the project's suite, every warning an error, and its server on a current
#              stack: Debian 13's FastAPI, Starlette, SQLAlchemy 2, httpx, uvicorn and
#              pytest with that python3's pydantic 2 (tests/templates/modern_stack.py);
#              template.modern_stack.fetch downloads the stack once into the build
#              tree. Skipped without such a python3 or without a way to Debian's archive
set(template_checker ${CMAKE_CURRENT_SOURCE_DIR}/templates/check_template.py)
set(template_scratch ${CMAKE_CURRENT_BINARY_DIR}/template-checks)
set(modern_stack ${CMAKE_CURRENT_SOURCE_DIR}/templates/modern_stack.py)
set(modern_cache ${CMAKE_CURRENT_BINARY_DIR}/modern-stack)

add_test(NAME template.modern_stack.fetch
         COMMAND /usr/bin/python3 ${modern_stack} --cache ${modern_cache} fetch)
set_tests_properties(template.modern_stack.fetch PROPERTIES
                     TIMEOUT 600
                     SKIP_RETURN_CODE 77
                     FIXTURES_SETUP modern_stack
                     LABELS templates)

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
  add_test(NAME template.${template}.modern
           COMMAND /usr/bin/python3 ${modern_stack}
                   --cache ${modern_cache}
                   --tesvo $<TARGET_FILE:tesvo>
                   --scratch ${template_scratch}
                   check ${template})
  set_tests_properties(template.${template}.modern PROPERTIES
                       TIMEOUT 600
                       SKIP_RETURN_CODE 77
                       FIXTURES_REQUIRED modern_stack
                       LABELS templates)
endforeach()
