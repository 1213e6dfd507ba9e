# Checks that the binary of a static build (TRIMLEAD_STATIC) needs nothing at run time. headers:
# its program headers name no dynamic loader and its dynamic section no shared library. alone:
# it repairs the example in a directory that holds nothing else, made the root of its file system
# with chroot, which needs root. Run by CTest as:
#   cmake -DMODE=headers|alone -DTRIMLEAD=... -DEXAMPLE=.../damaged.zip -DWORK_DIR=... -P
cmake_minimum_required(VERSION 3.25)

if(MODE STREQUAL "headers")
  find_program(READELF readelf)
  if(NOT READELF)
    message("SKIP: readelf is needed (binutils)")
    return()
  endif()
  execute_process(COMMAND ${READELF} --program-headers --dynamic "${TRIMLEAD}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed (${rc}) on ${TRIMLEAD}:\n${out}${err}")
  endif()
  if(out MATCHES "INTERP|\\(NEEDED\\)[^\n]*")
    message(FATAL_ERROR "the static build's binary needs ${CMAKE_MATCH_0}:\n${out}")
  endif()
  return()
endif()

# Neither /dev nor /proc is there, nor any library: only what the tool itself holds.
execute_process(COMMAND id -u OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(CHROOT chroot PATHS /usr/sbin /sbin)
if(NOT user STREQUAL "0" OR NOT CHROOT)
  message("SKIP: running the binary alone in a directory needs root and chroot")
  return()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(COPY "${TRIMLEAD}" "${EXAMPLE}" DESTINATION "${WORK_DIR}")
get_filename_component(binary "${TRIMLEAD}" NAME)
execute_process(COMMAND ${CHROOT} "${WORK_DIR}" "/${binary}" /damaged.zip /repaired.zip
                TIMEOUT 60 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "trimlead alone in ${WORK_DIR} exits with ${rc}:\n${out}${err}")
endif()
if(NOT out MATCHES "\nData in file /damaged\\.zip saved to /repaired\\.zip\\.\n$")
  message(FATAL_ERROR "trimlead alone does not report the copy saved:\n${out}")
endif()
file(READ "${EXAMPLE}" expected OFFSET 1 HEX)
file(READ "${WORK_DIR}/repaired.zip" repaired HEX)
if(NOT repaired STREQUAL expected)
  message(FATAL_ERROR "the copy made alone is not the example without its first byte")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
