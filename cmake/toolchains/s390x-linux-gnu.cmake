# Cross build for IBM Z (Debian's s390x, big-endian): g++-s390x-linux-gnu, tests under qemu-s390x.
set(TRIMLEAD_TRIPLET s390x-linux-gnu)
set(TRIMLEAD_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
