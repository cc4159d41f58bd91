// A browser for the OAuth flow's tests: it asks for the authorization page,
// follows the redirect to the callback server and keeps the page it got, as a
// user who consents does. It can hold back, fail to start, or stall.
#pragma once

#include "core/async/notifier.hpp"
#include "core/async/task_set.hpp"
#include "gateway/oauth/authorizer.hpp"
#include "gateway/oauth/browser.hpp"
#include "mcp/auth/fake_oauth.hpp"
#include "mcp/http_client.hpp"
#include "support/support.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace qm::gateway::test {

class FollowingBrowser : public BrowserOpener {
 public:
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> pages;  // the callback pages, in order
    std::atomic<int> opened{0};
  };

  explicit FollowingBrowser(async::Executor executor)
      : http_(mcp::make_http_client(executor)), tasks_(executor), seen_(std::make_shared<Seen>()) {}

  Expected<void, std::string> open(const std::string& url) override {
    ++seen_->opened;
    if (failure) return unexpected(*failure);
    auto gate = hold_if_contains && url.find(*hold_if_contains) != std::string::npos ? hold : nullptr;
    tasks_.spawn(follow(http_, url, delay, gate, seen_));
    return {};
  }

  // Lets every held page go and waits until each page opened so far has
  // been followed. A test that left a page held ends with this: the page's
  // task would otherwise stay parked on `hold` past the test's runtime,
  // which would then never unwind it.
  async::Task<void> finish() {
    hold_if_contains.reset();
    hold->notify_all();
    co_await tasks_.join_all();
  }

  int opened() const { return seen_->opened; }
  // The callback pages, once `n` of them have arrived (the page may come
  // a moment after the flow has its outcome).
  std::vector<std::string> pages(std::size_t n = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + qm::test::kDeadline;
    for (;;) {
      {
        std::lock_guard lock(seen_->mutex);
        if (seen_->pages.size() >= n || std::chrono::steady_clock::now() > deadline) return seen_->pages;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::optional<std::string> failure;  // the browser cannot start
  std::chrono::milliseconds delay{0};  // the user takes this long
  // Pages whose URL holds this text wait for `hold` before they are followed.
  std::optional<std::string> hold_if_contains;
  std::shared_ptr<async::Notifier> hold = std::make_shared<async::Notifier>();

 private:
  static async::Task<void> follow(std::shared_ptr<mcp::HttpClient> http, std::string url,
                                  std::chrono::milliseconds delay, std::shared_ptr<async::Notifier> gate,
                                  std::shared_ptr<Seen> seen) {
    if (delay.count() > 0) co_await async::sleep_for(delay);
    if (gate) co_await gate->wait();
    auto callback = co_await qm::test::follow_authorization(http, url);
    if (!callback) co_return;
    mcp::HttpRequest request;
    request.url = *callback;
    request.timeout = qm::test::kDeadline;
    auto page = co_await http->fetch(std::move(request), 1 << 16);
    std::lock_guard lock(seen->mutex);
    seen->pages.push_back(page ? page->body : "no answer: " + page.error().to_string());
  }

  std::shared_ptr<mcp::HttpClient> http_;
  async::TaskSet tasks_;
  std::shared_ptr<Seen> seen_;
};

// A browser, a callback wait and optionally the managers' clock (seconds
// since the Unix epoch) for the flows of one test.
inline std::shared_ptr<const OAuthFlowSettings> flow_settings(std::shared_ptr<BrowserOpener> browser,
                                                              std::chrono::milliseconds callback_timeout,
                                                              std::function<std::uint64_t()> clock = {}) {
  auto settings = std::make_shared<OAuthFlowSettings>();
  settings->browser = std::move(browser);
  settings->callback_timeout = callback_timeout;
  settings->manager.clock = std::move(clock);
  return settings;
}

}  // namespace qm::gateway::test
