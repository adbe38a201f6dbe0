# The client's call journal at 100,000 calls: Add beside the same SQL without our layer, opening (with its
# quick check), queries, counts and the CSV export. No Qt.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/journal_bench.cpp AND TARGET ringcast_journal)
    find_package(SQLite3 REQUIRED)
    add_executable(bench_journal ${CMAKE_CURRENT_LIST_DIR}/journal_bench.cpp)
    target_link_libraries(bench_journal PRIVATE ringcast_journal SQLite::SQLite3 benchmark::benchmark
                          ringcast_warnings)
endif()
