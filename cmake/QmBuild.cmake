# Build-wide settings: warnings, compiler cache, sanitizers and the job pool
# that keeps a small machine from compiling too many Beast units at once.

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

# Common flags for our own targets.
function(qm_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  # GCC 12 pairs the inlined allocation of an Asio coroutine frame (aligned
  # new) with its class operator delete and warns on well-formed code (GCC
  # PR middle-end/109224).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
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
  add_executable(${name} ${ARG_SOURCES})
  qm_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "QM_SOURCE_DIR=${CMAKE_SOURCE_DIR};QM_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
