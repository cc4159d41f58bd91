/*
 * Reads the server editor's form, and the two requests that wrap it, out of parsed JSON, and
 * checks the form's lengths. Each reader moves its value into take_record, which fills a local
 * object through a table of members; both requests reach the form's own reader through
 * form_member, so a form is read alike in each. The readers do not run the length check: a caller
 * that needs it calls validate_server_form_data afterwards.
 */
#include "gateway/model/server_form.hpp"

#include "gateway/model/length_rule.hpp"
#include "core/json/record_reader.hpp"

#include <utility>

namespace qm::gateway {

namespace {

// Binds the form's reader to `out`, which must stay alive until take_record has used the table.
json::TakingMemberReader form_member(ServerFormData& out) {
  return json::taken_member(out, deserialize_server_form_data);
}

}  // namespace

Expected<ServerFormData, std::string> deserialize_server_form_data(json::Value value) {
  ServerFormData form;
  const json::TakenRecordMember members[] = {
      {"name", true, json::text_member(form.name)},
      {"transport", true, json::text_member(form.transport)},
      {"command", false, json::optional_text_member(form.command)},
      {"env", false, json::optional_text_map_member(form.env)},
      {"url", false, json::optional_text_member(form.url)},
      {"description", false, json::optional_text_member(form.description)},
      {"templateKey", false, json::optional_text_member(form.template_key)},
      {"discovered", true,
       json::taken_member(form.discovered, take_discovered_on_server)},
  };
  if (auto fault = json::take_record(std::move(value), "ServerFormData", members))
    return unexpected(std::move(*fault));
  return form;
}

Expected<SaveServerRequest, std::string> deserialize_save_server_request(json::Value value) {
  SaveServerRequest request;
  const json::TakenRecordMember members[] = {
      {"id", false, json::optional_text_member(request.id)},
      {"form", true, form_member(request.form)},
  };
  if (auto fault = json::take_record(std::move(value), "SaveServerRequest", members))
    return unexpected(std::move(*fault));
  return request;
}

Expected<DiscoverResourcesRequest, std::string> deserialize_discover_resources_request(json::Value value) {
  DiscoverResourcesRequest request;
  const json::TakenRecordMember members[] = {{"form", true, form_member(request.form)}};
  if (auto fault = json::take_record(std::move(value), "DiscoverResourcesRequest", members))
    return unexpected(std::move(*fault));
  return request;
}

std::optional<ValidationReport> validate_server_form_data(const ServerFormData& form) {
  ValidationReport report;
  detail::check_length(report, "name", form.name, 2, 50);
  // Runs whatever the name check found, so an empty name and an empty transport give two findings.
  // No maximum is passed, so a long transport is accepted.
  detail::check_length(report, "transport", form.transport, 1);
  if (report.empty()) return std::nullopt;
  return report;
}

}  // namespace qm::gateway
