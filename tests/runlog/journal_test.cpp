/*
 * Exercises the journal from both ends: the exact bytes that Start, Log, Close and Open put in a
 * run folder, and what Events, Salvage and Decode make of them. Random bytes are fixed where an id
 * has to be known. Write failures are provoked in a forked child under a file size limit, and the
 * parent then inspects the file that both processes see. Damaged journals are written by hand with
 * makeRun, then read, reopened and appended to. The last tests cover plan copies, Discard and a
 * journal that is a link.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/seam.hpp"
#include "base/text.hpp"
#include "fixture.hpp"
#include "safefile/safefile.hpp"

namespace kirv::runlog::fixture {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::Exists;
using testkit::ModeOf;
using testkit::ReadFile;
using testkit::WriteFile;

// A random source that hands out the given pairs of bytes in turn.
// The real machine but for its random source.
std::shared_ptr<const env::Host> withRandom(std::function<Status(unsigned char*, size_t)> random) {
  // The host is a copy, so replacing its RandomBytes does not change what SystemHost gives to
  // other tests.
  auto h = std::make_shared<env::Host>(env::SystemHost());
  h->RandomBytes = std::move(random);
  return h;
}

// There must be at least one pair; when they run out, the last one repeats. The position lives
// behind a shared pointer because copying a std::function copies its target, and the copies must
// go on from the same place.
std::function<Status(unsigned char*, size_t)> fixedRandom(std::vector<std::pair<unsigned char, unsigned char>> pairs) {
  auto next = std::make_shared<size_t>(0);
  return [pairs, next](unsigned char* buf, size_t n) -> Status {
    EXPECT_EQ(n, 2u);
    auto [a, b] = pairs[std::min(*next, pairs.size() - 1)];
    ++*next;
    buf[0] = a;
    buf[1] = b;
    return Ok();
  };
}

TEST(RunID, Pattern) {
  // "2026010-1101010-abcd" has the right length and the right characters; only its first dash is
  // one place early. A check of length and character set alone would let it through.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"20260101-101010-abcd", true},   {"20261399-999999-0000", true},  // the form only, not the date
      {"20260101-101010-ABCD", false},  {"20260101-101010-abcg", false},
      {"20260101-101010-abc", false},   {"20260101-101010-abcde", false},
      {"20260101_101010-abcd", false},  {"2026010-1101010-abcd", false},
      {"2026a101-101010-abcd", false},  {"", false},
      {"../20260101-101010-ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validID(c.id), c.ok) << c.id;
}

using StartTest = RunsTest;

TEST_F(StartTest, MakesFolderPlanCopyAndJournal) {
  e.Host = withRandom(fixedRandom({{0xab, 0x0c}}));
  plan::Plan p = samplePlan("purge");
  Time now = at("2026-03-04T22:06:07.5Z");  // the next day in the local zone
  auto run = Start(e, p, now);
  ASSERT_TRUE(run) << run.error().Message();

  // The id is the local date and time to the second, then the two random bytes in lower-case hex.
  // 22:06:07.5Z is 00:06:07 on the 5th in this zone, and the byte 0x0c keeps its leading zero,
  // giving "ab0c".
  const std::string id = "20260305-000607-ab0c";
  EXPECT_EQ((*run)->ID(), id);
  EXPECT_EQ((*run)->Kind(), "purge");
  EXPECT_EQ((*run)->Dir(), path::Join({e.RunsDir(), id}));
  EXPECT_EQ(ModeOf(e.RunsDir()), 0700u);
  EXPECT_EQ(ModeOf((*run)->Dir()), 0700u);
  EXPECT_EQ(ModeOf((*run)->Dir() + "/plan.json"), 0600u);
  EXPECT_EQ(ModeOf((*run)->Dir() + "/journal.jsonl"), 0600u);
  EXPECT_EQ(ReadFile((*run)->Dir() + "/plan.json"), planText(p));
  // The start line is in the file as soon as Start returns, and it keeps the half second that the
  // id drops.
  EXPECT_EQ(journalOf(id), "{\"time\":\"2026-03-05T00:06:07.5+02:00\",\"type\":\"start\"}\n");

  ASSERT_TRUE((*run)->Close(at("2026-03-04T22:07:00Z"), true));
  EXPECT_EQ(journalOf(id),
            "{\"time\":\"2026-03-05T00:06:07.5+02:00\",\"type\":\"start\"}\n"
            "{\"time\":\"2026-03-05T00:07:00+02:00\",\"type\":\"end\"}\n");
}

TEST_F(StartTest, SameSecondTakenIdFailsAndOtherSuffixSucceeds) {
  // The second Start draws the same pair as the first. The third pair shows that Start does not
  // draw again after a clash: if it did, the second call would succeed with the suffix 1235.
  e.Host = withRandom(fixedRandom({{0x12, 0x34}, {0x12, 0x34}, {0x12, 0x35}}));
  Time now = at("2026-03-04T05:06:07Z");
  auto first = Start(e, samplePlan("clean"), now);
  ASSERT_TRUE(first);
  std::string journal = journalOf("20260304-070607-1234");

  // 300 ms later is still the same second, so the date and time in the id do not change.
  auto second = Start(e, samplePlan("large"), now + std::chrono::milliseconds(300));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "mkdir " + path::Join({e.RunsDir(), "20260304-070607-1234"}) + ": " + ErrnoText(EEXIST));
  // The first run's files are untouched.
  EXPECT_EQ(ReadFile((*first)->Dir() + "/plan.json"), planText(samplePlan("clean")));
  EXPECT_EQ(journalOf("20260304-070607-1234"), journal);

  auto third = Start(e, samplePlan("large"), now);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ((*third)->ID(), "20260304-070607-1235");
}

TEST_F(StartTest, RandomSourceFailureMakesNothing) {
  e.Host = withRandom([](unsigned char*, size_t) -> Status { return Fail(Error::New("no entropy")); });
  auto run = Start(e, samplePlan(), at("2026-03-04T05:06:07Z"));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "no entropy");
  // The random bytes are drawn before a folder is made, so a failing source leaves nothing on
  // disk.
  EXPECT_FALSE(Exists(e.RunsDir()));
}

TEST_F(StartTest, DefaultRandomSourceGivesValidIds) {
  auto run = Start(e, samplePlan(), SystemNow());
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(validID((*run)->ID())) << (*run)->ID();
}

TEST_F(StartTest, RunsFolderThatIsALinkIsRefusedForTheJournal) {
  testkit::MakeDirs(tmp / "elsewhere", 0700);
  testkit::MakeDirs(e.StateDir, 0700);
  // The target is an existing folder with mode 0700, so the link itself is the only ground for the
  // refusal.
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), e.RunsDir().c_str()), 0);
  auto run = Start(e, samplePlan(), at("2026-03-04T05:06:07Z"));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(safefile::ErrRefused)) << run.error().Message();
  EXPECT_THAT(run.error().Message(), HasSubstr("is not a real folder"));
}

using LogTest = RunsTest;

TEST_F(LogTest, LinesAreCompactInKeyOrderWithEscapes) {
  e.Host = withRandom(fixedRandom({{0, 1}}));
  auto run = Start(e, samplePlan(), at("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(run);

  Event cmd;
  cmd.Time = at("2026-01-02T03:04:05.120Z");
  cmd.Type = kCommand;
  cmd.Item = "0003";
  cmd.From = "/Users/ann/a<b>&c \"q\"";
  cmd.Command = {"brew", "cleanup", "--prune=all"};
  // ExitCode is optional, so a zero that was set is written as "exit_code":0, while an unset one
  // leaves the key out, as the other two events show.
  cmd.ExitCode = 0;
  cmd.Reason = "exit status 1";
  Event clone;
  clone.Time = at("2026-01-02T03:04:05.000000001Z");
  clone.Type = kCloneBegin;
  clone.Item = "0004";
  clone.From = "/Users/ann/keep.jpg";
  clone.To = "/Users/ann/dup.jpg";
  clone.Bytes = 42;
  // The mode is octal here and decimal in the journal: 0100644 is 33188. The mtime is above 2^53,
  // so its last digit would be lost if the number passed through a double on the way out or back.
  clone.Identity = plan::Identity{1, 2, 0100644, 42, 1767322800000000005};
  Event bare;  // every optional field empty
  bare.Time = at("2026-01-02T03:04:06Z");
  bare.Type = kEmpty;
  for (const Event* ev : {&cmd, &clone, &bare}) ASSERT_TRUE((*run)->Log(*ev));

  // The order of keys is fixed and does not follow the order in which the fields were set: reason
  // comes before command here. Trailing zeros of a fraction are dropped, so .120 becomes .12,
  // while a single nanosecond keeps all nine digits.
  std::string want =
      "{\"time\":\"2026-01-02T05:04:05+02:00\",\"type\":\"start\"}\n"
      "{\"time\":\"2026-01-02T05:04:05.12+02:00\",\"type\":\"command\",\"item\":\"0003\","
      "\"from\":\"/Users/ann/a\\u003cb\\u003e\\u0026c \\\"q\\\"\",\"reason\":\"exit status 1\","
      "\"command\":[\"brew\",\"cleanup\",\"--prune=all\"],\"exit_code\":0}\n"
      "{\"time\":\"2026-01-02T05:04:05.000000001+02:00\",\"type\":\"clone_begin\",\"item\":\"0004\","
      "\"from\":\"/Users/ann/keep.jpg\",\"to\":\"/Users/ann/dup.jpg\",\"bytes\":42,"
      "\"identity\":{\"dev\":1,\"ino\":2,\"mode\":33188,\"size\":42,\"mtime_ns\":1767322800000000005}}\n"
      "{\"time\":\"2026-01-02T05:04:06+02:00\",\"type\":\"empty\"}\n";
  EXPECT_EQ(journalOf((*run)->ID()), want);

  auto evs = Events(e, (*run)->ID());
  ASSERT_TRUE(evs) << evs.error().Message();
  ASSERT_EQ(evs->size(), 4u);
  const Event& c = (*evs)[1];
  // The line holds local time and cmd.Time was given in UTC; they are the same instant and must
  // compare equal.
  EXPECT_EQ(c.Time, cmd.Time);
  EXPECT_EQ(c.From, cmd.From);
  EXPECT_EQ(c.Command, cmd.Command);
  EXPECT_EQ(c.ExitCode, std::optional<int>(0));
  EXPECT_EQ(c.Reason, cmd.Reason);
  EXPECT_FALSE(c.Identity);
  const Event& k = (*evs)[2];
  EXPECT_EQ(k.Time, clone.Time);
  EXPECT_EQ(k.Bytes, 42);
  EXPECT_EQ(k.Identity, clone.Identity);
  EXPECT_FALSE(k.ExitCode);
}

TEST_F(LogTest, ManyThreadsLandAsWholeLines) {
  auto run = Start(e, samplePlan(), at("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(run);
  constexpr int threadCount = 8, perThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        Event x = ev(kSkip);
        x.Item = std::to_string(t);
        // The long run of one letter per thread makes mixing visible: a line put together from two
        // threads would fail to parse or to match below.
        x.Reason = std::to_string(i) + ":" + std::string(600, static_cast<char>('a' + t));
        EXPECT_TRUE((*run)->Log(x));
      }
    });
  }
  // Close has to wait for the threads, because a Log after it fails.
  for (auto& th : threads) th.join();
  ASSERT_TRUE((*run)->Close(at("2026-01-02T03:05:00Z"), true));

  auto evs = Events(e, (*run)->ID());
  ASSERT_TRUE(evs) << evs.error().Message();
  ASSERT_EQ(evs->size(), size_t{2 + threadCount * perThread});
  // Threads may alternate in whatever order, but the lines of one thread must keep theirs, so each
  // thread has its own counter. The loop leaves out the start line and the end line, which belong
  // to no thread.
  std::vector<int> next(threadCount, 0);
  for (size_t i = 1; i + 1 < evs->size(); i++) {
    int t = std::stoi((*evs)[i].Item);
    EXPECT_EQ((*evs)[i].Reason, std::to_string(next[t]++) + ":" + std::string(600, static_cast<char>('a' + t)));
  }
}

TEST_F(LogTest, CloseTwice) {
  auto run = Start(e, samplePlan(), at("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(run);
  const std::string closed = "run " + (*run)->ID() + ": journal is closed";
  Time now = at("2026-01-02T03:05:00Z");

  ASSERT_TRUE((*run)->Close(now, true));
  std::string journal = journalOf((*run)->ID());
  EXPECT_TRUE((*run)->Close(now, false)) << "closing again without an end line is no error";
  // This call asks for an end line, which a closed journal cannot take. Unlike the call before, it
  // fails, with the same error as Log.
  auto again = (*run)->Close(now, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), closed);
  auto log = (*run)->Log(ev(kSkip));
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().Message(), closed);
  EXPECT_EQ(journalOf((*run)->ID()), journal) << "nothing was written after the first close";

  // A closed journal is not a broken one: a later Open appends again.
  auto reopened = Open(e, (*run)->ID());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_TRUE((*reopened)->Log(ev(kRestoreBegin)));
}

// What the child reports back through a pipe: one message per line.
std::string runChild(const std::function<std::string()>& body) {
  // The body runs in a forked process, so limits and signal settings made there do not reach the
  // other tests. Its findings come back as text because a failed EXPECT in the child would not be
  // counted in the parent.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // The child must leave through _exit. Returning would carry on with the rest of the test in a
  // second process, and its clean-up would remove the temporary home that the parent still uses.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The loop ends when read returns 0, which happens only after both write ends are closed. That
  // is why the parent closes its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading: a child with more output than the pipe holds would block in write
  // and never exit.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

// The journal may grow by at most `room` bytes in the child: a write past
// that fails with EFBIG (the signal it would raise is ignored).
std::string logPastLimit(Run& run, const std::string& journal, off_t room) {
  return runChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct stat st {};
    ::stat(journal.c_str(), &st);
    // The limit is a file size and not an allowance for new bytes, so room is added to the present
    // size. The hard limit is lowered too, and an unprivileged process cannot raise it again,
    // which is one more reason for the child.
    struct rlimit lim {
      static_cast<rlim_t>(st.st_size + room), static_cast<rlim_t>(st.st_size + room)
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string out;
    auto note = [&](const Status& s) { out += (s ? std::string("ok") : s.error().Message()) + "\n"; };
    // Four calls give four lines of output. This one is the first to hit the limit; the others
    // show what the run answers afterwards to a move_done, to the end line and to a Log after
    // Close.
    note(run.Log(ev(kMoveBegin, "/q/0001-a", 10)));
    note(run.Log(ev(kMoveDone, "/q/0001-a", 10)));
    note(run.Close(at("2026-01-02T03:05:00Z"), true));
    note(run.Log(ev(kSkip)));
    return out;
  });
}

TEST_F(LogTest, FailedWriteBreaksTheRunForGood) {
  auto run = Start(e, samplePlan(), at("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(run);
  const std::string journal = (*run)->Dir() + "/journal.jsonl";
  const std::string before = ReadFile(journal);

  // With no room at all, not one byte of the first line can be written, so the journal must stay
  // exactly as it was.
  std::string out = logPastLimit(**run, journal, 0);
  std::string broken = "run " + (*run)->ID() + ": journal write failed: write " + journal + ": " + ErrnoText(EFBIG);
  EXPECT_EQ(out, broken + "\n" + broken + "\n" + broken + "\n" + broken + "\n")
      << "every later Log, the end line of Close included, returns the first failure";
  EXPECT_EQ(ReadFile(journal), before);
}

TEST_F(LogTest, WriteCutOffMidLineIsRepairedByOpen) {
  auto run = Start(e, samplePlan(), at("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(run);
  const std::string id = (*run)->ID();
  const std::string journal = (*run)->Dir() + "/journal.jsonl";
  const std::string before = ReadFile(journal);

  // Room for 12 bytes lets the first write succeed in part before the limit stops the rest. This
  // leaves a real cut-off line in the file, with no newline at its end.
  std::string out = logPastLimit(**run, journal, 12);
  EXPECT_THAT(out, StartsWith("run " + id + ": journal write failed: write "));
  std::string torn = ReadFile(journal);
  ASSERT_EQ(torn.size(), before.size() + 12) << "the first line was cut off where the limit was";
  auto evs = Events(e, id);
  ASSERT_TRUE(evs) << evs.error().Message();
  EXPECT_EQ(evs->size(), 1u) << "the cut-off line reads as never written";

  auto reopened = Open(e, id);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  ASSERT_TRUE((*reopened)->Log(ev(kRestoreDone)));
  ASSERT_TRUE((*reopened)->Close(at("2026-01-02T03:06:00Z"), false));
  // Open adds both newlines: the first ends the torn line, and the second leaves an empty line
  // after it, which tells readers that the line before was cut off and is to be skipped.
  EXPECT_EQ(ReadFile(journal), torn + "\n\n" + line(ev(kRestoreDone)));
  evs = Events(e, id);
  ASSERT_TRUE(evs) << evs.error().Message();
  // The start line and the restore_done remain; the torn line between them is passed over without
  // an error.
  ASSERT_EQ(evs->size(), 2u);
  EXPECT_EQ((*evs)[1].Type, kRestoreDone);
}

using ReadTest = RunsTest;

// Cuts a journal at every byte: Events reads exactly the whole lines before
// the cut, Open ends the broken tail with two newlines (and leaves a whole
// journal alone), and lines appended after that read normally.
TEST_F(ReadTest, TornTailAtEveryOffset) {
  Event begin = ev(kMoveBegin, "/q/0001-Caches \u00e9<x>", 1234);
  begin.Item = "0001";
  Event done = begin;
  done.Type = kMoveDone;
  const std::vector<Event> whole = {startAt("2026-03-04T05:06:07.25Z"), begin, done};
  const std::string text = lines(whole);
  Event later = ev(kRestoreBegin, "/q/0001-Caches", 0);

  // Both ends are included: a cut at 0 gives an empty journal and a cut at text.size() a whole
  // one, and neither is to be repaired.
  for (size_t cut = 0; cut <= text.size(); cut++) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    std::string id = fmt::format("20260304-070607-{:04x}", cut);
    std::string prefix = text.substr(0, cut);
    makeRun(id, prefix);
    size_t complete = static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    // A cut just before a newline leaves complete JSON that still counts as torn. The newline is
    // what makes a line valid, so complete does not include it either.
    bool torn = !prefix.empty() && prefix.back() != '\n';

    auto evs = Events(e, id);
    ASSERT_TRUE(evs) << evs.error().Message();
    ASSERT_EQ(evs->size(), complete);
    for (size_t i = 0; i < complete; i++) EXPECT_EQ(line((*evs)[i]), line(whole[i]));

    auto run = Open(e, id);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(journalOf(id), prefix + (torn ? "\n\n" : "")) << "Open repairs before anything is logged";
    ASSERT_TRUE((*run)->Log(later));
    ASSERT_TRUE((*run)->Close(at("2026-03-04T05:07:00Z"), false));
    EXPECT_EQ(journalOf(id), prefix + (torn ? "\n\n" : "") + line(later));

    evs = Events(e, id);
    ASSERT_TRUE(evs) << evs.error().Message();
    // The torn line, now closed by the repair, still adds nothing to the count; only the appended
    // event does.
    ASSERT_EQ(evs->size(), complete + 1);
    EXPECT_EQ(line(evs->back()), line(later));
  }
}

// Events refuses a journal damaged in the middle; Salvage reads past the
// damage, naming each line it could not read, and sees what is appended
// after it.
TEST_F(ReadTest, BadLineInTheMiddleFailsEventsButNotSalvage) {
  const std::string id = "20260304-070607-aaaa";
  makeRun(id, line(startAt("2026-03-04T05:06:07Z")) + "{\"time\":\"2026-03-04T05:06:08Z\",\"ty\n" +
                  line(ev(kMoveBegin, "/q/0001-a", 3)) + "{\"type\":5}\n");
  auto evs = Events(e, id);
  ASSERT_FALSE(evs);
  EXPECT_THAT(evs.error().Message(), StartsWith("run " + id + ": journal line 2: "));

  auto run = Open(e, id);
  ASSERT_TRUE(run) << "Open appends; it does not read the lines";
  ASSERT_TRUE((*run)->Log(ev(kMoveDone, "/q/0001-a", 3)));
  ASSERT_TRUE((*run)->Close(at("2026-03-04T05:07:00Z"), false));

  auto got = Salvage(e, id);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<EventType> types;
  for (const Event& x : got->Events) types.push_back(x.Type);
  EXPECT_EQ(types, (std::vector<EventType>{kStart, kMoveBegin, kMoveDone}));
  ASSERT_EQ(got->Unread.size(), 2u);
  EXPECT_THAT(got->Unread[0].Message(), StartsWith("run " + id + ": journal line 2: "));
  EXPECT_THAT(got->Unread[1].Message(), StartsWith("run " + id + ": journal line 4: "));

  const std::string whole = "20260304-070607-aaae";
  makeRun(whole, lines({startAt("2026-03-04T05:06:07Z"), ev(kEnd)}));
  got = Salvage(e, whole);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Events.size(), 2u);
  EXPECT_TRUE(got->Unread.empty());
  EXPECT_TRUE(IsNotExist(Salvage(e, "20260304-070607-aaaf").error())) << "no such run";
}

TEST_F(ReadTest, LineNumbersCountEmptyLines) {
  const std::string id = "20260304-070607-aaab";
  // A repaired torn line (followed by an empty line) is skipped; the bad
  // line after it is line 4 of the file.
  makeRun(id, line(startAt("2026-03-04T05:06:07Z")) + "{\"time\":\"20\n\n" + "{\"type\":5}\n");
  auto evs = Events(e, id);
  ASSERT_FALSE(evs);
  EXPECT_THAT(evs.error().Message(), StartsWith("run " + id + ": journal line 4: "));
}

// Unknown keys and unknown types are accepted, a null counts as absent, and a missing time reads
// as the zero Time. This lets a journal with later additions still be read.
TEST_F(ReadTest, LinesAreReadLeniently) {
  const std::string id = "20260304-070607-aaac";
  makeRun(id,
          "{\"time\":\"2026-03-04T05:06:07+02:00\",\"type\":\"start\",\"future\":{\"x\":1}}\n"
          "{\"time\":\"2026-03-04T05:06:08Z\",\"type\":\"clone_done\",\"exit_code\":null,"
          "\"identity\":{\"dev\":7,\"ino\":8,\"later\":true}}\n"
          "{\"type\":\"skip\"}\n"
          "{\"type\":\"future_step\",\"item\":\"0001\"}\n");
  auto evs = Events(e, id);
  ASSERT_TRUE(evs) << evs.error().Message();
  ASSERT_EQ(evs->size(), 4u);
  EXPECT_EQ((*evs)[1].Type, kCloneDone);
  EXPECT_EQ((*evs)[2].Type, kSkip);
  // A type this version does not know is read as it is and equals none.
  EXPECT_EQ((*evs)[3].Type.Text(), "future_step");
  EXPECT_FALSE((*evs)[3].Type.Known());
  // The offset in the line counts: 05:06:07+02:00 is 03:06:07Z.
  EXPECT_EQ((*evs)[0].Time, at("2026-03-04T03:06:07Z"));
  EXPECT_FALSE((*evs)[1].ExitCode);
  ASSERT_TRUE((*evs)[1].Identity);
  EXPECT_EQ((*evs)[1].Identity->Ino, 8u);
  EXPECT_EQ((*evs)[2].Time, Time{});
}

TEST_F(ReadTest, WrongTypesFail) {
  // Each text is valid JSON, so parsing succeeds and Decode has to refuse it. 4294967296 is 2^32:
  // cut down to 32 bits it would turn into exit code 0, which reads as success.
  for (std::string bad : {"[]", "{\"time\":5}", "{\"time\":\"yesterday\"}", "{\"bytes\":1.5}",
                          "{\"exit_code\":4294967296}", "{\"command\":\"rm\"}", "{\"identity\":[]}"}) {
    SCOPED_TRACE(bad);
    json::Value v = json::Value::parse(bad);
    Event out;
    EXPECT_FALSE(Decode(v, "", &out));
  }
}

// A path cut at a NUL byte on its way to the system would name another file
// than the one the line records: undo would move that one.
TEST_F(ReadTest, NULInAPathIsRefusedNamingTheLine) {
  const std::string id = "20260304-070607-aaae";
  makeRun(id, line(startAt("2026-03-04T05:06:07Z")) +
                  "{\"type\":\"move_done\",\"item\":\"0001\",\"from\":\"/Users/ann/.claude.json\\u0000\","
                  "\"to\":\"/q/0001\"}\n");
  auto evs = Events(e, id);
  ASSERT_FALSE(evs);
  EXPECT_EQ(evs.error().Message(), "run " + id +
                                       ": journal line 2: item \"0001\": from \"/Users/ann/.claude.json\\x00\" holds a "
                                       "NUL byte");
  Event out;
  // Decode names only the field when there is no item to mention. In the case above, the item
  // comes from the line itself, and the run id and line number are put in front by Events.
  EXPECT_EQ(Decode(json::Value::parse(R"({"to":"/q/a\u0000b"})"), "", &out).error().Message(),
            "to \"/q/a\\x00b\" holds a NUL byte");
}

TEST_F(ReadTest, EmptyJournalHasNoEventsAndIsNotRepaired) {
  const std::string id = "20260304-070607-aaad";
  makeRun(id, "");
  auto evs = Events(e, id);
  ASSERT_TRUE(evs);
  EXPECT_TRUE(evs->empty());
  auto run = Open(e, id);
  ASSERT_TRUE(run);
  ASSERT_TRUE((*run)->Close(at("2026-03-04T05:07:00Z"), false));
  // An empty file has no torn line to end, so Open adds no newlines, and Close without an end line
  // leaves the file at zero bytes.
  EXPECT_EQ(journalOf(id), "");
}

TEST_F(ReadTest, InvalidIdsAreRefused) {
  // The expected error is about the id and not about a missing file, so the form is checked before
  // the id is used as part of a path.
  for (std::string id : {"../../etc", "20260304-070607-AAAA", ""}) {
    auto evs = Events(e, id);
    ASSERT_FALSE(evs);
    EXPECT_EQ(evs.error().Message(), "invalid run id " + text::Quote(id));
    auto run = Open(e, id);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message(), "invalid run id " + text::Quote(id));
  }
}

TEST_F(ReadTest, MissingFiles) {
  const std::string noJournal = "20260304-070607-0001", noPlan = "20260304-070607-0002";
  std::string dir1 = makeRun(noJournal, std::nullopt);
  std::string dir2 = makeRun(noPlan, line(startAt("2026-03-04T05:06:07Z")), std::nullopt);

  auto evs = Events(e, noJournal);
  ASSERT_FALSE(evs);
  EXPECT_TRUE(IsNotExist(evs.error()));
  EXPECT_EQ(evs.error().Message(), "open " + dir1 + "/journal.jsonl: " + ErrnoText(ENOENT));
  auto run = Open(e, noJournal);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "open " + dir1 + "/journal.jsonl: " + ErrnoText(ENOENT));
  EXPECT_FALSE(Exists(dir1 + "/journal.jsonl")) << "Open never creates a journal";

  // Here the journal exists and only the plan copy is absent. Open treats that as an error,
  // whereas a plan copy that is present but damaged merely leaves the kind empty.
  run = Open(e, noPlan);
  ASSERT_FALSE(run);
  EXPECT_TRUE(IsNotExist(run.error()));
  EXPECT_EQ(run.error().Message(), "open " + dir2 + "/plan.json: " + ErrnoText(ENOENT));
  EXPECT_TRUE(Events(e, noPlan)) << "the journal reads without its plan copy";
}

// The plan copy only names the run's kind: a damaged one must not keep
// restore or emptying from appending to the journal.
TEST_F(ReadTest, ABadPlanCopyLeavesTheKindEmpty) {
  const std::string id = "20260304-070607-0003";
  std::string full = planText(samplePlan());
  // Half of the JSON text cannot be parsed, but the file is there, and that is enough for Open.
  makeRun(id, line(startAt("2026-03-04T05:06:07Z")), full.substr(0, full.size() / 2));
  auto run = Open(e, id);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ((*run)->Kind(), "");
  ASSERT_TRUE((*run)->Log(ev(kEmpty)));
  ASSERT_TRUE((*run)->Close(at("2026-03-04T05:07:00Z"), false));
  EXPECT_EQ(Events(e, id)->back().Type, kEmpty);
}

// Only the folder of a run that never got going is removed: a plan copy
// that cannot be read, and nothing recorded beyond start and end.
TEST_F(ReadTest, DiscardRemovesOnlyRunsThatNeverGotGoing) {
  std::string full = planText(samplePlan());
  const std::string half = full.substr(0, full.size() / 2);
  const std::string startEnd = lines({startAt("2026-03-04T05:06:07Z"), ev(kEnd)});
  struct Case {
    // Removal needs all conditions at once: a plan copy that exists but cannot be read, no journal
    // or one with nothing beyond start and end, and no other file in the folder. Each row that is
    // kept breaks just one of them.
    const char* what;
    std::optional<std::string> journal, plan;
    bool removed;
    std::string extra = "";
  } cases[] = {
      {"an empty plan copy and no journal", std::nullopt, "", true},
      {"a half plan copy and a journal with its start and end", startEnd, half, true},
      {"a readable plan copy", startEnd, full, false},
      {"no plan copy", startEnd, std::nullopt, false},
      {"a move recorded", lines({startAt("2026-03-04T05:06:07Z"), ev(kMoveBegin, "/q/0001-a", 3)}), half, false},
      {"a journal line that cannot be read", startEnd + "garbage\n", half, false},
      {"another file in the run folder", std::nullopt, "", false, "notes.txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The letter b and three decimal digits form a valid four-digit hex suffix, so the first case
    // gets b001.
    const std::string id = fmt::format("20260304-070607-b{:03d}", ++n);
    std::string dir = makeRun(id, c.journal, c.plan);
    if (!c.extra.empty()) WriteFile(dir + "/" + c.extra, "x");
    // Keeping the folder is a normal outcome, not an error: the call succeeds and its value tells
    // whether the run was removed.
    auto r = Discard(e, id);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.removed);
    EXPECT_EQ(Exists(dir), !c.removed);
    // The qualified name asks the library about a run id; the plain Exists above is the testkit
    // check of a path.
    EXPECT_EQ(runlog::Exists(e, id), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(c.plan.has_value(), Exists(dir + "/plan.json")) << "nothing of it was touched";
    }
  }
}

TEST_F(ReadTest, JournalThatIsALinkIsNotAppendedTo) {
  const std::string id = "20260304-070607-0004";
  std::string dir = makeRun(id, std::nullopt);
  // The link target is an ordinary file that could be opened and appended to, so its unchanged
  // content shows that Open stopped at the link.
  WriteFile(tmp / "other", "keep\n");
  ASSERT_EQ(::symlink((tmp / "other").c_str(), (dir + "/journal.jsonl").c_str()), 0);
  auto run = Open(e, id);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(safefile::ErrRefused)) << run.error().Message();
  EXPECT_EQ(ReadFile(tmp / "other"), "keep\n");
}

}  // namespace
}  // namespace kirv::runlog::fixture
