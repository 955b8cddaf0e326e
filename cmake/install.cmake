# What `cmake --install` puts under the prefix: the program, libtuvo (shared and static)
# with its C header, pkg-config and CMake package files, the manual page, the shell
# completion and the documents.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TUVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tuvo)

if(TARGET tuvo)
  install(TARGETS tuvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS tuvo_shared tuvo_static EXPORT tuvoTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tuvo/tuvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tuvo)

# pkg-config: the prefix is found from the .pc file's own place, so the tree can move.
file(RELATIVE_PATH TUVO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tuvo.pc.in ${PROJECT_BINARY_DIR}/tuvo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tuvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(tuvo): tuvo::tuvo (shared) and tuvo::tuvo_static.
install(EXPORT tuvoTargets NAMESPACE tuvo:: DESTINATION ${TUVO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tuvoConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tuvoConfig.cmake INSTALL_DESTINATION ${TUVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tuvoConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tuvoConfig.cmake ${PROJECT_BINARY_DIR}/tuvoConfigVersion.cmake
        DESTINATION ${TUVO_CMAKE_DIR})

# The manual page and the bash completion are generated from the option table (doc/,
# target tuvo_doc, which names the files).
if(TARGET tuvo_doc)
  install(FILES ${TUVO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
  install(FILES ${TUVO_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME tuvo OPTIONAL)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
