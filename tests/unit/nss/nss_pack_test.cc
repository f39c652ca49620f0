// The NSS module without a daemon: the status table, reading Lookup records, the room an entry
// needs and packing it into a caller's buffer, and the per-process cache driven through a
// stand-in exchange that records the requests it is given (and can hold one, as a slow daemon
// would, to show what goes on meanwhile in other threads and in forked children).
#include "nss/database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using nlohmann::json;
using quorvex::agent::Database;
using quorvex::agent::GroupEnt;
using quorvex::agent::NssOutcome;
using quorvex::agent::PasswdEnt;
using quorvex::agent::runEntryPoint;
using quorvex::agent::toNssStatus;

// A user record with every member that passwdFromRecord reads: userId for the name, uid.id for the
// number and gid for the primary group. It also carries domain, and groupFromRecord turns it into
// the user's own group (alice@quorvex, 50101).
const json kAlice = {
    {"userId", "alice@quorvex"}, {"uid", {{"id", 50101}}}, {"domain", "quorvex"}, {"gid", 40000}};
// Shares kAlice's gid and differs in name and uid. The fixture answers both its name and its
// number with it.
const json kBob = {
    {"userId", "bob@quorvex"}, {"uid", {{"id", 50102}}}, {"domain", "quorvex"}, {"gid", 40000}};
// Has domain and gid but no userId or uid. passwdFromRecord rejects it, and groupFromRecord turns
// it into the group quorvex with gid 40000.
const json kDomain = {{"domain", "quorvex"}, {"gid", 40000}};

// kAlice with one member replaced (or removed, for a discarded value).
json alice(const std::string& key, const json& value) {
  // Works on a copy, so kAlice itself stays valid for every other test.
  json record = kAlice;
  // A discarded value can never be a member, so it serves as the sign to drop the key. For
  // example, alice("uid", kRemoved) gives a record with no uid at all.
  if (value.is_discarded()) {
    record.erase(key);
  } else {
    record[key] = value;
  }
  return record;
}

// Passed as the value to alice() to remove a member instead of replacing it.
const json kRemoved = json::value_t::discarded;

// ---- the status table ----

struct StatusCase {
  // The outcome given to toNssStatus or returned by the step that runEntryPoint runs.
  NssOutcome outcome;
  // The status both functions must give for that outcome.
  nss_status status;
  // The error number that must come back through the error pointer, 0 for success.
  int error;
};

// The whole mapping, shared by the two tests below. BufferTooSmall gives NSS_STATUS_TRYAGAIN with
// ERANGE, the NSS pair that asks the caller to retry with a larger buffer.
const StatusCase kStatusCases[] = {
    {NssOutcome::Found, NSS_STATUS_SUCCESS, 0},
    {NssOutcome::NotFound, NSS_STATUS_NOTFOUND, ENOENT},
    {NssOutcome::BufferTooSmall, NSS_STATUS_TRYAGAIN, ERANGE},
    {NssOutcome::Unavailable, NSS_STATUS_UNAVAIL, ENOENT},
};

// The outcome is printed as an int on failure because NssOutcome has no text form.
TEST(NssStatus, EachOutcomeHasOneStatusAndErrorNumber) {
  for (const auto& c : kStatusCases) {
    const auto result = toNssStatus(c.outcome);
    EXPECT_EQ(result.status, c.status) << static_cast<int>(c.outcome);
    EXPECT_EQ(result.error, c.error) << static_cast<int>(c.outcome);
  }
}

// The step changes errno, yet afterwards errno still holds the value the caller set. So
// runEntryPoint restores it, and the result reaches the caller only through the status and *error.
TEST(NssStatus, EntryPointsReportThroughTheErrorPointerAndKeepErrno) {
  for (const auto& c : kStatusCases) {
    int error = -1;
    // A marker the step never sets, so seeing it afterwards proves that errno was put back.
    errno = EXDEV;
    const auto status = runEntryPoint(&error, [&] {
      errno = EPIPE; // what a failed socket call inside the step leaves behind
      return c.outcome;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(errno, EXDEV);
  }
}

// Both a std::exception and a thrown int end as NOTFOUND, so runEntryPoint catches every type of
// exception, not only standard ones.
TEST(NssStatus, AnEscapingExceptionIsNotFound) {
  int error = -1;
  EXPECT_EQ(runEntryPoint(&error, []() -> NssOutcome { throw std::runtime_error("boom"); }),
            NSS_STATUS_NOTFOUND);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(runEntryPoint(&error, []() -> NssOutcome { throw 42; }), NSS_STATUS_NOTFOUND);
}

// A nested call on the same thread returns UNAVAIL and never runs its step, while the outer call
// still succeeds.
TEST(NssStatus, ACallMadeAgainOnTheSameThreadIsUnavailableWithoutRunning) {
  int outerError = -1;
  int innerError = -1;
  bool innerRan = false;
  nss_status inner = NSS_STATUS_SUCCESS;
  const auto outer = runEntryPoint(&outerError, [&] {
    inner = runEntryPoint(&innerError, [&] {
      innerRan = true;
      return NssOutcome::Found;
    });
    return NssOutcome::Found;
  });
  EXPECT_EQ(outer, NSS_STATUS_SUCCESS);
  EXPECT_EQ(inner, NSS_STATUS_UNAVAIL);
  EXPECT_EQ(innerError, ENOENT);
  EXPECT_FALSE(innerRan);
  // Once the outer call has returned, the thread may call in again.
  EXPECT_EQ(runEntryPoint(&innerError, [] { return NssOutcome::Found; }), NSS_STATUS_SUCCESS);
}

// ---- reading records ----

TEST(NssRecord, AUserRecordGivesTheFixedPasswdFields) {
  // passwdFromRecord takes only the name and the two numbers from the record; the password, gecos,
  // home and shell are derived or fixed.
  json record = kAlice;
  record["displayName"] = "Alice A."; // further members of the backend's record are ignored
  // The fields checked below are: password "*", gecos equal to userId, home "/home/" plus userId,
  // and shell /bin/bash.
  const auto entry = quorvex::agent::passwdFromRecord(record);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name_, "alice@quorvex");
  EXPECT_EQ(entry->password_, "*");
  EXPECT_EQ(entry->uid_, 50101u);
  EXPECT_EQ(entry->gid_, 40000u);
  EXPECT_EQ(entry->gecos_, "alice@quorvex");
  EXPECT_EQ(entry->dir_, "/home/alice@quorvex");
  EXPECT_EQ(entry->shell_, "/bin/bash");
}

// Each case is named so that a failure says which one. The "as received" cases parse from text,
// which stores the number as unsigned JSON, while the brace form stores it as signed. This proves
// that 0 is rejected in both forms.
TEST(NssRecord, MalformedPasswdRecordsGiveNoEntry) {
  const std::pair<const char*, json> cases[] = {
      {"false", false},
      {"true", true},
      {"array", json::array({kAlice})},
      {"string", "alice@quorvex"},
      {"domain record", kDomain},
      {"no userId", alice("userId", kRemoved)},
      {"userId a number", alice("userId", 50101)},
      {"userId null", alice("userId", nullptr)},
      {"userId empty", alice("userId", "")},
      {"userId with a colon", alice("userId", "alice:x@quorvex")},
      {"userId with a line feed", alice("userId", "alice\n@quorvex")},
      {"userId with a slash", alice("userId", "../alice")},
      {"userId ..", alice("userId", "..")},
      {"userId starting with -", alice("userId", "-alice")},
      {"no uid", alice("uid", kRemoved)},
      {"uid a number", alice("uid", 50101)},
      {"uid without id", alice("uid", json::object())},
      {"uid id a string", alice("uid", {{"id", "50101"}})},
      {"uid id fractional", alice("uid", {{"id", 50101.5}})},
      {"uid id negative", alice("uid", {{"id", -5}})},
      {"uid id root", alice("uid", {{"id", 0}})},
      {"uid id root, as received", alice("uid", json::parse(R"({"id":0})"))},
      {"uid id the reserved -1", alice("uid", {{"id", 4294967295u}})},
      {"uid id past 32 bits", alice("uid", {{"id", 4294967296u}})},
      {"no gid", alice("gid", kRemoved)},
      {"gid a string", alice("gid", "40000")},
      {"gid null", alice("gid", nullptr)},
      {"gid root", alice("gid", 0)},
      {"gid root, as received", alice("gid", json::parse("0"))},
      {"gid past 32 bits", alice("gid", 4294967296u)},
  };
  // Every case must give no entry; the name is printed on failure.
  for (const auto& [name, record] : cases) {
    EXPECT_FALSE(quorvex::agent::passwdFromRecord(record)) << name;
  }
}

// entry is the expected {name, gid}, or nullopt when groupFromRecord must give no group.
struct GroupRecordCase {
  const char* name;
  json record;
  std::optional<std::pair<std::string, gid_t>> entry;
};

// both is a domain record that also has a uid, to show which number wins when a record has both.
TEST(NssRecord, GroupRecords) {
  json both = kDomain;
  both["uid"] = {{"id", 50109}};
  // A userId or uid that is present but invalid rejects the record. The code does not fall back to
  // domain or gid. 4294967294 is the largest gid accepted, and 4294967295 is refused.
  const GroupRecordCase cases[] = {
      {"domain record", kDomain, {{"quorvex", 40000}}},
      {"user record: the user's own group", kAlice, {{"alice@quorvex", 50101}}},
      {"domain and uid: uid wins over gid", both, {{"quorvex", 50109}}},
      {"largest id", {{"domain", "quorvex"}, {"gid", 4294967294u}}, {{"quorvex", 4294967294u}}},
      {"false", false, std::nullopt},
      {"no name at all", {{"gid", 40000}}, std::nullopt},
      {"userId not a string, domain present", alice("userId", 7), std::nullopt},
      {"userId invalid, domain present", alice("userId", "a:b"), std::nullopt},
      {"domain not a string", {{"domain", 7}, {"gid", 40000}}, std::nullopt},
      {"domain invalid", {{"domain", "quor vex"}, {"gid", 40000}}, std::nullopt},
      {"uid present but broken, gid fine", alice("uid", {{"id", "x"}}), std::nullopt},
      {"uid present but not an object", alice("uid", 50101), std::nullopt},
      {"no gid and no uid", {{"domain", "quorvex"}}, std::nullopt},
      {"gid a string", {{"domain", "quorvex"}, {"gid", "40000"}}, std::nullopt},
      {"gid root", {{"domain", "quorvex"}, {"gid", 0}}, std::nullopt},
      {"gid root, as received", json::parse(R"({"domain":"quorvex","gid":0})"), std::nullopt},
      {"gid -1, as received", json::parse(R"({"domain":"quorvex","gid":4294967295})"),
       std::nullopt},
  };
  // The presence of the entry is asserted first, so the fields are read only when both the actual
  // and the expected results have an entry.
  for (const auto& c : cases) {
    const auto entry = quorvex::agent::groupFromRecord(c.record);
    ASSERT_EQ(entry.has_value(), c.entry.has_value()) << c.name;
    if (entry) {
      EXPECT_EQ(entry->name_, c.entry->first) << c.name;
      EXPECT_EQ(entry->password_, "*") << c.name;
      EXPECT_EQ(entry->gid_, c.entry->second) << c.name;
    }
  }
}

// recordOfReply returns the status member unless it is false or missing, or the reply is not an
// object. Any other value, even true, is passed on and rejected later.
TEST(NssRecord, TheRecordOfAReplyIsItsStatusUnlessFalse) {
  const std::pair<json, std::optional<json>> cases[] = {
      {{{"status", kAlice}}, kAlice},
      {{{"status", false}, {"status_description", "user not found"}}, std::nullopt},
      {json::object(), std::nullopt},
      {{{"status_description", "x"}}, std::nullopt},
      {json::array(), std::nullopt},
      {"status", std::nullopt},
      // Anything else is handed on, and found malformed when read as an entry.
      {{{"status", true}}, json(true)},
  };
  for (const auto& [reply, record] : cases) {
    EXPECT_EQ(quorvex::agent::recordOfReply(reply), record) << reply.dump();
  }
}

// Busy look-ups are "try again later", never "no such user"; any other reply without a record
// is.
TEST(NssRecord, AReplyWithoutARecordIsNotFoundUnlessTheLookUpsWereBusy) {
  // Only the exact description "look-ups busy: try again" gives Unavailable. A shorter text, the
  // same text inside an array, or a reply that is a bare string all give NotFound.
  const std::pair<json, NssOutcome> cases[] = {
      {{{"status", false}, {"status_description", "look-ups busy: try again"}},
       NssOutcome::Unavailable},
      {{{"status", false}, {"status_description", "user not found"}}, NssOutcome::NotFound},
      {{{"status", false}, {"status_description", "timeout"}}, NssOutcome::NotFound},
      {{{"status", false}, {"status_description", "look-ups busy"}}, NssOutcome::NotFound},
      {{{"status", false}, {"status_description", json::array({"look-ups busy: try again"})}},
       NssOutcome::NotFound},
      {{{"status", false}}, NssOutcome::NotFound},
      {json::array({"look-ups busy: try again"}), NssOutcome::NotFound},
      {"look-ups busy: try again", NssOutcome::NotFound},
  };
  for (const auto& [reply, outcome] : cases) {
    EXPECT_EQ(quorvex::agent::outcomeWithoutRecord(reply), outcome) << reply.dump();
  }
}

// nlohmann::json keeps keys sorted, so the dumped text is the same for every call. The uid is sent
// as a decimal string. StandInExchange uses this text as its key.
TEST(NssRequest, LookupRequestsAsSent) {
  EXPECT_EQ(quorvex::agent::lookupByName("alice@quorvex").dump(),
            R"({"name":"alice@quorvex","type":"Lookup"})");
  EXPECT_EQ(quorvex::agent::lookupByNumber(50101).dump(), R"({"type":"Lookup","uid":"50101"})");
  EXPECT_EQ(quorvex::agent::lookupByNumber(4294967294u).dump(),
            R"({"type":"Lookup","uid":"4294967294"})");
}

// ---- packing into the caller's buffer ----

constexpr unsigned char kFill = 0xA5;
// Bytes on each side of the buffer that must keep kFill; a change there means a write past an end.
constexpr std::size_t kGuard = 32;

// A caller's buffer of a given size, offset bytes past a 16-byte boundary, between guard bytes.
class CallerBuffer {
public:
  // The whole arena is filled with kFill, so any byte that differs afterwards was written by the
  // code under test. The arena is 512 bytes: 2*kGuard plus offset plus size must fit, and every
  // size used here does.
  CallerBuffer(std::size_t size, std::size_t offset) : size_(size), offset_(offset) {
    std::memset(arena_.data(), kFill, arena_.size());
  }
  // The arena is 16-aligned, so the address this returns is congruent to offset modulo 16.
  char* data() { return reinterpret_cast<char*>(arena_.data() + kGuard + offset_); }
  std::size_t size() const { return size_; }

  // Checks the whole arena, including the buffer, for calls that must write nothing at all.
  bool untouched() const { return countChanged(0, arena_.size()) == 0; }
  // Whether bytes outside the buffer changed.
  bool overrun() const {
    // Counts only the bytes before the buffer's start and after its end.
    return countChanged(0, kGuard + offset_) +
               countChanged(kGuard + offset_ + size_, arena_.size()) >
           0;
  }
  // True when the whole range [address, address + length) lies inside the buffer.
  bool holds(const void* address, std::size_t length) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data());
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= begin && at + length <= begin + size_;
  }

private:
  // Counts the bytes in [from, to) that no longer hold kFill.
  std::size_t countChanged(std::size_t from, std::size_t to) const {
    std::size_t changed = 0;
    for (std::size_t i = from; i < to; ++i) {
      changed += arena_[i] != kFill;
    }
    return changed;
  }

  // The 16-byte alignment is what lets offset choose every residue for the pointer-alignment
  // checks.
  alignas(16) std::array<unsigned char, 512> arena_;
  std::size_t size_;
  std::size_t offset_;
};

// Dereferences without a check, relying on kAlice being a valid record, which the first record
// test proves.
PasswdEnt aliceEntry() {
  return *quorvex::agent::passwdFromRecord(kAlice);
}

// The sum is 13 + 1 + 13 + 19 + 9 + 5 = 60. An empty entry still needs the five terminating zeros.
TEST(NssPack, PasswdRequiredSizeCountsFiveStringsAndTheirZeroBytes) {
  // "alice@quorvex" 13, "*" 1, gecos 13, "/home/alice@quorvex" 19, "/bin/bash" 9, zeros 5.
  EXPECT_EQ(quorvex::agent::requiredSize(aliceEntry()), 60u);
  const PasswdEnt empty{};
  EXPECT_EQ(quorvex::agent::requiredSize(empty), 5u);
}

// Sizes are tried just around 60, at offsets 0, 1 and 3. Passwd packing holds only strings, so it
// needs no alignment.
TEST(NssPack, PasswdAtEverySizeAroundTheRequiredOne) {
  const PasswdEnt entry = aliceEntry();
  const std::size_t required = quorvex::agent::requiredSize(entry);
  const std::pair<std::size_t, NssOutcome> cases[] = {
      {0, NssOutcome::BufferTooSmall},
      {1, NssOutcome::BufferTooSmall},
      {required - 1, NssOutcome::BufferTooSmall},
      {required, NssOutcome::Found},
      {required + 1, NssOutcome::Found},
      {required + 200, NssOutcome::Found},
  };
  for (const auto& [size, outcome] : cases) {
    for (std::size_t offset : {0, 1, 3}) {
      CallerBuffer buffer(size, offset);
      passwd result;
      // Filling the result with kFill lets memcmp show that a failed pack left the struct
      // untouched.
      std::memset(&result, kFill, sizeof(result));
      passwd before = result;
      ASSERT_EQ(quorvex::agent::pack(entry, &result, buffer.data(), buffer.size()), outcome)
          << size;
      EXPECT_FALSE(buffer.overrun()) << size;
      if (outcome != NssOutcome::Found) {
        EXPECT_TRUE(buffer.untouched()) << size;
        EXPECT_EQ(std::memcmp(&result, &before, sizeof(result)), 0) << size;
        continue;
      }
      // Back to back from the start: name, password, gecos, home, shell.
      const char* expected = "alice@quorvex\0*\0alice@quorvex\0/home/alice@quorvex\0/bin/bash";
      EXPECT_EQ(std::memcmp(buffer.data(), expected, required), 0) << size;
      EXPECT_EQ(result.pw_name, buffer.data());
      // The offsets follow from the lengths: name 13+1 = 14, password "*"+0 → 16, gecos 13+1 → 30,
      // home 19+1 → 50.
      EXPECT_EQ(result.pw_passwd, buffer.data() + 14);
      EXPECT_EQ(result.pw_gecos, buffer.data() + 16);
      EXPECT_EQ(result.pw_dir, buffer.data() + 30);
      EXPECT_EQ(result.pw_shell, buffer.data() + 50);
      EXPECT_EQ(result.pw_uid, 50101u);
      EXPECT_EQ(result.pw_gid, 40000u);
    }
  }
}

// The needed room is the name, its zero, "*", its zero, up to alignof(char*) - 1 padding bytes and
// one null pointer. With 8-byte pointers that is 7+1+1+1+7+8 = 25.
TEST(NssPack, GroupRequiredSizeHoldsTheStringsAndAnAlignedEmptyMemberList) {
  const GroupEnt entry{"quorvex", "*", 40000};
  EXPECT_EQ(quorvex::agent::requiredSize(entry),
            7 + 1 + 1 + 1 + (alignof(char*) - 1) + sizeof(char*));
}

// Every name length against every start address modulo the pointer alignment: the exact size
// always fits, one byte less never does, and the member list is aligned, empty and inside.
TEST(NssPack, GroupAtEveryAlignment) {
  // The name lengths 1, 7, 13, 8 and 9 make the strings end at different residues. With offsets 0
  // to 15, every start alignment is tried.
  for (const std::string name : {"q", "quorvex", "alice@quorvex", "abcdefgh", "abcdefghi"}) {
    const GroupEnt entry{name, "*", 40000};
    const std::size_t required = quorvex::agent::requiredSize(entry);
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (const std::size_t size : {required - 1, required, required + 9}) {
        const std::string label = name + " offset " + std::to_string(offset) + " size " +
                                  std::to_string(size) + " of " + std::to_string(required);
        CallerBuffer buffer(size, offset);
        group result;
        std::memset(&result, kFill, sizeof(result));
        group before = result;
        const auto outcome = quorvex::agent::pack(entry, &result, buffer.data(), buffer.size());
        EXPECT_FALSE(buffer.overrun()) << label;
        // Below required, the pack must write neither the buffer nor the result.
        if (size < required) {
          EXPECT_EQ(outcome, NssOutcome::BufferTooSmall) << label;
          EXPECT_TRUE(buffer.untouched()) << label;
          EXPECT_EQ(std::memcmp(&result, &before, sizeof(result)), 0) << label;
          continue;
        }
        ASSERT_EQ(outcome, NssOutcome::Found) << label;
        EXPECT_EQ(result.gr_name, buffer.data()) << label;
        EXPECT_EQ(std::string(result.gr_name), name) << label;
        EXPECT_EQ(result.gr_passwd, buffer.data() + name.size() + 1) << label;
        EXPECT_STREQ(result.gr_passwd, "*") << label;
        EXPECT_EQ(result.gr_gid, 40000u) << label;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(result.gr_mem) % alignof(char*), 0u) << label;
        EXPECT_TRUE(buffer.holds(result.gr_mem, sizeof(char*))) << label;
        // The member list must lie after the password "*" and its zero, so it never overlaps the
        // strings.
        EXPECT_GE(reinterpret_cast<char*>(result.gr_mem), result.gr_passwd + 2) << label;
        EXPECT_EQ(result.gr_mem[0], nullptr) << label;
      }
    }
  }
}

// ---- the cache of one database ----

// Answers requests from a table keyed by the request's compact text, and records them. A
// missing key answers {"status": false}; an entry holding nullopt is an unreachable daemon.
// A request equal to `held` waits in the exchange, as for a slow daemon, until release().
class StandInExchange {
public:
  // Keyed by the dumped request text, so a key must be built with requestByName or requestByNumber
  // to match.
  std::map<std::string, std::optional<json>> answers;
  // Appended under the mutex. Tests read it directly, but only while no look-up is running.
  std::vector<std::string> requests;
  // The single request text that waits. Requests with any other text are answered at once.
  std::string held;

  // The lambda captures this, so the StandInExchange must outlive any Database given the exchange.
  quorvex::agent::Exchange exchange() {
    return [this](const json& request) -> std::optional<json> {
      const std::string text = request.dump();
      std::unique_lock<std::mutex> lock(mutex_);
      requests.push_back(text);
      // The waiting_ count and the notify let holding() see the request arrive. wait() releases
      // the mutex while it waits, so other requests go through meanwhile.
      if (text == held) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --waiting_;
      }
      // The answer is looked up only after the wait, so an answer set while the request is held is
      // still used.
      const auto found = answers.find(text);
      if (found == answers.end()) {
        return json{{"status", false}, {"status_description", "user not found"}};
      }
      return found->second;
    };
  }

  // Whether a held request is waiting in the exchange within the time given.
  bool holding(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form returns false on timeout, so a look-up that never arrived ends the wait
    // after the limit.
    return changed_.wait_for(lock, limit, [this] { return waiting_ > 0; });
  }

  void release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // released_ is never reset, so once release() has run, any later held request passes straight
    // through.
    released_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

// Gives the same text the Database sends, so the keys and the recorded requests compare equal.
std::string requestByName(const std::string& name) {
  return quorvex::agent::lookupByName(name).dump();
}
std::string requestByNumber(unsigned number) {
  return quorvex::agent::lookupByNumber(number).dump();
}

class NssDatabase : public ::testing::Test {
protected:
  // The short name "alice" is answered with the full record, whose userId is alice@quorvex.
  NssDatabase() : passwds(daemon.exchange(), quorvex::agent::passwdFromRecord) {
    daemon.answers[requestByName("alice@quorvex")] = json{{"status", kAlice}};
    daemon.answers[requestByName("alice")] = json{{"status", kAlice}};
    daemon.answers[requestByNumber(50101)] = json{{"status", kAlice}};
    daemon.answers[requestByName("bob@quorvex")] = json{{"status", kBob}};
    daemon.answers[requestByNumber(50102)] = json{{"status", kBob}};
  }

  // The name of the passwd entry a call returned, or its outcome's name otherwise.
  std::string name(NssOutcome outcome) const {
    // pw_name is read only on Found, the only outcome after which result has been filled in.
    switch (outcome) {
    case NssOutcome::Found:
      return result.pw_name;
    case NssOutcome::NotFound:
      return "NotFound";
    case NssOutcome::BufferTooSmall:
      return "BufferTooSmall";
    case NssOutcome::Unavailable:
      return "Unavailable";
    }
    return "?";
  }
  // The default size is all of buffer. Smaller sizes let tests reach BufferTooSmall without a
  // second buffer.
  std::string byName(const std::string& asked, std::size_t size = 1024) {
    return name(passwds.getByName(asked.c_str(), &result, buffer, size));
  }
  std::string byUid(unsigned uid, std::size_t size = 1024) {
    return name(passwds.getByNumber(uid, &result, buffer, size));
  }
  std::string next(std::size_t size = 1024) { return name(passwds.next(&result, buffer, size)); }

  // Declared before passwds, so it is built before passwds takes its exchange and destroyed after
  // passwds.
  StandInExchange daemon;
  Database<PasswdEnt> passwds;
  passwd result{};
  char buffer[1024];
};

// The entry fetched by name also answers the look-up by uid, and bob fetched by uid answers by
// name. Only two requests are ever sent.
TEST_F(NssDatabase, ASecondLookUpOfTheSameEntrySendsNoRequest) {
  EXPECT_EQ(byName("alice@quorvex"), "alice@quorvex");
  EXPECT_EQ(byName("alice@quorvex"), "alice@quorvex");
  EXPECT_EQ(byUid(50101), "alice@quorvex");
  EXPECT_EQ(daemon.requests, std::vector<std::string>{requestByName("alice@quorvex")});

  EXPECT_EQ(byUid(50102), "bob@quorvex");
  EXPECT_EQ(byName("bob@quorvex"), "bob@quorvex");
  EXPECT_EQ(daemon.requests,
            (std::vector<std::string>{requestByName("alice@quorvex"), requestByNumber(50102)}));
}

// 59 is one byte short of the 60 alice needs. The too-small reply keeps the cached entry, so each
// retry needs no new request.
TEST_F(NssDatabase, ABufferTooSmallKeepsTheEntryForTheRetry) {
  EXPECT_EQ(byName("alice@quorvex", 59), "BufferTooSmall");
  EXPECT_EQ(byName("alice@quorvex", 60), "alice@quorvex");
  EXPECT_EQ(byUid(50101, 59), "BufferTooSmall");
  EXPECT_EQ(byUid(50101, 60), "alice@quorvex");
  EXPECT_EQ(daemon.requests.size(), 1u);
}

// Each case sends one request in both rounds, so no failure of any kind, not even NotFound, is
// cached.
TEST_F(NssDatabase, FailedLookUpsAreNotCached) {
  daemon.answers[requestByName("nobody@quorvex")] = std::nullopt; // daemon unreachable
  daemon.answers[requestByName("busy@quorvex")] =
      json{{"status", false}, {"status_description", "look-ups busy: try again"}};
  daemon.answers[requestByName("nostatus")] = json{{"type", "Lookup"}};
  daemon.answers[requestByName("malformed")] = json{{"status", alice("uid", "50101")}};
  // The record's uid 50101 differs from the 777 asked, so the reply is not accepted as 777's
  // entry.
  daemon.answers[requestByNumber(777)] = json{{"status", kAlice}}; // another uid than asked
  const std::pair<std::function<std::string()>, std::string> cases[] = {
      {[&] { return byName("nobody@quorvex"); }, "Unavailable"},
      {[&] { return byName("busy@quorvex"); }, "Unavailable"},
      {[&] { return byName("carol@quorvex"); }, "NotFound"},
      {[&] { return byName("nostatus"); }, "NotFound"},
      {[&] { return byName("malformed"); }, "NotFound"},
      {[&] { return byUid(777); }, "NotFound"},
      {[&] { return byUid(50199); }, "NotFound"},
  };
  for (int round = 0; round < 2; ++round) {
    daemon.requests.clear();
    for (const auto& [call, outcome] : cases) {
      EXPECT_EQ(call(), outcome);
    }
    EXPECT_EQ(daemon.requests.size(), std::size(cases)) << "round " << round;
  }
  // After both rounds, enumeration is empty: neither the malformed record nor the mismatched one
  // was cached.
  EXPECT_EQ(passwds.rewind(), NssOutcome::Found);
  EXPECT_EQ(next(), "NotFound");
}

// Names such as empty, with a space, a colon, a leading "-", ".." or a slash, and a null pointer,
// are answered NotFound before any request is sent.
TEST_F(NssDatabase, NamesTheDaemonWouldRefuseAreNotAsked) {
  for (const char* asked : {"", "a b", "alice:x", "-alice", "..", "x/y"}) {
    EXPECT_EQ(byName(asked), "NotFound") << asked;
  }
  EXPECT_EQ(name(passwds.getByName(nullptr, &result, buffer, sizeof(buffer))), "NotFound");
  EXPECT_TRUE(daemon.requests.empty());
}

// One request for "alice" caches an entry that answers the short name, the full name and the uid
// alike.
TEST_F(NssDatabase, AnEntryIsFoundUnderTheAskedNameAndTheAnsweredOne) {
  EXPECT_EQ(byName("alice"), "alice@quorvex");
  EXPECT_EQ(byName("alice"), "alice@quorvex");
  EXPECT_EQ(byName("alice@quorvex"), "alice@quorvex");
  EXPECT_EQ(byUid(50101), "alice@quorvex");
  EXPECT_EQ(daemon.requests, std::vector<std::string>{requestByName("alice")});
  // Asked first by its own name, then by the short one: asked once more, kept once.
  EXPECT_EQ(byName("bob@quorvex"), "bob@quorvex");
  daemon.answers[requestByName("bob")] = json{{"status", kBob}};
  EXPECT_EQ(byName("bob"), "bob@quorvex");
  EXPECT_EQ(byName("bob"), "bob@quorvex");
  // Three requests: alice, bob@quorvex and bob. Enumeration still shows bob only once.
  EXPECT_EQ(daemon.requests.size(), 3u);
  passwds.rewind();
  EXPECT_EQ(next(), "alice@quorvex");
  EXPECT_EQ(next(), "bob@quorvex");
  EXPECT_EQ(next(), "NotFound");
}

// rewind and finish both succeed on an empty cache. Enumeration never asks the daemon for entries.
TEST_F(NssDatabase, AFreshProcessEnumeratesNothing) {
  EXPECT_EQ(passwds.rewind(), NssOutcome::Found);
  EXPECT_EQ(next(), "NotFound");
  EXPECT_EQ(passwds.finish(), NssOutcome::Found);
  EXPECT_EQ(next(), "NotFound");
  EXPECT_TRUE(daemon.requests.empty());
}

// Bob is fetched before alice, so enumeration gives bob first whatever the order of the names.
TEST_F(NssDatabase, EnumerationWalksTheCacheInFetchOrder) {
  byUid(50102);
  byName("alice@quorvex");
  daemon.requests.clear();

  passwds.rewind();
  EXPECT_EQ(next(), "bob@quorvex");
  // One byte less than required still leaves next on alice.
  EXPECT_EQ(next(58), "BufferTooSmall"); // alice needs 60; the position stays
  EXPECT_EQ(next(60), "alice@quorvex");
  EXPECT_EQ(next(), "NotFound");
  EXPECT_EQ(next(), "NotFound");

  passwds.rewind();
  EXPECT_EQ(next(), "bob@quorvex");
  // The end of an enumeration leaves the position on the last cached entry.
  passwds.finish();
  // After finish, next gives alice instead of starting over at bob or ending.
  EXPECT_EQ(next(), "alice@quorvex");
  EXPECT_EQ(next(), "NotFound");
  EXPECT_TRUE(daemon.requests.empty());
}

// An entry is answered from memory for a short while only: afterwards the daemon is asked again,
// and a user it has renumbered or no longer knows is answered as it now says.
TEST(NssDatabaseLifetime, AnEntryIsAskedForAgainOnceItsLifetimeHasPassed) {
  StandInExchange daemon;
  daemon.answers[requestByName("alice@quorvex")] = json{{"status", kAlice}};
  daemon.answers[requestByNumber(50101)] = json{{"status", kAlice}};
  // The third argument is the lifetime of a cached entry, here 100 ms.
  Database<PasswdEnt> passwds(daemon.exchange(), quorvex::agent::passwdFromRecord,
                              std::chrono::milliseconds(100));
  passwd result{};
  char buffer[1024];
  const auto uidOf = [&](const char* name) {
    const auto outcome = passwds.getByName(name, &result, buffer, sizeof(buffer));
    return outcome == NssOutcome::Found ? static_cast<long>(result.pw_uid) : -1L;
  };
  EXPECT_EQ(uidOf("alice@quorvex"), 50101);
  auto renumbered = kAlice;
  renumbered["uid"]["id"] = 50777;
  daemon.answers[requestByName("alice@quorvex")] = json{{"status", renumbered}};
  // Still within the lifetime: the old uid comes back from memory, and no request is sent.
  EXPECT_EQ(uidOf("alice@quorvex"), 50101);
  EXPECT_EQ(daemon.requests.size(), 1u);

  // 150 ms is past the 100 ms lifetime, so the next look-up asks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(uidOf("alice@quorvex"), 50777);
  // The renumbered entry now answers its new uid from the cache, as the unchanged count of 2
  // shows.
  EXPECT_EQ(passwds.getByNumber(50777, &result, buffer, sizeof(buffer)), NssOutcome::Found);
  EXPECT_EQ(daemon.requests.size(), 2u);
  // The old number is not the user's any more: the daemon is asked about it.
  EXPECT_EQ(passwds.getByNumber(50101, &result, buffer, sizeof(buffer)), NssOutcome::Found);
  EXPECT_EQ(daemon.requests.size(), 3u);

  // With the name's answer gone, the daemon replies not found once the entry expires, and the
  // look-up fails.
  daemon.answers.erase(requestByName("alice@quorvex"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(uidOf("alice@quorvex"), -1);
  EXPECT_EQ(daemon.requests.size(), 4u);
}

// Bob is fetched first and alice second.
TEST_F(NssDatabase, ALookUpMovesTheEnumerationToItsEntry) {
  byUid(50102);
  byName("alice@quorvex");
  passwds.rewind();
  EXPECT_EQ(next(), "bob@quorvex");
  // After the look-up, next gives the entry just found and then goes on in fetch order.
  EXPECT_EQ(byUid(50102), "bob@quorvex");
  EXPECT_EQ(next(), "bob@quorvex");
  EXPECT_EQ(next(), "alice@quorvex");
}

// Threads that miss the same entry at once may each ask the daemon, but the entry is cached once.
TEST_F(NssDatabase, ThreadsLookingUpAtOnceCacheTheEntryOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < kThreads; ++t) {
    // Through (i + t) % 2, each thread takes the name and the number paths in turn, so both run at
    // the same time.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        passwd own{};
        char room[128];
        const auto outcome = (i + t) % 2 == 0
                                 ? passwds.getByName("alice@quorvex", &own, room, sizeof(room))
                                 : passwds.getByNumber(50101, &own, room, sizeof(room));
        // The name is read only when the outcome is Found, because && stops first.
        found += outcome == NssOutcome::Found && std::string(own.pw_name) == "alice@quorvex";
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(found, kThreads * 200);
  // No thread asks again once it has found the entry cached.
  EXPECT_GE(daemon.requests.size(), 1u);
  // At most one request per thread, since each thread asks at most once, while the entry is
  // missing.
  EXPECT_LE(daemon.requests.size(), static_cast<std::size_t>(kThreads));
  passwds.rewind();
  // One entry in enumeration shows that concurrent misses did not cache duplicates.
  EXPECT_EQ(next(), "alice@quorvex");
  EXPECT_EQ(next(), "NotFound");
}

// Runs call on a thread of its own and returns its result; when the call has not ended within
// the limit, the held request is released so that it can, and the result is marked as late.
std::string withinLimit(StandInExchange& daemon, const std::function<std::string()>& call) {
  // std::async with launch::async runs the call on a new thread, so a blocked call cannot stall
  // the test itself.
  auto result = std::async(std::launch::async, call);
  // Ten seconds is far longer than a look-up that does not wait should take.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    daemon.release();
    // After release the call can finish, so get() returns. The "late: " prefix makes the
    // expectation fail and show the value.
    return "late: " + result.get();
  }
  return result.get();
}

TEST_F(NssDatabase, LookUpsGoOnWhileAnotherWaitsOnTheDaemon) {
  EXPECT_EQ(byName("alice@quorvex"), "alice@quorvex");
  // Only this request is held; every other one passes straight through.
  daemon.held = requestByName("slow@quorvex");
  // The answer is set before release, so the held look-up finds slow@quorvex once it is released.
  daemon.answers[daemon.held] = json{{"status", alice("userId", "slow@quorvex")}};
  auto slow = std::async(std::launch::async, [this] {
    passwd own{};
    char room[256];
    const auto outcome = passwds.getByName("slow@quorvex", &own, room, sizeof(room));
    return outcome == NssOutcome::Found ? std::string(own.pw_name) : "failed";
  });
  // If the held look-up never arrives, releasing first lets the async end, since its future blocks
  // in its destructor until then.
  if (!daemon.holding()) {
    daemon.release();
    FAIL() << "the look-up never reached the daemon";
  }

  // From the cache, from the daemon, and enumeration: none waits for the held request.
  EXPECT_EQ(withinLimit(daemon, [this] { return byName("alice@quorvex"); }), "alice@quorvex");
  // Bob is not cached, so this sends a request of its own while the held one is still waiting.
  EXPECT_EQ(withinLimit(daemon, [this] { return byUid(50102); }), "bob@quorvex");
  // Only alice is cached so far; slow@quorvex is not there until its reply comes.
  EXPECT_EQ(withinLimit(daemon,
                        [this] {
                          passwds.rewind();
                          return next();
                        }),
            "alice@quorvex");

  daemon.release();
  EXPECT_EQ(slow.get(), "slow@quorvex");
  EXPECT_EQ(byName("slow@quorvex"), "slow@quorvex");
}

// What a forked child reports through its exit status: 0 when every look-up found its entry.
int lookUpsInChild(Database<PasswdEnt>& passwds) {
  // Counts the names not found, so an exit status of 0 means both were found.
  int failures = 0;
  for (const char* name : {"alice@quorvex", "bob@quorvex"}) {
    passwd own{};
    char room[256];
    // The name is compared only when the outcome is Found, because || stops at the first failure.
    failures += passwds.getByName(name, &own, room, sizeof(room)) != NssOutcome::Found ||
                std::string(own.pw_name) != name;
  }
  return failures;
}

// The child's exit status, or -1 when it has not ended within the limit (it is then killed).
int childStatus(pid_t pid) {
  // Polls about 10000 times, 1 ms apart, giving a limit of at least ten seconds without blocking
  // forever.
  for (int waited = 0; waited < 10000; ++waited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A child killed by a signal reports 128 plus the signal, kept apart from real exit
      // statuses.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Killing and reaping the child leaves no zombie. -1 marks the timeout.
  return -1;
}

// A child forked while another thread of the parent waits on the daemon looks names up as any
// process does: from the cache it inherited, and from the daemon.
TEST_F(NssDatabase, AChildForkedDuringALookUpLooksUpNames) {
  EXPECT_EQ(byName("alice@quorvex"), "alice@quorvex");
  // No answer is set for the held request, so once released it gets not found, which the last
  // check expects.
  daemon.held = requestByName("slow@quorvex");
  auto slow = std::async(std::launch::async, [this] {
    passwd own{};
    char room[256];
    return passwds.getByName("slow@quorvex", &own, room, sizeof(room));
  });
  if (!daemon.holding()) {
    daemon.release();
    FAIL() << "the look-up never reached the daemon";
  }

  // The fork happens while the held look-up is still waiting in another thread.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(lookUpsInChild(passwds));
  }
  // -2 marks a failed fork, kept apart from -1 for a timeout and from exit statuses. The child
  // must end before the release, so it cannot depend on the held look-up.
  EXPECT_EQ(pid < 0 ? -2 : childStatus(pid), 0);
  // Released only after the child has ended, to prove the child never waited for the held look-up.
  daemon.release();
  EXPECT_EQ(slow.get(), NssOutcome::NotFound);
}

// Threads holding the database's mutex for their brief moments while the process forks again
// and again: no child starts with it locked.
TEST_F(NssDatabase, ChildrenForkedWhileOtherThreadsUseTheCacheLookUpNames) {
  // Both names are cached, so each child answers from the cache it inherited. If it started with
  // the mutex locked, it would hang until childStatus kills it.
  EXPECT_EQ(byName("alice@quorvex"), "alice@quorvex");
  EXPECT_EQ(byName("bob@quorvex"), "bob@quorvex");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      passwd own{};
      char room[256];
      while (!stop) {
        // Looking up, rewinding and stepping in a loop keeps the database's mutex taken and
        // released all the time.
        passwds.getByNumber(50101, &own, room, sizeof(room));
        passwds.rewind();
        passwds.next(&own, room, sizeof(room));
      }
    });
  }
  int forks = 0;
  int status = 0;
  // Stops at the first child that fails or times out, or after 100 forks.
  while (status == 0 && forks < 100) {
    ++forks;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::_exit(lookUpsInChild(passwds));
    }
    status = pid < 0 ? -2 : childStatus(pid);
  }
  stop = true;
  for (auto& thread : threads) {
    thread.join();
  }
  // The count of forks made shows which child failed.
  EXPECT_EQ(status, 0) << "child " << forks;
}

TEST(NssGroupDatabase, AUserAndTheDomainByNameAndNumber) {
  StandInExchange daemon;
  // The domain record answers the domain's name and its gid. The user record answers the uid
  // 50101, which gives alice's own group.
  daemon.answers[requestByName("quorvex")] = json{{"status", kDomain}};
  daemon.answers[requestByNumber(40000)] = json{{"status", kDomain}};
  daemon.answers[requestByNumber(50101)] = json{{"status", kAlice}};
  Database<GroupEnt> groups(daemon.exchange(), quorvex::agent::groupFromRecord);
  group result{};
  char buffer[256];
  const std::tuple<std::string, unsigned, std::string, gid_t> cases[] = {
      {"quorvex", 0, "quorvex", 40000},
      {"", 40000, "quorvex", 40000},
      {"", 50101, "alice@quorvex", 50101},
      {"alice@quorvex", 0, "alice@quorvex", 50101},
  };
  // An empty name means a look-up by number. Otherwise the name is used and the number is ignored.
  for (const auto& [asked, number, name, gid] : cases) {
    const auto outcome = asked.empty()
                             ? groups.getByNumber(number, &result, buffer, sizeof(buffer))
                             : groups.getByName(asked.c_str(), &result, buffer, sizeof(buffer));
    ASSERT_EQ(outcome, NssOutcome::Found) << asked << number;
    EXPECT_EQ(result.gr_name, name);
    EXPECT_EQ(result.gr_gid, gid);
    // Groups built from these records always have an empty member list.
    EXPECT_EQ(result.gr_mem[0], nullptr);
  }
  // Only two requests: "quorvex" also answers 40000, and 50101's entry also answers alice@quorvex,
  // both from the cache.
  EXPECT_EQ(daemon.requests,
            (std::vector<std::string>{requestByName("quorvex"), requestByNumber(50101)}));
}

} // namespace
