# The shipped build (LV_DIST) is reproducible: the same commit, built in any
# folder at any time with the same settings, gives the same bytes of the
# program and its debug file. The folders would otherwise be written into
# both (__FILE__, the debug information's file names and compile folder), so
# they are named by fixed names instead:
#   the source tree       .
#   the build folder      build
#   the dependency folder lv-deps  (as scripts/build-deps.sh names it too)
# GCC takes the last map that matches, so the build folder (often inside the
# source tree) and the dependency folder (often inside either) come last.
#
# The debug file always holds full debug information, whatever
# CMAKE_BUILD_TYPE says: -g comes after the build type's flags, so it wins
# over a -g0 or a missing -g. It changes no generated code.
#
# A compiler launcher may hand the compiler relative paths instead (ccache
# with base_dir rewrites those under it relative to the object's folder), so
# the same three are mapped in that form too, per target. Relative to a
# target's folder the build folder is "../.." and the others start with it,
# so the order there is build folder, source tree, dependency folder; the
# longest matching prefix must come last in both lists.
if(NOT LV_DIST)
  return()
endif()

set(lv_maps "${PROJECT_SOURCE_DIR}=." "${PROJECT_BINARY_DIR}=build" "${LV_DEPS_DIR}=lv-deps")
set(lv_here "$<TARGET_PROPERTY:BINARY_DIR>")
foreach(dir_name "${PROJECT_BINARY_DIR}=build" "${PROJECT_SOURCE_DIR}=." "${LV_DEPS_DIR}=lv-deps")
  string(REGEX REPLACE "=[^=]*$" "" dir "${dir_name}")
  string(REGEX REPLACE "^.*=" "" name "${dir_name}")
  list(APPEND lv_maps "$<PATH:RELATIVE_PATH,${dir},${lv_here}>=${name}")
endforeach()
foreach(map IN LISTS lv_maps)
  add_compile_options(-ffile-prefix-map=${map})
endforeach()
add_compile_options(-g)
