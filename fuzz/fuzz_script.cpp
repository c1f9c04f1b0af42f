// Script files of --script as anyone may write them: any bytes either parse
// into steps whose texts stay ended within their fields and whose numbers
// are in range, or fail with a line inside the text and an ended message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvn_script.h"
#include "q_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (set_log_level(-1), true);
    (void)quiet;
    KVN_SCRIPT_ERROR err;
    KVN_SCRIPT *s = kvn_script_parse(reinterpret_cast<const char *>(data), size, &err);
    size_t lines = 1;
    for (size_t i = 0; i < size; i++)
        lines += data[i] == '\n';
    if (!s) {
        if (err.line < 0 || (size_t)err.line > lines || !memchr(err.message, 0, sizeof err.message) ||
            !err.message[0])
            abort();
        return 0;
    }
    if (s->count < 0 || s->count > KVN_SCRIPT_LINES_MAX || (s->count > 0 && !s->steps)) abort();
    int last_line = 0;
    for (int i = 0; i < s->count; i++) {
        const KVN_SCRIPT_STEP &st = s->steps[i];
        if (st.op < KVN_SCRIPT_CLICK || st.op > KVN_SCRIPT_SHOT) abort();
        if (st.line <= last_line || (size_t)st.line > lines) abort();
        last_line = st.line;
        if (!memchr(st.text, 0, sizeof st.text) || !memchr(st.text2, 0, sizeof st.text2) ||
            !memchr(st.window, 0, sizeof st.window))
            abort();
        if (!(st.timeout >= 0.1 && st.timeout <= 3600)) abort();
        if (st.op == KVN_SCRIPT_CLICK_AT && !(st.x >= 0 && st.x <= 100000 && st.y >= 0 && st.y <= 100000))
            abort();
        if (st.op == KVN_SCRIPT_KEY && st.keycode <= 0) abort();
    }
    kvn_script_free(&s);
    return 0;
}
