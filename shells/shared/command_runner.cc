/*
 * Runs submitted commands on detached threads and hands each result to its callback. submit sends
 * ordered commands through one queue emptied by a single worker, and gives the others a thread
 * each, within separate limits. Both kinds share the counters in Core, changed only under its
 * lock, while handlers and callbacks run outside it. When a thread cannot start, the bookkeeping
 * is undone and the waiting calls get an error.
 */
#include "shells/shared/command_runner.h"
#include "mc-core/platform/thread.h"

#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace qm {

struct CommandRunner::Core {
  struct Job {
    std::string command;
    nlohmann::ordered_json args;
    Answer answer;
  };

  // Set in the constructor and only read afterwards, so used without the lock. Its `run` can be
  // entered from several threads at once.
  Shell::CommandHandler handler;
  CommandRunnerLimits limits;

  std::mutex lock;
  std::deque<std::shared_ptr<Job>> queue;  // ordered jobs not started yet
  // Exceeds the queue's size by one while a job runs, since that job has already left the queue.
  size_t ordered_pending = 0;              // ordered jobs waiting or running
  // Cleared only under the lock with the queue empty, so a job pushed meanwhile is either seen by
  // the present worker or starts a new one.
  bool draining = false;                   // a worker is working through `queue`
  size_t parallel_running = 0;

  Result<nlohmann::ordered_json> run(const Job& job) {
    try {
      return handler.run(job.command, job.args);
    } catch (const std::exception& e) {
      return Error{"command `" + job.command + "` failed: " + e.what()};
    }
  }

  // The ordered worker: runs the queue to its end, then ends.
  static void drain(const std::shared_ptr<Core>& core) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::lock_guard hold(core->lock);
        if (core->queue.empty()) {
          core->draining = false;
          return;
        }
        job = std::move(core->queue.front());
        core->queue.pop_front();
      }
      Result<nlohmann::ordered_json> answer = core->run(*job);
      {
        std::lock_guard hold(core->lock);
        // The place is freed before the callback, so a callback that submits again does not count
        // its own finished job against the limit.
        --core->ordered_pending;
      }
      job->answer(std::move(answer));
    }
  }
};

namespace {

Error no_thread(const std::string& command, const std::system_error& e) {
  return Error{"命令 `" + command + "` 无法开始执行：" + e.what()};
}

}  // namespace

CommandRunner::CommandRunner(Shell::CommandHandler handler, CommandRunnerLimits limits)
    : core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->limits = limits;
}

void CommandRunner::submit(std::string command, nlohmann::ordered_json args, Answer answer) {
  auto job = std::make_shared<Core::Job>(Core::Job{std::move(command), std::move(args), std::move(answer)});
  std::shared_ptr<Core> core = core_;

  if (core->handler.ordered.contains(job->command)) {
    bool full = false, start_worker = false;
    {
      std::lock_guard hold(core->lock);
      full = core->ordered_pending >= core->limits.ordered;
      if (!full) {
        ++core->ordered_pending;
        core->queue.push_back(job);
        start_worker = !core->draining;
        core->draining = true;
      }
    }
    if (full)
      return job->answer(Error{"命令 `" + job->command + "` 被拒绝：已有 " + std::to_string(core->limits.ordered) +
                               " 个修改设置的命令在等待"});
    if (!start_worker) return;
    try {
      platform::start_detached_thread([core] { Core::drain(core); });
    } catch (const std::system_error& e) {
      // Other threads may have queued jobs since the lock was released, counting on this worker.
      // All are taken: with three stranded, the count drops by three, and the next submit tries a
      // new thread.
      std::deque<std::shared_ptr<Core::Job>> stranded;
      {
        std::lock_guard hold(core->lock);
        stranded.swap(core->queue);
        core->ordered_pending -= stranded.size();
        core->draining = false;
      }
      for (auto& left : stranded) left->answer(no_thread(left->command, e));
    }
    return;
  }

  bool full = false;
  {
    std::lock_guard hold(core->lock);
    full = core->parallel_running >= core->limits.parallel;
    // Reserved before the thread exists, so simultaneous submits cannot pass the limit together;
    // with 8 running, the ninth is refused.
    if (!full) ++core->parallel_running;
  }
  if (full)
    return job->answer(
        Error{"命令 `" + job->command + "` 被拒绝：已有 " + std::to_string(core->limits.parallel) + " 个命令在运行"});
  try {
    platform::start_detached_thread([core, job] {
      Result<nlohmann::ordered_json> answer = core->run(*job);
      {
        std::lock_guard hold(core->lock);
        --core->parallel_running;
      }
      job->answer(std::move(answer));
    });
  } catch (const std::system_error& e) {
    {
      std::lock_guard hold(core->lock);
      --core->parallel_running;
    }
    job->answer(no_thread(job->command, e));
  }
}

}  // namespace qm
