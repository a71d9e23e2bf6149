# The Debian package of fw-seal, `cpack -G DEB` in the build directory: the host component
# (fw-seal and its page) with the changelog and the copyright file, its dependencies from
# dpkg-shlibdeps. The device binary carries the device key and is never packaged.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fw-seal)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the fw-unseal authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "seal, sign and verify firmware packages for fw-unseal")
set(CPACK_PACKAGE_DESCRIPTION
    "fw-seal is the release team's tool for fw-unseal, which completes a firmware\n"
    "installation on a network camera. It makes keys, seals a package by exactly the\n"
    "rules the device decrypts by, signs it, verifies it as a device would and shows\n"
    "what it holds.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "fw-unseal release team <release@fw-unseal.example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One project, one component: what a plain install installs, named so that nothing else can
# slip in.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};host;/")
# Debian's layout for what the install does not carry: compressed pages, the changelog and the
# copyright file in the package's doc directory.
set(CPACK_FW_SEAL_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set(CPACK_FW_SEAL_COPYRIGHT "${PROJECT_SOURCE_DIR}/packaging/copyright")
set(CPACK_FW_SEAL_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/fw-seal")
set(CPACK_FW_SEAL_MAN_DIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DebianLayout.cmake")
include(CPack)
