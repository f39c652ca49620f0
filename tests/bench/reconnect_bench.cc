// Replays the websocket reconnection rhythm for a fleet of agents through a backend outage, in
// simulated time with 1-second buckets (no network, no sleeping), and prints what the backend
// sees: the fixed rhythm the agent had before (a lost link tried at once, then every 3 s) beside
// the agent's own ReconnectBackoff, the same code the daemon runs, first with a backend that
// only refuses what it cannot complete, then with backends that also say when to come back
// (Retry-After).
//
//   reconnect_bench [--agents N] [--outage SECONDS] [--capacity UPGRADES_PER_SECOND] [--seed S]
//
// Every agent is linked (long enough for its failure count to have started again) when the
// backend goes down at second 0; every link is lost at that moment. From second OUTAGE the
// backend is back and completes CAPACITY upgrades per second; the attempts of a second beyond
// that, picked at random, are refused and count as failed attempts, as every attempt during
// the outage does. An attempt's failure is known in the second it is made. A backend that
// answers with Retry-After books each refused attempt into the first later second (from its
// return on) that it has not yet filled to nine tenths of its capacity, and tells the agent how
// far away that second is; it does so either only once back, nothing answering during the
// outage, or also during the outage, through a front that stays up and refuses with 503 (a pause
// whose end it knows). Figures only; nothing is asserted.
#include "link/reconnect_backoff.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using quorvex::agent::ReconnectBackoff;
using Clock = ReconnectBackoff::Clock;

// Longer than the longest wait, a Retry-After's included.
constexpr unsigned kRing = 1024;

struct Settings {
  unsigned agents = 100000;
  unsigned outage = 60;
  unsigned capacity = 5000;
  unsigned seed = 1;
};

// How one rhythm decides the waits of every agent of the fleet.
class Rhythm {
public:
  virtual ~Rhythm() = default;
  virtual const char* name() const = 0;
  virtual void linkUp(unsigned agent, Clock::time_point now) = 0;
  virtual unsigned linkLost(unsigned agent, Clock::time_point now, double draw) = 0;
  virtual unsigned attemptFailed(unsigned agent, double draw) = 0;
  // A refusal that came with a Retry-After; a rhythm that does not read it takes it as any
  // failed attempt.
  virtual unsigned attemptRefused(unsigned agent, unsigned /*retryAfter*/, double draw,
                                  double /*extra*/) {
    return attemptFailed(agent, draw);
  }
};

// The agent's rhythm before the backoff: a lost link is tried again at once, a failed attempt
// after 3 s, for ever.
class FixedRhythm : public Rhythm {
public:
  const char* name() const override { return "at once, then every 3 s"; }
  void linkUp(unsigned, Clock::time_point) override {}
  unsigned linkLost(unsigned, Clock::time_point, double) override { return 0; }
  unsigned attemptFailed(unsigned, double) override { return 3; }
};

class BackoffRhythm : public Rhythm {
public:
  explicit BackoffRhythm(unsigned agents) : agents_(agents) {}
  const char* name() const override { return "0-3 s, then capped backoff"; }
  void linkUp(unsigned agent, Clock::time_point now) override { agents_[agent].linkUp(now); }
  unsigned linkLost(unsigned agent, Clock::time_point now, double draw) override {
    return agents_[agent].linkLost(now, draw);
  }
  unsigned attemptFailed(unsigned agent, double draw) override {
    return agents_[agent].attemptFailed(draw);
  }
  unsigned attemptRefused(unsigned agent, unsigned retryAfter, double draw, double extra) override {
    return agents_[agent].attemptRefused(retryAfter, draw, extra);
  }

private:
  std::vector<ReconnectBackoff> agents_;
};

// What the backend answers to an attempt it refuses after its return.
class Backend {
public:
  virtual ~Backend() = default;
  // A new second begins.
  virtual void tick(unsigned /*second*/) {}
  // Whether attempts during the outage are answered (and refused) at all.
  virtual bool answersDuringOutage() const { return false; }
  // The Retry-After of an attempt refused in `second`, if any.
  virtual std::optional<unsigned> retryAfter(unsigned second) = 0;
};

class PlainRefusal : public Backend {
public:
  std::optional<unsigned> retryAfter(unsigned) override { return std::nullopt; }
};

// Spreads the refused attempts over the seconds ahead, from its return on, nine tenths of its
// capacity in each: the agents add up to a tenth to the wait at random, and the last tenth takes
// those that land in a second after the one booked for them. With `duringOutage` a front stays
// up through the outage and refuses every attempt with a Retry-After (a pause it knows the end
// of); otherwise nothing answers until the return.
class SpreadingBackend : public Backend {
public:
  SpreadingBackend(unsigned capacity, unsigned back, bool duringOutage)
      : booking_(capacity - capacity / 10), back_(back), duringOutage_(duringOutage),
        booked_(kRing, 0) {}
  bool answersDuringOutage() const override { return duringOutage_; }
  // The slot of the second just begun is free again for the second a ring's length ahead.
  void tick(unsigned second) override { booked_[second % kRing] = 0; }
  std::optional<unsigned> retryAfter(unsigned second) override {
    for (unsigned ahead = second < back_ ? back_ - second : 1; ahead < kRing; ++ahead) {
      auto& booked = booked_[(second + ahead) % kRing];
      if (booked < booking_) {
        ++booked;
        return ahead;
      }
    }
    return std::nullopt;
  }

private:
  unsigned booking_;
  unsigned back_;
  bool duringOutage_;
  std::vector<unsigned> booked_;
};

struct Figures {
  std::uint64_t refusedDuringOutage = 0;
  std::uint64_t firstSecondBack = 0;
  std::uint64_t refusedAfterReturn = 0;
  std::uint64_t peak = 0;
  unsigned peakSecond = 0;
  // Seconds from the outage start to the end of the bucket in which the share was reached;
  // 0 when it was not reached within the horizon.
  unsigned ninetyNinePercent = 0;
  unsigned allLinked = 0;
  // After the first second back, whose attempts were all decided during the outage.
  std::uint64_t peakAfterFirstSecondBack = 0;
  unsigned secondsOverCapacity = 0;
};

Figures replay(Rhythm& rhythm, Backend& backend, const Settings& settings) {
  std::mt19937_64 random(settings.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const auto at = [](long second) {
    return Clock::time_point{} + std::chrono::hours(24) + std::chrono::seconds(second);
  };
  const unsigned horizon = settings.outage + 24 * 3600;
  // buckets[t % kRing]: the agents that make an attempt in second t. No wait is longer than the
  // ring, and only the wait after a lost link, at second 0, may be 0.
  std::vector<std::vector<unsigned>> buckets(kRing);
  const auto schedule = [&buckets](unsigned agent, unsigned second, unsigned wait) {
    if (wait >= kRing) {
      std::fprintf(stderr, "a wait of %u s is longer than the bench can hold\n", wait);
      std::exit(1);
    }
    buckets[(second + wait) % kRing].push_back(agent);
  };
  for (unsigned agent = 0; agent < settings.agents; ++agent) {
    rhythm.linkUp(agent, at(-3600));
    schedule(agent, 0, rhythm.linkLost(agent, at(0), uniform(random)));
  }
  const std::uint64_t ninetyNine = (std::uint64_t{settings.agents} * 99 + 99) / 100;
  Figures figures;
  std::uint64_t linked = 0;
  for (unsigned t = 0; t < horizon && linked < settings.agents; ++t) {
    auto attempts = std::move(buckets[t % kRing]);
    buckets[t % kRing].clear();
    backend.tick(t);
    if (attempts.size() > figures.peak) {
      figures.peak = attempts.size();
      figures.peakSecond = t;
    }
    if (t == settings.outage) {
      figures.firstSecondBack = attempts.size();
    }
    if (t > settings.outage) {
      figures.peakAfterFirstSecondBack =
          std::max<std::uint64_t>(figures.peakAfterFirstSecondBack, attempts.size());
      figures.secondsOverCapacity += attempts.size() > settings.capacity ? 1 : 0;
    }
    std::size_t accepted = 0;
    if (t >= settings.outage) {
      std::shuffle(attempts.begin(), attempts.end(), random);
      accepted = std::min<std::size_t>(settings.capacity, attempts.size());
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const unsigned agent = attempts[i];
      if (i < accepted) {
        rhythm.linkUp(agent, at(t));
        continue;
      }
      const auto retryAfter = t >= settings.outage || backend.answersDuringOutage()
                                  ? backend.retryAfter(t)
                                  : std::optional<unsigned>();
      const unsigned wait =
          retryAfter ? rhythm.attemptRefused(agent, *retryAfter, uniform(random), uniform(random))
                     : rhythm.attemptFailed(agent, uniform(random));
      if (wait == 0) {
        std::fprintf(stderr, "a failed attempt is made again in the same second\n");
        std::exit(1);
      }
      schedule(agent, t, wait);
    }
    const auto refused = attempts.size() - accepted;
    (t < settings.outage ? figures.refusedDuringOutage : figures.refusedAfterReturn) += refused;
    linked += accepted;
    if (figures.ninetyNinePercent == 0 && linked >= ninetyNine) {
      figures.ninetyNinePercent = t + 1;
    }
    if (linked == settings.agents) {
      figures.allLinked = t + 1;
    }
  }
  return figures;
}

unsigned number(const char* option, const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value == 0 || value > 10000000) {
    std::fprintf(stderr, "%s: expected a whole number from 1 to 10000000, got \"%s\"\n", option,
                 text);
    std::exit(2);
  }
  return static_cast<unsigned>(value);
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; i += 2) {
    const char* option = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", option);
      std::exit(2);
    }
    unsigned* target = std::strcmp(option, "--agents") == 0     ? &settings.agents
                       : std::strcmp(option, "--outage") == 0   ? &settings.outage
                       : std::strcmp(option, "--capacity") == 0 ? &settings.capacity
                       : std::strcmp(option, "--seed") == 0     ? &settings.seed
                                                                : nullptr;
    if (target == nullptr) {
      std::fprintf(stderr,
                   "usage: %s [--agents N] [--outage SECONDS] [--capacity UPGRADES_PER_SECOND] "
                   "[--seed S]\n",
                   argv[0]);
      std::exit(2);
    }
    *target = number(option, argv[i + 1]);
  }
  return settings;
}

std::string seconds(unsigned value, unsigned from) {
  return value == 0 ? "not reached" : std::to_string(value - from) + " s";
}

std::string peak(const Figures& figures) {
  return std::to_string(figures.peak) + " (second " + std::to_string(figures.peakSecond) + ")";
}

void row(const char* label, const std::vector<std::string>& columns) {
  std::printf("%-46s", label);
  for (const auto& column : columns) {
    std::printf(" %-27s", column.c_str());
  }
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  const auto settings = parse(argc, argv);
  FixedRhythm fixed;
  PlainRefusal plain;
  SpreadingBackend afterReturn(settings.capacity, settings.outage, false);
  SpreadingBackend throughOutage(settings.capacity, settings.outage, true);
  std::vector<Figures> figures;
  figures.push_back(replay(fixed, plain, settings));
  for (Backend* backend : std::initializer_list<Backend*>{&plain, &afterReturn, &throughOutage}) {
    BackoffRhythm backoff(settings.agents);
    figures.push_back(replay(backoff, *backend, settings));
  }

  std::printf("%u agents linked; the backend is down from second 0 to %u, then completes %u "
              "upgrades/s (1-second buckets, seed %u)\n\n",
              settings.agents, settings.outage, settings.capacity, settings.seed);
  const BackoffRhythm named(0);
  row("rhythm after a lost link", {fixed.name(), named.name(), named.name(), named.name()});
  row("refusal beyond capacity", {"plain", "plain", "Retry-After", "Retry-After"});
  row("during the outage", {"no answer", "no answer", "no answer", "503, Retry-After"});
  const auto each = [&figures](const char* label, auto figure) {
    std::vector<std::string> columns;
    for (const auto& f : figures) {
      columns.push_back(figure(f));
    }
    row(label, columns);
  };
  each("refused attempts during the outage",
       [](const Figures& f) { return std::to_string(f.refusedDuringOutage); });
  each("attempts in the first second back",
       [](const Figures& f) { return std::to_string(f.firstSecondBack); });
  each("peak attempts per second", [](const Figures& f) { return peak(f); });
  each("peak attempts per second after the first back",
       [](const Figures& f) { return std::to_string(f.peakAfterFirstSecondBack); });
  each("seconds after the first back over capacity",
       [](const Figures& f) { return std::to_string(f.secondsOverCapacity); });
  each("refused attempts after the return",
       [](const Figures& f) { return std::to_string(f.refusedAfterReturn); });
  each("99% linked, from the outage start",
       [](const Figures& f) { return seconds(f.ninetyNinePercent, 0); });
  each("99% linked, from the backend's return",
       [&settings](const Figures& f) { return seconds(f.ninetyNinePercent, settings.outage); });
  each("all linked, from the outage start",
       [](const Figures& f) { return seconds(f.allLinked, 0); });
  return 0;
}
