#include "shell/drag_drop.h"

#include <cstring>

#include "common/json.h"

namespace shell {

namespace {

using common::json::Value;

struct DropWatch {
  GtkWidget* view = nullptr;
  DropEmit emit;
  bool fetching = false;  // the file list was asked for on entry
  bool entered = false;
  bool dropping = false;
  int x = 0, y = 0;
  guint pending_leave = 0;

  ~DropWatch() {
    if (pending_leave) g_source_remove(pending_leave);
  }
  Value position() const {
    int s = gtk_widget_get_scale_factor(view);
    return Value::object().set("x", x * s).set("y", y * s);
  }
  void send(Value payload) { emit(common::json::write(payload), nullptr); }
  void reset() { fetching = entered = dropping = false; }
  void keep() {
    if (pending_leave) g_source_remove(pending_leave);
    pending_leave = 0;
  }
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag of files from outside the application.
bool ours(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx)) return false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* d = static_cast<DropWatch*>(data);
  if (!ours(ctx)) return FALSE;
  d->keep();
  d->x = x;
  d->y = y;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (d->entered) {
    d->send(Value::object().set("type", "over").set("position", d->position()));
  } else if (!d->fetching) {
    d->fetching = true;
    gtk_drag_get_data(w, ctx, uri_list(), time);
  }
  return TRUE;
}

gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* d = static_cast<DropWatch*>(data);
  if (!ours(ctx)) return FALSE;
  d->keep();
  d->x = x;
  d->y = y;
  d->dropping = true;
  gtk_drag_get_data(w, ctx, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time, gpointer data) {
  auto* d = static_cast<DropWatch*>(data);
  if (!ours(ctx) || (!d->fetching && !d->dropping)) return;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  Value paths = Value::array();
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push(Value(std::string(file)));
        g_free(file);
      }
    g_strfreev(uris);
  }
  if (d->dropping) {
    // The source learns whether the files were taken once the page has said so; the context
    // is held until then.
    g_object_ref(ctx);
    d->emit(common::json::write(Value::object().set("type", "drop").set("paths", std::move(paths)).set("position", d->position())),
            [ctx, time](bool taken) {
              gtk_drag_finish(ctx, taken, FALSE, time);
              g_object_unref(ctx);
            });
    d->reset();
    return;
  }
  d->fetching = false;
  d->entered = true;
  d->send(Value::object().set("type", "enter").set("paths", std::move(paths)).set("position", d->position()));
}

// GTK reports a leave just before every drop as well: the leave is sent from an idle pass,
// by which time a drop that follows has begun and cancelled it.
void on_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
  auto* d = static_cast<DropWatch*>(data);
  if (!ours(ctx) || (!d->entered && !d->fetching)) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  d->keep();
  d->pending_leave = g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* d = static_cast<DropWatch*>(p);
        d->pending_leave = 0;
        if (!d->dropping) {
          d->reset();
          d->send(Value::object().set("type", "leave"));
        }
        return G_SOURCE_REMOVE;
      },
      d);
}

constexpr const char* kKey = "vellmar-drop-watch";

}  // namespace

void unwatch_file_drops(GtkWidget* view) { g_object_set_data(G_OBJECT(view), kKey, nullptr); }

void watch_file_drops(GtkWidget* view, DropEmit emit) {
  auto* d = new DropWatch;
  d->view = view;
  d->emit = std::move(emit);
  g_object_set_data_full(G_OBJECT(view), kKey, d, +[](gpointer p) {
    auto* d = static_cast<DropWatch*>(p);
    g_signal_handlers_disconnect_by_data(d->view, d);
    delete d;
  });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), d);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), d);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), d);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), d);
}

}  // namespace shell
