/*
 * Times the requests to one endpoint of a test server and answers each with the next scripted
 * reply. The constructor's handler may run on a thread other than the test's, so mu_ guards
 * times_. Readers copy times_ under the lock and compute seconds from that copy.
 */
#include "tests/e2e/arrivals.h"

#include <algorithm>
#include <thread>

namespace velm::e2e {

Arrivals::Arrivals(testing::TestServer& server, std::string method, std::string path,
                   std::vector<testing::Reply> replies)
    : replies_(std::move(replies)) {
  server.On(std::move(method), std::move(path), [this](const testing::RecordedRequest&) {
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
    // With three replies, requests one to three get replies zero to two, and every later request
    // gets reply two.
    return replies_[std::min(times_.size(), replies_.size()) - 1];
  });
}

std::vector<Arrivals::Clock::time_point> Arrivals::Times() const {
  std::lock_guard lock(mu_);
  return times_;
}

size_t Arrivals::Count() const { return Times().size(); }

std::vector<double> Arrivals::Offsets() const {
  std::vector<Clock::time_point> t = Times();
  std::vector<double> out;
  // Offsets are measured from the first arrival, so the first is 0. With no arrivals the loop
  // never runs and t[0] is never read.
  for (Clock::time_point at : t) out.push_back(std::chrono::duration<double>(at - t[0]).count());
  return out;
}

std::vector<double> Arrivals::Gaps() const {
  std::vector<Clock::time_point> t = Times();
  std::vector<double> gaps;
  // n arrivals give n-1 gaps; fewer than two give an empty vector.
  for (size_t i = 1; i < t.size(); ++i) {
    gaps.push_back(std::chrono::duration<double>(t[i] - t[i - 1]).count());
  }
  return gaps;
}

// Returns on timeout without any signal, so the caller must check Count itself.
void Arrivals::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Count() < n && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Describe(const std::vector<double>& values) {
  std::string s;
  // Each value carries six decimals and is followed by a space.
  for (double v : values) s += std::to_string(v) + " ";
  return s;
}

}  // namespace velm::e2e
