# The floor of bench/road_notify.sh: datagram in, desktop notification out, nothing else.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/bare_notify.cpp AND TARGET Qt6::DBus AND TARGET Qt6::Network)
    add_executable(ringcast-bare-notify ${CMAKE_CURRENT_LIST_DIR}/bare_notify.cpp)
    target_link_libraries(ringcast-bare-notify PRIVATE Qt6::Core Qt6::Network Qt6::DBus ringcast_warnings)
endif()
