# Checks what `cmake --install` and the Debian package deliver: the binary, a man page that renders
# without warnings, a package that lintian and hardening-check accept and whose binary passes the
# package's own tests. Run by CTest as:
#   cmake -DMODE=install|package -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -P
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

if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
  foreach(path bin/trimlead share/man/man1/trimlead.1)
    if(NOT EXISTS "${WORK_DIR}/prefix/${path}")
      message(FATAL_ERROR "not installed: ${path}")
    endif()
  endforeach()
  set(page "${WORK_DIR}/prefix/share/man/man1/trimlead.1")
  find_program(GROFF groff)
  if(GROFF)
    run(${GROFF} -man -ww -z -Tutf8 "${page}")
    if(NOT run_errors STREQUAL "")
      message(FATAL_ERROR "groff renders the man page with warnings:\n${run_errors}")
    endif()
  else()
    message("groff is missing: the man page was not rendered")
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
    message("mandoc is missing: the man page was not linted")
  endif()
elseif(MODE STREQUAL "package")
  foreach(tool dpkg-buildpackage dh lintian hardening-check)
    string(MAKE_C_IDENTIFIER "FOUND_${tool}" found)
    find_program(${found} ${tool})
    if(NOT ${found})
      message("SKIP: ${tool} is needed to build and check the Debian package "
              "(apt-get install dpkg-dev debhelper lintian devscripts)")
      return()
    endif()
  endforeach()

  # The package is built from a copy of the sources, as dpkg-buildpackage writes its build tree and
  # debian/ files into the sources and its results beside them. The copy holds the files git
  # knows and any new file not ignored, without build trees; from a tree without git, all of it
  # but the build trees.
  set(tree "${WORK_DIR}/trimlead")
  file(RELATIVE_PATH build_in_source "${SOURCE_DIR}" "${BUILD_DIR}")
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
  foreach(file IN LISTS files)
    if(file STREQUAL "" OR file MATCHES "^(\\.git|build|build-[^/]*|obj-[^/]*)/"
       OR (NOT build_in_source MATCHES "^\\.\\./" AND file MATCHES "^${build_in_source}/"))
      continue()
    endif()
    if(EXISTS "${SOURCE_DIR}/${file}")  # a file deleted but not yet committed is still listed
      get_filename_component(directory "${tree}/${file}" DIRECTORY)
      file(COPY "${SOURCE_DIR}/${file}" DESTINATION "${directory}")
    endif()
  endforeach()

  # The build runs the suite, as Debian's build does, so it needs what the suite needs.
  execute_process(COMMAND dpkg-checkbuilddeps WORKING_DIRECTORY "${tree}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("SKIP: the package's build dependencies are not all installed:\n${out}")
    return()
  endif()
  execute_process(COMMAND dpkg-buildpackage -us -uc -b WORKING_DIRECTORY "${tree}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildpackage failed (${rc}):\n${out}")
  endif()
  file(GLOB package "${WORK_DIR}/trimlead_*.deb")
  file(GLOB changes "${WORK_DIR}/trimlead_*.changes")
  list(LENGTH package packages)
  if(NOT packages EQUAL 1 OR changes STREQUAL "")
    message(FATAL_ERROR "dpkg-buildpackage left no trimlead_*.deb and .changes:\n${out}")
  endif()

  # Through the .changes, lintian checks the package, the .buildinfo and the upload as a whole.
  # Lintian says it runs as root, which CI does, on its standard error.
  execute_process(COMMAND lintian --fail-on error,warning "${changes}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
    message(FATAL_ERROR "lintian reports on the package (${rc}):\n${out}${err}")
  endif()

  run(dpkg-deb --contents "${package}")
  foreach(path ./usr/bin/trimlead ./usr/share/man/man1/trimlead.1.gz
               ./usr/share/doc/trimlead/copyright ./usr/share/doc/trimlead/changelog.Debian.gz
               ./usr/share/doc/trimlead/README.md.gz ./usr/share/doc/trimlead/examples/README.md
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
