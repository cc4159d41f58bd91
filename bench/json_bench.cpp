// Parsing and compact writing of the messages the gateway handles most: a
// tools/call request and a tools/list result of about 20 KiB.
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using qm::json::Value;

// Built on the first call and kept for the life of the program, so every benchmark that uses it
// works on the same bytes.
const std::string& tools_call_request() {
  static const std::string text =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"filesystem__read_file",)"
      R"("arguments":{"path":"/home/user/projects/notes/todo.md","encoding":"utf-8","maxBytes":65536},)"
      R"("_meta":{"progressToken":"c0ffee-17"}}})";
  return text;
}

// The lambda runs once, on the first call; later calls return the stored string. Callers may hold
// the reference, since the static outlives them.
const std::string& tools_list_result() {
  static const std::string text = [] {
    Value tools = Value::array();
    // The array is written out again before each pass to measure it, which is slow but happens
    // once. The loop ends after the first tool that brings it to 20,480 bytes or more, so the text
    // ends slightly above that.
    for (int i = 0; qm::json::to_compact(tools).size() < 20 * 1024; ++i) {
      // Names spread over five prefixes while the number stays unique: i = 7 gives
      // server_2__tool_number_7.
      const std::string name = "server_" + std::to_string(i % 5) + "__tool_number_" + std::to_string(i);
      // The quotes and the newline in each description need escaping in JSON, so parser and writer
      // both meet escapes, besides nested objects, integers, a fraction and booleans.
      tools.push_back({
          {"name", name},
          {"description", "Runs step " + std::to_string(i) +
                              " of the pipeline on the given input and returns the \"result\" as text.\n"
                              "Use it when the caller asks for step " + std::to_string(i) + "."},
          {"inputSchema",
           {{"type", "object"},
            {"properties",
             {{"input", {{"type", "string"}, {"description", "The text to work on"}}},
              {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"default", 100}}},
              {"ratio", {{"type", "number"}, {"default", 0.75}}},
              {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
            {"required", Value::array({"input"})}}},
          {"annotations", {{"readOnlyHint", i % 2 == 0}, {"title", "Tool " + std::to_string(i)}}},
      });
    }
    // The envelope is added after the size check, so its bytes come on top of the array's.
    Value message = {{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", tools}}}};
    return qm::json::to_compact(message);
  }();
  return text;
}

// The parsed value dies at the end of each pass, so the time includes releasing it as well as
// building it.
void parse_text(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = qm::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  // Total input bytes over all passes, from which the library derives a throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parsing happens once, before the timed loop. The text must be valid JSON, because the result is
// dereferenced unchecked.
void write_text(benchmark::State& state, const std::string& text) {
  const Value value = *qm::json::parse(text);
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the string's capacity, so later passes measure writing rather than
    // growing the buffer.
    out.clear();
    qm::json::write_compact(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Unlike write_text, each pass starts with a new string, so its allocation is part of the time, as
// is releasing the temporary value.
void round_trip(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out = qm::json::to_compact(*qm::json::parse(text));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The text is an argument, evaluated before the timed loop starts, so building it on first use
// stays out of the figures.
void BM_ParseToolsCall(benchmark::State& state) { parse_text(state, tools_call_request()); }
void BM_WriteToolsCall(benchmark::State& state) { write_text(state, tools_call_request()); }
void BM_RoundTripToolsCall(benchmark::State& state) { round_trip(state, tools_call_request()); }
void BM_ParseToolsList(benchmark::State& state) { parse_text(state, tools_list_result()); }
void BM_WriteToolsList(benchmark::State& state) { write_text(state, tools_list_result()); }
void BM_RoundTripToolsList(benchmark::State& state) { round_trip(state, tools_list_result()); }

BENCHMARK(BM_ParseToolsCall);
BENCHMARK(BM_WriteToolsCall);
BENCHMARK(BM_RoundTripToolsCall);
BENCHMARK(BM_ParseToolsList);
BENCHMARK(BM_WriteToolsList);
BENCHMARK(BM_RoundTripToolsList);

}  // namespace
