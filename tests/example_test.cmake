# Repairs the shipped examples/damaged.zip with the built binary and has unzip judge both files.
# Run by CTest as: cmake -DTRIMLEAD=... -DEXAMPLE=.../damaged.zip -DWORK_DIR=... -P, and with
# -DEMULATOR=... (the command that runs it, a list) in a cross build.
cmake_minimum_required(VERSION 3.25)

foreach(name TRIMLEAD EXAMPLE WORK_DIR)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR
            "usage: cmake -DTRIMLEAD=... -DEXAMPLE=... -DWORK_DIR=... -P example_test.cmake")
  endif()
endforeach()
if(NOT EXISTS "${EXAMPLE}")
  message(FATAL_ERROR "the example archive is missing: ${EXAMPLE}")
endif()

# The check stands on Info-ZIP's UnZip, whose status tells the stray byte: another unzip may take
# the damaged archive as it is.
find_program(UNZIP unzip)
if(NOT UNZIP)
  message("SKIP: unzip is needed (Info-ZIP's UnZip)")
  return()
endif()
execute_process(COMMAND ${UNZIP} -v RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "UnZip [0-9]")
  message("SKIP: ${UNZIP} is not Info-ZIP's UnZip, or does not run here (status ${rc})")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# unzip exits with 0 only for an archive it found nothing wrong with: a stray byte in front is
# only a warning to it, but one that makes the status 1.
function(unzip_test archive)
  execute_process(COMMAND ${UNZIP} -t "${archive}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  set(unzip_status "${rc}" PARENT_SCOPE)
  set(unzip_output "${out}${err}" PARENT_SCOPE)
endfunction()

file(SHA256 "${EXAMPLE}" example_before)
# What the repaired copy must hold: the example from its second byte on, read before the run.
file(READ "${EXAMPLE}" example_tail OFFSET 1 HEX)

unzip_test("${EXAMPLE}")
if(unzip_status EQUAL 0)
  message(FATAL_ERROR "unzip -t accepts the example as it is, so it shows no repair:\n"
                      "${unzip_output}")
endif()

# A relative output name, so the message holds it exactly as given; a hang fails in a minute.
execute_process(COMMAND ${EMULATOR} "${TRIMLEAD}" "${EXAMPLE}" repaired.zip
                WORKING_DIRECTORY "${WORK_DIR}"
                TIMEOUT 60
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "trimlead must exit with 0, got: ${rc}\n${out}${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "trimlead wrote to the standard error:\n${err}")
endif()
set(expected "Data in file ${EXAMPLE} saved to repaired.zip.\n")
string(LENGTH "${out}" out_length)
string(LENGTH "${expected}" expected_length)
string(FIND "${out}" "${expected}" at REVERSE)
math(EXPR expected_at "${out_length} - ${expected_length}")
if(at EQUAL -1 OR NOT at EQUAL expected_at)
  message(FATAL_ERROR "trimlead's output does not end with the success message\n"
                      "expected the last line: ${expected}got:\n${out}")
endif()

set(repaired "${WORK_DIR}/repaired.zip")
if(NOT EXISTS "${repaired}")
  message(FATAL_ERROR "trimlead reported success but wrote no ${repaired}")
endif()
unzip_test("${repaired}")
if(NOT unzip_status EQUAL 0)
  message(FATAL_ERROR "unzip -t rejects the repaired copy (status ${unzip_status}):\n"
                      "${unzip_output}")
endif()
# unzip forgives some damage, such as bytes after the archive's end.
file(READ "${repaired}" repaired_bytes HEX)
if(NOT repaired_bytes STREQUAL example_tail)
  message(FATAL_ERROR "the repaired copy is not the example without its first byte")
endif()

file(SHA256 "${EXAMPLE}" example_after)
if(NOT example_after STREQUAL example_before)
  message(FATAL_ERROR "trimlead changed the example it repaired: ${EXAMPLE}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
