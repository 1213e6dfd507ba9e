# Cross build for 64-bit Arm (Debian's arm64): g++-aarch64-linux-gnu, tests under qemu-aarch64.
set(TRIMLEAD_TRIPLET aarch64-linux-gnu)
set(TRIMLEAD_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
