// Handing an authorization page to the user's browser.
#pragma once

#include "core/result.hpp"
#include "gateway/error.hpp"

#include <memory>
#include <string>

namespace qm::gateway {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Starts showing `url` and returns without waiting for the browser; the
  // error is the system's reason.
  virtual Expected<void, std::string> open(const std::string& url) = 0;
};

// The desktop's default browser through xdg-open: started without a shell,
// with the URL as one argument, standard streams on /dev/null, detached from
// this process (nothing is left to reap, nothing waits for the browser).
std::shared_ptr<BrowserOpener> make_system_browser();

// Logs "Opening the system browser for OAuth authorization" (never the URL)
// and opens it: only an https URL, or an http URL to this computer. Failure:
// Auth "Could not open the system browser for OAuth authorization: {}".
Result<void> open_system_browser(BrowserOpener& browser, const std::string& url);

}  // namespace qm::gateway
