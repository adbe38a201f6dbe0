# Installs the build into a scratch prefix and checks that programs, desktop entries, icons and the user unit
# are where desktops and systemd look for them.
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/usr/local
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(prefix ${SCRATCH}/usr/local)
foreach(f bin/Ringcast_Server bin/Ringcast_Client bin/ringcast-linesim
          share/applications/ringcast-server.desktop share/applications/ringcast-client.desktop
          share/icons/hicolor/scalable/apps/ringcast-server.svg share/icons/hicolor/scalable/apps/ringcast-client.svg
          lib/systemd/user/ringcast-server.service share/doc/Ringcast/README.md)
    if(NOT EXISTS ${prefix}/${f})
        message(FATAL_ERROR "missing after install: ${f}")
    endif()
endforeach()
file(READ ${prefix}/lib/systemd/user/ringcast-server.service unit)
if(NOT unit MATCHES "ExecStart=/usr/local/bin/Ringcast_Server" OR NOT unit MATCHES "QT_QPA_PLATFORM=offscreen")
    message(FATAL_ERROR "the user unit does not start the installed server offscreen:\n${unit}")
endif()
file(READ ${prefix}/share/applications/ringcast-client.desktop entry)
if(NOT entry MATCHES "Exec=Ringcast_Client" OR NOT entry MATCHES "Icon=ringcast-client")
    message(FATAL_ERROR "the client's desktop entry is incomplete:\n${entry}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
