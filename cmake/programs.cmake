# The daemon, which holds only its entry and start-up order and links libzeb-client, and the
# command-line tool zebctl, which needs only the local request client.
add_executable(zeb-agent src/main.cc src/agent.cc)
target_link_libraries(zeb-agent PRIVATE zeb-client)

# zebctl's commands, shared with their tests; the command runner is the one of the agent's core,
# compiled in here so that zebctl carries nothing else of it.
add_library(zeb-cli STATIC
  src/cli/daemon_exchange.cc
  src/cli/daemon_port_owner.cc
  src/cli/login_stack_check.cc
  src/cli/login_stack_texts.cc
  src/cli/password_prompt.cc
  src/cli/request_builder.cc
  src/cli/status_report.cc
  src/cli/time_text.cc
  src/cli/usage_error.cc
  src/cli/users_report.cc)
target_link_libraries(zeb-cli PUBLIC zeb-local-client)

add_executable(zebctl src/zebctl.cc src/command_runner.cc)
target_link_libraries(zebctl PRIVATE zeb-cli)
