# Installation and the Debian package.
#
# `cmake --install` puts the plug-in into ORMIX_INSTALL_PLUGINDIR (lib/ormix, or
# lib/<triplet>/ormix with the prefix /usr), the ormix-storage tool into bin, its manual page
# (compressed, as Debian keeps them) into share/man/man1, and README.md with the documents of
# docs/, the Debian copyright file and an example configuration into share/doc/ormix-influxdb.
# The tool finds the installed plug-in from its own folder, so that a staged copy (DESTDIR,
# another prefix) works where it lies. Nothing links a library of this project, so the
# installed files carry no RPATH; CMake removes the build tree's on install.
#
# `cpack` (scripts/package) makes a .deb of the same files, depending on the Debian packages
# of the shared libraries they link (dpkg-shlibdeps).
set(ORMIX_PACKAGE_NAME ormix-influxdb)

install(TARGETS obackend_influxdb LIBRARY DESTINATION ${ORMIX_INSTALL_PLUGINDIR})
install(TARGETS ormix-storage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORMIX_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/ormix-storage.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORMIX_PACKAGE_NAME}/examples)
# The reference documents that README links, in docs/ beside it as in the sources.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORMIX_PACKAGE_NAME}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN examples EXCLUDE)

# The manual page, compressed without a name or time stamp inside (gzip -n), so that the same
# page gives the same file; built with the tool, which the package and install builds name.
set(ORMIX_MAN_PAGE ${PROJECT_BINARY_DIR}/ormix-storage.1.gz)
add_custom_command(
  OUTPUT ${ORMIX_MAN_PAGE}
  COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" gzip ${PROJECT_SOURCE_DIR}/docs/ormix-storage.1
          ${ORMIX_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/ormix-storage.1
  COMMENT "Compressing the manual page of ormix-storage"
  VERBATIM)
add_custom_target(ormix_man_page DEPENDS ${ORMIX_MAN_PAGE})
add_dependencies(ormix-storage ormix_man_page)
install(FILES ${ORMIX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORMIX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Ormix")
set(CPACK_PACKAGE_CONTACT "Ormix developers <dev@ormix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "InfluxDB 1.x storage backend for the Ormix router, with the ormix-storage tool")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "obackend_influxdb is a plug-in of the Ormix router's storage manager that keeps "
       "samples in an InfluxDB 1.x server over its HTTP API. ormix-storage puts, deletes, "
       "queries and lists data through it without a router.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS influxdb)
# The package's version: the project's, with the plug-in's suffix in Debian's form (0.7.0~rc,
# CMakeLists.txt); the file name follows it.
set(CPACK_PACKAGE_VERSION ${ORMIX_DEBIAN_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${ORMIX_DEBIAN_VERSION})
include(CPack)
