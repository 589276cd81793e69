# Installation layout and the Debian package (make package), for the Debian release and the
# architecture of the machine that builds it.
include(GNUInstallDirs)
include(VxVersion)

set(VX_INSTALL_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/vx-vault-accessor.service.in
  ${CMAKE_BINARY_DIR}/packaging/vx-vault-accessor.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vx-vault-accessor.service
  DESTINATION lib/systemd/system)

# The changelog's newest entry names this build's version (the source holds it as +0).
file(READ ${CMAKE_SOURCE_DIR}/packaging/debian/changelog _vx_changelog)
string(REGEX REPLACE "^vx-vault-accessor \\([^)]*\\)" "vx-vault-accessor (${VX_PACKAGE_VERSION})"
  _vx_changelog "${_vx_changelog}")
set(_vx_old_changelog "")
if(EXISTS ${CMAKE_BINARY_DIR}/packaging/changelog)
  file(READ ${CMAKE_BINARY_DIR}/packaging/changelog _vx_old_changelog)
endif()
if(NOT _vx_old_changelog STREQUAL _vx_changelog)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog "${_vx_changelog}")
endif()

# Man pages, the changelog and the operating guide ship compressed, as Debian expects of
# documentation over 4 kB.
set(_vx_compressed)
foreach(_doc ${CMAKE_SOURCE_DIR}/packaging/man/vx-vault-accessor.8
             ${CMAKE_SOURCE_DIR}/packaging/man/vx-minidump-uploader.1
             ${CMAKE_BINARY_DIR}/packaging/changelog
             ${CMAKE_SOURCE_DIR}/docs/operating.md)
  get_filename_component(_name ${_doc} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${_name}.gz
    COMMAND gzip -9n -c ${_doc} > ${CMAKE_BINARY_DIR}/packaging/${_name}.gz
    DEPENDS ${_doc})
  list(APPEND _vx_compressed ${CMAKE_BINARY_DIR}/packaging/${_name}.gz)
endforeach()
add_custom_target(vx-man-page ALL DEPENDS ${_vx_compressed})
install(FILES ${CMAKE_BINARY_DIR}/packaging/vx-vault-accessor.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vx-minidump-uploader.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_BINARY_DIR}/packaging/operating.md.gz
  ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vx-vault-accessor)
set(CPACK_PACKAGE_VERSION "${VX_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "Varnex agent team <agent-team@varnex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local credential fetcher for the Varnex monitoring agent")
set(CPACK_PACKAGE_DESCRIPTION [=[
vx-vault-accessor runs beside the Varnex monitoring agent vx-agent and fetches
secrets from a CyberArk Conjur vault on behalf of local callers. It listens for
plain HTTP on 127.0.0.1 port 730 only, takes POST /getCredentials with a JSON
document that names the vault, the login data and the secret ids, logs in to
the vault over HTTPS and answers with the secrets as JSON.

The package also holds vx-minidump-uploader, which sends the service's crash
reports to the agent.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _vx_dpkg_rc ERROR_QUIET)
if(NOT _vx_dpkg_rc EQUAL 0)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "")  # not a Debian machine: no package, the rest builds
endif()
# The library packages come from the binaries themselves (dpkg-shlibdeps), so the names fit
# the release it is built on; the maintainer scripts need deb-systemd-helper besides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)
