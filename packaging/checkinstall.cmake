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
          share/applications/org.example.ringcast.Server.desktop
          share/applications/org.example.ringcast.Client.desktop
          share/metainfo/org.example.ringcast.Server.metainfo.xml share/metainfo/org.example.ringcast.Client.metainfo.xml
          share/man/man1/Ringcast_Server.1.gz share/man/man1/Ringcast_Client.1.gz share/man/man1/ringcast-linesim.1.gz
          share/icons/hicolor/scalable/apps/ringcast-server.svg share/icons/hicolor/scalable/apps/ringcast-client.svg
          lib/systemd/user/ringcast-server.service share/doc/Ringcast/README.md
          etc/xdg/ringcast/Ringcast_Client.ini)
    if(NOT EXISTS ${prefix}/${f})
        message(FATAL_ERROR "missing after install: ${f}")
    endif()
endforeach()
file(READ ${prefix}/lib/systemd/user/ringcast-server.service unit)
if(NOT unit MATCHES "ExecStart=/usr/local/bin/Ringcast_Server" OR NOT unit MATCHES "QT_QPA_PLATFORM=offscreen")
    message(FATAL_ERROR "the user unit does not start the installed server offscreen:\n${unit}")
endif()
# A server that fails is started again, with a pause and a limit: Restart and RestartSec belong to
# [Service], the start limit to [Unit] (systemd ignores it elsewhere).
string(REGEX MATCH "\\[Unit\\][^[]*" unit_section "${unit}")
string(REGEX MATCH "\\[Service\\][^[]*" service_section "${unit}")
foreach(key "Restart=on-failure" "RestartSec=[1-9]" "TimeoutStopSec=[1-9]")
    if(NOT service_section MATCHES "\n${key}")
        message(FATAL_ERROR "the user unit's [Service] lacks ${key}:\n${unit}")
    endif()
endforeach()
foreach(key "StartLimitIntervalSec=[1-9]" "StartLimitBurst=[1-9]")
    if(NOT unit_section MATCHES "\n${key}")
        message(FATAL_ERROR "the user unit's [Unit] lacks ${key}:\n${unit}")
    endif()
endforeach()
# systemd's own reading of the unit (pointed at the installed program): no unknown key, no bad value.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
    string(REPLACE "ExecStart=/usr/local/bin/" "ExecStart=${prefix}/bin/" scratch_unit "${unit}")
    file(WRITE ${SCRATCH}/verify/ringcast-server.service "${scratch_unit}")
    execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no ${SCRATCH}/verify/ringcast-server.service
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
        message(FATAL_ERROR "systemd-analyze verify finds fault with the user unit:\n${out}${err}")
    endif()
endif()
file(READ ${prefix}/share/applications/org.example.ringcast.Client.desktop entry)
if(NOT entry MATCHES "Exec=Ringcast_Client" OR NOT entry MATCHES "Icon=ringcast-client")
    message(FATAL_ERROR "the client's desktop entry is incomplete:\n${entry}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
