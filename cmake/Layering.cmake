# Layers the compiler holds to. Every library and program of cmake/layers.txt
# is a module of one clang module map, written from CMake's own targets:
# a library's module holds the headers of its folder, and `use`s the
# libraries it links and those they expose (the same set whose include roots
# CMake hands it). Built by clang, each of those targets compiles with
# -fmodules-decluse and its module's name, so any #include of a header of a
# library it does not use is an error, however it is spelled: "worker/x.hpp",
# <worker/x.hpp>, "../worker/x.hpp" or a whole path all name the one file,
# and the module map says whose file it is. The headers are textual, so
# nothing is built as a module: the map only says who may include what.
# A second map (layering/headers.modulemap, for the layering test) gives
# each library only what it links publicly: the uses its headers, which
# every user includes, may have.
#
# Under any compiler, each library's include root holds its own folder alone
# (a link to it), so a library that does not link another does not even find
# its headers by the usual spelling.



# lv_own_include_root(LIBRARY): LIBRARY's users (and LIBRARY) see its folder,
# as "FOLDER/name.hpp", and no other.
function(lv_own_include_root library)
  get_target_property(dir ${library} SOURCE_DIR)
  get_filename_component(folder ${dir} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${library})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  target_include_directories(${library} PUBLIC ${root})
endfunction()

# The CMake targets the table names, in its order.
function(lv_layered_targets out)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/layers.txt lines REGEX "^((library|program) [^ :]+:|  targets )")
  set(names "")
  set(pending "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(library|program) ([^ :]+):")
      list(APPEND names ${pending})
      set(pending ${CMAKE_MATCH_2})
    elseif(line MATCHES "^  targets (.+)$")
      separate_arguments(pending UNIX_COMMAND "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(APPEND names ${pending})
  list(REMOVE_ITEM names none)
  set(targets "")
  foreach(name IN LISTS names)
    if(TARGET ${name})
      list(APPEND targets ${name})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A target's module name: the target's, as an identifier.
function(lv_module_name target out)
  string(MAKE_C_IDENTIFIER ${target} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The layered libraries TARGET may include: those it links (FROM is
# LINK_LIBRARIES), or those it exposes (INTERFACE_LINK_LIBRARIES), and what
# they expose in turn, as CMake hands out their include roots.
function(lv_layered_uses target from layered out)
  get_target_property(todo ${target} ${from})
  if(NOT todo)
    set(todo "")
  endif()
  set(seen "")
  while(todo)
    list(POP_FRONT todo used)
    if(used IN_LIST seen OR NOT used IN_LIST layered OR used STREQUAL target)
      continue()
    endif()
    list(APPEND seen ${used})
    get_target_property(exposed ${used} INTERFACE_LINK_LIBRARIES)
    if(exposed)
      # A static library's private links show here as $<LINK_ONLY:...>,
      # which no longer names a target and so drops out.
      list(APPEND todo ${exposed})
    endif()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Gives each library of src/ its include root, writes the module maps of
# every layered target and, built by clang, makes each compile against the
# first. Run once every target exists (deferred to
# the end of the top directory). Also writes, for the layering test, each
# target's flags: the map, its module and its include roots.
function(lv_enforce_layering)
  lv_layered_targets(layered)
  foreach(target IN LISTS layered)
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    get_filename_component(parent ${dir} DIRECTORY)
    if(NOT type STREQUAL "EXECUTABLE" AND parent STREQUAL "${PROJECT_SOURCE_DIR}/src")
      lv_own_include_root(${target})
    endif()
  endforeach()
  # Two maps of the same modules: the one every compile uses, where a
  # library uses all it links, and one for its headers alone, which every
  # user includes, where it uses only what it exposes.
  foreach(kind IN ITEMS all public)
    set(map "// Written by cmake/Layering.cmake from the targets of cmake/layers.txt.\n")
    foreach(target IN LISTS layered)
      lv_module_name(${target} module)
      string(APPEND map "module ${module} {\n")
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        get_target_property(dir ${target} SOURCE_DIR)
        file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.hpp ${dir}/*.h)
        list(SORT headers)
        foreach(header IN LISTS headers)
          string(APPEND map "  textual header \"${header}\"\n")
        endforeach()
      endif()
      if(kind STREQUAL "all")
        lv_layered_uses(${target} LINK_LIBRARIES "${layered}" uses)
      else()
        lv_layered_uses(${target} INTERFACE_LINK_LIBRARIES "${layered}" uses)
      endif()
      foreach(used IN LISTS uses)
        lv_module_name(${used} used_module)
        string(APPEND map "  use ${used_module}\n")
      endforeach()
      string(APPEND map "}\n")
    endforeach()
    set(${kind}_map "${map}")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/layering/headers.modulemap CONTENT "${public_map}" @ONLY)
  set(map "${all_map}")
  # Named by its contents: a compiler cache keys on the command line and the
  # files included, not on the map, so a changed map must change the line.
  string(MD5 digest "${map}")
  set(map_file ${PROJECT_BINARY_DIR}/layering/layers-${digest}.modulemap)
  file(CONFIGURE OUTPUT ${map_file} CONTENT "${map}" @ONLY)

  set(clang OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(clang ON)
  endif()
  foreach(target IN LISTS layered)
    lv_module_name(${target} module)
    set(flags -fmodules-decluse -fmodule-map-file=${map_file} -fmodule-name=${module})
    if(clang)
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${flags}>")
    endif()
    # Less the system's own folder, which on a command line would come before
    # the compiler's own headers and break their #include_next.
    set(includes "$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,^/usr/include$>")
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/layering/${target}.flags
         CONTENT "$<JOIN:${flags},\n>\n$<$<BOOL:${includes}>:-I$<JOIN:${includes},\n-I>>\n")
  endforeach()
endfunction()
