# Cross build for 32-bit Arm with hardware floating point (Debian's armhf):
# g++-arm-linux-gnueabihf, tests under qemu-arm.
set(TRIMLEAD_TRIPLET arm-linux-gnueabihf)
set(TRIMLEAD_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
