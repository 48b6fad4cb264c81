// A run's files, read once: the settings, the rule set in use and the
// protection list with the whitelist.
#include <mutex>
#include <optional>

#include "jobs/jobs.hpp"

namespace kirv::jobs {

// What was read, shared by the copies of a session and by the hooks of its
// Env (and of the Env's copies). The hooks get the Env they are called with,
// so nothing here holds one: an Env that held its own hooks' state would
// never be freed.
struct Session::Files {
  // Recursive: loading the protection list asks for the settings and the
  // rules through the Env's hook.
  std::recursive_mutex mu;
  std::optional<Result<config::Config>> settings;
  std::optional<Result<rulesupdate::Rules>> rules;
  std::optional<Result<std::vector<rules::Rule>>> cleaners;
  std::optional<Result<std::shared_ptr<const protect::Checker>>> protection;

  template <typename T, typename Load>
  Result<T> once(std::optional<Result<T>>& slot, Load load) {
    std::lock_guard lock(mu);
    if (!slot) slot.emplace(load());
    return *slot;
  }

  Result<config::Config> Settings(const env::Env& e) {
    return once(settings, [&] { return config::Load(e); });
  }
  Result<rulesupdate::Rules> Rules(const env::Env& e) {
    return once(rules, [&] { return rulesupdate::Active(e); });
  }
  Result<std::shared_ptr<const protect::Checker>> Protection(const env::Env& e) {
    return once(protection, [&]() -> Result<std::shared_ptr<const protect::Checker>> {
      return std::make_shared<const protect::Checker>(KIRV_TRY(protect::Load(e)));
    });
  }
  Result<std::vector<rules::Rule>> Cleaners(const env::Env& e) {
    return once(cleaners, [&]() -> Result<std::vector<rules::Rule>> {
      rulesupdate::Rules r = KIRV_TRY(Rules(e));
      return rules::Load(r.Cleaners);
    });
  }
};

Session::Session(env::Env e) : env_(std::move(e)), files_(std::make_shared<Files>()) {
  if (env_.ProtectExtra) {
    env_.ProtectExtra = [f = files_](const env::Env& e) -> Result<protect::ExtraFiles> {
      config::Config cfg = KIRV_TRY(f->Settings(e));
      rulesupdate::Rules active = KIRV_TRY(f->Rules(e));
      return protect::ExtraFiles{active.Protect, cfg.Whitelist};
    };
  }
}

Result<config::Config> Session::Settings() const { return files_->Settings(env_); }
Result<rulesupdate::Rules> Session::Rules() const { return files_->Rules(env_); }
Result<std::vector<rules::Rule>> Session::Cleaners() const { return files_->Cleaners(env_); }
Result<std::shared_ptr<const protect::Checker>> Session::Protection() const { return files_->Protection(env_); }

Result<protect::ExtraFiles> ProtectExtra(const env::Env& e) {
  config::Config cfg = KIRV_TRY(config::Load(e));
  rulesupdate::Rules active = KIRV_TRY(rulesupdate::Active(e));
  // The built-in set carries no protection files of its own here: the
  // protection module already holds the built-in list.
  return protect::ExtraFiles{active.Protect, cfg.Whitelist};
}

}  // namespace kirv::jobs
