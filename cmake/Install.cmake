# Windows build: the import library for MSVC-style linkers, the install step in three
# components, and the release zip.
#
# The MinGW import library (libMERLOX.dll.a) comes from linking the DLL. Linkers
# that read only COFF import libraries get MERLOX.lib, made from the same
# module-definition file by llvm-dlltool, so both list exactly the exported names.
find_program(MERLOX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15
                                       llvm-dlltool-14 REQUIRED)
find_program(MERLOX_LLVM_NM NAMES llvm-nm llvm-nm-16 llvm-nm-15 llvm-nm-14 REQUIRED)
set(MERLOX_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/MERLOX.lib)
add_custom_command(
  OUTPUT ${MERLOX_MSVC_IMPORT_LIBRARY}
  COMMAND ${MERLOX_LLVM_DLLTOOL} -m i386:x86-64 -d ${MERLOX_DEF} -l ${MERLOX_MSVC_IMPORT_LIBRARY}
  DEPENDS ${MERLOX_DEF}
  COMMENT "Making MERLOX.lib, the import library for MSVC-style linkers")
add_custom_target(merlox_msvc_import_library ALL DEPENDS ${MERLOX_MSVC_IMPORT_LIBRARY})
# The simulator's too, so that MERLOX::MERLOXSIM links where MERLOX::MERLOX does.
set(MERLOXSIM_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/MERLOXSIM.lib)
add_custom_command(
  OUTPUT ${MERLOXSIM_MSVC_IMPORT_LIBRARY}
  COMMAND ${MERLOX_LLVM_DLLTOOL} -m i386:x86-64 -d ${PROJECT_SOURCE_DIR}/sim/attach/MERLOXSIM.def
          -l ${MERLOXSIM_MSVC_IMPORT_LIBRARY}
  DEPENDS ${PROJECT_SOURCE_DIR}/sim/attach/MERLOXSIM.def
  COMMENT "Making MERLOXSIM.lib, the simulator's import library for MSVC-style linkers")
add_custom_target(merloxsim_msvc_import_library ALL DEPENDS ${MERLOXSIM_MSVC_IMPORT_LIBRARY})

# Its check against the export table is tools/exports' msvc_import_library.

# The C header test once more, linked against MERLOX.lib instead of the MinGW
# import library: GNU ld reads COFF import libraries too.
merlox_header_test(header_c_msvc_lib tests/header/HeaderTest.c C 11 ${MERLOX_MSVC_IMPORT_LIBRARY})
add_dependencies(header_c_msvc_lib merlox_msvc_import_library MERLOX)

# Install layout, in components an installer or a packager can pick from:
#   Runtime      bin/MERLOX.dll, bin/merloxctl.exe, bin/merloxd.exe, README.txt,
#                LICENSE.txt and CHANGELOG.md at the top, monitoring/ (the rules
#                for Prometheus, their runbooks, the Grafana dashboards) and docs/
#   Development  lib/ both import libraries and the package config, include/merlox.h,
#                include/merloxd_client.h (applications' heartbeats to merloxd),
#                examples/ (the C examples' sources)
#   Simulator    bin/MERLOXSIM.dll, bin/merloxsim.exe, lib/libMERLOXSIM.dll.a,
#                lib/MERLOXSIM.lib, include/merloxsim.h: for applications' own tests,
#                never shipped with an application; the package config then gives
#                MERLOX::MERLOXSIM too
# Without --component, cmake --install installs all three.
install(TARGETS MERLOX RUNTIME DESTINATION bin COMPONENT Runtime
                       ARCHIVE DESTINATION lib COMPONENT Development)
set(VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt ${CMAKE_BINARY_DIR}/README.txt @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION . COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT Runtime)
# What an operator loads into Prometheus and Grafana to watch guarded machines, and
# the runbooks the alerts link to; the rules' tests stay in the source tree.
install(FILES ${PROJECT_SOURCE_DIR}/monitoring/README.md ${PROJECT_SOURCE_DIR}/monitoring/alerts.yaml
              ${PROJECT_SOURCE_DIR}/monitoring/rules.yaml ${PROJECT_SOURCE_DIR}/monitoring/runbooks.md
        DESTINATION monitoring COMPONENT Runtime)
# The manuals the installed files point to (monitoring/README.md, the runbooks, the
# MSI's example guard.toml), with every page they link to, in the source tree's
# layout so that their links work as they do there (packaging/merlox.wxs ships the
# same pages; install_layout and merloxd_msi check that every link leads somewhere).
set(MERLOX_SHIPPED_DOCS merloxd.md testing-applications.md performance.md using-the-library.md
                        python.md csharp.md images/status-page.png images/status-page-acted.png)
foreach(page IN LISTS MERLOX_SHIPPED_DOCS)
  get_filename_component(folder docs/${page} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/${page} DESTINATION ${folder} COMPONENT Runtime)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/monitoring/dashboards/merloxd-machine.json
              ${PROJECT_SOURCE_DIR}/monitoring/dashboards/merloxd-fleet.json
        DESTINATION monitoring/dashboards COMPONENT Runtime)
install(FILES ${MERLOX_MSVC_IMPORT_LIBRARY} DESTINATION lib COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/merlox.h ${PROJECT_SOURCE_DIR}/include/merloxd_client.h
        DESTINATION include COMPONENT Development)
# The examples, as source: one small C program per feature, each built with
# gcc (or cl) against include/ and lib/ (README.txt says how).
file(GLOB MERLOX_EXAMPLE_SOURCES ${PROJECT_SOURCE_DIR}/examples/*.c ${PROJECT_SOURCE_DIR}/examples/*.h)
install(FILES ${MERLOX_EXAMPLE_SOURCES} DESTINATION examples COMPONENT Development)

# find_package(MERLOX 1.0) accepts any 1.x at or above 1.0: minor versions only add.
include(CMakePackageConfigHelpers)
set(MERLOX_CONFIG_VERSION ${CMAKE_BINARY_DIR}/MERLOXConfigVersion.cmake)
write_basic_package_version_file(${MERLOX_CONFIG_VERSION} VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/MERLOXConfig.cmake ${MERLOX_CONFIG_VERSION}
        DESTINATION lib/cmake/MERLOX COMPONENT Development)

install(TARGETS MERLOXSIM RUNTIME DESTINATION bin COMPONENT Simulator
                          ARCHIVE DESTINATION lib COMPONENT Simulator)
install(FILES ${PROJECT_SOURCE_DIR}/include/merloxsim.h DESTINATION include COMPONENT Simulator)
install(FILES ${MERLOXSIM_MSVC_IMPORT_LIBRARY} DESTINATION lib COMPONENT Simulator)
# The simulator's own program, where the tree has one.
if(TARGET merloxsim)
  merlox_version_resource(merloxsim "MERLOX simulated cards")
  install(TARGETS merloxsim RUNTIME DESTINATION bin COMPONENT Simulator)
endif()

# Installs into a scratch prefix, checks the layout, the components and the version
# resources, and builds a program and its test against the installed package with
# find_package(MERLOX <this version>) (MERLOX::MERLOX and MERLOX::MERLOXSIM).
add_test(NAME install_layout
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DPREFIX=${CMAKE_BINARY_DIR}/install-test
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DTOOLCHAIN=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
                 -DVERSION=${PROJECT_VERSION}
                 -P ${PROJECT_SOURCE_DIR}/tests/install/CheckInstall.cmake)
set_tests_properties(install_layout PROPERTIES TIMEOUT 300)

# The release zip (`ninja package`, or cpack in this tree): the whole install tree
# under one top directory named after the version.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME MERLOX)
set(CPACK_PACKAGE_VENDOR "The MERLOX developers")
set(MERLOX_ZIP_NAME MERLOX-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_FILE_NAME ${MERLOX_ZIP_NAME})
include(CPack)

add_test(NAME release_zip
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DWORK_DIR=${CMAKE_BINARY_DIR}/release-zip-test
                 -DNAME=${MERLOX_ZIP_NAME}
                 -P ${PROJECT_SOURCE_DIR}/tests/install/CheckReleaseZip.cmake)
set_tests_properties(release_zip PROPERTIES TIMEOUT 300)
