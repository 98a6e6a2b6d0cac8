// The station's port router, case by case: a port list that the test sets, jobs that tell what
// the test says they tell, and the actions the router answers with.
#include "service/port_router.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using wux::service::Admission;
using wux::service::DeviceKey;
using wux::service::ListedPort;
using wux::service::PortRouter;
using wux::service::RoutedEnd;
using Action = PortRouter::Action;
using Kind = PortRouter::Action::Kind;
using State = PortRouter::PortState;

// kA and kB share all their identity words and differ only in the IMEI, so a router that compared
// the words alone would take one for the other.
const DeviceKey kA{0x7E8, 0x4B3A2918, 0x10005, 700000000000001};
const DeviceKey kB{0x7E8, 0x4B3A2918, 0x10005, 700000000000002};
// Another device under kA's IMEI: other identity words.
const DeviceKey kAOther{0x7E9, 0x4B3A2918, 0x10005, 700000000000001};

// The router numbers the jobs itself, from 1 in the order it starts them, and a probe takes a
// number just as a full job does. The expected numbers therefore depend on all the steps before.
Action Start(int job, const std::string& port) {
  return {Kind::Start, job, port};
}
Action Probe(int job, const std::string& port) {
  return {Kind::Probe, job, port};
}
// The number here is that of a job that already runs and waits for its device; an offer starts no
// new job and uses up no number.
Action Offer(int job, const std::string& port) {
  return {Kind::Offer, job, port};
}

// Actions are compared as text, so a failure shows both sides in readable form and the order
// counts. Start(1, "A") and Start(2, "B") give "start 1 A; start 2 B; ", and an empty list gives
// "(nothing)".
std::string Text(const std::vector<Action>& actions) {
  std::string text;
  for (const Action& a : actions) {
    text += (a.kind == Kind::Start   ? "start "
             : a.kind == Kind::Probe ? "probe "
                                     : "offer ") +
            std::to_string(a.job) + " " + a.port + "; ";
  }
  return text.empty() ? "(nothing)" : text;
}

// The station's side: the ports there now, each leading to a line of its own.
struct Bench {
  // The first setting is the number of devices after which the run is complete, the second the
  // number of jobs at a time; 0 sets no limit. So {1, 0} is a run for one device and {0, 1} one
  // job after another.
  explicit Bench(PortRouter::Settings settings) : router(settings) {}
  // Takes the full list each time: a port that was there before and is not named now has gone
  // away.
  std::vector<Action> Ports(const std::vector<std::string>& paths) {
    std::vector<ListedPort> listed;
    for (const std::string& p : paths) listed.push_back({p, "/dev/pts/" + p});
    // The router first has to learn of the ports and is then asked what to do; the change of the
    // list by itself hands out no actions.
    router.PortsNow(listed);
    return router.Route();
  }
  // A job that uploaded its firmware and now waits for its device.
  void Flashed(int job) { router.AwaitingReturn(job); }
  PortRouter router;
};

// One step of a case: what happens, and the actions the router must answer with (checked when
// `expect` is given).
struct Step {
  std::string what;
  std::function<std::vector<Action>(Bench&)> act;
  // An empty vector is a check too, that the router does nothing; only an empty optional leaves
  // the step's answer unchecked.
  std::optional<std::vector<Action>> expect;
};
struct Case {
  std::string name;
  PortRouter::Settings settings;
  std::vector<Step> steps;
  std::function<void(Bench&)> check;  // at the end
};

// Asks again with the ports as they are, for the steps in which a job told something and no port
// came or went.
std::vector<Action> Routed(Bench& b) {
  return b.router.Route();
}

// The steps of a case build on one another in one router, so a step put in or taken out shifts the
// job numbers expected after it.
TEST(PortRouter, RoutesEveryCaseToTheRightJob) {
  const std::vector<Case> cases = {
      {"a port that appears gets a job, one port one job",
       {},
       {{"A and B appear",
         [](Bench& b) {
           return b.Ports({"A", "B"});
         },
         std::vector{Start(1, "A"), Start(2, "B")}},
        {"nothing new",
         [](Bench& b) {
           // The same list again must lead to nothing: both ports are owned, and a repeated
           // listing is not a new arrival.
           return b.Ports({"A", "B"});
         },
         std::vector<Action>{}}},
       [](Bench& b) {
         EXPECT_EQ(b.router.StateOf("A"), State::Owned);
         EXPECT_EQ(b.router.running(), 2);
       }},
      {"the jobs limit holds ports back until a job ends",
       {0, 1},
       {{"A and B appear",
         [](Bench& b) {
           return b.Ports({"A", "B"});
         },
         std::vector{Start(1, "A")}},
        {"job 1 identifies and ends ok",
         [](Bench& b) {
           // B was held back only by the limit of one job, so the end of job 1 is enough to start
           // it; no new port list is needed.
           EXPECT_EQ(b.router.Identified(1, kA), Admission::GoOn);
           b.router.Ended(1, RoutedEnd::Ok);
           return Routed(b);
         },
         std::vector{Start(2, "B")}}},
       [](Bench& b) { EXPECT_EQ(b.router.StateOf("A"), State::Handled); }},
      {"handover: the flashed device on a new port goes to the job that waits for it",
       {1, 0},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"job 1 identifies kA, flashes, waits; A goes away",
         [](Bench& b) {
           // From here on the run's only place is taken by job 1, which still counts as running
           // while its device restarts and its port is gone.
           b.router.Identified(1, kA);
           b.Flashed(1);
           return b.Ports({});
         },
         std::vector<Action>{}},
        {"C appears: only looked at (the count is taken)", [](Bench& b) { return b.Ports({"C"}); },
         std::vector{Probe(2, "C")}},
        {"kA there: handed over, offered to job 1 once the look ended",
         [](Bench& b) {
           // The key is the one job 1 waits for. The port stays owned by the look until that has
           // ended, because its job still has the line open; an offer before that would send job 1
           // to a port in use.
           EXPECT_EQ(b.router.Identified(2, kA), Admission::HandOver);
           EXPECT_EQ(b.router.StateOf("C"), State::Owned);
           b.router.Ended(2, RoutedEnd::HandedOver);
           EXPECT_EQ(b.router.StateOf("C"), State::Handed);
           return Routed(b);
         },
         std::vector{Offer(1, "C")}},
        {"found again there, ends ok",
         [](Bench& b) {
           b.router.FoundAgain(1, "C");
           b.router.Ended(1, RoutedEnd::Ok);
           return Routed(b);
         },
         std::vector<Action>{}}},
       [](Bench& b) {
         EXPECT_EQ(b.router.counts().ok, 1);
         // Two jobs ran, but the look that handed its port over is not counted, so one device
         // gives one result.
         EXPECT_EQ(b.router.counts().Total(), 1);
         EXPECT_TRUE(b.router.Done());
       }},
      {"a handover waits while the job tries another port",
       {},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"job 1 flashes; A gone, B and C appear",
         [](Bench& b) {
           // The same course as in the case before but with no count set, so the new ports get
           // full jobs and not mere looks.
           b.router.Identified(1, kA);
           b.Flashed(1);
           return b.Ports({"B", "C"});
         },
         std::vector{Start(2, "B"), Start(3, "C")}},
        {"B is job 1's device: handed over and offered",
         [](Bench& b) {
           b.router.Identified(2, kA);
           b.router.Ended(2, RoutedEnd::HandedOver);
           return Routed(b);
         },
         std::vector{Offer(1, "B")}},
        {"C also says kA (a second answer) while job 1 tries B: C waits",
         [](Bench& b) {
           // A waiting job tries one port at a time. C is kept for job 1 and is not offered yet,
           // since job 1 is still busy with B.
           EXPECT_EQ(b.router.Identified(3, kA), Admission::HandOver);
           b.router.Ended(3, RoutedEnd::HandedOver);
           return Routed(b);
         },
         std::vector<Action>{}},
        {"B was not it after all: C is offered next",
         [](Bench& b) {
           // One round then does both: C, kept back until now, goes to job 1, and B is free for a
           // job of its own. The offer comes before the start, although B is listed first.
           b.router.LetGo(1, "B", true);
           return Routed(b);
         },
         std::vector{Offer(1, "C"), Start(4, "B")}}},
       [](Bench& b) { EXPECT_EQ(b.router.StateOf("C"), State::Owned); }},
      {"a port looked at holds nobody's device: left until another flashed device is awaited",
       {1, 0},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"B appears while job 1 runs: nothing may start, nobody waits",
         [](Bench& b) {
           // The count of 1 is taken and no flashed device is awaited yet, so a look at B could
           // lead nowhere and is not made.
           b.router.Identified(1, kA);
           return b.Ports({"A", "B"});
         },
         std::vector<Action>{}},
        {"job 1 flashes: B is looked at",
         [](Bench& b) {
           // A never went away, so job 1's own port is offered to it at once; B is looked at in
           // the same round, as the device might have come back there.
           b.Flashed(1);
           return Routed(b);
         },
         std::vector{Offer(1, "A"), Probe(2, "B")}},
        {"B is kB: released, not looked at again",
         [](Bench& b) {
           // kB is not awaited, and the count leaves no place for it, so the port is let go.
           // Probed marks it as known not to hold the awaited device, which keeps the next round
           // from looking again.
           EXPECT_EQ(b.router.Identified(2, kB), Admission::Release);
           b.router.Ended(2, RoutedEnd::Released);
           EXPECT_EQ(b.router.StateOf("B"), State::Probed);
           return Routed(b);
         },
         std::vector<Action>{}},
        {"job 1 lets go of its own port where nothing spoke: it is tried again, B is not",
         [](Bench& b) {
           // The job's own port goes straight back to it, as the device may still be restarting
           // there. Compare the case before, where LetGo with true opened the port to a new job.
           b.router.LetGo(1, "A", false);
           EXPECT_EQ(b.router.StateOf("A"), State::Owned);
           return Routed(b);
         },
         std::vector{Offer(1, "A")}}},
       nullptr},
      {"same name: the flashed device back under its old name is offered to its job first",
       {},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"flashed, A goes away",
         [](Bench& b) {
           // The job is waiting before the port goes, so the name's return is taken as its
           // device's return. Without the wait, a returning name would be a new arrival.
           b.router.Identified(1, kA);
           b.Flashed(1);
           return b.Ports({});
         },
         std::vector<Action>{}},
        {"A is back: offered to job 1, no new job", [](Bench& b) { return b.Ports({"A"}); },
         std::vector{Offer(1, "A")}},
        {"found again on its own port, ok",
         [](Bench& b) {
           b.router.FoundAgain(1, "A");
           b.router.Ended(1, RoutedEnd::Ok);
           return Routed(b);
         },
         std::vector<Action>{}}},
       [](Bench& b) {
         EXPECT_EQ(b.router.StateOf("A"), State::Handled);
         EXPECT_EQ(b.router.counts().ok, 1);
       }},
      {"crosswise: two flashed devices come back on each other's new ports",
       {2, 0},
       {{"A and B",
         [](Bench& b) {
           return b.Ports({"A", "B"});
         },
         std::vector{Start(1, "A"), Start(2, "B")}},
        {"both flashed, both ports gone, C and D appear",
         [](Bench& b) {
           // Both places of the count of 2 are taken by waiting jobs, so C and D are only looked
           // at.
           b.router.Identified(1, kA);
           b.router.Identified(2, kB);
           b.Flashed(1);
           b.Flashed(2);
           return b.Ports({"C", "D"});
         },
         std::vector{Probe(3, "C"), Probe(4, "D")}},
        {"C holds kB, D holds kA",
         [](Bench& b) {
           // The match goes by the device found and not by the order of ports or jobs: C leads to
           // job 2 and D to job 1. Both offers can go out in one round because they are for
           // different jobs.
           EXPECT_EQ(b.router.Identified(3, kB), Admission::HandOver);
           EXPECT_EQ(b.router.Identified(4, kA), Admission::HandOver);
           b.router.Ended(3, RoutedEnd::HandedOver);
           b.router.Ended(4, RoutedEnd::HandedOver);
           return Routed(b);
         },
         std::vector{Offer(2, "C"), Offer(1, "D")}}},
       nullptr},
      {"a device back as another device (other identity words, same IMEI) is not the job's",
       {},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"flashed, A gone, C appears",
         [](Bench& b) {
           b.router.Identified(1, kA);
           b.Flashed(1);
           return b.Ports({"C"});
         },
         std::vector{Start(2, "C")}},
        {"C is kA's IMEI with other words: a job of its own",
         [](Bench& b) {
           // The whole key has to match. On the IMEI alone this would be a handover, and job 1
           // would carry on with a device it never flashed. With no count set, the device goes on
           // in job 2.
           EXPECT_EQ(b.router.Identified(2, kAOther), Admission::GoOn);
           return Routed(b);
         },
         std::vector<Action>{}}},
       [](Bench& b) { EXPECT_EQ(b.router.StateOf("C"), State::Owned); }},
      {"a port that vanishes while offered: the job waits on, the next port is tried",
       {1, 0},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"flashed, A gone, C appears and holds kA",
         [](Bench& b) {
           b.router.Identified(1, kA);
           b.Flashed(1);
           // The answer is dropped here, but it starts the look with number 2 that the next two
           // lines speak for.
           b.Ports({"C"});
           b.router.Identified(2, kA);
           b.router.Ended(2, RoutedEnd::HandedOver);
           return Routed(b);
         },
         std::vector{Offer(1, "C")}},
        {"C vanishes; the job lets go of it; D appears",
         [](Bench& b) {
           // The port goes while job 1 is still trying it. Only when the job lets go does it
           // become Gone, and not Waiting, because it is no longer in the list; job 1 waits on, so
           // D is looked at for it.
           b.Ports({});
           b.router.LetGo(1, "C", true);
           EXPECT_EQ(b.router.StateOf("C"), State::Gone);
           return b.Ports({"D"});
         },
         std::vector{Probe(3, "D")}}},
       nullptr},
      {"a job that ends while trying an offered port leaves that port to a new job",
       {},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"flashed, A gone, C holds kA, offered",
         [](Bench& b) {
           b.router.Identified(1, kA);
           b.Flashed(1);
           b.Ports({"C"});
           b.router.Identified(2, kA);
           b.router.Ended(2, RoutedEnd::HandedOver);
           return Routed(b);
         },
         std::vector{Offer(1, "C")}},
        {"job 1 runs out of time there",
         [](Bench& b) {
           // The end of the job frees the port it was trying. Nobody waits for that device any
           // more, so C gets a full job like a new arrival.
           b.router.Ended(1, RoutedEnd::Failed);
           return Routed(b);
         },
         std::vector{Start(3, "C")}}},
       nullptr},
      {"a new port that would not open while a flashed device is awaited is looked at again",
       {1, 0},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"flashed, A gone, C appears",
         [](Bench& b) {
           b.router.Identified(1, kA);
           b.Flashed(1);
           return b.Ports({"C"});
         },
         std::vector{Probe(2, "C")}},
        {"C would not open (another program held it a moment): looked at again",
         [](Bench& b) {
           // While somebody waits, a port that gave no device goes back to Waiting and not to
           // Handled, since the awaited device may be on it and only slow to answer. The new look
           // gets a new number, 3.
           b.router.Ended(2, RoutedEnd::NoDevice);
           EXPECT_EQ(b.router.StateOf("C"), State::Waiting);
           return Routed(b);
         },
         std::vector{Probe(3, "C")}},
        {"this time it is the flashed device: handed over",
         [](Bench& b) {
           EXPECT_EQ(b.router.Identified(3, kA), Admission::HandOver);
           b.router.Ended(3, RoutedEnd::HandedOver);
           return Routed(b);
         },
         std::vector{Offer(1, "C")}}},
       nullptr},
      {"a port without a device is left alone after a few looks, and when nobody waits",
       {},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"nothing identifies on A, nobody waits: left alone",
         [](Bench& b) {
           // With nobody waiting, one look without a device is enough to leave the port alone; the
           // next step shows the longer patience.
           b.router.Ended(1, RoutedEnd::NoDevice);
           EXPECT_EQ(b.router.StateOf("A"), State::Handled);
           return Routed(b);
         },
         std::vector<Action>{}},
        {"B's job flashes; C never shows a device: three more looks, then left alone",
         [](Bench& b) {
           // A is still left alone, so only B gets a job, number 2. In the next list B is gone and
           // C is new, which makes the first look at C job 3.
           b.Ports({"A", "B"});
           b.router.Identified(2, kB);
           b.Flashed(2);
           std::vector<Action> all = b.Ports({"A", "C"});
           // Ends the newest look each time and collects what follows: ending 3, 4 and 5 brings 4,
           // 5 and 6, and ending 6 brings nothing. The bound of four rounds keeps the test finite
           // if the router went on looking; a job 7 would then show in the text. The check for
           // empty guards back().
           for (int look = 0; look < 4 && !all.empty(); ++look) {
             const int job = all.back().job;
             b.router.Ended(job, RoutedEnd::NoDevice);
             const std::vector<Action> next = Routed(b);
             all.insert(all.end(), next.begin(), next.end());
           }
           EXPECT_EQ(b.router.StateOf("C"), State::Handled);
           return all;
         },
         std::vector{Start(3, "C"), Start(4, "C"), Start(5, "C"), Start(6, "C")}}},
       nullptr},
      {"a line still held under a name waits until the job lets go of it",
       {},
       {{"A appears", [](Bench& b) { return b.Ports({"A"}); }, std::vector{Start(1, "A")}},
        {"A goes away and comes back while job 1 still holds it",
         [](Bench& b) {
           // Job 1 has flashed nothing and waits for nothing, so the A that came back is not
           // offered to it. It cannot get a new job either while the old one holds a line under
           // that name.
           b.router.Identified(1, kA);
           b.Ports({});
           return b.Ports({"A"});
         },
         std::vector<Action>{}},
        {"job 1 ends: the new A gets its job",
         [](Bench& b) {
           // A failed port is otherwise left alone until somebody asks to try again. This one gets
           // a job at once because it came anew while the old job still ran.
           b.router.Ended(1, RoutedEnd::Failed);
           return Routed(b);
         },
         std::vector{Start(2, "A")}}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router for each case, so job numbers begin at 1 again and no port or device is carried
    // over.
    Bench bench(c.settings);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      const std::vector<Action> actions = step.act(bench);
      if (step.expect) {
        EXPECT_EQ(Text(actions), Text(*step.expect));
      }
    }
    // Cases that give nullptr here have no closing check; calling an empty function would throw.
    if (c.check) c.check(bench);
  }
}

TEST(PortRouter, CountsEachDeviceOnceByItsLastJob) {
  struct Ending {
    DeviceKey device;
    RoutedEnd end;
  };
  struct Case {
    std::string name;
    std::vector<Ending> endings;  // one job each, on a port of its own, in order
    int ok, failed, interrupted;
  };
  // A later ok replaces a failure and a later failure replaces an interruption, but an ok is not
  // taken back by what comes after. NoDevice and Skipped add nothing, even though these jobs had
  // identified a device.
  const std::vector<Case> cases = {
      {"failed, then serviced on its return",
       {{kA, RoutedEnd::Failed}, {kA, RoutedEnd::Ok}},
       1,
       0,
       0},
      {"ok stays ok", {{kA, RoutedEnd::Ok}, {kA, RoutedEnd::Interrupted}}, 1, 0, 0},
      {"two devices", {{kA, RoutedEnd::Failed}, {kB, RoutedEnd::Ok}}, 1, 1, 0},
      {"interrupted, then failed",
       {{kA, RoutedEnd::Interrupted}, {kA, RoutedEnd::Failed}},
       0,
       1,
       0},
      {"no device and skipped count for nothing",
       {{kA, RoutedEnd::NoDevice}, {kB, RoutedEnd::Skipped}},
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench({});
    std::vector<std::string> ports;
    int job = 0;
    for (const Ending& e : c.endings) {
      // The list only grows: the earlier ports stay in it as handled, so each round has exactly
      // one new name and brings exactly one job. The same device can thus come back on another
      // port, P0 and then P1.
      ports.push_back("P" + std::to_string(ports.size()));
      const std::vector<Action> started = bench.Ports(ports);
      // Has to stop the test here, because the next line takes the first action.
      ASSERT_EQ(started.size(), 1u) << Text(started);
      job = started[0].job;
      bench.router.Identified(job, e.device);
      bench.router.Ended(job, e.end);
    }
    EXPECT_EQ(bench.router.counts().ok, c.ok);
    EXPECT_EQ(bench.router.counts().failed, c.failed);
    EXPECT_EQ(bench.router.counts().interrupted, c.interrupted);
  }
}

// C is there from the start but gets no job, as the two places of the count go to A and B.
TEST(PortRouter, TheCountEndsTheRunAndStopStartsNothingMore) {
  Bench bench({2, 0});
  ASSERT_EQ(Text(bench.Ports({"A", "B", "C"})), Text({Start(1, "A"), Start(2, "B")}));
  bench.router.Identified(1, kA);
  bench.router.Ended(1, RoutedEnd::Failed);
  EXPECT_FALSE(bench.router.Done());
  // A failed device counts: C does not get a job while B runs.
  EXPECT_EQ(Text(bench.router.Route()), Text({}));
  // A second try on A is allowed as long as the run goes on, although no new port would get a job;
  // once the run is done it is refused, as checked below.
  EXPECT_TRUE(bench.router.MayTryAgain("A"));
  bench.router.Identified(2, kB);
  bench.router.Ended(2, RoutedEnd::Ok);
  EXPECT_TRUE(bench.router.Done());
  EXPECT_FALSE(bench.router.MayTryAgain("A"));

  Bench stopped({});
  stopped.Ports({"A"});
  // Stop does not end the job that runs: B gets nothing, but the run is done only when job 1 has
  // told its end, and that end is still counted.
  stopped.router.Stop();
  EXPECT_EQ(Text(stopped.Ports({"A", "B"})), Text({}));
  EXPECT_FALSE(stopped.router.Done()) << "job 1 still runs";
  stopped.router.Ended(1, RoutedEnd::Interrupted);
  EXPECT_TRUE(stopped.router.Done());
  EXPECT_EQ(stopped.router.counts().interrupted, 1);
}

// An order ends the run once each of its devices is done ok: a failed one keeps it going (it may
// be plugged in again), a device outside the order does not count, and no job starts after.
TEST(PortRouter, AnOrderEndsTheRunWhenEachOfItsDevicesIsDone) {
  // Same identity words as the two ordered devices, with an IMEI that the order does not name.
  const DeviceKey kC{0x7E8, 0x4B3A2918, 0x10005, 700000000000003};
  Bench bench({});
  bench.router.SetOrder({kA.imei, kB.imei});
  ASSERT_EQ(Text(bench.Ports({"A", "B", "C"})),
            Text({Start(1, "A"), Start(2, "B"), Start(3, "C")}));
  bench.router.Identified(1, kA);
  bench.router.Identified(2, kB);
  bench.router.Identified(3, kC);
  bench.router.Ended(1, RoutedEnd::Failed);
  bench.router.Ended(3, RoutedEnd::Ok);
  // Two jobs have ended, but neither helps the order: kA failed, and kC is not part of it.
  EXPECT_FALSE(bench.router.Done());
  // Only marks the port as free for another job; the job itself comes from the next Route, with
  // number 4 after the three before.
  ASSERT_TRUE(bench.router.TryAgain("A"));
  EXPECT_EQ(Text(bench.router.Route()), Text({Start(4, "A")}));
  bench.router.Identified(4, kA);
  bench.router.Ended(4, RoutedEnd::Ok);
  EXPECT_FALSE(bench.router.Done()) << "job 2 still runs";
  bench.router.Ended(2, RoutedEnd::Ok);
  EXPECT_TRUE(bench.router.Done());
  EXPECT_EQ(Text(bench.Ports({"A", "B", "C", "D"})), Text({}));
  // kC is missing from the order but not from the count, and kA's failure gave way to its later
  // ok, so three devices stand as ok.
  EXPECT_EQ(bench.router.counts().ok, 3);
}

TEST(PortRouter, TryAgainGivesAHandledPortANewJob) {
  Bench bench({});
  bench.Ports({"A"});
  EXPECT_FALSE(bench.router.TryAgain("A")) << "a job runs on it";
  bench.router.Identified(1, kA);
  bench.router.Ended(1, RoutedEnd::Failed);
  // A failed device is not tried again by itself, however often the router is asked; it takes the
  // request in the next line.
  EXPECT_EQ(Text(bench.router.Route()), Text({}));
  EXPECT_TRUE(bench.router.TryAgain("A"));
  EXPECT_EQ(Text(bench.router.Route()), Text({Start(2, "A")}));
  // A name the router has never been told of is refused and not taken in as a new port.
  EXPECT_FALSE(bench.router.TryAgain("Z"));
}

}  // namespace
