// The full-screen review of a plan. A cleaning command hands it a plan
// producer; the screen runs the scan and the planning in a background task
// while it shows what is being looked at, lists what was found grouped by
// risk, lets the person select items, asks for a confirmation, applies the
// selected items through the engine in a second background task while it
// shows progress, and ends on a receipt.
//
// Nothing moves before y on the confirm screen, and only the items selected
// in the list are applied; official cleanup commands are shown but never run
// from here. Every task the screen starts has ended when Run returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
#include "tui/tui.hpp"
#include "walk/walk.hpp"

namespace kirv::review {

// Makes the plan to review. Called once, off the screen's loop, with a
// context that ends when the screen closes; progress may be called from any
// thread and never waits.
using PlanFunc = std::function<kirv::Result<plan::Plan>(const Context& ctx, const walk::Progress& progress)>;

// A skip's detail ("protected:mail") turned into the reason people read;
// empty when there is none.
using WhyFunc = std::function<std::string(std::string_view detail)>;

// What the screen hands back when it closes.
struct Outcome {
  // The plan the apply was given: Result points into its items, so it
  // lives as long as this outcome does.
  std::shared_ptr<const plan::Plan> Plan;
  // What the apply did; absent when nothing was applied or the apply failed
  // before it began.
  std::optional<engine::ApplyResult> Result;
  // When y was pressed; zero when no apply started.
  Time Start{};
  // The error the apply returned.
  std::optional<kirv::Error> Err;
  // ctrl+c before the receipt, an interrupt or a lost terminal, or the
  // caller's context ended.
  bool Cancelled = false;
  // A permanent run that moved at least one item, failed none and returned
  // no error: its quarantine was emptied.
  bool Deleted = false;
};

// Run's answer: the outcome, and the plan producer's error or the
// terminal's (an interrupt or a lost terminal only sets Cancelled). The
// apply's error is in the outcome, never here.
struct [[nodiscard]] Closed {
  review::Outcome Outcome;
  std::optional<kirv::Error> Err;
};

// The review titled "review", scanning with the word "Scanning caches". Keys
// are read from io.in and the screen drawn on io.out (the command's stdin
// and stdout). Blocks until the screen closes. why may be empty.
Closed Run(const Context& ctx, const env::Env& e, const config::Config& cfg, const PlanFunc& planFn, const WhyFunc& why,
           const tui::Options& io = {});

// The same with the caller's title and the scan word "Looking" (the menu's
// tools).
Closed RunTitled(const Context& ctx, const env::Env& e, const config::Config& cfg, std::string_view title,
                 const PlanFunc& planFn, const WhyFunc& why, const tui::Options& io = {});

// How long quarantined files stay, and that they still use disk space: the
// sentence of the review's last screen and of the menu's quarantine page.
std::string RetentionText(const config::Config& cfg);

// The official commands every feature may run (engine::Options::Shapes):
// package caches, optimize, worktree removal and an app's privacy reset.
std::vector<CommandShape> CommandShapes();

}  // namespace kirv::review
