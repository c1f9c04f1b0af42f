#pragma once
// Scripted input (--script FILE): a small line language that replays the
// clicks and keys a user would make, waits for what a user would see (the
// status line, a window, a row, the console's screen, a file) and takes
// screenshots. The program runs it through its own event entry, so a script
// drives the real windows exactly as a person does. Off unless given.
//
// One command a line; '#' starts a comment line; texts with blanks are
// quoted ("..." with \" and \\). TARGET is a text a widget shows: a button,
// label or check box, a list or grid cell, an item of an open drop-down or
// menu, or a tool tip; "field LABEL" names the input to the right of a label,
// "tip TEXT" the widget whose tool tip begins with the text.
//
//   click TARGET [in WINDOW]          right-click, double-click alike
//   click-at X Y                      display pixels
//   type TEXT | type-env NAME         keys of a text, or of a variable's value
//   key [ctrl+|shift+|alt+]KEY        Enter, Escape, Tab, F5, Down, a ...
//   close                             the main window's close button
//   wait status|window|closed|console|file TEXT [SECONDS]
//   wait shown TARGET [in WINDOW] [SECONDS]
//   wait row TEXT [TEXT] [SECONDS]    a grid row holding the cells
//   wait idle [SECONDS]               no job running
//   timeout SECONDS                   the default time-out (60) from here on
//   shot FILE                         the next frame into a PNG file
#include <cstddef>

union ALLEGRO_EVENT;
struct ALLEGRO_DISPLAY;
struct KVN_APP;

enum {
    KVN_SCRIPT_CLICK = 1,
    KVN_SCRIPT_RIGHT_CLICK,
    KVN_SCRIPT_DOUBLE_CLICK,
    KVN_SCRIPT_CLICK_AT,
    KVN_SCRIPT_TYPE,
    KVN_SCRIPT_TYPE_ENV,
    KVN_SCRIPT_KEY,
    KVN_SCRIPT_CLOSE,
    KVN_SCRIPT_WAIT_STATUS,
    KVN_SCRIPT_WAIT_WINDOW,
    KVN_SCRIPT_WAIT_CLOSED,
    KVN_SCRIPT_WAIT_CONSOLE,
    KVN_SCRIPT_WAIT_FILE,
    KVN_SCRIPT_WAIT_SHOWN,
    KVN_SCRIPT_WAIT_ROW,
    KVN_SCRIPT_WAIT_IDLE,
    KVN_SCRIPT_SHOT,
};

enum {
    KVN_SCRIPT_TEXT_MAX = 512,
    KVN_SCRIPT_LINES_MAX = 4096,
    KVN_SCRIPT_FILE_MAX = 1 << 20,
    KVN_SCRIPT_RECENT = 16
};

struct KVN_SCRIPT_STEP {
    int op;                           // KVN_SCRIPT_*
    int line;                         // in the file, from 1
    char text[KVN_SCRIPT_TEXT_MAX];   // target, text, variable name, condition or file
    char text2[KVN_SCRIPT_TEXT_MAX];  // second cell of "wait row"
    char window[KVN_SCRIPT_TEXT_MAX]; // "in WINDOW", empty for any
    int field;                        // the target is "field LABEL"
    int tip;                          // the target is "tip TEXT"
    float x, y;                       // click-at
    int keycode, unichar;             // key
    unsigned mods;                    // Allegro modifier bits of key
    double timeout;                   // seconds, waits and clicks
};

struct KVN_SCRIPT {
    KVN_SCRIPT_STEP *steps; // owned
    int count;
};

struct KVN_SCRIPT_ERROR {
    int line; // 0: the file itself
    char message[256];
};

// Parses a script text. Null with the first error's line and message.
KVN_SCRIPT *kvn_script_parse(const char *text, size_t length, KVN_SCRIPT_ERROR *err);
// Reads and parses a script file (at most KVN_SCRIPT_FILE_MAX bytes).
KVN_SCRIPT *kvn_script_load(const char *path, KVN_SCRIPT_ERROR *err);
// Wipes the steps (a script may hold a typed secret) and frees the script.
void kvn_script_free(KVN_SCRIPT **script);

// ---- running (kvn_script_run.cpp, main thread) ------------------------------------

// Hands one synthetic event to the program's event entry.
typedef void (*KVN_SCRIPT_FEED)(ALLEGRO_EVENT *ev, void *user);

enum { KVN_SCRIPT_RUNNING = 0, KVN_SCRIPT_DONE = 1, KVN_SCRIPT_FAILED = -1 };

struct KVN_SCRIPT_RUN {
    KVN_SCRIPT *script; // owned
    int next;           // step to run
    double step_start;  // when the current step began (Allegro clock)
    int shot_wanted;    // the next frame goes to shot_path
    int shot_taken;     // 1 saved, -1 failed
    char shot_path[KVN_SCRIPT_TEXT_MAX];
    char shot_dir[KVN_SCRIPT_TEXT_MAX]; // folder of the last screenshot: failure pictures go there
    // The last status lines as they were set, numbered: a "wait status"
    // looks at those set since the step before it began, so a line that the
    // step's own action or the next answer replaced at once still counts.
    char recent[KVN_SCRIPT_RECENT][256];
    unsigned long long recent_count; // lines set so far; line n is in recent[n % KVN_SCRIPT_RECENT]
    unsigned long long mark_prev;    // recent_count when the step before the current one began
    unsigned long long mark_cur;     // recent_count when the current step began
    int state;                       // KVN_SCRIPT_*
    char error[1024];                // the one-line reason of a failure
};

// Takes the script over.
void kvn_script_run_init(KVN_SCRIPT_RUN *run, KVN_SCRIPT *script);
void kvn_script_run_free(KVN_SCRIPT_RUN *run);
// Once per round of the loop that found the queue empty, after the frame:
// runs the next step or checks the condition it waits on. Returns the state.
int kvn_script_run_step(KVN_SCRIPT_RUN *run, KVN_APP *app, KVN_SCRIPT_FEED feed, void *user);
// Told of every status line as it is set (KVN_APP's status_set hook, with
// the run as user).
void kvn_script_run_status(const char *text, void *run);
// Called with the frame drawn into the back buffer, before the flip: saves it
// when a screenshot is due.
void kvn_script_run_frame(KVN_SCRIPT_RUN *run, ALLEGRO_DISPLAY *display);
