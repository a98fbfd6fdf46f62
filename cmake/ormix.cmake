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

# ormix_tests(DEPS... [CONCURRENT EXE...] [SLOW EXE=CASE...] [HEAVY EXE=CASE...]): one test
# executable per DIR/*_test.cc, each test case a CTest test. Labels name what a test is:
# - "unit", or "server" for the tests whose file name ends in _server_test.cc: they need a live
#   InfluxDB server (see src/testing/server.h);
# - "concurrent" for every test of the executables named in CONCURRENT, whose code runs on
#   several threads at once (the ThreadSanitizer pass runs those);
# - "slow" for the test cases named in SLOW, which wait out a limit of a minute or more (or
#   measure a memory figure that the sanitizers inflate);
# - "heavy" for those named in HEAVY, which take minutes under ThreadSanitizer.
# A CASE is a gtest filter pattern (Suite.Case) of the executable EXE. Those cases are
# discovered apart from the others of their executable, so that they carry their own label.
function(ormix_tests)
  cmake_parse_arguments(ARG "" "" "DEPS;CONCURRENT;SLOW;HEAVY" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(test ${tests})
    get_filename_component(exe ${test} NAME_WE)
    add_executable(${exe} ${test})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} ormix_testing GTest::gmock GTest::gtest_main)
    set(labels unit)
    if(exe MATCHES "_server_test$")
      set(labels server)
    endif()
    if(exe IN_LIST ARG_CONCURRENT)
      list(APPEND labels concurrent)
    endif()
    if(ORMIX_TEST_LABEL AND NOT ORMIX_TEST_LABEL IN_LIST labels)
      # Left out of this build (ORMIX_TEST_LABEL), but still a target for others to name.
      set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      continue()
    endif()
    # The cases of this executable set apart by SLOW and HEAVY, each with its label. The labels
    # are set by a script of the folder's CTest file that runs after the discovery scripts:
    # gtest_discover_tests would take the separators of a list of labels for its own.
    set(apart "")
    set(script "")
    foreach(kind SLOW HEAVY "")
      set(cases "")
      foreach(entry ${ARG_${kind}})
        if(entry MATCHES "^${exe}=(.+)$")
          list(APPEND cases ${CMAKE_MATCH_1})
        endif()
      endforeach()
      set(case_labels ${labels})
      if(kind)
        if(NOT cases)
          continue()
        endif()
        list(JOIN cases ":" filter)
        list(APPEND apart ${cases})
        string(TOLOWER ${kind} label)
        list(APPEND case_labels ${label})
      elseif(apart)
        list(JOIN apart ":" filter)
        set(filter "-${filter}")
      else()
        set(filter "")
      endif()
      set(list_name "ormix_${exe}_${kind}_tests")
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_FILTER "${filter}" TEST_LIST ${list_name}
                           PROPERTIES TIMEOUT 300)
      string(APPEND script "if(${list_name})\n"
             "  set_tests_properties(\${${list_name}} PROPERTIES LABELS \"${case_labels}\")\n"
             "endif()\n")
    endforeach()
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
    file(WRITE ${labels_file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endforeach()
endfunction()
