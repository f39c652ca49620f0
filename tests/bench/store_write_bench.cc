// What the store write of one online sign-in costs, in an SQLite store on disk (a temporary
// folder, by default under /var/tmp) holding N users who each signed in and were looked up: the
// verifier goes into "CACHE" and its age into "OFFLINE_SIGN_IN". Two ways side by side:
//   separate  each document its own statement, each its own implicit transaction (two commits);
//   one       both in one transaction (one commit), as the user store writes them.
// Figures only:
//
//   build/tests/store_write_bench [--users 1000] [--writes 200] [--dir /var/tmp]
#include "core/database.h"
#include "core/zeb_storage_sqlite.h"
#include "sign_in/cache_entries.h"
#include "sign_in/user_documents.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quorvex::agent::CacheEntries;
using quorvex::agent::OfflineSignInRecord;
using quorvex::agent::UserDocuments;

struct Documents {
  nlohmann::json cache;
  nlohmann::json offline;
};

// users alice0..N-1 of dom1, each with a uid, a verifier of the usual length and a record.
Documents documentsOf(int users) {
  std::vector<std::pair<std::string, std::string>> members;
  UserDocuments::OfflineRecords records;
  for (int i = 0; i < users; ++i) {
    const auto name = "user" + std::to_string(i);
    const auto uid = std::to_string(50001 + i);
    members.emplace_back(name + "@dom1_uid", uid);
    members.emplace_back(uid, name + "@dom1");
    members.emplace_back(name, "$y$j9T$" + std::string(22, 's') + "$" + std::string(43, 'h'));
    records[name] = OfflineSignInRecord{0, 0, 1765619400};
  }
  return {UserDocuments::cacheDocument(CacheEntries::from(std::move(members))),
          UserDocuments::offlineRecordsDocument(records)};
}

struct Figures {
  double median;
  double p99;
};

template <typename Write> Figures microseconds(int writes, Write write) {
  std::vector<double> times;
  for (int i = 0; i < writes; ++i) {
    const auto start = Clock::now();
    write(i);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)]};
}

} // namespace

int main(int argc, char** argv) {
  int users = 1000;
  int writes = 200;
  std::string dir = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--users") {
      users = std::max(1, std::atoi(argv[i + 1]));
    } else if (arg == "--writes") {
      writes = std::max(1, std::atoi(argv[i + 1]));
    } else if (arg == "--dir") {
      dir = argv[i + 1];
    }
  }
  const auto folder =
      std::filesystem::path(dir) / ("store_write_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto documents = documentsOf(users);
  Figures separate{};
  Figures one{};
  {
    quorvex::Database database((folder / "store.db").string());
    quorvex::ReadWriter store(new quorvex::SQLite(database));
    store.writeDocument(UserDocuments::kCache, documents.cache);
    store.writeDocument(UserDocuments::kOfflineSignIn, documents.offline);
    // Each round changes the first user's verifier age, as a new sign-in does.
    const auto change = [&](int i) {
      documents.offline["user0"]["verifierSince"] = 1765619400 + i;
    };
    separate = microseconds(writes, [&](int i) {
      change(i);
      store.writeDocument(UserDocuments::kCache, documents.cache);
      store.writeDocument(UserDocuments::kOfflineSignIn, documents.offline);
    });
    one = microseconds(writes, [&](int i) {
      change(i);
      database.transaction([&] {
        store.writeDocument(UserDocuments::kCache, documents.cache);
        store.writeDocument(UserDocuments::kOfflineSignIn, documents.offline);
      });
    });
  }
  std::filesystem::remove_all(folder);
  std::printf("store write of one sign-in, %d cached users, %d writes, in %s\n", users, writes,
              dir.c_str());
  std::printf("  %-44s median %8.0f us   p99 %8.0f us\n", "separate (two documents, two commits)",
              separate.median, separate.p99);
  std::printf("  %-44s median %8.0f us   p99 %8.0f us\n", "one transaction (both, one commit)",
              one.median, one.p99);
  std::printf("  ratio one/separate (median)                  %.2f\n",
              one.median / separate.median);
  return 0;
}
