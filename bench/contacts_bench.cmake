# Names from contacts: reading 10,000 contacts from vCards into phone book entries (what a first sync does
# after its download), the index rebuilt with 100,000 phone book entries and 10,000 synced ones (what the
# sync's thread does after a sync that changed something), and the lookup in that index.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/contacts_bench.cpp AND TARGET ringcast_server_core)
    add_executable(bench_contacts ${CMAKE_CURRENT_LIST_DIR}/contacts_bench.cpp)
    target_link_libraries(bench_contacts PRIVATE ringcast_server_core ringcast_contacts ringcast_stage
                          benchmark::benchmark ringcast_warnings)
endif()
