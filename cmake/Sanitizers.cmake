if(SOLVANE_SANITIZERS)
  add_compile_options(-fsanitize=${SOLVANE_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${SOLVANE_SANITIZERS})
endif()
