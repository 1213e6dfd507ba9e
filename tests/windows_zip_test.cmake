# Checks cmake/windows_zip.cmake on the built program: two zips made under umasks 022 and 077, in
# two time zones (the second 14 hours ahead of UTC), from copies of the files with other modes and
# times, are the same bytes; the members are the three files under NAME/, in byte order, with
# modes 0644 and 0755, the release's date and no extra fields; each holds its file's bytes; the
# .sha256 file gives the zip's sum; and SOURCE_DATE_EPOCH is the time where set.
# Run by CTest as: cmake -DEXE=... -DSOURCE_DIR=... -DVERSION=... -DWORK_DIR=... -P
cmake_minimum_required(VERSION 3.25)

foreach(name EXE SOURCE_DIR VERSION WORK_DIR)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "usage: cmake -DEXE=... -DSOURCE_DIR=... -DVERSION=... -DWORK_DIR=... -P "
                        "windows_zip_test.cmake")
  endif()
endforeach()

find_program(ZIP zip)
find_program(UNZIP unzip)
find_program(SHA256SUM sha256sum)
find_program(SH sh)
foreach(tool ZIP UNZIP SHA256SUM SH)
  if(NOT ${tool})
    string(TOLOWER "${tool}" name)
    message("SKIP: ${name} is needed")
    return()
  endif()
endforeach()

set(name trimlead-${VERSION}-windows-x86_64)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Makes the zip into WORK_DIR/OUT from copies of the program, README.md, LICENSE and NEWS.md with
# the given mode and time, under the umask, with the environment's words added to TZ=zone; the
# zip's bytes in the variable OUT.
function(make_zip out umask zone mode time)
  set(tree "${WORK_DIR}/${out}-tree")
  file(MAKE_DIRECTORY "${tree}")
  foreach(file IN ITEMS README.md LICENSE NEWS.md)
    file(COPY_FILE "${SOURCE_DIR}/${file}" "${tree}/${file}")
  endforeach()
  file(COPY_FILE "${EXE}" "${tree}/trimlead.exe")
  execute_process(COMMAND chmod ${mode} README.md LICENSE NEWS.md trimlead.exe
                  COMMAND touch -d ${time} README.md LICENSE NEWS.md trimlead.exe
                  WORKING_DIRECTORY "${tree}" RESULTS_VARIABLE results)
  if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "could not set the copies' modes and times (${results})")
  endif()
  set(script "umask ${umask} && exec \"$0\" \"$@\"")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH TZ=${zone} ${ARGN} "${SH}" -c
            "${script}" ${CMAKE_COMMAND} -DEXE=${tree}/trimlead.exe -DSOURCE_DIR=${tree}
            -DOUTPUT_DIR=${WORK_DIR}/${out} -DNAME=${name} -DVERSION=${VERSION} -P
            ${CMAKE_CURRENT_LIST_DIR}/../cmake/windows_zip.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the zip (${out}) was not made (status ${result}):\n${output}")
  endif()
  file(READ "${WORK_DIR}/${out}/${name}.zip" bytes HEX)
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

make_zip(plain 022 UTC 0755 "2001-02-03 04:05:06")
# zip takes options from ZIPOPT: -0 would store the members uncompressed.
make_zip(other 077 KIR-14 0600 @0 ZIPOPT=-0)
make_zip(dated 022 UTC 0755 "2001-02-03 04:05:06" SOURCE_DATE_EPOCH=1700000000)
if(NOT plain STREQUAL other)
  message(FATAL_ERROR "two zips of the same files differ: ${WORK_DIR}/plain and ${WORK_DIR}/other")
endif()

# The release's date as zipinfo shows a member's time, YY-Mon-DD 00:00.
string(REPLACE "." "\\." version "${VERSION}")
file(STRINGS "${SOURCE_DIR}/NEWS.md" entry REGEX "^## ${version} ")
if(NOT entry MATCHES "^## ${version} \\([0-9][0-9]([0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
  message(FATAL_ERROR "NEWS.md gives no date for the release of ${VERSION}")
endif()
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR month_index "${CMAKE_MATCH_2} - 1")
list(GET month_names ${month_index} month)
set(release_time "${CMAKE_MATCH_1}-${month}-${CMAKE_MATCH_3} 00:00")

# The short listing: mode, made on Unix, text or binary, deflated, time, name; nothing else.
function(check_listing out time)
  execute_process(COMMAND "${UNZIP}" -Z "${WORK_DIR}/${out}/${name}.zip" RESULT_VARIABLE result
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "zipinfo failed on ${out} (${result}): ${errors}")
  endif()
  string(REGEX MATCHALL "\n[-d][^\n]*" lines "${listing}")
  set(members "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " +" " " line "${line}")
    string(REGEX REPLACE " [0-9]+ ([tb])- defX " " \\1 " line "${line}")
    string(APPEND members "${line}")
  endforeach()
  set(expected "\n-rw-r--r-- 3.0 unx t ${time} ${name}/LICENSE"
               "\n-rw-r--r-- 3.0 unx t ${time} ${name}/README.md"
               "\n-rwxr-xr-x 3.0 unx b ${time} ${name}/trimlead.exe")
  string(JOIN "" expected ${expected})
  if(NOT members STREQUAL expected)
    message(FATAL_ERROR "the members of ${out} are not as expected:\n${listing}\nexpected:\n"
                        "${expected}")
  endif()
endfunction()
check_listing(plain "${release_time}")
check_listing(dated "23-Nov-14 22:13")

# No member has an extra field (owners, groups, other times) or a data descriptor after its data.
execute_process(COMMAND "${UNZIP}" -Zv "${WORK_DIR}/plain/${name}.zip" OUTPUT_VARIABLE details)
string(REGEX MATCHALL "length of extra field: +[0-9]+ bytes" extra_fields "${details}")
string(REGEX MATCHALL "extended local header: +no" no_descriptors "${details}")
string(REGEX REPLACE " +" " " extra_fields "${extra_fields}")
list(REMOVE_DUPLICATES extra_fields)
list(LENGTH extra_fields kinds)
if(NOT kinds EQUAL 1 OR NOT extra_fields STREQUAL "length of extra field: 0 bytes")
  message(FATAL_ERROR "a member has extra fields:\n${details}")
endif()
list(LENGTH no_descriptors descriptors_left_out)
if(NOT descriptors_left_out EQUAL 3)
  message(FATAL_ERROR "a member has a data descriptor:\n${details}")
endif()

# Each member is its file, byte for byte, as unzip extracts it.
execute_process(COMMAND "${UNZIP}" -q "${WORK_DIR}/plain/${name}.zip" -d "${WORK_DIR}/unpacked"
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "unzip failed (${result}): ${errors}")
endif()
foreach(member IN ITEMS LICENSE README.md trimlead.exe)
  if(member STREQUAL "trimlead.exe")
    set(source "${EXE}")
  else()
    set(source "${SOURCE_DIR}/${member}")
  endif()
  file(SHA256 "${source}" expected)
  file(SHA256 "${WORK_DIR}/unpacked/${name}/${member}" got)
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "${member} in the zip is not ${source}")
  endif()
endforeach()

execute_process(COMMAND "${SHA256SUM}" -c ${name}.zip.sha256 WORKING_DIRECTORY "${WORK_DIR}/plain"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "${name}.zip: OK\n")
  message(FATAL_ERROR "sha256sum -c ${name}.zip.sha256 says (${result}):\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
