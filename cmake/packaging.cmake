# Harborkeep as an installed desktop application, and its Debian package (scripts/package).
#
# The program finds its helper programs in binaries/ beside the real executable (it reads
# /proc/self/exe, so links to the executable do not count), never on PATH. So the executable
# lives in <prefix>/lib/harborkeep with binaries/ beside it, and <prefix>/bin/harborkeep is a
# link to it. binaries/ holds our engine and a link to Debian's rclone, which the package
# depends on.

set(HARBORKEEP_APP_ID com.harborkeep.app)
# The date of the release that the project's version names: change the two together.
set(HARBORKEEP_RELEASE_DATE 2026-12-20)
set(HARBORKEEP_INSTALLED_RCLONE /usr/bin/rclone CACHE FILEPATH
    "Where the installed application's binaries/rclone link points (Debian's rclone)")
set(HARBORKEEP_PACKAGE_MAINTAINER "Harborkeep developers <developers@harborkeep.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

option(HARBORKEEP_COMPLETE_PACKAGE
       "Refuse to configure unless the package gets the desktop shell and every icon size" OFF)

set(harborkeep_app_dir lib/harborkeep)
if(HARBORKEEP_COMPLETE_PACKAGE AND NOT harborkeep_desktop)
  message(FATAL_ERROR "Harborkeep: the package needs the desktop shell (see the warning above).")
endif()

install(TARGETS harborkeep RUNTIME DESTINATION ${harborkeep_app_dir})
install(TARGETS kopia-standin RUNTIME DESTINATION ${harborkeep_app_dir}/binaries)
# Links are made at install time, when the prefix the package uses is known; relative targets
# keep an unpacked tree (dpkg -x) consistent within itself.
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/bin\")
  file(CREATE_LINK ../${harborkeep_app_dir}/harborkeep \"\${root}/bin/harborkeep\" SYMBOLIC)
  file(RELATIVE_PATH rclone \"\${CMAKE_INSTALL_PREFIX}/${harborkeep_app_dir}/binaries\"
       \"${HARBORKEEP_INSTALLED_RCLONE}\")
  file(CREATE_LINK \"\${rclone}\" \"\${root}/${harborkeep_app_dir}/binaries/rclone\" SYMBOLIC)
  message(STATUS \"Installing: \${root}/bin/harborkeep -> ../${harborkeep_app_dir}/harborkeep\")
  message(STATUS \"Installing: \${root}/${harborkeep_app_dir}/binaries/rclone -> \${rclone}\")
")

# The desktop entry shares its id with the start-at-login entry the program writes.
install(FILES desktop/${HARBORKEEP_APP_ID}.desktop DESTINATION share/applications)
configure_file(desktop/${HARBORKEEP_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/desktop/${HARBORKEEP_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/desktop/${HARBORKEEP_APP_ID}.metainfo.xml
        DESTINATION share/metainfo)

# The icon: the drawing as the scalable icon and PNGs rendered from it; menus, panels and trays
# get the variant fitted to the 16 px grid. The build's icons/ is laid out as an icon theme
# folder, so an uninstalled program can add it to its icon search path.
set(icon_source ${CMAKE_SOURCE_DIR}/desktop/icons/${HARBORKEEP_APP_ID}.svg)
set(small_icon_source ${CMAKE_SOURCE_DIR}/desktop/icons/${HARBORKEEP_APP_ID}-small.svg)
install(FILES ${icon_source} DESTINATION share/icons/hicolor/scalable/apps)
configure_file(${icon_source} ${CMAKE_BINARY_DIR}/icons/hicolor/scalable/apps/${HARBORKEEP_APP_ID}.svg
               COPYONLY)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(rendered_icons)
  foreach(size 16 22 24 32 48 64 128 256 512)
    if(size LESS 32)
      set(source ${small_icon_source})
    else()
      set(source ${icon_source})
    endif()
    set(folder ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps)
    add_custom_command(OUTPUT ${folder}/${HARBORKEEP_APP_ID}.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --format=png
              --output=${folder}/${HARBORKEEP_APP_ID}.png ${source}
      DEPENDS ${source}
      VERBATIM)
    list(APPEND rendered_icons ${folder}/${HARBORKEEP_APP_ID}.png)
    install(FILES ${folder}/${HARBORKEEP_APP_ID}.png DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(harborkeep_icons ALL DEPENDS ${rendered_icons} COMMENT "Rendering the icon")
else()
  set(severity WARNING)
  if(HARBORKEEP_COMPLETE_PACKAGE)
    set(severity FATAL_ERROR)
  endif()
  message(${severity} "rsvg-convert not found: only the scalable icon is installed "
                      "(Debian: librsvg2-bin; scripts/setup installs it)")
endif()

# The Debian package. Library dependencies come from dpkg-shlibdeps; the rest are programs the
# application runs (rclone, xdg-open) and a font for its Chinese texts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME harborkeep)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Harborkeep)
set(CPACK_PACKAGE_CONTACT "${HARBORKEEP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop backup that keeps every version of your folders")
# Wrapped as Debian wants it; CPack indents the lines.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Harborkeep protects the folders you name. For each one it keeps a series of\n"
  "deduplicated, compressed and encrypted versions on a folder of this disk or an\n"
  "external disk, a mounted NAS share, or a cloud account reached through rclone.\n"
  "Backups run on demand and in the background from the system tray, and a\n"
  "timeline shows every version of a folder, ready to restore one file or all.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "rclone, xdg-utils, fonts-noto-cjk | fonts-arphic-uming | fonts-wqy-microhei")
include(CPack)

# The package built from this build folder, checked as a user would install it.
if(harborkeep_desktop)
  add_test(NAME package
           COMMAND ${PYTHON3} -m pytest -q -rs -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/package)
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 300
    ENVIRONMENT "HARBORKEEP_BUILD_DIR=${CMAKE_BINARY_DIR};HARBORKEEP_VERSION=${PROJECT_VERSION}")
endif()
