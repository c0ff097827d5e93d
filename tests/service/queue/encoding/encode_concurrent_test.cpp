// Runs in a process of its own: several threads make the process's first descriptions at once.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "queue/encoding/encode.h"
#include "stream_reader.h"

namespace vk::queue {
namespace {

TEST(EncodeConcurrentTest, ConcurrentFirstUseAllocatesDistinctStableIds) {
  constexpr int kThreads = 8, kRounds = 50;
  std::barrier start(kThreads);
  std::vector<std::vector<std::string>> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const bool archive = (t + i) % 2 == 0;
        model::Event ev = archive ? model::Event{"archive", model::ArchiveData{}}
                                  : model::Event{"retrieve", model::RetrieveData{}};
        std::string out;
        if (EncodeMessage(ev, &out).empty())
          outputs[t].push_back(out);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> distinct;
  for (const auto& per_thread : outputs) {
    ASSERT_EQ(per_thread.size(), size_t{kRounds});
    distinct.insert(per_thread.begin(), per_thread.end());
  }
  ASSERT_EQ(distinct.size(), 2u) << "every archive body and every retrieve body must be equal";

  std::set<int64_t> ids;
  for (const std::string& body : distinct) {
    const test::ParsedEvent p = test::Parse(body);
    EXPECT_EQ(p.descriptions.front().id, 65);  // Event is always described first
    for (const auto& d : p.descriptions) ids.insert(d.id);
  }
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(*ids.begin(), 65);
  EXPECT_EQ(*ids.rbegin(), 73);
}

}  // namespace
}  // namespace vk::queue
