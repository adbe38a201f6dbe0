include(CTest)
include(GoogleTest)

# _ringcast_links_widgets(<out> <libs...>): whether Qt6::Widgets is among <libs> or what they pass on to
# whoever links them (our own libraries' link interfaces, followed down). Decides which precompiled header a
# test takes over: the widget tests' header carries Qt's macros, which the other tests must not see.
function(_ringcast_links_widgets out)
    set(pending ${ARGN})
    set(seen)
    while(pending)
        list(POP_FRONT pending lib)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        if(lib STREQUAL "Qt6::Widgets")
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
        if(lib IN_LIST seen OR NOT TARGET ${lib})
            continue()
        endif()
        list(APPEND seen ${lib})
        get_target_property(imported ${lib} IMPORTED)
        get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
        if(NOT imported AND interface)
            list(APPEND pending ${interface})
        endif()
    endwhile()
    set(${out} FALSE PARENT_SCOPE)
endfunction()

# ringcast_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ENVIRONMENT <VAR=value...>]
#                   [TIMEOUT <seconds>] [NETWORK private|empty|host])
# One test program per unit, registered with CTest as a whole program (fast to list, one line per unit).
# NETWORK gives the program the shared main (tests/support/main/testmain.cpp, built once per kind of network in
# tests/support) instead of gtest's: it first moves the program into a network namespace of its own, "private"
# (loopback and a veth pair, so broadcasts stay inside) or "empty" (no interface at all, every send fails);
# "host" leaves the network alone and only runs the program's testsupport::RunTests hook (for tests that need
# an application object but send nothing).
function(ringcast_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT;NETWORK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    if(T_NETWORK)
        if(NOT T_NETWORK MATCHES "^(private|empty|host)$")
            message(FATAL_ERROR "ringcast_add_test(${name}): NETWORK must be private, empty or host")
        endif()
        target_link_libraries(${name} PRIVATE ${T_LIBS} ringcast_testmain_${T_NETWORK} ringcast_testsupport
                              GTest::gtest GTest::gmock ringcast_warnings)
    else()
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                              ringcast_warnings)
    endif()
    # A test program's own code compiles as test code (tests/support: unoptimised, position-independent).
    target_link_libraries(${name} PRIVATE ringcast_test_code)
    if(TARGET ringcast_test_pch)
        _ringcast_links_widgets(widgets ${T_LIBS})
        if(widgets AND TARGET ringcast_test_pch_widgets)
            target_precompile_headers(${name} REUSE_FROM ringcast_test_pch_widgets)
        else()
            target_precompile_headers(${name} REUSE_FROM ringcast_test_pch)
        endif()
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
