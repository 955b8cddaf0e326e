# A Debian package of the installed tree: `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME tuvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tuvo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MPEG audio encoder (MP3) and decoder, with the libtuvo library")
set(CPACK_PACKAGE_DESCRIPTION
    "tuvo encodes PCM (WAV, AIFF, raw) to MPEG-1/2/2.5 Layer III with CBR, ABR and VBR, and decodes MPEG audio Layer I/II/III. The package holds the program, its manual page and shell completion, and libtuvo (shared and static) with its C header, pkg-config and CMake files.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tuvo developers <tuvo@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The run-time dependencies (libc, libstdc++, libgcc) are read from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
