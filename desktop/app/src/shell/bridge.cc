#include "bridge.h"

#include <gio/gio.h>
#include <jsc/jsc.h>

#include <array>
#include <exception>
#include <memory>
#include <string_view>

#include "bridge_js.h"

namespace corvane::shell {
namespace {

enum class ArgKind { String, Port, Object };

struct Arg {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::array<Arg, 2> args;
  size_t argCount;
};

constexpr CommandSpec kCommands[] = {
    {"get_locations", {}, 0},
    {"vpn_status", {}, 0},
    {"service_start", {}, 0},
    {"vpn_connect", {}, 0},
    {"vpn_disconnect", {}, 0},
    {"vpn_unblock", {}, 0},
    {"tcp_ping", {{{"host", ArgKind::String}, {"port", ArgKind::Port}}}, 2},
    {"get_settings", {}, 0},
    {"set_settings", {{{"settings", ArgKind::Object}}}, 1},
    {"reset_device", {}, 0},
};

bool fits(const Json& v, ArgKind kind) {
  switch (kind) {
    case ArgKind::String: return v.is_string();
    case ArgKind::Object: return v.is_object();
    case ArgKind::Port:
      if (v.is_number_unsigned()) return v.get<uint64_t>() <= 65535;
      if (v.is_number_integer()) return v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535;
      return false;
  }
  return false;
}

const char* kindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::String: return "a string";
    case ArgKind::Object: return "an object";
    case ArgKind::Port: return "an integer from 0 to 65535";
  }
  return "";
}

struct Call {
  std::string command;
  Json args;
  CommandRunner runner;
  WebKitScriptMessageReply* reply;
  Result<Json> outcome = Error{""};
};

std::string envelope(const Result<Json>& outcome) {
  Json answer = Json::object();
  answer["ok"] = outcome.ok();
  if (outcome) answer["value"] = *outcome;
  else answer["error"] = outcome.error().text;
  return writeJson(answer);
}

void answer(WebKitScriptMessageReply* reply, const Result<Json>& outcome) {
  std::string text = envelope(outcome);
  JSCContext* context = jsc_context_get_current();
  JSCContext* owned = context ? nullptr : jsc_context_new();
  JSCValue* value = jsc_value_new_string(context ? context : owned, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  if (owned) g_object_unref(owned);
}

void runInWorker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* call = static_cast<Call*>(data);
  // A command that throws rejects its own promise; the program goes on.
  try {
    call->outcome = call->runner(call->command, call->args);
  } catch (const std::exception& e) {
    call->outcome = Error{"command " + call->command + " failed: " + e.what()};
  } catch (...) {
    call->outcome = Error{"command " + call->command + " failed"};
  }
  g_task_return_boolean(task, TRUE);
}

void onDone(GObject*, GAsyncResult* result, gpointer) {
  auto* call = static_cast<Call*>(g_task_get_task_data(G_TASK(result)));
  answer(call->reply, call->outcome);
}

void freeCall(gpointer data) {
  auto* call = static_cast<Call*>(data);
  webkit_script_message_reply_unref(call->reply);
  delete call;
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  const auto& runner = *static_cast<CommandRunner*>(data);
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto message = parseJson(raw ? raw : "");
  g_free(raw);
  if (!message || !message->is_object() || !(*message)["command"].is_string()) {
    answer(reply, Error{"bridge: malformed call"});
    return TRUE;
  }
  std::string command = (*message)["command"].get<std::string>();
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  if (auto ok = checkCall(command, args); !ok) {
    answer(reply, ok.error());
    return TRUE;
  }
  auto* call = new Call{std::move(command), std::move(args), runner,
                        webkit_script_message_reply_ref(reply)};
  GTask* task = g_task_new(nullptr, nullptr, onDone, nullptr);
  g_task_set_task_data(task, call, freeCall);
  g_task_run_in_thread(task, runInWorker);
  g_object_unref(task);
  return TRUE;
}

}  // namespace

Status checkCall(const std::string& command, const Json& args) {
  for (const auto& spec : kCommands) {
    if (spec.name != command) continue;
    if (!args.is_object()) return Error{"command " + command + ": arguments must be an object"};
    for (size_t i = 0; i < spec.argCount; i++) {
      const Arg& arg = spec.args[i];
      auto it = args.find(std::string(arg.key));
      if (it == args.end())
        return Error{"command " + command + ": missing argument \"" + std::string(arg.key) + "\""};
      if (!fits(*it, arg.kind))
        return Error{"command " + command + ": argument \"" + std::string(arg.key) + "\" must be " +
                     kindName(arg.kind)};
    }
    return {};
  }
  return Error{"unknown command \"" + command + "\""};
}

void installBridge(WebKitUserContentManager* manager, CommandRunner runner) {
  // The runner lives as long as the content manager: one per window, for the
  // whole process.
  auto* held = new CommandRunner(std::move(runner));
  g_object_set_data_full(G_OBJECT(manager), "corvane-runner", held,
                         [](gpointer p) { delete static_cast<CommandRunner*>(p); });
  g_signal_connect(manager, "script-message-with-reply-received::corvane", G_CALLBACK(onMessage),
                   held);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "corvane",
                                                                          nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace corvane::shell
