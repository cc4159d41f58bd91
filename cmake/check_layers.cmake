# Checks the includes of every library against what the library links:
#   cmake -DMANIFEST=<file> -P check_layers.cmake
# The manifest (written by qm_write_layer_manifest) sets QM_LAYER_ROOT (the
# folder the include paths start from), QM_LAYERS, and for each library L
# QM_LAYER_<L>_SOURCES (absolute paths) and QM_LAYER_<L>_ALLOWED (L and every
# library it links, directly or not).
#
# A file belongs to the library that lists it or the source of the same name
# beside it; a header that is listed nowhere, to the one library that has
# sources in its folder (or in the nearest folder above that has some). Every include of a library's file (quoted or in
# angle brackets) that names a file under the root must belong to an allowed library. This catches what
# the link check cannot: a header taken for its types or inline code alone.
cmake_minimum_required(VERSION 3.25)
if(NOT MANIFEST)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -P check_layers.cmake")
endif()
include(${MANIFEST})

# Owner of each listed file, of each file's stem, and of each folder.
foreach(layer IN LISTS QM_LAYERS)
  foreach(source IN LISTS QM_LAYER_${layer}_SOURCES)
    cmake_path(GET source PARENT_PATH dir)
    cmake_path(GET source STEM LAST_ONLY stem)
    set(_file_owner_${source} ${layer})
    set(_stem_owner_${dir}/${stem} ${layer})
    if(DEFINED _dir_owner_${dir} AND NOT _dir_owner_${dir} STREQUAL layer)
      set(_dir_owner_${dir} "")  # shared by two libraries: no folder owner
    else()
      set(_dir_owner_${dir} ${layer})
    endif()
  endforeach()
endforeach()

function(owner_of path out)
  cmake_path(GET path PARENT_PATH dir)
  cmake_path(GET path STEM LAST_ONLY stem)
  if(DEFINED _file_owner_${path})
    set(${out} ${_file_owner_${path}} PARENT_SCOPE)
  elseif(DEFINED _stem_owner_${dir}/${stem})
    set(${out} ${_stem_owner_${dir}/${stem}} PARENT_SCOPE)
  else()
    # The folder's one library, or the nearest enclosing folder's (a folder
    # of headers only, such as detail/).
    set(${out} "" PARENT_SCOPE)
    while(dir MATCHES "^${QM_LAYER_ROOT}/")
      if(DEFINED _dir_owner_${dir})
        set(${out} "${_dir_owner_${dir}}" PARENT_SCOPE)
        break()
      endif()
      cmake_path(GET dir PARENT_PATH dir)
    endwhile()
  endif()
endfunction()

# Every file in a folder that holds a library's sources.
set(files "")
foreach(layer IN LISTS QM_LAYERS)
  foreach(source IN LISTS QM_LAYER_${layer}_SOURCES)
    cmake_path(GET source PARENT_PATH dir)
    list(APPEND dirs ${dir})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES dirs)
foreach(dir IN LISTS dirs)
  file(GLOB here LIST_DIRECTORIES false ${dir}/*.hpp ${dir}/*.cpp)
  list(APPEND files ${here})
endforeach()

set(faults "")
foreach(file IN LISTS files)
  owner_of(${file} layer)
  if(layer STREQUAL "")
    file(RELATIVE_PATH shown ${QM_LAYER_ROOT} ${file})
    list(APPEND faults "${shown} belongs to no library: list it in one")
    continue()
  endif()
  # Quoted or in angle brackets, after a blank or none: the compiler finds a library's header either way.
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" included "${line}")
    set(target ${QM_LAYER_ROOT}/${included})
    if(NOT EXISTS ${target})
      continue()  # generated, or relative to the file: not a library's
    endif()
    owner_of(${target} to)
    if(to STREQUAL "" OR NOT to IN_LIST QM_LAYER_${layer}_ALLOWED)
      file(RELATIVE_PATH shown ${QM_LAYER_ROOT} ${file})
      if(to STREQUAL "")
        set(to "no library")
      endif()
      list(APPEND faults "${shown} includes ${included}, of ${to}, which ${layer} does not link")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across the layers:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "Layers hold: ${count} files checked")
