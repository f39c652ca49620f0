// The NSS module's answer to a look-up: the daemon's reply, through the passwd or group entry it
// describes, packed into the caller's buffer of a given length and alignment; then the same
// entry from the module's cache into a second buffer.
//
// The input ends with the buffer lengths and the offset of the buffers (FuzzedDataProvider takes
// numbers from the end); what comes before is the reply text. Properties: no byte outside the
// caller's buffer is written, and a buffer found too small is not written at all; a found entry
// has every string inside the buffer, terminated there, and equal to the entry the record
// describes; the group's member list is one null pointer, aligned, inside the buffer; a found
// user has a name the daemon would accept, and an id is neither 0 nor (id_t)-1.
#include "fuzz_support.h"
#include "local_client/failure_kind.h"
#include "local_client/input_validation.h"
#include "local_client/protocol.h"
#include "nss/database.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

using nlohmann::json;
using namespace quorvex::agent;
using zeb_fuzz::check;

constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 16;

// The caller's buffer: length bytes at offset from an aligned allocation, guard bytes on both
// sides. ASan sees past the guards; the guards see writes it cannot (into the padding).
class CallerBuffer {
public:
  CallerBuffer(std::size_t length, std::size_t offset)
      : length_(length), offset_(offset),
        storage_(std::make_unique<unsigned char[]>(kGuardBytes + offset + length + kGuardBytes)) {
    std::memset(storage_.get(), kGuard, kGuardBytes + offset + length + kGuardBytes);
  }
  char* data() { return reinterpret_cast<char*>(storage_.get() + kGuardBytes + offset_); }
  std::size_t length() const { return length_; }
  bool inside(const void* p, std::size_t n) const {
    const auto* begin = storage_.get() + kGuardBytes + offset_;
    const auto* at = static_cast<const unsigned char*>(p);
    return at >= begin && n <= length_ && at - begin <= static_cast<std::ptrdiff_t>(length_ - n);
  }
  // Whether every byte from first to last is still the guard pattern.
  bool untouched(std::size_t first, std::size_t last) const {
    for (auto i = first; i < last; ++i) {
      if (storage_[i] != kGuard) {
        return false;
      }
    }
    return true;
  }
  bool guardsIntact() const {
    const auto end = kGuardBytes + offset_ + length_;
    return untouched(0, kGuardBytes + offset_) && untouched(end, end + kGuardBytes);
  }
  bool whollyUntouched() const {
    return untouched(0, kGuardBytes + offset_ + length_ + kGuardBytes);
  }

private:
  std::size_t length_;
  std::size_t offset_;
  std::unique_ptr<unsigned char[]> storage_;
};

// A string the module handed out: inside the buffer with its zero byte, equal to expected.
void checkString(const CallerBuffer& buffer, const char* text, const std::string& expected) {
  check(text != nullptr && buffer.inside(text, expected.size() + 1), "a string lies in the buffer");
  check(std::memcmp(text, expected.c_str(), expected.size() + 1) == 0,
        "a string is the entry's, terminated");
}

void checkFound(const CallerBuffer& buffer, const passwd& result, const PasswdEnt& entry) {
  checkString(buffer, result.pw_name, entry.name_);
  checkString(buffer, result.pw_passwd, entry.password_);
  checkString(buffer, result.pw_gecos, entry.gecos_);
  checkString(buffer, result.pw_dir, entry.dir_);
  checkString(buffer, result.pw_shell, entry.shell_);
  check(isValidUserName(result.pw_name), "a user name is one the daemon accepts");
  check(result.pw_uid == entry.uid_ && result.pw_gid == entry.gid_, "the ids are the entry's");
  check(result.pw_uid != 0 && result.pw_uid != static_cast<uid_t>(-1), "a user id is usable");
}

void checkFound(const CallerBuffer& buffer, const group& result, const GroupEnt& entry) {
  checkString(buffer, result.gr_name, entry.name_);
  checkString(buffer, result.gr_passwd, entry.password_);
  check(result.gr_gid == entry.gid_, "the group id is the entry's");
  check(result.gr_gid != 0 && result.gr_gid != static_cast<gid_t>(-1), "a group id is usable");
  check(buffer.inside(result.gr_mem, sizeof(char*)) &&
            reinterpret_cast<std::uintptr_t>(result.gr_mem) % alignof(char*) == 0,
        "the member list lies aligned in the buffer");
  check(result.gr_mem[0] == nullptr, "the member list is empty");
}

template <typename Entry>
void checkPacked(NssOutcome outcome, const CallerBuffer& buffer,
                 const typename Entry::Result& result, const std::optional<Entry>& entry) {
  check(buffer.guardsIntact(), "nothing is written outside the caller's buffer");
  if (outcome == NssOutcome::BufferTooSmall) {
    check(entry && buffer.length() < requiredSize(*entry), "only a short buffer is too small");
    check(buffer.whollyUntouched(), "a buffer too small is not written");
  }
  if (outcome == NssOutcome::Found) {
    check(entry.has_value(), "only a usable record is found");
    checkFound(buffer, result, *entry);
  }
}

// One database, fresh, answering through a stand-in daemon that gives reply (nullopt: the
// daemon's bytes were not JSON, so the exchange broke).
template <typename Entry>
void lookUp(const std::optional<json>& reply, typename Database<Entry>::FromRecord fromRecord,
            const char* name, std::size_t firstLength, std::size_t secondLength,
            std::size_t offset) {
  Database<Entry> database([&reply](const json&) { return reply; }, fromRecord);
  const auto record = reply ? recordOfReply(*reply) : std::nullopt;
  const auto entry = record ? fromRecord(*record) : std::nullopt;

  CallerBuffer first(firstLength, offset);
  typename Entry::Result result{};
  const auto outcome = database.getByName(name, &result, first.data(), first.length());
  check(reply || outcome == NssOutcome::Unavailable, "a broken exchange is unavailable");
  // As the daemon says it: {"status":false,"status_description":<the busy text>}.
  const bool busy = reply && !record && reply->is_object() &&
                    reply->value("status", json()) == false &&
                    reply->value("status_description", json()) ==
                        json(std::string(wireText(FailureKind::LookupsBusy)));
  check(!reply || (outcome == NssOutcome::Unavailable) == busy,
        "an answer is unavailable only when the daemon's look-ups were busy");
  checkPacked(outcome, first, result, entry);

  // The entry is cached now when the record was usable: enumeration hands it out again.
  if (database.rewind() != NssOutcome::Found) {
    return;
  }
  CallerBuffer second(secondLength, offset);
  typename Entry::Result again{};
  const auto next = database.next(&again, second.data(), second.length());
  check(entry || next == NssOutcome::NotFound, "nothing unusable is cached");
  checkPacked(next, second, again, entry);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto firstLength = provider.ConsumeIntegralInRange<std::size_t>(0, 1024);
  const auto secondLength = provider.ConsumeIntegralInRange<std::size_t>(0, 1024);
  const auto offset = provider.ConsumeIntegralInRange<std::size_t>(0, 15);
  const auto text = provider.ConsumeRemainingBytesAsString();

  // The client reads the reply as one JSON text; anything else breaks the exchange.
  auto parsed = json::parse(text, nullptr, false);
  const std::optional<json> reply =
      parsed.is_discarded() ? std::nullopt : std::optional<json>(std::move(parsed));
  lookUp<PasswdEnt>(reply, passwdFromRecord, "alice", firstLength, secondLength, offset);
  lookUp<GroupEnt>(reply, groupFromRecord, "quorvex", firstLength, secondLength, offset);
  return 0;
}
