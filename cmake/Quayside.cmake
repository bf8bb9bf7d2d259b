# Small helpers shared by every CMakeLists of the tree.
#
# Each library folder lists its sources by glob (re-checked at build time), so
# adding a file to a folder needs no edit to a CMakeLists.

# Precompiled headers. Nearly every source includes Boost.JSON (through
# json/json.hpp) and the same handful of standard headers, and every test
# GoogleTest; parsing them once per build rather than once per source is much
# of a small source's compile. One header is built for the libraries and fuzz
# targets and one for the tests, and every target of the kind reuses it. Only
# third-party and standard headers go in: a project header in one would be
# seen by every source, whatever that source includes, and Beast and Asio stay
# out so that only the HTTP front door ever sees them.
set(quayside_pch_headers
  <boost/json.hpp>
  <algorithm> <cstddef> <cstdint> <functional> <map> <memory> <optional>
  <string> <string_view> <utility> <vector>)

# quayside_pch_owner(NAME LIBS lib... OPTIONS opt... HEADERS header...): an
# object library that compiles nothing but the precompiled header, with the
# usage requirements and compile options of the targets that reuse it (a
# precompiled header is valid only for sources compiled the same way).
function(quayside_pch_owner name)
  cmake_parse_arguments(ARG "" "" "LIBS;OPTIONS;HEADERS" ${ARGN})
  set(src ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Owner of a shared precompiled header; it compiles nothing of its own.\n")
  endif()
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

if(QUAYSIDE_PCH)
  quayside_pch_owner(quayside_pch LIBS Boost::json HEADERS ${quayside_pch_headers})
endif()

# quayside_use_pch(TARGET): the target's sources start from the shared
# precompiled header (when the build has one).
function(quayside_use_pch target)
  if(QUAYSIDE_PCH)
    target_precompile_headers(${target} REUSE_FROM quayside_pch)
  endif()
endfunction()

# quayside_library(NAME DEPS dep...): a static library from the folder's *.cpp.
function(quayside_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    quayside_use_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quayside_test(NAME DEPS dep...): one GoogleTest binary from the folder's
# *_test.cpp files (and any other *.cpp helpers there), registered with ctest.
function(quayside_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  separate_arguments(test_flags UNIX_COMMAND "${QUAYSIDE_TEST_CXX_FLAGS}")
  target_compile_options(${name} PRIVATE ${test_flags})
  if(QUAYSIDE_PCH)
    if(NOT TARGET quayside_test_pch)
      quayside_pch_owner(quayside_test_pch
        LIBS Boost::json GTest::gtest GTest::gmock
        OPTIONS ${test_flags}
        HEADERS ${quayside_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${name} REUSE_FROM quayside_test_pch)
  endif()
  target_compile_definitions(${name} PRIVATE
    QUAYSIDE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUAYSIDE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()

# quayside_link_by_includes(TARGET SOURCE): links the narrowest project
# library that a single-file tool (fuzz target, benchmark) includes, so a tool
# of one library does not wait on the rest of the tree.
function(quayside_link_by_includes target src)
  file(READ ${src} text)
  if(text MATCHES "#include \"twin/")
    target_link_libraries(${target} PRIVATE twin)
  else()
    foreach(lib runtime gqlwire gitwire json)
      if(text MATCHES "#include \"${lib}/")
        target_link_libraries(${target} PRIVATE ${lib})
      endif()
    endforeach()
  endif()
endfunction()
