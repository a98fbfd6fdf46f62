# Helpers shared by the subsystem folders.
#
# ormix_text_library(NAME SOURCES GLOB... [EXCLUDE REGEX] DEPS...): the static library of the
# pure text code, of the files that the GLOBs (relative to the source root) find, but tests,
# fuzz entry points, mains and the files matching REGEX. ormix_library leaves these files out
# of the folders' libraries.
function(ormix_text_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_SOURCES})
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_main)\\.cc$")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set_property(GLOBAL PROPERTY ORMIX_TEXT_SOURCES ${sources})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ormix_library(NAME DEPS...): a static library of every .cc file of the current folder that
# is not a test, a fuzz entry point, a main or part of the text library, with src/ as the
# include root.
function(ormix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_main)\\.cc$")
  get_property(text_sources GLOBAL PROPERTY ORMIX_TEXT_SOURCES)
  list(REMOVE_ITEM sources ${text_sources})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ormix_tests(DEPS...): one test executable per DIR/*_test.cc, each test case a CTest test.
# Tests whose file name ends in _server_test.cc need a live InfluxDB server (see
# src/testing/server.h) and get the CTest label "server".
function(ormix_tests)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(test ${tests})
    get_filename_component(exe ${test} NAME_WE)
    add_executable(${exe} ${test})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} ormix_testing GTest::gmock GTest::gtest_main)
    if(ORMIX_TEST_SELECTION AND NOT exe MATCHES "${ORMIX_TEST_SELECTION}")
      # Left out of this build (ORMIX_TEST_SELECTION), but still a target for others to name.
      set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      continue()
    endif()
    set(labels unit)
    if(exe MATCHES "_server_test$")
      set(labels server)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endforeach()
endfunction()
