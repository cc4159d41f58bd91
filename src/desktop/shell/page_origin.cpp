/*
 * Matches addresses against the program's own origins and supplies the script through which a page
 * calls the program.
 */
#include "desktop/shell/page_origin.hpp"

namespace qm::desktop::shell {

bool is_address_of(std::string_view origin, std::string_view address) {
  // An empty origin is a prefix of every address, so it is refused first.
  if (origin.empty() || !address.starts_with(origin)) return false;
  const std::string_view rest = address.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_interface_address(std::string_view address) { return is_address_of("quillmesh://localhost", address); }

// With a null `development`, only the embedded interface's addresses count.
bool is_program_page(std::string_view address, const DevelopmentServer* development) {
  return is_interface_address(address) || (development && is_address_of(development->origin, address));
}

// Arguments travel as JSON text; missing ones, or a value JSON.stringify drops such as a function,
// become "{}". Failures reject with a plain string, not an Error, and the frozen, non-writable
// property keeps page code from replacing invoke.
std::string_view invoke_script() {
  return R"js((() => {
  const channel = window.webkit.messageHandlers.quillmesh;
  const post = channel.postMessage.bind(channel);
  const invoke = (name, args) => {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return post({ name: String(name), args: text === undefined ? "{}" : text }).catch((error) => {
      throw error instanceof Error ? error.message : String(error);
    });
  };
  Object.defineProperty(window, "__QUILLMESH_IPC__", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";
}

}  // namespace qm::desktop::shell
