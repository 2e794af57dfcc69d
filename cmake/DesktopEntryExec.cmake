# Installs the desktop entry with Exec set to the program's absolute path, run
# by `cmake --install` (Install.cmake) with
#   LV_DESKTOP_ENTRY_IN   the configured entry (Exec=lv-prelauncher)
#   LV_DESKTOP_ENTRY_DIR  the folder it goes to, under the install prefix
#   LV_DESKTOP_PROGRAM    the installed program's path
# DESTDIR, when set, is put before the folder but not into Exec: the entry
# names where the program runs from, not where it is staged.

# The Exec value for one program path, quoted as freedesktop.org's desktop
# entry rules want: a path with a reserved character is double-quoted
# with " ` $ and \ escaped, then every backslash is doubled (the string
# escape of the key's value) and % doubled (field codes).
function(lv_desktop_exec_value out_var path)
  if(path MATCHES "[\n\r]")
    message(FATAL_ERROR "The install prefix holds a line break; no desktop entry can name the program there: '${path}'")
  endif()
  set(value "${path}")
  if(path MATCHES "[ \t\"'\\\\<>~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "`" "\\`" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    set(value "\"${value}\"")
    string(REPLACE "\\" "\\\\" value "${value}")
  endif()
  string(REPLACE "%" "%%" value "${value}")
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

if(DEFINED LV_DESKTOP_ENTRY_IN)
  file(READ "${LV_DESKTOP_ENTRY_IN}" entry)
  lv_desktop_exec_value(exec "${LV_DESKTOP_PROGRAM}")
  string(REPLACE "\nExec=lv-prelauncher\n" "\nExec=${exec}\n" entry "${entry}")
  get_filename_component(name "${LV_DESKTOP_ENTRY_IN}" NAME)
  set(destination "$ENV{DESTDIR}${LV_DESKTOP_ENTRY_DIR}/${name}")
  message(STATUS "Installing: ${destination}")
  file(WRITE "${destination}" "${entry}")
  file(CHMOD "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
endif()
