# LAUNCHER_SANITIZE applies to every target of the tree, so that the tests and
# the code under test are instrumented alike.
if(LAUNCHER_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "LAUNCHER_SANITIZE is for GCC/Clang builds")
  endif()
  set(_flags -fsanitize=${LAUNCHER_SANITIZE} -fno-omit-frame-pointer -g)
  if(LAUNCHER_SANITIZE MATCHES "undefined")
    list(APPEND _flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_flags})
  add_link_options(-fsanitize=${LAUNCHER_SANITIZE})
endif()

# Fuzzing (clang): every target instrumented for coverage, address and
# undefined behaviour; the harnesses add libFuzzer's own main.
if(LAUNCHER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LAUNCHER_FUZZ needs clang (preset fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/tests/fuzz/ignorelist.txt
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
