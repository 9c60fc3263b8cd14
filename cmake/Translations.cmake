# The translation template: every text that the program shows, as Qt's lupdate finds it in the
# sources (tr, QCoreApplication::translate), written to <build>/translations/solvane.ts on every
# build that changed a source. Translators start a language from it with Qt Linguist.
find_package(Qt6 REQUIRED COMPONENTS LinguistTools)

file(GLOB_RECURSE solvane_translated_sources CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/app/*.cpp" "${PROJECT_SOURCE_DIR}/app/*.h"
  "${PROJECT_SOURCE_DIR}/platform/*.cpp" "${PROJECT_SOURCE_DIR}/platform/*.h")
set(SOLVANE_TRANSLATION_TEMPLATE "${CMAKE_BINARY_DIR}/translations/solvane.ts")
# lupdate makes no folder for its output; Ninja makes it for a custom command's outputs, the
# Makefile generator does not.
add_custom_command(OUTPUT "${SOLVANE_TRANSLATION_TEMPLATE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/translations"
  COMMAND Qt6::lupdate -silent -locations relative -no-obsolete ${solvane_translated_sources}
    -ts "${SOLVANE_TRANSLATION_TEMPLATE}"
  DEPENDS ${solvane_translated_sources}
  COMMENT "Collecting the texts to translate into translations/solvane.ts"
  VERBATIM)
add_custom_target(solvane_translation_template ALL DEPENDS "${SOLVANE_TRANSLATION_TEMPLATE}")
