# Install rules and the Debian package.
#
# tesvo finds its templates in PREFIX/templates beside PREFIX/bin, the
# directory of its real executable, so the install tree is PREFIX/bin/tesvo
# beside PREFIX/templates/ for any PREFIX, as in the build tree.
#
# Components:
#   tesvo      bin/tesvo, linked to glibc     (prefix install and package)
#   templates  templates/                     (prefix install, package, archive)
#   prefix     share/: the manual page, the bash, zsh and fish completions and
#              the licence
#                                             (prefix install and archive)
#   portable   bin/tesvo, linked fully statically
#                                             (archive only: EXCLUDE_FROM_ALL)
#   debian     /usr/bin/tesvo link, man page, the completions, copyright,
#              changelog, lintian overrides at absolute /usr paths
#                                             (package only: EXCLUDE_FROM_ALL)
#
# `cmake --install build --prefix P` installs tesvo, templates and prefix.
# `cpack -G DEB` packs tesvo and templates under CPACK_PACKAGING_INSTALL_PREFIX
# (/opt/tesvo), a self-contained tree, plus debian; CPack's DEB generator
# installs through DESTDIR, so the absolute destinations land inside the
# package root. `cpack -G TGZ` packs portable, templates and prefix into the
# release archive tesvo-VERSION-linux-ARCH.tar.gz, which runs wherever it is
# unpacked (cmake/cpack_generators.cmake sets each generator apart).

set(TESVO_PACKAGE_MAINTAINER "tesvo developers <tesvo@example.invalid>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")
# The package's self-contained tree; the manual page names it too.
set(TESVO_PACKAGE_PREFIX /opt/tesvo)

set(tesvo_packaging_dir ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${tesvo_packaging_dir})

# ---- the program and its templates ------------------------------------------

install(TARGETS tesvo RUNTIME DESTINATION bin COMPONENT tesvo)
if(TARGET tesvo_portable)
  install(TARGETS tesvo_portable RUNTIME DESTINATION bin COMPONENT portable EXCLUDE_FROM_ALL)
endif()
# A stripped install (cmake --install --strip, and the packages) also drops
# the compiler's .comment and .note sections, as Debian's own tools do.
if(CMAKE_OBJCOPY)
  foreach(component IN ITEMS tesvo portable)
    install(CODE "set(tesvo_objcopy [[${CMAKE_OBJCOPY}]])" COMPONENT ${component})
    install(CODE [[
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(
          COMMAND ${tesvo_objcopy} --remove-section=.comment --remove-section=.note
                  "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/tesvo"
          RESULT_VARIABLE tesvo_objcopy_status)
        if(NOT tesvo_objcopy_status EQUAL 0)
          message(FATAL_ERROR "objcopy failed on bin/tesvo: ${tesvo_objcopy_status}")
        endif()
      endif()]] COMPONENT ${component})
  endforeach()
endif()

# Hidden files and modes kept; caches, databases and signing keys left behind,
# as when the templates are staged into the build tree.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/templates/
        DESTINATION templates
        COMPONENT templates
        USE_SOURCE_PERMISSIONS
        PATTERN "__pycache__" EXCLUDE
        PATTERN ".pytest_cache" EXCLUDE
        PATTERN "*.pyc" EXCLUDE
        PATTERN "*.db" EXCLUDE
        PATTERN ".secret_key" EXCLUDE
        PATTERN ".secret_key.*.tmp" EXCLUDE)

# ---- manual page and completion -----------------------------------------------

configure_file(${CMAKE_SOURCE_DIR}/packaging/tesvo.1.in ${tesvo_packaging_dir}/tesvo.1 @ONLY)

# Debian wants manual pages and changelogs compressed with gzip -9n: best
# compression and no name or timestamp in the header, so builds repeat.
find_program(TESVO_GZIP gzip REQUIRED)
set(tesvo_gzipped)
foreach(pair IN ITEMS "${tesvo_packaging_dir}/tesvo.1|tesvo.1.gz"
                      "${CMAKE_SOURCE_DIR}/packaging/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(
    OUTPUT ${tesvo_packaging_dir}/${output}
    COMMAND ${TESVO_GZIP} -9nc ${source} > ${tesvo_packaging_dir}/${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  list(APPEND tesvo_gzipped ${tesvo_packaging_dir}/${output})
endforeach()
add_custom_target(tesvo_packaging_files ALL DEPENDS ${tesvo_gzipped})

install(FILES ${tesvo_packaging_dir}/tesvo.1
        DESTINATION share/man/man1
        COMPONENT prefix)
# Each shell's completion, as source file|directory under share/|name, goes
# where that shell looks: below PREFIX/share once that is on XDG_DATA_DIRS
# (bash, fish) or PREFIX/share/zsh/site-functions on fpath (zsh), and below
# /usr/share in the Debian package, where each shell looks by default.
set(tesvo_completions
  "tesvo.bash-completion|bash-completion/completions|tesvo"
  "tesvo.zsh-completion|zsh/site-functions|_tesvo"
  "tesvo.fish-completion|fish/vendor_completions.d|tesvo.fish")
foreach(completion IN LISTS tesvo_completions)
  string(REPLACE "|" ";" completion "${completion}")
  list(GET completion 0 file)
  list(GET completion 1 directory)
  list(GET completion 2 name)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${file}
          DESTINATION share/${directory}
          RENAME ${name}
          COMPONENT prefix)
  # Debian's zsh reads vendor-completions, not site-functions, from /usr.
  string(REPLACE "zsh/site-functions" "zsh/vendor-completions" directory "${directory}")
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${file}
          DESTINATION /usr/share/${directory}
          RENAME ${name}
          COMPONENT debian EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION share/doc/tesvo
        COMPONENT prefix)

# ---- files only the Debian package has -----------------------------------------

# /usr/bin/tesvo is a relative link to the real executable, so the package
# also works unpacked anywhere with dpkg-deb -x.
file(RELATIVE_PATH tesvo_link_target /usr/bin ${TESVO_PACKAGE_PREFIX}/bin/tesvo)
file(REMOVE ${tesvo_packaging_dir}/usr-bin/tesvo)
file(MAKE_DIRECTORY ${tesvo_packaging_dir}/usr-bin)
file(CREATE_LINK ${tesvo_link_target} ${tesvo_packaging_dir}/usr-bin/tesvo SYMBOLIC)

install(FILES ${tesvo_packaging_dir}/usr-bin/tesvo
        DESTINATION /usr/bin
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${tesvo_packaging_dir}/tesvo.1.gz
        DESTINATION /usr/share/man/man1
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${tesvo_packaging_dir}/changelog.gz
        DESTINATION /usr/share/doc/tesvo
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION /usr/share/lintian/overrides
        RENAME tesvo
        COMPONENT debian EXCLUDE_FROM_ALL)

# ---- CPack ------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesvo)
set(CPACK_PACKAGE_VENDOR "tesvo developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian wraps nothing: the long description keeps these line breaks.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "tesvo creates the skeleton of a FastAPI application by copying a template"
  "into a new directory, byte for byte, never overwriting a file that is"
  "already there."
  ""
  "Five templates are shipped: clean (the default; domain, application,"
  "infrastructure, API and core layers), clean-async (the same layers,"
  "asynchronous down to the database), hexagonal (ports and adapters),"
  "layered (routers, services, repositories, models) and minimal (no"
  "database, a single module). Each is a FastAPI application on current"
  "releases with its tests, migrations where it has a database, strict type"
  "checking, a fuzz test and CI, served by uvicorn app.main:app. The four"
  "with a database have users who sign up and log in (OAuth2 password flow,"
  "JWT access tokens, Argon2id password hashes) and items owned by them. Any"
  "directory added beside them is a template too.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${TESVO_PACKAGE_PREFIX})
# One package of the listed components, prefix left out.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL tesvo templates debian)
set(CPACK_TESVO_ARCHIVE_COMPONENTS portable templates prefix)
set(CPACK_TESVO_ARCHIVE_NAME tesvo-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_generators.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_NAME tesvo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libstdc++ and libgcc are linked statically: dpkg-shlibdeps finds libc only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
