# 32-bit x86 (Debian's i386) on a 64-bit x86 machine: its own compiler with -m32, as g++-multilib
# provides it, and the programs run natively.
# C for GoogleTest's build, which enables it too.
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
