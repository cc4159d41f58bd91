/*
 * Builds the body and content type of an error answer from a fixed table of status texts.
 * error_answer() looks the status up, asks prefers_json() about the Accept value and fills either
 * the JSON or the HTML template. The lookup falls back to a generic text instead of failing, so
 * any status number gets an answer. HTML goes to everyone without a clear preference for
 * application/json, an empty Accept value included.
 */
#include "core/http_answer.hpp"

#include "core/json/writer.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace qm {

namespace {

// The views refer to string literals, so what the lookups hand out stays valid for the life of the
// program.
struct StatusText {
  unsigned status;
  std::string_view reason;
  std::string_view description;
};

// Searched from front to back by find_text(), so the order serves reading only, and a second entry
// for the same status would have no effect.
constexpr std::array kStatusTexts{
    StatusText{400, "Bad Request", "The request could not be understood by the server due to malformed syntax."},
    StatusText{401, "Unauthorized", "The request requires user authentication."},
    StatusText{402, "Payment Required", "The request could not be processed due to lack of payment."},
    StatusText{403, "Forbidden", "The server refused to authorize the request."},
    StatusText{404, "Not Found", "The requested resource could not be found."},
    StatusText{405, "Method Not Allowed", "The request method is not supported for the requested resource."},
    StatusText{406, "Not Acceptable",
               "The requested resource is capable of generating only content not acceptable according to the "
               "Accept headers sent in the request."},
    StatusText{407, "Proxy Authentication Required", "Authentication with the proxy is required."},
    StatusText{408, "Request Timeout", "The server timed out waiting for the request."},
    StatusText{409, "Conflict", "The request could not be processed because of a conflict in the request."},
    StatusText{410, "Gone", "The resource requested is no longer available and will not be available again."},
    StatusText{411, "Length Required",
               "The request did not specify the length of its content, which is required by the requested "
               "resource."},
    StatusText{412, "Precondition Failed", "The server does not meet one of the preconditions specified by the client."},
    StatusText{413, "Payload Too Large", "The request is larger than the server is willing or able to process."},
    StatusText{414, "URI Too Long", "The URI provided was too long for the server to process."},
    StatusText{415, "Unsupported Media Type",
               "The request entity has a media type which the server or resource does not support."},
    StatusText{416, "Range Not Satisfiable", "The portion of the requested file cannot be supplied by the server."},
    StatusText{417, "Expectation Failed", "The server cannot meet the requirements of the Expect request-header field."},
    StatusText{418, "I'm a teapot", "I was requested to brew coffee, and I am a teapot."},
    StatusText{421, "Misdirected Request", "The server cannot produce a response for this request."},
    StatusText{422, "Unprocessable Entity",
               "The request was well-formed but was unable to be followed due to semantic errors."},
    StatusText{426, "Upgrade Required",
               "Switching to the protocol in the Upgrade header field is required."},
    StatusText{428, "Precondition Required", "The server requires the request to be conditional."},
    StatusText{429, "Too Many Requests", "Too many requests have been received recently."},
    StatusText{431, "Request Header Fields Too Large",
               "The server is unwilling to process the request because either an individual header field, or all "
               "the header fields collectively, are too large."},
    StatusText{451, "Unavailable For Legal Reasons",
               "The requested resource is unavailable due to a legal demand to deny access to this resource."},
    StatusText{500, "Internal Server Error", "The server encountered an internal error while processing this request."},
    StatusText{501, "Not Implemented", "The server either does not recognize the request method, or it lacks the "
                                       "ability to fulfill the request."},
    StatusText{502, "Bad Gateway", "The server received an invalid response from an upstream server."},
    StatusText{503, "Service Unavailable", "The server is currently unavailable."},
    StatusText{504, "Gateway Timeout", "The upstream server did not respond in time."},
    StatusText{505, "HTTP Version Not Supported",
               "The server does not support the HTTP protocol version used in the request."},
    StatusText{510, "Not Extended", "Further extensions to the request are required for the server to fulfill it."},
    StatusText{511, "Network Authentication Required", "The client needs to authenticate to gain network access."},
};

// The 0 is not printed: the documents show the number the caller asked for, so 499 appears as 499
// with these texts.
constexpr StatusText kUnknown{0, "Unknown Error", "An unknown error has occurred."};

const StatusText& find_text(unsigned status) {
  for (const auto& text : kStatusTexts) {
    if (text.status == status) return text;
  }
  return kUnknown;
}

// The q value of one media range's parameters ("q=0.5"); 1 when absent,
// 0 when malformed, so that a broken range never wins.
double quality(std::string_view params) {
  // One parameter is cut off per round, and those other than q are passed over: "charset=utf-8;
  // q=0.5" skips charset and then yields 0.5. The first q found decides.
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view param = trim_ascii_whitespace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals_ascii(trim_ascii_whitespace(param.substr(0, eq)), "q")) continue;
    const std::string_view value = trim_ascii_whitespace(param.substr(eq + 1));
    double q = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // from_chars() stops quietly at the first character it can't use, so the end pointer is
    // compared as well: "0.5x" reads as 0.5 with one character left over and gives 0.
    if (ec != std::errc{} || end != value.data() + value.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

// The doubled braces are how fmt writes a single one. Reason and description go through
// write_string(), which adds the quotes around them.
std::string json_document(const StatusText& text, unsigned status) {
  std::string out = fmt::format("{{\n  \"error\": {{\n    \"code\": {},\n    \"reason\": ", status);
  json::write_string(text.reason, out);
  out += ",\n    \"description\": ";
  json::write_string(text.description, out);
  out += "\n  }\n}";
  return out;
}

// The texts are inserted without HTML escaping, so a new table entry must not contain markup
// characters such as '<' or '&'.
std::string html_document(const StatusText& text, unsigned status) {
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "    <meta charset=\"utf-8\">\n"
      "    <title>{0} {1}</title>\n"
      "</head>\n"
      "<body align=\"center\">\n"
      "    <div role=\"main\" align=\"center\">\n"
      "        <h1>{0}: {1}</h1>\n"
      "        <p>{2}</p>\n"
      "        <hr />\n"
      "    </div>\n"
      "    <div role=\"contentinfo\" align=\"center\">\n"
      "        <small>{3}</small>\n"
      "    </div>\n"
      "</body>\n"
      "</html>\n",
      status, text.reason, text.description, kServerName);
}

}  // namespace

std::string_view status_reason(unsigned status) { return find_text(status).reason; }
std::string_view status_description(unsigned status) { return find_text(status).description; }

bool prefers_json(std::string_view accept) {
  std::string_view best;
  // Lies below every valid q, so the first named range is taken even at q=0; the final test then
  // refuses it if nothing better followed.
  double best_q = -1;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    const auto semi = range.find(';');
    const std::string_view type = trim_ascii_whitespace(range.substr(0, semi));
    // Empty list members, as in "text/html,,application/json", are passed over and can't win.
    if (type.empty()) continue;
    const double q = semi == std::string_view::npos ? 1.0 : quality(range.substr(semi + 1));
    // Strictly greater keeps the first of equals. With "text/html;q=0.8, application/json" the
    // HTML type leads at 0.8 and JSON overtakes it at the default of 1.
    if (q > best_q) {
      best_q = q;
      best = type;
    }
  }
  return best_q > 0 && iequals_ascii(best, "application/json");
}

HttpAnswer error_answer(unsigned status, std::string_view accept) {
  const StatusText& text = find_text(status);
  if (prefers_json(accept)) return {status, "application/json", json_document(text, status)};
  return {status, "text/html; charset=utf-8", html_document(text, status)};
}

}  // namespace qm
