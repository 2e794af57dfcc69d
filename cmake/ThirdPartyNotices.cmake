# THIRD_PARTY_NOTICES: the copyright and licence texts of everything the
# shipped program carries that is not ours, taken at build time from the
# exact sources it was built from or linked against, so the notices can
# never drift from the binary:
#   - the debian/copyright of each source package scripts/build-deps.sh built
#     (GLFW always, curl in the self-contained build), from the unpacked
#     source it built (LV_DEPS_DIR/src/PACKAGE/PACKAGE-*/);
#   - /usr/share/doc/PACKAGE/copyright of each Debian package whose static
#     library, headers-only code or data is linked or embedded;
#   - a notice of ours (cmake/notices/) for a third-party file embedded in
#     another component whose copyright file does not cover it: ImGui's
#     default font, which Debian's imgui copyright leaves out.
# Files embedded inside another component get an entry of their own too,
# even where their text is that component's.
#
# lv_third_party_notices(OUT_FILE) adds the target `third_party_notices`
# (part of every build) writing OUT_FILE. The licence texts the copyright
# files refer to in /usr/share/common-licenses are appended in full.

# One entry per component: "title|package|version|copyright file".
function(lv_notice_debian_package out_list title package)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
                  OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
  set(file /usr/share/doc/${package}/copyright)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${file})
    message(FATAL_ERROR "THIRD_PARTY_NOTICES: the Debian package ${package} (${title}) is not installed "
                        "or has no ${file}; run scripts/install-deps.sh")
  endif()
  set(${out_list} ${${out_list}} "${title}|${package}|${version}|${file}" PARENT_SCOPE)
endfunction()

# A notice kept in this repository for FILE (under cmake/notices/), part of
# the Debian package PACKAGE; WHERE says where its words come from.
function(lv_notice_embedded out_list title package file where)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
                  OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "THIRD_PARTY_NOTICES: the Debian package ${package} (${title}) is not installed; "
                        "run scripts/install-deps.sh")
  endif()
  set(${out_list} ${${out_list}} "${title}|${package}|${version}|${file}|${where}" PARENT_SCOPE)
endfunction()

function(lv_notice_source_package out_list title dep package)
  # build-deps.sh stamps each library with "PACKAGE VERSION recipe ..." and
  # keeps the source it unpacked, one version at a time.
  set(stamp_file ${LV_DEPS_DIR}/${dep}/lv-stamp)
  file(GLOB files ${LV_DEPS_DIR}/src/${package}/${package}-*/debian/copyright)
  if(NOT EXISTS ${stamp_file} OR NOT files)
    message(FATAL_ERROR "THIRD_PARTY_NOTICES: no built ${dep} with its unpacked source under ${LV_DEPS_DIR}; "
                        "remove ${LV_DEPS_DIR}/${dep} so scripts/build-deps.sh builds it again")
  endif()
  list(LENGTH files count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "THIRD_PARTY_NOTICES: more than one unpacked ${package} source under ${LV_DEPS_DIR}/src")
  endif()
  file(READ ${stamp_file} stamp)
  string(REGEX MATCH "^${package} ([^ ]+) " _ "${stamp}")
  set(${out_list} ${${out_list}} "${title}|${package} (source)|${CMAKE_MATCH_1}|${files}" PARENT_SCOPE)
endfunction()

function(lv_third_party_notices out_file)
  set(entries "")
  lv_notice_source_package(entries "GLFW" glfw glfw3)
  if(LV_DIST)
    lv_notice_source_package(entries "libcurl" curl curl)
    lv_notice_debian_package(entries "OpenSSL (libssl, libcrypto)" libssl-dev)
    # libstdc++.a (-static-libstdc++) and libgcc.a; both packages point at
    # gcc's one copyright file.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE gcc_major
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "^[0-9]+" gcc_major "${gcc_major}")
    lv_notice_debian_package(entries "GNU C++ library (libstdc++)" libstdc++-${gcc_major}-dev)
    lv_notice_debian_package(entries "GCC run-time library (libgcc)" libgcc-${gcc_major}-dev)
  endif()
  lv_notice_debian_package(entries "Dear ImGui" libimgui-dev)
  lv_notice_embedded(entries "ProggyClean font (Dear ImGui's default font, embedded in imgui_draw.cpp)"
                     libimgui-dev ${PROJECT_SOURCE_DIR}/cmake/notices/ProggyClean.txt
                     "the notice in imgui_draw.cpp")
  lv_notice_debian_package(entries "stb_rect_pack, stb_textedit, stb_truetype as copied into Dear ImGui (imstb_*.h)"
                           libimgui-dev)
  lv_notice_debian_package(entries "stb (stb_truetype, stb_rect_pack, stb_image)" libstb-dev)
  lv_notice_debian_package(entries "JSON for Modern C++ (nlohmann-json)" nlohmann-json3-dev)
  lv_notice_debian_package(entries "DejaVu fonts (DejaVu Sans, DejaVu Sans Bold)" fonts-dejavu-core)
  # crt1.o, libc_nonshared.a and librt.a's stub are linked into every program.
  lv_notice_debian_package(entries "GNU C Library start-up code (glibc)" libc6-dev)

  set(depends "")
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 3 file)
    list(APPEND depends ${file})
  endforeach()
  # Passed to the script as a file: the entries hold ';' and spaces.
  set(entries_file ${CMAKE_CURRENT_BINARY_DIR}/third_party_notices.entries)
  string(REPLACE ";" "\n" entries_text "${entries}")
  file(CONFIGURE OUTPUT ${entries_file} CONTENT "${entries_text}\n" @ONLY)
  add_custom_command(
    OUTPUT ${out_file}
    COMMAND ${CMAKE_COMMAND} -DENTRIES=${entries_file} -DOUT=${out_file} -DVERSION=${PROJECT_VERSION}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${entries_file} ${depends} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Writing THIRD_PARTY_NOTICES"
    VERBATIM)
  add_custom_target(third_party_notices ALL DEPENDS ${out_file})
endfunction()

# Script mode: cmake -DENTRIES=FILE -DOUT=FILE -DVERSION=V -P ThirdPartyNotices.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(STRINGS ${ENTRIES} entries)
  set(rule "================================================================================")
  set(text "Third-party notices for lv-prelauncher ${VERSION}\n\n")
  string(APPEND text "The lv-prelauncher program (MIT, see LICENSE) carries the components below,\n"
                     "linked statically or embedded. Each section is the copyright and licence file\n"
                     "of the Debian package, or Debian source package, the component was built from.\n\n")
  string(APPEND text "Contents:\n")
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 title)
    list(GET fields 1 package)
    list(GET fields 2 version)
    string(APPEND text "  - ${title}: Debian ${package} ${version}\n")
  endforeach()
  set(seen "")
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 title)
    list(GET fields 1 package)
    list(GET fields 2 version)
    list(GET fields 3 file)
    # Where the text comes from, without this machine's build folders.
    list(LENGTH fields field_count)
    if(field_count GREATER 4)
      list(GET fields 4 where)
    elseif(file MATCHES "^/usr/share/doc/")
      set(where "${file}")
    else()
      set(where "its debian/copyright")
    endif()
    string(APPEND text "\n${rule}\n${title}\nDebian ${package} ${version}, ${where}\n${rule}\n\n")
    # Packages of one source (libstdc++ and libgcc) share one text: once.
    file(REAL_PATH ${file} real)
    list(FIND seen "${real}" at)
    if(at EQUAL -1)
      list(APPEND seen "${real}")
      file(READ ${file} body)
      string(APPEND text "${body}")
    else()
      string(APPEND text "The same text as the section \"${title_of_${at}}\" above.\n")
    endif()
    list(LENGTH seen n)
    math(EXPR n "${n} - 1")
    if(at EQUAL -1)
      set(title_of_${n} "${title}")
    endif()
  endforeach()
  # Debian's copyright files point at the full licence texts in
  # /usr/share/common-licenses instead of holding them; a player's machine
  # may have no such folder, so each text referred to follows in full.
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+-]" referred "${text}")
  list(REMOVE_DUPLICATES referred)
  list(SORT referred)
  foreach(licence IN LISTS referred)
    if(EXISTS ${licence} AND NOT IS_DIRECTORY ${licence})
      file(READ ${licence} body)
      string(APPEND text "\n${rule}\nFull text of ${licence}\n${rule}\n\n${body}")
    endif()
  endforeach()
  file(WRITE ${OUT}.tmp "${text}")
  file(RENAME ${OUT}.tmp ${OUT})
endif()
