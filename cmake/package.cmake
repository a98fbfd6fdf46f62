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
# of the shared libraries they link (dpkg-shlibdeps), with the changelog that Debian's policy
# asks of every package (packaging/changelog.in, one entry for the version being built).
set(ORMIX_PACKAGE_NAME ormix-influxdb)

# The package's maintainer, "Name <address>", in its control file and its changelog. By
# default the one that Debian's own tools take (DEBFULLNAME and DEBEMAIL, as dch does), else
# git's user (user.name and user.email, as a commit takes them), else the author of the newest
# commit; configure with
# -DORMIX_PACKAGE_MAINTAINER="..." for another one.
set(maintainer "")
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  elseif("$ENV{DEBEMAIL}" MATCHES "<")
    set(maintainer "$ENV{DEBEMAIL}")
  endif()
endif()
if(maintainer STREQUAL "")
  find_program(ORMIX_GIT git)
  if(ORMIX_GIT)
    execute_process(COMMAND ${ORMIX_GIT} config user.name WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${ORMIX_GIT} config user.email WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT git_name STREQUAL "" AND NOT git_email STREQUAL "")
      set(maintainer "${git_name} <${git_email}>")
    else()
      # A checkout without a git user of its own (a fresh clone on a build machine): the author
      # of its newest commit
      execute_process(COMMAND ${ORMIX_GIT} log -1 "--format=%an <%ae>"
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE git_author OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(maintainer "${git_author}")
    endif()
  endif()
endif()
set(ORMIX_PACKAGE_MAINTAINER "${maintainer}" CACHE STRING
    "Maintainer of the Debian package, \"Name <address>\" (default: DEBFULLNAME and DEBEMAIL, else git's user, else the newest commit's author)")
if(NOT ORMIX_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(STATUS "ORMIX_PACKAGE_MAINTAINER is \"${ORMIX_PACKAGE_MAINTAINER}\", not \"Name "
                 "<address>\": the Debian package needs one (or DEBFULLNAME and DEBEMAIL)")
endif()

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

# The changelog, compressed as Debian keeps them, dated when the build was configured
# (SOURCE_DATE_EPOCH, when set, fixes that date), in the form of Debian changelogs.
string(TIMESTAMP ORMIX_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
set(ORMIX_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${ORMIX_CHANGELOG}
  COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" gzip ${PROJECT_BINARY_DIR}/changelog ${ORMIX_CHANGELOG}
  DEPENDS ${PROJECT_BINARY_DIR}/changelog
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(ormix_changelog DEPENDS ${ORMIX_CHANGELOG})
add_dependencies(ormix-storage ormix_changelog)
install(FILES ${ORMIX_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORMIX_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORMIX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Ormix")
set(CPACK_PACKAGE_CONTACT "${ORMIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORMIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "InfluxDB 1.x storage backend for the Ormix router, with the ormix-storage tool")
# The long description, after the summary: lines of at most 79 characters (80 with the blank
# before each, as Debian's policy asks), paragraphs apart by an empty line (CPack writes " .")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "obackend_influxdb is a plug-in of the Ormix router's storage manager that\n"
       "keeps the router's samples (puts and deletes on keys) in a database of an\n"
       "InfluxDB 1.x server, over its HTTP API, and answers queries (key expressions\n"
       "with wildcards, optional time ranges) from it.\n"
       "\n"
       "ormix-storage puts, deletes, queries and lists data through the plug-in,\n"
       "without a router; its manual page and /usr/share/doc/ormix-influxdb tell the\n"
       "rest.")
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
