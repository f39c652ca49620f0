// The daemon's parts that request handlers serve their requests with, as the wiring made them.
// Everything referred to outlives the registry of handlers.
#pragma once

namespace quorvex::agent {

class CatchUp;
class Health;
class JoinManager;
class LoginManager;
class NetworkManager;
class SessionManager;
class Settings;
class StoreHealth;
class TaskQueue;
class UserLookup;
class UserStore;

struct DaemonParts {
  const Settings& settings;
  // The serial task queue: background work runs there, one task after the other.
  TaskQueue& tasks;
  JoinManager& join;
  LoginManager& login;
  SessionManager& sessions;
  UserLookup& lookups;
  UserStore& users;
  NetworkManager& network;
  StoreHealth& storeHealth;
  // What could not be written yet.
  const CatchUp& pending;
  // What the daemon counts about its own work.
  const Health& health;
};

} // namespace quorvex::agent
