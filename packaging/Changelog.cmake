# Reads the project's changelog (Debian's format) for what the packages take
# from it: the date of the newest release, which is the time of every file
# in every package, and the same entries in RPM's format.

# Days from 1970-01-01 to year-month-day of the proleptic Gregorian calendar.
function(sealstamp_days_from_civil out year month day)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR shifted "${month} + 9")
  else()
    math(EXPR shifted "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# The trailer line of a changelog entry, " -- NAME <MAIL>  DATE", and its
# date, "Www, DD Mmm YYYY HH:MM:SS +ZZZZ".
set(sealstamp_trailer_regex "^ -- (.+)  ([^ ].+)$")
set(sealstamp_date_regex
  "^([A-Z][a-z][a-z]), ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-][0-9][0-9][0-9][0-9])$")
set(sealstamp_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# sealstamp_changelog_epoch(OUT FILE): the date of the first (newest) entry
# of FILE in seconds since the epoch.
function(sealstamp_changelog_epoch out file)
  file(STRINGS "${file}" trailers REGEX "^ -- ")
  list(GET trailers 0 trailer)
  if(NOT trailer MATCHES "${sealstamp_trailer_regex}" OR NOT CMAKE_MATCH_2 MATCHES "${sealstamp_date_regex}")
    message(FATAL_ERROR "${file}: the first entry's trailer line has no date that can be read: '${trailer}'")
  endif()
  foreach(i 2 3 4 5 6 7 8)
    set(part${i} "${CMAKE_MATCH_${i}}")
  endforeach()
  list(FIND sealstamp_months "${part3}" month)
  if(month LESS 0)
    message(FATAL_ERROR "${file}: no month is called '${part3}'")
  endif()
  math(EXPR month "${month} + 1")
  string(SUBSTRING "${part8}" 0 1 sign)
  string(SUBSTRING "${part8}" 1 2 zone_hours)
  string(SUBSTRING "${part8}" 3 2 zone_minutes)
  # Leading zeros go, so that math() does not read octal.
  foreach(name part2 part4 part5 part6 part7 zone_hours zone_minutes)
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${name} "${${name}}")
  endforeach()
  sealstamp_days_from_civil(days ${part4} ${month} ${part2})
  math(EXPR epoch "${days} * 86400 + ${part5} * 3600 + ${part6} * 60 + ${part7} - ${sign}(${zone_hours} * 3600 + ${zone_minutes} * 60)")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

# sealstamp_rpm_changelog(OUT_FILE FILE): FILE's entries as an RPM
# %changelog: "* Www Mmm D YYYY NAME <MAIL> - VERSION-1", then each item as
# "- " and its continuation lines as "  ".
function(sealstamp_rpm_changelog out_file file)
  file(STRINGS "${file}" lines)
  set(text "")
  set(items "")
  set(version "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[a-z0-9][^ ]* \\(([^)]+)\\)")
      set(version "${CMAKE_MATCH_1}")
      set(items "")
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "${sealstamp_trailer_regex}")
      set(who "${CMAKE_MATCH_1}")
      if(NOT CMAKE_MATCH_2 MATCHES "${sealstamp_date_regex}")
        message(FATAL_ERROR "${file}: a trailer line has no date that can be read: '${line}'")
      endif()
      set(date "${CMAKE_MATCH_1} ${CMAKE_MATCH_3} ${CMAKE_MATCH_2} ${CMAKE_MATCH_4}")
      string(APPEND text "* ${date} ${who} - ${version}-1\n${items}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" text "${text}")
  file(WRITE "${out_file}" "${text}")
endfunction()
