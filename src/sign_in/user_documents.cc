/*
 * Converts the three stored JSON documents to the user store's maps and back. Each reader takes
 * null as an empty document and counts bad members instead of failing; only cacheOf throws, and
 * only for a document that is neither null nor an object. The writers always produce objects, so
 * usable entries come back out in the same layout they were read in.
 */
#include "sign_in/user_documents.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvex::agent {

namespace {

// Only the library's unsigned kind passes, so a count of -1 or 2.5 makes the record unusable.
bool isCount(const nlohmann::json& value) {
  return value.is_number_unsigned();
}

// Accepts signed or unsigned integers that are not negative: 0 and 1700 pass, while -5 and 3.0 do
// not.
bool isTime(const nlohmann::json& value) {
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// The stored form of one record; nullopt when it is not one.
std::optional<OfflineSignInRecord> recordOf(const nlohmann::json& stored) {
  // value() gives null for a missing member, and null fails both checks, so a record without
  // "failures" or "lastFailure" is unusable.
  if (!stored.is_object() || !isCount(stored.value("failures", nlohmann::json())) ||
      !isTime(stored.value("lastFailure", nlohmann::json()))) {
    return std::nullopt;
  }
  OfflineSignInRecord record;
  record.failures = stored["failures"].get<unsigned>();
  record.lastFailure = stored["lastFailure"].get<std::int64_t>();
  // "verifierSince" is optional. If it is present but not a time, the whole record is unusable
  // rather than read without it.
  if (stored.contains("verifierSince")) {
    if (!isTime(stored["verifierSince"])) {
      return std::nullopt;
    }
    record.verifierSince = stored["verifierSince"].get<std::int64_t>();
  }
  return record;
}

nlohmann::json storedForm(const OfflineSignInRecord& record) {
  nlohmann::json stored = {{"failures", record.failures}, {"lastFailure", record.lastFailure}};
  if (record.verifierSince) {
    stored["verifierSince"] = *record.verifierSince;
  }
  return stored;
}

} // namespace

UserDocuments::Read<CacheEntries> UserDocuments::cacheOf(const nlohmann::json& document) {
  Read<CacheEntries> read;
  if (document.is_null()) {
    return read;
  }
  if (!document.is_object()) {
    throw std::runtime_error("the stored offline cache is not a JSON object");
  }
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(document.size());
  for (const auto& [key, value] : document.items()) {
    if (value.is_string()) {
      members.emplace_back(key, value.get<std::string>());
    } else {
      ++read.unusable;
    }
  }
  // Members that are not texts were counted in read.unusable and are left out of the entries.
  read.value = CacheEntries::from(std::move(members));
  return read;
}

nlohmann::json UserDocuments::cacheDocument(const CacheEntries& cache) {
  auto document = nlohmann::json::object();
  cache.forEach([&](const std::string& key, const std::string& value) { document[key] = value; });
  return document;
}

UserDocuments::Read<UserDocuments::OfflineRecords>
UserDocuments::offlineRecordsOf(const nlohmann::json& document) {
  Read<OfflineRecords> read;
  if (document.is_object()) {
    for (const auto& [user, stored] : document.items()) {
      auto record = recordOf(stored);
      // An unusable record still puts the user into the map, with a default record, so
      // offlineRecordsDocument writes that user back in the valid form.
      read.unusable += record ? 0 : 1;
      read.value.emplace(user, record.value_or(OfflineSignInRecord{}));
    }
  } else if (!document.is_null()) {
    // A document that is neither an object nor null yields an empty map with one unusable entry.
    read.unusable = 1;
  }
  return read;
}

nlohmann::json UserDocuments::offlineRecordsDocument(const OfflineRecords& records) {
  auto document = nlohmann::json::object();
  for (const auto& [user, record] : records) {
    document[user] = storedForm(record);
  }
  return document;
}

UserDocuments::Read<UserDocuments::Confirmations>
UserDocuments::confirmationsOf(const nlohmann::json& document) {
  Read<Confirmations> read;
  if (document.is_object()) {
    for (const auto& [userId, seconds] : document.items()) {
      // A negative or non-integer time drops only that user's entry, and the other users' times
      // are still read.
      if (isTime(seconds)) {
        read.value.emplace(userId, seconds.get<std::int64_t>());
      } else {
        ++read.unusable;
      }
    }
  } else if (!document.is_null()) {
    read.unusable = 1;
  }
  return read;
}

nlohmann::json UserDocuments::confirmationsDocument(const Confirmations& confirmations) {
  auto document = nlohmann::json::object();
  for (const auto& [userId, seconds] : confirmations) {
    document[userId] = seconds;
  }
  return document;
}

} // namespace quorvex::agent
