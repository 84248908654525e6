# Cross build for Windows x86-64 with Debian's MinGW-w64 (the POSIX-threads flavour, which
# std::thread and std::mutex need). Third-party libraries come from the prefix that
# scripts/windows-deps fills; nothing of the build machine's own /usr is searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HP_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HP_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HP_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${HP_MINGW}-windres)
set(CMAKE_AR ${HP_MINGW}-gcc-ar-posix)
set(CMAKE_RANLIB ${HP_MINGW}-gcc-ranlib-posix)

# Where scripts/windows-deps installs; the environment wins so CI and developers can move it.
if(DEFINED ENV{HP_WINDOWS_DEPS})
  set(HP_WINDOWS_DEPS "$ENV{HP_WINDOWS_DEPS}")
else()
  set(HP_WINDOWS_DEPS "$ENV{HOME}/.cache/hearthplay/windows-deps")
endif()
set(HP_WINDOWS_PREFIX "${HP_WINDOWS_DEPS}/prefix")

set(CMAKE_FIND_ROOT_PATH ${HP_WINDOWS_PREFIX} /usr/${HP_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${HP_WINDOWS_PREFIX})

# pkg-config of the prefix alone, always with the static libraries' own dependencies.
set(ENV{PKG_CONFIG_LIBDIR} "${HP_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE "${CMAKE_CURRENT_LIST_DIR}/mingw-pkg-config" CACHE FILEPATH "pkg-config for the Windows prefix")

# One .exe with nothing beside it: the compiler's runtime, libstdc++ and winpthread linked in.
# GCC 12's libstdc++ for MinGW defines std::type_info::operator== out of line, and C++23
# makes it constexpr (so inline) in the header as well: the two identical copies would stop
# every link that compares types (GCC bug 110572, mended in later releases).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Windows 10 and later: the newer calls (GetTickCount64, the condition variables) declared.
# The C runtime's localtime_r and gmtime_r (thin wrappers of the _s forms) declared too.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")

# Test binaries (and the build-time helpers) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/wine-run")
