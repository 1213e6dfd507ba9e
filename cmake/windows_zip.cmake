# Makes the Windows release, NAME.zip with trimlead.exe, README.md and LICENSE under NAME/, and its
# SHA-256 sum in NAME.zip.sha256, both in OUTPUT_DIR. The same files make the same bytes whoever
# makes the zip, from whichever build directory, under any umask, in any time zone and at any time:
# the members in byte order, no entries for directories, modes 0755 for the program and 0644 for
# the rest, every time the release's date, and none of the extra fields that would store owners,
# groups or the other times of a file. That date is the one NEWS.md gives the release of VERSION,
# as for the source tarball; SOURCE_DATE_EPOCH, where set, is taken instead.
# CMake's own zip writer (cmake -E tar --format=zip) stores each file's owner, group, mode and
# access and change times, which no option of its changes: Info-ZIP's zip makes it, with -X and
# -D, from files whose modes and times are set here first. Needs zip and GNU touch.
# Run by the package_windows target as:
#   cmake -DEXE=... -DSOURCE_DIR=... -DOUTPUT_DIR=... -DNAME=... -DVERSION=... -P
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/release_time.cmake)

foreach(variable EXE SOURCE_DIR OUTPUT_DIR NAME VERSION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "windows_zip.cmake needs -D${variable}=...")
  endif()
endforeach()

release_epoch(epoch "${SOURCE_DIR}" "${VERSION}" zip)

find_program(ZIP zip)
find_program(TOUCH touch)
if(NOT ZIP OR NOT TOUCH)
  message(FATAL_ERROR "the Windows release zip needs Info-ZIP's zip (on Debian: apt-get install "
                      "zip) and touch")
endif()

# A fresh copy of each member, so that its mode and time are the ones set here, not the build's
# or the checkout's; the directory itself gets no entry (-D) and so needs neither.
set(stage "${OUTPUT_DIR}/${NAME}.stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${NAME}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(paths "")
foreach(member IN ITEMS LICENSE README.md trimlead.exe)
  if(member STREQUAL "trimlead.exe")
    file(COPY_FILE "${EXE}" "${stage}/${NAME}/${member}")
    file(CHMOD "${stage}/${NAME}/${member}" PERMISSIONS ${readable} OWNER_EXECUTE GROUP_EXECUTE
                                                        WORLD_EXECUTE)
  else()
    file(COPY_FILE "${SOURCE_DIR}/${member}" "${stage}/${NAME}/${member}")
    file(CHMOD "${stage}/${NAME}/${member}" PERMISSIONS ${readable})
  endif()
  list(APPEND paths "${NAME}/${member}")
endforeach()
# A zip stores a file's time as the local date and time of day: in UTC, so that it is the same
# wherever the zip is made. zip takes more options from ZIPOPT and ZIP where they are set.
execute_process(COMMAND "${TOUCH}" -d @${epoch} ${paths} WORKING_DIRECTORY "${stage}"
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "touch -d @${epoch} failed (GNU touch needed): ${errors}")
endif()
set(zip "${OUTPUT_DIR}/${NAME}.zip")
file(REMOVE "${zip}.part")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=ZIPOPT --unset=ZIP TZ=UTC "${ZIP}" -X -D -9 -q
          "${zip}.part" ${paths}
  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE result ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${stage}")
if(NOT result EQUAL 0 OR NOT errors STREQUAL "")
  file(REMOVE "${zip}.part")
  message(FATAL_ERROR "zip failed (${result}):\n${errors}")
endif()
file(RENAME "${zip}.part" "${zip}")
file(SHA256 "${zip}" sum)
file(WRITE "${zip}.sha256" "${sum}  ${NAME}.zip\n")
message(STATUS "${zip}: SHA-256 ${sum}, in ${zip}.sha256")
