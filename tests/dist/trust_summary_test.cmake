# What every configure says a build trusts (cmake/BuildTrust.cmake), and
# which builds it marks as not for players, which the install then refuses.
#
#   cmake -DWORK_DIR=DIR -P trust_summary_test.cmake
set(PROJECT_BINARY_DIR ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/BuildTrust.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/CMakeFiles)

# check(WHAT CONDITION...): fails the test with WHAT unless if(CONDITION) holds.
function(check what)
  if(NOT (${ARGN}))
    message(SEND_ERROR "FAILED: ${what}")
  endif()
endfunction()

# A CA as scripts/build-server.sh makes one, and a studio's.
function(make_ca name subject)
  execute_process(COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                          -keyout ${WORK_DIR}/${name}.key -out ${WORK_DIR}/${name}.pem -days 30 -subj ${subject}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl could not make ${name}")
  endif()
  execute_process(COMMAND openssl x509 -in ${WORK_DIR}/${name}.pem -noout -fingerprint -sha256
                  OUTPUT_VARIABLE fingerprint OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^[^=]*=" "" fingerprint "${fingerprint}")
  set(${name}_fingerprint "${fingerprint}" PARENT_SCOPE)
endfunction()
make_ca(test_ca "/CN=lv-prelauncher test CA")
make_ca(studio_ca "/O=Studio/CN=Studio Root CA")
file(READ ${WORK_DIR}/test_ca.pem test_pem)
file(READ ${WORK_DIR}/studio_ca.pem studio_pem)
file(WRITE ${WORK_DIR}/both.pem "${studio_pem}${test_pem}")

# Key ids as minisign prints them: little-endian, hex, no leading zeros.
set(key_a "RWQKr2f9rYa2Y/lUvoXQ2LoHvgiNCQNY+lOz+sqxsrD1TjMJS+P46RD2")
set(key_b "RWQKAAAAAAAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f")
set(key_c "RWQKAAAAAAAAAQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f")
foreach(pair "${key_a}=63B686ADFD67AF0A" "${key_b}=A" "${key_c}=10000000000000A")
  string(REGEX MATCH "^([^=]*)=(.*)$" _ "${pair}")
  lv_minisign_key_id(id "${CMAKE_MATCH_1}")
  check("key id of ${CMAKE_MATCH_1} is ${CMAKE_MATCH_2}, got ${id}" id STREQUAL CMAKE_MATCH_2)
endforeach()

# summary(URL CA KEYS): the summary's text in `text`, the reasons in `reasons`.
macro(summary url ca keys)
  lv_trust_summary("${url}" "${ca}" "${keys}")
  file(READ ${WORK_DIR}/trust-summary.txt text)
  set(reasons "${LV_NOT_FOR_PLAYERS}")
endmacro()

summary("https://builds.lumenvale.example" "" "")
check("server line" text MATCHES "  server:       https://builds.lumenvale.example\n")
check("system's roots" text MATCHES "  trusts:       the system's roots\n")
check("unsigned" text MATCHES "  signing keys: unsigned")
check("the example server is not for players" reasons MATCHES "example name")

summary("https://builds.studio.com" "${WORK_DIR}/studio_ca.pem" "${key_a};${key_b}")
check("a studio's server and CA are for players: ${reasons}" NOT reasons)
string(CONCAT expected "  server:       https://builds.studio.com\n"
                       "  trusts:       CN=Studio Root CA,O=Studio\n"
                       "                SHA-256 ${studio_ca_fingerprint}\n"
                       "  signing key:  63B686ADFD67AF0A\n"
                       "  signing key:  A\n")
check("the studio's summary:\n${text}" text STREQUAL expected)

# A bundle with a test CA among others is refused, each CA named.
summary("https://builds.studio.com" "${WORK_DIR}/both.pem" "")
check("both CAs named" text MATCHES "CN=Studio Root CA,O=Studio\n.*CN=lv-prelauncher test CA\n")
check("the test CA's fingerprint" text MATCHES "${test_ca_fingerprint}")
check("a test CA is not for players" reasons MATCHES "test CA")

# Only names reserved for examples count as the example server.
foreach(url "https://example.com" "https://cdn.example.org:8443" "https://builds.EXAMPLE" "https://example.net")
  summary("${url}" "" "")
  check("${url} is an example server" reasons MATCHES "example name")
endforeach()
foreach(url "https://example.community" "https://notexample.com" "https://builds.example.com.studio.net")
  summary("${url}" "" "")
  check("${url} is no example server" NOT reasons)
endforeach()
