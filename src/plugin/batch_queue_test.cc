// The queue of a step of the puts, driven by scripts of arrivals, requests, answers, refusals
// and gathering windows at explicit times, without a server.
#include "plugin/batch_queue.h"

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ormix::plugin {
namespace {

using namespace std::chrono_literals;
using Time = BatchQueue::Time;
using Batch = BatchQueue::Batch;

struct NamedJob : BatchJob {
  std::string name;
};

// One call of a script, at `at` microseconds, and what the queue answers, as text:
// - "push NAME[=BYTES][/GROUP]" (1 byte, group 0 by default), or "push NAME*N" for N jobs
//   NAME0... (the answer of the last): "start" (an ordinary request), "start alone", "wake T"
//   (a wake-up asked for at T), or ""; "solo NAME[=BYTES]" the same for a job marked alone;
// - "take" (a request of the ordinary lane) and "alone" (of the alone lane): the names of the
//   jobs taken, "FIRST..LAST (N)" for more than 6, or "none" (the place given back), "start"
//   (another ordinary request starts), and "wake T";
// - "answer NAMES" (the jobs of one request taken before, in order, NAME*N for NAME0...; those
//   going again alone marked "!"): "alone N", the requests that put_back starts;
// - "expect N"; "end" (the wake-up): as push; "cancel NAME": "removed" or "";
// - "places": "ORDINARY+ALONE, N waiting".
struct Step {
  const char* op;
  int at;
  const char* want;
};

// Runs the steps of a script on one queue.
class Script {
 public:
  explicit Script(StepBounds bounds) : queue_(bounds) {}

  std::string run(const Step& step) {
    const Time now = Time{} + std::chrono::microseconds(step.at);
    std::istringstream in(step.op);
    std::string op, arg;
    in >> op;
    std::getline(in >> std::ws, arg);
    if (op == "push" || op == "solo") return push(arg, now, op == "solo");
    if (op == "take" || op == "alone") {
      const Lane lane = op == "take" ? Lane::Ordinary : Lane::Alone;
      auto taken = queue_.take(lane, now);
      std::string out = taken.jobs.empty() ? "none" : names(taken.jobs);
      if (!taken.jobs.empty()) in_flight_.push_back({std::move(taken.jobs), now, lane});
      if (taken.start_another) out += " start";
      return out + wake(taken.wake_at);
    }
    if (op == "answer") return answer(arg, now);
    if (op == "expect") {
      queue_.expect(std::stoul(arg), now);
      return "";
    }
    if (op == "end") return text(queue_.window_ended(now));
    if (op == "cancel") return queue_.remove(jobs_.at(arg).get()) ? "removed" : "";
    if (op == "places") {
      return std::to_string(queue_.in_flight().ordinary) + "+" +
             std::to_string(queue_.in_flight().alone) + ", " + std::to_string(queue_.waiting()) +
             " waiting";
    }
    return "unknown step " + op;
  }

 private:
  std::string push(const std::string& notation, Time now, bool alone) {
    if (const auto star = notation.find('*'); star != std::string::npos) {
      const int n = std::stoi(notation.substr(star + 1));
      std::string out;
      for (int i = 0; i < n; ++i)
        out = push(notation.substr(0, star) + std::to_string(i), now, alone);
      return out;
    }
    auto job = std::make_shared<NamedJob>();
    job->bytes = 1;
    job->alone = alone;
    const auto group = notation.find('/');
    if (group != std::string::npos) job->group = std::stoi(notation.substr(group + 1));
    const auto bytes = notation.find('=');
    if (bytes != std::string::npos) job->bytes = std::stoul(notation.substr(bytes + 1));
    job->name = notation.substr(0, std::min(bytes, group));
    jobs_[job->name] = job;
    return text(queue_.push(job, now));
  }

  // Answers the request in flight holding exactly the jobs named, in their order, at `now`.
  std::string answer(const std::string& notation, Time now) {
    std::vector<std::string> named, answered;
    std::istringstream in(notation);
    for (std::string word; in >> word;) {
      const bool again = word.starts_with('!');
      if (again) word.erase(0, 1);
      std::vector<std::string> each{word};
      if (const auto star = word.find('*'); star != std::string::npos) {
        each.clear();
        for (int i = 0; i < std::stoi(word.substr(star + 1)); ++i)
          each.push_back(word.substr(0, star) + std::to_string(i));
      }
      for (const std::string& name : each) {
        named.push_back(name);
        if (!again) answered.push_back(name);
        jobs_.at(name)->state = again ? JobState::GoingAlone : JobState::Done;
      }
    }
    for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
      if (split(names(it->jobs, true)) != named) continue;
      Batch sent = std::move(it->jobs);
      if (it->lane == Lane::Ordinary) queue_.answered(it->sent, now);
      in_flight_.erase(it);
      const std::size_t alone = queue_.put_back(sent);
      if (split(names(sent, true)) != answered) return "answered left " + names(sent, true);
      return "alone " + std::to_string(alone);
    }
    return "no request in flight holds " + notation;
  }

  static std::string names(const Batch& batch, bool all = false) {
    auto name = [](const auto& job) { return static_cast<const NamedJob&>(*job).name; };
    if (!all && batch.size() > 6) {
      return name(batch.front()) + ".." + name(batch.back()) + " (" + std::to_string(batch.size()) +
             ")";
    }
    std::string out;
    for (const auto& job : batch) {
      if (!out.empty()) out += ' ';
      out += name(job);
    }
    return out;
  }
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  }
  static std::string wake(const std::optional<Time>& at) {
    if (!at) return "";
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*at - Time{});
    return " wake " + std::to_string(us.count());
  }
  static std::string text(const BatchQueue::Go& go) {
    std::string out = go.requests == 0   ? ""
                      : go.requests == 1 ? "start"
                                         : "start " + std::to_string(go.requests);
    if (go.requests > 0 && go.lane == Lane::Alone) out += " alone";
    out += wake(go.wake_at);
    return out.starts_with(' ') ? out.substr(1) : out;
  }

  // A request taken and not yet answered: its jobs, when and in which lane it was taken.
  struct Sent {
    Batch jobs;
    Time sent;
    Lane lane;
  };

  BatchQueue queue_;
  std::map<std::string, std::shared_ptr<NamedJob>> jobs_;
  std::vector<Sent> in_flight_;
};

// One request in flight, 10 bytes each, no gathering; and the same with two requests, with
// gathering (10 us per job expected), and with the alone lane at two places in all.
constexpr StepBounds kOne{1, 8, 10, 0us};
constexpr StepBounds kTwo{2, 8, 10, 0us};
constexpr StepBounds kGathering{1, 8, 100, 10us};
constexpr StepBounds kTwoAlone{1, 2, 10, 0us};
// Four requests in flight sharing what waits evenly, four jobs each at least, gathering; and
// the same, not gathering, going one request at a time after an answer of 500 us or more.
constexpr StepBounds kSplit{4, 8, 1000, 10us, 4};
constexpr StepBounds kSlowSplit{4, 8, 1000, 0us, 4, 500us};

TEST(BatchQueueTest, Scripts) {
  const struct {
    const char* name;
    StepBounds bounds;
    std::vector<Step> steps;
  } cases[] = {
      {"a job goes at once; what comes meanwhile goes in the next request, all of it",
       kOne,
       {{"push a", 0, "start"},
        {"push b", 1, ""},  // the request about to start takes it
        {"take", 2, "a b"},
        {"push c", 3, ""},
        {"push d", 4, ""},
        {"places", 4, "1+0, 2 waiting"},
        {"answer a b", 10, "alone 0"},
        {"take", 10, "c d"},
        {"answer c d", 20, "alone 0"},
        {"take", 20, "none"},
        {"places", 20, "0+0, 0 waiting"},
        {"push e", 30, "start"}}},
      {"up to the requests in flight at once",
       kTwo,
       {{"push a", 0, "start"},
        {"push b", 0, ""},  // the request about to start takes it
        {"take", 0, "a b"},
        {"push c", 1, "start"},
        {"push d", 2, ""},
        {"take", 3, "c d"},
        {"push e", 4, ""},
        {"places", 4, "2+0, 1 waiting"},
        {"answer c d", 10, "alone 0"},
        {"take", 10, "e"},
        {"answer a b", 11, "alone 0"},
        {"take", 11, "none"},
        {"places", 11, "1+0, 0 waiting"}}},
      {"bytes and groups bound a request; a job larger than the bytes goes alone, beside them",
       kOne,
       {{"push x", 0, "start"},
        {"take", 0, "x"},
        {"push a=4", 1, ""},
        {"push b=4", 1, ""},
        {"push c=4", 1, ""},
        {"push d=4/1", 1, ""},
        {"push e=20/1", 1, "start alone"},
        {"push f=1/1", 1, ""},
        {"alone", 2, "e"},
        {"answer x", 5, "alone 0"},
        {"take", 5, "a b"},
        {"take", 6, "c"},
        {"take", 7, "d f"},
        {"answer e", 8, "alone 0"},
        {"alone", 8, "none"},
        {"places", 8, "1+0, 0 waiting"}}},
      {"a job alone neither waits for the ordinary requests nor holds them up",
       kOne,
       {{"push big=20", 0, "start alone"},
        {"push a", 0, "start"},
        {"alone", 1, "big"},
        {"take", 1, "a"},
        {"solo k", 2, "start alone"},  // its key was refused alone
        {"push b", 2, ""},
        {"places", 2, "1+2, 2 waiting"},
        {"alone", 3, "k"},
        {"answer a", 4, "alone 0"},
        {"take", 4, "b"},
        {"answer b", 5, "alone 0"},
        {"push big2=20", 6, "start alone"},
        {"push c", 6, ""},
        {"take", 7, "c"},
        {"answer big", 10, "alone 0"},
        {"alone", 10, "big2"}}},
      {"with the alone lane full, a job alone waits for one of its requests",
       kTwoAlone,
       {{"push x", 0, "start"},
        {"take", 0, "x"},
        {"push big1=20", 1, "start alone"},
        {"push big2=20", 1, ""},
        {"alone", 2, "big1"},
        {"answer x", 3, "alone 0"},
        {"take", 3, "none"},  // the request of the alone lane takes it
        {"answer big1", 4, "alone 0"},
        {"alone", 4, "big2"},
        {"places", 4, "0+1, 0 waiting"}}},
      {"with every place taken by ordinary requests, an ordinary place takes a job alone",
       {2, 2, 10, 0us},  // no place left for the alone lane
       {{"push x*2", 0, ""},
        {"take", 0, "x0 x1"},
        {"push y", 0, "start"},
        {"take", 0, "y"},
        {"solo big", 1, ""},
        {"answer x0 x1", 2, "alone 0"},
        {"take", 2, "big"},
        {"places", 2, "2+0, 0 waiting"}}},
      {"at most kBatchPuts jobs a request",
       {1, 8, 1000, 0us},
       {{"push x", 0, "start"},
        {"take", 0, "x"},
        {"push y*70", 1, ""},
        {"answer x", 5, "alone 0"},
        {"take", 5, "y0..y63 (64)"},
        {"take", 6, "y64 y65 y66 y67 y68 y69"}}},
      {"after a slow answer a request takes up to kSlowBatchPuts jobs, after a fast one "
       "kBatchPuts",
       {1, 8, 1000, 0us, 0, 500us},
       {{"push x", 0, "start"},
        {"take", 0, "x"},
        {"push y*600", 1, ""},
        {"answer x", 600, "alone 0"},  // slow
        {"take", 600, "y0..y511 (512)"},
        {"answer y*512", 700, "alone 0"},  // fast
        {"take", 700, "y512..y575 (64)"}}},
      {"a refused request's jobs go alone ahead of what waits, in the free places but one",
       {1, 3, 10, 0us},
       {{"push x", 0, "start"},
        {"take", 0, "x"},
        {"push a", 1, ""},
        {"push b", 1, ""},
        {"push c", 1, ""},
        {"push d", 1, ""},
        {"answer x", 2, "alone 0"},
        {"take", 2, "a b c d"},
        {"push e", 3, ""},
        {"push f", 3, ""},
        {"answer a !b !c !d", 10, "alone 2"},
        {"places", 10, "1+2, 5 waiting"},
        {"alone", 11, "b"},
        {"alone", 11, "c"},
        {"take", 11, "d"},  // the refused request's own place
        {"answer b", 20, "alone 0"},
        {"alone", 20, "none"},  // no job going alone waits
        {"answer c", 21, "alone 0"},
        {"alone", 21, "none"},
        {"answer d", 22, "alone 0"},
        {"take", 22, "e f"},
        {"places", 22, "1+0, 0 waiting"}}},
      {"the refused request's own place takes the first of its jobs",
       kOne,
       {{"push a", 0, "start"},
        {"push b", 0, ""},
        {"take", 0, "a b"},
        {"answer !a !b", 10, "alone 1"},
        {"alone", 11, "a"},
        {"take", 11, "b"},
        {"answer a", 20, "alone 0"},
        {"alone", 20, "none"},
        {"places", 20, "1+0, 0 waiting"}}},
      {"the alone lane counts the ordinary requests in flight",
       kTwoAlone,
       {{"push a", 0, "start"},
        {"push b", 0, ""},
        {"push c", 0, ""},
        {"push d", 0, ""},
        {"take", 0, "a b c d"},
        {"answer !a !b !c !d", 10, "alone 1"},
        {"alone", 11, "a"},
        {"take", 11, "b"},
        {"answer a", 20, "alone 0"},
        {"alone", 20, "c"},
        {"answer b", 21, "alone 0"},
        {"take", 21, "d"},
        {"answer c", 30, "alone 0"},
        {"alone", 30, "none"},
        {"places", 30, "1+0, 0 waiting"}}},
      {"a cancelled job leaves the queue, not its request",
       kOne,
       {{"push x", 0, "start"},
        {"take", 0, "x"},
        {"push a", 1, ""},
        {"push b", 1, ""},
        {"cancel a", 2, "removed"},
        {"cancel x", 2, ""},
        {"answer x", 5, "alone 0"},
        {"take", 5, "b"},
        {"cancel b", 6, ""}}},
      {"the jobs an answer lets go gather for the next request",
       kGathering,
       {{"push x", 0, "start"},
        {"push y", 0, ""},
        {"take", 0, "x y"},
        {"answer x y", 5, "alone 0"},
        {"expect 2", 5, ""},  // the window ends at 5 + 10 * (2 + 4)
        {"take", 5, "none"},  // nothing waits, so no wake-up yet
        {"places", 5, "0+0, 0 waiting"},
        {"push x", 10, "wake 65"},
        {"push y", 12, "start"},  // the last expected
        {"take", 12, "x y"},
        {"end", 65, ""}}},
      {"when fewer come back, what came goes at the end of the window",
       kGathering,
       {{"expect 3", 0, ""},
        {"push a", 5, "wake 70"},
        {"push b", 6, ""},
        {"end", 70, "start"},
        {"take", 70, "a b"}}},
      {"an answer letting more go moves the window on",
       kGathering,
       {{"expect 2", 0, ""},
        {"push a", 5, "wake 60"},
        {"expect 2", 50, ""},  // 3 expected, until 50 + 10 * (3 + 4)
        {"end", 60, "wake 120"},
        {"push b", 100, ""},
        {"end", 120, "start"},
        {"take", 120, "a b"}}},
      {"once a window has ended, the jobs it expected are expected no more",
       kGathering,
       {{"expect 5", 0, ""},
        {"expect 2", 100, ""},  // the window of 5 ended at 90: until 100 + 10 * (2 + 4)
        {"push a", 120, "wake 160"},
        {"push b", 130, "start"},
        {"take", 130, "a b"}}},
      {"a job coming after the window goes at once",
       kGathering,
       {{"expect 2", 0, ""}, {"push a", 60, "start"}, {"take", 60, "a"}}},
      {"a request's worth of jobs waiting does not hold back",
       kGathering,
       {{"push x", 0, "start"},
        {"take", 0, "x"},
        {"push y*10", 1, ""},
        {"expect 64", 2, ""},
        {"answer x", 3, "alone 0"},
        {"take", 3, "none wake 682"},
        {"push z*53", 4, ""},
        {"push w", 5, "start"},
        {"take", 5, "y0..w (64)"}}},
      {"the jobs in flight split evenly over the requests, each gathering for its share",
       kSplit,
       {{"push a*8", 0, ""},  // the first starts a request, which takes what waits by then
        {"push b*8", 0, ""},
        {"push c*8", 0, ""},
        {"push d*8", 0, ""},
        {"take", 1, "a0..a7 (8) start"},
        {"take", 1, "b0..b7 (8) start"},
        {"take", 1, "c0..c7 (8) start"},
        {"take", 1, "d0..d7 (8)"},
        {"places", 1, "4+0, 0 waiting"},
        {"answer a*8", 10, "alone 0"},
        {"expect 8", 10, ""},
        {"take", 10, "none"},
        {"push a0", 11, "wake 130"},  // 10 + 10 * (8 + 4)
        {"push e*6", 12, ""},
        {"push a7", 13, "start"},  // the share has come
        {"take", 13, "a0..a7 (8)"},
        {"end", 130, ""}}},
      {"a request takes no more than its share; what waits beyond goes beside it",
       kSplit,
       {{"push a*8", 0, ""},
        {"take", 1, "a0 a1 a2 a3 start"},
        {"take", 1, "a4 a5 a6 a7"},
        {"push b*3", 2, ""},  // the first starts a request: 11 in flight, shares of 6
        {"take", 3, "b0 b1 b2"},
        {"places", 3, "3+0, 0 waiting"}}},
      {"fewer jobs than two shares go as one request; one goes at once",
       kSplit,
       {{"push a*7", 0, ""},
        {"take", 1, "a0..a6 (7)"},
        {"answer a*7", 10, "alone 0"},
        {"take", 10, "none"},
        {"expect 1", 20, ""},
        {"push z", 21, "start"},
        {"take", 21, "z"}}},
      {"after a slow answer what waits goes as one request at a time, until one is fast",
       kSlowSplit,
       {{"push a*8", 0, ""},
        {"take", 1, "a0 a1 a2 a3 start"},
        {"take", 1, "a4 a5 a6 a7"},
        {"answer a*4", 600, "alone 0"},  // 599 us: slow
        {"take", 600, "none"},
        {"push b*8", 601, ""},  // one request is in flight already
        {"places", 601, "1+0, 8 waiting"},
        {"answer a4 a5 a6 a7", 700, "alone 0"},  // slow too
        {"take", 700, "b0..b7 (8)"},             // one request carries all
        {"push c", 701, ""},
        {"answer b*8", 1200, "alone 0"},  // 500 us: slow
        {"take", 1200, "c"},
        {"push d*8", 1201, ""},
        {"answer c", 1300, "alone 0"},  // fast: the split again
        {"take", 1300, "d0 d1 d2 d3 start"},
        {"take", 1300, "d4 d5 d6 d7"}}},
      {"a step without gathering expects nothing",
       kOne,
       {{"expect 3", 0, ""}, {"push a", 1, "start"}, {"take", 1, "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(c.bounds);
    for (const Step& step : c.steps) {
      EXPECT_EQ(script.run(step), step.want) << "at " << step.at << ": " << step.op;
    }
  }
}

}  // namespace
}  // namespace ormix::plugin
