# Run by cpack once the components are installed into its staging tree,
# before the packages are made of them: what Debian wants of every package
# and `cmake --install` has no use for. Each package gets its copyright
# file (machine-readable, with the licence text of LICENSE) and a changelog,
# its manual pages are compressed (gzip -9n: no name or time stamp, so a
# rebuild gives the same bytes), and its programs and archives lose what
# dh_strip removes in a Debian build (.comment and .note sections; the
# archive's debug information, its members' time stamps and owners).

# The copyright line of LICENSE, and the licence paragraph: LICENSE from its
# permission text on, each line indented by one space and an empty line
# written " .".
file(STRINGS ${CPACK_VAROKA_LICENSE} license_lines)
set(CPACK_VAROKA_LICENSE_TEXT "")
set(in_text FALSE)
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(CPACK_VAROKA_COPYRIGHT "${CMAKE_MATCH_1}")
  endif()
  if(line MATCHES "^Permission is hereby granted")
    set(in_text TRUE)
  endif()
  if(in_text)
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND CPACK_VAROKA_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
if(NOT in_text OR NOT CPACK_VAROKA_COPYRIGHT)
  message(FATAL_ERROR "${CPACK_VAROKA_LICENSE} holds no copyright line or no permission text")
endif()
string(REGEX REPLACE "\n$" "" CPACK_VAROKA_LICENSE_TEXT "${CPACK_VAROKA_LICENSE_TEXT}")

foreach(component programs development)
  string(TOUPPER ${component} upper)
  set(CPACK_VAROKA_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    message(FATAL_ERROR "no staging tree for ${component} at ${root}")
  endif()
  set(doc ${root}/share/doc/${CPACK_VAROKA_PACKAGE})
  file(MAKE_DIRECTORY ${doc})
  configure_file(${CPACK_VAROKA_DEB_DIR}/copyright.in ${doc}/copyright @ONLY)
  configure_file(${CPACK_VAROKA_DEB_DIR}/changelog.in ${doc}/changelog @ONLY)
  file(GLOB_RECURSE pages ${root}/share/man/*.[1-9])
  foreach(file ${doc}/changelog ${pages})
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${file} failed")
    endif()
  endforeach()
  file(GLOB programs ${root}/bin/*)
  file(GLOB_RECURSE archives ${root}/lib/*.a)
  foreach(file ${programs} ${archives})
    if(file MATCHES "\\.a$")
      set(strip_options --strip-debug --enable-deterministic-archives)
    else()
      set(strip_options --strip-unneeded)
    endif()
    execute_process(COMMAND strip ${strip_options} --remove-section=.comment --remove-section=.note
                            ${file} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "strip ${file} failed")
    endif()
  endforeach()
  # Directories 0755 and files 0644 (programs 0755) whatever the umask was.
  foreach(path ${doc} ${doc}/copyright ${doc}/changelog.gz)
    if(IS_DIRECTORY ${path})
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
endforeach()
