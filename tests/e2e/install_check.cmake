# Installs the build in BUILD_DIR below PREFIX and checks what arrived there: the agent as
# sbin/stelvarin, runnable, the update program as libexec/stelvarin/apply-update, executable,
# the platform's service definition (the rc.d script or the systemd unit, which on Linux must
# start the installed agent), and no other file. The component "agent" alone installs the first
# two and nothing else. SYSTEM_NAME is the platform the build is for.
function(install_into prefix)
  file(REMOVE_RECURSE "${prefix}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${rc}")
  endif()
endfunction()

function(expect_files prefix want)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
  list(SORT installed)
  if(NOT installed STREQUAL want)
    message(FATAL_ERROR "installed files: [${installed}], want [${want}]")
  endif()
endfunction()

set(agent_files "libexec/stelvarin/apply-update;sbin/stelvarin")
set(all_files "${agent_files}")
if(SYSTEM_NAME STREQUAL "Linux")
  set(all_files "lib/systemd/system/stelvarin.service;libexec/stelvarin/apply-update;sbin/stelvarin")
elseif(SYSTEM_NAME STREQUAL "FreeBSD")
  set(all_files "etc/rc.d/stelvarin;libexec/stelvarin/apply-update;sbin/stelvarin")
endif()

install_into("${PREFIX}")
expect_files("${PREFIX}" "${all_files}")
execute_process(COMMAND test -x "${PREFIX}/libexec/stelvarin/apply-update" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed update program is not executable")
endif()
execute_process(COMMAND "${PREFIX}/sbin/stelvarin" --version RESULT_VARIABLE rc
                OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^Stelvarin Agent\n")
  message(FATAL_ERROR "the installed agent did not run: ${rc}: ${out}")
endif()
if(SYSTEM_NAME STREQUAL "Linux")
  file(READ "${PREFIX}/lib/systemd/system/stelvarin.service" unit)
  set(want "\nExecStart=${PREFIX}/sbin/stelvarin --config /usr/local/etc/stelvarin/stelvarin.conf\n")
  string(FIND "${unit}" "${want}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the installed unit does not start the installed agent:\n${unit}")
  endif()
endif()

install_into("${PREFIX}" --component agent)
expect_files("${PREFIX}" "${agent_files}")
file(REMOVE_RECURSE "${PREFIX}")
