// The script language of --script: reading a file into steps. The text is
// outside input: every line is checked and the first fault is reported with
// its line number; nothing of a bad script runs.

#include "kvn_script.h"

#include <allegro5/allegro.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "q_common.h"
#include "q_log.h"

namespace {

struct TOKEN {
    std::string text;
    bool quoted;
};

// Splits a line into bare words and quoted texts. Returns false with the
// reason in why.
bool _tokenize(const char *p, const char *end, std::vector<TOKEN> *out, const char **why) {
    while (p < end) {
        if (*p == ' ' || *p == '\t') {
            p++;
            continue;
        }
        TOKEN t;
        t.quoted = *p == '"';
        if (t.quoted) {
            p++;
            bool closed = false;
            while (p < end) {
                if (*p == '"') {
                    closed = true;
                    p++;
                    break;
                }
                if (*p == '\\') {
                    if (p + 1 >= end || (p[1] != '"' && p[1] != '\\')) {
                        *why = "only \\\" and \\\\ may follow a backslash";
                        return false;
                    }
                    p++;
                }
                t.text += *p++;
            }
            if (!closed) {
                *why = "a quoted text is not closed";
                return false;
            }
            if (p < end && *p != ' ' && *p != '\t') {
                *why = "a blank must follow a quoted text";
                return false;
            }
        } else {
            while (p < end && *p != ' ' && *p != '\t') {
                if (*p == '"') {
                    *why = "a quote inside a word";
                    return false;
                }
                t.text += *p++;
            }
        }
        out->push_back(std::move(t));
    }
    return true;
}

bool _number(const TOKEN &t, double lo, double hi, double *out) {
    if (t.quoted || t.text.empty() || t.text.size() > 32) return false;
    char *e = nullptr;
    errno = 0;
    const double v = strtod(t.text.c_str(), &e);
    if (errno || !e || *e || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool _is_number(const TOKEN &t) {
    double v;
    return _number(t, -1e300, 1e300, &v);
}

struct KEY_NAME {
    const char *name;
    int keycode, unichar;
};

const KEY_NAME k_keys[] = {
    {"enter", ALLEGRO_KEY_ENTER, 13},    {"escape", ALLEGRO_KEY_ESCAPE, 27},
    {"tab", ALLEGRO_KEY_TAB, 9},         {"backspace", ALLEGRO_KEY_BACKSPACE, 8},
    {"delete", ALLEGRO_KEY_DELETE, 127}, {"space", ALLEGRO_KEY_SPACE, ' '},
    {"up", ALLEGRO_KEY_UP, 0},           {"down", ALLEGRO_KEY_DOWN, 0},
    {"left", ALLEGRO_KEY_LEFT, 0},       {"right", ALLEGRO_KEY_RIGHT, 0},
    {"home", ALLEGRO_KEY_HOME, 0},       {"end", ALLEGRO_KEY_END, 0},
    {"pageup", ALLEGRO_KEY_PGUP, 0},     {"pagedown", ALLEGRO_KEY_PGDN, 0},
};

std::string _lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

// "ctrl+shift+a", "Enter", "F5": key code, character and modifiers.
bool _parse_key(const std::string &written, KVN_SCRIPT_STEP *st) {
    std::string rest = _lower(written);
    unsigned mods = 0;
    for (;;) {
        const size_t plus = rest.find('+');
        if (plus == std::string::npos || plus + 1 == rest.size()) break;
        const std::string m = rest.substr(0, plus);
        if (m == "ctrl")
            mods |= ALLEGRO_KEYMOD_CTRL;
        else if (m == "shift")
            mods |= ALLEGRO_KEYMOD_SHIFT;
        else if (m == "alt")
            mods |= ALLEGRO_KEYMOD_ALT;
        else
            return false;
        rest = rest.substr(plus + 1);
    }
    int keycode = 0, ch = 0;
    if (rest.size() == 1 && rest[0] >= 'a' && rest[0] <= 'z') {
        keycode = ALLEGRO_KEY_A + (rest[0] - 'a');
        ch = (mods & ALLEGRO_KEYMOD_CTRL)    ? rest[0] - 'a' + 1
             : (mods & ALLEGRO_KEYMOD_SHIFT) ? rest[0] - 32
                                             : rest[0];
    } else if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') {
        keycode = ALLEGRO_KEY_0 + (rest[0] - '0');
        ch = rest[0];
    } else if (rest.size() >= 2 && rest.size() <= 3 && rest[0] == 'f') {
        const int n = atoi(rest.c_str() + 1);
        if (n < 1 || n > 12 || std::to_string(n) != rest.substr(1)) return false;
        keycode = ALLEGRO_KEY_F1 + n - 1;
    } else {
        for (const KEY_NAME &k : k_keys)
            if (rest == k.name) {
                keycode = k.keycode;
                ch = k.unichar;
            }
        if (!keycode) return false;
    }
    st->keycode = keycode;
    st->unichar = ch;
    st->mods = mods;
    return true;
}

bool _set_text(char *dst, const std::string &src, const char **why) {
    if (src.size() >= KVN_SCRIPT_TEXT_MAX) {
        *why = "text longer than 511 bytes";
        return false;
    }
    if (src.empty()) {
        *why = "empty text";
        return false;
    }
    q_strcpy(dst, KVN_SCRIPT_TEXT_MAX, src.c_str());
    return true;
}

// Takes a trailing time-out in seconds off the tokens, when there is one.
bool _take_timeout(std::vector<TOKEN> *t, size_t min_args, KVN_SCRIPT_STEP *st, const char **why) {
    if (t->size() > min_args && _is_number(t->back())) {
        if (!_number(t->back(), 0.1, 3600, &st->timeout)) {
            *why = "a time-out is 0.1 to 3600 seconds";
            return false;
        }
        t->pop_back();
    }
    return true;
}

// "TARGET [in WINDOW]", "field LABEL [in WINDOW]" or "tip TEXT [in WINDOW]"
// from token i on.
bool _parse_target(const std::vector<TOKEN> &t, size_t i, KVN_SCRIPT_STEP *st, const char **why) {
    if (i + 1 < t.size() && !t[i].quoted && (t[i].text == "field" || t[i].text == "tip")) {
        st->field = t[i].text == "field";
        st->tip = t[i].text == "tip";
        i++;
    }
    if (i >= t.size()) {
        *why = "a target text is missing";
        return false;
    }
    if (!_set_text(st->text, t[i].text, why)) return false;
    i++;
    if (i == t.size()) return true;
    if (i + 2 == t.size() && !t[i].quoted && t[i].text == "in")
        return _set_text(st->window, t[i + 1].text, why);
    *why = "expected 'in WINDOW' or the end of the line after the target";
    return false;
}

// One non-empty, non-comment line into a step; false with the reason.
bool _parse_line(std::vector<TOKEN> &t, double timeout, KVN_SCRIPT_STEP *st, const char **why) {
    const std::string cmd = t[0].quoted ? "" : t[0].text;
    st->timeout = timeout;
    const size_t n = t.size();
    auto args = [&](size_t want) {
        if (n == want + 1) return true;
        *why = n < want + 1 ? "an argument is missing" : "too many arguments";
        return false;
    };
    if (cmd == "click" || cmd == "right-click" || cmd == "double-click") {
        st->op = cmd == "click"         ? KVN_SCRIPT_CLICK
                 : cmd == "right-click" ? KVN_SCRIPT_RIGHT_CLICK
                                        : KVN_SCRIPT_DOUBLE_CLICK;
        return _parse_target(t, 1, st, why);
    }
    if (cmd == "click-at") {
        st->op = KVN_SCRIPT_CLICK_AT;
        double x, y;
        if (!args(2)) return false;
        if (!_number(t[1], 0, 100000, &x) || !_number(t[2], 0, 100000, &y)) {
            *why = "coordinates are numbers from 0 to 100000";
            return false;
        }
        st->x = (float)x;
        st->y = (float)y;
        return true;
    }
    if (cmd == "type" || cmd == "type-env") {
        st->op = cmd == "type" ? KVN_SCRIPT_TYPE : KVN_SCRIPT_TYPE_ENV;
        return args(1) && _set_text(st->text, t[1].text, why);
    }
    if (cmd == "key") {
        st->op = KVN_SCRIPT_KEY;
        if (!args(1)) return false;
        if (t[1].quoted || !_parse_key(t[1].text, st)) {
            *why = "unknown key (a letter, a digit, F1-F12, Enter, Escape, Tab, Backspace, Delete, Space, "
                   "Up, Down, Left, Right, Home, End, PageUp, PageDown, with ctrl+, shift+, alt+)";
            return false;
        }
        return true;
    }
    if (cmd == "close") {
        st->op = KVN_SCRIPT_CLOSE;
        return args(0);
    }
    if (cmd == "shot") {
        st->op = KVN_SCRIPT_SHOT;
        return args(1) && _set_text(st->text, t[1].text, why);
    }
    if (cmd == "wait") {
        if (n < 2 || t[1].quoted) {
            *why = "wait what: status, window, closed, console, file, shown, row or idle";
            return false;
        }
        const std::string what = t[1].text;
        if (what == "idle") {
            st->op = KVN_SCRIPT_WAIT_IDLE;
            return _take_timeout(&t, 2, st, why) && (t.size() == 2 || (*why = "too many arguments", false));
        }
        static const struct {
            const char *name;
            int op;
        } k_simple[] = {{"status", KVN_SCRIPT_WAIT_STATUS},
                        {"window", KVN_SCRIPT_WAIT_WINDOW},
                        {"closed", KVN_SCRIPT_WAIT_CLOSED},
                        {"console", KVN_SCRIPT_WAIT_CONSOLE},
                        {"file", KVN_SCRIPT_WAIT_FILE}};
        for (const auto &s : k_simple)
            if (what == s.name) {
                st->op = s.op;
                if (!_take_timeout(&t, 3, st, why)) return false;
                if (t.size() != 3) {
                    *why = t.size() < 3 ? "the text to wait for is missing" : "too many arguments";
                    return false;
                }
                return _set_text(st->text, t[2].text, why);
            }
        if (what == "shown") {
            st->op = KVN_SCRIPT_WAIT_SHOWN;
            return _take_timeout(&t, 3, st, why) && _parse_target(t, 2, st, why);
        }
        if (what == "row") {
            st->op = KVN_SCRIPT_WAIT_ROW;
            if (!_take_timeout(&t, 3, st, why)) return false;
            if (t.size() < 3 || t.size() > 4) {
                *why = t.size() < 3 ? "the cell text is missing" : "too many arguments";
                return false;
            }
            return _set_text(st->text, t[2].text, why) &&
                   (t.size() == 3 || _set_text(st->text2, t[3].text, why));
        }
        *why = "wait what: status, window, closed, console, file, shown, row or idle";
        return false;
    }
    *why = "unknown command";
    return false;
}

void _fail(KVN_SCRIPT_ERROR *err, int line, const char *message) {
    if (!err) return;
    err->line = line;
    q_strcpy(err->message, sizeof err->message, message);
}

} // namespace

KVN_SCRIPT *kvn_script_parse(const char *text, size_t length, KVN_SCRIPT_ERROR *err) {
    if (err) memset(err, 0, sizeof *err);
    if (!text) {
        _fail(err, 0, "no script text");
        return nullptr;
    }
    if (memchr(text, 0, length)) {
        // The line of the first NUL byte, for the report.
        int line = 1;
        for (const char *p = text; *p; p++)
            line += *p == '\n';
        _fail(err, line, "a NUL byte in the text");
        return nullptr;
    }
    std::vector<KVN_SCRIPT_STEP> steps;
    double timeout = 60;
    int line = 0;
    const char *p = text, *end = text + length;
    while (p < end) {
        line++;
        const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        const char *stop = eol ? eol : end;
        const char *next = eol ? eol + 1 : end;
        if (stop > p && stop[-1] == '\r') stop--;
        const char *q = p;
        while (q < stop && (*q == ' ' || *q == '\t'))
            q++;
        p = next;
        if (q == stop || *q == '#') continue;
        if (stop - q > 4096) {
            _fail(err, line, "line longer than 4096 bytes");
            return nullptr;
        }
        std::vector<TOKEN> tokens;
        const char *why = "";
        if (!_tokenize(q, stop, &tokens, &why)) {
            _fail(err, line, why);
            return nullptr;
        }
        if (!tokens[0].quoted && tokens[0].text == "timeout") {
            if (tokens.size() != 2 || !_number(tokens[1], 0.1, 3600, &timeout)) {
                _fail(err, line, "timeout takes one number of seconds, 0.1 to 3600");
                return nullptr;
            }
            continue;
        }
        if (steps.size() >= KVN_SCRIPT_LINES_MAX) {
            _fail(err, line, "more than 4096 commands");
            return nullptr;
        }
        KVN_SCRIPT_STEP st;
        memset(&st, 0, sizeof st);
        st.line = line;
        if (!_parse_line(tokens, timeout, &st, &why)) {
            char msg[256];
            q_format(msg, sizeof msg, "%s%s%.40s%s", why, tokens[0].quoted ? "" : " (",
                     tokens[0].quoted ? "" : tokens[0].text.c_str(), tokens[0].quoted ? "" : ")");
            _fail(err, line, msg);
            q_secure_zero(&st, sizeof st);
            return nullptr;
        }
        steps.push_back(st);
        q_secure_zero(&st, sizeof st);
    }
    KVN_SCRIPT *s = nullptr;
    Q_CALLOC(s, 1, KVN_SCRIPT);
    if (!s) {
        _fail(err, 0, "out of memory");
        return nullptr;
    }
    if (!steps.empty()) {
        Q_CALLOC(s->steps, steps.size(), KVN_SCRIPT_STEP);
        if (!s->steps) {
            Q_FREE(s);
            _fail(err, 0, "out of memory");
            return nullptr;
        }
        memcpy(s->steps, steps.data(), steps.size() * sizeof(KVN_SCRIPT_STEP));
        s->count = (int)steps.size();
    }
    q_secure_zero(steps.data(), steps.size() * sizeof(KVN_SCRIPT_STEP));
    return s;
}

KVN_SCRIPT *kvn_script_load(const char *path, KVN_SCRIPT_ERROR *err) {
    if (err) memset(err, 0, sizeof *err);
    FILE *f = path ? fopen(path, "rb") : nullptr;
    if (!f) {
        char msg[256];
        q_format(msg, sizeof msg, "cannot open the script: %s", strerror(errno));
        _fail(err, 0, msg);
        return nullptr;
    }
    std::string text;
    char buf[4096];
    size_t got;
    bool too_big = false;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
        if (text.size() + got > KVN_SCRIPT_FILE_MAX) {
            too_big = true;
            break;
        }
        text.append(buf, got);
    }
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (too_big || failed) {
        _fail(err, 0, too_big ? "the script is larger than 1 MiB" : "cannot read the script");
        q_secure_zero(text.data(), text.size());
        return nullptr;
    }
    KVN_SCRIPT *s = kvn_script_parse(text.data(), text.size(), err);
    q_secure_zero(text.data(), text.size());
    return s;
}

void kvn_script_free(KVN_SCRIPT **script) {
    if (!script || !*script) return;
    KVN_SCRIPT *s = *script;
    if (s->steps) q_secure_zero(s->steps, (size_t)s->count * sizeof(KVN_SCRIPT_STEP));
    Q_FREE(s->steps);
    Q_FREE(*script);
}
