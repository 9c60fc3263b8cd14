# Warning flags for every target of the project. solvane_warnings is linked by each target
# so the flags really reach the compiler (check with `cmake --build ... -- -v`).
add_library(solvane_warnings INTERFACE)
target_compile_options(solvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(SOLVANE_WERROR)
  target_compile_options(solvane_warnings INTERFACE -Werror)
endif()
