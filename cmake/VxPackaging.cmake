# Installation layout and the Debian package (make package).
include(GNUInstallDirs)

set(VX_INSTALL_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/vx-vault-accessor.service.in
  ${CMAKE_BINARY_DIR}/packaging/vx-vault-accessor.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vx-vault-accessor.service
  DESTINATION lib/systemd/system)

# Man pages, the changelog and the operating guide ship compressed, as Debian expects of
# documentation over 4 kB.
set(_vx_compressed)
foreach(_doc packaging/man/vx-vault-accessor.8 packaging/man/vx-minidump-uploader.1 packaging/debian/changelog
        docs/operating.md)
  get_filename_component(_name ${_doc} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${_name}.gz
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/${_doc} > ${CMAKE_BINARY_DIR}/packaging/${_name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/${_doc})
  list(APPEND _vx_compressed ${CMAKE_BINARY_DIR}/packaging/${_name}.gz)
endforeach()
add_custom_target(vx-man-page ALL DEPENDS ${_vx_compressed})
install(FILES ${CMAKE_BINARY_DIR}/packaging/vx-vault-accessor.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vx-minidump-uploader.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_BINARY_DIR}/packaging/operating.md.gz
  ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vx-vault-accessor)
set(CPACK_PACKAGE_VERSION "${VX_VERSION_TEXT}")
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
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# Debian's runtime library packages for what we link dynamically.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "init-system-helpers (>= 1.54~), libc6 (>= 2.36), libstdc++6 (>= 12), libboost-program-options1.74.0, libjsoncpp25, libcurl4 (>= 7.88), libssl3 (>= 3.0), liblog4cxx15 (>= 1.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)
