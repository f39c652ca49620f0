# The daemon, which holds only its entry and start-up order and links libzeb-client, and the
# command-line tool zebctl, which needs only the local request client.
add_executable(zeb-agent src/main.cc src/agent.cc)
target_link_libraries(zeb-agent PRIVATE zeb-client)

add_executable(zebctl src/zebctl.cc)
target_link_libraries(zebctl PRIVATE zeb-local-client)
