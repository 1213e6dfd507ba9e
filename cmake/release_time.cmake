# The time a release's files are given: the date NEWS.md gives the release of VERSION, at 00:00
# UTC, so that a tree without git makes the release again byte for byte; SOURCE_DATE_EPOCH, where
# set, is taken instead. Included by the scripts that make the source tarball and the Windows zip.

# Whole days from 1970-01-01 to the date YEAR-MONTH-DAY of the Gregorian calendar, in result.
function(days_since_epoch result year month day)
  # From March: the leap day ends the year, and the months' lengths repeat every five.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400 \
                  + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
  set(${result} ${days} PARENT_SCOPE)
endfunction()

# Seconds since 1970-01-01 UTC in result; what names the release (its tarball, its zip) in the
# message when NEWS.md has no date.
function(release_epoch result source_dir version what)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
    endif()
  else()
    string(REPLACE "." "\\." escaped "${version}")
    file(STRINGS "${source_dir}/NEWS.md" entry REGEX "^## ${escaped} ")
    if(NOT entry MATCHES "^## ${escaped} \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
      message(FATAL_ERROR "NEWS.md gives no date (YYYY-MM-DD) for the release of ${version}, the "
                          "${what}'s time; give one there, or set SOURCE_DATE_EPOCH")
    endif()
    set(date ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    # Without their leading zeros, which math() would read as octal.
    list(TRANSFORM date REPLACE "^0+" "")
    days_since_epoch(days ${date})
    math(EXPR epoch "${days} * 86400")
  endif()
  set(${result} ${epoch} PARENT_SCOPE)
endfunction()
