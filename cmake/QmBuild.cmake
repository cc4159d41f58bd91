# Build-wide settings: warnings, compiler cache, unity builds, sanitizers and
# the job pool that keeps a small machine from compiling too many Beast units
# at once.

find_program(QM_CCACHE ccache)
if(QM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_CCACHE})
endif()

# Units that include Asio or Beast take about 1 GiB of memory each; at most
# this many compile at the same time.
cmake_host_system_information(RESULT _qm_mem QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _qm_heavy "${_qm_mem} / 1500")
if(_qm_heavy LESS 1)
  set(_qm_heavy 1)
endif()
cmake_host_system_information(RESULT _qm_cores QUERY NUMBER_OF_LOGICAL_CORES)
if(_qm_heavy GREATER _qm_cores)
  set(_qm_heavy ${_qm_cores})
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS qm_heavy=${_qm_heavy})

# Asio keeps a thread's freed coroutine frames and handler memory for reuse,
# two of each kind by default; one call through the gateway nests a dozen
# coroutines, so most of its frames went back to malloc and came again from
# it. Every unit must see the same value: it sizes Asio's per-thread state.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

set(QM_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address' (address and undefined behaviour) or 'thread'")
if(QM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio's reference counts and handler fences use std::atomic_thread_fence,
  # which the thread sanitizer does not model (false reports); this makes
  # Asio use plain atomic read-modify-writes instead.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

# Unity builds: each target's units are compiled in batches, one translation
# unit per batch, so the headers every unit includes (the standard library,
# nlohmann-json, fmt, Asio's executor and coroutine types) are parsed and
# instantiated once per batch instead of once per file. Files that cannot
# share a unit say so with SKIP_UNITY_BUILD_INCLUSION beside their target.
option(QM_UNITY_BUILD "Compile each target's units in batches (unity build)" ON)
set(QM_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "Units per batch of a unity build")

# Warnings as errors, for the configurations that check that the tree builds
# without any (CI, make test-clang); off by default, so that the warnings a
# newer compiler adds do not stop a user's build. GCC's maybe-uninitialized
# stays a warning: whether it fires depends on what the optimiser inlines.
option(QM_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

# Common flags for our own targets.
function(qm_target_defaults target)
  # Each file names its log module path with a macro (core/log.hpp); undefined
  # before each file of a batch, so none inherits the one before it.
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${QM_UNITY_BUILD}
    UNITY_BUILD_BATCH_SIZE ${QM_UNITY_BUILD_BATCH_SIZE}
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#undef QM_LOG_MODULE_PATH")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  # Clang checks the locking that core/thread_annotations.hpp declares.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(QM_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
    endif()
  endif()
  # GCC 12 pairs the inlined allocation of an Asio coroutine frame (aligned
  # new) with its class operator delete and warns on well-formed code (GCC
  # PR middle-end/109224).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    # In a unity build every file is an included one, and GCC warns of each
    # coroutine frame or lambda holding a file-local type as if it were
    # declared in a header.
    if(QM_UNITY_BUILD)
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE qm_heavy)
endfunction()

# A GoogleTest executable from the given sources, its cases registered with CTest,
# each with a time-out so a deadlock fails fast.
function(qm_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  # A sanitized Debug build runs a few times slower (an edit of an 8 MiB
  # client file, a release archive of its much larger programs).
  if(QM_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  endif()
  # A crash prints its stack, with function names (the program exports its
  # symbols for them).
  set(crash_trace ${PROJECT_SOURCE_DIR}/tests/support/crash_trace.cpp)
  add_executable(${name} ${ARG_SOURCES} ${crash_trace})
  set_source_files_properties(${crash_trace} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  qm_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests ENABLE_EXPORTS ON)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name}
      ENVIRONMENT "QM_SOURCE_DIR=${CMAKE_SOURCE_DIR};QM_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Links every object of a static library, and only what the library itself
# links, into a program that does nothing: a call into a library that it does
# not link (a layer above it) is an undefined reference, and the build fails
# here even when a program that links both layers would resolve it.
option(QM_CHECK_LAYERS "Check that each layer's library links on its own" ON)
set(QM_EMPTY_MAIN ${CMAKE_BINARY_DIR}/generated/empty_main.cpp)
if(NOT EXISTS ${QM_EMPTY_MAIN})
  file(WRITE ${QM_EMPTY_MAIN} "int main() { return 0; }\n")
endif()
function(qm_check_links_alone library)
  if(NOT QM_CHECK_LAYERS)
    return()
  endif()
  set(check ${library}_links_alone)
  add_executable(${check} ${QM_EMPTY_MAIN})
  target_link_libraries(${check} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
  # Nothing runs it: no debug sections to write.
  target_link_options(${check} PRIVATE -Wl,--strip-debug)
  set_target_properties(${check} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_checks)
endfunction()

# Every library that `target` links, directly or through others.
function(_qm_linked_closure target out)
  set(seen ${${out}})
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(linked ${target} ${property})
    if(NOT linked)
      continue()
    endif()
    foreach(item IN LISTS linked)
      if(TARGET ${item} AND NOT item IN_LIST seen)
        get_target_property(imported ${item} IMPORTED)
        if(NOT imported)
          list(APPEND seen ${item})
          _qm_linked_closure(${item} seen)
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Writes the manifest that cmake/check_layers.cmake reads: for each library,
# its sources and the libraries it may include from (itself and all it links).
function(qm_write_layer_manifest output)
  set(text "set(QM_LAYER_ROOT \"${PROJECT_SOURCE_DIR}/src\")\nset(QM_LAYERS ${ARGN})\n")
  foreach(library IN LISTS ARGN)
    get_target_property(dir ${library} SOURCE_DIR)
    get_target_property(sources ${library} SOURCES)
    set(absolute "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
      if(source MATCHES "^${PROJECT_SOURCE_DIR}/src/")
        list(APPEND absolute ${source})
      endif()
    endforeach()
    set(allowed ${library})
    _qm_linked_closure(${library} allowed)
    string(APPEND text "set(QM_LAYER_${library}_SOURCES \"${absolute}\")\n"
                       "set(QM_LAYER_${library}_ALLOWED \"${allowed}\")\n")
  endforeach()
  file(GENERATE OUTPUT ${output} CONTENT "${text}")
endfunction()
