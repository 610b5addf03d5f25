# stelvarin_library(NAME <name> [DEPS <targets...>] [SOURCES <extra...>] [TEST_COST <seconds>])
#
# Declares the static library stelvarin_<name> from every .cpp file of the calling folder except
# *_test.cpp and main.cpp, and, when tests are built, one test program <name>_test from the
# *_test.cpp files of the folder, linked against the library, GoogleTest and tests/support.
function(stelvarin_library)
  cmake_parse_arguments(ARG "" "NAME;TEST_COST" "DEPS;SOURCES;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|/main)\\.cpp$")
  set(target stelvarin_${ARG_NAME})
  add_library(${target} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY STELVARIN_LIBRARIES ${target})
  stelvarin_use_pch(${target} stelvarin_pch)
  stelvarin_tests(NAME ${ARG_NAME} DEPS ${target} ${ARG_TEST_DEPS} COST ${ARG_TEST_COST})
endfunction()

# stelvarin_tests(NAME <name> DEPS <targets...> [COST <seconds>]): the test program of the
# calling folder. COST, about how many seconds the program runs under the sanitizers, lets ctest
# start the long programs first when it runs several at once.
function(stelvarin_tests)
  cmake_parse_arguments(ARG "" "NAME;COST" "DEPS" ${ARGN})
  if(NOT STELVARIN_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  set(exe ${ARG_NAME}_test)
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} stelvarin_test_support GTest::gmock GTest::gtest_main)
  stelvarin_use_pch(${exe} stelvarin_test_pch)
  target_compile_definitions(${exe} PRIVATE
    STELVARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    STELVARIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The program is one ctest test that runs its cases one after another in one process, so the
  # servers its cases share start once and the sanitizers' start-up is paid once; one case is
  # run with `<program> --gtest_filter=<Suite.Case>`. Each run writes the outcome of every case
  # to test-reports/<name>.xml below the build tree, from which scripts/test-summary counts the
  # cases and lists those that skipped (a server that cannot start, a privilege the machine
  # refuses) with their reasons.
  add_test(NAME ${ARG_NAME}
           COMMAND ${exe} --gtest_also_run_disabled_tests
                   "--gtest_output=xml:${PROJECT_BINARY_DIR}/test-reports/${ARG_NAME}.xml")
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 900
                       WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  if(ARG_COST)
    set_tests_properties(${ARG_NAME} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# Precompiled headers. Nearly every file of the tree includes the same heavy headers (the standard
# library, nlohmann-json through the metric model, fmt, and in tests GoogleTest and GoogleMock).
# With STELVARIN_PCH=ON each set is compiled once per build tree, in a small donor target, and
# every library, test program and fuzz target reuses it. The donors link what the consumers link,
# so that both see the same macros (GCC refuses a precompiled header made under other definitions
# of the macros it tests). It is off by default: each file loads a precompiled header of
# 150-190 MB, which costs a small file more than it saves, and a tree without it shows a file that
# forgot an include of its own. The test trees turn it on with unity builds, where each batch of
# files loads it once.
option(STELVARIN_PCH "Compile the heavy shared headers once per build tree" OFF)

set(STELVARIN_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstddef>
  <cstdint> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <random> <set> <shared_mutex> <sstream> <string> <string_view>
  <thread> <tuple> <unordered_map> <unordered_set> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

# stelvarin_pch_donors(): the donor targets stelvarin_pch (libraries, fuzz targets, benchmarks)
# and, when tests are built, stelvarin_test_pch (test programs and the shared test code).
function(stelvarin_pch_donors)
  if(NOT STELVARIN_PCH)
    return()
  endif()
  set(donor_src "${PROJECT_BINARY_DIR}/pch_donor.cpp")
  if(NOT EXISTS "${donor_src}")
    file(WRITE "${donor_src}" "// Compiles the precompiled header of its target; holds no code.\n")
  endif()
  add_library(stelvarin_pch OBJECT "${donor_src}")
  target_link_libraries(stelvarin_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(stelvarin_pch PRIVATE ${STELVARIN_PCH_HEADERS})
  if(STELVARIN_BUILD_TESTS)
    add_library(stelvarin_test_pch OBJECT "${donor_src}")
    target_link_libraries(stelvarin_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt
                          Threads::Threads GTest::gmock GTest::gtest PkgConfig::HTTPLIB)
    target_precompile_headers(stelvarin_test_pch PRIVATE ${STELVARIN_PCH_HEADERS}
                              <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# stelvarin_use_pch(<target> <donor>): the target reuses the donor's precompiled header.
function(stelvarin_use_pch target donor)
  if(STELVARIN_PCH AND TARGET ${donor})
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# stelvarin_embed(TARGET <target> FILE <data file> SYMBOL <namespace::name>)
#
# Compiles the data file into the target as `extern const std::string_view <name>` in the given
# namespace (declare it in a header of the folder). The source is regenerated when the file changes.
function(stelvarin_embed)
  cmake_parse_arguments(ARG "" "TARGET;FILE;SYMBOL" "" ${ARGN})
  get_filename_component(input "${ARG_FILE}" ABSOLUTE)
  get_filename_component(stem "${input}" NAME)
  string(MAKE_C_IDENTIFIER "${stem}" stem)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${ARG_SYMBOL}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
    DEPENDS "${input}" "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
    COMMENT "Embedding ${stem}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${output}")
endfunction()
