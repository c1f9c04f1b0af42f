// labels: cloud display
// The whole program against the local cloud, driven only from outside with
// --script as a user would drive it: a fresh config folder; the cloud's
// clouds.yaml imported through the file chooser, the profile saved with its
// secret sealed under a master password, connected; then a second start that
// unlocks the stored secret, lists the servers, creates one with the wizard,
// runs a command on its serial console, exports the topology to a PNG,
// switches to a scratch project and empties it with the project cleanup, and
// quits. Each step leaves a screenshot in <build>/e2e-shots (kept by CI), and
// the history and layout files are checked at the end.
//
// KVN_E2E_PROGRAM names the program to run (an installed copy), else the
// build's own. What the test makes (the scratch project and its resources,
// the server) is removed at the end, also when a step fails.
#include <gtest/gtest.h>

#include <cJSON.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kvn_cloud_test.h"
#include "kvn_test_util.h"
#include "q_common.h"

namespace {
const char *const k_master = "e2e-Master-7f3c";
const char *const k_cloud_password = "demo-password"; // the local cloud's, in its clouds.yaml

std::string program() {
    const char *p = getenv("KVN_E2E_PROGRAM");
    return p && *p ? p : KVN_PROGRAM;
}

std::string shots() {
    return std::string(KVN_BINARY_DIR) + "/e2e-shots";
}

// A project of the admin's making where the demo user is a member, holding a
// network with a port and a security group: cheap things the cleanup finds.
struct SCRATCH {
    std::string name = unique("e2e-proj");
    std::string as_demo = "--os-project-name " + name + " ";
    bool made = false;
    SCRATCH() {
        os_cli("project create --domain Default " + name, "admin");
        const CLOUD_RESULT role = os_cli("role add --user demo --project " + name + " member", "admin");
        const CLOUD_RESULT net = os_cli(as_demo + "network create e2e-net", "demo");
        const CLOUD_RESULT port = os_cli(as_demo + "port create --network e2e-net e2e-port", "demo");
        const CLOUD_RESULT sg = os_cli(as_demo + "security group create e2e-sg", "demo");
        made = role.code == 0 && net.code == 0 && port.code == 0 && sg.code == 0;
        if (!made) ADD_FAILURE() << role.out << "\n" << net.out << "\n" << port.out << "\n" << sg.out;
    }
    // What the cleanup left, in "kind name" lines; empty when it is all gone.
    std::string left() {
        std::string out;
        for (const char *kind : {"port", "network", "security group"}) {
            const CLOUD_RESULT r = os_cli(as_demo + kind + " list -f value -c Name", "demo");
            std::istringstream lines(r.out);
            for (std::string l; std::getline(lines, l);)
                if (l.rfind("e2e-", 0) == 0) out += std::string(kind) + " " + l + "\n";
        }
        return out;
    }
    ~SCRATCH() {
        os_cli(as_demo + "port delete e2e-port", "demo");
        os_cli(as_demo + "network delete e2e-net", "demo");
        os_cli(as_demo + "security group delete e2e-sg", "demo");
        os_cli("project delete " + name, "admin");
    }
};

struct SERVER_GONE {
    std::string name;
    ~SERVER_GONE() { os_cli("server delete --wait " + name); }
};

// Runs the program on a script in a config folder; its log and the script
// stay in the screenshot folder beside the pictures.
int run(const std::string &home, const std::string &name, const std::string &script, std::string *log) {
    const std::string file = shots() + "/" + name + ".kvs";
    test_write_file(file, script);
    std::vector<std::string> env = {"KVN_HOME=" + home, std::string("KVN_E2E_MASTER=") + k_master};
    for (const char *v : {"OS_CLOUD", "OS_CLIENT_CONFIG_FILE", "OS_AUTH_URL", "OS_PASSWORD", "OS_USERNAME",
                          "OS_PROJECT_NAME", "OS_TOKEN"})
        env.push_back(std::string("-") + v);
    TEST_PROC p;
    if (!test_spawn(&p, {program(), "-v", "2", "--script", file}, env)) return -1;
    const int code = p.wait_exit(900000);
    *log = p.err;
    test_write_file(shots() + "/" + name + ".log", p.err);
    return code;
}

bool is_png(const std::string &path) {
    const std::string b = test_read_file(path);
    return b.size() > 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

double number_at(const cJSON *o, const char *a, const char *b) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(o, a), b);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}
} // namespace

TEST(EndToEndCloud, FromAFreshStartToACleanedProject) {
    std::filesystem::remove_all(shots());
    std::filesystem::create_directories(shots());
    const std::string demo_project = field("token issue -f value -c project_id");
    ASSERT_FALSE(demo_project.empty()) << cloud_last_call().result.out;
    SCRATCH scratch;
    ASSERT_TRUE(scratch.made);
    SERVER_GONE server{unique("e2e-srv")};
    TEST_DIR home;
    const std::string dir = shots();
    std::string log1, log2;

    // First start: import, seal, save, connect.
    const int first = run(home.path, "run1",
                          "timeout 120\n"
                          "wait window \"Connect to an OpenStack cloud\"\n"
                          "shot " + dir + "/01-start.png\n"
                          "click \"Import clouds.yaml...\"\n"
                          "click field \"File name:\" in \"Import clouds.yaml\"\n"
                          "type \"" + test_cloud_dir() + "/clouds.yaml\"\n"
                          "shot " + dir + "/02-file-chooser.png\n"
                          "key Enter\n"
                          "wait window \"Choose a cloud\"\n"
                          "click kvn-demo in \"Choose a cloud\"\n"
                          "shot " + dir + "/03-choose-cloud.png\n"
                          "click Import in \"Choose a cloud\"\n"
                          "wait status \"imported cloud kvn-demo\"\n"
                          "click \"Store the secret encrypted in the profile\"\n"
                          "click field \"Master password\"\n"
                          "type-env KVN_E2E_MASTER\n"
                          "click Save\n"
                          "wait status \"profile kvn-demo saved\"\n"
                          "shot " + dir + "/04-profile-saved.png\n"
                          "click Connect\n"
                          "wait status \"connected as demo to project demo\"\n"
                          "wait status \"overview loaded\"\n"
                          "shot " + dir + "/05-connected.png\n"
                          "close\n"
                          "click Yes in Quit\n",
                          &log1);
    ASSERT_EQ(first, 0) << log1;
    const std::string profile = test_read_file(home.file("profiles/kvn-demo.json"));
    EXPECT_NE(profile.find("127.0.0.1:5000"), std::string::npos) << profile;
    EXPECT_EQ(profile.find(k_cloud_password), std::string::npos) << "the secret is stored in clear";

    // Second start: unlock, servers, wizard, console, topology, cleanup.
    const std::string topology = dir + "/topology-export.png";
    const int second =
        run(home.path, "run2",
            "timeout 120\n"
            "wait status \"profile kvn-demo\"\n"
            "click field \"Master password\"\n"
            "type-env KVN_E2E_MASTER\n"
            "click Unlock\n"
            "wait status \"stored secret restored\"\n"
            "shot " + dir + "/06-unlocked.png\n"
            "click Connect\n"
            "wait status \"connected as demo to project demo\"\n"
            "click Compute\n"
            "click Servers\n"
            "click tip \"Show only the rows containing this text\" in Servers\n"
            "type \"" + server.name + "\"\n"
            "shot " + dir + "/07-servers.png\n"
            "click \"Create...\" in Servers\n"
            "wait window \"Create a server\"\n"
            "click field \"Name *\"\n"
            "type \"" + server.name + "\"\n"
            "click field \"Image *\"\n"
            "type cirros-fake\n"
            "click cirros-fake in \"Create a server\"\n"
            "click m1.nano in \"Create a server\"\n"
            "click private in \"Create a server\"\n"
            "shot " + dir + "/08-wizard.png\n"
            "click Create in \"Create a server\"\n"
            "wait status \"server creation accepted\"\n"
            "wait window \"Server created\"\n"
            "shot " + dir + "/09-server-created.png\n"
            "click Close in \"Server created\"\n"
            "wait row \"" + server.name + "\" ACTIVE 300\n"
            "click \"" + server.name + "\" in Servers\n"
            "click Actions in Servers\n"
            "click More\n"
            "shot " + dir + "/10-actions.png\n"
            "click \"Serial console\"\n"
            "wait window \"Serial console: " + server.name + "\"\n"
            // Keys reach the console once its connection is up.
            "wait status \"console of " + server.name + " open\"\n"
            "click tip \"Click to type into the console\"\n"
            "type \"echo kvn''e2e-$((6*7))\"\n"
            "key Enter\n"
            "wait console kvne2e-42\n"
            "shot " + dir + "/11-console.png\n"
            "click Detach\n"
            "wait closed \"Serial console\"\n"
            "click \"Network topology\"\n"
            "wait status \"topology loaded\"\n"
            "click \"Export PNG...\"\n"
            "click field \"Save as:\"\n"
            "key ctrl+a\n"
            "type \"" + topology + "\"\n"
            "key Enter\n"
            "wait status \"topology saved to\"\n"
            "wait file \"" + topology + "\"\n"
            "shot " + dir + "/12-topology.png\n"
            "click demo in Toolbar\n"
            "click \"" + scratch.name + "\"\n"
            "wait status \"switched to project " + scratch.name + "\"\n"
            "click Identity\n"
            "click \"My projects\"\n"
            "click Actions in \"My projects\"\n"
            "click \"Project cleanup...\"\n"
            "wait window \"Project cleanup\"\n"
            "click OK in \"Project cleanup\"\n"
            "wait window \"openstack project cleanup --dry-run\"\n"
            "shot " + dir + "/13-cleanup-dry-run.png\n"
            "click Yes in \"Project cleanup\"\n"
            "wait status \"project cleanup: 3 deleted, 0 failed\"\n"
            "shot " + dir + "/14-cleanup-done.png\n"
            "close\n"
            "wait window Quit\n"
            "shot " + dir + "/15-quit.png\n"
            "click Yes in Quit\n",
            &log2);
    ASSERT_EQ(second, 0) << log2;

    // What the user did happened in the cloud.
    EXPECT_EQ(field("server show -f value -c status " + server.name), "ACTIVE") << cloud_last_call().result.out;
    EXPECT_EQ(scratch.left(), "");
    EXPECT_TRUE(is_png(topology));
    for (const std::string &log : {log1, log2}) {
        EXPECT_EQ(log.find(k_master), std::string::npos) << "the master password is in a log";
        EXPECT_EQ(log.find(k_cloud_password), std::string::npos) << "the cloud password is in a log";
    }

    // The history of the demo project holds whole samples.
    const std::string history = test_read_file(home.file("history/127.0.0.1_" + demo_project + ".jsonl"));
    ASSERT_FALSE(history.empty()) << "no history for " << demo_project;
    std::istringstream lines(history);
    int samples = 0;
    for (std::string l; std::getline(lines, l);) {
        Q_CJSON s(cJSON_Parse(l.c_str()));
        ASSERT_TRUE(cJSON_IsObject(s.get())) << l;
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(s.get(), "time"))) << l;
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(s.get(), "compute.instances.limit"))) << l;
        samples++;
    }
    EXPECT_GE(samples, 1);

    // The layout remembers the main window and the dialogs the scenario used.
    Q_CJSON layout(cJSON_Parse(test_read_file(home.file("layout.json")).c_str()));
    ASSERT_TRUE(cJSON_IsObject(layout.get()));
    EXPECT_EQ(number_at(layout.get(), "main", "w"), 1400);
    EXPECT_EQ(number_at(layout.get(), "main", "h"), 860);
    const cJSON *popups = cJSON_GetObjectItemCaseSensitive(layout.get(), "popups");
    for (const char *key : {"connect", "clouds", "server_wizard", "result"}) {
        EXPECT_GT(number_at(popups, key, "w"), 0) << key;
        EXPECT_GT(number_at(popups, key, "h"), 0) << key;
    }
    const std::string conf = test_read_file(home.file("kvn.conf"));
    EXPECT_NE(conf.find("\"last_profile\":\t\"kvn-demo\""), std::string::npos) << conf;
}
