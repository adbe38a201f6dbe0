# Helpers of the client flood benchmark (bench/road_flood.sh): the datagram builder (stage library, so valid
# datagrams are the real ones) and a rich-text window that proves the screenshot check can see markup.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/flood_datagrams.cpp)
    add_executable(ringcast-flood-datagrams ${CMAKE_CURRENT_LIST_DIR}/flood_datagrams.cpp)
    target_link_libraries(ringcast-flood-datagrams PRIVATE ringcast_stage ringcast_warnings)
endif()
if(TARGET Qt6::Widgets AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/flood_richtext.cpp)
    add_executable(ringcast-flood-richtext ${CMAKE_CURRENT_LIST_DIR}/flood_richtext.cpp)
    target_link_libraries(ringcast-flood-richtext PRIVATE Qt6::Widgets ringcast_warnings)
endif()
