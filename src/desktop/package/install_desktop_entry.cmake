# Run by `cmake --install`: writes the desktop entry for the prefix being
# installed to and installs it (DESTDIR honoured, recorded in the install
# manifest). Its Exec is the installed program's full path, quoted as the
# desktop entry format asks.
if(IS_ABSOLUTE "${QM_ENTRY_BINDIR}")
  set(_program "${QM_ENTRY_BINDIR}/quillmesh")
else()
  set(_program "${CMAKE_INSTALL_PREFIX}/${QM_ENTRY_BINDIR}/quillmesh")
endif()
if(IS_ABSOLUTE "${QM_ENTRY_DATADIR}")
  set(_applications "${QM_ENTRY_DATADIR}/applications")
else()
  set(_applications "${CMAKE_INSTALL_PREFIX}/${QM_ENTRY_DATADIR}/applications")
endif()
# Inside a quoted argument these would need escapes of two kinds (the
# format's and the string's); no prefix worth supporting holds them.
if(_program MATCHES "[\"`$\\\\%\n\r\t]")
  message(FATAL_ERROR "The desktop entry cannot name the program ${_program}: "
                      "install to a prefix without quotes, backquotes, dollars, backslashes, percent signs, "
                      "or control characters")
endif()
set(QM_ENTRY_EXEC "\"${_program}\"")
configure_file("${QM_ENTRY_TEMPLATE}" "${QM_ENTRY_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${_applications}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${QM_ENTRY_OUTPUT}")
