# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Writes CHANGELOG.md in the Debian changelog format, which is what a
# package whose version has no Debian revision installs as
# usr/share/doc/<package>/changelog.gz.
#
#   cmake -DINPUT=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=name
#         -DMAINTAINER="Name <address>" -DVERSION=x.y.z -P DebianChangelog.cmake
#
# An entry starts at "## VERSION - YYYY-MM-DD"; each "- " item, and each
# paragraph of plain text, becomes one "  * " item with its lines kept.
# Anything before the first entry is the file's own preface, left out.
foreach(required INPUT OUTPUT PACKAGE MAINTAINER VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "DebianChangelog.cmake: -D${required}=... is required")
  endif()
endforeach()

file(STRINGS "${INPUT}" lines)
set(out "")
set(in_entry OFF)
set(in_item OFF)
set(first_version "")
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
    set(version "${CMAKE_MATCH_1}")
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2}" OUTPUT_VARIABLE date
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND out "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${date}\n\n")
    if(NOT first_version)
      set(first_version "${version}")
    endif()
    set(in_entry ON)
    set(in_item OFF)
  elseif(NOT in_entry)
  elseif(line MATCHES "^[ \t]*$")
    set(in_item OFF)
  elseif(line MATCHES "^- (.*)$")
    string(APPEND out "  * ${CMAKE_MATCH_1}\n")
    set(in_item ON)
  elseif(in_item)
    string(STRIP "${line}" text)
    string(APPEND out "    ${text}\n")
  else()
    string(APPEND out "  * ${line}\n")
    set(in_item ON)
  endif()
endforeach()
if(NOT first_version STREQUAL VERSION)
  message(FATAL_ERROR "${INPUT}: the newest entry is '${first_version}', but the project's version is ${VERSION}: "
                      "add an entry \"## ${VERSION} - YYYY-MM-DD\" on top")
endif()
string(APPEND out "${trailer}")
string(REGEX REPLACE "\n\n$" "\n" out "${out}")
file(WRITE "${OUTPUT}" "${out}")
