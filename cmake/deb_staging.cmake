# Run by CPack in the Debian package's staging folder, once `cmake --install`
# has filled it: what Debian asks of a package beyond the installed files.
#  - The programs stripped of debugging information and of the sections no
#    one reads (as Debian's dh_strip does).
#  - The manual pages compressed (gzip -9n: no name or time in the header,
#    so that the same page always gives the same bytes).
#  - /usr/share/doc/dromel/copyright: the licence in Debian's
#    machine-readable form, made from LICENSE.
#  - changelog.gz, the release's own CHANGELOG.md, and changelog.Debian.gz,
#    the package's: a package with a revision of its own ("-1") is not
#    native to Debian, and Debian keeps the two apart.

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(source "${CPACK_DROMEL_SOURCE_DIR}")
set(docdir "${root}/${CPACK_DROMEL_DOCDIR}")
set(version "${CPACK_PACKAGE_VERSION}")

function(compress file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

file(GLOB programs "${root}/bin/*")
foreach(program ${programs})
  execute_process(COMMAND "${CPACK_DROMEL_STRIP}" --remove-section=.comment --remove-section=.note
    --strip-unneeded "${program}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip ${program} failed")
  endif()
endforeach()

file(GLOB pages "${root}/${CPACK_DROMEL_MANDIR}/man1/*.1")
if(NOT pages)
  message(FATAL_ERROR "no manual pages in ${root}/${CPACK_DROMEL_MANDIR}/man1")
endif()
foreach(page ${pages})
  compress("${page}")
endforeach()

file(MAKE_DIRECTORY "${docdir}")

# The licence: LICENSE's copyright line, then its text, each line indented
# and an empty line written " .".
file(STRINGS "${source}/LICENSE" licence)
set(holder "")
set(text "")
set(in_text FALSE)
foreach(line IN LISTS licence)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(holder "${CMAKE_MATCH_1}")
    set(in_text TRUE)
  elseif(in_text)
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" text "${text}")
if(holder STREQUAL "" OR text STREQUAL "")
  message(FATAL_ERROR "LICENSE has no copyright line and text after it")
endif()
file(WRITE "${docdir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: dromel
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}
Source: the source release dromel-${version}.tar.gz

Files: *
Copyright: ${holder}
License: Expat
Comment: the MIT License

License: Expat
${text}")

# The release's changelog, which must have this version's entry; its date
# is the Debian changelog's.
file(READ "${source}/CHANGELOG.md" changelog)
string(REPLACE "." "\\." version_pattern "${version}")
if(NOT changelog MATCHES "\n## \\[${version_pattern}\\] - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])")
  message(FATAL_ERROR "CHANGELOG.md has no entry \"## [${version}] - YYYY-MM-DD\"")
endif()
execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_1}"
  OUTPUT_VARIABLE release_date OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read the date ${CMAKE_MATCH_1}")
endif()
file(COPY_FILE "${source}/CHANGELOG.md" "${docdir}/changelog")
compress("${docdir}/changelog")

file(WRITE "${docdir}/changelog.Debian"
"dromel (${version}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Package of release ${version}, built from its source release; what the
    release changed is in /usr/share/doc/dromel/changelog.gz.

 -- ${CPACK_PACKAGE_CONTACT}  ${release_date}
")
compress("${docdir}/changelog.Debian")

# Debian's permissions, whatever the umask of the build.
file(GLOB_RECURSE files LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file ${files})
  if(IS_DIRECTORY "${file}" OR file MATCHES "/bin/[^/]+$")
    file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
