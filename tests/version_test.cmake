# Checks that every place that states the release's version states project(VERSION): the man
# page's header and text, the README's commands and text, the newest entry of NEWS.md, and the
# newest entry of debian/changelog, whose Debian revision the README's package names carry too.
# Run by CTest as: cmake -DVERSION=... -DSOURCE_DIR=... -P
cmake_minimum_required(VERSION 3.25)

set(number "[0-9]+\\.[0-9]+\\.[0-9]+")
set(faults "")

# The release tarball leaves the packaging out: there is then no changelog to agree with.
set(revision "")
if(EXISTS "${SOURCE_DIR}/debian/changelog")
  file(STRINGS "${SOURCE_DIR}/debian/changelog" entry LIMIT_COUNT 1)
  if(NOT entry MATCHES "^trimlead \\(([0-9]+:)?(${number})-([^)]+)\\) ")
    message(FATAL_ERROR "debian/changelog does not start with an entry of trimlead: ${entry}")
  endif()
  set(revision "${CMAKE_MATCH_3}")
  if(NOT CMAKE_MATCH_2 STREQUAL VERSION)
    string(APPEND faults "\n  debian/changelog: ${CMAKE_MATCH_2}")
  endif()
endif()

# Each version that file states with the tool's name (trimlead 0.1.0, trimlead_0.1.0-1_amd64.deb,
# trimlead-0.1.0.tar.gz) or as "which is 0.1.0"; it must state at least one.
function(check_stated file)
  file(READ "${SOURCE_DIR}/${file}" text)
  string(REGEX MATCHALL "trimlead[ _-]${number}(-[0-9A-Za-z.+~]+_)?|which is ${number}" stated
               "${text}")
  if(stated STREQUAL "")
    string(APPEND faults "\n  ${file}: no version stated")
  endif()
  foreach(mention IN LISTS stated)
    string(REGEX MATCH "(${number})(-([^_]+)_)?" parts "${mention}")
    if(NOT CMAKE_MATCH_1 STREQUAL VERSION
       OR (NOT CMAKE_MATCH_3 STREQUAL "" AND NOT revision STREQUAL ""
           AND NOT CMAKE_MATCH_3 STREQUAL revision))
      string(APPEND faults "\n  ${file}: ${mention}")
    endif()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()
check_stated(man/trimlead.1)
check_stated(README.md)

file(STRINGS "${SOURCE_DIR}/man/trimlead.1" header REGEX "^\\.TH ")
if(NOT header MATCHES "\"trimlead ${number}\"")
  string(APPEND faults "\n  man/trimlead.1: no version in its header: ${header}")
endif()

file(STRINGS "${SOURCE_DIR}/NEWS.md" releases REGEX "^## ")
list(GET releases 0 newest)
if(NOT newest MATCHES "^## ${VERSION} ")
  string(APPEND faults "\n  NEWS.md, its newest entry: ${newest}")
endif()

if(NOT faults STREQUAL "")
  message(FATAL_ERROR "project(VERSION) is ${VERSION}, and the Debian revision "
                      "${revision}; these state otherwise:${faults}")
endif()
