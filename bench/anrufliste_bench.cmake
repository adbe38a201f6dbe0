# The client's "Anrufliste" window over a journal of 100,000 calls: opening it and filtering it, beside a bare
# dialog and bare SQLite. Also writes the journal that bench/road_journal.sh gives the real client.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/anrufliste_bench.cpp AND TARGET ringcast_client_lib)
    find_package(SQLite3 REQUIRED)
    add_executable(bench_anrufliste ${CMAKE_CURRENT_LIST_DIR}/anrufliste_bench.cpp)
    target_link_libraries(bench_anrufliste PRIVATE ringcast_client_lib SQLite::SQLite3 Qt6::Widgets
                          ringcast_warnings)
endif()
