/*
 * Receives the page's messages on the "corvane" channel, hands each command and its arguments to
 * the dispatcher, and answers the page's reply with a JSON envelope. A message without a string
 * "command" is answered at once. Otherwise onMessage keeps references to the reply and its script
 * context in a heap Call and returns. Settle may then run on any thread: it stores the outcome and
 * queues answerOnMainLoop on the default main context, which answers, drops both references and
 * frees the Call. The dispatcher is owned by the content manager and freed with it.
 */
#include "bridge.h"

#include <jsc/jsc.h>

#include <utility>

#include "bridge_js.h"

namespace corvane::shell {
namespace {

constexpr const char* kChannel = "corvane";

// One call in flight: the page's pending reply, the script context its
// answer is made in, and, once settled, the outcome.
struct Call {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // A placeholder until settle overwrites it; answer never reads it before then.
  Result<Json> outcome = Error{""};
};

// The promise always resolves with an envelope; the injected script turns a
// failed one into a rejection carrying the plain error string.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const Result<Json>& outcome) {
  Json envelope = Json::object();
  envelope["ok"] = outcome.ok();
  if (outcome) envelope["value"] = *outcome;
  else envelope["error"] = outcome.error().text;
  // The envelope goes over as a JSON string, e.g. {"ok":false,"error":"bridge: malformed call"},
  // and the injected script unpacks it.
  std::string text = writeJson(envelope);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Runs on the main loop, where WebKit and JSC objects may be touched, and releases everything
// onMessage took for this call.
gboolean answerOnMainLoop(gpointer data) {
  auto* call = static_cast<Call*>(data);
  answer(call->reply, call->context, call->outcome);
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
  return G_SOURCE_REMOVE;
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  const auto& dispatch = *static_cast<Dispatch*>(data);
  // Only a string message is read; any other value goes to parseJson as empty text.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto message = parseJson(raw ? raw : "");
  g_free(raw);
  // A failed parse leaves message empty, so command stays null and the call is answered as
  // malformed below.
  const Json* command = message ? findMember(*message, "command") : nullptr;
  JSCContext* context = jsc_value_get_context(value);
  if (!command || !command->is_string()) {
    answer(reply, context, Error{"bridge: malformed call"});
    return TRUE;
  }
  // Missing args become an empty object, so every command receives an object.
  const Json* args = findMember(*message, "args");
  // The reply and context must outlive this signal handler, since settle may come much later from
  // a worker thread.
  auto* call = new Call{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  dispatch(command->get<std::string>(), args ? *args : Json::object(),
           [call](Result<Json> outcome) {
             call->outcome = std::move(outcome);
             // With a null context this targets the default main context: it runs at once when
             // already on that loop's thread and is queued otherwise.
             g_main_context_invoke(nullptr, answerOnMainLoop, call);
           });
  // TRUE tells WebKit this handler owns the reply.
  return TRUE;
}

}  // namespace

void installBridge(WebKitUserContentManager* manager, Dispatch dispatch) {
  // Heap copy tied to the manager's lifetime, so the signal's user data never outlives the
  // dispatcher.
  auto* held = new Dispatch(std::move(dispatch));
  g_object_set_data_full(G_OBJECT(manager), "corvane-dispatch", held,
                         [](gpointer p) { delete static_cast<Dispatch*>(p); });
  // The detail after "::" matches kChannel, so only this channel's messages reach onMessage.
  g_signal_connect(manager, "script-message-with-reply-received::corvane", G_CALLBACK(onMessage),
                   held);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel, nullptr);
  // Injected into the top frame at document start, so the bridge exists before any page script
  // runs.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace corvane::shell
