// zebctl's readings of the login stack's files and its rendering of the daemon's Status reply,
// as tables of texts.
#include "cli/login_stack_texts.h"
#include "cli/status_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace quorvex::zebctl;
using nlohmann::json;

// A configuration text and whether it names what is looked for.
struct NamingCase {
  const char* text;
  bool named;
};

// The cases show how a line is read: the database name must be followed by a colon, entries may be
// separated by tabs and mixed with bracketed actions, lines starting with '#' and anything after a
// '#' are ignored, and the service must be a whole word, so "sssd" does not name "sss". A line
// without the colon, as in "passwd files sss", names nothing, and neither does an empty text.
TEST(LoginStackTextsTest, NsswitchLineNamesTheService) {
  const std::vector<NamingCase> cases = {
      {"passwd: files sss\n", true},
      {"passwd:\tfiles systemd [NOTFOUND=return] sss\n", true},
      {"group: files sss\npasswd: files systemd\n", false},
      {"# passwd: files sss\npasswd: files\n", false},
      {"passwd: files # sss\n", false},
      {"passwd: files sssd\n", false},
      {"passwd files sss\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Streaming the text after the check makes a failing case show which input it was.
    EXPECT_EQ(nsswitchNamesService(c.text, "passwd", "sss"), c.named) << c.text;
  }
}

// The module counts whether it is named bare or by a full path, and with bracketed controls or
// trailing arguments around it. It must be the whole file name, so "pam_sss.so.old" and
// "my_pam_sss.so" do not count, and a commented-out line is ignored.
TEST(LoginStackTextsTest, PamStackNamesTheModule) {
  const std::vector<NamingCase> cases = {
      {"auth [success=1 default=ignore] pam_sss.so use_first_pass\n", true},
      {"session optional /usr/lib/x86_64-linux-gnu/security/pam_sss.so\n", true},
      {"auth required pam_unix.so\n# auth sufficient pam_sss.so\n", false},
      {"auth required pam_sss.so.old\n", false},
      {"auth required my_pam_sss.so\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pamStackNamesModule(c.text, "pam_sss.so"), c.named) << c.text;
  }
}

// Times are seconds since the epoch shown as UTC, so 1765619400 becomes 2025-12-13T09:50:00Z.
// Labels are padded to 20 characters. With locked_out_count 3 and two names listed, the line adds
// "and 1 more", which is 3 - 2. An empty store_pending reads "nothing", and a reply with no health
// member reads "unknown".
TEST(StatusReportTest, JoinedMachine) {
  const auto reply = json::parse(R"({"status":true,"domain":"quorvex","joined":true,
    "joined_since":1765619400,"backend_link":"up","backend_link_since":1765619401,
    "identity_server_reachable":true,"cached_users":3,"locked_out_count":3,
    "locked_out_users":["bob@quorvex","grace@quorvex"],"store_writable":true,
    "store_failure_since":null,"store_failure":null,"store_pending":[],"version":"0.1.0"})");
  EXPECT_EQ(statusText(reply), "domain:             quorvex\n"
                               "joined since:       2025-12-13T09:50:00Z\n"
                               "backend link:       up since 2025-12-13T09:50:01Z\n"
                               "identity server:    reachable\n"
                               "cached users:       3\n"
                               "locked out offline: 3 (bob@quorvex, grace@quorvex and 1 more)\n"
                               "store:              writable\n"
                               "to be written:      nothing\n"
                               "version:            0.1.0\n"
                               "health:             unknown\n");
  // The JSON form must equal the reply minus its "status" member, with every other member
  // unchanged. The lambda builds that expected value from a copy of the reply.
  EXPECT_EQ(json::parse(statusJson(reply)), [&] {
    auto rest = reply;
    rest.erase("status");
    return rest;
  }());
  // There is no newline anywhere in the JSON form, not even at the end, so it stays one line.
  EXPECT_EQ(statusJson(reply).find('\n'), std::string::npos);
}

// An empty domain reads "(not joined)" and a null joined_since reads "-". A backend_link_since of
// 0 is still shown as a time, the epoch, and is not treated as absent. A store failure shows both
// its time and its reason, and the pending names are joined with ", ".
TEST(StatusReportTest, MachineNotJoinedOrReplyIncomplete) {
  const auto notJoined = json::parse(R"({"status":true,"domain":"","joined":false,
    "joined_since":null,"backend_link":"down","backend_link_since":0,
    "identity_server_reachable":false,"cached_users":0,"locked_out_count":0,
    "locked_out_users":[],"store_writable":false,"store_failure_since":1765619402,
    "store_failure":"database statement failed: database or disk is full",
    "store_pending":["CACHE","JOIN_TOKENS","configuration"],"version":"0.1.0"})");
  EXPECT_EQ(statusText(notJoined),
            "domain:             (not joined)\n"
            "joined since:       -\n"
            "backend link:       down since 1970-01-01T00:00:00Z\n"
            "identity server:    not reachable\n"
            "cached users:       0\n"
            "locked out offline: 0\n"
            "store:              not writable since 2025-12-13T09:50:02Z: database statement "
            "failed: database or disk is full\n"
            "to be written:      CACHE, JOIN_TOKENS, configuration\n"
            "version:            0.1.0\n"
            "health:             unknown\n");
  // Members that are missing read "unknown". So does a null joined_since while joined is true,
  // where the not-joined case above showed "-". A negative cached_users also reads "unknown". A
  // missing identity_server_reachable, however, reads "not reachable".
  const auto sparse = json::parse(R"({"status":true,"joined":true,"joined_since":null,
    "cached_users":-1})");
  EXPECT_EQ(statusText(sparse), "domain:             unknown\n"
                                "joined since:       unknown\n"
                                "backend link:       unknown since unknown\n"
                                "identity server:    not reachable\n"
                                "cached users:       unknown\n"
                                "locked out offline: unknown\n"
                                "store:              unknown\n"
                                "to be written:      unknown\n"
                                "version:            unknown\n"
                                "health:             unknown\n");
}

// The health block of a daemon that has worked a while, and of one that has answered nothing.
TEST(StatusReportTest, HealthBlock) {
  // Each counter is shown by its totals and then by its last_60s values in the same order.
  // Latencies in seconds are shown in milliseconds to three decimals: 0.000016384 gives 0.016,
  // 0.00131072 gives 1.311 and 0.0042 gives 4.200. The look-up count comes from replies.last_60s,
  // which is 13, and the sum does not appear. A link_up_seconds of 11040 is 3 * 3600 + 4 * 60,
  // shown as "3h 4m".
  const auto busy = json::parse(R"({"status":true,"health":{"since":1765619400,
    "lookups":{"memory":{"total":1200,"last_60s":12},"backend":{"total":15,"last_60s":0},
      "offline":{"total":3,"last_60s":0},"failed":{"total":2,"last_60s":1}},
    "lookup_latency_seconds":{"replies":{"total":1220,"last_60s":13},"sum":0.5,
      "p50":0.000016384,"p99":0.00131072,"max":0.0042},
    "sign_ins":{"online":{"total":4,"last_60s":1},"offline":{"total":1,"last_60s":0},
      "refused":{"total":2,"last_60s":0},"locked_out":{"total":0,"last_60s":0}},
    "link_drops":{"total":2,"last_60s":0},"link_up_seconds":11040,
    "pushed_messages":{"leave":{"total":0,"last_60s":0},"update":{"total":1,"last_60s":0},
      "install":{"total":0,"last_60s":0},"revoke":{"total":1,"last_60s":1},
      "other":{"total":0,"last_60s":0}},
    "store_writes_pending":1,"store_write_failures":{"total":3,"last_60s":1}}})");
  const auto text = statusText(busy);
  // Only the tail from "health:" on is compared, because every line above it reads unknown for
  // this reply.
  EXPECT_EQ(text.substr(text.find("health:")),
            "health:\n"
            "  since:            2025-12-13T09:50:00Z\n"
            "  look-ups:         memory 1200, backend 15, offline 3, failed 2; last 60 s: 12, 0, "
            "0, 1\n"
            "  look-up latency:  p50 0.016 ms, p99 1.311 ms, max 4.200 ms (13 look-ups in the "
            "last 60 s)\n"
            "  sign-ins:         online 4, offline 1, refused 2, locked out 0; last 60 s: 1, 0, 0, "
            "0\n"
            "  link drops:       2; last 60 s: 0\n"
            "  link up for:      3h 4m\n"
            "  pushed messages:  leave 0, update 1, install 0, revoke 1, other 0; last 60 s: 0, 0, "
            "0, 1, 0\n"
            "  store writes:     1 pending, failed 3; last 60 s: 1\n");
  // A health block with only "since" and a null link_up_seconds still yields a latency line and a
  // link line, each with its own wording.
  const auto idle = statusText(json::parse(R"({"status":true,"health":{"since":1765619400,
    "link_up_seconds":null}})"));
  EXPECT_NE(idle.find("  look-up latency:  no look-up in the last 60 s\n"), std::string::npos);
  EXPECT_NE(idle.find("  link up for:      (down)\n"), std::string::npos);
}

} // namespace
