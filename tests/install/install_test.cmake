# Installs the build tree BUILD_DIR into WORK_DIR/prefix and checks that the documentation
# directory DOCDIR holds every page of DOCS_DIR as it stands, then builds the consumer in
# CONSUMER_DIR against it twice and runs it each time: as a CMake project through
# find_package(kavor), and as a plain compiler command through pkg-config. SANITIZE_FLAGS are
# those the libraries were built with: a sanitized library loads only into a sanitized program.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${prefix})

# The reference pages, which the installed headers refer to, and nothing but them.
file(GLOB pages RELATIVE ${DOCS_DIR} ${DOCS_DIR}/*.md)
file(GLOB installed RELATIVE ${prefix}/${DOCDIR} ${prefix}/${DOCDIR}/*)
if(NOT pages OR NOT "${installed}" STREQUAL "${pages}")
  message(FATAL_ERROR "${prefix}/${DOCDIR} holds '${installed}', the pages of docs/ are '${pages}'")
endif()
foreach(page IN LISTS pages)
  file(SHA256 ${DOCS_DIR}/${page} want)
  file(SHA256 ${prefix}/${DOCDIR}/${page} got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${prefix}/${DOCDIR}/${page} differs from docs/${page}")
  endif()
endforeach()

# find_package, with the generator and compiler of the build tree.
set(build ${WORK_DIR}/find_package)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
  "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
run(${build}/consumer)
message(STATUS "find_package:\n${out}")

# pkg-config, as a Makefile would use it; kavor_geometry comes through kavor_runtime's Requires.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs kavor_runtime kavor_detector)
string(STRIP "${out}" out)
message(STATUS "pkg-config: ${out}")
separate_arguments(flags UNIX_COMMAND "${out}")
# zlib and threads are the shared runtime's own business; only a static link names them.
if("-lz" IN_LIST flags OR "-pthread" IN_LIST flags)
  message(FATAL_ERROR "a private dependency leaks into a shared link: ${out}")
endif()
run(${PKG_CONFIG} --static --libs kavor_runtime)
separate_arguments(static_flags UNIX_COMMAND "${out}")
if(NOT "-lz" IN_LIST static_flags)
  message(FATAL_ERROR "a static link of kavor_runtime would miss zlib: ${out}")
endif()
separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkg_config)
run(${C_COMPILER} ${sanitize} ${CONSUMER_DIR}/consumer.c ${flags} -o ${WORK_DIR}/pkg_config/consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/pkg_config/consumer)
message(STATUS "pkg-config consumer:\n${out}")
