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

# The PAM service module libzeb_pam.so, loaded by libpam.
find_library(PAM_LIBRARY pam REQUIRED)
find_path(PAM_INCLUDE_DIR security/pam_modules.h REQUIRED)
add_library(zeb-pam STATIC src/pam/pam_actions.cc)
zeb_hidden_pic(zeb-pam)
target_include_directories(zeb-pam PUBLIC ${PAM_INCLUDE_DIR})
target_link_libraries(zeb-pam PUBLIC zeb-local-client)

add_library(zeb_pam MODULE src/pam/zeb_pam.cc)
set_target_properties(zeb_pam PROPERTIES PREFIX "lib" OUTPUT_NAME zeb_pam)
target_link_libraries(zeb_pam PRIVATE zeb-pam ${PAM_LIBRARY})
zeb_module(zeb_pam ${PROJECT_SOURCE_DIR}/src/pam/exports.map)

# The NSS module for service "zeb": glibc loads it as libnss_zeb.so.2. Its caches and fork
# handlers live as long as the process.
add_library(zeb-nss STATIC
  src/nss/daemon_exchange.cc
  src/nss/fork_safe_mutexes.cc
  src/nss/nss_entry.cc
  src/nss/nss_status.cc)
zeb_hidden_pic(zeb-nss)
target_link_libraries(zeb-nss PUBLIC zeb-local-client)

add_library(nss_zeb SHARED src/nss/group.cc src/nss/passwd.cc)
set_target_properties(nss_zeb PROPERTIES OUTPUT_NAME nss_zeb SOVERSION 2)
target_link_libraries(nss_zeb PRIVATE zeb-nss)
zeb_module(nss_zeb ${PROJECT_SOURCE_DIR}/src/nss/exports.map)
