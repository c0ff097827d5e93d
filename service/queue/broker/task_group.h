#pragma once
// Background threads owned by one object: started with Spawn, all joined by JoinAll or the
// destructor. Threads that have finished are joined (reaped) on the next Spawn, so an object
// that starts one thread per reconnection does not accumulate them.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::queue {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  // May be called from a task of this group.
  void Spawn(std::function<void()> fn) {
    std::vector<std::thread> finished;
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true, std::memory_order_release);
                          }),
                          done});
    for (auto& t : finished) t.join();  // they are past their last statement
  }

  // Joins every task, including tasks spawned while joining. REQUIRES: not called from a task
  // of this group, and the tasks are told to end first.
  void JoinAll() {
    for (;;) {
      std::vector<Task> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty())
        return;
      for (auto& t : tasks) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace vk::queue
