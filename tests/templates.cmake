# End-to-end checks of the shipped templates (label `templates`), run by
# tests/templates/check.py. Every check generates its template with the built
# tesvo from a prefix of its own and tests the project from its directory on a
# pinned version set (tests/templates/constraints/<set>.txt: floor, current, and
# lowest, the declared floors as --resolution lowest-direct picks them), installed once into
# a cached venv under build/template-env/<set>/ with PyPI's downloads cached in
# build/template-env/pip-cache:
#   tree        generated tree == template, no caches; metadata, ranges (both sets'
#               pins admitted), hashed requirements, .env.example, CI, Dockerfile;
#               importing app.main touches no file
#   suite       the project's own suite (warnings as errors), tree left unchanged; on
#               floor, current, lowest and on current-pyX.Y (every other Python 3.11+
#               here: template.pythons fails under CI=true when there are fewer than two)
#   lint        ruff check, ruff format --check
#   types       mypy strict (floor, current, lowest)
#   pyright     pyright (npm, pinned) with the project's strict [tool.pyright], 0 errors
#               and 0 warnings (floor, current)
#   serve       uvicorn with no configuration: health, readiness, docs, schema, an
#               items round trip (as a signed-up user where the project has users: its
#               token, 401s without one, PATCH, owners), the bad-input table, then the
#               items unchanged
#   alembic     upgrade head on a fresh SQLite file, no drift, downgrade, upgrade
#   pg-suite    the suite on PostgreSQL (TEST_DATABASE_URL)
#   pg-serve    migrate and serve on PostgreSQL; readiness 503 without a server
#   layers      the architecture test fails on each planted forbidden import
#   readme-pip  the README's venv + pip route, run as written
#   readme-uv   the README's uv sync route, from the committed uv.lock
#   readme-curl where the README has "## Authentication": that section's first sh block,
#               run as written with bash against the project served on 127.0.0.1:8000 in
#               a network namespace of its own: sign-up, /users/me and the item agree
#   planted     the old float price planted back: the project's fuzz test fails
#   load        the served contract on SQLite: each route under wrk (64 connections,
#               2 s each): no 5xx, no socket error or stall; every created item listed
#   pg-load     the same on PostgreSQL, then four workers start on a fresh database
#   outage      a PostgreSQL cluster of its own stopped while serving: 503 JSON on the
#               database routes, /health 200, start-up exits with one masked line;
#               restarted: service resumes without a server restart
#   body-limit  over 1 MiB by Content-Length and chunked: 413 JSON; 3 x 64 MiB bodies
#               leave the server's memory as it was
#   workers     uvicorn --workers 4 on a fresh ./app.db starts every worker, 6 times;
#               with users, a token from one worker is accepted by all, one key file 0600
#   docs        /docs in headless Chromium with no network but loopback (a network
#               namespace of its own): every operation listed on the rendered page, /redoc
#               loads nothing from elsewhere; screenshots in template-checks/screenshots/
# Fixtures: template.env.<set> builds each venv, template.postgres.start/stop run
# a throwaway cluster. A check that cannot reach PyPI or a server exits 77 with
# the reason; under CI=true it fails instead.
set(template_check /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/templates/check.py
    --tesvo $<TARGET_FILE:tesvo>
    --env-root ${CMAKE_BINARY_DIR}/template-env
    --scratch ${CMAKE_BINARY_DIR}/template-checks
    --pg-state ${CMAKE_BINARY_DIR}/template-pg)
# The sets: floor, current, lowest, and current-pyX.Y for each other Python 3.11+ found here.
execute_process(COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/templates/check.py sets
                OUTPUT_VARIABLE template_sets COMMAND_ERROR_IS_FATAL ANY)
string(STRIP "${template_sets}" template_sets)
string(REPLACE "\n" ";" template_sets "${template_sets}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/templates/check.py
             ${CMAKE_CURRENT_SOURCE_DIR}/templates/harness/env.py
             ${CMAKE_CURRENT_SOURCE_DIR}/templates/harness/readme.py)

foreach(set IN LISTS template_sets)
  add_test(NAME template.env.${set} COMMAND ${template_check} env build ${set})
  set_tests_properties(template.env.${set} PROPERTIES
                       TIMEOUT 1200 SKIP_RETURN_CODE 77 LABELS templates
                       FIXTURES_SETUP template_env_${set})
endforeach()
add_test(NAME template.pythons COMMAND ${template_check} pythons)
set_tests_properties(template.pythons PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77 LABELS templates)
add_test(NAME template.postgres.start COMMAND ${template_check} postgres start)
add_test(NAME template.postgres.stop COMMAND ${template_check} postgres stop)
set_tests_properties(template.postgres.start PROPERTIES
                     TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS templates
                     FIXTURES_SETUP template_postgres)
set_tests_properties(template.postgres.stop PROPERTIES
                     TIMEOUT 120 LABELS templates FIXTURES_CLEANUP template_postgres)

# The family as a whole, on the source tree (tests/templates/family.toml): the files and
# decisions the templates share, the same range for a shared dependency, and README code names
# that exist in their project.
foreach(check consistency readme-names)
  add_test(NAME template.family.${check}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/templates/family.py ${check})
  set_tests_properties(template.family.${check} PROPERTIES TIMEOUT 60 LABELS templates)
endforeach()

# Which checks apply to a template (and on which sets) is check.py's to say.
file(GLOB template_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/templates/*)
foreach(template_dir IN LISTS template_dirs)
  if(NOT IS_DIRECTORY ${template_dir})
    continue()
  endif()
  get_filename_component(template ${template_dir} NAME)
  # The files that decide which checks apply; adding one configures again, and so does an
  # edit of the README (whose "## Authentication" section brings readme-curl).
  file(GLOB deciding CONFIGURE_DEPENDS ${template_dir}/alembic.ini ${template_dir}/tests/test_architecture.py)
  if(EXISTS ${template_dir}/README.md)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template_dir}/README.md)
  endif()
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/templates/check.py
                          list ${template_dir}
                  OUTPUT_VARIABLE planned RESULT_VARIABLE listed COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" planned "${planned}")
  foreach(entry IN LISTS planned)
    if(entry STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" entry "${entry}")
    list(GET entry 0 suffix)
    list(GET entry 1 check)
    list(GET entry 2 set)
    set(name template.${template}.${suffix})
    add_test(NAME ${name} COMMAND ${template_check} run --set ${set} ${check} ${template})
    set(fixtures template_env_${set})
    if(check MATCHES "^pg-")
      list(APPEND fixtures template_postgres)
    endif()
    set_tests_properties(${name} PROPERTIES
                         TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS templates
                         FIXTURES_REQUIRED "${fixtures}")
    # The checks that put a server under load take turns: side by side they would measure
    # each other.
    if(check MATCHES "load$|^workers$")
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK template_load)
    elseif(check STREQUAL "types")
      # The templates of a set share mypy's cache, one run at a time.
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK template_mypy_${set})
    endif()
  endforeach()
endforeach()
