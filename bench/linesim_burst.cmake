# Capacity of the line simulator: a burst of calls to one application that ignores each of them.
if(TARGET ringcast_linesim AND TARGET ringcast_testsupport AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/linesim_burst.cpp)
    add_executable(bench_linesim_burst ${CMAKE_CURRENT_LIST_DIR}/linesim_burst.cpp)
    target_link_libraries(bench_linesim_burst PRIVATE ringcast_linesim ringcast_testsupport Threads::Threads
                          ringcast_warnings)
    add_dependencies(bench_linesim_burst ringcast-linesim)
endif()
