/*
 * Runs domain membership. join posts the credentials to the backend and puts the returned computer
 * and policy-group ids and the join time into memory. onSuccess then applies the host changes
 * through HostJoin and saves the tokens, then the domain setting, rolling back the host files and
 * the membership if any of that throws. leave clears memory first, then the store, sssd's file and
 * the domain setting, logging each failure. onStart tells joined, half-left and not-joined
 * machines apart by the domain setting and the join token.
 */
#include "membership/join_manager.h"

#include "core/backend_server.h"
#include "core/bounded_json.h"
#include "core/command_runner.h"
#include "core/context.h"
#include "core/document_store.h"
#include "core/http_client.h"
#include "core/http_exchange.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/utils.h"
#include "core/wall_clock.h"
#include "core/zeb_storage.h"
#include "local_client/input_validation.h"
#include "local_client/setting_keys.h"
#include "membership/host_join.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <stdexcept>

namespace quorvex::agent {

namespace http = boost::beast::http;

namespace {

constexpr const char* kTokensDocument = "JOIN_TOKENS";
// When the machine joined, in seconds since the epoch: written and removed with the tokens, in a
// document of its own so that "JOIN_TOKENS" holds the tokens alone. Stores written before held it
// as a member of "JOIN_TOKENS", under the same name.
constexpr const char* kJoinedSince = "JOINED_SINCE";

// The computer id is the bearer credential for user look-ups: it never reaches the log.
nlohmann::json redactedJoinResponse(nlohmann::json body) {
  auto& computer = body["getComputer"];
  if (computer.is_object() && computer.contains("id")) {
    computer["id"] = "<redacted>";
  }
  return body;
}

} // namespace

JoinManager::JoinManager(Dependencies dependencies)
    : settings_(dependencies.settings), saveSetting_(std::move(dependencies.saveSetting)),
      saveSettingEventually_(std::move(dependencies.saveSettingEventually)),
      exchange_(dependencies.exchange), store_(dependencies.store),
      host_(std::move(dependencies.host)), forgetUsers_(std::move(dependencies.forgetUsers)),
      connectLink_(std::move(dependencies.connectLink)),
      autoJoin_(std::move(dependencies.autoJoin)), machineId_(std::move(dependencies.machineId)) {
  loadJoinTokens();
}

JoinRequest JoinManager::autoJoinRequest() const {
  const auto defaults = AgentContext::defaults();
  JoinRequest request;
  // Each auto-join field falls back to AgentContext's default for that key when the settings leave
  // it unset.
  request.domain = settings_.text(setting::AutoJoinDomain, defaults[setting::AutoJoinDomain]);
  request.username = settings_.text(setting::AutoJoinUsername, defaults[setting::AutoJoinUsername]);
  request.password = settings_.text(setting::AutoJoinPassword, defaults[setting::AutoJoinPassword]);
  return request;
}

void JoinManager::onStart() {
  LOG(trace) << "onStart"
             << " called";
  // Joined needs both a non-empty domain setting and the join token the constructor loaded.
  if (isJoined()) {
    LOG(info) << "zeb-agent is already joined";
    repairHostFiles();
    onJoined();
    return;
  }
  // The domain is set but no token was loaded; running leave again removes sssd.conf and empties
  // the domain, then the not-joined path, including auto-join, follows.
  if (!settings_.domain().empty()) {
    LOG(warning) << "the configuration names the domain " << settings_.domain()
                 << " but the store holds no membership: a leave was cut short, finishing it";
    // leave relies on its caller holding operationMutex_, as disjoin does.
    std::lock_guard<std::mutex> operation(operationMutex_);
    leave();
  }
  LOG(info) << "zeb-agent is not joined";
  // Matches only a JSON boolean true; a string or a missing setting does not start an auto-join.
  if (settings_.getSetting(setting::AutoJoin) == true) {
    LOG(info) << "auto-join is enabled";
    autoJoin_(autoJoinRequest());
  }
}

void JoinManager::repairHostFiles() {
  try {
    HostJoin::repair(host_, settings_.domain());
  } catch (const std::exception& e) {
    LOG(error) << e.what();
  }
}

void JoinManager::join(const std::string& domain, const std::string& id,
                       const std::string& password) {
  LOG(trace) << "join"
             << " called";
  // Checked before any lock or network call, so an invalid name changes nothing.
  if (!isValidDomainName(domain)) {
    throw std::runtime_error("invalid domain name");
  }
  {
    std::lock_guard<std::mutex> operation(operationMutex_);
    // The backend call is made under operationMutex_, so no leave runs between the backend
    // accepting the join and the tokens being set.
    const auto [computer, group] = joinRequest(id, password);
    // Snapshot taken before the tokens change; if onSuccess throws, restoreMembership puts these
    // values back in memory and the store.
    const auto previous = membership();
    setJoinToken(computer);
    setJoinGroupToken(group);
    setJoinedSince(secondsSinceEpoch());
    try {
      onSuccess(domain);
    } catch (...) {
      restoreMembership(previous);
      throw;
    }
  }
  // Outside the lock, after the domain is saved: copies the configuration's domain into domain_
  // and opens the link.
  onJoined();
}

nlohmann::json JoinManager::joinBody(const std::string& id, const std::string& password) const {
  return {{"id", id},
          {"password", password},
          {"postComputer",
           {{"hostname", get_hostname()},
            {"os", "Varonix"},
            {"architecture", "-"},
            {"agentVersion", "-"},
            {"systemUuid", machineId_()}}}};
}

std::pair<std::string, std::string> JoinManager::joinRequest(const std::string& id,
                                                             const std::string& password) {
  LOG(trace) << "joinRequest"
             << " called";
  const auto backend = BackendServer::fromSettings(settings_);
  auto req = makeRequest(http::verb::post, "/api/v1/join/computer", backend.host);
  req.set(http::field::content_type, "application/json");
  req.body() = joinBody(id, password).dump();
  req.prepare_payload();

  const auto response = exchange_.send(backend.endpoint(), req);
  // Any status from 400 up fails the join, with reasonText's message.
  if (response.result_int() >= 400) {
    throw std::runtime_error(reasonText(response));
  }
  const auto body =
      parseBoundedJsonOrThrow(response.body(), kMaxPeerTextBytes, "the backend's reply");
  // A reply without a non-null getComputer is reported as a credentials failure, even with a
  // success status.
  if (!body.is_object() || !body.contains("getComputer") || body["getComputer"].is_null()) {
    throw std::runtime_error("Join Failed. Please check ID and Password.");
  }
  LOG(trace) << "Join Response From Server ==>\n" << logExcerpt(redactedJoinResponse(body));
  const auto& computer = body["getComputer"];
  // at() throws when id or policyGroup.id is missing and get throws when either is not a string,
  // so a malformed reply fails before any state changes.
  return {computer.at("id").get<std::string>(),
          computer.at("policyGroup").at("id").get<std::string>()};
}

void JoinManager::onSuccess(const std::string& domain) {
  LOG(trace) << "onSuccess"
             << " called";
  // The machine counts as joined once DOMAIN is saved, so that comes last: a crash before it
  // leaves the machine not joined, and a failed step leaves the host files as they were.
  HostJoin host(host_);
  // apply undoes its own partial work when it throws, so only a later failure needs host.undo
  // here.
  host.apply(domain);
  try {
    saveJoinTokens();
    saveSetting_(setting::Domain, domain);
  } catch (...) {
    // The host files go back here; join then restores the tokens and the time in memory and the
    // store.
    host.undo();
    throw;
  }
}

void JoinManager::onJoined() {
  LOG(trace) << "onJoined"
             << " called";
  // domain_ follows the configuration's domain, not join's domain argument.
  setDomain(settings_.domain());
  connectLink_();
}

void JoinManager::disjoin() {
  LOG(trace) << "disjoin"
             << " called";
  {
    std::lock_guard<std::mutex> operation(operationMutex_);
    leave();
  }
  onDisjoined();
}

// The configuration's domain is written last: a machine stopped before it still names the domain
// with no membership in the store, which tells the next start to finish the leave.
void JoinManager::leave() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Reset to both keys with empty values, so getJoinToken and membershipDocuments read "no
    // token".
    tokens_ = {{"JOIN_TOKEN", ""}, {"JOIN_GROUP_TOKEN", ""}};
    joinedSince_.reset();
    domain_.clear();
  }
  // Memory is already cleared, so a store failure only delays the removal of both membership
  // documents.
  if (const auto failure =
          forgetUsers_({{kTokensDocument, std::nullopt}, {kJoinedSince, std::nullopt}})) {
    LOG(warning) << "the leave is not in the store yet: " << *failure
                 << "; it is written as soon as the store can be";
  }
  try {
    host_.removeSssd();
  } catch (const std::exception& e) {
    LOG(error) << "sssd's configuration not removed at the leave: " << e.what();
  }
  try {
    // This setter writes a failed save later, so the leave ends with a warning rather than an
    // error.
    saveSettingEventually_(setting::Domain, "");
  } catch (const std::exception& e) {
    LOG(warning) << "the configuration does not say the machine left yet: " << e.what()
                 << "; it is written as soon as it can be";
  }
}

void JoinManager::onDisjoined() {
  LOG(trace) << "onDisjoined"
             << " called";
  if (settings_.getSetting(setting::AutoJoin) == true) {
    autoJoin_(autoJoinRequest());
  }
}

bool JoinManager::isJoined() const {
  LOG(trace) << "isJoined"
             << " called";
  const auto domain = settings_.getSetting(setting::Domain);
  // A domain without a token is an unfinished leave, and a token without a domain a join whose
  // last step did not complete: neither counts.
  return domain.is_string() && !domain.get<std::string>().empty() && !getJoinToken().empty();
}

std::string JoinManager::getJoinToken() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const auto it = tokens_.find("JOIN_TOKEN");
  // A missing key or a non-string value reads as empty, which isJoined treats as not joined.
  return it != tokens_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> JoinManager::joinedSince() const {
  // A time left from an earlier membership is not reported while the machine is not joined.
  if (!isJoined()) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  return joinedSince_;
}

std::string JoinManager::getDomain() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return domain_;
}

void JoinManager::setDomain(const std::string& domain) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  domain_ = domain;
}

void JoinManager::setJoinToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  tokens_["JOIN_TOKEN"] = token;
}

void JoinManager::setJoinGroupToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  tokens_["JOIN_GROUP_TOKEN"] = token;
}

JoinManager::Membership JoinManager::membership() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return {tokens_, joinedSince_};
}

void JoinManager::restoreMembership(const Membership& previous) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    tokens_ = previous.tokens;
    joinedSince_ = previous.since;
  }
  try {
    // A failure is only logged, because join's caller rethrows the original error.
    saveJoinTokens();
  } catch (const std::exception& e) {
    LOG(error) << e.what();
  }
}

void JoinManager::setJoinedSince(std::int64_t seconds) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  joinedSince_ = seconds;
}

// A machine that has no join token keeps none in the store.
DocumentChanges JoinManager::membershipDocuments() const {
  const auto kept = membership();
  const auto token = kept.tokens.find("JOIN_TOKEN");
  // Equals "" only for an empty string value; a machine without a token removes both documents.
  if (token == kept.tokens.end() || *token == "") {
    return {{kTokensDocument, std::nullopt}, {kJoinedSince, std::nullopt}};
  }
  return {{kTokensDocument, kept.tokens},
          {kJoinedSince, kept.since ? std::optional<nlohmann::json>(*kept.since) : std::nullopt}};
}

void JoinManager::saveJoinTokens() {
  LOG(trace) << "saveJoinTokens"
             << " called";
  store_.apply(membershipDocuments());
}

void JoinManager::loadJoinTokens() {
  LOG(trace) << "loadJoinTokens"
             << " called";
  auto tokens = store_.readDocument(kTokensDocument);
  // An empty or non-object document starts from two empty tokens, which reads as not joined.
  if (tokens.empty() || !tokens.is_object()) {
    tokens = {{"JOIN_TOKEN", ""}, {"JOIN_GROUP_TOKEN", ""}};
  }
  const auto since = store_.readDocument(kJoinedSince);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A value that is not an integer leaves joinedSince_ as it was, unset at construction.
    if (since.is_number_integer()) {
      joinedSince_ = since.get<std::int64_t>();
    }
  }
  // Runs after JOINED_SINCE is read, so a separate document takes precedence over the old member.
  if (tokens.contains(kJoinedSince)) {
    moveJoinTimeOutOfTokens(tokens);
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  tokens_ = std::move(tokens);
}

void JoinManager::moveJoinTimeOutOfTokens(nlohmann::json& tokens) {
  // Copied before the erase; it is used only when no JOINED_SINCE document set the time.
  const auto member = tokens[kJoinedSince];
  tokens.erase(kJoinedSince);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!joinedSince_ && member.is_number_integer()) {
      joinedSince_ = member.get<std::int64_t>();
    }
  }
  // Kept in memory either way; a store that cannot be written now is tidied at the next start.
  try {
    const auto since = membership().since;
    // Both documents go in one apply, so the stored tokens lose the member only when the time is
    // stored on its own.
    store_.apply({{kTokensDocument, tokens},
                  {kJoinedSince, since ? std::optional<nlohmann::json>(*since) : std::nullopt}});
    LOG(info) << "the time of the join moved from " << kTokensDocument << " to its own document";
  } catch (const std::exception& e) {
    LOG(error) << "the time of the join could not be moved out of " << kTokensDocument << ": "
               << e.what();
  }
}

} // namespace quorvex::agent
