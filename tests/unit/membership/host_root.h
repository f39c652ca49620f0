// A host under a temporary root for the join's tests: the folders a desktop has, a session stack
// that already creates homes (so no pam-auth-update runs), and stubs of sss_cache and systemctl
// first on PATH that record their words.
#pragma once

#include "../test_support.h"
#include "local_client/paths.h"
#include "membership/host_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace zeb_test {

class HostRoot : public ::testing::Test {
public:
  using HostConfiguration = quorvex::agent::HostConfiguration;

  void SetUp() override {
    for (const auto* dir : {"etc/gdm3", "etc/pam.d", "etc/polkit-1", "etc/sssd", "bin"}) {
      std::filesystem::create_directories(at(dir));
    }
    writeFile(at(HostConfiguration::kCommonSession), "session optional pam_mkhomedir.so\n");
    writeFile(at(HostConfiguration::kGroupFile), "root:x:0:\n");
    write(HostConfiguration::kGdm3Conf, "[daemon]\n", 0644);
    for (const auto* name : {"sss_cache", "systemctl"}) {
      writeFile(at("bin/") + name, "#!/bin/sh\necho \"$0 $*\" >> " + at("commands") + "\n");
      ::chmod((at("bin/") + name).c_str(), 0755);
    }
    path_ = std::getenv("PATH");
    ::setenv("PATH", (at("bin") + ":" + path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }

  std::string at(const std::string& relative) const { return root_.file(relative); }
  HostConfiguration host() const { return HostConfiguration(root_.path()); }
  // Writes a host file with its mode.
  void write(const std::string& relative, const std::string& text, mode_t mode) const {
    std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
    writeFile(at(relative), text);
    ::chmod(at(relative).c_str(), mode);
  }
  // Every host file a join touches, as text ("-" when missing).
  std::string files() const {
    std::string all;
    for (const auto* relative : {HostConfiguration::kSssdConf, HostConfiguration::kGdm3Conf,
                                 HostConfiguration::kPolkitConf, HostConfiguration::kGroupFile}) {
      all += std::filesystem::exists(at(relative)) ? readFile(at(relative)) : "-";
      all += "|";
    }
    return all;
  }
  // Every file of the record kept for a purge (HostRecord), by its name in the record, with its
  // text.
  std::map<std::string, std::string> recorded() const {
    std::map<std::string, std::string> files;
    const auto folder = at(quorvex::agent::kBeforeJoinDirectory + 1) + "/";
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
          files[entry.path().string().substr(folder.size())] = readFile(entry.path().string());
        }
      }
    }
    return files;
  }
  // What the stubs ran, one line each, as "<path of the stub> <words>".
  std::string commands() const {
    return std::filesystem::exists(at("commands")) ? readFile(at("commands")) : "";
  }
  // The polkit rules folder cannot be made: a file holds its parent's name.
  void blockPolkitFolder() const {
    std::filesystem::remove_all(at("etc/polkit-1"));
    writeFile(at("etc/polkit-1"), "");
  }

  TempDir root_;
  std::string path_;
};

} // namespace zeb_test
