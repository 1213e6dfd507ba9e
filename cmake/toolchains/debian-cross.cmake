# What a cross build with one of Debian's cross compilers needs; the toolchain file that includes
# this one sets TRIMLEAD_TRIPLET, the target's GNU triplet, and TRIMLEAD_QEMU, qemu-user's program
# for that target.
set(CMAKE_SYSTEM_NAME Linux)
# GoogleTest's build, which the suite's needs, enables C as well.
set(CMAKE_C_COMPILER ${TRIMLEAD_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TRIMLEAD_TRIPLET}-g++)

# Debian's cross packages (libc6-dev-ARCH-cross, libstdc++-dev-ARCH-cross) put the target's
# headers and libraries under /usr/TRIPLET; the build's own tools stay the machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${TRIMLEAD_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the target's programs under qemu-user, which loads the target's dynamic loader and
# libraries from the same tree; the suite runs the tool through the same command.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TRIMLEAD_QEMU} -L /usr/${TRIMLEAD_TRIPLET})
