# libzeb-client and what it is made of: the local request client, built once for the library,
# the modules and zebctl, and one object library per subsystem of the agent. Everything is
# compiled position-independent with hidden visibility, so the library exports only what the
# daemon calls (marked ZEB_EXPORT, see src/client_export.h, and kept to the agent's namespace by
# src/zeb_client.map); tests and tools link the same
# objects statically through zeb-client-static.

# Compile settings of every part of the client library.
add_library(zeb-client-usage INTERFACE)
target_include_directories(zeb-client-usage INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
target_link_libraries(zeb-client-usage INTERFACE zeb_flags Boost::headers
                                                 nlohmann_json::nlohmann_json)

function(zeb_hidden_pic target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# The local request client (what the modules and zebctl need of the agent, and nothing more).
add_library(zeb-local-client STATIC
  src/client.cc
  src/daemon_socket.cc
  src/input_validation.cc
  src/reply_reader.cc
  src/socket_owner.cc
  src/text_file.cc)
zeb_hidden_pic(zeb-local-client)
target_link_libraries(zeb-local-client PUBLIC zeb-client-usage)

# One object library per subsystem; call it with the subsystem's sources.
function(zeb_subsystem target)
  add_library(${target} OBJECT ${ARGN})
  zeb_hidden_pic(${target})
  target_link_libraries(${target} PUBLIC zeb-client-usage Boost::system Boost::log)
endfunction()

# Runtime foundation: I/O contexts, logging, configuration, document storage, host information,
# the servers the agent depends on, commands.
zeb_subsystem(zeb-core
  src/agent_database.cc
  src/atomic_file.cc
  src/backend_server.cc
  src/bounded_json.cc
  src/command_runner.cc
  src/common/database.cc
  src/common/zeb_storage.cc
  src/common/zeb_storage_file.cc
  src/common/zeb_storage_sqlite.cc
  src/context.cc
  src/detail/log_file.cc
  src/detail/log_file_collector.cc
  src/document_store.cc
  src/io_context.cc
  src/log.cc
  src/retrying_store.cc
  src/store_health.cc
  src/utils.cc)

# Local request service: the request server, dispatch and the request handlers.
zeb_subsystem(zeb-server
  src/account_handlers.cc
  src/cache_handlers.cc
  src/connection_limits.cc
  src/local_listener.cc
  src/membership_handlers.cc
  src/registered_handlers.cc
  src/service.cc
  src/service_handlers.cc
  src/sign_in_rate_limit.cc
  src/socket_activation.cc
  src/status_handler.cc
  src/task_handlers.cc
  src/tcp_probe.cc)

# The version the daemon reports.
set_source_files_properties(src/status_handler.cc PROPERTIES
  COMPILE_DEFINITIONS ZEB_AGENT_VERSION="${PROJECT_VERSION}")

# Domain membership: joining, leaving, and the host configuration that goes with it.
zeb_subsystem(zeb-membership
  src/host_configuration.cc
  src/host_join.cc
  src/host_record.cc
  src/join_manager.cc)

# User sign-in: HTTP clients, the identity-server and backend exchanges, the login manager and
# the offline credential cache.
zeb_subsystem(zeb-sign-in
  src/backend_record.cc
  src/cache_barrier.cc
  src/cache_entries.cc
  src/cache_manager.cc
  src/cached_users.cc
  src/detail/login_impl.cc
  src/detail/lookup_record.cc
  src/http_client.cc
  src/http_exchange.cc
  src/login_manager.cc
  src/lookup_lane.cc
  src/offline_sign_in_policy.cc
  src/offline_sign_in_records.cc
  src/password_verifier.cc
  src/record_confirmations.cc
  src/tls_client_context.cc
  src/user_lookup.cc
  src/verifier_queue.cc)

# Server link and management: the websocket, the server session, policies, updates.
zeb_subsystem(zeb-link
  src/detail/ws_client_impl.cc
  src/network_manager.cc
  src/policy_manager.cc
  src/reconnect_backoff.cc
  src/retry_after.cc
  src/update_manager.cc
  src/ws_client.cc)

set(zeb_subsystems zeb-core zeb-server zeb-membership zeb-sign-in zeb-link)
set(zeb_client_link_libraries
  Boost::system Boost::log Threads::Threads Boost::log_setup Boost::thread Boost::filesystem
  SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto crypt)

add_library(zeb-client SHARED)
set_target_properties(zeb-client PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_link_libraries(zeb-client
  PUBLIC zeb-client-usage
  PRIVATE ${zeb_subsystems} ${zeb_client_link_libraries}
          "$<LINK_LIBRARY:WHOLE_ARCHIVE,zeb-local-client>")
set_target_properties(zeb-client PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/zeb_client.map)
target_link_options(zeb-client PRIVATE -Wl,--no-undefined
                                       -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/zeb_client.map)

# The same objects in an archive, for the unit tests and the tools that reach inside.
add_library(zeb-client-static STATIC)
target_link_libraries(zeb-client-static
  PUBLIC zeb-client-usage zeb-local-client ${zeb_client_link_libraries}
  PRIVATE ${zeb_subsystems})
