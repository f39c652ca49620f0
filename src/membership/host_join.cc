/*
 * Carries out a join's host changes as one unit. Before each writer runs, save captures its file's
 * state and purge-record entry in saved_, and undo replays saved_ backwards. The group line and
 * the sssd restart are tracked apart, in addedGroup_, groupRecord_ and sssdRestarted_, because
 * undoing them means removing the line and restarting sssd again. repair needs no instance and
 * only writes what a joined host lacks.
 */
#include "membership/host_join.h"

#include "core/atomic_file.h"
#include "core/log.h"
#include "local_client/text_file.h"
#include "membership/host_record.h"

#include <unistd.h>

#include <exception>

namespace quorvex::agent {

HostJoin::HostJoin(HostConfiguration host) : host_(std::move(host)) {}

void HostJoin::apply(const std::string& domain) {
  try {
    applySteps(domain);
  } catch (...) {
    // undo puts back only what the steps reached so far, then the original exception propagates
    // unchanged.
    undo();
    throw;
  }
}

void HostJoin::applySteps(const std::string& domain) {
  // pam-auth-update's change is not undone: home creation at sign-in is harmless without a
  // domain, and the profile may have been enabled before.
  host_.enableHomeCreation();
  // Each save precedes its writer, so a writer that throws halfway has the file's earlier text and
  // record entry already captured.
  save(HostConfiguration::kSssdConf);
  host_.configureSssd(domain);
  save(HostConfiguration::kGdm3Conf);
  host_.configureGdm3();
  save(HostConfiguration::kPolkitConf);
  host_.configurePolkit(domain);
  const HostRecord record(host_.path(""));
  // Read before addGroupEntry, so undo can return group-added/NAME to its earlier presence or
  // absence.
  groupRecord_ = record.groupEntry(domain);
  if (host_.addGroupEntry(domain)) {
    addedGroup_ = domain;
    record.groupAdded(domain);
  }
  // Set before the call: if restartSssd throws, undo still restarts sssd so it rereads the
  // restored files.
  sssdRestarted_ = true;
  HostConfiguration::restartSssd();
}

void HostJoin::save(const char* relative) {
  const auto path = host_.path(relative);
  // A missing or non-regular file gives a state without text, which restore turns into an unlink.
  saved_.push_back({path, HostFileState::at(path), HostRecord(host_.path("")).entry(relative)});
}

void HostJoin::restore(const SavedFile& file) const {
  if (file.state.text) {
    replaceFile(file.path, *file.state.text, file.state.mode, ExistingMode::set);
  } else {
    ::unlink(file.path.c_str());
  }
  HostRecord(host_.path("")).restore(file.record);
}

void HostJoin::undo() noexcept {
  // Reverse order, so each file ends as it was before its first save in this join.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    try {
      restore(*it);
    } catch (const std::exception& e) {
      LOG(error) << "cannot undo the join's change: " << e.what();
    }
  }
  saved_.clear();
  try {
    if (addedGroup_) {
      host_.removeGroupEntry(*addedGroup_);
      HostRecord(host_.path("")).restore(groupRecord_);
    }
    if (sssdRestarted_) {
      HostConfiguration::restartSssd();
    }
  } catch (const std::exception& e) {
    LOG(error) << "cannot undo the join's change: " << e.what();
  }
  addedGroup_.reset();
  sssdRestarted_ = false;
}

void HostJoin::repair(const HostConfiguration& host, const std::string& domain) {
  const auto missing = [&host](const char* relative) {
    const auto text = readTextFile(host.path(relative));
    // An unreadable or empty file counts as missing, so an empty sssd.conf is written again too.
    return !text || text->empty();
  };
  bool sssdWritten = false;
  if (missing(HostConfiguration::kSssdConf)) {
    LOG(warning) << "joined, but " << host.path(HostConfiguration::kSssdConf)
                 << " is missing: writing it again";
    host.configureSssd(domain);
    sssdWritten = true;
  }
  if (missing(HostConfiguration::kPolkitConf)) {
    LOG(warning) << "joined, but " << host.path(HostConfiguration::kPolkitConf)
                 << " is missing: writing it again";
    host.configurePolkit(domain);
  }
  if (!host.hasGroupEntry(domain)) {
    LOG(warning) << "joined, but the group " << domain << " is missing from "
                 << host.path(HostConfiguration::kGroupFile) << ": adding it again";
    host.addGroupEntry(domain);
  }
  // Only a rewritten sssd.conf needs sssd to reread it; the polkit file and the group line cause
  // no restart here.
  if (sssdWritten) {
    HostConfiguration::restartSssd();
  }
}

} // namespace quorvex::agent
