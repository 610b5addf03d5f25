# Installs the build in BUILD_DIR below PREFIX and checks what arrived there: the agent as
# sbin/stelvarin, runnable, and no other file.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
if(NOT installed STREQUAL "sbin/stelvarin")
  message(FATAL_ERROR "installed files: [${installed}], want [sbin/stelvarin]")
endif()
execute_process(COMMAND "${PREFIX}/sbin/stelvarin" --version RESULT_VARIABLE rc
                OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^Stelvarin Agent\n")
  message(FATAL_ERROR "the installed agent did not run: ${rc}: ${out}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
