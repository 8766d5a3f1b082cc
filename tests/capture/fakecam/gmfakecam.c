/* A fake camera for tests: a GStreamer plugin with a device provider and a
 * source element, so that the program's capture code runs unchanged.
 *
 *   gmfakecamsrc (bin):  videotestsrc(is-live) -> capsfilter(mode) [-> jpegenc] -> ghost src
 *
 * Load it with GST_PLUGIN_PATH=<folder of this library> and a private
 * GST_REGISTRY. Everything is set through environment variables, read when the
 * plugin loads, so another process needs no code of its own:
 *
 *   GM_FAKECAM_DEVICES  devices, separated by ';'. Each is
 *                         name:path:modes[:options]
 *                       modes, separated by ',': WIDTHxHEIGHT@FPS/FORMAT, FORMAT
 *                       a raw format (YUY2, NV12, BGRx, I420, ...) or image/jpeg,
 *                       e.g. 1280x720@30/YUY2,1920x1080@30/image/jpeg
 *                       options, separated by ',':
 *                         busy            starting fails as "device busy"
 *                         denied          opening fails with "Permission denied"
 *                         error-after=N   a read error after N frames
 *                         eos-after=N     the stream ends after N frames
 *                         bus=TEXT        the device's device.bus_path
 *                         bg=0xAARRGGBB   the picture's background colour
 *                       An empty path gives the device no device.path.
 *   GM_FAKECAM_CONTROL  optional file polled every 50 ms for appended lines:
 *                         add <device as above>   plug a camera in
 *                         remove <path>           unplug it (a streaming
 *                                                 element fails at once)
 *
 * In-process tests do the same with the provider's action signals
 * "add-device" (gchararray spec -> gboolean) and "remove-device"
 * (gchararray path -> gboolean) on the provider of factory "gmfakecamprovider".
 */
#define PACKAGE "glimmora-tests"
#include <errno.h>
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- device table ---- */

typedef struct {
    char format[32];
    int width, height, fps;
} fake_mode;

typedef struct {
    char* name;
    char* path;
    char* bus_path;
    fake_mode modes[16];
    int n_modes;
    gboolean busy, denied;
    int error_after; /* -1: never */
    int eos_after;   /* 0: never */
    guint bg;        /* 0: the pattern's own black */
    gboolean removed;
} fake_spec;

/* guards the table and the list of live elements */
static GMutex table_lock;
static gint live_elements;  /* made and not yet finalized */
static GPtrArray* specs;    /* fake_spec*, never shrinks */
/* Holds plain pointers without references. Each element therefore has to take itself out before
   its memory goes, and a user of the list must take a reference before letting go of the lock. */
static GPtrArray* elements; /* GmFakeCamSrc* in READY or above */

static void spec_free(fake_spec* s) {
    g_free(s->name);
    g_free(s->path);
    g_free(s->bus_path);
    g_free(s);
}

static gboolean parse_mode(const char* text, fake_mode* m) {
    int used = 0;
    if (sscanf(text, "%dx%d@%d/%n", &m->width, &m->height, &m->fps, &used) != 3 || used == 0) return FALSE;
    if (m->width < 1 || m->height < 1 || m->fps < 1 || strlen(text + used) == 0) return FALSE;
    g_strlcpy(m->format, text + used, sizeof m->format);
    return TRUE;
}

static fake_spec* parse_spec(const char* text) {
    gchar** f = g_strsplit(text, ":", 4);
    fake_spec* s = NULL;
    if (f[0] && f[1] && f[2] && *f[0]) {
        s = g_new0(fake_spec, 1);
        s->name = g_strdup(f[0]);
        s->path = g_strdup(f[1]);
        s->error_after = -1;
        gchar** modes = g_strsplit(f[2], ",", -1);
        for (int i = 0; modes[i] && s->n_modes < 16; ++i)
            if (parse_mode(modes[i], &s->modes[s->n_modes])) ++s->n_modes;
        g_strfreev(modes);
        if (f[3]) {
            gchar** opts = g_strsplit(f[3], ",", -1);
            for (int i = 0; opts[i]; ++i) {
                if (strcmp(opts[i], "busy") == 0)
                    s->busy = TRUE;
                else if (strcmp(opts[i], "denied") == 0)
                    s->denied = TRUE;
                else if (g_str_has_prefix(opts[i], "error-after="))
                    s->error_after = atoi(opts[i] + 12);
                else if (g_str_has_prefix(opts[i], "eos-after="))
                    s->eos_after = atoi(opts[i] + 10);
                else if (g_str_has_prefix(opts[i], "bus="))
                    s->bus_path = g_strdup(opts[i] + 4);
                else if (g_str_has_prefix(opts[i], "bg="))
                    s->bg = (guint)strtoul(opts[i] + 3, NULL, 16);
            }
            g_strfreev(opts);
        }
        if (s->n_modes == 0) {
            spec_free(s);
            s = NULL;
        }
    }
    g_strfreev(f);
    return s;
}

static GstCaps* spec_caps(const fake_spec* s) {
    GstCaps* caps = gst_caps_new_empty();
    for (int i = 0; i < s->n_modes; ++i) {
        const fake_mode* m = &s->modes[i];
        GstStructure* st = strchr(m->format, '/')
                               ? gst_structure_new_empty(m->format)
                               : gst_structure_new("video/x-raw", "format", G_TYPE_STRING, m->format, NULL);
        gst_structure_set(st, "width", G_TYPE_INT, m->width, "height", G_TYPE_INT, m->height, "framerate",
                          GST_TYPE_FRACTION, m->fps, 1, NULL);
        gst_caps_append_structure(caps, st);
    }
    return caps;
}

/* With the table lock held. */
static fake_spec* find_spec(const char* path) {
    for (guint i = 0; i < specs->len; ++i) {
        fake_spec* s = g_ptr_array_index(specs, i);
        if (!s->removed && path && strcmp(s->path, path) == 0) return s;
    }
    return NULL;
}

/* ---- the source element ---- */

#define GM_TYPE_FAKECAM_SRC (gm_fakecam_src_get_type())
G_DECLARE_FINAL_TYPE(GmFakeCamSrc, gm_fakecam_src, GM, FAKECAM_SRC, GstBin)

struct _GmFakeCamSrc {
    GstBin parent;
    GstPad* ghost;
    char* device;
    /* streaming thread; the removal flag also from the remover */
    gint frames;
    gint failed; /* 1 once an error was posted: no more frames */
    gint removed;
    int error_after;
    fake_spec spec; /* copy taken at open */
};

enum { PROP_0, PROP_DEVICE };

G_DEFINE_TYPE(GmFakeCamSrc, gm_fakecam_src, GST_TYPE_BIN)

static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    (void)pad;
    (void)info;
    GmFakeCamSrc* self = data;
    if (g_atomic_int_get(&self->failed) || g_atomic_int_get(&self->removed)) return GST_PAD_PROBE_DROP;
    const gint n = g_atomic_int_add(&self->frames, 1) + 1;
    if (self->error_after >= 0 && n > self->error_after) {
        if (g_atomic_int_compare_and_exchange(&self->failed, 0, 1))
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read from resource."),
                              ("fake camera error after %d frames", self->error_after));
        return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

static void clear_children(GmFakeCamSrc* self) {
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), NULL);
    GList* kids = NULL;
    GST_OBJECT_LOCK(self);
    for (GList* l = GST_BIN(self)->children; l; l = l->next) kids = g_list_prepend(kids, gst_object_ref(l->data));
    GST_OBJECT_UNLOCK(self);
    for (GList* l = kids; l; l = l->next) {
        gst_element_set_state(GST_ELEMENT(l->data), GST_STATE_NULL);
        gst_bin_remove(GST_BIN(self), GST_ELEMENT(l->data));
    }
    g_list_free_full(kids, gst_object_unref);
}

/* Picks the mode downstream asks for (first offered one when it asks for
 * nothing in particular) and builds the chain that produces it. */
static gboolean build_chain(GmFakeCamSrc* self) {
    clear_children(self);
    const fake_spec* s = &self->spec;
    int chosen = 0;
    GstCaps* offer = spec_caps(s);
    GstCaps* wanted = gst_pad_peer_query_caps(self->ghost, offer);
    if (wanted && !gst_caps_is_empty(wanted)) {
        for (int i = 0; i < s->n_modes; ++i) {
            GstCaps* one = gst_caps_copy_nth(offer, (guint)i);
            const gboolean hit = gst_caps_can_intersect(one, wanted);
            gst_caps_unref(one);
            if (hit) {
                chosen = i;
                break;
            }
        }
    }
    if (wanted) gst_caps_unref(wanted);
    gst_caps_unref(offer);

    const fake_mode* m = &s->modes[chosen];
    const gboolean jpeg = strcmp(m->format, "image/jpeg") == 0;
    GstElement* src = gst_element_factory_make("videotestsrc", NULL);
    GstElement* filter = gst_element_factory_make("capsfilter", NULL);
    GstElement* enc = jpeg ? gst_element_factory_make("jpegenc", NULL) : NULL;
    if (!src || !filter || (jpeg && !enc)) return FALSE;
    g_object_set(src, "is-live", TRUE, "pattern", 18 /* ball */, NULL);
    if (s->eos_after > 0) g_object_set(src, "num-buffers", s->eos_after, NULL);
    if (s->bg) g_object_set(src, "background-color", s->bg, NULL);
    GstCaps* raw =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, jpeg ? "I420" : m->format, "width", G_TYPE_INT,
                            m->width, "height", G_TYPE_INT, m->height, "framerate", GST_TYPE_FRACTION, m->fps, 1, NULL);
    g_object_set(filter, "caps", raw, NULL);
    gst_caps_unref(raw);
    gst_bin_add_many(GST_BIN(self), src, filter, NULL);
    if (!gst_element_link(src, filter)) return FALSE;
    GstElement* last = filter;
    if (enc) {
        gst_bin_add(GST_BIN(self), enc);
        if (!gst_element_link(filter, enc)) return FALSE;
        last = enc;
    }
    GstPad* out = gst_element_get_static_pad(last, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, self, NULL);
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), out);
    gst_object_unref(out);
    gst_element_sync_state_with_parent(src);
    gst_element_sync_state_with_parent(filter);
    if (enc) gst_element_sync_state_with_parent(enc);
    return TRUE;
}

static GstStateChangeReturn gm_fakecam_src_change_state(GstElement* element, GstStateChange transition) {
    GmFakeCamSrc* self = GM_FAKECAM_SRC(element);
    switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY: {
        g_mutex_lock(&table_lock);
        fake_spec* s = find_spec(self->device);
        if (s) {
            self->spec = *s;
            self->spec.name = self->spec.path = self->spec.bus_path = NULL;
            g_ptr_array_add(elements, self);
        }
        g_mutex_unlock(&table_lock);
        if (!s) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Cannot identify device '%s'.", self->device),
                              ("no such fake camera"));
            return GST_STATE_CHANGE_FAILURE;
        }
        if (self->spec.denied) {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE,
                              ("Could not open device '%s' for reading and writing.", self->device),
                              ("system error: %s", g_strerror(EACCES)));
            return GST_STATE_CHANGE_FAILURE;
        }
        self->error_after = self->spec.error_after;
        g_atomic_int_set(&self->frames, 0);
        g_atomic_int_set(&self->failed, 0);
        g_atomic_int_set(&self->removed, 0);
        break;
    }
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        if (self->spec.busy) {
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Device '%s' is busy", self->device), ("fake camera busy"));
            return GST_STATE_CHANGE_FAILURE;
        }
        if (!build_chain(self)) {
            GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("videotestsrc or jpegenc missing"), (NULL));
            return GST_STATE_CHANGE_FAILURE;
        }
        break;
    default: break;
    }
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(gm_fakecam_src_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && ret == GST_STATE_CHANGE_SUCCESS)
        ret = GST_STATE_CHANGE_NO_PREROLL; /* a live source, like a real camera */
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        g_mutex_lock(&table_lock);
        g_ptr_array_remove(elements, self);
        g_mutex_unlock(&table_lock);
    }
    return ret;
}

static void gm_fakecam_src_set_property(GObject* obj, guint id, const GValue* value, GParamSpec* pspec) {
    GmFakeCamSrc* self = GM_FAKECAM_SRC(obj);
    if (id == PROP_DEVICE) {
        g_free(self->device);
        self->device = g_value_dup_string(value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    }
}

static void gm_fakecam_src_get_property(GObject* obj, guint id, GValue* value, GParamSpec* pspec) {
    GmFakeCamSrc* self = GM_FAKECAM_SRC(obj);
    if (id == PROP_DEVICE)
        g_value_set_string(value, self->device);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}

static void gm_fakecam_src_finalize(GObject* obj) {
    GmFakeCamSrc* self = GM_FAKECAM_SRC(obj);
    g_atomic_int_add(&live_elements, -1);
    g_mutex_lock(&table_lock);
    g_ptr_array_remove(elements, self);
    g_mutex_unlock(&table_lock);
    g_free(self->device);
    G_OBJECT_CLASS(gm_fakecam_src_parent_class)->finalize(obj);
}

static void gm_fakecam_src_class_init(GmFakeCamSrcClass* klass) {
    GObjectClass* oc = G_OBJECT_CLASS(klass);
    GstElementClass* ec = GST_ELEMENT_CLASS(klass);
    oc->set_property = gm_fakecam_src_set_property;
    oc->get_property = gm_fakecam_src_get_property;
    oc->finalize = gm_fakecam_src_finalize;
    g_object_class_install_property(oc, PROP_DEVICE,
                                    g_param_spec_string("device", "Device", "Path of the fake camera", NULL,
                                                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    ec->change_state = gm_fakecam_src_change_state;
    static GstStaticPadTemplate src_tmpl =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    gst_element_class_add_static_pad_template(ec, &src_tmpl);
    gst_element_class_set_static_metadata(ec, "Fake camera source", "Source/Video", "Test camera for Glimmora",
                                          "Glimmora tests");
}

static void gm_fakecam_src_init(GmFakeCamSrc* self) {
    g_atomic_int_inc(&live_elements);
    self->ghost = gst_ghost_pad_new_no_target("src", GST_PAD_SRC);
    gst_element_add_pad(GST_ELEMENT(self), self->ghost);
    self->error_after = -1;
}

/* ---- the device ---- */

#define GM_TYPE_FAKECAM_DEVICE (gm_fakecam_device_get_type())
G_DECLARE_FINAL_TYPE(GmFakeCamDevice, gm_fakecam_device, GM, FAKECAM_DEVICE, GstDevice)

struct _GmFakeCamDevice {
    GstDevice parent;
    char* path;
};

G_DEFINE_TYPE(GmFakeCamDevice, gm_fakecam_device, GST_TYPE_DEVICE)

static GstElement* gm_fakecam_device_create_element(GstDevice* dev, const gchar* name) {
    GstElement* e = gst_element_factory_make("gmfakecamsrc", name);
    if (e) g_object_set(e, "device", GM_FAKECAM_DEVICE(dev)->path, NULL);
    return e;
}

static void gm_fakecam_device_finalize(GObject* obj) {
    g_free(GM_FAKECAM_DEVICE(obj)->path);
    G_OBJECT_CLASS(gm_fakecam_device_parent_class)->finalize(obj);
}

static void gm_fakecam_device_class_init(GmFakeCamDeviceClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = gm_fakecam_device_create_element;
    G_OBJECT_CLASS(klass)->finalize = gm_fakecam_device_finalize;
}

static void gm_fakecam_device_init(GmFakeCamDevice* self) { (void)self; }

/* With the table lock held. */
static GstDevice* device_new(const fake_spec* s) {
    GstStructure* props = gst_structure_new_empty("gmfakecam");
    if (*s->path) gst_structure_set(props, "device.path", G_TYPE_STRING, s->path, NULL);
    if (s->bus_path) gst_structure_set(props, "device.bus_path", G_TYPE_STRING, s->bus_path, NULL);
    GstCaps* caps = spec_caps(s);
    GmFakeCamDevice* d = g_object_new(GM_TYPE_FAKECAM_DEVICE, "display-name", s->name, "device-class", "Video/Source",
                                      "caps", caps, "properties", props, NULL);
    gst_caps_unref(caps);
    gst_structure_free(props);
    d->path = g_strdup(s->path);
    return GST_DEVICE(d);
}

/* ---- the provider ---- */

#define GM_TYPE_FAKECAM_PROVIDER (gm_fakecam_provider_get_type())
G_DECLARE_FINAL_TYPE(GmFakeCamProvider, gm_fakecam_provider, GM, FAKECAM_PROVIDER, GstDeviceProvider)

struct _GmFakeCamProvider {
    GstDeviceProvider parent;
    gint started;
};

G_DEFINE_TYPE(GmFakeCamProvider, gm_fakecam_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* gm_fakecam_provider_probe(GstDeviceProvider* provider) {
    (void)provider;
    GList* list = NULL;
    g_mutex_lock(&table_lock);
    for (guint i = 0; i < specs->len; ++i) {
        fake_spec* s = g_ptr_array_index(specs, i);
        if (!s->removed) list = g_list_append(list, gst_object_ref_sink(device_new(s)));
    }
    g_mutex_unlock(&table_lock);
    return list;
}

static gboolean gm_fakecam_provider_start(GstDeviceProvider* provider) {
    GList* devs = gm_fakecam_provider_probe(provider);
    for (GList* l = devs; l; l = l->next) gst_device_provider_device_add(provider, GST_DEVICE(l->data));
    g_list_free_full(devs, gst_object_unref);
    g_atomic_int_set(&GM_FAKECAM_PROVIDER(provider)->started, 1);
    return TRUE;
}

static void gm_fakecam_provider_stop(GstDeviceProvider* provider) {
    g_atomic_int_set(&GM_FAKECAM_PROVIDER(provider)->started, 0);
}

static gboolean add_device(GmFakeCamProvider* self, const gchar* text) {
    fake_spec* s = text ? parse_spec(text) : NULL;
    if (!s) return FALSE;
    g_mutex_lock(&table_lock);
    g_ptr_array_add(specs, s);
    GstDevice* dev = g_atomic_int_get(&self->started) ? device_new(s) : NULL;
    g_mutex_unlock(&table_lock);
    if (dev) gst_device_provider_device_add(GST_DEVICE_PROVIDER(self), dev);
    return TRUE;
}

static gboolean remove_device(GmFakeCamProvider* self, const gchar* path) {
    GPtrArray* victims = g_ptr_array_new_with_free_func(gst_object_unref);
    g_mutex_lock(&table_lock);
    fake_spec* s = find_spec(path);
    if (s) {
        s->removed = TRUE;
        for (guint i = 0; i < elements->len; ++i) {
            GmFakeCamSrc* e = g_ptr_array_index(elements, i);
            if (e->device && strcmp(e->device, path) == 0) g_ptr_array_add(victims, gst_object_ref(e));
        }
    }
    g_mutex_unlock(&table_lock);
    if (!s) {
        g_ptr_array_unref(victims);
        return FALSE;
    }
    for (guint i = 0; i < victims->len; ++i) {
        GmFakeCamSrc* e = g_ptr_array_index(victims, i);
        if (g_atomic_int_compare_and_exchange(&e->removed, 0, 1))
            GST_ELEMENT_ERROR(e, RESOURCE, NOT_FOUND, ("Device '%s' was removed.", path), ("fake camera unplugged"));
    }
    g_ptr_array_unref(victims);
    if (g_atomic_int_get(&self->started)) {
        GstDevice* gone = NULL;
        GList* devs = gst_device_provider_get_devices(GST_DEVICE_PROVIDER(self));
        for (GList* l = devs; l; l = l->next)
            if (!gone && strcmp(GM_FAKECAM_DEVICE(l->data)->path, path) == 0) gone = gst_object_ref(l->data);
        g_list_free_full(devs, gst_object_unref);
        if (gone) {
            gst_device_provider_device_remove(GST_DEVICE_PROVIDER(self), gone);
            gst_object_unref(gone);
        }
    }
    return TRUE;
}

/* Replays lines appended to GM_FAKECAM_CONTROL, for tests in another process. */
static gpointer control_thread(gpointer data) {
    GmFakeCamProvider* self = data;
    const char* file = g_getenv("GM_FAKECAM_CONTROL");
    long offset = 0;
    GString* pending = g_string_new(NULL);
    for (;;) {
        g_usleep(50000);
        FILE* f = fopen(file, "r");
        if (!f) continue;
        if (fseek(f, offset, SEEK_SET) == 0) {
            int c;
            while ((c = fgetc(f)) != EOF) {
                ++offset;
                if (c != '\n') {
                    g_string_append_c(pending, (char)c);
                    continue;
                }
                if (g_str_has_prefix(pending->str, "add "))
                    add_device(self, pending->str + 4);
                else if (g_str_has_prefix(pending->str, "remove "))
                    remove_device(self, pending->str + 7);
                g_string_truncate(pending, 0);
            }
        }
        fclose(f);
    }
    return NULL;
}

static gboolean on_add_device(GmFakeCamProvider* self, const gchar* text, gpointer unused) {
    (void)unused;
    return add_device(self, text);
}

static gboolean on_remove_device(GmFakeCamProvider* self, const gchar* path, gpointer unused) {
    (void)unused;
    return remove_device(self, path);
}

/* How many camera elements exist: a capture that ended must have let its go. */
static gint on_count_elements(GmFakeCamProvider* self, gpointer unused) {
    (void)self;
    (void)unused;
    return g_atomic_int_get(&live_elements);
}

enum { SIGNAL_ADD, SIGNAL_REMOVE, SIGNAL_COUNT, N_SIGNALS };
static guint signals[N_SIGNALS];

static void gm_fakecam_provider_class_init(GmFakeCamProviderClass* klass) {
    GstDeviceProviderClass* dc = GST_DEVICE_PROVIDER_CLASS(klass);
    dc->probe = gm_fakecam_provider_probe;
    dc->start = gm_fakecam_provider_start;
    dc->stop = gm_fakecam_provider_stop;
    gst_device_provider_class_set_static_metadata(dc, "Fake camera provider", "Source/Video",
                                                  "Lists the fake cameras of the tests", "Glimmora tests");
    signals[SIGNAL_ADD] =
        g_signal_new_class_handler("add-device", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION,
                                   G_CALLBACK(on_add_device), NULL, NULL, NULL, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    signals[SIGNAL_REMOVE] =
        g_signal_new_class_handler("remove-device", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION,
                                   G_CALLBACK(on_remove_device), NULL, NULL, NULL, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    signals[SIGNAL_COUNT] =
        g_signal_new_class_handler("count-elements", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION,
                                   G_CALLBACK(on_count_elements), NULL, NULL, NULL, G_TYPE_INT, 0);
}

static void gm_fakecam_provider_init(GmFakeCamProvider* self) {
    if (g_getenv("GM_FAKECAM_CONTROL")) g_thread_unref(g_thread_new("gmfakecam-control", control_thread, self));
}

/* ---- plugin ---- */

static gboolean plugin_init(GstPlugin* plugin) {
    specs = g_ptr_array_new_with_free_func((GDestroyNotify)spec_free);
    elements = g_ptr_array_new();
    const char* env = g_getenv("GM_FAKECAM_DEVICES");
    if (env) {
        gchar** list = g_strsplit(env, ";", -1);
        for (int i = 0; list[i]; ++i) {
            fake_spec* s = parse_spec(list[i]);
            if (s) g_ptr_array_add(specs, s);
        }
        g_strfreev(list);
    }
    return gst_element_register(plugin, "gmfakecamsrc", GST_RANK_NONE, GM_TYPE_FAKECAM_SRC) &&
           gst_device_provider_register(plugin, "gmfakecamprovider", GST_RANK_PRIMARY, GM_TYPE_FAKECAM_PROVIDER);
}

/* The macro takes the plugin's source name from PACKAGE, so that define has to stay. */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, gmfakecam, "Fake cameras for Glimmora's tests", plugin_init,
                  "0.1", "LGPL", "glimmora-tests", "https://localhost/")
