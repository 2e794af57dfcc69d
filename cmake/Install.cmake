# What `cmake --install` puts under the prefix (GNUInstallDirs), the tree the
# release tarball holds:
#   bin/lv-prelauncher
#   share/applications/ID.desktop             the game's desktop entry
#   share/metainfo/ID.metainfo.xml            its AppStream entry
#   share/icons/hicolor/scalable/apps/ID.svg  the icon, and PNG sizes beside
#   share/icons/hicolor/NxN/apps/ID.png
#   share/doc/lv-prelauncher/LICENSE, THIRD_PARTY_NOTICES
# ID is LV_APP_ID; the window carries the same id, so a desktop matches it
# to the entry. The entry's Exec is the program's absolute path under the
# prefix installed to, so it starts whether or not PREFIX/bin is on the
# session's PATH (scripts/release-tarball.sh puts the bare name back: it
# cannot know where the tarball is unpacked).
#
# A tree that trusts a test CA or an example server (LV_NOT_FOR_PLAYERS, see
# BuildTrust.cmake) is refused before anything is installed, unless the
# cache option LV_ALLOW_TEST_TRUST or the environment variable of that name
# (for the tests, which install the release tree as it is) allows it.

# The documentation folder by the program's name, not the CMake project's.
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR "share/doc/lv-prelauncher" CACHE PATH "Documentation (LICENSE, THIRD_PARTY_NOTICES)")
endif()
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/ThirdPartyNotices.cmake)

set(LV_THIRD_PARTY_NOTICES ${PROJECT_BINARY_DIR}/THIRD_PARTY_NOTICES)
lv_third_party_notices(${LV_THIRD_PARTY_NOTICES})

set(lv_desktop_dir ${PROJECT_BINARY_DIR}/desktop)
configure_file(${PROJECT_SOURCE_DIR}/desktop/lumenvale.desktop.in ${lv_desktop_dir}/${LV_APP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/desktop/lumenvale.metainfo.xml.in ${lv_desktop_dir}/${LV_APP_ID}.metainfo.xml
               @ONLY)

string(REPLACE ";" "; " lv_refusal "${LV_NOT_FOR_PLAYERS}")
install(CODE "
if(NOT \"${lv_refusal}\" STREQUAL \"\" AND NOT ${LV_ALLOW_TEST_TRUST} AND NOT \"\$ENV{LV_ALLOW_TEST_TRUST}\")
  message(FATAL_ERROR \"Refusing to install lv-prelauncher for players: ${lv_refusal}. \"
                      \"Configure with the studio's BUILD_SERVER_URL and BUILD_SERVER_CA_FILE (empty for the \"
                      \"system's roots), or with -DLV_ALLOW_TEST_TRUST=ON for a test install.\")
endif()")

install(TARGETS lv-prelauncher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
set(LV_DESKTOP_ENTRY_IN \"${lv_desktop_dir}/${LV_APP_ID}.desktop\")
set(LV_DESKTOP_ENTRY_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
set(LV_DESKTOP_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lv-prelauncher\")
include(\"${CMAKE_CURRENT_LIST_DIR}/DesktopEntryExec.cmake\")")
install(FILES ${lv_desktop_dir}/${LV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/lumenvale.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${LV_APP_ID}.svg)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/lumenvale-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${LV_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${LV_THIRD_PARTY_NOTICES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
