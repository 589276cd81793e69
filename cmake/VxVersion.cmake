# The package's version: the version the service reports, the build's place on the history,
# and the Debian release it is built for:
#   0.6.0~3+<commits>.g<hash>~deb<release>u1      e.g. 0.6.0~3+121.g05cd0e7~deb12u1
# Every later commit has more commits behind it, so its package upgrades any earlier one (and
# the first builds, all "0.6.0~3"); "~deb12u1" sorts below "~deb13u1", so a machine moved to
# Debian 13 takes the Debian 13 build of the same commit. The service's own version text
# (its start line, the uploader's -v) stays VX_VERSION_TEXT.
#
# Built outside git (a source tarball): -DVX_PACKAGE_BUILD=<commits>.g<hash> names the build,
# else it is "0", which installs over the first builds but under every build from git.
set(VX_PACKAGE_BUILD "" CACHE STRING "The build part of the package version (default: from git)")
set(VX_PACKAGE_RELEASE "" CACHE STRING "The release suffix of the package version (default: from /etc/os-release)")

function(vx_package_build_from_git out)
  set(${out} "" PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND OR NOT EXISTS "${CMAKE_SOURCE_DIR}/.git")
    return()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE count
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc1 ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE hash
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc2 ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --is-shallow-repository
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE shallow
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT count MATCHES "^[0-9]+$" OR NOT hash MATCHES "^[0-9a-f]+$")
    # A package numbered 0 would install under every earlier build: say why git gave nothing
    # (a checkout owned by another user, say).
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      OUTPUT_QUIET ERROR_VARIABLE why)
    message(WARNING "git cannot count this checkout's commits (${why}): the package's build part is 0; "
      "give -DVX_PACKAGE_BUILD=<commits>.g<hash> for a package that upgrades")
    return()
  endif()
  if(shallow STREQUAL "true")
    message(WARNING "A shallow clone counts only the commits it holds: the package version "
      "(${count}) is lower than a full clone's; fetch the history (git fetch --unshallow).")
  endif()
  set(${out} "${count}.g${hash}" PARENT_SCOPE)
endfunction()

function(vx_release_suffix out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS /etc/os-release)
    return()
  endif()
  file(STRINGS /etc/os-release lines REGEX "^(ID|VERSION_ID)=")
  set(id "")
  set(version "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ID=\"?([^\"]*)\"?$")
      set(id "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^VERSION_ID=\"?([^\"]*)\"?$")
      set(version "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  string(REGEX REPLACE "[^a-z0-9.]" "" id "${id}")
  string(REGEX REPLACE "[^a-z0-9.]" "" version "${version}")
  if(id STREQUAL "debian" AND version)
    set(${out} "~deb${version}u1" PARENT_SCOPE)
  elseif(id STREQUAL "debian")
    # testing and unstable have no version number yet
    set(${out} "~debsid" PARENT_SCOPE)
  elseif(id)
    set(${out} "~${id}${version}" PARENT_SCOPE)
  endif()
endfunction()

set(_vx_build "${VX_PACKAGE_BUILD}")
if(NOT _vx_build)
  vx_package_build_from_git(_vx_build)
endif()
if(NOT _vx_build)
  message(STATUS "No git history here and no VX_PACKAGE_BUILD: the package's build part is 0")
  set(_vx_build 0)
endif()
if(NOT _vx_build MATCHES "^[0-9]+(\\.[0-9a-z]+)*$")
  message(FATAL_ERROR "VX_PACKAGE_BUILD '${_vx_build}' is not <commits>[.g<hash>]")
endif()
set(_vx_release "${VX_PACKAGE_RELEASE}")
if(NOT _vx_release)
  vx_release_suffix(_vx_release)
endif()
set(VX_PACKAGE_VERSION "${VX_VERSION_TEXT}+${_vx_build}${_vx_release}")
message(STATUS "Package version ${VX_PACKAGE_VERSION}")
