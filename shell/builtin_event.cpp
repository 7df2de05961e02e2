// Events between pages: a page may register listeners and send events to every window's
// page or to one window's. Names are restricted to the characters event names use.
#include "shell/builtin.h"

namespace shell::builtin {

namespace {

using common::json::Value;

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '/' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

const std::string* event_name(Args& a) {
  const std::string* name = a.text("event");
  if (name && !valid_name(*name)) {
    a.fail("event", "event names hold only letters, digits and - / : _");
    return nullptr;
  }
  return name;
}

std::string payload_of(Args& a) {
  const Value* p = a.any("payload", false);
  return p ? json_text(*p) : "null";
}

void listen(Ctx& c, Args& a, Reply r) {
  const std::string* name = event_name(a);
  if (a.failed()) return r.error(a.error());
  std::uint64_t id = c.host.next_listener++;
  c.host.listeners[id] = {c.caller.page, *name};
  r.ok(json_text(Value(id)));
}

void unlisten(Ctx& c, Args& a, Reply r) {
  const std::string* name = event_name(a);
  auto id = a.number("eventId");
  if (a.failed()) return r.error(a.error());
  for (auto it = c.host.listeners.begin(); it != c.host.listeners.end(); ++it)
    if (static_cast<double>(it->first) == *id && it->second.page == c.caller.page && it->second.event == *name) {
      c.host.listeners.erase(it);
      break;
    }
  r.ok("null");
}

void emit(Ctx& c, Args& a, Reply r) {
  const std::string* name = event_name(a);
  std::string payload = payload_of(a);
  if (a.failed()) return r.error(a.error());
  for (const auto& w : c.host.windows()) (void)w.shell->emit(*name, payload);
  r.ok("null");
}

// The target is a window label, or a record that carries one.
void emit_to(Ctx& c, Args& a, Reply r) {
  const Value* target = a.any("target");
  const std::string* name = event_name(a);
  std::string payload = payload_of(a);
  if (target && target->is_object()) target = target->get("label");
  if (!a.failed() && (!target || !target->is_string())) a.fail("target", "expected a window label");
  if (a.failed()) return r.error(a.error());
  for (const auto& w : c.host.windows())
    if (w.label == target->as_string()) (void)w.shell->emit(*name, payload);
  r.ok("null");
}

constexpr Entry kEntries[] = {
    {"event.listen", listen},
    {"event.unlisten", unlisten},
    {"event.emit", emit},
    {"event.emit_to", emit_to},
};

}  // namespace

std::span<const Entry> event_family() { return kEntries; }

}  // namespace shell::builtin
