# The libraries as a user installs them: the static library "quill" and the
# shared library "quill_shared" (file libquill.so, versioned soname, exporting
# only what packages/quill.map lists), the public headers, a CMake package
# (find_package(Quill CONFIG) gives Quill::quill, the shared library, and
# Quill::quill_static) and pkg-config files for C++ and C.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quill)
set(QUILL_EXPORT_MAP ${PROJECT_SOURCE_DIR}/packages/quill.map)
# While the major version is 0, every minor version may change the interface.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(QUILL_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(QUILL_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# The version macros of the public headers, and through them quill_version(),
# come from project(VERSION) alone: a header generated into the build tree,
# installed beside the public headers.
set(QUILL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/QuillVersion.h.in ${QUILL_GENERATED_DIR}/quill/QuillVersion.h @ONLY)
target_include_directories(quill_objects PUBLIC $<BUILD_INTERFACE:${QUILL_GENERATED_DIR}>)

add_library(quill_shared SHARED $<TARGET_OBJECTS:quill_objects>)
set_target_properties(quill_shared PROPERTIES
  OUTPUT_NAME quill
  EXPORT_NAME quill
  VERSION ${PROJECT_VERSION}
  SOVERSION ${QUILL_SOVERSION}
  LINK_DEPENDS ${QUILL_EXPORT_MAP})
target_link_options(quill_shared PRIVATE "LINKER:--version-script=${QUILL_EXPORT_MAP}" "LINKER:--no-undefined")
set_target_properties(quill PROPERTIES EXPORT_NAME quill_static)

foreach(library IN ITEMS quill quill_shared)
  target_include_directories(${library} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${QUILL_GENERATED_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${library} PUBLIC cxx_std_20)
endforeach()
if(QUILL_TARGET STREQUAL "x86_64")
  target_link_libraries(quill PUBLIC TBB::tbb)
  target_link_libraries(quill_shared PRIVATE TBB::tbb)
  set(QUILL_PC_PRIVATE_LIBS "-ltbb")
endif()
add_library(Quill::quill ALIAS quill_shared)
add_library(Quill::quill_static ALIAS quill)

# -- Public headers ------------------------------------------------------------
# include/quill/ is the whole public interface, installed as <prefix>/include/quill/
# with the include root <prefix>/include; no other header is installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quill ${QUILL_GENERATED_DIR}/quill
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development FILES_MATCHING PATTERN "*.h")

# The library's own headers, for the programs of this project that look inside
# it (the tests, the command line, the benchmarks, the Python module).
add_library(quill_internals INTERFACE)
target_include_directories(quill_internals INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(quill_internals INTERFACE quill)

# -- Libraries and the CMake package -------------------------------------------
install(TARGETS quill quill_shared EXPORT QuillTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(EXPORT QuillTargets NAMESPACE Quill:: DESTINATION ${QUILL_CMAKE_DIR} COMPONENT Development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuillConfig.cmake INSTALL_DESTINATION ${QUILL_CMAKE_DIR})
# The version file also refuses a package built for the other target (its
# pointer size differs), so an i386 host never finds the x86-64 package.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillConfig.cmake ${PROJECT_BINARY_DIR}/QuillConfigVersion.cmake
  DESTINATION ${QUILL_CMAKE_DIR} COMPONENT Development)

# -- pkg-config ----------------------------------------------------------------
# The prefix is found from the file's own place, so "cmake --install --prefix"
# anywhere gives a correct file.
file(RELATIVE_PATH QUILL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
# Two files from one template: "quill" for C++ hosts, whose Cflags carry the
# standard the public header needs (a compiler's default may be older), and
# "quill-c" for C programs of the C interface, which a C++ -std= would trouble.
set(QUILL_PC_NAME Quill)
set(QUILL_PC_DESCRIPTION "Formulas compiled once to machine code")
set(QUILL_PC_STD " -std=c++${CMAKE_CXX_STANDARD}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quill.pc.in ${PROJECT_BINARY_DIR}/quill.pc @ONLY)
set(QUILL_PC_NAME "Quill C interface")
set(QUILL_PC_DESCRIPTION "Formulas compiled once to machine code, through the C interface")
set(QUILL_PC_STD "")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quill.pc.in ${PROJECT_BINARY_DIR}/quill-c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quill.pc ${PROJECT_BINARY_DIR}/quill-c.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
