// A back end for the menu's tests: it records every call and answers from
// its fields. A page load or a restore can be held back: it then waits
// until Release (or, for a page, until its context ends) and says so.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "menu/detail.hpp"
#include "menu/menu.hpp"

namespace kirv::menu {

class FakeBackend {
 public:
  // Answers.
  std::map<std::string, Report> pages;  // by name: explain, history, doctor, settings
  Result<Quarantine> quarantine = Quarantine{};
  Report restored{"Restored 2 items from run r1.", std::nullopt};
  Report deleted{"Deleted run r1 for good. Freed 1.0 MB.", std::nullopt};
  Result<std::vector<Tool>> tools = std::vector<Tool>{};
  std::map<std::string, std::string> folders;  // typed -> absolute; others refused
  Result<std::vector<App>> apps = std::vector<App>{};
  Status launched = Ok();  // what Review, Analyze and RunTool return

  // Loads that wait for Release: page names, "restore" or "delete".
  std::vector<std::string> hold;

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Waits (10 s at most) until a call with this text has started.
  bool WaitCall(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Held calls that have returned, and whether their context had ended.
  std::vector<std::string> Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  Backend Make() {
    Backend b;
    b.Review = [this](const Context&) { return launch("review"); };
    b.Analyze = [this](const Context&) { return launch("analyze"); };
    b.Explain = [this](const Context& c) { return page("explain", c); };
    b.History = [this](const Context& c) { return page("history", c); };
    b.Doctor = [this](const Context& c) { return page("doctor", c); };
    b.Settings = [this](const Context& c) { return page("settings", c); };
    b.Quarantine = [this]() -> Result<Quarantine> {
      record("quarantine");
      return quarantine;
    };
    b.Restore = [this](const std::string& id) {
      record("restore " + id);
      wait("restore", nullptr);
      return restored;
    };
    b.Delete = [this](const std::vector<std::string>& ids) {
      record(fmt::format("delete {}", fmt::join(ids, " ")));
      wait("delete", nullptr);
      return deleted;
    };
    b.Tools = [this]() -> Result<std::vector<Tool>> {
      record("tools");
      return tools;
    };
    b.Folder = [this](const std::string& typed) -> Result<std::string> {
      record("folder " + typed);
      auto it = folders.find(typed);
      if (it == folders.end()) return Fail(Error::New("it does not exist"));
      return it->second;
    };
    b.Apps = [this](const Context&) -> Result<std::vector<App>> {
      record("apps");
      return apps;
    };
    b.RunTool = [this](const Context&, const std::string& id, const std::vector<std::string>& dirs,
                       const std::string& app) {
      return launch(fmt::format("tool {} [{}] {}", id, fmt::join(dirs, ","), app));
    };
    return b;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  Status launch(std::string call) {
    record(std::move(call));
    return launched;
  }
  Report page(const std::string& name, const Context& c) {
    record(name);
    wait(name, &c);
    auto it = pages.find(name);
    return it == pages.end() ? Report{name + " text", std::nullopt} : it->second;
  }
  // A held call waits for Release, or for its context when it has one.
  void wait(const std::string& name, const Context* c) {
    if (std::find(hold.begin(), hold.end(), name) == hold.end()) return;
    // Background() never ends: a call without a context waits for Release.
    auto wake = (c ? *c : Context::Background()).OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || (c && c->Done()); });
    ended_.push_back(name + (c && c->Done() ? " cancelled" : " finished"));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> ended_;
  bool released_ = false;
};

}  // namespace kirv::menu
