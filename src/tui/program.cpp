// The loop: events in, Update, commands out, View drawn.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <variant>

#include "base/io.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"
#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::tui {

const Kind ErrInterrupted{"program was interrupted"};
const Kind ErrKilled{"program was killed"};
const Kind ErrBusy{"another screen is running"};

Cmd Cmd::Quit() {
  Cmd c;
  c.kind_ = Kind::kQuit;
  return c;
}

Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds[0]);
  Cmd c;
  c.kind_ = Kind::kBatch;
  c.batch_ = std::move(cmds);
  return c;
}

Cmd Cmd::Tick(Clock::duration d, std::function<Msg(Clock::time_point)> fn) {
  Cmd c;
  c.kind_ = Kind::kTick;
  c.delay_ = d;
  c.tick_ = std::move(fn);
  return c;
}

namespace {

std::atomic<bool> g_running{false};

// What other threads hand the loop besides messages.
struct KilledMsg {
  std::optional<Error> why;
};
struct InterruptedMsg {};
struct FailedMsg {
  std::exception_ptr e;
};
using LoopEvent = std::variant<Msg, KilledMsg, InterruptedMsg, FailedMsg>;

// The loop's mailbox: any thread posts, the loop takes everything at once.
class EventInbox {
 public:
  void post(LoopEvent e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_one();
  }

  // Waits for an event, until deadline when there is one, and takes all.
  std::vector<LoopEvent> take(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return !events_.empty(); };
    if (deadline)
      cv_.wait_until(lock, *deadline, ready);
    else
      cv_.wait(lock, ready);
    std::vector<LoopEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LoopEvent> events_;
};

class SelfPipe {
 public:
  ~SelfPipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Status create() {
    if (::pipe(fds_) != 0) return Fail(Error::FromErrno(errno).Wrap("pipe"));
    for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A full pipe already says all there is to say; writers never wait.
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    return Ok();
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void drain() const {
    char buf[64];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// The size of the output terminal, else of the input one, as o asks for it.
std::optional<WindowSize> sizeOf(const Options& o) {
  for (int fd : {o.Out, o.In}) {
    std::optional<WindowSize> s;
    if (o.TerminalSize)
      s = o.TerminalSize(fd);
    else if (auto p = platform::TerminalSize(fd))
      s = WindowSize{p->Cols, p->Rows};
    if (s && s->Width > 0 && s->Height > 0) return s;
  }
  return std::nullopt;
}

// The input thread. It reads only when the terminal has bytes and the loop
// still runs, and it waits on the wake pipe too, so stopping it never leaves
// a read behind that would swallow a key meant for whatever comes next.
class InputReader {
 public:
  ~InputReader() { stop(); }

  // io outlives the reader.
  void start(const Options* io, const SelfPipe* wake, const SelfPipe* resize, EventInbox* inbox) {
    io_ = io;
    in_ = io->In;
    wake_ = wake;
    resize_ = resize;
    inbox_ = inbox;
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_->writeEnd(), &b, 1);
    thread_.join();
  }

 private:
  void post(std::vector<detail::DecodedInput>& got) {
    for (auto& in : got) std::visit([this](auto& v) { inbox_->post(Msg(std::move(v))); }, in);
    got.clear();
  }

  void run() {
    detail::KeyDecoder dec;
    std::vector<detail::DecodedInput> got;
    char buf[4096];
    Clock::time_point last = Clock::now();
    const int fds[] = {wake_->readEnd(), resize_->readEnd(), in_};
    for (;;) {
      int timeout = -1;
      if (dec.pending()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(last + detail::escWait - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      auto ready = platform::WaitReadable(fds, timeout);
      if (!ready) {
        inbox_->post(KilledMsg{ready.error().Wrap("wait for input")});
        return;
      }
      if (*ready & 1) return;
      if (*ready & 2) {
        resize_->drain();
        if (auto s = sizeOf(*io_)) inbox_->post(Msg(*s));
      }
      if (*ready & 4) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        ssize_t n = ::read(in_, buf, sizeof buf);
        if (n > 0) {
          last = Clock::now();
          dec.feed(std::string_view(buf, static_cast<size_t>(n)), got);
          post(got);
        } else if (n == 0) {
          inbox_->post(KilledMsg{});
          return;
        } else if (errno != EINTR && errno != EAGAIN) {
          inbox_->post(KilledMsg{Error::FromErrno(errno).Wrap("read input")});
          return;
        }
      } else if (dec.pending() && Clock::now() >= last + detail::escWait) {
        dec.flush(got);
        post(got);
      }
    }
  }

  const Options* io_ = nullptr;
  int in_ = -1;
  const SelfPipe* wake_ = nullptr;
  const SelfPipe* resize_ = nullptr;
  EventInbox* inbox_ = nullptr;
  std::thread thread_;
  std::mutex mu_;  // held while reading, so stop knows no read is under way
  bool stopping_ = false;
};

struct Timer {
  Clock::time_point at;
  std::function<Msg(Clock::time_point)> fn;
};

}  // namespace

// One run of the loop. The members are in the order their ends must come
// in reverse: the reader stops, the terminal is restored, then the command
// functions are cancelled and waited for (the screen is back to normal
// while a slow one finishes), and only then does the mailbox go.
class eventLoop {
 public:
  eventLoop(const Context& ctx, Model& model, const Options& o)
      : ctx_(ctx), model_(model), o_(o), workers_(ctx.WithCancel()) {}

  Status run();

 private:
  void exec(Cmd cmd);
  void handle(LoopEvent& ev);
  void deliver(const Msg& msg);
  Status draw();
  Error interrupted() const;

  Context ctx_;
  Model& model_;
  Options o_;
  EventInbox inbox_;
  detail::Workers workers_;
  SelfPipe resize_, wake_;
  detail::RawTerminal term_;
  InputReader reader_;
  detail::FrameRenderer renderer_;
  std::vector<Timer> timers_;
  int width_ = 80, height_ = 24;
  bool quit_ = false;
  bool dirty_ = true;
  std::optional<Error> end_;
};

Error eventLoop::interrupted() const {
  std::vector<Error> causes{Error(ErrInterrupted)};
  if (auto e = ctx_.Err()) causes.push_back(*e);
  return Error::WithCauses(std::string(ErrInterrupted.Text), std::move(causes));
}

void eventLoop::exec(Cmd cmd) {
  switch (cmd.kind_) {
    case Cmd::Kind::kNone: return;
    case Cmd::Kind::kQuit: quit_ = true; return;
    case Cmd::Kind::kBatch:
      for (auto& c : cmd.batch_) exec(std::move(c));
      return;
    case Cmd::Kind::kTick: timers_.push_back(Timer{Clock::now() + cmd.delay_, std::move(cmd.tick_)}); return;
    case Cmd::Kind::kFn:
      workers_.submit([fn = std::move(cmd.fn_), ctx = workers_.ctx(), inbox = &inbox_] {
        try {
          Msg m = fn(ctx);
          if (!m.Empty() && !ctx.Done()) inbox->post(std::move(m));
        } catch (...) {
          inbox->post(FailedMsg{std::current_exception()});
        }
      });
      return;
  }
}

void eventLoop::deliver(const Msg& msg) {
  if (const WindowSize* s = msg.As<WindowSize>()) {
    width_ = s->Width;
    height_ = s->Height;
    renderer_.invalidate();
  }
  exec(model_.Update(msg));
  dirty_ = true;
}

void eventLoop::handle(LoopEvent& ev) {
  if (Msg* m = std::get_if<Msg>(&ev)) {
    deliver(*m);
  } else if (KilledMsg* k = std::get_if<KilledMsg>(&ev)) {
    end_ = k->why ? Error::WithCauses(std::string(ErrKilled.Text), {Error(ErrKilled), *k->why}) : Error(ErrKilled);
  } else if (std::holds_alternative<InterruptedMsg>(ev)) {
    end_ = interrupted();
  } else if (FailedMsg* f = std::get_if<FailedMsg>(&ev)) {
    std::rethrow_exception(f->e);
  }
}

Status eventLoop::draw() {
  std::string bytes = renderer_.frame(model_.View(), width_, height_);
  if (bytes.empty()) return Ok();
  return WriteFd(o_.Out, FdName(o_.Out), bytes);
}

Status eventLoop::run() {
  if (ctx_.Done()) return Fail(interrupted());
  KIRV_TRY(resize_.create());
  KIRV_TRY(wake_.create());
  KIRV_TRY(term_.enter(o_.In, o_.Out, resize_.writeEnd()));
  auto on_cancel = ctx_.OnDone([this] { inbox_.post(InterruptedMsg{}); });
  reader_.start(&o_, &wake_, &resize_, &inbox_);

  exec(model_.Init());
  if (auto s = sizeOf(o_)) deliver(Msg(*s));

  const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / detail::framesPerSecond;
  Clock::time_point last_frame{};
  while (!quit_ && !end_) {
    Clock::time_point now = Clock::now();
    if (dirty_ && now >= last_frame + frame) {
      if (auto st = draw(); !st) {
        end_ = Error::WithCauses(std::string(ErrKilled.Text), {Error(ErrKilled), st.error()});
        break;
      }
      last_frame = now;
      dirty_ = false;
    }
    std::optional<Clock::time_point> deadline;
    for (const Timer& t : timers_) deadline = deadline ? std::min(*deadline, t.at) : t.at;
    if (dirty_) deadline = deadline ? std::min(*deadline, last_frame + frame) : last_frame + frame;

    for (LoopEvent& ev : inbox_.take(deadline)) {
      handle(ev);
      if (quit_ || end_) break;
    }
    // Timers due now, earliest first; a tick may start the next one.
    now = Clock::now();
    while (!quit_ && !end_) {
      auto due =
          std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return a.at < b.at; });
      if (due == timers_.end() || due->at > now) break;
      Timer t = std::move(*due);
      timers_.erase(due);
      if (Msg m = t.fn(now); !m.Empty()) deliver(m);
    }
    if (!end_ && ctx_.Done()) end_ = interrupted();
  }

  reader_.stop();
  term_.leave();
  workers_.stop();
  // A command that failed while the loop was ending still reports it.
  for (LoopEvent& ev : inbox_.take(Clock::now())) {
    if (FailedMsg* f = std::get_if<FailedMsg>(&ev)) std::rethrow_exception(f->e);
  }
  if (end_) return Fail(*end_);
  return Ok();
}

Status Run(const Context& ctx, Model& model, const Options& options) {
  bool idle = false;
  if (!g_running.compare_exchange_strong(idle, true)) return Fail(Error(ErrBusy));
  struct ClearRunning {
    ~ClearRunning() { g_running.store(false); }
  } release;
  eventLoop p(ctx, model, options);
  return p.run();
}

}  // namespace kirv::tui
