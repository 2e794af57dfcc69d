# The BUILD_SERVER_URL setting: an https:// origin, nothing more. The program
# shows its server's URL on screen and writes it to the player's log, so a
# URL with user information (user:password@) would publish the password to
# every player; it is refused here, and the message does not repeat it.
function(lv_check_server_url url)
  if(url MATCHES "^https://[^/]*@")
    message(FATAL_ERROR "BUILD_SERVER_URL must not carry user information (user:password@): the program shows its server URL on screen and writes it to the player's log")
  endif()
  if(NOT url MATCHES "^https://[^/]+$")
    message(FATAL_ERROR "BUILD_SERVER_URL must be an https:// origin without a path or trailing slash, got '${url}'")
  endif()
endfunction()

# Script mode, for the tests of the setting:
#   cmake -DBUILD_SERVER_URL=... -P ServerUrl.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  lv_check_server_url("${BUILD_SERVER_URL}")
endif()
