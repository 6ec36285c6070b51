/*
 * Connects the web page with the app in both directions. The injected script gives the page a way
 * to send JSON messages carrying a key, and the reading side accepts a message only if the page's
 * address and that key are right. The script and the reader therefore have to be given the same
 * key, or each message is refused. Events go the other way as small scripts that call a function
 * the injected script defined, so an event sent before that script has run is dropped.
 */
#include "shell/bridge.hpp"

namespace noverra::app {

bool is_app_uri(std::string_view uri) {
    if (!uri.starts_with(APP_ORIGIN)) return false;
    if (uri.size() == APP_ORIGIN.size()) return true;
    // A matching prefix is not enough: the origin followed by ".example" or by a port would be a
    // different host or origin. Only a character that starts the path, query or fragment may
    // follow.
    char next = uri[APP_ORIGIN.size()];
    return next == '/' || next == '?' || next == '#';
}

// The checks run from the outside in: address, JSON form, key, and only then the content. A
// message without the right key therefore learns nothing about which commands or kinds are known.
Result<BridgeMessage> read_message(std::string_view view_uri, std::string_view key, std::string_view text) {
    if (!is_app_uri(view_uri)) return Error("refused: the message did not come from the app's page");
    Json m = Json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return Error("refused: the message is not a JSON object");
    auto k = m.find("key");
    if (k == m.end() || !k->is_string() || !same_key(k->get_ref<const std::string&>(), key))
        return Error("refused: the message does not carry the app's key");
    auto kind = m.find("kind");
    if (kind == m.end() || !kind->is_string()) return Error("refused: the message has no kind");
    BridgeMessage out;
    const auto& kind_text = kind->get_ref<const std::string&>();
    if (kind_text == "invoke") {
        auto name = m.find("name");
        if (name == m.end() || !name->is_string()) return Error("refused: the message names no command");
        out.name = name->get<std::string>();
        auto args = m.find("args");
        // Missing and null arguments both become an empty object, so the code that runs a command
        // can rely on getting an object.
        if (args == m.end() || args->is_null()) {
            out.args = Json::object();
        } else if (args->is_object()) {
            out.args = std::move(*args);
        } else {
            return Error("the arguments of " + out.name + " are not a JSON object");
        }
        return out;
    }
    if (kind_text == "open") {
        auto url = m.find("url");
        if (url == m.end() || !url->is_string()) return Error("refused: the message has no link");
        out.kind = BridgeMessage::Kind::Open;
        out.url = url->get<std::string>();
        return out;
    }
    return Error("refused: unknown message kind");
}

// Decides by form alone and only for four schemes. read_message does not apply it to the link it
// returns, so it is a separate step before opening.
bool link_allowed(std::string_view url) {
    // xdg-open would read a leading "-" as an option; control characters and spaces
    // never belong in a link the page built from an href.
    if (url.empty() || url.front() == '-') return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    // Lower-cased by ASCII arithmetic, independent of the locale, so "HTTPS" is accepted like
    // "https".
    for (char c : url.substr(0, colon)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
    if (scheme == "mailto" || scheme == "tel") return url.size() > colon + 1;
    return false;
}

namespace {

// The key is the only text put into the script; it goes in as a JSON string.
constexpr std::string_view SCRIPT_HEAD = "(() => {\n  'use strict';\n  const key = ";
// The leading semicolon ends the key assignment begun in SCRIPT_HEAD. A second injection stops at
// the first check, so existing listeners survive. listen wraps each callback in a new function, so
// one registered twice is called twice and each returned function removes only its own entry. emit
// walks a copy of the set, which lets a callback unsubscribe during the call, and rethrows errors
// later so that one failing listener does not stop the rest.
constexpr std::string_view SCRIPT_BODY = R"JS(;
  if (window.__NOVERRA__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.noverra;
  if (!port) return;
  const send = (message) => port.postMessage(JSON.stringify(message));

  // The answer is "o" and the JSON result, or "e" and the error text.
  const invoke = async (name, args) => {
    let answer;
    try {
      answer = await send({ key, kind: 'invoke', name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      throw String(e && e.message !== undefined ? e.message : e);
    }
    if (typeof answer !== 'string' || answer.length === 0) throw 'No answer from the app';
    if (answer[0] === 'o') return JSON.parse(answer.slice(1));
    throw answer.slice(1);
  };

  const listeners = new Map();
  const listen = (event, cb) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => cb(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const cb of [...set]) {
      try { cb(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  Object.defineProperty(window, '__NOVERRA__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__noverra_emit', { value: emit });

  // Links meant for a new window (target _blank, or Ctrl or Shift held) go to the
  // desktop's handler when they lead to the web, mail or a phone; the rest do nothing.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a) return;
    if (a.getAttribute('target') !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    let url;
    try { url = new URL(a.getAttribute('href'), document.baseURI).href; } catch { return; }
    if (/^(https?|mailto|tel):/i.test(url)) send({ key, kind: 'open', url }).catch(() => {});
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view key) {
    std::string s(SCRIPT_HEAD);
    // Dumping as JSON adds the quotes and escapes, so a"b cannot end the string early. The default
    // mode throws on invalid UTF-8, so the key has to be valid.
    s += Json(std::string(key)).dump();
    s += SCRIPT_BODY;
    return s;
}

std::string event_script(std::string_view event, const Json& payload) {
    // Invalid UTF-8 in an event is replaced instead of raising an exception, so a stray byte in a
    // payload does not lose the event.
    constexpr auto replace = nlohmann::detail::error_handler_t::replace;
    return "window.__noverra_emit && window.__noverra_emit(" + Json(std::string(event)).dump(-1, ' ', false, replace) +
           ", " + payload.dump(-1, ' ', false, replace) + ");";
}

}  // namespace noverra::app
