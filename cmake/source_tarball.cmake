# Makes the release tarball, NAME.tar.gz under NAME/, and its SHA-256 sum in NAME.tar.gz.sha256,
# both in OUTPUT_DIR. It holds the files of SOURCE_DIR as git has them: left out are git's own
# files, build trees, what a build leaves in the tree (.gitignore's patterns) and debian/. The same
# files make the same bytes whoever makes the tarball, from whichever checkout, under any umask and
# at any time: the names in byte order, owner and group 0, modes 0644, or 0755 for directories and
# what may be executed, every time the release's date, and no name or time in the gzip header.
# That date is the one NEWS.md gives the release of VERSION, so a tree unpacked from the tarball,
# without git, makes it again byte for byte; SOURCE_DATE_EPOCH, where set, is taken instead.
# Needs GNU tar and gzip. Run by the package_source target as:
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DNAME=... -DVERSION=... [-DBUILD_DIR=...] -P
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/release_time.cmake)

release_epoch(epoch "${SOURCE_DIR}" "${VERSION}" tarball)

find_program(TAR NAMES gtar tar)
find_program(GZIP gzip)
if(TAR)
  execute_process(COMMAND "${TAR}" --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
endif()
if(NOT tar_version MATCHES "GNU tar" OR NOT GZIP)
  message(FATAL_ERROR "the release tarball needs GNU tar and gzip")
endif()

# What goes in: every file of the tree but those left out, with the directories that hold them,
# each once, in byte order (list(SORT) compares bytes, whatever the locale).
set(left_out "^(\\.git|build|build-[^/]*|obj-[^/]*|debian)(/|$)" "^repaired\\.zip$")
if(DEFINED BUILD_DIR)
  file(RELATIVE_PATH build_in_source "${SOURCE_DIR}" "${BUILD_DIR}")
  if(NOT build_in_source STREQUAL "" AND NOT build_in_source MATCHES "^\\.\\.(/|$)")
    string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" build_in_source "${build_in_source}")
    list(APPEND left_out "^${build_in_source}/")
  endif()
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(members ".")
foreach(file IN LISTS files)
  set(kept TRUE)
  foreach(pattern IN LISTS left_out)
    if(file MATCHES "${pattern}")
      set(kept FALSE)
    endif()
  endforeach()
  if(kept)
    list(APPEND members "./${file}")
    get_filename_component(directory "${file}" DIRECTORY)
    while(NOT directory STREQUAL "")
      list(APPEND members "./${directory}")
      get_filename_component(directory "${directory}" DIRECTORY)
    endwhile()
  endif()
endforeach()
list(REMOVE_DUPLICATES members)
list(SORT members)
string(REPLACE ";" "\n" member_lines "${members}")

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
set(tarball "${OUTPUT_DIR}/${NAME}.tar.gz")
file(WRITE "${tarball}.members" "${member_lines}\n")
# The members as listed, no more: tar adds no directory's contents of its own, a hard link is
# stored as the file it is, and "." becomes NAME, so every name starts with NAME/.
execute_process(
  COMMAND "${TAR}" --create --file=- --directory=${SOURCE_DIR} --format=gnu --no-recursion
          --verbatim-files-from --files-from=${tarball}.members --hard-dereference
          --transform=s,^\\.,${NAME},S --owner=0 --group=0 --numeric-owner --mtime=@${epoch}
          --mode=u=rwX,go=rX
  COMMAND "${GZIP}" -n -9
  OUTPUT_FILE "${tarball}.part"
  RESULTS_VARIABLE results ERROR_VARIABLE errors)
file(REMOVE "${tarball}.members")
if(NOT results STREQUAL "0;0" OR NOT errors STREQUAL "")
  file(REMOVE "${tarball}.part")
  message(FATAL_ERROR "tar and gzip failed (${results}):\n${errors}")
endif()
file(RENAME "${tarball}.part" "${tarball}")
file(SHA256 "${tarball}" sum)
file(WRITE "${tarball}.sha256" "${sum}  ${NAME}.tar.gz\n")
message(STATUS "${tarball}: SHA-256 ${sum}, in ${tarball}.sha256")
