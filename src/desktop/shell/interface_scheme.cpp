// Serves quillmesh://localhost/<path> from the embedded interface files, with
// the content security policy of the file's page.
#include "desktop/shell/content_security_policy.hpp"
#include "desktop/shell/content_type.hpp"
#include "desktop/shell/page_origin.hpp"
#include "desktop/shell/shell_internal.hpp"

#include <libsoup/soup.h>

#include <memory>

namespace qm::desktop::shell {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

void finish_not_found(WebKitURISchemeRequest* request) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
}

// A path whose last segment has no extension names a route of the interface,
// which the one page serves; a missing file with an extension stays missing.
bool names_a_route(std::string_view path) {
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1).find('.') == std::string_view::npos;
}

}  // namespace

void serve_interface_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& files = *static_cast<Shell*>(data)->settings->files;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !is_interface_address(uri) || !raw_path) return finish_not_found(request);

  std::string path = raw_path;
  auto content = files.find_file(path);
  if (!content && names_a_route(path)) {
    path = kIndexPage;
    content = files.find_file(path);
  }
  if (!content) return finish_not_found(request);

  auto* owned = new std::string(std::move(*content));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                       [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  const std::string type(content_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const auto sources = files.csp_sources_for(path);
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy(sources).c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace qm::desktop::shell
