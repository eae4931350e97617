# Installation and packaging: `cmake --install` puts
#   bin/stmtool                                the tool (runs from the prefix alone)
#   lib/libstmrt.so.1, lib/libstmhost.so.1     the runtime and the host (SONAME, with links)
#   lib/stm/modules/libstm.so                  the stream module, and the sample module
#   include/stm/{tarn,plin,brume,component,host,samples}  the public headers
#   lib/cmake/stm/                             stmConfig.cmake, its version file, the targets,
#                                              stm_add_component, its linker script and its
#                                              check of the module's exports
#   lib/pkgconfig/stm.pc, stm-component.pc     for pkg-config: a program, a component module
# Consumers write find_package(stm CONFIG) and link stm::host (which brings
# stm::runtime, the include folder and the C++20 requirement), and include
# headers as "tarn/streams.h", "host/host.h".

include(CMakePackageConfigHelpers)

# The public headers: the runtime layer, the host, and the sample component's
# interfaces. The library's own folders (frame/, pipe/, markable/, data/,
# object/, buffers/) stay private: components reach them only through the
# service manager. host/fd_stream.h is the host's internal stream class;
# component/ (the entry-point signatures, the version record, and the entry
# points from a service table) is public, for hosts and for modules of other
# components. module/ is the stream library's own module and stays private.
foreach(folder tarn plin brume component host samples)
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  list(FILTER headers EXCLUDE REGEX "/host/fd_stream\\.h$")
  if(folder STREQUAL "samples")
    list(FILTER headers INCLUDE REGEX "/sample_interfaces\\.h$")
  endif()
  install(FILES ${headers} DESTINATION ${STM_INSTALL_INCLUDEDIR}/${folder} COMPONENT development)
endforeach()

install(TARGETS stmrt stmhost EXPORT stmTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS stm LIBRARY DESTINATION ${STM_INSTALL_MODULEDIR} COMPONENT runtime)
if(TARGET stm_samples)
  install(TARGETS stm_samples LIBRARY DESTINATION ${STM_INSTALL_MODULEDIR} COMPONENT runtime)
endif()

if(TARGET stmtool)
  install(TARGETS stmtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

install(EXPORT stmTargets NAMESPACE stm:: DESTINATION ${STM_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/stmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/stmConfig.cmake
  INSTALL_DESTINATION ${STM_INSTALL_CMAKEDIR}
  PATH_VARS STM_INSTALL_MODULEDIR STM_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/stmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/stmConfig.cmake ${PROJECT_BINARY_DIR}/stmConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/stmComponent.cmake ${PROJECT_SOURCE_DIR}/cmake/stmCheckExports.cmake
  ${PROJECT_SOURCE_DIR}/cmake/stm_component.map
  DESTINATION ${STM_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: paths relative to the installed .pc file, so the tree may move.
# stm.pc builds a program against the runtime and the host; stm-component.pc
# builds a component module as stm_add_component does (hidden visibility, the
# linker script, no undefined symbols), without its check of the exports.
file(RELATIVE_PATH stm_pc_prefix_from_pc ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" stm_pc_prefix_from_pc "${stm_pc_prefix_from_pc}")
foreach(pc stm stm-component)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

# Debian packages from the two install components: `cpack` in a build folder
# makes stm-runtime (the libraries, the modules and stmtool) and stm-dev (the
# headers, the CMake package with stm_add_component, the pkg-config file; it
# depends on stm-runtime of the same version), both installing below /usr.
# Made from the release preset (`cpack --preset release`), they carry Release
# binaries, stripped; from a build with debug information (RelWithDebInfo,
# Debug) the binaries are stripped too and the information goes into
# stm-runtime-dbgsym beside them.
# Only for stm's own build: a project that includes stm keeps its packaging.
if(STM_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME stm)
  set(CPACK_PACKAGE_CONTACT "The stm authors <stm@example.invalid>")
  # Each package's description: its first line is the summary. (No
  # CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one summary in
  # front of both.)
  # Stripped binaries: a build with debug information moves it into a
  # -dbgsym package (CPack strips the binaries as it takes it out), any other
  # build is stripped as it is packed.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  else()
    set(CPACK_STRIP_FILES ON)
  endif()
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME stm-runtime)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Stream services as a loadable component: the module, runtime, host and stmtool
The stream module libstm.so (pipe, markable, data and object streams, created
by service name through a host's service manager), the runtime and the small
host that loads component modules (libstmrt, libstmhost), the sample
component, and the command-line tool stmtool. Install it to run programs
that use the streams; stm-dev builds them.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME stm-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "stm-runtime (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Stream services as a loadable component: headers and build files
What a program or a component of one's own builds against: the public
headers (the runtime's interfaces, the host, the component author's entry
points), the CMake package (find_package(stm), the targets stm::runtime and
stm::host, and stm_add_component, which builds a component module) and the
pkg-config files stm.pc and stm-component.pc.")
  set(CPACK_DEBIAN_PACKAGE_LICENSE MIT)
  include(CPack)
endif()
