# The commit on a FUSE file system that refuses rename flags: the tests in
# tests/fuse/ mount tests/fuse/norename_fs.cpp, built here with libfuse 3
# (Debian: libfuse3-dev, and fuse3 for fusermount3). Without it the test
# reports itself skipped with that reason.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()
tesvo_test(fuse_commit_test ${CMAKE_CURRENT_SOURCE_DIR}/fuse/fuse_commit_test.cpp)
if(FUSE3_FOUND)
  add_executable(norename_fs ${CMAKE_CURRENT_SOURCE_DIR}/fuse/norename_fs.cpp)
  target_link_libraries(norename_fs PRIVATE PkgConfig::FUSE3)
  add_dependencies(fuse_commit_test norename_fs)
  target_compile_definitions(fuse_commit_test PRIVATE TESVO_NORENAME_FS="$<TARGET_FILE:norename_fs>")
else()
  target_compile_definitions(fuse_commit_test PRIVATE TESVO_NORENAME_FS="")
endif()
