// labels: gui
// The shared result and confirmation dialogs, the file chooser wrapper and the
// two themes, in the application's GUI context on a real display: buttons are
// pressed with synthetic events, files and the clipboard are read back, and
// themed scenes are checked by their pixels.
#include "kvn_test_gui.h"

#include <allegro5/allegro_ttf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kvn_app.h"
#include "kvn_gui_dialogs.h"
#include "kvn_jobs.h"
#include "kvn_test_util.h"
#include "kvn_theme.h"
#include "q_clipboard.h"
#include "q_gui.h"
#include "q_gui_chart.h"
#include "q_gui_filechooser.h"

namespace {
// The application record with a GUI context on the test display, as main
// builds it; the dialogs are built in it on first use.
struct APP {
    KVN_APP app;
    double clock = 100;
    KVN_GUI_DIALOG_IDS ids;
    APP() {
        memset(&app, 0, sizeof app);
        app.display = g_display;
        app.ui_font = g_font;
        app.gui = q_gui_new_ctx(g_font);
        q_gui_set_display(app.gui, g_display);
        q_gui_set_display_size(app.gui, k_dw, k_dh);
        kvn_app_publish(&app);
    }
    ~APP() {
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_app_publish(nullptr);
    }
    Q_GUI_CTX *ctx() { return app.gui; }
    const KVN_GUI_DIALOG_IDS &refresh() {
        kvn_gui_dialogs_ids(&ids);
        return ids;
    }
    void feed(ALLEGRO_EVENT ev) { q_gui_process_event(app.gui, &ev); }
    void click(int id) {
        float x, y, w, h;
        ASSERT_TRUE(q_gui_widget_screen_rect(app.gui, id, &x, &y, &w, &h)) << id;
        clock += 10;
        feed(kvn_mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x + w / 2, y + h / 2, 0, clock));
        feed(kvn_mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x + w / 2, y + h / 2, 1, clock));
        feed(kvn_mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x + w / 2, y + h / 2, 1, clock));
    }
    void key(int keycode, int unichar) {
        feed(kvn_key_event(ALLEGRO_EVENT_KEY_DOWN, keycode, 0, 0));
        feed(kvn_key_event(ALLEGRO_EVENT_KEY_CHAR, keycode, 0, unichar));
        feed(kvn_key_event(ALLEGRO_EVENT_KEY_UP, keycode, 0, 0));
    }
    bool visible(int id) { return q_gui_widget_is_visible(app.gui, id) != 0; }
    bool open(int window) { return q_gui_window_is_open(app.gui, window) != 0; }
    std::string status() { return app.status_text; }
    // Delivers finished jobs until the status line reads the text.
    bool wait_status(const std::string &text) {
        for (int i = 0; i < 2000; i++) {
            kvn_jobs_deliver();
            if (status() == text) return true;
            usleep(5000);
        }
        return false;
    }
};

// PATH gets a stand-in xdg-open that records its arguments, one line each;
// a target holding "hang" makes it record its pid and never exit.
struct OPENER {
    TEST_DIR dir;
    std::string log, pidfile, old_path;
    OPENER() {
        log = dir.file("args.log");
        pidfile = dir.file("hang.pid");
        test_write_file(dir.file("xdg-open"),
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + log + "\ncase \"$1\" in *hang*) echo $$ > " +
                            pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile +
                            "; exec sleep 100000;; esac\n",
                        0755);
        const char *p = getenv("PATH");
        old_path = p ? p : "/usr/bin:/bin";
        setenv("PATH", (dir.path + ":" + old_path).c_str(), 1);
    }
    ~OPENER() { setenv("PATH", old_path.c_str(), 1); }
    std::string wait_log(size_t size) {
        for (int i = 0; i < 2000 && test_read_file(log).size() < size; i++)
            usleep(5000);
        return test_read_file(log);
    }
};

struct JOBS {
    JOBS() { EXPECT_EQ(kvn_jobs_init(1), 0); }
    ~JOBS() { kvn_jobs_shutdown(); }
};
} // namespace

TEST(ResultWindow, CopyPutsTheWholeTextOnTheClipboard) {
    APP a;
    const std::string text = "{\n  \"server\": {\"id\": \"42\", \"name\": \"caf\xc3\xa9\"}\n}";
    kvn_gui_show_result("Server", text.c_str(), 1, nullptr);
    const KVN_GUI_DIALOG_IDS &ids = a.refresh();
    ASSERT_GE(ids.result_window, 0);
    EXPECT_TRUE(a.open(ids.result_window));
    EXPECT_STREQ(q_gui_get_window(a.ctx(), ids.result_window)->caption, "Server");
    EXPECT_EQ(q_gui_syntaxview_get_language(a.ctx(), ids.result_text), Q_GUI_SYNTAX_JSON);
    a.click(ids.result_copy);
    EXPECT_EQ(a.status(), "copied " + std::to_string(text.size()) + " bytes to the clipboard");
    char *clip = q_clipboard_get(0);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(std::string(clip), text);
    free(clip);

    // Plain text and the default title the next time.
    kvn_gui_show_result(nullptr, "plain", 0, "");
    EXPECT_STREQ(q_gui_get_window(a.ctx(), ids.result_window)->caption, "Result");
    EXPECT_EQ(q_gui_syntaxview_get_language(a.ctx(), ids.result_text), Q_GUI_SYNTAX_PLAIN);
    EXPECT_EQ(a.refresh().result_window, ids.result_window) << "one window, reused";
}

TEST(ResultWindow, OpenInBrowserOnlyWithASafeUrl) {
    APP a;
    OPENER opener;
    JOBS jobs;
    kvn_gui_show_result("r", "text", 0, nullptr);
    const KVN_GUI_DIALOG_IDS ids = a.refresh();
    EXPECT_FALSE(a.visible(ids.result_open)) << "no URL, no button";
    kvn_gui_show_result("r", "text", 0, "https://console.example/?token=a%20b&x");
    EXPECT_TRUE(a.visible(ids.result_open));
    // An ampersand is refused before anything starts.
    a.click(ids.result_open);
    EXPECT_EQ(a.status(), "cannot open the URL in a browser");
    EXPECT_FALSE(test_exists(opener.log));

    const std::string url = "https://console.example/vnc_auto.html?path=%3Ftoken%3Dabc";
    kvn_gui_show_result("r", "text", 0, url.c_str());
    a.click(ids.result_open);
    EXPECT_EQ(a.status(), "opened " + url);
    EXPECT_EQ(opener.wait_log(url.size() + 1), url + "\n");

    kvn_gui_show_result("r", "text", 0, nullptr);
    EXPECT_FALSE(a.visible(ids.result_open)) << "the next result without URL hides it again";
}

TEST(ResultWindow, AnOpenerThatNeverExitsDoesNotHoldTheFrame) {
    APP a;
    OPENER opener;
    JOBS jobs;
    kvn_gui_show_result("r", "text", 0, "https://hang.example/");
    const KVN_GUI_DIALOG_IDS ids = a.refresh();
    a.click(ids.result_open);
    EXPECT_EQ(a.status(), "opened https://hang.example/");
    for (int i = 0; i < 2000 && !test_exists(opener.pidfile); i++)
        usleep(5000);
    const pid_t pid = (pid_t)atoi(test_read_file(opener.pidfile).c_str());
    ASSERT_GT(pid, 0);
    // The button came back and a frame is drawn while the opener still runs.
    EXPECT_EQ(kill(pid, 0), 0);
    al_set_target_backbuffer(g_display);
    q_gui_draw(a.ctx());
    a.click(ids.result_copy);
    EXPECT_EQ(a.status(), "copied 4 bytes to the clipboard");
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGKILL);
    EXPECT_TRUE(a.wait_status("cannot open the URL in a browser")) << a.status();
}

TEST(ResultWindow, SavesTheSecretPrivatelyOrSaysWhyNot) {
    APP a;
    TEST_DIR dir;
    kvn_gui_result_offer_save("Save private key...", "never", "id_x"); // before the window exists
    EXPECT_EQ(a.refresh().result_window, -1);

    kvn_gui_show_result("Keypair", "{}", 1, nullptr);
    const KVN_GUI_DIALOG_IDS ids = a.refresh();
    EXPECT_FALSE(a.visible(ids.result_save));
    const std::string secret = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";

    auto save_as = [&](const std::string &path) {
        Q_GUI_FILECHOOSER *fc = kvn_gui_dialogs_chooser();
        ASSERT_NE(fc, nullptr);
        ASSERT_TRUE(q_gui_filechooser_is_open(fc));
        EXPECT_STREQ(q_gui_get_window(a.ctx(), fc->window)->caption, "Save private key");
        q_gui_textarea_set_text(a.ctx(), fc->name_field, path.c_str());
        EXPECT_EQ(q_gui_filechooser_accept(fc), 1);
    };

    // Saved: mode 0600, the exact bytes.
    kvn_gui_result_offer_save("Save private key...", secret.c_str(), "id_test");
    EXPECT_TRUE(a.visible(ids.result_save));
    EXPECT_STREQ(q_gui_button_get_label(a.ctx(), ids.result_save), "Save private key...");
    a.click(ids.result_save);
    const std::string key = dir.file("key.pem");
    save_as(key);
    EXPECT_EQ(a.status(), "saved to " + key + " (mode 0600)");
    EXPECT_EQ(test_read_file(key), secret);
    EXPECT_EQ(test_mode_of(key), 0600);

    // A write that cannot happen says why and leaves nothing behind: the
    // temporary name is taken by a folder (root ignores permission bits).
    const std::string blocked = dir.file("blocked.pem");
    ASSERT_EQ(mkdir((blocked + ".tmp").c_str(), 0700), 0);
    a.click(ids.result_save);
    save_as(blocked);
    EXPECT_EQ(a.status().rfind("cannot write " + blocked + ": ", 0), 0u) << a.status();
    EXPECT_FALSE(test_exists(blocked));

    // Closed while the chooser (which covers its buttons) is open: nothing is
    // left to save.
    a.click(ids.result_save);
    EXPECT_EQ(kvn_gui_dialogs_close_window(ids.result_window), 1);
    EXPECT_FALSE(a.open(ids.result_window));
    EXPECT_FALSE(a.visible(ids.result_save));
    const std::string late = dir.file("late.pem");
    save_as(late);
    EXPECT_EQ(a.status(), "nothing left to save: the result was closed");
    EXPECT_FALSE(test_exists(late));

    // A new result drops the secret offered for the old one as well.
    kvn_gui_show_result("Keypair", "{}", 1, nullptr);
    kvn_gui_result_offer_save("Save private key...", secret.c_str(), "id_test");
    a.click(ids.result_save);
    kvn_gui_show_result("Other", "{}", 1, nullptr);
    EXPECT_FALSE(a.visible(ids.result_save));
    save_as(late);
    EXPECT_EQ(a.status(), "nothing left to save: the result was closed");
    EXPECT_FALSE(test_exists(late));
}

namespace {
struct CALLS {
    int yes = 0, release = 0;
    std::string order;
};
struct VALUE {
    CALLS *calls;
    char name;
};
void on_yes(void *v) {
    VALUE *value = static_cast<VALUE *>(v);
    value->calls->yes++;
    value->calls->order += std::string("yes:") + value->name + " ";
}
void on_release(void *v) {
    VALUE *value = static_cast<VALUE *>(v);
    value->calls->release++;
    value->calls->order += std::string("release:") + value->name + " ";
}
} // namespace

TEST(Confirm, EveryAnswerCallsOnceAndAReplacedQuestionIsReleased) {
    APP a;
    struct CASE {
        const char *how;
        int answer; // 0 Yes button, 1 No button, 2 key Y, 3 key N, 4 Escape
        const char *order;
    } cases[] = {
        {"Yes button", 0, "yes:a release:a "}, {"No button", 1, "release:a "},
        {"key Y", 2, "yes:a release:a "},      {"key N", 3, "release:a "},
        {"Escape", 4, "release:a "},
    };
    for (const CASE &c : cases) {
        CALLS calls;
        VALUE v = {&calls, 'a'};
        // A text field elsewhere holds the focus; the dialog takes it away.
        kvn_gui_confirm("Delete", "Delete server web-1?", "It cannot be undone.", on_yes, &v, on_release);
        const KVN_GUI_DIALOG_IDS ids = a.refresh();
        ASSERT_TRUE(a.open(ids.confirm_window)) << c.how;
        EXPECT_EQ(q_gui_get_focus(a.ctx()), -1);
        switch (c.answer) {
        case 0:
            a.click(ids.confirm_yes);
            break;
        case 1:
            a.click(ids.confirm_no);
            break;
        case 2:
            a.key(ALLEGRO_KEY_Y, 'y');
            break;
        case 3:
            a.key(ALLEGRO_KEY_N, 'n');
            break;
        default:
            EXPECT_EQ(kvn_gui_dialogs_close_window(ids.confirm_window), 1);
            break;
        }
        EXPECT_EQ(calls.order, c.order) << c.how;
        EXPECT_FALSE(a.open(ids.confirm_window)) << c.how;
        // Nothing is left pending: more keys and a shutdown call nothing.
        a.key(ALLEGRO_KEY_Y, 'y');
        EXPECT_EQ(kvn_gui_dialogs_close_window(ids.confirm_window), 0);
        EXPECT_EQ(calls.order, c.order) << c.how;
    }

    // Replaced while pending: the first is released without its Yes action.
    CALLS calls;
    VALUE first = {&calls, 'a'}, second = {&calls, 'b'};
    kvn_gui_confirm("One", "first?", "", on_yes, &first, on_release);
    kvn_gui_confirm("Two", "second?", "", on_yes, &second, on_release);
    EXPECT_EQ(calls.order, "release:a ");
    EXPECT_STREQ(q_gui_get_window(a.ctx(), a.refresh().confirm_window)->caption, "Two");
    a.key(ALLEGRO_KEY_Y, 'y');
    EXPECT_EQ(calls.order, "release:a yes:b release:b ");

    // No value: nothing to release; no title: "Confirm". Shutdown releases a
    // question still open.
    CALLS more;
    VALUE third = {&more, 'c'};
    kvn_gui_confirm(nullptr, "q", "", on_yes, nullptr, on_release);
    EXPECT_STREQ(q_gui_get_window(a.ctx(), a.refresh().confirm_window)->caption, "Confirm");
    kvn_gui_confirm("Three", "q", "", on_yes, &third, on_release);
    EXPECT_EQ(more.order, "");
    kvn_gui_dialogs_shutdown();
    EXPECT_EQ(more.order, "release:c ");
}

TEST(Confirm, ALongSecondLineGrowsTheDialogAndPushesTheButtonsDown) {
    // The program's own 14 px font: with it three lines need more than the
    // dialog's least height.
    ASSERT_TRUE(al_init_ttf_addon());
    ALLEGRO_FONT *font = al_load_ttf_font(KVN_BINARY_DIR "/assets/fonts/inter.ttf", 14, 0);
    ASSERT_NE(font, nullptr);
    APP a;
    q_gui_set_default_font(a.ctx(), font);
    kvn_gui_confirm("Quit", "Quit Kelvane?", "Running operations are cancelled.", nullptr, nullptr, nullptr);
    const KVN_GUI_DIALOG_IDS ids = a.refresh();
    float x, y, w, h;
    const Q_GUI_WINDOW *win = q_gui_get_window(a.ctx(), ids.confirm_window);
    auto widget = [&](int id) {
        for (int i = 0; i < win->widget_count; i++)
            if (win->widgets[i]->id == id) return (const Q_GUI_WIDGET *)win->widgets[i];
        return (const Q_GUI_WIDGET *)nullptr;
    };
    EXPECT_EQ(win->w, 460);
    EXPECT_EQ(win->h, 170);
    ASSERT_NE(widget(ids.confirm_yes), nullptr);
    const float short_yes_y = widget(ids.confirm_yes)->y;

    const float line_h = (float)al_get_font_line_height(font);
    std::string three;
    while (true) {
        three += "word ";
        q_gui_label_set_text(a.ctx(), ids.confirm_second, three.c_str());
        float nh = 0;
        q_gui_label_fits(a.ctx(), ids.confirm_second, nullptr, &nh);
        if (nh >= 3 * line_h) break;
    }
    kvn_gui_confirm("Quit", "Quit Kelvane?", three.c_str(), nullptr, nullptr, nullptr);
    const Q_GUI_WIDGET *second = widget(ids.confirm_second), *yes = widget(ids.confirm_yes);
    EXPECT_GE(second->h, 3 * line_h);
    EXPECT_EQ(yes->y, second->y + second->h + 16);
    EXPECT_GE(yes->y, short_yes_y + 2 * line_h);
    EXPECT_EQ(win->h, second->y + second->h + 16 + 30 + 14 + 30);
    EXPECT_GT(win->h, 170);
    ASSERT_TRUE(q_gui_widget_screen_rect(a.ctx(), ids.confirm_yes, &x, &y, &w, &h));
    // Still inside the window and still answering.
    EXPECT_LE(y + h, win->y + win->h);
    a.click(ids.confirm_no);
    EXPECT_FALSE(a.open(ids.confirm_window));
    q_gui_set_default_font(a.ctx(), g_font);
    al_destroy_font(font);
}

TEST(ResultWindow, AnEightMebibyteResultOpensAndDraws) {
    APP a;
    std::string big;
    big.reserve(8u << 20);
    big = "{\"objects\": [\n";
    for (int i = 0; big.size() < (8u << 20) - 64; i++)
        big +=
            "  {\"name\": \"object-" + std::to_string(i) + "\", \"bytes\": " + std::to_string(i * 7) + "},\n";
    big += "  {}\n]}\n";
    const auto t0 = std::chrono::steady_clock::now();
    kvn_gui_show_result("Objects", big.c_str(), 1, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    al_set_target_backbuffer(g_display);
    al_clear_to_color(kvn_theme_current()->background);
    q_gui_draw(a.ctx());
    const auto t2 = std::chrono::steady_clock::now();
    const KVN_GUI_DIALOG_IDS ids = a.refresh();
    EXPECT_EQ(strlen(q_gui_syntaxview_get_text(a.ctx(), ids.result_text)), big.size());
    printf("8 MiB result (%zu bytes): show %.1f ms, first frame %.1f ms\n", big.size(),
           std::chrono::duration<double, std::milli>(t1 - t0).count(),
           std::chrono::duration<double, std::milli>(t2 - t1).count());
    a.click(ids.result_close);
    EXPECT_FALSE(a.open(ids.result_window));
}

TEST(ChooseFile, OneChoiceCallsOnceAndCancelCallsNothing) {
    APP a;
    TEST_DIR dir;
    test_write_file(dir.file("a.txt"), "x");
    struct GOT {
        int calls = 0;
        std::string path;
    } got;
    auto cb = [](const char *path, void *ctx) {
        GOT *g = static_cast<GOT *>(ctx);
        g->calls++;
        g->path = path;
    };
    ASSERT_EQ(kvn_gui_choose_file("Pick", KVN_CHOOSE_OPEN, dir.path.c_str(), cb, &got), 0);
    Q_GUI_FILECHOOSER *fc = kvn_gui_dialogs_chooser();
    ASSERT_NE(fc, nullptr);
    EXPECT_STREQ(q_gui_get_window(a.ctx(), fc->window)->caption, "Pick");
    q_gui_textarea_set_text(a.ctx(), fc->name_field, "a.txt");
    EXPECT_EQ(q_gui_filechooser_accept(fc), 1);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.path, dir.file("a.txt"));

    // Opened again and replaced, then closed by Escape: the replaced and the
    // cancelled openings call nothing, the chooser is the same one.
    ASSERT_EQ(kvn_gui_choose_file("Pick", KVN_CHOOSE_OPEN, dir.path.c_str(), cb, &got), 0);
    ASSERT_EQ(kvn_gui_choose_file("Pick", KVN_CHOOSE_FOLDER, dir.path.c_str(), cb, &got), 0);
    EXPECT_EQ(kvn_gui_dialogs_chooser(), fc);
    EXPECT_EQ(kvn_gui_dialogs_close_window(fc->window), 1);
    EXPECT_FALSE(q_gui_filechooser_is_open(fc));
    EXPECT_EQ(got.calls, 1);
    q_gui_filechooser_accept(fc);
    EXPECT_EQ(got.calls, 1);
}

namespace {
bool same(ALLEGRO_COLOR a, ALLEGRO_COLOR b, int tol = 2) {
    unsigned char ar, ag, ab, br, bg, bb;
    al_unmap_rgb(a, &ar, &ag, &ab);
    al_unmap_rgb(b, &br, &bg, &bb);
    return abs(ar - br) <= tol && abs(ag - bg) <= tol && abs(ab - bb) <= tol;
}
std::string rgb(ALLEGRO_COLOR c) {
    unsigned char r, g, b;
    al_unmap_rgb(c, &r, &g, &b);
    return std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
}
// Whether any point of the gauge's ring shows the colour.
bool ring_has(const Q_GUI_CHART_GAUGE_VIEW &v, float ox, float oy, ALLEGRO_COLOR c) {
    for (int deg = 0; deg < 360; deg += 3) {
        const float a = (float)deg * 3.14159265f / 180;
        const ALLEGRO_COLOR p =
            al_get_pixel(al_get_backbuffer(g_display), (int)(ox + v.cx + v.radius * cosf(a)),
                         (int)(oy + v.cy + v.radius * sinf(a)));
        if (same(p, c)) return true;
    }
    return false;
}
} // namespace

TEST(Theme, PalettesAndAThemedSceneByPixels) {
    // The exact values of both palettes and the index rule.
    struct CASE {
        int index;
        const char *name, *background, *panel, *text, *error, *series8;
    } cases[] = {
        {0, "Dark", "22,24,29", "36,39,46", "222,226,233", "235,85,85", "240,130,170"},
        {1, "Light", "232,235,240", "250,251,253", "25,30,38", "205,50,50", "240,130,170"},
        {7, "Dark", "22,24,29", "36,39,46", "222,226,233", "235,85,85", "240,130,170"},
        {-1, "Dark", "22,24,29", "36,39,46", "222,226,233", "235,85,85", "240,130,170"},
    };
    for (const CASE &c : cases) {
        const KVN_PALETTE p = kvn_theme_palette(c.index);
        EXPECT_STREQ(p.name, c.name) << c.index;
        EXPECT_EQ(rgb(p.background), c.background) << c.index;
        EXPECT_EQ(rgb(p.panel), c.panel) << c.index;
        EXPECT_EQ(rgb(p.text), c.text) << c.index;
        EXPECT_EQ(rgb(p.error), c.error) << c.index;
        EXPECT_EQ(rgb(p.series[7]), c.series8) << c.index;
    }

    APP a;
    Q_GUI_CTX *ctx = a.ctx();
    kvn_theme_apply(ctx, 0);
    const KVN_PALETTE dark = *kvn_theme_current();
    const int win = q_gui_add_window(ctx, "Scene", 40, 40, 500, 300);
    const int early = q_gui_add_button(ctx, win, "OK", 10, 10, 120, 30, 1, nullptr, nullptr);
    Q_GUI_CHART chart;
    memset(&chart, 0, sizeof chart);
    chart.kind = Q_GUI_CHART_GAUGE;
    chart.has_data = 1;
    q_gui_chart_gauge(&chart, 50, 100, 0);
    const int chart_id = kvn_theme_add_chart(ctx, win, 200, 10, 260, 240, &chart);
    ASSERT_GE(chart_id, 0);
    EXPECT_EQ(chart.palette, kvn_theme_chart_palette());
    EXPECT_EQ(kvn_theme_add_chart(ctx, win, 0, 0, 10, 10, nullptr), -1);
    EXPECT_TRUE(same(ctx->style.tooltip_bg, dark.panel_hover));
    EXPECT_TRUE(same(ctx->style.tooltip_text, dark.text));

    auto draw = [&]() {
        al_set_target_backbuffer(g_display);
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(ctx);
    };
    auto pixel = [&](int id, float dx, float dy) {
        float x, y, w, h;
        EXPECT_TRUE(q_gui_widget_screen_rect(ctx, id, &x, &y, &w, &h));
        return al_get_pixel(al_get_backbuffer(g_display), (int)(x + dx), (int)(y + dy));
    };
    float cx, cy, cw, ch;
    ASSERT_TRUE(q_gui_widget_screen_rect(ctx, chart_id, &cx, &cy, &cw, &ch));
    Q_GUI_CHART_GAUGE_VIEW view;
    q_gui_chart_gauge_view(&chart, (float)al_get_font_line_height(g_font), cw, ch, &view);

    for (int theme : {0, 1}) {
        kvn_theme_apply(ctx, theme);
        const KVN_PALETTE p = *kvn_theme_current();
        EXPECT_STREQ(p.name, theme ? "Light" : "Dark");
        const int late = q_gui_add_button(ctx, win, "Later", 10, 60, 120, 30, 1, nullptr, nullptr);
        draw();
        SCOPED_TRACE(p.name);
        EXPECT_EQ(rgb(al_get_pixel(al_get_backbuffer(g_display), 700, 560)), rgb(p.background)) << "cleared";
        // A button made after the theme wears it; the one made before keeps
        // the dark look it was born with.
        EXPECT_EQ(rgb(pixel(late, 6, 15)), rgb(p.panel));
        EXPECT_EQ(rgb(pixel(early, 6, 15)), rgb(dark.panel));
        // The chart follows the theme at its next draw: a half-used gauge is
        // green on the panel colour.
        EXPECT_TRUE(ring_has(view, cx, cy, p.ok)) << "green arc";
        EXPECT_EQ(rgb(pixel(chart_id, 3, 3)), rgb(p.panel)) << "chart background";
        al_flip_display();
    }
    kvn_theme_apply(nullptr, 0);
}

TEST(Theme, StatusLabelThemeByLevel) {
    kvn_theme_apply(nullptr, 1);
    const KVN_PALETTE p = *kvn_theme_current();
    struct CASE {
        int level;
        ALLEGRO_COLOR text;
    } cases[] = {{KVN_STATUS_INFO, p.text}, {KVN_STATUS_ERROR, p.error}, {KVN_STATUS_WARNING, p.warning}};
    for (const CASE &c : cases) {
        const Q_GUI_THEME t = kvn_theme_status_theme(c.level);
        EXPECT_EQ(rgb(t.text_normal), rgb(c.text)) << c.level;
        EXPECT_EQ(rgb(t.text_hover), rgb(c.text)) << c.level;
        EXPECT_EQ(rgb(t.bg_normal), rgb(p.panel));
        EXPECT_EQ(rgb(t.border_active), rgb(p.panel));
        EXPECT_EQ(t.border_thickness, 0);
        EXPECT_EQ(t.corner_rx, 0);
    }
    kvn_theme_apply(nullptr, 0);
}
