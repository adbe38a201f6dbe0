# The contact sync against a real Radicale on loopback: first sync and a sync with nothing changed at 10,000
# contacts. Needs the test's Radicale helper (built with the tests).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/carddav_sync.cpp AND TARGET ringcast_radicaleserver)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
    add_executable(bench_carddav_sync ${CMAKE_CURRENT_LIST_DIR}/carddav_sync.cpp)
    target_link_libraries(bench_carddav_sync PRIVATE ringcast_contacts ringcast_radicaleserver PkgConfig::CURL
                          ringcast_warnings)
endif()
