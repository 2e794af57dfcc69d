# The build id: which commit a program was built from, and the release label
# the studio gave it (LV_RELEASE_LABEL; by default the commit's short hash).
# Support reads it in the log's start line; it names the release tarball.
#
# The commit is read at build time, not at configure time, so a commit made
# after configuring still reaches the program. A source tree without git
# metadata (an unpacked source archive) takes the commit from LV_BUILD_COMMIT.
#
#   lv_build_id_target(TARGET_NAME OUT_DIR)
#       adds TARGET_NAME, run on every build, which writes
#         OUT_DIR/app/build_id.hpp  LV_PRELAUNCHER_BUILD_LABEL, LV_PRELAUNCHER_COMMIT
#         PROJECT_BINARY_DIR/build-id  "LABEL COMMIT" (scripts/release-tarball.sh)
#       touching neither when nothing changed.

# A label goes into file names: letters, digits and . _ + - only.
set(LV_RELEASE_LABEL_PATTERN "^[A-Za-z0-9][A-Za-z0-9._+-]*$")

function(lv_build_id_target target out_dir)
  if(NOT LV_RELEASE_LABEL STREQUAL "" AND NOT LV_RELEASE_LABEL MATCHES "${LV_RELEASE_LABEL_PATTERN}")
    message(FATAL_ERROR "LV_RELEASE_LABEL may hold only letters, digits and . _ + - (it names the release "
                        "tarball), and start with a letter or digit, got '${LV_RELEASE_LABEL}'")
  endif()
  if(NOT LV_BUILD_COMMIT STREQUAL "" AND NOT LV_BUILD_COMMIT MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "LV_BUILD_COMMIT must be a git commit hash, got '${LV_BUILD_COMMIT}'")
  endif()
  find_program(LV_GIT_PROGRAM git)
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DGIT=${LV_GIT_PROGRAM}
            -DCOMMIT=${LV_BUILD_COMMIT} -DLABEL=${LV_RELEASE_LABEL}
            -DHEADER=${out_dir}/app/build_id.hpp -DTEXT=${PROJECT_BINARY_DIR}/build-id
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    BYPRODUCTS ${out_dir}/app/build_id.hpp ${PROJECT_BINARY_DIR}/build-id
    COMMENT "Reading the build id"
    VERBATIM)
endfunction()

# Script mode: cmake -DSOURCE_DIR= -DGIT= -DCOMMIT= -DLABEL= -DHEADER= -DTEXT= -P BuildId.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(commit "${COMMIT}")
  if(commit STREQUAL "" AND GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify HEAD
                    OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(commit "")
    endif()
  endif()
  if(commit STREQUAL "")
    message(FATAL_ERROR "No commit to name the build by: ${SOURCE_DIR} is no git work tree "
                        "(configure with -DLV_BUILD_COMMIT=HASH)")
  endif()
  set(label "${LABEL}")
  if(label STREQUAL "")
    string(SUBSTRING "${commit}" 0 12 label)
  endif()
  string(CONCAT header "#pragma once\n\n// Written at build time by cmake/BuildId.cmake.\n"
                "#define LV_PRELAUNCHER_BUILD_LABEL \"${label}\"\n#define LV_PRELAUNCHER_COMMIT \"${commit}\"\n")
  # Rewritten only on a change, so an unchanged commit rebuilds nothing.
  function(write_if_changed path content)
    set(old "")
    if(EXISTS "${path}")
      file(READ "${path}" old)
    endif()
    if(NOT old STREQUAL content)
      file(WRITE "${path}" "${content}")
    endif()
  endfunction()
  write_if_changed("${HEADER}" "${header}")
  write_if_changed("${TEXT}" "${label} ${commit}\n")
endif()
