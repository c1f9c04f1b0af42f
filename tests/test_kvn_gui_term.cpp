// labels: gui
// The console window on a real display against a real shell: the WebSocket
// peer (tests/ws_server.py) runs bash under a pseudo-terminal. Typing reaches
// the shell and its answer the cells, a paste sends CR for LF, the grid
// follows a resize of the window,
// a peer that closes at once or an address that is no WebSocket ends with
// its text in the terminal, closing the window while connecting drops the
// late answer, and a 100 MiB flood of output with garbage in it is fed in
// bounded pieces without losing a byte.
#include "kvn_test_gui.h"

#include <allegro5/allegro_primitives.h>
#include <cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kvn_app.h"
#include "kvn_config.h"
#include "kvn_gui_dialogs.h"
#include "kvn_gui_main.h"
#include "kvn_gui_term.h"
#include "kvn_jobs.h"
#include "kvn_paths.h"
#include "kvn_test_net.h"
#include "kvn_test_util.h"
#include "kvn_theme.h"
#include "q_gui.h"

using namespace kvn_net;

namespace {

struct TERM_APP {
    TEST_DIR dir;
    KVN_APP app;
    CHILD server;
    int port = 0;
    TERM_APP() {
        setenv("KVN_HOME", dir.path.c_str(), 1);
        kvn_paths_init();
        al_init_primitives_addon();
        memset(&app, 0, sizeof app);
        kvn_config_load(&app.config);
        app.display = g_display;
        app.ui_font = g_font;
        app.gui = q_gui_new_ctx(g_font);
        q_gui_set_display(app.gui, g_display);
        q_gui_set_display_size(app.gui, k_dw, k_dh);
        kvn_app_publish(&app);
        EXPECT_EQ(kvn_jobs_init(2), 0);
        kvn_theme_apply(app.gui, KVN_THEME_DARK);
        port = free_port();
        EXPECT_TRUE(server.start({"/usr/bin/python3", std::string(KVN_SOURCE_DIR) + "/tests/ws_server.py",
                                  "--port", std::to_string(port)},
                                 dir.file("ws.log")) &&
                    wait_port(port, 20000));
    }
    ~TERM_APP() {
        kvn_gui_term_shutdown();
        kvn_jobs_shutdown();
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_app_publish(nullptr);
        unsetenv("KVN_HOME");
    }
    std::string url(const char *path) { return "ws://127.0.0.1:" + std::to_string(port) + path; }
    KVN_GUI_TERM_IDS ids() {
        KVN_GUI_TERM_IDS t;
        kvn_gui_term_ids(&t);
        return t;
    }
    void frame() {
        kvn_jobs_deliver();
        kvn_gui_term_tick();
        al_set_target_backbuffer(g_display);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        q_gui_draw(app.gui);
    }
    std::string screen() {
        std::string all;
        for (int r = 0; r < ids().rows; r++) {
            char line[1300];
            kvn_gui_term_line(r, line, sizeof line);
            all += line;
            all += '\n';
        }
        return all;
    }
    std::string label() { return q_gui_label_get_text(app.gui, ids().status); }
    // Runs frames until the predicate holds (the shell is Python-served and
    // the machine may be loaded: generous).
    template <typename F> bool until(F f, int seconds = 30) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            frame();
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void type(const std::string &text) {
        for (char ch : text) {
            ALLEGRO_EVENT ev =
                kvn_key_event(ALLEGRO_EVENT_KEY_CHAR, ch == '\r' ? ALLEGRO_KEY_ENTER : 0, 0, ch);
            EXPECT_EQ(kvn_gui_term_key_event(&ev), 1);
        }
    }
    double clock = 1;
    void click(int id, float dx = -1, float dy = -1) {
        float x, y, w, h;
        ASSERT_TRUE(q_gui_widget_screen_rect(app.gui, id, &x, &y, &w, &h)) << id;
        const float px = dx < 0 ? x + w / 2 : x + dx, py = dy < 0 ? y + h / 2 : y + dy;
        clock += 10;
        for (int type :
             {ALLEGRO_EVENT_MOUSE_AXES, ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, ALLEGRO_EVENT_MOUSE_BUTTON_UP}) {
            ALLEGRO_EVENT ev = kvn_mouse_event(type, px, py, type == ALLEGRO_EVENT_MOUSE_AXES ? 0 : 1, clock);
            q_gui_process_event(app.gui, &ev);
        }
    }
    void click_area() { click(ids().area, 20, 20); }
};

} // namespace

TEST(ConsoleWindow, TypesIntoARealShellPastesResizesAndDetaches) {
    TERM_APP t;
    ASSERT_EQ(kvn_gui_term_open_url(KVN_CONSOLE_SERIAL, t.url("/console").c_str(), "shell"), 0);
    t.frame();
    EXPECT_TRUE(kvn_gui_term_is_open());
    EXPECT_EQ(std::string(q_gui_get_window(t.app.gui, t.ids().window)->caption), "Serial console: shell");
    ASSERT_TRUE(t.until([&] { return t.ids().linked; })) << t.label();
    EXPECT_EQ(t.label(), "connected (base64)");
    EXPECT_EQ(t.app.status_text, std::string("console of shell open"));

    // Keys go to the console only once the area was clicked.
    ALLEGRO_EVENT probe = kvn_key_event(ALLEGRO_EVENT_KEY_CHAR, 0, 0, 'x');
    EXPECT_EQ(kvn_gui_term_key_event(&probe), 0);
    t.click_area();
    EXPECT_TRUE(t.ids().typing);
    t.type("echo hel''lo\r");
    ASSERT_TRUE(t.until([&] { return t.screen().find("\nhello\n") != std::string::npos; })) << t.screen();

    // A drag over the word copies it; Paste types it back.
    int row = -1;
    for (int r = 0; r < t.ids().rows; r++) {
        char line[1300];
        kvn_gui_term_line(r, line, sizeof line);
        if (std::string(line) == "hello") row = r;
    }
    ASSERT_GE(row, 0);
    {
        float x, y, w, h;
        ASSERT_TRUE(q_gui_widget_screen_rect(t.app.gui, t.ids().area, &x, &y, &w, &h));
        const float cw = (float)al_get_text_width(g_font, "M"), ch = (float)al_get_font_line_height(g_font);
        const float py = y + 6 + ch * ((float)row + 0.5f);
        t.clock += 10;
        for (auto [type, col] : {std::pair{ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 0},
                                 {ALLEGRO_EVENT_MOUSE_AXES, 2},
                                 {ALLEGRO_EVENT_MOUSE_AXES, 4},
                                 {ALLEGRO_EVENT_MOUSE_BUTTON_UP, 4}}) {
            ALLEGRO_EVENT ev = kvn_mouse_event(type, x + 6 + cw * ((float)col + 0.5f), py, 1, t.clock);
            q_gui_process_event(t.app.gui, &ev);
        }
    }
    EXPECT_EQ(t.app.status_text, std::string("selection copied (5 characters)"));
    t.click(t.ids().paste);
    t.type("\r");
    ASSERT_TRUE(t.until([&] { return t.screen().find("hello: command not found") != std::string::npos; }))
        << t.screen();

    // A paste with LF line ends runs as typed lines.
    kvn_gui_term_paste_text("echo one\necho two\n");
    ASSERT_TRUE(t.until([&] {
        const std::string s = t.screen();
        return s.find("\none\n") != std::string::npos && s.find("\ntwo\n") != std::string::npos;
    })) << t.screen();

    // The grid follows the area when the window is made smaller.
    const KVN_GUI_TERM_IDS before = t.ids();
    EXPECT_GE(before.columns, 40);
    EXPECT_GE(before.rows, 10);
    Q_GUI_WINDOW *w = q_gui_get_window(t.app.gui, before.window);
    q_gui_window_set_rect(t.app.gui, before.window, w->x, w->y, w->w - 100, w->h - 80);
    t.frame();
    const KVN_GUI_TERM_IDS after = t.ids();
    EXPECT_LT(after.columns, before.columns);
    EXPECT_LT(after.rows, before.rows);

    // Detach: the window closes, the link stops, nothing is kept.
    const unsigned gen = t.ids().generation;
    t.click(t.ids().detach);
    t.frame();
    EXPECT_FALSE(kvn_gui_term_is_open());
    EXPECT_FALSE(t.ids().linked);
    EXPECT_GT(t.ids().generation, gen);
    EXPECT_EQ(t.screen(), "");
}

// A user who clicks into the console and types while it still connects
// loses nothing: the keys go out first once it is up. Escape still closes
// the window meanwhile.
TEST(ConsoleWindow, KeysTypedWhileItConnectsAreSentOnceItIsUp) {
    TERM_APP t;
    ASSERT_EQ(kvn_gui_term_open_url(KVN_CONSOLE_SERIAL, t.url("/console").c_str(), "early"), 0);
    // Drawn, but no job delivered: the link cannot be up yet.
    al_set_target_backbuffer(g_display);
    q_gui_draw(t.app.gui);
    t.click_area();
    ASSERT_FALSE(t.ids().linked);
    ASSERT_TRUE(t.ids().typing);
    t.type("echo ear''ly\r");
    ALLEGRO_EVENT esc = kvn_key_event(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_ESCAPE, 0, 0);
    EXPECT_EQ(kvn_gui_term_key_event(&esc), 0);
    ASSERT_TRUE(t.until([&] { return t.ids().linked; })) << t.label();
    ASSERT_TRUE(t.until([&] { return t.screen().find("\nearly\n") != std::string::npos; })) << t.screen();
}

TEST(ConsoleWindow, EndingsAndFailuresAreWrittenIntoTheTerminal) {
    TERM_APP t;
    // The peer closes at once.
    ASSERT_EQ(kvn_gui_term_open_url(KVN_CONSOLE_SERIAL, t.url("/close?code=1000&reason=bye").c_str(), "c1"),
              0);
    ASSERT_TRUE(t.until([&] { return t.label() == "the container closed the console"; })) << t.label() << "\n"
                                                                                          << t.screen();
    EXPECT_NE(t.screen().find("[the container closed the console]"), std::string::npos) << t.screen();
    EXPECT_TRUE(kvn_gui_term_is_open()); // a failure never closes the window
    EXPECT_FALSE(t.ids().linked);

    // Not a WebSocket at all.
    ASSERT_EQ(kvn_gui_term_open_url(KVN_CONSOLE_SERIAL, t.url("/http200").c_str(), "c2"), 0);
    ASSERT_TRUE(t.until([&] { return t.label().rfind("connection failed: ", 0) == 0; })) << t.label();
    EXPECT_NE(t.screen().find("[connection failed: "), std::string::npos) << t.screen();

    // Closed while connecting: the late answer is dropped, no thread starts.
    ASSERT_EQ(kvn_gui_term_open_url(KVN_CONSOLE_SERIAL, t.url("/console").c_str(), "c3"), 0);
    kvn_gui_term_close();
    kvn_jobs_wait_idle(20000);
    t.frame();
    EXPECT_FALSE(t.ids().linked);
    EXPECT_FALSE(kvn_gui_term_is_open());
}

namespace {
double _median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Frame cost as the user feels it: the pixels are read back, so the drawing
// has really happened.
double _timed_frame(TERM_APP &t) {
    const double t0 = al_get_time();
    t.frame();
    ALLEGRO_BITMAP *bb = al_get_backbuffer(g_display);
    if (al_lock_bitmap_region(bb, 0, 0, 1, 1, ALLEGRO_PIXEL_FORMAT_ANY, ALLEGRO_LOCK_READONLY))
        al_unlock_bitmap(bb);
    return al_get_time() - t0;
}
} // namespace

TEST(ConsoleWindow, AFloodIsFedInBoundedPiecesAndEveryByteArrives) {
    TERM_APP t;
    // 100 blocks of 1 MiB: log lines, colours, cursor moves, wide characters,
    // invalid UTF-8 and escape garbage, cut into 64 KiB messages.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Sanitized builds (run by hand: Mesa's renderer is not clean under
    // them) parse many times slower: enough to pass the 8 MiB the reader
    // holds back, not a hundred.
    const long long block = 1 << 20, count = 12;
#else
    const long long block = 1 << 20, count = 100;
#endif
    const long long total = block * count + (long long)strlen("\r\nflood end\r\n");
    const std::string flood = "/flood?size=" + std::to_string(block) + "&count=" + std::to_string(count);
    ASSERT_EQ(kvn_gui_term_open_url(KVN_CONSOLE_SERIAL, t.url(flood.c_str()).c_str(), "flood"), 0);
    ASSERT_TRUE(t.until([&] { return t.ids().linked; })) << t.label();
    std::vector<double> busy;
    long long last_fed = 0, most_per_frame = 0, most_waiting = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (t.label() != "the container closed the console" && std::chrono::steady_clock::now() < end) {
        const double took = _timed_frame(t);
        const KVN_GUI_TERM_IDS ids = t.ids();
        if (ids.fed > last_fed) busy.push_back(took);
        most_per_frame = std::max(most_per_frame, ids.fed - last_fed);
        most_waiting = std::max(most_waiting, ids.waiting);
        last_fed = ids.fed;
    }
    EXPECT_EQ(t.label(), "the container closed the console");
    EXPECT_EQ(t.ids().fed, total);
    // One frame never takes more than its share, and the reader stops while
    // 8 MiB wait (it may be inside one 16 KiB read when the line is crossed).
    EXPECT_LE(most_per_frame, 512 * 1024);
    EXPECT_GT(most_per_frame, 0);
    EXPECT_LE(most_waiting, 8 * 1024 * 1024 + 16384);
    // The stream's end, after the last block's reset, is readable.
    EXPECT_NE(t.screen().find("\nflood end\n"), std::string::npos) << t.screen();
    std::vector<double> idle;
    for (int i = 0; i < 20; i++)
        idle.push_back(_timed_frame(t));
    printf("flood: %lld bytes in %zu fed frames, at most %lld bytes per frame and %lld waiting; "
           "frame %.2f ms median, %.2f ms max while fed; idle frame %.2f ms median\n",
           total, busy.size(), most_per_frame, most_waiting, _median(busy) * 1e3,
           busy.empty() ? 0 : *std::max_element(busy.begin(), busy.end()) * 1e3, _median(idle) * 1e3);

    // Detach in the middle of a flood far longer than the test: the reader
    // is stopped and joined at once, whether it reads or waits.
    ASSERT_EQ(kvn_gui_term_open_url(KVN_CONSOLE_SERIAL, t.url("/flood?size=1048576&count=100000").c_str(),
                                    "endless"),
              0);
    ASSERT_TRUE(t.until([&] { return t.ids().fed > 4 * 1024 * 1024; }, 120)) << t.label();
    const double t0 = al_get_time();
    t.click(t.ids().detach);
    const double detach = al_get_time() - t0;
    t.frame();
    EXPECT_FALSE(kvn_gui_term_is_open());
    EXPECT_FALSE(t.ids().linked);
    // A bound for a hang, not for speed: stopping waits 300 ms at most
    // before the socket is shut down.
    EXPECT_LT(detach, 10.0);
    printf("flood: Detach returned in %.1f ms\n", detach * 1e3);
}

TEST(ConsoleAddresses, OnlyAWebSocketAddressAtTheStartIsTaken) {
    struct CASE {
        const char *text, *url;
    } cases[] = {
        {"ws://127.0.0.1:6083/?token=abc", "ws://127.0.0.1:6083/?token=abc"},
        {"  \n\"wss://h:1/x?token=t\"", "wss://h:1/x?token=t"},
        {"ws://h/a b", "ws://h/a"},
        {"ws://h/a\r\nmore", "ws://h/a"},
        {"http://h/a", ""},
        {"{\"url\": \"ws://h/\"}", ""},
        {"", ""},
    };
    for (const CASE &k : cases) {
        char url[64];
        const int rc = kvn_console_url_in_text(k.text, url, sizeof url);
        EXPECT_EQ(rc, k.url[0] ? 0 : -1) << k.text;
        EXPECT_STREQ(url, k.url) << k.text;
    }
    // An address longer than the room is refused, never cut.
    char small[8];
    EXPECT_EQ(kvn_console_url_in_text("ws://a-long-host/", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}
