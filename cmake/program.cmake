# The program's own sources and the options every one of them is built with.
# Included by the top-level build and by the fuzz targets' build (fuzz/), which
# compiles the same sources with another compiler: one list for both.

set(tesvo_core_sources
  src/console.cpp
  src/fs.cpp
  src/generate/copy_file.cpp
  src/generate/copy_tree.cpp
  src/generate/init.cpp
  src/generate/random.cpp
  src/generate/templates_root.cpp
)
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH tesvo_root)
list(TRANSFORM tesvo_core_sources PREPEND ${tesvo_root}/)

# The program never throws and never asks for a type at run time: errors travel
# as values, and no exception or RTTI machinery is linked in. Linked PRIVATE by
# the program's libraries and executables only; the tests keep both.
add_library(tesvo_program_options INTERFACE)
target_compile_options(tesvo_program_options INTERFACE -fno-exceptions -fno-rtti)
