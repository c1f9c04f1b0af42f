// labels: gui
// The program run with --script, as a test or a user runs it: a script that
// fills the connect dialog through its file chooser and saves an encrypted
// profile without a cloud, ending with the quit confirmation; a wait that
// never comes true, a target that never shows and a bad script, each ending
// the program with exit status 2 and one line that says why.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kvn_test_util.h"

namespace {
struct RUN {
    TEST_DIR home, work;
    int code = -1;
    std::string log;
    void go(const std::string &script, const std::vector<std::string> &extra_env = {}, int level = 3) {
        test_write_file(work.file("s.kvs"), script);
        std::vector<std::string> env = {"KVN_HOME=" + home.path, "-OS_CLOUD", "-OS_AUTH_URL"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        TEST_PROC p;
        ASSERT_TRUE(
            test_spawn(&p, {KVN_PROGRAM, "-v", std::to_string(level), "--script", work.file("s.kvs")}, env));
        code = p.wait_exit(120000);
        log = p.err;
    }
};

// Width and height from a PNG file's header, or 0 x 0 when it is none.
std::pair<uint32_t, uint32_t> png_size(const std::string &path) {
    const std::string b = test_read_file(path);
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be = [&](size_t at) {
        return (uint32_t)(unsigned char)b[at] << 24 | (uint32_t)(unsigned char)b[at + 1] << 16 |
               (uint32_t)(unsigned char)b[at + 2] << 8 | (uint32_t)(unsigned char)b[at + 3];
    };
    return {be(16), be(20)};
}
} // namespace

TEST(ScriptRun, FillsTheConnectDialogSavesASealedProfileAndQuits) {
    RUN r;
    const std::string cloud_secret = "cl0ud-S3cret-xyz", master = "m4ster-Pass-qrs";
    test_write_file(r.work.file("clouds.yaml"), "clouds:\n"
                                                "  offline:\n"
                                                "    auth:\n"
                                                "      auth_url: http://127.0.0.1:9/v3\n"
                                                "      username: someone\n"
                                                "      password: " +
                                                    cloud_secret +
                                                    "\n"
                                                    "      project_name: proj\n");
    r.go("timeout 30\n"
         "wait window \"Connect to an OpenStack cloud\"\n"
         "click \"Import clouds.yaml...\"\n"
         "click field \"File name:\" in \"Import clouds.yaml\"\n"
         "type \"" +
             r.work.file("clouds.yaml") +
             "\"\n"
             "key Enter\n"
             "wait status \"imported cloud offline\"\n"
             "click \"Store the secret encrypted in the profile\"\n"
             "click field \"Master password\"\n"
             "type-env KVN_TEST_MASTER\n"
             "click Save\n"
             "wait status \"profile offline saved\"\n"
             // Connect saves first, then says it connects: the first line is
             // replaced at once and still satisfies the wait after the click.
             "click Connect\n"
             "wait status \"profile offline saved\"\n"
             "wait status \"connection failed\"\n"
             "shot " +
             r.work.file("shots/saved.png") +
             "\n"
             "close\n"
             "click Yes in Quit\n",
         {"KVN_TEST_MASTER=" + master});
    EXPECT_EQ(r.code, 0) << r.log;
    // The window as it was: the size the program opens with.
    EXPECT_EQ(png_size(r.work.file("shots/saved.png")), std::make_pair(1400u, 860u)) << r.log;
    // Only the sealed secret is in the profile, and no secret in the log,
    // not even at the debug level.
    const std::string profile = test_read_file(r.home.file("profiles/offline.json"));
    EXPECT_NE(profile.find("someone"), std::string::npos) << profile;
    EXPECT_EQ(profile.find(cloud_secret), std::string::npos) << profile;
    EXPECT_EQ(r.log.find(cloud_secret), std::string::npos);
    EXPECT_EQ(r.log.find(master), std::string::npos);
    EXPECT_NE(r.log.find("script line 10: type the value of $KVN_TEST_MASTER"), std::string::npos) << r.log;
}

TEST(ScriptRun, AFailedStepEndsTheProgramWithItsReason) {
    struct CASE {
        const char *script;
        const char *line; // the one line on standard error
        bool picture;     // a failure picture beside the screenshot
    };
    const CASE cases[] = {
        {"timeout 0.5\nshot %DIR%/first.png\nwait status \"never shown\"\n",
         "kelvane: script line 3: the status line holding \"never shown\": timed out after 0.5 s (status "
         "line: \"new profile: fill the fields then Save or Connect\")",
         true},
        {"timeout 1\nclick \"No such button\"\n", nullptr, false},
        {"timeout 1\nwait window Connect 20\nclick \"No such button\" in Connect\n", nullptr, false},
        {"type-env KVN_TEST_UNSET_VARIABLE\n",
         "kelvane: script line 1: type the value of $KVN_TEST_UNSET_VARIABLE: the variable is not set "
         "(status "
         "line: \"new profile: fill the fields then Save or Connect\")",
         false},
    };
    for (const CASE &c : cases) {
        RUN r;
        std::string script = c.script;
        const size_t at = script.find("%DIR%");
        if (at != std::string::npos) script.replace(at, 5, r.work.path);
        r.go(script, {"-KVN_TEST_UNSET_VARIABLE"}, 1);
        EXPECT_EQ(r.code, 2) << script << r.log;
        if (c.line) {
            EXPECT_NE(r.log.find(std::string(c.line) + "\n"), std::string::npos) << r.log;
        } else {
            EXPECT_NE(r.log.find(": nothing on screen shows it (status line: "), std::string::npos) << r.log;
        }
        EXPECT_EQ(test_exists(r.work.file("failed-line-3.png")), c.picture) << r.log;
    }
}

TEST(ScriptRun, ABadScriptRunsNothing) {
    RUN r;
    r.go("wait idle\nfrobnicate\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.log, "kelvane: " + r.work.file("s.kvs") + " line 2: unknown command (frobnicate)\n");
    // Nothing started: not even the config folder's files were made.
    EXPECT_FALSE(test_exists(r.home.file("profiles")));
}
