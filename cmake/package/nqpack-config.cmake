# find_package(nqpack): the installed programs as the imported executables
# nqpack::nqpack and nqpack::nqwpack, and nqpack_add_table(), which converts
# a table while the project that finds them is built.
include("${CMAKE_CURRENT_LIST_DIR}/nqpack-targets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/nqpack-add-table.cmake")
