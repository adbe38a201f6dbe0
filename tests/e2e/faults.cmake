# The server under faults (faults.sh), each scenario in network namespaces of its own. Included from
# tests/e2e/CMakeLists.txt, after its check that the programs and the simulator are built.
foreach(scenario library-missing link-dropped no-network registration-refused put-refused
                 stop-signals)
    add_test(NAME e2e_faults_${scenario}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/faults.sh ${CMAKE_BINARY_DIR}/bin ${scenario})
    set_tests_properties(e2e_faults_${scenario} PROPERTIES LABELS e2e TIMEOUT 90)
endforeach()
