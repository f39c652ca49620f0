# The two modules the login stack loads into its own processes. Each is its entry points over a
# static library of the module's workings (shared with the unit tests) and the local request
# client, and nothing else of the agent: the processes that load them map no more than that.
# Only the entry points are exported, and a module stays loaded once loaded.

function(zeb_module target exports)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${exports})
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports} -Wl,--no-undefined
                                        -Wl,-z,nodelete)
  # Exactly the names of the export list, nothing more and nothing less.
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${target}> -DEXPORTS=${exports}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  set_tests_properties(${target}_exports PROPERTIES LABELS exports)
endfunction()
