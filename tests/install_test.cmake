# Checks what `cmake --install`, the release tarball and the Debian package deliver. install: the
# binary and a man page that renders without warnings and passes mandoc's lint. release: the
# tarball package_source makes holds the tree's files and no others, its SHA-256 sum is right, and
# it builds and repairs the example on its own with the README's command, and makes itself again.
# reproducible: the tarball's bytes are the same from copies of the tree made under other umasks,
# at other times and, as root, by another user. package: the Debian package built from that
# tarball as its orig, which lintian (source and binary) and hardening-check accept and whose
# binary passes the package's own tests. A tool that is missing makes the check a skip (a last
# line that starts with SKIP:), never a pass. Run by CTest as:
#   cmake -DMODE=install|release|reproducible|package -DSOURCE_DIR=... -DBUILD_DIR=... -DVERSION=...
#         -DWORK_DIR=... -P
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
  set(run_errors "${err}" PARENT_SCOPE)
endfunction()

# The release tarball, made by the script package_source runs, but in WORK_DIR: sets tarball, its
# path, and name, the directory it unpacks into.
macro(make_tarball)
  set(name "trimlead-${VERSION}")
  set(tarball "${WORK_DIR}/${name}.tar.gz")
  run(${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DBUILD_DIR=${BUILD_DIR} -DOUTPUT_DIR=${WORK_DIR}
      -DNAME=${name} -DVERSION=${VERSION} -P ${SOURCE_DIR}/cmake/source_tarball.cmake)
  if(NOT EXISTS "${tarball}" OR NOT EXISTS "${tarball}.sha256")
    message(FATAL_ERROR "package_source made no ${name}.tar.gz and .sha256:\n${run_output}")
  endif()
endmacro()

# The members of a tarball as GNU tar lists them, one a line: mode, owner/group, size, time (UTC)
# and name.
function(members result tarball)
  run(${CMAKE_COMMAND} -E env TZ=UTC0 tar --list --verbose --numeric-owner --full-time --gzip
      --file=${tarball})
  set(${result} "${run_output}" PARENT_SCOPE)
endfunction()

# What the tarball should hold, relative to the top of the tree: the files git knows and any new
# one it does not ignore, less the packaging; from a tree without git, all of it less the build
# trees and the packaging.
function(tree_files result)
  find_program(GIT git)
  if(GIT AND EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND ${GIT} ls-files --cached --others --exclude-standard
                    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE listed)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}")
    endif()
    string(REPLACE "\n" ";" files "${listed}")
  else()
    file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
  endif()
  file(RELATIVE_PATH build_in_source "${SOURCE_DIR}" "${BUILD_DIR}")
  set(kept "")
  foreach(file IN LISTS files)
    if(file STREQUAL "" OR file MATCHES "^(\\.git|build|build-[^/]*|obj-[^/]*|debian)/"
       OR file STREQUAL "repaired.zip"
       OR (NOT build_in_source MATCHES "^\\.\\./" AND file MATCHES "^${build_in_source}/"))
      continue()
    endif()
    if(EXISTS "${SOURCE_DIR}/${file}")  # a file deleted but not yet committed is still listed
      list(APPEND kept "${file}")
    endif()
  endforeach()
  set(${result} "${kept}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
  foreach(path bin/trimlead share/man/man1/trimlead.1)
    if(NOT EXISTS "${WORK_DIR}/prefix/${path}")
      message(FATAL_ERROR "not installed: ${path}")
    endif()
  endforeach()
  set(page "${WORK_DIR}/prefix/share/man/man1/trimlead.1")
  # What could not be checked for want of its tool; said last, as the skip, once the rest passed.
  set(unchecked "")
  find_program(GROFF groff)
  if(GROFF)
    run(${GROFF} -man -ww -z -Tutf8 "${page}")
    if(NOT run_errors STREQUAL "")
      message(FATAL_ERROR "groff renders the man page with warnings:\n${run_errors}")
    endif()
  else()
    string(APPEND unchecked " groff is missing: the man page was not rendered (groff-base).")
  endif()
  # mandoc's lint also reports style: sections, dates, over-long lines.
  find_program(MANDOC mandoc)
  if(MANDOC)
    execute_process(COMMAND ${MANDOC} -Tlint "${page}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
      message(FATAL_ERROR "mandoc -Tlint finds fault with the man page:\n${out}${err}")
    endif()
  else()
    string(APPEND unchecked " mandoc is missing: the man page was not linted (mandoc).")
  endif()
  if(NOT unchecked STREQUAL "")
    file(REMOVE_RECURSE "${WORK_DIR}")
    message("SKIP: the install is in place, but${unchecked}")
    return()
  endif()
elseif(MODE STREQUAL "release")
  make_tarball()
  file(SHA256 "${tarball}" sum)
  file(READ "${tarball}.sha256" sum_file)
  if(NOT sum_file STREQUAL "${sum}  ${name}.tar.gz\n")
    message(FATAL_ERROR "${tarball}.sha256 does not hold its sum (${sum}):\n${sum_file}")
  endif()

  # The files of the tree, all under one directory named after the release, and no others.
  run(${CMAKE_COMMAND} -E tar tzf "${tarball}")
  string(REPLACE "\n" ";" entries "${run_output}")
  set(packed "")
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "" OR entry MATCHES "/$")
      continue()
    endif()
    if(NOT entry MATCHES "^${name}/(.+)$")
      message(FATAL_ERROR "${tarball} holds ${entry}, outside ${name}/")
    endif()
    list(APPEND packed "${CMAKE_MATCH_1}")
  endforeach()
  tree_files(expected)
  list(SORT packed)
  list(SORT expected)
  if(NOT packed STREQUAL expected)
    set(extra ${packed})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${packed})
    message(FATAL_ERROR "${tarball} is not the tree's files:\n  not in the tree: ${extra}\n"
                        "  not in the tarball: ${missing}")
  endif()

  # Unpacked, it builds the tool alone and repairs the example, as the README says.
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${WORK_DIR}")
  set(tree "${WORK_DIR}/${name}")
  run(${CMAKE_COMMAND} --workflow --preset default WORKING_DIRECTORY "${tree}")
  run("${tree}/build/trimlead" examples/damaged.zip repaired.zip WORKING_DIRECTORY "${tree}")
  if(NOT run_output MATCHES "\nData in file examples/damaged\\.zip saved to repaired\\.zip\\.\n$"
     OR NOT run_errors STREQUAL "")
    message(FATAL_ERROR "the tarball's build does not report the example saved:\n"
                        "${run_output}${run_errors}")
  endif()
  file(READ "${tree}/examples/damaged.zip" expected_copy OFFSET 1 HEX)
  file(READ "${tree}/repaired.zip" copy HEX)
  if(NOT copy STREQUAL expected_copy)
    message(FATAL_ERROR "the tarball's build does not repair the example")
  endif()

  # There, without git, beside that build and the repaired copy, it makes itself byte for byte.
  run(${CMAKE_COMMAND} --build build --target package_source WORKING_DIRECTORY "${tree}")
  file(SHA256 "${tree}/build/${name}.tar.gz" remade)
  if(NOT remade STREQUAL sum)
    members(listed "${tarball}")
    members(listed_again "${tree}/build/${name}.tar.gz")
    message(FATAL_ERROR "the unpacked tarball makes another (${remade}, not ${sum}):\n"
                        "${listed}\nagain:\n${listed_again}")
  endif()
elseif(MODE STREQUAL "reproducible")
  make_tarball()
  file(SHA256 "${tarball}" sum)
  message("${sum}  ${name}.tar.gz, from ${SOURCE_DIR}")

  # gzip -n: no name and no time in the gzip header (its flags, then four bytes of time).
  file(READ "${tarball}" header LIMIT 8 HEX)
  if(NOT header STREQUAL "1f8b080000000000")
    message(FATAL_ERROR "the gzip header of ${tarball} holds a name or a time: ${header}")
  endif()

  # Each member: 0755 for a directory or a file the tree may execute, else 0644; owner and group
  # 0; the release's date, from NEWS.md or SOURCE_DATE_EPOCH (which string(TIMESTAMP) heeds); the
  # names in byte order.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP date "%Y-%m-%d %H:%M:%S" UTC)
  else()
    string(REPLACE "." "\\." version "${VERSION}")
    file(STRINGS "${SOURCE_DIR}/NEWS.md" entry REGEX "^## ${version} ")
    if(NOT entry MATCHES "^## ${version} \\(([0-9-]+)\\)$")
      message(FATAL_ERROR "NEWS.md gives no date for ${VERSION}: ${entry}")
    endif()
    set(date "${CMAKE_MATCH_1} 00:00:00")
  endif()
  run(find . -type f -perm /111 WORKING_DIRECTORY "${SOURCE_DIR}")
  string(REPLACE "\n" ";" executables "${run_output}")
  list(TRANSFORM executables REPLACE "^\\./" "${name}/")
  members(listed "${tarball}")
  string(REGEX REPLACE "\n$" "" lines "${listed}")
  string(REPLACE "\n" ";" lines "${lines}")
  set(names "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) ([^ ]+) +[0-9]+ ([^ ]+ [^ ]+) (.+)$")
      message(FATAL_ERROR "tar lists a member of ${tarball} thus:\n${line}")
    endif()
    set(mode "${CMAKE_MATCH_1}")
    set(owner "${CMAKE_MATCH_2}")
    set(time "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "/$" "" member "${CMAKE_MATCH_4}")
    list(APPEND names "${member}")
    if(mode MATCHES "^d")
      set(expected_mode "drwxr-xr-x")
    elseif(member IN_LIST executables)
      set(expected_mode "-rwxr-xr-x")
    else()
      set(expected_mode "-rw-r--r--")
    endif()
    if(NOT mode STREQUAL expected_mode OR NOT owner STREQUAL "0/0" OR NOT time STREQUAL date)
      message(FATAL_ERROR "${tarball}: ${member} is ${mode} ${owner} ${time}, "
                          "not ${expected_mode} 0/0 ${date}")
    endif()
  endforeach()
  set(sorted ${names})
  list(SORT sorted)
  if(NOT names STREQUAL sorted)
    message(FATAL_ERROR "${tarball}: the names are not in byte order:\n${listed}")
  endif()

  # Two copies of the tree, unpacked from the tarball as a checkout would be made: under umask 022
  # by this user, and under umask 077, by the user nobody where this is root; every file of each
  # given a time of its own, 2001 and 2033. Each makes the tarball from its own script. They are
  # in a scratch directory of TMPDIR, which nobody may reach where the build tree may not.
  execute_process(COMMAND mktemp -d RESULT_VARIABLE rc OUTPUT_VARIABLE scratch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mktemp -d failed (${rc})")
  endif()
  set(unpack [[umask $1 && mkdir "$2" && tar -xzf "$3" -C "$2" --no-same-owner \
    --no-same-permissions && find "$2" -exec touch -h -d "@$4" {} +]])
  run(sh -c "${unpack}" sh 022 "${scratch}/022" "${tarball}" 1000000000)
  run(sh -c "${unpack}" sh 077 "${scratch}/077" "${tarball}" 2000000000)
  file(MAKE_DIRECTORY "${scratch}/022-out" "${scratch}/077-out")
  set(other_user "")
  set(unchecked "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    find_program(SETPRIV setpriv)
    if(SETPRIV)
      execute_process(COMMAND id -u nobody OUTPUT_VARIABLE nobody_uid
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      execute_process(COMMAND id -g nobody OUTPUT_VARIABLE nobody_gid
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(other_user ${SETPRIV} --reuid=${nobody_uid} --regid=${nobody_gid} --clear-groups)
      file(CHMOD "${scratch}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_EXECUTE
                                          WORLD_EXECUTE)
      run(chown -R ${nobody_uid}:${nobody_gid} "${scratch}/077" "${scratch}/077-out")
      execute_process(COMMAND ${other_user} test -w "${scratch}/077-out" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        set(other_user "")
        set(unchecked "nobody cannot reach ${scratch} (TMPDIR)")
      endif()
    else()
      set(unchecked "setpriv is needed (util-linux)")
    endif()
  endif()
  set(make [[umask $1 && shift && exec "$@"]])
  foreach(mask 022 077)
    set(by "")
    set(whose "this user's")
    if(mask STREQUAL "077" AND NOT other_user STREQUAL "")
      set(by ${other_user})
      set(whose "nobody's")
    endif()
    set(copy "${scratch}/${mask}/${name}")
    execute_process(
      COMMAND sh -c "${make}" sh ${mask} ${by} ${CMAKE_COMMAND} -DSOURCE_DIR=${copy}
              -DOUTPUT_DIR=${scratch}/${mask}-out -DNAME=${name} -DVERSION=${VERSION} -P
              ${copy}/cmake/source_tarball.cmake
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(made "${scratch}/${mask}-out/${name}.tar.gz")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${made}")
      file(REMOVE_RECURSE "${scratch}")
      message(FATAL_ERROR "${whose} copy under umask ${mask} makes no tarball (${rc}):\n"
                          "${out}${err}")
    endif()
    file(SHA256 "${made}" made_sum)
    message("${made_sum}  ${name}.tar.gz, from ${whose} copy under umask ${mask}")
    if(NOT made_sum STREQUAL sum)
      members(listed_again "${made}")
      file(REMOVE_RECURSE "${scratch}")
      message(FATAL_ERROR "${whose} copy under umask ${mask} makes another tarball:\n"
                          "${listed}\nfrom that copy:\n${listed_again}")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${scratch}")
  if(NOT unchecked STREQUAL "")
    file(REMOVE_RECURSE "${WORK_DIR}")
    message("SKIP: the copies made the same tarball, but not as another user: ${unchecked}")
    return()
  endif()
elseif(MODE STREQUAL "package")
  if(NOT EXISTS "${SOURCE_DIR}/debian/control")
    message("SKIP: the tree has no debian/, as the release tarball has none: the package is built "
            "from a git checkout")
    return()
  endif()
  foreach(tool dpkg-buildpackage dpkg-source dh lintian hardening-check)
    string(MAKE_C_IDENTIFIER "FOUND_${tool}" found)
    find_program(${found} ${tool})
    if(NOT ${found})
      message("SKIP: ${tool} is needed to build and check the Debian package "
              "(apt-get install dpkg-dev debhelper lintian devscripts)")
      return()
    endif()
  endforeach()

  # As Debian builds it: the release tarball as the orig, unpacked, and the packaging put in.
  # dpkg-buildpackage writes its build tree and debian/ files into the sources and its results
  # beside them, in WORK_DIR.
  make_tarball()
  file(COPY_FILE "${tarball}" "${WORK_DIR}/trimlead_${VERSION}.orig.tar.gz")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${WORK_DIR}")
  set(tree "${WORK_DIR}/${name}")
  file(COPY "${SOURCE_DIR}/debian" DESTINATION "${tree}"
       # What an earlier build of the package left in the source tree (.gitignore).
       REGEX "/debian/(\\.debhelper|tmp|trimlead|files|debhelper-build-stamp)$" EXCLUDE
       REGEX "\\.(debhelper|debhelper\\.log|substvars)$" EXCLUDE)

  # The build runs the suite, as Debian's build does, so it needs what the suite needs.
  execute_process(COMMAND dpkg-checkbuilddeps WORKING_DIRECTORY "${tree}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("SKIP: the package's build dependencies are not all installed:\n${out}")
    return()
  endif()
  # The source package and the binary one, with as many jobs as this process has CPUs: nproc
  # counts those it may run on, where dpkg's "auto" counts all the machine's, and the suite's
  # paced tests fail when many more run at once than there are CPUs.
  execute_process(COMMAND nproc RESULT_VARIABLE rc OUTPUT_VARIABLE cpus
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT cpus MATCHES "^[1-9][0-9]*$")
    set(cpus 1)
  endif()
  execute_process(COMMAND dpkg-buildpackage -us -uc --jobs-try=${cpus} WORKING_DIRECTORY "${tree}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildpackage failed (${rc}):\n${out}")
  endif()
  file(GLOB package "${WORK_DIR}/trimlead_*.deb")
  file(GLOB changes "${WORK_DIR}/trimlead_*.changes")
  file(GLOB source_package "${WORK_DIR}/trimlead_*.dsc")
  list(LENGTH package packages)
  if(NOT packages EQUAL 1 OR changes STREQUAL "" OR source_package STREQUAL "")
    message(FATAL_ERROR "dpkg-buildpackage left no trimlead_*.deb, .dsc and .changes:\n${out}")
  endif()
  # The source package stands on the release tarball, unchanged, and adds only the packaging.
  file(READ "${source_package}" dsc)
  file(SHA256 "${tarball}" sum)
  if(NOT dsc MATCHES "\n ${sum} [0-9]+ trimlead_${VERSION}\\.orig\\.tar\\.gz\n"
     OR NOT dsc MATCHES "\n [0-9a-f]+ [0-9]+ trimlead_${VERSION}-[^ ]+\\.debian\\.tar\\.[a-z]+\n")
    message(FATAL_ERROR "the source package is not the release tarball and the packaging:\n${dsc}")
  endif()

  # Through the .changes, lintian checks the source package, the binary one, the .buildinfo and
  # the upload as a whole.
  # Lintian says it runs as root, which CI does, on its standard error.
  execute_process(COMMAND lintian --fail-on error,warning "${changes}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
    message(FATAL_ERROR "lintian reports on the package (${rc}):\n${out}${err}")
  endif()

  run(dpkg-deb --contents "${package}")
  foreach(path ./usr/bin/trimlead ./usr/share/man/man1/trimlead.1.gz
               ./usr/share/doc/trimlead/copyright ./usr/share/doc/trimlead/changelog.Debian.gz
               ./usr/share/doc/trimlead/README.md.gz ./usr/share/doc/trimlead/NEWS.md.gz
               ./usr/share/doc/trimlead/examples/README.md
               ./usr/share/doc/trimlead/examples/damaged.zip)
    string(FIND "${run_output}" " ${path}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "not in the package: ${path}\n${run_output}")
    endif()
  endforeach()
  run(dpkg-deb --field "${package}" Depends Maintainer Multi-Arch)
  if(NOT run_output MATCHES "Depends:[^\n]*libc6"
     OR NOT run_output MATCHES "Maintainer: The trimlead authors <trimlead@example.org>"
     OR NOT run_output MATCHES "Multi-Arch: foreign")
    message(FATAL_ERROR "unexpected package fields:\n${run_output}")
  endif()

  # hardening-check also asks for control-flow protection, which the toolchain gives only where
  # every object linked in has it; these five are the ones Debian's build flags promise.
  run(dpkg-deb --extract "${package}" "${WORK_DIR}/extracted")
  set(binary "${WORK_DIR}/extracted/usr/bin/trimlead")
  run(hardening-check --nocfprotection "${binary}")
  foreach(feature "Position Independent Executable" "Stack protected" "Fortify Source functions"
                  "Read-only relocations" "Immediate binding")
    if(NOT run_output MATCHES "${feature}: yes")
      message(FATAL_ERROR "hardening-check: not \"${feature}: yes\":\n${run_output}")
    endif()
  endforeach()
  run(readelf --section-headers "${binary}")
  if(run_output MATCHES "\\.symtab")
    message(FATAL_ERROR "the packaged binary is not stripped")
  endif()

  # The package's own tests (debian/tests/control), run as autopkgtest would once it is installed,
  # here on the unpacked tree.
  file(STRINGS "${tree}/debian/tests/control" declared REGEX "^Tests:")
  string(REGEX REPLACE "Tests:[ \t]*" "" declared "${declared}")
  string(REGEX REPLACE "[ \t,]+" ";" declared "${declared}")
  if(declared STREQUAL "")
    message(FATAL_ERROR "debian/tests/control declares no test")
  endif()
  foreach(name IN LISTS declared)
    set(scratch "${WORK_DIR}/autopkgtest-${name}")
    file(MAKE_DIRECTORY "${scratch}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "TRIMLEAD_ROOT=${WORK_DIR}/extracted"
                            "AUTOPKGTEST_TMP=${scratch}" "${tree}/debian/tests/${name}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    # autopkgtest fails a test that writes to standard error as well.
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      message(FATAL_ERROR "debian/tests/${name} fails on the package (${rc}):\n${out}${err}")
    endif()
    message("debian/tests/${name}: ${out}")
  endforeach()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
