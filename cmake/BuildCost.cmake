# Build cost: the choices that make the builds cheaper without changing what they check.
# The Debug build (the sanitizer configurations) keeps line tables only, which is all the
# sanitizers' reports and GoogleTest's failures use; -DKOVA_DEBUG_INFO=-g gives a debugger
# the whole view.
set(KOVA_DEBUG_INFO "-g1" CACHE STRING "Debug information of the Debug build")
set(CMAKE_CXX_FLAGS_DEBUG "${KOVA_DEBUG_INFO}")
set(CMAKE_C_FLAGS_DEBUG "${KOVA_DEBUG_INFO}")

# lld links the large test binaries in about half the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KOVA_HAVE_LLD)
if(KOVA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
