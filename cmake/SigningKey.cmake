# The minisign public keys signed manifests may verify against, compiled
# into the executable (never read at run time).
#
# A minisign Ed25519 public key is 42 bytes ("Ed", 8-byte key id, 32-byte
# key), so its base64 line is exactly 56 characters without padding, and the
# two "Ed" bytes fix its start as "RW" and one of Q, R, S or T. The pattern
# below therefore accepts exactly the well-formed keys.
string(REPEAT "[A-Za-z0-9+/]" 53 lv_base64_53)
set(LV_MINISIGN_PUBLIC_KEY_PATTERN "RW[QRST]${lv_base64_53}")

set(LV_SIGNING_KEY_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/signing_key.hpp.in)

# lv_signing_key_line(OUT_VAR SETTING)
# SETTING is empty (no signing), a key's base64 line, or the path of a
# minisign public key file (relative paths from the source tree's root).
# Sets OUT_VAR to the validated base64 line, or to empty; stops the
# configuration with a message for anything else.
function(lv_signing_key_line out_var setting)
  if(setting STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  if(setting MATCHES "^${LV_MINISIGN_PUBLIC_KEY_PATTERN}$")
    set(${out_var} "${setting}" PARENT_SCOPE)
    return()
  endif()
  set(path "${setting}")
  if(NOT IS_ABSOLUTE "${path}")
    if(DEFINED PROJECT_SOURCE_DIR)
      set(path "${PROJECT_SOURCE_DIR}/${path}")
    else()
      get_filename_component(path "${path}" ABSOLUTE)
    endif()
  endif()
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "LAUNCHER_SIGNING_PUBLIC_KEY is neither a minisign public key (56 base64 characters starting with RW) nor a key file: '${setting}'")
  endif()
  file(SIZE "${path}" size)
  if(size GREATER 2048)
    message(FATAL_ERROR "LAUNCHER_SIGNING_PUBLIC_KEY: '${path}' is too large for a minisign public key file")
  endif()
  file(READ "${path}" text)
  # A key file checked out with Windows line endings is still the same key.
  string(REPLACE "\r\n" "\n" text "${text}")
  # The file minisign -G writes: an untrusted comment line, the key line and
  # a line feed; the bare key line is taken too. Nothing else: a secret key
  # file or a broken key is refused here rather than compiled into a program
  # that could then verify nothing.
  # (Two tests, not one with OR: CMake evaluates both and the second would
  # reset CMAKE_MATCH_1.)
  set(line "")
  if(text MATCHES "^untrusted comment: [^\r\n]*\n(${LV_MINISIGN_PUBLIC_KEY_PATTERN})\n?$")
    set(line "${CMAKE_MATCH_1}")
  elseif(text MATCHES "^(${LV_MINISIGN_PUBLIC_KEY_PATTERN})\n?$")
    set(line "${CMAKE_MATCH_1}")
  endif()
  if(line)
    set(${out_var} "${line}" PARENT_SCOPE)
    # A new key in the same file must reach the program.
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endif()
    return()
  endif()
  message(FATAL_ERROR "LAUNCHER_SIGNING_PUBLIC_KEY: '${path}' is not a minisign public key file (an 'untrusted comment:' line and a 56-character key line starting with RW)")
endfunction()

# lv_signing_key_lines(OUT_VAR SETTING)
# SETTING is a CMake list (items separated by ';'), each item a key line or a
# key file as lv_signing_key_line takes it; empty items are skipped, so a
# stray ';' does no harm. Several keys are how a studio rotates: players get
# the next key in a release while the current key still signs. Sets OUT_VAR
# to the list of validated lines, without repeats (the same key given as its
# line and as its file counts once).
function(lv_signing_key_lines out_var setting)
  set(lines "")
  foreach(item IN LISTS setting)
    string(STRIP "${item}" item)
    if(item STREQUAL "")
      continue()
    endif()
    lv_signing_key_line(line "${item}")
    list(APPEND lines "${line}")
  endforeach()
  list(REMOVE_DUPLICATES lines)
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# lv_write_signing_key_header(DIR KEY_LINES)
# Writes DIR/app/signing_key.hpp with lv::LAUNCHER_SIGNING_PUBLIC_KEYS holding
# KEY_LINES (a list from lv_signing_key_lines; empty means unsigned manifests).
function(lv_write_signing_key_header dir key_lines)
  list(LENGTH key_lines LV_SIGNING_KEY_COUNT)
  set(LV_SIGNING_KEY_LIST "")
  foreach(line IN LISTS key_lines)
    if(NOT LV_SIGNING_KEY_LIST STREQUAL "")
      string(APPEND LV_SIGNING_KEY_LIST ", ")
    endif()
    string(APPEND LV_SIGNING_KEY_LIST "\"${line}\"")
  endforeach()
  configure_file(${LV_SIGNING_KEY_TEMPLATE} ${dir}/app/signing_key.hpp @ONLY)
endfunction()

# Script mode, for the tests of the setting:
#   cmake -DLAUNCHER_SIGNING_PUBLIC_KEY=... -DOUT_DIR=... -P SigningKey.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  lv_signing_key_lines(lines "${LAUNCHER_SIGNING_PUBLIC_KEY}")
  lv_write_signing_key_header("${OUT_DIR}" "${lines}")
endif()
