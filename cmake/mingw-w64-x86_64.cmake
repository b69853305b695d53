# Cross build for 64-bit Windows with MinGW-w64 (POSIX threads), run under Wine.
# VDPC_WINDOWS_DEPS names the prefix that scripts/windows-deps printed: static
# OpenSSL, libcurl and yaml-cpp for this target, and a link to Boost's headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VDPC_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VDPC_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VDPC_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VDPC_MINGW}-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VDPC_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${VDPC_MINGW} ${VDPC_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# pkg-config must not hand the host's libraries to the target.
set(ENV{PKG_CONFIG_LIBDIR} "${VDPC_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe: no MinGW runtime DLLs to ship or to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run through Wine in a prefix of the build tree, each bounded in time.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
