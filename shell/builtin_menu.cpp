// Menus the page builds: menus, submenus, plain, check and icon items and a few predefined
// ones, shown as a window's menu bar or as a pop-up. A chosen item sends the event
// "shell:menu" with its id to the pages. GTK keeps no application-wide menu bar: the
// application menu is the calling window's menu bar, and the menus of the macOS application
// (the windows and help menus) have no meaning here.
#include "common/text.h"
#include "shell/builtin.h"

namespace shell::builtin {

namespace {

using common::json::Value;

enum class Kind { Menu, Submenu, Item, Check, Icon, Predefined };

struct KindName {
  Kind kind;
  std::string_view name;
};
constexpr KindName kKinds[] = {{Kind::Menu, "Menu"},     {Kind::Submenu, "Submenu"}, {Kind::Item, "MenuItem"},
                               {Kind::Check, "Check"},   {Kind::Icon, "Icon"},       {Kind::Predefined, "Predefined"}};

std::string_view kind_name(Kind k) {
  for (const auto& e : kKinds)
    if (e.kind == k) return e.name;
  return "";
}
std::optional<Kind> kind_of(std::string_view s) {
  for (const auto& e : kKinds)
    if (e.name == s) return e.kind;
  return std::nullopt;
}

// Predefined items that act on the window whose page made them.
enum class Action { None, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, CloseWindow };
struct Predefined {
  std::string_view name;
  Action action;
  std::string_view text;
  const char* editing;  // WebKit editing command
};
constexpr Predefined kPredefined[] = {
    {"Separator", Action::None, "", nullptr},
    {"Copy", Action::Copy, "copy", WEBKIT_EDITING_COMMAND_COPY},
    {"Cut", Action::Cut, "cut", WEBKIT_EDITING_COMMAND_CUT},
    {"Paste", Action::Paste, "paste", WEBKIT_EDITING_COMMAND_PASTE},
    {"SelectAll", Action::SelectAll, "select all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    {"Undo", Action::Undo, "undo", WEBKIT_EDITING_COMMAND_UNDO},
    {"Redo", Action::Redo, "redo", WEBKIT_EDITING_COMMAND_REDO},
    {"Minimize", Action::Minimize, "minimize", nullptr},
    {"Maximize", Action::Maximize, "maximize", nullptr},
    {"CloseWindow", Action::CloseWindow, "close window", nullptr},
};

struct Node : Resource {
  Host* host = nullptr;
  Kind kind = Kind::Item;
  std::string id;
  std::string owner;  // label of the window whose page made it
  const Predefined* predefined = nullptr;
  guint key = 0;
  GdkModifierType mods{};
  GtkWidget* item = nullptr;   // the menu item (all kinds but Menu)
  GtkWidget* label = nullptr;  // its accelerator label
  GtkWidget* image = nullptr;  // Icon items
  GtkWidget* shell = nullptr;  // the item container (Menu, Submenu): a GtkMenu, or a GtkMenuBar in a window
  Node* parent = nullptr;
  std::vector<std::shared_ptr<Node>> children;

  ~Node() override {
    children.clear();
    if (item) {
      g_signal_handlers_disconnect_by_data(item, this);
      g_object_unref(item);
    }
    if (shell) g_object_unref(shell);
  }
  bool container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

GtkWidget* owned(GtkWidget* w) { return GTK_WIDGET(g_object_ref_sink(w)); }

WindowView window_of(Host& host, const std::string& label) {
  for (auto& w : host.windows())
    if (w.label == label) return w;
  return {};
}

void activated(GtkMenuItem*, gpointer data) {
  auto* n = static_cast<Node*>(data);
  if (n->kind == Kind::Predefined) {
    WindowView w = window_of(*n->host, n->owner);
    if (!w.window) return;
    switch (n->predefined->action) {
      case Action::Minimize: gtk_window_iconify(w.window); break;
      case Action::Maximize:
        if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
        else gtk_window_maximize(w.window);
        break;
      case Action::CloseWindow:
        if (w.shell->on_close_requested) w.shell->on_close_requested(*w.shell);
        break;
      default:
        if (n->predefined->editing) webkit_web_view_execute_editing_command(w.view, n->predefined->editing);
    }
    return;
  }
  std::string payload = json_text(Value(n->id));
  for (auto& w : n->host->windows()) (void)w.shell->emit("shell:menu", payload);
}

// "CmdOrCtrl+Shift+Q" → key and modifiers; false when it names no key.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('+', i);
    if (j == i && j + 1 == text.size()) j = text.size();  // a "+" key at the end
    if (j == std::string_view::npos) j = text.size();
    parts.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return false;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    std::string m = common::ascii_lower(parts[k]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    else if (m == "shift") mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    else if (m == "alt" || m == "option") mods = GdkModifierType(mods | GDK_MOD1_MASK);
    else if (m == "super" || m == "cmd" || m == "command" || m == "meta") mods = GdkModifierType(mods | GDK_SUPER_MASK);
    else return false;
  }
  const std::string& k = parts.back();
  if (k.size() == 1) key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(k[0])));
  else key = gdk_keyval_from_name(k.c_str());
  if (key == 0 || key == GDK_KEY_VoidSymbol) {
    std::string cap = k;
    if (!cap.empty()) cap[0] = static_cast<char>(g_ascii_toupper(cap[0]));
    key = gdk_keyval_from_name(cap.c_str());
  }
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

// The item's face: an accelerator label, after an image for icon items.
void build_item(Node& n, const std::string& text) {
  n.item = owned(n.kind == Kind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new());
  n.label = gtk_accel_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(n.label), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(n.label), n.item);
  if (n.kind == Kind::Icon) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    n.image = gtk_image_new();
    gtk_box_pack_start(GTK_BOX(box), n.image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), n.label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(n.item), box);
  } else {
    gtk_container_add(GTK_CONTAINER(n.item), n.label);
  }
  g_signal_connect(n.item, "activate", G_CALLBACK(activated), &n);
  gtk_widget_show_all(n.item);
}

void set_icon_of(Node& n, const std::shared_ptr<Image>& img) {
  if (!n.image) return;
  if (!img) return gtk_image_clear(GTK_IMAGE(n.image));
  GdkPixbuf* p = img->pixbuf();
  GdkPixbuf* small = gdk_pixbuf_scale_simple(p, 16, 16, GDK_INTERP_BILINEAR);
  gtk_image_set_from_pixbuf(GTK_IMAGE(n.image), small);
  g_object_unref(small);
  g_object_unref(p);
}

std::shared_ptr<Node> node_of(Ctx& c, Args& a, std::string_view key = "rid") {
  auto rid = a.rid(key);
  if (a.failed()) return nullptr;
  auto n = c.host.resources.get<Node>(c.caller.page, *rid);
  if (!n) a.fail(key, "no such menu or menu item");
  return n;
}

std::shared_ptr<Node> container_of(Ctx& c, Args& a) {
  auto n = node_of(c, a);
  if (n && !n->container()) {
    a.fail("rid", "not a menu or submenu");
    return nullptr;
  }
  return n;
}

Value pair_of(Ctx& c, const std::shared_ptr<Node>& n) {
  auto rid = c.host.resources.find(c.caller.page, n.get());
  std::uint32_t id = rid ? *rid : c.host.resources.add(c.caller.page, n);
  return Value::array().push(Value(id)).push(Value(kind_name(n->kind)));
}

// The items named by a list of [rid, kind] pairs (or rids); each must be free to place.
std::vector<std::shared_ptr<Node>> items_of(Ctx& c, Args& a, const Node& into, std::string_view key) {
  std::vector<std::shared_ptr<Node>> out;
  const Value* list = a.any(key);
  if (a.failed()) return out;
  if (!list->is_array()) list = nullptr;
  for (std::size_t i = 0; list && i < list->as_array().size(); ++i) {
    const Value& e = list->as_array()[i];
    const Value& r = e.is_array() && !e.as_array().empty() ? e.as_array().front() : e;
    auto u = r.as_u64();
    std::shared_ptr<Node> n;
    if (u && *u <= UINT32_MAX) n = c.host.resources.get<Node>(c.caller.page, static_cast<std::uint32_t>(*u));
    if (!n || n->kind == Kind::Menu) {
      a.fail(key, "expected menu items");
      return {};
    }
    for (const Node* p = &into; p; p = p->parent)
      if (p == n.get()) {
        a.fail(key, "a menu cannot hold itself");
        return {};
      }
    if (n->parent) {
      a.fail(key, common::format("the item {} is already in a menu", n->id));
      return {};
    }
    out.push_back(std::move(n));
  }
  if (!list) a.fail(key, "expected a list of menu items");
  return out;
}

void place(Node& into, std::vector<std::shared_ptr<Node>> items, std::size_t at) {
  at = std::min(at, into.children.size());
  for (auto& n : items) {
    n->parent = &into;
    gtk_menu_shell_insert(GTK_MENU_SHELL(into.shell), n->item, static_cast<gint>(at));
    into.children.insert(into.children.begin() + static_cast<std::ptrdiff_t>(at), n);
    ++at;
  }
}

void unplace(Node& from, std::size_t at) {
  auto n = from.children[at];
  gtk_container_remove(GTK_CONTAINER(from.shell), n->item);
  n->parent = nullptr;
  from.children.erase(from.children.begin() + static_cast<std::ptrdiff_t>(at));
}

std::shared_ptr<Node> make(Ctx& c, Kind kind, const Value& o, std::string& error) {
  auto n = std::make_shared<Node>();
  n->host = &c.host;
  n->kind = kind;
  n->owner = c.caller.label;
  auto str = [&](const char* k) -> std::string {
    const Value* v = o.is_object() ? o.get(k) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  };
  auto flag = [&](const char* k, bool d) {
    const Value* v = o.is_object() ? o.get(k) : nullptr;
    return v && v->is_bool() ? v->as_bool() : d;
  };
  n->id = str("id");
  std::string text = str("text");
  if (kind == Kind::Predefined) {
    const Value* item = o.is_object() ? o.get("item") : nullptr;
    std::string name = item && item->is_string() ? item->as_string() : "";
    if (item && item->is_object() && item->as_object().size() == 1) name = item->as_object().front().first;
    for (const auto& p : kPredefined)
      if (p.name == name) n->predefined = &p;
    if (!n->predefined) {
      error = common::format("the predefined item {} is not available on linux", common::escape_control(name));
      return nullptr;
    }
    if (text.empty()) text = std::string(n->predefined->text);
  }
  if (kind == Kind::Menu || kind == Kind::Submenu) n->shell = owned(gtk_menu_new());
  if (kind == Kind::Predefined && n->predefined->action == Action::None) {
    n->item = owned(gtk_separator_menu_item_new());
    gtk_widget_show(n->item);
  } else if (kind != Kind::Menu) {
    build_item(*n, text);
  }
  if (kind == Kind::Submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(n->item), n->shell);
  if (n->item) gtk_widget_set_sensitive(n->item, flag("enabled", true));
  if (kind == Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n->item), flag("checked", false));
  if (std::string acc = str("accelerator"); !acc.empty() && n->label) {
    if (!parse_accelerator(acc, n->key, n->mods)) {
      error = "invalid accelerator: " + common::escape_control(acc);
      return nullptr;
    }
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(n->label), n->key, n->mods);
  }
  if (kind == Kind::Icon) {
    const Value* icon = o.is_object() ? o.get("icon") : nullptr;
    auto u = icon ? icon->as_u64() : std::nullopt;
    if (u && *u <= UINT32_MAX)
      set_icon_of(*n, c.host.resources.get<Image>(c.caller.page, static_cast<std::uint32_t>(*u)));
  }
  return n;
}

std::uint32_t add_node(Ctx& c, const std::shared_ptr<Node>& n) {
  std::uint32_t rid = c.host.resources.add(c.caller.page, n);
  if (n->id.empty()) n->id = common::format("{}", rid);
  return rid;
}

void answer_pair(Reply& r, std::uint32_t rid, const Node& n) {
  r.ok(json_text(Value::array().push(Value(rid)).push(Value(n.id))));
}

void create(Ctx& c, Args& a, Reply r) {
  const std::string* kind = a.text("kind");
  const Value* options = a.any("options", false);
  auto k = kind ? kind_of(*kind) : std::nullopt;
  if (kind && !k) a.fail("kind", "unknown menu kind " + common::escape_control(*kind));
  if (a.failed()) return r.error(a.error());
  std::string error;
  auto n = make(c, *k, options ? *options : Value::object(), error);
  if (!n) return r.error(error);
  if (n->container() && options && options->get("items")) {
    Args inner(*options, c.command);
    auto items = items_of(c, inner, *n, "items");
    if (inner.failed()) return r.error(inner.error());
    place(*n, std::move(items), n->children.size());
  }
  std::uint32_t rid = add_node(c, n);
  answer_pair(r, rid, *n);
}

void insert_at(Ctx& c, Args& a, Reply r, std::optional<std::size_t> fixed) {
  auto n = container_of(c, a);
  if (a.failed()) return r.error(a.error());
  std::size_t at = fixed ? *fixed : n->children.size();
  if (!fixed) {
    auto pos = a.number("position", false);
    if (pos && (*pos < 0 || *pos != static_cast<std::size_t>(*pos))) a.fail("position", "expected a position");
    if (pos) at = static_cast<std::size_t>(*pos);
  }
  auto items = items_of(c, a, *n, "items");
  if (a.failed()) return r.error(a.error());
  place(*n, std::move(items), at);
  r.ok("null");
}

void append(Ctx& c, Args& a, Reply r) { insert_at(c, a, std::move(r), SIZE_MAX); }
void prepend(Ctx& c, Args& a, Reply r) { insert_at(c, a, std::move(r), 0); }
void insert(Ctx& c, Args& a, Reply r) { insert_at(c, a, std::move(r), std::nullopt); }

void remove(Ctx& c, Args& a, Reply r) {
  auto n = container_of(c, a);
  auto item = a.failed() ? nullptr : node_of(c, a, "item");
  if (a.failed()) return r.error(a.error());
  for (std::size_t i = 0; i < n->children.size(); ++i)
    if (n->children[i] == item) {
      unplace(*n, i);
      return r.ok("null");
    }
  r.error("the item is not in this menu");
}

void remove_at(Ctx& c, Args& a, Reply r) {
  auto n = container_of(c, a);
  auto pos = a.failed() ? std::nullopt : a.number("position");
  if (a.failed()) return r.error(a.error());
  if (*pos < 0 || *pos >= static_cast<double>(n->children.size())) return r.ok("null");
  auto item = n->children[static_cast<std::size_t>(*pos)];
  Value pair = pair_of(c, item);
  unplace(*n, static_cast<std::size_t>(*pos));
  r.ok(json_text(pair));
}

void items(Ctx& c, Args& a, Reply r) {
  auto n = container_of(c, a);
  if (a.failed()) return r.error(a.error());
  Value list = Value::array();
  for (const auto& child : n->children) list.push(pair_of(c, child));
  r.ok(json_text(list));
}

std::shared_ptr<Node> find_id(const Node& n, const std::string& id) {
  for (const auto& child : n.children) {
    if (child->id == id) return child;
    if (auto deeper = find_id(*child, id)) return deeper;
  }
  return nullptr;
}

void get(Ctx& c, Args& a, Reply r) {
  auto n = container_of(c, a);
  const std::string* id = a.failed() ? nullptr : a.text("id");
  if (a.failed()) return r.error(a.error());
  auto found = find_id(*n, *id);
  r.ok(found ? json_text(pair_of(c, found)) : "null");
}

// At a position of the calling web view (logical pixels), else at the pointer.
void popup(Ctx& c, Args& a, Reply r) {
  auto n = container_of(c, a);
  const Value* at = a.failed() ? nullptr : a.any("at", false);
  if (a.failed()) return r.error(a.error());
  if (!GTK_IS_MENU(n->shell)) return r.error("the menu is a window's menu bar");
  gtk_menu_attach_to_widget(GTK_MENU(n->shell), GTK_WIDGET(c.caller.view), nullptr);
  const Value* x = at ? at->get("x") : nullptr;
  const Value* y = at ? at->get("y") : nullptr;
  GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(c.caller.view));
  if (x && y && x->is_number() && y->is_number() && win) {
    GdkRectangle rect{static_cast<int>(*x->as_f64()), static_cast<int>(*y->as_f64()), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(n->shell), win, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(n->shell), nullptr);
  }
  r.ok("null");
}

std::shared_ptr<Node> predefined(Ctx& c, std::string_view name) {
  std::string error;
  return make(c, Kind::Predefined, Value::object().set("item", std::string(name)), error);
}

void create_default(Ctx& c, Args&, Reply r) {
  std::string error;
  auto menu = make(c, Kind::Menu, Value::object(), error);
  auto edit = make(c, Kind::Submenu, Value::object().set("text", "edit"), error);
  auto window = make(c, Kind::Submenu, Value::object().set("text", "window"), error);
  std::vector<std::shared_ptr<Node>> e, w;
  for (auto name : {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}) e.push_back(predefined(c, name));
  for (auto name : {"Minimize", "Maximize", "Separator", "CloseWindow"}) w.push_back(predefined(c, name));
  place(*edit, std::move(e), 0);
  place(*window, std::move(w), 0);
  add_node(c, edit);
  add_node(c, window);
  place(*menu, {edit, window}, 0);
  answer_pair(r, add_node(c, menu), *menu);
}

void add_accelerators(Node& n, GtkAccelGroup* group) {
  for (auto& child : n.children) {
    if (child->key && child->item)
      gtk_widget_add_accelerator(child->item, "activate", group, child->key, child->mods, GTK_ACCEL_VISIBLE);
    add_accelerators(*child, group);
  }
}

// Turns the menu's container into a menu bar (or back) and hands it to the window.
void set_window_menu(Ctx& c, Args& a, Reply r) {
  auto n = node_of(c, a);
  if (n && n->kind != Kind::Menu) a.fail("rid", "not a menu");
  if (a.failed()) return r.error(a.error());
  auto& slot = c.host.window_menus[c.caller.label];
  auto previous = std::dynamic_pointer_cast<Node>(slot);
  Value answer_value;
  if (previous) answer_value = Value::array().push(pair_of(c, previous).as_array().front()).push(Value(previous->id));
  if (previous == n) return r.ok(json_text(answer_value));
  for (auto& [label, held] : c.host.window_menus)
    if (held == n && label != c.caller.label) return r.error("the menu is the menu bar of another window");
  GtkWidget* bar = owned(gtk_menu_bar_new());
  for (auto& child : n->children) {
    g_object_ref(child->item);
    gtk_container_remove(GTK_CONTAINER(n->shell), child->item);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), child->item);
    g_object_unref(child->item);
  }
  g_object_unref(n->shell);
  n->shell = bar;
  GtkAccelGroup* group = gtk_accel_group_new();
  add_accelerators(*n, group);
  gtk_window_add_accel_group(c.caller.window, group);
  g_object_unref(group);
  slot = n;
  c.host.set_menu_bar(c.caller.label, bar);
  gtk_widget_show_all(bar);
  r.ok(json_text(answer_value));
}

std::string label_text(const Node& n) {
  if (!n.label) return "";
  const char* t = gtk_label_get_text(GTK_LABEL(n.label));
  return t ? t : "";
}

std::shared_ptr<Node> item_of(Ctx& c, Args& a, Reply& r) {
  auto n = node_of(c, a);
  if (n && !n->item) a.fail("rid", "a menu has no text or state of its own");
  if (a.failed()) {
    r.error(a.error());
    return nullptr;
  }
  return n;
}

void text(Ctx& c, Args& a, Reply r) {
  if (auto n = item_of(c, a, r)) r.ok(json_text(Value(label_text(*n))));
}
void set_text(Ctx& c, Args& a, Reply r) {
  auto n = item_of(c, a, r);
  if (!n) return;
  const std::string* t = a.text("text");
  if (a.failed()) return r.error(a.error());
  if (n->label) gtk_label_set_text(GTK_LABEL(n->label), t->c_str());
  r.ok("null");
}
void is_enabled(Ctx& c, Args& a, Reply r) {
  if (auto n = item_of(c, a, r)) answer(r, gtk_widget_get_sensitive(n->item));
}
void set_enabled(Ctx& c, Args& a, Reply r) {
  auto n = item_of(c, a, r);
  if (!n) return;
  auto on = a.flag("enabled");
  if (a.failed()) return r.error(a.error());
  gtk_widget_set_sensitive(n->item, *on);
  r.ok("null");
}
// Shown beside the item; it acts once the menu is a window's menu bar.
void set_accelerator(Ctx& c, Args& a, Reply r) {
  auto n = item_of(c, a, r);
  if (!n) return;
  const std::string* acc = a.text("accelerator", false);
  if (a.failed()) return r.error(a.error());
  if (!n->label) return r.error("this item shows no accelerator");
  guint key = 0;
  GdkModifierType mods{};
  if (acc && !parse_accelerator(*acc, key, mods)) return r.error("invalid accelerator: " + common::escape_control(*acc));
  n->key = key;
  n->mods = mods;
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(n->label), key, mods);
  r.ok("null");
}
void is_checked(Ctx& c, Args& a, Reply r) {
  auto n = item_of(c, a, r);
  if (!n) return;
  if (n->kind != Kind::Check) return r.error("not a check item");
  answer(r, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(n->item)));
}
void set_checked(Ctx& c, Args& a, Reply r) {
  auto n = item_of(c, a, r);
  if (!n) return;
  auto on = a.flag("checked");
  if (a.failed()) return r.error(a.error());
  if (n->kind != Kind::Check) return r.error("not a check item");
  g_signal_handlers_block_by_func(n->item, reinterpret_cast<gpointer>(activated), n.get());  // not a choice
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n->item), *on);
  g_signal_handlers_unblock_by_func(n->item, reinterpret_cast<gpointer>(activated), n.get());
  r.ok("null");
}
void set_icon(Ctx& c, Args& a, Reply r) {
  auto n = item_of(c, a, r);
  if (!n) return;
  auto rid = a.rid("icon", false);
  if (a.failed()) return r.error(a.error());
  if (n->kind != Kind::Icon) return r.error("not an icon item");
  std::shared_ptr<Image> img = rid ? c.host.resources.get<Image>(c.caller.page, *rid) : nullptr;
  if (rid && !img) return r.error("no such image");
  set_icon_of(*n, img);
  r.ok("null");
}

constexpr Entry kEntries[] = {
    {"menu.new", create},
    {"menu.append", append},
    {"menu.prepend", prepend},
    {"menu.insert", insert},
    {"menu.remove", remove},
    {"menu.remove_at", remove_at},
    {"menu.items", items},
    {"menu.get", get},
    {"menu.popup", popup},
    {"menu.create_default", create_default},
    {"menu.set_as_app_menu", set_window_menu},
    {"menu.set_as_window_menu", set_window_menu},
    {"menu.set_as_windows_menu_for_nsapp", unsupported},
    {"menu.set_as_help_menu_for_nsapp", unsupported},
    {"menu.text", text},
    {"menu.set_text", set_text},
    {"menu.is_enabled", is_enabled},
    {"menu.set_enabled", set_enabled},
    {"menu.set_accelerator", set_accelerator},
    {"menu.is_checked", is_checked},
    {"menu.set_checked", set_checked},
    {"menu.set_icon", set_icon},
};

}  // namespace

GtkWidget* menu_widget(Host& host, PageId page, std::uint32_t rid) {
  auto n = host.resources.get<Node>(page, rid);
  return n && n->container() && GTK_IS_MENU(n->shell) ? n->shell : nullptr;
}

std::span<const Entry> menu_family() { return kEntries; }

}  // namespace shell::builtin
