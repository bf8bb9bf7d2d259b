# Small helpers shared by every CMakeLists of the tree.
#
# Each library folder lists its sources by glob (re-checked at build time), so
# adding a file to a folder needs no edit to a CMakeLists.

# quayside_library(NAME DEPS dep...): a static library from the folder's *.cpp.
function(quayside_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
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
