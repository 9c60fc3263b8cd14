# Install rules and the Debian package. The layout under the prefix (/usr for the package,
# /usr/local by default):
#   lib/solvane/Solvane.app/...          the bundle as built: Solvane and solvanectl in
#                                        Contents/MacOS, the login launcher at its fixed place
#   bin/solvane, bin/solvanectl          relative symbolic links into the bundle
#   share/applications, share/metainfo   the desktop entry and the AppStream metadata
#   share/icons/hicolor/scalable/apps    the program's icon and the tray's symbolic glyph
#   share/doc/solvane                    copyright, changelog, the user's README
#   share/man/man1                       the manual pages of solvane and solvanectl
#   share/gnome-shell/extensions/UUID    the GNOME Shell extension, the variant the target's Shell
#                                        loads (SOLVANE_GNOME_SHELL_EXTENSION); unused elsewhere,
#                                        so the package depends on nothing of GNOME
#   lib/modules-load.d/solvane.conf      loads i2c-dev at boot, for the monitors' /dev/i2c-*
# The bundle keeps its inner layout, because the login launcher finds the program from where it
# lies itself.

set(SOLVANE_BUNDLE_INSTALL_DIR "lib/solvane/Solvane.app")
set(solvane_data "${PROJECT_SOURCE_DIR}/data")
set(solvane_generated "${CMAKE_BINARY_DIR}/generated/install")
set(solvane_id "${SOLVANE_MAIN_APP_BUNDLE_IDENTIFIER}")

install(TARGETS Solvane solvanectl RUNTIME DESTINATION "${SOLVANE_BUNDLE_INSTALL_DIR}/Contents/MacOS")
install(TARGETS SVLoginLauncher
  RUNTIME DESTINATION "${SOLVANE_BUNDLE_INSTALL_DIR}/Contents/Library/LoginItems/SVLoginLauncher.app/Contents/MacOS")

# The links are made in the build tree and installed as links (file(INSTALL) keeps a link a link).
file(MAKE_DIRECTORY "${solvane_generated}/bin")
foreach(link solvane solvanectl)
  if(link STREQUAL "solvane")
    set(target_name Solvane)
  else()
    set(target_name solvanectl)
  endif()
  file(CREATE_LINK "../${SOLVANE_BUNDLE_INSTALL_DIR}/Contents/MacOS/${target_name}"
    "${solvane_generated}/bin/${link}" SYMBOLIC)
  install(FILES "${solvane_generated}/bin/${link}" DESTINATION bin)
endforeach()

install(FILES "${solvane_data}/${solvane_id}.desktop" DESTINATION share/applications)
# systemd-modules-load reads /usr/lib/modules-load.d: the package's prefix.
install(FILES "${solvane_data}/solvane-i2c-dev.conf" DESTINATION lib/modules-load.d RENAME solvane.conf)

# The screenshot's size goes into the metadata as it is: read from the PNG header (width and
# height, big-endian, at bytes 16 and 20).
file(READ "${PROJECT_SOURCE_DIR}/docs/screenshot.png" png_header LIMIT 24 HEX)
string(SUBSTRING "${png_header}" 32 8 width_hex)
string(SUBSTRING "${png_header}" 40 8 height_hex)
math(EXPR SOLVANE_SCREENSHOT_WIDTH "0x${width_hex}")
math(EXPR SOLVANE_SCREENSHOT_HEIGHT "0x${height_hex}")
configure_file("${solvane_data}/${solvane_id}.metainfo.xml.in" "${solvane_generated}/${solvane_id}.metainfo.xml" @ONLY)
install(FILES "${solvane_generated}/${solvane_id}.metainfo.xml" DESTINATION share/metainfo)

install(FILES "${PROJECT_SOURCE_DIR}/app/resources/${solvane_id}.svg"
  "${PROJECT_SOURCE_DIR}/app/resources/${solvane_id}-symbolic.svg"
  DESTINATION share/icons/hicolor/scalable/apps)

if(NOT SOLVANE_GNOME_SHELL_EXTENSION MATCHES "^(legacy|module)$")
  message(FATAL_ERROR "SOLVANE_GNOME_SHELL_EXTENSION is legacy or module, not '${SOLVANE_GNOME_SHELL_EXTENSION}'")
endif()
install(FILES "${SOLVANE_EXTENSION_BUILD_DIR}/${SOLVANE_GNOME_SHELL_EXTENSION}/${SOLVANE_GNOME_SHELL_EXTENSION_UUID}/extension.js"
  "${SOLVANE_EXTENSION_BUILD_DIR}/${SOLVANE_GNOME_SHELL_EXTENSION}/${SOLVANE_GNOME_SHELL_EXTENSION_UUID}/metadata.json"
  DESTINATION "share/gnome-shell/extensions/${SOLVANE_GNOME_SHELL_EXTENSION_UUID}")

# Debian's documentation files: the copyright in the machine-readable format, and the changelog
# compressed as dpkg's tools do it (gzip -9n: no name, no time stamp, the same bytes every build).
string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" date_parts "${SOLVANE_RELEASE_DATE}")
set(y "${CMAKE_MATCH_1}")
math(EXPR m "${CMAKE_MATCH_2}")
math(EXPR d "${CMAKE_MATCH_3}")
# Zeller's congruence for the day of the week the changelog's date line names.
if(m LESS 3)
  math(EXPR m "${m} + 12")
  math(EXPR y "${y} - 1")
endif()
math(EXPR weekday "(${d} + (13 * (${m} + 1)) / 5 + ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400) % 7")
set(weekdays Sat Sun Mon Tue Wed Thu Fri)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET weekdays ${weekday} weekday_name)
math(EXPR month_index "${CMAKE_MATCH_2} - 1")
list(GET months ${month_index} month_name)
set(SOLVANE_RELEASE_DATE_RFC2822 "${weekday_name}, ${CMAKE_MATCH_3} ${month_name} ${CMAKE_MATCH_1} 00:00:00 +0000")
configure_file("${solvane_data}/changelog.in" "${solvane_generated}/changelog" @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT "${solvane_generated}/changelog.gz"
  COMMAND "${GZIP_PROGRAM}" -9nkf "${solvane_generated}/changelog"
  DEPENDS "${solvane_generated}/changelog"
  COMMENT "Compressing the package's changelog")
add_custom_target(solvane_changelog ALL DEPENDS "${solvane_generated}/changelog.gz")
install(FILES "${solvane_generated}/changelog.gz" "${solvane_data}/copyright" "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION share/doc/solvane)

# The manual pages, with the version and date of the release, compressed as the changelog is.
set(solvane_man_pages)
foreach(page solvane.1 solvanectl.1)
  configure_file("${solvane_data}/${page}" "${solvane_generated}/${page}" @ONLY)
  add_custom_command(OUTPUT "${solvane_generated}/${page}.gz"
    COMMAND "${GZIP_PROGRAM}" -9nkf "${solvane_generated}/${page}"
    DEPENDS "${solvane_generated}/${page}"
    COMMENT "Compressing the manual page ${page}")
  list(APPEND solvane_man_pages "${solvane_generated}/${page}.gz")
endforeach()
add_custom_target(solvane_man_pages ALL DEPENDS ${solvane_man_pages})
install(FILES ${solvane_man_pages} DESTINATION share/man/man1)

# The package: `cpack -G DEB` in the build directory gives solvane_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME solvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Solvane developers")
set(CPACK_PACKAGE_CONTACT "${SOLVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen brightness beyond the backlight, from the tray")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SOLVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SOLVANE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded, not linked, so the computed list misses them: Qt's SVG icon engine draws every icon,
# and libddcutil drives the external monitors.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, libddcutil4")
# Found through the desktop, not linked: the tray and the dimming need an X server, which on a
# Wayland session is XWayland. ddcutil's udev rule gives the seat's user the monitors' I2C devices.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session | dbus-x11, ddcutil, qt6-gtk-platformtheme")
# GNOME's tray comes with the AppIndicator extension. It depends on gnome-shell, so as a
# recommendation apt would install GNOME Shell on every other desktop: it is a suggestion, and
# the program tells GNOME users to install it when it finds no tray.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "picom, gnome-shell-extension-appindicator")
# The long description; CPack indents it and marks the empty line as Debian's format wants.
set(CPACK_PACKAGE_DESCRIPTION "Solvane puts one brightness slider into the system tray that goes further
than the backlight. In its upper half it drives the panel backlight; in its
lower half it holds the backlight at a low step and darkens the picture with
a black, click-through overlay over every screen.

It remembers the level, follows the brightness keys, has global shortcuts and
a command-line tool, solvanectl, and can start at login.")
set(CPACK_STRIP_FILES ON)
include(CPack)
