# The phone book at 100,000 entries: laden, import and lookup, each beside its reference. The phone book
# model has no Qt, so its source is compiled in and the benchmark builds even without the Qt programs.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/phonebook_bench.cpp)
    add_executable(bench_phonebook ${CMAKE_CURRENT_LIST_DIR}/phonebook_bench.cpp
                                   ${PROJECT_SOURCE_DIR}/src/server/phonebook.cpp)
    target_include_directories(bench_phonebook PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(bench_phonebook PRIVATE ringcast_stage benchmark::benchmark ringcast_warnings)
endif()
