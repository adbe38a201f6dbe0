include(CTest)
include(GoogleTest)

# ringcast_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ENVIRONMENT <VAR=value...>]
#                   [TIMEOUT <seconds>] [NETWORK private|empty|host])
# One test program per unit, registered with CTest as a whole program (fast to list, one line per unit).
# NETWORK gives the program the shared main (tests/support/main/testmain.cpp) instead of gtest's: it first
# moves the program into a network namespace of its own, "private" (loopback and a veth pair, so broadcasts
# stay inside) or "empty" (no interface at all, every send fails); "host" leaves the network alone and only
# runs the program's testsupport::RunTests hook (for tests that need an application object but send nothing).
function(ringcast_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT;NETWORK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    if(T_NETWORK)
        if(T_NETWORK STREQUAL "host")
            set(network 0)
        elseif(T_NETWORK STREQUAL "private")
            set(network 1)
        elseif(T_NETWORK STREQUAL "empty")
            set(network 2)
        else()
            message(FATAL_ERROR "ringcast_add_test(${name}): NETWORK must be private, empty or host")
        endif()
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/main/testmain.cpp)
        target_compile_definitions(${name} PRIVATE RINGCAST_TEST_NETWORK=${network})
        target_link_libraries(${name} PRIVATE ${T_LIBS} ringcast_testsupport GTest::gtest GTest::gmock
                              ringcast_warnings)
    else()
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                              ringcast_warnings)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    if(T_ENVIRONMENT)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
endfunction()
