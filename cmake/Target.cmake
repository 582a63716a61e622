# Which target this build is for, and how its test programs run.
#   i386     from the toolchain file cmake/i386.cmake; its programs run
#            natively where the host can execute 32-bit programs and under
#            qemu-i386 where it cannot
#   x86_64   the host's own build
#   others   (aarch64, riscv64: cmake/aarch64.cmake, cmake/riscv64.cmake)
#            the portable code model only; a cross build's programs run under
#            qemu-<target> with Debian's cross libraries in /usr/<triplet>
set(quill_x86 "^(i.86|x86|x86_64|AMD64|amd64)$")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "${quill_x86}" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QUILL_TARGET i386)
  set(probe_dir ${CMAKE_BINARY_DIR}/probe32)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/probe.c "int main(void) { return sizeof(void*) == 4 ? 0 : 1; }\n")
  execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 ${probe_dir}/probe.c -o ${probe_dir}/probe
                  RESULT_VARIABLE probe_built OUTPUT_QUIET ERROR_QUIET)
  set(probe_ran 1)
  if(probe_built EQUAL 0)
    execute_process(COMMAND ${probe_dir}/probe RESULT_VARIABLE probe_ran OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(probe_ran EQUAL 0)
    message(STATUS "Quill: i386 programs run natively")
  else()
    find_program(QUILL_QEMU_I386 qemu-i386 REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILL_QEMU_I386})
    message(STATUS "Quill: i386 programs run under ${QUILL_QEMU_I386}")
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "${quill_x86}")
  set(QUILL_TARGET x86_64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" QUILL_TARGET)
  if(QUILL_TARGET STREQUAL "arm64")
    set(QUILL_TARGET aarch64)
  endif()
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(QUILL_QEMU qemu-${QUILL_TARGET} REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILL_QEMU})
    # The cross compiler's own runtime, loader and libraries together: the
    # loader searches /lib/<triplet> first, where a multiarch libc of another
    # build (an :arm64 package may pull one in) would not match it.
    set(sysroot /usr/${CMAKE_LIBRARY_ARCHITECTURE})
    if(CMAKE_LIBRARY_ARCHITECTURE AND IS_DIRECTORY ${sysroot}/lib)
      list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${sysroot} -E LD_LIBRARY_PATH=${sysroot}/lib)
    endif()
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_text)
    message(STATUS "Quill: ${QUILL_TARGET} programs run under ${emulator_text}")
  endif()
else()
  message(FATAL_ERROR "Quill builds for x86 and for 64-bit targets only, not for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
message(STATUS "Quill: target ${QUILL_TARGET}")
