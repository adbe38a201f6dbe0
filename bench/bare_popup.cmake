# The floor of bench/road_journal.sh: a bare Qt program that maps a popup-sized window for every datagram.
# Not a bench_* program: scripts/bench builds it for the road scripts but does not run it on its own.
if(TARGET Qt6::Widgets AND TARGET Qt6::Network AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/bare_popup.cpp)
    add_executable(ringcast-bare-popup ${CMAKE_CURRENT_LIST_DIR}/bare_popup.cpp)
    target_link_libraries(ringcast-bare-popup PRIVATE Qt6::Widgets Qt6::Network ringcast_warnings)
endif()
