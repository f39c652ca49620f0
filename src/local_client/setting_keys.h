// The keys of the agent's configuration file, each named here once: the daemon reads them, zebctl
// reads "DOMAIN". The defaults are AgentContext::defaults().
#pragma once

namespace quorvex::agent::setting {

// Each key is a constexpr pointer at namespace scope, so it is const and has internal linkage:
// compare keys by their text, never by pointer, since each translation unit may hold its own copy.
constexpr const char* BackendServerIP = "BACKEND_SERVER_IP";
constexpr const char* BackendServerPort = "BACKEND_SERVER_PORT";
constexpr const char* BackendTLS = "BACKEND_TLS";
constexpr const char* BackendCAFile = "BACKEND_CA_FILE";
constexpr const char* KeycloakServerIP = "KEYCLOAK_SERVER_IP";
constexpr const char* KeycloakServerPort = "KEYCLOAK_SERVER_PORT";
constexpr const char* KeycloakClientID = "KEYCLOAK_CLIENT_ID";
constexpr const char* KeycloakCAFile = "KEYCLOAK_CA_FILE";
constexpr const char* AutoJoin = "AUTO_JOIN";
constexpr const char* AutoJoinDomain = "AUTO_JOIN_DOMAIN";
constexpr const char* AutoJoinUsername = "AUTO_JOIN_USERNAME";
constexpr const char* AutoJoinPassword = "AUTO_JOIN_PASSWORD";
constexpr const char* Domain = "DOMAIN";
constexpr const char* EnableOffline = "ENABLE_OFFLINE";
constexpr const char* LoggingFile = "LOGGING_FILE";
constexpr const char* LoggingStdout = "LOGGING_STDOUT";
constexpr const char* LoggingLevel = "LOGGING_LEVEL";
constexpr const char* HttpTimeoutSeconds = "HTTP_TIMEOUT_SECONDS";
constexpr const char* OfflineFailedLoginAttempts = "OFFLINE_FAILED_LOGIN_ATTEMPTS";
constexpr const char* OfflineFailedLoginDelayMinutes = "OFFLINE_FAILED_LOGIN_DELAY_MINUTES";
constexpr const char* OfflineCredentialsExpirationDays = "OFFLINE_CREDENTIALS_EXPIRATION_DAYS";
constexpr const char* UserCacheSeconds = "USER_CACHE_SECONDS";
// The strings are the file's own spelling, so renaming one here makes every reader look up the new
// key, and a file still using the old one is no longer read for it.
constexpr const char* MetricsFile = "METRICS_FILE";

} // namespace quorvex::agent::setting
