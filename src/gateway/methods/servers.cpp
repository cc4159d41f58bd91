/*
 * Validates server forms and lists, reads, saves, removes and discovers servers for the command
 * layer. Saving and discovery check the form before any write or connection, and share the helpers
 * that check the transport and its target. Saving and removal pass the storage a callback that
 * turns the outcome into an event, then log a failure and return it. Discovery writes nothing
 * about the server itself: it runs against a deadline and returns what it found, which a later
 * save expects to find in the form.
 */
#include "gateway/methods/servers.hpp"

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/url.hpp"
#include "gateway/db/record_event.hpp"
#include "gateway/discovery/connect_and_discover.hpp"
#include "gateway/methods/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace qm::gateway {

#define QM_LOG_MODULE_PATH "qm_gateway::methods::servers"

namespace {

// The comparison is exact, so "HTTP" or "stdio " is refused.
bool is_transport_name(const std::string& transport) { return transport == "http" || transport == "stdio"; }

// The URL of an "http" server or the command of a "stdio" one.
std::optional<ValidationDetail> check_transport_target(const ServerFormData& form) {
  // The transport name must have been checked before: any value other than "http" falls through to
  // the command check and would be reported as a missing command.
  if (form.transport == "http") {
    if (!form.url || form.url->empty()) {
      return ValidationDetail::for_field("url", "URL is required for Streamable HTTP transport");
    }
    if (!is_absolute_url(*form.url)) return ValidationDetail::for_field("url", "Invalid URL format");
    return std::nullopt;
  }
  if (!form.command || form.command->empty()) {
    return ValidationDetail::for_field("command", "Command is required for stdio transport");
  }
  return std::nullopt;
}

// "API_KEY" passes, while "Path" and "KEY2" fail, as lower case and digits are outside the set. An
// empty name passes, because all_of is true for an empty range; check_env reports that case
// through its blank check.
bool is_env_name_in_caps(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// Adds to the findings instead of stopping at the first, so one entry can give several under the
// same path: "key" with an empty value yields two at "env.key", one for the case of the name and
// one for the value.
void check_env(const EnvMap& env, std::vector<ValidationDetail>& findings) {
  for (const auto& [name, value] : env) {
    const std::string path = "env." + name;
    if (is_blank(name)) findings.push_back(ValidationDetail::for_field(path, "Environment variable names cannot be empty"));
    if (!is_env_name_in_caps(name)) {
      findings.push_back(ValidationDetail::for_field(path, "Environment variable names must be in all caps"));
    }
    if (is_blank(value)) findings.push_back(ValidationDetail::for_field(path, "Environment variable values cannot be empty"));
  }
}

// One non-empty list is enough; a server that offers only prompts can be saved.
bool has_capability(const DiscoveredOnServer& discovered) {
  return !discovered.tools.empty() || !discovered.prompts.empty() || !discovered.resources.empty() ||
         !discovered.resource_templates.empty();
}

}  // namespace

std::optional<ValidationDetail> check_server_transport(const ServerFormData& form) {
  if (!is_transport_name(form.transport)) {
    return ValidationDetail::for_field("transport", "Invalid transport type specified");
  }
  return check_transport_target(form);
}

std::optional<GatewayError> check_server_save_form(const ServerFormData& form) {
  if (auto report = validate_server_form_data(form)) return validation_error_from_report(std::move(*report));
  // Has to end the check here, since the target check below takes every name but "http" for
  // "stdio".
  if (!is_transport_name(form.transport)) {
    return GatewayError::validation({ValidationDetail::for_field("transport", "Invalid transport type specified")});
  }
  // From here on findings add up, so the user sees them together. A "stdio" form with no command,
  // the env entry "key" set to an empty value and nothing discovered gives four: the command, the
  // name's case, the blank value and the missing capability.
  std::vector<ValidationDetail> findings;
  if (auto target = check_transport_target(form)) findings.push_back(std::move(*target));
  // The env of an "http" form is not looked at, so bad entries there do not block the save.
  if (form.transport == "stdio" && form.env) check_env(*form.env, findings);
  if (!has_capability(form.discovered)) {
    findings.push_back(ValidationDetail::for_form(
        "At least one capability (tool, prompt, resource, template) must be discovered before saving."));
  }
  if (findings.empty()) return std::nullopt;
  return GatewayError::validation(std::move(findings));
}

async::Task<Result<ServerListing>> get_servers(const QuillMeshGateway& gateway) {
  auto listed = co_await gateway.db->list_servers_json();
  if (!listed) co_return unexpected(std::move(listed.error()));
  co_return ServerListing{std::move(*listed)};
}

async::Task<Result<ServerRecord>> get_server(const QuillMeshGateway& gateway, std::string id) {
  co_return co_await gateway.db->get_server_by_id(std::move(id));
}

async::Task<Result<SaveServerResponse>> save_server(const QuillMeshGateway& gateway,
                                                    SaveServerRequest request) {
  if (auto invalid = check_server_save_form(request.form)) co_return unexpected(std::move(*invalid));

  // The events name what was asked for, whatever the write keeps of the
  // form; the storage records them right after the write.
  const bool update = request.id.has_value();
  // The captures are copies taken before the request's id and form are moved into upsert_server
  // below. A missing id becomes JSON null, which is what a failed creation reports.
  EventAfter<std::string> event = [update, requested_id = request.id ? json::Value(*request.id) : json::Value(nullptr),
                                   name = request.form.name,
                                   transport = request.form.transport](const Result<std::string>& saved) {
    // The success event takes the id the storage returned, because a new server has none in the
    // request; the failure event can only give the requested one.
    if (saved) {
      return gateway_event(update ? "server.updated" : "server.created",
                           {{"id", *saved}, {"name", name}, {"transport", transport}});
    }
    return gateway_event(update ? "server.update.failed" : "server.create.failed",
                         {{"error", gateway_error_display(saved.error())}, {"id", requested_id}, {"name", name}});
  };
  auto saved = co_await gateway.db->upsert_server(std::move(request.id), std::move(request.form), std::move(event));
  if (saved) co_return SaveServerResponse{std::move(*saved)};
  QM_ERROR(log_target::kApi, "Failed to save server: {}", gateway_error_display(saved.error()));
  co_return unexpected(std::move(saved.error()));
}

async::Task<Result<void>> remove_server(const QuillMeshGateway& gateway, std::string id) {
  // Recorded by the storage on the trip that ends the removal.
  EventAfter<void> event = [id](const Result<void>& deleted) {
    if (deleted) return NewEvent{"server.deleted", fmt::format("Server ID: {}", id)};
    return NewEvent{"server.delete.failed", fmt::format("Server ID {}: {}", id, gateway_error_display(deleted.error()))};
  };
  auto deleted = co_await gateway.db->delete_server(id, std::move(event));
  if (deleted) co_return Result<void>();
  QM_ERROR(log_target::kApi, "Failed to remove server: {}", gateway_error_display(deleted.error()));
  co_return unexpected(std::move(deleted.error()));
}

async::Task<Result<DiscoveredOnServer>> discover_server_resources(const QuillMeshGateway& gateway,
                                                                  ServerFormData form) {
  const auto& db = gateway.db;
  // Read once, so that the deadline and the message about it use the same value.
  const auto timeout = gateway.settings->discovery_timeout;
  // The lengths go first, and a fault there returns before the transport is looked at, so the two
  // kinds of findings never arrive together.
  if (auto report = validate_server_form_data(form)) co_return unexpected(validation_error_from_report(std::move(*report)));
  if (auto finding = check_server_transport(form)) co_return unexpected(GatewayError::validation({std::move(*finding)}));

  // The deadline starts here, after the checks. A result that is ready when
  // it passes still wins.
  std::shared_ptr<const OAuthFlowSettings> oauth(gateway.settings, &gateway.settings->oauth);
  // The pointer passed on aims at the oauth member but shares ownership of the whole settings
  // object, which keeps the settings alive for as long as the discovery holds it.
  auto discovered = co_await async::with_timeout(connect_and_discover(db, db, form, std::move(oauth)), timeout);
  // Only a missing result means that time ran out. Whatever connect_and_discover returned in time
  // goes to the caller as it is, with no log line or event from here.
  if (discovered) co_return std::move(*discovered);

  // The cast drops fractions: 30 s reads "30 seconds", and a timeout of 1500 ms would read "1
  // seconds".
  const auto message = fmt::format("Discovery timed out after {} seconds",
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  QM_ERROR(log_target::kApi, "{}", message);
  // Awaited outside with_timeout, so recording the event is not cut off by the deadline that has
  // just passed.
  co_await record_event(db, "server.discovery.timeout", message);
  co_return unexpected(GatewayError::timeout(message));
}

}  // namespace qm::gateway
