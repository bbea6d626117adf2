# How the test programs are compiled. Most of a test build's time goes into the tests' own
# files, and most of that into GoogleTest's and nlohmann/json's headers and into optimising test
# code: every test program shares one precompiled header of those, and the test programs' own
# files are compiled with light optimisation (QM_LIGHT_TEST_CODE). The libraries they test keep
# the build type's optimisation, so the tests run the code that ships.
option(QM_TEST_PCH "Precompile GoogleTest's and nlohmann/json's headers once for every test program" ON)
option(QM_LIGHT_TEST_CODE "Compile the test programs' own files with -Og (gcc) or -O1 (clang)" OFF)

function(qm_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qm_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The test programs: the executables that link GoogleTest.
qm_targets_below(${CMAKE_SOURCE_DIR}/tests candidates)
set(qm_test_programs "")
foreach(target IN LISTS candidates)
  get_target_property(type ${target} TYPE)
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::")
    list(APPEND qm_test_programs ${target})
  endif()
endforeach()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(qm_light_opt -Og)
else()
  set(qm_light_opt -O1)
endif()

if(QM_TEST_PCH AND qm_test_programs)
  if(NOT WIN32)  # tests/ found it for its own folder; the Windows build makes it from source
    find_package(GTest REQUIRED)
  endif()
  # One target owns the header; it has the test programs' compile options and no definitions
  # of its own, so its header fits every one of them.
  set(qm_pch_source ${CMAKE_BINARY_DIR}/qm_test_pch.cc)
  file(WRITE ${qm_pch_source} "// The owner of the test programs' precompiled header.\n")
  add_library(qm_test_pch OBJECT ${qm_pch_source})
  target_link_libraries(qm_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_compile_options(qm_test_pch PRIVATE -Wno-missing-field-initializers)
  if(QM_LIGHT_TEST_CODE)
    target_compile_options(qm_test_pch PRIVATE ${qm_light_opt})
  endif()
  target_precompile_headers(qm_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <chrono> <filesystem> <fstream> <functional> <map> <optional> <regex> <sstream>
    <string> <thread> <vector>)
  get_target_property(qm_pch_headers qm_test_pch PRECOMPILE_HEADERS)
  foreach(target IN LISTS qm_test_programs)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs MATCHES "mc_window|PkgConfig::")
      # GTK's flags (-pthread) change what the headers declare: a header of their own.
      target_precompile_headers(${target} PRIVATE ${qm_pch_headers})
    else()
      target_precompile_headers(${target} REUSE_FROM qm_test_pch)
    endif()
  endforeach()
endif()

if(QM_LIGHT_TEST_CODE)
  foreach(target IN LISTS qm_test_programs)
    target_compile_options(${target} PRIVATE ${qm_light_opt})
  endforeach()
endif()

# Each test program's files compiled as one (or a few) units: the headers they share and the
# templates they instantiate alike (GoogleTest's, nlohmann/json's) are compiled once a program,
# not once a file.
option(QM_TEST_UNITY "Compile each test program's files together" ON)
if(QM_TEST_UNITY)
  foreach(target IN LISTS qm_test_programs)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endforeach()
endif()
