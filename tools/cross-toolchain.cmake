# Cross-compiles with Debian's cross compiler VORNEL_CROSS_TRIPLET-g++ against the build
# dependencies unpacked into VORNEL_CROSS_SYSROOT (tools/cross-build.sh makes both). The
# compiler keeps its own C and C++ libraries (/usr/TRIPLET); the sysroot gives the other
# headers and libraries (it holds no C library headers, so its folders can come first). Debian's
# cross compilers also search the host's /usr/include, after the sysroot's. Tests run through VORNEL_CROSS_EMULATOR
# (qemu-user) with the sysroot as its library root.
set(CMAKE_SYSTEM_NAME Linux)
foreach(variable VORNEL_CROSS_TRIPLET VORNEL_CROSS_SYSROOT VORNEL_CROSS_EMULATOR)
  if(NOT ${variable})
    message(FATAL_ERROR "cross-toolchain.cmake needs -D${variable}=...")
  endif()
endforeach()
# try_compile projects get the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORNEL_CROSS_TRIPLET VORNEL_CROSS_SYSROOT
     VORNEL_CROSS_EMULATOR)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${VORNEL_CROSS_TRIPLET}")

set(CMAKE_C_COMPILER ${VORNEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORNEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VORNEL_CROSS_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR ${VORNEL_CROSS_EMULATOR} -L ${VORNEL_CROSS_SYSROOT})

set(sysroot_include "-isystem ${VORNEL_CROSS_SYSROOT}/usr/include/${VORNEL_CROSS_TRIPLET}")
string(APPEND sysroot_include " -isystem ${VORNEL_CROSS_SYSROOT}/usr/include")
# -Wno-psabi: GCC's note that 32-bit ARM passes some iterators differently than GCC 6 did,
# which concerns no code built here.
set(CMAKE_CXX_FLAGS_INIT "${sysroot_include} -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${sysroot_include}")
set(sysroot_link "")
foreach(dir usr/lib/${VORNEL_CROSS_TRIPLET} lib/${VORNEL_CROSS_TRIPLET})
  string(APPEND sysroot_link
         " -L${VORNEL_CROSS_SYSROOT}/${dir} -Wl,-rpath-link,${VORNEL_CROSS_SYSROOT}/${dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${sysroot_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${sysroot_link}")

# Libraries, headers and CMake packages come from the sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${VORNEL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VORNEL_CROSS_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${VORNEL_CROSS_SYSROOT}/usr/lib/${VORNEL_CROSS_TRIPLET}/pkgconfig:${VORNEL_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
