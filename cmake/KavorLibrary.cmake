# kavor_library(NAME SOURCES ...): compiles the sources once into NAME_objects, then links them
# into the shared library NAME (exporting only kavor_* symbols) and into the static twin
# NAME_static that the tests link, so internals stay testable without being exported.
function(kavor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  set_target_properties(${name}_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Results must be the same bits on every machine: no contraction into FMA, no fast-math,
  # no host-specific instruction sets.
  target_compile_options(${name}_objects PRIVATE -ffp-contract=off -fno-fast-math -Wall -Wextra)
  target_compile_definitions(${name}_objects PRIVATE KAVOR_BUILDING_LIBRARY EIGEN_DONT_PARALLELIZE)
  target_include_directories(${name}_objects PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_objects PUBLIC Eigen3::Eigen Threads::Threads ${ARG_LINK})

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  # The library's one public header, include/NAME.h; installed beside the library, and the
  # include directory follows it into the build and install interfaces.
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}/include
    FILES ${PROJECT_SOURCE_DIR}/include/${name}.h)
  # A kavor library linked in is part of the interface: this library's header includes its header
  # and hosts call both. Everything else (threads, zlib) stays private to the shared library.
  set(public_link ${ARG_LINK})
  list(FILTER public_link INCLUDE REGEX "^kavor_")
  set(private_link ${ARG_LINK})
  list(FILTER private_link EXCLUDE REGEX "^kavor_")
  target_link_libraries(${name} PUBLIC ${public_link} PRIVATE Threads::Threads ${private_link})
  target_link_options(${name} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map)
  # Every symbol resolves inside the library, except in a fuzz build: clang links its sanitizer
  # and fuzzer runtimes only into the executables, which provide them at load time.
  if(NOT KAVOR_BUILD_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  # The soname carries the major version: a host built against one major never loads another.
  # Installed, the libraries find each other in their own directory under any prefix, also when
  # a host's run path names only the library it links. kavor_geometry is exported as
  # kavor::geometry.
  string(REGEX REPLACE "^kavor_" "" export_name ${name})
  set_target_properties(${name} PROPERTIES
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN"
    EXPORT_NAME ${export_name})

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name}_static PUBLIC ${name}_objects)
endfunction()
