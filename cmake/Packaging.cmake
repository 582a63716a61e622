# The libraries as a user installs them: the static library "quill" and the
# shared library "quill_shared" (file libquill.so, versioned soname, exporting
# only what packages/quill.map lists), the public headers, a CMake package
# (find_package(Quill CONFIG) gives Quill::quill, the shared library, and
# Quill::quill_static) and pkg-config files for C++ and C.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/quill)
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
configure_file(${PROJECT_SOURCE_DIR}/cmake/QuillVersion.h.in ${QUILL_GENERATED_DIR}/QuillVersion.h @ONLY)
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
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${QUILL_GENERATED_DIR}>
    $<INSTALL_INTERFACE:${QUILL_INCLUDE_DIR}>)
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
# The headers that a host includes, and every header that they include in turn;
# the private headers of the code generator and the platform layer stay out.
set(QUILL_ENTRY_HEADERS evaluator/QuillEvaluator.h packages/Units.h packages/Register.h packages/QuillC.h)

# Follows the quoted includes from the entry headers; returns the closure in AOut.
function(quill_header_closure AOut)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      continue()
    endif()
    list(APPEND seen ${header})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  set(${AOut} ${seen} PARENT_SCOPE)
endfunction()

quill_header_closure(QUILL_PUBLIC_HEADERS ${QUILL_ENTRY_HEADERS})
foreach(header IN LISTS QUILL_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${QUILL_INCLUDE_DIR}/${folder} COMPONENT Development)
endforeach()
install(FILES ${QUILL_GENERATED_DIR}/QuillVersion.h DESTINATION ${QUILL_INCLUDE_DIR} COMPONENT Development)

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
