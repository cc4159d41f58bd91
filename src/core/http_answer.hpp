// The local server's standard error answer (a JSON or HTML document chosen
// by the Accept header) and the protective headers that every response carries.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qm {

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// The reason phrase and the one-sentence description of a 4xx or 5xx status;
// "Unknown Error" / "An unknown error has occurred." for one without a text.
std::string_view status_reason(unsigned status);
std::string_view status_description(unsigned status);

// True when the media type that the Accept header prefers (highest q, the
// first of equals) is application/json. An absent header prefers nothing.
bool prefers_json(std::string_view accept);

// The standard error answer for `status`, chosen by the request's Accept value.
HttpAnswer error_answer(unsigned status, std::string_view accept);

// Headers set on every response that does not carry them already.
inline constexpr std::pair<std::string_view, std::string_view> kProtectiveHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Permissions-Policy", "interest-cohort=()"},
};
inline constexpr std::string_view kServerName = "QuillMesh";

}  // namespace qm
