# What `cmake --install` puts under the prefix: the three shared libraries with their sonames, their
# public headers, the CMake package kavor (imported targets kavor::geometry, kavor::runtime,
# kavor::detector), one pkg-config file per library and the reference pages of docs/. Tests,
# benchmarks, examples, static twins and object libraries stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVOR_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kavor)

install(TARGETS kavor_geometry kavor_runtime kavor_detector EXPORT kavorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  # Stated again for the imported targets, for hosts whose CMake predates header file sets.
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kavorTargets NAMESPACE kavor:: DESTINATION ${KAVOR_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kavorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kavorConfig.cmake INSTALL_DESTINATION ${KAVOR_PACKAGE_DIR})
# Compatible within one major version, as the sonames are.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kavorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kavorConfig.cmake ${PROJECT_BINARY_DIR}/kavorConfigVersion.cmake
  DESTINATION ${KAVOR_PACKAGE_DIR})

# pkg-config: one file per library, named like the library and its header, since a host may use
# any one of them alone. The prefix is found from the file's own place, as the CMake package finds
# its own, so the tree is right under any `cmake --install --prefix` and after being moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KAVOR_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(KAVOR_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KAVOR_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(KAVOR_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

# kavor_pkg_config(NAME DESCRIPTION REQUIRES LIBS_PRIVATE): REQUIRES names the kavor libraries whose
# headers NAME's header includes; LIBS_PRIVATE is what only a static link would add, since each
# shared library already records its own dependencies.
function(kavor_pkg_config name description requires libs_private)
  set(KAVOR_PC_NAME ${name})
  set(KAVOR_PC_DESCRIPTION ${description})
  set(KAVOR_PC_REQUIRES ${requires})
  set(KAVOR_PC_LIBS_PRIVATE ${libs_private})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kavor.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

kavor_pkg_config(kavor_geometry "kavor camera model, multi-camera reconstruction and point tracker"
  "" "-pthread")
kavor_pkg_config(kavor_runtime "kavor observation decoding, exposures, output documents and journal"
  "kavor_geometry = ${PROJECT_VERSION}" "-lz -pthread")
kavor_pkg_config(kavor_detector "kavor marker blob detector for Mono8 frames" "" "")

# The reference pages, which the headers send their readers to, in the package's documentation
# directory (share/doc/kavor).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
