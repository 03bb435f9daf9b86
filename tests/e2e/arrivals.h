// When requests to one endpoint of a test server arrived, for tests of the agent's rhythm on the
// real clock.
//
//   Arrivals beats(*server, "POST", "/api/v1/devices/heartbeat", {MakeReply(204)});
//   ... run the agent ...
//   beats.WaitFor(5, std::chrono::seconds(15));
//   EXPECT_NEAR(beats.Offsets()[1], 1.0, 0.3) << Describe(beats.Offsets());
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testserver/test_server.h"

namespace velm::e2e {

class Arrivals {
 public:
  using Clock = std::chrono::steady_clock;

  // Answers METHOD PATH of `server` with `replies` in order (the last repeats) and notes when each
  // request arrived. `server` must outlive the object's use.
  Arrivals(testing::TestServer& server, std::string method, std::string path,
           std::vector<testing::Reply> replies);
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  std::vector<Clock::time_point> Times() const;
  size_t Count() const;
  // Seconds from the first arrival to each one.
  std::vector<double> Offsets() const;
  // Seconds from each arrival to the next.
  std::vector<double> Gaps() const;
  // Waits until `n` requests have arrived or `limit` has passed.
  void WaitFor(size_t n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  std::vector<testing::Reply> replies_;
  std::vector<Clock::time_point> times_;
};

// The values side by side, for failure messages.
std::string Describe(const std::vector<double>& values);

}  // namespace velm::e2e
