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
