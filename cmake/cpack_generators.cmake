# Read by cpack once for each generator it runs: what sets the Debian
# package and the portable archive apart.

if(CPACK_GENERATOR STREQUAL "DEB")
  # Without dpkg-shlibdeps CPack only warns and writes a package with no
  # Depends field at all, which installs on a system that cannot run it.
  if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
    # Only a file that may be executed counts as found (policy CMP0109).
    cmake_policy(PUSH)
    cmake_policy(SET CMP0109 NEW)
    find_program(SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
    cmake_policy(POP)
    if(NOT SHLIBDEPS_EXECUTABLE)
      message(FATAL_ERROR
        "dpkg-shlibdeps is not installed, so the package's Depends cannot be computed; "
        "install dpkg-dev (scripts/deps.sh --package) and run cpack again")
    endif()
  endif()
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # bin/, templates/ and share/ under one top directory named like the file:
  # the fully static executable finds its templates wherever it is unpacked.
  set(CPACK_COMPONENTS_ALL ${CPACK_TESVO_ARCHIVE_COMPONENTS})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_TESVO_ARCHIVE_NAME})
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_TESVO_ARCHIVE_NAME})
endif()
