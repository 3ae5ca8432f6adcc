# Project-wide compile options: warnings on and treated as errors, optional sanitizers.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Werror)
if(KOVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
# Fuzz targets: everything instrumented for libFuzzer's coverage, the targets link its driver.
if(KOVA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(KOVA_TSAN)
  if(KOVA_SANITIZE)
    message(FATAL_ERROR "KOVA_TSAN and KOVA_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
