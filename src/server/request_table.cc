#include "server/request_table.h"

#include "local_client/protocol.h"

namespace quorvex::agent {

namespace {

constexpr bool kRateLimited = true;
constexpr bool kUnlimited = false;

} // namespace

const RequestTable& requestTable() {
  using S = Sender;
  using R = Runs;
  using F = HandlerFactory;
  static const RequestTable table = {
      {request_type::Join, S::Root, R::Workers, kUnlimited, &F::join},
      {request_type::Disjoin, S::Root, R::Workers, kUnlimited, &F::disjoin},
      {request_type::Login, S::AnyLocalUser, R::Workers, kRateLimited, &F::login},
      {request_type::Logout, S::Root, R::Workers, kUnlimited, &F::logout},
      {request_type::Lookup, S::AnyLocalUser, R::LookupLane, kUnlimited, &F::lookup},
      {request_type::Update, S::Root, R::TaskQueue, kUnlimited, &F::update},
      {request_type::ConnectWebsocket, S::Root, R::TaskQueue, kUnlimited, &F::connectWebsocket},
      {request_type::Timer, S::Root, R::TaskQueue, kUnlimited, &F::timer},
      {request_type::Install, S::Root, R::TaskQueue, kUnlimited, &F::install},
      {request_type::OpenSession, S::Root, R::Workers, kUnlimited, &F::openSession},
      {request_type::Status, S::Root, R::Workers, kUnlimited, &F::status},
      {request_type::Users, S::Root, R::Workers, kUnlimited, &F::users},
      {request_type::Forget, S::Root, R::Workers, kUnlimited, &F::forget},
  };
  return table;
}

const RequestType* findRequestType(std::string_view name) {
  for (const auto& type : requestTable()) {
    if (type.name == name) {
      return &type;
    }
  }
  return nullptr;
}

bool isPrivilegedType(std::string_view type) {
  const auto* row = findRequestType(type);
  return row != nullptr && row->sender == Sender::Root;
}

RegisteredHandlers makeHandlers(const HandlerFactory& factory) {
  RegisteredHandlers handlers;
  for (const auto& type : requestTable()) {
    handlers.emplace_back(std::string(type.name), (factory.*type.make)());
  }
  return handlers;
}

} // namespace quorvex::agent
