/*
 * Keeps each user's offline sign-in record in memory behind one mutex, mirrored as a JSON object
 * keyed by user name in the store's document. The constructor loads and validates each entry with
 * recordOf, turning unreadable entries into empty records and writing them back. Each call that
 * changes a record changes the map and then rewrites the whole document through save() under the
 * same lock. lockedOut applies a policy to every record, and clearRecords removes the document
 * rather than emptying it.
 */
#include "sign_in/offline_sign_in_records.h"

#include "core/document_store.h"
#include "core/log.h"
#include "core/wall_clock.h"

namespace quorvex::agent {

namespace {

constexpr const char* kDocument = "OFFLINE_SIGN_IN";

bool isCount(const nlohmann::json& value) {
  // Only unsigned JSON integers count; a negative or fractional count makes the entry unreadable.
  return value.is_number_unsigned();
}

bool isTime(const nlohmann::json& value) {
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// The stored form of one record; nullopt when it is not one.
std::optional<OfflineSignInRecord> recordOf(const nlohmann::json& stored) {
  // A missing field is read as null here, which fails both checks.
  if (!stored.is_object() || !isCount(stored.value("failures", nlohmann::json())) ||
      !isTime(stored.value("lastFailure", nlohmann::json()))) {
    return std::nullopt;
  }
  OfflineSignInRecord record;
  record.failures = stored["failures"].get<unsigned>();
  record.lastFailure = stored["lastFailure"].get<std::int64_t>();
  // A missing verifierSince leaves the age unknown, but a present one that is not a valid time
  // rejects the whole entry.
  if (stored.contains("verifierSince")) {
    if (!isTime(stored["verifierSince"])) {
      return std::nullopt;
    }
    record.verifierSince = stored["verifierSince"].get<std::int64_t>();
  }
  return record;
}

nlohmann::json storedForm(const OfflineSignInRecord& record) {
  // The same field names recordOf reads back.
  nlohmann::json stored = {{"failures", record.failures}, {"lastFailure", record.lastFailure}};
  if (record.verifierSince) {
    stored["verifierSince"] = *record.verifierSince;
  }
  return stored;
}

} // namespace

OfflineSignInRecords::OfflineSignInRecords(DocumentStore& store) : store_(store) {
  try {
    // After a failed load, records_ stays empty and nothing is written.
    load();
  } catch (const std::exception& e) {
    LOG(error) << "the offline sign-in records could not be read, starting without them: "
               << e.what();
  }
}

std::int64_t OfflineSignInRecords::now() {
  return secondsSinceEpoch();
}

// A record that cannot be read counts as no failures and is written again: a damaged count
// must neither lock a user out for good nor keep the daemon from starting.
void OfflineSignInRecords::load() {
  const auto document = store_.readDocument(kDocument);
  std::unordered_map<std::string, OfflineSignInRecord> records;
  std::size_t damaged = 0;
  // A null document means no records and is not rewritten.
  if (document.is_object()) {
    for (const auto& [user, stored] : document.items()) {
      auto record = recordOf(stored);
      damaged += record ? 0 : 1;
      // A damaged entry is kept as a zero record, so the save below overwrites it.
      records.emplace(user, record.value_or(OfflineSignInRecord{}));
    }
  } else if (!document.is_null()) {
    // A whole document of the wrong kind counts as one damaged entry and is replaced by an empty
    // object.
    damaged = 1;
  }
  // Taken before save(), which expects mutex_ held.
  std::lock_guard<std::mutex> lock(mutex_);
  records_ = std::move(records);
  if (damaged != 0) {
    LOG(error) << "the offline sign-in records held " << damaged
               << " unreadable entries; counted as no failures";
    save();
  }
}

void OfflineSignInRecords::save() const {
  auto document = nlohmann::json::object();
  for (const auto& [user, record] : records_) {
    // Every save writes the full map, not just the changed user.
    document[user] = storedForm(record);
  }
  store_.writeDocument(kDocument, document);
}

OfflineSignInRecord OfflineSignInRecords::get(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = records_.find(user);
  return it == records_.end() ? OfflineSignInRecord{} : it->second;
}

void OfflineSignInRecords::recordFailure(const std::string& user, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A user without a record gets a default one, so the first failure leaves failures at 1.
  auto& record = records_[user];
  ++record.failures;
  record.lastFailure = now;
  save();
}

void OfflineSignInRecords::recordSuccess(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = records_.find(user);
  // Nothing is written when there is nothing to reset; verifierSince is left as it was.
  if (it == records_.end() || it->second.failures == 0) {
    return;
  }
  it->second.failures = 0;
  it->second.lastFailure = 0;
  save();
}

void OfflineSignInRecords::recordNewVerifier(const std::string& user, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the record whole: failures and lastFailure go to 0 and the age starts at now.
  records_[user] = OfflineSignInRecord{0, 0, now};
  save();
}

std::vector<std::string> OfflineSignInRecords::lockedOut(const OfflineSignInPolicy& policy,
                                                         std::int64_t now) const {
  std::vector<std::string> users;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [user, record] : records_) {
    if (policy.lockedOut(record, now)) {
      users.push_back(user);
    }
  }
  return users;
}

bool OfflineSignInRecords::forget(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An absent user leaves the document untouched.
  if (records_.erase(user) == 0) {
    return false;
  }
  save();
  return true;
}

std::unordered_map<std::string, OfflineSignInRecord> OfflineSignInRecords::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock.
  return records_;
}

void OfflineSignInRecords::clearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  store_.removeDocument(kDocument);
}

} // namespace quorvex::agent
