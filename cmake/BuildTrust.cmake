# What the shipped program trusts, said at every configure, and whether that
# is fit for players.
#
# A CMake cache keeps a test server's CA or URL from an earlier configure
# silently, so every configure prints the whole of it, whichever preset or
# command line was used:
#   lv_trust_summary(URL CA_FILE KEY_LINES)
# prints the server URL, each CA's subject and SHA-256 fingerprint (or "the
# system's roots") and the signing keys' ids, writes the same lines to
# PROJECT_BINARY_DIR/trust-summary.txt (scripts/dist.sh shows that file),
# and sets LV_NOT_FOR_PLAYERS to the reasons the tree must not reach players
# (empty when it may): a CA that scripts/build-server.sh made (the test
# suite's and the demo's), or a server under a name reserved for examples.
# Install.cmake refuses to install such a tree unless LV_ALLOW_TEST_TRUST is
# set.

# The subject scripts/build-server.sh gives every CA it makes.
set(LV_TEST_CA_SUBJECT "CN=lv-prelauncher test CA")

# Host names reserved for documentation and examples (RFC 2606), which no
# real build server can have.
set(LV_EXAMPLE_HOST_PATTERN "(^|\\.)(example|example\\.com|example\\.net|example\\.org)$")

# minisign's key id of a public key line: bytes 2..9 of the decoded key,
# read as a little-endian number, in hex as minisign prints it.
function(lv_minisign_key_id out_var line)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(hex_digits "0123456789ABCDEF")
  # The first 16 characters decode to the first 12 bytes.
  set(bytes "")
  foreach(group 0 4 8 12)
    set(value 0)
    foreach(k 0 1 2 3)
      math(EXPR at "${group} + ${k}")
      string(SUBSTRING "${line}" ${at} 1 c)
      string(FIND "${alphabet}" "${c}" index)
      math(EXPR value "(${value} << 6) | ${index}")
    endforeach()
    foreach(shift 16 8 0)
      math(EXPR byte "(${value} >> ${shift}) & 255")
      list(APPEND bytes ${byte})
    endforeach()
  endforeach()
  set(id "")
  foreach(at RANGE 9 2 -1)
    list(GET bytes ${at} byte)
    math(EXPR high "${byte} >> 4")
    math(EXPR low "${byte} & 15")
    string(SUBSTRING "${hex_digits}" ${high} 1 h)
    string(SUBSTRING "${hex_digits}" ${low} 1 l)
    string(APPEND id "${h}${l}")
  endforeach()
  string(REGEX MATCH "^0*(.+)$" _ "${id}")
  set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(lv_trust_summary url ca_file key_lines)
  set(lines "server:       ${url}")
  set(reasons "")
  string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" host "${url}")
  string(TOLOWER "${host}" host)
  if(host MATCHES "${LV_EXAMPLE_HOST_PATTERN}")
    list(APPEND reasons "the server ${url} is an example name (set BUILD_SERVER_URL)")
  endif()

  if(ca_file STREQUAL "")
    list(APPEND lines "trusts:       the system's roots")
  else()
    find_program(LV_OPENSSL_PROGRAM openssl DOC "openssl, to name the CAs a build trusts")
    if(NOT LV_OPENSSL_PROGRAM)
      message(FATAL_ERROR "openssl is needed to name the CAs in BUILD_SERVER_CA_FILE (run scripts/install-deps.sh --build-only)")
    endif()
    file(READ "${ca_file}" pem)
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certificates "${pem}")
    set(one ${PROJECT_BINARY_DIR}/CMakeFiles/lv-trust-certificate.pem)
    foreach(certificate IN LISTS certificates)
      file(WRITE ${one} "${certificate}\n")
      execute_process(COMMAND ${LV_OPENSSL_PROGRAM} x509 -in ${one} -noout -subject -nameopt RFC2253
                      OUTPUT_VARIABLE subject RESULT_VARIABLE rc_subject OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${LV_OPENSSL_PROGRAM} x509 -in ${one} -noout -fingerprint -sha256
                      OUTPUT_VARIABLE fingerprint RESULT_VARIABLE rc_fingerprint OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
      if(NOT rc_subject EQUAL 0 OR NOT rc_fingerprint EQUAL 0)
        message(FATAL_ERROR "BUILD_SERVER_CA_FILE '${ca_file}' holds a certificate openssl cannot read")
      endif()
      string(REGEX REPLACE "^subject=" "" subject "${subject}")
      string(REGEX REPLACE "^[^=]*=" "" fingerprint "${fingerprint}")
      list(APPEND lines "trusts:       ${subject}" "              SHA-256 ${fingerprint}")
      # RFC 2253 lists the most specific part first: the CN of a test CA.
      if(subject STREQUAL LV_TEST_CA_SUBJECT OR subject MATCHES "^${LV_TEST_CA_SUBJECT},")
        list(APPEND reasons "it trusts a test CA made by scripts/build-server.sh (${ca_file})")
      endif()
    endforeach()
    file(REMOVE ${one})
  endif()

  if(key_lines STREQUAL "")
    list(APPEND lines "signing keys: unsigned (manifests are not checked)")
  else()
    foreach(line IN LISTS key_lines)
      lv_minisign_key_id(id "${line}")
      list(APPEND lines "signing key:  ${id}")
    endforeach()
  endif()

  set(text "")
  foreach(line IN LISTS lines)
    message(STATUS "lv-prelauncher ${line}")
    string(APPEND text "  ${line}\n")
  endforeach()
  if(reasons)
    list(JOIN reasons "; " joined)
    message(STATUS "lv-prelauncher is NOT for players: ${joined}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/trust-summary.txt "${text}")
  set(LV_NOT_FOR_PLAYERS "${reasons}" PARENT_SCOPE)
endfunction()
