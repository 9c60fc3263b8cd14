# Writes one variant of the extension: cmake -DVARIANT=legacy|module -DSOURCE_DIR=... -DOUTPUT_DIR=...
# -DUUID=... -P assemble.cmake. The variant's header, the shared logic and the variant's footer
# make extension.js; metadata.json names the Shell versions that load the variant.
if(VARIANT STREQUAL "legacy")
  set(SOLVANE_EXTENSION_SHELL_VERSIONS "\"43\", \"44\"")
elseif(VARIANT STREQUAL "module")
  set(SOLVANE_EXTENSION_SHELL_VERSIONS "\"45\", \"46\", \"47\", \"48\"")
else()
  message(FATAL_ERROR "VARIANT must be legacy or module, not '${VARIANT}'")
endif()
set(SOLVANE_EXTENSION_UUID "${UUID}")
file(READ "${SOURCE_DIR}/${VARIANT}-header.js" header)
file(READ "${SOURCE_DIR}/solvane.js" logic)
file(READ "${SOURCE_DIR}/${VARIANT}-footer.js" footer)
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
file(WRITE "${OUTPUT_DIR}/extension.js.new" "${header}${logic}${footer}")
file(COPY_FILE "${OUTPUT_DIR}/extension.js.new" "${OUTPUT_DIR}/extension.js" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT_DIR}/extension.js.new")
configure_file("${SOURCE_DIR}/metadata.json.in" "${OUTPUT_DIR}/metadata.json" @ONLY)
