#include "app/gtk_dialogs.h"

#include <cstring>
#include <memory>

#include "app/dialogs.h"
extern "C" {
#include "dialogs_resources.h"
}

namespace {

constexpr char kPinUi[] = "/org/glimmora/dialogs/pin_dialog.ui";
constexpr char kConnectUi[] = "/org/glimmora/dialogs/connect_dialog.ui";

struct BuilderUnref {
    void operator()(GtkBuilder* b) const { g_object_unref(b); }
};
using BuilderPtr = std::unique_ptr<GtkBuilder, BuilderUnref>;

// The builder keeps the dialog alive; the toplevel itself must be destroyed explicitly
// before the builder's last reference goes.
struct Dialog {
    BuilderPtr builder;
    GtkDialog* dialog = nullptr;

    Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;
    ~Dialog() {
        if (dialog != nullptr) gtk_widget_destroy(GTK_WIDGET(dialog));
    }

    GtkEntry* entry(const char* id) const { return GTK_ENTRY(gtk_builder_get_object(builder.get(), id)); }
};

void register_resources() {
    static bool done = false;
    if (!done) {
        gm_dialogs_register_resource();
        done = true;
    }
}

bool load(Dialog* d, const char* path, const char* dialog_id, GtkWindow* parent) {
    register_resources();
    d->builder.reset(gtk_builder_new());
    GError* error = nullptr;
    if (gtk_builder_add_from_resource(d->builder.get(), path, &error) == 0) {
        g_critical("cannot load %s: %s", path, error->message);
        g_error_free(error);
        return false;
    }
    d->dialog = GTK_DIALOG(gtk_builder_get_object(d->builder.get(), dialog_id));
    if (d->dialog == nullptr) {
        g_critical("%s has no %s", path, dialog_id);
        return false;
    }
    if (parent != nullptr) {
        gtk_window_set_transient_for(GTK_WINDOW(d->dialog), parent);
    } else {
        gtk_window_set_position(GTK_WINDOW(d->dialog), GTK_WIN_POS_CENTER);
    }
    return true;
}

// Like a numbers-only edit: typed characters other than ASCII digits never arrive, while
// paste and drop still may, so the OK check stays the one that decides.
gboolean digits_only_key(GtkWidget*, GdkEventKey* event, gpointer) {
    constexpr guint kCommandMods = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
    if ((event->state & kCommandMods) != 0) return FALSE;
    const gunichar c = gdk_keyval_to_unicode(event->keyval);
    if (c == 0 || !g_unichar_isprint(c)) return FALSE;
    return (c >= '0' && c <= '9') ? FALSE : TRUE;
}

void digits_only(GtkEntry* entry) { g_signal_connect(entry, "key-press-event", G_CALLBACK(digits_only_key), nullptr); }

// Invalid input keeps the dialog open: the response is swallowed before gtk_dialog_run's
// own handler (connected later, so it runs after this one) can end the loop.
void refuse(GtkDialog* dialog, GtkEntry* bad) {
    gtk_widget_error_bell(GTK_WIDGET(bad));
    gtk_entry_grab_focus_without_selecting(bad);
    g_signal_stop_emission_by_name(dialog, "response");
}

struct PinRun {
    GtkEntry* pin = nullptr;
    char typed_pin[7] = {};
};

void pin_response(GtkDialog* dialog, gint response, gpointer data) {
    if (response != GTK_RESPONSE_OK) return;
    auto* run = static_cast<PinRun*>(data);
    if (gm_pin_dialog_check(gtk_entry_get_text(run->pin), run->typed_pin) != GM_DLG_FIELD_NONE) {
        refuse(dialog, run->pin);
    }
}

struct ConnectRun {
    GtkEntry* id = nullptr;
    GtkEntry* pin = nullptr;
    char typed_id[10] = {};
    char typed_pin[7] = {};
};

void connect_response(GtkDialog* dialog, gint response, gpointer data) {
    if (response != GTK_RESPONSE_OK) return;
    auto* run = static_cast<ConnectRun*>(data);
    switch (gm_connect_dialog_check(gtk_entry_get_text(run->id), gtk_entry_get_text(run->pin), run->typed_id,
                                    run->typed_pin)) {
    case GM_DLG_FIELD_ID: refuse(dialog, run->id); break;
    case GM_DLG_FIELD_PIN: refuse(dialog, run->pin); break;
    default: break;
    }
}

}  // namespace

int gm_gtk_run_pin_dialog(GtkWindow* parent, const char* camera_name, int wrong_pin, char typed_pin[7]) {
    PinRun run;  // outlives the dialog whose handler points at it
    Dialog d;
    if (!load(&d, kPinUi, "pin_dialog", parent)) return GM_DLG_CANCEL;

    char text[GM_PIN_TEXT_SIZE];
    gm_pin_dialog_text(text, sizeof text, camera_name, wrong_pin);
    gtk_label_set_text(GTK_LABEL(gtk_builder_get_object(d.builder.get(), "prompt_label")), text);
    // The prompt as an X property of the dialog, for tools outside the program (tests).
    g_signal_connect(d.dialog, "realize", G_CALLBACK(+[](GtkWidget* dlg, gpointer label) {
                         const char* t = gtk_label_get_text(GTK_LABEL(label));
                         gdk_property_change(gtk_widget_get_window(dlg), gdk_atom_intern("_GM_DIALOG_TEXT", FALSE),
                                             gdk_atom_intern("UTF8_STRING", FALSE), 8, GDK_PROP_MODE_REPLACE,
                                             reinterpret_cast<const guchar*>(t), static_cast<gint>(std::strlen(t)));
                     }),
                     gtk_builder_get_object(d.builder.get(), "prompt_label"));

    run.pin = d.entry("pin_entry");
    gtk_entry_set_max_length(run.pin, GM_DLG_PIN_EDIT_MAX);
    digits_only(run.pin);
    g_signal_connect(d.dialog, "response", G_CALLBACK(pin_response), &run);
    gtk_widget_grab_focus(GTK_WIDGET(run.pin));

    if (gtk_dialog_run(d.dialog) != GTK_RESPONSE_OK) return GM_DLG_CANCEL;
    std::memcpy(typed_pin, run.typed_pin, sizeof run.typed_pin);
    return GM_DLG_OK;
}

int gm_gtk_run_connect_dialog(GtkWindow* parent, char typed_id[10], char typed_pin[7]) {
    ConnectRun run;  // outlives the dialog whose handler points at it
    Dialog d;
    if (!load(&d, kConnectUi, "connect_dialog", parent)) return GM_DLG_CANCEL;

    run.id = d.entry("id_entry");
    run.pin = d.entry("pin_entry");
    gtk_entry_set_max_length(run.id, GM_DLG_ID_EDIT_MAX);
    gtk_entry_set_max_length(run.pin, GM_DLG_PIN_EDIT_MAX);
    digits_only(run.pin);
    g_signal_connect(d.dialog, "response", G_CALLBACK(connect_response), &run);
    gtk_widget_grab_focus(GTK_WIDGET(run.id));

    if (gtk_dialog_run(d.dialog) != GTK_RESPONSE_OK) return GM_DLG_CANCEL;
    std::memcpy(typed_id, run.typed_id, sizeof run.typed_id);
    std::memcpy(typed_pin, run.typed_pin, sizeof run.typed_pin);
    return GM_DLG_OK;
}
