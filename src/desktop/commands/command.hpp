// The frame every command runs in, written once: a command is a row of the
// command table made by command(name, operation, writer, arguments...), the
// one place its name is written.
//
// 1. The arguments are taken from the call's JSON argument object in the
//    order of the operation's parameters, each from the member named by its
//    camelCase key; other members are ignored. A required argument that is
//    absent (or any, when the payload is no object) rejects the call with
//    "invalid args `{key}` for command `{name}`: command {name} missing
//    required key {key}"; a value of the wrong type with the reader's text.
//    An optional argument that is absent or null is absent, and so is every
//    optional argument of a payload that is no object.
// 2. The operation runs: `operation(state, arguments...)` gives a
//    Task<Result<T>> (checks, storage calls and events are the operation's).
// 3. Its outcome becomes the CommandResponse envelope: the result written by
//    `writer`, or the error object of map_command_error. An operation whose
//    failure has an error code of its own gives a CommandOutcome instead,
//    and its error object is written as it is.
// A rejection comes back as the reply's error; an envelope as its value.
#pragma once

#include "core/async/runtime.hpp"
#include "core/json/read_errors.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"
#include "desktop/commands/app_state.hpp"
#include "desktop/commands/response.hpp"
#include "gateway/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qm::desktop {

// The outcome of an operation whose failure is no GatewayError but an error
// object with a code of its own (the updater's "UPDATER-FAILED").
template <class T>
using CommandOutcome = Expected<T, CommandErrorInfo>;

// The envelope's JSON text, or the call's rejection text.
using CommandReply = Expected<std::string, std::string>;
// REQUIRES: `state` outlives the task.
using CommandHandler = std::function<async::Task<CommandReply>(json::Value args, AppState& state)>;

// A row of the command table: the name the page calls and its handler.
struct CommandRow {
  std::string_view name;
  CommandHandler handler;
};

// The rejection text of an argument.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// How a value of the argument's type is read from its member; the error is
// the reader's text. Request records have their own readers (gateway/model).
// The member is handed over as an rvalue: the call's arguments are the
// frame's own and are read once, so a reader that takes its value by value
// takes it out instead of copying it (a server form's discovery).
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static Expected<std::string, std::string> read(const json::Value& value);
};
template <>
struct ArgReader<std::int64_t> {
  static Expected<std::int64_t, std::string> read(const json::Value& value);
};

template <class T>
struct Required {
  std::string_view key;
};
template <class T>
struct Optional {
  std::string_view key;
};

namespace detail {

template <class T>
Expected<T, std::string> take_argument(json::Value& args, std::string_view command, Required<T> spec) {
  const auto it = args.is_object() ? args.find(spec.key) : args.end();
  if (!args.is_object() || it == args.end()) {
    return unexpected(
        invalid_args(spec.key, command, fmt::format("command {} missing required key {}", command, spec.key)));
  }
  auto value = ArgReader<T>::read(std::move(*it));
  if (!value) return unexpected(invalid_args(spec.key, command, value.error()));
  return std::move(*value);
}

template <class T>
Expected<std::optional<T>, std::string> take_argument(json::Value& args, std::string_view command,
                                                      Optional<T> spec) {
  if (!args.is_object()) return std::optional<T>();
  const auto it = args.find(spec.key);
  if (it == args.end() || it->is_null()) return std::optional<T>();
  auto value = ArgReader<T>::read(std::move(*it));
  if (!value) return unexpected(invalid_args(spec.key, command, value.error()));
  return std::optional<T>(std::move(*value));
}

template <class Spec>
struct ArgumentType;
template <class T>
struct ArgumentType<Required<T>> {
  using type = T;
};
template <class T>
struct ArgumentType<Optional<T>> {
  using type = std::optional<T>;
};

// Every argument in order; the first that fails decides the rejection. Each
// member is read once and may be taken out of `args`.
template <class... Specs>
Expected<std::tuple<typename ArgumentType<Specs>::type...>, std::string> take_arguments(json::Value& args,
                                                                                        std::string_view command,
                                                                                        Specs... specs) {
  std::tuple<std::optional<typename ArgumentType<Specs>::type>...> taken;
  std::optional<std::string> rejection;
  auto take = [&](auto& slot, auto spec) {
    if (rejection) return;
    auto value = take_argument(args, command, spec);
    if (!value) {
      rejection = std::move(value.error());
      return;
    }
    slot.emplace(std::move(*value));
  };
  std::apply([&](auto&... slots) { (take(slots, specs), ...); }, taken);
  if (rejection) return unexpected(std::move(*rejection));
  return std::apply([](auto&... slots) { return std::make_tuple(std::move(*slots)...); }, taken);
}

template <class T>
struct ResultValue;
template <class T>
struct ResultValue<gateway::Result<T>> {
  using type = T;
};

// The envelope of an operation's outcome.
template <class T, class Writer>
std::string envelope(gateway::Result<T> outcome, const Writer& writer) {
  if constexpr (std::is_void_v<T>) {
    if (!outcome) return write_command_response(CommandResponse<Unit>::failure(map_command_error(std::move(outcome.error()))));
    return write_command_response(CommandResponse<Unit>::ok(Unit{}));
  } else {
    if (!outcome) {
      return write_command_response(CommandResponse<T>::failure(map_command_error(std::move(outcome.error()))), writer);
    }
    return write_command_response(CommandResponse<T>::ok(std::move(*outcome)), writer);
  }
}

template <class T, class Writer>
std::string envelope(CommandOutcome<T> outcome, const Writer& writer) {
  if constexpr (std::is_void_v<T>) {
    if (!outcome) return write_command_response(CommandResponse<Unit>::failure(std::move(outcome.error())));
    return write_command_response(CommandResponse<Unit>::ok(Unit{}));
  } else {
    if (!outcome) return write_command_response(CommandResponse<T>::failure(std::move(outcome.error())), writer);
    return write_command_response(CommandResponse<T>::ok(std::move(*outcome)), writer);
  }
}

template <class Operation, class Writer, class... Specs>
async::Task<CommandReply> run_command(std::string_view name, Operation operation, Writer writer,
                                      std::tuple<Specs...> specs, json::Value args, AppState& state) {
  auto taken = std::apply([&](auto... spec) { return take_arguments(args, name, spec...); }, specs);
  if (!taken) co_return unexpected(std::move(taken.error()));
  auto start = [&](auto&... values) { return operation(state, std::move(values)...); };
  auto task = std::apply(start, *taken);
  auto outcome = co_await std::move(task);
  co_return envelope(std::move(outcome), writer);
}

}  // namespace detail

// Writes no data: the operation's result is Result<void> (data null).
struct NoData {
  void operator()(json::Writer&, const Unit&) const {}
};

// The envelope of an operation's outcome (a Result or a CommandOutcome) as a
// command of the table writes it, for a call answered outside the table.
template <class Outcome, class Writer>
std::string command_envelope(Outcome outcome, const Writer& writer) {
  return detail::envelope(std::move(outcome), writer);
}

// An operation of the gateway (gateway/methods) as a command's operation:
// called with the state's gateway and the arguments.
template <class Operation>
auto on_gateway(Operation operation) {
  return [operation](AppState& state, auto... arguments) {
    return operation(*state.gateway, std::move(arguments)...);
  };
}

// The row of the command `name`: its handler takes `specs` from the payload
// and calls `operation(state, arguments...)`, writing its result with
// `writer` (writer(json::Writer&, const T&)). `name` names a string that
// outlives the table (a literal).
template <class Operation, class Writer, class... Specs>
CommandRow command(std::string_view name, Operation operation, Writer writer, Specs... specs) {
  return {name, [name, operation = std::move(operation), writer = std::move(writer),
                 specs = std::make_tuple(specs...)](json::Value args, AppState& state) {
            return detail::run_command(name, operation, writer, specs, std::move(args), state);
          }};
}

}  // namespace qm::desktop
