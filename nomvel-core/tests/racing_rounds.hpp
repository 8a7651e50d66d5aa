#pragma once
// Rounds of a race between threads that start each round together.

#include <barrier>
#include <thread>
#include <vector>

namespace racing_rounds {

// `rounds` rounds of `threads` racers: `arm()` on the calling thread before each round, `race(t)` on racer t, all
// racers released together, and `check()` on the calling thread once every racer has finished the round. The racers
// live for all rounds: under the sanitizers a thread's start costs far more than the race, and with a thread started
// per round the first racers had mostly finished before the last began, so most rounds hardly raced.
template <class Arm, class Race, class Check>
void race_rounds(int rounds, int threads, Arm&& arm, Race&& race, Check&& check) {
  std::barrier gate(threads + 1);
  std::vector<std::jthread> racers;
  racers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    racers.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        gate.arrive_and_wait();  // armed
        race(t);
        gate.arrive_and_wait();  // finished
      }
    });
  }
  for (int round = 0; round < rounds; ++round) {
    arm();
    gate.arrive_and_wait();
    gate.arrive_and_wait();
    check();
  }
}

}  // namespace racing_rounds
