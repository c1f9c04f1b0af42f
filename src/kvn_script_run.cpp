// Running a script: finds what a step names on screen the way a user reads
// it (by the text a widget shows), turns the step into the Allegro events a
// mouse or keyboard would send, hands them to the program's event entry, and
// waits on conditions a user would watch. Nothing here reaches behind the
// windows: what cannot be seen cannot be clicked.

#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "kvn_app.h"
#include "kvn_gui_term.h"
#include "kvn_jobs.h"
#include "kvn_paths.h"
#include "kvn_script.h"
#include "q_common.h"
#include "q_gui.h"
#include "q_gui_popup.h"
#include "q_log.h"

namespace {

// A place to press: display coordinates on a display.
struct SPOT {
    float x, y;
    ALLEGRO_DISPLAY *display;
    int enabled;
    int wheel; // the item is in the list but scrolled away: notches to turn the wheel by at (x, y)
};

bool _title_has(const Q_GUI_WINDOW *win, const char *text) {
    return !text[0] || strstr(win->title, text) || strstr(win->caption, text);
}

bool _is_open(const Q_GUI_WINDOW *win) {
    return (win->state & Q_GUI_WST_OPEN) && !(win->state & Q_GUI_WST_MINIMIZED);
}

ALLEGRO_DISPLAY *_display_of(const KVN_APP *app, const Q_GUI_WINDOW *win) {
    ALLEGRO_DISPLAY *d =
        q_gui_window_is_detached(app->gui, win->id) ? q_gui_window_get_display(app->gui, win->id) : nullptr;
    return d ? d : app->display;
}

// Whether a window above `index` in the stacking order covers the point of
// the main display: a press there would land on that window instead.
bool _covered(const Q_GUI_CTX *ctx, int index, float x, float y) {
    for (int i = index + 1; i < ctx->window_count; i++) {
        const Q_GUI_WINDOW *w = ctx->windows[i];
        if (!_is_open(w) || w->native) continue;
        const float wx = w->x - ctx->gscroll_x, wy = w->y - ctx->gscroll_y;
        if (x >= wx && x < wx + w->w && y >= wy && y < wy + w->h) return true;
    }
    return false;
}

void _spot_in(const KVN_APP *app, const Q_GUI_WINDOW *win, const Q_GUI_WIDGET *wd, float x, float y, float w,
              float h, SPOT *out) {
    out->x = x + w / 2;
    out->y = y + h / 2;
    out->display = _display_of(app, win);
    out->enabled = wd->enabled;
}

// A grid cell holding the text, shown in the grid's rows now.
bool _grid_cell(const KVN_APP *app, const Q_GUI_WIDGET *wd, const char *text, float *cx, float *cy) {
    float wx, wy, ww, wh;
    if (!q_gui_widget_screen_rect(app->gui, wd->id, &wx, &wy, &ww, &wh) || wd->h <= 0) return false;
    const float s = wh / wd->h;
    const float rh = q_gui_datagrid_row_height(app->gui, wd->id) * s;
    const int rows = q_gui_datagrid_row_count(app->gui, wd->id);
    const int cols = q_gui_datagrid_column_count(app->gui, wd->id);
    const int first = q_gui_datagrid_get_first_row(app->gui, wd->id);
    // Rows wholly inside the grid, under the header and above a possible strip.
    const int shown = rh > 0 ? (int)((wh - 2 * rh) / rh) : 0;
    for (int r = first; r < rows && r < first + shown; r++) {
        float x = wx - q_gui_datagrid_get_hscroll(app->gui, wd->id) * s;
        for (int pos = 0; pos < cols; pos++) {
            const int c = q_gui_datagrid_column_at(app->gui, wd->id, pos);
            if (!q_gui_datagrid_get_column_visible(app->gui, wd->id, c)) continue;
            const float cw = q_gui_datagrid_get_column_width(app->gui, wd->id, c) * s;
            const char *cell = q_gui_datagrid_get_cell(app->gui, wd->id, r, c);
            const float left = x > wx ? x : wx, right = x + cw < wx + ww ? x + cw : wx + ww;
            if (cell && !strcmp(cell, text) && right - left > 4) {
                *cx = (left + right) / 2;
                *cy = wy + rh * (float)(1 + r - first) + rh / 2;
                return true;
            }
            x += cw;
        }
    }
    return false;
}

// Wheel notches that bring row `row` of a list showing rows first ..
// first + shown - 1 towards the view (positive scrolls up, as Allegro's dz).
int _notches(int row, int first, int shown) {
    if (row < first) return first - row > 3 ? 3 : first - row;
    const int past = row - (first + shown - 1);
    return past > 3 ? -3 : -past;
}

// A row of a grid or list that holds the text but is scrolled out of view:
// the wheel over the widget brings it, as a user would scroll to it.
bool _scroll_to_text(const KVN_APP *app, const Q_GUI_WINDOW *win, const Q_GUI_WIDGET *wd, const char *text,
                     SPOT *out) {
    const Q_GUI_CTX *ctx = app->gui;
    float wx, wy, ww, wh;
    if (!q_gui_widget_screen_rect(ctx, wd->id, &wx, &wy, &ww, &wh) || wd->h <= 0) return false;
    int row = -1, first = 0, shown = 1;
    if (wd->kind == Q_GUI_KIND_DATAGRID) {
        const int cols = q_gui_datagrid_column_count(ctx, wd->id);
        for (int r = 0; r < q_gui_datagrid_row_count(ctx, wd->id) && row < 0; r++)
            for (int c = 0; c < cols && row < 0; c++) {
                const char *cell = q_gui_datagrid_get_cell(ctx, wd->id, r, c);
                if (cell && !strcmp(cell, text) && q_gui_datagrid_get_column_visible(ctx, wd->id, c)) row = r;
            }
        const float rh = q_gui_datagrid_row_height(ctx, wd->id);
        first = q_gui_datagrid_get_first_row(ctx, wd->id);
        shown = rh > 0 ? (int)((wd->h - 2 * rh) / rh) : 1;
    } else if (wd->kind == Q_GUI_KIND_LISTBOX) {
        for (int i = 0; i < q_gui_listbox_count(ctx, wd->id) && row < 0; i++) {
            const char *item = q_gui_listbox_get_item_text(ctx, wd->id, i);
            if (item && !strcmp(item, text)) row = i;
        }
        float ix, iy, iw, ih;
        if (row < 0 || q_gui_listbox_item_rect(ctx, wd->id, row, &ix, &iy, &iw, &ih)) return false;
        int seen = -1;
        for (int i = 0; i < q_gui_listbox_count(ctx, wd->id) && seen < 0; i++)
            if (q_gui_listbox_item_rect(ctx, wd->id, i, &ix, &iy, &iw, &ih)) seen = i;
        if (seen < 0) return false; // a list too low for one row: no scrolling helps
        first = seen;
        shown = 1;
    }
    if (row < 0) return false;
    out->wheel = _notches(row, first, shown < 1 ? 1 : shown);
    if (!out->wheel) return false;
    _spot_in(app, win, wd, wx, wy, ww, wh, out);
    return true;
}

// The input to the right of a label in the same window, on the same line.
const Q_GUI_WIDGET *_field_of(const Q_GUI_WINDOW *win, const Q_GUI_WIDGET *label) {
    const Q_GUI_WIDGET *best = nullptr;
    for (int k = 0; k < win->widget_count; k++) {
        const Q_GUI_WIDGET *w = win->widgets[k];
        if (!w->visible || (w->kind != Q_GUI_KIND_TEXTAREA && w->kind != Q_GUI_KIND_COMBOBOX)) continue;
        const float mid = w->y + w->h / 2;
        if (w->x < label->x + label->w / 2 || mid < label->y || mid > label->y + label->h) continue;
        if (!best || w->x < best->x) best = w;
    }
    return best;
}

// The widget of one window that shows the step's text, with the spot to press.
bool _find_in_window(const KVN_APP *app, const Q_GUI_WINDOW *win, const KVN_SCRIPT_STEP *st, SPOT *out) {
    const Q_GUI_CTX *ctx = app->gui;
    const char *text = st->text;
    for (int k = win->widget_count - 1; k >= 0; k--) {
        const Q_GUI_WIDGET *wd = win->widgets[k];
        if (!wd->visible) continue;
        float x, y, w, h;
        if (!q_gui_widget_screen_rect(ctx, wd->id, &x, &y, &w, &h)) continue;
        if (st->tip) {
            if (!wd->tooltip || strncmp(wd->tooltip, text, strlen(text)) != 0) continue;
            _spot_in(app, win, wd, x, y, w, h, out);
            return true;
        }
        if (st->field) {
            if (wd->kind != Q_GUI_KIND_LABEL || strcmp(q_gui_label_get_text(ctx, wd->id), text) != 0)
                continue;
            const Q_GUI_WIDGET *f = _field_of(win, wd);
            if (!f || !q_gui_widget_screen_rect(ctx, f->id, &x, &y, &w, &h)) continue;
            _spot_in(app, win, f, x, y, w, h, out);
            return true;
        }
        const char *shows = nullptr;
        switch (wd->kind) {
        case Q_GUI_KIND_BUTTON:
            shows = q_gui_button_get_label(ctx, wd->id);
            break;
        case Q_GUI_KIND_LABEL:
            shows = q_gui_label_get_text(ctx, wd->id);
            break;
        case Q_GUI_KIND_CHECKBOX:
            shows = q_gui_checkbox_get_label(ctx, wd->id);
            break;
        case Q_GUI_KIND_COMBOBOX:
            shows = q_gui_combobox_get_item_text(ctx, wd->id, q_gui_combobox_get_selected(ctx, wd->id));
            break;
        case Q_GUI_KIND_LISTBOX:
            for (int i = 0; i < q_gui_listbox_count(ctx, wd->id); i++) {
                const char *item = q_gui_listbox_get_item_text(ctx, wd->id, i);
                if (item && !strcmp(item, text) && q_gui_listbox_item_rect(ctx, wd->id, i, &x, &y, &w, &h)) {
                    _spot_in(app, win, wd, x, y, w, h, out);
                    return true;
                }
            }
            break;
        case Q_GUI_KIND_DATAGRID:
            if (_grid_cell(app, wd, text, &x, &y)) {
                _spot_in(app, win, wd, x, y, 0, 0, out);
                return true;
            }
            break;
        default:
            break;
        }
        if ((wd->kind == Q_GUI_KIND_DATAGRID || wd->kind == Q_GUI_KIND_LISTBOX) &&
            _scroll_to_text(app, win, wd, text, out))
            return true;
        if ((shows && !strcmp(shows, text)) || (wd->tooltip && !strcmp(wd->tooltip, text))) {
            _spot_in(app, win, wd, x, y, w, h, out);
            return true;
        }
    }
    return false;
}

// Where the step's target is on screen now. Open lists and menus first (they
// are drawn above everything), then the windows from the top down.
bool _find(const KVN_APP *app, const KVN_SCRIPT_STEP *st, SPOT *out) {
    const Q_GUI_CTX *ctx = app->gui;
    memset(out, 0, sizeof *out);
    float x, y, w, h;
    if (!st->field && !st->tip && !st->window[0]) {
        for (int i = ctx->window_count - 1; i >= 0; i--) {
            const Q_GUI_WINDOW *win = ctx->windows[i];
            if (!_is_open(win)) continue;
            for (int k = 0; k < win->widget_count; k++) {
                const Q_GUI_WIDGET *wd = win->widgets[k];
                if (wd->kind != Q_GUI_KIND_COMBOBOX) continue;
                for (int n = 0; n < q_gui_combobox_count(ctx, wd->id); n++) {
                    const char *item = q_gui_combobox_get_item_text(ctx, wd->id, n);
                    if (item && !strcmp(item, st->text) &&
                        q_gui_combobox_item_rect(ctx, wd->id, n, &x, &y, &w, &h)) {
                        _spot_in(app, win, wd, x - ctx->gscroll_x, y - ctx->gscroll_y, w, h, out);
                        return true;
                    }
                }
            }
        }
        if (q_gui_popup_find_row(ctx, st->text, &x, &y, &w, &h)) {
            out->x = x + w / 2;
            out->y = y + h / 2;
            out->display = app->display;
            out->enabled = 1;
            return true;
        }
    }
    for (int i = ctx->window_count - 1; i >= 0; i--) {
        const Q_GUI_WINDOW *win = ctx->windows[i];
        if (!_is_open(win) || !_title_has(win, st->window)) continue;
        if (_find_in_window(app, win, st, out) && (win->native || !_covered(ctx, i, out->x, out->y)))
            return true;
    }
    return false;
}

double _now(void) {
    return al_get_time();
}

void _feed_mouse(const SPOT *at, int type, int button, KVN_SCRIPT_FEED feed, void *user) {
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.type = (ALLEGRO_EVENT_TYPE)type;
    ev.any.timestamp = _now();
    ev.mouse.x = (int)at->x;
    ev.mouse.y = (int)at->y;
    ev.mouse.button = (unsigned)button;
    ev.mouse.display = at->display;
    feed(&ev, user);
}

void _click(const SPOT *at, int button, int times, KVN_SCRIPT_FEED feed, void *user) {
    _feed_mouse(at, ALLEGRO_EVENT_MOUSE_AXES, 0, feed, user);
    for (int i = 0; i < times; i++) {
        _feed_mouse(at, ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, button, feed, user);
        _feed_mouse(at, ALLEGRO_EVENT_MOUSE_BUTTON_UP, button, feed, user);
    }
}

void _feed_key(const KVN_APP *app, int type, int keycode, int ch, unsigned mods, KVN_SCRIPT_FEED feed,
               void *user) {
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.type = (ALLEGRO_EVENT_TYPE)type;
    ev.any.timestamp = _now();
    ev.keyboard.keycode = keycode;
    ev.keyboard.unichar = ch;
    ev.keyboard.modifiers = mods;
    ev.keyboard.display = app->display;
    feed(&ev, user);
    // The event may have carried a character of a secret.
    q_secure_zero(&ev, sizeof ev);
}

// Key-char events for every character of a UTF-8 text, as typing sends them.
// Returns the number of characters.
int _type(const KVN_APP *app, const char *text, KVN_SCRIPT_FEED feed, void *user) {
    int n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        int cp = *p, extra = 0;
        if (cp >= 0xf0 && cp < 0xf8) {
            cp &= 0x07;
            extra = 3;
        } else if (cp >= 0xe0) {
            cp &= 0x0f;
            extra = 2;
        } else if (cp >= 0xc0) {
            cp &= 0x1f;
            extra = 1;
        } else if (cp >= 0x80) {
            p++; // a stray continuation byte types nothing
            continue;
        }
        p++;
        for (; extra > 0 && (*p & 0xc0) == 0x80; extra--)
            cp = (cp << 6) | (*p++ & 0x3f);
        if (extra) continue;
        _feed_key(app, ALLEGRO_EVENT_KEY_CHAR, 0, cp, 0, feed, user);
        n++;
        cp = 0;
    }
    return n;
}

bool _console_has(const char *text) {
    KVN_GUI_TERM_IDS ids;
    kvn_gui_term_ids(&ids);
    if (!kvn_gui_term_is_open()) return false;
    char line[1024];
    for (int r = 0; r < ids.rows; r++) {
        const bool has = kvn_gui_term_line(r, line, sizeof line) >= 0 && strstr(line, text);
        q_secure_zero(line, sizeof line);
        if (has) return true;
    }
    return false;
}

bool _window_open(const KVN_APP *app, const char *title) {
    for (int i = 0; i < app->gui->window_count; i++)
        if (_is_open(app->gui->windows[i]) && _title_has(app->gui->windows[i], title)) return true;
    return false;
}

bool _row_shown(const KVN_APP *app, const char *a, const char *b) {
    const Q_GUI_CTX *ctx = app->gui;
    for (int i = 0; i < ctx->window_count; i++) {
        const Q_GUI_WINDOW *win = ctx->windows[i];
        if (!_is_open(win)) continue;
        for (int k = 0; k < win->widget_count; k++) {
            const Q_GUI_WIDGET *wd = win->widgets[k];
            if (!wd->visible || wd->kind != Q_GUI_KIND_DATAGRID) continue;
            const int cols = q_gui_datagrid_column_count(ctx, wd->id);
            for (int r = 0; r < q_gui_datagrid_row_count(ctx, wd->id); r++) {
                bool has_a = false, has_b = !b[0];
                for (int c = 0; c < cols; c++) {
                    const char *cell = q_gui_datagrid_get_cell(ctx, wd->id, r, c);
                    if (!cell) continue;
                    has_a = has_a || !strcmp(cell, a);
                    has_b = has_b || !strcmp(cell, b);
                }
                if (has_a && has_b) return true;
            }
        }
    }
    return false;
}

bool _file_ready(const char *path) {
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
}

// What a step waits for, in words for the log and the failure line.
void _describe(const KVN_SCRIPT_STEP *st, char *out, size_t cap) {
    const char *in = st->window[0] ? " in " : "";
    switch (st->op) {
    case KVN_SCRIPT_CLICK:
    case KVN_SCRIPT_RIGHT_CLICK:
    case KVN_SCRIPT_DOUBLE_CLICK:
        q_format(out, cap, "%s %s\"%s\"%s%s",
                 st->op == KVN_SCRIPT_CLICK         ? "click"
                 : st->op == KVN_SCRIPT_RIGHT_CLICK ? "right-click"
                                                    : "double-click",
                 st->field ? "the field of "
                 : st->tip ? "the tool tip "
                           : "",
                 st->text, in, st->window);
        break;
    case KVN_SCRIPT_CLICK_AT:
        q_format(out, cap, "click at %.0f, %.0f", st->x, st->y);
        break;
    case KVN_SCRIPT_TYPE:
        q_format(out, cap, "type a text");
        break;
    case KVN_SCRIPT_TYPE_ENV:
        q_format(out, cap, "type the value of $%s", st->text);
        break;
    case KVN_SCRIPT_KEY:
        q_format(out, cap, "key %d (modifiers %u)", st->keycode, st->mods);
        break;
    case KVN_SCRIPT_CLOSE:
        q_format(out, cap, "close the main window");
        break;
    case KVN_SCRIPT_WAIT_STATUS:
        q_format(out, cap, "the status line holding \"%s\"", st->text);
        break;
    case KVN_SCRIPT_WAIT_WINDOW:
        q_format(out, cap, "a window \"%s\" open", st->text);
        break;
    case KVN_SCRIPT_WAIT_CLOSED:
        q_format(out, cap, "no window \"%s\" open", st->text);
        break;
    case KVN_SCRIPT_WAIT_CONSOLE:
        q_format(out, cap, "the console showing \"%s\"", st->text);
        break;
    case KVN_SCRIPT_WAIT_FILE:
        q_format(out, cap, "the file %s", st->text);
        break;
    case KVN_SCRIPT_WAIT_SHOWN:
        q_format(out, cap, "%s\"%s\"%s%s shown",
                 st->field ? "the field of "
                 : st->tip ? "the tool tip "
                           : "",
                 st->text, in, st->window);
        break;
    case KVN_SCRIPT_WAIT_ROW:
        q_format(out, cap, "a row with \"%s\"%s%s%s", st->text, st->text2[0] ? " and \"" : "", st->text2,
                 st->text2[0] ? "\"" : "");
        break;
    case KVN_SCRIPT_WAIT_IDLE:
        q_format(out, cap, "no job running");
        break;
    case KVN_SCRIPT_SHOT:
        q_format(out, cap, "screenshot %s", st->text);
        break;
    default:
        q_format(out, cap, "step %d", st->op);
    }
}

void _dir_of(const char *path, char *out, size_t cap) {
    q_strcpy(out, cap, path);
    char *slash = strrchr(out, '/');
    if (slash)
        *slash = 0;
    else
        q_strcpy(out, cap, ".");
}

int _fail(KVN_SCRIPT_RUN *run, const KVN_APP *app, const KVN_SCRIPT_STEP *st, const char *why) {
    char what[700];
    _describe(st, what, sizeof what);
    q_format(run->error, sizeof run->error, "script line %d: %s: %s (status line: \"%.200s\")", st->line,
             what, why, app->status_text);
    run->state = KVN_SCRIPT_FAILED;
    // A picture of the moment it failed, beside the step's own screenshots.
    if (run->shot_dir[0]) {
        q_format(run->shot_path, sizeof run->shot_path, "%s/failed-line-%d.png", run->shot_dir, st->line);
        run->shot_wanted = 1;
        q_gui_request_redraw(app->gui);
    }
    return run->state;
}

// Whether a status line holding the text was set since the step before the
// current one began (and is still among the recent ones).
bool _recent_has(const KVN_SCRIPT_RUN *run, const char *text) {
    unsigned long long from = run->mark_prev;
    if (run->recent_count > KVN_SCRIPT_RECENT && from < run->recent_count - KVN_SCRIPT_RECENT)
        from = run->recent_count - KVN_SCRIPT_RECENT;
    for (unsigned long long n = from; n < run->recent_count; n++)
        if (strstr(run->recent[n % KVN_SCRIPT_RECENT], text)) return true;
    return false;
}

// Whether the condition of a wait holds now.
bool _holds(const KVN_APP *app, const KVN_SCRIPT_STEP *st) {
    SPOT s;
    switch (st->op) {
    case KVN_SCRIPT_WAIT_STATUS:
        return strstr(app->status_text, st->text) != nullptr; // earlier ones: kvn_script_run_status
    case KVN_SCRIPT_WAIT_WINDOW:
        return _window_open(app, st->text);
    case KVN_SCRIPT_WAIT_CLOSED:
        return !_window_open(app, st->text);
    case KVN_SCRIPT_WAIT_CONSOLE:
        return _console_has(st->text);
    case KVN_SCRIPT_WAIT_FILE:
        return _file_ready(st->text);
    case KVN_SCRIPT_WAIT_SHOWN:
        return _find(app, st, &s) && !s.wheel;
    case KVN_SCRIPT_WAIT_ROW:
        return _row_shown(app, st->text, st->text2);
    case KVN_SCRIPT_WAIT_IDLE:
        return kvn_jobs_running(nullptr, 0, nullptr) == 0;
    default:
        return true;
    }
}

} // namespace

void kvn_script_run_init(KVN_SCRIPT_RUN *run, KVN_SCRIPT *script) {
    memset(run, 0, sizeof *run);
    run->script = script;
    run->step_start = -1;
}

void kvn_script_run_free(KVN_SCRIPT_RUN *run) {
    if (!run) return;
    kvn_script_free(&run->script);
}

int kvn_script_run_step(KVN_SCRIPT_RUN *run, KVN_APP *app, KVN_SCRIPT_FEED feed, void *user) {
    if (!run || !run->script || !app || !app->gui || run->state != KVN_SCRIPT_RUNNING)
        return run ? run->state : -1;
    // A screenshot is taken by the frame drawer; the script waits for it.
    if (run->shot_wanted) {
        q_gui_request_redraw(app->gui);
        return run->state;
    }
    if (run->next >= run->script->count) return run->state = KVN_SCRIPT_DONE;
    const KVN_SCRIPT_STEP *st = &run->script->steps[run->next];
    const double now = _now();
    if (run->shot_taken) {
        const int ok = run->shot_taken > 0;
        run->shot_taken = 0;
        if (!ok) return _fail(run, app, st, "the PNG file could not be written");
        run->next++;
        run->step_start = -1;
        return run->state;
    }
    const bool first = run->step_start < 0;
    if (first) {
        run->step_start = now;
        run->mark_prev = run->mark_cur;
        run->mark_cur = run->recent_count;
        char what[700];
        _describe(st, what, sizeof what);
        q_log(Q_LOG_INFO, "script line %d: %s", st->line, what);
    }
    const bool late = now - run->step_start > st->timeout;
    SPOT at;
    switch (st->op) {
    case KVN_SCRIPT_CLICK:
    case KVN_SCRIPT_RIGHT_CLICK:
    case KVN_SCRIPT_DOUBLE_CLICK:
        // A target that is not there yet (a list still loading, a dialog
        // opening) is waited for, up to the time-out.
        if (!_find(app, st, &at) || !at.enabled) {
            if (late)
                return _fail(run, app, st, at.display ? "it stays disabled" : "nothing on screen shows it");
            return run->state;
        }
        if (at.wheel) {
            // Scrolled a little now, looked for again at the next round.
            ALLEGRO_EVENT ev;
            memset(&ev, 0, sizeof ev);
            ev.type = ALLEGRO_EVENT_MOUSE_AXES;
            ev.any.timestamp = now;
            ev.mouse.x = (int)at.x;
            ev.mouse.y = (int)at.y;
            ev.mouse.dz = at.wheel;
            ev.mouse.display = at.display;
            feed(&ev, user);
            if (late) return _fail(run, app, st, "scrolling does not bring it into view");
            return run->state;
        }
        _click(&at, st->op == KVN_SCRIPT_RIGHT_CLICK ? 2 : 1, st->op == KVN_SCRIPT_DOUBLE_CLICK ? 2 : 1, feed,
               user);
        break;
    case KVN_SCRIPT_CLICK_AT:
        at.x = st->x;
        at.y = st->y;
        at.display = app->display;
        _click(&at, 1, 1, feed, user);
        break;
    case KVN_SCRIPT_TYPE:
        _type(app, st->text, feed, user);
        break;
    case KVN_SCRIPT_TYPE_ENV: {
        const char *value = getenv(st->text);
        if (!value) return _fail(run, app, st, "the variable is not set");
        _type(app, value, feed, user);
        break;
    }
    case KVN_SCRIPT_KEY:
        _feed_key(app, ALLEGRO_EVENT_KEY_DOWN, st->keycode, 0, st->mods, feed, user);
        _feed_key(app, ALLEGRO_EVENT_KEY_CHAR, st->keycode, st->unichar, st->mods, feed, user);
        _feed_key(app, ALLEGRO_EVENT_KEY_UP, st->keycode, 0, st->mods, feed, user);
        break;
    case KVN_SCRIPT_CLOSE: {
        ALLEGRO_EVENT ev;
        memset(&ev, 0, sizeof ev);
        ev.type = ALLEGRO_EVENT_DISPLAY_CLOSE;
        ev.any.timestamp = now;
        ev.display.source = app->display;
        feed(&ev, user);
        break;
    }
    case KVN_SCRIPT_SHOT:
        q_strcpy(run->shot_path, sizeof run->shot_path, st->text);
        _dir_of(st->text, run->shot_dir, sizeof run->shot_dir);
        // The pictures of a run go to a folder of their own (CI keeps it).
        if (kvn_paths_mkdirs(run->shot_dir) != 0) return _fail(run, app, st, "its folder cannot be made");
        run->shot_wanted = 1;
        q_gui_request_redraw(app->gui);
        return run->state;
    default:
        if (!_holds(app, st) && !(st->op == KVN_SCRIPT_WAIT_STATUS && _recent_has(run, st->text))) {
            if (late) {
                char why[64];
                q_format(why, sizeof why, "timed out after %g s", st->timeout);
                return _fail(run, app, st, why);
            }
            return run->state;
        }
        break;
    }
    run->next++;
    run->step_start = -1;
    return run->state;
}

void kvn_script_run_status(const char *text, void *user) {
    KVN_SCRIPT_RUN *run = static_cast<KVN_SCRIPT_RUN *>(user);
    if (!run || !text) return;
    q_strcpy(run->recent[run->recent_count % KVN_SCRIPT_RECENT], sizeof run->recent[0], text);
    run->recent_count++;
}

void kvn_script_run_frame(KVN_SCRIPT_RUN *run, ALLEGRO_DISPLAY *display) {
    if (!run || !run->shot_wanted || !display) return;
    run->shot_wanted = 0;
    const bool ok = al_save_bitmap(run->shot_path, al_get_backbuffer(display));
    if (!ok) q_log(Q_LOG_ERR, "script: cannot write the screenshot %s", run->shot_path);
    // A failure picture is taken after the run ended; nothing waits for it.
    if (run->state == KVN_SCRIPT_RUNNING) run->shot_taken = ok ? 1 : -1;
}
