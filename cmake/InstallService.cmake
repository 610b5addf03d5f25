# Installs the service definition of the platform with the installed agent's path filled in.
# `cmake --install` runs it with the prefix it installs to (which --prefix may change after the
# build was configured), so the definition names the agent where this very install puts it.
#
# Set before it runs:
#   STELVARIN_SERVICE_TEMPLATE  the definition, @STELVARIN_AGENT@ standing for the agent's path
#   STELVARIN_SERVICE_FILE      where it goes, relative to the prefix
#   STELVARIN_SERVICE_MODE      its mode: "program" (0755) or "file" (0644)
#   STELVARIN_SBINDIR           the agent's directory, relative to the prefix or absolute
cmake_path(ABSOLUTE_PATH STELVARIN_SBINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           NORMALIZE OUTPUT_VARIABLE sbindir)
cmake_path(APPEND sbindir "stelvarin" OUTPUT_VARIABLE STELVARIN_AGENT)
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${STELVARIN_SERVICE_FILE}")
set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(STELVARIN_SERVICE_MODE STREQUAL "program")
  list(APPEND mode OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
endif()
message(STATUS "Installing: ${dest}")
configure_file("${STELVARIN_SERVICE_TEMPLATE}" "${dest}" @ONLY FILE_PERMISSIONS ${mode})
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}")
