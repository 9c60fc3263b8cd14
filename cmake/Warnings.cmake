# Warning flags for every target of the project. solvane_warnings is linked by each target
# so the flags really reach the compiler (check with `cmake --build ... -- -v`).
add_library(solvane_warnings INTERFACE)
target_compile_options(solvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wunused -Wconversion -Wsign-conversion
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  # C++ only: a C source of a target (generated protocol glue) would be told they do not apply.
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
if(SOLVANE_WERROR)
  target_compile_options(solvane_warnings INTERFACE -Werror)
endif()
