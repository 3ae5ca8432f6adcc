# Build cost: the choices that make the builds cheaper without changing what they check.
# Debug information is line tables only, which is all the sanitizers' reports, GoogleTest's
# failures and a profiler's annotations use; -DKOVA_DEBUG_INFO=-g gives a debugger the whole view.
set(KOVA_DEBUG_INFO "-g1" CACHE STRING "Debug information of the Debug and RelWithDebInfo builds")
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_DEBUG "${KOVA_DEBUG_INFO}")
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 ${KOVA_DEBUG_INFO} -DNDEBUG")
endforeach()

# lld links the large test binaries in about half the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KOVA_HAVE_LLD)
if(KOVA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
