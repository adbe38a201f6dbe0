include(CTest)
include(GoogleTest)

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
    # A test program's own code compiles without optimisation: with GoogleTest's templates it was two thirds of
    # a first build's compile time, and the code under test keeps its flags in its libraries.
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0>)
    if(TARGET ringcast_test_pch)
        target_compile_options(${name} PRIVATE -fPIC)
        target_precompile_headers(${name} REUSE_FROM ringcast_test_pch)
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
