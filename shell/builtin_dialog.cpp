// The file and folder open dialog: answers a path, a list of paths (with `multiple`), or null
// when the person cancels.
#include "shell/builtin.h"

namespace shell::builtin {

namespace {

using common::json::Value;

void add_filters(GtkFileChooser* chooser, const Value* filters) {
  if (!filters || !filters->is_array()) return;
  for (const auto& f : filters->as_array()) {
    const auto* name = f.get("name");
    const auto* exts = f.get("extensions");
    if (!exts || !exts->is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name && name->is_string() ? name->as_string().c_str() : "files");
    for (const auto& e : exts->as_array())
      if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.as_string()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

struct Pending {
  Reply reply;
  bool multiple;
};

void on_response(GtkNativeDialog* d, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  if (response != GTK_RESPONSE_ACCEPT) {
    p->reply.ok("null");
  } else {
    Value list = Value::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    for (GSList* i = files; i; i = i->next) {
      list.push(Value(std::string(static_cast<char*>(i->data))));
      g_free(i->data);
    }
    g_slist_free(files);
    if (p->multiple) p->reply.ok(json_text(list));
    else p->reply.ok(list.as_array().empty() ? "null" : json_text(list.as_array().front()));
  }
  g_object_unref(d);
}

void open(Ctx& c, Args& a, Reply r) {
  const std::string* title = a.text("title", false);
  bool directory = a.flag("directory", false).value_or(false);
  bool multiple = a.flag("multiple", false).value_or(false);
  const std::string* start = a.path("defaultPath", false);
  const Value* filters = a.any("filters", false);
  if (a.failed()) return r.error(a.error());
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title ? title->c_str() : (directory ? "select a folder" : "select a file"), c.caller.window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (start) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), start->c_str());
  add_filters(GTK_FILE_CHOOSER(chooser), filters);
  auto* pending = new Pending{std::move(r), multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

constexpr Entry kEntries[] = {
    {"dialog.open", open},
};

}  // namespace

std::span<const Entry> dialog_family() { return kEntries; }

}  // namespace shell::builtin
