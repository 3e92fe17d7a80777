/*
 * Serves the support chat, the support code and the list of site hosts as JSON routes of the local
 * API. The chat is offered in two forms over the same Supporter: messages for clients that send
 * their own clientId, and the compat routes for the older interface, which get renamed fields and
 * an id made here. Handlers that reach the Supporter first derive a context with a time limit from
 * the request's, then answer with the result or hand the error to writeSiteFailure. They hold the
 * Supporter and the clock by reference, so both must outlive the mux.
 */
#include "internal/apiserver/support.h"

#include <chrono>

#include "internal/api/api.h"
#include "internal/domains/domains.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/url.h"
#include "lib/base/utf8.h"

namespace jux::apiserver {

namespace {

struct sendBody {
  std::string Text;
  std::string ClientID;
  template <class F>
  void Fields(F& f) {
    f.Record("sendBody").Put("text", Text).Put("clientId", ClientID);
  }
};

// Has no client id, which is why compatSend makes one.
struct compatBody {
  std::string Text;
  template <class F>
  void Fields(F& f) {
    f.Record("compatBody").Put("text", Text);
  }
};

// A message as the older user interface reads it.
struct compatMessage {
  std::string ID;
  std::string Role;
  std::string Body;
  std::string At;
  template <class F>
  void Fields(F& f) {
    f.Record("compatMessage").Put("id", ID).Put("role", Role).Put("body", Body).Put("at", At);
  }
};

// Renames the sender "agent" to "assistant" and passes any other sender through unchanged; order
// and count stay as they were.
std::vector<compatMessage> compatMessages(const std::vector<api::SupportMessage>& in) {
  std::vector<compatMessage> out;
  out.reserve(in.size());
  for (const auto& m : in)
    out.push_back({m.ID.value, m.From == "agent" ? "assistant" : m.From, m.Text, m.At});
  return out;
}

void writeChat(netio::ResponseWriter& w, const api::SupportChat& chat) {
  WriteJSON(w, 200, Obj{{"messages", jsonOf(chat.Messages)}, {"agentTyping", chat.AgentTyping}});
}

// Sends on POST and reads on any other method, both ending in the same chat reply. A POST is
// checked in full before the Supporter is called, so a refused text never leaves this function.
void messages(Supporter& s, base::Clock& clock, netio::ResponseWriter& w,
              const netio::ServerRequest& r) {
  if (r.method != "POST") {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kSupportReadLimit, clock);
    // Releases the timeout on every way out, the early returns included.
    base::ScopedCancel guard(cancel);
    auto chat = s.SupportMessages(ctx, base::ParseQuery(r.raw_query).Get("after"));
    if (!chat) return writeSiteFailure(w, chat.error());
    return writeChat(w, *chat);
  }
  sendBody body;
  if (!decodeBody(r, body)) return WriteJSON(w, 400, Obj{{"error", "нет текста"}});
  // A view into body.Text, so body has to live until the send is over.
  std::string_view text = base::TrimSpace(body.Text);
  if (text.empty()) return WriteJSON(w, 400, Obj{{"error", "нет текста"}});
  // Counts characters and not bytes: a Cyrillic letter takes two bytes in UTF-8, so a byte count
  // would halve the room for Russian text. The blanks around the text are already gone here.
  if (base::RuneCount(text) > kSupportMaxRunes)
    return WriteJSON(w, 400,
                     Obj{{"error", "Слишком длинное сообщение. Разбейте его на несколько"}});
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kSupportSendLimit, clock);
  base::ScopedCancel guard(cancel);
  auto chat = s.SendSupportMessage(ctx, text, base::TrimSpace(body.ClientID));
  if (!chat) {
    // Logs the error only, not the user's text.
    base::Logf("чат поддержки: отправка: {}", chat.error().Message());
    return writeSiteFailure(w, chat.error());
  }
  writeChat(w, *chat);
}

}  // namespace

// Shared by the older chat's POST and the request for a human. It does not check the text, so
// callers pass one that is already trimmed and within the limit.
void compatSend(netio::ResponseWriter& w, const netio::ServerRequest& r, Supporter& s,
                base::Clock& clock, std::string_view text) {
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kSupportSendLimit, clock);
  base::ScopedCancel guard(cancel);
  // Fresh for every send: the site takes a repeated id for a resend.
  std::string id = "c" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            clock.Now().time_since_epoch())
                                            .count());
  // The id is "c" and the clock's nanoseconds: 1.5 seconds after the epoch gives c1500000000.
  auto chat = s.SendSupportMessage(ctx, text, id);
  if (!chat) {
    // Not found is taken to mean that the site has no chat yet. The client gets its own status and
    // a reason it can test for, apart from ordinary site failures.
    if (api::IsNotFound(chat.error())) {
      return WriteJSON(w, 501,
                       Obj{{"error",
                            "Чат с поддержкой скоро появится. Пока напишите через «Сообщить о "
                            "проблеме»."},
                           {"reason", "support_unavailable"}});
    }
    return writeSiteFailure(w, chat.error());
  }
  WriteJSON(w, 200, Obj{{"ok", true}, {"messages", jsonOf(compatMessages(chat->Messages))}});
}

void registerSupportCompat(netio::ServeMux& mux, const TokenFunc& token, Supporter& s,
                           base::Clock& clock) {
  mux.Handle(
      "/api/support/chat",
      Guard(token, [&s, &clock](netio::ResponseWriter& w, const netio::ServerRequest& r) {
        if (r.method == "GET") {
          auto [ctx, cancel] = base::WithTimeout(r.ctx, kSupportReadLimit, clock);
          base::ScopedCancel guard(cancel);
          auto chat = s.SupportMessages(ctx, "");
          if (!chat) {
            // For a reader the missing chat is no error: it gets a 200 with enabled false and an
            // empty array, so messages has the same type in both replies.
            if (api::IsNotFound(chat.error()))
              return WriteJSON(w, 200, Obj{{"enabled", false}, {"messages", base::Json::array()}});
            return writeSiteFailure(w, chat.error());
          }
          // The requested flag is a constant: a call to "/api/support/human" goes out as an
          // ordinary message and is not remembered here.
          return WriteJSON(w, 200,
                           Obj{{"enabled", true},
                               {"messages", jsonOf(compatMessages(chat->Messages))},
                               {"typing", chat->AgentTyping},
                               {"human", Obj{{"requested", false}}}});
        }
        if (r.method == "POST") {
          // The older interface counted the text as typed, blanks included.
          compatBody body;
          // decodeBody must come first, as it fills the body the other two checks read. The length
          // is taken before trimming: a text exactly at the limit plus one trailing space is
          // refused here, while messages would accept it.
          if (!decodeBody(r, body) || base::TrimSpace(body.Text).empty() ||
              base::RuneCount(body.Text) > kSupportMaxRunes)
            return WriteJSON(w, 400, Obj{{"error", "сообщение пустое или слишком длинное"}});
          return compatSend(w, r, s, clock, base::TrimSpace(body.Text));
        }
        // Methods other than GET and POST get the bare status, without a JSON body.
        w.WriteHeader(405);
      }));
  mux.Handle(
      "/api/support/human",
      Guard(token, postOnly([&s, &clock](netio::ResponseWriter& w, const netio::ServerRequest& r) {
              // Sends a fixed text and never reads the request body, so there is nothing to
              // validate.
              compatSend(w, r, s, clock, kHumanRequestText);
            })));
}

// Registers all the support routes, the older interface's included. The token function is used for
// every one of them, so each route sits behind Guard.
void RegisterSupport(netio::ServeMux& mux, TokenFunc token, Supporter& s, base::Clock& clock) {
  registerSupportCompat(mux, token, s, clock);
  // Answers signed out and offline alike: it only reads the registry.
  mux.Handle(
      "/api/site-hosts", Guard(token, [](netio::ResponseWriter& w, const netio::ServerRequest&) {
        WriteJSON(w, 200,
                  Obj{{"hosts", jsonOf(domains::SiteHosts())}, {"version", domains::Version()}});
      }));
  // Does not look at the method. The code counts as a read and gets the read limit; its lifetime
  // is passed on as the Supporter gave it.
  mux.Handle("/api/support/code",
             Guard(token, [&s, &clock](netio::ResponseWriter& w, const netio::ServerRequest& r) {
               auto [ctx, cancel] = base::WithTimeout(r.ctx, kSupportReadLimit, clock);
               base::ScopedCancel guard(cancel);
               auto code = s.SupportCode(ctx);
               if (!code) {
                 base::Logf("код поддержки: {}", code.error().Message());
                 return writeSiteFailure(w, code.error());
               }
               WriteJSON(w, 200, Obj{{"code", code->Code}, {"expiresIn", code->ExpiresIn}});
             }));
  mux.Handle("/api/support/messages",
             Guard(token, [&s, &clock](netio::ResponseWriter& w, const netio::ServerRequest& r) {
               messages(s, clock, w, r);
             }));
}

}  // namespace jux::apiserver
