# Runs trimlead.exe under wine with its standard streams redirected by the host's shell, as a user
# on Linux runs it. wine gives a handle it makes from such a redirection no volume serial number,
# and the run must know the damaged file, or its copy, behind it all the same.
# cmake -DEMULATOR=wine -DTRIMLEAD=path/trimlead.exe -DWORK_DIR=dir -P host_shell_test.cmake
foreach(variable EMULATOR TRIMLEAD WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
find_program(SHELL_PROGRAM sh)
if(NOT SHELL_PROGRAM)
  message("SKIP: no sh to redirect the run's streams")
  return()
endif()
# wine's own messages would go into the streams compared here.
set(ENV{WINEDEBUG} "-all")

set(banner "trimLead 0.001 - January, 25 2002\r
Fix files downloaded from downloads.example.org\r
=====================================================\r
This fix is used to remove an extra byte infront of\r
files downloaded from downloads.example.org.\r
\r
Lets hope its no longer needed really soon...\r
=====================================================\r
Written by the trimlead authors, free to use and to share.\r
\r
")
set(input "Xdamaged archive\n")
set(failures "")

# The bytes of a file, in hex: read as text, CMake would drop each CR before an LF.
function(bytes_of path variable)
  file(READ "${path}" bytes HEX)
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()

# Runs the tool as `sh -c "trimlead ARGS REDIRECTIONS"` in a fresh work directory holding f.zip,
# and out.zip when OLD_OUTPUT is given; leaves the standard error seen, in hex, in `err`. It is
# kept in a file outside the work directory, for the same reason as in bytes_of.
function(run_with redirections old_output)
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  file(WRITE "${WORK_DIR}/f.zip" "${input}")
  if(NOT old_output STREQUAL "")
    file(WRITE "${WORK_DIR}/out.zip" "${old_output}")
  endif()
  execute_process(COMMAND "${SHELL_PROGRAM}" -c "exec \"$@\" ${redirections}" sh ${EMULATOR}
                          "${TRIMLEAD}" ${ARGN}
                  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status
                  ERROR_FILE "${WORK_DIR}.err")
  if(NOT status EQUAL 0)
    set(failures "${failures}\n${redirections}: status ${status}" PARENT_SCOPE)
  endif()
  bytes_of("${WORK_DIR}.err" err)
  file(REMOVE "${WORK_DIR}.err")
  set(err "${err}" PARENT_SCOPE)
endfunction()

# Checks that the work directory holds exactly these files, named then given their bytes.
function(expect_files what)
  file(GLOB present RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
  list(SORT present)
  set(names "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name bytes)
    list(APPEND names "${name}")
    if(EXISTS "${WORK_DIR}/${name}")
      bytes_of("${WORK_DIR}/${name}" found)
      string(HEX "${bytes}" expected)
      if(NOT found STREQUAL expected)
        set(failures "${failures}\n${what}: ${name} holds ${found}, not ${expected} (hex)")
      endif()
    endif()
  endwhile()
  list(SORT names)
  if(NOT present STREQUAL names)
    set(failures "${failures}\n${what}: the directory holds [${present}], not [${names}]")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(is_stdout " is the standard output, where the messages go !!\r\n\r\n")

# The damaged file as standard output: not a byte goes into it, the message goes to standard
# error, and no copy is made.
run_with(">> f.zip" "" f.zip)
expect_files("one name, standard output into the input" f.zip "${input}")
string(HEX "File f.zip${is_stdout}" expected)
if(NOT err STREQUAL expected)
  set(failures "${failures}\none name, standard output into the input: standard error ${err}, "
               "not ${expected} (hex)")
endif()
run_with(">> f.zip" "" f.zip out.zip)
expect_files("two names, standard output into the input" f.zip "${input}")
if(NOT err STREQUAL expected)
  set(failures "${failures}\ntwo names, standard output into the input: standard error ${err}, "
               "not ${expected} (hex)")
endif()

# Both streams into it: nothing is printed anywhere.
run_with(">> f.zip 2>&1" "" f.zip out.zip)
expect_files("both streams into the input" f.zip "${input}")

# The output as standard output: refused there, after what the file held.
run_with(">> out.zip" "old\n" f.zip out.zip)
expect_files("standard output into the output" f.zip "${input}" out.zip
             "old\n${banner}File out.zip${is_stdout}")

# A file whose size says nothing of its bytes (Linux's /proc gives 0) is copied whole, as on Linux,
# and not taken for one that changed.
if(EXISTS /proc/version)
  file(READ /proc/version version HEX)
  string(SUBSTRING "${version}" 2 -1 version)
  run_with("> log" "" /proc/version out.zip)
  bytes_of("${WORK_DIR}/out.zip" copied)
  bytes_of("${WORK_DIR}/log" log)
  string(HEX "${banner}Data in file /proc/version saved to out.zip.\r\n" expected)
  if(NOT copied STREQUAL version OR NOT log STREQUAL expected)
    set(failures "${failures}\n/proc/version: copied ${copied}, said ${log} (hex)")
  endif()
endif()

# A file of /sys says 4096 bytes, with no space behind them, and holds a few: copied as it reads.
if(EXISTS /sys/devices/system/cpu/possible)
  file(READ /sys/devices/system/cpu/possible possible HEX)
  string(SUBSTRING "${possible}" 2 -1 possible)
  run_with("> log" "" /sys/devices/system/cpu/possible out.zip)
  bytes_of("${WORK_DIR}/out.zip" copied)
  if(NOT copied STREQUAL possible)
    bytes_of("${WORK_DIR}/log" log)
    set(failures "${failures}\n/sys: copied ${copied}, said ${log} (hex)")
  endif()
endif()

# The console as the output while standard output is that console: refused, as the copy would be
# drawn between the messages. wine makes a console of the pseudo-terminal script(1) gives it.
find_program(SCRIPT_PROGRAM script)
if(SCRIPT_PROGRAM)
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  file(WRITE "${WORK_DIR}/f.zip" "${input}")
  set(command "")
  foreach(word IN LISTS EMULATOR TRIMLEAD)
    string(APPEND command "'${word}' ")
  endforeach()
  execute_process(COMMAND "${SCRIPT_PROGRAM}" -qec "${command} f.zip CON" /dev/null
                  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE seen
                  ERROR_VARIABLE seen)
  # wine's console draws the text with control sequences between the words.
  if(NOT status EQUAL 0 OR NOT seen MATCHES "is the standard output" OR seen MATCHES "saved")
    set(failures "${failures}
the console as the output: status ${status}, the console showed:
"
                 "${seen}")
  endif()
  expect_files("the console as the output" f.zip "${input}")
else()
  message("no script(1) to give wine a console: the console as the output is not tried")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
