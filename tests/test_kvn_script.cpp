// labels: unit
// The script language of --script: what each command line reads into, and
// the first fault of a bad script reported with its line, so that nothing
// of a wrong script ever runs.
#include <allegro5/allegro.h>
#include <gtest/gtest.h>

#include <string>

#include "kvn_script.h"
#include "kvn_test_util.h"

namespace {
struct PARSED {
    KVN_SCRIPT *s = nullptr;
    KVN_SCRIPT_ERROR err{};
    explicit PARSED(const std::string &text) { s = kvn_script_parse(text.data(), text.size(), &err); }
    ~PARSED() { kvn_script_free(&s); }
    const KVN_SCRIPT_STEP &step(int i) const { return s->steps[i]; }
};
} // namespace

TEST(Script, CommandsReadIntoSteps) {
    PARSED p("# a comment\n"
             "\n"
             "  click \"Import clouds.yaml...\"\r\n"
             "click Yes in Quit\n"
             "right-click \"srv 1\" in \"Servers\"\n"
             "double-click field \"File name:\"\n"
             "click-at 12 34.5\n"
             "type \"say \\\"hi\\\" \\\\ there\"\n"
             "type-env KVN_SECRET\n"
             "key ctrl+shift+a\n"
             "key F5\n"
             "close\n"
             "timeout 7.5\n"
             "wait status \"connected as\"\n"
             "wait window Quit 3\n"
             "wait closed \"Create a server\"\n"
             "wait console kvn-42\n"
             "wait file /tmp/x.png\n"
             "wait shown field Name in Wizard 9\n"
             "wait row srv ACTIVE\n"
             "wait row srv\n"
             "wait idle\n"
             "shot out/01.png");
    ASSERT_NE(p.s, nullptr) << p.err.line << ": " << p.err.message;
    ASSERT_EQ(p.s->count, 20);
    EXPECT_EQ(p.step(0).op, KVN_SCRIPT_CLICK);
    EXPECT_STREQ(p.step(0).text, "Import clouds.yaml...");
    EXPECT_EQ(p.step(0).line, 3);
    EXPECT_STREQ(p.step(0).window, "");
    EXPECT_EQ(p.step(0).timeout, 60);
    EXPECT_STREQ(p.step(1).window, "Quit");
    EXPECT_EQ(p.step(2).op, KVN_SCRIPT_RIGHT_CLICK);
    EXPECT_STREQ(p.step(2).text, "srv 1");
    EXPECT_STREQ(p.step(2).window, "Servers");
    EXPECT_EQ(p.step(3).op, KVN_SCRIPT_DOUBLE_CLICK);
    EXPECT_EQ(p.step(3).field, 1);
    EXPECT_STREQ(p.step(3).text, "File name:");
    EXPECT_EQ(p.step(4).op, KVN_SCRIPT_CLICK_AT);
    EXPECT_EQ(p.step(4).x, 12);
    EXPECT_EQ(p.step(4).y, 34.5f);
    EXPECT_STREQ(p.step(5).text, "say \"hi\" \\ there");
    EXPECT_EQ(p.step(6).op, KVN_SCRIPT_TYPE_ENV);
    EXPECT_STREQ(p.step(6).text, "KVN_SECRET");
    EXPECT_EQ(p.step(7).keycode, ALLEGRO_KEY_A);
    EXPECT_EQ(p.step(7).mods, (unsigned)(ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_SHIFT));
    EXPECT_EQ(p.step(7).unichar, 1); // Ctrl+A types 0x01, as Allegro reports it
    EXPECT_EQ(p.step(8).keycode, ALLEGRO_KEY_F5);
    EXPECT_EQ(p.step(9).op, KVN_SCRIPT_CLOSE);
    // The default time-out holds from its line on; a wait's own wins.
    EXPECT_EQ(p.step(10).op, KVN_SCRIPT_WAIT_STATUS);
    EXPECT_EQ(p.step(10).timeout, 7.5);
    EXPECT_EQ(p.step(11).op, KVN_SCRIPT_WAIT_WINDOW);
    EXPECT_EQ(p.step(11).timeout, 3);
    EXPECT_EQ(p.step(12).op, KVN_SCRIPT_WAIT_CLOSED);
    EXPECT_EQ(p.step(13).op, KVN_SCRIPT_WAIT_CONSOLE);
    EXPECT_EQ(p.step(14).op, KVN_SCRIPT_WAIT_FILE);
    EXPECT_EQ(p.step(15).op, KVN_SCRIPT_WAIT_SHOWN);
    EXPECT_EQ(p.step(15).field, 1);
    EXPECT_STREQ(p.step(15).text, "Name");
    EXPECT_STREQ(p.step(15).window, "Wizard");
    EXPECT_EQ(p.step(15).timeout, 9);
    EXPECT_EQ(p.step(16).op, KVN_SCRIPT_WAIT_ROW);
    EXPECT_STREQ(p.step(16).text2, "ACTIVE");
    EXPECT_STREQ(p.step(17).text2, "");
    EXPECT_EQ(p.step(18).op, KVN_SCRIPT_WAIT_IDLE);
    EXPECT_EQ(p.step(19).op, KVN_SCRIPT_SHOT);
    EXPECT_STREQ(p.step(19).text, "out/01.png");
    // A quoted number is a text, not a time-out.
    PARSED q("wait status \"42\"\nwait status 42 5");
    ASSERT_NE(q.s, nullptr) << q.err.message;
    EXPECT_STREQ(q.step(0).text, "42");
    EXPECT_EQ(q.step(0).timeout, 60);
    EXPECT_STREQ(q.step(1).text, "42");
    EXPECT_EQ(q.step(1).timeout, 5);
    // "field" and "tip" name how the target is found; alone they are texts.
    PARSED by("click tip \"Click to type\" in Serial\nclick field\nclick tip");
    ASSERT_NE(by.s, nullptr) << by.err.message;
    EXPECT_EQ(by.step(0).tip, 1);
    EXPECT_EQ(by.step(0).field, 0);
    EXPECT_STREQ(by.step(0).text, "Click to type");
    EXPECT_STREQ(by.step(0).window, "Serial");
    EXPECT_EQ(by.step(1).field, 0);
    EXPECT_STREQ(by.step(1).text, "field");
    EXPECT_EQ(by.step(2).tip, 0);
    EXPECT_STREQ(by.step(2).text, "tip");
    PARSED empty("# nothing\n\n   \n");
    ASSERT_NE(empty.s, nullptr);
    EXPECT_EQ(empty.s->count, 0);
}

TEST(Script, TheFirstFaultIsReportedWithItsLine) {
    struct CASE {
        const char *text;
        int line;
        const char *message;
    };
    const std::string long_text(600, 'x');
    const CASE cases[] = {
        {"click Save\nfrobnicate now\nclick Yes", 2, "unknown command (frobnicate)"},
        {"click", 1, "a target text is missing (click)"},
        {"click \"Save", 1, "a quoted text is not closed"},
        {"click \"Save\"x", 1, "a blank must follow a quoted text"},
        {"click Sa\"ve", 1, "a quote inside a word"},
        {"type \"a\\nb\"", 1, "only \\\" and \\\\ may follow a backslash"},
        {"click Save on Quit", 1, "expected 'in WINDOW' or the end of the line after the target (click)"},
        {"click-at 10", 1, "an argument is missing (click-at)"},
        {"click-at -1 5", 1, "coordinates are numbers from 0 to 100000 (click-at)"},
        {"click-at 1 nan", 1, "coordinates are numbers from 0 to 100000 (click-at)"},
        {"type a b", 1, "too many arguments (type)"},
        {"type \"\"", 1, "empty text (type)"},
        {"key hyper+a", 1, nullptr},
        {"key F13", 1, nullptr},
        {"key F05", 1, nullptr},
        {"close now", 1, "too many arguments (close)"},
        {"wait", 1, "wait what: status, window, closed, console, file, shown, row or idle (wait)"},
        {"wait soon x", 1, "wait what: status, window, closed, console, file, shown, row or idle (wait)"},
        {"wait status", 1, "the text to wait for is missing (wait)"},
        {"wait status a b", 1, "too many arguments (wait)"},
        {"wait status a 0", 1, "a time-out is 0.1 to 3600 seconds (wait)"},
        {"wait status a 99999", 1, "a time-out is 0.1 to 3600 seconds (wait)"},
        {"wait idle now", 1, "too many arguments (wait)"},
        {"wait row a b c", 1, "too many arguments (wait)"},
        {"\n\ntimeout", 3, "timeout takes one number of seconds, 0.1 to 3600"},
        {"timeout 1e9", 1, "timeout takes one number of seconds, 0.1 to 3600"},
        {"\"click\" Save", 1, "unknown command"},
    };
    for (const CASE &c : cases) {
        PARSED p(c.text);
        EXPECT_EQ(p.s, nullptr) << c.text;
        EXPECT_EQ(p.err.line, c.line) << c.text;
        if (c.message)
            EXPECT_STREQ(p.err.message, c.message) << c.text;
        else
            EXPECT_EQ(std::string(p.err.message).rfind("unknown key", 0), 0u)
                << c.text << ": " << p.err.message;
    }
    // Limits: an overlong text, an overlong line, a NUL byte, too many lines.
    PARSED big("click " + long_text);
    EXPECT_STREQ(big.err.message, "text longer than 511 bytes (click)");
    PARSED wide("click " + std::string(5000, 'y'));
    EXPECT_STREQ(wide.err.message, "line longer than 4096 bytes");
    PARSED nul(std::string("close\nclo\0se\n", 13));
    EXPECT_EQ(nul.s, nullptr);
    EXPECT_EQ(nul.err.line, 2);
    EXPECT_STREQ(nul.err.message, "a NUL byte in the text");
    std::string many;
    for (int i = 0; i < 4097; i++)
        many += "close\n";
    PARSED lots(many);
    EXPECT_EQ(lots.s, nullptr);
    EXPECT_EQ(lots.err.line, 4097);
}

TEST(Script, FilesAreReadUnderACap) {
    TEST_DIR dir;
    KVN_SCRIPT_ERROR err;
    test_write_file(dir.file("ok.kvs"), "wait idle\nclose\n");
    KVN_SCRIPT *s = kvn_script_load(dir.file("ok.kvs").c_str(), &err);
    ASSERT_NE(s, nullptr) << err.message;
    EXPECT_EQ(s->count, 2);
    kvn_script_free(&s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(kvn_script_load(dir.file("missing.kvs").c_str(), &err), nullptr);
    EXPECT_EQ(err.line, 0);
    EXPECT_STREQ(err.message, "cannot open the script: No such file or directory");
    test_write_file(dir.file("big.kvs"), std::string(KVN_SCRIPT_FILE_MAX + 1, '#'));
    EXPECT_EQ(kvn_script_load(dir.file("big.kvs").c_str(), &err), nullptr);
    EXPECT_STREQ(err.message, "the script is larger than 1 MiB");
}
