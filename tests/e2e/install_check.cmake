# Installs the build in BUILD_DIR below PREFIX and checks what arrived there: the agent as
# sbin/stelvarin, runnable, the update program as libexec/stelvarin/apply-update, executable,
# and no other file.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL "libexec/stelvarin/apply-update;sbin/stelvarin")
  message(FATAL_ERROR "installed files: [${installed}], want [libexec/stelvarin/apply-update;sbin/stelvarin]")
endif()
execute_process(COMMAND test -x "${PREFIX}/libexec/stelvarin/apply-update" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed update program is not executable")
endif()
execute_process(COMMAND "${PREFIX}/sbin/stelvarin" --version RESULT_VARIABLE rc
                OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^Stelvarin Agent\n")
  message(FATAL_ERROR "the installed agent did not run: ${rc}: ${out}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
