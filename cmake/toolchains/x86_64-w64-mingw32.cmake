# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix, whose
# -posix compilers have the threads the progress line needs); the tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TRIMLEAD_TRIPLET x86_64-w64-mingw32)
# GoogleTest's build, which the suite's needs, enables C as well.
set(CMAKE_C_COMPILER ${TRIMLEAD_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRIMLEAD_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TRIMLEAD_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TRIMLEAD_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the programs under wine, and the suite runs the tool through the same command; wine.sh
# says why not wine itself.
set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine.sh)
