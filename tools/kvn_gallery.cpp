// kvn_gallery: builds a scene that shows what the toolkit draws (every z
// mode, a detached native window, a minimized window, a window with a grip
// and scroll bars, an open pop-up menu with its submenu, a tooltip) and writes
// the main display's back buffer to the PNG named on the command line. A
// second scene shows every widget kind and composite in its states (normal,
// hovered, focused, disabled, selected, open lists) and goes to the same name
// with "-widgets" before ".png".
//
// usage: kvn_gallery out.png [font.ttf]
// Needs an X display (CI runs it under xvfb-run).

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "kvn_api.h"
#include "kvn_app.h"
#include "kvn_gui_main.h"
#include "kvn_gui_cmdtools.h"
#include "kvn_gui_sgrules.h"
#include "kvn_gui_term.h"
#include "kvn_gui_tools.h"
#include "kvn_gui_wizard.h"
#include "kvn_gui_topology.h"
#include "kvn_topology.h"
#include "kvn_gui_resource.h"
#include "kvn_gui_dialogs.h"
#include "kvn_gui_form.h"
#include "kvn_profile.h"
#include "kvn_session.h"
#include "kvn_theme.h"
#include "q_common.h"
#include "q_gui.h"
#include "q_gui_chart.h"
#include "q_gui_filechooser.h"
#include "q_gui_popup.h"
#include "kvn_gui_layout.h"
#include "kvn_config.h"
#include "kvn_history.h"
#include "kvn_paths.h"
#include "kvn_profile.h"

namespace {
struct BITMAP_DELETER {
    void operator()(ALLEGRO_BITMAP *b) const { al_destroy_bitmap(b); }
};
struct FONT_DELETER {
    void operator()(ALLEGRO_FONT *f) const { al_destroy_font(f); }
};
struct DISPLAY_DELETER {
    void operator()(ALLEGRO_DISPLAY *d) const { al_destroy_display(d); }
};
struct QUEUE_DELETER {
    void operator()(ALLEGRO_EVENT_QUEUE *q) const { al_destroy_event_queue(q); }
};
using BITMAP_PTR = std::unique_ptr<ALLEGRO_BITMAP, BITMAP_DELETER>;

const int k_w = 1280, k_h = 800;

// The detached window's pixels, copied from its native back buffer while it is
// being drawn (before its flip), so the PNG can show it beside the scene.
BITMAP_PTR g_native_shot;

void _grab_native(int window_id, void *user) {
    Q_GUI_CTX *ctx = static_cast<Q_GUI_CTX *>(user);
    ALLEGRO_DISPLAY *d = q_gui_window_get_display(ctx, window_id);
    if (!d) return;
    ALLEGRO_BITMAP *bb = al_get_backbuffer(d);
    const int w = al_get_bitmap_width(bb), h = al_get_bitmap_height(bb);
    ALLEGRO_LOCKED_REGION *src = al_lock_bitmap(bb, ALLEGRO_PIXEL_FORMAT_ABGR_8888, ALLEGRO_LOCK_READONLY);
    if (!src) return;
    const int flags = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *copy = al_create_bitmap(w, h);
    al_set_new_bitmap_flags(flags);
    if (copy) {
        ALLEGRO_LOCKED_REGION *dst =
            al_lock_bitmap(copy, ALLEGRO_PIXEL_FORMAT_ABGR_8888, ALLEGRO_LOCK_WRITEONLY);
        if (dst) {
            for (int y = 0; y < h; y++)
                memcpy((char *)dst->data + y * dst->pitch, (const char *)src->data + y * src->pitch,
                       (size_t)w * 4);
            al_unlock_bitmap(copy);
        }
    }
    al_unlock_bitmap(bb);
    g_native_shot.reset(copy);
}

void _noop_pick(Q_GUI_POPUP *, int, void *) {}

void _mouse_move(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *d, int x, int y, double t) {
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.type = ALLEGRO_EVENT_MOUSE_AXES;
    ev.mouse.x = x;
    ev.mouse.y = y;
    ev.mouse.display = d;
    ev.any.timestamp = t;
    q_gui_process_event(ctx, &ev);
}

int _labelled_window(Q_GUI_CTX *ctx, const char *title, float x, float y, float w, float h,
                     const char *text) {
    const int id = q_gui_add_window(ctx, title, x, y, w, h);
    q_gui_add_label(ctx, id, text, 8, 8, w - 16, h - 44, 3);
    return id;
}

// Builds the scene; returns the popup (owned by the caller).
Q_GUI_POPUP *_build(Q_GUI_CTX *ctx, int *tooltip_button) {
    // ALWAYS_BEHIND: a desktop-like backdrop.
    const int back = _labelled_window(ctx, "Always behind", 20, 20, 520, 300,
                                      "ALWAYS_BEHIND stays under every other window, even when raised. "
                                      "This paragraph wraps inside the label's width (alignment 3).");
    q_gui_window_set_zorder(ctx, back, Q_GUI_ZORDER_ALWAYS_BEHIND, 0);
    q_gui_add_label(ctx, back, "Left", 8, 120, 160, 24, 0);
    q_gui_add_label(ctx, back, "Centred", 8, 150, 160, 24, 1);
    q_gui_add_label(ctx, back, "Right", 8, 180, 160, 24, 2);
    const int link = q_gui_add_label(ctx, back, "A link label", 8, 210, 160, 24, 0);
    q_gui_label_set_link(ctx, link, "https://example.invalid", nullptr, nullptr);

    // Two FIXED windows: z value 2 draws above z value 1 whatever the order.
    const int f2 = _labelled_window(ctx, "Fixed z=2", 300, 150, 200, 120, "FIXED, z value 2");
    const int f1 = _labelled_window(ctx, "Fixed z=1", 240, 110, 200, 120, "FIXED, z value 1");
    q_gui_window_set_zorder(ctx, f2, Q_GUI_ZORDER_FIXED, 2);
    q_gui_window_set_zorder(ctx, f1, Q_GUI_ZORDER_FIXED, 1);

    // NORMAL with the three title-bar buttons and the button states.
    const int buttons = q_gui_add_window(ctx, "Buttons (NORMAL, min/max/close)", 560, 40, 400, 230);
    q_gui_window_set_flags(ctx, buttons,
                           Q_GUI_WIN_MINIMIZE_BTN | Q_GUI_WIN_MAXIMIZE_BTN | Q_GUI_WIN_CLOSE_BTN);
    q_gui_add_label(ctx, buttons, "Normal, toggled, focused, disabled:", 10, 8, 380, 22, 0);
    const int b1 = q_gui_add_button(ctx, buttons, "Normal", 10, 40, 110, 30, 0, nullptr, nullptr);
    const int b2 = q_gui_add_button(ctx, buttons, "Toggled", 130, 40, 110, 30, 0, nullptr, nullptr);
    q_gui_button_set_toggle(ctx, b2, 1);
    q_gui_button_set_toggled(ctx, b2, 1);
    const int b3 = q_gui_add_button(ctx, buttons, "Focused", 250, 40, 110, 30, 0, nullptr, nullptr);
    const int b4 = q_gui_add_button(ctx, buttons, "Disabled", 10, 80, 110, 30, 0, nullptr, nullptr);
    q_gui_widget_set_enabled(ctx, b4, 0);
    const int b5 = q_gui_add_button(ctx, buttons, "Hover me", 130, 80, 110, 30, 0, nullptr, nullptr);
    q_gui_widget_set_tooltip(ctx, b5, "Tooltips appear after 0.6 s of hovering and wrap at 480 px.");
    q_gui_set_focus(ctx, b3);
    (void)b1;
    *tooltip_button = b5;

    // NORMAL, resizable with a grip, content larger than the body.
    const int grip = q_gui_add_window(ctx, "Grip and scroll bars", 40, 360, 300, 220);
    q_gui_window_set_flags(ctx, grip, Q_GUI_WIN_RESIZABLE | Q_GUI_WIN_SCROLLABLE | Q_GUI_WIN_CLOSE_BTN);
    for (int i = 0; i < 8; i++) {
        char text[64];
        q_format(text, sizeof text, "Row %d of a long content list", i + 1);
        q_gui_add_label(ctx, grip, text, 8, 8 + 30.0f * (float)i, 380, 24, 0);
    }
    q_gui_window_set_scroll(ctx, grip, 0, 40);

    // ALWAYS_ON_TOP over the FIXED and NORMAL ones.
    const int top =
        _labelled_window(ctx, "Always on top", 430, 230, 220, 110, "ALWAYS_ON_TOP sits over NORMAL");
    q_gui_window_set_zorder(ctx, top, Q_GUI_ZORDER_ALWAYS_ON_TOP, 0);

    // Minimized: only its title bar.
    const int mini = _labelled_window(ctx, "Minimized window", 360, 610, 260, 160, "hidden while minimized");
    q_gui_window_set_flags(ctx, mini, Q_GUI_WIN_MINIMIZE_BTN | Q_GUI_WIN_CLOSE_BTN);
    q_gui_window_set_minimized(ctx, mini, 1);

    // Title-less, rounded window.
    const int bare = _labelled_window(ctx, "", 680, 600, 240, 80, "No title bar: drag me by this label");
    q_gui_window_set_flags(ctx, bare, Q_GUI_WIN_NO_TITLEBAR);

    // Detached into a native window; its picture is pasted into the PNG.
    const int native = q_gui_add_window(ctx, "Detached window", 980, 420, 260, 168);
    q_gui_add_label(ctx, native, "Drawn in its own X11 window", 10, 10, 240, 24, 0);
    q_gui_add_button(ctx, native, "Native button", 10, 50, 140, 30, 0, nullptr, nullptr);
    q_gui_window_set_content_draw_callback(ctx, native, _grab_native, ctx);
    if (q_gui_window_detach(ctx, native, Q_GUI_DETACH_RESIZABLE) != 0)
        fprintf(stderr, "kvn_gallery: the detached window could not be created\n");

    // A pop-up menu with a checked item, a disabled one, separators and an
    // open submenu.
    Q_GUI_POPUP *p = q_gui_popup_new(ctx, 1, _noop_pick, nullptr);
    q_gui_popup_add_item(p, 0, "Open", 1, "Open the selected resource");
    const int check = q_gui_popup_add_item(p, 0, "Show details", 2, nullptr);
    q_gui_popup_set_checked(p, check, 1);
    q_gui_popup_add_separator(p, 0);
    const int off = q_gui_popup_add_item(p, 0, "Delete (disabled)", 3, nullptr);
    q_gui_popup_set_enabled(p, off, 0);
    const int sub = q_gui_popup_add_submenu(p, 0, "Actions", nullptr);
    q_gui_popup_add_item(p, sub, "Reboot", 10, nullptr);
    q_gui_popup_add_item(p, sub, "Shelve", 11, nullptr);
    q_gui_popup_add_separator(p, sub);
    q_gui_popup_add_item(p, sub, "Rebuild...", 12, nullptr);
    q_gui_popup_open_at(p, 1000, 60);
    q_gui_popup_activate(p, sub);
    return p;
}

// ---- the widget scene -----------------------------------------------------------

int _suggest(const char *word, Q_GUI_LISTITEM *items, int max, void *) {
    static const char *const words[] = {"server", "server-group", "service", "session", "snapshot"};
    int n = 0;
    for (const char *w : words)
        if (n < max && !strncmp(w, word, strlen(word))) q_strcpy(items[n++].text, sizeof items[0].text, w);
    return n;
}

void _key(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *d, int keycode, int unichar) {
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.type = ALLEGRO_EVENT_KEY_CHAR;
    ev.keyboard.keycode = keycode;
    ev.keyboard.unichar = unichar;
    ev.keyboard.display = d;
    q_gui_process_event(ctx, &ev);
}

struct WIDGET_SCENE {
    Q_GUI_TREE *tree;
    Q_GUI_TAB_PANEL *tab;
    Q_GUI_KVTABLE *kv;
    Q_GUI_SECTIONLIST *sections;
    BITMAP_PTR picture;
};

// A small procedural picture for the image widget.
ALLEGRO_BITMAP *_picture(void) {
    ALLEGRO_BITMAP *b = al_create_bitmap(64, 48);
    if (!b) return nullptr;
    ALLEGRO_BITMAP *old = al_get_target_bitmap();
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb(40, 70, 120));
    al_draw_filled_circle(46, 14, 8, al_map_rgb(250, 210, 90));
    al_draw_filled_triangle(0, 48, 24, 18, 48, 48, al_map_rgb(60, 140, 80));
    al_draw_filled_triangle(20, 48, 44, 26, 64, 48, al_map_rgb(40, 110, 60));
    al_set_target_bitmap(old);
    return b;
}

void _build_widgets(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *d, ALLEGRO_FONT *const fonts[4], WIDGET_SCENE *sc) {
    // Text areas.
    const int tw = q_gui_add_window(ctx, "Text areas", 20, 20, 400, 300);
    q_gui_add_label(ctx, tw, "Selection, placeholder, password, disabled:", 10, 6, 380, 20, 0);
    const int t1 = q_gui_add_textarea(ctx, tw, 10, 30, 380, 26, 0, 0, nullptr, nullptr);
    q_gui_textarea_set_text(ctx, t1, "selected part of a UTF-8 line: \xc3\xa9t\xc3\xa9");
    q_gui_textarea_set_selection(ctx, t1, 0, 13);
    const int t2 = q_gui_add_textarea(ctx, tw, 10, 62, 185, 26, 0, 0, nullptr, nullptr);
    q_gui_textarea_set_placeholder(ctx, t2, "Project name");
    const int t3 = q_gui_add_textarea(ctx, tw, 205, 62, 185, 26, 0, 0, nullptr, nullptr);
    q_gui_textarea_set_mask_char(ctx, t3, '*');
    q_gui_textarea_set_text(ctx, t3, "hunter2hunter2");
    const int t4 = q_gui_add_textarea(ctx, tw, 10, 94, 380, 26, 0, 0, nullptr, nullptr);
    q_gui_textarea_set_text(ctx, t4, "a disabled field");
    q_gui_widget_set_enabled(ctx, t4, 0);
    const int t5 = q_gui_add_textarea(ctx, tw, 10, 126, 380, 70, 1, 0, nullptr, nullptr);
    q_gui_textarea_set_text(ctx, t5,
                            "A multi-line area wraps long lines at word boundaries and keeps explicit\nline "
                            "feeds. The wheel scrolls it by lines.");
    q_gui_add_label(ctx, tw, "Focused, with suggestions open:", 10, 202, 380, 20, 0);
    const int t6 = q_gui_add_textarea(ctx, tw, 10, 224, 380, 26, 0, 0, nullptr, nullptr);
    q_gui_textarea_set_suggest(ctx, t6, _suggest, " ", nullptr);

    // Data grid.
    const int gw = q_gui_add_window(ctx, "Data grid (sorted by Status, descending)", 440, 20, 520, 300);
    const int grid = q_gui_add_datagrid(ctx, gw, 6, 6, 508, 260, nullptr, nullptr);
    const char *titles[] = {"Name", "Status", "Flavor", "Size", "Address"};
    const float widths[] = {130, 80, 90, 60, 140};
    for (int c = 0; c < 5; c++)
        q_gui_datagrid_add_column(ctx, grid, titles[c], widths[c]);
    const char *status[] = {"ACTIVE", "SHUTOFF", "ERROR", "BUILD"};
    for (int r = 0; r < 60; r++) {
        char name[32], size[16], addr[32];
        q_format(name, sizeof name, "server-%02d", r);
        q_format(size, sizeof size, "%d", (r * 37) % 200);
        q_format(addr, sizeof addr, "10.0.%d.%d", r / 10, r * 7 % 250);
        const char *cells[] = {name, status[r % 4], r % 3 ? "m1.small" : "c4.xlarge", size, addr};
        const int row = q_gui_datagrid_add_row(ctx, grid, cells);
        if (r % 4 == 2) q_gui_datagrid_set_row_color(ctx, grid, row, al_map_rgb(235, 110, 100));
        if (r % 4 == 3) q_gui_datagrid_set_row_color(ctx, grid, row, al_map_rgb(230, 200, 110));
    }
    q_gui_datagrid_sort(ctx, grid, 1, -1);
    q_gui_datagrid_set_multi_select(ctx, grid, 1);
    for (int r : {1, 2, 3, 6})
        q_gui_datagrid_select_row(ctx, grid, r, 1);

    // Lists.
    const int lw = q_gui_add_window(ctx, "Lists", 980, 20, 280, 300);
    const int lb = q_gui_add_listbox(ctx, lw, 10, 10, 260, 110, 2, nullptr, nullptr);
    const char *items[] = {"public",     "private",  "provider-net", "storage",
                           "management", "tenant-a", "tenant-b"};
    for (const char *it : items)
        q_gui_listbox_add_item(ctx, lb, it);
    q_gui_listbox_set_selected(ctx, lb, 1, 1);
    q_gui_listbox_set_selected(ctx, lb, 3, 1);
    const int rl = q_gui_add_radiolist(ctx, lw, 10, 128, 260, 70, nullptr, nullptr);
    for (const char *it : {"IPv4", "IPv6", "Dual stack"})
        q_gui_radiolist_add_item(ctx, rl, it);
    q_gui_radiolist_set_selected(ctx, rl, 2);
    const int cb = q_gui_add_combobox(ctx, lw, 10, 206, 260, 26, nullptr, nullptr);
    for (const char *it :
         {"m1.tiny", "m1.small", "m1.medium", "m1.large", "m1.xlarge", "c4.xlarge", "g1.gpu"})
        q_gui_combobox_add_item(ctx, cb, it);
    q_gui_combobox_set_selected(ctx, cb, 2);
    q_gui_combobox_set_flags(ctx, cb, Q_GUI_COMBOBOX_OPEN_ABOVE);
    q_gui_add_label(ctx, lw, "(open upwards with flag 2)", 10, 236, 260, 20, 0);

    // Controls.
    const int cw = q_gui_add_window(ctx, "Controls", 20, 340, 400, 440);
    q_gui_add_checkbox(ctx, cw, "Checked", 10, 10, 120, 24, 1, nullptr, nullptr);
    q_gui_add_checkbox(ctx, cw, "Unchecked", 140, 10, 120, 24, 0, nullptr, nullptr);
    const int cbd = q_gui_add_checkbox(ctx, cw, "Disabled", 270, 10, 120, 24, 1, nullptr, nullptr);
    q_gui_widget_set_enabled(ctx, cbd, 0);
    q_gui_add_slider(ctx, cw, 10, 44, 300, 24, 0, 100, 35, 1, nullptr, nullptr);
    const int sd = q_gui_add_slider(ctx, cw, 10, 74, 300, 24, 0, 10, 7, 0, nullptr, nullptr);
    q_gui_widget_set_enabled(ctx, sd, 0);
    q_gui_add_slider(ctx, cw, 340, 44, 24, 120, 0, 1, 0.6, 0, nullptr, nullptr);
    q_gui_add_scrollbar(ctx, cw, 10, 108, 300, 14, 1, 1, 1000, 250, nullptr, nullptr);
    const int sbv = q_gui_add_scrollbar(ctx, cw, 372, 44, 14, 120, 0, 0, 500, 100, nullptr, nullptr);
    q_gui_scrollbar_set_position(ctx, sbv, 200);
    const int p1 = q_gui_add_progressbar(ctx, cw, 10, 132, 300, 22);
    q_gui_progressbar_set_value(ctx, p1, 0.62);
    q_gui_progressbar_set_text(ctx, p1, "Uploading image: 62%");
    const int p2 = q_gui_add_progressbar(ctx, cw, 10, 160, 300, 22);
    q_gui_progressbar_set_value(ctx, p2, 0.15);
    const int dm = q_gui_add_dropmenu(ctx, cw, "Actions", 10, 192, 140, 26, nullptr, nullptr);
    for (const char *it : {"Start", "Stop", "Reboot", "Create snapshot", "Delete"})
        q_gui_dropmenu_add_dynamic_entry(ctx, dm, it, 0, nullptr, nullptr);
    const int btn = q_gui_add_button(ctx, cw, "Hovered button", 240, 192, 150, 26, 0, nullptr, nullptr);
    sc->picture.reset(_picture());
    q_gui_add_image(ctx, cw, 10, 330, 120, 90, sc->picture.get(), 0);
    q_gui_add_image(ctx, cw, 140, 330, 120, 90, sc->picture.get(), 1);
    q_gui_add_image(ctx, cw, 270, 330, 120, 90, sc->picture.get(), 2);
    q_gui_add_label(ctx, cw, "Image: fit, stretch, centre", 10, 306, 380, 20, 0);
    const int hv = q_gui_add_hexview(ctx, cw, 10, 226, 380, 76);
    q_gui_widget_set_font(ctx, hv, fonts[3]);
    const char blob[] = "Kelvane hex view\x00\x01\x02\xff user-data: #cloud-config\n";
    q_gui_hexview_set_data(ctx, hv, blob, sizeof blob - 1);

    // Split pane with the tree on the left and the tab panel on the right.
    const int sw = q_gui_add_window(ctx, "Split pane: tree | tab panel", 440, 340, 520, 250);
    q_gui_add_splitpane(ctx, sw, 0, 0, 520, 222, 0, 0.38, nullptr, nullptr);
    sc->tree = q_gui_tree_create(ctx, sw, 4, 4, 190, 214, nullptr, nullptr);
    const int compute = q_gui_tree_add_node(sc->tree, "Compute", -1, nullptr);
    q_gui_tree_add_node(sc->tree, "Servers", compute, nullptr);
    q_gui_tree_add_node(sc->tree, "Flavors", compute, nullptr);
    const int keypairs = q_gui_tree_add_node(sc->tree, "Key pairs", compute, nullptr);
    const int net = q_gui_tree_add_node(sc->tree, "Network", -1, nullptr);
    q_gui_tree_add_node(sc->tree, "Networks", net, nullptr);
    const int ports = q_gui_tree_add_node(sc->tree, "Ports", net, nullptr);
    q_gui_tree_add_node(sc->tree, "Routers", net, nullptr);
    const int storage = q_gui_tree_add_node(sc->tree, "Block storage", -1, nullptr);
    q_gui_tree_add_node(sc->tree, "Volumes", storage, nullptr);
    q_gui_tree_add_node(sc->tree, "Object store", -1, nullptr);
    q_gui_tree_select(sc->tree, keypairs);
    q_gui_tree_expand(sc->tree, net, 1);
    (void)ports;
    sc->tab = q_gui_tab_create(ctx, sw, 206, 4, 308, 214);
    const int pg_props = q_gui_tab_add_page(sc->tab, "Properties");
    const int pg_sections = q_gui_tab_add_page(sc->tab, "Sections");
    q_gui_tab_add_page(sc->tab, "Empty");
    const float top = q_gui_tab_page_top(sc->tab);
    sc->kv = q_gui_kvtable_create(ctx, sw, 212, top, 296, 214 - (top - 4) - 6, "Property");
    q_gui_kvtable_add(sc->kv, "hw_rng:allowed", "True", "random device");
    q_gui_kvtable_add(sc->kv, "os_distro", "debian", "");
    const int kv_ids[] = {sc->kv->grid,       sc->kv->key_field,  sc->kv->value_field,
                          sc->kv->desc_field, sc->kv->add_button, sc->kv->remove_button};
    for (int id : kv_ids)
        q_gui_tab_add_widget(sc->tab, pg_props, id);
    sc->sections = q_gui_sectionlist_create(ctx, sw, 212, top, 296);
    const int s0 = q_gui_sectionlist_add_section(sc->sections, "Source", 2);
    const int s1 = q_gui_sectionlist_add_section(sc->sections, "Networks (folded)", 2);
    const int m0 = q_gui_add_label(ctx, sw, "Boot from image", 8, 0, 200, 20, 0);
    const int m1 =
        q_gui_add_checkbox(ctx, sw, "Delete volume on terminate", 8, 22, 260, 22, 1, nullptr, nullptr);
    const int m2 = q_gui_add_label(ctx, sw, "hidden while folded", 8, 0, 200, 20, 0);
    q_gui_sectionlist_add_widget(sc->sections, s0, m0);
    q_gui_sectionlist_add_widget(sc->sections, s0, m1);
    q_gui_sectionlist_add_widget(sc->sections, s1, m2);
    q_gui_sectionlist_set_folded(sc->sections, s1, 1);
    for (int id : {sc->sections->sections[s0].header, sc->sections->sections[s1].header, m0, m1, m2})
        q_gui_tab_add_widget(sc->tab, pg_sections, id);
    q_gui_tab_select(sc->tab, pg_props);

    // Syntax views.
    const int yw = q_gui_add_window(ctx, "Syntax views: JSON, YAML, diff, script", 980, 340, 280, 440);
    const int j = q_gui_add_syntaxview(ctx, yw, 6, 6, 268, 100, Q_GUI_SYNTAX_JSON);
    q_gui_syntaxview_set_text(ctx, j,
                              "{\n  \"server\": {\n    \"name\": \"web-1\",\n    \"min_count\": 2,\n"
                              "    \"config_drive\": true,\n    \"key\": null\n  }\n}");
    const int y = q_gui_add_syntaxview(ctx, yw, 6, 112, 268, 90, Q_GUI_SYNTAX_YAML);
    q_gui_syntaxview_set_text(
        ctx, y,
        "clouds:\n  devstack:  # local\n    auth:\n      - url: 'http://10.0.0.1/identity'\n"
        "    region_name: RegionOne");
    const int df = q_gui_add_syntaxview(ctx, yw, 6, 208, 268, 90, Q_GUI_SYNTAX_DIFF);
    q_gui_syntaxview_set_text(
        ctx, df, "--- a/kvn.conf\n+++ b/kvn.conf\n@@ -1,2 +1,2 @@\n-log_level=5\n+log_level=7\n theme=dark");
    const int js = q_gui_add_syntaxview(ctx, yw, 6, 304, 268, 100, Q_GUI_SYNTAX_SCRIPT);
    q_gui_syntaxview_set_text(
        ctx, js,
        "// list servers\nconst re = /^web-\\d+$/i; /* names */\nasync function f() {\n"
        "  const r = await get('/servers');\n  return r.filter(s => re.test(s.name));\n}");
    for (int id : {j, y, df, js})
        q_gui_widget_set_font(ctx, id, fonts[3]);

    // Markdown view.
    const int mw = q_gui_add_window(ctx, "Markdown view", 440, 610, 520, 170);
    const int md = q_gui_add_markdownview(ctx, mw, 6, 6, 508, 136, fonts);
    q_gui_markdownview_set_text(
        ctx, md,
        "## Launch an instance\nPick a **flavor**, an *image* and a `network`; the wizard "
        "shows the equivalent command line.\n\n- volumes are kept unless **deleted**\n"
        "- key pairs need `ssh`\n\n```\nopenstack server create --flavor m1.small web-1\n```\n");

    // States that need events: the focused field with its suggestions (typed
    // first: an open list takes the keys), an open combobox list, an open
    // drop-down menu and a hovered button.
    q_gui_set_focus(ctx, t6);
    for (const char *p = "openstack se"; *p; p++)
        _key(ctx, d, ALLEGRO_KEY_A, *p);
    _key(ctx, d, ALLEGRO_KEY_DOWN, 0);
    q_gui_combobox_set_open(ctx, cb, 1);
    q_gui_dropmenu_set_open(ctx, dm, 1);
    float bx, by, bw, bh;
    q_gui_widget_screen_rect(ctx, btn, &bx, &by, &bw, &bh);
    _mouse_move(ctx, d, (int)(bx + bw / 2), (int)(by + bh / 2), al_get_time());
}

// ---- the chart sheet -------------------------------------------------------------

// The charts as the overview, the history view and the usage report show
// them, in the application's dark and light looks: the toolkit theme and the
// chart palette are filled from each look's colours as the program's themes
// fill them. Written next to the main PNG with "-charts-dark" and
// "-charts-light" before ".png".
int _chart_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const char *base) {
    struct LOOK {
        const char *name;
        unsigned char c[20][3]; // the look's palette, in the themes' order
    };
    static const LOOK looks[] = {
        {"dark", {{22, 24, 29},    {36, 39, 46},   {48, 53, 63},    {58, 72, 96},    {62, 67, 78},
                  {90, 150, 235},  {80, 145, 240}, {222, 226, 233}, {140, 147, 160}, {70, 190, 110},
                  {235, 175, 60},  {235, 85, 85},  {80, 145, 240},  {70, 190, 110},  {235, 175, 60},
                  {200, 100, 220}, {235, 85, 85},  {60, 195, 200},  {170, 170, 90},  {240, 130, 170}}},
        {"light", {{232, 235, 240}, {250, 251, 253}, {225, 232, 245}, {200, 215, 240}, {190, 196, 206},
                   {60, 120, 210},  {40, 110, 210},  {25, 30, 38},    {110, 118, 130}, {30, 150, 80},
                   {210, 140, 20},  {205, 50, 50},   {80, 145, 240},  {70, 190, 110},  {235, 175, 60},
                   {200, 100, 220}, {235, 85, 85},   {60, 195, 200},  {170, 170, 90},  {240, 130, 170}}},
    };
    int failed = 0;
    for (const LOOK &look : looks) {
        auto col = [&](int n) { return al_map_rgb(look.c[n - 1][0], look.c[n - 1][1], look.c[n - 1][2]); };
        Q_GUI_CTX *ctx = q_gui_new_ctx(font);
        if (!ctx) return 1;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        const Q_GUI_THEME theme =
            q_gui_make_theme(col(2), col(3), col(4), col(5), col(6), col(7), col(8), col(8), col(8), 1, 4, 4);
        q_gui_set_theme(ctx, &theme);
        Q_GUI_CHART_PALETTE pal;
        pal.background = col(2);
        pal.frame = col(5);
        pal.text = col(8);
        pal.dim_text = col(9);
        pal.blue = col(7);
        pal.green = col(10);
        pal.amber = col(11);
        pal.red = col(12);
        for (int i = 0; i < Q_GUI_CHART_SERIES_MAX; i++)
            pal.series[i] = col(13 + i);

        // The records are the application's: kept here until the context goes.
        std::vector<std::unique_ptr<Q_GUI_CHART>> charts;
        auto add = [&](int win, int kind, const char *title, const char *units, float x, float y, float w,
                       float h) {
            charts.push_back(std::make_unique<Q_GUI_CHART>());
            Q_GUI_CHART *c = charts.back().get();
            memset(c, 0, sizeof *c);
            c->kind = kind;
            q_strcpy(c->title, sizeof c->title, title);
            q_strcpy(c->units, sizeof c->units, units);
            c->palette = &pal;
            q_gui_chart_add(ctx, win, x, y, w, h, c);
            return c;
        };

        // Gauges at several levels, as the overview lays them out.
        const int ov =
            q_gui_add_window(ctx, "Overview: quota gauges (the thin arc is reserved)", 10, 10, 1260, 196);
        struct GAUGE {
            const char *title, *units;
            double used, limit, reserved;
        };
        const GAUGE gauges[] = {
            {"Cores", "", 15, 20, 0},    {"RAM", "MiB", 47104, 51200, 0}, {"Volumes", "", 4, 10, 3},
            {"Key pairs", "", 5, -1, 0}, {"Floating IPs", "", 0, 0, 0},   {"Image storage", "B", 3.5e9, 0, 0},
        };
        int i = 0;
        for (const GAUGE &gg : gauges) {
            Q_GUI_CHART *c = add(ov, Q_GUI_CHART_GAUGE, gg.title, gg.units, 10 + 178.0f * i++, 10, 170, 150);
            q_gui_chart_gauge(c, gg.used, gg.limit, gg.reserved);
        }
        Q_GUI_CHART *na = add(ov, Q_GUI_CHART_GAUGE, "Backups", "", 10 + 178.0f * i, 10, 170, 150);
        q_gui_chart_gauge(na, 0, 0, 0);
        na->has_data = 0;
        q_strcpy(na->message, sizeof na->message, "not available");

        // Bar charts: statuses by colour class, flavors merged by label, the
        // empty text.
        const int bw = q_gui_add_window(ctx, "Overview: bar charts", 10, 216, 1260, 268);
        const float b = (1260 - 36) / 3.0f;
        Q_GUI_CHART *st = add(bw, Q_GUI_CHART_BARS, "Servers by status", "", 10, 6, b, 230);
        const struct {
            const char *label;
            double v;
            int cls;
        } statuses[] = {{"ACTIVE", 12, 1}, {"SHUTOFF", 3, 2}, {"ERROR", 1, 3},
                        {"BUILD", 2, 0},   {"ACTIVE", 4, 1},  {"error_deleting", 1, 3}};
        for (const auto &s : statuses)
            q_gui_chart_bar_add(st, s.label, s.v, s.cls);
        Q_GUI_CHART *fl =
            add(bw, Q_GUI_CHART_BARS, "Servers by flavor (merged by label)", "", 18 + b, 6, b, 230);
        for (const char *f : {"m1.small", "m1.tiny", "m1.small", "c4.xlarge", "m1.small",
                              "g1.gpu.a100.80gb.huge", "m1.tiny", "m1.medium"})
            q_gui_chart_bar_add(fl, f, 1, 0);
        Q_GUI_CHART *vol = add(bw, Q_GUI_CHART_BARS, "Volumes by status", "", 26 + 2 * b, 6, b, 230);
        vol->has_data = 1;
        q_strcpy(vol->message, sizeof vol->message, "no volume");

        // A history chart with several series and the read-out under the
        // pointer, and a usage bar chart with units beside it.
        const int hw = q_gui_add_window(ctx, "History charts", 10, 494, 830, 296);
        Q_GUI_CHART *line = add(hw, Q_GUI_CHART_LINE, "Compute usage", "", 6, 6, 818, 256);
        line->time_axis = 1;
        const double now = 1700000000, start = now - 86400;
        line->has_x_range = 1;
        line->x_min = start;
        line->x_max = now;
        line->has_data = 1;
        Q_GUI_CHART_SERIES *sr[] = {q_gui_chart_series(line, "instances"), q_gui_chart_series(line, "cores"),
                                    q_gui_chart_series(line, "server_groups"),
                                    q_gui_chart_series(line, "keypairs")};
        for (int k = 0; k <= 96; k++) {
            const double t = start + k * 900.0;
            const double inst = k < 30 ? 3 : k < 60 ? 5 : k < 80 ? 8 : 6;
            q_gui_chart_point_add(sr[0], t, inst);
            q_gui_chart_point_add(sr[1], t, inst * 2 + (k % 7 == 0 ? 1 : 0));
            q_gui_chart_point_add(sr[2], t, 1);
            q_gui_chart_point_add(sr[3], t, k < 50 ? 2 : 3);
        }
        const int uw = q_gui_add_window(ctx, "Usage report", 850, 494, 420, 296);
        Q_GUI_CHART *ram = add(uw, Q_GUI_CHART_BARS, "RAM GiB hours per server", "GiB", 6, 6, 408, 256);
        const struct {
            const char *label;
            double v;
        } servers[] = {
            {"web-1", 384}, {"web-2", 372.5}, {"db-primary", 1536}, {"batch-worker-07", 96}, {"bastion", 12}};
        for (const auto &s : servers)
            q_gui_chart_bar_add(ram, s.label, s.v, 0);

        // The pointer two thirds of the way along the history chart.
        float lx, ly, lw, lh;
        if (q_gui_widget_screen_rect(ctx, line->widget_id, &lx, &ly, &lw, &lh))
            _mouse_move(ctx, d, (int)(lx + 64 + (lw - 76) * 0.66f), (int)(ly + lh / 2), al_get_time());

        al_set_target_backbuffer(d);
        al_clear_to_color(col(1));
        q_gui_draw(ctx);
        std::string out = base;
        const size_t dot = out.rfind(".png");
        out.insert(dot == std::string::npos ? out.size() : dot, std::string("-charts-") + look.name);
        if (al_save_bitmap(out.c_str(), al_get_backbuffer(d))) {
            printf("kvn_gallery: wrote %s\n", out.c_str());
        } else {
            fprintf(stderr, "kvn_gallery: cannot write %s\n", out.c_str());
            failed = 1;
        }
        q_gui_destroy_ctx(&ctx);
        for (auto &c : charts)
            q_gui_chart_clear_series(c.get());
    }
    return failed;
}

// ---- the file chooser sheet -----------------------------------------------------

void _chooser_done(const char *const *, int, void *) {}

void _chooser_file(const std::string &path, long size, time_t when) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return;
    if (ftruncate(fd, size) != 0) perror("ftruncate");
    close(fd);
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), tv);
}

// A file chooser on a made-up home folder, in the dark and a light look: one
// opened on a project folder with a filter and a selected file, the other in
// save mode showing the replace question. Written to the output name with
// "-chooser" and "-chooser-light" before ".png".
void _chooser_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const std::string &out) {
    char tmpl[] = "/tmp/kvn-gallery-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    const std::string home = std::string(tmpl) + "/alice";
    const std::string proj = home + "/Projects/cloud configs";
    std::filesystem::create_directories(proj + "/old");
    std::filesystem::create_directories(proj + "/templates");
    for (const char *f : {"Documents", "Downloads", "Pictures", ".config"})
        std::filesystem::create_directories(home + "/" + f);
    FILE *dirs = fopen((home + "/.config/user-dirs.dirs").c_str(), "w");
    if (dirs) {
        fputs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
              "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n",
              dirs);
        fclose(dirs);
    }
    const time_t t0 = 1764000000;
    const struct {
        const char *name;
        long size;
    } files[] = {{"clouds.yaml", 2310},
                 {"clouds-public.yaml", 812},
                 {"secure.yaml", 344},
                 {"Staging clouds.YML", 1730},
                 {"m\xc3\xbcnchen-prod.yaml", 5120},
                 {"openrc.sh", 1024},
                 {"notes.txt", 94},
                 {"topology.png", 284733},
                 {"backup-2025.tar.gz", 73400320}};
    int k = 0;
    for (const auto &f : files)
        _chooser_file(proj + "/" + f.name, f.size, t0 - 86400L * 7 * k++);
    const char *old_home = getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    const char *old_xdg = getenv("XDG_CONFIG_HOME");
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    unsetenv("XDG_CONFIG_HOME");

    for (int light = 0; light < 2; light++) {
        Q_GUI_CTX *ctx = q_gui_new_ctx(font);
        if (!ctx) break;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        if (light) {
            const Q_GUI_THEME t = q_gui_make_theme(
                al_map_rgb(246, 246, 248), al_map_rgb(228, 232, 240), al_map_rgb(214, 220, 232),
                al_map_rgb(170, 174, 186), al_map_rgb(120, 130, 150), al_map_rgb(60, 100, 190),
                al_map_rgb(30, 32, 38), al_map_rgb(10, 10, 14), al_map_rgb(10, 10, 14), 1, 4, 4);
            q_gui_set_theme(ctx, &t);
        }
        Q_GUI_FILECHOOSER *fc = q_gui_filechooser_new(ctx, 1);
        if (!fc) {
            q_gui_destroy_ctx(&ctx);
            break;
        }
        Q_GUI_FC_OPTIONS o = {};
        o.initial_path = proj.c_str();
        if (!light) {
            o.mode = Q_GUI_FC_MODE_OPEN;
            o.flags = Q_GUI_FC_MULTIPLE;
            o.filter = "*.yaml;*.yml";
            o.caption = "Import clouds.yaml";
            q_gui_filechooser_open(fc, &o, _chooser_done, nullptr);
            q_gui_datagrid_set_selected_row(ctx, fc->list, 3);
        } else {
            const std::string target = proj + "/topology.png";
            o.mode = Q_GUI_FC_MODE_SAVE;
            o.flags = Q_GUI_FC_CONFIRM_REPLACE;
            o.caption = "Export topology as PNG";
            o.initial_path = target.c_str();
            q_gui_filechooser_open(fc, &o, _chooser_done, nullptr);
            q_gui_filechooser_accept(fc);
        }
        al_set_target_backbuffer(d);
        al_clear_to_color(light ? al_map_rgb(200, 204, 212) : al_map_rgb(22, 24, 29));
        q_gui_draw(ctx);
        std::string path = out;
        const size_t dot = path.rfind(".png");
        path.insert(dot == std::string::npos ? path.size() : dot, light ? "-chooser-light" : "-chooser");
        if (al_save_bitmap(path.c_str(), al_get_backbuffer(d)))
            printf("kvn_gallery: wrote %s\n", path.c_str());
        else
            fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
        q_gui_filechooser_destroy(&fc);
        q_gui_destroy_ctx(&ctx);
    }
    setenv("HOME", saved_home.c_str(), 1);
    if (!saved_xdg.empty()) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

// ---- the shared dialogs ------------------------------------------------------------

// The result window with a secret offered and a URL, the confirmation over it
// and a chart beside them, built by the application's own dialog and theme
// modules, once per theme: "-dialogs-dark" and "-dialogs-light" before ".png".
int _dialog_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const std::string &out) {
    std::unique_ptr<ALLEGRO_FONT, FONT_DELETER> mono(al_load_ttf_font(KVN_GALLERY_MONO_FONT, 13, 0));
    const char *json = "{\n"
                       "  \"keypair\": {\n"
                       "    \"name\": \"deploy-key\",\n"
                       "    \"type\": \"ssh\",\n"
                       "    \"fingerprint\": \"SHA256:3b:7f:0c:a1:9e:44:de:10:5a:77\",\n"
                       "    \"public_key\": \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM4 gallery\",\n"
                       "    \"user_id\": \"5f0c2b1e9d8a4c7b\",\n"
                       "    \"created_at\": \"2026-12-09T15:30:00Z\",\n"
                       "    \"is_deleted\": false,\n"
                       "    \"id\": 42\n"
                       "  }\n"
                       "}\n";
    int failed = 0;
    for (int theme : {0, 1}) {
        KVN_APP app;
        memset(&app, 0, sizeof app);
        app.display = d;
        app.ui_font = font;
        app.mono_font = mono.get();
        app.gui = q_gui_new_ctx(font);
        if (!app.gui) return 1;
        Q_GUI_CTX *ctx = app.gui;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        kvn_app_publish(&app);
        kvn_theme_apply(ctx, theme);

        const int win = q_gui_add_window(ctx, "Compute quota", 24, 24, 330, 300);
        Q_GUI_CHART chart;
        memset(&chart, 0, sizeof chart);
        chart.kind = Q_GUI_CHART_GAUGE;
        q_strcpy(chart.title, sizeof chart.title, "Cores");
        q_strcpy(chart.units, sizeof chart.units, "VCPUs");
        chart.has_data = 1;
        q_gui_chart_gauge(&chart, 14, 20, 2);
        kvn_theme_add_chart(ctx, win, 8, 8, 314, 250, &chart);

        kvn_gui_show_result("Keypair created", json, 1, "https://console.example/keypairs/deploy-key");
        kvn_gui_result_offer_save("Save private key...", "-----BEGIN OPENSSH PRIVATE KEY-----",
                                  "deploy-key.pem");
        KVN_GUI_DIALOG_IDS ids;
        kvn_gui_dialogs_ids(&ids);
        q_gui_window_set_rect(ctx, ids.result_window, 380, 24, 820, 560);
        kvn_gui_confirm(
            "Delete", "Delete server web-1?",
            "The server and its local disk are removed; attached volumes stay. This cannot be undone.",
            nullptr, nullptr, nullptr);

        al_set_target_backbuffer(d);
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx);
        std::string path = out;
        const size_t dot = path.rfind(".png");
        path.insert(dot == std::string::npos ? path.size() : dot, theme ? "-dialogs-light" : "-dialogs-dark");
        if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
            printf("kvn_gallery: wrote %s\n", path.c_str());
        } else {
            fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
            failed = 1;
        }
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_app_publish(nullptr);
    }
    kvn_theme_apply(nullptr, 0);
    return failed;
}
// The main window with the servers' panel over a canned list: rows in the
// error and transitional colours, one selected with its JSON below, and the
// Actions menu open. "-resource-dark" or "-resource-light".
int _resource_sheet(ALLEGRO_DISPLAY *d, Q_GUI_CTX *ctx, const std::string &out, int theme) {
    if (kvn_gui_main_open_view("compute.server") != 0) return 1;
    KVN_GUI_MAIN_IDS ids;
    kvn_gui_main_ids(&ids);
    std::string list = R"({"servers": [)";
    static const char *const states[] = {"ACTIVE", "ACTIVE", "ERROR", "BUILD", "SHUTOFF", "ACTIVE", "REBOOT"};
    for (int i = 0; i < 14; i++) {
        char row[600];
        q_format(row, sizeof row,
                 R"(%s{"id": "3f0c%04d-8d1e-4c1a-9b7e-5a2c9e0d%04d", "name": "web-%02d", "status": "%s",
                 "flavor": {"original_name": "m1.small"}, "created": "2026-12-0%dT10:1%d:00Z",
                 "addresses": {"private": [{"addr": "10.0.0.%d"}]}, "OS-EXT-AZ:availability_zone": "nova",
                 "key_name": "demo-key", "image": {"id": "cirros"}})",
                 i ? "," : "", i, i, i, states[i % 7], 1 + i % 9, i % 10, 10 + i);
        list += row;
    }
    list += "]}";
    kvn_gui_resource_fill(ids.resource, cJSON_Parse(list.c_str()));
    KVN_RES_IDS p;
    if (kvn_gui_resource_ids(ids.resource, &p) != 0) return 1;
    q_gui_datagrid_set_selected_row(ctx, p.grid, 1);
    q_gui_textarea_set_text(ctx, p.filter, "");
    cJSON *items = cJSON_Parse(list.c_str());
    char *detail = cJSON_Print(cJSON_GetArrayItem(cJSON_GetObjectItem(items, "servers"), 1));
    std::string spaced;
    for (const char *c = detail; *c; c++)
        spaced += *c == '\t' ? std::string("  ") : std::string(1, *c);
    q_gui_syntaxview_set_text(ctx, p.detail, spaced.c_str());
    free(detail);
    cJSON_Delete(items);
    q_gui_label_set_text(ctx, p.count, "14 items");
    kvn_app_status(KVN_STATUS_INFO, "%s", "list Servers: 14 items");
    kvn_gui_main_tick();
    float x, y, w, h;
    al_set_target_backbuffer(d);
    int failed = 0;
    for (const char *part : {"", "-menu"}) {
        if (*part) {
            // The menu as a right click on the selected row opens it.
            q_gui_widget_screen_rect(ctx, p.grid, &x, &y, &w, &h);
            ALLEGRO_EVENT ev;
            memset(&ev, 0, sizeof ev);
            for (int type :
                 {ALLEGRO_EVENT_MOUSE_AXES, ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, ALLEGRO_EVENT_MOUSE_BUTTON_UP}) {
                ev.type = (unsigned)type;
                ev.mouse.x = (int)(x + 200);
                ev.mouse.y = (int)(y + q_gui_datagrid_row_height(ctx, p.grid) * 2.5f);
                ev.mouse.button = type == ALLEGRO_EVENT_MOUSE_AXES ? 0 : 2;
                ev.mouse.display = d;
                ev.any.timestamp = 50;
                q_gui_process_event(ctx, &ev);
            }
        }
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx);
        std::string path = out;
        const size_t dot = path.rfind(".png");
        path.insert(dot == std::string::npos ? path.size() : dot,
                    std::string(theme ? "-resource-light" : "-resource-dark") + part);
        if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
            printf("kvn_gallery: wrote %s\n", path.c_str());
        } else {
            fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
            failed = 1;
        }
    }
    kvn_gui_resource_close_menus();
    return failed;
}

// The topology view of a small project: a router gatewayed on the public
// network, three networks, servers with floating IPs, one in error, one
// selected. "-topology-dark" or "-topology-light", and the exported PNG as
// "-topology-export".
int _topology_sheet(ALLEGRO_DISPLAY *d, Q_GUI_CTX *ctx, const std::string &out, int theme) {
    const char *listings = R"({
      "networks": [{"id": "ext", "name": "public", "router:external": true},
                   {"id": "web", "name": "web-tier"}, {"id": "db", "name": "db-tier"},
                   {"id": "mgmt", "name": "management-and-monitoring-network"}],
      "subnets": [{"network_id": "ext", "cidr": "203.0.113.0/24"}, {"network_id": "web", "cidr": "10.0.1.0/24"},
                  {"network_id": "db", "cidr": "10.0.2.0/24"}, {"network_id": "mgmt", "cidr": "10.9.0.0/16"}],
      "routers": [{"id": "r1", "name": "edge-router", "status": "ACTIVE",
                   "external_gateway_info": {"network_id": "ext",
                     "external_fixed_ips": [{"ip_address": "203.0.113.10"}]}}],
      "servers": [{"id": "s1", "name": "web-1", "status": "ACTIVE"}, {"id": "s2", "name": "web-2", "status": "ACTIVE"},
                  {"id": "s3", "name": "db-primary", "status": "ACTIVE"}, {"id": "s4", "name": "db-replica", "status": "ERROR"},
                  {"id": "s5", "name": "bastion", "status": "SHUTOFF"}],
      "ports": [
        {"id": "p1", "network_id": "web", "device_id": "r1", "device_owner": "network:router_interface", "fixed_ips": [{"ip_address": "10.0.1.1"}]},
        {"id": "p2", "network_id": "db", "device_id": "r1", "device_owner": "network:router_interface", "fixed_ips": [{"ip_address": "10.0.2.1"}]},
        {"id": "p3", "network_id": "mgmt", "device_id": "r1", "device_owner": "network:router_interface", "fixed_ips": [{"ip_address": "10.9.0.1"}]},
        {"id": "p4", "network_id": "web", "device_id": "s1", "device_owner": "compute:nova", "fixed_ips": [{"ip_address": "10.0.1.11"}]},
        {"id": "p5", "network_id": "web", "device_id": "s2", "device_owner": "compute:nova", "fixed_ips": [{"ip_address": "10.0.1.12"}]},
        {"id": "p6", "network_id": "db", "device_id": "s3", "device_owner": "compute:nova", "fixed_ips": [{"ip_address": "10.0.2.21"}]},
        {"id": "p7", "network_id": "db", "device_id": "s4", "device_owner": "compute:nova", "fixed_ips": [{"ip_address": "10.0.2.22"}]},
        {"id": "p8", "network_id": "mgmt", "device_id": "s5", "device_owner": "compute:nova", "fixed_ips": [{"ip_address": "10.9.0.5"}]},
        {"id": "p9", "network_id": "mgmt", "device_id": "s3", "device_owner": "compute:nova", "fixed_ips": [{"ip_address": "10.9.0.21"}]}],
      "floatingips": [{"port_id": "p4", "floating_ip_address": "203.0.113.41"},
                      {"port_id": "p8", "floating_ip_address": "203.0.113.42"}]})";
    if (kvn_gui_main_open_view("topology") != 0) return 1;
    kvn_gui_topology_set_graph(kvn_topology_build(cJSON_Parse(listings)));
    int failed = 0;
    for (const char *part : {"", "-export"}) {
        std::string path = out;
        const size_t dot = path.rfind(".png");
        path.insert(dot == std::string::npos ? path.size() : dot,
                    std::string(theme ? "-topology-light" : "-topology-dark") + part);
        if (*part) {
            if (kvn_gui_topology_export(path.c_str()) != 0) failed = 1;
            continue;
        }
        al_set_target_backbuffer(d);
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx);
        kvn_gui_main_tick(); // the fit a new graph asks for
        // A click on the database server shows its details.
        KVN_TOPOLOGY_IDS ids;
        kvn_gui_topology_ids(&ids);
        float cx, cy, cw, ch;
        if (ids.graph && q_gui_widget_screen_rect(ctx, ids.canvas, &cx, &cy, &cw, &ch)) {
            for (const KVN_TOPO_NODE &n : ids.graph->nodes) {
                if (strcmp(n.id, "s3") != 0) continue;
                const float x = cx + ids.pan_x + n.x * ids.zoom, y = cy + ids.pan_y + n.y * ids.zoom;
                _mouse_move(ctx, d, (int)x, (int)y, 1);
                for (int type : {ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, ALLEGRO_EVENT_MOUSE_BUTTON_UP}) {
                    ALLEGRO_EVENT ev;
                    memset(&ev, 0, sizeof ev);
                    ev.type = type;
                    ev.mouse.x = (int)x;
                    ev.mouse.y = (int)y;
                    ev.mouse.button = 1;
                    ev.mouse.display = d;
                    q_gui_process_event(ctx, &ev);
                }
            }
        }
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx);
        if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
            printf("kvn_gallery: wrote %s\n", path.c_str());
        } else {
            fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
            failed = 1;
        }
    }
    kvn_gui_main_open_view("overview");
    return failed;
}

// The history view over a synthetic week of samples with the hover
// read-out, the usage report from canned answers, and the settings dialog
// refusing a sampling period: "-history-", "-usage-" and "-settings-" with
// the theme's name. The history file lives in a folder of its own.
int _save_sheet(ALLEGRO_DISPLAY *d, Q_GUI_CTX *ctx, const std::string &out, const std::string &name) {
    al_set_target_backbuffer(d);
    al_clear_to_color(kvn_theme_current()->background);
    q_gui_draw(ctx);
    std::string path = out;
    const size_t dot = path.rfind(".png");
    path.insert(dot == std::string::npos ? path.size() : dot, name);
    if (!al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
        fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
        return 1;
    }
    printf("kvn_gallery: wrote %s\n", path.c_str());
    return 0;
}

int _history_usage_sheets(ALLEGRO_DISPLAY *d, Q_GUI_CTX *ctx, const std::string &out, int theme) {
    KVN_APP *app = kvn_app_get();
    char home[] = "/tmp/kvn-gallery-XXXXXX";
    if (!app || !mkdtemp(home)) return 1;
    setenv("KVN_HOME", home, 1);
    kvn_paths_init();
    const KVN_CONFIG config = app->config;
    kvn_config_load(&app->config); // the defaults: the history summary names them
    app->config.sidebar_w = config.sidebar_w;
    KVN_PROFILE p;
    kvn_profile_defaults(&p);
    q_strcpy(p.auth_url, sizeof p.auth_url, "https://cloud.example.com:5000/v3");
    app->session = kvn_session_new(&p);
    char path[KVN_PATH_MAX];
    kvn_history_path(app->session, path, sizeof path);
    const int64_t now = (int64_t)time(nullptr);
    for (int i = 0; i < 7 * 24 * 4; i++) {
        Q_CJSON sample(cJSON_CreateObject());
        const double t = (double)(now - 7 * 86400 + (int64_t)i * 900 + 60);
        const int day = i / 96;
        cJSON_AddNumberToObject(sample.get(), "time", t);
        cJSON_AddNumberToObject(sample.get(), "compute.instances.used", 3 + day + (i % 96 > 40 ? 2 : 0));
        cJSON_AddNumberToObject(sample.get(), "compute.instances.limit", 20);
        cJSON_AddNumberToObject(sample.get(), "compute.cores.used", 6 + 2 * day + (i % 96 > 40 ? 4 : 0));
        cJSON_AddNumberToObject(sample.get(), "compute.cores.limit", 40);
        cJSON_AddNumberToObject(sample.get(), "compute.keypairs.used", 2 + (day > 3));
        cJSON_AddNumberToObject(sample.get(), "compute.keypairs.limit", -1);
        if (day >= 2) cJSON_AddNumberToObject(sample.get(), "compute.server_groups.used", 1);
        kvn_history_append(path, sample.get());
    }
    int failed = 0;
    if (kvn_gui_main_open_view("history") != 0) failed = 1;
    KVN_HISTORY_IDS h;
    kvn_gui_main_history_ids(&h);
    q_gui_combobox_set_selected(ctx, h.range, 3);
    q_gui_checkbox_set_checked(ctx, h.limits, 1);
    kvn_gui_main_history_reload();
    float cx, cy, cw, ch;
    if (q_gui_widget_screen_rect(ctx, h.chart_widget, &cx, &cy, &cw, &ch))
        _mouse_move(ctx, d, (int)(cx + cw * 0.62f), (int)(cy + ch / 2), 1);
    failed |= _save_sheet(d, ctx, out, theme ? "-history-light" : "-history-dark");

    if (kvn_gui_main_open_view("usage") != 0) failed = 1;
    const int64_t start = now - 30 * 86400;
    char started[3][32];
    for (int i = 0; i < 3; i++) {
        const time_t t = (time_t)(start + (i == 0 ? -86400 : (int64_t)(8 + 7 * i) * 86400));
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(started[i], sizeof started[i], "%Y-%m-%dT%H:%M:%S", &tm);
    }
    char usage_text[2048];
    snprintf(usage_text, sizeof usage_text,
             R"({"server_usages": [
        {"name": "web-1", "hours": 720, "vcpus": 2, "memory_mb": 4096, "local_gb": 40, "started_at": "%s"},
        {"name": "db-primary", "hours": 384, "vcpus": 4, "memory_mb": 8192, "local_gb": 80, "started_at": "%s"},
        {"name": "batch-worker", "hours": 216, "vcpus": 8, "memory_mb": 16384, "local_gb": 20, "started_at": "%s"}],
      "total_hours": 1320, "total_vcpus_usage": 4704, "total_memory_mb_usage": 9633792,
      "total_local_gb_usage": 63840})",
             started[0], started[1], started[2]);
    Q_CJSON usage(cJSON_Parse(usage_text));
    Q_CJSON hyper(cJSON_Parse(R"({"count": 1, "vcpus": 32, "vcpus_used": 14, "memory_mb": 65536,
        "memory_mb_used": 28672, "local_gb": 500, "local_gb_used": 140, "running_vms": 3})"));
    kvn_gui_main_usage_fill(usage.get(), theme ? nullptr : hyper.get(), "", start, now);
    failed |= _save_sheet(d, ctx, out, theme ? "-usage-light" : "-usage-dark");

    kvn_gui_main_open_view("overview");
    kvn_config_load(&app->config);
    app->config.theme = theme;
    kvn_gui_settings_open(nullptr, nullptr);
    KVN_SETTINGS_IDS si;
    kvn_gui_settings_ids(&si);
    if (si.window >= 0) {
        q_gui_textarea_set_text(ctx, si.period, "29");
        q_gui_checkbox_set_checked(ctx, si.history_enabled, 1);
        q_gui_checkbox_set_checked(ctx, si.show_unavailable, 1);
        q_gui_label_set_text(ctx, si.message, "sampling period: 30 to 86400 seconds");
    }
    failed |= _save_sheet(d, ctx, out, theme ? "-settings-light" : "-settings-dark");
    if (si.window >= 0) q_gui_close_window(ctx, si.window);
    kvn_session_free(&app->session);
    app->config = config;
    remove(path);
    std::string folder = std::string(home) + "/history";
    rmdir(folder.c_str());
    folder = std::string(home) + "/profiles";
    rmdir(folder.c_str());
    rmdir(home);
    unsetenv("KVN_HOME");
    return failed;
}

// The main window with the overview, in both themes, from a canned quota
// record (no cloud involved): "-main-dark" and "-main-light".
int _main_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const std::string &out) {
    const char *sample_text =
        R"({"time": 1765290000, "compute.instances.used": 7, "compute.instances.limit": 10,
        "compute.cores.used": 14, "compute.cores.limit": 20, "compute.ram.used": 28672,
        "compute.ram.limit": 51200, "compute.server_groups.used": 1, "compute.server_groups.limit": 10,
        "compute.keypairs.used": 3, "compute.keypairs.limit": 100,
        "network.network.used": 4, "network.network.limit": 100, "network.subnet.used": 5,
        "network.subnet.limit": 100, "network.port.used": 41, "network.port.limit": 500,
        "network.port.reserved": 6, "network.router.used": 2, "network.router.limit": 10,
        "network.floatingip.used": 9, "network.floatingip.limit": 10, "network.security_group.used": 6,
        "network.security_group.limit": 10, "network.security_group_rule.used": 48,
        "network.security_group_rule.limit": 100, "volume.volumes.used": 6, "volume.volumes.limit": 10,
        "volume.gigabytes.used": 320, "volume.gigabytes.limit": 1000, "volume.gigabytes.reserved": 40,
        "volume.snapshots.used": 2, "volume.snapshots.limit": 10, "volume.backups.used": 0,
        "volume.backups.limit": 10, "image.count.used": 12, "image.count.limit": -1,
        "image.size.used": 9663676416, "image.size.limit": -1,
        "servers.status.ACTIVE": 5, "servers.status.SHUTOFF": 1, "servers.status.ERROR": 1,
        "servers.flavor.m1.small": 4, "servers.flavor.m1.medium": 2, "servers.flavor.m1.large": 1,
        "volumes.status.in-use": 4, "volumes.status.available": 1, "volumes.status.error_deleting": 1})";
    int failed = 0;
    for (int theme : {0, 1}) {
        KVN_APP app;
        memset(&app, 0, sizeof app);
        app.display = d;
        app.ui_font = font;
        app.config.sidebar_w = 270;
        app.api = kvn_api_load_dir(KVN_GALLERY_API_DIR);
        app.gui = q_gui_new_ctx(font);
        if (!app.gui) return 1;
        Q_GUI_CTX *ctx = app.gui;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        kvn_app_publish(&app);
        kvn_theme_apply(ctx, theme);
        kvn_gui_main_build();
        KVN_GUI_MAIN_IDS ids;
        kvn_gui_main_ids(&ids);
        for (int i = 0; ids.tree && i < ids.tree->count; i++)
            if (!strcmp(ids.tree->nodes[i].label, "Compute")) q_gui_tree_expand(ids.tree, i, 1);
        // What a connection would write, without one.
        q_gui_label_set_text(ctx, ids.connection, "demo @ demo  region RegionOne");
        KVN_OVERVIEW_IDS ov;
        kvn_gui_main_overview_ids(&ov);
        q_gui_label_set_text(ctx, ov.first,
                             "User demo on project demo (domain Default), roles: member, reader");
        q_gui_label_set_text(ctx, ov.second,
                             "Token valid until 2026-12-10 14:30. Services: compute, network, volumev3, "
                             "image, placement, identity, object-store");
        cJSON *sample = cJSON_Parse(sample_text);
        kvn_gui_main_overview_fill(sample);
        cJSON_Delete(sample);
        kvn_app_status(KVN_STATUS_INFO, "overview %s", "loaded");
        kvn_gui_main_tick();

        al_set_target_backbuffer(d);
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx);
        // Then scrolled down to the bar charts under the gauges.
        for (const char *part : {"", "-charts"}) {
            if (*part) {
                q_gui_window_set_scroll(ctx, ov.window, 0, 320);
                al_clear_to_color(kvn_theme_current()->background);
                q_gui_draw(ctx);
            }
            std::string path = out;
            const size_t dot = path.rfind(".png");
            path.insert(dot == std::string::npos ? path.size() : dot,
                        std::string(theme ? "-main-light" : "-main-dark") + part);
            if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
                printf("kvn_gallery: wrote %s\n", path.c_str());
            } else {
                fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
                failed = 1;
            }
        }
        failed |= _resource_sheet(d, ctx, out, theme);
        failed |= _topology_sheet(d, ctx, out, theme);
        failed |= _history_usage_sheets(d, ctx, out, theme);
        kvn_gui_main_destroy();
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_api_free(&app.api);
        kvn_app_publish(nullptr);
    }
    kvn_theme_apply(nullptr, 0);
    return failed;
}
} // namespace

// ---- the console window -------------------------------------------------------------

// What a serial console of a web server shows after a boot and a few
// commands: colours of ls and systemctl, warnings in yellow and red, bold,
// underline, reverse, the 16 basic colours, a 256-colour ramp, a true-colour
// ramp, accented letters and a prompt.
std::string _console_session(void) {
    std::string s;
    for (int i = 0; i < 14; i++) {
        char line[200];
        q_format(line, sizeof line, "[  %2d.%06d] cloud-init[%d]: stage %d of 14 %s\r\n", i,
                 104729 * (i + 1) % 999983, 402 + i, i + 1, i % 5 == 4 ? "\x1b[1;32mdone\x1b[0m" : "running");
        s += line;
    }
    s += "\r\nUbuntu 24.04 LTS web-1 ttyS0\r\n\r\nweb-1 login: demo\r\nPassword: \r\n";
    s += "\x1b[1;32mdemo@web-1\x1b[0m:\x1b[1;34m~\x1b[0m$ ls --color /srv/app\r\n";
    s += "\x1b[01;34mbin\x1b[0m  \x1b[01;34mconfig\x1b[0m  \x1b[01;32mdeploy.sh\x1b[0m  README.md  "
         "\x1b[01;31mrelease-2.4.1.tar.gz\x1b[0m  \x1b[01;36mcurrent\x1b[0m  \x1b[30;42mshared\x1b[0m\r\n";
    s += "\x1b[1;32mdemo@web-1\x1b[0m:\x1b[1;34m~\x1b[0m$ systemctl status nginx --no-pager\r\n";
    s += "\x1b[0;1;32m\u25cf\x1b[0m nginx.service - A high performance web server and a reverse proxy "
         "server\r\n";
    s += "     Loaded: loaded (/lib/systemd/system/nginx.service; \x1b[0;1;32menabled\x1b[0m; preset: "
         "\x1b[0;1;32menabled\x1b[0m)\r\n";
    s += "     Active: \x1b[0;1;32mactive (running)\x1b[0m since Thu 2026-12-10 06:58:12 UTC; 12min ago\r\n";
    s += "   Main PID: 812 (nginx)\r\n      Tasks: 3 (limit: 2307)\r\n     Memory: 6.1M\r\n";
    s += "\x1b[1;32mdemo@web-1\x1b[0m:\x1b[1;34m~\x1b[0m$ journalctl -p warning -n 3 --no-pager\r\n";
    s += "Dec 10 06:58:10 web-1 kernel: \x1b[1;33mACPI: no IRQ for device PNP0A03, using polling\x1b[0m\r\n";
    s += "Dec 10 06:58:11 web-1 cloud-init[402]: \x1b[1;31mfailed to fetch vendor data: 404 Not "
         "Found\x1b[0m\r\n";
    s += "Dec 10 07:02:40 web-1 sshd[1204]: \x1b[1;33mInvalid user admin from 203.0.113.77 port "
         "52110\x1b[0m\r\n";
    s += "\x1b[1;32mdemo@web-1\x1b[0m:\x1b[1;34m~\x1b[0m$ ./show-styles\r\n";
    s += "\x1b[1mbold\x1b[0m  \x1b[4munderlined\x1b[0m  \x1b[7mreverse\x1b[0m  \x1b[1;4;31mbold red "
         "underlined\x1b[0m  "
         "\x1b[2mdim\x1b[0m  \x1b[1;7;34m bold reverse blue \x1b[0m  \x1b[4;38;5;208morange 208\x1b[0m\r\n";
    for (int bright = 0; bright < 2; bright++) {
        for (int i = 0; i < 8; i++) {
            char cell[40];
            q_format(cell, sizeof cell, "\x1b[%d;%dm %2d \x1b[0m", bright ? 97 : 30, (bright ? 100 : 40) + i,
                     i + 8 * bright);
            s += cell;
        }
        s += bright ? "  \x1b[1mbold:\x1b[0m" : "  normal:";
        for (int i = 0; i < 8; i++) {
            char cell[40];
            q_format(cell, sizeof cell, "\x1b[%s3%dm%c\x1b[0m", bright ? "1;" : "", i, 'A' + i);
            s += cell;
        }
        s += "\r\n";
    }
    for (int i = 16; i < 232; i += 3) {
        char cell[24];
        q_format(cell, sizeof cell, "\x1b[48;5;%dm \x1b[0m", i);
        s += cell;
    }
    s += "\r\n";
    for (int i = 0; i < 72; i++) {
        char cell[48];
        q_format(cell, sizeof cell, "\x1b[48;2;%d;%d;%dm \x1b[0m", 255 - i * 3, 60 + i * 2, i * 3);
        s += cell;
    }
    s += "\r\n";
    s += "\x1b[1;32mdemo@web-1\x1b[0m:\x1b[1;34m~\x1b[0m$ echo 'h\u00e9llo w\u00f6rld \u2713'\r\n";
    s += "h\u00e9llo w\u00f6rld \u2713\r\n";
    s += "\x1b[1;32mdemo@web-1\x1b[0m:\x1b[1;34m~\x1b[0m$ df -h /\r\n";
    s += "Filesystem      Size  Used Avail Use% Mounted on\r\n/dev/vda1        20G  7.1G   12G  38% /\r\n";
    s += "\x1b[1;32mdemo@web-1\x1b[0m:\x1b[1;34m~\x1b[0m$ ";
    return s;
}

// The console window in both themes: typing, with a selection dragged over
// the nginx status ("-console-dark"), and scrolled back into the boot log
// ("-console-dark-scrolled").
int _console_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const std::string &out) {
    std::unique_ptr<ALLEGRO_FONT, FONT_DELETER> mono(al_load_ttf_font(KVN_GALLERY_MONO_FONT, 13, 0));
    const std::string session = _console_session();
    int failed = 0;
    for (int theme : {0, 1}) {
        KVN_APP app;
        memset(&app, 0, sizeof app);
        app.display = d;
        app.ui_font = font;
        app.mono_font = mono.get();
        app.gui = q_gui_new_ctx(font);
        if (!app.gui) return 1;
        Q_GUI_CTX *ctx = app.gui;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        kvn_app_publish(&app);
        kvn_theme_apply(ctx, theme);
        if (kvn_gui_term_show(KVN_CONSOLE_SERIAL, "web-1", session.data(), session.size()) != 0) return 1;
        KVN_GUI_TERM_IDS ids;
        kvn_gui_term_ids(&ids);
        // What a live console shows once connected.
        q_gui_label_set_text(ctx, ids.status, "connected (base64)");
        q_gui_widget_set_enabled(ctx, ids.paste, 1);
        q_gui_widget_set_enabled(ctx, ids.ctrl_c, 1);
        al_set_target_backbuffer(d);
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx); // places the area for the mouse
        float ax, ay, aw, ah;
        q_gui_widget_screen_rect(ctx, ids.area, &ax, &ay, &aw, &ah);
        const ALLEGRO_FONT *m = mono ? mono.get() : font;
        const float cw = (float)al_get_text_width(m, "M"), ch = (float)al_get_font_line_height(m);
        // From "active (running)" into the Main PID line: the row of "Active:"
        // is 19 lines above the prompt's.
        const float y0 = ay + 6 + (ids.rows - 20 + 0.5f) * ch, y1 = y0 + ch;
        const float x0 = ax + 6 + 13.5f * cw, x1 = ax + 6 + 22.5f * cw;
        const int steps[][3] = {{ALLEGRO_EVENT_MOUSE_AXES, 0, 0},
                                {ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 0, 1},
                                {ALLEGRO_EVENT_MOUSE_AXES, 1, 0},
                                {ALLEGRO_EVENT_MOUSE_BUTTON_UP, 1, 1}};
        for (const auto &st : steps) {
            ALLEGRO_EVENT ev;
            memset(&ev, 0, sizeof ev);
            ev.type = (unsigned)st[0];
            ev.mouse.x = (int)(st[1] ? x1 : x0);
            ev.mouse.y = (int)(st[1] ? y1 : y0);
            ev.mouse.button = (unsigned)st[2];
            ev.mouse.display = d;
            ev.any.timestamp = 100 + st[0];
            q_gui_process_event(ctx, &ev);
        }
        for (const char *part : {"", "-scrolled"}) {
            if (*part) {
                // Three wheel steps up, over the area.
                ALLEGRO_EVENT ev;
                memset(&ev, 0, sizeof ev);
                ev.type = ALLEGRO_EVENT_MOUSE_AXES;
                ev.mouse.x = (int)(ax + aw / 2);
                ev.mouse.y = (int)(ay + ah / 2);
                ev.mouse.dz = 3;
                ev.mouse.z = 3;
                ev.mouse.display = d;
                ev.any.timestamp = 200;
                q_gui_process_event(ctx, &ev);
            }
            al_clear_to_color(kvn_theme_current()->background);
            q_gui_draw(ctx);
            std::string path = out;
            const size_t dot = path.rfind(".png");
            path.insert(dot == std::string::npos ? path.size() : dot,
                        std::string(theme ? "-console-light" : "-console-dark") + part);
            if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
                printf("kvn_gallery: wrote %s\n", path.c_str());
            } else {
                fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
                failed = 1;
            }
        }
        kvn_gui_term_shutdown();
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_app_publish(nullptr);
    }
    kvn_theme_apply(nullptr, 0);
    return failed;
}

// ---- the command tools ------------------------------------------------------------

// The command list filtered on "server", the benchmark's chart and the ssh
// lines of a server in the result window, once per theme: "-cmdlist-dark",
// "-chart-dark" and "-ssh-dark" (and "-light") before ".png".
int _cmdtools_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const std::string &out) {
    std::unique_ptr<ALLEGRO_FONT, FONT_DELETER> mono(al_load_ttf_font(KVN_GALLERY_MONO_FONT, 13, 0));
    const char *bench = R"({"columns": ["type", "rate"], "results": [["metric create", 212.4],
        ["metric show", 655.0], ["measures add", 148.9], ["measures show", 301.2], ["metric delete", 240.7]]})";
    const char *server = R"({"name": "web-1", "key_name": "ops", "addresses": {"private": [
        {"addr": "10.0.0.12", "OS-EXT-IPS:type": "fixed"}, {"addr": "fd5e:8c1a::3e", "OS-EXT-IPS:type": "fixed"},
        {"addr": "172.24.4.31", "OS-EXT-IPS:type": "floating"}]}})";
    int failed = 0;
    for (int theme : {0, 1}) {
        KVN_APP app;
        memset(&app, 0, sizeof app);
        app.display = d;
        app.ui_font = font;
        app.mono_font = mono.get();
        app.api = kvn_api_load_dir(KVN_GALLERY_API_DIR);
        app.gui = q_gui_new_ctx(font);
        if (!app.gui) return 1;
        Q_GUI_CTX *ctx = app.gui;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        kvn_app_publish(&app);
        kvn_theme_apply(ctx, theme);
        for (const char *part : {"-cmdlist", "-chart", "-ssh"}) {
            KVN_CMDTOOLS_IDS ids;
            KVN_GUI_DIALOG_IDS dialogs;
            kvn_gui_dialogs_ids(&dialogs);
            if (dialogs.result_window >= 0) q_gui_close_window(ctx, dialogs.result_window);
            kvn_cmdtools_ids(&ids);
            if (ids.list_window >= 0) q_gui_close_window(ctx, ids.list_window);
            if (ids.chart_window >= 0) q_gui_close_window(ctx, ids.chart_window);
            if (!strcmp(part, "-cmdlist")) {
                kvn_gui_cmdlist_open();
                kvn_cmdtools_ids(&ids);
                for (const char *c = "server"; *c; c++)
                    _key(ctx, d, 0, *c);
                q_gui_datagrid_set_selected_row(ctx, ids.list_grid, 2);
            } else if (!strcmp(part, "-chart")) {
                Q_CJSON answer(cJSON_Parse(bench));
                kvn_gui_chart_show("Metric benchmark: requests per second", "summary", answer.get(), nullptr);
            } else {
                Q_CJSON item(cJSON_Parse(server));
                char lines[4096];
                kvn_ssh_lines(item.get(), "<user>", lines, sizeof lines);
                std::string text =
                    "SSH to web-1\n\nReplace <user> with the image login (debian, ubuntu, centos, "
                    "cloud-user, fedora, rocky, almalinux...).\n\n";
                kvn_gui_show_result("openstack server ssh", (text + lines).c_str(), 0, nullptr);
            }
            al_set_target_backbuffer(d);
            al_clear_to_color(kvn_theme_current()->background);
            q_gui_draw(ctx);
            std::string path = out;
            const size_t dot = path.rfind(".png");
            path.insert(dot == std::string::npos ? path.size() : dot,
                        std::string(part) + (theme ? "-light" : "-dark"));
            if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
                printf("kvn_gallery: wrote %s\n", path.c_str());
            } else {
                fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
                failed = 1;
            }
        }
        kvn_cmdtools_shutdown();
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_api_free(&app.api);
        kvn_app_publish(nullptr);
    }
    kvn_theme_apply(nullptr, 0);
    return failed;
}

// ---- the server wizard and the rules editor --------------------------------------------

// The wizard over canned lists (a flavor over the quota chosen, so the line
// and the red rows show) and the rules editor of a web group, once per
// theme: "-wizard-dark", "-sgrules-dark" and their light twins.
int _wizard_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const std::string &out) {
    int failed = 0;
    for (int theme : {0, 1}) {
        KVN_APP app;
        memset(&app, 0, sizeof app);
        app.display = d;
        app.ui_font = font;
        app.gui = q_gui_new_ctx(font);
        if (!app.gui) return 1;
        Q_GUI_CTX *ctx = app.gui;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        kvn_app_publish(&app);
        kvn_theme_apply(ctx, theme);
        for (const char *part : {"-wizard", "-sgrules"}) {
            if (!strcmp(part, "-wizard")) {
                if (kvn_gui_wizard_show(nullptr) != 0) return 1;
                kvn_gui_wizard_take(KVN_WIZ_IMAGES, cJSON_Parse(R"({"images": [
                    {"id": "i1", "name": "cirros-0.6.2", "status": "active", "size": 21430272, "min_disk": 1,
                     "visibility": "public"},
                    {"id": "i2", "name": "debian-12-genericcloud", "status": "active", "size": 2147483648,
                     "min_disk": 10, "visibility": "public"},
                    {"id": "i3", "name": "fedora-coreos-40", "status": "active", "size": 13099650252,
                     "min_disk": 0, "visibility": "shared", "os_distro": "fedora-coreos"},
                    {"id": "i4", "name": "ubuntu-24.04", "status": "active", "size": 3758096384, "min_disk": 0,
                     "visibility": "private"}]})"),
                                    nullptr);
                kvn_gui_wizard_take(KVN_WIZ_FLAVORS, cJSON_Parse(R"({"flavors": [
                    {"id": "f1", "name": "m1.nano", "vcpus": 1, "ram": 128, "disk": 1},
                    {"id": "f2", "name": "m1.small", "vcpus": 1, "ram": 2048, "disk": 20},
                    {"id": "f3", "name": "m1.medium", "vcpus": 2, "ram": 4096, "disk": 40},
                    {"id": "f4", "name": "m1.large", "vcpus": 4, "ram": 8192, "disk": 80},
                    {"id": "f5", "name": "m1.xlarge", "vcpus": 8, "ram": 16384, "disk": 160}]})"),
                                    nullptr);
                kvn_gui_wizard_take(KVN_WIZ_NETWORKS, cJSON_Parse(R"({"networks": [
                    {"id": "n1", "name": "public", "router:external": true},
                    {"id": "n2", "name": "private", "router:external": false},
                    {"id": "n3", "name": "storage", "router:external": false}]})"),
                                    nullptr);
                kvn_gui_wizard_take(KVN_WIZ_SECGROUPS, cJSON_Parse(R"({"security_groups": [
                    {"name": "default"}, {"name": "web"}, {"name": "ssh-admin"}]})"),
                                    nullptr);
                kvn_gui_wizard_take(KVN_WIZ_KEYPAIRS, cJSON_Parse(R"({"keypairs": [
                    {"keypair": {"name": "demo-key"}}, {"keypair": {"name": "laptop"}}]})"),
                                    nullptr);
                kvn_gui_wizard_take(KVN_WIZ_LIMITS, cJSON_Parse(R"({"limits": {"absolute": {
                    "maxTotalInstances": 10, "totalInstancesUsed": 3, "maxTotalCores": 10, "totalCoresUsed": 5,
                    "maxTotalRAMSize": 51200, "totalRAMUsed": 6144}}})"),
                                    nullptr);
                KVN_WIZARD_IDS w;
                kvn_gui_wizard_ids(&w);
                q_gui_textarea_set_text(ctx, w.name, "web");
                q_gui_textarea_set_text(ctx, w.count, "2");
                q_gui_datagrid_set_selected_row(ctx, w.images, 1);
                q_gui_datagrid_set_selected_row(ctx, w.flavors, 3);
                q_gui_listbox_set_selected(ctx, w.networks, 1, 1);
                q_gui_textarea_set_text(ctx, w.user_data, "#cloud-config\npackages:\n  - nginx\n");
                // The limits again: a selection made in code reaches the quota
                // line and the kept flavor row with the next answer.
                kvn_gui_wizard_take(KVN_WIZ_LIMITS, cJSON_Parse(R"({"limits": {"absolute": {
                    "maxTotalInstances": 10, "totalInstancesUsed": 3, "maxTotalCores": 10, "totalCoresUsed": 5,
                    "maxTotalRAMSize": 51200, "totalRAMUsed": 6144}}})"),
                                    nullptr);
                q_gui_label_set_text(ctx, w.message, "creating...");
            } else {
                KVN_WIZARD_IDS w;
                kvn_gui_wizard_ids(&w);
                q_gui_close_window(ctx, w.window);
                cJSON *group =
                    cJSON_Parse(R"({"id": "8d2f4c1e-5a77-4e0b-9a51-3c6e2b7d9f10", "name": "web"})");
                kvn_gui_sgrules_show(group, cJSON_Parse(R"({"security_group_rules": [
                    {"id": "a", "direction": "egress", "ethertype": "IPv4"},
                    {"id": "b", "direction": "egress", "ethertype": "IPv6"},
                    {"id": "c", "direction": "ingress", "ethertype": "IPv4", "protocol": "tcp",
                     "port_range_min": 22, "port_range_max": 22, "remote_ip_prefix": "192.0.2.0/24",
                     "description": "ssh from the office"},
                    {"id": "d", "direction": "ingress", "ethertype": "IPv4", "protocol": "tcp",
                     "port_range_min": 443, "port_range_max": 443, "remote_ip_prefix": "0.0.0.0/0"},
                    {"id": "e", "direction": "ingress", "ethertype": "IPv6", "protocol": "ipv6-icmp",
                     "remote_ip_prefix": "::/0"},
                    {"id": "f", "direction": "ingress", "ethertype": "IPv4",
                     "remote_group_id": "8d2f4c1e-5a77-4e0b-9a51-3c6e2b7d9f10"}]})"));
                cJSON_Delete(group);
                KVN_SGRULES_IDS g;
                kvn_gui_sgrules_ids(&g);
                q_gui_datagrid_select_row(ctx, g.grid, 2, 1);
                q_gui_datagrid_select_row(ctx, g.grid, 3, 1);
                q_gui_combobox_set_selected(ctx, g.protocol, 2);
                q_gui_textarea_set_text(ctx, g.port_min, "8000");
                q_gui_textarea_set_text(ctx, g.port_max, "8100");
            }
            al_set_target_backbuffer(d);
            al_clear_to_color(kvn_theme_current()->background);
            q_gui_draw(ctx);
            std::string path = out;
            const size_t dot = path.rfind(".png");
            path.insert(dot == std::string::npos ? path.size() : dot,
                        std::string(part) + (theme ? "-light" : "-dark"));
            if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
                printf("kvn_gallery: wrote %s\n", path.c_str());
            } else {
                fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
                failed = 1;
            }
        }
        kvn_gui_wizard_shutdown();
        kvn_gui_sgrules_shutdown();
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_app_publish(nullptr);
    }
    kvn_theme_apply(nullptr, 0);
    return failed;
}

// ---- the connect dialog -------------------------------------------------------------

// The connect dialog over a few stored profiles, once per theme: with the
// password method and a stored secret waiting for its master password in
// the dark look, with an application credential in the light one.
// "-connect-dark" and "-connect-light" before ".png".
int _connect_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const std::string &out) {
    char tmpl[] = "/tmp/kvn-gallery-home-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const char *old_home = getenv("KVN_HOME");
    const std::string saved_home = old_home ? old_home : "";
    setenv("KVN_HOME", tmpl, 1);
    kvn_paths_init();
    for (const char *name : {"lab", "prod-eu-west", "prod-us-east", "staging", "team sandbox"}) {
        KVN_PROFILE p;
        kvn_profile_defaults(&p);
        q_strcpy(p.name, sizeof p.name, name);
        q_strcpy(p.auth_url, sizeof p.auth_url, "https://keystone.example.com:5000/v3");
        kvn_profile_save(&p);
    }
    int failed = 0;
    for (int theme : {0, 1}) {
        KVN_APP app;
        memset(&app, 0, sizeof app);
        app.display = d;
        app.ui_font = font;
        app.gui = q_gui_new_ctx(font);
        if (!app.gui) break;
        Q_GUI_CTX *ctx = app.gui;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        kvn_app_publish(&app);
        kvn_theme_apply(ctx, theme);
        kvn_gui_connect_open();
        KVN_GUI_CONNECT_IDS ids;
        kvn_gui_connect_ids(&ids);
        q_gui_listbox_set_selected(ctx, ids.list, theme ? 3 : 1, 1);
        q_gui_textarea_set_text(ctx, ids.name, theme ? "staging" : "prod-eu-west");
        q_gui_textarea_set_text(ctx, ids.auth_url, "https://keystone.example.com:5000/v3");
        q_gui_textarea_set_text(ctx, ids.project_name, "web-frontend");
        q_gui_textarea_set_text(ctx, ids.region, theme ? "" : "RegionOne");
        q_gui_textarea_set_text(ctx, ids.ca_file, theme ? "" : "/etc/ssl/certs/company-root.pem");
        if (theme) {
            q_gui_combobox_set_selected(ctx, ids.auth_type, 1);
            q_gui_textarea_set_text(ctx, ids.cred_id, "6f2c1e0b9d8a4c7b5e3f1a2b3c4d5e6f");
            q_gui_textarea_set_text(ctx, ids.secret, "gallery-secret");
            q_gui_widget_set_visible(ctx, ids.username, 0);
            q_gui_widget_set_visible(ctx, ids.username_label, 0);
            q_gui_widget_set_visible(ctx, ids.user_domain, 0);
            q_gui_widget_set_visible(ctx, ids.user_domain_label, 0);
            q_gui_widget_set_visible(ctx, ids.cred_id, 1);
            q_gui_widget_set_visible(ctx, ids.cred_id_label, 1);
            q_gui_widget_set_visible(ctx, ids.cred_name, 1);
            q_gui_widget_set_visible(ctx, ids.cred_name_label, 1);
            q_gui_label_set_text(ctx, ids.secret_label, "Credential secret");
            q_gui_label_set_text(ctx, ids.message, "imported cloud staging (7 settings)");
            // Grown by the user: the list takes the height, the fields the width.
            q_gui_window_set_rect(ctx, ids.window, 60, 30, 1160, 740);
            kvn_gui_layout_tick();
        } else {
            q_gui_textarea_set_text(ctx, ids.username, "alice");
            q_gui_textarea_set_text(ctx, ids.user_domain, "Default");
            q_gui_checkbox_set_checked(ctx, ids.store, 1);
            q_gui_textarea_set_text(ctx, ids.master, "master");
            q_gui_label_set_text(ctx, ids.message,
                                 "wrong master password: the stored secret cannot be decrypted");
            const Q_GUI_THEME t = kvn_theme_status_theme(KVN_STATUS_ERROR);
            q_gui_widget_set_theme(ctx, ids.message, &t);
        }
        al_set_target_backbuffer(d);
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx);
        std::string path = out;
        const size_t dot = path.rfind(".png");
        path.insert(dot == std::string::npos ? path.size() : dot, theme ? "-connect-light" : "-connect-dark");
        if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
            printf("kvn_gallery: wrote %s\n", path.c_str());
        } else {
            fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
            failed = 1;
        }
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_app_publish(nullptr);
    }
    kvn_theme_apply(nullptr, 0);
    if (old_home)
        setenv("KVN_HOME", saved_home.c_str(), 1);
    else
        unsetenv("KVN_HOME");
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return failed;
}

// ---- an operation form --------------------------------------------------------------

// A generated operation form with most field types, once per theme: filled
// in with a refused value in the dark look, a pick list still loading and a
// service missing from the catalog in the light one. "-form-dark" and
// "-form-light" before ".png".
const char *const k_form_doc = R"J({"service": "network", "resources": [
 {"id": "net", "list": {"path": "/networks", "key": "networks"}},
 {"id": "volume", "list": {"path": "/volumes", "key": "volumes"},
  "create": {"title": "Create volume", "cli": "volume create", "path": "/volumes", "key": "volume", "fields": [
   {"name": "name", "label": "Name", "required": true},
   {"name": "description", "label": "Description", "type": "text"},
   {"name": "size", "label": "Size (GiB)", "type": "int", "required": true, "help": "Whole gibibytes."},
   {"name": "bootable", "label": "Bootable", "type": "bool"},
   {"name": "multiattach", "label": "Multi-attach", "type": "bool", "default": true},
   {"name": "volume_type", "label": "Volume type", "type": "enum", "values": ["lvmdriver-1", "ceph-ssd"]},
   {"name": "network_id", "label": "Network", "type": "ref", "ref": "network.net", "required": true},
   {"name": "ports", "label": "Extra networks", "type": "ref", "ref": "network.net", "multi": true},
   {"name": "zone", "label": "DNS zone", "type": "ref", "ref": "dns.zone"},
   {"name": "tags", "label": "Tags", "type": "list"},
   {"name": "metadata", "label": "Metadata", "type": "kv"},
   {"name": "image_file", "label": "Image file", "type": "file"},
   {"name": "admin_pass", "label": "Admin password", "type": "password"}]}}]})J";
const char *const k_form_dns = R"({"service": "dns", "resources": [
 {"id": "zone", "list": {"path": "/zones", "key": "zones"}}]})";

int _form_sheets(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, const std::string &out) {
    int failed = 0;
    for (int theme : {0, 1}) {
        KVN_APP app;
        memset(&app, 0, sizeof app);
        app.display = d;
        app.ui_font = font;
        app.gui = q_gui_new_ctx(font);
        if (!app.gui) break;
        Q_GUI_CTX *ctx = app.gui;
        q_gui_set_display(ctx, d);
        q_gui_set_display_size(ctx, k_w, k_h);
        app.api = kvn_api_load_dir("/nonexistent-kelvane-gallery");
        kvn_api_add(app.api, k_form_doc, "network.json");
        kvn_api_add(app.api, k_form_dns, "dns.json");
        KVN_PROFILE p;
        kvn_profile_defaults(&p);
        app.session = kvn_session_new(&p);
        // A catalog without a token: the lists are asked for but never sent.
        kvn_session_add_endpoint(app.session, "network", "public", "RegionOne", "http://127.0.0.1:9/");
        kvn_app_publish(&app);
        kvn_theme_apply(ctx, theme);
        const KVN_RESOURCE *res = kvn_api_lookup(app.api, "network.volume");
        const KVN_OP *op = res ? res->create : nullptr;
        KVN_FORM_IDS ids;
        if (op && kvn_gui_form_open(op, nullptr, nullptr, nullptr, 0, nullptr) == 0 &&
            kvn_gui_form_ids(op, &ids) == 0) {
            q_gui_textarea_set_text(ctx, ids.input[0], "db-data");
            q_gui_textarea_set_text(ctx, ids.input[1], "Data disk of the\nreporting database");
            q_gui_textarea_set_text(ctx, ids.input[2], theme ? "20" : "twenty");
            q_gui_checkbox_set_checked(ctx, ids.input[3], 1);
            q_gui_combobox_set_selected(ctx, ids.input[5], 1);
            q_gui_textarea_set_text(ctx, ids.input[9], "reporting,eu-west");
            q_gui_textarea_set_text(ctx, ids.input[10], "owner=data-team\ntier=gold\n");
            q_gui_textarea_set_text(ctx, ids.input[11], "/home/alice/images/debian-12.qcow2");
            q_gui_textarea_set_text(ctx, ids.input[12], "secret");
            cJSON *nets = cJSON_Parse(
                R"({"networks": [{"id": "6f2c1e0b-9d8a-4c7b-5e3f-1a2b3c4d5e6f", "name": "private"}]})");
            kvn_gui_form_deliver_list(op, 6, ids.generation, nets, nullptr);
            if (!theme) {
                kvn_gui_form_deliver_list(op, 7, ids.generation, nets, nullptr);
                q_gui_textarea_set_text(ctx, ids.input[7], "6f2c1e0b-9d8a-4c7b-5e3f-1a2b3c4d5e6f");
                q_gui_label_set_text(ctx, ids.message, "Size (GiB) must be an integer");
                const Q_GUI_THEME t = kvn_theme_status_theme(KVN_STATUS_ERROR);
                q_gui_widget_set_theme(ctx, ids.message, &t);
            }
            if (theme) {
                // A create the API refused: the form back with its values
                // and the service's words, long enough to wrap.
                q_gui_label_set_text(
                    ctx, ids.message,
                    "HTTP 409: Unable to complete operation for network "
                    "6f2c1e0b-9d8a-4c7b-5e3f-1a2b3c4d5e6f. The IP address 10.0.0.5 is in use.");
                const Q_GUI_THEME t = kvn_theme_status_theme(KVN_STATUS_ERROR);
                q_gui_widget_set_theme(ctx, ids.message, &t);
            }
            cJSON_Delete(nets);
        } else {
            failed = 1;
        }
        al_set_target_backbuffer(d);
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx);
        std::string path = out;
        const size_t dot = path.rfind(".png");
        path.insert(dot == std::string::npos ? path.size() : dot, theme ? "-form-light" : "-form-dark");
        if (al_save_bitmap(path.c_str(), al_get_backbuffer(d))) {
            printf("kvn_gallery: wrote %s\n", path.c_str());
        } else {
            fprintf(stderr, "kvn_gallery: cannot write %s\n", path.c_str());
            failed = 1;
        }
        kvn_gui_form_destroy_all();
        kvn_gui_dialogs_shutdown();
        kvn_session_free(&app.session);
        q_gui_destroy_ctx(&app.gui);
        kvn_api_free(&app.api);
        kvn_app_publish(nullptr);
    }
    kvn_theme_apply(nullptr, 0);
    return failed;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s out.png [font.ttf]\n", argv[0]);
        return 2;
    }
    if (!al_init() || !al_init_font_addon() || !al_init_ttf_addon() || !al_init_primitives_addon() ||
        !al_init_image_addon()) {
        fprintf(stderr, "kvn_gallery: cannot initialize Allegro\n");
        return 1;
    }
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_OPENGL);
    std::unique_ptr<ALLEGRO_DISPLAY, DISPLAY_DELETER> display(al_create_display(k_w, k_h));
    if (!display) {
        fprintf(stderr, "kvn_gallery: cannot create the display (is DISPLAY set?)\n");
        return 1;
    }
    const char *font_path = argc > 2 ? argv[2] : KVN_GALLERY_FONT;
    std::unique_ptr<ALLEGRO_FONT, FONT_DELETER> font(al_load_ttf_font(font_path, 14, 0));
    if (!font) font.reset(al_create_builtin_font());
    std::unique_ptr<ALLEGRO_EVENT_QUEUE, QUEUE_DELETER> queue(al_create_event_queue());

    Q_GUI_CTX *ctx = q_gui_new_ctx(font.get());
    if (!ctx) return 1;
    q_gui_set_display(ctx, display.get());
    q_gui_set_display_size(ctx, k_w, k_h);
    q_gui_detect_dpi_scale(ctx, display.get());
    q_gui_set_resize_mode(ctx, 1);
    q_gui_set_event_queue(ctx, queue.get());

    int tip_button = -1;
    Q_GUI_POPUP *popup = _build(ctx, &tip_button);

    // Hover the tooltip button long enough ago that its tooltip is due.
    while (al_get_time() < 1.0)
        al_rest(0.05);
    float bx = 0, by = 0, bw = 0, bh = 0;
    q_gui_widget_screen_rect(ctx, tip_button, &bx, &by, &bw, &bh);
    _mouse_move(ctx, display.get(), (int)(bx + bw / 2), (int)(by + bh / 2), 0.001);

    al_set_target_backbuffer(display.get());
    al_clear_to_color(al_map_rgb(22, 24, 29));
    q_gui_draw(ctx);
    q_gui_draw_detached(ctx);
    al_set_target_backbuffer(display.get());
    if (g_native_shot) {
        // The native window, framed and captioned, in the lower right corner.
        const float sw = (float)al_get_bitmap_width(g_native_shot.get());
        const float sh = (float)al_get_bitmap_height(g_native_shot.get());
        const float x = k_w - sw - 30, y = k_h - sh - 40;
        al_draw_filled_rectangle(x - 4, y - 22, x + sw + 4, y + sh + 4, al_map_rgb(200, 200, 205));
        al_draw_text(font.get(), al_map_rgb(20, 20, 20), x, y - 19, 0, "native X11 window (detached):");
        al_draw_bitmap(g_native_shot.get(), x, y, 0);
    }
    const bool saved = al_save_bitmap(argv[1], al_get_backbuffer(display.get()));
    q_gui_popup_destroy(&popup);
    q_gui_destroy_ctx(&ctx);
    g_native_shot.reset();
    if (!saved) {
        fprintf(stderr, "kvn_gallery: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("kvn_gallery: wrote %s\n", argv[1]);

    // Second scene: every widget kind and the composites.
    std::unique_ptr<ALLEGRO_FONT, FONT_DELETER> mono(al_load_ttf_font(KVN_GALLERY_MONO_FONT, 13, 0));
    std::unique_ptr<ALLEGRO_FONT, FONT_DELETER> bold(
        al_load_ttf_font("/usr/share/fonts/opentype/inter/Inter-Bold.otf", 14, 0));
    std::unique_ptr<ALLEGRO_FONT, FONT_DELETER> italic(
        al_load_ttf_font("/usr/share/fonts/opentype/inter/Inter-Italic.otf", 14, 0));
    ALLEGRO_FONT *const fonts[4] = {font.get(), bold ? bold.get() : font.get(),
                                    italic ? italic.get() : font.get(), mono ? mono.get() : font.get()};
    ctx = q_gui_new_ctx(font.get());
    if (!ctx) return 1;
    q_gui_set_display(ctx, display.get());
    q_gui_set_display_size(ctx, k_w, k_h);
    WIDGET_SCENE scene = {};
    _build_widgets(ctx, display.get(), fonts, &scene);
    al_set_target_backbuffer(display.get());
    al_clear_to_color(al_map_rgb(22, 24, 29));
    q_gui_draw(ctx);
    std::string out2 = argv[1];
    const size_t dot = out2.rfind(".png");
    out2.insert(dot == std::string::npos ? out2.size() : dot, "-widgets");
    const bool saved2 = al_save_bitmap(out2.c_str(), al_get_backbuffer(display.get()));
    q_gui_tree_destroy(&scene.tree);
    q_gui_tab_destroy(&scene.tab);
    q_gui_kvtable_destroy(&scene.kv);
    q_gui_sectionlist_destroy(&scene.sections);
    q_gui_destroy_ctx(&ctx);
    scene.picture.reset();
    if (!saved2) {
        fprintf(stderr, "kvn_gallery: cannot write %s\n", out2.c_str());
        return 1;
    }
    printf("kvn_gallery: wrote %s\n", out2.c_str());
    if (_chart_sheets(display.get(), font.get(), argv[1]) != 0) return 1;
    _chooser_sheets(display.get(), font.get(), argv[1]);
    if (_dialog_sheets(display.get(), font.get(), argv[1]) != 0) return 1;
    if (_main_sheets(display.get(), font.get(), argv[1]) != 0) return 1;
    if (_connect_sheets(display.get(), font.get(), argv[1]) != 0) return 1;
    if (_form_sheets(display.get(), font.get(), argv[1]) != 0) return 1;
    if (_console_sheets(display.get(), font.get(), argv[1]) != 0) return 1;
    if (_cmdtools_sheets(display.get(), font.get(), argv[1]) != 0) return 1;
    if (_wizard_sheets(display.get(), font.get(), argv[1]) != 0) return 1;
    return 0;
}
